/*
 * Lays out and draws a plan that waits for the user's answer, turns keys into that answer, and
 * does the same for an agent's request to enter plan mode. The state lives in TuiApp: opening a
 * box stores a one-shot reply, and answering moves that reply out, so it is sent at most once.
 * Drawing also feeds the keys: each frame of the plan box stores whether approval is offered and
 * how far the plan scrolls, and the next key reads those values. Choosing to refuse a plan only
 * hides its box; the reply then waits until submit_plan_feedback brings the text.
 */
#include "ui/tui/app/plan_box.h"

#include <algorithm>

#include "core/base/saturating.h"
#include "core/base/utf8.h"
#include "ui/term/wrap.h"
#include "ui/tui/app/app.h"
#include "ui/tui/app/box_key_helpers.h"
#include "ui/tui/app/decision_frame.h"
#include "ui/tui/app/decision_guard.h"
#include "ui/tui/app/keys.h"
#include "ui/tui/app/transcript_lines.h"
#include "ui/tui/app/transcript_writer.h"
#include "ui/tui/render/markdown.h"
#include "ui/tui/palette/palette.h"
#include "ui/tui/render/prompt_segments.h"
#include "ui/tui/render/text.h"

namespace tevra::tui::app {

namespace {

using term::KeyCode;
using term::KeyEvent;

// Limits feedback on a plan mode request, both as sent to the agent and as printed in the
// transcript. Feedback on a plan itself is not cut here.
constexpr std::size_t kPlanFeedbackChars = 500;

constexpr term::Color kGrey = term::Color::rgb(140, 142, 146);

// Repeats a whole string, because the rule character "─" takes several bytes and the fill
// constructor of std::string repeats a single char.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// One cleaned line per line of a model text.
std::vector<std::string> split_reason(std::string_view text) {
  std::vector<std::string> out;
  for (std::string& l : clean_lines(text, false)) {
    tabs_to_spaces(l);
    out.push_back(strip_bidi_controls(l));
  }
  return out;
}

}  // namespace

// Lays the plan out as markdown with a one-column left margin. When starts is given, it receives
// one flag per row, true where the row begins a line of the rendered text and false where it
// continues a wrapped one. A blank plan returns no rows and leaves starts untouched, so pass an
// empty vector.
std::vector<term::Line> plan_rows(std::string_view plan, std::size_t width, bool light, std::vector<bool>* starts) {
  std::vector<term::Line> out;
  if (base::trim_ws(plan).empty()) return out;
  // One column goes to the margin; widths 0 and 1 still give an inner width of 1.
  const std::size_t inner = std::max<std::size_t>(width, 2) - 1;
  const MarkdownRender md = render_markdown(plan, inner);
  std::vector<StyleRange> styles;
  for (const MarkdownSpan& s : md.spans)
    styles.push_back(StyleRange{s.start, s.end, span_style_for_kind(s.kind, light)});
  const std::vector<LineRange> ranges = wrap_to_width(md.text, inner);
  out = render_assistant_lines(md.text, ranges, md.links, styles, true, light);
  // A leading span of exactly two spaces shrinks to one, matching the single column taken off the
  // width above.
  for (term::Line& l : out)
    if (!l.spans.empty() && l.spans.front().content == "  ") l.spans.front().content = " ";
  if (starts) {
    starts->clear();
    for (std::size_t i = 0; i < out.size(); ++i) {
      // If "ab cd\nef" wraps into rows starting at 0, 3 and 6, the flags are true, false, true:
      // offset 3 follows a space and offset 6 a line break. A row without a range counts as a
      // start.
      const std::size_t at = i < ranges.size() ? ranges[i].start : 0;
      starts->push_back(at == 0 || md.text[at - 1] == '\n');
    }
  }
  return out;
}

// Takes over the reply and resets everything a previous plan left behind. A new field that belongs
// to one plan must be reset here too. Approval starts out not offered, so Enter can't approve
// before a frame has been drawn that offers it.
void open_plan_box(TuiApp& app, std::string plan, async::OneShotSender<protocol::PlanDecision> reply) {
  app.pending_decision = PendingDecision::kPlan;
  app.plan_reply = std::move(reply);
  app.plan_box_shown = true;
  app.plan_choice = 0;
  app.plan_guard = armed_decision_guard();
  app.plan_text = std::move(plan);
  app.plan_printed = false;
  app.plan_expanded = false;
  app.plan_scroll = 0;
  app.plan_sight = DecisionSight{};
  app.plan_offered = false;
}

// Prints the plan to the transcript once per opened plan, even when the user refuses, reopens the
// box with Esc and presses Enter again. The callback keeps its own copy of the text, so a later
// plan replacing plan_text doesn't change it.
void record_plan(TuiApp& app, term::Terminal& terminal) {
  if (app.plan_printed) return;
  app.plan_printed = true;
  push_notice_layout(
      app, [plan = app.plan_text](std::uint16_t w, bool light) { return plan_box_lines(plan, w, light); }, terminal);
}

void open_plan_mode_request(TuiApp& app, std::string reason, async::OneShotSender<protocol::PlanDecision> reply) {
  app.pending_decision = PendingDecision::kPlanMode;
  app.plan_mode_reason = std::move(reason);
  app.plan_mode_reply = std::move(reply);
  app.plan_mode_guard = armed_decision_guard();
}

// Handles one key for the plan box. While the box is hidden only Esc does something: it shows the
// box again. Digits and arrows just move the highlight; Enter is what answers.
void plan_box_keys(TuiApp& app, KeyActions& actions, const KeyEvent& k) {
  if (app.pending_decision != PendingDecision::kPlan) return;
  if (!app.plan_box_shown) {
    if (is_key(k, KeyCode::kEsc)) app.plan_box_shown = true;
    return;
  }
  // The last frame drawn decides what Enter may give: without approving, the feedback.
  const bool offered = app.plan_offered;
  // A page is two rows less than the window, so 16 rows scroll by 14; a window of three rows or
  // fewer still moves by one.
  const std::size_t page = app.plan_window > 3 ? app.plan_window - 2 : 1;
  if (is_ctrl_c_without_alt(k)) {
    handle_ctrl_c(app, actions);
  } else if (k.code == KeyCode::kChar && k.ch == U'o' && k.modifiers == term::keymod::kControl) {
    app.plan_expanded = !app.plan_expanded;
    // Both views start from the top after a switch, so an offset from one is never applied to the
    // other.
    app.plan_scroll = 0;
  } else if (is_key(k, KeyCode::kPageUp)) {
    if (app.plan_cut && !app.plan_expanded) app.plan_expanded = true;
    // Subtracting at most the current offset stops at zero instead of wrapping the unsigned value.
    app.plan_scroll -= std::min(app.plan_scroll, page);
  } else if (is_key(k, KeyCode::kPageDown)) {
    if (app.plan_cut && !app.plan_expanded) app.plan_expanded = true;
    app.plan_scroll = std::min(app.plan_scroll + page, app.plan_max_scroll);
  } else if (is_letter(k, U'1')) {
    // Approval can't be highlighted until it is offered, while 2 always works.
    if (offered) app.plan_choice = 0;
  } else if (is_letter(k, U'2')) {
    app.plan_choice = 1;
  } else if (is_key(k, KeyCode::kUp) || is_key(k, KeyCode::kDown) || is_letter(k, U'j') || is_letter(k, U'k')) {
    if (offered) app.plan_choice = app.plan_choice == 0 ? 1 : 0;
  } else if (is_key(k, KeyCode::kEnter)) {
    // Recorded before the reply goes out and for either answer, so the plan stays in the
    // transcript once its box is gone.
    record_plan(app, actions.terminal());
    if (app.plan_choice == 0 && offered) {
      if (app.plan_reply) {
        // The sender leaves the app before it is used, so nothing can find it there and answer a
        // second time.
        auto reply = std::move(*app.plan_reply);
        app.plan_reply.reset();
        // An approved plan ends plan mode: the agent leaves it, and so do the mode label and Shift+Tab.
        if (reply.send(protocol::PlanDecision::approve())) app.plan_mode = false;
      }
      // The decision ends even if the send fails; only plan_mode depends on delivery.
      app.pending_decision = PendingDecision::kNone;
      app.plan_box_shown = false;
    } else {
      // The decision and its reply stay pending while the feedback is typed, which is what lets
      // Esc bring the box back.
      app.plan_box_shown = false;
    }
  }
}

// Gives the height the box would like: a plan of 30 rows asks for 40. The cap keeps the cast from
// wrapping, as 70010 rows would otherwise become 4474.
std::uint16_t plan_box_rows(const TuiApp& app, term::Rect area) {
  // The question, the plan between two blank rows, the answers, the frame, the hint and a free row.
  const std::size_t plan = plan_rows(app.plan_text, base::saturating_sub(area.width, 4), app.light_theme).size();
  return static_cast<std::uint16_t>(std::min<std::size_t>(plan + 10, 65535));
}

// Sends the typed text as the refusal of the pending plan. False means no plan reply was waiting
// and nothing changed; true means the text was used up, even if the receiver was already gone.
// Text that is blank after trimming still refuses.
bool submit_plan_feedback(TuiApp& app, std::string_view text) {
  if (!app.plan_reply) return false;
  auto reply = std::move(*app.plan_reply);
  app.plan_reply.reset();
  app.pending_decision = PendingDecision::kNone;
  app.plan_box_shown = false;
  const std::string feedback(base::trim_ws(text));
  (void)reply.send(protocol::PlanDecision::reject(feedback));
  return true;
}

// Builds the transcript's copy of the plan, between a titled rule and a closing one and without
// side borders. The minimum width of 12 keeps the subtraction for the title's rule positive.
std::vector<term::Line> plan_box_lines(std::string_view plan, std::uint16_t width, bool light_theme) {
  const std::size_t w = std::max<std::size_t>(width, 12);
  const term::Style grey = term::Style{}.set_fg(kGrey);
  std::vector<term::Line> out;
  term::Line title;
  title.spans.emplace_back("─ ", grey);
  title.spans.emplace_back("My plan", term::Style{}.add(term::mods::kBold));
  title.spans.emplace_back(" ", grey);
  // The title before this rule takes 10 columns (2 + 7 + 1), so at width 80 the rule is 70 long
  // and ends at the edge.
  title.spans.emplace_back(repeat("─", w - 10), grey);
  out.push_back(std::move(title));
  out.emplace_back();
  if (!base::trim_ws(plan).empty()) {
    const std::size_t inner = std::max<std::size_t>(w - 2, 1);
    const MarkdownRender md = render_markdown(plan, inner);
    std::vector<StyleRange> styles;
    for (const MarkdownSpan& s : md.spans)
      styles.push_back(StyleRange{s.start, s.end, span_style_for_kind(s.kind, light_theme)});
    auto lines = render_assistant_lines(md.text, wrap_to_width(md.text, inner), md.links, styles, true, light_theme);
    for (term::Line& l : lines) {
      if (!l.spans.empty() && l.spans.front().content == "  ") l.spans.front().content = " ";
      out.push_back(std::move(l));
    }
  }
  out.emplace_back();
  out.emplace_back(repeat("─", w), grey);
  return out;
}

std::vector<term::Line> plan_mode_request_lines(const TuiApp& app, std::uint16_t width) {
  if (app.pending_decision != PendingDecision::kPlanMode) return {};
  return plan_mode_box_lines(app.plan_mode_reason, width);
}

// Builds the plan mode request as a box open on the right: title rule, wrapped reason, key row or
// rows, bottom rule. The minimum width of 4 leaves at least two columns for text beside the
// border.
std::vector<term::Line> plan_mode_box_lines(std::string_view reason, std::uint16_t width) {
  const std::size_t w = std::max<std::size_t>(width, 4);
  const term::Style border = term::Style{}.set_fg(term::colors::kDarkGray);
  const term::Style bold = term::Style{}.add(term::mods::kBold);
  std::vector<term::Line> out;
  // The top rule runs to the region's edge; a title wider than the region is laid out as text.
  const std::string title = "┌─ Enter plan mode?";
  // The title is 19 columns wide, so the rule appears from width 21 on, where it is one dash long;
  // at width 40 it has 20.
  const std::size_t title_width = term::text_width(title);
  if (title_width + 2 <= w) {
    out.emplace_back(title + " " + repeat("─", w - title_width - 1), bold);
  } else {
    out.emplace_back(title, bold);
  }
  // The reason, laid out at the width inside the border.
  const std::size_t inner = w > 2 ? w - 2 : 1;
  for (const std::string& l : split_reason(reason)) {
    for (const LineRange& r : wrap_to_width(l, inner)) {
      term::Line line;
      line.spans.emplace_back("│ ", border);
      line.spans.emplace_back(l.substr(r.start, r.end - r.start));
      out.push_back(std::move(line));
    }
  }
  out.emplace_back("│", border);
  // The two keys on one row when they fit it, else a row each.
  struct Key {
    const char* key;
    term::Color color;
    const char* what;
  };
  const Key keys[] = {{"[Enter]", term::Color::rgb(131, 209, 151), " enter plan mode"},
                      {"[输入反馈]", term::Color::rgb(241, 137, 89), " 保持普通模式"}};
  const std::string gap = "   ";
  // Counts the border, the gap and both keys with their texts: 2 + 3 + 23 + 23 = 51 columns.
  // Anything narrower gets a row per key.
  std::size_t one_row = 2 + term::text_width(gap);
  for (const Key& k : keys) one_row += term::text_width(k.key) + term::text_width(k.what);
  // A row wider than the region breaks between words, its later rows inside the border too.
  auto push_row = [&](term::Line row) {
    bool first = true;
    for (term::Line& r : term::wrap_line(row, w, 2)) {
      // The border replaces the two leading blanks of a wrapped row, so the row keeps its width.
      if (!first && !r.spans.empty() && r.spans.front().content.starts_with("  ")) {
        r.spans.front().content.erase(0, 2);
        r.spans.insert(r.spans.begin(), term::Span("│ ", border));
      }
      first = false;
      out.push_back(std::move(r));
    }
  };
  term::Line row;
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    if (row.spans.empty()) row.spans.emplace_back("│ ", border);
    row.spans.emplace_back(keys[i].key, term::Style{}.set_fg(keys[i].color).add(term::mods::kBold));
    row.spans.emplace_back(keys[i].what);
    if (i + 1 == std::size(keys)) break;
    if (one_row <= w) {
      row.spans.emplace_back(gap);
    } else {
      push_row(std::move(row));
      // An empty row makes the next pass begin with the border again.
      row = term::Line();
    }
  }
  push_row(std::move(row));
  out.emplace_back("└" + repeat("─", w - 1), border);
  return out;
}

// Answers the plan mode request. No feedback approves, an empty string declines by key and sends a
// stock reason, and other text declines with that text. Returns true only if the agent got the
// answer.
bool answer_plan_mode_request(TuiApp& app, KeyActions& actions, std::optional<std::string> feedback) {
  if (app.pending_decision != PendingDecision::kPlanMode) return false;
  // Declined by a key rather than by a text: the agent hears why all the same.
  const bool by_key = feedback && feedback->empty();
  bool delivered = false;
  if (app.plan_mode_reply) {
    auto reply = std::move(*app.plan_mode_reply);
    app.plan_mode_reply.reset();
    if (!feedback) {
      delivered = reply.send(protocol::PlanDecision::approve()).has_value();
      // Plan mode is switched on only after delivery, so the label can't claim a mode the agent
      // never heard about.
      if (delivered) app.plan_mode = true;
    } else {
      const std::string text = by_key ? std::string(kPlanModeDeclined)
                                      : std::string(first_chars(*feedback, kPlanFeedbackChars));
      delivered = reply.send(protocol::PlanDecision::reject(text)).has_value();
    }
  }
  // The request is closed even when delivery failed; the transcript then gets no line, since no
  // choice took effect.
  app.pending_decision = PendingDecision::kNone;
  app.plan_mode_reason.clear();
  if (!delivered) return false;
  // The box leaves the screen; the transcript keeps what was chosen.
  const term::Style grey = term::Style{}.set_fg(term::colors::kGray);
  std::vector<term::Line> lines;
  if (!feedback) {
    lines.emplace_back("↳ 已进入计划模式", grey);
  } else if (by_key) {
    lines.emplace_back("↳ 保持普通模式", grey);
  } else {
    lines.emplace_back("↳ 保持普通模式，反馈：", grey);
    // Cut to the same length as the text sent, so the transcript shows what the agent received.
    for (const std::string& l : split_lines_plain(first_chars(*feedback, kPlanFeedbackChars)))
      lines.emplace_back("  " + clean_one_line(l));
  }
  push_notice_lines(app, std::move(lines), actions.terminal());
  return true;
}

void decline_plan_mode_request(TuiApp& app, KeyActions& actions) {
  (void)answer_plan_mode_request(app, actions, std::string());
}

// Only prints the refusal of a plan to the transcript; submit_plan_feedback is what sends it.
void show_plan_feedback(TuiApp& app, KeyActions& actions, std::string_view feedback) {
  std::vector<term::Line> lines;
  lines.emplace_back("↳ 已退回，反馈：", term::Style{}.set_fg(term::colors::kGray));
  for (const std::string& l : split_lines_plain(feedback)) lines.emplace_back("  " + clean_one_line(l));
  push_notice_lines(app, std::move(lines), actions.terminal());
}

}  // namespace tevra::tui::app

namespace tevra::tui {

// Draws the plan box and decides whether approval is offered. The hint's height changes the room
// for the plan, and the room changes the hint's text, so the layout is fitted several times before
// anything is drawn. The stored results steer the keys until the next frame.
void render_plan_decision_block(term::Rect area, term::Buffer& buf, app::TuiApp& app) {
  if (area.empty()) return;
  const bool light = app.light_theme;
  std::vector<bool> starts;
  const std::size_t inner_width = decision_inner(area, 1).width;
  std::vector<term::Line> plan = app::plan_rows(app.plan_text, inner_width, light, &starts);
  const std::size_t plan_total = plan.size();

  // The hint says what approving waits for, which depends on what fits: laid out for one row,
  // then again for the rows the hint takes.
  struct Fit {
    std::vector<term::Line> lines;
    DecidedWindow window;
    bool deny_only = false;
  };
  auto answers = [&](bool offered, bool deny_only) {
    std::vector<term::Line> out;
    const char* labels[] = {"同意", "拒绝并反馈"};
    // While approval isn't offered the highlight sits on the refusal, whatever plan_choice says,
    // which matches what Enter does then.
    const std::size_t choice = offered ? app.plan_choice : 1;
    for (std::size_t i = deny_only ? 1 : 0; i < 2; ++i) {
      // The refusal keeps its number 2 even when it stands alone, so the label agrees with the
      // key.
      const std::string number = std::to_string(i + 1);
      term::Line line;
      if (choice == i) {
        const term::Style bar = term::Style{}.set_fg(term::colors::kWhite).set_bg(palette::kAccentIndigo);
        line.spans.emplace_back("  " + number + ". ", bar);
        line.spans.emplace_back(labels[i], term::Style(bar).add(term::mods::kBold));
        pad_line_to_width(line, inner_width, bar);
      } else {
        line.spans.emplace_back("  ");
        line.spans.emplace_back(number + ". ", palette::fg(palette::kMuted));
        line.spans.emplace_back(labels[i], palette::fg(offered ? palette::strong_text(light) : palette::kMuted));
      }
      out.push_back(std::move(line));
    }
    return out;
  };
  // Shares out the height, answers first. With 20 rows and a 12-row plan, 18 remain after the
  // answers, 17 after the question and 15 after the blank rows, so the plan is shown whole. A
  // 30-row plan gets no blank rows and a window of 17.
  auto fit_in = [&](std::size_t height, bool offered) {
    Fit fit;
    // The answers stay; the plan needs a row beside the approving one, else only the feedback is
    // offered and the plan gets the rest.
    fit.deny_only = plan_total > 0 && height < 3;
    const std::vector<term::Line> rows = answers(offered && !fit.deny_only, fit.deny_only);
    std::size_t room = base::saturating_sub(height, rows.size());
    // With a plan present, the question needs three free rows, so at least two are left for the
    // plan after it.
    const bool question = room >= 1 + std::min<std::size_t>(plan_total, 1) + 1 || plan_total == 0;
    if (question) room -= 1;
    const bool blanks = room >= plan_total + 2;
    if (blanks) room -= 2;
    fit.window = decided_window(plan, starts, std::min(room, plan_total), app.plan_expanded, app.plan_scroll);
    if (question)
      fit.lines.emplace_back(
          truncate_to_width_ellipsis("计划已就绪，是否按计划执行？", base::saturating_sub(inner_width, 1)),
          palette::fg(palette::strong_text(light)));
    if (blanks) fit.lines.emplace_back();
    for (term::Line& l : fit.window.lines) fit.lines.push_back(std::move(l));
    if (blanks && plan_total > 0) fit.lines.emplace_back();
    for (const term::Line& l : rows) fit.lines.push_back(l);
    return fit;
  };
  // Words the hint for one particular fit, so it must be rebuilt whenever the fit or the offer
  // changes.
  auto hint_for = [&](const Fit& fit, bool offered) {
    std::string hint = app::typed_ahead_note(app.plan_guard, app::message_waits(app, app.plan_guard));
    if (fit.deny_only) {
      hint += "窗口太小，放大后才能同意   拒绝并反馈 Enter";
    } else if (!offered) {
      hint += "看完整个计划后才能同意   拒绝并反馈 Enter";
    } else {
      hint += "移动 ↑/↓   确认 Enter";
    }
    if (app.plan_expanded) {
      if (fit.window.max_scroll > 0) hint += "   滚动 PgUp/PgDn";
      hint += "   收起 Ctrl+O";
    } else if (fit.window.hidden > 0) {
      hint += "   完整计划 Ctrl+O";
    }
    return hint;
  };
  // Starts from the previous frame's offer; the layout is redone below only if this frame changes
  // it.
  bool offered = app.plan_offered;
  Fit fit = fit_in(decision_inner(area, 1).height, offered);
  std::size_t hint_count = hint_rows(hint_for(fit, offered), base::saturating_sub(area.width, 1)).size();
  fit = fit_in(decision_inner(area, hint_count).height, offered);
  // Notes the rows on screen before the offer is decided, so the frame that shows the last unseen
  // part can already offer approval.
  app.plan_sight.note(inner_width, plan_total, fit.window.shown);
  // Having seen the whole plan isn't enough: if the pane shrinks until only the refusal fits, the
  // offer is withdrawn. An empty plan has nothing to see and needs only the room.
  const bool now = !fit.deny_only && (app.plan_sight.all || plan_total == 0);
  if (now != offered) {
    // The highlight stays on the feedback, where the frames that offered no approving showed it.
    if (now && app.plan_guard.shown_at) app.plan_choice = 1;
    offered = now;
    app.plan_offered = now;
    // The new offer changes the hint's wording and maybe its row count, so this fits with the old
    // count, measures the new hint, then fits again.
    fit = fit_in(decision_inner(area, hint_count).height, offered);
    hint_count = hint_rows(hint_for(fit, offered), base::saturating_sub(area.width, 1)).size();
    fit = fit_in(decision_inner(area, hint_count).height, offered);
  }
  // These three are for plan_box_keys: whether paging must first open the full view, how far a
  // page moves, and where scrolling stops.
  app.plan_cut = fit.window.hidden > 0;
  app.plan_window = fit.window.window;
  app.plan_max_scroll = fit.window.max_scroll;
  const term::Rect inner = decision_frame(area, buf, hint_for(fit, offered));
  if (inner.empty()) return;
  buf.set_lines(inner, fit.lines);
}

}  // namespace tevra::tui

namespace tevra::tui::app {

namespace {

// Sorts keys into those that move the highlight and those that only change the view. Enter and
// Ctrl+C count as neither, and so does any key while the box is hidden. Keep it in step with
// plan_box_keys.
BoxKeyUse plan_key_use(const TuiApp& app, const term::KeyEvent& key) {
  if (!app.plan_box_shown) return BoxKeyUse::kNone;
  if (is_letter(key, U'1') || is_letter(key, U'2') || is_letter(key, U'j') || is_letter(key, U'k') ||
      is_key(key, KeyCode::kUp) || is_key(key, KeyCode::kDown))
    return BoxKeyUse::kPick;
  if (is_key(key, KeyCode::kPageUp) || is_key(key, KeyCode::kPageDown) ||
      (key.code == KeyCode::kChar && key.ch == U'o' && key.modifiers == term::keymod::kControl))
    return BoxKeyUse::kView;
  return BoxKeyUse::kNone;
}

}  // namespace

// Registers the plan box. Its guard is null while the box is hidden, so the guard for decision
// keys doesn't apply to the feedback being typed.
constinit const Box kPlanBox{
    .name = "plan decision",
    .draw_rank = 6,
    .key_rank = 6,
    .open = [](const TuiApp& app) { return app.pending_decision == PendingDecision::kPlan; },
    // Hidden while the composer takes the feedback; it still takes Esc, which shows it again.
    .hidden = [](const TuiApp& app) { return !app.plan_box_shown; },
    .rows = plan_box_rows,
    .draw = [](term::Rect area, term::Frame& frame,
               TuiApp& app) { render_plan_decision_block(area, frame.buffer(), app); },
    .keys =
        [](TuiApp& app, KeyActions& actions, const term::KeyEvent& key) {
          // Read before the key is handled, because Enter on the refusal hides the box; that same
          // Enter must still count as taken and not reach the composer.
          const bool was_shown = app.plan_box_shown;
          plan_box_keys(app, actions, key);
          // A hidden box passes the key on when it did not take it; the key that hides it stays.
          return was_shown || app.plan_box_shown || app.pending_decision != PendingDecision::kPlan;
        },
    .guard = [](TuiApp& app) -> DecisionKeyGuard* { return app.plan_box_shown ? &app.plan_guard : nullptr; },
    .key_use = plan_key_use,
};

}  // namespace tevra::tui::app
