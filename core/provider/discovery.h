// Model discovery: asks the product router which models it serves and records them in the
// capability cache. Start-up runs it, in the background when the cache already knows the
// endpoint and in the foreground otherwise; it never fails the program.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async/cancel_token.h"
#include "core/async/join_thread.h"
#include "core/config/config.h"
#include "core/provider/capability_cache.h"
#include "core/provider/model_provider.h"

namespace tevra::provider {

struct DiscoveredModel {
  std::string id;
  std::optional<std::uint64_t> context_window;
  std::vector<std::string> reasoning_levels;
  std::optional<std::string> base_url;
  bool supports_chat = true;
  bool supports_stream = true;
  bool is_default = false;
  bool operator==(const DiscoveredModel&) const = default;
};

struct DiscoveryError {
  enum class Kind : std::uint8_t { kRequest, kTimeout, kHttp, kDecode };
  Kind kind = Kind::kRequest;
  std::string text;
  std::uint64_t seconds = 0;  // kTimeout
  std::uint16_t status = 0;   // kHttp
  std::string to_string() const;
};

// The listing URL for an endpoint: trailing slashes and "/chat/completions" dropped, "/models" added.
std::string discovery_models_url(std::string_view base_url);
std::optional<DiscoveredModel> parse_discovered_model(const nlohmann::json& element);

struct DiscoveryOptions {
  std::optional<std::filesystem::path> cache_path;  // capability_cache_path() when unset
  bool use_default_path = true;                     // false with no cache_path: no cache at all
  ProviderEnv env;                                  // network and clock
};

// Asks the endpoint and merges the answer into the cache file. The error (the cache untouched)
// or a failed write is also logged.
std::expected<void, DiscoveryError> discover_models(std::string_view base_url, std::string_view credential,
                                                    config::AuthMode auth_mode, const DiscoveryOptions& options,
                                                    const async::CancelToken& cancel);

// Runs discover_models on the thread "tevra-model-discovery". Destroying the handle cancels the
// request and joins the thread.
async::JoinThread spawn_model_discovery(std::string base_url, std::string credential, config::AuthMode auth_mode,
                                        DiscoveryOptions options);

// Start-up's refresh: with entries for `base_url` already cached, the refresh runs in the
// background and its handle is returned at once; otherwise it runs to the end before returning.
std::optional<async::JoinThread> startup_discovery(std::string base_url, std::string credential,
                                                   config::AuthMode auth_mode, DiscoveryOptions options);

}  // namespace tevra::provider
