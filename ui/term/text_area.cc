/*
 * Keeps editable text as lines of code points, applies edits with undo, and draws the text wrapped
 * into a cell buffer. Keys enter through input(), which turns them into moves or edits. An edit
 * passes through change(), which moves the cursor and records history, to replace(), which updates
 * the lines, wrap caches, counters and cached UTF-8 text together; undo() and redo() call
 * replace() directly. Columns in positions are code point indexes, while widths are screen cells,
 * and the two must not be mixed. render() lays the lines out, scrolls to the cursor and stores the
 * page height that the page moves use.
 */
#include "ui/term/text_area.h"

#include <algorithm>

#include "core/base/grapheme.h"
#include "core/base/utf8.h"

namespace tevra::term {

namespace {

// Outside ASCII everything but white space counts as a word character, so accented letters and CJK
// text move as words, and so does non-ASCII punctuation such as a long dash.
bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return !base::is_unicode_white_space(c);
}

// The cluster that starts at `i` of `s`, and its columns.
struct Cluster {
  // In code points, so it can be added to an index into the line.
  std::size_t length = 0;
  // In screen cells; zero for ASCII control characters.
  std::size_t width = 0;
};

// `i` must be below s.size() and start a cluster.
Cluster cluster_at(const std::u32string& s, std::size_t i) {
  // Most text is ASCII, and an ASCII character other than CR before another is a cluster alone.
  const char32_t c = s[i];
  // The next character has to be checked too: "e" followed by U+0301 is one cluster of two code
  // points and takes the slow path. CR is left out because CR LF forms a single cluster.
  if (c < 0x80 && c != U'\r' && (i + 1 == s.size() || s[i + 1] < 0x80))
    return Cluster{1, c >= 0x20 && c < 0x7F ? 1u : 0u};
  const std::size_t len = base::grapheme_length(s, i);
  return Cluster{len, static_cast<std::size_t>(base::grapheme_width(std::u32string_view(s).substr(i, len)))};
}

// Columns of the clusters of `s` in [from, upto); `from` is a cluster start.
std::size_t width_between(const std::u32string& s, std::size_t from, std::size_t upto) {
  std::size_t w = 0;
  // A cluster that starts before `upto` counts in full even when it ends after it.
  for (std::size_t i = from; i < upto && i < s.size();) {
    const Cluster c = cluster_at(s, i);
    w += c.width;
    i += c.length;
  }
  return w;
}

// `i` when it starts a cluster of `s` (or is its end), else the end of the cluster holding it.
std::size_t cluster_boundary_after(const std::u32string& s, std::size_t i) {
  const std::size_t start = base::grapheme_start(s, i);
  return start == i ? i : start + base::grapheme_length(s, start);
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) base::utf8_append(out, c);
  return out;
}

// The byte count must match what base::utf8_append writes for the same characters, because
// replace() cuts this many bytes off the end of text_.
std::size_t utf8_size(std::u32string_view s) {
  std::size_t n = 0;
  for (char32_t c : s) n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 || c > 0x10FFFF ? 3 : 4;
  return n;
}

std::size_t visible_in(std::u32string_view s) {
  return static_cast<std::size_t>(
      std::ranges::count_if(s, [](char32_t c) { return !base::is_unicode_white_space(c); }));
}

}  // namespace

// lines_ holds at least one line and wraps_ has one entry per line. Cursor and layout code index
// both without checking, so every edit has to keep this true.
TextArea::TextArea() : lines_{std::u32string()}, wraps_(1) {}

TextArea::TextArea(const std::vector<std::string>& lines) {
  for (const auto& l : lines) lines_.push_back(base::utf8_to_scalars(l));
  if (lines_.empty()) lines_.emplace_back();
  wraps_.resize(lines_.size());
  // Line breaks count as characters: {"ab", "c"} gives 1 + 2 + 1 = 4, the code point count of
  // "ab\nc". replace() counts its '\n' the same way.
  chars_ = lines_.size() - 1;
  for (const auto& l : lines_) {
    chars_ += l.size();
    visible_ += visible_in(l);
  }
  text_valid_ = false;
}

std::vector<std::string> TextArea::lines() const {
  std::vector<std::string> out;
  out.reserve(lines_.size());
  for (const auto& l : lines_) out.push_back(to_utf8(l));
  return out;
}

// Rebuilt here only after an edit that replace() could not follow in place. The reference is to
// the cached member, so a later edit followed by another call changes what it shows.
const std::string& TextArea::text() const {
  if (!text_valid_) {
    text_.clear();
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (i > 0) text_ += '\n';
      for (char32_t c : lines_[i]) base::utf8_append(text_, c);
    }
    text_valid_ = true;
  }
  return text_;
}

std::string TextArea::slice(std::size_t row, std::size_t from, std::size_t to) const {
  if (row >= lines_.size()) return {};
  const std::u32string& l = lines_[row];
  // `from` is clamped first because std::clamp needs its lower bound not to exceed the upper one.
  // A `to` before `from` is raised to it and yields an empty string.
  from = std::min(from, l.size());
  to = std::clamp(to, from, l.size());
  return to_utf8(std::u32string_view(l).substr(from, to - from));
}

// A row or column past the end lands on the last one. The selection is left alone, so an active
// one now reaches to the new cursor.
void TextArea::move_cursor_to(std::size_t row, std::size_t col) {
  row_ = std::min(row, lines_.size() - 1);
  col_ = col;
  clamp_col();
}

void TextArea::clamp_col() {
  // The cursor stands between clusters, never inside one.
  col_ = base::grapheme_start(lines_[row_], std::min(col_, lines_[row_].size()));
}

// The position just past `text` if it stands at `at`. For `at` {2, 5} and "ab\ncd" the last break
// is at index 2, which gives row 3 and column 5 - 2 - 1 = 2.
TextArea::Pos TextArea::end_of(Pos at, std::u32string_view text) const {
  const std::size_t last = text.rfind(U'\n');
  if (last == std::u32string_view::npos) return Pos{at.row, at.col + text.size()};
  return Pos{at.row + static_cast<std::size_t>(std::ranges::count(text, U'\n')), text.size() - last - 1};
}

// Swaps the range [from, to) for `text` and returns the end of the new text. `from` must not be
// after `to`, and both must lie within the lines. `text` must not view into lines_, which is
// rewritten while `text` is still being read. Cursor, selection and history are left to the
// caller.
TextArea::Pos TextArea::replace(Pos from, Pos to, std::u32string_view text, std::u32string* removed_out) {
  std::u32string removed;
  if (from.row == to.row) {
    removed = lines_[from.row].substr(from.col, to.col - from.col);
  } else {
    removed = lines_[from.row].substr(from.col);
    for (std::size_t r = from.row + 1; r < to.row; ++r) {
      removed += U'\n';
      removed += lines_[r];
    }
    removed += U'\n';
    removed.append(lines_[to.row], 0, to.col);
  }
  // The text as UTF-8 follows an edit at its end, which typing mostly is.
  if (text_valid_) {
    // Taken before lines_ changes, so it is the old end of the text. An edit starting there
    // removes nothing and only appends; a pure deletion reaching it trims the tail, for example 3
    // bytes for U+00E9 and a line break. Anything else drops the cache until text() is called.
    const Pos end{lines_.size() - 1, lines_.back().size()};
    if (from == end) {
      for (char32_t c : text) base::utf8_append(text_, c);
    } else if (to == end && text.empty()) {
      text_.resize(text_.size() - utf8_size(removed));
    } else {
      text_valid_ = false;
    }
  }
  // Subtracting first keeps the unsigned counters from wrapping, since the removed text is part of
  // what they already count.
  chars_ = chars_ - removed.size() + text.size();
  visible_ = visible_ - visible_in(removed) + visible_in(text);

  const std::size_t breaks = static_cast<std::size_t>(std::ranges::count(text, U'\n'));
  Pos end;
  if (from.row == to.row && breaks == 0) {
    // Within one line: the rows before the edit stay laid out.
    lines_[from.row].replace(from.col, to.col - from.col, text);
    end = Pos{from.row, from.col + text.size()};
  } else {
    // Saved before the erases below, which cut it off the first row or remove the row that holds
    // it.
    std::u32string tail = lines_[to.row].substr(to.col);
    lines_[from.row].erase(from.col);
    // Removes rows from.row + 1 to to.row inclusive, which is none when the edit starts in a
    // single row. wraps_ is cut the same way so that its indexes keep matching.
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(from.row) + 1,
                 lines_.begin() + static_cast<std::ptrdiff_t>(to.row) + 1);
    wraps_.erase(wraps_.begin() + static_cast<std::ptrdiff_t>(from.row) + 1,
                 wraps_.begin() + static_cast<std::ptrdiff_t>(to.row) + 1);
    std::size_t row = from.row;
    std::size_t piece = 0;
    // Runs one step past the last character so that the piece after the final break is stored too.
    // Inserting "a\nb" into "XY" at column 1 first makes "Xa", then adds a row "b", which becomes
    // "bY" once the tail is attached.
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size() && text[i] != U'\n') continue;
      const std::u32string_view part = text.substr(piece, i - piece);
      if (row == from.row) {
        lines_[row].append(part);
      } else {
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(row), std::u32string(part));
        wraps_.insert(wraps_.begin() + static_cast<std::ptrdiff_t>(row), Wrap{});
      }
      piece = i + 1;
      if (i < text.size()) ++row;
    }
    // Measured before the tail goes back on, so it marks the end of the inserted text and not of
    // the line.
    end = Pos{row, lines_[row].size()};
    lines_[row] += tail;
  }
  // Rows from the edit on are laid out again; a row that starts before it keeps its start.
  Wrap& w = wraps_[from.row];
  // Width 0 marks a line that has not been laid out, so there is nothing to trim.
  if (w.width != 0) {
    // With starts {0, 10, 20} an edit at column 10 keeps only {0}. The row starting exactly there
    // goes too, because a narrower cluster may now fit on the row above. An edit at column 0 still
    // keeps the first entry, which wrap_of() needs to resume from.
    const auto first_after = std::ranges::lower_bound(w.starts, from.col) - w.starts.begin();
    const auto keep = static_cast<std::size_t>(std::max<std::ptrdiff_t>(first_after, 1));
    w.starts.resize(keep);
    w.cols.resize(keep);
    w.complete = false;
  }
  for (std::size_t r = from.row + 1; r <= end.row; ++r) wraps_[r] = Wrap{};
  if (removed_out) *removed_out = std::move(removed);
  return end;
}

// The edit path that records history. `place` may adjust the cursor after the text has changed; it
// runs before the record is made, so redo() restores the adjusted position.
std::u32string TextArea::change(Pos from, Pos to, std::u32string_view text, const std::function<void(Pos)>& place) {
  const Pos before{row_, col_};
  std::u32string removed;
  const Pos end = replace(from, to, text, &removed);
  row_ = end.row;
  col_ = end.col;
  if (place) place(end);
  undo_.push_back(Edit{from, removed, std::u32string(text), before, Pos{row_, col_}});
  while (undo_.size() > kMaxHistory) undo_.pop_front();
  // The undone edits hold positions in a text that this edit has just changed, so they can't be
  // replayed.
  redo_.clear();
  return removed;
}

// Edits are taken back in reverse order, so the inserted text is again exactly where it was put:
// "a\nb" inserted at {0, 3} covers up to {1, 1}. The selection is dropped because its start may no
// longer exist.
bool TextArea::undo() {
  if (undo_.empty()) return false;
  Edit e = std::move(undo_.back());
  undo_.pop_back();
  replace(e.at, end_of(e.at, e.inserted), e.removed, nullptr);
  row_ = e.cursor_before.row;
  col_ = e.cursor_before.col;
  cancel_selection();
  redo_.push_back(std::move(e));
  return true;
}

// Mirrors undo() with the removed and inserted texts exchanged. No trim to kMaxHistory is needed,
// since the entry came out of undo_ and no edit was recorded in between.
bool TextArea::redo() {
  if (redo_.empty()) return false;
  Edit e = std::move(redo_.back());
  redo_.pop_back();
  replace(e.at, end_of(e.at, e.removed), e.inserted, nullptr);
  row_ = e.cursor_after.row;
  col_ = e.cursor_after.col;
  cancel_selection();
  undo_.push_back(std::move(e));
  return true;
}

void TextArea::insert_char(char32_t c) {
  // A typed carriage return becomes a line break, whereas insert_str() drops it.
  if (c == U'\n' || c == U'\r') return insert_newline();
  const char32_t one[1] = {c};
  // A character may join the cluster after it (a skin tone typed before one): the cursor goes
  // past the whole cluster.
  change(Pos{row_, col_}, Pos{row_, col_}, std::u32string_view(one, 1),
         [&](Pos end) { col_ = cluster_boundary_after(lines_[end.row], end.col); });
}

// The whole string is one undo step. Dropping '\r' turns CR LF into a plain line break, and a
// string of nothing but '\r' leaves no history entry.
void TextArea::insert_str(std::string_view s) {
  if (s.empty()) return;
  std::u32string text = base::utf8_to_scalars(s);
  std::erase(text, U'\r');
  if (text.empty()) return;
  change(Pos{row_, col_}, Pos{row_, col_}, text,
         [&](Pos end) { col_ = cluster_boundary_after(lines_[end.row], end.col); });
}

void TextArea::insert_newline() { change(Pos{row_, col_}, Pos{row_, col_}, U"\n"); }

// Fills with spaces up to the next tab stop, measured in cells from the start of the unwrapped
// line. If kTabWidth were 4, column 6 would get 2 spaces and column 8 a full 4.
void TextArea::insert_tab() {
  const std::size_t w = columns_before(row_, col_);
  change(Pos{row_, col_}, Pos{row_, col_}, std::u32string(kTabWidth - w % kTabWidth, U' '));
}

bool TextArea::delete_char() {
  if (col_ == 0 && row_ == 0) return false;
  if (col_ > 0) {
    // The whole cluster before the cursor: a flag, an emoji with its skin tone, a ZWJ sequence.
    const std::size_t start = base::grapheme_start(lines_[row_], col_ - 1);
    change(Pos{row_, start}, Pos{row_, col_}, {});
  } else {
    // Removes just the line break, so the cursor ends up where the two lines meet.
    change(Pos{row_ - 1, lines_[row_ - 1].size()}, Pos{row_, 0}, {});
  }
  return true;
}

bool TextArea::delete_next_char() {
  if (col_ >= lines_[row_].size() && row_ + 1 >= lines_.size()) return false;
  if (col_ < lines_[row_].size()) {
    change(Pos{row_, col_}, Pos{row_, col_ + base::grapheme_length(lines_[row_], col_)}, {});
  } else {
    change(Pos{row_, col_}, Pos{row_ + 1, 0}, {});
  }
  return true;
}

// Skips back over non-word characters, then over the word before them: at the end of "foo bar, "
// it deletes "bar, ". At the line start it joins the lines through delete_char() and leaves yank_
// as it was.
bool TextArea::delete_word() {
  if (col_ == 0) return delete_char();
  const std::u32string& l = lines_[row_];
  std::size_t i = col_;
  while (i > 0 && !is_word_char(l[i - 1])) --i;
  while (i > 0 && is_word_char(l[i - 1])) --i;
  // Widened to the start of the cluster, so the deletion does not cut one in half.
  i = base::grapheme_start(l, i);
  yank_ = to_utf8(change(Pos{row_, i}, Pos{row_, col_}, {}));
  return true;
}

// Eats the gap first and then the word, so in "foo bar" at column 3 it removes " bar".
// Move::kWordForward works in the other order and stops at the start of the next word.
bool TextArea::delete_next_word() {
  const std::u32string& l = lines_[row_];
  if (col_ >= l.size()) return delete_next_char();
  std::size_t i = col_;
  while (i < l.size() && !is_word_char(l[i])) ++i;
  while (i < l.size() && is_word_char(l[i])) ++i;
  i = cluster_boundary_after(l, i);
  yank_ = to_utf8(change(Pos{row_, col_}, Pos{row_, i}, {}));
  return true;
}

bool TextArea::delete_line_by_end() {
  if (col_ >= lines_[row_].size()) {
    // At the line end Ctrl+K joins the next line.
    if (row_ + 1 >= lines_.size()) return false;
    change(Pos{row_, col_}, Pos{row_ + 1, 0}, {});
    // The break is yanked as well, so paste() can put it back.
    yank_.assign(1, '\n');
    return true;
  }
  yank_ = to_utf8(change(Pos{row_, col_}, Pos{row_, lines_[row_].size()}, {}));
  return true;
}

// yank_ is kept, so the same text can be pasted again.
bool TextArea::paste() {
  if (yank_.empty()) return false;
  insert_str(yank_);
  return true;
}

// Stores one end only; the other is wherever the cursor stands when the selection is used.
void TextArea::start_selection() { selection_start_ = std::make_pair(row_, col_); }
void TextArea::cancel_selection() { selection_start_.reset(); }

// Deletes the selected text and returns it without touching yank_. The selection ends either way,
// and an empty one returns nullopt and records no edit.
std::optional<std::string> TextArea::take_selection() {
  if (!selection_start_) return std::nullopt;
  auto a = *selection_start_;
  auto b = std::make_pair(row_, col_);
  // Pairs compare by row and then by column, which is text order, so selecting backwards works
  // too.
  if (b < a) std::swap(a, b);
  selection_start_.reset();
  if (a == b) return std::nullopt;
  return to_utf8(change(Pos{a.first, a.second}, Pos{b.first, b.second}, {}));
}

// With nothing selected, yank_ keeps its earlier content.
bool TextArea::cut() {
  auto taken = take_selection();
  if (!taken) return false;
  yank_ = std::move(*taken);
  return true;
}

bool TextArea::delete_selection() { return take_selection().has_value(); }
void TextArea::move(Move m) {
  // Bound to the row at entry. Cases that change row_ must go back to lines_[row_] for the new
  // line.
  const std::u32string& l = lines_[row_];
  switch (m) {
    case Move::kForward:
      if (col_ < l.size())
        col_ += base::grapheme_length(l, col_);
      else if (row_ + 1 < lines_.size()) {
        ++row_;
        col_ = 0;
      }
      break;
    case Move::kBack:
      if (col_ > 0)
        col_ = base::grapheme_start(l, col_ - 1);
      else if (row_ > 0) {
        --row_;
        col_ = lines_[row_].size();
      }
      break;
    // The old column is not remembered: passing through a shorter line moves the cursor to that
    // line's end, and it stays at that column afterwards.
    case Move::kUp:
      if (row_ > 0) {
        --row_;
        clamp_col();
      }
      break;
    case Move::kDown:
      if (row_ + 1 < lines_.size()) {
        ++row_;
        clamp_col();
      }
      break;
    case Move::kHead: col_ = 0; break;
    case Move::kEnd: col_ = l.size(); break;
    case Move::kTop:
      row_ = 0;
      col_ = 0;
      break;
    case Move::kBottom:
      row_ = lines_.size() - 1;
      col_ = lines_[row_].size();
      break;
    // Goes to the start of the next word in the line, or to the line end: in "foo, bar" column 0
    // leads to column 5. From the line end it steps to the next line.
    case Move::kWordForward: {
      if (col_ >= l.size()) {
        move(Move::kForward);
        break;
      }
      std::size_t i = col_;
      while (i < l.size() && is_word_char(l[i])) ++i;
      while (i < l.size() && !is_word_char(l[i])) ++i;
      col_ = cluster_boundary_after(l, i);
      break;
    }
    case Move::kWordBack: {
      if (col_ == 0) {
        move(Move::kBack);
        break;
      }
      std::size_t i = col_;
      while (i > 0 && !is_word_char(l[i - 1])) --i;
      while (i > 0 && is_word_char(l[i - 1])) --i;
      col_ = base::grapheme_start(l, i);
      break;
    }
    // Skips empty lines, then the paragraph, and stops on the empty line after it or at the end of
    // the text. With lines "a", "b", "", "c", row 0 leads to row 2, and row 2 to the end of row 3.
    // A line of spaces is not empty here.
    case Move::kParagraphForward: {
      std::size_t r = row_;
      while (r + 1 < lines_.size() && lines_[r].empty()) ++r;
      while (r + 1 < lines_.size() && !lines_[r].empty()) ++r;
      row_ = r;
      col_ = lines_[r].empty() ? 0 : lines_[r].size();
      break;
    }
    case Move::kParagraphBack: {
      std::size_t r = row_;
      while (r > 0 && lines_[r].empty()) --r;
      while (r > 0 && !lines_[r].empty()) --r;
      row_ = r;
      col_ = 0;
      break;
    }
    case Move::kPageUp:
      // Pages count text lines, not wrapped rows, by the height of the last render. The comparison
      // keeps the unsigned subtraction from wrapping.
      row_ = row_ > page_rows_ ? row_ - page_rows_ : 0;
      clamp_col();
      break;
    case Move::kPageDown:
      row_ = std::min(row_ + page_rows_, lines_.size() - 1);
      clamp_col();
      break;
  }
}

// Returns true when the text changed; movements and unknown keys return false. Releases are
// ignored so that a key press acts once.
bool TextArea::input(const KeyEvent& key) {
  if (key.kind == KeyEventKind::kRelease) return false;
  const KeyModifiers m = key.modifiers;
  const bool ctrl = m & keymod::kControl, alt = m & keymod::kAlt, shift = m & keymod::kShift;
  auto moved = [&](Move mv) {
    // Shift with a movement key extends a selection; any other movement ends it.
    if (shift && key.code != KeyCode::kChar) {
      // Anchored before the move, so the selection starts at the old cursor position.
      if (!selection_start_) start_selection();
    } else {
      cancel_selection();
    }
    move(mv);
    return false;
  };
  // The argument is evaluated before this body runs, so the edit happens while the selection still
  // exists and the selection is then dropped. Typing therefore does not replace the selected text.
  auto edit = [&](bool changed) {
    cancel_selection();
    return changed;
  };
  if (key.code == KeyCode::kChar) {
    const char32_t c = key.ch;
    // Tested before the single modifiers, and every path returns, so an unknown combination is
    // neither run as a Ctrl or Alt command nor typed.
    if (ctrl && alt) {
      switch (c) {
        case U'b': return moved(Move::kHead);
        case U'f': return moved(Move::kEnd);
        case U'p': return moved(Move::kTop);
        case U'n': return moved(Move::kBottom);
        default: return false;
      }
    }
    if (ctrl) {
      switch (c) {
        case U'm': return edit((insert_newline(), true));
        case U'h': return edit(delete_char());
        case U'd': return edit(delete_next_char());
        case U'w': return edit(delete_word());
        case U'k': return edit(delete_line_by_end());
        case U'r': return edit(redo());
        case U'u': return edit(undo());
        // take_selection() has already ended the selection, so edit() is not needed.
        case U'x': return cut();
        case U'y': return edit(paste());
        case U'f': return moved(Move::kForward);
        case U'b': return moved(Move::kBack);
        case U'p': return moved(Move::kUp);
        case U'n': return moved(Move::kDown);
        case U'a': return moved(Move::kHead);
        case U'e': return moved(Move::kEnd);
        case U'v': return moved(Move::kPageDown);
        case U'j': return edit((insert_newline(), true));
        default: return false;
      }
    }
    if (alt) {
      switch (c) {
        case U'h': return edit(delete_word());
        case U'd': return edit(delete_next_word());
        case U'b': return moved(Move::kWordBack);
        case U'f': return moved(Move::kWordForward);
        case U'[':
        case U'p': return moved(Move::kParagraphBack);
        case U']':
        case U'n': return moved(Move::kParagraphForward);
        case U'<': return moved(Move::kTop);
        case U'>': return moved(Move::kBottom);
        case U'v': return moved(Move::kPageUp);
        default: return false;
      }
    }
    return edit((insert_char(c), true));
  }
  switch (key.code) {
    case KeyCode::kEnter: return edit((insert_newline(), true));
    case KeyCode::kTab: return edit((insert_tab(), true));
    case KeyCode::kBackspace: return edit(alt ? delete_word() : delete_char());
    case KeyCode::kDelete: return edit(alt ? delete_next_word() : delete_next_char());
    case KeyCode::kLeft: return moved(ctrl && alt ? Move::kHead : (ctrl || alt) ? Move::kWordBack : Move::kBack);
    case KeyCode::kRight: return moved(ctrl && alt ? Move::kEnd : (ctrl || alt) ? Move::kWordForward : Move::kForward);
    case KeyCode::kUp: return moved(ctrl && alt ? Move::kTop : ctrl ? Move::kParagraphBack : Move::kUp);
    case KeyCode::kDown: return moved(ctrl && alt ? Move::kBottom : ctrl ? Move::kParagraphForward : Move::kDown);
    case KeyCode::kHome: return moved(Move::kHead);
    case KeyCode::kEnd: return moved(Move::kEnd);
    case KeyCode::kPageUp: return moved(Move::kPageUp);
    case KeyCode::kPageDown: return moved(Move::kPageDown);
    default: return false;
  }
}

// starts[k] is the index of the first code point of wrapped row k, and cols[k] the columns before
// it. At width 3, a narrow character and two double-width ones give starts {0, 2}, cols {0, 3} and
// last_used 2. Another width discards the layout; after an edit the work resumes at the last row
// replace() kept.
const TextArea::Wrap& TextArea::wrap_of(std::size_t r, std::size_t width) const {
  // Zero is reserved for lines without a layout.
  width = std::max<std::size_t>(width, 1);
  Wrap& w = wraps_[r];
  if (w.width != width) w = Wrap{.width = width, .starts = {0}, .cols = {0}};
  if (w.complete) return w;
  // Greedy from the last row laid out: a row never breaks before its first cluster, and a cluster
  // is never split.
  const std::u32string& s = lines_[r];
  std::size_t used = 0;
  std::size_t before = w.cols.back();
  for (std::size_t i = w.starts.back(); i < s.size();) {
    const Cluster c = cluster_at(s, i);
    // Without the check on `used`, a cluster wider than the whole area would add a second row with
    // the same start.
    if (used > 0 && used + c.width > width) {
      before += used;
      w.starts.push_back(i);
      w.cols.push_back(before);
      used = 0;
    }
    used += c.width;
    i += c.length;
  }
  w.last_used = used;
  w.complete = true;
  return w;
}

// At width 4, "abcd" takes two rows with the cursor at its end and one otherwise. The extra row
// depends on the cursor, so it is added here and not stored in the cached layout.
std::size_t TextArea::rows_of(std::size_t r, std::size_t width) const {
  const Wrap& w = wrap_of(r, width);
  // A line that fills its last row exactly gets an empty row after it when the cursor stands at
  // its end, so the cursor is never drawn over the border.
  const bool extra = r == row_ && col_ == lines_[r].size() && !lines_[r].empty() && w.last_used >= w.width;
  return w.starts.size() + (extra ? 1 : 0);
}

// Starts from the wrapped row that holds `col` to avoid measuring a long line from its beginning.
// With starts and cols {0, 4, 8}, column 6 falls in row 1 and gives 4 + 2 = 6. The first start is
// 0, so the subtraction of 1 can't go below zero.
std::size_t TextArea::columns_before(std::size_t r, std::size_t col) const {
  const Wrap& w = wraps_[r];
  if (w.width == 0) return width_between(lines_[r], 0, col);
  const Wrap& laid = wrap_of(r, w.width);
  const auto row = static_cast<std::size_t>(std::ranges::upper_bound(laid.starts, col) - laid.starts.begin()) - 1;
  return laid.cols[row] + width_between(lines_[r], laid.starts[row], col);
}

std::size_t TextArea::visual_rows(std::size_t width) const {
  // No width means no wrapping: one row per line.
  if (width == 0) return lines_.size();
  std::size_t n = 0;
  for (std::size_t r = 0; r < lines_.size(); ++r) n += rows_of(r, width);
  return n;
}

// Besides drawing, updates page_rows_, top_row_ and cursor_cell_; an empty area leaves all three
// unchanged.
void TextArea::render(Rect area, Buffer& buf) {
  area = area.intersection(buf.area());
  if (area.empty()) return;
  page_rows_ = std::max<std::size_t>(area.height, 1);
  buf.set_style(area, style_);
  // Long lines are wrapped at the area's width (the text itself is never changed).
  const std::size_t width = area.width;
  std::size_t total = 0;
  std::size_t cursor_row = 0;
  std::size_t cursor_start = 0;  // where the cursor's row starts in its line
  for (std::size_t r = 0; r < lines_.size(); ++r) {
    // Also brings the layout of each line up to date for this width, which lets the code below
    // read wraps_ directly.
    const std::size_t rows = rows_of(r, width);
    if (r == row_) {
      // The cursor's row: the last row of its line that starts at or before the cursor.
      const Wrap& w = wraps_[r];
      // The cursor is on the extra row after a full one. Starting at the line's end makes its
      // offset zero, the left edge.
      if (rows > w.starts.size()) {
        cursor_row = total + rows - 1;
        cursor_start = lines_[r].size();
      } else {
        const auto in_line = static_cast<std::size_t>(std::ranges::upper_bound(w.starts, col_) - w.starts.begin()) - 1;
        cursor_row = total + in_line;
        cursor_start = w.starts[in_line];
      }
    }
    total += rows;
  }
  // Scroll so the cursor row is visible.
  if (cursor_row < top_row_) top_row_ = cursor_row;
  // Scrolls just far enough: cursor row 12 in a height of 5 gives top row 8, showing rows 8 to 12.
  if (cursor_row >= top_row_ + area.height) top_row_ = cursor_row - area.height + 1;
  if (top_row_ >= total) top_row_ = total - 1;
  std::optional<std::pair<std::pair<std::size_t, std::size_t>, std::pair<std::size_t, std::size_t>>> sel;
  if (selection_start_) {
    auto a = *selection_start_;
    auto b = std::make_pair(row_, col_);
    if (b < a) std::swap(a, b);
    sel = std::make_pair(a, b);
  }
  if (is_empty() && !placeholder_.empty()) {
    buf.set_stringn(area.x, area.y, placeholder_, area.width, placeholder_style_);
  } else {
    // The line and its row where the drawing starts.
    std::size_t line = 0, first = 0, skipped = 0;
    // Turns top_row_ into a line and a row within it: for lines of 3 and 2 rows, top row 4 is row
    // 1 of the second line.
    while (line < lines_.size()) {
      const std::size_t rows = rows_of(line, width);
      if (skipped + rows > top_row_) {
        first = top_row_ - skipped;
        break;
      }
      skipped += rows;
      ++line;
    }
    for (std::size_t y_off = 0; y_off < area.height && line < lines_.size(); ++y_off) {
      const Wrap& w = wraps_[line];
      const std::u32string& text = lines_[line];
      // On the extra cursor row `first` is past the last start, so start and end coincide and the
      // row stays blank.
      const std::size_t start = first < w.starts.size() ? w.starts[first] : text.size();
      const std::size_t end = first + 1 < w.starts.size() ? w.starts[first + 1] : text.size();
      const auto y = static_cast<std::uint16_t>(area.y + y_off);
      std::size_t x = area.x;
      for (std::size_t i = start; i < end;) {
        const Cluster c = cluster_at(text, i);
        std::string g;
        for (std::size_t k = i; k < i + c.length; ++k) base::utf8_append(g, text[k]);
        // A cluster that would cross the right edge is left out, as with a double-width character
        // in an area one cell wide.
        if (x + c.width > area.right()) break;
        Style s;
        // Tested at the start of the cluster, so a cluster is highlighted as a whole; the end of
        // the selection is exclusive.
        if (sel && std::make_pair(line, i) >= sel->first && std::make_pair(line, i) < sel->second) s = selection_style_;
        const Position p = buf.set_stringn(static_cast<std::uint16_t>(x), y, g, area.right() - x, s);
        x = p.x;
        i += c.length;
      }
      // Uses rows_of() rather than the cached starts so that the extra row takes up a screen row,
      // matching how cursor_row was counted.
      if (++first >= rows_of(line, width)) {
        ++line;
        first = 0;
      }
    }
  }
  const std::size_t cw = width_between(lines_[row_], cursor_start, col_);
  const std::size_t cx = area.x + std::min<std::size_t>(cw, area.width > 0 ? area.width - 1 : 0);
  // The scrolling above keeps cursor_row - top_row_ between 0 and height - 1, so the cell lies
  // inside the area.
  cursor_cell_ = Position{static_cast<std::uint16_t>(cx), static_cast<std::uint16_t>(area.y + (cursor_row - top_row_))};
}

}  // namespace tevra::term
