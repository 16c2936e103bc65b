// Setting up the inline viewport (with cursor-position retries and the fall-back to full screen),
// rebuilding it after a resize, and recognising the cursor-position time-out. Called by the UI
// entry and the main loop; log events go to the target "tevra_ui::tui::ui".
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "core/async/clock.h"
#include "core/log/targets.h"
#include "ui/term/backend.h"
#include "ui/term/error.h"
#include "ui/term/terminal.h"

namespace tevra::tui {

inline constexpr std::string_view kUiLogTarget = log::targets::kUiTuiUi;
inline constexpr int kCursorQueryAttempts = 3;
inline constexpr std::chrono::milliseconds kCursorRetryDelay{150};

// Set for the time of a UI session: lines go into the scrollback only while the first is true.
extern std::atomic<bool> inline_scrollback_active;  // initially true
extern std::atomic<bool> fullscreen_active;         // initially false

// Makes a fresh back end over standard output (the UI's TevraBackend in the program).
using BackendFactory = std::function<std::unique_ptr<term::Backend>()>;

struct InlineViewportInit {
  std::unique_ptr<term::Terminal> terminal;
  bool fell_back_to_fullscreen = false;
  std::uint16_t height = 0;
};

// Creates a terminal with an inline viewport of `height` rows, retrying cursor-position
// time-outs (3 attempts, 150 ms apart); after the third, a full-screen terminal when
// `fallback_allowed`. `cursor_override` answers the first cursor query of each attempt.
std::expected<InlineViewportInit, term::TermError> inline_viewport_init(
    std::uint16_t height, bool fallback_allowed, std::optional<term::Position> cursor_override,
    const BackendFactory& make_backend, const async::Clock& clock = async::real_clock());

struct RebuiltViewport {
  bool fullscreen = false;
  std::uint16_t rows = 0;
};
// Replaces `terminal` by an inline one of at most `height` rows at the bottom of the screen.
std::expected<RebuiltViewport, term::TermError> rebuild_inline_viewport(std::unique_ptr<term::Terminal>& terminal,
                                                                        std::uint16_t height,
                                                                        const BackendFactory& make_backend);

// True when the error's text names the cursor-position time-out.
bool is_cursor_position_timeout(const term::TermError& error);

}  // namespace tevra::tui
