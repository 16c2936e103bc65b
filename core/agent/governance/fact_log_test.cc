/*
 * Exercises the log's writes and its text readers, then the two functions that combine them. Tests
 * push through the real functions where numbering and de-duplication matter, and build entries
 * with fact() where they need ids and turns of their own. Pointers, verdicts and resource keys are
 * checked alone first, since a conflict group is one resource key carrying opposite verdicts. The
 * selection tests then check the limits on what a request shows and the order it is shown in.
 */
#include "core/agent/governance/fact_log.h"

#include <gtest/gtest.h>

namespace tevra::agent::governance {
namespace {

TEST(FactLog, PushDeduplicatesAndSupersedesAcrossEvidence) {
  FactLog log;
  // The id is copied out instead of kept through the returned reference, so the comparison does
  // not depend on that reference outliving the next push.
  const std::string a = push_confirmed_fact(log, 1, FactType::kDecision, "global", "用 Rust").id;
  const FactEntry& again = push_confirmed_fact(log, 5, FactType::kDecision, "global", "用 Rust");
  EXPECT_EQ(again.id, a);
  // The first record wins: the repeat at turn 5 does not move the entry's turn.
  EXPECT_EQ(again.turn, 1u);
  EXPECT_EQ(log.entries.size(), 1u);
  push_confirmed_fact(log, 1, FactType::kDecision, "g_001", "用 Rust");
  EXPECT_EQ(log.entries.size(), 2u) << "another scope is another fact";
  const std::string h = push_fact(log, 2, FactType::kConclusion, "global", "X 不可达", FactEvidence::kHypothesis, 0).id;
  // An observation count of 0 is stored as 1.
  EXPECT_EQ(log.entries.back().observation_count, 1u);
  const std::string c = push_confirmed_fact(log, 3, FactType::kConclusion, "global", "X 不可达").id;
  EXPECT_NE(c, h);
  // Index 2 is the hypothesis, after the two "用 Rust" entries. The confirmed push of the same text
  // adds a fourth entry and links the hypothesis to it.
  EXPECT_EQ(log.entries[2].superseded_by, c);
  // Four entries were added and the duplicate used no number, so the counter stands at 4.
  EXPECT_EQ(log.next_seq, 4u);
}

TEST(FactLog, ToolPointers) {
  // Both spellings are read, a full-width comma ends an id, the repeated toolu_1 is dropped and an
  // empty call_id= gives nothing.
  EXPECT_EQ(fact_pointer_ids("a call_id=toolu_1，b anchor=tool:x-2 c call_id=toolu_1 d call_id= e"),
            (std::vector<std::string>{"toolu_1", "x-2"}));
  EXPECT_FALSE(has_tool_pointer("anchor=tool: nothing"));
  EXPECT_EQ(fact_order_number("F012"), 12u);
  // The digits must run to the end of the id, so a trailing letter gives 0, not 1.
  EXPECT_EQ(fact_order_number("F1x"), 0u);
  EXPECT_EQ(fact_order_number("none"), 0u);
}

TEST(FactLog, AvailabilityVerdictWithUnicodeClasses) {
  struct Case {
    std::string text;
    Availability want;
  };
  const std::vector<Case> cases = {
      {"连接失败", Availability::kUnavailable},
      {"服务 未  连通", Availability::kUnavailable},
      {"服务未\u3000连通", Availability::kUnavailable},  // U+3000 is white space for \s
      {"连通成功", Availability::kAvailable},
      {"接口不可用", Availability::kUnavailable},
      {"the api is DOWN now", Availability::kUnavailable},
      {"the api works", Availability::kAvailable},
      {"network ok", Availability::kAvailable},
      {"lookup of okapi done", Availability::kNone},  // ok inside a word is no match
      // CJK letters are word characters under Unicode rules, so \b does not fire between them and
      // an ASCII word; with spaces it does.
      {"服务器ok了", Availability::kNone},
      {"服务器 ok 了", Availability::kAvailable},
      {"已经down掉", Availability::kNone},
      {"cooldown set", Availability::kNone},
      {"nothing to say", Availability::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(availability_verdict(c.text), c.want) << c.text;
  // A byte that is not valid UTF-8 must not stop the words after it from being matched.
  EXPECT_EQ(availability_verdict(std::string("bad \xff bytes failed")), Availability::kUnavailable);
}

TEST(FactLog, ResourceKeys) {
  // User info, path and query are dropped, the host is lower-cased and the port stays in the key.
  EXPECT_EQ(resource_keys("https://user:pw@API.Example.COM:8443/v1/x?q=1 unreachable"),
            (std::vector<std::string>{"api.example.com:8443"}));
  EXPECT_EQ(resource_keys("see src/main.rs:42 and localhost:8080 works"), (std::vector<std::string>{"localhost:8080"}));
  // URL hosts are listed before host:port pairs, even though the pair comes first in this text.
  EXPECT_EQ(resource_keys("10.0.0.1:22 与 http://a.b/c。"), (std::vector<std::string>{"a.b", "10.0.0.1:22"}));
  EXPECT_TRUE(resource_keys("config.yaml:3").empty());
}

// Fills in an entry directly, without the numbering or de-duplication of a push.
FactEntry fact(std::string id, std::uint32_t turn, std::string content, std::string scope = "global",
               FactType type = FactType::kConclusion) {
  FactEntry f;
  f.id = std::move(id);
  f.turn = turn;
  f.content = std::move(content);
  f.scope = std::move(scope);
  f.type = type;
  return f;
}

TEST(FactLog, ConflictGroupsNeedBothVerdicts) {
  // localhost:8080 has both verdicts. The x.io facts are all unavailable, so they form no group.
  std::vector<FactEntry> facts = {fact("F001", 1, "localhost:8080 连通成功"),
                                  fact("F002", 3, "localhost:8080 连接失败"), fact("F003", 3, "https://x.io 不可达"),
                                  fact("F004", 4, "x.io:443 无法访问"), fact("F010", 3, "localhost:8080 works")};
  auto groups = conflict_groups(facts);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].resource, "localhost:8080");
  std::vector<std::string> order;
  for (const auto& f : groups[0].facts) order.push_back(f.id);
  // Turn 3 comes before turn 1, and the tie at turn 3 goes to the higher id number, 10 before 2.
  EXPECT_EQ(order, (std::vector<std::string>{"F010", "F002", "F001"}));
}

TEST(FactLog, InjectionSelection) {
  GovernanceState s = GovernanceState::fresh("m", true);
  for (int i = 0; i < 40; ++i)
    push_confirmed_fact(s.data.facts, static_cast<std::uint32_t>(40 - i), FactType::kDecision, "global",
                        "d" + std::to_string(i));
  auto sel = select_injected_facts(s, 30, 8);
  ASSERT_EQ(sel.facts.size(), 30u);
  // Turns fall as ids rise: F001 has turn 40 and F030 turn 11. With nothing pinned the result
  // therefore stays in log order.
  EXPECT_EQ(sel.facts.front().id, "F001");
  EXPECT_EQ(sel.facts.back().id, "F030");

  // One pinned fact (the newest available of a conflict group) is among them, ordered by turn.
  push_confirmed_fact(s.data.facts, 50, FactType::kConclusion, "global", "localhost:1 works");
  push_confirmed_fact(s.data.facts, 51, FactType::kConclusion, "global", "localhost:1 连接失败");
  sel = select_injected_facts(s, 30, 8);
  ASSERT_EQ(sel.facts.size(), 30u);
  EXPECT_EQ(sel.facts.back().content, "localhost:1 连接失败");
  EXPECT_EQ(sel.facts[sel.facts.size() - 2].content, "localhost:1 works");
  // The two localhost facts use 2 of the 30 places. The other 28 go to F001 to F028, turns 40 down
  // to 13.
  EXPECT_EQ(sel.facts.front().turn, 13u) << "sorted by turn ascending once pins are in";

  GovernanceState p = GovernanceState::fresh("m", true);
  for (int i = 0; i < 12; ++i)
    push_confirmed_fact(p.data.facts, 1, FactType::kConclusion, "global", "call_id=c" + std::to_string(i));
  for (int i = 0; i < 10; ++i)
    push_confirmed_fact(p.data.facts, 1, FactType::kEnvContract, "global", "env" + std::to_string(i));
  push_confirmed_fact(p.data.facts, 1, FactType::kDecision, "g_009", "not in scope");
  sel = select_injected_facts(p, 30, 8);
  // 8 environment facts plus kMaxPointerFacts (10) pointers make 18, below the limit of 30. The
  // g_009 decision is out of scope.
  ASSERT_EQ(sel.facts.size(), 18u);
  EXPECT_EQ(sel.facts.front().content, "env2");
  EXPECT_EQ(sel.facts.back().content, "call_id=c11");
  EXPECT_EQ(sel.facts[8].content, "call_id=c2");
  EXPECT_EQ(sel.env_pins_left_out, 2u);
  EXPECT_EQ(sel.pointers_left_out, 2u);
  sel = select_injected_facts(p, 0, 8);
  EXPECT_TRUE(sel.facts.empty());
  // With no places at all, the counters still report every environment fact and pointer that was
  // left out.
  EXPECT_EQ(sel.env_pins_left_out, 10u);
  EXPECT_EQ(sel.pointers_left_out, 12u);
}

TEST(FactLog, GoalFactsGetAReservedShare) {
  GovernanceState s = GovernanceState::fresh("m", true);
  s.data.goals.active_goal_id = "g_001";
  for (int i = 0; i < 5; ++i)
    push_confirmed_fact(s.data.facts, 1, FactType::kDecision, "global", "g" + std::to_string(i));
  for (int i = 0; i < 5; ++i)
    push_confirmed_fact(s.data.facts, 1, FactType::kDecision, "g_001", "a" + std::to_string(i));
  auto sel = select_injected_facts(s, 4, 8);
  std::vector<std::string> got;
  for (const auto& f : sel.facts) got.push_back(f.content);
  // Half of the 4 places go to the active goal. Filling them in plain log order would give g0 to
  // g3 and no goal fact.
  EXPECT_EQ(got, (std::vector<std::string>{"g0", "g1", "a0", "a1"}));
}

}  // namespace
}  // namespace tevra::agent::governance
