#include "ui/term/text_area.h"

#include <gtest/gtest.h>

namespace tevra::term {
namespace {

KeyEvent ch(char32_t c, KeyModifiers m = keymod::kNone) { return KeyEvent::character(c, m); }
KeyEvent key(KeyCode k, KeyModifiers m = keymod::kNone) { return KeyEvent::key(k, m); }

void type(TextArea& t, std::string_view s) {
  for (char c : s) t.input(ch(static_cast<char32_t>(c)));
}

TEST(TextArea, KeyMapTable) {
  struct Case {
    const char* name;
    std::vector<std::string> start;
    std::pair<std::size_t, std::size_t> cursor;
    std::vector<KeyEvent> keys;
    std::vector<std::string> lines;
    std::pair<std::size_t, std::size_t> end;
  };
  const Case cases[] = {
      {"ctrl-k to end", {"hello world"}, {0, 5}, {ch('k', keymod::kControl)}, {"hello"}, {0, 5}},
      {"ctrl-k joins at end", {"ab", "cd"}, {0, 2}, {ch('k', keymod::kControl)}, {"abcd"}, {0, 2}},
      {"ctrl-w word", {"foo bar"}, {0, 7}, {ch('w', keymod::kControl)}, {"foo "}, {0, 4}},
      {"alt-backspace word", {"foo bar"}, {0, 7}, {key(KeyCode::kBackspace, keymod::kAlt)}, {"foo "}, {0, 4}},
      {"alt-d next word", {"foo bar"}, {0, 0}, {ch('d', keymod::kAlt)}, {" bar"}, {0, 0}},
      {"backspace joins", {"ab", "cd"}, {1, 0}, {key(KeyCode::kBackspace)}, {"abcd"}, {0, 2}},
      {"ctrl-h", {"ab"}, {0, 2}, {ch('h', keymod::kControl)}, {"a"}, {0, 1}},
      {"delete and ctrl-d", {"abc"}, {0, 0}, {key(KeyCode::kDelete), ch('d', keymod::kControl)}, {"c"}, {0, 0}},
      {"tab to multiple of 4", {"ab"}, {0, 2}, {key(KeyCode::kTab)}, {"ab  "}, {0, 4}},
      {"tab after wide", {"中a"}, {0, 2}, {key(KeyCode::kTab)}, {"中a "}, {0, 3}},
      {"ctrl-m newline", {"ab"}, {0, 1}, {ch('m', keymod::kControl)}, {"a", "b"}, {1, 0}},
      {"word moves",
       {"foo bar baz"},
       {0, 0},
       {ch('f', keymod::kAlt), ch('f', keymod::kAlt), key(KeyCode::kLeft, keymod::kControl)},
       {"foo bar baz"},
       {0, 4}},
      {"paragraph moves",
       {"a", "b", "", "c", "d"},
       {0, 0},
       {key(KeyCode::kDown, keymod::kControl)},
       {"a", "b", "", "c", "d"},
       {2, 0}},
      {"paragraph back", {"a", "", "c", "d"}, {3, 1}, {ch('[', keymod::kAlt)}, {"a", "", "c", "d"}, {1, 0}},
      {"home end", {"abc"}, {0, 1}, {ch('e', keymod::kControl)}, {"abc"}, {0, 3}},
      {"top bottom", {"a", "bc"}, {0, 0}, {ch('>', keymod::kAlt)}, {"a", "bc"}, {1, 2}},
      {"ctrl-alt-b head",
       {"abc"},
       {0, 2},
       {ch('b', static_cast<KeyModifiers>(keymod::kControl | keymod::kAlt))},
       {"abc"},
       {0, 0}},
      {"yank after kill",
       {"abc"},
       {0, 1},
       {ch('k', keymod::kControl), ch('a', keymod::kControl), ch('y', keymod::kControl)},
       {"bca"},
       {0, 2}},
      {"up keeps column in range", {"abcdef", "ab"}, {0, 5}, {key(KeyCode::kDown)}, {"abcdef", "ab"}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextArea t(c.start);
    t.move_cursor_to(c.cursor.first, c.cursor.second);
    for (const KeyEvent& k : c.keys) t.input(k);
    EXPECT_EQ(t.lines(), c.lines);
    EXPECT_EQ(t.cursor(), c.end);
  }
}

// The cursor steps over a whole cluster and backspace takes a whole cluster: a flag, an emoji
// with its skin tone, a ZWJ family, an emoji with VS16, a letter with its combining mark.
TEST(TextArea, ClustersAreOneStepAndOneDeletion) {
  struct Case {
    const char* name;
    std::string start;
    std::size_t cursor;
    std::vector<KeyEvent> keys;
    std::string line;
    std::size_t end;
  };
  const KeyEvent left = key(KeyCode::kLeft), right = key(KeyCode::kRight), bs = key(KeyCode::kBackspace),
                 del = key(KeyCode::kDelete);
  // Cursor columns count scalar values: a flag is 2, 👍🏽 2, the family 5, ❤️ 2, é 2.
  const Case cases[] = {
      {"backspace takes a flag", "a🇨🇳b", 3, {bs}, "ab", 1},
      {"backspace takes a skin-toned emoji", "a👍🏽", 3, {bs}, "a", 1},
      {"backspace takes a ZWJ family", "👨‍👩‍👧x", 5, {bs}, "x", 0},
      {"backspace takes an emoji with VS16", "❤️x", 2, {bs}, "x", 0},
      {"backspace takes a letter with its mark", "e\u0301x", 2, {bs}, "x", 0},
      {"delete takes the cluster after the cursor", "a👨‍👩‍👧b", 1, {del}, "ab", 1},
      {"left steps over a flag", "a🇨🇳", 3, {left}, "a🇨🇳", 1},
      {"right steps over a family", "👨‍👩‍👧x", 0, {right}, "👨‍👩‍👧x", 5},
      {"right then backspace", "🇨🇳🇺🇸", 0, {right, right, bs}, "🇨🇳", 2},
      {"word back lands on a cluster start",
       "ab 👍🏽👍🏽",
       7,
       {ch('b', keymod::kAlt)},
       "ab 👍🏽👍🏽",
       3},
      {"a skin tone typed after its emoji joins it", "x", 1, {ch(U'👍'), ch(U'🏽'), bs}, "x", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextArea t({c.start});
    t.move_cursor_to(0, c.cursor);
    for (const KeyEvent& k : c.keys) t.input(k);
    EXPECT_EQ(t.lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(t.cursor().second, c.end);
  }
  // A column inside a cluster (from a caller counting characters) snaps to the cluster's start.
  TextArea t({"a🇨🇳b"});
  t.move_cursor_to(0, 2);
  EXPECT_EQ(t.cursor().second, 1u);
}

TEST(TextArea, AClusterIsDrawnInOneCellAndTheCursorAfterIt) {
  TextArea t({"x👨‍👩‍👧🇨🇳y"});
  t.move_cursor_to(0, 8);  // before "y"
  Buffer buf(Rect{0, 0, 10, 1});
  t.render(Rect{0, 0, 10, 1}, buf);
  EXPECT_EQ(buf.at(1, 0).symbol, "👨‍👩‍👧");
  EXPECT_EQ(buf.at(2, 0).symbol, " ");
  EXPECT_EQ(buf.at(3, 0).symbol, "🇨🇳");
  EXPECT_EQ(buf.at(5, 0).symbol, "y");
  EXPECT_EQ(t.cursor_cell().x, 5);
  // At four columns the flag no longer fits after the family: it starts the next row.
  EXPECT_EQ(t.visual_rows(4), 2u);
}

TEST(TextArea, UndoRingRedoAndMultiLineInsert) {
  TextArea t;
  t.insert_str("one\ntwo\nthree");
  EXPECT_EQ(t.lines(), (std::vector<std::string>{"one", "two", "three"}));
  type(t, "!");
  ASSERT_TRUE(t.undo());
  ASSERT_TRUE(t.undo());  // the multi-line insert is one step
  EXPECT_TRUE(t.is_empty());
  EXPECT_TRUE(t.input(ch('r', keymod::kControl)));
  EXPECT_EQ(t.text(), "one\ntwo\nthree");
  // Only 50 steps are kept.
  TextArea u;
  for (int i = 0; i < 60; ++i) u.insert_char(U'x');
  int undone = 0;
  while (u.undo()) ++undone;
  EXPECT_EQ(undone, 50);
  EXPECT_EQ(u.text(), std::string(10, 'x'));
}

TEST(TextArea, SelectionCut) {
  TextArea t({"hello", "world"});
  t.move_cursor_to(0, 2);
  t.input(key(KeyCode::kDown, keymod::kShift));
  t.input(key(KeyCode::kRight, keymod::kShift));
  EXPECT_TRUE(t.has_selection());
  EXPECT_TRUE(t.input(ch('x', keymod::kControl)));
  EXPECT_EQ(t.lines(), (std::vector<std::string>{"held"}));
  EXPECT_EQ(t.yank_text(), "llo\nwor");
  EXPECT_EQ(t.cursor(), (std::pair<std::size_t, std::size_t>{0, 2}));
}

TEST(TextArea, SelectionOverSeveralRowsIsTakenWhole) {
  // A selection ending in column 0 of the third row still takes the rows between.
  TextArea t({"one", "two", "three"});
  t.move_cursor_to(0, 1);
  t.start_selection();
  t.move_cursor_to(2, 0);
  ASSERT_TRUE(t.cut());
  EXPECT_EQ(t.yank_text(), "ne\ntwo\n");
  EXPECT_EQ(t.text(), "othree");
}

TEST(TextArea, DeleteSelectionSparesTheCutBuffer) {
  TextArea t({"keep this"});
  t.move_cursor_to(0, 0);
  t.start_selection();
  t.move_cursor_to(0, 4);
  ASSERT_TRUE(t.cut());
  EXPECT_EQ(t.yank_text(), "keep");
  t.move_cursor_to(0, 1);
  t.start_selection();
  t.move_cursor_to(0, 5);
  ASSERT_TRUE(t.delete_selection());
  EXPECT_EQ(t.text(), " ");
  EXPECT_EQ(t.yank_text(), "keep");
  EXPECT_FALSE(t.delete_selection());  // nothing selected any more
  ASSERT_TRUE(t.undo());
  EXPECT_EQ(t.text(), " this");
}

TEST(TextArea, RendersPlaceholderScrollsAndReportsTheCursorCell) {
  TextArea t;
  t.set_placeholder("Type here");
  Buffer b(Rect{2, 1, 10, 2});
  t.render(b.area(), b);
  EXPECT_EQ(b.at(2, 1).symbol, "T");
  EXPECT_EQ(t.cursor_cell(), (Position{2, 1}));
  for (int i = 0; i < 4; ++i) {
    t.insert_str("line" + std::to_string(i));
    if (i < 3) t.insert_newline();
  }
  Buffer c(Rect{0, 0, 10, 2});
  t.render(c.area(), c);
  EXPECT_EQ(c.at(0, 0).symbol + c.at(4, 0).symbol, "l2");
  EXPECT_EQ(c.at(4, 1).symbol, "3");
  EXPECT_EQ(t.cursor_cell(), (Position{5, 1}));
  t.input(key(KeyCode::kUp, keymod::kControl));  // to the first paragraph start
  Buffer d(Rect{0, 0, 10, 2});
  t.render(d.area(), d);
  EXPECT_EQ(d.at(4, 0).symbol, "0");
  EXPECT_EQ(t.cursor_cell(), (Position{0, 0}));
}

TEST(TextArea, LongLinesWrapOnScreenWithTheCursorInView) {
  auto row = [](const Buffer& b, std::uint16_t y) {
    std::string s;
    for (std::uint16_t x = b.area().x; x < b.area().right(); ++x) s += b.at(x, y).symbol;
    return s;
  };
  TextArea t;
  t.insert_str("abcdefghijKLMNOPQRSTuvw");
  EXPECT_EQ(t.visual_rows(10), 3u);
  EXPECT_EQ(t.visual_rows(0), 1u);
  Buffer b(Rect{0, 0, 10, 3});
  t.render(b.area(), b);
  EXPECT_EQ(row(b, 0), "abcdefghij");
  EXPECT_EQ(row(b, 1), "KLMNOPQRST");
  EXPECT_EQ(row(b, 2).substr(0, 3), "uvw");
  EXPECT_EQ(t.cursor_cell(), (Position{3, 2}));
  EXPECT_EQ(t.text(), "abcdefghijKLMNOPQRSTuvw") << "wrapping never changes the text";

  // Two rows tall: the rows scroll with the cursor.
  Buffer c(Rect{0, 0, 10, 2});
  t.render(c.area(), c);
  EXPECT_EQ(row(c, 0), "KLMNOPQRST");
  EXPECT_EQ(t.cursor_cell(), (Position{3, 1}));
  t.input(key(KeyCode::kHome));
  t.render(c.area(), c);
  EXPECT_EQ(row(c, 0), "abcdefghij");
  EXPECT_EQ(t.cursor_cell(), (Position{0, 0}));

  // A line that fills its row exactly puts the cursor at its end on the next row.
  TextArea full;
  full.insert_str("0123456789");
  EXPECT_EQ(full.visual_rows(10), 2u);
  Buffer d(Rect{0, 0, 10, 2});
  full.render(d.area(), d);
  EXPECT_EQ(full.cursor_cell(), (Position{0, 1}));

  // Wide characters are never split across rows.
  TextArea wide;
  wide.insert_str("中文中文中文");
  Buffer e(Rect{0, 0, 5, 3});
  wide.render(e.area(), e);
  EXPECT_EQ(wide.visual_rows(5), 3u);
  EXPECT_EQ(e.at(0, 1).symbol, "中");
}

// What the editor keeps beside the text (the rows a line wraps into, the text as UTF-8, its
// counts, the undo steps) is kept in step by each edit, not recomputed: after every key of a long
// run of edits anywhere in the text (clusters that join across the edit among them), the editor
// draws, counts and reads exactly as one built afresh from its lines.
TEST(TextArea, WhatFollowsTheEditsMatchesAFreshEditor) {
  const std::vector<char32_t> alphabet = {U'a',      U'b', U' ', U'中', U'👍',      U'🏽', U'\u0301',
                                          U'\u200D', U'🇨', U'🇳', U'❤',  U'\uFE0F', U'x',    U'\t'};
  const std::vector<KeyEvent> edits = {key(KeyCode::kBackspace),
                                       key(KeyCode::kDelete),
                                       key(KeyCode::kLeft),
                                       key(KeyCode::kRight),
                                       key(KeyCode::kUp),
                                       key(KeyCode::kDown),
                                       key(KeyCode::kHome),
                                       key(KeyCode::kEnd),
                                       key(KeyCode::kEnter),
                                       ch('w', keymod::kControl),
                                       ch('k', keymod::kControl),
                                       ch('u', keymod::kControl),
                                       ch('r', keymod::kControl),
                                       ch('y', keymod::kControl),
                                       ch('d', keymod::kAlt),
                                       key(KeyCode::kTab),
                                       key(KeyCode::kLeft, keymod::kShift),
                                       ch('x', keymod::kControl),
                                       key(KeyCode::kRight, keymod::kControl)};
  // Every row drawn, at a height that holds them all, and the cursor's cell.
  auto screen = [](TextArea& t, std::uint16_t width, std::uint16_t height) {
    Buffer b(Rect{0, 0, width, height});
    t.render(b.area(), b);
    std::vector<std::string> rows;
    for (std::uint16_t y = 0; y < height; ++y) {
      std::string s;
      for (std::uint16_t x = 0; x < width; ++x) s += b.at(x, y).symbol;
      rows.push_back(s);
    }
    return std::pair{rows, t.cursor_cell()};
  };
  TextArea t;
  std::uint32_t seed = 12345;
  auto next = [&](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    if (next(3) != 0) {
      t.input(ch(alphabet[next(static_cast<std::uint32_t>(alphabet.size()))]));
    } else {
      t.input(edits[next(static_cast<std::uint32_t>(edits.size()))]);
    }
    if (step % 7 != 0) continue;
    // An edit before the cursor can move where clusters part (a flag's pairs shift): the cursor
    // goes to a cluster start, as an editor built afresh puts it.
    t.move_cursor_to(t.cursor().first, t.cursor().second);
    const std::vector<std::string> lines = t.lines();
    TextArea fresh(lines);
    fresh.move_cursor_to(t.cursor().first, t.cursor().second);
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) joined += (i > 0 ? "\n" : "") + lines[i];
    ASSERT_EQ(t.text(), joined);
    ASSERT_EQ(t.char_count(), fresh.char_count());
    ASSERT_EQ(t.line_count(), lines.size());
    ASSERT_EQ(t.has_visible_text(), fresh.has_visible_text());
    const auto width = static_cast<std::uint16_t>(3 + next(9));
    ASSERT_EQ(t.visual_rows(width), fresh.visual_rows(width));
    // Drawn the same. The editor that scrolled before shows its rows from further down: the
    // cursor's row tells how far.
    const auto height = static_cast<std::uint16_t>(fresh.visual_rows(width));
    const auto [rows, cursor] = screen(t, width, height);
    const auto [fresh_rows, fresh_cursor] = screen(fresh, width, height);
    ASSERT_EQ(cursor.x, fresh_cursor.x);
    ASSERT_GE(fresh_cursor.y, cursor.y);
    const std::size_t shift = fresh_cursor.y - cursor.y;
    for (std::size_t y = 0; y + shift < height; ++y) ASSERT_EQ(rows[y], fresh_rows[y + shift]) << "row " << y;
  }
}

// Undo and redo walk back and forth over edits anywhere in the text, a line joined and split
// among them, and come back to the same text and cursor.
TEST(TextArea, UndoAndRedoRetraceEveryEdit) {
  TextArea t({"one two", "three"});
  t.move_cursor_to(0, 3);
  std::vector<std::pair<std::string, std::pair<std::size_t, std::size_t>>> seen;
  auto note = [&] { seen.emplace_back(t.text(), t.cursor()); };
  note();
  t.input(ch('!'));
  note();
  t.input(key(KeyCode::kEnter));
  note();
  t.input(ch('w', keymod::kControl));
  note();
  t.input(key(KeyCode::kDown));
  t.input(key(KeyCode::kHome));
  t.input(key(KeyCode::kBackspace));
  note();
  t.insert_str("a\nb");
  note();
  for (std::size_t i = seen.size() - 1; i > 0; --i) {
    ASSERT_TRUE(t.undo());
    EXPECT_EQ(t.text(), seen[i - 1].first);
  }
  EXPECT_EQ(t.cursor(), seen[0].second);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    ASSERT_TRUE(t.redo());
    EXPECT_EQ(t.text(), seen[i].first);
    EXPECT_EQ(t.cursor(), seen[i].second);
  }
  // At most 50 steps are kept.
  TextArea many;
  for (int i = 0; i < 60; ++i) many.insert_char(U'x');
  int undone = 0;
  while (many.undo()) ++undone;
  EXPECT_EQ(undone, 50);
  EXPECT_EQ(many.text(), std::string(10, 'x'));
}

}  // namespace
}  // namespace tevra::term
