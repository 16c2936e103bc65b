/*
 * Finds what cannot be read or cannot take effect in the files a start depends on, and settles
 * whether the start goes on without it. check_startup_files loads the plugins first, since their
 * servers and program folders form the context in which hooks and settings rules are judged, and
 * gathers each check's findings in one list. settle_file_faults then turns that list into a stop
 * text or a notice, asking through a FileFaultsAsker when it can. What is known of MCP servers
 * comes from the configuration and can be refined with a running manager's state.
 */
#include "cli/startup/startup_files.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <span>

#include "cli/startup/stack_plugins.h"
#include "core/config/folder_trust.h"
#include "core/mcp/cache.h"
#include "core/mcp/config.h"
#include "core/mcp/manager.h"
#include "core/mcp/oauth/credential_store.h"
#include "core/plugins/loader.h"
#include "core/provider/signin.h"
#include "ui/repl/file_faults_prompt.h"
#include "ui/repl/output.h"

namespace tevra::cli {

namespace fs = std::filesystem;

namespace {

// These phrases fill the `without` part of a fault: what the session lacks if it goes on.
constexpr std::string_view kFaultSettingsWithout = "its permission rules (deny and ask ones too) and hooks";
constexpr std::string_view kFaultMcpWithout = "the MCP servers it defines";
constexpr std::string_view kFaultPluginsWithout = "the installed plugins (their skills, hooks and MCP servers)";
constexpr std::string_view kFaultCredentialsWithout = "the sign-in and the MCP servers' sign-ins stored in it";
constexpr std::string_view kFaultTrustWithout = "the folders trusted so far (each asks again)";
constexpr std::string_view kFaultRuleWithout = "this rule (the file's other rules apply; allow rules ask)";
constexpr std::string_view kFaultHookWithout = "this hook, which never runs (allow rules ask)";
constexpr std::string_view kFaultKeyWithout = "what the key holds (allow rules ask)";

// Keeps the order of discovery and skips a fault equal to one already listed, so a problem met
// twice is shown once.
void add(std::vector<config::FileFault>& out, const fs::path& path, std::string problem, std::string without) {
  config::FileFault fault{path.string(), std::move(problem), std::move(without)};
  if (std::find(out.begin(), out.end(), fault) == out.end()) out.push_back(std::move(fault));
}

// The project's own MCP file is read only when the project's grants apply; any other state skips
// it, so it yields neither servers nor faults.
mcp::McpProjectFile project_mcp_file(const StartupFiles& files) {
  return files.project_grants == permissions::ProjectGrants::kApply ? mcp::McpProjectFile::kRead
                                                                    : mcp::McpProjectFile::kSkip;
}

// What a session that goes on without one fault of a settings file lacks: the rest of the file
// applies, and the configured allow rules ask, since what was meant may have narrowed them.
std::string fault_without(const permissions::SettingsFault& fault) {
  switch (fault.kind) {
    case permissions::SettingsFault::Kind::kRule: return std::string(kFaultRuleWithout);
    case permissions::SettingsFault::Kind::kHookCondition:
    case permissions::SettingsFault::Kind::kHookShape:
    case permissions::SettingsFault::Kind::kHook: return std::string(kFaultHookWithout);
    // Leaves the switch for the shared return below, which also gives the function a value after
    // the switch.
    case permissions::SettingsFault::Kind::kUnknownKey: break;
  }
  return std::string(kFaultKeyWithout);
}

void check_settings(const StartupFiles& files, const permissions::FaultContext& context,
                    std::vector<config::FileFault>& out) {
  const permissions::LayeredSettings layered = permissions::load_layered_settings(files.home, files.cwd,
                                                                                  files.project_grants, context);
  // `failed_paths` and `failures` are matched by index; the double bound stops at the shorter one.
  for (std::size_t i = 0; i < layered.failed_paths.size() && i < layered.failures.size(); ++i) {
    std::string problem = layered.failures[i];
    // The path is shown beside the problem, so the general prefix goes: "settings.json load
    // failed: bad value" becomes "bad value".
    if (constexpr std::string_view kPrefix = "settings.json load failed: "; problem.starts_with(kPrefix)) {
      problem.erase(0, kPrefix.size());
    }
    add(out, layered.failed_paths[i], std::move(problem), std::string(kFaultSettingsWithout));
  }
  for (const permissions::LayeredFault& f : layered.faults) add(out, f.path, f.fault.text, fault_without(f.fault));
  // Settings given on the command line have no file, so the option's name stands where the path
  // would.
  if (files.settings_option) {
    for (const permissions::SettingsFault& f : permissions::settings_option_faults(*files.settings_option, context)) {
      add(out, "--settings", f.text, fault_without(f));
    }
  }
}

// Loads the configuration only for its faults and discards the result. A fault without a server
// name concerns the whole file; one with it costs just that server.
void check_mcp(const StartupFiles& files, std::vector<config::FileFault>& out) {
  std::vector<mcp::McpFileFault> faults;
  (void)mcp::mcp_config_load(files.home, files.cwd, files.managed_dir, project_mcp_file(files), &faults);
  for (const mcp::McpFileFault& f : faults) {
    add(out, f.path, f.message, f.server.empty() ? std::string(kFaultMcpWithout) : "the MCP server `" + f.server + "`");
  }
}

struct LoadedRoot {
  plugins::PluginRoot root;
  plugins::PluginLoadResult loaded;
};

// The plugins the start loads, one at a time, so that what cannot take effect is named with its
// plugin; what does not read goes to `out` when given.
std::vector<LoadedRoot> load_plugin_roots(const StartupFiles& files, std::vector<config::FileFault>* out) {
  plugins::DiscoveredPlugins discovered = plugins::discover_plugin_roots(files.home, files.plugin_dirs,
                                                                         files.managed_dir);
  for (const plugins::PluginFileFault& f : discovered.faults) {
    if (out == nullptr) break;
    add(*out, f.path, f.message,
        f.plugin.empty() ? std::string(kFaultPluginsWithout) : "the plugin `" + f.plugin + "`");
  }
  // Required by the call but not reported here: an unmet dependency is not a file fault, and
  // load_stack_plugins logs it.
  std::vector<DroppedPlugin> dropped;
  std::vector<LoadedRoot> roots;
  for (plugins::PluginRoot& root : prune_plugin_roots(discovered.roots, dropped)) {
    // A span of one root keeps the result tied to its plugin. The load must come before `root` is
    // moved into the list.
    plugins::PluginLoadResult loaded = plugins::load_plugins(std::span(&root, 1));
    for (const plugins::PluginFileFault& f : loaded.faults) {
      if (out != nullptr) add(*out, f.path, f.message, "what it gives the plugin `" + f.plugin + "`");
    }
    roots.push_back(LoadedRoot{std::move(root), std::move(loaded)});
  }
  return roots;
}

std::map<std::string, mcp::McpServerConfig> plugin_servers_of(const std::vector<LoadedRoot>& roots) {
  std::map<std::string, mcp::McpServerConfig> servers;
  for (const LoadedRoot& r : roots) {
    // `emplace` keeps the first entry, so when two plugins define a server of the same name, the
    // earlier root's is used.
    for (const auto& [name, server] : r.loaded.mcp_servers) servers.emplace(name, server);
  }
  return servers;
}

void check_plugin_hooks(const std::vector<LoadedRoot>& roots, const permissions::FaultContext& context,
                        std::vector<config::FileFault>& out) {
  for (const LoadedRoot& r : roots) {
    for (const permissions::SettingsFault& f : permissions::hooks_faults(r.loaded.hooks, context)) {
      // The fault carries the plugin's folder as its path, so the text names the plugin, by its
      // qualified name when the root has no name.
      add(out, r.root.path, "hooks of the plugin `" + r.root.name.value_or(r.root.qualified_name) + "`: " + f.text,
          fault_without(f));
    }
  }
}

void check_credentials(const StartupFiles& files, std::vector<config::FileFault>& out) {
  std::vector<fs::path> paths{mcp::credentials_file_path(files.home)};
  // The sign-in may be stored in another file than the one under `home`; when both paths are equal
  // the file is read once.
  if (auto signin = provider::credentials_path(); signin && *signin != paths.front()) paths.push_back(*signin);
  for (const fs::path& path : paths) {
    auto read = mcp::credentials_file_read(path);
    if (!read) add(out, path, read.error().to_string(), std::string(kFaultCredentialsWithout));
  }
}

void check_trust_store(const StartupFiles& files, std::vector<config::FileFault>& out) {
  const fs::path store = config::folder_trust_store_path(files.home);
  if (auto problem = config::folder_trust_store_problem(store)) {
    add(out, store, *problem, std::string(kFaultTrustWithout));
  }
}

std::vector<std::string> tool_names(const std::vector<mcp::SerializableToolSpec>& specs) {
  std::vector<std::string> out;
  for (const mcp::SerializableToolSpec& s : specs) out.push_back(s.name);
  return out;
}

}  // namespace

// Builds the picture of the servers before any has started. Given `plugin_servers`, it uses that
// map; given null, it loads the plugins itself, which repeats discovery, so a caller that already
// has them should pass them. A configuration that does not load gives an empty result, plugin
// servers included.
permissions::McpServersKnown configured_mcp_servers(const StartupFiles& files,
                                                    const std::map<std::string, mcp::McpServerConfig>* plugin_servers) {
  permissions::McpServersKnown known;
  std::vector<mcp::McpFileFault> faults;
  auto config = mcp::mcp_config_load(files.home, files.cwd, files.managed_dir, project_mcp_file(files), &faults);
  if (!config) return known;
  if (!files.bare) {
    // A configured server wins over a plugin's of the same name, as at the start.
    const std::map<std::string, mcp::McpServerConfig> loaded = plugin_servers != nullptr
                                                                   ? std::map<std::string, mcp::McpServerConfig>{}
                                                                   : plugin_servers_of(
                                                                         load_plugin_roots(files, nullptr));
    for (const auto& [name, server] : plugin_servers != nullptr ? *plugin_servers : loaded) {
      config->servers.emplace(name, server);
    }
  }
  for (const auto& [name, server] : config->servers) {
    permissions::McpServersKnown::Server& entry = known.servers[name];
    // The first reason that holds is the one given: `--bare`, then disabled, then trust. Servers
    // that will not start stay in the map, so a rule naming one can be told from a rule naming an
    // unknown server.
    if (files.bare) {
      entry.starts = false;
      entry.why_not = "`--bare` starts no MCP server";
    } else if (!server.enabled) {
      entry.starts = false;
      entry.why_not = "it is disabled";
    } else if (server.trust == mcp::McpTrust::Never) {
      entry.starts = false;
      entry.why_not = "its trust is `never`";
    }
    // A server that has not started can still have known tools, from the schema cached under its
    // transport's fingerprint. Without a transport or a cache entry, `tools` keeps its default.
    if (auto transport = mcp::mcp_resolve_transport(server)) {
      if (auto cached = mcp::mcp_schema_cache_read(files.home, mcp::mcp_schema_fingerprint(*transport))) {
        entry.tools = tool_names(cached->schema);
      }
    }
  }
  return known;
}

// Lays the manager's current state over the configured picture. Servers the manager does not hold
// keep their entries, and one that only the manager holds gets a new entry.
permissions::McpServersKnown started_mcp_servers(permissions::McpServersKnown configured,
                                                 const mcp::McpManager* manager) {
  if (manager == nullptr) return configured;
  for (const auto& [name, handle] : manager->servers()) {
    permissions::McpServersKnown::Server& entry = configured.servers[name];
    // Held through the whole chain, so that the status and the tools or message read with it
    // belong together.
    std::lock_guard lock(handle->mu);
    if (std::holds_alternative<mcp::status::Ready>(handle->status)) {
      entry.starts = true;
      entry.tools = tool_names(handle->tools);
      entry.tools_live = true;
    } else if (std::holds_alternative<mcp::status::PendingLazy>(handle->status)) {
      // Not started yet: the tools come from the handle, but `tools_live` is not set and `starts`
      // stays as configured.
      entry.tools = tool_names(handle->tools);
    } else if (const auto* failed = std::get_if<mcp::status::Failed>(&handle->status)) {
      entry.starts = false;
      entry.why_not = "it failed to start: " + failed->message;
    } else if (const auto* crashed = std::get_if<mcp::status::Crashed>(&handle->status); crashed && crashed->fatal) {
      entry.starts = false;
      entry.why_not = "it crashed: " + crashed->message;
    } else if (std::holds_alternative<mcp::status::NeedsAuth>(handle->status)) {
      entry.starts = false;
      entry.why_not = "it needs sign-in: `pavix mcp login " + name + "`";
    }
  }
  return configured;
}

// The result lists plugin faults first, then plugin hooks, MCP files, settings, credentials and
// the trust store. With `--bare` the first three are skipped, as no plugin or MCP server is
// loaded, but the last three are still checked.
std::vector<config::FileFault> check_startup_files(const StartupFiles& files, const permissions::McpServersKnown* mcp) {
  std::vector<config::FileFault> out;
  std::vector<LoadedRoot> roots;
  if (!files.bare) roots = load_plugin_roots(files, &out);
  const std::map<std::string, mcp::McpServerConfig> plugin_servers = plugin_servers_of(roots);
  permissions::FaultContext context;
  // Passing the servers found above spares a second plugin load. A caller that supplies `mcp` has
  // its picture used instead.
  context.mcp = mcp != nullptr ? *mcp : configured_mcp_servers(files, &plugin_servers);
  for (const LoadedRoot& r : roots) {
    // Must come before the hook and settings checks, which receive this context.
    context.program_dirs.insert(context.program_dirs.end(), r.loaded.bin_dirs.begin(), r.loaded.bin_dirs.end());
  }
  if (!files.bare) check_plugin_hooks(roots, context, out);
  if (!files.bare) check_mcp(files, out);
  check_settings(files, context, out);
  check_credentials(files, out);
  check_trust_store(files, out);
  return out;
}

FileFaultsAsker line_file_faults_asker() {
  // The question needs standard input for the answer and standard error as a terminal; otherwise
  // the empty function returned tells settle_file_faults that nobody can be asked.
  if (::isatty(0) != 1 || ::isatty(2) != 1) return {};
  return [](const std::vector<config::FileFault>& faults) {
    // Lines typed while pavix was starting were meant for something else.
    (void)::tcflush(0, TCIFLUSH);
    repl::ReplOutput out(1, 2);
    return repl::repl_ask_file_faults(faults, 0, out);
  };
}

FileFaultsOutcome settle_file_faults(const std::vector<config::FileFault>& faults, bool headless,
                                     const FileFaultsAsker& ask, const std::function<void(std::string_view)>& notices) {
  FileFaultsOutcome outcome;
  // No faults: the default outcome, with neither a question nor a notice.
  if (faults.empty()) return outcome;
  // The order matters: `ask` is called only when the run is not headless and the function is not
  // empty, since calling an empty one throws. Any answer but kGoOn stops the start.
  if (headless || !ask || ask(faults) != config::FileFaultsAnswer::kGoOn) {
    outcome.go_on = false;
    // The user who answered the question by leaving is not told to go and answer it.
    outcome.stop_text = config::file_faults_stop_text(faults, headless, !headless && ask);
    return outcome;
  }
  // One path per fault, so a file with two faults appears twice.
  for (const config::FileFault& f : faults) outcome.accepted.push_back(f.path);
  notices(config::file_faults_notice(faults));
  return outcome;
}

}  // namespace tevra::cli
