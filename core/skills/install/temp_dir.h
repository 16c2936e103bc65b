// The "pavix-install-<uuid>" folder of one download, unpacking or installation, and the guard
// that deletes it with everything under it, on success, failure and abandonment alike.
#pragma once

#include <expected>
#include <filesystem>

#include "core/skills/install/install_error.h"

namespace tevra::skills::install {

class InstallTempDir {
 public:
  explicit InstallTempDir(std::filesystem::path path) : path_(std::move(path)) {}
  InstallTempDir(InstallTempDir&& other) noexcept;
  InstallTempDir& operator=(InstallTempDir&& other) noexcept;
  InstallTempDir(const InstallTempDir&) = delete;
  InstallTempDir& operator=(const InstallTempDir&) = delete;
  // Deletes the folder (links inside are removed, never followed); errors are ignored.
  ~InstallTempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A new private (0700) folder "pavix-install-<uuid v4>" in the temp folder; up to 16 names are
// tried. Failures are kFetchFailed with the stage "tempdir".
std::expected<InstallTempDir, InstallError> make_install_temp_dir();

}  // namespace tevra::skills::install
