/*
 * Starts real agents through agent_spawn with small main loops and checks what comes back over the
 * handle: events, the join result, the channel capacities and the task log on disk. A test gives
 * the loop something to do or lets it throw, reads the events, and joins the thread before it
 * looks at the log file or at variables the loop wrote. Dropping the handle's command sender is
 * how a test ends echo_loop. Waits on the handle carry a time limit, so a stuck agent fails the
 * test instead of hanging the run.
 */
#include "core/agent/spawner.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "core/async/clock.h"
#include "core/task_log/event.h"
#include "tests/support/testing/testing.h"

namespace tevra::agent {
namespace {

namespace fs = std::filesystem;

// A new limit of 20 seconds counted from each call, so consecutive waits do not use up one
// another's time.
const async::Deadline bound() { return async::real_clock().after(std::chrono::seconds(20)); }

// A main loop that serves commands until the channel closes: a prompt echoes a Done event.
void echo_loop(AgentTaskState& s) {
  // A closed command channel and a cancelled token both make recv fail, which ends the loop.
  // Commands other than Prompt are taken and ignored.
  for (;;) {
    auto c = s.commands.recv(s.cancel);
    if (!c) return;
    if (std::holds_alternative<cmd::Prompt>(*c)) s.events.send(AgentEvent{ev::Done{StopReason{}}});
  }
}

// Every event until the channel closes.
std::vector<AgentEvent> drain(const EventReceiver& rx) {
  // Any failed receive ends the collection, so reaching the limit also returns what has arrived so
  // far. The limit starts again for each event.
  std::vector<AgentEvent> out;
  for (;;) {
    auto e = rx.recv(bound());
    if (!e) return out;
    out.push_back(std::move(*e));
  }
}

// Returns a value, so it can use EXPECT but not ASSERT, which needs a void function. A log that
// cannot be read gives an empty list, and the caller's size check then fails too.
std::vector<task_log::AgentTaskEvent> task_events(const fs::path& events_path) {
  auto events = task_log::read_task_events(events_path);
  EXPECT_TRUE(events);
  return events ? *events : std::vector<task_log::AgentTaskEvent>{};
}

TEST(AgentSpawn, PanickingMainLoopGivesOneErrorEventAndOneErrorRecord) {
  testing::TempDir tmp;
  auto handle = agent_spawn(nullptr, {}, session::SessionWriter::discarding(), AgentConfig{},
                            task_log::TaskRecording::new_in_folder(tmp.path()),
                            [](AgentTaskState&) { throw std::runtime_error("loop broke at step 3"); });
  ASSERT_TRUE(handle.task);
  EXPECT_TRUE(std::regex_match(handle.task->task_id, std::regex(R"(\d{8}-\d{6}-[0-9a-f]{8})"))) << handle.task->task_id;
  EXPECT_EQ(handle.task->events_path, tmp.path() / handle.task->task_id / "events.jsonl");

  // The channel closes once run_agent_task returns, because its own copy of the sender outlives
  // the task state. The report is sent before that, so the drain sees it.
  auto events = drain(handle.events);
  ASSERT_EQ(events.size(), 1u);
  const auto* err = std::get_if<ev::Error>(&events[0]);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->message.starts_with("agent panicked: loop broke at step 3\nbacktrace:\n")) << err->message;
  ASSERT_TRUE(handle.join.join(bound()));

  // The wrapper writes the record before it sends the Error event, so the record is already in the
  // file here.
  auto records = task_events(handle.task->events_path);
  ASSERT_EQ(records.size(), 1u);
  const auto* rec = std::get_if<task_log::Error>(&records[0]);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->message.text.starts_with("agent panicked: loop broke at step 3"));
  EXPECT_NE(rec->message.text.find("\nbacktrace:\n"), std::string::npos);
  // The wrapper hands the recorder only the text, so the record belongs to no turn.
  EXPECT_FALSE(rec->turn_idx);
}

TEST(AgentSpawn, NonTextPanicAndLostFrontEnd) {
  // An int matches none of the typed handlers in panic_message and falls through to its catch-all
  // text.
  auto handle = agent_spawn(nullptr, {}, session::SessionWriter::discarding(), AgentConfig{},
                            task_log::TaskRecording::none(), [](AgentTaskState&) { throw 7; });
  EXPECT_FALSE(handle.task);
  auto events = drain(handle.events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(
      std::get<ev::Error>(events[0]).message.starts_with("agent panicked: non-string panic payload\nbacktrace:\n"));
  ASSERT_TRUE(handle.join.join(bound()));

  // With the receiver gone the report is dropped and the task still ends.
  auto gone = agent_spawn(nullptr, {}, session::SessionWriter::discarding(), AgentConfig{},
                          task_log::TaskRecording::none(), [](AgentTaskState&) { throw std::logic_error("x"); });
  // The thread is already running, so the throw may come before or after the receiver goes; the
  // join must succeed either way.
  gone.events = {};
  EXPECT_TRUE(gone.join.join(bound()));
}

TEST(AgentSpawn, ServesCommandsAndEndsWhenTheFrontEndLets_go) {
  testing::TempDir tmp;
  testing::EnvGuard env({"HOME"});
  // A file where the tasks folder should be: the agent runs unrecorded.
  testing::write_file(tmp / "blocked", "file");
  auto handle = agent_spawn(nullptr, {}, session::SessionWriter::discarding(), AgentConfig{},
                            task_log::TaskRecording::new_in_folder(tmp / "blocked"), echo_loop);
  EXPECT_FALSE(handle.task);
  // One round trip: echo_loop answers the prompt with Done and then waits for the next command, so
  // the task is still alive when the sender is dropped below.
  ASSERT_TRUE(handle.commands.send(AgentCommand{cmd::Prompt{"hi", {}}}));
  auto e = handle.events.recv(bound());
  ASSERT_TRUE(e);
  EXPECT_EQ(agent_event_kind(*e), "done");
  handle.commands = {};  // the last command sender: the loop ends
  EXPECT_TRUE(handle.join.join(bound()));
  EXPECT_FALSE(handle.events.recv(bound())) << "the event channel closes with the task";
}

TEST(AgentSpawn, HandleEndsAndCapacities) {
  // The loop captures both by reference and writes them on the agent's thread; they are read only
  // after the join.
  std::atomic<std::size_t> command_cap{0}, steer_seen{0};
  auto handle = agent_spawn(nullptr, {}, session::SessionWriter::discarding(), AgentConfig{},
                            task_log::TaskRecording::none(), [&](AgentTaskState& s) {
                              // Wait for the interrupt, then read the steer.
                              (void)s.interrupt.changed(s.cancel);
                              auto m = s.steers.recv(s.cancel);
                              if (m && m->text == "go left") ++steer_seen;
                              // This is the event channel's capacity as seen from the task's side;
                              // the command and steer capacities are checked through the handle.
                              command_cap = s.events.capacity();
                            });
  EXPECT_EQ(handle.commands.capacity(), kCommandChannelCapacity);
  EXPECT_EQ(handle.steers.capacity(), kSteerChannelCapacity);
  // Queued before the interrupt, so the steer is already waiting when the loop wakes up.
  ASSERT_TRUE(handle.steers.send(SteerMessage{"go left", SteerMode::kSoft}));
  // Takes the counter from 0 to (0 | 1) + 1 = 2, an even value, which marks a stop by the user.
  interrupt_signal_bump(handle.interrupt);
  ASSERT_TRUE(handle.join.join(bound()));
  EXPECT_EQ(steer_seen, 1u);
  EXPECT_EQ(command_cap, kEventChannelCapacity);
  // Bumping after the task ended changes nothing and does not fail.
  interrupt_signal_bump(handle.interrupt);
}

TEST(AgentSpawn, TwoAgentsShareOneLog) {
  testing::TempDir tmp;
  auto recorder = task_log::task_recorder_create(tmp.path(), "shared-task");
  ASSERT_TRUE(recorder);
  // The long message makes each record thousands of bytes, so two threads writing to one file
  // would show torn or mixed lines if writes could interleave.
  auto panics = [](AgentTaskState&) { throw std::runtime_error(std::string(3000, 'p')); };
  auto a = agent_spawn(nullptr, {}, session::SessionWriter::discarding(), AgentConfig{},
                       task_log::TaskRecording::shared(*recorder), panics);
  auto b = agent_spawn(nullptr, {}, session::SessionWriter::discarding(), AgentConfig{},
                       task_log::TaskRecording::shared(*recorder), panics);
  ASSERT_TRUE(a.task && b.task);
  EXPECT_EQ(a.task->events_path, b.task->events_path);
  drain(a.events);
  drain(b.events);
  ASSERT_TRUE(a.join.join(bound()));
  ASSERT_TRUE(b.join.join(bound()));
  auto records = task_events((*recorder)->events_path());
  EXPECT_EQ(records.size(), 2u) << "two whole lines";
  // Counts raw newlines as well: the panic text contains line breaks of its own, which must be
  // escaped inside the record for the count to stay at two.
  std::string text = testing::read_file((*recorder)->events_path());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(AgentSpawn, DefaultTasksFolderFollowsHome) {
  testing::TempDir tmp;
  testing::EnvGuard env({"HOME", "TMPDIR"});
  ::setenv("HOME", tmp.path().c_str(), 1);
  EXPECT_EQ(tasks_dir(), tmp.path() / ".pavix" / "tasks");
  auto handle = agent_spawn(nullptr, {}, session::SessionWriter::discarding(), AgentConfig{},
                            task_log::TaskRecording::new_id(), echo_loop);
  ASSERT_TRUE(handle.task);
  EXPECT_EQ(handle.task->folder.parent_path(), tmp.path() / ".pavix" / "tasks");
  // echo_loop records nothing and has had no command yet, so opening the log must have created the
  // file.
  EXPECT_TRUE(fs::exists(handle.task->events_path));
  handle.commands = {};
  EXPECT_TRUE(handle.join.join(bound()));
}

TEST(AgentPanicText, Format) {
  EXPECT_EQ(agent_panic_text("m", "  0: f\n"), "agent panicked: m\nbacktrace:\n  0: f\n");
  // Holds even where no stack can be read, since a placeholder text is returned then.
  EXPECT_FALSE(capture_backtrace().empty());
}

}  // namespace
}  // namespace tevra::agent
