/*
 * Applies the edits of one command either to the running session or to a settings file. Session
 * edits change the shared roots and the allow list directly and end in one combined
 * acknowledgement. For the other scopes the file is written first, then all layers are loaded
 * again, and the result replaces the live rules and updates the workspace roots. Each step of that
 * path returns at its first failure with an Error event, so the live rules change only after a
 * complete reload.
 */
#include "core/agent/workspace/permission_edits.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/agent/workspace/log_target.h"
#include "core/agent/workspace/roots.h"
#include "core/base/strings.h"
#include "core/log/log.h"
#include "core/permissions/engine.h"
#include "core/permissions/settings.h"
#include "core/permissions/settings_writer.h"

namespace tevra::agent::workspace {
namespace {

namespace fs = std::filesystem;
using protocol::PermissionScope;
using Kind = permissions::PermissionEdit::Kind;

// An event that cannot be delivered leaves only the given warning in the log; the caller is not
// told.
void send_error(const PermissionEditsContext& c, std::string message, std::string_view warning) {
  if (!protocol::agent_event_send(c.events, protocol::ev::Error{std::move(message)})) TEVRA_WARN(kLogTarget, warning);
}

fs::path home_or_root(const PermissionEditsContext& c) { return c.home.value_or(fs::path("/")); }

void edit_session(const protocol::cmd::EditPermissions& command, const PermissionEditsContext& c) {
  std::vector<std::string> lines_added, lines_removed;
  // Edits are independent: one that fails is reported and the loop goes on with the next.
  for (const permissions::PermissionEdit& e : command.edits) {
    if (e.kind == Kind::kAddDir) {
      const std::vector<std::string> roots = c.roots ? c.roots->snapshot() : std::vector<std::string>{};
      auto checked = check_new_root(e.text, c.working_dir, roots);
      if (!checked) {
        forward_add_dir_error(c.events, checked.error());
        continue;
      }
      // The root is stored in its checked form, while the acknowledgement repeats the text the
      // user gave.
      if (c.roots && c.roots->add(checked->string()))
        lines_added.push_back("Added " + e.text + " to workspace for this session");
    } else if (e.kind == Kind::kRemoveDir) {
      auto path = resolve_root_for_removal(e.text, c.working_dir);
      if (!path) {
        forward_add_dir_error(c.events, path.error());
        continue;
      }
      // The list may spell the same folder differently, so same_root finds the entry and remove is
      // given the list's own spelling.
      std::optional<std::string> found;
      if (c.roots) {
        for (std::string& r : c.roots->snapshot()) {
          if (same_root(fs::path(r), *path)) {
            found = std::move(r);
            break;
          }
        }
      }
      // Without roots nothing is ever found, so the removal ends in the error below.
      if (found && c.roots->remove(*found)) {
        lines_removed.push_back("Removed " + e.text + " from workspace");
      } else {
        send_error(c, "session workspace remove: " + e.text + " not in roots",
                   "failed to forward workspace remove error");
      }
    } else if (e.kind == Kind::kRemoveAllow && c.allow_list != nullptr && c.allow_list->remove_rule_text(e.text)) {
      // The view showed the grant gone; leaving it in force would let it keep allowing.
      continue;
    } else {
      TEVRA_WARN(kLogTarget,
                 "ignored non-dir mutation under Session scope (allow/deny session entries go through session_allows)",
                 log::str("mutation", std::string(permissions::permission_edit_name(e.kind)) + " " + e.text));
    }
  }
  // Errors have been sent already; a command that changed no root gets no report.
  if (lines_added.empty() && lines_removed.empty()) return;
  // Additions are listed before removals, whatever order the edits came in.
  lines_added.insert(lines_added.end(), lines_removed.begin(), lines_removed.end());
  if (!protocol::agent_event_send(c.events, protocol::ev::MemoryReport{base::join(lines_added, "\n")})) {
    TEVRA_WARN(kLogTarget, "failed to forward workspace ack");
  }
}

}  // namespace

fs::path permission_scope_file(PermissionScope scope, const PermissionEditsContext& context) {
  // Any scope other than the user and local ones falls to the project file, so kSession has to be
  // handled before this is called.
  const permissions::SettingsScope s = scope == PermissionScope::kUserGlobal     ? permissions::SettingsScope::kUser
                                       : scope == PermissionScope::kProjectLocal ? permissions::SettingsScope::kLocal
                                                                                 : permissions::SettingsScope::kProject;
  return permissions::settings_scope_path(s, home_or_root(context), context.working_dir);
}

void edit_permissions(const protocol::cmd::EditPermissions& command, const PermissionEditsContext& c) {
  if (command.scope == PermissionScope::kSession) return edit_session(command, c);

  const fs::path file = permission_scope_file(command.scope, c);
  std::error_code ec;
  if (!file.parent_path().empty()) fs::create_directories(file.parent_path(), ec);
  if (ec) {
    return send_error(c, "/permissions: write " + file.string() + " failed: " + ec.message(),
                      "failed to forward permissions write error");
  }
  // From here on the edits are on disk: a later failure to reload or parse leaves them there while
  // the old rules stay in force.
  if (auto written = permissions::apply_permission_edits(file, command.edits); !written) {
    return send_error(c, "/permissions: write " + file.string() + " failed: " + written.error().to_string(),
                      "failed to forward permissions write error");
  }

  // All layers are merged again, because another layer can decide the same command: a user deny
  // overrides a project allow.
  auto merged = permissions::permissions_load_layered_settings(home_or_root(c), c.working_dir, c.project_grants);
  if (!merged) {
    return send_error(c, "/permissions: reload settings failed: " + merged.error().to_string(),
                      "failed to forward permissions reload error");
  }
  auto rules = permissions::build_permission_rule_set(merged->permissions);
  if (!rules) {
    return send_error(c, "/permissions: rule parse failed after write: " + rules.error().to_string(),
                      "failed to forward permissions parse error");
  }
  if (c.rules) c.rules->replace(std::move(*rules));

  if (!c.settings_dirs || !c.roots) return;
  const auto resolved = permissions::resolve_additional_directories(merged->permissions.additional_directories,
                                                                    c.working_dir);
  std::vector<std::string> fresh;
  for (const fs::path& d : resolved.directories) fresh.push_back(d.string());
  const std::vector<std::string> before = c.settings_dirs->snapshot();
  // Only roots that came from settings are candidates for removal. With A and B before and B and C
  // now, A is dropped and C added, while a session root D, absent from settings_dirs, is left
  // alone.
  for (const std::string& old : before) {
    if (std::find(fresh.begin(), fresh.end(), old) == fresh.end()) c.roots->remove(old);
  }
  for (const std::string& d : fresh) c.roots->add(d);
  // This list is what the next edit compares against, so it must end up equal to the directories
  // just loaded.
  c.settings_dirs->clear();
  for (const std::string& d : fresh) c.settings_dirs->add(d);
}

}  // namespace tevra::agent::workspace
