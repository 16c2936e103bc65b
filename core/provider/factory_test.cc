/*
 * Checks the path from configuration to client: which model is chosen, the profile it becomes,
 * which credential wins and which client fields result, plus the router URL checks, the vision
 * rules and the reading of the stored sign-in token. Most tests loop over a table of cases and
 * print the case's name or input on failure. Clients are built and inspected but send no request.
 * Environment variables are shared by the whole process, so tests change them through ScopedEnv
 * and must not run on parallel threads.
 */
#include "core/provider/factory.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/provider/anthropic.h"
#include "core/provider/hosts.h"
#include "core/provider/router.h"
#include "core/provider/signin.h"

namespace tevra::provider {
namespace {

// Sets an environment variable for one test and restores it after.
class ScopedEnv {
 public:
  // A null value unsets the variable, which differs from setting it to an empty string. The old
  // value is copied before the change, since setenv may invalidate the pointer getenv returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Scopes on the same variable may nest: destructors run in reverse order, so each one puts back
  // what the scope around it had set.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer, not copied, so the name must outlive the object; the tests pass string
  // literals.
  const char* name_;
  // Empty when the variable did not exist, in which case the destructor removes it again.
  std::optional<std::string> old_;
};

const std::string kRouterUrl(config::kRouterChatCompletionsUrl);

// The window of 64000 differs from the 256000 default, so a test can tell that the value came from
// the entry.
CacheEntry cached(std::string model_id, std::string base_url) {
  CacheEntry e;
  e.base_url = std::move(base_url);
  e.model_id = std::move(model_id);
  e.context_window_tokens = 64000;
  return e;
}

// Flattens the variant to one string, so a single comparison checks both the kind and the id. The
// URL is added for discovered models because two cache entries share the id `x`.
std::string describe(const ResolvedModel& m) {
  if (const auto* b = std::get_if<resolved::Builtin>(&m)) return "builtin " + b->id;
  if (const auto* c = std::get_if<config::CustomModel>(&m)) return "custom " + c->model;
  if (const auto* e = std::get_if<CacheEntry>(&m)) return "discovered " + e->model_id + " @" + e->base_url;
  return "profile " + std::get<config::Profile>(m).model;
}

TEST(Factory, ResolvesTheActiveModel) {
  config::CustomModel custom_dup{"pavix-router/dup", "https://c.example", "k"};
  // The `x` from elsewhere comes first on purpose: a lookup that ignored the host would return it
  // instead of the router's. `dup` sits on the router too, so only the custom entry's precedence
  // can keep it from winning.
  const std::vector<CacheEntry> cache = {cached("dup", kRouterUrl), cached("x", "https://elsewhere/v1"),
                                         cached("x", kRouterUrl)};
  config::Profile named;
  named.model = "named-model";
  struct Case {
    std::string name;
    std::optional<config::Active> active;
    std::string default_profile;
    std::string want;
  };
  const Case cases[] = {
      {"no active, no default", std::nullopt, "", "builtin pavix-router/auto"},
      {"no active, default profile", std::nullopt, "work", "profile named-model"},
      {"no active, unknown default", std::nullopt, "missing", "builtin pavix-router/auto"},
      {"custom beats discovered", config::Active{config::ActiveSource::Default, "pavix-router/dup", {}}, "",
       "custom pavix-router/dup"},
      {"discovered on the router host", config::Active{config::ActiveSource::Default, "pavix-router/x", {}}, "",
       "discovered x @" + kRouterUrl},
      {"builtin", config::Active{config::ActiveSource::Default, "pavix-router/auto", {}}, "",
       "builtin pavix-router/auto"},
      {"retired falls back", config::Active{config::ActiveSource::Default, "pavix-router/retired", {}}, "",
       "builtin pavix-router/auto"},
  };
  // The profiles, custom list and cache are the same for each case; only the active choice and the
  // default profile's name vary.
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.profiles["work"] = named;
    cfg.default_profile = c.default_profile;
    cfg.active = c.active;
    cfg.custom = {custom_dup};
    auto got = resolve_active_model(cfg, cache);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(describe(*got), c.want) << c.name;
  }
  config::Config cfg;
  // A custom choice with no custom entry must fail and not fall back, unlike the retired id in the
  // table above.
  cfg.active = config::Active{config::ActiveSource::Custom, "nope", {}};
  auto missing = resolve_active_model(cfg, cache);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(
      missing.error().to_string(),
      "model `nope` (active=`custom:nope`) is unknown to this binary. Run `pavix select-model pavix-router/auto` to "
      "switch to an available builtin.");
  // The id is now a valid built-in, yet the custom source still makes it an error. The message
  // names no replacement, because the suggestion would be the very model that failed.
  cfg.active->model = "pavix-router/auto";
  EXPECT_EQ(resolve_active_model(cfg, cache).error().to_string(),
            "model `pavix-router/auto` (active=`custom:pavix-router/auto`) is unknown to this binary. Run `pavix "
            "select-model` to pick another model.");
}

TEST(Factory, BuiltinDefaultResolvesThroughActive) {
  // The built-in configuration: a default profile on the router, and the router's automatic model active.
  const config::Config cfg = config::config_builtin_default();
  ASSERT_TRUE(cfg.active.has_value());
  // With an empty cache and no custom match, the answer has to come from the built-in table, and
  // so do the window and authentication checked below.
  auto got = resolve_active_model(cfg, {});
  ASSERT_TRUE(got.has_value());
  const config::Profile profile = resolved_model_to_profile(*got);
  EXPECT_EQ(profile.model, "pavix-router/auto");
  EXPECT_EQ(profile.base_url, kRouterUrl);
  EXPECT_EQ(profile.context_window_tokens, 256000u);
  EXPECT_EQ(profile.auth_mode, config::AuthMode::BearerToken);
  EXPECT_EQ(profile.provider, config::ProviderKind::OpenaiCompat);
  EXPECT_FALSE(profile_supports_vision(profile));
}

TEST(Factory, ProfilesFromCustomAndDiscovered) {
  config::CustomModel c{"m", "https://c.example", "key"};
  c.provider = config::ProviderKind::OpenaiCompat;
  c.supports_vision = true;
  c.reasoning_effort = config::ReasoningEffort::High;
  const config::Profile from_custom = resolved_model_to_profile(c);
  EXPECT_EQ(from_custom.api_key, "key");
  // The entry sets neither authentication nor window, so this and the next line check the
  // fallbacks: ApiKey and 256000.
  EXPECT_EQ(from_custom.auth_mode, config::AuthMode::ApiKey);
  EXPECT_EQ(from_custom.context_window_tokens, 256000u);
  EXPECT_TRUE(from_custom.supports_vision);
  EXPECT_EQ(from_custom.reasoning_effort, config::ReasoningEffort::High);

  CacheEntry e = cached("x", kRouterUrl);
  // A model's own address takes precedence over the URL of the service that listed it.
  e.model_base_url = "https://own.example/chat/completions";
  const config::Profile from_cache = resolved_model_to_profile(e);
  EXPECT_EQ(from_cache.model, "pavix-router/x");
  EXPECT_EQ(from_cache.base_url, "https://own.example/chat/completions");
  EXPECT_EQ(from_cache.context_window_tokens, 64000u);
  EXPECT_EQ(from_cache.auth_mode, config::AuthMode::BearerToken);
}

// Walks down the order of credentials by taking away the strongest one each time: sign-in token,
// configured key, environment variable, then the error. The variable is unset first so that a
// value from the developer's shell cannot leak in.
TEST(Factory, CredentialOrder) {
  ScopedEnv key_env("PAVIX_TEST_PROVIDER_KEY", nullptr);
  config::Profile p;
  p.provider = config::ProviderKind::OpenaiCompat;
  p.model = "pavix-router/auto";
  p.base_url = kRouterUrl;
  p.api_key_env = "PAVIX_TEST_PROVIDER_KEY";
  const SigninTokenReader signed_in = [] { return std::optional<std::string>("token"); };
  const SigninTokenReader signed_out = [] { return std::optional<std::string>(); };

  p.api_key = "configured";
  EXPECT_EQ(resolve_provider_credential(p, signed_in), "token");
  EXPECT_EQ(resolve_provider_credential(p, signed_out), "configured");
  p.api_key.reset();
  EXPECT_EQ(
      resolve_provider_credential(p, signed_out).error().to_string(),
      "model `pavix-router/auto` has no Ostrel Pavix credential. Sign in to Ostrel Pavix first (start `pavix` in a terminal: its first screen signs you in), or describe your own model service as a profile in `~/.pavix/config.toml` (see \"Pointing pavix at a model service\" in the README), or run `pavix select-model` to pick another model.");
  {
    ScopedEnv set("PAVIX_TEST_PROVIDER_KEY", "from-env");
    EXPECT_EQ(resolve_provider_credential(p, signed_out), "from-env");
  }
  // The URL is still the router's, but without the prefix the model is not a router one: the
  // available token is ignored and the error asks for a key.
  p.model = "plain";
  const auto missing = resolve_provider_credential(p, signed_in).error();
  EXPECT_EQ(missing.kind, ProviderBuildError::Kind::kMissingApiKey);
  EXPECT_EQ(missing.api_key_env, "PAVIX_TEST_PROVIDER_KEY");
  EXPECT_EQ(missing.to_string(),
            "model `plain` has no API key: the environment variable `PAVIX_TEST_PROVIDER_KEY` is not set or is empty. "
            "Run `pavix select-model pavix-router/auto` to switch to an available builtin.");
  {
    // Set but empty counts as missing too.
    ScopedEnv empty("PAVIX_TEST_PROVIDER_KEY", "");
    EXPECT_EQ(resolve_provider_credential(p, signed_in).error().api_key_env, "PAVIX_TEST_PROVIDER_KEY");
  }
  // With no variable named either, the message changes from naming the variable to saying that the
  // profile sets neither field.
  p.api_key_env.clear();
  EXPECT_EQ(resolve_provider_credential(p, signed_in).error().to_string(),
            "model `plain` has no API key: its profile sets neither `api_key` nor `api_key_env`. Run `pavix "
            "select-model pavix-router/auto` to switch to an available builtin.");
}

// Both clients name the variable the key was to come from; a key in the profile or the variable
// builds the client.
TEST(Factory, MissingKeysNameTheirVariable) {
  ScopedEnv key_env("PAVIX_TEST_PROVIDER_KEY", nullptr);
  for (auto kind : {config::ProviderKind::Anthropic, config::ProviderKind::OpenaiCompat}) {
    config::Profile p;
    p.provider = kind;
    p.model = "m-1";
    p.base_url = "http://127.0.0.1:9/v1/chat/completions";
    p.api_key_env = "PAVIX_TEST_PROVIDER_KEY";
    auto built = build_provider(p, FactoryEnv{});
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().kind, ProviderBuildError::Kind::kMissingApiKey);
    EXPECT_NE(built.error().to_string().find("`PAVIX_TEST_PROVIDER_KEY` is not set"), std::string::npos)
        << built.error().to_string();
    // Lives until the end of this pass, so the variable is unset again when the loop reaches the
    // second provider kind.
    ScopedEnv set("PAVIX_TEST_PROVIDER_KEY", "from-env");
    EXPECT_TRUE(build_provider(p, FactoryEnv{}).has_value());
  }
}

TEST(Factory, BuildsClients) {
  config::Profile a;
  a.provider = config::ProviderKind::Anthropic;
  a.model = "claude-x";
  a.api_key = "k";
  auto built = build_provider(a, FactoryEnv{});
  ASSERT_TRUE(built.has_value());
  const auto* anthropic = dynamic_cast<const AnthropicClient*>(built->get());
  ASSERT_NE(anthropic, nullptr);
  // The profile has no base URL, which the Anthropic client makes up for with its default root.
  // The other kind has no such default and fails below.
  EXPECT_EQ(anthropic->base_url, kAnthropicApiBaseUrl);

  config::Profile o;
  o.provider = config::ProviderKind::OpenaiCompat;
  o.model = "m";
  o.api_key = "k";
  // The message comes back without the usual advice to select another model, as kUnsupported texts
  // are returned unchanged.
  EXPECT_EQ(build_provider(o, FactoryEnv{}).error().to_string(), "openai_compat profile missing base_url");
  struct Case {
    std::string base_url;
    ReasoningStyle style;
  };
  // One URL for each branch of the reasoning style choice; the last is neither the gateway nor the
  // router and gets kNone.
  for (const Case& c :
       {Case{"https://gateway.internal.pavix.ai/v1", ReasoningStyle::kThinkingBudget},
        Case{kRouterUrl, ReasoningStyle::kEffort}, Case{"https://x.example/v1", ReasoningStyle::kNone}}) {
    o.base_url = c.base_url;
    auto client = build_provider(o, FactoryEnv{});
    ASSERT_TRUE(client.has_value());
    const auto* oc = dynamic_cast<const OpenAiCompatClient*>(client->get());
    ASSERT_NE(oc, nullptr);
    EXPECT_EQ(oc->reasoning_style, c.style) << c.base_url;
    // Null for the router URL as well: the model `m` lacks the router prefix, and an empty
    // FactoryEnv has no maker to call.
    EXPECT_EQ(oc->router_refresh, nullptr);
  }
}

// Compares the two URL checks. The loose one accepts the router's host or a subdomain under any
// scheme shown; the strict one also wants https, no user part and the expected port.
TEST(Factory, RouterUrlTests) {
  // The override changes what the strict check accepts, so it is removed before the table runs
  // against the built-in address.
  ScopedEnv unset("PAVIX_ROUTER_BASE_URL", nullptr);
  struct Case {
    std::string url;
    bool loose;
    bool strict;
  };
  const std::string host(router_product_host());
  const Case cases[] = {
      {kRouterUrl, true, true},
      {"HTTPS://" + host + "/x", true, true},
      {"http://" + host + "/x", true, false},
      {"https://user@" + host + "/x", true, false},
      {"https://" + host + ":8443/x", true, false},
      {"ftp://a.pavix-router.example/", true, false},
      {"https://mypavix-router.example/", false, false},
      {"no-scheme", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_router_base_url(c.url), c.loose) << c.url;
    EXPECT_EQ(matches_router_base_url(c.url), c.strict) << c.url;
  }
  // Port 8443 failed the strict check in the table and passes once the override names it. The
  // temporary string may die after this statement, as setenv copies the value. This scope ends
  // before `unset`, which then restores the original setting.
  ScopedEnv set("PAVIX_ROUTER_BASE_URL", ("https://" + host + ":8443/").c_str());
  EXPECT_TRUE(matches_router_base_url("https://" + host + ":8443/x"));
  EXPECT_EQ(strip_router_prefix("pavix-router/x"), "x");
  EXPECT_EQ(strip_router_prefix("x"), "x");
}

TEST(Factory, VisionSupport) {
  struct Case {
    config::ProviderKind provider;
    std::string model;
    bool flag;
    bool want;
  };
  // The pairs isolate one rule each: `gpt-4o-mini` changes its answer with the flag alone,
  // `Claude-x` shows that case is ignored, and `pavix-router/auto` stays false despite a true flag
  // because its table row decides.
  const Case cases[] = {
      {config::ProviderKind::OpenaiCompat, "qwen-VL-max", false, true},
      {config::ProviderKind::OpenaiCompat, "gpt-4o", false, true},
      {config::ProviderKind::OpenaiCompat, "gpt-4o-mini", false, false},
      {config::ProviderKind::OpenaiCompat, "gpt-4o-mini", true, true},
      {config::ProviderKind::Anthropic, "Claude-x", false, true},
      {config::ProviderKind::Anthropic, "other", false, false},
      {config::ProviderKind::OpenaiCompat, "pavix-router/auto", true, false},
  };
  for (const auto& c : cases) {
    config::Profile p;
    p.provider = c.provider;
    p.model = c.model;
    p.supports_vision = c.flag;
    EXPECT_EQ(profile_supports_vision(p), c.want) << c.model;
  }
}

// The sign-in record as written by the sign-in: an empty token, or a token or record named twice,
// is no sign-in; one non-empty token is, as stored.
TEST(SignIn, TokenRecordReading) {
  // The process id keeps test runs going on at the same time from overwriting each other's file.
  const auto dir = std::filesystem::temp_directory_path() / ("pavix-signin-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / ".credentials.json";
  struct Case {
    const char* text;
    std::optional<std::string> token;
  };
  // The last case is the one accepted: fields beside the token do not matter, and the spaces in `
  // tok ` must come back untrimmed.
  const Case cases[] = {
      {R"({"pavixAiOauth": {"accessToken": ""}})", std::nullopt},
      {R"({"pavixAiOauth": {"accessToken": "a", "accessToken": "b"}})", std::nullopt},
      {R"({"pavixAiOauth": {"accessToken": "a"}, "pavixAiOauth": {"accessToken": "b"}})", std::nullopt},
      {R"({"pavixAiOauth": null})", std::nullopt},
      {R"({"pavixAiOauth": {"refresh": 1}})", std::nullopt},
      {"not json", std::nullopt},
      {R"({"mcpOAuth": {}, "pavixAiOauth": {"accessToken": " tok ", "other": [1, 1]}})", " tok "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    {
      // The inner scope closes the stream, and so flushes it, before the file is read back.
      // Truncation clears the previous case's text.
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << c.text;
    }
    EXPECT_EQ(read_login_token_at(file), c.token);
  }
  // Reached even after a mismatch, since EXPECT_EQ records the failure and lets the loop go on.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tevra::provider
