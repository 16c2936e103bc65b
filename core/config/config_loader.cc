#include "core/config/config_loader.h"

#include "core/config/config_file.h"
#include "core/config/config_reader.h"
#include "core/log/log.h"
#include "core/log/targets.h"

namespace tevra::config {
namespace {

constexpr std::string_view kTarget = log::targets::kConfig;

// Fills what an empty `default` leaves open from the built-in default: its `default`, its
// profiles of names the file does not use, and its `active` when the file has none.
void complete_from_builtin(Config& config) {
  Config builtin = config_builtin_default();
  config.default_profile = builtin.default_profile;
  for (auto& [name, profile] : builtin.profiles) config.profiles.try_emplace(name, profile);
  if (!config.active) config.active = builtin.active;
}

}  // namespace

std::vector<ConfigKeyPath> config_tree_missing_heal_keys(const json::Value& root) {
  std::vector<ConfigKeyPath> out;
  if (root.find("default") == nullptr) out.push_back({{}, "default"});
  if (const json::Value* profiles = root.find("profiles"); profiles && profiles->is_object()) {
    for (const auto& member : profiles->members) {
      if (member.value.is_object() && member.value.find("api_key_env") == nullptr) {
        out.push_back({{std::string("profiles"), member.key}, "api_key_env"});
      }
    }
  }
  if (const json::Value* custom = root.find("custom"); custom && custom->is_array()) {
    for (std::size_t i = 0; i < custom->items.size(); ++i) {
      if (custom->items[i].is_object() && custom->items[i].find("apikey") == nullptr) {
        out.push_back({{std::string("custom"), i}, "apikey"});
      }
    }
  }
  if (const json::Value* active = root.find("active"); active && active->is_object()) {
    if (active->find("source") == nullptr) out.push_back({{std::string("active")}, "source"});
  }
  return out;
}

bool config_tree_needs_heal(const json::Value& root) { return !config_tree_missing_heal_keys(root).empty(); }

namespace {

// `locked`: this process holds the file's lock (ConfigLock). A load that has to write (a missing
// file, a heal) takes the lock and reads again under it, so that what it writes is what the file
// holds then and no other pavix's change in between is put back. When the lock cannot be had the
// load goes on as it would have without it.
std::expected<Config, ConfigError> load(const std::filesystem::path& path, std::vector<std::string>* notices,
                                        bool locked);

std::expected<Config, ConfigError> load_again_locked(const std::filesystem::path& path,
                                                     std::vector<std::string>* notices) {
  const auto lock = ConfigLock::take(path);
  return load(path, notices, true);
}

std::expected<Config, ConfigError> load(const std::filesystem::path& path, std::vector<std::string>* notices,
                                        bool locked) {
  auto text = detail::read_config_text(path);
  if (!text) return std::unexpected(std::move(text.error()));

  if (!*text) {
    if (!locked) return load_again_locked(path, notices);
    Config builtin = config_builtin_default();
    if (auto written = config_toml_write(path, builtin); !written) {
      TEVRA_WARN(kTarget, "failed to persist synthesized default config; continuing in-memory",
                 log::field("error", written.error()));
    }
    return builtin;
  }

  auto tree = config_parse_value_tree(**text);
  if (!tree) return std::unexpected(ConfigError::parse(path.string(), std::move(tree.error())));
  const std::vector<UnknownConfigKey> unknown = config_unknown_keys(**text);
  auto config = config_from_value_tree(*tree);
  if (!config) {
    std::string message = std::move(config.error());
    for (const UnknownConfigKey& key : unknown) message += "; " + unknown_config_key_text(key);
    return std::unexpected(ConfigError::parse(path.string(), std::move(message)));
  }
  const std::vector<ConfigKeyPath> missing = config_tree_missing_heal_keys(*tree);
  bool write = !missing.empty();
  if (config->default_profile.empty()) {
    complete_from_builtin(*config);
    write = true;
  }
  if (write && !locked) return load_again_locked(path, notices);
  if (notices) {
    for (const UnknownConfigKey& key : unknown) {
      notices->push_back(path.string() + " " + unknown_config_key_text(key) + "; it is ignored");
    }
  }
  // The heal adds what is missing to the user's text and changes nothing else in it (its
  // comments and the keys it does not know stay).
  if (write) {
    if (auto written = config_toml_write(path, *config, missing); !written) {
      TEVRA_WARN(kTarget, "failed to heal config.toml missing keys; continuing in-memory",
                 log::field("error", written.error()));
      // A file pavix does not change in place is the user's to complete: the run goes on with
      // the defaults, and the user is told what the file lacks.
      if (notices && written.error().kind == ConfigError::Kind::NotEditable) {
        notices->push_back(written.error().to_string() + "\n  (this run uses the defaults for what is missing)");
      }
    }
  }
  return std::move(*config);
}

}  // namespace

std::expected<Config, ConfigError> load_config(const std::filesystem::path& path, std::vector<std::string>* notices) {
  return load(path, notices, false);
}

}  // namespace tevra::config
