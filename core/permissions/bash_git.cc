/*
 * Answers what git itself may start, for code that judges a git command line: another program, a
 * shell line, or a setting that names one. The answers come from constant tables and text
 * comparison alone, so no repository or configuration is read and calls may come in any order.
 * Lists of words are kept as single space-separated strings that one helper searches for a whole
 * word. Options of git commands are matched more loosely, by prefix or by letter, because git
 * accepts abbreviated and attached spellings. Configuration keys are lowercased and judged by
 * their first and last parts, leaving the subsection between them out.
 */
#include "core/permissions/bash_git.h"

#include <algorithm>

#include "core/base/strings.h"

namespace tevra::permissions {
namespace {

// Compares whole words and respects case: "our" is not found in a list holding "ours", and neither
// is "Ours". Lists of lowercase words therefore need a lowercased argument, which
// git_key_names_program sees to.
bool git_listed(std::string_view list, std::string_view word) {
  const auto words = base::split(list, " ");
  return std::find(words.begin(), words.end(), word) != words.end();
}

// git's own commands, which no alias can replace; another name may be an alias of the
// repository's configuration or a program found on the path.
constexpr std::string_view kGitCommands[] = {"add",
                                             "am",
                                             "annotate",
                                             "apply",
                                             "archimport",
                                             "archive",
                                             "bisect",
                                             "blame",
                                             "branch",
                                             "bugreport",
                                             "bundle",
                                             "cat-file",
                                             "check-attr",
                                             "check-ignore",
                                             "check-mailmap",
                                             "check-ref-format",
                                             "checkout",
                                             "checkout-index",
                                             "cherry",
                                             "cherry-pick",
                                             "citool",
                                             "clean",
                                             "clone",
                                             "column",
                                             "commit",
                                             "commit-graph",
                                             "commit-tree",
                                             "config",
                                             "count-objects",
                                             "credential",
                                             "credential-cache",
                                             "credential-store",
                                             "cvsexportcommit",
                                             "cvsimport",
                                             "cvsserver",
                                             "daemon",
                                             "describe",
                                             "diagnose",
                                             "diff",
                                             "diff-files",
                                             "diff-index",
                                             "diff-pairs",
                                             "diff-tree",
                                             "difftool",
                                             "fast-export",
                                             "fast-import",
                                             "fetch",
                                             "fetch-pack",
                                             "filter-branch",
                                             "fmt-merge-msg",
                                             "for-each-ref",
                                             "for-each-repo",
                                             "format-patch",
                                             "fsck",
                                             "fsck-objects",
                                             "fsmonitor--daemon",
                                             "gc",
                                             "get-tar-commit-id",
                                             "grep",
                                             "gui",
                                             "hash-object",
                                             "help",
                                             "hook",
                                             "http-backend",
                                             "http-fetch",
                                             "http-push",
                                             "imap-send",
                                             "index-pack",
                                             "init",
                                             "init-db",
                                             "instaweb",
                                             "interpret-trailers",
                                             "log",
                                             "ls-files",
                                             "ls-remote",
                                             "ls-tree",
                                             "mailinfo",
                                             "mailsplit",
                                             "maintenance",
                                             "merge",
                                             "merge-base",
                                             "merge-file",
                                             "merge-index",
                                             "merge-octopus",
                                             "merge-one-file",
                                             "merge-ours",
                                             "merge-recursive",
                                             "merge-resolve",
                                             "merge-subtree",
                                             "merge-tree",
                                             "mergetool",
                                             "mktag",
                                             "mktree",
                                             "multi-pack-index",
                                             "mv",
                                             "name-rev",
                                             "notes",
                                             "p4",
                                             "pack-objects",
                                             "pack-redundant",
                                             "pack-refs",
                                             "patch-id",
                                             "prune",
                                             "prune-packed",
                                             "pull",
                                             "push",
                                             "quiltimport",
                                             "range-diff",
                                             "read-tree",
                                             "rebase",
                                             "receive-pack",
                                             "reflog",
                                             "refs",
                                             "remote",
                                             "repack",
                                             "replace",
                                             "replay",
                                             "request-pull",
                                             "rerere",
                                             "reset",
                                             "restore",
                                             "rev-list",
                                             "rev-parse",
                                             "revert",
                                             "rm",
                                             "scalar",
                                             "send-email",
                                             "send-pack",
                                             "shortlog",
                                             "show",
                                             "show-branch",
                                             "show-index",
                                             "show-ref",
                                             "sparse-checkout",
                                             "stage",
                                             "stash",
                                             "status",
                                             "stripspace",
                                             "submodule",
                                             "subtree",
                                             "svn",
                                             "switch",
                                             "symbolic-ref",
                                             "tag",
                                             "unpack-file",
                                             "unpack-objects",
                                             "update-index",
                                             "update-ref",
                                             "update-server-info",
                                             "upload-archive",
                                             "upload-pack",
                                             "var",
                                             "verify-commit",
                                             "verify-pack",
                                             "verify-tag",
                                             "version",
                                             "whatchanged",
                                             "worktree",
                                             "write-tree"};

// Variables that name a program git runs, set in front of it.
constexpr std::string_view kGitProgramVariables =
    "GIT_EXTERNAL_DIFF GIT_PAGER PAGER GIT_SSH GIT_SSH_COMMAND GIT_EDITOR EDITOR VISUAL GIT_SEQUENCE_EDITOR "
    "GIT_ASKPASS SSH_ASKPASS GIT_EXEC_PATH GIT_CONFIG_PARAMETERS GIT_CONFIG_COUNT GIT_CONFIG_GLOBAL "
    "GIT_CONFIG_SYSTEM GIT_CONFIG GIT_PROXY_COMMAND GIT_TEMPLATE_DIR";

// git commands' options that name a program to start, or a shell line: any abbreviation of them
// (git's option parser takes unique prefixes) counts.
struct GitCodeOptions {
  // Space-separated commands that the options apply to. A command may stand in several entries,
  // and the lookup then goes through each of them.
  std::string_view subs;
  // Long options are written in full here, since an abbreviation is accepted when the listed text
  // starts with it. Short ones are a dash and one letter, of which the letter is what gets
  // compared.
  std::string_view options;
};
// The entries add up for a command named twice: pull takes --upload-pack from the first and
// --strategy from the last, and clone takes options from the first two. An option added here is
// refused in all its abbreviations, so a long one can also catch a harmless option that is spelled
// as its prefix.
constexpr GitCodeOptions kGitCodeOptions[] = {
    {"fetch pull clone ls-remote submodule", "--upload-pack"},
    {"clone", "-u --config -c"},
    {"push send-pack", "--receive-pack --exec"},
    {"archive", "--exec"},
    {"grep", "--open-files-in-pager -O"},
    {"send-email", "--sendmail-cmd --to-cmd --cc-cmd --header-cmd --smtp-server"},
    {"merge rebase cherry-pick revert pull", "--strategy -s"},
};
// The strategies git ships. For another name git looks for a program called git-merge-NAME, so
// `merge -s ours` is harmless while `merge -s foo` may start git-merge-foo.
constexpr std::string_view kGitStrategies = "ort recursive resolve octopus ours subtree";
// A colon after a letter or a closing "=" marks an option that takes a value, and "=?" one whose
// value can only be attached. This matters for finding the command: in `git -C dir push`, "dir"
// must be read as the value of -C, or it would pass for the command.
constexpr std::string_view kGitGlobalOptions =
    "-v --version -h --help -C: -c: --html-path --man-path --info-path -p --paginate -P --no-pager "
    "--no-replace-objects --no-lazy-fetch --no-optional-locks --no-advice --bare --git-dir= --work-tree= "
    "--namespace= --super-prefix= --config-env= --list-cmds= --literal-pathspecs --glob-pathspecs "
    "--noglob-pathspecs --icase-pathspecs --attr-source= --exec-path=?";

// Whether an option word of git command `sub` starts a program or runs a line.
}  // namespace

// Goes through every table entry that names `sub` and stops at the first option that matches.
// Strategy options are the exception: they count only when their value, attached or in `next`, is
// not one of git's own strategies. A false answer means no listed option matched, whatever else
// the word may do.
bool git_option_runs_code(std::string_view sub, const std::string& word, std::string_view next) {
  // A lone "-" is an ordinary argument and "--" ends the options, so neither can name an option.
  // Without this test both would go on to the prefix and letter comparisons.
  if (!word.starts_with("-") || word == "-" || word == "--") return false;
  for (const GitCodeOptions& g : kGitCodeOptions) {
    // Skips to the next entry rather than giving up, because a later entry may name the same
    // command.
    if (!git_listed(g.subs, sub)) continue;
    for (std::string_view opt : base::split(g.options, " ")) {
      // The two strategy spellings are the only listed options whose value decides the answer. For
      // the others the option alone is enough.
      const bool strategy = opt == "--strategy" || opt == "-s";
      if (opt.starts_with("--")) {
        // The part before "=" is the option's name; with no "=", find gives npos and substr keeps
        // the whole word. `--upl=x` is thus compared as "--upl".
        const std::string_view name = std::string_view(word).substr(0, word.find('='));
        // The listed option must start with the name given, not the reverse: "--upl" matches
        // "--upload-pack", but "--strategy-option" does not match "--strategy". Three characters
        // are the least that say anything, since the "--" left from a word such as "--=x" would be
        // a prefix of every long option.
        if (name.size() >= 3 && opt.starts_with(name)) {
          if (!strategy) return true;
          const std::size_t eq = word.find('=');
          // With "=" the value is attached, otherwise it is the following word. `--strategy=ours`
          // and `--strategy ours` so give the same value, "ours".
          const std::string_view value = eq == std::string::npos ? next : std::string_view(word).substr(eq + 1);
          // A strategy of git's own does not end the search, as another listed option may still
          // match the word. Only a name outside the list is an answer.
          if (!git_listed(kGitStrategies, value)) return true;
        }
      } else if (!word.starts_with("--") && word.size() >= 2 && word[1] == opt[1]) {
        // Matching the letter after the dash covers a value attached to it: for grep, both "-O"
        // and "-Oless" match the listed "-O".
        if (!strategy) return true;
        // "-srecursive" has its value from the third character on, while a bare "-s" of two
        // characters takes the word after it.
        const std::string_view value = word.size() > 2 ? std::string_view(word).substr(2) : next;
        // As with the long spelling, `-s octopus` is let through and a name git does not ship is
        // taken for a program.
        if (!git_listed(kGitStrategies, value)) return true;
      }
    }
  }
  return false;
}

// A configuration key whose value names a program git starts (or another file of settings).
bool git_key_names_program(std::string key) {
  // git ignores case in section and variable names, and the lists below are in lowercase.
  // "core.sshCommand" would otherwise miss the listed "sshcommand". A subsection does keep its
  // case in git, but it is not looked at here.
  key = base::ascii_lowercase(key);
  const std::size_t first_dot = key.find('.');
  // The section ends at the first dot and the variable starts after the last, because a subsection
  // between them may hold dots of its own: "diff.a.b.textconv" gives "diff" and "textconv".
  const std::string section = key.substr(0, first_dot);
  // In a key without a dot, rfind gives npos, and npos + 1 wraps to 0, so the whole key is the
  // variable as well as the section.
  const std::string variable = key.substr(key.rfind('.') + 1);
  // Any key of these sections counts, whatever its variable is called, since the variable may be a
  // name the user chose: "alias.co" counts although "co" is in neither list.
  static constexpr std::string_view kSections = "alias pager filter include includeif credential protocol url";
  // These variables count in any section: "core.pager" and "remote.origin.uploadpack" are both
  // found by their last part. New entries must be in lowercase to be found.
  static constexpr std::string_view kVariables =
      "command textconv driver cmd program uploadpack receivepack helper path tocmd cccmd headercmd sshcommand "
      "editor pager fsmonitor hookspath askpass gitproxy external tunnel smtpserver browser packobjectshook "
      "alternaterefscommand tool vcs difffilter update";
  // Either list is enough. "filter.lfs.clean" counts by its section, "core.editor" by its
  // variable, and "user.name" by neither.
  return git_listed(kSections, section) || git_listed(kVariables, variable);
}

// Compares the name exactly, so an abbreviation, another case or a "git-" prefix is not found. A
// command missing from the table is only treated with more suspicion, as a possible alias.
bool git_command(std::string_view name) {
  return std::find(std::begin(kGitCommands), std::end(kGitCommands), name) != std::end(kGitCommands);
}

// Takes the bare name of the variable, without "=" or its value, and compares it with case, as
// environment names are distinct by case.
bool git_program_variable(std::string_view name) { return git_listed(kGitProgramVariables, name); }

// The view is of a string literal, so it stays valid for the whole run.
std::string_view git_global_options() { return kGitGlobalOptions; }

}  // namespace tevra::permissions
