// Sign-in to a remote MCP server with OAuth 2 (authorization code with PKCE through a loopback
// redirect) and sign-out. Our own client does the protocol work: metadata discovery,
// registration, the authorization URL, the issuer check, the token requests and refresh, each
// request on the shared HTTP client with a 30 s limit. Used by `pavix mcp login`/`logout`/`remove`,
// the MCP panel (which runs mcp_oauth_login_ui on a thread of its own) and the HTTP authorizer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/cancel_token.h"
#include "core/async/clock.h"
#include "core/mcp/config.h"
#include "core/mcp/oauth/callback_server.h"
#include "core/mcp/oauth/credential_store.h"

namespace tevra::mcp {

inline constexpr std::chrono::seconds kOAuthRequestTimeout{30};
inline constexpr std::chrono::seconds kOAuthCallbackTimeout{300};

// An error of the OAuth protocol work; to_string() is the kind's text with its message.
struct OAuthError {
  enum class Kind : std::uint8_t {
    AuthorizationRequired,
    AuthorizationFailed,
    TokenExchangeFailed,
    TokenRefreshFailed,
    Http,
    OAuth,
    Metadata,
    UrlParse,
    NoAuthorizationSupport,
    Internal,
    InvalidTokenType,
    TokenExpired,
    InvalidScope,
    RegistrationFailed,
    InsufficientScope,
    IssuerMismatch,  // message: the expected issuer; received: what came
    MissingIssuer,   // message: the expected issuer
    ClientCredentials,
  };
  Kind kind = Kind::Internal;
  std::string message;
  std::string received;
  std::string to_string() const;
};

struct McpOAuthError {
  enum class Kind : std::uint8_t { NotHttpTransport, OAuth, Callback, TransportSpec, Io };
  Kind kind = Kind::OAuth;
  OAuthError oauth;
  CallbackError callback;
  std::string text;  // TransportSpec's reason or the I/O error's text
  std::string to_string() const;
};
std::string mcp_oauth_error_fmt(const McpOAuthError& error);

// A server's URL and headers as written in its definition (placeholders unexpanded).
struct McpHttpTarget {
  std::string url;
  std::map<std::string, std::string> headers;
};
std::expected<McpHttpTarget, McpOAuthError> mcp_oauth_http_target(const McpServerConfig& server);

// What the MCP panel reads while the UI sign-in runs; written once, at the browser step.
struct OAuthProgress {
  std::mutex mu;
  std::optional<std::string> auth_url;
  bool browser_opened = false;
};

// What the sign-in does outside itself; tests replace these.
struct McpOAuthHooks {
  // Text for standard output; written and flushed at once when empty.
  std::function<void(std::string_view)> print;
  // Opens the URL in a browser; platform::open_url when empty.
  std::function<std::expected<void, std::string>(std::string_view)> open_browser;
  const async::Clock* clock = &async::real_clock();
  std::chrono::milliseconds connection_read_limit = kCallbackConnectionReadLimit;
};

// The command-line sign-in: prints how the URL reaches the user, waits up to `timeout` for the
// browser's return, stores the tokens under the server's key in <home>/.pavix/.credentials.json.
std::expected<void, McpOAuthError> mcp_oauth_login(std::chrono::milliseconds timeout, std::string_view server_name,
                                                   const McpServerConfig& server,
                                                   const std::optional<std::filesystem::path>& home, bool no_browser,
                                                   std::string_view display_name, const async::CancelToken& cancel,
                                                   const McpOAuthHooks& hooks = {});
// The same sign-in for the MCP panel: the URL goes to the browser (else to the clipboard by
// OSC 52) and into `progress`. Blocking: the panel runs it on its own thread and cancels `cancel`
// to abandon the wait.
std::expected<void, McpOAuthError> mcp_oauth_login_ui(std::chrono::milliseconds timeout, std::string_view server_name,
                                                      const McpServerConfig& server,
                                                      const std::optional<std::filesystem::path>& home,
                                                      const std::shared_ptr<OAuthProgress>& progress,
                                                      const async::CancelToken& cancel,
                                                      const McpOAuthHooks& hooks = {});
// Removes the server's stored tokens; success also when there were none.
std::expected<void, McpOAuthError> mcp_oauth_logout(std::string_view server_name, const McpServerConfig& server,
                                                    const std::optional<std::filesystem::path>& home,
                                                    const McpOAuthHooks& hooks = {});

// ---- the protocol pieces the authorizer shares ----------------------------------------------------

struct AuthServerMetadata {
  std::optional<std::string> issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
  std::optional<std::vector<std::string>> response_types_supported;
  std::optional<std::vector<std::string>> code_challenge_methods_supported;
  std::optional<std::vector<std::string>> token_endpoint_auth_methods_supported;
  std::optional<bool> authorization_response_iss_parameter_supported;
};

// The URL the sign-in's requests go to: the key is computed from the URL as written, but a
// ${env:NAME} in it is filled in for the network (a ${secret:NAME} cannot be, and stays).
std::string oauth_network_url(const std::string& written_url);

// Finds the authorization server of the MCP server at `server_url` and checks that its
// authorization and token endpoints are https or loopback http.
std::expected<AuthServerMetadata, OAuthError> oauth_discover(const std::string& server_url);
// The refresh_token grant; the answer as received.
std::expected<TokenResponse, OAuthError> oauth_refresh(const AuthServerMetadata& metadata,
                                                       const std::string& server_url, const std::string& client_id,
                                                       const std::string& refresh_token);

}  // namespace tevra::mcp
