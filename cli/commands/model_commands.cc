/*
 * Shows the settings a session would use, and edits the model choice and reasoning effort kept in
 * config.toml. The editing commands share one path: take the config lock, read the file (or the
 * built-in default) into a `Config`, change that copy in memory, write it back and only then
 * report. Calls that only show something take no lock and write nothing. Text goes into a
 * `CommandOutput`, and the exit code or error is returned. The forms without `_at` supply the real
 * path, and for select-model also the model cache and sign-in reader, then hand over to the `_at`
 * forms.
 */
#include "cli/commands/model_commands.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/startup/startup_files.h"
#include "cli/startup/trust_question.h"
#include "core/base/utf8.h"
#include "core/base/version.h"
#include "core/config/config_file.h"
#include "core/config/config_reader.h"
#include "core/config/execution_policy.h"
#include "core/permissions/settings.h"
#include "core/platform/paths.h"
#include "core/provider/factory.h"
#include "core/provider/router.h"
#include "core/provider/signin.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using config::Config;
using config::ConfigError;

// The keys of the file that no setting has, each with the known key it is likely a slip for.
std::vector<config::UnknownConfigKey> unknown_keys_of(const fs::path& path) {
  // A file that cannot be opened gives an empty list. The keys only add to a message, so failing
  // to list them must not become an error of its own.
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return config::config_unknown_keys(text.str());
}

// The configuration the commands work on: the file's, or the built-in one when there is none. A
// file that does not read names its unknown keys too, as a session's start does: a misspelt key
// is often why a setting is missing. With `warnings`, those of a file that reads are listed there.
std::expected<Config, ConfigError> read_config_or_default(const fs::path& path, std::string* warnings = nullptr) {
  // The result has three states: an error, a success holding nothing because there is no file, and
  // a success holding a `Config`. That is why it is tested twice and dereferenced twice below.
  auto read = config::config_toml_read(path);
  if (!read) {
    ConfigError error = std::move(read.error());
    // Only a parse failure gets the key list, joined with "; ": two unknown keys turn "M" into "M;
    // first; second". Other kinds of error pass through unchanged.
    if (error.kind == ConfigError::Kind::Parse)
      for (const config::UnknownConfigKey& key : unknown_keys_of(path))
        error.message += "; " + config::unknown_config_key_text(key);
    return std::unexpected(std::move(error));
  }
  if (!*read) return config::config_builtin_default();
  // Only `show_config_at` passes `warnings`; select-model and effort read the same file without
  // mentioning its unknown keys.
  if (warnings)
    for (const config::UnknownConfigKey& key : unknown_keys_of(path))
      *warnings += "pavix: warning: " + base::utf8_lossy(path.native()) + " " + config::unknown_config_key_text(key) +
                   "; it is ignored\n";
  return std::move(**read);
}

// A path list as the settings listing writes it: ["a", "b\"c"].
std::string quoted_path_list(const std::vector<fs::path>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : base::utf8_lossy(paths[i].native())) {
      // The escape goes in before the character itself, so `C:\w` is written as "C:\\w" and
      // `/tmp/a "q"` as "/tmp/a \"q\"".
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// Looks at bytes, not characters: a non-ASCII letter is made of UTF-8 bytes of 0x80 and above,
// which match no range, so it is refused. The slash has to be allowed because router ids contain
// one, as in `pavix-router/auto`.
bool valid_model_name(std::string_view name) {
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '/' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The first cache entry that is the router's listing of `name` (given with or without the prefix).
const provider::CacheEntry* router_entry_for(const std::vector<provider::CacheEntry>& cache, std::string_view name) {
  // Cached ids carry no prefix, so it is taken off before comparing: `gpt-y` and
  // `pavix-router/gpt-y` find the same entry.
  const std::string_view bare = provider::strip_router_prefix(name);
  for (const auto& e : cache) {
    // The same id can also be listed by another endpoint, so the address must match too. The
    // pointer returned leads into `cache`, which has to outlive its use.
    if (e.model_id == bare && provider::is_router_base_url(e.base_url)) return &e;
  }
  return nullptr;
}

// Returns a pointer into `c.custom` so that the caller can edit the entry in place; it holds only
// until the vector grows. Names are compared exactly, with no prefix removed.
config::CustomModel* find_custom(Config& c, std::string_view name) {
  for (auto& m : c.custom) {
    if (m.model == name) return &m;
  }
  return nullptr;
}

// Resolves the stored choice into displayable texts. A choice that no longer resolves, such as a
// custom model whose entry is gone or a default name that is neither built in nor listed, falls
// back to the built-in model's texts instead of an error.
ActiveModelInfo active_model_info(const Config& c, const std::vector<provider::CacheEntry>& cache) {
  if (!c.active) return builtin_active_model_info();
  const config::Active& active = *c.active;
  if (active.source == config::ActiveSource::Default) {
    // The built-in table is asked before the cache, so a built-in model shows its fixed endpoint
    // whatever the cache holds.
    if (const auto* builtin = config::find_builtin_model(active.model)) {
      return {"default", active.model, std::string(builtin->base_url), "<built-in>"};
    }
    if (const auto* entry = router_entry_for(cache, active.model)) {
      return {"default", active.model, provider::capability_entry_base_url(*entry), "<built-in>"};
    }
    return builtin_active_model_info();
  }
  for (const auto& m : c.custom) {
    // The key is masked while it is copied, so the value handed on for printing carries only the
    // masked form.
    if (m.model == active.model) return {"custom", m.model, m.base_url, mask_api_key(m.apikey)};
  }
  return builtin_active_model_info();
}

// Exit code of a configuration failure met by select-model: the file or the home folder cannot
// be reached (2), or what was read is wrong (1).
int select_model_config_exit(const ConfigError& e) {
  // Every other kind, a parse error among them, gives 1; a new kind of access failure has to be
  // added here to give 2.
  return (e.kind == ConfigError::Kind::Io || e.kind == ConfigError::Kind::NoHome) ? 2 : 1;
}

// What `apply_selection` did. `write_selection` picks its wording from this alone, so a new
// outcome needs a case there as well.
enum class Outcome {
  SelectedBuiltin,
  CreatedCustom,
  CreatedOrUpdatedOverridingBuiltin,
  UpdatedCustom,
  UnchangedCustom,
  SelectedCustom,
  LegacyProfile,
};

// Carries the result of `apply_selection` past the file write, because nothing is reported until
// the file has been written.
struct Selection {
  Outcome outcome = Outcome::SelectedCustom;
  std::string name;     // the name shown in both lines
  std::string changed;  // UpdatedCustom: what changed
};

// Applies the selection of `n` to `c`; `c` is only meaningful when no error is returned.
std::expected<Selection, SelectModelError> apply_selection(Config& c, const std::string& n, const SelectModelArgs& args,
                                                           const std::vector<provider::CacheEntry>& cache,
                                                           const provider::SigninTokenReader& signin) {
  using K = SelectModelError::Kind;
  // The name is checked before anything else, so a bad name is reported as such even when the
  // credentials are incomplete too.
  if (!valid_model_name(n)) return std::unexpected(SelectModelError{K::InvalidModelName, n});
  if (args.base_url.has_value() != args.apikey.has_value()) {
    return std::unexpected(SelectModelError{K::IncompleteCredentials, n});
  }
  const bool credentials = args.base_url.has_value();

  // `builtin` becomes the full id to store, for a built-in model and for one from the router's
  // listing alike; `discovered` is set only for the latter. With `gpt-y` listed, typing `gpt-y`
  // gives `pavix-router/gpt-y`.
  std::optional<std::string> builtin;
  const provider::CacheEntry* discovered = nullptr;
  if (config::find_builtin_model(n)) {
    builtin = n;
  } else if ((discovered = router_entry_for(cache, n))) {
    builtin = router_model_id(discovered->model_id);
  }

  // Replaces the whole active entry. The empty last member is the reasoning effort, so each
  // selection drops the effort set earlier, even when the same model is selected again.
  auto activate = [&c](config::ActiveSource source, std::string model) {
    c.active = config::Active{source, std::move(model), std::nullopt};
  };
  // Points into `c.custom`. The `push_back` further down could invalidate it, but that line is
  // reached only when this is null.
  config::CustomModel* custom = find_custom(c, n);

  // Without credentials the order is built-in or listed model, custom entry, legacy profile. A
  // custom entry that shares its name with a listed model is therefore passed over here, and the
  // plain name selects the router's model again.
  if (!credentials) {
    if (builtin) {
      // A model from the router's listing has no key of its own: a session reaches it with the
      // product sign-in only. Without one, the choice would stop every later start.
      if (discovered) {
        auto credential = provider::resolve_provider_credential(
            provider::resolved_model_to_profile(provider::ResolvedModel(*discovered)), signin);
        if (!credential) {
          // Returned before `activate` runs. The error names the full router id, whichever way the
          // name was typed, and carries the resolver's own text as its reason.
          return std::unexpected(SelectModelError{K::CannotStart, *builtin, credential.error().to_string()});
        }
      }
      activate(config::ActiveSource::Default, *builtin);
      return Selection{Outcome::SelectedBuiltin, *builtin, {}};
    }
    if (custom) {
      activate(config::ActiveSource::Custom, n);
      return Selection{Outcome::SelectedCustom, n, {}};
    }
    // The active choice has to be cleared here: `set_effort_at`, for one, looks at the default
    // profile only when there is no active choice.
    if (c.profiles.contains(n)) {
      c.active.reset();
      c.default_profile = n;
      return Selection{Outcome::LegacyProfile, n, {}};
    }
    return std::unexpected(SelectModelError{K::UnknownModel, n});
  }

  if (custom) {
    // Overriding a built-in or listed name is reported the same way whether or not the values
    // differ, so repeating the command does not say "unchanged".
    if (builtin) {
      custom->model = n;
      custom->base_url = *args.base_url;
      custom->apikey = *args.apikey;
      activate(config::ActiveSource::Custom, n);
      return Selection{Outcome::CreatedOrUpdatedOverridingBuiltin, n, {}};
    }
    // Both comparisons must come before the assignments, after which the values would be equal in
    // every case. A new key with the old address gives "apikey changed"; two new values give
    // "both".
    const bool url_changed = custom->base_url != *args.base_url;
    const bool key_changed = custom->apikey != *args.apikey;
    // Only these two fields are replaced, so the other settings of the entry stay as they were
    // configured.
    custom->base_url = *args.base_url;
    custom->apikey = *args.apikey;
    activate(config::ActiveSource::Custom, n);
    if (!url_changed && !key_changed) return Selection{Outcome::UnchangedCustom, n, {}};
    return Selection{Outcome::UpdatedCustom, n,
                     url_changed && key_changed ? "both" : (url_changed ? "base_url changed" : "apikey changed")};
  }
  config::CustomModel added;
  added.model = n;
  added.base_url = *args.base_url;
  added.apikey = *args.apikey;
  // Reached only when no entry has this name, so a selection adds no second entry for a name
  // already there.
  c.custom.push_back(std::move(added));
  activate(config::ActiveSource::Custom, n);
  return Selection{builtin ? Outcome::CreatedOrUpdatedOverridingBuiltin : Outcome::CreatedCustom, n, {}};
}

// The description goes to `err` and the result line to `out`, so standard output holds just the
// "✓" line. Cases that leave `check` alone are the custom ones, which its initial value fits.
void write_selection(const Selection& s, CommandOutput& output) {
  std::string prefix;
  std::string suffix;
  std::string check = "✓ active model → custom:";
  switch (s.outcome) {
    case Outcome::SelectedBuiltin:
      prefix = "info: selected builtin ";
      check = "✓ active model → default:";
      break;
    case Outcome::CreatedCustom: prefix = "info: created custom "; break;
    case Outcome::CreatedOrUpdatedOverridingBuiltin:
      prefix = "info: created/updated custom ";
      suffix = " (overrides builtin)";
      break;
    case Outcome::UpdatedCustom:
      prefix = "info: updated custom ";
      suffix = " (" + s.changed + ")";
      break;
    case Outcome::UnchangedCustom:
      prefix = "info: custom ";
      suffix = " unchanged";
      break;
    case Outcome::SelectedCustom: prefix = "info: selected custom "; break;
    case Outcome::LegacyProfile:
      prefix = "info: selected legacy profile ";
      suffix = " (active cleared)";
      check = "✓ active model → legacy:";
      break;
  }
  output.err += prefix + "\"" + s.name + "\"" + suffix + "\n";
  output.out += check + s.name + "\n";
}

}  // namespace

std::string SelectModelError::to_string() const {
  switch (kind) {
    case Kind::InvalidModelName: return "invalid model name `" + name + "`; allowed: [a-zA-Z0-9._/-]";
    case Kind::IncompleteCredentials: return "--base-url and --apikey must be provided together";
    case Kind::UnknownModel:
      return "model `" + name + "` is neither builtin nor in custom; pass --base-url and --apikey to create it";
    case Kind::CannotStart:
      return "`" + name + "` not selected: " + reason +
             " To use it with an API key instead, pass --base-url and --apikey.";
  }
  // Every enumerator returns above; this covers a `kind` holding some other value.
  return {};
}

std::string router_model_id(std::string_view name) {
  return std::string(config::kRouterModelPrefix) + std::string(name);
}

std::string_view effort_label(std::optional<config::ReasoningEffort> effort) {
  return effort ? config::to_string(*effort) : std::string_view("inherit");
}

std::string mask_api_key(std::string_view key) {
  const std::u32string chars = base::utf8_to_scalars(key);
  // Characters are counted as Unicode scalars, so a multi-byte one is not cut in half. Six is the
  // shortest length at which the first four and last two do not overlap, and the test also keeps
  // `chars.size() - 2` below from wrapping around.
  if (chars.size() < 6) return "****";
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) base::utf8_append(out, chars[i]);
  out += "****";
  for (std::size_t i = chars.size() - 2; i < chars.size(); ++i) base::utf8_append(out, chars[i]);
  return out;
}

ActiveModelInfo builtin_active_model_info() {
  const auto* builtin = config::find_builtin_model(config::kRouterAutoModelId);
  return {"default", std::string(config::kRouterAutoModelId), builtin ? std::string(builtin->base_url) : "",
          "<built-in>"};
}

std::expected<int, CliError> show_config(const Cli& cli, CommandOutput& output) {
  auto path = config::config_toml_path();
  if (!path) return std::unexpected(CliError(path.error().to_string()));
  // The settings go first, and their failure ends the command. The folder's lines are only
  // appended after a success.
  auto shown = show_config_at(*path, cli, output);
  if (!shown) return shown;
  // Whether an interactive start here gets the project's own hooks, MCP servers, allow rules and
  // extra folders.
  std::error_code ec;
  // With the error code, a working folder that cannot be determined does not throw; the trust and
  // fault lines are then left out and the settings are still shown.
  const fs::path cwd = fs::current_path(ec);
  if (const auto home = platform::home_dir(); home && !ec) {
    output.out += "folder_trust: " + std::string(project_trust_label(check_project_trust(*home, cwd).state)) + "\n";
    // What of the settings files a session start would stop on, or ask about, with the MCP
    // servers it would start.
    StartupFiles files;
    files.home = *home;
    files.cwd = cwd;
    if (auto managed = platform::env_nonempty("PAVIX_MANAGED_DIR")) files.managed_dir = fs::path(*managed);
    permissions::FaultContext context;
    // Filled in before the load, since the same context serves both the settings files and the
    // `--settings` check below.
    context.mcp = configured_mcp_servers(files);
    const permissions::LayeredSettings layered = permissions::load_layered_settings(
        *home, cwd, permissions::ProjectGrants::kApply, context);
    for (const std::string& failure : layered.failures) output.out += "settings_fault: " + failure + "\n";
    for (const permissions::LayeredFault& f : layered.faults) {
      output.out += "settings_fault: " + base::utf8_lossy(f.path.native()) + ": " + f.fault.text + "\n";
    }
    if (cli.settings) {
      for (const permissions::SettingsFault& f : permissions::settings_option_faults(*cli.settings, context)) {
        output.out += "settings_fault: --settings: " + f.text + "\n";
      }
    }
  }
  // Faults are only reported: the exit code stays the one `show_config_at` returned, however many
  // "settings_fault" lines were added.
  return shown;
}

// Everything that can fail is worked out before the first line is added to `output.out`, so an
// error leaves that text untouched. Unknown-key warnings may already be in `output.err` by then.
std::expected<int, CliError> show_config_at(const fs::path& config_path, const Cli& cli, CommandOutput& output) {
  auto cfg = read_config_or_default(config_path, &output.err);
  if (!cfg) return std::unexpected(CliError(cfg.error().to_string()));
  // Also rejects options that contradict each other, such as yolo together with a read-only
  // sandbox.
  auto policy = config::resolve_execution_policy(*cfg, cli.yolo, cli.sandbox, cli.approval_policy, cli.writable_roots);
  if (!policy) return std::unexpected(CliError(policy.error().to_string()));
  const std::string name = cli.profile ? *cli.profile : cfg->default_profile;
  auto profile = config::find_profile(cfg->profiles, name);
  if (!profile) return std::unexpected(CliError(profile.error().to_string()));
  // The command line wins over the profile. When neither sets an effort, its line is left out
  // below, just as an unset `base_url` is, while an empty `api_key_env` still gets its line.
  const auto effort = cli.reasoning_effort ? cli.reasoning_effort : profile->reasoning_effort;

  std::string& o = output.out;
  o += "config: " + base::utf8_lossy(config_path.native()) + "\n";
  o += "profile: " + name + "\n";
  o += "provider: " + std::string(config::to_string(profile->provider)) + "\n";
  o += "model: " + profile->model + "\n";
  o += "api_key_env: " + profile->api_key_env + "\n";
  if (profile->base_url) o += "base_url: " + *profile->base_url + "\n";
  if (effort) o += "reasoning_effort: " + std::string(config::to_string(*effort)) + "\n";
  o += "max_tokens: " + std::to_string(profile->max_tokens) + "\n";
  o += "context_window_tokens: " + std::to_string(profile->context_window_tokens) + "\n";
  o += std::string("yolo: ") + (cli.yolo ? "true" : "false") + "\n";
  o += "sandbox: " + std::string(config::display_name(policy->sandbox.mode)) + "\n";
  if (!policy->sandbox.writable_roots.empty()) {
    o += "writable_roots: " + quoted_path_list(policy->sandbox.writable_roots) + "\n";
  }
  o += "approval_policy: " + std::string(config::display_name(policy->approval_policy)) + "\n";
  return 0;
}

// Both forms name the same five capabilities, with underscores in JSON and hyphens in the lines,
// so a change to one list belongs in the other. The version goes into the JSON unescaped and must
// hold no quote or backslash.
int print_capabilities(const CapabilitiesArgs& args, CommandOutput& output) {
  const std::string version(base::kProductVersion);
  if (args.json) {
    output.out += "{\"version\":\"" + version +
                  "\",\"custom\":{\"openai_compatible\":true,\"auth_mode\":true,\"context_window_tokens\":true,"
                  "\"supports_vision\":true,\"reasoning_effort\":true}}\n";
  } else {
    output.out += "version: " + version + "\n";
    for (const char* key : {"custom.openai-compatible", "custom.auth-mode", "custom.context-window-tokens",
                            "custom.supports-vision", "custom.reasoning-effort"}) {
      output.out += std::string(key) + ": yes\n";
    }
  }
  return 0;
}

int select_model(const SelectModelArgs& args, CommandOutput& output) {
  auto path = config::config_toml_path();
  if (!path) {
    output.err += "error: " + path.error().to_string() + "\n";
    return select_model_config_exit(path.error());
  }
  return select_model_at(*path, args, provider::capability_cache_load(), output,
                         [] { return provider::read_product_login_token(); });
}

int select_model_at(const fs::path& config_path, const SelectModelArgs& args,
                    const std::vector<provider::CacheEntry>& cache, CommandOutput& output,
                    const provider::SigninTokenReader& signin) {
  // From the read to the write no other pavix changes the file: a concurrent change is read
  // here, not overwritten.
  std::optional<config::ConfigLock> lock;
  if (args.model) {
    auto taken = config::ConfigLock::take(config_path);
    if (!taken) {
      output.err += "error: " + taken.error().to_string() + "\n";
      return select_model_config_exit(taken.error());
    }
    // Moved to the outer variable so that the lock object lives until the function returns, past
    // the write; `taken` ends with this block.
    lock.emplace(std::move(*taken));
  }
  auto cfg = read_config_or_default(config_path);
  if (!cfg) {
    output.err += "error: " + cfg.error().to_string() + "\n";
    return select_model_config_exit(cfg.error());
  }
  // Without a model the call only shows the active one, and a given address or key is ignored.
  if (!args.model) {
    const ActiveModelInfo info = active_model_info(*cfg, cache);
    nlohmann::json j = nlohmann::json::object();
    j["apikey"] = info.apikey;
    j["base_url"] = info.base_url;
    j["model"] = info.model;
    j["source"] = info.source;
    // With `replace`, invalid UTF-8 in a configured value becomes a replacement character; the
    // default handler would throw.
    output.out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    return 0;
  }
  auto selection = apply_selection(*cfg, *args.model, args, cache, signin);
  // A refusal may leave `cfg` partly changed, so it has to return before the write.
  if (!selection) {
    output.err += "error: " + selection.error().to_string() + "\n";
    return 1;
  }
  if (auto written = config::config_toml_write(config_path, *cfg); !written) {
    output.err += "error: " + written.error().to_string() + "\n";
    return select_model_config_exit(written.error());
  }
  write_selection(*selection, output);
  return 0;
}

std::expected<int, CliError> set_effort(const std::optional<std::string>& value, CommandOutput& output) {
  auto path = config::config_toml_path();
  if (!path) return std::unexpected(CliError(path.error().to_string()));
  return set_effort_at(*path, value, output);
}

std::expected<int, CliError> set_effort_at(const fs::path& config_path, const std::optional<std::string>& value,
                                           CommandOutput& output) {
  // From the read to the write no other pavix changes the file (see select_model_at).
  std::optional<config::ConfigLock> lock;
  // Any value other than "show" takes the lock, even one refused further down as a usage error.
  if (value && *value != "show") {
    auto taken = config::ConfigLock::take(config_path);
    if (!taken) return std::unexpected(CliError(taken.error().to_string()));
    lock.emplace(std::move(*taken));
  }
  auto cfg = read_config_or_default(config_path);
  if (!cfg) return std::unexpected(CliError(cfg.error().to_string()));

  // The active choice comes first, then the default profile. If that profile does not exist,
  // `current` stays empty and "inherit" is shown, whereas setting a value then is an error.
  std::optional<config::ReasoningEffort> current;
  if (cfg->active) {
    current = cfg->active->reasoning_effort;
  } else if (auto it = cfg->profiles.find(cfg->default_profile); it != cfg->profiles.end()) {
    current = it->second.reasoning_effort;
  }
  if (!value || *value == "show") {
    output.out += "effort: " + std::string(effort_label(current)) + "\n";
    return 0;
  }

  // Empty here means "inherit" and clears the stored effort. An unknown word returns before this
  // is used, so the two cannot be confused.
  std::optional<config::ReasoningEffort> wanted;
  if (*value != "inherit") {
    wanted = config::reasoning_effort_from_string(*value);
    if (!wanted) {
      output.err += "usage: pavix effort [show|inherit|low|medium|high]\n";
      // A wrong word is a normal result with exit code 2 and a usage line, not a `CliError`.
      return 2;
    }
  }
  // Must pick the same place as the lookup of `current` above, or a value just set would not be
  // the one shown next. With an active choice the profiles are left alone.
  if (cfg->active) {
    cfg->active->reasoning_effort = wanted;
  } else {
    auto it = cfg->profiles.find(cfg->default_profile);
    if (it == cfg->profiles.end()) {
      return std::unexpected(CliError(ConfigError::profile_not_found(cfg->default_profile).to_string()));
    }
    it->second.reasoning_effort = wanted;
  }
  if (auto written = config::config_toml_write(config_path, *cfg); !written) {
    return std::unexpected(CliError(written.error().to_string()));
  }
  output.out += "effort: " + std::string(effort_label(wanted)) + "\n";
  return 0;
}

}  // namespace tevra::cli
