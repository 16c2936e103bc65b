// A multi-line text editor widget: the composer's text with a cursor that steps over whole
// grapheme clusters (a flag, an emoji with its skin tone, a ZWJ sequence), emacs-style and arrow key
// editing, word, paragraph and page moves, a cut buffer, a selection, undo and redo (50 steps),
// a placeholder and scrolling that keeps the cursor visible. The UI's key handler feeds it the
// keys it does not take itself.
#pragma once

#include <cstddef>
#include <deque>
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
  std::string text() const;  // lines joined with "\n"
  bool is_empty() const { return lines_.size() == 1 && lines_[0].empty(); }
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
  struct Snapshot {
    std::vector<std::u32string> lines;
    std::size_t row, col;
  };
  void push_undo();
  // Removes the selected text (one undo step) and returns it; none without a selection.
  std::optional<std::string> take_selection();
  void clamp_col();
  std::string to_utf8(const std::u32string& s) const;

  std::vector<std::u32string> lines_;
  std::size_t row_ = 0, col_ = 0;
  std::optional<std::pair<std::size_t, std::size_t>> selection_start_;
  std::deque<Snapshot> undo_;
  std::vector<Snapshot> redo_;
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
