// The governance library's entry: the start-up switches, the background-task fact and the
// GovernancePort implementation the turn driver is handed. One instance per agent task; all
// calls come from the agent task, expand_output reads the shared OutputStore only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/agent/governance/assembler.h"
#include "core/agent/governance/compactor.h"
#include "core/agent/governance/request_size.h"
#include "core/agent/governance/snapshot_store.h"
#include "core/agent/governance/state.h"
#include "core/agent/governance_port.h"
#include "core/provider/model_provider.h"

namespace tevra::agent::governance {

struct GovernanceSwitches {
  bool enabled = true;
  bool low_risk = false;
  std::uint64_t min_tokens = 4000;
  std::uint64_t intra_turn_tokens = 128000;
  bool admission_yield = true;
};
// Reads the five TEVRA_ variables through `get` (null when unset); `no_admission_yield` is the
// command-line option that forces admission yield off.
GovernanceSwitches governance_switches_from_env(const std::function<const char*(const char*)>& get,
                                                bool no_admission_yield);

// Records "后台任务 {task id} 已完成：{digest}" (within 79 characters) as a conclusion fact when a
// background shell task finishes; without a digest the last output lines stand in.
void record_background_task_fact(GovernanceState& state, std::uint32_t turn, std::string_view task_id,
                                 std::string_view transcript);

struct GovernanceOptions {
  std::shared_ptr<const provider::ModelProvider> provider;
  std::string model;
  GovernanceSwitches switches;
  // Shared with expand_output; created when empty.
  std::shared_ptr<OutputStore> output_store;
};

class Governance final : public agent::GovernancePort {
 public:
  explicit Governance(GovernanceOptions options);

  bool has_state() const override { return true; }
  std::uint64_t min_tokens() const override { return switches_.min_tokens; }
  std::uint64_t intra_turn_tokens() const override { return switches_.intra_turn_tokens; }
  void restore_from_log(const std::filesystem::path& session_log) override;
  void prepare_turn(const agent::TurnPreparation& turn) override;
  // The live-tail start: where the verbatim window begins. It is kept apart from the state's
  // own summarized_through, which only a successful (or given-up) compaction pass advances.
  std::uint64_t summarized_through() const override { return live_tail_; }
  void set_summarized_through(std::uint64_t index) override { live_tail_ = index; }
  std::optional<std::string> snapshot_json() const override;
  std::uint64_t intra_turn_compaction(std::span<const provider::Message> history, std::uint64_t split_from,
                                      std::uint64_t target_tokens, std::uint64_t keep_tokens,
                                      const async::CancelToken& cancel) override;
  std::vector<std::string> take_fold_notices() override { return std::exchange(notices_, {}); }
  provider::ProviderRequest assemble(const agent::GovernedRequestInputs& in) override;
  std::optional<agent::SnapshotBoundary> snapshot_boundary(std::span<const provider::Message> history,
                                                           std::uint64_t summarized_through,
                                                           std::uint8_t degrade_level) const override;
  bool keeps_output_registry() const override { return state_.lifecycle_enabled; }
  void register_goal_output(std::uint32_t turn_index, std::uint32_t kind, std::string text) override;
  std::optional<std::string> command_fact_digest(std::string_view text, std::size_t max_chars) const override;
  void note_tool_result(std::uint32_t turn_index, std::string_view tool_name, const nlohmann::json& input,
                        std::string_view result_text, bool is_error) override;
  void note_background_shell_end(std::uint32_t turn_index, std::string_view task_id,
                                 std::string_view transcript) override;

  // The admission estimate of a request this port assembled, equal to
  // prompt::request_admission_tokens but measuring each distinct message once.
  std::uint64_t admission_tokens(const provider::ProviderRequest& request) override {
    return cached_request_admission_tokens(request, sizes_);
  }

  const GovernanceState& state() const { return state_; }
  GovernanceState& state() { return state_; }
  const std::shared_ptr<OutputStore>& output_store() const { return store_; }

 private:
  std::vector<std::uint64_t> anchors_for(std::span<const provider::Message> history) const;
  // Words what a fold point left: a failure, and the messages before `live_tail` that are not
  // folded (each left-out span is told once a turn, a failure always).
  void note_fold(const FoldReport& fold, std::span<const provider::Message> history, std::uint64_t live_tail);

  std::shared_ptr<const provider::ModelProvider> provider_;
  GovernanceSwitches switches_;
  GovernanceState state_;
  std::shared_ptr<OutputStore> store_;
  std::uint64_t live_tail_ = 0;
  std::optional<std::filesystem::path> session_log_;
  mutable std::unique_ptr<ReplayAnchors> anchors_;
  MessageSizeCache sizes_;
  std::uint64_t window_tokens_ = 256000;
  std::vector<std::string> notices_;
  // The left-out span last told, and in which turn.
  std::optional<std::uint32_t> told_turn_;
  std::uint64_t told_from_ = 0;
  std::uint64_t told_to_ = 0;
};

std::shared_ptr<agent::GovernancePort> make_governance(GovernanceOptions options);

}  // namespace tevra::agent::governance
