// The shared handle through which the agent reads its current rule set. A reload after a
// settings edit builds a new set and swaps it in whole; an evaluation in progress keeps the set
// it took. Used by the agent loop, the tool-call dispatcher and the start-up code.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "core/permissions/engine.h"

namespace tevra::permissions {

class PermissionRuleSetSlot {
 public:
  explicit PermissionRuleSetSlot(PermissionRuleSet initial = permission_rules_builtin())
      : current_(std::make_shared<const PermissionRuleSet>(std::move(initial))) {}

  // The set in force now; stays valid however often the slot is replaced afterwards.
  std::shared_ptr<const PermissionRuleSet> get() const {
    std::lock_guard lock(mutex_);
    return current_;
  }

  void replace(PermissionRuleSet next) {
    auto fresh = std::make_shared<const PermissionRuleSet>(std::move(next));
    std::lock_guard lock(mutex_);
    current_.swap(fresh);
  }

 private:
  mutable std::mutex mutex_;  // guards current_ only; never held while evaluating
  std::shared_ptr<const PermissionRuleSet> current_;
};

}  // namespace tevra::permissions
