/*
 * Gives the JSON layer a description of every enumeration, struct and union a session log line can
 * hold, and offers the functions that write, read and check such lines. A record is described by
 * its keys and members, an enumeration by its written names and a union by its tags. The top-level
 * union picks its kind by "type" and the kind's own description then handles the remaining keys,
 * descending into nested types. The specialisations have to stand before the functions that use
 * them, because a template must be specialised before its first use would instantiate it.
 */
#include "core/session/record.h"

#include "core/base/utf8.h"

// The descriptions live here, beside the only two instantiations of the reader and the writer,
// so the rest of the program compiles against record.h alone.

namespace tevra::json {

namespace s = tevra::session;
namespace r = tevra::session::rec;

// Names are listed in the order of the enumerators, since a value is used as the index into names:
// BgSource::kDispatchSupervised is 2 and so is written "dispatch_supervised". Too many names for N
// do not compile, but too few leave empty ones at the end, so N has to grow together with the
// list.
#define PAVIX_ENUM(T, N, ...)                                            \
  template <>                                                            \
  struct Describe<T> {                                                   \
    static constexpr std::string_view name = #T;                         \
    static constexpr std::array<std::string_view, N> names{__VA_ARGS__}; \
  }

PAVIX_ENUM(provider::MessageOrigin, 3, "user_input", "synthetic", "hook_feedback");
PAVIX_ENUM(s::AttachmentKind, 1, "image");
PAVIX_ENUM(s::GuardStatus, 3, "pass", "truncated", "blocked");
PAVIX_ENUM(s::GuardReason, 5, "ok", "result_budget_exceeded", "repo_root_broad_search", "global_backstop",
           "context_budget_exceeded");
PAVIX_ENUM(s::TodoStatus, 3, "pending", "in_progress", "completed");
PAVIX_ENUM(s::BgSource, 4, "ctrl_b", "dispatch_bg", "dispatch_supervised", "dispatch_agent");
PAVIX_ENUM(s::SnapshotKind, 3, "baseline", "postchange", "created");
PAVIX_ENUM(s::SkipReason, 3, "file_too_large", "turn_too_large", "unreadable");
PAVIX_ENUM(s::RewindMode, 3, "code", "conversation", "both");
#undef PAVIX_ENUM

// NAME is given apart from T because the two may differ, as with ToolCallRecord and "ToolCall".
// The alias R lets the F entries name members without repeating the type. A record without keys
// passes nothing after the last comma and gets an empty tuple.
#define PAVIX_RECORD(T, NAME, ...)                             \
  template <>                                                  \
  struct Describe<T> {                                         \
    using R = T;                                               \
    static constexpr std::string_view name = NAME;             \
    static inline const auto fields = std::tuple{__VA_ARGS__}; \
  }
// Works only inside PAVIX_RECORD, which supplies R. The key is what stands in the log and the
// member is the C++ name, so a member can be renamed freely while a changed key no longer matches
// logs already written. __VA_OPT__ adds the comma only when an option follows.
#define F(key, member, ...) field(key, &R::member __VA_OPT__(, ) __VA_ARGS__)

PAVIX_RECORD(s::AttachmentRef, "AttachmentRef", F("kind", kind), F("sha256", sha256), F("media_type", media_type),
             F("path", path), F("width", width), F("height", height), F("bytes", bytes),
             F("display_name", display_name));
PAVIX_RECORD(s::ToolGuardReport, "ToolGuardReport", F("tool_name", tool_name), F("tool_call_id", tool_call_id),
             F("status", status), F("reason", reason), F("raw_result_bytes", raw_result_bytes),
             F("returned_result_bytes", returned_result_bytes), F("formatted_cap_bytes", formatted_cap_bytes),
             F("global_backstop_applied", global_backstop_applied, defaulted), F("suggestion", suggestion));
PAVIX_RECORD(s::TodoItem, "TodoItem", F("id", id), F("content", content), F("active_form", active_form, omit_if_none),
             F("blocked_by", blocked_by, defaulted_omitted), F("status", status), F("created_at_ms", created_at_ms),
             F("updated_at_ms", updated_at_ms));
PAVIX_RECORD(s::UserQuestionOption, "UserQuestionOption", F("label", label), F("description", description),
             F("preview", preview));
// "multiSelect" here and "freeText" in the answer are camel case, unlike the keys around them; the
// spelling is part of the log's format.
PAVIX_RECORD(s::UserQuestion, "UserQuestion", F("question", question), F("header", header),
             F("multiSelect", multi_select), F("options", options));
PAVIX_RECORD(s::UserQuestionAnswer, "UserQuestionAnswer", F("question", question), F("selected", selected),
             F("freeText", free_text));
PAVIX_RECORD(s::ReplyAnswered, "Answered", F("answers", answers));
// The trailing comma passes an empty field list: the type has no keys and is told apart by its
// union's tag alone.
PAVIX_RECORD(s::ReplyCancelled, "Cancelled", );
PAVIX_RECORD(s::StopEndTurn, "EndTurn", );
PAVIX_RECORD(s::StopToolUse, "ToolUse", );
PAVIX_RECORD(s::StopMaxTokens, "MaxTokens", );
PAVIX_RECORD(s::StopCancelled, "Cancelled", );
PAVIX_RECORD(s::BgCompleted, "Completed", );
PAVIX_RECORD(s::BgFailed, "Failed", F("error", error));
PAVIX_RECORD(s::BgCancelled, "Cancelled", );
// These keys are camel case too, although the Checkpoint record that holds the files uses
// underscores for its own.
PAVIX_RECORD(s::CheckpointFile, "CheckpointFile", F("path", path), F("snapshotSha", snapshot_sha),
             F("originalSize", original_size), F("originalMtime", original_mtime), F("snapshotKind", snapshot_kind));
PAVIX_RECORD(s::SkippedCheckpointPath, "SkippedCheckpointPath", F("path", path), F("reason", reason), F("size", size));

// Stands for its text alone instead of an object with a "text" key, which gives {"Other": "some
// reason"} in a stop reason.
template <>
struct Describe<s::StopOther> {
  static constexpr auto newtype = &s::StopOther::text;
};
// With the tag outside the payload, a reason without data is a bare string such as "EndTurn". The
// tags follow the order of the variant's alternatives: StopMaxTokens is at index 2, and so is
// "MaxTokens".
template <>
struct Describe<s::StopReason> {
  static constexpr std::string_view name = "StopReason";
  static constexpr Tagging tagging = Tagging::kExternal;
  static constexpr std::array<std::string_view, 5> tags{"EndTurn", "ToolUse", "MaxTokens", "Cancelled", "Other"};
};
// The tag sits among the payload's own keys, as in {"status":"answered","answers":[]}, so no
// alternative may have a key named "status". The index is accepted in place of the name, which
// makes the order of the tags part of the format.
template <>
struct Describe<s::UserQuestionReply> {
  static constexpr std::string_view name = "UserQuestionReply";
  static constexpr Tagging tagging = Tagging::kInternal;
  static constexpr std::string_view tag_key = "status";
  static constexpr std::array<std::string_view, 2> tags{"answered", "cancelled"};
  static constexpr bool tag_accepts_index = true;
};
// Works like the reply above but under "kind": {"kind":"failed","error":"..."}, where 1 may stand
// for "failed".
template <>
struct Describe<s::BgOutcome> {
  static constexpr std::string_view name = "BgOutcome";
  static constexpr Tagging tagging = Tagging::kInternal;
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 3> tags{"completed", "failed", "cancelled"};
  static constexpr bool tag_accepts_index = true;
};

// The option on background_agent keeps the key out of an ordinary session's header, and a header
// without it reads as false. Because the reader also takes records in array form, the order of the
// entries matters here and in the other records, not just their keys.
PAVIX_RECORD(r::Header, "Header", F("schema_version", schema_version), F("session_id", session_id),
             F("started_at", started_at), F("cwd", cwd), F("profile", profile), F("provider", provider),
             F("model", model), F("tevra_version", tevra_version), F("custom_title", custom_title, omit_if_none),
             F("project_key", project_key, omit_if_none), F("background_agent", background_agent, defaulted_omitted));
PAVIX_RECORD(r::SessionRenamed, "SessionRenamed", F("at", at), F("new_title", new_title));
PAVIX_RECORD(r::ProjectSwitched, "ProjectSwitched", F("at", at), F("project_key", project_key));
// A message without "origin" reads as typed by the user. Anything else written as a user message
// has to carry its origin, or the session listing would count it as a turn and show it as a
// prompt.
PAVIX_RECORD(r::UserMessage, "UserMessage", F("at", at), F("content", content),
             F("attachments", attachments, defaulted_omitted),
             F("origin", origin, with_default_omitted(provider::MessageOrigin::kUserInput)));
PAVIX_RECORD(r::AssistantText, "AssistantText", F("at", at), F("text", text));
PAVIX_RECORD(r::Thinking, "Thinking", F("at", at), F("signature", signature, omit_if_none), F("content", content));
PAVIX_RECORD(r::RedactedThinking, "RedactedThinking", F("at", at), F("data", data));
PAVIX_RECORD(r::ToolCallRecord, "ToolCall", F("at", at), F("id", id), F("name", name), F("input", input));
PAVIX_RECORD(r::ToolResultRecord, "ToolResult", F("at", at), F("id", id), F("is_error", is_error),
             F("content", content));
PAVIX_RECORD(r::ToolGuardResult, "ToolGuardResult", F("at", at), F("report", report));
PAVIX_RECORD(r::TodoItemAdded, "TodoItemAdded", F("item", item));
// Describes a change, not a whole item: the new values are optional, and blockers come as one list
// to add and one to remove.
PAVIX_RECORD(r::TodoItemUpdated, "TodoItemUpdated", F("id", id), F("new_status", new_status),
             F("new_content", new_content), F("new_active_form", new_active_form, omit_if_none),
             F("add_blocked_by", add_blocked_by, defaulted_omitted),
             F("remove_blocked_by", remove_blocked_by, defaulted_omitted), F("updated_at_ms", updated_at_ms),
             F("evidence", evidence, omit_if_none));
PAVIX_RECORD(r::TodoItemDeleted, "TodoItemDeleted", F("id", id), F("deleted_at_ms", deleted_at_ms));
PAVIX_RECORD(r::TodoListReset, "TodoListReset", F("reset_at_ms", reset_at_ms), F("new_summary", new_summary));
PAVIX_RECORD(r::RootAdded, "RootAdded", F("at", at), F("path", path));
PAVIX_RECORD(r::RootRemoved, "RootRemoved", F("at", at), F("path", path));
PAVIX_RECORD(r::RootCleared, "RootCleared", F("at", at));
PAVIX_RECORD(r::UserQuestionAsked, "UserQuestionAsked", F("at", at), F("request_id", request_id),
             F("questions", questions));
// The reply is a union with a tag of its own, so "status" stands inside the "reply" object and not
// beside "type".
PAVIX_RECORD(r::UserQuestionAnswered, "UserQuestionAnswered", F("at", at), F("request_id", request_id),
             F("reply", reply));
// Only the cache counts are marked defaulted: a line without them still reads, with zero in their
// place, while the input and output counts are required.
PAVIX_RECORD(r::Usage, "Usage", F("at", at), F("input_tokens", input_tokens), F("output_tokens", output_tokens),
             F("cache_creation", cache_creation, defaulted), F("cache_read", cache_read, defaulted));
// The key "request_json", like "response_json" below, is also listed in session_record_check_line.
// Renamed here alone, it would no longer be skimmed there and the whole body would be built again.
PAVIX_RECORD(r::TurnRequest, "TurnRequest", F("at", at), F("turn_index", turn_index), F("request_index", request_index),
             F("model", model), F("request_json", request_json));
PAVIX_RECORD(r::TurnResponse, "TurnResponse", F("at", at), F("turn_index", turn_index),
             F("request_index", request_index), F("model", model), F("response_json", response_json));
PAVIX_RECORD(r::Compaction, "Compaction", F("at", at), F("replaced_count", replaced_count), F("kept_count", kept_count),
             F("summary_chars", summary_chars), F("summary", summary));
PAVIX_RECORD(r::GovernanceSnapshot, "GovernanceSnapshot", F("at", at), F("snapshot_json", snapshot_json));
// detail_json is a real JSON value nested in the line, whereas snapshot_json above is a string
// that happens to hold JSON.
PAVIX_RECORD(r::GovernanceEvent, "GovernanceEvent", F("at", at), F("kind", kind), F("detail_json", detail_json));
PAVIX_RECORD(r::TurnEnd, "TurnEnd", F("at", at), F("stop_reason", stop_reason));
PAVIX_RECORD(r::Error, "Error", F("at", at), F("message", message));
// Has neither keys nor a time; the whole line is {"type":"cleared"}.
PAVIX_RECORD(r::Cleared, "Cleared", );
// In the background records "at" comes last instead of first, matching the order of the struct's
// members.
PAVIX_RECORD(r::BackgroundDispatched, "BackgroundDispatched", F("task_id", task_id), F("label", label),
             F("prompt", prompt), F("source", source), F("at", at));
PAVIX_RECORD(r::BackgroundCompleted, "BackgroundCompleted", F("task_id", task_id), F("outcome", outcome),
             F("summary", summary), F("at", at));
PAVIX_RECORD(r::BackgroundCancelled, "BackgroundCancelled", F("task_id", task_id), F("at", at));
PAVIX_RECORD(r::BackgroundProgress, "BackgroundProgress", F("task_id", task_id), F("note", note), F("at", at));
PAVIX_RECORD(r::BackgroundQuestion, "BackgroundQuestion", F("task_id", task_id), F("question_id", question_id),
             F("question", question), F("at", at));
// question_id is optional, so a message can be sent to a task without answering a particular
// question.
PAVIX_RECORD(r::BackgroundReplied, "BackgroundReplied", F("task_id", task_id),
             F("question_id", question_id, omit_if_none), F("message", message), F("at", at));
PAVIX_RECORD(r::BackgroundDone, "BackgroundDone", F("task_id", task_id), F("summary", summary), F("at", at));
PAVIX_RECORD(r::Checkpoint, "Checkpoint", F("id", id), F("turn_index", turn_index), F("created_at", created_at),
             F("label", label), F("files", files), F("skipped_paths", skipped_paths, defaulted_omitted));
PAVIX_RECORD(r::RewindMark, "RewindMark", F("at", at), F("checkpoint_id", checkpoint_id), F("mode", mode));
PAVIX_RECORD(r::HookExecution, "HookExecution", F("at", at), F("event_name", event_name), F("tool_name", tool_name),
             F("handler_command", handler_command), F("exit_code", exit_code), F("blocked", blocked),
             F("elapsed_ms", elapsed_ms));

#undef F
#undef PAVIX_RECORD

// Refers to the public tag table instead of repeating it, so the written tags and
// session_record_tag cannot differ. The 38 in the type must change with the table, or the
// reference will not compile.
template <>
struct Describe<s::SessionRecord> {
  static constexpr std::string_view name = "SessionRecord";
  static constexpr Tagging tagging = Tagging::kInternal;
  static constexpr std::string_view tag_key = "type";
  static constexpr const std::array<std::string_view, 38>& tags = s::kSessionRecordTags;
};

}  // namespace tevra::json

namespace tevra::session {

// Compares the counts only. A new kind needs its type in the variant and its tag in the table at
// the same position, because everything here pairs them by index.
static_assert(std::variant_size_v<SessionRecord::variant> == kSessionRecordTags.size());

// The variant's index is the position in the table: a UserMessage is alternative 3 and yields
// "user_message".
std::string_view session_record_tag(const SessionRecord& record) { return kSessionRecordTags[record.index()]; }

std::expected<void, json::WriteError> session_record_serialize(const SessionRecord& record, std::string& out) {
  return json::append_json(out, record);
}

std::expected<std::string, json::WriteError> session_record_serialize_to_vec(const SessionRecord& record) {
  std::string out;
  // Just a starting size that spares short records repeated growth; longer ones grow the string as
  // usual.
  out.reserve(128);
  auto st = json::append_json(out, record);
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

json::ReadResult<SessionRecord> session_record_parse_line(std::string_view line) {
  return json::read_json_line<SessionRecord>(line);
}

json::ReadResult<SessionRecord> session_record_check_line(std::string_view line) {
  // Members that hold any JSON value read from any value, null included, so leaving them out
  // of the tree changes neither the outcome nor the error.
  static constexpr std::string_view kOpaque[] = {"request_json", "response_json"};
  // The first of two steps: the line's syntax is checked in full, but the values under the opaque
  // keys are not kept in the tree.
  auto tree = json::parse_json_text_skimming(line, json::Family::kSessionRecord, kOpaque);
  if (!tree) return std::unexpected(std::move(tree.error()));
  // Reading the tree still finds wrong or missing keys of the kind. The record it returns lacks
  // the skimmed bodies, so a caller should use only the outcome or the error.
  return json::read_value<SessionRecord>(*tree, json::Family::kSessionRecord);
}

// Differs from guard_status_name only in spelling: value 1 is "Truncated" here and "truncated"
// there. A new status needs an entry at the same position in both tables.
std::string_view guard_status_label(GuardStatus status) {
  static constexpr std::array<std::string_view, 3> kLabels{"Pass", "Truncated", "Blocked"};
  return kLabels[static_cast<std::size_t>(status)];
}
std::string_view guard_reason_label(GuardReason reason) {
  static constexpr std::array<std::string_view, 5> kLabels{"Ok", "ResultBudgetExceeded", "RepoRootBroadSearch",
                                                           "GlobalBackstop", "ContextBudgetExceeded"};
  return kLabels[static_cast<std::size_t>(reason)];
}

}  // namespace tevra::session

namespace tevra::session {

// Reads the very table the log is written with, so a name shown elsewhere matches the one in the
// file.
std::string_view guard_status_name(GuardStatus status) {
  return json::Describe<GuardStatus>::names[static_cast<std::size_t>(status)];
}
std::string_view guard_reason_name(GuardReason reason) {
  return json::Describe<GuardReason>::names[static_cast<std::size_t>(reason)];
}
// The value is the index again: 1 gives "in_progress".
std::string_view todo_status_name(TodoStatus status) {
  return json::Describe<TodoStatus>::names[static_cast<std::size_t>(status)];
}

}  // namespace tevra::session
