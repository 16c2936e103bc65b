/*
 * Decides whether the entries a project's own files bring (hooks, MCP servers, allow rules,
 * additional directories) take effect in a session. check_project_trust gathers what the files
 * would add and compares their digest with the one stored for the folder. settle_folder_trust
 * turns that result into grants, asking the user when it can, and keep_trust_after_own_edit uses a
 * result taken before an edit to decide whether the new digest may be stored. No result is cached,
 * and only a trust answer or a kept edit writes the store.
 */
#include "cli/startup/folder_trust.h"

#include <array>
#include <utility>

#include "core/base/strings.h"
#include "core/hooks/runner.h"
#include "core/log/log.h"
#include "core/mcp/config.h"
#include "ui/tui/render/text.h"

namespace tevra::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tevra::config";

// A file of the project as the digest and the question see it; one that cannot be read counts as
// absent (the loaders then fail on it and take nothing from it).
std::optional<std::string> project_file_text(const fs::path& path) {
  auto text = permissions::read_settings_text(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Appends to what is already there, so a rule in both settings files is listed twice. Text that
// does not parse adds nothing here, though check_project_trust still passes it to the digest.
void add_settings(config::ProjectAdditions& adds, const std::optional<std::string>& text) {
  if (!text) return;
  auto settings = permissions::settings_json_from_str(*text);
  if (!settings) return;
  for (const auto& [event, groups] : settings->hooks.events) {
    for (const auto& group : groups) {
      for (const auto& handler : group.hooks) {
        // Project text ends up on the user's terminal, so every string is cleaned before it enters
        // the question.
        adds.hooks.push_back({tui::clean_prompt_text(event), tui::clean_prompt_text(hooks::hook_handler_label(handler))});
      }
    }
  }
  for (const std::string& rule : settings->permissions.allow) adds.allow_rules.push_back(tui::clean_prompt_text(rule));
  for (const std::string& dir : settings->permissions.additional_directories) {
    adds.directories.push_back(tui::clean_prompt_text(dir));
  }
}

void add_servers(config::ProjectAdditions& adds, const std::optional<std::string>& text) {
  if (!text) return;
  auto parsed = mcp::mcp_config_parse_one(*text);
  if (!parsed) return;
  for (const auto& [name, server] : parsed->servers) {
    // A server that is off starts nothing; turning it on edits the file, which asks again.
    if (!server.enabled || server.trust == mcp::McpTrust::Never) continue;
    std::string what;
    if (server.command) {
      // Command and arguments are shown as one line: `sh` with `-c` and `id` becomes `sh -c id`.
      // The views point into `server`, which outlives the join.
      std::vector<std::string_view> words{*server.command};
      for (const std::string& arg : server.args) words.push_back(arg);
      what = base::join(words, " ");
    } else {
      what = server.url.value_or("");
    }
    adds.servers.push_back({tui::clean_prompt_text(name), tui::clean_prompt_text(what)});
  }
}

}  // namespace

ProjectTrust check_project_trust(const fs::path& home, const fs::path& cwd) {
  ProjectTrust out;
  if (permissions::project_settings_are_users(home, cwd)) return out;
  const permissions::SettingsLayerPaths paths = permissions::settings_layer_paths(home, cwd);
  // Each file is read once, so the question and the digest describe the same text. The indexes
  // below depend on this order.
  const std::array<std::pair<std::string, std::optional<std::string>>, 3> files{{
      {"settings.json", project_file_text(paths.project)},
      {"settings.local.json", project_file_text(paths.local)},
      {"mcp.json", project_file_text(mcp::mcp_config_path_for_scope(mcp::McpConfigScope::Project, home, cwd))},
  }};
  config::ProjectAdditions& adds = out.question.additions;
  add_settings(adds, files[0].second);
  add_settings(adds, files[1].second);
  add_servers(adds, files[2].second);
  // Leaves the state at kNotNeeded with `folder` and `digest` empty, so such a result must not be
  // stored.
  if (adds.empty()) return out;

  std::error_code ec;
  // Resolving links gives one store key however the folder was reached; when that fails, the path
  // as given serves. Only the copy for the question is cleaned, the key stays raw.
  out.folder = fs::canonical(cwd, ec);
  if (ec) out.folder = cwd;
  out.question.folder = tui::clean_prompt_text(out.folder.native());
  out.digest = config::project_files_digest(files);
  // Set before the lookup, so a store that cannot be read and a folder without an entry both end
  // here; only an equal digest lifts it to kTrusted.
  out.state = ProjectTrust::State::kNotTrusted;
  auto stored = config::folder_trust_lookup(config::folder_trust_store_path(home), out.folder.native());
  if (!stored) {
    out.store_error = stored.error();
    TEVRA_WARN(kTarget, "folder trust store unreadable; the folder counts as not trusted",
               log::str("error", stored.error()));
  } else if (*stored) {
    out.state = **stored == out.digest ? ProjectTrust::State::kTrusted : ProjectTrust::State::kChanged;
    out.question.changed = out.state == ProjectTrust::State::kChanged;
  }
  return out;
}

void keep_trust_after_own_edit(const ProjectTrust& before, const fs::path& home, const fs::path& cwd) {
  if (before.state != ProjectTrust::State::kTrusted && before.state != ProjectTrust::State::kNotNeeded) return;
  const ProjectTrust after = check_project_trust(home, cwd);
  // An unchanged digest, or files that now add nothing, leave nothing to store. After the first
  // rule of a plain folder the state is kNotTrusted, after an edit of a trusted one kChanged.
  if (after.state != ProjectTrust::State::kChanged && after.state != ProjectTrust::State::kNotTrusted) return;
  if (auto kept = config::folder_trust_remember(config::folder_trust_store_path(home), after.folder.native(), after.digest);
      !kept) {
    TEVRA_WARN(kTarget, "the folder's trust could not follow the user's edit", log::str("error", kept.error()));
  }
}

std::string_view project_trust_label(ProjectTrust::State state) {
  switch (state) {
    case ProjectTrust::State::kNotNeeded: return "not needed";
    case ProjectTrust::State::kTrusted: return "trusted";
    case ProjectTrust::State::kChanged: return "changed since trusted";
    case ProjectTrust::State::kNotTrusted: return "not trusted";
  }
  return "not trusted";
}

TrustOutcome settle_folder_trust(const fs::path& home, const fs::path& cwd, const FolderTrustAsker& ask,
                                 const std::function<void(std::string_view)>& notices) {
  const ProjectTrust trust = check_project_trust(home, cwd);
  if (trust.state == ProjectTrust::State::kNotNeeded || trust.state == ProjectTrust::State::kTrusted) return {};
  if (!ask) {
    notices("pavix: this folder is not trusted: its project settings' hooks, MCP servers, allow rules and "
            "additional directories are not loaded (start pavix in a terminal to trust it)\n");
    return {permissions::ProjectGrants::kWithhold, false};
  }
  switch (ask(trust.question)) {
    case config::FolderTrustAnswer::kTrust: {
      auto kept = config::folder_trust_remember(config::folder_trust_store_path(home), trust.folder.native(),
                                                trust.digest);
      // A failed write does not take the answer back: the entries still apply to this session.
      if (!kept) notices("pavix: the folder is trusted for this session only: " + kept.error() + "\n");
      return {};
    }
    case config::FolderTrustAnswer::kDecline: return {permissions::ProjectGrants::kWithhold, false};
    case config::FolderTrustAnswer::kQuit: break;
  }
  return {permissions::ProjectGrants::kWithhold, true};
}

}  // namespace tevra::cli
