/*
 * Finds, reads, writes and locks the plugins state file. A read gives the empty state when there
 * is no file, and a write makes the whole text before it replaces the file. Neither takes the
 * lock: a command that changes the state must call plugins_state_lock first and hold the result
 * until its write is done.
 */
#include "core/plugins/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/platform/atomic_write.h"
#include "core/platform/paths.h"

namespace tevra::plugins {
namespace {

constexpr std::chrono::milliseconds kLockWait{30000};

// The file's bytes; nullopt when it does not exist; the errno otherwise.
std::expected<std::optional<std::string>, int> read_bytes(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer should the path be a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Only a missing file counts as absent. A permission error, say, is reported, so a caller does
    // not take the state for empty and write over it.
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(errno);
  }
  std::string bytes;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      return std::unexpected(code);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace

fs::path plugins_dir(const fs::path& home) {
  if (auto base = platform::env_nonempty("TEVRA_HOME")) return fs::path(*base) / "plugins";
  return home / ".pavix" / "plugins";
}

fs::path plugins_state_path(const fs::path& home) { return plugins_dir(home) / "config.json"; }

std::expected<PluginsState, PluginError> plugins_state_read(const fs::path& home) {
  fs::path path = plugins_state_path(home);
  auto bytes = read_bytes(path);
  if (!bytes) return std::unexpected(PluginError::io_errno(path, bytes.error()));
  // A file of zero bytes is not this case: its empty text goes on to the JSON reader.
  if (!*bytes) return PluginsState{};
  auto state = json::read_json_text<PluginsState>(**bytes);
  if (!state) return std::unexpected(PluginError::state(path, state.error().to_string()));
  return std::move(*state);
}

std::expected<std::string, PluginError> plugins_state_text(const PluginsState& state, const fs::path& state_path) {
  auto doc = json::to_ordered_json(state);
  if (!doc) return std::unexpected(PluginError::state(state_path, doc.error().to_string()));
  // A string that is not valid UTF-8, such as a path, is written with replacement characters; the
  // default handler would throw.
  return doc->dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<void, PluginError> plugins_state_write(const PluginsState& state, const fs::path& home) {
  fs::path dir = plugins_dir(home);
  fs::path path = dir / "config.json";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(PluginError::io_errno(dir, ec.value()));
  auto text = plugins_state_text(state, path);
  if (!text) return std::unexpected(std::move(text.error()));
  // Written beside the file and renamed over it rather than in place: an interrupted write
  // must not cut the file and make every later start load no installed plugin.
  auto written = platform::atomic_write(path, *text);
  if (!written) return std::unexpected(PluginError::io(path, written.error().os_text()));
  return {};
}

std::expected<platform::LockFile, PluginError> plugins_state_lock(const fs::path& home) {
  fs::path dir = plugins_dir(home);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(PluginError::io_errno(dir, ec.value()));
  // A file of its own, because each write renames a new file over config.json and a lock on that
  // one would stay with the replaced file.
  fs::path lock = dir / ".config.json.lock";
  auto held = platform::LockFile::acquire(lock, kLockWait);
  if (!held) return std::unexpected(PluginError::io(lock, held.error().to_string()));
  return std::move(*held);
}

}  // namespace tevra::plugins
