// The completion popup's rows under the composer: a name column and a description (a slash
// command's text, or "file"/"dir" for a path), a window that keeps the highlighted row in view,
// and the highlighted row as a bar ending in the Enter hint.
#pragma once

#include <cstddef>
#include <vector>

#include "ui/term/style.h"
#include "ui/tui/app/app.h"

namespace tevra::tui {

// The lines for at most `max_rows` rows `width` columns wide; nothing for no items, no rows or
// no width.
std::vector<term::Line> completion_popup_rows(const std::vector<app::CompletionCandidate>& items, std::size_t selected,
                                              std::size_t max_rows, std::size_t width, bool light);

// The popup rows seam: the popup's items with its kind's highlighted row.
std::vector<term::Line> popup_rows(const app::TuiApp& app, const app::CompletionPopup& popup, std::uint16_t height,
                                   std::uint16_t width);

}  // namespace tevra::tui
