#include "ui/tui/app/question_box.h"

#include <algorithm>

#include "core/base/utf8.h"
#include "ui/tui/app/render.h"
#include "ui/tui/app/transcript_writer.h"
#include "ui/tui/render/markdown.h"
#include "ui/tui/render/text.h"
#include "ui/term/wrap.h"

namespace tevra::tui::app {

namespace {

constexpr term::Color kGrey = term::Color::rgb(140, 142, 146);

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string trim_trailing_blanks(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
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

QuestionForm new_question_form(protocol::UserQuestionRequest request, async::OneShotSender<protocol::UserQuestionReply> reply) {
  QuestionForm form;
  form.reply = std::move(reply);
  form.request_id = std::move(request.request_id);
  for (auto& q : request.questions) {
    q.question = clean_prompt_text(q.question);
    q.header = clean_prompt_text(q.header);
    for (auto& o : q.options) {
      o.label = clean_prompt_text(o.label);
      o.description = clean_prompt_text(o.description);
      if (o.preview) {
        std::string cleaned;
        for (const std::string& l : clean_lines(*o.preview, false)) {
          if (!cleaned.empty()) cleaned += '\n';
          cleaned += strip_bidi_controls(l);
        }
        o.preview = std::move(cleaned);
      }
    }
    QuestionState st;
    st.selected.assign(q.options.size() + 1, false);
    st.on_other = q.options.empty();
    form.states.push_back(std::move(st));
  }
  form.questions = std::move(request.questions);
  form.index = 0;
  load_question_state(form);
  return form;
}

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

std::optional<std::vector<session::UserQuestionAnswer>> user_question_answer_text(TuiApp& app) {
  if (!app.question_form) return std::nullopt;
  QuestionForm form = std::move(*app.question_form);
  app.question_form.reset();
  std::vector<session::UserQuestionAnswer> answers;
  std::string summary = "选择方案：\n";
  const std::size_t n = std::min(form.questions.size(), form.states.size());
  for (std::size_t i = 0; i < n; ++i) {
    const protocol::UserQuestion& q = form.questions[i];
    const QuestionState& st = form.states[i];
    session::UserQuestionAnswer a;
    a.question = q.question;
    const std::string other = std::string(base::trim_ws(st.other_text));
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
  app.question_summary = trim_trailing_blanks(std::move(summary));
  (void)form.reply.send(protocol::UserQuestionReply{false, answers});
  return answers;
}

void cancel_question_form(TuiApp& app, term::Terminal& terminal) {
  if (!app.question_form) return;
  QuestionForm form = std::move(*app.question_form);
  app.question_form.reset();
  (void)form.reply.send(protocol::UserQuestionReply{true, {}});
  push_notice_lines(app, {term::Line("已取消回答", term::Style{}.set_fg(term::colors::kDarkGray))}, terminal);
}

bool submit_plan_feedback(TuiApp& app, std::string_view text) {
  if (!app.plan_reply) return false;
  auto reply = std::move(*app.plan_reply);
  app.plan_reply.reset();
  app.pending_decision = 0;
  app.plan_box_shown = false;
  const std::string feedback(base::trim_ws(text));
  (void)reply.send(protocol::PlanDecision::reject(feedback));
  return true;
}

std::vector<term::Line> plan_box_lines(std::string_view plan, std::uint16_t width, bool light_theme) {
  const std::size_t w = std::max<std::size_t>(width, 12);
  const term::Style grey = term::Style{}.set_fg(kGrey);
  std::vector<term::Line> out;
  term::Line title;
  title.spans.emplace_back("─ ", grey);
  title.spans.emplace_back("My plan", term::Style{}.add(term::mods::kBold));
  title.spans.emplace_back(" ", grey);
  title.spans.emplace_back(repeat("─", w - 10), grey);
  out.push_back(std::move(title));
  out.emplace_back();
  if (!base::trim_ws(plan).empty()) {
    const std::size_t inner = std::max<std::size_t>(w - 2, 1);
    const MarkdownRender md = render_markdown(plan, inner);
    std::vector<StyleRange> styles;
    for (const MarkdownSpan& s : md.spans) styles.push_back(StyleRange{s.start, s.end, span_style_for_kind(s.kind, light_theme)});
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

std::vector<term::Line> plan_mode_box_lines(std::string_view reason, std::uint16_t width) {
  const std::size_t w = std::max<std::size_t>(width, 4);
  const term::Style border = term::Style{}.set_fg(term::colors::kDarkGray);
  const term::Style bold = term::Style{}.add(term::mods::kBold);
  std::vector<term::Line> out;
  // The top rule runs to the region's edge; a title wider than the region is laid out as text.
  const std::string title = "┌─ Enter plan mode?";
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
  std::size_t one_row = 2 + term::text_width(gap);
  for (const Key& k : keys) one_row += term::text_width(k.key) + term::text_width(k.what);
  // A row wider than the region breaks between words, its later rows inside the border too.
  auto push_row = [&](term::Line row) {
    bool first = true;
    for (term::Line& r : term::wrap_line(row, w, 2)) {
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
      row = term::Line();
    }
  }
  push_row(std::move(row));
  out.emplace_back("└" + repeat("─", w - 1), border);
  return out;
}

}  // namespace tevra::tui::app
