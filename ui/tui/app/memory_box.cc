/*
 * Runs the /memory picker from opening to the chosen row. open_memory_box() fills
 * `app.memory_picker`, and that optional is the open state: the row count, the drawing and the
 * keys all look at it first. Enter copies the chosen kind and path into `app.memory_open_request`
 * and closes the picker, after which the box's key handler calls the loop's `open_memory`
 * hand-off. The drawing builds plain lines from the picker's state and puts them into the buffer,
 * and the box table reaches all of this through `kMemoryBox`.
 */
#include "ui/tui/app/memory_box.h"

#include <algorithm>

#include "ui/tui/render/line_builders.h"
#include "ui/tui/palette/palette.h"
#include "ui/tui/render/prompt_segments.h"
#include "ui/tui/render/text.h"
#include "ui/tui/app/app.h"
#include "ui/tui/app/box_key_helpers.h"
#include "ui/tui/app/keys.h"

namespace tevra::tui::app {

using term::KeyCode;
using term::KeyEvent;
namespace keymod = term::keymod;

void memory_picker_keys(TuiApp& app, KeyActions& actions, const KeyEvent& k) {
  if (!app.memory_picker) return;
  MemoryPicker& picker = *app.memory_picker;
  const std::size_t n = picker.options.size();
  // Ctrl+C is dealt with before the picker's own keys and ends the handling here, so `picker` is
  // not touched after a call that may change the app's state.
  if (is_ctrl_c_without_alt(k)) return handle_ctrl_c(app, actions);
  if (is_key(k, KeyCode::kUp) || is_letter(k, U'k')) picker.cursor = wrap_step(picker.cursor, -1, n);
  if (is_key(k, KeyCode::kDown) || is_letter(k, U'j')) picker.cursor = wrap_step(picker.cursor, 1, n);
  // The digit less "1" gives the row, so "3" means row 2. A number past the last option does
  // nothing, and a valid one only moves the cursor: Enter still has to open it.
  for (char32_t digit : {U'1', U'2', U'3'}) {
    const std::size_t row = static_cast<std::size_t>(digit - U'1');
    if (is_letter(k, digit) && row < n) picker.cursor = row;
  }
  if (is_key(k, KeyCode::kEnter)) {
    if (picker.cursor < n) {
      const std::uint8_t kind = picker.options[picker.cursor];
      // The path is copied out before the reset below, because `picker` refers into the optional
      // that the reset empties.
      app.memory_open_request = MemoryOpenRequest{kind, kind == 0   ? picker.user_memory_path
                                                        : kind == 1 ? picker.project_memory_path
                                                                    : picker.auto_memory_dir};
    }
    app.memory_picker.reset();
  } else if (is_key(k, KeyCode::kEsc)) {
    app.memory_picker.reset();
  }
}

// Ten is the number of lines memory_block_lines() builds for three options: five above them, the
// three rows, a blank and the key hints. Change both together, or the box will be cut off or leave
// empty rows.
std::uint16_t memory_box_rows(const TuiApp& app, term::Rect) { return app.memory_picker ? 10 : 0; }

// Replaces the whole picker, so opening it again puts the cursor back on the first row.
void open_memory_box(TuiApp& app, std::filesystem::path user_memory_path, std::filesystem::path project_memory_path,
                     std::filesystem::path auto_memory_dir) {
  MemoryPicker picker;
  picker.user_memory_path = std::move(user_memory_path);
  picker.project_memory_path = std::move(project_memory_path);
  picker.auto_memory_dir = std::move(auto_memory_dir);
  app.memory_picker = std::move(picker);
}

}  // namespace tevra::tui::app

namespace tevra::tui {

std::vector<term::Line> memory_block_lines(const app::MemoryPicker& picker, std::size_t width,
                                           std::string_view working_dir) {
  const term::Style grey = palette::fg(term::colors::kGray);
  const term::Style dark = palette::fg(term::colors::kDarkGray);
  const term::Style cyan_bold = palette::fg(term::colors::kCyan).add(term::mods::kBold);
  static constexpr std::string_view kLabels[] = {"用户记忆", "项目记忆", "打开自动记忆文件夹"};
  std::vector<term::Line> out;
  std::string rule;
  for (std::size_t i = 0; i < width; ++i) rule += "─";
  out.emplace_back(std::move(rule), dark);
  out.push_back(term::Line({term::Span("  "), term::Span("Memory", cyan_bold)}));
  out.emplace_back();
  out.push_back(term::Line({term::Span("    "), term::Span("Auto-memory: ", grey),
                            term::Span("on", palette::fg(palette::success_green(false)).add(term::mods::kBold))}));
  out.emplace_back();
  // Measures the widest label so that the paths after the labels start in one column, four cells
  // past it.
  std::size_t label_width = 0;
  for (std::size_t i = 0; i < 3; ++i) label_width = std::max(label_width, memory_option_label_width(i));
  for (std::size_t n = 0; n < picker.options.size(); ++n) {
    // The remainder keeps the index within the three labels.
    const std::uint8_t kind = picker.options[n] % 3;
    const bool highlighted = n == picker.cursor;
    term::Line line;
    line.spans.emplace_back(highlighted ? "❯ " : "  ", highlighted ? cyan_bold : term::Style{});
    line.spans.emplace_back(std::to_string(n + 1) + ". ", highlighted ? cyan_bold : grey);
    line.spans.emplace_back(pad_right(kLabels[kind], label_width + 4),
                            highlighted ? palette::fg(term::colors::kWhite).add(term::mods::kBold) : term::Style{});
    // Only the two files show where they live; the folder's row ends after its label.
    if (kind == 0)
      line.spans.emplace_back(
          "保存在 " + clean_one_line(short_display_path(picker.user_memory_path.string(), working_dir)), grey);
    if (kind == 1)
      line.spans.emplace_back(
          "签入 " + clean_one_line(short_display_path(picker.project_memory_path.string(), working_dir)), grey);
    out.push_back(std::move(line));
  }
  out.emplace_back();
  out.emplace_back("  ↑/↓ navigate · 1-3 jump · Enter to open · Esc to cancel", dark);
  return out;
}

void render_memory_block(term::Rect area, term::Buffer& buf, app::TuiApp& app) {
  if (!app.memory_picker || area.empty()) return;
  const auto lines = memory_block_lines(*app.memory_picker, area.width, app.context.working_dir.string());
  buf.set_lines(area, lines);
}

}  // namespace tevra::tui

namespace tevra::tui::app {

// `constinit` has the compiler insist on constant initialization, so the entry is ready before any
// dynamic initialization in other files can read it.
constinit const Box kMemoryBox{
    .name = "memory",
    .draw_rank = 3,
    .key_rank = 10,
    .open = [](const TuiApp& app) { return app.memory_picker.has_value(); },
    .rows = memory_box_rows,
    .draw = [](term::Rect area, term::Frame& frame, TuiApp& app) { render_memory_block(area, frame.buffer(), app); },
    .keys =
        [](TuiApp& app, KeyActions& actions, const term::KeyEvent& key) {
          // The picker's keys must run first: on Enter they leave the request that the next check
          // looks for. With no hand-off installed the request simply stays in the app.
          memory_picker_keys(app, actions, key);
          // The loop opens the chosen file or folder.
          if (app.memory_open_request && actions.hooks().open_memory) actions.hooks().open_memory(app, actions, key);
          return true;
        },
};

}  // namespace tevra::tui::app
