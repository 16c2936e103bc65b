#include "cli/startup/obeyed_check.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/permissions/hook_command_files.h"
#include "core/permissions/obeyed_files.h"
#include "core/permissions/settings.h"
#include "core/permissions/protected_files.h"
#include "core/platform/busy_sessions.h"
#include "core/platform/file_guard.h"
#include "core/platform/git_process.h"
#include "core/platform/kept_orphans.h"
#include "core/plugins/loader.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = log::targets::kStartup;

// How long the orphans handed to the session get to end after SIGTERM.
constexpr std::chrono::milliseconds kOrphanGrace{2000};

// The files the command hooks of `hooks` run or read as a program (hook_command_files.h).
void add_hook_files(const hook_config::HooksConfig& hooks, const StartupFiles& files, std::vector<fs::path>& out) {
  for (const auto& [event, groups] : hooks.events) {
    for (const hook_config::HookMatcherGroup& group : groups) {
      for (const hook_config::RawHookHandler& handler : group.hooks) {
        const auto* command = std::get_if<hook_config::CommandHook>(&handler);
        if (command == nullptr) continue;
        fs::path cwd = files.cwd;
        if (command->cwd) cwd = fs::path(*command->cwd).is_absolute() ? fs::path(*command->cwd) : cwd / *command->cwd;
        for (fs::path& p : permissions::hook_command_files(command->command, cwd, files.home).files) {
          out.push_back(std::move(p));
        }
      }
    }
  }
}

// The places the plugin loader reads beyond the folders the state files name: the managed
// plugins, the `--plugin-dir` folders, and what each enabled plugin's manifest names (which may
// lie outside its folder).
std::vector<fs::path> plugin_places(const StartupFiles& files) {
  std::vector<fs::path> out;
  if (files.bare) return out;
  const plugins::DiscoveredPlugins discovered = plugins::discover_plugin_roots(files.home, files.plugin_dirs,
                                                                               files.managed_dir);
  for (const plugins::PluginRoot& root : discovered.roots) {
    if (!root.enabled) continue;
    out.push_back(root.path);
    auto manifest = plugins::read_plugin_manifest(root.path);
    if (!manifest) continue;
    for (const auto& [spec, folder] :
         {std::pair{&manifest->skills, "skills"}, std::pair{&manifest->commands, "commands"},
          std::pair{&manifest->agents, "agents"}}) {
      for (fs::path& p : plugins::component_paths(root.path, *spec, folder)) out.push_back(std::move(p));
    }
    if (manifest->hooks) {
      for (const std::string& text : plugins::path_spec_entries(*manifest->hooks)) {
        out.push_back(plugins::resolve_plugin_path(root.path, text));
      }
    }
    if (manifest->mcp_servers && manifest->mcp_servers->is_string()) {
      out.push_back(plugins::resolve_plugin_path(root.path, manifest->mcp_servers->get<std::string>()));
    }
    // What the plugin's hook commands run, wherever it lies.
    const plugins::PluginLoadResult loaded = plugins::load_plugins(std::span(&root, 1));
    add_hook_files(loaded.hooks, files, out);
  }
  if (files.settings_option) {
    if (auto option = permissions::settings_from_option(*files.settings_option))
      add_hook_files(option->hooks, files, out);
  }
  return out;
}

// Whether the changes are the record's own fault rather than changes of the files.
bool record_fault(const std::vector<permissions::ObeyedChange>& changes) {
  return changes.size() == 1 && changes.front().path == permissions::obeyed_record_path();
}

// The first change a running command of another session may be making, if any.
const permissions::ObeyedChange* running_change(const std::vector<permissions::ObeyedChange>& changes) {
  for (const permissions::ObeyedChange& c : changes) {
    if (c.running) return &c;
  }
  return nullptr;
}

// "pavix (pid 12) in `/work`": the session a running change is of.
std::string session_text(const platform::BusySession& session) {
  std::string text = "pavix";
  if (session.pid > 0) text += " (pid " + std::to_string(session.pid) + ")";
  if (!session.work.empty()) text += " in `" + base::utf8_lossy(session.work) + "`";
  return text;
}

// What the start says of the changes before it stops or asks.
std::string changes_heading(const std::vector<permissions::ObeyedChange>& changes) {
  if (record_fault(changes)) {
    return "the record of what the files pavix obeys held cannot be taken as pavix wrote it, so what changed in "
           "them (settings, hook scripts, plugins, skills) cannot be told";
  }
  const bool unsettled = std::any_of(changes.begin(), changes.end(), [](const auto& c) { return !c.running; });
  const permissions::ObeyedChange* running = running_change(changes);
  std::string text = "files that pavix obeys changed";
  if (unsettled) {
    text +=
        " while a session ended without its last look (pavix or a command it ran was killed, or something a "
        "command started outlived it)";
  }
  if (running) {
    text += std::string(unsettled ? ", or" : "") + " while a command of another session runs (" +
            session_text(*running->running) +
            "), which may still be changing them; that session puts back what its command changes in its own files "
            "when the command ends";
  }
  return text;
}

std::string stop_text(const std::vector<permissions::ObeyedChange>& changes, bool asked) {
  std::string text = "pavix: " + changes_heading(changes) + "; none of it takes effect unseen:\n";
  for (const std::string& line : obeyed_change_lines(changes)) text += line + "\n";
  const std::string wait = running_change(changes) ? "Start again once that command has ended, or look at the files"
                                                   : "Look at the files";
  if (asked) return text + "Nothing was taken. " + wait + "; to take them as they are, run `pavix accept-changes`.";
  return text + wait + "; if the changes are yours, run `pavix accept-changes` and start again.";
}

}  // namespace

ObeyedSession::ObeyedSession(std::vector<fs::path> list, const fs::path& work) : list_(std::move(list)) {
  // Other starts see this session's commands from now on.
  platform::join_busy_sessions(permissions::obeyed_record_path().parent_path(), work);
}

ObeyedSession::~ObeyedSession() {
  // What a killed keeper handed to us ends with the session; that a keeper was killed from
  // outside means the session's files may have changed unseen.
  const platform::KeptOrphansEnd orphans = platform::end_kept_orphans(kOrphanGrace);
  (void)platform::check_watched_files();
  if (orphans.outlived()) {
    TEVRA_WARN(kTarget, "a keeper was killed from outside; what it kept was ended with the session",
               log::field("count", orphans.ended));
  }
  if (auto closed = permissions::obeyed_session_close(list_, orphans.outlived()); !closed) {
    TEVRA_WARN(kTarget, "the record of the files pavix obeys was not written", log::str("error", closed.error()));
  }
  platform::leave_busy_sessions();
}

std::vector<std::string> obeyed_change_lines(std::span<const permissions::ObeyedChange> changes) {
  std::vector<std::string> out;
  for (const permissions::ObeyedChange& c : changes) {
    out.push_back("  " + base::utf8_lossy(c.path.string()) + " (" + c.what + ")");
  }
  return out;
}

ObeyedChangesAsker line_obeyed_changes_asker() {
  if (::isatty(0) != 1 || ::isatty(2) != 1) return {};
  return [](const std::vector<permissions::ObeyedChange>& changes) {
    // Lines typed while pavix was starting were meant for something else.
    (void)::tcflush(0, TCIFLUSH);
    std::string text = changes_heading(changes) + ":\n";
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    for (const std::string& line : obeyed_change_lines(changes)) text += line + "\n";
    text += "Take them as they are and go on? [y/N] ";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    std::string answer;
    char c = 0;
    while (::read(0, &c, 1) == 1 && c != '\n') answer.push_back(c);
    const std::string_view word = base::trim_ws(answer);
    return word == "y" || word == "Y" || word == "yes" || word == "Yes";
  };
}

ObeyedStart settle_obeyed_files(const StartupFiles& files, bool headless, const ObeyedChangesAsker& ask) {
  ObeyedStart out;
  platform::keep_orphans();
  permissions::set_obeyed_sources({{files.cwd}, plugin_places(files)});
  const std::vector<fs::path> projects{files.cwd};
  std::vector<fs::path> list = permissions::guarded_rule_files(projects);
  // In the usual start nothing changed, and this one look at the record also opens the session.
  auto changes = permissions::obeyed_session_start(list);
  if (!changes) {
    // Without the record nothing can be compared: named as a change is, not passed over.
    TEVRA_WARN(kTarget, "the record of the files pavix obeys cannot be read", log::str("error", changes.error()));
    changes = std::vector<permissions::ObeyedChange>{{permissions::obeyed_record_path(), changes.error()}};
  }
  bool open = false;
  if (!changes->empty()) {
    const bool asked = !headless && static_cast<bool>(ask);
    if (!asked || !ask(*changes)) {
      out.go_on = false;
      out.stop_text = stop_text(*changes, asked);
      return out;
    }
    open = true;
  }
  if (open) {
    if (auto opened = permissions::obeyed_session_open(list); !opened) {
      TEVRA_WARN(kTarget, "the record of the files pavix obeys was not written", log::str("error", opened.error()));
    }
  }
  out.session = std::make_unique<ObeyedSession>(std::move(list), files.cwd);
  // Told by the first run of pavix's own git, which learns it: no git process on the way to the
  // first request.
  platform::set_own_git_unheld_report([] {
    TEVRA_WARN(kTarget,
               "pavix's own git is not held to git's own programs (the kernel cannot, or git does not run so): only "
               "the filters its settings name when git lists them are emptied");
  });
  return out;
}

}  // namespace tevra::cli
