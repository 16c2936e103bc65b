#include "core/platform/model_path.h"

#include <vector>

#include "core/platform/paths.h"

namespace tevra::platform {

std::string normalize_lexically(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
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

}  // namespace tevra::platform
