// The front matter of SKILL.md files (and, by the same splitting rules, of agent definitions and
// plugin command files): the YAML block between two lines of three hyphens, then the body. Pure
// functions of the text; skill loading, the plugin loader and skill installation call them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "core/provider/agent_types.h"

namespace tevra::skills {

inline constexpr std::size_t kMaxBodyBytes = 65536;

// How a skill runs: loaded into the conversation, or as a forked sub-agent.
enum class SkillContext : std::uint8_t { kInline, kFork };

// low, medium, high, inherit, off: the agent's reasoning-effort override uses the same values.
using EffortSetting = provider::EffortOverride;

struct FrontMatterError {
  enum class Kind : std::uint8_t { kMalformed, kYaml, kMissingField, kBodyTooLarge, kUnrecognised };
  Kind kind = Kind::kMalformed;
  std::string message;       // kYaml: the YAML reader's message; kMissingField, kUnrecognised: the key
  std::string value;         // kUnrecognised: the trimmed value
  std::uint64_t length = 0;  // kBodyTooLarge

  // "missing or malformed frontmatter", "invalid frontmatter yaml: {message}", "missing
  // required field: {key}", "body too large: {length} bytes (max 65536)", "unrecognised value
  // for `{key}`: {value}".
  std::string to_string() const;
  bool operator==(const FrontMatterError&) const = default;
};

// Slices of the text given to split_front_matter.
struct FrontMatterSplit {
  std::string_view yaml;
  std::string_view body;
};

struct ParsedSkillFile {
  std::string name;
  std::string description;
  std::string body;
  std::optional<std::string> model;
  SkillContext context = SkillContext::kInline;
  std::optional<EffortSetting> effort;
  bool operator==(const ParsedSkillFile&) const = default;
};

// The opening line "---" (LF, else CRLF), the closing "\n---\n" searched over the whole rest
// before "\n---\r\n", and a body of at most 65,536 bytes.
std::expected<FrontMatterSplit, FrontMatterError> split_front_matter(std::string_view text);
// The same split without the body limit (a plugin's command files have none); nothing when the
// text has no front matter.
std::optional<FrontMatterSplit> split_front_matter_any_length(std::string_view text);

// The YAML text as one document that must be a mapping; `record` names the record in the
// reader's messages. Any failure is the YAML error with the reader's message.
std::expected<json::Value, FrontMatterError> front_matter_mapping(std::string_view yaml, std::string_view record);

// The front matter read into a validated skill file, the checks in their fixed order.
std::expected<ParsedSkillFile, FrontMatterError> parse_front_matter(std::string_view text);

}  // namespace tevra::skills
