#include "core/config/config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

namespace {

// The file's text, and that text changed in place to read as `config`; none when there is no
// such file, it does not read as a configuration, or it cannot be edited so.
struct InPlace {
  std::string original;
  std::string edited;
};
std::optional<InPlace> edit_in_place(const std::filesystem::path& path, const Config& config,
                                     std::span<const ConfigKeyPath> also_write) {
  auto existing = detail::read_config_text(path);
  if (!existing || !*existing) return std::nullopt;
  auto tree = config_parse_value_tree(**existing);
  if (!tree) return std::nullopt;
  auto before = config_from_value_tree(*tree);
  if (!before) return std::nullopt;
  auto edited = config_toml_edit(**existing, *before, config, also_write);
  if (!edited) {
    TEVRA_WARN(log::targets::kConfig, "config.toml cannot be changed in place; writing it whole",
               log::str("path", path.string()));
    return std::nullopt;
  }
  return InPlace{std::move(**existing), std::move(*edited)};
}

}  // namespace

std::expected<void, ConfigError> config_toml_write(const std::filesystem::path& path, const Config& config,
                                                   std::span<const ConfigKeyPath> also_write) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    if (auto made = platform::ensure_private_dir(parent); !made) {
      return std::unexpected(ConfigError::io(parent.string(), made.error().os_text()));
    }
  }
  std::expected<std::string, std::string> text = std::unexpected(std::string());
  if (auto in_place = edit_in_place(path, config, also_write)) {
    // A file that already says it all is left as it is: no start rewrites it.
    if (in_place->edited == in_place->original) return {};
    text = std::move(in_place->edited);
  } else {
    text = config_serialize_toml(config);
  }
  if (!text) return std::unexpected(ConfigError::serialize(std::move(text.error())));
  if (auto written = platform::atomic_write(path, *text); !written) {
    const auto& err = written.error();
    return std::unexpected(ConfigError::io(path.string(), err.code != 0 ? err.os_text() : err.to_string()));
  }
  return {};
}

}  // namespace tevra::config
