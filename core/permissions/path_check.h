// Path checks for tool calls: which paths are sensitive (dotfiles, .git, .ssh ..., the user's
// settings folders), whether a path lies inside the workspace, and the path analysis of a shell
// command line. Text work, except that the settings-folder check and the shell analysis follow
// the links a path leads through. Used by the tool-call dispatcher and the file tools.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tevra::permissions {

enum class SensitivePathKind : std::uint8_t { kFile = 0, kFolder = 1, kNeither = 2 };

struct ShellPathReport {
  std::vector<std::string> outside_roots;  // path words outside every root, quotes removed
  // Sensitive path words, quotes removed: operands of file commands, operands of any other program
  // (which may write there), redirection targets, and "git config" when it sets a value.
  std::vector<std::string> sensitive;
  std::optional<std::string> unchecked_command;  // tar, dd, or cp/mv/rsync with options
  bool cd_with_write = false;
  bool has_substitution = false;
  bool operator==(const ShellPathReport&) const = default;
};

// File: the last component is a sensitive dotfile; folder: a component is a sensitive folder
// (.pavix/worktrees and .pavix/sessions exempt). Names compare ignoring ASCII case.
SensitivePathKind classify_sensitive_path(std::string_view path);

// Where a path lies against the user's settings folders (below). kInside: in one of them (the
// folder itself included); reading there asks, and walks that start outside leave it out.
// kKeyFile: `secrets.env`, `config.toml` or `.credentials.json` (or its lock) directly in one;
// no tool ever reads those.
enum class SettingsPlace : std::uint8_t { kElsewhere = 0, kInside = 1, kKeyFile = 2 };

// The components of a normalised absolute path below `folder`'s, compared ignoring ASCII case;
// nullopt when it does not lie at or below the folder.
std::optional<std::vector<std::string_view>> below_folder(std::string_view path, std::string_view folder);

// The user's settings folders: `.pavix` in the home folder (configuration, keys, sessions, the
// folder-trust store), and the folders TEVRA_HOME and PAVIX_HOME name when set; each normalised
// as written and, when different, where links lead. Read from the environment on every call.
std::vector<std::string> user_settings_folders();

// The one settings-folder check every file tool, walk and permission check uses: `path`
// (absolute) judged as written, ".." and "." applied, and where every link on its way leads; the
// worse of the two. Components compare ignoring ASCII case. A file that is a key file under
// another name (a hard link to one: key_file_by_identity) is kKeyFile wherever it lies.
SettingsPlace settings_place(std::string_view path);

// A file as the file system knows it, whatever its names.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the regular file `path` leads to (links followed) when it has more than one
// name, as a hard link and the file it was made from have; nullopt otherwise.
std::optional<FileIdentity> identity_with_other_names(std::string_view path);

// The identities of the key files of the user settings folders that have another name somewhere
// (links followed); empty while each has its one name, as usual.
std::vector<FileIdentity> linked_key_files();

// Whether `path` (absolute) is a key file of a user settings folder by identity: the same file,
// under whatever name, through however many links.
bool key_file_by_identity(std::string_view path);

// The same against `folders` (user_settings_folders()) for a path whose real form the caller
// already knows, as a walk that follows no links knows it from its root's: no disk access.
SettingsPlace settings_place_in(std::string_view path, std::string_view real, std::span<const std::string> folders);

// True when a settings folder lies at or below `folder`, or `folder` lies in one (normalised,
// compared as above): a walk from there may meet one.
bool settings_folder_below(std::string_view folder, std::span<const std::string> folders);

// "." dropped, ".." removes the previous component; a leading ".." of a relative path is dropped
// too, so this must not be used to decide what a relative path names.
std::string normalize_path_lexically(std::string_view path);

// `path` when absolute, else `base` joined with it. "~" is not expanded.
std::string resolve_against_base(std::string_view path, std::string_view base);

// True when the normalised `path` lies under the working directory or an additional directory,
// compared component by component.
bool path_within_roots(std::string_view path, std::string_view working_dir,
                       std::span<const std::string> additional_dirs);

// String member "path", else "file_path", else "".
std::string tool_input_path(const nlohmann::json& input);

// The places a line names (bash_mentions.h), for the question's preview: each sensitive one (a
// sensitive name in any piece of any word, as bash passes it or where it leads), and each path
// outside the roots. A word the line does not settle names a place nobody can tell: outside, or
// sensitive where the line writes it.
ShellPathReport analyze_shell_paths(std::string_view command_line, std::string_view working_dir,
                                    std::span<const std::string> additional_dirs);

// Whether `name` (a file name) is one of the files that hold the user's keys in a settings folder
// (secrets.env, config.toml, .credentials.json ...), in any case.
bool key_file_name(std::string_view name);
std::span<const std::string_view> key_file_names();

}  // namespace tevra::permissions
