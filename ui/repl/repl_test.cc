/*
 * Runs the REPL end to end over a pipe with a scripted agent, then checks what it printed, which
 * commands the agent received and which answers came back. A test writes the input lines first or
 * from a second thread, hands a script to test::spawn_scripted, and gives the resulting handle to
 * run_repl, mostly through run(). The script gets a command, emits events into the REPL and may
 * block on a one-shot reply, so the agent and the REPL must be running at the same time. A script
 * returns true to go on taking commands and false to end the agent. The AgentLog, shared by the
 * test and the agent, keeps the received commands and whether the agent was cancelled.
 */
#include "ui/repl/repl.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "core/async/clock.h"
#include "core/platform/signals.h"
#include "core/prompt/attachments.h"
#include "ui/repl/test_support.h"

namespace tevra::repl {
namespace {

using namespace agent;
using namespace protocol;
using test::emit;

// Leaves can_ask_permissions unset, so with the pipe as input permission requests are refused
// rather than asked. A test that wants them asked sets the option itself.
ReplOptions quiet_options() {
  ReplOptions o;
  o.watch_interrupts = false;
  return o;
}

// The ending starts as kAgent, so a test that expects kUser cannot pass on the default alone.
struct Run {
  ReplEnding ending = ReplEnding::kAgent;
  bool failed = false;
  std::string out;
  std::string err;
};

// Runs the REPL over `handle` with `input` on standard input; `combined` writes both streams to
// one file to show their order.
Run run(AgentHandle handle, test::InputPipe& input, bool combined = false, ReplOptions options = quiet_options()) {
  // Declared outside the closure because its text is read after the REPL has returned. In a
  // combined run the tests compare `out`, which then holds both streams in the order written.
  test::CapturedOutput cap(combined);
  Run r;
  test::run_bounded([&] {
    // Moving the handle out of the capture means this closure can run only once.
    const ReplResult result = run_repl(options, std::move(handle), input.fd(), cap.output());
    r.ending = result.ending;
    r.failed = result.failed;
  });
  r.out = cap.out();
  r.err = cap.err();
  return r;
}

// Answers every prompt with a streamed reply and a done event.
bool echo(const AgentCommand& c, AgentTaskState& s) {
  // A command that is neither a prompt nor a slash command, such as SetPlanMode, is taken without
  // any event, so what a test sees printed for "/plan" comes from the REPL itself.
  if (const auto* p = std::get_if<cmd::Prompt>(&c)) {
    emit(s, ev::TokenDelta{"you said " + p->text});
    emit(s, test::done_event());
  } else if (std::holds_alternative<cmd::SlashCommand>(c)) {
    // Unlike the slash commands in slow_echo, this one ends in a Done, so a done line is printed
    // for it.
    emit(s, ev::HelpRequested{"help text"});
    emit(s, test::done_event());
  }
  return true;
}

TEST(Repl, PromptPlanExit) {
  auto log = std::make_shared<test::AgentLog>();
  test::InputPipe input("hello\n/plan\n/exit\n");
  auto r = run(test::spawn_scripted(log, echo), input);
  EXPECT_EQ(r.ending, ReplEnding::kUser);
  // The answer ends its line; one marker once the prompt is over, one after /plan on a line of
  // its own, and the output ends with a line feed.
  EXPECT_EQ(r.out, "> you said hello\n> \n> \n");
  // The done line brings its own leading line feed on standard error, even though the answer's
  // line was already ended on standard output. In combined runs this shows as a blank line between
  // the two.
  EXPECT_EQ(r.err, "\n[done: EndTurn]\n[plan mode] enabled\n");
  // run_repl does not await the agent task, so the log is read under its mutex.
  std::lock_guard lock(log->mu);
  ASSERT_EQ(log->commands.size(), 2u);
  // "/exit" is not among the commands: the REPL handles it itself, and the agent only sees the
  // cancellation.
  EXPECT_EQ(std::get<cmd::Prompt>(log->commands[0]).text, "hello");
  EXPECT_TRUE(std::get<cmd::SetPlanMode>(log->commands[1]).on);
  EXPECT_TRUE(log->cancelled) << "/exit cancels the agent";
}

// A turn of several model requests: the tool step's Done is no end (no done line, no marker),
// the next request's text starts a paragraph, and no marker follows the end of the turn when the
// piped input has no line left.
TEST(Repl, OneMarkerAfterEachPromptNoneInsideATurn) {
  struct Case {
    const char* name;
    // Functions that build the events, not the events themselves: some kinds of event own a
    // one-shot sender that is moved in, while a braced list copies its elements.
    std::vector<AgentEvent (*)()> events;
    std::string out;
    std::string err;
  };
  using E = AgentEvent (*)();
  const Case cases[] = {
      {"a tool step",
       {[]() -> AgentEvent { return ev::TokenDelta{"Looking."}; },
        []() -> AgentEvent {
          // This Done ends one model request and not the turn. "Looking." has left its line open,
          // so two line feeds are needed before "All done.": one ends the line, one makes the
          // blank line.
          return ev::Done{StopReason{StopReason::Kind::kToolUse, ""}};
        },
        []() -> AgentEvent { return ev::TokenDelta{"All done."}; }, []() -> AgentEvent { return test::done_event(); }},
       "> Looking.\n\nAll done.\n",
       "\n[done: EndTurn]\n"},
      {"a tool step after a line feed",
       {[]() -> AgentEvent { return ev::TokenDelta{"Looking.\n"}; },
        []() -> AgentEvent {
          // The text already ended its line, so only one line feed is added and the expected
          // output equals that of the case above.
          return ev::Done{StopReason{StopReason::Kind::kToolUse, ""}};
        },
        []() -> AgentEvent { return ev::TokenDelta{"All done.\n"}; },
        []() -> AgentEvent { return test::done_event(); }},
       "> Looking.\n\nAll done.\n",
       "\n[done: EndTurn]\n"},
      {"a tool step without text before it",
       {[]() -> AgentEvent {
          // With no text printed yet there is no paragraph to separate, so "All done." follows the
          // marker directly.
          return ev::Done{StopReason{StopReason::Kind::kToolUse, ""}};
        },
        []() -> AgentEvent { return ev::TokenDelta{"All done."}; }, []() -> AgentEvent { return test::done_event(); }},
       "> All done.\n",
       "\n[done: EndTurn]\n"},
      {"an error after some text",
       {[]() -> AgentEvent { return ev::TokenDelta{"Partial"}; },
        []() -> AgentEvent { return ev::Error{"provider error: 500"}; }},
       "> Partial\n",
       "\n[error] provider error: 500\n"},
      {"an error alone",
       {[]() -> AgentEvent { return ev::Error{"Prompt blocked by hook: no"}; }},
       "> \n",  // the failed prompt's marker ends its line; none follows the end of the input
       "\n[error] Prompt blocked by hook: no\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<test::AgentLog>();
    test::InputPipe input("go\n");
    // The script owns its copy of the list, so it does not depend on the table while the agent
    // runs.
    const std::vector<E> events = c.events;
    auto r = run(test::spawn_scripted(log,
                                      [events](const AgentCommand& command, AgentTaskState& s) {
                                        if (std::holds_alternative<cmd::Prompt>(command))
                                          for (E e : events) emit(s, e());
                                        return true;
                                      }),
                 input);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // The expected flag is derived from the expected text: the two cases with "[error]" must fail
    // the run, the three that end in a plain Done must not.
    EXPECT_EQ(r.failed, c.err.find("[error]") != std::string::npos) << "an error fails the run";
  }
}

// Only a bare "/plan" is local. With an argument it goes to the agent as a slash command, trimmed
// to "/plan on", and so does "/exitx", which merely begins like a local command.
TEST(Repl, LocalCommandsAndWhatGoesToTheAgent) {
  auto log = std::make_shared<test::AgentLog>();
  // Blanks around a command leave it a command, as in the full-screen UI: none goes to the model
  // as a prompt, and " /exit " ends the REPL.
  test::InputPipe input("\r\n/plan\n/plan\n/theme\n/exitx\n  /plan on \n   \n\t/exit \nnever sent\n");
  auto r = run(test::spawn_scripted(log, echo), input, /*combined=*/true);
  EXPECT_EQ(r.ending, ReplEnding::kUser);
  // The line of blanks asks nothing: nothing is sent for it.
  EXPECT_EQ(log->prompts(), (std::vector<std::string>{"/exitx", "/plan on"}));
  std::lock_guard lock(log->mu);
  // Two plan mode switches and two slash commands. The two blank lines, "/theme", "/exit" and the
  // line after it add nothing.
  ASSERT_EQ(log->commands.size(), 4u);
  EXPECT_TRUE(std::get<cmd::SetPlanMode>(log->commands[0]).on);
  EXPECT_FALSE(std::get<cmd::SetPlanMode>(log->commands[1]).on);
  EXPECT_EQ(std::get<cmd::SlashCommand>(log->commands[3]).line, "/plan on");
  // Line by line: the empty "\r\n" line and the line of blanks each just end their marker's line,
  // the local commands print one line each, the two slash commands print help and a done line, and
  // the last marker belongs to "/exit".
  EXPECT_EQ(r.out,
            "> \n> [plan mode] enabled\n> [plan mode] disabled\n> /theme is only available in the interactive TUI\n> "
            "help text\n\n[done: EndTurn]\n> "
            "help text\n\n[done: EndTurn]\n> \n> \n");
}

// Input from a pipe ends after the last line's output: no marker asks for a line that will not
// come. Typed at a terminal, the marker shows before each line as ever.
TEST(Repl, APipedScriptEndsWithoutAMarker) {
  auto log = std::make_shared<test::AgentLog>();
  test::InputPipe input("hello\nagain\n");
  auto r = run(test::spawn_scripted(log, echo), input);
  EXPECT_EQ(r.ending, ReplEnding::kUser);
  // The second marker appears because "again" is still to be served; after it nothing is left, so
  // there is no third.
  EXPECT_EQ(r.out, "> you said hello\n> you said again\n");
}

TEST(Repl, EmptyInputCancelsAndDrains) {
  auto log = std::make_shared<test::AgentLog>();
  // Atomic because the agent's script sets them while the test's thread is inside run().
  std::atomic<bool> denied{false}, approved{false}, question_cancelled{false};
  test::InputPipe input("");
  auto r = run(
      test::spawn_scripted(log, echo,
                           [&](AgentTaskState& s) {
                             // Requests still made while the front end drains get its automatic answers.
                             auto [ptx, prx] = async::OneShot<Decision>();
                             // The agent is already being cancelled here, so the receives below
                             // take no cancel token: they rely on the REPL still taking events and
                             // answering them. A REPL that stopped reading after the cancellation
                             // would leave these requests without an answer.
                             emit(s, ev::PermissionAsk{PermissionRequest{"perm-1", "bash", "ls", PermissionClass::kExec,
                                                                         preview::Generic{"ls"}},
                                                       std::move(ptx)});
                             // The receive yields an optional, so a request that got no reply
                             // compares unequal and leaves the flag false.
                             denied = prx.recv() == Decision::deny();
                             auto [ltx, lrx] = async::OneShot<PlanDecision>();
                             emit(s, ev::PlanReady{"plan", std::move(ltx)});
                             // A plan is approved automatically although a permission is denied:
                             // the two kinds of request have opposite defaults when nobody can
                             // answer.
                             approved = lrx.recv() == PlanDecision::approve();
                             auto [qtx, qrx] = async::OneShot<UserQuestionReply>();
                             emit(s, ev::UserQuestionAsk{UserQuestionRequest{"q", {}}, std::move(qtx)});
                             auto q = qrx.recv();
                             question_cancelled = q && q->cancelled;
                             emit(s, ev::CompactApplied{1, 2});
                           }),
      input);
  EXPECT_EQ(r.ending, ReplEnding::kUser);
  // No line came: no marker asked for one.
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(log->cancelled);
  EXPECT_TRUE(denied);
  EXPECT_TRUE(approved);
  EXPECT_TRUE(question_cancelled);
  // While draining, an applied compaction is printed as a plain "[event]" line, not as the
  // "[compacted]" text shown during a turn in CompactionProposalIsAccepted.
  EXPECT_EQ(r.err, plain_refusal_line("bash", "Exec") +
                       "[plan] plan\n"
                       "[warning] ask_user cancelled because no stdin reader is available\n"
                       "[event] CompactApplied { replaced_count: 1, kept_count: 2 }\n");
}

// A permission request of the agent (or of the background agent `agent`), and its answer; deny
// when none came.
Decision ask_permission(AgentTaskState& s, std::optional<RequestingAgent> agent) {
  auto [tx, rx] = async::OneShot<Decision>();
  // The summary holds the first line of the command only, while the preview holds both. The
  // terminal test relies on this to see that the prompt lists the second line too.
  PermissionRequest request{"perm-1",
                            "run_bash",
                            "touch /elsewhere/x",
                            PermissionClass::kExec,
                            preview::BashCommand{"touch /elsewhere/x\necho two", "/w", {}, {}},
                            std::move(agent)};
  emit(s, ev::PermissionAsk{std::move(request), std::move(tx)});
  // Waits with the cancel token so that a cancelled agent is not stuck here.
  auto d = rx.recv(s.cancel);
  return d ? *d : Decision{Decision::Kind::kAllow, {}};
}

TEST(Repl, PipedInputRefusesPermissionsAsAHeadlessRunDoes) {
  auto log = std::make_shared<test::AgentLog>();
  std::mutex mu;
  // One entry for each refused request, "main" first and "bg" second. The two flags sample the
  // interrupt before and after the tool's result has been emitted, because the order of refusal,
  // result and interruption is what the test is about.
  struct Answer {
    Decision decision;
    bool interrupted_at_once = false;  // before the agent was past the refused call
    bool interrupted_after = false;    // once its result (after the PermissionDenied hooks) was out
  };
  std::vector<Answer> answers;
  std::optional<bool> interrupted_by_background;
  auto script = [&](const AgentCommand& c, AgentTaskState& s) {
    const auto* p = std::get_if<cmd::Prompt>(&c);
    if (p != nullptr && p->text == "y") {
      // By now the REPL has taken in every event of the background agent's refused turn.
      std::lock_guard lock(mu);
      // Sampled one prompt after the "bg" turn, since an interruption arriving just after that
      // turn would be missed if it were looked for inside it. The "bg" turn ended with the
      // interrupt marked as seen, so a change here can only be newer.
      interrupted_by_background = s.interrupt.has_changed();
    }
    // The texts "1" and "y" are answered like ordinary prompts, which lets the test find them in
    // the log if the REPL did not use them as answers.
    if (p == nullptr || (p->text != "main" && p->text != "bg")) return echo(c, s);
    std::optional<RequestingAgent> agent;
    if (p->text == "bg") agent = RequestingAgent{"sa-1", "helper"};
    // Fills only the decision; the two flags keep their false defaults.
    Answer a{ask_permission(s, agent)};
    a.interrupted_at_once = s.interrupt.has_changed();
    emit(s, ev::ToolCallResult{ToolResult{"call-1", true, "denied by user"}});
    // Only the main agent's refusal is followed by an interruption, so only there is it waited
    // for, at most ten seconds. For "bg" the wait would run its full length for nothing.
    if (!agent)
      a.interrupted_after = s.interrupt.changed(async::real_clock().after(std::chrono::seconds(10))).has_value();
    // Marks the interruption of this turn as seen, so that it does not count in the checks of the
    // next prompts.
    s.interrupt.mark_seen();
    {
      std::lock_guard lock(mu);
      answers.push_back(a);
    }
    emit(s, test::done_event());
    return true;
  };
  // The lines after a request read like answers: they must stay prompts of their own.
  test::InputPipe input("main\n1\nbg\ny\n");
  auto r = run(test::spawn_scripted(log, script), input);
  EXPECT_EQ(r.ending, ReplEnding::kUser);
  EXPECT_EQ(log->prompts(), (std::vector<std::string>{"main", "1", "bg", "y"}));
  std::lock_guard lock(mu);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].decision, Decision::deny());
  EXPECT_FALSE(answers[0].interrupted_at_once) << "the refusal's PermissionDenied hooks run first";
  EXPECT_TRUE(answers[0].interrupted_after) << "the refused main agent's turn ends";
  EXPECT_EQ(answers[1].decision, Decision::deny());
  // Empty would mean that the "y" prompt never reached the agent, and the check below would then
  // prove nothing.
  ASSERT_TRUE(interrupted_by_background.has_value());
  EXPECT_FALSE(*interrupted_by_background) << "a background agent's refusal leaves the main turn alone";
  EXPECT_NE(r.err.find(plain_refusal_line("run_bash", "Exec")), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(plain_refusal_line("run_bash", "Exec", RequestingAgent{"sa-1", "helper"})), std::string::npos)
      << r.err;
}

TEST(Repl, TerminalInputAnswersPermissionRequests) {
  struct Case {
    const char* what;
    std::string answer_lines;
    Decision decision;
    bool refused;  // the input ended: the headless refusal line
  };
  // One choice is allowed, so "1,2" is as invalid as "x" or "0". An invalid answer is asked again,
  // as "9" then "cancel" shows, and the third one in a row denies. Blanks around a number do not
  // matter.
  const std::vector<Case> cases = {
      {"once", "1\n", Decision::allow(), false},
      {"for the session", " 2 \n", Decision::allow_session(), false},
      {"deny", "3\n", Decision::deny(), false},
      {"invalid, then cancel", "9\ncancel\n", Decision::deny(), false},
      {"three invalid answers", "x\n0\n1,2\n", Decision::deny(), false},
      {"the input ends", "", Decision::deny(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto log = std::make_shared<test::AgentLog>();
    std::optional<Decision> got;
    auto script = [&](const AgentCommand& command, AgentTaskState& s) {
      if (!std::holds_alternative<cmd::Prompt>(command)) return true;
      got = ask_permission(s, RequestingAgent{"sa-1", "helper"});
      emit(s, test::done_event());
      return true;
    };
    // The answers are in the pipe before the question is asked. They count only because the next
    // option says that a person can answer; PipedInputRefusesPermissionsAsAHeadlessRunDoes shows
    // the same kind of input without it.
    test::InputPipe input("go\n" + c.answer_lines);
    ReplOptions options = quiet_options();
    options.can_ask_permissions = true;
    auto r = run(test::spawn_scripted(log, script), input, false, options);
    // Checked before it is read: it stays empty if the agent never served the prompt.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.decision);
    EXPECT_EQ(log->prompts(), std::vector<std::string>{"go"}) << "answers are not prompts";
    // The prompt names the background agent that asks, shows each line of the command after its
    // own "$", and words the session choice by the command's first word, "touch".
    EXPECT_NE(r.err.find("[permission] run_bash (exec) of background agent \"helper\" (sa-1): touch /elsewhere/x\n"
                         "  $ touch /elsewhere/x\n  $ echo two\n  1) allow once\n  2) allow for this session: "
                         "commands starting with touch\n  3) deny\n> 输入数字："),
              std::string::npos)
        << r.err;
    // The refusal line belongs to the case where the input ended. A denial typed by the user, or
    // reached by three invalid answers, must not print it.
    EXPECT_EQ(r.err.find("pavix: tool") != std::string::npos, c.refused) << r.err;
  }
}

UserQuestion multi_question() {
  UserQuestion q;
  q.question = "Which parts?";
  q.header = "Scope";
  q.multi_select = true;
  q.options = {{"api", "the API", std::nullopt}, {"ui", "the UI", std::nullopt}, {"docs", "the docs", std::nullopt}};
  return q;
}

TEST(Repl, QuestionsReadTypedAheadLines) {
  auto log = std::make_shared<test::AgentLog>();
  std::vector<UserQuestionReply> replies;
  std::mutex mu;
  auto script = [&](const AgentCommand& c, AgentTaskState& s) {
    if (!std::holds_alternative<cmd::Prompt>(c)) return true;
    // The second question is emitted only after the first was answered, so the two typed lines are
    // used up in order, one for each question.
    for (int i = 0; i < 2; ++i) {
      auto [tx, rx] = async::OneShot<UserQuestionReply>();
      emit(s, ev::UserQuestionAsk{UserQuestionRequest{"q" + std::to_string(i), {multi_question()}}, std::move(tx)});
      auto reply = rx.recv();
      std::lock_guard lock(mu);
      if (reply) replies.push_back(*reply);
    }
    emit(s, test::done_event());
    return true;
  };
  // Numbers count from 1, so "1, 3" picks the first and third option, api and docs, and the blank
  // after the comma is ignored. "cancel" answers the second question, and "/exit" is again read as
  // a command once the turn is over.
  test::InputPipe input("go\n1, 3\ncancel\n/exit\n");
  auto r = run(test::spawn_scripted(log, script), input);
  EXPECT_EQ(r.ending, ReplEnding::kUser);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_FALSE(replies[0].cancelled);
  EXPECT_EQ(replies[0].answers, (std::vector<UserQuestionAnswer>{{"Which parts?", {"api", "docs"}, std::nullopt}}));
  EXPECT_TRUE(replies[1].cancelled);
  EXPECT_NE(r.err.find("[Scope] Question 1/1\nWhich parts?\n  1) api — the API\n"), std::string::npos) << r.err;
  EXPECT_EQ(log->prompts(), std::vector<std::string>{"go"}) << "answers never reach the agent as prompts";
}

TEST(Repl, RewindPickerAfterEditTurns) {
  auto log = std::make_shared<test::AgentLog>();
  // Holds one entry for each "/rewind" that got a reply. An empty entry means that the user picked
  // no checkpoint, which differs from a reply that never came: that one adds no entry.
  std::vector<std::optional<RewindPick>> picks;
  std::mutex mu;
  auto script = [&](const AgentCommand& c, AgentTaskState& s) {
    const auto* slash = std::get_if<cmd::SlashCommand>(&c);
    if (slash && slash->line == "/rewind") {
      std::vector<protocol::CheckpointSummary> list(2);
      list[0].id = "cp-a";
      list[0].label = "Turn 1 - 1 file";
      list[1].id = "cp-b";
      list[1].label = "Turn 2 - 1 file";
      auto [tx, rx] = async::OneShot<std::optional<RewindPick>>();
      emit(s, ev::RewindPicker{std::move(list), std::move(tx)});
      auto pick = rx.recv();
      std::lock_guard lock(mu);
      if (pick) picks.push_back(*pick);
      return true;  // like the agent, a slash command ends without Done
    }
    emit(s, ev::TokenDelta{"edited"});
    emit(s, test::done_event());
    return true;
  };
  // "2C" takes the second checkpoint, cp-b, and rewinds the conversation only. "0c" picks none in
  // spite of its mode letter. Both lines are read by the picker and so are absent from the prompts
  // checked at the end.
  test::InputPipe input("edit one\nedit two\n/rewind\n2C\n/rewind\n0c\n/exit\n");
  auto r = run(test::spawn_scripted(log, script), input);
  ASSERT_EQ(picks.size(), 2u);
  EXPECT_EQ(picks[0], (RewindPick{"cp-b", protocol::RewindMode::kConversation}));
  EXPECT_EQ(picks[1], std::nullopt);
  // The picker is printed on standard output, while the questions and permission requests of the
  // other tests appear on standard error.
  EXPECT_NE(r.out.find("Rewind checkpoints\n  [1] turn 1  "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  [2] turn 2  "), std::string::npos) << r.out;
  EXPECT_EQ(log->prompts(), (std::vector<std::string>{"edit one", "edit two", "/rewind", "/rewind"}));
}

// The user leaving (the input's end, "/exit") stops the background agents still at work and names
// each; an ending of the agent's own asks for no stop.
TEST(Repl, LeavingStopsTheBackgroundAgentsAndNamesThem) {
  struct Case {
    const char* input;
    bool agent_ends;
    std::string said;  // what standard error ends with
    int stops;
  };
  // The closing words tell the two ways of leaving apart: "the input ended" when the lines run
  // out, "the REPL was left" after "/exit". When the agent ends first, the error is the last thing
  // printed and no stop is asked for.
  const std::vector<Case> cases = {
      {"hello\n", false,
       "Stopped background agent t-1: the input ended\nStopped background agent t-2: the input ended\n", 1},
      {"hello\n/exit\n", false,
       "Stopped background agent t-1: the REPL was left\nStopped background agent t-2: the REPL was left\n", 1},
      {"hello\n", true, "[error] session over\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto log = std::make_shared<test::AgentLog>();
    // When the agent ends, the input stays open: its end, not the input's, ends the REPL.
    test::InputPipe input;
    input.write(c.input);
    if (!c.agent_ends) input.close_input();
    int stops = 0;
    ReplOptions options = quiet_options();
    options.stop_background_agents = [&] {
      ++stops;
      return std::vector<std::string>{"t-1", "t-2"};
    };
    const bool agent_ends = c.agent_ends;
    auto r = run(test::spawn_scripted(log,
                                      [agent_ends](const AgentCommand& command, AgentTaskState& s) {
                                        if (!agent_ends) return echo(command, s);
                                        emit(s, ev::Error{"session over"});
                                        // Ends the agent after its first command, so that the REPL
                                        // stops because the event channel closes.
                                        return false;
                                      }),
                 input, false, options);
    EXPECT_TRUE(r.err.ends_with(c.said)) << r.err;
    // One call covers both agents; the REPL must not call once for each id.
    EXPECT_EQ(stops, c.stops);
  }
}

TEST(Repl, AgentEndingEndsTheReplWithoutMoreInput) {
  auto log = std::make_shared<test::AgentLog>();
  test::InputPipe input;  // stays open: the user has not typed anything more
  input.write("only\n");
  auto r = run(test::spawn_scripted(log,
                                    [](const AgentCommand&, AgentTaskState& s) {
                                      emit(s, ev::Error{"session over"});
                                      return false;
                                    }),
               input);
  EXPECT_EQ(r.ending, ReplEnding::kAgent);
  EXPECT_EQ(r.err, "\n[error] session over\n");
  // Cancelling belongs to an ending by the user or the input; here the agent was already gone.
  EXPECT_FALSE(log->cancelled) << "the agent ended by itself; nothing was cancelled";
}

TEST(Repl, InputEndingDuringATurnStillServesQueuedLines) {
  auto log = std::make_shared<test::AgentLog>();
  // The input has ended long before the first turn is over, so "second" and "/plan" wait in the
  // queue. Its end must take effect only after they are served, in order.
  test::InputPipe input("first\nsecond\n/plan\n");
  auto r = run(test::spawn_scripted(log, echo), input, /*combined=*/true);
  EXPECT_EQ(r.ending, ReplEnding::kUser);
  EXPECT_EQ(log->prompts(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(r.out,
            "> you said first\n\n[done: EndTurn]\n> you said second\n\n[done: EndTurn]\n> [plan mode] enabled\n");
}

// Answers a prompt with its text and a Done, and a slash command with its line on the people
// stream and no Done, as the agent's built-in commands do. Each command then keeps the agent busy
// a little longer, so a front end that ends at the end of input without waiting for what it sent
// cancels the agent before the next command is taken.
bool slow_echo(const AgentCommand& c, AgentTaskState& s) {
  if (const auto* p = std::get_if<cmd::Prompt>(&c)) {
    emit(s, ev::TokenDelta{"you said " + p->text});
    emit(s, test::done_event());
  } else if (const auto* slash = std::get_if<cmd::SlashCommand>(&c)) {
    // Delays the output a little, so that a REPL which did not wait for the command would print
    // its next marker, or end, before this text.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    emit(s, ev::HelpRequested{"ran " + slash->line});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return true;
}

TEST(Repl, PipedScriptIsServedWholeAndInOrder) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> received;
    std::string output;  // both streams, in the order written
  };
  // Slash commands print no done line here, since their script sends no Done. The REPL knows that
  // one is over by its served signal, and only then prints the marker for the next line.
  const Case cases[] = {
      {"a prompt, then a slash command",
       "hello\n/export out.md\n",
       {"hello", "/export out.md"},
       "> you said hello\n\n[done: EndTurn]\n> ran /export out.md\n"},
      {"slash commands only",
       "/status\n/export a.md\n/export b.md\n",
       {"/status", "/export a.md", "/export b.md"},
       "> ran /status\n> ran /export a.md\n> ran /export b.md\n"},
      {"prompts and slash commands mixed",
       "/status\nhello\n/export c.md\nbye\n",
       {"/status", "hello", "/export c.md", "bye"},
       "> ran /status\n> you said hello\n\n[done: EndTurn]\n> ran /export c.md\n> you said bye\n\n[done: EndTurn]\n"},
  };
  // The fault was a race: each script runs many times.
  for (const auto& c : cases) {
    // The agent's pauses last a few milliseconds, so a wrong order may show only in some runs. The
    // first run that differs ends the test and reports its number.
    for (int run_no = 0; run_no < 20; ++run_no) {
      auto log = std::make_shared<test::AgentLog>();
      test::InputPipe input(c.input);
      auto r = run(test::spawn_scripted(log, slow_echo), input, /*combined=*/true);
      ASSERT_EQ(r.ending, ReplEnding::kUser) << c.name;
      ASSERT_EQ(log->prompts(), c.received) << c.name << ", run " << run_no;
      ASSERT_EQ(r.out, c.output) << c.name << ", run " << run_no;
    }
  }
}

TEST(Repl, OnlyARealExitCommandEndsTheRepl) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> received;
  };
  // Where the received list is empty, "hello" after the exit command must not reach the agent.
  // With an argument, "/exit now" is sent on and the REPL continues, so "hello" follows it.
  const Case cases[] = {
      // Blanks around a command leave it the command, as in the full-screen UI.
      {"spaces before /exit", "  /exit\nhello\n", {}},
      {"a tab before /exit", "\t/exit\nhello\n", {}},
      {"a space after /exit", "/exit \nhello\n", {}},
      {"spaces before another command", "  /export a.md\nhello\n", {"/export a.md", "hello"}},
      {"/exit with an argument is a slash command", "/exit now\nhello\n", {"/exit now", "hello"}},
      {"/exit itself ends the REPL", "/exit\nhello\n", {}},
      {"/exit after a prompt", "hello\n/exit\nbye\n", {"hello"}},
  };
  for (const auto& c : cases) {
    for (int run_no = 0; run_no < 20; ++run_no) {
      auto log = std::make_shared<test::AgentLog>();
      test::InputPipe input(c.input);
      auto r = run(test::spawn_scripted(log, slow_echo), input);
      ASSERT_EQ(r.ending, ReplEnding::kUser) << c.name;
      ASSERT_EQ(log->prompts(), c.received) << c.name << ", run " << run_no;
    }
  }
}

TEST(Repl, InputLinesLongSplitAndUndecodable) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> prompts;
  };
  const std::string long_line(10000, 'w');
  // The bytes 0xFF and 0xFE never occur in UTF-8. Such a line acts as the end of the input:
  // neither it nor "never" is sent, yet the prompt before it is served and the ending is still the
  // user's.
  const Case cases[] = {
      {"a line longer than one read", long_line + "\nnext\n", {long_line, "next"}},
      {"a last line without a line feed", "one\ntwo", {"one", "two"}},
      {"a line that is not UTF-8 ends the input", "ok\n\xff\xfe\nnever\n", {"ok"}},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<test::AgentLog>();
    test::InputPipe input(c.input);
    auto r = run(test::spawn_scripted(log, echo), input);
    EXPECT_EQ(r.ending, ReplEnding::kUser) << c.name;
    EXPECT_EQ(log->prompts(), c.prompts) << c.name;
  }
}

TEST(Repl, CompactionProposalIsAccepted) {
  auto log = std::make_shared<test::AgentLog>();
  std::atomic<bool> accepted{false};
  auto script = [&](const AgentCommand& c, AgentTaskState& s) {
    if (std::holds_alternative<cmd::Prompt>(c)) {
      emit(s, ev::CompactProposal{"older talk", 10, 4});
      // The decision arrives on the same command channel as prompts, so the script takes it here,
      // in the middle of the turn, before it may report the compaction as applied.
      auto decision = s.commands.recv(s.cancel);
      // The kind is tested before std::get, which throws on any other command; an empty receive
      // after a cancellation leaves the flag false.
      accepted = decision && std::holds_alternative<cmd::CompactDecision>(*decision) &&
                 std::get<cmd::CompactDecision>(*decision).decision == CompactDecision::kAccept;
      emit(s, ev::CompactApplied{10, 4});
      emit(s, test::done_event());
    }
    return true;
  };
  test::InputPipe input("long chat\n");
  auto r = run(test::spawn_scripted(log, script), input);
  EXPECT_TRUE(accepted);
  EXPECT_EQ(r.err,
            "\n[compact proposal] replaces 10 earlier messages, keeps 4\nolder talk\n"
            "\n[compacted] replaced 10 earlier messages, kept 4\n\n[done: EndTurn]\n");
}

TEST(Repl, Attachments) {
  testing::TempDir dir;
  // Two by two pixels of three bytes each make the 12 bytes.
  prompt::RgbImage img{2, 2, std::vector<std::uint8_t>(12, 200)};
  testing::write_file(dir / "shot.png", prompt::encode_png(img));
  auto log = std::make_shared<test::AgentLog>();
  const std::string missing = (dir / "none.png").string();
  // The first line names a file that does not exist, the second one that does. The failed prompt
  // must not stop the REPL from serving the next.
  test::InputPipe input("look at @" + missing + " now\nsee @" + (dir / "shot.png").string() + " here\n");
  auto r = run(test::spawn_scripted(log, echo), input);
  EXPECT_NE(r.err.find("[error] not found: " + missing + "\n"), std::string::npos) << r.err;
  std::lock_guard lock(log->mu);
  ASSERT_EQ(log->commands.size(), 1u) << "the prompt with a broken attachment is not sent";
  const auto& p = std::get<cmd::Prompt>(log->commands[0]);
  // The mention is replaced by one blank, which with the blanks on either side makes three.
  EXPECT_EQ(p.text, "see   here");
  ASSERT_EQ(p.attachments.size(), 1u);
  EXPECT_EQ(p.attachments[0].width, 2u);
  EXPECT_EQ(p.attachments[0].source_path, dir / "shot.png");
}

TEST(Repl, FirstCtrlCInterruptsTheTurn) {
  // Routes SIGINT to the signal pipe again (a previous run of this test left its default action).
  ASSERT_TRUE(platform::watch_signal(SIGINT));
  // Drops signals left over from before, so that the interruption seen below comes from this
  // test's own SIGINT.
  while (platform::take_signal()) {
  }
  auto log = std::make_shared<test::AgentLog>();
  std::atomic<bool> started{false};
  auto script = [&](const AgentCommand& c, AgentTaskState& s) {
    const auto* p = std::get_if<cmd::Prompt>(&c);
    if (p == nullptr) return true;
    if (p->text != "long job") return echo(c, s);
    started = true;
    started.notify_all();
    // Waits until the turn is interrupted or the agent is cancelled. Only an interruption gives
    // the kCancelled stop reason, so "[done: Cancelled]" in the output shows that Ctrl-C reached
    // the turn and did not end the agent.
    const bool interrupted = s.interrupt.changed(s.cancel).has_value();
    emit(s, ev::Done{StopReason{interrupted ? StopReason::Kind::kCancelled : StopReason::Kind::kEndTurn, ""}});
    return true;
  };
  test::InputPipe input;
  input.write("long job\n");
  ReplOptions options;
  options.watch_interrupts = true;
  test::CapturedOutput cap;
  ReplEnding ending = ReplEnding::kAgent;
  // A second thread is needed because run_repl holds this one until the input ends. It waits for
  // `started` so that the signal arrives while the turn is running, not before the prompt was
  // taken.
  std::thread closer([&] {
    started.wait(false);
    ::kill(::getpid(), SIGINT);
    // The REPL goes on after the interrupt; the end of input then ends it.
    input.write("after\n");
    input.close_input();
  });
  test::run_bounded(
      [&] { ending = run_repl(options, test::spawn_scripted(log, script), input.fd(), cap.output()).ending; });
  // Joined before the checks, and before the pipe and the flag it uses go out of scope.
  closer.join();
  EXPECT_EQ(ending, ReplEnding::kUser);
  EXPECT_NE(cap.err().find("\n[interrupted]\n"), std::string::npos) << cap.err();
  EXPECT_NE(cap.err().find("[done: Cancelled]"), std::string::npos) << cap.err();
  EXPECT_EQ(log->prompts(), (std::vector<std::string>{"long job", "after"}));
}

}  // namespace
}  // namespace tevra::repl
