/*
 * Creates a terminal that draws in a band of rows on the normal screen, and recreates it for a new
 * screen size. Creation may need the cursor position, and that query can time out, so it runs in a
 * loop with a fresh back end for each attempt. Rebuilding sets the cursor itself and hands that
 * position on, which spares the query, then swaps the caller's terminal.
 */
#include "ui/tui/render/viewport.h"

#include "core/async/cancel_token.h"
#include "core/log/log.h"

namespace tevra::tui {

std::atomic<bool> inline_scrollback_active{true};
std::atomic<bool> fullscreen_active{false};

bool is_cursor_position_timeout(const term::TermError& error) {
  return error.message.find(term::kCursorPositionTimeoutText) != std::string::npos;
}

std::expected<InlineViewportInit, term::TermError> inline_viewport_init(std::uint16_t height, bool fallback_allowed,
                                                                        std::optional<term::Position> cursor_override,
                                                                        const BackendFactory& make_backend,
                                                                        const async::Clock& clock) {
  for (int attempt = 1;; ++attempt) {
    // `Terminal::create` takes the back end over even when it fails, so no attempt can reuse an
    // earlier one.
    std::unique_ptr<term::Backend> backend = make_backend();
    backend->set_cursor_override(cursor_override);
    auto terminal = term::Terminal::create(std::move(backend), term::Viewport::inline_rows(height));
    if (terminal) return InlineViewportInit{std::move(*terminal), false, height};
    const term::TermError error = terminal.error();
    const bool timeout = is_cursor_position_timeout(error);
    // Attempts 1 and 2 wait and go round again; the third falls through, so the waits add up to 2
    // * 150 = 300 ms.
    if (timeout && attempt < kCursorQueryAttempts) {
      TEVRA_DEBUG(kUiLogTarget, "ui: inline terminal init hit cursor-position timeout; retrying",
                  log::field("attempt", attempt));
      async::CancelToken never;
      [[maybe_unused]] auto slept = clock.sleep_for(kCursorRetryDelay, never);
      continue;
    }
    if (timeout && fallback_allowed) {
      TEVRA_DEBUG(kUiLogTarget, "ui: falling back to fullscreen viewport after inline cursor-position timeout");
      auto full = term::Terminal::create(make_backend(), term::Viewport::fullscreen());
      if (!full) return std::unexpected(full.error());
      return InlineViewportInit{std::move(*full), true, height};
    }
    return std::unexpected(error);
  }
}

std::expected<RebuiltViewport, term::TermError> rebuild_inline_viewport(std::unique_ptr<term::Terminal>& terminal,
                                                                        std::uint16_t height,
                                                                        const BackendFactory& make_backend) {
  // Belongs to the current terminal, so it must not be used once `terminal` is reassigned below.
  term::Backend& old = terminal->backend();
  if (auto r = old.flush(); !r) return std::unexpected(r.error());
  auto size = old.size();
  if (!size) return std::unexpected(size.error());
  // Clamping keeps the subtraction from going below zero: 10 screen rows and a height of 16 give
  // 10 rows from row 0, a height of 4 gives row 6.
  const std::uint16_t rows = std::min(size->rows, height);
  const auto top = static_cast<std::uint16_t>(size->rows - rows);
  if (auto r = old.set_cursor_position(term::Position{0, top}); !r) return std::unexpected(r.error());
  if (auto r = old.flush(); !r) return std::unexpected(r.error());
  [[maybe_unused]] auto shown = terminal->show_cursor();
  auto init = inline_viewport_init(rows, false, term::Position{0, top}, make_backend);
  if (!init) return std::unexpected(init.error());
  // Up to here an error leaves the caller with the old terminal; from here on, with the new one.
  terminal = std::move(init->terminal);
  term::Backend& fresh = terminal->backend();
  if (auto r = fresh.clear(); !r) return std::unexpected(r.error());
  if (auto r = fresh.set_cursor_position(term::Position{0, top}); !r) return std::unexpected(r.error());
  if (auto r = fresh.flush(); !r) return std::unexpected(r.error());
  return RebuiltViewport{false, rows};
}

}  // namespace tevra::tui
