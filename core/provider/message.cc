/*
 * Flattens tool results to text and gives roles their words; the builder reserves its buffer from
 * the length function, so the two walk the parts with the same branches and separators and must
 * change together.
 */
#include "core/provider/message.h"

namespace tevra::provider {
namespace {

constexpr std::string_view kReferenceOpen = "[tool_reference: ";

}  // namespace

std::string_view role_word(Role r) {
  switch (r) {
    case Role::kUser: return "user";
    case Role::kAssistant: return "assistant";
    case Role::kSystem: return "system";
  }
  // Reached only by a value outside the three enumerators, which a cast can make; it reads as a
  // user.
  return "user";
}

std::string tool_result_content_text(const ToolResultContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  std::string out;
  out.reserve(tool_result_content_text_len(content));
  bool first = true;
  for (const ToolResultPart& part : std::get<std::vector<ToolResultPart>>(content)) {
    if (!first) out.push_back('\n');
    first = false;
    if (const auto* t = std::get_if<ToolResultTextPart>(&part)) {
      out += t->text;
    } else {
      out += kReferenceOpen;
      out += std::get<ToolReferencePart>(part).tool_name;
      out.push_back(']');
    }
  }
  return out;
}

std::size_t tool_result_content_text_len(const ToolResultContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return text->size();
  std::size_t len = 0;
  bool first = true;
  for (const ToolResultPart& part : std::get<std::vector<ToolResultPart>>(content)) {
    if (!first) ++len;
    first = false;
    if (const auto* t = std::get_if<ToolResultTextPart>(&part)) {
      len += t->text.size();
    } else {
      // The final 1 is the closing bracket: for "grep" the part takes 17 + 4 + 1 = 22 bytes.
      len += kReferenceOpen.size() + std::get<ToolReferencePart>(part).tool_name.size() + 1;
    }
  }
  return len;
}

}  // namespace tevra::provider
