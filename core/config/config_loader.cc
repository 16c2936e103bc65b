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

bool config_tree_needs_heal(const json::Value& root) {
  if (root.find("default") == nullptr) return true;
  if (const json::Value* profiles = root.find("profiles"); profiles && profiles->is_object()) {
    for (const auto& member : profiles->members) {
      if (member.value.is_object() && member.value.find("api_key_env") == nullptr) return true;
    }
  }
  if (const json::Value* custom = root.find("custom"); custom && custom->is_array()) {
    for (const auto& entry : custom->items) {
      if (entry.is_object() && entry.find("apikey") == nullptr) return true;
    }
  }
  if (const json::Value* active = root.find("active"); active && active->is_object()) {
    if (active->find("source") == nullptr) return true;
  }
  return false;
}

std::expected<Config, ConfigError> load_config(const std::filesystem::path& path, std::vector<std::string>* notices) {
  auto text = detail::read_config_text(path);
  if (!text) return std::unexpected(std::move(text.error()));

  if (!*text) {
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
  if (notices) {
    for (const UnknownConfigKey& key : unknown) {
      notices->push_back(path.string() + " " + unknown_config_key_text(key) + "; it is ignored");
    }
  }

  bool write = config_tree_needs_heal(*tree);
  if (config->default_profile.empty()) {
    complete_from_builtin(*config);
    write = true;
  }
  // The heal rewrites the file from what was read, which would take the unknown key (and the
  // user's text with it) away without a word; the healed values hold in memory all the same.
  if (write && !unknown.empty()) {
    TEVRA_WARN(kTarget, "config.toml holds keys pavix does not know; not rewriting it",
               log::field("keys", unknown.size()));
    write = false;
  }
  if (write) {
    if (auto written = config_toml_write(path, *config); !written) {
      TEVRA_WARN(kTarget, "failed to heal config.toml missing keys; continuing in-memory",
                 log::field("error", written.error()));
    }
  }
  return std::move(*config);
}

}  // namespace tevra::config
