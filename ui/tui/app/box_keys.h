// Key maps of the boxes whose keys do not live with the box yet: the question form, the
// plan-decision box, the effort picker and the compaction proposal (a box that is one unit, such
// as the rewind picker or the help panel, holds its map in its own <name>_box files). The key
// handler hands each key to the open box in its fixed order; these are the maps the UI installs.
#pragma once

#include "ui/term/event.h"
#include "ui/tui/app/keys.h"

namespace tevra::tui::app {

// The question form: question pages (the "Other" row takes typed text while it has the focus)
// and the summary page; Esc and Ctrl+C answer that the form was cancelled.
void question_form_keys(TuiApp& app, KeyActions& actions, const term::KeyEvent& key);
// The plan decision: "1"/"2" and the arrows choose, Enter approves or hides the box so the
// composer takes the feedback; while hidden only Esc is taken (it shows the box again).
void plan_box_keys(TuiApp& app, KeyActions& actions, const term::KeyEvent& key);
// The effort picker: arrows move, Enter commits a changed level, Esc closes.
void effort_picker_keys(TuiApp& app, KeyActions& actions, const term::KeyEvent& key);

// The compaction proposal: accept (Enter, a, y), reject (Esc, d, n) or ignore (i); letters with
// no modifier or Shift alone.
void compaction_keys(TuiApp& app, KeyActions& actions, const term::KeyEvent& key);

// `hooks` with every empty box map filled by the maps above and those of the boxes that are one
// unit each.
void install_box_key_hooks(KeyHooks& hooks);

}  // namespace tevra::tui::app
