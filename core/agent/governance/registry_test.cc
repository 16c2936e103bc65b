/*
 * Exercises the goal lifecycle, output registration and hypothesis handling directly on fresh
 * states, with no judge involved: signals, events and turn numbers are written by hand. Most tests
 * keep changing one state from step to step, so the order of calls matters, and ids such as g_001
 * or F003 follow from how many goals or facts were added before. Turn gaps are chosen on both
 * sides of the age, cooldown and finalization limits; changing those limits or the default
 * settings means recomputing the turns.
 */
#include "core/agent/governance/registry.h"

#include <gtest/gtest.h>

#include "core/agent/governance/fact_log.h"

namespace tevra::agent::governance {
namespace {

// Builds a report of completion. With no current goal given the id stays empty, which matters only
// for the reason of a rollback, and such a report never causes one.
JudgeSignal completed(double confidence, std::optional<std::string> current = std::nullopt) {
  JudgeSignal s;
  s.goal_completed = true;
  s.confidence = confidence;
  s.current_goal_id = std::move(current);
  return s;
}

TEST(Goals, TitleTokensAndDependencyScoring) {
  EXPECT_EQ(title_tokens("登录 Login-Form"), (std::vector<std::string>{"登", "录", "login", "form"}));
  GovernanceState s = GovernanceState::fresh("m", true);
  s.data.registry.outputs.push_back({"g_001.out", "g_001", "LOGIN page", nullptr, "", {}, 1, {}});
  s.data.registry.outputs.push_back({"g_002.out", "g_002", "form login api", nullptr, "登录", {}, 2, {}});
  s.data.registry.outputs.push_back({"g_003.out", "g_003", "form", nullptr, "login", {}, 3, {}});
  s.data.registry.outputs.push_back({"g_004.out", "g_004", "unrelated", nullptr, "", {}, 4, {}});
  // The title gives 登, 录, login and form. g_004.out leads as a known candidate although it shares
  // no word, and "nope" is dropped as unknown. The rest follow by score: g_002.out has 4,
  // g_003.out 2 (form, login) and g_001.out 1 (login).
  std::string id = register_new_goal(s, NewGoal{" 登录 Login-Form ", {"g_004.out", "nope"}}, 5);
  EXPECT_EQ(id, "g_001");
  const Goal& g = s.data.goals.goals.back();
  EXPECT_EQ(g.title, "登录 Login-Form");
  EXPECT_EQ(g.deps, (std::vector<std::string>{"g_004.out", "g_002.out", "g_003.out", "g_001.out"}));
  EXPECT_EQ(s.data.goals.active_goal_id, "g_001");
  EXPECT_EQ(s.data.registry.outputs[1].refs_by, (std::vector<std::string>{"g_001"}));
  // The padding to three digits is a minimum, so the number after 999 simply grows longer.
  s.data.goals.next_seq = 999;
  EXPECT_EQ(register_new_goal(s, NewGoal{"x", {}}, 5), "g_1000");
}

TEST(Goals, LifecycleWithHysteresisAndFinalization) {
  GovernanceState s = GovernanceState::fresh("m", true);
  register_new_goal(s, NewGoal{"t", {}}, 1);
  EXPECT_FALSE(lifecycle_step(s, completed(0.9), 2));
  EXPECT_FALSE(lifecycle_step(s, completed(0.7), 3)) << "a low-confidence report resets the count";
  EXPECT_FALSE(lifecycle_step(s, completed(0.9), 4));
  // The count restarted at turn 4, so this is the second completion in a row.
  auto e = lifecycle_step(s, completed(0.9), 5);
  ASSERT_TRUE(e);
  EXPECT_EQ(lifecycle_event_debug(*e), "EnteredSuspectedDone { goal_id: \"g_001\", at_turn: 5 }");
  // Even a confidence of 0.1 does not roll the goal back, since it still says completed.
  EXPECT_FALSE(lifecycle_step(s, completed(0.1), 7)) << "two turns later: still waiting";
  // goal_completed is false by default, so this signal reports the goal as unfinished while still
  // naming it.
  e = lifecycle_step(s, JudgeSignal{.current_goal_id = "g_001"}, 7);
  ASSERT_TRUE(e);
  EXPECT_EQ(lifecycle_event_debug(*e), "RolledBack { goal_id: \"g_001\", reason: UserAttributed }");
  // Two completions are needed again, because the earlier count was erased on entering suspicion.
  lifecycle_step(s, completed(0.9), 8);
  lifecycle_step(s, completed(0.9), 9);
  e = lifecycle_step(s, JudgeSignal{.current_goal_id = "g_009"}, 10);
  EXPECT_EQ(lifecycle_event_debug(*e), "RolledBack { goal_id: \"g_001\", reason: JudgeRecanted }");
  lifecycle_step(s, completed(0.9), 11);
  lifecycle_step(s, completed(0.9), 12);
  store_declared_output(s, DeclaredOutput{"结果", {{"k", std::string(200, 'v')}}});
  // Suspected at turn 12, the goal has now waited 3 turns, and a confidence of 0.5 is enough to
  // finalize it.
  e = lifecycle_step(s, completed(0.5), 15);
  ASSERT_TRUE(e);
  auto* fin = std::get_if<lifecycle::Finalized>(&*e);
  ASSERT_NE(fin, nullptr);
  EXPECT_TRUE(register_finalized_output(s, *fin));
  const OutputObject& o = s.data.registry.outputs.back();
  EXPECT_EQ(o.id, "g_001.out");
  // The anchor runs from the turn the goal was created to the turn it was finalized.
  EXPECT_EQ(o.source_anchor, (SourceAnchor{1, 15}));
  // The payload text is cut at 120 characters: the 6 of {"k":" and 114 of the 200 v's.
  EXPECT_EQ(o.summary, "结果（{\"k\":\"" + std::string(114, 'v') + "）");
  EXPECT_TRUE(s.data.pending_outputs.empty());
  // Replaying the event finds no pending output and builds a plain one, which the id check keeps
  // out of the registry.
  EXPECT_FALSE(register_finalized_output(s, *fin)) << "the first registered output is kept";
  EXPECT_EQ(s.data.goals.goals[0].status, GoalStatus::kDone);
}

TEST(Goals, FinalizeWithoutDeclaredOutput) {
  GovernanceState s = GovernanceState::fresh("m", true);
  register_new_goal(s, NewGoal{std::string(300, 't'), {}}, 1);
  // The event is built by hand while the goal is still active; registration looks up the goal by
  // id and does not ask for its status.
  EXPECT_TRUE(register_finalized_output(s, lifecycle::Finalized{"g_001", 9}));
  // The fallback summary carries the whole title; the 150-character limit applies to declared
  // outputs.
  EXPECT_EQ(s.data.registry.outputs[0].summary, "目标「" + std::string(300, 't') + "」完成（无结构化产出）");
  EXPECT_TRUE(s.data.registry.outputs[0].payload.is_null());
  store_declared_output(s, DeclaredOutput{"t", nullptr});
  // With no active goal the second declaration has nowhere to go, so the one stored for g_001
  // remains the only entry.
  s.data.goals.active_goal_id.reset();
  store_declared_output(s, DeclaredOutput{"dropped", nullptr});
  EXPECT_EQ(s.data.pending_outputs.size(), 1u);
  EXPECT_FALSE(register_finalized_output(s, lifecycle::Finalized{"g_404", 9}));
}

TEST(Hypotheses, ChoiceAgeCooldownAndScope) {
  GovernanceState s = GovernanceState::fresh("m", true);
  push_fact(s.data.facts, 10, FactType::kConclusion, "global", "外网不可达", FactEvidence::kHypothesis, 1);
  // At turn 14 the fact is 4 turns old, one short of the minimum age; at 15 it qualifies.
  EXPECT_FALSE(choose_hypothesis(s, 14, std::nullopt));
  auto h = choose_hypothesis(s, 15, std::nullopt);
  ASSERT_TRUE(h);
  apply_hypothesis_verdict(s, 15, *h, HypothesisVerdict::kUnknown);
  // The unknown verdict at turn 15 blocks the fact through turn 19 and frees it at 20.
  EXPECT_FALSE(choose_hypothesis(s, 19, std::nullopt));
  EXPECT_TRUE(choose_hypothesis(s, 20, std::nullopt));

  GovernanceState t = GovernanceState::fresh("m", true);
  // Starting at 998 gives the two facts the ids F999 and F1000 with the same turn, so only the id
  // can decide between them.
  t.data.facts.next_seq = 998;
  push_fact(t.data.facts, 3, FactType::kConclusion, "g_002", "a", FactEvidence::kHypothesis, 1);   // F999
  push_fact(t.data.facts, 3, FactType::kConclusion, "global", "b", FactEvidence::kHypothesis, 1);  // F1000
  EXPECT_EQ(choose_hypothesis(t, 20, std::string("g_002"))->id, "F1000") << "byte order, not number order";
  // With the global fact superseded, the remaining one is scoped to g_002 and is found only when
  // that was the prior goal.
  t.data.facts.entries[1].superseded_by = "X";
  EXPECT_FALSE(choose_hypothesis(t, 20, std::string("g_003")));
  EXPECT_FALSE(choose_hypothesis(t, 20, std::nullopt));
  EXPECT_EQ(choose_hypothesis(t, 20, std::string("g_002"))->id, "F999");
}

TEST(Hypotheses, VerdictsReplaceTheHypothesis) {
  GovernanceState s = GovernanceState::fresh("m", true);
  push_fact(s.data.facts, 1, FactType::kConclusion, "global", "A 不可用", FactEvidence::kHypothesis, 1);
  push_fact(s.data.facts, 1, FactType::kConclusion, "global", "B 不可用", FactEvidence::kHypothesis, 1);
  auto a = HypothesisCheck{"F001", "A 不可用", "global", FactType::kConclusion};
  auto b = HypothesisCheck{"F002", "B 不可用", "global", FactType::kConclusion};
  // The first verdict adds F003 and the second F004, each superseding its own hypothesis.
  apply_hypothesis_verdict(s, 9, a, HypothesisVerdict::kConfirm);
  apply_hypothesis_verdict(s, 9, b, HypothesisVerdict::kRefute);
  // A reference to the live vector, so the size checked at the end also covers the later call.
  const auto& e = s.data.facts.entries;
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].superseded_by, "F003");
  EXPECT_EQ(e[2].evidence, FactEvidence::kConfirmed);
  EXPECT_EQ(e[2].observation_count, 2u);
  EXPECT_EQ(e[1].superseded_by, "F004");
  EXPECT_EQ(e[3].content, "假设「B 不可用」经交叉验证不成立，已排除");
  // Already superseded: only the cooldown entry goes.
  s.data.hypothesis_verify_cooldown["F001"] = 3;
  apply_hypothesis_verdict(s, 10, a, HypothesisVerdict::kConfirm);
  EXPECT_FALSE(s.data.hypothesis_verify_cooldown.contains("F001"));
  EXPECT_EQ(e.size(), 4u);
}

}  // namespace
}  // namespace tevra::agent::governance
