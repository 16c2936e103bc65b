// End to end: a real agent thread with the built-in tools answers from the scripted model
// service; its events are applied to TuiApp over an inline test viewport, and what was printed
// into the scrollback is compared with a golden.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/agent/loop/agent_loop.h"
#include "core/provider/anthropic.h"
#include "core/session/writer.h"
#include "core/agent/builtin/builtin_tools.h"
#include "core/tools/file/checkpoint_baselines.h"
#include "core/tools/file/read_tracker.h"
#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/support/testing/testing.h"
#include "ui/tui/app/app_test_support.h"
#include "ui/tui/app/event_pump.h"
#include "ui/tui/app/transcript_writer.h"

namespace tevra::tui::app {
namespace {

using namespace agent;
using namespace protocol;
using nlohmann::json;

// Runs one prompt through four scripted replies, then checks the edited file, one printed row and
// the whole scrollback.
TEST(AgentTranscript, ToolsAndAMarkdownAnswerReachTheScrollback) {
  fake_model::FakeModelServer server;
  ASSERT_TRUE(server.start().has_value());
  tevra::testing::TempDir dir;
  const auto work = dir / "work";
  std::filesystem::create_directories(work);
  tevra::testing::write_file(work / "a.txt", "alpha\nkeep\n");
  tevra::testing::write_file(work / "b.txt", "bravo\n");
  // The first three replies end in tool calls, so the agent has to send results back before it
  // gets the next one; the last is text alone and ends the turn. The first asks for two reads at
  // once, and a.txt is read before it is edited.
  const json script = json::array({
      {{"blocks",
        json::array({{{"type", "text"}, {"text", "Let me look at **both** files."}},
                     {{"type", "tool_use"}, {"id", "r1"}, {"name", "read_file"}, {"input", {{"path", "a.txt"}}}},
                     {{"type", "tool_use"}, {"id", "r2"}, {"name", "read_file"}, {"input", {{"path", "b.txt"}}}}})}},
      {{"blocks", json::array({{{"type", "tool_use"},
                                {"id", "e1"},
                                {"name", "edit_file"},
                                {"input", {{"path", "a.txt"}, {"old_string", "alpha"}, {"new_string", "omega"}}}}})}},
      {{"blocks", json::array({{{"type", "tool_use"},
                                {"id", "b1"},
                                {"name", "run_bash"},
                                {"input", {{"command", "printf '\\033[32mgreen\\033[0m plain\\n'"}}}}})}},
      {{"blocks", json::array({{{"type", "text"},
                                {"text",
                                 "## Summary\n\nChanged one word.\n\n| file | change |\n|---|---|\n| a.txt | "
                                 "alpha → omega |\n\nSee [the docs](https://example.com/docs)."},
                                {"pieces", 12}}})}},
  });
  ASSERT_TRUE(server.set_script_json(script).has_value());

  // The client and the agent loop share this clock, which advances by itself, so a wait on it
  // needs nobody to move the time forward.
  async::ManualClock sleeps;
  sleeps.set_auto_advance(true);
  auto client = std::make_shared<provider::AnthropicClient>();
  client->api_key = "k";
  client->model = "fake-model";
  client->base_url = server.base_url();
  client->env.sleep_clock = &sleeps;

  AgentConfig config;
  config.working_dir = work;
  config.shared.todo_store = std::make_shared<tools::TodoStore>();
  config.shared.checkpoints = std::make_shared<tools::CheckpointBaselines>();
  config.shared.read_window_cache = std::make_shared<tools::ReadWindowCache>();
  config.shared.guard_reports = std::make_shared<tools::ToolGuardReports>();
  // Nothing in the event loop below answers a permission request, so the edit and the shell
  // command are allowed up front. A request left open would hold the turn until the deadline.
  config.accept_edits->store(true);
  config.bypass_permissions = true;
  // The script calls read_file in its first reply, with no step before it to discover the tool, so
  // the name is added before discovery is filled from the config.
  config.tools.discovery.always_on.push_back("read_file");
  tools::install_builtin_tools(config);
  ASSERT_TRUE(tools::fill_agent_discovery(config, {}, {}).has_value());
  AgentLoopSettings settings;
  settings.model_id = "fake-model";
  settings.provider_name = "anthropic";
  settings.profile_name = "test";
  settings.workspace_baseline = false;
  settings.self_check = false;
  settings.clock = &sleeps;
  auto writer = session::session_writer_create_at(dir / "session.jsonl");
  ASSERT_TRUE(writer.has_value());
  // The writer, config and settings are moved in here, so whatever the agent needs must be set
  // before this call.
  AgentHandle handle = agent_spawn(client, {}, std::move(*writer), std::move(config), task_log::TaskRecording::none(),
                                   make_agent_main_loop(std::move(settings)));

  testing::AppHarness h(80, 80, 4);
  h.app.context.working_dir = work;
  // As the dispatcher does: the prompt is echoed when it is sent.
  ASSERT_TRUE(handle.commands.send(cmd::Prompt{"change a word", {}}).has_value());
  echo_command(h.app, cmd::Prompt{"change a word", {}}, *h.terminal);
  StreamBatch batch;
  // Taken from the real clock, since the manual one is moved by the waits themselves. It is one
  // deadline for the whole turn, not one for each event.
  const auto deadline = async::real_clock().after(std::chrono::seconds(60));
  bool finished = false;
  while (!finished) {
    auto e = handle.events.recv(deadline);
    ASSERT_TRUE(e.has_value()) << "no end of turn within 60 s";
    // A Done with kToolUse closes only one model request and more events follow; another reason
    // ends the turn. This is read before the event is moved away below, and the last Done is still
    // applied, because the loop condition is tested only afterwards.
    if (const auto* d = std::get_if<ev::Done>(&*e)) finished = d->reason.kind != StopReason::Kind::kToolUse;
    // The message is evaluated only when the assertion fails, so std::get is not reached for other
    // kinds of event.
    ASSERT_FALSE(std::holds_alternative<ev::Error>(*e)) << std::get<ev::Error>(*e).message;
    // Answer text gathers in the batch across rounds. Other events are passed along with that same
    // batch, so text still held in it can be written ahead of them and the transcript keeps its
    // order.
    if (auto* delta = std::get_if<ev::TokenDelta>(&*e)) {
      batch_token_delta(h.app, *h.terminal, batch, std::move(*delta));
    } else {
      pump_event_with_flush(h.app, *h.terminal, batch, std::move(*e));
    }
  }
  // Replacing the sender drops this end of the command channel, which lets the agent thread stop
  // waiting for another prompt. It has to come before the join, which would otherwise not return.
  handle.commands = CommandSender();
  handle.join.join();
  server.stop();

  // Read from disk, so it shows that the edit tool really ran and left the second line alone,
  // whatever the screen says.
  EXPECT_EQ(tevra::testing::read_file(work / "a.txt"), "omega\nkeep\n");
  const auto rows = h.printed();
  // Replacing "alpha" with "omega" changes one line, counted as one addition and one removal.
  // Checked apart from the golden, so the row is still required when the golden is written anew.
  EXPECT_NE(std::find(rows.begin(), rows.end(), "  ⎿ Updated a.txt with 1 addition and 1 removal"), rows.end());
  tui::testing::expect_golden("agent_transcript", h.printed_described());
}

}  // namespace
}  // namespace tevra::tui::app
