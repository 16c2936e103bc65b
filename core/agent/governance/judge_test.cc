/*
 * Checks the judge's input text, the lenient reading of its reply, and a whole turn preparation.
 * The Judge tests call the helpers directly on hand-built messages and reply strings. The
 * PrepareTurn tests load a QueueProvider with canned judge and compaction replies, run
 * prepare_turn once per state, and then inspect the state it changed through the pointer in the
 * context. Several expectations compare whole strings, so a change to the prompt's wording or
 * layout has to be made here as well.
 */
#include "core/agent/governance/judge.h"

#include <gtest/gtest.h>

#include "core/agent/governance/fact_log.h"
#include "core/agent/governance/test_support.h"
#include "core/agent/governance/text.h"

namespace tevra::agent::governance {
namespace {

using namespace govtest;

// Prompts sit at even indexes, so with eight of them the eighth-last is index 0. The blank,
// synthetic and hook-feedback messages do not count and leave the window at 0. "p8" is the ninth
// real prompt, which moves the start to "p1" at index 2.
TEST(Judge, RecentWindowCountsRealUserPrompts) {
  std::vector<provider::Message> msgs;
  for (int i = 0; i < 8; ++i) {
    msgs.push_back(user("p" + std::to_string(i)));
    msgs.push_back(assistant("a"));
  }
  EXPECT_EQ(recent_window_start(msgs, 8), 0u);
  msgs.push_back(user("  "));
  msgs.push_back(user("s", provider::MessageOrigin::kSynthetic));
  msgs.push_back(user("h", provider::MessageOrigin::kHookFeedback));
  EXPECT_EQ(recent_window_start(msgs, 8), 0u);
  msgs.push_back(user("p8"));
  EXPECT_EQ(recent_window_start(msgs, 8), 2u);
}

TEST(Judge, InputShowsGoalsDialogueSkillsAndHypothesis) {
  GovernanceState s = GovernanceState::fresh("m", true);
  // The grep call and its result leave no line in the dialogue; a skill call does, and one without
  // a name argument is shown as (unknown).
  std::vector<provider::Message> msgs = {user("做个登录"),    call("t1", "skill", {{"name", "web"}}),
                                         call("t2", "skill"), call("t3", "grep"),
                                         result("t3", "r"),   assistant("好")};
  std::string in = judge_input(s, msgs, std::nullopt, "继续");
  EXPECT_EQ(
      in,
      "当前目标列表：\n(无)\n\n最近对话：\n[user] 做个登录\n[assistant] （调用 skill：web）\n[assistant] （调用 skill：(unknown)）\n"
      "[assistant] 好\n\n本轮用户消息：\n继续\n\n请输出 JSON 判断。");
  register_new_goal(s, NewGoal{"登录", {}}, 1);
  s.data.goals.goals[0].status = GoalStatus::kSuspectedDone;
  in = judge_input(s, {}, HypothesisCheck{"F001", "外网不可达", "global", FactType::kConclusion}, "x");
  // The hypothesis is shown by its content alone: its id F001 and its scope do not appear. An
  // empty dialogue keeps its heading.
  EXPECT_EQ(
      in,
      "当前目标列表：\n- id=g_001 title=登录 status=SuspectedDone\n\n最近对话：\n\n\n【待验证假设】（请在 hypothesis_verdict 给出 "
      "confirm/refute/unknown，拿不准填 unknown）：\n外网不可达\n\n本轮用户消息：\nx\n\n请输出 JSON 判断。");
  auto r = judge_request(s, in);
  EXPECT_EQ(r.max_tokens, 512u);
  // Counts line breaks, so adding or joining a line of the instructions fails here.
  EXPECT_EQ(std::count(kJudgeInstructions.begin(), kJudgeInstructions.end(), '\n'), 7);
}

// The judge runs every engaged turn: however large the recent answers, its input stays small,
// each long text kept as its head and tail, the newest ones first.
TEST(Judge, InputStaysWithinItsBudget) {
  // Thirty answers cut to about 2000 characters each would still need some 60000, so a dialogue
  // budget of 24000 has room for roughly the newest dozen.
  GovernanceState s = GovernanceState::fresh("m", true);
  std::vector<provider::Message> msgs;
  for (int i = 0; i < 30; ++i) {
    msgs.push_back(user("q" + std::to_string(i)));
    msgs.push_back(assistant("HEAD" + std::to_string(i) + std::string(100000, 'x') + "TAIL" + std::to_string(i)));
  }
  const std::string in = judge_input(s, msgs, std::nullopt, std::string(50000, 'p'));
  // The dialogue and the prompt each have a budget of 24000 characters; the extra 1000 leaves room
  // for headings, the goal list and omission marks.
  EXPECT_LT(char_count(in), 2 * kJudgeDialogueChars + 1000);
  EXPECT_NE(in.find("HEAD29"), std::string::npos);
  EXPECT_NE(in.find("TAIL29"), std::string::npos);
  EXPECT_EQ(in.find("HEAD0x"), std::string::npos) << "the oldest lines are left out first";
  // Two different marks are expected: one for dialogue lines dropped whole, one for characters cut
  // from within a text.
  EXPECT_NE(in.find("段对话已省略"), std::string::npos);
  EXPECT_NE(in.find("字已省略"), std::string::npos);
  // A short dialogue is shown whole.
  const std::vector<provider::Message> small = {user("hi"), assistant("yo")};
  EXPECT_NE(judge_input(s, small, std::nullopt, "go").find("[user] hi\n[assistant] yo\n"), std::string::npos);
}

TEST(Judge, LenientReplyReading) {
  const std::optional<std::string> prior = "g_001";
  // Text around the JSON object is tolerated, and a reply without current_goal_id keeps the prior
  // goal.
  auto s = parse_judge_reply("sure! {\"goal_completed\":true,\"confidence\":0.95} bye", prior, false, 3);
  EXPECT_TRUE(s.goal_completed);
  EXPECT_DOUBLE_EQ(s.confidence, 0.95);
  EXPECT_EQ(s.current_goal_id, prior);
  EXPECT_EQ(s.turn, 3u);
  // Three ways to fail: a closing brace before the opening one, no braces, and braces around
  // invalid JSON. Each gives the conservative signal, whose verdict is unknown because a
  // hypothesis was posed.
  for (std::string_view bad : {"} {", "no braces", "{not json}"}) {
    auto c = parse_judge_reply(bad, prior, true, 3);
    EXPECT_EQ(c.reason, "conservative default (no/invalid judge signal)");
    EXPECT_EQ(c.hypothesis_verdict, HypothesisVerdict::kUnknown);
    EXPECT_EQ(c.current_goal_id, prior);
  }
  // Numbers are clamped to 0..1, while a value of the wrong type is not converted: the string
  // "0.9" reads as 0 and the string "true" as false.
  EXPECT_DOUBLE_EQ(parse_judge_reply(R"({"confidence":7})", prior, false, 0).confidence, 1.0);
  EXPECT_DOUBLE_EQ(parse_judge_reply(R"({"confidence":-2})", prior, false, 0).confidence, 0.0);
  EXPECT_DOUBLE_EQ(parse_judge_reply(R"({"confidence":"0.9"})", prior, false, 0).confidence, 0.0);
  EXPECT_FALSE(parse_judge_reply(R"({"goal_completed":"true"})", prior, false, 0).goal_completed);
  // A null goal id falls back to the prior goal, but an empty string is a string and is kept as
  // given.
  EXPECT_EQ(parse_judge_reply(R"({"current_goal_id":null})", prior, false, 0).current_goal_id, prior);
  EXPECT_EQ(parse_judge_reply(R"({"current_goal_id":""})", prior, false, 0).current_goal_id, "");
  EXPECT_FALSE(parse_judge_reply(R"({"new_goal":{"title":"  "}})", prior, false, 0).new_goal);
  // The title is trimmed, the dependency ids are not, and the non-string 1 is dropped from the
  // list. A declared output without a payload gets null.
  auto g = parse_judge_reply(
      R"({"new_goal":{"title":" T ","candidate_deps":[" a ",1,"b"]},"declared_output":{"title":"o"}})", prior, false,
      0);
  EXPECT_EQ(g.new_goal, (NewGoal{"T", {" a ", "b"}}));
  ASSERT_TRUE(g.declared_output);
  EXPECT_TRUE(g.declared_output->payload.is_null());
  // Verdicts are matched case-sensitively, so "Confirm" counts as unknown.
  EXPECT_EQ(parse_judge_reply(R"({"hypothesis_verdict":"Confirm"})", prior, true, 0).hypothesis_verdict,
            HypothesisVerdict::kUnknown);
  EXPECT_EQ(parse_judge_reply(R"({"hypothesis_verdict":"refute"})", prior, true, 0).hypothesis_verdict,
            HypothesisVerdict::kRefute);
  // Without a posed hypothesis the verdict is ignored, even a well-formed one.
  EXPECT_EQ(parse_judge_reply(R"({"hypothesis_verdict":"confirm"})", prior, false, 0).hypothesis_verdict,
            HypothesisVerdict::kNone);
}

// Builds two messages per prompt, so prompt i sits at index 2i; the window positions expected
// below rest on this.
std::vector<provider::Message> conversation(int prompts) {
  std::vector<provider::Message> msgs;
  for (int i = 0; i < prompts; ++i) {
    msgs.push_back(user("prompt " + std::to_string(i)));
    msgs.push_back(assistant("answer " + std::to_string(i)));
  }
  return msgs;
}

TEST(PrepareTurn, RunsJudgeAndCompactionThenAppliesBoth) {
  GovernanceState s = GovernanceState::fresh("m", true);
  // Recorded at turn 1 and prepared at turn 9, this fact is 8 turns old, past the minimum age of
  // 5, so it is put to the judge.
  push_fact(s.data.facts, 1, FactType::kConclusion, "global", "外网不可达", FactEvidence::kHypothesis, 1);
  QueueProvider p;
  p.judge_replies = {
      R"({"new_goal":{"title":"登录"},"declared_output":{"title":"页","payload":{"a":1}},"hypothesis_verdict":"refute","goal_completed":true,"confidence":0.9})"};
  p.compaction_replies = {R"({"summary":"早先","facts":[{"type":"decision","scope":"","content":"用 A"}]})"};
  auto msgs = conversation(10);
  PrepareTurnContext ctx{&s, &p, msgs, "go", async::CancelToken(), 9};
  PrepareTurnResult r = prepare_turn(ctx);
  // Of ten prompts the eighth-last is "prompt 2", at index 4; the four messages before it are what
  // the fold covers.
  EXPECT_EQ(r.window_start, 4u);
  EXPECT_TRUE(r.compacted);
  EXPECT_EQ(s.data.current_turn, 9u);
  EXPECT_EQ(s.data.summarized_through, 4u);
  EXPECT_EQ(s.data.summary.text, "早先");
  ASSERT_EQ(s.data.goals.goals.size(), 1u);
  EXPECT_EQ(s.data.pending_outputs.at("g_001").title, "页");
  // The goal registered from this reply is already the active one when its completion is counted,
  // so one preparation both opens g_001 and gives it a count of 1.
  EXPECT_EQ(s.data.consecutive_completed.at("g_001"), 1u);
  // The compacted fact takes F002 and the refutation F003, so the compaction's facts are added
  // before the verdict is applied.
  EXPECT_EQ(s.data.facts.entries[0].superseded_by, "F003");
  EXPECT_EQ(s.data.facts.entries[1].scope, "g_001") << "compacted facts take the goal active after the judge";
  ASSERT_EQ(p.seen.size(), 2u);
}

TEST(PrepareTurn, FailuresFallBackAndLowRiskChangesNoGoal) {
  GovernanceState s = GovernanceState::fresh("m", false);
  QueueProvider p;
  p.judge_replies = {R"({"new_goal":{"title":"x"},"goal_completed":true,"confidence":1})"};
  // Three prompts all lie within the recent window, so there is nothing to fold and no compaction
  // reply is queued.
  auto msgs = conversation(3);
  PrepareTurnResult r = prepare_turn({&s, &p, msgs, "go", async::CancelToken(), 1});
  EXPECT_FALSE(r.compacted);
  // The signal is returned as read, new goal included, although the state's goal table stays
  // empty.
  EXPECT_TRUE(r.signal.new_goal);
  EXPECT_TRUE(s.data.goals.goals.empty());
  GovernanceState t = GovernanceState::fresh("m", true);
  t.data.summarized_through = 0;
  async::CancelToken cancelled;
  cancelled.cancel();
  // Twelve prompts do leave a span before the window, so the unchanged summarized_through comes
  // from the cancellation and not from a lack of messages.
  auto many = conversation(12);
  r = prepare_turn({&t, &p, many, "go", cancelled, 2});
  EXPECT_EQ(r.signal.reason, "conservative default (no/invalid judge signal)");
  EXPECT_EQ(t.data.summarized_through, 0u) << "a cancelled pass keeps its span";
  EXPECT_EQ(t.data.summary.version, 0u);
}

}  // namespace
}  // namespace tevra::agent::governance
