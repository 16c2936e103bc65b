// The agent loop end to end: a real agent thread with its channels, the built-in tools, a
// session log on disk, and the scripted model service on both protocols. The test plays the
// front end.
#include "core/agent/loop/agent_loop.h"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "core/agent/loop/turn_texts.h"
#include "core/async/clock.h"
#include "core/agent/governance/governance.h"
#include "core/agent/workspace/prompt_images.h"
#include "core/base/sha256.h"
#include "core/hooks/runner.h"
#include "core/prompt/admission.h"
#include "core/provider/anthropic.h"
#include "core/provider/openai_compat.h"
#include "core/session/writer.h"
#include "core/skills/loaded_skills.h"
#include "core/agent/builtin/builtin_tools.h"
#include "core/tools/file/checkpoint_baselines.h"
#include "core/tools/file/read_tracker.h"
#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/support/testing/testing.h"
#include "tests/support/testing/json_lines.h"

namespace tevra::agent {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// The wire protocol a run of the suite speaks. provider() builds the matching client from it and
// spawn() the matching provider name. Tests that cut a stream after a number of events pick that
// number by protocol, since the two send a different count of events before the same piece of text
// or tool input.
enum class Protocol { kAnthropic, kChat };

std::vector<json> read_records(const std::filesystem::path& log) { return testing::read_json_lines(log); }

// Gives the type of each record in file order, so a test can compare the whole sequence or count
// one kind. A record without a type throws here and fails the test.
std::vector<std::string> record_types(const std::filesystem::path& log) {
  std::vector<std::string> out;
  for (const auto& r : read_records(log)) out.push_back(r.at("type").get<std::string>());
  return out;
}

// Plays the front end for one agent. A test scripts the model's answers, calls spawn(), sends
// commands through handle_ and reads events back. Prompts and wakes reach the server as model
// requests, which the test can inspect afterwards. A test that needs records written after Done
// calls stop_agent() before it reads the log.
class AgentLoopTest : public ::testing::TestWithParam<Protocol> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start().has_value());
    // Retry back-off sleeps run on this clock. Letting it advance by itself means a retried
    // request does not hold the test up for the real delay.
    sleeps_.set_auto_advance(true);
    work_ = dir_.path() / "work";
    std::filesystem::create_directories(work_);
    log_ = dir_.path() / "session.jsonl";
  }

  // Builds the client for the protocol under test. The Anthropic client takes the server's root
  // address, while the chat client takes the full endpoint path. Both borrow sleeps_ by raw
  // pointer, so the fixture's clock must outlive the agent that holds the client.
  std::shared_ptr<const provider::ModelProvider> provider() {
    if (GetParam() == Protocol::kAnthropic) {
      auto c = std::make_shared<provider::AnthropicClient>();
      c->api_key = "k";
      c->model = "fake-model";
      c->base_url = server_.base_url();
      c->env.sleep_clock = &sleeps_;
      return c;
    }
    auto c = std::make_shared<provider::OpenAiCompatClient>();
    c->api_key = "k";
    c->model = "fake-model";
    c->base_url = server_.base_url() + "/v1/chat/completions";
    c->env.sleep_clock = &sleeps_;
    return c;
  }

  void script(const json& answers) { ASSERT_TRUE(server_.set_script_json(answers).has_value()); }

  // Starts the agent with settings that suit most tests. The tweak runs after the defaults are in
  // place and before anything is moved into the agent, so it can override both the settings and
  // the configuration. Changes made to either after the spawn call would not reach the agent
  // through this function.
  void spawn(std::function<void(AgentLoopSettings&, AgentConfig&)> tweak = {}) {
    AgentConfig config;
    config.working_dir = work_;
    config.shared.todo_store = std::make_shared<tools::TodoStore>();
    config.shared.checkpoints = std::make_shared<tools::CheckpointBaselines>();
    config.shared.read_window_cache = std::make_shared<tools::ReadWindowCache>();
    config.shared.guard_reports = std::make_shared<tools::ToolGuardReports>();
    // Lets the file-writing tools run without a permission request. until_done() does not answer
    // such requests, so a test that switches this off has to read the events itself and respond.
    config.accept_edits->store(true);
    tools::install_builtin_tools(config);
    ASSERT_TRUE(tools::fill_agent_discovery(config, {}, {}).has_value());
    AgentLoopSettings settings;
    settings.model_id = "fake-model";
    settings.provider_name = GetParam() == Protocol::kAnthropic ? "anthropic" : "openai";
    settings.profile_name = "test";
    settings.workspace_baseline = false;
    settings.clock = &sleeps_;
    if (tweak) tweak(settings, config);
    // A writer the test prepared takes the place of the default one. In that case log_ is not
    // created here, and the test has to look at its own path.
    std::optional<session::SessionWriter> writer = std::move(given_writer_);
    if (!writer) {
      auto created = session::session_writer_create_at(log_);
      ASSERT_TRUE(created.has_value());
      writer.emplace(std::move(*created));
    }
    handle_ = agent_spawn(provider(), {}, std::move(*writer), std::move(config), std::move(recording_),
                          make_agent_main_loop(std::move(settings)));
  }

  // Stops the agent before the server, so that no agent thread is still sending requests when the
  // server goes. It also runs after tests that called stop_agent() themselves, so closing and
  // joining must both bear being repeated.
  void TearDown() override {
    stop_agent();
    server_.stop();
  }

  // Closes the command channel and waits for the loop's end.
  void stop_agent() {
    // Replacing the sender drops the one the loop listens to, which is what lets the loop end. The
    // join has no deadline, so joining first would wait for a loop that is itself still waiting
    // for commands.
    handle_.commands = CommandSender();
    handle_.join.join();
  }

  void prompt(std::string text) { ASSERT_TRUE(handle_.commands.send(cmd::Prompt{std::move(text), {}}).has_value()); }

  // Events up to the turn's last Done (one that is not a tool step) or an Error.
  std::vector<AgentEvent> until_done() {
    std::vector<AgentEvent> out;
    // One deadline covers the whole wait, not each event, so a turn that keeps sending events
    // without finishing still fails. It uses the real clock because sleeps_ does not follow real
    // time.
    const auto deadline = async::real_clock().after(seconds(30));
    for (;;) {
      auto e = handle_.events.recv(deadline);
      if (!e) {
        // The function returns a value, so a fatal assertion cannot be used here. The failure is
        // recorded and the events gathered so far are returned, which means the caller's own
        // checks still run on them.
        ADD_FAILURE() << "no Done within the time limit";
        return out;
      }
      // A turn with tools sends a Done for a tool step before its last one. Stopping at a Done
      // whose reason is kToolUse would return in the middle of the turn and leave the rest for the
      // next call.
      const bool done = std::holds_alternative<ev::Done>(*e) &&
                        std::get<ev::Done>(*e).reason.kind != StopReason::Kind::kToolUse;
      const bool error = std::holds_alternative<ev::Error>(*e);
      // The event is moved into the list here, so done and error have to be worked out before this
      // line.
      out.push_back(std::move(*e));
      if (done || error) return out;
    }
  }

  template <class T>
  static std::vector<T> of(const std::vector<AgentEvent>& events) {
    // Copies the events that hold a T and keeps their order of arrival, so an index into the
    // result is the position among events of that type, not among all events.
    std::vector<T> out;
    for (const auto& e : events) {
      if (const auto* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }

  testing::TempDir dir_;
  std::filesystem::path work_;
  std::filesystem::path log_;
  // The session log and the task log the next spawn uses, when a test gives its own.
  std::optional<session::SessionWriter> given_writer_;
  task_log::TaskRecording recording_ = task_log::TaskRecording::none();
  fake_model::FakeModelServer server_;
  async::ManualClock sleeps_;
  // Declared last, so it is destroyed first, while the clock and the server that the agent's
  // thread uses still exist.
  AgentHandle handle_;
};

TEST_P(AgentLoopTest, TextAnswerStreamsAndIsRecordedInOrder) {
  // One text block in three pieces.
  script(json::array({{{"blocks", json::array({{{"type", "text"}, {"text", "Hello there friend"}, {"pieces", 3}}})},
                       {"usage", {{"input_tokens", 12}, {"output_tokens", 3}}}}}));
  spawn();
  prompt("hi");
  auto events = until_done();
  const auto deltas = of<ev::TokenDelta>(events);
  // The scripted text is split into three pieces, and each must arrive as a delta of its own.
  // Joining them has to give back the exact text, with nothing lost or added at the seams.
  ASSERT_EQ(deltas.size(), 3u);
  std::string text;
  for (const auto& d : deltas) text += d.text;
  EXPECT_EQ(text, "Hello there friend");
  ASSERT_FALSE(of<ev::Ttft>(events).empty());
  const auto done = of<ev::Done>(events);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].reason.kind, StopReason::Kind::kEndTurn);
  ASSERT_EQ(of<ev::FinalAnswer>(events).size(), 1u);
  EXPECT_EQ(of<ev::FinalAnswer>(events)[0].text, "Hello there friend");

  // The list is exact, so an extra record fails as well as a missing one. The log is read without
  // stopping the agent first, so the test also relies on turn_end being on disk by the time Done
  // arrives.
  EXPECT_EQ(record_types(log_), (std::vector<std::string>{"header", "user_message", "turn_request", "usage",
                                                          "turn_response", "assistant_text", "turn_end"}));
}

// A session log and a task log that take no more (a full disk: both are /dev/full here): the
// turn goes on, and before its Done the front end hears what each log lost.
TEST_P(AgentLoopTest, LostRecordsAreReportedBeforeTheTurnsEnd) {
  // Writing to this device fails with the error of a full disk, while opening it works. That makes
  // the loss happen at the append and not at start-up.
  const std::filesystem::path full = "/dev/full";
  if (!std::filesystem::exists(full)) GTEST_SKIP() << "this system has no /dev/full";
  std::filesystem::create_directories(dir_.path() / "tasks" / "t1");
  // The link sits where the task recording for t1 keeps its events, so the recorder opens the full
  // device under its ordinary path. The session log gets the same treatment through a link of its
  // own.
  std::filesystem::create_symlink(full, dir_.path() / "tasks" / "t1" / "events.jsonl");
  std::filesystem::create_symlink(full, dir_.path() / "full.jsonl");
  auto writer = session::session_writer_open_append(dir_.path() / "full.jsonl");
  ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
  given_writer_.emplace(std::move(*writer));
  recording_ = task_log::TaskRecording::named_in_folder(dir_.path() / "tasks", "t1");
  script(json::array({{{"text", "hello"}}}));
  spawn();
  prompt("hi");
  auto events = until_done();
  std::vector<std::string> kinds;
  for (const auto& w : of<ev::Warning>(events)) kinds.push_back(w.kind);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), std::string(ev::kSessionLogWriteFailed)), kinds.end());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "task_log_write_failed"), kinds.end());
  for (const auto& w : of<ev::Warning>(events)) {
    if (w.kind == ev::kSessionLogWriteFailed) {
      // The system's own reason has to be in the text, so the user can tell a full disk from other
      // write failures.
      EXPECT_NE(w.message.find("No space left on device"), std::string::npos) << w.message;
    }
  }
  // Losing both logs must not change the outcome: the turn still ends with kEndTurn and still
  // delivers its answer.
  const auto done = of<ev::Done>(events);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].reason.kind, StopReason::Kind::kEndTurn);
  ASSERT_EQ(of<ev::FinalAnswer>(events).size(), 1u);
  EXPECT_EQ(of<ev::FinalAnswer>(events)[0].text, "hello");
}

// The four scripted answers are used up across two prompts: the first prompt takes the 500 and its
// recovery, the second takes the cut stream and its recovery. Both recoveries must end in an
// ordinary answer.
TEST_P(AgentLoopTest, ProviderFailuresAreRetriedWithNotices) {
  // A 500 is retried by the client; a stream cut before its first event is retried at stream
  // start; both reach the front end as warnings.
  script(json::array({{{"status", 500}},
                      {{"text", "after 500"}},
                      {{"text", "cut"}, {"cut_after_events", 0}},
                      {{"text", "after cut"}}}));
  spawn();
  prompt("one");
  auto first = until_done();
  auto warnings = of<ev::Warning>(first);
  ASSERT_FALSE(warnings.empty());
  // The bound in the notice tells which layer retried. The client's own retries count to 4, and
  // the retries at stream start, checked for the second prompt, count to 3.
  EXPECT_NE(warnings[0].message.find("attempt 2/4"), std::string::npos) << warnings[0].message;
  EXPECT_EQ(of<ev::FinalAnswer>(first).at(0).text, "after 500");

  prompt("two");
  auto second = until_done();
  warnings = of<ev::Warning>(second);
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings[0].message.find("attempt 2/3"), std::string::npos) << warnings[0].message;
  EXPECT_EQ(of<ev::FinalAnswer>(second).at(0).text, "after cut");
}

// An Anthropic error event, or a chat stream's error chunk: the service's own end of the answer.
TEST_P(AgentLoopTest, ErrorEventBeforeOutputIsRetriedByTheDriver) {
  script(json::array(
      {{{"text", "x"}, {"error_after_events", 1}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}},
       {{"text", "recovered"}}}));
  spawn();
  prompt("go");
  auto events = until_done();
  const auto warnings = of<ev::Warning>(events);
  // Exactly one warning is allowed. The stream had already sent one event when the error came, but
  // no text had been shown, so the notice is the ordinary provider_retry and not the one about a
  // dropped part.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].kind, "provider_retry");
  EXPECT_NE(warnings[0].message.find("(attempt 2/3)"), std::string::npos) << warnings[0].message;
  EXPECT_EQ(of<ev::FinalAnswer>(events).at(0).text, "recovered");
}

// A stream that ends before the service said the answer ended is cut, whether the connection
// closed cleanly or broke: the request is sent again, and the front end is told that the part it
// showed is dropped; the answer that finally comes is the only one kept.
TEST_P(AgentLoopTest, CutAnswersAreSentAgainAndThePartShownIsDropped) {
  const bool anthropic = GetParam() == Protocol::kAnthropic;
  const int text_cut = anthropic ? 4 : 2;  // the events up to the first text delta
  script(json::array({{{"text", "The first half of"}, {"end_after_events", text_cut}},
                      {{"text", "A second half"}, {"cut_after_events", text_cut}},
                      {{"text", "The whole answer."}}}));
  spawn();
  prompt("go");
  auto events = until_done();
  // Text and warnings go into one list because their order matters: the front end must learn that
  // a part is dropped before it receives the text that replaces it.
  std::vector<std::string> seen;
  for (const auto& e : events) {
    if (const auto* d = std::get_if<ev::TokenDelta>(&e)) seen.push_back("text " + d->text);
    if (const auto* w = std::get_if<ev::Warning>(&e)) seen.push_back("warning " + w->kind);
  }
  // After each cut the retry notice comes first, then a delta of two line breaks, then the new
  // attempt. The line breaks keep the new text from running on from the dropped part on the
  // screen. The third attempt completes, so nothing follows it.
  EXPECT_EQ(seen, (std::vector<std::string>{"text The first half of", "warning stream_cut_retry", "text \n\n",
                                            "text A second half", "warning stream_cut_retry", "text \n\n",
                                            "text The whole answer."}));
  const auto warnings = of<ev::Warning>(events);
  ASSERT_EQ(warnings.size(), 2u);
  // A connection that closed cleanly is recognised by the missing end marker, which differs by
  // protocol: message_stop for Anthropic, [DONE] for chat. The second cut breaks the connection
  // instead, and its message below says so.
  EXPECT_NE(warnings[0].message.find(anthropic ? "stream ended mid-response before message_stop"
                                               : "stream ended mid-response before [DONE]"),
            std::string::npos)
      << warnings[0].message;
  EXPECT_NE(warnings[0].message.find("the part shown is dropped from the conversation"), std::string::npos)
      << warnings[0].message;
  EXPECT_NE(warnings[0].message.find("(attempt 2/3)"), std::string::npos) << warnings[0].message;
  EXPECT_NE(warnings[1].message.find("stream broke mid-response"), std::string::npos) << warnings[1].message;
  EXPECT_NE(warnings[1].message.find("(attempt 3/3)"), std::string::npos) << warnings[1].message;
  EXPECT_EQ(of<ev::FinalAnswer>(events).at(0).text, "The whole answer.");
  EXPECT_EQ(of<ev::Done>(events).back().reason.kind, StopReason::Kind::kEndTurn);
  // Only the whole answer joins the conversation and the log.
  std::vector<std::string> texts;
  for (const auto& r : read_records(log_)) {
    if (r.at("type") == "assistant_text") texts.push_back(r.at("text").get<std::string>());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"The whole answer."}));
  EXPECT_EQ(server_.requests().size(), 3u);
}

// Cut every time, inside a tool call's input: the call never runs, nothing was shown so the
// notices are the ordinary ones, and the turn ends with an error that names the cut, not with
// an answer.
TEST_P(AgentLoopTest, AStreamCutEveryTimeEndsTheTurnAndItsToolCallNeverRuns) {
  const bool anthropic = GetParam() == Protocol::kAnthropic;
  // The repeat flag serves the same cut answer to each request, so the driver runs out of
  // attempts. The three requests counted at the end have two retries between them, which is why
  // two warnings are expected.
  script(json::array({{{"blocks",
                        {{{"type", "tool_use"},
                          {"id", "w1"},
                          {"name", "write_file"},
                          {"input", {{"path", "cut.txt"}, {"content", "never written"}}}}}},
                       {"end_after_events", anthropic ? 4 : 3},
                       {"repeat", true}}}));
  spawn();
  prompt("write it");
  auto events = until_done();
  EXPECT_TRUE(of<ev::ToolCallStart>(events).empty());
  EXPECT_FALSE(std::filesystem::exists(work_ / "cut.txt"));
  const auto warnings = of<ev::Warning>(events);
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto& w : warnings) EXPECT_EQ(w.kind, "provider_retry") << w.message;
  const auto errors = of<ev::Error>(events);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].message.find("provider error: transport: stream ended mid-response"), std::string::npos)
      << errors[0].message;
  // A turn that fails this way ends with an Error and sends no Done. until_done() therefore has to
  // stop on either, or it would wait here until its deadline.
  EXPECT_TRUE(of<ev::Done>(events).empty());
  const auto types = record_types(log_);
  EXPECT_EQ(std::count(types.begin(), types.end(), "turn_end"), 0) << "a cut answer never ends a turn";
  EXPECT_EQ(std::count(types.begin(), types.end(), "error"), 1);
  EXPECT_EQ(server_.requests().size(), 3u);
}

// One first request and three retries make the four requests counted at the end. The fourth empty
// answer is accepted as it is, and the turn ends with kEndTurn instead of an error.
TEST_P(AgentLoopTest, EmptyAnswersAreRetriedThreeTimes) {
  json empty = {{"blocks", json::array()}, {"stop_reason", "end_turn"}};
  script(json::array({empty, empty, empty, empty}));
  spawn();
  prompt("say nothing");
  auto events = until_done();
  const auto warnings = of<ev::Warning>(events);
  ASSERT_EQ(warnings.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(warnings[i].kind, "empty_response_retry");
    // Retry numbers in the messages start at 1, so the warning at index 0 must carry the text for
    // retry 1 and the last one the text for retry 3.
    EXPECT_EQ(warnings[i].message, empty_retry_message(i + 1));
  }
  EXPECT_EQ(of<ev::Done>(events).back().reason.kind, StopReason::Kind::kEndTurn);
  EXPECT_EQ(server_.requests().size(), 4u);
}

// The output reserve of 16384 tokens alone is larger than the window of 1000, so the request is
// refused whatever the prompt says. The refusal comes before the turn_request record is written
// and before anything reaches the server.
TEST_P(AgentLoopTest, RequestThatCannotFitIsRefusedBeforeSending) {
  script(json::array({{{"text", "never"}}}));
  spawn([](AgentLoopSettings& s, AgentConfig&) { s.context_window = 1000; });
  prompt("hello");
  auto events = until_done();
  const auto errors = of<ev::Error>(events);
  ASSERT_EQ(errors.size(), 1u);
  const std::string& text = errors[0].message;
  EXPECT_TRUE(text.starts_with("context_exhausted: request admission requires ")) << text;
  EXPECT_NE(text.find("output_reserve=16384, framing_reserve=512), context window is 1000"), std::string::npos) << text;
  // The number is the estimate of the request the driver would have sent.
  const auto required = std::stoull(text.substr(std::string("context_exhausted: request admission requires ").size()));
  EXPECT_GT(required, 1000u);
  const auto types = record_types(log_);
  EXPECT_EQ(std::count(types.begin(), types.end(), "turn_request"), 0);
  EXPECT_EQ(server_.requests().size(), 0u);
}

// The write stands between two reads in the model's answer. However the calls are scheduled, their
// results must be reported as t_a, t_b, t_c, the order in which the model made them.
TEST_P(AgentLoopTest, ToolsRunReadsTogetherWritesAfterAndRecordACheckpoint) {
  testing::write_file(work_ / "a.txt", "alpha\n");
  testing::write_file(work_ / "c.txt", "needle\n");
  script(json::array(
      {{{"blocks",
         json::array({{{"type", "tool_use"},
                       {"id", "t_a"},
                       {"name", "read_files"},
                       {"input", {{"files", json::array({{{"path", "a.txt"}}})}}}},
                      {{"type", "tool_use"},
                       {"id", "t_b"},
                       {"name", "write_file"},
                       {"input", {{"path", "b.txt"}, {"content", "bravo\n"}}}},
                      {{"type", "tool_use"}, {"id", "t_c"}, {"name", "grep"}, {"input", {{"pattern", "needle"}}}}})}},
       {{"text", "done"}}}));
  // The self-check can add a request after an edit, as the next test shows. The script and the
  // count of two requests below leave no room for one.
  spawn([](AgentLoopSettings& s, AgentConfig&) { s.self_check = false; });
  prompt("do three things");
  auto events = until_done();
  const auto results = of<ev::ToolCallResult>(events);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].result.id, "t_a");
  EXPECT_EQ(results[1].result.id, "t_b");
  EXPECT_EQ(results[2].result.id, "t_c");
  for (const auto& r : results) EXPECT_FALSE(r.result.is_error) << r.result.content;
  EXPECT_EQ(testing::read_file(work_ / "b.txt"), "bravo\n");

  // The follow-up request carries the three results in call order.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string body = requests[1]["body"].dump();
  // The calls come before their results in the conversation. Searching for t_a from the first t_c
  // onwards skips the call of that name and finds its id again among the results.
  const auto pa = body.find("t_a", body.find("t_c"));
  EXPECT_NE(pa, std::string::npos);

  // A turn that changes nothing writes no checkpoint.
  ASSERT_TRUE(server_.append_answer_json({{"text", "plain"}}).has_value());
  prompt("again");
  until_done();
  stop_agent();  // the checkpoint is written after Done

  std::vector<json> checkpoints;
  for (auto& r : read_records(log_)) {
    if (r["type"] == "checkpoint") checkpoints.push_back(r);
  }
  // Two turns ran but a single checkpoint is expected, because the second turn touched no file.
  // Its label counts turns from 0, and the file is marked created because b.txt did not exist
  // before the turn.
  ASSERT_EQ(checkpoints.size(), 1u);
  ASSERT_EQ(checkpoints[0]["files"].size(), 1u);
  EXPECT_EQ(checkpoints[0]["files"][0]["path"], "b.txt");
  EXPECT_EQ(checkpoints[0]["files"][0]["snapshotKind"], "created");
  EXPECT_EQ(checkpoints[0]["label"], "Turn 0 - 1 files");
}

TEST_P(AgentLoopTest, EditThenThinkingOnlyAnswerGetsTheSelfCheck) {
  script(json::array({{{"blocks", json::array({{{"type", "tool_use"},
                                                {"id", "w1"},
                                                {"name", "write_file"},
                                                {"input", {{"path", "x.txt"}, {"content", "x\n"}}}}})}},
                      {{"blocks", json::array({{{"type", "thinking"}, {"thinking", "all done"}, {"signature", "s"}}})}},
                      {{"text", "Checked, finished."}}}));
  spawn();
  prompt("write x");
  auto events = until_done();
  const auto requests = server_.requests();
  // The first request leads to the write, the second to an answer that holds nothing but thinking,
  // and the third is the one the self-check adds. A count of two would mean the turn ended on the
  // thinking alone.
  ASSERT_EQ(requests.size(), 3u);
  // The JSON dump leaves characters outside ASCII unescaped by default, so the Chinese words of
  // the check can be searched for directly in the request body.
  EXPECT_NE(requests[2]["body"].dump().find("自检"), std::string::npos);
  EXPECT_EQ(of<ev::FinalAnswer>(events).back().text, "Checked, finished.");
}

// Answers that a nudge sent back are answered for: they do not fill the stall window, so the two
// final-answer nudges are followed by the turn's end, not by a stall nudge.
TEST_P(AgentLoopTest, NudgedAnswersDoNotCountTowardsAStall) {
  // Three equal answers in a row would be enough for a repeated-answer stall. The fourth scripted
  // answer differs, so a wrongly added request would show both in the final answer and in the
  // count of three requests.
  json same = {{"text", "I think it is done."}};
  script(json::array({same, same, same, {{"text", "Different now."}}}));
  spawn([](AgentLoopSettings& s, AgentConfig& c) {
    // The switch exists twice: here for the loop's own behaviour and, in the next line, in the
    // agent's tool configuration. The test turns on both so that the tool the nudge asks for
    // belongs to the same set-up.
    s.final_answer_tool = true;
    c.tools.final_answer_tool = true;
  });
  prompt("finish");
  auto events = until_done();
  std::vector<std::string> kinds;
  for (const auto& w : of<ev::Warning>(events)) kinds.push_back(w.kind);
  EXPECT_TRUE(kinds.empty()) << kinds.front();
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i : {1U, 2U}) {
    EXPECT_NE(requests[i]["body"].dump().find("请调用 final_answer 工具收尾"), std::string::npos) << i;
    EXPECT_EQ(requests[i]["body"].dump().find("Turn stall detected"), std::string::npos) << i;
  }
  EXPECT_EQ(of<ev::FinalAnswer>(events).back().text, "I think it is done.");
  ASSERT_FALSE(of<ev::Done>(events).empty());
  EXPECT_EQ(of<ev::Done>(events).back().reason.kind, StopReason::Kind::kEndTurn);
}

TEST_P(AgentLoopTest, CancelMidStreamEndsTheTurnCancelled) {
  script(json::array({{{"blocks", json::array({{{"type", "text"}, {"text", "slow words here"}, {"pieces", 3}}})},
                       {"stall_between_events_ms", 300}}}));
  spawn();
  prompt("talk");
  // Wait for the first delta, then cancel the turn.
  const auto deadline = async::real_clock().after(seconds(20));
  // Waits for text to be on its way before cancelling, so the interrupt falls in the middle of the
  // stream. The pause of 300 ms between events leaves time for it to arrive before the answer is
  // complete.
  for (;;) {
    auto e = handle_.events.recv(deadline);
    ASSERT_TRUE(e.has_value());
    if (std::holds_alternative<ev::TokenDelta>(*e)) break;
  }
  // The interrupt goes through a signal of its own and not through the command channel. The loop
  // serves commands one at a time, so a command sent now would wait behind the turn it is meant to
  // stop.
  interrupt_signal_bump(handle_.interrupt);
  auto events = until_done();
  EXPECT_EQ(of<ev::Done>(events).back().reason.kind, StopReason::Kind::kCancelled);
  // The log's last record is checked below, so the loop must have finished writing first.
  stop_agent();
  const auto records = read_records(log_);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["type"], "turn_end");
  EXPECT_EQ(records.back()["stop_reason"], "Cancelled");
}

// A turn the user interrupted reaches the model with the next prompt as what it is: the prompt,
// what was answered of it before the interrupt, and a note that the user stopped it; the next
// prompt alone is the request. A turn interrupted before any answer is marked the same; the
// session log holds what the conversation does, so a resumed session reads the same.
TEST_P(AgentLoopTest, AnInterruptedTurnIsMarkedInTheConversationBeforeTheNextOne) {
  json slow = {{"blocks", json::array({{{"type", "text"}, {"text", "slow words here and more"}, {"pieces", 5}}})},
               {"stall_between_events_ms", 300}};
  script(json::array({slow,
                      {{"text", "second answer"}},
                      {{"text", "never shown"}, {"stall_before_headers_ms", 5000}},
                      {{"text", "fourth answer"}}}));
  spawn();
  prompt("talk");
  std::string shown;
  const auto deadline = async::real_clock().after(seconds(20));
  for (;;) {
    auto e = handle_.events.recv(deadline);
    ASSERT_TRUE(e.has_value());
    if (const auto* d = std::get_if<ev::TokenDelta>(&*e)) {
      shown += d->text;
      break;
    }
  }
  interrupt_signal_bump(handle_.interrupt);
  // Text can still arrive between the interrupt and the moment the turn stops. It is added to what
  // was shown, because the conversation and the log must hold exactly the part the user saw.
  for (const auto& d : of<ev::TokenDelta>(until_done())) shown += d.text;
  ASSERT_FALSE(shown.empty());
  ASSERT_NE(shown, "slow words here and more") << "cut off before its end";
  prompt("next");
  EXPECT_EQ(of<ev::FinalAnswer>(until_done()).back().text, "second answer");

  prompt("third");
  // The first two prompts took one request each, so the third request belongs to this prompt.
  // Waiting for it makes the interrupt hit a request in flight, and the server holds back its
  // headers for 5 seconds, so no answer has begun.
  ASSERT_TRUE(server_.wait_for_requests(3, std::chrono::seconds(10)));
  interrupt_signal_bump(handle_.interrupt);
  EXPECT_EQ(of<ev::Done>(until_done()).back().reason.kind, StopReason::Kind::kCancelled);
  prompt("fourth");
  EXPECT_EQ(of<ev::FinalAnswer>(until_done()).back().text, "fourth answer");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  // The request body is searched as JSON text, where line breaks and quotes are escaped. Dumping
  // the note escapes it the same way, and the outer quotes the dump adds are cut off.
  const std::string note = json(std::string(kInterruptedTurnNote)).dump();
  const std::string quoted_note = note.substr(1, note.size() - 2);
  // Checks that the parts appear in the given order. The search for a part starts where the one
  // before was found, not behind it, so the same text listed twice is told apart only when another
  // part stands between, as is the case for the note below.
  const auto in_order = [](const std::string& body, const std::vector<std::string>& parts) {
    std::size_t at = 0;
    for (const std::string& p : parts) {
      at = body.find(p, at);
      if (at == std::string::npos) return false;
    }
    return true;
  };
  const std::string second = requests[1]["body"].dump();
  EXPECT_TRUE(in_order(second, {"talk", shown, quoted_note, "<current_request>\\nnext\\n</current_request>"}))
      << second;
  const std::string fourth = requests[3]["body"].dump();
  EXPECT_TRUE(in_order(fourth, {"talk", shown, quoted_note, "second answer", "third", quoted_note,
                                "<current_request>\\nfourth\\n</current_request>"}))
      << fourth;
  stop_agent();
  std::vector<std::string> notes, answers;
  for (auto& r : read_records(log_)) {
    // The note is stored as a user message with the origin synthetic, which keeps it apart from
    // the prompts the user typed. A record without an origin counts as not synthetic here.
    if (r["type"] == "user_message" && r.value("origin", "") == "synthetic") notes.push_back(r["content"]);
    if (r["type"] == "assistant_text") answers.push_back(r["text"]);
  }
  EXPECT_EQ(notes, (std::vector<std::string>{std::string(kInterruptedTurnNote), std::string(kInterruptedTurnNote)}));
  // The first entry is the partial text that was shown before the interrupt. The third turn has no
  // entry, since it was stopped before any answer, though it still has its note.
  EXPECT_EQ(answers, (std::vector<std::string>{shown, "second answer", "fourth answer"}));
}

TEST_P(AgentLoopTest, CancelDuringToolsLeavesEveryCallAnswered) {
  script(json::array(
      {{{"blocks",
         json::array({{{"type", "tool_use"}, {"id", "s1"}, {"name", "run_bash"}, {"input", {{"command", "sleep 5"}}}},
                      {{"type", "tool_use"}, {"id", "s2"}, {"name", "list_dir"}, {"input", {{"path", "."}}}}})}},
       {{"text", "next turn ok"}}}));
  // Without this the shell command could ask for permission, and nobody here would answer.
  spawn([](AgentLoopSettings&, AgentConfig& c) { c.bypass_permissions = true; });
  prompt("run it");
  const auto deadline = async::real_clock().after(seconds(20));
  for (;;) {
    auto e = handle_.events.recv(deadline);
    ASSERT_TRUE(e.has_value());
    // The interrupt must fall while the command is running. The start event of run_bash is the
    // sign for that, and the 5 seconds of sleep leave enough time.
    if (std::holds_alternative<ev::ToolCallStart>(*e) && std::get<ev::ToolCallStart>(*e).call.name == "run_bash") {
      break;
    }
  }
  interrupt_signal_bump(handle_.interrupt);
  auto events = until_done();
  EXPECT_EQ(of<ev::Done>(events).back().reason.kind, StopReason::Kind::kCancelled);

  // The follow-up prompt sends the interrupted calls back as history. A call left without a result
  // would make the conversation invalid for the model service, so an answer here shows that both
  // calls were paired.
  prompt("continue");
  auto next = until_done();
  ASSERT_FALSE(of<ev::FinalAnswer>(next).empty())
      << "the paired request was refused: " << (of<ev::Error>(next).empty() ? "" : of<ev::Error>(next)[0].message);
  EXPECT_EQ(of<ev::FinalAnswer>(next).back().text, "next turn ok");
  int results = 0;
  for (auto& r : read_records(log_)) results += r["type"] == "tool_result";
  // Both calls have a result in the log, the interrupted command as well as the directory listing
  // that came after it in the same answer.
  EXPECT_EQ(results, 2);
}

TEST_P(AgentLoopTest, RefusalsThatInterruptTheTurnKeepTheirOwnResults) {
  // The second answer holds back its headers for 5 seconds. If the interrupt takes effect after
  // the tool step, the turn is caught waiting for this request and still ends as cancelled.
  script(json::array(
      {{{"blocks",
         json::array(
             {{{"type", "tool_use"}, {"id", "r1"}, {"name", "run_bash"}, {"input", {{"command", "rm -f a.txt"}}}},
              {{"type", "tool_use"}, {"id", "r2"}, {"name", "run_bash"}, {"input", {{"command", "rm -f b.txt"}}}}})}},
       {{"text", "never answered"}, {"stall_before_headers_ms", 5000}}}));
  spawn([](AgentLoopSettings&, AgentConfig& c) { c.accept_edits->store(false); });
  prompt("remove both");
  // As a front end that cannot ask does: each request interrupts the turn and is denied.
  std::vector<AgentEvent> events;
  // until_done() cannot be used here because the permission requests have to be answered while the
  // turn runs. The deadline again covers the whole loop.
  const auto deadline = async::real_clock().after(seconds(30));
  for (;;) {
    auto e = handle_.events.recv(deadline);
    ASSERT_TRUE(e.has_value()) << "no Done within the time limit";
    if (auto* ask = std::get_if<ev::PermissionAsk>(&*e)) {
      // The interrupt is sent before the answer, so the denial arrives at a turn that is already
      // being stopped. The results must still say that the user denied the call and must not be
      // replaced by a text about the cancel.
      interrupt_signal_bump(handle_.interrupt);
      (void)ask->responder.send(Decision::deny());
      continue;
    }
    // The interrupt reaches the turn a moment later: it may end at once or after the tool step.
    const bool done = std::holds_alternative<ev::Done>(*e) &&
                      std::get<ev::Done>(*e).reason.kind != StopReason::Kind::kToolUse;
    events.push_back(std::move(*e));
    if (done) break;
  }
  EXPECT_EQ(of<ev::Done>(events).back().reason.kind, StopReason::Kind::kCancelled);
  const auto results = of<ev::ToolCallResult>(events);
  ASSERT_EQ(results.size(), 2u) << "each call that started gets its result before Done";
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(results[i].result.id, i == 0 ? "r1" : "r2");
    EXPECT_EQ(results[i].result.content, "denied by user");
  }
  stop_agent();
  std::vector<std::string> recorded;
  for (auto& r : read_records(log_)) {
    if (r["type"] == "tool_result") recorded.push_back(r["content"].get<std::string>());
  }
  EXPECT_EQ(recorded, (std::vector<std::string>{"denied by user", "denied by user"}));
}

// The Stop hook exits with 2 each time it runs, which blocks the end of the turn and hands its
// error output to the model. The first block sends the model back. The second does not, or the
// turn could go on for as long as the hook objects, so the third answer stays unused.
TEST_P(AgentLoopTest, BlockingStopHookSendsTheModelBackOnce) {
  script(json::array({{{"text", "first end"}}, {{"text", "second end"}}, {{"text", "never asked"}}}));
  hook_config::HooksConfig hooks;
  hooks.events["Stop"] = {
      hook_config::HookMatcherGroup{"", {hook_config::CommandHook{"echo 'run the tests' >&2; exit 2"}}}};
  hooks.events["SessionStart"] = {hook_config::HookMatcherGroup{
      "",
      {hook_config::CommandHook{
          R"(printf '{"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"ctx-one"}}')"}}}};
  spawn([&](AgentLoopSettings& s, AgentConfig& c) {
    s.self_check = false;
    c.hooks = hooks::hook_runner_new(hooks);
  });
  prompt("work");
  auto events = until_done();
  EXPECT_EQ(of<ev::FinalAnswer>(events).back().text, "second end");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string second = requests[1]["body"].dump();
  EXPECT_NE(second.find("Stop hook feedback:\\nrun the tests"), std::string::npos) << second;
  // The session-start context leads the conversation.
  EXPECT_NE(requests[0]["body"].dump().find("<session-start-context>\\nctx-one\\n</session-start-context>"),
            std::string::npos);
  int stop_runs = 0;
  for (const auto& r : of<ev::HookResult>(events)) stop_runs += r.event_name == "Stop";
  // The hook does run again at the second end, and its outcome is still reported. What changes is
  // that its objection no longer starts another request.
  EXPECT_EQ(stop_runs, 2);
}

TEST_P(AgentLoopTest, CancelledOutputFreeTurnCanBeRolledBack) {
  script(json::array({{{"text", "late"}, {"stall_before_headers_ms", 5000}}, {{"text", "fresh"}}}));
  spawn();
  prompt("first question");
  // The prompt must have reached the server before the interrupt, so that the turn is cancelled
  // while waiting and before any output. That is the state the rollback is meant for.
  ASSERT_TRUE(server_.wait_for_requests(1, std::chrono::seconds(10)));
  interrupt_signal_bump(handle_.interrupt);
  EXPECT_EQ(of<ev::Done>(until_done()).back().reason.kind, StopReason::Kind::kCancelled);
  ASSERT_TRUE(handle_.commands.send(cmd::RollbackCancelledTurn{}).has_value());
  prompt("second question");
  auto events = until_done();
  EXPECT_EQ(of<ev::FinalAnswer>(events).back().text, "fresh");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string body = requests[1]["body"].dump();
  // The rolled-back prompt must be gone from the conversation the model sees, not merely marked as
  // interrupted.
  EXPECT_EQ(body.find("first question"), std::string::npos) << body;
  EXPECT_NE(body.find("second question"), std::string::npos);
  stop_agent();
  int prompts = 0;
  for (auto& r : read_records(log_)) prompts += r["type"] == "user_message";
  // This counts every user message, including those the program writes itself. A count of 1
  // therefore shows that neither the first prompt nor an interrupt note for it is left in the log.
  EXPECT_EQ(prompts, 1);
}

TEST_P(AgentLoopTest, BackgroundCompletionWakesATurnWithItsReminder) {
  script(json::array({{{"text", "reported"}}}));
  spawn();
  BackgroundEvent done;
  done.kind = BackgroundEvent::Kind::kCompleted;
  done.task_id = "bg_7";
  done.text = "all green";
  // No prompt is sent in this test: the wake alone starts the turn. The event's text becomes the
  // summary the model reads, and the second field becomes the result tail.
  ASSERT_TRUE(handle_.commands.send(cmd::BackgroundWake{done, "bg_7 finished"}).has_value());
  auto events = until_done();
  ASSERT_EQ(of<ev::BgWakeTurnStarted>(events).size(), 1u);
  EXPECT_EQ(of<ev::FinalAnswer>(events).back().text, "reported");
  ASSERT_EQ(server_.requests().size(), 1u);
  const std::string sent = server_.requests()[0]["body"].dump();
  EXPECT_NE(sent.find("<system-reminder>后台子任务 bg_7 已完成"), std::string::npos);
  // The task's result is where the reminder says it is: in the conversation, and in the log as
  // a message the program wrote itself, never as a prompt of the user's.
  EXPECT_NE(sent.find("<task-id>bg_7</task-id>"), std::string::npos) << sent;
  EXPECT_NE(sent.find("<summary>all green</summary>"), std::string::npos) << sent;
  EXPECT_NE(sent.find("<result-tail>bg_7 finished</result-tail>"), std::string::npos) << sent;
  stop_agent();
  std::vector<json> messages;
  for (auto& r : read_records(log_)) {
    if (r["type"] == "user_message") messages.push_back(r);
  }
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].value("origin", ""), "synthetic") << messages[0].dump();
  EXPECT_NE(messages[0].value("content", "").find("<task-id>bg_7</task-id>"), std::string::npos);
}

// The end of a background task is kept once in the governance facts: a shell command's as the
// conclusion of its transcript, a background agent's as an output of the goal.
TEST_P(AgentLoopTest, ABackgroundEndIsRecordedAsOneFact) {
  // Both wakes start a turn of their own, so the scripted answer has to be served more than once.
  script(json::array({{{"text", "noted"}, {"repeat", true}}}));
  governance::GovernanceOptions options;
  options.model = "fake-model";
  auto governance = std::make_shared<governance::Governance>(options);
  spawn([&](AgentLoopSettings& settings, AgentConfig&) { settings.governance = governance; });
  BackgroundEvent shell;
  shell.task_id = "4242";
  shell.text = "exit code 3";
  // This flag decides the kind of fact. With it the end is kept as a conclusion, and the agent
  // event below, which leaves it unset, becomes an irreversible_action.
  shell.shell = true;
  ASSERT_TRUE(handle_.commands.send(cmd::BackgroundWake{shell, "$ make \u2192 exit code 3\nmake: *** [all] Error 3\n"})
                  .has_value());
  until_done();
  BackgroundEvent agent;
  agent.task_id = "bg_7";
  agent.text = "all green";
  ASSERT_TRUE(handle_.commands.send(cmd::BackgroundWake{agent, "bg_7 finished"}).has_value());
  until_done();
  // The loop's thread works on the same governance object, so it has to be finished before the
  // facts are read from this thread.
  stop_agent();
  std::vector<std::pair<std::string, std::string>> facts;
  for (const auto& f : governance->state().data.facts.entries) {
    facts.emplace_back(std::string(governance::fact_type_name(f.type)), f.content);
  }
  // For the shell command the fact is drawn from the transcript: the command make from its first
  // line and the error from the line after. The agent's fact carries the result text as given. The
  // list is exact, so a fact recorded twice fails.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"conclusion", "后台任务 4242 已完成：make；make: *** [all] Error 3"},
      {"irreversible_action", "后台任务 bg_7 已完成：bg_7 finished"},
  };
  EXPECT_EQ(facts, expected);
}

// The blank entry in the queue is dropped, which leaves two user messages. Both must be in the
// same turn, since the script has a single answer and one final answer is expected.
TEST_P(AgentLoopTest, QueuedPromptsJoinOneTurnAndSlashExitEndsTheLoop) {
  script(json::array({{{"text", "both seen"}}}));
  spawn();
  ASSERT_TRUE(handle_.commands.send(cmd::QueuedPrompts{{"alpha", "   ", "beta"}}).has_value());
  auto events = until_done();
  EXPECT_EQ(of<ev::FinalAnswer>(events).back().text, "both seen");
  ASSERT_TRUE(handle_.commands.send(cmd::SlashCommand{"/exit"}).has_value());
  // The command sender is still open here, so the loop must end because of /exit and not because
  // its channel closed. The join takes a deadline so that a loop that stays alive fails the test
  // instead of hanging it.
  EXPECT_TRUE(handle_.join.join(async::real_clock().after(seconds(10))));
  int prompts = 0;
  for (auto& r : read_records(log_)) prompts += r["type"] == "user_message";
  EXPECT_EQ(prompts, 2);
}

TEST_P(AgentLoopTest, SlashCommandIsServedAfterItsOutput) {
  spawn();
  auto [served_tx, served_rx] = async::OneShot<std::monostate>();
  ASSERT_TRUE(handle_.commands.send(cmd::SlashCommand{"/help", std::move(served_tx)}).has_value());
  ASSERT_TRUE(served_rx.recv(async::real_clock().after(seconds(10))).has_value()) << "/help was never served";
  // Its output was sent before the signal: it is waiting already.
  auto help = handle_.events.try_recv();
  ASSERT_TRUE(help.has_value());
  EXPECT_TRUE(std::holds_alternative<ev::HelpRequested>(*help));

  // A command that ends the loop is never served: the front end reads the signal as dropped.
  auto [exit_tx, exit_rx] = async::OneShot<std::monostate>();
  ASSERT_TRUE(handle_.commands.send(cmd::SlashCommand{"/exit", std::move(exit_tx)}).has_value());
  EXPECT_EQ(exit_rx.recv(async::real_clock().after(seconds(10))).error(), async::AsyncError::kDropped);
}

// A resume rebuilds the loaded skills from the new conversation and drops pending loads; a clear
// forgets them all.
TEST_P(AgentLoopTest, ResumeAndClearResetTheLoadedSkills) {
  auto loaded = std::make_shared<skills::LoadedSkills>();
  // Both stores start with a skill that belongs to no conversation, so the test can tell a real
  // reset from stores that were empty to begin with.
  loaded->pending.pairs = {{"stale", "x"}};
  loaded->names = {"stale"};
  spawn([&](AgentLoopSettings&, AgentConfig& config) { config.shared.loaded_skills = loaded; });
  const auto target = dir_.path() / "other.jsonl";
  {
    // The writer lives in a block of its own, so it is destroyed before the agent is told to open
    // the same log.
    auto w = session::session_writer_create_at(target);
    ASSERT_TRUE(w.has_value());
    const std::string block = skills::render_skill_instructions_block("review", "Do it.");
    // The loaded skill exists in the log only as this message. The resume has to recognise the
    // block and read the name review and the text back out of it.
    ASSERT_TRUE(w->append(session::rec::UserMessage{base::now(), block, {}, provider::MessageOrigin::kSynthetic}));
  }
  // Skips events until one of type T arrives, so events that happen to come first do not matter.
  // The type is passed as an empty tag value because a template argument cannot be named directly
  // in an ordinary call of a lambda.
  const auto wait_for = [&]<class T>(std::type_identity<T>) {
    const auto deadline = async::real_clock().after(seconds(30));
    for (;;) {
      auto e = handle_.events.recv(deadline);
      if (!e) return false;
      if (std::holds_alternative<T>(*e)) return true;
    }
  };
  ASSERT_TRUE(handle_.commands.send(cmd::SwapSession{target, SessionSwapKind::kResume}).has_value());
  ASSERT_TRUE(wait_for(std::type_identity<ev::SessionSwapped>{})) << "no SessionSwapped";
  // The swap's event goes out before the loop resets its stores; the next command's answer comes
  // after.
  ASSERT_TRUE(handle_.commands.send(cmd::SlashCommand{"/skills"}).has_value());
  ASSERT_TRUE(wait_for(std::type_identity<ev::MemoryReport>{})) << "no /skills answer";
  EXPECT_EQ(loaded->loaded.copy(), (std::vector<skills::SkillPair>{{"review", "Do it."}}));
  EXPECT_TRUE(loaded->name_loaded("review"));
  EXPECT_FALSE(loaded->name_loaded("stale"));
  EXPECT_TRUE(loaded->pending.copy().empty());
  ASSERT_TRUE(handle_.commands.send(cmd::SlashCommand{"/clear"}).has_value());
  ASSERT_TRUE(wait_for(std::type_identity<ev::Cleared>{})) << "no Cleared";
  // Checked straight after Cleared with no further command in between. So for a clear, unlike a
  // swap, the stores must already be empty when its event goes out.
  EXPECT_TRUE(loaded->loaded.copy().empty());
  EXPECT_FALSE(loaded->name_loaded("review"));
}

// The guard's recorded verdicts come back with the conversation they belong to: a resume reads
// them from the log it swaps to, /context reports them over what the result text suggests, and a
// clear forgets them.
TEST_P(AgentLoopTest, GuardReportsFollowTheConversation) {
  spawn();
  const auto target = dir_.path() / "guarded.jsonl";
  {
    auto w = session::session_writer_create_at(target);
    ASSERT_TRUE(w.has_value());
    // The report says the result was cut by the global backstop, while the stored result text is
    // short and shows no trace of that. The summary below can therefore only come from the
    // recorded verdict.
    session::ToolGuardReport report{
        "grep",    "g1", session::GuardStatus::kTruncated, session::GuardReason::kGlobalBackstop, 2'000'000, 40,
        1'048'576, true, std::string("narrow it")};
    ASSERT_TRUE(w->append(session::rec::UserMessage{base::now(), "search", {}, provider::MessageOrigin::kUserInput}));
    ASSERT_TRUE(w->append(session::rec::ToolCallRecord{base::now(), "g1", "grep", json{{"pattern", "x"}}}));
    // The verdict is tied to its call by the id g1, and stands between the call and its result.
    ASSERT_TRUE(w->append(session::rec::ToolGuardResult{base::now(), report}));
    ASSERT_TRUE(w->append(session::rec::ToolResultRecord{base::now(), "g1", false, "a plain short result"}));
    ASSERT_TRUE(w->append(session::rec::AssistantText{base::now(), "found it"}));
  }
  // Returns the next event of type T and discards what comes before it, or nothing when the
  // deadline passes or the channel closes. Callers check the result before they use it.
  const auto next = [&]<class T>(std::type_identity<T>) -> std::optional<T> {
    const auto deadline = async::real_clock().after(seconds(30));
    for (;;) {
      auto e = handle_.events.recv(deadline);
      if (!e) return std::nullopt;
      if (auto* t = std::get_if<T>(&*e)) return std::move(*t);
    }
  };
  const auto context = [&] {
    EXPECT_TRUE(handle_.commands.send(cmd::SlashCommand{"/context"}).has_value());
    return next(std::type_identity<ev::ContextReport>{});
  };
  ASSERT_TRUE(handle_.commands.send(cmd::SwapSession{target, SessionSwapKind::kResume}).has_value());
  ASSERT_TRUE(next(std::type_identity<ev::SessionSwapped>{})) << "no SessionSwapped";
  auto resumed = context();
  ASSERT_TRUE(resumed.has_value()) << "no ContextReport";
  const auto& summary = resumed->report.tool_results;
  EXPECT_EQ(summary.largest_tool_result_tool_name, "grep");
  EXPECT_EQ(summary.largest_tool_result_guard_status, "truncated");
  EXPECT_EQ(summary.largest_tool_result_guard_reason, "global_backstop");
  EXPECT_EQ(summary.global_backstop_applied_count, 1u);

  ASSERT_TRUE(handle_.commands.send(cmd::SlashCommand{"/clear"}).has_value());
  ASSERT_TRUE(next(std::type_identity<ev::Cleared>{})) << "no Cleared";
  // Asks again through the same command, so the counts are those of the new, empty conversation. A
  // verdict that outlived the clear would show up as a count of 1.
  auto cleared = context();
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->report.tool_results.global_backstop_applied_count, 0u);
  EXPECT_EQ(cleared->report.tool_results.largest_tool_result_guard_status, std::nullopt);
}

TEST_P(AgentLoopTest, ImagesForAModelWithoutImageInputBecomeNumberedMarkers) {
  script(json::array({{{"text", "seen"}}}));
  auto registry = std::make_shared<workspace::ImageRegistry>();
  // Both switches are needed for this path: the model takes no images, and the description
  // fallback is configured. The handler shares ownership of the registry, so the numbering state
  // lives as long as the settings that hold the handler.
  spawn([&](AgentLoopSettings& s, AgentConfig&) {
    s.supports_images = false;
    s.vision_fallback = true;
    s.mark_prompt_images = [registry](std::string_view prompt, const std::vector<PromptImage>& images,
                                      const std::filesystem::path& log, const EventSender& events) {
      std::vector<prompt::PreparedImage> prepared;
      for (const auto& i : images) {
        prepared.push_back({base::sha256_hex(i.data), i.media_type, i.display_name, i.data, i.data.size(), 1, 1});
      }
      return workspace::store_prompt_images(prompt, prepared, log, *registry, events);
    };
  });
  PromptImage image;
  image.media_type = "image/png";
  image.data = "not really a png";
  image.display_name = "shot.png";
  ASSERT_TRUE(handle_.commands.send(cmd::Prompt{"what is this", {image}}).has_value());
  until_done();
  ASSERT_EQ(server_.requests().size(), 1u);
  // Only the messages are searched, so tool descriptions or the system prompt of a protocol that
  // sends it apart cannot cause a match.
  const std::string body = server_.requests()[0]["body"]["messages"].dump();
  EXPECT_NE(body.find("[ image #1 ]"), std::string::npos) << body;
  EXPECT_EQ(body.find("not really"), std::string::npos) << "no image bytes for a model without image input";
}

// Runs the whole suite once for each protocol. The function gives the runs readable names, so a
// failure shows which protocol it belongs to.
INSTANTIATE_TEST_SUITE_P(Protocols, AgentLoopTest, ::testing::Values(Protocol::kAnthropic, Protocol::kChat),
                         [](const auto& info) { return info.param == Protocol::kAnthropic ? "Anthropic" : "Chat"; });

// ---- the turn's small rules ----------------------------------------------------------------------

TEST(TurnTexts, StallWindow) {
  const auto h = [](std::string_view s) { return stable_str_hash(s); };
  struct Case {
    std::vector<AnswerFingerprint> window;
    std::optional<StallKind> want;
  };
  // The flag marks an answer that came with a tool call. Two answers are too few for a verdict,
  // and three equal ones are a repeat even if one had a tool call. Three empty or differing
  // answers without tools count as idle. In the last case four are pushed and the leading x no
  // longer matters, so the newest three decide.
  const std::vector<Case> cases = {
      {{{h("a"), false}, {h("a"), false}}, std::nullopt},
      {{{h("a"), false}, {h("a"), false}, {h("a"), false}}, StallKind::kRepeatedAnswer},
      {{{h(""), false}, {h(""), false}, {h(""), false}}, StallKind::kNoToolIdle},
      {{{h("a"), false}, {h("b"), false}, {h("c"), false}}, StallKind::kNoToolIdle},
      {{{h("a"), true}, {h("b"), false}, {h("c"), false}}, std::nullopt},
      {{{h("x"), false}, {h("a"), true}, {h("a"), false}, {h("a"), false}}, StallKind::kRepeatedAnswer},
  };
  for (const auto& c : cases) {
    std::deque<AnswerFingerprint> w;
    // The window is filled through the push function and not directly, so that its dropping of old
    // entries is tested along with the verdict.
    for (auto e : c.window) answer_window_push(w, e);
    EXPECT_EQ(detect_stall(w), c.want);
  }
}

TEST(TurnTexts, ChangedFilesListStopsAtEightyCharacters) {
  // Paths of 20 characters: three fit (20, 41, 62), a fourth would make 83.
  std::vector<std::string> paths;
  // The paths are added from 08 down to 00, yet the text must begin with 00, so the list is sorted
  // before it is cut. The closing count is 9, the number of files changed, not the three that are
  // named.
  for (int i = 8; i >= 0; --i) paths.push_back(fmt::format("pkg/module/file{:02}.rs", i));
  const std::string text = changed_files_text(4, paths);
  EXPECT_TRUE(text.starts_with("turn 4 修改了文件 ")) << text;
  EXPECT_TRUE(text.ends_with(" 等 9 个文件")) << text;
  EXPECT_NE(text.find("pkg/module/file00.rs、pkg/module/file01.rs、pkg/module/file02.rs 等"), std::string::npos)
      << text;
}

TEST(TurnTexts, GitOutputAndRetryRules) {
  EXPECT_EQ(git_command_output_text("ls", "x"), std::nullopt);
  // Both git commands in the line are named, and the commit id is taken from the bracketed part of
  // the output. The plain ls above gives nothing.
  EXPECT_EQ(*git_command_output_text("git commit -m x && git push", "[main 1a2b3c4] x\n"),
            "执行了 git commit 与 git push，commit 1a2b3c4（命令：git commit -m x && git push）");
  // The match ignores case, and what comes back is the known phrase in lower case, not the words
  // of the message.
  EXPECT_EQ(context_overflow_phrase("Error: Prompt is too long for this model"), "prompt is too long");
  EXPECT_EQ(context_overflow_phrase("bad json"), std::nullopt);
  // Twice 40000 would be 80000, so the result is held at the cap of 65536. Twice 1000 stays below
  // it and is returned as it is.
  EXPECT_EQ(doubled_max_tokens(40000), 65536u);
  EXPECT_EQ(doubled_max_tokens(1000), 2000u);
  // The first input is complete JSON, even though its path is a number, and the second breaks off
  // inside a key. The search gives the index of the broken call, 1, and finds none once that
  // call's id is in the list of exceptions.
  const std::vector<StreamedCall> calls = {{"a", "write_file", "{\"path\":1}"}, {"b", "write_file", "{\"pa"}};
  EXPECT_EQ(find_cut_tool_call(calls, std::vector<std::string>{}), 1u);
  EXPECT_EQ(find_cut_tool_call(calls, std::vector<std::string>{"b"}), std::nullopt);
  // Quotes and line breaks in the reason are escaped, so the outcome stays on one line and its end
  // can be told from its content.
  EXPECT_EQ(task_outcome_words(StopReason{StopReason::Kind::kOther, "a\"b\n"}).second, "Other(\"a\\\"b\\n\")");
}

}  // namespace
}  // namespace tevra::agent
