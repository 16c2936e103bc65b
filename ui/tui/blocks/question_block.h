// The question form in the bottom pane: one question at a time (numbered options, the "Other"
// row for a typed suggestion, a submit row for multi-select questions) or the review of all
// answers before they are sent, in the rounded decision box with its key hint below.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ui/term/buffer.h"
#include "ui/tui/app/app.h"
#include "ui/tui/app/decision_frame.h"

namespace tevra::tui {

// The key hint under the box for the form's state.
std::string question_hint(const app::QuestionForm& form);
// The lines inside the box at inner width `w`: the question page or the review.
std::vector<term::Line> question_block_lines(const app::QuestionForm& form, std::size_t w, bool light);
// The same lines ranked for a short pane, which drops blank lines, then descriptions, then the
// tab bar before any option row, and the highlighted row last.
std::vector<RankedLine> question_block_ranked_lines(const app::QuestionForm& form, std::size_t w, bool light);
// The review's answer text of question `i`: "(未答)", "(未选)", or the chosen labels.
std::string review_answer_text(const app::QuestionForm& form, std::size_t i);

// The bottom pane's rows while the form is open: the review's, or the current question's
// wrapped text, its options and the box around them.
std::uint16_t question_block_rows(const app::TuiApp& app, term::Rect area);

void render_question_block(term::Rect area, term::Buffer& buf, app::TuiApp& app);

}  // namespace tevra::tui
