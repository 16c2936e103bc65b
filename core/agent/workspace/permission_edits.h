// The permissions view's edits, as the agent loop serves them: one settings layer's file edited
// and the layers reloaded into the rule slot and the workspace roots, or, for the session layer,
// the session's own grants and roots changed in memory. Installed by start-up as the loop's
// edit_permissions handler.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "core/agent/permission.h"
#include "core/permissions/rule_set_slot.h"
#include "core/permissions/settings.h"
#include "core/protocol/events.h"
#include "core/tools/tool.h"

namespace tevra::agent::workspace {

struct PermissionEditsContext {
  std::filesystem::path working_dir;
  std::optional<std::filesystem::path> home;  // none: the user layer lives under "/"
  std::shared_ptr<permissions::PermissionRuleSetSlot> rules;
  std::shared_ptr<tools::SharedRoots> settings_dirs;
  std::shared_ptr<tools::SharedRoots> roots;
  agent::SessionAllowList* allow_list = nullptr;
  protocol::EventSender events;
  // What the reload takes from the project's own settings (the start's folder-trust outcome).
  permissions::ProjectGrants project_grants = permissions::ProjectGrants::kApply;
};

// The settings file a non-session scope writes to.
std::filesystem::path permission_scope_file(protocol::PermissionScope scope, const PermissionEditsContext& context);

// Serves one EditPermissions command; failures are Error events, success is silent (the
// session layer acknowledges directory changes with a MemoryReport).
void edit_permissions(const protocol::cmd::EditPermissions& command, const PermissionEditsContext& context);

}  // namespace tevra::agent::workspace
