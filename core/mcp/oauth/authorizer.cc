// Requests of an HTTP server with an `oauth` section carry its stored token; the token is
// refreshed when it is about to expire or the server refuses it.
#include "core/mcp/oauth/authorizer.h"

#include <map>
#include <mutex>
#include <optional>

#include "core/log/log.h"
#include "core/mcp/log_targets.h"
#include "core/mcp/oauth/credential_store.h"
#include "core/mcp/oauth/flow.h"
#include "core/mcp/oauth/server_key.h"

namespace tevra::mcp {

namespace {

// One refresh at a time per server in this process, whichever connection asks for it.
std::shared_ptr<std::mutex> refresh_mutex_for(const std::string& key) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<std::mutex>> by_key;
  std::lock_guard lock(mu);
  auto& slot = by_key[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::optional<std::string> bearer_of(const std::optional<StoredCredentials>& entry) {
  if (!entry || !entry->token_response) return std::nullopt;
  return "Bearer " + entry->token_response->access_token;
}

class StoredTokenAuthorizer final : public HttpAuthorizer {
 public:
  StoredTokenAuthorizer(FileCredentialStore store, std::string server_url, std::optional<StoredCredentials> entry,
                        StoredTokenAuthorizerOptions options)
      : store_(std::move(store)),
        server_url_(std::move(server_url)),
        options_(options),
        refresh_mu_(refresh_mutex_for(store_.key)),
        entry_(std::move(entry)) {}

  std::optional<std::string> authorization() override {
    // Held across a refresh on purpose: the other requests of this server wait for its outcome
    // instead of sending a token that is known to be stale.
    std::lock_guard lock(mu_);
    if (!bearer_of(entry_)) reload_locked();
    if (!bearer_of(entry_)) return std::nullopt;
    if (expired(*entry_) && entry_->token_response->refresh_token) refresh_locked(*bearer_of(entry_));
    return bearer_of(entry_);
  }

  bool renew_after_unauthorized(const std::string& sent) override {
    std::lock_guard lock(mu_);
    reload_locked();
    if (auto now = bearer_of(entry_); now && *now != sent && !expired(*entry_)) return true;
    if (!entry_ || !entry_->token_response || !entry_->token_response->refresh_token) return false;
    return refresh_locked(sent);
  }

 private:
  std::uint64_t now_seconds() const {
    const auto since = options_.clock->system_now().time_since_epoch();
    return since.count() < 0
               ? 0
               : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  }

  bool expired(const StoredCredentials& entry) const {
    if (!entry.token_response || !entry.token_response->expires_in || !entry.token_received_at) return false;
    const std::uint64_t expires_at = *entry.token_received_at + *entry.token_response->expires_in;
    return now_seconds() + static_cast<std::uint64_t>(options_.refresh_margin.count()) >= expires_at;
  }

  void reload_locked() {
    auto loaded = credential_store_load(store_);
    if (!loaded) {
      TEVRA_WARN(kMcpLogTarget, "cannot read stored MCP credentials: " + loaded.error().message);
      return;
    }
    entry_ = std::move(*loaded);
  }

  // Refreshes the token that went out as `stale`; true when a different, current one is ready.
  bool refresh_locked(const std::string& stale) {
    std::lock_guard refresh(*refresh_mu_);
    // Another connection or another copy of the program may have refreshed meanwhile.
    reload_locked();
    if (auto now = bearer_of(entry_); now && *now != stale && !expired(*entry_)) return true;
    if (!entry_ || !entry_->token_response || !entry_->token_response->refresh_token) return false;
    if (!metadata_) {
      auto found = oauth_discover(server_url_);
      if (!found) {
        TEVRA_WARN(kMcpLogTarget, "cannot refresh MCP token: oauth: " + found.error().to_string());
        return false;
      }
      metadata_ = std::move(*found);
    }
    const StoredCredentials old = *entry_;
    auto fresh = oauth_refresh(*metadata_, server_url_, old.client_id, *old.token_response->refresh_token);
    if (!fresh) {
      TEVRA_WARN(kMcpLogTarget, "cannot refresh MCP token: oauth: " + fresh.error().to_string());
      // A rotated refresh token fails when someone else used it first; their result is stored.
      reload_locked();
      auto now = bearer_of(entry_);
      return now && *now != stale && !expired(*entry_);
    }
    StoredCredentials next;
    next.client_id = old.client_id;
    if (!fresh->refresh_token) fresh->refresh_token = old.token_response->refresh_token;
    next.granted_scopes = fresh->scopes ? *fresh->scopes : old.granted_scopes;
    next.token_response = std::move(*fresh);
    next.token_received_at = now_seconds();
    if (auto saved = credential_store_save(store_, next); !saved) {
      TEVRA_WARN(kMcpLogTarget, "cannot save refreshed MCP token: " + saved.error().message);
    }
    entry_ = std::move(next);
    return true;
  }

  const FileCredentialStore store_;
  const std::string server_url_;
  const StoredTokenAuthorizerOptions options_;
  const std::shared_ptr<std::mutex> refresh_mu_;
  std::mutex mu_;  // taken before refresh_mu_
  std::optional<StoredCredentials> entry_;
  std::optional<AuthServerMetadata> metadata_;
};

}  // namespace

std::expected<std::unique_ptr<HttpAuthorizer>, std::string> make_stored_token_authorizer(
    const McpHttpAuth& auth, const StoredTokenAuthorizerOptions& options) {
  // The key comes from the entry as written, like sign-in and sign-out compute it.
  FileCredentialStore store{credentials_file_path(auth.home), mcp_server_key(auth.server_name, auth.url, auth.headers),
                            options.clock};
  auto entry = credential_store_load(store);
  if (!entry) {
    McpOAuthError error;
    error.oauth = OAuthError{OAuthError::Kind::Internal, entry.error().message, {}};
    return std::unexpected(error.to_string());
  }
  return std::make_unique<StoredTokenAuthorizer>(std::move(store), oauth_network_url(auth.url), std::move(*entry),
                                                 options);
}

std::expected<std::unique_ptr<HttpAuthorizer>, std::string> make_http_authorizer(const McpHttpAuth& auth) {
  return make_stored_token_authorizer(auth, StoredTokenAuthorizerOptions{});
}

}  // namespace tevra::mcp
