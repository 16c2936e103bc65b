// What the history compaction relies on: applying a finished summary to the history and the
// session log, pruning the tools tool_search had loaded, measuring messages as compact JSON, and
// finding user turns and tool references.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/provider/message.h"

namespace tevra::session {
class SessionWriter;
}

namespace tevra::prompt {

using provider::Message;

inline constexpr std::string_view kToolsPreservedNotice =
    "Unreferenced tools were reset; tools preserved by the current context remain available.";
inline constexpr std::string_view kToolsResetNotice = "Tool set has been reset; re-discover via tool_search if needed.";

Message compaction_summary_message(std::string_view summary, std::uint64_t replaced, bool tools_preserved);

// history := summary + the messages after the first `replaced`; then the compaction record.
void apply_compaction(std::vector<Message>& history, session::SessionWriter* writer, std::mutex* writer_lock,
                      std::string_view summary, std::uint64_t replaced, std::uint64_t kept, bool tools_preserved);

// Empty list: clears the set; otherwise keeps only the listed names.
void compaction_keep_referenced_tools(std::set<std::string>& discovered, std::mutex& lock,
                                      std::span<const std::string> referenced);

// Byte length of {"role", "content", "origin"} as compact JSON; the largest value when it fails.
std::uint64_t message_json_len(const Message& m);

bool is_user_text_message(const Message& m);
// The position of the next such message at or after `from`, or the end.
std::size_t find_user_text_message(std::span<const Message> history, std::size_t from);
// The next tool_reference part at or after `pos` (advanced past it), or none.
std::optional<provider::ToolReferencePart> next_tool_reference_part(std::span<const provider::ToolResultPart> parts,
                                                                    std::size_t& pos);
std::uint64_t messages_token_estimate_prefix(std::span<const Message> history, std::size_t n);

}  // namespace tevra::prompt
