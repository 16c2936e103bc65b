#include "core/platform/atomic_write.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include "core/platform/file_guard.h"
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

std::atomic<bool (*)(const std::filesystem::path&)> g_keeps_other_names{nullptr};

// Writes `bytes` into the file `name` itself, keeping its identity (and so its other names).
std::expected<struct stat, OsError> write_in_place(int dir, const std::string& name, std::string_view bytes,
                                                   const std::filesystem::path& shown) {
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error("cannot open " + shown.string()));
  struct stat written {};
  const bool ok = write_all(fd, bytes) && ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 && ::fsync(fd) == 0 &&
                  ::fstat(fd, &written) == 0;
  OsError error = ok ? OsError{} : last_os_error("cannot write " + shown.string());
  ::close(fd);
  if (!ok) return std::unexpected(std::move(error));
  return written;
}

}  // namespace

void set_keep_other_names(bool (*keeps)(const std::filesystem::path& path)) { g_keeps_other_names = keeps; }

std::expected<std::filesystem::path, OsError> resolve_write_target(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st {};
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

std::expected<struct stat, OsError> atomic_write_at(int dir, const std::string& name, std::string_view bytes,
                                                    const AtomicWriteOptions& options,
                                                    const std::filesystem::path& shown_folder) {
  const std::filesystem::path shown = shown_folder / name;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return std::unexpected(OsError{EISDIR, "cannot write " + shown.string()});
  }

  mode_t mode = options.new_file_mode;
  struct stat existing {};
  const bool exists = ::fstatat(dir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists) {
    if (S_ISDIR(existing.st_mode)) return std::unexpected(OsError{EISDIR, "cannot write " + shown.string()});
    // Renaming over a link would replace the link, not write where it leads; a caller that wants
    // links followed resolves them first.
    if (S_ISLNK(existing.st_mode)) {
      return std::unexpected(OsError{ELOOP, "refusing to follow the link " + shown.string()});
    }
    // Renaming over a device or a FIFO would swap the node itself for a plain file.
    if (!S_ISREG(existing.st_mode)) {
      return std::unexpected(OsError{0, "cannot replace " + shown.string() + ": not a regular file"});
    }
    mode = existing.st_mode & 07777;
  } else if (errno != ENOENT) {
    return std::unexpected(last_os_error("cannot inspect " + shown.string()));
  }

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = temp_name_for(name);
    fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      return std::unexpected(last_os_error("cannot create temporary file " + (shown_folder / temp).string()));
    }
  }
  if (fd < 0) return std::unexpected(OsError{EEXIST, "cannot create temporary file in " + shown_folder.string()});
  const std::filesystem::path temp_shown = shown_folder / temp;

  auto fail = [&](std::string what) -> std::expected<struct stat, OsError> {
    OsError error = last_os_error(std::move(what));
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir, temp.c_str(), 0);
    return std::unexpected(std::move(error));
  };

  if (!write_all(fd, bytes)) return fail("cannot write " + temp_shown.string());
  if (exists && (existing.st_uid != geteuid() || existing.st_gid != getegid())) {
    // Keep the owner when we are allowed to (e.g. root editing a user's file); otherwise the
    // new file is ours, as any rewrite by this user would be.
    [[maybe_unused]] int ignored = ::fchown(fd, existing.st_uid, existing.st_gid);
  }
  // After fchown, which can clear set-id bits.
  if (::fchmod(fd, mode) != 0) return fail("cannot set the mode of " + temp_shown.string());
  if (::fsync(fd) != 0) return fail("cannot sync " + temp_shown.string());
  // The rename keeps the inode, its size and its modification time: this is what the target
  // holds afterwards.
  struct stat written {};
  if (::fstat(fd, &written) != 0) return fail("cannot inspect " + temp_shown.string());
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("cannot close " + temp_shown.string());

  if (options.before_rename) options.before_rename(temp_shown);

  auto* keeps = g_keeps_other_names.load();
  if (exists && existing.st_nlink > 1 && keeps != nullptr && keeps(shown)) {
    // Another name of a key file stays that key file: the contents go into the file itself.
    auto in_place = write_in_place(dir, name, bytes, shown);
    if (!in_place) return std::unexpected(in_place.error());
    ::unlinkat(dir, temp.c_str(), 0);
    written = *in_place;
  } else if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    return fail("cannot rename " + temp_shown.string() + " to " + shown.string());
  }

  // A file a watch guards is good as this process wrote it, and the record of what the files
  // that hold the rules held learns of it.
  {
    std::string folder(4096, '\0');
    const std::string fd_link = "/proc/self/fd/" + std::to_string(dir);
    const ssize_t n = ::readlink(fd_link.c_str(), folder.data(), folder.size());
    if (n > 0) {
      folder.resize(static_cast<std::size_t>(n));
      note_own_write(std::filesystem::path(folder) / name);
    }
  }

  // Make the rename itself durable. Best effort: the new contents are already in place, and some
  // file systems refuse to sync a folder, so a failure here must not report the write as failed.
  // The handle may be an O_PATH one, which cannot be synced itself.
  int sync_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (sync_fd >= 0) {
    ::fsync(sync_fd);
    ::close(sync_fd);
  }
  return written;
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
  const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(last_os_error("cannot open folder " + folder.string()));
  auto written = atomic_write_at(dir, name, bytes, options, target.parent_path());
  ::close(dir);
  if (!written) return std::unexpected(written.error());
  return {};
}

}  // namespace tevra::platform
