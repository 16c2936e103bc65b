// Key maps of the boxes that open in the bottom pane over the composer: the question form, the
// plan-decision box, the rewind picker and the effort picker. The key handler hands each key to
// the open box in its fixed order; these are the maps the UI installs for them.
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

// The help panel: tabs, scrolling of the overview, the command lists' highlighted row.
void help_keys(TuiApp& app, KeyActions& actions, const term::KeyEvent& key);
// The compaction proposal: accept (Enter, a, y), reject (Esc, d, n) or ignore (i); letters with
// no modifier or Shift alone.
void compaction_keys(TuiApp& app, KeyActions& actions, const term::KeyEvent& key);

// `hooks` with every empty box map filled by the maps above.
void install_box_key_hooks(KeyHooks& hooks);

}  // namespace tevra::tui::app
