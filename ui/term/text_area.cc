#include "ui/term/text_area.h"

#include <algorithm>

#include "core/base/grapheme.h"
#include "core/base/utf8.h"

namespace tevra::term {

namespace {

bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return !base::is_unicode_white_space(c);
}

// The cluster that starts at `i` of `s`, and its columns.
struct Cluster {
  std::size_t length = 0;
  std::size_t width = 0;
};

Cluster cluster_at(const std::u32string& s, std::size_t i) {
  const std::size_t len = base::grapheme_length(s, i);
  return Cluster{len, static_cast<std::size_t>(base::grapheme_width(std::u32string_view(s).substr(i, len)))};
}

// Columns of the clusters of `s` in [from, upto); `from` is a cluster start.
std::size_t width_between(const std::u32string& s, std::size_t from, std::size_t upto) {
  std::size_t w = 0;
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

// One screen row of a soft-wrapped line: characters [start, end) of line `line`.
struct VisualRow {
  std::size_t line, start, end;
};

// The line broken into rows of at most `width` columns (a cluster never split; one row for an
// empty line). A line that fills its last row exactly gets an empty row after it when the
// cursor stands at its end, so the cursor is never drawn over the border.
void wrap_line(const std::u32string& s, std::size_t line, std::size_t width, bool cursor_at_end,
               std::vector<VisualRow>& out) {
  std::size_t start = 0, used = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Cluster c = cluster_at(s, i);
    if (used > 0 && used + c.width > width) {
      out.push_back(VisualRow{line, start, i});
      start = i;
      used = 0;
    }
    used += c.width;
    i += c.length;
  }
  out.push_back(VisualRow{line, start, s.size()});
  if (cursor_at_end && used >= width && !s.empty()) out.push_back(VisualRow{line, s.size(), s.size()});
}

}  // namespace

std::size_t TextArea::visual_rows(std::size_t width) const {
  if (width == 0) return lines_.size();
  std::vector<VisualRow> rows;
  for (std::size_t r = 0; r < lines_.size(); ++r)
    wrap_line(lines_[r], r, width, r == row_ && col_ == lines_[r].size(), rows);
  return rows.size();
}

TextArea::TextArea() : lines_{std::u32string()} {}

TextArea::TextArea(const std::vector<std::string>& lines) {
  for (const auto& l : lines) lines_.push_back(base::utf8_to_scalars(l));
  if (lines_.empty()) lines_.emplace_back();
}

std::string TextArea::to_utf8(const std::u32string& s) const {
  std::string out;
  for (char32_t c : s) base::utf8_append(out, c);
  return out;
}

std::vector<std::string> TextArea::lines() const {
  std::vector<std::string> out;
  for (const auto& l : lines_) out.push_back(to_utf8(l));
  return out;
}

std::string TextArea::text() const {
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out += '\n';
    out += to_utf8(lines_[i]);
  }
  return out;
}

void TextArea::move_cursor_to(std::size_t row, std::size_t col) {
  row_ = std::min(row, lines_.size() - 1);
  col_ = col;
  clamp_col();
}

void TextArea::clamp_col() {
  // The cursor stands between clusters, never inside one.
  col_ = base::grapheme_start(lines_[row_], std::min(col_, lines_[row_].size()));
}

void TextArea::push_undo() {
  undo_.push_back(Snapshot{lines_, row_, col_});
  while (undo_.size() > kMaxHistory) undo_.pop_front();
  redo_.clear();
}

bool TextArea::undo() {
  if (undo_.empty()) return false;
  redo_.push_back(Snapshot{lines_, row_, col_});
  Snapshot s = std::move(undo_.back());
  undo_.pop_back();
  lines_ = std::move(s.lines);
  row_ = s.row;
  col_ = s.col;
  cancel_selection();
  return true;
}

bool TextArea::redo() {
  if (redo_.empty()) return false;
  undo_.push_back(Snapshot{lines_, row_, col_});
  Snapshot s = std::move(redo_.back());
  redo_.pop_back();
  lines_ = std::move(s.lines);
  row_ = s.row;
  col_ = s.col;
  cancel_selection();
  return true;
}

void TextArea::insert_char(char32_t c) {
  if (c == U'\n' || c == U'\r') return insert_newline();
  push_undo();
  lines_[row_].insert(col_, 1, c);
  // A character may join the cluster after it (a skin tone typed before one): the cursor goes
  // past the whole cluster.
  col_ = cluster_boundary_after(lines_[row_], col_ + 1);
}

void TextArea::insert_str(std::string_view s) {
  if (s.empty()) return;
  push_undo();
  const std::u32string text = base::utf8_to_scalars(s);
  std::u32string tail = lines_[row_].substr(col_);
  lines_[row_].erase(col_);
  for (char32_t c : text) {
    if (c == U'\r') continue;
    if (c == U'\n') {
      lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(row_) + 1, std::u32string());
      ++row_;
      col_ = 0;
    } else {
      lines_[row_].push_back(c);
      ++col_;
    }
  }
  lines_[row_] += tail;
  col_ = cluster_boundary_after(lines_[row_], col_);
}

void TextArea::insert_newline() {
  push_undo();
  std::u32string tail = lines_[row_].substr(col_);
  lines_[row_].erase(col_);
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(row_) + 1, std::move(tail));
  ++row_;
  col_ = 0;
}

void TextArea::insert_tab() {
  const std::size_t w = width_between(lines_[row_], 0, col_);
  const std::size_t n = kTabWidth - w % kTabWidth;
  push_undo();
  lines_[row_].insert(col_, n, U' ');
  col_ += n;
}

bool TextArea::delete_char() {
  if (col_ == 0 && row_ == 0) return false;
  push_undo();
  if (col_ > 0) {
    // The whole cluster before the cursor: a flag, an emoji with its skin tone, a ZWJ sequence.
    const std::size_t start = base::grapheme_start(lines_[row_], col_ - 1);
    lines_[row_].erase(start, col_ - start);
    col_ = start;
  } else {
    col_ = lines_[row_ - 1].size();
    lines_[row_ - 1] += lines_[row_];
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(row_));
    --row_;
  }
  return true;
}

bool TextArea::delete_next_char() {
  if (col_ >= lines_[row_].size() && row_ + 1 >= lines_.size()) return false;
  push_undo();
  if (col_ < lines_[row_].size()) {
    lines_[row_].erase(col_, base::grapheme_length(lines_[row_], col_));
  } else {
    lines_[row_] += lines_[row_ + 1];
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(row_) + 1);
  }
  return true;
}

bool TextArea::delete_word() {
  if (col_ == 0) return delete_char();
  const std::u32string& l = lines_[row_];
  std::size_t i = col_;
  while (i > 0 && !is_word_char(l[i - 1])) --i;
  while (i > 0 && is_word_char(l[i - 1])) --i;
  i = base::grapheme_start(l, i);
  push_undo();
  yank_ = to_utf8(l.substr(i, col_ - i));
  lines_[row_].erase(i, col_ - i);
  col_ = i;
  return true;
}

bool TextArea::delete_next_word() {
  const std::u32string& l = lines_[row_];
  if (col_ >= l.size()) return delete_next_char();
  std::size_t i = col_;
  while (i < l.size() && !is_word_char(l[i])) ++i;
  while (i < l.size() && is_word_char(l[i])) ++i;
  i = cluster_boundary_after(l, i);
  push_undo();
  yank_ = to_utf8(l.substr(col_, i - col_));
  lines_[row_].erase(col_, i - col_);
  return true;
}

bool TextArea::delete_line_by_end() {
  if (col_ >= lines_[row_].size()) {
    // At the line end Ctrl+K joins the next line.
    if (row_ + 1 >= lines_.size()) return false;
    push_undo();
    yank_.assign(1, '\n');
    std::u32string next = std::move(lines_[row_ + 1]);
    lines_[row_].append(next);
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(row_) + 1);
    return true;
  }
  push_undo();
  yank_ = to_utf8(lines_[row_].substr(col_));
  lines_[row_].erase(col_);
  return true;
}

bool TextArea::paste() {
  if (yank_.empty()) return false;
  insert_str(yank_);
  return true;
}

void TextArea::start_selection() { selection_start_ = std::make_pair(row_, col_); }
void TextArea::cancel_selection() { selection_start_.reset(); }

std::optional<std::string> TextArea::take_selection() {
  if (!selection_start_) return std::nullopt;
  auto a = *selection_start_;
  auto b = std::make_pair(row_, col_);
  if (b < a) std::swap(a, b);
  selection_start_.reset();
  if (a == b) return std::nullopt;
  push_undo();
  std::string taken;
  for (std::size_t r = a.first; r <= b.first; ++r) {
    const std::size_t from = r == a.first ? a.second : 0;
    const std::size_t to = r == b.first ? b.second : lines_[r].size();
    if (r > a.first) taken += '\n';
    taken += to_utf8(lines_[r].substr(from, to - from));
  }
  std::u32string joined = lines_[a.first].substr(0, a.second) + lines_[b.first].substr(b.second);
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(a.first) + 1,
               lines_.begin() + static_cast<std::ptrdiff_t>(b.first) + 1);
  lines_[a.first] = std::move(joined);
  row_ = a.first;
  col_ = a.second;
  return taken;
}

bool TextArea::cut() {
  auto taken = take_selection();
  if (!taken) return false;
  yank_ = std::move(*taken);
  return true;
}

bool TextArea::delete_selection() { return take_selection().has_value(); }

void TextArea::move(Move m) {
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
      row_ = row_ > page_rows_ ? row_ - page_rows_ : 0;
      clamp_col();
      break;
    case Move::kPageDown:
      row_ = std::min(row_ + page_rows_, lines_.size() - 1);
      clamp_col();
      break;
  }
}

bool TextArea::input(const KeyEvent& key) {
  if (key.kind == KeyEventKind::kRelease) return false;
  const KeyModifiers m = key.modifiers;
  const bool ctrl = m & keymod::kControl, alt = m & keymod::kAlt, shift = m & keymod::kShift;
  auto moved = [&](Move mv) {
    // Shift with a movement key extends a selection; any other movement ends it.
    if (shift && key.code != KeyCode::kChar) {
      if (!selection_start_) start_selection();
    } else {
      cancel_selection();
    }
    move(mv);
    return false;
  };
  auto edit = [&](bool changed) {
    cancel_selection();
    return changed;
  };
  if (key.code == KeyCode::kChar) {
    const char32_t c = key.ch;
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

void TextArea::render(Rect area, Buffer& buf) {
  area = area.intersection(buf.area());
  if (area.empty()) return;
  page_rows_ = std::max<std::size_t>(area.height, 1);
  buf.set_style(area, style_);
  // Long lines are wrapped at the area's width (the text itself is never changed).
  std::vector<VisualRow> rows;
  rows.reserve(lines_.size());
  for (std::size_t r = 0; r < lines_.size(); ++r)
    wrap_line(lines_[r], r, area.width, r == row_ && col_ == lines_[r].size(), rows);
  // The cursor's row: the last row of its line that starts at or before the cursor.
  std::size_t cursor_row = 0;
  for (std::size_t v = 0; v < rows.size(); ++v) {
    if (rows[v].line > row_) break;
    if (rows[v].line == row_ && rows[v].start <= col_) cursor_row = v;
  }
  // Scroll so the cursor row is visible.
  if (cursor_row < top_row_) top_row_ = cursor_row;
  if (cursor_row >= top_row_ + area.height) top_row_ = cursor_row - area.height + 1;
  if (top_row_ >= rows.size()) top_row_ = rows.size() - 1;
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
    for (std::size_t v = top_row_; v < rows.size() && v < top_row_ + area.height; ++v) {
      const auto y = static_cast<std::uint16_t>(area.y + (v - top_row_));
      const VisualRow& row = rows[v];
      std::size_t x = area.x;
      const std::u32string& line = lines_[row.line];
      for (std::size_t i = row.start; i < row.end;) {
        const Cluster c = cluster_at(line, i);
        std::string g;
        for (std::size_t k = i; k < i + c.length; ++k) base::utf8_append(g, line[k]);
        if (x + c.width > area.right()) break;
        Style s;
        if (sel && std::make_pair(row.line, i) >= sel->first && std::make_pair(row.line, i) < sel->second)
          s = selection_style_;
        const Position p = buf.set_stringn(static_cast<std::uint16_t>(x), y, g, area.right() - x, s);
        x = p.x;
        i += c.length;
      }
    }
  }
  const VisualRow& at = rows[cursor_row];
  const std::size_t cw = width_between(lines_[row_], at.start, col_);
  const std::size_t cx = area.x + std::min<std::size_t>(cw, area.width > 0 ? area.width - 1 : 0);
  cursor_cell_ = Position{static_cast<std::uint16_t>(cx), static_cast<std::uint16_t>(area.y + (cursor_row - top_row_))};
}

}  // namespace tevra::term
