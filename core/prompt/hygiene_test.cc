/*
 * Tests the status parser on fixed text, then the comparison of snapshots both through a real
 * repository and through status texts supplied directly. The fixture creates a fresh repository
 * with one file already dirty, so each test starts from a baseline that is not empty.
 */
#include "core/prompt/hygiene.h"

#include <gtest/gtest.h>

#include "tests/support/testing/testing.h"

namespace tevra::prompt {
namespace {

TEST(GitStatusParse, Lines) {
  // Covers a CRLF ending, a rename, quoted names, octal bytes with other escapes, a line too short
  // to hold a path, and a quote that is never closed. The short line gives no entry, so six lines
  // yield five.
  const std::string text =
      "?? build/\r\n"
      "R  old.txt -> new.txt\n"
      "?? \"with space.txt\"\n"
      "?? \"caf\\303\\251 \\\"q\\\" \\\\ \\t.txt\"\n"
      "??\n"
      " M \"unterminated.txt\n";
  auto e = parse_git_status_lines(text);
  std::vector<GitStatusEntry> want = {{"??", "build/"},
                                      {"R ", "new.txt"},
                                      {"??", "with space.txt"},
                                      {"??", "café \"q\" \\ \t.txt"},
                                      {" M", "\"unterminated.txt"}};
  EXPECT_EQ(e, want);
}

class Hygiene : public ::testing::Test {
 protected:
  void SetUp() override {
    // git reports the root with links resolved; without this a linked temporary folder would fail
    // the root comparison.
    root_ = fs::canonical(t_.path());
    ASSERT_TRUE(run_git_in(root_, "init", "-q").has_value());
    testing::write_file(root_ / "dirty-before.txt", "x");
  }
  testing::TempDir t_;
  fs::path root_;
};

TEST_F(Hygiene, FindsUnwrittenChangesOnly) {
  auto baseline = hygiene_baseline(root_);
  ASSERT_TRUE(baseline.has_value());
  EXPECT_EQ(baseline->root, root_);
  EXPECT_TRUE(baseline->dirty.contains("dirty-before.txt"));

  testing::write_file(root_ / "dirty-before.txt", "changed");  // dirty at the start: never a finding
  testing::write_file(root_ / "café.txt", "by the tool");      // quoted by git, written by a tool
  testing::write_file(root_ / "stray.log", "by the shell");
  fs::create_directories(root_ / "build");
  testing::write_file(root_ / "build" / "out.o", "o");
  fs::create_directories(root_ / "gen");
  testing::write_file(root_ / "gen" / "a.c", "c");

  // build/ and gen/ are both untracked folders, but a tool wrote gen/a.c, so only build/ is
  // reported. The accented name matches only if its quoted form is decoded.
  std::set<std::string> written = {(root_ / "café.txt").native(), (root_ / "gen" / "a.c").native()};
  auto findings = hygiene_findings(*baseline, written);
  EXPECT_EQ(findings, (std::vector<std::string>{"?? build/", "?? stray.log"}));
}

// The driver reads git itself and hands the texts over: quoted names, octal escapes and renames
// compare equal to the paths the file tools wrote; another repository gives nothing.
TEST_F(Hygiene, FindingsOfStatusTexts) {
  const HygieneBaseline baseline = hygiene_baseline_of(root_, "?? dirty-before.txt\n");
  EXPECT_EQ(baseline.dirty, std::set<std::string>{"dirty-before.txt"});
  // Apart from dirty-before.txt these files do not exist, so the match rests on the joined paths
  // and not on resolving them. The octal bytes 344 270 255 are E4 B8 AD, the first character of
  // the Chinese name.
  const std::string status =
      " M dirty-before.txt\n"
      "R  old.txt -> new.txt\n"
      "A  \"a b.txt\"\n"
      "?? \"\\344\\270\\255\\346\\226\\207.txt\"\n"
      "?? stray.log\n";
  const std::set<std::string> written = {(root_ / "new.txt").native(), (root_ / "a b.txt").native(),
                                         (root_ / "中文.txt").native()};
  EXPECT_EQ(hygiene_findings_of(baseline, root_, status, written), std::vector<std::string>{"?? stray.log"});
  // The root differs from the baseline's, so even an empty written set gives no findings.
  EXPECT_TRUE(hygiene_findings_of(baseline, root_ / "other", status, {}).empty());
}

TEST(HygieneOutsideGit, NoBaseline) {
  testing::TempDir t;
  // Keeps git from searching above the temporary folder, where an enclosing repository would
  // otherwise give a baseline.
  testing::ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", t.path().parent_path().native());
  EXPECT_FALSE(hygiene_baseline(t.path()).has_value());
  EXPECT_EQ(string_result_or(std::nullopt, "fallback"), "fallback");
}

}  // namespace
}  // namespace tevra::prompt
