/*
 * Reads the NAME=value lines of the user's secrets file and hands them out in two ways:
 * load_secrets_env puts them into the process environment, where child processes can inherit them,
 * and load_secret_store keeps them in an object and leaves the environment alone. Both go through
 * secrets_env_parse, treat a file that cannot be read as having no entries, and register the
 * values for masking before handing them on. setenv must not run alongside getenv in another
 * thread, so load_secrets_env belongs before other threads start.
 */
#include "cli/startup/secrets_env.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "core/base/known_secrets.h"
#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/platform/os_error.h"
#include "core/platform/paths.h"
#include "core/platform/process.h"

namespace tevra::cli {

namespace {

// Closes the descriptor on each way out of secrets_env_parse; a copy of this object would close it
// a second time.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

SecretsError os_failure(const std::filesystem::path& path, int code) {
  return SecretsError{path, platform::OsError{code, ""}.os_text()};
}

// Splits at the first `=`, so `A = b=c` gives the name `A` and the value `b=c`. Quotes and an
// `export` prefix are kept as they stand, a line without `=` is dropped, and a repeated name takes
// its last value.
void parse_line(std::string_view line, SecretsMap& out) {
  line = base::trim_ws(line);  // also drops the carriage return of a CRLF ending
  if (line.empty() || line.front() == '#') return;
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return;
  const auto name = base::trim_ws(line.substr(0, eq));
  const auto value = base::trim_ws(line.substr(eq + 1));
  out.insert_or_assign(std::string(name), std::string(value));
}

}  // namespace

std::string SecretsError::to_string() const { return path.string() + ": " + reason; }

std::filesystem::path secrets_env_path(const std::filesystem::path& home) { return home / ".pavix" / "secrets.env"; }

std::expected<SecretsMap, SecretsError> secrets_env_parse(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // No file means no secrets and is not a failure; other errors go back to the caller.
    if (errno == ENOENT) return SecretsMap{};
    return std::unexpected(os_failure(path, errno));
  }
  const FdCloser closer{fd};

  std::string text;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_failure(path, errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // All or nothing: an entry before a broken line must not count either.
  if (!base::utf8_is_valid(text)) {
    return std::unexpected(SecretsError{path, "stream did not contain valid UTF-8"});
  }

  SecretsMap entries;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    parse_line(rest.substr(0, nl), entries);
    // Must come before the remove_prefix: for a last line without a newline, npos + 1 wraps to 0,
    // nothing would be removed and the loop would not end.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return entries;
}

SecretsMap secrets_env_or_empty(std::expected<SecretsMap, SecretsError> parsed) {
  if (!parsed) return {};
  return std::move(*parsed);
}

std::size_t apply_secrets_env(const SecretsMap& entries, std::vector<std::string>* applied_names) {
  std::size_t applied = 0;
  for (const auto& [name, value] : entries) {
    // setenv takes C strings, so a NUL would cut the name or value short, and it refuses an empty
    // name, which a line such as `=x` produces.
    if (name.empty() || name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      continue;
    }
    if (std::getenv(name.c_str()) != nullptr) continue;  // the environment wins, even ""
    if (::setenv(name.c_str(), value.c_str(), 0) == 0) {
      ++applied;
      // Names the environment already had are not reported; the vector is added to, not cleared.
      if (applied_names) applied_names->push_back(name);
    }
  }
  return applied;
}

std::string secrets_env_code_warning(const std::filesystem::path& path, const std::vector<std::string>& names) {
  if (names.empty()) return {};
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
  return "pavix: warning: " + base::utf8_lossy(path.native()) + " sets " + list +
         ", which programs take as code or as a program to run; every command pavix runs (shell commands, "
         "hooks, MCP servers) gets " +
         (names.size() == 1 ? "it" : "them") + ". Remove " + (names.size() == 1 ? "it" : "them") + " unless you put " +
         (names.size() == 1 ? "it" : "them") + " there.\n";
}

void load_secrets_env() {
  const auto home = platform::home_dir();
  if (!home) return;
  const std::filesystem::path path = secrets_env_path(*home);
  auto parsed = secrets_env_parse(path);
  if (!parsed) return;
  // Works on the parsed entries, before apply_secrets_env decides which of them take effect. The
  // log gets the names only, not the values.
  if (const std::vector<std::string> names = secrets_env_code_names(*parsed); !names.empty()) {
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : " ") + name;
    TEVRA_WARN(log::targets::kStartup, "secrets.env sets variables that make programs run code",
               log::str("names", list));
    std::fputs(secrets_env_code_warning(path, names).c_str(), stderr);
  }
  // Every value of the file is a secret the logs and traces mask, applied or not.
  for (const auto& [name, value] : *parsed) base::register_known_secret(value);
  std::vector<std::string> applied;
  apply_secrets_env(*parsed, &applied);
  platform::set_secret_env_names(std::move(applied));
}

std::optional<std::string> SecretStore::lookup(std::string_view name) const {
  const auto it = entries_.find(std::string(name));
  // An absent name gives nothing, while a line `A=` gives an empty string.
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<const SecretStore> secret_store_from_file(const std::filesystem::path& path) {
  SecretsMap entries = secrets_env_or_empty(secrets_env_parse(path));
  for (const auto& [name, value] : entries) base::register_known_secret(value);
  return std::make_shared<const SecretStore>(std::move(entries));
}

std::shared_ptr<const SecretStore> load_secret_store() {
  const auto home = platform::home_dir();
  // Without a home folder the caller still gets a store, an empty one, and not a null pointer.
  if (!home) return std::make_shared<const SecretStore>();
  return secret_store_from_file(secrets_env_path(*home));
}

}  // namespace tevra::cli
