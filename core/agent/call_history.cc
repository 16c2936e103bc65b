/*
 * Appends entries under the lock and drops the oldest ones beyond `capacity_`.
 */
#include "core/agent/agent_config.h"

namespace tevra::agent {

void CallHistory::push(CallHistoryEntry entry) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
  while (entries_.size() > capacity_) entries_.erase(entries_.begin());
}

}  // namespace tevra::agent
