/*
 * Checks the redirect rewrite, the assembled bash command line and the environment edits. The
 * rewrite and environment tests work on plain values, while the command test needs a bash that the
 * lookup can find on the machine running it.
 */
#include "core/tools/shell/bash_command.h"

#include <gtest/gtest.h>

namespace tevra::tools::shell {
namespace {

TEST(BashCommand, NulRedirectsPointAtDevNull) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The rows with nullify, "type nul" and "echo nul > out" must come back unchanged: a longer
  // word, no operator, and an operator that precedes another word.
  const Case cases[] = {
      {"dir >nul 2>NUL", "dir >/dev/null 2>/dev/null"},
      {"cmd 2> nul;x", "cmd 2> /dev/null;x"},
      {"a &>Nul | b", "a &>/dev/null | b"},
      {"a >>nul", "a >>/dev/null"},
      {"a 1>Nul", "a 1>/dev/null"},
      {"(a >nul)", "(a >/dev/null)"},
      {"a >nul&b", "a >/dev/null&b"},
      {"echo >nullify", "echo >nullify"},
      {"type nul", "type nul"},
      {"echo nul > out", "echo nul > out"},
      {"x>nul", "x>/dev/null"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_nul_redirects(c.in), c.out) << c.in;
}

TEST(BashCommand, ScriptRunsThroughBashWithThePreamble) {
  auto cmd = build_bash_command("echo >nul");
  // ASSERT rather than EXPECT, since the lines below dereference cmd.
  ASSERT_TRUE(cmd) << cmd.error();
  ASSERT_EQ(cmd->argv.size(), 3u);
  EXPECT_EQ(cmd->argv[1], "-c");
  EXPECT_EQ(cmd->argv[2], std::string(kScriptPreamble) + "echo >/dev/null");
  // Pins the preamble's length, so an edit to that constant has to change this number too.
  EXPECT_EQ(kScriptPreamble.size(), 97u);
  EXPECT_EQ(cmd->stdin_mode, platform::Stdio::null);
}

TEST(BashCommand, EnvironmentRules) {
  platform::SpawnOptions o;
  o.env = std::vector<std::string>{"NO_COLOR=1", "TERM=dumb", "PAVIX_ROUTER_BASE_URL=x", "PAVIX_MANAGED_DIR=/old",
                                   "KEEP=1"};
  apply_color_env(o);
  apply_host_env(o, std::nullopt);
  // Both lambdas capture o by reference and so see the result of the later apply_host_env call as
  // well.
  auto has = [&](std::string_view entry) { return std::find(o.env->begin(), o.env->end(), entry) != o.env->end(); };
  auto named = [&](std::string_view name) {
    return std::any_of(o.env->begin(), o.env->end(),
                       [&](const std::string& e) { return e.starts_with(std::string(name) + "="); });
  };
  EXPECT_TRUE(has("TERM=xterm-256color"));
  EXPECT_TRUE(has("FORCE_COLOR=1"));
  EXPECT_TRUE(has("CLICOLOR_FORCE=1"));
  EXPECT_TRUE(has("KEEP=1"));
  EXPECT_FALSE(named("NO_COLOR"));
  EXPECT_FALSE(named("PAVIX_ROUTER_BASE_URL"));
  EXPECT_FALSE(named("PAVIX_MANAGED_DIR"));
  // A second call on the same options puts back the variable that the first one removed.
  apply_host_env(o, std::string("/managed"));
  EXPECT_TRUE(has("PAVIX_MANAGED_DIR=/managed"));
}

}  // namespace
}  // namespace tevra::tools::shell
