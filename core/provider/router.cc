/*
 * Decides whether a URL or model id belongs to the model router. The loose test looks only at the
 * host and accepts any scheme, while the strict one sends both the given URL and the
 * PAVIX_ROUTER_BASE_URL override through strict_parse and compares the normalised host and port.
 * Neither test compares the path.
 */
#include "core/provider/router.h"

#include <cstdlib>

#include "core/base/strings.h"
#include "core/config/config.h"

namespace tevra::provider {
namespace {

struct HostPort {
  std::string host;  // lower case
  std::string port;
};

// The host and port of an https URL without user information; none otherwise.
std::optional<HostPort> strict_parse(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || base::ascii_lowercase(url.substr(0, sep)) != "https") return std::nullopt;
  std::string_view auth = url.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (auth.find('@') != std::string_view::npos) return std::nullopt;
  HostPort hp{std::string(auth), "443"};
  // A bracketed IPv6 host holds colons itself, so the port is sought only after the closing
  // bracket.
  if (!auth.empty() && auth.front() == '[') {
    const auto close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = std::string(auth.substr(0, close + 1));
    const std::string_view rest = auth.substr(close + 1);
    if (rest.starts_with(":") && rest.size() > 1) hp.port = std::string(rest.substr(1));
  } else if (const auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    hp.host = std::string(auth.substr(0, colon));
    // A bare trailing colon keeps the default 443.
    if (colon + 1 < auth.size()) hp.port = std::string(auth.substr(colon + 1));
  }
  if (hp.host.empty()) return std::nullopt;
  // Leading zeros are dropped after this check, so 0443 compares equal to 443.
  for (char c : hp.port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  while (hp.port.size() > 1 && hp.port.front() == '0') hp.port.erase(0, 1);
  hp.host = base::ascii_lowercase(hp.host);
  return hp;
}

}  // namespace

std::string_view router_product_host() {
  // Built once and kept for the program's life, so the returned view stays valid. The constant
  // must contain "://".
  static const std::string host = [] {
    std::string_view u = config::kRouterChatCompletionsUrl;
    u.remove_prefix(u.find("://") + 3);
    return std::string(u.substr(0, u.find_first_of(":/")));
  }();
  return host;
}

std::optional<std::string> router_auto_model(std::string_view model) {
  if (model == config::kRouterAutoModelId) return std::nullopt;
  return std::string(config::kRouterAutoModelId);
}

std::string_view strip_router_prefix(std::string_view model) {
  // The prefix is removed once; an id without it comes back unchanged. The view still points into
  // the caller's text.
  if (model.starts_with(config::kRouterModelPrefix)) model.remove_prefix(config::kRouterModelPrefix.size());
  return model;
}

bool is_router_base_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view auth = url.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (const auto at = auth.find('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  const std::string_view host = auth.substr(0, auth.find(':'));
  if (host.empty()) return false;
  if (base::ascii_iequals(host, router_product_host())) return true;
  // Whole labels count: eu.pavix-router.example matches, my-pavix-router.example does not.
  for (std::string_view label : base::split(host, ".")) {
    if (base::ascii_iequals(label, "pavix-router")) return true;
  }
  return false;
}

bool matches_router_base_url(std::string_view url) {
  const auto hp = strict_parse(url);
  if (!hp) return false;
  if (hp->port == "443" && hp->host == base::ascii_lowercase(router_product_host())) return true;
  const char* env = std::getenv("PAVIX_ROUTER_BASE_URL");
  if (env == nullptr) return false;
  // An override that is not https, or that carries user information, parses to none and matches
  // nothing.
  const auto other = strict_parse(env);
  return other && other->host == hp->host && other->port == hp->port;
}

}  // namespace tevra::provider
