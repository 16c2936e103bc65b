// Background shell commands as a user meets them through the real executable, against the
// scripted model service: a server started with `background: true`, read back and killed by the
// model; a foreground command that outlives its blocking budget and lets the turn go on; the wake
// turn when a background command ends, whose notification stays in the conversation; the end of
// a headless run reaping only its own session's commands while another session's server runs on;
// `pavix bg` and `bg-kill` on real processes; and the interactive session that says what it
// stopped when it ends.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/binary_fixture.h"
#include "core/platform/process.h"
#include "core/platform/sigpipe.h"
#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/support/testing/pavix_run.h"
#include "tests/support/testing/testing.h"
#include "tests/support/testing/zombies.h"

#ifndef PAVIX_BIN
#error "PAVIX_BIN must name the pavix executable"
#endif

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The shared bounded wait, with the longer limit these runs of the whole program need.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 30s) {
  return testing::eventually(done, limit, 20ms);
}

// A pavix the test talks to while it runs (the line REPL, fed line by line): both output streams
// are collected on a thread of their own so the program never blocks on them.
class LiveSession {
 public:
  explicit LiveSession(platform::SpawnOptions options) {
    options.stdin_mode = platform::Stdio::pipe;
    options.stdout_mode = platform::Stdio::pipe;
    options.stderr_mode = platform::Stdio::pipe;
    auto child = platform::Child::spawn(options);
    if (!child) {
      ADD_FAILURE() << "spawn: " << child.error().to_string();
      return;
    }
    child_.emplace(std::move(*child));
    reader_ = std::thread([this, out = child_->stdout_fd(), err = child_->stderr_fd()] { read(out, err); });
  }
  ~LiveSession() {
    if (child_) {
      child_->close_stdin();
      if (!child_->wait(30s)) (void)child_->kill_group();
    }
    if (reader_.joinable()) reader_.join();
  }

  void send(const std::string& line) {
    ASSERT_TRUE(child_);
    platform::SigpipeBlocked no_sigpipe;
    const std::string text = line + "\n";
    ASSERT_EQ(::write(child_->stdin_fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Ends the input and waits (bounded) for the program to end; its exit code.
  std::optional<int> finish() {
    if (!child_) return std::nullopt;
    child_->close_stdin();
    auto status = child_->wait(60s);
    if (!status) {
      ADD_FAILURE() << "pavix did not end within 60 s\n" << err();
      status = child_->kill_group();
    }
    if (reader_.joinable()) reader_.join();
    return status->code;
  }
  std::string err() const {
    std::lock_guard lock(mu_);
    return err_;
  }
  std::string out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  int pid() const { return child_ ? child_->pid() : 0; }
  // Whether the program still runs (it is not reaped here).
  bool running() const { return child_ && testing::process_alive(child_->pid()); }
  // The program killed outright, as a crash or `kill -9` would end it; waits for its end.
  void kill_outright() {
    ASSERT_TRUE(child_);
    ASSERT_EQ(::kill(child_->pid(), SIGKILL), 0);
    ASSERT_TRUE(child_->wait(30s));
    if (reader_.joinable()) reader_.join();
  }

 private:
  void read(int out_fd, int err_fd) {
    char buf[4096];
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
      pollfd fds[2] = {{out_open ? out_fd : -1, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
      if (::poll(fds, 2, 100) < 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          (i == 0 ? out_open : err_open) = false;
          continue;
        }
        std::lock_guard lock(mu_);
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      }
    }
  }

  std::optional<platform::Child> child_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string out_;  // guarded by mu_
  std::string err_;  // guarded by mu_
};

class BgShellBinary : public BinaryFixture {
 protected:
  BgShellBinary() : BinaryFixture("pavix-bgshell") {}
  void SetUp() override {
    BinaryFixture::SetUp();
    write_config("always_on = [\"run_bash\", \"shell_bg_read\", \"shell_bg_kill\", \"shell_bg_list\"]\n");
  }
  void TearDown() override {
    // Whatever a failed test left running goes with it.
    for (int pid : detached_) ::kill(pid, SIGKILL);
    for (int pid : task_pids()) ::kill(-pid, SIGKILL);
  }

  static json call(const std::string& prompt, const std::string& tool, const json& input) {
    return {
        {"match", prompt},
        {"blocks", json::array({{{"type", "tool_use"}, {"id", "call_" + tool}, {"name", tool}, {"input", input}}})}};
  }

  // The budget is the default unless a test sets it.
  static std::vector<std::pair<std::string, std::optional<std::string>>> env(
      const std::vector<std::pair<std::string, std::optional<std::string>>>& more) {
    std::vector<std::pair<std::string, std::optional<std::string>>> out{
        {"TEVRA_BASH_BLOCKING_BUDGET_MS", std::nullopt}};
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }
  testing::PavixRun run(const std::vector<std::string>& args,
                        std::vector<std::pair<std::string, std::optional<std::string>>> more = {}) {
    testing::PavixRunOptions o;
    o.bin = PAVIX_BIN;
    o.cwd = work_;
    o.home = home_;
    o.env = env(more);
    o.input = std::string();
    o.limit = 60s;
    return testing::run_pavix(o, args);
  }
  // The line REPL over pipes, allowing every tool; or, given arguments, pavix with them.
  std::unique_ptr<LiveSession> live(std::vector<std::string> args = {"--yolo"}) {
    platform::SpawnOptions o;
    o.argv = {PAVIX_BIN};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = work_;
    auto e = platform::current_environment();
    platform::set_env_entry(e, "HOME", home_.string());
    platform::set_env_entry(e, "TEVRA_HOME", home_.string());
    platform::set_env_entry(e, "TEVRA_LOG", std::nullopt);
    platform::set_env_entry(e, "TEVRA_TRACE_FILE", std::nullopt);
    platform::set_env_entry(e, "TEVRA_OTEL_DISABLE", "1");
    platform::set_env_entry(e, "TEVRA_BASH_BLOCKING_BUDGET_MS", std::nullopt);
    o.env = std::move(e);
    return std::make_unique<LiveSession>(std::move(o));
  }

  // A run with a host on the other end: its input stays open until the run has ended by itself.
  struct HostRun {
    std::optional<int> code;
    std::string out;
    std::string err;
  };
  HostRun run_with_host(const std::vector<std::string>& args) {
    auto session = live(args);
    EXPECT_TRUE(eventually([&] { return !session->running(); }, 60s)) << "the run did not end\n" << session->err();
    HostRun r;
    r.code = session->finish();
    r.out = session->out();
    r.err = session->err();
    return r;
  }

  fs::path bg_root() const { return home_ / "bg"; }
  // The pids of the background-shell task folders.
  std::vector<int> task_pids() const {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(bg_root(), ec)) {
      const std::string name = e.path().filename().string();
      if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
  }
  // The one task folder's pid, once there is exactly one more than `known`.
  int new_task(const std::vector<int>& known = {}) {
    int found = 0;
    EXPECT_TRUE(eventually([&] {
      for (int pid : task_pids()) {
        if (std::find(known.begin(), known.end(), pid) == known.end() &&
            fs::exists(bg_root() / std::to_string(pid) / "meta.json")) {
          found = pid;
          return true;
        }
      }
      return false;
    })) << "no background task was started";
    return found;
  }
  // A live REPL whose model has started server A ("echo A-up; exec sleep 300") in the background
  // and been told so, once the server's log holds its first line; the session and the task's pid.
  std::pair<std::unique_ptr<LiveSession>, int> live_server_a() {
    script({call("start server A", "run_bash", {{"command", "echo A-up; exec sleep 300"}, {"background", true}}),
            {{"match", "\"background\":true"}, {"text", "A runs"}},
            {{"text", "ok"}, {"repeat", true}}});
    auto a = live();
    a->send("start server A");
    const int pid = new_task();
    const fs::path log = bg_root() / std::to_string(pid) / "log";
    EXPECT_TRUE(eventually([&] { return testing::read_file(log) == "A-up\n"; })) << testing::read_file(log);
    EXPECT_TRUE(eventually([&] { return server_.requests().size() >= 2; })) << a->err();
    return {std::move(a), pid};
  }
  // What the model of `session` is answered when it reads task `pid` with shell_bg_read.
  json read_through(LiveSession& session, int pid) {
    script({call("read the log", "shell_bg_read", {{"pid", pid}}), {{"text", "read"}, {"repeat", true}}});
    const std::size_t before = server_.requests().size();
    session.send("read the log");
    EXPECT_TRUE(eventually([&] { return server_.requests().size() >= before + 2; })) << session.err();
    const auto results = last_tool_messages();
    if (results.empty()) return json();
    return json::parse(results.front(), nullptr, false);
  }

  // The contents of the tool messages that end the last request, in call order.
  std::vector<std::string> last_tool_messages() const {
    std::vector<std::string> out;
    const auto requests = server_.requests();
    if (requests.empty()) return out;
    const json& messages = requests.back()["body"]["messages"];
    for (std::size_t i = messages.size(); i > 0 && messages[i - 1].value("role", "") == "tool"; --i) {
      const json& content = messages[i - 1]["content"];
      out.insert(out.begin(), content.is_string() ? content.get<std::string>() : content.dump());
    }
    return out;
  }
  // Whether any request so far carried `text`.
  bool some_request_has(const std::string& text) const {
    for (const auto& r : server_.requests()) {
      if (r["body"].dump().find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The pids a command wrote into the files `names` of the working folder, once all are there;
  // they are ended when the test ends, should it fail.
  std::vector<int> written_pids(const std::vector<std::string>& names) {
    std::vector<int> out;
    for (const auto& name : names) {
      int pid = 0;
      EXPECT_TRUE(eventually([&] {
        const std::string text = testing::read_file(work_ / name);
        if (text.empty() || text.back() != '\n') return false;
        pid = std::atoi(text.c_str());
        return pid > 0;
      })) << "no pid in "
          << name;
      if (pid > 0) out.push_back(pid);
    }
    detached_.insert(detached_.end(), out.begin(), out.end());
    return out;
  }
  static bool alive(int pid) { return testing::process_alive(pid); }

  std::vector<int> detached_;

  // The contents of every tool message the model has been sent, in request order.
  std::vector<std::string> tool_messages() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      const json& messages = r["body"]["messages"];
      if (!messages.is_array() || messages.empty()) continue;
      const json& last = messages.back();
      if (last.value("role", "") == "tool") {
        out.push_back(last["content"].is_string() ? last["content"].get<std::string>() : last["content"].dump());
      }
    }
    return out;
  }
};

// A server started with background: true, read back with shell_bg_read and killed with
// shell_bg_kill, in one interactive session: nothing of its group is left.
TEST_F(BgShellBinary, AServerIsStartedReadBackAndKilledByTheModel) {
  const std::string server = "echo listening; sh -c 'sleep 300' & while true; do echo tick; sleep 0.1; done";
  script({call("start the server", "run_bash", {{"command", server}, {"background", true}}),
          {{"match", "\"background\":true"}, {"text", "the server runs"}},
          {{"text", "ok"}, {"repeat", true}}});
  auto session = live();
  session->send("start the server");
  const int pid = new_task();
  const fs::path log = bg_root() / std::to_string(pid) / "log";
  ASSERT_TRUE(eventually([&] { return testing::read_file(log).find("tick\ntick\n") != std::string::npos; }))
      << testing::read_file(log);
  ASSERT_TRUE(eventually([&] { return server_.requests().size() >= 2; })) << session->err();

  script({call("read the server log", "shell_bg_read", {{"pid", pid}}),
          {{"match", "\"status\": \"running\""}, {"text", "it is serving"}},
          {{"text", "ok"}, {"repeat", true}}});
  session->send("read the server log");
  ASSERT_TRUE(eventually([&] { return server_.requests().size() >= 4; })) << session->err();
  const json read = json::parse(tool_messages().at(1));
  EXPECT_EQ(read["pid"], pid);
  EXPECT_EQ(read["status"], "running");
  EXPECT_EQ(read["alive"], true);
  EXPECT_TRUE(read["log"].get<std::string>().starts_with("listening\ntick\n")) << read["log"];
  EXPECT_GT(read["next_offset"].get<int>(), 0);
  EXPECT_EQ(read["meta"]["command"], server);

  script({call("stop the server", "shell_bg_kill", {{"pid", pid}}),
          {{"match", "killed"}, {"text", "stopped"}},
          {{"text", "ok"}, {"repeat", true}}});
  session->send("stop the server");
  ASSERT_TRUE(eventually([&] { return server_.requests().size() >= 6; })) << session->err();
  EXPECT_EQ(tool_messages().at(2), "killed " + std::to_string(pid));
  EXPECT_FALSE(platform::process_group_alive(pid)) << "a process of the server's group outlived shell_bg_kill";
  EXPECT_FALSE(fs::exists(bg_root() / std::to_string(pid)));

  EXPECT_EQ(session->finish(), 0);
  EXPECT_EQ(session->err().find("Stopped background command"), std::string::npos) << session->err();
  // The REPL said when it went to the background and when the agent ended it.
  EXPECT_NE(session->err().find("started in the background (pid " + std::to_string(pid) + ")"), std::string::npos)
      << session->err();
  EXPECT_NE(session->err().find("[background] pid " + std::to_string(pid) + " ended: killed\n"), std::string::npos)
      << session->err();
}

// A foreground command still running past its budget moves to the background: the call answers
// with its output so far and the turn goes on while it runs; the run's end reaps it. The budget
// leaves a loaded machine (a sanitizer build beside other work, where 2 s were not always
// enough) time to start the shell, which sets its trap and prints at once.
TEST_F(BgShellBinary, AForegroundCommandPastItsBudgetMovesAndTheTurnGoesOn) {
  const fs::path marker = work_ / "ended-by";
  const std::string command = "trap 'echo TERM > " + marker.string() + "; exit 0' TERM; echo early; sleep 300 & wait";
  script({call("run the slow one", "run_bash", {{"command", command}, {"timeout", 600}}),
          {{"match", "moved_to_background"}, {"text", "it moved on"}}});
  const auto r = run({"-p", "run the slow one", "--yolo"}, {{"TEVRA_BASH_BLOCKING_BUDGET_MS", "5000"}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("it moved on"), std::string::npos) << r.out;
  const auto results = tool_messages();
  ASSERT_EQ(results.size(), 1u);
  const json moved = json::parse(results[0]);
  EXPECT_EQ(moved["moved_to_background"], true);
  EXPECT_TRUE(moved["exit_code"].is_null());
  EXPECT_EQ(moved["stdout"], "early\n");
  const int pid = moved["pid"];
  EXPECT_EQ(moved["log_path"], (bg_root() / std::to_string(pid) / "log").string());
  EXPECT_NE(r.err.find("[background] `" + command + "` moved to the background (pid " + std::to_string(pid) + ")\n"),
            std::string::npos)
      << r.err;
  // It was still running when the turn ended: the run's end stopped it.
  EXPECT_EQ(testing::read_file(marker), "TERM\n");
  EXPECT_FALSE(platform::process_group_alive(pid));
  EXPECT_FALSE(fs::exists(bg_root() / std::to_string(pid)));
}

// Past the bound a start is refused as a tool error that names it, and nothing starts.
TEST_F(BgShellBinary, AStartPastTheBoundIsRefusedNamingIt) {
  script({call("start two", "run_bash", {{"command", "sleep 300"}, {"background", true}}),
          call("\"background\":true", "run_bash", {{"command", "sleep 301"}, {"background", true}}),
          {{"match", "already running"}, {"text", "one was refused"}}});
  const auto r = run({"-p", "start two", "--yolo"}, {{"TEVRA_MAX_BACKGROUND_SHELLS", "1"}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("one was refused"), std::string::npos) << r.out;
  const auto results = tool_messages();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(json::parse(results[0])["background"], true) << results[0];
  EXPECT_NE(results[1].find("run_bash: 1 background shells are already running, the most that run at once (set by "
                            "TEVRA_MAX_BACKGROUND_SHELLS"),
            std::string::npos)
      << results[1];
  EXPECT_NE(r.err.find("[background] `sleep 300`"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("[background] `sleep 301`"), std::string::npos) << r.err;
}

// What a background command printed reaches the model in its wake as a tool result would: a value
// of secrets.env, printed by its name, is masked there.
TEST_F(BgShellBinary, AWakeCarriesNoKnownSecret) {
  const std::string value = "Wk7-probe-wake-value-9902";
  testing::write_file(home_ / ".pavix" / "secrets.env", "PROBE_WAKE_SETTING=" + value + "\n");
  script({call("start the printing job", "run_bash",
               {{"command", "sleep 0.5; echo job-output-marker; printenv PROBE_WAKE_SETTING"}, {"background", true}}),
          {{"match", "\"background\":true"}, {"text", "started the job"}},
          {{"text", "the job ended"}}});
  const auto r = run_with_host({"-p", "start the printing job", "--yolo", "--sse"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u) << r.err;
  const std::string wake = requests[2]["body"].dump();
  EXPECT_NE(wake.find("job-output-marker\\n[REDACTED]"), std::string::npos) << wake;
  EXPECT_EQ(wake.find(value), std::string::npos) << wake;
}

// The end of a background command wakes the main agent: a turn of its own, shown the exit code
// and the end of the log, after which the host's run ends.
TEST_F(BgShellBinary, ABackgroundCommandsEndStartsAWakeTurn) {
  script({call("start the job", "run_bash",
               {{"command", "sleep 0.5; echo job-output-marker; exit 3"}, {"background", true}}),
          {{"match", "\"background\":true"}, {"text", "started the job"}},
          {{"text", "the job failed"}}});
  const auto r = run_with_host({"-p", "start the job", "--yolo", "--sse"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u) << r.err;
  const std::string wake = requests[2]["body"].dump();
  EXPECT_NE(wake.find("task-notification"), std::string::npos) << wake;
  EXPECT_NE(wake.find("has exited: exit code 3"), std::string::npos) << wake;
  EXPECT_NE(wake.find("job-output-marker"), std::string::npos) << wake;
  // The final answer is the wake turn's.
  const std::size_t done = r.out.rfind("event: done\n");
  ASSERT_NE(done, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the job failed", done), std::string::npos) << r.out.substr(done);
}

// A background command's end stays in the conversation, as a background agent's result does:
// the wake turn's later request (after a tool step) and the next run of the session still carry
// what it printed, not only the first request of its wake turn.
TEST_F(BgShellBinary, ABackgroundCommandsEndStaysInTheConversation) {
  json look = call("has exited", "run_bash", {{"command", "true"}});
  look["blocks"][0]["id"] = "look1";
  script(
      {call("start the job", "run_bash", {{"command", "sleep 0.5; echo job-printed-$((6*7))"}, {"background", true}}),
       {{"match", "\"background\":true"}, {"text", "started the job"}},
       look,
       {{"after_call", "look1"}, {"text", "the job printed 42"}},
       {{"match", "what did it print"}, {"text", "42, as before"}}});
  const auto woke = run_with_host({"-p", "start the job", "--session", "s-bg-end", "--yolo", "--sse"});
  ASSERT_EQ(woke.code, 0) << woke.err;
  const auto next = run({"-p", "what did it print", "--session", "s-bg-end"});
  ASSERT_EQ(next.code, 0) << next.err;
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 5u) << woke.err << next.err;
  struct Case {
    const char* what;
    std::size_t request;
  };
  for (const Case& c : {Case{"the wake turn's first request", 2}, Case{"the wake turn after a tool step", 3},
                        Case{"the next run of the session", 4}}) {
    SCOPED_TRACE(c.what);
    const std::string body = requests[c.request]["body"].dump();
    EXPECT_NE(body.find("job-printed-42"), std::string::npos) << body;
  }
}

// Every front end tells the user when a command goes on in the background and when it ends:
// frames of their own in --sse, a line on standard error in plain mode and in the line REPL.
TEST_F(BgShellBinary, EveryFrontEndShowsABackgroundCommandsStartAndEnd) {
  const std::string command = "sleep 0.5; echo job-output-marker; exit 3";
  const json answers = {call("start the job", "run_bash", {{"command", command}, {"background", true}}),
                        {{"match", "\"background\":true"}, {"text", "started the job"}},
                        {{"text", "the job failed"}, {"repeat", true}}};
  auto frame_data = [](const std::string& out, const std::string& name) -> std::optional<json> {
    const std::string head = "event: " + name + "\ndata: ";
    const std::size_t at = out.find(head);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t from = at + head.size();
    return json::parse(out.substr(from, out.find('\n', from) - from));
  };
  {
    SCOPED_TRACE("--sse");
    script(answers);
    const auto r = run_with_host({"-p", "start the job", "--yolo", "--sse"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto started = frame_data(r.out, "bg_shell_started");
    ASSERT_TRUE(started) << r.out;
    EXPECT_EQ((*started)["command"], command);
    EXPECT_EQ((*started)["moved"], false);
    ASSERT_TRUE((*started)["pid"].is_number_integer()) << r.out;
    const std::string pid = std::to_string((*started)["pid"].get<int>());
    const auto finished = frame_data(r.out, "bg_shell_finished");
    ASSERT_TRUE(finished) << r.out;
    EXPECT_EQ((*finished)["pid"], (*started)["pid"]);
    EXPECT_EQ((*finished)["outcome"], "exit code 3");
    // In the order they happened: the start before the first answer's end, the end before the
    // wake turn's answer.
    EXPECT_LT(r.out.find("event: bg_shell_started"), r.out.find("started the job")) << r.out;
    EXPECT_LT(r.out.find("event: bg_shell_finished"), r.out.find("the job failed")) << r.out;
    EXPECT_NE(r.err.find("[background] `" + command + "` started in the background (pid " + pid + ")\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[background] pid " + pid + " ended: exit code 3\n"), std::string::npos) << r.err;
  }
  {
    SCOPED_TRACE("plain");
    script(answers);
    const auto r = run({"-p", "start the job", "--yolo"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find("event:"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[background] `" + command + "` started in the background (pid "), std::string::npos) << r.err;
  }
  {
    SCOPED_TRACE("line REPL");
    script(answers);
    auto session = live();
    session->send("start the job");
    ASSERT_TRUE(eventually([&] { return session->err().find("ended: exit code 3\n") != std::string::npos; }))
        << session->err();
    const std::string err = session->err();
    EXPECT_LT(err.find("started in the background (pid "), err.find("ended: exit code 3")) << err;
    EXPECT_EQ(session->finish(), 0);
  }
}

// A headless run's end reaps its own session's background commands only: another session's
// server runs on with its log, and `pavix bg` and `bg-kill` see and end it. Ended from another
// shell, the command's log stays with the session that started it: its agent is woken with the
// end of the output and can still read the log, until that session ends.
TEST_F(BgShellBinary, AHeadlessEndReapsOnlyItsOwnSessionAndBgKillEndsTheOther) {
  auto started_a = live_server_a();
  LiveSession* a = started_a.first.get();
  const int pid_a = started_a.second;
  const fs::path log_a = bg_root() / std::to_string(pid_a) / "log";

  script({call("start server B", "run_bash", {{"command", "echo B-up; exec sleep 301"}, {"background", true}}),
          {{"match", "\"background\":true"}, {"text", "B runs"}}});
  const auto b = run({"-p", "start server B", "--yolo"});
  ASSERT_EQ(b.code, 0) << b.err;
  const json started_b = json::parse(tool_messages().back());
  const int pid_b = started_b["pid"];
  ASSERT_NE(pid_b, pid_a);
  EXPECT_FALSE(platform::process_group_alive(pid_b)) << "B's server outlived B's run";
  EXPECT_FALSE(fs::exists(bg_root() / std::to_string(pid_b)));
  EXPECT_TRUE(platform::process_group_alive(pid_a)) << "B's run ended A's server";
  EXPECT_EQ(testing::read_file(log_a), "A-up\n");

  // `pavix bg` lists it and shows it running; `bg-kill` ends its whole group.
  script({{{"match", "has exited"}, {"text", "A was stopped"}}, {{"text", "ok"}, {"repeat", true}}});
  const auto listed = run({"bg"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("\n" + std::to_string(pid_a) + " "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("echo A-up; exec sleep 300\n"), std::string::npos) << listed.out;
  auto shown = run({"bg", std::to_string(pid_a)});
  EXPECT_EQ(shown.code, 0) << shown.err;
  EXPECT_NE(shown.out.find("STATUS: running\n"), std::string::npos) << shown.out;
  EXPECT_TRUE(shown.out.ends_with("--- log ---\nA-up\n")) << shown.out;
  const auto killed = run({"bg-kill", std::to_string(pid_a)});
  EXPECT_EQ(killed.code, 0) << killed.err;
  EXPECT_EQ(killed.out, "killed " + std::to_string(pid_a) + "\n");
  EXPECT_FALSE(platform::process_group_alive(pid_a)) << "a process of A's group outlived bg-kill";
  // A's agent is woken with how it ended and the end of its output.
  ASSERT_TRUE(eventually([&] { return some_request_has("has exited: killed by signal 15 (SIGTERM)"); })) << a->err();
  const std::string wake = server_.requests().back()["body"].dump();
  EXPECT_NE(wake.find("A-up"), std::string::npos) << wake;
  EXPECT_EQ(testing::read_file(log_a), "A-up\n");
  shown = run({"bg", std::to_string(pid_a)});
  EXPECT_NE(shown.out.find("STATUS: finished\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("\nCOMPLETED: "), std::string::npos) << shown.out;
  EXPECT_TRUE(shown.out.ends_with("--- log ---\nA-up\n")) << shown.out;
  const auto again = run({"bg-kill", std::to_string(pid_a)});
  EXPECT_EQ(again.out, std::to_string(pid_a) + " already exited\n");
  // A's model can still read it.
  ASSERT_TRUE(eventually([&] { return server_.requests().size() >= 3; }));
  const json read = read_through(*a, pid_a);
  EXPECT_EQ(read["status"], "finished");
  EXPECT_EQ(read["log"], "A-up\n");

  EXPECT_EQ(a->finish(), 0);
  EXPECT_FALSE(fs::exists(bg_root() / std::to_string(pid_a))) << "A's end left its folder";
  EXPECT_EQ(a->err().find("Stopped background command"), std::string::npos) << a->err();
  // Gone with its session, A is no command any more, as a number that never was one: bg-kill
  // says so and fails rather than claim it ended.
  for (const std::string& pid : {std::to_string(pid_a), std::string("999999")}) {
    const auto none = run({"bg-kill", pid});
    EXPECT_EQ(none.code, 1) << pid;
    EXPECT_EQ(none.out, "") << pid;
    EXPECT_NE(none.err.find("pavix bg-kill: no background command with pid " + pid + "\n"), std::string::npos)
        << none.err;
  }
}

// The model's tools reach only the commands their own session started: another pavix in the same
// folder sees none of them, cannot read them and cannot end them, and sees its own.
TEST_F(BgShellBinary, TheModelsToolsReachOnlyTheirOwnSessionsCommands) {
  auto started_a = live_server_a();
  LiveSession* a = started_a.first.get();
  const int pid_a = started_a.second;
  const fs::path log_a = bg_root() / std::to_string(pid_a) / "log";

  auto use = [](const std::string& id, const std::string& tool, const json& input) {
    return json{{"type", "tool_use"}, {"id", id}, {"name", tool}, {"input", input}};
  };
  script({call("start server B", "run_bash", {{"command", "echo B-up; exec sleep 301"}, {"background", true}}),
          {{"match", "\"background\":true"},
           {"blocks",
            json::array({use("c1", "shell_bg_list", json::object()), use("c2", "shell_bg_read", {{"pid", pid_a}}),
                         use("c3", "shell_bg_kill", {{"pid", pid_a}})})}},
          {{"text", "done"}, {"repeat", true}}});
  const auto b = run({"-p", "start server B", "--yolo"});
  ASSERT_EQ(b.code, 0) << b.err;
  const auto results = last_tool_messages();
  ASSERT_EQ(results.size(), 3u) << b.err;
  const std::size_t table = results[0].find('\n');
  ASSERT_NE(table, std::string::npos) << results[0];
  EXPECT_EQ(results[0].substr(0, table), "pid | running? | started_at | command");
  EXPECT_EQ(results[0].find("\n" + std::to_string(pid_a) + " "), std::string::npos) << results[0];
  EXPECT_NE(results[0].find("echo B-up; exec sleep 301"), std::string::npos) << results[0];
  EXPECT_NE(results[1].find("shell_bg_read: unknown pid " + std::to_string(pid_a)), std::string::npos) << results[1];
  EXPECT_NE(results[2].find("shell_bg_kill: unknown pid " + std::to_string(pid_a)), std::string::npos) << results[2];
  EXPECT_TRUE(platform::process_group_alive(pid_a)) << "B's model ended A's server";
  EXPECT_EQ(testing::read_file(log_a), "A-up\n");

  // A's own model still reaches it.
  const json read = read_through(*a, pid_a);
  EXPECT_EQ(read["status"], "running");
  EXPECT_EQ(read["log"], "A-up\n");
  EXPECT_EQ(a->finish(), 0);
}

// A command that leaves processes behind in every way they can detach from it, each writing its
// pid to a file of the working folder (d1 to d5), then says "up" and runs on.
const char* const kDetachingCommand =
    "setsid sh -c 'echo $$ > d1; exec sleep 300' &\n"
    "( sh -c 'echo $$ > d2; exec sleep 300' & )\n"
    "nohup sh -c 'echo $$ > d3; exec sleep 300' > /dev/null 2>&1 &\n"
    "setsid -f sh -c 'trap \"\" TERM; echo $$ > d4; while :; do sleep 1; done'\n"
    "set -m; sh -c 'echo $$ > d5; exec sleep 300' &\n"
    "echo up; exec sleep 300";
const std::vector<std::string> kDetachedFiles{"d1", "d2", "d3", "d4", "d5"};

// Every way a background command is ended reaches every process it started, however that
// process detached (its own session, a double fork, nohup, SIGTERM ignored, a group of its own):
// the model's kill, `pavix bg-kill` from another shell, the end of a headless run, the end of
// the REPL, and pavix itself killed outright.
TEST_F(BgShellBinary, EveryKillReachesWhatTheCommandDetached) {
  const json start = call("start the detaching server", "run_bash",
                          {{"command", kDetachingCommand}, {"background", true}});
  enum class Way { kModelKill, kBgKill, kHeadlessEnd, kReplEnd, kKilledOutright, kMovedAtTheEnd };
  struct Case {
    const char* name;
    Way way;
  };
  const Case cases[] = {
      {"shell_bg_kill", Way::kModelKill},
      {"pavix bg-kill", Way::kBgKill},
      {"a headless run's end", Way::kHeadlessEnd},
      {"the REPL's end", Way::kReplEnd},
      {"pavix killed outright", Way::kKilledOutright},
      {"moved past its budget, at the run's end", Way::kMovedAtTheEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : kDetachedFiles) fs::remove(work_ / f);
    std::vector<int> pids;
    int task = 0;
    if (c.way == Way::kHeadlessEnd || c.way == Way::kMovedAtTheEnd) {
      const bool moved = c.way == Way::kMovedAtTheEnd;
      // The model looks for the pid files before it ends the turn: the run's end must find the
      // whole tree in place. Where the first command moves past its budget, the look has a limit
      // under that budget so that it cannot move too (it comes after the budget, so the files
      // have had that long already).
      const std::string wait_for_files =
          std::string("for i in $(seq ") + (moved ? "75" : "600") +
          "); do [ -s d1 ] && [ -s d2 ] && [ -s d3 ] && [ -s d4 ] && [ -s d5 ] && break; sleep 0.05; done";
      json wait_input = {{"command", wait_for_files}};
      if (moved) wait_input["timeout"] = 4;
      script(
          {moved ? call("start the detaching server", "run_bash", {{"command", kDetachingCommand}, {"timeout", 600}})
                 : start,
           {{"match", moved ? "moved_to_background" : "\"background\":true"},
            {"blocks",
             json::array({{{"type", "tool_use"}, {"id", "call_wait"}, {"name", "run_bash"}, {"input", wait_input}}})}},
           {{"text", "visit the server"}, {"repeat", true}}});
      const std::size_t results_before = tool_messages().size();
      const auto r = run(
          {"-p", "start the detaching server", "--yolo"},
          {{"TEVRA_BASH_BLOCKING_BUDGET_MS", moved ? std::optional<std::string>("5000") : std::nullopt}});
      ASSERT_EQ(r.code, 0) << r.err;
      const json result = json::parse(tool_messages().at(results_before));
      task = result["pid"];
      pids = written_pids(kDetachedFiles);
      // The run said what it stopped.
      EXPECT_NE(r.err.find("Stopped background command " + std::to_string(task) + " ("), std::string::npos) << r.err;
    } else {
      script({start,
              {{"match", "\"background\":true"}, {"text", "it runs"}},
              call("stop it", "shell_bg_kill", json::object({{"pid", 0}})),
              {{"text", "ok"}, {"repeat", true}}});
      auto session = live();
      session->send("start the detaching server");
      task = new_task();
      pids = written_pids(kDetachedFiles);
      ASSERT_TRUE(eventually([&] { return server_.requests().size() >= 2; })) << session->err();
      switch (c.way) {
        case Way::kModelKill: {
          script({call("stop it", "shell_bg_kill", {{"pid", task}}), {{"text", "stopped"}, {"repeat", true}}});
          session->send("stop it");
          ASSERT_TRUE(eventually([&] { return server_.requests().size() >= 4; })) << session->err();
          EXPECT_EQ(last_tool_messages().at(0), "killed " + std::to_string(task));
          break;
        }
        case Way::kBgKill: {
          const auto killed = run({"bg-kill", std::to_string(task)});
          EXPECT_EQ(killed.out, "killed " + std::to_string(task) + "\n") << killed.err;
          break;
        }
        case Way::kReplEnd: {
          EXPECT_EQ(session->finish(), 0);
          EXPECT_NE(session->err().find("Stopped background command " + std::to_string(task) + " ("), std::string::npos)
              << session->err();
          break;
        }
        case Way::kKilledOutright: session->kill_outright(); break;
        default: break;
      }
      for (int pid : pids) {
        EXPECT_TRUE(eventually([&] { return !alive(pid); })) << "pid " << pid << " outlived the end of its command";
      }
      EXPECT_TRUE(eventually([&] { return !alive(task); })) << "the command's keeper outlived it";
      if (c.way != Way::kKilledOutright) (void)session->finish();
      continue;
    }
    for (int pid : pids) {
      EXPECT_TRUE(eventually([&] { return !alive(pid); })) << "pid " << pid << " outlived the end of its command";
    }
    EXPECT_FALSE(alive(task));
  }
}

// A host that stays is right to wait for its run's background command (its end wakes the agent);
// once it closes its input, pavix stops the command, says so in a frame, ends the stream with
// `done` and exits.
TEST_F(BgShellBinary, AnSseRunStopsItsServerAndEndsWhenTheHostClosesItsInput) {
  script({call("start the dev server", "run_bash", {{"command", kDetachingCommand}, {"background", true}}),
          {{"match", "\"background\":true"}, {"text", "visit http://localhost:5173"}},
          {{"text", "ok"}, {"repeat", true}}});
  auto host = live({"-p", "start the dev server", "--yolo", "--sse"});
  const int task = new_task();
  const auto pids = written_pids(kDetachedFiles);
  ASSERT_TRUE(eventually([&] { return host->out().find("visit http://localhost:5173") != std::string::npos; }))
      << host->out();
  // The turn has ended; the run waits for the server while the host is there.
  ASSERT_TRUE(eventually([&] { return server_.requests().size() >= 2; }));
  EXPECT_TRUE(host->running()) << host->err();
  EXPECT_EQ(host->out().find("event: done\ndata: {\"final_answer"), std::string::npos) << host->out();
  EXPECT_TRUE(alive(task));

  EXPECT_EQ(host->finish(), 0);
  const std::string out = host->out();
  const std::string stopped = "event: bg_shell_finished\ndata: {\"outcome\":\"stopped\",\"pid\":" +
                              std::to_string(task) + "}\n\n";
  const std::size_t at = out.find(stopped);
  ASSERT_NE(at, std::string::npos) << out;
  const std::size_t done = out.find("event: done\n", at);
  ASSERT_NE(done, std::string::npos) << out;
  EXPECT_EQ(out.find("event: ", done + 1), std::string::npos) << "a frame after the last done: " << out.substr(done);
  EXPECT_NE(out.find("\"final_text\":\"visit http://localhost:5173\"", done), std::string::npos) << out.substr(done);
  EXPECT_NE(host->err().find("Stopped background command " + std::to_string(task) + " ("), std::string::npos)
      << host->err();
  for (int pid : pids) EXPECT_TRUE(eventually([&] { return !alive(pid); })) << "pid " << pid << " outlived the run";
  EXPECT_FALSE(alive(task));
}

// The same for a background agent the model dispatched: when the host leaves while it works, the
// run stops it, says so in a frame and ends, rather than work on for nobody.
TEST_F(BgShellBinary, AnSseRunStopsItsDispatchedAgentWhenTheHostClosesItsInput) {
  write_config("always_on = [\"run_bash\", \"dispatch\"]\n");
  // The agent's own request carries its task as the current request (the main agent's reminder
  // quotes it otherwise): it works (here: waits for its answer) until it is stopped. Listed first,
  // since the agent starts with a copy of the conversation and its dispatch result.
  script({{{"match", "<current_request>\nSLOWKID work"},
           {"text", "never seen"},
           {"stall_before_headers_ms", 60000},
           {"repeat", true}},
          call("parent task", "dispatch", {{"prompt", "SLOWKID work"}, {"label", "kid"}}),
          {{"match", "\"task_id\""}, {"text", "waiting for the kid"}, {"repeat", true}}});
  auto host = live({"-p", "parent task", "--yolo", "--sse"});
  ASSERT_TRUE(eventually([&] {
    const std::string out = host->out();
    return out.find("event: subagent_start") != std::string::npos &&
           out.find("waiting for the kid") != std::string::npos;
  })) << host->out();
  EXPECT_TRUE(host->running()) << host->err();

  EXPECT_EQ(host->finish(), 0) << host->err();
  const std::string out = host->out();
  const std::size_t at = out.find("event: subagent_done\ndata: ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find("\"cancelled\"", at), std::string::npos) << out.substr(at);
  EXPECT_NE(host->err().find("Stopped background agent "), std::string::npos) << host->err();
  const std::size_t done = out.find("event: done\n", at);
  ASSERT_NE(done, std::string::npos) << out;
  EXPECT_EQ(out.find("event: ", done + 1), std::string::npos) << "a frame after the last done: " << out.substr(done);
}

// A background command is judged exactly as a foreground one before anything starts: the
// permission question (refused without a human), the user's deny rules and hooks, the built-in
// refusal of dangerous commands. Nothing of it runs when it is refused.
TEST_F(BgShellBinary, ABackgroundCommandIsJudgedLikeAForegroundOneAndNothingRunsWhenRefused) {
  const fs::path marker = work_ / "ran-in-background";
  const std::string touch = "touch " + marker.string();
  struct Case {
    const char* name;
    std::string command;
    std::vector<std::string> args;
    json settings;
    std::vector<std::string> refusals;  // one of them in the tool result, or on standard error
  };
  const json hook = {
      {"PreToolUse",
       json::array(
           {{{"matcher", "run_bash"},
             {"hooks", json::array({{{"type", "command"}, {"command", "echo no background work >&2; exit 2"}}})}}})}};
  const std::vector<Case> cases = {
      {"asked without a human", touch, {}, json::object(), {"requires permission"}},
      {"a deny rule, even with --yolo",
       touch,
       {"--yolo"},
       {{"permissions", {{"deny", {"Bash(touch *)"}}}}},
       {"denied"}},
      {"a blocking hook", touch, {"--yolo"}, {{"hooks", hook}}, {"no background work"}},
      // Refused by run_bash itself, or before it by a built-in deny rule of the same spelling.
      {"a dangerous command",
       "rm -rf ~; " + touch,
       {"--yolo"},
       json::object(),
       {"refused dangerous command", "denied by rule: Bash(rm -rf ~)"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(work_ / ".pavix" / "settings.json", c.settings.dump());
    const std::string prompt = "start it in the background (" + std::to_string(++n) + ")";
    script({call(prompt, "run_bash", {{"command", c.command}, {"background", true}}),
            {{"text", "done"}, {"repeat", true}}});
    std::vector<std::string> args{"-p", prompt};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run(args);
    const auto results = tool_messages();
    const std::string seen = r.err + (results.empty() ? std::string() : results.back());
    EXPECT_TRUE(std::any_of(c.refusals.begin(), c.refusals.end(), [&](const std::string& r) {
      return seen.find(r) != std::string::npos;
    })) << seen;
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(marker)) << "the refused command ran";
    EXPECT_TRUE(task_pids().empty()) << "a task was recorded for a refused command";
  }
}

// An interactive session that ends with a background command still running stops it, and says
// so in one line.
TEST_F(BgShellBinary, AnInteractiveEndStopsItsCommandsAndSaysSo) {
  script({call("start the watcher", "run_bash", {{"command", "exec sleep 300"}, {"background", true}}),
          {{"match", "\"background\":true"}, {"text", "watching"}},
          {{"text", "ok"}, {"repeat", true}}});
  auto session = live();
  session->send("start the watcher");
  const int pid = new_task();
  ASSERT_TRUE(eventually([&] { return server_.requests().size() >= 2; })) << session->err();
  EXPECT_EQ(session->finish(), 0);
  EXPECT_NE(session->err().find("Stopped background command " + std::to_string(pid) + " (exec sleep 300)\n"),
            std::string::npos)
      << session->err();
  EXPECT_FALSE(platform::process_group_alive(pid));
  EXPECT_FALSE(fs::exists(bg_root() / std::to_string(pid)));
}

}  // namespace
}  // namespace tevra::cli
