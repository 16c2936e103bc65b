#include "core/permissions/bash_forms.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <span>

#include "core/base/strings.h"
#include "core/base/utf8.h"

namespace tevra::permissions {
namespace {

// Lines run by eval or `sh -c` may hold more of the same; this many levels are followed.
constexpr int kMaxDepth = 8;

const std::string kUnknown(1, kUnknownText);

struct Wrapper {
  std::string_view name;
  std::string_view value_options;  // space-separated options that take the next word as value
  std::size_t positional = 0;      // words before the command (timeout's duration, chroot's root)
  std::string_view line_options = "";  // options whose value is a shell line (`flock -c`, `su -c`)
};

constexpr std::array<Wrapper, 23> kWrappers{{
    {"command", ""},
    {"builtin", ""},
    {"env", "-u --unset -C --chdir -S --split-string"},
    {"exec", "-a"},
    {"nice", "-n --adjustment"},
    {"nohup", ""},
    {"time", "-f --format -o --output"},
    {"xargs",
     "-a --arg-file -d --delimiter -E -I -L --max-lines -n --max-args -P --max-procs -s --max-chars "
     "--process-slot-var"},
    {"sudo",
     "-u --user -g --group -h --host -p --prompt -C --close-from -D --chdir -r --role -t --type -T "
     "--command-timeout -U --other-user -R --chroot"},
    {"doas", "-u -C"},
    {"timeout", "-s --signal -k --kill-after", 1},
    {"setsid", ""},
    {"stdbuf", "-i --input -o --output -e --error"},
    {"ionice", "-c --class -n --classdata -p --pid -P --pgid -u --uid"},
    {"chrt", "", 1},
    {"taskset", "", 1},
    {"chroot", "--userspec --groups", 1},
    {"flock", "-w --timeout -E --conflict-exit-code", 1, "-c --command"},
    {"busybox", ""},
    {"unbuffer", ""},
    {"fakeroot", "-l --lib --faked -s -i"},
    {"su", "-s --shell -g --group -G --supp-group -w --whitelist-environment", 0, "-c --command"},
    {"script", "-E --echo -I --log-in -O --log-out -B --log-io -T --log-timing -m --logging-format", 0,
     "-c --command"},
}};

constexpr std::array<std::string_view, 10> kReservedWords{"!",     "{",  "if",    "then",  "elif",
                                                          "else",  "do", "while", "until", "coproc"};
constexpr std::array<std::string_view, 8> kShells{"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "yash"};

// Interpreters and the options that give them their program on the command line.
struct Interpreter {
  std::string_view name;
  std::string_view code_options;   // the value is a program
  std::string_view value_options;  // take the next word as value
  std::string_view module_options = "";  // run a named module: like a script file
};

constexpr std::array<Interpreter, 14> kInterpreters{{
    {"python", "-c", "-W -X", "-m"},
    {"perl", "-e -E", "-I -M -m -x"},
    {"ruby", "-e", "-I -r -C -E"},
    {"node", "-e --eval -p --print", "-r --require --import --loader"},
    {"nodejs", "-e --eval -p --print", "-r --require --import --loader"},
    {"bun", "-e --eval -p --print", "-r --preload"},
    {"php", "-r -B -R -E -F", "-d -c -z"},
    {"lua", "-e", "-l"},
    {"luajit", "-e", "-l -j -O"},
    {"Rscript", "-e", ""},
    {"tclsh", "", ""},
    {"expect", "-c", "-f"},
    {"osascript", "-e", "-l"},
    {"pwsh", "-c -Command -e -EncodedCommand", "-f -File"},
}};

// git's own commands, which no alias can replace; another name may be an alias of the
// repository's configuration or a program found on the path.
constexpr std::string_view kGitCommands[] = {
    "add", "am", "annotate", "apply", "archimport", "archive", "bisect", "blame", "branch", "bugreport",
    "bundle", "cat-file", "check-attr", "check-ignore", "check-mailmap", "check-ref-format", "checkout",
    "checkout-index", "cherry", "cherry-pick", "citool", "clean", "clone", "column", "commit", "commit-graph",
    "commit-tree", "config", "count-objects", "credential", "credential-cache", "credential-store", "cvsexportcommit",
    "cvsimport", "cvsserver", "daemon", "describe", "diagnose", "diff", "diff-files", "diff-index", "diff-pairs",
    "diff-tree", "difftool", "fast-export", "fast-import", "fetch", "fetch-pack", "filter-branch", "fmt-merge-msg",
    "for-each-ref", "for-each-repo", "format-patch", "fsck", "fsck-objects", "fsmonitor--daemon", "gc",
    "get-tar-commit-id", "grep", "gui", "hash-object", "help", "hook", "http-backend", "http-fetch", "http-push",
    "imap-send", "index-pack", "init", "init-db", "instaweb", "interpret-trailers", "log", "ls-files", "ls-remote",
    "ls-tree", "mailinfo", "mailsplit", "maintenance", "merge", "merge-base", "merge-file", "merge-index",
    "merge-octopus", "merge-one-file", "merge-ours", "merge-recursive", "merge-resolve", "merge-subtree",
    "merge-tree", "mergetool", "mktag", "mktree", "multi-pack-index", "mv", "name-rev", "notes", "p4",
    "pack-objects", "pack-redundant", "pack-refs", "patch-id", "prune", "prune-packed", "pull", "push",
    "quiltimport", "range-diff", "read-tree", "rebase", "receive-pack", "reflog", "refs", "remote", "repack",
    "replace", "replay", "request-pull", "rerere", "reset", "restore", "rev-list", "rev-parse", "revert", "rm",
    "scalar", "send-email", "send-pack", "shortlog", "show", "show-branch", "show-index", "show-ref",
    "sparse-checkout", "stage", "stash", "status", "stripspace", "submodule", "subtree", "svn", "switch",
    "symbolic-ref", "tag", "unpack-file", "unpack-objects", "update-index", "update-ref", "update-server-info",
    "upload-archive", "upload-pack", "var", "verify-commit", "verify-pack", "verify-tag", "version",
    "whatchanged", "worktree", "write-tree"};

// git's global options that take the next word as their value (or "=value").
constexpr std::string_view kGitValueGlobals =
    "-C -c --git-dir --work-tree --namespace --super-prefix --config-env --attr-source --list-cmds";

// Variables that name a program git runs, set in front of it.
constexpr std::string_view kGitProgramVariables =
    "GIT_EXTERNAL_DIFF GIT_PAGER PAGER GIT_SSH GIT_SSH_COMMAND GIT_EDITOR EDITOR VISUAL GIT_SEQUENCE_EDITOR "
    "GIT_ASKPASS SSH_ASKPASS GIT_EXEC_PATH GIT_CONFIG_PARAMETERS GIT_CONFIG_COUNT GIT_CONFIG_GLOBAL "
    "GIT_CONFIG_SYSTEM GIT_CONFIG GIT_PROXY_COMMAND GIT_TEMPLATE_DIR";

bool listed(std::string_view list, std::string_view word) {
  const auto words = base::split(list, " ");
  return std::find(words.begin(), words.end(), word) != words.end();
}

// NAME=, NAME+= or NAME[subscript]= in front of the value; the length of NAME, 0 when none.
std::size_t assignment_name_length(std::string_view w) {
  std::size_t k = 0;
  while (k < w.size() && ((w[k] >= 'a' && w[k] <= 'z') || (w[k] >= 'A' && w[k] <= 'Z') ||
                          (w[k] >= '0' && w[k] <= '9') || w[k] == '_')) {
    ++k;
  }
  const std::size_t name = k;
  if (k == 0) return 0;
  if (k < w.size() && w[k] == '[') {
    k = w.find(']', k);
    if (k == std::string_view::npos) return 0;
    ++k;
  }
  if (k < w.size() && w[k] == '+') ++k;
  return k < w.size() && w[k] == '=' ? name : 0;
}

// A configuration key whose value names a program git starts (or another file of settings).
bool git_key_names_program(std::string key) {
  key = base::ascii_lowercase(key);
  const std::size_t first_dot = key.find('.');
  const std::string section = key.substr(0, first_dot);
  const std::string variable = key.substr(key.rfind('.') + 1);
  static constexpr std::string_view kSections = "alias pager filter include includeif credential protocol url";
  static constexpr std::string_view kVariables =
      "command textconv driver cmd program uploadpack receivepack helper path tocmd cccmd headercmd sshcommand "
      "editor pager fsmonitor hookspath askpass gitproxy external tunnel smtpserver browser packobjectshook "
      "alternaterefscommand tool vcs";
  return listed(kSections, section) || listed(kVariables, variable);
}

bool git_external_command_exists(std::string_view sub) {
  if (sub.empty() || sub.find('/') != std::string_view::npos) return false;
  std::vector<std::string> dirs{"/usr/lib/git-core", "/usr/libexec/git-core", "/usr/local/libexec/git-core"};
  if (const char* path = std::getenv("PATH")) {
    for (std::string_view dir : base::split(path, ":")) {
      if (!dir.empty()) dirs.emplace_back(dir);
    }
  }
  for (const std::string& dir : dirs) {
    const std::string candidate = dir + "/git-" + std::string(sub);
    if (::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string join_texts(std::span<const ShellWord> words) {
  std::string out;
  for (const ShellWord& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w.text;
  }
  return out;
}

std::string join_shapes(std::span<const ShellWord> words) {
  std::string out;
  for (const ShellWord& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w.shape;
  }
  return out;
}

bool any_expands(std::span<const ShellWord> words) {
  return std::any_of(words.begin(), words.end(), [](const ShellWord& w) { return w.expands; });
}

ShellWord plain_word(std::string text) {
  ShellWord w;
  w.shape = text;
  w.text = std::move(text);
  return w;
}

// env -S "a b": the value is split into words that take the option's place.
std::size_t splice_split_string(std::vector<ShellWord>& words, std::size_t at, std::size_t used,
                                std::string_view value) {
  std::vector<ShellWord> spliced;
  for (ShellWord& w : bash_shell_words(value).words) spliced.push_back(std::move(w));
  const std::size_t end = std::min(words.size(), at + used);
  words.erase(words.begin() + static_cast<std::ptrdiff_t>(at), words.begin() + static_cast<std::ptrdiff_t>(end));
  words.insert(words.begin() + static_cast<std::ptrdiff_t>(at), spliced.begin(), spliced.end());
  return at;
}

class Walker {
 public:
  ShellCommandAnalysis result;

  void add(std::string form) {
    auto& forms = result.forms;
    if (!form.empty() && std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  }

  // Every simple command of a line that bash runs.
  void line(std::string_view text, int depth) {
    if (depth > kMaxDepth) {
      add(kUnknown);
      return;
    }
    const BashSplit split = bash_split_whole(text);
    if (split.uncertain) add(kUnknown);
    for (const std::string& simple : split.commands) {
      add(simple);
      command(simple, depth + 1);
    }
  }

  void command(std::string_view simple, int depth) {
    ShellWords parsed = bash_shell_words(simple);
    for (ShellRedirection& r : parsed.redirections) result.redirections.push_back(std::move(r));
    words(std::move(parsed.words), depth);
  }

  void words(std::vector<ShellWord> w, int depth) {
    if (depth > kMaxDepth) {
      add(kUnknown);
      return;
    }
    std::vector<std::string> assigned;
    std::size_t i = 0;
    while (i < w.size()) {
      const ShellWord& word = w[i];
      if (const std::size_t name = assignment_name_length(word.text); name > 0) {
        assigned.push_back(word.text.substr(0, name));
        ++i;
        continue;
      }
      if (std::find(kReservedWords.begin(), kReservedWords.end(), word.text) != kReservedWords.end()) {
        ++i;
        continue;
      }
      if (word.text == "function") {
        i += 2;  // and the function's name; its body follows
        continue;
      }
      if (word.expands || word.globs || word.braces) {
        // The program's name is made when the line runs.
        add(kUnknown + (i + 1 < w.size() ? " " + join_shapes(std::span(w).subspan(i + 1)) : std::string()));
        return;
      }
      const std::string_view name = bash_program_name(word.text);
      auto wrapper = std::find_if(kWrappers.begin(), kWrappers.end(), [&](const Wrapper& x) { return x.name == name; });
      if (wrapper != kWrappers.end()) {
        i = skip_options(*wrapper, w, i + 1, depth);
        if (i == std::string::npos) return;
        if (wrapper->positional > 0 && i < w.size()) {
          i += std::min(wrapper->positional, w.size() - i);
          // Options may follow the positional words too (`flock file -c line`).
          i = skip_options(*wrapper, w, i, depth);
          if (i == std::string::npos) return;
        }
        continue;
      }
      if (name == "eval") {
        line(join_texts(std::span(w).subspan(i + 1)), depth + 1);
        return;
      }
      if (name == "watch") {
        std::size_t j = i + 1;
        while (j < w.size() && w[j].text.starts_with("-")) j += listed("-n --interval -d --differences", w[j].text) ? 2 : 1;
        if (j < w.size()) line(join_texts(std::span(w).subspan(j)), depth + 1);
        return;
      }
      break;
    }
    if (i >= w.size()) return;
    program(std::span(w).subspan(i), assigned, depth);
  }

 private:
  // The position after a wrapper's options, starting at `i` (after the wrapper's name); npos
  // when an option gave the rest of the command as a line of its own.
  std::size_t skip_options(const Wrapper& wr, std::vector<ShellWord>& w, std::size_t i, int depth) {
    const bool env = wr.name == "env";
    while (i < w.size()) {
      const std::string a = w[i].text;
      if (a == "--") return i + 1;
      if (env && a == "-") {
        ++i;
        continue;
      }
      if (a.size() < 2 || a[0] != '-') return i;
      if (a.starts_with("--")) {
        const std::size_t eq = a.find('=');
        const std::string name = a.substr(0, eq);
        if (env && name == "--split-string") {
          if (eq != std::string::npos) return splice_split_string(w, i, 1, a.substr(eq + 1));
          return splice_split_string(w, i, 2, i + 1 < w.size() ? w[i + 1].text : std::string());
        }
        if (listed(wr.line_options, name)) {
          const bool attached = eq != std::string::npos;
          if (attached || i + 1 < w.size()) line(attached ? a.substr(eq + 1) : w[i + 1].text, depth + 1);
          return std::string::npos;
        }
        const bool takes_next = eq == std::string::npos && listed(wr.value_options, name);
        i += takes_next ? 2 : 1;
        continue;
      }
      std::size_t used = 1;
      for (std::size_t k = 1; k < a.size(); ++k) {
        const char flag[2] = {'-', a[k]};
        const std::string_view option(flag, 2);
        const bool attached = k + 1 < a.size();
        if (listed(wr.line_options, option)) {
          if (attached || i + 1 < w.size()) line(attached ? a.substr(k + 1) : w[i + 1].text, depth + 1);
          return std::string::npos;
        }
        if (!listed(wr.value_options, option)) continue;
        if (env && a[k] == 'S') {
          if (attached) return splice_split_string(w, i, 1, std::string_view(a).substr(k + 1));
          return splice_split_string(w, i, 2, i + 1 < w.size() ? w[i + 1].text : std::string());
        }
        used = attached ? 1 : 2;
        break;
      }
      i += used;
    }
    return i;
  }

  // The form of a program run plainly, and of the commands it runs in turn.
  void program(std::span<const ShellWord> w, const std::vector<std::string>& assigned, int depth) {
    const std::string_view name = bash_program_name(w[0].text);
    const std::span<const ShellWord> args = w.subspan(1);
    if (name == "git") {
      git(w, assigned, depth);
      return;
    }
    record(w);
    if (std::find(kShells.begin(), kShells.end(), name) != kShells.end()) {
      shell(args, depth);
      plain(name, args);
      return;
    }
    plain(name, args);
    if (name == "awk" || name == "gawk" || name == "mawk" || name == "nawk") {
      awk(args, depth);
    } else if (name == "find") {
      find(args, depth);
    } else if (name == "trap") {
      std::size_t j = 0;
      if (j < args.size() && args[j].text == "--") ++j;
      if (j < args.size() && !args[j].text.starts_with("-")) line(args[j].text, depth + 1);
    } else if (name == "alias") {
      for (const ShellWord& a : args) {
        const std::size_t eq = a.text.find('=');
        if (eq == std::string::npos) continue;
        result.defines_alias = true;
        line(a.text.substr(eq + 1), depth + 1);
      }
    } else if (name == "source" || name == ".") {
      std::size_t j = 0;
      if (j < args.size() && args[j].text == "--") ++j;
      if (j >= args.size() || args[j].expands || args[j].text == "-" || args[j].text == "/dev/stdin" ||
          args[j].text.starts_with("/dev/fd/") || args[j].text.starts_with("/proc/")) {
        add(kUnknown);
      }
    } else {
      interpreter(name, args);
    }
  }

  void plain(std::string_view name, std::span<const ShellWord> args) {
    std::string form(name);
    if (!args.empty()) form += " " + join_texts(args);
    add(form);
    if (any_expands(args)) add(std::string(name) + " " + join_shapes(args));
  }

  void record(std::span<const ShellWord> w) { result.runs.push_back(ShellRun{std::vector<ShellWord>(w.begin(), w.end())}); }

  // `sh -c LINE` runs LINE; a shell with no script reads its commands from standard input.
  void shell(std::span<const ShellWord> args, int depth) {
    bool command_line = false;
    bool read_stdin = false;
    std::size_t i = 0;
    while (i < args.size()) {
      const std::string& a = args[i].text;
      if (a == "--" || a == "-") {
        ++i;
        break;
      }
      if (a.size() < 2 || (a[0] != '-' && a[0] != '+')) break;
      if (a == "-o" || a == "+o" || a == "-O" || a == "+O" || a == "--rcfile" || a == "--init-file") {
        i += 2;
        continue;
      }
      if (!a.starts_with("--") && a.find('c') != std::string::npos) command_line = true;
      if (!a.starts_with("--") && a.find('s') != std::string::npos) read_stdin = true;
      ++i;
    }
    if (command_line) {
      if (i < args.size()) line(args[i].text, depth + 1);
      return;
    }
    if (read_stdin || i >= args.size() || args[i].text == "/dev/stdin" || args[i].expands) add(kUnknown);
  }

  // An interpreter given its program inline or on standard input runs what no rule can see.
  void interpreter(std::string_view name, std::span<const ShellWord> args) {
    std::string_view base = name;
    if (base.starts_with("python") || base.starts_with("pypy")) base = "python";
    auto it = std::find_if(kInterpreters.begin(), kInterpreters.end(), [&](const Interpreter& x) { return x.name == base; });
    if (it == kInterpreters.end()) return;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i].text;
      if (a == "-" || a == "/dev/stdin") break;
      if (a == "--version" || a == "-V" || a == "-v" || a == "--help" || a == "-h") return;
      if (a == "--") {
        if (i + 1 < args.size() && args[i + 1].text != "-" && !args[i + 1].expands) return;
        break;
      }
      if (a.size() < 2 || a[0] != '-') {
        if (args[i].expands) break;
        return;  // a script file, or deno's subcommand
      }
      if (a.starts_with("--")) {
        const std::string option = a.substr(0, a.find('='));
        if (listed(it->code_options, option)) break;
        if (listed(it->value_options, option) && option.size() == a.size()) ++i;
        continue;
      }
      if (listed(it->code_options, a)) break;  // -Command, -EncodedCommand
      if (listed(it->value_options, a)) {
        ++i;
        continue;
      }
      // A cluster of short options ("-ne", "-Bc"): a code option in it takes the program.
      bool code = false;
      bool value = false;
      for (std::size_t k = 1; k < a.size() && !code && !value; ++k) {
        const char flag[2] = {'-', a[k]};
        if (listed(it->module_options, std::string_view(flag, 2))) return;
        code = listed(it->code_options, std::string_view(flag, 2));
        value = listed(it->value_options, std::string_view(flag, 2));
        if (value && k + 1 == a.size()) ++i;  // its value is the next word
      }
      if (code) break;
    }
    add(kUnknown);
  }

  // awk runs commands through system(), pipes and getline; a literal system("...") is a line.
  void awk(std::span<const ShellWord> args, int depth) {
    std::vector<std::string> programs;
    bool from_file = false;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
      const std::string& a = args[i].text;
      if (a == "--") {
        ++i;
        break;
      }
      if (a.size() < 2 || a[0] != '-') break;
      if (a == "-f" || a == "--file" || a == "-E" || a == "--exec") {
        from_file = true;
        ++i;
      } else if (a == "-e" || a == "--source") {
        if (i + 1 < args.size()) programs.push_back(args[i + 1].text);
        ++i;
      } else if (a == "-v" || a == "-F" || a == "--assign" || a == "--field-separator" || a == "-i" ||
                 a == "--include" || a == "-l" || a == "--load") {
        ++i;
      }
    }
    if (!from_file && programs.empty() && i < args.size()) programs.push_back(args[i].text);
    for (const std::string& text : programs) awk_program(text, depth);
  }

  void awk_program(std::string_view text, int depth) {
    // A "|" outside strings and regular expressions, other than "||", pipes to or from a command.
    char before = '(';  // the last character that is not a blank
    for (std::size_t k = 0; k < text.size(); ++k) {
      const char c = text[k];
      if (c == '"' || (c == '/' && std::string_view("(,!~&|{;").find(before) != std::string_view::npos)) {
        for (++k; k < text.size() && text[k] != c; ++k) {
          if (text[k] == '\\') ++k;
        }
      } else if (c == '|') {
        if (k + 1 < text.size() && text[k + 1] == '|') {
          ++k;
        } else {
          add(kUnknown);
          return;
        }
      }
      if (!is_space(c)) before = c;
    }
    for (std::size_t k = text.find("system"); k != std::string_view::npos; k = text.find("system", k + 6)) {
      std::size_t j = k + 6;
      while (j < text.size() && is_space(text[j])) ++j;
      if (j >= text.size() || text[j] != '(') continue;
      ++j;
      while (j < text.size() && is_space(text[j])) ++j;
      const std::size_t close = j < text.size() && text[j] == '"' ? text.find('"', j + 1) : std::string_view::npos;
      std::size_t after = close == std::string_view::npos ? close : close + 1;
      while (after < text.size() && is_space(text[after])) ++after;
      const std::string_view payload = close == std::string_view::npos ? std::string_view() : text.substr(j + 1, close - j - 1);
      if (after >= text.size() || text[after] != ')' || payload.find('\\') != std::string_view::npos) {
        add(kUnknown);
        return;
      }
      line(payload, depth + 1);
    }
  }

  // find -exec, -execdir, -ok and -okdir run a command of their own for each file.
  void find(std::span<const ShellWord> args, int depth) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i].text;
      if (a != "-exec" && a != "-execdir" && a != "-ok" && a != "-okdir") continue;
      std::size_t end = i + 1;
      while (end < args.size() && args[end].text != ";" && args[end].text != "+") ++end;
      words(std::vector<ShellWord>(args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                   args.begin() + static_cast<std::ptrdiff_t>(end)),
            depth + 1);
      i = end;
    }
  }

  // git with its global options removed, as rules for `git push` expect it; a git that an alias or
  // a program set on the line may turn into anything is unknown.
  void git(std::span<const ShellWord> w, const std::vector<std::string>& assigned, int depth) {
    plain("git", w.subspan(1));
    bool unknown = std::any_of(assigned.begin(), assigned.end(),
                               [](const std::string& n) { return listed(kGitProgramVariables, n); });
    std::size_t j = 1;
    while (j < w.size()) {
      const ShellWord& a = w[j];
      const std::string& t = a.text;
      if (t.size() < 2 || t[0] != '-') break;
      if (t == "--") {
        ++j;
        break;
      }
      const std::size_t eq = t.find('=');
      const std::string option = t.starts_with("--") ? t.substr(0, eq) : t;
      std::optional<ShellWord> value;
      if (t.starts_with("--") && eq != std::string::npos) {
        value = plain_word(t.substr(eq + 1));
        value->expands = a.expands;
        ++j;
      } else if (listed(kGitValueGlobals, option)) {
        if (j + 1 < w.size()) value = w[j + 1];
        j += 2;
      } else if (t.starts_with("-c") && t.size() > 2) {
        value = plain_word(t.substr(2));
        value->expands = a.expands;
        ++j;
      } else {
        ++j;
      }
      if (option == "--exec-path" && value) unknown = true;
      if (!value || (option != "-c" && !t.starts_with("-c") && option != "--config-env")) continue;
      if (value->expands) {
        unknown = true;
        continue;
      }
      const std::size_t key_end = value->text.find('=');
      const std::string key = value->text.substr(0, key_end);
      if (!git_key_names_program(key)) continue;
      unknown = true;
      if (option != "--config-env" && key_end != std::string::npos) {
        std::string program = value->text.substr(key_end + 1);
        if (program.starts_with("!")) program.erase(0, 1);
        line(program, depth + 1);
      }
    }
    if (j >= w.size()) {
      record(w);
      if (unknown) add(kUnknown);
      return;
    }
    const ShellWord& sub = w[j];
    const std::span<const ShellWord> rest = w.subspan(j);
    if (j > 1) plain("git", rest);
    record(w);
    if (sub.expands || sub.globs || sub.braces) {
      add("git " + join_shapes(rest));
      unknown = true;
    } else if (std::find(std::begin(kGitCommands), std::end(kGitCommands), sub.text) == std::end(kGitCommands) &&
               !git_external_command_exists(sub.text)) {
      unknown = true;
    }
    if (unknown) add(kUnknown);
    git_payloads(rest, depth);
  }

  // git commands that run a command given to them.
  void git_payloads(std::span<const ShellWord> rest, int depth) {
    const std::string& sub = rest[0].text;
    if (sub == "bisect" && rest.size() > 2 && rest[1].text == "run") {
      words(std::vector<ShellWord>(rest.begin() + 2, rest.end()), depth + 1);
      return;
    }
    if (sub == "submodule") {
      for (std::size_t k = 1; k < rest.size(); ++k) {
        if (rest[k].text != "foreach") continue;
        std::size_t j = k + 1;
        while (j < rest.size() && rest[j].text.starts_with("-")) ++j;
        if (j < rest.size()) line(join_texts(rest.subspan(j)), depth + 1);
        return;
      }
      return;
    }
    static constexpr std::string_view kLineOptions =
        "-x --exec --extcmd --env-filter --tree-filter --index-filter --parent-filter --msg-filter --commit-filter "
        "--tag-name-filter";
    if (sub != "rebase" && sub != "filter-branch" && sub != "difftool") return;
    for (std::size_t k = 1; k < rest.size(); ++k) {
      const std::string& t = rest[k].text;
      const std::size_t eq = t.find('=');
      if (t.starts_with("--") && eq != std::string::npos && listed(kLineOptions, t.substr(0, eq))) {
        line(t.substr(eq + 1), depth + 1);
      } else if (listed(kLineOptions, t) && k + 1 < rest.size()) {
        line(rest[k + 1].text, depth + 1);
        ++k;
      }
    }
  }
};

}  // namespace

std::string_view bash_program_name(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos || slash + 1 == word.size() ? word : word.substr(slash + 1);
}

ShellCommandAnalysis bash_analyze_command(std::string_view simple_command) {
  Walker walker;
  walker.add(std::string(base::trim_ws(simple_command)));
  walker.command(simple_command, 0);
  return std::move(walker.result);
}

std::vector<std::string> bash_command_forms(std::string_view simple_command) {
  return bash_analyze_command(simple_command).forms;
}

ShellLineSubjects bash_line_subjects(std::string_view command_line) {
  ShellLineSubjects out;
  out.uncertain = bash_split(command_line).uncertain;
  std::vector<std::string> written = bash_split_both(command_line);
  bool alias_seen = false;
  for (std::string& text : written) {
    ShellCommandAnalysis analysis = bash_analyze_command(text);
    alias_seen = alias_seen || analysis.defines_alias;
    out.parts.push_back(ShellLineSubjects::Part{std::move(text), std::move(analysis.forms)});
  }
  if (alias_seen) {
    for (auto& part : out.parts) {
      if (std::find(part.forms.begin(), part.forms.end(), kUnknown) == part.forms.end()) part.forms.push_back(kUnknown);
    }
  }
  return out;
}

}  // namespace tevra::permissions
