// What a shell line may write or read where the rules cannot see it: files named by an archive,
// a patch, a sed or awk script or a download, write targets made by expansions, and the files
// globs, braces and "~" name once bash expands them. Used by the tool-call dispatcher, so that no
// allow rule or session grant carries such a line into a sensitive place, and by the check of
// shell reads against Read(...) rules.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::permissions {

struct ShellWriteReport {
  // Paths in sensitive places that a word names once "~", braces and globs are expanded (written
  // as expanded), and files a sed or awk script writes there.
  std::vector<std::string> sensitive;
  // The first part that writes files whose names the line does not give (an archive being
  // unpacked, a patch, a download named by the server, a target made by an expansion).
  std::optional<std::string> unknown_target;
};

ShellWriteReport shell_write_report(std::string_view command_line, std::string_view working_dir);

// What Read(...) rules are matched against beyond shell_read_subjects (path_check.h): the places
// links among the operands lead to, what a grep told to recurse by an option value reads below
// its operands, and kUnknownText for a git command that prints stored file contents (git show,
// cat-file, log -p ...) or a part that could be any program.
std::vector<std::string> shell_read_subjects_beyond(std::string_view command_line, std::string_view working_dir);

}  // namespace tevra::permissions
