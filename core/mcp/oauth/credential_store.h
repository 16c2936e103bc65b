// `.credentials.json`: the OAuth tokens of remote MCP servers under "mcpOAuth" (by server key),
// every other member (the product sign-in among them) kept as it is; the cross-process lock that
// serialises its writers; and the per-server store that the sign-in and the HTTP authorizer load,
// save and clear through. The file is 0600 and replaced atomically; readers take no lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async/clock.h"

namespace tevra::mcp {

namespace fs = std::filesystem;

// The token endpoint's answer as stored. "token_type" is kept in lower case; members this
// program does not know are carried along in `extra`.
struct TokenResponse {
  std::string access_token;
  std::string token_type;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<std::vector<std::string>> scopes;  // the "scope" member split at blanks
  nlohmann::json extra = nlohmann::json::object();
  bool operator==(const TokenResponse&) const = default;
};

struct StoredCredentials {
  std::string client_id;
  std::optional<TokenResponse> token_response;
  std::vector<std::string> granted_scopes;
  std::optional<std::uint64_t> token_received_at;  // seconds since 1970
  bool operator==(const StoredCredentials&) const = default;
};

struct CredentialsFile {
  std::map<std::string, StoredCredentials> mcp_oauth;
  std::map<std::string, nlohmann::json> other;  // "pavixAiOauth" and anything unknown
};

// A failure of the store; `message` is the whole text ("credentials io: ...").
struct StoreError {
  std::string message;
  const std::string& to_string() const { return message; }
};

// A token response from JSON text (the token endpoint's body), with the record reader's texts.
std::expected<TokenResponse, std::string> token_response_read(std::string_view text);
// The token response as stored, members in their written order.
nlohmann::ordered_json token_response_to_json(const TokenResponse& response);

// With a home: <home>/.pavix/.credentials.json. Without: the product sign-in's file
// (PAVIX_HOME/.credentials.json, else <user home>/.pavix/.credentials.json); none without any home.
std::optional<fs::path> credentials_path_in_home(const std::optional<fs::path>& home);
// What the MCP side uses: always <home>/.pavix/.credentials.json.
fs::path credentials_file_path(const fs::path& home);

// A missing, empty or blank file is an empty document.
std::expected<CredentialsFile, StoreError> credentials_file_read(const fs::path& path);
// Reads the credentials file at `path` only to register every token it holds (the MCP servers'
// and the product sign-in's) as known secrets: logs and traces mask them from a run's start, not
// from the first connection that uses one. A missing or unreadable file registers nothing.
void credentials_register_tokens(const fs::path& path);
// The document pretty-printed with a closing line feed, written atomically, 0600 in a 0700
// folder; a file that was readable by others is tightened to 0600. Call under the lock.
std::expected<void, StoreError> credentials_file_write(const fs::path& path, const CredentialsFile& file);
std::string credentials_file_text(const CredentialsFile& file);

// ---- the lock -------------------------------------------------------------------------------------

struct LockOwner {
  std::string token;  // "<uuid v4>.<pid>"
  std::uint32_t pid = 0;
  std::string host;
  std::uint64_t acquired_at = 0;  // ms since 1970
};

struct LockIoError {
  bool timed_out = false;
  std::string message;
  const std::string& to_string() const { return message; }
};

// Proof of holding the lock; give it back with credentials_lock_release.
struct CredentialsLock {
  fs::path lock_path;
  std::string token;
};

inline constexpr std::chrono::milliseconds kCredentialsLockWait{15000};
inline constexpr std::chrono::milliseconds kCredentialsLockRetry{75};
// A lock file that does not read as a record is taken for abandoned once it is this old.
inline constexpr std::chrono::seconds kCredentialsLockStaleAge{10};

fs::path credentials_lock_path(const fs::path& credentials_path);
// This machine's name for lock records ("unknown" when it has none).
std::string lock_host_name();
std::expected<LockOwner, std::string> lock_owner_read(const fs::path& lock_path);
// Writes the record compactly to a file that must not exist yet, synced; removed on failure.
std::expected<void, std::string> lock_file_create_new(const fs::path& path, const LockOwner& owner);

// Takes the lock beside `credentials_path`, retrying every 75 ms for 15 s on `clock`; then
// "credentials lock busy after 15000ms: <lock path>". A lock left by a dead process of this host,
// or an unreadable one older than 10 s, is removed (with a warning) and taken.
std::expected<CredentialsLock, LockIoError> credentials_lock_acquire(const fs::path& credentials_path,
                                                                     const async::Clock& clock = async::real_clock());
// Removes the lock file when it still holds our token; never fails.
void credentials_lock_release(CredentialsLock lock);

// ---- one server's store -----------------------------------------------------------------------------

struct FileCredentialStore {
  fs::path path;
  std::string key;
  const async::Clock* clock = &async::real_clock();  // for the lock's waits
};

// The entry under the key, without the lock.
std::expected<std::optional<StoredCredentials>, StoreError> credential_store_load(const FileCredentialStore& store);
// Puts the entry under the key, under the lock.
std::expected<void, StoreError> credential_store_save(const FileCredentialStore& store,
                                                      const StoredCredentials& credentials);
// Removes the key's entry under the lock; the file is rewritten only when there was one.
std::expected<void, StoreError> credential_store_clear(const FileCredentialStore& store);
// True when the key's entry holds a token response; any failure reads as false.
bool credential_store_load_blocking(const FileCredentialStore& store);

}  // namespace tevra::mcp
