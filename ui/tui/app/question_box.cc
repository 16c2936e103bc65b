/*
 * Runs a form of questions in the bottom pane, from the request to the reply sent through its
 * one-shot sender. The form holds a working copy of the page on screen (cursor, ticks, free text)
 * beside a stored state per question; the copy must be stored before the page changes or before
 * the stored states are read. Keys lead through the pages to a review, or submit at once for a
 * lone single-choice question. Each draw records whether the pane had room for what an answer
 * rests on, and the answering keys obey that. Submitting and cancelling take the form out of the
 * app before they reply, so it is answered once.
 */
#include "ui/tui/app/question_box.h"

#include <algorithm>

#include "core/base/saturating.h"
#include "core/base/utf8.h"
#include "ui/tui/app/app.h"
#include "ui/tui/app/box_key_helpers.h"
#include "ui/tui/app/keys.h"
#include "ui/tui/app/transcript_writer.h"
#include "ui/tui/palette/palette.h"
#include "ui/tui/render/prompt_segments.h"
#include "ui/tui/render/text.h"

namespace tevra::tui::app {

namespace {

std::string trim_trailing_blanks(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

// Builds the form from a request and puts the first question on screen. The text is cleaned here,
// in place, so the labels shown and the labels sent back in the answer are the same strings.
QuestionForm new_question_form(protocol::UserQuestionRequest request,
                               async::OneShotSender<protocol::UserQuestionReply> reply) {
  QuestionForm form;
  form.reply = std::move(reply);
  form.request_id = std::move(request.request_id);
  for (auto& q : request.questions) {
    q.question = clean_prompt_lines(q.question);
    q.header = clean_prompt_text(q.header);
    for (auto& o : q.options) {
      o.label = clean_prompt_text(o.label);
      o.description = clean_prompt_text(o.description);
      if (o.preview) {
        std::string cleaned;
        for (const std::string& l : clean_lines(*o.preview, false)) {
          // The newline goes between lines and is added once there is text, so blank lines at the
          // top of a preview are dropped.
          if (!cleaned.empty()) cleaned += '\n';
          cleaned += strip_bidi_controls(l);
        }
        o.preview = std::move(cleaned);
      }
    }
    QuestionState st;
    // One flag per option and a last one for "Other": three options give four flags, with "Other"
    // at index 3.
    st.selected.assign(q.options.size() + 1, false);
    // Without options, row 0 is already "Other", so the text field has the focus from the start.
    st.on_other = q.options.empty();
    form.states.push_back(std::move(st));
  }
  form.questions = std::move(request.questions);
  form.index = 0;
  // Runs after the states are filled, because it copies the first of them into the working fields.
  load_question_state(form);
  return form;
}

// Writes the working copy back to the current question's state. Call it before `index` changes and
// before anything reads the states; an index past the end stores nothing.
void store_question_state(QuestionForm& form) {
  if (form.index >= form.states.size()) return;
  QuestionState& st = form.states[form.index];
  st.cursor = form.cursor;
  st.selected = form.flags;
  st.on_other = form.on_other;
  st.other_text = form.other_text;
  st.answered = form.answered;
}

void load_question_state(QuestionForm& form) {
  // With no question at this index the working fields are emptied, so that nothing of the previous
  // page remains in them.
  if (form.index >= form.states.size()) {
    form.flags.clear();
    form.other_text.clear();
    form.cursor = 0;
    form.on_other = false;
    form.answered = false;
    return;
  }
  const QuestionState& st = form.states[form.index];
  form.flags = st.selected;
  form.other_text = st.other_text;
  form.cursor = st.cursor;
  form.on_other = st.on_other;
  form.answered = st.answered;
}

// Brings the text focus and the tick of "Other" in line with the cursor after it moved. On the
// "Other" row the field takes the focus. On another row of a multi-select question the tick
// follows the text: with two options and "x" typed, moving down to Submit sets flag 2, and with
// the text deleted it clears it.
void sync_other_row(QuestionForm& form) {
  if (form.index >= form.questions.size()) return;
  const protocol::UserQuestion& q = form.questions[form.index];
  if (form.cursor == q.options.size()) {
    form.on_other = true;
    return;
  }
  form.on_other = false;
  if (q.multi_select && !form.flags.empty()) form.flags.back() = !form.other_text.empty();
}

// Closes the form, sends the answers and leaves a readable summary in `question_summary`. It reads
// the stored states and not the working fields, so the current page has to be stored first.
// Returns nothing when no form is open.
std::optional<std::vector<protocol::UserQuestionAnswer>> user_question_answer_text(TuiApp& app) {
  if (!app.question_form) return std::nullopt;
  // The form is moved out and the app's field cleared before the reply goes out, so a second call
  // finds nothing to answer.
  QuestionForm form = std::move(*app.question_form);
  app.question_form.reset();
  std::vector<protocol::UserQuestionAnswer> answers;
  std::string summary = "选择方案：\n";
  const std::size_t n = std::min(form.questions.size(), form.states.size());
  for (std::size_t i = 0; i < n; ++i) {
    const protocol::UserQuestion& q = form.questions[i];
    const QuestionState& st = form.states[i];
    protocol::UserQuestionAnswer a;
    a.question = q.question;
    const std::string other = std::string(base::trim_ws(st.other_text));
    // The summary shows the trimmed text, while `free_text` below carries it as it was typed.
    const std::string other_label = other.empty() ? std::string("Other") : "Other（" + other + "）";
    std::string text;
    if (!st.answered) {
      text = "(未答)";
    } else if (q.multi_select) {
      std::vector<std::string> shown;
      for (std::size_t k = 0; k < q.options.size(); ++k) {
        if (k < st.selected.size() && st.selected[k]) {
          a.selected.push_back(q.options[k].label);
          shown.push_back(q.options[k].label);
        }
      }
      // The tick of "Other" is updated when the cursor leaves its row, so a cursor still resting
      // there counts as choosing it too, even with no text typed.
      const bool other_chosen = (st.selected.size() > q.options.size() && st.selected[q.options.size()]) ||
                                st.cursor == q.options.size();
      if (other_chosen) {
        a.selected.push_back("Other");
        shown.push_back(other_label);
        if (!st.other_text.empty()) a.free_text = st.other_text;
      }
      if (shown.empty()) {
        text = "(未选)";
      } else {
        for (std::size_t k = 0; k < shown.size(); ++k) text += (k > 0 ? "、" : "") + shown[k];
      }
    } else if (st.cursor < q.options.size()) {
      // In a single-choice question the highlighted row is the answer; the flags play no part.
      a.selected.push_back(q.options[st.cursor].label);
      text = q.options[st.cursor].label;
    } else if (st.cursor == q.options.size()) {
      a.selected.push_back("Other");
      if (!st.other_text.empty()) a.free_text = st.other_text;
      text = other_label;
    } else {
      text = "(未选)";
    }
    summary += "- " + std::string(base::trim_ws(q.header)) + "：" + text + "\n";
    answers.push_back(std::move(a));
  }
  // Kept in the app because the form is gone by now; submit_form echoes it into the transcript.
  app.question_summary = trim_trailing_blanks(std::move(summary));
  (void)form.reply.send(protocol::UserQuestionReply{false, answers});
  return answers;
}

// Replies that the form was cancelled, with no answers, and writes a notice. Calling it with no
// form open does nothing, so it may follow a step that has already closed the form.
void cancel_question_form(TuiApp& app, term::Terminal& terminal) {
  if (!app.question_form) return;
  QuestionForm form = std::move(*app.question_form);
  app.question_form.reset();
  (void)form.reply.send(protocol::UserQuestionReply{true, {}});
  push_notice_lines(app, {term::Line("已取消回答", term::Style{}.set_fg(term::colors::kDarkGray))}, terminal);
}

namespace {

using term::KeyCode;
using term::KeyEvent;

// Rows of the current question: its options, "Other", and the submit row of a multi-select one.
std::size_t question_rows(const QuestionForm& form) {
  // The index must be valid; the key handler checks it first. With three options, rows 0 to 2 are
  // the options, 3 is "Other" and 4, in a multi-select question, is Submit.
  const protocol::UserQuestion& q = form.questions[form.index];
  return q.options.size() + 1 + (q.multi_select ? 1 : 0);
}

// Such a form has no review page: Enter sends the answer at once, so Tab and Right are kept from
// moving on in it.
bool single_choice_form(const QuestionForm& form) {
  return form.questions.size() == 1 && !form.questions.front().multi_select;
}

// The form no longer exists once the answers are taken, so a caller holding a reference to it must
// return without touching it again.
void submit_form(TuiApp& app, KeyActions& actions) {
  if (!user_question_answer_text(app)) return;
  if (!app.question_summary.empty())
    echo_command(app, protocol::cmd::Prompt{app.question_summary, {}}, actions.terminal());
}

// The order matters: storing after the index changed would write this page's answers into the
// other question's state.
void go_to_question(QuestionForm& form, std::size_t index) {
  store_question_state(form);
  form.index = index;
  load_question_state(form);
}

// The review is built from the stored states, so the last page is stored first. It opens with the
// submit row highlighted.
void open_review(QuestionForm& form) {
  store_question_state(form);
  form.review_shown = true;
  form.review_focus = false;
}

// Enter on a question page: the answer is kept, then the next question, the summary page, or
// (a form of one single-choice question) the answers go out at once.
void next_step(TuiApp& app, KeyActions& actions) {
  QuestionForm& form = *app.question_form;
  // Updates the tick of "Other" before the page is stored, for a cursor that is on another row by
  // now.
  sync_other_row(form);
  // A question becomes answered here, by Enter or Tab; paging past it with Right leaves it listed
  // as unanswered.
  form.answered = true;
  if (single_choice_form(form)) {
    store_question_state(form);
    submit_form(app, actions);
    return;
  }
  // With three questions, index 0 leads to 1 and 1 to 2, and from index 2 the review opens.
  if (form.index + 1 < form.questions.size()) {
    go_to_question(form, form.index + 1);
  } else {
    open_review(form);
  }
}

// Ctrl+C: the form is cancelled; when the main agent's turn waits on it, the turn is cancelled
// too, as Ctrl+C cancels any running turn.
void ctrl_c_in_form(TuiApp& app, KeyActions& actions) {
  // The interrupt goes first, so the agent's reaction to the answer cannot overtake it.
  if (!app.question_form->from_background) handle_ctrl_c(app, actions);
  cancel_question_form(app, actions.terminal());
}

void review_keys(TuiApp& app, KeyActions& actions, const KeyEvent& k) {
  QuestionForm& form = *app.question_form;
  if (is_ctrl_c_without_alt(k)) {
    ctrl_c_in_form(app, actions);
    return;
  }
  // The review has two rows, so a move in either direction is the same switch.
  if (is_key(k, KeyCode::kUp) || is_key(k, KeyCode::kDown) || is_letter(k, U'j') || is_letter(k, U'k')) {
    form.review_focus = !form.review_focus;
  } else if (is_key(k, KeyCode::kEnter)) {
    if (!form.review_focus) {
      // Submitting needs a frame that showed the answers whole; going back sends nothing, so it
      // works in a pane of any size.
      if (form.answerable) submit_form(app, actions);
    } else {
      form.review_shown = false;
    }
  } else if (is_key(k, KeyCode::kLeft) || k.code == KeyCode::kEsc) {
    // Returning needs no load: the index and the working fields still hold the last question, as
    // open_review left them.
    form.review_shown = false;
  }
}

}  // namespace

// Dispatches a key for the open form. The order is part of the behaviour: the review has its own
// keys, Ctrl+C works even while text is typed, and the free-text field comes before navigation so
// that "j", "k" and Space can be typed into it.
void question_form_keys(TuiApp& app, KeyActions& actions, const KeyEvent& k) {
  if (!app.question_form) return;
  QuestionForm& form = *app.question_form;
  if (form.review_shown) return review_keys(app, actions, k);
  if (is_ctrl_c_without_alt(k)) {
    ctrl_c_in_form(app, actions);
    return;
  }
  // With no question to show, Esc is still taken, so the form can be closed and the agent gets its
  // reply.
  if (form.index >= form.questions.size()) {
    if (k.code == KeyCode::kEsc) cancel_question_form(app, actions.terminal());
    return;
  }
  const protocol::UserQuestion& q = form.questions[form.index];
  const std::size_t options = q.options.size();

  if (form.on_other) {
    if (is_key(k, KeyCode::kEsc)) {
      form.on_other = false;
      // The cursor has to leave the "Other" row, or the sync below would focus the field again.
      // With three options it goes from row 3 to row 2.
      if (options > 0) form.cursor = options - 1;
      sync_other_row(form);
      // Without options the highlight stays on "Other"; only the focus goes.
      form.on_other = false;
      return;
    }
    if (is_key(k, KeyCode::kBackspace)) {
      if (!form.other_text.empty()) {
        // Steps back over UTF-8 continuation bytes so that a whole code point goes. In "a中", 4
        // bytes long, `i` moves from 3 to 1 and the three bytes of "中" are erased; removing one
        // byte would leave invalid text.
        std::size_t i = form.other_text.size() - 1;
        while (i > 0 && (static_cast<unsigned char>(form.other_text[i]) & 0xC0) == 0x80) --i;
        form.other_text.erase(i);
      }
      return;
    }
    // Keys that are not printable fall through, so the arrows, Enter and Tab work as usual while
    // typing.
    if (term::is_printable(k)) {
      base::utf8_append(form.other_text, k.ch);
      return;
    }
  }

  if (is_key(k, KeyCode::kUp) || is_key(k, KeyCode::kDown) || is_letter(k, U'k') || is_letter(k, U'j')) {
    const std::int32_t delta = (k.code == KeyCode::kUp || is_letter(k, U'k')) ? -1 : 1;
    // The row count includes "Other" and Submit, so the cursor reaches them like the options.
    form.cursor = wrap_step(form.cursor, delta, question_rows(form));
    sync_other_row(form);
    return;
  }
  // What answers waits for a frame that showed the question and its rows whole.
  if (is_letter(k, U' ')) {
    // Space ticks options alone: the tick of "Other" follows its text, and the Submit row has no
    // flag.
    if (form.answerable && q.multi_select && form.cursor < options && form.cursor < form.flags.size())
      form.flags[form.cursor] = !form.flags[form.cursor];
    return;
  }
  if (is_key(k, KeyCode::kEnter)) {
    // Enter moves on from whichever row is highlighted. In a multi-select question it does not
    // tick the option under the cursor.
    if (form.answerable) next_step(app, actions);
    return;
  }
  if (is_key(k, KeyCode::kTab)) {
    // In a lone single-choice question the next step would send the answer, so Tab is ignored
    // there and Enter has to be pressed.
    if (form.answerable && !single_choice_form(form)) next_step(app, actions);
    return;
  }
  if (is_key(k, KeyCode::kRight)) {
    // Paging keeps the choices made but does not mark the question as answered, so it needs no
    // frame that showed the page whole.
    if (form.index + 1 < form.questions.size()) {
      go_to_question(form, form.index + 1);
    } else if (!single_choice_form(form)) {
      open_review(form);
    }
    return;
  }
  if (is_key(k, KeyCode::kLeft)) {
    // The first page is the end of the way left; it does not wrap to the last.
    if (form.index > 0) go_to_question(form, form.index - 1);
    return;
  }
  // Esc cancels the form from here; while the text field has the focus, the branch above takes it
  // to leave the field.
  if (is_key(k, KeyCode::kEsc)) cancel_question_form(app, actions.terminal());
}

std::uint16_t question_box_rows(const TuiApp& app, term::Rect area) {
  if (!app.question_form) return 0;
  // Clamped before narrowing: a plain cast would turn 65536 rows into 0.
  const auto sat16 = [](std::size_t v) { return static_cast<std::uint16_t>(std::min<std::size_t>(v, 65535)); };
  const auto& form = *app.question_form;
  if (form.review_shown) {
    bool missing = false;
    for (const auto& st : form.states) missing = missing || !st.answered;
    // A row for each question, two more for the warning and its blank line when an answer is
    // missing, and 12 for the fixed rows and the frame. Three questions with one unanswered ask
    // for 3 + 2 + 12 = 17.
    return sat16(form.questions.size() + (missing ? 2 : 0) + 12);
  }
  if (form.index >= form.questions.size()) return 0;
  // Every line of the page as laid out in the box (wrapped question, labels and descriptions, the
  // submit row of a multi-select question), the frame, the hint and a free row.
  const std::size_t inner = std::max<std::size_t>(base::saturating_sub(std::size_t{area.width}, 4), 1);
  return sat16(tui::question_block_ranked_lines(form, inner, app.light_theme).size() + 4);
}

// Takes over the request and the reply sender. The guard belongs to the form, so it is armed after
// the form is in place.
void open_question_box(TuiApp& app, protocol::UserQuestionRequest request,
                       async::OneShotSender<protocol::UserQuestionReply> reply) {
  app.question_form = new_question_form(std::move(request), std::move(reply));
  app.question_form->guard = armed_decision_guard();
}

}  // namespace tevra::tui::app

namespace tevra::tui {

namespace {

using app::QuestionForm;

term::Style bar_style() { return term::Style{}.set_fg(term::colors::kWhite).set_bg(palette::kAccentIndigo); }
term::Style bold(term::Style s) { return s.add(term::mods::kBold); }

// An index without a state counts as unanswered.
bool form_answered(const QuestionForm& form, std::size_t i) {
  return i < form.states.size() && form.states[i].answered;
}

term::Line header_line(const QuestionForm& form, bool review, bool light, std::size_t w) {
  std::vector<QuestionTab> tabs;
  // The mark on a tab comes from the stored state, so a question answered just now gets its mark
  // when its page is stored.
  for (std::size_t i = 0; i < form.questions.size(); ++i)
    tabs.push_back({form.questions[i].header, form_answered(form, i)});
  const bool only_multi = form.questions.size() == 1 && form.questions.front().multi_select;
  return question_tab_bar(tabs, form.index, only_multi, review, light, w);
}

// One numbered row: an option, or "Other" (its text given, with the cursor mark when typed in).
term::Line numbered_row(std::size_t number, bool multi, bool ticked, bool highlighted, const std::string& text,
                        bool muted_text, bool light) {
  const std::string num = std::to_string(number);
  term::Line line;
  if (highlighted) {
    const term::Style bar = bar_style();
    line.spans.emplace_back("  " + num + ". ", bar);
    if (multi) {
      line.spans.emplace_back("[", bar);
      line.spans.emplace_back(ticked ? "✔" : " ", bold(bar));
      line.spans.emplace_back("] ", bar);
    }
    // The text is the last span even when it is empty: the "Other" row removes it and adds its own
    // text and cursor mark.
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

// Ranks decide what a short pane drops first: blank lines, then the tab bar, then descriptions
// (the lowest first); the highlighted row goes last, so the user always sees where they are. What
// an answer rests on is ranked kDescription and above: the question, its rows and what they mean.
// A pane that drops any of them answers nothing.
constexpr std::uint8_t kBlank = 7, kHeader = 6, kDescription = 4, kRow = 3, kText = 2, kHighlight = 1;

// Lays out the current question at width `w`, giving each line the rank by which a short pane
// drops it. The index must be valid. Sizing, drawing and the check whether the page can be
// answered all use this layout, so a row added here counts in each of them.
std::vector<RankedLine> question_page(const QuestionForm& form, std::size_t w, bool light) {
  std::vector<RankedLine> out;
  auto push = [&](term::Line line, std::uint8_t rank) { out.push_back({std::move(line), rank, false}); };
  const protocol::UserQuestion& q = form.questions[form.index];
  // Columns between the number and the text: 2 for ". ", and 4 more for "[ ] " when the options
  // can be ticked.
  const std::size_t a = q.multi_select ? 6 : 2;
  push(header_line(form, false, light, w), kHeader);
  push(separator_line(w), kHeader);
  push(term::Line(), kBlank);
  std::vector<std::string> wrapped = wrap_question_text(q.question, base::saturating_sub(w, 1), kAllLines);
  // An empty question still gets a row, so the page keeps its shape.
  if (wrapped.empty()) wrapped.emplace_back();
  for (std::string& l : wrapped) push(term::Line(std::move(l), palette::fg(palette::strong_text(light))), kText);
  push(term::Line(), kBlank);
  for (std::size_t i = 0; i < q.options.size(); ++i) {
    const std::string num = std::to_string(i + 1);
    // The label wraps under itself: an answer is never cut short.
    const std::string label = clean_prompt_text(q.options[i].label);
    // The column where the label starts, used to indent its further rows. Option 10 of a
    // multi-select question gives 2 + 2 + 6 = 10.
    const std::size_t lead = 2 + num.size() + a;
    const std::vector<LineRange> pieces = wrap_to_width(label, std::max<std::size_t>(base::saturating_sub(w, lead), 1));
    const bool highlighted = form.cursor == i;
    const bool ticked = q.multi_select && i < form.flags.size() && form.flags[i];
    // An empty label wraps to no pieces; the minimum of one still draws the numbered row that the
    // cursor can land on.
    for (std::size_t p = 0; p < std::max<std::size_t>(pieces.size(), 1); ++p) {
      const std::string piece = pieces.empty() ? std::string()
                                               : label.substr(pieces[p].start, pieces[p].end - pieces[p].start);
      term::Line line;
      if (p == 0) {
        line = numbered_row(i + 1, q.multi_select, ticked, highlighted, piece, false, light);
      } else {
        line.spans.emplace_back(std::string(lead, ' ') + piece,
                                highlighted ? bold(bar_style()) : palette::fg(palette::strong_text(light)));
      }
      // Each row of a wrapped label is padded and ranked as highlighted, so the bar covers the
      // whole option and is kept together.
      if (highlighted) pad_line_to_width(line, w, bar_style());
      push(std::move(line), highlighted ? kHighlight : kRow);
    }
    // The description wraps under the label: what an answer means is never cut short either.
    const std::string description = collapse_whitespace(clean_prompt_text(q.options[i].description));
    const std::vector<LineRange> rows = wrap_to_width(description,
                                                      std::max<std::size_t>(base::saturating_sub(w, 5), 1));
    // An option without a description still gets an empty row here, ranked as a description, so it
    // counts towards the height the page needs.
    for (std::size_t r = 0; r < std::max<std::size_t>(rows.size(), 1); ++r) {
      const std::string row = rows.empty() ? std::string()
                                           : description.substr(rows[r].start, rows[r].end - rows[r].start);
      push(term::Line("     " + row, palette::fg(palette::theme_muted(light))), kDescription);
    }
  }
  {
    const std::size_t n = q.options.size();
    const std::string num = std::to_string(n + 1);
    const bool highlighted = form.cursor == n;
    const std::string typed = clean_prompt_text(form.other_text);
    const bool placeholder = typed.empty();
    const std::size_t room = base::saturating_sub(base::saturating_sub(w, num.size() + a), highlighted ? 1 : 0);
    const std::string text = truncate_display_width(placeholder ? std::string("输入你的建议") : typed, room);
    // Reads the flag that sync_other_row sets, so the tick appears once the cursor leaves the row
    // with text in the field.
    const bool ticked = q.multi_select && n < form.flags.size() && form.flags[n];
    if (highlighted) {
      term::Line line = numbered_row(n + 1, q.multi_select, ticked, true, "", false, light);
      // The placeholder text span is taken off because the order depends on what is shown: the
      // mark stands before the prompt while the field is empty and after the text once there is
      // some, where the next character goes.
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
    // Submit follows "Other": with two options the rows are 0 and 1, "Other" is 2 and Submit is 3.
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

// Lays out the summary of the stored answers, with the two rows that submit or go back.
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
  // The widest header after cutting to 12 columns; it sets the column where the answers line up.
  std::size_t e = 0;
  std::vector<std::string> headers;
  for (std::size_t i = 0; i < form.questions.size(); ++i) {
    headers.push_back(truncate_display_width(clean_prompt_text(form.questions[i].header), 12));
    e = std::max(e, base::display_width(headers.back()));
  }
  for (std::size_t i = 0; i < n; ++i) missing = missing || !form.states[i].answered;
  if (missing) {
    push(term::Line("⚠  你尚未回答所有问题", palette::fg(palette::kAmber)), kText);
    push(term::Line(), kBlank);
  }
  // An answer starts at column 5 + e: a space, the mark and its space, the header column and two
  // spaces. Two more columns stay free on the right, so with w = 60 and e = 8 the answers start at
  // 13 and have 45 columns.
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
    // Fills the header up to the common column: a header of width 4 with e = 8 gets 6 spaces.
    line.spans.emplace_back(std::string(e - base::display_width(headers[i]) + 2, ' '));
    // The answer wraps under itself: what is submitted is shown whole.
    const std::string answer = review_answer_text(form, i);
    const std::vector<LineRange> pieces = wrap_to_width(answer, answer_room);
    for (std::size_t p = 0; p < std::max<std::size_t>(pieces.size(), 1); ++p) {
      const std::string piece = pieces.empty() ? std::string()
                                               : answer.substr(pieces[p].start, pieces[p].end - pieces[p].start);
      // Further rows of an answer are indented by the same 5 + e columns, so they stand under its
      // first row.
      if (p > 0) line.spans.emplace_back(std::string(5 + e, ' '));
      line.spans.emplace_back(piece, answered ? term::Style{} : muted);
      push(std::move(line), kRow);
      // The line was moved into the page, so the next piece needs a fresh one to build on.
      line = term::Line();
    }
  }
  push(term::Line(), kBlank);
  // Both rows carry the highest priority, unlike a question page where just the highlighted one
  // does, so a short pane keeps both ways out visible.
  push(option_row("提交", !form.review_focus, w, light), kHighlight);
  push(option_row("返回修改", form.review_focus, w, light), kHighlight);
  return out;
}

}  // namespace

// The answer as the review shows it. Its selection rules match those of user_question_answer_text
// and have to stay in step with them, or the user would confirm something other than what is sent.
// With options A, B, C, flags 1, 0, 1, 1 and the text "x" it gives "A, C, 其他（x）".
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
    // As in the reply, a cursor left on the "Other" row chooses it even when its flag is not set.
    other = (n < st.selected.size() && st.selected[n]) || st.cursor == n;
  } else if (st.cursor < n) {
    chosen.push_back(clean_prompt_text(q.options[st.cursor].label));
  } else {
    other = st.cursor == n;
  }
  if (other) {
    const std::string typed = clean_prompt_text(base::trim_ws(st.other_text));
    chosen.push_back(typed.empty() ? std::string("其他") : "其他（" + typed + "）");
  }
  // This is a question that was answered with nothing chosen, which differs from "(未答)" for one
  // that was not answered.
  if (chosen.empty()) return "(未选)";
  std::string text;
  for (std::size_t k = 0; k < chosen.size(); ++k) text += (k > 0 ? ", " : "") + chosen[k];
  return text;
}

namespace {

std::string question_keys(const QuestionForm& form) {
  if (form.review_shown) return "移动 ↑/↓   确认 Enter   返回 ←/Esc   取消 Ctrl+C";
  const bool several = form.questions.size() > 1;
  const bool multi = form.index < form.questions.size() && form.questions[form.index].multi_select;
  // The text field is tested first because Esc means something else there: it leaves the field and
  // does not cancel the form.
  if (form.on_other) {
    if (several) return "输入建议中   退出输入 Esc   跨题 ←/→   下题 Enter/Tab   取消 Ctrl+C";
    if (multi) return "输入建议中   退出输入 Esc   确认 Enter   取消 Ctrl+C";
    return "输入建议中   退出输入 Esc   提交 Enter   取消 Ctrl+C";
  }
  if (multi)
    return several ? "移动 ↑/↓   勾选 Space   跨题 ←/→   下题 Enter/Tab   取消 Esc"
                   : "移动 ↑/↓   勾选 Space   确认 Enter   取消 Esc";
  return several ? "移动 ↑/↓   跨题 ←/→   下题 Enter/Tab   取消 Esc" : "移动 ↑/↓   提交 Enter   取消 Esc";
}

}  // namespace

std::string question_hint(const QuestionForm& form, bool message) {
  // Too short a box to show the question and its rows whole answers nothing until it grows.
  if (!form.answerable) return app::typed_ahead_note(form.guard, message) + "窗口太小，放大后才能回答   取消 Esc";
  return app::typed_ahead_note(form.guard, message) + question_keys(form);
}

// The one place that picks the page to lay out. An index past the questions gives no lines, which
// protects question_page from reading outside the vector.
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

void render_question_block(term::Rect area, term::Buffer& buf, app::TuiApp& app) {
  if (!app.question_form || area.empty()) return;
  const QuestionForm& form = *app.question_form;
  if (!form.review_shown && form.index >= form.questions.size()) return;
  // The question's own text, its answer rows with their descriptions and the review's answers
  // are what the answer rests on: the box answers only when a frame showed all of them; the tabs
  // and the blank rows may go.
  const auto answerable_in = [&](const term::Rect& inner) {
    const auto lines = question_block_ranked_lines(form, inner.width, app.light_theme);
    // Counts the lines that must be visible. A one-line question with two options and one-line
    // descriptions has 10 lines; without the tab bar, its rule and two blanks, 6 remain, so 6
    // inner rows are enough.
    const auto decided = static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [](const RankedLine& l) { return l.rank <= kDescription; }));
    return !inner.empty() && decided <= inner.height;
  };
  const std::size_t hint_width = base::saturating_sub(area.width, 1);
  QuestionForm& state = *app.question_form;
  const bool message = app::message_waits(app, form.guard);
  // The check and the hint depend on each other: the hint's text depends on `answerable`, and its
  // wrapped rows take height from the page. The page is measured with the present hint first.
  bool answerable = answerable_in(decision_inner(area, hint_rows(question_hint(form, message), hint_width).size()));
  if (answerable != state.answerable) {
    // The new value changes the hint, so it is set before measuring again; `form` and `state` are
    // the same object. The second result stands without a further round, since two hints of
    // different height could otherwise alternate forever.
    state.answerable = answerable;
    answerable = answerable_in(decision_inner(area, hint_rows(question_hint(form, message), hint_width).size()));
    state.answerable = answerable;
  }
  const term::Rect inner = decision_frame(area, buf, question_hint(form, message));
  // The frame and its hint are already drawn, so a pane with no room inside still tells the user
  // to enlarge it.
  if (inner.empty()) return;
  const std::vector<term::Line> lines = fit_ranked_lines(
      question_block_ranked_lines(form, inner.width, app.light_theme), inner.height, inner.width, app.light_theme);
  buf.set_lines(inner, lines);
}

}  // namespace tevra::tui

namespace tevra::tui::app {

namespace {

// The letters the form takes as keys: "j" and "k" move, Space ticks an option of a multi-select
// question; with the free-text field focused every letter is text instead.
BoxKeyUse question_key_use(const TuiApp& app, const term::KeyEvent& key) {
  const QuestionForm& form = *app.question_form;
  const bool moves = is_key(key, KeyCode::kUp) || is_key(key, KeyCode::kDown) || is_key(key, KeyCode::kLeft);
  const bool letters = is_letter(key, U'j') || is_letter(key, U'k');
  // Right and Tab are left out for the review because review_keys does nothing with them.
  if (form.review_shown) return moves || letters ? BoxKeyUse::kPick : BoxKeyUse::kNone;
  if (moves || is_key(key, KeyCode::kRight) || is_key(key, KeyCode::kTab)) return BoxKeyUse::kPick;
  // With the free-text field focused its letters are text.
  if (form.on_other || form.index >= form.questions.size()) return BoxKeyUse::kNone;
  if (letters) return BoxKeyUse::kPick;
  // Space acts on multi-select questions alone; in a single-choice one it has no use as a key.
  if (is_letter(key, U' ') && form.questions[form.index].multi_select) return BoxKeyUse::kPick;
  return BoxKeyUse::kNone;
}

}  // namespace

// Connects the form to the table of boxes. The guard, key-use and text callbacks read the form
// without testing for it, so they may be called just while `open` is true. `takes_text` also
// checks the review, because the text focus of the last question can still be set while the review
// covers it.
constinit const Box kQuestionBox{
    .name = "question",
    .draw_rank = 5,
    .key_rank = 7,
    .covers_composer = true,
    .open = [](const TuiApp& app) { return app.question_form.has_value(); },
    .rows = question_box_rows,
    .draw = [](term::Rect area, term::Frame& frame, TuiApp& app) { render_question_block(area, frame.buffer(), app); },
    .keys = takes_every_key<question_form_keys>,
    .guard = [](TuiApp& app) -> DecisionKeyGuard* { return &app.question_form->guard; },
    .key_use = question_key_use,
    .takes_text = [](const TuiApp& app) { return !app.question_form->review_shown && app.question_form->on_other; },
};

}  // namespace tevra::tui::app
