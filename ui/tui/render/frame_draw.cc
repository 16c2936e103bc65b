/*
 * Draws one frame between synchronized-update markers, retrying once after a cursor-position
 * time-out and, if that times out too, leaving a full repaint to the next call through
 * pending_redraw.
 */
#include "ui/tui/render/frame_draw.h"

#include "core/log/log.h"
#include "ui/term/sequences.h"
#include "ui/tui/render/viewport.h"

namespace tevra::tui {

std::expected<DrawOutcome, term::TermError> draw_synchronized(term::Terminal& terminal,
                                                              const std::function<void(term::Frame&)>& render,
                                                              bool& pending_redraw) {
  for (int attempt = 1;; ++attempt) {
    if (pending_redraw) {
      terminal.forget_previous_frame();
      pending_redraw = false;
    }
    term::Backend& backend = terminal.backend();
    // The markers never fail a draw.
    backend.write_raw(term::seq::kBeginSync);
    [[maybe_unused]] auto begun = backend.flush();
    auto drawn = terminal.draw(render);
    // Sent before the result is looked at, so a failed draw does not leave the terminal holding
    // back output.
    backend.write_raw(term::seq::kEndSync);
    [[maybe_unused]] auto ended = backend.flush();
    if (drawn) return DrawOutcome::kDrawn;
    if (!is_cursor_position_timeout(drawn.error())) return std::unexpected(drawn.error());
    // The second attempt must repaint in full, not as a difference against an earlier frame; the
    // loop ends with it.
    if (attempt == 1) {
      terminal.forget_previous_frame();
      continue;
    }
    TEVRA_DEBUG(kUiLogTarget, "ui: deferring redraw after cursor-position timeout");
    pending_redraw = true;
    return DrawOutcome::kDeferred;
  }
}

}  // namespace tevra::tui
