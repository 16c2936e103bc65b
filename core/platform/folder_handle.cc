#include "core/platform/folder_handle.h"

#include <fcntl.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "core/platform/model_path.h"

namespace tevra::platform {

namespace {

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  return text;
}

OsError link_refused(const std::filesystem::path& shown) {
  return OsError{ELOOP, "refusing to follow the link " + shown.string()};
}

// Why an O_NOFOLLOW open of one component failed: a link gets the refusal text (ELOOP is what
// such an open reports for a link and nothing else), anything else the OS error.
OsError open_failure(int code, const std::filesystem::path& shown, std::string_view what) {
  if (code == ELOOP) return link_refused(shown);
  return OsError{code, std::string(what) + " " + shown.string()};
}

// Opens the folder `name` of `dir` without following a link. The entry is opened as it is (a
// link yields a handle on the link itself) and then judged by that handle, so what is judged is
// what was opened, however the name changes meanwhile. -1 with errno set on failure.
int open_folder_at(int dir, const std::string& name) {
  int fd = ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  int code = 0;
  if (::fstat(fd, &st) != 0) {
    code = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    code = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
  }
  if (code == 0) return fd;
  ::close(fd);
  errno = code;
  return -1;
}

}  // namespace

std::expected<UniqueFd, OsError> open_folder_below(const std::filesystem::path& root,
                                                   const std::filesystem::path& folder,
                                                   const OpenBelowOptions& options) {
  const std::string_view root_text = without_trailing_slashes(root.native());
  const std::string_view folder_text = without_trailing_slashes(folder.native());
  if (root_text.empty() || root_text.front() != '/' || folder_text.empty() || folder_text.front() != '/') {
    return std::unexpected(OsError{EINVAL, "not an absolute folder: " + folder.string()});
  }
  std::string_view below;
  if (folder_text == root_text) {
    below = {};
  } else if (root_text == "/") {
    below = folder_text.substr(1);
  } else if (folder_text.starts_with(root_text) && folder_text[root_text.size()] == '/') {
    below = folder_text.substr(root_text.size() + 1);
  } else {
    return std::unexpected(OsError{EINVAL, folder.string() + " is not below " + root.string()});
  }
  const std::vector<std::string> names = path_components(below);
  for (const auto& name : names) {
    if (name == "." || name == "..") {
      return std::unexpected(OsError{EINVAL, "not a plain folder path: " + folder.string()});
    }
  }

  UniqueFd current(::open(std::string(root_text).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current) return std::unexpected(last_os_error("cannot open folder " + std::string(root_text)));
  std::filesystem::path shown{std::string(root_text)};
  for (const auto& name : names) {
    shown /= name;
    int fd = open_folder_at(current.get(), name);
    if (fd < 0 && errno == ENOENT && options.create_missing) {
      if (::mkdirat(current.get(), name.c_str(), options.folder_mode) != 0 && errno != EEXIST) {
        return std::unexpected(last_os_error("cannot create folder " + shown.string()));
      }
      // Whatever stands there now (ours, or another process's folder or link) is opened by the
      // same rule.
      fd = open_folder_at(current.get(), name);
    }
    if (fd < 0) return std::unexpected(open_failure(errno, shown, "cannot open folder"));
    current.reset(fd);
  }
  return current;
}

std::expected<struct stat, OsError> stat_at(int dir, const std::string& name, const std::filesystem::path& shown) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(last_os_error("cannot inspect " + shown.string()));
  }
  return st;
}

std::expected<std::pair<UniqueFd, struct stat>, OsError> open_read_at(int dir, const std::string& name,
                                                                      const std::filesystem::path& shown) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(open_failure(errno, shown, "cannot open"));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error("cannot inspect " + shown.string()));
  if (S_ISREG(st.st_mode)) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return std::pair<UniqueFd, struct stat>(std::move(fd), st);
}

}  // namespace tevra::platform
