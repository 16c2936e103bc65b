// Which modal serves which picker event: the resume picker, branch and swap endings, the
// permissions picker, the MCP panel, and the space picker with its switch notices. Installed into the main loop's hooks by the UI entry.
#pragma once

#include "ui/tui/modals/loop_control.h"

namespace tevra::tui {

// True when the event was one of the modals' and has been served.
bool serve_picker_event(LoopControl& loop, protocol::AgentEvent& event);

// Sets `hooks.picker_event` to serve_picker_event unless a hook is there already.
void install_picker_hooks(LoopHooks& hooks);

}  // namespace tevra::tui
