/*
 * Turns a question form into ranked lines and draws them inside the decision frame. The renderer
 * takes the inner rectangle from the frame, builds the question page or the review page at that
 * width, and lets the ranks decide what is cut when the height is short. The pane's height is
 * counted separately from the same form, so a row added to a page must be added to that count too.
 */
#include "ui/tui/blocks/question_block.h"

#include <algorithm>

#include "core/base/utf8.h"
#include "ui/tui/app/decision_guard.h"
#include "ui/tui/render/palette.h"
#include "ui/tui/app/decision_frame.h"
#include "ui/tui/render/prompt_segments.h"
#include "core/base/saturating.h"
#include "ui/tui/render/text.h"

namespace tevra::tui {

namespace {

using app::QuestionForm;

term::Style bar_style() { return term::Style{}.set_fg(term::colors::kWhite).set_bg(palette::kAccentIndigo); }
term::Style bold(term::Style s) { return s.add(term::mods::kBold); }

// The states list may be shorter than the questions; a question without a state counts as
// unanswered.
bool form_answered(const QuestionForm& form, std::size_t i) { return i < form.states.size() && form.states[i].answered; }

term::Line header_line(const QuestionForm& form, bool review, bool light, std::size_t w) {
  std::vector<QuestionTab> tabs;
  for (std::size_t i = 0; i < form.questions.size(); ++i) tabs.push_back({form.questions[i].header, form_answered(form, i)});
  const bool only_multi = form.questions.size() == 1 && form.questions.front().multi_select;
  return question_tab_bar(tabs, form.index, only_multi, review, light, w);
}

// One numbered row: an option, or "Other" (its text given, with the cursor mark when typed in).
term::Line numbered_row(std::size_t number, bool multi, bool ticked, bool highlighted, const std::string& text,
                        bool muted_text, bool light) {
  const std::string num = std::to_string(number);
  term::Line line;
  // Each span of the highlighted row carries the bar's background, so no gap shows between number,
  // tick box and text. Padding to the full width is left to the callers.
  if (highlighted) {
    const term::Style bar = bar_style();
    line.spans.emplace_back("  " + num + ". ", bar);
    if (multi) {
      line.spans.emplace_back("[", bar);
      line.spans.emplace_back(ticked ? "✔" : " ", bold(bar));
      line.spans.emplace_back("] ", bar);
    }
    line.spans.emplace_back(text, bold(bar));
    return line;
  }
  line.spans.emplace_back("  ");
  line.spans.emplace_back(num + ". ", palette::fg(palette::kMuted));
  if (multi) {
    const term::Style bracket = palette::fg(palette::theme_muted(light));
    line.spans.emplace_back("[", bracket);
    if (ticked) {
      line.spans.emplace_back("✔", bold(palette::fg(palette::success_green(light))));
    } else {
      line.spans.emplace_back(" ");
    }
    line.spans.emplace_back("] ", bracket);
  }
  line.spans.emplace_back(text, palette::fg(muted_text ? palette::theme_muted(light) : palette::strong_text(light)));
  return line;
}

// Ranks decide what a short pane drops first: blank lines, then descriptions (the lowest
// first), then the tab bar; the highlighted row goes last, so the user always sees where they are.
constexpr std::uint8_t kBlank = 7, kDescription = 6, kHeader = 4, kRow = 3, kText = 2, kHighlight = 1;

// Needs form.index to name a question, which question_block_ranked_lines checks first. One cursor
// runs over all rows: with three options, 0 to 2 are the options, 3 is the typed row and 4 is
// Submit.
std::vector<RankedLine> question_page(const QuestionForm& form, std::size_t w, bool light) {
  std::vector<RankedLine> out;
  auto push = [&](term::Line line, std::uint8_t rank) { out.push_back({std::move(line), rank, false}); };
  const protocol::UserQuestion& q = form.questions[form.index];
  const std::size_t a = q.multi_select ? 6 : 2;
  push(header_line(form, false, light, w), kHeader);
  push(separator_line(w), kHeader);
  push(term::Line(), kBlank);
  std::vector<std::string> wrapped = wrap_question_text(q.question, base::saturating_sub(w, 1), kAllLines);
  // A question without text still gets one blank row.
  if (wrapped.empty()) wrapped.emplace_back();
  for (std::string& l : wrapped) push(term::Line(std::move(l), palette::fg(palette::strong_text(light))), kText);
  push(term::Line(), kBlank);
  for (std::size_t i = 0; i < q.options.size(); ++i) {
    const std::string num = std::to_string(i + 1);
    const std::string label = truncate_display_width(clean_prompt_text(q.options[i].label), base::saturating_sub(base::saturating_sub(w, num.size()), a));
    const bool highlighted = form.cursor == i;
    // Flags use the cursor's numbering, with the typed row's tick in slot n; an index past the end
    // of the list reads as not ticked.
    const bool ticked = q.multi_select && i < form.flags.size() && form.flags[i];
    term::Line line = numbered_row(i + 1, q.multi_select, ticked, highlighted, label, false, light);
    if (highlighted) pad_line_to_width(line, w, bar_style());
    push(std::move(line), highlighted ? kHighlight : kRow);
    const std::string description = collapse_whitespace(clean_prompt_text(q.options[i].description));
    // The indent of five leaves w - 5 columns for the text, 35 of 40. An option without a
    // description still takes this row, because question_block_rows counts two rows per option.
    push(term::Line("     " + truncate_display_width(description, base::saturating_sub(w, 5)), palette::fg(palette::theme_muted(light))),
         kDescription);
  }
  {
    const std::size_t n = q.options.size();
    const std::string num = std::to_string(n + 1);
    const bool highlighted = form.cursor == n;
    const std::string typed = clean_prompt_text(form.other_text);
    const bool placeholder = typed.empty();
    const std::size_t room = base::saturating_sub(base::saturating_sub(w, num.size() + a), highlighted ? 1 : 0);
    const std::string text = truncate_display_width(placeholder ? std::string("输入你的建议") : typed, room);
    const bool ticked = q.multi_select && n < form.flags.size() && form.flags[n];
    if (highlighted) {
      term::Line line = numbered_row(n + 1, q.multi_select, ticked, true, "", false, light);
      // numbered_row ends with a text span even when the text is empty. It is removed here so that
      // the cursor mark can go before the placeholder but after typed text.
      line.spans.pop_back();
      const term::Style cursor = bold(bar_style());
      if (placeholder) {
        line.spans.emplace_back("▌", cursor);
        line.spans.emplace_back(text, bar_style());
      } else {
        line.spans.emplace_back(text, bold(bar_style()));
        line.spans.emplace_back("▌", cursor);
      }
      pad_line_to_width(line, w, bar_style());
      push(std::move(line), kHighlight);
    } else {
      push(numbered_row(n + 1, q.multi_select, ticked, false, text, true, light), kRow);
    }
  }
  if (q.multi_select) {
    const bool highlighted = form.cursor == q.options.size() + 1;
    term::Line line;
    if (highlighted) {
      line.spans.emplace_back("  Submit", bold(bar_style()));
      pad_line_to_width(line, w, bar_style());
    } else {
      line.spans.emplace_back("  Submit", bold(palette::fg(palette::strong_text(light))));
    }
    push(std::move(line), highlighted ? kHighlight : kRow);
  }
  return out;
}

// Lists an answer row for each question that has a state, then the two actions. Both actions get
// the highlight rank, focused or not, so a short pane gives them up last.
std::vector<RankedLine> review_page(const QuestionForm& form, std::size_t w, bool light) {
  std::vector<RankedLine> out;
  auto push = [&](term::Line line, std::uint8_t rank) { out.push_back({std::move(line), rank, false}); };
  push(header_line(form, true, light, w), kHeader);
  push(separator_line(w), kHeader);
  push(term::Line(), kBlank);
  push(term::Line("确认你的答案：", bold(palette::fg(palette::strong_text(light)))), kText);
  push(term::Line(), kBlank);
  const std::size_t n = std::min(form.questions.size(), form.states.size());
  bool missing = false;
  std::size_t e = 0;
  std::vector<std::string> headers;
  for (std::size_t i = 0; i < form.questions.size(); ++i) {
    // Headers are cut to 12 columns, and the widest one left sets e, the width of the header
    // column.
    headers.push_back(truncate_display_width(clean_prompt_text(form.questions[i].header), 12));
    e = std::max(e, base::display_width(headers.back()));
  }
  for (std::size_t i = 0; i < n; ++i) missing = missing || !form.states[i].answered;
  if (missing) {
    push(term::Line("⚠  你尚未回答所有问题", palette::fg(palette::kAmber)), kText);
    push(term::Line(), kBlank);
  }
  // An answer starts after 5 + e columns: a space, two for the mark, the header column and a gap
  // of two. Two more stay free at the right, so w = 40 and e = 6 leave 40 - 13 = 27.
  const std::size_t answer_room = std::max<std::size_t>(base::saturating_sub(w, 5 + e + 2), 1);
  const term::Style muted = palette::fg(palette::theme_muted(light));
  for (std::size_t i = 0; i < n; ++i) {
    const bool answered = form.states[i].answered;
    term::Line line;
    line.spans.emplace_back(" ");
    if (answered) {
      line.spans.emplace_back("✓ ", palette::fg(palette::success_green(light)));
      line.spans.emplace_back(headers[i], bold(palette::fg(palette::strong_text(light))));
    } else {
      line.spans.emplace_back("☐ ", muted);
      line.spans.emplace_back(headers[i], muted);
    }
    // No header is wider than e, so the subtraction cannot wrap: a header of 4 columns with e = 6
    // gets 2 + 2 = 4 spaces.
    line.spans.emplace_back(std::string(e - base::display_width(headers[i]) + 2, ' '));
    line.spans.emplace_back(truncate_display_width(review_answer_text(form, i), answer_room),
                            answered ? term::Style{} : muted);
    push(std::move(line), kRow);
  }
  push(term::Line(), kBlank);
  push(option_row("提交", !form.review_focus, w, light), kHighlight);
  push(option_row("返回修改", form.review_focus, w, light), kHighlight);
  return out;
}

}  // namespace

// Reads the saved state of question i, not the form's live cursor and flags. An index outside
// either list reads as unanswered. Ticking A and C out of A, B and C gives "A, C".
std::string review_answer_text(const QuestionForm& form, std::size_t i) {
  if (i >= form.states.size() || i >= form.questions.size() || !form.states[i].answered) return "(未答)";
  const protocol::UserQuestion& q = form.questions[i];
  const app::QuestionState& st = form.states[i];
  const std::size_t n = q.options.size();
  std::vector<std::string> chosen;
  bool other = false;
  if (q.multi_select) {
    for (std::size_t k = 0; k < n; ++k)
      if (k < st.selected.size() && st.selected[k]) chosen.push_back(clean_prompt_text(q.options[k].label));
    // The typed answer counts when its slot is ticked, and also when the saved cursor rests on it
    // without a tick.
    other = (n < st.selected.size() && st.selected[n]) || st.cursor == n;
  } else if (st.cursor < n) {
    chosen.push_back(clean_prompt_text(q.options[st.cursor].label));
  } else {
    other = st.cursor == n;
  }
  if (other) {
    // Text made of blanks trims to nothing and is shown as the bare word, without brackets.
    const std::string typed = clean_prompt_text(base::trim_ws(st.other_text));
    chosen.push_back(typed.empty() ? std::string("其他") : "其他（" + typed + "）");
  }
  // Reached when a multi-select answer has nothing ticked, or when a single-choice cursor lies
  // beyond the typed row.
  if (chosen.empty()) return "(未选)";
  std::string text;
  for (std::size_t k = 0; k < chosen.size(); ++k) text += (k > 0 ? ", " : "") + chosen[k];
  return text;
}

namespace {

// The order of the tests matters: the review has its own keys, and the typing state comes before
// the list state because Esc then leaves the input, while in the list it cancels.
std::string question_keys(const QuestionForm& form) {
  if (form.review_shown) return "移动 ↑/↓   确认 Enter   返回 ←/Esc   取消 Ctrl+C";
  const bool several = form.questions.size() > 1;
  const bool multi = form.index < form.questions.size() && form.questions[form.index].multi_select;
  if (form.on_other) {
    if (several) return "输入建议中   退出输入 Esc   跨题 ←/→   下题 Enter/Tab   取消 Ctrl+C";
    if (multi) return "输入建议中   退出输入 Esc   确认 Enter   取消 Ctrl+C";
    return "输入建议中   退出输入 Esc   提交 Enter   取消 Ctrl+C";
  }
  if (multi) return several ? "移动 ↑/↓   勾选 Space   跨题 ←/→   下题 Enter/Tab   取消 Esc" : "移动 ↑/↓   勾选 Space   确认 Enter   取消 Esc";
  return several ? "移动 ↑/↓   跨题 ←/→   下题 Enter/Tab   取消 Esc" : "移动 ↑/↓   提交 Enter   取消 Esc";
}

}  // namespace

std::string question_hint(const QuestionForm& form) { return app::typed_ahead_note(form.guard) + question_keys(form); }

std::vector<RankedLine> question_block_ranked_lines(const QuestionForm& form, std::size_t w, bool light) {
  if (form.review_shown) return review_page(form, w, light);
  if (form.index >= form.questions.size()) return {};
  return question_page(form, w, light);
}

std::vector<term::Line> question_block_lines(const QuestionForm& form, std::size_t w, bool light) {
  std::vector<term::Line> out;
  for (RankedLine& l : question_block_ranked_lines(form, w, light)) out.push_back(std::move(l.line));
  return out;
}

// Counts the rows without building the pages. The question page has five fixed lines and the
// review eight, so the constants 9 and 12 both leave four rows for what surrounds the page. A
// one-line multi-select question with three options needs 1 + 6 + 1 + 9 = 17.
std::uint16_t question_block_rows(const app::TuiApp& app, term::Rect area) {
  if (!app.question_form) return 0;
  // Clamps before narrowing, as a count of 65,536 would otherwise wrap to 0.
  const auto sat16 = [](std::size_t v) { return static_cast<std::uint16_t>(std::min<std::size_t>(v, 65535)); };
  const auto& form = *app.question_form;
  if (form.review_shown) {
    bool missing = false;
    for (const auto& st : form.states) missing = missing || !st.answered;
    return sat16(form.questions.size() + (missing ? 2 : 0) + 12);
  }
  if (form.index >= form.questions.size()) return 0;
  const auto& q = form.questions[form.index];
  // Has to match the page, which wraps at its inner width less one: an area of 80 wraps at 75,
  // right for a frame that takes four columns.
  const std::size_t text_w = std::max<std::size_t>(area.width > 5 ? area.width - 5 : 0, 1);
  const std::size_t wrapped = wrap_question_text(q.question, text_w, kAllLines).size();
  // The submit row of a multi-select question needs its own row.
  return sat16(wrapped + 2 * q.options.size() + (q.multi_select ? 1 : 0) + 9);
}

void render_question_block(term::Rect area, term::Buffer& buf, app::TuiApp& app) {
  if (!app.question_form || area.empty()) return;
  const QuestionForm& form = *app.question_form;
  // Leaves before the frame is drawn, so a form without a page to show does not put an empty box
  // on the screen.
  if (!form.review_shown && form.index >= form.questions.size()) return;
  const term::Rect inner = decision_frame(area, buf, question_hint(form));
  if (inner.empty()) return;
  const std::vector<term::Line> lines =
      fit_ranked_lines(question_block_ranked_lines(form, inner.width, app.light_theme), inner.height, inner.width,
                       app.light_theme);
  buf.set_lines(inner, lines);
}

}  // namespace tevra::tui
