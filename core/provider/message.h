// The provider-neutral conversation: messages made of content blocks. The agent owns the list,
// the wire clients turn it into request bodies, and the session store writes it record by record
// and rebuilds it on resume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tevra::provider {

enum class Role : std::uint8_t { kUser, kAssistant, kSystem };

// The word a role goes by in text: "user", "assistant", "system".
std::string_view role_word(Role r);

// Where a user-role message came from.
enum class MessageOrigin : std::uint8_t { kUserInput, kSynthetic, kHookFeedback };

// One piece of a tool result given as a list.
struct ToolResultTextPart {
  std::string text;
  bool operator==(const ToolResultTextPart&) const = default;
};
// Names a tool that the result makes available to the model.
struct ToolReferencePart {
  std::string tool_name;
  bool operator==(const ToolReferencePart&) const = default;
};
using ToolResultPart = std::variant<ToolResultTextPart, ToolReferencePart>;

// Plain text, or an ordered list of parts.
using ToolResultContent = std::variant<std::string, std::vector<ToolResultPart>>;

namespace block {
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Thinking {
  std::string thinking;
  std::optional<std::string> signature;
  bool operator==(const Thinking&) const = default;
};
struct RedactedThinking {
  std::string data;
  bool operator==(const RedactedThinking&) const = default;
};
struct ToolUse {
  std::string id;
  std::string name;
  nlohmann::json input;
  bool operator==(const ToolUse&) const = default;
};
struct ToolResult {
  std::string tool_use_id;
  ToolResultContent content;
  bool is_error = false;
  bool operator==(const ToolResult&) const = default;
};
// The image bytes as standard Base64 with padding.
struct Image {
  std::string media_type;
  std::string data;
  bool operator==(const Image&) const = default;
};
}  // namespace block

// The alternatives stand in declaration order: text, thinking, redacted thinking, tool use,
// tool result, image.
using ContentBlock = std::variant<block::Text, block::Thinking, block::RedactedThinking, block::ToolUse,
                                  block::ToolResult, block::Image>;

struct Message {
  std::vector<ContentBlock> content;
  Role role = Role::kUser;
  MessageOrigin origin = MessageOrigin::kUserInput;
  bool operator==(const Message&) const = default;
};

// The text form of a tool result: the text itself, or the parts joined by "\n", a reference
// part reading "[tool_reference: <name>]". This is what byte budgets measure and what the
// session log stores.
std::string tool_result_content_text(const ToolResultContent& content);

// The byte length of that text form, computed without building it.
std::size_t tool_result_content_text_len(const ToolResultContent& content);

}  // namespace tevra::provider
