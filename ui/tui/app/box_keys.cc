#include "ui/tui/app/box_keys.h"

#include <algorithm>

#include "core/base/utf8.h"
#include "ui/tui/app/box_key_helpers.h"
#include "ui/tui/app/effort_box.h"
#include "ui/tui/app/plan_box.h"
#include "ui/tui/app/question_box.h"
#include "ui/tui/app/transcript_writer.h"
#include "ui/tui/render/text.h"

namespace tevra::tui::app {

namespace {

using term::KeyCode;
using term::KeyEvent;
namespace keymod = term::keymod;

}  // namespace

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
