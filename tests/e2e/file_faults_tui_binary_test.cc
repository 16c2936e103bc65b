// A settings file that cannot be read meets the real pavix on a terminal: the full-screen UI and
// the line REPL show the file and where it breaks before anything starts, quitting is the answer
// highlighted first, and the session goes on without the file only when the user says so. Every
// wait is bounded.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/e2e/pty_app.h"
#include "tests/support/testing/pavix_run.h"
#include "tests/support/testing/peers.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class FileFaultsTui : public testing::PtyApp {
 protected:
  void SetUp() override {
    PtyApp::SetUp();
    write_config("[discovery]\nalways_on = [\"run_bash\"]\n");
    script(json::array({{{"text", "done"}, {"repeat", true}}}));
    // The user's deny rule, broken by a trailing comma (TEVRA_HOME is the home itself here).
    std::ofstream(home_ / "settings.json") << "{\n  \"permissions\": {\n    \"deny\": [\"Bash(rm *)\"],\n  }\n}\n";
  }
  std::string settings() const { return (home_ / "settings.json").string(); }
};

TEST_F(FileFaultsTui, TheFullScreenUiAsksBeforeGoingOnWithoutTheFile) {
  for (const bool fullscreen : {false, true}) {
    SCOPED_TRACE(fullscreen ? "full screen" : "inline");
    {
      SCOPED_TRACE("quit");
      const std::size_t before = requests().size();
      auto t = launch({fullscreen, 100, 34});
      ASSERT_TRUE(t->wait_for("配置文件无法读取", kWait)) << t->screen_text();
      for (const char* s : {"settings.json", "trailing comma at line 4", "trailing comma", "without it:",
                            "不使用这些文件继续吗？", "1. 不使用这些文件，继续本次会话", "2. 退出，先修复文件"}) {
        EXPECT_TRUE(screen_has(*t, s)) << s << "\n" << t->screen_text();
      }
      EXPECT_EQ(requests().size(), before);
      wait_box_ready(*t);
      // Enter answers with the row highlighted first: quit.
      type(*t, "\r");
      const auto status = t->wait_exit(kWait);
      ASSERT_TRUE(status.has_value()) << t->screen_text();
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
      EXPECT_EQ(requests().size(), before);
      // The user just answered the question: the way out names the fix only.
      EXPECT_TRUE(screen_has(*t, "fix the file (or move it away) and start again")) << t->screen_text();
      EXPECT_FALSE(screen_has(*t, "answer the start-up")) << t->screen_text();
    }
    {
      SCOPED_TRACE("go on");
      auto t = launch({fullscreen, 100, 34});
      ASSERT_TRUE(t->wait_for("配置文件无法读取", kWait)) << t->screen_text();
      wait_box_ready(*t);
      type(*t, "1");
      wait_box_ready(*t);
      type(*t, "\r");
      ASSERT_TRUE(t->wait_for(kPlaceholder, kWait)) << t->screen_text();
      type(*t, "hi\r");
      ASSERT_TRUE(t->wait_for("done", kWait)) << t->screen_text();
      quit(*t);
    }
  }
}

// A deny rule that does not parse is shown with its file, line and what is wrong, like a file that
// does not read; the session goes on without it only when the user says so.
TEST_F(FileFaultsTui, ARuleThatCannotBeReadIsShownBeforeGoingOn) {
  std::ofstream(home_ / "settings.json") << "{\"permissions\": {\n  \"deny\": [\"Bash(rm*\"]}}\n";
  auto t = launch({true, 100, 34});
  ASSERT_TRUE(t->wait_for("配置文件无法读取", kWait)) << t->screen_text();
  for (const char* s : {"settings.json", "line 2, in `permissions.deny`: invalid permission rule 'Bash(rm*'",
                        "this rule (the file's other rules apply; allow rules ask)"}) {
    EXPECT_TRUE(screen_has(*t, s)) << s << "\n" << t->screen_text();
  }
  EXPECT_TRUE(requests().empty());
  wait_box_ready(*t);
  type(*t, "1");
  wait_box_ready(*t);
  type(*t, "\r");
  ASSERT_TRUE(t->wait_for(kPlaceholder, kWait)) << t->screen_text();
  type(*t, "hi\r");
  ASSERT_TRUE(t->wait_for("done", kWait)) << t->screen_text();
  quit(*t);
}

// A rule and a hook that read but cannot take effect as meant are shown the same way, each with
// what was meant, before anything runs.
TEST_F(FileFaultsTui, ARuleOrHookThatCannotTakeEffectIsShownBeforeGoingOn) {
  std::ofstream(home_ / "settings.json")
      << "{\"permissions\": {\n  \"deny\": [\"BASH(rm*)\"]},\n \"hooks\": {\"PreToolUSE\": [{\"hooks\": [\n"
         "  {\"type\": \"command\", \"command\": \"exit 2\"}]}]}}\n";
  auto t = launch({true, 120, 40});
  ASSERT_TRUE(t->wait_for("配置文件无法读取", kWait)) << t->screen_text();
  for (const char* s : {"line 2, in `permissions.deny`: the rule 'BASH(rm*)' names no tool: `BASH`",
                        "(did you mean `Bash(rm*)`?)", "line 3, in `hooks`: `PreToolUSE` is not a hook event",
                        "(did you mean `PreToolUse`?)", "this hook, which never runs"}) {
    EXPECT_TRUE(screen_has(*t, s)) << s << "\n" << t->screen_text();
  }
  EXPECT_TRUE(requests().empty());
  wait_box_ready(*t);
  type(*t, "\r");
  const auto status = t->wait_exit(kWait);
  ASSERT_TRUE(status.has_value()) << t->screen_text();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_TRUE(requests().empty());
}

TEST_F(FileFaultsTui, TheLineReplAsksOnATerminal) {
  {
    SCOPED_TRACE("quit");
    // Standard output is a pipe: the line REPL, its question on the terminal.
    auto t = launch({false, 100, 34, {}, "| cat", "", {}});
    ASSERT_TRUE(t->wait_for("2) 退出，先修复文件", kWait)) << t->screen_text();
    EXPECT_TRUE(screen_has(*t, "trailing comma at line 4")) << t->screen_text();
    type(*t, "2\r");
    ASSERT_TRUE(t->wait_for("not started", kWait)) << t->screen_text();
    EXPECT_TRUE(requests().empty());
    ASSERT_TRUE(t->wait_exit(kWait).has_value()) << t->screen_text();
    EXPECT_TRUE(screen_has(*t, "fix the file (or move it away) and start again")) << t->screen_text();
    EXPECT_FALSE(screen_has(*t, "answer the start-up")) << t->screen_text();
  }
  {
    SCOPED_TRACE("go on");
    auto t = launch({false, 100, 34, {}, "| cat", "", {}});
    ASSERT_TRUE(t->wait_for("2) 退出，先修复文件", kWait)) << t->screen_text();
    type(*t, "1\r");
    ASSERT_TRUE(t->wait_for("going on without files", kWait)) << t->screen_text();
    type(*t, "hi\r");
    ASSERT_TRUE(t->wait_for("done", kWait)) << t->screen_text();
    type(*t, "/exit\r");
    EXPECT_TRUE(t->wait_exit(kWait).has_value()) << t->screen_text();
  }
}

// "Don't ask again" for an MCP tool in the full-screen UI, and the line REPL's session answer on a
// terminal: the tool's next call runs unasked.
class McpGrantTui : public testing::PtyApp {
 protected:
  void SetUp() override {
    PtyApp::SetUp();
    write_config("[discovery]\nalways_on = [\"mcp__everything__toggle-simulated-logging\"]\n");
    auto peer = testing::test_peer(testing::kServerEverything);
    ASSERT_TRUE(peer.has_value()) << peer.error();
    std::ofstream(home_ / ".pavix" / "mcp.json")
        << json{{"servers",
                 {{"everything",
                   {{"command", "node"}, {"args", {peer->string()}}, {"trust", "ask"}, {"timeout_ms", 60000}}}}}}
               .dump();
    // The server's tools listed once, so the session starts on the listing however slowly node
    // starts on a loaded machine.
    testing::PavixRunOptions o;
    o.bin = testing::pavix_bin();
    o.cwd = work_;
    o.home = home_;
    o.input = std::string();
    (void)testing::run_pavix(o, {"mcp", "list"});
    const json call = testing::tool_answer("t1", "mcp__everything__toggle-simulated-logging", json::object());
    json again = testing::tool_answer("t2", "mcp__everything__toggle-simulated-logging", json::object());
    script(json::array({call, again, testing::text_answer("both toggled")}));
  }
};

TEST_F(McpGrantTui, DontAskAgainForAnMcpToolHoldsForItsNextCall) {
  auto t = started();
  type(*t, "toggle twice\r");
  ASSERT_TRUE(t->wait_for("不再询问 `mcp__everything__toggle-simulated-logging`", kWait)) << t->screen_text();
  wait_box_ready(*t);
  type(*t, "\x1b[B", 150ms);
  type(*t, "\r");
  ASSERT_TRUE(t->wait_for("both toggled", kWait)) << t->screen_text();
  EXPECT_FALSE(screen_has(*t, "不再询问 `mcp__everything__toggle-simulated-logging`")) << t->screen_text();
  EXPECT_NE(tool_result("t2").find("Stopped simulated logging"), std::string::npos) << tool_result("t2");
  quit(*t);
}

TEST_F(McpGrantTui, TheReplsSessionAnswerHoldsForTheToolsNextCall) {
  const fs::path out = root_ / "repl-out.txt";
  auto t = launch({true, 100, 40, {}, "> " + testing::sh_quote(out.string())});
  type(*t, "toggle twice\r");
  ASSERT_TRUE(t->wait_for("2) allow for this session: the tool mcp__everything__toggle-simulated-logging", kWait))
      << t->screen_text();
  type(*t, "2\r");
  ASSERT_TRUE(t->wait_until([&] { return testing::read_file(out).find("both toggled") != std::string::npos; }, kWait))
      << t->screen_text();
  EXPECT_EQ(count_on_screen(*t, "[permission]"), 1) << t->screen_text();
  EXPECT_NE(tool_result("t2").find("Stopped simulated logging"), std::string::npos) << tool_result("t2");
  type(*t, "/exit\r");
  EXPECT_TRUE(t->wait_exit(kWait).has_value()) << t->screen_text();
}

}  // namespace
}  // namespace tevra::cli
