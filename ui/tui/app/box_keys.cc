#include "ui/tui/app/box_keys.h"

#include <algorithm>

#include "core/base/utf8.h"
#include "ui/tui/app/box_key_helpers.h"
#include "ui/tui/app/effort_picker.h"
#include "ui/tui/app/transcript_writer.h"
#include "ui/tui/app/question_box.h"
#include "ui/tui/render/text.h"

namespace tevra::tui::app {

namespace {

using term::KeyCode;
using term::KeyEvent;
namespace keymod = term::keymod;

// ---- question form ----

// Rows of the current question: its options, "Other", and the submit row of a multi-select one.
std::size_t question_rows(const QuestionForm& form) {
  const protocol::UserQuestion& q = form.questions[form.index];
  return q.options.size() + 1 + (q.multi_select ? 1 : 0);
}

bool single_choice_form(const QuestionForm& form) {
  return form.questions.size() == 1 && !form.questions.front().multi_select;
}

void submit_form(TuiApp& app, KeyActions& actions) {
  if (!user_question_answer_text(app)) return;
  if (!app.question_summary.empty())
    echo_command(app, protocol::cmd::Prompt{app.question_summary, {}}, actions.terminal());
}

void go_to_question(QuestionForm& form, std::size_t index) {
  store_question_state(form);
  form.index = index;
  load_question_state(form);
}

void open_review(QuestionForm& form) {
  store_question_state(form);
  form.review_shown = true;
  form.review_focus = false;
}

// Enter on a question page: the answer is kept, then the next question, the summary page, or
// (a form of one single-choice question) the answers go out at once.
void next_step(TuiApp& app, KeyActions& actions) {
  QuestionForm& form = *app.question_form;
  sync_other_row(form);
  form.answered = true;
  if (single_choice_form(form)) {
    store_question_state(form);
    submit_form(app, actions);
    return;
  }
  if (form.index + 1 < form.questions.size()) {
    go_to_question(form, form.index + 1);
  } else {
    open_review(form);
  }
}

void review_keys(TuiApp& app, KeyActions& actions, const KeyEvent& k) {
  QuestionForm& form = *app.question_form;
  if (is_ctrl_c_without_alt(k)) {
    cancel_question_form(app, actions.terminal());
    return;
  }
  if (is_key(k, KeyCode::kUp) || is_key(k, KeyCode::kDown) || is_letter(k, U'j') || is_letter(k, U'k')) {
    form.review_focus = !form.review_focus;
  } else if (is_key(k, KeyCode::kEnter)) {
    if (!form.review_focus) {
      submit_form(app, actions);
    } else {
      form.review_shown = false;
    }
  } else if (is_key(k, KeyCode::kLeft) || k.code == KeyCode::kEsc) {
    form.review_shown = false;
  }
}

}  // namespace

void question_form_keys(TuiApp& app, KeyActions& actions, const KeyEvent& k) {
  if (!app.question_form) return;
  QuestionForm& form = *app.question_form;
  if (form.review_shown) return review_keys(app, actions, k);
  if (is_ctrl_c_without_alt(k)) {
    cancel_question_form(app, actions.terminal());
    return;
  }
  if (form.index >= form.questions.size()) {
    if (k.code == KeyCode::kEsc) cancel_question_form(app, actions.terminal());
    return;
  }
  const protocol::UserQuestion& q = form.questions[form.index];
  const std::size_t options = q.options.size();

  if (form.on_other) {
    if (is_key(k, KeyCode::kEsc)) {
      form.on_other = false;
      if (options > 0) form.cursor = options - 1;
      sync_other_row(form);
      // Without options the highlight stays on "Other"; only the focus goes.
      form.on_other = false;
      return;
    }
    if (is_key(k, KeyCode::kBackspace)) {
      if (!form.other_text.empty()) {
        std::size_t i = form.other_text.size() - 1;
        while (i > 0 && (static_cast<unsigned char>(form.other_text[i]) & 0xC0) == 0x80) --i;
        form.other_text.erase(i);
      }
      return;
    }
    if (term::is_printable(k)) {
      base::utf8_append(form.other_text, k.ch);
      return;
    }
  }

  if (is_key(k, KeyCode::kUp) || is_key(k, KeyCode::kDown) || is_letter(k, U'k') || is_letter(k, U'j')) {
    const std::int32_t delta = (k.code == KeyCode::kUp || is_letter(k, U'k')) ? -1 : 1;
    form.cursor = wrap_step(form.cursor, delta, question_rows(form));
    sync_other_row(form);
    return;
  }
  if (is_letter(k, U' ')) {
    if (q.multi_select && form.cursor < options && form.cursor < form.flags.size())
      form.flags[form.cursor] = !form.flags[form.cursor];
    return;
  }
  if (is_key(k, KeyCode::kEnter)) return next_step(app, actions);
  if (is_key(k, KeyCode::kTab)) {
    if (!single_choice_form(form)) next_step(app, actions);
    return;
  }
  if (is_key(k, KeyCode::kRight)) {
    if (form.index + 1 < form.questions.size()) {
      go_to_question(form, form.index + 1);
    } else if (!single_choice_form(form)) {
      open_review(form);
    }
    return;
  }
  if (is_key(k, KeyCode::kLeft)) {
    if (form.index > 0) go_to_question(form, form.index - 1);
    return;
  }
  if (is_key(k, KeyCode::kEsc)) cancel_question_form(app, actions.terminal());
}

void plan_box_keys(TuiApp& app, KeyActions& actions, const KeyEvent& k) {
  if (app.pending_decision != 1) return;
  if (!app.plan_box_shown) {
    if (is_key(k, KeyCode::kEsc)) app.plan_box_shown = true;
    return;
  }
  if (is_ctrl_c_without_alt(k)) {
    handle_ctrl_c(app, actions);
  } else if (is_letter(k, U'1')) {
    app.plan_choice = 0;
  } else if (is_letter(k, U'2')) {
    app.plan_choice = 1;
  } else if (is_key(k, KeyCode::kUp) || is_key(k, KeyCode::kDown) || is_letter(k, U'j') || is_letter(k, U'k')) {
    app.plan_choice = app.plan_choice == 0 ? 1 : 0;
  } else if (is_key(k, KeyCode::kEnter)) {
    if (app.plan_choice == 0) {
      if (app.plan_reply) {
        auto reply = std::move(*app.plan_reply);
        app.plan_reply.reset();
        // An approved plan ends plan mode: the agent leaves it, and so do the mode label and Shift+Tab.
        if (reply.send(protocol::PlanDecision::approve())) app.plan_mode = false;
      }
      app.pending_decision = 0;
      app.plan_box_shown = false;
    } else {
      app.plan_box_shown = false;
    }
  }
}

void effort_picker_keys(TuiApp& app, KeyActions& actions, const KeyEvent& k) {
  if (!app.effort_picker) return;
  if (is_key(k, KeyCode::kUp)) {
    effort_picker_move(app, -1);
  } else if (is_key(k, KeyCode::kDown)) {
    effort_picker_move(app, 1);
  } else if (is_key(k, KeyCode::kEsc)) {
    app.effort_picker.reset();
  } else if (is_key(k, KeyCode::kEnter)) {
    if (auto command = effort_picker_commit(app)) {
      echo_command(app, *command, actions.terminal());
      actions.send(std::move(*command));
    }
  }
}

void compaction_keys(TuiApp& app, KeyActions& actions, const KeyEvent& k) {
  if (is_ctrl_c_without_alt(k)) return handle_ctrl_c(app, actions);
  std::optional<std::uint8_t> choice;
  if (is_key(k, KeyCode::kEnter)) choice = 0;
  if (is_key(k, KeyCode::kEsc)) choice = 1;
  const bool letter = k.code == KeyCode::kChar && (k.modifiers == keymod::kNone || k.modifiers == keymod::kShift);
  if (letter) {
    switch (k.ch) {
      case U'a': case U'A': case U'y': case U'Y': choice = 0; break;
      case U'd': case U'D': case U'n': case U'N': choice = 1; break;
      case U'i': case U'I': choice = 2; break;
      default: break;
    }
  }
  if (!choice) return;
  if (auto command = decide_compaction(app, *choice)) actions.send(std::move(*command));
}

void install_box_key_hooks(KeyHooks& hooks) {
  if (!hooks.compaction) hooks.compaction = compaction_keys;
  if (!hooks.help) hooks.help = help_keys;
  if (!hooks.memory) hooks.memory = memory_picker_keys;
  if (!hooks.add_dir) hooks.add_dir = add_dir_keys;
  if (!hooks.btw) hooks.btw = btw_keys;
  if (!hooks.question) hooks.question = question_form_keys;
  if (!hooks.plan) hooks.plan = plan_box_keys;
  if (!hooks.rewind) hooks.rewind = rewind_picker_keys;
  if (!hooks.effort) hooks.effort = effort_picker_keys;
}

}  // namespace tevra::tui::app
