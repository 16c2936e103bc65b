/*
 * Checks compaction from the input it takes to the state it leaves: the text sent to the model,
 * the parsing of the reply, the merge into GovernanceState, the pacing after failures, folding in
 * pieces and the in-turn cut. Conversations are small message vectors, and the model is scripted
 * in memory, by a queue of replies or by a stream that stops early. The rule behind the folding
 * tests is that summarized_through moves only after a usable answer. Prompts, pointer facts and
 * error texts are compared literally, so rewording them means changing the strings here too.
 */
#include "core/agent/governance/compactor.h"

#include <gtest/gtest.h>

#include "core/agent/governance/fact_log.h"
#include "core/agent/governance/test_support.h"
#include "core/agent/governance/text.h"
#include "core/prompt/admission.h"

namespace tevra::agent::governance {
namespace {

using namespace govtest;

// An input exists only when there is something to fold: none for end 0 on a new state, and none
// for end 1 once messages up to 2 are folded. A summary of blanks is shown as the empty
// placeholder.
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
  // Each search starts just past the previous hit, so a rule that is present but out of order
  // fails. The leading newline keeps "1. " from matching inside "11. ".
  std::size_t pos = 0;
  for (std::string_view rule : {"\n1. ", "\n1a. ", "\n2. ", "\n3. ", "\n4. ", "\n5. ", "\n6. ", "\n7. ", "\n8. ",
                                "\n9. ", "\n10. ", "\n11. ", "\n12. ", "\n只输出 JSON，不要任何额外文字。"}) {
    std::size_t at = kCompactionSystemText.find(rule, pos);
    ASSERT_NE(at, std::string_view::npos) << rule;
    pos = at + 1;
  }
  EXPECT_TRUE(kCompactionSystemText.ends_with("只输出 JSON，不要任何额外文字。"));
}

// A cut keeps 600 bytes of head and 1800 of tail. At 2401 bytes, one more than those together, the
// block still goes out whole; at 600 + 2 + 1800 = 2402 the middle 2 are dropped and counted in the
// marker line.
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

// The summary decides whether a reply is usable: without one the reply fails and the old summary
// is kept. Prose around the object is ignored, and facts of the wrong shape only give an empty
// list.
TEST(Compaction, ReplyParsing) {
  auto failed = parse_compaction_reply("no json", "old");
  EXPECT_TRUE(failed.failed);
  EXPECT_EQ(failed.summary, "old");
  EXPECT_TRUE(parse_compaction_reply(R"({"facts":[]})", "old").failed);
  auto o = parse_compaction_reply(R"(好的 {"facts":{"x":1},"summary":"  新摘要 "} 完)", "old");
  EXPECT_FALSE(o.failed);
  EXPECT_EQ(o.summary, "新摘要");
  EXPECT_TRUE(o.facts.empty());
  // Bad entries are dropped singly without failing the reply: a type in the wrong case, a scope
  // that is no string, blank content. Two of the five remain.
  o = parse_compaction_reply(
      R"({"summary":"s","facts":[
        {"type":"Decision","scope":"global","content":"dropped"},
        {"type":"decision","scope":1,"content":"dropped"},
        {"type":"decision","scope":"global","content":"  "},
        {"type":"decision","scope":" g_001 ","content":" 用 A ","supersedes":[" F001 ",2,""],"observation_count":0},
        {"type":"env_contract","scope":"","content":"c","evidence":"hypothesis","observation_count":5000000000}]})",
      "");
  ASSERT_EQ(o.facts.size(), 2u);
  // Strings arrive trimmed, supersedes loses its number and its empty entry, and a count of 0 is
  // raised to 1.
  EXPECT_EQ(o.facts[0], (CompactedFact{FactType::kDecision, "g_001", "用 A", {"F001"}, FactEvidence::kConfirmed, 1}));
  // 5000000000 does not fit 32 bits and is clamped; wrapping would have given 705032704.
  EXPECT_EQ(o.facts[1].observation_count, 4294967295u);
  EXPECT_EQ(o.facts[1].evidence, FactEvidence::kHypothesis);
}

// Two tests meet here. A claim of unavailability is demoted when seen once but stands at 3
// observations, while a hedge word demotes even at 3 or 5. A hedge inside another word does not
// count, as 可能 in 不可能 and 尽可能, or might in mighty. The decision stays as it is despite its hedge.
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

// A large tool result that leaves the live part gets a pointer fact, so its content can still be
// fetched. The limit is 4096 bytes: big gets a pointer, small at 4095 does not, and big2 gets none
// because F002 already names its call.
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
  // The facts pushed above hold F001 and F002, so this one becomes F003 and supersedes F001. F999
  // matches no entry and is ignored.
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

// Moving the mark after a failure would lose messages that no summary covers, so the mark, the
// summary and its version must all stay as they were.
TEST(Compaction, AFailedPassFoldsNothingAndIsPacedNeverGivenUp) {
  GovernanceState s = GovernanceState::fresh("m", true);
  s.data.summary.text = "old";
  std::vector<provider::Message> msgs = {user("a"), assistant("b"), user("c"), assistant("d"), user("e")};
  EXPECT_FALSE(apply_compaction(s, 1, msgs, 2, failed_compaction("old", "boom")));
  EXPECT_EQ(s.data.summarized_through, 0u);
  EXPECT_EQ(s.data.summary.version, 0u);
  // Each failure in a row waits longer before the next request: turns 1, 2, 4, ... 16 at most.
  auto piece = *compaction_input(s, msgs, 2);
  EXPECT_TRUE(fold_allowed(s, 1));
  EXPECT_FALSE(settle_fold_piece(s, 1, msgs, piece, failed_compaction("old", "boom"), false));
  EXPECT_FALSE(fold_allowed(s, 1));
  EXPECT_TRUE(fold_allowed(s, 2));
  EXPECT_FALSE(settle_fold_piece(s, 2, msgs, piece, failed_compaction("old", "boom"), false));
  EXPECT_FALSE(fold_allowed(s, 3));
  EXPECT_TRUE(fold_allowed(s, 4));
  // Failures at turns 4, 20 and 36 follow those at 1 and 2. By the fifth the wait has grown to its
  // cap, so the next attempt is due at 36 plus the cap.
  for (std::uint32_t turn = 4; turn < 40; turn += 16) {
    (void)settle_fold_piece(s, turn, msgs, piece, failed_compaction("old", "boom"), false);
  }
  EXPECT_EQ(s.fold_pacing.retry_turn, 36u + kFoldRetryMaxTurns);
  EXPECT_EQ(s.fold_pacing.last_error, "boom");
  // However often it failed, the span was never skipped.
  EXPECT_EQ(s.data.summarized_through, 0u);
  EXPECT_EQ(s.data.summary.text, "old");
  // A cancelled one is not a failure of the service.
  const std::uint32_t failures = s.fold_pacing.failures;
  // The last argument decides this, not the outcome, which is marked failed just as in the calls
  // above.
  EXPECT_FALSE(settle_fold_piece(s, 100, msgs, piece, failed_compaction("old", "cancelled"), true));
  EXPECT_EQ(s.fold_pacing.failures, failures);
  // A success resets the pacing.
  CompactionOutcome ok;
  ok.summary = "new";
  EXPECT_TRUE(settle_fold_piece(s, 100, msgs, piece, ok, false));
  EXPECT_EQ(s.data.summarized_through, 2u);
  EXPECT_EQ(s.fold_pacing.failures, 0u);
  EXPECT_TRUE(fold_allowed(s, 100));
  // At most kFoldPiecesPerTurn pieces a turn.
  for (std::uint32_t i = 1; i < kFoldPiecesPerTurn; ++i) (void)settle_fold_piece(s, 100, msgs, piece, ok, false);
  // The success above already used one of the turn's pieces, which is why the loop starts at 1.
  // The next turn counts afresh.
  EXPECT_FALSE(fold_allowed(s, 100));
  EXPECT_TRUE(fold_allowed(s, 101));
}

// The errors follow the order in which reading gives up: no braces, braces around something that
// does not parse, then an object whose summary is absent or not a string.
TEST(Compaction, FailureReasons) {
  struct Case {
    std::string reply;
    std::string error;
  };
  const Case cases[] = {{"no json", "the answer holds no JSON object"},
                        {"{not json}", "the answer's JSON does not parse"},
                        {R"({"facts":[]})", "the answer has no summary text"},
                        {R"({"summary":["a"]})", "the answer has no summary text"}};
  for (const auto& c : cases) {
    auto o = parse_compaction_reply(c.reply, "old");
    EXPECT_TRUE(o.failed) << c.reply;
    EXPECT_EQ(o.error, c.error) << c.reply;
    EXPECT_EQ(o.summary, "old");
  }
}

// Each call takes the next queued reply, so the third one succeeding shows that a provider error
// and a reply without JSON do not spoil a later call.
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

// The indices matter below: 0 to 39 are short questions with 1000-byte answers, 40 and 41 the
// question with the 200 KB answer, 42 and 43 a call and its result, and 44 the last prompt, kept
// out of the fold by the end size() - 1.
TEST(Fold, PiecesFitTheWindowAndAnOversizedMessageIsCut) {
  GovernanceState s = GovernanceState::fresh("m", true);
  const std::string kb(1000, 'k');
  std::vector<provider::Message> msgs;
  for (int i = 0; i < 20; ++i) {
    msgs.push_back(user("q" + std::to_string(i)));
    msgs.push_back(assistant(kb));
  }
  msgs.push_back(user("big"));
  msgs.push_back(assistant(std::string(200000, 'b')));
  msgs.push_back(call("c", "grep"));
  msgs.push_back(result("c", "r"));
  msgs.push_back(user("last"));
  const std::uint64_t window = 12000;  // tokens: a piece carries about 18 KB of dialogue
  // Taken once for the whole loop. Facts and summary count against the window, so the summaries
  // set below are only a few bytes long and hardly change it.
  const std::uint64_t budget = fold_piece_budget(s, window);
  ASSERT_GT(budget, 0u);
  std::vector<std::uint64_t> ends;
  while (auto piece = next_fold_piece(s, msgs, msgs.size() - 1, window)) {
    EXPECT_LE(prompt::request_admission_tokens(compaction_request(*piece, "m", 800)), window);
    EXPECT_LE(compaction_dialogue_text(piece->new_messages, piece->block_bytes).size(), budget + 300);
    ends.push_back(piece->end);
    CompactionOutcome ok;
    ok.summary = "s" + std::to_string(ends.size());
    // This moves summarized_through, where the next piece starts. Without that progress the loop
    // would get the same piece again and again, hence the ASSERT.
    ASSERT_TRUE(apply_compaction(s, 1, msgs, piece->end, ok));
  }
  ASSERT_GE(ends.size(), 3u);
  EXPECT_EQ(ends.back(), msgs.size() - 1);
  // Pieces end where a tail may start: never between a call and its result.
  for (auto e : ends) EXPECT_NE(e, msgs.size() - 2) << e;
  // The 200 KB answer is a piece of its own, cut to its head and tail.
  const auto big = std::find(ends.begin(), ends.end(), 42u);
  ASSERT_NE(big, ends.end());
  // Ends at 41 and then 42 mean that message 41 was folded alone.
  EXPECT_EQ(*(big - 1), 41u);
  // A window the instructions alone fill leaves no piece.
  GovernanceState fresh = GovernanceState::fresh("m", true);
  EXPECT_EQ(fold_piece_budget(fresh, 3000), 0u);
  EXPECT_FALSE(next_fold_piece(fresh, msgs, msgs.size(), 3000).has_value());
}

TEST(Fold, KeptTailStartsWhereWhatFitsStarts) {
  const std::string kb(4000, 'k');  // 1000 tokens
  std::vector<provider::Message> msgs = {user("a " + kb), assistant(kb), call("c", "grep"),
                                         result("c", kb), assistant(kb), user("b")};
  // Everything folded up to the cut: the cut.
  EXPECT_EQ(kept_tail_start(msgs, 5, 5, 100000), 5u);
  // Nothing folded: the earliest start whose tail fits, never a message of results only.
  EXPECT_EQ(kept_tail_start(msgs, 0, 5, 100000), 0u);
  // From 1 the tail holds three 1000-token messages and the small call, just over 3000, so it
  // starts at the call, 2, instead. With 1500 below, message 3 is a bare result and its tail is
  // too large as well, which leaves 4. With 10 or 0 only the cut itself remains.
  EXPECT_EQ(kept_tail_start(msgs, 0, 5, 3000), 2u);
  EXPECT_EQ(kept_tail_start(msgs, 0, 5, 1500), 4u);
  EXPECT_EQ(kept_tail_start(msgs, 0, 5, 10), 5u);
  EXPECT_EQ(kept_tail_start(msgs, 0, 5, 0), 5u);
}

// The text is a complete object that parse_compaction_reply would accept, so the failure has to
// come from the stream ending without a closing event. Otherwise a half-finished answer that
// happens to parse could replace the summary.
TEST(Compaction, AnAnswerCutBeforeItsEndIsAFailure) {
  struct CutProvider final : provider::ModelProvider {
    std::expected<std::unique_ptr<provider::ResponseStream>, provider::AgentError> send_streaming(
        provider::ProviderRequest, provider::SendOptions, const async::CancelToken&) const override {
      struct Stream final : provider::ResponseStream {
        bool sent = false;
        std::optional<provider::StreamItem> next(const async::CancelToken&) override {
          if (std::exchange(sent, true)) return std::nullopt;
          return provider::StreamItem(provider::stream_event::TextDelta{R"({"summary":"half","facts":[]})"});
        }
      };
      return std::make_unique<Stream>();
    }
    std::string_view thinking_label(provider::EffortOverride) const override { return "none"; }
  } p;
  GovernanceState s = GovernanceState::fresh("m", true);
  std::vector<provider::Message> msgs = {user("a"), assistant("b")};
  auto out = incremental_compaction(*compaction_input(s, msgs, 2), p, "m", 800, async::CancelToken());
  EXPECT_TRUE(out.failed);
  EXPECT_NE(out.error.find("ended before the answer was complete"), std::string::npos) << out.error;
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
  // Half of this is 50000 tokens and the conversation has about 4000, so nothing is cut and the
  // first queued reply stays unused for the next step.
  ctx.threshold = 100000;
  EXPECT_EQ(intra_turn_compaction(ctx), 0u);
  ctx.threshold = 2000;  // half 1000: the first candidate whose tail fits is the final user prompt
  // A tail from 5 would open with a bare result, and one from 4 is over 1000 tokens, so 6 is the
  // cut.
  EXPECT_EQ(intra_turn_compaction(ctx), 6u);
  EXPECT_EQ(s.data.summarized_through, 6u);
  EXPECT_EQ(s.data.summary.text, "folded");
  // A failed pass moves neither mark: with room for the whole tail the live tail stays where it
  // was; with room for less, it starts where what fits starts.
  ctx.from = 0;
  // The fold above moved the mark and counted against the turn, so both are put back to let the
  // same span be tried again in turn 0.
  s.data.summarized_through = 0;
  s.fold_pacing = FoldPacing{};
  ctx.threshold = 2;
  ctx.keep_tokens = 100000;
  FoldReport report;
  EXPECT_EQ(intra_turn_compaction(ctx, &report), 0u);
  EXPECT_TRUE(report.failed);
  EXPECT_EQ(s.data.summarized_through, 0u);
  ctx.keep_tokens = 2100;  // the last assistant answer, the call after it, its result and the prompt
  // Starting at 3 costs a little over 2000 tokens. Message 2 is a bare result, and starting at 1
  // would cost over 3000.
  EXPECT_EQ(intra_turn_compaction(ctx, &report), 3u);
  EXPECT_FALSE(report.failed);  // paced: no second request in the same turn
  EXPECT_EQ(p.compaction_replies.size(), 0u);
  // Only tool results after the first message: no candidate.
  std::vector<provider::Message> only = {call("c", "grep"), result("c", big)};
  ctx.messages = only;
  ctx.threshold = 1;
  EXPECT_EQ(intra_turn_compaction(ctx), 0u);
}

}  // namespace
}  // namespace tevra::agent::governance
