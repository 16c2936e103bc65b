// The main loop in process: a scripted agent on the real channels, terminal input injected into
// the event stream, frames drawn on the toolkit's test back end and every timer on a manual
// clock that jumps to the next deadline whenever the loop would wait for it.
#include "ui/tui/ui.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "core/async/join_thread.h"
#include "core/session/test_support.h"
#include "core/async/test_watchdog.h"
#include "tests/support/testing/testing.h"
#include "ui/term/backend.h"
#include "ui/tui/app/prompt_history.h"
#include "ui/tui/modals/background_dispatch.h"
#include "ui/tui/render/hyperlink.h"

namespace tevra::tui {
namespace {

using namespace std::chrono_literals;
namespace ev = protocol::ev;
namespace cmd = protocol::cmd;
using tevra::testing::ScopedEnv;
using tevra::testing::TempDir;

// A scripted agent around one `TuiLoop`: the harness keeps the agent's ends of the channels, the
// loop gets the UI's ends. The constructor already runs `start()`, so a test begins after the
// start-up steps and drives the loop itself through `until`, `settle` or single passes. Nothing
// here may be moved, because the back-end factory captures `this`.
struct LoopHarness {
  explicit LoopHarness(bool fullscreen = false, std::uint16_t columns = 80, std::uint16_t rows = 30, int in_fd = -1,
                       std::filesystem::path session_log = {}, app::KeyHooks key_hooks = {})
      : stream(term::EventStream::Options{in_fd, -1, false}) {
    // With this on, a wait that finds nothing ready moves the clock to the next deadline, so
    // elapsed times can be compared exactly. Tests that measure the gap between two keys turn it
    // off first.
    clock.set_auto_advance(true);
    // The channels have the capacities of the real program, so a full channel behaves here as it
    // does there. These local pairs die with the constructor: afterwards `events_tx` is the
    // harness's one event sender and the loop's handle holds the command sender, which is what
    // lets tests see a channel close.
    auto events = async::Channel<protocol::AgentEvent>(protocol::kEventChannelCapacity);
    auto commands = async::Channel<protocol::AgentCommand>(protocol::kCommandChannelCapacity);
    auto steers = async::Channel<protocol::SteerMessage>(protocol::kSteerChannelCapacity);
    auto interrupt = async::Watch<std::uint64_t>(0);
    events_tx = events.sender;
    commands_rx = commands.receiver;
    steers_rx = steers.receiver;
    interrupt_rx = interrupt.receiver;
    agent::AgentHandle handle;
    handle.events = events.receiver;
    handle.commands = commands.sender;
    handle.steers = steers.sender;
    handle.interrupt = interrupt.sender;
    handle.cancel = cancel;
    // Makes the first terminal and later serves the loop as `make_backend`. It outlives the
    // constructor inside the options, hence the size captured by value.
    auto backend = [this, columns, rows]() -> std::unique_ptr<term::Backend> {
      ++backends_made;
      return std::make_unique<term::TestBackend>(columns, rows);
    };
    if (fullscreen) {
      terminal = std::move(*term::Terminal::create(backend(), term::Viewport::fullscreen()));
    } else {
      terminal = std::move(*term::Terminal::create(backend(), term::Viewport::inline_rows(kInlineViewportRows)));
    }
    // The terminal made above has counted one; from here the number tells only how often the loop
    // asked for a new back end.
    backends_made = 0;
    TuiLoopOptions options;
    options.clock = &clock;
    // Any fixed value but 0, which would take a random seed and change the order in which ready
    // sources are served from run to run.
    options.seed = 7;
    options.wake = wake;
    options.make_backend = backend;
    options.key_hooks = std::move(key_hooks);
    // Setting this replaces the default installer, so it has to call `install_app_seams` itself
    // before it takes the git lookup out again.
    options.install_seams = [](app::TuiApp& a) {
      install_app_seams(a);
      a.seams.git_info = nullptr;
    };
    app::TuiContext context;
    context.working_dir = home.path();
    context.session_id = "s1";
    context.session_log_path = std::move(session_log);
    // `terminal` and `stream` are passed by reference and stay members of the harness; the loop
    // can replace the terminal in place, and the harness then sees the new one.
    loop = std::make_unique<TuiLoop>(std::move(context), std::move(handle), terminal, stream,
                                     ViewportState{fullscreen, fullscreen ? std::uint16_t{0} : kInlineViewportRows},
                                     Theme::kDark, std::move(options));
    loop->start();
  }

  app::TuiApp& app() { return loop->app(); }
  void keys(std::string_view bytes) { stream.inject(bytes); }
  // Uses `try_send`, so a full event channel is a test failure instead of a hang. The assertion
  // leaves only this helper: the calling test records the failure and carries on.
  void agent(protocol::AgentEvent e) { ASSERT_TRUE(events_tx.try_send(std::move(e)).has_value()); }
  // Runs passes until `pred` holds; false after `limit` passes or when the loop ended first.
  bool until(const std::function<bool()>& pred, int limit = 10000) {
    // The predicate is asked before each pass, so a condition that already holds costs no pass and
    // moves no clock. Predicates may have effects: several tests drain the command channel in
    // theirs, which makes room for the next pass to refill it.
    for (int i = 0; i < limit; ++i) {
      if (pred()) return true;
      if (!loop->pass()) return pred();
    }
    return pred();
  }
  // Passes while something is ready or a timer is armed, then the head once more.
  void settle() {
    // The head goes first because it can draw, flush and arm the wake-up timer; only then does
    // `next_deadline` tell whether anything is left to wait for. The monitor channel is not looked
    // at, so a test that sends there waits for the effect with `until`.
    for (int i = 0; i < 1000 && !loop->finished(); ++i) {
      loop->head_only();
      if (!stream.ready() && !loop->agent().events.ready() && !loop->next_deadline()) return;
      loop->pass();
    }
  }
  std::size_t commands_pending() const { return loop->outbox_size(); }
  // Takes what is in the channel now and never waits. Commands still in the loop's outbox are not
  // included; they need further passes to move over.
  std::vector<protocol::AgentCommand> take_commands() {
    std::vector<protocol::AgentCommand> out;
    while (auto c = commands_rx.try_recv()) out.push_back(std::move(*c));
    return out;
  }
  // Scrollback first, then the screen from top to bottom, so a smaller offset in the result means
  // higher up in the terminal. The back end is looked up at every call since a rebuild replaces
  // it; the cast holds because each one comes from the harness's own factory.
  std::string printed() {
    auto& b = static_cast<term::TestBackend&>(terminal->backend());
    std::string out;
    for (const auto& r : b.scrollback_text()) out += r + "\n";
    for (std::uint16_t y = 0; y < b.buffer().area().height; ++y) out += b.row_text(y) + "\n";
    return out;
  }

  // Declared before the variable that points at it, so the directory exists when the environment
  // is set and is removed only after the environment is restored.
  TempDir home{"pavix-loop"};
  ScopedEnv tevra_home{"TEVRA_HOME", home.path().string()};
  // Unset for the length of the test, so that a value in the runner's environment cannot switch
  // off the history that some tests read back.
  ScopedEnv skip{"TEVRA_SKIP_PROMPT_HISTORY", std::nullopt};
  async::ManualClock clock;
  async::CancelToken wake;
  // Shares `wake` with the loop's options, where cancelling it ends a wait early; both it and the
  // clock must be declared above.
  async::TestWatchdog watchdog{wake, &clock};
  async::CancelToken cancel;
  protocol::EventSender events_tx;
  protocol::CommandReceiver commands_rx;
  protocol::SteerReceiver steers_rx;
  agent::InterruptReceiver interrupt_rx;
  term::EventStream stream;
  std::unique_ptr<term::Terminal> terminal;
  int backends_made = 0;
  // Last on purpose: members are destroyed in reverse order, so the loop goes while the terminal
  // and the stream it refers to are still alive.
  std::unique_ptr<TuiLoop> loop;
};

// An armed timer would wake an idle UI for nothing. `settle` depends on this too, as it returns
// early only once no deadline is left.
TEST(TuiLoop, AnIdleLoopArmsNoTimer) {
  LoopHarness h;
  h.loop->head_only();
  EXPECT_FALSE(h.loop->next_deadline().has_value());
  EXPECT_FALSE(h.app().busy);
}

TEST(TuiLoop, StreamedTextIsCommittedInBatches) {
  {
    SCOPED_TRACE("ten 10-byte deltas within 20 ms commit once, 50 ms after the first");
    LoopHarness h;
    const auto t0 = h.clock.now();
    // The deltas arrive at 0, 2, ... 18 ms and the loop leaves the clock at 20 ms with 100 bytes
    // waiting. `until` handles each delta while it is ready, so only `advance` moves the time
    // here.
    for (int i = 0; i < 10; ++i) {
      h.agent(ev::TokenDelta{std::string(10, static_cast<char>('a' + i))});
      ASSERT_TRUE(h.until([&] { return !h.loop->agent().events.ready(); }));
      EXPECT_EQ(h.loop->stream_batch().commits, 0u);
      h.clock.advance(2ms);
    }
    // Nothing is ready any more, so the clock jumps from deadline to deadline until the batch is
    // due.
    ASSERT_TRUE(h.until([&] { return h.loop->stream_batch().commits > 0; }));
    EXPECT_EQ(h.loop->stream_batch().commits, 1u);
    // Counted from the first delta: a deadline restarted by every delta would give 18 + 50 = 68
    // ms.
    EXPECT_EQ(h.clock.now() - t0, 50ms);
  }
  {
    SCOPED_TRACE("300 bytes at once");
    LoopHarness h;
    const auto t0 = h.clock.now();
    h.agent(ev::TokenDelta{std::string(300, 'x')});
    ASSERT_TRUE(h.until([&] { return h.loop->stream_batch().commits > 0; }));
    // The size alone triggers this commit, since the clock has not moved. The 100 bytes of the
    // case above were not enough for that.
    EXPECT_EQ(h.clock.now(), t0);
  }
}

TEST(TuiLoop, AResizeBurstRebuildsOnce250MsAfterTheLast) {
  LoopHarness h;
  const auto t0 = h.clock.now();
  // The events come at 0, 40, 80, 120 and 160 ms, and the clock stands at 200 ms afterwards.
  // `put_back` hands the loop a decoded event, which no key bytes could express.
  for (int i = 0; i < 5; ++i) {
    h.stream.put_back(term::ResizeEvent{80, 30});
    ASSERT_TRUE(h.until([&] { return !h.stream.ready(); }));
    h.clock.advance(40ms);
  }
  // The last turn of the loop still advanced the clock after its event, so that step is taken off
  // again: 200 - 40 = 160 ms.
  const auto last = h.clock.now() - 40ms;
  EXPECT_EQ(h.backends_made, 0);
  ASSERT_TRUE(h.until([&] { return h.backends_made > 0; }));
  EXPECT_EQ(h.backends_made, 1);
  // The rebuild comes at 160 + 250 = 410 ms. Were the wait not restarted by each resize, it would
  // come at 250 ms, and the check below would fail.
  EXPECT_EQ(h.clock.now() - last, 250ms);
  EXPECT_GT(h.clock.now() - t0, 250ms);
}

TEST(TuiLoop, DoubleEscSendsRewindOnlyWithinItsWindow) {
  // Both sides of the limit: a gap of exactly 600 ms still counts as a double press, one
  // millisecond more does not.
  for (auto gap : {600ms, 601ms}) {
    SCOPED_TRACE(gap.count());
    LoopHarness h;
    // The gap under test must come from `advance` alone; a jump to some other timer between the
    // keys would lengthen it.
    h.clock.set_auto_advance(false);
    h.keys("\x1b");
    ASSERT_TRUE(h.until([&] { return h.app().last_esc_at.has_value(); }));
    h.clock.advance(gap);
    h.keys("\x1b");
    ASSERT_TRUE(h.until([&] { return !h.stream.ready(); }));
    std::vector<std::string> slash;
    for (auto& c : h.take_commands())
      if (auto* s = std::get_if<cmd::SlashCommand>(&c)) slash.push_back(s->line);
    EXPECT_EQ(slash, gap == 600ms ? std::vector<std::string>{"/rewind"} : std::vector<std::string>{});
  }
}

TEST(TuiLoop, IdleCtrlCTwiceWithinTwoSecondsExits) {
  LoopHarness h;
  h.clock.set_auto_advance(false);
  h.keys("\x03");
  ASSERT_TRUE(h.until([&] { return h.app().last_ctrl_c_at.has_value(); }));
  EXPECT_FALSE(h.loop->finished());
  // One millisecond inside the two-second window. The first press only leaves its mark in
  // `last_ctrl_c_at`.
  h.clock.advance(1999ms);
  h.keys("\x03");
  // The shutdown may wait on timers of this clock, so it has to move by itself again before the
  // loop can finish.
  h.clock.set_auto_advance(true);
  ASSERT_TRUE(h.until([&] { return h.loop->finished(); }));
  EXPECT_FALSE(h.loop->error().has_value());
  EXPECT_TRUE(h.cancel.is_cancelled()) << "the agent is cancelled";
  // A blocking `recv` comes back empty only when the channel is drained and its last sender is
  // gone, so this also shows that the loop let go of its end.
  EXPECT_FALSE(h.commands_rx.recv().has_value()) << "and its inputs closed";
}

TEST(TuiLoop, AClosedAgentChannelEndsWithSuccess) {
  LoopHarness h;
  // Drops the last event sender, which closes the channel just as an agent task that has ended
  // would.
  h.events_tx = {};
  ASSERT_TRUE(h.until([&] { return h.loop->finished(); }));
  EXPECT_FALSE(h.loop->error().has_value());
}

TEST(TuiLoop, WithTheAgentStuckCtrlCTwiceEndsWithinTheTwoWaits) {
  LoopHarness h;
  // The agent task that never ends by itself: the loop waits 500 ms for it, then leaves it.
  auto release = std::make_shared<async::CancelToken>();
  // Completes only when the thread below ends. That thread sleeps on the real clock, so the manual
  // clock's jumps cannot wake it, and it shares ownership of `release` because the loop may leave
  // it running.
  auto done = async::OneShot<bool>();
  std::thread stuck([release, tx = std::move(done.sender)]() mutable {
    (void)async::real_clock().sleep_for(std::chrono::hours(1), *release);
    (void)tx.send(true);
  });
  // The harness's handle carries no join part and was moved into the loop, which shows it only as
  // const; the cast puts the stuck task in afterwards.
  agent::AgentHandle& handle = const_cast<agent::AgentHandle&>(h.loop->agent());
  handle.join = agent::AgentJoinHandle(std::move(stuck), std::move(done.receiver));
  h.clock.set_auto_advance(false);
  h.keys("\x03");
  ASSERT_TRUE(h.until([&] { return h.app().last_ctrl_c_at.has_value(); }));
  h.keys("\x03");
  h.clock.set_auto_advance(true);
  const auto t0 = h.clock.now();
  ASSERT_TRUE(h.until([&] { return h.loop->finished(); }));
  // 500 ms of `kShutdownDrain` plus 500 ms of `kShutdownJoin`. `session_end_wait` keeps its
  // default of zero here and adds nothing.
  EXPECT_LE(h.clock.now() - t0, 1000ms);
  // Ends the sleep of the thread the loop has left, which would otherwise live on for an hour.
  release->cancel();
}

TEST(TuiLoop, ClosedTerminalInputEndsThroughTheShutdown) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  LoopHarness h(false, 80, 30, fds[0]);
  // The other tests inject their input; this one needs the stream to read a real descriptor, so it
  // must be started. Closing the pipe's write end then gives it the end of input.
  ASSERT_TRUE(h.stream.start().has_value());
  ::close(fds[1]);
  ASSERT_TRUE(h.until([&] { return h.loop->finished(); }));
  EXPECT_FALSE(h.loop->error().has_value());
  EXPECT_TRUE(h.cancel.is_cancelled());
  // Stops the reading before the descriptor is closed, so that the stream never polls a number the
  // system may already have given to something else.
  h.stream.stop();
  ::close(fds[0]);
}

TEST(TuiLoop, AnAgentThatReadsNoCommandNeverStallsTheLoop) {
  LoopHarness h;
  // Each press sends two commands, 100 in all, and nobody takes one until the thread has been
  // joined.
  for (int i = 0; i < 50; ++i) h.keys("\x1b[Z");
  // Sends with the blocking call: once the event channel is full, this thread gets on only if the
  // loop keeps reading. A loop stuck on the full command channel would never reach 1000
  // characters.
  async::JoinThread agent("test-agent", [tx = h.events_tx] {
    for (int i = 0; i < 1000; ++i) {
      if (!tx.send(ev::TokenDelta{"x"})) return;
    }
  });
  ASSERT_TRUE(h.until([&] { return h.app().streamed_chars == 1000 && !h.stream.ready(); }, 1000000));
  EXPECT_GT(h.loop->outbox_size(), 0u) << "the commands that did not fit wait in order";
  agent.join();
  std::vector<protocol::AgentCommand> got;
  // Each draining makes room, and the following passes move more of the outbox over, until all 100
  // have come through.
  ASSERT_TRUE(h.until([&] {
    for (auto& c : h.take_commands()) got.push_back(std::move(c));
    return got.size() == 100;
  }));
  // Shift+Tab cycles default → accept edits → plan → default: each press sends both flags.
  for (std::size_t press = 0; press < 50; ++press) {
    // Press 0 turns accept edits on, press 1 swaps it for plan mode, press 2 clears both, press 3
    // starts again. The commands of press n are at 2n and 2n + 1, so the pair for press 4 is at 8
    // and 9, with plan on.
    const bool accept = press % 3 == 0, plan = press % 3 == 1;
    ASSERT_TRUE(std::holds_alternative<cmd::SetAcceptEdits>(got[2 * press])) << press;
    ASSERT_TRUE(std::holds_alternative<cmd::SetPlanMode>(got[2 * press + 1])) << press;
    EXPECT_EQ(std::get<cmd::SetAcceptEdits>(got[2 * press]).on, accept) << press;
    EXPECT_EQ(std::get<cmd::SetPlanMode>(got[2 * press + 1]).on, plan) << press;
  }
}

TEST(TuiLoop, CtrlCBeforeTheFirstTokenGivesThePromptBack) {
  LoopHarness h;
  h.keys("hello\r");
  // Taking the prompt's command also empties the channel, so whatever `after` collects later was
  // sent after the stop.
  ASSERT_TRUE(h.until([&] { return !h.take_commands().empty(); }));
  ASSERT_EQ(h.app().history.size(), 1u);
  ASSERT_NE(h.printed().find("hello"), std::string::npos);
  h.keys("\x03");
  ASSERT_TRUE(h.until([&] { return h.app().activity.kind == app::Activity::Kind::kCancelling; }));
  // One stop, the user's own.
  EXPECT_EQ(h.interrupt_rx.get(), 2u);
  EXPECT_FALSE(agent::interrupt_was_unapproved(h.interrupt_rx.get()));
  // The turn ends as cancelled without a single token having come, which is the case in which the
  // prompt is taken back: from the agent by the rollback command, and from the history in memory
  // and on disk.
  h.agent(ev::Done{protocol::StopReason{protocol::StopReason::Kind::kCancelled, {}}});
  std::vector<protocol::AgentCommand> after;
  ASSERT_TRUE(h.until([&] {
    for (auto& c : h.take_commands()) after.push_back(std::move(c));
    return !after.empty();
  }));
  EXPECT_TRUE(std::holds_alternative<cmd::RollbackCancelledTurn>(after[0]));
  EXPECT_EQ(h.app().composer.text(), "hello");
  EXPECT_TRUE(h.app().history.empty());
  const std::string file = tevra::testing::read_file(h.home / "history.jsonl");
  EXPECT_EQ(file.find("hello"), std::string::npos) << file;
  // The changed screen may still wait for its frame, so the terminal is read only after everything
  // due has been drawn.
  h.settle();
  EXPECT_EQ(h.printed().find("hello"), h.printed().rfind("hello")) << "only the composer shows it";
}

TEST(TuiLoop, SteersGoOutAsTheyAreTyped) {
  LoopHarness h;
  h.keys("first\r");
  ASSERT_TRUE(h.until([&] { return !h.take_commands().empty(); }));
  h.agent(ev::TokenDelta{"working"});
  h.keys("also this\r");
  ASSERT_TRUE(h.until([&] { return h.steers_rx.ready(); })) << "the turn's next request takes it";
  auto steer = h.steers_rx.try_recv();
  ASSERT_TRUE(steer.has_value());
  EXPECT_EQ(steer->text, "also this");
  // Sending does not take a steer off the queue; it stays, marked as sent, until the agent reports
  // it accepted.
  ASSERT_EQ(h.app().steer_queue.size(), 1u);
  EXPECT_TRUE(h.app().steer_queue.front().sent);
}

// Many more lines than the steer channel holds, typed during a turn: the turn takes some, the
// rest follow as it makes room, and at its end what no turn took (those still in the channel
// too) goes out as one command, in order; the UI then waits for that command's turn, and its end
// leaves it idle. Nothing is lost and nothing is sent twice.
TEST(TuiLoop, EveryLineTypedDuringATurnReachesTheAgentOnceInOrder) {
  LoopHarness h;
  h.keys("first\r");
  ASSERT_TRUE(h.until([&] { return !h.take_commands().empty(); }));
  h.agent(ev::TokenDelta{"working"});
  constexpr int kLines = 40;
  std::string typed;
  for (int i = 0; i < kLines; ++i) typed += "line " + std::to_string(i) + "\r";
  h.keys(typed);
  // Nothing has been accepted yet, so the queue counts both the lines already in the channel and
  // those waiting for room.
  ASSERT_TRUE(h.until([&] { return h.app().steer_queue.size() == kLines; }));
  std::vector<std::string> reached;
  // The turn takes what the channel holds at two passes, as the agent does: each taken steer is
  // accepted.
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(h.until([&] { return h.steers_rx.size() == protocol::kSteerChannelCapacity; }));
    while (auto steer = h.steers_rx.try_recv()) {
      reached.push_back(steer->text);
      h.agent(ev::SteerAccepted{steer->text});
    }
    // A stop for tool use ends one request, not the turn: the remaining lines go on as steers and
    // fill the channel again.
    h.agent(ev::Done{protocol::StopReason{protocol::StopReason::Kind::kToolUse, {}}});
  }
  // The last pass ends the turn with the channel full again.
  ASSERT_TRUE(h.until([&] { return h.steers_rx.size() == protocol::kSteerChannelCapacity; }));
  h.agent(ev::Done{protocol::StopReason{protocol::StopReason::Kind::kEndTurn, {}}});
  std::vector<protocol::AgentCommand> commands;
  ASSERT_TRUE(h.until([&] {
    for (auto& c : h.take_commands()) commands.push_back(std::move(c));
    return !commands.empty();
  }));
  ASSERT_EQ(commands.size(), 1u);
  const auto* rest = std::get_if<cmd::QueuedPrompts>(&commands[0]);
  ASSERT_NE(rest, nullptr);
  // Joined behind the steers taken earlier, so the one comparison below catches a lost line, a
  // repeated one and a wrong order.
  reached.insert(reached.end(), rest->texts.begin(), rest->texts.end());
  EXPECT_FALSE(h.steers_rx.ready()) << "what was taken back is not left for a later turn";
  std::vector<std::string> want;
  for (int i = 0; i < kLines; ++i) want.push_back("line " + std::to_string(i));
  EXPECT_EQ(reached, want);
  EXPECT_TRUE(h.app().steer_queue.empty());
  EXPECT_TRUE(h.app().busy) << "the lines' own turn runs";
  h.agent(ev::Done{protocol::StopReason{protocol::StopReason::Kind::kEndTurn, {}}});
  ASSERT_TRUE(h.until([&] { return !h.app().busy; })) << "and its end leaves the UI idle";
  h.settle();
  EXPECT_TRUE(h.take_commands().empty());
}

// Steers waiting for room in a full steer channel never hold up a command: the mode change typed
// behind them goes out at once.
TEST(TuiLoop, AFullSteerChannelHoldsUpNoCommand) {
  LoopHarness h;
  h.keys("first\r");
  ASSERT_TRUE(h.until([&] { return !h.take_commands().empty(); }));
  h.agent(ev::TokenDelta{"working"});
  std::string typed;
  // The number has to stay above `kSteerChannelCapacity`, or no steer would be left waiting for
  // room.
  for (int i = 0; i < 12; ++i) typed += "steer " + std::to_string(i) + "\r";
  h.keys(typed);
  ASSERT_TRUE(h.until([&] { return h.app().steer_queue.size() == 12; }));
  ASSERT_TRUE(h.until([&] { return h.steers_rx.size() == protocol::kSteerChannelCapacity; }));
  h.keys("\x1b[Z");
  std::vector<protocol::AgentCommand> commands;
  ASSERT_TRUE(h.until([&] {
    for (auto& c : h.take_commands()) commands.push_back(std::move(c));
    return commands.size() >= 2;
  }));
  EXPECT_TRUE(std::holds_alternative<cmd::SetAcceptEdits>(commands[0]));
  EXPECT_TRUE(std::holds_alternative<cmd::SetPlanMode>(commands[1]));
  // None was taken or accepted, so the commands got out while the steer channel was still full.
  EXPECT_EQ(h.app().steer_queue.size(), 12u) << "the steers still wait, in order";
}

// A turn the engine starts by itself right after the last one (a wake turn) may take steers still
// in the channel before the UI sees the last turn's end: those stay the UI's as sent, to be
// accepted by that turn, and only the others go out again.
TEST(TuiLoop, SteersALaterTurnTookAreNotSentAgain) {
  LoopHarness h;
  h.keys("first\r");
  ASSERT_TRUE(h.until([&] { return !h.take_commands().empty(); }));
  h.agent(ev::TokenDelta{"working"});
  h.keys("one\rtwo\rthree\r");
  ASSERT_TRUE(h.until([&] { return h.steers_rx.size() == 3; }));
  // The next turn took "one" before the UI handled the end of this one.
  ASSERT_EQ(h.steers_rx.try_recv()->text, "one");
  h.agent(ev::Done{protocol::StopReason{protocol::StopReason::Kind::kEndTurn, {}}});
  std::vector<protocol::AgentCommand> commands;
  ASSERT_TRUE(h.until([&] {
    for (auto& c : h.take_commands()) commands.push_back(std::move(c));
    return !commands.empty();
  }));
  const auto* rest = std::get_if<cmd::QueuedPrompts>(&commands[0]);
  ASSERT_NE(rest, nullptr);
  // Only what could still be pulled out of the channel is sent again; "one" was gone from it and
  // stays in the queue until its acceptance arrives.
  EXPECT_EQ(rest->texts, (std::vector<std::string>{"two", "three"}));
  ASSERT_EQ(h.app().steer_queue.size(), 1u);
  EXPECT_EQ(h.app().steer_queue.front().text, "one");
  h.agent(ev::SteerAccepted{"one"});
  ASSERT_TRUE(h.until([&] { return h.app().steer_queue.empty(); }));
}

TEST(TuiLoop, ClearedLeavesOnlyTheWelcome) {
  LoopHarness h;
  h.agent(ev::Error{"boom"});
  // The welcome is the first cell and the error adds another, so there is something for the
  // clearing to remove.
  ASSERT_TRUE(h.until([&] { return h.app().cells.size() > 1; }));
  h.agent(ev::Cleared{"/new/session.jsonl"});
  ASSERT_TRUE(h.until([&] { return h.app().cells.size() == 1; }));
  EXPECT_TRUE(std::holds_alternative<app::cell::Welcome>(h.app().cells[0]));
  EXPECT_EQ(h.app().context.session_log_path, "/new/session.jsonl");
}

TEST(TuiLoop, TerminationSignalsEndTheLoopForTheEntryToRaiseThem) {
  for (int signo : {SIGTERM, SIGHUP}) {
    LoopHarness h;
    h.stream.put_back(term::SignalEvent{signo});
    ASSERT_TRUE(h.until([&] { return h.loop->finished(); }));
    EXPECT_TRUE(h.cancel.is_cancelled());
  }
  // A single SIGINT only leaves the mark of a first Ctrl+C press, unlike the two signals above,
  // which end the loop at once.
  LoopHarness h;
  h.stream.put_back(term::SignalEvent{SIGINT});
  ASSERT_TRUE(h.until([&] { return h.app().last_ctrl_c_at.has_value(); })) << "SIGINT is the Ctrl+C key";
}

TEST(TuiLoop, AResumedSessionStartsWithItsBanner) {
  TempDir dir;
  const auto log = dir / "20250101-resumed.jsonl";
  namespace rec = session::rec;
  // Written before the harness is built, because its constructor starts the loop and `start()`
  // reads the log. The header is no message, which leaves the two that the banner counts.
  session::testing::LogBuilder()
      .add(rec::Header{})
      .add(
          rec::UserMessage{session::testing::test_time(0), "earlier question", {}, provider::MessageOrigin::kUserInput})
      .add(rec::AssistantText{session::testing::test_time(1), "earlier answer"})
      .write(log);
  LoopHarness h(false, 80, 30, -1, log);
  // No pass has run yet: the conversation is loaded and printed by `start()` itself.
  EXPECT_EQ(h.loop->resumed_messages().size(), 2u);
  const std::string printed = h.printed();
  EXPECT_NE(printed.find("── Resumed session 20250101-resumed (2 messages) ──"), std::string::npos) << printed;
  EXPECT_NE(printed.find("earlier answer"), std::string::npos) << printed;
}

TEST(TuiLoop, AfterAnErrorTheQueuedCommandGoesOut) {
  LoopHarness h;
  h.keys("first\r");
  ASSERT_TRUE(h.until([&] { return !h.take_commands().empty(); }));
  h.keys("/cost\r");
  // A slash command typed during a turn waits in the UI's own queue. Here the turn ends with an
  // error and no `Done`, and that has to release the queue as well.
  ASSERT_TRUE(h.until([&] { return h.app().command_queue.size() == 1; }));
  h.agent(ev::Error{"provider error: boom"});
  std::vector<protocol::AgentCommand> sent;
  ASSERT_TRUE(h.until([&] {
    for (auto& c : h.take_commands()) sent.push_back(std::move(c));
    return !sent.empty();
  }));
  ASSERT_TRUE(std::holds_alternative<cmd::SlashCommand>(sent[0]));
  EXPECT_EQ(std::get<cmd::SlashCommand>(sent[0]).line, "/cost");
}

TEST(TuiLoop, MonitorEventsAreAppliedAndKeepThePendingPrompt) {
  LoopHarness h;
  h.keys("a prompt\r");
  // This is the prompt that a Ctrl+C before the first token would give back, so work in the
  // background must leave it alone.
  ASSERT_TRUE(h.until([&] { return h.app().pending_prompt.has_value(); }));
  ASSERT_TRUE(h.loop->monitor_sender().try_send(ev::SubagentStart{"b1", "helper", "sibling"}).has_value());
  ASSERT_TRUE(h.loop->monitor_sender().try_send(ev::Warning{"x", "not forwarded"}).has_value());
  ASSERT_TRUE(h.until([&] { return !h.loop->monitor_sender().is_closed() && h.app().subagents.size() == 1; }));
  h.settle();
  EXPECT_TRUE(h.app().pending_prompt.has_value()) << "background events never take the prompt";
  EXPECT_EQ(h.printed().find("not forwarded"), std::string::npos);
}

// The answer text waiting for its batch reaches the scrollback before the detach line, at once.
TEST(TuiLoop, CtrlBCommitsTheWaitingAnswerTextBeforeTheDetach) {
  app::KeyHooks hooks;
  hooks.background = background_on_ctrl_b;
  LoopHarness h(false, 80, 30, -1, {}, hooks);
  // Sets up by hand a turn that is answering while one subagent runs, which is the state in which
  // Ctrl+B has something to detach.
  h.app().busy = true;
  h.app().activity = app::Activity::responding();
  h.app().subagents = {{"a", "helper", {}, 2}};
  std::string text;
  // Paragraphs: streamed text is cut only between blocks, never inside a paragraph.
  for (int i = 1; i <= 12; ++i) text += "line " + std::to_string(i) + "\n\n";
  const auto t0 = h.clock.now();
  h.agent(ev::TokenDelta{text});
  // The text is 9 × 8 + 3 × 9 = 99 bytes, too little to be committed for its size, so it now waits
  // for the 50 ms deadline.
  ASSERT_TRUE(h.until([&] { return !h.loop->agent().events.ready(); }));
  ASSERT_EQ(h.loop->stream_batch().commits, 0u);
  h.keys("\x02");
  ASSERT_TRUE(h.until([&] { return h.app().subagents.empty(); }));
  EXPECT_EQ(h.loop->stream_batch().commits, 1u);
  EXPECT_EQ(h.clock.now(), t0) << "committed by the key, not by the batch's deadline";
  h.settle();
  const std::string printed = h.printed();
  const auto committed = printed.find("line 4");
  const auto detached = printed.find("→ Agent(helper) moved to background");
  ASSERT_NE(committed, std::string::npos) << printed;
  ASSERT_NE(detached, std::string::npos) << printed;
  EXPECT_LT(committed, detached) << printed;
}

TEST(TuiLoop, TheTodoListIsStoredAndShownAgain) {
  LoopHarness h;
  // Hidden beforehand, here and again before the second event, so that each event has to bring the
  // panel back by itself.
  h.app().todo_hidden = true;
  protocol::TodoItem item;
  item.id = "1";
  item.content = "write tests";
  ev::TodoListChanged added;
  added.kind = protocol::TodoChangeKind::kAdded;
  added.items = {item};
  added.counts.pending = 1;
  h.agent(std::move(added));
  ASSERT_TRUE(h.until([&] { return h.app().todo.items.size() == 1; }));
  EXPECT_FALSE(h.app().todo_hidden) << "an addition shows the panel again";
  EXPECT_EQ(h.app().todo.counts.pending, 1u);
  h.app().todo_hidden = true;
  // Carries no items and zero counts. The event replaces the stored list and its counts as a
  // whole; nothing is subtracted from the old ones.
  ev::TodoListChanged emptied;
  emptied.kind = protocol::TodoChangeKind::kDeleted;
  h.agent(std::move(emptied));
  ASSERT_TRUE(h.until([&] { return h.app().todo.items.empty(); }));
  EXPECT_FALSE(h.app().todo_hidden) << "so does an empty list";
  EXPECT_EQ(h.app().todo.counts.pending, 0u);
}

// The welcome card's space name links to the space's page, its id being the space key.
TEST(WelcomeCard, TheSpaceNameLinksToTheSpace) {
  // `url` is the expected link target; without a value the name must be drawn without a link.
  struct Case {
    const char* key;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"proj-7", "https://daemon.example:8443/spaces/proj-7"}, {"[none]", std::nullopt}, {"  ", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    app::TuiApp app;
    install_app_seams(app);
    app.context.space_key = c.key;
    app.context.project_display_name = "Alpha";
    // The link keeps the scheme, host and port of this address but not its API path, which the
    // space's page replaces.
    app.context.base_url = "https://daemon.example:8443/api/v1";
    std::optional<std::string> found;
    // A link travels through the rendered lines as a marker in the underline colour; the marker
    // gives an id, and the id looks up the URL. A name without such a marker leaves `found` empty.
    for (const term::Line& line : app.seams.render_welcome(app.context, false, 120))
      for (const term::Span& span : line.spans)
        if (span.content.find("Alpha") != std::string::npos && span.style.underline_color)
          if (auto id = link_marker_id(*span.style.underline_color)) found = hyperlink_url_by_id(*id);
    EXPECT_EQ(found, c.url);
  }
}

}  // namespace
}  // namespace tevra::tui
