// The global excludes file: where git's configuration puts it, read the way git reads it.
#include "core/tools/search/walk_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/platform/paths.h"

namespace tevra::tools::search::walk {

// Works out which path holds git's global ignore patterns, without checking that the file exists.
// `global_excludes_path` picks the configuration folder, has each git configuration file scanned
// line by line for the setting, and falls back on the default name in that folder.
// `read_small_file` supplies the text of those files and gives nullopt for a path that cannot be
// opened or is no regular file, which the scan treats as not setting it.
std::optional<std::string> read_small_file(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the check on the
  // open descriptor then turns it away.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fd);
  return out;
}

namespace {

std::optional<std::string> home_text() {
  if (auto h = platform::home_dir()) return h->string();
  return std::nullopt;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, which a plain char above 127 can be,
  // hence the unsigned cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// `core.excludesFile` from one git configuration file, when it sets it.
std::optional<std::string> excludes_file_from_config(const std::string& path) {
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  std::optional<std::string> found;
  std::string section;
  std::istringstream in(*text);
  std::string raw;
  while (std::getline(in, raw)) {
    std::string_view line = raw;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      auto close = line.find(']');
      std::string_view name = line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
      if (auto sp = name.find_first_of(" \t"); sp != std::string_view::npos) name = name.substr(0, sp);
      // Section names compare without regard to case, so "[Core]" becomes "core".
      section = lower_ascii(name);
      continue;
    }
    if (section != "core") continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.remove_suffix(1);
    if (lower_ascii(key) != "excludesfile") continue;
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    std::string v(value);
    if (v.starts_with("~/")) {
      // Dropping just the "~" keeps the slash: "~/x" with home "/h" gives "/h/x". Without a known
      // home the value stays as written.
      if (auto h = home_text()) v = *h + v.substr(1);
    }
    // The scan goes on after a hit, so the last setting in the file wins.
    found = v;
  }
  return found;
}

}  // namespace

std::optional<fs::path> global_excludes_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const auto home = home_text();
  std::optional<std::string> config_dir;
  // An empty XDG_CONFIG_HOME counts as unset.
  if (xdg && *xdg) {
    config_dir = std::string(xdg);
  } else if (home) {
    config_dir = *home + "/.config";
  }
  std::optional<std::string> configured;
  if (config_dir) {
    if (auto v = excludes_file_from_config(*config_dir + "/git/config")) configured = v;
  }
  if (home) {
    // Read second so that its setting replaces the one from git/config; swapping the two would
    // reverse which file wins.
    if (auto v = excludes_file_from_config(*home + "/.gitconfig")) configured = v;
  }
  if (configured) return fs::path(*configured);
  // The default applies only when neither file set a path.
  if (config_dir) return fs::path(*config_dir + "/git/ignore");
  return std::nullopt;
}

}  // namespace tevra::tools::search::walk
