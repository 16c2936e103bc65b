// The folder-trust box as one unit (what it holds, its keys and its drawing), and the start
// screen that shows it before the UI exists: in the permission box's frame (rounded border,
// options as bars, the key hint under it), the folder, what the project's own files would add,
// the question and the two answers. Every text is shown whole, wrapped at any width; when the
// list does not fit, a long command keeps its head and its tail around a row that counts what is
// hidden (Ctrl+O shows it whole), and the list scrolls and says how many of its lines are hidden.
// The question, the answers and every key of the hint are always shown. Used by the interactive
// start road.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/config/folder_trust.h"
#include "ui/term/buffer.h"
#include "ui/term/error.h"
#include "ui/term/event.h"
#include "ui/tui/app/decision_frame.h"
#include "ui/tui/app/decision_guard.h"

namespace tevra::tui {

// What the box holds.
struct TrustBox {
  config::FolderTrustQuestion question;
  // 0: trust, 1: decline. Declining is highlighted first: trusting takes a deliberate move and
  // Enter, never a stray key.
  std::size_t cursor = 1;
  std::size_t scroll = 0;      // the first line of the list shown when it does not fit
  bool expanded = false;       // Ctrl+O: long commands whole instead of their head and tail
  app::DecisionKeyGuard keys;  // what became of the keys typed at it, for the hint
  // What the user has had on screen of the list, and whether the last frame offered trusting:
  // a folder is trusted only once every line of what it would add has been drawn, beside the
  // answers. Until then the highlight stays on declining.
  DecisionSight sight;
  bool offered = false;
};

inline constexpr std::size_t kTrustBoxOptions = 2;

// Up/Down move the highlight (wrapping), "1"/"2" highlight that row, Enter answers with the
// highlighted one (while the last frame offered no trusting, only declining), Esc declines, Ctrl+C quits; PageUp/PageDown scroll the list by `page` lines;
// Ctrl+O shows long commands whole (or their head and tail again). A release, or any other key,
// changes nothing. The answer when the key gave one.
std::optional<config::FolderTrustAnswer> trust_box_key(TrustBox& box, const term::KeyEvent& key, std::size_t page);

// What the last frame left room for: the list's page and its largest scroll, and whether long
// commands were cut to their head and tail (or would be, when they are shown whole).
struct TrustBoxView {
  std::size_t page = 1;
  std::size_t max_scroll = 0;
  bool cut = false;
  bool cuttable = false;
  std::size_t total = 0;           // the list's rows, whole
  std::vector<std::size_t> shown;  // which of them the frame drew
  bool answers_shown = false;      // the question's answers were all drawn
};

// The key hint under the box for what the frame shows.
std::string trust_box_hint(const TrustBox& box, const TrustBoxView& view);

// The box's lines for an inner area, the list cut to its scroll window when it does not fit.
std::vector<term::Line> trust_box_lines(const TrustBox& box, std::size_t inner_width, std::size_t inner_height,
                                        bool light, TrustBoxView* view = nullptr);

// Draws the box at the top of `area`, as tall as its lines need (at most the area), and notes in
// the box what the frame showed of the list and whether it offered trusting.
TrustBoxView render_trust_box(term::Rect area, term::Buffer& buf, TrustBox& box, bool light);

struct TrustBoxOptions {
  int in_fd = 0;
  int out_fd = 1;
};

// Runs the box on the alternate screen until it is answered; the end of terminal input declines.
// The screen is left (unless the UI already runs in full screen) whatever the outcome. An error is
// the terminal's.
std::expected<config::FolderTrustAnswer, term::TermError> run_trust_box(const config::FolderTrustQuestion& question,
                                                                        const TrustBoxOptions& options = {});

}  // namespace tevra::tui
