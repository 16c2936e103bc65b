// Compaction through the agent's real main loop and turn driver: a restored session that holds a
// cancelled tool call, a small compaction window, the scripted model service, and the test as
// the front end that answers the proposal.
#include "core/agent/compaction/compaction_service.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/agent/loop/agent_loop.h"
#include "core/provider/anthropic.h"
#include "core/agent/builtin/builtin_tools.h"
#include "core/tools/file/checkpoint_baselines.h"
#include "core/tools/file/read_tracker.h"
#include "core/tools/todo_store.h"
#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/support/testing/testing.h"
#include "tests/support/testing/json_lines.h"

namespace tevra::agent::compaction {
namespace {

using nlohmann::json;
namespace pb = provider::block;

std::vector<json> read_records(const std::filesystem::path& log) { return testing::read_json_lines(log); }

Message text_message(provider::Role role, std::string text) { return Message{{pb::Text{std::move(text)}}, role}; }

// The glob call has no result after it. With one answered turn kept, the cut falls before "third
// task" (index 4), so the unpaired call lies in the part that is sent to be summarized.
std::vector<Message> restored_history() {
  return {text_message(provider::Role::kUser, "first task"),
          Message{{pb::ToolUse{"toolu_lost", "glob", json{{"pattern", "*"}}}}, provider::Role::kAssistant},
          text_message(provider::Role::kUser, "second task"),
          text_message(provider::Role::kAssistant, "done two"),
          text_message(provider::Role::kUser, "third task"),
          text_message(provider::Role::kAssistant, "done three")};
}

// Runs a whole agent against a local scripted server. A test sets the script first, then calls
// spawn(), then sends prompts and collects each turn with run_turn(). The agent thread is ended by
// dropping the command sender, not by a command.
class CompactionThroughLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start().has_value());
    std::filesystem::create_directories(dir_ / "work");
  }
  // Replacing the sender closes the command channel, which lets the main loop end. The join comes
  // before the server stops, so the agent is never left talking to a server that is gone.
  void TearDown() override {
    handle_.commands = protocol::CommandSender();
    handle_.join.join();
    server_.stop();
  }

  // Builds the client, the tools, the service and the main loop anew. The server must already be
  // started, since its base URL is read here.
  void spawn() {
    auto client = std::make_shared<provider::AnthropicClient>();
    client->api_key = "k";
    client->model = "fake-model";
    client->base_url = server_.base_url();

    agent::AgentConfig config;
    config.working_dir = dir_ / "work";
    config.shared.todo_store = std::make_shared<tools::TodoStore>();
    config.shared.checkpoints = std::make_shared<tools::CheckpointBaselines>();
    config.shared.read_window_cache = std::make_shared<tools::ReadWindowCache>();
    config.shared.guard_reports = std::make_shared<tools::ToolGuardReports>();
    tools::install_builtin_tools(config);
    ASSERT_TRUE(tools::fill_agent_discovery(config, {}, {}).has_value());

    CompactionServiceOptions options;
    options.provider = client;
    options.model = "fake-model";
    options.settings = [] {
      config::CompactSettings s;
      s.context_window_tokens = 20000;
      s.keep_recent_turns = 1;
      return s;
    };
    // The estimate carries the output reserve: past the hard threshold at every turn start.
    options.assembly.max_tokens = 30000;
    // The service gets the same cache and discovered-tool set as the agent's tools, so what a
    // compaction does to them reaches the tools. They are taken here because config is moved into
    // the agent further down.
    options.read_cache = config.shared.read_window_cache;
    options.discovered = config.tools.discovered;
    service_ = make_compaction(options);

    agent::AgentLoopSettings settings;
    settings.model_id = "fake-model";
    settings.provider_name = "anthropic";
    settings.profile_name = "test";
    settings.workspace_baseline = false;
    settings.restored_messages = restored_history();
    // The loop and the fixture share the service, which lets a test read the proposal state while
    // the agent is alive.
    settings.compaction = service_;
    auto writer = session::session_writer_create_at(log_);
    ASSERT_TRUE(writer.has_value());
    handle_ = agent::agent_spawn(client, {}, std::move(*writer), std::move(config), task_log::TaskRecording::none(),
                                 agent::make_agent_main_loop(std::move(settings)));
  }

  // Events up to the turn's final Done or an Error; a proposal is answered with `decision`.
  std::vector<protocol::AgentEvent> run_turn(protocol::CompactDecision decision) {
    std::vector<protocol::AgentEvent> out;
    // One deadline covers the whole turn, not each event, so a steady stream of events cannot keep
    // a stuck turn going.
    const auto deadline = async::real_clock().after(std::chrono::seconds(30));
    for (;;) {
      auto e = handle_.events.recv(deadline);
      if (!e) {
        ADD_FAILURE() << "the turn did not finish in time";
        return out;
      }
      // The agent is blocked on this answer, so it has to be sent from inside the event loop;
      // waiting for the turn to end first would never return.
      if (std::holds_alternative<protocol::ev::CompactProposal>(*e)) {
        EXPECT_TRUE(handle_.commands.send(protocol::cmd::CompactDecision{decision}).has_value());
      }
      // A Done with kToolUse closes one model answer while the turn goes on with the tool results,
      // so it does not end the loop. Both flags are worked out before the event is moved into
      // `out`.
      const bool done = std::holds_alternative<protocol::ev::Done>(*e) &&
                        std::get<protocol::ev::Done>(*e).reason.kind != protocol::StopReason::Kind::kToolUse;
      const bool error = std::holds_alternative<protocol::ev::Error>(*e);
      out.push_back(std::move(*e));
      if (done || error) return out;
    }
  }

  testing::TempDir dir_{"pavix-compaction-loop"};
  // Initialised from dir_, so it has to stay declared after it.
  std::filesystem::path log_ = dir_ / "session.jsonl";
  fake_model::FakeModelServer server_;
  std::shared_ptr<CompactionService> service_;
  agent::AgentHandle handle_;
};

TEST_F(CompactionThroughLoop, AcceptedProposalIsRecordedAndNextRequestPassesPairing) {
  // The first entry is picked by words of the summary instruction and the second answers the turn
  // itself, so the two requests cannot swap their replies.
  ASSERT_TRUE(server_
                  .set_script_json(json::parse(R"([
    {"match": "Summarize the conversation above now", "text": "Summary of the early work."},
    {"text": "fourth done"}])"))
                  .has_value());
  spawn();
  ASSERT_TRUE(handle_.commands.send(protocol::cmd::Prompt{"fourth task", {}}).has_value());
  const auto events = run_turn(protocol::CompactDecision::kAccept);

  std::vector<protocol::ev::CompactProposal> proposals;
  std::string final_answer;
  for (const auto& e : events) {
    if (auto* p = std::get_if<protocol::ev::CompactProposal>(&e)) proposals.push_back(*p);
    if (auto* f = std::get_if<protocol::ev::FinalAnswer>(&e)) final_answer = f->text;
    if (auto* err = std::get_if<protocol::ev::Error>(&e)) ADD_FAILURE() << err->message;
  }
  // The output reserve alone keeps the estimate over the threshold even after the summary is
  // applied, so this also checks that one turn does not ask twice.
  ASSERT_EQ(proposals.size(), 1u);
  EXPECT_EQ(proposals[0].summary, "Summary of the early work.");
  EXPECT_EQ(final_answer, "fourth done");

  const auto records = read_records(log_);
  const auto compaction = std::find_if(records.begin(), records.end(),
                                       [](const json& r) { return r["type"] == "compaction"; });
  ASSERT_NE(compaction, records.end());
  EXPECT_EQ((*compaction)["summary"], "Summary of the early work.");

  // Both the summary request (over the cancelled call) and the turn's request after the summary
  // passed the service's strict pairing check.
  const auto requests = server_.requests();
  ASSERT_GE(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_EQ(r["status"], 200) << r["body"].dump();
  // The last request is the turn's own; its first message must be the summary that took the place
  // of the early messages.
  const auto& last = requests.back()["body"]["messages"];
  ASSERT_TRUE(last.is_array());
  EXPECT_NE(last[0].dump().find("## Previous session summary (replaces"), std::string::npos) << last.dump();
  EXPECT_EQ(service_->prompt_state(), CompactionPromptState{});
}

// "Never ask again" holds until the user takes it back: `/compact --reset` and `/clear` both
// forget it, and the next compaction over the threshold asks again.
TEST_F(CompactionThroughLoop, ResetAndClearBringTheProposalsBack) {
  // Each round starts a new agent, a new service and a new log, so nothing from the first
  // command's round can carry over into the second.
  for (const std::string command : {"/compact --reset", "/clear"}) {
    SCOPED_TRACE(command);
    std::filesystem::remove(log_);
    ASSERT_TRUE(server_
                    .set_script_json(json::parse(R"([
      {"match": "Summarize the conversation above now", "text": "Summary so far.", "repeat": true},
      {"text": "ok", "repeat": true}])"))
                    .has_value());
    spawn();
    auto proposals = [](const std::vector<protocol::AgentEvent>& events) {
      return std::count_if(events.begin(), events.end(), [](const protocol::AgentEvent& e) {
        return std::holds_alternative<protocol::ev::CompactProposal>(e);
      });
    };
    ASSERT_TRUE(handle_.commands.send(protocol::cmd::Prompt{"fourth task", {}}).has_value());
    EXPECT_EQ(proposals(run_turn(protocol::CompactDecision::kNeverAskAgain)), 1);
    EXPECT_TRUE(service_->prompt_state().never_ask);
    ASSERT_TRUE(handle_.commands.send(protocol::cmd::Prompt{"fifth task", {}}).has_value());
    // With never_ask set, a run past the hard threshold is silent, so no proposal arrives and the
    // kAccept passed here is not sent.
    EXPECT_EQ(proposals(run_turn(protocol::CompactDecision::kAccept)), 0) << "never asked again";

    // The sender travels with the command and `done` is received once the command has been served.
    // Without this wait the state below could be read before the reset.
    auto [served, done] = async::OneShot<std::monostate>();
    ASSERT_TRUE(handle_.commands.send(protocol::cmd::SlashCommand{command, std::move(served)}).has_value());
    ASSERT_TRUE(done.recv(async::real_clock().after(std::chrono::seconds(30))).has_value());
    EXPECT_EQ(service_->prompt_state(), CompactionPromptState{});
    // Events left over from the slash command are thrown away; otherwise a Done among them could
    // end the next run_turn too early.
    while (handle_.events.try_recv()) {
    }

    // After a clear the first prompt has nothing older to summarize; the second one does.
    std::int64_t asked = 0;
    for (const char* p : {"sixth task", "seventh task"}) {
      ASSERT_TRUE(handle_.commands.send(protocol::cmd::Prompt{p, {}}).has_value());
      asked += proposals(run_turn(protocol::CompactDecision::kDecline));
      // Past the hard threshold a decline does not hold, so a further prompt would be asked about
      // again and the count would reach 2. Stopping at the first proposal makes 1 right for both
      // commands.
      if (asked > 0) break;
    }
    EXPECT_EQ(asked, 1) << "the proposal is back";
    // The agent has to end within the round, because the next one deletes the log and overwrites
    // handle_.
    handle_.commands = protocol::CommandSender();
    handle_.join.join();
  }
}

TEST_F(CompactionThroughLoop, EmptySummaryIsNotAppliedAndTheTurnGoesOn) {
  ASSERT_TRUE(server_
                  .set_script_json(json::parse(R"([
    {"match": "Summarize the conversation above now", "text": " ", "repeat": true},
    {"text": "fourth done"}])"))
                  .has_value());
  spawn();
  ASSERT_TRUE(handle_.commands.send(protocol::cmd::Prompt{"fourth task", {}}).has_value());
  const auto events = run_turn(protocol::CompactDecision::kAccept);
  std::string final_answer;
  for (const auto& e : events) {
    EXPECT_FALSE(std::holds_alternative<protocol::ev::CompactProposal>(e));
    if (auto* f = std::get_if<protocol::ev::FinalAnswer>(&e)) final_answer = f->text;
  }
  EXPECT_EQ(final_answer, "fourth done");
  for (const auto& r : read_records(log_)) EXPECT_NE(r["type"], "compaction");
}

// A summary request the service refuses leaves the conversation whole, says so, and is not sent
// again at the next turn start: each failure in a row waits longer.
TEST_F(CompactionThroughLoop, AFailedSummaryIsToldAndNotRepeatedEveryTurn) {
  ASSERT_TRUE(server_
                  .set_script_json(json::parse(R"([
    {"match": "Summarize the conversation above now", "status": 400, "repeat": true},
    {"text": "ok", "repeat": true}])"))
                  .has_value());
  spawn();
  std::size_t warnings = 0;
  for (const char* prompt : {"fourth task", "fifth task", "sixth task"}) {
    ASSERT_TRUE(handle_.commands.send(protocol::cmd::Prompt{prompt, {}}).has_value());
    for (const auto& e : run_turn(protocol::CompactDecision::kAccept)) {
      if (auto* w = std::get_if<protocol::ev::Warning>(&e); w && w->kind == "compact_failed") {
        ++warnings;
        EXPECT_NE(w->message.find("the conversation is kept as it is"), std::string::npos) << w->message;
      }
      // A failed compaction must stay a warning; an Error event would mean that it had broken the
      // user's turn.
      if (auto* err = std::get_if<protocol::ev::Error>(&e)) ADD_FAILURE() << err->message;
    }
  }
  // If the first turn has index n, its failure sets the retry turn to n+1. Turn n+1 may try, fails
  // and sets n+3, so turn n+2 is held back: three prompts, two summary requests, two warnings.
  std::size_t summaries = 0;
  for (const auto& r : server_.requests()) {
    summaries += r["body"].dump().find("Summarize the conversation above now") != std::string::npos;
  }
  // Turns one and two try (the second after a wait of one turn); turn three waits two.
  EXPECT_EQ(summaries, 2u);
  EXPECT_EQ(warnings, 2u);
  for (const auto& r : read_records(log_)) EXPECT_NE(r["type"], "compaction");
}

}  // namespace
}  // namespace tevra::agent::compaction
