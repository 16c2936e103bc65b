// Path checks for tool calls: which paths are sensitive (dotfiles, .git, .ssh ...), whether a
// path lies inside the workspace, and the path analysis of a shell command line. Text work, except
// that the shell analysis follows the links its operands lead through. Used by the tool-call
// dispatcher and the file tools.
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
  std::vector<std::string> outside_roots;        // path words outside every root, quotes removed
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

// The paths each simple command of a line names, whether it writes, and what cannot be judged.
// Words are taken as bash passes them (quotes and escapes removed), for every program a command
// runs (wrappers such as `command` or `sudo` skipped, payloads of `sh -c`, eval, find -exec ...
// included), and redirection targets count too. Operands (every word after "--", and values
// written into option words) are judged where they really lead: links followed, unquoted globs
// expanded. A word starting with an unquoted "~", holding an expansion or a brace list names a
// place we cannot know, so it counts as outside; /dev/null is never outside. A read command told
// to follow links while it walks folders (grep -R, rg -L, find -L ...) is reported under that
// option when a link below its folders leads outside or into a sensitive place.
ShellPathReport analyze_shell_paths(std::string_view command_line, std::string_view working_dir,
                                    std::span<const std::string> additional_dirs);

// What `Read(...)` rules are matched against for the files a command line may read: each path
// operand of a file command and each file read by redirection, as bash passes it, made relative
// to the working folder as file tools' paths are (subject.h); an expansion in it stands as
// kUnknownText. A command that walks folders (grep -r, rg, find, fd, tree, git grep) also reads
// what lies below its operands ("dir/" + kUnknownText), and below the working folder when no
// operand is a folder (kUnknownText alone).
std::vector<std::string> shell_read_subjects(std::string_view command_line, std::string_view working_dir);

}  // namespace tevra::permissions
