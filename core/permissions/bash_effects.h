// What a shell line may write or read where the rules cannot see it: files named by an archive,
// a patch, a sed or awk script or a download, write targets made by expansions, and the files
// globs, braces and "~" name once bash expands them. Used by the tool-call dispatcher, so that no
// allow rule or session grant carries such a line into a sensitive place, and by the check of
// shell reads against Read(...) rules.
#pragma once

#include <cstdint>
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

// One place a shell line may reach, and how: what the line names (operands, option values,
// redirections, `dd` operands, paths inside inline code and here-documents), with "~", braces,
// globs, variables the line or the environment sets, `cd` and `-C` folders applied as bash would.
struct ShellReach {
  static constexpr std::uint8_t kNames = 1;   // lists it or reads what the folder says of it
  static constexpr std::uint8_t kReads = 2;   // reads its contents
  static constexpr std::uint8_t kWrites = 4;  // may create, change, move or remove it
  // Absolute and normalised. What bash fills in that the line does not settle stands as
  // kUnknownText; a place that starts with it is left relative.
  std::string place;
  std::uint8_t access = kReads;
  bool walks = false;         // everything below the place is reached the same way
  bool from_code = false;     // a path found inside inline code, a script text or a here-document
  bool git_stored = false;    // git prints files it stores of the repository at `place`
  bool skips_hidden = false;  // the walk leaves out what lies below a hidden name (rg, ag)
  std::string word;           // the word of the line it comes from, as bash passes it
  // A word the line does not settle, which the program reads as a path: it could be any file.
  bool any_file = false;
  // The path as written passes through another process's files (/proc/self/cwd/..): it names
  // another file than `place`, which folded its "..".
  bool through_process = false;
};

// Every place a line may reach. A program the analysis does not know reads and writes what its
// words name and walks the folders among them; a known reader reads its operands (and walks the
// folders a recursive search is given, or the working folder); a lister only names its operands.
// What the words do not name (files a script or a program's own configuration opens, names made
// when the line runs) is not here: the rules cannot see it.
std::vector<ShellReach> shell_reach(std::string_view command_line, std::string_view working_dir);

// What a line may do to the files that hold the user's rules and keys (protected_files.h).
struct ShellProtectedReach {
  std::uint8_t worst = 0;  // a ProtectedPlace value
  std::string shown;       // the word that reaches the worst place
  std::string place;       // that place (absolute)
  bool unsettled = false;  // the worst place is a path the line does not settle: it could be any file
  // Places of rule files (or folders holding them) the line may change, absolute.
  std::vector<std::string> rule_places;
};
// A key file reached in any way but by name alone is kKeyFile; a rule file the line may change is
// kRuleFile (reading a project's own settings is nothing, reading the user's is kSettings);
// anything else in a user settings folder, a walk from a folder above one included, is kSettings,
// except a walk that reads or writes there, which reaches the key files. A path the line does not
// settle that a program reads as a file, or one through another process's folders
// (/proc/<pid>/cwd, root, fd), could be any file: kKeyFile.
ShellProtectedReach shell_protected_reach(std::string_view command_line, std::string_view working_dir);

}  // namespace tevra::permissions
