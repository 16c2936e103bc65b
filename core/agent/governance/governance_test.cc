/*
 * Checks governance from the outside in: the switches read from the environment, the facts drawn
 * from finished background commands, the port over many turns, and a real client talking to a fake
 * model server. The port tests share one session log on disk. A turn is prepared, its snapshot is
 * appended to that log, and a second Governance restored from the same log must hold equal state.
 * The expected texts are exact, so a change in wording, separators or numbering shows up here.
 * Trimmed messages are followed the whole way, from the anchor in the assembled request back to
 * the full text in the log.
 */
#include "core/agent/governance/governance.h"

#include <gtest/gtest.h>

#include <map>

#include "core/agent/governance/expand_tool.h"
#include "core/agent/governance/fact_log.h"
#include "core/agent/governance/test_support.h"
#include "core/async/clock.h"
#include "core/prompt/admission.h"
#include "core/provider/anthropic.h"
#include "core/session/replay.h"
#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/support/testing/testing.h"

namespace tevra::agent::governance {
namespace {

using namespace govtest;

// Each row gives an environment, a flag and the switches that must result, listed as enabled,
// low_risk, min_tokens, intra_turn_tokens and admission_yield. The empty environment in the first
// row pins the defaults, and the later rows change a value or two against it.
TEST(Switches, EnvironmentTable) {
  struct Case {
    std::map<std::string, std::string> env;
    // When set, it turns admission_yield off even where the environment says yes, as the last row
    // shows.
    bool flag;
    GovernanceSwitches want;
  };
  // " OFF " and "Yes" show that surrounding spaces and letter case do not matter. The two token
  // limits follow different rules for zero: "0" leaves min_tokens at its default of 4000, but is
  // taken as a real value for intra_turn_tokens. A leading plus is accepted in "+12", while "+5"
  // for intra_turn_tokens ends at the default of 128000.
  const std::vector<Case> cases = {
      {{}, false, {true, false, 4000, 128000, true}},
      {{{"TEVRA_CONTEXT_GOVERNANCE", " OFF "}, {"TEVRA_GOVERNANCE_LOW_RISK", "Yes"}},
       false,
       {false, true, 4000, 128000, true}},
      {{{"TEVRA_GOVERNANCE_MIN_TOKENS", "+12"}, {"TEVRA_GOVERNANCE_INTRA_TURN_TOKENS", "0"}},
       false,
       {true, false, 12, 0, true}},
      {{{"TEVRA_GOVERNANCE_MIN_TOKENS", "0"}, {"TEVRA_GOVERNANCE_INTRA_TURN_TOKENS", "+5"}},
       false,
       {true, false, 4000, 128000, true}},
      {{{"TEVRA_ADMISSION_YIELD", "no"}}, false, {true, false, 4000, 128000, false}},
      {{{"TEVRA_ADMISSION_YIELD", "yes"}}, true, {true, false, 4000, 128000, false}},
  };
  for (const auto& c : cases) {
    // Stands in for getenv: nullptr means the variable is not set. The pointer it returns points
    // into the map of the current case, which outlives the call.
    auto get = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    GovernanceSwitches s = governance_switches_from_env(get, c.flag);
    EXPECT_EQ(s.enabled, c.want.enabled);
    EXPECT_EQ(s.low_risk, c.want.low_risk);
    EXPECT_EQ(s.min_tokens, c.want.min_tokens);
    EXPECT_EQ(s.intra_turn_tokens, c.want.intra_turn_tokens);
    EXPECT_EQ(s.admission_yield, c.want.admission_yield);
  }
}

// The first transcript opens with a "$ " line, so the fact names the command without its prompt
// sign and exit note, then a separator and the result line. The second has no such line, so its
// text is flattened into one line with a space between the two parts.
TEST(BackgroundFact, DigestWithinTheRoom) {
  GovernanceState s = GovernanceState::fresh("m", true);
  record_background_task_fact(s, 2, "bg_1", "$ cargo test (exit 0)\ntest result: ok. 9 passed");
  record_background_task_fact(s, 2, "bg_2", "plain output\nlast line");
  ASSERT_EQ(s.data.facts.entries.size(), 2u);
  EXPECT_EQ(s.data.facts.entries[0].content, "后台任务 bg_1 已完成：cargo test；test result: ok. 9 passed");
  EXPECT_EQ(s.data.facts.entries[1].content, "后台任务 bg_2 已完成：plain output last line");
  EXPECT_EQ(s.data.facts.entries[0].type, FactType::kConclusion);
}

// The end of a background shell command, as the wake turn hands it over, is one conclusion of the
// current scope, named by its pid; a second report of the same end adds nothing.
TEST(BackgroundFact, AShellCommandsEndIsAConclusion) {
  struct Case {
    std::string transcript;
    std::string fact;
  };
  // The first row drops the leading cd and the FOO=1 assignment from the command, and picks the
  // error line although "bye" comes after it. Where the output has no telling line, as with
  // "building" or "listening" or no output at all, the way the command ended takes its place. Both
  // spellings of that ending are covered, the arrow and the parentheses.
  const std::vector<Case> cases = {
      {"$ cd web && FOO=1 npm test \u2192 exit code 1\nok 1\nError: 2 tests failed\nbye\n",
       "后台任务 4242 已完成：npm test；Error: 2 tests failed"},
      {"$ make \u2192 exit code 2\nbuilding\n", "后台任务 4242 已完成：make；exit code 2"},
      {"$ sleep 1 (exit 0)\n", "后台任务 4242 已完成：sleep 1；exit 0"},
      {"$ serve \u2192 killed by signal 9 (SIGKILL)\nlistening\n",
       "后台任务 4242 已完成：serve；killed by signal 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    Governance g(GovernanceOptions{});
    g.note_background_shell_end(3, "4242", c.transcript);
    g.note_background_shell_end(3, "4242", c.transcript);
    const auto& facts = g.state().data.facts.entries;
    // Stops the test here on a wrong count, because the lines below index the first entry.
    ASSERT_EQ(facts.size(), 1u) << c.transcript;
    EXPECT_EQ(facts[0].content, c.fact);
    EXPECT_EQ(facts[0].type, FactType::kConclusion);
    EXPECT_EQ(facts[0].turn, 3u);
  }
}

// Drives the port the way the turn driver does: prepare, write the snapshot record, assemble.
class PortRun : public ::testing::Test {
 protected:
  // The log file has to exist before make() restores from it and before a test appends a record.
  void SetUp() override {
    auto w = session::session_writer_create_at(log_);
    ASSERT_TRUE(w.has_value());
    writer_ = std::make_unique<session::SharedSessionWriter>(std::move(*w));
  }
  // A minimum of one token lets governance engage on the very short conversations used here.
  // Restoring from log_ means that a second call on the same fixture acts as a resumed session and
  // picks up the snapshots written so far.
  std::unique_ptr<Governance> make(std::shared_ptr<QueueProvider> p) {
    GovernanceOptions o;
    o.provider = p;
    o.model = "m";
    o.switches.min_tokens = 1;
    auto g = std::make_unique<Governance>(o);
    g->restore_from_log(log_);
    return g;
  }
  // Needs a state that yields snapshot text, since the optional is dereferenced unchecked. An
  // ASSERT in a helper leaves only the helper, so the calling test runs on after a failed append;
  // the count taken by snapshots_in_log() then exposes the gap.
  void snapshot(const Governance& g) {
    session::rec::GovernanceSnapshot r;
    r.snapshot_json = *g.snapshot_json();
    ASSERT_TRUE(writer_->append(session::SessionRecord(r)).has_value());
  }
  std::size_t snapshots_in_log() const {
    auto recs = session::session_read_records_lenient(log_);
    std::size_t n = 0;
    // holds_alternative gives a bool, which adds 1 for a snapshot record and 0 for another kind.
    for (const auto& r : *recs) n += std::holds_alternative<session::rec::GovernanceSnapshot>(r);
    return n;
  }

  // Stays ahead of log_, whose initializer uses it. Members are destroyed in reverse order, so the
  // writer is gone before the directory object is.
  tevra::testing::TempDir dir_;
  std::filesystem::path log_ = dir_ / "s.jsonl";
  std::unique_ptr<session::SharedSessionWriter> writer_;
};

TEST_F(PortRun, TwelveTurnsGoalLifecycleAndResume) {
  auto p = std::make_shared<QueueProvider>();
  const std::string done = R"({"goal_completed":true,"confidence":0.9,"current_goal_id":"g_001"})";
  // Replies are queued in turn order. The first opens the goal, the third holds no JSON object and
  // so says nothing about it, and the next five report it complete. The fifth leaves out
  // current_goal_id, which then falls back to the goal that was active. The last four say not
  // completed.
  p->judge_replies = {
      R"({"new_goal":{"title":"登录页"},"reason":"start"})",
      "!error",
      "garbage without braces",
      done,
      R"({"goal_completed":true,"confidence":0.95,"declared_output":{"title":"登录页产出","payload":{"files":["a.ts"]}}})",
      done,
      done,
      done,
      R"({"goal_completed":false})",
      R"({"goal_completed":false})",
      R"({"goal_completed":false})",
      R"({"goal_completed":false})"};
  // The number makes each decision a different text, from 0 to 11, so the facts are not repeats of
  // one another.
  for (int i = 0; i < 12; ++i)
    p->compaction_replies.push_back(R"({"summary":"摘要","facts":[{"type":"decision","scope":"","content":"决定 )" +
                                    std::to_string(i) + R"("}]})");
  auto g = make(p);
  std::vector<provider::Message> history;
  std::vector<std::string> events;
  for (std::uint32_t turn = 1; turn <= 12; ++turn) {
    history.push_back(user("请求 " + std::to_string(turn)));
    // The user's request is already the last message here, while the answer is added only after
    // the snapshot, in the order a live turn would have it.
    g->prepare_turn({history, turn, "请求 " + std::to_string(turn), async::CancelToken()});
    snapshot(*g);
    const Goal* goal = g->state().active_goal();
    // Index i stands for turn i + 1 only while a goal is active from the first turn on; a turn
    // without a goal would shift the later entries.
    if (goal) events.push_back(std::string(goal_status_display(goal->status)));
    history.push_back(assistant("回答 " + std::to_string(turn)));
  }
  // One request for each turn, the failed and the unreadable ones included: neither is asked
  // again.
  EXPECT_EQ(p->judge_requests(), 12u);
  EXPECT_EQ(snapshots_in_log(), 12u) << "one snapshot per prepared turn";
  // Turns 4 and 5 complete twice in a row (suspected done at 5), turn 8 is 3 turns later: done.
  EXPECT_EQ(events[4], "SuspectedDone");
  EXPECT_EQ(events[7], "Done");
  // The output is declared at turn 5 and completion is reported on further turns, yet one entry
  // remains, named after its goal.
  ASSERT_EQ(g->state().data.registry.outputs.size(), 1u);
  EXPECT_EQ(g->state().data.registry.outputs[0].id, "g_001.out");
  EXPECT_TRUE(expand_output(*g->output_store(), log_, {{"id", "g_001.out"}}).has_value());
  // Holds the last number given out, not the next free one: if it were 12, the next fact would
  // carry number 13.
  const std::uint64_t facts_before = g->state().data.facts.next_seq;
  ASSERT_GT(facts_before, 0u);

  // A hard kill loses nothing that the last snapshot holds: a new agent resumes the numbering.
  auto p2 = std::make_shared<QueueProvider>();
  auto resumed = make(p2);
  // Has to come before the next check, which records a fact in the resumed state and so makes the
  // two differ.
  EXPECT_EQ(resumed->state().data, g->state().data);
  EXPECT_EQ(record_scoped_fact(resumed->state(), 13, FactType::kDecision, "新的").id,
            format_seq_id("F", facts_before + 1));
  EXPECT_TRUE(expand_output(*resumed->output_store(), log_, {{"id", "g_001.out"}}).has_value());
}

TEST_F(PortRun, ContextExhaustedWithYieldOff) {
  auto p = std::make_shared<QueueProvider>();
  p->judge_replies = {R"({"reason":"x"})"};
  auto g = make(p);
  // 20 * 1024 is 20480 characters, about 5120 tokens at four characters a token, well over the
  // window of 2000 used below.
  std::vector<provider::Message> history = {user(std::string(20 * 1024, 'w'))};
  g->prepare_turn({history, 1, "w", async::CancelToken()});
  EXPECT_EQ(p->judge_requests(), 1u) << "engagement sends the judge request first";
  agent::GovernedRequestInputs in;
  in.conversation = history;
  in.summarized_through = g->summarized_through();
  in.model = "m";
  auto req = g->assemble(in);
  // The port and the prompt code must count the same request alike, or the admission check would
  // judge a different size from the one governance worked with.
  EXPECT_EQ(g->admission_tokens(req), prompt::request_admission_tokens(req));
  auto admitted = prompt::admit_request(2000, req);
  ASSERT_FALSE(admitted.has_value());
  // Only the start and the end of the message are fixed; the amounts in between may move with the
  // estimate.
  EXPECT_TRUE(admitted.error().to_string().starts_with("context_exhausted: request admission requires "));
  EXPECT_TRUE(admitted.error().to_string().ends_with("framing_reserve=512), context window is 2000"));
}

TEST_F(PortRun, AnchorsAndExpandAfterCompactionRewriteAndThinkingOnlyAnswer) {
  auto p = std::make_shared<QueueProvider>();
  const std::string paste = std::string(9000, 'P');
  auto w = [&](session::SessionRecord r) { ASSERT_TRUE(writer_->append(r).has_value()); };
  w(session::rec::UserMessage{{}, "早先的问题", {}, session::MessageOrigin::kUserInput});
  w(session::rec::AssistantText{{}, "早先的回答"});
  w(session::rec::UserMessage{{}, paste, {}, session::MessageOrigin::kUserInput});
  w(session::rec::ToolCallRecord{{}, "big", "grep", nlohmann::json::object()});
  // Together with the 9000-character paste, this is one of the two texts long enough to be
  // trimmed. Its id "big" pairs it with the call above and later becomes its anchor.
  w(session::rec::ToolResultRecord{{}, "big", false, std::string(3000, 'R')});
  w(session::rec::UserMessage{{}, "继续", {}, session::MessageOrigin::kUserInput});
  w(session::rec::AssistantText{{}, "看过了"});
  w(session::rec::UserMessage{{}, "再继续", {}, session::MessageOrigin::kUserInput});
  // Memory after the compaction rewrite: a summary message replaces the first two messages, and
  // a thinking-only answer that the log does not hold sits before the paste.
  provider::Message thinking;
  thinking.role = provider::Role::kAssistant;
  thinking.content.push_back(pb::Thinking{"想一想", std::nullopt});
  std::vector<provider::Message> memory = {user("[compacted summary]"),
                                           user(paste),
                                           thinking,
                                           call("big", "grep"),
                                           result("big", std::string(3000, 'R')),
                                           user("继续"),
                                           assistant("看过了"),
                                           user("再继续")};
  // Made after the records are written, so that the restore reads a log that already holds them.
  // No turn is prepared: assembling alone must be enough to trim and to set anchors.
  auto g = make(p);
  agent::GovernedRequestInputs in;
  in.conversation = memory;
  in.model = "m";
  auto req = g->assemble(in);
  // Gathers message text and tool output alike, since the paste leaves its anchor in a text block
  // and the grep output in a tool result.
  std::string all;
  for (const auto& m : req.messages) {
    for (const auto& b : m.content) {
      if (auto* t = std::get_if<pb::Text>(&b)) all += t->text + "\n";
      if (auto* r = std::get_if<pb::ToolResult>(&b)) all += provider::tool_result_content_text(r->content) + "\n";
    }
  }
  auto at = all.find("anchor=msg_");
  ASSERT_NE(at, std::string::npos);
  // Skips the seven characters of "anchor=" and reads up to the full-width comma that ends the
  // anchor in the notice.
  const std::string anchor = all.substr(at + 7, all.find("，", at) - at - 7);
  EXPECT_EQ(anchor, "msg_2") << "the replayed conversation holds the paste at index 2, memory at 1";
  auto back = expand_output(*g->output_store(), log_, {{"id", anchor}, {"limit", 100}});
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(
      *back,
      "Recovered full original message at anchor=msg_2 (from session Archive):\n[expand_output: chars 0..100 of 9000; "
      "继续读取用 offset=100]\n" +
          std::string(100, 'P'));
  auto tool_at = all.find("anchor=tool:big");
  ASSERT_NE(tool_at, std::string::npos);
  // The id is a whole trim notice, as a model might copy it, and the anchor has to be found inside
  // it. Offset 2990 of 3000 leaves ten characters, hence the end mark in place of a next offset.
  auto tool = expand_output(*g->output_store(), log_,
                            {{"id", "[...truncated 2000 chars, anchor=tool:big...]"}, {"offset", 2990}});
  ASSERT_TRUE(tool.has_value());
  EXPECT_EQ(*tool,
            "Recovered full tool output trimmed at anchor=tool:big (from session Archive):\n"
            "[expand_output: chars 2990..3000 of 3000; 已到末尾]\n" +
                std::string(10, 'R'));
}

TEST(FakeServer, JudgeFailuresNeverFailTheTurnAndResumedRequestsPair) {
  fake_model::FakeModelServer server;
  ASSERT_TRUE(server.start().has_value());
  // Waits between attempts pass on this clock without real delay. It is declared before the
  // client, which keeps its address, and so outlives it.
  async::ManualClock clock;
  clock.set_auto_advance(true);
  auto client = std::make_shared<provider::AnthropicClient>();
  client->api_key = "k";
  client->model = "fake-model";
  client->base_url = server.base_url();
  client->env.sleep_clock = &clock;
  // The match text is the heading that judge_input writes above the user's message, so this rule
  // picks out the judge request. Repeating it keeps the failure up if the client tries again.
  ASSERT_TRUE(server.set_script_json({{"answers", {{{"match", "本轮用户消息"}, {"status", 500}, {"repeat", true}}}}})
                  .has_value());
  // A session killed during a tool call: the log holds a call without a result.
  tevra::testing::TempDir dir;
  const auto log = dir / "s.jsonl";
  {
    auto w = session::session_writer_create_at(log);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(
        w->append(session::rec::UserMessage{{}, "读一下文件", {}, session::MessageOrigin::kUserInput}).has_value());
    ASSERT_TRUE(w->append(session::rec::AssistantText{{}, "好的"}).has_value());
    ASSERT_TRUE(w->append(session::rec::ToolCallRecord{{}, "toolu_9", "read_file", {{"path", "a"}}}).has_value());
  }
  auto history = session::session_load_messages(log);
  ASSERT_TRUE(history.has_value());
  history->push_back(user("再试一次"));
  GovernanceOptions o;
  o.provider = client;
  o.model = "fake-model";
  o.switches.min_tokens = 1;
  Governance g(o);
  g.restore_from_log(log);
  g.prepare_turn({*history, 1, "再试一次", async::CancelToken()});
  EXPECT_EQ(g.state().data.current_turn, 1u);
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests().front()["status"], 500) << "the judge was answered with 500 and the turn went on";
  // Now the judge gets a readable answer that holds no JSON, and the rule without a match serves
  // the ordinary request sent further down.
  ASSERT_TRUE(server
                  .set_script_json(
                      {{"answers", {{{"match", "本轮用户消息"}, {"text", "not json at all"}}, {{"text", "done"}}}}})
                  .has_value());
  g.prepare_turn({*history, 2, "再试一次", async::CancelToken()});
  // Neither the failed request nor the unusable answer may create a goal.
  EXPECT_TRUE(g.state().data.goals.goals.empty());
  agent::GovernedRequestInputs in;
  in.conversation = *history;
  in.summarized_through = g.summarized_through();
  in.model = "fake-model";
  in.max_tokens = 100;
  auto stream = client->send(g.assemble(in), async::CancelToken());
  ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
  std::string text;
  // The outer optional ends the loop at the end of the stream, the inner result carries an error,
  // and the text arrives in pieces that have to be joined.
  while (auto item = (*stream)->next(async::CancelToken())) {
    ASSERT_TRUE(item->has_value());
    if (auto* d = std::get_if<provider::stream_event::TextDelta>(&**item)) text += d->text;
  }
  EXPECT_EQ(text, "done");
  EXPECT_EQ(server.requests().back()["status"], 200);
}

}  // namespace
}  // namespace tevra::agent::governance

namespace tevra::agent::governance {
namespace {

using namespace govtest;

TEST(Port, OutputsFactsAndSnapshotBoundary) {
  GovernanceOptions o;
  o.model = "m";
  Governance g(o);
  // The fact is filed as an irreversible action, unlike the ends of background tasks, which are
  // conclusions.
  g.register_goal_output(3, 2, "turn 3 修改了文件 a.rs");
  g.register_goal_output(3, 2, "turn 3 修改了文件 a.rs");
  ASSERT_EQ(g.state().data.facts.entries.size(), 1u) << "a repeat is not added twice";
  EXPECT_EQ(g.state().data.facts.entries[0].type, FactType::kIrreversibleAction);
  g.note_tool_result(3, "run_bash", {{"command", "ls"}}, "$ ls (exit 0)\na", false);
  EXPECT_EQ(g.state().data.facts.entries.size(), 1u) << "an ordinary shell call records nothing";
  g.note_tool_result(3, "shell_bg_read", {{"task_id", "bg_7"}}, "$ make test (exit 0)\nerror: none left", false);
  ASSERT_EQ(g.state().data.facts.entries.size(), 2u);
  EXPECT_EQ(g.state().data.facts.entries[1].content, "后台任务 bg_7 已完成：make test；error: none left");

  // The background shell tools: shell_bg_read's record of a finished task is recorded under its
  // pid; a task still running records nothing.
  const auto bg_read = [](bool running) {
    // Both alive and status follow the flag, so the two forms differ in nothing but whether the
    // task still runs.
    return nlohmann::json{{"alive", running},
                          {"log", "compiling\nall 12 checks passed\n"},
                          {"meta", {{"command", "make check"}, {"cwd", "/w"}, {"mode", "shell"}}},
                          {"next_offset", 40},
                          {"pid", 4242},
                          {"status", running ? "running" : "finished"}}
        .dump(2);
  };
  g.note_tool_result(4, "shell_bg_read", {{"pid", 4242}}, bg_read(true), false);
  EXPECT_EQ(g.state().data.facts.entries.size(), 2u) << "a running task is no fact yet";
  g.note_tool_result(4, "shell_bg_read", {{"pid", 4242}}, bg_read(false), false);
  ASSERT_EQ(g.state().data.facts.entries.size(), 3u);
  EXPECT_TRUE(g.state().data.facts.entries[2].content.starts_with("后台任务 4242 已完成：make check"))
      << g.state().data.facts.entries[2].content;
  EXPECT_NE(g.state().data.facts.entries[2].content.find("all 12 checks passed"), std::string::npos)
      << g.state().data.facts.entries[2].content;
  // The turn is now 5 instead of 4, so the repeat is recognised although the turn number differs.
  g.note_tool_result(5, "shell_bg_read", {{"pid", 4242}}, bg_read(false), false);
  EXPECT_EQ(g.state().data.facts.entries.size(), 3u) << "reading it again adds nothing";

  std::vector<provider::Message> h = {user(std::string(9000, 'q')), call("t", "grep"), result("t", "r")};
  EXPECT_FALSE(g.snapshot_boundary(h, 0, 0));
  // With 0 in place of the 1 there is no boundary at all; with 1 the first message is its source.
  // Its 9000 characters at four a token make the 2250 tokens named below, while the single letter
  // in the next case fits whole.
  auto b = g.snapshot_boundary(h, 1, 0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->source_index, 0u);
  EXPECT_EQ(b->chars, 9000u);
  EXPECT_TRUE(b->truncated) << "2250 tokens exceed the 2048-token request budget";
  EXPECT_FALSE(g.snapshot_boundary(std::vector<provider::Message>{user("q"), call("t", "grep"), result("t", "r")}, 1, 0)
                   ->truncated);
  // Without a provider a turn still advances the live tail and the turn number.
  g.prepare_turn({h, 4, "q", async::CancelToken()});
  EXPECT_EQ(g.state().data.current_turn, 4u);
  EXPECT_EQ(g.summarized_through(), 0u);
  // Moves the port's own mark and leaves the one in the state at 0, so the two can differ and each
  // needs its own check.
  g.set_summarized_through(2);
  EXPECT_EQ(g.summarized_through(), 2u);
  EXPECT_EQ(g.state().data.summarized_through, 0u) << "the live tail is not the summary mark";
  ASSERT_TRUE(g.snapshot_json().has_value());
  EXPECT_TRUE(read_snapshot_text(*g.snapshot_json()).has_value());

  // A session resumed or cleared in place starts from its own log, without this one's facts,
  // summary or fold mark.
  g.state().data.summarized_through = 2;
  g.state().data.summary.text = "another conversation";
  // There is no log at this path. The fields set just above give the restore something to clear,
  // as the fold mark in the state was still 0 before.
  g.restore_from_log("/nonexistent/session.jsonl");
  EXPECT_TRUE(g.state().data.facts.entries.empty());
  EXPECT_EQ(g.state().data.summary.text, "");
  EXPECT_EQ(g.state().data.summarized_through, 0u);
  EXPECT_EQ(g.summarized_through(), 0u);
  EXPECT_TRUE(g.output_store()->read([](const auto& outputs) { return outputs.empty(); }));
}

}  // namespace
}  // namespace tevra::agent::governance
