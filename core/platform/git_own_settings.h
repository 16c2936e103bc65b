// Which of git's settings a git that pavix runs for itself goes by (git_process.h): it reads no
// settings file of the user's (system, global, XDG and what they include), only the repository's;
// the few settings of the user's files that change what git shows or where it connects, and name
// no program, are handed over; and every filter that any settings file names is emptied.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tevra::platform {

// One setting as `git config --list --show-scope --show-origin` gives it.
struct GitSetting {
  std::string scope;        // "system", "global", "local", "worktree", "command"
  std::string key;          // as git lists it: section and variable in lower case
  std::string value;        // empty for a bare boolean key
  std::string origin = {};  // "file:<path>" (a relative path from where git ran), "command line:" ...
};

// Settings read from `git config --list --show-scope --show-origin -z` output: "scope NUL origin
// NUL key LF value NUL", the LF and value missing for a bare key. With `scoped` false, the
// output of `git config --file F --list --show-origin -z`, which has no scope ("local" is given).
std::vector<GitSetting> parse_git_settings(std::string_view listing, bool scoped = true);

// The file an include directive (`include.path`, `includeIf.<condition>.path`) of `setting`
// leads to, whatever its condition: relative to the folder of the file that holds it (`base`
// when its origin is a relative path), `~/` and `~user/` from the home folders. None when the
// setting is no include directive; an empty path when where it leads cannot be told (a
// `%(prefix)/` path, an unknown user, a directive from no file).
std::optional<std::filesystem::path> include_target(const GitSetting& setting, const std::filesystem::path& base);

// What a git run is given in the command scope (GIT_CONFIG_COUNT), in order, from the settings
// git lists where it runs: the user's settings that are handed over (identity, safe.directory,
// line endings and ignore files, URL rewrites, HTTP proxy and certificates), each single one
// only where the repository does not set it itself; then, for every filter name any scope
// names, its clean, smudge and process programs emptied and `required` off (a filter is looked
// up by the name an attribute gives, and attributes come from files pavix cannot list ahead).
std::vector<std::pair<std::string, std::string>> own_git_config_entries(const std::vector<GitSetting>& settings);

// The settings file a run that reaches another repository reads ahead of the repository's own
// (as its global one): for every remote any scope names, git's own upload-pack and receive-pack.
// Git takes the first of these a remote is given, so that neither a fetch pavix starts nor one
// git starts by itself (a partial clone filling in what it lacks) runs a program a settings file
// names on the other side's behalf.
std::string own_git_reaching_settings(const std::vector<GitSetting>& settings);

}  // namespace tevra::platform
