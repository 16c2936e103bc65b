/*
 * Runs a code-index sync through callbacks and, after a success, may refresh the skeleton text
 * shared with the session. The command form turns success or failure into a one-line report, while
 * the background form only logs a failure. Both call the sync callback first, so it must be set.
 */
#include "core/prompt/index_sync.h"

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/log/targets.h"

namespace tevra::prompt {

std::expected<IndexSyncStats, IndexError> disabled_index_sync(const std::string& root) {
  return index::code_index_open()->build(root);
}

namespace {

void refresh_skeleton(const IndexSyncInput& in) {
  std::vector<std::string> paths;
  if (in.recorded_paths && in.recorded_paths_lock) {
    // The paths are copied under their lock, which is released before the skeleton callback runs,
    // so a slow callback doesn't block whoever records paths.
    std::lock_guard lock(*in.recorded_paths_lock);
    paths.assign(in.recorded_paths->begin(), in.recorded_paths->end());
  }
  if (!in.skeleton) return;
  auto text = in.skeleton(in.workspace_root, in.skeleton_setting, paths);
  // With no text returned, the earlier live skeleton stays in place.
  if (text && in.live_skeleton && in.live_skeleton_lock) {
    std::unique_lock lock(*in.live_skeleton_lock);
    *in.live_skeleton = std::move(*text);
  }
}

}  // namespace

void index_sync_command(IndexSyncInput in) {
  auto stats = in.sync(in.workspace_root);
  std::string report;
  if (!stats) {
    report = "Code index sync failed: " + stats.error().to_string() + ".";
  } else {
    if (in.skeleton_setting != 0) refresh_skeleton(in);
    report = fmt::format(
        "Code index sync complete: files_scanned={}, files_indexed={}, symbols_indexed={}, elapsed_ms={}.",
        stats->files_scanned, stats->files_indexed, stats->symbols_indexed, stats->elapsed_ms);
  }
  // An unset report callback and one that returns false both end in this warning.
  if (!in.report || !in.report(std::move(report)))
    TEVRA_WARN(log::targets::kCoreAgent, "failed to forward index sync result");
}

void index_background_resync(IndexSyncInput in) {
  auto stats = in.sync(in.workspace_root);
  if (!stats) {
    TEVRA_WARN(log::targets::kCoreAgent, "background code index re-sync failed: " + stats.error().to_string());
    return;
  }
  refresh_skeleton(in);
}

}  // namespace tevra::prompt
