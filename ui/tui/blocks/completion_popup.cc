/*
 * Lays out completion candidates as styled lines: a marker, a name column, then a description cut
 * to the room left. The app-facing function picks the selection that belongs to the popup's kind
 * and brings it into range, and the general one chooses the visible window and builds the rows.
 * The highlighted row follows its own path, because it is coloured as a bar and gives up
 * description room for the Enter hint.
 */
#include "ui/tui/blocks/completion_popup.h"

#include <algorithm>

#include "core/base/utf8.h"
#include "ui/tui/palette/palette.h"
#include "ui/tui/render/prompt_segments.h"
#include "core/base/saturating.h"
#include "ui/tui/render/text.h"

namespace tevra::tui {

namespace {

constexpr std::string_view kEnterHint = "[Enter] ↵";

}  // namespace

std::vector<term::Line> completion_popup_rows(const std::vector<app::CompletionCandidate>& items, std::size_t selected,
                                              std::size_t max_rows, std::size_t width, bool light) {
  std::vector<term::Line> out;
  if (items.empty() || max_rows == 0 || width == 0) return out;
  std::vector<std::string> names;
  std::size_t name_col = 0;
  // The column is measured over all items, not just the visible ones, so it does not change width
  // as the window moves.
  for (const app::CompletionCandidate& c : items) {
    names.push_back(clean_one_line(c.label));
    name_col = std::max(name_col, base::display_width(names.back()));
  }
  const std::size_t usable = base::saturating_sub(width, 2);
  const std::size_t desc_room = base::saturating_sub(base::saturating_sub(usable, name_col), 2);
  const std::size_t hint_width = base::display_width(kEnterHint);
  const std::size_t shown = std::min(items.size(), max_rows);
  // The window starts at the top until the selection passes its last row, then keeps the selection
  // on that row: selected 11 with 8 rows shown gives first = 4, so items 4 to 11 are visible.
  const std::size_t first = selected + 1 > shown ? selected + 1 - shown : 0;
  const term::Style grey = palette::fg(palette::kMuted);
  const term::Style bar = term::Style{}.set_fg(term::colors::kWhite).set_bg(palette::kAccentIndigo);
  for (std::size_t i = first; i < first + shown && i < items.size(); ++i) {
    const bool highlighted = i == selected;
    const std::string description = collapse_whitespace(clean_one_line(items[i].description));
    // name_col is the largest name width, so this difference cannot go below zero.
    const std::string padding(name_col - base::display_width(names[i]), ' ');
    term::Line line;
    if (!highlighted) {
      line.spans.emplace_back("  ");
      line.spans.emplace_back(names[i] + padding, grey);
      const std::string desc = truncate_display_width(description, desc_room);
      line.spans.emplace_back("  " + desc, grey);
      pad_line_to_width(line, usable, grey);
    } else {
      line.spans.emplace_back("▶ ", palette::fg(palette::lavender(light)));
      // The bold is added to a copy of `bar`, which the description and the hint still use without
      // it.
      line.spans.emplace_back(names[i], term::Style(bar).add(term::mods::kBold));
      const std::string desc = truncate_display_width(description, base::saturating_sub(desc_room, 11));
      line.spans.emplace_back(padding + "  " + desc, bar);
      const std::size_t used = line_display_width(line);
      const std::size_t left = base::saturating_sub(usable, used);
      // Strictly greater, because one column is kept for the blank after the hint; with equal
      // widths `left - hint_width - 1` would wrap around.
      if (left > hint_width) {
        line.spans.emplace_back(std::string(left - hint_width - 1, ' ') + std::string(kEnterHint) + " ", bar);
      } else {
        pad_line_to_width(line, usable, bar);
      }
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<term::Line> popup_rows(const app::TuiApp& app, const app::CompletionPopup& popup, std::uint16_t height,
                                   std::uint16_t width) {
  const std::size_t selected = popup.kind == app::CompletionPopup::Kind::kAt ? app.at_selected : app.slash_selected;
  // The stored selection can lie past the end of the items. Unclamped, 6 with 4 items would start
  // the window at item 3 and highlight nothing; clamped to 3 it shows all four with the last one
  // highlighted. The empty case is handled first so that size() - 1 does not wrap.
  return completion_popup_rows(popup.items, popup.items.empty() ? 0 : std::min(selected, popup.items.size() - 1),
                               height, width, app.light_theme);
}

}  // namespace tevra::tui
