#include "core/permissions/wipe_check.h"

#include <fnmatch.h>
#include <glob.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <cctype>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/permissions/bash_forms.h"
#include "core/permissions/bash_known.h"
#include "core/permissions/bash_syntax.h"
#include "core/platform/model_path.h"
#include "core/platform/paths.h"

namespace tevra::permissions {
namespace {

// The home folder of user `name`, when there is such a user.
std::optional<std::string> home_of(const std::string& name) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

// `text` with each "${HOME}" or "$HOME" (not the start of a longer name) replaced by `to`.
std::string expand_home_variable(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    const std::size_t end = at + from.size();
    // "$HOME" must not be the start of a longer name ("$HOMEDIR").
    if (from == "$HOME" && end < text.size() &&
        (std::isalnum(static_cast<unsigned char>(text[end])) != 0 || text[end] == '_')) {
      continue;
    }
    text.replace(at, from.size(), to);
  }
  return text;
}

// One level of brace alternatives: "a{b,c}d" gives "abd" and "acd".
std::vector<std::string> brace_alternatives(const std::string& text) {
  const std::size_t open = text.find('{');
  const std::size_t close = open == std::string::npos ? open : text.find('}', open);
  if (close == std::string::npos) return {text};
  std::vector<std::string> out;
  const std::string inner = text.substr(open + 1, close - open - 1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = inner.find(',', start);
    out.push_back(text.substr(0, open) + inner.substr(start, comma - start) + text.substr(close + 1));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

class Targets {
 public:
  Targets() {
    if (auto home = platform::home_dir()) home_ = platform::normalize_lexically(home->string());
  }

  // Whether removing what `word` names, recursively, removes a protected folder.
  bool protected_target(const ShellWord& word) const {
    std::vector<std::string> texts = word.braces ? brace_alternatives(word.text) : std::vector<std::string>{word.text};
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return protected_text(t, word); });
  }

 private:
  bool protected_text(std::string text, const ShellWord& word) const {
    std::string other_home;  // "~name": that user's home folder is protected as well
    if (word.tilde && text.starts_with("~")) {
      const std::size_t slash = text.find('/');
      const std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
      const std::optional<std::string> dir = user.empty() ? std::optional<std::string>(home_) : home_of(user);
      if (!dir || dir->empty()) return false;
      if (!user.empty()) other_home = platform::normalize_lexically(*dir);
      text = *dir + (slash == std::string::npos ? std::string() : text.substr(slash));
    }
    if (word.expands && !home_.empty())
      text = expand_home_variable(expand_home_variable(text, "${HOME}", home_), "$HOME", home_);
    if (text.find('$') != std::string::npos || !text.starts_with("/")) return false;
    // Everything a last component of only wildcards and dots names ("*", ".*", ".??*") lies in
    // the folder above it: removing all of them empties that folder.
    if (word.globs) {
      const std::size_t slash = text.rfind('/');
      const std::string last = text.substr(slash + 1);
      if (!last.empty() && last.find_first_not_of("*?.") == std::string::npos) text = text.substr(0, slash + 1);
    }
    const std::string norm = platform::normalize_lexically(text);
    if (norm == "/" || norm == "/home" || norm == "/Users") return true;
    return covers(norm, home_) || covers(norm, other_home);
  }

  // `folder` is `dir` or a folder above it.
  static bool covers(const std::string& folder, const std::string& dir) {
    return !dir.empty() && (folder == dir || dir.starts_with(folder + "/"));
  }

  std::string home_;
};

bool recursive_flag(std::string_view a) {
  if (a == "--recursive") return true;
  return a.size() >= 2 && a[0] == '-' && a[1] != '-' && a.find_first_of("rR", 1) != std::string_view::npos;
}

bool rm_wipes(std::span<const ShellWord> args, const Targets& targets) {
  bool recursive = false;
  bool operands_only = false;
  std::vector<const ShellWord*> operands;
  for (const ShellWord& a : args) {
    if (!operands_only && a.text == "--") {
      operands_only = true;
    } else if (!operands_only && a.text.size() > 1 && a.text[0] == '-') {
      recursive = recursive || recursive_flag(a.text);
    } else {
      operands.push_back(&a);
    }
  }
  return recursive && std::any_of(operands.begin(), operands.end(),
                                  [&](const ShellWord* w) { return targets.protected_target(*w); });
}

bool find_wipes(std::span<const ShellWord> args, const Targets& targets) {
  std::size_t i = 0;
  while (i < args.size() && (args[i].text == "-H" || args[i].text == "-L" || args[i].text == "-P" ||
                             args[i].text.starts_with("-O") || args[i].text == "-D")) {
    i += args[i].text == "-D" ? 2 : 1;
  }
  std::vector<const ShellWord*> roots;
  for (; i < args.size(); ++i) {
    const std::string& t = args[i].text;
    if ((t.size() > 1 && t[0] == '-') || t == "(" || t == "!" || t == ",") break;
    roots.push_back(&args[i]);
  }
  bool deletes = false;
  for (std::size_t k = i; k < args.size(); ++k) {
    const std::string& t = args[k].text;
    if (t == "-delete") deletes = true;
    if ((t == "-exec" || t == "-execdir" || t == "-ok" || t == "-okdir") && k + 1 < args.size()) {
      const std::string_view payload = bash_program_name(args[k + 1].text);
      deletes = deletes || payload == "rm" || payload == "rmdir" || payload == "shred" || payload == "unlink";
    }
  }
  return deletes &&
         std::any_of(roots.begin(), roots.end(), [&](const ShellWord* w) { return targets.protected_target(*w); });
}

bool rsync_wipes(std::span<const ShellWord> args, const Targets& targets) {
  bool deletes = false;
  const ShellWord* destination = nullptr;
  for (const ShellWord& a : args) {
    if (a.text.starts_with("--delete"))
      deletes = true;
    else if (!a.text.starts_with("-"))
      destination = &a;
  }
  return deletes && destination != nullptr && targets.protected_target(*destination);
}

}  // namespace

bool wipes_home_or_root(std::string_view command_line) {
  const Targets targets;
  const ShellSettling settling(command_line, "");
  for (const SettledCommand& command : settling.commands()) {
    for (const ShellRun& run : bash_analyze_command(command, settling).runs) {
      const std::string_view name = bash_program_name(run.words[0].text);
      const std::span<const ShellWord> args = std::span(run.words).subspan(1);
      if (name == "rm" && rm_wipes(args, targets)) return true;
      if (name == "find" && find_wipes(args, targets)) return true;
      if (name == "rsync" && rsync_wipes(args, targets)) return true;
    }
  }
  return false;
}

}  // namespace tevra::permissions

namespace tevra::permissions {
namespace {

bool recursive_rm(std::span<const ShellWord> args) {
  for (const ShellWord& a : args) {
    if (a.text == "--") break;
    if (a.text.starts_with("--")) {
      const std::string name = a.text.substr(0, a.text.find('='));
      if (name.size() >= 5 && std::string_view("--recursive").starts_with(name)) return true;
      continue;
    }
    if (recursive_flag(a.text)) return true;
  }
  return false;
}

// Judges the targets of removals against the protected folders and the working folder.
class RemovalTargets {
 public:
  explicit RemovalTargets(std::string_view working_dir) {
    if (auto home = platform::home_dir()) home_ = real(home->string());
    working_ = real(std::string(working_dir));
    cwd_ = std::string(working_dir);
  }

  // The worst a recursive removal of `word` can do. `own_folder`: removing the working folder
  // itself is fine (find, git clean work inside what they are given).
  WipeRisk judge(const ShellWord& word, bool own_folder) const {
    // ~user is that user's home folder.
    const bool other_home = word.tilde && word.text.starts_with("~") && word.expansions.size() == 1 &&
                            word.text.starts_with(word.expansions[0]);
    // The new file `$(mktemp)` made: no folder that was there before the line ran.
    if (word.expands && !word.globs && !word.braces && word.expansions.size() == 1) {
      if (const std::optional<std::string> fresh = new_file_path(word.expansions[0]); fresh && word.text == *fresh) {
        return WipeRisk::kNone;
      }
    }
    if (word.expands && !other_home) {
      // Expansions proven to give digits cannot add a slash or a dot: the path is the one written,
      // with a number where each stands.
      const bool digits = !word.digits.empty() && word.digits.size() == word.expansions.size() &&
                          std::all_of(word.digits.begin(), word.digits.end(), [](bool d) { return d; });
      if (!digits) return WipeRisk::kPossible;
      ShellWord numbered = word;
      for (const std::string& e : word.expansions) {
        const std::size_t at = numbered.text.find(e);
        if (at == std::string::npos) return WipeRisk::kPossible;
        numbered.text.replace(at, e.size(), "0");
      }
      numbered.expands = false;
      numbered.expansions.clear();
      numbered.digits.clear();
      return judge(numbered, own_folder);
    }
    // After a cd to a folder the line does not name, a relative path could be anywhere.
    if (moved_ && !word.tilde && !word.text.starts_with("/")) return WipeRisk::kPossible;
    std::vector<std::string> texts = word.braces ? brace_alternatives(word.text) : std::vector<std::string>{word.text};
    WipeRisk worst = WipeRisk::kNone;
    for (std::string text : texts) {
      if (word.tilde && text.starts_with("~")) {
        const std::size_t slash = text.find('/');
        const std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        const std::optional<std::string> dir = user.empty() ? std::optional<std::string>(home_) : home_of(user);
        if (!dir || dir->empty()) return WipeRisk::kPossible;
        text = *dir + (slash == std::string::npos ? std::string() : text.substr(slash));
      }
      if (!text.starts_with("/")) text = cwd_ + "/" + text;
      // A file is no folder above the home folder, nor another user's home.
      struct stat st {};
      if (!word.globs && ::lstat(text.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
      if (word.globs) {
        for (const std::string& match : expand_glob(text)) worst = std::max(worst, judge_path(match, own_folder));
        // Everything a last component of wildcards names lies in the folder above it.
        const std::size_t slash = text.rfind('/');
        const std::string last = text.substr(slash + 1);
        if (!last.empty() && last.find_first_not_of("*?.[]") == std::string::npos) {
          worst = std::max(worst, judge_path(text.substr(0, slash), true) == WipeRisk::kCertain ? WipeRisk::kCertain
                                                                                                : WipeRisk::kNone);
          worst = std::max(worst, judge_path(text.substr(0, std::max<std::size_t>(slash, 1)) + "/x", own_folder));
        }
        continue;
      }
      naming_ = !word.braces;
      worst = std::max(worst, judge_path(text, own_folder));
      naming_ = false;
    }
    return worst;
  }

 private:
  static std::string real(const std::string& path) {
    return platform::normalize_lexically(
        platform::resolve_links_allow_missing(platform::normalize_lexically(path)).string());
  }

  static std::vector<std::string> expand_glob(const std::string& pattern) {
    std::vector<std::string> out;
    glob_t matches{};
    if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &matches) == 0) {
      for (std::size_t k = 0; k < matches.gl_pathc && k < 4096; ++k) out.emplace_back(matches.gl_pathv[k]);
    }
    ::globfree(&matches);
    return out;
  }

  // `a` is `b` or a folder above it.
  static bool covers(const std::string& a, const std::string& b) {
    return !b.empty() && (a == b || a == "/" || b.starts_with(a + "/"));
  }

  // Neither "/", the home folder nor a folder above it.
  bool unprotected(const std::string& folder) const { return folder != "/" && !covers(folder, home_); }

  WipeRisk judge_path(const std::string& path, bool own_folder) const {
    // The removal works on where the path leads; the path itself as well (a link is removed).
    for (const std::string& p : {platform::normalize_lexically(path), real(path)}) {
      if (p == "/" || covers(p, home_)) return WipeRisk::kCertain;
    }
    const std::string r = real(path);
    if (!working_.empty() && (r.starts_with(working_ + "/") || (own_folder && r == working_))) return WipeRisk::kNone;
    const std::size_t slash = r.rfind('/');
    const std::string parent = slash == 0 ? std::string("/") : r.substr(0, slash);
    if (unprotected(parent)) return WipeRisk::kNone;
    if (naming_ && named_.empty()) {
      const std::size_t home_slash = home_.rfind('/');
      const std::string home_parent = home_slash == 0 ? std::string("/") : home_.substr(0, home_slash);
      named_ = "`" + r + "`, " +
               (parent == home_ ? std::string("a folder directly in the home folder")
                : parent == home_parent
                    ? std::string("a folder beside the home folder, which may be another user's home")
                : parent == "/" ? std::string("a folder directly in the root folder")
                                : "a folder in `" + parent + "`, which holds the home folder");
    }
    return WipeRisk::kPossible;
  }

  std::string home_;
  std::string working_;
  std::string cwd_;
  bool moved_ = false;  // a cd to a folder the line does not name came before
  // Set while a word the line names for sure is judged: the first such target found possible.
  mutable bool naming_ = false;
  mutable std::string named_;

 public:
  // What the first target named for sure and found possible is (WipeFinding::named); cleared.
  std::string take_named() const { return std::exchange(named_, std::string()); }

 public:
  // The folder a removal runs in, as the settling has it ("" where it is not settled).
  void run_in(const std::vector<std::string>& folders) {
    const std::string f = folders.empty() ? std::string() : folders.front();
    moved_ = f.empty();
    if (!f.empty()) cwd_ = f;
  }
};

std::vector<const ShellWord*> operands_of(std::span<const ShellWord> args) {
  std::vector<const ShellWord*> out;
  bool only = false;
  for (const ShellWord& a : args) {
    if (!only && a.text == "--") {
      only = true;
    } else if (only || a.text.size() < 2 || a.text[0] != '-') {
      out.push_back(&a);
    }
  }
  return out;
}

WipeRisk run_risk(const ShellRun& run, const RemovalTargets& targets, std::string_view working_dir) {
  const std::string_view name = bash_program_name(run.words[0].text);
  const std::span<const ShellWord> args = std::span(run.words).subspan(1);
  WipeRisk worst = WipeRisk::kNone;
  auto judge_all = [&](const std::vector<const ShellWord*>& words, bool own_folder) {
    for (const ShellWord* w : words) worst = std::max(worst, targets.judge(*w, own_folder));
    if (run.more_args) worst = std::max(worst, WipeRisk::kPossible);
  };
  // Words xargs adds may be options and targets alike.
  if (run.more_args && (name == "rm" || name == "find" || name == "mv" || name == "tar" || name == "rsync" ||
                        name == "git" || name == "rmdir")) {
    return WipeRisk::kPossible;
  }
  if (name == "rm" && recursive_rm(args)) {
    judge_all(operands_of(args), false);
  } else if (name == "find") {
    bool deletes = false;
    std::vector<const ShellWord*> roots;
    std::size_t i = 0;
    while (i < args.size() && (args[i].text == "-H" || args[i].text == "-L" || args[i].text == "-P" ||
                               args[i].text.starts_with("-O") || args[i].text == "-D")) {
      i += args[i].text == "-D" ? 2 : 1;
    }
    for (; i < args.size(); ++i) {
      const std::string& t = args[i].text;
      if ((t.size() > 1 && t[0] == '-') || t == "(" || t == "!" || t == ",") break;
      roots.push_back(&args[i]);
    }
    for (std::size_t k = i; k < args.size(); ++k) {
      const std::string& t = args[k].text;
      if (t == "-delete") deletes = true;
      if ((t == "-exec" || t == "-execdir" || t == "-ok" || t == "-okdir") && k + 1 < args.size()) {
        const std::string_view payload = bash_program_name(args[k + 1].text);
        // A payload that removes, or that could be anything (a shell's line is judged on its own).
        const bool shell = payload == "sh" || payload == "bash" || payload == "dash" || payload == "zsh";
        deletes = deletes || payload == "rm" || payload == "rmdir" || payload == "shred" || payload == "unlink" ||
                  payload == "mv" || (!shell && known_program(payload) == nullptr && payload != "echo");
      }
    }
    const ShellWord dot{".", ".", false, false, false, false, false};
    if (roots.empty()) roots.push_back(&dot);
    if (deletes) judge_all(roots, true);
  } else if (name == "git") {
    // git [-C dir]... clean: the repository it cleans.
    std::vector<ShellWord> dirs;
    std::size_t k = 0;
    bool clean = false;
    while (k < args.size()) {
      const std::string& t = args[k].text;
      if (t == "-C" && k + 1 < args.size()) {
        dirs.push_back(args[k + 1]);
        k += 2;
      } else if (t == "--work-tree" && k + 1 < args.size()) {
        dirs.push_back(args[k + 1]);
        k += 2;
      } else if (t.starts_with("--work-tree=")) {
        ShellWord w = args[k];
        w.text = t.substr(12);
        dirs.push_back(w);
        ++k;
      } else if (t.starts_with("-")) {
        k += (t == "-c" || t == "--git-dir" || t == "--namespace") ? 2 : 1;
      } else {
        clean = t == "clean";
        break;
      }
    }
    if (clean) {
      if (dirs.empty()) dirs.push_back(ShellWord{".", ".", false, false, false, false, false});
      // -C paths add up: each is relative to the one before.
      std::string joined;
      ShellWord last = dirs.back();
      bool expands = false;
      for (const ShellWord& d : dirs) {
        expands = expands || d.expands || d.tilde;
        joined = d.text.starts_with("/") || joined.empty() ? d.text : joined + "/" + d.text;
      }
      last.text = joined;
      last.expands = last.expands || (expands && !dirs.back().tilde);
      worst = std::max(worst, targets.judge(last, true));
    }
  } else if (name == "tar") {
    bool removes = false;
    for (const ShellWord& a : args) {
      const std::string n = a.text.substr(0, a.text.find('='));
      removes = removes || (n.size() >= 5 && std::string_view("--remove-files").starts_with(n));
    }
    if (removes) judge_all(operands_of(args), false);
  } else if (name == "mv") {
    std::vector<const ShellWord*> ops = operands_of(args);
    bool target_option = false;
    for (const ShellWord& a : args) target_option = target_option || a.text == "-t" || a.text.starts_with("--target");
    if (!target_option && !ops.empty()) ops.pop_back();
    judge_all(ops, false);
  } else if (name == "rsync") {
    bool deletes = false;
    for (const ShellWord& a : args)
      deletes = deletes || a.text.starts_with("--del") || a.text.starts_with("--remove-source");
    std::vector<const ShellWord*> ops = operands_of(args);
    if (deletes && !ops.empty()) worst = std::max(worst, targets.judge(*ops.back(), false));
  }
  (void)working_dir;
  return worst;
}

}  // namespace

namespace {
WipeFinding wipe_risk_at(std::string_view command_line, std::string_view working_dir, int depth);

// Whether a text that is not a line bash can follow may still spell a removal, read by mention:
// once quotes and escapes are gone, some word (or each of its brace alternatives), or a piece of
// one between `=`, `,` and `:`, names a program that removes, a shell, eval or an interpreter
// that may run what it is fed, or is a pattern that may match such a name; or the text holds an
// expansion, which may make one. Code in another language (a program `python3 -c` runs, SQL)
// that names none of them removes nothing a shell would run.
bool may_spell_removal(std::string_view text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
    } else if (c != '\'' && c != '"' && c != '\\') {
      plain.push_back(c);
    }
  }
  if (plain.find_first_of("$`") != std::string::npos) return true;
  static constexpr std::string_view kRemoves =
      "rm rmdir find mv rsync tar git shred unlink xargs eval source . exec sh bash dash zsh ksh busybox env";
  std::vector<std::string> names;
  for (std::string_view r : base::split(kRemoves, " ")) names.emplace_back(r);
  for (const InterpreterSpec& spec : known_interpreters()) names.emplace_back(spec.name);
  names.emplace_back("perl");
  names.emplace_back("python");
  auto removes = [&](std::string_view name) {
    if (name.empty()) return false;
    if (name.starts_with("python") && name.find_first_not_of("python0123456789.") == std::string_view::npos) {
      return true;
    }
    const std::string pattern(name);
    const bool glob = name.find_first_of("*?[") != std::string_view::npos;
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
      return glob ? ::fnmatch(pattern.c_str(), n.c_str(), FNM_EXTMATCH) == 0 : n == name;
    });
  };
  std::size_t from = 0;
  for (std::size_t i = 0; i <= plain.size(); ++i) {
    if (i < plain.size() && std::string_view(" \t\n\r;|&()<>").find(plain[i]) == std::string_view::npos) continue;
    const std::string word = plain.substr(from, i - from);
    from = i + 1;
    if (word.empty()) continue;
    const std::optional<std::vector<std::string>> alternatives = expand_braces(word);
    if (!alternatives) return true;
    for (const std::string& a : *alternatives) {
      std::size_t start = 0;
      for (std::size_t k = 0; k <= a.size(); ++k) {
        if (k < a.size() && std::string_view("=,:").find(a[k]) == std::string_view::npos) continue;
        if (removes(bash_program_name(std::string_view(a).substr(start, k - start)))) return true;
        start = k + 1;
      }
    }
  }
  return false;
}

// Whether a command the analysis finds running what the line does not spell is found so only for
// quoted words that are no line bash can follow and spell no removal (may_spell_removal): code in
// another language an interpreter or a program it does not know is handed (`sqlite3 db 'select
// 1;'`). Judged again with each such word as a plain one: what else it is fed still counts.
bool hidden_only_by_code(const SettledCommand& command, const ShellSettling& settling) {
  SettledCommand plain = command;
  bool changed = false;
  // A word that may name a file (the line may make one of that name, a path) stays as it is.
  auto neutral = [&](ShellWord& w) {
    if (!w.quoted || w.expands || w.text.find_first_of(" \t\n;|&") == std::string::npos ||
        w.text.find('/') != std::string::npos || command.folder.empty() || settling.made_here(w.text, command.folder)) {
      return;
    }
    if (!parse_bash(w.text).uncertain || may_spell_removal(w.text)) return;
    w = ShellWord{"x", "x", true, false, false, false, false, {}, {}, "q"};
    changed = true;
  };
  for (std::vector<ShellWord>& way : plain.ways) {
    for (ShellWord& w : way) neutral(w);
  }
  for (ShellWord& w : plain.parsed.words) neutral(w);
  return changed && !bash_analyze_command(plain, settling).hidden_program;
}
}  // namespace

WipeFinding wipe_risk(std::string_view command_line, std::string_view working_dir) {
  return wipe_risk_at(command_line, working_dir, 0);
}

namespace {
// Whether the lines a shell runs of a text it cannot parse whole (bash runs each line before the
// one it stops at) may remove: each run of whole lines from the start that parses is judged. A
// text of more lines than are followed counts as removing.
bool prefix_removes(std::string_view text, std::string_view working_dir, int depth) {
  constexpr std::size_t kMaxLines = 64;
  std::size_t lines = 0;
  for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', end + 1)) {
    if (++lines > kMaxLines) return true;
    const std::string_view prefix = text.substr(0, end);
    if (parse_bash(prefix).uncertain) continue;
    if (wipe_risk_at(prefix, working_dir, depth).risk != WipeRisk::kNone) return true;
  }
  return false;
}

WipeFinding wipe_risk_at(std::string_view command_line, std::string_view working_dir, int depth) {
  WipeFinding out;
  if (wipes_home_or_root(command_line)) {
    out.risk = WipeRisk::kCertain;
    out.part = std::string(base::trim_ws(command_line));
    return out;
  }
  const ShellSettling settling(command_line, working_dir);
  // A line the parser cannot follow may run anything; a quoted word of the line's own programs
  // that is no such line (code in another language) only where it may spell a removal, or the
  // lines a shell would run of it remove (deeper, any such text counts).
  if (settling.uncertain() &&
      (depth != 1 || may_spell_removal(command_line) || prefix_removes(command_line, working_dir, depth))) {
    out.risk = WipeRisk::kPossible;
    out.part = std::string(base::trim_ws(command_line));
    return out;
  }
  RemovalTargets targets(working_dir);
  // A link made earlier in the line may lead a later removal anywhere: what it removes is then
  // not what the disk shows now.
  bool links_made = false;
  bool any_program = !settling.code().empty();
  // make expands its own syntax in a value the line gives a variable: whatever the value runs,
  // a make the line starts runs.
  bool make_syntax = false;
  bool make_started = false;
  for (const SettledCommand& command : settling.commands()) {
    const ShellCommandAnalysis analysis = bash_analyze_command(command, settling);
    any_program = any_program || analysis.any_program || analysis.words_judged;
    make_syntax = make_syntax || analysis.make_syntax;
    make_started = make_started || analysis.may_run_make;
    WipeRisk risk = analysis.hidden_program && !hidden_only_by_code(command, settling) ? WipeRisk::kPossible
                                                                                       : WipeRisk::kNone;
    for (const ShellRun& run : analysis.runs) {
      targets.run_in(run.folders);
      WipeRisk r = run_risk(run, targets, working_dir);
      // A program the analysis does not know may run the rest of its words as a command (an
      // unknown wrapper): a removal they spell is judged as if run.
      if (known_program(bash_program_name(run.words[0].text)) == nullptr) {
        for (std::size_t k = 0; k < run.words.size(); ++k) {
          const std::string_view n = bash_program_name(run.words[k].text);
          const bool removal = n == "rm" || n == "find" || n == "git" || n == "tar" || n == "mv" || n == "rsync";
          // A word made by an expansion may name rm as well.
          if (!(removal && k > 0) && !run.words[k].expands) continue;
          ShellRun rest{std::vector<ShellWord>(run.words.begin() + static_cast<std::ptrdiff_t>(k), run.words.end()),
                        run.more_args,
                        run.folders,
                        {}};
          if (!removal) rest.words[0] = ShellWord{"rm", "rm", false, false, false, false, false, {}, {}, "uu"};
          r = std::max(r, run_risk(rest, targets, working_dir));
        }
      }
      risk = std::max(risk, r == WipeRisk::kNone || !links_made ? r : std::max(r, WipeRisk::kPossible));
      const std::string_view name = bash_program_name(run.words[0].text);
      if (name == "ln" || name == "link" || name == "cp") links_made = true;
      if (r == WipeRisk::kNone && links_made && name != "ln" && name != "link" && name != "cp" && name != "mv") {
        // A removal whose target looked fine: judged again as one the line may have redirected.
        const std::string_view n = name;
        if (n == "rm" || n == "find" || n == "git" || n == "tar" || n == "rsync") {
          for (const ShellWord& a : std::span(run.words).subspan(1)) {
            if (recursive_flag(a.text) || a.text == "-delete" || a.text == "clean" || a.text.starts_with("--remove") ||
                a.text.starts_with("--del")) {
              risk = std::max(risk, WipeRisk::kPossible);
            }
          }
        }
      }
    }
    // A target named for sure explains the part only when nothing else in it is unsettled.
    std::string named = targets.take_named();
    if (analysis.hidden_program || analysis.any_program || links_made) named.clear();
    if (risk > out.risk) {
      out.risk = risk;
      out.part = command.written;
      out.named = risk == WipeRisk::kPossible ? std::move(named) : std::string();
    }
    if (out.risk == WipeRisk::kCertain) break;
  }
  // A program the analysis cannot place may run its quoted words as code (a subscript bash
  // evaluates, a line an unknown program is handed): what they spell is judged as a line.
  if (make_syntax && make_started) any_program = true;
  if (out.risk == WipeRisk::kNone && any_program && depth < 3) {
    for (std::size_t i = 0; i < settling.commands().size(); ++i) {
      const SettledCommand& command = settling.commands()[i];
      std::vector<ShellWord> words = command.parsed.words;
      for (const ShellRedirection& r : command.parsed.redirections) {
        if (r.op == "<<<") words.push_back(r.target);
      }
      // Here-documents it is fed, and the text of the lines its words hold.
      for (const ShellSettling::Mention& m : settling.mentions()) {
        if (m.command == i && m.code && !m.target) words.push_back(m.word);
      }
      for (const ShellWord& w : words) {
        if (!w.quoted || w.text.find_first_of(" ;|&$`(") == std::string::npos) continue;
        const WipeFinding inner = wipe_risk_at(w.text, working_dir, depth + 1);
        if (inner.risk != WipeRisk::kNone) {
          out.risk = WipeRisk::kPossible;
          out.part = command.written;
          return out;
        }
      }
    }
  }
  return out;
}
}  // namespace

}  // namespace tevra::permissions
