// The two slots an agent's worktree session lives in: the active session record, and the working
// folder that the dispatcher gives every call (and the write guard) instead of the agent's own.
// Each agent's configuration owns one pair; the worktree tools write them, the dispatcher and the
// turn driver read them. Each slot has its own lock, held only while it is read or written; the
// session slot is always written before the folder slot.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tevra::tools {

struct WorktreeSession {
  std::filesystem::path original_cwd;
  std::filesystem::path worktree_path;
  std::string name;
  std::optional<std::string> branch;
  std::optional<std::string> base_commit;
};

struct WorktreeSessionSlot {
  std::optional<WorktreeSession> get() const {
    std::lock_guard lock(mu);
    return value;
  }
  mutable std::mutex mu;
  std::optional<WorktreeSession> value;
};

struct WorktreePathSlot {
  std::optional<std::filesystem::path> get() const {
    std::lock_guard lock(mu);
    return value;
  }
  void set(std::filesystem::path path) {
    std::lock_guard lock(mu);
    value = std::move(path);
  }
  mutable std::mutex mu;
  std::optional<std::filesystem::path> value;
};

inline std::shared_ptr<WorktreeSessionSlot> worktree_session_slot_new() {
  return std::make_shared<WorktreeSessionSlot>();
}
inline std::shared_ptr<WorktreePathSlot> worktree_path_slot_new() { return std::make_shared<WorktreePathSlot>(); }

// The folder a call works in: the slot's path when one is set, else `fallback`.
inline std::filesystem::path effective_working_dir(const std::shared_ptr<WorktreePathSlot>& slot,
                                                   const std::filesystem::path& fallback) {
  if (slot) {
    if (auto p = slot->get()) return *p;
  }
  return fallback;
}

}  // namespace tevra::tools
