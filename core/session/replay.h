// Turns a saved session log back into a conversation, and rebuilds the repository-search
// guard's verdicts beside it. Used by start-up on resume, the agent's reload after a rewind or
// swap, the background dispatch tool, expand_output and the full-screen UI's transcript.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/provider/message.h"
#include "core/session/error.h"
#include "core/session/record.h"
#include "core/session/scan.h"
#include "core/session/todo.h"

namespace tevra::session {

// Tool call id → the latest verdict for it.
using ToolGuardStore = std::map<std::string, ToolGuardReport>;

// The result a call gets that has none in the log: the process ended while it ran (it was killed,
// or it crashed), so the call may have done its work.
inline constexpr std::string_view kInterruptedCallResult =
    "[no tool_result recorded — the call was interrupted before completion]";

// What replay makes of a tool call without a result in the log. A log nobody writes any more (a
// resumed session, a reload of one's own) marks it: the call stays, answered by the note above
// as an error right after its answer. A log that may be running the call now (a parent session
// read by its sub-agent, the running session's own archive) leaves it out.
enum class UnansweredCalls : std::uint8_t { kLeaveOut, kMarkInterrupted };

// A call a resumed session found without its result.
struct InterruptedCall {
  std::string id;
  std::string name;
};

// The records of a log in file order; lines that are not UTF-8 or do not parse are skipped
// silently. Only the open (or a read) error fails.
std::expected<std::vector<SessionRecord>, SessionError> session_read_records_lenient(
    const std::filesystem::path& log_path);

// The same, keeping only the records of the given kinds.
std::expected<std::vector<SessionRecord>, SessionError> session_read_records_lenient(
    const std::filesystem::path& log_path, const RecordKinds& kinds);

// The conversation after the last `cleared` record. Records of one role make one message, except
// that user texts of different origins (a prompt, a note the program added) stay apart. Images
// are read from the per-session folder; an attachment whose path is absolute, leaves that folder
// or cannot be read replays as "[missing image: <first 8 of sha256>]".
std::expected<std::vector<provider::Message>, SessionError> session_load_messages(
    const std::filesystem::path& log_path, UnansweredCalls unanswered = UnansweredCalls::kLeaveOut);

// The same from records already read (`session_dir` holds the attachments).
std::vector<provider::Message> session_replay_records(const std::vector<SessionRecord>& records,
                                                      const std::filesystem::path& session_dir,
                                                      UnansweredCalls unanswered = UnansweredCalls::kLeaveOut);
// The same, taking the records' texts instead of copying them.
std::vector<provider::Message> session_replay_records(std::vector<SessionRecord>&& records,
                                                      const std::filesystem::path& session_dir,
                                                      UnansweredCalls unanswered = UnansweredCalls::kLeaveOut);

// The note that follows a turn that failed, in the conversation and the log (a user message the
// program adds): `why` is what ended it. Without it the next prompt would follow the failed one
// directly and the model would read the two as one request.
std::string failed_turn_note(std::string_view why);
// What a resumed log's last prompt that the model never answered (its run ended first, killed or
// crashed) is noted as having failed of.
inline constexpr std::string_view kUnansweredPromptWhy = "the run ended before the model answered it";

// Whether the conversation ends with a prompt of the user's that got no answer at all: a user
// text typed or given by the user, after which nothing was recorded.
bool ends_with_unanswered_prompt(const std::vector<provider::Message>& messages);

// The added working directories after resuming: root_added appends unless listed, root_removed
// drops the first equal path, root_cleared and cleared empty the list.
std::vector<std::filesystem::path> session_added_roots(const std::vector<SessionRecord>& records);
// The same, read from the log (only its root and `cleared` records); none when it cannot be read.
std::vector<std::filesystem::path> load_session_added_roots(const std::filesystem::path& log_path);

// The snapshot_json of the last governance_snapshot after the last cleared record, if any.
std::optional<std::string> session_governance_snapshot(const std::vector<SessionRecord>& records);

// What resuming a session rebuilds from its log, in one read of it: the conversation
// (session_load_messages, the calls left without a result marked interrupted), the todo store
// (load_todo_store, with its warnings), the added working directories (session_added_roots) and
// the guard's verdicts (load_tool_guard_store). Fails as session_load_messages does.
struct ResumedSession {
  std::vector<provider::Message> messages;
  std::vector<InterruptedCall> interrupted_calls;  // in log order
  TodoStore todo_store;
  std::vector<std::filesystem::path> added_roots;
  ToolGuardStore guard_store;
  // Records the log says it could not write at the time (a full disk), after its last `cleared`.
  std::uint64_t lost_records = 0;
};
std::expected<ResumedSession, SessionError> session_load_resume(const std::filesystem::path& log_path);

// Never fails: an empty store when the log cannot be opened (a warning unless it is missing);
// lines that do not parse are skipped with a warning.
ToolGuardStore load_tool_guard_store(const std::filesystem::path& log_path);
// The same from records already read: a `cleared` empties the store, a later verdict for a call
// replaces an earlier one.
ToolGuardStore tool_guard_store_from_records(const std::vector<SessionRecord>& records);

}  // namespace tevra::session
