/*
 * Carries an MCP server sign-in from its configured URL to stored tokens, and also refreshes and
 * clears them. Both sign-in entry points hand login() a callback that shows the URL; login() then
 * binds the loopback listener, discovers metadata, settles on a client id, presents the URL, waits
 * for the redirect and exchanges the code. That order is needed because the listener's port is
 * part of the redirect URI, which registration, the authorization URL and the token request must
 * share. Protocol failures travel as OAuthError and are wrapped into McpOAuthError on the way out.
 * The state, PKCE verifier and issuer of an attempt live in login()'s locals, so nothing about it
 * outlasts the call except the saved credentials.
 */
#include "core/mcp/oauth/flow.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/base/base64.h"
#include "core/base/ids.h"
#include "core/base/sha256.h"
#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/http/http_client.h"
#include "core/http/status_text.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/mcp/log_targets.h"
#include "core/mcp/oauth/oauth_url.h"
#include "core/mcp/oauth/server_key.h"
#include "core/platform/system.h"

namespace tevra::mcp {
namespace {

// A document may name its authorization server in the single field, in the list, in both or in
// neither. discover_metadata() tries the single one first; with neither it falls back to the MCP
// server's own URL.
struct ResourceMetadata {
  std::optional<std::string> authorization_server;
  std::optional<std::vector<std::string>> authorization_servers;
};

// The secret may be missing even on success; register_client() then yields a client that
// identifies itself by id alone.
struct RegistrationResponse {
  std::string client_id;
  std::optional<std::string> client_secret;
};

}  // namespace
}  // namespace tevra::mcp

namespace tevra::json {

// These specialisations must stand before the first read_json_text() of their types, since a
// template may not be specialised after it has been used. They also have to live in tevra::json,
// which is why the mcp namespace is closed and reopened around them.
template <>
struct Describe<mcp::AuthServerMetadata> {
  static constexpr std::string_view name = "AuthorizationMetadata";
  static inline const auto fields = std::tuple{
      field("issuer", &mcp::AuthServerMetadata::issuer, omit_if_none),
      field("authorization_endpoint", &mcp::AuthServerMetadata::authorization_endpoint),
      field("token_endpoint", &mcp::AuthServerMetadata::token_endpoint),
      field("registration_endpoint", &mcp::AuthServerMetadata::registration_endpoint, omit_if_none),
      field("response_types_supported", &mcp::AuthServerMetadata::response_types_supported, omit_if_none),
      field("code_challenge_methods_supported", &mcp::AuthServerMetadata::code_challenge_methods_supported,
            omit_if_none),
      field("token_endpoint_auth_methods_supported", &mcp::AuthServerMetadata::token_endpoint_auth_methods_supported,
            omit_if_none),
      field("authorization_response_iss_parameter_supported",
            &mcp::AuthServerMetadata::authorization_response_iss_parameter_supported, omit_if_none)};
};

template <>
struct Describe<mcp::ResourceMetadata> {
  static constexpr std::string_view name = "ProtectedResourceMetadata";
  static inline const auto fields = std::tuple{
      field("authorization_server", &mcp::ResourceMetadata::authorization_server, omit_if_none),
      field("authorization_servers", &mcp::ResourceMetadata::authorization_servers, omit_if_none)};
};

template <>
struct Describe<mcp::RegistrationResponse> {
  static constexpr std::string_view name = "ClientInformation";
  static inline const auto fields = std::tuple{
      field("client_id", &mcp::RegistrationResponse::client_id),
      field("client_secret", &mcp::RegistrationResponse::client_secret, omit_if_none)};
};

}  // namespace tevra::json

namespace tevra::mcp {

namespace {

constexpr std::string_view kDiscoveryProtocolVersion = "2024-11-05";

using Kind = OAuthError::Kind;

// Leaves `received` empty. An IssuerMismatch needs both issuers, so check_issuer() builds that one
// directly.
OAuthError oauth_error(Kind kind, std::string message) { return OAuthError{kind, std::move(message), {}}; }

McpOAuthError wrap(OAuthError error) {
  McpOAuthError out;
  out.kind = McpOAuthError::Kind::OAuth;
  out.oauth = std::move(error);
  return out;
}

// A function-local static, so the reference stays valid for requests on different threads. The
// cancel token given to login() goes to the callback wait; the HTTP requests end by a reply, an
// error or their timeout.
const async::CancelToken& no_cancel() {
  static const async::CancelToken token;
  return token;
}

// An error here means that no HTTP response came back. Any status, including 4xx and 5xx, counts
// as success at this level, so callers have to check it themselves.
std::expected<http::Response, http::HttpError> send(http::Request request) {
  request.timeout(std::chrono::duration_cast<std::chrono::milliseconds>(kOAuthRequestTimeout));
  return http::shared_http_client().send(std::move(request), no_cancel());
}

// A failed request is logged and becomes nullopt, because discovery goes through several guesses
// and one dead URL must not end it. The status is left to the caller: probe() needs to see a 401,
// not just a 200.
std::optional<http::Response> get_for_discovery(const std::string& url) {
  http::Request request("GET", url);
  request.header("MCP-Protocol-Version", kDiscoveryProtocolVersion);
  auto response = send(std::move(request));
  if (!response) {
    TEVRA_DEBUG(kMcpLogTarget, "oauth discovery request failed: " + response.error().message);
    return std::nullopt;
  }
  return std::move(*response);
}

// The base URL with its whole path replaced and query and fragment dropped.
std::string with_path(const oauth::Url& base, std::string path) {
  oauth::Url out = base;
  out.path = std::move(path);
  out.query.reset();
  out.fragment.reset();
  return out.to_string();
}

// Strips slashes at both ends and keeps inner ones: "/a/b/" gives "a/b", and "/" gives an empty
// string, which the candidate builders take as a server at the root.
std::string trimmed_path(const oauth::Url& url) {
  std::string_view p = url.path;
  while (p.starts_with("/")) p.remove_prefix(1);
  while (p.ends_with("/")) p.remove_suffix(1);
  return std::string(p);
}

// Ordered by preference, since the caller stops at the first that answers. For the path "/mcp" the
// result is /.well-known/oauth-protected-resource/mcp, then
// /mcp/.well-known/oauth-protected-resource, then /.well-known/oauth-protected-resource.
std::vector<std::string> resource_candidates(const oauth::Url& server) {
  const std::string p = trimmed_path(server);
  const std::string s = "oauth-protected-resource";
  if (p.empty()) return {with_path(server, "/.well-known/" + s)};
  return {with_path(server, "/.well-known/" + s + "/" + p), with_path(server, "/" + p + "/.well-known/" + s),
          with_path(server, "/.well-known/" + s)};
}

// For a base path "/tenant" the well-known part goes before the path for both document names, then
// after it for openid-configuration, and last comes the root oauth-authorization-server document.
// A root base needs just the two plain forms.
std::vector<std::string> auth_server_candidates(const oauth::Url& base) {
  const std::string p = trimmed_path(base);
  if (p.empty()) {
    return {with_path(base, "/.well-known/oauth-authorization-server"),
            with_path(base, "/.well-known/openid-configuration")};
  }
  return {with_path(base, "/.well-known/oauth-authorization-server/" + p),
          with_path(base, "/.well-known/openid-configuration/" + p),
          with_path(base, "/" + p + "/.well-known/openid-configuration"),
          with_path(base, "/.well-known/oauth-authorization-server")};
}

// The resource_metadata parameters of the WWW-Authenticate headers, in order.
std::vector<std::string> resource_metadata_params(const http::ResponseHead& head) {
  std::vector<std::string> out;
  for (const auto& [name, value] : head.headers) {
    // The comparison is exact, so it relies on header names being held in lower case.
    if (name != "www-authenticate") continue;
    std::string_view rest = value;
    std::size_t at = 0;
    // `at` is relative to `rest`, which shrinks on each pass, so a header with several challenges
    // yields several parameters. A hit counts when it begins a word and is followed by '=', with
    // optional blanks around it. Thus "x_resource_metadata=" fails on the character before it and
    // "resource_metadata_uri=" on the one after it; the scan then goes on behind the rejected hit.
    while ((at = rest.find("resource_metadata")) != std::string_view::npos) {
      std::string_view after = rest.substr(at + std::string_view("resource_metadata").size());
      const bool starts_word = at == 0 || rest[at - 1] == ' ' || rest[at - 1] == ',' || rest[at - 1] == '\t';
      std::size_t i = 0;
      while (i < after.size() && (after[i] == ' ' || after[i] == '\t')) ++i;
      if (!starts_word || i >= after.size() || after[i] != '=') {
        rest = after;
        continue;
      }
      ++i;
      while (i < after.size() && (after[i] == ' ' || after[i] == '\t')) ++i;
      std::string param;
      // A quoted value runs to the closing quote, and a backslash makes the next character
      // literal, so an escaped quote does not end it. An unquoted value ends at a comma, space or
      // tab. A missing closing quote ends the value at the end of the header.
      if (i < after.size() && after[i] == '"') {
        ++i;
        while (i < after.size() && after[i] != '"') {
          if (after[i] == '\\' && i + 1 < after.size()) ++i;
          param += after[i++];
        }
      } else {
        while (i < after.size() && after[i] != ',' && after[i] != ' ' && after[i] != '\t') param += after[i++];
      }
      if (!param.empty()) out.push_back(param);
      rest = after.substr(std::min(i, after.size()));
    }
  }
  return out;
}

// A probe: 200 names the URL itself, 401 the resource_metadata of its challenge.
std::optional<std::string> probe(const std::string& url, const oauth::Url& server) {
  auto response = get_for_discovery(url);
  if (!response) return std::nullopt;
  // The body is not looked at here. discover_metadata() requests the URL again and decides there
  // whether it holds usable resource metadata.
  if (response->status == 200) return url;
  if (response->status == 401) {
    for (const std::string& param : resource_metadata_params(*response)) {
      // The parameter may be relative. It is resolved against the MCP server's URL, not the URL
      // that was probed, and the first one that resolves wins.
      if (auto resolved = oauth::resolve_url(server, param)) return resolved->to_string();
    }
  }
  return std::nullopt;
}

// A failed request, a status other than 200 and an unreadable document all give nullopt, so
// try_candidates() simply moves on to the next URL.
std::optional<AuthServerMetadata> fetch_auth_metadata(const std::string& url) {
  auto response = get_for_discovery(url);
  if (!response || response->status != 200) return std::nullopt;
  auto metadata = json::read_json_text<AuthServerMetadata>(response->body);
  if (!metadata) return std::nullopt;
  return std::move(*metadata);
}

// Requests run one after another and stop at the first document that parses. Each dead candidate
// may therefore cost a full request timeout before the next is tried.
std::optional<AuthServerMetadata> try_candidates(const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    if (auto metadata = fetch_auth_metadata(url)) return metadata;
  }
  return std::nullopt;
}

// Works in two stages. First it looks for a resource metadata document, by probing the server URL
// and then the well-known candidates, and follows the authorization servers named there. If that
// stage yields nothing, the MCP server itself is treated as its own authorization server.
std::optional<AuthServerMetadata> discover_metadata(const oauth::Url& server) {
  const std::string server_text = server.to_string();
  std::optional<std::string> metadata_url = probe(server_text, server);
  if (!metadata_url) {
    for (const auto& candidate : resource_candidates(server)) {
      if ((metadata_url = probe(candidate, server))) break;
    }
  }
  if (metadata_url) {
    auto response = get_for_discovery(*metadata_url);
    std::optional<ResourceMetadata> resource;
    if (response && response->status == 200) {
      if (auto read = json::read_json_text<ResourceMetadata>(response->body)) resource = std::move(*read);
    }
    // Kept as the base for relative authorization server names found in the document.
    auto metadata_base = oauth::parse_url(*metadata_url);
    if (resource && metadata_base) {
      std::vector<std::string> servers;
      if (resource->authorization_server) servers.push_back(*resource->authorization_server);
      for (const auto& s : resource->authorization_servers.value_or(std::vector<std::string>{})) servers.push_back(s);
      for (const auto& entry : servers) {
        const std::string name(base::trim_ws(entry));
        if (name.empty()) continue;
        auto url = oauth::parse_url(name);
        // An entry that does not parse as a URL by itself is tried as a reference relative to the
        // metadata document. One that fails both ways is logged and skipped, so a bad entry does
        // not hide a good one after it.
        if (!url) url = oauth::resolve_url(*metadata_base, name);
        if (!url) {
          TEVRA_DEBUG(kMcpLogTarget, "Failed to resolve authorization server URL `" + name + "`: " + url.error());
          continue;
        }
        const std::string text = url->to_string();
        // An entry that already points below /.well-known/ is taken as the metadata document
        // itself and fetched unchanged. Building candidates from it would insert a second
        // well-known part into the path.
        std::optional<AuthServerMetadata> found = text.find("/.well-known/") != std::string::npos
                                                      ? fetch_auth_metadata(text)
                                                      : try_candidates(auth_server_candidates(*url));
        if (found) return found;
      }
    }
  }
  // Also reached when authorization servers were named but none of them delivered readable
  // metadata.
  return try_candidates(auth_server_candidates(server));
}

// An endpoint the browser or our client will be sent to: https, or http on this machine.
std::expected<oauth::Url, std::string> checked_endpoint(const std::string& text) {
  auto url = oauth::parse_url(text);
  if (!url) return std::unexpected(url.error());
  if (!url->secure_or_loopback()) {
    // The message carries the scheme and host but not the path or query.
    return std::unexpected("must be https (or loopback http): got " + url->scheme + "://" + url->host);
  }
  return std::move(*url);
}

// An absent list gives false, the same as a list without the value. Callers that accept "not
// stated" must test for the list first, as login() does with the response types.
bool lists(const std::optional<std::vector<std::string>>& list, std::string_view value) {
  return list && std::find(list->begin(), list->end(), value) != list->end();
}

// The size counts random bytes, not characters: 16 bytes carry 22 base64url characters and 32
// bytes carry 43, which is the shortest verifier that PKCE allows. A smaller size must not be used
// for the verifier.
std::string random_base64url(std::size_t bytes) {
  std::vector<std::uint8_t> buffer(bytes);
  base::fill_random(buffer);
  return base::base64url_encode(std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size()), false);
}

// Prefers the standard OAuth error object: an error "invalid_grant" with the description "expired"
// becomes "invalid_grant: expired". The parser is told not to throw, and a body that is not JSON
// gives a discarded value that fails is_object(), which leads to the HTTP status text below.
std::string response_error_text(const http::Response& response) {
  const std::string body = response.text();
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()) {
    std::string text = parsed["error"].get<std::string>();
    if (parsed.contains("error_description") && parsed["error_description"].is_string()) {
      text += ": " + parsed["error_description"].get<std::string>();
    }
    return text;
  }
  // The limit counts bytes and may cut a multi-byte character in half, so the UTF-8 repair has to
  // come after the cut.
  return "HTTP " + http::status_text(response.status) + ": " + base::utf8_lossy(body.substr(0, 500));
}

// Whether `secret` is set decides how token_request() authenticates; a configured client id comes
// without one.
struct Client {
  std::string id;
  std::optional<std::string> secret;
};

// Shared by the code exchange and the refresh. `failure` is the kind given to every error from
// here, so the user sees which of the two went wrong. The form is taken by value because client
// credentials may be appended to it.
std::expected<TokenResponse, OAuthError> token_request(const AuthServerMetadata& metadata, const Client& client,
                                                       std::vector<std::pair<std::string, std::string>> form,
                                                       Kind failure) {
  http::Request request("POST", metadata.token_endpoint);
  request.header("Accept", "application/json");
  request.header("Content-Type", "application/x-www-form-urlencoded");
  if (client.secret) {
    // The secret goes into the body when the server lists client_secret_post without
    // client_secret_basic. In the other cases, including no list at all, HTTP Basic is used, which
    // is the default for OAuth metadata that names no method.
    const bool post = lists(metadata.token_endpoint_auth_methods_supported, "client_secret_post") &&
                      !lists(metadata.token_endpoint_auth_methods_supported, "client_secret_basic");
    if (post) {
      form.emplace_back("client_id", client.id);
      form.emplace_back("client_secret", *client.secret);
    } else {
      // Id and secret are form-encoded before they are joined. A colon inside the id becomes %3A
      // and cannot be mistaken for the separator.
      const std::string basic = oauth::form_encode(client.id) + ":" + oauth::form_encode(*client.secret);
      request.header("Authorization", "Basic " + base::base64_encode(basic));
    }
  } else {
    // Without a secret there is no Authorization header, so the id in the body is what tells the
    // server which client is asking.
    form.emplace_back("client_id", client.id);
  }
  // Must follow the branches above, since they may still add fields to the form.
  request.body(oauth::form_encode_pairs(form));
  auto response = send(std::move(request));
  if (!response) return std::unexpected(oauth_error(failure, "HTTP request error: " + response.error().message));
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(oauth_error(failure, response_error_text(*response)));
  }
  auto token = token_response_read(response->body);
  if (!token) return std::unexpected(oauth_error(failure, "invalid token response: " + token.error()));
  return std::move(*token);
}

std::expected<Client, OAuthError> register_client(const AuthServerMetadata& metadata, std::string_view client_name,
                                                  const std::string& redirect_uri,
                                                  const std::vector<std::string>& scopes) {
  if (!metadata.registration_endpoint) {
    return std::unexpected(oauth_error(Kind::RegistrationFailed, "Dynamic client registration not supported"));
  }
  // Checked here and not during discovery, so an unusable registration endpoint does not stop a
  // sign-in that has a configured client id.
  auto endpoint = checked_endpoint(*metadata.registration_endpoint);
  if (!endpoint)
    return std::unexpected(oauth_error(Kind::RegistrationFailed, "invalid registration URL: " + endpoint.error()));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["client_name"] = std::string(client_name);
  // The explicit array() keeps this a JSON array even with a single element, which a bare braced
  // value would not guarantee.
  body["redirect_uris"] = nlohmann::ordered_json::array({redirect_uri});
  body["grant_types"] = nlohmann::ordered_json::array({"authorization_code", "refresh_token"});
  // Asks for a public client that proves itself by PKCE. A server may still issue a secret, and
  // then it is kept and used.
  body["token_endpoint_auth_method"] = "none";
  body["response_types"] = nlohmann::ordered_json::array({"code"});
  if (!scopes.empty()) body["scope"] = base::join(scopes, " ");
  body["application_type"] = "native";
  http::Request request("POST", endpoint->to_string());
  request.header("Content-Type", "application/json");
  request.header("Accept", "application/json");
  // With the replace handler, invalid UTF-8 in the server name or scopes turns into replacement
  // characters; the default handler would throw.
  request.body(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  auto response = send(std::move(request));
  if (!response) {
    return std::unexpected(oauth_error(Kind::RegistrationFailed, "HTTP request error: " + response.error().message));
  }
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(
        oauth_error(Kind::RegistrationFailed, "HTTP " + http::status_text(response->status) + ": " + response->text()));
  }
  auto info = json::read_json_text<RegistrationResponse>(response->body);
  if (!info) {
    return std::unexpected(
        oauth_error(Kind::RegistrationFailed, "analyze response error: " + info.error().to_string()));
  }
  Client client{info->client_id, std::nullopt};
  // An empty secret is treated as none. Otherwise token_request() would authenticate with an empty
  // password instead of sending the plain client id.
  if (info->client_secret && !info->client_secret->empty()) client.secret = info->client_secret;
  return client;
}

// RFC 9207: an issuer that came must be the one discovered; one that did not come is an error
// only when the authorization server said it would send one.
std::expected<void, OAuthError> check_issuer(const AuthServerMetadata& metadata,
                                             const std::optional<std::string>& received) {
  const bool announced = metadata.authorization_response_iss_parameter_supported.value_or(false);
  if (received) {
    if (metadata.issuer) {
      // A plain text comparison without any URL normalisation, so a difference of one trailing
      // slash is a mismatch.
      if (*received != *metadata.issuer)
        return std::unexpected(OAuthError{Kind::IssuerMismatch, *metadata.issuer, *received});
      return {};
    }
    // There is nothing to compare with, since the metadata named no issuer. This passes unless the
    // server had announced that it sends one.
    if (!announced) return {};
  } else {
    if (!announced) return {};
    if (metadata.issuer) return std::unexpected(oauth_error(Kind::MissingIssuer, *metadata.issuer));
  }
  // Reached when the server announced the parameter but its metadata holds no issuer, whether or
  // not the callback brought one.
  return std::unexpected(
      oauth_error(Kind::AuthorizationFailed,
                  "Authorization callback issuer cannot be validated because expected issuer was not recorded"));
}

void print_out(const McpOAuthHooks& hooks, std::string_view text) {
  if (hooks.print) {
    hooks.print(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  // The caller blocks next, waiting for the browser, so the text must not sit in the stdio buffer
  // until then.
  std::fflush(stdout);
}

std::expected<void, std::string> open_browser(const McpOAuthHooks& hooks, std::string_view url) {
  if (hooks.open_browser) return hooks.open_browser(url);
  return platform::open_url(url);
}

// A clock set before 1970 gives 0. Without that guard, -1 second would wrap to the largest 64-bit
// value and look like a time in the far future.
std::uint64_t unix_seconds(const async::Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Sign-in and sign-out both come through here, so they arrive at the same file and key. The key is
// made from the URL as written in the definition, not from the expanded one. Without a given home
// the default location is used, and failing that a path relative to the working directory.
FileCredentialStore store_for(std::string_view server_name, const McpHttpTarget& target,
                              const std::optional<std::filesystem::path>& home, const McpOAuthHooks& hooks) {
  std::filesystem::path path = home ? credentials_file_path(*home)
                                    : credentials_path_in_home(std::nullopt).value_or(".pavix/.credentials.json");
  return FileCredentialStore{std::move(path), mcp_server_key(server_name, target.url, target.headers), hooks.clock};
}

// How the URL reaches the user.
using Present = std::function<void(const std::string& url)>;

// Blocks until the sign-in is stored, fails, times out or is cancelled. `present` is called once,
// on this thread, after the listener is bound, so a browser that returns at once finds the port
// open. A presentation that goes wrong has no way to report it here; the wait goes on regardless.
std::expected<void, McpOAuthError> login(std::chrono::milliseconds timeout, std::string_view server_name,
                                         const McpServerConfig& server,
                                         const std::optional<std::filesystem::path>& home,
                                         const async::CancelToken& cancel, const McpOAuthHooks& hooks,
                                         const Present& present) {
  auto target = mcp_oauth_http_target(server);
  if (!target) return std::unexpected(target.error());
  const McpOAuthConfig settings = server.oauth.value_or(McpOAuthConfig{});
  const FileCredentialStore store = store_for(server_name, *target, home, hooks);

  // Without a configured port 0 is passed, which by socket convention lets the system choose. The
  // redirect URI is therefore built from the port the listener reports, not from the setting.
  auto listener = oauth_callback_bind(settings.callback_port.value_or(0));
  if (!listener) {
    McpOAuthError error;
    error.kind = McpOAuthError::Kind::Io;
    error.text = listener.error().os_text().empty() ? listener.error().to_string() : listener.error().os_text();
    return std::unexpected(std::move(error));
  }
  const std::string redirect_uri = oauth_redirect_uri(listener->port());

  // Requests use the URL with its placeholders expanded, while the store above was keyed by the
  // written form.
  auto server_url = oauth::parse_url(oauth_network_url(target->url));
  if (!server_url) return std::unexpected(wrap(oauth_error(Kind::UrlParse, server_url.error())));
  auto metadata = oauth_discover(server_url->to_string());
  if (!metadata) return std::unexpected(wrap(metadata.error()));

  Client client;
  if (settings.client_id) {
    client.id = *settings.client_id;
  } else {
    // Tested before registering, so that no client is created on a server that cannot serve the
    // code flow. A server that lists no response types is accepted.
    if (metadata->response_types_supported && !lists(metadata->response_types_supported, "code")) {
      return std::unexpected(wrap(oauth_error(Kind::InvalidScope, "code")));
    }
    auto registered = register_client(*metadata, server_name, redirect_uri, settings.scopes);
    if (!registered) return std::unexpected(wrap(registered.error()));
    client = std::move(*registered);
  }

  // Repeats the test for the path with a configured client id, which skipped the block above.
  if (metadata->response_types_supported && !lists(metadata->response_types_supported, "code")) {
    return std::unexpected(wrap(oauth_error(Kind::InvalidScope, "code")));
  }
  // Only a warning, because the list is informative and the flow has no other method to switch to.
  // An absent list passes silently.
  if (metadata->code_challenge_methods_supported && !lists(metadata->code_challenge_methods_supported, "S256")) {
    TEVRA_WARN(kMcpLogTarget,
               "authorization server does not list S256 among its code challenge methods; using it anyway");
  }
  // The state goes out in the URL and must come back unchanged. The verifier stays in this
  // function until the token request; the URL carries just its hash.
  const std::string state = random_base64url(16);
  const std::string verifier = random_base64url(32);
  base::Sha256 hasher;
  hasher.update(verifier);
  const base::Sha256Digest digest = hasher.finish();
  // The hash covers the verifier's encoded text, not the random bytes behind it, because the
  // server hashes the text it receives. The 32 digest bytes carry 43 base64url characters.
  const std::string challenge = base::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), false);
  std::vector<std::pair<std::string, std::string>> params = {
      {"response_type", "code"},     {"client_id", client.id},          {"state", state},
      {"code_challenge", challenge}, {"code_challenge_method", "S256"}, {"redirect_uri", redirect_uri}};
  if (!settings.scopes.empty()) params.emplace_back("scope", base::join(settings.scopes, " "));
  // The same serialised text goes into the authorization URL and the token request, so the tokens
  // are asked for the same resource both times.
  const std::string resource = server_url->to_string();
  params.emplace_back("resource", resource);
  auto authorize = oauth::parse_url(metadata->authorization_endpoint);  // checked at discovery
  if (!authorize)
    return std::unexpected(wrap(oauth_error(Kind::OAuth, "Invalid authorization URL: " + authorize.error())));
  const std::string encoded = oauth::form_encode_pairs(params);
  // An endpoint may bring its own query, which has to survive: "tenant=a" becomes
  // "tenant=a&response_type=code&...". An empty query is replaced, so that no stray "&" leads the
  // result.
  authorize->query = authorize->query && !authorize->query->empty() ? *authorize->query + "&" + encoded : encoded;
  authorize->fragment.reset();
  const std::string auth_url = authorize->to_string();

  // The state store of this sign-in: the one state it issued, with its verifier and issuer.
  present(auth_url);

  CallbackWaitOptions wait_options{hooks.connection_read_limit, hooks.clock};
  // Takes over the listener, so one bound port serves one attempt. This is the step that `timeout`
  // and `cancel` govern.
  auto callback = wait_for_callback(std::move(*listener), timeout, cancel, wait_options);
  if (!callback) {
    McpOAuthError error;
    error.kind = McpOAuthError::Kind::Callback;
    error.callback = callback.error();
    return std::unexpected(std::move(error));
  }
  // Compared before the code is used. A different state means the redirect belongs to another
  // attempt; the sign-in then ends and does not wait for a second callback.
  if (callback->state != state)
    return std::unexpected(wrap(oauth_error(Kind::Internal, "Authorization state not found")));
  // Has to come before the exchange, since afterwards a code issued by a different server would
  // already have been sent to this token endpoint.
  if (auto ok = check_issuer(*metadata, callback->iss); !ok) return std::unexpected(wrap(ok.error()));

  // The verifier leaves the process here for the first time, and the server matches it against the
  // challenge. redirect_uri must equal the one in the authorization URL, or the server refuses the
  // code.
  auto token = token_request(*metadata, client,
                             {{"grant_type", "authorization_code"},
                              {"code", callback->code},
                              {"code_verifier", verifier},
                              {"redirect_uri", redirect_uri},
                              {"resource", resource}},
                             Kind::TokenExchangeFailed);
  if (!token) return std::unexpected(wrap(token.error()));
  StoredCredentials credentials;
  credentials.client_id = client.id;
  // Read before the next statement moves the token away. A reply that names no scopes is stored as
  // an empty list.
  credentials.granted_scopes = token->scopes.value_or(std::vector<std::string>{});
  credentials.token_response = std::move(*token);
  // Taken on arrival of the reply, because token lifetimes are given relative to it. The hook's
  // clock is dereferenced, so it must not be null.
  credentials.token_received_at = unix_seconds(*hooks.clock);
  // A failed save fails the whole sign-in, although the server has already issued the tokens.
  if (auto saved = credential_store_save(store, credentials); !saved) {
    return std::unexpected(wrap(oauth_error(Kind::Internal, saved.error().message)));
  }
  return {};
}

}  // namespace

// Kinds with a fixed text drop `message`. The switch has no default, so compilers can warn when a
// new kind is not handled; the final return covers a value outside the enum.
std::string OAuthError::to_string() const {
  switch (kind) {
    case Kind::AuthorizationRequired: return "OAuth authorization required";
    case Kind::AuthorizationFailed: return "OAuth authorization failed: " + message;
    case Kind::TokenExchangeFailed: return "OAuth token exchange failed: " + message;
    case Kind::TokenRefreshFailed: return "OAuth token refresh failed: " + message;
    case Kind::Http: return "HTTP error: " + message;
    case Kind::OAuth: return "OAuth error: " + message;
    case Kind::Metadata: return "Metadata error: " + message;
    case Kind::UrlParse: return "URL parse error: " + message;
    case Kind::NoAuthorizationSupport: return "No authorization support detected";
    case Kind::Internal: return "Internal error: " + message;
    case Kind::InvalidTokenType: return "Invalid token type: " + message;
    case Kind::TokenExpired: return "Token expired";
    case Kind::InvalidScope: return "Invalid scope: " + message;
    case Kind::RegistrationFailed: return "Registration failed: " + message;
    case Kind::InsufficientScope: return "Insufficient scope: " + message;
    case Kind::IssuerMismatch:
      return "Authorization server issuer mismatch: expected " + message + ", received " + received;
    case Kind::MissingIssuer: return "Authorization server response missing required issuer: expected " + message;
    case Kind::ClientCredentials: return "Client credentials error: " + message;
  }
  return message;
}

// The kind decides which member holds the detail: `oauth`, `callback` or `text`. The others keep
// their defaults and are not shown.
std::string McpOAuthError::to_string() const {
  switch (kind) {
    case Kind::NotHttpTransport: return "server is not an HTTP transport; OAuth only applies to remote MCP servers";
    case Kind::OAuth: return "oauth: " + oauth.to_string();
    case Kind::Callback: return callback.to_string();
    case Kind::TransportSpec: return "transport spec: " + text;
    case Kind::Io: return "io: " + text;
  }
  return text;
}

std::string mcp_oauth_error_fmt(const McpOAuthError& error) { return error.to_string(); }

// Keeps two failures apart: a definition that cannot be resolved, with its reason, and a valid one
// that uses another transport. URL and headers are copied out because `http` points into the local
// `spec`.
std::expected<McpHttpTarget, McpOAuthError> mcp_oauth_http_target(const McpServerConfig& server) {
  auto spec = mcp_resolve_transport(server);
  if (!spec) {
    McpOAuthError error;
    error.kind = McpOAuthError::Kind::TransportSpec;
    error.text = spec.error();
    return std::unexpected(std::move(error));
  }
  const auto* http = std::get_if<McpHttpSpec>(&*spec);
  if (!http) {
    McpOAuthError error;
    error.kind = McpOAuthError::Kind::NotHttpTransport;
    return std::unexpected(std::move(error));
  }
  return McpHttpTarget{http->url, http->headers};
}

// The lookup passed in finds nothing for the names it is asked about. If the expansion fails as a
// whole, the written text is returned, so the caller gets a URL string in either case and its own
// parse reports a bad one.
std::string oauth_network_url(const std::string& written_url) {
  auto expanded = expand_config_placeholders(written_url, [](std::string_view) { return std::nullopt; });
  return expanded ? *expanded : written_url;
}

std::expected<AuthServerMetadata, OAuthError> oauth_discover(const std::string& server_url) {
  auto server = oauth::parse_url(server_url);
  if (!server) return std::unexpected(oauth_error(Kind::UrlParse, server.error()));
  auto metadata = discover_metadata(*server);
  // The message stays empty because the text of this kind does not include one.
  if (!metadata) return std::unexpected(oauth_error(Kind::NoAuthorizationSupport, {}));
  // Where the browser and our requests are sent must not be a file, a script or plain http to
  // another machine; only the serialised form is used from here on.
  auto authorize = checked_endpoint(metadata->authorization_endpoint);
  if (!authorize) return std::unexpected(oauth_error(Kind::OAuth, "Invalid authorization URL: " + authorize.error()));
  auto token = checked_endpoint(metadata->token_endpoint);
  if (!token) return std::unexpected(oauth_error(Kind::OAuth, "Invalid token URL: " + token.error()));
  metadata->authorization_endpoint = authorize->to_string();
  metadata->token_endpoint = token->to_string();
  return std::move(*metadata);
}

// Serialises the server URL as login() does, so the resource matches the one the tokens were
// issued for; text that does not parse is sent as it is. Placeholders are not expanded here. The
// client carries no secret, so its id goes into the form.
std::expected<TokenResponse, OAuthError> oauth_refresh(const AuthServerMetadata& metadata,
                                                       const std::string& server_url, const std::string& client_id,
                                                       const std::string& refresh_token) {
  auto server = oauth::parse_url(server_url);
  const std::string resource = server ? server->to_string() : server_url;
  return token_request(metadata, Client{client_id, std::nullopt},
                       {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}, {"resource", resource}},
                       Kind::TokenRefreshFailed);
}

std::expected<void, McpOAuthError> mcp_oauth_login(std::chrono::milliseconds timeout, std::string_view server_name,
                                                   const McpServerConfig& server,
                                                   const std::optional<std::filesystem::path>& home, bool no_browser,
                                                   std::string_view display_name, const async::CancelToken& cancel,
                                                   const McpOAuthHooks& hooks) {
  const std::string display(display_name);
  // The lambda captures locals by reference, which holds because login() calls it before returning
  // and does not keep it.
  return login(timeout, server_name, server, home, cancel, hooks, [&](const std::string& url) {
    if (no_browser) {
      print_out(hooks, "Open this URL in a browser to authorize `" + display + "`:\n  " + url + "\n");
      return;
    }
    print_out(hooks, "Opening a browser to authorize `" + display + "`...\n");
    // A browser that will not start is not an error: the user gets the URL to open by hand, and
    // the listener is already waiting for the redirect.
    if (!open_browser(hooks, url)) {
      print_out(hooks, "(couldn't open a browser) open this URL manually:\n  " + url + "\n");
    }
  });
}

std::expected<void, McpOAuthError> mcp_oauth_login_ui(std::chrono::milliseconds timeout, std::string_view server_name,
                                                      const McpServerConfig& server,
                                                      const std::optional<std::filesystem::path>& home,
                                                      const std::shared_ptr<OAuthProgress>& progress,
                                                      const async::CancelToken& cancel, const McpOAuthHooks& hooks) {
  return login(timeout, server_name, server, home, cancel, hooks, [&](const std::string& url) {
    const bool opened = open_browser(hooks, url).has_value();
    // The escape sequence asks the terminal to put the URL on the clipboard, and its payload must
    // be base64. A terminal without support ignores it, but the URL still reaches the panel
    // through `progress`.
    if (!opened) print_out(hooks, "\x1b]52;c;" + base::base64_encode(url) + "\x1b\\");
    if (progress) {
      // Both fields change under one lock, so a reader that holds it sees the URL together with
      // its browser result. The browser is started before the lock is taken, which keeps a slow
      // launch from blocking the panel. `progress` may be null.
      std::lock_guard lock(progress->mu);
      progress->auth_url = url;
      progress->browser_opened = opened;
    }
  });
}

// Works on the local store alone and sends no request to the authorization server. The definition
// must still resolve to an HTTP target, because its URL and headers are needed to form the key.
std::expected<void, McpOAuthError> mcp_oauth_logout(std::string_view server_name, const McpServerConfig& server,
                                                    const std::optional<std::filesystem::path>& home,
                                                    const McpOAuthHooks& hooks) {
  auto target = mcp_oauth_http_target(server);
  if (!target) return std::unexpected(target.error());
  if (auto cleared = credential_store_clear(store_for(server_name, *target, home, hooks)); !cleared) {
    return std::unexpected(wrap(oauth_error(Kind::Internal, cleared.error().message)));
  }
  return {};
}

}  // namespace tevra::mcp
