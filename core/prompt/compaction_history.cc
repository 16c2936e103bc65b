/*
 * Replaces the oldest part of a conversation with one synthetic user message that carries its
 * summary, then logs the swap when a session writer is given. The history itself is changed
 * without a lock, so the caller must hold it exclusively; the mutexes passed in guard only the log
 * append and the set of discovered tools. The other functions just read messages, and the two
 * searches can be resumed: start again one past the last hit, or pass the same cursor back.
 */
#include "core/prompt/compaction_history.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/time.h"
#include "core/base/utf8.h"
#include "core/prompt/admission.h"
#include "core/provider/conversation_ops.h"
#include "core/session/record.h"
#include "core/session/writer.h"

namespace tevra::prompt {

namespace pb = provider::block;

Message compaction_summary_message(std::string_view summary, std::uint64_t replaced, bool tools_preserved) {
  return Message{
      {pb::Text{fmt::format("## Previous session summary (replaces {} earlier messages)\n\n{}\n\n{}", replaced, summary,
                            tools_preserved ? kToolsPreservedNotice : kToolsResetNotice)}},
      provider::Role::kUser,
      provider::MessageOrigin::kSynthetic};
}

void apply_compaction(std::vector<Message>& history, session::SessionWriter* writer, std::mutex* writer_lock,
                      std::string_view summary, std::uint64_t replaced, std::uint64_t kept, bool tools_preserved) {
  // A count beyond the history drops everything instead of running past the end: with 3 messages
  // and `replaced` 5, n is 3 and only the summary remains. The summary text and the log record
  // still say 5.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(replaced, history.size()));
  std::vector<Message> next;
  next.reserve(history.size() - n + 1);
  next.push_back(compaction_summary_message(summary, replaced, tools_preserved));
  std::move(history.begin() + static_cast<std::ptrdiff_t>(n), history.end(), std::back_inserter(next));
  history = std::move(next);
  // Both pointers are needed for logging; with either one null the history is still rewritten.
  if (writer != nullptr && writer_lock != nullptr) {
    session::rec::Compaction rec;
    rec.at = base::now();
    rec.summary = std::string(summary);
    rec.replaced_count = replaced;
    rec.kept_count = kept;
    // Counts characters rather than bytes: "总结" takes 6 bytes in UTF-8 and is recorded as 2.
    rec.summary_chars = base::utf8_count(summary);
    // The record is built before this point, so the lock covers only the append.
    std::lock_guard lock(*writer_lock);
    (void)writer->append(session::SessionRecord(std::move(rec)));
  }
}

void compaction_keep_referenced_tools(std::set<std::string>& discovered, std::mutex& lock,
                                      std::span<const std::string> referenced) {
  std::lock_guard guard(lock);
  if (referenced.empty()) {
    discovered.clear();
    return;
  }
  const std::set<std::string> keep(referenced.begin(), referenced.end());
  // Only removes names: one that is referenced but was not discovered is not added.
  std::erase_if(discovered, [&](const std::string& n) { return !keep.contains(n); });
}

std::uint64_t message_json_len(const Message& m) {
  try {
    nlohmann::json content = nlohmann::json::array();
    for (const auto& b : m.content) content.push_back(provider::content_block_to_json(b));
    const std::string_view role = m.role == provider::Role::kUser        ? "user"
                                  : m.role == provider::Role::kAssistant ? "assistant"
                                                                         : "system";
    const std::string_view origin = m.origin == provider::MessageOrigin::kUserInput   ? "user_input"
                                    : m.origin == provider::MessageOrigin::kSynthetic ? "synthetic"
                                                                                      : "hook_feedback";
    // {"role":"…","content":[…],"origin":"…"}: the fixed punctuation plus the three values.
    return std::string_view(R"({"role":"","content":,"origin":""})").size() + role.size() + origin.size() +
           compact_json_size(content);
  } catch (...) {
    // A message that cannot be serialised counts as larger than any real one, so a size comparison
    // never takes it for small.
    return std::numeric_limits<std::uint64_t>::max();
  }
}

// The role alone is not enough, since a user message may hold only tool results. The origin is not
// looked at, so a compaction summary counts too.
bool is_user_text_message(const Message& m) {
  return m.role == provider::Role::kUser &&
         std::any_of(m.content.begin(), m.content.end(),
                     [](const provider::ContentBlock& b) { return std::holds_alternative<pb::Text>(b); });
}

std::size_t find_user_text_message(std::span<const Message> history, std::size_t from) {
  for (std::size_t i = from; i < history.size(); ++i) {
    if (is_user_text_message(history[i])) return i;
  }
  return history.size();
}

std::optional<provider::ToolReferencePart> next_tool_reference_part(std::span<const provider::ToolResultPart> parts,
                                                                    std::size_t& pos) {
  while (pos < parts.size()) {
    // The cursor moves before the type test, so it already stands behind the returned part when
    // the next call starts.
    const auto& p = parts[pos++];
    if (auto* r = std::get_if<provider::ToolReferencePart>(&p)) return *r;
  }
  return std::nullopt;
}

std::uint64_t messages_token_estimate_prefix(std::span<const Message> history, std::size_t n) {
  // `first` requires a count within the span, hence the clamp.
  return messages_token_estimate(history.first(std::min(n, history.size())));
}

}  // namespace tevra::prompt
