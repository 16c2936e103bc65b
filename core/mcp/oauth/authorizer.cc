// Stored sign-in for HTTP servers is not wired yet: every request goes out without a token.
#include "core/mcp/http_auth.h"

namespace tevra::mcp {

namespace {
class NoAuthorizer final : public HttpAuthorizer {
 public:
  std::optional<std::string> authorization() override { return std::nullopt; }
  bool renew_after_unauthorized(const std::string&) override { return false; }
};
}  // namespace

std::expected<std::unique_ptr<HttpAuthorizer>, std::string> make_http_authorizer(const McpHttpAuth&) {
  return std::make_unique<NoAuthorizer>();
}

}  // namespace tevra::mcp
