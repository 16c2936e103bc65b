/*
 * Runs real shell commands as hooks in a temporary folder and checks the outcome, the log and the
 * processes left behind. The fixture sends a command through run_hook_handler, while the
 * environment test at the end goes through hooks_run_event, because from_project sits on a matcher
 * group. What an outcome does not carry, such as process ids, input, folder and variables, the
 * commands write into files of that folder, which the test reads once the run has returned.
 */
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/async/join_thread.h"
#include "core/hooks/runner.h"
#include "core/hooks/test_log.h"
#include "core/platform/process.h"
#include "tests/support/testing/testing.h"

namespace tevra::hooks {
namespace {

using test::count_of;
using test::logged_during;
using namespace std::chrono_literals;

class CommandHookTest : public ::testing::Test {
 protected:
  // A timeout_ms of nullopt leaves the limit to the kind's default, so a test that passes it
  // relies on something else to end the run: the hook's own exit or the cancel token.
  HookRunResult run(std::string command, std::optional<std::uint64_t> timeout_ms = 10'000,
                    const HookEvent& event = hook_event::Stop{}, const HookRunner& runner = HookRunner{},
                    const async::CancelToken& cancel = async::CancelToken()) {
    hook_config::CommandHook h;
    h.command = std::move(command);
    h.timeout_ms = timeout_ms;
    return run_hook_handler(runner, h, event, common_, cancel);
  }

  // Gone, or a zombie waiting for whoever inherited it: either way it runs no more.
  static bool process_gone(pid_t pid) {
    // A killed process can take a moment to vanish, so the check repeats for up to 500 rounds of
    // 10 ms, about 5 s.
    for (int i = 0; i < 500; ++i) {
      const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
      // The state letter comes after the command name, which stands in parentheses and may contain
      // some itself, hence the search from the end: in "42 (a) b) Z 1" the last ')' is followed by
      // a space, then by 'Z' at paren + 2.
      const std::size_t paren = stat.rfind(')');
      if (stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z')) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // 0 when the hook never wrote it; callers check.
  pid_t read_pid(const char* name) {
    const std::string text = testing::read_file(dir_ / name);
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  }

  // Must stay above common_, whose initialiser uses it: members are built in declaration order.
  testing::TempDir dir_{"pavix-cmd-hook"};
  HookInvocation common_ = hook_invocation_new(dir_ / "s.jsonl", dir_.path(), std::nullopt, false, false, false);
};

TEST_F(CommandHookTest, ExitCodesAndAnswers) {
  struct Case {
    const char* command;
    HookOutcome want;
  };
  // The exit code picks the path: 0 reads stdout as the answer, 2 blocks with the trimmed stderr,
  // others give an error. So in the second case the JSON on stdout has no say and "no\n" becomes
  // "no"; in the third the blanks trim to nothing and the fixed reason stands in.
  const Case cases[] = {
      {"true", outcome::Allow{}},
      {"echo '{\"decision\":\"block\"}' ; echo no >&2; exit 2", outcome::Block{"no"}},
      {"echo '   ' >&2; exit 2", outcome::Block{"blocked by hook (exit 2)"}},
      {"exit 1", outcome::Error{"", 1}},
      {"echo '  bad thing ' >&2; exit 3", outcome::Error{"bad thing", 3}},
      {"echo '{\"decision\":\"block\",\"reason\":\"r\"}'", outcome::Block{"r"}},
      {"echo '{\"systemMessage\":\"hi\"}'", outcome::Allow{HookOutput{.system_message = "hi"}}},
  };
  for (const auto& c : cases) {
    const HookRunResult r = run(c.command);
    EXPECT_EQ(r.outcome, c.want) << c.command;
    EXPECT_EQ(r.handler_command, c.command);
  }
}

TEST_F(CommandHookTest, MissingFolderIsASpawnFailure) {
  hook_config::CommandHook h;
  h.command = "true";
  // The shell itself is found, so the code is the -1 of a failed spawn, not the 1 returned when
  // there is no bash.
  h.cwd = (dir_ / "missing").string();
  const HookRunResult r = run_hook_handler(HookRunner{}, h, hook_event::Stop{}, common_, async::CancelToken());
  const auto* error = std::get_if<outcome::Error>(&r.outcome);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, -1);
  EXPECT_TRUE(error->message.starts_with("failed to spawn hook: ")) << error->message;
}

TEST_F(CommandHookTest, PlainTextAnswerAllowsWithOneWarning) {
  HookRunResult r;
  const std::string log = logged_during([&] { r = run("echo not json"); });
  EXPECT_EQ(r.outcome, HookOutcome(outcome::Allow{}));
  EXPECT_EQ(count_of(log, "WARN tevra_core::hooks::runner: hook stdout JSON parse failed; treating as allow"), 1u)
      << log;
}

TEST_F(CommandHookTest, InputEnvironmentAndFolder) {
  testing::ScopedEnv host("PAVIX_HOST_CHANNEL_CMD", "secret-channel");
  testing::ScopedEnv managed("PAVIX_MANAGED_DIR", "/from/agent");
  std::filesystem::create_directories(dir_ / "sub");
  // cat returns only at the end of its input, so the script gets past it only if the runner closes
  // the pipe after the last byte. The form ${X-unset} prints "unset" for a missing variable but an
  // empty line for an empty one, which tells removal from blanking.
  const std::string script =
      "cat > input.json; pwd > pwd.txt; echo \"${PAVIX_HOST_CHANNEL_CMD-unset}\" > host.txt; "
      "echo \"${PAVIX_MANAGED_DIR-unset}\" > managed.txt";
  const hook_event::UserPromptSubmit event{"hello"};

  ASSERT_EQ(run(script, 10'000, event).outcome, HookOutcome(outcome::Allow{}));
  std::string want;
  ASSERT_TRUE(hook_input_to_json(common_, event, want).has_value());
  EXPECT_EQ(testing::read_file(dir_ / "input.json"), want);
  EXPECT_EQ(testing::read_file(dir_ / "pwd.txt"), dir_.path().string() + "\n");
  EXPECT_EQ(testing::read_file(dir_ / "host.txt"), "unset\n");
  EXPECT_EQ(testing::read_file(dir_ / "managed.txt"), "unset\n");

  // The test's own environment still says "/from/agent" here, so the runner's value has to replace
  // it.
  HookRunner with_managed;
  with_managed.managed_dir = "/etc/managed";
  hook_config::CommandHook in_sub;
  in_sub.command = "pwd > ../pwd2.txt; echo \"$PAVIX_MANAGED_DIR\" > ../managed2.txt";
  in_sub.cwd = (dir_ / "sub").string();
  ASSERT_EQ(run_hook_handler(with_managed, in_sub, event, common_, async::CancelToken()).outcome,
            HookOutcome(outcome::Allow{}));
  EXPECT_EQ(testing::read_file(dir_ / "pwd2.txt"), (dir_ / "sub").string() + "\n");
  EXPECT_EQ(testing::read_file(dir_ / "managed2.txt"), "/etc/managed\n");
}

TEST_F(CommandHookTest, SleepingHookTimesOutAndItsProcessesAreGone) {
  // The final wait keeps the shell alive past its limit with sleep as a second process; both pids
  // are checked because stopping the shell alone would leave sleep running.
  HookRunResult r;
  const std::string log = test::logged_during(
      [&] { r = run("sleep 30 & echo $! > bg.pid; echo $$ > sh.pid; wait", 1000); });
  EXPECT_EQ(r.outcome, HookOutcome(outcome::Timeout{}));
  // The limit it ran into travels with the result, and the log names the hook.
  EXPECT_EQ(r.limit_ms, 1000u);
  EXPECT_NE(log.find("hook stopped at its time limit event=\"Stop\" handler=\"sleep 30 & echo $! > bg.pid; echo $$ > "
                     "sh.pid; wait\" limit_ms=1000"),
            std::string::npos)
      << log;
  ASSERT_GT(read_pid("sh.pid"), 0);
  ASSERT_GT(read_pid("bg.pid"), 0);
  EXPECT_TRUE(process_gone(read_pid("sh.pid")));
  EXPECT_TRUE(process_gone(read_pid("bg.pid")));
}

// A hook that starts something in the background and exits: what it started inherits the
// outputs, and may hold them for good. Once the hook has exited the run waits a short grace for
// them, then answers with what the hook wrote and stops its strays; it does not wait for the
// time limit (none: the kind's default of a minute), and a limit shorter than the grace does not
// make the answer of a hook that exited in time a time-out.
TEST_F(CommandHookTest, HookLeavingAChildOnItsOutputsEndsAfterAGrace) {
  struct Case {
    const char* command;
    HookOutcome want;
  };
  const std::vector<Case> cases = {
      {"sleep 60 & echo $! > bg.pid; echo '{\"reason\":\"kept\"}'", outcome::Allow{HookOutput{.reason = "kept"}}},
      {"sleep 60 & echo $! > bg.pid; echo held >&2; exit 2", outcome::Block{"held"}},
      {"sleep 60 & echo $! > bg.pid; exit 3", outcome::Error{"", 3}},
  };
  for (const auto& c : cases) {
    // 700 ms is less than the 2 s output grace: the shell exits at once, sleep holds the outputs,
    // and the run ends about 2 s later, past the limit yet with the hook's answer.
    for (const std::optional<std::uint64_t> limit :
         {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(700)}) {
      SCOPED_TRACE(std::string(c.command) + (limit ? " (limit 700 ms)" : ""));
      // A file left by the previous round could hand read_pid an old pid that is already dead.
      std::filesystem::remove(dir_ / "bg.pid");
      const auto started = std::chrono::steady_clock::now();
      const HookRunResult r = run(c.command, limit);
      EXPECT_EQ(r.outcome, c.want);
      // The bound sits between the 2 s grace and the 60 s of the sleep.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "waited for the child, not the hook";
      ASSERT_GT(read_pid("bg.pid"), 0);
      EXPECT_TRUE(process_gone(read_pid("bg.pid")));
    }
  }
  // A child that let go of the outputs is left alone.
  const HookRunResult r = run("sleep 60 > /dev/null 2>&1 & echo $! > free.pid", std::nullopt);
  EXPECT_EQ(r.outcome, HookOutcome(outcome::Allow{}));
  // Has to come before the kills: pid 0 means the caller's own process group, so SIGKILL would end
  // the test program itself.
  ASSERT_GT(read_pid("free.pid"), 0);
  EXPECT_EQ(::kill(read_pid("free.pid"), 0), 0) << "still running";
  ::kill(read_pid("free.pid"), SIGKILL);
}

TEST_F(CommandHookTest, HookIgnoringLargeInputStillTimesOut) {
  // 1 MiB exceeds the default pipe buffer on Linux (64 KiB), so the writing stalls with input left
  // over while the deadline must still be noticed.
  const hook_event::UserPromptSubmit big{std::string(1 << 20, 'x')};
  const HookRunResult r = run("echo $$ > sh.pid; sleep 30", 1000, big);
  EXPECT_EQ(r.outcome, HookOutcome(outcome::Timeout{}));
  ASSERT_GT(read_pid("sh.pid"), 0);
  EXPECT_TRUE(process_gone(read_pid("sh.pid")));
}

TEST_F(CommandHookTest, HookExitingWithoutReadingGoesOn) {
  const hook_event::UserPromptSubmit big{std::string(1 << 20, 'x')};
  HookRunResult r;
  // Once the reader is gone the write fails; the runner then counts the input as written and
  // closes the pipe, hence a single warning.
  const std::string log = logged_during([&] { r = run("echo '{\"reason\":\"kept\"}'", 10'000, big); });
  EXPECT_EQ(r.outcome, HookOutcome(outcome::Allow{HookOutput{.reason = "kept"}}));
  EXPECT_EQ(count_of(log, "WARN tevra_core::hooks::runner: failed to write hook stdin"), 1u) << log;
}

TEST_F(CommandHookTest, CancelKillsTheGroup) {
  async::CancelToken cancel;
  async::JoinThread canceller("cancel-hook", [&] {
    // The rename makes bg.pid appear with its number already inside, so existence is enough to go
    // on. Without it the loop gives up after about 5 s and cancels anyway.
    for (int i = 0; i < 1000 && !std::filesystem::exists(dir_ / "bg.pid"); ++i) std::this_thread::sleep_for(5ms);
    cancel.cancel();
  });
  const HookRunResult r = run("sleep 30 & echo $! > bg.pid.tmp; mv bg.pid.tmp bg.pid; wait", std::nullopt,
                              hook_event::Stop{}, HookRunner{}, cancel);
  canceller.join();
  EXPECT_EQ(r.outcome, HookOutcome(outcome::Error{"hook cancelled", -1}));
  ASSERT_GT(read_pid("bg.pid"), 0);
  EXPECT_TRUE(process_gone(read_pid("bg.pid")));
}

}  // namespace
}  // namespace tevra::hooks

namespace tevra::hooks {
namespace {

// A project's hook runs without what secrets.env put into our environment; the user's keeps it.
TEST(ProjectHookEnvironment, LeavesOutTheSecretsEnvValues) {
  testing::TempDir dir("pavix-hook-env");
  testing::ScopedEnv secret("PAVIX_HOOK_TEST_SECRET", "s3cret");
  testing::ScopedEnv plain("PAVIX_HOOK_TEST_PLAIN", "visible");
  platform::set_secret_env_names({"PAVIX_HOOK_TEST_SECRET"});
  // Clears the list even when the ASSERT below returns early, so the name does not reach later
  // tests.
  struct Restore {
    ~Restore() { platform::set_secret_env_names({}); }
  } restore;
  auto group = [&](const std::string& name, bool from_project) {
    hook_config::HookMatcherGroup g;
    g.hooks.push_back(
        hook_config::CommandHook{"echo \"${PAVIX_HOOK_TEST_SECRET-unset} $PAVIX_HOOK_TEST_PLAIN\" > " + name});
    g.from_project = from_project;
    return g;
  };
  hook_config::HooksConfig config;
  config.events["Stop"] = {group("user.txt", false), group("project.txt", true)};
  const HookInvocation common = hook_invocation_new(dir / "s.jsonl", dir.path(), std::nullopt, false, false, false);
  const auto results = hooks_run_event(hook_runner_new(config), common, hook_event::Stop{}, async::CancelToken());
  ASSERT_EQ(results.size(), 2u);
  // The plain variable shows up in both files, so a project's hook loses the listed name, not its
  // whole environment.
  EXPECT_EQ(testing::read_file(dir / "user.txt"), "s3cret visible\n");
  EXPECT_EQ(testing::read_file(dir / "project.txt"), "unset visible\n");
}

}  // namespace
}  // namespace tevra::hooks
