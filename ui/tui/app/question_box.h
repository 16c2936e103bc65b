// The ask-user question form, one box of the bottom pane: what it holds for an open question set
// (one state per question, the editor of the current one), the answers and summary it sends back,
// its keys, its rows and its drawing (one question at a time: numbered options, the "Other" row
// for a typed suggestion, a submit row for multi-select questions; or the review of all answers
// before they are sent, in the decision frame with its key hint below). Question and option
// texts come from the model and are cleaned as the form is built. Opened by the agent's question.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/oneshot.h"
#include "core/protocol/events.h"
#include "ui/term/buffer.h"
#include "ui/term/event.h"
#include "ui/tui/app/boxes.h"
#include "ui/term/style.h"
#include "ui/term/terminal.h"
#include "ui/tui/app/decision_frame.h"
#include "ui/tui/app/decision_guard.h"

namespace tevra::tui::app {

struct TuiApp;
class KeyActions;

struct QuestionState {
  std::vector<bool> selected;  // one per option, then the "Other" slot
  std::string other_text;
  std::size_t cursor = 0;
  bool on_other = false;
  bool answered = false;
};
struct QuestionForm {
  async::OneShotSender<protocol::UserQuestionReply> reply;
  std::string request_id;
  std::vector<protocol::UserQuestion> questions;
  std::vector<QuestionState> states;
  // The editor of the current question.
  std::vector<bool> flags;
  std::string other_text;
  std::size_t index = 0;
  std::size_t cursor = 0;
  bool on_other = false;
  bool answered = false;
  bool review_shown = false;
  bool review_focus = false;
  // Asked by a background agent: the main agent's turn does not wait on it.
  bool from_background = false;
  // Written by each draw: the question and every answer row (the review's answers) were on
  // screen whole. Keys that answer wait for such a frame; Esc and Ctrl+C never do.
  bool answerable = false;
  DecisionKeyGuard guard;
};

// One state per question (options + 1 flags, "Other" typed at once for a question without
// options); the editor loaded from the first.
QuestionForm new_question_form(protocol::UserQuestionRequest request,
                               async::OneShotSender<protocol::UserQuestionReply> reply);
void store_question_state(QuestionForm& form);
void load_question_state(QuestionForm& form);
void sync_other_row(QuestionForm& form);

// Opens the form for an agent's question set, its guard armed.
void open_question_box(TuiApp& app, protocol::UserQuestionRequest request,
                       async::OneShotSender<protocol::UserQuestionReply> reply);

// Closes the form and sends its answers; none when no form was open. Stores the summary
// ("选择方案：" and one "- {header}：{answer}" line per question) in `question_summary`.
std::optional<std::vector<protocol::UserQuestionAnswer>> user_question_answer_text(TuiApp& app);
// Closes the form and answers that it was cancelled; a notice says so in the transcript, which
// also keeps the answer that follows apart from the text before the question.
void cancel_question_form(TuiApp& app, term::Terminal& terminal);

// The form's keys: question pages (the "Other" row takes typed text while it has the focus) and
// the summary page; Esc and Ctrl+C answer that the form was cancelled, and Ctrl+C then cancels
// the main agent's turn that waited on it.
void question_form_keys(TuiApp& app, KeyActions& actions, const term::KeyEvent& key);

// The bottom pane's rows while the form is open: the review's, or the current question's
// wrapped text, its options and the box around them.
std::uint16_t question_box_rows(const TuiApp& app, term::Rect area);

// The box in the UI's table of boxes.
extern const Box kQuestionBox;

}  // namespace tevra::tui::app

namespace tevra::tui {

// The key hint under the box for the form's state.
// `message`: a message waits in the composer.
std::string question_hint(const app::QuestionForm& form, bool message = false);
// The lines inside the box at inner width `w`: the question page or the review.
std::vector<term::Line> question_block_lines(const app::QuestionForm& form, std::size_t w, bool light);
// The same lines ranked for a short pane, which drops blank lines, then the tab bar, then
// descriptions before any option row, and the highlighted row last.
std::vector<RankedLine> question_block_ranked_lines(const app::QuestionForm& form, std::size_t w, bool light);
// The review's answer text of question `i`: "(未答)", "(未选)", or the chosen labels.
std::string review_answer_text(const app::QuestionForm& form, std::size_t i);

void render_question_block(term::Rect area, term::Buffer& buf, app::TuiApp& app);

}  // namespace tevra::tui
