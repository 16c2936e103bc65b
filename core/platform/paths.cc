/*
 * Works out where folders are, from environment variables first and fixed or system-provided
 * fallbacks second, and creates private folders. The environment is read afresh on each call, so a
 * changed variable shows at the next one. Lookups answer absence with an empty optional or a
 * fallback, while the functions that create folders return an OsError.
 */
#include "core/platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tevra::platform {

std::optional<std::string> env_nonempty(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> home_dir() {
  if (auto home = env_nonempty("HOME")) return std::filesystem::path(*home);

  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // Too small a buffer is doubled and retried: 4096 bytes reach the 1 MiB bound after eight
    // doublings, and ERANGE there ends as "no home folder".
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return std::nullopt;
    }
    // pw_dir points into `buffer`, so the text is copied into the path before the buffer goes
    // away.
    return std::filesystem::path(found->pw_dir);
  }
}

std::filesystem::path temp_dir() {
  if (auto tmp = env_nonempty("TMPDIR")) return std::filesystem::path(*tmp);
  return std::filesystem::path("/tmp");
}

std::optional<std::filesystem::path> user_settings_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".pavix";
}

std::filesystem::path dir_from_env(const char* override_var, const std::filesystem::path& fallback) {
  if (auto value = env_nonempty(override_var)) return std::filesystem::path(*value);
  return fallback;
}

std::expected<void, OsError> ensure_private_dir(const std::filesystem::path& path) {
  if (path.empty()) return std::unexpected(OsError{ENOENT, "cannot create a folder with an empty path"});

  // Walk from the outermost component inwards so every folder we make gets 0700, not just the
  // last one (create_directories would use the default mode for the parents).
  std::filesystem::path current;
  for (const auto& part : path) {
    current /= part;
    // Creating first and checking afterwards means a folder made by another process in between
    // counts as existing.
    if (mkdir(current.c_str(), 0700) == 0) continue;
    // Saved at once: the stat calls below may overwrite errno.
    int err = errno;
    if (err == EEXIST) {
      struct stat st {};
      if (stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return std::unexpected(OsError{ENOTDIR, "cannot create folder " + current.string()});
    }
    // Some components (like "/" or a parent we may not write to but that exists) fail with other
    // errors; only fail when the component really is missing.
    struct stat st {};
    if (stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(OsError{err, "cannot create folder " + current.string()});
  }
  return {};
}

std::expected<std::filesystem::path, OsError> make_private_temp_dir(std::string_view prefix) {
  std::string pattern = (temp_dir() / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X's inside `pattern`, which holds the real name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    // Braced initialisers run left to right, so errno is read before the message text is built.
    return std::unexpected(OsError{errno, "cannot create a folder under " + temp_dir().string()});
  }
  return std::filesystem::path(pattern);
}

}  // namespace tevra::platform
