// The governance records of the session log and the restore on resume, and OutputStore, the
// lock-guarded copy of the registry's outputs that expand_output reads while the agent task
// keeps the live state.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent/governance/state.h"
#include "core/session/writer.h"

namespace tevra::agent::governance {

class OutputStore {
 public:
  void replace(std::vector<OutputObject> outputs) {
    std::lock_guard lock(mu_);
    outputs_ = std::move(outputs);
  }
  // Runs `f(const std::vector<OutputObject>&)` under the lock.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::lock_guard lock(mu_);
    return f(outputs_);
  }

 private:
  mutable std::mutex mu_;
  std::vector<OutputObject> outputs_;
};

void publish_registry_outputs(const GovernanceState& state, OutputStore& store);

// The text of the last governance_snapshot after the last `cleared` record of the log.
std::optional<std::string> last_snapshot_text(const std::filesystem::path& session_log);

enum class RestoreOutcome { kNoSnapshot, kRestored, kUnreadable };
// Fills the nine persistent parts from the last usable snapshot and publishes the outputs; an
// unreadable last snapshot is logged and leaves the state fresh.
RestoreOutcome restore_governance_state(const std::filesystem::path& session_log, GovernanceState& state,
                                        OutputStore& store);

// Appends one governance_snapshot record; every failure is swallowed.
void record_governance_snapshot(session::SharedSessionWriter& writer, const GovernanceState& state);
// Appends one governance_event record; a failure is logged.
void record_governance_event(session::SharedSessionWriter& writer, std::string_view kind, nlohmann::json detail);

}  // namespace tevra::agent::governance
