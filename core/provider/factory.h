// Which model the session talks to, and the client for it: resolves the configuration's active
// choice (built-in, custom, discovered or a named profile) to a complete profile and builds the
// Anthropic or OpenAI-compatible client with its credential. Start-up and the sub-agent spawner
// use it.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/config/config.h"
#include "core/provider/capability_cache.h"
#include "core/provider/model_provider.h"
#include "core/provider/openai_compat.h"

namespace tevra::provider {

namespace resolved {
struct Builtin {
  std::string id;
  bool operator==(const Builtin&) const = default;
};
}  // namespace resolved

// Built-in row, custom model, discovered router model, or a named profile.
using ResolvedModel = std::variant<resolved::Builtin, config::CustomModel, CacheEntry, config::Profile>;

struct ProviderBuildError {
  enum class Kind : std::uint8_t { kMissingApiKey, kUnsupported, kActiveModelNotFound, kMissingRouterCredential };
  Kind kind = Kind::kMissingApiKey;
  std::string model;
  std::optional<std::string> suggested;
  std::string source;   // kActiveModelNotFound
  std::string message;  // kUnsupported
  // kMissingApiKey: the environment variable the profile names for its key (empty: none named).
  std::string api_key_env;
  std::string to_string() const;
};

// What building needs besides the profile: the sign-in token reader, the maker of the router
// credential refresher (through the host application; returns none when the host configured
// none) and the network.
struct FactoryEnv {
  SigninTokenReader signin_token;
  std::function<RouterRefresh()> router_refresh;
  ProviderEnv env;
};

std::expected<ResolvedModel, ProviderBuildError> resolve_active_model(const config::Config& config,
                                                                      const std::vector<CacheEntry>& cache);
// The same with the capability cache read from its file.
std::expected<ResolvedModel, ProviderBuildError> resolve_active_model(const config::Config& config);
config::Profile resolved_model_to_profile(const ResolvedModel& model);
std::expected<std::string, ProviderBuildError> resolve_provider_credential(const config::Profile& profile,
                                                                           const SigninTokenReader& signin_token);
std::expected<std::shared_ptr<const ModelProvider>, ProviderBuildError> build_provider(const config::Profile& profile,
                                                                                       const FactoryEnv& env);
bool profile_supports_vision(const config::Profile& profile);

}  // namespace tevra::provider
