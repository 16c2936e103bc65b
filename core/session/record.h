// The session log's record: one SessionRecord per line, 38 kinds, each described once so that
// the writer, the line reader (object and array forms) and every error text follow from the
// same description. Every reader and writer of a session log goes through here.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/time.h"
#include "core/json/json.h"
#include "core/protocol/session_values.h"
#include "core/provider/message.h"

namespace tevra::session {

using base::Instant;
using provider::MessageOrigin;

// The values a front end is shown live in the protocol; the log stores them as they are.
using protocol::GuardReason;
using protocol::GuardStatus;
using protocol::RewindMode;
using protocol::TodoItem;
using protocol::TodoStatus;
using protocol::ToolGuardReport;
using protocol::UserQuestion;
using protocol::UserQuestionAnswer;
using protocol::UserQuestionOption;

enum class AttachmentKind : std::uint8_t { kImage };
enum class BgSource : std::uint8_t { kCtrlB, kDispatchBg, kDispatchSupervised, kDispatchAgent };
enum class SnapshotKind : std::uint8_t { kBaseline, kPostchange, kCreated };
enum class SkipReason : std::uint8_t { kFileTooLarge, kTurnTooLarge, kUnreadable };

// An image of a user message, stored as a file of the per-session folder.
struct AttachmentRef {
  AttachmentKind kind = AttachmentKind::kImage;
  std::string sha256;
  std::string media_type;
  std::filesystem::path path;  // relative to the per-session folder
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t bytes = 0;
  std::string display_name;
  bool operator==(const AttachmentRef&) const = default;
};

struct ReplyAnswered {
  std::vector<UserQuestionAnswer> answers;
  bool operator==(const ReplyAnswered&) const = default;
};
struct ReplyCancelled {
  bool operator==(const ReplyCancelled&) const = default;
};
// Tagged by "status": "answered" (or 0) and "cancelled" (or 1).
using UserQuestionReply = std::variant<ReplyAnswered, ReplyCancelled>;

struct StopEndTurn {
  bool operator==(const StopEndTurn&) const = default;
};
struct StopToolUse {
  bool operator==(const StopToolUse&) const = default;
};
struct StopMaxTokens {
  bool operator==(const StopMaxTokens&) const = default;
};
struct StopCancelled {
  bool operator==(const StopCancelled&) const = default;
};
struct StopOther {
  std::string text;
  bool operator==(const StopOther&) const = default;
};
// "EndTurn", "ToolUse", "MaxTokens", "Cancelled", or {"Other": text}.
using StopReason = std::variant<StopEndTurn, StopToolUse, StopMaxTokens, StopCancelled, StopOther>;

struct BgCompleted {
  bool operator==(const BgCompleted&) const = default;
};
struct BgFailed {
  std::string error;
  bool operator==(const BgFailed&) const = default;
};
struct BgCancelled {
  bool operator==(const BgCancelled&) const = default;
};
// Tagged by "kind": "completed" (0), "failed" (1) with "error", "cancelled" (2).
using BgOutcome = std::variant<BgCompleted, BgFailed, BgCancelled>;

struct CheckpointFile {
  std::filesystem::path path;
  std::string snapshot_sha;  // 64 lowercase hex digits; empty for kCreated
  std::uint64_t original_size = 0;
  Instant original_mtime{};
  SnapshotKind snapshot_kind = SnapshotKind::kBaseline;
  bool operator==(const CheckpointFile&) const = default;
};

struct SkippedCheckpointPath {
  std::filesystem::path path;
  SkipReason reason = SkipReason::kUnreadable;
  std::uint64_t size = 0;
  bool operator==(const SkippedCheckpointPath&) const = default;
};

// The 38 kinds, in the order of the kind table.
namespace rec {

struct Header {
  std::uint32_t schema_version = 10;
  std::string session_id;
  Instant started_at{};
  std::filesystem::path cwd;
  std::string profile;
  std::string provider;
  std::string model;
  std::string tevra_version;
  std::optional<std::string> custom_title;
  std::optional<std::string> project_key;
  // The log is a background agent's own, not one of its folder's sessions: the session pickers
  // and --continue pass it over. Written only when set.
  bool background_agent = false;
  bool operator==(const Header&) const = default;
};
struct SessionRenamed {
  Instant at{};
  std::string new_title;
  bool operator==(const SessionRenamed&) const = default;
};
struct ProjectSwitched {
  Instant at{};
  std::string project_key;
  bool operator==(const ProjectSwitched&) const = default;
};
struct UserMessage {
  Instant at{};
  std::string content;
  std::vector<AttachmentRef> attachments;
  MessageOrigin origin = MessageOrigin::kUserInput;
  bool operator==(const UserMessage&) const = default;
};
struct AssistantText {
  Instant at{};
  std::string text;
  bool operator==(const AssistantText&) const = default;
};
struct Thinking {
  Instant at{};
  std::optional<std::string> signature;
  std::string content;
  bool operator==(const Thinking&) const = default;
};
struct RedactedThinking {
  Instant at{};
  std::string data;
  bool operator==(const RedactedThinking&) const = default;
};
struct ToolCallRecord {
  Instant at{};
  std::string id;
  std::string name;
  nlohmann::json input;
  bool operator==(const ToolCallRecord&) const = default;
};
struct ToolResultRecord {
  Instant at{};
  std::string id;
  bool is_error = false;
  std::string content;
  bool operator==(const ToolResultRecord&) const = default;
};
struct ToolGuardResult {
  Instant at{};
  ToolGuardReport report;
  bool operator==(const ToolGuardResult&) const = default;
};
struct TodoItemAdded {
  TodoItem item;
  bool operator==(const TodoItemAdded&) const = default;
};
struct TodoItemUpdated {
  std::string id;
  std::optional<TodoStatus> new_status;
  std::optional<std::string> new_content;
  std::optional<std::string> new_active_form;
  std::vector<std::string> add_blocked_by;
  std::vector<std::string> remove_blocked_by;
  std::uint64_t updated_at_ms = 0;
  std::optional<std::string> evidence;
  bool operator==(const TodoItemUpdated&) const = default;
};
struct TodoItemDeleted {
  std::string id;
  std::uint64_t deleted_at_ms = 0;
  bool operator==(const TodoItemDeleted&) const = default;
};
struct TodoListReset {
  std::uint64_t reset_at_ms = 0;
  std::optional<std::string> new_summary;
  bool operator==(const TodoListReset&) const = default;
};
struct RootAdded {
  Instant at{};
  std::filesystem::path path;
  bool operator==(const RootAdded&) const = default;
};
struct RootRemoved {
  Instant at{};
  std::filesystem::path path;
  bool operator==(const RootRemoved&) const = default;
};
struct RootCleared {
  Instant at{};
  bool operator==(const RootCleared&) const = default;
};
struct UserQuestionAsked {
  Instant at{};
  std::string request_id;
  std::vector<UserQuestion> questions;
  bool operator==(const UserQuestionAsked&) const = default;
};
struct UserQuestionAnswered {
  Instant at{};
  std::string request_id;
  UserQuestionReply reply;
  bool operator==(const UserQuestionAnswered&) const = default;
};
struct Usage {
  Instant at{};
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation = 0;
  std::uint64_t cache_read = 0;
  bool operator==(const Usage&) const = default;
};
struct TurnRequest {
  Instant at{};
  std::uint32_t turn_index = 0;
  std::uint32_t request_index = 0;
  std::string model;
  nlohmann::json request_json;
  bool operator==(const TurnRequest&) const = default;
};
struct TurnResponse {
  Instant at{};
  std::uint32_t turn_index = 0;
  std::uint32_t request_index = 0;
  std::string model;
  nlohmann::json response_json;
  bool operator==(const TurnResponse&) const = default;
};
struct Compaction {
  Instant at{};
  std::uint64_t replaced_count = 0;
  std::uint64_t kept_count = 0;
  std::uint64_t summary_chars = 0;
  std::string summary;
  bool operator==(const Compaction&) const = default;
};
struct GovernanceSnapshot {
  Instant at{};
  std::string snapshot_json;  // carried unparsed
  bool operator==(const GovernanceSnapshot&) const = default;
};
struct GovernanceEvent {
  Instant at{};
  std::string kind;
  nlohmann::json detail_json;
  bool operator==(const GovernanceEvent&) const = default;
};
struct TurnEnd {
  Instant at{};
  StopReason stop_reason;
  bool operator==(const TurnEnd&) const = default;
};
struct Error {
  Instant at{};
  std::string message;
  bool operator==(const Error&) const = default;
};
struct Cleared {
  bool operator==(const Cleared&) const = default;
};
struct BackgroundDispatched {
  std::string task_id;
  std::string label;
  std::string prompt;
  BgSource source = BgSource::kCtrlB;
  Instant at{};
  bool operator==(const BackgroundDispatched&) const = default;
};
struct BackgroundCompleted {
  std::string task_id;
  BgOutcome outcome;
  std::string summary;
  Instant at{};
  bool operator==(const BackgroundCompleted&) const = default;
};
struct BackgroundCancelled {
  std::string task_id;
  Instant at{};
  bool operator==(const BackgroundCancelled&) const = default;
};
struct BackgroundProgress {
  std::string task_id;
  std::string note;
  Instant at{};
  bool operator==(const BackgroundProgress&) const = default;
};
struct BackgroundQuestion {
  std::string task_id;
  std::string question_id;
  std::string question;
  Instant at{};
  bool operator==(const BackgroundQuestion&) const = default;
};
struct BackgroundReplied {
  std::string task_id;
  std::optional<std::string> question_id;
  std::string message;
  Instant at{};
  bool operator==(const BackgroundReplied&) const = default;
};
struct BackgroundDone {
  std::string task_id;
  std::string summary;
  Instant at{};
  bool operator==(const BackgroundDone&) const = default;
};
struct Checkpoint {
  std::string id;
  std::uint32_t turn_index = 0;
  Instant created_at{};
  std::string label;
  std::vector<CheckpointFile> files;
  std::vector<SkippedCheckpointPath> skipped_paths;
  bool operator==(const Checkpoint&) const = default;
};
struct RewindMark {
  Instant at{};
  std::string checkpoint_id;
  RewindMode mode = RewindMode::kCode;
  bool operator==(const RewindMark&) const = default;
};
struct HookExecution {
  Instant at{};
  std::string event_name;
  std::string tool_name;
  std::string handler_command;
  std::int32_t exit_code = 0;
  bool blocked = false;
  std::uint64_t elapsed_ms = 0;
  bool operator==(const HookExecution&) const = default;
};

}  // namespace rec

struct SessionRecord
    : std::variant<rec::Header, rec::SessionRenamed, rec::ProjectSwitched, rec::UserMessage, rec::AssistantText,
                   rec::Thinking, rec::RedactedThinking, rec::ToolCallRecord, rec::ToolResultRecord,
                   rec::ToolGuardResult, rec::TodoItemAdded, rec::TodoItemUpdated, rec::TodoItemDeleted,
                   rec::TodoListReset, rec::RootAdded, rec::RootRemoved, rec::RootCleared, rec::UserQuestionAsked,
                   rec::UserQuestionAnswered, rec::Usage, rec::TurnRequest, rec::TurnResponse, rec::Compaction,
                   rec::GovernanceSnapshot, rec::GovernanceEvent, rec::TurnEnd, rec::Error, rec::Cleared,
                   rec::BackgroundDispatched, rec::BackgroundCompleted, rec::BackgroundCancelled,
                   rec::BackgroundProgress, rec::BackgroundQuestion, rec::BackgroundReplied, rec::BackgroundDone,
                   rec::Checkpoint, rec::RewindMark, rec::HookExecution> {
  using variant::variant;
};

// The written names of the enumerations ("truncated", "context_budget_exceeded", "in_progress").
std::string_view guard_status_name(GuardStatus status);
std::string_view guard_reason_name(GuardReason reason);
std::string_view todo_status_name(TodoStatus status);
// The variants' own names, as the debug notation shows them ("Truncated", "ResultBudgetExceeded").
std::string_view guard_status_label(GuardStatus status);
std::string_view guard_reason_label(GuardReason reason);

// The kind table: tags in union order.
inline constexpr std::array<std::string_view, 38> kSessionRecordTags{
    "header",
    "session_renamed",
    "project_switched",
    "user_message",
    "assistant_text",
    "thinking",
    "redacted_thinking",
    "tool_call",
    "tool_result",
    "tool_guard_result",
    "todo_item_added",
    "todo_item_updated",
    "todo_item_deleted",
    "todo_list_reset",
    "root_added",
    "root_removed",
    "root_cleared",
    "user_question_asked",
    "user_question_answered",
    "usage",
    "turn_request",
    "turn_response",
    "compaction",
    "governance_snapshot",
    "governance_event",
    "turn_end",
    "error",
    "cleared",
    "background_dispatched",
    "background_completed",
    "background_cancelled",
    "background_progress",
    "background_question",
    "background_replied",
    "background_done",
    "checkpoint",
    "rewind_mark",
    "hook_execution",
};

// The tag of a record's kind.
std::string_view session_record_tag(const SessionRecord& record);

// Appends the record as one compact JSON object (no line end) to `out`. Fails only with
// "path contains invalid UTF-8 characters"; `out` is then left as it was.
std::expected<void, json::WriteError> session_record_serialize(const SessionRecord& record, std::string& out);
// The same bytes as a new string.
std::expected<std::string, json::WriteError> session_record_serialize_to_vec(const SessionRecord& record);

// Reads one line (without its line end) into a record, with the two-stage messages: syntax and
// tag errors carry " at line 1 column C", errors in the kind's own keys carry no position.
json::ReadResult<SessionRecord> session_record_parse_line(std::string_view line);

// The same for a reader that drops the record: it parses exactly when the line does and fails
// with the same error, but a turn request's or response's JSON body is checked, not copied.
json::ReadResult<SessionRecord> session_record_check_line(std::string_view line);

}  // namespace tevra::session
