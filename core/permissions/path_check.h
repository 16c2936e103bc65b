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
  std::vector<std::string> outside_roots;        // path words outside every root, as written
  std::vector<std::string> sensitive;            // sensitive path words, as written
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
// Operands (every word after "--", and values written into option words) are judged where they
// really lead: links followed, globs expanded. A word starting with "~" or holding "$" names a
// place we cannot know, so it counts as outside; /dev/null is never outside. A read command told
// to follow links while it walks folders (grep -R, rg -L, find -L ...) is reported under that
// option when a link below its folders leads outside or into a sensitive place.
ShellPathReport analyze_shell_paths(std::string_view command_line, std::string_view working_dir,
                                    std::span<const std::string> additional_dirs);

}  // namespace tevra::permissions
