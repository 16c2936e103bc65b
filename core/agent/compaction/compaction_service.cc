/*
 * Carries one compaction call of the turn driver through compact_conversation: the service's
 * long-lived options and the caller's environment are merged into one CompactionRun, and the
 * result is narrowed to the port's outcome type. The proposal state and the request count are
 * copied out under the mutex before the run and written back after it, so no lock is held while
 * the model or the user is awaited. Calls without force pass a retry gate first and feed their
 * result back into it.
 */
#include "core/agent/compaction/compaction_service.h"

#include <algorithm>

#include "core/log/targets.h"

namespace tevra::agent::compaction {

CompactionService::CompactionService(CompactionServiceOptions options) : options_(std::move(options)) {}

std::expected<agent::CompactionOutcome, AgentError> CompactionService::compact(const agent::CompactionCall& call,
                                                                               agent::CompactionEnv& env) {
  // A forced call ignores the retry wait and leaves it unchanged. A call held back here returns a
  // default outcome, not an error, so the turn simply goes on.
  if (!call.force) {
    std::lock_guard lock(mu_);
    if (retry_turn_ && env.turn_index < *retry_turn_) return agent::CompactionOutcome{};
  }
  CompactionRun run;
  run.settings = options_.settings ? options_.settings() : config::CompactSettings{};
  run.model = options_.model;
  run.unattended = options_.unattended;
  run.assembly = options_.assembly;
  run.measure = options_.measure;
  run.hooks = options_.hooks;
  run.hook_common = options_.hook_common;
  run.hook_tasks = &hook_tasks_;
  run.read_cache = options_.read_cache;
  run.discovered = options_.discovered;
  run.provider = options_.provider.get();
  run.history = env.history;
  run.pinned_tool_names = call.pinned_tool_names;
  run.writer = env.session_writer;
  run.events = env.events;
  run.commands = env.commands;
  run.postponed = env.deferred_commands;
  run.recorder = env.recorder ? env.recorder : options_.recorder;
  run.turn_cancel = env.cancel;
  run.interrupt = env.interrupt ? env.interrupt : options_.interrupt;
  if (env.tools) run.assembly.tools = *env.tools;
  run.turn_input_tokens = env.input_tokens;
  run.turn_output_tokens = env.output_tokens;
  run.turn_index = env.turn_index;
  run.force = call.force;
  run.announce_applied = call.announce_applied;
  run.stats = env.stats;
  run.task_span = env.task_span;

  // The run owns copies for its duration; the main loop serves one command at a time, so no
  // other run can change them meanwhile.
  CompactionPromptState state;
  std::uint32_t requests = 0;
  {
    std::lock_guard lock(mu_);
    state = state_;
    requests = requests_;
  }
  run.state = &state;
  run.request_counter = env.request_counter ? env.request_counter : &requests;
  auto outcome = compact_conversation(run);
  {
    // Written back before the outcome is looked at, so a decision taken in a run that then failed
    // is kept.
    std::lock_guard lock(mu_);
    state_ = state;
    requests_ = requests;
  }
  if (!call.force) note_unforced_outcome(outcome, env);
  if (!outcome) return std::unexpected(outcome.error());
  return agent::CompactionOutcome{outcome->cleared_tool_results > 0, outcome->applied};
}

void CompactionService::note_unforced_outcome(const std::expected<CompactionOutcome, AgentError>& outcome,
                                              const agent::CompactionEnv& env) {
  if (outcome) {
    std::lock_guard lock(mu_);
    failures_ = 0;
    retry_turn_.reset();
    return;
  }
  // A cancelled run says nothing about the service, so it neither lengthens nor clears the wait,
  // and no warning is sent.
  if (outcome.error().kind == AgentError::Kind::kCancelled) return;
  {
    std::lock_guard lock(mu_);
    failures_ += 1;
    // A first failure in turn 4 gives retry_turn_ 5, so later passes of turn 4 are skipped; a
    // second one in turn 5 adds 2, the next ones 4, 8 and 16. The exponent stops at 5, which keeps
    // the shift in range, and the resulting 32 is cut to 16.
    retry_turn_ = env.turn_index +
                  std::min<std::uint32_t>(1u << std::min<std::uint32_t>(failures_ - 1, 5), kCompactionRetryMaxTurns);
  }
  // Nothing was replaced: the user hears that the conversation stays whole, and why.
  (void)protocol::agent_event_forward(
      env.events,
      protocol::ev::Warning{"compact_failed", "context compaction failed (" + outcome.error().to_string() +
                                                  "); the conversation is kept as it is and compaction is tried "
                                                  "again in a later turn"},
      "compaction failure warning", log::targets::kCoreAgent);
}

CompactionPromptState CompactionService::prompt_state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void CompactionService::reset_prompt_state() {
  std::lock_guard lock(mu_);
  compaction_prompt_state_reset(state_);
}

std::uint32_t CompactionService::summary_requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::shared_ptr<CompactionService> make_compaction(CompactionServiceOptions options) {
  return std::make_shared<CompactionService>(std::move(options));
}

}  // namespace tevra::agent::compaction
