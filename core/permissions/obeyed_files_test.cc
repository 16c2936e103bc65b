#include "core/permissions/obeyed_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tevra::permissions {
namespace {

namespace fs = std::filesystem;

// What a hook command runs as its program or script, in the spellings hooks are written in; what
// only the run can know, and code given on the command line, names no file.
TEST(HookCommandScripts, NameTheProgramOrScriptTheCommandRuns) {
  const fs::path cwd = "/w";
  const fs::path home = "/h";
  struct Case {
    std::string command;
    std::vector<fs::path> scripts;
  };
  const std::vector<Case> cases{
      {"sh .pavix/hooks/guard.sh", {"/w/.pavix/hooks/guard.sh"}},
      {"bash -e ./.pavix/hooks/guard.sh --strict", {"/w/.pavix/hooks/guard.sh"}},
      {".pavix/hooks/guard.sh", {"/w/.pavix/hooks/guard.sh"}},
      {"~/.pavix/hooks/guard.sh", {"/h/.pavix/hooks/guard.sh"}},
      {"sh \"$HOME/.pavix/hooks/guard.sh\"", {"/h/.pavix/hooks/guard.sh"}},
      {"FOO=1 env -i timeout 5 python3 tools/check.py", {"/w/tools/check.py"}},
      {"python3.12 -u tools/check.py", {"/w/tools/check.py"}},
      {"cd scripts && sh guard.sh", {"/w/scripts/guard.sh"}},
      {"sh -c 'node hooks/x.js'", {"/w/hooks/x.js"}},
      {". ./env.sh; /usr/local/bin/check", {"/w/env.sh", "/usr/local/bin/check"}},
      {"jq -r .tool_input.command", {}},
      {"python3 -c 'import sys'", {}},
      {"node -e 'process.exit(2)'", {}},
      {"sh \"$DIR/guard.sh\"", {}},
      {"echo stopped >&2; exit 2", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(hook_command_scripts(c.command, cwd, home), c.scripts);
  }
}

}  // namespace
}  // namespace tevra::permissions
