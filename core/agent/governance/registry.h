// Goal lifecycle and output registration, and hypothesis cross-validation: how a judge's answer
// changes the goal table, the pending outputs, the output registry and the hypothesis facts.
// The turn preparation calls these after the judge has answered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/agent/governance/state.h"

namespace tevra::agent::governance {

struct NewGoal {
  std::string title;
  std::vector<std::string> candidate_deps;
  bool operator==(const NewGoal&) const = default;
};

enum class HypothesisVerdict : std::uint8_t { kNone, kConfirm, kRefute, kUnknown };
std::string_view hypothesis_verdict_name(HypothesisVerdict v);

struct JudgeSignal {
  std::string reason;
  std::optional<std::string> current_goal_id;
  std::optional<NewGoal> new_goal;
  std::optional<DeclaredOutput> declared_output;
  double confidence = 0;
  std::uint32_t turn = 0;
  bool goal_completed = false;
  HypothesisVerdict hypothesis_verdict = HypothesisVerdict::kNone;
};

enum class RollbackReason : std::uint8_t { kUserAttributed, kJudgeRecanted };

namespace lifecycle {
struct EnteredSuspectedDone {
  std::string goal_id;
  std::uint32_t at_turn = 0;
  bool operator==(const EnteredSuspectedDone&) const = default;
};
struct RolledBack {
  std::string goal_id;
  RollbackReason reason = RollbackReason::kJudgeRecanted;
  bool operator==(const RolledBack&) const = default;
};
struct Finalized {
  std::string goal_id;
  std::uint32_t at_turn = 0;
  bool operator==(const Finalized&) const = default;
};
}  // namespace lifecycle
using LifecycleEvent = std::variant<lifecycle::EnteredSuspectedDone, lifecycle::RolledBack, lifecycle::Finalized>;
// `Finalized { goal_id: "g_001", at_turn: 7 }`.
std::string lifecycle_event_debug(const LifecycleEvent& e);

// Title tokens: ASCII alphanumeric runs lower-cased, and each CJK ideograph on its own.
std::vector<std::string> title_tokens(std::string_view text);

// Returns the new goal id.
std::string register_new_goal(GovernanceState& state, const NewGoal& goal, std::uint32_t turn);
void store_declared_output(GovernanceState& state, const DeclaredOutput& output);
std::optional<LifecycleEvent> lifecycle_step(GovernanceState& state, const JudgeSignal& signal, std::uint32_t turn);
// Returns whether a new output was appended.
bool register_finalized_output(GovernanceState& state, const lifecycle::Finalized& event);

struct HypothesisCheck {
  std::string id;
  std::string content;
  std::string scope;
  FactType type = FactType::kConclusion;
};
inline constexpr std::uint32_t kHypothesisMinAge = 5;
inline constexpr std::uint32_t kHypothesisCooldown = 5;
std::optional<HypothesisCheck> choose_hypothesis(const GovernanceState& state, std::uint32_t turn,
                                                 const std::optional<std::string>& prior_active_goal);
void apply_hypothesis_verdict(GovernanceState& state, std::uint32_t turn, const HypothesisCheck& check,
                              HypothesisVerdict verdict);

}  // namespace tevra::agent::governance
