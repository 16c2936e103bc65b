// enter_worktree and exit_worktree: move the agent into a git worktree of its repository under
// `<root>/.pavix/worktrees/<name>` on its own branch, and back out of it, keeping it or removing
// it after a check that no work would be lost. Both hold the agent's two worktree slots.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/tools/tool.h"
#include "core/tools/worktree_state.h"

namespace tevra::tools {

struct WorktreeSlots {
  std::shared_ptr<WorktreeSessionSlot> session;
  std::shared_ptr<WorktreePathSlot> path;
};

// Null slots are replaced by fresh ones of the tool's own (the presentation-only copies).
ToolHandle make_enter_worktree_tool(WorktreeSlots slots, std::vector<std::string> symlink_directories);
ToolHandle make_exit_worktree_tool(WorktreeSlots slots);

// The name check of enter_worktree: none when `name` is valid, else the refusal text.
std::optional<std::string> worktree_name_error(std::string_view name);
// "wt-" and eight lower-case hex digits.
std::string generated_worktree_name();

// What removing the worktree would destroy: uncommitted entries (links into the main checkout
// left out) and the commits that deleting `branch` would leave unreachable from every other
// branch, tag and remote. None when git cannot tell, or without a base commit.
struct WorktreeChanges {
  std::uint64_t files = 0;
  std::uint64_t commits = 0;
};
std::optional<WorktreeChanges> worktree_change_counts(const WorktreeSession& session);

}  // namespace tevra::tools
