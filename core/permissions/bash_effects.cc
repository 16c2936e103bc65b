#include "core/permissions/bash_effects.h"

#include <glob.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>

#include "core/base/strings.h"
#include "core/permissions/bash_forms.h"
#include "core/permissions/bash_known.h"
#include "core/permissions/bash_sed.h"
#include "core/permissions/bash_settle.h"
#include "core/permissions/bash_split.h"
#include "core/permissions/path_check.h"
#include "core/permissions/protected_files.h"
#include "core/permissions/shell_text.h"
#include "core/permissions/subject.h"
#include "core/platform/model_path.h"
#include "core/platform/paths.h"

namespace tevra::permissions {
namespace {

constexpr std::size_t kMaxExpansions = 256;

bool word_in(std::string_view list, std::string_view word) {
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t end = list.find(' ', pos);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(pos, end - pos) == word) return true;
    pos = end + 1;
  }
  return false;
}

bool has_glob_chars(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

// The absolute paths one text names against one base, globs expanded (a glob that matches
// nothing stays as written); nullopt when there are too many.
std::optional<std::vector<std::string>> paths_of_text(const std::string& text, bool tilde, bool braces, bool globs,
                                                      const std::string& base, const std::string& home) {
  std::vector<std::string> texts{text};
  if (braces) {
    auto b = expand_braces(text);
    if (!b) return std::nullopt;
    texts = std::move(*b);
  }
  std::vector<std::string> out;
  for (std::string t : texts) {
    if (tilde && (t == "~" || t.starts_with("~/"))) {
      if (home.empty()) return std::nullopt;
      t = home + t.substr(1);
    } else if (tilde && t.starts_with("~")) {
      return std::nullopt;  // another user's home folder
    }
    const std::string absolute = platform::normalize_as_opened(resolve_against_base(t, base));
    if (globs && has_glob_chars(t)) {
      glob_t matches{};
      const int rc = ::glob(absolute.c_str(), GLOB_NOSORT, nullptr, &matches);
      if (rc == 0 && matches.gl_pathc > kMaxExpansions) {
        ::globfree(&matches);
        return std::nullopt;
      }
      if (rc == 0) {
        for (std::size_t k = 0; k < matches.gl_pathc; ++k) {
          out.push_back(platform::normalize_as_opened(matches.gl_pathv[k]));
        }
      } else {
        out.push_back(absolute);
      }
      ::globfree(&matches);
    } else {
      out.push_back(absolute);
    }
  }
  return out;
}

// The paths a word names once bash has expanded "~", braces and globs (against the disk: a glob
// that matches nothing stays as written); nullopt when that cannot be told.
std::optional<std::vector<std::string>> expand_word(const ShellWord& w, std::string_view working_dir) {
  if (w.expands) return std::nullopt;
  const auto home = platform::home_dir();
  return paths_of_text(w.text, w.tilde, w.braces, w.globs, std::string(working_dir),
                       home ? platform::normalize_lexically(home->string()) : std::string());
}

bool sensitive_place(const std::string& absolute) {
  if (classify_sensitive_path(absolute) != SensitivePathKind::kNeither) return true;
  const std::string real = platform::resolve_links_allow_missing(absolute).string();
  return classify_sensitive_path(real) != SensitivePathKind::kNeither;
}

// Programs that write files whose names come from their input, and when they do.
bool writes_named_by_input(std::string_view name, std::span<const ShellWord> args) {
  auto has = [&](std::string_view list) {
    return std::any_of(args.begin(), args.end(), [&](const ShellWord& a) {
      const std::string n = a.text.substr(0, a.text.find('='));
      return word_in(list, n);
    });
  };
  auto short_letter = [&](char letter) {
    return std::any_of(args.begin(), args.end(), [&](const ShellWord& a) {
      return a.text.size() >= 2 && a.text[0] == '-' && a.text[1] != '-' && a.text.find(letter) != std::string::npos;
    });
  };
  if (name == "tar" || name == "bsdtar" || name == "gtar") {
    const bool bundle_x = !args.empty() && !args[0].text.starts_with("-") &&
                          args[0].text.find('x') != std::string::npos;
    const bool extract = bundle_x || short_letter('x') || has("--extract --get");
    return extract && !has("-O --to-stdout");
  }
  if (name == "unzip") return !has("-l -t -v -Z -p -c -z -Z1");
  if (name == "cpio") return short_letter('i') || has("--extract");
  if (name == "patch") return !has("--dry-run");
  if (name == "7z" || name == "7za" || name == "7zr")
    return !args.empty() && (args[0].text == "x" || args[0].text == "e");
  if (name == "ar") return !args.empty() && args[0].text.find('x') != std::string::npos;
  if (word_in("gunzip unxz unzstd bunzip2 uncompress unlzma lzcat", name))
    return !has("-c --stdout -t --test -l --list");
  if (word_in("gzip xz zstd bzip2 lz4", name))
    return (short_letter('d') || has("--decompress")) && !has("-c --stdout -t --test -l --list");
  if (name == "curl") return has("-O --remote-name --remote-name-all -J --remote-header-name") || short_letter('O');
  if (name == "wget") return !has("-O --output-document --spider") && !short_letter('O');
  if (name == "git" && !args.empty()) {
    std::size_t k = 0;
    while (k < args.size() && args[k].text.starts_with("-"))
      k += (args[k].text == "-C" || args[k].text == "-c") ? 2 : 1;
    if (k >= args.size()) return false;
    const std::string& sub = args[k].text;
    if (sub == "am") return true;
    if (sub == "apply") {
      const std::span<const ShellWord> rest = args.subspan(k + 1);
      auto rest_has = [&](std::string_view list) {
        return std::any_of(rest.begin(), rest.end(), [&](const ShellWord& a) { return word_in(list, a.text); });
      };
      return rest_has("--apply") || !rest_has("--check --stat --numstat --summary");
    }
  }
  return false;
}

// Files an awk program writes with print > "file" or printf >> "file"; nullopt when a target is
// not a literal string.
std::optional<std::vector<std::string>> awk_writes(std::string_view text) {
  std::vector<std::string> out;
  std::size_t statement = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (c == '"') {
      for (++k; k < text.size() && text[k] != '"'; ++k) {
        if (text[k] == '\\') ++k;
      }
      continue;
    }
    if (c == ';' || c == '{' || c == '}' || c == '\n') {
      statement = k + 1;
      continue;
    }
    if (c != '>') continue;
    std::string_view head = text.substr(statement, k - statement);
    while (!head.empty() && is_space(head.front())) head.remove_prefix(1);
    if (!head.starts_with("print")) continue;
    std::size_t j = k + 1;
    if (j < text.size() && text[j] == '>') ++j;
    while (j < text.size() && is_space(text[j])) ++j;
    if (j >= text.size() || text[j] != '"') return std::nullopt;
    const std::size_t close = text.find('"', j + 1);
    if (close == std::string_view::npos) return std::nullopt;
    out.emplace_back(text.substr(j + 1, close - j - 1));
    k = close;
  }
  return out;
}

// Programs that write the files their operands name.
constexpr std::string_view kOperandWriters = "cp mv tee ln install touch truncate mkdir dd chmod chown chgrp link";

}  // namespace

ShellWriteReport shell_write_report(std::string_view command_line, std::string_view working_dir) {
  ShellWriteReport report;
  const ShellSettling settling(command_line, working_dir);
  auto note_sensitive = [&](const std::string& path) {
    if (std::find(report.sensitive.begin(), report.sensitive.end(), path) == report.sensitive.end()) {
      report.sensitive.push_back(path);
    }
  };
  auto unknown = [&](const std::string& part) {
    if (!report.unknown_target) report.unknown_target = part;
  };
  // A word that names places only once expanded: each place it names is judged.
  auto judge_expanded = [&](const ShellWord& w, const std::string& part, bool writes) {
    if (!(w.braces || w.globs || w.expands)) return;  // "~" alone is judged by the path analysis
    auto places = expand_word(w, working_dir);
    if (!places) {
      if (writes) unknown(part);
      return;
    }
    for (const std::string& p : *places) {
      if (sensitive_place(p)) note_sensitive(p);
    }
  };
  for (const std::string& simple : bash_split_both(command_line)) {
    const ShellCommandAnalysis analysis = bash_analyze_command(simple, settling);
    for (const ShellRedirection& r : analysis.redirections) {
      const bool writes = r.op.find('>') != std::string::npos && r.op != ">&" && r.op != "<&";
      if (r.op == "<<" || r.op == "<<-" || r.op == "<<<" || r.target.text == "/dev/null") continue;
      if ((r.op == ">&" || r.op == "<&") && (all_digits(r.target.text) || r.target.text == "-")) continue;
      judge_expanded(r.target, simple, writes);
    }
    for (const ShellRun& run : analysis.runs) {
      const std::string_view name = bash_program_name(run.words[0].text);
      const std::span<const ShellWord> args = std::span(run.words).subspan(1);
      const bool operand_writer = word_in(kOperandWriters, name);
      for (const ShellWord& a : args) judge_expanded(a, simple, operand_writer);
      if (writes_named_by_input(name, args)) unknown(simple);
      if (name == "sed") {
        for (const ShellWord& a : args) {
          for (const std::string& file : sed_script_effects(a.text).writes) {
            if (file == "/dev/stdout" || file == "/dev/stderr") continue;
            const std::string p = normalize_path_lexically(resolve_against_base(file, working_dir));
            if (sensitive_place(p)) note_sensitive(p);
          }
        }
      }
      if (name == "awk" || name == "gawk" || name == "mawk" || name == "nawk") {
        for (const ShellWord& a : args) {
          if (a.text.starts_with("-")) continue;
          auto files = awk_writes(a.text);
          if (!files) {
            unknown(simple);
            continue;
          }
          for (const std::string& file : *files) {
            const std::string p = normalize_path_lexically(resolve_against_base(file, working_dir));
            if (sensitive_place(p)) note_sensitive(p);
          }
        }
      }
    }
  }
  return report;
}

std::vector<std::string> shell_read_subjects_beyond(std::string_view command_line, std::string_view working_dir) {
  std::vector<std::string> out;
  const ShellSettling settling(command_line, working_dir);
  const std::string unknown(1, kUnknownText);
  auto add = [&](std::string s) {
    if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  };
  for (const std::string& simple : bash_split_both(command_line)) {
    const ShellCommandAnalysis analysis = bash_analyze_command(simple, settling);
    // A program the analysis does not know may read files no word names (its settings say which).
    if (analysis.any_program || analysis.words_judged) add(unknown);
    for (const ShellRun& run : analysis.runs) {
      const std::string_view name = bash_program_name(run.words[0].text);
      const std::span<const ShellWord> args = std::span(run.words).subspan(1);
      // Where links among the operands lead.
      for (const ShellWord& a : args) {
        if (a.expands || a.text.starts_with("-")) continue;
        for (std::string& form : path_subject_forms(resolve_against_base(a.text, working_dir), working_dir))
          add(std::move(form));
      }
      if (name == "grep" || name == "egrep" || name == "fgrep") {
        bool recurse = false;
        for (std::size_t k = 0; k < args.size(); ++k) {
          const std::string& t = args[k].text;
          if (t == "--") break;
          const std::string n = t.substr(0, t.find('='));
          if (t.starts_with("--")) {
            const bool value_form = n.size() >= 4 && std::string_view("--directories").starts_with(n);
            const std::string value = t.find('=') != std::string::npos ? t.substr(t.find('=') + 1)
                                                                       : (k + 1 < args.size() ? args[k + 1].text : "");
            recurse = recurse || (value_form && std::string_view("recurse").starts_with(value) && !value.empty()) ||
                      (n.size() >= 5 && (std::string_view("--recursive").starts_with(n) ||
                                         std::string_view("--dereference-recursive").starts_with(n)));
          } else if (t.size() >= 2 && t[0] == '-') {
            const std::size_t d = t.find('d');
            if (t.find_first_of("rR") != std::string::npos) recurse = true;
            if (d != std::string::npos) {
              const std::string value = d + 1 < t.size() ? t.substr(d + 1)
                                                         : (k + 1 < args.size() ? args[k + 1].text : "");
              if (!value.empty() && std::string_view("recurse").starts_with(value)) recurse = true;
            }
          }
        }
        if (recurse) {
          bool folder = false;
          for (const ShellWord& a : args) {
            if (a.text.starts_with("-")) continue;
            std::error_code ec;
            if (std::filesystem::is_directory(resolve_against_base(a.text, working_dir), ec)) {
              folder = true;
              const std::string rel = relative_to_working_dir(a.text, working_dir);
              add(rel == "." ? unknown : rel + "/" + unknown);
            }
          }
          if (!folder) add(unknown);
        }
      }
      if (name == "git") {
        std::size_t k = 0;
        while (k < args.size() && args[k].text.starts_with("-"))
          k += (args[k].text == "-C" || args[k].text == "-c") ? 2 : 1;
        if (k >= args.size()) continue;
        const std::string& sub = args[k].text;
        const std::span<const ShellWord> rest = args.subspan(k + 1);
        if (sub == "show") {
          // git show REV:path prints that file; a bare revision prints its changes.
          bool named = false;
          for (const ShellWord& a : rest) {
            if (a.text.starts_with("-")) continue;
            const std::size_t colon = a.text.find(':');
            if (colon != std::string::npos) {
              add(relative_to_working_dir(a.text.substr(colon + 1), working_dir));
              named = true;
            } else {
              add(unknown);
            }
          }
          if (!named) add(unknown);
        } else if (word_in("cat-file grep archive format-patch", sub)) {
          add(unknown);
        } else if (word_in("log whatchanged reflog stash diff", sub)) {
          // Changes are printed with their content unless only names or counts are asked for.
          bool content = sub == "diff";
          for (const ShellWord& a : rest) {
            const std::string& t = a.text;
            if (word_in("--stat --numstat --shortstat --name-only --name-status --quiet --exit-code --no-patch -s",
                        t)) {
              content = false;
              break;
            }
            if (t.starts_with("-p") || t.starts_with("-U") || t.starts_with("-L") || t == "-u" ||
                t.starts_with("--patch") || t.starts_with("--word-diff") || t == "--color-words" || t == "--cc" ||
                t == "--full-diff") {
              content = true;
            }
          }
          if (content) add(unknown);
        }
      }
    }
  }
  return out;
}

}  // namespace tevra::permissions

// ---- what a line reaches ------------------------------------------------------------------------

namespace tevra::permissions {
namespace {

using ReachAccess = std::uint8_t;
constexpr ReachAccess kReachNames = ShellReach::kNames;
constexpr ReachAccess kReachReads = ShellReach::kReads;
constexpr ReachAccess kReachWrites = ShellReach::kWrites;

// More places than this from one word are not looked at one by one.
constexpr std::size_t kMaxPlaces = 256;

// Programs that only name what they are given, or read what the folder says of it.
constexpr std::string_view kListers =
    "ls dir vdir stat du df tree find fd fdfind realpath readlink basename dirname test [ [[ cd pushd popd file "
    "lsattr getfacl namei which type";
// Programs that read their operands and write nothing but their output (the exceptions are
// handled where they are met: sort -o, uniq's second operand, iconv -o, sed -i and w, awk's
// print > file).
constexpr std::string_view kReaders =
    "cat tac head tail less more most nl od hexdump xxd strings base64 base32 basenc md5sum sha1sum sha224sum "
    "sha256sum sha384sum sha512sum b2sum cksum sum wc cut paste column fold fmt expand unexpand pr numfmt rev comm "
    "cmp diff diff3 grep egrep fgrep rg ag ack zcat zgrep zegrep zfgrep bzcat xzcat zstdcat lz4cat jq yq bat batcat "
    "look join tsort uniq sort iconv awk gawk mawk nawk sed";
// Readers that search whole folders.
constexpr std::string_view kSearchers = "rg ag ack";
// Programs and reserved words whose words name no file they open (a loop's words are judged
// where its variable is used). Builtins that run a command or code they are given (jobs -x,
// mapfile -C, compgen -C, enable -f) or open a file they are given (history -r/-w) are not here.
constexpr std::string_view kReachInert =
    "echo printf true false : pwd whoami id uname sleep export declare local readonly typeset unset set shopt "
    "alias unalias kill wait exit return shift break continue let seq yes hash help logout times umask "
    "ulimit getopts read type for select case esac in do done if then elif else fi while until function { } ! time "
    "trap";

// Whether a text holds a command substitution as written, which bash runs when the text is
// evaluated again (a value expanded with @P, an arithmetic subscript, a variable bash or a
// program evaluates), quoted or not.
bool holds_substitution(std::string_view text) {
  return text.find("$(") != std::string_view::npos || text.find('`') != std::string_view::npos ||
         text.find("<(") != std::string_view::npos || text.find(">(") != std::string_view::npos;
}
// Programs that are not readers but read the files they are given: they copy, pack or link them.
constexpr std::string_view kPathReaders = "cp mv install rsync dd tar zip unzip ln link scp split csplit";
// Programs that change what they are given without reading it.
constexpr std::string_view kBlindWriters =
    "rm rmdir touch mkdir truncate chmod chown chgrp shred unlink mkfifo mknod setfacl chattr";
// git subcommands that may write the files they are given, or any file of the working tree.
constexpr std::string_view kGitTreeWriters =
    "checkout restore reset stash merge pull rebase cherry-pick revert apply am switch mv rm clean worktree "
    "submodule read-tree checkout-index update-index clone init config format-patch archive bundle notes "
    "filter-branch fast-import bisect";
// Characters that end a path inside code or another word that is no path of its own.
constexpr std::string_view kCodeSeparators = " \t\r\n'\"`(),;=:<>|&+[]{}!";
constexpr std::string_view kCodeSeparatorsBesideGlobs = " \t\r\n'\"`(),;=:<>|&+{}!";

std::string home_text() {
  const auto home = platform::home_dir();
  return home ? platform::normalize_lexically(home->string()) : std::string();
}

bool has_short_letter(std::span<const ShellWord> args, char letter) {
  for (const ShellWord& a : args) {
    if (a.text == "--") return false;
    if (a.text.size() >= 2 && a.text[0] == '-' && a.text[1] != '-' && a.text.find(letter, 1) != std::string::npos)
      return true;
  }
  return false;
}

// The scripts of a sed command that read whole and run nothing: each -e's value, or the first
// operand when no -e or -f gives one. Empty when any word is not settled or an option unknown.
std::vector<std::string> read_sed_scripts(std::span<const ShellWord> args) {
  const OptionScan scan = scan_options(kSedOptions, args, false);
  std::vector<std::string> scripts;
  if (scan.unknown) return {};
  bool given = scan.has("-f") || scan.has("--file");
  for (std::size_t n = 0; n < scan.options.size(); ++n) {
    const auto& [option, value] = scan.options[n];
    if (option != "-e" && option != "--expression") continue;
    given = true;
    if (!value || scan.value_expands[n]) return {};
    scripts.push_back(*value);
  }
  if (!given && !scan.operands.empty()) {
    const ShellWord& script = args[scan.operands.front()];
    if (script.expands) return {};
    scripts.push_back(script.text);
  }
  for (const std::string& script : scripts) {
    if (sed_script_effects(script).runs_command) return {};
  }
  return scripts;
}

bool sed_in_place_args(std::span<const ShellWord> args) {
  for (const ShellWord& a : args) {
    const std::string& w = a.text;
    if (w == "--in-place" || w.starts_with("--in-place=")) return true;
    if (w.size() >= 2 && w[0] == '-' && w[1] != '-' && w.find('i', 1) != std::string::npos) return true;
  }
  return false;
}

bool has_word(std::span<const ShellWord> args, std::string_view list) {
  for (const ShellWord& a : args) {
    if (a.text == "--") return false;
    if (word_in(list, a.text.substr(0, a.text.find('=')))) return true;
  }
  return false;
}

// Whether rg or ag is told to search hidden files too: by an option (rg's -u given twice means
// it), or, for rg, by a configuration file that may say so.
bool shows_hidden(std::string_view name, std::span<const ShellWord> args) {
  if (has_word(args, "--hidden --unrestricted") || has_short_letter(args, '.')) return true;
  if (name == "ag") return has_short_letter(args, 'u');
  if (std::getenv("RIPGREP_CONFIG_PATH") != nullptr) return true;
  std::size_t u = 0;
  for (const ShellWord& a : args) {
    if (a.text == "--") break;
    if (a.text.size() >= 2 && a.text[0] == '-' && a.text[1] != '-') {
      u += static_cast<std::size_t>(std::count(a.text.begin(), a.text.end(), 'u'));
    }
  }
  return u >= 2;
}

// What the line settles (bash_settle.h), the folders its -C and --directory options name
// (relative names may be taken against them as well), and the folders the command being read runs
// in ("" for one the line does not settle).
struct LineState {
  const ShellSettling* settling = nullptr;
  std::string cwd;
  std::vector<std::string> option_bases;
  std::vector<std::string> option_values;  // the word each base comes from, which is not taken against it
  std::vector<std::string> folders;
  std::string home;
};

bool reach_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool reach_name_char(char c) { return reach_name_start(c) || (c >= '0' && c <= '9'); }

// `text` (a path inside inline code) with each $NAME and ${NAME} replaced by the values the line
// settles; nullopt when it holds another expansion or a name the line does not settle.
std::optional<std::vector<std::string>> substitute(std::string_view text, const LineState& state) {
  std::vector<std::string> out{""};
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '`') return std::nullopt;
    if (c != '$') {
      for (std::string& o : out) o.push_back(c);
      ++i;
      continue;
    }
    std::size_t start = i + 1;
    bool braced = false;
    if (start < text.size() && text[start] == '{') {
      braced = true;
      ++start;
    }
    std::size_t end = start;
    if (end < text.size() && reach_name_start(text[end])) {
      while (end < text.size() && reach_name_char(text[end])) ++end;
    }
    if (end == start) return std::nullopt;                                        // $( $(( $1 $@ ...
    if (braced && (end >= text.size() || text[end] != '}')) return std::nullopt;  // ${x:-y} ...
    const std::string name(text.substr(start, end - start));
    std::optional<std::vector<std::string>> values;
    if (name == "PWD") {
      values = std::vector<std::string>{state.cwd};
    } else if (name == "HOME" && !state.home.empty()) {
      values = std::vector<std::string>{state.home};
    } else if (state.settling != nullptr) {
      values = state.settling->values_of(name);
    }
    if (!values) return std::nullopt;
    std::vector<std::string> next;
    for (const std::string& o : out) {
      for (const std::string& v : *values) {
        next.push_back(o + v);
        if (next.size() > kMaxPlaces) return std::nullopt;
      }
    }
    out = std::move(next);
    i = braced ? end + 1 : end;
  }
  return out;
}

// The folder the command being read runs in, or where the line starts.
const std::string& first_folder(const LineState& state) {
  return state.folders.empty() ? state.cwd : state.folders.front();
}

// The place of a word whose expansion the line does not settle: its shape, made absolute when it
// starts with a known folder.
std::string unknown_place(const ShellWord& w, const LineState& state) {
  std::string shape = w.shape;
  if (shape.empty()) shape = std::string(1, kUnknownText);
  if (w.tilde && (shape == "~" || shape.starts_with("~/")) && !state.home.empty()) {
    shape = state.home + shape.substr(1);
  }
  if (shape.front() == kUnknownText) return shape;
  if (!shape.starts_with("/") && first_folder(state).empty()) return std::string(1, kUnknownText) + "/" + shape;
  return platform::normalize_as_opened(resolve_against_base(shape, first_folder(state)));
}

// Every place a word may name: a settled word where each folder its command may run in, and the
// folders -C options name, put it; a path in inline code once its variables are put in.
std::vector<std::string> places_of(const ShellWord& w, const LineState& state) {
  std::vector<std::string> texts{w.text};
  bool globs = w.globs;
  if (w.expands) {
    if (!w.quoting.empty()) return {unknown_place(w, state)};  // a word the settling left as written
    auto substituted = substitute(w.text, state);
    if (!substituted) return {unknown_place(w, state)};
    texts = std::move(*substituted);
    globs = true;
  }
  std::vector<std::string> bases = state.folders.empty() ? std::vector<std::string>{state.cwd} : state.folders;
  for (std::size_t k = 0; k < state.option_bases.size(); ++k) {
    const std::string& b = state.option_bases[k];
    if (state.option_values[k] != w.text && std::find(bases.begin(), bases.end(), b) == bases.end()) bases.push_back(b);
  }
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    const bool absolute = t.starts_with("/") || (w.tilde && t.starts_with("~"));
    for (std::size_t b = 0; b < (absolute ? 1 : bases.size()); ++b) {
      if (!absolute && bases[b].empty()) {
        // A folder the line does not settle: the name below any folder.
        std::string unplaced = std::string(1, kUnknownText) + "/" + t;
        if (std::find(out.begin(), out.end(), unplaced) == out.end()) out.push_back(std::move(unplaced));
        continue;
      }
      auto paths = paths_of_text(t, w.tilde, false, globs, bases[b], state.home);
      if (!paths) return {unknown_place(w, state)};
      for (std::string& p : *paths) {
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
      }
      if (out.size() > kMaxPlaces) return {unknown_place(w, state)};
    }
  }
  return out;
}

ShellWord text_word(std::string text) {
  ShellWord w;
  w.tilde = text.starts_with("~");
  w.expands = text.find('$') != std::string::npos;
  w.shape = text;
  if (w.expands) {
    for (char& c : w.shape) {
      if (c == '$') c = kUnknownText;
    }
  }
  w.text = std::move(text);
  return w;
}

// The path-like pieces of a text that is no path of its own (inline code, a script, a
// here-document): each run between separators that holds a "/" or a ".", or starts with "~" or
// "$". "$HOME" and "${HOME}" are taken as the home folder wherever they stand.
std::vector<std::string> code_tokens(std::string_view text, const std::string& home, bool globs = false) {
  // A glob's characters stay in its token.
  const std::string_view separators = globs ? kCodeSeparatorsBesideGlobs : kCodeSeparators;
  std::string t(text);
  if (!home.empty()) {
    for (std::string_view name : {"${HOME}", "$HOME"}) {
      for (std::size_t at = t.find(name); at != std::string::npos; at = t.find(name, at + home.size())) {
        t.replace(at, name.size(), home);
      }
    }
  }
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && separators.find(t[i]) != std::string_view::npos) ++i;
    std::size_t j = i;
    while (j < t.size() && separators.find(t[j]) == std::string_view::npos) ++j;
    if (j > i) {
      std::string token = t.substr(i, j - i);
      if (token.find_first_of("/.") != std::string::npos || token.starts_with("~") || token.starts_with("$")) {
        if (std::find(out.begin(), out.end(), token) == out.end()) out.push_back(std::move(token));
      }
    }
    i = j;
  }
  return out;
}

// `text` with each %XX escape (as URLs write bytes) replaced by its byte.
std::string percent_decoded(std::string_view text) {
  auto hex = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The value an option word carries: after "=" of a long option, or the rest of a short option
// word when it looks like a path.
std::optional<std::string> option_value(std::string_view word) {
  if (word.starts_with("--")) {
    const std::size_t eq = word.find('=');
    if (eq == std::string_view::npos || eq + 1 >= word.size()) return std::nullopt;
    return std::string(word.substr(eq + 1));
  }
  if (word.size() > 2 && word[0] == '-') {
    const std::string_view rest = word.substr(2);
    if (rest.find('/') != std::string_view::npos || rest.starts_with("~") || rest.starts_with("$")) {
      return std::string(rest);
    }
  }
  return std::nullopt;
}

bool is_folder(const std::string& place) {
  if (place.empty() || place.front() != '/' || place.find(kUnknownText) != std::string::npos) return false;
  std::error_code ec;
  return std::filesystem::is_directory(place, ec);
}

// Whether a place holding text the line does not settle may be any file: the unsettled part starts
// a name (it may be "..", or a whole path), or continues a name some entry of its folder begins
// with (the entry may be a link). A name no entry begins with names nothing there.
bool may_reach_any_file(const std::string& place) {
  const std::size_t unknown = place.find(kUnknownText);
  if (unknown == std::string::npos) return false;
  if (unknown == 0 || place[unknown - 1] == '/') return true;
  const std::size_t slash = place.rfind('/', unknown);
  if (slash == std::string::npos) return true;
  const std::string folder = slash == 0 ? "/" : place.substr(0, slash);
  const std::string prefix = place.substr(slash + 1, unknown - slash - 1);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) return true;
  }
  return false;
}

class ReachCollector {
 public:
  explicit ReachCollector(LineState state) : state_(std::move(state)) {}

  // `reads_paths`: the program reads what its words name, so a word the line does not settle
  // could be any file.
  void word(const ShellWord& w, ReachAccess access, bool walks_folders, bool reads_paths = false) {
    if (w.text.empty()) return;  // "" names no file
    // ~-, ~+ and ~N (~+N, ~-N) name the folder before and the folders pushd keeps: what follows
    // is a name below a folder the line does not settle.
    if (w.tilde && w.text.starts_with("~")) {
      const std::string_view prefix = std::string_view(w.text).substr(0, w.text.find('/'));
      const std::string_view number = prefix.substr(prefix.size() > 1 && (prefix[1] == '+' || prefix[1] == '-') ? 2
                                                                                                                : 1);
      if (prefix == "~-" || prefix == "~+" ||
          (!number.empty() && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))) {
        const ShellWord below = text_word(w.text.size() > prefix.size() ? w.text.substr(prefix.size() + 1) : ".");
        const std::vector<std::string> kept = std::exchange(state_.folders, std::vector<std::string>{std::string()});
        word(below, access, walks_folders, reads_paths);
        state_.folders = kept;
        return;
      }
    }
    // A word the line does not settle, or a relative one where the line does not settle the folder.
    const bool relative = !w.text.starts_with("/") && !(w.tilde && w.text.starts_with("~"));
    const bool unplaced = relative && std::find(state_.folders.begin(), state_.folders.end(), std::string()) !=
                                          state_.folders.end();
    // A function of the line may stand in for the program whose output would settle the word.
    const bool shadowed = state_.settling != nullptr &&
                          std::any_of(w.expansions.begin(), w.expansions.end(),
                                      [&](const std::string& e) { return state_.settling->shadowed(e); });
    const bool unsettled = unplaced || (w.expands && (!settled_word(w) || shadowed) &&
                                        (!w.quoting.empty() || !substitute(w.text, state_)));
    // Read as written, before its ".." is folded, against each folder the command may run in.
    // A ".." after a name the line makes climbs from wherever that name leads, if it is a link.
    bool process = false;
    bool made_before_dots = false;
    std::string written = w.tilde && w.text.starts_with("~") && !state_.home.empty() ? state_.home + w.text.substr(1)
                                                                                     : w.text;
    auto as_written = [&](const std::string& absolute) {
      process = process || through_process_files(absolute);
      made_before_dots = made_before_dots || (state_.settling != nullptr && !linking_ && absolute.starts_with("/") &&
                                              state_.settling->made_before_dots(absolute));
    };
    if (written.starts_with("/")) {
      as_written(written);
    } else {
      for (const std::string& base : state_.folders.empty() ? std::vector<std::string>{state_.cwd} : state_.folders) {
        as_written(base + "/" + written);
      }
    }
    for (std::string& place : places_of(w, state_)) {
      const bool walks = walks_folders && is_folder(place);
      // Through a link the line makes, a path names what the link will lead to.
      const bool linked = !linking_ && state_.settling != nullptr && place.starts_with("/") &&
                          state_.settling->through_made_link(place);
      const bool any = (unsettled && reads_paths && may_reach_any_file(place)) ||
                       ((linked || made_before_dots) && (access & kReachReads));
      add(std::move(place), access, walks, false, w.text);
      if (any) out_.back().any_file = true;
      if (process) out_.back().through_process = true;
    }
  }
  void set_folders(const std::vector<std::string>& folders) { state_.folders = folders; }
  void mark_any_file() {
    if (!out_.empty()) out_.back().any_file = true;
  }
  void text(const std::string& text, ReachAccess access, bool walks_folders, bool reads_paths = false) {
    word(text_word(text), access, walks_folders, reads_paths);
  }
  // Paths inside a text that is no path of its own.
  // Code may walk a folder it names. `hidden`: a program text a shell reads as the line runs, whose
  // tokens' glob characters are expanded and whose relative names may be taken in any folder it
  // moves to (a key file's name is then any such file).
  void code(std::string_view text, ReachAccess access, bool hidden = false) {
    for (const std::string& token : code_tokens(text, state_.home, hidden)) {
      ShellWord w = text_word(token);
      w.globs = hidden && token.find_first_of("*?[") != std::string::npos;
      const bool relative = !token.starts_with("/") && !token.starts_with("~") && !token.starts_with("$");
      const bool key_name = hidden && relative && key_file_name(token.substr(token.rfind('/') + 1));
      for (std::string& place : places_of(w, state_)) {
        if (place.front() == kUnknownText) continue;
        const bool walks = is_folder(place);
        add(std::move(place), access, walks, true, token);
        if (key_name) out_.back().any_file = true;
      }
    }
  }
  void add(std::string place, ReachAccess access, bool walks, bool from_code, std::string word, bool git = false) {
    const bool skips_hidden = walks && skips_hidden_;
    for (auto it = out_.begin(); it != out_.end(); ++it) {
      ShellReach& r = *it;
      if (r.place == place && r.walks == walks && r.git_stored == git && r.from_code == from_code &&
          r.skips_hidden == skips_hidden) {
        r.access |= access;
        std::rotate(it, it + 1, out_.end());  // the one just met last
        return;
      }
    }
    out_.push_back(ShellReach{std::move(place), access, walks, from_code, git, skips_hidden, std::move(word)});
  }
  // The walks of the run being read leave hidden names out.
  void set_skips_hidden(bool skips) { skips_hidden_ = skips; }
  // The run being read makes the links (its own words name them as they are now).
  void set_linking(bool linking) { linking_ = linking; }
  // The names the command being read gets on its input lie within folders that hold no key.
  void set_names_bounded(bool bounded) { names_bounded_ = bounded; }
  bool names_bounded() const { return names_bounded_; }
  // The text xargs replaces by each name it reads in the words of the command being read.
  void set_replaced(std::string text) { replaced_ = std::move(text); }
  const std::string& replaced() const { return replaced_; }
  const LineState& state() const { return state_; }
  std::vector<ShellReach> take() { return std::move(out_); }

 private:
  LineState state_;
  std::vector<ShellReach> out_;
  bool linking_ = false;
  bool names_bounded_ = false;
  std::string replaced_;
  bool skips_hidden_ = false;
};

// The subcommand of a git run and where it starts (after the global options).
std::size_t git_sub_index(std::span<const ShellWord> args) {
  std::size_t k = 0;
  while (k < args.size() && args[k].text.starts_with("-")) {
    const std::string& t = args[k].text;
    k += (t == "-C" || t == "-c" || t == "--git-dir" || t == "--work-tree" || t == "--namespace" ||
          t == "--config-env" || t == "--exec-path")
             ? 2
             : 1;
  }
  return k;
}

// Whether a git subcommand prints file contents git stores.
bool git_prints_contents(std::string_view sub, std::span<const ShellWord> rest) {
  if (word_in("show cat-file grep archive format-patch blame annotate bundle fast-export", sub)) return true;
  if (!word_in("log whatchanged reflog stash diff", sub)) return false;
  bool content = sub == "diff" || sub == "stash";
  for (const ShellWord& a : rest) {
    const std::string& t = a.text;
    if (word_in("--stat --numstat --shortstat --name-only --name-status --quiet --exit-code --no-patch -s list", t))
      return false;
    if (t.starts_with("-p") || t.starts_with("-U") || t.starts_with("-L") || t == "-u" || t.starts_with("--patch") ||
        t.starts_with("--word-diff") || t == "--color-words" || t == "--cc" || t == "--full-diff" || t == "-m") {
      content = true;
    }
  }
  return content;
}

// The places of the rule files a `pavix` subcommand run by the line writes.
std::vector<std::string> pavix_writes(std::span<const ShellWord> args) {
  std::size_t k = 0;
  while (k < args.size() && args[k].text.starts_with("-")) ++k;
  if (k >= args.size()) return {};
  const std::string& sub = args[k].text;
  const std::string next = k + 1 < args.size() ? args[k + 1].text : std::string();
  std::vector<std::string> names;
  if (sub == "mcp" && !word_in("list get", next)) names = {"mcp.json"};
  if (sub == "plugin" && !word_in("list validate", next)) names = {"plugins/config.json"};
  if (sub == "effort" || sub == "select-model") names = {"config.toml"};
  std::vector<std::string> out;
  for (const std::string& folder : rule_file_folders()) {
    for (const std::string& n : names) out.push_back(folder + "/" + n);
  }
  return out;
}

// Where a program reads a list of the files it then reads: none, its input, or a file (its name
// in `file`, empty where it is not told).
enum class NameList : std::uint8_t { kNone, kInput, kFile };
struct NameSource {
  NameList kind = NameList::kNone;
  std::string file;
};

// Whether a file of names, as it is now, names only files of folders that hold no key: a file of
// the project the line does not make, whose every line and every word (xargs splits at blanks)
// is such a name, without quotes or escapes.
bool list_file_bounded(const std::string& file, const LineState& state) {
  if (file.empty() || state.settling == nullptr) return false;
  const ShellWord word = text_word(file);
  if (word.expands || word.tilde || has_glob_chars(file) || state.settling->made_here(file, state.folders))
    return false;
  const std::vector<std::string> places = places_of(word, state);
  if (places.size() != 1 || !places.front().starts_with("/") || through_process_files(places.front())) return false;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(places.front(), ec) || std::filesystem::file_size(places.front(), ec) > 65536 ||
      ec) {
    return false;
  }
  std::ifstream in(places.front(), std::ios::binary);
  const std::string names((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<std::string> folders = state.folders.empty() ? std::vector<std::string>{state.cwd} : state.folders;
  std::size_t at = 0;
  while (at < names.size()) {
    const std::size_t end = std::min(names.find_first_of(std::string_view(" \t\n\r\v\f\0", 7), at), names.size());
    const std::string name = names.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    if (name.find_first_of("'\"\\") != std::string::npos) return false;
    for (const std::string& f : folders) {
      if (f.empty() && !name.starts_with("/")) return false;
      const std::string place = platform::normalize_as_opened(name.starts_with("/") ? name : f + "/" + name);
      if (through_process_files(place) || holds_settings_folder(place, false) ||
          protected_place(place) != ProtectedPlace::kNone || state.settling->made_before_dots(place)) {
        return false;
      }
    }
  }
  return true;
}

// The programs that read the names of the files they read from their input or a file: sort, du
// and wc (--files0-from), tar (-T, --files-from), cpio (-o, -p), pax (-w without operands), rsync
// (--files-from), zip (-@, --names-stdin), 7z (@list), ctags and etags (-L), file (-f).
NameSource name_list(std::string_view name, std::span<const ShellWord> args) {
  auto value_of = [&](std::string_view shorts, std::string_view longs) -> std::optional<std::string> {
    for (std::size_t k = 0; k < args.size(); ++k) {
      const std::string& t = args[k].text;
      if (t == "--") break;
      for (std::string_view l : base::split(longs, " ")) {
        if (l.empty()) continue;
        if (t.starts_with(std::string(l) + "=")) return t.substr(l.size() + 1);
        if (t == l) return k + 1 < args.size() ? args[k + 1].text : std::string("-");
      }
      if (t.size() >= 2 && t[0] == '-' && t[1] != '-') {
        for (std::size_t j = 1; j < t.size(); ++j) {
          if (shorts.find(t[j]) == std::string_view::npos) continue;
          if (j + 1 < t.size()) return t.substr(j + 1);
          return k + 1 < args.size() ? args[k + 1].text : std::string("-");
        }
      }
    }
    return std::nullopt;
  };
  std::optional<std::string> from;
  if (name == "sort" || name == "du" || name == "wc") {
    from = value_of("", "--files0-from");
  } else if (name == "tar" || name == "bsdtar" || name == "gtar") {
    from = value_of("T", "--files-from");
    // tar cT list: the bundled letters take their values in order.
    if (!from && !args.empty() && !args[0].text.starts_with("-") && args[0].text.find('T') != std::string::npos)
      from = std::string();
  } else if (name == "rsync") {
    from = value_of("", "--files-from");
  } else if (name == "ctags" || name == "etags") {
    from = value_of("L", "");
  } else if (name == "file") {
    from = value_of("f", "--files-from");
  } else if (name == "cpio") {
    if (has_word(args, "--create --pass-through") || has_short_letter(args, 'o') || has_short_letter(args, 'p'))
      from = "-";
  } else if (name == "zip") {
    if (has_word(args, "--names-stdin") || has_short_letter(args, '@')) from = "-";
  } else if (name == "pax") {
    const bool operands = std::any_of(args.begin(), args.end(),
                                      [](const ShellWord& a) { return !a.text.starts_with("-"); });
    if (has_short_letter(args, 'w') && !operands) from = "-";
  } else if (name == "7z" || name == "7za" || name == "7zr") {
    if (std::any_of(args.begin(), args.end(), [](const ShellWord& a) { return a.text.starts_with("@"); }))
      from = std::string();
  }
  if (!from) return {};
  if (*from == "-") return {NameList::kInput, {}};
  return {NameList::kFile, *from};
}

void reach_of_run(const ShellRun& run, ReachCollector& c) {
  const std::string_view name = bash_program_name(run.words[0].text);
  const std::span<const ShellWord> args = std::span(run.words).subspan(1);
  // A program name the line does not spell: whatever it is, it gets these words.
  const bool computed = run.words[0].expands || run.words[0].globs || run.words[0].braces;
  const bool lister = !computed && word_in(kListers, name);
  const bool reader = !computed && word_in(kReaders, name);
  c.set_skips_hidden(false);
  c.set_linking(!computed && (name == "ln" || name == "link" || name == "cp"));
  c.set_folders(run.folders);
  for (const ShellWord& file : run.reads) c.word(file, kReachReads, false, true);
  // Whether the program reads what its words name as files: a reader, a program that copies or
  // packs files, one the analysis does not know (a shell or interpreter reading a script among
  // them), git comparing files outside any repository.
  const bool reads_paths = computed || reader || word_in(kPathReaders, name) ||
                           (name == "git" ? has_word(args, "--no-index")
                                          : known_program(name) == nullptr && !word_in(kReachInert, name));
  if (!computed && word_in(kReachInert, name)) {
    for (const ShellWord& a : args) {
      if (holds_substitution(a.text)) c.code(a.text, kReachReads | kReachWrites);
    }
    return;
  }

  ReachAccess access = kReachReads | kReachWrites;
  bool walks = !word_in(kBlindWriters, name) || has_short_letter(args, 'R') || has_short_letter(args, 'r') ||
               has_word(args, "--recursive");
  if (lister) {
    access = kReachNames;
    walks = false;
  } else if (!computed && (name == "ln" || name == "link")) {
    // What is read through the link later is what the link names now.
    access = kReachReads | kReachWrites;
    walks = false;
  } else if (reader) {
    access = kReachReads;
    // rg and ag leave hidden files and folders out unless told otherwise.
    c.set_skips_hidden((name == "rg" || name == "ag") && !shows_hidden(name, args));
    walks = word_in(kSearchers, name) ||
            ((name == "grep" || name == "egrep" || name == "fgrep" || name == "zgrep") &&
             (has_short_letter(args, 'r') || has_short_letter(args, 'R') ||
              has_word(args, "--recursive --dereference-recursive") || has_word(args, "--directories")));
  } else if (word_in(kBlindWriters, name)) {
    access = kReachWrites;
  }
  // Programs that end up writing although they are listed as readers or listers.
  if (name == "sed" && !sed_in_place_args(args)) {
    for (const ShellWord& a : args) {
      for (const std::string& file : sed_script_effects(a.text).writes) c.text(file, kReachWrites, false);
    }
  } else if (name == "sed") {
    access = kReachReads | kReachWrites;
  }
  // A sed script read whole names its files by its r, R and w commands; its other words are
  // patterns and replacement texts, no places.
  const std::vector<std::string> sed_scripts = name == "sed" ? read_sed_scripts(args) : std::vector<std::string>();
  for (const std::string& script : sed_scripts) {
    const SedEffects effects = sed_script_effects(script);
    for (const std::string& file : effects.reads) c.text(file, kReachReads, false);
    for (const std::string& file : effects.writes) c.text(file, kReachWrites, false);
  }
  const auto sed_script_word = [&](const std::string& word) {
    return std::any_of(sed_scripts.begin(), sed_scripts.end(), [&](const std::string& script) {
      return word == script || (word.starts_with("-") && word.ends_with(script));
    });
  };
  if (name == "awk" || name == "gawk" || name == "mawk" || name == "nawk") {
    for (const ShellWord& a : args) {
      if (a.text.starts_with("-")) continue;
      if (auto files = awk_writes(a.text)) {
        for (const std::string& file : *files) c.text(file, kReachWrites, false);
      }
    }
  }
  if (name == "find" && has_word(args, "-exec -execdir -ok -okdir -delete -fprint -fprint0 -fprintf -fls")) {
    access = kReachReads | kReachWrites;
    walks = true;
  }
  if ((name == "fd" || name == "fdfind") &&
      (has_short_letter(args, 'x') || has_short_letter(args, 'X') || has_word(args, "--exec --exec-batch"))) {
    access = kReachReads | kReachWrites;
    walks = true;
  }
  if (name == "sort" || name == "iconv" || name == "tree") {
    for (std::size_t k = 0; k < args.size(); ++k) {
      const std::string& t = args[k].text;
      if ((t == "-o" || t == "--output") && k + 1 < args.size()) c.word(args[k + 1], kReachWrites, false);
      if (t.starts_with("--output=")) c.text(t.substr(9), kReachWrites, false);
      if (t.starts_with("-o") && t.size() > 2) c.text(t.substr(2), kReachWrites, false);
    }
  }

  // git: what it prints of what it stores, and the files it is given.
  if (name == "git" && !computed) {
    const std::size_t sub_at = git_sub_index(args);
    if (sub_at < args.size()) {
      const std::string& sub = args[sub_at].text;
      const std::span<const ShellWord> rest = args.subspan(sub_at + 1);
      std::string repository = c.state().cwd;
      for (std::size_t k = 0; k + 1 < sub_at; ++k) {
        if (args[k].text != "-C") continue;
        const std::vector<std::string> places = places_of(args[k + 1], c.state());
        repository = places.empty() ? std::string(1, kUnknownText) : places.front();
      }
      if (git_prints_contents(sub, rest)) c.add(repository, kReachReads, false, false, "git " + sub, true);
      // A search of files git does not track reads the working folder itself.
      if (sub == "grep" && has_word(rest, "--no-index --untracked")) {
        c.add(c.state().cwd, kReachReads, true, false, "git grep");
      }
      if (sub == "show" || sub == "cat-file") {
        for (const ShellWord& a : rest) {
          const std::size_t colon = a.text.find(':');
          if (!a.text.starts_with("-") && colon != std::string::npos)
            c.text(a.text.substr(colon + 1), kReachReads, false);
        }
      }
    }
    walks = false;  // git goes by what it tracks and what its ignore rules leave
    // Only some subcommands write the files they are given (or the working tree); the others
    // read them, or only what git stores.
    if (sub_at < args.size() && !word_in(kGitTreeWriters, args[sub_at].text)) access = kReachReads;
  }
  if (name == "pavix" && !computed) {
    for (const std::string& place : pavix_writes(args)) c.add(place, kReachWrites, false, false, "pavix");
  }
  // What xargs adds is read from its input, and what a program reads as a list of file names
  // names more files: any file, unless the input is the list of a program that names only files
  // of folders that hold no key.
  const NameSource list = computed ? NameSource{} : name_list(name, args);
  if (run.more_args || list.kind != NameList::kNone) {
    const ReachAccess taken = list.kind == NameList::kNone ? access : kReachReads;
    c.add(std::string(1, kUnknownText), taken, walks, false, std::string(run.words[0].text));
    const bool bounded = list.kind == NameList::kFile ? list_file_bounded(list.file, c.state()) : c.names_bounded();
    if (!bounded && (taken & kReachReads) != 0) c.mark_any_file();
  }

  bool operands_only = false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const ShellWord& a = args[k];
    if (!operands_only && a.text == "--") {
      operands_only = true;
      continue;
    }
    // The second operand of uniq is its output.
    ReachAccess here = access;
    if (name == "uniq" && !a.text.starts_with("-")) {
      std::size_t operands_before = 0;
      for (std::size_t j = 0; j < k; ++j) operands_before += args[j].text.starts_with("-") ? 0 : 1;
      if (operands_before >= 1) here = kReachWrites;
    }
    if (name == "dd" && (a.text.starts_with("if=") || a.text.starts_with("of="))) {
      c.text(a.text.substr(3), a.text.starts_with("of=") ? kReachWrites : kReachReads, false);
      continue;
    }
    // git writes where its --output option says, whatever the subcommand.
    if (name == "git" && k > 0 && args[k - 1].text == "--output") here = kReachWrites;
    if (name == "git" && a.text.starts_with("--output=")) here = kReachWrites;
    if (run.more_args && !c.replaced().empty() && a.text.find(c.replaced()) != std::string::npos) {
      // A name xargs reads, put in the word: where it stands first (without a ".." after it) one of
      // the names its input gives; anywhere else, any name below what comes before it.
      if (a.text.starts_with(c.replaced()) && a.text.find("..") == std::string::npos) continue;
      ShellWord named = a;
      named.expands = true;
      named.quoting.assign(a.text.size(), 'e');
      named.expansions.push_back(c.replaced());
      for (std::size_t at = named.shape.find(c.replaced()); at != std::string::npos;
           at = named.shape.find(c.replaced(), at + 1)) {
        named.shape.replace(at, c.replaced().size(), std::string(1, kUnknownText));
      }
      c.word(named, here, walks, (here & kReachReads) != 0);
      continue;
    }
    if (operands_only || !a.text.starts_with("-")) {
      c.word(a, here, walks, reads_paths && (here & kReachReads) != 0);
      // A word that also holds places after ":" or "=" (a mount, REV:path, name=value).
      if (a.text.find_first_of(":=") != std::string::npos && a.text.find('/') != std::string::npos) {
        for (std::string_view piece : base::split(a.text, ":")) {
          const std::string p(piece.substr(piece.find('=') == std::string_view::npos ? 0 : piece.find('=') + 1));
          if (!p.empty() && p != a.text) c.text(p, here, walks);
        }
      }
    } else if (auto value = option_value(a.text)) {
      c.text(*value, here, walks, reads_paths && (here & kReachReads) != 0 && a.expands);
    }
    // Paths inside the word when it is no path of its own (inline code, a script text).
    if (a.text.find_first_of(kCodeSeparators) != std::string::npos && !sed_script_word(a.text)) {
      c.code(a.text, lister ? kReachNames : here);
    }
  }
  // A search given no folder searches the working folder.
  if (reader && walks) {
    bool folder = false;
    for (const ShellWord& a : args) {
      if (a.text.starts_with("-")) continue;
      for (const std::string& p : places_of(a, c.state())) folder = folder || is_folder(p);
    }
    if (!folder) c.add(c.state().cwd, kReachReads, true, false, std::string(name));
  }
}

// The line's state: what it settles, and the folders its -C, --directory, --git-dir and --work-tree
// options name, against which relative names may be taken too.
LineState line_state(std::string_view working_dir, const ShellSettling& settling,
                     const std::vector<ShellCommandAnalysis>& analyses) {
  LineState state;
  state.settling = &settling;
  state.cwd = platform::normalize_lexically(working_dir);
  state.home = home_text();
  for (const ShellCommandAnalysis& analysis : analyses) {
    for (const ShellRun& run : analysis.runs) {
      state.folders = run.folders;
      const std::span<const ShellWord> args = std::span(run.words).subspan(1);
      for (std::size_t k = 0; k < args.size(); ++k) {
        const std::string& t = args[k].text;
        std::vector<std::string> places;
        std::string value;
        if ((t == "-C" || t == "--directory" || t == "--git-dir" || t == "--work-tree") && k + 1 < args.size()) {
          value = args[k + 1].text;
          places = places_of(args[k + 1], state);
        } else if (t.starts_with("--directory=") || t.starts_with("--work-tree=")) {
          value = t.substr(t.find('=') + 1);
          places = places_of(text_word(value), state);
        }
        for (std::string& p : places) {
          if (p.find(kUnknownText) == std::string::npos &&
              std::find(state.option_bases.begin(), state.option_bases.end(), p) == state.option_bases.end()) {
            state.option_bases.push_back(std::move(p));
            state.option_values.push_back(value);
          }
        }
      }
    }
  }
  state.folders.clear();
  return state;
}

// Whether every name `run` writes out lies in folders the line settles that hold no settings
// folder, nor lie in one: find, fd, ls, git ls-files, rg --files and grep or rg -l over folders
// (every word of theirs taken as a folder, and the folder they run in), or a filter that passes on
// some of the lines it is fed (grep or sort without files) when `fed_bounded`.
bool lists_bounded_names(const ShellRun& run, const LineState& line, bool fed_bounded) {
  if (run.words.empty() || run.more_args) return false;
  const ShellWord& program = run.words[0];
  if (program.expands || program.globs || program.braces) return false;
  const std::string_view name = bash_program_name(program.text);
  const std::span<const ShellWord> args = std::span(run.words).subspan(1);
  std::vector<const ShellWord*> operands;
  for (const ShellWord& a : args) {
    if (a.expands) return false;
    if (!a.text.starts_with("-") && !all_digits(a.text)) operands.push_back(&a);
  }
  const bool grep = word_in("grep egrep fgrep rg", name);
  if (!fed_bounded) {
    // Following links, a lister names what they lead to.
    const bool follows = has_word(args, "--follow --dereference -follow -L -H") ||
                         (name != "find" && has_short_letter(args, 'L'));
    const bool lister = name == "find" || name == "fd" || name == "fdfind" || name == "ls" ||
                        (name == "git" && !args.empty() && args[0].text == "ls-files") ||
                        (name == "rg" && has_word(args, "--files")) ||
                        (grep && (has_short_letter(args, 'l') || has_word(args, "--files-with-matches")));
    if (!lister || follows) return false;
  } else if (!(grep && operands.size() <= 1 && !has_word(args, "-f --file -r -R --recursive")) &&
             !(word_in("sort uniq head tail tac shuf", name) && operands.empty())) {
    return false;
  }
  LineState state = line;
  state.folders = run.folders;
  std::vector<std::string> folders = run.folders.empty() ? std::vector<std::string>{line.cwd} : run.folders;
  for (const ShellWord* o : operands) {
    if (name == "git") break;
    for (std::string& p : places_of(*o, state)) folders.push_back(std::move(p));
  }
  return std::none_of(folders.begin(), folders.end(), [](const std::string& f) {
    return f.empty() || !f.starts_with("/") || f.find(kUnknownText) != std::string::npos ||
           holds_settings_folder(f, false) || protected_place(f) != ProtectedPlace::kNone;
  });
}

// What the options of an xargs in a simple command say of where its names come from and where
// they go.
struct XargsNames {
  bool xargs = false;
  std::optional<std::string> arg_file;  // -a, --arg-file: "" where it does not say which
  bool delimiter = false;               // -d, --delimiter: names cut elsewhere than at blanks
  std::string replace;                  // -I, -i, --replace: the text each name replaces
};

XargsNames xargs_names(std::span<const ShellWord> words) {
  XargsNames out;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const std::string& t = words[k].text;
    if (!out.xargs) {
      out.xargs = bash_program_name(t) == "xargs";
      continue;
    }
    if (!t.starts_with("-")) break;
    const bool has_next = k + 1 < words.size();
    const std::string next = has_next && !words[k + 1].expands ? words[k + 1].text : std::string();
    if (t.starts_with("--arg-file=")) {
      out.arg_file = t.substr(11);
    } else if (t == "--arg-file" || t == "-a") {
      out.arg_file = next;
      ++k;
    } else if (t.starts_with("--delimiter") || t.starts_with("-d")) {
      out.delimiter = true;
      if (t == "-d" || t == "--delimiter") ++k;
    } else if (t == "-I") {
      out.replace = has_next ? words[k + 1].text : std::string("{}");
      ++k;
    } else if (t.starts_with("-I")) {
      out.replace = t.substr(2);
    } else if (t.starts_with("-i") || t.starts_with("--replace")) {
      const std::size_t eq = t.find('=');
      out.replace = t.starts_with("-i") && t.size() > 2 ? t.substr(2)
                    : eq != std::string::npos           ? t.substr(eq + 1)
                                                        : std::string("{}");
    } else if (t.starts_with("-a")) {
      out.arg_file = t.substr(2);
    } else if (word_in("-n -L -l -s -P -E -e --max-args --max-lines --max-chars --max-procs --eof", t)) {
      ++k;
    } else if (!t.starts_with("--") && t.find_first_of("adIi", 1) != std::string::npos) {
      out.arg_file = std::string();  // a cluster the scan does not take apart
    }
  }
  return out;
}

}  // namespace

std::vector<ShellReach> shell_reach(std::string_view command_line, std::string_view working_dir) {
  const std::vector<std::string> commands = bash_split_both(command_line);
  const ShellSettling settling(command_line, working_dir);
  std::vector<ShellCommandAnalysis> analyses;
  for (const std::string& simple : commands) analyses.push_back(bash_analyze_command(simple, settling));
  ReachCollector c(line_state(working_dir, settling, analyses));
  const std::vector<std::string> piped = bash_split(command_line).piped;
  // Whether what command i reads on its input are names within folders that hold no key: it is
  // fed by the command before it, a lister of such folders (or a filter of one) that runs where
  // it runs.
  std::vector<bool> bounded(commands.size(), false);
  for (std::size_t i = 1; i < commands.size(); ++i) {
    if (std::find(piped.begin(), piped.end(), commands[i]) == piped.end()) continue;
    const XargsNames x = xargs_names(bash_shell_words(commands[i]).words);
    if (analyses[i].runs.empty() || analyses[i - 1].runs.size() != 1 || x.arg_file || x.delimiter) continue;
    const ShellRun& producer = analyses[i - 1].runs.front();
    const bool fed = std::find(piped.begin(), piped.end(), commands[i - 1]) != piped.end();
    bounded[i] = producer.folders == analyses[i].runs.front().folders &&
                 (lists_bounded_names(producer, c.state(), false) ||
                  (fed && bounded[i - 1] && lists_bounded_names(producer, c.state(), true)));
  }
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const XargsNames x = xargs_names(bash_shell_words(commands[i]).words);
    if (x.arg_file && !x.delimiter && !analyses[i].runs.empty()) {
      LineState state = c.state();
      state.folders = analyses[i].runs.front().folders;
      bounded[i] = list_file_bounded(*x.arg_file, state);
    }
  }
  bool here_document = false;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    c.set_names_bounded(bounded[i]);
    c.set_replaced(xargs_names(bash_shell_words(commands[i]).words).replace);
    // A value stored for later evaluation names what that evaluation runs on.
    for (const ShellWord& w : bash_shell_words(commands[i]).words) {
      if (!is_env_assignment(w.text)) break;
      if (holds_substitution(w.text)) c.code(w.text, kReachReads | kReachWrites);
    }
    c.set_linking(false);
    for (const ShellRedirection& r : analyses[i].redirections) {
      if (r.op == "<<" || r.op == "<<-") {
        here_document = true;
        continue;
      }
      c.set_folders(r.folders);
      if (r.op == "<<<") {
        c.code(r.target.text, kReachReads | kReachWrites);
        continue;
      }
      if ((r.op == ">&" || r.op == "<&") && (all_digits(r.target.text) || r.target.text == "-")) continue;
      if (r.target.text == "/dev/null") continue;
      ReachAccess access = kReachWrites;
      if (r.op == "<" || r.op == "<&") access = kReachReads;
      if (r.op == "<>") access = kReachReads | kReachWrites;
      c.word(r.target, access, false, (access & kReachReads) != 0);
    }
    for (const ShellRun& run : analyses[i].runs) {
      if (!run.words.empty()) reach_of_run(run, c);
    }
  }
  // Here-document bodies are no commands, but a program fed one may open what it names.
  if (here_document) {
    const std::size_t nl = command_line.find('\n');
    c.set_folders({});
    if (nl != std::string_view::npos) c.code(command_line.substr(nl + 1), kReachReads | kReachWrites);
  }
  // A shell or interpreter that runs a program text the line feeds it (a pipe, a descriptor, a
  // process substitution) runs what the line spells anywhere: each path in its text, its quotes
  // joined as a shell joins them and its globs expanded, is reached.
  if (std::any_of(analyses.begin(), analyses.end(), [](const ShellCommandAnalysis& a) { return a.hidden_program; })) {
    c.set_folders({});
    c.code(command_line, kReachReads | kReachWrites);
    std::string joined;
    for (char ch : command_line) {
      if (ch != '\'' && ch != '"' && ch != '`' && ch != '\\') joined.push_back(ch);
    }
    c.code(joined, kReachReads | kReachWrites, true);
    // Code carried in a URL (a data: module) is written with %-escapes.
    if (joined.find('%') != std::string::npos) c.code(percent_decoded(joined), kReachReads | kReachWrites, true);
  }
  return c.take();
}

ShellProtectedReach shell_protected_reach(std::string_view command_line, std::string_view working_dir) {
  ShellProtectedReach out;
  auto note = [&](ProtectedPlace place, const ShellReach& r, const std::string& where, bool unsettled = false) {
    if (place == ProtectedPlace::kRuleFile &&
        std::find(out.rule_places.begin(), out.rule_places.end(), where) == out.rule_places.end()) {
      out.rule_places.push_back(where);
    }
    const auto value = static_cast<std::uint8_t>(place);
    // A place the line settles outweighs one it does not at the same level.
    if (value > out.worst || (value == out.worst && out.unsettled && !unsettled)) {
      out.worst = value;
      out.shown = r.word;
      out.place = where;
      out.unsettled = unsettled;
    }
  };
  for (const ShellReach& r : shell_reach(command_line, working_dir)) {
    if (r.git_stored) continue;
    const bool changes = (r.access & kReachWrites) != 0;
    const bool reads = (r.access & kReachReads) != 0;
    // A path the line does not settle, read as a file, or one through another process's files:
    // it could be any file, the keys among them.
    if (r.any_file && reads) {
      note(ProtectedPlace::kKeyFile, r, r.place, true);
      continue;
    }
    if ((r.through_process || through_process_files(r.place)) && (reads || changes)) {
      note(reads ? ProtectedPlace::kKeyFile : ProtectedPlace::kRuleFile, r, r.place, true);
      continue;
    }
    const std::size_t unknown = r.place.find(kUnknownText);
    if (unknown == 0) continue;
    if (unknown != std::string::npos) {
      // A name made when the line runs, below a folder the line names: any file of that folder.
      const std::size_t slash = r.place.rfind('/', unknown);
      if (slash == std::string::npos) continue;
      const std::string folder = slash == 0 ? "/" : r.place.substr(0, slash);
      const SettingsPlace in_settings = settings_place(folder);
      if (in_settings != SettingsPlace::kElsewhere) {
        bool settings_folder_itself = false;
        for (const std::string& f : user_settings_folders()) {
          settings_folder_itself = settings_folder_itself || platform::normalize_lexically(folder) == f;
        }
        note(settings_folder_itself && (reads || changes) ? ProtectedPlace::kKeyFile : ProtectedPlace::kSettings, r,
             folder);
      }
      if (changes && protected_place(folder) == ProtectedPlace::kRuleFile) note(ProtectedPlace::kRuleFile, r, folder);
      continue;
    }
    const ProtectedPlace place = r.from_code ? std::max(protected_place_in_code(r.word), protected_place(r.place))
                                             : protected_place(r.place);
    switch (place) {
      case ProtectedPlace::kKeyFile:
        note(r.access == kReachNames ? ProtectedPlace::kSettings : ProtectedPlace::kKeyFile, r, r.place);
        break;
      case ProtectedPlace::kRuleFile:
        if (changes) {
          note(ProtectedPlace::kRuleFile, r, r.place);
        } else if (settings_place(r.place) != SettingsPlace::kElsewhere) {
          note(ProtectedPlace::kSettings, r, r.place);
        }
        break;
      case ProtectedPlace::kSettings: note(ProtectedPlace::kSettings, r, r.place); break;
      case ProtectedPlace::kNone: break;
    }
    // A walk from a folder above a settings folder reaches everything in it.
    // (Code that names the folder may walk it, or not: what it reads there is not settled.)
    if (r.walks && (reads || changes) && holds_settings_folder(r.place, r.skips_hidden)) {
      note(reads ? ProtectedPlace::kKeyFile : ProtectedPlace::kRuleFile, r, r.place, r.from_code);
    }
  }
  return out;
}

}  // namespace tevra::permissions
