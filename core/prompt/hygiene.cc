/*
 * Compares two snapshots of git status and reports paths that are dirty only in the later one and
 * that no file tool accounts for. A baseline stores the repository root and the paths already
 * dirty; the later step parses a fresh status, skips those paths and matches the rest against the
 * resolved written paths. The variants that run git themselves only fetch the root and status text
 * and pass them to the ones that work on text. Any git failure yields no baseline or no findings
 * rather than an error.
 */
#include "core/prompt/hygiene.h"

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/platform/git_process.h"
#include "core/platform/model_path.h"
#include "core/platform/process.h"

namespace tevra::prompt {

std::optional<std::string> run_git_in(const fs::path& folder, std::string_view a, std::string_view b) {
  const std::vector<std::string> args{"-C", folder.native(), std::string(a), std::string(b)};
  auto run = platform::run_own_git(args);
  if (!run || !run->status || !run->status->success()) return std::nullopt;
  if (!base::utf8_is_valid(run->captured.out)) return std::nullopt;
  return std::move(run->captured.out);
}

std::string unquote_git_path(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      default:
        if (c >= '0' && c <= '7') {
          int v = c - '0';
          // Takes at most three octal digits in total, so a digit that follows a full escape stays
          // text. `\303` gives 3*64 + 0*8 + 3 = 195, the byte 0xC3; a multi-byte character is
          // rebuilt from several such escapes.
          for (int k = 0; k < 2 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++k)
            v = v * 8 + (s[++i] - '0');
          // Three digits can reach 511, so only the low eight bits are kept.
          out += static_cast<char>(v & 0xff);
        } else {
          // An unknown escape keeps its backslash, so nothing is lost from the name.
          out += '\\';
          out += c;
        }
    }
  }
  return out;
}

std::vector<GitStatusEntry> parse_git_status_lines(std::string_view text) {
  std::vector<GitStatusEntry> out;
  for (std::string_view line : base::split(text, "\n")) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The shortest usable line has two status characters, a space and one path character.
    if (line.size() < 4) continue;
    std::string_view rest = line.substr(3);
    // A rename is printed as old -> new; only the new name exists now and can match a written
    // file.
    if (auto arrow = rest.find(" -> "); arrow != std::string_view::npos) rest = rest.substr(arrow + 4);
    rest = base::trim_ws(rest);
    std::string path;
    // Both quotes must be present; a name with just an opening quote is kept literally.
    if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') {
      path = unquote_git_path(rest.substr(1, rest.size() - 2));
    } else {
      path = std::string(rest);
    }
    if (path.empty()) continue;
    out.push_back({std::string(line.substr(0, 2)), std::move(path)});
  }
  return out;
}

std::string string_result_or(const std::optional<std::string>& result, std::string_view fallback) {
  return result ? *result : std::string(fallback);
}

namespace {

std::optional<fs::path> repo_root(const fs::path& dir) {
  auto top = run_git_in(dir, "rev-parse", "--show-toplevel");
  if (!top) return std::nullopt;
  // git ends the path with a newline, which must go before it can serve as a folder.
  std::string_view t = base::trim_ws(*top);
  if (t.empty()) return std::nullopt;
  return fs::path(std::string(t));
}

}  // namespace

HygieneBaseline hygiene_baseline_of(fs::path root, std::string_view status) {
  HygieneBaseline b;
  b.root = std::move(root);
  for (auto& e : parse_git_status_lines(status)) b.dirty.insert(std::move(e.path));
  return b;
}

std::optional<HygieneBaseline> hygiene_baseline(const fs::path& working_dir) {
  auto root = repo_root(working_dir);
  if (!root) return std::nullopt;
  // Run from the root, because porcelain paths are relative to it and are later joined to it.
  auto status = run_git_in(*root, "status", "--porcelain");
  if (!status) return std::nullopt;
  return hygiene_baseline_of(*root, *status);
}

std::vector<std::string> hygiene_findings_of(const HygieneBaseline& baseline, const fs::path& root_now,
                                             std::string_view status, const std::set<std::string>& written) {
  std::vector<std::string> out;
  // Relative paths of two repositories cannot be compared, so a changed root ends the check with
  // no findings.
  if (!(root_now == baseline.root)) return out;
  auto canonical_or_same = [](const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(p, ec);
    // The weak form also accepts a path whose last parts no longer exist, such as a file written
    // and then deleted.
    return ec ? p : c;
  };
  std::set<std::string> written_canonical;
  for (const auto& w : written) written_canonical.insert(canonical_or_same(fs::path(w)).native());
  for (const auto& e : parse_git_status_lines(status)) {
    // Matches by path alone: a file dirty at the start is skipped even if its status or content
    // has changed since.
    if (baseline.dirty.contains(e.path)) continue;
    // git prints a wholly untracked folder as one entry with a trailing slash instead of listing
    // its files.
    const bool folder = e.path.ends_with('/');
    std::string_view rel = e.path;
    while (rel.ends_with('/')) rel.remove_suffix(1);
    const fs::path joined = root_now / std::string(rel);
    std::error_code ec;
    fs::path resolved = fs::canonical(joined, ec);
    // A deleted file cannot be resolved, so the plain joined path is compared instead.
    if (ec) resolved = joined;
    bool covered = false;
    if (folder) {
      for (const auto& w : written_canonical) {
        // One written file below the folder covers the whole entry; the folder's own path does not
        // count.
        if (platform::path_within(w, resolved.native()) && w != resolved.native()) {
          covered = true;
          break;
        }
      }
    } else {
      covered = written_canonical.contains(resolved.native());
    }
    if (!covered) out.push_back(e.status + " " + e.path);
  }
  return out;
}

std::vector<std::string> hygiene_findings(const HygieneBaseline& baseline, const std::set<std::string>& written) {
  auto root = repo_root(baseline.root);
  if (!root) return {};
  auto status = run_git_in(*root, "status", "--porcelain");
  if (!status) return {};
  return hygiene_findings_of(baseline, *root, *status, written);
}

}  // namespace tevra::prompt
