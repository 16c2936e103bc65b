// The full-screen modals as a user meets them: the real pavix on a pseudo-terminal read through
// a terminal emulator, against the scripted model server, in a temporary home with TZ=UTC. The
// resume picker (this folder's sessions, every project's, the copied command for another folder,
// a resume carried into the next request), the permissions picker (a rule added and written, an
// invalid rule, Ctrl+C leaving every file as it was), and the sign-in screen before the start
// (cancel, success, an old client, a missing one, input from a file). Every wait is bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/base64.h"
#include "tests/e2e/pty_app.h"
#include "tests/support/testing/pavix_run.h"
#include "tests/support/testing/testing.h"

namespace tevra::tui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::tevra::testing::PtyTerminal;
using ::tevra::testing::read_file;
using ::tevra::testing::text_answer;

// The sign-in client stand-in.
std::string fake_signin_client() {
  return ::tevra::testing::source_path("tests/support/fake_signin/fake_signin_client.sh").string();
}

// Headless runs and the pavix on the terminal share home_, which is how a session made by
// headless_session turns up in a picker opened later.
class ModalsBinary : public ::tevra::testing::PtyApp {
 protected:
  // A finished headless session in `dir` with one prompt.
  void headless_session(const fs::path& dir, const std::string& prompt, const std::string& answer) {
    // The answer is set before pavix starts, since the run sends its request without any further
    // step from the test.
    script(json::array({text_answer(answer)}));
    testing::PavixRunOptions o;
    o.bin = testing::pavix_bin();
    o.cwd = dir;
    o.home = home_;
    o.env = {{"TZ", "UTC"}};
    auto r = testing::run_pavix(o, {"-p", prompt});
    // ASSERT_EQ needs a function that returns void, and a failure here leaves only this helper:
    // the calling test goes on.
    ASSERT_EQ(r.code, 0) << r.err;
  }
};

// ---- resume ----

TEST_F(ModalsBinary, ResumePickerListsCopiesAndResumes) {
  write_config();
  // The space in the folder's name makes the quotes in the copied command matter.
  const fs::path other = root_ / "other dir";
  fs::create_directories(other);
  headless_session(work_, "remember the word teapot", "noted");
  // Without its answer the log holds one message, shown as one turn.
  for (const auto& entry : fs::recursive_directory_iterator(home_ / ".pavix" / "sessions")) {
    if (entry.path().extension() != ".jsonl") continue;
    std::istringstream in(read_file(entry.path()));
    std::string kept, line;
    while (std::getline(in, line)) {
      // The search text has no space after the colon, so it matches the log only as compact JSON.
      // getline drops the newline, so it is put back on each kept line.
      if (line.find("\"type\":\"assistant_text\"") == std::string::npos) kept += line + "\n";
    }
    // The log was read whole before this, so truncating it loses nothing. The temporary stream
    // closes at the end of the statement, so the next pavix finds the full text on disk.
    std::ofstream(entry.path(), std::ios::trunc) << kept;
  }
  // This comes after the rewrite so that the loop above touches the teapot log alone, and so that
  // this session is the newer of the two, which the newest-first check below relies on.
  headless_session(other, "elsewhere", "ok");

  script(json::array({text_answer("resumed answer")}));
  auto t = started();
  type(*t, "/resume\r");
  // Outside git the current folder is this project: its session is not "another project".
  ASSERT_TRUE(t->wait_for("恢复会话 — 1 个会话 (当前仓库 (", kWait)) << t->screen_text();
  EXPECT_TRUE(t->alt_screen());
  EXPECT_TRUE(screen_has(*t, "1 turn")) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "remember the word teapot"));
  // The arrow marks a session of another folder; it must be absent here and appear once Tab has
  // widened the list.
  EXPECT_FALSE(screen_has(*t, "↗"));

  type(*t, "\t");
  ASSERT_TRUE(t->wait_for("所有项目", kWait)) << t->screen_text();
  ASSERT_TRUE(t->wait_for("恢复会话 — 2 个会话", kWait)) << t->screen_text();
  // Newest first: the session of the other folder.
  ASSERT_TRUE(screen_has(*t, "↗ " + other.string())) << t->screen_text();
  // Enter takes the first row, the other folder's session. It can't be resumed from here, so the
  // result is a command on the clipboard.
  type(*t, "\r");
  ASSERT_TRUE(t->wait_for("command copied to clipboard", kWait)) << t->screen_text();
  std::string copied;
  // OSC 52 is the terminal's clipboard sequence: its payload is "c;" and then the text in base64,
  // so substr(2) leaves the encoded part. The last payload that decodes wins.
  for (const std::string& p : t->osc_payloads(52)) {
    if (!p.starts_with("c;")) continue;
    auto decoded = base::base64_decode(p.substr(2));
    if (decoded) copied = *decoded;
  }
  // The session id is the log's file name without .jsonl; the right log is the one that contains
  // the prompt "elsewhere".
  std::string other_id;
  for (const auto& entry : fs::recursive_directory_iterator(home_ / ".pavix" / "sessions")) {
    if (entry.path().extension() == ".jsonl" && read_file(entry.path()).find("elsewhere") != std::string::npos) {
      other_id = entry.path().stem().string();
    }
  }
  ASSERT_FALSE(other_id.empty());
  EXPECT_EQ(copied, "cd '" + other.string() + "' && pavix --resume " + other_id);

  // The picker opens on the current folder again, not on the wider list chosen before, so Enter
  // now resumes the teapot session.
  type(*t, "/resume\r");
  ASSERT_TRUE(t->wait_for("恢复会话 — 1 个会话", kWait)) << t->screen_text();
  type(*t, "\r");
  ASSERT_TRUE(t->wait_for("── Resumed session", kWait)) << t->screen_text();
  type(*t, "and now?\r");
  ASSERT_TRUE(t->wait_for("resumed answer", kWait)) << t->screen_text();
  // The answer is already on the screen, so the request that carried the resumed history has been
  // recorded by now.
  const json last = server_.requests().back()["body"];
  EXPECT_NE(last.dump().find("remember the word teapot"), std::string::npos) << last.dump();
  quit(*t);
}

// ---- permissions ----

TEST_F(ModalsBinary, PermissionsPickerAddsARuleAndCtrlCChangesNothing) {
  write_config();
  fs::create_directories(work_ / ".pavix");
  const std::string local = "{\n  \"permissions\": {\"deny\": [\"Bash(rm *)\"]}\n}\n";
  std::ofstream(work_ / ".pavix" / "settings.local.json") << local;
  {
    auto t = started();
    type(*t, "/permissions\r");
    ASSERT_TRUE(t->wait_for("权限管理 — 0 项待确认", kWait)) << t->screen_text();
    // The right arrow moves to the tab of allow rules, where "a" opens the input for a new one.
    type(*t, "\x1b[C");
    type(*t, "a");
    type(*t, "Bash(");
    type(*t, "\r");
    ASSERT_TRUE(t->wait_for("规则无效: unmatched parenthesis: missing closing ')'", kWait)) << t->screen_text();
    // A refused rule stays in the input: five DEL bytes erase the five characters of "Bash("
    // before the valid rule is typed.
    type(*t, "\x7f\x7f\x7f\x7f\x7f");
    type(*t, "Bash(git status)");
    type(*t, "\r");
    ASSERT_TRUE(t->wait_for("添加允许权限规则", kWait)) << t->screen_text();
    EXPECT_TRUE(screen_has(*t, "  Bash 命令 `git status`")) << t->screen_text();
    // The first Enter led to the confirmation, which explains the rule in words; this one accepts
    // it, and the rule then counts as one pending change.
    type(*t, "\r");
    ASSERT_TRUE(t->wait_for("权限管理 — 1 项待确认", kWait)) << t->screen_text();
    // Esc closes the picker and writes what is pending, where Ctrl+C in the second run drops it.
    type(*t, "\x1b");
    ASSERT_TRUE(t->wait_until([&] { return fs::exists(work_ / ".pavix" / "settings.json"); }, kWait))
        << t->screen_text();
    // The file may exist before pavix is done with it, so the prompt must be back before the JSON
    // is parsed.
    ASSERT_TRUE(t->wait_for(kPlaceholder, kWait)) << t->screen_text();
    const json written = json::parse(read_file(work_ / ".pavix" / "settings.json"));
    EXPECT_EQ(written["permissions"]["allow"], json::array({"Bash(git status)"}));
    // The reloaded layers show the rule with its layer next time.
    type(*t, "/permissions\r");
    ASSERT_TRUE(t->wait_for("权限管理 — 0 项待确认", kWait)) << t->screen_text();
    type(*t, "\x1b[C");
    ASSERT_TRUE(t->wait_for("Bash(git status)  from project", kWait)) << t->screen_text();
    type(*t, "\x1b");
    ASSERT_TRUE(t->wait_for(kPlaceholder, kWait));
    quit(*t);
  }
  // The first run created this file, so the text to compare with can be taken only now, between
  // the two runs.
  const std::string shared = read_file(work_ / ".pavix" / "settings.json");
  {
    auto t = started();
    type(*t, "/permissions\r");
    ASSERT_TRUE(t->wait_for("权限管理 — 0 项待确认", kWait)) << t->screen_text();
    type(*t, "\x1b[C");
    // On the allow tab "d" marks Bash(git status) for removal, and adding Read is the second
    // change: 1 + 1 gives the 2 pending below.
    type(*t, "d");
    type(*t, "a");
    type(*t, "Read");
    type(*t, "\r");
    type(*t, "\r");
    ASSERT_TRUE(t->wait_for("权限管理 — 2 项待确认", kWait)) << t->screen_text();
    type(*t, "\x03");
    ASSERT_TRUE(t->wait_for(kPlaceholder, kWait)) << t->screen_text();
    quit(*t);
  }
  EXPECT_EQ(read_file(work_ / ".pavix" / "settings.json"), shared);
  EXPECT_EQ(read_file(work_ / ".pavix" / "settings.local.json"), local);
  // No user-level settings file existed before, so a dropped change must not create one either.
  EXPECT_FALSE(fs::exists(home_ / ".pavix" / "settings.json"));
}

TEST_F(ModalsBinary, InlineViewportGetsItsScreenBackAfterAPicker) {
  write_config();
  auto t = started({.fullscreen = false});
  EXPECT_FALSE(t->alt_screen());
  type(*t, "/permissions\r");
  ASSERT_TRUE(t->wait_for("权限管理 — 0 项待确认", kWait)) << t->screen_text();
  // Even an inline session draws the picker on the alternate screen, so closing it has to switch
  // back to the main one.
  EXPECT_TRUE(t->alt_screen());
  type(*t, "\x1b");
  ASSERT_TRUE(t->wait_until([&] { return !t->alt_screen(); }, kWait));
  ASSERT_TRUE(t->wait_for(kPlaceholder, kWait)) << t->screen_text();
  type(*t, "/resume\r");
  ASSERT_TRUE(t->wait_for("当前仓库无先前会话", kWait)) << t->screen_text();
  // The first picker was closed with Esc and this empty one with Ctrl+C, so both ways out are seen
  // to restore the screen.
  type(*t, "\x03");
  ASSERT_TRUE(t->wait_until([&] { return !t->alt_screen(); }, kWait));
  ASSERT_TRUE(t->wait_for(kPlaceholder, kWait)) << t->screen_text();
  quit(*t);
}

// ---- sign-in ----

class SigninBinary : public ModalsBinary {
 protected:
  void SetUp() override {
    ModalsBinary::SetUp();
    script_ = root_ / "signin.script";
    args_ = root_ / "signin.args";
    pid_ = root_ / "signin.pid";
  }
  void client_script(const std::string& text) { std::ofstream(script_) << text; }
  std::vector<std::string> signin_env(const std::string& program = fake_signin_client()) const {
    return {"PAVIX_CLI_BIN=" + program, "FAKE_SIGNIN_SCRIPT=" + script_.string(), "FAKE_SIGNIN_ARGS=" + args_.string(),
            "FAKE_SIGNIN_PID=" + pid_.string()};
  }
  // Signal 0 sends nothing and only asks whether the process exists. An empty pid file returns
  // early because stoi would throw on it. A process that has ended but has not been reaped still
  // counts as there, so callers poll this.
  bool client_gone() const {
    const std::string pid = read_file(pid_);
    if (pid.empty()) return true;
    return ::kill(std::stoi(pid), 0) != 0;
  }
  bool any_session_log() const {
    std::error_code ec;
    if (!fs::exists(home_ / ".pavix" / "sessions", ec)) return false;
    for (const auto& e : fs::recursive_directory_iterator(home_ / ".pavix" / "sessions", ec)) {
      if (e.path().extension() == ".jsonl") return true;
    }
    return false;
  }
  fs::path script_, args_, pid_;
};

TEST_F(SigninBinary, EscCancelsTheSignInWithoutASession) {
  // No configuration: the router's automatic model, without a sign-in.
  client_script(
      "out {\"type\":\"login_session\",\"authorizationUrl\":\"https://sign.example.test/device?code=AB12CD34EF56GH78IJ90&x=1\","
      "\"expiresAt\":\"2099-01-01T00:00:00Z\"}\nhold\n");
  // The URL has 62 characters, so at 40 columns it must break into at least two pieces.
  auto t = launch({.columns = 40, .env = signin_env()});
  ASSERT_TRUE(t->wait_for("欢迎使用Ostrel Pavix", kWait)) << t->screen_text();
  ASSERT_TRUE(t->wait_for("Esc 取消登录", kWait)) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "或打开："));
  EXPECT_TRUE(screen_has(*t, "▀") || screen_has(*t, "█")) << "no QR block";
  int links = 0;
  // OSC 8 opens and closes a hyperlink. The closing sequence carries no URL, so the count covers
  // the openings: two or more mean that each piece points to the full address and not to its own
  // fragment.
  for (const std::string& p : t->osc_payloads(8)) {
    if (p.find("https://sign.example.test/device?code=AB12CD34EF56GH78IJ90&x=1") != std::string::npos) ++links;
  }
  EXPECT_GE(links, 2) << "every URL piece links to the whole URL";
  EXPECT_EQ(read_file(args_), "auth\nlogin\n--json\n--force\n");
  type(*t, "\x1b");
  auto code = t->wait_exit(kWait);
  ASSERT_TRUE(code.has_value()) << t->screen_text();
  // Cancelling is a normal end with code 0, unlike the client that can't be started, which gives
  // 1.
  EXPECT_EQ(WEXITSTATUS(*code), 0);
  EXPECT_FALSE(any_session_log());
  EXPECT_TRUE(t->wait_until([&] { return client_gone(); }, kWait)) << "the client was left running";
}

TEST_F(SigninBinary, SuccessStartsTheUi) {
  write_config("", "pavix-router/auto");
  client_script("out {\"type\":\"login_binding\"}\nout {\"type\":\"login_success\"}\nhold\n");
  auto t = launch({.env = signin_env()});
  ASSERT_TRUE(t->wait_for(kPlaceholder, kWait)) << t->screen_text();
  quit(*t);
  // The prompt alone would also appear if the sign-in had been skipped; the log entry shows that
  // the start went through it.
  EXPECT_NE(read_file(home_ / ".pavix" / "debug.log").find("login_gate_done"), std::string::npos);
  EXPECT_TRUE(t->wait_until([&] { return client_gone(); }, kWait)) << "the client was left running";
  // The success message is gone once the UI has drawn over it, so it is looked for in the raw
  // output and not on the screen.
  EXPECT_NE(t->raw().find("登录成功，正在进入Ostrel Pavix…"), std::string::npos);
}

TEST_F(SigninBinary, AClientThatEndsWithoutAnEventShowsItsLastErrors) {
  // Five error lines go in and three come out: a and b are dropped, and c, d and e are joined with
  // bars.
  client_script("err a\nerr b\nerr c\nerr d\nerr e\n");
  // The message takes about 87 columns, since Chinese characters are two wide, so 120 leaves room
  // for it on one row.
  auto t = launch({.columns = 120, .env = signin_env()});
  ASSERT_TRUE(
      t->wait_for("登录进程已退出。pavix CLI 可能过旧（需支持 auth login --json），请升级后重试：c | d | e", kWait))
      << t->screen_text();
  type(*t, "\x1b");
  auto code = t->wait_exit(kWait);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(WEXITSTATUS(*code), 0);
}

TEST_F(SigninBinary, AMissingProgramFailsOnAnyKey) {
  auto t = launch({.columns = 120, .env = signin_env((root_ / "no-such-client").string())});
  ASSERT_TRUE(t->wait_for("登录失败：无法启动登录进程 `" + (root_ / "no-such-client").string() + "`：", kWait))
      << t->screen_text();
  type(*t, "x");
  auto code = t->wait_exit(kWait);
  ASSERT_TRUE(code.has_value()) << t->screen_text();
  EXPECT_EQ(WEXITSTATUS(*code), 1);
}

TEST_F(SigninBinary, InputFromAFileNeverShowsTheScreen) {
  client_script("hold\n");
  testing::PavixRunOptions o;
  o.bin = testing::pavix_bin();
  o.cwd = work_;
  o.home = home_;
  o.input = "";
  // The options take name and value apart. Splitting at the first equals sign keeps later ones in
  // the value.
  for (const std::string& e : signin_env()) {
    const auto eq = e.find('=');
    o.env.emplace_back(e.substr(0, eq), e.substr(eq + 1));
  }
  auto r = testing::run_pavix(o, {});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(r.out.find("欢迎使用"), std::string::npos);
  EXPECT_NE(r.err.find("has no Ostrel Pavix credential"), std::string::npos) << r.err;
  // The client writes its pid when it runs, so a missing file shows that it was never started.
  EXPECT_FALSE(fs::exists(pid_));
}

}  // namespace
}  // namespace tevra::tui
