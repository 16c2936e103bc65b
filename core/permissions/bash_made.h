// The names a shell line makes that a later command of it may run, read as a program or reach
// through: whatever a command writes out, what tee, a download or an unpacking writes, and copies
// and links of a program from elsewhere (a program the line copies under a new name runs as that
// program, whatever its name says). Kept by the settling (bash_settle.h), which the checks ask.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/permissions/bash_split.h"

namespace tevra::permissions {

class ShellSettling;

class MadeNames {
 public:
  // One command that may write files: a redirection's (program "redirect", `targets`), or a
  // program's with its arguments.
  struct Entry {
    std::string simple;  // the command, for its folders
    std::string program;
    std::vector<ShellWord> args;
    std::vector<ShellWord> targets;
  };
  // Keeps `e` when it may make a name a later command runs.
  void note(Entry e);

  // The names the line makes, absolute ("" for one it does not settle), as `line` settles them;
  // a folder stands for every name below it.
  const std::vector<std::string>& names(const ShellSettling& line) const;
  // See ShellSettling::made_here and through_made_link.
  bool made_here(std::string_view word, std::span<const std::string> folders, bool program,
                 const ShellSettling& line) const;
  bool through_link(std::string_view path, const ShellSettling& line) const;
  // See ShellSettling::made_before_dots.
  bool before_dots(std::string_view path, const ShellSettling& line) const;

 private:
  // The names the entries make into `out`, the links among them into `links`; `every`: also
  // copies and links of the project's own files, and what an archive of the project unpacks.
  void collect(const ShellSettling& line, bool every, std::vector<std::string>& out,
               std::vector<std::string>& links) const;
  // Every name the line may make, whatever it makes it from.
  const std::vector<std::string>& every_name(const ShellSettling& line) const;

  std::vector<Entry> entries_;
  mutable std::optional<std::vector<std::string>> names_;
  mutable std::vector<std::string> links_;  // of names_: the links
  mutable std::optional<std::vector<std::string>> every_names_;
};

}  // namespace tevra::permissions
