// The completion popups' contents: slash commands from the skills and the built-in table, path
// matches by rank from a real folder's index, and the cursor's byte offset.
#include "ui/tui/app/completion.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "ui/tui/app/app_test_support.h"
#include "ui/tui/app/dispatch.h"

namespace tevra::tui::app {
namespace {

namespace fs = std::filesystem;
using testing::AppHarness;

// A missing popup and an empty one both give an empty list here, so tests that must tell them
// apart check `has_value` themselves.
std::vector<std::string> labels(const std::optional<CompletionPopup>& p) {
  std::vector<std::string> out;
  if (p)
    for (const auto& c : p->items) out.push_back(c.label);
  return out;
}

TEST(SlashCompletion, WordsSkillsAndBuiltIns) {
  AppHarness h;
  // Equal to the table's size because the harness starts with no skills.
  EXPECT_EQ(labels(compute_slash_completions(h.app, "/")).size(), SLASH_COMMANDS.size());
  EXPECT_EQ(labels(compute_slash_completions(h.app, "/")).front(), "/add-dir") << "table order";
  EXPECT_EQ(labels(compute_slash_completions(h.app, "/co")), (std::vector<std::string>{"/compact", "/cost"}));
  EXPECT_FALSE(compute_slash_completions(h.app, "/add-dir x").has_value()) << "an argument ends the popup";
  EXPECT_FALSE(compute_slash_completions(h.app, "/co\nx").has_value());
  EXPECT_FALSE(compute_slash_completions(h.app, "co").has_value());
  EXPECT_TRUE(labels(compute_slash_completions(h.app, "/zz")).empty());
  // Three names with one description: "deploy" is listed twice to check that it shows once, and
  // the names past the first have no description to read.
  h.app.context.skill_names = {"help", "deploy", "deploy"};
  h.app.context.skill_descriptions = {"my help"};
  const auto he = compute_slash_completions(h.app, "  /he");
  ASSERT_EQ(labels(he), std::vector<std::string>{"/help"}) << "a skill hides the built-in of its name";
  EXPECT_EQ(he->items[0].description, "my help");
  EXPECT_TRUE(he->items[0].takes_argument);
  // Skills come ahead of the table's commands, so "/deploy" leads because it is a skill, not
  // because of its spelling.
  EXPECT_EQ(labels(compute_slash_completions(h.app, "/d")), (std::vector<std::string>{"/deploy", "/diff", "/doctor"}));
  // Far past the end on purpose: two commands match "/co", so the clamp has to bring it down to 1.
  h.app.slash_selected = 40;
  (void)compute_slash_completions(h.app, "/co");
  EXPECT_EQ(h.app.slash_selected, 1u) << "the highlighted row is clamped to the list";
  h.app.slash_popup_dismissed = true;
  EXPECT_FALSE(compute_slash_completions(h.app, "/").has_value());
}

TEST(SlashCompletion, CommonPrefix) {
  struct Case {
    std::vector<std::string> skills;
    std::string text;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{}, "/", std::nullopt},    // every command: nothing in common
      {{}, "/co", std::nullopt},  // compact, cost: "co" is no longer than the word
      {{}, "/he", "/help "},      // one item: its insert text
      {{}, "/hel", "/help "},
      {{}, "/zz", std::nullopt},  // nothing matches
      {{"deploy-prod", "deploy-stage"}, "/dep", "/deploy-"},
      {{"deploy-prod", "deploy-stage"}, "/deploy-", std::nullopt},
      {{"xéa-1", "xéa-2", "xét"}, "/x", "/xé"},
      {{"xéa", "xèb"}, "/x", std::nullopt},  // é and è share a first byte: no half character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new harness for each case keeps one case's skills out of the next.
    AppHarness h;
    h.app.context.skill_names = c.skills;
    const auto popup = compute_slash_completions(h.app, c.text);
    // Holds for "/zz" too: no match still gives a popup, only an empty one.
    ASSERT_TRUE(popup.has_value());
    EXPECT_EQ(popup->common_prefix, c.expected);
  }
}

TEST(PathCompletion, RefreshMovesTheHighlightAndWraps) {
  // `mkdtemp` writes the final name over the X's, so it needs a mutable string, and `root` is
  // taken from it only afterwards.
  std::string pattern = (fs::temp_directory_path() / "pavix-at-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  for (const char* name : {"a1.txt", "a2.txt", "a3.txt"}) std::ofstream(root / name) << "x";
  AppHarness h;
  // Has to be set before the first refresh, which builds the index from it; the later calls reuse
  // that index.
  h.app.context.working_dir = root;
  const std::string text = "see @a";
  // The three files tie on rank and length and so stand in path order. The steps are 0 + 1 = 1,
  // then 1 + 2 = 3, which wraps to 0, then 0 - 1, which wraps to 2.
  EXPECT_TRUE(refresh_at_completion(h.app, text, text.size(), 1));
  EXPECT_EQ(h.app.at_selected, 1u);
  EXPECT_TRUE(refresh_at_completion(h.app, text, text.size(), 2));
  EXPECT_EQ(h.app.at_selected, 0u) << "past the last row it wraps to the first";
  EXPECT_TRUE(refresh_at_completion(h.app, text, text.size(), -1));
  EXPECT_EQ(h.app.at_selected, 2u) << "above the first row it wraps to the last";
  EXPECT_FALSE(refresh_at_completion(h.app, "see @zzz", 8, 1)) << "nothing matches";
  EXPECT_EQ(h.app.at_selected, 0u);
  // Set away from 0 again so that the reset is visible when there is no popup at all, not just an
  // empty one.
  h.app.at_selected = 2;
  EXPECT_FALSE(refresh_at_completion(h.app, "see a", 5, 1)) << "no popup";
  EXPECT_EQ(h.app.at_selected, 0u);
  std::error_code ec;
  fs::remove_all(root, ec);
}

TEST(PathCompletion, RanksLengthAndPath) {
  const std::vector<FileIndexEntry> index = {
      {"docs/format.md", false}, {"main.txt", false}, {"src/main.txt", false}, {"src", true}, {"MAKEFILE", false}};
  std::vector<std::string> got;
  for (const PathMatch& m : match_path_candidates(index, "ma")) got.push_back(m.entry->path);
  // "MAKEFILE" and "main.txt" are both prefix matches of 8 bytes, and "M" sorts before "m".
  // "src/main.txt" matches at a segment, "docs/format.md" only inside a word, and "src" not at
  // all.
  EXPECT_EQ(got, (std::vector<std::string>{"MAKEFILE", "main.txt", "src/main.txt", "docs/format.md"}))
      << "ties of rank and length go by the bytes";
  got.clear();
  for (const PathMatch& m : match_path_candidates(index, "")) got.push_back(m.entry->path);
  EXPECT_EQ(got.front(), "src") << "an empty fragment lists shortest paths first";
  std::vector<FileIndexEntry> many;
  // More matches than the limit, to show the list is cut at 50.
  for (int i = 0; i < 80; ++i) many.push_back({"f" + std::to_string(i), false});
  EXPECT_EQ(match_path_candidates(many, "f").size(), 50u);
}

TEST(PathCompletion, IndexFromAGitFolderAndTheToken) {
  std::string pattern = (fs::temp_directory_path() / "pavix-at-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  // Makes the folder a repository, so that the ignore file written below takes effect; the test
  // needs the `git` command to run.
  ASSERT_EQ(std::system(("git init -q " + root.string()).c_str()), 0);
  fs::create_directories(root / ".hidden");
  fs::create_directories(root / "src");
  std::ofstream(root / ".hidden" / "note.md") << "x";
  std::ofstream(root / "src" / "main.txt") << "x";
  std::ofstream(root / "main.txt") << "x";
  std::ofstream(root / "secret.log") << "x";
  std::ofstream(root / ".gitignore") << "*.log\n";
  // All files exist by now, which matters because the index is built once, at the first lookup
  // below.
  AppHarness h;
  h.app.context.working_dir = root;
  const std::string text = "look at @ma please";
  // The cursor is right after "@ma", so " please" belongs neither to the fragment nor to the
  // replaced range.
  const auto popup = compute_at_completions(h.app, text, 11);
  ASSERT_TRUE(popup.has_value());
  EXPECT_EQ(labels(popup), (std::vector<std::string>{"main.txt", "src/main.txt"}));
  EXPECT_EQ(popup->items[0].insert, "@main.txt ");
  EXPECT_EQ(popup->replace_from, 8u);
  EXPECT_EQ(popup->replace_to, 11u);
  // An empty fragment matches every entry, and the folder holds far fewer than 50, so an absent
  // name was left out of the index and not cut off by the limit.
  const auto all = labels(compute_at_completions(h.app, "@", 1));
  EXPECT_NE(std::find(all.begin(), all.end(), ".hidden/note.md"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), "src/"), all.end());
  EXPECT_EQ(std::find(all.begin(), all.end(), "secret.log"), all.end()) << "git rules apply inside a repository";
  EXPECT_EQ(std::find(all.begin(), all.end(), ".git/"), all.end());
  EXPECT_FALSE(compute_at_completions(h.app, "me@ma", 5).has_value()) << "the token must start with @";
  // With an error code a failed cleanup does not throw and so does not fail the test.
  std::error_code ec;
  fs::remove_all(root, ec);
}

TEST(PathCompletion, CursorByteOffset) {
  term::TextArea area(std::vector<std::string>{"héllo", "wörld"});
  // "héllo" is 6 bytes and its line break 1, which makes 7; "wö" is 2 characters but 3 bytes.
  EXPECT_EQ(byte_offset(area, 1, 2), 7u + 3u);
  EXPECT_EQ(byte_offset(area, 0, 0), 0u);
}

}  // namespace
}  // namespace tevra::tui::app
