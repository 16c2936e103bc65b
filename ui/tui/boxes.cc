/*
 * Holds one constant table that ties each box's open test, row count, drawing and keys together,
 * and two functions that walk it. `pane_owner` returns the first row whose box is open, so the
 * order of the rows is the priority for the pane. The table keeps no state: every answer is read
 * from the app at the call. The pointer returned refers to static storage and stays valid.
 */
#include "ui/tui/boxes.h"

#include <array>

#include "ui/tui/app/add_dir_box.h"
#include "ui/tui/app/box_keys.h"
#include "ui/tui/app/btw_box.h"
#include "ui/tui/app/memory_box.h"
#include "ui/tui/app/rewind_box.h"
#include "ui/tui/app/permission_box.h"
#include "ui/tui/app/plan_box.h"
#include "ui/tui/app/question_box.h"

namespace tevra::tui {

namespace {

using app::TuiApp;
using term::Rect;

// The array's size has to grow with each new row. A size larger than the rows given would leave an
// entry whose `open` is null, and `pane_owner` would call it.
constexpr std::array<PaneBox, 7> kPaneBoxes{{
    {"permission", [](const TuiApp& app) { return app.permission_modal.has_value(); }, app::permission_box_rows,
     [](Rect area, term::Frame& frame, TuiApp& app) { render_permission_block(area, frame.buffer(), app); }, nullptr,
     nullptr},
    {"rewind", [](const TuiApp& app) { return app.rewind_picker.has_value(); }, app::rewind_box_rows,
     [](Rect area, term::Frame& frame, TuiApp& app) { render_rewind_block(area, frame.buffer(), app); },
     app::rewind_picker_keys, &app::KeyHooks::rewind},
    {"memory", [](const TuiApp& app) { return app.memory_picker.has_value(); }, app::memory_box_rows,
     [](Rect area, term::Frame& frame, TuiApp& app) { render_memory_block(area, frame.buffer(), app); },
     app::memory_picker_keys, &app::KeyHooks::memory},
    {"btw", [](const TuiApp& app) { return app.btw_panel.has_value(); }, app::btw_box_rows,
     [](Rect area, term::Frame& frame, TuiApp& app) { render_btw_block(area, frame.buffer(), app); }, app::btw_keys,
     &app::KeyHooks::btw},
    {"question", [](const TuiApp& app) { return app.question_form.has_value(); }, app::question_box_rows,
     [](Rect area, term::Frame& frame, TuiApp& app) { render_question_block(area, frame.buffer(), app); },
     app::question_form_keys, &app::KeyHooks::question},
    {"plan decision", [](const TuiApp& app) { return app.pending_decision == 1 && app.plan_box_shown; },
     app::plan_box_rows,
     [](Rect area, term::Frame& frame, TuiApp& app) { render_plan_decision_block(area, frame.buffer(), app); },
     app::plan_box_keys, &app::KeyHooks::plan},
    {"add directory", [](const TuiApp& app) { return app.add_dir_input.has_value(); }, app::add_dir_box_rows,
     [](Rect area, term::Frame& frame, TuiApp& app) {
       // This box takes text, so it also places the terminal cursor, which needs the whole frame;
       // the other rows hand on just the buffer.
       render_add_dir_block(area, frame.buffer(), app);
       if (auto cursor = add_dir_cursor_position(area, app)) frame.set_cursor_position(*cursor);
     },
     app::add_dir_keys, &app::KeyHooks::add_dir},
}};

}  // namespace

const PaneBox* pane_owner(const TuiApp& app) {
  // If a permission request and a question are open together, the permission box gets the pane.
  for (const PaneBox& box : kPaneBoxes) {
    if (box.open(app)) return &box;
  }
  return nullptr;
}

void install_pane_box_keys(app::KeyHooks& hooks) {
  for (const PaneBox& box : kPaneBoxes) {
    // `hook` is tested before it is used, as applying a null member pointer is undefined. A slot
    // already filled is kept, so a handler set earlier wins and a second call changes nothing.
    if (box.keys && box.hook && !(hooks.*box.hook)) hooks.*box.hook = box.keys;
  }
}

}  // namespace tevra::tui
