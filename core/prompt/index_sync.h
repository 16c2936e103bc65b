// Code-index sync: the /index sync command and the background re-sync. Both ask the code-index
// engine to sync the workspace and, after a success, may store a fresh skeleton as the session's
// live skeleton. The engine is reached through two callbacks so this area does not own it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/index/code_index.h"

namespace tevra::prompt {

using IndexSyncStats = index::IndexBuildStats;
using IndexError = index::IndexError;

struct IndexSyncInput {
  std::string workspace_root;
  std::function<std::expected<IndexSyncStats, IndexError>(const std::string& root)> sync;
  std::function<std::optional<std::string>(const std::string& root, std::uint64_t setting,
                                           const std::vector<std::string>& paths)>
      skeleton;
  std::set<std::string>* recorded_paths = nullptr;
  std::mutex* recorded_paths_lock = nullptr;
  std::optional<std::string>* live_skeleton = nullptr;
  std::shared_mutex* live_skeleton_lock = nullptr;
  std::uint64_t skeleton_setting = 0;              // 0: injection off
  std::function<bool(std::string report)> report;  // the MemoryReport event; false when undelivered
};

// A sync through the engine this system ships (code_index_open): refused as disabled.
std::expected<IndexSyncStats, IndexError> disabled_index_sync(const std::string& root);

void index_sync_command(IndexSyncInput in);
void index_background_resync(IndexSyncInput in);

}  // namespace tevra::prompt
