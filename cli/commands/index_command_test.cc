// `index` as a user runs it: the real executable in a fresh home, with the shipped engine (which
// indexes nothing) and real index folders for status, clear and gc.
#include "cli/commands/index_command.h"

#include <gtest/gtest.h>

#include "core/session/writer.h"
#include "tests/support/term_harness/term_harness.h"
#include "tests/support/testing/pavix_run.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary root with a home and a working folder, and points every run of
// the executable at both. What one run leaves on disk is still there for the next run of the same
// test.
class IndexCommand : public ::testing::Test {
 protected:
  // The working folder has to exist before project_dir() is called, because fs::canonical throws
  // on a path that is missing.
  IndexCommand() {
    fs::create_directories(home_);
    fs::create_directories(work_);
  }
  testing::PavixRun run(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt,
                        std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    return testing::run_pavix({PAVIX_BIN, work_, home_, std::move(env), std::move(input), std::chrono::seconds(30)},
                              args);
  }
  // The folder name is a hash of the canonical path, so a temporary folder reached through a
  // symlink must be resolved here first, or the hash would not match the executable's.
  fs::path project_dir() const { return home_ / "index" / session::session_cwd_hash(fs::canonical(work_).string()); }

  // Declared before home_ and work_, which are built from it: members are initialised in
  // declaration order.
  testing::TempDir root_{"pavix-index-cmd"};
  fs::path home_ = root_ / "home";
  fs::path work_ = root_ / "work";
};

// One scenario told in order: the cases share a home, and many rely on the files that earlier ones
// left, so moving or dropping a case changes what later ones should print.
TEST_F(IndexCommand, EveryFormInAFreshHome) {
  const std::string db = (project_dir() / "db.sqlite").string();
  const std::string folder = project_dir().string();
  // `before` prepares the disk just ahead of the command; `name` labels failures and also picks
  // out the one case that gets input.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void()> before;
    int code;
    std::string out;
    std::string err;
  };
  // Leaves the disk exactly as the previous case left it.
  const auto none = [] {};
  // A build.done holding nothing but whitespace must read as not built, with last_done null.
  const auto blank_done = [&] {
    fs::create_directories(project_dir());
    testing::write_file(project_dir() / "build.done", " \n\t");
  };
  // Relies on blank_done having made the folder already. The stamp has spaces and a newline around
  // it, and the expected output shows it trimmed.
  const auto built = [&] {
    testing::write_file(project_dir() / "db.sqlite", "");
    testing::write_file(project_dir() / "build.done", " 2025-03-01 ok \n");
  };
  const std::vector<Case> cases{
      {"status", {"index", "status"}, none, 0, "not built (run `pavix index build`)\n", ""},
      {"status json",
       {"index", "status", "--json"},
       none,
       0,
       "{\n  \"built\": false,\n  \"building\": false,\n  \"syncing\": false,\n  \"pid\": null,\n"
       "  \"last_done\": null,\n  \"db_path\": \"" +
           db + "\",\n  \"files\": 0,\n  \"symbols\": 0,\n  \"meta\": {}\n}\n",
       ""},
      {"blank build.done", {"index", "status"}, blank_done, 0, "not built (run `pavix index build`)\n", ""},
      {"blank build.done json",
       {"index", "status", "--json"},
       none,
       0,
       "{\n  \"built\": false,\n  \"building\": false,\n  \"syncing\": false,\n  \"pid\": null,\n"
       "  \"last_done\": null,\n  \"db_path\": \"" +
           db + "\",\n  \"files\": 0,\n  \"symbols\": 0,\n  \"meta\": {}\n}\n",
       ""},
      {"built",
       {"index", "status"},
       built,
       0,
       "code index: built\npath: " + db + "\nlast_done: 2025-03-01 ok\nfiles: 0\nsymbols: 0\n",
       ""},
      {"built json",
       {"index", "status", "--json"},
       none,
       0,
       "{\n  \"built\": true,\n  \"building\": false,\n  \"syncing\": false,\n  \"pid\": null,\n"
       "  \"last_done\": \"2025-03-01 ok\",\n  \"db_path\": \"" +
           db +
           "\",\n  \"files\": 0,\n  \"symbols\": 0,\n  \"meta\": {\n    \"warning\": \"status details require "
           "tevra-cli/index feature\"\n  }\n}\n",
       ""},
      {"build", {"index", "build"}, none, 1, "", "index disabled (feature off or config disabled)\n"},
      {"build background",
       {"index", "build", "--background"},
       none,
       2,
       "",
       "--background requires tevra-cli/index feature\n"},
      {"sync",
       {"index", "sync", "--force-full"},
       none,
       1,
       "",
       "--force-full accepted; incremental sync is not implemented yet, running full sync\n"
       "index disabled (feature off or config disabled)\n"},
      {"def", {"index", "search", "def", "foo"}, none, 0, "(no definitions found for 'foo')\n", ""},
      {"callers", {"index", "search", "callers", "foo"}, none, 0, "(no references found for 'foo')\n", ""},
      {"outline", {"index", "search", "outline", "src/a.rs"}, none, 0, "(no outline found for 'src/a.rs')\n", ""},
      {"skeleton",
       {"index", "search", "skeleton", "--budget", "0"},
       none,
       0,
       "index empty, run pavix index build\n",
       ""},
      {"clear without yes",
       {"index", "clear"},
       none,
       3,
       "",
       "refusing to clear index without --yes in non-interactive mode\n"},
      {"gc",
       {"index", "gc", "--dry-run"},
       [&] {
         // With the project's own folder this makes two directories, hence "found: 2" in both gc
         // cases; the stray file must not be counted.
         fs::create_directories(home_ / "index" / "0123456789abcdef");
         testing::write_file(home_ / "index" / "stray.txt", "x");
       },
       0,
       "index projects found: 2\norphan projects: 0\n",
       ""},
      {"gc removing", {"index", "gc"}, none, 0, "index projects found: 2\norphan projects removed: 0\n", ""},
      {"clear", {"index", "clear", "--yes"}, none, 0, "cleared " + folder + "\n", ""},
      {"clear again", {"index", "clear", "--yes"}, none, 0, "no index found for current project\n", ""},
  };
  for (const Case& c : cases) {
    c.before();
    // Feeds a "y" through a pipe to show that it does not stand in for --yes: the command still
    // has to refuse with code 3.
    const auto r = run(c.args, c.name == "clear without yes" ? std::optional<std::string>("y\n") : std::nullopt);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    // A refusal must leave the index folder in place, which the later gc and clear cases also
    // depend on.
    if (c.name == "clear without yes") {
      EXPECT_TRUE(fs::exists(project_dir())) << c.name;
    }
  }
  EXPECT_FALSE(fs::exists(project_dir()));

  // With the whole index root gone, gc has to report zero projects.
  fs::remove_all(home_ / "index");
  const auto no_root = run({"index", "gc"});
  EXPECT_EQ(no_root.out, "index projects found: 0\n");
  // An empty TEVRA_HOME counts as unset: the index lives under the home folder, never in the
  // project.
  const auto empty_home = run({"index", "status", "--json"}, std::nullopt, {{"TEVRA_HOME", ""}});
  // With TEVRA_HOME empty the path gains a `.pavix` part, which it lacks when the variable names a
  // folder.
  const std::string under_home =
      (home_ / ".pavix" / "index" / session::session_cwd_hash(fs::canonical(work_).string()) / "db.sqlite").string();
  EXPECT_NE(empty_home.out.find("\"db_path\": \"" + under_home + "\""), std::string::npos) << empty_home.out;
  // The trailing slash in the expected text checks that something follows `index` without spelling
  // out the hash.
  const auto elsewhere = run({"index", "status", "--json"}, std::nullopt, {{"TEVRA_HOME", (root_ / "th").string()}});
  EXPECT_NE(elsewhere.out.find("\"db_path\": \"" + (root_ / "th" / "index").string() + "/"), std::string::npos)
      << elsewhere.out;
}

// Runs `index clear` without --yes on a pseudo-terminal, where it asks first, unlike the piped
// case above that is refused.
TEST_F(IndexCommand, ClearAsksOnATerminal) {
  using namespace std::chrono_literals;
  // "no" comes first and must keep the folder; "Y" then shows that the upper-case answer is
  // accepted too.
  for (const std::string& answer : std::vector<std::string>{"no", "Y"}) {
    fs::create_directories(project_dir());
    testing::PtyTerminal term;
    testing::PtyTerminal::Options o;
    // Wide enough that the prompt, with its long temporary path, is not likely to wrap and escape
    // the text match.
    o.columns = 250;
    // `exec` replaces the shell, so the exit status read below is the executable's own.
    o.argv = {"/bin/sh", "-c", "cd '" + work_.string() + "' && exec '" + std::string(PAVIX_BIN) + "' index clear"};
    o.env = {"HOME=" + home_.string(), "TEVRA_HOME=" + home_.string(), "TEVRA_OTEL_DISABLE=1"};
    ASSERT_TRUE(term.start(o)) << term.error();
    ASSERT_TRUE(term.wait_for("Remove " + project_dir().string() + "? [y/N]", 20s)) << term.screen_text();
    // A carriage return is what the Enter key sends on a terminal.
    term.send(answer + "\r");
    // The folder is checked only after the process has ended, otherwise the removal could still be
    // under way.
    auto status = term.wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << answer;
    // Declining is a normal outcome: both answers exit with 0.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << answer;
    if (answer == "no") {
      EXPECT_TRUE(term.wait_for("aborted", 5s)) << term.screen_text();
      EXPECT_TRUE(fs::exists(project_dir()));
    } else {
      EXPECT_TRUE(term.wait_for("cleared " + project_dir().string(), 5s)) << term.screen_text();
      EXPECT_FALSE(fs::exists(project_dir()));
    }
  }
}

}  // namespace
}  // namespace tevra::cli
