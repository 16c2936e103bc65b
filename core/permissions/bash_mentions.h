// The places a shell line may read or change, found by mention: every piece of every word of every
// command (split at blanks, quotes, `@`, `=`, `:`, `,` and the like, after an option's letters,
// after `file://`), every redirection's target and the paths inside here-documents, as the
// settling (bash_settle.h) gives them, counts as a place the command may read or change, whatever
// the program. No table of a program's options decides it. Beside the mentions, what a command
// reads that no word names: the working folder a search is given no folder for, and what git
// prints of what it stores. Used by the tool-call dispatcher (the files that hold the user's keys
// and rules), the check of shell reads against Read(...) rules and the question's preview.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::permissions {

struct ShellMention {
  // Absolute and normalised. Where the line does not settle it: kUnknownText followed by the text
  // the place surely ends with (its literal tail).
  std::string place;
  std::string word;              // the piece, as bash passes it ("?" for what it does not settle)
  std::string source;            // the whole word it is a piece of, as bash passes it (expansions as written)
  std::string raw;               // the path before ".." is folded, which the kernel takes link by link
  std::string written;           // the piece as a relative path spells it, matched as written too; or empty
  bool settled = true;           // `place` is a path the line settles
  bool walks = false;            // a folder given whole: what lies below it is reached too
  bool writes = false;           // a redirection that writes
  bool code = false;             // a path inside text a program reads as code or data
  bool git_stored = false;       // git prints what it stores of the repository at `place`
  bool skips_hidden = false;     // the walk leaves out what lies below a hidden name (rg, ag)
  bool through_process = false;  // the path as written runs through another process's files
  bool after_option = false;     // the piece follows an option's letters (-ofile, -I/usr/include)
  bool whole = false;            // the piece is the word itself (or the value after its "=")
  // The command looks at what it names (its name, kind or size) and reads nothing a folder holds:
  // `ls`, `stat`, `test` ...
  bool names_only = false;
  // The command changes nothing it names: a read-only command (readonly_bash.h).
  bool reads_only = false;
  // The command changes what it names and reads none of it (`rm`, `chmod` ...).
  bool changes_only = false;
  bool value = false;  // in the value of an assignment alone
  // The path as written passes a folder that is not there now, which the line may make a link.
  bool through_missing = false;
  std::string missing_parent;  // then: the folder it passes that is not there
  // ".." after a name not there now (the mention is then unsettled): that name, and the place the
  // path reaches where it is a plain folder (the line makes it only with mkdir, say).
  std::string climbs_missing;
  std::string climbs_to;
  bool climb_walks = false;

  // Where the line does not settle the place but settles its start: the folder that start names
  // for sure (absolute), or empty.
  std::string head_folder;
};

// Every place a line mentions, and the places it reads without naming them.
std::vector<ShellMention> shell_mentions(std::string_view command_line, std::string_view working_dir);

// What a line may do to the files that hold the user's rules and keys (protected_files.h).
struct ShellProtectedReach {
  std::uint8_t worst = 0;  // a ProtectedPlace value
  std::string shown;       // the word that reaches the worst place
  std::string place;       // that place (absolute)
  bool unsettled = false;  // the worst place is a path the line does not settle: it could be any file
  // Places of rule files (or folders holding them) the line may change, absolute.
  std::vector<std::string> rule_places;
};
// A key file mentioned is kKeyFile, settled (refused in every mode); a mention the line does not
// settle whose text could end as a key file's path, a walk from a folder above a settings folder
// and a path through another process's files are kKeyFile unsettled. A rule file mentioned is
// kRuleFile (a project's own rule file read with `<` is nothing); anything else in a user
// settings folder is kSettings.
ShellProtectedReach shell_protected_reach(std::string_view command_line, std::string_view working_dir);

}  // namespace tevra::permissions
