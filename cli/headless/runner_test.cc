/*
 * Runs the headless runner end to end against an agent whose main loop is a scripted lambda. A
 * script takes the prompt, emits events, and in most tests then blocks on its command channel
 * until the run cancels it. On the other side Host holds the pipes: two threads read the run's
 * outputs, split standard output into frames, and let a callback answer, close the input or
 * interrupt at a chosen frame. The texts and frames are complete only once Host::finish has joined
 * those threads, so checks come after it. The last tests work out ending waits from a hook
 * configuration alone, with no agent.
 */
#include "cli/headless/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "cli/headless/pending.h"
#include "cli/headless/stream.h"
#include "cli/headless/test_pipe.h"
#include "core/async/clock.h"
#include "core/async/join_thread.h"
#include "core/async/wait.h"
#include "core/session/writer.h"
#include "core/task_log/recorder.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli::headless {
namespace {

using namespace std::chrono_literals;
namespace ev = protocol::ev;
using agent::AgentTaskState;
using protocol::StopReason;

using test_io::bound;
using test_io::Pipe;

// ---- the scripted agent -------------------------------------------------------------------------

void emit(AgentTaskState& s, protocol::AgentEvent e) { (void)protocol::agent_event_send(s.events, std::move(e)); }

// Leaves the reason's text empty. The case that needs a text, kOther with its stop reason, builds
// its StopReason by hand.
StopReason reason(StopReason::Kind k) { return StopReason{k, ""}; }

// Takes one command off the channel, whatever it is. Nothing comes back when the wait is
// cancelled, when no command can come any more, or when the command is not a prompt.
std::optional<std::string> wait_prompt(AgentTaskState& s) {
  auto c = s.commands.recv(s.cancel);
  if (!c) return std::nullopt;
  if (auto* p = std::get_if<protocol::cmd::Prompt>(&*c)) return p->text;
  return std::nullopt;
}

// A write request from the main agent. Tests that need another tool, class or a requesting
// sub-agent change those fields on the returned value before sending it.
protocol::PermissionRequest write_request(std::string id) {
  return protocol::PermissionRequest{std::move(id), "write_file", "f.txt", protocol::PermissionClass::kWrite,
                                     protocol::preview::FileWrite{"f.txt", "new file", std::nullopt}};
}

// Asks for permission and waits for the answer; deny when nobody answers.
protocol::Decision ask(AgentTaskState& s, std::string id) {
  // The sender moves into the event, so only whoever handles the event can answer. The script's
  // thread blocks here until then, or until the run cancels the agent, and a missing answer also
  // reads as deny.
  auto [tx, rx] = async::OneShot<protocol::Decision>();
  emit(s, ev::PermissionAsk{write_request(std::move(id)), std::move(tx)});
  auto d = rx.recv(s.cancel);
  return d ? *d : protocol::Decision::deny();
}

// The session writer discards and no tasks are recorded, so a script leaves no log behind. The
// session id that the outputs show comes from HeadlessOptions::session_log_path, not from this
// agent.
agent::AgentHandle spawn(agent::AgentMainLoop loop) {
  return agent::agent_spawn(nullptr, {}, session::SessionWriter::discarding(), agent::AgentConfig{},
                            task_log::TaskRecording::none(), std::move(loop));
}

// ---- the host side: pipes and a thread that reads the frames ------------------------------------

// Reads standard output and standard error as the run writes them; `on_frame` sees each frame's
// name and data and may answer on standard input.
class Host {
 public:
  // Runs on the thread that reads standard output, so set it before start(). No further output is
  // read while it runs, and whatever it shares with the script needs an order between them or an
  // atomic.
  std::function<void(Host&, const std::string& name, const nlohmann::json& data)> on_frame;
  // The run gets in.r, out.w and err.w; the host keeps in.w, out.r and err.r for itself.
  Pipe in, out, err;
  // Stands in for Ctrl-C. Because io() passes it on, the run does not watch the process's signals;
  // the signal test clears it for that reason.
  async::CancelToken interrupt;

  // Both outputs into one file (standard output's pipe), as on a terminal.
  bool one_file = false;

  // With one_file set, the run writes its diagnostics into out.w too, so out_text() holds both in
  // the order they were written and err_text() stays empty.
  HeadlessIo io() { return HeadlessIo{in.r, out.w, one_file ? out.w : err.w, interrupt}; }

  // Both outputs need a reader before the run writes: a pipe holds a limited amount, and a run
  // blocked on a full one would not come to its end.
  void start() {
    out_thread_ = async::JoinThread("host-out", [this] { read_frames(); });
    err_thread_ = async::JoinThread("host-err", [this] { err_text_ = err.read_all(); });
  }
  // May be called from on_frame while the test's own thread holds the Host, so the descriptor is
  // used under the lock that close_input also takes. A line must end in a line feed, which the
  // callers put in themselves.
  void answer(std::string_view line) {
    std::lock_guard lock(in_mu_);
    // The negation uses the result of write, because a cast to void alone does not quiet the
    // unused-result warning in GCC. With no write end left, the answer is dropped.
    if (in.w >= 0) (void)!::write(in.w, line.data(), line.size());
  }
  // The host leaving: the run reads the end of input after any lines already in the pipe. It may
  // be called before start(), for a host that was gone from the outset.
  void close_input() {
    std::lock_guard lock(in_mu_);
    in.close_write();
  }
  // Closes our ends after the run and waits for the readers.
  void finish() {
    // The write ends are closed before the joins. A reader stops when read returns 0, and that
    // takes every write end being closed; joining first would wait forever.
    out.close_write();
    err.close_write();
    out_thread_.join();
    err_thread_.join();
  }
  // This and the getters below take no lock. Call them after finish(), when the reader threads
  // have ended and nothing writes to the members any more.
  const std::string& out_text() const { return out_text_; }
  const std::string& err_text() const { return err_text_; }
  std::vector<std::string> names() const {
    std::vector<std::string> n;
    for (const auto& f : frames_) n.push_back(f.first);
    return n;
  }
  const std::vector<std::pair<std::string, nlohmann::json>>& frames() const { return frames_; }

 private:
  // Collects the output and cuts it at blank lines. One read may bring half a frame or several, so
  // the text stays in out_text_ and `parsed` marks where the first unfinished frame starts.
  void read_frames() {
    char buf[4096];
    std::size_t parsed = 0;
    for (;;) {
      const ssize_t n = ::read(out.r, buf, sizeof buf);
      // Zero means that the write ends are closed, the normal end after finish(). A failed read
      // ends the thread as well.
      if (n <= 0) return;
      out_text_.append(buf, static_cast<std::size_t>(n));
      // The search starts at the frame's beginning, so a blank line split over two reads is found
      // on the second. JSON escapes line feeds, so text inside the data cannot end a frame early.
      for (std::size_t end; (end = out_text_.find("\n\n", parsed)) != std::string::npos; parsed = end + 2) {
        const std::string frame = out_text_.substr(parsed, end - parsed);
        const auto nl = frame.find('\n');
        // Plain output passes through here too: a paragraph that is no frame is skipped, and
        // `continue` still runs the loop's step, so `parsed` moves past it.
        if (!frame.starts_with("event: ") || nl == std::string::npos) continue;
        // Both "event: " and the line feed with "data: " are 7 characters long. In "event:
        // text\ndata: {}" the line feed is at 11, so the name is the 4 characters from 7 and the
        // data starts at 18.
        std::string name = frame.substr(7, nl - 7);
        // Parses without exceptions: data that is not JSON becomes a discarded value, where a
        // throw would leave the reader thread's function.
        auto data = nlohmann::json::parse(frame.substr(nl + 7), nullptr, false);
        // Stored before the callback runs, so a frame is on record even when the callback ends the
        // run.
        frames_.emplace_back(name, data);
        if (on_frame) on_frame(*this, name, data);
      }
    }
  }

  // Guards the write end of `in` only. The texts and frames rely on the join in finish() instead.
  std::mutex in_mu_;
  std::string out_text_;
  std::string err_text_;
  std::vector<std::pair<std::string, nlohmann::json>> frames_;
  // The threads are declared after the members they fill, so they are destroyed before them.
  async::JoinThread out_thread_;
  async::JoinThread err_thread_;
};

// The tail of the line for an agent given up at the end. "pavix: background agent " and the
// agent's id come before it.
constexpr std::string_view kAbandoned = "was still running and was stopped; its result is lost\n";

// The log file need not exist: its name without the extension gives the session id 0193-abc, which
// the session frame and the resume hint are checked for.
HeadlessOptions sse_options() {
  HeadlessOptions o;
  o.sse = true;
  o.session_log_path = std::filesystem::path("/nonexistent/sessions/0193-abc.jsonl");
  o.tool_classes = {{"write_file", protocol::PermissionClass::kWrite}};
  return o;
}

// The same session and tool classes as the streamed options, so a test of both modes differs in
// the mode alone.
HeadlessOptions plain_options() {
  HeadlessOptions o = sse_options();
  o.sse = false;
  return o;
}

// Starts the readers, runs to the end and joins the readers, so the host's texts and frames are
// ready to check on return. Set on_frame, one_file and any early close_input before calling it.
HeadlessResult run(Host& host, const HeadlessOptions& options, agent::AgentHandle agent, std::string prompt = "go") {
  host.start();
  auto result = run_headless(options, std::move(agent), protocol::cmd::Prompt{std::move(prompt), {}}, host.io());
  host.finish();
  return result;
}

// One streamed turn with every step in view: a tool call, a permission answered over standard
// input, the result, and an answer in two pieces.
TEST(HeadlessRunner, SseTurnWithAPermissionAnsweredByTheHost) {
  std::atomic<bool> allowed{false};
  std::string seen_prompt;
  auto agent = spawn([&](AgentTaskState& s) {
    auto p = wait_prompt(s);
    seen_prompt = p.value_or("");
    emit(s, ev::ToolCallStart{protocol::ToolCall{"t1", "write_file", nlohmann::json{{"path", "f.txt"}}}});
    // True only if the host's line found its way back to this very request by its id. A request
    // left unanswered would read as deny.
    allowed = ask(s, "perm-1") == protocol::Decision::allow();
    // The call's end ahead of its result: no frame and no line of its own.
    emit(s, ev::ToolCallEnded{protocol::ToolResult{"t1", false, "wrote f.txt\n"}, 3});
    emit(s, ev::ToolCallResult{protocol::ToolResult{"t1", false, "wrote f.txt\n"}});
    // A stop for tool use writes a done frame but does not end the run, since the model goes on
    // after the tool. The frame list therefore holds "done" twice, and only the second closes the
    // stream.
    emit(s, ev::Done{reason(StopReason::Kind::kToolUse)});
    emit(s, ev::TokenDelta{"Done "});
    emit(s, ev::TokenDelta{"writing."});
    emit(s, ev::Usage{protocol::TokenUsage{1, 2, 0, 0}});
    emit(s, ev::Done{reason(StopReason::Kind::kEndTurn)});
    (void)s.commands.recv(s.cancel);
  });
  Host host;
  host.on_frame = [](Host& h, const std::string& name, const nlohmann::json& data) {
    if (name == "permission_ask") {
      // The id is copied from the frame, as a real host would do, and the line feed completes the
      // line for the run's reader.
      h.answer(R"({"type":"permission_decision","request_id":")" + data["request_id"].get<std::string>() +
               R"(","decision":"allow"})"
               "\n");
    }
  };
  auto code = run(host, sse_options(), std::move(agent), "  go  ");
  ASSERT_TRUE(code) << code.error().to_string();
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(allowed);
  EXPECT_EQ(seen_prompt, "  go  ") << "the runner sends the command it is given";
  EXPECT_EQ(host.names(), (std::vector<std::string>{"session", "tool_start", "permission_ask", "tool_result", "done",
                                                    "text", "text", "usage", "done"}));
  EXPECT_TRUE(host.out_text().starts_with("event: session\ndata: {\"id\":\"0193-abc\"}\n\n"));
  // The final text joins the two deltas that follow the tool step, "Done " and "writing.", into
  // "Done writing.".
  EXPECT_TRUE(host.out_text().ends_with(
      "event: done\ndata: {\"final_answer_structured\":null,\"final_text\":\"Done writing.\",\"reason\":\"end_turn\","
      "\"synthetic\":false}\n\n"))
      << host.out_text();
  // The tool line counts the lines of the result: "wrote f.txt\n" is 1. People read it on standard
  // error even in streamed mode, while the frames go to standard output.
  EXPECT_EQ(host.err_text(),
            "[tool: write_file({\"path\":\"f.txt\"}) · 1 行]\n"
            "Resume this session with:\n  pavix --session 0193-abc\n");
}

// An answer cut off mid-stream and sent again: the host sees both texts and the notice between
// them, and the `done` frame reports only the answer that came whole.
TEST(HeadlessRunner, SseDoneLeavesOutTheTextOfACutAnswer) {
  auto agent = spawn([&](AgentTaskState& s) {
    (void)wait_prompt(s);
    emit(s, ev::TokenDelta{"Half of"});
    // The code of this warning, not its message, tells the run that the answer starts over. "Half
    // of" is dropped from the collected text, so the final text is "Whole." and not the two
    // joined.
    emit(s, ev::Warning{std::string(protocol::ev::kStreamCutRetry), "cut; sent again"});
    emit(s, ev::TokenDelta{"Whole."});
    emit(s, ev::Done{reason(StopReason::Kind::kEndTurn)});
    (void)s.commands.recv(s.cancel);
  });
  Host host;
  auto code = run(host, sse_options(), std::move(agent));
  ASSERT_TRUE(code) << code.error().to_string();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(host.names(), (std::vector<std::string>{"session", "text", "warning", "text", "done"}));
  EXPECT_EQ(host.frames().back().second.value("final_text", ""), "Whole.") << host.out_text();
}

// Each of the three request kinds goes out as a frame and comes back as a typed reply. The script
// waits for one reply before it asks the next, so the ids are collected in a fixed order.
TEST(HeadlessRunner, SseBridgesQuestionsPlansAndRewindsToTheHost) {
  std::optional<protocol::UserQuestionReply> reply;
  std::optional<protocol::PlanDecision> mode;
  // Two layers: the outer one says whether a reply came at all, the inner one whether the host
  // picked a checkpoint or backed out.
  std::optional<std::optional<protocol::RewindPick>> pick;
  auto agent = spawn([&](AgentTaskState& s) {
    (void)wait_prompt(s);
    auto [qtx, qrx] = async::OneShot<protocol::UserQuestionReply>();
    emit(s,
         ev::UserQuestionAsk{protocol::UserQuestionRequest{"ask-7", {protocol::UserQuestion{"Which?", "H", false, {}}}},
                             std::move(qtx)});
    if (auto r = qrx.recv(s.cancel)) reply = *r;
    auto [mtx, mrx] = async::OneShot<protocol::PlanDecision>();
    // A plan request and a rewind request carry no id in their events, unlike the question with
    // its "ask-7". The run makes one up for the frame, and the checks below look at its form: a
    // prefix and 8 hex digits.
    emit(s, ev::PlanModeRequested{"big change", std::move(mtx)});
    if (auto r = mrx.recv(s.cancel)) mode = *r;
    auto [rtx, rrx] = async::OneShot<std::optional<protocol::RewindPick>>();
    emit(s, ev::RewindPicker{{}, std::move(rtx)});
    if (auto r = rrx.recv(s.cancel)) pick = *r;
    emit(s, ev::Done{reason(StopReason::Kind::kEndTurn)});
    (void)s.commands.recv(s.cancel);
  });
  Host host;
  std::vector<std::string> ids;
  host.on_frame = [&ids](Host& h, const std::string& name, const nlohmann::json& data) {
    if (name == "user_question") {
      // The spelling of the id field differs by kind. Question and rewind frames use requestId and
      // plan frames request_id, while in the replies the question and the plan use request_id and
      // the rewind requestId.
      ids.push_back(data["requestId"]);
      h.answer(R"({"type":"user_question_decision","request_id":"ask-7","reply":{"status":"answered","answers":[)"
               R"({"question":"Which?","selected":["Other"],"freeText":"mine"}]}})"
               "\n");
    } else if (name == "plan_mode_requested") {
      ids.push_back(data["request_id"]);
      h.answer(R"({"type":"plan_mode_decision","request_id":")" + data["request_id"].get<std::string>() +
               R"(","decision":"reject","feedback":"not now"})"
               "\n");
    } else if (name == "rewind_picker") {
      ids.push_back(data["requestId"]);
      h.answer(R"({"type":"rewind_picker_decision","requestId":")" + data["requestId"].get<std::string>() +
               R"(","decision":{"kind":"selected","checkpoint_id":"cp-2","mode":"conversation"}})"
               "\n");
    }
  };
  auto code = run(host, sse_options(), std::move(agent));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], "ask-7");
  EXPECT_TRUE(std::regex_match(ids[1], std::regex("plan-mode-[0-9a-f]{8}"))) << ids[1];
  EXPECT_TRUE(std::regex_match(ids[2], std::regex("rw-[0-9a-f]{8}"))) << ids[2];
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->answers.size(), 1u);
  EXPECT_EQ(reply->answers[0].free_text, "mine");
  EXPECT_EQ(mode, protocol::PlanDecision::reject("not now"));
  // Both layers are checked before the double dereference below.
  ASSERT_TRUE(pick && *pick);
  EXPECT_EQ(**pick, (protocol::RewindPick{"cp-2", protocol::RewindMode::kConversation}));
}

// A plain run has nobody to ask, so it denies, interrupts the turn and exits with 1.
TEST(HeadlessRunner, PlainModeRefusesRequestsAndWritesTheText) {
  struct Case {
    const char* what;
    std::string tool;
    protocol::PermissionClass cls;
    std::string label;
  };
  // The line names the request's own class, whatever tool it is.
  for (const Case& c : {Case{"write tool", "write_file", protocol::PermissionClass::kWrite, "Write"},
                        Case{"exec tool", "mystery", protocol::PermissionClass::kExec, "Exec"},
                        Case{"read tool", "read_files", protocol::PermissionClass::kRead, "Read"}}) {
    std::atomic<bool> denied{false};
    std::atomic<bool> interrupted{false};
    auto agent = spawn([&](AgentTaskState& s) {
      (void)wait_prompt(s);
      emit(s, ev::TokenDelta{"partial answer"});
      // Receives directly instead of through ask(), which turns a missing answer into deny. Here
      // an empty result does not equal deny, so the check proves that the run really replied.
      auto [tx, rx] = async::OneShot<protocol::Decision>();
      auto req = write_request("perm-1");
      // The names "mystery" and "read_files" are not in the options' tool_classes, so the label in
      // the refusal line can only come from the request's own class.
      req.tool_name = c.tool;
      req.permission_class = c.cls;
      emit(s, ev::PermissionAsk{req, std::move(tx)});
      denied = rx.recv(s.cancel) == protocol::Decision::deny();
      // The refusal raises the interrupt once the agent is done with the refused call (its
      // result is reported), and that cancels the turn.
      emit(s, ev::ToolCallResult{protocol::ToolResult{"perm-1", true, "refused"}});
      // Has a value only if the interrupt was raised within the bound. A cancelled agent or a
      // timeout leaves it empty.
      interrupted = s.interrupt.changed(bound(), s.cancel).has_value();
      emit(s, ev::Done{reason(StopReason::Kind::kCancelled)});
      (void)s.commands.recv(s.cancel);
    });
    Host host;
    HeadlessOptions options = plain_options();
    auto code = run(host, options, std::move(agent));
    ASSERT_TRUE(code) << c.what;
    // The turn ends as cancelled, which by itself gives 130. The refusal comes first and makes it
    // 1.
    EXPECT_EQ(*code, 1) << c.what;
    EXPECT_TRUE(denied) << c.what;
    EXPECT_TRUE(interrupted) << c.what << ": the refusal did not interrupt the turn";
    // The text written before the refusal ends its line.
    EXPECT_EQ(host.out_text(), "partial answer\n") << c.what;
    EXPECT_EQ(host.err_text(),
              protocol::plain_refusal_line(c.tool, c.label) + "Resume this session with:\n  pavix --session 0193-abc\n")
        << c.what;
  }
}

// One script touches each kind of plain line, to pin which output it goes to and how it is worded.
TEST(HeadlessRunner, PlainModeLinesAndTheClosingLineFeed) {
  auto agent = spawn([](AgentTaskState& s) {
    (void)wait_prompt(s);
    emit(s, ev::ThinkingBlock{"let me see", false, true});
    emit(s, ev::ToolCallStart{protocol::ToolCall{"t1", "read_file", nlohmann::json{{"path", "a"}}}});
    emit(s, ev::ToolCallResult{protocol::ToolResult{"t1", false, ""}});
    // A result whose call was not seen to start has no tool name to show, so no line for it is
    // expected. The empty result just before counts as 0 lines.
    emit(s, ev::ToolCallResult{protocol::ToolResult{"t-unseen", false, "x"}});
    emit(s, ev::Warning{"retry", "slow"});
    auto [qtx, qrx] = async::OneShot<protocol::UserQuestionReply>();
    emit(s, ev::UserQuestionAsk{protocol::UserQuestionRequest{"q1", {}}, std::move(qtx)});
    // A wrong reply is turned into answer text, so it shows up as a difference in standard output,
    // checked on the test's thread.
    if (qrx.recv(s.cancel) != protocol::UserQuestionReply{true, {}}) emit(s, ev::TokenDelta{"QUESTION NOT CANCELLED"});
    auto [ptx, prx] = async::OneShot<protocol::PlanDecision>();
    emit(s, ev::PlanReady{"the plan", std::move(ptx)});
    if (prx.recv(s.cancel) !=
        protocol::PlanDecision::reject("plan approval is only supported in SSE/headless UI mode")) {
      emit(s, ev::TokenDelta{"PLAN NOT REJECTED"});
    }
    emit(s, ev::TokenDelta{"line one\n"});
    // An empty piece must not disturb the line tracking. The output is "line one\n", then "two",
    // then the one line feed the run adds at the end.
    emit(s, ev::TokenDelta{""});
    emit(s, ev::TokenDelta{"two"});
    emit(s, ev::Done{reason(StopReason::Kind::kEndTurn)});
    (void)s.commands.recv(s.cancel);
  });
  Host host;
  HeadlessOptions options = plain_options();
  // A session of this name gives no session id, so the expected text on standard error ends
  // without a resume hint.
  options.session_log_path = std::filesystem::path("/x/disabled-session.jsonl");
  auto code = run(host, options, std::move(agent));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(host.out_text(), "line one\ntwo\n");
  EXPECT_EQ(host.err_text(),
            "[thinking]\nlet me see\n[/thinking]\n"
            "[tool: read_file({\"path\":\"a\"}) · 0 行]\n"
            "[warning:retry] slow\n"
            "warning: ask_user not interactive in plain headless mode (use --sse to bridge a UI); replied Cancelled\n"
            "warning: plan approval not interactive in plain headless mode (use --sse to bridge a UI); replied "
            "Reject\n");
}

// Plain mode on one terminal: a thinking block after answer text that has not ended its line
// starts a line of its own, and the output still ends with one line feed.
TEST(HeadlessRunner, PlainModeThinkingAfterTextStartsALineOnOneTerminal) {
  // The answer leaves its line open, so a line feed goes before "[thinking]". "[/thinking]" then
  // ends its own line, and no further line feed may follow at the end.
  auto agent = spawn([](AgentTaskState& s) {
    (void)wait_prompt(s);
    emit(s, ev::TokenDelta{"the answer"});
    emit(s, ev::ThinkingBlock{"on second thought", false, true});
    emit(s, ev::Done{reason(StopReason::Kind::kEndTurn)});
    (void)s.commands.recv(s.cancel);
  });
  Host host;
  host.one_file = true;
  HeadlessOptions options = plain_options();
  options.session_log_path = std::filesystem::path("/x/disabled-session.jsonl");
  auto code = run(host, options, std::move(agent));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(host.out_text(), "the answer\n[thinking]\non second thought\n[/thinking]\n");
}

// Plain mode: the text of the model request after a tool step is a paragraph of its own, and
// however the turn ends, the answer ends its line.
TEST(HeadlessRunner, PlainModeAnswersAfterAToolStepAndAtEveryEnd) {
  using Events = std::vector<protocol::AgentEvent (*)()>;
  // The events are kept as functions that make them, so a case can be copied into the script and
  // each event is built at the moment it is sent.
  struct Case {
    const char* what;
    Events events;
    std::string out;
  };
  // The gap after a tool step depends on what is already written: "Let me check." gets two line
  // feeds, "Let me check.\n" gets one, and with no text before the step there is none. Text that
  // brings its own blank line is passed through unchanged.
  const std::vector<Case> cases = {
      {"text, a tool step, text",
       {[]() -> protocol::AgentEvent { return ev::TokenDelta{"Let me check."}; },
        []() -> protocol::AgentEvent { return ev::Done{reason(StopReason::Kind::kToolUse)}; },
        []() -> protocol::AgentEvent { return ev::TokenDelta{"All done."}; },
        []() -> protocol::AgentEvent { return ev::Done{reason(StopReason::Kind::kEndTurn)}; }},
       "Let me check.\n\nAll done.\n"},
      {"text ending its line before the step",
       {[]() -> protocol::AgentEvent { return ev::TokenDelta{"Let me check.\n"}; },
        []() -> protocol::AgentEvent { return ev::Done{reason(StopReason::Kind::kToolUse)}; },
        []() -> protocol::AgentEvent { return ev::TokenDelta{"All done."}; },
        []() -> protocol::AgentEvent { return ev::Done{reason(StopReason::Kind::kEndTurn)}; }},
       "Let me check.\n\nAll done.\n"},
      {"no text before the step",
       {[]() -> protocol::AgentEvent { return ev::Done{reason(StopReason::Kind::kToolUse)}; },
        []() -> protocol::AgentEvent { return ev::TokenDelta{"All done."}; },
        []() -> protocol::AgentEvent { return ev::Done{reason(StopReason::Kind::kEndTurn)}; }},
       "All done.\n"},
      {"a paragraph the agent already parted",
       {[]() -> protocol::AgentEvent { return ev::TokenDelta{"I created the file."}; },
        []() -> protocol::AgentEvent { return ev::TokenDelta{"\n\n"}; },
        []() -> protocol::AgentEvent { return ev::TokenDelta{"Checked it."}; },
        []() -> protocol::AgentEvent { return ev::Done{reason(StopReason::Kind::kEndTurn)}; }},
       "I created the file.\n\nChecked it.\n"},
      {"cancelled mid-answer",
       {[]() -> protocol::AgentEvent { return ev::TokenDelta{"half an"}; },
        []() -> protocol::AgentEvent { return ev::Done{reason(StopReason::Kind::kCancelled)}; }},
       "half an\n"},
      {"cut off at the token limit",
       {[]() -> protocol::AgentEvent { return ev::TokenDelta{"long"}; },
        []() -> protocol::AgentEvent { return ev::Done{reason(StopReason::Kind::kMaxTokens)}; }},
       "long\n"},
      {"failed mid-answer",
       {[]() -> protocol::AgentEvent { return ev::TokenDelta{"so far"}; },
        []() -> protocol::AgentEvent { return ev::Error{"provider error: boom"}; }},
       "so far\n"},
      {"failed with no answer", {[]() -> protocol::AgentEvent { return ev::Error{"provider error: boom"}; }}, ""},
  };
  for (const auto& c : cases) {
    const Events events = c.events;
    auto agent = spawn([events](AgentTaskState& s) {
      (void)wait_prompt(s);
      for (auto e : events) emit(s, e());
      (void)s.commands.recv(s.cancel);
    });
    Host host;
    auto code = run(host, plain_options(), std::move(agent));
    ASSERT_TRUE(code) << c.what;
    EXPECT_EQ(host.out_text(), c.out) << c.what;
  }
}

// The scripts return after their last event, so the agent is gone by itself. The run must still
// handle the events sent before that and take its exit code from them.
TEST(HeadlessRunner, EndingsAndTheirExitCodes) {
  struct Case {
    const char* what;
    std::function<void(AgentTaskState&)> script;
    int code;
    std::string last_frame;
  };
  const std::vector<Case> cases = {
      {"max tokens", [](AgentTaskState& s) { emit(s, ev::Done{reason(StopReason::Kind::kMaxTokens)}); }, 1, "done"},
      {"cancelled", [](AgentTaskState& s) { emit(s, ev::Done{reason(StopReason::Kind::kCancelled)}); }, 130, "done"},
      {"error", [](AgentTaskState& s) { emit(s, ev::Error{"provider error: boom"}); }, 1, "error"},
      {"the agent ends without Done", [](AgentTaskState&) {}, 1, "session"},
  };
  for (const auto& c : cases) {
    auto agent = spawn([&](AgentTaskState& s) {
      (void)wait_prompt(s);
      c.script(s);
    });
    Host host;
    auto code = run(host, sse_options(), std::move(agent));
    ASSERT_TRUE(code) << c.what;
    EXPECT_EQ(*code, c.code) << c.what;
    ASSERT_FALSE(host.frames().empty());
    // An agent that ends without Done leaves "session" as the last frame: no done is made up for
    // it, and the exit code is 1.
    EXPECT_EQ(host.frames().back().first, c.last_frame) << c.what;
    EXPECT_TRUE(host.err_text().ends_with("Resume this session with:\n  pavix --session 0193-abc\n")) << c.what;
  }
}

// Plain mode: however the run ends, the text it wrote ends its line, and an answer that stopped
// short of its end says why in one line on standard error.
TEST(HeadlessRunner, PlainEndingsEndTheLineAndSayWhy) {
  const std::string hint = "Resume this session with:\n  pavix --session 0193-abc\n";
  struct Case {
    const char* what;
    std::function<void(AgentTaskState&)> script;
    int code;
    std::string out;
    std::string err;
  };
  // Each case pins both outputs in full, so a stray line feed or a second reason line fails it.
  // Cancelling gives no reason line, only the hint, since the user knows why the run stopped.
  const std::vector<Case> cases = {
      {"max tokens",
       [](AgentTaskState& s) {
         emit(s, ev::TokenDelta{"partial"});
         emit(s, ev::Done{reason(StopReason::Kind::kMaxTokens)});
       },
       1, "partial\n",
       "pavix: the answer stopped at the model's output limit (max_tokens) and may be incomplete\n" + hint},
      {"max tokens, nothing written",
       [](AgentTaskState& s) { emit(s, ev::Done{reason(StopReason::Kind::kMaxTokens)}); }, 1, "",
       "pavix: the answer stopped at the model's output limit (max_tokens) and may be incomplete\n" + hint},
      {"another stop reason",
       [](AgentTaskState& s) {
         emit(s, ev::TokenDelta{"cut\n"});
         // The stop reason arrives with a line feed of its own, which must not reach the message:
         // the line shows "content_filter" followed by ")".
         emit(s, ev::Done{StopReason{StopReason::Kind::kOther, "content_filter\n"}});
       },
       1, "cut\n", "pavix: the model stopped before finishing its answer (stop reason: content_filter)\n" + hint},
      {"an error after text",
       [](AgentTaskState& s) {
         emit(s, ev::TokenDelta{"half"});
         emit(s, ev::Error{"provider error: boom"});
       },
       1, "half\n", "provider error: boom\n" + hint},
      {"cancelled after text",
       [](AgentTaskState& s) {
         emit(s, ev::TokenDelta{"so far"});
         emit(s, ev::Done{reason(StopReason::Kind::kCancelled)});
       },
       130, "so far\n", hint},
      {"the agent ends without Done", [](AgentTaskState& s) { emit(s, ev::TokenDelta{"gone"}); }, 1, "gone\n", hint},
      {"a refused background request, the agent done first",
       [](AgentTaskState& s) {
         emit(s, ev::SubagentStart{"sa-1", "helper", "bg"});
         auto [tx, rx] = async::OneShot<protocol::Decision>();
         auto req = write_request("perm-bg");
         // Naming a sub-agent makes this a background request. Its refusal leaves the main turn
         // running, so the whole main answer is written, yet the exit code is still 1.
         req.agent = protocol::RequestingAgent{"sa-1", "helper"};
         emit(s, ev::PermissionAsk{req, std::move(tx)});
         (void)rx.recv(s.cancel);
         emit(s, ev::SubagentDone{"sa-1", "failed", std::string("refused")});
         emit(s, ev::TokenDelta{"main answer"});
         emit(s, ev::Done{reason(StopReason::Kind::kEndTurn)});
       },
       1, "main answer\n",
       protocol::plain_refusal_line("write_file", "Write", protocol::RequestingAgent{"sa-1", "helper"}) + hint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The case's name doubles as a switch: only this script returns at once, the others stay until
    // the run cancels them. Renaming the case means changing this comparison too.
    const bool agent_ends = std::string_view(c.what) == "the agent ends without Done";
    auto agent = spawn([&](AgentTaskState& s) {
      (void)wait_prompt(s);
      c.script(s);
      if (!agent_ends) (void)s.commands.recv(s.cancel);
    });
    Host host;
    auto code = run(host, plain_options(), std::move(agent));
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, c.code);
    EXPECT_EQ(host.out_text(), c.out);
    EXPECT_EQ(host.err_text(), c.err);
  }
  // The same stop in SSE mode: the done frame, and the reason on standard error.
  auto agent = spawn([](AgentTaskState& s) {
    (void)wait_prompt(s);
    emit(s, ev::Done{reason(StopReason::Kind::kMaxTokens)});
    (void)s.commands.recv(s.cancel);
  });
  Host host;
  auto code = run(host, sse_options(), std::move(agent));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(host.frames().back().first, "done");
  EXPECT_TRUE(host.err_text().starts_with("pavix: the answer stopped at the model's output limit")) << host.err_text();
}

// The end of input while a request is open counts as a refusal: the run denies it and interrupts
// the turn.
TEST(HeadlessRunner, ClosingInputWhilePermissionIsPendingDeniesAndExitsOne) {
  std::atomic<bool> denied{false};
  auto agent = spawn([&](AgentTaskState& s) {
    (void)wait_prompt(s);
    denied = ask(s, "perm-1") == protocol::Decision::deny();
    (void)s.interrupt.changed(bound(), s.cancel);
    emit(s, ev::Done{reason(StopReason::Kind::kCancelled)});
    (void)s.commands.recv(s.cancel);
  });
  Host host;
  host.on_frame = [](Host& h, const std::string& name, const nlohmann::json&) {
    // Closed on seeing the frame, so the request is certain to be pending when the input ends.
    if (name == "permission_ask") h.close_input();
  };
  auto code = run(host, sse_options(), std::move(agent));
  ASSERT_TRUE(code);
  // The script reports the turn as cancelled, but the refusal decides the code: 1, not 130.
  EXPECT_EQ(*code, 1);
  EXPECT_TRUE(denied);
  EXPECT_EQ(host.names(), (std::vector<std::string>{"session", "permission_ask", "done"}));
}

// With no host left, a plan is let through so that the work can go on, while a permission is
// denied.
TEST(HeadlessRunner, AfterTheEndOfInputPlansAreApprovedAndPermissionsDenied) {
  std::optional<protocol::PlanDecision> plan;
  std::atomic<bool> denied{false};
  Host host;
  // Closed before the run starts, so there is no moment at which the host could have answered.
  host.close_input();
  auto agent = spawn([&](AgentTaskState& s) {
    (void)wait_prompt(s);
    // Let the reader see the end of input before asking.
    std::this_thread::sleep_for(20ms);
    auto [tx, rx] = async::OneShot<protocol::PlanDecision>();
    emit(s, ev::PlanReady{"plan", std::move(tx)});
    if (auto d = rx.recv(s.cancel)) plan = *d;
    denied = ask(s, "perm-1") == protocol::Decision::deny();
    emit(s, ev::Done{reason(StopReason::Kind::kEndTurn)});
    (void)s.commands.recv(s.cancel);
  });
  auto code = run(host, sse_options(), std::move(agent));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1) << "a refused request ends the run with 1";
  ASSERT_TRUE(plan);
  // The reader may still have been reading when the plan came: then it rejected it as closed.
  EXPECT_TRUE(*plan == protocol::PlanDecision::approve() ||
              *plan == protocol::PlanDecision::reject(std::string(kPlanClosedFeedback)));
  EXPECT_TRUE(denied);
  const auto names = host.names();
  // Both accepted answers to the plan stem from the end of input. By the time the permission is
  // asked, the run knows that nobody can reply, and it denies without writing a frame.
  EXPECT_EQ(std::count(names.begin(), names.end(), "permission_ask"), 0);
  EXPECT_EQ(names.back(), "done");
}

// Three agents in turn: a wake turn that replaces a held-back done, a shell whose end releases it,
// and an agent that goes away while it is held back.
TEST(HeadlessRunner, DoneWaitsForBackgroundWork) {
  auto agent = spawn([](AgentTaskState& s) {
    (void)wait_prompt(s);
    emit(s, ev::SubagentStart{"sa-1", "helper", "dispatch"});
    emit(s, ev::TokenDelta{"main answer"});
    // Held back because sa-1 is still at work, so no done frame appears here. The only one in the
    // list below comes from the wake turn's Done.
    emit(s, ev::Done{reason(StopReason::Kind::kEndTurn)});
    emit(s, ev::SubagentProgress{"sa-1", "working"});
    // Queued before the sub-agent's end is reported, so the run always has something left to wait
    // for and does not finish between the two. Neither this nor the start of the wake turn has a
    // frame.
    emit(s, ev::BgWakeQueued{"sa-1"});
    emit(s, ev::SubagentDone{"sa-1", "completed", std::string("ok")});
    // The wake turn answers anew.
    emit(s, ev::BgWakeTurnStarted{"sa-1"});
    emit(s, ev::TokenDelta{"wake answer"});
    // The final answer takes the place of the streamed "wake answer" in final_text. It names no
    // artifacts, and the frame shows them as an empty list.
    emit(s, ev::FinalAnswer{"final words",
                            protocol::StructuredFinalAnswer{nlohmann::json{{"summary", "s"}, {"status", "complete"}}}});
    emit(s, ev::Done{reason(StopReason::Kind::kEndTurn)});
    (void)s.commands.recv(s.cancel);
  });
  Host host;
  auto code = run(host, sse_options(), std::move(agent));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(host.names(), (std::vector<std::string>{"session", "subagent_start", "text", "subagent_progress",
                                                    "subagent_done", "text", "done"}));
  EXPECT_EQ(host.frames().back().second,
            nlohmann::json::parse(R"({"final_answer_structured":{"artifacts":[],"status":"complete","summary":"s"},
                                     "final_text":"final words","reason":"end_turn","synthetic":false})"));

  // The last sub-agent finishing completes a deferred done.
  auto agent2 = spawn([](AgentTaskState& s) {
    (void)wait_prompt(s);
    emit(s, ev::BgShellStarted{"4242", "npm run dev", false});
    // Only blanks: the piece is still streamed as a text frame, but it does not count as an
    // answer, and final_text is null.
    emit(s, ev::TokenDelta{"  "});
    emit(s, ev::Done{reason(StopReason::Kind::kEndTurn)});
    emit(s, ev::BgShellFinished{"4242", "exit code 0"});
    (void)s.commands.recv(s.cancel);
  });
  Host host2;
  code = run(host2, sse_options(), std::move(agent2));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  // The shell's start and end are frames of their own, and lines for the people reading stderr.
  EXPECT_EQ(host2.names(),
            (std::vector<std::string>{"session", "bg_shell_started", "text", "bg_shell_finished", "done"}));
  // The event carries the pid as a string, the frame as the number 4242.
  EXPECT_EQ(host2.frames()[1].second, nlohmann::json::parse(R"({"command":"npm run dev","moved":false,"pid":4242})"));
  EXPECT_EQ(host2.frames()[3].second, nlohmann::json::parse(R"({"outcome":"exit code 0","pid":4242})"));
  EXPECT_NE(host2.err_text().find("[background] `npm run dev` started in the background (pid 4242)\n"),
            std::string::npos)
      << host2.err_text();
  EXPECT_NE(host2.err_text().find("[background] pid 4242 ended: exit code 0\n"), std::string::npos) << host2.err_text();
  EXPECT_TRUE(host2.frames().back().second["final_text"].is_null());

  // A deferred done whose agent goes away is still written; the sub-agent it waited for is lost,
  // and the run says so and fails.
  auto agent3 = spawn([](AgentTaskState& s) {
    (void)wait_prompt(s);
    emit(s, ev::SubagentStart{"sa-1", "helper", "dispatch"});
    emit(s, ev::TokenDelta{"answer"});
    emit(s, ev::Done{reason(StopReason::Kind::kEndTurn)});
  });
  Host host3;
  code = run(host3, sse_options(), std::move(agent3));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  // The answer held back with the done is not lost when the agent ends: the frame is written with
  // its text, and the exit code alone tells of the failure.
  EXPECT_EQ(host3.frames().back().second["final_text"], "answer");
  EXPECT_NE(host3.err_text().find(kAbandoned), std::string::npos) << host3.err_text();
}

// While the host is there the run waits for its background command's end; once the host closes
// its input it waits no more: the last frame is the done, and the run ends. Closed before the
// turn's end, the input keeps the run from waiting at all.
TEST(HeadlessRunner, ABackgroundCommandIsWaitedForOnlyWhileTheHostIsThere) {
  // The event order is the same in both rounds. What differs is whether the input closes before
  // the turn's Done or around it, when the run would otherwise wait for the command.
  for (bool closed_early : {false, true}) {
    SCOPED_TRACE(closed_early ? "closed before the end of the turn" : "closed while the run waits");
    // The turn goes on once the host has seen the command start.
    auto [turn_tx, turn_rx] = async::OneShot<std::monostate>();
    // Both ends of the one-shot sit behind shared pointers, because a std::function must be able
    // to copy what its lambda captures.
    auto go_on = std::make_shared<decltype(turn_rx)>(std::move(turn_rx));
    auto seen = std::make_shared<decltype(turn_tx)>(std::move(turn_tx));
    auto agent = spawn([go_on](AgentTaskState& s) {
      (void)wait_prompt(s);
      emit(s, ev::BgShellStarted{"4242", "npm run dev", false});
      (void)go_on->recv(async::real_clock().after(std::chrono::seconds(30)));
      emit(s, ev::TokenDelta{"visit http://localhost:5173"});
      emit(s, ev::Done{reason(StopReason::Kind::kEndTurn)});
      (void)s.commands.recv(s.cancel);
    });
    Host host;
    host.on_frame = [closed_early, seen](Host& h, const std::string& name, const nlohmann::json&) {
      // Closing comes before the send on the next line. The script goes on only after that send,
      // so in the early round the input is closed before the Done is emitted.
      if (name == "bg_shell_started" && closed_early) h.close_input();
      if (name == "bg_shell_started") (void)seen->send(std::monostate{});
      if (name == "text" && !closed_early) h.close_input();
    };
    // A run that would wait on is interrupted after a while, and fails here.
    async::CancelToken ended;
    async::JoinThread watchdog("watchdog", [&] {
      (void)async::select({}, async::Deadline::after(async::real_clock(), std::chrono::seconds(30)), ended);
      // Fires only when 30 seconds pass without the run ending. The interrupt then ends the run
      // with 130, and the check for 0 fails instead of the test hanging.
      if (!ended.is_cancelled()) host.interrupt.cancel();
    });
    auto code = run(host, sse_options(), std::move(agent));
    // Cancelled before the join, which would otherwise sit out the watchdog's 30 seconds.
    ended.cancel();
    watchdog.join();
    ASSERT_TRUE(code) << code.error().to_string();
    EXPECT_EQ(*code, 0) << "the run did not end when the host closed its input";
    // No bg_shell_finished frame is expected: the command is let go with the run, and this does
    // not count as a failure.
    EXPECT_EQ(host.names(), (std::vector<std::string>{"session", "bg_shell_started", "text", "done"}));
    EXPECT_EQ(host.frames().back().second["final_text"], "visit http://localhost:5173");
  }
}

TEST(HeadlessRunner, PlainRunWaitsForItsBackgroundAgentAndItsWakeTurn) {
  auto agent = spawn([](AgentTaskState& s) {
    (void)wait_prompt(s);
    emit(s, ev::SubagentStart{"sa-1", "helper", "bg"});
    emit(s, ev::TokenDelta{"main answer"});
    emit(s, ev::Done{reason(StopReason::Kind::kEndTurn)});
    // Stands ahead of the sub-agent's end, so the run already knows of the wake turn when its last
    // background agent finishes.
    emit(s, ev::BgWakeQueued{"sa-1"});
    emit(s, ev::SubagentDone{"sa-1", "completed", std::string("ok")});
    emit(s, ev::BgWakeTurnStarted{"sa-1"});
    emit(s, ev::TokenDelta{"the helper said ok"});
    emit(s, ev::Done{reason(StopReason::Kind::kEndTurn)});
    (void)s.commands.recv(s.cancel);
  });
  Host host;
  auto code = run(host, plain_options(), std::move(agent));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  // The wake turn's answer is an answer of its own: a paragraph after the first.
  EXPECT_EQ(host.out_text(), "main answer\n\nthe helper said ok\n");
  EXPECT_EQ(host.err_text(), "Resume this session with:\n  pavix --session 0193-abc\n");
}

// In each case the main turn is done but sa-1 has not reported its end. The run names it on
// standard error and does not exit with 0; after an interrupt, 130 goes before 1.
TEST(HeadlessRunner, RunThatAbandonsABackgroundAgentSaysSoAndFails) {
  struct Case {
    const char* what;
    HeadlessOptions options;
    bool interrupt;  // Ctrl-C while waiting; otherwise the main agent goes away
    int code;
  };
  for (const Case& c : {Case{"plain, the agent goes away", plain_options(), false, 1},
                        Case{"plain, Ctrl-C while waiting", plain_options(), true, 130},
                        Case{"streamed, Ctrl-C while waiting", sse_options(), true, 130}}) {
    Host host;
    // Takes its own copy of the token, which acts on the same interrupt that the run watches.
    auto agent = spawn([&c, token = host.interrupt](AgentTaskState& s) {
      (void)wait_prompt(s);
      emit(s, ev::SubagentStart{"sa-1", "helper", "bg"});
      emit(s, ev::TokenDelta{"main answer"});
      emit(s, ev::Done{reason(StopReason::Kind::kEndTurn)});
      // A question the plain run answers at once, so the run has seen everything before it; a
      // streamed run bridges it, and the host interrupts on seeing it.
      auto [qtx, qrx] = async::OneShot<protocol::UserQuestionReply>();
      emit(s, ev::UserQuestionAsk{protocol::UserQuestionRequest{"q1", {}}, std::move(qtx)});
      (void)qrx.recv(s.cancel);
      if (!c.interrupt) return;
      // A streamed run is interrupted by the host on the question's frame instead, because there
      // the question stays open until someone replies.
      if (!c.options.sse) token.cancel();
      (void)s.commands.recv(s.cancel);
    });
    host.on_frame = [](Host& h, const std::string& name, const nlohmann::json&) {
      if (name == "user_question") h.interrupt.cancel();
    };
    auto code = run(host, c.options, std::move(agent));
    ASSERT_TRUE(code) << c.what;
    EXPECT_EQ(*code, c.code) << c.what;
    EXPECT_NE(host.err_text().find("pavix: background agent sa-1 " + std::string(kAbandoned)), std::string::npos)
        << c.what << ": " << host.err_text();
  }
}

TEST(HeadlessRunner, AnAgentStillAtWorkThatTheRunHasNotSeenStartIsReportedToo) {
  auto agent = spawn([](AgentTaskState& s) {
    (void)wait_prompt(s);
    emit(s, ev::TokenDelta{"answer"});
    emit(s, ev::Done{reason(StopReason::Kind::kEndTurn)});
    (void)s.commands.recv(s.cancel);
  });
  Host host;
  HeadlessOptions options = plain_options();
  // Names an agent for which no start event was sent, so the warning and the exit code 1 can only
  // come from this callback.
  options.running_background_agents = [] { return std::vector<std::string>{"sa-9"}; };
  auto code = run(host, options, std::move(agent));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(host.err_text(), "pavix: background agent sa-9 " + std::string(kAbandoned) +
                                 "Resume this session with:\n  pavix --session 0193-abc\n");
}

// A refusal for a background agent must stop neither the main turn nor its text, unlike a refusal
// for the main agent.
TEST(HeadlessRunner, BackgroundAgentRequestIsRefusedWithoutEndingTheMainTurn) {
  std::atomic<bool> denied{false};
  std::atomic<bool> main_interrupted{false};
  auto agent = spawn([&](AgentTaskState& s) {
    (void)wait_prompt(s);
    emit(s, ev::SubagentStart{"sa-1", "helper", "bg"});
    auto [tx, rx] = async::OneShot<protocol::Decision>();
    auto req = write_request("perm-bg");
    req.agent = protocol::RequestingAgent{"sa-1", "helper"};
    emit(s, ev::PermissionAsk{req, std::move(tx)});
    denied = rx.recv(s.cancel) == protocol::Decision::deny();
    // A refusal of the main agent raises the interrupt before it denies: nothing may be raised.
    main_interrupted = s.interrupt.has_changed();
    emit(s, ev::TokenDelta{"main answer"});
    emit(s, ev::Done{reason(StopReason::Kind::kEndTurn)});
    // Reported after the main Done, so the run has to wait for it. Otherwise sa-1 would be listed
    // as abandoned on standard error.
    emit(s, ev::SubagentDone{"sa-1", "completed", std::string("could not write")});
    (void)s.commands.recv(s.cancel);
  });
  Host host;
  auto code = run(host, plain_options(), std::move(agent));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1) << "a refused request fails the run";
  EXPECT_TRUE(denied);
  EXPECT_FALSE(main_interrupted);
  EXPECT_EQ(host.out_text(), "main answer\n");
  EXPECT_EQ(host.err_text(),
            protocol::plain_refusal_line("write_file", "Write", protocol::RequestingAgent{"sa-1", "helper"}) +
                "Resume this session with:\n  pavix --session 0193-abc\n");
}

// Ctrl-C ends the run with 130, and the stream with done (cancelled), as every stream ends.
TEST(HeadlessRunner, InterruptEndsWith130AndAFinalDone) {
  std::atomic<bool> agent_cancelled{false};
  auto agent = spawn([&](AgentTaskState& s) {
    (void)wait_prompt(s);
    emit(s, ev::TokenDelta{"thinking about it"});
    // The script sends no Done, so the closing frame with the reason "cancelled" has to come from
    // the run itself. The bound keeps a run that does not cancel its agent from hanging the test.
    agent_cancelled = static_cast<bool>(s.cancel.is_cancelled() || !s.commands.recv(bound(), s.cancel));
  });
  Host host;
  host.on_frame = [](Host& h, const std::string& name, const nlohmann::json&) {
    if (name == "text") h.interrupt.cancel();
  };
  auto code = run(host, sse_options(), std::move(agent));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 130);
  EXPECT_TRUE(agent_cancelled);
  EXPECT_EQ(host.names(), (std::vector<std::string>{"session", "text", "done"}));
  EXPECT_EQ(host.frames().back().second["reason"], "cancelled");
  EXPECT_EQ(host.err_text(), "Resume this session with:\n  pavix --session 0193-abc\n");
}

// An agent still ending (the notification hooks it waits for) is waited for when the run ends
// on its own, and not after an interrupt: the user asked to stop.
TEST(HeadlessRunner, TheEndWaitsForTheEndingAgentUnlessInterrupted) {
  for (bool interrupt : {false, true}) {
    // Held by a shared pointer because in the interrupted round the run returns while the script
    // is still ending. References to locals of this loop would not be enough for it.
    struct Shared {
      async::CancelToken release;
      std::atomic<bool> ended{false};
    };
    auto shared = std::make_shared<Shared>();
    auto agent = spawn([shared, interrupt](AgentTaskState& s) {
      (void)wait_prompt(s);
      emit(s, ev::TokenDelta{"answer"});
      if (!interrupt) emit(s, ev::Done{reason(StopReason::Kind::kEndTurn)});
      (void)s.commands.recv(bound(), s.cancel);
      // Ending: until the test lets it go, or a moment when the run is to wait for it.
      (void)async::select({shared->release}, async::real_clock().after(interrupt ? 30s : 300ms));
      shared->ended = true;
    });
    Host host;
    host.on_frame = [interrupt](Host& h, const std::string& name, const nlohmann::json&) {
      if (interrupt && name == "text") h.interrupt.cancel();
    };
    HeadlessOptions options = sse_options();
    // The script takes 300 ms to end, longer than the default wait of 250 ms, so only a run that
    // uses this value sees it through. After an interrupt the wait of 0 applies, and the script is
    // still held when the run returns.
    options.agent_end_wait = 30s;
    options.interrupted_end_wait = 0ms;
    auto code = run(host, options, std::move(agent));
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, interrupt ? 130 : 0);
    EXPECT_EQ(shared->ended.load(), !interrupt) << (interrupt ? "interrupted" : "ended on its own");
    // Lets the held script go. The check before it needs the script still waiting, and the wait
    // after it makes sure that the agent has ended before the next round.
    shared->release.cancel();
    ASSERT_TRUE(testing::eventually([&] { return shared->ended.load(); }, 30s))
        << "the agent did not end within 30 s of its release";
  }
}

TEST(HeadlessRunner, SignalsFromTheHostEndTheRunWith130) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    std::atomic<bool> cancelled{false};
    auto agent = spawn([&](AgentTaskState& s) {
      (void)wait_prompt(s);
      emit(s, ev::TokenDelta{"busy"});
      // Busy until the run cancels it. An agent that ended on its own while the signal was still
      // on its way would end the run first (with 1): its bound is only there so that a signal
      // the run never takes fails the test instead of hanging it.
      (void)s.commands.recv(async::real_clock().after(60s), s.cancel);
      cancelled = s.cancel.is_cancelled();
    });
    Host host;
    host.on_frame = [sig](Host&, const std::string& name, const nlohmann::json&) {
      // Goes to the test process itself, and only once the text frame shows that the run is under
      // way. Without the run's own handling, each of these signals would end the process by
      // default.
      if (name == "text") ::kill(::getpid(), sig);
    };
    // Does by hand what run() does, because the interrupt token must be taken out of the
    // HeadlessIo first.
    host.start();
    HeadlessIo io = host.io();
    io.interrupt.reset();  // the run watches the process's signals itself
    auto code = run_headless(sse_options(), std::move(agent), protocol::cmd::Prompt{"go", {}}, io);
    host.finish();
    ASSERT_TRUE(code) << sig;
    EXPECT_EQ(*code, 130) << sig;
    // The exit code alone would not show that the agent was told to stop. The flag is set from its
    // cancel token after its wait is over.
    EXPECT_TRUE(cancelled) << sig << ": the signal did not cancel the agent";
    ASSERT_FALSE(host.names().empty()) << sig;
    EXPECT_EQ(host.names().back(), "done") << sig << ": the stream ends with its last frame";
  }
}

TEST(HeadlessRunner, BrokenStandardOutputIsAnIoErrorNotADeath) {
  auto agent = spawn([](AgentTaskState& s) {
    (void)wait_prompt(s);
    emit(s, ev::TokenDelta{"text"});
    (void)s.commands.recv(bound(), s.cancel);
  });
  Host host;
  // With the read end gone, the first write fails with EPIPE. This works only because the run
  // ignores SIGPIPE, which would otherwise kill the test process.
  host.out.close_read();
  host.start();
  auto result = run_headless(plain_options(), std::move(agent), protocol::cmd::Prompt{"go", {}}, host.io());
  host.finish();
  ASSERT_FALSE(result);
  // The failure comes back as an error and not as an exit code, with the system's number kept for
  // the message.
  EXPECT_EQ(result.error().os_code, EPIPE);
  EXPECT_EQ(result.error().to_string(), "Broken pipe (os error 32)");
}

TEST(HeadlessRunner, AnAgentGoneBeforeThePromptIsChannelClosed) {
  auto agent = spawn([](AgentTaskState&) {});
  // Waits until the agent has ended, so sending the prompt is sure to fail. An agent that ends
  // after taking its prompt is another case: it gives exit code 1, not an error.
  ASSERT_TRUE(agent.join.join(bound()));
  Host host;
  auto result = run(host, sse_options(), std::move(agent));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "channel closed");
}

TEST(HeadlessRunner, YoloAllowsWithoutAsking) {
  std::atomic<bool> allowed{false};
  auto agent = spawn([&](AgentTaskState& s) {
    (void)wait_prompt(s);
    allowed = ask(s, "perm-1") == protocol::Decision::allow();
    emit(s, ev::Done{reason(StopReason::Kind::kEndTurn)});
    (void)s.commands.recv(s.cancel);
  });
  Host host;
  HeadlessOptions options = sse_options();
  options.bypass_permissions = true;
  auto code = run(host, options, std::move(agent));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(allowed);
  // No permission_ask frame: the request is allowed inside the run, and the host does not hear of
  // it.
  EXPECT_EQ(host.names(), (std::vector<std::string>{"session", "done"}));
}

// The host's end of input and the agent's request arrive together: whichever wins, the request
// is denied and the run ends; it never waits for an answer that cannot come.
TEST(HeadlessRunner, RequestAndEndOfInputRaceNeverHangs) {
  // Which side wins depends on timing, so one round proves little. The assertions stop at the
  // first bad round and print its number.
  for (int i = 0; i < 200; ++i) {
    std::atomic<bool> denied{false};
    auto agent = spawn([&](AgentTaskState& s) {
      (void)wait_prompt(s);
      denied = ask(s, "perm-" + std::to_string(i)) == protocol::Decision::deny();
      emit(s, ev::Done{reason(StopReason::Kind::kCancelled)});
      (void)s.commands.recv(s.cancel);
    });
    Host host;
    host.close_input();
    auto code = run(host, sse_options(), std::move(agent));
    ASSERT_TRUE(code) << i;
    // The script says cancelled, but the denial makes the code 1 whichever side came first.
    ASSERT_EQ(*code, 1) << i;
    ASSERT_TRUE(denied) << i;
  }
}

TEST(HeadlessRunner, HelpersAroundTheRun) {
  // The id is the file name without directory and extension: "/s/abc-123.jsonl" gives "abc-123".
  EXPECT_EQ(session_id_from_log_path(std::filesystem::path("/s/abc-123.jsonl")), "abc-123");
  EXPECT_EQ(session_id_from_log_path(std::filesystem::path("/s/disabled-session.jsonl")), std::nullopt);
  EXPECT_EQ(session_id_from_log_path(std::nullopt), std::nullopt);
  // The refusal names the request's own class: a read-class tool that asks is "Read".
  EXPECT_EQ(protocol::refusal_class_label(protocol::PermissionClass::kExec), "Exec");
  EXPECT_EQ(protocol::refusal_class_label(protocol::PermissionClass::kWrite), "Write");
  EXPECT_EQ(protocol::refusal_class_label(protocol::PermissionClass::kRead), "Read");

  Pipe err;
  EXPECT_EQ(write_attachment_failures(err.w, {"not found: a.png", "fetch failed: x"}), 1);
  err.close_write();
  char buf[256];
  // Both messages are in the pipe before this read and fit the buffer, so a single read returns
  // them together.
  const ssize_t n = ::read(err.r, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "not found: a.png\nfetch failed: x\n");
}

// A list with something in progress is kept whole, its pending items included. Without one, the
// list is emptied and a record goes to the log.
TEST(HeadlessRunner, StaleTodosAreRetiredUnlessOneIsInProgress) {
  testing::TempDir tmp;
  const auto log_path = tmp.path() / "s1.jsonl";
  auto opened = session::session_writer_create_at(log_path);
  ASSERT_TRUE(opened);
  session::SharedSessionWriter writer(std::move(*opened));
  auto item = [](std::string id, protocol::TodoStatus status) {
    return protocol::TodoItem{std::move(id), "task", std::nullopt, {}, status, 1, 1};
  };

  tools::TodoStore busy;
  busy.store.items = {item("a", protocol::TodoStatus::kPending), item("b", protocol::TodoStatus::kInProgress)};
  EXPECT_FALSE(retire_stale_todos(busy, writer, 5));
  EXPECT_EQ(busy.store.items.size(), 2u);

  tools::TodoStore stale;
  // Completed and pending items together still count as stale, since only an item in progress
  // keeps the list.
  stale.store.items = {item("a", protocol::TodoStatus::kPending), item("b", protocol::TodoStatus::kCompleted),
                       item("c", protocol::TodoStatus::kPending)};
  EXPECT_TRUE(retire_stale_todos(stale, writer, 1234));
  EXPECT_TRUE(stale.store.items.empty());
  const std::string log = testing::read_file(log_path);
  EXPECT_NE(log.find("todo_list_reset"), std::string::npos) << log;
  // The time passed in ends up in the record, not a time read from the clock.
  EXPECT_NE(log.find("1234"), std::string::npos) << log;

  tools::TodoStore empty;
  // An empty list has nothing to retire, so the result is false.
  EXPECT_FALSE(retire_stale_todos(empty, writer, 1));
}

}  // namespace
}  // namespace tevra::cli::headless

namespace tevra::cli::headless {
namespace {

// Waits for SessionEnd hooks add up, on top of the base of 250 ms, which is also the whole wait
// when there is no hook runner.
TEST(HeadlessEnding, WaitsForTheSessionEndHooksAsLongAsTheyMayTake) {
  using std::chrono::milliseconds;
  EXPECT_EQ(agent_end_wait(nullptr), kAgentEndWait);
  hook_config::HooksConfig config;
  hook_config::CommandHook bounded;
  bounded.command = "true";
  bounded.timeout_ms = 5000;
  hook_config::CommandHook unbounded;
  unbounded.command = "true";
  config.events["PreToolUse"] = {hook_config::HookMatcherGroup{"", {bounded}}};
  // A PreToolUse hook does not run while the agent ends, so its 5000 ms add nothing.
  EXPECT_EQ(agent_end_wait(hooks::hook_runner_new(config).get()), kAgentEndWait);
  config.events["SessionEnd"] = {hook_config::HookMatcherGroup{"", {bounded, unbounded}}};
  // Two hooks of one group are added together. The one without a timeout of its own counts as
  // 60000 ms, so the sum is 250 + 5000 + 60000 = 65250 ms.
  EXPECT_EQ(agent_end_wait(hooks::hook_runner_new(config).get()), kAgentEndWait + milliseconds(5000 + 60000));
  EXPECT_EQ(session_end_wait(hooks::hook_runner_new(config).get()), kAgentEndWait + milliseconds(5000 + 60000));
}

// The hooks of the notifications still running when a run ends run side by side; a task item's
// TaskCompleted waits for its TaskCreated first. The full-screen UI's notice names the SessionEnd
// hooks alone, and waits for those.
TEST(HeadlessEnding, WaitsForTheNotificationHooksStillRunning) {
  using std::chrono::milliseconds;
  // A hook group with a single command and the given time limit; an event with several of them has
  // several groups.
  const auto handler = [](std::uint64_t ms) {
    hook_config::CommandHook h;
    h.command = "true";
    h.timeout_ms = ms;
    return hook_config::HookMatcherGroup{"", {h}};
  };
  hook_config::HooksConfig config;
  config.events["SessionEnd"] = {handler(1000)};
  config.events["WorktreeRemove"] = {handler(3000)};
  config.events["CwdChanged"] = {handler(2000), handler(500)};
  auto runner = hooks::hook_runner_new(config);
  // Of the notification events only the longest counts, because they run side by side. CwdChanged
  // needs at most 2000 + 500 = 2500 ms, WorktreeRemove 3000, so the wait is 250 + 1000 + 3000 =
  // 4250 ms.
  EXPECT_EQ(agent_end_wait(runner.get()), kAgentEndWait + milliseconds(1000 + 3000));
  EXPECT_EQ(session_end_wait(runner.get()), kAgentEndWait + milliseconds(1000));
  config.events["TaskCreated"] = {handler(2500)};
  config.events["TaskCompleted"] = {handler(1500)};
  // TaskCompleted comes after TaskCreated, so the two are added: 2500 + 1500 = 4000 ms. That is
  // longer than the 3000 of WorktreeRemove and takes its place, giving 250 + 1000 + 4000 = 5250
  // ms.
  EXPECT_EQ(agent_end_wait(hooks::hook_runner_new(config).get()), kAgentEndWait + milliseconds(1000 + 2500 + 1500));
}

}  // namespace
}  // namespace tevra::cli::headless
