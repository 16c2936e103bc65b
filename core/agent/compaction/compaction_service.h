// The compaction the agent's turn driver and /compact reach through agent::CompactionPort: one per
// session, holding what a run needs beyond the driver's call (provider, settings, shared stores,
// hooks) and the session's proposal state. Start-up builds it with make_compaction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "core/agent/compaction/compaction.h"
#include "core/agent/compaction_port.h"

namespace tevra::agent::compaction {

struct CompactionServiceOptions {
  std::shared_ptr<const provider::ModelProvider> provider;
  std::string model;
  // Read before every run, so a profile change is seen; the defaults when empty.
  std::function<config::CompactSettings()> settings;
  // How the turn's request is laid out for the estimate; `measure` overrides it.
  CompactionAssembly assembly;
  std::function<std::uint64_t(std::span<const Message>)> measure;
  bool unattended = false;
  std::shared_ptr<const hooks::HookRunner> hooks;
  hooks::HookInvocation hook_common;
  std::shared_ptr<tools::ReadWindowCache> read_cache;
  std::shared_ptr<tools::DiscoveredTools> discovered;
  std::shared_ptr<task_log::TaskRecorder> recorder;
  // An interrupt cancels a run that waits for the model or the user's decision.
  std::optional<async::WatchReceiver<std::uint64_t>> interrupt;
};

inline constexpr std::uint32_t kCompactionRetryMaxTurns = 16;

class CompactionService final : public agent::CompactionPort {
 public:
  explicit CompactionService(CompactionServiceOptions options);

  std::expected<agent::CompactionOutcome, AgentError> compact(const agent::CompactionCall& call,
                                                              agent::CompactionEnv& env) override;

  // The session's proposal state; "/compact --reset" clears it.
  CompactionPromptState prompt_state() const;
  void reset_prompt_state() override;
  // Summary requests sent so far (the request index their turn_request records carry).
  std::uint32_t summary_requests() const;

 private:
  void note_unforced_outcome(const std::expected<CompactionOutcome, AgentError>& outcome,
                             const agent::CompactionEnv& env);

  CompactionServiceOptions options_;
  mutable std::mutex mu_;  // guards state_ and requests_ between runs; never held across a run
  CompactionPromptState state_;
  std::uint32_t requests_ = 0;
  // An unforced run that failed is not tried again before `retry_turn_`, and each failure in a
  // row doubles the wait (at most kCompactionRetryMaxTurns turns): a summary request as large as
  // the conversation is not sent again at every turn and every pass to a service that failed it.
  std::uint32_t failures_ = 0;
  std::optional<std::uint32_t> retry_turn_;
  agent::HookTasks hook_tasks_;
};

std::shared_ptr<CompactionService> make_compaction(CompactionServiceOptions options);

}  // namespace tevra::agent::compaction
