// The record every hook handler receives: the common members (which session, folder and agent)
// and the members of one of the 27 hook events, written as compact JSON in a fixed order. The
// agent loop and the tool-call dispatcher raise the events; the hook runner encodes them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json.h"

namespace tevra::hooks {

// The common members as the agent keeps them.
struct HookInvocation {
  std::string session_id;
  std::filesystem::path session_dir;
  std::filesystem::path transcript_path;
  std::filesystem::path cwd;
  std::optional<std::string> permission_mode;  // "bypassPermissions", "plan", "acceptEdits", "default"
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_type;
};

// The common members for an agent whose session log is `session_log`; the three flags are its
// current permission state, the first that holds naming the mode.
HookInvocation hook_invocation_new(const std::filesystem::path& session_log, const std::filesystem::path& cwd,
                                   std::optional<std::string> agent_id, bool bypass_permissions, bool plan_mode,
                                   bool accept_edits);

// The events, each with its members in the order they are written. Optional members are left
// out when absent, never written as null.
namespace hook_event {

struct SessionStart {
  static constexpr std::string_view kName = "SessionStart";
  std::string source;
  std::optional<std::string> model;
};
struct SessionEnd {
  static constexpr std::string_view kName = "SessionEnd";
  std::string reason;
};
struct PreToolUse {
  static constexpr std::string_view kName = "PreToolUse";
  std::string tool_name;
  nlohmann::json tool_input;
  std::string tool_use_id;
};
struct PostToolUse {
  static constexpr std::string_view kName = "PostToolUse";
  std::string tool_name;
  nlohmann::json tool_input;
  nlohmann::json tool_response;
  std::string tool_use_id;
};
struct PostToolUseFailure {
  static constexpr std::string_view kName = "PostToolUseFailure";
  std::string tool_name;
  nlohmann::json tool_input;
  std::string tool_use_id;
  std::string error;
  bool is_interrupt = false;
};
struct Notification {
  static constexpr std::string_view kName = "Notification";
  std::string message;
  std::optional<std::string> title;
  std::string notification_type;
};
struct Stop {
  static constexpr std::string_view kName = "Stop";
  bool stop_hook_active = false;
  std::optional<std::string> last_assistant_message;
  std::optional<std::string> synthetic_origin;
};
struct SubagentStop {
  static constexpr std::string_view kName = "SubagentStop";
  bool stop_hook_active = false;
  std::string agent_id;
  std::string agent_transcript_path;
  std::string agent_type;
  std::optional<std::string> last_assistant_message;
  std::optional<std::string> synthetic_origin;
};
struct PreCompact {
  static constexpr std::string_view kName = "PreCompact";
  std::string trigger;
  std::optional<std::string> custom_instructions;
};
struct PostCompact {
  static constexpr std::string_view kName = "PostCompact";
  std::string trigger;
  std::string compact_summary;
};
struct StopFailure {
  static constexpr std::string_view kName = "StopFailure";
  std::string error;
  std::optional<std::string> error_details;
  std::optional<std::string> last_assistant_message;
};
struct UserPromptSubmit {
  static constexpr std::string_view kName = "UserPromptSubmit";
  std::string prompt;
};
struct PermissionDenied {
  static constexpr std::string_view kName = "PermissionDenied";
  std::string tool_name;
  nlohmann::json tool_input;
  std::string tool_use_id;
  std::string reason;
};
struct PermissionRequest {
  static constexpr std::string_view kName = "PermissionRequest";
  std::string tool_name;
  nlohmann::json tool_input;
  std::optional<nlohmann::json> permission_suggestions;
};
struct SubagentStart {
  static constexpr std::string_view kName = "SubagentStart";
  std::string agent_id;
  std::string agent_type;
};
struct TaskFields {
  std::string task_id;
  std::string task_subject;
  std::optional<std::string> task_description;
  std::optional<std::string> teammate_name;
  std::optional<std::string> team_name;
};
struct TaskCreated : TaskFields {
  static constexpr std::string_view kName = "TaskCreated";
};
struct TaskCompleted : TaskFields {
  static constexpr std::string_view kName = "TaskCompleted";
};
struct InstructionsLoaded {
  static constexpr std::string_view kName = "InstructionsLoaded";
  std::string file_path;
  std::string memory_type;
  std::string load_reason;
  std::optional<std::vector<std::string>> globs;
};
struct UserPromptExpansion {
  static constexpr std::string_view kName = "UserPromptExpansion";
  std::string expansion_type;
  std::string command_name;
  std::string command_args;
  std::string command_source;
  std::string prompt;
};
struct ToolBatchCall {
  std::string tool_name;
  nlohmann::json tool_input;
  std::string tool_use_id;
  nlohmann::json tool_response;
};
struct PostToolBatch {
  static constexpr std::string_view kName = "PostToolBatch";
  std::vector<ToolBatchCall> tool_calls;
};
struct WorktreeCreate {
  static constexpr std::string_view kName = "WorktreeCreate";
  std::string name;
  std::string worktree_path;
};
struct WorktreeRemove {
  static constexpr std::string_view kName = "WorktreeRemove";
  std::string worktree_path;
};
struct Setup {
  static constexpr std::string_view kName = "Setup";
  std::string trigger;
};
struct MessageDisplay {
  static constexpr std::string_view kName = "MessageDisplay";
  std::string turn_id;
  std::string message_id;
  std::uint32_t index = 0;
  bool final = false;
  std::string delta;
};
struct CwdChanged {
  static constexpr std::string_view kName = "CwdChanged";
  std::string old_cwd;
  std::string new_cwd;
};
struct FileChanged {
  static constexpr std::string_view kName = "FileChanged";
  std::string file_path;
  std::string event;
};
struct ConfigChange {
  static constexpr std::string_view kName = "ConfigChange";
  std::string source;
  std::optional<std::string> file_path;
};

}  // namespace hook_event

// Alternatives in the fixed event order. A type of its own, whose copies, moves and destruction
// are compiled once (input.cc) rather than in every file that raises a hook event.
struct HookEvent : std::variant<hook_event::SessionStart, hook_event::SessionEnd, hook_event::PreToolUse,
                                hook_event::PostToolUse, hook_event::PostToolUseFailure, hook_event::Notification,
                                hook_event::Stop, hook_event::SubagentStop, hook_event::PreCompact,
                                hook_event::PostCompact, hook_event::StopFailure, hook_event::UserPromptSubmit,
                                hook_event::PermissionDenied, hook_event::PermissionRequest, hook_event::SubagentStart,
                                hook_event::TaskCreated, hook_event::TaskCompleted, hook_event::InstructionsLoaded,
                                hook_event::UserPromptExpansion, hook_event::PostToolBatch, hook_event::WorktreeCreate,
                                hook_event::WorktreeRemove, hook_event::Setup, hook_event::MessageDisplay,
                                hook_event::CwdChanged, hook_event::FileChanged, hook_event::ConfigChange> {
  using variant::variant;
  using variant::operator=;
  HookEvent();
  HookEvent(const HookEvent& other);
  HookEvent(HookEvent&& other) noexcept;
  HookEvent& operator=(const HookEvent& other);
  HookEvent& operator=(HookEvent&& other) noexcept;
  ~HookEvent();
};

// The event's name: the key into the hooks map and the `hook_event_name` member.
std::string_view hook_event_name(const HookEvent& event);

// The tool events carry a tool name and input: PreToolUse, PostToolUse, PostToolUseFailure,
// PermissionDenied and PermissionRequest. Null for every other event.
const std::string* hook_event_tool_name(const HookEvent& event);
const nlohmann::json* hook_event_tool_input(const HookEvent& event);

// Appends the compact JSON text of the hook input to `out`; on failure `out` is unchanged and
// the encoder's message is returned.
std::expected<void, std::string> hook_input_to_json(const HookInvocation& common, const HookEvent& event,
                                                    std::string& out);
// The same record as a JSON object. A member name written twice (the common `agent_id` and
// SubagentStart's own) keeps the event's value.
std::expected<nlohmann::json, std::string> hook_input_to_value(const HookInvocation& common, const HookEvent& event);

}  // namespace tevra::hooks
