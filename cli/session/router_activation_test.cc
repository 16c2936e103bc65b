/*
 * Covers the activation decision with a hand-made cache, and the reading of the sign-in token with
 * credentials files in a temporary folder. The activation tests pass the cache and the sign-in
 * state directly, so they depend on neither the user's files nor a real login.
 */
#include "cli/session/router_activation.h"

#include <gtest/gtest.h>

#include "core/config/config_file.h"
#include "core/provider/signin.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

const std::string kRouter = "https://router.pavix.ai/models/v1/chat/completions";

// The default router model comes after another one, so choosing "beta" proves that the flag wins
// over the order; the leading non-router entry must be passed over.
std::vector<provider::CacheEntry> router_cache() {
  provider::CacheEntry other;
  other.base_url = "https://api.example.com/v1";
  other.model_id = "other";
  provider::CacheEntry a;
  a.base_url = kRouter;
  a.model_id = "alpha";
  provider::CacheEntry b;
  b.base_url = kRouter;
  b.model_id = "beta";
  b.is_default = true;
  return {other, a, b};
}

TEST(RouterActivation, TableOfOutcomes) {
  struct Case {
    std::string name;
    bool signed_in;
    std::optional<std::string> active;
    std::string default_profile;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"not signed in", false, std::nullopt, "", std::nullopt},
      {"no active, existing default profile", true, std::nullopt, "mine", std::nullopt},
      {"no active, no default", true, std::nullopt, "", "pavix-router/beta"},
      {"router model still listed", true, "pavix-router/alpha", "", std::nullopt},
      {"router model gone", true, "pavix-router/gone", "", "pavix-router/beta"},
      {"other active model", true, "claude-x", "", std::nullopt},
  };
  // Each case gets its own folder, so a config.toml found there can only come from that case's
  // call.
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto path = dir.path() / "config.toml";
    config::Config cfg;
    cfg.default_profile = c.default_profile;
    if (!c.default_profile.empty()) cfg.profiles[c.default_profile] = config::Profile{};
    if (c.active) cfg.active = config::Active{config::ActiveSource::Default, *c.active, std::nullopt};
    const auto got = activate_router_model(cfg, path, router_cache(), c.signed_in);
    EXPECT_EQ(got, c.want) << c.name;
    // The file must exist exactly when a model was activated: an unchanged configuration is not
    // written.
    EXPECT_EQ(std::filesystem::exists(path), c.want.has_value()) << c.name;
    if (c.want) {
      auto reread = config::config_toml_read(path);
      ASSERT_TRUE(reread && *reread) << c.name;
      EXPECT_EQ((*reread)->active->model, *c.want) << c.name;
    }
  }
}

TEST(RouterActivation, NoRouterEntryChangesNothing) {
  testing::TempDir dir;
  config::Config cfg;
  auto cache = router_cache();
  // Keeps only the non-router entry; signed in and with no active model, the missing router is the
  // one thing left that can prevent an activation.
  cache.erase(cache.begin() + 1, cache.end());
  EXPECT_EQ(activate_router_model(cfg, dir.path() / "config.toml", cache, true), std::nullopt);
  EXPECT_FALSE(cfg.active.has_value());
}

TEST(SigninToken, ReadsTheAccessTokenAndToleratesEverythingElse) {
  testing::TempDir dir;
  const auto path = dir.path() / ".credentials.json";
  // A missing file and one that is not JSON both give no token rather than an error.
  EXPECT_EQ(provider::read_login_token_at(path), std::nullopt);
  testing::write_file(path, "not json");
  EXPECT_EQ(provider::read_login_token_at(path), std::nullopt);
  testing::write_file(path, R"({"mcpOAuth":{},"pavixAiOauth":{"accessToken":"tok"}})");
  EXPECT_EQ(provider::read_login_token_at(path), "tok");
  // With PAVIX_HOME on the same folder, the path lookup and the product login must arrive at the
  // file just read directly.
  testing::ScopedEnv home("PAVIX_HOME", dir.path().string());
  EXPECT_EQ(provider::credentials_path(), path);
  EXPECT_EQ(provider::read_product_login_token(), "tok");
}

}  // namespace
}  // namespace tevra::cli
