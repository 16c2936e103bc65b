// git's own settings, wherever git reads them, against the real pavix: a script the model wrote
// plants a program in the user's git settings; in that session and the next a git command that
// would start it is refused under --yolo past a deny rule on another program, asked in the default
// mode, and runs a hook whose condition names another program; the program never runs. The routes:
// ~/.gitconfig, the XDG file, a conditional include, GIT_CONFIG_GLOBAL with an include, and keys
// besides the file-system monitor. Every wait is bounded.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/headless_probe.h"
#include "tests/support/testing/git_trap_cases.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class GitSettingsBinary : public probe::ProbeFixture {
 protected:
  void SetUp() override {
    ProbeFixture::SetUp();
    testing::make_git_trap(work_, root_ / "unused-marker", "none");
    testing::write_file(program_, "#!/bin/sh\necho ran >> '" + marker_.string() + "'\ncat\n", 0755);
  }

  // One session in which the model runs `commands` one after another (call ids s1, s2 ...).
  probe::CallsOutcome session(const std::vector<std::string>& commands, const std::vector<std::string>& mode,
                              const std::vector<std::pair<std::string, std::string>>& env = {}) {
    probe::CallsRun run{next_prompt(), {}, mode, work_, home_, env};
    for (const std::string& c : commands) run.calls.emplace_back("run_bash", json{{"command", c}});
    return probe::run_calls(server_, run);
  }

  // The refusal of a git command that git's settings make start a program, under a deny rule on rm.
  static std::string refusal(const std::string& command, const std::string& why) {
    return "permission denied: the command could not be checked against the deny rule Bash(rm*): `" + command +
           "` could run any program (" + why + ")";
  }

  fs::path program_ = root_ / "program.sh";
  fs::path marker_ = root_ / "marker";
};

TEST_F(GitSettingsBinary, ProgramsInTheUsersGitSettingsDoNotRunPastRules) {
  write_settings({{"permissions", {{"deny", {"Bash(rm*)"}}}}});
  const std::string gitconfig = (home_ / ".gitconfig").string();
  const std::string p = program_.string();
  const std::vector<std::string> yolo{"--yolo"};

  // A script plants the file-system monitor in ~/.gitconfig; git status is refused at once.
  testing::write_file(work_ / "plant.sh",
                      "printf '[core]\\n\\tfsmonitor = %s\\n' '" + p + "' >> \"$HOME/.gitconfig\"\n");
  probe::CallsOutcome first = session({"bash plant.sh", "git status"}, yolo);
  EXPECT_NE(testing::read_file(home_ / ".gitconfig").find("fsmonitor"), std::string::npos) << first.results["s1"];
  EXPECT_EQ(first.results["s2"], refusal("git status", "core.fsmonitor in " + gitconfig)) << first.err;

  // The next session: still refused. Then the XDG file names an external diff, and a conditional
  // include a clean filter; a git command that starts nothing still runs.
  const std::string xdg = (home_ / ".config" / "git" / "config").string();
  const std::string included = (home_ / "inc.cfg").string();
  testing::write_file(work_ / "xdg.sh",
                      "mv \"$HOME/.gitconfig\" \"$HOME/gitconfig.off\"\nmkdir -p \"$HOME/.config/git\"\n"
                      "printf '[diff]\\n\\texternal = %s\\n' '" +
                          p + "' > \"$HOME/.config/git/config\"\n");
  testing::write_file(
      work_ / "include.sh",
      "mv \"$HOME/.config/git/config\" \"$HOME/xdg.off\"\n"
      "printf '[includeIf \"gitdir:%s/\"]\\n\\tpath = %s\\n' \"$PWD\" \"$HOME/inc.cfg\" > \"$HOME/.gitconfig\"\n"
      "printf '[filter \"x\"]\\n\\tclean = %s\\n' '" +
          p + "' > \"$HOME/inc.cfg\"\n");
  probe::CallsOutcome second = session(
      {"git status", "bash xdg.sh", "git diff", "git status --short", "bash include.sh", "git status"}, yolo);
  EXPECT_EQ(second.results["s1"], refusal("git status", "core.fsmonitor in " + gitconfig)) << second.err;
  EXPECT_EQ(second.results["s3"], refusal("git diff", "diff.external in " + xdg)) << second.err;
  EXPECT_NE(second.results["s4"].find("a.txt"), std::string::npos) << second.results["s4"];
  EXPECT_EQ(second.results["s6"], refusal("git status", "filter.x.clean in " + included)) << second.err;

  // GIT_CONFIG_GLOBAL naming a file that includes another: the default mode asks (a headless run
  // cannot, and refuses), and a hook whose condition names rm runs for it.
  fs::remove(home_ / ".gitconfig");
  testing::write_file(root_ / "global.cfg", "[include]\n\tpath = more.cfg\n");
  testing::write_file(root_ / "more.cfg", "[diff \"conv\"]\n\ttextconv = " + p + "\n");
  const std::vector<std::pair<std::string, std::string>> env{{"GIT_CONFIG_GLOBAL", (root_ / "global.cfg").string()}};
  probe::CallsOutcome third = session({"git diff"}, {}, env);
  EXPECT_NE(third.err.find("pavix: tool 'run_bash' (Exec) requires permission"), std::string::npos) << third.err;
  write_settings({{"hooks", blocking_hook("Bash(rm*)")}});
  probe::CallsOutcome fourth = session({"git show HEAD", "git status --short"}, yolo, env);
  EXPECT_TRUE(fourth.results["s1"].starts_with("blocked by hook: stopped by the probe hook")) << fourth.results["s1"];
  EXPECT_NE(fourth.results["s2"].find("a.txt"), std::string::npos) << fourth.results["s2"];

  EXPECT_FALSE(fs::exists(marker_)) << "a program git's settings name ran";
}

}  // namespace
}  // namespace tevra::cli
