/*
 * Drives a DecisionReader over real pipes: a test writes JSON lines to the input and checks the
 * effects in one-shot receivers, the steer channel, the interrupt counter, the captured log and
 * the error pipe. The tests enter requests in the shared HeadlessPending tables before starting
 * the reader, since an answer to an id that is not there is only reported. Closing the write end
 * ends the input, and the reader must be gone before its error output is read to the end. The last
 * test uses SessionGrants alone, with no reader.
 */
#include "cli/headless/reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cli/headless/pending.h"
#include "cli/headless/test_pipe.h"
#include "core/async/clock.h"
#include "tests/support/testing/log_capture.h"

namespace tevra::cli::headless {
namespace {

using namespace std::chrono_literals;

using test_io::bound;
using test_io::Pipe;

// Polls because the reader works on its own thread. The steady clock keeps the 10 second limit
// free of wall clock changes, and a timeout returns false so that the test fails instead of
// hanging.
template <class F>
bool wait_until(F&& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    // Checked only after done() has said no, so the condition is tried at least once.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A reader over pipes, with its own steer queue (capacity 8, as the agent's) and an interrupt
// counter.
struct Harness {
  Pipe in;
  Pipe err;
  // Shared with the reader, so a test can fill the tables before start() and still inspect them
  // after the reader is destroyed.
  std::shared_ptr<HeadlessPending> pending = std::make_shared<HeadlessPending>();
  async::Channel<protocol::SteerMessage> steers{protocol::kSteerChannelCapacity};
  // Atomic because the reader may run the callback on another thread while the test reads the
  // count.
  std::atomic<int> interrupts{0};
  // Declared last and so destroyed first, while the pipes and the counter its callback reaches
  // through `this` still exist. The optional lets a test choose when reading begins and ends.
  std::optional<DecisionReader> reader;

  void start(std::size_t steer_buffer = kReaderSteerBuffer) {
    // The callback captures `this`, so a Harness must stay where it is once started.
    reader.emplace(DecisionReaderArgs{in.r, pending, steers.sender, [this] { ++interrupts; },
                                      std::make_shared<Output>(err.w), steer_buffer});
    steers.sender = {};  // the reader holds the only sender, as with the agent's queue
  }
  // Ends the input and waits for the end-of-input steps.
  void end_input() {
    in.close_write();
    // A failed ASSERT returns from this function only; the calling test goes on.
    ASSERT_TRUE(wait_until([&] { return reader->input_ended().is_cancelled(); }));
  }
  // The order matters: the reader writes to err.w, so it goes first, and a pipe reports its end
  // only when no write end is left open.
  std::string stop_and_read_err() {
    reader.reset();
    err.close_write();
    return err.read_all();
  }
};

// Gives the receiver first and the sender second, the reverse of OneShot. The sender sits in an
// optional that tests move out of with `std::move(*tx)`.
template <class T>
std::pair<async::OneShotReceiver<T>, std::optional<async::OneShotSender<T>>> slot() {
  auto [tx, rx] = async::OneShot<T>();
  return {std::move(rx), std::optional<async::OneShotSender<T>>(std::move(tx))};
}

TEST(HeadlessDecisionReader, AnswersPendingRequestsAndLogsTheRest) {
  (void)testing::captured_log_path();
  Harness h;
  auto [perm_rx, perm_tx] = slot<protocol::Decision>();
  // insert_unless_closed hands the sender back when the input has already closed, so an empty
  // result means the request was stored.
  ASSERT_FALSE(h.pending->permissions.insert_unless_closed("perm-1", std::move(*perm_tx), h.pending->input_closed));
  protocol::PermissionRequest asked;
  asked.request_id = "perm-1";
  asked.tool_name = "run_bash";
  asked.preview = protocol::preview::BashCommand{"git status", "/w", {}, {"Bash(git status*)"}};
  // Needed for the allow_session answer below: for an id never entered here, the grant would
  // shrink to a plain allow of that one call.
  h.pending->session_grants.insert("perm-1", asked);
  auto [plan_rx, plan_tx] = slot<protocol::PlanDecision>();
  ASSERT_FALSE(h.pending->plans.insert_unless_closed("plan-1", std::move(*plan_tx), h.pending->input_closed));
  h.start();

  const std::string logged = testing::logged_during([&] {
    // Malformed first: the request stays pending and the next line answers it.
    h.in.write(R"({"type":"permission_decision","request_id":"perm-1","decision":"allow_session_scoped"})"
               "\n");
    // Ends in CR LF, so this also checks that the carriage return does not spoil the parse.
    h.in.write(R"({"type":"permission_decision","request_id":"perm-1","decision":"allow_session"})"
               "\r\n");
    ASSERT_EQ(perm_rx.recv(bound()),
              protocol::Decision::allow_session_scoped(protocol::scope::BashRules{{"Bash(git status*)"}}));
    // The first valid answer used up perm-1, so this second one counts as an unknown id and makes
    // the single log entry expected below.
    h.in.write(R"({"type":"permission_decision","request_id":"perm-1","decision":"allow"})"
               "\n");
    // The decision words are case sensitive: "Approve" is logged as invalid and leaves plan-1
    // pending, so the reject on the next line still reaches it.
    h.in.write(R"({"type":"plan_decision","request_id":"plan-1","decision":"Approve"})"
               "\n");
    h.in.write(R"({"type":"plan_decision","request_id":"plan-1","decision":"reject","feedback":"smaller"})"
               "\n");
    ASSERT_EQ(plan_rx.recv(bound()), protocol::PlanDecision::reject("smaller"));
    // plan-1 is answered by now. Unlike a late permission answer, which is checked in the log,
    // this one is checked as a warning on standard error.
    h.in.write(R"({"type":"plan_decision","request_id":"plan-1","decision":"approve"})"
               "\n");
    // The key is spelled differently by kind: a question decision needs `request_id` and reports
    // it missing here, while the rewind decision below is read with `requestId`.
    h.in.write(R"({"type":"user_question_decision","requestId":"q"})"
               "\n");
    h.in.write(R"({"type":"rewind_picker_decision","requestId":"rw-9","decision":{"kind":"cancelled"}})"
               "\n");
    h.in.write("\n");
    h.in.write(R"({"type":"interrupt"})");  // the last line, without a line feed
    // Inside the captured block because the last line has no line feed: only the end of input
    // completes it, and its log entry comes after that.
    h.end_input();
  });
  EXPECT_EQ(testing::count_of(logged, "ignoring malformed permission_decision JSON: "), 1u) << logged;
  EXPECT_EQ(testing::count_of(logged, "ignoring permission decision for unknown request_id"), 1u);
  EXPECT_NE(logged.find("perm-1"), std::string::npos);
  EXPECT_NE(logged.find(R"(ignoring invalid plan_decision: "Approve")"), std::string::npos) << logged;
  EXPECT_EQ(testing::count_of(logged,
                              "ignoring stdin line (not permission_decision, user_question_decision, "
                              "plan_decision, plan_mode_decision, or rewind_picker_decision JSON): "),
            2u);
  // The unterminated interrupt line is one of the two ignored lines counted above. The log shows
  // it as a quoted string, with its inner quotes escaped.
  EXPECT_NE(logged.find(R"(JSON): "{\"type\":\"interrupt\"}")"), std::string::npos) << logged;

  const std::string err = h.stop_and_read_err();
  EXPECT_NE(err.find("warning: plan_decision for unknown request_id=plan-1\n"), std::string::npos) << err;
  EXPECT_NE(err.find("warning: failed to parse user_question_decision: missing field `request_id`"), std::string::npos)
      << err;
  EXPECT_NE(err.find("warning: rewind_picker_decision for unknown request_id=rw-9\n"), std::string::npos) << err;
  // The permission was answered before the input ended, so there was none left to deny, and
  // denying is what raises the interrupt and the refused flag.
  EXPECT_EQ(h.interrupts.load(), 0) << "nothing was pending at the end";
  EXPECT_FALSE(h.pending->refused.load());
}

// At the end of input permissions are denied, plans and plan modes rejected with a feedback text,
// and questions and rewind pickers cancelled. Only a denied permission sets `refused` and
// interrupts the agent.
TEST(HeadlessDecisionReader, EndOfInputSettlesEverythingInOrder) {
  struct Case {
    const char* what;
    bool with_permission;
    // Two permissions are pending in the first case but one interrupt is expected: it is raised
    // once for the whole end of input, not per request.
    int interrupts;
  };
  for (const Case& c : {Case{"permission and plan", true, 1}, Case{"question only", false, 0}}) {
    Harness h;
    auto [perm_rx, perm_tx] = slot<protocol::Decision>();
    auto [perm2_rx, perm2_tx] = slot<protocol::Decision>();
    if (c.with_permission) {
      h.pending->permissions.insert_unless_closed("perm-1", std::move(*perm_tx), h.pending->input_closed);
      h.pending->permissions.insert_unless_closed("perm-2", std::move(*perm2_tx), h.pending->input_closed);
    }
    auto [plan_rx, plan_tx] = slot<protocol::PlanDecision>();
    h.pending->plans.insert_unless_closed("plan-1", std::move(*plan_tx), h.pending->input_closed);
    auto [mode_rx, mode_tx] = slot<protocol::PlanDecision>();
    h.pending->plan_modes.insert_unless_closed("pm-1", std::move(*mode_tx), h.pending->input_closed);
    auto [q_rx, q_tx] = slot<protocol::UserQuestionReply>();
    h.pending->questions.insert_unless_closed("q-1", std::move(*q_tx), h.pending->input_closed);
    auto [rw_rx, rw_tx] = slot<std::optional<protocol::RewindPick>>();
    h.pending->rewinds.insert_unless_closed("rw-1", std::move(*rw_tx), h.pending->input_closed);
    h.start();
    h.end_input();

    // Read without waiting: end_input() returned only after the input_ended token was cancelled,
    // and the settling steps must be done by then.
    EXPECT_TRUE(h.pending->input_closed.load()) << c.what;
    EXPECT_EQ(h.interrupts.load(), c.interrupts) << c.what;
    EXPECT_EQ(h.pending->refused.load(), c.with_permission) << c.what;
    if (c.with_permission) {
      EXPECT_EQ(perm_rx.recv(bound()), protocol::Decision::deny());
      EXPECT_EQ(perm2_rx.recv(bound()), protocol::Decision::deny());
    }
    EXPECT_EQ(plan_rx.recv(bound()), protocol::PlanDecision::reject(std::string(kPlanClosedFeedback)));
    EXPECT_EQ(mode_rx.recv(bound()), protocol::PlanDecision::reject(std::string(kPlanModeClosedFeedback)));
    // The `true` marks the reply as cancelled; it carries no answers.
    EXPECT_EQ(q_rx.recv(bound()), (protocol::UserQuestionReply{true, {}}));
    // Two layers of optional: the outer one says that a reply came at all, the empty inner one
    // that the picker was cancelled.
    auto rw = rw_rx.recv(bound());
    ASSERT_TRUE(rw);
    EXPECT_FALSE(rw->has_value());
    // A request that comes after the end of input is handed back to the runner.
    auto [late_rx, late_tx] = slot<protocol::Decision>();
    EXPECT_TRUE(h.pending->permissions.insert_unless_closed("perm-3", std::move(*late_tx), h.pending->input_closed));
  }
}

TEST(HeadlessDecisionReader, BadUtf8EndsTheInputAndLongLinesArriveWhole) {
  (void)testing::captured_log_path();
  Harness h;
  h.start();
  // Longer than the 65536 bytes a Linux pipe holds by default, so the line cannot arrive in one
  // piece and the reader has to join several reads.
  const std::string long_text(100000, 'x');
  std::string logged = testing::logged_during([&] {
    h.in.write(R"({"steer_decision":{"message":")" + long_text + "\"}}\n");
    // The bytes 0xff and 0xfe never occur in valid UTF-8.
    h.in.write("\xff\xfe\n");
    h.in.write(R"({"steer_decision":{"message":"never read"}})"
               "\n");
    // The write end is still open here, so only the bad line can have cancelled the token.
    ASSERT_TRUE(wait_until([&] { return h.reader->input_ended().is_cancelled(); }));
  });
  EXPECT_NE(logged.find("headless stdin read failed: stream did not contain valid UTF-8"), std::string::npos) << logged;
  auto first = h.steers.receiver.recv(bound());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text.size(), long_text.size());
  // The reader holds the only sender, so destroying it closes the channel and the receive below
  // need not wait for more.
  h.reader.reset();
  EXPECT_FALSE(h.steers.receiver.recv(bound())) << "the line after the bad one is never read";
}

// The agent takes no steers while it waits for a permission answer; the reader must still read
// the answer that follows a full queue's worth of steers.
TEST(HeadlessDecisionReader, SteersBeyondTheQueueDoNotBlockAnswers) {
  Harness h;
  auto [perm_rx, perm_tx] = slot<protocol::Decision>();
  h.pending->permissions.insert_unless_closed("perm-1", std::move(*perm_tx), h.pending->input_closed);
  h.start();
  // Four more than the queue's 8 places, and nobody receives until the answer has arrived. Those
  // beyond the queue must wait inside the reader without holding up its reading.
  for (int i = 0; i < 12; ++i) {
    h.in.write(R"({"steer_decision":{"message":"s)" + std::to_string(i) +
               R"(","mode":"interrupt"}})"
               "\n");
  }
  h.in.write(R"({"type":"permission_decision","request_id":"perm-1","decision":"deny"})"
             "\n");
  ASSERT_EQ(perm_rx.recv(bound()), protocol::Decision::deny());
  // Once the agent takes steers again, all 12 come through, s0 to s11, in the order written.
  for (int i = 0; i < 12; ++i) {
    auto s = h.steers.receiver.recv(bound());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->text, "s" + std::to_string(i));
    EXPECT_EQ(s->mode, protocol::SteerMode::kInterrupt);
  }
  h.end_input();
}

// Lines take effect in the order they come: a steer followed by a permission answer is in the
// agent's queue by the time the answer reaches the agent.
TEST(HeadlessDecisionReader, ASteerReachesTheAgentBeforeTheLinesAfterIt) {
  // An overtaking answer would be a matter of thread timing, so the race is run 50 times, each
  // with a fresh reader.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    Harness h;
    auto [perm_rx, perm_tx] = slot<protocol::Decision>();
    h.pending->permissions.insert_unless_closed("perm-1", std::move(*perm_tx), h.pending->input_closed);
    h.start();
    // Both lines go out in one write, so the reader can find the answer right behind the steer.
    h.in.write(R"({"steer_decision":{"message":"first this"}})"
               "\n"
               R"({"type":"permission_decision","request_id":"perm-1","decision":"allow"})"
               "\n");
    ASSERT_EQ(perm_rx.recv(bound()), protocol::Decision::allow());
    // try_recv on purpose: a receive that waits would also accept a steer that arrived after the
    // answer.
    auto steer = h.steers.receiver.try_recv();
    ASSERT_TRUE(steer) << "the answer overtook the steer before it";
    EXPECT_EQ(steer->text, "first this");
    h.end_input();
  }
}

TEST(HeadlessDecisionReader, SteerAfterTheAgentLoopEndedIsReportedOnStandardError) {
  (void)testing::captured_log_path();
  Harness h;
  h.start();
  // Dropping the receiver closes the channel, so handing on the steer fails.
  h.steers.receiver = {};  // the agent loop has ended
  const std::string message(200, 'm');
  const std::string logged = testing::logged_during([&] {
    h.in.write(R"({"steer_decision":{"message":")" + message + "\"}}\n");
    // First the end of input, so the steer line has been read, then stop_steers(), so the steer is
    // dealt with before the log capture ends.
    h.end_input();
    h.reader->stop_steers();
  });
  EXPECT_NE(logged.find("steer_decision dropped after agent loop finished; message_preview="), std::string::npos);
  const std::string err = h.stop_and_read_err();
  // The 200 character message is cut to its first 120. Comparing the whole output also shows that
  // nothing else was written.
  EXPECT_EQ(err, "event: steer_decision_dropped\ndata: {\"message_preview\":\"" + message.substr(0, 120) +
                     "\",\"reason\":\"agent_loop_finished\"}\n\n");
  EXPECT_EQ(steer_preview("ééé"), "ééé");
  // 130 letters and an accented one exceed the limit, so 120 letters remain; the short accented
  // text above comes back whole.
  EXPECT_EQ(steer_preview(std::string(130, 'a') + "é"), std::string(120, 'a'));
}

TEST(HeadlessDecisionReader, StoppingWakesABlockedRead) {
  Harness h;
  auto [perm_rx, perm_tx] = slot<protocol::Decision>();
  h.pending->permissions.insert_unless_closed("perm-1", std::move(*perm_tx), h.pending->input_closed);
  h.start();
  // Nothing was written and the write end is open, so the read has neither data nor an end to wake
  // it; stop_reading() must do that itself.
  h.reader->stop_reading();
  h.reader->stop_steers();
  EXPECT_FALSE(h.reader->input_ended().is_cancelled());
  EXPECT_EQ(h.pending->permissions.size(), 1u) << "stopping is not the end of input; the runner settles";

  // A reader waiting for room for a steer (the agent's queue and its own buffer full) stops too,
  // and the steers it could not hand on are reported.
  Harness full;
  // A buffer of one makes the reader run out of room after few steers.
  full.start(1);
  // Eight fill the agent's queue, one is in the steer thread's hands and one in the buffer: the
  // reader can pass on ten and is stuck with the eleventh.
  for (int i = 0; i < 12; ++i)
    full.in.write(R"({"steer_decision":{"message":"s"}})"
                  "\n");
  // Stopping before the queue is full could leave room for every steer read so far, and then none
  // would be dropped.
  ASSERT_TRUE(wait_until([&] { return full.steers.receiver.size() == protocol::kSteerChannelCapacity; }));
  full.reader->stop_reading();
  full.reader->stop_steers();
  // The steer in the steer thread's hands and the one in the buffer, if the reader got that far.
  const std::size_t dropped = testing::count_of(full.stop_and_read_err(), "event: steer_decision_dropped\n");
  // With the queue full and no one receiving, at least one steer cannot be delivered.
  EXPECT_GE(dropped, 1u);
  EXPECT_LE(dropped, 2u);
}

// "allow_session" from the host grants what the UI's "don't ask again" grants for that request,
// never the whole permission class: a grant for `echo hi > g.txt` does not carry `rm -rf ./*`.
TEST(SessionGrants, AllowSessionIsScopedToTheRequest) {
  namespace preview = protocol::preview;
  namespace scope = protocol::scope;
  // Every request gets the tool name run_bash, whatever its preview, so the cases below show how
  // the kind of preview decides the scope.
  auto request = [](std::string id, protocol::PermissionPreview p) {
    protocol::PermissionRequest r;
    r.request_id = std::move(id);
    r.tool_name = "run_bash";
    r.preview = std::move(p);
    return r;
  };
  SessionGrants grants;
  preview::BashCommand bash;
  bash.command = "echo hi > g.txt";
  bash.suggested_rules = {"Bash(echo hi > g.txt)"};
  grants.insert("a", request("a", bash));
  EXPECT_EQ(grants.resolve("a", protocol::Decision::allow_session()),
            protocol::Decision::allow_session_scoped(scope::BashRules{{"Bash(echo hi > g.txt)"}}));
  preview::BashCommand none;
  none.command = "x";
  // Without suggested rules: the commands starting with its first word, as the UI offers.
  grants.insert("b", request("b", none));
  EXPECT_EQ(grants.resolve("b", protocol::Decision::allow_session()),
            protocol::Decision::allow_session_scoped(scope::BashCommandPrefix{"x"}));
  preview::FileWrite write;
  // The grant covers the file's directory: "src/a.txt" gives the prefix "src".
  write.path = "src/a.txt";
  grants.insert("c", request("c", write));
  EXPECT_EQ(grants.resolve("c", protocol::Decision::allow_session()),
            protocol::Decision::allow_session_scoped(scope::WritePathPrefix{"src"}));
  // A shell tool whose question is not of its own kind is never granted whole; another tool is
  // granted by its name.
  grants.insert("d", request("d", protocol::preview::Generic{"x"}));
  EXPECT_EQ(grants.resolve("d", protocol::Decision::allow_session()), protocol::Decision::allow());
  auto mcp = request("m", protocol::preview::Mcp{"s", "t", "{}"});
  mcp.tool_name = "mcp__s__t";
  grants.insert("m", mcp);
  EXPECT_EQ(grants.resolve("m", protocol::Decision::allow_session()),
            protocol::Decision::allow_session_scoped(scope::Tool{"mcp__s__t"}));
  // Other answers pass unchanged; "allow_session" for an id never entered allows that call alone.
  grants.insert("e", request("e", bash));
  // Only allow_session is rewritten; the deny stays a deny although "e" was entered with a
  // suggested rule.
  EXPECT_EQ(grants.resolve("e", protocol::Decision::deny()), protocol::Decision::deny());
  EXPECT_EQ(grants.resolve("zz", protocol::Decision::allow_session()), protocol::Decision::allow());
}

}  // namespace
}  // namespace tevra::cli::headless
