// The router activation of a session start: when the user is signed in and the capability cache
// knows the model router, the active model is made a router model that still exists, and the
// change is persisted to config.toml.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/provider/capability_cache.h"

namespace tevra::cli {

// The new active model id, or none when nothing changed. Never fails: a failed write is logged
// and the change stays in effect for this run.
std::optional<std::string> activate_router_model(config::Config& config, const std::filesystem::path& config_path,
                                                 const std::vector<provider::CacheEntry>& cache, bool signed_in);

// The same with the cache file and the credentials file read.
std::optional<std::string> activate_router_model(config::Config& config, const std::filesystem::path& config_path);

}  // namespace tevra::cli
