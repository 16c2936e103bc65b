/*
 * Finds the commit HEAD stands for by reading a repository's files directly. git_head_resolve
 * first settles which folder holds HEAD, then tries the named ref as a loose file there, as a
 * loose file in the shared folder, and last as a line of packed-refs. A failed lookup ends in
 * nullopt and carries no reason.
 */
#include "core/agent/workspace/git.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "core/base/utf8.h"

namespace tevra::agent::workspace {

namespace {

// An empty file gives an empty string, not nullopt; a folder or a missing path gives nullopt.
std::optional<std::string> read_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buf.str();
}

std::string trimmed(std::string_view s) { return std::string(base::trim_ws(s)); }

// A ref name from HEAD must stay inside the git folder: "../" or an absolute name would read
// files elsewhere.
bool safe_ref_name(std::string_view ref) {
  if (ref.empty() || ref.front() == '/') return false;
  // Whole path components are compared, so refs/heads/a..b passes while refs/../x is refused.
  for (const auto& part : fs::path(ref)) {
    if (part == "..") return false;
  }
  return true;
}

std::optional<std::string> read_ref(const fs::path& dir, std::string_view ref) {
  auto text = read_text(dir / fs::path(ref));
  if (!text) return std::nullopt;
  return trimmed(*text);
}

}  // namespace

std::optional<std::string> git_head_resolve(const fs::path& dir) {
  std::error_code ec;
  const fs::path dot_git = dir / ".git";
  fs::path git_dir;
  if (fs::is_directory(dot_git, ec)) {
    git_dir = dot_git;
  } else if (fs::exists(dot_git, ec)) {
    auto text = read_text(dot_git);
    if (!text) return std::nullopt;
    const std::string_view first_line = std::string_view(*text).substr(0, text->find('\n'));
    if (!first_line.starts_with("gitdir: ")) return std::nullopt;
    const fs::path target = trimmed(first_line.substr(8));
    git_dir = target.is_absolute() ? target : dir / target;
  } else {
    return std::nullopt;
  }

  auto head = read_text(git_dir / "HEAD");
  if (!head) return std::nullopt;
  const std::string content = trimmed(*head);
  if (!content.starts_with("ref: ")) return content;
  const std::string ref = trimmed(std::string_view(content).substr(5));
  if (!safe_ref_name(ref)) return std::nullopt;
  if (auto v = read_ref(git_dir, ref)) return v;

  // A linked worktree has its own HEAD but shares its branches, and commondir leads to them;
  // without that file the shared folder is git_dir itself.
  fs::path common = git_dir;
  if (auto c = read_text(git_dir / "commondir")) {
    const fs::path p = trimmed(*c);
    common = p.is_absolute() ? p : git_dir / p;
  }
  if (auto v = read_ref(common, ref)) return v;

  auto packed = read_text(common / "packed-refs");
  if (!packed) return std::nullopt;
  std::istringstream lines(*packed);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string t = trimmed(line);
    // The header starts with # and peeled tag lines with ^; neither names a ref.
    if (t.empty() || t.front() == '#' || t.front() == '^') continue;
    const std::size_t space = t.find(' ');
    if (space == std::string::npos) continue;
    if (std::string_view(t).substr(space + 1) == ref) return t.substr(0, space);
  }
  return std::nullopt;
}

}  // namespace tevra::agent::workspace
