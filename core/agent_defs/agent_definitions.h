// Sub-agent definitions: `AGENT.md` files, one per folder, in four roots under the project and
// the home folder, plus the plugins' definitions; and the front matter of a plugin's command
// file. Start-up builds the registry that `--agent` and the dispatch tool read; the plugin
// loader parses its agents and commands with the readers here.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/skills/front_matter.h"

namespace tevra::agent_defs {

namespace fs = std::filesystem;

// The front-matter errors without "unrecognised value", which agent definitions never give.
using AgentParseError = skills::FrontMatterError;

struct AgentDefinition {
  std::string name;
  std::string description;
  std::string body;                               // exactly as in the file
  std::optional<std::vector<std::string>> tools;  // trimmed, blanks dropped; none when empty
  std::optional<std::string> model;
  fs::path path;  // the AGENT.md it came from
  bool operator==(const AgentDefinition&) const = default;
};

struct AgentRegistry {
  std::vector<std::string> warnings;  // in the order they arose
  std::map<std::string, AgentDefinition, std::less<>> agents;
};

// `<project>/.pavix/agents`, `<project>/.agents/agents`, `<home>/.pavix/agents`,
// `<home>/.agents/agents`.
std::vector<fs::path> agent_definition_roots(const fs::path& project, const fs::path& home);

// The definition's fields (all but its path) from the file's text.
std::expected<AgentDefinition, AgentParseError> parse_agent_definition(std::string_view text);

// The roots' definitions, first found wins; `disabled_names` are left out silently.
AgentRegistry load_agent_definitions(std::span<const fs::path> roots, std::span<const std::string> disabled_names);
// The same, then the plugins' definitions (named "plugin:name", in the plugin loader's order).
AgentRegistry load_plugin_agents(std::span<const fs::path> roots, std::span<const std::string> disabled_names,
                                 std::vector<AgentDefinition> plugin_definitions);

// The front matter of a plugin's command file: only "description", other keys ignored.
struct CommandFrontMatter {
  std::optional<std::string> description;
};
// Reads the YAML part (as split_front_matter cuts it); a YAML error otherwise.
std::expected<CommandFrontMatter, AgentParseError> read_command_front_matter(std::string_view yaml);

}  // namespace tevra::agent_defs
