// `hooks test` as a user runs it: the real executable with project settings in a temporary
// working folder, so matching, the handlers' processes and the report are all the real ones.
#include "cli/commands/hooks_test.h"

#include <gtest/gtest.h>

#include <regex>

#include "tests/support/testing/trust_folder.h"
#include "tests/support/term_harness/term_harness.h"
#include "tests/support/testing/pavix_run.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary root with a home and a work folder side by side. No settings
// are written at the start, so a test that has not called settings() begins without hooks.
class HooksTestCommand : public ::testing::Test {
 protected:
  HooksTestCommand() {
    fs::create_directories(home_);
    fs::create_directories(work_ / ".pavix");
  }
  // The project's hooks, in a folder the user trusts (the untrusted one has its own test).
  void settings(std::string_view json) {
    testing::write_file(work_ / ".pavix" / "settings.json", json);
    // Trust has to come after the write, because it covers the files as they stand: the last
    // fixture test shows that a later change withholds the hooks again.
    testing::trust_folder_as_it_is(home_, work_);
  }
  testing::PavixRun run(const std::vector<std::string>& args) {
    return testing::run_pavix({PAVIX_BIN, work_, home_, {}, std::nullopt, std::chrono::seconds(30)}, args);
  }
  // Run times differ from run to run.
  static std::string masked(const std::string& text) {
    // Turns "(12ms)" into "(<t>ms)", so whole reports can be compared as exact strings.
    return std::regex_replace(text, std::regex(R"(\(\d+ms\))"), "(<t>ms)");
  }

  // Must stay the first member: members are initialised in the order they are declared, and both
  // paths below are built from root_.
  testing::TempDir root_{"pavix-hooks-test"};
  fs::path home_ = root_ / "home";
  fs::path work_ = root_ / "work";
};

TEST_F(HooksTestCommand, PreToolUseRunsTheMatchingGroupUntilTheFirstBlock) {
  // Inside the raw string, \" is JSON's escape, so the shell sees '{"decision":"approve"}'. The
  // first Bash handler saves its input and allows, the second blocks with exit code 2, and the
  // third must therefore never start.
  settings(R"({"hooks":{"PreToolUse":[
    {"matcher":"Read","hooks":[{"type":"command","command":"touch read-ran"}]},
    {"matcher":"Bash","hooks":[
      {"type":"command","command":"cat > input.json; echo '{\"decision\":\"approve\"}'"},
      {"type":"command","command":"echo 'not this one' >&2; exit 2"},
      {"type":"command","command":"touch third-ran"}]}]}})");
  const auto r = run({"hooks", "test", "PreToolUse", "--tool", "Bash"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(masked(r.out),
            "executed 2 handler(s):\n\n"
            "  [0] cat > input.json; echo '{\"decision\":\"approve\"}' → allow (<t>ms)\n"
            "      decision: approve\n"
            "  [1] echo 'not this one' >&2; exit 2 → block (<t>ms)\n"
            "      reason: not this one\n");
  // The handlers run in the work folder, so a missing marker file proves that its command did not
  // run: one comes after the block, the other belongs to the Read matcher.
  EXPECT_FALSE(fs::exists(work_ / "third-ran"));
  EXPECT_FALSE(fs::exists(work_ / "read-ran"));
  const std::string cwd = work_.string();
  // The first handler copied its standard input here, so this fixes the payload byte for byte,
  // member order included. The folder is pasted in unescaped, which holds only while the temporary
  // path has no character that JSON escapes.
  EXPECT_EQ(testing::read_file(work_ / "input.json"),
            R"({"session_id":"hooks-test","session_dir":")" + cwd + R"(/.pavix","transcript_path":")" + cwd +
                R"(/.pavix/hooks-test.jsonl","cwd":")" + cwd +
                R"(","permission_mode":"default","hook_event_name":"PreToolUse","tool_name":"Bash",)"
                R"("tool_input":{"_mock":true},"tool_use_id":"toolu_mock"})");
  // The transcript path is only a value in the payload; the run must not create the file.
  EXPECT_FALSE(fs::exists(work_ / ".pavix" / "hooks-test.jsonl"));
}

TEST_F(HooksTestCommand, TimeoutsAndHandlersWithoutTheirServices) {
  // No handler here blocks, so all four run in order: a timeout or an error does not stop the ones
  // after it. The first sleeps for 20 seconds against a limit of 300 ms.
  settings(R"({"hooks":{"Stop":[{"hooks":[
    {"type":"command","command":"sleep 20","timeout_ms":300},
    {"type":"prompt","prompt":"is it done?"},
    {"type":"mcp_tool","server":"audit","tool":"check"},
    {"type":"command","command":"echo broken >&2; exit 7"}]}]}})");
  const auto r = run({"hooks", "test", "Stop"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Handlers that fail without a process of their own report exit=-1, while the last one shows its
  // real code. Exit code 7 counts as an error, where 2 in the test above was a block.
  EXPECT_EQ(masked(r.out),
            "executed 4 handler(s):\n\n"
            "  [0] sleep 20 → timeout (<t>ms)\n"
            "      (timed out)\n"
            "  [1] prompt → error (<t>ms)\n"
            "      exit=-1 stderr=prompt hook: no provider available\n"
            "  [2] mcp_tool:audit/check → error (<t>ms)\n"
            "      exit=-1 stderr=mcp_tool hook: no MCP manager available (server=audit, tool=check)\n"
            "  [3] echo broken >&2; exit 7 → error (<t>ms)\n"
            "      exit=7 stderr=broken\n");
}

TEST_F(HooksTestCommand, NamesAndRefusals) {
  // Has to run before settings() is called, while there are no hooks to find.
  const auto none = run({"hooks", "test", "PreToolUse"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "no hooks configured\n");

  // One configured hook is enough to get past the "no hooks configured" refusal, so the cases
  // below reach the name check and the matching.
  settings(R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"true"}]}]}})");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  // The first case shows that the second spelling is accepted and echoed as typed, the second that
  // a quote in the tool name is escaped in the report, and the third that event names are
  // case-sensitive.
  const std::vector<Case> cases{
      {{"hooks", "test", "SubAgentStop"}, 0, "no matching hooks for event 'SubAgentStop' (tool=None)\n", ""},
      {{"hooks", "test", "PreToolUse", "--tool", "Re\"ad"},
       0,
       "no matching hooks for event 'PreToolUse' (tool=Some(\"Re\\\"ad\"))\n",
       ""},
      {{"hooks", "test", "pretooluse"},
       1,
       "",
       "unknown event 'pretooluse'. Available: PreToolUse, PostToolUse, PostToolUseFailure, Notification, Stop, "
       "SubagentStop, PreCompact, PostCompact, SessionStart, SessionEnd, StopFailure, UserPromptSubmit, "
       "PermissionDenied, PermissionRequest\n"},
  };
  for (const Case& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
}

// On a terminal, what the project's settings and its hooks wrote loses its escape sequences.
TEST_F(HooksTestCommand, TerminalOutputHoldsNoEscapes) {
  using namespace std::chrono_literals;
  settings(R"({"hooks":{"Stop":[{"hooks":[
    {"type":"command","command":"printf 'x\u001b]2;owned\u0007y' >&2; exit 1 # \u001b[2J"}]}]}})");
  for (const std::string& command : std::vector<std::string>{"hooks list", "hooks show Stop", "hooks test Stop"}) {
    testing::PtyTerminal term;
    testing::PtyTerminal::Options o;
    o.columns = 200;
    // exec replaces the shell, so the exit waited for below is the program's own. The single
    // quotes need paths that contain none themselves.
    o.argv = {"/bin/sh", "-c", "cd '" + work_.string() + "' && exec '" + std::string(PAVIX_BIN) + "' " + command};
    o.env = {"HOME=" + home_.string(), "TEVRA_HOME=" + home_.string(), "TEVRA_OTEL_DISABLE=1"};
    ASSERT_TRUE(term.start(o)) << term.error();
    ASSERT_TRUE(term.wait_exit(20s).has_value()) << command;
    term.pump(100ms);
    // Looks at the raw bytes, since a terminal screen would swallow an escape sequence and hide
    // it.
    EXPECT_EQ(term.raw().find('\x1b'), std::string::npos) << command << ": " << term.raw();
    // Without this check, a command that printed nothing would pass the one above.
    EXPECT_NE(term.screen_text().find("printf"), std::string::npos) << command << ": " << term.screen_text();
  }
}

// In a folder the user has not trusted `hooks test` runs the user's hooks only: the project's are
// listed as withheld, with how to trust the folder. On a terminal it asks first, and a trusted
// folder's hooks run; changing the script a hook runs withholds them again.
TEST_F(HooksTestCommand, TheHooksOfAnUntrustedFolderDoNotRun) {
  using namespace std::chrono_literals;
  // Writes the files directly instead of calling settings(), which would trust the folder. The
  // user's hook and the project's hook leave different marker files, so each can be checked alone.
  testing::write_file(home_ / "settings.json",
                      R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"touch user-ran"}]}]}})");
  testing::write_file(work_ / ".pavix/setup.sh", "touch project-ran\n");
  testing::write_file(
      work_ / ".pavix" / "settings.local.json",
      R"({"hooks":{"SessionStart":[{"matcher":"*","hooks":[{"type":"command","command":"sh .pavix/setup.sh"}]}]}})");
  const auto r = run({"hooks", "test", "SessionStart"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(masked(r.out).starts_with("executed 1 handler(s):\n\n  [0] touch user-ran → allow")) << r.out;
  for (const char* s :
       {"this folder is not trusted", "withheld 钩子\n    SessionStart: sh .pavix/setup.sh\n", "to trust it"})
    EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err;
  EXPECT_TRUE(fs::exists(work_ / "user-ran"));
  EXPECT_FALSE(fs::exists(work_ / "project-ran"));

  // The order matters: "2" declines and "1" trusts, and trust is remembered. Were "1" sent first,
  // the second round would wait for a question that no longer comes.
  for (const char* answer : {"2", "1"}) {
    SCOPED_TRACE(answer);
    testing::PtyTerminal term;
    testing::PtyTerminal::Options o;
    o.columns = 160;
    o.argv = {"/bin/sh", "-c",
              "cd '" + work_.string() + "' && exec '" + std::string(PAVIX_BIN) + "' hooks test SessionStart"};
    o.env = {"HOME=" + home_.string(), "TEVRA_HOME=" + home_.string(), "TEVRA_OTEL_DISABLE=1"};
    ASSERT_TRUE(term.start(o)) << term.error();
    ASSERT_TRUE(term.wait_for("> 输入数字：", 20s)) << term.screen_text();
    EXPECT_NE(term.screen_text().find("SessionStart: sh .pavix/setup.sh"), std::string::npos) << term.screen_text();
    term.send(std::string(answer) + "\r");
    ASSERT_TRUE(term.wait_exit(20s).has_value()) << term.screen_text();
    term.pump(100ms);
    EXPECT_EQ(fs::exists(work_ / "project-ran"), std::string_view(answer) == "1") << term.screen_text();
  }
  // Removes the marker left by the trusted run, so that finding it again proves the hook ran a
  // second time, now without a question.
  fs::remove(work_ / "project-ran");
  EXPECT_EQ(run({"hooks", "test", "SessionStart"}).err, "") << "remembered";
  EXPECT_TRUE(fs::exists(work_ / "project-ran"));

  fs::remove(work_ / "project-ran");
  // Only the script changes, not the settings that name it, and that alone must withhold the hook.
  testing::write_file(work_ / ".pavix/setup.sh", "touch project-ran; touch more\n");
  const auto changed = run({"hooks", "test", "SessionStart"});
  EXPECT_NE(changed.err.find("changed since it was trusted"), std::string::npos) << changed.err;
  EXPECT_FALSE(fs::exists(work_ / "project-ran"));
}

TEST(HooksTestMock, EveryListedEventHasAPayloadAndOthersNone) {
  for (std::string_view name :
       {"PreToolUse", "PostToolUse", "PostToolUseFailure", "Notification", "Stop", "SubagentStop", "SubAgentStop",
        "PreCompact", "PostCompact", "SessionStart", "SessionEnd", "StopFailure", "UserPromptSubmit",
        "PermissionDenied", "PermissionRequest"}) {
    EXPECT_TRUE(hooks_test_mock_event(name, "t").has_value()) << name;
  }
  // Near misses: a name that is not in the list, and a listed one in the wrong case.
  EXPECT_FALSE(hooks_test_mock_event("SubagentStart", "t").has_value());
  EXPECT_FALSE(hooks_test_mock_event("stop", "t").has_value());
  const auto post = hooks_test_mock_event("PostToolUse", "Edit");
  ASSERT_TRUE(post);
  const auto& p = std::get<hooks::hook_event::PostToolUse>(*post);
  EXPECT_EQ(p.tool_name, "Edit");
  EXPECT_EQ(p.tool_response, nlohmann::json("(mock result)"));
}

}  // namespace
}  // namespace tevra::cli
