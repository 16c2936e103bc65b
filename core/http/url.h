// URL helpers for messages and logs: a credential that travels in a query string (the "ak"
// parameter of some gateways) must never reach a warning, an error text or a session record.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tevra::http {

// `url` with the value of every "ak" query parameter replaced by "***". Anything that is not a
// URL with a query comes back unchanged.
std::string mask_url_secrets(std::string_view url);

// `url` with "name=value" appended to its query, both percent-encoded.
std::string append_query(std::string_view url, std::string_view name, std::string_view value);

// `s` with every byte but ASCII letters, digits and "-._~" written as %XX.
std::string percent_encode(std::string_view s);

// The scheme of `url` in lower case ("http", "https"), or empty when it has none.
std::string url_scheme(std::string_view url);

struct ParsedUrl {
  std::string scheme;  // lower-cased
  std::string host;    // lower-cased; empty for schemes without an authority
};
// Reads an absolute URL as the web tools and the HTTP library take it: a scheme, and for http and
// https a non-empty host and a numeric port, however many slashes or backslashes follow the
// scheme. The error is a short description ("relative URL without a base", "empty host", ...).
std::expected<ParsedUrl, std::string> parse_absolute_url(std::string_view url);

}  // namespace tevra::http
