#include "ui/tui/app/rewind_box.h"

#include <algorithm>

#include "ui/tui/app/app.h"
#include "ui/tui/app/box_key_helpers.h"
#include "ui/tui/app/keys.h"
#include "ui/tui/app/transcript_writer.h"

#include "core/base/utf8.h"
#include "ui/tui/render/palette.h"
#include "ui/tui/render/prompt_segments.h"
#include "core/base/saturating.h"
#include "ui/tui/render/text.h"

namespace tevra::tui::app {

using term::KeyCode;
using term::KeyEvent;

std::string rewind_notice_text(const session::CheckpointSummary& checkpoint, std::uint8_t mode) {
  std::string label(base::trim_ws(checkpoint.label));
  if (label.empty()) {
    const std::string_view excerpt = checkpoint.diff_excerpt;
    label = std::string(base::trim_ws(excerpt.substr(0, excerpt.find('\n'))));
  }
  if (label.empty()) label = checkpoint.id;
  label = strip_control_sequences(collapse_whitespace(label), false);
  std::string shown = "selected checkpoint";
  if (!label.empty()) {
    if (base::display_width(label) > 80) label = truncate_to_width_ellipsis(label, 80);
    shown = "\"" + label + "\"";
  }
  static constexpr std::string_view kModes[] = {"code", "conversation", "conversation+code"};
  return "↶ rewound " + std::string(kModes[std::min<std::uint8_t>(mode, 2)]) + " to " + shown;
}

void rewind_picker_keys(TuiApp& app, KeyActions& actions, const KeyEvent& k) {
  if (!app.rewind_picker) return;
  RewindPickerState& picker = *app.rewind_picker;
  const std::size_t n = picker.checkpoints.size();
  if (is_ctrl_c_without_alt(k)) {
    handle_ctrl_c(app, actions);
  } else if (is_key(k, KeyCode::kUp) || is_letter(k, U'k')) {
    if (n > 0) picker.cursor = wrap_step(picker.cursor, -1, n);
  } else if (is_key(k, KeyCode::kDown) || is_letter(k, U'j')) {
    if (n > 0) picker.cursor = wrap_step(picker.cursor, 1, n);
  } else if (is_letter(k, U'c')) {
    picker.mode = static_cast<std::uint8_t>(session::RewindMode::kConversation);
  } else if (is_letter(k, U'w')) {
    picker.mode = static_cast<std::uint8_t>(session::RewindMode::kCode);
  } else if (is_letter(k, U'b')) {
    picker.mode = static_cast<std::uint8_t>(session::RewindMode::kBoth);
  } else if (is_key(k, KeyCode::kEsc)) {
    RewindPickerState closed = std::move(picker);
    app.rewind_picker.reset();
    (void)closed.reply.send(std::nullopt);
  } else if (is_key(k, KeyCode::kEnter)) {
    if (!picker.choosable) return;
    RewindPickerState closed = std::move(picker);
    app.rewind_picker.reset();
    if (closed.cursor >= closed.checkpoints.size()) {
      (void)closed.reply.send(std::nullopt);
      return;
    }
    const session::CheckpointSummary& row = closed.checkpoints[closed.cursor];
    (void)closed.reply.send(
        protocol::RewindPick{row.id, static_cast<session::RewindMode>(std::min<std::uint8_t>(closed.mode, 2))});
    push_notice_lines(app, {term::Line(rewind_notice_text(row, closed.mode), term::Style{}.set_fg(colors::kGreen))},
                      actions.terminal());
  }
}

std::uint16_t rewind_box_rows(const TuiApp& app, term::Rect) {
  if (!app.rewind_picker) return 0;
  const std::size_t n = app.rewind_picker->checkpoints.size();
  return n == 0 ? 4 : static_cast<std::uint16_t>(std::min<std::size_t>(n, 10) + 3);
}

void open_rewind_box(TuiApp& app, std::vector<session::CheckpointSummary> checkpoints,
                     async::OneShotSender<std::optional<protocol::RewindPick>> reply) {
  app.rewind_picker = RewindPickerState{std::move(reply), std::move(checkpoints), 0, 2};
}

}  // namespace tevra::tui::app

namespace tevra::tui {

namespace {

constexpr std::size_t kWindow = 10;

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The row's text: the label, else the first line of the change excerpt; cleaned for one line.
std::string row_text(const session::CheckpointSummary& c) {
  std::string text = clean_prompt_text(base::trim_ws(c.label));
  if (base::trim_ws(text).empty()) {
    const std::string_view excerpt = c.diff_excerpt;
    text = clean_prompt_text(base::trim_ws(excerpt.substr(0, excerpt.find('\n'))));
  }
  return std::string(base::trim_ws(text));
}

}  // namespace

std::vector<term::Line> rewind_block_lines(const app::RewindPickerState& picker, std::size_t width, bool light,
                                           std::size_t height) {
  const term::Style frame = palette::fg(term::colors::kDarkGray);
  const term::Style grey = palette::fg(term::colors::kGray);
  std::vector<term::Line> out;
  {
    term::Line header;
    header.spans.emplace_back("┌─ ", frame);
    header.spans.emplace_back("回退到检查点", palette::fg(palette::success_green(light)).add(term::mods::kBold));
    header.spans.emplace_back(" " + repeat("─", base::saturating_sub(width, 24)), frame);
    out.push_back(std::move(header));
  }
  const std::size_t count = picker.checkpoints.size();
  if (count == 0) {
    term::Line empty;
    empty.spans.emplace_back("│ ", frame);
    empty.spans.emplace_back("当前会话无检查点", grey);
    out.push_back(std::move(empty));
  } else {
    // A short pane shows fewer rows around the highlighted one; the frame and the mode stay.
    const std::size_t k = std::max<std::size_t>(std::min({count, kWindow, base::saturating_sub(height, 3)}), 1);
    const std::size_t cursor = std::min(picker.cursor, count - 1);
    const std::size_t start = std::min(base::saturating_sub(cursor, k / 2), count - k);
    const std::size_t row_width = base::saturating_sub(width, 2);
    for (std::size_t i = start; i < start + k; ++i) {
      const session::CheckpointSummary& c = picker.checkpoints[i];
      const bool highlighted = i == cursor;
      const std::string kind = c.file_count > 0 ? std::to_string(c.file_count) + " files" : std::string("conversation");
      std::string row = std::string("│ ") + (highlighted ? "❯" : " ") + " #" + std::to_string(i + 1) + " " +
                        local_time_delayed_format(c.created_at, "%m-%d %H:%M") + "  " + kind + "  " + row_text(c) +
                        (c.warning ? " !" : "");
      row = pad_right(truncate_display_width(row, row_width), row_width);
      const term::Style style =
          highlighted ? term::Style{}.set_fg(term::colors::kBlack).set_bg(term::colors::kGray).add(term::mods::kBold)
                      : grey;
      out.emplace_back(std::move(row), style);
    }
  }
  {
    static constexpr std::string_view kModes[] = {"code", "conversation", "conversation+code"};
    term::Line mode;
    mode.spans.emplace_back("│ ", frame);
    mode.spans.emplace_back("mode: " + std::string(kModes[std::min<std::uint8_t>(picker.mode, 2)]) + "  ",
                            palette::fg(palette::success_green(light)));
    mode.spans.emplace_back("[c]onversation [w]code [b]oth  ↑/↓ j/k  Enter=提交  Esc=取消", grey);
    out.push_back(std::move(mode));
  }
  out.emplace_back("└" + repeat("─", base::saturating_sub(width, 2)) + "┘", frame);
  return out;
}

void render_rewind_block(term::Rect area, term::Buffer& buf, app::TuiApp& app) {
  if (!app.rewind_picker) return;
  const std::vector<term::Line> lines =
      rewind_block_lines(*app.rewind_picker, area.width, app.light_theme, area.height);
  app.rewind_picker->choosable = !area.empty() && lines.size() <= area.height;
  if (area.empty()) return;
  buf.set_lines(area, lines);
}

}  // namespace tevra::tui
