// The stored sign-in of one HTTP server as its requests use it: the bearer header from the
// credentials file, refreshed with the refresh token shortly before it expires and after a 401.
// Built by make_http_authorizer (core/mcp/http_auth.h); tests build it with their own clock.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "core/async/clock.h"
#include "core/mcp/http_auth.h"

namespace tevra::mcp {

// A token this close to its expiry is refreshed before it is sent, so that it does not lapse
// between our check and the server's.
inline constexpr std::chrono::seconds kTokenRefreshMargin{30};

struct StoredTokenAuthorizerOptions {
  const async::Clock* clock = &async::real_clock();
  std::chrono::seconds refresh_margin = kTokenRefreshMargin;
};

// Fails (with the display text of the sign-in error) only when the credentials file cannot be read.
std::expected<std::unique_ptr<HttpAuthorizer>, std::string> make_stored_token_authorizer(
    const McpHttpAuth& auth, const StoredTokenAuthorizerOptions& options);

}  // namespace tevra::mcp
