/*
 * Runs the `pavix plugin` commands: it picks a handler by the type of the parsed command, gathers
 * output in the caller's buffer and turns the result into an exit status. What is installed or
 * added lives in one state under the home folder; changes to it go through a lock, a fresh read
 * and a full write. Installing and adding do their slow reads and fetches first and take the lock
 * only for the final change. Fetches watch a cancel token that the running command publishes
 * through a global pointer, so that pointer must be set before a handler starts and cleared before
 * its watch is destroyed.
 */
#include "cli/commands/plugin_commands.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "core/async/cancel_token.h"
#include "core/base/utf8.h"
#include "core/json/writer.h"
#include "core/platform/model_path.h"
#include "core/platform/paths.h"
#include "core/platform/signals.h"
#include "core/plugins/dependency.h"
#include "core/plugins/fetch.h"
#include "core/plugins/loader.h"
#include "core/plugins/marketplace.h"
#include "core/plugins/state.h"
#include "core/prompt/memory.h"
#include "ui/tui/render/text.h"

namespace tevra::cli {
namespace {

class InterruptWatch;
// Points at the watch on the stack of the running plugin_command_run, and is null outside it. It
// spares the handlers a token parameter, but it owns nothing and must not outlive that call.
InterruptWatch* current_interrupts = nullptr;

namespace fs = std::filesystem;
using plugins::PluginError;

using Done = std::expected<void, CliError>;

// Turns an interrupt (SIGINT, SIGTERM, SIGHUP) into the cancellation of the command's fetches:
// a download stops at once, a running git's process group is killed and every temporary folder
// is deleted by its guard before the command ends.
class InterruptWatch {
 public:
  // Starts the waiting thread in the body, when the token and the stop flag it uses are already
  // built.
  InterruptWatch() {
    // Without the handlers there is no thread: the command still runs, but its token is never
    // cancelled.
    if (!platform::install_signal_handlers()) return;
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        // The wait is cut into slices of 100 ms so that the loop looks at the stop flag again even
        // when no signal comes. A longer slice would delay the end of each command by as much.
        auto signo = platform::wait_signal(std::chrono::milliseconds(100));
        // The loop goes on after a cancel, so the thread keeps taking signals until the destructor
        // stops it.
        if (signo && (*signo == SIGINT || *signo == SIGTERM || *signo == SIGHUP)) token_.cancel();
      }
    });
  }
  // Sets the flag first and joins second; the other way round the join would wait forever. The
  // join may last for the rest of one 100 ms wait. It is skipped when no thread was started.
  ~InterruptWatch() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  // The thread holds `this`, so a copy would leave it working on the wrong object.
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  const async::CancelToken& token() const { return token_; }

 private:
  async::CancelToken token_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The token every fetch of this command observes.
const async::CancelToken& interrupt_token() {
  // A static object, because the function returns a reference: a local one would be gone by the
  // time the caller used it. It serves when no command has published its watch.
  static const async::CancelToken never;
  return current_interrupts ? current_interrupts->token() : never;
}

// A name, path or message that came from a catalogue, a manifest or a repository, as it may be
// printed: one line without control characters, escape sequences or bidi controls.
std::string shown(std::string_view text) { return tui::clean_prompt_text(text); }
std::string shown_path(const fs::path& path) { return shown(path.string()); }

// Passes the text on unchanged, while the overload for PluginError cleans the whole message for
// printing.
CliError fail(std::string text) { return CliError(std::move(text)); }
CliError fail(const PluginError& e) { return CliError(shown(e.to_string())); }

// The two folders a command works from, read once at its start: `home` leads to the state and the
// placed folders, `cwd` is the base for relative paths the user typed.
struct PluginPlaces {
  fs::path home;
  fs::path cwd;
};

std::expected<PluginPlaces, CliError> plugin_places() {
  auto home = platform::home_dir();
  if (!home) return std::unexpected(fail("no home dir"));
  std::error_code ec;
  // The call with an error code does not throw when the current folder cannot be determined, for
  // instance because it was deleted; the command then ends with an ordinary error.
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::unexpected(fail(ec.message()));
  return PluginPlaces{*home, cwd};
}

// Gives the absolute path with links and ".." resolved. Since canonical needs the whole path to
// exist, nullopt stands for a missing path as well as for one that cannot be followed.
std::optional<fs::path> resolve_existing(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

// Follows links, so a link to a regular file counts as a file. A failing stat, whatever its
// reason, gives false.
bool is_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
// Accepts a file, a folder or anything else at the path. An error during the check counts as
// absent.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// A marketplace's folder name, or an installed plugin's "name@marketplace".
bool is_valid_leaf(const std::string& leaf) {
  // Splits at the first '@': "fmt@acme" is checked as "fmt" and "acme", while "fmt" is checked
  // whole. Any further '@' stays in the second part and is left to the identifier check.
  std::size_t at = leaf.find('@');
  if (at == std::string::npos) return plugins::is_valid_plugin_identifier(leaf);
  return plugins::is_valid_plugin_identifier(leaf.substr(0, at)) &&
         plugins::is_valid_plugin_identifier(leaf.substr(at + 1));
}

// The folder a fetched marketplace or plugin may be placed at: a direct child of `base` whose
// name is made of plain identifiers, never the home folder or anything above it.
std::expected<void, PluginError> check_placement(const fs::path& destination, const fs::path& base) {
  // Works on the text of the path alone, so the destination need not exist yet. With the base
  // /h/installed, "/h/installed/fmt@acme" has the base as its parent and passes, while
  // "/h/installed/../x" becomes "/h/x", whose parent is /h, and is refused.
  fs::path normal = destination.lexically_normal();
  std::string leaf = normal.filename().string();
  if (normal.parent_path() != base.lexically_normal() || !is_valid_leaf(leaf)) {
    return std::unexpected(PluginError::other("refusing to place a fetched folder at " + destination.string() +
                                              ": not a folder directly under " + base.string()));
  }
  return {};
}

// The lock on the state, then the state itself: held by every command that writes it.
struct LockedState {
  // Kept beside the state so that it lives as long as the caller's copy: read, change and write
  // then happen under one lock.
  platform::LockFile lock;
  plugins::PluginsState state;
};

// Takes the lock before reading. Read the other way round, the state could be changed by another
// command before the lock was held, and the later write would undo that change.
std::expected<LockedState, CliError> lock_and_read(const fs::path& home) {
  auto lock = plugins::plugins_state_lock(home);
  if (!lock) return std::unexpected(fail(lock.error()));
  auto state = plugins::plugins_state_read(home);
  if (!state) return std::unexpected(fail(state.error()));
  return LockedState{std::move(*lock), std::move(*state)};
}

// Writes the state as a whole, not a difference, so the state passed in should be one that
// lock_and_read returned and the caller still holds.
Done write_state(const plugins::PluginsState& state, const fs::path& home) {
  if (auto written = plugins::plugins_state_write(state, home); !written) return std::unexpected(fail(written.error()));
  return {};
}

std::string not_installed(const std::string& key) {
  return "plugin '" + key + "' is not installed (see `pavix plugin list`)";
}

// The plugins the loader would load now, without `--plugin-dir` folders and unfiltered.
std::vector<std::string> plugin_dependents(const fs::path& home, const std::string& key) {
  // The empty list stands for the `--plugin-dir` folders. The answer comes from what is on disk,
  // not from a changed state in memory, so callers ask before they write.
  auto discovered = plugins::discover_plugin_roots(home, {}, prompt::managed_dir_from_env());
  auto loaded = plugins::load_plugins(discovered.roots);
  return plugins::plugin_dependents_find(loaded.plugins, key);
}

// Indents by two spaces and leaves non-ASCII text as it is. With the `replace` handler, bytes that
// are not valid UTF-8 become the replacement character; the default handler would throw.
std::string json_pretty(const nlohmann::ordered_json& doc) {
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// ---- list, enable, disable, uninstall --------------------------------------------------------------

Done run_list(bool as_json, const PluginPlaces& at, CommandOutput& out) {
  // Listing only reads, so it takes no lock.
  auto state = plugins::plugins_state_read(at.home);
  if (!state) return std::unexpected(fail(state.error()));
  if (as_json) {
    auto doc = json::to_ordered_json(state->installed);
    if (!doc) return std::unexpected(fail(doc.error().to_string()));
    out.out += json_pretty(*doc);
    return {};
  }
  if (state->installed.empty()) {
    out.out += "(no plugins installed — try `pavix plugin install <name>@<marketplace>` or `--plugin-dir <dir>`)\n";
    return {};
  }
  // Pads the first three columns to 30, 16 and 8 and leaves the last one free, as a path can have
  // any length.
  auto row = [&](std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
    out.out += pad_right(a, 30) + " " + pad_right(b, 16) + " " + pad_right(c, 8) + " " + std::string(d) + "\n";
  };
  row("PLUGIN", "MARKETPLACE", "ENABLED", "PATH");
  // A plugin installed from a local folder has no marketplace and shows "-" in that column.
  for (const auto& [key, p] : state->installed) {
    row(shown(key), shown(p.marketplace.value_or("-")), p.enabled ? "yes" : "no", shown_path(p.path));
  }
  return {};
}

Done run_set_enabled(const std::string& key, bool enabled, const PluginPlaces& at, CommandOutput& out) {
  auto held = lock_and_read(at.home);
  if (!held) return std::unexpected(held.error());
  std::vector<std::string> dependents;
  // Only disabling can leave other plugins without something they need, so only then are the
  // dependents looked up. They end up in a warning and do not stop the command.
  if (!enabled) dependents = plugin_dependents(at.home, key);
  // The key must match exactly: "name@marketplace" for a plugin from a marketplace, the bare
  // manifest name for a local one.
  auto it = held->state.installed.find(key);
  if (it == held->state.installed.end()) return std::unexpected(fail(not_installed(key)));
  it->second.enabled = enabled;
  if (auto written = write_state(held->state, at.home); !written) return written;
  out.out += std::string("✓ ") + (enabled ? "enabled" : "disabled") + " " + shown(key) +
             shown(plugins::format_required_by_warning(dependents)) + "\n";
  return {};
}

Done run_uninstall(const std::string& key, const PluginPlaces& at, CommandOutput& out) {
  auto held = lock_and_read(at.home);
  if (!held) return std::unexpected(held.error());
  // Asked before the record is erased and written, while the loader can still see the plugin and
  // those that need it.
  std::vector<std::string> dependents = plugin_dependents(at.home, key);
  // erase returns the number of removed records, so 0 means the key was unknown, and nothing is
  // written. Only the record goes; no folder is deleted here.
  if (!held->state.installed.erase(key)) return std::unexpected(fail(not_installed(key)));
  if (auto written = write_state(held->state, at.home); !written) return written;
  out.out += "✓ uninstalled " + shown(key) + shown(plugins::format_required_by_warning(dependents)) + "\n";
  return {};
}

// ---- install -------------------------------------------------------------------------------------------

bool is_local_spec(const std::string& spec, const PluginPlaces& at) {
  // The order of the tests decides. A path prefix settles it at once; then a spec with a '/' is
  // local if it exists below the current folder, even when it holds an '@'; what remains is local
  // unless it has an '@'. So "fmt" is local, and "fmt@acme" goes to the marketplace.
  if (spec.starts_with("/") || spec.starts_with("./") || spec.starts_with("../") || spec.starts_with("~")) return true;
  if (spec.find('/') != std::string::npos && path_exists(at.cwd / spec)) return true;
  return spec.find('@') == std::string::npos;
}

Done install_local(const std::string& spec, const PluginPlaces& at, CommandOutput& out) {
  // The resolved path is what gets recorded, so the plugin is found later from any working folder.
  // An absolute spec replaces `cwd` in the join.
  auto folder = resolve_existing(at.cwd / spec);
  if (!folder) return std::unexpected(fail("plugin path '" + spec + "' not found"));
  auto manifest = plugins::read_plugin_manifest(*folder);
  if (!manifest) return std::unexpected(fail(manifest.error()));
  auto held = lock_and_read(at.home);
  if (!held) return std::unexpected(held.error());
  // The folder is used where it stands, without a copy. The key is the name from the manifest, not
  // the one typed, and an existing record under it is replaced and enabled again.
  held->state.installed[manifest->name] = plugins::InstalledPlugin{manifest->name, std::nullopt, *folder,
                                                                   manifest->version, true};
  if (auto written = write_state(held->state, at.home); !written) return written;
  out.out += "✓ installed " + shown(manifest->name) + " (local: " + shown_path(*folder) + ")\n";
  return {};
}

// Removes each leading "./", so "././fmt" becomes "fmt". It leaves ".." and absolute paths alone,
// which is why place_plugin checks the resolved folder afterwards.
std::string strip_dot_slash(std::string_view text) {
  while (text.starts_with("./")) text.remove_prefix(2);
  return std::string(text);
}

// The dependencies a plugin declares in its marketplace's catalogue; nothing when it cannot be
// found there.
std::optional<std::vector<std::string>> dependency_lookup(const plugins::PluginsState& state, const std::string& ref) {
  // Nullopt and an empty list differ: the first says the plugin could not be looked up, the second
  // that it was found and needs nothing. An unreadable catalogue also gives nullopt, without its
  // error.
  plugins::PluginRef parsed = plugins::parse_plugin_ref(ref);
  if (!parsed.marketplace) return std::nullopt;
  auto market = state.marketplaces.find(*parsed.marketplace);
  if (market == state.marketplaces.end()) return std::nullopt;
  auto catalogue = plugins::read_marketplace(market->second.path);
  if (!catalogue) return std::nullopt;
  const auto* entry = plugins::find_marketplace_entry(catalogue->plugins, parsed.name);
  if (!entry) return std::nullopt;
  return entry->dependencies.refs;
}

// A plugin whose folder is ready and whose record waits to be written once all the others are
// ready too.
struct InstallStep {
  std::string key;
  plugins::InstalledPlugin record;
};

// The folder of one plugin of the resolved order, fetched and placed when it is not local.
std::expected<fs::path, CliError> place_plugin(const std::string& key, const plugins::PluginRef& ref,
                                               const plugins::MarketplaceRef& market,
                                               const plugins::Marketplace& catalogue,
                                               const plugins::MarketplaceEntry& entry, const fs::path& home) {
  // A local source is used inside the marketplace's own folder and not copied. With the market at
  // /m, a plugin root of "./plugins" and the source "./fmt", the folder is /m/plugins/fmt.
  if (auto local = plugins::plugin_source_local_path(entry.source)) {
    fs::path joined = market.path;
    if (catalogue.metadata && catalogue.metadata->plugin_root)
      joined /= strip_dot_slash(*catalogue.metadata->plugin_root);
    joined /= strip_dot_slash(*local);
    auto folder = resolve_existing(joined);
    if (!folder) return std::unexpected(fail("plugin source path does not exist: " + shown_path(joined)));
    // A catalogue names folders of its own copy: a path that climbs out of it (by "..", an
    // absolute path or a link) would register any folder on the disk as a plugin.
    auto root = resolve_existing(market.path);
    // Both sides have been resolved by now, so links and ".." are already gone and the comparison
    // is between real locations.
    if (!root || !platform::path_within(folder->string(), root->string())) {
      return std::unexpected(fail("plugin source path " + shown_path(joined) + " lies outside marketplace '" +
                                  shown(ref.marketplace.value_or("")) + "' (" + shown_path(market.path) + ")"));
    }
    return *folder;
  }
  // The key names a folder under `installed`: both of its parts must be plain identifiers.
  if (!plugins::is_valid_plugin_identifier(ref.name)) {
    return std::unexpected(fail("plugin name '" + shown(ref.name) + "' is not a valid identifier"));
  }
  if (!ref.marketplace || !plugins::is_valid_plugin_identifier(*ref.marketplace)) {
    auto catalogue_path = plugins::marketplace_json_path(market.path).value_or(market.path);
    return std::unexpected(fail(PluginError::invalid(catalogue_path, "marketplace `name` must be a valid identifier")));
  }
  // Each fetched plugin gets its own folder named after its key, such as installed/fmt@acme, so
  // plugins of the same name from two marketplaces do not collide.
  fs::path base = plugins::plugins_dir(home) / "installed";
  fs::path destination = base / key;
  // Comes before the download, so a bad destination costs no fetch and replaces nothing.
  if (auto ok = check_placement(destination, base); !ok) return std::unexpected(fail(ok.error()));
  auto fetched = plugins::resolve_plugin_download(entry.source, interrupt_token());
  if (!fetched) return std::unexpected(fail(fetched.error()));
  // The destination is touched only after the fetch has succeeded, so a failed or cancelled
  // download leaves an earlier copy in place.
  if (auto placed = plugins::replace_dir_with_copy(fetched->folder, destination); !placed) {
    return std::unexpected(fail(placed.error()));
  }
  return destination;
}

Done install_from_marketplace(const std::string& spec, const PluginPlaces& at, CommandOutput& out) {
  // Read without the lock, as fetches may follow and would block other commands for as long as
  // they take. This copy serves only for planning; the change is made on a second read.
  auto state = plugins::plugins_state_read(at.home);
  if (!state) return std::unexpected(fail(state.error()));
  // The caller sends only specs for which is_local_spec is false, and those contain an '@', so the
  // position is valid. The split is at the first one: "fmt@acme" gives "fmt" and "acme".
  std::size_t at_sign = spec.find('@');
  std::string name = spec.substr(0, at_sign);
  std::string market_name = spec.substr(at_sign + 1);
  auto market = state->marketplaces.find(market_name);
  if (market == state->marketplaces.end()) {
    return std::unexpected(
        fail("marketplace '" + shown(market_name) + "' not added; run `pavix plugin marketplace add <source>` first"));
  }
  auto catalogue = plugins::read_marketplace(market->second.path);
  if (!catalogue) return std::unexpected(fail(catalogue.error()));
  const auto* root_entry = plugins::find_marketplace_entry(catalogue->plugins, name);
  if (!root_entry) {
    return std::unexpected(fail("plugin '" + shown(name) + "' not found in marketplace '" + shown(market_name) + "'"));
  }

  const std::string root = name + "@" + market_name;
  plugins::DependencyContext context;
  context.root = root;
  context.root_marketplace = market_name;
  std::vector<std::string> root_dependencies = root_entry->dependencies.refs;
  // Answers for the root from the catalogue already read and for other plugins from theirs. It
  // captures locals by reference, so the context must not be used beyond this function.
  context.lookup = [&](const std::string& ref) -> std::optional<std::vector<std::string>> {
    if (ref == root) return root_dependencies;
    return dependency_lookup(*state, ref);
  };
  for (const auto& [key, p] : state->installed) {
    // Only enabled plugins count as installed. A disabled dependency is thus treated as absent and
    // can be installed again.
    if (p.enabled) context.installed.insert(key);
  }
  // Only the catalogue of the plugin being installed contributes to this set; those of its
  // dependencies do not.
  context.allowed.insert(catalogue->allow_cross_marketplace_dependencies_on.begin(),
                         catalogue->allow_cross_marketplace_dependencies_on.end());
  plugins::DependencyWalk walk;
  if (auto resolved = plugins::resolve_plugin_dependencies(context, walk, root, root); !resolved) {
    return std::unexpected(fail(resolved.error()));
  }

  std::vector<InstallStep> steps;
  for (const std::string& key : walk.order) {
    // An enabled dependency is left as it is. The root is not skipped even if present, so
    // installing it again places it afresh and renews its record.
    if (key != root) {
      auto present = state->installed.find(key);
      if (present != state->installed.end() && present->second.enabled) continue;
    }
    plugins::PluginRef ref = plugins::parse_plugin_ref(key);
    if (!ref.marketplace) {
      return std::unexpected(
          fail("cannot resolve dependency '" + key + "' — it has no marketplace and is not installed"));
    }
    auto dep_market = state->marketplaces.find(*ref.marketplace);
    if (dep_market == state->marketplaces.end()) {
      return std::unexpected(
          fail("dependency '" + key + "' refers to marketplace '" + *ref.marketplace + "' which is not added"));
    }
    auto dep_catalogue = plugins::read_marketplace(dep_market->second.path);
    if (!dep_catalogue) return std::unexpected(fail(dep_catalogue.error()));
    // The pointer leads into `dep_catalogue`, so it is good only within this round of the loop.
    const auto* entry = plugins::find_marketplace_entry(dep_catalogue->plugins, ref.name);
    if (!entry) {
      return std::unexpected(fail("dependency '" + key + "' not found in marketplace '" + *ref.marketplace + "'"));
    }
    auto folder = place_plugin(key, ref, dep_market->second, *dep_catalogue, *entry, at.home);
    if (!folder) return std::unexpected(folder.error());
    // The manifest is read from the final folder. If it cannot be read, the function returns
    // before any record of this run is written.
    auto manifest = plugins::read_plugin_manifest(*folder);
    if (!manifest) return std::unexpected(fail(manifest.error()));
    // The version in the catalogue wins over the one in the manifest, which serves only when the
    // catalogue gives none.
    steps.push_back(
        InstallStep{key, plugins::InstalledPlugin{ref.name, *ref.marketplace, *folder,
                                                  entry->version ? entry->version : manifest->version, true}});
  }

  // Everything is in place: the state is read again under the lock and changed only now, so a
  // command that ran meanwhile keeps its change.
  auto held = lock_and_read(at.home);
  if (!held) return std::unexpected(held.error());
  std::size_t dependencies = 0;
  for (auto& step : steps) {
    // Counts only the dependencies placed in this run. If the root needs two and one was already
    // enabled, the message says "(+ 1 dependency)".
    if (step.key != root) ++dependencies;
    held->state.installed[step.key] = std::move(step.record);
  }
  if (auto written = write_state(held->state, at.home); !written) return written;
  out.out += "✓ installed " + shown(root);
  if (dependencies > 0) {
    out.out += " (+ " + std::to_string(dependencies) + " " + (dependencies == 1 ? "dependency" : "dependencies") + ")";
  }
  out.out += "\n";
  return {};
}

// ---- validate, init ------------------------------------------------------------------------------------

Done run_validate(const std::optional<fs::path>& path, const PluginPlaces& at, CommandOutput& out) {
  // An absolute path replaces `cwd` in the join, and without a path the current folder is checked.
  fs::path folder = path ? at.cwd / *path : at.cwd;
  // A folder with a marketplace file is checked as a marketplace only; the plugin checks below are
  // then not reached.
  if (plugins::marketplace_json_path(folder)) {
    auto market = plugins::read_marketplace(folder);
    if (!market) return std::unexpected(fail(market.error()));
    out.out += "✓ marketplace '" + shown(market->name) + "' is valid (" + std::to_string(market->plugins.size()) +
               " plugin(s))\n";
    return {};
  }
  // Findings are collected instead of ending at the first, so one run shows them all. Only errors
  // make the command fail; warnings still end in "✓ valid".
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  std::optional<std::string> name;
  if (!path_exists(folder)) {
    errors.push_back("path does not exist: " + folder.string());
  } else if (auto manifest = plugins::read_plugin_manifest(folder); !manifest) {
    errors.push_back(manifest.error().to_string());
  } else {
    name = manifest->name;
    for (const char* part : {"commands", "agents", "skills", "hooks"}) {
      // Finds component folders placed beside the manifest instead of at the plugin's root.
      if (is_dir(folder / ".pavix-plugin" / part)) {
        errors.push_back(std::string("`") + part + "/` must be at the plugin root, not inside .pavix-plugin/");
      }
    }
    plugins::validate_manifest_paths(folder, "commands", manifest->commands, errors);
    plugins::validate_manifest_paths(folder, "agents", manifest->agents, errors);
    plugins::validate_manifest_paths(folder, "skills", manifest->skills, errors);
    plugins::validate_manifest_paths(folder, "hooks", manifest->hooks, errors);
    if (manifest->lsp)
      warnings.push_back("`lsp` is declared but LSP servers are not supported by pavix; it will be ignored");
    // The warning about an empty plugin needs both to be false: no component in its usual place
    // and none named in the manifest. Either one alone is enough to avoid it.
    bool found = path_exists(folder / "commands") || path_exists(folder / "agents") || path_exists(folder / "skills") ||
                 is_file(folder / "hooks" / "hooks.json") || is_file(folder / ".mcp.json");
    bool declared = manifest->commands || manifest->agents || manifest->skills || manifest->hooks ||
                    manifest->mcp_servers;
    if (!found && !declared)
      warnings.push_back("plugin declares no components (no skills/commands/agents/hooks/mcp found)");
  }
  if (name) out.out += "plugin: " + shown(*name) + "\n";
  for (const auto& w : warnings) out.out += "warning: " + shown(w) + "\n";
  for (const auto& e : errors) out.out += "error: " + shown(e) + "\n";
  // The details are already in the output; the error itself carries only their number.
  if (!errors.empty()) return std::unexpected(fail(std::to_string(errors.size()) + " error(s) found"));
  out.out += "✓ valid\n";
  return {};
}

Done write_text(const fs::path& path, std::string_view text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  // Closing flushes the buffer, so the test must come after it to notice a full disk. The same
  // test covers a failed open, since the stream stays in its failed state through the write.
  file.close();
  if (!file) return std::unexpected(fail("cannot write " + path.string()));
  return {};
}

Done run_init(const std::string& name, const PluginPlaces& at, CommandOutput& out) {
  fs::path folder = at.cwd / name;
  // An existing path of any kind is refused, so the scaffold never overwrites a user's files.
  if (path_exists(folder)) return std::unexpected(fail(folder.string() + " already exists"));
  std::error_code ec;
  fs::create_directories(folder / ".pavix-plugin", ec);
  if (ec) return std::unexpected(fail(folder.string() + ": " + ec.message()));
  // The name goes into the JSON as a string's inside: ordinary names come out as typed.
  std::string quoted;
  json::append_json_string(quoted, name);
  std::string manifest = "{\n  \"name\": " + quoted +
                         ",\n  \"description\": \"A pavix plugin\",\n  \"version\": \"0.1.0\"\n}\n";
  if (auto w = write_text(folder / ".pavix-plugin" / "plugin.json", manifest); !w) return w;
  fs::create_directories(folder / "skills" / "hello", ec);
  if (ec) return std::unexpected(fail(folder.string() + ": " + ec.message()));
  if (auto w = write_text(folder / "skills" / "hello" / "SKILL.md",
                          "---\nname: hello\ndescription: Greet the user with a friendly message\n---\n"
                          "Greet the user warmly and ask how you can help today.\n");
      !w) {
    return w;
  }
  out.out += "✓ created plugin scaffold at " + folder.string() + "\n";
  out.out += "  try it: pavix --plugin-dir " + folder.string() + "\n";
  return {};
}

// ---- marketplaces -----------------------------------------------------------------------------------

plugins::PluginSource marketplace_source_of(const std::string& source) {
  // Sorts by the shape of the text and never looks at the disk. "acme/tools" has exactly one '/'
  // and is taken as GitHub even if such a folder exists here; "./acme/tools" names the folder.
  // "tools", with no '/', and "a/b/c", with two, are local.
  if (source.starts_with("http://") || source.starts_with("https://") || source.starts_with("git@")) {
    return plugins::PluginSource{plugins::SourceSpec{plugins::UrlSource{source, std::nullopt, std::nullopt}}};
  }
  bool github = !source.starts_with(".") && !source.starts_with("/") && !source.starts_with("~") &&
                std::count(source.begin(), source.end(), '/') == 1 && source.find(' ') == std::string::npos;
  if (github)
    return plugins::PluginSource{plugins::SourceSpec{plugins::GithubSource{source, std::nullopt, std::nullopt}}};
  return plugins::PluginSource{plugins::SourceSpec{plugins::LocalSource{source}}};
}

// Fetches a remote catalogue and places it under `marketplaces`; the folder it now lives in.
std::expected<fs::path, PluginError> fetch_marketplace(const plugins::PluginSource& source, const fs::path& home,
                                                       const std::optional<fs::path>& destination) {
  // An empty `destination` means a first add, where the catalogue's name picks the folder. An
  // update passes the recorded folder, which stays the same even if the fetched catalogue now has
  // another name.
  fs::path base = plugins::plugins_dir(home) / "marketplaces";
  // A recorded folder may have been edited by hand: it is checked before anything is fetched.
  if (destination) {
    if (auto ok = check_placement(*destination, base); !ok) return std::unexpected(std::move(ok.error()));
  }
  auto fetched = plugins::resolve_plugin_download(source, interrupt_token());
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  // The catalogue's name becomes a folder name: it must be a plain identifier.
  auto catalogue = plugins::read_marketplace_named(fetched->folder);
  if (!catalogue) return std::unexpected(std::move(catalogue.error()));
  fs::path target = destination ? *destination : base / catalogue->name;
  // Needed although a given destination was checked above: here the target may come from the
  // fetched name.
  if (auto ok = check_placement(target, base); !ok) return std::unexpected(std::move(ok.error()));
  if (auto placed = plugins::replace_dir_with_copy(fetched->folder, target); !placed) {
    return std::unexpected(std::move(placed.error()));
  }
  return target;
}

Done run_marketplace_add(const std::string& raw, const PluginPlaces& at, CommandOutput& out) {
  std::string source_text(base::trim_ws(raw));
  plugins::PluginSource source = marketplace_source_of(source_text);
  fs::path folder;
  if (plugins::plugin_source_local_path(source)) {
    auto resolved = resolve_existing(at.cwd / source_text);
    if (!resolved) return std::unexpected(fail("marketplace path '" + shown(source_text) + "' not found"));
    folder = *resolved;
    // The source is rewritten with the resolved path, since a relative one would mean another
    // folder when read from elsewhere. Source and path are then the same, and nothing is copied.
    source = plugins::PluginSource{plugins::SourceSpec{plugins::LocalSource{folder.string()}}};
  } else {
    auto fetched = fetch_marketplace(source, at.home, std::nullopt);
    if (!fetched) return std::unexpected(fail(fetched.error()));
    folder = *fetched;
  }
  // The name keys the state and names the `installed` folders of its plugins, whichever way the
  // marketplace came: a plain identifier, for a local folder as for a fetched one.
  auto catalogue = plugins::read_marketplace_named(folder);
  if (!catalogue) return std::unexpected(fail(catalogue.error()));
  auto held = lock_and_read(at.home);
  if (!held) return std::unexpected(held.error());
  // Adding a marketplace under a name that is already known replaces its source and folder;
  // plugins installed from it keep their records.
  held->state.marketplaces[catalogue->name] = plugins::MarketplaceRef{source, folder};
  if (auto written = write_state(held->state, at.home); !written) return written;
  out.out += "✓ added marketplace '" + catalogue->name + "' (" + std::to_string(catalogue->plugins.size()) +
             " plugin(s)) from " + shown_path(folder) + "\n";
  for (const auto& entry : catalogue->plugins) {
    const std::string name = shown(entry.name);
    out.out += "    " + name + " — install with `pavix plugin install " + name + "@" + catalogue->name + "`\n";
  }
  return {};
}

Done run_marketplace_list(bool as_json, const PluginPlaces& at, CommandOutput& out) {
  auto state = plugins::plugins_state_read(at.home);
  if (!state) return std::unexpected(fail(state.error()));
  if (as_json) {
    auto doc = json::to_ordered_json(state->marketplaces);
    if (!doc) return std::unexpected(fail(doc.error().to_string()));
    out.out += json_pretty(*doc);
    return {};
  }
  if (state->marketplaces.empty()) {
    out.out += "(no marketplaces added — `pavix plugin marketplace add <source>`)\n";
    return {};
  }
  out.out += pad_right("MARKETPLACE", 20) + " " + pad_right("SOURCE", 30) + " PATH\n";
  for (const auto& [name, market] : state->marketplaces) {
    out.out += pad_right(shown(name), 20) + " " +
               pad_right(shown(plugins::plugin_source_description(market.source)), 30) + " " + shown_path(market.path) +
               "\n";
  }
  return {};
}

Done run_marketplace_remove(const std::string& name, const PluginPlaces& at, CommandOutput& out) {
  auto held = lock_and_read(at.home);
  if (!held) return std::unexpected(held.error());
  if (!held->state.marketplaces.erase(name)) return std::unexpected(fail("marketplace '" + name + "' not found"));
  // Plugins of the removed marketplace lose their records in the same write. Local plugins have no
  // marketplace, and an empty optional never equals a name, so they stay.
  std::size_t removed = std::erase_if(held->state.installed,
                                      [&](const auto& item) { return item.second.marketplace == name; });
  if (auto written = write_state(held->state, at.home); !written) return written;
  if (removed > 0) {
    out.out += "✓ removed marketplace '" + name + "' and " + std::to_string(removed) + " installed plugin(s)\n";
  } else {
    out.out += "✓ removed marketplace '" + name + "'\n";
  }
  return {};
}

Done run_marketplace_update(const std::optional<std::string>& only, const PluginPlaces& at, CommandOutput& out) {
  // An update renews folders but changes no record, so it neither locks nor writes the state.
  auto state = plugins::plugins_state_read(at.home);
  if (!state) return std::unexpected(fail(state.error()));
  std::vector<std::pair<std::string, plugins::MarketplaceRef>> targets;
  if (only) {
    auto it = state->marketplaces.find(*only);
    if (it == state->marketplaces.end()) return std::unexpected(fail("marketplace '" + *only + "' not found"));
    targets.emplace_back(*it);
  } else {
    targets.assign(state->marketplaces.begin(), state->marketplaces.end());
  }
  for (const auto& [name, market] : targets) {
    // A starting value only: each of the three branches below assigns a result, so this empty
    // message is never printed.
    std::expected<plugins::Marketplace, PluginError> refreshed = std::unexpected(PluginError::other(""));
    if (plugins::plugin_source_local_path(market.source)) {
      // A local marketplace is used in place, so refreshing it means just reading its catalogue
      // again to check and count it.
      refreshed = plugins::read_marketplace(market.path);
    } else if (auto placed = fetch_marketplace(market.source, at.home, market.path); placed) {
      refreshed = plugins::read_marketplace(*placed);
    } else {
      refreshed = std::unexpected(std::move(placed.error()));
    }
    if (refreshed) {
      out.out += "✓ refreshed '" + shown(name) + "' (" + std::to_string(refreshed->plugins.size()) + " plugin(s))\n";
    } else {
      // One failure is printed and the loop goes on, so the other marketplaces are still
      // refreshed. The command itself then still reports success.
      out.out += "! '" + shown(name) + "': " + shown(refreshed.error().to_string()) + "\n";
    }
  }
  return {};
}

}  // namespace

// Returns 0 on success, 130 after an interrupt, and otherwise the handler's error for the caller
// to report.
RunResult plugin_command_run(const PluginArgs& args, CommandOutput& out) {
  auto at = plugin_places();
  if (!at) return std::unexpected(at.error());
  // Created after the folders are known, so a failure there starts no thread. It outlives the
  // handler, whose fetches hold a reference to its token.
  InterruptWatch interrupts;
  current_interrupts = &interrupts;
  Done done = std::visit(
      [&](const auto& command) -> Done {
        using T = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<T, PluginList>) {
          return run_list(command.json, *at, out);
        } else if constexpr (std::is_same_v<T, PluginInstall>) {
          if (is_local_spec(command.spec, *at)) return install_local(command.spec, *at, out);
          return install_from_marketplace(command.spec, *at, out);
        } else if constexpr (std::is_same_v<T, PluginUninstall>) {
          return run_uninstall(command.key, *at, out);
        } else if constexpr (std::is_same_v<T, PluginEnable>) {
          return run_set_enabled(command.key, true, *at, out);
        } else if constexpr (std::is_same_v<T, PluginDisable>) {
          return run_set_enabled(command.key, false, *at, out);
        } else if constexpr (std::is_same_v<T, PluginValidate>) {
          return run_validate(command.path, *at, out);
        } else if constexpr (std::is_same_v<T, PluginInit>) {
          return run_init(command.name, *at, out);
        } else {
          // The last branch takes whatever type is left, the marketplace group with a variant of
          // its own. A new plugin command needs its branch above this one.
          return std::visit(
              [&](const auto& sub) -> Done {
                using S = std::decay_t<decltype(sub)>;
                if constexpr (std::is_same_v<S, MarketplaceAdd>) return run_marketplace_add(sub.source, *at, out);
                if constexpr (std::is_same_v<S, MarketplaceList>) return run_marketplace_list(sub.json, *at, out);
                if constexpr (std::is_same_v<S, MarketplaceRemove>) return run_marketplace_remove(sub.name, *at, out);
                if constexpr (std::is_same_v<S, MarketplaceUpdate>) return run_marketplace_update(sub.name, *at, out);
              },
              command.command);
        }
      },
      args.command);
  // Cleared while the watch still exists, so interrupt_token cannot return a reference into a
  // destroyed object.
  current_interrupts = nullptr;
  // An interrupt outranks the handler's result: even a command that finished reports
  // "interrupted", and one that failed prints its error here. 130 is the shell's usual 128 + 2 for
  // SIGINT, and it is returned for SIGTERM and SIGHUP too.
  if (interrupts.token().is_cancelled()) {
    out.err += (done ? std::string("interrupted") : done.error().to_string()) + "\n";
    return 130;
  }
  if (!done) return std::unexpected(done.error());
  return 0;
}

}  // namespace tevra::cli
