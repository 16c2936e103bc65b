// Workspace hygiene: which paths became dirty in git during a turn without a file tool having
// written them (mostly side effects of shell commands). The turn driver takes a baseline at drive
// start and lists the findings in its end-of-turn self-check.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::prompt {

namespace fs = std::filesystem;

struct GitStatusEntry {
  std::string status;  // the two status characters, e.g. "??" or " M"
  std::string path;    // as git printed it, quotes removed and escapes decoded
  bool operator==(const GitStatusEntry&) const = default;
};

// `git -C <folder> <a> <b>`: its standard output when it started, succeeded and printed UTF-8.
std::optional<std::string> run_git_in(const fs::path& folder, std::string_view a, std::string_view b);

// One entry per usable line of `git status --porcelain`, in line order. Quoted names have their
// escapes decoded (octal bytes, \", \\, \t, \n and the like), so a name git quoted compares
// equal to the path a file tool wrote.
std::vector<GitStatusEntry> parse_git_status_lines(std::string_view text);

// The text inside git's C-style quotes, decoded.
std::string unquote_git_path(std::string_view quoted_body);

std::string string_result_or(const std::optional<std::string>& result, std::string_view fallback);

struct HygieneBaseline {
  fs::path root;
  std::set<std::string> dirty;
};

// None when git fails or the folder is not in a repository.
std::optional<HygieneBaseline> hygiene_baseline(const fs::path& working_dir);
// "XY path" for each path that became dirty and that no file tool wrote (paths in `written` are
// the resolved paths the tools wrote).
std::vector<std::string> hygiene_findings(const HygieneBaseline& baseline, const std::set<std::string>& written);

// The same two steps over git output the caller read itself: the baseline of the repository
// `root` from its porcelain status text, and the findings of a later status text of `root_now`
// (none when that is not the baseline's repository). Paths in `written` are compared after
// canonicalisation, so a tool path through a linked folder still covers its file.
HygieneBaseline hygiene_baseline_of(fs::path root, std::string_view status);
std::vector<std::string> hygiene_findings_of(const HygieneBaseline& baseline, const fs::path& root_now,
                                             std::string_view status, const std::set<std::string>& written);

}  // namespace tevra::prompt
