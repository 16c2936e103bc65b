/*
 * Finds plugin folders and gathers what they offer: skills, commands, agents, hooks, MCP servers
 * and `bin` folders. discover_plugin_roots lists managed plugins first, then those given by
 * --plugin-dir, then the installed ones, and a managed name shadows the same name in the later
 * groups. load_plugins walks that list in order, reads each manifest and hands it to one loader
 * per component, which append to a shared PluginLoadResult. The order matters, since the first
 * plugin to define an MCP server name keeps it. Failures are recorded as warnings, some also as
 * faults, and the remaining plugins still load.
 */
#include "core/plugins/loader.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/json/writer.h"
#include "core/plugins/state.h"
#include "core/skills/front_matter.h"
#include "core/skills/loader.h"
#include "core/platform/os_error.h"
#include "core/skills/text_file.h"

namespace tevra::plugins {
namespace {
// A hooks file in its wrapped form: {"hooks": {...}}, other members ignored.
struct WrappedHooks {
  // Stays empty when the file has no `hooks` member, which lets load_hooks_of fall back to reading
  // the whole text as a bare config.
  std::optional<hook_config::HooksConfig> hooks;
};
}  // namespace
}  // namespace tevra::plugins

namespace tevra::json {
// A specialisation has to be declared in a namespace that encloses its template, so the plugins
// namespace is closed and reopened around it. It must also come before the first read of
// WrappedHooks, which would otherwise instantiate the general template.
template <>
struct Describe<plugins::WrappedHooks> {
  using T = plugins::WrappedHooks;
  static constexpr std::string_view name = "PluginHooksFile";
  static inline const auto fields = std::tuple{field("hooks", &T::hooks, omit_if_none)};
};
}  // namespace tevra::json

namespace tevra::plugins {
namespace {

// stat follows links, so a dangling link counts as absent, as does a path that cannot be examined.
bool exists_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The lossy conversion alters a string only where it holds invalid UTF-8, so an unchanged result
// means the text was valid.
bool valid_text(const std::string& s) { return base::utf8_lossy(s) == s; }

// ---- skills, commands, agents -------------------------------------------------------------------

void load_skill_file(const fs::path& file, const std::string& plugin, PluginLoadResult& out) {
  // Problems are turned into warnings only when parsing gives no definition at all.
  std::vector<std::string> problems;
  auto parsed = skills::parse_definition_file(file, problems, skills::parse_front_matter);
  if (!parsed) {
    for (const auto& p : problems) out.warnings.push_back("plugin '" + plugin + "' skill: " + p);
    return;
  }
  skills::Skill skill;
  skill.name = qualified_item_name(plugin, parsed->name);
  skill.description = std::move(parsed->description);
  skill.body = std::move(parsed->body);
  skill.path = file;
  skill.model = std::move(parsed->model);
  skill.context = parsed->context;
  skill.effort = parsed->effort;
  out.skills.push_back(std::move(skill));
}

// A declared path may name one skill file or a folder to search, and the two kinds can be mixed in
// a single manifest.
void load_skills_of(const fs::path& root, const PluginManifest& manifest, const std::string& plugin,
                    PluginLoadResult& out) {
  for (const fs::path& path : component_paths(root, manifest.skills, "skills")) {
    if (skills::is_regular_file_followed(path)) {
      load_skill_file(path, plugin, out);
      continue;
    }
    for (const auto& found : skills::discover_skill_dirs(path)) load_skill_file(found.path, plugin, out);
  }
}

struct CommandFile {
  std::string stem;
  fs::path path;
};

// Every "*.md" regular file at any depth. Links are followed, but a folder already entered
// (same device and inode) is not entered again, so a link back up the tree cannot loop.
void scan_commands(const fs::path& dir, std::set<std::pair<dev_t, ino_t>>& visited, std::vector<CommandFile>& out) {
  struct stat self {};
  // The insertion doubles as the test: emplace reports false when this device and inode pair is
  // already in the set.
  if (::stat(dir.c_str(), &self) != 0 || !visited.emplace(self.st_dev, self.st_ino).second) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  // The folder is listed before any subfolder is entered. A read error midway ends the listing,
  // but entries gathered up to then are still scanned.
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  for (const fs::path& entry : entries) {
    struct stat st {};
    if (::stat(entry.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      scan_commands(entry, visited, out);
      continue;
    }
    // The extension is compared exactly, so "deploy.MD" is passed over.
    if (!S_ISREG(st.st_mode) || entry.extension() != ".md") continue;
    std::string stem = entry.stem().string();
    // The stem becomes part of the command's name, so names that are empty or not valid UTF-8 are
    // left out.
    if (stem.empty() || !valid_text(stem)) continue;
    out.push_back(CommandFile{std::move(stem), entry});
  }
}

void load_commands_of(const fs::path& root, const PluginManifest& manifest, const std::string& plugin,
                      PluginLoadResult& out) {
  for (const fs::path& path : component_paths(root, manifest.commands, "commands")) {
    std::vector<CommandFile> files;
    if (skills::is_regular_file_followed(path)) {
      // A file the manifest names directly is taken whatever its extension.
      files.push_back(CommandFile{path.stem().string(), path});
    } else {
      // The set starts afresh for each declared path, so it stops loops within one scan but does
      // not remove duplicates between two declared paths.
      std::set<std::pair<dev_t, ino_t>> visited;
      scan_commands(path, visited, files);
      // Directory order is unspecified, so sorting gives a steadier result. Just the stem is
      // compared, and the subfolder does not enter the name either: a/x.md and b/x.md both become
      // "plugin:x" and keep the order in which they were scanned.
      std::stable_sort(files.begin(), files.end(),
                       [](const CommandFile& a, const CommandFile& b) { return a.stem < b.stem; });
    }
    for (const CommandFile& file : files) {
      auto text = skills::read_regular_text_file(file.path);
      if (!text) {
        out.warnings.push_back("plugin '" + plugin + "' command: read " + file.path.string() + ": " + text.error());
        continue;
      }
      auto split = skills::split_front_matter_any_length(*text);
      // `body` is a view of text held by `split` or `text`, so both must live until it is copied
      // into the skill below.
      std::string_view body = split ? split->body : std::string_view(*text);
      std::string description;
      if (split) {
        // Front matter that cannot be read is not an error here. The description stays empty, and
        // so does one of blanks alone after trimming; the fallback then applies, for instance
        // "deploy command" for deploy.md.
        if (auto fm = agent_defs::read_command_front_matter(split->yaml); fm && fm->description) {
          description = std::string(base::trim_ws(*fm->description));
        }
      }
      if (description.empty()) description = file.stem + " command";
      skills::Skill skill;
      skill.name = qualified_item_name(plugin, file.stem);
      skill.description = std::move(description);
      skill.body = std::string(body);
      skill.path = file.path;
      // Commands share the list with skills, so both kinds use the same "plugin:item" naming.
      out.skills.push_back(std::move(skill));
    }
  }
}

void load_agents_of(const fs::path& root, const PluginManifest& manifest, const std::string& plugin,
                    PluginLoadResult& out) {
  for (const fs::path& path : component_paths(root, manifest.agents, "agents")) {
    std::vector<fs::path> files;
    if (skills::is_regular_file_followed(path)) {
      files.push_back(path);
    } else {
      std::error_code ec;
      // A folder that cannot be opened sets `ec`, so the loop is skipped and the path contributes
      // no agents and no warning.
      fs::directory_iterator it(path, ec);
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& entry = it->path();
        // The search goes one level deep. A subfolder stands for one agent, defined by its
        // AGENT.md, while loose ".md" files count individually. A loose AGENT.md, in any mix of
        // upper and lower case, is passed over.
        if (skills::is_directory_followed(entry)) {
          if (skills::is_regular_file_followed(entry / "AGENT.md")) files.push_back(entry / "AGENT.md");
        } else if (entry.extension() == ".md" && !base::ascii_iequals(entry.filename().string(), "AGENT.md") &&
                   skills::is_regular_file_followed(entry)) {
          files.push_back(entry);
        }
      }
      std::stable_sort(files.begin(), files.end());
    }
    for (const fs::path& file : files) {
      std::vector<std::string> problems;
      auto parsed = skills::parse_definition_file(file, problems, agent_defs::parse_agent_definition);
      if (!parsed) {
        for (const auto& p : problems) out.warnings.push_back("plugin '" + plugin + "' agent: " + p);
        continue;
      }
      // The parser knows nothing of the plugin, so the prefix is added here: "review" in plugin
      // "lint" becomes "lint:review".
      parsed->name = qualified_item_name(plugin, parsed->name);
      parsed->path = file;
      out.agents.push_back(std::move(*parsed));
    }
  }
}

// ---- hooks ----------------------------------------------------------------------------------------

bool any_group(const hook_config::HooksConfig& config) {
  // An event that is listed with an empty group list does not count, so a config may have events
  // and still give false.
  return std::any_of(config.events.begin(), config.events.end(), [](const auto& e) { return !e.second.empty(); });
}

void load_hooks_of(const fs::path& root, const PluginManifest& manifest, const std::string& plugin,
                   PluginLoadResult& out) {
  std::vector<fs::path> files;
  // Files declared in the manifest replace the default hooks/hooks.json; they do not add to it. An
  // empty list therefore turns the default off.
  if (manifest.hooks) {
    for (const auto& text : path_spec_entries(*manifest.hooks)) files.push_back(resolve_plugin_path(root, text));
  } else if (skills::is_regular_file_followed(root / "hooks" / "hooks.json")) {
    files.push_back(root / "hooks" / "hooks.json");
  }
  for (const fs::path& file : files) {
    // A missing file yields a warning only, whereas one that exists but cannot be read or parsed
    // is recorded as a fault too.
    if (!skills::is_regular_file_followed(file)) {
      out.warnings.push_back("plugin '" + plugin + "': hooks file not found: " + file.string());
      continue;
    }
    auto raw = skills::read_regular_text_file(file);
    if (!raw) {
      out.warnings.push_back("plugin '" + plugin + "': read " + file.string() + ": " + raw.error());
      out.faults.push_back(PluginFileFault{file, raw.error(), plugin});
      continue;
    }
    // The root is inserted with JSON escaping and before parsing, so a quote or backslash in the
    // folder's path cannot break the text.
    std::string text = substitute_plugin_root_json(*raw, root);
    hook_config::HooksConfig found;
    // The wrapped form is accepted only if it holds at least one group; otherwise the same text is
    // tried as a bare config. When both readings fail, the reported error is that of the second.
    // `whole` is declared in the condition and so remains in scope in the final branch.
    if (auto wrapped = json::read_json_text<WrappedHooks>(text);
        wrapped && wrapped->hooks && any_group(*wrapped->hooks)) {
      found = std::move(*wrapped->hooks);
    } else if (auto whole = hook_config::hooks_config_from_json_text(text); whole) {
      found = std::move(*whole);
    } else {
      out.warnings.push_back("plugin '" + plugin + "': hooks " + file.string() + ": " + whole.error().to_string());
      out.faults.push_back(PluginFileFault{file, "hooks: " + whole.error().to_string(), plugin});
      continue;
    }
    // Merging builds on what earlier files and earlier plugins contributed, so the accumulated
    // config is passed first.
    out.hooks = hook_config::hooks_config_merge(std::move(out.hooks), found);
  }
}

// ---- MCP servers ----------------------------------------------------------------------------------

using ServerMap = std::map<std::string, mcp::McpServerConfig>;

// A map of server entries, each read by the mcp.json entry reader.
std::expected<ServerMap, std::string> read_server_map(json::Reader& reader, const json::Value& map) {
  if (!map.is_object()) return std::unexpected(reader.invalid_type(map, "a map").to_string());
  ServerMap servers;
  for (const json::Member& member : map.members) {
    // The parsed document keeps members as a list, so a repeated key is still visible here and is
    // refused instead of silently replacing the first.
    if (servers.contains(member.key)) {
      return std::unexpected(reader.custom("duplicate field `" + member.key + "`", member.value).to_string());
    }
    std::string entry;
    json::Writer writer(entry);
    // The entry reader takes text, so each value is written back out as JSON before it is handed
    // over.
    writer.value(member.value);
    auto server = mcp::mcp_server_config_read(entry);
    if (!server) return std::unexpected(server.error());
    servers.emplace(member.key, std::move(*server));
  }
  return servers;
}

// {"mcpServers": {...}} (other members ignored), or the mcp.json layout when `servers_too`.
std::expected<ServerMap, std::string> read_wrapped(json::Reader& reader, const json::Value& doc, bool servers_too) {
  if (!doc.is_object()) return std::unexpected(reader.invalid_type(doc, "a map").to_string());
  const json::Value* found = nullptr;
  for (const json::Member& member : doc.members) {
    bool key = member.key == "mcpServers" || (servers_too && member.key == "servers");
    if (servers_too && member.key == "$schema" && !member.value.is_string()) {
      return std::unexpected(reader.invalid_type(member.value, "a string").to_string());
    }
    if (!key) continue;
    // With `servers_too`, both spellings fill the same slot, so a document that has "mcpServers"
    // as well as "servers" is refused as a duplicate.
    if (found) return std::unexpected(reader.custom("duplicate field `" + member.key + "`", member.value).to_string());
    found = &member.value;
  }
  // An absent or null map is an empty result, not an error. load_mcp_of relies on this to move on
  // to the next layout.
  if (!found || found->is_null()) return ServerMap{};
  return read_server_map(reader, *found);
}

// The manifest value may be a file path, an inline object, or absent, in which case .mcp.json is
// tried. No value means there is nothing to parse, and load_mcp_of then returns without a warning.
std::optional<std::string> mcp_text_of(const fs::path& root, const PluginManifest& manifest) {
  if (manifest.mcp_servers && manifest.mcp_servers->is_string()) {
    auto text = skills::read_regular_text_file(resolve_plugin_path(root, manifest.mcp_servers->get<std::string>()));
    if (!text) return std::nullopt;
    return std::move(*text);
  }
  if (!manifest.mcp_servers) {
    if (!skills::is_regular_file_followed(root / ".mcp.json")) return std::nullopt;
    auto text = skills::read_regular_text_file(root / ".mcp.json");
    if (!text) return std::nullopt;
    return std::move(*text);
  }
  // An inline value is turned back into text so that placeholders are filled in the same way as in
  // a file. The replace handler matters: by default dump throws on invalid UTF-8.
  return manifest.mcp_servers->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The file a plugin's MCP servers come from (its manifest when they are written inline).
fs::path mcp_file_of(const fs::path& root, const PluginManifest& manifest) {
  // These cases must stay in step with mcp_text_of, or a fault would point at a file the text did
  // not come from. For an inline value the plugin's folder is returned.
  if (manifest.mcp_servers && manifest.mcp_servers->is_string()) {
    return resolve_plugin_path(root, manifest.mcp_servers->get<std::string>());
  }
  if (!manifest.mcp_servers) return root / ".mcp.json";
  return root;
}

void load_mcp_of(const fs::path& root, const PluginManifest& manifest, const std::string& plugin,
                 PluginLoadResult& out) {
  auto raw = mcp_text_of(root, manifest);
  if (!raw) return;
  std::string text = substitute_plugin_root_json(*raw, root);
  json::Reader reader(json::Family::kJsonText);
  auto doc = json::parse_json_text(text);
  ServerMap servers;
  if (!doc) {
    out.warnings.push_back("plugin '" + plugin + "': mcp config: " + doc.error().to_string());
    out.faults.push_back(
        PluginFileFault{mcp_file_of(root, manifest), "mcp config: " + doc.error().to_string(), plugin});
    return;
  }
  // Three layouts are tried in turn, and an empty map counts as no match. {"servers":{"a":...}}
  // gives nothing in the first reading and is taken by the second. {"a":...} gives nothing in
  // either and is read by the third as a bare map. If that fails as well, its error is the one
  // reported.
  if (auto first = read_wrapped(reader, *doc, false); first && !first->empty()) {
    servers = std::move(*first);
  } else if (auto second = read_wrapped(reader, *doc, true); second && !second->empty()) {
    servers = std::move(*second);
  } else if (auto third = read_server_map(reader, *doc); third) {
    servers = std::move(*third);
  } else {
    out.warnings.push_back("plugin '" + plugin + "': mcp config: " + third.error());
    out.faults.push_back(PluginFileFault{mcp_file_of(root, manifest), "mcp config: " + third.error(), plugin});
    return;
  }
  for (auto& [name, server] : servers) {
    // A bad or taken name drops that one server, not the plugin. Keys are unique within `servers`,
    // so a name already in `out` came from an earlier root, and the earlier definition stays.
    if (!mcp::validate_mcp_server_name(name)) {
      out.warnings.push_back("plugin '" + plugin + "': mcp server '" + name +
                             "' has an invalid name (need [a-z0-9_-]); skipped");
    } else if (out.mcp_servers.contains(name)) {
      out.warnings.push_back("plugin '" + plugin + "': mcp server '" + name +
                             "' already defined by another plugin; skipped");
    } else {
      out.mcp_servers.emplace(name, std::move(server));
    }
  }
}

}  // namespace

// For example, "lint" and "run" give "lint:run".
std::string qualified_item_name(std::string_view plugin, std::string_view item) {
  return std::string(plugin) + ":" + std::string(item);
}

std::optional<std::string> read_plugin_name(const fs::path& folder) {
  auto manifest = read_plugin_manifest(folder);
  if (!manifest) return std::nullopt;
  return std::move(manifest->name);
}

// A declared spec replaces the default subfolder even when it is an empty list, which is how a
// manifest can switch a component off. Declared paths are returned without checking that they
// exist; the default is returned only if it does.
std::vector<fs::path> component_paths(const fs::path& root, const std::optional<PathSpec>& spec,
                                      std::string_view default_subfolder) {
  std::vector<fs::path> out;
  if (spec) {
    for (const auto& text : path_spec_entries(*spec)) out.push_back(resolve_plugin_path(root, text));
  } else if (exists_followed(root / default_subfolder)) {
    out.push_back(root / default_subfolder);
  }
  return out;
}

DiscoveredPlugins discover_plugin_roots(const fs::path& home, std::span<const fs::path> plugin_dirs,
                                        const std::optional<fs::path>& managed_dir) {
  DiscoveredPlugins out;
  // Filled by the managed scan and consulted by both later loops, so that scan has to run first.
  std::set<std::string> managed_names;
  if (managed_dir) {
    fs::path dir = *managed_dir / "plugins";
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    std::vector<PluginRoot> managed;
    // Having no managed `plugins` folder is normal and stays silent; other failures, such as a
    // lack of permission, are reported.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      out.warnings.push_back("managed plugins dir " + dir.string() + ": " +
                             platform::OsError{ec.value(), {}}.os_text());
    }
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& entry = it->path();
      if (!skills::is_directory_followed(entry)) continue;
      auto name = read_plugin_name(entry);
      if (!name) {
        out.warnings.push_back("managed plugin " + entry.string() + ": missing or invalid manifest, skipped");
        // read_plugin_name discards the error, so the manifest is read again to learn the reason.
        // The result is tested once more because the file could have changed in between, and
        // error() may be called only on a failure.
        if (auto manifest = read_plugin_manifest(entry); !manifest) {
          out.faults.push_back(PluginFileFault{entry, manifest.error().to_string(), entry.filename().string()});
        }
        continue;
      }
      managed_names.insert(*name);
      // A manifest named "acme" becomes "acme@managed", always enabled and marked as managed.
      managed.push_back(PluginRoot{entry, "managed", *name + "@managed", *name, true, true});
    }
    // Sorting by path removes the dependence on directory order, which would otherwise decide
    // which of two managed plugins keeps a shared MCP server name.
    std::stable_sort(managed.begin(), managed.end(),
                     [](const PluginRoot& a, const PluginRoot& b) { return a.path < b.path; });
    out.roots = std::move(managed);
  }
  for (const fs::path& folder : plugin_dirs) {
    auto name = read_plugin_name(folder);
    if (name && managed_names.contains(*name)) {
      out.warnings.push_back("--plugin-dir plugin '" + *name +
                             "' is shadowed by a managed plugin of the same name; skipped");
      continue;
    }
    // A folder with an unreadable manifest is kept as "?@inline", so that load_plugins meets the
    // same error and reports it with its reason. The name is left empty, which makes load_plugins
    // take it from the manifest.
    out.roots.push_back(
        PluginRoot{folder, "--plugin-dir", (name ? *name : std::string("?")) + "@inline", std::nullopt, true, false});
  }
  auto state = plugins_state_read(home);
  if (!state) {
    // An unreadable state file costs only the installed plugins; the roots found so far are still
    // returned.
    out.warnings.push_back("plugin state: " + state.error().to_string());
    out.faults.push_back(PluginFileFault{plugins_state_path(home), state.error().to_string(), {}});
    return out;
  }
  for (const auto& [key, installed] : state->installed) {
    if (managed_names.contains(installed.name)) {
      out.warnings.push_back("installed plugin '" + installed.name +
                             "' is shadowed by a managed plugin of the same name; skipped");
      continue;
    }
    // The key of the state entry serves as both origin and qualified name. The plugin's name comes
    // from the state too, not from the manifest on disk, which is not opened here.
    out.roots.push_back(PluginRoot{installed.path, key, key, installed.name, installed.enabled, false});
  }
  return out;
}

PluginLoadResult load_plugins(std::span<const PluginRoot> roots) {
  PluginLoadResult out;
  // Roots are loaded whether or not they are enabled; the flag is merely carried over into
  // LoadedPlugin.
  for (const PluginRoot& root : roots) {
    auto manifest = read_plugin_manifest(root.path);
    if (!manifest) {
      out.warnings.push_back("plugin " + root.path.string() + ": " + manifest.error().to_string());
      out.faults.push_back(PluginFileFault{root.path, manifest.error().to_string(), root.qualified_name});
      continue;
    }
    // A name fixed at discovery takes precedence over the manifest's, so item names match the name
    // used for the shadowing check.
    std::string plugin = root.name ? *root.name : manifest->name;
    // Skills are added before commands, so within one plugin they come first in the shared list.
    load_skills_of(root.path, *manifest, plugin, out);
    load_commands_of(root.path, *manifest, plugin, out);
    load_agents_of(root.path, *manifest, plugin, out);
    load_hooks_of(root.path, *manifest, plugin, out);
    load_mcp_of(root.path, *manifest, plugin, out);
    if (skills::is_directory_followed(root.path / "bin")) out.bin_dirs.push_back(root.path / "bin");
    if (manifest->lsp && !manifest->lsp->is_null()) {
      out.warnings.push_back("plugin '" + plugin +
                             "': `lsp` declared but LSP servers are unsupported by pavix; ignored");
    }
    // The manifest is moved out here, so this has to stay after the loaders and the `lsp` check
    // that read it.
    out.plugins.push_back(LoadedPlugin{std::move(*manifest), plugin, root.path, root.origin, root.qualified_name,
                                       root.enabled, root.managed});
  }
  return out;
}

}  // namespace tevra::plugins
