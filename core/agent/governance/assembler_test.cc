/*
 * Compares rendered layouts with literal text, so a change to the wording, the order of blocks or
 * a default budget shows up here. The layout tests build a fresh state, add facts, goals or a
 * summary, and read the resulting messages back at chosen window starts and degrade levels. The
 * anchor tests check the matching on hand-made lists first, then run ReplayAnchors on a real
 * temporary log that is rewritten between calls, so there the order of writes and calls matters.
 */
#include "core/agent/governance/assembler.h"

#include <gtest/gtest.h>

#include "core/agent/governance/fact_log.h"
#include "core/agent/governance/registry.h"
#include "core/agent/governance/test_support.h"
#include "core/json/json.h"
#include "core/session/record.h"
#include "tests/support/testing/testing.h"

namespace tevra::agent::governance {
namespace {

using namespace govtest;

// Passes no anchors, so msg_ markers made through this helper carry the message's own index. The
// anchor case below calls governed_layout directly for that reason.
GovernedLayout layout(const GovernanceState& s, std::span<const provider::Message> msgs, std::uint64_t start = 0,
                      std::uint8_t level = 0, std::optional<std::string> prompt = std::nullopt,
                      std::vector<SystemSegment> base = {}) {
  return governed_layout(s, prompt, base, msgs, start, level);
}

TEST(Layout, FreshStateHasNoBackgroundAndTheRulesSegmentFirst) {
  GovernanceState s = GovernanceState::fresh("m", true);
  std::vector<provider::Message> msgs = {user("做点事")};
  auto g = layout(s, msgs);
  ASSERT_EQ(g.layout.messages.size(), 1u);
  EXPECT_EQ(text_of(g.layout.messages[0]), "<current_request>\n做点事\n</current_request>");
  EXPECT_EQ(g.layout.system_text, std::string(kGovernanceRules));
  ASSERT_EQ(g.layout.segments.size(), 1u);
  EXPECT_EQ(g.layout.segments[0].label, "context_governance");
  // With no base segments, the prompt text becomes a segment of its own after the rules. In the
  // next case base segments are given, and they take its place.
  g = layout(s, msgs, 0, 0, "SYS");
  ASSERT_EQ(g.layout.segments.size(), 2u);
  EXPECT_EQ(g.layout.segments[1].label, "system_base");
  EXPECT_EQ(g.layout.system_text, std::string(kGovernanceRules) + "\n\nSYS");
  g = layout(s, msgs, 0, 0, "SYS", {{"a", "A", provider::CacheScope::kSession}});
  ASSERT_EQ(g.layout.segments.size(), 2u);
  EXPECT_EQ(g.layout.segments[1].label, "a");
  // An opening line and six rules without a trailing newline make seven lines, hence six line
  // breaks.
  EXPECT_EQ(std::count(kGovernanceRules.begin(), kGovernanceRules.end(), '\n'), 6);
  // Already marked: not wrapped twice.
  std::vector<provider::Message> marked = {user("<current_request>\nx\n</current_request>")};
  EXPECT_EQ(text_of(layout(s, marked).layout.messages[0]), "<current_request>\nx\n</current_request>");
}

TEST(Layout, BackgroundBlocks) {
  GovernanceState s = GovernanceState::fresh("m", true);
  s.data.current_turn = 8;
  // Recorded at turn 3 and read at turn 8, this hypothesis has age 5, just past the limit of 4, so
  // the longer label is expected.
  push_fact(s.data.facts, 3, FactType::kConclusion, "global", "外网不可达", FactEvidence::kHypothesis, 1);
  // This fact and the next make opposite claims about localhost:80. They form one group, in which
  // F003 is the newest and F002 gets the warning.
  push_fact(s.data.facts, 4, FactType::kConclusion, "global", "localhost:80 works", FactEvidence::kConfirmed, 1);
  push_fact(s.data.facts, 5, FactType::kConclusion, "global", "localhost:80 连接失败", FactEvidence::kConfirmed, 2);
  s.data.registry.outputs.push_back({"g_001.out", "g_001", "t", {{"k", "v"}}, "sum", {1, 4}, 4, {}});
  // No output is registered as g_404.out, so the expected block lists only g_001.out.
  register_new_goal(s, NewGoal{"新目标", {"g_001.out", "g_404.out"}}, 6);
  s.active_goal()->plan.push_back({"s1", "第一步", PlanStepStatus::kInProgress});
  // Exceeds the default 800 tokens at four characters each, so 3200 of the 3300 characters remain.
  s.data.summary.text = std::string(3300, 's');
  std::vector<provider::Message> msgs = {user("q")};
  auto g = layout(s, msgs);
  ASSERT_EQ(g.layout.messages.size(), 2u);
  EXPECT_EQ(g.layout.messages[0].origin, provider::MessageOrigin::kSynthetic);
  const std::string bg = text_of(g.layout.messages[0]);
  EXPECT_NE(
      bg.find(
          "- [F001][conclusion][turn3][hypothesis·未经交叉验证·已悬置5轮，建议优先验证后以新 fact 确认或推翻] 外网不可达\n"),
      std::string::npos);
  EXPECT_NE(
      bg.find("- [F002][conclusion][turn4] localhost:80 works ⚠[与更新的 F003 同资源矛盾，本条更旧，勿据此行动]\n"),
      std::string::npos);
  EXPECT_NE(
      bg.find(
          "  - 资源 localhost:80: [F003][turn5] localhost:80 连接失败 ←最新 | [F002][turn4] localhost:80 works（旧，可能已失效）\n"),
      std::string::npos);
  EXPECT_NE(
      bg.find(
          "</facts>\n\n<goal_state>\n当前目标: 新目标 (id=g_001, status=Active)\n计划进度:\n  [in_progress] s1: 第一步\n"
          "依赖产出:\n  - g_001.out: sum | payload={\"k\":\"v\"}\n</goal_state>\n\n<conversation_summary>\n"),
      std::string::npos);
  EXPECT_NE(bg.find(std::string(3200, 's') + "\n[...摘要超预算已截断，完整内容见 Archive...]\n</conversation_summary>"),
            std::string::npos);
  // One turn earlier the hypothesis has age 4 and keeps the short label.
  s.data.current_turn = 7;
  EXPECT_NE(text_of(layout(s, msgs).layout.messages[0]).find("[turn3][hypothesis·未经交叉验证] 外网不可达"),
            std::string::npos);
  // Level 5 elides every payload.
  EXPECT_NE(text_of(layout(s, msgs, 0, 5).layout.messages[0])
                .find("  - g_001.out: sum (payload 超预算，完整内容见 Archive 原文 anchor=turn_1..turn_4)\n"),
            std::string::npos);
  // No goal has this id, so the whole goal block must vanish.
  s.data.goals.active_goal_id = "g_777";
  EXPECT_EQ(text_of(layout(s, msgs).layout.messages[0]).find("<goal_state>"), std::string::npos);
}

TEST(Layout, FoldsOlderPastesAndToolResults) {
  GovernanceState s = GovernanceState::fresh("m", true);
  // Opens with a blank line that the preview has to skip. The preview then holds the 11 characters
  // of "first line " and 69 of the p's, 80 in all.
  const std::string paste = "\n  first line " + std::string(100, 'p') + "\n" + std::string(8000, 'x');
  // The sizes sit around the limits: 8000 characters of user text are just allowed, 1001
  // characters of tool result are still whole at 500 a side, and 1002 are the first to be cut. The
  // read_file result is far longer but exempt, and the last message repeats the paste inside the
  // recent part.
  std::vector<provider::Message> msgs = {user(std::string(8000, 'k')),
                                         user(paste),
                                         call("t1", "grep"),
                                         result("t1", std::string(1001, 'a')),
                                         call("t2", "grep"),
                                         result("t2", std::string(500, 'h') + "mm" + std::string(500, 't')),
                                         call("t3", "read_file"),
                                         result("t3", std::string(5000, 'f')),
                                         assistant("ok"),
                                         user("now " + paste)};
  auto g = layout(s, msgs);
  const auto& out = g.layout.messages;
  ASSERT_EQ(out.size(), msgs.size());
  EXPECT_EQ(text_of(out[0]), std::string(8000, 'k'));
  EXPECT_EQ(text_of(out[1]), "[长粘贴已折叠：first line " + std::string(69, 'p') +
                                 "…，anchor=msg_1，完整原文可用 expand_output(id=\"msg_1\") 回捞]");
  auto res = [&](std::size_t i) {
    return provider::tool_result_content_text(std::get<pb::ToolResult>(out[i].content[0]).content);
  };
  EXPECT_EQ(res(3), std::string(1001, 'a'));
  EXPECT_EQ(res(5), std::string(500, 'h') + "\n[...truncated 2 chars, anchor=tool:t2...]\n" + std::string(500, 't'));
  EXPECT_EQ(res(7), std::string(5000, 'f'));
  EXPECT_TRUE(text_of(out[9]).starts_with("<current_request>\nnow \n")) << "the last messages stay whole";
  // Level 4 keeps only the last message whole and trims results to 125 characters a side.
  auto g4 = layout(s, msgs, 0, 4);
  // The result that stayed whole at level 0 is now cut: 1001 less twice 125 leaves 751.
  EXPECT_TRUE(provider::tool_result_content_text(std::get<pb::ToolResult>(g4.layout.messages[3].content[0]).content)
                  .starts_with(std::string(125, 'a') + "\n[...truncated 751 chars, anchor=tool:t1...]"));
  // Anchors from the replay map name the folded paste.
  std::vector<std::uint64_t> anchors(msgs.size(), 0);
  // Only this entry matters, because message 1 is the only text that gets folded.
  anchors[1] = 42;
  auto ga = governed_layout(s, std::nullopt, {}, msgs, 0, 0, anchors);
  EXPECT_NE(text_of(ga.layout.messages[1]).find("anchor=msg_42"), std::string::npos);
}

TEST(Layout, RequestSnapshotWhenTheRequestLeftTheWindow) {
  GovernanceState s = GovernanceState::fresh("m", true);
  // Two user requests, so the test can tell the nearest one from the oldest. The spaces around the
  // task must be gone in the snapshot.
  std::vector<provider::Message> msgs = {user("old"),        assistant("a"),    user("  the task  "),
                                         call("t1", "grep"), result("t1", "r"), call("t2", "grep"),
                                         result("t2", "r")};
  EXPECT_FALSE(layout(s, msgs, 0).snapshot);
  EXPECT_FALSE(layout(s, msgs, 2).snapshot) << "the request is still in the window";
  // The window holds just the second call and its result. The walk back from index 5 passes the
  // first call and its result and stops at the task, index 2.
  auto g = layout(s, msgs, 5);
  ASSERT_TRUE(g.snapshot);
  EXPECT_EQ(g.snapshot->source_index, 2u);
  EXPECT_FALSE(g.snapshot->truncated);
  EXPECT_EQ(
      text_of(g.layout.messages.back()),
      "<current_request_snapshot>\n当前仍在执行以下用户请求。该原始请求已因单轮内上下文压缩移出逐字 recent window；这不是新的用户输入，"
      "不要复述、重新询问或重启任务。请结合前面的最新工具结果继续推进。\n\nthe task\n</current_request_snapshot>");
  msgs[2] = user(std::string(9000, 'r'));
  // Level 7 lowers the request budget from 2048 to 512 tokens, so 1024 characters stay at each end
  // and 9000 less 2048 gives the 6952 in the marker.
  g = layout(s, msgs, 5, 7);
  ASSERT_TRUE(g.snapshot);
  EXPECT_TRUE(g.snapshot->truncated);
  EXPECT_NE(
      text_of(g.layout.messages.back())
          .find(
              std::string(1024, 'r') +
              "\n[...原始请求中段已截断 6952 chars，完整原文 anchor=msg_2，可用 expand_output(id=\"msg_2\") 回捞...]\n"),
      std::string::npos);
}

// Messages before the window that no summary stands for (a fold that failed, or fell short) are
// named as left out, in a note that opens the request with a user message even when the window
// begins with an answer of the model's; the part a summary covers needs no note.
TEST(Layout, AWindowThatLeavesMessagesOutOpensWithANote) {
  // Roles alternate from a user message, so a window start of 1 or 3 begins at an answer and only
  // the background message can open the request as the user.
  std::vector<provider::Message> msgs = {user("q0"), assistant("a0"), user("q1"), assistant("a1"), user("q2")};
  struct Case {
    const char* what;
    std::uint64_t summarized_through;
    std::string summary;
    std::uint64_t window_start;
    std::optional<std::string> note;  // the note's count sentence, when there is one
  };
  // The expected count is the window start less the part a summary covers: 3 - 0, 1 - 0 and 3 - 1.
  // The last two cases leave nothing uncovered and expect no note.
  const std::vector<Case> cases = {
      {"nothing folded, the window at an answer", 0, "", 3, "3 earlier messages of this conversation are left out"},
      {"nothing folded, one message before the window", 0, "", 1, "1 earlier message of this conversation is left out"},
      {"a fold that fell short of the window", 1, "the first question", 3,
       "2 earlier messages of this conversation are left out"},
      {"a summary of everything before the window", 3, "the first questions", 3, std::nullopt},
      {"the whole conversation in the window", 0, "", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GovernanceState s = GovernanceState::fresh("m", true);
    s.data.summarized_through = c.summarized_through;
    s.data.summary.text = c.summary;
    auto g = layout(s, msgs, c.window_start);
    ASSERT_FALSE(g.layout.messages.empty());
    EXPECT_EQ(g.layout.messages[0].role, provider::Role::kUser);
    const std::string head = text_of(g.layout.messages[0]);
    if (c.note) {
      EXPECT_TRUE(head.starts_with("<omitted_history>\n" + *c.note)) << head;
    } else {
      EXPECT_EQ(head.find("<omitted_history>"), std::string::npos) << head;
    }
  }
}

TEST(Layout, DegradeBudgets) {
  GovernanceSettings d;
  // Level 3 divides only the summary budget, 800 to 200; the tool result budget stays at 500 until
  // level 4.
  auto l3 = degrade_context_budgets(d, 3);
  EXPECT_EQ(l3.compaction_max_tokens, 200u);
  EXPECT_EQ(l3.tool_result_keep_chars, 500u);
  auto l7 = degrade_context_budgets(d, 7);
  EXPECT_EQ(l7.tool_result_keep_chars, 125u);
  EXPECT_EQ(l7.keep_recent_messages, 1u);
  EXPECT_EQ(l7.payload_budget_tokens, 0u);
  EXPECT_EQ(l7.max_facts, 10u);
  EXPECT_EQ(l7.max_env_pins, 4u);
  EXPECT_EQ(l7.request_budget_tokens, 512u);
  // A quarter would be 250, which is below the floor of 256.
  d.request_budget_tokens = 1000;
  EXPECT_EQ(degrade_context_budgets(d, 7).request_budget_tokens, 256u);
  EXPECT_EQ(degrade_context_budgets(d, 2).compaction_max_tokens, 800u);
}

TEST(Anchors, FollowTheReplayNotTheMemoryList) {
  // Memory after a compaction rewrite: a summary message and the kept tail.
  std::vector<provider::Message> replayed = {user("a"), assistant("b"), user("c"), assistant("d"), user("paste")};
  // The summary message has no counterpart and keeps index 0, while the kept tail shifts by one
  // against the replay.
  std::vector<provider::Message> memory = {user("[summary]"), user("c"), assistant("d"), user("paste")};
  EXPECT_EQ(match_replay_indices(memory, replayed), (std::vector<std::uint64_t>{0, 2, 3, 4}));
  // A thinking-only answer that the replay does not hold, and two user records merged by replay.
  provider::Message thinking;
  thinking.role = provider::Role::kAssistant;
  thinking.content.push_back(pb::Thinking{"hmm", std::nullopt});
  // x and y both map to the merged message 1, since the backward search may stay on the index it
  // last matched. The thinking message has no text to compare and keeps its own index, which is
  // also 1.
  std::vector<provider::Message> mem2 = {user("q"), thinking, user("x"), user("y"), assistant("z")};
  provider::Message merged = user("x");
  merged.content.push_back(pb::Text{"y"});
  std::vector<provider::Message> rep2 = {user("q"), merged, assistant("z")};
  EXPECT_EQ(match_replay_indices(mem2, rep2), (std::vector<std::uint64_t>{0, 1, 1, 1, 2}));
  EXPECT_EQ(message_turn_numbers(mem2), (std::vector<std::uint64_t>{0, 1, 2, 2, 3}));
}

}  // namespace
}  // namespace tevra::agent::governance

namespace tevra::agent::governance {
namespace {

using namespace govtest;

TEST(Anchors, ReplayIsReadIncrementallyAndRestartsAfterAClear) {
  tevra::testing::TempDir dir;
  const auto log = dir / "s.jsonl";
  // Gives a record without its line break; the writes below add it, because an unfinished line is
  // not read.
  auto line = [](const session::SessionRecord& r) { return *session::session_record_serialize_to_vec(r); };
  const std::string a = line(session::rec::UserMessage{{}, "a", {}, session::MessageOrigin::kUserInput});
  const std::string b = line(session::rec::AssistantText{{}, "b"});
  const std::string c = line(session::rec::UserMessage{{}, "c", {}, session::MessageOrigin::kUserInput});
  tevra::testing::write_file(log, a + "\n" + b + "\n");
  ReplayAnchors anchors(log);
  std::vector<provider::Message> mem = {user("a"), assistant("b"), user("c")};
  EXPECT_EQ(anchors.anchors_for(mem), (std::vector<std::uint64_t>{0, 1, 2}));
  // A half-written line is left for later; the finished one is read.
  tevra::testing::write_file(log,
                             a + "\n" + b + "\n" + line(session::rec::Cleared{}) + "\n" + c + "\n" + b.substr(0, 5));
  // The replay after the clear holds only c, so c becomes number 0. x has no match and keeps its
  // own index 0.
  std::vector<provider::Message> after_clear = {user("x"), user("c")};
  EXPECT_EQ(anchors.anchors_for(after_clear), (std::vector<std::uint64_t>{0, 0}));
  // The start of the file repeats the earlier bytes exactly, as an appended log would, and the
  // line that was cut off before is now complete.
  tevra::testing::write_file(
      log, a + "\n" + b + "\n" + line(session::rec::Cleared{}) + "\n" + c + "\n" + b + "\n" + a + "\n");
  std::vector<provider::Message> more = {user("c"), assistant("b"), user("a")};
  EXPECT_EQ(anchors.anchors_for(more), (std::vector<std::uint64_t>{0, 1, 2}));
}

TEST(Anchors, NeededOnlyForFoldedPastesAndSnapshots) {
  GovernanceState s = GovernanceState::fresh("m", true);
  // The long answer at index 1 must not count, since only user texts are folded as pastes; the
  // paste at index 2 must.
  std::vector<provider::Message> msgs = {user("q"), assistant(std::string(9000, 'a')), user(std::string(9000, 'p')),
                                         assistant("x"), user("y")};
  EXPECT_TRUE(layout_needs_anchors(s, msgs, 0, 0));
  EXPECT_FALSE(layout_needs_anchors(s, msgs, 3, 0)) << "the paste is outside the window, the request inside";
  msgs[2] = user("short");
  EXPECT_FALSE(layout_needs_anchors(s, msgs, 0, 0));
  // Nothing here is long, but the task lies before the window and no request is inside it, so the
  // snapshot alone calls for an anchor.
  std::vector<provider::Message> tail = {user("task"), call("t", "grep"), result("t", "r")};
  EXPECT_TRUE(layout_needs_anchors(s, tail, 1, 0));
}

}  // namespace
}  // namespace tevra::agent::governance
