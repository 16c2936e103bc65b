// The built-in tools by id: every table that holds a fact of a built-in tool (its description and
// schema in core/tools/builtin_specs.cc, its traits beside this file, its presentation in
// core/tools/shell/tool_presentation.cc, its code in the composition) is keyed by this enum and
// answers every id, so the compiler finds a forgotten row. The ids stand in the order the
// process-wide registry is built, which is also the order the model is offered them in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tevra::tools {

enum class BuiltinToolId : std::uint8_t {
  // The fixed built-in list (builtin_tools).
  kReadFile,
  kAskUser,
  kWriteFile,
  kEditFile,
  kMultiEdit,
  kPatchFile,
  kRunBash,
  kVerify,
  kShellBgList,
  kShellBgRead,
  kShellBgKill,
  kListDir,
  kGrep,
  kGlob,
  kReadFiles,
  kSearchAndRead,
  kInstallSkill,
  kInstallMcpServer,
  kWebFetch,
  kWebSearch,
  kSleep,
  // The background family after it (builtin_tools_with_background).
  kBgStatus,
  kBgCancel,
  kBgReply,
  // The agent-level tools, each offered on its own condition.
  kDispatch,
  kTaskCreate,
  kTaskUpdate,
  kSkill,
  kToolSearch,
  kEnterWorktree,
  kExitWorktree,
  kFinalAnswer,
  kEnterPlanMode,
  kExitPlanMode,
  // The supervised workers' own tools.
  kReportProgress,
  kAskParent,
  kBgDone,
  // Outside the process-wide registry: offered only with the vision fall-back or governance.
  kDescribeImage,
  kExpandOutput,  // the last id: kBuiltinToolCount counts up to it
};

inline constexpr std::size_t kBuiltinToolCount = static_cast<std::size_t>(BuiltinToolId::kExpandOutput) + 1;

// The name the model and the user know the tool by.
constexpr std::string_view builtin_tool_name(BuiltinToolId id) {
  using enum BuiltinToolId;
  switch (id) {
    case kReadFile: return "read_file";
    case kAskUser: return "ask_user";
    case kWriteFile: return "write_file";
    case kEditFile: return "edit_file";
    case kMultiEdit: return "multi_edit";
    case kPatchFile: return "patch_file";
    case kRunBash: return "run_bash";
    case kVerify: return "verify";
    case kShellBgList: return "shell_bg_list";
    case kShellBgRead: return "shell_bg_read";
    case kShellBgKill: return "shell_bg_kill";
    case kListDir: return "list_dir";
    case kGrep: return "grep";
    case kGlob: return "glob";
    case kReadFiles: return "read_files";
    case kSearchAndRead: return "search_and_read";
    case kInstallSkill: return "install_skill";
    case kInstallMcpServer: return "install_mcp_server";
    case kWebFetch: return "web_fetch";
    case kWebSearch: return "web_search";
    case kSleep: return "sleep";
    case kBgStatus: return "bg_status";
    case kBgCancel: return "bg_cancel";
    case kBgReply: return "bg_reply";
    case kDispatch: return "dispatch";
    case kTaskCreate: return "task_create";
    case kTaskUpdate: return "task_update";
    case kSkill: return "skill";
    case kToolSearch: return "tool_search";
    case kEnterWorktree: return "enter_worktree";
    case kExitWorktree: return "exit_worktree";
    case kFinalAnswer: return "final_answer";
    case kEnterPlanMode: return "enter_plan_mode";
    case kExitPlanMode: return "exit_plan_mode";
    case kReportProgress: return "report_progress";
    case kAskParent: return "ask_parent";
    case kBgDone: return "bg_done";
    case kDescribeImage: return "describe_image";
    case kExpandOutput: return "expand_output";
  }
  return {};
}

// Every id, in order.
inline constexpr std::array<BuiltinToolId, kBuiltinToolCount> kAllBuiltinToolIds = [] {
  std::array<BuiltinToolId, kBuiltinToolCount> ids{};
  for (std::size_t i = 0; i < kBuiltinToolCount; ++i) ids[i] = static_cast<BuiltinToolId>(i);
  return ids;
}();

// Whether the process-wide registry holds the tool: every id up to bg_done (describe_image and
// expand_output are made for one agent each).
constexpr bool in_tool_registry(BuiltinToolId id) { return id <= BuiltinToolId::kBgDone; }

// The id of a built-in tool's name; nullopt for any other name (an MCP tool, a typo).
constexpr std::optional<BuiltinToolId> builtin_tool_id(std::string_view name) {
  for (BuiltinToolId id : kAllBuiltinToolIds) {
    if (builtin_tool_name(id) == name) return id;
  }
  return std::nullopt;
}

// A name given twice would make the by-name look-ups answer the first tool for both.
static_assert(
    [] {
      for (std::size_t i = 0; i < kBuiltinToolCount; ++i) {
        if (builtin_tool_name(kAllBuiltinToolIds[i]).empty()) return false;
        for (std::size_t j = 0; j < i; ++j) {
          if (builtin_tool_name(kAllBuiltinToolIds[i]) == builtin_tool_name(kAllBuiltinToolIds[j])) return false;
        }
      }
      return true;
    }(),
    "every built-in tool has a name of its own");

}  // namespace tevra::tools
