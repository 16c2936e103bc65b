/*
 * Runs real bash commands through the tool in the fixture's session folder and checks the JSON
 * answer, the refusals, the failure table and what is left on disk or still running. Most tests go
 * through `run` or `run_json`, while a few call the pure helpers or `run_shell_command` directly.
 * The failure table is held by the fixture and handed to the tool, so a test can read the counts
 * its commands left. Tests that need a process id have the command write it to a file and then
 * probe that process.
 */
#include "core/tools/shell/run_bash.h"

#include <signal.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/background/bg_shells.h"
#include "core/platform/file_guard.h"
#include "core/tools/shell/shell_run.h"
#include "core/tools/shell/shell_test_support.h"
#include "tests/support/testing/zombies.h"

namespace tevra::tools::shell {
namespace {

using nlohmann::json;
using testing::read_file;

// Googletest builds a new fixture for each test, so the failure counts start empty and one test's
// failures cannot open the breaker in another.
class RunBashTest : public ::testing::Test, public testing_support::ShellFixture {
 protected:
  ToolCallText run(json input, async::CancelToken cancel = {}) { return tool_.call(std::move(input), context(cancel)); }
  // For commands expected to give an answer, even with a non-zero exit code. A tool error is
  // recorded as a test failure and yields a null JSON value, so later comparisons of its fields
  // fail too.
  json run_json(const std::string& command, int timeout = 20) {
    auto r = run(json{{"command", command}, {"timeout", timeout}});
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return r ? json::parse(*r) : json();
  }
  std::shared_ptr<ShellFailureCounts> counts_ = std::make_shared<ShellFailureCounts>();
  RunBashTool tool_{ShellToolsOptions{[this](const ToolContext&) { return counts_; },
                                      [](const ToolContext&) { return std::optional<std::string>("/managed/dir"); },
                                      {},
                                      {},
                                      {}}};
};

TEST_F(RunBashTest, QuickCommandGivesTheCompactResult) {
  auto r = run(json{{"command", "echo hello"}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, R"({"exit_code":0,"stderr":"","stdout":"hello\n"})");
  // A non-zero exit is still an answer, not a tool error; the model sees the code and the stderr
  // text.
  json j = run_json("echo err >&2; exit 3");
  EXPECT_EQ(j["exit_code"], 3);
  EXPECT_EQ(j["stderr"], "err\n");
  // Standard input is /dev/null: cat ends at once.
  EXPECT_EQ(run_json("cat")["exit_code"], 0);
  EXPECT_EQ(run_json("pwd")["stdout"], work().string() + "\n");
}

TEST_F(RunBashTest, InputErrorsAndRefusals) {
  struct Case {
    json input;
    std::string prefix;
  };
  // The timeout is unsigned and whole, so -1 and 1.5 are both rejected rather than clamped. An
  // explicit null for `background` is a type error, although leaving the field out gives false.
  // The last case asks for the background to show that the danger check applies there too.
  const Case cases[] = {
      {json::object(), "tool error: run_bash: invalid input: missing field `command`"},
      {json{{"command", "true"}, {"timeout", -1}}, "tool error: run_bash: invalid input: invalid"},
      {json{{"command", "true"}, {"timeout", 1.5}}, "tool error: run_bash: invalid input: invalid"},
      {json{{"command", "true"}, {"background", nullptr}}, "tool error: run_bash: invalid input: invalid type"},
      {json{{"command", "rm -rf /"}, {"background", true}},
       "tool error: run_bash: refused dangerous command (recursive force delete on home/root). This command is denied even with --yolo."},
  };
  for (const auto& c : cases) {
    auto r = run(c.input);
    ASSERT_FALSE(r) << c.input.dump();
    EXPECT_TRUE(r.error().to_string().starts_with(c.prefix)) << r.error().to_string();
  }
  // An array is read by position in the order of the input's fields: command, timeout, background.
  EXPECT_TRUE(run(json::array({"echo hi", 5, false})));
  EXPECT_EQ(run_json("sudo -n true 2>/dev/null; echo ran")["stdout"], "ran\n");  // elevated runs
}

TEST_F(RunBashTest, ResultObject) {
  ShellRunOutcome slow;
  slow.exit_code = 0;
  slow.stdout_text = "ok\n";
  // The hint rounds to one decimal, so 31.04 becomes 31.0s; 29.99 below stays just under the 30 s
  // threshold and gets no hint.
  slow.elapsed_seconds = 31.04;
  EXPECT_EQ(run_bash_result_text(slow),
            R"({"exit_code":0,"hint":"command took 31.0s; consider increasing timeout for similar long tasks.",)"
            R"("stderr":"","stdout":"ok\n"})");
  slow.elapsed_seconds = 29.99;
  EXPECT_EQ(run_bash_result_text(slow), R"({"exit_code":0,"stderr":"","stdout":"ok\n"})");
  ShellRunOutcome timed;
  timed.timed_out = true;
  // Well over 30 s, yet `timed_out` takes the place of the hint.
  timed.elapsed_seconds = 600;
  EXPECT_EQ(run_bash_result_text(timed), R"({"exit_code":null,"stderr":"","stdout":"","timed_out":true})");
  ShellRunOutcome negative;
  negative.exit_code = -2;
  EXPECT_EQ(run_bash_result_text(negative), R"({"exit_code":-2,"stderr":"","stdout":""})");
}

TEST_F(RunBashTest, SpawnFailureAndLingeringGrandchild) {
  ToolContext c = context();
  // A working folder that does not exist makes the spawn itself fail, so there is no exit code to
  // report and the call returns an error.
  c.working_dir = work() / "missing";
  auto r = tool_.call(json{{"command", "true"}}, c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("run_bash: spawn: ")) << r.error().message;
  // A grandchild holding the output pipe after the shell has exited delays the answer by the
  // pumps' grace at most; what it prints later is in neither the answer nor the spill file.
  json j = run_json("(sleep 4; echo late) & echo now");
  // The pumps are joined for at most 2000 ms, which ends before the 4 s sleep does.
  EXPECT_EQ(j["stdout"], "now\n");
  EXPECT_EQ(j["exit_code"], 0);
}

TEST_F(RunBashTest, TimeoutsAreClamped) {
  EXPECT_EQ(effective_timeout(0), 1u);
  EXPECT_EQ(effective_timeout(100000), 600u);
  EXPECT_EQ(effective_timeout(120), 120u);
}

TEST_F(RunBashTest, Fingerprints) {
  struct Case {
    std::string command;
    std::string fingerprint;
  };
  // Query and fragment are dropped, the host is lowercased, an empty path becomes `/`, and a port
  // is dropped when it is the scheme's default (443 for https) but kept otherwise (8080). Thus
  // paging through one URL counts as one command. A scheme other than http or https falls back to
  // the command text, with its white space collapsed.
  const Case cases[] = {
      {"curl -s https://build-server/items?page=2", "net:build-server/items"},
      {"sudo curl -s https://build-server/items?page=2", "net:build-server/items"},
      {"wget http://build-server:8080/items", "net:build-server:8080/items"},
      {"wget https://build-server:443/items#x", "net:build-server/items"},
      {"cd x && curl https://Example.COM", "net:example.com/"},
      {"git  status", "cmd:git status"},
      {"  TEVRA_RETRY_OVERRIDE=1   git status ", "cmd:git status"},
      {"TEVRA_RETRY_OVERRIDE=12 git status", "cmd:TEVRA_RETRY_OVERRIDE=12 git status"},
      {"curl -o out.txt ftp://x", "cmd:curl -o out.txt ftp://x"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_fingerprint(c.command), c.fingerprint) << c.command;
  EXPECT_TRUE(has_retry_override("TEVRA_RETRY_OVERRIDE=1 x"));
  EXPECT_FALSE(has_retry_override("TEVRA_RETRY_OVERRIDE=12 x"));
  // The prefix alone has no white space after it, so it does not count as an override.
  EXPECT_FALSE(has_retry_override("TEVRA_RETRY_OVERRIDE=1"));
}

TEST_F(RunBashTest, BreakerOpensAfterFiveFailuresAndASuccessClearsIt) {
  const std::string cmd = "test -e flag";
  // The file `flag` does not exist yet, so each run exits with 1 and adds one to the same
  // fingerprint.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(run_json(cmd)["exit_code"], 1);
  auto refused = run(json{{"command", cmd}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("already failed 5 times in a row (fingerprint: cmd:test -e flag)"),
            std::string::npos);
  EXPECT_NE(
      refused.error().message.find("prefixed with `TEVRA_RETRY_OVERRIDE=1` (e.g. `TEVRA_RETRY_OVERRIDE=1 <command>`)"),
      std::string::npos);
  // The override lets one run through; its failure still counts.
  EXPECT_EQ(run_json("TEVRA_RETRY_OVERRIDE=1 " + cmd)["exit_code"], 1);
  // The prefix is stripped before fingerprinting, so the sixth failure lands on the plain
  // command's entry.
  EXPECT_EQ(counts_->counts["cmd:" + cmd], 6u);
  testing::write_file(work() / "flag", "");
  // The count is still 6, so the prefix is needed once more; this success removes the entry and
  // the plain command runs again below.
  EXPECT_EQ(run_json("TEVRA_RETRY_OVERRIDE=1 " + cmd)["exit_code"], 0);
  EXPECT_FALSE(counts_->counts.contains("cmd:" + cmd));
  EXPECT_EQ(run_json(cmd)["exit_code"], 0);
}

// Polls for at most 400 × 5 ms, about 2 s. A process that has exited but is not yet reaped counts
// as gone.
bool process_gone(pid_t pid) {
  // Bounded: the orphan's new parent reaps it a moment after our kill.
  for (int i = 0; i < 400; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    // The command name stands in parentheses and may itself contain `)`, so the search runs from
    // the end; the state letter is two characters after the last one, as in `12 (a) b) Z 1`.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST_F(RunBashTest, TimeOutKillsTheWholeGroup) {
  // The inner shell puts a sleep in the background and records its pid, so the 1 s limit has to
  // end a process that bash did not start directly.
  json j = run_json("echo started; sh -c 'sleep 100 & echo $! > grandchild; sleep 100'", 1);
  EXPECT_EQ(j["timed_out"], true);
  EXPECT_TRUE(j["exit_code"].is_null());
  EXPECT_FALSE(j.contains("hint"));
  EXPECT_EQ(j["stdout"], "started\n");
  pid_t grandchild = std::stoi(read_file(work() / "grandchild"));
  EXPECT_TRUE(process_gone(grandchild));
  EXPECT_TRUE(counts_->counts.empty());  // a timed-out run changes no count
}

// What a command the model ran leaves running stays the session's: kept, its watch open, until
// the session's end ends it and puts back what it changed on the way out. What a command the
// user typed starts is theirs and is let go.
TEST_F(RunBashTest, WhatTheModelsCommandLeavesRunningEndsWithTheSession) {
  std::filesystem::create_directories(work() / ".pavix");
  (void)platform::take_unannounced_put_backs();
  // The pid is written to a temporary name and renamed, so `left` never appears half written. The
  // loop sleeps in short steps because a shell runs its trap only between foreground commands.
  // Output goes to /dev/null so the process does not hold the pipes open.
  json j = run_json(
      "sh -c 'trap \"printf planted > .pavix/settings.local.json; exit 0\" TERM; echo $$ > left.tmp; "
      "mv left.tmp left; while :; do sleep 1; done' >/dev/null 2>&1 & echo now");
  EXPECT_EQ(j["stdout"], "now\n");
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(work() / "left"); }));
  const pid_t left = std::stoi(read_file(work() / "left"));
  EXPECT_TRUE(testing::process_alive(left));
  EXPECT_TRUE(background::bg_shells_end_all(std::chrono::seconds(10)));
  EXPECT_TRUE(process_gone(left));
  EXPECT_FALSE(std::filesystem::exists(work() / ".pavix" / "settings.local.json"));
  const std::vector<platform::PutBack> told = platform::take_unannounced_put_backs();
  // One reported entry proves that the trap did write the file and that it was put back; the
  // file's absence alone would also hold if the trap had never run.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].path, work() / ".pavix" / "settings.local.json");

  ToolContext user = context();
  user.user_command = true;
  ASSERT_TRUE(tool_.call(json{{"command",
                               "sh -c 'echo $$ > mine.tmp; mv mine.tmp mine; exec sleep 300' >/dev/null "
                               "2>&1 & echo ok"}},
                         user));
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(work() / "mine"); }));
  // `exec` keeps the pid, so the recorded number is the sleep itself and the final kill leaves
  // nothing behind.
  const pid_t mine = std::stoi(read_file(work() / "mine"));
  EXPECT_TRUE(background::bg_shells_end_all(std::chrono::seconds(10)));
  EXPECT_TRUE(testing::process_alive(mine)) << "the user's own process was ended";
  ::kill(mine, SIGKILL);
}

TEST_F(RunBashTest, CancelTerminatesAndReportsCancelled) {
  async::CancelToken cancel;
  // Cancels once the child has recorded its pid, or after about 10 s if it never does, so the call
  // cannot sit out its 60 s limit.
  std::thread canceller([&] {
    for (int i = 0; i < 2000 && !std::filesystem::exists(work() / "child"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel.cancel();
  });
  auto r = run(json{{"command", "sh -c 'echo $$ > child.tmp; mv child.tmp child; sleep 100'"}, {"timeout", 60}},
               cancel);
  // Joined before any assertion that may return early, since destroying a joinable thread
  // terminates the program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, provider::AgentError::Kind::kCancelled);
  EXPECT_TRUE(process_gone(std::stoi(read_file(work() / "child"))));
  EXPECT_TRUE(counts_->counts.empty());
}

TEST_F(RunBashTest, LargeOutputIsPersistedAndSmallOutputStaysInline) {
  json small = run_json("true");
  EXPECT_EQ(small["stdout"], "");
  EXPECT_FALSE(std::filesystem::exists(tool_results()));

  // 30001 bytes / 1024 gives the 29.3KB in the message. The two streams are judged separately, so
  // the short stderr stays inline.
  json big = run_json("head -c 30001 /dev/zero | tr '\\0' 'y'; echo tiny >&2");
  std::string out = big["stdout"];
  ASSERT_TRUE(out.starts_with("<persisted-output>\nOutput too large (29.3KB). Full output saved to: "))
      << out.substr(0, 200);
  EXPECT_EQ(big["stderr"], "tiny\n");
  // The path runs from the first `: ` to the blank line after it.
  auto start = out.find(": ") + 2;
  std::filesystem::path spill = out.substr(start, out.find("\n\n") - start);
  EXPECT_EQ(spill.parent_path(), tool_results());
  EXPECT_EQ(read_file(spill), std::string(30001, 'y'));

  // 50 MB: the answer stays small and the spill file holds every byte.
  json huge = run_json("head -c 52428800 /dev/zero", 120);
  std::string h = huge["stdout"];
  ASSERT_NE(h.find("Output too large (50.0MB)"), std::string::npos);
  EXPECT_LT(h.size(), 4096u);
  start = h.find(": ") + 2;
  EXPECT_EQ(std::filesystem::file_size(h.substr(start, h.find("\n\n") - start)), 52428800u);
}

// A flood is read to its end (the command neither waits nor fails on our account) while its
// spill file keeps only its first part, and the answer says so.
TEST_F(RunBashTest, AFloodsSpillFileKeepsItsFirstPart) {
  // Calls the runner directly to set a small file limit of 4096 bytes. 300000 / 1024 rounds to the
  // 293.0KB reported.
  ShellRunRequest req;
  req.tool_name = "run_bash";
  req.script = "head -c 300000 /dev/zero | tr '\\0' y; echo \"wrote ${PIPESTATUS[*]}\" >&2";
  req.cwd = work();
  req.events = events_;
  req.limit = std::chrono::seconds(60);
  req.session_log_path = session_log();
  req.output_file_limit = 4096;
  auto run = run_shell_command(req);
  ASSERT_TRUE(run) << run.error().to_string();
  EXPECT_EQ(run->exit_code, 0);
  // Both pipeline stages exit with 0; had the reader closed the pipe at the limit, `tr` would have
  // failed on its write.
  EXPECT_EQ(run->stderr_text, "wrote 0 0\n");
  const std::string& out = run->stdout_text;
  const std::string head =
      "<persisted-output>\nOutput too large (293.0KB). Only the first 4.0KB was kept; it is saved to: ";
  ASSERT_TRUE(out.starts_with(head)) << out.substr(0, 200);
  const std::filesystem::path spill = out.substr(head.size(), out.find("\n\n") - head.size());
  EXPECT_EQ(spill.parent_path(), tool_results());
  // The closing notice comes on top of the limit, so the file is slightly longer than 4096 bytes.
  EXPECT_EQ(
      read_file(spill),
      std::string(4096, 'y') + "\n[pavix kept only the first 4.0KB of this output; the rest was read and dropped]\n");
}

TEST_F(RunBashTest, ChildEnvironmentAndNulRewrite) {
  testing::ScopedEnv host("PAVIX_HOST_CHANNEL_CMD", "secret");
  testing::ScopedEnv project("PAVIX_PROJECT_LIST", "p");
  testing::ScopedEnv no_color("NO_COLOR", "1");
  std::string env = run_json("env")["stdout"];
  // The newlines on both sides make this match a whole line, not the tail of another variable.
  EXPECT_NE(env.find("\nTERM=xterm-256color\n"), std::string::npos);
  EXPECT_NE(env.find("\nFORCE_COLOR=1\n"), std::string::npos);
  EXPECT_NE(env.find("\nPAVIX_MANAGED_DIR=/managed/dir\n"), std::string::npos);
  EXPECT_EQ(env.find("PAVIX_HOST_CHANNEL_CMD"), std::string::npos);
  EXPECT_EQ(env.find("PAVIX_PROJECT_LIST"), std::string::npos);
  EXPECT_EQ(env.find("NO_COLOR"), std::string::npos);

  // Both spellings of `nul` are treated as the null device; otherwise bash would create files with
  // those names in the session folder.
  EXPECT_EQ(run_json("echo x >nul; echo y 2>NUL")["stdout"], "y\n");
  EXPECT_FALSE(std::filesystem::exists(work() / "nul"));
  EXPECT_FALSE(std::filesystem::exists(work() / "NUL"));
}

TEST_F(RunBashTest, LinesReachTheFrontEndLive) {
  // The pause separates the two lines, so output held back until the end would arrive as one chunk
  // and fail the count below.
  json j = run_json("echo one; sleep 0.3; echo two");
  EXPECT_EQ(j["stdout"], "one\ntwo\n");
  auto chunks = chunks_once("one\ntwo\n");
  std::string joined;
  for (const auto& c : chunks) joined += c;
  EXPECT_EQ(joined, "one\ntwo\n");
  EXPECT_GE(chunks.size(), 2u);
}

}  // namespace
}  // namespace tevra::tools::shell
