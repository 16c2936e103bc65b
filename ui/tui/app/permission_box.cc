/*
 * Turns an agent's permission request into a box of answers and sends exactly one decision back
 * for the answer chosen. A request becomes option rows when it arrives and is then shown, or
 * queued behind the box already open. Each draw wraps the request and answers, fits them to the
 * pane and records in the modal's mutable fields what that frame showed. The key handler reads
 * those fields, so keys act on the last frame drawn, and approving stays locked until the request
 * has been seen. Answering closes the box, replies, and brings up the next queued request.
 */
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
#include "ui/tui/app/box_key_helpers.h"
#include "ui/tui/app/keys.h"
#include "ui/tui/app/transcript_writer.h"
#include "ui/tui/render/line_builders.h"
#include "ui/tui/palette/palette.h"
#include "ui/tui/render/prompt_segments.h"
#include "ui/tui/render/text.h"
#include "ui/tui/render/tool_cells.h"

namespace tevra::tui::app {

namespace {

using ActionKind = PermissionAction::Kind;
namespace preview = protocol::preview;

// Starts with an empty payload; callers whose grant needs a folder, host, name or rule list fill
// it in on the action afterwards.
PermissionOption row(std::string label, ActionKind kind) {
  return PermissionOption{std::move(label), PermissionAction{kind, {}, {}, {}}};
}

// The text a suggested rule is shown by: "Bash(x)" as x; a trailing "*" as "以 `x` 开头".
std::string shown_rule(std::string_view rule) {
  std::string r(rule);
  // "Bash(git push*)" has 15 characters, so substr(5, 9) leaves "git push*", and the trailing star
  // then gives 以 `git push` 开头.
  if (r.starts_with("Bash(") && r.ends_with(")") && r.size() >= 6) r = r.substr(5, r.size() - 6);
  if (r.ends_with("*")) return "以 `" + clean_prompt_text(r.substr(0, r.size() - 1)) + "` 开头";
  return "`" + clean_prompt_text(r) + "`";
}

// Gives an empty string for a blank command, which the caller takes as a sign to offer no prefix
// row. For "  git status", i stops at 2 and j at 5, giving "git".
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
  // Allow-once goes in first and the refusal last in both exits. Other code relies on both places:
  // the sensitive-file case relabels the front row, and the drawing code takes the last row for
  // the refusal.
  std::vector<PermissionOption> out;
  out.push_back(row("同意", ActionKind::kAllowOnce));
  // A question no session grant can ever cover has no "don't ask again" to offer.
  if (request.always_asks) {
    out.push_back(row("拒绝，告诉我应该做什么（Esc）", ActionKind::kDeny));
    return out;
  }
  // A preview kind that matches no branch adds no row, leaving just allow-once and the refusal. A
  // return inside the visitor leaves only the lambda, so the refusal below is still appended.
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, preview::FileWrite>) {
          std::string folder = std::filesystem::path(p.path).parent_path().string();
          // A bare name such as "notes.txt" has no parent path, so the grant is for ".";
          // "/a/b/c.txt" gives "/a/b".
          if (folder.empty()) folder = ".";
          PermissionOption o = row("同意，本次会话允许写入 " + clean_prompt_text(folder),
                                   ActionKind::kAllowWritesUnder);
          // The label holds the sanitized folder but the action keeps the raw one, because the
          // grant must name the real path and not its display form. The other rows split label and
          // payload the same way.
          o.action.text = folder;
          out.push_back(std::move(o));
          out.push_back(row("同意，本次会话接受所有工作区内编辑（acceptEdits 模式）", ActionKind::kAcceptEdits));
        } else if constexpr (std::is_same_v<P, preview::FileRead>) {
          // A read outside the workspace gets a session row only when the request suggests a
          // scope; without one there is no folder to grant.
          if (p.access == preview::ReadAccess::kOutsideWorkspace && p.scope_suggestion) {
            PermissionOption o = row("同意，本次会话允许读取 " + clean_prompt_text(*p.scope_suggestion),
                                     ActionKind::kAllowReadsUnder);
            o.action.text = *p.scope_suggestion;
            out.push_back(std::move(o));
          } else if (p.access == preview::ReadAccess::kSensitive) {
            // A sensitive file gets no session-wide row. The allow-once row itself is reworded to
            // name the file, and its action stays the same.
            out.front().label = "同意，读取 `" + clean_prompt_text(p.path) + "`（敏感文件）";
          }
        } else if constexpr (std::is_same_v<P, preview::Mcp>) {
          // Server "docs" with tool "search" becomes "mcp__docs__search", and that full name is
          // what the tool grant carries.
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
            // The label names at most five rules, while the action below takes the whole list.
            // Seven rules show five and then " 等"; this limit and the size test after the loop
            // must change together.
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
            // Used when the request suggests no rules. For "git status" the text is "Bash(git*)"
            // and the word is "git"; permission_reply builds the grant from the word.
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
  // Returning on an empty list also keeps the modulo below from dividing by zero.
  if (!app.permission_modal || app.permission_modal->options.empty()) return;
  const auto n = static_cast<std::int64_t>(app.permission_modal->options.size());
  // Signed arithmetic is needed because C++ remainders keep the sign of the dividend. With three
  // rows, moving up from 0 gives -1 % 3 = -1, which becomes 2 once n is added.
  const std::int64_t next = (static_cast<std::int64_t>(app.permission_modal->cursor) + delta) % n;
  app.permission_modal->cursor = static_cast<std::size_t>(next < 0 ? next + n : next);
}

protocol::Decision permission_reply(const PermissionAction& action) {
  namespace scope = protocol::scope;
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a new kind missing here.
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
  // Reached only by a value that is none of the enumerators; it is refused instead of granted.
  return protocol::Decision::deny();
}

std::optional<protocol::AgentCommand> permission_scope_command(const PermissionAction&) {
  // Row 9's rule belongs in the session's allow list (an AddAllow permission edit); the agent
  // does not serve permission edits yet, so nothing is sent until it does.
  return std::nullopt;
}

void push_rejected_tool_line(TuiApp& app, const protocol::PermissionRequest& request, const PermissionAction& chosen,
                             term::Terminal& terminal) {
  // Callers may pass whichever action was chosen; everything but a denial leaves the transcript
  // untouched.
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
  // The modal is moved out and the box closed before the reply goes out. The local copy keeps the
  // options, the reply channel and the request alive for the steps below, even after the next
  // request takes the slot.
  PermissionModal modal = std::move(*app.permission_modal);
  app.permission_modal.reset();
  // Denial is the starting value, so a missing index or one past the end refuses.
  PermissionAction action{ActionKind::kDeny, {}, {}, {}};
  if (index && *index < modal.options.size()) action = modal.options[*index].action;
  (void)modal.reply.send(permission_reply(action));
  if (denial_line) push_rejected_tool_line(app, modal.request, action, terminal);
  if (!app.waiting_permissions.empty()) {
    // Requests come up in arrival order. The promoted one has not been drawn, so its
    // approvals_offered is still false and Enter can only refuse it until a frame offers more.
    app.permission_modal = std::move(app.waiting_permissions.front());
    app.waiting_permissions.pop_front();
  }
  return permission_scope_command(action);
}

void permission_keys(TuiApp& app, KeyActions& actions, const term::KeyEvent& k) {
  using term::KeyCode;
  // Control must be down and Alt up; other modifiers are not looked at.
  const auto ctrl_char = [&](char32_t c) {
    return term::is_char(k, c) && (k.modifiers & term::keymod::kControl) != 0 &&
           (k.modifiers & term::keymod::kAlt) == 0;
  };
  auto answer = [&](std::optional<std::size_t> index) {
    if (auto scope = answer_permission(app, index, true, actions.terminal())) actions.send(std::move(*scope));
  };
  // Both Ctrl chords have to be matched before the no_modifiers test below, which drops every key
  // that still has a modifier.
  if (ctrl_char(U'c')) {
    handle_ctrl_c(app, actions);
    return;
  }
  // The box must be open here. Once answer() has run, this reference is stale, since the modal was
  // reset and another request may sit in its place, so nothing may be read through it afterwards.
  PermissionModal& modal = *app.permission_modal;
  if (ctrl_char(U'o')) {
    modal.command_expanded = !modal.command_expanded;
    // Each switch of view starts again at the top, so an offset from an earlier expanded view is
    // not carried over.
    modal.command_scroll = 0;
    return;
  }
  if (!term::no_modifiers(k)) return;
  // A page leaves out two rows of the window, the room for the rows that tell what lies above and
  // below. A window of 10 scrolls by 8; one of 3 or fewer, or none drawn yet, scrolls by 1.
  const std::size_t page = modal.command_window > 3 ? modal.command_window - 2 : 1;
  // The last frame drawn decides what Enter may give: without the approving rows, the refusal.
  const bool offered = modal.approvals_offered;
  switch (k.code) {
    case KeyCode::kUp:
      // While approving is locked the highlight is drawn on the refusal whatever the cursor says,
      // so moving the cursor would change something the user cannot see.
      if (offered) move_permission_cursor(app, -1);
      break;
    case KeyCode::kDown:
      if (offered) move_permission_cursor(app, 1);
      break;
    case KeyCode::kPageUp:
      // Taking the smaller of the two keeps the unsigned offset from wrapping: at scroll 5 with a
      // page of 8 it lands on 0.
      if (modal.command_expanded) modal.command_scroll -= std::min(modal.command_scroll, page);
      break;
    case KeyCode::kPageDown:
      // The limit comes from the last draw. At scroll 10 with a page of 8 and a limit of 12 it
      // stops at 12, so the next PgUp takes effect at once.
      if (modal.command_expanded)
        modal.command_scroll = std::min(modal.command_scroll + page, modal.command_max_scroll);
      break;
    case KeyCode::kEnter:
      // No index means denial. This branch is needed because the cursor may still be 0, the
      // allow-once row, while the refusal is the row shown highlighted.
      if (app.permission_modal->options.empty() || !offered) {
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
  // Dereferences the modal unchecked, so it may be called only while the box is open.
  return permission_block_height(*app.permission_modal, area.width);
}

void open_permission_box(TuiApp& app, protocol::PermissionRequest request,
                         async::OneShotSender<protocol::Decision> reply) {
  PermissionModal modal;
  // The options are built from the request before the next line moves it away.
  modal.options = permission_options(request);
  modal.request = std::move(request);
  modal.reply = std::move(reply);
  modal.guard = armed_decision_guard();
  if (app.permission_modal) {
    // A queued modal is complete, with its own options, reply channel and guard, so
    // answer_permission can promote it by a plain move.
    app.waiting_permissions.push_back(std::move(modal));
  } else {
    app.permission_modal = std::move(modal);
  }
}

}  // namespace tevra::tui::app

namespace tevra::tui {

namespace {

// What a short permission box keeps longest: every answer, then the question; the request is
// the part that scrolls.
namespace perm_rank {
// Lower values are kept longer. kTitle and kBlank must stay the two highest, since
// permission_block_fits counts everything from kTitle up as spare.
constexpr std::uint8_t kHighlighted = 0, kOption = 1, kQuestion = 2, kHeader = 3, kField = 4, kDetail = 5, kTitle = 6,
                       kBlank = 7;
}  // namespace perm_rank

// A run of text in one style, part of a row that wraps.
struct Run {
  std::string text;
  term::Style style;
};

// The rows of one line of the request: `lead` (an indent, a label, a prompt) on the first row,
// blanks of its width on the others, the runs wrapped in the room that leaves, never cut.
void push_wrapped(std::vector<RankedLine>& out, const std::string& lead, const term::Style& lead_style,
                  const std::vector<Run>& runs, std::size_t inner_width, std::uint8_t rank) {
  std::string text;
  std::vector<StyleRange> styles;
  for (const Run& r : runs) {
    // The runs are joined into one text so that wrapping can break anywhere, and their styles are
    // kept as byte ranges. Runs "path: " and "/a" give the ranges 0 to 6 and 6 to 8.
    styles.push_back(StyleRange{text.size(), text.size() + r.text.size(), r.style});
    text += r.text;
  }
  const std::size_t lead_width = base::display_width(lead);
  // An inner width of 40 with a lead of 4 leaves 36. The floor of 1 keeps the room above zero when
  // the lead is as wide as the box.
  const std::size_t room = std::max<std::size_t>(base::saturating_sub(inner_width, lead_width), 1);
  std::vector<LineRange> pieces = wrap_to_width(text, room);
  // Empty text still gets one row, so its lead is drawn and the item does not vanish.
  if (pieces.empty()) pieces.push_back(LineRange{0, 0});
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    term::Line line;
    line.spans.emplace_back(i == 0 ? lead : std::string(lead_width, ' '), lead_style);
    for (term::Span& span : styled_spans_for_range(text, pieces[i].start, pieces[i].end, term::Style{}, styles, {}))
      line.spans.push_back(std::move(span));
    // The last two values mark the row as part of the request and tell whether it continues the
    // line above. fit_permission_lines splits the rows by the first and finds where lines begin by
    // the second.
    out.push_back({std::move(line), rank, false, true, i > 0});
  }
}

term::Color body_text_colour(bool light) {
  return light ? term::Color::rgb(23, 24, 26) : term::Color::rgb(224, 226, 229);
}

// The request's rows of one body item, wrapped at the inner width.
void push_body_rows(std::vector<RankedLine>& out, const PermissionBodyItem& item, std::size_t inner_width, bool light) {
  const term::Style text = term::Style{}.set_fg(body_text_colour(light));
  const term::Style grey = term::Style{}.set_fg(term::Color::rgb(140, 142, 146));
  if (const auto* t = std::get_if<body_item::Title>(&item)) {
    std::vector<Run> runs{{clean_one_line(t->title), term::Style(text).add(term::mods::kBold)}};
    if (t->warning) {
      const term::Color c = t->strong ? term::Color::rgb(237, 193, 71)
                                      : (light ? term::Color::rgb(217, 69, 0) : term::Color::rgb(241, 137, 89));
      // The warning is a second run on the title's line and not a row of its own, so it wraps with
      // the title and counts among the rows that must be seen before approving.
      runs.push_back({"  ⚠ " + clean_one_line(*t->warning), term::Style{}.set_fg(c).add(term::mods::kBold)});
    }
    push_wrapped(out, "  ", term::Style{}, runs, inner_width, perm_rank::kHeader);
  } else if (const auto* f = std::get_if<body_item::Field>(&item)) {
    // The label goes with the value it names, so a narrow box keeps the two together.
    push_wrapped(out, "    ", term::Style{},
                 {{clean_one_line(f->label) + ": ", grey}, {clean_one_line(f->value), text}}, inner_width,
                 perm_rank::kField);
  } else if (const auto* c = std::get_if<body_item::Continuation>(&item)) {
    push_wrapped(out, "      ", term::Style{}, {{clean_one_line(c->text), text}}, inner_width, perm_rank::kDetail);
  } else if (const auto* cmd = std::get_if<body_item::Command>(&item)) {
    push_wrapped(out, "    " + clean_one_line(cmd->prefix), grey, {{clean_one_line(cmd->text), text}}, inner_width,
                 perm_rank::kField);
  }
}

// An answer's rows: its label wrapped under the bar's indent; the highlighted one is a bar.
void push_option_rows(std::vector<RankedLine>& out, std::string_view label, bool selected, int index,
                      std::size_t inner_width, bool light, bool muted) {
  // Two columns go to the bar's indent, with at least one left for text.
  const std::size_t room = std::max<std::size_t>(base::saturating_sub(inner_width, 2), 1);
  std::vector<LineRange> pieces = wrap_to_width(label, room);
  if (pieces.empty()) pieces.push_back(LineRange{0, 0});
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = label.substr(pieces[i].start, pieces[i].end - pieces[i].start);
    term::Line line = option_row(piece, selected, inner_width, light);
    if (muted && !selected)
      for (term::Span& span : line.spans) span.style = palette::fg(palette::kMuted);
    RankedLine ranked{std::move(line), selected ? perm_rank::kHighlighted : perm_rank::kOption, false};
    // Every wrapped row of an answer carries the same index, so fitting can count and remove the
    // answer as a whole.
    ranked.option = index;
    out.push_back(std::move(ranked));
  }
}

}  // namespace

// The order is title, blank, request, blank, question, answers. The request's rows must stay
// together, because fit_permission_lines remembers a single position for them.
std::vector<RankedLine> permission_block_lines(const app::PermissionModal& modal, std::size_t inner_width, bool light) {
  std::vector<RankedLine> out;
  // A background agent's request names the agent, as its transcript line does.
  const auto& agent = modal.request.agent;
  const std::string title = agent ? "权限请求 · Agent(" + std::string(base::trim_ws(clean_prompt_text(agent->label))) +
                                        ")"
                                  : std::string("权限请求");
  out.push_back({block_title_line(title, light), perm_rank::kTitle, false});
  out.push_back({term::Line(), perm_rank::kBlank, false});
  for (const PermissionBodyItem& item : permission_body_rows(modal.request))
    push_body_rows(out, item, inner_width, light);
  out.push_back({term::Line(), perm_rank::kBlank, false});
  out.push_back({block_title_line("是否继续？", light), perm_rank::kQuestion, false});
  const bool offered = modal.approvals_offered;
  // With no options this is 0 and goes unused, as the loop below does not run.
  const std::size_t last = modal.options.empty() ? 0 : modal.options.size() - 1;
  for (std::size_t i = 0; i < modal.options.size(); ++i) {
    // While approving waits, the highlight stays on the refusal and the other rows are dimmed.
    const bool selected = offered ? i == modal.cursor : i == last;
    push_option_rows(out, clean_prompt_text(modal.options[i].label), selected, static_cast<int>(i), inner_width, light,
                     !offered && i != last);
  }
  return out;
}

FittedPermission fit_permission_lines(std::vector<RankedLine> lines, std::size_t height, std::size_t, bool,
                                      CommandView view) {
  FittedPermission fit;
  std::vector<term::Line> cmd;
  std::vector<bool> cmd_starts;       // the row begins a line of the request
  std::optional<std::size_t> cmd_at;  // where the request's rows go, counted in the other lines
  std::vector<RankedLine> rest;
  int last_option = -1;
  for (RankedLine& l : lines) {
    last_option = std::max(last_option, l.option);
    if (l.command) {
      // Only the first request row sets the position. With the title and a blank ahead of it that
      // is 2, and the request goes back in before rest[2].
      if (!cmd_at) cmd_at = rest.size();
      cmd_starts.push_back(!l.continued);
      cmd.push_back(std::move(l.line));
    } else {
      rest.push_back(std::move(l));
    }
  }
  // Counted here because cmd is moved into decided_window further down.
  fit.body_rows = cmd.size();
  const auto answer_rows = [&](bool deny_only) {
    return static_cast<std::size_t>(std::count_if(rest.begin(), rest.end(), [&](const RankedLine& l) {
      return l.option >= 0 && (!deny_only || l.option == last_option);
    }));
  };
  // The approving answers need a row of the request beside them; else only the refusal stays.
  const std::size_t need_body = cmd.empty() ? 0 : 1;
  // Three one-row answers and a request need a height of 4: at 4 all answers stay, at 3 only the
  // refusal does. The last condition leaves the flag false when removing the other answers would
  // free no row.
  fit.deny_only = last_option >= 0 && answer_rows(false) + need_body > height && answer_rows(true) < answer_rows(false);
  std::vector<bool> removed(rest.size(), false);
  if (fit.deny_only) {
    for (std::size_t i = 0; i < rest.size(); ++i)
      if (rest[i].option >= 0 && rest[i].option != last_option) removed[i] = true;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) kept += removed[i] ? 0 : 1;
  std::size_t cmd_rows = cmd.size();
  // With height 10, seven other lines and eight request rows, need is 5. Two blanks and the title
  // go, leaving 2, and the request shrinks from eight rows to six beside the question and three
  // answers.
  std::size_t need = kept + cmd_rows > height ? kept + cmd_rows - height : 0;
  // The other lines go least important first, the last line of a rank first.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < rest.size(); ++i)
    if (!removed[i]) order.push_back(i);
  // Within a rank the later line sorts first, so a wrapped answer loses its tail before its head.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (rest[a].rank != rest[b].rank) return rest[a].rank > rest[b].rank;
    return a > b;
  });
  std::size_t next = 0;
  // `next` is shared between the calls, so each one resumes where the last stopped, and dropping
  // ends as soon as nothing more is needed.
  auto drop_down_to = [&](std::uint8_t rank) {
    while (need > 0 && next < order.size() && rest[order[next]].rank >= rank) {
      removed[order[next++]] = true;
      --need;
    }
  };
  auto shrink_command_to = [&](std::size_t floor) {
    // The floor is capped at the request's own size, so a two-row request is not treated as owing
    // three rows.
    floor = std::min(floor, cmd.size());
    if (need == 0 || cmd_rows <= floor) return;
    const std::size_t s = std::min(need, cmd_rows - floor);
    cmd_rows -= s;
    need -= s;
  };
  // The order of these steps is the priority: blanks and title go first, then the request down to
  // three rows, then the question, then the rest of the request. Answer lines go only after that,
  // the highlighted one last.
  drop_down_to(perm_rank::kTitle);
  shrink_command_to(3);
  drop_down_to(perm_rank::kQuestion);
  shrink_command_to(1);
  shrink_command_to(0);
  drop_down_to(perm_rank::kHighlighted);
  // The window gets the row count settled above, so the steps before it must be finished first.
  DecidedWindow window = decided_window(std::move(cmd), cmd_starts, cmd_rows, view.expanded, view.scroll);
  fit.shown = std::move(window.shown);
  fit.command_hidden = window.hidden;
  fit.command_window = window.window;
  fit.command_max_scroll = window.max_scroll;
  std::vector<term::Line> shown_cmd = std::move(window.lines);
  auto put_command = [&] {
    for (term::Line& l : shown_cmd) fit.lines.push_back(std::move(l));
  };
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // The request goes back at its remembered place even when the line that stood there was
    // removed.
    if (cmd_at && *cmd_at == i) put_command();
    if (!removed[i]) fit.lines.push_back(std::move(rest[i].line));
  }
  // Covers a request with no other line after it, a position the loop never reaches.
  if (cmd_at && *cmd_at == rest.size()) put_command();
  if (fit.lines.size() > height) fit.lines.resize(height);
  return fit;
}

std::string permission_hint(const app::PermissionModal& modal, const FittedPermission& fitted, bool message) {
  std::string hint = app::typed_ahead_note(modal.guard, message);
  // Tested first because a box that is too small also has approvals locked; growing the window is
  // then the step the user has to take.
  if (fitted.deny_only) {
    hint += "窗口太小，放大后才能同意   拒绝 Enter/Esc";
  } else if (!modal.approvals_offered) {
    hint += "看完整个请求后才能同意   拒绝 Enter/Esc";
  } else {
    hint += "移动 ↑/↓   确认 Enter   拒绝 Esc";
  }
  if (modal.command_expanded) {
    // Scroll keys are named only when the expanded request has somewhere to scroll.
    if (fitted.command_max_scroll > 0) hint += "   滚动 PgUp/PgDn";
    hint += "   收起 Ctrl+O";
  } else if (fitted.command_hidden > 0) {
    hint += "   完整命令 Ctrl+O";
  }
  return hint;
}

std::uint16_t permission_block_height(const app::PermissionModal& modal, std::size_t width) {
  // Colours do not matter here, so the theme is passed as false; only the number of lines is used.
  // The 4 taken from the width is the frame's columns, the 4 added is its rows.
  const std::size_t h = permission_block_lines(modal, base::saturating_sub(width, 4), false).size() + 4;
  return static_cast<std::uint16_t>(std::min<std::size_t>(h, 65535));
}

bool permission_block_fits(const app::PermissionModal& modal, std::size_t width, std::uint16_t rows) {
  const auto lines = permission_block_lines(modal, base::saturating_sub(width, 4), false);
  const auto spare = static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [](const RankedLine& l) { return l.rank >= perm_rank::kTitle; }));
  // The title and two blanks are spare, so a block of 12 lines counts 9 and fits in 13 rows or
  // more.
  return lines.size() - spare + 4 <= rows;
}

void render_permission_block(term::Rect area, term::Buffer& buf, const app::TuiApp& app) {
  if (!app.permission_modal || area.empty()) return;
  const app::PermissionModal& modal = *app.permission_modal;
  const bool message = app::message_waits(app, modal.guard);
  // The hint says whether the request was cut short, so the lines are fitted before the frame; a
  // hint that needs more rows than the box left it is fitted for once more.
  auto fit_for = [&](std::size_t hint_row_count) {
    const term::Rect inner_area = decision_inner(area, hint_row_count);
    return fit_permission_lines(permission_block_lines(modal, inner_area.width, app.light_theme), inner_area.height,
                                inner_area.width, app.light_theme, {modal.command_expanded, modal.command_scroll});
  };
  // The hint depends on the fit, and the fit on how many rows the hint takes. The first pass
  // assumes one hint row; the second runs only if the real count changes the inner height.
  FittedPermission fitted = fit_for(1);
  const std::size_t hint_row_count =
      hint_rows(permission_hint(modal, fitted, message), base::saturating_sub(area.width, 1)).size();
  if (decision_inner(area, hint_row_count).height != decision_inner(area, 1).height) fitted = fit_for(hint_row_count);

  // What this frame shows of the request is seen from now on; approving is offered once all of
  // it has been, and while the answers fit beside it.
  modal.sight.note(decision_inner(area, hint_row_count).width, fitted.body_rows, fitted.shown);
  // Uses the fit just made and the rows noted so far, this frame's included, so a request shown
  // whole can be approved from its first frame.
  const bool offered = !fitted.deny_only && modal.sight.all && decision_inner(area, hint_row_count).height > 0 &&
                       !modal.options.empty();
  modal.too_small = fitted.deny_only;
  if (offered != modal.approvals_offered) {
    // The rows change with what is offered: laid out again (what was drawn stays seen). The
    // highlight stays on the refusal the frames before showed it on.
    if (offered && modal.drawn && !modal.options.empty()) modal.cursor = modal.options.size() - 1;
    // Must be set before the new fit, since both the option rows and the hint read it.
    modal.approvals_offered = offered;
    fitted = fit_for(hint_rows(permission_hint(modal, fitted, message), base::saturating_sub(area.width, 1)).size());
  }
  // Stored from the final fit, so that PgUp and PgDn move by what is really on screen.
  modal.command_window = fitted.command_window;
  modal.command_max_scroll = fitted.command_max_scroll;
  // Set after the cursor test above, so a first frame that already offers approving leaves the
  // cursor on allow-once; only a box that showed the refusal highlighted before keeps it there.
  modal.drawn = true;
  const term::Rect inner = decision_frame(area, buf, permission_hint(modal, fitted, message));
  if (inner.empty()) return;
  buf.set_lines(inner, fitted.lines);
}

}  // namespace tevra::tui

namespace tevra::tui::app {

// The rows, keys and guard entries dereference the modal without a test, so they depend on `open`
// having returned true; the draw entry checks for itself.
constinit const Box kPermissionBox{
    .name = "permission",
    .draw_rank = 1,
    .key_rank = 4,
    .covers_composer = true,
    .open = [](const TuiApp& app) { return app.permission_modal.has_value(); },
    .rows = permission_box_rows,
    .draw = [](term::Rect area, term::Frame& frame,
               TuiApp& app) { render_permission_block(area, frame.buffer(), app); },
    .keys = takes_every_key<permission_keys>,
    .guard = [](TuiApp& app) -> DecisionKeyGuard* { return &app.permission_modal->guard; },
    .key_use =
        [](const TuiApp&, const term::KeyEvent& key) {
          // Moving the highlight counts as picking, while scrolling or unfolding the request is
          // only viewing. Enter and Esc fall through to kNone.
          if (is_key(key, term::KeyCode::kUp) || is_key(key, term::KeyCode::kDown)) return BoxKeyUse::kPick;
          const bool view = is_key(key, term::KeyCode::kPageUp) || is_key(key, term::KeyCode::kPageDown) ||
                            (term::is_char(key, U'o') && key.modifiers == term::keymod::kControl);
          return view ? BoxKeyUse::kView : BoxKeyUse::kNone;
        },
};

}  // namespace tevra::tui::app
