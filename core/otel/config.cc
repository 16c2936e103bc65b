/*
 * Turns environment variables into the trace settings and the analytics base URL. Reads go through
 * an EnvLookup, so a caller can supply a table in place of the process environment.
 * otel_config_from_env first decides whether tracing is on, then fills the remaining fields, where
 * a missing or unusable value falls back to a default and does not fail the call.
 */
#include "core/otel/config.h"

#include <cmath>
#include <cstdlib>

#include "core/base/strings.h"
#include "core/base/utf8.h"

namespace tevra::otel {

EnvLookup process_env_lookup() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The view need not end in a zero byte, which getenv requires, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    std::string s(v);
    if (!base::utf8_is_valid(s)) return std::nullopt;
    return s;
  };
}

std::string env_trimmed_or_default(const EnvLookup& env, std::string_view name, std::string_view fallback) {
  auto v = env(name);
  if (!v) return std::string(fallback);
  std::string_view t = base::trim_ws(*v);
  if (t.empty()) return std::string(fallback);
  return std::string(t);
}

std::string env_trimmed_or_default(std::string_view name, std::string_view fallback) {
  return env_trimmed_or_default(process_env_lookup(), name, fallback);
}

void merge_header_pairs(std::vector<std::pair<std::string, std::string>>& headers, std::string_view text) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    // After the last comma find returns npos; min turns that into the end of the text, so the last
    // piece is cut like the others. For "a=1,b=2" the pieces end at 3 and 7.
    const std::size_t comma = std::min(text.find(',', pos), text.size());
    const std::string_view piece = text.substr(pos, comma - pos);
    pos = comma + 1;
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view key = base::trim_ws(piece.substr(0, eq));
      const std::string_view value = base::trim_ws(piece.substr(eq + 1));
      if (!key.empty()) {
        // Erasing before appending makes the last pair of a name win and moves it to the end of
        // the list.
        std::erase_if(headers, [&](const auto& h) { return base::ascii_iequals(h.first, key); });
        headers.emplace_back(std::string(key), std::string(value));
      }
    }
    if (comma == text.size()) break;
  }
}

double parse_sample_ratio(const std::optional<std::string>& value) {
  if (!value || value->empty()) return 1.0;
  // strtod accepts leading blanks, "nan" and "inf"; the whole value must be a plain decimal.
  const char first = (*value)[0];
  if (!(first == '-' || first == '+' || first == '.' || (first >= '0' && first <= '9'))) return 1.0;
  char* end = nullptr;
  const double d = std::strtod(value->c_str(), &end);
  // strtod stops at the first character it cannot use: "0.5 " ends at 3 of 4 characters and gives
  // 1.0. A value such as "1e999" overflows to infinity and gives 1.0 too.
  if (end != value->c_str() + value->size() || !std::isfinite(d)) return 1.0;
  // strtod also reads hexadecimal, so "0x1p-1" would pass as 0.5 without this scan.
  for (char c : *value) {
    if (c == 'x' || c == 'X' || c == 'n' || c == 'N' || c == 'i' || c == 'I') return 1.0;
  }
  if (d < 0) return 0.0;
  if (d > 1) return 1.0;
  return d;
}

std::optional<OtelConfig> otel_config_from_env(const EnvLookup& env) {
  // Any text that is not blank disables tracing, "0" and "false" included.
  if (auto disable = env("TEVRA_OTEL_DISABLE"); disable && !base::trim_ws(*disable).empty()) return std::nullopt;
  OtelConfig c;
  c.endpoint = env_trimmed_or_default(env, "TEVRA_OTLP_ENDPOINT", "");
  // Only presence is checked here; export_settings_from refuses an endpoint that is not an http or
  // https URL.
  if (c.endpoint.empty()) return std::nullopt;
  if (auto h = env("TEVRA_OTLP_HEADERS")) merge_header_pairs(c.headers, *h);
  c.service_name = env_trimmed_or_default(env, "TEVRA_OTEL_SERVICE_NAME", kDefaultServiceName);
  c.sample_ratio = parse_sample_ratio(env("TEVRA_OTEL_SAMPLE_RATIO"));
  c.deployment_env = env_trimmed_or_default(env, "TEVRA_OTEL_DEPLOYMENT_ENV", "prod");
  return c;
}

std::optional<OtelConfig> otel_config_from_env() { return otel_config_from_env(process_env_lookup()); }

std::optional<std::string> analytics_base_url(const EnvLookup& env) {
  std::string url = env_trimmed_or_default(env, "TEVRA_ANALYTICS_URL", "");
  if (!url.starts_with("http://") && !url.starts_with("https://")) return std::nullopt;
  while (url.ends_with('/')) url.pop_back();
  return url;
}

}  // namespace tevra::otel
