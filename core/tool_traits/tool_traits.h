// What the engine and the front ends know of a built-in tool beyond its description: whether it
// changes files, reads workspace paths, reaches the web or runs a command line, which input
// members name what it opens, and the rule family its permission rules belong to. One row per
// tool that has any trait, named by its id (builtin_tool_id.h), looked up by name: a check over a
// class of tools reads a trait here rather than listing names, so a new tool of a class is one row. Tools without a row (MCP tools,
// the ones with no trait) answer the defaults. Read by the permission engine, the dispatcher, the
// turn driver and the front ends; the descriptions themselves live in core/tools/builtin_specs.cc.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/tool_traits/builtin_tool_id.h"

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
  // Shown by a panel of its own (the task list) rather than as a call cell.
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
inline constexpr std::string_view kRunBashTool = builtin_tool_name(BuiltinToolId::kRunBash);
inline constexpr std::string_view kReadFileTool = builtin_tool_name(BuiltinToolId::kReadFile);
inline constexpr std::string_view kReadFilesTool = builtin_tool_name(BuiltinToolId::kReadFiles);
inline constexpr std::string_view kWebFetchTool = builtin_tool_name(BuiltinToolId::kWebFetch);
inline constexpr std::string_view kFinalAnswerTool = builtin_tool_name(BuiltinToolId::kFinalAnswer);
inline constexpr std::string_view kEnterPlanModeTool = builtin_tool_name(BuiltinToolId::kEnterPlanMode);
inline constexpr std::string_view kExitPlanModeTool = builtin_tool_name(BuiltinToolId::kExitPlanMode);
inline constexpr std::string_view kDispatchTool = builtin_tool_name(BuiltinToolId::kDispatch);
inline constexpr std::string_view kBgDoneTool = builtin_tool_name(BuiltinToolId::kBgDone);
inline constexpr std::string_view kEnterWorktreeTool = builtin_tool_name(BuiltinToolId::kEnterWorktree);
inline constexpr std::string_view kExitWorktreeTool = builtin_tool_name(BuiltinToolId::kExitWorktree);
inline constexpr std::string_view kTaskCreateTool = builtin_tool_name(BuiltinToolId::kTaskCreate);
inline constexpr std::string_view kSkillTool = builtin_tool_name(BuiltinToolId::kSkill);
inline constexpr std::string_view kToolSearchTool = builtin_tool_name(BuiltinToolId::kToolSearch);
inline constexpr std::string_view kShellBgReadTool = builtin_tool_name(BuiltinToolId::kShellBgRead);
inline constexpr std::string_view kDescribeImageTool = builtin_tool_name(BuiltinToolId::kDescribeImage);
inline constexpr std::string_view kExpandOutputTool = builtin_tool_name(BuiltinToolId::kExpandOutput);
// A check command given as `cmd`, run like run_bash's (the protected-files checks read it).
inline constexpr std::string_view kVerifyTool = builtin_tool_name(BuiltinToolId::kVerify);
// Writes the user's mcp.json.
inline constexpr std::string_view kInstallMcpServerTool = builtin_tool_name(BuiltinToolId::kInstallMcpServer);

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
    ToolTraits{.name = builtin_tool_name(BuiltinToolId::kWriteFile),
               .writes_files = true,
               .writes_whole_file = true,
               .path_member = "path",
               .opened_members = kPathKeys,
               .rule_family = RuleFamily::kWrite,
               .rule_subject = RuleSubject::kWriteTarget},
    ToolTraits{.name = builtin_tool_name(BuiltinToolId::kEditFile),
               .writes_files = true,
               .path_member = "path",
               .opened_members = kPathKeys,
               .rule_family = RuleFamily::kWrite,
               .rule_subject = RuleSubject::kWriteTarget},
    ToolTraits{.name = builtin_tool_name(BuiltinToolId::kMultiEdit),
               .writes_files = true,
               .path_member = "path",
               .opened_members = kPathKeys,
               .rule_family = RuleFamily::kWrite,
               .rule_subject = RuleSubject::kWriteTarget},
    ToolTraits{.name = builtin_tool_name(BuiltinToolId::kPatchFile),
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
    ToolTraits{.name = builtin_tool_name(BuiltinToolId::kGlob),
               .reads_paths = true,
               .path_member = "path",
               .opened_members = kPathKeysAndPattern,
               .rule_family = RuleFamily::kRead,
               .rule_subject = RuleSubject::kPattern,
               .result_unit = "命中"},
    ToolTraits{.name = builtin_tool_name(BuiltinToolId::kGrep),
               .reads_paths = true,
               .path_member = "path",
               .opened_members = kPathKeysAndPattern,
               .rule_family = RuleFamily::kRead,
               .rule_subject = RuleSubject::kPath,
               .result_unit = "命中"},
    ToolTraits{.name = builtin_tool_name(BuiltinToolId::kListDir),
               .reads_paths = true,
               .path_member = "path",
               .opened_members = kPathKeys,
               .rule_family = RuleFamily::kRead,
               .rule_subject = RuleSubject::kPath,
               .allow_alias = "list",
               .result_unit = "项"},
    ToolTraits{.name = builtin_tool_name(BuiltinToolId::kSearchAndRead),
               .reads_paths = true,
               .path_member = "path",
               .opened_members = kPathKeysAndPattern},
    ToolTraits{.name = kWebFetchTool,
               .web = true,
               .opened_members = {"url"},
               .opens_member = "url",
               .rule_family = RuleFamily::kWebFetch},
    ToolTraits{
        .name = builtin_tool_name(BuiltinToolId::kWebSearch), .web = true, .rule_family = RuleFamily::kWebSearch},
    ToolTraits{.name = kDescribeImageTool, .opened_members = {"file_path", "image_ref"}},
    ToolTraits{.name = kTaskCreateTool, .shown_elsewhere = true},
    ToolTraits{.name = builtin_tool_name(BuiltinToolId::kTaskUpdate), .shown_elsewhere = true},
    ToolTraits{.name = builtin_tool_name(BuiltinToolId::kReportProgress), .worker_only = true},
    ToolTraits{.name = builtin_tool_name(BuiltinToolId::kAskParent), .worker_only = true},
    ToolTraits{.name = kBgDoneTool, .worker_only = true},
};

inline constexpr ToolTraits kNoTraits{};

// A row under a name no built-in tool has, or a second row of one tool, would never be read.
static_assert(
    [] {
      for (std::size_t i = 0; i < kRows.size(); ++i) {
        if (!builtin_tool_id(kRows[i].name)) return false;
        for (std::size_t j = 0; j < i; ++j) {
          if (kRows[i].name == kRows[j].name) return false;
        }
      }
      return true;
    }(),
    "each traits row names a built-in tool of its own");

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

// The names permission rules give a whole family: "Bash" for run_bash, "Write" for the four file
// writers, "Read" for the five readers, and the web tools' own. Exact, case included ("BASH" names
// nothing). Hook matchers take tools' own names only.
struct RuleAlias {
  std::string_view name;
  RuleFamily family;
};
inline constexpr std::array<RuleAlias, 8> kRuleAliases{{
    {"Bash", RuleFamily::kBash},
    {"bash", RuleFamily::kBash},
    {"Write", RuleFamily::kWrite},
    {"write", RuleFamily::kWrite},
    {"Read", RuleFamily::kRead},
    {"read", RuleFamily::kRead},
    {"WebFetch", RuleFamily::kWebFetch},
    {"WebSearch", RuleFamily::kWebSearch},
}};

// Names other programs give a family, which name nothing here: a suggestion's cue only, compared
// without regard to case ("Edit" and "edit" meant "Write").
inline constexpr std::array<RuleAlias, 13> kFamilyNamesElsewhere{{
    {"Shell", RuleFamily::kBash},
    {"Sh", RuleFamily::kBash},
    {"Zsh", RuleFamily::kBash},
    {"Terminal", RuleFamily::kBash},
    {"Command", RuleFamily::kBash},
    {"Cmd", RuleFamily::kBash},
    {"Edit", RuleFamily::kWrite},
    {"MultiEdit", RuleFamily::kWrite},
    {"NotebookEdit", RuleFamily::kWrite},
    {"Patch", RuleFamily::kWrite},
    {"View", RuleFamily::kRead},
    {"LS", RuleFamily::kRead},
    {"Fetch", RuleFamily::kWebFetch},
}};

// The family an alias names; nullopt for any other name (a tool's own name included).
constexpr std::optional<RuleFamily> rule_alias_family(std::string_view name) {
  for (const RuleAlias& alias : kRuleAliases) {
    if (alias.name == name) return alias.family;
  }
  return std::nullopt;
}

}  // namespace tevra::tools
