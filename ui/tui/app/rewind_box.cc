/*
 * Lets the user pick a checkpoint to rewind to and sends the pick, or nothing on cancel, through a
 * one-shot reply. All state sits in `app.rewind_picker`: opening fills it, keys move its cursor
 * and mode, and closing moves it out before the reply is sent. Each draw records in `choosable`
 * whether the whole block fitted, and Enter does nothing until it did. The pane height and the
 * drawn lines both rely on `highlighted_rows`, so they must pass it the same width. The box entry
 * at the end connects these functions to the UI.
 */
#include "ui/tui/app/rewind_box.h"

#include <algorithm>

#include "ui/tui/app/app.h"
#include "ui/tui/app/box_key_helpers.h"
#include "ui/tui/app/keys.h"
#include "ui/tui/app/transcript_writer.h"

#include "core/base/utf8.h"
#include "ui/tui/palette/palette.h"
#include "ui/tui/render/prompt_segments.h"
#include "core/base/saturating.h"
#include "ui/tui/render/text.h"

namespace tevra::tui::app {

using term::KeyCode;
using term::KeyEvent;

// Trims before cutting at the first newline, so leading blank lines do not produce an empty
// result, and again after it for spaces left at the cut. Without a newline the whole prompt is
// kept.
std::string checkpoint_prompt_line(const session::CheckpointSummary& checkpoint) {
  const std::string_view prompt = base::trim_ws(checkpoint.prompt);
  return std::string(base::trim_ws(prompt.substr(0, prompt.find('\n'))));
}

std::string rewind_notice_text(const session::CheckpointSummary& checkpoint, std::uint8_t mode) {
  // The turn is named by what the user asked in it; its summary ("Turn 3 - 1 files") only when
  // no prompt is known.
  std::string label = checkpoint_prompt_line(checkpoint);
  if (label.empty()) label = std::string(base::trim_ws(checkpoint.label));
  if (label.empty()) {
    const std::string_view excerpt = checkpoint.diff_excerpt;
    label = std::string(base::trim_ws(excerpt.substr(0, excerpt.find('\n'))));
  }
  if (label.empty()) label = checkpoint.id;
  // Cleaning can leave nothing of a label that was not empty before, which is why emptiness is
  // tested once more below and the unquoted default stands.
  label = strip_control_sequences(collapse_whitespace(label), false);
  std::string shown = "selected checkpoint";
  if (!label.empty()) {
    // The limit is in display columns, not bytes, so wide characters use it up faster.
    if (base::display_width(label) > 80) label = truncate_to_width_ellipsis(label, 80);
    shown = "\"" + label + "\"";
  }
  // Indexed by the numeric value of `session::RewindMode`, so the order here must follow that
  // enum. The clamp keeps a larger value inside the array.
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
    // The step wraps around the list, so an empty one has to be skipped.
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
    // The reply lives inside the picker, so the state is moved out before the reset destroys it.
    // The box is already closed when the reply goes out.
    RewindPickerState closed = std::move(picker);
    app.rewind_picker.reset();
    (void)closed.reply.send(std::nullopt);
  } else if (is_key(k, KeyCode::kEnter)) {
    // Set by the last draw; a pane too short to show the highlighted row whole cannot confirm it.
    if (!picker.choosable) return;
    RewindPickerState closed = std::move(picker);
    app.rewind_picker.reset();
    // With an empty list the cursor is 0 and the size is 0, so Enter answers as a cancel does.
    if (closed.cursor >= closed.checkpoints.size()) {
      (void)closed.reply.send(std::nullopt);
      return;
    }
    // Refers into `closed`, not into the picker, which no longer exists after the reset.
    const session::CheckpointSummary& row = closed.checkpoints[closed.cursor];
    (void)closed.reply.send(
        protocol::RewindPick{row.id, static_cast<session::RewindMode>(std::min<std::uint8_t>(closed.mode, 2))});
    push_notice_lines(app, {term::Line(rewind_notice_text(row, closed.mode), term::Style{}.set_fg(colors::kGreen))},
                      actions.terminal());
  }
}

// The fixed 3 rows are header, mode line and bottom border; an empty list adds one message row,
// giving 4. Twelve checkpoints with a highlighted row wrapped onto three lines give 10 + 3 + 2 =
// 15. The 10 must equal `kWindow`, and the width less 4 must match what `rewind_block_lines`
// passes.
std::uint16_t rewind_box_rows(const TuiApp& app, term::Rect area) {
  if (!app.rewind_picker) return 0;
  const RewindPickerState& picker = *app.rewind_picker;
  const std::size_t n = picker.checkpoints.size();
  if (n == 0) return 4;
  const std::size_t cursor = std::min(picker.cursor, n - 1);
  const std::size_t extra =
      highlighted_rows(picker.checkpoints[cursor], cursor, base::saturating_sub(area.width, 4)).size() - 1;
  return static_cast<std::uint16_t>(std::min<std::size_t>(n, 10) + 3 + extra);
}

void open_rewind_box(TuiApp& app, std::vector<session::CheckpointSummary> checkpoints,
                     async::OneShotSender<std::optional<protocol::RewindPick>> reply) {
  // Starts on the first row in mode 2, conversation and code together.
  app.rewind_picker = RewindPickerState{std::move(reply), std::move(checkpoints), 0, 2};
}

}  // namespace tevra::tui::app

namespace tevra::tui {

namespace {

constexpr std::size_t kWindow = 10;

// Takes a string because "─" is several bytes in UTF-8, which the fill constructor of std::string
// cannot repeat.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The row's text: the turn's prompt, else the label, else the first line of the change excerpt;
// cleaned for one line.
std::string row_text(const session::CheckpointSummary& c) {
  // Emptiness is judged after cleaning, so a prompt that cleans away to nothing still falls back
  // to the label. Unlike the notice, this has no fallback to the id and may return an empty text.
  std::string text = clean_prompt_text(app::checkpoint_prompt_line(c));
  if (base::trim_ws(text).empty()) text = clean_prompt_text(base::trim_ws(c.label));
  if (base::trim_ws(text).empty()) {
    const std::string_view excerpt = c.diff_excerpt;
    text = clean_prompt_text(base::trim_ws(excerpt.substr(0, excerpt.find('\n'))));
  }
  return std::string(base::trim_ws(text));
}

// "#2 05-01 10:30  1 files  ": the row's number, time and kind, before its text.
std::string row_head(const session::CheckpointSummary& c, std::size_t i) {
  const std::string kind = c.file_count > 0 ? std::to_string(c.file_count) + " files" : std::string("conversation");
  return "#" + std::to_string(i + 1) + " " + local_time_delayed_format(c.created_at, "%m-%d %H:%M") + "  " + kind +
         "  ";
}

}  // namespace

// Wraps the row instead of cutting it. Continuation lines are indented by two columns and so get
// two fewer for text: at width 40, the first holds 40 and the rest 38. The result has at least one
// entry, which callers rely on when they subtract 1 from its size.
std::vector<std::string> highlighted_rows(const session::CheckpointSummary& c, std::size_t index,
                                          std::size_t row_width) {
  const std::string text = "❯ " + row_head(c, index) + row_text(c) + (c.warning ? " !" : "");
  std::vector<std::string> out;
  const std::size_t room = std::max<std::size_t>(base::saturating_sub(row_width, 2), 1);
  const std::vector<LineRange> pieces = wrap_to_width(text, row_width, room);
  for (std::size_t i = 0; i < pieces.size(); ++i)
    out.push_back((i == 0 ? "" : "  ") + text.substr(pieces[i].start, pieces[i].end - pieces[i].start));
  if (out.empty()) out.emplace_back("❯");
  return out;
}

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
    // The highlighted row is the one Enter rewinds to: it wraps whole, the others are cut. A short
    // pane shows fewer rows around it; the frame and the mode stay.
    const std::size_t cursor = std::min(picker.cursor, count - 1);
    const std::size_t row_width = base::saturating_sub(width, 2);
    const std::vector<std::string> chosen = highlighted_rows(picker.checkpoints[cursor], cursor,
                                                             base::saturating_sub(row_width, 2));
    // Lines left for list rows after the three fixed ones and the extra lines of the wrapped row.
    // At height 8 with a three-line highlight this is 8 - 3 - 2 = 3: two other rows and the
    // highlight fill the pane exactly.
    const std::size_t room = base::saturating_sub(base::saturating_sub(height, 3), chosen.size() - 1);
    // At least one row is kept even without room, so the highlighted one is still listed; the
    // block may then be taller than the pane.
    const std::size_t k = std::max<std::size_t>(std::min({count, kWindow, room}), 1);
    // Centres the window on the cursor and holds it inside the list. With 20 checkpoints, k = 10
    // and cursor 18, 13 is lowered to 10 and rows 10 to 19 are shown.
    const std::size_t start = std::min(base::saturating_sub(cursor, k / 2), count - k);
    for (std::size_t i = start; i < start + k; ++i) {
      if (i == cursor) {
        const term::Style style =
            term::Style{}.set_fg(term::colors::kBlack).set_bg(term::colors::kGray).add(term::mods::kBold);
        for (const std::string& r : chosen)
          out.emplace_back("│ " + pad_right(r, base::saturating_sub(row_width, 2)), style);
        continue;
      }
      std::string row = "│   " + row_head(picker.checkpoints[i], i) + row_text(picker.checkpoints[i]) +
                        (picker.checkpoints[i].warning ? " !" : "");
      // Cut and then padded to the same width as the highlighted bar, whose two-column border
      // comes on top of its narrower text.
      out.emplace_back(pad_right(truncate_display_width(row, row_width), row_width), grey);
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
  const std::vector<term::Line> lines = rewind_block_lines(*app.rewind_picker, area.width, app.light_theme,
                                                           area.height);
  // Written before the early return, so an empty area also blocks Enter. A five-line highlight at
  // height 7 needs 5 + 3 = 8 lines and cannot be chosen.
  app.rewind_picker->choosable = !area.empty() && lines.size() <= area.height;
  if (area.empty()) return;
  buf.set_lines(area, lines);
}

}  // namespace tevra::tui

namespace tevra::tui::app {

// `constinit` demands initialisation at compile time, so code that reads this entry during static
// initialisation does not depend on the order of source files.
constinit const Box kRewindBox{
    .name = "rewind",
    .draw_rank = 2,
    .key_rank = 9,
    .covers_composer = true,
    .open = [](const TuiApp& app) { return app.rewind_picker.has_value(); },
    .rows = rewind_box_rows,
    .draw = [](term::Rect area, term::Frame& frame, TuiApp& app) { render_rewind_block(area, frame.buffer(), app); },
    .keys = takes_every_key<rewind_picker_keys>,
};

}  // namespace tevra::tui::app
