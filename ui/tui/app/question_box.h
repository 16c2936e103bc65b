// The ask-user question form's state and answers, and the plan boxes: what the UI keeps for an
// open question set (one state per question, the editor of the current one), the answers and
// summary it sends back, the "My plan" and "Enter plan mode?" boxes written into the transcript,
// and plan feedback. Question and option texts come from the model and are cleaned as the form
// is built.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/protocol/events.h"
#include "ui/term/style.h"
#include "ui/tui/app/app.h"

namespace tevra::tui::app {

// One state per question (options + 1 flags, "Other" typed at once for a question without
// options); the editor loaded from the first.
QuestionForm new_question_form(protocol::UserQuestionRequest request, async::OneShotSender<protocol::UserQuestionReply> reply);
void store_question_state(QuestionForm& form);
void load_question_state(QuestionForm& form);
void sync_other_row(QuestionForm& form);

// Closes the form and sends its answers; none when no form was open. Stores the summary
// ("选择方案：" and one "- {header}：{answer}" line per question) in `question_summary`.
std::optional<std::vector<session::UserQuestionAnswer>> user_question_answer_text(TuiApp& app);
// Closes the form and answers that it was cancelled; a notice says so in the transcript, which
// also keeps the answer that follows apart from the text before the question.
void cancel_question_form(TuiApp& app, term::Terminal& terminal);

// Sends the trimmed text as the plan's rejection feedback (none when blank); true when a plan
// was waiting.
bool submit_plan_feedback(TuiApp& app, std::string_view text);

std::vector<term::Line> plan_box_lines(std::string_view plan, std::uint16_t width, bool light_theme);
// The request to enter plan mode, as a box laid out at `width`: its rules run to the edge, the
// reason wraps between words inside the border, and the keys take a row each when one is too narrow.
std::vector<term::Line> plan_mode_box_lines(std::string_view reason, std::uint16_t width);

}  // namespace tevra::tui::app
