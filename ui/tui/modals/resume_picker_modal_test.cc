// The resume picker without a terminal: ages, turns and the quoting of the copied command, the
// other-project test on canonical folders, the rows as drawn, and the keys (Tab reloads, Enter's
// three outcomes, the space check first, keys that do nothing).
#include "ui/tui/modals/resume_picker_modal.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "ui/tui/test_golden.h"

namespace tevra::tui {
namespace {

using term::KeyCode;
using term::KeyEvent;
namespace keymod = term::keymod;

// Checks the pure text helpers with tables; the failing input is printed through the << after each
// expectation.
TEST(ResumePicker, AgesTurnsAndQuoting) {
  struct Age {
    std::int64_t s;
    const char* text;
  };
  // Pairs the last second of each unit with the first of the next, where a wrong comparison would
  // show: 59 and 60, 3599 and 3600, 86399 and 86400. The -30 case is a time in the future, and
  // 200000 s is about 2.3 days, rounded down.
  for (const Age& c : std::vector<Age>{{-30, "just now"},
                                       {0, "just now"},
                                       {59, "just now"},
                                       {60, "1m ago"},
                                       {3599, "59m ago"},
                                       {3600, "1h ago"},
                                       {86399, "23h ago"},
                                       {86400, "1d ago"},
                                       {200000, "2d ago"}}) {
    EXPECT_EQ(session_age_text(c.s), c.text) << c.s;
  }
  EXPECT_EQ(session_turns_text(0), "0 turns");
  EXPECT_EQ(session_turns_text(1), "1 turn");
  EXPECT_EQ(session_turns_text(12), "12 turns");

  struct Quote {
    const char* in;
    const char* out;
  };
  // The first two rows use only plain characters and stay bare. Each of the others has a reason
  // for quotes: a space, a quote, a backslash, shell syntax, a non-ASCII letter, or no text at
  // all.
  for (const Quote& c : std::vector<Quote>{{"/home/u/proj-1.2", "/home/u/proj-1.2"},
                                           {"C:/Users/x@y:z+_", "C:/Users/x@y:z+_"},
                                           {"/tmp/a b", "'/tmp/a b'"},
                                           {"/tmp/it's", "'/tmp/it'\\''s'"},
                                           {"C:\\work", "'C:\\work'"},
                                           {"x;touch pwned", "'x;touch pwned'"},
                                           {"$(id)", "'$(id)'"},
                                           {"/tmp/é", "'/tmp/é'"},
                                           {"", "''"}}) {
    EXPECT_EQ(shell_quote_word(c.in), c.out) << c.in;
  }
  EXPECT_EQ(resume_command_text("/w/a b", "20240101-abc"), "cd '/w/a b' && pavix --resume 20240101-abc");
  // The id comes from a file name in the sessions folder: it is quoted as the folder is.
  EXPECT_EQ(resume_command_text("/w", "x;touch pwned"), "cd /w && pavix --resume 'x;touch pwned'");
}

// Builds real folders, because canonical paths can only be computed for paths that exist. The
// symlink root_/link points to repo/sub, giving one folder two names.
class PickerFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pavix-resume-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern has to be writable and root_ is taken
    // from it only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "repo" / "sub");
    fs::create_directories(root_ / "other");
    fs::create_directory_symlink(root_ / "repo" / "sub", root_ / "link");
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing. remove_all deletes the symlink
    // itself and does not follow it.
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(PickerFolders, OtherProjectComparesCanonicalFolders) {
  const fs::path cwd = root_ / "repo" / "sub";
  // Outside git the working trees list is empty: the current folder still is this project.
  EXPECT_FALSE(session_in_other_project(cwd, cwd, {}));
  // The link resolves to repo/sub, the current folder, though the two paths differ as text.
  EXPECT_FALSE(session_in_other_project(root_ / "link", cwd, {}));
  EXPECT_FALSE(session_in_other_project(std::nullopt, cwd, {}));
  EXPECT_TRUE(session_in_other_project(root_ / "other", cwd, {}));
  // A parent of the current folder is not the same project by itself; it has to be listed as a
  // working tree.
  EXPECT_TRUE(session_in_other_project(root_ / "repo", cwd, {}));
  // The listed tree repo/sub/.. becomes repo once canonical, so it matches.
  EXPECT_FALSE(session_in_other_project(root_ / "repo", cwd, {root_ / "repo" / "sub" / ".."}));
  // A folder that no longer exists is compared as written.
  EXPECT_FALSE(session_in_other_project(root_ / "gone", cwd, {root_ / "gone"}));
  EXPECT_TRUE(session_in_other_project(root_ / "gone", cwd, {root_ / "gone2"}));
}

// Path and prompts are derived from the id, so an expectation on drawn text or on an outcome shows
// which session it came from. No project key is set, so the space check passes unless a test adds
// one.
protocol::SessionSummary meta(std::string id, std::optional<fs::path> cwd, base::Instant modified,
                              std::uint64_t turns = 1) {
  protocol::SessionSummary s;
  s.id = id;
  s.path = "/sessions/" + id + ".jsonl";
  s.first_prompt = "first of " + id;
  s.last_prompt = "last of " + id;
  s.cwd = std::move(cwd);
  // Each turn is a prompt and an answer: the picker counts the turns, not the messages.
  s.message_count = 2 * turns;
  s.turn_count = turns;
  s.modified = modified;
  return s;
}

// Draws into memory and returns the rows as text. It also has a side effect the tests rely on:
// render sets the picker's page size from h.
std::vector<std::string> draw(ResumePicker& p, std::uint16_t w, std::uint16_t h, base::Instant now) {
  term::Buffer buf(term::Rect{0, 0, w, h});
  term::Frame f(buf, buf.area());
  p.render(f, now);
  return testing::buffer_rows(buf);
}

TEST_F(PickerFolders, RowsKeysAndOutcomes) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const fs::path cwd = root_ / "repo" / "sub";
  // This instant is 2023-11-14 22:13:20 UTC. With TZ set to UTC, 7200 s earlier prints as 20:13
  // and 90 s earlier as 22:11, wherever the test runs.
  const base::Instant now = base::Instant(std::chrono::seconds(1'700'000'000));
  ResumePickerContext ctx{root_, cwd, {}, "current", std::string("space-a")};
  std::vector<bool> listed;
  auto lister = [&](bool all) -> std::expected<std::vector<protocol::SessionSummary>, std::string> {
    // Records the scope of each call, so the test can check how often and in which order Tab
    // reloaded.
    listed.push_back(all);
    // The repository scope fails on purpose: the first Tab succeeds with all projects, and the
    // second runs into this error.
    if (!all) return std::unexpected(std::string("disk gone"));
    return std::vector<protocol::SessionSummary>{meta("a1", cwd, now), meta("b2", root_ / "other", now)};
  };
  auto spaced = meta("s1", root_ / "other", now - std::chrono::seconds(90), 0);
  // This session differs in both folder and space, so Enter on it shows which check comes first.
  spaced.project_key = "space-b";
  ResumePicker p(ctx, {meta("here", cwd, now - std::chrono::seconds(7200), 1), spaced}, lister);

  // Eight lines leave six for the list: the two sessions fill rows 1 to 4, rows 5 and 6 stay blank
  // and the footer is row 7.
  auto rows = draw(p, 80, 8, now);
  EXPECT_EQ(rows[0], "恢复会话 — 2 个会话 (当前仓库 (" + cwd.string() + ")内)");
  EXPECT_EQ(rows[1], "▶ 2h ago · 2023-11-14 20:13 · 1 turn");
  EXPECT_EQ(rows[2], "   first of here   ↳ last of here");
  // Only the start is compared, because the folder that follows lies under a temporary path that
  // changes with each run.
  EXPECT_TRUE(rows[3].starts_with("  1m ago · 2023-11-14 22:11 · 0 turns · ↗ ")) << rows[3];
  EXPECT_TRUE(rows[4].ends_with("空间: space-b")) << rows[4];
  EXPECT_EQ(rows[7], "↑↓ select · PgUp/PgDn page · Tab 显示所有项目 · Enter resume · Esc cancel");

  // Modified keys do nothing; a session of another space is refused before its folder counts.
  EXPECT_FALSE(p.handle_key(KeyEvent::key(KeyCode::kDown, keymod::kShift)));
  // Returns nothing but moves to the second row. Had the shifted key above moved as well, the
  // clamp at the last row would hide it.
  EXPECT_FALSE(p.handle_key(KeyEvent::key(KeyCode::kDown)));
  EXPECT_FALSE(p.handle_key(KeyEvent::key(KeyCode::kEnter, keymod::kAlt)));
  auto out = p.handle_key(KeyEvent::key(KeyCode::kEnter));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind, ResumeOutcome::Kind::kOtherSpace);
  EXPECT_EQ(out->project_key, "space-b");

  // Tab lists every project; this folder's session resumes, the other's gives the command.
  EXPECT_FALSE(p.handle_key(KeyEvent::key(KeyCode::kTab)));
  EXPECT_TRUE(p.all_projects());
  EXPECT_EQ(draw(p, 80, 8, now)[0], "恢复会话 — 2 个会话 (所有项目内)");
  // The reload put the selection back on the first row, a1, whose folder is the current one.
  out = p.handle_key(KeyEvent::key(KeyCode::kEnter));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind, ResumeOutcome::Kind::kChosen);
  EXPECT_EQ(out->path, "/sessions/a1.jsonl");
  EXPECT_FALSE(p.handle_key(KeyEvent::key(KeyCode::kEnd)));
  out = p.handle_key(KeyEvent::key(KeyCode::kEnter));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind, ResumeOutcome::Kind::kOtherProject);
  EXPECT_EQ(out->command, "cd " + (root_ / "other").string() + " && pavix --resume b2");

  // A failed reload leaves an empty list; Enter then does nothing; Esc cancels.
  EXPECT_FALSE(p.handle_key(KeyEvent::key(KeyCode::kTab)));
  // Exactly two reloads: the constructor used the rows it was given and did not call the lister.
  EXPECT_EQ(listed, (std::vector<bool>{true, false}));
  EXPECT_TRUE(p.rows().empty());
  EXPECT_EQ(draw(p, 80, 8, now)[1], "当前仓库无先前会话");
  EXPECT_FALSE(p.handle_key(KeyEvent::key(KeyCode::kEnter)));
  EXPECT_FALSE(p.handle_key(KeyEvent::key(KeyCode::kPageDown)));
  out = p.handle_key(KeyEvent::key(KeyCode::kEsc));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind, ResumeOutcome::Kind::kCancelled);
  // Shift is held as well, which shows that Ctrl+C is recognised before other modified keys are
  // dropped.
  out = p.handle_key(KeyEvent::character('c', keymod::kControl | keymod::kShift));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind, ResumeOutcome::Kind::kCancelled);
}

TEST_F(PickerFolders, AListOfOneRowStillShowsOneSessionAPage) {
  const base::Instant now = base::Instant(std::chrono::seconds(1'700'000'000));
  std::vector<protocol::SessionSummary> list;
  for (int i = 0; i < 5; ++i) list.push_back(meta("s" + std::to_string(i), std::nullopt, now));
  // A null lister is fine here because the test never presses Tab. The sessions have no folder, so
  // none counts as another project.
  ResumePicker p(ResumePickerContext{root_, root_, {}, "", std::nullopt}, list, nullptr);
  auto rows = draw(p, 40, 3, now);  // title, one list row, footer
  EXPECT_TRUE(rows[1].starts_with("▶ just now")) << rows[1];
  (void)p.handle_key(KeyEvent::key(KeyCode::kPageDown));
  (void)p.handle_key(KeyEvent::key(KeyCode::kPageDown));
  // One list line gives 1 / 2 = 0, raised to a page of 1, so two page-downs go from 0 to 1 to 2. A
  // page of 0 would leave the selection at 0.
  EXPECT_EQ(p.selected(), 2u);
  rows = draw(p, 40, 3, now);
  // The marker is again on the only list line, so the view has scrolled along with the selection.
  EXPECT_TRUE(rows[1].starts_with("▶ just now")) << rows[1];
}

}  // namespace
}  // namespace tevra::tui
