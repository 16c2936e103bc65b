/*
 * Tests the creation and rebuilding of the inline viewport, and the insertion of lines above it,
 * on simulated back ends. `factory_for` makes back ends whose first cursor queries can be told to
 * fail and records a pointer to each, so that tests can read the screen after the terminal has
 * taken ownership. Retries are observed through a log file and a manual clock. That log and the
 * flag that switches insertion on belong to the whole process, so tests must cope with earlier log
 * text and put the flag back.
 */
#include "ui/tui/render/viewport.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/async/clock.h"
#include "core/log/dispatcher.h"
#include "core/log/filter.h"
#include "core/log/output.h"
#include "tests/support/testing/log_capture.h"
#include "ui/tui/render/scrollback.h"

namespace tevra::tui {
namespace {

using term::TestBackend;

// The process-wide log dispatcher of this test binary, writing debug events of the UI target to
// a file the tests read.
const std::filesystem::path& log_path() {
  // The static initialiser installs the dispatcher once, on the first call, so a test has to call
  // this before the code whose events it wants to read. The process id keeps the files of parallel
  // runs apart.
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / ("pavix-tui-test-" + std::to_string(::getpid()) + ".log");
    auto out = log::LogOutput::open_append(p, *log::Filter::parse("tevra_ui::tui::ui=debug"));
    std::vector<std::unique_ptr<log::LogOutput>> outputs;
    outputs.push_back(std::move(*out));
    log::install_dispatcher(std::make_unique<log::Dispatcher>(std::move(outputs)));
    return p;
  }();
  return path;
}

std::string read_log() {
  std::ifstream in(log_path());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using ::tevra::testing::count_of;

struct Screen {
  TestBackend* backend = nullptr;  // owned by the terminal
  int failing = 0;
};

// A factory whose back ends share one simulated screen state through `screen`.
BackendFactory factory_for(std::uint16_t cols, std::uint16_t rows, term::Position cursor, int failing,
                           std::vector<TestBackend*>* made) {
  // Held through a shared pointer so that copies of the returned function count down together.
  // With `failing` at 2, the first two back ends each fail one query and the third answers.
  auto remaining = std::make_shared<int>(failing);
  return [=]() -> std::unique_ptr<term::Backend> {
    auto b = std::make_unique<TestBackend>(cols, rows);
    b->set_cursor_position(cursor);
    if (*remaining > 0) {
      b->fail_cursor_queries(1);
      --*remaining;
    }
    // The pointer does not own the back end and is good only while the terminal that took it
    // lives.
    made->push_back(b.get());
    return b;
  };
}

TEST(InlineViewportInit, RetriesTimeoutsThenFallsBack) {
  // Called for its effect: it installs the dispatcher before anything is logged.
  log_path();
  async::ManualClock clock;
  // A sleep moves this clock forward instead of blocking, so the delays can be measured exactly
  // without waiting.
  clock.set_auto_advance(true);
  struct Case {
    int failing;
    bool fallback_allowed;
    bool ok;
    bool fell_back;
    std::size_t retries;
  };
  const Case cases[] = {
      {0, true, true, false, 0},
      {2, true, true, false, 2},
      {3, true, true, true, 2},
      {3, false, false, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    // The log grows over all the cases; the length before the call marks where the events of this
    // one begin.
    const std::string before = read_log();
    const auto start = clock.now();
    std::vector<TestBackend*> made;
    auto r = inline_viewport_init(16, c.fallback_allowed, std::nullopt, factory_for(80, 24, {0, 20}, c.failing, &made),
                                  clock);
    ASSERT_EQ(r.has_value(), c.ok);
    const std::string logged = read_log().substr(before.size());
    EXPECT_EQ(count_of(logged, "ui: inline terminal init hit cursor-position timeout; retrying"), c.retries) << logged;
    if (c.retries == 2) {
      EXPECT_NE(logged.find("retrying attempt=1"), std::string::npos);
      EXPECT_NE(logged.find("retrying attempt=2"), std::string::npos);
    }
    EXPECT_EQ(count_of(logged, "falling back to fullscreen viewport"), c.fell_back ? 1u : 0u);
    // Only the retries sleep: two of them give 300 ms, also when the third attempt fails and full
    // screen follows.
    EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(150) * static_cast<int>(c.retries));
    if (!c.ok) {
      EXPECT_TRUE(is_cursor_position_timeout(r.error()));
      continue;
    }
    EXPECT_EQ(r->fell_back_to_fullscreen, c.fell_back);
    EXPECT_EQ(r->height, 16);
    if (c.fell_back) {
      EXPECT_FALSE(r->terminal->is_inline());
      EXPECT_EQ(r->terminal->viewport_area(), (term::Rect{0, 0, 80, 24}));
    } else {
      // Cursor on row 20: 15 line feeds make room, so the viewport ends at the bottom.
      EXPECT_EQ(r->terminal->viewport_area(), (term::Rect{0, 8, 80, 16}));
    }
  }
}

// The one back end is set to fail its cursor query, so success shows that the override was used in
// its place. The viewport starts on the override's row 3 and not at the simulated cursor on row 9.
TEST(InlineViewportInit, OverrideAnswersTheQuery) {
  std::vector<TestBackend*> made;
  auto r = inline_viewport_init(5, false, term::Position{0, 3}, factory_for(40, 10, {0, 9}, 1, &made));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->terminal->viewport_area(), (term::Rect{0, 3, 40, 5}));
}

// The text may stand anywhere in the message and the error code plays no part: code 0 with the
// text matches, code 110 without it does not.
TEST(IsCursorPositionTimeout, LooksOnlyAtTheText) {
  EXPECT_TRUE(is_cursor_position_timeout(term::cursor_position_timeout_error()));
  EXPECT_TRUE(is_cursor_position_timeout(term::TermError{"x 无法在正常时间内读取光标位置 y", 0}));
  EXPECT_FALSE(is_cursor_position_timeout(term::TermError{"cursor position timed out", 110}));
}

std::unique_ptr<term::Terminal> inline_terminal(std::uint16_t cols, std::uint16_t rows, std::uint16_t height,
                                                term::Position cursor, TestBackend** backend) {
  std::vector<TestBackend*> made;
  auto r = inline_viewport_init(height, false, std::nullopt, factory_for(cols, rows, cursor, 0, &made));
  // An EXPECT, because the fatal ASSERT macros work only in functions that return void.
  EXPECT_TRUE(r);
  *backend = made.back();
  return std::move(r->terminal);
}

// Gives each viewport row a text of its own, so that a row overwritten or shifted by an insertion
// is noticed.
void draw_viewport(term::Terminal& t) {
  auto r = t.draw([](term::Frame& f) {
    for (std::uint16_t y = 0; y < f.area().height; ++y)
      f.buffer().set_string(f.area().x, static_cast<std::uint16_t>(f.area().y + y), "vp " + std::to_string(y), {});
  });
  ASSERT_TRUE(r);
}

std::vector<term::Line> numbered(int from, int to) {
  std::vector<term::Line> out;
  for (int i = from; i <= to; ++i) out.emplace_back("line " + std::to_string(i));
  return out;
}

// "line N" numbers across the scrollback and the screen rows above `viewport_top`.
std::vector<int> inserted_numbers(const TestBackend& b, std::uint16_t viewport_top) {
  std::vector<int> out;
  auto take = [&](const std::string& row) {
    if (row.starts_with("line ")) out.push_back(std::stoi(row.substr(5)));
  };
  // The scrollback is read first because its rows left the top of the screen and are older than
  // those still visible.
  for (const auto& row : b.scrollback_text()) take(row);
  for (std::uint16_t y = 0; y < viewport_top; ++y) take(b.row_text(y));
  return out;
}

TEST(ScrollbackInsert, LinesLandAboveTheViewportInOrder) {
  struct Case {
    const char* name;
    std::uint16_t rows, height;
    term::Position cursor;
    int batch;
  };
  const Case cases[] = {
      {"room above, one batch", 24, 16, {0, 20}, 100},
      {"room above, batches of 7", 24, 16, {0, 20}, 7},
      {"room below first", 24, 6, {0, 2}, 100},
      {"viewport fills the screen", 10, 10, {0, 0}, 3},
      {"one row above", 10, 9, {0, 5}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestBackend* b = nullptr;
    auto t = inline_terminal(30, c.rows, c.height, c.cursor, &b);
    draw_viewport(*t);
    // Both ends are inclusive and the last batch is cut at 100: batches of 7 end with 99 and 100.
    for (int i = 1; i <= 100; i += c.batch) scrollback_insert(*t, numbered(i, std::min(100, i + c.batch - 1)));
    draw_viewport(*t);
    // Read only after the inserts, as they can push the viewport down when there is room below it.
    const auto area = t->viewport_area();
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) expected[static_cast<std::size_t>(i)] = i + 1;
    // Comparing the whole sequence catches lost, doubled and swapped lines alike.
    EXPECT_EQ(inserted_numbers(*b, area.y), expected);
    for (std::uint16_t y = 0; y < area.height; ++y)
      EXPECT_EQ(b->row_text(static_cast<std::uint16_t>(area.y + y)).substr(0, 3 + std::to_string(y).size() + 0),
                "vp " + std::to_string(y));
    EXPECT_FALSE(scrollback_nothing_printed(*t));
  }
}

TEST(ScrollbackInsert, RecordAndShading) {
  TestBackend* b = nullptr;
  auto t = inline_terminal(20, 12, 4, {0, 0}, &b);
  // An empty insert must not count as printing, nor make the last line blank.
  scrollback_insert(*t, {});
  EXPECT_TRUE(scrollback_nothing_printed(*t));
  EXPECT_FALSE(scrollback_last_line_blank(*t));
  // A line of nothing but a space counts as blank. The record follows the last line of the latest
  // batch, as the next insert shows.
  scrollback_insert(*t, {term::Line("text"), term::Line(" ")});
  EXPECT_FALSE(scrollback_nothing_printed(*t));
  EXPECT_TRUE(scrollback_last_line_blank(*t));
  scrollback_insert(*t, {term::Line("a"), term::Line("b")});
  EXPECT_FALSE(scrollback_last_line_blank(*t));
  term::Line shaded("shade");
  shaded.style.bg = term::Color::rgb(1, 2, 3);
  scrollback_insert(*t, {shaded});
  // The shaded line is the last row printed above the viewport; its background runs to the edge.
  const auto y = static_cast<std::uint16_t>(t->viewport_area().y - 1);
  EXPECT_EQ(b->row_text(y).substr(0, 5), "shade");
  // Column 19 is the last of 20, far past the five letters, so the colour there comes from filling
  // the row.
  EXPECT_EQ(b->buffer().at(19, y).bg, term::Color::rgb(1, 2, 3));
  // Lines given in full-screen mode, or while the flag is off, are only recorded.
  inline_scrollback_active = false;
  const auto scrolled = b->scrollback().size();
  scrollback_insert(*t, {term::Line(" ")});
  // The flag is global, so it is restored before the checks and later tests find it on.
  inline_scrollback_active = true;
  EXPECT_EQ(b->scrollback().size(), scrolled);
  EXPECT_TRUE(scrollback_last_line_blank(*t));
}

TEST(RebuildInlineViewport, PlacesTheViewportAtTheBottom) {
  TestBackend* b = nullptr;
  auto t = inline_terminal(30, 24, 16, {0, 2}, &b);
  // The screen shrinks from 24 to 10 rows, so the requested height of 16 no longer fits and is cut
  // to 10.
  b->resize(30, 10);
  std::vector<TestBackend*> made;
  auto r = rebuild_inline_viewport(t, 16, factory_for(30, 10, {0, 0}, 1, &made));
  ASSERT_TRUE(r) << r.error().to_string();  // the override answers: no query, so the failing one is unused
  EXPECT_FALSE(r->fullscreen);
  EXPECT_EQ(r->rows, 10);
  EXPECT_EQ(t->viewport_area(), (term::Rect{0, 0, 30, 10}));
  // Less than the screen height this time: 4 rows of 10 put the top at row 6.
  auto r2 = rebuild_inline_viewport(t, 4, factory_for(30, 10, {0, 0}, 0, &made));
  ASSERT_TRUE(r2);
  EXPECT_EQ(t->viewport_area(), (term::Rect{0, 6, 30, 4}));
}

}  // namespace
}  // namespace tevra::tui
