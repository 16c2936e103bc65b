/*
 * Checks the selection code from its text helpers up to whole click, drag and wheel sequences. The
 * first tests call the helpers on buffers built from strings. The fixture tests send events
 * through `handle_mouse_event` against a fixed frame, record each copied text, and advance the
 * harness clock by hand to fall inside or outside the multi-click window. Click count and
 * selection carry over from one event to the next, so the order of calls within a test matters.
 */
#include "ui/tui/modals/selection.h"

#include <gtest/gtest.h>

#include "ui/tui/app/app_test_support.h"

namespace tevra::tui {
namespace {

using namespace std::chrono_literals;
using app::Selection;
using term::MouseEvent;
using term::MouseEventKind;

// The buffer starts at column 0, row 0 and has one row per string, so test coordinates are string
// positions for narrow text.
term::Buffer frame_of(const std::vector<std::string>& rows, std::uint16_t width = 30) {
  term::Buffer buf(term::Rect{0, 0, width, static_cast<std::uint16_t>(rows.size())});
  for (std::size_t y = 0; y < rows.size(); ++y)
    buf.set_string(0, static_cast<std::uint16_t>(y), rows[y], term::Style{});
  return buf;
}

MouseEvent mouse(MouseEventKind kind, std::uint16_t column, std::uint16_t row,
                 term::MouseButton button = term::MouseButton::kLeft) {
  return MouseEvent{kind, button, column, row, term::keymod::kNone};
}

TEST(Selection, WordText) {
  struct Case {
    std::string text;
    bool word;
  };
  const std::vector<Case> cases = {
      {"a", true},  {"Z", true},  {"7", true},  {"-", true},   {".", true},  {"/", true},   {":", true},  {"@", true},
      {"_", true},  {"~", true},  {"é", true},  {"字", true},  {"٣", true},  {"Ⅻ", true},   {" ", false}, {"", false},
      {"(", false}, {")", false}, {",", false}, {"\"", false}, {"→", false}, {"\t", false}, {"ab", true}, {"a(", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_word_text(c.text), c.word) << "'" << c.text << "'";
}

TEST(Selection, WordAtACell) {
  const term::Buffer buf = frame_of({"see src/main.txt:42 now", "call foo(bar) here", "字字 x"});
  struct Case {
    std::uint16_t column, row;
    std::uint16_t from, to;
  };
  // Each case gives the clicked cell and the inclusive first and last columns expected.
  // "src/main.txt:42" is 15 characters long and starts at 4, so it ends at 18.
  const std::vector<Case> cases = {
      {8, 0, 4, 18},                                  // the whole path with its line number
      {4, 0, 4, 18},   {18, 0, 4, 18}, {3, 0, 3, 3},  // a space is one cell
      {6, 1, 5, 7},                                   // foo
      {10, 1, 9, 11},                                 // bar
      {8, 1, 8, 8},                                   // the bracket alone
      {1, 2, 0, 2},                                   // wide characters: the covered cells are stepped over
      {29, 2, 29, 29},                                // past the text: the last cell, a space
  };
  for (const auto& c : cases) {
    const SelectionSpan span = selection_word_at(buf, c.column, c.row);
    EXPECT_EQ(span, (SelectionSpan{{c.from, c.row}, {c.to, c.row}})) << c.column << "," << c.row;
  }
  // Row 9 lies below the three rows, so the lookup finds no cells and returns the position it was
  // given.
  EXPECT_EQ(selection_word_at(buf, 5, 9), (SelectionSpan{{5, 9}, {5, 9}})) << "outside the buffer";
}

TEST(Selection, TextAcrossRowsDropsTrailingSpaces) {
  const term::Buffer buf = frame_of({"first row   ", "second row", "third row"});
  Selection sel;
  // The end points are given backwards: `b` is the earlier one. Column 2 of the first row starts
  // "rst row", and column 6 of the last is the "r" that ends "third r".
  sel.a = {6, 2};
  sel.b = {2, 0};
  sel.state = Selection::State::kKept;
  EXPECT_EQ(selection_text(buf, sel), "rst row\nsecond row\nthird r");
  sel.a = {2, 0};
  sel.b = {6, 2};
  EXPECT_EQ(selection_text(buf, sel), "rst row\nsecond row\nthird r") << "the same either way round";
}

TEST(Selection, NormalizeTakesTheEarlierEndFirst) {
  Selection sel;
  sel.a = {5, 3};
  sel.b = {2, 3};
  EXPECT_EQ(normalize_selection(sel), (SelectionSpan{{2, 3}, {5, 3}}));
  // A higher row wins even though its column, 9, is the larger.
  sel.b = {9, 2};
  EXPECT_EQ(normalize_selection(sel), (SelectionSpan{{9, 2}, {5, 3}}));
  sel.b = sel.a;
  EXPECT_EQ(normalize_selection(sel), (SelectionSpan{{5, 3}, {5, 3}}));
  // A width of zero gives the single starting cell.
  EXPECT_EQ(selection_line_span(2, 0, 4), (SelectionSpan{{2, 4}, {2, 4}}));
  EXPECT_EQ(selection_line_span(2, 10, 4), (SelectionSpan{{2, 4}, {11, 4}}));
}

struct MouseFixture : ::testing::Test {
  // The third row holds only spaces, for the case where a selection has no text worth copying.
  MouseFixture() : actions(h) { h.app.last_frame = frame_of({"see src/main.txt:42 now", "call foo(bar) here", "   "}); }
  void send(const MouseEvent& e) {
    handle_mouse_event(h.app, actions, e, tracker, [this](std::string text) { copies.push_back(std::move(text)); });
  }
  // Press and release on the same cell with no drag between, so just a word or row selection can
  // lead to a copy.
  void click(std::uint16_t column, std::uint16_t row) {
    send(mouse(MouseEventKind::kDown, column, row));
    send(mouse(MouseEventKind::kUp, column, row));
  }
  app::testing::AppHarness h;
  app::testing::FakeActions actions;
  ClickTracker tracker;
  std::vector<std::string> copies;
};

TEST_F(MouseFixture, ClickCountsSelectCellWordRowAndStartOver) {
  click(8, 0);
  EXPECT_TRUE(copies.empty()) << "a click without movement copies nothing";
  EXPECT_EQ(h.app.selection.state, Selection::State::kNone);
  h.clock.advance(100ms);
  // One column away from the first click, which still counts as a repeat.
  click(9, 0);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0], "src/main.txt:42");
  EXPECT_EQ(h.app.selection.state, Selection::State::kKept);
  h.clock.advance(100ms);
  click(9, 0);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[1], "see src/main.txt:42 now") << "the whole row, trailing spaces dropped";
  EXPECT_EQ(h.app.selection.mode, Selection::Mode::kLine);
  h.clock.advance(100ms);
  // The count stands at 3, so this press starts again at 1, and its one-cell plain selection is
  // not copied.
  click(9, 0);
  EXPECT_EQ(copies.size(), 2u) << "a fourth click is a plain one again";
}

TEST_F(MouseFixture, SlowOrDistantSecondClicksAreSingle) {
  struct Case {
    std::chrono::milliseconds gap;
    std::uint16_t column, row;
  };
  // Each case breaks one condition for a repeat: 600 ms is over the 500 ms window, row 1 is
  // another row, and column 12 is three columns away.
  for (const Case& c : {Case{600ms, 9, 0}, Case{100ms, 9, 1}, Case{100ms, 12, 0}}) {
    // Without the reset, the first click of a case would count as a repeat of the click that ended
    // the case before at the same spot.
    tracker = {};
    click(9, 0);
    h.clock.advance(c.gap);
    click(c.column, c.row);
    EXPECT_EQ(h.app.selection.mode, Selection::Mode::kPlain);
  }
  EXPECT_TRUE(copies.empty());
}

TEST_F(MouseFixture, DraggingAWordLeftKeepsTheFirstWord) {
  click(10, 1);  // bar
  h.clock.advance(50ms);
  // The second press selects "bar", columns 9 to 11, as the anchor.
  send(mouse(MouseEventKind::kDown, 10, 1));
  // Column 6 is inside "foo", so the selection runs from 11 back to 5 and takes in the bracket
  // between the words.
  send(mouse(MouseEventKind::kDrag, 6, 1, term::MouseButton::kLeft));
  send(mouse(MouseEventKind::kUp, 6, 1));
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0], "foo(bar");
}

TEST_F(MouseFixture, PlainDragCopiesAndTrailingSpacesAloneCopyNothing) {
  send(mouse(MouseEventKind::kDown, 0, 1));
  // Both ends are inclusive: columns 0 to 3 give the four letters of "call".
  send(mouse(MouseEventKind::kDrag, 3, 1));
  send(mouse(MouseEventKind::kUp, 3, 1));
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0], "call");
  h.clock.advance(1s);
  send(mouse(MouseEventKind::kDown, 0, 2));
  // The end points differ, so the release gets past the plain-click check and stops at the one for
  // blank text.
  send(mouse(MouseEventKind::kDrag, 2, 2));
  send(mouse(MouseEventKind::kUp, 2, 2));
  EXPECT_EQ(copies.size(), 1u);
  EXPECT_EQ(h.app.selection.state, Selection::State::kKept) << "the highlight stays";
}

TEST_F(MouseFixture, NoFrameYetMeansPlainCellsAndNoCopy) {
  h.app.last_frame.reset();
  click(9, 0);
  h.clock.advance(50ms);
  // Counted as a second click, but with no frame there is no word to look up and the mode stays
  // plain.
  click(9, 0);
  EXPECT_EQ(h.app.selection.mode, Selection::Mode::kPlain);
  send(mouse(MouseEventKind::kDown, 0, 0));
  send(mouse(MouseEventKind::kDrag, 5, 0));
  // The end point is still the one set by the press.
  EXPECT_EQ(h.app.selection.b, (term::Position{0, 0})) << "drags are ignored";
  send(mouse(MouseEventKind::kUp, 5, 0));
  EXPECT_TRUE(copies.empty());
}

TEST_F(MouseFixture, WheelNotchesQueuedTogetherScrollAsOne) {
  struct Case {
    MouseEventKind first;
    std::vector<term::Event> queued;
    std::uint16_t start;
    std::uint16_t offset;
    std::size_t left;  // events still queued after the wheel
  };
  const auto down = mouse(MouseEventKind::kScrollDown, 1, 1, term::MouseButton::kNone);
  const auto up = mouse(MouseEventKind::kScrollUp, 1, 1, term::MouseButton::kNone);
  const term::Event key = term::KeyEvent{};
  // The offset grows upwards from the bottom: 40 less 5 notches of 3 rows is 25, and 95 plus 6 is
  // held at 100.
  const std::vector<Case> cases = {
      {MouseEventKind::kScrollDown, {down, down, down, down}, 40, 25, 0},  // five notches: 15 rows
      {MouseEventKind::kScrollUp, {}, 0, 3, 0},
      {MouseEventKind::kScrollUp, {up, down, up}, 0, 6, 2},  // a different event ends the run
      {MouseEventKind::kScrollUp, {up, key}, 95, 100, 1},    // held at the maximum
      {MouseEventKind::kScrollDown, {down}, 2, 0, 0},        // and at the bottom
  };
  for (const auto& c : cases) {
    h.app.scroll_max = 100;
    h.app.scroll_offset = c.start;
    // Set before each case so that the last check shows the wheel clearing it.
    h.app.selection.state = Selection::State::kKept;
    actions.queued.assign(c.queued.begin(), c.queued.end());
    send(mouse(c.first, 1, 1, term::MouseButton::kNone));
    EXPECT_EQ(h.app.scroll_offset, c.offset);
    EXPECT_EQ(actions.queued.size(), c.left);
    EXPECT_EQ(h.app.selection.state, Selection::State::kNone);
  }
}

}  // namespace
}  // namespace tevra::tui
