// What the shell tools need from their surroundings that the tool context does not carry yet:
// the shell failure table, the managed settings folder, the sibling agents still running, the
// calling agent's own background task id and the session's todo items. Each is a function of
// the call's context so the agent can hand over per-agent state; every one has a safe default.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/session/record.h"
#include "core/tools/tool.h"

namespace tevra::tools {

// Consecutive failures per command fingerprint, shared by every run_bash call of one agent.
struct ShellFailureCounts {
  std::mutex mu;
  std::unordered_map<std::string, std::uint32_t> counts;
};

namespace shell {

struct ShellToolsOptions {
  // The table of the calling agent; when unset (or it answers null) the tool keeps one of its own.
  std::function<std::shared_ptr<ShellFailureCounts>(const ToolContext&)> failure_counts;
  // The managed settings folder passed on as PAVIX_MANAGED_DIR; none removes the variable.
  std::function<std::optional<std::string>(const ToolContext&)> managed_dir;
  // Task ids of sibling agents the caller dispatched that have no terminal notice yet (read under
  // the "bg mailbox" lock). Empty until background agents exist.
  std::function<std::vector<std::string>(const ToolContext&)> unfinished_siblings;
  // The caller's own background task id when it runs as a dispatched worker.
  std::function<std::optional<std::string>(const ToolContext&)> own_background_task_id;
  // The session's todo items, copied under their lock; none (a broken lock, no store) reads as
  // an empty list.
  std::function<std::optional<std::vector<session::TodoItem>>(const ToolContext&)> todo_items;
};

}  // namespace shell
}  // namespace tevra::tools
