// Background agents end to end: a real main agent and real sibling agents on their own threads,
// the scripted model service, session logs and task metadata in a temporary home; and the
// monitor, mirror and tools over hand-made agent handles where a race or a fault is the point.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/agent/loop/agent_loop.h"
#include "core/agent/background/bg_monitor.h"
#include "core/agent/background/bg_snapshot.h"
#include "core/agent/background/bg_spawner.h"
#include "core/agent/background/bg_tools.h"
#include "core/agent/background/bg_turn_dispatch.h"
#include "core/base/utf8.h"
#include "core/provider/anthropic.h"
#include "core/provider/tool_allow_list.h"
#include "core/session/listing.h"
#include "core/session/writer.h"
#include "core/agent/builtin/builtin_tools.h"
#include "core/tools/builtin_specs.h"
#include "core/tools/file/checkpoint_baselines.h"
#include "core/tools/file/read_tracker.h"
#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/support/testing/testing.h"
#include "tests/support/testing/json_lines.h"

namespace tevra::agent::background {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace bgfs = tevra::background;
namespace ev = protocol::ev;

// Exercises background agents at two levels. BackgroundAgentsTest runs a real main agent and real
// siblings against a scripted model server; MonitorTest calls the monitor, the mirror and the
// tools directly and queues a hand-made agent's events itself. Both point TEVRA_HOME at a
// temporary folder and compare what ends up in the task metadata, the session log, the hub's
// mailbox and the front end's event channel. Agents and dispatched monitors run on other threads,
// so tests poll or wait with a limit and hold mailbox_mu while they look into the mailbox.
std::vector<json> read_records(const fs::path& log) { return testing::read_json_lines(log); }

// Reads the log anew at each call, so it can serve as a wait_until condition while an agent still
// appends. A record without a type yields the empty string and so does not count towards a named
// type; the comparison's bool is added as 0 or 1.
std::size_t count_type(const fs::path& log, std::string_view type) {
  std::size_t n = 0;
  for (const auto& r : read_records(log)) n += r.value("type", "") == type;
  return n;
}

// The result has two layers: the load itself can fail, or it can succeed and find no record.
// Either one fails the test, but as an EXPECT, because the function has to return something: the
// caller gets a default BgMeta and its own comparisons go on without dereferencing an empty
// optional.
bgfs::BgMeta load_meta(const std::string& task_id) {
  auto m = bgfs::bg_meta_load(task_id);
  EXPECT_TRUE(m.has_value() && m->has_value()) << task_id;
  return m && *m ? **m : bgfs::BgMeta{};
}

// Polls every 5 ms on the real steady clock, so it keeps working in a test that gives the hub a
// manual clock. Conditions often lock mailbox_mu themselves, so a caller must not hold that mutex
// while it waits here.
bool wait_until(const std::function<bool()>& done, milliseconds limit = milliseconds(20000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  // One last look after the limit: a condition that came true during the final sleep still counts,
  // and with a limit of zero it is tested once.
  return done();
}

// A background agent's log starts with its one header, which says whose it is, so that no
// listing of the folder's sessions takes it for the user's; handed a conversation or not.
void expect_agents_own_log(const fs::path& log) {
  // The agent writes its log on its own thread, so the header may not be there yet. Waiting for it
  // also makes sure that records is not empty when front() is called below. A failed ASSERT leaves
  // this helper, not the test that called it.
  ASSERT_TRUE(wait_until([&] { return count_type(log, "header") > 0; })) << log;
  const std::vector<json> records = read_records(log);
  EXPECT_EQ(records.front().value("type", ""), "header");
  EXPECT_EQ(records.front().value("background_agent", false), true);
  EXPECT_EQ(count_type(log, "header"), 1u);
  EXPECT_FALSE(session::log_file_begins_session(log).value());
}

// Long enough that the snapshot's 160-character quote of a prompt never shows what follows it,
// so a script match on the tail of a sibling's prompt only ever meets the sibling's request.
const std::string kPad(170, '.');

// Fixture with a real main agent. A test sets the script first, then calls spawn_main, then
// prompt, and follows the run through events_until. Whatever the agents read without a lock, such
// as clock_, has to be set before spawn_main starts them.
class BackgroundAgentsTest : public ::testing::Test {
 protected:
  // The server has to be up before provider() is called, because that copies the server's base URL
  // into the client.
  void SetUp() override {
    ASSERT_TRUE(server_.start().has_value());
    work_ = dir_.path() / "work";
    fs::create_directories(work_);
    log_ = dir_.path() / "main.jsonl";
  }

  // The order matters. hub_shutdown comes first because the hub's parent-command slot holds a copy
  // of the main agent's command sender, and the agent keeps waiting for commands as long as a
  // sender exists. Then the main agent is cancelled, loses the fixture's own sender and is joined.
  // Monitors and mirrors get time to end after that, and the server stops last, since agents may
  // be talking to it until then.
  void TearDown() override {
    if (hub_) hub_shutdown(*hub_);
    if (main_.join.joinable()) {
      main_.cancel.cancel();
      main_.commands = protocol::CommandSender();
      main_.events = protocol::EventReceiver();
      main_.join.join(async::real_clock().after(seconds(10)));
    }
    if (hub_) {
      EXPECT_TRUE(wait_until([&] { return hub_->live_watchers.load() == 0; }));
    }
    server_.stop();
  }

  // Makes a new client per call. spawn_main calls it twice, so the spawner's siblings and the main
  // agent start from separate client objects that share the one scripted server.
  std::shared_ptr<const provider::ModelProvider> provider() {
    auto c = std::make_shared<provider::AnthropicClient>();
    c->api_key = "k";
    c->model = "fake-model";
    c->base_url = server_.base_url();
    return c;
  }

  void script(const json& answers) { ASSERT_TRUE(server_.set_script_json(json{{"answers", answers}}).has_value()); }

  // Wires the main agent in the order the pieces depend on each other: built-in tools go into
  // config, then the background agents are installed on that config, then tool discovery is
  // filled, and at the end config and settings are moved into the agent. Anything that has to
  // change config must therefore come before agent_spawn.
  void spawn_main(std::vector<AgentDefinition> agents = {}) {
    agent::AgentConfig config;
    config.working_dir = work_;
    config.bypass_permissions = true;
    config.tools.discovery.enabled = false;
    config.shared.checkpoints = std::make_shared<tools::CheckpointBaselines>();
    config.shared.read_window_cache = std::make_shared<tools::ReadWindowCache>();
    config.shared.guard_reports = std::make_shared<tools::ToolGuardReports>();
    tools::BuiltinToolsOptions builtin;
    builtin.shell.unfinished_siblings = unfinished_siblings;
    tools::install_builtin_tools(config, std::move(builtin));
    agent::AgentLoopSettings settings;
    settings.model_id = "fake-model";
    settings.provider_name = "anthropic";
    settings.profile_name = "test";
    settings.workspace_baseline = false;
    BackgroundAgentsDeps deps;
    deps.provider = provider();
    deps.sessions_root = dir_.path() / "sessions";
    deps.agents = std::move(agents);
    deps.record_tasks = false;
    auto installed = install_background_agents(config, settings, std::move(deps));
    hub_ = installed.hub;
    spawner_ = installed.spawner;
    // Set before agent_spawn, while no monitor exists yet: the pointer is a plain field without a
    // lock, so changing it later would race with the threads that read it.
    hub_->clock = clock_;
    ASSERT_TRUE(tools::fill_agent_discovery(config, {}, {}).has_value());
    auto writer = session::session_writer_create_at(log_);
    ASSERT_TRUE(writer.has_value());
    main_ = agent::agent_spawn(provider(), {}, std::move(*writer), std::move(config), task_log::TaskRecording::none(),
                               agent::make_agent_main_loop(std::move(settings)));
    // Gives the monitors a way to wake the main agent when a sibling ends. This is a second sender
    // beside main_.commands, so dropping main_.commands alone does not close the channel; TearDown
    // empties the slot as well.
    hub_->parent_commands->store(main_.commands);
  }

  // Sending hands the prompt to the agent, whose turn then runs on its own thread. Tests follow
  // this with events_until or wait_until instead of expecting a result on return.
  void prompt(std::string text) {
    ASSERT_TRUE(main_.commands.send(protocol::cmd::Prompt{std::move(text), {}}).has_value());
  }

  // Main-agent events until `stop` says so (true once it has seen what it waits for).
  std::vector<protocol::AgentEvent> events_until(const std::function<bool(const protocol::AgentEvent&)>& stop) {
    std::vector<protocol::AgentEvent> out;
    // One deadline covers the whole collection, not each event: a steady stream of events that
    // never satisfies stop still ends after 30 seconds. The events read are gone from the channel,
    // so a second call goes on after the last event of the first.
    const auto deadline = async::real_clock().after(seconds(30));
    for (;;) {
      auto e = main_.events.recv(deadline);
      // recv gives nothing when the deadline passes or no event can come any more. The test is
      // marked as failed and the caller still gets the events gathered so far, possibly none,
      // which is why callers check sizes or use at(0).
      if (!e) {
        ADD_FAILURE() << "event not seen within the time limit";
        return out;
      }
      // stop has to look at the event before it is moved into out; afterwards *e would be a
      // moved-from value. The event that satisfied stop is part of the returned list.
      const bool last = stop(*e);
      out.push_back(std::move(*e));
      if (last) return out;
    }
  }

  // Matches the first SubagentDone of whichever agent ends first. A test with more than one
  // sibling has to compare the event's id as well.
  static auto subagent_done() {
    return [](const protocol::AgentEvent& e) { return std::holds_alternative<ev::SubagentDone>(e); };
  }

  // Picks the events of one type out of a recorded run and keeps their order. It copies them, so T
  // has to be copyable.
  template <class T>
  static std::vector<T> of(const std::vector<protocol::AgentEvent>& events) {
    std::vector<T> out;
    for (const auto& e : events) {
      if (const auto* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }

  // A tool context of the main agent, for calling the background tools as its model would.
  tools::ToolContext main_context(bool with_spawner = false) {
    tools::ToolContext ctx;
    ctx.working_dir = work_;
    ctx.session_writer = main_.session_writer;
    ctx.session_log_path = log_;
    // own_background_task_id stays unset, which is what makes the tools take the caller for the
    // main agent. The spawner is null unless asked for; dispatch through such a context is
    // refused, while the reply, status and cancel tools need just the hub.
    ctx.shared.background_agents = std::make_shared<tools::BackgroundAgents>(
        tools::BackgroundAgents{hub_, with_spawner ? spawner_ : nullptr});
    return ctx;
  }

  // Runs the tool on the test's own thread, beside the agents. An unexpected tool error fails the
  // test and yields a null JSON value, which then differs from the expected object. Tests that
  // expect a refusal call make_background_tool themselves, to get at the error.
  static json call(std::string_view tool, const json& input, const tools::ToolContext& ctx) {
    auto r = make_background_tool(tool)->call(input, ctx);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? json::parse(*r) : json();
  }

  std::string open_question_id(const std::string& task_id) {
    std::string qid;
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard lock(hub_->mailbox_mu);
      // find instead of operator[]: polling must not create a mailbox entry for a task that has
      // none yet. The id is copied out under the lock because the question may be answered or
      // expire as soon as the lock is released. If the wait fails the result is empty, which
      // callers check before they go on.
      auto it = hub_->sibling_states.find(task_id);
      if (it == hub_->sibling_states.end() || !it->second.open_question) return false;
      qid = it->second.open_question->question_id;
      return true;
    }));
    return qid;
  }

  std::string task_from_log() {
    for (const auto& r : read_records(log_)) {
      if (r.value("type", "") == "background_dispatched") return r.at("task_id").get<std::string>();
    }
    ADD_FAILURE() << "no background_dispatched record";
    return "";
  }

  testing::TempDir dir_;
  // Declared after dir_, since its initializer uses the folder's path, and therefore restored
  // before the folder is removed.
  testing::ScopedEnv home_{"TEVRA_HOME", (dir_.path() / "home").string()};
  // Unsets the variable for the test, so that a value in the developer's environment cannot
  // replace the hub's default of 3600 seconds. A test that wants another time-out puts its own
  // ScopedEnv on top.
  testing::ScopedEnv ask_timeout_{"TEVRA_ASK_PARENT_TIMEOUT_SECS", std::nullopt};
  fake_model::FakeModelServer server_;
  // Read once, by spawn_main. A test that steers time stores its manual clock here first.
  const async::Clock* clock_ = &async::real_clock();
  fs::path work_;
  fs::path log_;
  std::shared_ptr<BackgroundHub> hub_;
  std::shared_ptr<SiblingSpawner> spawner_;
  agent::AgentHandle main_;
};

// Builds a script entry whose answer is one tool call. The braces decide the shape: nlohmann/json
// turns a list of pairs whose first element is a string into an object, and the explicit
// json::array around it keeps "blocks" a list with one object in it instead of an object.
json tool_use(std::string match, std::string id, std::string name, json input) {
  return {
      {"match", std::move(match)},
      {"blocks",
       json::array(
           {{{"type", "tool_use"}, {"id", std::move(id)}, {"name", std::move(name)}, {"input", std::move(input)}}})}};
}
json text(std::string match, std::string t) { return {{"match", std::move(match)}, {"text", std::move(t)}}; }

// Follows one dispatch through its whole life: the main agent dispatches and ends its turn, the
// sibling answers, its monitor records the end and wakes the main agent, and the wake turn runs to
// its own end. The checks then compare the events, the metadata, the main log and what the tools
// say about the finished task.
TEST_F(BackgroundAgentsTest, OneshotSiblingRunsToCompletionAndWakesTheMainAgent) {
  // A sibling's first request holds the dispatch's answer before its task, so in these scripts
  // the siblings' answers come before the one that matches that answer.
  script(json::array({
      text("后台子任务", "the sibling reported back"),
      text("SIBTASK", "sibling result hello"),
      text(R"("status":"dispatched")", "waiting for the sibling"),
      tool_use("go dispatch now", "toolu_d", "dispatch", {{"prompt", kPad + " SIBTASK"}, {"label", "sum"}}),
      {{"text", "idle"}, {"repeat", true}},
  }));
  spawn_main();
  prompt("go dispatch now");
  // The first turn, the sibling's end and the wake turn's own end, in whatever order they race.
  bool done_seen = false;
  bool wake_done = false;
  bool wake_started = false;
  auto events = events_until([&](const protocol::AgentEvent& e) {
    if (std::holds_alternative<ev::SubagentDone>(e)) done_seen = true;
    if (std::holds_alternative<ev::BgWakeTurnStarted>(e)) wake_started = true;
    // The first turn also ends with a kEndTurn Done. Counting such an event from BgWakeTurnStarted
    // onwards tells the wake turn's end from that one; without the flag the loop could stop before
    // the wake turn had run.
    if (const auto* d = std::get_if<ev::Done>(&e);
        d && wake_started && d->reason.kind == protocol::StopReason::Kind::kEndTurn) {
      wake_done = true;
    }
    return done_seen && wake_done;
  });

  auto results = of<ev::ToolCallResult>(events);
  ASSERT_FALSE(results.empty());
  const json answer = json::parse(results.front().result.content);
  // Two fields, status and task_id. A supervised dispatch answers with a mode as well, as the
  // tests further down show.
  EXPECT_EQ(answer.size(), 2u) << answer.dump();
  EXPECT_EQ(answer.at("status"), "dispatched");
  const std::string task_id = answer.at("task_id");
  EXPECT_EQ(task_id.size(), 24u);

  auto starts = of<ev::SubagentStart>(events);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].label, "sum");
  EXPECT_EQ(starts[0].kind, "bg");
  auto dones = of<ev::SubagentDone>(events);
  ASSERT_EQ(dones.size(), 1u);
  EXPECT_EQ(dones[0].status, "completed");
  EXPECT_EQ(dones[0].summary, std::optional<std::string>("sibling result hello"));
  EXPECT_EQ(of<ev::BgWakeQueued>(events).size(), 1u);

  const bgfs::BgMeta meta = load_meta(task_id);
  EXPECT_EQ(meta.status, bgfs::BgStatus::kCompleted);
  EXPECT_EQ(meta.outcome, std::optional<bgfs::BgOutcome>(bgfs::BgCompleted{}));
  EXPECT_EQ(meta.result_summary, std::optional<std::string>("sibling result hello"));
  ASSERT_TRUE(meta.session_path.has_value());
  EXPECT_TRUE(fs::exists(*meta.session_path));
  expect_agents_own_log(*meta.session_path);
  EXPECT_EQ(meta.source, bgfs::BgSource::kDispatchBg);
  EXPECT_EQ(count_type(log_, "background_dispatched"), 1u);
  // The monitor wrote this record into the main agent's log; the sibling's own log is the separate
  // file named by meta.session_path.
  EXPECT_EQ(count_type(log_, "background_completed"), 1u);

  // The sibling's own log got the prompt; the listing shows the finished task without a hint.
  const tools::ToolContext ctx = main_context();
  // Without a task_id the tool lists the session's tasks. The hint belongs to listings with a task
  // still running, so it is absent here; AnUnreadableRecordDoesNotHideTheOtherTasks sees it for a
  // running one.
  const json listing = call("bg_status", json::object(), ctx);
  ASSERT_EQ(listing.at("tasks").size(), 1u);
  EXPECT_EQ(listing["tasks"][0].at("status"), "completed");
  EXPECT_FALSE(listing.contains("hint"));
  const json one = call("bg_status", {{"task_id", task_id}}, ctx);
  EXPECT_EQ(one.at("status"), "completed");
  EXPECT_EQ(one.at("outcome"), json({{"kind", "completed"}}));
  // An id that would lead out of the task folder if used as a path gets the same answer as an
  // unknown task.
  EXPECT_EQ(call("bg_status", {{"task_id", "../x"}}, ctx), json({{"error", "not_found"}}));
  // Cancelling a task that has ended is an answer, not a tool error, and says that nothing was
  // changed.
  EXPECT_EQ(call("bg_cancel", {{"task_id", task_id}}, ctx), json({{"reason", "already_terminal"}, {"status", "noop"}}));
}

// Threads of this process named like an agent's task thread.
std::size_t agent_threads() {
  std::size_t n = 0;
  std::error_code ec;
  // Linux lists a process's threads here, and each one's comm file holds its name. With the
  // error_code overload a folder that cannot be opened gives an empty loop and so a count of 0. A
  // thread that ends between the listing and the read leaves name empty and is not counted.
  for (const auto& t : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "agent";
  }
  return n;
}

// The end of a run with a sibling still at work: once the owner's bounded wait says all ended,
// no agent's thread is left running beside what the program tears down next.
TEST_F(BackgroundAgentsTest, EndOfARunJoinsTheSiblingsThreads) {
  // The sibling's model request hangs for 60 seconds, so it is surely still at work when the run
  // is ended. The waits below are limited to 20 seconds each, so a pass means the cancel cut the
  // request short and did not sit it out.
  script(json::array({
      {{"match", "SIBTASK"}, {"text", "never heard"}, {"stall_before_headers_ms", 60000}},
      text(R"("status":"dispatched")", "waiting for the sibling"),
      tool_use("go dispatch now", "toolu_d", "dispatch", {{"prompt", kPad + " SIBTASK"}, {"label", "slow"}}),
      {{"text", "idle"}, {"repeat", true}},
  }));
  spawn_main();
  prompt("go dispatch now");
  (void)events_until([](const protocol::AgentEvent& e) { return std::holds_alternative<ev::SubagentStart>(e); });
  ASSERT_TRUE(wait_until([&] { return !hub_running_agents(*hub_).empty(); })) << "the sibling never started";

  // The order in which a front end ends a run: the hub first, so that no stored sender keeps an
  // agent waiting for commands, then the main agent, then the bounded wait that joins the
  // siblings. The thread count is meaningful just after both joins.
  hub_shutdown(*hub_);
  main_.cancel.cancel();
  main_.commands = protocol::CommandSender();
  main_.events = protocol::EventReceiver();
  ASSERT_TRUE(main_.join.join(async::real_clock().after(seconds(20)))) << "the main agent did not end";
  EXPECT_TRUE(hub_wait_for_watchers(*hub_, milliseconds(20000))) << "a monitor or a sibling did not end";
  EXPECT_EQ(agent_threads(), 0u) << "an agent's thread outlived the end of the run";
}

// The worker's first step asks the parent and blocks inside ask_parent. The test plays the parent
// by calling bg_reply directly, the worker's next request then contains "port 8080", and the
// script lets it finish. The question travels through the hub's mailbox, and the test thread and
// the worker's thread meet there.
TEST_F(BackgroundAgentsTest, SupervisedWorkerQuestionIsAnsweredThroughBgReply) {
  script(json::array({
      text("后台子任务", "worker finished, reporting"),
      text("port 8080", "finished the work"),
      tool_use("WORKERTASK", "toolu_q", "ask_parent", {{"question", "which port?"}, {"audience", "parent"}}),
      text(R"("status":"dispatched")", "worker started"),
      tool_use("go supervise now", "toolu_d", "dispatch",
               {{"prompt", kPad + " WORKERTASK"}, {"label", "w"}, {"mode", "supervised"}}),
      {{"text", "idle"}, {"repeat", true}},
  }));
  spawn_main();
  prompt("go supervise now");
  auto first = events_until(
      [](const protocol::AgentEvent& e) { return std::holds_alternative<ev::ToolCallResult>(e); });
  const json answer = json::parse(of<ev::ToolCallResult>(first).front().result.content);
  EXPECT_EQ(answer.at("mode"), "supervised");
  const std::string task_id = answer.at("task_id");

  const std::string qid = open_question_id(task_id);
  ASSERT_FALSE(qid.empty());
  const tools::ToolContext ctx = main_context();
  // A supervised worker reports by waking the main agent, so asking for the status of one that is
  // still running is answered with an error that discourages polling.
  EXPECT_EQ(call("bg_status", {{"task_id", task_id}}, ctx).at("error"), "do_not_poll");
  EXPECT_EQ(call("bg_reply", {{"task_id", task_id}, {"message", "port 8080"}, {"question_id", qid}}, ctx),
            json({{"status", "resolved"}}));
  // A question can be resolved once. The second reply finds nothing open under that id and changes
  // nothing.
  EXPECT_EQ(call("bg_reply", {{"task_id", task_id}, {"message", "again"}, {"question_id", qid}}, ctx),
            json({{"reason", "already_resolved_or_expired"}, {"status", "noop"}}));

  auto rest = events_until(subagent_done());
  auto dones = of<ev::SubagentDone>(rest);
  ASSERT_EQ(dones.size(), 1u);
  EXPECT_EQ(dones[0].status, "completed");
  EXPECT_EQ(load_meta(task_id).status, bgfs::BgStatus::kCompleted);
  // The mirror copies the worker's question into the main log; bg_reply wrote its own records.
  EXPECT_TRUE(wait_until([&] { return count_type(log_, "background_question") == 1; }));
  // Two, because the reply that resolved nothing is recorded too.
  EXPECT_EQ(count_type(log_, "background_replied"), 2u);
}

// Without a reply ask_parent would wait for the default of 3600 seconds, while events_until gives
// up after 30. Seeing the worker's SubagentDone in time therefore shows that the cancel broke off
// the wait for an answer.
TEST_F(BackgroundAgentsTest, CancelStopsAWorkerBlockedOnItsQuestion) {
  script(json::array({
      tool_use("WORKERTASK", "toolu_q", "ask_parent", {{"question", "wait?"}, {"audience", "parent"}}),
      text(R"("status":"dispatched")", "worker started"),
      tool_use("go supervise now", "toolu_d", "dispatch",
               {{"prompt", kPad + " WORKERTASK"}, {"label", "w"}, {"mode", "supervised"}}),
      {{"text", "idle"}, {"repeat", true}},
  }));
  spawn_main();
  prompt("go supervise now");
  const std::string task_id = [&] {
    auto first = events_until(
        [](const protocol::AgentEvent& e) { return std::holds_alternative<ev::ToolCallResult>(e); });
    return json::parse(of<ev::ToolCallResult>(first).front().result.content).at("task_id").get<std::string>();
  }();
  ASSERT_FALSE(open_question_id(task_id).empty());
  const tools::ToolContext ctx = main_context();
  EXPECT_EQ(call("bg_cancel", {{"task_id", task_id}}, ctx), json({{"status", "cancelled"}, {"worker_shutdown", true}}));
  auto rest = events_until(subagent_done());
  EXPECT_EQ(of<ev::SubagentDone>(rest).at(0).status, "cancelled");
  const bgfs::BgMeta meta = load_meta(task_id);
  EXPECT_EQ(meta.status, bgfs::BgStatus::kCancelled);
  EXPECT_EQ(meta.outcome, std::optional<bgfs::BgOutcome>(bgfs::BgCancelled{}));
  EXPECT_EQ(count_type(log_, "background_cancelled"), 1u);
  EXPECT_EQ(call("bg_cancel", {{"task_id", task_id}}, ctx), json({{"reason", "already_terminal"}, {"status", "noop"}}));
}

// Two workers get the same treatment on a clock the test moves: one waits for an answer, the other
// hangs in its model request. The stall rule has to fail the second and leave the first alone.
TEST_F(BackgroundAgentsTest, StallRuleFailsASilentWorkerButNotOneWaitingForAnAnswer) {
  async::ManualClock manual;
  clock_ = &manual;
  // Both dispatches sit in one model answer, so both workers start from the same turn. The results
  // are collected in the order of the calls, which is how ids[0] comes to be the asker and ids[1]
  // the silent worker.
  json two = {
      {"match", "go two"},
      {"blocks",
       json::array({{{"type", "tool_use"},
                     {"id", "toolu_a"},
                     {"name", "dispatch"},
                     {"input", {{"prompt", kPad + " ASKER"}, {"label", "asker"}, {"mode", "supervised"}}}},
                    {{"type", "tool_use"},
                     {"id", "toolu_s"},
                     {"name", "dispatch"},
                     {"input", {{"prompt", kPad + " SILENT"}, {"label", "silent"}, {"mode", "supervised"}}}}})}};
  script(json::array({
      tool_use("ASKER", "toolu_q", "ask_parent", {{"question", "which db?"}, {"audience", "parent"}}),
      // The silent worker's request hangs until the worker is cancelled.
      {{"match", "SILENT"}, {"text", "late"}, {"stall_before_headers_ms", 60000}},
      text("postgres", "asker finished"),
      text(R"("status":"dispatched")", "workers started"),
      two,
      {{"text", "idle"}, {"repeat", true}},
  }));
  spawn_main();
  // Set before the prompt, so no monitor has read the window yet. The summary checked below takes
  // its "2s" from this value.
  hub_->stall_window = seconds(2);
  prompt("go two");
  std::vector<std::string> ids;
  events_until([&](const protocol::AgentEvent& e) {
    if (const auto* r = std::get_if<ev::ToolCallResult>(&e))
      ids.push_back(json::parse(r->result.content).at("task_id"));
    return ids.size() == 2;
  });
  ASSERT_EQ(ids.size(), 2u);
  const std::string asker = ids[0];
  const std::string silent = ids[1];
  // Time may move on only after the asker's question is open. Before that the asker is just as
  // silent as the other worker, and the stall rule would be right to fail it too.
  const std::string qid = open_question_id(asker);
  ASSERT_FALSE(qid.empty());
  ASSERT_TRUE(wait_until([&] { return server_.requests().size() >= 3; }));

  // Time passes well beyond the window until the silent worker is given up on.
  std::optional<ev::SubagentDone> silent_done;
  // Each round moves the hub's clock by 3 seconds, more than the window of 2, and then gives the
  // monitor real time to notice; one step might come before the monitor has set its deadline. At
  // most 200 rounds make 600 seconds, well below the 3600 after which the asker's question would
  // expire on the same clock.
  for (int i = 0; i < 200 && !silent_done; ++i) {
    manual.advance(seconds(3));
    // The wait for events uses the real clock, because the manual one stands still between the
    // advances and a deadline on it would not pass.
    while (auto e = main_.events.recv(async::real_clock().after(milliseconds(20)))) {
      if (const auto* d = std::get_if<ev::SubagentDone>(&*e)) {
        // An end of the asker within the loop would be a failure: a worker with an open question
        // does not count as stalled.
        EXPECT_EQ(d->id, silent);
        silent_done = *d;
      }
    }
  }
  ASSERT_TRUE(silent_done.has_value());
  EXPECT_EQ(silent_done->status, "failed");
  EXPECT_EQ(silent_done->summary, std::optional<std::string>("supervised worker stalled \u2014 no events for 2s"));
  EXPECT_EQ(load_meta(silent).status, bgfs::BgStatus::kFailed);
  EXPECT_EQ(load_meta(asker).status, bgfs::BgStatus::kRunning);

  const tools::ToolContext ctx = main_context();
  EXPECT_EQ(call("bg_reply", {{"task_id", asker}, {"message", "postgres"}, {"question_id", qid}}, ctx),
            json({{"status", "resolved"}}));
  auto rest = events_until(subagent_done());
  EXPECT_EQ(of<ev::SubagentDone>(rest).at(0).id, asker);
  EXPECT_EQ(of<ev::SubagentDone>(rest).at(0).status, "completed");
}

// The first model request whose body mentions `needle`.
json request_with(const fake_model::FakeModelServer& server, std::string_view needle) {
  // Searches the body's JSON text, so a needle must be spelled as it appears there, with quotes
  // escaped. The null value returned when nothing matches lets tests prove absence with
  // is_object().
  for (const auto& r : server.requests()) {
    if (r.at("body").dump().find(needle) != std::string::npos) return r.at("body");
  }
  return json();
}

TEST_F(BackgroundAgentsTest, NamedAgentStartsFromItsOwnPromptAndAnEmptyConversation) {
  // The reviewer starts from an empty conversation, so its request does not contain the dispatch's
  // answer. The entry matching that answer can therefore stand first here, unlike in the tests
  // whose siblings inherit the conversation.
  script(json::array({
      text(R"("status":"dispatched")", "reviewer started"),
      text("REVIEWTASK", "review done"),
      tool_use("go named now", "toolu_d", "dispatch",
               {{"prompt", kPad + " REVIEWTASK"}, {"label", ""}, {"agent", "reviewer"}, {"mode", "oneshot"}}),
      {{"text", "idle"}, {"repeat", true}},
  }));
  spawn_main(
      {AgentDefinition{"reviewer", "Reviews\n  code.", "You review code. NAMEDPROMPT", std::nullopt, std::nullopt}});
  const tools::ToolContext ctx = main_context(true);
  // Agent names are compared with their case: "Reviewer" is not "reviewer".
  auto unknown = make_background_tool("dispatch")->call({{"prompt", "p"}, {"label", ""}, {"agent", "Reviewer"}}, ctx);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "dispatch: agent 'Reviewer' not found");
  // The refusal comes before anything is written, so a mistyped name leaves no task folder behind.
  EXPECT_FALSE(fs::exists(dir_.path() / "home" / "bg"));

  prompt("go named now");
  auto events = events_until(subagent_done());
  const json answer = json::parse(of<ev::ToolCallResult>(events).at(0).result.content);
  EXPECT_EQ(answer.at("agent"), "reviewer");
  // The call asked for "oneshot"; with a named agent the task is supervised all the same.
  EXPECT_EQ(answer.at("mode"), "supervised");
  const std::string task_id = answer.at("task_id");
  EXPECT_EQ(of<ev::SubagentStart>(events).at(0).kind, "named");
  EXPECT_EQ(of<ev::SubagentDone>(events).at(0).status, "completed");
  const bgfs::BgMeta meta = load_meta(task_id);
  // The call's label was empty, so the agent's name took its place.
  EXPECT_EQ(meta.label, std::optional<std::string>("reviewer"));
  EXPECT_EQ(meta.source, bgfs::BgSource::kDispatchAgent);
  // Only the worker's requests carry the definition's prompt, and they start from nothing.
  const json body = request_with(server_, "NAMEDPROMPT");
  ASSERT_TRUE(body.is_object());
  // One message, the dispatched prompt. The main agent's conversation was not handed over, and the
  // definition's own prompt is found in the body outside the messages checked next.
  EXPECT_EQ(body.at("messages").size(), 1u) << body.at("messages").dump();
  EXPECT_EQ(body.at("messages").dump().find("go named now"), std::string::npos);
}

TEST_F(BackgroundAgentsTest, LateAnswerToAWorkerThatWentOnAndEndedIsKept) {
  // A time-out of zero makes ask_parent give up at once. The question moves to expired_questions,
  // the worker goes on without an answer and ends, and this leaves a question that can still be
  // answered late. The variable has to be set before the worker asks.
  testing::ScopedEnv zero("TEVRA_ASK_PARENT_TIMEOUT_SECS", "0");
  script(json::array({
      text("Late answer to your earlier ask_parent question", "thanks for the late answer"),
      text("no reply within timeout", "proceeding alone"),
      tool_use("LATETASK", "toolu_q", "ask_parent", {{"question", "which colour?"}, {"audience", "parent"}}),
      text(R"("status":"dispatched")", "worker started"),
      tool_use("go late now", "toolu_d", "dispatch",
               {{"prompt", kPad + " LATETASK"}, {"label", "late"}, {"mode", "supervised"}}),
      {{"text", "idle"}, {"repeat", true}},
  }));
  spawn_main();
  prompt("go late now");
  auto events = events_until(subagent_done());
  const std::string task_id = json::parse(of<ev::ToolCallResult>(events).at(0).result.content).at("task_id");
  std::string qid;
  {
    // Kept to its own block, because bg_reply below needs the mailbox too: std::mutex is not
    // recursive, so calling the tool with this lock still held on the same thread would never
    // return.
    std::lock_guard lock(hub_->mailbox_mu);
    auto& s = hub_->sibling_states[task_id];
    ASSERT_EQ(s.expired_questions.size(), 1u);
    qid = s.expired_questions[0].question_id;
  }
  const tools::ToolContext ctx = main_context();
  // The worker finished once it went on alone: nothing watches it any more, so the late answer
  // is kept in the mailbox (and said to be), not sent into a turn nobody would see.
  EXPECT_EQ(call("bg_reply", {{"task_id", task_id}, {"message", "blue"}, {"question_id", qid}}, ctx),
            json({{"reason",
                   "subagent already proceeded without the answer and is no longer reachable; the answer is "
                   "recorded in the task mailbox"},
                  {"status", "late_reply_recorded"}}));
  {
    std::lock_guard lock(hub_->mailbox_mu);
    const auto& expired = hub_->sibling_states[task_id].expired_questions;
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].answer, std::optional<std::string>("blue"));
  }
  // The null value shows that no model request carried the late answer: it was stored, not sent to
  // a worker.
  EXPECT_FALSE(request_with(server_, "blue").is_object());
  // The expired question already has its answer, so a repeated reply is a noop, just as for a
  // question that was resolved in time.
  EXPECT_EQ(call("bg_reply", {{"task_id", task_id}, {"message", "blue"}, {"question_id", qid}}, ctx),
            json({{"reason", "already_resolved_or_expired"}, {"status", "noop"}}));
  // Nor does a hint reach a worker that has ended: the reply says it is done.
  EXPECT_EQ(call("bg_reply", {{"task_id", task_id}, {"message", "HINTTEXT"}}, ctx),
            json({{"reason", "task_not_found_or_already_done"}, {"status", "noop"}}));
  EXPECT_FALSE(request_with(server_, "HINTTEXT").is_object());
  // The wake turn's reminder shows the end notice (the turn may still be on its way); it is not
  // shown again.
  EXPECT_TRUE(wait_until([&] { return HubBackgroundAccess(hub_).mailbox().notices.empty(); }));
}

// Starts a skill's agent through the spawner itself, without the dispatch tool. The test therefore
// holds the agent's handle, reads its events in a loop of its own, since events_until listens to
// the main agent, and has to end the agent itself.
TEST_F(BackgroundAgentsTest, ForkedSkillRunsItsBodyInAFreshConversation) {
  script(json::array({text("FORKBODY", "skill done"), {{"text", "idle"}, {"repeat", true}}}));
  spawn_main();
  auto spawned = spawner_->spawn_fork_skill("run FORKBODY", std::nullopt, protocol::EffortOverride::kHigh, "fork-1",
                                            std::nullopt);
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  EXPECT_TRUE(fs::exists(spawned->session_path));
  expect_agents_own_log(spawned->session_path);
  const auto deadline = async::real_clock().after(seconds(30));
  std::string said;
  for (;;) {
    auto e = spawned->handle.events.recv(deadline);
    ASSERT_TRUE(e.has_value());
    if (const auto* t = std::get_if<ev::TokenDelta>(&*e)) said += t->text;
    // A Done with kToolUse closes one model step inside a turn that goes on. Another reason ends
    // the turn, and with it the text to compare.
    if (const auto* d = std::get_if<ev::Done>(&*e); d && d->reason.kind != protocol::StopReason::Kind::kToolUse) break;
  }
  EXPECT_EQ(said, "skill done");
  const json body = request_with(server_, "FORKBODY");
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(body.at("messages").size(), 1u);
  // With its command sender gone the agent has no further command to wait for and can end. This
  // comes before the join, which would otherwise run into its limit.
  spawned->handle.commands = protocol::CommandSender();
  spawned->handle.join.join(async::real_clock().after(seconds(10)));
}

// ---- the monitor over a hand-made agent handle ---------------------------------------------------

struct FakeAgent {
  // The part a monitor takes over: the receiving end of the events and the sending end of the
  // commands.
  agent::AgentHandle handle;
  // The test's end, through which it plays the agent. Dropping it closes the channel, while events
  // already queued can still be read.
  protocol::EventSender events;
};
// Builds a handle with no thread behind it. Tests queue events before a monitor reads them, so a
// test must stay below the channel's 64 places or its send would wait for room on the very thread
// that is to run the monitor. The receiving end of the commands goes away on return, so nobody
// reads what is sent to this agent.
FakeAgent fake_agent() {
  FakeAgent f;
  async::Channel<protocol::AgentEvent> events(64);
  async::Channel<protocol::AgentCommand> commands(32);
  f.handle.events = std::move(events.receiver);
  f.events = std::move(events.sender);
  f.handle.commands = std::move(commands.sender);
  return f;
}

// Fixture without a main agent or a model server: writer_ stands in for the main agent's log and
// front_ for its event channel. run_bg_monitor is called on the test's thread and returns once the
// agent's end has been dealt with, so most of these tests need no waiting.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = session::session_writer_create_at(dir_.path() / "main.jsonl");
    ASSERT_TRUE(w.has_value());
    writer_ = std::make_shared<session::SharedSessionWriter>(std::move(*w));
  }

  // Writes the metadata a dispatch would have left for a running task. parent_session_path ties
  // the task to writer_'s log, which is how the session's listing finds it, and the label is what
  // permission questions later show beside the id.
  std::string running_task(std::string id) {
    bgfs::BgMeta m;
    m.cwd = dir_.path().string();
    m.command = "sibling_agent";
    m.started_at = "2026-01-01T00:00:00+00:00";
    m.mode = bgfs::BgMode::kSiblingAgent;
    m.label = "lbl";
    m.status = bgfs::BgStatus::kRunning;
    m.dispatched_at = bgfs::UtcTime{base::now()};
    m.parent_session_path = writer_->path();
    EXPECT_TRUE(bgfs::bg_meta_write(id, m).has_value());
    return id;
  }

  testing::TempDir dir_;
  testing::ScopedEnv home_{"TEVRA_HOME", (dir_.path() / "home").string()};
  std::shared_ptr<BackgroundHub> hub_ = std::make_shared<BackgroundHub>();
  std::shared_ptr<session::SharedSessionWriter> writer_;
  // Large enough that a monitor running on the test's thread does not fill it; nothing reads it
  // before the monitor returns.
  async::Channel<protocol::AgentEvent> front_{4096};
};

TEST_F(MonitorTest, EndingsAreRecordedWithTheirOutcome) {
  struct Case {
    std::string name;
    // A function instead of a list of events: the table is const and events are moved into the
    // channel, so each case builds its own fresh ones. The captureless lambdas convert to this
    // pointer type.
    std::vector<protocol::AgentEvent> (*events)();
    std::string status;
    std::optional<std::string> summary;
  };
  const std::vector<Case> cases = {
      {"completed",
       [] {
         std::vector<protocol::AgentEvent> v;
         // The result is the streamed text with the spaces at both ends removed. The kToolUse Done
         // that follows does not end the task; the kEndTurn one does.
         v.emplace_back(ev::TokenDelta{"  all good  "});
         v.emplace_back(ev::Done{{protocol::StopReason::Kind::kToolUse, {}}});
         v.emplace_back(ev::Done{{protocol::StopReason::Kind::kEndTurn, {}}});
         return v;
       },
       "completed", "all good"},
      {"empty",
       [] {
         std::vector<protocol::AgentEvent> v;
         // Running out of tokens still counts as completed. As no text was streamed, a fixed
         // sentence takes the place of the result.
         v.emplace_back(ev::Done{{protocol::StopReason::Kind::kMaxTokens, {}}});
         return v;
       },
       "completed", "(Subagent completed but returned no output.)"},
      {"error",
       [] {
         std::vector<protocol::AgentEvent> v;
         v.emplace_back(ev::Error{"provider broke"});
         return v;
       },
       "failed", "provider broke"},
      {"vanished", [] { return std::vector<protocol::AgentEvent>{}; }, "failed",
       "monitor exited without terminal event"},
      {"cancelled",
       [] {
         std::vector<protocol::AgentEvent> v;
         v.emplace_back(ev::Done{{protocol::StopReason::Kind::kCancelled, {}}});
         return v;
       },
       "cancelled", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = running_task("t-" + c.name);
    FakeAgent f = fake_agent();
    for (auto& e : c.events()) ASSERT_TRUE(f.events.send(std::move(e)).has_value());
    // Closes the channel behind the queued events. The "vanished" case depends on it: with no
    // event at all, the closed channel is what tells the monitor that the agent is gone and makes
    // it record a failure.
    f.events = protocol::EventSender();  // the agent is gone after its last event
    run_bg_monitor(MonitorInputs{id, std::move(f.handle), writer_, hub_, front_.sender, hub_->parent_commands});
    std::optional<ev::SubagentDone> done;
    while (auto e = front_.receiver.try_recv()) {
      if (auto* d = std::get_if<ev::SubagentDone>(&*e)) done = *d;
    }
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->status, c.status);
    EXPECT_EQ(done->summary, c.summary);
    const bgfs::BgMeta meta = load_meta(id);
    EXPECT_EQ(std::string(bgfs::bg_status_name(*meta.status)), c.status);
    ASSERT_TRUE(meta.completed_at.has_value());
    std::lock_guard lock(hub_->mailbox_mu);
    const auto& notice = hub_->sibling_states.at(id).terminal;
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->status, c.status);
    EXPECT_FALSE(notice->delivered);
  }
  // One record per case, the failed and cancelled ones included: the record type says that the
  // task ended, and how it ended is in the outcome.
  EXPECT_EQ(count_type(writer_->path(), "background_completed"), cases.size());
  // The reminder shows each end notice once.
  HubBackgroundAccess access(hub_);
  // Reading the mailbox has a side effect: it marks the notices it returns as delivered. The first
  // call gets five, the second none, so the order of these two lines matters.
  EXPECT_EQ(access.mailbox().notices.size(), cases.size());
  EXPECT_TRUE(access.mailbox().notices.empty());
  auto tasks = access.session_tasks(writer_->path());
  ASSERT_TRUE(tasks.has_value());
  EXPECT_EQ(tasks->size(), cases.size());
}

// Queues a permission question, 500 characters of text and the end of the turn, then runs the
// monitor once. It checks three routes: the question to the front end, the answer back to the
// agent, and the wake to the main agent.
TEST_F(MonitorTest, PermissionAsksReachTheUserNamingTheAgentAndTheMainAgentIsWoken) {
  const std::string id = running_task("t-perm");
  async::Channel<protocol::AgentCommand> parent(32);
  hub_->parent_commands->store(parent.sender);
  FakeAgent f = fake_agent();
  async::OneShot<protocol::Decision> reply;
  protocol::PermissionRequest request;
  request.request_id = "perm-1";
  request.tool_name = "run_bash";
  // The reply's sender travels inside the event. Whoever holds the event can answer the agent,
  // without the monitor in between.
  ASSERT_TRUE(f.events.send(ev::PermissionAsk{request, std::move(reply.sender)}).has_value());
  ASSERT_TRUE(f.events.send(ev::TokenDelta{std::string(500, 'x')}).has_value());
  ASSERT_TRUE(f.events.send(ev::Done{{protocol::StopReason::Kind::kEndTurn, {}}}).has_value());
  run_bg_monitor(MonitorInputs{id, std::move(f.handle), writer_, hub_, front_.sender, hub_->parent_commands});
  // The monitor decides nothing itself: the question went to the front end, naming the agent.
  EXPECT_EQ(reply.receiver.try_recv().error(), async::AsyncError::kEmpty);
  std::optional<ev::PermissionAsk> forwarded;
  while (auto e = front_.receiver.try_recv()) {
    // Moved out, not copied, because the test needs the responder itself to answer with.
    if (auto* ask = std::get_if<ev::PermissionAsk>(&*e)) forwarded = std::move(*ask);
  }
  ASSERT_TRUE(forwarded.has_value());
  EXPECT_EQ(forwarded->request.request_id, "perm-1");
  // The monitor added the agent to the request; the label "lbl" comes from the metadata that
  // running_task wrote.
  EXPECT_EQ(forwarded->request.agent, (protocol::RequestingAgent{id, "lbl"}));
  // The user's answer goes straight to the asking agent.
  ASSERT_TRUE(forwarded->responder.send(protocol::Decision::deny()).has_value());
  auto decision = reply.receiver.try_recv();
  ASSERT_TRUE(decision.has_value());
  EXPECT_EQ(*decision, protocol::Decision::deny());
  auto wake = parent.receiver.try_recv();
  ASSERT_TRUE(wake.has_value());
  const auto& w = std::get<protocol::cmd::BackgroundWake>(*wake);
  EXPECT_EQ(w.event.task_id, id);
  EXPECT_EQ(w.event.kind, protocol::BackgroundEvent::Kind::kCompleted);
  // The event's text is a short preview: of 500 characters 200 are kept and an ellipsis added.
  // Characters are counted, not bytes, since the ellipsis takes more than one byte.
  EXPECT_EQ(base::utf8_count(w.event.text), 201u);  // 200 characters and the ellipsis
  // The text for the main agent has its own, longer limit: 400 of the 500 characters, with no
  // ellipsis.
  EXPECT_EQ(w.text.size(), 400u);
}

// The agent ends its turn normally after a cancel was asked for. The request decides the outcome,
// so the user who cancelled does not see the task reported as completed.
TEST_F(MonitorTest, CancelRequestedBeforeTheEndWins) {
  const std::string id = running_task("t-cancel");
  {
    // The lock has to be gone before run_bg_monitor, which uses the mailbox on this same thread.
    std::lock_guard lock(hub_->mailbox_mu);
    hub_->sibling_states[id].cancel_requested = true;
  }
  FakeAgent f = fake_agent();
  ASSERT_TRUE(f.events.send(ev::Done{{protocol::StopReason::Kind::kEndTurn, {}}}).has_value());
  // No parent-command slot: the monitor then wakes nobody but records the end all the same.
  run_bg_monitor(MonitorInputs{id, std::move(f.handle), writer_, hub_, front_.sender, nullptr});
  EXPECT_EQ(load_meta(id).status, bgfs::BgStatus::kCancelled);
}

// ---- dispatch over a stand-in spawner --------------------------------------------------------------

class InstantSpawner final : public SiblingSpawner {
 public:
  // With fail set, spawn_sibling reports "boom" and starts nothing.
  explicit InstantSpawner(fs::path dir, bool fail = false) : dir_(std::move(dir)), fail_(fail) {}
  std::shared_ptr<ParentCommandSlot> parent_command_slot() const override { return slot_; }
  std::expected<SpawnedSibling, std::string> spawn_sibling(std::vector<provider::Message>, std::string, std::string id,
                                                           std::optional<ParentTraceLink>) override {
    if (fail_) return std::unexpected("boom");
    // An agent that has already finished by the time dispatch gets its handle back.
    FakeAgent f = fake_agent();
    (void)f.events.send(ev::TokenDelta{"done at once"});
    (void)f.events.send(ev::Done{{protocol::StopReason::Kind::kEndTurn, {}}});
    // f.events is destroyed on return, which closes the channel behind the two queued events. The
    // path is just a name; no file is written there.
    return SpawnedSibling{dir_ / (id + ".jsonl"), std::move(f.handle)};
  }
  std::expected<SpawnedSibling, std::string> spawn_supervised_sibling(std::vector<provider::Message> h, std::string p,
                                                                      std::string id, std::optional<ParentTraceLink> l,
                                                                      std::optional<SupervisedAgentSpec>) override {
    // Drops the agent definition and does the same as for a one-shot sibling, so both modes end at
    // once.
    return spawn_sibling(std::move(h), std::move(p), std::move(id), std::move(l));
  }
  std::expected<SpawnedSibling, std::string> spawn_fork_skill(std::string, std::optional<std::string>,
                                                              std::optional<protocol::EffortOverride>, std::string,
                                                              std::optional<ParentTraceLink>) override {
    return std::unexpected("not used");
  }

 private:
  fs::path dir_;
  bool fail_;
  std::shared_ptr<ParentCommandSlot> slot_ = std::make_shared<ParentCommandSlot>();
};

// The sibling's end is already queued when dispatch gets the handle, so its monitor may write
// "completed" while dispatch is still adding the session path. Neither write may undo the other:
// the task must end as completed and also have its path. 200 rounds give the race many chances to
// show.
TEST_F(MonitorTest, SiblingsThatEndAtOnceNeverStayRunning) {
  tools::ToolContext ctx;
  ctx.working_dir = dir_.path();
  ctx.session_writer = writer_;
  ctx.events = front_.sender;
  ctx.shared.background_agents = std::make_shared<tools::BackgroundAgents>(
      tools::BackgroundAgents{hub_, std::make_shared<InstantSpawner>(dir_.path())});
  // Drains the front end so that monitors never wait for room.
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    while (!stop.load()) (void)front_.receiver.recv(async::real_clock().after(milliseconds(10)));
  });
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    auto r = make_background_tool("dispatch")->call({{"prompt", "p"}, {"label", "l"}}, ctx);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ids.push_back(json::parse(*r).at("task_id"));
  }
  // The metadata is final once no monitor is left. The drain thread has to keep reading until then
  // and is stopped afterwards; its 10 ms deadline lets it notice the flag soon.
  EXPECT_TRUE(wait_until([&] { return hub_->live_watchers.load() == 0; }));
  stop.store(true);
  drain.join();
  for (const auto& id : ids) {
    const bgfs::BgMeta m = load_meta(id);
    EXPECT_EQ(m.status, bgfs::BgStatus::kCompleted) << id;
    EXPECT_TRUE(m.session_path.has_value()) << id;
  }
}

// The task's metadata exists before the spawn is tried, so a failed spawn has to close it, or the
// task would be listed as running with no agent behind it.
TEST_F(MonitorTest, SpawnFailureLeavesTheTaskFailed) {
  tools::ToolContext ctx;
  ctx.working_dir = dir_.path();
  ctx.session_writer = writer_;
  ctx.shared.background_agents = std::make_shared<tools::BackgroundAgents>(
      tools::BackgroundAgents{hub_, std::make_shared<InstantSpawner>(dir_.path(), true)});
  auto r = make_background_tool("dispatch")->call({{"prompt", "p"}, {"label", ""}}, ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "spawn sibling: boom");
  auto listed = bg_list_session_tasks(writer_->path());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  const bgfs::BgMeta& m = listed->front().second;
  EXPECT_EQ(m.status, bgfs::BgStatus::kFailed);
  EXPECT_EQ(m.outcome, std::optional<bgfs::BgOutcome>(bgfs::BgFailed{"spawn sibling: boom"}));
  EXPECT_TRUE(m.completed_at.has_value());
  // The dispatch record is in the log although the spawn failed. Ctrl+B's hand-over differs:
  // CtrlBDispatchFailuresLeaveNoTaskRunningUnseen expects none after a failure.
  EXPECT_EQ(count_type(writer_->path(), "background_dispatched"), 1u);

  // A null spawner is a state of its own, the one a sub-agent has, and is refused with another
  // text than a spawn that failed.
  ctx.shared.background_agents->spawner = nullptr;
  auto none = make_background_tool("dispatch")->call({{"prompt", "p"}, {"label", ""}}, ctx);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "dispatch unavailable in this runtime (no sibling spawner)");
}

// ---- Ctrl+B's hand-over of the running turn -------------------------------------------------------

// A spawner that notes what it was handed; it fails, hands back an agent that has already
// finished, or one whose session path no metadata can hold.
class NotingSpawner final : public SiblingSpawner {
 public:
  enum class Mode { kFinish, kFail, kUnrecordablePath };
  NotingSpawner(fs::path dir, Mode mode) : dir_(std::move(dir)), mode_(mode) {}
  std::shared_ptr<ParentCommandSlot> parent_command_slot() const override { return slot_; }
  std::expected<SpawnedSibling, std::string> spawn_sibling(std::vector<provider::Message> history, std::string prompt,
                                                           std::string id, std::optional<ParentTraceLink>) override {
    // Counted before the failure check, so an attempt that fails counts as a call. cancel is set
    // further down and stays empty in that case.
    ++calls;
    history_size = history.size();
    this->prompt = std::move(prompt);
    if (mode_ == Mode::kFail) return std::unexpected("boom");
    FakeAgent f = fake_agent();
    if (mode_ == Mode::kFinish) {
      (void)f.events.send(ev::TokenDelta{"done at once"});
      (void)f.events.send(ev::Done{{protocol::StopReason::Kind::kEndTurn, {}}});
    }
    // A copy of the token shares its state with the handle's, so the test can see later whether
    // the dispatch cancelled the agent.
    cancel = f.handle.cancel;
    // The byte 0xff does not occur in valid UTF-8, which JSON text has to be, so writing the
    // metadata fails after the agent has been started.
    const fs::path session = mode_ == Mode::kUnrecordablePath ? dir_ / "\xff.jsonl" : dir_ / (id + ".jsonl");
    return SpawnedSibling{session, std::move(f.handle)};
  }
  std::expected<SpawnedSibling, std::string> spawn_supervised_sibling(std::vector<provider::Message>, std::string,
                                                                      std::string, std::optional<ParentTraceLink>,
                                                                      std::optional<SupervisedAgentSpec>) override {
    return std::unexpected("not used");
  }
  std::expected<SpawnedSibling, std::string> spawn_fork_skill(std::string, std::optional<std::string>,
                                                              std::optional<protocol::EffortOverride>, std::string,
                                                              std::optional<ParentTraceLink>) override {
    return std::unexpected("not used");
  }

  int calls = 0;
  std::size_t history_size = 0;
  std::string prompt;
  std::optional<async::CancelToken> cancel;

 private:
  fs::path dir_;
  Mode mode_;
  std::shared_ptr<ParentCommandSlot> slot_ = std::make_shared<ParentCommandSlot>();
};

// The messages have roles and no content, which is enough to see that the history reaches the
// spawner.
std::vector<provider::Message> two_messages() {
  std::vector<provider::Message> history(2);
  history[0].role = provider::Role::kUser;
  history[1].role = provider::Role::kAssistant;
  return history;
}

// Each task has a folder named after its id. A missing bg folder gives an empty list through the
// error_code, which is the expected result when the first metadata write fails.
std::vector<std::string> meta_task_ids(const fs::path& home) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home / "bg", ec)) ids.push_back(e.path().filename().string());
  return ids;
}

TEST_F(MonitorTest, CtrlBDispatchRecordsTheTaskAndWatchesTheSibling) {
  NotingSpawner spawner(dir_.path(), NotingSpawner::Mode::kFinish);
  const base::Instant at = base::now();
  auto id = dispatch_running_turn(
      spawner, hub_, TurnDispatch{"lbl", "the prompt", at, dir_.path(), writer_->path(), writer_, front_.sender},
      two_messages());
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(spawner.calls, 1);
  EXPECT_EQ(spawner.history_size, 2u);
  // The sibling is given a wrapped prompt that explains the hand-over and ends with the task,
  // while the metadata and the log keep the user's bare text, as checked below.
  EXPECT_EQ(spawner.prompt, handoff_prompt("the prompt"));
  EXPECT_TRUE(spawner.prompt.ends_with("The task: the prompt")) << spawner.prompt;
  // The monitor runs on another thread. Its end has to be awaited before the status, the
  // completion record and the front end's events are read.
  EXPECT_TRUE(wait_until([&] { return hub_->live_watchers.load() == 0; }));

  const bgfs::BgMeta meta = load_meta(*id);
  EXPECT_EQ(meta.cwd, dir_.path().string());
  EXPECT_EQ(meta.command, "sibling_agent");
  // started_at and dispatched_at hold the same instant, one as text and one as a time; both come
  // from the value passed in, not from a later reading of the clock.
  EXPECT_EQ(meta.started_at, base::format_rfc3339_utc(at));
  EXPECT_EQ(meta.mode, bgfs::BgMode::kSiblingAgent);
  EXPECT_EQ(meta.label, std::optional<std::string>("lbl"));
  EXPECT_EQ(meta.prompt, std::optional<std::string>("the prompt"));
  EXPECT_EQ(meta.source, std::optional<bgfs::BgSource>(bgfs::BgSource::kCtrlB));
  EXPECT_EQ(meta.parent_session_path, std::optional<fs::path>(writer_->path()));
  EXPECT_EQ(meta.session_path, std::optional<fs::path>(dir_.path() / (*id + ".jsonl")));
  EXPECT_FALSE(meta.keep_after_task);
  EXPECT_EQ(meta.dispatched_at, std::optional<bgfs::UtcTime>(bgfs::UtcTime{at}));
  // The sibling ended at once and its monitor recorded the end.
  EXPECT_EQ(meta.status, std::optional<bgfs::BgStatus>(bgfs::BgStatus::kCompleted));

  std::vector<json> dispatched;
  for (const auto& r : read_records(writer_->path())) {
    if (r.value("type", "") == "background_dispatched") dispatched.push_back(r);
  }
  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_EQ(dispatched[0].at("task_id"), *id);
  EXPECT_EQ(dispatched[0].at("label"), "lbl");
  EXPECT_EQ(dispatched[0].at("prompt"), "the prompt");
  EXPECT_EQ(dispatched[0].at("source"), "ctrl_b");
  EXPECT_EQ(count_type(writer_->path(), "background_completed"), 1u);
  {
    std::lock_guard lock(hub_->mailbox_mu);
    ASSERT_EQ(hub_->sibling_states.count(*id), 1u);
    // The mailbox keeps the agent's token, through which it can be stopped later.
    EXPECT_TRUE(hub_->sibling_states.at(*id).shutdown.has_value());
  }
  ASSERT_TRUE(spawner.cancel.has_value());
  EXPECT_FALSE(spawner.cancel->is_cancelled());
  bool started = false;
  while (auto e = front_.receiver.try_recv()) started = started || std::holds_alternative<ev::SubagentStart>(*e);
  EXPECT_TRUE(started) << "the monitor announces the sibling to the front end";

  // Without a session log the dispatch still runs; nothing is recorded.
  auto unlogged = dispatch_running_turn(
      spawner, hub_, TurnDispatch{"lbl", "p", base::now(), dir_.path(), writer_->path(), nullptr, front_.sender}, {});
  ASSERT_TRUE(unlogged.has_value()) << unlogged.error();
  EXPECT_TRUE(wait_until([&] { return hub_->live_watchers.load() == 0; }));
  EXPECT_EQ(load_meta(*unlogged).status, std::optional<bgfs::BgStatus>(bgfs::BgStatus::kCompleted));
  EXPECT_EQ(count_type(writer_->path(), "background_dispatched"), 1u);
}

// The handed-over conversation: each interrupted call's result says it was stopped, with what it
// printed; a call that finished keeps its result, and other messages stay as they were.
TEST(TurnHandoff, InterruptedCallsAreMarkedWithTheirOutputSoFar) {
  using provider::block::ToolResult;
  // A minimal turn: the user's text, one answer with three calls, and their results. Call a
  // finished; b and c were stopped, b after printing two lines and c before printing anything.
  std::vector<provider::Message> history(3);
  history[0].role = provider::Role::kUser;
  history[0].content.push_back(provider::block::Text{"count task"});
  history[1].role = provider::Role::kAssistant;
  history[1].content.push_back(provider::block::ToolUse{"a", "run_bash", nlohmann::json::object()});
  history[1].content.push_back(provider::block::ToolUse{"b", "run_bash", nlohmann::json::object()});
  history[1].content.push_back(provider::block::ToolUse{"c", "run_bash", nlohmann::json::object()});
  history[2].role = provider::Role::kUser;
  history[2].content.push_back(ToolResult{"a", std::string("done fine"), false});
  history[2].content.push_back(ToolResult{"b", std::string("cancelled"), true});
  history[2].content.push_back(ToolResult{"c", std::string("cancelled"), true});
  // The map names the stopped calls, each with its output so far. An entry with empty text still
  // marks its call, as for c, and a call without an entry keeps its result, as for a.
  const auto out = handoff_history(history, {{"b", "line one\nline two\n"}, {"c", ""}});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], history[0]);
  EXPECT_EQ(out[1], history[1]);
  const auto& a = std::get<ToolResult>(out[2].content[0]);
  const auto& b = std::get<ToolResult>(out[2].content[1]);
  const auto& c = std::get<ToolResult>(out[2].content[2]);
  EXPECT_EQ(a, std::get<ToolResult>(history[2].content[0]));
  const std::string bt = provider::tool_result_content_text(b.content);
  const std::string ct = provider::tool_result_content_text(c.content);
  EXPECT_TRUE(bt.starts_with("interrupted: the user moved this turn to the background (Ctrl+B)")) << bt;
  EXPECT_TRUE(bt.ends_with("What it printed before it was stopped:\nline one\nline two\n")) << bt;
  EXPECT_TRUE(ct.ends_with("It printed nothing before it was stopped.")) << ct;
  EXPECT_TRUE(b.is_error && c.is_error);
  // b and c carry is_error here too and still stay as they are, so the map decides what is marked,
  // not the error flag.
  EXPECT_EQ(handoff_history(history, {}), history) << "no call stopped, nothing changes";
}

// Each step that can fail: the text names it, the sibling never goes unwatched, the metadata of
// a task that never ran says so, and neither the hub nor the session log hears of the task.
TEST_F(MonitorTest, CtrlBDispatchFailuresLeaveNoTaskRunningUnseen) {
  // On Linux this device opens like a file and refuses each write for lack of space. That gives a
  // log that can be opened but fails at the first record.
  ASSERT_TRUE(fs::exists("/dev/full"));
  auto full = session::session_writer_open_append("/dev/full");
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  const auto unwritable_log = std::make_shared<session::SharedSessionWriter>(std::move(*full));
  struct Case {
    std::string name;
    NotingSpawner::Mode mode;
    fs::path parent_session;
    std::shared_ptr<session::SharedSessionWriter> log;
    std::string text_start;
    int spawns;
    bool cancelled;
    bool metadata;  // a task folder was written
  };
  const fs::path parent = dir_.path() / "main.jsonl";
  // The rows follow the steps of the dispatch in order. The first metadata write fails before
  // anything is spawned; a failed spawn leaves metadata but no agent to cancel; the last two fail
  // with an agent already running, so that agent has to be cancelled.
  const std::vector<Case> cases = {
      {"metadata", NotingSpawner::Mode::kFinish, dir_.path() / "\xff.jsonl", writer_,
       "failed to write background meta: ", 0, false, false},
      {"spawn", NotingSpawner::Mode::kFail, parent, writer_, "failed to spawn background agent: boom", 1, false, true},
      {"metadata update", NotingSpawner::Mode::kUnrecordablePath, parent, writer_,
       "failed to update background meta: ", 1, true, true},
      {"session log", NotingSpawner::Mode::kFinish, parent, unwritable_log, "failed to record background dispatch: ", 1,
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears the tasks of the previous case, so that the folder count below belongs to this one.
    fs::remove_all(dir_.path() / "home" / "bg", ec);
    NotingSpawner spawner(dir_.path(), c.mode);
    auto r = dispatch_running_turn(
        spawner, hub_, TurnDispatch{"lbl", "p", base::now(), dir_.path(), c.parent_session, c.log, front_.sender},
        two_messages());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with(c.text_start)) << r.error();
    EXPECT_EQ(spawner.calls, c.spawns);
    // The first two cases hand back no agent, so there is no token to ask; has_value() keeps the
    // test from dereferencing it.
    EXPECT_EQ(spawner.cancel.has_value() && spawner.cancel->is_cancelled(), c.cancelled);
    const std::vector<std::string> ids = meta_task_ids(dir_.path() / "home");
    ASSERT_EQ(ids.size(), c.metadata ? 1u : 0u);
    if (c.metadata) {
      // The task never ran, or was stopped with nobody watching it: its metadata must not say
      // "running" for ever.
      const bgfs::BgMeta meta = load_meta(ids[0]);
      EXPECT_EQ(meta.status, std::optional<bgfs::BgStatus>(bgfs::BgStatus::kFailed));
      // For a failed spawn the metadata holds the spawner's bare "boom", while the caller's text
      // has a prefix before it. The later failures record the same text the caller gets.
      const std::string reason = c.mode == NotingSpawner::Mode::kFail ? "boom" : r.error();
      EXPECT_EQ(meta.outcome, std::optional<bgfs::BgOutcome>(bgfs::BgFailed{reason}));
      EXPECT_TRUE(meta.completed_at.has_value());
    }
    EXPECT_EQ(hub_->live_watchers.load(), 0);
    std::lock_guard lock(hub_->mailbox_mu);
    EXPECT_TRUE(hub_->sibling_states.empty());
  }
  EXPECT_EQ(count_type(writer_->path(), "background_dispatched"), 0u);
  EXPECT_FALSE(front_.receiver.try_recv().has_value()) << "no monitor started";
}

// ---- listing, mirror, worker tools ---------------------------------------------------------------

TEST_F(MonitorTest, AnUnreadableRecordDoesNotHideTheOtherTasks) {
  const std::string good = running_task("t-good");
  // Same folder layout as a real task, with text that is not JSON. The listing has to skip it and
  // still return the good one.
  testing::write_file(dir_.path() / "home" / "bg" / "t-bad" / "meta.json", "{not json");
  auto listed = bg_list_session_tasks(writer_->path());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().first, good);

  tools::ToolContext ctx;
  ctx.working_dir = dir_.path();
  auto r = make_background_tool("bg_status")->call(json::object(), ctx);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const json out = json::parse(*r);
  ASSERT_EQ(out.at("tasks").size(), 1u);
  EXPECT_TRUE(out.contains("hint"));

  struct Case {
    json input;
    std::optional<std::string> error_prefix;
  };
  // The input is read leniently in two places: a list holding one id is accepted, and a null
  // task_id is fine. An empty list and a number are refused as invalid input.
  const std::vector<Case> cases = {
      {json::array(), "bg_status: invalid input: "},
      {json::array({"t-good"}), std::nullopt},
      {{{"task_id", nullptr}}, std::nullopt},
      {{{"task_id", 5}}, "bg_status: invalid input: "},
  };
  for (const auto& c : cases) {
    auto res = make_background_tool("bg_status")->call(c.input, ctx);
    if (c.error_prefix) {
      ASSERT_FALSE(res.has_value()) << c.input.dump();
      EXPECT_TRUE(res.error().message.starts_with(*c.error_prefix)) << res.error().message;
    } else {
      EXPECT_TRUE(res.has_value()) << c.input.dump();
    }
  }
}

TEST_F(MonitorTest, MirrorCopiesOnlyWholeLinesOnce) {
  const fs::path worker = dir_.path() / "worker.jsonl";
  auto wtr = session::session_writer_create_at(worker);
  ASSERT_TRUE(wtr.has_value());
  // One record of a kind the mirror copies and one it does not: replies are written to the main
  // log by bg_reply itself, so copying them would double them.
  ASSERT_TRUE(wtr->append(session::rec::BackgroundProgress{"t", "one", base::now()}).has_value());
  ASSERT_TRUE(wtr->append(session::rec::BackgroundReplied{"t", std::nullopt, "not copied", base::now()}).has_value());
  const std::string whole = testing::read_file(worker);
  // A question record cut in the middle of its line.
  auto q = session::session_writer_create_at(dir_.path() / "q.jsonl");
  ASSERT_TRUE(q.has_value());
  ASSERT_TRUE(q->append(session::rec::BackgroundQuestion{"t", "q1", "why?", base::now()}).has_value());
  const std::string qline = testing::read_file(dir_.path() / "q.jsonl");
  // The file now ends in the first 10 characters of the question's line, as if the worker were
  // caught in the middle of writing it.
  testing::write_file(worker, whole + qline.substr(0, 10));

  // The cursor carries the position from pass to pass and has to be the same object throughout.
  // The first pass copies the progress record and stops before the cut line, the second finds that
  // line whole and copies it, the third finds nothing new. A cursor moved past the cut part would
  // lose the question.
  MirrorCursor cursor;
  mirror_pass(worker, *writer_, cursor);
  EXPECT_EQ(count_type(writer_->path(), "background_progress"), 1u);
  EXPECT_EQ(count_type(writer_->path(), "background_question"), 0u);
  testing::write_file(worker, whole + qline);
  mirror_pass(worker, *writer_, cursor);
  mirror_pass(worker, *writer_, cursor);
  EXPECT_EQ(count_type(writer_->path(), "background_progress"), 1u);
  EXPECT_EQ(count_type(writer_->path(), "background_question"), 1u);
  EXPECT_EQ(count_type(writer_->path(), "background_replied"), 0u);
}

// The counterpart of BackgroundAgentsTest::call for tests on the other fixture.
json call_json(std::string_view tool, const json& input, const tools::ToolContext& ctx) {
  auto r = make_background_tool(tool)->call(input, ctx);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r ? json::parse(*r) : json();
}

TEST_F(MonitorTest, WorkerToolsRefuseOutsideAWorkerAndKeepTheMailbox) {
  tools::ToolContext main_ctx;
  main_ctx.shared.background_agents = std::make_shared<tools::BackgroundAgents>(tools::BackgroundAgents{hub_, nullptr});
  for (const char* name : {"bg_done", "report_progress"}) {
    const json input = std::string(name) == "bg_done" ? json{{"summary", "s"}} : json{{"note", "n"}};
    auto r = make_background_tool(name)->call(input, main_ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, std::string(name) + ": not available in main-agent context");
  }
  // The audience is compared with its case, so "Parent" is invalid input.
  auto bad = make_background_tool("ask_parent")->call({{"question", "q"}, {"audience", "Parent"}}, main_ctx);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message.starts_with("ask_parent: invalid input: "));

  // The same context with a task id of its own: that id is what turns the caller into a worker for
  // these tools.
  tools::ToolContext w = main_ctx;
  w.own_background_task_id = "t-w";
  w.session_writer = writer_;
  EXPECT_EQ(*make_background_tool("report_progress")->call({{"note", "first"}}, w), R"({"status":"logged"})");
  EXPECT_EQ(*make_background_tool("report_progress")->call({{"note", "second"}}, w), R"({"status":"logged"})");
  {
    std::lock_guard lock(hub_->mailbox_mu);
    // The mailbox keeps the latest note, not a list: "second" has replaced "first".
    EXPECT_EQ(hub_->sibling_states["t-w"].latest_progress, std::optional<std::string>("second"));
  }
  // A parent question that times out is filed; a late answer then reaches no one and is kept.
  {
    testing::ScopedEnv zero("TEVRA_ASK_PARENT_TIMEOUT_SECS", "0");
    auto r = make_background_tool("ask_parent")->call({{"question", "late?"}, {"audience", "parent"}}, w);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(json::parse(*r).at("answer").get<std::string>().starts_with("no reply within timeout"));
  }
  std::string qid;
  {
    std::lock_guard lock(hub_->mailbox_mu);
    auto& s = hub_->sibling_states["t-w"];
    ASSERT_EQ(s.expired_questions.size(), 1u);
    // An ask that has timed out must leave asks_in_flight, or the worker would go on looking as if
    // it were waiting for an answer.
    EXPECT_TRUE(s.asks_in_flight.empty());
    qid = s.expired_questions[0].question_id;
  }
  EXPECT_EQ(
      call_json("bg_reply", {{"task_id", "t-w"}, {"message", "yes"}, {"question_id", qid}}, main_ctx).at("status"),
      "late_reply_recorded");
  EXPECT_EQ(call_json("bg_reply", {{"task_id", "t-w"}, {"message", "yes"}, {"question_id", qid}}, main_ctx),
            json({{"reason", "already_resolved_or_expired"}, {"status", "noop"}}));
  EXPECT_EQ(call_json("bg_reply", {{"task_id", "t-w"}, {"message", "hint"}}, main_ctx),
            json({{"reason", "task_not_found_or_already_done"}, {"status", "noop"}}));

  EXPECT_EQ(*make_background_tool("bg_done")->call({{"summary", "s"}}, w), R"({"status":"done"})");
  // bg_done asks the worker to exit through this flag and returns at once; the flag is kept apart
  // from the mailbox, whose entry for the task is gone by now.
  EXPECT_TRUE(hub_stop_flag(*hub_, "t-w")->load());
  std::lock_guard lock(hub_->mailbox_mu);
  // contains, because operator[] would create the entry whose absence is being checked.
  EXPECT_FALSE(hub_->sibling_states.contains("t-w"));
  // The summary waits for the monitor, which reports it as the task's result.
  EXPECT_EQ(hub_->done_summaries.at("t-w"), "s");
}

// In a run where nobody can answer the parent's questions, ask_parent answers with the refusal at
// once, however long its time-out; a question to the user still goes to the front end.
TEST_F(MonitorTest, AParentQuestionNobodyCanAnswerIsRefusedAtOnce) {
  // Set here directly, as start-up would before any agent runs.
  hub_->parent_questions_refused = std::string(kParentQuestionsRefused);
  async::Channel<protocol::AgentCommand> parent(32);
  hub_->parent_commands->store(parent.sender);
  tools::ToolContext w;
  w.shared.background_agents = std::make_shared<tools::BackgroundAgents>(tools::BackgroundAgents{hub_, nullptr});
  w.own_background_task_id = "t-q";
  w.session_writer = writer_;
  // With an hour to wait, a call that did block would hang the test, so a prompt return shows that
  // the time-out was not used.
  testing::ScopedEnv hour("TEVRA_ASK_PARENT_TIMEOUT_SECS", "3600");
  auto r = make_background_tool("ask_parent")->call({{"question", "which port?"}, {"audience", "parent"}}, w);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(json::parse(*r).at("answer"), std::string(kParentQuestionsRefused));
  // Nobody was woken and nothing is left waiting.
  EXPECT_EQ(parent.receiver.try_recv().error(), async::AsyncError::kEmpty);
  std::lock_guard lock(hub_->mailbox_mu);
  // If the refused question left no mailbox entry, operator[] makes an empty one, and both checks
  // hold for that as well.
  const auto& s = hub_->sibling_states["t-q"];
  EXPECT_FALSE(s.open_question.has_value());
  EXPECT_TRUE(s.asks_in_flight.empty());
}

// A worker that handed in a summary with bg_done is reported by it, not by the text it streamed:
// in its metadata, the session record, the end notice, the wake and SubagentDone.
TEST_F(MonitorTest, TheBgDoneSummaryIsTheResult) {
  const std::string id = running_task("t-done");
  async::Channel<protocol::AgentCommand> parent(32);
  hub_->parent_commands->store(parent.sender);
  {
    std::lock_guard lock(hub_->mailbox_mu);
    // Put there by hand in place of a bg_done call. The spaces around it check that a summary is
    // trimmed like streamed text.
    hub_->done_summaries[id] = "  port 8080 is free; config written  ";
  }
  FakeAgent f = fake_agent();
  ASSERT_TRUE(f.events.send(ev::TokenDelta{"Let me call bg_done now."}).has_value());
  ASSERT_TRUE(f.events.send(ev::Done{{protocol::StopReason::Kind::kEndTurn, {}}}).has_value());
  run_bg_monitor(MonitorInputs{id, std::move(f.handle), writer_, hub_, front_.sender, hub_->parent_commands});
  const std::string summary = "port 8080 is free; config written";
  std::optional<ev::SubagentDone> done;
  while (auto e = front_.receiver.try_recv()) {
    if (auto* d = std::get_if<ev::SubagentDone>(&*e)) done = *d;
  }
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->summary, summary);
  EXPECT_EQ(load_meta(id).result_summary, summary);
  auto wake = parent.receiver.try_recv();
  ASSERT_TRUE(wake.has_value());
  const auto& woke = std::get<protocol::cmd::BackgroundWake>(*wake);
  // At 33 characters the summary is below both limits of the wake, so the short and the long text
  // are equal and uncut.
  EXPECT_EQ(woke.event.text, summary);
  EXPECT_EQ(woke.text, summary);
  std::lock_guard lock(hub_->mailbox_mu);
  EXPECT_EQ(hub_->sibling_states.at(id).terminal->result, summary);
  // The monitor takes the summary out when it uses it, so the map does not grow with each finished
  // worker.
  EXPECT_FALSE(hub_->done_summaries.contains(id));
}

TEST(AskParentTimeout, ReadsTheVariableStrictly) {
  struct Case {
    const char* value;
    std::int64_t secs;
  };
  // A leading space, other text and an empty value fall back to the given default. A plus sign is
  // accepted, and 0 is a real value that means no waiting, not "unset".
  const std::vector<Case> cases = {{nullptr, 3600}, {"abc", 3600}, {" 5", 3600}, {"+5", 5}, {"0", 0}, {"", 3600}};
  for (const auto& c : cases) {
    EXPECT_EQ(ask_parent_timeout(c.value, seconds(3600)), seconds(c.secs)) << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace tevra::agent::background

namespace tevra::agent::background {
namespace {

TEST(ToolList, NamesAliasesPrefixesAndTheWorkerTools) {
  struct Case {
    std::string name;
    std::vector<std::string> list;
    bool allowed;
    // What a sub-agent may call under the same list. It differs from allowed for the worker tools
    // bg_done, ask_parent and report_progress: a worker needs them to report, so they pass
    // whatever the list says, even an empty one.
    bool allowed_sub;
  };
  // A short name such as "read" stands for read_file and read_files but not for grep, a trailing
  // star matches a prefix, and case counts.
  const std::vector<Case> cases = {
      {"read_file", {"read"}, true, true},
      {"read_files", {"read"}, true, true},
      {"grep", {"read"}, false, false},
      {"run_bash", {"bash"}, true, true},
      {"list_dir", {"list"}, true, true},
      {"mcp__fs__read", {"mcp__fs__*"}, true, true},
      {"mcp__web__get", {"mcp__fs__*"}, false, false},
      {"Read_file", {"read_file"}, false, false},
      {"bg_done", {"read"}, false, true},
      {"ask_parent", {}, false, true},
      {"report_progress", {}, false, true},
  };
  for (const auto& c : cases) {
    // The two functions take their arguments in opposite order: name first here, list first in the
    // next line.
    EXPECT_EQ(provider::tool_name_allowed(c.name, c.list), c.allowed) << c.name;
    EXPECT_EQ(provider::tool_allowed_by_list_sub(c.list, c.name), c.allowed_sub) << c.name;
  }
}

TEST(ModelResolver, ProfilesByNameThenByModelElseNotFound) {
  config::Config cfg;
  config::Profile fast;
  fast.provider = config::ProviderKind::Anthropic;
  fast.model = "m-fast";
  fast.api_key = "k";
  fast.base_url = "http://127.0.0.1:9";
  // The profile's name and its model differ on purpose, so that "fast" tests the lookup by name
  // and "m-fast" the one by model.
  cfg.profiles.emplace("fast", fast);
  auto resolve = make_config_model_resolver(cfg, provider::FactoryEnv{});
  struct Case {
    std::string model;
    bool found;
  };
  for (const auto& c : std::vector<Case>{{"fast", true}, {"m-fast", true}, {"nowhere", false}}) {
    auto r = resolve(c.model);
    EXPECT_EQ(r.has_value(), c.found) << c.model << ": " << (r ? "" : r.error());
    if (!c.found && !r) {
      EXPECT_EQ(r.error(), agent_model_not_found_text(c.model));
    }
  }
  EXPECT_EQ(agent_model_not_found_text("x"),
            "agent model `x` was not found in builtin, custom, or profiles (vendor built-in models are retired; use "
            "`pavix-router/auto`, a custom model, or a profile)");
}

// The set-up start-up wires is released once its owners let go of it: the spawner's snapshot of
// the configuration must not hold the object the spawner itself is stored in.
TEST(InstallBackgroundAgents, LeavesNoOwnershipLoop) {
  // Weak pointers declared outside the block, so they can tell afterwards whether the objects are
  // gone without keeping them alive.
  std::weak_ptr<BackgroundHub> hub;
  std::weak_ptr<BgSpawner> spawner;
  std::weak_ptr<tools::BackgroundAgents> handle;
  {
    agent::AgentConfig config;
    config.tools.discovery.enabled = false;
    tools::install_builtin_tools(config);
    agent::AgentLoopSettings settings;
    BackgroundAgentsDeps deps;
    deps.record_tasks = false;
    auto installed = install_background_agents(config, settings, std::move(deps));
    ASSERT_NE(installed.spawner, nullptr);
    hub = installed.hub;
    spawner = installed.spawner;
    // config's handle owns the spawner, and the spawner keeps a snapshot of config. If that
    // snapshot still held this handle, the two would own each other, and none of the three
    // pointers would expire at the end of the block.
    handle = config.shared.background_agents;
  }
  EXPECT_TRUE(handle.expired());
  EXPECT_TRUE(spawner.expired());
  EXPECT_TRUE(hub.expired());
}

// The background tools answer as their rows of the built-in table (an agent's tool list names its
// definitions in dispatch's).
TEST(BackgroundTools, AnswerAsTheirBuiltinRows) {
  for (std::string_view name :
       {"dispatch", "bg_reply", "bg_cancel", "bg_status", "bg_done", "ask_parent", "report_progress"}) {
    // Made without agent definitions, so dispatch's description is the plain one of the table and
    // can be compared word for word.
    tools::ToolHandle t = make_background_tool(name);
    ASSERT_TRUE(t) << name;
    auto row = tools::builtin_tool_spec(name);
    ASSERT_TRUE(row) << name;
    EXPECT_EQ(t->description(), row->description) << name;
    EXPECT_EQ(t->input_schema(), row->input_schema) << name;
    EXPECT_EQ(t->display_label(), row->display_label) << name;
    EXPECT_EQ(t->permission_class(), row->permission_class) << name;
  }
}

}  // namespace
}  // namespace tevra::agent::background
