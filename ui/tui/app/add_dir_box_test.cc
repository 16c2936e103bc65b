// The add-directory input on real folders: Tab's candidates and their cycle, the 20-candidate
// cut, "~", the checks on Enter and the keys that edit the text.
#include "ui/tui/app/add_dir_box.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/testing/testing.h"
#include "ui/tui/app/app_test_support.h"

namespace tevra::tui::app {
namespace {

namespace fs = std::filesystem;

using tevra::testing::TempDir;

// Uses a real folder tree, because completion reads the disk.
TEST(AddDirInput, TabCyclesSortedFolderCandidates) {
  TempDir t{"pavix-adddir"};
  for (const char* d : {"proj/beta", "proj/bear", "proj/alpha", "home/zed", "home/abc"})
    fs::create_directories(t.path() / d);
  std::ofstream(t.path() / "proj" / "bee.txt") << "x";
  // Matches "be" and leads to a folder, so it can be missing from the list only because it is a
  // link; bee.txt plays the same part for files.
  fs::create_directory_symlink(t.path() / "proj" / "alpha", t.path() / "proj" / "belink");
  AddDirInput in;
  in.text = "proj/be";
  add_dir_complete(in, t.path(), t.path() / "home");
  EXPECT_EQ(in.text, "proj/bear/");
  EXPECT_EQ(in.suggestions, (std::vector<std::string>{"proj/bear/", "proj/beta/"})) << "no files, no links";
  // The cursor lands after the last character: "proj/bear/" has 10.
  EXPECT_EQ(in.cursor, 10u);
  add_dir_complete(in, t.path(), t.path() / "home");
  EXPECT_EQ(in.text, "proj/beta/");
  // The third Tab steps past the last of two candidates and returns to the first.
  add_dir_complete(in, t.path(), t.path() / "home");
  EXPECT_EQ(in.text, "proj/bear/");
  AddDirInput home;
  home.text = "~";
  add_dir_complete(home, t.path(), t.path() / "home");
  EXPECT_EQ(home.text, "~/abc/");
  AddDirInput many;
  // Three-digit numbers make the order by name the same as the order by number, so the 20 kept out
  // of 30 run from d100 to d119.
  for (int i = 0; i < 30; ++i) fs::create_directories(t.path() / "many" / ("d" + std::to_string(100 + i)));
  many.text = "many/";
  add_dir_complete(many, t.path(), std::nullopt);
  ASSERT_EQ(many.suggestions.size(), 20u);
  EXPECT_EQ(many.suggestions.back(), "many/d119/");
}

// Passes "dir" as the home folder, so "~" and "dir/" must give the same command, one through the
// tilde and the other by losing its slash.
TEST(AddDirInput, EnterChecksThePath) {
  TempDir t{"pavix-adddir"};
  fs::create_directories(t.path() / "dir");
  std::ofstream(t.path() / "file.txt") << "x";
  fs::create_directory_symlink(t.path() / "dir", t.path() / "link");
  struct Case {
    std::string text;
    std::optional<std::string> sent;
    std::string error;
  };
  const std::string r = t.path().string();
  // The link case points at a real folder and is still refused, which shows that the link itself
  // is checked.
  const Case cases[] = {
      {"  ", std::nullopt, "Enter a directory path."},
      {"file.txt", std::nullopt, r + "/file.txt is not a directory"},
      {"link", std::nullopt, r + "/link is not a directory"},
      {"nope", std::nullopt, r + "/nope: No such file or directory"},
      {"dir/", "/add-dir " + r + "/dir", ""},
      {"~", "/add-dir " + r + "/dir", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AddDirInput in;
    in.text = c.text;
    const auto sent = add_dir_submit(in, t.path(), t.path() / "dir");
    EXPECT_EQ(sent, c.sent);
    // An accepted path must leave no error, which the table writes as an empty string.
    EXPECT_EQ(in.error.value_or(""), c.error);
  }
}

// Keys go in through the app's general handler, so this also covers their way to the open box.
TEST(AddDirInput, KeysEditAndCtrlCOnlyCloses) {
  testing::AppHarness h;
  testing::FakeActions a{h};
  h.app.add_dir_input = AddDirInput{};
  // Old candidates and an old error are planted so that the first typed character has something to
  // clear.
  h.app.add_dir_input->suggestions = {"x/"};
  h.app.add_dir_input->error = "old";
  for (char32_t c : std::u32string(U"aé")) handle_key_event(h.app, a, term::KeyEvent::character(c));
  // Puts the cursor at character 1, between "a" and the two-byte "é"; "b" goes in there, and the
  // text becomes "abé".
  handle_key_event(h.app, a, term::KeyEvent::key(term::KeyCode::kLeft));
  handle_key_event(h.app, a, term::KeyEvent::character(U'b'));
  EXPECT_EQ(h.app.add_dir_input->text, "abé");
  EXPECT_TRUE(h.app.add_dir_input->suggestions.empty()) << "an edit forgets the candidates";
  EXPECT_FALSE(h.app.add_dir_input->error.has_value());
  handle_key_event(h.app, a, term::KeyEvent::key(term::KeyCode::kEnd));
  // Deletes "é" as one character; taking a single byte would leave broken text behind.
  handle_key_event(h.app, a, term::KeyEvent::key(term::KeyCode::kBackspace));
  EXPECT_EQ(h.app.add_dir_input->text, "ab");
  // Sets up a running turn, so that Ctrl+C would have something to interrupt if the box let it
  // through.
  h.app.busy = true;
  h.app.activity = Activity::responding();
  handle_key_event(h.app, a, term::KeyEvent::character(U'c', term::keymod::kControl));
  EXPECT_FALSE(h.app.add_dir_input.has_value());
  EXPECT_EQ(a.interrupts, 0) << "Ctrl+C here does not cancel the turn";
  EXPECT_TRUE(a.sent.empty());
}

}  // namespace
}  // namespace tevra::tui::app
