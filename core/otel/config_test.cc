/*
 * Pins down how environment text becomes OtelConfig and the analytics URL. Each test feeds small
 * variable tables through env_of, so the real process environment plays no part. Header and ratio
 * parsing are tested through otel_config_from_env, which is why those tables also name an
 * endpoint: without one there would be no config to look at.
 */
#include "core/otel/config.h"

#include <map>

#include <gtest/gtest.h>

#include "core/otel/test_collector.h"

namespace tevra::otel {
namespace {

using testing::env_of;

// The disable variable works by being non-blank, not by its meaning: "0" and "false" both turn
// tracing off, while two spaces leave it on.
TEST(OtelConfig, OffUnlessAnEndpointIsNamedAndNotDisabled) {
  struct Case {
    std::map<std::string, std::string> vars;
    bool on;
  };
  const Case cases[] = {
      {{}, false},
      // The standard variables never turn tracing on.
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:1"}, {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://x"}},
       false},
      {{{"TEVRA_OTLP_ENDPOINT", "   "}}, false},
      {{{"TEVRA_OTLP_ENDPOINT", " http://c/v1/traces "}}, true},
      {{{"TEVRA_OTLP_ENDPOINT", "http://c"}, {"TEVRA_OTEL_DISABLE", "0"}}, false},
      {{{"TEVRA_OTLP_ENDPOINT", "http://c"}, {"TEVRA_OTEL_DISABLE", "false"}}, false},
      {{{"TEVRA_OTLP_ENDPOINT", "http://c"}, {"TEVRA_OTEL_DISABLE", "  "}}, true},
  };
  for (const auto& c : cases) {
    auto config = otel_config_from_env(env_of(c.vars));
    EXPECT_EQ(config.has_value(), c.on) << ::testing::PrintToString(c.vars);
  }
  auto config = otel_config_from_env(env_of({{"TEVRA_OTLP_ENDPOINT", " http://c/v1/traces "}}));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->endpoint, "http://c/v1/traces") << "used whole, trimmed";
  EXPECT_TRUE(config->headers.empty()) << "no built-in headers";
  EXPECT_EQ(config->service_name, "brix.nurvo.tevracode");
  EXPECT_EQ(config->deployment_env, "prod");
  EXPECT_EQ(config->sample_ratio, 1.0);
}

// The config starts without headers, so the result comes from the text alone. "a=b=c" splits at
// the first equals sign only, and a repeated name keeps the last spelling and value at the later
// position.
TEST(OtelConfig, HeaderPairs) {
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string text;
    H want;
  };
  const Case cases[] = {
      {"authorization=abc", {{"authorization", "abc"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"=x", {}},
      {"novalue", {}},
      {"k=", {{"k", ""}}},
      {" x = 1 ,x=2", {{"x", "2"}}},
      {"A=1,b=2,a=3", {{"b", "2"}, {"a", "3"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto config = otel_config_from_env(env_of({{"TEVRA_OTLP_ENDPOINT", "http://c"}, {"TEVRA_OTLP_HEADERS", c.text}}));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->headers, c.want) << c.text;
  }
}

// Text that is not a plain finite number means full sampling, not none. That is why "-inf" gives
// 1.0 while "-2" is clamped to 0.0: finiteness is tested before the range. "5e-1" is accepted, as
// an exponent is still decimal.
TEST(OtelConfig, SampleRatio) {
  struct Case {
    std::string text;
    double want;
  };
  const Case cases[] = {{"1.5", 1.0}, {"-2", 0.0},     {"abc", 1.0},  {"NaN", 1.0}, {"nan", 1.0},
                        {"inf", 1.0}, {"-inf", 1.0},   {" 0.5", 1.0}, {"0.5", 0.5}, {"0", 0.0},
                        {"", 1.0},    {"0x1p-1", 1.0}, {"5e-1", 0.5}, {"0.5 ", 1.0}};
  for (const auto& c : cases) {
    auto config = otel_config_from_env(
        env_of({{"TEVRA_OTLP_ENDPOINT", "http://c"}, {"TEVRA_OTEL_SAMPLE_RATIO", c.text}}));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->sample_ratio, c.want) << "'" << c.text << "'";
  }
}

// A is trimmed, B is blank and C is absent; the last two must be indistinguishable to the caller.
TEST(OtelConfig, TrimmedOrDefault) {
  auto env = env_of({{"A", "  x  "}, {"B", " \t "}});
  EXPECT_EQ(env_trimmed_or_default(env, "A", "d"), "x");
  EXPECT_EQ(env_trimmed_or_default(env, "B", "d"), "d");
  EXPECT_EQ(env_trimmed_or_default(env, "C", "d"), "d");
  auto config = otel_config_from_env(env_of(
      {{"TEVRA_OTLP_ENDPOINT", "http://c"}, {"TEVRA_OTEL_SERVICE_NAME", " svc "}, {"TEVRA_OTEL_DEPLOYMENT_ENV", " "}}));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->service_name, "svc");
  EXPECT_EQ(config->deployment_env, "prod");
}

// The accepted case covers both clean-ups at once: outer blanks are trimmed first, and only then
// is the slash at the end and removable.
TEST(AnalyticsUrl, OnlyHttpUrls) {
  EXPECT_EQ(analytics_base_url(env_of({})), std::nullopt);
  EXPECT_EQ(analytics_base_url(env_of({{"TEVRA_ANALYTICS_URL", " "}})), std::nullopt);
  EXPECT_EQ(analytics_base_url(env_of({{"TEVRA_ANALYTICS_URL", "ftp://x"}})), std::nullopt);
  EXPECT_EQ(analytics_base_url(env_of({{"TEVRA_ANALYTICS_URL", " https://a.example/ "}})), "https://a.example");
}

}  // namespace
}  // namespace tevra::otel
