/*
 * Turns configuration into a ready client in three steps: resolve_active_model picks one variant
 * value, resolved_model_to_profile flattens it into a Profile, and build_provider checks the
 * profile, finds a credential and fills in the client. Expected failures travel back as
 * ProviderBuildError values, whose to_string gives the user's text. Nothing is kept between calls.
 * The `pavix-router/` model prefix links the steps, since the choice of credential and the
 * refresher set-up both test for it.
 */
#include "core/provider/factory.h"

#include <cstdlib>

#include "core/base/strings.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/provider/anthropic.h"
#include "core/provider/hosts.h"
#include "core/provider/router.h"

namespace tevra::provider {
namespace {

// An unset variable, an empty value and an empty name all give nullopt, so callers handle a single
// missing case. The value is copied because a later setenv may invalidate getenv's pointer.
std::optional<std::string> env_value(const std::string& name) {
  if (name.empty()) return std::nullopt;
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

ProviderBuildError missing_api_key(const config::Profile& profile) {
  ProviderBuildError e{
      ProviderBuildError::Kind::kMissingApiKey, profile.model, router_auto_model(profile.model), {}, {}};
  e.api_key_env = profile.api_key_env;
  return e;
}

// Base for models that are not full profiles. With the key variable's name cleared, env_value
// finds nothing for them, and a missing key is reported as neither `api_key` nor `api_key_env`
// being set.
config::Profile profile_defaults() {
  config::Profile p;
  p.api_key_env.clear();
  p.max_tokens = config::kDefaultMaxTokens;
  p.context_window_tokens = config::kDefaultContextWindowTokens;
  p.context_compact_soft_threshold_pct = config::kDefaultSoftThresholdPct;
  p.context_compact_hard_threshold_pct = config::kDefaultHardThresholdPct;
  p.context_compact_keep_recent_turns = config::kDefaultKeepRecentTurns;
  p.context_compact_decline_dead_zone_pct = config::kDefaultDeclineDeadZonePct;
  return p;
}

}  // namespace

// Only the missing-key and unknown-model texts go through common, which appends the advice;
// kUnsupported returns its message untouched and the router text brings its own.
std::string ProviderBuildError::to_string() const {
  auto common = [&](const std::string& reason) {
    std::string out = "model `" + model + "` " + reason;
    if (suggested) {
      out += ". Run `pavix select-model " + *suggested + "` to switch to an available builtin.";
    } else {
      out += ". Run `pavix select-model` to pick another model.";
    }
    return out;
  };
  switch (kind) {
    case Kind::kMissingApiKey:
      // The key is what is missing, and the user can set it: the variable is named.
      if (!api_key_env.empty()) {
        return common("has no API key: the environment variable `" + api_key_env + "` is not set or is empty");
      }
      return common("has no API key: its profile sets neither `api_key` nor `api_key_env`");
    case Kind::kUnsupported: return message;
    case Kind::kActiveModelNotFound: return common("(active=`" + source + ":" + model + "`) is unknown to this binary");
    case Kind::kMissingRouterCredential:
      // A new user with no profile lands here: the text says how to sign in and where a model
      // service of one's own is described.
      return "model `" + model +
             "` has no Ostrel Pavix credential. Sign in to Ostrel Pavix first (start `pavix` in a terminal: its "
             "first screen signs you in), or describe your own model service as a profile in "
             "`~/.pavix/config.toml` (see \"Pointing pavix at a model service\" in the README), or run `pavix "
             "select-model` to pick another model.";
  }
  return {};
}

// The order of the checks decides which definition wins when one id exists in several places:
// custom, then discovered, then built-in. The only error is a custom choice without a matching
// entry; other unknown ids fall back to the automatic router model.
std::expected<ResolvedModel, ProviderBuildError> resolve_active_model(const config::Config& config,
                                                                      const std::vector<CacheEntry>& cache) {
  if (!config.active) {
    if (!config.default_profile.empty()) {
      // A default_profile that names no entry is not an error; it falls through to the built-in
      // model below.
      if (const auto it = config.profiles.find(config.default_profile); it != config.profiles.end()) return it->second;
    }
    return resolved::Builtin{std::string(config::kRouterAutoModelId)};
  }
  const config::Active& active = *config.active;
  // Runs before the source is looked at, so a custom entry also overrides a built-in or discovered
  // model of the same id. The first match wins.
  for (const auto& custom : config.custom) {
    if (custom.model == active.model) return custom;
  }
  if (active.source == config::ActiveSource::Custom) {
    return std::unexpected(ProviderBuildError{
        ProviderBuildError::Kind::kActiveModelNotFound, active.model, router_auto_model(active.model), "custom", {}});
  }
  // Cache ids carry no prefix: `pavix-router/x` is looked up as `x`. The host check skips an `x`
  // discovered at some other service.
  const std::string_view bare = strip_router_prefix(active.model);
  for (const auto& entry : cache) {
    if (entry.model_id == bare && is_router_base_url(entry.base_url)) return entry;
  }
  // Comes after the cache, so a discovered entry for a built-in id takes the place of the table
  // row and its context window.
  if (config::find_builtin_model(active.model) != nullptr) return resolved::Builtin{active.model};
  TEVRA_WARN(log::targets::kProvider, "configured builtin model is retired; falling back to factory default",
             log::str("retired", active.model), log::str("fallback", config::kRouterAutoModelId));
  return resolved::Builtin{std::string(config::kRouterAutoModelId)};
}

std::expected<ResolvedModel, ProviderBuildError> resolve_active_model(const config::Config& config) {
  return resolve_active_model(config, capability_cache_load());
}

// A named profile passes through unchanged; the other three kinds start from profile_defaults and
// overwrite what their source knows.
config::Profile resolved_model_to_profile(const ResolvedModel& model) {
  if (const auto* p = std::get_if<config::Profile>(&model)) return *p;
  config::Profile out = profile_defaults();
  if (const auto* b = std::get_if<resolved::Builtin>(&model)) {
    const config::BuiltinModel* row = config::find_builtin_model(b->id);
    // Only resolution makes Builtin values, always from a table id.
    if (row == nullptr) std::abort();
    out.model = b->id;
    out.provider = config::ProviderKind::OpenaiCompat;
    out.base_url = std::string(row->base_url);
    out.context_window_tokens = row->context_window_tokens;
    out.auth_mode = row->auth_mode;
    out.supports_vision = row->supports_vision;
  } else if (const auto* c = std::get_if<config::CustomModel>(&model)) {
    out.model = c->model;
    out.provider = c->provider == config::ProviderKind::OpenaiCompat ? config::ProviderKind::OpenaiCompat
                                                                     : config::ProviderKind::Anthropic;
    out.api_key = c->apikey;
    out.base_url = c->base_url;
    out.context_window_tokens = c->context_window_tokens.value_or(config::kDefaultContextWindowTokens);
    out.auth_mode = c->auth_mode.value_or(config::AuthMode::ApiKey);
    out.supports_vision = c->supports_vision.value_or(false);
    out.reasoning_effort = c->reasoning_effort;
  } else {
    // The one alternative left. A type added to ResolvedModel needs its own branch above, or
    // std::get throws here.
    const auto& e = std::get<CacheEntry>(model);
    // Puts back the prefix that cache ids lack; without it resolve_provider_credential would not
    // see a router model and would skip the sign-in token.
    out.model = std::string(config::kRouterModelPrefix) + e.model_id;
    out.provider = config::ProviderKind::OpenaiCompat;
    out.base_url = capability_entry_base_url(e);
    out.context_window_tokens = e.context_window_tokens.value_or(config::kDefaultContextWindowTokens);
    out.auth_mode = config::AuthMode::BearerToken;
    out.supports_vision = false;
  }
  return out;
}

// Tries the sign-in token, then the profile's key, then the environment variable, passing over
// empty values at each stage. The model's prefix also picks the error, because a router user is
// told to sign in and others to set a key.
std::expected<std::string, ProviderBuildError> resolve_provider_credential(const config::Profile& profile,
                                                                           const SigninTokenReader& signin_token) {
  const bool router_model = profile.model.starts_with(config::kRouterModelPrefix);
  // The token is used only for an address that passes matches_router_base_url, the stricter of the
  // two URL checks; a router model at another URL needs a key of its own.
  if (router_model && profile.base_url && matches_router_base_url(*profile.base_url) && signin_token) {
    if (auto token = signin_token(); token && !token->empty()) return *token;
  }
  if (profile.api_key && !profile.api_key->empty()) return *profile.api_key;
  if (auto v = env_value(profile.api_key_env)) return *v;
  if (router_model) {
    return std::unexpected(
        ProviderBuildError{ProviderBuildError::Kind::kMissingRouterCredential, profile.model, {}, {}, {}});
  }
  return std::unexpected(missing_api_key(profile));
}

std::expected<std::shared_ptr<const ModelProvider>, ProviderBuildError> build_provider(const config::Profile& profile,
                                                                                       const FactoryEnv& env) {
  // This branch does not consult the sign-in token: only the profile's key and the variable count,
  // and lacking both gives kMissingApiKey whatever the model's prefix.
  if (profile.provider == config::ProviderKind::Anthropic) {
    std::string key;
    if (profile.api_key && !profile.api_key->empty()) {
      key = *profile.api_key;
    } else if (auto v = env_value(profile.api_key_env)) {
      key = *v;
    } else {
      return std::unexpected(missing_api_key(profile));
    }
    auto client = std::make_shared<AnthropicClient>();
    client->api_key = std::move(key);
    client->model = profile.model;
    client->base_url = profile.base_url ? *profile.base_url : std::string(kAnthropicApiBaseUrl);
    client->max_tokens = profile.max_tokens;
    client->auth_mode = profile.auth_mode;
    client->reasoning_effort = profile.reasoning_effort;
    client->env = env.env;
    return client;
  }
  // This kind has no default address, and the client set-up below dereferences base_url without
  // another check.
  if (!profile.base_url || profile.base_url->empty()) {
    return std::unexpected(ProviderBuildError{
        ProviderBuildError::Kind::kUnsupported, profile.model, {}, {}, "openai_compat profile missing base_url"});
  }
  auto key = resolve_provider_credential(profile, env.signin_token);
  if (!key) return std::unexpected(key.error());
  auto client = std::make_shared<OpenAiCompatClient>();
  client->api_key = std::move(*key);
  client->model = profile.model;
  client->base_url = *profile.base_url;
  client->max_tokens = profile.max_tokens;
  client->auth_mode = profile.auth_mode;
  client->reasoning_style = profile.base_url->find(kInternalGatewayHost) != std::string::npos
                                ? ReasoningStyle::kThinkingBudget
                            : is_router_base_url(*profile.base_url) ? ReasoningStyle::kEffort
                                                                    : ReasoningStyle::kNone;
  client->reasoning_effort = profile.reasoning_effort;
  // A router model served from the router gets its own refresher (one per provider); without one
  // a rejected router key is only re-read from the credentials file.
  if (profile.model.starts_with(config::kRouterModelPrefix) && matches_router_base_url(*profile.base_url) &&
      env.router_refresh) {
    client->router_refresh = env.router_refresh();
  }
  client->signin_token = env.signin_token;
  client->env = env.env;
  return client;
}

// A built-in table row is final and overrules even a set flag; otherwise a true flag settles it,
// and failing that the name decides. A false flag therefore does not switch the name test off.
bool profile_supports_vision(const config::Profile& profile) {
  if (const config::BuiltinModel* row = config::find_builtin_model(profile.model)) return row->supports_vision;
  if (profile.supports_vision) return true;
  // Lowercased so that `qwen-VL-max` matches `-vl`. `gpt-4o` must match whole, so `gpt-4o-mini`
  // depends on the flag.
  const std::string lower = base::ascii_lowercase(profile.model);
  if (profile.provider == config::ProviderKind::OpenaiCompat) {
    return lower.find("vision") != std::string::npos || lower.find("-vl") != std::string::npos ||
           lower.find("vl-") != std::string::npos || lower == "gpt-4o";
  }
  return lower.starts_with("claude-");
}

}  // namespace tevra::provider
