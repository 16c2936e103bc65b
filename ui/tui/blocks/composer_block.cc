/*
 * Measures and draws the prompt input together with the context rows stacked above it. The two
 * row-count functions give the heights needed for a frame, and the renderer counts the context
 * rows again, takes them from the top of its area and leaves the rest to the bordered box. Inside
 * the box a one-column glyph sits beside the composer's text, and a label goes over the bottom
 * border last. Shell mode, plan mode and focus decide the colours, and pending decisions can
 * replace the mode name in the label.
 */
#include "ui/tui/blocks/composer_block.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/utf8.h"
#include "ui/term/widgets.h"
#include "ui/tui/app/decision_guard.h"
#include "ui/tui/palette/palette.h"
#include "ui/tui/render/prompt_segments.h"
#include "core/base/saturating.h"
#include "ui/tui/render/text.h"

namespace tevra::tui {

namespace {

constexpr std::string_view kPlaceholder = "Type a task or use / @ ! for commands...";
constexpr std::string_view kSteerHint = "[Esc] 插入此对话";

// Holds a value only when the text counts as long. The row count and the renderer both ask here,
// so the size note gets a row exactly when it is to be drawn.
std::optional<std::pair<std::size_t, std::size_t>> long_input(const app::TuiApp& app) {
  return collapsed_text_stats(app.composer.line_count(), app.composer.char_count());
}

// The plan-mode request's note on the composer's border: a message written before the request is
// not its feedback; the keys typed past its opening that answered nothing.
std::string plan_mode_note(const app::TuiApp& app) {
  const app::DecisionKeyGuard& g = app.plan_mode_guard;
  // While a message waits, `turned` decides the wording: once set, the note names what Enter and
  // Esc answer; before that it names the key that turns to the request.
  if (app::message_waits(app, g)) {
    if (g.turned) return fmt::format("Enter 进入计划模式 · Esc 不进入 · {} 回到消息", app::kTurnKeyName);
    return fmt::format("{}输入框的消息不作反馈 · 按 {} 转到请求", g.send_refused ? "Enter 未发送 · " : "",
                       app::kTurnKeyName);
  }
  // Only the two fields the note needs are copied into a new guard; the others keep their
  // defaults.
  std::string text = app::typed_ahead_note(app::DecisionKeyGuard{.send_refused = g.send_refused, .ignored = g.ignored},
                                           false);
  // Cuts the separator the note is expected to end with, counted in bytes (the dot takes two, so
  // four in all). The note must be at least that long: the renderer calls this only when a message
  // waits, which returned above, or when a key was ignored or a send refused.
  text.resize(text.size() - std::string_view(" · ").size());
  return text;
}

// Gives the first line with outer whitespace trimmed, or an empty string when the text has no
// line.
std::string first_line(std::string_view text) {
  std::size_t pos = 0;
  return std::string(base::trim_ws(next_line_without_cr(text, pos).value_or("")));
}

}  // namespace

// These conditions have to match the rows the renderer draws, or context rows would be cut or left
// blank. Attachments, long input and five steer messages give 1 + 1 + 3 = 5.
std::uint16_t composer_extra_rows(const app::TuiApp& app) {
  std::uint16_t n = 0;
  if (!app.attachment_labels.empty()) ++n;
  if (long_input(app)) ++n;
  n = static_cast<std::uint16_t>(n + std::min<std::size_t>(app.steer_queue.size(), 3));
  return n;
}

std::uint16_t composer_box_rows(const app::TuiApp& app, std::uint16_t width, std::uint16_t height) {
  // Borders, the right padding and the glyph column leave width - 4 columns for the text.
  const std::size_t text_width = width > 4 ? width - 4u : 1u;
  // A height of 30 allows 10 text rows, so 12 with the borders; a height of 6 still allows 3, so
  // 5. An empty composer counts as one row.
  const std::size_t limit = std::max<std::size_t>(height / 3, 3);
  const std::size_t lines = std::min(std::max<std::size_t>(app.composer.visual_rows(text_width), 1), limit);
  return static_cast<std::uint16_t>(std::min<std::size_t>(lines + 2, 65535));
}

std::optional<term::Position> render_composer_block(term::Rect area, term::Buffer& buf, app::TuiApp& app,
                                                    bool overlay) {
  if (area.empty()) return std::nullopt;
  const bool light = app.light_theme;
  const bool focused = !overlay;
  // Capped at the area's height so that the box height, computed below by subtraction, cannot wrap
  // around.
  const std::uint16_t extra = std::min(area.height, composer_extra_rows(app));
  std::uint16_t y = area.y;

  // Context rows.
  std::uint16_t row = 0;
  // Hands out the context rows from the top and gives nothing once they are used up, so in a short
  // area the attachments win over the size note, and both over the steer bars.
  auto next_row = [&]() -> std::optional<std::uint16_t> {
    if (row >= extra) return std::nullopt;
    return static_cast<std::uint16_t>(y + row++);
  };
  if (!app.attachment_labels.empty()) {
    if (auto r = next_row()) {
      std::string joined;
      for (std::size_t i = 0; i < app.attachment_labels.size(); ++i) {
        if (i > 0) joined += "  ·  ";
        joined += clean_one_line(app.attachment_labels[i]);
      }
      buf.set_stringn(area.x, *r, joined, area.width, palette::fg(palette::warning_orange(light)));
    }
  }
  if (auto stats = long_input(app)) {
    if (auto r = next_row()) {
      buf.set_stringn(area.x, *r,
                      "[ " + std::to_string(stats->first) + " lines · " + std::to_string(stats->second) + " chars ]",
                      area.width, palette::fg(palette::kMuted));
    }
  }
  const std::size_t bars = std::min<std::size_t>(app.steer_queue.size(), 3);
  for (std::size_t i = 0; i < bars; ++i) {
    auto r = next_row();
    if (!r) break;
    const bool last = i + 1 == bars;
    const term::Style bar = term::Style{}.set_fg(term::colors::kWhite).set_bg(palette::kAccentIndigo);
    const std::size_t hint_w = base::display_width(kSteerHint);
    // The lead-in " > " takes 3 columns and the end 1, hence 4. The last bar also keeps room for
    // the hint and a gap of two: the hint is 16 columns wide, so in 80 columns the text gets at
    // most 58, leaving 19 for two blanks, the hint and a closing blank.
    const std::size_t reserve = last ? hint_w + 6 : 4;
    // first_line needs the line breaks still in the message, so it runs before the cleaning.
    const std::string text = truncate_to_width_ellipsis(clean_one_line(first_line(app.steer_queue[i].text)),
                                                        base::saturating_sub(area.width, reserve));
    term::Line line;
    line.spans.emplace_back(" ", bar);
    line.spans.emplace_back("> ", term::Style(bar).set_fg(palette::lavender(light)).add(term::mods::kBold));
    line.spans.emplace_back(text, bar);
    // Signed, because in a very narrow area the lead-in alone can be wider than the row; an
    // unsigned difference would wrap into a huge padding.
    const std::int64_t remaining = static_cast<std::int64_t>(area.width) -
                                   static_cast<std::int64_t>(base::display_width(text) + 3);
    if (remaining > 0) {
      if (last && static_cast<std::size_t>(remaining) > hint_w) {
        line.spans.emplace_back(std::string(static_cast<std::size_t>(remaining) - hint_w - 1, ' '), bar);
        line.spans.emplace_back(std::string(kSteerHint), bar);
        line.spans.emplace_back(" ", bar);
      } else {
        line.spans.emplace_back(std::string(static_cast<std::size_t>(remaining), ' '), bar);
      }
    }
    buf.set_line(area.x, *r, line, area.width);
  }

  // The box.
  const term::Rect box{area.x, static_cast<std::uint16_t>(area.y + extra), area.width,
                       static_cast<std::uint16_t>(area.height - extra)};
  // The context rows took the whole area, so there is no box and no cursor.
  if (box.empty()) return std::nullopt;
  term::Color border = palette::theme_muted(light);
  // Shell mode is tested before plan mode, so its colour wins when both are set.
  if (app.shell_mode) {
    border = term::colors::kLightMagenta;
  } else if (app.plan_mode) {
    border = palette::lavender(light);
  }
  term::Block block;
  block.set_borders(term::borders::kAll).set_border_style(palette::fg(border)).set_padding(term::Padding{0, 1, 0, 0});
  if (!focused) block.set_style(palette::fg(palette::theme_muted(light)));
  block.render(box, buf);
  const term::Rect inner = block.inner(box);
  std::optional<term::Position> cursor;
  if (!inner.empty()) {
    // The glyph column and the text column.
    term::Style glyph_style;
    std::string glyph = ">";
    // Tested before focus, so the shell glyph keeps its colour under an overlay, while the other
    // glyphs turn muted.
    if (app.shell_mode) {
      glyph = "!";
      glyph_style = term::Style{}.set_fg(term::colors::kLightMagenta).add(term::mods::kBold);
    } else if (!focused) {
      glyph_style = palette::fg(palette::theme_muted(light));
    } else if (app.plan_mode) {
      glyph_style = term::Style{}.set_fg(palette::lavender(light)).add(term::mods::kBold);
    } else {
      glyph_style = palette::fg(palette::kMuted);
    }
    buf.set_stringn(inner.x, inner.y, glyph, 1, glyph_style);
    if (inner.width > 1) {
      const term::Rect text{static_cast<std::uint16_t>(inner.x + 1), inner.y,
                            static_cast<std::uint16_t>(inner.width - 1), inner.height};
      // Placeholder and style are set again on each draw because they depend on the current theme
      // and focus.
      app.composer.set_placeholder(std::string(kPlaceholder), palette::fg(palette::theme_muted(light)));
      app.composer.set_style(focused ? term::Style{} : palette::fg(palette::theme_muted(light)));
      app.composer.render(text, buf);
      const term::Position c = app.composer.cursor_cell();
      // The cursor is reported only while focused and inside the text column, so an overlay or a
      // cell outside the visible text gives none.
      if (focused && c.x >= text.x && c.x < text.right() && c.y >= text.y && c.y < text.bottom()) cursor = c;
    }
  }

  // The mode label on the bottom border.
  if (focused && !app.shell_mode) {
    // The first match wins: the reply to a plan, then the plan-mode request's note if it has
    // something to say, and otherwise the name of the mode.
    std::string text;
    if (app.pending_decision == app::PendingDecision::kPlan && !app.plan_box_shown && app.plan_reply) {
      text = "输入拒绝反馈 · Enter 发送 · Esc 返回";
    } else if (app.pending_decision == app::PendingDecision::kPlanMode &&
               (app.plan_mode_guard.ignored > 0 || app.plan_mode_guard.send_refused ||
                app::message_waits(app, app.plan_mode_guard))) {
      // The plan-mode request is answered here: a message written before it is no feedback, and
      // the keys typed past its opening that answered nothing (what was typed is in the composer,
      // for all to see).
      text = plan_mode_note(app);
    } else {
      // The order matters when several modes are set: yolo hides plan, and plan hides accept
      // edits.
      text = app.yolo           ? "yolo mode"
             : app.plan_mode    ? "plan mode"
             : app.accept_edits ? "accept edits mode"
                                : "default mode";
      // The key hint goes away once the user has changed the mode, and is not shown in yolo mode.
      if (!app.yolo && !app.mode_changed_by_user) text += "（Shift+Tab 切换）";
    }
    const std::string label = " " + text + " ";
    const std::size_t w = base::display_width(label);
    // A label that does not fit is left out, not cut. " plan mode " is 11 columns, so it needs a
    // box of at least 16; it starts 13 columns before the right edge, leaving one border cell and
    // the corner after it.
    if (w + 4 < box.width) {
      const auto x = static_cast<std::uint16_t>(box.right() - w - 2);
      buf.set_stringn(x, static_cast<std::uint16_t>(box.bottom() - 1), label, w,
                      palette::fg(app.plan_mode ? palette::lavender(light) : palette::theme_muted(light)));
    }
  }
  return cursor;
}

}  // namespace tevra::tui
