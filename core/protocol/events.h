// What an agent task and its front end say to each other: every AgentEvent the agent sends, every
// AgentCommand it serves, and their payloads. Front ends (full-screen UI, line REPL, headless
// runner, a supervising agent) include this header without the agent engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async/channel.h"
#include "core/async/oneshot.h"
#include "core/protocol/permission_types.h"
#include "core/protocol/session_values.h"
#include "core/protocol/turn_values.h"

namespace tevra::protocol {

namespace fs = std::filesystem;

inline constexpr std::size_t kEventChannelCapacity = 64;
inline constexpr std::size_t kCommandChannelCapacity = 32;
inline constexpr std::size_t kSteerChannelCapacity = 8;

// ---- payload records --------------------------------------------------------------------------

struct ToolCall {
  std::string id;
  std::string name;
  nlohmann::json input;
  bool operator==(const ToolCall&) const = default;
};

struct ToolResult {
  std::string id;
  bool is_error = false;
  std::string content;
  // The user said no to what the call asked (entering plan mode, a plan): it did not fail, and
  // it did not run what it asked for.
  bool declined = false;
  bool operator==(const ToolResult&) const = default;
};

// The change record of an edit tool; the file-diff code fills it.
enum class FileChangeType : std::uint8_t { kCreated, kModified, kDeleted };
struct DiffStats {
  std::uint64_t lines_added = 0;
  std::uint64_t lines_removed = 0;
  bool operator==(const DiffStats&) const = default;
};
struct DiffHunk {
  std::uint64_t old_start = 0;
  std::uint64_t old_lines = 0;
  std::uint64_t new_start = 0;
  std::uint64_t new_lines = 0;
  std::vector<std::string> lines;  // each with its " ", "+" or "-" mark
  bool operator==(const DiffHunk&) const = default;
};
struct FileDiff {
  std::string tool_call_id;
  fs::path path;
  FileChangeType change_type = FileChangeType::kModified;
  bool is_binary = false;
  DiffStats stats;
  std::vector<DiffHunk> hunks;
  bool truncated = false;
  std::string raw_unified;
  bool operator==(const FileDiff&) const = default;
};

enum class TodoChangeKind : std::uint8_t { kAdded, kUpdated, kResumed, kDeleted };
struct TodoChangeRef {
  std::string id;
  std::optional<TodoStatus> previous_status;
  bool operator==(const TodoChangeRef&) const = default;
};
struct TodoCounts {
  std::uint64_t pending = 0;
  std::uint64_t in_progress = 0;
  std::uint64_t completed = 0;
  bool operator==(const TodoCounts&) const = default;
};

struct RootChange {
  enum class Kind : std::uint8_t { kAdded, kRemoved, kListed, kCleared };
  Kind kind = Kind::kListed;
  fs::path path;  // kAdded, kRemoved
  bool operator==(const RootChange&) const = default;
};

enum class SessionSwapKind : std::uint8_t { kBranch = 0, kResume = 1 };

struct UserQuestionRequest {
  std::string request_id;
  std::vector<UserQuestion> questions;
  bool operator==(const UserQuestionRequest&) const = default;
};
// The answer to a question: the answers, or cancelled (the user dismissed it).
struct UserQuestionReply {
  bool cancelled = false;
  std::vector<UserQuestionAnswer> answers;
  bool operator==(const UserQuestionReply&) const = default;
};

// The answer to a plan (PlanReady) or to a request to enter plan mode.
struct PlanDecision {
  bool approved = false;
  std::string feedback;  // for a rejection
  static PlanDecision approve() { return {true, {}}; }
  static PlanDecision reject(std::string feedback) { return {false, std::move(feedback)}; }
  bool operator==(const PlanDecision&) const = default;
};

// The rewind picker's answer; nullopt in the reply means the user closed the picker.
struct RewindPick {
  std::string checkpoint_id;
  RewindMode mode = RewindMode::kBoth;
  bool operator==(const RewindPick&) const = default;
};

// What fills the model's context window: groups ("System prompt", "Tools", "Messages",
// "Reserved") of estimated items, the window's budget and a summary of the tool results' sizes.
struct ContextItem {
  std::string label;
  std::uint64_t tokens = 0;
  std::optional<std::string> detail;
  std::optional<std::uint64_t> bytes;
  std::optional<std::string> layer;
  std::optional<std::string> size_policy;
  bool operator==(const ContextItem&) const = default;
};
struct ContextGroup {
  std::string label;
  std::uint64_t tokens = 0;  // the sum of its items
  std::vector<ContextItem> items;
  bool operator==(const ContextGroup&) const = default;
};
struct ToolResultSummary {
  std::uint64_t largest_tool_result_bytes = 0;
  std::optional<std::string> largest_tool_result_tool_name;
  std::optional<std::string> largest_tool_result_guard_status;
  std::optional<std::string> largest_tool_result_guard_reason;
  std::uint64_t tool_result_over_32kb_count = 0;
  std::uint64_t tool_result_over_64kb_count = 0;
  std::uint64_t tool_result_blocked_count = 0;
  std::uint64_t tool_result_truncated_count = 0;
  std::uint64_t global_backstop_applied_count = 0;
  std::uint64_t context_budget_applied_count = 0;
  bool operator==(const ToolResultSummary&) const = default;
};
struct ContextReport {
  std::uint64_t budget_tokens = 0;
  std::uint32_t max_response_tokens = 0;
  std::vector<ContextGroup> groups;
  ToolResultSummary tool_results;
  bool operator==(const ContextReport&) const = default;
};
// The tokens of all groups, saturating.
std::uint64_t context_used_tokens(const ContextReport& report);
// An item as one text: "label: N tokens", then " (detail)" when it has one.
std::string context_item_text(const ContextItem& item);

// The final_answer tool's parsed answer; its own code defines the members it reads.
struct StructuredFinalAnswer {
  nlohmann::json value;
  bool operator==(const StructuredFinalAnswer&) const = default;
};

struct Space {
  std::string project_key;
  std::optional<std::string> tenant_id;
  std::string display_name;
  std::string scope;
  std::optional<std::string> role;
  bool operator==(const Space&) const = default;
};

// The settings layer a permission rule or directory comes from, and where an edit goes.
enum class PermissionScope : std::uint8_t { kProjectShared = 0, kProjectLocal = 1, kUserGlobal = 2, kSession = 3 };

// "project", "local", "user", "session".
std::string_view permission_scope_label(PermissionScope scope);

struct LayeredRule {
  std::string rule;
  PermissionScope source = PermissionScope::kProjectShared;
  bool operator==(const LayeredRule&) const = default;
};
struct LayeredDir {
  fs::path dir;
  PermissionScope source = PermissionScope::kProjectShared;
  bool operator==(const LayeredDir&) const = default;
};

// The permissions view: every rule and directory with the layer it comes from (user, project,
// local, then the session's own), the built-in deny rules and the recent refusals.
struct PermissionsSnapshot {
  fs::path settings_path;
  std::vector<LayeredRule> allow;
  std::vector<LayeredRule> ask;
  std::vector<LayeredRule> deny;
  std::vector<LayeredDir> dirs;
  std::vector<std::string> builtin_deny;
  std::vector<DenialEntry> recent_denials;
  bool operator==(const PermissionsSnapshot&) const = default;
};

// One change of the permissions view: a rule text, or a directory's path for the dir kinds.
using PermissionMutation = PermissionEdit;

// One server of the MCP picker: "ready" and "pending-lazy" show as connected, "needs-auth" as
// needing sign-in, every other state as failed.
// kStarting: still connecting in the background after the start.
enum class McpServerRowStatus : std::uint8_t { kConnected = 0, kFailed = 1, kNeedsAuth = 2, kStarting = 3 };
struct McpServerRow {
  std::string name;
  McpServerRowStatus status = McpServerRowStatus::kFailed;
  std::uint64_t tool_count = 0;
  std::string trust;                  // "always", "ask" or "never"
  std::optional<std::string> detail;  // the first non-blank line of the state's message, at most 120 characters
  bool operator==(const McpServerRow&) const = default;
};
struct McpPickerSnapshot {
  std::vector<McpServerRow> servers;
  bool operator==(const McpPickerSnapshot&) const = default;
};

enum class SteerMode : std::uint8_t { kSoft, kInterrupt };
struct SteerMessage {
  std::string text;
  SteerMode mode = SteerMode::kSoft;
  bool operator==(const SteerMessage&) const = default;
};

// An image given with a prompt, ready to send; prompt intake fills it.
struct PromptImage {
  std::string media_type;
  std::string data;  // encoded bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string display_name;
  std::optional<fs::path> source_path;
  bool operator==(const PromptImage&) const = default;
};

// What woke the agent for a background task; the background-work code fills it.
struct BackgroundEvent {
  enum class Kind : std::uint8_t { kCompleted, kProgress, kQuestion };
  Kind kind = Kind::kCompleted;
  std::string task_id;
  std::string text;
  std::optional<std::string> question_id;
  // A background shell command (task id: its pid) rather than a background agent.
  bool shell = false;
  bool operator==(const BackgroundEvent&) const = default;
};

// What a space switch hands the agent to put in place of its project-dependent parts. Its
// members are the engine's own types, so it is defined with them (core/agent/space_bundle.h);
// front ends only pass it on.
struct SpaceBundle;

enum class CompactDecision : std::uint8_t { kAccept = 0, kDecline = 1, kNeverAskAgain = 2 };

// ---- events -----------------------------------------------------------------------------------

namespace ev {

#define TEVRA_AGENT_EVENT_KIND(text) static constexpr std::string_view kKind = text

struct TokenDelta {
  TEVRA_AGENT_EVENT_KIND("token_delta");
  std::string text;
};
struct ThinkingDelta {
  TEVRA_AGENT_EVENT_KIND("thinking_delta");
  std::string delta;
  bool redacted = false;
};
struct ToolCallStart {
  TEVRA_AGENT_EVENT_KIND("tool_call_start");
  ToolCall call;
};
struct ToolCallResult {
  TEVRA_AGENT_EVENT_KIND("tool_call_result");
  ToolResult result;
  // How long the call itself ran. The calls of one answer are all announced before the first
  // runs and their results come together, so only this tells each call's own time.
  std::optional<std::uint64_t> elapsed_ms;
};
struct ToolGuardResult {
  TEVRA_AGENT_EVENT_KIND("tool_guard_result");
  ToolGuardReport report;
};
struct SteerAccepted {
  TEVRA_AGENT_EVENT_KIND("steer_accepted");
  std::string text;
};
struct FileDiff {
  TEVRA_AGENT_EVENT_KIND("file_diff");
  protocol::FileDiff diff;
};
struct ToolProgress {
  TEVRA_AGENT_EVENT_KIND("tool_progress");
  std::string text;
};
struct ToolPartialOutput {
  TEVRA_AGENT_EVENT_KIND("tool_partial_output");
  std::string call_id;
  std::string chunk;
};
struct VisionFallbackStart {
  TEVRA_AGENT_EVENT_KIND("vision_fallback_start");
  std::uint64_t count = 0;
  std::string label;
};
struct VisionFallbackEnd {
  TEVRA_AGENT_EVENT_KIND("vision_fallback_end");
  bool ok = false;
};
struct Warning {
  TEVRA_AGENT_EVENT_KIND("warning");
  std::string kind;
  std::string message;
};
// The warning kind that says records of the session log were lost (a full disk): the session
// cannot be resumed as it went, and a headless run does not end as a success.
inline constexpr std::string_view kSessionLogWriteFailed = "session_log_write_failed";
// The warning kind that says the answer streamed so far was cut off and is dropped: the request
// is sent again, and its text starts over (a front end that keeps the answer's text forgets
// what came before this warning).
inline constexpr std::string_view kStreamCutRetry = "stream_cut_retry";
// The warning kind that names a hook stopped at its time limit: it decided nothing.
inline constexpr std::string_view kHookTimeout = "hook_timeout";
struct ThinkingBlock {
  TEVRA_AGENT_EVENT_KIND("thinking_block");
  std::string content;
  bool redacted = false;
  bool signature_present = false;
};
struct CompactProposal {
  TEVRA_AGENT_EVENT_KIND("compact_proposal");
  std::string summary;
  std::uint64_t replaced_count = 0;
  std::uint64_t kept_count = 0;
};
struct CompactApplied {
  TEVRA_AGENT_EVENT_KIND("compact_applied");
  std::uint64_t replaced_count = 0;
  std::uint64_t kept_count = 0;
};
struct PlanReady {
  TEVRA_AGENT_EVENT_KIND("plan_ready");
  std::string plan;
  async::OneShotSender<PlanDecision> responder;
};
struct PlanModeRequested {
  TEVRA_AGENT_EVENT_KIND("plan_mode_requested");
  std::string reason;
  async::OneShotSender<PlanDecision> responder;
};
struct UserQuestionAsk {
  TEVRA_AGENT_EVENT_KIND("user_question_ask");
  UserQuestionRequest request;
  async::OneShotSender<UserQuestionReply> responder;
};
struct AddDirInputRequested {
  TEVRA_AGENT_EVENT_KIND("add_dir_input_requested");
};
struct RewindPicker {
  TEVRA_AGENT_EVENT_KIND("rewind_picker");
  std::vector<CheckpointSummary> checkpoints;
  async::OneShotSender<std::optional<RewindPick>> responder;
};
struct TodoListChanged {
  TEVRA_AGENT_EVENT_KIND("todo_list_changed");
  TodoChangeKind kind = TodoChangeKind::kAdded;
  std::vector<TodoItem> items;
  std::optional<TodoChangeRef> last_change;
  TodoCounts counts;
  std::optional<std::string> summary;
};
struct RootsChanged {
  TEVRA_AGENT_EVENT_KIND("roots_changed");
  std::vector<fs::path> roots;
  RootChange change;
};
struct PermissionAsk {
  TEVRA_AGENT_EVENT_KIND("permission_ask");
  PermissionRequest request;
  async::OneShotSender<Decision> responder;
};
struct Usage {
  TEVRA_AGENT_EVENT_KIND("usage");
  TokenUsage usage;
};
struct Ttft {
  TEVRA_AGENT_EVENT_KIND("ttft");
  std::uint64_t ms = 0;
};
struct Cleared {
  TEVRA_AGENT_EVENT_KIND("cleared");
  fs::path new_session_path;
};
struct CostReport {
  TEVRA_AGENT_EVENT_KIND("cost_report");
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double usd_estimate = 0;
};
struct ExportComplete {
  TEVRA_AGENT_EVENT_KIND("export_complete");
  fs::path path;
  std::uint64_t bytes = 0;
  std::uint64_t message_count = 0;
};
struct ContextReport {
  TEVRA_AGENT_EVENT_KIND("context_report");
  protocol::ContextReport report;
};
struct FinalAnswer {
  TEVRA_AGENT_EVENT_KIND("final_answer");
  std::string text;
  std::optional<StructuredFinalAnswer> structured;
};
struct SpacePickerRequest {
  TEVRA_AGENT_EVENT_KIND("space_picker_request");
  std::vector<Space> spaces;
  std::optional<std::string> current;
};
struct SpaceSwitched {
  TEVRA_AGENT_EVENT_KIND("space_switched");
  std::string space;
  // The project list's display name of the space, when it gives one.
  std::optional<std::string> space_name;
};
struct SpaceSwitchApplied {
  TEVRA_AGENT_EVENT_KIND("space_switch_applied");
  std::string space;
  std::optional<std::string> space_name;
  fs::path new_session_path;
  std::vector<std::pair<std::string, std::string>> skills;  // (name, description)
};
struct ResumePickerRequest {
  TEVRA_AGENT_EVENT_KIND("resume_picker_request");
  std::vector<SessionSummary> sessions;
  fs::path current_cwd;
  std::vector<fs::path> same_repo_cwds;
  std::string current_session_id;
  std::optional<std::string> current_project_key;
};
struct PermissionsPickerRequest {
  TEVRA_AGENT_EVENT_KIND("permissions_picker_request");
  PermissionsSnapshot snapshot;
};
struct McpPickerRequest {
  TEVRA_AGENT_EVENT_KIND("mcp_picker_request");
  McpPickerSnapshot snapshot;
};
struct BranchSessionReady {
  TEVRA_AGENT_EVENT_KIND("branch_session_ready");
  fs::path new_path;
  std::string new_session_id;
  std::string original_session_id;
  std::optional<std::string> title;
};
struct SessionSwapped {
  TEVRA_AGENT_EVENT_KIND("session_swapped");
  fs::path new_path;
  SessionSwapKind kind = SessionSwapKind::kBranch;
};
struct BtwSideQuestionStarted {
  TEVRA_AGENT_EVENT_KIND("btw_side_question_started");
  std::string question;
};
struct BtwSideQuestionDelta {
  TEVRA_AGENT_EVENT_KIND("btw_side_question_delta");
  std::string text;
};
struct BtwSideQuestionFinished {
  TEVRA_AGENT_EVENT_KIND("btw_side_question_finished");
};
struct BtwSideQuestionError {
  TEVRA_AGENT_EVENT_KIND("btw_side_question_error");
  std::string message;
};
struct MemoryReport {
  TEVRA_AGENT_EVENT_KIND("memory_report");
  std::string content;
};
struct MemoryPickerRequest {
  TEVRA_AGENT_EVENT_KIND("memory_picker_request");
  fs::path user_memory_path;
  fs::path project_memory_path;
  fs::path auto_memory_dir;
};
struct HookResult {
  TEVRA_AGENT_EVENT_KIND("hook_result");
  std::string event_name;
  std::string tool_name;
  std::string handler_command;
  std::string outcome;
  std::optional<std::string> reason;
  std::uint64_t elapsed_ms = 0;
};
struct HelpRequested {
  TEVRA_AGENT_EVENT_KIND("help_requested");
  std::string content;
};
struct BashCommandStart {
  TEVRA_AGENT_EVENT_KIND("bash_command_start");
  std::string command;
  // The call id its partial output (ToolPartialOutput) carries while it runs.
  std::string call_id;
};
struct BashCommandResult {
  TEVRA_AGENT_EVENT_KIND("bash_command_result");
  std::string command;
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::int32_t> exit_status;
  std::uint64_t duration_ms = 0;
  bool timed_out = false;
  std::optional<std::string> error;
  // Stopped before its end (Esc, Ctrl+C): neither a failure nor an exit status.
  bool cancelled = false;
};
struct SubagentStart {
  TEVRA_AGENT_EVENT_KIND("subagent_start");
  std::string id;
  std::string label;
  std::string kind;
};
struct SubagentDone {
  TEVRA_AGENT_EVENT_KIND("subagent_done");
  std::string id;
  std::string status;
  std::optional<std::string> summary;
};
struct SubagentProgress {
  TEVRA_AGENT_EVENT_KIND("subagent_progress");
  std::string id;
  std::string note;
};
struct SubagentToolStart {
  TEVRA_AGENT_EVENT_KIND("subagent_tool_start");
  std::string id;
  ToolCall tool;
};
struct SubagentToolResult {
  TEVRA_AGENT_EVENT_KIND("subagent_tool_result");
  std::string id;
  ToolResult result;
};
struct BgWakeQueued {
  TEVRA_AGENT_EVENT_KIND("bg_wake_queued");
  std::string task_id;
};
struct BgWakeTurnStarted {
  TEVRA_AGENT_EVENT_KIND("bg_wake_turn_started");
  std::string task_id;
};
struct BgShellStarted {
  TEVRA_AGENT_EVENT_KIND("bg_shell_started");
  std::string pid;
  // The command line, as run.
  std::string command;
  // A foreground command that outlived its blocking budget, rather than one started there.
  bool moved = false;
};
struct BgShellFinished {
  TEVRA_AGENT_EVENT_KIND("bg_shell_finished");
  std::string pid;
  // How it ended: "exit code 0", "exit code 3", "killed by signal 9 (SIGKILL)", "timed out", or
  // "killed" when the agent stopped it.
  std::string outcome;
};
struct Done {
  TEVRA_AGENT_EVENT_KIND("done");
  StopReason reason;
  // The checkpoint the turn recorded at its end, when it changed files: a rewind to it keeps
  // the conversation up to here. A front end marks where the turn ends by it.
  std::optional<std::string> checkpoint_id;
};
struct Error {
  TEVRA_AGENT_EVENT_KIND("error");
  std::string message;
};
// A rewind went through: the files and/or the conversation are as they were at the end of the
// turn that recorded `checkpoint_id`. With a conversation mode, every later turn is gone from
// the conversation (and that checkpoint with them). Sent only once the rewind is whole.
struct Rewound {
  TEVRA_AGENT_EVENT_KIND("rewound");
  std::string checkpoint_id;
  RewindMode mode = RewindMode::kBoth;
};
// One call of an answer has ended, with what it returned as it returned it. The calls of an
// answer run together (reads at once, the others one after another) and their results
// (ToolCallResult) come together once the last has ended, cut to what the next request carries
// and as the hooks left them: until then this is how a front end learns that an earlier call is
// over. Every call's ToolCallResult still follows, and is the one that stands.
struct ToolCallEnded {
  TEVRA_AGENT_EVENT_KIND("tool_call_ended");
  ToolResult result;
  std::uint64_t elapsed_ms = 0;  // the call's own run time
};

#undef TEVRA_AGENT_EVENT_KIND

}  // namespace ev

// The 61 events in their fixed order (a new kind goes last). Events carrying a responder are
// move-only. A type of its own rather than an alias of the variant: the variant's move, destroy
// and assignment code over all 61 kinds is then compiled once (events.cc), not in every file that handles an event.
struct AgentEvent
    : std::variant<
          ev::TokenDelta, ev::ThinkingDelta, ev::ToolCallStart, ev::ToolCallResult, ev::ToolGuardResult,
          ev::SteerAccepted, ev::FileDiff, ev::ToolProgress, ev::ToolPartialOutput, ev::VisionFallbackStart,
          ev::VisionFallbackEnd, ev::Warning, ev::ThinkingBlock, ev::CompactProposal, ev::CompactApplied, ev::PlanReady,
          ev::PlanModeRequested, ev::UserQuestionAsk, ev::AddDirInputRequested, ev::RewindPicker, ev::TodoListChanged,
          ev::RootsChanged, ev::PermissionAsk, ev::Usage, ev::Ttft, ev::Cleared, ev::CostReport, ev::ExportComplete,
          ev::ContextReport, ev::FinalAnswer, ev::SpacePickerRequest, ev::SpaceSwitched, ev::SpaceSwitchApplied,
          ev::ResumePickerRequest, ev::PermissionsPickerRequest, ev::McpPickerRequest, ev::BranchSessionReady,
          ev::SessionSwapped, ev::BtwSideQuestionStarted, ev::BtwSideQuestionDelta, ev::BtwSideQuestionFinished,
          ev::BtwSideQuestionError, ev::MemoryReport, ev::MemoryPickerRequest, ev::HookResult, ev::HelpRequested,
          ev::BashCommandStart, ev::BashCommandResult, ev::SubagentStart, ev::SubagentDone, ev::SubagentProgress,
          ev::SubagentToolStart, ev::SubagentToolResult, ev::BgWakeQueued, ev::BgWakeTurnStarted, ev::BgShellStarted,
          ev::BgShellFinished, ev::Done, ev::Error, ev::Rewound, ev::ToolCallEnded> {
  using variant::variant;
  using variant::operator=;
  AgentEvent();
  AgentEvent(AgentEvent&& other) noexcept;
  AgentEvent& operator=(AgentEvent&& other) noexcept;
  ~AgentEvent();
};

static_assert(std::variant_size_v<AgentEvent::variant> == 61);

// The snake-case kind name ("token_delta" ... "tool_call_ended").
std::string_view agent_event_kind(const AgentEvent& event);

// ---- commands ---------------------------------------------------------------------------------

// Completed by the agent once it has served the command that carried it, and what that command
// queued for itself; reads as dropped when the agent ends first. Lets a front end that feeds
// commands from a script know when a command without a turn (no Done) is finished.
using CommandServedSender = async::OneShotSender<std::monostate>;
using CommandServedReceiver = async::OneShotReceiver<std::monostate>;

namespace cmd {
struct Prompt {
  std::string text;
  std::vector<PromptImage> attachments;
  CommandServedSender served;  // optional: completed once the prompt's task is over
};
struct QueuedPrompts {
  std::vector<std::string> texts;
};
struct BackgroundWake {
  BackgroundEvent event;
  std::string text;
};
struct Noop {};
struct RollbackCancelledTurn {};
struct SlashCommand {
  std::string line;            // "/" included
  CommandServedSender served;  // optional: nobody waits when unset
};
struct ShellCommand {
  std::string command;  // without the leading "!"
};
struct SwitchSpace {
  std::string project_key;
};
struct ApplySpaceBundle {
  std::shared_ptr<SpaceBundle> bundle;
};
struct SetEffort {
  EffortOverride effort = EffortOverride::kInherit;
};
struct SetPlanMode {
  bool on = false;
};
struct SetAcceptEdits {
  bool on = false;
};
struct CompactDecision {
  protocol::CompactDecision decision = protocol::CompactDecision::kAccept;
};
struct SwapSession {
  fs::path target;
  SessionSwapKind kind = SessionSwapKind::kBranch;
};
// The edits of one settings layer, in the order they were made.
struct EditPermissions {
  PermissionScope scope = PermissionScope::kProjectShared;
  std::vector<PermissionMutation> edits;
};
struct ReconnectMcpServer {
  std::string server;
};
}  // namespace cmd

// The 16 commands in their fixed order. A type of its own, like AgentEvent, for the same reason.
struct AgentCommand
    : std::variant<cmd::Prompt, cmd::QueuedPrompts, cmd::BackgroundWake, cmd::Noop, cmd::RollbackCancelledTurn,
                   cmd::SlashCommand, cmd::ShellCommand, cmd::SwitchSpace, cmd::ApplySpaceBundle, cmd::SetEffort,
                   cmd::SetPlanMode, cmd::SetAcceptEdits, cmd::CompactDecision, cmd::SwapSession, cmd::EditPermissions,
                   cmd::ReconnectMcpServer> {
  using variant::variant;
  using variant::operator=;
  AgentCommand();
  AgentCommand(AgentCommand&& other) noexcept;
  AgentCommand& operator=(AgentCommand&& other) noexcept;
  ~AgentCommand();
};

static_assert(std::variant_size_v<AgentCommand::variant> == 16);

using EventSender = async::Sender<AgentEvent>;
using EventReceiver = async::Receiver<AgentEvent>;
using CommandSender = async::Sender<AgentCommand>;
using CommandReceiver = async::Receiver<AgentCommand>;
using SteerSender = async::Sender<SteerMessage>;
using SteerReceiver = async::Receiver<SteerMessage>;

// Waits for room, then queues the event; hands the event back when the front end has closed its
// receiver.
std::expected<void, AgentEvent> agent_event_send(const EventSender& events, AgentEvent event);

// agent_event_send, and on a closed channel the warning "failed to forward {what}" under
// `target`; the event is dropped either way. True when it was delivered.
bool agent_event_forward(const EventSender& events, AgentEvent event, std::string_view what, std::string_view target);

}  // namespace tevra::protocol
