/*
 * Builds tool errors and cuts text by UTF-8 characters instead of bytes, with the marker function
 * relying on first_chars for its prefix.
 */
#include "core/agent_tools/common.h"

#include "core/base/utf8.h"

namespace tevra::tools {

provider::AgentError agent_tool_error(std::string message) {
  provider::AgentError e;
  e.kind = provider::AgentError::Kind::kTool;
  e.message = std::move(message);
  return e;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  // Moves by whole decoded characters, so a cut never lands inside one; a text shorter than n
  // comes back whole.
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) pos += base::utf8_decode_at(text, pos).length;
  return text.substr(0, pos);
}

std::string truncate_chars_with_marker(std::string text, std::size_t max_chars) {
  std::size_t count = base::utf8_count(text);
  if (count <= max_chars) return text;
  std::string out(first_chars(text, max_chars));
  out += "\n\n[truncated, original size: " + std::to_string(count) + " chars]";
  return out;
}

}  // namespace tevra::tools
