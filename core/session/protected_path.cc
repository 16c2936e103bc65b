/*
 * Judges a path by matching its components against fixed lists of folders, the system ones first
 * and then those under the user's home. A relative path is joined to the current folder
 * beforehand.
 */
#include "core/session/protected_path.h"

#include <unistd.h>

#include "core/platform/paths.h"

namespace tevra::session {

namespace {

namespace fs = std::filesystem;

// True when every component of `prefix` starts `path`, compared component by component.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (const fs::path& part : prefix) {
    if (part.empty()) continue;  // a trailing separator
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

std::optional<fs::path> current_dir() {
  std::string buf(4096, '\0');
  // Doubles the buffer while the folder's name does not fit, from 4096 bytes up to 2 MiB; other
  // errors give up at once.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
  // Cuts at the terminator, or the unused zero bytes would become part of the path.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return fs::path(buf);
}

}  // namespace

std::optional<std::string> dangerous_dir_reason(const fs::path& path) {
  fs::path abs = path;
  if (!abs.is_absolute()) {
    auto cwd = current_dir();
    if (!cwd) return std::nullopt;
    abs = *cwd / path;
  }
  for (const char* root : {"/etc", "/usr", "/bin", "/sbin", "/System"}) {
    if (starts_with_components(abs, root)) return "system directory";
  }
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  for (const char* dir : {".ssh", ".gnupg", ".aws"}) {
    if (starts_with_components(abs, *home / dir)) return "sensitive home directory";
  }
  return std::nullopt;
}

}  // namespace tevra::session
