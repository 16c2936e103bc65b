#include "core/platform/atomic_write.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "core/platform/platform_internal.h"

namespace tevra::platform {

namespace {

constexpr std::size_t kNameMax = 255;

std::string random_hex() {
  std::uint64_t value = 0;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    // Uniqueness, not secrecy, is what matters: O_EXCL catches any collision.
    value = static_cast<std::uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull ^
            static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&value)) ^
            static_cast<std::uint64_t>(time(nullptr));
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[value & 0xf];
    value >>= 4;
  }
  return out;
}

std::string temp_name_for(const std::string& name) {
  const std::string suffix = ".tmp." + random_hex();
  // Keep the temporary name within NAME_MAX even for a long target name.
  const std::size_t room = kNameMax - 1 - suffix.size();
  return "." + name.substr(0, room) + suffix;
}

}  // namespace

std::expected<std::filesystem::path, OsError> resolve_write_target(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st{};
    if (lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;  // a new file (or the end of a dangling link)
      return std::unexpected(last_os_error("cannot inspect " + current.string()));
    }
    if (!S_ISLNK(st.st_mode)) return current;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(last_os_error("cannot read link " + current.string()));
    target.resize(static_cast<std::size_t>(n));
    std::filesystem::path next(target);
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return std::unexpected(OsError{ELOOP, "cannot follow links from " + path.string()});
}

std::expected<void, OsError> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                          const AtomicWriteOptions& options) {
  auto resolved = resolve_write_target(path);
  if (!resolved) return std::unexpected(resolved.error());
  const std::filesystem::path target = *resolved;

  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(OsError{EISDIR, "cannot write " + path.string()});
  }

  mode_t mode = options.new_file_mode;
  struct stat existing{};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists) {
    if (S_ISDIR(existing.st_mode)) return std::unexpected(OsError{EISDIR, "cannot write " + target.string()});
    // Renaming over a device or a FIFO would swap the node itself for a plain file.
    if (!S_ISREG(existing.st_mode)) {
      return std::unexpected(OsError{0, "cannot replace " + target.string() + ": not a regular file"});
    }
    mode = existing.st_mode & 07777;
  } else if (errno != ENOENT) {
    return std::unexpected(last_os_error("cannot inspect " + target.string()));
  }

  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = folder / temp_name_for(name);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      return std::unexpected(last_os_error("cannot create temporary file " + temp.string()));
    }
  }
  if (fd < 0) return std::unexpected(OsError{EEXIST, "cannot create temporary file in " + folder.string()});

  auto fail = [&](std::string what) -> std::expected<void, OsError> {
    OsError error = last_os_error(std::move(what));
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };

  if (!write_all(fd, bytes)) return fail("cannot write " + temp.string());
  if (exists && (existing.st_uid != geteuid() || existing.st_gid != getegid())) {
    // Keep the owner when we are allowed to (e.g. root editing a user's file); otherwise the
    // new file is ours, as any rewrite by this user would be.
    [[maybe_unused]] int ignored = ::fchown(fd, existing.st_uid, existing.st_gid);
  }
  // After fchown, which can clear set-id bits.
  if (::fchmod(fd, mode) != 0) return fail("cannot set the mode of " + temp.string());
  if (::fsync(fd) != 0) return fail("cannot sync " + temp.string());
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("cannot close " + temp.string());

  if (options.before_rename) options.before_rename(temp);

  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return fail("cannot rename " + temp.string() + " to " + target.string());
  }

  // Make the rename itself durable. Best effort: the new contents are already in place, and some
  // file systems refuse to sync a folder, so a failure here must not report the write as failed.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace tevra::platform
