// Settling: the value bash gives each word of a shell line, as far as the line and the environment
// its commands are given decide it. The command forms (bash_forms.h), the places a line reaches
// (bash_effects.h) and the removal check (wipe_check.h) read words only through this step, so that
// a word counts by the value it settled to: literal text and quotes, the variables the line sets
// or the environment holds (an unset one is empty), "~", braces, the folder `cd` earlier on the
// line moved to, and expansions whose value is known (digits from $(nproc), the folder $(pwd)).
// A word it cannot settle stays as written, and each check takes it at its worst.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/permissions/bash_made.h"
#include "core/permissions/bash_split.h"
#include "core/permissions/bash_values.h"

namespace tevra::permissions {

class ShellSettling {
 public:
  // A line run from `working_dir` (empty: this process's own folder).
  ShellSettling(std::string_view line, std::string_view working_dir);
  // A line another line runs (`sh -c LINE`, eval, a line handed to a program) from `folders`: it
  // starts with what the outer line settled.
  ShellSettling(std::string_view line, const ShellSettling& outer, std::span<const std::string> folders);

  // The folders a simple command of the line (as bash_split_both cuts it) may run in, absolute; an
  // empty text for a folder the line does not settle (`cd "$(...)"`, `cd -`).
  std::vector<std::string> folders_of(std::string_view simple_command) const;

  // Each way bash may expand the words of one simple command (as bash_shell_words reads them,
  // assignments in front and a declaration's assignments taken as bash takes them): quotes
  // removed, variables, "~", braces and $(pwd) put in, the words a value splits into apart. A
  // variable with several possible values gives several ways. A word that cannot be settled stays
  // as written (`expands`); one whose only expansions give digits keeps them (`expands`, see
  // settled_word). Globs are not expanded here (expand_glob).
  std::vector<std::vector<ShellWord>> settle(std::span<const ShellWord> words,
                                             std::span<const std::string> folders) const;

  // One word bash neither splits nor globs for certain (a redirection target): the word as written
  // when it cannot be settled to a single value.
  ShellWord settle_one(const ShellWord& word, std::span<const std::string> folders) const;
  // Every value such a word may take (a variable set in several ways on the line gives several);
  // the word as written when it cannot be settled.
  std::vector<ShellWord> settle_each(const ShellWord& word, std::span<const std::string> folders) const;

  // The names an unquoted glob of a settled word matches, as bash expands it in `folders` (the word
  // itself when nothing matches); nullopt when that cannot be told for sure: another command of the
  // line may make or move files first, the line changes how globs expand, or there are too many.
  // `simple`: the command whose word it is (its own words expand before it runs).
  std::optional<std::vector<ShellWord>> expand_glob(const ShellWord& word, std::span<const std::string> folders,
                                                    std::string_view simple) const;
  // The same, whatever else the line does.
  std::optional<std::vector<ShellWord>> glob_in(const ShellWord& word, std::span<const std::string> folders) const;

  // Whether a glob that cannot be expanded for sure may give the name of a program bash starts: one
  // without a folder that matches a builtin, a reserved word or a program on the PATH; one whose
  // folder is made by the glob too, not settled, reached through links or ".." (however spelt) to a
  // folder of programs, or holding a program the glob matches now.
  bool glob_names_program(const ShellWord& word, std::span<const std::string> folders) const;

  // Whether `word` (settled; a file read as a program or as settings, or with `program` a program
  // bash starts, which a bare name finds on the PATH) names a file the line itself makes as a link
  // or a copy of a file from elsewhere (ln, cp, mv, install, dd, cat > ...): what runs there is not
  // what the name says.
  bool made_here(std::string_view word, std::span<const std::string> folders, bool program = false) const;

  // Whether an absolute path leads through a link the line makes (ln -s, cp -s): what it names
  // is not what the disk shows now.
  bool through_made_link(std::string_view path) const;

  // Whether a component before a ".." of an absolute path, as written, is a name the line makes
  // or may make (a link, a copy, anything unpacked): where that ".." climbs to is not settled.
  bool made_before_dots(std::string_view path) const;

  // Whether a command substitution of `expansion` may run a function the line defines (or one of
  // an outer line) in place of the program it names: its output is then not what the program's is.
  bool shadowed(std::string_view expansion) const;

  // Each value `name` may hold where the line uses it; nullopt when the line may set it in a way
  // the analysis does not see, or bash sets it as it runs.
  std::optional<std::vector<std::string>> values_of(std::string_view name) const;

  std::string_view home() const { return home_; }
  // The folders the line starts in; the line that runs this one (sh -c), or nullptr.
  std::span<const std::string> start_folders() const { return start_; }
  const ShellSettling* outer() const { return outer_; }

 private:
  friend class MadeNames;
  struct Assignment {
    ShellWord value;
    bool split = false;  // a loop's word: split and globbed as any word
    // A loop's word with nothing before it on the line that makes files: its globs expand to what
    // the folder holds now, where `simple` (the loop's head) runs.
    bool globs_now = false;
    std::string simple;
  };
  struct Variable {
    bool unsettled = false;
    bool may_be_unset = false;  // `unset NAME`
    std::vector<Assignment> assignments;
  };

  void collect(std::string_view line);
  void collect_command(const ShellWords& parsed, std::string_view simple);
  void flow_folders(std::string_view line, std::vector<std::string> start);
  std::optional<std::vector<std::string>> values_at(std::string_view name, int depth) const;
  std::optional<std::vector<std::vector<ShellWord>>> settle_word(const ShellWord& word,
                                                                 std::span<const std::string> folders, bool assignment,
                                                                 int depth) const;
  std::optional<std::vector<std::string>> expansion_values(std::string_view expansion,
                                                           std::span<const std::string> folders, int depth) const;
  bool others_make_files(std::string_view simple) const;
  bool globs_changed() const;
  bool ifs_changed() const;
  bool unseen() const;

  const ShellSettling* outer_ = nullptr;
  std::string home_;
  std::vector<std::string> start_;  // the folders the line starts in
  std::map<std::string, Variable, std::less<>> vars_;
  bool unseen_ = false;                       // the line may set any variable in a way not seen (source, eval ...)
  std::vector<ShellWord> computed_commands_;  // program names the line makes (see unseen())
  mutable std::optional<bool> unseen_computed_;
  bool defines_functions_ = false;          // the line may define a function
  std::set<std::string> functions_;         // the names of those functions
  bool globs_changed_ = false;              // set -f, shopt, GLOBIGNORE: how globs expand is not settled
  bool loops_ = false;                      // a loop or function may run a command again after another
  std::multiset<std::string> file_makers_;  // simple commands that may make, move or link files
  // Where each simple command that may make, move or link files stands in the line (npos where it
  // is no piece of the line's text as written).
  std::vector<std::pair<std::string, std::size_t>> maker_places_;
  std::string line_;
  MadeNames made_;
  std::vector<std::pair<std::string, std::vector<std::string>>> folders_;  // simple command, folders
  std::vector<std::string> all_folders_;  // every folder the line may be in (the fallback)
};

}  // namespace tevra::permissions
