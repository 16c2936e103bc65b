/*
 * Checks the helpers for session ids and project names directly, then runs whole sessions through
 * run_interactive with a scripted agent in place of a real one. The kind of descriptors passed in
 * picks the front end: pipes lead to the line-mode REPL, a pseudo-terminal on both input and
 * output leads to the full-screen UI. Each run types its own exit or reaches the end of input, and
 * the captured output is examined only after run_interactive has returned.
 */
#include "cli/session/interactive_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <atomic>
#include <thread>

#include "ui/repl/test_support.h"

namespace tevra::cli {
namespace {

using namespace agent;
using namespace protocol;
namespace test = repl::test;

TEST(Interactive, SessionIdOfTheLogPath) {
  EXPECT_EQ(session_id_of("/h/.pavix/sessions/ab12/20260301-101010-abcd.jsonl"), "20260301-101010-abcd");
  EXPECT_EQ(session_id_of("disabled-session.jsonl"), std::nullopt);
  EXPECT_EQ(session_id_of(""), std::nullopt);
  // The bytes 0xff and 0xfe can never occur in UTF-8, so this stem yields no id instead of a
  // resume hint with broken text.
  EXPECT_EQ(session_id_of(std::string("/s/\xff\xfe.jsonl")), std::nullopt);
}

TEST(Interactive, EffectiveProject) {
  struct Case {
    const char* name;
    std::optional<std::string> configured;
    ProjectList list;
    std::optional<std::string> key;
    std::optional<std::string> display;
  };
  // With this list, a configured "p2" overrides the current "p1" and shows "Beta", while "zz"
  // matches no entry and so serves as its own display name.
  const ProjectList alpha{{{"p1", "Alpha"}, {"p2", "Beta"}}, "p1"};
  const Case cases[] = {
      {"the list's current", std::nullopt, alpha, "p1", "Alpha"},
      {"an empty display name shows the key", std::nullopt, {{{"p1", ""}}, "p1"}, "p1", "p1"},
      {"the configured key wins", "p2", alpha, "p2", "Beta"},
      {"a configured key not in the list", "zz", alpha, "zz", "zz"},
      {"no key and no list", std::nullopt, {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string> key, display;
    resolve_project(c.configured, c.list, key, display);
    EXPECT_EQ(key, c.key) << c.name;
    EXPECT_EQ(display, c.display) << c.name;
  }
}

TEST(Interactive, RunsTheReplAndPrintsTheResumeHint) {
  auto log = std::make_shared<test::AgentLog>();
  // A pipe is not a terminal, so fullscreen_possible is false and the REPL reads these two lines.
  test::InputPipe input("hello\n/exit\n");
  test::CapturedOutput cap;
  CommandSender published;
  InteractiveInputs in;
  const std::filesystem::path session_log = "/h/.pavix/sessions/ab12/s-123.jsonl";
  in.context.session_path = session_log;
  in.spawn = [&] {
    return test::spawn_scripted(
        log,
        [](const AgentCommand& c, AgentTaskState& s) {
          if (std::holds_alternative<cmd::Prompt>(c)) {
            test::emit(s, ev::TokenDelta{"hi"});
            test::emit(s, test::done_event());
          }
          return true;
        },
        {}, session_log);
  };
  // The slot's copy reaches the spawned agent: what is sent through it arrives before any prompt.
  in.publish_command_sender = [&](const CommandSender& tx) {
    published = tx;
    // run_interactive publishes the sender right after spawn and before a front end starts, which
    // is why the Noop must be the first command in the log.
    ASSERT_TRUE(published.send(cmd::Noop{}));
  };
  in.repl.watch_interrupts = false;
  in.input_fd = input.fd();
  in.output_fd = cap.out_fd();
  in.error_fd = cap.err_fd();
  std::expected<int, std::string> result;
  test::run_bounded([&] { result = run_interactive(std::move(in)); });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 0);
  // The first marker is followed by the streamed "hi"; the second waits for the "/exit" line,
  // which prints nothing of its own.
  EXPECT_EQ(cap.out(), "> hi\n> \n") << "the last marker's line is ended";
  EXPECT_EQ(cap.err(), "\n[done: EndTurn]\nResume this session with:\n  pavix --session s-123\n");
  EXPECT_EQ(log->prompts(), std::vector<std::string>{"hello"});
  std::lock_guard lock(log->mu);
  ASSERT_FALSE(log->commands.empty());
  EXPECT_TRUE(std::holds_alternative<cmd::Noop>(log->commands.front()));
}

TEST(Interactive, ResumeHintNamesTheSessionCurrentAtTheEnd) {
  struct Case {
    const char* name;
    std::string input;
    std::string hinted;
  };
  const Case cases[] = {
      {"no clear", "hello\n/exit\n", "s-old"},
      {"a clear starts a new log", "hello\n/clear\n/exit\n", "s-new"},
      {"a clear then end of input", "/clear\n", "s-new"},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<test::AgentLog>();
    test::InputPipe input(c.input);
    test::CapturedOutput cap;
    InteractiveInputs in;
    const std::filesystem::path session_log = "/h/.pavix/sessions/ab12/s-old.jsonl";
    // This path stays "s-old" for the whole run; the hint can only say "s-new" if it is read from
    // the handle's writer after the front end ends.
    in.context.session_path = session_log;
    in.spawn = [&] {
      return test::spawn_scripted(
          log,
          [](const AgentCommand& command, AgentTaskState& s) {
            const auto* slash = std::get_if<cmd::SlashCommand>(&command);
            if (slash != nullptr && slash->line == "/clear") {
              // As the agent's clear does: a new log swapped in under the writer's lock.
              s.session_writer->locked([](session::SessionWriter& w) {
                // Only the path matters here: -1 is no open descriptor, so the swapped-in writer
                // has no log file behind it.
                w = session::SessionWriter::adopt(-1, "/h/.pavix/sessions/ab12/s-new.jsonl");
              });
            } else if (std::holds_alternative<cmd::Prompt>(command)) {
              test::emit(s, test::done_event());
            }
            return true;
          },
          {}, session_log);
    };
    in.repl.watch_interrupts = false;
    in.input_fd = input.fd();
    in.output_fd = cap.out_fd();
    in.error_fd = cap.err_fd();
    test::run_bounded([&] { ASSERT_TRUE(run_interactive(std::move(in))); });
    // Only the end is compared, because the prompts of some cases put their own done lines on the
    // error stream first.
    EXPECT_TRUE(cap.err().ends_with("Resume this session with:\n  pavix --session " + c.hinted + "\n"))
        << c.name << ": " << cap.err();
  }
}

TEST(Interactive, ATerminalGetsTheFullScreenUiAndADisabledSessionNoHint) {
  // A pseudo-terminal on standard input and output: the full-screen UI runs there.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // The slave side can be opened only after grantpt and unlockpt; O_NOCTTY keeps it from becoming
  // the test process's controlling terminal.
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  winsize ws{};
  // A new pseudo-terminal has no useful size of its own, so the UI is given 80 columns by 24 rows
  // to lay out in.
  ws.ws_col = 80;
  ws.ws_row = 24;
  ASSERT_EQ(::ioctl(slave, TIOCSWINSZ, &ws), 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  // The UI's output is drained, so its writes never fill the pty; "/exit" is typed once the
  // composer shows (typed earlier, the terminal's line discipline would turn Enter into Ctrl+J).
  std::string screen;
  std::atomic<bool> stop{false};
  // Between here and the join no ASSERT may be used: its early return would destroy a joinable
  // thread and terminate the process. The thread alone touches the screen text until it is joined,
  // so that string needs no lock.
  std::thread drain([&] {
    char buf[4096];
    bool typed = false;
    while (true) {
      // Once the run has ended, whatever it wrote last is still read before the thread stops.
      const bool ending = stop.load();
      pollfd p{master, POLLIN, 0};
      // While the UI runs, the 20 ms timeout lets the loop notice the stop flag; after that a zero
      // timeout reads what is left and ends at the first empty poll.
      if (::poll(&p, 1, ending ? 0 : 20) <= 0) {
        if (ending) break;
        continue;
      }
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0 && ending) break;
      if (n > 0) screen.append(buf, static_cast<std::size_t>(n));
      // The search covers everything received so far, so a text split over two reads is still
      // found, and the flag keeps "/exit" from being typed twice.
      if (!typed && screen.find("Type a task") != std::string::npos) {
        typed = true;
        const std::string keys = "/exit\r";
        [[maybe_unused]] ssize_t w = ::write(master, keys.data(), keys.size());
      }
    }
  });

  auto log = std::make_shared<test::AgentLog>();
  test::CapturedOutput cap;
  InteractiveInputs in;
  // This stem gives no session id at the start, and run_interactive then prints no hint whatever
  // path the writer holds at the end.
  in.context.session_path = "disabled-session.jsonl";
  in.spawn = [&] { return test::spawn_scripted(log, [](const AgentCommand&, AgentTaskState&) { return true; }); };
  in.repl.watch_interrupts = false;
  // The UI gets this lookup as its environment, with a single variable set, so the settings of the
  // machine running the test do not come through it.
  in.tui.env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "PAVIX_FULLSCREEN") return std::string("1");
    return std::nullopt;
  };
  in.input_fd = slave;
  in.output_fd = slave;
  in.error_fd = cap.err_fd();
  std::expected<int, std::string> result;
  test::run_bounded([&] { result = run_interactive(std::move(in)); });
  // Set only once the UI has returned, so the thread's last reads include the sequence that leaves
  // the alternate screen.
  stop = true;
  drain.join();
  EXPECT_TRUE(result) << result.error();
  EXPECT_EQ(cap.err(), "") << "no line-mode notice, and no hint for a disabled session";
  EXPECT_NE(screen.find("\x1b[?1049h"), std::string::npos) << "the full-screen UI drew on the alternate screen";
  EXPECT_NE(screen.find("\x1b[?1049l"), std::string::npos) << "and left it";
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  // The local flags hold canonical input and echo, which a full-screen UI turns off and a shell
  // needs back.
  EXPECT_EQ(after.c_lflag, before.c_lflag) << "the terminal modes are back";
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace tevra::cli
