/*
 * Reduces path text to one canonical spelling, by characters alone or with the disk consulted for
 * symbolic links. Joining text onto a base and the fallbacks of the link walk both end in the same
 * lexical fold. The disk-aware walks grow an absolute `current` from "/" one component at a time,
 * so a ".." has a finished prefix to climb from. Nothing is cached between calls: an answer that
 * read links describes the disk at that moment.
 */
#include "core/platform/model_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "core/platform/paths.h"
#include "core/platform/platform_internal.h"

namespace tevra::platform {

std::string normalize_lexically(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // `<=` lets the scan take the empty piece after a trailing slash; with no slash left, `end` is
  // the size and `pos` passes it, which ends the loop.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." is an unresolved climb, so a further one may not cancel it: "a/../../b" pushes
      // and pops "a", keeps the second ".." and gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);  // nothing left to climb out of in a relative path: keep it
      }
      continue;  // at "/" a ".." stays at "/"
    }
    parts.push_back(part);
  }

  std::string out;
  if (absolute) out = "/";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

std::filesystem::path resolve_tool_path(const std::filesystem::path& base, std::string_view text,
                                        const std::optional<std::filesystem::path>& home) {
  text = text.substr(0, text.find('\0'));
  std::string joined;
  if (home && (text == "~" || text.starts_with("~/"))) {
    // Only the current user's "~": "~alice/x" is an ordinary relative name, not a lookup.
    joined = home->native();
    joined += '/';
    // Dropping the "~" leaves "" or "/x", so the join can hold a doubled or trailing slash that
    // the final fold removes.
    joined += text.substr(1);
  } else if (!text.empty() && text.front() == '/') {
    joined = text;
  } else {
    joined = base.native();
    joined += '/';
    joined += text;
  }
  return std::filesystem::path(normalize_lexically(joined));
}

std::filesystem::path resolve_tool_path(const std::filesystem::path& base, std::string_view text) {
  return resolve_tool_path(base, text, home_dir());
}

std::string relative_display_path(std::string_view path, std::string_view cwd) {
  while (!cwd.empty() && cwd.back() == '/') cwd.remove_suffix(1);
  if (path == cwd) return ".";
  if (path.starts_with(cwd) && path.size() > cwd.size() && path[cwd.size()] == '/') {
    return std::string(path.substr(cwd.size() + 1));
  }
  return std::string(path);
}

bool path_within(std::string_view path, std::string_view root) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  if (root.empty()) return !path.empty() && path.front() == '/';
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

std::vector<std::string> path_components(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) out.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

namespace {

// Needs an absolute path without a trailing slash: "/a/b" is cut to "/a", while "/a" keeps one
// character so the root slash survives.
void pop_component(std::string& path) {
  if (path == "/") return;
  std::size_t slash = path.rfind('/');
  path.resize(slash == 0 ? 1 : slash);
}

void push_component(std::string& path, std::string_view name) {
  if (path.back() != '/') path += '/';
  path += name;
}

}  // namespace

std::string normalize_as_opened(std::string_view path) {
  path = path.substr(0, path.find('\0'));
  if (path.empty() || path.front() != '/') return normalize_lexically(path);
  std::string current = "/";
  for (const std::string& name : path_components(path)) {
    if (name == ".") continue;
    if (name != "..") {
      push_component(current, name);
      continue;
    }
    struct stat st {};
    if (current != "/" && ::lstat(current.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::error_code ec;
      // canonical follows the whole chain of links. When it fails, as on a dangling link,
      // `current` stays as written and the pop removes the link's own name.
      const std::filesystem::path real = std::filesystem::canonical(current, ec);
      if (!ec) current = real.string();
    }
    pop_component(current);
  }
  return current;
}

std::filesystem::path resolve_links_allow_missing(const std::filesystem::path& path) {
  std::string start = path.native();
  start = start.substr(0, start.find('\0'));
  if (start.empty() || start.front() != '/') {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return std::filesystem::path(normalize_lexically(start));
    start = cwd.native() + "/" + start;
  }
  // Work still to do, front first. A link's target is spliced in ahead of the rest, so a target
  // that holds links or ".." gets the same treatment as the input.
  std::deque<std::string> pending;
  for (auto& c : path_components(start)) pending.push_back(std::move(c));

  std::string current = "/";
  bool missing = false;  // once a component is absent, nothing below it can exist either
  int hops = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      pop_component(current);
      continue;
    }
    std::string candidate = current;
    push_component(candidate, name);
    if (missing) {
      current = std::move(candidate);
      continue;
    }
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) {
      // Absent, or not reachable (ENOTDIR, EACCES): a write would be judged here, as written.
      missing = true;
      current = std::move(candidate);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      current = std::move(candidate);
      continue;
    }
    // The count covers the whole walk, not one link: the 41st link gives up, which is how a loop
    // ends.
    if (++hops > kMaxLinkHops) return std::filesystem::path(normalize_lexically(start));
    // Some links, such as those under /proc, report size 0; they get 256 bytes.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
    if (n <= 0) return std::filesystem::path(normalize_lexically(start));
    target.resize(static_cast<std::size_t>(n));
    // `current` is still the folder holding the link, the right start for a relative target; an
    // absolute one starts over at "/".
    if (target.front() == '/') current = "/";
    auto parts = path_components(target);
    pending.insert(pending.begin(), parts.begin(), parts.end());
  }
  return std::filesystem::path(current);
}

}  // namespace tevra::platform
