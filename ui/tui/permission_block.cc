/*
 * Builds and draws the two decision boxes of the bottom pane. For a permission request,
 * permission_block_lines gives each line a rank and fit_ranked_lines drops the highest ranks until
 * the rest fits the box. Both blocks start with decision_frame, which draws the border and hint
 * and returns the area left for content; if that is empty, nothing more is drawn.
 * permission_block_height counts the same rows separately, so its constant has to follow any
 * change to the lines or the frame.
 */
#include "ui/tui/permission_block.h"

#include <algorithm>
#include <numeric>

#include "core/base/utf8.h"
#include "ui/term/widgets.h"
#include "ui/tui/line_builders.h"
#include "ui/tui/palette.h"
#include "ui/tui/prompt_segments.h"
#include "core/base/saturating.h"
#include "ui/tui/text.h"

namespace tevra::tui {

namespace {

// Ranks decide the order of removal. permission_block_lines fills the gaps between these values: 1
// for the selected option, 3 for the other options, 4 for the question, 6 for the block title and
// 7 for blank rows.
std::uint8_t rank_of(const PermissionBodyItem& item) {
  if (std::holds_alternative<body_item::Field>(item) || std::holds_alternative<body_item::Command>(item)) return 0;
  if (std::holds_alternative<body_item::Title>(item)) return 2;
  return 5;
}

}  // namespace

std::vector<RankedLine> permission_block_lines(const app::PermissionModal& modal, std::size_t inner_width, bool light) {
  std::vector<RankedLine> out;
  // A background agent's request names the agent, as its transcript line does.
  const auto& agent = modal.request.agent;
  const std::string title = agent ? "权限请求 · Agent(" + std::string(base::trim_ws(clean_prompt_text(agent->label))) + ")" : std::string("权限请求");
  out.push_back({block_title_line(title, light), 6, false});
  out.push_back({term::Line(), 7, false});
  for (const PermissionBodyItem& item : permission_body_rows(modal.request)) {
    const std::uint8_t r = rank_of(item);
    out.push_back({permission_body_line(item, inner_width, light), r, r == 5});
  }
  out.push_back({term::Line(), 7, false});
  out.push_back({block_title_line("是否继续？", light), 4, false});
  for (std::size_t i = 0; i < modal.options.size(); ++i) {
    const bool selected = i == modal.cursor;
    const std::string label = truncate_display_width(clean_prompt_text(modal.options[i].label), base::saturating_sub(inner_width, 2));
    out.push_back({option_row(label, selected, inner_width, light), static_cast<std::uint8_t>(selected ? 1 : 3), false});
  }
  return out;
}

// Example: title, blank, command, three details, blank, question and three options make 11 lines.
// At height 7, d is 4 and takes both blanks, the title and the last detail. The ellipsis then
// costs a second detail, leaving command, first detail, ellipsis, question and options, which is
// 7.
std::vector<term::Line> fit_ranked_lines(std::vector<RankedLine> lines, std::size_t height, std::size_t inner_width,
                                         bool light) {
  std::vector<term::Line> out;
  if (lines.size() <= height) {
    for (RankedLine& l : lines) out.push_back(std::move(l.line));
    return out;
  }
  std::size_t d = lines.size() - height;
  std::vector<std::size_t> order(lines.size());
  std::iota(order.begin(), order.end(), 0);
  // Highest rank first, and within a rank the lowest line on screen first, so details disappear
  // from the end of the body upwards.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (lines[a].rank != lines[b].rank) return lines[a].rank > lines[b].rank;
    return a > b;
  });
  // Counts everything except fields, commands and the selected option. With d below this count,
  // the extra line given up for the ellipsis row still has rank 2 or more, so the marker never
  // displaces a rank 0 or 1 line.
  const std::size_t important = static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [](const RankedLine& l) { return l.rank >= 2; }));
  bool ellipsis = false;
  for (std::size_t i = 0; i < d && i < order.size(); ++i) {
    if (lines[order[i]].rank == 5 && d < important) {
      ellipsis = true;
      break;
    }
  }
  if (ellipsis) d += 1;
  std::vector<bool> removed(lines.size(), false);
  for (std::size_t i = 0; i < d && i < order.size(); ++i) removed[order[i]] = true;
  bool placed = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!removed[i]) {
      out.push_back(std::move(lines[i].line));
    } else if (ellipsis && !placed && lines[i].rank == 5) {
      out.push_back(permission_body_line(body_item::More{}, inner_width, light));
      placed = true;
    }
  }
  if (out.size() > height) out.resize(height);
  return out;
}

// The 8 is the title, the question, two blank rows, two border rows and the two rows
// decision_frame keeps below the box. The cap stops the sum from wrapping in the 16-bit result.
std::uint16_t permission_block_height(const app::PermissionModal& modal) {
  const std::size_t h = permission_body_rows(modal.request).size() + modal.options.size() + 8;
  return static_cast<std::uint16_t>(std::min<std::size_t>(h, 65535));
}

term::Rect decision_frame(term::Rect area, term::Buffer& buf, std::string_view hint) {
  if (area.empty()) return {};
  const std::uint16_t r = area.height;
  // A height of 10 gives an 8-row box, the hint on the ninth row and an empty last row. At 2 the
  // empty row is given up; at 1 the box takes the only row and the hint is dropped.
  const std::uint16_t box_rows = r > 2 ? static_cast<std::uint16_t>(r - 2) : (r == 2 ? 1 : r);
  const term::Rect box{area.x, area.y, area.width, box_rows};
  term::Block block;
  block.set_borders(term::borders::kAll)
      .set_border_type(term::BorderType::kRounded)
      .set_border_style(palette::fg(palette::kAccentIndigo))
      .set_padding(term::Padding{1, 1, 0, 0});
  block.render(box, buf);
  if (r >= 2) {
    const std::string text = " " + truncate_to_width_ellipsis(hint, base::saturating_sub(area.width, 1));
    buf.set_stringn(area.x, static_cast<std::uint16_t>(area.y + box_rows), text, area.width, palette::fg(palette::kMuted));
  }
  return block.inner(box);
}

void render_permission_block(term::Rect area, term::Buffer& buf, const app::TuiApp& app) {
  if (!app.permission_modal) return;
  const term::Rect inner = decision_frame(area, buf, "移动 ↑/↓   确认 Enter   拒绝 Esc");
  if (inner.empty()) return;
  auto lines = permission_block_lines(*app.permission_modal, inner.width, app.light_theme);
  buf.set_lines(inner, fit_ranked_lines(std::move(lines), inner.height, inner.width, app.light_theme));
}

void render_plan_decision_block(term::Rect area, term::Buffer& buf, const app::TuiApp& app) {
  const term::Rect inner = decision_frame(area, buf, "移动 ↑/↓   确认 Enter");
  if (inner.empty()) return;
  const bool light = app.light_theme;
  std::vector<term::Line> lines;
  lines.emplace_back(truncate_to_width_ellipsis("计划已就绪，是否按计划执行？", base::saturating_sub(inner.width, 1)),
                     palette::fg(palette::strong_text(light)));
  lines.emplace_back();
  const char* labels[] = {"同意", "拒绝并反馈"};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string number = std::to_string(i + 1);
    const std::string label = truncate_to_width_ellipsis(labels[i], base::saturating_sub(base::saturating_sub(inner.width, number.size()), 2));
    term::Line line;
    if (app.plan_choice == i) {
      const term::Style bar = term::Style{}.set_fg(term::colors::kWhite).set_bg(palette::kAccentIndigo);
      line.spans.emplace_back("  " + number + ". ", bar);
      line.spans.emplace_back(label, term::Style(bar).add(term::mods::kBold));
      // Without the padding the highlight would stop at the end of the label.
      pad_line_to_width(line, inner.width, bar);
    } else {
      line.spans.emplace_back("  ");
      line.spans.emplace_back(number + ". ", palette::fg(palette::kMuted));
      line.spans.emplace_back(label, palette::fg(palette::strong_text(light)));
    }
    lines.push_back(std::move(line));
  }
  buf.set_lines(inner, lines);
}

}  // namespace tevra::tui
