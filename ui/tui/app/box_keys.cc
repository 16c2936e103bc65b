/*
 * Fills nine box slots of KeyHooks with the key maps from the included box headers. The test on
 * each slot keeps a map that is already set, so a caller can put its own in first and a second
 * call changes nothing.
 */
#include "ui/tui/app/box_keys.h"

#include "ui/tui/app/add_dir_box.h"
#include "ui/tui/app/btw_box.h"
#include "ui/tui/app/compaction_box.h"
#include "ui/tui/app/effort_box.h"
#include "ui/tui/app/help_box.h"
#include "ui/tui/app/memory_box.h"
#include "ui/tui/app/plan_box.h"
#include "ui/tui/app/question_box.h"
#include "ui/tui/app/rewind_box.h"

namespace tevra::tui::app {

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
