// The first start step both session roads share: the configuration, loaded (and healed) from
// config.toml, with the router model activated. Called by the headless and the interactive road.
#pragma once

#include <expected>
#include <filesystem>

#include "cli/args/cli_error.h"
#include "core/config/config.h"

namespace tevra::cli {

struct LoadedConfig {
  std::filesystem::path path;
  config::Config config;
};

// Reports the queued marks, loads (and heals) config.toml, then marks config_loaded.
std::expected<LoadedConfig, CliError> load_session_config();

}  // namespace tevra::cli
