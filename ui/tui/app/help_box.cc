/*
 * Draws the help panel and handles its keys, both working on the HelpPanel held in
 * `app.help_panel`; the box is open exactly while that optional has a value. Drawing stores the
 * body's rows and width in the panel, and help_keys uses them to bound the overview's scroll, so
 * the keys follow the last drawn frame. Tab 0 moves `scroll`, while the list tabs move `selection`
 * and the renderer works out a window of entries around it. The renderer limits both positions
 * again for its own use without writing them back.
 */
#include "ui/tui/app/help_box.h"

#include <algorithm>

#include "ui/term/widgets.h"
#include "ui/tui/render/help_text.h"
#include "ui/tui/palette/palette.h"
#include "core/base/saturating.h"
#include "ui/tui/render/text.h"
#include "ui/tui/app/app.h"
#include "ui/tui/app/box_key_helpers.h"
#include "ui/tui/app/keys.h"

namespace tevra::tui::app {

using term::KeyCode;
using term::KeyEvent;
namespace keymod = term::keymod;

void help_keys(TuiApp& app, KeyActions& actions, const KeyEvent& k) {
  if (!app.help_panel) return;
  HelpPanel& panel = *app.help_panel;
  // Handled before the panel's own keys, so Ctrl+C keeps its usual effect while help is open.
  if (is_ctrl_c_without_alt(k)) return handle_ctrl_c(app, actions);
  auto switch_tab = [&](int delta) {
    // Adding 3 keeps the sum from going negative: from tab 0 a step of -1 gives 2, and from tab 2
    // a step of +1 gives 0.
    panel.tab = static_cast<std::uint8_t>((panel.tab + 3 + delta) % 3);
    // Both positions belong to the tab being left; the next one starts at its top.
    panel.scroll = 0;
    panel.selection = 0;
  };
  if (is_key(k, KeyCode::kLeft) || k.code == KeyCode::kBackTab) return switch_tab(-1);
  if (is_key(k, KeyCode::kRight) || is_key(k, KeyCode::kTab)) return switch_tab(1);
  if (is_key(k, KeyCode::kEsc) || is_letter(k, U'q')) {
    app.help_panel.reset();
    return;
  }
  // The overview scrolls up to its last page; the lists move their highlighted row.
  const std::uint64_t last =
      panel.tab == 0
          ? static_cast<std::uint64_t>(std::max<std::int64_t>(
                static_cast<std::int64_t>(help_general_lines(panel.body_width > 2 ? panel.body_width - 2 : 0).size()) -
                    panel.body_rows,
                0))
          : static_cast<std::uint64_t>(
                std::max<std::size_t>((panel.tab == 1 ? panel.builtins : panel.customs).size(), 1) - 1);
  // `last` is the highest position allowed: 12 overview lines in 7 body rows give 5, a list of 30
  // gives 29, and an empty list gives 0. Its line count must use the same width as the drawing,
  // the body width less 2, or End would miss the last page.
  std::uint64_t& position = panel.tab == 0 ? panel.scroll : panel.selection;
  auto move = [&](std::int64_t delta) {
    // The old position is limited before the step. If a resize has left it beyond `last`, the
    // first Up then moves the view at once instead of using up the excess.
    const std::int64_t next = static_cast<std::int64_t>(std::min(position, last)) + delta;
    position = static_cast<std::uint64_t>(std::clamp<std::int64_t>(next, 0, static_cast<std::int64_t>(last)));
  };
  if (is_key(k, KeyCode::kUp) || is_letter(k, U'k')) move(-1);
  if (is_key(k, KeyCode::kDown) || is_letter(k, U'j')) move(1);
  if (is_key(k, KeyCode::kPageUp)) move(-5);
  if (is_key(k, KeyCode::kPageDown)) move(5);
  if (is_key(k, KeyCode::kHome)) position = 0;
  if (is_key(k, KeyCode::kEnd)) position = last;
}

void open_help_box(TuiApp& app, HelpPanel panel) { app.help_panel = std::move(panel); }

}  // namespace tevra::tui::app

namespace tevra::tui {

// Takes the app as mutable because it records the drawn body size for help_keys.
void render_help_panel(term::Rect area, term::Buffer& buf, app::TuiApp& app) {
  if (!app.help_panel || area.empty()) return;
  app::HelpPanel& panel = *app.help_panel;
  // The panel lies over the frame, so whatever was drawn below it is wiped first.
  term::Clear{}.render(area, buf);
  const term::Style dark = palette::fg(term::colors::kDarkGray);
  const term::Style blue_bold = palette::fg(palette::kTitleBlue).add(term::mods::kBold);
  {
    term::Line tabs;
    tabs.spans.emplace_back("Help ", blue_bold);
    const char* names[] = {"General", "Commands", "自定义命令"};
    for (std::uint8_t i = 0; i < 3; ++i) {
      if (i > 0) tabs.spans.emplace_back("  ");
      const term::Style style =
          i == panel.tab ? term::Style{}.set_fg(term::colors::kWhite).set_bg(palette::kTitleBlue).add(term::mods::kBold)
                         : term::Style{};
      tabs.spans.emplace_back(" " + std::string(names[i]) + " ", style);
    }
    buf.set_line(area.x, area.y, cut_lines_to_width({std::move(tabs)}, area.width).front(), area.width);
  }
  // With fewer than four rows only the tab row appears, and the recorded body size stays that of
  // an earlier frame.
  if (area.height < 4) return;
  // Three rows are set aside: the tab row, an empty row under it and the hint at the bottom. A
  // panel of 15 rows keeps 12 for content.
  const term::Rect content{area.x, static_cast<std::uint16_t>(area.y + 2), area.width,
                           static_cast<std::uint16_t>(area.height - 3)};
  const term::Rect hint_row{area.x, static_cast<std::uint16_t>(area.bottom() - 1), area.width, 1};
  // Every row fits the panel: a longer one is cut with "…", or, for the text of an empty list,
  // laid out on further rows.
  const std::vector<term::Line> heading = cut_lines_to_width(help_tab_title_spans(panel.tab), content.width);
  std::size_t y = 0;
  for (; y < heading.size() && y < content.height; ++y)
    buf.set_line(content.x, static_cast<std::uint16_t>(content.y + y), heading[y], content.width);
  // What the heading leaves for the body; it can be 0 in a low panel, and the loops below then
  // draw nothing.
  const std::size_t rows = base::saturating_sub(content.height, y);
  const std::size_t width = content.width;
  // `row` counts from the first body row, below the heading. The line is cut to the panel's width
  // here, so callers may pass longer ones.
  const auto draw = [&](std::size_t row, term::Line line) {
    line = std::move(cut_lines_to_width({std::move(line)}, content.width).front());
    buf.set_line(content.x, static_cast<std::uint16_t>(content.y + y + row), line, content.width);
  };
  panel.body_rows = static_cast<std::uint16_t>(std::min<std::size_t>(rows, 65535));
  panel.body_width = content.width;
  std::string hint = "Esc close · Tab / ←→ switch panel";
  if (panel.tab == 0) {
    // Two columns are kept free for the scroll marker put in front of each line.
    const std::vector<term::Line> lines = help_general_lines(base::saturating_sub(width, 2));
    const std::size_t n = lines.size();
    const std::size_t largest = base::saturating_sub(n, rows);
    // Limits a scroll left over from a smaller panel, so that the last page stays full.
    const std::size_t offset = std::min<std::size_t>(panel.scroll, largest);
    for (std::size_t i = 0; i < rows && offset + i < n; ++i) {
      term::Line line;
      // The markers replace the blank prefix, not text: up on the first row when lines are hidden
      // above, down on the last row when lines are hidden below.
      if (i == 0 && offset > 0) {
        line.spans.emplace_back("↑ ", dark);
      } else if (i + 1 == rows && offset < largest) {
        line.spans.emplace_back("↓ ", dark);
      } else {
        line.spans.emplace_back("  ");
      }
      for (const term::Span& s : lines[offset + i].spans) line.spans.push_back(s);
      draw(i, line);
    }
    if (n > rows)
      hint = "Esc close · Tab / ←→ switch · ↑↓ scroll  [" + std::to_string(offset + 1) + "-" +
             std::to_string(std::min(n, offset + rows)) + "/" + std::to_string(n) + "]";
  } else {
    const auto& list = panel.tab == 1 ? panel.builtins : panel.customs;
    const std::size_t c = list.size();
    if (c == 0) {
      const std::vector<term::Line> empty = fit_lines_to_width(help_empty_list_lines(panel.tab), width, 4);
      for (std::size_t i = 0; i < empty.size() && i < rows; ++i) draw(i, empty[i]);
    } else {
      // Each entry takes two rows, so 10 body rows show 5 entries and an odd row stays blank.
      const std::size_t v = rows / 2;
      const std::size_t s = std::min<std::size_t>(panel.selection, c - 1);
      // The keys move only `selection` on these tabs and a tab switch sets `scroll` to 0, so the
      // window is normally worked out afresh from the top of the list.
      std::size_t o = std::min<std::size_t>(panel.scroll, base::saturating_sub(c, v));
      // With fewer than two rows v is 0 and no window can hold the selection.
      if (rows >= 2) {
        if (s < o) o = s;
        // Shifts the window just far enough to make the selection its last entry: with v = 5 and s
        // = 7, o goes from 0 to 3 and entries 4 to 8 show. Since s is at least v here, the
        // subtraction cannot wrap.
        if (s >= o + v) o = s - v + 1;
      }
      for (std::size_t j = 0; j < v && o + j < c; ++j) {
        const bool selected = o + j == s;
        term::Line first;
        if (j == 0 && o > 0) {
          first.spans.emplace_back("↑ ", dark);
        } else if (selected) {
          first.spans.emplace_back("▶ ", blue_bold);
        } else {
          first.spans.emplace_back("  ");
        }
        first.spans.emplace_back("  ");
        first.spans.emplace_back("/" + clean_one_line(list[o + j].first),
                                 palette::fg(term::colors::kCyan).add(term::mods::kBold));
        draw(2 * j, first);
        term::Line second;
        // The down marker goes on the entry's second row, leaving the first row's marker column
        // free for the selection arrow, which often stands on this same entry.
        second.spans.emplace_back(j + 1 == v && o + v < c ? "↓ " : "  ", dark);
        // Six columns go to the marker and the indent, so a 40-column panel leaves 34 for the
        // text. The minimum of 10 can exceed a very narrow panel; draw then cuts the row.
        second.spans.emplace_back(
            "    " +
            help_entry_description(list[o + j].second, std::max<std::size_t>(base::saturating_sub(width, 6), 10)));
        draw(2 * j + 1, second);
      }
      hint = "Esc close · Tab / ←→ switch · ↑↓ select";
      // The position is added only when some entries do not fit. It counts from 1, so selection 7
      // of 30 reads [8/30].
      if (c > v) hint += "  [" + std::to_string(s + 1) + "/" + std::to_string(c) + "]";
    }
  }
  // Cut short, the hint says so: "[1-17/2" would read as a count of its own.
  buf.set_stringn(hint_row.x, hint_row.y, truncate_to_width_ellipsis(hint, hint_row.width), hint_row.width,
                  term::Style(dark).add(term::mods::kItalic));
}

}  // namespace tevra::tui

namespace tevra::tui::app {

// constinit requires initialization at compile time, so a table that refers to this box does not
// depend on the order in which files are initialized.
constinit const Box kHelpBox{
    .name = "help",
    .place = BoxPlace::kFrame,
    .draw_rank = 1,
    .key_rank = 1,
    .covers_composer = true,
    .open = [](const TuiApp& app) { return app.help_panel.has_value(); },
    .draw = [](term::Rect area, term::Frame& frame, TuiApp& app) { render_help_panel(area, frame.buffer(), app); },
    .keys = takes_every_key<help_keys>,
};

}  // namespace tevra::tui::app
