// The back-end interface the terminal object draws through, the toolkit's plain ANSI back end,
// and a test back end that keeps the screen, the scrollback and the raw bytes it was given.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/term/buffer.h"
#include "ui/term/error.h"
#include "ui/term/tty.h"

namespace tevra::term {

enum class ClearType : std::uint8_t { kAll, kAfterCursor, kBeforeCursor, kCurrentLine, kUntilNewLine };

class Backend {
 public:
  virtual ~Backend() = default;

  // Writes the cells (in the order given); the terminal flushes afterwards.
  virtual std::expected<void, TermError> draw(std::span<const CellUpdate> cells) = 0;
  virtual std::expected<void, TermError> hide_cursor() = 0;
  virtual std::expected<void, TermError> show_cursor() = 0;
  virtual std::expected<void, TermError> set_cursor_position(Position p) = 0;
  virtual std::expected<void, TermError> clear_region(ClearType type) = 0;
  // n line feeds at the cursor (the screen scrolls when the cursor reaches the bottom).
  virtual std::expected<void, TermError> append_lines(std::uint16_t n) = 0;
  virtual std::expected<WindowSize, TermError> size() = 0;
  virtual std::expected<void, TermError> flush() = 0;
  // Rows [top, bottom) move up by n; rows leaving a region that starts at row 0 go into the
  // scrollback; n blank rows appear at the bottom of the region.
  virtual std::expected<void, TermError> scroll_region_up(std::uint16_t top, std::uint16_t bottom, std::uint16_t n) = 0;
  // Rows [top, bottom) move down by n; n blank rows appear at the top of the region.
  virtual std::expected<void, TermError> scroll_region_down(std::uint16_t top, std::uint16_t bottom,
                                                            std::uint16_t n) = 0;
  // Bytes sent as they are (synchronized-update markers, clipboard sequences); queued until flush.
  virtual void write_raw(std::string_view bytes) = 0;

  std::expected<void, TermError> clear() { return clear_region(ClearType::kAll); }

  // The cursor position: the one-shot override when one is stored (consumed), else asked of the
  // terminal.
  std::expected<Position, TermError> get_cursor_position();
  void set_cursor_override(std::optional<Position> p) { cursor_override_ = p; }
  const std::optional<Position>& cursor_override() const { return cursor_override_; }

 protected:
  virtual std::expected<Position, TermError> query_cursor_position() = 0;

 private:
  std::optional<Position> cursor_override_;
};

// Asks the terminal where the cursor is (see EventStream::query_cursor_position).
using CursorQuery = std::function<std::expected<Position, TermError>()>;
using SizeQuery = std::function<std::expected<WindowSize, TermError>()>;

// The plain ANSI back end over a Writer. Subclasses replace draw() for their own cell output.
class AnsiBackend : public Backend {
 public:
  AnsiBackend(Writer writer, CursorQuery cursor_query, SizeQuery size_query);

  std::expected<void, TermError> draw(std::span<const CellUpdate> cells) override;
  std::expected<void, TermError> hide_cursor() override;
  std::expected<void, TermError> show_cursor() override;
  std::expected<void, TermError> set_cursor_position(Position p) override;
  std::expected<void, TermError> clear_region(ClearType type) override;
  std::expected<void, TermError> append_lines(std::uint16_t n) override;
  std::expected<WindowSize, TermError> size() override;
  std::expected<void, TermError> flush() override;
  std::expected<void, TermError> scroll_region_up(std::uint16_t top, std::uint16_t bottom, std::uint16_t n) override;
  std::expected<void, TermError> scroll_region_down(std::uint16_t top, std::uint16_t bottom, std::uint16_t n) override;
  void write_raw(std::string_view bytes) override { writer_.write(bytes); }

  Writer& writer() { return writer_; }
  bool cursor_hidden() const { return cursor_hidden_; }
  std::optional<Position> last_position() const { return last_position_; }

 protected:
  std::expected<Position, TermError> query_cursor_position() override;

  Writer writer_;
  CursorQuery cursor_query_;
  SizeQuery size_query_;
  std::optional<Position> last_position_;
  bool cursor_hidden_ = false;
};

// A back end over an in-memory screen: draws, scrolls and clears as a terminal would, keeps the
// rows that scroll off the top in a scrollback, and records raw bytes.
class TestBackend : public Backend {
 public:
  TestBackend(std::uint16_t columns, std::uint16_t rows);

  std::expected<void, TermError> draw(std::span<const CellUpdate> cells) override;
  std::expected<void, TermError> hide_cursor() override {
    cursor_visible_ = false;
    return {};
  }
  std::expected<void, TermError> show_cursor() override {
    cursor_visible_ = true;
    return {};
  }
  std::expected<void, TermError> set_cursor_position(Position p) override;
  std::expected<void, TermError> clear_region(ClearType type) override;
  std::expected<void, TermError> append_lines(std::uint16_t n) override;
  std::expected<WindowSize, TermError> size() override {
    return WindowSize{buffer_.area().width, buffer_.area().height};
  }
  std::expected<void, TermError> flush() override {
    ++flushes_;
    return {};
  }
  std::expected<void, TermError> scroll_region_up(std::uint16_t top, std::uint16_t bottom, std::uint16_t n) override;
  std::expected<void, TermError> scroll_region_down(std::uint16_t top, std::uint16_t bottom, std::uint16_t n) override;
  void write_raw(std::string_view bytes) override { bytes_.append(bytes); }

  void resize(std::uint16_t columns, std::uint16_t rows);
  // Makes the next cursor queries fail with the time-out error (count of them).
  void fail_cursor_queries(int n) { failing_queries_ = n; }

  const Buffer& buffer() const { return buffer_; }
  const std::vector<std::vector<Cell>>& scrollback() const { return scrollback_; }
  const std::string& bytes() const { return bytes_; }
  Position cursor() const { return cursor_; }
  bool cursor_visible() const { return cursor_visible_; }
  // Row `y` of the screen as text (wide characters once, covered cells left out).
  std::string row_text(std::uint16_t y) const;
  static std::string cells_text(const std::vector<Cell>& row);
  std::vector<std::string> scrollback_text() const;

 protected:
  std::expected<Position, TermError> query_cursor_position() override;

 private:
  std::vector<Cell> row_cells(std::uint16_t y) const;
  void set_row(std::uint16_t y, const std::vector<Cell>& cells);

  Buffer buffer_;
  std::vector<std::vector<Cell>> scrollback_;
  std::string bytes_;
  Position cursor_;
  bool cursor_visible_ = true;
  int failing_queries_ = 0;
  int flushes_ = 0;
};

}  // namespace tevra::term
