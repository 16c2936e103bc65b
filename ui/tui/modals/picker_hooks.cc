/*
 * Tests the event's variant alternatives one after another and passes the match to its modal
 * handler, then offers that router to the main loop as a hook. Handlers get a reference into the
 * event itself, so the resume handler can move the session list out, and a served event should not
 * be read again as if it were whole.
 */
#include "ui/tui/modals/picker_hooks.h"

#include "ui/tui/modals/mcp_panel_modal.h"
#include "ui/tui/modals/permission_picker_modal.h"
#include "ui/tui/modals/resume_picker_modal.h"
#include "ui/tui/modals/space_picker_modal.h"

namespace tevra::tui {

bool serve_picker_event(LoopControl& loop, protocol::AgentEvent& event) {
  namespace ev = protocol::ev;
  if (auto* e = std::get_if<ev::ResumePickerRequest>(&event)) {
    handle_resume_picker_request(loop, *e);
  } else if (auto* e = std::get_if<ev::PermissionsPickerRequest>(&event)) {
    handle_permissions_picker_request(loop, *e);
  } else if (auto* e = std::get_if<ev::BranchSessionReady>(&event)) {
    handle_branch_session_ready(loop, *e);
  } else if (auto* e = std::get_if<ev::SessionSwapped>(&event)) {
    handle_session_swapped(loop, *e);
  } else if (auto* e = std::get_if<ev::McpPickerRequest>(&event)) {
    handle_mcp_picker_request(loop, *e);
  } else if (auto* e = std::get_if<ev::SpacePickerRequest>(&event)) {
    handle_space_picker_request(loop, *e);
  } else if (auto* e = std::get_if<ev::SpaceSwitched>(&event)) {
    handle_space_switched(loop, *e);
  } else if (auto* e = std::get_if<ev::SpaceSwitchApplied>(&event)) {
    handle_space_switch_applied(loop, *e);
  } else {
    // No handler ran on this path, so the event is still untouched for the caller.
    return false;
  }
  return true;
}

void install_picker_hooks(LoopHooks& hooks) {
  if (!hooks.picker_event) hooks.picker_event = serve_picker_event;
}

}  // namespace tevra::tui
