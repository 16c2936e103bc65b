// The plugins state file, `<plugins folder>/config.json`: the added marketplaces and the
// installed plugins with their folders and enabled flags. `pavix plugin` reads, changes and
// writes it under a lock; the loader only reads it.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/json/json.h"
#include "core/platform/lock_file.h"
#include "core/plugins/error.h"
#include "core/plugins/source.h"

namespace tevra::plugins {

struct MarketplaceRef {
  PluginSource source;
  fs::path path;
  bool operator==(const MarketplaceRef&) const = default;
};

struct InstalledPlugin {
  std::string name;
  std::optional<std::string> marketplace;
  fs::path path;
  std::optional<std::string> version;
  bool enabled = true;
  bool operator==(const InstalledPlugin&) const = default;
};

struct PluginsState {
  std::map<std::string, MarketplaceRef> marketplaces;
  std::map<std::string, InstalledPlugin> installed;
  bool operator==(const PluginsState&) const = default;
};

// `$TEVRA_HOME/plugins` when TEVRA_HOME is set, else `<home>/.pavix/plugins`.
fs::path plugins_dir(const fs::path& home);
fs::path plugins_state_path(const fs::path& home);

// A missing file is the empty state.
std::expected<PluginsState, PluginError> plugins_state_read(const fs::path& home);

// The whole state, pretty-printed with two spaces and no final line end. Written beside the file
// and renamed over it, so a crash never leaves a cut file.
std::expected<void, PluginError> plugins_state_write(const PluginsState& state, const fs::path& home);

// The state as written, for `plugin list --json` and tests.
std::expected<std::string, PluginError> plugins_state_text(const PluginsState& state, const fs::path& state_path);

// Held by a command from its read of the state to its write, so two commands that change the
// state at once do not lose each other's change. Lives beside the state file.
std::expected<platform::LockFile, PluginError> plugins_state_lock(const fs::path& home);

}  // namespace tevra::plugins

namespace tevra::json {

template <>
struct Describe<plugins::MarketplaceRef> {
  using T = plugins::MarketplaceRef;
  static constexpr std::string_view name = "MarketplaceRef";
  static inline const auto fields = std::tuple{field("source", &T::source), field("path", &T::path)};
};
template <>
struct Describe<plugins::InstalledPlugin> {
  using T = plugins::InstalledPlugin;
  static constexpr std::string_view name = "InstalledPlugin";
  static inline const auto fields = std::tuple{
      field("name", &T::name), field("marketplace", &T::marketplace, omit_if_none), field("path", &T::path),
      field("version", &T::version, omit_if_none), field("enabled", &T::enabled, with_default(true))};
};
template <>
struct Describe<plugins::PluginsState> {
  using T = plugins::PluginsState;
  static constexpr std::string_view name = "PluginsState";
  static inline const auto fields = std::tuple{field("marketplaces", &T::marketplaces, defaulted),
                                               field("installed", &T::installed, defaulted)};
};

}  // namespace tevra::json
