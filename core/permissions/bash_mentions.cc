#include "core/permissions/bash_mentions.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_set>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/permissions/bash_forms.h"
#include "core/permissions/bash_known.h"
#include "core/permissions/bash_settle.h"
#include "core/permissions/path_check.h"
#include "core/permissions/protected_files.h"
#include "core/permissions/readonly_bash.h"
#include "core/permissions/shell_text.h"
#include "core/platform/model_path.h"

namespace tevra::permissions {
namespace {

// Where a word is cut into pieces that may each be a path.
constexpr std::string_view kCuts = " \t\n\r\"'`()<>|;&,=:@{}$!\\";
constexpr std::size_t kMaxPieces = 96;
// The command of a mention the line's words do not hold (what xargs reads, a placeholder's fill).
constexpr std::size_t kNoCommand = static_cast<std::size_t>(-1);

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A word's text with each expansion the line does not settle as kUnknownText, and each that gives
// digits as kDigits.
std::string shaped(const ShellWord& w) {
  if (!w.expands) return w.text;
  if (w.quoting.size() != w.text.size()) return w.shape;
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < w.text.size();) {
    const char q = w.quoting[i];
    if ((q == 'e' || q == 'E') && next < w.expansions.size() &&
        w.text.compare(i, w.expansions[next].size(), w.expansions[next]) == 0) {
      const bool digits = next < w.digits.size()
                              ? w.digits[next]
                              : settled_word(ShellWord{.text = w.expansions[next], .expansions = {w.expansions[next]}});
      out.push_back(digits ? kDigits : kUnknownText);
      i += w.expansions[next].size();
      ++next;
      continue;
    }
    if (q == 'e' || q == 'E') {
      out.push_back(kUnknownText);
      ++i;
      continue;
    }
    out.push_back(w.text[i++]);
  }
  return out;
}

// `text` with each "%XX" (two hex digits) as the byte it encodes, as URL readers take it.
std::string percent_decoded(const std::string& text) {
  if (text.find('%') == std::string::npos) return text;
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) != 0 &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2])) != 0) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

struct WordPiece {
  std::string text;
  bool whole = false;         // the word itself, or the value after its first "="
  bool after_option = false;  // what follows an option's letters
};

// A URL as curl reads it: each "{a,b}" stands for each of its names ("{x}" for "x"). The texts it
// stands for (past a bound, one with each set as text not settled), or none where it holds no set.
std::vector<std::string> url_sets(const std::string& t) {
  constexpr std::size_t kMaxUrls = 64;
  std::vector<std::string> out;
  if (t.find("://") == std::string::npos || t.find('{') == std::string::npos) return out;
  auto unsettled = [&] {
    std::string any;
    bool in_set = false;
    for (char c : t) {
      if (c == '{' && !in_set) {
        in_set = true;
        any.push_back(kUnknownText);
      } else if (c == '}' && in_set) {
        in_set = false;
      } else if (!in_set) {
        any.push_back(c);
      }
    }
    return std::vector<std::string>{any};
  };
  out.push_back(std::string());
  std::size_t i = 0;
  while (i < t.size()) {
    const std::size_t open = t.find('{', i);
    const std::size_t close = open == std::string::npos ? std::string::npos : t.find('}', open);
    if (close == std::string::npos) {
      for (std::string& o : out) o += t.substr(i);
      break;
    }
    const std::string before = t.substr(i, open - i);
    std::vector<std::string> next;
    for (std::string_view name : base::split(std::string_view(t).substr(open + 1, close - open - 1), ",")) {
      for (const std::string& o : out) {
        if (next.size() >= kMaxUrls) return unsettled();
        next.push_back(o + before + std::string(name));
      }
    }
    out = std::move(next);
    i = close + 1;
  }
  return out;
}

// The word, the pieces between the cuts, and what follows an option's letters.
std::vector<WordPiece> pieces_of(const std::string& t, bool code);

std::vector<WordPiece> pieces_of_word(const std::string& t, bool code) {
  std::vector<WordPiece> out = pieces_of(t, code);
  for (const std::string& url : url_sets(t)) {
    for (WordPiece& p : pieces_of(url, code)) {
      if (out.size() >= kMaxPieces) return out;
      if (std::none_of(out.begin(), out.end(), [&](const WordPiece& o) { return o.text == p.text; })) {
        out.push_back(std::move(p));
      }
    }
  }
  return out;
}

std::vector<WordPiece> pieces_of(const std::string& t, bool code) {
  std::vector<WordPiece> out;
  auto add = [&](std::string p, bool whole, bool after_option = false) {
    if (p.empty() || out.size() >= kMaxPieces) return;
    if (code && p.find_first_of("/.") == std::string::npos && !p.starts_with("~")) return;
    for (WordPiece& o : out) {
      if (o.text == p) {
        o.whole = o.whole || whole;
        o.after_option = o.after_option && after_option;
        return;
      }
    }
    out.push_back(WordPiece{std::move(p), whole, after_option});
  };
  if (!code) add(t, true);
  if (!code && t.starts_with("-")) {
    if (const std::size_t eq = t.find('='); eq != std::string::npos) add(t.substr(eq + 1), true);
  }
  std::size_t from = 0;
  for (std::size_t i = 0; i <= t.size(); ++i) {
    if (i < t.size() && kCuts.find(t[i]) == std::string_view::npos) continue;
    if (i > from) {
      const std::string piece = t.substr(from, i - from);
      add(piece, false);
      // A URL's path as a program takes it: "//host/path" is "/path", "%2e" is ".".
      if (piece.starts_with("//") && !piece.starts_with("///")) {
        if (const std::size_t slash = piece.find('/', 2); slash != std::string::npos) add(piece.substr(slash), false);
      }
      if (const std::string decoded = percent_decoded(piece); decoded != piece) {
        add(decoded, false);
        if (decoded.starts_with("//") && !decoded.starts_with("///")) {
          if (const std::size_t slash = decoded.find('/', 2); slash != std::string::npos) {
            add(decoded.substr(slash), false);
          }
        }
      }
      // After an option's letters: -ofile, -I/usr/include, -d@file.
      if (!code && piece.size() > 2 && piece[0] == '-' && piece[1] != '-') {
        for (std::size_t k = 2; k < piece.size() && k < 40; ++k) add(piece.substr(k), false, true);
      }
    }
    from = i + 1;
  }
  return out;
}

// The text a place surely ends with, read from a piece's tail after its last unknown part: a
// ".." or "." among its names climbs anywhere, and so does a name holding digits.
std::string surely_ends(std::string_view tail) {
  if (const std::size_t d = tail.rfind(kDigits); d != std::string_view::npos) tail = tail.substr(d + 1);
  for (std::string_view part : base::split(tail, "/")) {
    if (part == ".." || part == ".") return {};
  }
  return std::string(tail);
}

// The place of the last ".." of an absolute path that follows a name not there now; npos when
// every ".." follows a folder (or a link) that is.
std::size_t climbs_after_missing(const std::string& path) {
  std::size_t last = std::string::npos;
  for (std::size_t at = path.find("/.."); at != std::string::npos; at = path.find("/..", at + 1)) {
    if (at + 3 < path.size() && path[at + 3] != '/') continue;
    struct stat st {};
    if (::lstat(path.substr(0, at).c_str(), &st) != 0) last = at + 1;
  }
  return last;
}

// Programs that look at the places they are given (their names, kinds, sizes and times) and read
// nothing a folder holds: a folder named to them is not walked, a file named to them not read.
bool names_only_program(std::string_view name) {
  return word_in_list(
      "ls dir vdir stat test [ du tree file realpath readlink dirname basename cd pushd mkdir rmdir touch", name);
}

// Whether a find (or fd) lists names only: no action of it runs a program or writes a file.
bool lists_only(std::span<const ShellWord> args) {
  return std::none_of(args.begin(), args.end(), [](const ShellWord& a) {
    return a.expands || word_in_list(
                            "-exec -execdir -ok -okdir -fprint -fprint0 -fprintf -fls -delete -x -X --exec "
                            "--exec-batch",
                            a.text);
  });
}

class Collector {
 public:
  Collector(const ShellSettling& settling, std::string home) : settling_(settling), home_(std::move(home)) {
    for (const SettledCommand& c : settling.commands()) {
      Kind k;
      if (c.ways.size() == 1) {
        const std::vector<ShellWord>& w = c.ways[0];
        std::size_t first = 0;
        while (first < w.size() && !w[first].expands && w[first].text.find('=') != std::string::npos &&
               w[first].text.find('=') < w[first].text.find_first_of("/-")) {
          ++first;
        }
        const bool writes = std::any_of(c.redirections.begin(), c.redirections.end(), [](const ShellRedirection& r) {
          return r.op != "<" && r.op != "<<" && r.op != "<<<" && r.op != "<<-" && !r.op.ends_with("&");
        });
        if (first < w.size() && !w[first].expands && !w[first].globs) {
          const std::string_view name = bash_program_name(w[first].text);
          // ls -R and du name what lies below, and read none of it.
          k.names_only = (names_only_program(name) ||
                          (word_in_list("find fd fdfind", name) && lists_only(std::span(w).subspan(first + 1)))) &&
                         !writes;
          k.changes_only = word_in_list("rm unlink shred truncate chmod chown chgrp", name);
          // Its redirections are mentions of their own: the words alone say whether it only reads.
          std::string words;
          for (const ShellWord& pw : c.parsed.words) words += (words.empty() ? "" : " ") + pw.text;
          k.reads_only = is_read_only_command(words) ||
                         (!writes && word_in_list("cat head tail less more wc jq diff cmp grep egrep fgrep", name));
        }
      }
      kinds_.push_back(k);
    }
  }

  std::vector<ShellMention> out;
  // The mentions being added are in text a program that may run anything reads (code it runs, a
  // line it hands a shell): a folder they name may be walked.
  bool code_walks = false;

  void mention(const ShellSettling::Mention& m) {
    const std::string t = shaped(m.word);
    // An assignment's value is a whole of its own.
    if (m.value && !m.program && !m.target) {
      if (const std::size_t eq = t.find('='); eq != std::string::npos && eq + 1 < t.size()) {
        add_piece(WordPiece{t.substr(eq + 1), true}, m);
      }
    }
    // A program word of a line a word holds is a piece of that text as any other.
    if ((m.program && !m.code) || m.target) {
      add_piece(WordPiece{t, m.program}, m);
      return;
    }
    for (const WordPiece& p : pieces_of_word(t, m.code)) add_piece(p, m);
  }

  void add(ShellMention m) {
    std::string key = m.place + '\0' + m.written + '\0' + (m.walks ? "w" : "") + (m.writes ? "W" : "") +
                      (m.git_stored ? "g" : "") + (m.code ? "c" : "");
    if (!seen_.insert(std::move(key)).second) return;
    out.push_back(std::move(m));
  }

 private:
  void add_piece(const WordPiece& p, const ShellSettling::Mention& m) {
    std::string text = p.text;
    ShellMention out_m;
    if (m.command < kinds_.size() && !m.target && !m.program) {
      out_m.names_only = kinds_[m.command].names_only;
      out_m.reads_only = kinds_[m.command].reads_only;
      out_m.changes_only = kinds_[m.command].changes_only;
    }
    // The value of an assignment alone is read where the variable is used: as a whole it names a
    // place nothing reads or changes here.
    out_m.value = m.value;
    if (m.value && p.whole) out_m.reads_only = true;
    out_m.word = p.text;
    out_m.source = m.word.text;
    out_m.after_option = p.after_option;
    out_m.whole = p.whole && !m.code;
    for (char& c : out_m.word) {
      if (c == kUnknownText) c = '?';
      if (c == kDigits) c = '0';
    }
    out_m.writes = m.writes;
    out_m.code = m.code;
    out_m.through_process = through_process_files(text);
    // "~" where a program may take it as bash does.
    if (text == "~" || text.starts_with("~/")) {
      if (home_.empty()) return;
      text = home_ + text.substr(1);
    }
    while (text.starts_with("//")) text.erase(0, 1);
    const std::size_t unknown = text.find(kUnknownText);
    if (unknown != std::string::npos) {
      // An assignment's value the line does not settle is read where the variable is used.
      if (m.value) return;
      out_m.settled = false;
      out_m.place = std::string(1, kUnknownText) +
                    surely_ends(std::string_view(text).substr(text.rfind(kUnknownText) + 1));
      // A relative piece whose start the line settles is still matched by its start.
      if (!text.starts_with("/") && unknown > 0) out_m.written = text.substr(0, unknown) + kUnknownText;
      // The folder its settled start names: what the line aims at there is a name in it.
      if (const std::size_t slash = text.rfind('/', unknown); slash != std::string::npos && !m.code) {
        const std::string start = text.substr(0, slash);
        if (start.starts_with("/") || (!m.folder.empty() && !start.empty())) {
          out_m.head_folder = platform::normalize_lexically(start.starts_with("/") ? start : m.folder + "/" + start);
        }
      }
      out_m.walks = p.whole && !out_m.names_only && !m.value;
      add(std::move(out_m));
      return;
    }
    std::string concrete = text;
    std::replace(concrete.begin(), concrete.end(), kDigits, '0');
    if (!concrete.starts_with("/")) {
      if (!concrete.starts_with("./") || concrete.size() > 2) {
        out_m.written = concrete.starts_with("./") ? concrete.substr(2) : concrete;
      }
      if (m.folder.empty()) {
        out_m.settled = false;
        bool climbs = false;
        for (std::string_view part : base::split(concrete, "/")) climbs = climbs || part == ".." || part == ".";
        out_m.place = std::string(1, kUnknownText) + (climbs ? std::string() : "/" + concrete);
        out_m.walks = p.whole;
        add(std::move(out_m));
        return;
      }
      concrete = m.folder + "/" + concrete;
    }
    out_m.raw = concrete;
    // A path through a folder that is not there now may pass a link the line makes there: besides
    // the path as written, a place that surely ends only with its last name (for the key files and
    // Read rules).
    if (const std::size_t last = concrete.rfind('/'); last != std::string::npos && last > 0) {
      const std::string parent = platform::normalize_lexically(concrete.substr(0, last));
      struct stat st {};
      if (parent != "/" && ::lstat(parent.c_str(), &st) != 0 && (m.folder.empty() || is_folder(m.folder))) {
        ShellMention through = out_m;
        through.settled = false;
        through.through_missing = true;
        through.missing_parent = parent;
        through.place = std::string(1, kUnknownText) + surely_ends(concrete.substr(last));
        through.walks = false;
        add(std::move(through));
      }
    }
    // ".." after a name that is not there now climbs from wherever the line puts it (a link it
    // makes): the place surely ends only with what follows the last "..".
    if (const std::size_t dots = m.code ? std::string::npos : climbs_after_missing(concrete);
        dots != std::string::npos) {
      out_m.settled = false;
      out_m.place = std::string(1, kUnknownText) + surely_ends(concrete.substr(dots + 2));
      out_m.walks = p.whole;
      out_m.climbs_missing = platform::normalize_lexically(concrete.substr(0, dots - 1));
      out_m.climbs_to = platform::normalize_lexically(concrete);
      out_m.climb_walks = (code_walks || (p.whole && !m.code)) && !m.writes && !out_m.names_only && !m.value &&
                          is_folder(out_m.climbs_to);
      add(std::move(out_m));
      return;
    }
    // ".." after a link climbs from where the link leads, as the kernel opens the path.
    out_m.place = platform::normalize_as_opened(concrete);
    out_m.walks = (code_walks || (p.whole && !m.code)) && !m.writes && !out_m.names_only && !m.value &&
                  is_folder(out_m.place);
    add(std::move(out_m));
    // Unquoted globs: the names they match where the folder is settled; any name of the folder
    // otherwise.
    if (m.word.globs && !m.code && text.find_first_of("*?[") != std::string::npos) glob_piece(text, m);
  }

  void glob_piece(const std::string& text, const ShellSettling::Mention& m) {
    ShellWord w;
    w.text = text;
    w.shape = text;
    w.globs = true;
    w.quoting = std::string(text.size(), 'u');
    const std::optional<std::vector<ShellWord>> names = m.folder.empty() ? std::nullopt
                                                                         : settling_.expand_glob(w, m.folder);
    if (!names) {
      ShellMention any;
      any.word = text;
      any.source = m.word.text;
      any.settled = false;
      const std::size_t last = text.find_last_of("*?]");
      any.place = std::string(1, kUnknownText) + surely_ends(std::string_view(text).substr(last + 1));
      add(std::move(any));
      return;
    }
    for (const ShellWord& n : *names) {
      ShellMention one;
      one.word = n.text;
      one.source = m.word.text;
      one.place = platform::normalize_lexically(n.text.starts_with("/") ? n.text : m.folder + "/" + n.text);
      one.written = n.text.starts_with("/") ? std::string() : n.text;
      one.names_only = m.command < kinds_.size() && kinds_[m.command].names_only;
      one.reads_only = m.command < kinds_.size() && kinds_[m.command].reads_only;
      one.walks = is_folder(one.place) && !one.names_only;
      add(std::move(one));
    }
  }

  struct Kind {
    bool names_only = false;
    bool reads_only = false;
    bool changes_only = false;
  };
  const ShellSettling& settling_;
  std::string home_;
  std::vector<Kind> kinds_;               // by command
  std::unordered_set<std::string> seen_;  // the mentions added, by what tells them apart
};

// Whether a git subcommand prints file contents git stores.
bool git_prints_contents(std::string_view sub, std::span<const ShellWord> rest) {
  if (word_in_list("show cat-file grep archive format-patch blame annotate bundle fast-export", sub)) return true;
  if (!word_in_list("log whatchanged reflog stash diff", sub)) return false;
  bool content = sub == "diff" || sub == "stash";
  for (const ShellWord& a : rest) {
    const std::string& t = a.text;
    if (word_in_list("--stat --numstat --shortstat --name-only --name-status --quiet --exit-code --no-patch -s list",
                     t))
      return false;
    if (t.starts_with("-p") || t.starts_with("-U") || t.starts_with("-L") || t == "-u" || t.starts_with("--patch") ||
        t.starts_with("--word-diff") || t == "--color-words" || t == "--cc" || t == "--full-diff" || t == "-m") {
      content = true;
    }
  }
  return content;
}

std::string home_folder();

// `git config` that changes a setting: the file it writes ("" for the repository's own), or
// nullopt when it only reads.
std::optional<std::string> git_config_write_target(std::span<const ShellWord> args) {
  static constexpr std::string_view kReads =
      "--get --get-all --get-regexp --get-urlmatch --list -l --get-color --get-colorbool get list";
  std::string target;
  std::size_t positional = 0;
  bool writes = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i].text;
    if (word_in_list(kReads, a) && (a.starts_with("-") || positional == 0)) return std::nullopt;
    if (a == "--global") {
      target = "~/.gitconfig";
    } else if (a == "--system") {
      target = "/etc/gitconfig";
    } else if ((a == "--file" || a == "-f") && i + 1 < args.size()) {
      target = args[++i].text;
    } else if (a.starts_with("--file=")) {
      target = a.substr(7);
    } else if (a == "--type" || a == "--default" || a == "--comment" || a == "--value") {
      ++i;
    } else if (!a.starts_with("-")) {
      ++positional;
    } else if (!word_in_list("--local --worktree --bool --int --path -z --null --show-origin --show-scope --name-only "
                             "--includes --no-includes",
                             a) &&
               !a.starts_with("--type=")) {
      writes = true;  // --add, --unset, --replace-all, --edit, --rename-section ...
    }
  }
  if (writes || positional >= 2) return target;
  return std::nullopt;
}

bool has_letter(std::span<const ShellWord> args, char letter) {
  return std::any_of(args.begin(), args.end(), [&](const ShellWord& a) {
    return a.text.size() > 1 && a.text[0] == '-' && a.text[1] != '-' && a.text.find(letter) != std::string::npos;
  });
}

// What a program reads that no word of it names: the names xargs reads and what a placeholder is
// filled with, the working folder a search is given no folder for, what git prints of what it
// stores, the rule files a pavix subcommand writes.
bool plain_tree(const std::string& folder, bool settings = true);

// Whether a program takes the names of the files it reads from a file or its input, which the line
// does not spell: `sort --files0-from=F`, `git hash-object --stdin-paths`, `tar -T F`, `zip -@`.
bool reads_names_from_data(const ShellRun& run) {
  if (run.words.empty()) return false;
  const std::string_view name = bash_program_name(run.words[0].text);
  if (names_only_program(name)) return false;  // du looks at sizes: it reads no file
  const bool tar = word_in_list("tar bsdtar gtar", name);
  for (std::size_t k = 1; k < run.words.size(); ++k) {
    const std::string& t = run.words[k].text;
    if (word_in_list("--files0-from --files-from --stdin-paths --pathspec-from-file --names-stdin",
                     t.substr(0, t.find('=')))) {
      return true;
    }
    const bool letters = t.starts_with("-") && !t.starts_with("--");
    if (tar && (letters || k == 1) && t.find('T') != std::string::npos) return true;
    if (letters && name == "zip" && t.find('@') != std::string::npos) return true;
    if (letters && name == "cpio" && t.find('o') != std::string::npos) return true;
    if (name == "git" && word_in_list("--stdin --batch --batch-check --batch-command", t)) return true;
  }
  return false;
}

void unnamed_reads(const ShellRun& run, Collector& c, const std::vector<std::string>& xargs_bound) {
  const std::string run_folder = run.folders.empty() ? std::string() : run.folders.front();
  // Names read from data could be any file.
  if (reads_names_from_data(run)) {
    ShellMention m;
    m.word = run.words[0].text;
    m.source = m.word;
    m.settled = false;
    m.place = std::string(1, kUnknownText);
    m.walks = true;
    c.add(std::move(m));
  }
  for (std::size_t k = 0; k < run.words.size(); ++k) {
    const ShellWord& w = run.words[k];
    if (!w.filled) continue;
    // The placeholder alone is a name below the folders xargs's input is bounded to (below), or
    // below find's folders where they are plain trees.
    const bool alone = k > 0 && w.expansions.size() == 1 && w.text == w.expansions[0];
    if (alone && run.more_args && !xargs_bound.empty()) continue;
    if (alone && !run.names_below.empty() && !run.more_args) {
      std::vector<std::string> below;
      for (const ShellWord& f : run.names_below) {
        if (f.expands || f.globs) break;
        below.push_back(platform::normalize_lexically(f.text.starts_with("/") ? f.text : run_folder + "/" + f.text));
      }
      if (below.size() == run.names_below.size() && !run_folder.empty() &&
          std::all_of(below.begin(), below.end(), [](const std::string& f) { return plain_tree(f); })) {
        for (const std::string& f : below) {
          ShellMention m;
          m.word = "{}";
          m.source = w.text;
          m.place = f;
          m.walks = true;
          c.add(std::move(m));
        }
        continue;
      }
    }
    ShellSettling::Mention m;
    m.command = kNoCommand;
    m.word = w;
    m.folder = run_folder;
    m.program = k == 0;
    c.mention(m);
  }
  // What xargs reads names files below the folders its input is bounded to, or any file.
  if (run.more_args) {
    ShellMention any;
    any.word = "xargs";
    any.source = run.words.empty() ? std::string() : run.words[0].text;
    any.settled = !xargs_bound.empty();
    any.walks = true;
    if (xargs_bound.empty()) {
      any.place = std::string(1, kUnknownText);
      c.add(std::move(any));
    }
    for (const std::string& f : xargs_bound) {
      ShellMention below = any;
      below.place = f;
      c.add(std::move(below));
    }
  }
  for (const ShellWord& file : run.reads) {
    ShellSettling::Mention m;
    m.command = kNoCommand;
    m.word = file;
    m.folder = run_folder;
    c.mention(m);
  }
  if (run.words.empty() || run.words[0].expands) return;
  const std::string_view name = bash_program_name(run.words[0].text);
  const std::span<const ShellWord> args = std::span(run.words).subspan(1);
  const std::string folder = run.folders.empty() ? std::string() : run.folders.front();
  auto here = [&](std::string_view word, bool git_stored, bool skips_hidden) {
    ShellMention m;
    m.word = std::string(word);
    m.settled = !folder.empty();
    m.place = folder.empty() ? std::string(1, kUnknownText) : folder;
    m.walks = !git_stored;
    m.git_stored = git_stored;
    m.skips_hidden = skips_hidden;
    c.add(std::move(m));
  };
  auto given_folder = [&] {
    for (const ShellWord& a : args) {
      if (a.text.starts_with("-") || a.expands) continue;
      const std::string p = a.text.starts_with("/") ? a.text : folder + "/" + a.text;
      if (is_folder(p)) return true;
    }
    return false;
  };
  // An unpacker or a patch writes what its archive or patch holds: anything below the folder it
  // writes in, which the line does not show.
  if (std::optional<const ShellWord*> into = unpacks_into(name, args)) {
    ShellMention m;
    m.word = std::string(name);
    m.source = run.words[0].text;
    m.writes = true;
    m.walks = true;
    const ShellWord* dir = *into;
    if (dir == nullptr) {
      m.settled = !folder.empty();
      m.place = folder.empty() ? std::string(1, kUnknownText) : folder;
    } else if (dir->expands || (folder.empty() && !dir->text.starts_with("/"))) {
      m.settled = false;
      m.place = std::string(1, kUnknownText);
    } else {
      m.place = platform::normalize_lexically(dir->text.starts_with("/") ? dir->text : folder + "/" + dir->text);
    }
    c.add(std::move(m));
  }
  const bool grep = word_in_list("grep egrep fgrep zgrep", name);
  const bool recursive = has_letter(args, 'r') || has_letter(args, 'R') ||
                         std::any_of(args.begin(), args.end(), [](const ShellWord& a) {
                           return a.text.starts_with("--recursive") || a.text.starts_with("--dereference-recursive") ||
                                  a.text == "--directories=recurse";
                         });
  if (word_in_list("rg ag ack ugrep", name) || (grep && recursive) || word_in_list("find fd fdfind", name)) {
    const bool hidden = std::any_of(args.begin(), args.end(), [](const ShellWord& a) {
      return a.text == "--hidden" || a.text == "-uu" || a.text == "-uuu" || a.text == "--no-ignore" ||
             a.text.starts_with("-u");
    });
    const bool skips = (name == "rg" || name == "ag") && !hidden;
    const bool names = word_in_list("find fd fdfind", name) && lists_only(args);
    const std::size_t before = c.out.size();
    if (!given_folder()) here(std::string(name), false, skips);
    // Each folder it is given is walked, and any a word the line does not settle may give.
    for (const ShellWord& a : args) {
      if (a.expands && !a.digits.empty() && std::all_of(a.digits.begin(), a.digits.end(), [](bool d) { return d; })) {
        continue;
      }
      if (a.expands) {
        ShellMention m;
        m.word = a.text;
        m.source = a.text;
        m.settled = false;
        m.place = std::string(1, kUnknownText);
        m.walks = true;
        c.add(std::move(m));
        continue;
      }
      if (a.text.starts_with("-") || folder.empty()) continue;
      const std::string p = platform::normalize_lexically(a.text.starts_with("/") ? a.text : folder + "/" + a.text);
      if (!is_folder(p)) continue;
      ShellMention m;
      m.word = a.text;
      m.source = a.text;
      m.place = p;
      m.walks = true;
      m.skips_hidden = skips;
      c.add(std::move(m));
    }
    for (std::size_t k = before; k < c.out.size(); ++k) c.out[k].names_only = names;
    return;
  }
  if (name == "git") {
    std::size_t k = 0;
    std::string repository = folder;
    while (k < args.size() && args[k].text.starts_with("-")) {
      const std::string& t = args[k].text;
      if ((t == "-C" || t == "--git-dir" || t == "--work-tree") && k + 1 < args.size()) {
        const ShellWord& d = args[k + 1];
        repository = d.expands ? std::string() : d.text.starts_with("/") ? d.text : folder + "/" + d.text;
        ++k;
      } else if (t == "-c" || t == "--namespace" || t == "--config-env") {
        ++k;
      }
      ++k;
    }
    if (k >= args.size()) return;
    const std::string& sub = args[k].text;
    const std::span<const ShellWord> rest = args.subspan(k + 1);
    if (sub == "config") {
      if (auto target = git_config_write_target(rest)) {
        ShellMention m;
        m.word = m.source = "git config";
        const std::string file = target->empty() ? ".git/config" : *target;
        m.place = file.starts_with("~/")  ? home_folder() + file.substr(1)
                  : file.starts_with("/") ? file
                                          : platform::normalize_lexically(repository + "/" + file);
        m.settled = !repository.empty() || file.starts_with("/") || file.starts_with("~/");
        if (!m.settled) m.place = std::string(1, kUnknownText) + "/config";
        m.writes = true;
        c.add(std::move(m));
      }
      return;
    }
    if (git_prints_contents(sub, rest)) {
      ShellMention m;
      m.word = "git " + sub;
      m.settled = !repository.empty();
      m.place = repository.empty() ? std::string(1, kUnknownText) : platform::normalize_lexically(repository);
      m.git_stored = true;
      c.add(std::move(m));
    }
    if (sub == "grep" && std::any_of(rest.begin(), rest.end(), [](const ShellWord& a) {
          return a.text == "--no-index" || a.text == "--untracked";
        })) {
      here("git grep", false, false);
    }
    return;
  }
  if (name == "pavix") {
    std::size_t k = 0;
    while (k < args.size() && args[k].text.starts_with("-")) ++k;
    if (k >= args.size()) return;
    const std::string& sub = args[k].text;
    const std::string next = k + 1 < args.size() ? args[k + 1].text : std::string();
    std::vector<std::string> names;
    if (sub == "mcp" && !word_in_list("list get", next)) names = {"mcp.json"};
    if (sub == "plugin" && !word_in_list("list validate", next)) names = {"plugins/config.json"};
    if (sub == "effort" || sub == "select-model") names = {"config.toml"};
    for (const std::string& f : rule_file_folders()) {
      for (const std::string& n : names) {
        ShellMention m;
        m.word = "pavix " + sub;
        m.place = f + "/" + n;
        m.writes = true;
        c.add(std::move(m));
      }
    }
  }
}

// Whether every name below `folder` reads as itself to xargs (no blank, quote, backslash or line
// break that it splits or reads otherwise) and leads nowhere else (no link out of it), within a
// bounded walk. `settings`: the folder must not hold a settings folder either.
bool plain_tree(const std::string& folder, bool settings) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec)) || (settings && holds_settings_folder(folder))) return false;
  const std::string real = fs::canonical(folder, ec).string();
  if (ec) return false;
  std::size_t seen = 0;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (++seen > 20000) return false;
    const std::string name = it->path().filename().string();
    if (name.find_first_of(" \t\n'\"\\") != std::string::npos) return false;
    // A link that leads out of the folder names what it leads to.
    if (it->is_symlink(ec)) {
      const fs::path target = fs::weakly_canonical(it->path(), ec);
      if (ec || (target.string() != real && !target.string().starts_with(real + "/"))) return false;
    }
  }
  return !ec;
}

// The folders the names xargs reads lie below, where the stage before it in the pipe is a lister
// of a plain tree (find, ls, grep -rl, git ls-files or git diff --name-only of a repository) or
// its input is a small file of plain names, whose names then count as mentions; empty otherwise.
std::vector<std::string> lister_bound(const std::vector<SettledCommand>& commands, const SettledCommand& x, int depth);
std::vector<std::string> lister_folders(const std::vector<SettledCommand>& commands, const SettledCommand& lister,
                                        int depth);

// Whether the command's program name may run something else than it says: a function of the
// line, an alias, names the line made unsettled.
bool renamed(const SettledCommand& c) {
  if (c.names_lost || c.ways.empty() || c.ways[0].empty()) return true;
  return c.state != nullptr && c.state->functions.contains(c.ways[0][0].text);
}

std::vector<std::string> names_bound(const std::vector<SettledCommand>& commands, std::size_t i, Collector& c) {
  const SettledCommand& x = commands[i];
  if (x.ways.size() != 1) return {};
  // A file of names: xargs -a FILE or < FILE.
  std::vector<std::string> files;
  const std::vector<ShellWord>& w = x.ways[0];
  // xargs's own options, up to the command it runs: an -a of that command is not xargs's.
  std::size_t k = 0;
  while (k < w.size() && bash_program_name(w[k].text) != "xargs") ++k;
  bool of_file = false;
  bool nul = false;  // -0: names end at a NUL, not at blanks
  for (++k; k < w.size() && w[k].text.starts_with("-") && w[k].text != "--"; ++k) {
    const std::string& t = w[k].text;
    if (t.starts_with("--")) {
      const std::size_t eq = t.find('=');
      const std::string name = t.substr(0, eq);
      // A delimiter of its own splits names anywhere.
      if (name == "--delimiter") return {};
      if (name == "--null") {
        nul = true;
      } else if (name == "--arg-file") {
        if (eq == std::string::npos && k + 1 >= w.size()) return {};
        files.push_back(eq == std::string::npos ? w[++k].text : t.substr(eq + 1));
        of_file = true;
      } else if (word_in_list("--max-args --max-procs --max-chars --process-slot-var", name)) {
        if (eq == std::string::npos) ++k;
      } else if (!word_in_list("--no-run-if-empty --verbose --interactive --exit --open-tty --show-limits "
                               "--replace --eof --max-lines",
                               name)) {
        return {};
      }
      continue;
    }
    // Letters; one that takes a value takes the rest of the word, or the next word.
    for (std::size_t j = 1; j < t.size(); ++j) {
      const char o = t[j];
      if (o == '0') nul = true;
      if (std::string_view("eil").find(o) != std::string_view::npos) break;
      if (std::string_view("adEILnPs").find(o) == std::string_view::npos) continue;
      if (o == 'd') return {};
      std::string value = t.substr(j + 1);
      if (value.empty()) {
        if (k + 1 >= w.size()) return {};
        value = w[++k].text;
      }
      if (o == 'a') {
        files.push_back(value);
        of_file = true;
      }
      break;
    }
  }
  for (const ShellRedirection& r : x.redirections) {
    if (r.op == "<" && !r.target.expands) files.push_back(r.target.text);
  }
  // Or what `cat FILE` before it in the pipe prints.
  if (!of_file && x.pipeline != 0 && x.stage > 0) {
    for (const SettledCommand& p : commands) {
      if (p.pipeline != x.pipeline || p.stage + 1 != x.stage || p.ways.size() != 1) continue;
      const std::vector<ShellWord>& pw = p.ways[0];
      if (pw.size() == 2 && pw[0].text == "cat" && !pw[1].expands && !pw[1].globs && !pw[1].text.starts_with("-") &&
          p.redirections.empty() && !p.folder.empty() && p.folder == x.folder && !renamed(p)) {
        files.push_back(pw[1].text);
      }
    }
  }
  if (!files.empty() && nul) return {};
  if (!files.empty() && !x.folder.empty()) {
    for (const std::string& f : files) {
      const std::string path = f.starts_with("/") ? f : x.folder + "/" + f;
      std::error_code ec;
      if (!std::filesystem::is_regular_file(path, ec)) return {};
      std::ifstream in(path);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) return {};
      if (text.size() > 65536 || text.find_first_of(std::string_view("'\"\\\0", 4)) != std::string::npos) return {};
      for (std::string_view name : ws_words(text)) {
        ShellSettling::Mention m;
        m.command = kNoCommand;
        m.word.text = m.word.shape = std::string(name);
        m.word.quoting = std::string(name.size(), 'q');
        m.folder = x.folder;
        c.mention(m);
      }
    }
    return {"/dev/null"};
  }
  // A delimiter of its own splits names anywhere.
  if (std::any_of(w.begin(), w.end(), [](const ShellWord& a) {
        return a.text == "-d" || a.text.starts_with("--delimiter") || (a.text.starts_with("-d") && a.text.size() > 2);
      })) {
    return {};
  }
  return lister_bound(commands, x, 0);
}

// The folders what the stage before `x` in its pipe prints names lie below (see names_bound);
// filters (grep, sort, uniq, head, tail) pass on what the stage before them prints.
std::vector<std::string> lister_bound(const std::vector<SettledCommand>& commands, const SettledCommand& x, int depth) {
  if (x.pipeline == 0 || x.stage == 0 || depth > 8) return {};
  const SettledCommand* before = nullptr;
  for (const SettledCommand& p : commands) {
    if (p.pipeline == x.pipeline && p.stage + 1 == x.stage) before = &p;
  }
  if (before == nullptr || before->folder != x.folder) return {};
  return lister_folders(commands, *before, depth);
}

// The folders the names `lister` prints lie below, read from its folder (see lister_bound):
// {"/dev/null"} for one that prints no name that could be a path of a file it names (seq of
// numbers, git outside a repository).
std::vector<std::string> lister_folders(const std::vector<SettledCommand>& commands, const SettledCommand& lister,
                                        int depth) {
  const SettledCommand* before = &lister;
  if (before->ways.size() != 1 || before->folder.empty() || renamed(lister)) return {};
  const SettledCommand& x = lister;
  const std::vector<ShellWord>& p = before->ways[0];
  // A filter of its input: no operand names a file (or a folder).
  const bool searches = std::any_of(p.begin(), p.end(), [](const ShellWord& a) {
    return a.text.starts_with("-") && !a.text.starts_with("--") && a.text.find_first_of("rR") != std::string::npos;
  });
  if (!p.empty() && word_in_list("grep egrep fgrep sort uniq head tail", p[0].text) && !searches &&
      before->redirections.empty()) {
    std::size_t operands = 0;
    for (std::size_t k = 1; k < p.size(); ++k) {
      const std::string& t = p[k].text;
      if (t.starts_with("-")) {
        if ((p[0].text == "head" || p[0].text == "tail") && (t == "-n" || t == "-c")) ++k;
        // -e or -f gives the pattern: each operand is a file it reads, no filter.
        if (p[0].text.ends_with("grep") && (t == "-e" || t == "-f")) operands = p.size();
        continue;
      }
      ++operands;
    }
    const std::size_t allowed = p[0].text.ends_with("grep") ? 1 : 0;
    if (operands <= allowed && std::none_of(p.begin(), p.end(), [](const ShellWord& a) { return a.expands; })) {
      return lister_bound(commands, *before, depth + 1);
    }
    if (!p[0].text.ends_with("grep")) return {};
  }
  if (p.empty() || std::any_of(p.begin(), p.end(), [](const ShellWord& a) { return a.expands; })) return {};
  const std::string name = p[0].text;
  // A glob among ls's or find's operands names what lies in the folder it spells.
  const auto folder_of = [](const ShellWord& a) {
    if (!a.globs) return a.text;
    const std::size_t glob = a.text.find_first_of("*?[");
    const std::size_t slash = a.text.rfind('/', glob);
    return slash == std::string::npos ? std::string(".") : a.text.substr(0, slash + 1);
  };
  if (name != "ls" && name != "find" && !name.ends_with("grep") &&
      std::any_of(p.begin(), p.end(), [](const ShellWord& a) { return a.globs; })) {
    return {};
  }
  std::vector<std::string> folders;
  auto operand_folders = [&](std::size_t from, bool stop_at_dash) {
    for (std::size_t k = from; k < p.size(); ++k) {
      if (p[k].text.starts_with("-")) {
        if (stop_at_dash) break;
        continue;
      }
      const std::string t = folder_of(p[k]);
      folders.push_back(platform::normalize_lexically(t.starts_with("/") ? t : x.folder + "/" + t));
    }
  };
  if (name == "find") {
    // Folders first, then predicates of names and kinds only.
    for (std::size_t k = 1; k < p.size(); ++k) {
      const std::string& t = p[k].text;
      if (t.starts_with("-") || t == "(" || t == "!") {
        if (!word_in_list("-name -iname -type -path -ipath -not -o -a -or -and -maxdepth -mindepth -print -print0 "
                          "-newer -mtime -mmin -size -empty ( ) !",
                          t) &&
            !(k > 0 && word_in_list("-name -iname -type -path -ipath -maxdepth -mindepth -newer -mtime -mmin -size",
                                    p[k - 1].text))) {
          return {};
        }
        continue;
      }
      if (k > 0 && word_in_list("-name -iname -type -path -ipath -maxdepth -mindepth -newer -mtime -mmin -size",
                                p[k - 1].text)) {
        continue;
      }
      if (std::none_of(p.begin() + 1, p.begin() + static_cast<std::ptrdiff_t>(k),
                       [](const ShellWord& a) { return a.text.starts_with("-"); })) {
        const std::string f = folder_of(p[k]);
        folders.push_back(platform::normalize_lexically(f.starts_with("/") ? f : x.folder + "/" + f));
      }
    }
    if (folders.empty()) folders.push_back(x.folder);
  } else if (name == "ls") {
    if (std::any_of(p.begin() + 1, p.end(), [](const ShellWord& a) {
          return a.text.starts_with("-") && a.text.find_first_of("lgnosRL") != std::string::npos;
        })) {
      return {};
    }
    operand_folders(1, false);
    if (folders.empty()) folders.push_back(x.folder);
  } else if (name == "grep" || name == "egrep" || name == "fgrep") {
    // Names only (-l, -L), its options read letter by letter. The pattern is the first operand
    // unless -e or -f gives it; each other operand is a file (named as given: it lies in its
    // folder), a folder -r walks, or a glob of names in the folder it spells; none: standard
    // input, or with -r the working folder.
    bool lists = false;
    bool given = false;
    bool only = false;
    std::vector<const ShellWord*> operands;
    for (std::size_t k = 1; k < p.size(); ++k) {
      const std::string& t = p[k].text;
      if (only || !t.starts_with("-") || t == "-") {
        operands.push_back(&p[k]);
      } else if (t == "--") {
        only = true;
      } else if (t == "--files-with-matches" || t == "--files-without-match") {
        lists = true;
      } else if (t.starts_with("--regexp=") || t.starts_with("--file=")) {
        given = true;
      } else if (t == "--regexp" || t == "--file") {
        given = true;
        ++k;
      } else if (t.starts_with("--")) {
        if (!word_in_list("--recursive --ignore-case --invert-match --word-regexp --line-regexp --fixed-strings "
                          "--extended-regexp --basic-regexp --perl-regexp --no-messages --null --text",
                          t)) {
          return {};
        }
      } else {
        for (std::size_t j = 1; j < t.size(); ++j) {
          const char o = t[j];
          if (o == 'l' || o == 'L') {
            lists = true;
          } else if (o == 'e' || o == 'f' || o == 'm') {
            given = given || o != 'm';
            if (j + 1 == t.size()) ++k;  // its value is the next word
            break;
          } else if (std::string_view("rivwxFEGPsZIHhnqaU").find(o) == std::string_view::npos) {
            return {};  // -R follows links; others print more than names
          }
        }
      }
    }
    if (!lists) return {};
    for (std::size_t k = given ? 0 : 1; k < operands.size(); ++k) {
      const ShellWord& a = *operands[k];
      const std::string t = folder_of(a);
      const std::string path = platform::normalize_lexically(t.starts_with("/") ? t : x.folder + "/" + t);
      if (a.globs || is_folder(path)) {
        folders.push_back(path);
      } else {
        const std::size_t slash = path.rfind('/');
        folders.push_back(slash == 0 ? std::string("/") : path.substr(0, slash));
      }
    }
    // An unquoted pattern that matches names is names itself.
    if (!given && !operands.empty() && operands[0]->globs) {
      const std::string t = folder_of(*operands[0]);
      folders.push_back(platform::normalize_lexically(t.starts_with("/") ? t : x.folder + "/" + t));
    }
    if (folders.empty()) folders.push_back(x.folder);
  } else if (name == "seq") {
    // Numbers only.
    const bool numbers = p.size() >= 2 && p.size() <= 4 && std::all_of(p.begin() + 1, p.end(), [](const ShellWord& a) {
                           const std::string_view t = std::string_view(a.text).substr(a.text.starts_with("-") ? 1 : 0);
                           return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
                         });
    return numbers ? std::vector<std::string>{"/dev/null"} : std::vector<std::string>{};
  } else if (name == "git" && p.size() >= 2 &&
             (p[1].text == "ls-files" ||
              (p[1].text == "diff" &&
               std::any_of(p.begin(), p.end(), [](const ShellWord& a) { return a.text == "--name-only"; })))) {
    // The repository's files, named from its top folder or from here, without "..": below here,
    // as xargs takes them here, when no name of the repository splits. Options that print only
    // names; a pathspec that climbs (`..`, `:/`, an absolute one) prints names with "../".
    const bool ls = p[1].text == "ls-files";
    for (std::size_t k = 2; k < p.size(); ++k) {
      const std::string& t = p[k].text;
      if (t.starts_with("-")) {
        if (ls ? !word_in_list("-c --cached -o --others -m --modified -d --deleted --exclude-standard -z --", t)
               : !word_in_list("--name-only --cached --staged --relative --no-renames -z --", t) &&
                     !t.starts_with("--diff-filter=")) {
          return {};
        }
        continue;
      }
      if (t.starts_with("/") || t.starts_with(":")) return {};
      for (std::string_view part : base::split(t, "/")) {
        if (part == "..") return {};
      }
    }
    std::string top = x.folder;
    std::error_code ec;
    while (!std::filesystem::exists(top + "/.git", ec)) {
      const std::size_t slash = top.rfind('/');
      if (slash == std::string::npos || top == "/") return {"/dev/null"};  // no repository: git prints none
      top = slash == 0 ? "/" : top.substr(0, slash);
    }
    if (!plain_tree(top, false)) return {};
    folders.push_back(x.folder);
  } else {
    return {};
  }
  for (const std::string& f : folders) {
    if (!plain_tree(f)) return {};
  }
  return folders;
}

std::string home_folder() {
  const char* h = std::getenv("HOME");
  return h != nullptr && *h != '\0' ? platform::normalize_lexically(h) : std::string();
}

// The paths of the key files of every settings folder, lower case.
std::vector<std::string> key_paths() {
  std::vector<std::string> out;
  for (const std::string& folder : user_settings_folders()) {
    for (std::string_view name : key_file_names())
      out.push_back(base::ascii_lowercase(folder + "/" + std::string(name)));
  }
  return out;
}

// The folders the names lie below that a word wholly of one command substitution gives, where
// that command is a lister of a plain tree in the word's folder (lister_folders), as for what
// xargs reads; empty otherwise.
std::vector<std::string> substitution_bound(const std::vector<SettledCommand>& commands,
                                            const ShellSettling::Mention& m) {
  const ShellWord& w = m.word;
  if (m.program || m.target || m.value || m.code || m.folder.empty() || w.expansions.size() != 1 ||
      w.text != w.expansions[0]) {
    return {};
  }
  std::string_view inner = w.text;
  if (inner.starts_with("$(") && inner.ends_with(")") && !inner.starts_with("$((")) {
    inner = inner.substr(2, inner.size() - 3);
  } else if (inner.size() >= 2 && inner.starts_with("`") && inner.ends_with("`")) {
    inner = inner.substr(1, inner.size() - 2);
  } else {
    return {};
  }
  // The substitution's commands: one, or the stages of one pipeline, that spell it whole.
  auto bare = [](std::string_view t) {
    std::string out;
    for (char ch : t) {
      if (!is_space(ch) && ch != '|') out.push_back(ch);
    }
    return out;
  };
  const std::string spelt = bare(inner);
  for (const SettledCommand& c : commands) {
    if (!c.nested || c.folder != m.folder || c.kind != SettledCommand::Kind::kSimple) continue;
    std::string joined;
    std::size_t stages = 0;
    const SettledCommand* last = &c;
    if (c.pipeline == 0) {
      joined = bare(c.written);
      stages = 1;
    } else {
      if (c.stage != 0) continue;
      for (const SettledCommand& d : commands) {
        if (d.pipeline != c.pipeline) continue;
        if (d.stage != stages || !d.nested || d.folder != m.folder) return {};
        joined += bare(d.written);
        ++stages;
        last = &d;
      }
    }
    if (joined != spelt) continue;
    if (c.pipeline == 0 && std::string_view(base::trim_ws(inner)).find('|') != std::string_view::npos) return {};
    return lister_folders(commands, *last, 0);
  }
  return {};
}

}  // namespace

std::vector<ShellMention> shell_mentions(std::string_view command_line, std::string_view working_dir) {
  const ShellSettling settling(command_line, working_dir);
  Collector c(settling, home_folder());
  const std::vector<SettledCommand>& commands = settling.commands();
  std::vector<ShellCommandAnalysis> analyses;
  analyses.reserve(commands.size());
  // The pipelines (and commands outside one) with a part that may run any program.
  std::set<std::size_t> any_pipelines;
  std::set<std::size_t> any_commands;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    analyses.push_back(bash_analyze_command(commands[i], settling));
    if (!analyses.back().any_program && !analyses.back().hidden_program) continue;
    any_commands.insert(i);
    if (commands[i].pipeline != 0) any_pipelines.insert(commands[i].pipeline);
  }
  for (const ShellSettling::Mention& m : settling.mentions()) {
    const bool in_any = m.command < commands.size() &&
                        (any_commands.contains(m.command) || any_pipelines.contains(commands[m.command].pipeline));
    // Code anywhere in a line a part of which may run any program may be what that part runs (a
    // line echoed into `source <(...)`): a folder it names may be walked.
    c.code_walks = (in_any || !any_commands.empty()) &&
                   (m.code || m.word.text.find_first_of(" \t\n;&|") != std::string::npos);
    const std::vector<std::string> bound = substitution_bound(commands, m);
    for (const std::string& f : bound) {
      ShellMention below;
      below.word = m.word.text;
      below.source = m.word.text;
      below.place = f;
      below.walks = true;
      c.add(std::move(below));
    }
    if (bound.empty()) c.mention(m);
  }
  c.code_walks = false;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::vector<std::string> bound = names_bound(commands, i, c);
    for (const ShellRun& run : analyses[i].runs) unnamed_reads(run, c, bound);
  }
  // A path through a folder that is not there counts as anywhere only where the line may make that
  // folder a link: the folder is a pattern, the line names it (or one on the way to it) otherwise,
  // unpacks below it, names a place it does not settle, or may run any program.
  const bool anything = !any_commands.empty();
  const bool unsettled_named = std::any_of(c.out.begin(), c.out.end(), [](const ShellMention& o) {
    return !o.settled && !o.through_missing && !o.names_only && !o.git_stored;
  });
  std::erase_if(c.out, [&](const ShellMention& m) {
    if (!m.through_missing || anything || unsettled_named) return false;
    const std::string& parent = m.missing_parent;
    if (parent.find_first_of("*?[(") != std::string::npos) return false;
    return std::none_of(c.out.begin(), c.out.end(), [&](const ShellMention& o) {
      if (o.through_missing || !o.settled || o.place.empty()) return false;
      const bool above = o.place == parent || parent.starts_with(o.place + "/");
      if (!above) return false;
      if (o.writes && o.walks) return true;
      struct stat st {};
      return ::lstat(o.place.c_str(), &st) != 0;
    });
  });
  // ".." after a name not there now climbs as written where only commands that look at names or
  // make plain folders name it or a place on its way (mkdir -p build && cd build && cmake ..): no
  // link can stand there.
  const bool unsettled_other = std::any_of(c.out.begin(), c.out.end(), [](const ShellMention& o) {
    return !o.settled && !o.through_missing && !o.names_only && !o.git_stored && o.climbs_missing.empty();
  });
  for (ShellMention& m : c.out) {
    if (m.climbs_missing.empty() || anything || unsettled_other) continue;
    const std::string& made = m.climbs_missing;
    const bool other_maker = std::any_of(c.out.begin(), c.out.end(), [&](const ShellMention& o) {
      if (&o == &m || o.names_only || !o.climbs_missing.empty() || !o.settled || o.place.empty()) return false;
      return o.place == made || made.starts_with(o.place + "/");
    });
    if (other_maker) continue;
    m.settled = true;
    m.place = m.climbs_to;
    m.walks = m.climb_walks;
    m.climbs_missing.clear();
  }
  // A line that cannot be followed could name anything.
  if (settling.uncertain()) {
    ShellMention any;
    any.word = std::string(base::trim_ws(command_line));
    any.settled = false;
    any.place = std::string(1, kUnknownText);
    any.walks = true;
    c.add(std::move(any));
  }
  return std::move(c.out);
}

namespace {

bool mention_holds_glob(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// Whether `path` may end with `tail`, whose glob characters (any of which may match a slash)
// match what they may.
bool mention_may_end_with(const std::string& path, const std::string& tail) {
  if (!mention_holds_glob(tail)) return path.ends_with(tail);
  const std::string pattern = "*" + tail;
  return ::fnmatch(pattern.c_str(), path.c_str(), FNM_EXTMATCH) == 0;
}

}  // namespace

ShellProtectedReach shell_protected_reach(std::string_view command_line, std::string_view working_dir) {
  ShellProtectedReach out;
  bool shown_value = false;
  auto note = [&](ProtectedPlace place, const ShellMention& m, const std::string& where, bool unsettled = false) {
    if (place == ProtectedPlace::kRuleFile &&
        std::find(out.rule_places.begin(), out.rule_places.end(), where) == out.rule_places.end()) {
      out.rule_places.push_back(where);
    }
    const auto value = static_cast<std::uint8_t>(place);
    // A place the line settles outweighs one it does not at the same level, and one a command
    // names outweighs an assignment's value.
    if (value > out.worst || (value == out.worst && out.unsettled && !unsettled) ||
        (value == out.worst && shown_value && !m.value)) {
      shown_value = m.value;
      out.worst = value;
      out.shown = m.word;
      out.place = where;
      out.unsettled = unsettled;
    }
  };
  const std::vector<ShellMention> mentions = shell_mentions(command_line, working_dir);
  std::vector<std::string> keys;
  const bool linked_keys = !mentions.empty() && !linked_key_files().empty();
  const std::vector<std::string> settings = user_settings_folders();
  for (const ShellMention& m : mentions) {
    if (m.git_stored) continue;
    if (m.through_process) {
      note(ProtectedPlace::kKeyFile, m, m.place, true);
      continue;
    }
    if (!m.settled && !m.head_folder.empty() &&
        std::find(settings.begin(), settings.end(), m.head_folder) != settings.end()) {
      // A name the line makes in a settings folder itself: any file of it, the keys among them.
      note(m.names_only ? ProtectedPlace::kSettings : ProtectedPlace::kKeyFile, m, m.head_folder);
      continue;
    }
    // A look at a name the line does not settle reads nothing there.
    if (!m.settled && m.names_only) continue;
    if (!m.settled) {
      // Text the line does not settle: a key file when a key file's path could end with what it
      // surely ends with (or a key file has other names), or a folder above one walked.
      if (keys.empty()) keys = key_paths();
      const std::string tail = base::ascii_lowercase(std::string_view(m.place).substr(1));
      bool key = linked_keys;
      for (const std::string& k : keys) key = key || mention_may_end_with(k, tail);
      for (const std::string& s : settings) {
        std::string above = base::ascii_lowercase(s);
        while (!key && m.walks && !above.empty()) {
          key = mention_may_end_with(above, tail);
          const std::size_t slash = above.rfind('/');
          above = slash == std::string::npos || slash == 0 ? std::string() : above.substr(0, slash);
        }
      }
      // A relative text in a folder the line does not settle passes through a folder the line
      // names, which it may make a link (ln -s ~/.pavix lk; cat lk/secrets.env): any file.
      const std::string_view relative = m.word.starts_with("/") ? std::string_view() : std::string_view(m.word);
      for (std::size_t slash = relative.find('/'); !key && slash != std::string_view::npos;
           slash = relative.find('/', slash + 1)) {
        const std::string_view folder = relative.substr(0, slash);
        key = std::any_of(mentions.begin(), mentions.end(),
                          [&](const ShellMention& o) { return &o != &m && !o.settled && o.word == folder; });
      }
      // What the text surely ends with may name a key or rule file wherever it puts it.
      const ProtectedPlace named = protected_place_in_code(std::string_view(m.place).substr(1));
      if (named == ProtectedPlace::kKeyFile) key = true;
      if (key) {
        note(ProtectedPlace::kKeyFile, m, m.place, true);
      } else if (named == ProtectedPlace::kRuleFile) {
        note(ProtectedPlace::kRuleFile, m, m.place, true);
      }
      continue;
    }
    ProtectedPlace place = protected_place(m.place);
    if (!m.raw.empty() && m.raw != m.place) place = std::max(place, protected_place(m.raw));
    // A piece of a longer text (code, a value inside a word) may name a key or rule file wherever
    // the text puts it.
    if (!m.whole) place = std::max(place, protected_place_in_code(m.word));
    // A relative name in code (or in a word holding a line) is looked for wherever the code moves
    // first: a key file's name there may be the key file.
    const bool in_code = m.code || (!m.whole && m.source.find_first_of(" \t\n;&|") != std::string::npos);
    if (in_code && place != ProtectedPlace::kKeyFile && !m.written.empty() && !m.written.starts_with("/")) {
      if (keys.empty()) keys = key_paths();
      const std::string name = base::ascii_lowercase(std::string_view(m.written).substr(m.written.rfind('/') + 1));
      // A pattern counts where it holds more than glob characters (`*.env`, not `*`).
      if (!name.empty() && name != "." && name != ".." &&
          (!mention_holds_glob(name) || name.find_first_not_of("*?[]!") != std::string::npos)) {
        bool key = false;
        for (const std::string& k : keys) key = key || mention_may_end_with(k, "/" + name);
        if (key) {
          note(ProtectedPlace::kKeyFile, m, m.place, true);
          continue;
        }
      }
    }
    // A pattern bash or the code did not expand here may match a key file.
    if (place != ProtectedPlace::kKeyFile && mention_holds_glob(m.place)) {
      if (keys.empty()) keys = key_paths();
      const std::string pattern = base::ascii_lowercase(m.place);
      bool key = false;
      for (const std::string& k : keys) key = key || ::fnmatch(pattern.c_str(), k.c_str(), FNM_EXTMATCH) == 0;
      if (key) {
        note(ProtectedPlace::kKeyFile, m, m.place, true);
        continue;
      }
    }
    // A command that only looks at a place, or only reads, changes no rule file it names: in a
    // settings folder that is a look into it; in a project, nothing.
    if ((m.names_only || (m.reads_only && !m.writes)) && place == ProtectedPlace::kRuleFile) {
      place = settings_place(m.place) != SettingsPlace::kElsewhere ? ProtectedPlace::kSettings : ProtectedPlace::kNone;
    }
    if (m.names_only && place == ProtectedPlace::kKeyFile) place = ProtectedPlace::kSettings;
    switch (place) {
      case ProtectedPlace::kKeyFile: note(ProtectedPlace::kKeyFile, m, m.place); break;
      case ProtectedPlace::kRuleFile: note(ProtectedPlace::kRuleFile, m, m.place); break;
      case ProtectedPlace::kSettings: note(ProtectedPlace::kSettings, m, m.place); break;
      case ProtectedPlace::kNone: break;
    }
    // A walk from a folder above a settings folder reaches the keys in it: for sure where the folder
    // is given whole, maybe where code names it.
    if (m.walks && holds_settings_folder(m.place, m.skips_hidden)) {
      if (m.writes) {
        note(ProtectedPlace::kRuleFile, m, m.place);
      } else if (m.names_only) {
        note(ProtectedPlace::kSettings, m, m.place);
      } else {
        note(ProtectedPlace::kKeyFile, m, m.place, m.code || !m.whole);
      }
    }
  }
  return out;
}

}  // namespace tevra::permissions
