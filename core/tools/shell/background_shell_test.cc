/*
 * Runs run_bash, the shell_bg_* tools and sleep against real child processes in a temporary home,
 * then checks their answers, the task folders, the process table and the wakes. A command that
 * must stay alive loops until a file named go exists in the work folder, so a test asserts on the
 * running state first, calls release(), and then waits for the wake. Wakes arrive on a channel the
 * fixture owns; the fixture ends leftover shells before it goes, since running shells count
 * towards the bound. The recognition, budget, bound and transcript tests need no fixture and start
 * no process.
 */
#include "core/tools/shell/background_shell.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/async/channel.h"
#include "core/background/bg_meta.h"
#include "core/background/bg_process.h"
#include "core/background/bg_store.h"
#include "core/tools/shell/bg_shell_tools.h"
#include "core/tools/shell/run_bash.h"
#include "core/tools/shell/shell_test_support.h"
#include "core/tools/shell/sleep_tool.h"

namespace tevra::tools::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;
using namespace std::chrono_literals;

// Waits up to `limit` for `done`, looking every 10 ms.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 15s) {
  // The steady clock keeps a change of the system time from shortening or stretching the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is looked at before the deadline, so it is tried at least once, and once more
  // after the last sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The permission bits alone, without the file type. A path that cannot be read gives 0, so a
// comparison with 0700 or 0600 fails as an ordinary expectation.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Background commands with a main agent to wake: the wakes land on a command channel the test
// reads.
class BackgroundShellTest : public ::testing::Test, public testing_support::ShellFixture {
 protected:
  BackgroundShellTest() {
    auto channel = async::Channel<protocol::AgentCommand>(32);
    commands_ = channel.receiver;
    // The lambda holds its own copy of the sender, which keeps the sending side usable after the
    // local channel object is gone. It always yields a sender, so can_wake() holds for a context
    // made by ctx() unless a test changes that context.
    shells_->main_agent = [tx = channel.sender]() -> std::optional<protocol::CommandSender> { return tx; };
  }
  // Also reached when an ASSERT leaves a test early with commands still waiting for go. The body
  // runs before the members and bases are destroyed, so the channel and the fixture's folders
  // still exist while the shells are ended.
  ~BackgroundShellTest() override {
    // No process of a test outlives it.
    (void)background::reap_background_for_session({});
  }

  // Returns a fresh context by value, so a test can clear background_shells or set user_command on
  // its own copy without affecting later calls.
  ToolContext ctx(async::CancelToken cancel = {}) const {
    ToolContext c = context(std::move(cancel));
    c.shared.background_shells = shells_;
    return c;
  }
  // Turns a tool's answer into JSON. Text that does not parse, such as "killed 123", comes back as
  // a JSON string, so it can be compared with a plain string. A tool error is recorded as a failed
  // expectation and gives null; tests that expect an error call the tool directly instead.
  json call(const Tool& tool, json input, const ToolContext& c) {
    auto r = tool.call(std::move(input), c);
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    if (!r) return json();
    auto parsed = json::parse(*r, nullptr, false);
    return parsed.is_discarded() ? json(*r) : parsed;
  }
  json bash(json input) { return call(run_bash_, std::move(input), ctx()); }

  // The next wake, or none after `limit`.
  std::optional<protocol::cmd::BackgroundWake> next_wake(std::chrono::milliseconds limit = 15s) {
    // Takes one command off the channel. A command that is not a wake is consumed too and also
    // gives none, and a check that no wake comes costs the whole `limit` when the channel stays
    // quiet.
    auto got = commands_.recv(async::Deadline::after(async::real_clock(), limit));
    if (!got) return std::nullopt;
    auto* wake = std::get_if<protocol::cmd::BackgroundWake>(&*got);
    if (wake == nullptr) return std::nullopt;
    return std::move(*wake);
  }
  // Each task's folder in here is named after the pid of its command.
  fs::path bg_root() const { return tmp_.path() / "home" / "bg"; }
  // The file stays, so this frees every command waiting in the work folder at once, and a waiting
  // command started afterwards would run straight through.
  void release() { write_file(work() / "go", ""); }

  std::shared_ptr<BackgroundShells> shells_ = std::make_shared<BackgroundShells>();
  protocol::CommandReceiver commands_;
  RunBashTool run_bash_;
  ShellBgReadTool read_;
  ShellBgKillTool kill_;
  ShellBgListTool list_;
  SleepTool sleep_;
};

// The path is relative, so the command has to run in work() for release() to reach it. There is no
// trailing separator; callers add "; ..." for what should happen after the wait.
constexpr const char* kWaitForGo = "while [ ! -e go ]; do sleep 0.05; done";

// The rows cover what may stand around a known program: a preceding cd, variable assignments,
// nohup, npx, python -m, bundle exec, and options ahead of the script name. The negative rows show
// that the program alone is not enough ("vite build") and that its name as an argument does not
// count ("echo npm run dev").
TEST(BackgroundShellPatterns, KnownLongRunningCommandsAreRecognised) {
  struct Case {
    const char* command;
    bool background;
  };
  const Case cases[] = {
      {"npm run dev", true},
      {"npm start", true},
      {"npm run start:prod", true},
      {"pnpm dev", true},
      {"yarn watch", true},
      {"bun run serve", true},
      {"npm --prefix web run dev", true},
      {"cd web && npm run dev", true},
      {"FOO=1 nohup npm run dev", true},
      {"vite", true},
      {"npx vite --port 3000", true},
      {"vite build", false},
      {"next dev", true},
      {"npx next dev", true},
      {"next build", false},
      {"uvicorn app:app --reload", true},
      {"gunicorn app:app", true},
      {"python -m uvicorn app:app", true},
      {"flask run", true},
      {"flask --app hello run --debug", true},
      {"python3 -m flask run", true},
      {"jupyter notebook", true},
      {"jupyter lab --no-browser", true},
      {"jupyter nbconvert --execute x.ipynb", false},
      {"rails server", true},
      {"bin/rails s", true},
      {"bundle exec rails server -p 3000", true},
      {"cargo watch -x test", true},
      {"tsc -w", true},
      {"npx tsc --watch", true},
      {"tsc -p .", false},
      {"npm test", false},
      {"npm run build", false},
      {"npm install", false},
      {"cargo build", false},
      {"echo npm run dev", false},
      {"grep vite package.json", false},
      {"python -m pytest", false},
      {"rails console", false},
      {"ls", false},
  };
  for (const auto& c : cases) EXPECT_EQ(auto_background_command(c.command), c.background) << c.command;
}

// A value counts only when the whole text is a positive whole number: "12ab" is not read as 12,
// nor "1.5" as 1. Anything else falls back to ten seconds.
TEST(BackgroundShellBudget, TenSecondsUnlessTheEnvironmentSaysOtherwise) {
  struct Case {
    std::optional<std::string> value;
    std::chrono::milliseconds budget;
  };
  const Case cases[] = {{std::nullopt, 10s}, {"250", 250ms}, {"", 10s},     {"0", 10s},
                        {"-5", 10s},         {"1.5", 10s},   {"12ab", 10s}, {"60000", 60s}};
  for (const auto& c : cases) {
    testing::ScopedEnv env(kForegroundBudgetEnv, c.value);
    EXPECT_EQ(foreground_budget(), c.budget) << c.value.value_or("(unset)");
  }
}

// Values outside 1 to 256 fall back to the default and are not clamped: "257" gives 16, not 256.
// Spaces around the number are accepted, a sign or an exponent is not, and a number too large for
// 64 bits must not wrap into the range.
TEST(BackgroundShellBound, SixteenUnlessTheEnvironmentSaysOtherwise) {
  struct Case {
    std::optional<std::string> value;
    std::size_t limit;
  };
  const Case cases[] = {{std::nullopt, 16},
                        {"2", 2},
                        {" 4 ", 4},
                        {"1", 1},
                        {"256", 256},
                        {"257", 16},
                        {"0", 16},
                        {"-1", 16},
                        {"", 16},
                        {"3x", 16},
                        {"1e2", 16},
                        {"+3", 16},
                        {"99999999999999999999999", 16}};
  for (const auto& c : cases) {
    testing::ScopedEnv env(kMaxBackgroundShellsEnv, c.value);
    EXPECT_EQ(background_shells_limit(), c.limit) << c.value.value_or("(unset)");
  }
}

TEST(BackgroundShellTranscript, FirstLineCarriesTheCommandAndItsOutcome) {
  background::BgShellEnd ok;
  ok.status.code = 0;
  // Runs of whitespace in the command, the line break included, shrink to one space, which keeps
  // the header on a single line whatever the command looked like.
  EXPECT_EQ(background_transcript("cargo  test\n  --all", ok, "test result: ok\n"),
            "$ cargo test --all (exit 0)\ntest result: ok\n");
  background::BgShellEnd failed;
  failed.status.code = 3;
  EXPECT_EQ(background_transcript("make", failed, ""), "$ make \u2192 exit code 3\n");
  background::BgShellEnd killed;
  killed.status.signal = 9;
  EXPECT_EQ(background_transcript("serve", killed, "x"), "$ serve \u2192 killed by signal 9 (SIGKILL)\nx");
  background::BgShellEnd late;
  // Both the time limit and a signal are set here; the time limit wins, so the outcome reads
  // "timed out" and not "killed by signal 15".
  late.timed_out = true;
  late.status.signal = 15;
  EXPECT_EQ(background_transcript("slow", late, ""), "$ slow \u2192 timed out\n");
}

TEST_F(BackgroundShellTest, AStartedCommandRunsDetachedLogsBothStreamsAndWakesTheAgentWhenItEnds) {
  // Set in the test's own environment, where a child would inherit it. The empty "host=" expected
  // in the log shows that it is removed before the command runs.
  testing::ScopedEnv host("PAVIX_HOST_CHANNEL_CMD", "secret");
  const std::string command = std::string(
                                  "echo out; echo err >&2; echo color=$FORCE_COLOR host=$PAVIX_HOST_CHANNEL_CMD; ") +
                              kWaitForGo + "; echo after; exit 3";
  json r = bash({{"command", command}, {"background", true}});
  ASSERT_TRUE(r.is_object()) << r.dump();
  // The pid is also the task's id: it names the folder, loads the metadata and comes back in the
  // wake's task_id.
  const int pid = r["pid"];
  const fs::path dir = bg_root() / std::to_string(pid);
  EXPECT_EQ(r["log_path"], (dir / "log").string());
  EXPECT_TRUE(fs::path(r["log_path"].get<std::string>()).is_absolute());
  EXPECT_EQ(r["background"], true);
  EXPECT_FALSE(r.contains("auto_background"));
  EXPECT_NE(r["note"].get<std::string>().find("notified automatically"), std::string::npos);

  // Detached: a session and a group of its own.
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "log"), 0600u);
  EXPECT_EQ(mode_of(dir / "meta.json"), 0600u);
  // The result has two layers, and both are checked before the double dereference below.
  auto meta = background::bg_meta_load(std::to_string(pid));
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->cwd, background::bg_cwd_text(work()));
  EXPECT_EQ((*meta)->command, command);
  EXPECT_EQ((*meta)->mode, background::BgMode::kBackground);
  EXPECT_EQ((*meta)->session_path, session_log());
  EXPECT_EQ((*meta)->status, background::BgStatus::kRunning);
  EXPECT_TRUE(eventually([&] { return started() == std::vector<std::string>{std::to_string(pid)}; }));

  // Both streams in one log, with the foreground's child environment.
  ASSERT_TRUE(eventually([&] { return read_file(dir / "log").find("host=\n") != std::string::npos; }))
      << read_file(dir / "log");
  // The order can be compared exactly because both streams share one pipe. In the test of a moved
  // command they are separate pipes, and either order is accepted there.
  EXPECT_EQ(read_file(dir / "log"), "out\nerr\ncolor=1 host=\n");
  EXPECT_FALSE(next_wake(100ms)) << "woken while it still runs";

  release();
  auto wake = next_wake();
  ASSERT_TRUE(wake) << "no wake when the command ended";
  EXPECT_TRUE(wake->event.shell);
  EXPECT_EQ(wake->event.kind, protocol::BackgroundEvent::Kind::kCompleted);
  EXPECT_EQ(wake->event.task_id, std::to_string(pid));
  EXPECT_EQ(wake->event.text, "exit code 3");
  EXPECT_TRUE(wake->text.starts_with("$ echo out; echo err >&2;")) << wake->text;
  // The first "exit 3" is the end of the command's own text in the header; the outcome follows the
  // arrow. The log is far shorter than kWakeTailBytes, so the wake carries all of it.
  EXPECT_NE(wake->text.find("exit 3 \u2192 exit code 3\nout\nerr\ncolor=1 host=\nafter\n"), std::string::npos)
      << wake->text;
  // Loaded again, as the earlier copy is from while the command ran. Nothing is polled here, so
  // the final status has to be on disk before the wake is sent. Exit code 3 counts as failed.
  meta = background::bg_meta_load(std::to_string(pid));
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->status, background::BgStatus::kFailed);
  EXPECT_TRUE((*meta)->completed_at);

  // The log of the ended command can still be read; the listing leaves it out.
  json read = call(read_, {{"pid", pid}}, ctx());
  EXPECT_EQ(read["status"], "finished");
  EXPECT_EQ(read["alive"], false);
  EXPECT_FALSE(read["meta"]["completed_at"].is_null());
  EXPECT_EQ(call(list_, json::object(), ctx()), "no background processes");
}

TEST_F(BackgroundShellTest, NothingRunsWhenTheCallIsAlreadyCancelled) {
  async::CancelToken cancel;
  cancel.cancel();
  auto r = run_bash_.call({{"command", "touch ran"}, {"background", true}}, ctx(cancel));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, provider::AgentError::Kind::kCancelled);
  // Leaves time for a command started by mistake to create its file; without the pause the next
  // check could pass too early.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(work() / "ran"));
  std::error_code ec;
  // The error code lets the loop run zero times when the background root was never made. Only
  // names that parse as a pid count as tasks.
  for (const auto& e : fs::directory_iterator(bg_root(), ec)) {
    EXPECT_FALSE(background::bg_parse_pid(e.path().filename().string())) << e.path();
  }
  EXPECT_TRUE(background::bg_shells_watched().empty());
}

TEST_F(BackgroundShellTest, AKnownLongRunningCommandStartsInTheBackgroundByItself) {
  const fs::path bin = tmp_.path() / "bin";
  write_file(bin / "npm", std::string("#!/bin/sh\necho fake npm \"$@\"\n") + kWaitForGo + "\n");
  fs::permissions(bin / "npm", fs::perms::owner_all);
  testing::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  json r = bash({{"command", "npm run dev"}});
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_EQ(r["auto_background"], true);
  const int pid = r["pid"];
  ASSERT_TRUE(eventually([&] { return read_file(r["log_path"].get<std::string>()) == "fake npm run dev\n"; }));
  EXPECT_EQ(call(kill_, {{"pid", pid}}, ctx()), "killed " + std::to_string(pid));
  EXPECT_TRUE(eventually([&] { return !platform::process_group_alive(pid); })) << "the group outlived the kill";
  EXPECT_FALSE(fs::exists(bg_root() / std::to_string(pid)));
}

TEST_F(BackgroundShellTest, ReadsAreIncrementalAndAKillEndsTheWholeGroupWithoutAWake) {
  // After "two" the group holds two processes: a sleep in the background and the one that replaced
  // the shell under the same pid. Killing only the reported pid would leave the first one behind.
  json r = bash({{"command", std::string("echo one; ") + kWaitForGo + "; echo two; sleep 300 & exec sleep 300"},
                 {"background", true}});
  const int pid = r["pid"];
  const fs::path log = r["log_path"].get<std::string>();
  ASSERT_TRUE(eventually([&] { return read_file(log) == "one\n"; }));
  json first = call(read_, {{"pid", pid}}, ctx());
  EXPECT_EQ(first["log"], "one\n");
  EXPECT_EQ(first["status"], "running");
  EXPECT_EQ(first["alive"], true);
  EXPECT_TRUE(first.contains("note"));
  // Offsets count bytes of the log: "one\n" is 4 bytes, so the read from 4 below returns just
  // "two\n" and ends at 8.
  EXPECT_EQ(first["next_offset"], 4);
  release();
  ASSERT_TRUE(eventually([&] { return read_file(log) == "one\ntwo\n"; }));
  json second = call(read_, {{"pid", pid}, {"since_offset", first["next_offset"]}}, ctx());
  EXPECT_EQ(second["log"], "two\n");
  EXPECT_EQ(second["next_offset"], 8);

  // Listed while it runs; sleep refuses to wait for it.
  const std::string listed = call(list_, json::object(), ctx());
  EXPECT_NE(listed.find("\n" + std::to_string(pid) + " | true | "), std::string::npos) << listed;
  // The same short sleep succeeds further down once the shell is killed, so it is the running
  // shell that causes the refusal, not the duration.
  auto slept = sleep_.call({{"seconds", 0.01}}, ctx());
  ASSERT_FALSE(slept);
  EXPECT_NE(slept.error().message.find("[pid " + std::to_string(pid) + "] are still running"), std::string::npos);

  EXPECT_EQ(call(kill_, {{"pid", pid}}, ctx()), "killed " + std::to_string(pid));
  // Checked without polling: the group must be gone by the time the kill tool answers.
  EXPECT_FALSE(platform::process_group_alive(pid)) << "a process of the group outlived the kill";
  // The front end learns at once that it is gone, since no wake will tell it.
  EXPECT_TRUE(eventually([&] { return finished() == std::vector<std::string>{std::to_string(pid)}; }));
  EXPECT_FALSE(fs::exists(bg_root() / std::to_string(pid)));
  EXPECT_TRUE(background::bg_shells_end_all(10s));
  EXPECT_FALSE(next_wake(200ms)) << "a kill from here woke the agent";
  EXPECT_TRUE(sleep_.call({{"seconds", 0.01}}, ctx()));
  auto gone = kill_.call({{"pid", pid}}, ctx());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "shell_bg_kill: unknown pid " + std::to_string(pid));
}

// At the bound a start is refused, naming it, and nothing starts; a shell that ends, or is
// killed, frees its place.
TEST_F(BackgroundShellTest, NoMoreShellsRunAtOnceThanTheBound) {
  testing::ScopedEnv bound(kMaxBackgroundShellsEnv, "2");
  const std::string waits = std::string(kWaitForGo) + "; echo ended";
  json first = bash({{"command", waits}, {"background", true}});
  json second = bash({{"command", waits}, {"background", true}});
  ASSERT_TRUE(first.contains("pid") && second.contains("pid")) << first.dump() << second.dump();
  // Both ways into the background are refused, the requested one and the recognised one. The
  // recognised server command is not run in the foreground instead. The tool is called directly
  // because call() would report the expected error as a failure.
  for (const json& input : {json{{"command", "echo third"}, {"background", true}}, json{{"command", "npm run dev"}}}) {
    auto refused = run_bash_.call(input, ctx());
    ASSERT_FALSE(refused) << *refused;
    EXPECT_EQ(refused.error().kind, provider::AgentError::Kind::kTool);
    EXPECT_EQ(refused.error().message,
              "run_bash: 2 background shells are already running, the most that run at once (set by "
              "TEVRA_MAX_BACKGROUND_SHELLS, 1-256, default 16); nothing was started. Stop one with shell_bg_kill "
              "(shell_bg_list shows them) or wait for one to end, then start this one again.");
  }
  std::size_t tasks = 0;
  for (const auto& e : fs::directory_iterator(bg_root())) tasks += e.is_directory() ? 1 : 0;
  EXPECT_EQ(tasks, 2u) << "a refused start left a task behind";
  EXPECT_TRUE(eventually([&] { return started().size() == 2; })) << started().size();

  // A kill frees a place at once.
  EXPECT_EQ(call(kill_, {{"pid", first["pid"]}}, ctx()), "killed " + std::to_string(first["pid"].get<int>()));
  // Started right after the kill without waiting, so the place must be free when the kill returns.
  // The refusal of a fourth start then shows that the bound of 2 is reached again.
  json third = bash({{"command", waits}, {"background", true}});
  ASSERT_TRUE(third.contains("pid")) << third.dump();
  EXPECT_FALSE(run_bash_.call({{"command", "echo fourth"}, {"background", true}}, ctx()));

  // So does an end: its thread and descriptors go with it, not at the end of the session.
  const std::size_t fds_running = std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  release();
  // Exactly two wakes are due, from the second and third shells; the first was killed, and a kill
  // sends none. Each call takes one wake off the channel.
  ASSERT_TRUE(next_wake() && next_wake()) << "the shells did not end";
  // Polled, because a wake may arrive shortly before the shell is dropped from the watched list.
  ASSERT_TRUE(eventually([] { return background::bg_shells_watched().empty(); }))
      << "a shell that ended still holds its place";
  EXPECT_LT(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()), fds_running);
  json again = bash({{"command", "echo again"}, {"background", true}});
  EXPECT_TRUE(again.contains("pid")) << again.dump();
}

// At the bound a foreground command past its budget stays in the foreground to its end, and what
// a foreground command leaves running is ended rather than kept, the answer saying so.
TEST_F(BackgroundShellTest, AtTheBoundNothingElseGoesToTheBackground) {
  testing::ScopedEnv bound(kMaxBackgroundShellsEnv, "1");
  testing::ScopedEnv budget(kForegroundBudgetEnv, "200");
  // Holds the only place until release() at the end of the test.
  json held = bash({{"command", kWaitForGo}, {"background", true}});
  ASSERT_TRUE(held.contains("pid")) << held.dump();

  // At 0.6 s it runs well past the 200 ms budget and would move if a place were free; its complete
  // output and exit code show that it was waited for.
  json slow = bash({{"command", "sleep 0.6; echo done"}, {"timeout", 20}});
  EXPECT_EQ(slow["exit_code"], 0) << slow.dump();
  EXPECT_EQ(slow["stdout"], "done\n");
  EXPECT_FALSE(slow.contains("moved_to_background"));

  // The sleep's streams go to /dev/null, so it does not hold the command's output open, and its
  // pid is written to a file for the check below.
  json left = bash({{"command", "sleep 300 >/dev/null 2>&1 & echo $! > left; echo now"}});
  EXPECT_EQ(left["stdout"], "now\n");
  EXPECT_NE(left["note"].get<std::string>().find("What the command left running was ended"), std::string::npos)
      << left.dump();
  ASSERT_TRUE(fs::exists(work() / "left"));
  const pid_t pid = std::stoi(read_file(work() / "left"));
  // Signal 0 delivers nothing and only asks whether the process exists. A process that has ended
  // but is not yet reaped still exists, hence the polling.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "what the command left running still runs";
  EXPECT_EQ(background::bg_shells_watched(), std::vector<std::int32_t>{held["pid"].get<int>()});
  release();
}

// A background shell's log keeps the first part of a flood; the command prints to its end.
TEST_F(BackgroundShellTest, ABackgroundLogKeepsItsFirstPart) {
  // The exit status is that of tr, the writer of the flood. If reading stopped at the limit, tr
  // would fail on a closed pipe, so code 0 shows that all 300000 bytes were read although 1000 are
  // kept.
  const std::string command = "head -c 300000 /dev/zero | tr '\\0' y; exit ${PIPESTATUS[1]}";
  ShellRunRequest req;
  req.tool_name = "run_bash";
  req.script = command;
  req.cwd = work();
  req.output_file_limit = 1000;
  // Calls the starter directly, with a request built by hand, to set a log limit far below the
  // size of the output.
  auto task = start_background_command(req, background_owner_of(ctx(), command));
  ASSERT_TRUE(task) << task.error().to_string();
  auto wake = next_wake();
  ASSERT_TRUE(wake);
  EXPECT_EQ(wake->event.text, "exit code 0") << "the command did not print to its end";
  // The limit covers the command's output only: the log holds 1000 bytes of it, and then a line
  // break and the notice on top.
  EXPECT_EQ(
      read_file(task->log_path),
      std::string(1000, 'y') + "\n[pavix kept only the first 1000B of this output; the rest was read and dropped]\n");
  EXPECT_TRUE(wake->text.ends_with("the rest was read and dropped]\n")) << wake->text;
}

TEST_F(BackgroundShellTest, AForegroundCommandPastItsBudgetMovesToTheBackgroundAndGoesOn) {
  testing::ScopedEnv budget(kForegroundBudgetEnv, "300");
  // The 120 s limit is far off, so it is the 300 ms budget that ends the foreground wait. The
  // command then blocks on go, which keeps its output so far fixed for the checks.
  json r = bash(
      {{"command", std::string("echo before; echo warn >&2; ") + kWaitForGo + "; echo after"}, {"timeout", 120}});
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_EQ(r["moved_to_background"], true);
  EXPECT_TRUE(r["exit_code"].is_null());
  EXPECT_EQ(r["stdout"], "before\n");
  EXPECT_EQ(r["stderr"], "warn\n");
  EXPECT_NE(r["note"].get<std::string>().find("Still running after 0.3s"), std::string::npos) << r["note"];
  const int pid = r["pid"];
  const fs::path log = r["log_path"].get<std::string>();
  EXPECT_EQ(log, bg_root() / std::to_string(pid) / "log");
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_TRUE(platform::process_group_alive(pid)) << "the command did not go on";
  EXPECT_TRUE(eventually([&] { return started() == std::vector<std::string>{std::to_string(pid)}; }));
  // Its output so far is in the log as well, and what follows goes there too.
  const std::string so_far = read_file(log);
  // In the foreground the streams are read separately, as the answer's own stdout and stderr
  // fields show, so their order in the shared log is not fixed.
  EXPECT_TRUE(so_far == "before\nwarn\n" || so_far == "warn\nbefore\n") << so_far;
  release();
  auto wake = next_wake();
  ASSERT_TRUE(wake);
  EXPECT_EQ(wake->event.task_id, std::to_string(pid));
  EXPECT_EQ(wake->event.text, "exit code 0");
  EXPECT_NE(wake->text.find("echo after (exit 0)\n"), std::string::npos) << wake->text;
  EXPECT_TRUE(wake->text.ends_with("after\n")) << wake->text;
  // Exact equality shows that nothing was lost or written twice when the log passed to the task.
  EXPECT_EQ(read_file(log), so_far + "after\n");
  // No file of the background root is left over from the command's foreground time.
  for (const auto& e : fs::directory_iterator(bg_root())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".pending-")) << e.path();
  }
}

TEST_F(BackgroundShellTest, AMovedCommandKeepsItsTimeLimit) {
  testing::ScopedEnv budget(kForegroundBudgetEnv, "200");
  // The budget runs out at 0.2 s and the command moves; its 1 s limit goes along as
  // MovingCommand::deadline and ends it there. Two sleeps share the group, so the check below also
  // covers the child that the shell left beside itself.
  json r = bash({{"command", "sleep 300 & exec sleep 300"}, {"timeout", 1}});
  ASSERT_EQ(r["moved_to_background"], true) << r.dump();
  const int pid = r["pid"];
  auto wake = next_wake();
  ASSERT_TRUE(wake);
  EXPECT_EQ(wake->event.text, "timed out");
  EXPECT_TRUE(eventually([&] { return !platform::process_group_alive(pid); }));
}

// A command the user typed stays in the foreground to its end: neither a known server command
// nor one past the blocking budget goes to the background, and nothing wakes the agent after.
TEST_F(BackgroundShellTest, AUsersOwnCommandStaysInTheForeground) {
  testing::ScopedEnv budget(kForegroundBudgetEnv, "200");
  const fs::path bin = tmp_.path() / "bin";
  // Sleeps 0.5 s, longer than the 200 ms budget, so this one command meets both reasons for going
  // to the background: a known server command and an overrun.
  write_file(bin / "npm", "#!/bin/sh\necho fake npm \"$@\"\nsleep 0.5\necho npm-end\n");
  fs::permissions(bin / "npm", fs::perms::owner_all);
  testing::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  struct Case {
    json input;
    const char* out;
  };
  // The third case asks for the background outright; for a user's command that request has no
  // effect either.
  for (const Case& c : {Case{{{"command", "npm run dev"}}, "fake npm run dev\nnpm-end\n"},
                        Case{{{"command", "echo one; sleep 0.6; echo two"}}, "one\ntwo\n"},
                        Case{{{"command", "echo asked; sleep 0.4"}, {"background", true}}, "asked\n"}}) {
    SCOPED_TRACE(c.input.dump());
    ToolContext user = ctx();
    user.user_command = true;
    json r = call(run_bash_, c.input, user);
    ASSERT_TRUE(r.is_object()) << r.dump();
    EXPECT_EQ(r["exit_code"], 0) << r.dump();
    EXPECT_EQ(r["stdout"], c.out) << r.dump();
    for (const char* key : {"pid", "log_path", "moved_to_background", "background", "auto_background"})
      EXPECT_FALSE(r.contains(key)) << key << ": " << r.dump();
  }
  EXPECT_FALSE(next_wake(300ms)) << "a user's command woke the agent";
  EXPECT_TRUE(background::bg_shells_watched().empty());
}

TEST_F(BackgroundShellTest, WithoutAnAgentToWakeACommandStaysInTheForeground) {
  testing::ScopedEnv budget(kForegroundBudgetEnv, "200");
  // Covers both ways can_wake() becomes false: no BackgroundShells in the context, or a context
  // that belongs to a dispatched worker. The 0.6 s command exceeds the budget each time and must
  // still be waited for.
  for (bool worker : {false, true}) {
    ToolContext c = ctx();
    if (worker) {
      c.own_background_task_id = "task-1";  // a dispatched worker is not the main agent
    } else {
      c.shared.background_shells = nullptr;
    }
    json r = call(run_bash_, {{"command", "sleep 0.6; echo done"}}, c);
    EXPECT_EQ(r["exit_code"], 0) << r.dump();
    EXPECT_EQ(r["stdout"], "done\n");
    EXPECT_FALSE(r.contains("pid"));
  }
  // Started in the background all the same when asked, with a note that says no wake comes.
  ToolContext c = ctx();
  c.shared.background_shells = nullptr;
  // An explicit request is honoured even without anyone to wake. The command ends at once, so a
  // wake sent by mistake would show up within the wait below.
  json r = call(run_bash_, {{"command", "exit 0"}, {"background", true}}, c);
  EXPECT_NE(r["note"].get<std::string>().find("Nothing notifies you"), std::string::npos);
  EXPECT_FALSE(next_wake(300ms));
}

}  // namespace
}  // namespace tevra::tools::shell
