// Trace and analytics settings read from the environment. Nothing is sent unless the user names
// where: tracing needs TEVRA_OTLP_ENDPOINT, usage reports TEVRA_ANALYTICS_URL. Read by the two
// session roads of the command line and by the analytics sender.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tevra::otel {

// Reads one environment variable: nothing when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
EnvLookup process_env_lookup();

inline constexpr std::string_view kDefaultServiceName = "brix.nurvo.tevracode";

struct OtelConfig {
  std::string endpoint;  // the complete export URL
  std::vector<std::pair<std::string, std::string>> headers;
  std::string service_name{kDefaultServiceName};
  std::string deployment_env{"prod"};
  double sample_ratio = 1.0;
};

// The variable's trimmed text, or `fallback` when it is unset, not UTF-8 or blank.
std::string env_trimmed_or_default(std::string_view name, std::string_view fallback);
std::string env_trimmed_or_default(const EnvLookup& env, std::string_view name, std::string_view fallback);

// None when tracing is off: TEVRA_OTEL_DISABLE set and not blank, or TEVRA_OTLP_ENDPOINT unset
// or blank.
std::optional<OtelConfig> otel_config_from_env();
std::optional<OtelConfig> otel_config_from_env(const EnvLookup& env);

// "k=v,k2=v2": pieces split at ","; each at its first "="; pieces without "=" or with an empty
// key skipped; key and value trimmed. Each pair replaces the headers of the same name (ASCII case
// ignored) already in `headers`.
void merge_header_pairs(std::vector<std::pair<std::string, std::string>>& headers, std::string_view text);

// The whole value as a decimal number, clamped to [0, 1]; 1.0 when unset or not a finite number.
double parse_sample_ratio(const std::optional<std::string>& value);

// The analytics service's base URL (http or https) from TEVRA_ANALYTICS_URL, trimmed; none when
// unset, blank or not an http(s) URL.
std::optional<std::string> analytics_base_url(const EnvLookup& env);

}  // namespace tevra::otel
