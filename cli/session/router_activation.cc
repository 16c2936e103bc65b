/*
 * Decides from the active model, the default profile and the capability cache whether a session
 * must move to a router model, then updates the configuration in memory and on disk. The short
 * overload gathers the cache and the sign-in state and leaves the decision to the long one, which
 * can so be tested with given values.
 */
#include "cli/session/router_activation.h"

#include "core/config/config_file.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/provider/router.h"
#include "core/provider/signin.h"

namespace tevra::cli {

std::optional<std::string> activate_router_model(config::Config& config, const std::filesystem::path& config_path,
                                                 const std::vector<provider::CacheEntry>& cache, bool signed_in) {
  const provider::CacheEntry* first = nullptr;
  for (const auto& e : cache) {
    if (provider::is_router_base_url(e.base_url)) {
      first = &e;
      break;
    }
  }
  if (!first || !signed_in) return std::nullopt;
  // Only entries with the first router entry's exact base URL compete, so a router entry under
  // another URL is never chosen.
  std::vector<const provider::CacheEntry*> candidates;
  for (const auto& e : cache) {
    if (e.base_url == first->base_url) candidates.push_back(&e);
  }
  const auto router_default = [&] {
    for (const auto* c : candidates) {
      if (c->is_default) return c;
    }
    // Never empty here, since `first` itself matched its own URL.
    return candidates.front();
  };
  const provider::CacheEntry* chosen = nullptr;
  if (!config.active) {
    // A default profile counts only if it exists; a name without a profile falls through to the
    // router's default.
    if (!config.default_profile.empty() && config.profiles.contains(config.default_profile)) return std::nullopt;
    chosen = router_default();
  } else if (config.active->model.starts_with(config::kRouterModelPrefix)) {
    // With the prefix cut off, "pavix-router/gone" is compared as "gone"; a model still listed is
    // kept even when it is not the default.
    const std::string_view rest = std::string_view(config.active->model).substr(config::kRouterModelPrefix.size());
    for (const auto* c : candidates) {
      if (c->model_id == rest) return std::nullopt;
    }
    chosen = router_default();
  } else {
    return std::nullopt;
  }
  config::Active active;
  active.source = config::ActiveSource::Default;
  active.model = std::string(config::kRouterModelPrefix) + chosen->model_id;
  // Set before the write, so a failed write still leaves the new model active in memory.
  config.active = active;
  if (auto written = config::config_toml_write(config_path, config); !written) {
    TEVRA_WARN(log::targets::kRouterActivation, "failed to persist router activation to config.toml",
               log::field("error", written.error().to_string()));
  }
  return active.model;
}

std::optional<std::string> activate_router_model(config::Config& config, const std::filesystem::path& config_path) {
  const auto cache = provider::capability_cache_load();
  const bool signed_in = provider::read_product_login_token().has_value();
  return activate_router_model(config, config_path, cache, signed_in);
}

}  // namespace tevra::cli
