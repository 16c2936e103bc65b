#include "ui/term/terminal.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

namespace tevra::term {

namespace {
std::uint64_t next_terminal_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}
}  // namespace

InlinePlacement place_inline_viewport(WindowSize size, Position cursor, std::uint16_t height) {
  const int rows = size.rows;
  const int h = std::min<int>(height, rows);
  const int y = std::min<int>(cursor.y, rows > 0 ? rows - 1 : 0);
  // A cursor in the middle of a line (a prompt without a newline) keeps that line: the viewport
  // starts on the next one.
  const int start = y + (cursor.x > 0 ? 1 : 0);
  const int scroll = start + h - rows;  // rows the screen must scroll to make room
  InlinePlacement p;
  if (scroll > 0) {
    // Line feeds from the cursor: down to the bottom row, then one per row of scrolling.
    p.line_feeds = static_cast<std::uint16_t>(rows - 1 - y + scroll);
    p.area = Rect{0, static_cast<std::uint16_t>(rows - h), size.columns, static_cast<std::uint16_t>(h)};
  } else {
    p.line_feeds = cursor.x > 0 ? 1 : 0;
    p.area = Rect{0, static_cast<std::uint16_t>(start), size.columns, static_cast<std::uint16_t>(h)};
  }
  return p;
}

Terminal::Terminal(std::unique_ptr<Backend> backend, Viewport viewport, Rect area, WindowSize size)
    : id_(next_terminal_id()),
      backend_(std::move(backend)),
      viewport_(viewport),
      viewport_area_(area),
      last_known_size_(size) {
  buffers_[0] = Buffer(area);
  buffers_[1] = Buffer(area);
}

std::expected<std::unique_ptr<Terminal>, TermError> Terminal::create(std::unique_ptr<Backend> backend,
                                                                     Viewport viewport) {
  auto size = backend->size();
  if (!size) return std::unexpected(size.error());
  Rect area;
  switch (viewport.kind) {
    case Viewport::Kind::kFullscreen: area = Rect{0, 0, size->columns, size->rows}; break;
    case Viewport::Kind::kFixed: area = viewport.fixed; break;
    case Viewport::Kind::kInline: {
      auto pos = backend->get_cursor_position();
      if (!pos) return std::unexpected(pos.error());
      const InlinePlacement placement = place_inline_viewport(*size, *pos, viewport.height);
      if (placement.line_feeds > 0) {
        if (pos->x > 0) {
          if (auto r = backend->set_cursor_position(Position{0, pos->y}); !r) return std::unexpected(r.error());
        }
        if (auto r = backend->append_lines(placement.line_feeds); !r) return std::unexpected(r.error());
      }
      area = placement.area;
      // The rows may still show older text; the first frame is diffed against blank cells.
      if (auto r = backend->set_cursor_position(Position{0, area.y}); !r) return std::unexpected(r.error());
      if (auto r = backend->clear_region(ClearType::kAfterCursor); !r) return std::unexpected(r.error());
      break;
    }
  }
  return std::unique_ptr<Terminal>(new Terminal(std::move(backend), viewport, area, *size));
}

Terminal::~Terminal() {
  if (hidden_cursor_ && backend_) {
    auto r = backend_->show_cursor();
    if (!r) {
      const std::string msg = "Failed to show the cursor: " + r.error().to_string() + "\n";
      [[maybe_unused]] ssize_t n = ::write(2, msg.data(), msg.size());
    }
  }
}

void Terminal::set_viewport_area(Rect area) {
  viewport_area_ = area;
  buffers_[0].resize(area);
  buffers_[1].resize(area);
}

std::expected<void, TermError> Terminal::resize(Rect area) {
  set_viewport_area(area);
  last_known_size_ = WindowSize{std::max(last_known_size_.columns, area.right()),
                                std::max(last_known_size_.rows, area.bottom())};
  return clear();
}

std::expected<void, TermError> Terminal::autoresize() {
  if (viewport_.kind == Viewport::Kind::kFixed) return {};
  auto size = backend_->size();
  if (!size) return std::unexpected(size.error());
  if (size->columns == last_known_size_.columns && size->rows == last_known_size_.rows) return {};
  last_known_size_ = *size;
  Rect area;
  if (viewport_.kind == Viewport::Kind::kFullscreen) {
    area = Rect{0, 0, size->columns, size->rows};
  } else {
    const std::uint16_t h = std::min(viewport_.height, size->rows);
    const std::uint16_t y = std::min<std::uint16_t>(viewport_area_.y, static_cast<std::uint16_t>(size->rows - h));
    area = Rect{0, y, size->columns, h};
  }
  set_viewport_area(area);
  return clear();
}

std::expected<void, TermError> Terminal::flush() {
  const auto updates = previous_buffer().diff(current_buffer());
  if (updates.empty()) return {};
  return backend_->draw(updates);
}

std::expected<void, TermError> Terminal::apply_cursor(const std::optional<Position>& cursor) {
  if (!cursor) return hide_cursor();
  if (auto r = show_cursor(); !r) return r;
  return set_cursor_position(*cursor);
}

void Terminal::swap_buffers() {
  buffers_[1 - current_].reset();
  current_ = 1 - current_;
}

std::expected<CompletedFrame, TermError> Terminal::draw(const std::function<void(Frame&)>& render) {
  if (auto r = autoresize(); !r) return std::unexpected(r.error());
  Frame frame = get_frame();
  render(frame);
  if (auto r = flush(); !r) return std::unexpected(r.error());
  if (auto r = apply_cursor(frame.cursor_position()); !r) return std::unexpected(r.error());
  swap_buffers();
  if (auto r = backend_->flush(); !r) return std::unexpected(r.error());
  ++frame_count_;
  return CompletedFrame{&previous_buffer(), viewport_area_, frame_count_ - 1};
}

std::expected<void, TermError> Terminal::hide_cursor() {
  auto r = backend_->hide_cursor();
  if (r) hidden_cursor_ = true;
  return r;
}

std::expected<void, TermError> Terminal::show_cursor() {
  auto r = backend_->show_cursor();
  if (r) hidden_cursor_ = false;
  return r;
}

std::expected<void, TermError> Terminal::set_cursor_position(Position p) { return backend_->set_cursor_position(p); }

std::expected<void, TermError> Terminal::clear() {
  if (viewport_.kind == Viewport::Kind::kInline || viewport_.kind == Viewport::Kind::kFixed) {
    if (auto r = backend_->set_cursor_position(Position{0, viewport_area_.y}); !r) return r;
    if (auto r = backend_->clear_region(ClearType::kAfterCursor); !r) return r;
  } else {
    if (auto r = backend_->clear_region(ClearType::kAll); !r) return r;
  }
  forget_previous_frame();
  return {};
}

std::expected<void, TermError> Terminal::write_rows(const Buffer& rows, std::uint16_t first_row, std::uint16_t count,
                                                    std::uint16_t screen_y) {
  std::vector<CellUpdate> updates;
  const auto w = rows.area().width;
  for (std::uint16_t r = 0; r < count; ++r) {
    int to_skip = 0;
    for (std::uint16_t x = 0; x < w; ++x) {
      const Cell& c = rows.content()[std::size_t(first_row + r) * w + x];
      if (to_skip > 0) {
        --to_skip;
        continue;
      }
      if (c.skip) continue;
      updates.push_back(
          CellUpdate{static_cast<std::uint16_t>(viewport_area_.x + x), static_cast<std::uint16_t>(screen_y + r), &c});
      to_skip = std::max(grapheme_width(c.symbol), 1) - 1;
    }
  }
  if (updates.empty()) return {};
  return backend_->draw(updates);
}

std::expected<void, TermError> Terminal::insert_before(std::uint16_t height,
                                                       const std::function<void(Buffer&)>& render) {
  if (viewport_.kind != Viewport::Kind::kInline || height == 0) return {};
  Buffer rows(Rect{0, 0, viewport_area_.width, height});
  render(rows);
  const std::uint16_t screen_rows = last_known_size_.rows;
  std::uint16_t next = 0;
  if (viewport_area_.height >= screen_rows) {
    // No room above: each row is drawn over the viewport's top row and scrolled off the screen
    // into the scrollback, then the whole viewport is drawn again from the last frame.
    for (; next < height; ++next) {
      // A blank row first, so cells of the viewport never mix with the inserted row.
      if (auto r = backend_->set_cursor_position(Position{0, viewport_area_.y}); !r) return r;
      if (auto r = backend_->clear_region(ClearType::kCurrentLine); !r) return r;
      if (auto r = write_rows(rows, next, 1, viewport_area_.y); !r) return r;
      if (auto r = backend_->scroll_region_up(0, screen_rows, 1); !r) return r;
    }
    if (auto r = write_rows(previous_buffer(), 0, viewport_area_.height, viewport_area_.y); !r) return r;
    return backend_->flush();
  }
  // Room below the viewport: push the viewport down and draw into the rows it left.
  if (viewport_area_.bottom() < screen_rows) {
    const auto n = static_cast<std::uint16_t>(std::min<int>(height, screen_rows - viewport_area_.bottom()));
    if (auto r = backend_->scroll_region_down(viewport_area_.y, static_cast<std::uint16_t>(viewport_area_.bottom() + n),
                                              n);
        !r)
      return r;
    if (auto r = write_rows(rows, 0, n, viewport_area_.y); !r) return r;
    viewport_area_.y = static_cast<std::uint16_t>(viewport_area_.y + n);
    // The frame on the screen moved down with the scroll, so both buffers keep their cells.
    buffers_[0].move_to(viewport_area_.x, viewport_area_.y);
    buffers_[1].move_to(viewport_area_.x, viewport_area_.y);
    next = n;
  }
  // Then chunks of at most the rows above the viewport: scroll that region up and draw into
  // the rows it freed.
  while (next < height) {
    const std::uint16_t above = viewport_area_.y;
    if (above == 0) break;
    // One row less than the region: some terminals treat scrolling a region by its whole height
    // as an erase and keep none of it in the scrollback.
    const int chunk = above > 1 ? above - 1 : 1;
    const auto n = static_cast<std::uint16_t>(std::min<int>(height - next, chunk));
    if (auto r = backend_->scroll_region_up(0, above, n); !r) return r;
    if (auto r = write_rows(rows, next, n, static_cast<std::uint16_t>(above - n)); !r) return r;
    next = static_cast<std::uint16_t>(next + n);
  }
  return backend_->flush();
}

}  // namespace tevra::term
