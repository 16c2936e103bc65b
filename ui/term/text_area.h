// A multi-line text editor widget: the composer's text with a cursor that steps over whole
// grapheme clusters (a flag, an emoji with its skin tone, a ZWJ sequence), emacs-style and arrow key
// editing, word, paragraph and page moves, a cut buffer, a selection, undo and redo (50 steps),
// a placeholder and scrolling that keeps the cursor visible. The UI's key handler feeds it the
// keys it does not take itself.
//
// A key costs the same at any length of text: every edit is one replacement of a range, undone by
// the reverse replacement (not a copy of the text); the rows a long line wraps into are kept and
// only those from the edit on are laid out again; the text as UTF-8, its counts and whether it is
// blank follow each edit. Typing at the end of a line of 300 KB is as cheap as on an empty one.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/term/buffer.h"
#include "ui/term/event.h"
#include "ui/term/style.h"

namespace tevra::term {

class TextArea {
 public:
  static constexpr std::size_t kMaxHistory = 50;
  static constexpr std::size_t kTabWidth = 4;

  TextArea();
  // Lines given without "\n"; an empty list holds one empty line.
  explicit TextArea(const std::vector<std::string>& lines);

  std::vector<std::string> lines() const;
  const std::string& text() const;  // lines joined with "\n"
  bool is_empty() const { return lines_.size() == 1 && lines_[0].empty(); }
  // Whether any character other than white space is written.
  bool has_visible_text() const { return visible_ > 0; }
  std::size_t line_count() const { return lines_.size(); }
  // Characters of the text, the line breaks counted.
  std::size_t char_count() const { return chars_; }
  // Characters of line `row`.
  std::size_t line_length(std::size_t row) const { return row < lines_.size() ? lines_[row].size() : 0; }
  // Characters [from, to) of line `row`, as UTF-8.
  std::string slice(std::size_t row, std::size_t from, std::size_t to) const;
  // Cursor as (row, column in characters); the column is always a cluster boundary.
  std::pair<std::size_t, std::size_t> cursor() const { return {row_, col_}; }
  void move_cursor_to(std::size_t row, std::size_t col);

  void set_placeholder(std::string text, Style style = {}) {
    placeholder_ = std::move(text);
    placeholder_style_ = style;
  }
  void set_style(Style s) { style_ = s; }
  void set_cursor_style(Style s) { cursor_style_ = s; }
  void set_selection_style(Style s) { selection_style_ = s; }

  // Handles one key; true when the text changed.
  bool input(const KeyEvent& key);

  // Editing operations (each one undo step).
  void insert_char(char32_t c);
  void insert_str(std::string_view s);  // "\n" breaks lines; one undo step for all of it
  void insert_newline();
  void insert_tab();
  bool delete_char();       // the cluster before the cursor
  bool delete_next_char();  // the cluster after the cursor
  bool delete_word();       // before the cursor
  bool delete_next_word();
  bool delete_line_by_end();  // Ctrl+K: to the end of line; at the end, joins the next line
  bool paste();               // the cut buffer
  bool cut();                 // the selection into the cut buffer
  bool delete_selection();    // the selection removed; the cut buffer keeps what it held
  bool undo();
  bool redo();

  void start_selection();
  void cancel_selection();
  bool has_selection() const { return selection_start_.has_value(); }
  std::string yank_text() const { return yank_; }

  enum class Move {
    kForward,
    kBack,
    kUp,
    kDown,
    kHead,
    kEnd,
    kTop,
    kBottom,
    kWordForward,
    kWordBack,
    kParagraphForward,
    kParagraphBack,
    kPageUp,
    kPageDown
  };
  void move(Move m);

  // Draws the visible rows into `area`: lines wider than the area wrap onto further rows, and
  // the rows scroll so the cursor stays inside.
  void render(Rect area, Buffer& buf);
  // Rows the text takes when drawn `width` columns wide (the cursor's line counted as render
  // draws it).
  std::size_t visual_rows(std::size_t width) const;
  // The screen cell of the cursor for the last render's area.
  Position cursor_cell() const { return cursor_cell_; }

 private:
  struct Pos {
    std::size_t row = 0, col = 0;
    friend auto operator<=>(const Pos&, const Pos&) = default;
  };
  // One edit, as it is undone and redone: `removed` was replaced at `at` by `inserted` (line
  // breaks as "\n").
  struct Edit {
    Pos at;
    std::u32string removed, inserted;
    Pos cursor_before, cursor_after;
  };
  // The rows one line wraps into at `width` columns: where each starts and the columns before it.
  // Rows are laid out up to the end of the line; an edit drops those from the edit on.
  struct Wrap {
    std::size_t width = 0;  // 0: nothing laid out
    std::vector<std::size_t> starts;
    std::vector<std::size_t> cols;
    std::size_t last_used = 0;  // columns of the last row
    bool complete = false;
  };

  // Replaces [from, to) by `text`, keeping the counts, the UTF-8 text and the laid-out rows in
  // step; returns the end of the inserted text, and what was replaced in `removed`. Every change
  // of the text goes through here.
  Pos replace(Pos from, Pos to, std::u32string_view text, std::u32string* removed);
  // One undo step: the replacement, then the cursor at the end of the inserted text (or where
  // `place` puts it). Returns what was replaced.
  std::u32string change(Pos from, Pos to, std::u32string_view text, const std::function<void(Pos)>& place = {});
  Pos end_of(Pos at, std::u32string_view text) const;
  // Removes the selected text (one undo step) and returns it; none without a selection.
  std::optional<std::string> take_selection();
  void clamp_col();
  // The rows of line `r` at `width`, laid out as far as they are missing.
  const Wrap& wrap_of(std::size_t r, std::size_t width) const;
  // Rows line `r` takes, the cursor's extra row at a full last row counted.
  std::size_t rows_of(std::size_t r, std::size_t width) const;
  // Columns of the clusters of line `r` in [0, col).
  std::size_t columns_before(std::size_t r, std::size_t col) const;

  std::vector<std::u32string> lines_;
  mutable std::vector<Wrap> wraps_;  // one per line
  std::size_t row_ = 0, col_ = 0;
  std::size_t chars_ = 0;    // scalars of every line and the line breaks
  std::size_t visible_ = 0;  // scalars that are not white space
  mutable std::string text_;
  mutable bool text_valid_ = true;
  std::optional<std::pair<std::size_t, std::size_t>> selection_start_;
  std::deque<Edit> undo_;
  std::vector<Edit> redo_;
  std::string yank_;
  std::string placeholder_;
  Style placeholder_style_;
  Style style_;
  Style cursor_style_ = Style{}.add(mods::kReversed);
  Style selection_style_ = Style{}.add(mods::kReversed);
  std::size_t top_row_ = 0;  // first drawn row, counted in wrapped rows
  std::size_t page_rows_ = 1;
  Position cursor_cell_;
};

}  // namespace tevra::term
