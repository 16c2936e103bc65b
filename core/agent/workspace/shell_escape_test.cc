/*
 * Checks the "!" escape at three depths: the pure text functions on hand-built outcomes,
 * run_shell_escape with a real command, and the handler inside a spawned main loop that talks to a
 * fake model server. The tests that call run_shell_escape directly share the Escape fixture, whose
 * context lends the runner a config, an event sender and a session writer; they then look at the
 * conversation and, in the fuller one, at the drained events and the log file. The recurring rule
 * is that markup is escaped in the conversation and plain in the events.
 */
#include "core/agent/workspace/shell_escape.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/provider/anthropic.h"
#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/support/testing/testing.h"

namespace tevra::agent::workspace {
namespace {

TEST(ShellEscape, TranscriptShapes) {
  struct Case {
    std::string command;
    ShellEscapeOutcome outcome;
    std::string want;
  };
  // The default outcome has no exit status and the second case has status 0; both leave
  // <bash-exit-code> out, while 2 and 124 show. The stdout and stderr elements are written even
  // when empty.
  const Case cases[] = {
      {"true", {}, "<bash-input>true</bash-input>\n<bash-stdout></bash-stdout><bash-stderr></bash-stderr>"},
      {"ls",
       {"a\n", "", 0, false, {}},
       "<bash-input>ls</bash-input>\n<bash-stdout>a\n</bash-stdout><bash-stderr></bash-stderr>"},
      {"x",
       {"", "bad", 2, false, {}},
       "<bash-input>x</bash-input>\n<bash-stdout></bash-stdout><bash-stderr>bad</bash-stderr><bash-exit-code>2</bash-exit-code>"},
      {"sleep 9",
       {"", "", 124, true, {}},
       "<bash-input>sleep 9</bash-input>\n<bash-stdout></bash-stdout><bash-stderr></bash-stderr>"
       "<bash-exit-code>124</bash-exit-code><bash-timed-out/>"},
      {"echo '<a&b>'",
       {"<a&b>\n", "", 0, false, {}},
       "<bash-input>echo '&lt;a&amp;b&gt;'</bash-input>\n<bash-stdout>&lt;a&amp;b&gt;\n</bash-stdout><bash-stderr>"
       "</bash-stderr>"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_escape_transcript(c.command, c.outcome), c.want) << c.command;

  // A failed call has no JSON to read, so its message goes into error and also into stderr_text,
  // the part the transcript prints.
  auto failed = shell_escape_outcome(
      std::unexpected(provider::AgentError{provider::AgentError::Kind::kTool, std::nullopt, "refused", {}}));
  EXPECT_EQ(failed.stderr_text, "tool error: refused");
  EXPECT_EQ(failed.error, "tool error: refused");
  // A field of the wrong type reads as absent and does not spoil the rest: the null gives no
  // status and the number 5 gives empty stderr, yet stdout and timed_out are still taken.
  auto ok = shell_escape_outcome(std::string(R"({"exit_code":null,"stderr":5,"stdout":"o","timed_out":true})"));
  EXPECT_EQ(ok.stdout_text, "o");
  EXPECT_EQ(ok.stderr_text, "");
  EXPECT_EQ(ok.exit_status, std::nullopt);
  EXPECT_TRUE(ok.timed_out);
}

// The context points into this object, so it must outlive the run. tmp is declared first and
// therefore destroyed last, after the fixture has let go of the writer whose log lies in that
// folder.
struct Escape {
  testing::TempDir tmp{"pavix-escape"};
  agent::AgentConfig config;
  async::Channel<protocol::AgentEvent> events{64};
  std::shared_ptr<session::SharedSessionWriter> writer;
  std::vector<provider::Message> conversation;
  Escape() {
    config.working_dir = tmp.path();
    writer = std::make_shared<session::SharedSessionWriter>(*session::session_writer_create_at(tmp / "s.jsonl"));
  }
  // No interrupt and no run_bash are set, so the runner builds the real tool itself.
  ShellEscapeContext context() {
    ShellEscapeContext c;
    c.config = &config;
    c.events = events.sender;
    c.writer = writer;
    return c;
  }
  // Takes only what is already queued and does not wait, so it belongs after run_shell_escape has
  // returned.
  std::vector<protocol::AgentEvent> drain() {
    std::vector<protocol::AgentEvent> out;
    while (auto e = events.receiver.try_recv()) out.push_back(std::move(*e));
    return out;
  }
};

TEST(ShellEscape, RealCommandEscapedInConversationPlainInEvents) {
  Escape t;
  // One command covers all three escaped characters, both output streams and a non-zero status.
  const std::string command = "echo '<a&b>'; echo oops >&2; exit 2";
  run_shell_escape(command, t.conversation, t.context());

  ASSERT_EQ(t.conversation.size(), 1u);
  EXPECT_EQ(t.conversation[0].role, provider::Role::kUser);
  EXPECT_EQ(t.conversation[0].origin, provider::MessageOrigin::kUserInput);
  const std::string text = std::get<provider::block::Text>(t.conversation[0].content.at(0)).text;
  EXPECT_EQ(
      text,
      "<bash-input>echo '&lt;a&amp;b&gt;'; echo oops &gt;&amp;2; exit 2</bash-input>\n<bash-stdout>&lt;a&amp;b&gt;"
      "\n</bash-stdout><bash-stderr>oops\n</bash-stderr><bash-exit-code>2</bash-exit-code>");

  const auto events = t.drain();
  std::optional<protocol::ev::BashCommandStart> start;
  std::optional<protocol::ev::BashCommandResult> result;
  // Other events may lie between the two, such as partial output; they are passed over here, and
  // the check on events.back() below makes sure that the result comes last.
  for (const auto& e : events) {
    if (auto* s = std::get_if<protocol::ev::BashCommandStart>(&e)) start = *s;
    if (auto* r = std::get_if<protocol::ev::BashCommandResult>(&e)) result = *r;
  }
  ASSERT_TRUE(start && result);
  EXPECT_EQ(start->command, command);
  EXPECT_EQ(result->command, command);
  EXPECT_EQ(result->stdout_text, "<a&b>\n");
  EXPECT_EQ(result->stderr_text, "oops\n");
  EXPECT_EQ(result->exit_status, 2);
  EXPECT_FALSE(result->timed_out);
  EXPECT_EQ(result->error, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<protocol::ev::BashCommandResult>(events.back()));

  // The fixture still holds the writer, so this read succeeds only if the record reached the file
  // before run_shell_escape returned. It must carry the same escaped text as the conversation.
  std::ifstream in(t.tmp / "s.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  const auto rec = nlohmann::json::parse(line);
  EXPECT_EQ(rec["type"], "user_message");
  EXPECT_EQ(rec["content"], text);
}

TEST(ShellEscape, SuccessHasNoExitCodeElement) {
  Escape t;
  run_shell_escape("printf ''", t.conversation, t.context());
  ASSERT_EQ(t.conversation.size(), 1u);
  EXPECT_EQ(std::get<provider::block::Text>(t.conversation[0].content.at(0)).text,
            "<bash-input>printf ''</bash-input>\n<bash-stdout></bash-stdout><bash-stderr></bash-stderr>");
}

}  // namespace
}  // namespace tevra::agent::workspace

// Through the agent's main loop: the escape's transcript is what the model sees on the next turn.
namespace tevra::agent::workspace {
namespace {

TEST(ShellEscape, ThroughTheMainLoopTheModelSeesTheEscapedTranscript) {
  testing::TempDir tmp{"pavix-escape-loop"};
  fake_model::FakeModelServer server;
  ASSERT_TRUE(server.start().has_value());
  ASSERT_TRUE(server.set_script_json(nlohmann::json::parse(R"([{"text":"seen"}])")).has_value());
  auto client = std::make_shared<provider::AnthropicClient>();
  client->api_key = "k";
  client->model = "fake-model";
  client->base_url = server.base_url();

  agent::AgentConfig config;
  config.working_dir = tmp.path();
  agent::AgentLoopSettings settings;
  settings.model_id = "fake-model";
  settings.provider_name = "anthropic";
  settings.profile_name = "test";
  settings.workspace_baseline = false;
  settings.shell = make_shell_escape_handler();
  auto writer = session::session_writer_create_at(tmp / "s.jsonl");
  ASSERT_TRUE(writer.has_value());
  auto handle = agent::agent_spawn(client, {}, std::move(*writer), std::move(config), task_log::TaskRecording::none(),
                                   agent::make_agent_main_loop(std::move(settings)));
  // Both commands are queued before any event is read. The test relies on the loop taking them in
  // order, so that the transcript is in the conversation when the prompt's request is built.
  ASSERT_TRUE(handle.commands.send(protocol::cmd::ShellCommand{"echo '<a&b>'"}).has_value());
  ASSERT_TRUE(handle.commands.send(protocol::cmd::Prompt{"what did it print?", {}}).has_value());

  std::optional<protocol::ev::BashCommandResult> result;
  std::string answer;
  // One deadline for the whole wait, fixed before the loop; each recv gets only what is left of
  // the 30 seconds.
  const auto deadline = async::real_clock().after(std::chrono::seconds(30));
  while (answer.empty()) {
    auto e = handle.events.recv(deadline);
    if (!e) break;
    if (auto* r = std::get_if<protocol::ev::BashCommandResult>(&*e)) result = *r;
    if (auto* f = std::get_if<protocol::ev::FinalAnswer>(&*e)) answer = f->text;
    if (auto* err = std::get_if<protocol::ev::Error>(&*e)) ADD_FAILURE() << err->message;
  }
  // The command sender is given up before the join, since the loop ends when no more commands can
  // come; joining with it still held could wait forever.
  handle.commands = protocol::CommandSender();
  handle.join.join();

  ASSERT_TRUE(result);
  EXPECT_EQ(result->stdout_text, "<a&b>\n");
  EXPECT_EQ(answer, "seen");
  const auto requests = server.requests();
  // The script's single reply answers the prompt; one request in total shows that the escape made
  // none.
  ASSERT_EQ(requests.size(), 1u);
  // dump() writes a line break as a backslash and an n, hence the doubled backslashes in the
  // wanted text.
  EXPECT_NE(requests[0]["body"]["messages"].dump().find(
                "<bash-input>echo '&lt;a&amp;b&gt;'</bash-input>\\n<bash-stdout>&lt;a&amp;b&gt;\\n</bash-stdout>"),
            std::string::npos)
      << requests[0]["body"]["messages"].dump();
}

}  // namespace
}  // namespace tevra::agent::workspace
