// Governance end to end: the real agent loop and turn driver on an agent thread, this library
// behind the governance port, a session log on disk and the scripted model service.
#include <gtest/gtest.h>

#include <fstream>

#include "core/agent/loop/agent_loop.h"
#include "core/agent/governance/governance.h"
#include "core/agent/governance/snapshot_store.h"
#include "core/async/clock.h"
#include "core/provider/anthropic.h"
#include "core/session/replay.h"
#include "core/session/writer.h"
#include "core/agent/builtin/builtin_tools.h"
#include "core/tools/file/checkpoint_baselines.h"
#include "core/tools/file/read_tracker.h"
#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/support/testing/testing.h"
#include "tests/support/testing/json_lines.h"

namespace tevra::agent::governance {
namespace {

using nlohmann::json;

std::vector<json> read_records(const std::filesystem::path& log) { return testing::read_json_lines(log); }

// Runs a real agent thread against the scripted server, with the session log in a temporary
// directory. A test sets the script, calls spawn, drives prompts through turn or sends wake
// commands itself, and then reads the log, the server's requests or governance_. Calling stop
// first makes sure the agent thread has ended before the log is examined, and the same log can
// then be resumed by a second spawn.
class GovernedAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start().has_value());
    // Waits on this clock, such as the client's pauses between retries, pass at once instead of
    // slowing the test.
    sleeps_.set_auto_advance(true);
    work_ = dir_.path() / "work";
    std::filesystem::create_directories(work_);
    log_ = dir_.path() / "session.jsonl";
  }
  void TearDown() override {
    // The agent thread ends first, so it cannot still be talking to a server that is gone.
    stop();
    server_.stop();
  }

  // spawn calls this twice, once for governance and once for the loop. Both clients reach the same
  // server, so its request list holds judge, fold and conversation requests together.
  std::shared_ptr<const provider::ModelProvider> provider() {
    auto c = std::make_shared<provider::AnthropicClient>();
    c->api_key = "k";
    c->model = "fake-model";
    c->base_url = server_.base_url();
    c->env.sleep_clock = &sleeps_;
    return c;
  }

  void spawn(GovernanceSwitches switches, std::uint64_t window = 256000, bool resume = false) {
    agent::AgentConfig config;
    config.working_dir = work_;
    config.shared.todo_store = std::make_shared<tools::TodoStore>();
    config.shared.checkpoints = std::make_shared<tools::CheckpointBaselines>();
    config.shared.read_window_cache = std::make_shared<tools::ReadWindowCache>();
    config.shared.guard_reports = std::make_shared<tools::ToolGuardReports>();
    tools::install_builtin_tools(config);
    ASSERT_TRUE(tools::fill_agent_discovery(config, {}, {}).has_value());
    agent::AgentLoopSettings settings;
    settings.model_id = "fake-model";
    settings.provider_name = "anthropic";
    settings.profile_name = "test";
    settings.workspace_baseline = false;
    settings.auto_compact = false;
    settings.context_window = window;
    settings.admission_yield = switches.admission_yield;
    settings.clock = &sleeps_;
    GovernanceOptions o;
    o.provider = provider();
    o.model = "fake-model";
    o.switches = switches;
    // Kept by the fixture as well as by the loop, so that a test can look at the state the agent
    // has built.
    governance_ = std::make_shared<Governance>(o);
    settings.governance = governance_;
    std::expected<session::SessionWriter, session::SessionError> writer = resume
                                                                              ? session::session_writer_open_append(
                                                                                    log_)
                                                                              : session::session_writer_create_at(log_);
    ASSERT_TRUE(writer.has_value());
    // Only the messages are handed over here. The facts and goals have to come back from the log
    // through the loop and the governance port, which is what the resume test relies on.
    if (resume) {
      auto restored = session::session_load_messages(log_);
      ASSERT_TRUE(restored.has_value());
      settings.restored_messages = std::move(*restored);
    }
    handle_ = agent::agent_spawn(provider(), {}, std::move(*writer), std::move(config), task_log::TaskRecording::none(),
                                 agent::make_agent_main_loop(std::move(settings)));
    // Set last: a failed assertion above returns early, and stop then does not join a thread that
    // was never started.
    spawned_ = true;
  }

  void stop() {
    if (!spawned_) return;
    // Replacing the sender drops the fixture's end of the command channel, which lets the agent
    // loop finish. Joining before that would wait for a thread that still expects commands.
    handle_.commands = protocol::CommandSender();
    handle_.join.join();
    // Tests call stop themselves and TearDown calls it again, so the second call has to do
    // nothing.
    spawned_ = false;
  }

  // Runs one prompt; the Error event's text, if the turn failed.
  std::optional<std::string> turn(std::string text) {
    EXPECT_TRUE(handle_.commands.send(protocol::cmd::Prompt{std::move(text), {}}).has_value());
    // One limit for the whole turn, not for each event. It uses real time because sleeps_ moves
    // forward by itself and says nothing about how long the test has waited.
    const auto deadline = async::real_clock().after(std::chrono::seconds(30));
    for (;;) {
      auto e = handle_.events.recv(deadline);
      if (!e) {
        ADD_FAILURE() << "no Done within the time limit";
        return "timeout";
      }
      if (auto* err = std::get_if<protocol::ev::Error>(&*e)) return err->message;
      // A Done with kToolUse closes only one model step. The turn goes on with the tool results,
      // so the loop keeps reading.
      if (auto* d = std::get_if<protocol::ev::Done>(&*e); d && d->reason.kind != protocol::StopReason::Kind::kToolUse) {
        return std::nullopt;
      }
    }
  }

  std::size_t count_records(std::string_view type) const {
    std::size_t n = 0;
    // The log is read again on each call. Indexing a const json value requires the key to exist,
    // so each record must carry a type.
    for (const auto& r : read_records(log_)) n += r["type"] == type;
    return n;
  }

  GovernanceSnapshot last_snapshot() const {
    auto text = last_snapshot_text(log_);
    // EXPECT is used because ASSERT cannot return from a function with a result. A missing
    // snapshot is reported here and an empty one is returned, so the test goes on to its own
    // checks.
    EXPECT_TRUE(text.has_value());
    auto s = read_snapshot_text(text.value_or("{}"));
    EXPECT_TRUE(s.has_value());
    return s.value_or(GovernanceSnapshot{});
  }

  tevra::testing::TempDir dir_;
  std::filesystem::path work_;
  std::filesystem::path log_;
  fake_model::FakeModelServer server_;
  // Declared before handle_ and governance_ and so destroyed after them, since the clients they
  // hold keep a pointer to this clock.
  async::ManualClock sleeps_;
  agent::AgentHandle handle_;
  std::shared_ptr<Governance> governance_;
  bool spawned_ = false;
};

json judge_for(int turn, json answer) {
  // The heading ties the answer to the judge's prompt, and the newline after the number keeps "请求
  // 1" from also matching "请求 12".
  answer["match"] = "本轮用户消息：\n请求 " + std::to_string(turn) + "\n";
  return answer;
}

TEST_F(GovernedAgent, TwelveTurnsFinalizeAGoalAndResumeContinuesTheFactLog) {
  const json done = {{"text", R"({"goal_completed":true,"confidence":0.9,"current_goal_id":"g_001"})"}};
  // Entries with a match serve the judge and the fold pass. The one for turn 3 repeats its 500 so
  // that a retry fails as well, and a general judge answer covers the turns that have none of
  // their own.
  json answers = json::array({
      judge_for(1, {{"text", R"({"new_goal":{"title":"登录页"},"reason":"开始"})"}}),
      judge_for(2, {{"text", "garbage, no braces"}}),
      judge_for(3, {{"status", 500}, {"repeat", true}}),
      judge_for(4, done),
      judge_for(
          5,
          {{"text",
            R"({"goal_completed":true,"confidence":0.95,"declared_output":{"title":"登录页产出","payload":{"files":["login.ts"]}}})"}}),
      judge_for(6, done),
      judge_for(7, done),
      judge_for(8, done),
      {{"match", "本轮用户消息"}, {"text", R"({"goal_completed":false})"}, {"repeat", true}},
      {{"match", "【新增对话片段】"},
       {"text", R"({"summary":"早先的对话","facts":[{"type":"decision","scope":"global","content":"登录用 OAuth"}]})"},
       {"repeat", true}},
  });
  // These have no match text and serve the conversation requests, one for each of the twelve
  // prompts.
  for (int i = 1; i <= 12; ++i) answers.push_back({{"text", "回答 " + std::to_string(i)}});
  ASSERT_TRUE(server_.set_script_json({{"answers", answers}}).has_value());
  GovernanceSwitches sw;
  // The lowest useful threshold, so that governance takes part from the first short prompt on.
  sw.min_tokens = 1;
  spawn(sw);
  for (int i = 1; i <= 12; ++i) {
    auto err = turn("请求 " + std::to_string(i));
    ASSERT_FALSE(err.has_value()) << "turn " << i << ": " << *err;
  }
  stop();
  std::size_t failed_judges = 0;
  for (const auto& r : server_.requests()) failed_judges += r["status"] == 500;
  EXPECT_GE(failed_judges, 1u) << "turn 3's judge was answered with 500";
  EXPECT_EQ(count_records("governance_snapshot"), 12u) << "one snapshot per prepared turn";
  GovernanceSnapshot s = last_snapshot();
  ASSERT_EQ(s.goals.goals.size(), 1u);
  EXPECT_EQ(s.goals.goals[0].id, "g_001");
  EXPECT_EQ(s.goals.goals[0].status, GoalStatus::kDone);
  // The driver numbers turns from 0: "请求 5" is turn 4, "请求 8" turn 7.
  EXPECT_EQ(s.goals.goals[0].suspected_done_at, 4u);
  // Completion is not final at once: the goal is suspected done at turn 4 and finalized three
  // turns later, with the judge's answers for "请求 6" to "请求 8" all repeating that it is complete.
  EXPECT_EQ(s.goals.goals[0].finalized_at, 7u);
  // Only the judge answer for "请求 5" declares an output. It must survive until the goal is
  // finalized and then appear under the goal's id.
  ASSERT_EQ(s.registry.outputs.size(), 1u);
  EXPECT_EQ(s.registry.outputs[0].id, "g_001.out");
  EXPECT_EQ(s.registry.outputs[0].payload, json({{"files", {"login.ts"}}}));
  // The scripted fold answer repeats the same decision on each pass, and de-duplication keeps it
  // at one entry.
  ASSERT_EQ(s.facts.entries.size(), 1u);
  EXPECT_EQ(s.facts.entries[0].id, "F001");
  EXPECT_GT(s.summarized_through, 0u);

  // Resume: the next pass records a new fact, numbered after the restored ones.
  ASSERT_TRUE(
      server_
          .set_script_json(
              {{"answers",
                {{{"match", "本轮用户消息"}, {"text", R"({"goal_completed":false})"}, {"repeat", true}},
                 {{"match", "【新增对话片段】"},
                  {"text", R"({"summary":"更多","facts":[{"type":"decision","scope":"global","content":"改用 SSO"}]})"},
                  {"repeat", true}},
                 {{"text", "好"}}}}})
          .has_value());
  spawn(sw, 256000, true);
  ASSERT_FALSE(turn("请求 13").has_value());
  stop();
  s = last_snapshot();
  ASSERT_EQ(s.facts.entries.size(), 2u);
  // F002 shows that the log's numbering was restored. A fresh log would hold one entry, numbered
  // F001.
  EXPECT_EQ(s.facts.entries[1].id, "F002");
  EXPECT_EQ(s.facts.entries[1].content, "改用 SSO");
  EXPECT_EQ(s.goals.goals[0].status, GoalStatus::kDone);
}

// A finished background task's completion line takes its digest from what the task printed last
// (its tail), and from the summary only when the tail is blank.
TEST_F(GovernedAgent, WakeCompletionLineDigestsTheTasksTail) {
  ASSERT_TRUE(server_.set_script_json({{"answers", {{{"text", "noted"}, {"repeat", true}}}}}).has_value());
  spawn(GovernanceSwitches{});
  struct Case {
    std::string task_id;
    std::string summary;
    std::string tail;
    std::string line;
  };
  // The first expected line is the last two non-blank lines joined by a space, so "compiling" is
  // dropped. The second tail holds only white space, so the summary takes its place.
  const std::vector<Case> cases = {
      {"bg-1", "the summary words", "compiling\n\nall 12 checks passed\nreport written",
       "后台任务 bg-1 已完成：all 12 checks passed report written"},
      {"bg-2", "only the summary", " \n\t", "后台任务 bg-2 已完成：only the summary"},
  };
  for (const auto& c : cases) {
    protocol::BackgroundEvent event{protocol::BackgroundEvent::Kind::kCompleted, c.task_id, c.summary, std::nullopt};
    ASSERT_TRUE(handle_.commands.send(protocol::cmd::BackgroundWake{std::move(event), c.tail}).has_value());
    const auto deadline = async::real_clock().after(std::chrono::seconds(30));
    // Both cases use the same agent, so each one waits for its own Done before the state is read.
    for (;;) {
      auto e = handle_.events.recv(deadline);
      ASSERT_TRUE(e.has_value()) << "no Done within the time limit";
      if (auto* d = std::get_if<protocol::ev::Done>(&*e); d && d->reason.kind != protocol::StopReason::Kind::kToolUse) {
        break;
      }
    }
    const std::string state = governance_->snapshot_json().value_or("");
    // Dumping the line as JSON adds the quotes and escapes the snapshot has, so it must match a
    // whole string value and not just the start of a longer one.
    EXPECT_NE(state.find(json(c.line).dump()), std::string::npos) << c.line << "\n" << state;
  }
}

// The end of a background shell command: the turn it wakes shows the model how it ended, the
// front end learns the shell is gone once the turn has started, and the end is kept as a
// conclusion of the fact log.
TEST_F(GovernedAgent, AShellCommandsEndWakesATurnAndIsKeptAsAConclusion) {
  // Set before the agent starts, because the log_path expected below is built under this
  // directory.
  testing::ScopedEnv home("TEVRA_HOME", (dir_.path() / "home").string());
  ASSERT_TRUE(server_.set_script_json({{"answers", {{{"text", "noted"}, {"repeat", true}}}}}).has_value());
  spawn(GovernanceSwitches{});
  protocol::BackgroundEvent event{protocol::BackgroundEvent::Kind::kCompleted, "4242", "exit code 2", std::nullopt};
  // Marks the event as a shell command's end and not a subtask's, which changes both the text
  // shown to the model and the events sent to the front end.
  event.shell = true;
  ASSERT_TRUE(handle_.commands
                  .send(protocol::cmd::BackgroundWake{
                      std::move(event), "$ cd src && make \u2192 exit code 2\nbuilding\nError: undefined x\n"})
                  .has_value());
  // Collects just the two events of interest in order of arrival, so the comparison below checks
  // their sequence as well as their presence.
  std::vector<std::string> kinds;
  const auto deadline = async::real_clock().after(std::chrono::seconds(30));
  for (;;) {
    auto e = handle_.events.recv(deadline);
    ASSERT_TRUE(e.has_value()) << "no Done within the time limit";
    if (std::holds_alternative<protocol::ev::BgWakeTurnStarted>(*e)) kinds.push_back("started");
    if (auto* f = std::get_if<protocol::ev::BgShellFinished>(&*e)) kinds.push_back("finished " + f->pid);
    if (auto* d = std::get_if<protocol::ev::Done>(&*e); d && d->reason.kind != protocol::StopReason::Kind::kToolUse) {
      break;
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"started", "finished 4242"}));
  const auto requests = server_.requests();
  // The woken turn's own request is the only one. A judge or fold request would have raised the
  // count.
  ASSERT_EQ(requests.size(), 1u);
  const std::string body = requests[0]["body"].dump();
  for (const std::string& part :
       {std::string("<task-notification>"), std::string("Background command (pid 4242) has exited: exit code 2."),
        "log_path: " + (dir_.path() / "home" / "bg" / "4242" / "log").string(), std::string("Error: undefined x")}) {
    // The body is searched as JSON text, so each part is dumped too and loses its outer quotes.
    // Characters such as a backslash in the path are then escaped alike on both sides.
    EXPECT_NE(body.find(json(part).dump().substr(1, json(part).dump().size() - 2)), std::string::npos) << part;
  }
  // The escapes spell 后台子任务, the wording for a background subtask, which must not be used for a
  // shell command.
  EXPECT_EQ(body.find("<system-reminder>\u540e\u53f0\u5b50\u4efb\u52a1"), std::string::npos);
  bool kept = false;
  for (const auto& f : governance_->state().data.facts.entries) {
    // The digest keeps "make" without the leading "cd src &&" and the error line without
    // "building", joined by a full-width semicolon. State is read after Done, when the agent has
    // finished the turn.
    if (f.type == FactType::kConclusion && f.content == "后台任务 4242 已完成：make；Error: undefined x") kept = true;
  }
  EXPECT_TRUE(kept) << governance_->snapshot_json().value_or("");
}

TEST_F(GovernedAgent, SmallWindowWithYieldOffEndsContextExhausted) {
  ASSERT_TRUE(
      server_
          .set_script_json({{"answers",
                             {{{"match", "本轮用户消息"}, {"text", R"({"reason":"scripted"})"}, {"repeat", true}},
                              {{"text", "never sent"}}}}})
          .has_value());
  GovernanceSwitches sw;
  sw.admission_yield = false;
  spawn(sw, 2000);
  // One message of 20480 characters cannot fit a window of 2000 tokens, and with yield off the
  // turn ends in an error instead of sending the request.
  auto err = turn(std::string(20 * 1024, 'w'));
  ASSERT_TRUE(err.has_value());
  // The start and the end of the message are checked separately because the required token count
  // between them depends on the estimate.
  EXPECT_TRUE(err->starts_with("context_exhausted: request admission requires ")) << *err;
  EXPECT_TRUE(err->ends_with("context window is 2000")) << *err;
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u) << "only the judge request of the engagement went out";
  // This phrase belongs to the judge's prompt and so shows which request went out. The
  // conversation request was stopped before it reached the server.
  EXPECT_NE(requests[0]["body"].dump().find("会话目标边界判官"), std::string::npos);
}

TEST_F(GovernedAgent, ResumeAfterAKillDuringAToolCallPairsEveryCall) {
  {
    // The inner block closes this writer before spawn opens the same log for appending.
    auto w = session::session_writer_create_at(log_);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->append(session::rec::UserMessage{{}, "读文件", {}, session::MessageOrigin::kUserInput}).has_value());
    ASSERT_TRUE(w->append(session::rec::AssistantText{{}, "好"}).has_value());
    // The log ends with a call that has no result, as it would if the process died while the tool
    // ran.
    ASSERT_TRUE(w->append(session::rec::ToolCallRecord{{}, "toolu_k", "read_file", {{"path", "x"}}}).has_value());
  }
  ASSERT_TRUE(
      server_
          .set_script_json(
              {{"answers", {{{"match", "本轮用户消息"}, {"text", "{}"}, {"repeat", true}}, {{"text", "继续完成"}}}}})
          .has_value());
  GovernanceSwitches sw;
  // Lets the judge run on this short conversation, which accounts for the first of the two
  // requests expected below.
  sw.min_tokens = 1;
  spawn(sw, 256000, true);
  ASSERT_FALSE(turn("继续").has_value());
  stop();
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Index 1 is the conversation request. The model service requires a result for each tool call,
  // so the resumed history must supply one for toolu_k that the log does not contain.
  EXPECT_EQ(requests[1]["status"], 200) << "the strict pairing check accepted the resumed request";
}

}  // namespace
}  // namespace tevra::agent::governance
