/*
 * Pins down the snapshot text from both sides: the exact JSON written for a state and the exact
 * message and column for each rejected input. States are filled by hand or through the fact log's
 * push functions, written, read back and compared whole, so a non-default member lost on either
 * side breaks the equality. Payload depth and id numbering are tested at their limits.
 */
#include "core/agent/governance/state.h"

#include <gtest/gtest.h>

#include "core/agent/governance/fact_log.h"

namespace tevra::agent::governance {
namespace {

TEST(Snapshot, FreshStateWritesItsNineMembers) {
  auto text = write_snapshot_text(GovernanceSnapshot{});
  ASSERT_TRUE(text.has_value());
  // The two absent optionals differ in form: no active goal is written as null, while a summary
  // without covers_turns drops the member.
  EXPECT_EQ(*text,
            R"({"facts":{"entries":[],"next_seq":0},"goals":{"goals":[],"active_goal_id":null,"next_seq":0},)"
            R"("registry":{"outputs":[]},"summary":{"text":"","version":0},"summarized_through":0,)"
            R"("consecutive_completed":{},"pending_outputs":{},"current_turn":0,"hypothesis_verify_cooldown":{}})");
  auto back = read_snapshot_text(*text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, GovernanceSnapshot{});
  // At the top level any member may be missing and keeps its default. Inside a part the reader is
  // stricter: facts without next_seq is refused in StrictReaderRejections.
  for (std::string_view t : {"{}", " {\"x\":1,\"y\":[{}]} "}) {
    auto r = read_snapshot_text(t);
    ASSERT_TRUE(r.has_value()) << t;
    EXPECT_EQ(*r, GovernanceSnapshot{});
  }
}

TEST(Snapshot, FullStateRoundTripsAndOmitsDefaults) {
  GovernanceSnapshot s;
  push_confirmed_fact(s.facts, 1, FactType::kDecision, "global", "用 PostgreSQL");
  push_fact(s.facts, 2, FactType::kConclusion, "g_001", "API 不可达", FactEvidence::kHypothesis, 3);
  s.facts.entries[0].superseded_by = "F002";
  Goal g;
  g.id = "g_001";
  g.title = "登录";
  g.status = GoalStatus::kSuspectedDone;
  g.plan.push_back({"s1", "写表单", PlanStepStatus::kInProgress});
  g.suspected_done_at = 4;
  s.goals.goals.push_back(g);
  s.goals.active_goal_id = "g_001";
  s.goals.next_seq = 1;
  // Each inner pair starts with a string, so the braces build a JSON object. nlohmann::json sorts
  // object keys, hence a before b in the text expected below.
  s.registry.outputs.push_back({"g_000.out", "g_000", "t", {{"b", 1}, {"a", {1, 2}}}, "sum", {1, 3}, 3, {"g_001"}});
  s.summary = {"摘要", TurnRange{0, 4}, 2};
  // 2^32 is one past the u32 range, so it comes back intact only if summarized_through is read as
  // 64 bits.
  s.summarized_through = 4294967296ull;
  s.consecutive_completed["g_001"] = 1;
  s.pending_outputs["g_001"] = {"out", nlohmann::json::array({1, "x"})};
  s.current_turn = 9;
  s.hypothesis_verify_cooldown["F002"] = 7;
  auto text = write_snapshot_text(s);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(
      text->find(
          R"({"id":"F001","turn":1,"type":"decision","scope":"global","content":"用 PostgreSQL","superseded_by":"F002"})"),
      std::string::npos);
  EXPECT_NE(text->find(R"("evidence":"hypothesis","observation_count":3})"), std::string::npos);
  EXPECT_NE(text->find(R"("payload":{"a":[1,2],"b":1})"), std::string::npos);
  EXPECT_NE(text->find(R"("covers_turns":[0,4])"), std::string::npos);
  auto back = read_snapshot_text(*text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, s);
  // A confirmed fact seen once is written with exactly five members.
  FactLog log;
  push_confirmed_fact(log, 0, FactType::kConstraint, "global", "c");
  GovernanceSnapshot one;
  one.facts = log;
  // The closing brace right after content matters: evidence or observation_count, if written,
  // would stand before it.
  EXPECT_NE(
      write_snapshot_text(one)->find(R"({"id":"F001","turn":0,"type":"constraint","scope":"global","content":"c"})"),
      std::string::npos);
}

TEST(Snapshot, StrictReaderRejections) {
  // Four containers already enclose the value of x, so the 124th bracket opens level 128, the
  // first one refused. The text before the brackets has 29 characters, which gives column 29 + 124
  // = 153. Since x is an unknown key, the limit covers skipped values too.
  std::string deep(127, '[');
  deep += std::string(127, ']');
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"current_turn":1,"current_turn":2})", "duplicate field `current_turn` at line 1 column 32"},
      {R"({"facts":{"entries":[]}})", "missing field `next_seq` at line 1 column 23"},
      {R"({"goals":{"goals":[{"id":"g_001","title":"t","status":"Active","created_turn":0}],"next_seq":1}})",
       "unknown variant `Active`, expected one of `active`, `suspended`, `suspected_done`, `done`, `archived` at line 1 column 62"},
      {R"({"facts":{"entries":[{"id":"F1","turn":-1,"type":"decision","scope":"global","content":"c"}],"next_seq":1}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 41"},
      {R"({"facts":{"entries":[{"id":"F1","turn":4294967296,"type":"decision","scope":"global","content":"c"}],"next_seq":1}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 49"},
      {R"({"current_turn":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 19"},
      {R"({"current_turn":1} x)", "trailing characters at line 1 column 20"},
      {R"({"registry":{"outputs":[{"x":)" + deep + "}]}}", "recursion limit exceeded at line 1 column 153"},
  };
  for (const auto& c : cases) {
    auto r = read_snapshot_text(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
  // Inside the maps a later key replaces an earlier one.
  auto m = read_snapshot_text(R"({"consecutive_completed":{"g_001":1,"g_001":2}})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->consecutive_completed.at("g_001"), 2u);
}

TEST(Snapshot, DeepPayloadIsKeptAsTextSoTheSnapshotStaysReadable) {
  nlohmann::json deep = 1;
  for (int i = 0; i < 200; ++i) deep = nlohmann::json::array({deep});
  nlohmann::json at_limit = 1;
  // The number inside adds no depth, so 123 arrays around it are just within the limit and come
  // back unchanged.
  for (int i = 0; i < kMaxPayloadDepth; ++i) at_limit = nlohmann::json::array({at_limit});
  EXPECT_EQ(bound_payload_depth(at_limit), at_limit);
  nlohmann::json bounded = bound_payload_depth(deep);
  ASSERT_TRUE(bounded.is_string());
  EXPECT_EQ(nlohmann::json::parse(bounded.get<std::string>()), deep);

  GovernanceSnapshot s;
  s.registry.outputs.push_back({"g_001.out", "g_001", "t", at_limit, "s", {}, 0, {}});
  auto text = write_snapshot_text(s);
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(read_snapshot_text(*text).has_value()) << "a payload of the largest kept depth reads back";
  // Set directly, without bound_payload_depth: 124 levels plus the four containers around a
  // payload make 128. With at_limit the sum is 127, which still reads.
  s.registry.outputs[0].payload = nlohmann::json::array({at_limit});
  EXPECT_FALSE(read_snapshot_text(*write_snapshot_text(s)).has_value()) << "one level more would not";
}

TEST(Ids, MintedFromTheCounter) {
  EXPECT_EQ(format_seq_id("F", 1), "F001");
  EXPECT_EQ(format_seq_id("F", 1000), "F1000");
  EXPECT_EQ(format_seq_id("g_", 10), "g_010");
  FactLog log;
  // next_seq is the last number used, so the push raises 999 first and mints F1000. Three digits
  // are a minimum width, not a cap.
  log.next_seq = 999;
  EXPECT_EQ(push_confirmed_fact(log, 0, FactType::kDecision, "global", "x").id, "F1000");
}

}  // namespace
}  // namespace tevra::agent::governance
