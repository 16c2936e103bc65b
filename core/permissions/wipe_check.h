// Recognises a shell command line that removes the home folder, the root folder or a folder above
// either, however it is spelt: flags in any order or grouping, "--", quotes, ~, $HOME, ${HOME},
// a trailing "/", "/." or "/*", wrappers, `find ... -delete` or `-exec rm`, `rsync --delete`.
// Used by the risk classifier, whose critical finding run_bash refuses in every mode.
#pragma once

#include <string>
#include <string_view>

namespace tevra::permissions {

enum class WipeRisk { kNone, kPossible, kCertain };

struct WipeFinding {
  WipeRisk risk = WipeRisk::kNone;
  std::string part;  // the simple command, as written
  // For a possible one whose target the line names for sure: what that folder is and why it
  // counts ("`/home/ann`, a folder beside the home folder, which may be another user's home").
  // Empty when the line does not settle what it removes.
  std::string named;
};

// Whether the line may remove the home folder, the root folder or a parent of either. Certain:
// wipes_home_or_root. Possible: a recursive removal (rm -r, find -delete or -exec rm, git clean,
// tar --remove-files, moving a folder away, rsync --delete) whose target cannot be reduced to a
// literal path strictly below the working folder or below another folder that is neither home,
// "/" nor a parent of them (find and git clean may also work on the working folder itself), or a
// shell or interpreter running a program the line does not spell. A quoted word a program may run
// as a line counts as one; one that is no line bash can follow (code in another language) counts
// where it mentions a removal, a shell or an interpreter, or an expansion, or where the lines a
// shell would run of it remove. Touches the disk: globs are expanded and links followed.
WipeFinding wipe_risk(std::string_view command_line, std::string_view working_dir);

// True when some command of the line recursively removes "/", the home folder ($HOME, else the
// password database's), a parent of either, or another user's home folder ("~name").
bool wipes_home_or_root(std::string_view command_line);

}  // namespace tevra::permissions
