#include "core/agent/governance/compactor.h"

#include <gtest/gtest.h>

#include "core/agent/governance/fact_log.h"
#include "core/agent/governance/test_support.h"
#include "core/agent/governance/text.h"

namespace tevra::agent::governance {
namespace {

using namespace govtest;

TEST(Compaction, InputTextAndRequestShape) {
  GovernanceState s = GovernanceState::fresh("m", true);
  std::vector<provider::Message> msgs = {user("hi"), assistant("yo")};
  EXPECT_FALSE(compaction_input(s, msgs, 0).has_value());
  s.data.summarized_through = 2;
  EXPECT_FALSE(compaction_input(s, msgs, 1).has_value());
  s.data.summarized_through = 0;
  s.data.summary.text = "  ";
  auto in = compaction_input(s, msgs, 2);
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(compaction_user_text(*in),
            "【已确认事实】\n(无)\n\n【已有摘要】\n(空)\n\n【新增对话片段】\n[user] hi\n[assistant] yo");
  auto r = compaction_request(*in, "cm", 800);
  EXPECT_EQ(r.model, "cm");
  EXPECT_EQ(r.max_tokens, 800u);
  EXPECT_TRUE(r.tools.empty());
  EXPECT_TRUE(r.system_segments.empty());
  // Fifteen lines: the heading, thirteen rules in order, the closing line.
  auto lines = std::count(kCompactionSystemText.begin(), kCompactionSystemText.end(), '\n') + 1;
  EXPECT_EQ(lines, 15);
  std::size_t pos = 0;
  for (std::string_view rule : {"\n1. ", "\n1a. ", "\n2. ", "\n3. ", "\n4. ", "\n5. ", "\n6. ", "\n7. ", "\n8. ",
                                "\n9. ", "\n10. ", "\n11. ", "\n12. ", "\n只输出 JSON，不要任何额外文字。"}) {
    std::size_t at = kCompactionSystemText.find(rule, pos);
    ASSERT_NE(at, std::string_view::npos) << rule;
    pos = at + 1;
  }
  EXPECT_TRUE(kCompactionSystemText.ends_with("只输出 JSON，不要任何额外文字。"));
}

TEST(Compaction, DialogueCutsLongThinking) {
  provider::Message m;
  m.role = provider::Role::kAssistant;
  m.content.push_back(pb::Thinking{std::string(2401, 'a'), std::nullopt});
  m.content.push_back(pb::ToolUse{"t1", "grep", nlohmann::json::object()});
  std::vector<provider::Message> msgs = {m, result("t1", "found")};
  std::string d = compaction_dialogue_text(msgs);
  EXPECT_EQ(d,
            "[assistant thinking] " + std::string(2401, 'a') + "\n[assistant] (tool_use: grep)\n[tool_result] found\n");
  std::string t = std::string(600, 'h') + std::string(2, 'm') + std::string(1800, 't');
  msgs[0].content[0] = pb::Thinking{t, std::nullopt};
  d = compaction_dialogue_text(std::span(msgs).first(1));
  EXPECT_EQ(d, "[assistant thinking] " + std::string(600, 'h') +
                   "\n[...thinking truncated 2 chars; conclusions/decisions kept below...]\n" + std::string(1800, 't') +
                   "\n[assistant] (tool_use: grep)\n");
}

TEST(Compaction, ReplyParsing) {
  auto failed = parse_compaction_reply("no json", "old");
  EXPECT_TRUE(failed.failed);
  EXPECT_EQ(failed.summary, "old");
  EXPECT_TRUE(parse_compaction_reply(R"({"facts":[]})", "old").failed);
  auto o = parse_compaction_reply(R"(好的 {"facts":{"x":1},"summary":"  新摘要 "} 完)", "old");
  EXPECT_FALSE(o.failed);
  EXPECT_EQ(o.summary, "新摘要");
  EXPECT_TRUE(o.facts.empty());
  o = parse_compaction_reply(
      R"({"summary":"s","facts":[
        {"type":"Decision","scope":"global","content":"dropped"},
        {"type":"decision","scope":1,"content":"dropped"},
        {"type":"decision","scope":"global","content":"  "},
        {"type":"decision","scope":" g_001 ","content":" 用 A ","supersedes":[" F001 ",2,""],"observation_count":0},
        {"type":"env_contract","scope":"","content":"c","evidence":"hypothesis","observation_count":5000000000}]})",
      "");
  ASSERT_EQ(o.facts.size(), 2u);
  EXPECT_EQ(o.facts[0], (CompactedFact{FactType::kDecision, "g_001", "用 A", {"F001"}, FactEvidence::kConfirmed, 1}));
  EXPECT_EQ(o.facts[1].observation_count, 4294967295u);
  EXPECT_EQ(o.facts[1].evidence, FactEvidence::kHypothesis);
}

TEST(Compaction, Demotion) {
  struct Case {
    FactType type;
    std::string content;
    std::uint32_t count;
    bool demoted;
  };
  const std::vector<Case> cases = {
      {FactType::kConclusion, "API 不可用", 1, true},     {FactType::kConclusion, "API 不可用", 3, false},
      {FactType::kConclusion, "API 疑似不可用", 3, true}, {FactType::kConstraint, "不可能也不可能", 1, false},
      {FactType::kConstraint, "可能要换库", 1, true},     {FactType::kConstraint, "尽可能少改", 1, false},
      {FactType::kConclusion, "it might fail", 5, true},  {FactType::kConclusion, "mighty fine", 1, false},
      {FactType::kConclusion, "容器无外网", 1, true},     {FactType::kDecision, "API 疑似不可用", 1, false},
      {FactType::kConclusion, "构建通过", 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(should_demote(c.type, c.content, c.count), c.demoted) << c.content;
}

TEST(Compaction, ApplyMergesFactsSummaryAndPointers) {
  GovernanceState s = GovernanceState::fresh("m", true);
  push_confirmed_fact(s.data.facts, 1, FactType::kDecision, "global", "用 A");
  push_confirmed_fact(s.data.facts, 1, FactType::kConclusion, "global", "见 call_id=big2");
  std::vector<provider::Message> msgs = {user("u"),
                                         call("big", "grep"),
                                         result("big", std::string(4096, 'x')),
                                         call("small", "grep"),
                                         result("small", std::string(4095, 'x')),
                                         call("big2", "grep"),
                                         result("big2", std::string(5000, 'y')),
                                         user("now")};
  CompactionOutcome o;
  o.summary = "S";
  o.facts.push_back({FactType::kDecision, "", "改用 B", {"F001", "F999"}, FactEvidence::kConfirmed, 1});
  o.facts.push_back({FactType::kConclusion, "", "重复指针 anchor=tool:big2", {}, FactEvidence::kConfirmed, 1});
  EXPECT_TRUE(apply_compaction(s, 4, msgs, 7, o));
  const auto& e = s.data.facts.entries;
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].superseded_by, "F003");
  EXPECT_EQ(e[2].content, "改用 B");
  EXPECT_EQ(e[2].scope, "global");
  EXPECT_EQ(
      e[3].content,
      "工具结果（call_id=big，约 4096 字节）已滚出近期窗口；需要完整内容时用 expand_output(anchor=tool:big) 回捞。摘要：" +
          std::string(160, 'x'));
  EXPECT_EQ(s.data.summary.text, "S");
  EXPECT_EQ(s.data.summary.version, 1u);
  EXPECT_EQ(s.data.summary.covers_turns, (TurnRange{0, 4}));
  EXPECT_EQ(s.data.summarized_through, 7u);
}

TEST(Compaction, FailedPassKeepsTheSpanUntilItFailsTwice) {
  GovernanceState s = GovernanceState::fresh("m", true);
  s.data.summary.text = "old";
  std::vector<provider::Message> msgs = {user("a"), assistant("b"), user("c"), assistant("d"), user("e")};
  EXPECT_FALSE(apply_compaction(s, 1, msgs, 2, failed_compaction("old")));
  EXPECT_EQ(s.data.summarized_through, 0u);
  EXPECT_EQ(s.data.summary.version, 0u);
  // A success in between resets the count.
  CompactionOutcome ok;
  ok.summary = "new";
  EXPECT_TRUE(apply_compaction(s, 2, msgs, 2, ok));
  EXPECT_EQ(s.data.summarized_through, 2u);
  EXPECT_FALSE(apply_compaction(s, 3, msgs, 4, failed_compaction("new")));
  EXPECT_EQ(s.data.summarized_through, 2u);
  // The second consecutive failure of the same span (its end may have moved) gives it up.
  EXPECT_TRUE(apply_compaction(s, 4, msgs, 5, failed_compaction("new")));
  EXPECT_EQ(s.data.summarized_through, 5u);
  EXPECT_EQ(s.data.summary.version, 2u);
  EXPECT_EQ(s.data.summary.text, "new");
}

TEST(Compaction, IncrementalPassFallsBackOnEveryFailure) {
  GovernanceState s = GovernanceState::fresh("m", true);
  std::vector<provider::Message> msgs = {user("a"), assistant("b")};
  auto in = *compaction_input(s, msgs, 2);
  QueueProvider p;
  p.compaction_replies = {"!error", "garbage", R"({"summary":"ok","facts":[]})"};
  EXPECT_TRUE(incremental_compaction(in, p, "m", 800, async::CancelToken()).failed);
  EXPECT_TRUE(incremental_compaction(in, p, "m", 800, async::CancelToken()).failed);
  EXPECT_EQ(incremental_compaction(in, p, "m", 800, async::CancelToken()).summary, "ok");
  async::CancelToken cancelled;
  cancelled.cancel();
  EXPECT_TRUE(incremental_compaction(in, p, "m", 800, cancelled).failed);
}

TEST(IntraTurn, CutNeverSplitsCallsFromResults) {
  GovernanceState s = GovernanceState::fresh("m", true);
  QueueProvider p;
  p.compaction_replies = {R"({"summary":"folded","facts":[]})", "!error"};
  const std::string big(4000, 'z');  // 1000 tokens a message
  std::vector<provider::Message> msgs = {user("go " + big), call("a", "grep"), result("a", big), assistant(big),
                                         call("b", "grep"), result("b", big),  user("more")};
  IntraTurnContext ctx;
  ctx.state = &s;
  ctx.model = &p;
  ctx.messages = msgs;
  ctx.from = 0;
  ctx.threshold = 0;
  EXPECT_EQ(intra_turn_compaction(ctx), 0u);
  ctx.threshold = 100000;
  EXPECT_EQ(intra_turn_compaction(ctx), 0u);
  ctx.threshold = 2000;  // half 1000: the first candidate whose tail fits is the final user prompt
  EXPECT_EQ(intra_turn_compaction(ctx), 6u);
  EXPECT_EQ(s.data.summarized_through, 6u);
  EXPECT_EQ(s.data.summary.text, "folded");
  // A failed pass still moves the live tail, but not the summary mark.
  ctx.from = 0;
  s.data.summarized_through = 0;
  ctx.threshold = 2;
  EXPECT_EQ(intra_turn_compaction(ctx), 6u);
  EXPECT_EQ(s.data.summarized_through, 0u);
  // Only tool results after the first message: no candidate.
  std::vector<provider::Message> only = {call("c", "grep"), result("c", big)};
  ctx.messages = only;
  ctx.threshold = 1;
  EXPECT_EQ(intra_turn_compaction(ctx), 0u);
}

}  // namespace
}  // namespace tevra::agent::governance
