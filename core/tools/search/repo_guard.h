// The repository-search guard's search-side rules: the block rule that refuses a broad search of
// a workspace root for a low-selectivity pattern, the walk budget that stops a walk that visits
// too much or runs too long, the generated-artifact filter and the display path of a walked
// file. The output cap and the report live with the file tools (guard_output.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tools/search/walk.h"
#include "core/tools/tool.h"

namespace tevra::tools {

// The working folder first, then the session's added folders in the order they were added.
std::vector<std::filesystem::path> workspace_roots_list(const ToolContext& context);

// `path` (absent counts as ".") resolved against the working folder is one of the workspace
// roots, compared component by component.
bool is_workspace_root_search(const ToolContext& context, const std::optional<std::string>& path);

// The block rule; callers ask it only when `repo_root_fail_fast` is set.
bool repo_search_guard_blocks(std::string_view pattern, bool root_search, const std::optional<std::string>& glob);

// "blocked by repo_search_guard: broad workspace-root search ..." (205 bytes).
extern const std::string_view kGuardBlockedText;

// Records the blocked report for the call and returns the blocked text (a successful result).
std::string guard_block_result(const ToolContext& context, std::string_view tool_name, std::uint64_t cap);

struct WalkBudget {
  std::optional<std::chrono::milliseconds> deadline;  // none when deadline_ms is 0
  std::uint64_t max_entries = 0;                      // 0: no limit
  std::uint64_t visited = 0;
  std::chrono::steady_clock::time_point start;
};

WalkBudget walk_budget_new(std::uint64_t max_entries, std::uint64_t deadline_ms);

// Counts one walk item; the "search scope too large" text when the budget is spent.
std::optional<std::string> walk_budget_step(WalkBudget& budget, std::string_view tool_name,
                                            const std::filesystem::path& root);

// "{tool}: search scope too large — {reason} under `{root}` before finishing. ..."
std::string walk_scope_too_large_error(std::string_view tool_name, std::string_view reason,
                                       const std::filesystem::path& root);

// Whether the budget's deadline has passed.
bool walk_budget_past_deadline(const WalkBudget& budget);

// The refusal of a search that ran out of time inside one file: "{tool}: search scope too large —
// ran longer than {S}s inside `{file}` before finishing. The file is too big to scan exhaustively.
// ...": not the tree but one file took the time, so narrowing the tree would not help.
std::string file_scope_too_large_error(std::string_view tool_name, const WalkBudget& budget,
                                       const std::filesystem::path& file);

// The entry of a walk item; a walk error is logged ("{tool}: skipping unreadable path during
// walk: {error}") and gives nothing.
const search::walk::WalkEntry* walk_skip_unreadable(std::string_view tool_name, const search::walk::WalkItem& item);

// A path inside dist/, build/, coverage/, .next/, .turbo/ or .cache/, or a minified bundle,
// source map or lock file.
bool is_generated_artifact_path(std::string_view path);

// The path a search shows for `path` found under `root`: relative to the working folder when
// below it ("" for the folder itself), else the root's last name joined with the rest, else the
// whole path.
std::string search_display_path(const std::filesystem::path& working_dir, const std::filesystem::path& root,
                                const std::filesystem::path& path);

// search_display_path for the many paths of one search: the working folder and the current root
// are normalised once rather than per path.
class SearchDisplayPaths {
 public:
  explicit SearchDisplayPaths(const std::filesystem::path& working_dir);
  std::string operator()(const std::filesystem::path& root, std::string_view path);

 private:
  std::string cwd_;
  std::string root_given_;  // the root the two below belong to
  std::string root_;
  std::string root_name_;
};

// Component-wise comparison of two display paths.
bool display_path_less(std::string_view a, std::string_view b);

}  // namespace tevra::tools
