/*
 * Creates a private folder for an install and deletes it with its contents when the owning object
 * goes away. Ownership is the path itself: an empty path owns nothing, and moving empties the
 * source, so one object does the removal.
 */
#include "core/skills/install/temp_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/base/ids.h"
#include "core/platform/os_error.h"
#include "core/platform/paths.h"

namespace tevra::skills::install {

InstallTempDir::InstallTempDir(InstallTempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

InstallTempDir& InstallTempDir::operator=(InstallTempDir&& other) noexcept {
  if (this != &other) {
    // Takes over the current folder, which is deleted when this local leaves the scope.
    InstallTempDir old(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

InstallTempDir::~InstallTempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::expected<InstallTempDir, InstallError> make_install_temp_dir() {
  const std::filesystem::path base = platform::temp_dir();
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::filesystem::path candidate = base / ("pavix-install-" + base::uuid_v4().hyphenated());
    // mkdir() checks and creates in one step, failing if the name exists; mode 0700 admits only
    // the owner.
    if (::mkdir(candidate.c_str(), 0700) == 0) return InstallTempDir(std::move(candidate));
    // Only a name collision is worth another try with a new id.
    if (errno != EEXIST) {
      return std::unexpected(InstallError::fetch_failed("tempdir", platform::OsError{errno, {}}.os_text()));
    }
  }
  return std::unexpected(InstallError::fetch_failed("tempdir", "failed to allocate unique tempdir"));
}

}  // namespace tevra::skills::install
