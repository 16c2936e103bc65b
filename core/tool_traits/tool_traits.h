// What the engine and the front ends know of a built-in tool beyond its description: whether it
// changes files, reads workspace paths, reaches the web or runs a command line, which input
// members name what it opens, and the rule family its permission rules belong to. One row per
// tool that has any trait, looked up by name: a check over a class of tools reads a trait here
// rather than listing names, so a new tool of a class is one row. Tools without a row (MCP tools,
// the ones with no trait) answer the defaults. Read by the permission engine, the dispatcher, the
// turn driver and the front ends; the descriptions themselves live in core/tools/builtin_specs.cc.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tevra::tools {

// The family a tool belongs to in permission rules ("Bash(...)", "Write(...)", "Read(...)") and in
// the rules suggested from a denial.
enum class RuleFamily : std::uint8_t { kNone, kBash, kWrite, kRead, kWebFetch, kWebSearch };

// What a permission rule of the tool is matched against.
enum class RuleSubject : std::uint8_t {
  kSummary,      // the input's summary
  kCommand,      // the command line
  kWriteTarget,  // the target: `file_path` when given, else `path`
  kPath,         // `path`
  kFileList,     // each `path` of the file list, else `path`
  kPattern,      // `pattern`
};

struct ToolTraits {
  std::string_view name;
  // Changes files through the write guard (write_file, edit_file, multi_edit, patch_file).
  bool writes_files = false;
  // Replaces a whole file with the given content, where the other writers change part of one.
  bool writes_whole_file = false;
  // Reads the text of files (read_file, read_files): what Read rules, the read-window cache and
  // the display of reads are about.
  bool reads_file_text = false;
  // A read-class tool over workspace paths: its `path` (or each listed file's) is checked as a read.
  bool reads_paths = false;
  // Reaches the web (web_fetch, web_search): decided by the web step, never by the path checks.
  bool web = false;
  // Shown by a panel of its own (the task list, the question box) rather than as a call cell.
  bool shown_elsewhere = false;
  // Offered only to supervised workers, whose tool list always keeps it.
  bool worker_only = false;
  // The member that holds the one path the call works on; empty when it has none or a list.
  std::string_view path_member;
  // The list member whose entries each hold a `path` (read_files).
  std::string_view path_list_member;
  // The member that holds the command line the call runs (run_bash).
  std::string_view command_member;
  // The members that name what the call opens: each must be a text when present, or the checks
  // cannot read the call as the tool does.
  std::array<std::string_view, 3> opened_members{};
  // The member a refusal of an unreadable input tells the model to name what the call opens in.
  std::string_view opens_member = "path";
  RuleFamily rule_family = RuleFamily::kNone;
  RuleSubject rule_subject = RuleSubject::kSummary;
  // The short name an agent definition's tool list may give instead of the tool's own.
  std::string_view allow_alias;
  // The unit the tool cell counts a result's lines in, for a tool with a unit of its own.
  std::string_view result_unit;

  bool runs_command() const { return !command_member.empty(); }
  // Changes part of an existing file (edit_file, multi_edit, patch_file).
  bool edits_part() const { return writes_files && !writes_whole_file; }
  // Takes its input's paths under `path` and `file_path`.
  bool takes_path_keys() const { return writes_files || reads_paths; }
  // Names what it opens in members the permission checks read.
  bool names_what_it_opens() const { return takes_path_keys() || runs_command() || !opened_members[0].empty(); }
};

// The tools some code treats as themselves rather than as a class: the agent carries out the
// plan-mode calls and the final answer itself, a worker's bg_done ends its turn, and so on.
inline constexpr std::string_view kRunBashTool = "run_bash";
inline constexpr std::string_view kReadFileTool = "read_file";
inline constexpr std::string_view kReadFilesTool = "read_files";
inline constexpr std::string_view kWebFetchTool = "web_fetch";
inline constexpr std::string_view kFinalAnswerTool = "final_answer";
inline constexpr std::string_view kEnterPlanModeTool = "enter_plan_mode";
inline constexpr std::string_view kExitPlanModeTool = "exit_plan_mode";
inline constexpr std::string_view kDispatchTool = "dispatch";
inline constexpr std::string_view kBgDoneTool = "bg_done";
inline constexpr std::string_view kEnterWorktreeTool = "enter_worktree";
inline constexpr std::string_view kExitWorktreeTool = "exit_worktree";
inline constexpr std::string_view kTaskCreateTool = "task_create";
inline constexpr std::string_view kSkillTool = "skill";
inline constexpr std::string_view kToolSearchTool = "tool_search";
inline constexpr std::string_view kShellBgReadTool = "shell_bg_read";
inline constexpr std::string_view kDescribeImageTool = "describe_image";
inline constexpr std::string_view kExpandOutputTool = "expand_output";
// A check command given as `cmd`, run like run_bash's (the protected-files checks read it).
inline constexpr std::string_view kVerifyTool = "verify";
// Writes the user's mcp.json.
inline constexpr std::string_view kInstallMcpServerTool = "install_mcp_server";

namespace traits_detail {

constexpr std::array<std::string_view, 3> kPathKeys{"path", "file_path"};
constexpr std::array<std::string_view, 3> kPathKeysAndPattern{"path", "file_path", "pattern"};

// The rows. Within a rule family they stand in the order the family's rules expand to.
inline constexpr std::array kRows{
    ToolTraits{.name = kRunBashTool,
               .command_member = "command",
               .opens_member = "command",
               .rule_family = RuleFamily::kBash,
               .rule_subject = RuleSubject::kCommand,
               .allow_alias = "bash"},
    ToolTraits{.name = "write_file",
               .writes_files = true,
               .writes_whole_file = true,
               .path_member = "path",
               .opened_members = kPathKeys,
               .rule_family = RuleFamily::kWrite,
               .rule_subject = RuleSubject::kWriteTarget},
    ToolTraits{.name = "edit_file",
               .writes_files = true,
               .path_member = "path",
               .opened_members = kPathKeys,
               .rule_family = RuleFamily::kWrite,
               .rule_subject = RuleSubject::kWriteTarget},
    ToolTraits{.name = "multi_edit",
               .writes_files = true,
               .path_member = "path",
               .opened_members = kPathKeys,
               .rule_family = RuleFamily::kWrite,
               .rule_subject = RuleSubject::kWriteTarget},
    ToolTraits{.name = "patch_file",
               .writes_files = true,
               .opened_members = kPathKeys,
               .rule_family = RuleFamily::kWrite,
               .rule_subject = RuleSubject::kWriteTarget},
    ToolTraits{.name = kReadFileTool,
               .reads_file_text = true,
               .reads_paths = true,
               .path_member = "path",
               .opened_members = kPathKeys,
               .rule_family = RuleFamily::kRead,
               .rule_subject = RuleSubject::kPath,
               .allow_alias = "read"},
    ToolTraits{.name = kReadFilesTool,
               .reads_file_text = true,
               .reads_paths = true,
               .path_list_member = "files",
               .opened_members = kPathKeys,
               .rule_family = RuleFamily::kRead,
               .rule_subject = RuleSubject::kFileList,
               .allow_alias = "read"},
    ToolTraits{.name = "glob",
               .reads_paths = true,
               .path_member = "path",
               .opened_members = kPathKeysAndPattern,
               .rule_family = RuleFamily::kRead,
               .rule_subject = RuleSubject::kPattern,
               .result_unit = "命中"},
    ToolTraits{.name = "grep",
               .reads_paths = true,
               .path_member = "path",
               .opened_members = kPathKeysAndPattern,
               .rule_family = RuleFamily::kRead,
               .rule_subject = RuleSubject::kPath,
               .result_unit = "命中"},
    ToolTraits{.name = "list_dir",
               .reads_paths = true,
               .path_member = "path",
               .opened_members = kPathKeys,
               .rule_family = RuleFamily::kRead,
               .rule_subject = RuleSubject::kPath,
               .allow_alias = "list",
               .result_unit = "项"},
    ToolTraits{
        .name = "search_and_read", .reads_paths = true, .path_member = "path", .opened_members = kPathKeysAndPattern},
    ToolTraits{.name = kWebFetchTool,
               .web = true,
               .opened_members = {"url"},
               .opens_member = "url",
               .rule_family = RuleFamily::kWebFetch},
    ToolTraits{.name = "web_search", .web = true, .rule_family = RuleFamily::kWebSearch},
    ToolTraits{.name = kDescribeImageTool, .opened_members = {"file_path", "image_ref"}},
    ToolTraits{.name = "ask_user", .shown_elsewhere = true},
    ToolTraits{.name = kTaskCreateTool, .shown_elsewhere = true},
    ToolTraits{.name = "task_update", .shown_elsewhere = true},
    ToolTraits{.name = "report_progress", .worker_only = true},
    ToolTraits{.name = "ask_parent", .worker_only = true},
    ToolTraits{.name = kBgDoneTool, .worker_only = true},
};

inline constexpr ToolTraits kNoTraits{};

}  // namespace traits_detail

// Every row, in the table's order.
constexpr const auto& all_tool_traits() { return traits_detail::kRows; }

// The row of a tool name; a name without one gets the defaults (no trait, no name).
constexpr const ToolTraits& tool_traits(std::string_view name) {
  for (const ToolTraits& row : traits_detail::kRows) {
    if (row.name == name) return row;
  }
  return traits_detail::kNoTraits;
}

}  // namespace tevra::tools
