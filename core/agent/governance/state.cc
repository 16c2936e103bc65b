#include "core/agent/governance/state.h"

#include <array>

#include <fmt/format.h>

namespace tevra::governance {
namespace {
constexpr std::array<std::string_view, 5> kFactTypeNames{"constraint", "decision", "irreversible_action", "conclusion",
                                                         "env_contract"};
constexpr std::array<std::string_view, 5> kGoalStatusDisplay{"Active", "Suspended", "SuspectedDone", "Done",
                                                             "Archived"};
constexpr std::array<std::string_view, 4> kPlanStepNames{"pending", "in_progress", "done", "blocked"};
}  // namespace
}  // namespace tevra::governance

namespace tevra::json {

template <>
struct Describe<governance::FactType> {
  static constexpr std::string_view name = "FactType";
  static constexpr std::array<std::string_view, 5> names{"constraint", "decision", "irreversible_action", "conclusion",
                                                         "env_contract"};
};
template <>
struct Describe<governance::FactEvidence> {
  static constexpr std::string_view name = "FactEvidence";
  static constexpr std::array<std::string_view, 2> names{"confirmed", "hypothesis"};
};
template <>
struct Describe<governance::GoalStatus> {
  static constexpr std::string_view name = "GoalStatus";
  static constexpr std::array<std::string_view, 5> names{"active", "suspended", "suspected_done", "done", "archived"};
};
template <>
struct Describe<governance::PlanStepStatus> {
  static constexpr std::string_view name = "PlanStepStatus";
  static constexpr std::array<std::string_view, 4> names{"pending", "in_progress", "done", "blocked"};
};

template <>
struct Codec<governance::TurnRange> {
  static std::string expecting() { return "a tuple of size 2"; }
  static Status read(Reader& r, const Value& v, governance::TurnRange& out) {
    if (v.kind != Kind::kArray) return std::unexpected(r.invalid_type(v, expecting()));
    if (v.items.size() != 2) return std::unexpected(r.invalid_length(v.items.size(), expecting(), v));
    Status st = Codec<std::uint32_t>::read(r, v.items[0], out.first);
    if (!st) return st;
    return Codec<std::uint32_t>::read(r, v.items[1], out.last);
  }
  static void write(Writer& w, const governance::TurnRange& t) {
    w.begin_array();
    w.unsigned_integer(t.first);
    w.unsigned_integer(t.last);
    w.end_array();
  }
};

template <>
struct Describe<governance::FactEntry> {
  static constexpr std::string_view name = "FactEntry";
  static inline const auto fields = std::tuple{
      field("id", &governance::FactEntry::id),
      field("turn", &governance::FactEntry::turn),
      field("type", &governance::FactEntry::type),
      field("scope", &governance::FactEntry::scope),
      field("content", &governance::FactEntry::content),
      field("superseded_by", &governance::FactEntry::superseded_by, omit_if_none),
      field("evidence", &governance::FactEntry::evidence, defaulted_omitted),
      field("observation_count", &governance::FactEntry::observation_count, with_default_omitted<std::uint32_t>(1))};
};
template <>
struct Describe<governance::FactLog> {
  static constexpr std::string_view name = "FactLog";
  static inline const auto fields = std::tuple{field("entries", &governance::FactLog::entries),
                                               field("next_seq", &governance::FactLog::next_seq)};
};
template <>
struct Describe<governance::PlanStep> {
  static constexpr std::string_view name = "PlanStep";
  static inline const auto fields = std::tuple{field("id", &governance::PlanStep::id),
                                               field("desc", &governance::PlanStep::desc),
                                               field("status", &governance::PlanStep::status)};
};
template <>
struct Describe<governance::Goal> {
  static constexpr std::string_view name = "Goal";
  static inline const auto fields = std::tuple{
      field("id", &governance::Goal::id),
      field("title", &governance::Goal::title),
      field("status", &governance::Goal::status),
      field("plan", &governance::Goal::plan, defaulted),
      field("deps", &governance::Goal::deps, defaulted),
      field("created_turn", &governance::Goal::created_turn),
      field("suspected_done_at", &governance::Goal::suspected_done_at, omit_if_none),
      field("finalized_at", &governance::Goal::finalized_at, omit_if_none)};
};
template <>
struct Describe<governance::GoalStateTable> {
  static constexpr std::string_view name = "GoalStateTable";
  static inline const auto fields = std::tuple{field("goals", &governance::GoalStateTable::goals),
                                               field("active_goal_id", &governance::GoalStateTable::active_goal_id),
                                               field("next_seq", &governance::GoalStateTable::next_seq)};
};
template <>
struct Describe<governance::SourceAnchor> {
  static constexpr std::string_view name = "SourceAnchor";
  static inline const auto fields = std::tuple{field("turn_from", &governance::SourceAnchor::turn_from),
                                               field("turn_to", &governance::SourceAnchor::turn_to)};
};
template <>
struct Describe<governance::OutputObject> {
  static constexpr std::string_view name = "OutputObject";
  static inline const auto fields = std::tuple{field("id", &governance::OutputObject::id),
                                               field("goal_id", &governance::OutputObject::goal_id),
                                               field("title", &governance::OutputObject::title),
                                               field("payload", &governance::OutputObject::payload),
                                               field("summary", &governance::OutputObject::summary),
                                               field("source_anchor", &governance::OutputObject::source_anchor),
                                               field("created_turn", &governance::OutputObject::created_turn),
                                               field("refs_by", &governance::OutputObject::refs_by, defaulted)};
};
template <>
struct Describe<governance::OutputRegistry> {
  static constexpr std::string_view name = "OutputRegistry";
  static inline const auto fields = std::tuple{field("outputs", &governance::OutputRegistry::outputs)};
};
template <>
struct Describe<governance::RollingSummary> {
  static constexpr std::string_view name = "RollingSummary";
  static inline const auto fields = std::tuple{
      field("text", &governance::RollingSummary::text),
      field("covers_turns", &governance::RollingSummary::covers_turns, omit_if_none),
      field("version", &governance::RollingSummary::version)};
};
template <>
struct Describe<governance::DeclaredOutput> {
  static constexpr std::string_view name = "DeclaredOutput";
  static inline const auto fields = std::tuple{field("title", &governance::DeclaredOutput::title),
                                               field("payload", &governance::DeclaredOutput::payload)};
};
template <>
struct Describe<governance::GovernanceSnapshot> {
  static constexpr std::string_view name = "GovernanceSnapshot";
  static inline const auto fields = std::tuple{
      field("facts", &governance::GovernanceSnapshot::facts, defaulted),
      field("goals", &governance::GovernanceSnapshot::goals, defaulted),
      field("registry", &governance::GovernanceSnapshot::registry, defaulted),
      field("summary", &governance::GovernanceSnapshot::summary, defaulted),
      field("summarized_through", &governance::GovernanceSnapshot::summarized_through, defaulted),
      field("consecutive_completed", &governance::GovernanceSnapshot::consecutive_completed, defaulted),
      field("pending_outputs", &governance::GovernanceSnapshot::pending_outputs, defaulted),
      field("current_turn", &governance::GovernanceSnapshot::current_turn, defaulted),
      field("hypothesis_verify_cooldown", &governance::GovernanceSnapshot::hypothesis_verify_cooldown, defaulted)};
};

}  // namespace tevra::json

namespace tevra::governance {

std::string_view fact_type_name(FactType t) { return kFactTypeNames[static_cast<std::size_t>(t)]; }

std::optional<FactType> fact_type_from_name(std::string_view s) {
  for (std::size_t i = 0; i < kFactTypeNames.size(); ++i) {
    if (kFactTypeNames[i] == s) return static_cast<FactType>(i);
  }
  return std::nullopt;
}

std::string_view goal_status_display(GoalStatus s) { return kGoalStatusDisplay[static_cast<std::size_t>(s)]; }
std::string_view plan_step_status_name(PlanStepStatus s) { return kPlanStepNames[static_cast<std::size_t>(s)]; }

GovernanceState GovernanceState::fresh(std::string model, bool lifecycle_enabled) {
  GovernanceState s;
  s.judge_model = model;
  s.compaction_model = std::move(model);
  s.lifecycle_enabled = lifecycle_enabled;
  return s;
}

const Goal* GovernanceState::active_goal() const {
  if (!data.goals.active_goal_id) return nullptr;
  for (const auto& g : data.goals.goals) {
    if (g.id == *data.goals.active_goal_id) return &g;
  }
  return nullptr;
}

Goal* GovernanceState::active_goal() {
  return const_cast<Goal*>(static_cast<const GovernanceState*>(this)->active_goal());
}

std::string GovernanceState::default_scope() const {
  return data.goals.active_goal_id ? *data.goals.active_goal_id : std::string("global");
}

std::string format_seq_id(std::string_view prefix, std::uint64_t n) { return fmt::format("{}{:03}", prefix, n); }

int json_depth(const nlohmann::json& j) {
  // Iterative, so a hostile payload cannot exhaust the stack here.
  int deepest = 0;
  std::vector<std::pair<const nlohmann::json*, int>> stack{{&j, 1}};
  while (!stack.empty()) {
    auto [v, d] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d);
    for (const auto& child : *v) stack.push_back({&child, d + 1});
  }
  return deepest;
}

nlohmann::json bound_payload_depth(nlohmann::json payload) {
  if (json_depth(payload) <= kMaxPayloadDepth) return payload;
  return nlohmann::json(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::expected<std::string, json::WriteError> write_snapshot_text(const GovernanceSnapshot& s) {
  return json::to_json_line(s);
}

json::ReadResult<GovernanceSnapshot> read_snapshot_text(std::string_view text) {
  return json::read_json_text<GovernanceSnapshot>(text, json::Family::kJsonText);
}

}  // namespace tevra::governance
