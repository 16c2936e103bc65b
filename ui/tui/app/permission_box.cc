#include "ui/tui/app/permission_box.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <numeric>
#include <optional>

#include <fmt/format.h>

#include "core/base/saturating.h"
#include "core/base/utf8.h"
#include "ui/tui/app/app.h"
#include "ui/tui/app/keys.h"
#include "ui/tui/app/transcript_writer.h"
#include "ui/tui/render/line_builders.h"
#include "ui/tui/render/palette.h"
#include "ui/tui/render/prompt_segments.h"
#include "ui/tui/render/text.h"
#include "ui/tui/render/tool_cells.h"

namespace tevra::tui::app {

namespace {

using ActionKind = PermissionAction::Kind;
namespace preview = protocol::preview;

PermissionOption row(std::string label, ActionKind kind) {
  return PermissionOption{std::move(label), PermissionAction{kind, {}, {}, {}}};
}

// The text a suggested rule is shown by: "Bash(x)" as x; a trailing "*" as "以 `x` 开头".
std::string shown_rule(std::string_view rule) {
  std::string r(rule);
  if (r.starts_with("Bash(") && r.ends_with(")") && r.size() >= 6) r = r.substr(5, r.size() - 6);
  if (r.ends_with("*")) return "以 `" + clean_prompt_text(r.substr(0, r.size() - 1)) + "` 开头";
  return "`" + clean_prompt_text(r) + "`";
}

std::string first_word(std::string_view command) {
  std::size_t i = 0;
  while (i < command.size() && (command[i] == ' ' || command[i] == '\t' || command[i] == '\n' || command[i] == '\r'))
    ++i;
  std::size_t j = i;
  while (j < command.size() && command[j] != ' ' && command[j] != '\t' && command[j] != '\n' && command[j] != '\r') ++j;
  return std::string(command.substr(i, j - i));
}

}  // namespace

std::vector<PermissionOption> permission_options(const protocol::PermissionRequest& request) {
  std::vector<PermissionOption> out;
  out.push_back(row("同意", ActionKind::kAllowOnce));
  // A question no session grant can ever cover has no "don't ask again" to offer.
  if (request.always_asks) {
    out.push_back(row("拒绝，告诉我应该做什么（Esc）", ActionKind::kDeny));
    return out;
  }
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, preview::FileWrite>) {
          std::string folder = std::filesystem::path(p.path).parent_path().string();
          if (folder.empty()) folder = ".";
          PermissionOption o = row("同意，本次会话允许写入 " + clean_prompt_text(folder),
                                   ActionKind::kAllowWritesUnder);
          o.action.text = folder;
          out.push_back(std::move(o));
          out.push_back(row("同意，本次会话接受所有工作区内编辑（acceptEdits 模式）", ActionKind::kAcceptEdits));
        } else if constexpr (std::is_same_v<P, preview::FileRead>) {
          if (p.access == preview::ReadAccess::kOutsideWorkspace && p.scope_suggestion) {
            PermissionOption o = row("同意，本次会话允许读取 " + clean_prompt_text(*p.scope_suggestion),
                                     ActionKind::kAllowReadsUnder);
            o.action.text = *p.scope_suggestion;
            out.push_back(std::move(o));
          } else if (p.access == preview::ReadAccess::kSensitive) {
            out.front().label = "同意，读取 `" + clean_prompt_text(p.path) + "`（敏感文件）";
          }
        } else if constexpr (std::is_same_v<P, preview::Mcp>) {
          const std::string name = "mcp__" + p.server + "__" + p.original_tool;
          PermissionOption o = row("同意，且不再询问 `" + clean_prompt_text(name) + "`", ActionKind::kAlwaysAllowTool);
          o.action.text = name;
          out.push_back(std::move(o));
        } else if constexpr (std::is_same_v<P, preview::WebFetch>) {
          if (p.host && !p.host->empty()) {
            PermissionOption o = row("同意，且本次会话不再询问 `" + clean_prompt_text(*p.host) + "`",
                                     ActionKind::kAllowHost);
            o.action.text = *p.host;
            out.push_back(std::move(o));
          }
        } else if constexpr (std::is_same_v<P, preview::WebSearch>) {
          out.push_back(row("同意，且本次会话不再询问 web_search", ActionKind::kAllowWebSearch));
        } else if constexpr (std::is_same_v<P, preview::Generic>) {
          // An input that could not be read as named is never granted tool-wide.
          if (request.reason) return;
          PermissionOption o = row("同意，且不再询问 `" + clean_prompt_text(request.tool_name) + "`",
                                   ActionKind::kAlwaysAllowTool);
          o.action.text = request.tool_name;
          out.push_back(std::move(o));
        } else if constexpr (std::is_same_v<P, preview::BashCommand>) {
          if (!p.suggested_rules.empty()) {
            std::string label = "同意，且不再询问";
            for (std::size_t i = 0; i < p.suggested_rules.size() && i < 5; ++i) {
              if (i > 0) label += "、";
              label += shown_rule(p.suggested_rules[i]);
            }
            if (p.suggested_rules.size() >= 6) label += " 等";
            label += "的命令";
            PermissionOption o = row(std::move(label), ActionKind::kAlwaysAllowRules);
            o.action.rules = p.suggested_rules;
            out.push_back(std::move(o));
          } else if (const std::string w = first_word(p.command); !w.empty()) {
            PermissionOption o = row("同意，且不再询问以 `" + clean_prompt_text(w) + "` 开头的命令",
                                     ActionKind::kAlwaysAllowPrefix);
            o.action.text = "Bash(" + w + "*)";
            o.action.word = w;
            out.push_back(std::move(o));
          }
        }
      },
      request.preview);
  out.push_back(row("拒绝，告诉我应该做什么（Esc）", ActionKind::kDeny));
  return out;
}

void move_permission_cursor(TuiApp& app, std::int32_t delta) {
  if (!app.permission_modal || app.permission_modal->options.empty()) return;
  const auto n = static_cast<std::int64_t>(app.permission_modal->options.size());
  const std::int64_t next = (static_cast<std::int64_t>(app.permission_modal->cursor) + delta) % n;
  app.permission_modal->cursor = static_cast<std::size_t>(next < 0 ? next + n : next);
}

protocol::Decision permission_reply(const PermissionAction& action) {
  namespace scope = protocol::scope;
  switch (action.kind) {
    case ActionKind::kAllowWritesUnder:
      return protocol::Decision::allow_session_scoped(scope::WritePathPrefix{action.text});
    case ActionKind::kAllowReadsUnder:
      return protocol::Decision::allow_session_scoped(scope::ReadPathPrefix{action.text});
    case ActionKind::kAlwaysAllowPrefix:
      return protocol::Decision::allow_session_scoped(scope::BashCommandPrefix{action.word});
    case ActionKind::kAlwaysAllowRules: return protocol::Decision::allow_session_scoped(scope::BashRules{action.rules});
    case ActionKind::kAllowHost: return protocol::Decision::allow_session_scoped(scope::WebFetchHost{action.text});
    case ActionKind::kAllowWebSearch: return protocol::Decision::allow_session_scoped(scope::WebSearchSession{});
    case ActionKind::kAcceptEdits: return protocol::Decision::allow_session_scoped(scope::AcceptEditsSession{});
    // Always allowing a tool grants that tool by name, not its whole class.
    case ActionKind::kAlwaysAllowTool: return protocol::Decision::allow_session_scoped(scope::Tool{action.text});
    case ActionKind::kAllowOnce: return protocol::Decision::allow();
    case ActionKind::kDeny: return protocol::Decision::deny();
  }
  return protocol::Decision::deny();
}

std::optional<protocol::AgentCommand> permission_scope_command(const PermissionAction&) {
  // Row 9's rule belongs in the session's allow list (an AddAllow permission edit); the agent
  // does not serve permission edits yet, so nothing is sent until it does.
  return std::nullopt;
}

void push_rejected_tool_line(TuiApp& app, const protocol::PermissionRequest& request, const PermissionAction& chosen,
                             term::Terminal& terminal) {
  if (chosen.kind != ActionKind::kDeny) return;
  const term::Color orange = term::Color::rgb(241, 137, 89);
  term::Line line;
  line.spans.emplace_back("⏺ ", term::Style{}.set_fg(orange).add(term::mods::kBold));
  line.spans.emplace_back(clean_one_line(tool_display_name(request.tool_name)) + " · 已拒绝",
                          term::Style{}.set_fg(orange));
  push_notice_lines(app, {std::move(line)}, terminal);
}

std::optional<protocol::AgentCommand> answer_permission(TuiApp& app, std::optional<std::size_t> index, bool denial_line,
                                                        term::Terminal& terminal) {
  if (!app.permission_modal) return std::nullopt;
  PermissionModal modal = std::move(*app.permission_modal);
  app.permission_modal.reset();
  PermissionAction action{ActionKind::kDeny, {}, {}, {}};
  if (index && *index < modal.options.size()) action = modal.options[*index].action;
  (void)modal.reply.send(permission_reply(action));
  if (denial_line) push_rejected_tool_line(app, modal.request, action, terminal);
  if (!app.waiting_permissions.empty()) {
    app.permission_modal = std::move(app.waiting_permissions.front());
    app.waiting_permissions.pop_front();
  }
  return permission_scope_command(action);
}

void permission_keys(TuiApp& app, KeyActions& actions, const term::KeyEvent& k) {
  using term::KeyCode;
  const auto ctrl_char = [&](char32_t c) {
    return term::is_char(k, c) && (k.modifiers & term::keymod::kControl) != 0 &&
           (k.modifiers & term::keymod::kAlt) == 0;
  };
  auto answer = [&](std::optional<std::size_t> index) {
    if (auto scope = answer_permission(app, index, true, actions.terminal())) actions.send(std::move(*scope));
  };
  if (ctrl_char(U'c')) {
    handle_ctrl_c(app, actions);
    return;
  }
  PermissionModal& modal = *app.permission_modal;
  if (ctrl_char(U'o')) {
    modal.command_expanded = !modal.command_expanded;
    modal.command_scroll = 0;
    return;
  }
  if (!term::no_modifiers(k)) return;
  const std::size_t page = modal.command_window > 3 ? modal.command_window - 2 : 1;
  switch (k.code) {
    case KeyCode::kUp: move_permission_cursor(app, -1); break;
    case KeyCode::kDown: move_permission_cursor(app, 1); break;
    case KeyCode::kPageUp:
      if (modal.command_expanded) modal.command_scroll -= std::min(modal.command_scroll, page);
      break;
    case KeyCode::kPageDown:
      if (modal.command_expanded)
        modal.command_scroll = std::min(modal.command_scroll + page, modal.command_max_scroll);
      break;
    case KeyCode::kEnter:
      if (app.permission_modal->options.empty()) {
        answer(std::nullopt);
      } else {
        answer(app.permission_modal->cursor);
      }
      break;
    case KeyCode::kEsc: answer(std::nullopt); break;
    default: break;
  }
}

std::uint16_t permission_box_rows(const TuiApp& app, term::Rect area) {
  return permission_block_height(*app.permission_modal, area.width);
}

void open_permission_box(TuiApp& app, protocol::PermissionRequest request,
                         async::OneShotSender<protocol::Decision> reply) {
  PermissionModal modal;
  if (app.seams.permission_options) modal.options = app.seams.permission_options(request);
  modal.request = std::move(request);
  modal.reply = std::move(reply);
  modal.guard.armed = true;
  if (app.permission_modal) {
    app.waiting_permissions.push_back(std::move(modal));
  } else {
    app.permission_modal = std::move(modal);
  }
}

}  // namespace tevra::tui::app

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
  const std::string title = agent ? "权限请求 · Agent(" + std::string(base::trim_ws(clean_prompt_text(agent->label))) +
                                        ")"
                                  : std::string("权限请求");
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
    const std::string label = truncate_display_width(clean_prompt_text(modal.options[i].label),
                                                     base::saturating_sub(inner_width, 2));
    out.push_back({option_row(label, selected, inner_width, light),
                   selected ? perm_rank::kHighlighted : perm_rank::kOption, false});
  }
  return out;
}

FittedPermission fit_permission_lines(std::vector<RankedLine> lines, std::size_t height, std::size_t inner_width,
                                      bool light, CommandView view) {
  FittedPermission fit;
  std::vector<term::Line> cmd;
  std::vector<bool> cmd_starts;       // the row begins a line of the command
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
  const std::size_t hint_row_count =
      hint_rows(permission_hint(modal, fitted), base::saturating_sub(area.width, 1)).size();
  if (decision_inner(area, hint_row_count).height != decision_inner(area, 1).height) fitted = fit_for(hint_row_count);
  modal.command_window = fitted.command_window;
  modal.command_max_scroll = fitted.command_max_scroll;
  const term::Rect inner = decision_frame(area, buf, permission_hint(modal, fitted));
  if (inner.empty()) return;
  buf.set_lines(inner, fitted.lines);
}

}  // namespace tevra::tui
