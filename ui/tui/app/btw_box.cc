/*
 * Keeps the side question's panel in `app.btw_panel`, whose presence alone means the box is open.
 * Opening fills it, Esc empties it, and the drawing reads it on each frame. The keys move the
 * scroll offset without knowing the answer's length; the drawing, which knows the wrapped length,
 * cuts the offset back and stores it for the next key.
 */
#include "ui/tui/app/btw_box.h"

#include <algorithm>

#include "ui/term/widgets.h"
#include "ui/tui/palette/palette.h"
#include "ui/tui/render/text.h"
#include "ui/tui/app/app.h"
#include "ui/tui/app/box_key_helpers.h"
#include "ui/tui/app/keys.h"

namespace tevra::tui::app {

using term::KeyCode;
using term::KeyEvent;
namespace keymod = term::keymod;

void btw_keys(TuiApp& app, KeyActions& actions, const KeyEvent& k) {
  if (!app.btw_panel) return;
  if (is_ctrl_c_without_alt(k)) return handle_ctrl_c(app, actions);
  const bool ctrl_only = k.modifiers == keymod::kControl && k.code == KeyCode::kChar;
  // Refers into the panel, so nothing may use it once Esc has reset the panel below.
  std::uint16_t& scroll = app.btw_panel->scroll;
  // Down shows later lines: the drawing scrolls the answer down by the offset.
  if (is_key(k, KeyCode::kDown) || (ctrl_only && k.ch == U'n')) {
    // Added in 32 bits so that the offset stops at 65535 instead of wrapping to the top: 65534 + 3
    // gives 65535.
    scroll = static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{scroll} + 3, 65535));
  } else if (is_key(k, KeyCode::kUp) || (ctrl_only && k.ch == U'p')) {
    scroll = scroll > 3 ? static_cast<std::uint16_t>(scroll - 3) : 0;
  } else if (is_key(k, KeyCode::kEsc)) {
    app.btw_panel.reset();
  }
}

std::uint16_t btw_box_rows(const TuiApp& app, term::Rect area) {
  if (!app.btw_panel) return 0;
  const std::size_t rows = area.height;
  // From 32768 rows up the share stays at 21845, a third of 65535.
  const std::size_t two_thirds = rows >= 32768 ? 21845 : 2 * rows / 3;
  // An area of 24 rows gives 16; one of 10 gives 6, raised to 8. The floor holds for smaller areas
  // too, so the result can exceed the area's height.
  return static_cast<std::uint16_t>(std::min<std::size_t>(
      std::max<std::size_t>(8, std::min(two_thirds, std::max<std::size_t>(rows > 3 ? rows - 3 : 0, 8))), 65535));
}

void open_btw_box(TuiApp& app, std::string question) {
  // Replaces a panel that is still open, its answer and offset included.
  app.btw_panel = BtwPanel{std::move(question), {}, BtwPanel::Status::kStreaming, {}, 0};
}

}  // namespace tevra::tui::app

namespace tevra::tui {

void render_btw_block(term::Rect area, term::Buffer& buf, app::TuiApp& app) {
  if (!app.btw_panel || area.empty()) return;
  const app::BtwPanel& panel = *app.btw_panel;
  using Status = app::BtwPanel::Status;
  const term::Style amber = palette::fg(palette::kAmber);
  const std::string error = clean_one_line(panel.error);
  // Two borders, a row of answer and the hint need four rows.
  if (area.height < 4) {
    const std::string status = panel.status == Status::kStreaming  ? std::string("/btw 回答中…")
                               : panel.status == Status::kFinished ? std::string("/btw 答完 · Esc 关闭")
                                                                   : error;
    buf.set_stringn(area.x, area.y, status, area.width, amber);
    return;
  }
  term::Line title;
  title.spans.emplace_back(" /btw ", term::Style(amber).add(term::mods::kBold));
  title.spans.emplace_back(clean_one_line(panel.question), palette::fg(palette::kMuted));
  title.spans.emplace_back(" ");
  term::Block block;
  block.set_borders(term::borders::kAll).set_border_style(amber).set_title(std::move(title));
  block.render(area, buf);
  const term::Rect inner = block.inner(area);
  if (inner.empty()) return;
  const bool hint = inner.height >= 2;
  const term::Rect answer{inner.x, inner.y, inner.width, static_cast<std::uint16_t>(inner.height - (hint ? 1 : 0))};
  // Only until the first text arrives; after that a streaming answer is drawn like a finished one.
  if (panel.status == Status::kStreaming && panel.answer.empty()) {
    buf.set_stringn(answer.x, answer.y, "回答中…", answer.width, term::Style(amber).add(term::mods::kBold));
  } else if (panel.status == Status::kError) {
    buf.set_stringn(answer.x, answer.y, error, answer.width,
                    palette::fg(palette::warning_orange(false)).add(term::mods::kBold));
  } else {
    // The answer comes from the model: no sequence of it reaches the terminal.
    std::vector<term::Line> lines;
    for (std::string& l : clean_lines(panel.answer, false)) {
      tabs_to_spaces(l);
      lines.emplace_back(std::move(l));
    }
    term::Paragraph paragraph{term::Text(std::move(lines))};
    paragraph.set_wrap(true);
    const std::size_t count = paragraph.line_count(answer.width);
    // Counted in wrapped rows, not lines of the answer: 12 rows in a height of 5 give 7, so an
    // offset of 60000 becomes 7 and the last five rows show.
    const std::size_t largest = count > answer.height ? count - answer.height : 0;
    // The offset is kept within the answer, so Up moves at once after Down went past the end.
    app.btw_panel->scroll = static_cast<std::uint16_t>(std::min<std::size_t>(panel.scroll, largest));
    // `panel` refers to the same object, so this reads the offset just cut back.
    paragraph.set_scroll(panel.scroll);
    paragraph.render(answer, buf);
  }
  if (hint) {
    const char* text = panel.status == Status::kStreaming ? "回答中… · Esc 中止" : "↑/↓ 滚动 · Esc 关闭";
    buf.set_stringn(inner.x, static_cast<std::uint16_t>(inner.bottom() - 1), text, inner.width,
                    palette::fg(palette::kMuted));
  }
}

}  // namespace tevra::tui

namespace tevra::tui::app {

// `place` keeps its default, the bottom pane. Keys that `btw_keys` ignores are still taken, so
// none reaches the composer under the panel.
constinit const Box kBtwBox{
    .name = "btw",
    .draw_rank = 4,
    .key_rank = 2,
    .covers_composer = true,
    .open = [](const TuiApp& app) { return app.btw_panel.has_value(); },
    .rows = btw_box_rows,
    .draw = [](term::Rect area, term::Frame& frame, TuiApp& app) { render_btw_block(area, frame.buffer(), app); },
    .keys = takes_every_key<btw_keys>,
};

}  // namespace tevra::tui::app
