/*
 * Defines the JSON form of the governance state and small helpers around it. The Describe
 * specialisations tie each struct member to its key and each enum to its spellings, and the
 * TurnRange codec handles the one type stored as a bare pair. write_snapshot_text and
 * read_snapshot_text work through them from GovernanceSnapshot down, so changing a key or spelling
 * changes what existing session logs must match. The name lookups index arrays by enum value,
 * which ties array order to enum order.
 */
#include "core/agent/governance/state.h"

#include <array>

#include <fmt/format.h>

namespace tevra::agent::governance {
namespace {
// Indexed by the enum's value in both directions, so the order must follow FactType.
// Describe<FactType> holds its own copy of these spellings; a change here does not reach it.
constexpr std::array<std::string_view, 5> kFactTypeNames{"constraint", "decision", "irreversible_action", "conclusion",
                                                         "env_contract"};
// Display forms only: a goal shown as "SuspectedDone" is stored as "suspected_done" through
// Describe<GoalStatus>.
constexpr std::array<std::string_view, 5> kGoalStatusDisplay{"Active", "Suspended", "SuspectedDone", "Done",
                                                             "Archived"};
constexpr std::array<std::string_view, 4> kPlanStepNames{"pending", "in_progress", "done", "blocked"};
}  // namespace
}  // namespace tevra::agent::governance

namespace tevra::json {

template <>
struct Describe<agent::governance::FactType> {
  static constexpr std::string_view name = "FactType";
  static constexpr std::array<std::string_view, 5> names{"constraint", "decision", "irreversible_action", "conclusion",
                                                         "env_contract"};
};
template <>
struct Describe<agent::governance::FactEvidence> {
  static constexpr std::string_view name = "FactEvidence";
  static constexpr std::array<std::string_view, 2> names{"confirmed", "hypothesis"};
};
template <>
struct Describe<agent::governance::GoalStatus> {
  static constexpr std::string_view name = "GoalStatus";
  static constexpr std::array<std::string_view, 5> names{"active", "suspended", "suspected_done", "done", "archived"};
};
template <>
struct Describe<agent::governance::PlanStepStatus> {
  static constexpr std::string_view name = "PlanStepStatus";
  static constexpr std::array<std::string_view, 4> names{"pending", "in_progress", "done", "blocked"};
};

// Stores a range as a two-element array: first 3 and last 7 become [3,7], with no keys.
template <>
struct Codec<agent::governance::TurnRange> {
  static std::string expecting() { return "a tuple of size 2"; }
  static Status read(Reader& r, const Value& v, agent::governance::TurnRange& out) {
    if (v.kind != Kind::kArray) return std::unexpected(r.invalid_type(v, expecting()));
    // Rejects [3] and [3,4,5] alike, which also guarantees that both items read below exist.
    if (v.items.size() != 2) return std::unexpected(r.invalid_length(v.items.size(), expecting(), v));
    // If the second number fails, out.first is already set, so out means nothing once an error is
    // returned.
    Status st = Codec<std::uint32_t>::read(r, v.items[0], out.first);
    if (!st) return st;
    return Codec<std::uint32_t>::read(r, v.items[1], out.last);
  }
  // Must emit the numbers in the order read takes them, since position is all that tells them
  // apart.
  static void write(Writer& w, const agent::governance::TurnRange& t) {
    w.begin_array();
    w.unsigned_integer(t.first);
    w.unsigned_integer(t.last);
    w.end_array();
  }
};

// An observation_count of 1 is left out, so 1 is also what a missing count stands for; altering
// that default would change the meaning of entries already stored.
template <>
struct Describe<agent::governance::FactEntry> {
  static constexpr std::string_view name = "FactEntry";
  static inline const auto fields = std::tuple{
      field("id", &agent::governance::FactEntry::id),
      field("turn", &agent::governance::FactEntry::turn),
      field("type", &agent::governance::FactEntry::type),
      field("scope", &agent::governance::FactEntry::scope),
      field("content", &agent::governance::FactEntry::content),
      field("superseded_by", &agent::governance::FactEntry::superseded_by, omit_if_none),
      field("evidence", &agent::governance::FactEntry::evidence, defaulted_omitted),
      field("observation_count", &agent::governance::FactEntry::observation_count,
            with_default_omitted<std::uint32_t>(1))};
};
// The counter is stored beside the entries, so it survives a resume and does not have to be worked
// out from them.
template <>
struct Describe<agent::governance::FactLog> {
  static constexpr std::string_view name = "FactLog";
  static inline const auto fields = std::tuple{field("entries", &agent::governance::FactLog::entries),
                                               field("next_seq", &agent::governance::FactLog::next_seq)};
};
template <>
struct Describe<agent::governance::PlanStep> {
  static constexpr std::string_view name = "PlanStep";
  static inline const auto fields = std::tuple{field("id", &agent::governance::PlanStep::id),
                                               field("desc", &agent::governance::PlanStep::desc),
                                               field("status", &agent::governance::PlanStep::status)};
};
// plan and deps may be missing from a stored goal, while the two optional turn marks are left out
// as long as they are unset.
template <>
struct Describe<agent::governance::Goal> {
  static constexpr std::string_view name = "Goal";
  static inline const auto fields = std::tuple{
      field("id", &agent::governance::Goal::id),
      field("title", &agent::governance::Goal::title),
      field("status", &agent::governance::Goal::status),
      field("plan", &agent::governance::Goal::plan, defaulted),
      field("deps", &agent::governance::Goal::deps, defaulted),
      field("created_turn", &agent::governance::Goal::created_turn),
      field("suspected_done_at", &agent::governance::Goal::suspected_done_at, omit_if_none),
      field("finalized_at", &agent::governance::Goal::finalized_at, omit_if_none)};
};
// active_goal_id can be empty too, but unlike the optional fields of Goal it is not marked for
// omission.
template <>
struct Describe<agent::governance::GoalStateTable> {
  static constexpr std::string_view name = "GoalStateTable";
  static inline const auto fields = std::tuple{
      field("goals", &agent::governance::GoalStateTable::goals),
      field("active_goal_id", &agent::governance::GoalStateTable::active_goal_id),
      field("next_seq", &agent::governance::GoalStateTable::next_seq)};
};
// Holds two turns like TurnRange, but as an object with named keys; the two forms are not
// interchangeable.
template <>
struct Describe<agent::governance::SourceAnchor> {
  static constexpr std::string_view name = "SourceAnchor";
  static inline const auto fields = std::tuple{field("turn_from", &agent::governance::SourceAnchor::turn_from),
                                               field("turn_to", &agent::governance::SourceAnchor::turn_to)};
};
template <>
struct Describe<agent::governance::OutputObject> {
  static constexpr std::string_view name = "OutputObject";
  static inline const auto fields = std::tuple{field("id", &agent::governance::OutputObject::id),
                                               field("goal_id", &agent::governance::OutputObject::goal_id),
                                               field("title", &agent::governance::OutputObject::title),
                                               field("payload", &agent::governance::OutputObject::payload),
                                               field("summary", &agent::governance::OutputObject::summary),
                                               field("source_anchor", &agent::governance::OutputObject::source_anchor),
                                               field("created_turn", &agent::governance::OutputObject::created_turn),
                                               field("refs_by", &agent::governance::OutputObject::refs_by, defaulted)};
};
template <>
struct Describe<agent::governance::OutputRegistry> {
  static constexpr std::string_view name = "OutputRegistry";
  static inline const auto fields = std::tuple{field("outputs", &agent::governance::OutputRegistry::outputs)};
};
template <>
struct Describe<agent::governance::RollingSummary> {
  static constexpr std::string_view name = "RollingSummary";
  static inline const auto fields = std::tuple{
      field("text", &agent::governance::RollingSummary::text),
      field("covers_turns", &agent::governance::RollingSummary::covers_turns, omit_if_none),
      field("version", &agent::governance::RollingSummary::version)};
};
template <>
struct Describe<agent::governance::DeclaredOutput> {
  static constexpr std::string_view name = "DeclaredOutput";
  static inline const auto fields = std::tuple{field("title", &agent::governance::DeclaredOutput::title),
                                               field("payload", &agent::governance::DeclaredOutput::payload)};
};
// Each part has a default, so a snapshot written without one still reads. A part that is present
// but malformed is an error all the same, as with a current_turn of -1. Give a new part a default
// too, or logs that lack it stop restoring.
template <>
struct Describe<agent::governance::GovernanceSnapshot> {
  static constexpr std::string_view name = "GovernanceSnapshot";
  static inline const auto fields = std::tuple{
      field("facts", &agent::governance::GovernanceSnapshot::facts, defaulted),
      field("goals", &agent::governance::GovernanceSnapshot::goals, defaulted),
      field("registry", &agent::governance::GovernanceSnapshot::registry, defaulted),
      field("summary", &agent::governance::GovernanceSnapshot::summary, defaulted),
      field("summarized_through", &agent::governance::GovernanceSnapshot::summarized_through, defaulted),
      field("consecutive_completed", &agent::governance::GovernanceSnapshot::consecutive_completed, defaulted),
      field("pending_outputs", &agent::governance::GovernanceSnapshot::pending_outputs, defaulted),
      field("current_turn", &agent::governance::GovernanceSnapshot::current_turn, defaulted),
      field("hypothesis_verify_cooldown", &agent::governance::GovernanceSnapshot::hypothesis_verify_cooldown,
            defaulted)};
};

}  // namespace tevra::json

namespace tevra::agent::governance {

// There is no range check, so t must be a declared enumerator; the same holds for the two lookups
// by status below.
std::string_view fact_type_name(FactType t) { return kFactTypeNames[static_cast<std::size_t>(t)]; }

// The match is exact and case-sensitive: "decision" stops at index 1 and is cast to that
// enumerator, while "Decision" gives nullopt.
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
  // Copied before the move on the next line; in the reverse order judge_model would receive a
  // moved-from string.
  s.judge_model = model;
  s.compaction_model = std::move(model);
  s.lifecycle_enabled = lifecycle_enabled;
  return s;
}

// Null means either that no goal is active or that the active id matches no goal in the table, so
// callers must check. The pointer leads into data.goals and does not outlive a replacement of
// data, such as a restore.
const Goal* GovernanceState::active_goal() const {
  if (!data.goals.active_goal_id) return nullptr;
  for (const auto& g : data.goals.goals) {
    if (g.id == *data.goals.active_goal_id) return &g;
  }
  return nullptr;
}

Goal* GovernanceState::active_goal() {
  // Goes through the const overload to keep a single lookup. Casting const away is valid because
  // this overload runs only on a non-const object.
  return const_cast<Goal*>(static_cast<const GovernanceState*>(this)->active_goal());
}

// Does not consult the goal table, so it returns the active id even where active_goal() would find
// nothing.
std::string GovernanceState::default_scope() const {
  return data.goals.active_goal_id ? *data.goals.active_goal_id : std::string("global");
}

// Three digits are a minimum, not a limit: "g_" with 1 gives "g_001", with 1000 "g_1000". Past 999
// the ids no longer sort as text in numeric order.
std::string format_seq_id(std::string_view prefix, std::uint64_t n) { return fmt::format("{}{:03}", prefix, n); }

// Counts nested arrays and objects only: a scalar has depth 0, {} has 1 and {"a":[5]} has 2.
int json_depth(const nlohmann::json& j) {
  // Iterative, so a hostile payload cannot exhaust the stack here.
  int deepest = 0;
  // Holds pointers into j with their depth; the root starts at 1.
  std::vector<std::pair<const nlohmann::json*, int>> stack{{&j, 1}};
  while (!stack.empty()) {
    auto [v, d] = stack.back();
    stack.pop_back();
    // Scalars drop out before the maximum is taken, so the 5 in {"a":[5]}, pushed with depth 3,
    // does not count.
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d);
    for (const auto& child : *v) stack.push_back({&child, d + 1});
  }
  return deepest;
}

// A payload within the limit comes back unchanged; a deeper one becomes a single JSON string of
// its own text. That string has depth 0, so the result is within the limit either way, but code
// reading the payload must expect a string where an object went in.
nlohmann::json bound_payload_depth(nlohmann::json payload) {
  if (json_depth(payload) <= kMaxPayloadDepth) return payload;
  // The replace handler keeps invalid UTF-8 in the payload from throwing here.
  return nlohmann::json(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// A failure comes back as the error value; record_governance_snapshot then writes no record.
std::expected<std::string, json::WriteError> write_snapshot_text(const GovernanceSnapshot& s) {
  return json::to_json_line(s);
}

// Reverses write_snapshot_text. An error here is what restore_governance_state reports as
// kUnreadable.
json::ReadResult<GovernanceSnapshot> read_snapshot_text(std::string_view text) {
  return json::read_json_text<GovernanceSnapshot>(text, json::Family::kJsonText);
}

}  // namespace tevra::agent::governance
