// config.toml on disk: where it lives, reading it without healing, and replacing it whole.
// Start-up, the loader and the subcommands that show or change the model use these.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>

#include "core/config/config.h"
#include "core/config/config_edit.h"
#include "core/config/config_error.h"

namespace tevra::config {

// <home>/.pavix/config.toml; NoHome when there is no home folder. No variable moves it other
// than the ones that move the home folder itself.
std::expected<std::filesystem::path, ConfigError> config_toml_path();

// The Config in the file; nullopt when the file (or its folder) does not exist; Io when it
// cannot be read or is not UTF-8; Parse when it is not TOML or does not form a Config.
std::expected<std::optional<Config>, ConfigError> config_toml_read(const std::filesystem::path& path);

// Creates the missing folders (0700) and writes the file atomically (0600 when new, mode kept
// otherwise; a link is written through). A missing file is written whole from `config`. An
// existing one is changed in place (config_toml_edit): only the keys that differ, and the keys of
// `also_write` it lacks, are written, the rest of its text kept; it is not written at all when
// nothing differs. A file that cannot be changed so is left as it is: NotEditable, whose text
// says what to change by hand; so is a file its owner made read-only (no write permission for
// the user), whose text names it. On any failure the earlier file stays as it was and no temporary
// file is left.
std::expected<void, ConfigError> config_toml_write(const std::filesystem::path& path, const Config& config,
                                                   std::span<const ConfigKeyPath> also_write = {});

// Held by every process that reads config.toml to change it, from its read to its write: an
// advisory lock on the folder that holds it (no file is left beside it). Two commands that change
// the file at once then each change what the other wrote, instead of the later one putting back
// what it read before the earlier one's change. Waits up to 10 s for another holder; Io when it
// cannot be had (the folder is missing and cannot be made, or another holder kept it).
class ConfigLock {
 public:
  static std::expected<ConfigLock, ConfigError> take(const std::filesystem::path& config_path);
  ConfigLock(ConfigLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ConfigLock& operator=(ConfigLock&&) = delete;
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;
  ~ConfigLock();

 private:
  explicit ConfigLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

namespace detail {
// The whole file as UTF-8 text; nullopt when it is not found (a missing or non-folder parent
// counts as not found).
std::expected<std::optional<std::string>, ConfigError> read_config_text(const std::filesystem::path& path);
}  // namespace detail

}  // namespace tevra::config
