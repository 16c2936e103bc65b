/*
 * Turns conversation blocks into Anthropic-shaped JSON and cuts oversized tool output to a byte
 * budget. The message builder copies the content of each tool outcome, passes it through the
 * cutter when asked, and wraps it in a tool-result block. The collector walks finished messages
 * for tool references, which occur only in results held as part lists. No state is kept between
 * calls; the set of seen names belongs to the caller.
 */
#include "core/provider/conversation_ops.h"

#include <fmt/format.h>

#include "core/base/utf8.h"

namespace tevra::provider {
namespace {

nlohmann::json tool_result_content_json(const ToolResultContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  nlohmann::json parts = nlohmann::json::array();
  for (const ToolResultPart& part : std::get<std::vector<ToolResultPart>>(content)) {
    if (const auto* t = std::get_if<ToolResultTextPart>(&part)) {
      parts.push_back({{"text", t->text}, {"type", "text"}});
    } else {
      parts.push_back({{"tool_name", std::get<ToolReferencePart>(part).tool_name}, {"type", "tool_reference"}});
    }
  }
  return parts;
}

// The opening text takes 17 bytes and the bracket 1, so a reference to "grep" costs 22. This has
// to agree with the text form that tool_result_content_text_len measures, or the cut and the
// length check would count differently.
constexpr std::size_t kReferenceOverhead = 18;  // "[tool_reference: " and "]"

}  // namespace

nlohmann::json content_block_to_json(const ContentBlock& block) {
  return std::visit(
      [](const auto& b) -> nlohmann::json {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, block::Text>) {
          return {{"text", b.text}, {"type", "text"}};
        } else if constexpr (std::is_same_v<T, block::Thinking>) {
          nlohmann::json j{{"thinking", b.thinking}, {"type", "thinking"}};
          // An absent signature leaves the key out instead of sending null.
          if (b.signature) j["signature"] = *b.signature;
          return j;
        } else if constexpr (std::is_same_v<T, block::RedactedThinking>) {
          return {{"data", b.data}, {"type", "redacted_thinking"}};
        } else if constexpr (std::is_same_v<T, block::ToolUse>) {
          return {{"id", b.id}, {"input", b.input}, {"name", b.name}, {"type", "tool_use"}};
        } else if constexpr (std::is_same_v<T, block::ToolResult>) {
          return {{"content", tool_result_content_json(b.content)},
                  {"is_error", b.is_error},
                  {"tool_use_id", b.tool_use_id},
                  {"type", "tool_result"}};
        } else {
          // Whatever alternative is left lands here, so a new block type without data and
          // media_type members stops the build at this line.
          return {{"source", {{"data", b.data}, {"media_type", b.media_type}, {"type", "base64"}}}, {"type", "image"}};
        }
      },
      block);
}

std::string truncate_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  return std::string(base::utf8_cut(text, max_bytes));
}

std::string tool_output_truncation_note(std::size_t budget, std::size_t full_len,
                                        const std::optional<std::string>& archive_id) {
  std::string note = fmt::format("\n... {}{} bytes; original {}", kToolOutputTruncatedMarker, budget, full_len);
  if (archive_id) {
    note += fmt::format(" bytes; full original archived, recover via expand_output(id=\"tool:{}\")]", *archive_id);
  } else {
    note += " bytes]";
  }
  return note;
}

ToolResultContent tool_result_content_truncate(ToolResultContent content, std::size_t budget,
                                               const std::optional<std::string>& archive_id) {
  const std::size_t full = tool_result_content_text_len(content);
  if (full <= budget) return content;
  // The note is built before cutting because its own length comes out of the budget; an archive id
  // makes it longer and leaves less room for output.
  const std::string note = tool_output_truncation_note(budget, full, archive_id);
  if (auto* text = std::get_if<std::string>(&content)) {
    // Without this check the subtraction below would wrap around. A budget of 14 yields the note's
    // first 14 bytes, and 0 yields an empty string.
    if (budget <= note.size()) return truncate_at_char_boundary(note, budget);
    std::string out = truncate_at_char_boundary(*text, budget - note.size());
    out += note;
    return out;
  }
  auto& parts = std::get<std::vector<ToolResultPart>>(content);
  std::vector<ToolResultPart> out;
  if (budget <= note.size()) {
    out.push_back(ToolResultTextPart{truncate_at_char_boundary(note, budget)});
    return out;
  }
  // The extra byte is the separator between the last kept part and the note. With a budget of 120
  // and a 61-byte note, 58 bytes remain for parts.
  const std::size_t room_total = budget - (note.size() + 1);
  std::size_t used = 0;
  for (auto& part : parts) {
    const std::size_t need = used + (out.empty() ? 0 : 1);
    // When the parts so far fill the room exactly, the separator pushes need one past room_total,
    // and a plain subtraction would wrap to a huge size.
    const std::size_t room = need > room_total ? 0 : room_total - need;
    if (auto* t = std::get_if<ToolResultTextPart>(&part)) {
      if (t->text.size() > room) {
        std::string cut = truncate_at_char_boundary(t->text, room);
        // With no room left the cut is empty, and an empty text part before the note is avoided.
        if (!cut.empty()) out.push_back(ToolResultTextPart{std::move(cut)});
        out.push_back(ToolResultTextPart{note});
        return out;
      }
      used = need + t->text.size();
      out.push_back(std::move(part));
    } else {
      const std::size_t r = kReferenceOverhead + std::get<ToolReferencePart>(part).tool_name.size();
      if (r > room) {
        out.push_back(ToolResultTextPart{note});
        return out;
      }
      used = need + r;
      out.push_back(std::move(part));
    }
  }
  // Only reachable when the parts fit after all, which the length check rules out.
  out.push_back(ToolResultTextPart{note});
  return out;
}

Message tool_results_message(std::span<const ToolOutcomeView> outcomes, bool truncate, std::size_t budget) {
  Message m;
  m.role = Role::kUser;
  m.origin = MessageOrigin::kUserInput;
  for (const auto& o : outcomes) {
    // The view's pointer must be non-null and stay valid during the call. The content is copied,
    // so the caller's outcome keeps its full text.
    ToolResultContent content = *o.content;
    if (truncate) content = tool_result_content_truncate(std::move(content), budget, std::nullopt);
    m.content.emplace_back(block::ToolResult{std::string(o.call_id), std::move(content), o.is_error});
  }
  return m;
}

void collect_referenced_tool_names(std::span<const Message> messages, std::set<std::string>& seen,
                                   std::vector<std::string>& out) {
  for (const Message& m : messages) {
    for (const ContentBlock& b : m.content) {
      const auto* r = std::get_if<block::ToolResult>(&b);
      if (r == nullptr) continue;
      const auto* parts = std::get_if<std::vector<ToolResultPart>>(&r->content);
      if (parts == nullptr) continue;
      for (const auto& p : *parts) {
        const auto* ref = std::get_if<ToolReferencePart>(&p);
        // The insert reports whether the name was new, so one lookup both filters duplicates and
        // records the name for later calls.
        if (ref != nullptr && seen.insert(ref->tool_name).second) out.push_back(ref->tool_name);
      }
    }
  }
}

}  // namespace tevra::provider
