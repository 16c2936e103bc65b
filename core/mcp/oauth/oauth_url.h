// The small URL reader the sign-in needs: absolute URLs, references resolved against a base, the
// serialised (percent-encoded) form that is the only one ever shown or sent, and form encoding.
// Used by the callback listener, discovery and the origin label of a server.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tevra::mcp::oauth {

struct Url {
  std::string scheme;  // lower case
  bool has_authority = false;
  std::string userinfo;
  std::string host;                   // lower case for http(s); "[...]" for IPv6
  std::optional<std::uint16_t> port;  // none for the scheme's default
  std::string path;                   // "/" at least for http(s)
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;

  // The serialised form: every byte outside the allowed sets percent-encoded.
  std::string to_string() const;
  // scheme "://" host [":" port].
  std::string origin() const;
  // https, or http to localhost, 127.0.0.1 or [::1].
  bool secure_or_loopback() const;
};

// An absolute URL. The error is a short description ("relative URL without a base", "empty
// host", "invalid port number", ...).
std::expected<Url, std::string> parse_url(std::string_view text);
// `reference` resolved against `base` (absolute references stand alone).
std::expected<Url, std::string> resolve_url(const Url& base, std::string_view reference);

// application/x-www-form-urlencoded: "+" for a blank, %XX for everything but letters, digits
// and "*-._".
std::string form_encode(std::string_view text);
std::string form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);
// Percent-decoding with "+" as a blank; invalid escapes are kept as they are.
std::string form_decode(std::string_view text);
std::vector<std::pair<std::string, std::string>> form_decode_pairs(std::string_view text);

}  // namespace tevra::mcp::oauth
