#include "core/config/config_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/base/utf8.h"
#include "core/config/config_reader.h"
#include "core/config/config_writer.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/platform/atomic_write.h"
#include "core/platform/os_error.h"
#include "core/platform/paths.h"

namespace tevra::config {

namespace detail {

std::expected<std::optional<std::string>, ConfigError> read_config_text(const std::filesystem::path& path) {
  auto io_error = [&](int code) {
    return std::unexpected(ConfigError::io(path.string(), platform::OsError{code, ""}.os_text()));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // Only a missing file (or missing folder) is "no configuration yet". A settings folder that
    // is a plain file is an error like any other: start-up must not run on a configuration it
    // made up while the user's one cannot be reached.
    if (err == ENOENT) return std::optional<std::string>();
    return io_error(err);
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return io_error(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!base::utf8_is_valid(text)) {
    return std::unexpected(ConfigError::io(path.string(), "stream did not contain valid UTF-8"));
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace detail

std::expected<std::filesystem::path, ConfigError> config_toml_path() {
  auto dir = platform::user_settings_dir();
  if (!dir) return std::unexpected(ConfigError::no_home());
  return *dir / "config.toml";
}

std::expected<std::optional<Config>, ConfigError> config_toml_read(const std::filesystem::path& path) {
  auto text = detail::read_config_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<Config>();
  auto config = config_from_toml(**text);
  if (!config) return std::unexpected(ConfigError::parse(path.string(), std::move(config.error())));
  return std::optional<Config>(std::move(*config));
}

std::expected<ConfigLock, ConfigError> ConfigLock::take(const std::filesystem::path& config_path) {
  std::filesystem::path folder = config_path.parent_path();
  if (folder.empty()) folder = ".";
  if (auto made = platform::ensure_private_dir(folder); !made) {
    return std::unexpected(ConfigError::io(folder.string(), made.error().os_text()));
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ConfigError::io(folder.string(), platform::last_os_error({}).os_text()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return ConfigLock(fd);
    const int err = errno;
    if ((err != EWOULDBLOCK && err != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return std::unexpected(ConfigError::io(
          folder.string(), err == EWOULDBLOCK ? std::string("another pavix kept config.toml locked for 10 s")
                                              : platform::OsError{err, {}}.os_text()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ConfigLock::~ConfigLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, ConfigError> config_toml_write(const std::filesystem::path& path, const Config& config,
                                                   std::span<const ConfigKeyPath> also_write) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    if (auto made = platform::ensure_private_dir(parent); !made) {
      return std::unexpected(ConfigError::io(parent.string(), made.error().os_text()));
    }
  }
  // A configuration that has no text is refused before the file is looked at.
  std::expected<std::string, std::string> text = config_serialize_toml(config);
  if (!text) return std::unexpected(ConfigError::serialize(std::move(text.error())));
  auto existing = detail::read_config_text(path);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) {
    // The user's file is changed in place or not at all: its comments, layout and the keys
    // pavix does not know are the user's. One that cannot be changed so is left as it is and
    // the error says what to change by hand.
    std::expected<std::string, ConfigEditRefusal> edited = std::unexpected(
        ConfigEditRefusal{{"", "does not read as a configuration"}, {}});
    if (auto tree = config_parse_value_tree(**existing)) {
      if (auto before = config_from_value_tree(*tree))
        edited = config_toml_edit(**existing, *before, config, also_write);
    }
    if (!edited) {
      TEVRA_WARN(log::targets::kConfig, "config.toml cannot be changed in place; left as it is",
                 log::str("path", path.string()));
      return std::unexpected(ConfigError::not_editable(path.string(), config_edit_refusal_text(edited.error())));
    }
    // A file that already says it all is left as it is: no start rewrites it.
    if (*edited == **existing) return {};
    // A file the user made read-only is theirs to change: the replace below would go through it
    // (and a user with every right, root, could write it anyway). No write bit at all, or no right
    // to write it, is read-only.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 &&
        ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(path.c_str(), W_OK) != 0)) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return std::unexpected(ConfigError::not_editable(
          path.string(), std::string("the file is read-only (mode ") + mode +
                             "), so pavix does not change it; it is left as it is. Make it writable, or make the "
                             "change by hand"));
    }
    text = std::move(*edited);
  }
  if (auto written = platform::atomic_write(path, *text); !written) {
    const auto& err = written.error();
    return std::unexpected(ConfigError::io(path.string(), err.code != 0 ? err.os_text() : err.to_string()));
  }
  return {};
}

}  // namespace tevra::config
