// How the streamable-HTTP transport signs its requests for a server with an `oauth` section:
// the stored access token goes out as a bearer header, and a 401 to a request that carried one
// gets one chance to renew it (re-read the store, else refresh) before the call fails.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/mcp/config.h"

namespace tevra::mcp {

class HttpAuthorizer {
 public:
  virtual ~HttpAuthorizer() = default;
  // The value of the Authorization header to send now ("Bearer <token>"), refreshing first when
  // the stored token has expired; none when nothing is stored. Safe to call from several threads.
  virtual std::optional<std::string> authorization() = 0;
  // After a 401 to a request sent with `sent` as its Authorization value: re-load the stored
  // entry (another process may have renewed it), else refresh it. True when a new value is
  // ready and the request should be sent once more.
  virtual bool renew_after_unauthorized(const std::string& sent) = 0;
};

// The authorizer of one server's stored sign-in. An error is the reason the OAuth state could not
// be set up; the caller then connects without auth and logs that reason.
std::expected<std::unique_ptr<HttpAuthorizer>, std::string> make_http_authorizer(const McpHttpAuth& auth);

}  // namespace tevra::mcp
