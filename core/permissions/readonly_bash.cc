/*
 * Decides whether a shell command line is made up wholly of commands that match the tables and
 * rules below, and answers false for whatever it does not recognise. The text goes through clean,
 * which drops redirections to /dev/null and refuses substitution, then bash_split_commands, then
 * words_of, which turns each piece into words with their quotes removed. simple_command_read_only
 * picks a table row by the leading words, and judge_by_row checks the remaining words against that
 * row's validator and flag lists. Commands without a row get a last chance in special_case. The
 * tables are constant and nothing is kept between calls, so each answer depends on the text alone.
 */
#include "core/permissions/readonly_bash.h"

#include <array>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/permissions/bash_split.h"
#include "core/permissions/shell_text.h"

namespace tevra::permissions {
namespace {

// How a flag treats what follows it: kPlain takes nothing, kNumeric needs digits, attached or in
// the next word, and kValue accepts whatever text is there. kUnknown means that no list of the row
// holds the flag as written; judge_by_row then still tries to read it as a flag with an attached
// value or as a cluster of short flags.
enum class FlagKind { kPlain, kNumeric, kValue, kUnknown };

// Rules that flag lists cannot express, such as which operands turn a listing command into one
// that changes something. validator_ok applies them in addition to the flag check, so both must
// agree. A new enumerator needs its own case there, otherwise the final return refuses every
// command whose row uses it.
enum class Validator {
  kNone,
  kLsRemote,
  kReflog,
  kRemoteShow,
  kRemote,
  kBranch,
  kTag,
  kUniq,
  kDate,
};

// Flags are space-separated lists per kind, so each row reads like its documentation.
struct CommandSpec {
  // One to three words joined by single spaces, the form in which simple_command_read_only builds
  // its candidates. A name of four words would never match.
  std::string_view name;
  // Adjacent string literals are glued together, so each piece except the last has to end in a
  // space. Without it "--verbose" followed by "-M" would become the single entry "--verbose-M",
  // which matches neither flag.
  std::string_view plain;
  std::string_view numeric;
  // When a flag from this list stands alone, judge_by_row takes the next word as its argument and
  // does not look at it, even if it begins with a dash. The choice between this list and the plain
  // one therefore decides whether that word is checked.
  std::string_view value;
  Validator validator = Validator::kNone;
  // False makes every operand a refusal, for commands such as "git worktree list" that need none.
  bool allow_positional = true;
  // Words after "--" are not checked as flags. The find row sets this to false because find can
  // still read "-delete" as an action after a "--".
  bool allow_double_dash = true;
};

// These three lists serve both the fd and the fdfind row, two names for the same program, so a
// change here reaches both.
constexpr std::string_view kFdPlain =
    "-g --glob -p --full-path -a --absolute-path -H --hidden -I --no-ignore -i --ignore-case -s "
    "--case-sensitive -F --fixed-strings -L --follow -l --list-details -0 --print0 -1 -q --quiet";
constexpr std::string_view kFdNumeric = "-d --max-depth --min-depth --max-results";
constexpr std::string_view kFdValue =
    "-e --extension -t --type -E --exclude -c --color -S --size --changed-within --changed-before";

// A flag missing from its row is refused, so absence is how dangerous options are kept out: sort
// has no "-o", find has no "-exec" or "-delete", and the git rows have no "--output". The array
// size is written by hand and has to grow with each added row. A size larger than the number of
// rows would leave entries with empty names at the end, which read_only_programs would hand out
// too.
const std::array<CommandSpec, 32> kCommands{{
    {"git status",
     "--short -s --branch -b --porcelain --long --verbose -v --ignored --column --no-column "
     "--ahead-behind --no-ahead-behind --renames --no-renames",
     "", "--untracked-files -u --ignore-submodules --find-renames -M"},
    {"git log",
     "--oneline --graph --decorate --no-decorate --relative-date --abbrev-commit --color --no-color "
     "--stat --numstat --shortstat --name-only --name-status --summary --patch -p --no-patch "
     "--no-ext-diff -s --all --branches --tags --remotes --follow --first-parent --merges "
     "--no-merges --reverse --full-history --ancestry-path --topo-order --date-order "
     "--author-date-order --no-walk --left-right --cherry-pick --boundary --walk-reflogs "
     "--pickaxe-regex --pickaxe-all",
     "--abbrev --max-count -n --skip",
     "--date --pretty --format --since --after --until --before --author --committer --grep "
     "--diff-filter -S -G"},
    {"git diff",
     "--stat --numstat --shortstat --name-only --name-status --color --no-color --dirstat --summary "
     "--patch-with-stat --word-diff --color-words --no-renames --no-ext-diff --check --full-index "
     "--binary --find-renames --find-copies --find-copies-harder --histogram --patience --minimal "
     "--ignore-space-at-eol --ignore-space-change --ignore-all-space --ignore-blank-lines "
     "--function-context --exit-code --quiet --cached --staged --pickaxe-regex --pickaxe-all -p -u "
     "-s -M -C -B -D -l -R",
     "--abbrev --inter-hunk-context",
     "--word-diff-regex --ws-error-highlight --diff-algorithm --relative --diff-filter -S -G -O"},
    {"git show",
     "--oneline --graph --decorate --no-decorate --relative-date --stat --numstat --shortstat "
     "--name-only --name-status --color --no-color --patch -p --no-patch --no-ext-diff -s "
     "--abbrev-commit --word-diff --color-words --first-parent --raw -m --quiet",
     "", "--date --word-diff-regex --pretty --format --diff-filter"},
    {"git shortlog",
     "--all --branches --tags --remotes -s --summary -n --numbered -e --email -c --committer "
     "--no-merges",
     "", "--since --after --until --before --group --format --author"},
    {"git blame",
     "--color --no-color --porcelain -p --line-porcelain --incremental --root --show-stats "
     "--show-name --show-number -n --show-email -e -f -w -M -C -s -l -t",
     "--abbrev", "-L --date --ignore-rev --ignore-revs-file"},
    {"git ls-files",
     "--cached -c --deleted -d --modified -m --others -o --ignored -i --stage -s --killed -k "
     "--unmerged -u --directory --no-empty-directory --eol --full-name --debug -z -t -v -f "
     "--exclude-standard --error-unmatch --recurse-submodules",
     "--abbrev", "--exclude -x --exclude-from -X --exclude-per-directory"},
    {"git config --get",
     "--local --global --system --worktree --bool --int --bool-or-int --path --expiry-date -z "
     "--null --name-only --show-origin --show-scope",
     "", "--default --type"},
    {"git merge-base", "--is-ancestor --fork-point --octopus --independent --all", "", ""},
    {"git rev-parse",
     "--verify --short --abbrev-ref --symbolic --symbolic-full-name --show-toplevel --show-cdup "
     "--show-prefix --git-dir --git-common-dir --absolute-git-dir "
     "--show-superproject-working-tree --is-inside-work-tree --is-inside-git-dir "
     "--is-bare-repository --is-shallow-repository",
     "", ""},
    {"git rev-list",
     "--all --branches --tags --remotes --count --reverse --first-parent --ancestry-path --merges "
     "--no-merges --oneline --abbrev-commit --graph",
     "--max-count -n --min-parents --max-parents --skip --abbrev",
     "--since --after --until --before --author --committer --grep --pretty --format"},
    {"git describe", "--tags --long --always --contains --first-match --exact-match --dirty --broken",
     "--abbrev --candidates", "--match --exclude"},
    {"git cat-file", "-t -s -p -e --batch-check --allow-undetermined-type", "", ""},
    {"git for-each-ref", "", "--count", "--format --sort --contains --no-contains --merged --no-merged --points-at"},
    {"git grep",
     "-E --extended-regexp -G --basic-regexp -F --fixed-strings -P --perl-regexp -i --ignore-case "
     "-v --invert-match -w --word-regexp -n --line-number -c --count -l --files-with-matches -L "
     "--files-without-match -h -H --heading --break --full-name --color --no-color -o "
     "--only-matching --and --or --not --untracked --no-index --recurse-submodules --cached -q "
     "--quiet",
     "-A --after-context -B --before-context -C --context --max-depth --threads", "-e"},
    {"git stash list",
     "--oneline --graph --decorate --no-decorate --relative-date --all --branches --tags --remotes "
     "--stat",
     "--max-count -n", "--date --pretty --format"},
    {"git stash show",
     "--stat --numstat --shortstat --name-only --name-status --color --no-color --patch -p "
     "--no-patch --no-ext-diff -s --word-diff",
     "--abbrev", "--word-diff-regex --diff-filter"},
    {"git worktree list", "--porcelain -v --verbose", "", "", Validator::kNone, false, true},
    {"git ls-remote", "--branches -b --tags -t --heads --refs --quiet -q --exit-code --get-url --symref", "", "--sort",
     Validator::kLsRemote},
    {"git reflog", "--oneline --graph --decorate --no-decorate --relative-date --all --branches --tags --remotes",
     "--max-count -n", "--date --author --committer --grep --pretty --format", Validator::kReflog},
    {"git remote show", "-n", "", "", Validator::kRemoteShow},
    {"git remote", "-v --verbose", "", "", Validator::kRemote, false, true},
    {"git branch",
     "-l --list -a --all -r --remotes -v -vv --verbose --color --no-color --column --no-column "
     "--no-abbrev --merged --no-merged --show-current -i --ignore-case",
     // Not --abbrev: git takes its count only as "--abbrev=N" and would make the next word a new
     // branch.
     "", "--contains --no-contains --points-at --sort", Validator::kBranch},
    {"git tag", "-l --list --column --no-column -i --ignore-case", "-n",
     "--contains --no-contains --merged --no-merged --sort --format --points-at", Validator::kTag},
    {"rg",
     "-i --ignore-case -S --smart-case -s --case-sensitive -F --fixed-strings -w --word-regexp -v "
     "--invert-match -x --line-regexp -U --multiline --multiline-dotall -P --pcre2 -c --count "
     "--count-matches -l --files-with-matches --files-without-match --files -n --line-number -N "
     "--no-line-number -o --only-matching -H --with-filename --no-filename --heading --no-heading "
     "-q --quiet --column --no-column --type-list --hidden --no-ignore --no-ignore-vcs -u -uu -uuu "
     "-a --text -z --search-zip -L --follow --stats --trim --vimgrep --json -0 --null --null-data "
     "--no-messages --debug",
     "-A --after-context -B --before-context -C --context -m --max-count -d --max-depth -j "
     "--threads",
     "-e --regexp -f -g --glob --iglob -t --type -T --type-not --max-filesize --color --colors "
     "--sort --sortr --engine --encoding"},
    {"fd", kFdPlain, kFdNumeric, kFdValue},
    {"fdfind", kFdPlain, kFdNumeric, kFdValue},
    {"tree", "-a -d -f --gitignore -C -h --du -D -t -r --dirsfirst -x -q -N -v -U -i -p -u -g -s --noreport",
     "-L --filelimit", "-P -I"},
    {"find",
     "-empty -readable -writable -executable -print -print0 -prune -not -a -and -o -or -depth "
     "-follow -xdev -mount -nogroup -nouser -true -false -quit -L -H -P",
     "-maxdepth -mindepth",
     "-name -iname -path -ipath -wholename -regex -iregex -regextype -type -xtype -size -mtime "
     "-mmin -ctime -cmin -atime -amin -newer -anewer -cnewer -newermt -user -group -perm -links "
     "-inum -samefile -printf",
     Validator::kNone, true, false},
    {"sort",
     "-r --reverse -n --numeric-sort -h --human-numeric-sort -V --version-sort -M --month-sort -g "
     "--general-numeric-sort -f --ignore-case -b --ignore-leading-blanks -d --dictionary-order -i "
     "--ignore-nonprinting -u --unique -s --stable -c --check -C -m --merge -z --zero-terminated",
     "", "-k --key -t --field-separator"},
    {"uniq", "-c --count -d --repeated -D -u --unique -i --ignore-case -z",
     "-f --skip-fields -s --skip-chars -w --check-chars", "", Validator::kUniq},
    {"date", "-u --utc --universal -R --rfc-email --iso-8601 -I", "", "--rfc-3339 -d --date -r --reference",
     Validator::kDate},
}};

// The programs that only look at things, each with every option it may take here; long options
// are matched whole. None of these options writes, runs a program, or opens an editor or pager
// (the test beside this file runs each one to show it).
constexpr std::string_view kSumFlags =
    "-b --binary -c --check --ignore-missing --quiet --status --strict -t --text -w --warn -z --zero --tag";
// The grep, egrep and fgrep rows share these lists. "--color" is listed as plain, so it is
// accepted bare, while "--color=auto" is refused because judge_by_row allows "=" only after
// numeric and value flags.
constexpr std::string_view kGrepPlain =
    "-E --extended-regexp -F --fixed-strings -G --basic-regexp -P --perl-regexp -i --ignore-case --no-ignore-case -v "
    "--invert-match -w --word-regexp -x --line-regexp -c --count --color --colour -L --files-without-match -l "
    "--files-with-matches -o --only-matching -q --quiet --silent -s --no-messages -b --byte-offset -H --with-filename "
    "-h --no-filename -n --line-number -T --initial-tab -Z --null -a --text -I -r --recursive -R "
    "--dereference-recursive --line-buffered -U --binary -z --null-data";
constexpr std::string_view kGrepNumeric = "-m --max-count -A --after-context -B --before-context -C --context";
constexpr std::string_view kGrepValue =
    "-e --regexp -f --file --label --binary-files -D --devices -d --directories --exclude --exclude-from --exclude-dir "
    "--include";

// A shorter row for programs that need no validator. simple_command_read_only copies it into a
// CommandSpec whose remaining members keep their defaults, so operands and "--" are allowed for
// every program listed this way. A program that can write to one of its operands, as uniq does,
// belongs in kCommands with a validator instead.
struct SimpleRow {
  std::string_view name;
  std::string_view plain;
  std::string_view numeric = "";
  std::string_view value = "";
  bool dash_digits = false;  // "-20" counts (head -20, grep -3)
};

// Searched after kCommands for the same number of leading words, and only for names of one or two
// words. An empty flag list, as for "rev", still allows operands but refuses every option.
const std::array<SimpleRow, 60> kSimpleRows{{
    {"cal", "-1 -3 -j -y -m -s"},
    {"uptime", "-p --pretty -s --since"},
    {"cat",
     "-A --show-all -b --number-nonblank -e -E --show-ends -n --number -s --squeeze-blank -t -T --show-tabs -u -v --show-nonprinting"},
    {"head", "-q --quiet --silent -v --verbose -z --zero-terminated", "", "-c --bytes -n --lines", true},
    {"tail", "-q --quiet --silent -v --verbose -z --zero-terminated", "", "-c --bytes -n --lines", true},
    {"wc", "-c --bytes -m --chars -l --lines -L --max-line-length -w --words"},
    {"stat", "-L --dereference -f --file-system -t --terse", "", "-c --format --printf"},
    {"strings", "-a --all -d --data -f --print-file-name -w --include-all-whitespace", "-n --bytes",
     "-t --radix -e --encoding", true},
    {"hexdump", "-b -c -C -d -o -x -v", "-n -s", "-e"},
    {"od", "-v --output-duplicates -a -b -c -d -f -i -l -o -s -x", "-j --skip-bytes -N --read-bytes -w --width",
     "-A --address-radix -t --format --endian"},
    {"nl", "-p --no-renumber", "-i --line-increment -l --join-blank-lines -v --starting-line-number -w --number-width",
     "-b --body-numbering -d --section-delimiter -f --footer-numbering -h --header-numbering -n --number-format -s --number-separator"},
    {"id", "-a -Z --context -g --group -G --groups -n --name -r --real -u --user -z --zero"},
    {"uname",
     "-a --all -s --kernel-name -n --nodename -r --kernel-release -v --kernel-version -m --machine -p --processor -i --hardware-platform -o --operating-system"},
    {"free",
     "-b --bytes -k --kibi -m --mebi -g --gibi --tebi --pebi --kilo --mega --giga --tera --peta -h --human --si -l --lohi -t --total -w --wide -v --committed"},
    {"df", "-a --all -h --human-readable -H --si -i --inodes -k -l --local -P --portability --total -T --print-type",
     "", "-B --block-size -t --type -x --exclude-type"},
    {"du",
     "-0 --null -a --all --apparent-size -b --bytes -c --total -D --dereference-args -H -h --human-readable --inodes -k -L --dereference -l --count-links -m -P --no-dereference -S --separate-dirs --si -s --summarize -x --one-file-system",
     "-d --max-depth", "-B --block-size -t --threshold --exclude"},
    {"locale", "-a --all-locales -m --charmaps -c --category-name -k --keyword-name -v --verbose"},
    {"groups", ""},
    {"nproc", "--all", "--ignore"},
    {"basename", "-a --multiple -z --zero", "", "-s --suffix"},
    {"dirname", "-z --zero"},
    {"realpath",
     "-e --canonicalize-existing -m --canonicalize-missing -L --logical -P --physical -q --quiet -s --strip --no-symlinks -z --zero",
     "", "--relative-to --relative-base"},
    {"readlink",
     "-f --canonicalize -e --canonicalize-existing -m --canonicalize-missing -n --no-newline -q --quiet -s --silent -v --verbose -z --zero"},
    {"cut", "-n --complement -s --only-delimited -z --zero-terminated", "",
     "-b --bytes -c --characters -d --delimiter -f --fields --output-delimiter"},
    {"paste", "-s --serial -z --zero-terminated", "", "-d --delimiters"},
    {"tr", "-c -C --complement -d --delete -s --squeeze-repeats -t --truncate-set1"},
    {"column", "-t --table -x --fillrows -n -e -J --json -L --table-empty-lines", "-c --output-width",
     "-s --separator -o --output-separator -N --table-columns -R --table-right"},
    {"tac", "-b --before -r --regex", "", "-s --separator"},
    {"rev", ""},
    {"fold", "-b --bytes -s --spaces", "-w --width"},
    {"expand", "-i --initial", "", "-t --tabs"},
    {"unexpand", "-a --all --first-only", "", "-t --tabs"},
    {"fmt", "-c --crown-margin -s --split-only -t --tagged-paragraph -u --uniform-spacing", "-w --width -g --goal",
     "-p --prefix"},
    {"comm", "-1 -2 -3 -12 -13 -23 --check-order --nocheck-order --total -z --zero-terminated", "",
     "--output-delimiter"},
    {"cmp", "-b --print-bytes -l --verbose -s --quiet --silent", "-n --bytes", "-i --ignore-initial"},
    {"numfmt", "--debug --grouping -z --zero-terminated", "--header",
     "-d --delimiter --field --format --from --from-unit --invalid --padding --round --suffix --to --to-unit"},
    {"diff",
     "-q --brief -s --report-identical-files -c -u -e --ed -n --rcs -y --side-by-side --left-column "
     "--suppress-common-lines -p --show-c-function -t --expand-tabs -T --initial-tab --suppress-blank-empty -r "
     "--recursive --no-dereference -N --new-file --unidirectional-new-file --ignore-file-name-case "
     "--no-ignore-file-name-case -i --ignore-case -E --ignore-tab-expansion -Z --ignore-trailing-space -b "
     "--ignore-space-change -w --ignore-all-space -B --ignore-blank-lines -a --text --strip-trailing-cr -d --minimal "
     "--speed-large-files --color",
     "-C --context -U --unified -W --width --tabsize --horizon-lines",
     "-F --show-function-line --label -x --exclude -X --exclude-from -S --starting-file --from-file --to-file -I "
     "--ignore-matching-lines -D --ifdef --line-format --old-line-format --new-line-format --unchanged-line-format "
     "--old-group-format --new-group-format --unchanged-group-format --changed-group-format --palette"},
    {"grep", kGrepPlain, kGrepNumeric, kGrepValue, true},
    {"egrep", kGrepPlain, kGrepNumeric, kGrepValue, true},
    {"fgrep", kGrepPlain, kGrepNumeric, kGrepValue, true},
    {"ls",
     "-a --all -A --almost-all --author -b --escape -B --ignore-backups -c -C -d --directory -D --dired -f -F "
     "--classify --file-type --full-time -g --group-directories-first -G --no-group -h --human-readable --si -H "
     "--dereference-command-line --dereference-command-line-symlink-to-dir -i --inode -k --kibibytes -l -L "
     "--dereference -m -n --numeric-uid-gid -N --literal -o -p -q --hide-control-chars --show-control-chars -Q "
     "--quote-name -r --reverse -R --recursive -s --size -S -t -u -U -v -x -Z --context --zero -1",
     "-T --tabsize -w --width",
     "--color --block-size --format --hide --indicator-style -I --ignore --quoting-style --sort --time --time-style"},
    {"sha256sum", kSumFlags},
    {"sha1sum", kSumFlags},
    {"md5sum", kSumFlags},
    {"cksum", "-b --base64 -c --check --raw --tag --untagged -z --zero", "-l --length", "-a --algorithm"},
    {"true", ""},
    {"false", ""},
    {"sleep", ""},
    {"which", "-a -s"},
    {"type", "-a -f -P -p -t"},
    {"expr", ""},
    {"test",
     "-a -b -c -d -e -f -g -G -h -k -L -n -N -o -O -p -r -s -S -t -u -w -x -z -eq -ne -lt -le -gt -ge -nt -ot -ef"},
    {"getconf", "-a"},
    {"seq", "-w --equal-width", "", "-f --format -s --separator"},
    {"tsort", ""},
    {"pr",
     "-a --across -c --show-control-chars -d --double-space -F -f --form-feed -J --join-lines -m --merge -r "
     "--no-file-warnings -t --omit-header -T --omit-pagination -v --show-nonprinting",
     "-l --length -w --width -W --page-width -o --indent -N --first-line-number --columns",
     "-D --date-format -h --header -s --separator -S --sep-string -e --expand-tabs -i --output-tabs -n --number-lines",
     true},
    {"echo", "-n -e -E"},
    {"printf", ""},
    {"docker ps", "-a --all -l --latest --no-trunc -q --quiet -s --size", "-n --last", "-f --filter --format"},
    {"docker images", "-a --all --digests --no-trunc -q --quiet", "", "-f --filter --format"},
}};

// Compares whole entries between spaces, so "-n" is not found inside "--numstat". An empty list
// holds nothing, because the loop does not run.
bool in_list(std::string_view list, std::string_view flag) {
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t end = list.find(' ', pos);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(pos, end - pos) == flag) return true;
    pos = end + 1;
  }
  return false;
}

// The lists are tried in a fixed order, so a flag that appears in two lists of one row gets the
// kind of the earlier one.
FlagKind lookup(const CommandSpec& spec, std::string_view flag) {
  if (in_list(spec.plain, flag)) return FlagKind::kPlain;
  if (in_list(spec.numeric, flag)) return FlagKind::kNumeric;
  if (in_list(spec.value, flag)) return FlagKind::kValue;
  return FlagKind::kUnknown;
}

// Used for remote and network interface names. Dots, slashes and colons are left out, so paths and
// URLs fail the test.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// One argument as the program would receive it, with the quote characters already removed.
struct Word {
  std::string text;
  // True if at least one part of the word stood in quotes. A backslash escape does not set it.
  bool quoted = false;
};

// A word with quotes counts as an operand here even if it begins with a dash, which makes the
// validators look at it instead of passing over it. judge_by_row does not use this and still
// checks such a word as a flag.
bool positional(const Word& w) { return w.quoted || !w.text.starts_with("-"); }

// Phase 1: a cleaned copy with /dev/null redirections removed, or nullopt when the text uses
// substitution, a line break, or leaves a quote open.
std::optional<std::string> clean(std::string_view s) {
  // Quotes and backslashes are copied unchanged, because the splitter and words_of have to see the
  // same quoting later. Only the recognised redirections are replaced.
  std::string out;
  out.reserve(s.size());
  const std::size_t n = s.size();
  std::size_t i = 0;
  // A redirection is recognised only at the start of a word. In "file2>/dev/null" the shell takes
  // the 2 as part of the word "file2" and not as a descriptor number, so nothing is removed there.
  auto word_start = [&](std::size_t at) { return at == 0 || is_space(s[at - 1]); };
  // Without this test "/dev/nullx" would be taken for /dev/null and a redirection into a real file
  // would vanish from the checked text.
  auto ends_word = [&](std::size_t at) { return at >= n || is_space(s[at]); };
  while (i < n) {
    const char c = s[i];
    if (c == '\'') {
      // Nothing is special to the shell between single quotes, so the whole span is copied unseen.
      // This is why grep 'end$' gets through although a bare "$" is refused.
      std::size_t close = s.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      out.append(s.substr(i, close + 1 - i));
      i = close + 1;
      continue;
    }
    if (c == '"') {
      out.push_back('"');
      std::size_t j = i + 1;
      for (;;) {
        // Also catches a backslash as the last character, since the step of two below then moves j
        // past the end.
        if (j >= n) return std::nullopt;
        const char d = s[j];
        if (d == '"') {
          out.push_back('"');
          ++j;
          break;
        }
        // Double quotes do not stop the shell from expanding "$" and backticks, so the final text
        // of the word cannot be known here.
        if (d == '$' || d == '`') return std::nullopt;
        if (d == '\\') {
          // A backslash before a line break joins lines in the shell: refuse it like a break.
          if (j + 1 < n && (s[j + 1] == '\n' || s[j + 1] == '\r')) return std::nullopt;
          // The escaped character is copied together with its backslash, so an escaped quote does
          // not end the string and an escaped "$" is not taken for an expansion.
          out.push_back(d);
          if (j + 1 < n) out.push_back(s[j + 1]);
          j += 2;
          continue;
        }
        out.push_back(d);
        ++j;
      }
      i = j;
      continue;
    }
    if (c == '\\') {
      if (i + 1 < n && (s[i + 1] == '\n' || s[i + 1] == '\r')) return std::nullopt;
      // A backslash at the very end is copied alone and i steps past n, which ends the loop.
      // words_of refuses a piece that ends in such a backslash.
      out.push_back(c);
      if (i + 1 < n) out.push_back(s[i + 1]);
      i += 2;
      continue;
    }
    // Covers plain variables as well as command substitution, so "ls $HOME" is refused. A line
    // break outside quotes would begin another command.
    if (c == '$' || c == '`' || c == '\n' || c == '\r') return std::nullopt;
    if (word_start(i)) {
      // "2>&1" only joins two streams and names no file, so it can be dropped. If something is
      // attached, as in "2>&1x", the text stays and words_of stops at the ">".
      if (s.substr(i).starts_with("2>&1") && ends_word(i + 4)) {
        out.push_back(' ');
        i += 4;
        continue;
      }
      // Length of the redirection operator at i, or 0 if there is none: ">" gives 1, while "1>",
      // "2>" and "&>" give 2. The appending form ">>" is not matched and remains in the text.
      std::size_t op = 0;
      auto at = [&](std::size_t k) { return k < n ? s[k] : '\0'; };
      if (c == '>' && at(i + 1) != '>') {
        op = 1;
      } else if ((c == '1' || c == '2' || c == '&') && at(i + 1) == '>' && at(i + 2) != '>') {
        op = 2;
      }
      if (op != 0) {
        std::size_t j = i + op;
        while (j < n && (s[j] == ' ' || s[j] == '\t')) ++j;
        // In "ls 2> /dev/null" i is 3 and op is 2, so j starts at 5 and moves to 6 past the blank.
        // The target ends at 15, the end of the text, and the whole redirection becomes one blank.
        // With a different target nothing is removed, and the ">" left behind makes words_of
        // refuse the command.
        if (s.substr(j).starts_with("/dev/null") && ends_word(j + 9)) {
          out.push_back(' ');
          i = j + 9;
          continue;
        }
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// Phase 3: the words of one simple command, or nullopt when it uses syntax we do not follow.
std::optional<std::vector<Word>> words_of(std::string_view s) {
  std::vector<Word> words;
  Word cur;
  // Kept apart from cur.text because a quoted empty string is a real argument: '' sets this flag
  // and yields a word with empty text, where a run of blanks yields none.
  bool in_word = false;
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto end_word = [&] {
    // Called at each blank and once after the loop, so repeated blanks add nothing and the last
    // word is not lost.
    if (in_word) words.push_back(std::move(cur));
    cur = Word{};
    in_word = false;
  };
  while (i < n) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      end_word();
      ++i;
      continue;
    }
    if (c == '\'') {
      std::size_t close = s.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      // Quoted text is appended to the current word and does not end it, since the shell joins
      // neighbouring parts: --for'mat' becomes the one word "--format".
      cur.text.append(s.substr(i + 1, close - i - 1));
      cur.quoted = true;
      in_word = true;
      i = close + 1;
      continue;
    }
    if (c == '"') {
      std::size_t j = i + 1;
      for (;;) {
        if (j >= n) return std::nullopt;
        const char d = s[j];
        if (d == '"') break;
        // clean has already refused these in the full text; testing again keeps this function
        // correct for a piece however it was cut.
        if (d == '$' || d == '`') return std::nullopt;
        if (d == '\\') {
          if (j + 1 >= n) return std::nullopt;
          cur.text.push_back(s[j + 1]);
          j += 2;
          continue;
        }
        cur.text.push_back(d);
        ++j;
      }
      cur.quoted = true;
      in_word = true;
      i = j + 1;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= n) return std::nullopt;
      // The escaped character loses its special meaning but not its place in the word, so \-x
      // becomes "-x" and is still judged as a flag.
      cur.text.push_back(s[i + 1]);
      in_word = true;
      i += 2;
      continue;
    }
    // Unquoted operators that are still present after splitting mean redirection, grouping,
    // expansion or a separator. Guessing their effect could hide a write or a second command, so
    // the piece is refused. The braces also rule out brace expansion, which turns one word into
    // several.
    switch (c) {
      case '$':
      case '&':
      case '(':
      case ')':
      case ';':
      case '<':
      case '>':
      case '`':
      case '{':
      case '|':
      case '}': return std::nullopt;
      default: break;
    }
    cur.text.push_back(c);
    in_word = true;
    ++i;
  }
  end_word();
  return words;
}

// Recognises a leading NAME=value, which sets a variable for the command that follows and can
// change what that command does. The name must be non-empty, consist of letters, digits and
// underscores, and not begin with a digit: "A_1=x" matches, "1A=x" and "a-b=x" do not.
bool is_assignment_word(std::string_view w) {
  std::size_t eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  if (w[0] >= '0' && w[0] <= '9') return false;
  for (std::size_t k = 0; k < eq; ++k) {
    char c = w[k];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// For git branch and git tag, where a bare name creates something and the same name after a
// listing flag is a pattern. Words are read from left to right, and a name is accepted only if
// listing was switched on before it or the latest flag is in the opening list. "git branch main"
// is refused, "git branch --list main" passes, and "git branch --merged main" passes because
// "--merged" is an opening flag for branches.
bool listing_mode_ok(const CommandSpec& spec, std::span<const Word> words, std::string_view opening) {
  bool listing = false;
  bool after_dd = false;
  std::string last_flag;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const Word& w = words[i];
    if (!after_dd && !w.quoted && w.text == "--") {
      after_dd = true;
      continue;
    }
    if (!after_dd && !w.quoted && w.text.starts_with("-")) {
      const std::string& t = w.text;
      if (t == "--list" || t == "-l") {
        // Also finds the letter inside a cluster: "-al" has three characters, a single dash and an
        // "l" after it. Long flags such as "--column" are excluded here so that their own letters
        // do not count.
        listing = true;
      } else if (t.size() >= 3 && !t.starts_with("--") && t.find('=') == std::string::npos &&
                 t.find('l', 1) != std::string::npos) {
        listing = true;
      }
      std::size_t eq = t.find('=');
      // With "=" the flag name ends before it; without it eq is npos and substr takes the whole
      // word.
      last_flag = t.substr(0, eq);
      // Steps over the argument of a value flag, which would otherwise be taken for a new name. In
      // "git branch --contains abc" the word "abc" is skipped. The form with "=" carries its
      // argument itself, so nothing is skipped.
      if (eq == std::string::npos && in_list(spec.value, last_flag)) ++i;
      continue;
    }
    if (listing) continue;
    if (!last_flag.empty() && in_list(opening, last_flag)) continue;
    return false;
  }
  return true;
}

// Receives the words after the command name. Returning true means only that the row's extra rule
// has no objection; judge_by_row goes on to check every flag.
bool validator_ok(const CommandSpec& spec, std::span<const Word> words) {
  switch (spec.validator) {
    case Validator::kNone: return true;
    case Validator::kLsRemote:
      for (const Word& w : words) {
        if (!positional(w)) continue;
        const std::string& t = w.text;
        // Refuses URLs, paths and the host:path form, which would make git contact a place chosen
        // on the command line. A configured remote name such as "origin" passes.
        if (t.find("://") != std::string::npos || t.find_first_of("@/:") != std::string::npos) return false;
      }
      return true;
    case Validator::kReflog:
      for (const Word& w : words) {
        if (!positional(w)) continue;
        // The first operand decides. "git reflog main" passes, while "git reflog expire" is
        // refused, since that subcommand removes entries.
        return !(w.text == "expire" || w.text == "delete" || w.text == "exists");
      }
      return true;
    case Validator::kRemoteShow: {
      std::size_t count = 0;
      const Word* name = nullptr;
      for (const Word& w : words) {
        if (!w.quoted && w.text == "-n") continue;
        ++count;
        name = &w;
      }
      // Exactly one remote name is required. The count is tested first, so name is not
      // dereferenced when there were no words and it is still null.
      if (count != 1 || name->text.empty()) return false;
      for (char c : name->text) {
        if (!is_name_char(c)) return false;
      }
      return true;
    }
    case Validator::kRemote:
      for (const Word& w : words) {
        // A list of allowed words rather than of forbidden subcommands: "add", "remove" and
        // "set-url" fail like any other word. With no words at all the loop passes.
        if (w.quoted || !(w.text == "-v" || w.text == "--verbose")) return false;
      }
      return true;
    // "--merged" and "--no-merged" are plain flags in the branch row, so the commit after them
    // arrives as a separate word and needs this exception.
    case Validator::kBranch: return listing_mode_ok(spec, words, "--merged --no-merged");
    // With an empty opening list a tag name needs "-l" or "--list" before it, because "git tag v1"
    // creates a tag.
    case Validator::kTag: return listing_mode_ok(spec, words, "");
    case Validator::kUniq: {
      std::size_t count = 0;
      for (const Word& w : words) count += positional(w) ? 1 : 0;
      // uniq writes its result to a second operand, so at most one is accepted.
      return count <= 1;
    }
    case Validator::kDate:
      for (const Word& w : words) {
        // A date operand without "+" sets the system clock; with "+" it is an output format.
        if (positional(w) && !w.text.starts_with("+")) return false;
      }
      return true;
  }
  return false;
}

// Accepts the words only if each one is an operand the row allows, a listed flag in a form that
// fits its kind, or the argument of such a flag. Quoting is ignored on purpose: the shell removes
// quotes before the program sees its arguments, so a quoted "--output" still acts as an option and
// has to be looked up.
bool judge_by_row(const CommandSpec& spec, std::span<const Word> words) {
  if (!validator_ok(spec, words)) return false;
  bool after_dd = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    if (after_dd) {
      if (!spec.allow_positional) return false;
      continue;
    }
    if (w == "--") {
      if (!spec.allow_double_dash) return false;
      after_dd = true;
      continue;
    }
    // A lone "-" is too short for this branch and is treated as an operand, which many programs
    // read as standard input.
    if (w.size() >= 2 && w[0] == '-') {
      std::size_t eq = w.find('=');
      if (eq != std::string::npos) {
        // Only the part before the first "=" is looked up. "--abbrev=7" finds the numeric flag
        // "--abbrev" and tests "7". A plain flag with "=" is refused, and so is a short flag with
        // attached text that contains "=": "-Sa=b" is looked up as "-Sa", which no list holds.
        switch (lookup(spec, std::string_view(w).substr(0, eq))) {
          case FlagKind::kNumeric:
            if (!all_digits(std::string_view(w).substr(eq + 1))) return false;
            break;
          case FlagKind::kValue: break;
          default: return false;
        }
        continue;
      }
      // The whole word is tried before it is taken apart. Programs such as find use long names
      // behind a single dash, and "-name" must not be read as a cluster of "-n", "-a", "-m" and
      // "-e".
      switch (lookup(spec, w)) {
        case FlagKind::kPlain: continue;
        case FlagKind::kNumeric:
          // A numeric flag at the end of the command has no argument and is refused, as is one
          // followed by a word that is not a number.
          if (i + 1 >= words.size() || !all_digits(words[i + 1].text)) return false;
          ++i;
          continue;
        case FlagKind::kValue:
          if (i + 1 >= words.size()) return false;
          ++i;
          continue;
        case FlagKind::kUnknown: break;
      }
      // Two characters cannot be split further and long flags do not cluster, so an unlisted word
      // of either form ends the check here.
      if (w.size() == 2 || w.starts_with("--")) return false;
      // The first letter decides how the rest is read. In "-n20" the prefix "-n" may be numeric
      // and "20" its count; if the prefix takes a value, everything behind it is that value.
      switch (lookup(spec, std::string_view(w).substr(0, 2))) {
        case FlagKind::kNumeric:
          if (!all_digits(std::string_view(w).substr(2))) return false;
          continue;
        case FlagKind::kValue: continue;
        default:
          // Otherwise every letter must be a plain flag of its own: "-la" passes for ls because
          // "-l" and "-a" are both plain. A cluster that ends in a flag with an argument is
          // refused, since the loop accepts no other kind.
          for (std::size_t k = 1; k < w.size(); ++k) {
            const char flag[2] = {'-', w[k]};
            if (lookup(spec, std::string_view(flag, 2)) != FlagKind::kPlain) return false;
          }
          continue;
      }
    }
    // Reached by operands alone, because every flag above has either continued or returned.
    if (!spec.allow_positional) return false;
  }
  return true;
}

// Commands accepted as exact one-word or two-word forms and not by flag lists. Extra words make a
// difference for several of them: "history 20" prints entries where "history -c" clears them, and
// "ifconfig eth0" shows an interface where a third word such as "down" changes it.
bool special_case(std::span<const Word> words) {
  for (const Word& w : words) {
    if (w.quoted) return false;
  }
  if (words.size() == 1) {
    const std::string& a = words[0].text;
    return a == "pwd" || a == "whoami" || a == "alias" || a == "history" || a == "arch" || a == "ifconfig";
  }
  if (words.size() != 2) return false;
  const std::string& a = words[0].text;
  const std::string& b = words[1].text;
  if (a == "history") return all_digits(b);
  if (a == "arch") return b == "--help" || b == "-h";
  if (a == "node") return b == "-v" || b == "--version";
  if (a == "python" || a == "python3") return b == "--version";
  if (a == "ip") return b == "addr";
  if (a == "ifconfig") {
    // The name must begin with a letter, which keeps options such as "-a" out.
    if (b.empty() || !((b[0] >= 'a' && b[0] <= 'z') || (b[0] >= 'A' && b[0] <= 'Z'))) return false;
    for (char c : b) {
      if (!is_name_char(c)) return false;
    }
    return true;
  }
  return false;
}

// Expects at least one word, which is_read_only_command checks beforehand. The first row found
// gives the final answer; a refusal there does not fall through to a shorter name or to
// special_case.
bool simple_command_read_only(std::span<const Word> words) {
  // The longest name is tried first, so "git remote show origin" reaches the "git remote show"
  // row. Starting with two words would find "git remote", whose validator refuses "show".
  for (std::size_t k = std::min<std::size_t>(3, words.size()); k > 0; --k) {
    bool any_quoted = false;
    std::string name;
    for (std::size_t i = 0; i < k; ++i) {
      any_quoted = any_quoted || words[i].quoted;
      if (i > 0) name.push_back(' ');
      name += words[i].text;
    }
    // A candidate containing a quoted word is skipped, not refused, because the quoted word may be
    // an argument. For grep "foo" the two-word name is passed over and "grep" alone then matches.
    if (any_quoted) continue;
    for (const CommandSpec& spec : kCommands) {
      if (spec.name == name) return judge_by_row(spec, words.subspan(k));
    }
    if (k <= 2) {
      for (const SimpleRow& row : kSimpleRows) {
        if (row.name != name) continue;
        // A count attached to the dash ("head -20") is that program's old spelling of -n.
        std::vector<Word> rest(words.begin() + static_cast<std::ptrdiff_t>(k), words.end());
        // The words are copied because the caller's span is read-only. "head -20 notes.txt" leaves
        // just "notes.txt" to judge; without this step "-20" would be looked up as a flag and
        // refused.
        if (row.dash_digits) {
          std::erase_if(rest, [](const Word& w) {
            return !w.quoted && w.text.size() > 1 && w.text[0] == '-' && all_digits(std::string_view(w.text).substr(1));
          });
        }
        // Points into the constant table and, like rest, only has to live until judge_by_row
        // returns.
        const CommandSpec spec{row.name, row.plain, row.numeric, row.value};
        return judge_by_row(spec, rest);
      }
    }
  }
  return special_case(words);
}

}  // namespace

// Flattens both tables into one list, kCommands first. Validators, the operand and "--" settings,
// dash_digits and the commands in special_case are not carried over, so the result shows which
// flags are listed and not the complete decision.
std::vector<ReadOnlyProgram> read_only_programs() {
  std::vector<ReadOnlyProgram> out;
  for (const CommandSpec& c : kCommands) out.push_back(ReadOnlyProgram{c.name, c.plain, c.numeric, c.value});
  for (const SimpleRow& r : kSimpleRows) out.push_back(ReadOnlyProgram{r.name, r.plain, r.numeric, r.value});
  return out;
}

// Enabled by default: an unset variable, or one that is not valid UTF-8, leaves it on, and only a
// value that base::switch_off recognises turns it off. The environment is read at each call.
// is_read_only_command does not consult this, so a caller that wants the setting to count has to
// ask for both.
bool read_only_autoallow_enabled() {
  const char* raw = std::getenv("TEVRA_READONLY_BASH_AUTOALLOW");
  if (raw == nullptr) return true;
  std::string_view value(raw);
  if (!base::utf8_is_valid(value)) return true;
  return !base::switch_off(value);
}

// Every piece of the line has to pass on its own, and the first one that fails ends the check.
// False means "not recognised" and does not prove that the command writes something.
bool is_read_only_command(std::string_view command) {
  std::optional<std::string> cleaned = clean(command);
  if (!cleaned) return false;
  std::vector<std::string> commands = bash_split_commands(*cleaned);
  // Without this test a line that yields no commands would skip the loop and come out as true.
  if (commands.empty()) return false;
  for (const std::string& simple : commands) {
    std::optional<std::vector<Word>> words = words_of(simple);
    if (!words || words->empty()) return false;
    const Word& first = words->front();
    // A quoted command name is refused outright, and so is a leading assignment such as "PAGER=x
    // git log", because the variable could make a listed program run another one.
    if (first.quoted || is_assignment_word(first.text)) return false;
    if (!simple_command_read_only(*words)) return false;
  }
  return true;
}

}  // namespace tevra::permissions
