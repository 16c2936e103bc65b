// The terminal object: two cell buffers over a back end, a full-screen, inline or fixed
// viewport, frame drawing with diffing, the cursor, and the insertion of finished lines above an
// inline viewport through scroll regions. The UI owns one for a whole session.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "ui/term/backend.h"
#include "ui/term/buffer.h"
#include "ui/term/error.h"

namespace tevra::term {

struct Viewport {
  enum class Kind : std::uint8_t { kFullscreen, kInline, kFixed };
  Kind kind = Kind::kFullscreen;
  std::uint16_t height = 0;  // kInline: rows wanted
  Rect fixed;                // kFixed

  static Viewport fullscreen() { return Viewport{}; }
  static Viewport inline_rows(std::uint16_t rows) { return Viewport{Kind::kInline, rows, {}}; }
  static Viewport fixed_area(Rect r) { return Viewport{Kind::kFixed, 0, r}; }
};

// What a draw callback renders into.
class Frame {
 public:
  Frame(Buffer& buffer, Rect area) : buffer_(buffer), area_(area) {}
  Rect area() const { return area_; }
  Buffer& buffer() { return buffer_; }
  // Where the cursor stands after the frame; without a call the cursor is hidden.
  void set_cursor_position(Position p) { cursor_ = p; }
  const std::optional<Position>& cursor_position() const { return cursor_; }
  template <class W>
  void render_widget(const W& widget, Rect area) {
    widget.render(area, buffer_);
  }

 private:
  Buffer& buffer_;
  Rect area_;
  std::optional<Position> cursor_;
};

struct CompletedFrame {
  const Buffer* buffer = nullptr;
  Rect area;
  std::size_t count = 0;
};

class Terminal {
 public:
  // Creates the terminal. An inline viewport asks the back end for the cursor position (its
  // one-shot override answers when set), appends the rows it needs below the cursor and clears
  // them.
  static std::expected<std::unique_ptr<Terminal>, TermError> create(std::unique_ptr<Backend> backend,
                                                                    Viewport viewport);
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  // Shows the cursor again when this terminal hid it; a failure is printed to standard error
  // as "Failed to show the cursor: " and the error.
  ~Terminal();

  Backend& backend() { return *backend_; }
  // Unique within the process, never reused (unlike the object's address).
  std::uint64_t id() const { return id_; }
  const Viewport& viewport() const { return viewport_; }
  Rect viewport_area() const { return viewport_area_; }
  bool is_inline() const { return viewport_.kind == Viewport::Kind::kInline; }
  WindowSize last_known_size() const { return last_known_size_; }
  std::size_t frame_count() const { return frame_count_; }
  bool hidden_cursor() const { return hidden_cursor_; }

  // Checks the screen size (resizing the buffers for full-screen and inline viewports), renders
  // `render` into the current buffer, writes the difference, places or hides the cursor, swaps
  // the buffers and flushes the back end.
  std::expected<CompletedFrame, TermError> draw(const std::function<void(Frame&)>& render);

  // The steps of draw() for callers that need to act between them.
  std::expected<void, TermError> autoresize();
  Frame get_frame() { return Frame(current_buffer(), viewport_area_); }
  std::expected<void, TermError> flush();
  std::expected<void, TermError> apply_cursor(const std::optional<Position>& cursor);
  void swap_buffers();

  Buffer& current_buffer() { return buffers_[current_]; }
  const Buffer& previous_buffer() const { return buffers_[1 - current_]; }

  std::expected<void, TermError> hide_cursor();
  std::expected<void, TermError> show_cursor();
  std::expected<void, TermError> set_cursor_position(Position p);
  std::expected<Position, TermError> get_cursor_position() { return backend_->get_cursor_position(); }

  // Clears the viewport on the screen (full screen: the whole screen; inline: from the viewport's
  // top down) and forgets the previous frame.
  std::expected<void, TermError> clear();
  // Forgets the previous frame so the next draw writes every cell.
  void forget_previous_frame() { buffers_[1 - current_].reset(); }
  // Resizes the buffers and the viewport to `area` and clears the screen.
  std::expected<void, TermError> resize(Rect area);

  // Prints `height` rows that `render` draws (into a buffer as wide as the viewport) above an
  // inline viewport, scrolling them into the scrollback. Other viewports drop them.
  std::expected<void, TermError> insert_before(std::uint16_t height, const std::function<void(Buffer&)>& render);

 private:
  Terminal(std::unique_ptr<Backend> backend, Viewport viewport, Rect area, WindowSize size);
  std::expected<void, TermError> write_rows(const Buffer& rows, std::uint16_t first_row, std::uint16_t count,
                                            std::uint16_t screen_y);
  void set_viewport_area(Rect area);

  std::uint64_t id_;
  std::unique_ptr<Backend> backend_;
  Viewport viewport_;
  Rect viewport_area_;
  WindowSize last_known_size_;
  std::array<Buffer, 2> buffers_;
  int current_ = 0;
  bool hidden_cursor_ = false;
  std::size_t frame_count_ = 0;
};

// Where an inline viewport of `height` rows goes on a screen of `size` with the cursor at
// `cursor`: the rows used and how many line feeds make room below. Exposed for tests.
struct InlinePlacement {
  Rect area;
  std::uint16_t line_feeds = 0;
};
InlinePlacement place_inline_viewport(WindowSize size, Position cursor, std::uint16_t height);

}  // namespace tevra::term
