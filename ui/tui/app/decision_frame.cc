#include "ui/tui/app/decision_frame.h"

#include <algorithm>
#include <numeric>
#include <optional>

#include <fmt/format.h>

#include "core/base/utf8.h"
#include "ui/term/widgets.h"
#include "ui/tui/app/decision_guard.h"
#include "ui/tui/render/line_builders.h"
#include "ui/tui/render/palette.h"
#include "ui/tui/render/prompt_segments.h"
#include "core/base/saturating.h"
#include "ui/tui/render/text.h"

namespace tevra::tui {

namespace {

// What a short permission box keeps longest: every option and the question outrank the body, so
// no body can push the answer rows out of the box.
namespace perm_rank {
constexpr std::uint8_t kHighlighted = 0, kOption = 1, kQuestion = 2, kHeader = 3, kField = 4, kDetail = 5, kTitle = 6,
                       kBlank = 7;
}  // namespace perm_rank

std::uint8_t rank_of(const PermissionBodyItem& item) {
  if (std::holds_alternative<body_item::Title>(item)) return perm_rank::kHeader;
  if (std::holds_alternative<body_item::Field>(item)) return perm_rank::kField;
  return perm_rank::kDetail;
}

// One row per wrapped piece of a command line; the pieces after the first are indented under
// its text.
void push_command_rows(std::vector<RankedLine>& out, const body_item::Command& cmd, std::size_t inner_width,
                       bool light) {
  const std::string prefix = clean_one_line(cmd.prefix);
  const std::size_t prefix_width = base::display_width(prefix);
  const std::size_t room = base::saturating_sub(base::saturating_sub(inner_width, 4), prefix_width);
  const std::vector<LineRange> pieces = wrap_to_width(cmd.text, room);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    body_item::Command piece{cmd.text.substr(pieces[i].start, pieces[i].end - pieces[i].start),
                             i == 0 ? prefix : std::string(prefix_width, ' ')};
    out.push_back({permission_body_line(piece, inner_width, light), perm_rank::kField, false, true, i > 0});
  }
}

// The row that stands for the command's rows [from, to): counted in the command's lines when
// only whole lines are left out, in rows when a wrapped line is cut through. `starts[i]` is true
// when row i begins a line of the command.
term::Line marker_line(const std::vector<bool>& starts, std::size_t from, std::size_t to, std::string_view where) {
  const auto begins = [&](std::size_t i) { return i >= starts.size() || starts[i]; };
  std::size_t count = to - from;
  std::string_view unit = "line";
  if (begins(from) && begins(to)) {
    count = static_cast<std::size_t>(std::count(starts.begin() + static_cast<std::ptrdiff_t>(from),
                                                starts.begin() + static_cast<std::ptrdiff_t>(to), true));
  } else {
    unit = "row";
  }
  return term::Line(fmt::format("    … {} {}{} {} …", count, unit, count == 1 ? "" : "s", where),
                    palette::fg(palette::kMuted));
}

// The command's rows when it was given `rows` of them.
std::vector<term::Line> command_rows(std::vector<term::Line> cmd, const std::vector<bool>& starts, std::size_t rows,
                                     CommandView view, FittedPermission& fit) {
  const std::size_t n = cmd.size();
  fit.command_window = std::min(rows, n);
  if (rows >= n) return cmd;
  std::vector<term::Line> out;
  if (view.expanded && rows >= 3) {
    const std::size_t max_scroll = n - (rows - 1);
    const std::size_t s = std::min(view.scroll, max_scroll);
    const std::size_t top = s > 0 ? 1 : 0;
    const std::size_t bottom = s + (rows - top) < n ? 1 : 0;
    const std::size_t visible = rows - top - bottom;
    if (top) out.push_back(marker_line(starts, 0, s, "above"));
    for (std::size_t i = s; i < s + visible; ++i) out.push_back(std::move(cmd[i]));
    if (bottom) out.push_back(marker_line(starts, s + visible, n, "below"));
    fit.command_hidden = n - visible;
    fit.command_max_scroll = max_scroll;
    return out;
  }
  if (rows == 0) {
    fit.command_hidden = n;
    return out;
  }
  // The tail gets the odd row: a command's end is where a harmless-looking head hides its harm.
  // Both ends keep whole lines where they can, so the hidden part is counted in lines.
  std::size_t head = (rows - 1) / 2;
  std::size_t tail_from = n - (rows - 1 - head);
  // A tail that starts inside a wrapped line starts at the next line instead; the head takes
  // the rows it gives up. Then the head ends where a line ends, unless that leaves it empty.
  std::size_t next = tail_from;
  while (next < n && !starts[next]) ++next;
  if (next < n) {
    head += next - tail_from;
    tail_from = next;
  }
  std::size_t head_end = head;
  while (head_end > 0 && !starts[head_end]) --head_end;
  if (head_end > 0) head = head_end;
  fit.command_hidden = tail_from - head;
  for (std::size_t i = 0; i < head; ++i) out.push_back(std::move(cmd[i]));
  out.push_back(marker_line(starts, head, tail_from, "hidden"));
  for (std::size_t i = tail_from; i < n; ++i) out.push_back(std::move(cmd[i]));
  return out;
}

}  // namespace

std::vector<RankedLine> permission_block_lines(const app::PermissionModal& modal, std::size_t inner_width, bool light) {
  std::vector<RankedLine> out;
  // A background agent's request names the agent, as its transcript line does.
  const auto& agent = modal.request.agent;
  const std::string title = agent ? "权限请求 · Agent(" + std::string(base::trim_ws(clean_prompt_text(agent->label))) + ")" : std::string("权限请求");
  out.push_back({block_title_line(title, light), perm_rank::kTitle, false});
  out.push_back({term::Line(), perm_rank::kBlank, false});
  for (const PermissionBodyItem& item : permission_body_rows(modal.request)) {
    if (const auto* cmd = std::get_if<body_item::Command>(&item)) {
      push_command_rows(out, *cmd, inner_width, light);
      continue;
    }
    const std::uint8_t r = rank_of(item);
    out.push_back({permission_body_line(item, inner_width, light), r, r == perm_rank::kDetail});
  }
  out.push_back({term::Line(), perm_rank::kBlank, false});
  out.push_back({block_title_line("是否继续？", light), perm_rank::kQuestion, false});
  for (std::size_t i = 0; i < modal.options.size(); ++i) {
    const bool selected = i == modal.cursor;
    const std::string label = truncate_display_width(clean_prompt_text(modal.options[i].label), base::saturating_sub(inner_width, 2));
    out.push_back({option_row(label, selected, inner_width, light), selected ? perm_rank::kHighlighted : perm_rank::kOption, false});
  }
  return out;
}

FittedPermission fit_permission_lines(std::vector<RankedLine> lines, std::size_t height, std::size_t inner_width,
                                      bool light, CommandView view) {
  FittedPermission fit;
  std::vector<term::Line> cmd;
  std::vector<bool> cmd_starts;  // the row begins a line of the command
  std::optional<std::size_t> cmd_at;  // where the command's rows go, counted in non-command lines
  std::vector<RankedLine> rest;
  for (RankedLine& l : lines) {
    if (l.command) {
      if (!cmd_at) cmd_at = rest.size();
      cmd_starts.push_back(!l.continued);
      cmd.push_back(std::move(l.line));
    } else {
      rest.push_back(std::move(l));
    }
  }
  std::size_t cmd_rows = cmd.size();
  std::size_t need = lines.size() > height ? lines.size() - height : 0;
  // Removal order among the other lines: least important rank first, the last line of a rank first.
  std::vector<std::size_t> order(rest.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (rest[a].rank != rest[b].rank) return rest[a].rank > rest[b].rank;
    return a > b;
  });
  std::vector<bool> removed(rest.size(), false);
  std::size_t next = 0;
  bool ellipsis = false;  // a "…" row stands for the removed detail lines
  auto drop_down_to = [&](std::uint8_t rank) {
    while (need > 0 && next < order.size() && rest[order[next]].rank >= rank) {
      const RankedLine& l = rest[order[next]];
      if (l.more && !ellipsis) {
        ellipsis = true;
        ++need;
      } else if (!l.more && ellipsis && l.rank < perm_rank::kDetail) {
        // The details are gone and their fields go too: the "…" row has nothing left to stand for.
        ellipsis = false;
        --need;
        if (need == 0) break;
      }
      removed[order[next++]] = true;
      --need;
    }
  };
  auto shrink_command_to = [&](std::size_t floor) {
    floor = std::min(floor, cmd.size());
    if (need == 0 || cmd_rows <= floor) return;
    const std::size_t s = std::min(need, cmd_rows - floor);
    cmd_rows -= s;
    need -= s;
  };
  drop_down_to(perm_rank::kTitle);
  shrink_command_to(3);
  drop_down_to(perm_rank::kDetail);
  shrink_command_to(1);
  drop_down_to(perm_rank::kHeader);
  shrink_command_to(0);
  drop_down_to(perm_rank::kHighlighted);
  std::vector<term::Line> shown_cmd = command_rows(std::move(cmd), cmd_starts, cmd_rows, view, fit);
  bool placed = false;
  auto put_command = [&] {
    for (term::Line& l : shown_cmd) fit.lines.push_back(std::move(l));
  };
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (cmd_at && *cmd_at == i) put_command();
    if (!removed[i]) {
      fit.lines.push_back(std::move(rest[i].line));
    } else if (ellipsis && !placed && rest[i].more) {
      fit.lines.push_back(permission_body_line(body_item::More{}, inner_width, light));
      placed = true;
    }
  }
  if (cmd_at && *cmd_at == rest.size()) put_command();
  if (fit.lines.size() > height) fit.lines.resize(height);
  return fit;
}

std::string permission_hint(const app::PermissionModal& modal, const FittedPermission& fitted) {
  std::string hint = app::typed_ahead_note(modal.guard) + "移动 ↑/↓   确认 Enter   拒绝 Esc";
  if (modal.command_expanded) {
    if (fitted.command_max_scroll > 0) hint += "   滚动 PgUp/PgDn";
    hint += "   收起 Ctrl+O";
  } else if (fitted.command_hidden > 0) {
    hint += "   完整命令 Ctrl+O";
  }
  return hint;
}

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
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (lines[a].rank != lines[b].rank) return lines[a].rank > lines[b].rank;
    return a > b;
  });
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

std::uint16_t permission_block_height(const app::PermissionModal& modal, std::size_t width) {
  const std::size_t h = permission_block_lines(modal, base::saturating_sub(width, 4), false).size() + 4;
  return static_cast<std::uint16_t>(std::min<std::size_t>(h, 65535));
}

bool permission_block_fits(const app::PermissionModal& modal, std::size_t width, std::uint16_t rows) {
  const auto lines = permission_block_lines(modal, base::saturating_sub(width, 4), false);
  const auto spare = static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [](const RankedLine& l) { return l.rank >= perm_rank::kTitle; }));
  return lines.size() - spare + 4 <= rows;
}

namespace {

// Under the box: the hint and a free row; a hint of more rows takes the free row, then rows of
// the box, which keeps at least its borders and one line.
term::Rect decision_box(term::Rect area, std::size_t hint_row_count) {
  const std::uint16_t r = area.height;
  std::uint16_t box_rows = r == 2 ? 1 : r;
  if (r > 2) {
    std::size_t reserve = 2;
    if (r >= 5) reserve = std::min<std::size_t>(std::max<std::size_t>(2, hint_row_count), r - 3);
    box_rows = static_cast<std::uint16_t>(r - reserve);
  }
  return term::Rect{area.x, area.y, area.width, box_rows};
}

term::Block decision_block() {
  term::Block block;
  block.set_borders(term::borders::kAll)
      .set_border_type(term::BorderType::kRounded)
      .set_border_style(palette::fg(palette::kAccentIndigo))
      .set_padding(term::Padding{1, 1, 0, 0});
  return block;
}

}  // namespace

std::vector<std::string> hint_rows(std::string_view hint, std::size_t width) {
  width = std::max<std::size_t>(width, 1);
  std::vector<std::string> rows;
  std::string row;
  auto add_piece = [&](std::string_view separator, std::string_view piece) {
    if (piece.empty()) return;
    if (!row.empty() && base::display_width(row) + base::display_width(separator) + base::display_width(piece) <= width) {
      row += separator;
      row += piece;
      return;
    }
    if (!row.empty()) rows.push_back(std::move(row));
    row.clear();
    if (base::display_width(piece) <= width) {
      row = std::string(piece);
      return;
    }
    const std::vector<LineRange> parts = wrap_to_width(piece, width);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      std::string part(piece.substr(parts[i].start, parts[i].end - parts[i].start));
      if (i + 1 < parts.size()) {
        rows.push_back(std::move(part));
      } else {
        row = std::move(part);
      }
    }
  };
  std::string_view separator;
  std::size_t at = 0;
  while (at <= hint.size()) {
    const std::size_t spaces = hint.find("   ", at);
    const std::size_t dot = hint.find(" · ", at);
    const std::size_t next = std::min(spaces, dot);
    if (next == std::string_view::npos) {
      add_piece(separator, hint.substr(at));
      break;
    }
    add_piece(separator, hint.substr(at, next - at));
    separator = next == dot ? std::string_view(" · ") : std::string_view("   ");
    at = next + separator.size();
  }
  if (!row.empty()) rows.push_back(std::move(row));
  return rows;
}

term::Rect decision_inner(term::Rect area, std::size_t hint_row_count) {
  return decision_block().inner(decision_box(area, hint_row_count));
}

term::Rect decision_frame(term::Rect area, term::Buffer& buf, std::string_view hint) {
  if (area.empty()) return {};
  const std::vector<std::string> rows = hint_rows(hint, base::saturating_sub(area.width, 1));
  const term::Rect box = decision_box(area, rows.size());
  term::Block block = decision_block();
  block.render(box, buf);
  const std::size_t room = area.height - box.height;
  for (std::size_t i = 0; i < rows.size() && i < room; ++i) {
    buf.set_stringn(area.x, static_cast<std::uint16_t>(area.y + box.height + i), " " + rows[i], area.width,
                    palette::fg(palette::kMuted));
  }
  return block.inner(box);
}

void render_permission_block(term::Rect area, term::Buffer& buf, const app::TuiApp& app) {
  if (!app.permission_modal || area.empty()) return;
  const app::PermissionModal& modal = *app.permission_modal;
  // The hint says whether the command was cut short, so the lines are fitted before the frame; a
  // hint that needs more rows than the box left it is fitted for once more.
  auto fit_for = [&](std::size_t hint_row_count) {
    const term::Rect inner_area = decision_inner(area, hint_row_count);
    return fit_permission_lines(permission_block_lines(modal, inner_area.width, app.light_theme), inner_area.height,
                                inner_area.width, app.light_theme, {modal.command_expanded, modal.command_scroll});
  };
  FittedPermission fitted = fit_for(1);
  const std::size_t hint_row_count = hint_rows(permission_hint(modal, fitted), base::saturating_sub(area.width, 1)).size();
  if (decision_inner(area, hint_row_count).height != decision_inner(area, 1).height) fitted = fit_for(hint_row_count);
  modal.command_window = fitted.command_window;
  modal.command_max_scroll = fitted.command_max_scroll;
  const term::Rect inner = decision_frame(area, buf, permission_hint(modal, fitted));
  if (inner.empty()) return;
  buf.set_lines(inner, fitted.lines);
}

void render_plan_decision_block(term::Rect area, term::Buffer& buf, const app::TuiApp& app) {
  const term::Rect inner = decision_frame(area, buf, app::typed_ahead_note(app.plan_guard) + "移动 ↑/↓   确认 Enter");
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
