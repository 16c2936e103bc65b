/*
 * Keeps the OAuth sign-ins of MCP servers in one JSON file, an entry per key, and guards changes
 * to it with a lock file beside it. Save and clear go through rewrite_locked, which takes the
 * lock, reads the file afresh, changes one entry and writes the whole document back; load reads
 * without the lock. Top-level members that are not understood travel in `other`, so a rewrite
 * carries them along. The lock file records its owner's token, pid and host: release uses the
 * token to remove only its own lock, and waiters use pid and host to clear one whose process has
 * ended.
 */
#include "core/mcp/oauth/credential_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "core/base/known_secrets.h"
#include "core/base/ids.h"
#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/mcp/log_targets.h"
#include "core/platform/atomic_write.h"
#include "core/platform/lock_file.h"
#include "core/platform/os_error.h"
#include "core/platform/paths.h"
#include "core/platform/system.h"
#include "core/provider/signin.h"

namespace tevra::mcp {

namespace {

// The token response's own members; everything else of the object is carried in `extra`.
struct TokenResponseFields {
  std::string access_token;
  std::string token_type;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<std::string> scope;
};

// Holds just the one member read by type; the other members are taken from the parsed tree in
// credentials_file_read.
struct CredentialsDoc {
  std::map<std::string, StoredCredentials> mcp_oauth;
};

// The lock file's content as JSON, which spells the last member "acquiredAt". That time is in
// milliseconds since the Unix epoch.
struct LockOwnerRecord {
  std::string token;
  std::uint32_t pid = 0;
  std::string host;
  std::uint64_t acquired_at = 0;
};

}  // namespace
}  // namespace tevra::mcp

namespace tevra::json {

template <>
struct Describe<mcp::TokenResponseFields> {
  static constexpr std::string_view name = "TokenResponse";
  static inline const auto fields = std::tuple{
      field("access_token", &mcp::TokenResponseFields::access_token),
      field("token_type", &mcp::TokenResponseFields::token_type),
      field("expires_in", &mcp::TokenResponseFields::expires_in, omit_if_none),
      field("refresh_token", &mcp::TokenResponseFields::refresh_token, omit_if_none),
      field("scope", &mcp::TokenResponseFields::scope, omit_if_none)};
};

// Reads the fixed members through TokenResponseFields, then reshapes them: the scope string
// becomes a list, and members without a field of their own are collected in `extra`.
template <>
struct Codec<mcp::TokenResponse> {
  static std::string expecting() { return Reader::struct_expecting("TokenResponse"); }
  static Status read(Reader& r, const Value& v, mcp::TokenResponse& out) {
    mcp::TokenResponseFields fields;
    // A failed read returns before `out` is touched.
    if (Status st = Codec<mcp::TokenResponseFields>::read(r, v, fields); !st) return st;
    out.access_token = std::move(fields.access_token);
    // "Bearer" and "BEARER" both become "bearer", and it is written back to the file in that form.
    out.token_type = base::ascii_lowercase(fields.token_type);
    out.expires_in = fields.expires_in;
    out.refresh_token = std::move(fields.refresh_token);
    out.scopes.reset();
    // A missing scope stays none, while an empty one gives an empty list; writing keeps the two
    // apart. Empty pieces are skipped, so "a  b" with two spaces gives "a" and "b".
    if (fields.scope) {
      std::vector<std::string> scopes;
      for (std::string_view s : base::split(*fields.scope, " ")) {
        if (!s.empty()) scopes.emplace_back(s);
      }
      out.scopes = std::move(scopes);
    }
    out.extra = nlohmann::json::object();
    for (const Member& m : v.members) {
      // These names must match the fields described for TokenResponseFields. A field added there
      // but not here would end up in `extra` as well.
      if (m.key == "access_token" || m.key == "token_type" || m.key == "expires_in" || m.key == "refresh_token" ||
          m.key == "scope") {
        continue;
      }
      out.extra[m.key] = to_nlohmann(m.value);
    }
    return {};
  }
  static void write(Writer& w, const mcp::TokenResponse& v) {
    // Dumping with replacement first turns bytes that are not valid UTF-8 into U+FFFD, where a
    // strict dump would throw.
    w.json_value(nlohmann::json::parse(
        mcp::token_response_to_json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  }
};

template <>
struct Describe<mcp::StoredCredentials> {
  static constexpr std::string_view name = "StoredCredentials";
  static inline const auto fields = std::tuple{
      field("client_id", &mcp::StoredCredentials::client_id),
      field("token_response", &mcp::StoredCredentials::token_response),
      field("granted_scopes", &mcp::StoredCredentials::granted_scopes, defaulted),
      field("token_received_at", &mcp::StoredCredentials::token_received_at)};
};

template <>
struct Describe<mcp::CredentialsDoc> {
  static constexpr std::string_view name = "CredentialsFile";
  static inline const auto fields = std::tuple{field("mcpOAuth", &mcp::CredentialsDoc::mcp_oauth, defaulted)};
};

template <>
struct Describe<mcp::LockOwnerRecord> {
  static constexpr std::string_view name = "LockOwner";
  static inline const auto fields = std::tuple{
      field("token", &mcp::LockOwnerRecord::token), field("pid", &mcp::LockOwnerRecord::pid),
      field("host", &mcp::LockOwnerRecord::host), field("acquiredAt", &mcp::LockOwnerRecord::acquired_at)};
};

}  // namespace tevra::json

namespace tevra::mcp {

namespace {

std::string io_text(const std::string& message) { return "credentials io: " + message; }

nlohmann::ordered_json to_ordered(const nlohmann::json& value) {
  // nlohmann's object is already in ascending key order; the re-parse keeps that order.
  return nlohmann::ordered_json::parse(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// An absent token response or receipt time is written as null, so an entry has the same four
// members whatever it holds. The optional members inside the token response are left out instead.
nlohmann::ordered_json stored_to_json(const StoredCredentials& c) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["client_id"] = c.client_id;
  out["token_response"] = c.token_response ? token_response_to_json(*c.token_response) : nlohmann::ordered_json();
  out["granted_scopes"] = c.granted_scopes;
  out["token_received_at"] = c.token_received_at ? nlohmann::ordered_json(*c.token_received_at)
                                                 : nlohmann::ordered_json();
  return out;
}

// A missing file gives an empty optional and an empty file an empty string; any other failure to
// open or read is an error. lock_owner_read and credentials_file_read each decide what a missing
// file means.
std::expected<std::optional<std::string>, std::string> read_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(platform::errno_text(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(platform::errno_text(errno));
  return text.str();
}

std::uint64_t system_ms(const async::Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which would turn into a huge number in the
  // unsigned result.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

std::expected<TokenResponse, std::string> token_response_read(std::string_view text) {
  auto read = json::read_json_text<TokenResponse>(text);
  if (!read) return std::unexpected(read.error().to_string());
  // Tokens never reach a log or a trace, whatever carries them there.
  base::register_known_secret(read->access_token);
  if (read->refresh_token) base::register_known_secret(*read->refresh_token);
  return std::move(*read);
}

nlohmann::ordered_json token_response_to_json(const TokenResponse& response) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["access_token"] = response.access_token;
  out["token_type"] = response.token_type;
  if (response.expires_in) out["expires_in"] = *response.expires_in;
  if (response.refresh_token) out["refresh_token"] = *response.refresh_token;
  if (response.scopes) {
    std::string joined;
    // Joins with single spaces, the reverse of the split on reading: "a" and "b" give "a b".
    for (const auto& s : *response.scopes) joined += (joined.empty() ? "" : " ") + s;
    out["scope"] = joined;
  }
  // Members already written win over one of the same name in `extra`.
  if (response.extra.is_object()) {
    for (const auto& [key, value] : response.extra.items()) {
      if (!out.contains(key)) out[key] = to_ordered(value);
    }
  }
  return out;
}

std::optional<fs::path> credentials_path_in_home(const std::optional<fs::path>& home) {
  if (home) return *home / ".pavix" / ".credentials.json";
  return provider::credentials_path();
}

fs::path credentials_file_path(const fs::path& home) { return home / ".pavix" / ".credentials.json"; }

// A missing, empty or blank file is an empty document, so the first save can create it. A file
// that cannot be read or parsed is an error, which keeps rewrite_locked from replacing content it
// did not understand.
std::expected<CredentialsFile, StoreError> credentials_file_read(const fs::path& path) {
  auto text = read_file_text(path);
  if (!text) return std::unexpected(StoreError{io_text(text.error())});
  CredentialsFile file;
  if (!*text) return file;
  if (!base::utf8_is_valid(**text)) return std::unexpected(StoreError{io_text("stream did not contain valid UTF-8")});
  if (base::trim_ws(**text).empty()) return file;
  auto tree = json::parse_json_text(**text);
  if (!tree) return std::unexpected(StoreError{"credentials file is not valid JSON: " + tree.error().to_string()});
  auto doc = json::read_value<CredentialsDoc>(*tree, json::Family::kJsonText);
  if (!doc) return std::unexpected(StoreError{"credentials file is not valid JSON: " + doc.error().to_string()});
  file.mcp_oauth = std::move(doc->mcp_oauth);
  // A stored token is a secret from the moment it is read, whichever server it is for.
  for (const auto& [key, credentials] : file.mcp_oauth) {
    if (!credentials.token_response) continue;
    base::register_known_secret(credentials.token_response->access_token);
    if (credentials.token_response->refresh_token) {
      base::register_known_secret(*credentials.token_response->refresh_token);
    }
  }
  // The same tree is walked a second time to keep what the typed read does not hold;
  // credentials_file_text writes it back.
  for (const json::Member& m : tree->members) {
    if (m.key != "mcpOAuth") file.other[m.key] = json::to_nlohmann(m.value);
  }
  return file;
}

// Called only for the side effect of reading: tokens found in the file become known secrets.
// Results and errors are dropped, so a missing file does no harm.
void credentials_register_tokens(const fs::path& path) {
  (void)credentials_file_read(path);
  (void)provider::read_login_token_at(path);
}

std::string credentials_file_text(const CredentialsFile& file) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  // With no server left the member is omitted, not written as an empty object.
  if (!file.mcp_oauth.empty()) {
    nlohmann::ordered_json servers = nlohmann::ordered_json::object();
    for (const auto& [key, creds] : file.mcp_oauth) servers[key] = stored_to_json(creds);
    doc["mcpOAuth"] = std::move(servers);
  }
  for (const auto& [key, value] : file.other) {
    // Keeps an entry of that name in `other` from overwriting the one built above.
    if (key != "mcpOAuth") doc[key] = to_ordered(value);
  }
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Takes no lock itself. A caller that changes existing content must hold the lock from its read to
// this write, as rewrite_locked does, or it can undo another process's change.
std::expected<void, StoreError> credentials_file_write(const fs::path& path, const CredentialsFile& file) {
  if (path.has_parent_path()) {
    if (auto ok = platform::ensure_private_dir(path.parent_path()); !ok) {
      return std::unexpected(StoreError{io_text(ok.error().to_string())});
    }
  }
  // A file others could read is tightened before it is replaced (the replacement keeps the mode).
  struct stat st {};
  // 077 picks the group and other bits: 0644 leaves 044 and is tightened to 0600, while 0600
  // leaves 0 and is not touched. A file that does not exist yet fails the stat and skips this.
  if (stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    if (chmod(path.c_str(), 0600) != 0) return std::unexpected(StoreError{io_text(platform::errno_text(errno))});
  }
  if (auto ok = platform::atomic_write(path, credentials_file_text(file)); !ok) {
    return std::unexpected(StoreError{io_text(ok.error().to_string())});
  }
  return {};
}

// ---- the lock -------------------------------------------------------------------------------------

fs::path credentials_lock_path(const fs::path& credentials_path) {
  // Appends to the full name, so the lock lies in the same directory as the credentials, as does
  // the owner's temporary file. A hard link between the two needs them on one file system.
  return fs::path(credentials_path.string() + ".shared.lock");
}

std::string lock_host_name() {
  auto host = platform::hostname();
  if (!host || !base::utf8_is_valid(*host)) return "unknown";
  return *host;
}

// Fails for a missing file as well as for one that does not parse, such as a record only partly
// written. stale_reason has to tell these cases apart itself.
std::expected<LockOwner, std::string> lock_owner_read(const fs::path& lock_path) {
  auto text = read_file_text(lock_path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::unexpected("no lock file");
  auto record = json::read_json_text<LockOwnerRecord>(**text);
  if (!record) return std::unexpected(record.error().to_string());
  return LockOwner{record->token, record->pid, record->host, record->acquired_at};
}

// O_EXCL makes creation the test: if the file exists the open fails, so only one of several
// callers succeeds. The record is built before the open, so a failure there leaves no file. A
// write or sync that fails removes the file again, so that no partial record stays behind.
std::expected<void, std::string> lock_file_create_new(const fs::path& path, const LockOwner& owner) {
  auto text = json::to_json_line(LockOwnerRecord{owner.token, owner.pid, owner.host, owner.acquired_at});
  if (!text) return std::unexpected(text.error().to_string());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(platform::errno_text(errno));
  std::string_view rest = *text;
  int err = 0;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept in a variable because the close and unlink below may change errno.
      err = errno;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err != 0) {
    ::unlink(path.c_str());
    return std::unexpected(platform::errno_text(err));
  }
  return {};
}

namespace {

bool process_alive(std::uint32_t pid) {
  // kill gives these values another meaning: 0 addresses the caller's own process group, and a
  // number above INT32_MAX would turn negative and address a group too.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  // Signal 0 sends nothing and only checks that the process exists. EPERM means that it does, but
  // belongs to another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Why the lock file at `lock_path` may be removed, or none while a holder may still use it.
std::optional<std::string> stale_reason(const fs::path& lock_path, const std::string& host, const async::Clock& clock) {
  auto owner = lock_owner_read(lock_path);
  if (owner) {
    // A pid says something only on its own host. A readable record from another host, or from a
    // running process, is kept however old it is.
    if (owner->host == host && !process_alive(owner->pid)) {
      return "held by pid " + std::to_string(owner->pid) + " on " + owner->host + ", which is no longer running";
    }
    return std::nullopt;
  }
  struct stat st {};
  // The lock file has gone in the meantime. There is nothing to remove, and the caller's next
  // attempt can take it.
  if (stat(lock_path.c_str(), &st) != 0) return std::nullopt;
  const auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  // An unreadable record may be one that its owner is still writing, since without hard links the
  // file exists before its content does. Only its age tells that from an abandoned one.
  if (clock.system_now() - modified > kCredentialsLockStaleAge) {
    return "unreadable and older than " + std::to_string(kCredentialsLockStaleAge.count()) + "s";
  }
  return std::nullopt;
}

// Removes an abandoned lock file. The judgement is made again under a guard lock, so two waiters
// that both saw the old file cannot end up removing the lock that one of them has since taken.
bool break_stale_lock(const fs::path& lock_path, const std::string& host, const async::Clock& clock) {
  // A first look without the guard, so that waiting on a live holder does not take the guard at
  // every retry.
  if (!stale_reason(lock_path, host, clock)) return false;
  auto guard = platform::LockFile::acquire(fs::path(lock_path.string() + ".guard"), std::chrono::seconds(2));
  // Another waiter may be clearing the same lock. False sends the caller back to its ordinary
  // wait.
  if (!guard) return false;
  auto reason = stale_reason(lock_path, host, clock);
  if (!reason) return false;
  if (::unlink(lock_path.c_str()) != 0) return false;
  TEVRA_WARN(kMcpLogTarget, "removed stale credentials lock " + lock_path.string() + " (" + *reason + ")");
  return true;
}

}  // namespace

// The owner record is first written in full under a private name and then hard-linked to the lock
// name. The link fails when that name exists, so one caller wins, and the lock appears with its
// record complete. `true` in the error marks a lock that stayed busy, `false` any other failure.
// Each failure return removes the private file.
std::expected<CredentialsLock, LockIoError> credentials_lock_acquire(const fs::path& credentials_path,
                                                                     const async::Clock& clock) {
  if (credentials_path.has_parent_path()) {
    if (auto ok = platform::ensure_private_dir(credentials_path.parent_path()); !ok) {
      return std::unexpected(LockIoError{false, ok.error().to_string()});
    }
  }
  const fs::path lock_path = credentials_lock_path(credentials_path);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  // The random part keeps two threads of one process apart, both in the name of the temporary file
  // and when release compares tokens.
  LockOwner owner{base::uuid_v4().hyphenated() + "." + std::to_string(pid), pid, lock_host_name(), system_ms(clock)};
  const fs::path owner_path(lock_path.string() + ".tmp-" + owner.token);
  if (auto ok = lock_file_create_new(owner_path, owner); !ok) {
    ::unlink(owner_path.c_str());
    return std::unexpected(LockIoError{false, ok.error()});
  }
  const auto start = clock.now();
  // This token is never cancelled, so the sleeps between attempts run their full length and only
  // the wait limit ends the loop.
  const async::CancelToken never;
  while (true) {
    int err = 0;
    if (::link(owner_path.c_str(), lock_path.c_str()) != 0) err = errno;
    if (err == EPERM || err == EACCES || err == EOPNOTSUPP || err == ENOTSUP) {
      // No hard links here: the record is written straight to the lock file, created new.
      auto direct = lock_file_create_new(lock_path, owner);
      err = 0;
      // If the lock file exists, another owner holds it and the loop goes on waiting. If it does
      // not, creating it failed for some other reason, and EIO only serves to reach the error
      // return below, which reports the original text.
      if (!direct) err = ::access(lock_path.c_str(), F_OK) == 0 ? EEXIST : EIO;
      if (!direct && err != EEXIST) {
        ::unlink(owner_path.c_str());
        return std::unexpected(LockIoError{false, direct.error()});
      }
    }
    if (err == 0) break;
    if (err != EEXIST) {
      ::unlink(owner_path.c_str());
      return std::unexpected(LockIoError{false, platform::errno_text(err)});
    }
    // Tries again at once, without a sleep. Another waiter may still take the lock first, and then
    // the link fails with EEXIST as before.
    if (break_stale_lock(lock_path, owner.host, clock)) continue;
    // Checked after an attempt, so the lock is tried at least once however short the wait. `start`
    // comes from now() and not from the system time, so setting the wall clock does not stretch
    // the wait.
    if (clock.now() - start >= kCredentialsLockWait) {
      ::unlink(owner_path.c_str());
      return std::unexpected(LockIoError{
          true,
          "credentials lock busy after " + std::to_string(kCredentialsLockWait.count()) + "ms: " + lock_path.string()});
    }
    (void)clock.sleep_for(kCredentialsLockRetry, never);
  }
  ::unlink(owner_path.c_str());
  // Removing the private name leaves the lock in place: it is a second link to the same file, or a
  // file of its own where links are not supported.
  return CredentialsLock{lock_path, owner.token};
}

void credentials_lock_release(CredentialsLock lock) {
  auto owner = lock_owner_read(lock.lock_path);
  // If the lock was broken and taken by someone else, the token differs and the new owner's file
  // stays. An unreadable record is left alone too.
  if (owner && owner->token == lock.token) ::unlink(lock.lock_path.c_str());
}

// ---- one server's store -----------------------------------------------------------------------------

namespace {

// Runs `change` on the file's document under the lock; writes it back when `change` says so.
template <class F>
std::expected<void, StoreError> rewrite_locked(const FileCredentialStore& store, F&& change) {
  // The lock comes before the read. Read first, the file could change during the wait, and the
  // write would put the old content back.
  auto lock = credentials_lock_acquire(store.path, *store.clock);
  if (!lock) return std::unexpected(StoreError{io_text(lock.error().message)});
  std::expected<void, StoreError> result;
  auto file = credentials_file_read(store.path);
  // After a failed read nothing is written, so the file stays as it was.
  if (!file) {
    result = std::unexpected(file.error());
  } else if (change(*file)) {
    result = credentials_file_write(store.path, *file);
  }
  // Every path after the lock was taken passes through here. An early return added above would
  // leave the lock file behind while this process runs, and others would wait for it in vain.
  credentials_lock_release(std::move(*lock));
  return result;
}

}  // namespace

// Has two levels of result: an error means that the file could not be read, an empty optional that
// it has no entry under this key.
std::expected<std::optional<StoredCredentials>, StoreError> credential_store_load(const FileCredentialStore& store) {
  auto file = credentials_file_read(store.path);
  if (!file) return std::unexpected(file.error());
  auto found = file->mcp_oauth.find(store.key);
  if (found == file->mcp_oauth.end()) return std::optional<StoredCredentials>();
  return std::optional<StoredCredentials>(found->second);
}

// Replaces the whole entry under the store's key and leaves the other servers' entries as they
// were just read.
std::expected<void, StoreError> credential_store_save(const FileCredentialStore& store,
                                                      const StoredCredentials& credentials) {
  return rewrite_locked(store, [&](CredentialsFile& file) {
    file.mcp_oauth[store.key] = credentials;
    return true;
  });
}

std::expected<void, StoreError> credential_store_clear(const FileCredentialStore& store) {
  // erase returns the number removed, so with no entry under the key the change reports false and
  // the file is not rewritten.
  return rewrite_locked(store, [&](CredentialsFile& file) { return file.mcp_oauth.erase(store.key) > 0; });
}

// Answers false for a file that cannot be read, for a missing entry and for an entry without a
// token response. Expiry is not considered.
bool credential_store_load_blocking(const FileCredentialStore& store) {
  auto entry = credential_store_load(store);
  return entry && *entry && (*entry)->token_response.has_value();
}

}  // namespace tevra::mcp
