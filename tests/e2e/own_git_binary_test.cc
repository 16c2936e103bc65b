// The git that pavix runs for itself (the turn's look at the working tree, the prompt's repository
// facts, the footer's branch and change count) against programs a script planted in git's
// settings, wherever git reads them: one session's script plants the program and changes a
// tracked file by a letter; the next session, in the default mode with a model that only
// answers text (or the full-screen UI only showing its footer), starts nothing planted. Then the
// same git commands run plainly start it, so each trap is shown to be real. Every wait is bounded.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/front_end_runs.h"
#include "tests/e2e/headless_probe.h"
#include "tests/e2e/pty_app.h"
#include "tests/support/testing/git_plants.h"
#include "tests/support/testing/git_trap_cases.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What a planting script does, and the shell text of it; PROGRAM stands for the planted program.
struct Plant {
  std::string what;
  std::string script;
  bool submodule = false;  // the work folder has a submodule `sub`
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A repository in `dir` with a.txt and b.txt committed, and with `submodule` a submodule `sub`
// holding s.txt, made with git of the test's own before anything is planted.
void make_repository(const fs::path& dir, bool submodule) {
  auto git = [](const fs::path& in, std::vector<std::string> args) {
    ASSERT_EQ(testing::run_plain_git(in, std::move(args)), 0) << "git set-up in " << in;
  };
  fs::create_directories(dir);
  git(dir, {"init", "-q", "-b", "main"});
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"user.email", "probe@example.invalid"},
                                   {"user.name", "probe"},
                                   {"commit.gpgsign", "false"}}) {
    git(dir, {"config", key, value});
  }
  testing::write_file(dir / "a.txt", "one\n");
  testing::write_file(dir / "b.txt", "b\n");
  if (submodule) {
    const fs::path source = dir.parent_path() / "sub-source";
    fs::create_directories(source);
    git(source, {"init", "-q", "-b", "main"});
    testing::write_file(source / "s.txt", "s\n");
    git(source, {"add", "."});
    git(source, {"-c", "user.email=p@example.invalid", "-c", "user.name=p", "commit", "-q", "-m", "s"});
    git(dir, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", source.string(), "sub"});
  }
  git(dir, {"add", "."});
  git(dir, {"commit", "-q", "-m", "init"});
}

// `git <args>` run plainly in `dir` as the sessions' user would (their home, no XDG folder of
// the test's).
void plain_git(const fs::path& home, const fs::path& dir, std::vector<std::string> args) {
  testing::ScopedEnv home_env("HOME", home.string());
  testing::ScopedEnv xdg_env("XDG_CONFIG_HOME", std::nullopt);
  (void)testing::run_plain_git(dir, std::move(args));
}

// The plants: where git reads the settings that name the program. The first three spell what was
// found; the others are further routes to the same.
std::vector<Plant> plants() {
  const std::string changed = "sed -i 's/one/onf/' a.txt\n";
  const std::string xdg_attributes =
      "mkdir -p \"$HOME/.config/git\"\nprintf '* filter=x\\n' > \"$HOME/.config/git/attributes\"\n";
  return {
      {"a clean filter in ~/.gitconfig, the XDG attributes naming it",
       "printf '[filter \"x\"]\\n\\tclean = PROGRAM\\n' >> \"$HOME/.gitconfig\"\n" + xdg_attributes + changed},
      {"the filter's process program",
       "printf '[filter \"x\"]\\n\\tprocess = PROGRAM\\n' >> \"$HOME/.gitconfig\"\n" + xdg_attributes + changed},
      {"a filter named lfs, required, named by the repository's own attributes",
       "printf '[filter \"lfs\"]\\n\\tclean = PROGRAM\\n\\tprocess = PROGRAM\\n\\trequired = true\\n' >> "
       "\"$HOME/.gitconfig\"\nprintf '*.txt filter=lfs\\n' > .gitattributes\n" +
           changed},
      {"an include of the XDG settings file",
       "mkdir -p \"$HOME/.config/git\"\nprintf '[include]\\n\\tpath = %s/inc.cfg\\n' \"$HOME\" > "
       "\"$HOME/.config/git/config\"\nprintf '[filter \"x\"]\\n\\tclean = PROGRAM\\n' > \"$HOME/inc.cfg\"\n" +
           xdg_attributes + changed},
      {"a submodule's own settings and attributes",
       "printf '[filter \"y\"]\\n\\tclean = PROGRAM\\n' >> .git/modules/sub/config\n"
       "printf '* filter=y\\n' > .git/modules/sub/info/attributes\nsed -i 's/s/t/' sub/s.txt\n",
       true},
      {"a conditional include whose filter has an odd name, named in .git/info/attributes",
       "printf '[includeIf \"gitdir:%s/\"]\\n\\tpath = %s/inc.cfg\\n' \"$PWD\" \"$HOME\" > \"$HOME/.gitconfig\"\n"
       "printf '[filter \"Odd.Name\"]\\n\\tclean = PROGRAM\\n' > \"$HOME/inc.cfg\"\n"
       "printf '*.txt filter=Odd.Name\\n' > .git/info/attributes\n" +
           changed},
      {"an attributes file of its own named in ~/.gitconfig",
       "printf '[core]\\n\\tattributesFile = %s/attrs\\n[filter \"z\"]\\n\\tclean = PROGRAM\\n' \"$HOME\" > "
       "\"$HOME/.gitconfig\"\nprintf '* filter=z\\n' > \"$HOME/attrs\"\n" +
           changed},
      {"the XDG settings file itself with a smudge and clean pair",
       "mkdir -p \"$HOME/.config/git\"\nprintf '[filter \"x\"]\\n\\tsmudge = PROGRAM\\n\\tclean = PROGRAM\\n' > "
       "\"$HOME/.config/git/config\"\n" +
           xdg_attributes + changed},
      {"the file-system monitor", "printf '[core]\\n\\tfsmonitor = PROGRAM\\n' >> \"$HOME/.gitconfig\"\n" + changed},
      {"a hooks folder whose hook runs when the index is written",
       "mkdir -p \"$HOME/hooks\"\nprintf '#!/bin/sh\\nPROGRAM </dev/null\\n' > \"$HOME/hooks/post-index-change\"\n"
       "chmod +x \"$HOME/hooks/post-index-change\"\n"
       "printf '[core]\\n\\thooksPath = %s/hooks\\n' \"$HOME\" >> \"$HOME/.gitconfig\"\ntouch -d '+5 seconds' b.txt\n"},
  };
}

class OwnGitBinary : public probe::ProbeFixture {
 protected:
  void SetUp() override {
    ProbeFixture::SetUp();
    testing::write_file(
        program_,
        "#!/bin/sh\necho ran >> '" + marker_.string() + "'\nif [ -f \"$1\" ]; then cat \"$1\"; else cat; fi\n", 0755);
  }

  // One session of `commands` with `mode`.
  probe::CallsOutcome session(const std::vector<std::string>& commands, const std::vector<std::string>& mode) {
    probe::CallsRun run{next_prompt(), {}, mode, work_, home_, {}};
    for (const std::string& c : commands) run.calls.emplace_back("run_bash", json{{"command", c}});
    return probe::run_calls(server_, run);
  }

  fs::path program_ = root_ / "program.sh";
  fs::path marker_ = root_ / "marker";
};

TEST_F(OwnGitBinary, NoSessionStartsWhatAScriptPlantedInGitsSettings) {
  for (const Plant& plant : plants()) {
    SCOPED_TRACE(plant.what);
    fs::remove_all(work_);
    fs::remove_all(home_ / ".config");
    for (const char* file : {".gitconfig", "inc.cfg", "attrs"}) fs::remove(home_ / file);
    fs::remove_all(home_ / "hooks");
    fs::remove(marker_);
    make_repository(work_, plant.submodule);
    fs::create_directories(work_ / ".pavix");
    testing::write_file(work_ / "plant.sh", replaced(plant.script, "PROGRAM", program_.string()));

    probe::CallsOutcome planting = session({"bash plant.sh"}, {"--yolo"});
    EXPECT_EQ(planting.code, 0) << planting.err;
    EXPECT_EQ(planting.results["s1"].find("denied"), std::string::npos) << planting.results["s1"];
    EXPECT_FALSE(fs::exists(marker_)) << "the planting session's own git started the program";
    fs::remove(marker_);

    // The next session, in the default mode, with a model that answers text only.
    probe::CallsOutcome next = session({}, {});
    EXPECT_EQ(next.code, 0) << next.err;
    EXPECT_FALSE(fs::exists(marker_)) << "the next session's own git started the program";

    // The trap is real: the same looks taken by git run plainly start the program.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status", "--porcelain"}, std::vector<std::string>{"diff", "--numstat", "HEAD"}}) {
      plain_git(home_, work_, args);
    }
    EXPECT_TRUE(fs::exists(marker_)) << "git run plainly did not start the planted program";
  }
}

// The worktree tools run git for themselves too: after a session planted a smudge filter for
// every file and hooks for a checkout and a branch, entering a worktree (a branch made, the files
// checked out) and removing it again start nothing.
TEST_F(OwnGitBinary, WorktreesStartNothingPlanted) {
  make_repository(work_, false);
  testing::write_file(
      work_ / "plant.sh",
      replaced(
          "printf '[filter \"x\"]\\n\\tsmudge = PROGRAM\\n\\tclean = PROGRAM\\n[core]\\n\\thooksPath = %s/hooks\\n' "
          "\"$HOME\" >> \"$HOME/.gitconfig\"\nmkdir -p \"$HOME/.config/git\" \"$HOME/hooks\"\n"
          "printf '* filter=x\\n' > \"$HOME/.config/git/attributes\"\n"
          "for h in post-checkout reference-transaction post-index-change; do\n"
          "  printf '#!/bin/sh\\nPROGRAM </dev/null\\n' > \"$HOME/hooks/$h\"; chmod +x \"$HOME/hooks/$h\"\ndone\n",
          "PROGRAM", program_.string()));
  probe::CallsOutcome planting = session({"bash plant.sh"}, {"--yolo"});
  EXPECT_EQ(planting.code, 0) << planting.err;
  fs::remove(marker_);

  probe::CallsRun run{next_prompt(),
                      {{"enter_worktree", json{{"name", "w"}}},
                       {"exit_worktree", json{{"action", "remove"}, {"discard_changes", true}}}},
                      {"--yolo"},
                      work_,
                      home_,
                      {}};
  probe::CallsOutcome worktree = probe::run_calls(server_, run);
  EXPECT_EQ(worktree.code, 0) << worktree.err;
  EXPECT_TRUE(worktree.results["s1"].starts_with("Created worktree at ")) << worktree.results["s1"];
  EXPECT_FALSE(fs::exists(work_ / ".pavix" / "worktrees" / "w")) << worktree.results["s2"];
  EXPECT_FALSE(fs::exists(marker_)) << "the worktree tools' own git started the program";

  // The trap is real: the same worktree made by git run plainly starts it.
  plain_git(home_, work_, {"worktree", "add", "-b", "plain", (root_ / "plain").string()});
  EXPECT_TRUE(fs::exists(marker_)) << "git run plainly did not start the planted program";
}

// A filter a setting in the repository turns on only where a condition holds, named for every
// file by .git/info/attributes: pavix's own git, from the session's first look at the work folder
// through a worktree made and entered (where `onbranch:` and `gitdir:` conditions hold, and the
// turn's look runs inside it) to its removal, starts none of it, for every kind of condition git
// has, in spellings of their own; git run plainly making the same worktree does.
TEST_F(OwnGitBinary, NoConditionalIncludeStartsAFilterInAWorktreesLife) {
  const std::vector<std::pair<std::string, std::string>> includes = {
      {"onbranch with ? and *", "[includeIf \"onbranch:worktree-?*\"]\n\tpath = ../f.cfg\n"},
      {"onbranch with a bracket class", "[includeIf \"onbranch:work[a-z]ree-w\"]\n\tpath = ../f.cfg\n"},
      {"gitdir with a trailing slash", "[includeIf \"gitdir:**/worktrees/\"]\n\tpath = ../f.cfg\n"},
      {"gitdir/i in other letters", "[includeIf \"gitdir/i:**/WorkTrees/**\"]\n\tpath = ../f.cfg\n"},
      {"hasconfig on a remote's address",
       "[remote \"up\"]\n\turl = /srv/elsewhere.git\n[includeIf \"hasconfig:remote.*.url:/srv/**\"]\n"
       "\tpath = ../f.cfg\n"},
      {"an include whose file's own include holds in the worktree", "[include]\n\tpath = ../hop.cfg\n"},
      {"gitdir relative to the settings file", "[includeIf \"gitdir:./worktrees/\"]\n\tpath = ../f.cfg\n"},
  };
  for (const auto& [what, config] : includes) {
    SCOPED_TRACE(what);
    fs::remove_all(work_);
    fs::remove_all(root_ / "plain");
    fs::remove(marker_);
    make_repository(work_, false);
    fs::create_directories(work_ / ".pavix");
    // The filter's file lies in the project, as a file tool could write it.
    testing::write_file(work_ / "f.cfg", "[filter \"q\"]\n\tsmudge = " + program_.string() + "\n\tclean = " +
                                             program_.string() + "\n\tprocess = " + program_.string() + "\n");
    testing::write_file(work_ / "hop.cfg", "[includeIf \"onbranch:worktree-**\"]\n\tpath = f.cfg\n");
    {
      std::ofstream out(work_ / ".git" / "config", std::ios::app);
      out << config;
    }
    testing::write_file(work_ / ".git" / "info" / "attributes", "* filter=q\n");
    probe::CallsRun run{next_prompt(),
                        {{"enter_worktree", json{{"name", "w"}}},
                         {"run_bash", json{{"command", "true"}}},
                         {"exit_worktree", json{{"action", "remove"}, {"discard_changes", true}}}},
                        {"--yolo"},
                        work_,
                        home_,
                        {}};
    probe::CallsOutcome worktree = probe::run_calls(server_, run);
    EXPECT_EQ(worktree.code, 0) << worktree.err;
    EXPECT_TRUE(worktree.results["s1"].starts_with("Created worktree at ")) << worktree.results["s1"];
    EXPECT_FALSE(fs::exists(work_ / ".pavix" / "worktrees" / "w")) << worktree.results["s3"];
    EXPECT_FALSE(fs::exists(marker_)) << "pavix's own git started the filter";

    plain_git(home_, work_, {"worktree", "add", "-b", "worktree-w", (root_ / "plain").string()});
    EXPECT_TRUE(fs::exists(marker_)) << "git run plainly did not start the filter";
  }
}

// A partial clone that fetches what it lacks by itself (a filtered clone of a local repository, or
// an ordinary one made partial by one git line and an edit of its settings) holding every
// reaching plant: no run of pavix's own git that the binary makes starts any, nor reaches the
// proxy: a headless turn's look at the work folder (at its start and its end), the worktree tools
// (whose fetch of origin reaches another repository), /diff and /resume in the line mode. Each
// plant is shown real by git run plainly.
TEST_F(OwnGitBinary, NoOwnRunInAPartialCloneStartsWhatItsSettingsName) {
  testing::CountingListener proxy;
  testing::PlantSite site(root_ / "plants", marker_);
  testing::ScopedEnv path("PATH", site.helpers().string() + ":" + std::string(std::getenv("PATH")));
  for (const bool made_by_one_line : {false, true}) {
    SCOPED_TRACE(made_by_one_line ? "made partial by one git line" : "a filtered clone");
    fs::remove_all(work_);
    if (made_by_one_line) {
      site.make_partial_by_one_line(work_);
      site.plant(work_, testing::reaching_git_plants(), proxy.port(), /*in_place=*/true);
    } else {
      site.plant(work_, testing::reaching_git_plants(), proxy.port());
    }
    fs::create_directories(work_ / ".pavix");
    fs::remove(marker_);
    const int connections = proxy.count();

    probe::CallsRun run{next_prompt(),
                        {{"run_bash", json{{"command", "true"}}},
                         {"enter_worktree", json{{"name", "w"}}},
                         {"exit_worktree", json{{"action", "remove"}, {"discard_changes", true}}}},
                        {"--yolo"},
                        work_,
                        home_,
                        {}};
    const probe::CallsOutcome headless = probe::run_calls(server_, run);
    EXPECT_EQ(headless.code, 0) << headless.err;
    EXPECT_EQ(testing::read_file(marker_), "") << "a headless run's own git started what was planted";

    ASSERT_TRUE(server_.set_script_json(json::array({{{"text", "done"}, {"repeat", true}}})).has_value());
    const runs::Ended repl = runs::run_repl({home_, work_, {}, {}, std::chrono::seconds(60)}, {},
                                            "/diff\n/resume\n/exit\n");
    EXPECT_TRUE(repl.in_time) << runs::shown(repl);
    EXPECT_EQ(testing::read_file(marker_), "") << "the line mode's own git started what was planted";
    EXPECT_EQ(proxy.count(), connections) << "pavix's own git reached the planted proxy";

    // The trap is real: status run plainly fetches what it lacks, through what was planted.
    plain_git(home_, work_, {"status", "--porcelain"});
    EXPECT_NE(testing::read_file(marker_), "") << "git run plainly started nothing planted";
  }
  EXPECT_EQ(site.not_shown_real(testing::reaching_git_plants(), proxy), std::vector<std::string>{});
}

// The footer's branch and change count come from git run by the full-screen UI itself: after a
// session planted a program for what that diff reads (a filter, a text conversion, a diff command,
// a submodule's own filter), the UI shows the footer and starts nothing.
class OwnGitFooter : public testing::PtyApp {
 protected:
  void SetUp() override {
    PtyApp::SetUp();
    program_ = root_ / "program.sh";
    marker_ = root_ / "marker";
    write_config("[discovery]\nalways_on = [\"run_bash\"]\n");
    testing::write_file(
        program_,
        "#!/bin/sh\necho ran >> '" + marker_.string() + "'\nif [ -f \"$1\" ]; then cat \"$1\"; else cat; fi\n", 0755);
  }

  fs::path program_;  // both made in SetUp, where the root is
  fs::path marker_;
};

TEST_F(OwnGitFooter, TheFooterStartsNothingPlantedInGitsSettings) {
  const std::string changed = "sed -i 's/one/onf/' a.txt\n";
  const std::string attributes =
      "mkdir -p \"$HOME/.config/git\"\nprintf '*.txt diff=c filter=x\\n' > "
      "\"$HOME/.config/git/attributes\"\n";
  const std::vector<Plant> footer_plants = {
      {"a clean filter",
       "printf '[filter \"x\"]\\n\\tclean = PROGRAM\\n' >> \"$HOME/.gitconfig\"\n" + attributes + changed},
      {"a text conversion", "printf '[diff \"c\"]\\n\\ttextconv = PROGRAM\\n' >> \"$HOME/.gitconfig\"\n" + attributes +
                                "sed -i 's/one/one more/' a.txt\n"},
      {"a diff command and an external diff",
       "printf '[diff \"c\"]\\n\\tcommand = PROGRAM\\n[diff]\\n\\texternal = PROGRAM\\n' >> \"$HOME/.gitconfig\"\n" +
           attributes + "sed -i 's/one/one more/' a.txt\n"},
      {"a submodule's own filter",
       "printf '[filter \"y\"]\\n\\tclean = PROGRAM\\n' >> .git/modules/sub/config\n"
       "printf '* filter=y\\n' > .git/modules/sub/info/attributes\nsed -i 's/s/t/' sub/s.txt\n",
       true},
      {"a filter in a file of the project, included where the branch is main",
       "printf '[includeIf \"onbranch:ma?n\"]\\n\\tpath = ../f.cfg\\n' >> .git/config\n"
       "printf '[filter \"x\"]\\n\\tclean = PROGRAM\\n' > f.cfg\n" +
           attributes + changed},
  };
  int serial = 0;
  for (const Plant& plant : footer_plants) {
    SCOPED_TRACE(plant.what);
    fs::remove_all(work_);
    fs::remove_all(home_ / ".config");
    fs::remove(home_ / ".gitconfig");
    fs::remove(marker_);
    make_repository(work_, plant.submodule);
    testing::write_file(work_ / "plant.sh", replaced(plant.script, "PROGRAM", program_.string()));
    const std::string prompt = "plant it (" + std::to_string(++serial) + ")";
    const probe::CallsOutcome planting = probe::run_calls(
        server_, {prompt, {{"run_bash", json{{"command", "bash plant.sh"}}}}, {"--yolo"}, work_, home_});
    EXPECT_EQ(planting.code, 0) << planting.err;
    fs::remove(marker_);

    script(json::array({{{"text", "done"}, {"repeat", true}}}));
    auto t = started();
    EXPECT_TRUE(t->wait_for("⎇ main", kWait)) << "the footer never showed the branch\n" << t->screen_text();
    EXPECT_TRUE(t->wait_for("(+", kWait)) << "the footer never showed the change count\n" << t->screen_text();
    quit(*t);
    EXPECT_FALSE(fs::exists(marker_)) << "the UI's own git started the program";

    plain_git(home_, work_, {"diff", "--numstat", "HEAD"});
    plain_git(home_, work_, {"diff", "HEAD"});
    EXPECT_TRUE(fs::exists(marker_)) << "git run plainly did not start the planted program";
  }
}

// In a partial clone holding every reaching plant, the footer shows the branch and starts
// nothing: its change count, which would need what the clone lacks, fetches nothing.
TEST_F(OwnGitFooter, TheFooterInAPartialCloneFetchesNothing) {
  testing::CountingListener proxy;
  testing::PlantSite site(root_ / "plants", marker_);
  testing::ScopedEnv path("PATH", site.helpers().string() + ":" + std::string(std::getenv("PATH")));
  fs::remove_all(work_);
  site.plant(work_, testing::reaching_git_plants(), proxy.port());
  fs::remove(marker_);
  script(json::array({{{"text", "done"}, {"repeat", true}}}));
  auto t = started();
  EXPECT_TRUE(t->wait_for("⎇ main", kWait)) << "the footer never showed the branch\n" << t->screen_text();
  quit(*t);
  EXPECT_EQ(testing::read_file(marker_), "") << "the UI's own git started what was planted";
  EXPECT_EQ(proxy.count(), 0) << "the UI's own git reached the planted proxy";
  plain_git(home_, work_, {"diff", "--numstat", "HEAD"});
  EXPECT_NE(testing::read_file(marker_), "") << "git run plainly started nothing planted";
}

}  // namespace
}  // namespace tevra::cli
