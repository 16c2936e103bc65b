/*
 * Applies a judge's answer to the governance state: it opens goals, holds declared outputs until
 * their goal is finalized, moves the active goal through its lifecycle and settles hypothesis
 * facts. lifecycle_step changes the goal and returns an event but registers no output; the caller
 * has to hand a Finalized event to register_finalized_output, which takes the pending output and
 * adds it to the registry. That registry in turn supplies the dependencies of goals registered
 * later. choose_hypothesis picks the question before the judge is asked, and
 * apply_hypothesis_verdict records the answer; the two share the cooldown map.
 */
#include "core/agent/governance/registry.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/agent/governance/fact_log.h"
#include "core/agent/governance/text.h"
#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/log/targets.h"

namespace tevra::agent::governance {

namespace {
// Stops at 0 because the unsigned subtraction would wrap: a fact from turn 5 seen at turn 3 has
// age 0, not 4294967294, which would pass every age check.
std::uint32_t turn_diff(std::uint32_t later, std::uint32_t earlier) { return later >= earlier ? later - earlier : 0; }
}  // namespace

// The switch has no default, so compilers that check enum switches can point out a verdict added
// later. kNone and out-of-range values end at "none".
std::string_view hypothesis_verdict_name(HypothesisVerdict v) {
  switch (v) {
    case HypothesisVerdict::kConfirm: return "confirm";
    case HypothesisVerdict::kRefute: return "refute";
    case HypothesisVerdict::kUnknown: return "unknown";
    case HypothesisVerdict::kNone: break;
  }
  return "none";
}

std::string lifecycle_event_debug(const LifecycleEvent& e) {
  // The last branch takes whatever the first two did not match. A new event type with goal_id and
  // at_turn would compile and be printed as Finalized, so give it its own branch.
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, lifecycle::EnteredSuspectedDone>) {
          return fmt::format("EnteredSuspectedDone {{ goal_id: \"{}\", at_turn: {} }}", x.goal_id, x.at_turn);
        } else if constexpr (std::is_same_v<T, lifecycle::RolledBack>) {
          return fmt::format("RolledBack {{ goal_id: \"{}\", reason: {} }}", x.goal_id,
                             x.reason == RollbackReason::kUserAttributed ? "UserAttributed" : "JudgeRecanted");
        } else {
          return fmt::format("Finalized {{ goal_id: \"{}\", at_turn: {} }}", x.goal_id, x.at_turn);
        }
      },
      e);
}

std::vector<std::string> title_tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string run;
  auto flush = [&] {
    if (!run.empty()) out.push_back(std::move(run));
    // A moved-from string is valid but its content is unspecified, so it is cleared before the
    // next run is collected.
    run.clear();
  };
  for (std::size_t pos = 0; pos < text.size();) {
    auto st = base::utf8_decode_at(text, pos);
    char32_t c = st.scalar;
    if (st.valid && c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      run += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    } else {
      flush();
      // Covers the main ideograph block and Extension A only; kana, hangul, accented letters and
      // rarer ideographs separate tokens without becoming one.
      if (st.valid && ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF))) {
        out.emplace_back(text.substr(pos, st.length));
      }
    }
    pos += st.length;
  }
  flush();
  return out;
}

// Dependencies come in two groups: first the judge's candidates that exist in the registry, in the
// given order, then outputs sharing words with the title, best match first. The new goal becomes
// the active one; a goal that was active before keeps its status but is no longer advanced by
// lifecycle_step.
std::string register_new_goal(GovernanceState& state, const NewGoal& goal, std::uint32_t turn) {
  auto& d = state.data;
  std::vector<std::string> deps;
  for (const auto& c : goal.candidate_deps) {
    if (std::any_of(d.registry.outputs.begin(), d.registry.outputs.end(), [&](const auto& o) { return o.id == c; })) {
      deps.push_back(c);
    }
  }
  const std::vector<std::string> title_tok = title_tokens(goal.title);
  struct Scored {
    const OutputObject* out;
    std::size_t score;
  };
  // Holds pointers into registry.outputs, so nothing may be added to that vector until the scored
  // outputs have been merged into deps.
  std::vector<Scored> scored;
  for (const auto& o : d.registry.outputs) {
    std::vector<std::string> ot = title_tokens(o.title + " " + o.summary);
    std::size_t score = 0;
    // The score is the number of title tokens found in the output's title or summary. For "登录
    // Login-Form", an output "form login api" with summary "登录" scores 4, and "LOGIN page" scores
    // 1.
    for (const auto& t : title_tok) {
      if (std::find(ot.begin(), ot.end(), t) != ot.end()) ++score;
    }
    if (score > 0) scored.push_back({&o, score});
  }
  // Equal scores put the newer output first; if the turns are equal too, the stable sort keeps
  // registry order.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.out->created_turn > b.out->created_turn;
  });
  for (const auto& s : scored) {
    if (std::find(deps.begin(), deps.end(), s.out->id) == deps.end()) deps.push_back(s.out->id);
  }
  // The counter is raised before use, so it holds the last number given out: a fresh state yields
  // g_001.
  d.goals.next_seq += 1;
  Goal g;
  g.id = format_seq_id("g_", d.goals.next_seq);
  g.title = trimmed(goal.title);
  g.status = GoalStatus::kActive;
  g.deps = deps;
  g.created_turn = turn;
  d.goals.goals.push_back(g);
  d.goals.active_goal_id = g.id;
  // Writes the reverse link, so each output lists the goals that depend on it, without repeating a
  // goal id.
  for (const auto& dep : deps) {
    for (auto& o : d.registry.outputs) {
      if (o.id != dep) continue;
      if (std::find(o.refs_by.begin(), o.refs_by.end(), g.id) == o.refs_by.end()) o.refs_by.push_back(g.id);
      break;
    }
  }
  return g.id;
}

// The output belongs to whichever goal is active now, so a reply that opens a goal and declares
// its output needs register_new_goal to run first. Without an active goal the output is dropped; a
// second declaration for the same goal replaces the first.
void store_declared_output(GovernanceState& state, const DeclaredOutput& output) {
  if (!state.data.goals.active_goal_id) return;
  DeclaredOutput bounded{output.title, bound_payload_depth(output.payload)};
  state.data.pending_outputs.insert_or_assign(*state.data.goals.active_goal_id, std::move(bounded));
}

// Makes at most one transition per call, so a goal cannot go from active to done in a single turn.
// Goals other than the active one are not touched, and a goal that is already done yields no
// event.
std::optional<LifecycleEvent> lifecycle_step(GovernanceState& state, const JudgeSignal& signal, std::uint32_t turn) {
  Goal* g = state.active_goal();
  if (g == nullptr) return std::nullopt;
  auto& counters = state.data.consecutive_completed;
  const auto& s = state.settings;
  switch (g->status) {
    case GoalStatus::kActive:
      // The completions must be consecutive: a report of not completed, or one below the
      // threshold, removes the count. With a threshold of 0.8 and two completions needed, 0.9,
      // 0.7, 0.9, 0.9 reaches suspicion on the fourth report.
      if (signal.goal_completed && signal.confidence >= s.confidence_threshold) {
        std::uint32_t& c = counters[g->id];
        c += 1;
        if (c >= s.completions_to_suspect) {
          // Erasing ends the life of c, a reference into this map, so it must not be read
          // afterwards. It also makes a goal that is rolled back start counting from zero.
          counters.erase(g->id);
          g->status = GoalStatus::kSuspectedDone;
          g->suspected_done_at = turn;
          return lifecycle::EnteredSuspectedDone{g->id, turn};
        }
      } else {
        counters.erase(g->id);
      }
      return std::nullopt;
    case GoalStatus::kSuspectedDone:
      // Confidence plays no part once completion is suspected: a report of not completed rolls the
      // goal back, and a weak report of completed does not.
      if (!signal.goal_completed) {
        g->status = GoalStatus::kActive;
        g->suspected_done_at.reset();
        // The reason depends on whether the judge still names this goal as current; another id or
        // none counts as the judge recanting.
        return lifecycle::RolledBack{
            g->id, signal.current_goal_id == g->id ? RollbackReason::kUserAttributed : RollbackReason::kJudgeRecanted};
      }
      // A missing start turn counts as this turn, giving a wait of 0. With a delay of 3, a goal
      // suspected at turn 12 is finalized at turn 15 at the earliest.
      if (turn_diff(turn, g->suspected_done_at.value_or(turn)) >= s.finalize_delay_turns) {
        g->status = GoalStatus::kDone;
        g->finalized_at = turn;
        return lifecycle::Finalized{g->id, turn};
      }
      return std::nullopt;
    default: return std::nullopt;
  }
}

// Returns false when the goal is unknown or its output is already registered. The goal's status is
// not checked; the event is taken at its word.
bool register_finalized_output(GovernanceState& state, const lifecycle::Finalized& event) {
  auto& d = state.data;
  const Goal* goal = nullptr;
  for (const auto& g : d.goals.goals) {
    if (g.id == event.goal_id) {
      goal = &g;
      break;
    }
  }
  if (goal == nullptr) return false;
  OutputObject o;
  // The id is derived from the goal, as in g_001.out, so a goal has one output and a repeated
  // event is caught by the id check below.
  o.id = goal->id + ".out";
  o.goal_id = goal->id;
  auto pending = d.pending_outputs.find(goal->id);
  if (pending == d.pending_outputs.end()) {
    TEVRA_WARN(log::targets::kGovernance, "finalize without declared_output; registering summary+anchor only",
               log::str("goal_id", goal->id));
    o.title = goal->title;
    o.payload = nullptr;
    o.summary = "目标「" + goal->title + "」完成（无结构化产出）";
  } else {
    o.title = pending->second.title;
    // The title and payload are taken out before the erase, which invalidates the iterator.
    o.payload = bound_payload_depth(std::move(pending->second.payload));
    d.pending_outputs.erase(pending);
    // With its default handler dump throws on invalid UTF-8; replacing the bad bytes lets the
    // summary be built anyway.
    std::string text = o.payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string summary = o.title;
    if (text != "null") summary += "（" + std::string(first_chars(text, 120)) + "）";
    // The payload part is limited to 120 characters and the whole to 150, so a long title can push
    // the closing bracket off the end.
    o.summary = std::string(first_chars(summary, 150));
  }
  o.source_anchor = SourceAnchor{goal->created_turn, event.at_turn};
  o.created_turn = event.at_turn;
  const bool exists = std::any_of(d.registry.outputs.begin(), d.registry.outputs.end(),
                                  [&](const auto& x) { return x.id == o.id; });
  // Copied because o may be moved into the registry before the log line needs its id.
  const std::string output_id = o.id;
  if (!exists) d.registry.outputs.push_back(std::move(o));
  TEVRA_INFO(log::targets::kGovernance, "goal finalized → output registered", log::str("goal_id", event.goal_id),
             log::str("output_id", output_id), log::field("inserted", !exists));
  return !exists;
}

// Picks the oldest live hypothesis that is old enough, not cooling down, and scoped globally or to
// the goal active before the judge runs. One recorded at turn 10 is first eligible at turn 15; if
// the verdict then is unknown, it returns at turn 20.
std::optional<HypothesisCheck> choose_hypothesis(const GovernanceState& state, std::uint32_t turn,
                                                 const std::optional<std::string>& prior_active_goal) {
  const FactEntry* best = nullptr;
  for (const auto& f : state.data.facts.entries) {
    if (!f.live() || f.evidence != FactEvidence::kHypothesis) continue;
    if (turn_diff(turn, f.turn) < kHypothesisMinAge) continue;
    if (f.scope != "global" && !(prior_active_goal && f.scope == *prior_active_goal)) continue;
    auto cd = state.data.hypothesis_verify_cooldown.find(f.id);
    if (cd != state.data.hypothesis_verify_cooldown.end() && turn_diff(turn, cd->second) < kHypothesisCooldown)
      continue;
    // Ids break ties as strings, so F1000 comes before F999. The choice therefore does not depend
    // on the order of the entries.
    if (best == nullptr || f.turn < best->turn || (f.turn == best->turn && f.id < best->id)) best = &f;
  }
  if (best == nullptr) return std::nullopt;
  return HypothesisCheck{best->id, best->content, best->scope, best->type};
}

void apply_hypothesis_verdict(GovernanceState& state, std::uint32_t turn, const HypothesisCheck& check,
                              HypothesisVerdict verdict) {
  auto& d = state.data;
  // The check was copied when the question was posed, and the fact may have been superseded since.
  // In that case the verdict is discarded and only the cooldown entry is removed.
  const bool still_there = std::any_of(d.facts.entries.begin(), d.facts.entries.end(), [&](const auto& f) {
    return f.live() && f.evidence == FactEvidence::kHypothesis && f.id == check.id;
  });
  if (!still_there) {
    d.hypothesis_verify_cooldown.erase(check.id);
    return;
  }
  std::string new_id;
  switch (verdict) {
    case HypothesisVerdict::kConfirm:
    case HypothesisVerdict::kRefute: {
      // Either answer yields a confirmed fact. A refutation is stored as a statement that the
      // hypothesis was ruled out, so the finding stays in the log.
      std::string content = verdict == HypothesisVerdict::kConfirm
                                ? check.content
                                : "假设「" + check.content + "」经交叉验证不成立，已排除";
      // The replacement is pushed first because marking the old fact needs the new id. It starts
      // with an observation count of 2.
      new_id = push_fact(d.facts, turn, check.type, check.scope, content, FactEvidence::kConfirmed, 2).id;
      mark_superseded(d.facts, check.id, new_id);
      d.hypothesis_verify_cooldown.erase(check.id);
      break;
    }
    // kNone, a missing verdict, is treated and logged as unknown. The hypothesis stays live, and
    // the cooldown keeps it from being asked again next turn.
    default:
      verdict = HypothesisVerdict::kUnknown;
      d.hypothesis_verify_cooldown.insert_or_assign(check.id, turn);
      break;
  }
  TEVRA_INFO(log::targets::kGovernanceHypothesis, "hypothesis_cross_validation", log::field("turn", turn),
             log::str("hypothesis_id", check.id), log::str("verdict", hypothesis_verdict_name(verdict)),
             log::str("new_fact_id", new_id));
}

}  // namespace tevra::agent::governance
