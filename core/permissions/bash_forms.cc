#include "core/permissions/bash_forms.h"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/permissions/bash_table.h"
#include "core/permissions/bash_expansions.h"
#include "core/permissions/bash_git.h"
#include "core/permissions/bash_known.h"
#include "core/permissions/bash_sed.h"
#include "core/permissions/bash_settle.h"
#include "core/permissions/bash_variables.h"
#include "core/platform/paths.h"

namespace tevra::permissions {
namespace {

// Lines run by eval or `sh -c` may hold more of the same; this many levels are followed.
constexpr int kMaxDepth = 8;
// A line whose words give more forms than this is not followed further: it could be any program.
constexpr std::size_t kMaxForms = 4096;

const std::string kUnknown(1, kUnknownText);

// Reserved words that open or close a compound command where a command starts: nothing runs
// for them. (for, select, case, coproc and function are read below.)
constexpr std::array<std::string_view, 13> kReservedWords{"!",  "{",  "}",    "if",    "then",  "elif", "else",
                                                          "fi", "do", "done", "while", "until", "esac"};
constexpr std::array<std::string_view, 8> kShells{"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "yash"};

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

// A name argument ("a", "a[1]") that bash evaluates a subscript of; false when the subscript may
// run code.
bool name_is_plain(const ShellWord& w) {
  if (w.expands) return false;
  const std::size_t open = w.text.find('[');
  if (open == std::string::npos) return true;
  const std::size_t close = w.text.rfind(']');
  if (close == std::string::npos || close < open) return false;
  return arithmetic_is_literal(std::string_view(w.text).substr(open + 1, close - open - 1));
}

bool is_shell_name(std::string_view name) { return std::find(kShells.begin(), kShells.end(), name) != kShells.end(); }

// The interpreter a program name starts (python3.11 is python), or an empty text.
std::string_view interpreter_base(std::string_view name) {
  if (name.starts_with("python") && name.find_first_not_of("python0123456789.") == std::string_view::npos) {
    return "python";
  }
  return name == "perl" || known_interpreter(name) != nullptr ? name : std::string_view();
}

bool is_interpreter_name(std::string_view name) { return !interpreter_base(name).empty(); }

// A word that holds a placeholder a program fills as it runs (find -exec's {}, xargs -I's): what
// stands there is made when the line runs.
ShellWord filled(ShellWord w, const std::string& token) {
  if (token.empty() || w.text.find(token) == std::string::npos) return w;
  if (w.quoting.size() != w.text.size()) w.quoting.assign(w.text.size(), 'u');
  std::string shape;
  for (std::size_t i = 0; i < w.text.size();) {
    if (w.text.compare(i, token.size(), token) == 0) {
      shape.push_back(kUnknownText);
      for (std::size_t k = 0; k < token.size(); ++k) w.quoting[i + k] = 'e';
      w.expansions.push_back(token);
      w.digits.push_back(false);
      i += token.size();
      continue;
    }
    shape.push_back(w.text[i++]);
  }
  // The expansions in the order they stand.
  if (w.digits.size() != w.expansions.size()) w.digits.assign(w.expansions.size(), false);
  w.shape = shape;
  w.expands = true;
  w.filled = true;
  return w;
}

// A program text read from a descriptor, standard input or a process's files: not spelt on the line.
bool hidden_source(const ShellWord& w) {
  return w.expands || w.text == "-" || w.text.starts_with("/dev/") || w.text.starts_with("/proc/");
}

// A word that a program the analysis does not know may read as code in some language: it holds
// what neither a plain argument nor a shell line of plain words needs (brackets of a call or a
// block, quotes, escapes, a "!", "$" or backquote of its own, a line break). A bracket is a glob's
// in a word of one piece, and code's (a command substitution of Tcl) in one with blanks.
bool code_like(const ShellWord& w) {
  const std::string& t = w.shape;
  const bool blanks = t.find_first_of(" \t") != std::string::npos;
  for (char c : t) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || c == kUnknownText || std::isalnum(u) != 0) continue;
    if (std::string_view("_-./:@%+,=~^*?# \t;|&<>").find(c) != std::string_view::npos) continue;
    if ((c == '[' || c == ']') && !blanks) continue;
    return true;
  }
  return false;
}

// A word that names a descriptor or a process's files (/dev/stdin, /dev/fd/3, /proc/self/fd/0),
// anywhere in it ("--file=/dev/stdin"): what the program reads there the line may feed it.
bool names_descriptor(std::string_view t) {
  for (std::string_view root : {std::string_view("/dev/"), std::string_view("/proc/")}) {
    for (std::size_t at = t.find(root); at != std::string_view::npos; at = t.find(root, at + 1)) {
      std::size_t end = t.find_first_of(" \t=,:;", at);
      if (end == std::string_view::npos) end = t.size();
      const std::string_view path = t.substr(at, end - at);
      if (!listed("/dev/null /dev/zero /dev/full /dev/random /dev/urandom", path)) return true;
    }
  }
  return false;
}

// A function name as bash takes one in a definition.
bool valid_function_name(std::string_view t) {
  if (t.empty() || (t[0] >= '0' && t[0] <= '9')) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':';
  });
}

// Whether a pattern may match the name of a program bash would start: a builtin, a reserved word,
// a program on the PATH (for a pattern without "/"), or any file (for one with a folder).
bool glob_may_name_program(const std::string& pattern) {
  if (pattern.find('/') != std::string::npos) {
    // A path: a program of the system's folders (a project's own files are its own).
    const std::string dir = pattern.substr(0, pattern.rfind('/'));
    if (dir.find_first_of("*?[") != std::string::npos) return true;
    if (!system_program_folder(dir.empty() ? "/" : dir)) return false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir.empty() ? "/" : dir, ec)) {
      if (::fnmatch(pattern.c_str(), entry.path().c_str(), FNM_PATHNAME) == 0) return true;
    }
    return false;
  }
  for (const BashBuiltin& b : bash_builtins()) {
    if (::fnmatch(pattern.c_str(), std::string(b.name).c_str(), 0) == 0) return true;
  }
  for (std::string_view reserved : bash_reserved_words()) {
    if (::fnmatch(pattern.c_str(), std::string(reserved).c_str(), 0) == 0) return true;
  }
  const char* path = std::getenv("PATH");
  for (std::string_view dir : base::split(path != nullptr ? path : "/usr/bin:/bin", ":")) {
    if (!dir.starts_with("/")) return true;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(dir), ec)) {
      if (::fnmatch(pattern.c_str(), entry.path().filename().c_str(), 0) == 0) return true;
    }
  }
  return false;
}

class Walker {
 public:
  ShellCommandAnalysis result;
  // What the line settles (bash_settle.h), the folders the command being read runs in, and its text.
  const ShellSettling* settle_ = nullptr;
  std::vector<std::string> folders_;
  std::string simple_;
  const ShellState* state_ = nullptr;  // where the command being read runs
  // The functions the whole line defines: calling one runs a body the line spells.
  const std::set<std::string>* functions_ = nullptr;
  int lenient_ = 0;  // > 0 while judging the words of a developer tool as possible commands
  // The command being read may read a pipe; the line hands some command text to read beside its
  // words (a here-document, a descriptor ...). A program the analysis does not know that reads
  // what the line feeds it could be any program (an interpreter reading its program).
  bool piped_ = false;
  bool fed_ = false;
  // Files a wrapper of the command being read reads (xargs -a FILE).
  std::vector<ShellWord> wrapper_reads_;
  // Of the program being read: xargs adds words from its input; the values of the variables
  // the line sets in front of it.
  bool more_args_ = false;
  std::vector<ShellWord> values_;

  void add(std::string form) {
    auto& forms = result.forms;
    if (!form.empty() && std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  }

  // The part could be any program.
  void unknown() {
    result.any_program = true;
    add(kUnknown);
  }

  // A shell or interpreter runs what the line does not spell.
  void hidden() {
    result.hidden_program = true;
    unknown();
  }

  // A shell or interpreter reads its program from standard input.
  void reads_stdin() { hidden(); }

  // A word a developer tool may start is judged as a command: a name no run has shown there is
  // only a word (a file name, a test name, a target) until the tool's own words make it one.
  void unknown_name() {
    if (lenient_ == 0) unknown();
  }

  // Every simple command of a line that bash runs: a line a command hands a new shell (sh -c, a
  // program's shell line), or this one (`same_shell`: an alias).
  void line(std::string_view text, int depth, bool same_shell = false) {
    if (depth > kMaxDepth) {
      hidden();
      return;
    }
    const ShellSettling* outer = settle_;
    // A new shell gets the environment the command is given, which words of the line may set
    // (env NAME=value, NAME=value in front): its variables are not settled.
    ShellState at = here();
    if (!same_shell) {
      at.vars.clear();
      at.vars_lost = true;
    }
    const ShellSettling inner(text, *outer, at, same_shell);
    if (inner.uncertain()) hidden();
    if (!inner.code().empty()) unknown();
    const bool outer_piped = piped_;
    const bool outer_fed = fed_;
    fed_ = fed_ || inner.feeds_input();
    settle_ = &inner;
    for (const SettledCommand& c : inner.commands()) {
      add(c.written);
      piped_ = outer_piped || c.piped;
      command(c, depth + 1);
    }
    settle_ = outer;
    piped_ = outer_piped;
    fed_ = outer_fed;
  }

  // The state the command being read runs in, in the folder a wrapper may have moved it to.
  ShellState here() const {
    ShellState s = state_ != nullptr ? *state_ : settle_->start();
    const std::string folder = folders_.empty() ? s.folder : folders_.front();
    if (folder != s.folder) {
      s.folder = folder;
      s.pwd = folder;
    }
    return s;
  }

  // One command of a settled line, in each way bash may expand its words.
  void command(const SettledCommand& c, int depth) {
    const std::vector<std::string> outer_folders = std::move(folders_);
    const std::string outer_simple = std::move(simple_);
    const ShellState* outer_state = state_;
    const std::vector<ShellWord> outer_reads = std::exchange(wrapper_reads_, {});
    folders_ = {c.folder};
    simple_ = c.written;
    state_ = c.state.get();
    if (c.names_lost) unknown();  // a name may run what an alias, a function or the hash says
    if (c.kind != SettledCommand::Kind::kArithmetic) {
      for (const ShellRedirection& r : c.parsed.redirections) {
        expansions(r.target);
        if (!r.fd_variable.empty()) assign(r.fd_variable, nullptr, kMaxDepth);
      }
      for (ShellRedirection r : c.redirections) {
        r.folders = folders_;
        result.redirections.push_back(std::move(r));
      }
      for (const ShellWord& word : c.parsed.words) expansions(word);
      for (const std::vector<ShellWord>& way : c.ways) {
        folders_ = {c.folder};
        wrapper_reads_.clear();
        words(way, depth);
      }
    }
    folders_ = outer_folders;
    wrapper_reads_ = outer_reads;
    simple_ = outer_simple;
    state_ = outer_state;
  }

  std::string folder() const { return folders_.empty() ? std::string() : folders_.front(); }

  void words(std::vector<ShellWord> w, int depth) {
    if (depth > kMaxDepth) {
      hidden();
      return;
    }
    std::vector<std::string> assigned;
    std::vector<ShellWord> values;  // of `assigned`
    bool more_args = false;
    std::size_t i = 0;
    while (i < w.size()) {
      const ShellWord& word = w[i];
      if (const std::size_t name = literal_assignment(word); name > 0) {
        assigned.push_back(word.text.substr(0, name));
        values.push_back(assignment_value(word, name));
        assignment_word(word, name, depth);
        ++i;
        continue;
      }
      if (!word.quoted) {
        const std::string& t = word.text;
        if (std::find(kReservedWords.begin(), kReservedWords.end(), t) != kReservedWords.end()) {
          ++i;
          continue;
        }
        if (t == "function") {
          i += 2;  // and the function's name; its body follows
          continue;
        }
        if (function_definition(t)) {
          ++i;  // NAME(): its body follows
          continue;
        }
        if (t == "for" || t == "select") {
          loop_header(std::span(w).subspan(i + 1));
          return;
        }
        if (t == "case") return;  // its word and patterns are words, not commands
        if (t == "coproc") {
          // coproc NAME { ...; } names the coprocess's variables; otherwise a command follows.
          if (i + 2 < w.size() && valid_name(w[i + 1].text) && !w[i + 1].quoted &&
              (w[i + 2].text == "{" || w[i + 2].text == "(")) {
            assign(w[i + 1].text, nullptr, depth);
            i += 2;
          } else {
            ++i;
          }
          continue;
        }
      }
      // A pattern where a program is named: never expanded, any program. Among the words of a
      // program the analysis does not know, it is a file name unless it could match a program's.
      if (word.globs && !word.expands && lenient_ > 0 && !glob_may_name_program(word.text)) return;
      if (word.expands || word.globs || word.braces) {
        // The program's name is made when the line runs.
        add(kUnknown + (i + 1 < w.size() ? " " + join_shapes(std::span(w).subspan(i + 1)) : std::string()));
        unknown();
        record(std::span(w).subspan(i), more_args);
        return;
      }
      // A function the line defines runs its body, which the line spells.
      if (!more_args && functions_ != nullptr && functions_->contains(word.text)) {
        record(std::span(w).subspan(i), more_args);
        plain(word.text, std::span(w).subspan(i + 1));
        return;
      }
      // `command -v NAME` and `command -V NAME` say what a name runs, and run nothing.
      if (word.text == "command" && shell_builtin(word.text, more_args) != nullptr) {
        bool looks_up = false;
        for (std::size_t k = i + 1; k < w.size() && w[k].text.size() > 1 && w[k].text[0] == '-' && !w[k].expands; ++k) {
          if (w[k].text == "--") break;
          looks_up = looks_up || w[k].text.find_first_of("vV") != std::string::npos;
        }
        if (looks_up) {
          record(std::span(w).subspan(i), more_args);
          return;
        }
      }
      // Bash's own wrappers: command, builtin, exec.
      if (const BashBuiltin* b = shell_builtin(word.text, more_args);
          b != nullptr && b->kind == BuiltinKind::kWrapper) {
        i = skip_wrapper(KnownProgram{b->name, KnownKind::kWrapper, b->options, 0, true}, w, i + 1, depth);
        if (i == std::string::npos) return;
        continue;
      }
      const std::string_view name = bash_program_name(word.text);
      const KnownProgram* known = known_program(name);
      if (known != nullptr && known->kind == KnownKind::kWrapper && system_path(word.text)) {
        if (name == "xargs") more_args = true;
        // The wrapper is a program bash starts: a rule on it sees it however the line spells it.
        plain(name, std::span(w).subspan(i + 1));
        const std::size_t options = i + 1;
        i = skip_wrapper(*known, w, i + 1, depth);
        if (i == std::string::npos) return;
        // xargs -I puts what it reads where its string stands, the command's name among them.
        if (name == "xargs") {
          const std::string token = xargs_replace(std::span(w).subspan(options, i - options));
          for (std::size_t k = i; k < w.size(); ++k) w[k] = filled(w[k], token);
        }
        // xargs with no command runs echo.
        if (name == "xargs" && i >= w.size()) {
          const std::vector<ShellWord> echo{plain_word("echo")};
          record(echo, true);
          return;
        }
        continue;
      }
      if (name == "eval" && word.text == name) {
        line(join_texts(std::span(w).subspan(i + 1)), depth + 1, true);
        if (any_expands(std::span(w).subspan(i + 1))) hidden();
        return;
      }
      if (name == "watch" && system_path(word.text)) {
        // watch runs its operands as a shell line, or as a command with -x.
        static constexpr std::string_view kWatchOptions =
            "-b --beep -c --color -d --differences=? -e --errexit -g --chgexit -q: --equexit= -n: --interval= -p "
            "--precise -t --no-title -w --no-wrap -x --exec -h --help -v --version";
        std::vector<ShellWord> rest(w.begin() + static_cast<std::ptrdiff_t>(i) + 1, w.end());
        const OptionScan scan = scan_options(kWatchOptions, rest, true);
        if (scan.unknown) {
          unknown();
          return;
        }
        const std::span<const ShellWord> command = std::span(rest).subspan(scan.end);
        if (command.empty()) return;
        if (scan.has("-x") || scan.has("--exec")) {
          words(std::vector<ShellWord>(command.begin(), command.end()), depth + 1);
        } else {
          line(join_texts(command), depth + 1);
          if (any_expands(command)) hidden();
        }
        return;
      }
      break;
    }
    if (i >= w.size()) {
      if (more_args) unknown();  // xargs runs what its input names
      // Assignments of their own: the variables may reach any program the line starts.
      for (ShellWord& v : values) keep_value(std::move(v));
      return;
    }
    values_ = std::move(values);
    program(std::span(w).subspan(i), assigned, more_args, depth);
  }

 private:
  // A program text read from a descriptor, standard input or a process's files, or from a name the
  // line links or copies such a file to: not spelt on the line.
  bool fed_source(const ShellWord& w) const { return hidden_source(w) || settle_->made_here(w.text, folder()); }

  // A program word that names the system's program of its name: a bare name, or a path in one
  // of the system's program folders. Any other path could be any program.
  static bool system_path(std::string_view word) {
    const std::size_t slash = word.rfind('/');
    if (slash == std::string_view::npos) return true;
    return system_program_folder(word.substr(0, slash));
  }

  // env's -S (--split-string) splits its value into words that take its place, and env reads its
  // options again from there; the value of another option is skipped, not searched. False when
  // the part is unknown (a value env would read otherwise than bash_shell_words does).
  bool split_env_strings(const KnownProgram& env, std::vector<ShellWord>& w, std::size_t from) {
    for (int round = 0; round < kMaxDepth; ++round) {
      bool spliced = false;
      for (std::size_t k = from; k < w.size() && !spliced; ++k) {
        const std::string a = w[k].text;
        if (a == "--" || a.size() < 2 || a[0] != '-' || w[k].expands) break;
        std::optional<std::string> value;
        std::size_t used = 1;
        if (a.starts_with("--")) {
          const OptionMatch m = match_long_option(env.options, a);
          if (m.kind == OptionMatch::Kind::kUnknown || m.kind == OptionMatch::Kind::kAmbiguous) break;
          const bool has_eq = a.find('=') != std::string::npos;
          if (m.name == "--split-string") {
            value = has_eq ? a.substr(a.find('=') + 1) : (k + 1 < w.size() ? w[k + 1].text : std::string());
            used = has_eq ? 1 : 2;
            if (!has_eq && k + 1 < w.size() && w[k + 1].expands) {
              unknown();
              return false;
            }
          } else if (m.kind == OptionMatch::Kind::kValue && !has_eq) {
            ++k;
          }
        } else {
          for (std::size_t c = 1; c < a.size(); ++c) {
            const OptionMatch m = match_short_option(env.options, a[c]);
            if (m.kind == OptionMatch::Kind::kUnknown) break;
            if (m.kind != OptionMatch::Kind::kValue) continue;
            const bool attached = c + 1 < a.size();
            if (a[c] == 'S') {
              value = attached ? a.substr(c + 1) : (k + 1 < w.size() ? w[k + 1].text : std::string());
              used = attached ? 1 : 2;
              if (!attached && k + 1 < w.size() && w[k + 1].expands) {
                unknown();
                return false;
              }
              // The letters before S stay options of their own.
              if (c > 1) {
                w[k] = plain_word(a.substr(0, c));
                ++k;
                w.insert(w.begin() + static_cast<std::ptrdiff_t>(k), plain_word("-S"));
                if (attached) w.insert(w.begin() + static_cast<std::ptrdiff_t>(k) + 1, plain_word(a.substr(c + 1)));
                used = 2;
              }
            } else if (!attached) {
              ++k;
            }
            break;
          }
        }
        if (!value) continue;
        // env reads escapes and ${NAME} in the value itself.
        if (value->find_first_of("\\$") != std::string::npos) {
          unknown();
          return false;
        }
        splice_split_string(w, k, used, *value);
        spliced = true;
      }
      if (!spliced) return true;
    }
    unknown();
    return false;
  }

  // The position of the command after a wrapper's options (from `i`, after the wrapper's name);
  // npos when the rest was handled here (a line of its own, or an option the analysis does not
  // know, which makes the part unknown).
  std::size_t skip_wrapper(const KnownProgram& wr, std::vector<ShellWord>& w, std::size_t i, int depth) {
    const bool env = wr.name == "env";
    if (env && !split_env_strings(wr, w, i)) return std::string::npos;
    // flock FILE -c LINE (or --command, spelt so, right after the file) runs a shell line instead of
    // a command.
    if (wr.name == "flock") {
      const OptionScan opts = scan_options(
          wr.options, std::vector<ShellWord>(w.begin() + static_cast<std::ptrdiff_t>(i), w.end()), true);
      const std::size_t f = i + opts.end;
      if (!opts.unknown && f + 1 < w.size() && (w[f + 1].text == "-c" || w[f + 1].text == "--command")) {
        if (f + 2 >= w.size()) return std::string::npos;
        line(w[f + 2].text, depth + 1);
        if (w[f + 2].expands || w[f + 1].expands) hidden();
        return std::string::npos;
      }
    }
    std::vector<ShellWord> rest(w.begin() + static_cast<std::ptrdiff_t>(i), w.end());
    // "env -" is "env -i".
    if (env && !rest.empty() && rest[0].text == "-") rest[0] = plain_word("-i");
    const OptionScan scan = scan_options(wr.options, rest, true);
    // Where the command after the wrapper cannot be told, its words are what a program the
    // analysis does not know is given: what they name is read and written.
    auto unplaced = [&] {
      record(std::span<const ShellWord>(w).subspan(i - 1), false);
      unknown_name();
      return std::string::npos;
    };
    if (scan.unknown) return unplaced();
    // env -C DIR and sudo -D DIR run the command in DIR; chroot under a root of its own.
    for (std::size_t n = 0; n < scan.options.size(); ++n) {
      const auto& [option, value] = scan.options[n];
      if ((option == "-C" || option == "--chdir" || option == "-D") && (env || wr.name == "sudo")) {
        ShellWord dir = plain_word(value.value_or(""));
        dir.expands = scan.value_expands[n];
        enter_folder(dir);
      }
    }
    if (wr.name == "chroot") enter_folder(plain_word(""));
    if (wr.name == "xargs") {
      for (std::size_t n = 0; n < scan.options.size(); ++n) {
        const auto& [option, value] = scan.options[n];
        if (option != "-a" && option != "--arg-file") continue;
        ShellWord file = plain_word(value.value_or(""));
        file.expands = scan.value_expands[n];
        wrapper_reads_.push_back(std::move(file));
      }
    }
    std::size_t next = i + scan.end;
    if (wr.positional > 0) {
      for (std::size_t k = 0; k < wr.positional && next < w.size(); ++k, ++next) {
        if (w[next].expands) {
          unknown();
          return unplaced();
        }
      }
      // Options may follow the positional words too (`flock file -w 1 cmd`).
      std::vector<ShellWord> after(w.begin() + static_cast<std::ptrdiff_t>(std::min(next, w.size())), w.end());
      const OptionScan again = scan_options(wr.options, after, true);
      if (again.unknown) return unplaced();
      next += again.end;
    }
    (void)depth;
    return next;
  }

  // What runs after a wrapper that moves to `dir` runs there, as the kernel takes the folder (links
  // before a ".." followed); a folder the line does not settle is "".
  void enter_folder(const ShellWord& dir) {
    if (folders_.empty()) folders_.emplace_back();
    for (std::string& f : folders_) {
      if (dir.expands || dir.text.empty() || (f.empty() && !dir.text.starts_with("/"))) {
        f.clear();
        continue;
      }
      std::error_code ec;
      const std::filesystem::path p = std::filesystem::weakly_canonical(
          dir.text.starts_with("/") ? std::filesystem::path(dir.text) : std::filesystem::path(f) / dir.text, ec);
      f = ec ? std::string() : p.lexically_normal().string();
      if (f.size() > 1 && f.ends_with("/")) f.pop_back();
    }
  }

  // The first of the folders of `path` (":"-separated) that holds an executable file named `name`,
  // as bash searches them (a relative folder against the folder the command runs in, a leading "~"
  // as the home folder): its path, "" when none does, kUnknown when a folder is not settled.
  std::string found_in(std::string_view path, const std::string& name) const {
    for (std::string_view dir : base::split(path, ":")) {
      std::string place(dir.empty() ? "." : dir);
      if (place.starts_with("~")) {
        const std::optional<std::string> home = home_folder_of(place);
        if (!home) return kUnknown;
        place = *home;
      }
      if (!place.starts_with("/")) {
        if (folder().empty()) return kUnknown;
        place = folder() + "/" + place;
      }
      const std::string candidate = std::filesystem::path(place + "/" + name).lexically_normal().string();
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    return std::string();
  }

  // A folder of PATH that starts with "~", as bash expands it when it searches (even where the
  // value was quoted): only the home folder itself is settled, while the line leaves HOME alone.
  std::optional<std::string> home_folder_of(std::string_view dir) const {
    const char* home = std::getenv("HOME");
    if ((dir.size() > 1 && dir[1] != '/') || home == nullptr || *home != '/' || state_ == nullptr ||
        state_->vars_lost || state_->vars.contains("HOME")) {
      return std::nullopt;
    }
    return home + std::string(dir.substr(1));
  }

  // Where a bare program name is found once the line has set PATH to a value it settles (the
  // settling keeps it, bash_settle.h): the program of that name in its folders (a project's
  // node_modules/.bin/eslint). nullopt when the line has not set PATH, for a builtin, a function or
  // a path; "" when the name is found nowhere (nothing runs). kUnknown where PATH decides which of
  // two programs a name runs (one of the line's folders holds another file of the name than the
  // environment's PATH finds), where a folder is not settled, and where the line makes a file of
  // the name in one of them.
  std::optional<std::string> found_on_line_path(const ShellWord& word) const {
    if (state_ == nullptr || word.text.find('/') != std::string::npos || word.text.empty()) return std::nullopt;
    const auto it = state_->vars.find("PATH");
    if (it == state_->vars.end()) return std::nullopt;
    if (bash_builtin(word.text) != nullptr || state_->functions.contains(word.text)) return std::nullopt;
    if (!it->second || it->second->size() != 1 || it->second->front().pattern) return kUnknown;
    std::string path;
    bool first = true;
    for (std::string_view dir : base::split(it->second->front().text, ":")) {
      const std::optional<std::string> folder = dir.starts_with("~") ? home_folder_of(dir) : std::string(dir);
      if (!folder) return kUnknown;
      path += (first ? "" : ":") + *folder;
      first = false;
    }
    if (settle_->made_here(word.text, folder(), true, path)) return kUnknown;
    const std::string found = found_in(path, word.text);
    if (found.empty() || found == kUnknown) return found;
    const char* environment = std::getenv("PATH");
    const std::string usual = found_in(environment != nullptr ? environment : "/usr/bin:/bin", word.text);
    if (usual == kUnknown) return kUnknown;
    std::error_code ec;
    if (!usual.empty() && !std::filesystem::equivalent(found, usual, ec)) return kUnknown;
    return found;
  }

  // Whether the file at a program path may hold another program when bash starts it: it is not
  // there now (another command of the line makes it, or it fails), or the line unpacks an archive
  // or a patch, or rewrites a repository's work tree, where it lies.
  bool rewritten_program(const std::string& word) const {
    std::size_t commands = 0;
    for (const ShellSettling* s = settle_; s != nullptr; s = s->outer()) commands += s->commands().size();
    if (commands < 2) return false;
    if (word.find(kUnknownText) != std::string::npos) return false;
    std::filesystem::path path(word);
    std::error_code ec;
    if (path.is_relative()) {
      if (folder().empty() || !std::filesystem::is_directory(folder(), ec)) return false;
      path = std::filesystem::path(folder()) / path;
    }
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return true;
    const std::string place = platform::normalize_lexically(path.string());
    for (const ShellSettling* s = settle_; s != nullptr; s = s->outer()) {
      for (const SettledCommand& c : s->commands()) {
        for (const std::vector<ShellWord>& way : c.ways) {
          if (way.empty()) continue;
          const std::string_view name = bash_program_name(way[0].text);
          const std::span<const ShellWord> rest = std::span(way).subspan(1);
          const bool tree = name == "git" && git_writes_tree(rest);
          const auto into = unpacks_into(name, rest);
          if (!tree && !into) continue;
          // Below the folder it writes in; a git command: anywhere (its repository is not looked up).
          std::string below = c.folder;
          if (into && *into != nullptr) {
            const ShellWord& d = **into;
            if (d.expands || c.folder.empty()) return true;
            below = platform::normalize_lexically(d.text.starts_with("/") ? d.text : c.folder + "/" + d.text);
          }
          if (tree || below.empty() || place.starts_with(below + "/")) return true;
        }
      }
    }
    return false;
  }

  // The file a program path leads to through links, where it has another name; else empty.
  std::string linked_program(const std::string& word) const {
    if (word.find(kUnknownText) != std::string::npos) return {};
    std::filesystem::path path(word);
    if (path.is_relative()) {
      if (folder().empty()) return {};
      path = std::filesystem::path(folder()) / path;
    }
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::canonical(path, ec);
    if (ec || target.filename() == path.filename() || target.filename().empty()) return {};
    return target.string();
  }

  // The command `w` judged again with `target` (where a link leads; empty for none) as its program.
  void judged_as_link(const std::string& target, std::span<const ShellWord> w, const std::vector<ShellWord>& values,
                      const std::vector<std::string>& assigned, bool more_args, int depth) {
    if (target.empty()) return;
    std::vector<ShellWord> linked(w.begin(), w.end());
    linked[0].text = target;
    values_ = values;
    program(linked, assigned, more_args, depth + 1);
    values_.clear();
  }

  // The form of a program run plainly, and of the commands it runs in turn.
  void program(std::span<const ShellWord> w, const std::vector<std::string>& assigned, bool more_args, int depth) {
    // A NAME=value that bash cannot take as an assignment (env takes it: BASH_FUNC_f%%=...) is no
    // program path, whatever its value holds.
    if (w[0].text.find('=') != std::string::npos) {
      unknown_name();
      return;
    }
    // PATH set in front of the command is the one its name is found with: not followed.
    if (std::find(assigned.begin(), assigned.end(), "PATH") != assigned.end()) unknown_name();
    std::vector<ShellWord> at_path;
    if (const auto found = found_on_line_path(w[0])) {
      if (*found == kUnknown) {
        record(w, more_args);
        plain(w[0].text, w.subspan(1));
        unknown_name();
        return;
      }
      if (!found->empty()) {
        at_path.assign(w.begin(), w.end());
        at_path[0].text = *found;
        w = at_path;
      }
    }
    // A name the line itself links or copies a program to runs that program, whatever it says.
    if (settle_->made_here(w[0].text, folder(), true)) {
      record(w, more_args);
      plain(w[0].text, w.subspan(1));
      hidden();
      return;
    }
    std::vector<ShellWord> values = std::move(values_);
    values_.clear();
    more_args_ = more_args;
    std::string_view name = bash_program_name(w[0].text);
    const std::span<const ShellWord> args = w.subspan(1);
    const bool own_path = !system_path(w[0].text);
    if (own_path && lenient_ == 0 && rewritten_program(w[0].text)) {
      record(w, more_args);
      plain(w[0].text, args);
      hidden();
      return;
    }
    if (own_path) {
      plain(w[0].text, args);
      if (more_args) unknown();
      // A program at a path of its own runs what that file holds (the project's script, a
      // wrapper such as ./gradlew): it is judged by the words its line spells, as a program the
      // analysis does not know, and by its name, as the program of that name (a shell, an
      // interpreter, git ...).
      if (!is_shell_name(name) && !is_interpreter_name(name)) unknown_program(args, values, more_args, depth);
      // A link (made by an earlier command, say) runs the program it leads to: judged as that
      // program too.
      if (depth < kMaxDepth) judged_as_link(linked_program(w[0].text), w, values, assigned, more_args, depth);
    }
    // A name the PATH finds in a folder of the user's own (not the system's) that is a link (made by
    // an earlier command, say) runs the program it leads to: judged as that program too.
    if (!own_path && at_path.empty() && lenient_ == 0 && depth < kMaxDepth &&
        w[0].text.find('/') == std::string::npos && bash_builtin(w[0].text) == nullptr &&
        (state_ == nullptr || !state_->functions.contains(w[0].text))) {
      const char* environment = std::getenv("PATH");
      const std::string found = found_in(environment != nullptr ? environment : "/usr/bin:/bin", w[0].text);
      if (!found.empty() && found != kUnknown &&
          !system_program_folder(std::filesystem::path(found).parent_path().string())) {
        judged_as_link(linked_program(found), w, values, assigned, more_args, depth);
      }
    }
    // The dashed git programs are git's commands.
    if (name.starts_with("git-") && git_command(name.substr(4))) {
      std::vector<ShellWord> spelled{plain_word("git"), plain_word(std::string(name.substr(4)))};
      spelled.insert(spelled.end(), args.begin(), args.end());
      git(spelled, assigned, more_args, depth);
      return;
    }
    if (name == "git") {
      git(w, assigned, more_args, depth);
      return;
    }
    const KnownProgram* known = known_program(name);
    // Among the words of a program the analysis does not know, a name it does not know either is
    // only a word: that program's own run reads and writes what the words name.
    const bool only_a_word = lenient_ > 0 && known == nullptr && !is_shell_name(name) && !is_interpreter_name(name) &&
                             shell_builtin(w[0].text, more_args) == nullptr;
    if (!only_a_word) record(w, more_args);
    // A word that names no program a name could start (no builtin, nothing on the PATH) is only a
    // word: a build step, a test's name.
    if (only_a_word && w[0].text.find('/') == std::string::npos && !names_installed_program(w[0].text)) return;
    plain(name, args);
    if (more_args) add(std::string(name) + (args.empty() ? "" : " " + join_texts(args)) + " " + kUnknown);
    // A variable set for a developer tool may name what it runs, unless a run has shown otherwise.
    if (known != nullptr && known->kind == KnownKind::kDevTool) {
      for (std::size_t k = 0; k < assigned.size(); ++k) {
        if (developer_variable(assigned[k]) || (k < values.size() && value_names_no_program(assigned[k], values[k]))) {
          continue;
        }
        unknown_name();
        break;
      }
    }
    if (const BashBuiltin* b = shell_builtin(w[0].text, more_args)) {
      builtin(*b, args, depth);
      return;
    }
    // What a program starts in turn may be make, which reads the variables the line exports.
    if (known != nullptr && known->kind == KnownKind::kDevTool) result.may_run_make = true;
    // cmake -E chdir DIR COMMAND... runs COMMAND in DIR.
    if (name == "cmake" && args.size() >= 3 && !args[0].expands && args[0].text == "-E" && !args[1].expands &&
        args[1].text == "chdir") {
      enter_folder(args[2]);
      words(std::vector<ShellWord>(args.begin() + 3, args.end()), depth + 1);
      return;
    }
    if (is_shell_name(name)) {
      shell(args, more_args, depth);
      return;
    }
    if (interpreter(name, args, depth)) {
      result.may_run_make = true;
      return;
    }
    if (name == "awk" || name == "gawk" || name == "mawk" || name == "nawk") {
      awk(args, depth);
    } else if (name == "find") {
      find(args, depth);
    } else if (name == "sed") {
      sed(args);
    } else if (name == "tar") {
      tar(args);
    } else if (name == "[[") {
      // What [[ ]] evaluates is the settling's to judge (bash_settle.h).
    } else if (name == "make" || name == "gmake") {
      make(known != nullptr ? *known : *known_program("make"), args, assigned, values, depth);
    } else if (known == nullptr) {
      if (!own_path) unknown_program(args, values, more_args, depth);
    } else {
      listed_program(name, known, args, depth);
    }
  }

  // A program the analysis does not know, judged by what its line spells: every word may start a
  // command (wrappers do so), a word holding blanks or separators is a line as well, and so is the
  // value of each variable the line sets for it. What it could run that no word shows makes it any
  // program: a word made when the line runs (but for one that gives only digits), a word holding
  // code in some language, a word naming a descriptor, and input the line feeds it (a pipe, a
  // here-document, words from xargs), which it may read as its program.
  void unknown_program(std::span<const ShellWord> args, std::span<const ShellWord> values, bool more_args, int depth) {
    if (lenient_ > 0) return;  // a word among another program's words: judged there
    result.words_judged = true;
    result.may_run_make = true;
    if (more_args || piped_ || fed_) {
      unknown();
      return;
    }
    if (!judged_values(args, depth) || !judged_values(values, depth, true)) unknown();
  }

  // Words of a program the analysis does not know, judged (judged_word_starts) unless one shows
  // what no word could: a word bash fills in that the line does not settle (but for one that gives
  // only digits), a glob bash may expand to a program's name when what it matches is not settled,
  // a word holding code in some language, a word naming a descriptor or a name the line links or
  // copies a program to. `apart`: each word is a value of its own. False when one could be anything.
  bool judged_values(std::span<const ShellWord> words, int depth, bool apart = false) {
    for (const ShellWord& a : words) {
      if (code_like(a) || names_descriptor(a.text) || settle_->made_here(a.text, folder())) return false;
      if (a.expands && !settled_word(a)) return false;
      if (a.globs && glob_may_name_program(a.text)) return false;
    }
    if (!apart) {
      judged_word_starts(words, depth);
    } else {
      for (const ShellWord& v : words) judged_word_starts(std::span(&v, 1), depth);
    }
    return true;
  }

 public:
  // The values `values` (of variables the line sets) judged as words a program the analysis does
  // not know may read: false when one could be anything.
  bool judge_environment(std::span<const ShellWord> values) { return judged_values(values, 0, true); }

 private:
  // Each word of `args` as the start of a command with the words after it, the value attached to
  // an option, and the pieces of a word that holds separators, "=", "," or ":" (each piece a
  // possible start). A word holding blanks is a line as well, each of whose words (as a shell reads
  // them: quotes, globs, braces and variables settled) may start a command. A word holding numbers
  // is judged with "0" in their places; one the line does not settle could start any command.
  void judged_word_starts(std::span<const ShellWord> given, int depth) {
    if (depth > kMaxDepth) {
      unknown();
      return;
    }
    std::vector<ShellWord> zeroed;
    zeroed.reserve(given.size());
    for (const ShellWord& a : given) {
      if (a.expands && !settled_word(a)) {
        unknown();
        return;
      }
      zeroed.push_back(with_digits_as_zero(a));
    }
    const std::span<const ShellWord> args(zeroed);
    for (std::size_t k = 0; k < args.size(); ++k) {
      const ShellWord& a = args[k];
      const std::span<const ShellWord> after = args.subspan(k + 1);
      ++lenient_;
      words(std::vector<ShellWord>(args.begin() + static_cast<std::ptrdiff_t>(k), args.end()), depth + 1);
      if (a.text.starts_with("-") && !a.text.starts_with("--") && a.text.size() > 2 &&
          a.text.find('=') == std::string::npos) {
        std::vector<ShellWord> rest{plain_word(a.text.substr(2))};
        rest.insert(rest.end(), after.begin(), after.end());
        words(std::move(rest), depth + 1);
      }
      const bool blanks = a.text.find_first_of(" \t\n") != std::string::npos;
      std::vector<ShellWord> pieces;
      std::size_t from = 0;
      while (!blanks && from <= a.text.size()) {
        std::size_t end = a.text.find_first_of(";|&<>=,:", from);
        if (end == std::string::npos) end = a.text.size();
        if (end > from) pieces.push_back(plain_word(a.text.substr(from, end - from)));
        from = end + 1;
      }
      if (pieces.size() > 1) {
        for (std::size_t p = 0; p < pieces.size(); ++p) {
          std::vector<ShellWord> rest(pieces.begin() + static_cast<std::ptrdiff_t>(p), pieces.end());
          rest.insert(rest.end(), after.begin(), after.end());
          words(std::move(rest), depth + 1);
        }
      }
      if (blanks || a.text.find_first_of(";|&<>") != std::string::npos) {
        line(a.text, depth + 1);
        judged_line(a.text, depth + 1);
      }
      --lenient_;
      if (result.forms.size() > kMaxForms) {
        unknown();
        return;
      }
    }
  }

  // The words of a line a program may hand to a shell, each judged as a possible start.
  void judged_line(std::string_view text, int depth) {
    const ShellSettling* outer = settle_;
    const ShellSettling inner(text, *outer, here(), false);
    settle_ = &inner;
    const std::vector<std::string> outer_folders = folders_;
    const std::string outer_simple = simple_;
    const ShellState* outer_state = state_;
    for (const SettledCommand& c : inner.commands()) {
      folders_ = {c.folder};
      simple_ = c.written;
      state_ = c.state.get();
      for (const std::vector<ShellWord>& way : c.ways) judged_word_starts(way, depth);
    }
    folders_ = outer_folders;
    simple_ = outer_simple;
    state_ = outer_state;
    settle_ = outer;
  }

  // A program of the known table: unknown when it is not there, or given an option its option list
  // does not name, or a subcommand that runs what its words say.
  void listed_program(std::string_view name, const KnownProgram* known, std::span<const ShellWord> args, int depth) {
    if (known == nullptr) {
      unknown_name();
      return;
    }
    if (known->kind == KnownKind::kInert) return;
    if (known->kind == KnownKind::kDevTool) {
      dev_tool(*known, args, depth);
      return;
    }
    const OptionScan scan = scan_options(known->options, args, false);
    if (scan.unknown) {
      unknown_name();
      return;
    }
    // An operand that starts with an expansion may become any option of a program that reads
    // options after its operands too.
    if (name != "printf" && name != "test" && name != "[" && !settled_options(scan, args)) {
      unknown_name();
      return;
    }
    // ninja's build file and folder, like make's: one read from a descriptor or made when the line
    // runs holds commands the line does not spell.
    if (name == "ninja" && reads_hidden_build_file(scan, "-f", "-C")) {
      hidden();
      return;
    }
    // ninja's tools that print what the build files say and run none of their commands (browse
    // starts a web server, msvc runs its operands, clean and the others change the build).
    if (name == "ninja") {
      for (std::size_t n = 0; n < scan.options.size(); ++n) {
        if (scan.options[n].first != "-t") continue;
        const auto& tool = scan.options[n].second;
        if (scan.value_expands[n] || !tool ||
            !listed("targets commands inputs deps missingdeps graph query compdb rules list", *tool)) {
          unknown_name();
          return;
        }
      }
    }
    // A word that expands may become an option the option list does not name: printf's format
    // (-v takes a name), and a word of test or [ where an operator may stand with an operand after
    // it (-v names a variable whose subscript bash evaluates).
    for (std::size_t n = 0; n < scan.operands.size(); ++n) {
      const std::size_t k = scan.operands[n];
      if (!args[k].expands) continue;
      if (name == "printf" && n == 0) {
        unknown_name();
        return;
      }
      if (name == "test" || name == "[") {
        const bool operator_place = k == 0 || listed("! ( -a -o", args[k - 1].text) ||
                                    (k >= 2 && listed("-a -o", args[k - 2].text));
        std::size_t after = args.size() - k - 1;
        if (name == "[" && after > 0 && args.back().text == "]") --after;
        // A binary operator after it makes it an operand.
        const bool operand = k + 1 < args.size() && !args[k + 1].expands &&
                             listed("= == != < > -eq -ne -lt -le -gt -ge -nt -ot -ef", args[k + 1].text);
        if (operator_place && after > 0 && !operand) {
          unknown_name();
          return;
        }
      }
    }
    if (!known_subcommand(name,
                          scan.operands.empty() ? std::string_view() : std::string_view(args[scan.operands[0]].text))) {
      unknown_name();
    }
  }

  // Operands that start with an expansion (OptionScan::option_like) each give only digits.
  static bool settled_options(const OptionScan& scan, std::span<const ShellWord> args) {
    return std::all_of(scan.option_like.begin(), scan.option_like.end(),
                       [&](std::size_t k) { return settled_word(args[k]); });
  }

  // Whether one of `options` names a file (or folder) read as commands at a descriptor, standard
  // input or a process's files, or made when the line runs.
  bool reads_hidden_file(const OptionScan& scan, std::string_view options) const {
    for (std::size_t n = 0; n < scan.options.size(); ++n) {
      const auto& [option, value] = scan.options[n];
      if (!listed(options, option) || !value) continue;
      if (scan.value_expands[n] || *value == "-" || names_descriptor(*value) || settle_->made_here(*value, folder())) {
        return true;
      }
    }
    return false;
  }

  // Whether the file of commands a build tool reads (its `files` options, or the file of its own
  // name in the folder its `folders` options change to) is read at a descriptor or made when the
  // line runs. A folder of descriptors (-C /dev/fd) holds no file of the tool's own names; a file
  // named relative to it is a descriptor.
  bool reads_hidden_build_file(const OptionScan& scan, std::string_view files, std::string_view folders) const {
    const bool relative_file = std::any_of(scan.options.begin(), scan.options.end(), [&](const auto& o) {
      return listed(files, o.first) && o.second && !o.second->starts_with("/");
    });
    return reads_hidden_file(scan, files) || (relative_file && reads_hidden_file(scan, folders));
  }

  // make runs what its makefiles say; the line decides which makefiles (-f, and -C for those
  // named relative to it: one read from a descriptor or made when the line runs holds commands
  // the line does not spell) and the values of make's variables, operands NAME=value and the
  // variables set in front of it.
  void make(const KnownProgram& known, std::span<const ShellWord> args, const std::vector<std::string>& assigned,
            std::span<const ShellWord> values, int depth) {
    result.runs_make = true;
    result.may_run_make = true;
    const OptionScan scan = scan_options(known.options, args, false);
    if (scan.unknown || !settled_options(scan, args)) {
      unknown_name();
      return;
    }
    if (reads_hidden_build_file(scan, "-f --file --makefile", "-C --directory")) {
      hidden();
      return;
    }
    for (std::size_t k : scan.operands) {
      const ShellWord& o = args[k];
      const std::size_t eq = o.text.find('=');
      if (eq == std::string::npos || o.shape.find('=') != eq) continue;  // a target
      std::string name = o.text.substr(0, eq);
      while (!name.empty() && (name.back() == ':' || name.back() == '+' || name.back() == '?' || name.back() == '!')) {
        name.pop_back();
      }
      make_variable(name, value_after(o, eq), depth);
    }
    for (std::size_t i = 0; i < assigned.size() && i < values.size(); ++i) make_variable(assigned[i], values[i], depth);
  }

  // A variable make gets from the line. make expands its own syntax in the value wherever a
  // makefile uses it ($(shell ...) runs a command, even under -n): a value holding "$", or made
  // when the line runs from anything but numbers and variables the line or the environment sets,
  // is code. A recipe may run the value as a command line (CC, SHELL, a makefile's own $(PYTEST)):
  // it is judged as one.
  void make_variable(std::string_view name, const ShellWord& value, int depth) {
    const bool syntax = value.shape.find('$') != std::string::npos || !settled_word(value);
    if (syntax || name.empty() || name.front() == '.' || code_like(value) || names_descriptor(value.text)) {
      unknown_name();
      return;
    }
    switch (assigned_variable_use(name)) {
      case VariableUse::kCode: unknown_name(); return;
      case VariableUse::kCommand: line(with_digits_as_zero(value).text, depth + 1); return;
      case VariableUse::kInert: break;
    }
    judged_word_starts(std::span(&value, 1), depth);
  }

  // The part of `word` after its character `at` (an "=" the line spells), as a word of its own.
  static ShellWord value_after(const ShellWord& word, std::size_t at) {
    ShellWord value = plain_word(word.text.substr(at + 1));
    const std::size_t shape_at = word.shape.find('=');
    if (shape_at == std::string::npos) return value;
    value.shape = word.shape.substr(shape_at + 1);
    const auto before = static_cast<std::size_t>(
        std::count(word.shape.begin(), word.shape.begin() + static_cast<std::ptrdiff_t>(shape_at), kUnknownText));
    value.expands = value.shape.find(kUnknownText) != std::string::npos;
    if (before < word.expansions.size()) {
      value.expansions.assign(word.expansions.begin() + static_cast<std::ptrdiff_t>(before), word.expansions.end());
    }
    value.quoted = word.quoted;
    return value;
  }

  // A subcommand of a developer tool that writes settings naming programs later commands run
  // (npm config set script-shell, kubectl config set-credentials --exec-command ...).
  static bool settings_subcommand(std::string_view tool, std::span<const ShellWord> args) {
    struct Settings {
      std::string_view tool;
      std::string_view subcommands;
    };
    static constexpr Settings kSettings[] = {
        {"npm", "config c set"},
        {"pnpm", "config c set"},
        {"yarn", "config set"},
        {"cargo", "config"},
        {"pip", "config"},
        {"pip3", "config"},
        {"bundle", "config"},
        {"composer", "config global"},
        {"docker", "context plugin"},
        {"kubectl", "config plugin"},
        {"rustup", "set"},
    };
    std::vector<std::string_view> operands;
    for (const ShellWord& a : args) {
      if (!a.text.starts_with("-")) operands.push_back(a.text);
    }
    if (operands.empty()) return false;
    for (const Settings& s : kSettings) {
      if (s.tool != tool || !listed(s.subcommands, operands[0])) continue;
      // kubectl's own contexts and clusters name no program; its credentials and raw settings may.
      return !(tool == "kubectl" && operands[0] == "config" && operands.size() > 1 &&
               listed("use-context use current-context get-contexts get-clusters get-users view set-context "
                      "rename-context delete-context delete-cluster delete-user set-cluster",
                      operands[1]));
    }
    return false;
  }

  // A developer tool: its subcommand must be one a run has shown, a code option makes the part
  // unknown, a command option's value is a command line, and every word may start a command.
  void dev_tool(const KnownProgram& tool, std::span<const ShellWord> args, int depth) {
    const bool more_args = more_args_;
    // The subcommand: the first word on the list; a word before it that follows an option is
    // taken as that option's value (`kubectl -n ns get`, `npm --prefix web test`).
    std::size_t sub = args.size();
    bool unlisted = false;
    if (!tool.subcommands.empty()) {
      bool after_option = false;
      for (std::size_t k = 0; k < args.size(); ++k) {
        const ShellWord& a = args[k];
        if (a.expands) break;
        if (a.text == "--") break;
        if (a.text.starts_with("-") || a.text.starts_with("+")) {
          after_option = a.text.starts_with("-") && a.text.find('=') == std::string::npos;
          continue;
        }
        if (listed(tool.subcommands, a.text)) {
          sub = k;
          break;
        }
        if (!after_option) break;
        after_option = false;
      }
      const bool bare = std::none_of(args.begin(), args.end(), [](const ShellWord& a) {
        return !a.text.starts_with("-") && !a.text.starts_with("+");
      });
      if (sub == args.size() && !bare) {
        // A subcommand no run has shown (a plugin, a script of the project's): judged by its words,
        // as a program the analysis does not know, unless it writes settings that name programs.
        if (settings_subcommand(tool.name, args)) {
          unknown_name();
          return;
        }
        unlisted = true;
      }
    }
    const std::string_view sub_name = sub < args.size() ? std::string_view(args[sub].text) : std::string_view();
    // npx and `npm exec` with no command start a shell that reads standard input (the walk saw it).
    const bool execs = tool.name == "npx" || (tool.name == "npm" && (sub_name == "exec" || sub_name == "x"));
    // What the line feeds it, the tool may read as a program, a build file or settings where a word
    // names standard input or a descriptor; a program it runs by name reads it as it likes.
    const bool runs_named = execs || (listed("pnpm yarn bundle composer", tool.name) && listed("exec dlx", sub_name));
    if ((piped_ || fed_ || more_args) && (runs_named || fed_as_code(tool, args))) {
      unknown();
      return;
    }
    if (execs && std::none_of(args.begin() + static_cast<std::ptrdiff_t>(sub < args.size() ? sub + 1 : 0), args.end(),
                              [](const ShellWord& a) { return !a.text.starts_with("-"); })) {
      // A switch that prints and ends, alone, runs nothing.
      if (tool.name == "npx" && args.size() == 1 && !args[0].expands &&
          listed("--version -v --help -h", args[0].text)) {
        return;
      }
      reads_stdin();
      return;
    }
    // Maven goals a plugin names (exec:exec, groovy:execute ...) run what their properties say:
    // those the line gives are its words, judged as a program the analysis does not know judges
    // them (a piece of `-Dexec.executable=rm` may start a command); those the project's files give
    // are theirs.
    if (tool.name == "mvn" && std::any_of(args.begin(), args.end(), [](const ShellWord& a) {
          return !a.text.starts_with("-") && a.text.find(':') != std::string::npos;
        })) {
      unlisted = true;
    }
    for (std::size_t k = 0; k < args.size(); ++k) {
      const ShellWord& a = args[k];
      if (a.text == "--") break;
      if (!a.text.starts_with("-") || a.text == "-") continue;
      const std::string_view next = k + 1 < args.size() ? std::string_view(args[k + 1].text) : std::string_view();
      if (dev_option_listed(tool.code_options, a.text) || dev_code_word(tool.name, sub_name, a.text, next)) {
        unknown();
        return;
      }
      if (dev_option_listed(tool.command_options, a.text)) {
        const std::size_t eq = a.text.find('=');
        const bool short_attached = !a.text.starts_with("--") && a.text.size() > 2 && eq == std::string::npos &&
                                    dev_option_listed(tool.command_options, a.text.substr(0, 2)) &&
                                    !dev_option_listed(tool.command_options, "--" + a.text.substr(1));
        if (eq != std::string::npos || short_attached) {
          const std::string value = eq != std::string::npos ? a.text.substr(eq + 1) : a.text.substr(2);
          if (a.expands) {
            unknown();  // a program made when the line runs
            return;
          }
          line(value, depth + 1);
        } else if (k + 1 < args.size()) {
          if (args[k + 1].expands) {
            unknown();
            return;
          }
          line(args[k + 1].text, depth + 1);
        }
      }
    }
    if (unlisted) {
      unknown_program(args, {}, more_args, depth);
    } else if (lenient_ == 0) {
      // Inside another tool's words, these words are that tool's word starts already.
      word_starts(args, depth);
    }
  }

  // Whether a word of a developer tool names standard input ("-"), a descriptor or a name the line
  // links to one, other than where the tool is known to read data there (kubectl's manifests).
  bool fed_as_code(const KnownProgram& tool, std::span<const ShellWord> args) const {
    for (std::size_t k = 0; k < args.size(); ++k) {
      const std::string& t = args[k].text;
      const std::size_t eq = t.starts_with("-") ? t.find('=') : std::string::npos;
      const std::string value = eq == std::string::npos ? t : t.substr(eq + 1);
      const std::string option = eq != std::string::npos ? t.substr(0, eq) : k > 0 ? args[k - 1].text : "";
      if (value != "-" && !names_descriptor(value) && !settle_->made_here(value, folder())) continue;
      if (tool.name == "kubectl" && (option == "-f" || option == "--filename")) continue;
      return true;
    }
    return false;
  }

  // Options whose value holds code or names a program in a form no word shows.
  static bool dev_code_word(std::string_view tool, std::string_view sub, const std::string& word,
                            std::string_view next) {
    if ((tool == "npx" || (tool == "npm" && (sub == "exec" || sub == "x"))) &&
        dev_option_listed(kNpmExecCodeOptions, word)) {
      return true;
    }
    if (tool == "go") {
      // `go env -w GOFLAGS=-toolexec=...` sets what later go commands run.
      if (sub == "env" && (word == "-w" || word == "-u" || word == "--w" || word == "--u")) return true;
      // The linker flags may name the external linker or archiver go starts.
      const std::string name = word.substr(0, word.find('=')).substr(word.starts_with("--") ? 2 : 1);
      if (name == "ldflags") {
        const std::string_view value = word.find('=') != std::string::npos
                                           ? std::string_view(word).substr(word.find('=') + 1)
                                           : next;
        return value.find("-extld=") != std::string_view::npos || value.find("-extld ") != std::string_view::npos ||
               value.find("-extar") != std::string_view::npos || value.ends_with("-extld");
      }
    }
    return false;
  }

  // Every word of a developer tool's line, and the value attached to an option, may start a
  // command: each is judged as one. A word made when the line runs could start any.
  void word_starts(std::span<const ShellWord> given, int depth) {
    // Numbers in a word: judged as the word with "0" in their places, wherever the word stands
    // among the words a start before it takes.
    std::vector<ShellWord> zeroed;
    zeroed.reserve(given.size());
    for (const ShellWord& a : given) zeroed.push_back(a.expands && settled_word(a) ? with_digits_as_zero(a) : a);
    const std::span<const ShellWord> args(zeroed);
    for (std::size_t k = 0; k < args.size(); ++k) {
      const ShellWord& a = args[k];
      if (a.expands && !settled_word(a)) {
        // An option's value made when the line runs is a value, not a command; a word of its own
        // is.
        const bool attached_value = a.text.starts_with("-") &&
                                    (a.text.find('=') != std::string::npos ||
                                     (!a.text.starts_with("--") && a.text.size() > 2 && a.text[1] != '$'));
        if (!attached_value) {
          unknown();
          return;
        }
        continue;
      }
      ++lenient_;
      words(std::vector<ShellWord>(args.begin() + static_cast<std::ptrdiff_t>(k), args.end()), depth + 1);
      // A value attached to an option ("--exec=cmd", "-xcmd"), and a word a shell may be handed.
      std::optional<std::string> attached;
      if (a.text.starts_with("-") && a.text.find('=') != std::string::npos) {
        attached = a.text.substr(a.text.find('=') + 1);
      } else if (a.text.starts_with("-") && !a.text.starts_with("--") && a.text.size() > 2) {
        attached = a.text.substr(2);
      } else if (!a.text.starts_with("-") && a.text.find('=') != std::string::npos) {
        attached = a.text.substr(a.text.find('=') + 1);  // NAME=program, as make and cmake take them
      }
      if (attached && !attached->empty()) {
        std::vector<ShellWord> rest{plain_word(*attached)};
        rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(k) + 1, args.end());
        words(std::move(rest), depth + 1);
      }
      if (a.text.find_first_of(";|&`$\n") != std::string::npos) line(a.text, depth + 1);
      --lenient_;
      if (result.forms.size() > kMaxForms) {
        unknown();
        return;
      }
    }
  }

  // What an expansion in a word does: evaluates a value as code, or assigns a variable
  // (${name:=word}).
  void expansions(const ShellWord& word) {
    if (!word.expands) return;
    const ExpansionFindings found = word_expansion_findings(word.text);
    if (found.evaluates) unknown();
    for (const std::string& name : found.assigned) assign(name, nullptr, kMaxDepth);
  }

  // NAME=, NAME+= or NAME[subscript]= whose name the line spells: the length of NAME, else 0.
  static std::size_t literal_assignment(const ShellWord& word) {
    if (word.text.starts_with("-")) return 0;
    const std::size_t name = assignment_name_length(word.text);
    if (name == 0) return 0;
    const std::size_t eq = word.shape.find('=');
    if (eq == std::string::npos || word.shape.substr(0, eq).find(kUnknownText) != std::string::npos) {
      // The subscript is made by an expansion: still an assignment, whose subscript runs.
      return word.shape.starts_with(word.text.substr(0, name)) ? name : 0;
    }
    return name;
  }

  // The value of NAME=value (NAME+=, NAME[sub]=) as a word of its own.
  static ShellWord assignment_value(const ShellWord& word, std::size_t name_length) {
    const std::string& t = word.text;
    std::size_t target_end = name_length;
    if (t[name_length] == '[') target_end = t.find(']', name_length) + 1;
    const std::size_t eq = t.find('=', target_end);
    ShellWord value = plain_word(eq == std::string::npos ? std::string() : t.substr(eq + 1));
    const std::size_t shape_eq = word.shape.find('=');
    value.expands = shape_eq != std::string::npos && word.shape.find(kUnknownText, shape_eq) != std::string::npos;
    if (eq != std::string::npos && shape_eq != std::string::npos) {
      value = value_after(word, eq);
      value.expands = word.shape.find(kUnknownText, shape_eq) != std::string::npos;
    }
    return value;
  }

  // NAME=value (or NAME+=, NAME[sub]=, NAME=(values)) in front of a command or alone.
  void assignment_word(const ShellWord& word, std::size_t name_length, int depth, bool keys = false) {
    const std::string& t = word.text;
    std::size_t target_end = name_length;
    if (t[name_length] == '[') target_end = t.find(']', name_length) + 1;
    const std::string target = t.substr(0, target_end);
    ShellWord value = assignment_value(word, name_length);
    if (value.text.starts_with("(")) {
      // An array's values: an element's [subscript]= is evaluated (unless the array is associative,
      // whose keys are text); none of them is a command line.
      for (const ShellWord& element : bash_shell_words(value.text.substr(1, value.text.rfind(')') - 1)).words) {
        if (!keys && element.text.starts_with("[") && element.text.find("]=") != std::string::npos &&
            !arithmetic_is_literal(element.text.substr(1, element.text.find("]=") - 1))) {
          unknown();
        }
        expansions(element);
      }
      value.expands = true;
    }
    assign(target, &value, depth);
  }

  // The value of a variable the line sets for what follows (not only for one program): a
  // program the analysis does not know, or make, may read it from its environment.
  void keep_value(ShellWord value) {
    if (value.text.starts_with("(")) return;  // an array's values, which no program gets
    result.assigned_values.push_back(std::move(value));
  }

  // make expands its own syntax in the values of the variables it gets: a value assigned to a
  // variable that holds it is code for any make the line starts (the variable exported, or
  // already in the environment), and a value made when the line runs may hold it.
  void note_value(const ShellWord& value) {
    if (value.shape.find('$') != std::string::npos) {
      result.make_syntax = true;
    } else if (!settled_word(value)) {
      result.unsettled_value = true;
    }
  }

  // An assignment to `target` (a name, or name[subscript]); `value` when the line spells it.
  void assign(const std::string& target, const ShellWord* value, int depth) {
    const std::size_t open = target.find('[');
    const std::string name = target.substr(0, open);
    if (!valid_name(name) || (open != std::string::npos && !name_is_plain(plain_word(target)))) {
      unknown();
      return;
    }
    if (value != nullptr && open == std::string::npos && !value->text.starts_with("(")) note_value(*value);
    switch (assigned_variable_use(name)) {
      case VariableUse::kInert: return;
      case VariableUse::kCommand:
        // A program runs the value as a command line: the line is judged as one; a value read
        // from input or made by an expansion could be any.
        if (value == nullptr || value->expands || depth >= kMaxDepth) {
          unknown();
        } else {
          line(value->text, depth + 1);
        }
        return;
      case VariableUse::kCode:
        // PATH set to a value the line settles: the names it finds are followed (found_on_line_path).
        if (name == "PATH" && value != nullptr && !value->expands && !value->globs && !value->braces) return;
        if (value == nullptr || !value_names_no_program(name, *value)) unknown_name();
        return;
    }
  }

  // A variable a developer tool reads as a list (bash_known.h), its value settled: the folders
  // python loads modules from are files, like the script it runs, unless one is a descriptor or a
  // name the line makes; rustc's lint levels (-D warnings) name nothing, while any other flag may
  // (-C linker=..., a plugin's path).
  bool value_names_no_program(std::string_view name, const ShellWord& value) const {
    const ValueList list = developer_value_list(name);
    if (list == ValueList::kNone || value.expands || value.globs || value.braces) return false;
    if (list == ValueList::kSearchPath) {
      for (std::string_view piece : base::split(value.text, ":")) {
        const std::string p(piece);
        if (p == "-" || names_descriptor(p) || settle_->made_here(p, folder())) return false;
      }
      return true;
    }
    // rustc's -D/-W/-A/-F take a lint's name, attached or as the next flag (cargo splits the
    // value at blanks).
    bool lint_next = false;
    for (std::string_view flag : base::split(value.text, " ")) {
      if (flag.empty()) continue;
      std::string_view lint = flag;
      if (!lint_next) {
        if (flag.size() < 2 || flag[0] != '-' || std::string_view("DWAF").find(flag[1]) == std::string_view::npos) {
          return false;
        }
        lint = flag.substr(2);
        if (lint.empty()) {
          lint_next = true;
          continue;
        }
      }
      lint_next = false;
      if (!std::all_of(lint.begin(), lint.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == ':';
          })) {
        return false;
      }
    }
    return !lint_next;
  }

  static bool valid_name(std::string_view t) {
    if (t.empty() || (t[0] >= '0' && t[0] <= '9')) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
  }

  // NAME() in front of a function's body.
  static bool function_definition(std::string_view t) {
    return t.size() > 2 && t.ends_with("()") && valid_function_name(t.substr(0, t.size() - 2));
  }

  // for NAME in WORDS, select NAME in WORDS: NAME takes each word in turn.
  void loop_header(std::span<const ShellWord> rest) {
    if (rest.empty()) return;  // `for` of for ((...)): the arithmetic is a command of its own
    if (rest[0].quoted || !valid_name(rest[0].text)) {
      unknown();
      return;
    }
    // Without "in", NAME takes the positional parameters; select takes what it reads.
    if (rest.size() < 2 || rest[1].text != "in") result.unsettled_value = true;
    for (const ShellWord& w : rest.subspan(std::min<std::size_t>(rest.size(), 2))) note_value(w);
    assign(rest[0].text, nullptr, kMaxDepth);
  }

  // The builtin a command word names: bash runs its builtin for a name without a "/", unless the
  // word comes from xargs, which starts programs only.
  static const BashBuiltin* shell_builtin(std::string_view word, bool more_args) {
    if (more_args || word.find('/') != std::string_view::npos) return nullptr;
    return bash_builtin(word);
  }

  void builtin(const BashBuiltin& b, std::span<const ShellWord> args, int depth) {
    const std::string_view name = b.name;
    switch (b.kind) {
      case BuiltinKind::kUnknown: unknown(); return;
      case BuiltinKind::kRunsNothing: runs_nothing(b, args); return;
      case BuiltinKind::kWrapper:
        // Reached only when a wrapper's options stopped the reading above.
        unknown();
        return;
      case BuiltinKind::kOwn: break;
    }
    if (name == "eval") {
      line(join_texts(args), depth + 1, true);
      if (any_expands(args)) hidden();
    } else if (name == "trap") {
      trap(b, args, depth);
    } else if (name == "alias") {
      for (const ShellWord& a : args) {
        const std::size_t eq = a.text.find('=');
        if (eq == std::string::npos) continue;
        result.defines_alias = true;
        line(a.text.substr(eq + 1), depth + 1);
        if (a.expands) hidden();
      }
    } else if (name == "source" || name == ".") {
      result.may_run_make = true;  // the file it reads may run make
      std::size_t j = 0;
      if (j < args.size() && args[j].text == "--") ++j;
      // (Among a developer tool's words, a lone "." is a folder, not a source.)
      if ((j >= args.size() && lenient_ == 0) || (j < args.size() && fed_source(args[j]))) hidden();
    } else if (name == "test" || name == "[") {
      const KnownProgram spec{b.name, KnownKind::kListed, b.options, 0, false};
      listed_program(name, &spec, args, depth);
    } else if (listed("declare typeset local export readonly", name)) {
      declare(b, args, depth);
    } else if (name == "jobs") {
      jobs(b, args, depth);
    } else if (name == "set") {
      set(args);
    } else if (name == "shopt") {
      shopt(b, args);
    } else if (name == "let") {
      // What arithmetic evaluates is the settling's to judge (bash_settle.h).
    } else {
      names(b, args, depth);
    }
  }

  // The options of a builtin read as bash reads them (they end at the first operand); a word that
  // expands where an option may stand could become any option.
  OptionScan builtin_options(const BashBuiltin& b, std::span<const ShellWord> args) {
    OptionScan scan = scan_options(b.options, args, true);
    if (scan.end < args.size() && args[scan.end].expands && (scan.end == 0 || args[scan.end - 1].text != "--")) {
      scan.unknown = true;
    }
    return scan;
  }

  void runs_nothing(const BashBuiltin& b, std::span<const ShellWord> args) {
    if (b.options == "*") return;
    if (builtin_options(b, args).unknown) unknown();
  }

  // trap ACTION SIGNAL...: the action is a line run when the signal comes. -l, -p and -P only
  // print; "-" and a leading number reset.
  void trap(const BashBuiltin& b, std::span<const ShellWord> args, int depth) {
    const OptionScan scan = builtin_options(b, args);
    if (scan.unknown) {
      unknown();
      return;
    }
    if (!scan.options.empty() || scan.operands.empty()) return;
    const ShellWord& action = args[scan.operands[0]];
    if (!action.expands && (action.text == "-" || all_digits(action.text))) return;
    line(action.text, depth + 1, true);
    if (action.expands) hidden();
  }

  // jobs -x COMMAND ARGS runs the command (its job specs replaced by process ids).
  void jobs(const BashBuiltin& b, std::span<const ShellWord> args, int depth) {
    std::size_t j = 0;
    bool execute = false;
    for (; j < args.size(); ++j) {
      const ShellWord& a = args[j];
      if (a.expands) {
        unknown();
        return;
      }
      if (a.text == "--") {
        ++j;
        break;
      }
      if (a.text.size() < 2 || a.text[0] != '-') break;
      for (char letter : std::string_view(a.text).substr(1)) {
        if (letter == 'x') {
          execute = true;
        } else if (match_short_option(b.options, letter).kind == OptionMatch::Kind::kUnknown) {
          unknown();
          return;
        }
      }
    }
    if (execute && j < args.size())
      words(std::vector<ShellWord>(args.begin() + static_cast<std::ptrdiff_t>(j), args.end()), depth + 1);
  }

  // set: the letters and -o names the walk proved; what follows is the positional parameters.
  void set(std::span<const ShellWord> args) {
    for (std::size_t k = 0; k < args.size(); ++k) {
      const ShellWord& a = args[k];
      if (a.expands) {
        unknown();  // may become -k, or -o keyword
        return;
      }
      const std::string& t = a.text;
      if (t == "--" || t == "-" || t.size() < 2 || (t[0] != '-' && t[0] != '+')) return;
      for (std::size_t c = 1; c < t.size(); ++c) {
        if (t[c] == 'o') {
          if (k + 1 < args.size() && !args[k + 1].text.starts_with("-") && !args[k + 1].text.starts_with("+")) {
            ++k;
            if (args[k].expands || !inert_set_option(args[k].text)) unknown();
          }
        } else if (inert_set_letters().find(t[c]) == std::string_view::npos) {
          unknown();
        }
      }
    }
  }

  // shopt -s / -u NAME...: the options the walk proved (with -o, set's names).
  void shopt(const BashBuiltin& b, std::span<const ShellWord> args) {
    const OptionScan scan = builtin_options(b, args);
    if (scan.unknown) {
      unknown();
      return;
    }
    const bool changes = scan.has("-s") || scan.has("-u");
    if (!changes) return;
    for (std::size_t k : scan.operands) {
      const bool inert = scan.has("-o") ? inert_set_option(args[k].text) : inert_shopt_option(args[k].text);
      if (args[k].expands || !inert) unknown();
    }
  }

  // declare and its kin: integer and reference attributes make later assignments evaluate;
  // names with subscripts, and the variables each assignment sets.
  void declare(const BashBuiltin& b, std::span<const ShellWord> args, int depth) {
    bool display = false;
    bool associative = false;
    for (const ShellWord& a : args) {
      const std::string& t = a.text;
      // NAME=(...) whose "(" is quoted or made by an expansion is read again as a compound
      // assignment: what its text holds is expanded then (a command substitution runs).
      if (const std::size_t eq = t.find('='); eq != std::string::npos && eq + 1 < t.size() && t[eq + 1] == '(') {
        // (A compound assignment as written is read as one expansion: 'e'.)
        const bool reread = a.quoting.size() == t.size() && (a.quoting[eq + 1] == 'q' || a.quoting[eq + 1] == 'E');
        if (reread && t.find_first_of("$`<>", eq + 1) != std::string::npos) hidden();
      }
      if (!a.expands && (t.starts_with("-") || t.starts_with("+")) && t.size() > 1) {
        for (char letter : std::string_view(t).substr(1)) {
          if (letter == 'p') display = true;
          if (letter == 'A' && t[0] == '-') associative = true;
          if (match_short_option(b.options, letter).kind == OptionMatch::Kind::kUnknown) unknown();
        }
        continue;
      }
      if (const std::size_t name = literal_assignment(a); name > 0) {
        assignment_word(a, name, depth, associative);
        keep_value(assignment_value(a, name));
        continue;
      }
      if (a.expands) {
        unknown();  // may become an option, or name any variable
        continue;
      }
      if (!name_is_plain(a)) unknown();
      if (!display && a.text.find('=') == std::string::npos) assign(a.text, nullptr, depth);
    }
  }

  // Builtins that set the variables they are given: read, mapfile and readarray (whose -C
  // callback is a line), printf -v, getopts, wait -p; unset takes names to remove.
  void names(const BashBuiltin& b, std::span<const ShellWord> args, int depth) {
    const std::string_view name = b.name;
    const OptionScan scan = builtin_options(b, args);
    if (scan.unknown) {
      unknown();
      return;
    }
    // What read, mapfile, getopts, printf -v and wait -p put in a variable is what they read or
    // make as the line runs.
    if (listed("read mapfile readarray getopts", name) || (name == "printf" && scan.has("-v")) ||
        (name == "wait" && scan.has("-p"))) {
      result.unsettled_value = true;
    }
    auto name_word = [&](const ShellWord& target) {
      if (target.expands) {
        unknown();
      } else if (name == "unset") {
        if (!name_is_plain(target)) unknown();
      } else {
        assign(target.text, nullptr, depth);
      }
    };
    for (const auto& [option, value] : scan.options) {
      if (!value) continue;
      if ((name == "read" && option == "-a") || ((name == "printf" || name == "wait") && option == "-v") ||
          (name == "wait" && option == "-p")) {
        ShellWord target = plain_word(*value);
        // The value of an option is a word of its own or the rest of one: it expands when a word
        // it came from does.
        target.expands = std::any_of(args.begin(), args.end(), [&](const ShellWord& a) {
          return a.expands && a.text.find(*value) != std::string::npos;
        });
        name_word(target);
      } else if ((name == "mapfile" || name == "readarray") && option == "-C") {
        // The callback is evaluated with the index and the line read appended.
        line(*value + " \"$MAPFILE_INDEX\" \"$MAPFILE_LINE\"", depth + 1);
        if (std::any_of(args.begin(), args.end(),
                        [&](const ShellWord& a) { return a.expands && a.text.find(*value) != std::string::npos; })) {
          hidden();
        }
      }
    }
    for (std::size_t n = 0; n < scan.operands.size(); ++n) {
      const ShellWord& operand = args[scan.operands[n]];
      if (name == "printf") {
        if (n == 0 && operand.expands) unknown();  // a format may become an option
        continue;
      }
      if (name == "getopts" && n != 1) continue;  // the option string, and the words to read
      if (name == "wait") continue;               // process and job ids
      if ((name == "mapfile" || name == "readarray") && n > 0) {
        unknown();  // bash refuses more than one name; taken at its worst
        continue;
      }
      name_word(operand);
    }
  }

  void plain(std::string_view name, std::span<const ShellWord> args) {
    std::string form(name);
    if (!args.empty()) form += " " + join_texts(args);
    add(form);
    if (any_expands(args)) add(std::string(name) + " " + join_shapes(args));
  }

  void record(std::span<const ShellWord> w, bool more_args) {
    result.runs.push_back(
        ShellRun{std::vector<ShellWord>(w.begin(), w.end()), more_args, folders_, wrapper_reads_, names_below_});
  }
  std::vector<ShellWord> names_below_;  // of find -exec's command being read

  // `sh -c LINE` runs LINE; a shell with no script reads its commands from standard input.
  void shell(std::span<const ShellWord> args, bool more_args, int depth) {
    bool command_line = false;
    bool read_stdin = false;
    std::size_t i = 0;
    while (i < args.size()) {
      const std::string& a = args[i].text;
      if (args[i].expands) {
        hidden();
        return;
      }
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
      if (i < args.size()) {
        line(args[i].text, depth + 1);
        if (args[i].expands) hidden();
      } else {
        hidden();  // the line comes from xargs or is missing
      }
      return;
    }
    result.may_run_make = true;  // a script, which may run make
    if (read_stdin || i >= args.size()) {
      hidden();
    } else {
      script(args.subspan(i), depth, args.first(i));
    }
    (void)more_args;
  }

  // An interpreter given its program inline or on standard input runs what no rule can see; one
  // given a script file runs that file. False when `name` is no interpreter.
  bool interpreter(std::string_view name, std::span<const ShellWord> args, int depth) {
    const std::string_view base = interpreter_base(name);
    if (base.empty()) return false;
    if (base == "perl") {
      perl(args, depth);
      return true;
    }
    const InterpreterSpec* spec = known_interpreter(base);
    if (spec == nullptr) return false;
    auto in = [](std::string_view list, std::string_view opt) { return listed(list, opt); };
    // A file the interpreter reads as code, an environment or its settings: one at a descriptor,
    // standard input or a process's files, or made when the line runs, holds what the line feeds
    // it there. False when the part is unknown.
    auto file_checked = [&](const ShellWord& value) {
      if (value.expands || value.text == "-" || names_descriptor(value.text) ||
          settle_->made_here(value.text, folder())) {
        reads_stdin();
        return false;
      }
      return true;
    };
    // A switch that prints and ends (--version) runs nothing when it stands alone, or beside others
    // of its kind: the walk ran each alone with a program on standard input. Every option is read,
    // so that one beside it that runs code is judged.
    bool ends = false;
    std::size_t option_words = 0;
    std::size_t ending_words = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const ShellWord& word = args[i];
      const std::string& a = word.text;
      if (word.expands) {
        unknown();  // an option or a script name made when the line runs
        return true;
      }
      if (a.size() >= 2 && a[0] == '-' && a != "--") ++option_words;
      if (a == "--") {
        script(args.subspan(i + 1), depth, args.first(i));
        return true;
      }
      if (base == "tclsh" && a.starts_with("-") && a != "-encoding" && a != "-") {
        unknown();
        return true;
      }
      if (a.size() < 2 || a[0] != '-') {
        // `node inspect` starts the debugger, which reads its commands from standard input.
        if (base == "node" && a == "inspect") {
          reads_stdin();
        } else {
          script(args.subspan(i), depth, args.first(i));
        }
        return true;
      }
      if (a.starts_with("--") || base == "tclsh") {
        const std::string option = a.substr(0, a.find('='));
        const bool attached = option.size() < a.size();
        const ShellWord value_word = attached ? plain_word(a.substr(option.size() + 1))
                                              : (i + 1 < args.size() ? args[i + 1] : plain_word(""));
        const std::string& value = value_word.text;
        if (in(spec->alone, option)) {
          ends = true;
          ++ending_words;
          if (in(spec->value, option) && !attached) ++i;
          continue;
        }
        if (in(spec->code, option)) {
          unknown();
          return true;
        }
        if (in(spec->console, option)) {
          reads_stdin();
          return true;
        }
        if (in(spec->files, option)) {
          if (!file_checked(value_word)) return true;
          if (!attached) ++i;
          continue;
        }
        if (in(spec->module, option)) {
          if (value_word.expands) {
            unknown();
            return true;
          }
          if (!checked_value(base, option, value,
                             std::span(args).subspan(std::min(args.size(), i + (attached ? 1 : 2))), depth)) {
            return true;
          }
          if (!attached) ++i;
          continue;
        }
        if (in(spec->value, option)) {
          if (!attached) ++i;
          continue;
        }
        if (in(spec->plain, option)) continue;
        unknown();  // an option no run has shown
        return true;
      }
      // A cluster of short options ("-Bu", "-c'code'", "-mpytest").
      for (std::size_t k = 1; k < a.size(); ++k) {
        const char flag[2] = {'-', a[k]};
        const std::string_view opt(flag, 2);
        const bool rest = k + 1 < a.size();
        const ShellWord value_word = rest ? plain_word(a.substr(k + 1))
                                          : (i + 1 < args.size() ? args[i + 1] : plain_word(""));
        const std::string& value = value_word.text;
        if (in(spec->alone, opt) && a.size() == 2) {
          ends = true;
          ++ending_words;
          if (in(spec->value, opt)) ++i;
          break;
        }
        if (in(spec->code, opt)) {
          unknown();
          return true;
        }
        if (in(spec->console, opt)) {
          reads_stdin();
          return true;
        }
        if (in(spec->files, opt)) {
          if (!file_checked(value_word)) return true;
          if (!rest) ++i;
          break;
        }
        if (in(spec->module, opt)) {
          if (value_word.expands) {
            unknown();
            return true;
          }
          if (!checked_value(base, opt, value, std::span(args).subspan(std::min(args.size(), i + (rest ? 1 : 2))),
                             depth)) {
            return true;
          }
          if (!rest) ++i;
          break;
        }
        if (in(spec->value, opt)) {
          if (!rest) ++i;
          break;
        }
        if (in(spec->plain, opt)) continue;
        unknown();
        return true;
      }
    }
    // No script: the program comes from standard input.
    if (!ends || ending_words != option_words) reads_stdin();
    return true;
  }

  // Whether `word` names a script that lies in the folder the line runs in (links resolved), by a
  // relative path holding a "/" (so that no interpreter searches for it), with no option before it
  // that may make one search (-S).
  bool own_script(const ShellWord& word, std::span<const ShellWord> options) const {
    const std::string& t = word.text;
    if (word.expands || word.globs || word.braces || t.starts_with("/") || t.find('/') == std::string::npos ||
        folder().empty()) {
      return false;
    }
    for (const ShellWord& o : options) {
      if (o.text.starts_with("-") && !o.text.starts_with("--") && o.text.find('S') != std::string::npos) return false;
    }
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::weakly_canonical(folder(), ec);
    if (ec) return false;
    const std::filesystem::path file = std::filesystem::weakly_canonical(base / t, ec);
    if (ec) return false;
    const std::string inside = base.string() + "/";
    return file.string().starts_with(inside);
  }

  // The script an interpreter or shell runs (`args` from it on, with the words after it): one read
  // where the line feeds it is code the line does not spell; another is a program the analysis does
  // not know, judged by the words its line spells, that may read what the line feeds it as code
  // (a console such as the standard library's code.py, a library script handed a command).
  void script(std::span<const ShellWord> args, int depth, std::span<const ShellWord> options = {}) {
    if (args.empty() || fed_source(args[0])) {
      reads_stdin();
      return;
    }
    // A script of the working folder's own, named by a path in it: the interpreter reads its
    // program from that file, and what the line feeds it is the script's data, used as the file
    // says. Not one found by a search (no "/", perl's and ruby's -S) nor one whose path leads out
    // of the folder (a console of a library, linked or not).
    if ((piped_ || fed_) && !more_args_ && own_script(args[0], options)) {
      const bool piped = std::exchange(piped_, false);
      const bool fed = std::exchange(fed_, false);
      unknown_program(args.subspan(1), {}, false, depth);
      piped_ = piped;
      fed_ = fed;
      return;
    }
    // A script of python's own library that runs code it is handed or reads.
    const std::string& path = args[0].text;
    const std::string_view stem = bash_program_name(path).substr(0, bash_program_name(path).rfind(".py"));
    if ((path.find("/lib/python") != std::string::npos || path.find("/lib64/python") != std::string::npos) &&
        python_code_module(stem)) {
      unknown();
      return;
    }
    unknown_program(args.subspan(1), {}, more_args_, depth);
  }

  // `python -m doctest` runs the examples of the files it is given, which are theirs, as a
  // script's code is. A name ending in .py is imported by its module's name (which may find a
  // module of the library instead), and a descriptor or a name the line makes holds what the
  // line feeds it: those, an option its parser does not list, or a word made when the line runs
  // leave it any program.
  bool doctest_reads_files(std::span<const ShellWord> args) const {
    bool value_next = false;
    for (const ShellWord& a : args) {
      if (a.expands || a.globs || a.braces) return false;
      const std::string& t = a.text;
      if (value_next) {
        value_next = false;
        continue;
      }
      if (listed("-v --verbose -f --fail-fast", t)) continue;
      if (t == "-o" || t == "--option") {
        value_next = true;
        continue;
      }
      if (t.starts_with("-o") || t.starts_with("--option=")) continue;
      if (t.starts_with("-") || t.ends_with(".py") || names_descriptor(t) || settle_->made_here(t, folder())) {
        return false;
      }
    }
    return true;
  }

  // The value of an interpreter's option the forms check: python's module (with the words after
  // it, its own arguments), a module node loads, an INI setting of php. False when the
  // interpreter's walk is over (the module took the rest of the line, or the part is unknown).
  bool checked_value(std::string_view base, std::string_view option, const std::string& value,
                     std::span<const ShellWord> after, int depth) {
    if (base == "python") {
      const KnownProgram* tool = known_program(value);
      if (value == "doctest" && doctest_reads_files(after)) return false;
      if (python_code_module(value)) {
        unknown();  // runs code it is handed or reads (timeit, code, asyncio, pdb ...)
      } else if (!known_python_module(value)) {
        // A module no run has shown (mypy, ruff, coverage ...), as a program the analysis does
        // not know: judged by its words, and any program when it reads what the line feeds it.
        unknown_program(after, {}, more_args_, depth);
      } else if (tool != nullptr && tool->kind == KnownKind::kDevTool) {
        dev_tool(*tool, after, depth);
      } else if (value == "unittest") {
        unittest(after, depth);
      } else {
        word_starts(after, depth);
      }
      return false;
    }
    if (base == "node" || base == "ruby") {
      // A path or a package is a file; a URL (data:, http:, file: ...) may carry the code itself,
      // and a descriptor or standard input what the line feeds it.
      if (value.find(':') != std::string::npos || value == "-" || names_descriptor(value)) {
        hidden();  // code the line carries in another form, or feeds it
        return false;
      }
      // ruby's debuggers and consoles, loaded as a library, read their commands from standard input.
      if (base == "ruby" && (value.starts_with("debug") || value.starts_with("irb") || value.starts_with("pry") ||
                             value.starts_with("byebug") || value.starts_with("ruby-debug"))) {
        reads_stdin();
        return false;
      }
      return true;
    }
    if (base == "php") {
      // INI settings may prepend a file (standard input, a data: URL) to the script, or run programs.
      static constexpr std::string_view kInertSettings =
          "memory_limit error_reporting display_errors display_startup_errors log_errors max_execution_time "
          "date.timezone zend.assertions assert.exception short_open_tag precision serialize_precision "
          "default_charset html_errors output_buffering implicit_flush xdebug.mode opcache.enable "
          "opcache.enable_cli pcov.enabled";
      if (!listed(kInertSettings, value.substr(0, value.find('=')))) {
        unknown();
        return false;
      }
      return true;
    }
    (void)option;
    unknown();
    return false;
  }

  // python -m unittest NAME...: unittest loads each name as a test and calls what it names when
  // that is not a test, so a name may as well be any callable of any module (code.interact,
  // pdb.set_trace, builtins.breakpoint: consoles and debuggers reading standard input). A name
  // is taken as a test only when it names a file, or its module is named as tests are (tests,
  // test_*, *_test): such a module is the project's, a file. discover takes folders and patterns.
  void unittest(std::span<const ShellWord> args, int depth) {
    static constexpr std::string_view kOptions =
        "-h --help -v --verbose -q --quiet --locals --no-locals -f --failfast -c --catch -b --buffer -k: --durations= "
        "-s: --start-directory= -p: --pattern= -t: --top-level-directory=";
    const bool discover = !args.empty() && args[0].text == "discover" && !args[0].expands;
    const std::span<const ShellWord> rest = discover ? args.subspan(1) : args;
    const OptionScan scan = scan_options(kOptions, rest, false);
    if (scan.unknown || !scan.option_like.empty() ||
        std::any_of(scan.value_expands.begin(), scan.value_expands.end(), [](bool e) { return e; })) {
      unknown();
      return;
    }
    for (std::size_t k : scan.operands) {
      const ShellWord& name = rest[k];
      if (name.expands) {
        unknown();
        return;
      }
      if (discover || name.text.find('/') != std::string::npos || name.text.ends_with(".py")) continue;
      const std::string_view module = std::string_view(name.text).substr(0, name.text.find('.'));
      const bool test_module = module == "tests" || module.starts_with("test_") || module.starts_with("tests_") ||
                               module.ends_with("_test") || module.ends_with("_tests");
      if (!test_module) {
        reads_stdin();
        return;
      }
    }
    word_starts(args, depth);
  }

  // perl's switches: letters that take the rest of the word as their value, -M and -m whose
  // module text perl pastes into a `use` statement, -e and -E whose value is the program.
  void perl(std::span<const ShellWord> args, int depth) {
    // Switches that print and end (-v), trusted alone or beside others of their kind (as in
    // interpreter()).
    std::size_t option_words = 0;
    std::size_t ending_words = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const ShellWord& word = args[i];
      const std::string& a = word.text;
      if (word.expands) {
        unknown();
        return;
      }
      if (a.size() >= 2 && a[0] == '-' && a != "--") ++option_words;
      if (a == "--") {
        script(args.subspan(i + 1), depth, args.first(i));
        return;
      }
      if (a.size() < 2 || a[0] != '-') {
        script(args.subspan(i), depth, args.first(i));
        return;
      }
      if (a == "--version" || a == "--help") {
        ++ending_words;
        continue;
      }
      if (a.starts_with("--")) {
        unknown();
        return;
      }
      for (std::size_t k = 1; k < a.size(); ++k) {
        const char c = a[k];
        const std::string rest = a.substr(k + 1);
        if (c == 'e' || c == 'E' || c == 'F') {
          unknown();
          return;
        }
        if (c == 'M' || c == 'm' || c == 'I') {
          const std::string value = !rest.empty() ? rest : (i + 1 < args.size() ? args[i + 1].text : "");
          if (rest.empty()) ++i;
          // `use MODULE` or `use MODULE split(/,/, q{ARGS})`: only names and plain arguments.
          if (c != 'I' && !perl_module_text(value)) {
            unknown();
            return;
          }
          break;
        }
        if (c == 'd') {
          // The debugger (or the module -d:NAME loads in its place) reads its commands, code
          // among them, from standard input; PERL5DB and PERLDB_OPTS say what it runs.
          reads_stdin();
          return;
        }
        if (std::string_view("0CDilVx").find(c) != std::string_view::npos) {
          if (c == '0' || c == 'l') {
            while (k + 1 < a.size() && std::isxdigit(static_cast<unsigned char>(a[k + 1])) != 0) ++k;
            continue;
          }
          break;  // the rest of the word is its value
        }
        if (c == 'v' || c == 'V' || c == 'h') {
          if (a.size() == 2) ++ending_words;
          continue;
        }
        if (std::string_view("acnpsStTuUwWX").find(c) != std::string_view::npos) continue;
        unknown();
        return;
      }
    }
    if (ending_words == 0 || ending_words != option_words) reads_stdin();
  }

  static bool perl_module_text(std::string_view v) {
    if (v.starts_with('-')) v.remove_prefix(1);
    const std::size_t eq = v.find('=');
    const std::string_view module = v.substr(0, eq);
    if (module.empty() || std::isalpha(static_cast<unsigned char>(module[0])) == 0) return false;
    for (char c : module) {
      if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_' && c != ':') return false;
    }
    if (eq == std::string_view::npos) return true;
    for (char c : v.substr(eq + 1)) {
      if (std::isalnum(static_cast<unsigned char>(c)) == 0 &&
          std::string_view("_,.:-").find(c) == std::string_view::npos) {
        return false;
      }
    }
    return true;
  }

  // awk runs commands through system(), pipes and getline; a literal system("...") is a line.
  void awk(std::span<const ShellWord> args, int depth) {
    std::vector<std::string> programs;
    bool from_file = false;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
      const std::string& a = args[i].text;
      if (args[i].expands) {
        unknown();
        return;
      }
      if (a == "--") {
        ++i;
        break;
      }
      if (a.size() < 2 || a[0] != '-') break;
      if (a == "-f" || a == "--file" || a == "-E" || a == "--exec") {
        if (i + 1 < args.size() && fed_source(args[i + 1])) hidden();
        from_file = true;
        ++i;
      } else if (a == "-e" || a == "--source") {
        if (i + 1 < args.size()) programs.push_back(args[i + 1].text);
        ++i;
      } else if (a == "-v" || a == "-F" || a == "--assign" || a == "--field-separator") {
        ++i;
      } else if (a.starts_with("-v") || a.starts_with("-F")) {
        continue;
      } else {
        unknown();  // -i, -l load extensions; others this analysis does not list
        return;
      }
    }
    if (!from_file && programs.empty() && i < args.size()) {
      if (args[i].expands) hidden();
      programs.push_back(args[i].text);
    }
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
          unknown();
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
      const std::string_view payload = close == std::string_view::npos ? std::string_view()
                                                                       : text.substr(j + 1, close - j - 1);
      if (after >= text.size() || text[after] != ')' || payload.find('\\') != std::string_view::npos) {
        unknown();
        return;
      }
      line(payload, depth + 1);
    }
  }

  // find -exec, -execdir, -ok and -okdir run a command of their own for each file, its name
  // where {} stands (the command's name among them).
  void find(std::span<const ShellWord> args, int depth) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i].text;
      if (args[i].expands) unknown();  // may become -exec
      if (a != "-exec" && a != "-execdir" && a != "-ok" && a != "-okdir") continue;
      std::size_t end = i + 1;
      while (end < args.size() && args[end].text != ";" && args[end].text != "+") ++end;
      std::vector<ShellWord> command;
      for (std::size_t k = i + 1; k < end; ++k) command.push_back(filled(args[k], "{}"));
      // The names {} stands for lie below find's folders (those before its first expression).
      const std::vector<ShellWord> outer_below = std::exchange(names_below_, {});
      for (const ShellWord& a : args) {
        if (a.text.starts_with("-") || a.text == "(" || a.text == "!") break;
        names_below_.push_back(a);
      }
      if (names_below_.empty()) names_below_.push_back(plain_word("."));
      words(std::move(command), depth + 1);
      names_below_ = outer_below;
      i = end;
    }
  }

  // The string xargs -I (-i, --replace) replaces in the command's words; empty without one.
  static std::string xargs_replace(std::span<const ShellWord> options) {
    std::string token;
    for (std::size_t k = 0; k < options.size(); ++k) {
      const std::string& t = options[k].text;
      if (t == "-I" && k + 1 < options.size()) {
        token = options[++k].text;
      } else if (t.starts_with("-I") && !t.starts_with("--")) {
        token = t.substr(2);
      } else if (t == "-i" || t == "--replace") {
        token = "{}";
      } else if (t.starts_with("-i") && !t.starts_with("--")) {
        token = t.substr(2);
      } else if (t.starts_with("--replace=")) {
        token = t.substr(10);
      }
    }
    return token;
  }

  // sed's e command and e flag run commands; a script given by a file is the file's business.
  void sed(std::span<const ShellWord> args) {
    const OptionScan scan = scan_options(kSedOptions, args, false);
    if (scan.unknown) {
      unknown();
      return;
    }
    // An operand made by an expansion may become -e or --expression=.
    if (!settled_options(scan, args)) {
      unknown();
      return;
    }
    // The files the script's r, R, w and W commands name (`rFILE` as well as `r FILE`) are
    // mentions of this run, however the script is given.
    auto script_files = [&](const SedEffects& e) {
      if (result.runs.empty()) return;
      for (const auto* files : {&e.reads, &e.writes}) {
        for (const std::string& f : *files) {
          if (!f.empty()) result.runs.back().reads.push_back(plain_word(f));
        }
      }
    };
    bool script_given = false;
    for (std::size_t n = 0; n < scan.options.size(); ++n) {
      const auto& [option, value] = scan.options[n];
      if (option == "-e" || option == "--expression") {
        script_given = true;
        if (!value || scan.value_expands[n]) {
          unknown();
          continue;
        }
        const SedEffects e = sed_script_effects(*value);
        if (e.runs_command) unknown();
        script_files(e);
      }
    }
    if (reads_hidden_file(scan, "-f --file")) hidden();
    if (scan.has("-f") || scan.has("--file")) script_given = true;
    if (script_given) return;
    if (scan.operands.empty()) return;
    const ShellWord& script = args[scan.operands[0]];
    if (script.expands) {
      unknown();
      return;
    }
    const SedEffects e = sed_script_effects(script.text);
    if (e.runs_command) unknown();
    script_files(e);
  }

  // tar with the options listed here runs no program; the rest (--to-command, -I,
  // --checkpoint-action, --info-script, a remote archive ...) are unknown.
  void tar(std::span<const ShellWord> args) {
    static constexpr std::string_view kOptions =
        "-c --create -x --extract --get -t --list -r --append -u --update -A --catenate --concatenate -d --diff "
        "--compare --delete -f: --file= -C: --directory= -T: --files-from= -X: --exclude-from= --exclude= "
        "--exclude-vcs --exclude-vcs-ignores --exclude-caches -z --gzip --gunzip --ungzip -j --bzip2 -J --xz "
        "--lzma --zstd --lzip --lzop -Z --compress --uncompress -a --auto-compress -v --verbose -k "
        "--keep-old-files --skip-old-files --keep-newer-files --overwrite -m --touch -O --to-stdout -p "
        "--preserve-permissions --same-permissions -P --absolute-names -s --preserve-order --same-order -S "
        "--sparse -W --verify -h --dereference --ignore-failed-read --strip-components= --transform= --xform= "
        "--owner= --group= --mode= --mtime= --numeric-owner --no-same-owner --same-owner --no-same-permissions "
        "--sort= -H: --format= --totals=? --wildcards --no-wildcards --anchored --no-anchored --recursion "
        "--no-recursion --one-file-system --null --remove-files --warning= --show-transformed-names "
        "--force-local -b: --blocking-factor= --record-size= -N: --newer= --after-date= --newer-mtime= "
        "--no-overwrite-dir -U --unlink-first --recursive-unlink --xattrs --no-xattrs --acls --no-acls "
        "--selinux --no-selinux --full-time --utc -l --check-links -i --ignore-zeros -B --read-full-records "
        "--occurrence=? --backup=? --suffix= --label= -V: --level= --checkpoint=? -R --block-number";
    std::vector<ShellWord> words(args.begin(), args.end());
    // The first word may bundle letters without a dash ("xzf archive"): read it as options.
    if (!words.empty() && !words[0].text.starts_with("-") && !words[0].expands) {
      const std::string bundle = words[0].text;
      std::vector<ShellWord> expanded;
      std::size_t value_from = 1;
      for (char letter : bundle) {
        const OptionMatch m = match_short_option(kOptions, letter);
        if (m.kind == OptionMatch::Kind::kUnknown) {
          unknown();
          return;
        }
        expanded.push_back(plain_word(std::string{'-', letter}));
        if (m.kind == OptionMatch::Kind::kValue && value_from < words.size()) expanded.push_back(words[value_from++]);
      }
      expanded.insert(expanded.end(), words.begin() + static_cast<std::ptrdiff_t>(std::min(value_from, words.size())),
                      words.end());
      words = std::move(expanded);
    }
    const OptionScan scan = scan_options(kOptions, words, false);
    if (scan.unknown) {
      unknown();
      return;
    }
    // An operand made by an expansion may become any option (--to-command=...).
    if (!settled_options(scan, words)) {
      unknown();
      return;
    }
    // An archive named host:path is read through a remote shell, and one named by an expansion
    // may be so named.
    for (std::size_t n = 0; n < scan.options.size(); ++n) {
      const auto& [option, value] = scan.options[n];
      if ((option == "-f" || option == "--file") && value && !scan.has("--force-local")) {
        const std::size_t colon = value->find(':');
        if (scan.value_expands[n] || (colon != std::string::npos && value->find('/') > colon)) unknown();
      }
    }
  }

  // git with its global options removed, as rules for `git push` expect it; a git that an alias,
  // an option or a program set on the line may turn into anything is unknown.
  void git(std::span<const ShellWord> w, const std::vector<std::string>& assigned, bool more_args, int depth) {
    plain("git", w.subspan(1));
    if (std::any_of(assigned.begin(), assigned.end(), [](const std::string& n) { return git_program_variable(n); })) {
      unknown();
    }
    std::size_t j = 1;
    while (j < w.size()) {
      const ShellWord& a = w[j];
      const std::string& t = a.text;
      if (a.expands) {
        unknown();
        break;
      }
      if (t.size() < 2 || t[0] != '-') break;
      if (t == "--") {
        ++j;
        break;
      }
      const std::size_t eq = t.find('=');
      const std::string option = t.starts_with("--") ? t.substr(0, eq) : t.substr(0, 2);
      // git reads its own options exactly, without abbreviations.
      bool listed_option = false;
      bool takes_value = false;
      for (std::string_view token : base::split(git_global_options(), " ")) {
        std::string_view opt = token;
        bool value = false;
        if (opt.ends_with("=?")) {
          opt.remove_suffix(2);
        } else if (opt.ends_with("=") || opt.ends_with(":")) {
          opt.remove_suffix(1);
          value = true;
        }
        if (opt == option) {
          listed_option = true;
          takes_value = value;
          break;
        }
      }
      if (!listed_option || (option == "--exec-path" && eq != std::string::npos)) {
        unknown();
        return;
      }
      std::optional<ShellWord> value;
      if (t.starts_with("--") && eq != std::string::npos) {
        value = plain_word(t.substr(eq + 1));
        ++j;
      } else if (!t.starts_with("--") && t.size() > 2 && takes_value) {
        value = plain_word(t.substr(2));
        ++j;
      } else if (takes_value) {
        if (j + 1 < w.size()) value = w[j + 1];
        j += 2;
      } else {
        ++j;
      }
      if (!value || (option != "-c" && option != "--config-env")) continue;
      if (value->expands) {
        unknown();
        continue;
      }
      config_value(value->text, option == "--config-env", depth);
    }
    if (j >= w.size()) {
      record(w, more_args);
      if (more_args) unknown();  // the subcommand comes from the input
      return;
    }
    const ShellWord& sub = w[j];
    const std::span<const ShellWord> rest = w.subspan(j);
    if (j > 1) plain("git", rest);
    if (more_args) add("git " + join_texts(rest) + " " + kUnknown);
    record(w, more_args);
    if (sub.expands || sub.globs || sub.braces) {
      add("git " + join_shapes(rest));
      unknown();
      return;
    }
    if (!git_command(sub.text)) {
      unknown();  // an alias of the repository's settings, or another program named git-<sub>
      return;
    }
    for (std::size_t k = 1; k < rest.size(); ++k) {
      if (rest[k].text == "--") break;
      if (rest[k].expands && !rest[k].quoted) {
        unknown();
        break;
      }
      const std::string_view next = k + 1 < rest.size() ? std::string_view(rest[k + 1].text) : std::string_view();
      if (git_option_runs_code(sub.text, rest[k].text, next)) {
        unknown();
        break;
      }
      if (sub.text == "clone" && (rest[k].text == "-c" || rest[k].text.starts_with("--config")) &&
          k + 1 < rest.size()) {
        config_value(rest[k].text.find('=') != std::string::npos ? rest[k].text.substr(rest[k].text.find('=') + 1)
                                                                 : rest[k + 1].text,
                     false, depth);
      }
    }
    git_payloads(rest, depth);
  }

  // `git config KEY VALUE` (and --add, --replace-all, `set` ...) with a key that names a program
  // sets what later git commands run, in this line or after it: the part is unknown, and the
  // value a line of its own. So is opening the settings in an editor, or a key made when the
  // line runs.
  void git_config(std::span<const ShellWord> args, int depth) {
    static constexpr std::string_view kValueOptions = "-f --file --blob --type --default --comment --file";
    static constexpr std::string_view kReading =
        "--get --get-all --get-regexp --get-urlmatch --get-color --get-colorbool --list -l --unset --unset-all "
        "--remove-section --rename-section --show-origin --show-scope get list unset remove-section rename-section";
    if (std::any_of(args.begin(), args.end(), [](const ShellWord& a) { return listed(kReading, a.text); })) return;
    for (std::size_t k = 0; k < args.size(); ++k) {
      const ShellWord& a = args[k];
      if (a.expands) {
        unknown();
        return;
      }
      if (a.text == "-e" || a.text == "--edit" || a.text == "edit") {
        unknown();
        return;
      }
      if (a.text.starts_with("-")) {
        if (listed(kValueOptions, a.text)) ++k;
        continue;
      }
      if (!git_key_names_program(a.text)) continue;
      unknown();
      if (k + 1 < args.size()) {
        std::string program = args[k + 1].text;
        if (program.starts_with("!")) program.erase(0, 1);
        line(program, depth + 1);
      }
      return;
    }
  }

  // A `-c key=value` setting: a key naming a program makes git unknown; its shell line is a line.
  void config_value(const std::string& text, bool from_env, int depth) {
    const std::size_t key_end = text.find('=');
    const std::string key = text.substr(0, key_end);
    if (!git_key_names_program(key)) return;
    unknown();
    if (!from_env && key_end != std::string::npos) {
      std::string program = text.substr(key_end + 1);
      if (program.starts_with("!")) program.erase(0, 1);
      line(program, depth + 1);
    }
  }

  // git commands that run a command given to them.
  void git_payloads(std::span<const ShellWord> rest, int depth) {
    const std::string& sub = rest[0].text;
    if (sub == "config") {
      git_config(rest.subspan(1), depth);
      return;
    }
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
        if (any_expands(rest.subspan(j))) hidden();
        return;
      }
      return;
    }
    // Options whose value is a shell line, by command; git takes unique abbreviations of them.
    std::string_view line_options;
    if (sub == "filter-branch") {
      line_options =
          "--env-filter --tree-filter --index-filter --parent-filter --msg-filter --commit-filter --tag-name-filter "
          "--setup";
    } else if (sub == "rebase") {
      line_options = "--exec -x";
    } else if (sub == "difftool") {
      line_options = "--extcmd -x";
    } else {
      return;
    }
    // Short options that take a value, for reading clusters ("-fx cmd", "-x'cmd'").
    const std::string_view value_letters = sub == "rebase" ? "sXCx" : sub == "difftool" ? "tx" : "";
    for (std::size_t k = 1; k < rest.size(); ++k) {
      const std::string& t = rest[k].text;
      if (t == "--") break;
      if (!t.starts_with("--") && t.size() >= 2 && t[0] == '-' && !value_letters.empty()) {
        for (std::size_t c = 1; c < t.size(); ++c) {
          if (t[c] == 'x') {
            if (c + 1 < t.size()) {
              line(t.substr(c + 1), depth + 1);
              if (rest[k].expands) hidden();
            } else if (k + 1 < rest.size()) {
              line(rest[k + 1].text, depth + 1);
              if (rest[k + 1].expands) hidden();
              ++k;
            } else {
              hidden();
            }
            break;
          }
          if (value_letters.find(t[c]) != std::string_view::npos) break;  // the rest is its value
        }
        continue;
      }
      const std::size_t eq = t.find('=');
      const std::string name = t.substr(0, eq);
      int matches = 0;
      for (std::string_view opt : base::split(line_options, " ")) {
        if (opt.starts_with("--") && name.starts_with("--") && name.size() >= 3 && opt.starts_with(name)) ++matches;
      }
      if (matches == 0) continue;
      if (matches > 1 && sub == "filter-branch") {
        unknown();  // an abbreviation of several
        continue;
      }
      if (eq != std::string::npos) {
        line(t.substr(eq + 1), depth + 1);
        if (rest[k].expands) hidden();
      } else if (k + 1 < rest.size()) {
        line(rest[k + 1].text, depth + 1);
        if (rest[k + 1].expands) hidden();
        ++k;
      } else {
        hidden();
      }
    }
  }
};

}  // namespace

std::string_view bash_program_name(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos || slash + 1 == word.size() ? word : word.substr(slash + 1);
}

namespace {

ShellCommandAnalysis analyze(const SettledCommand& command, const ShellSettling& settling, bool fed) {
  Walker walker;
  walker.settle_ = &settling;
  walker.functions_ = &settling.functions();
  walker.piped_ = command.piped;
  walker.fed_ = fed;
  walker.add(command.written);
  walker.command(command, 0);
  return std::move(walker.result);
}

}  // namespace

ShellCommandAnalysis bash_analyze_command(std::string_view simple_command) {
  ShellCommandAnalysis out;
  std::string_view text = base::trim_ws(simple_command);
  out.forms.push_back(std::string(text));
  // A piece of a compound command as a splitter cuts it ("then rm x", "do make", "fi"): the
  // command after its reserved words.
  for (;;) {
    bool cut = false;
    for (std::string_view word :
         {"then", "do", "else", "elif", "if", "while", "until", "{", "!", "time", "fi", "done", "}", "esac"}) {
      if (text == word) return out;
      if (text.starts_with(word) && text.size() > word.size() && is_space(text[word.size()])) {
        text = base::trim_ws(text.substr(word.size()));
        cut = true;
      }
    }
    if (!cut) break;
  }
  if (text.starts_with("for ") || text.starts_with("select ") || text.starts_with("case ")) return out;
  const ShellSettling settling(text, "");
  for (const SettledCommand& c : settling.commands()) {
    if (c.nested) continue;  // a substitution's command is a command of its own
    ShellCommandAnalysis one = analyze(c, settling, settling.feeds_input());
    for (std::string& f : one.forms) {
      if (std::find(out.forms.begin(), out.forms.end(), f) == out.forms.end()) out.forms.push_back(std::move(f));
    }
    for (ShellRun& r : one.runs) out.runs.push_back(std::move(r));
    for (ShellRedirection& r : one.redirections) out.redirections.push_back(std::move(r));
    for (ShellWord& v : one.assigned_values) out.assigned_values.push_back(std::move(v));
    out.defines_alias = out.defines_alias || one.defines_alias;
    out.any_program = out.any_program || one.any_program;
    out.hidden_program = out.hidden_program || one.hidden_program;
    out.words_judged = out.words_judged || one.words_judged;
    out.runs_make = out.runs_make || one.runs_make;
    out.may_run_make = out.may_run_make || one.may_run_make;
    out.make_syntax = out.make_syntax || one.make_syntax;
    out.unsettled_value = out.unsettled_value || one.unsettled_value;
  }
  if (settling.uncertain() || !settling.code().empty()) {
    out.any_program = true;
    if (std::find(out.forms.begin(), out.forms.end(), kUnknown) == out.forms.end()) out.forms.push_back(kUnknown);
  }
  return out;
}

ShellCommandAnalysis bash_analyze_command(const SettledCommand& command, const ShellSettling& line) {
  return analyze(command, line, line.feeds_input());
}

std::vector<std::string> bash_command_forms(std::string_view simple_command) {
  return bash_analyze_command(simple_command).forms;
}

ShellLineSubjects bash_line_subjects(std::string_view command_line, std::string_view working_dir) {
  ShellLineSubjects out;
  const ShellSettling settling(command_line, working_dir);
  out.uncertain = settling.uncertain();
  // A pipe into a function the line defines feeds every command of its body.
  bool fed = settling.feeds_input();
  for (const SettledCommand& c : settling.commands()) {
    fed = fed || (c.piped && !c.ways.empty() && !c.ways[0].empty() && settling.functions().contains(c.ways[0][0].text));
  }
  bool make_syntax = false;
  bool unsettled_value = false;
  std::vector<std::pair<bool, bool>> make_runs;  // of each part: may start make, runs make
  std::vector<bool> reads_environment;           // of each part: a program that may read any variable
  std::vector<ShellWord> environment;            // the values of the variables the line sets
  for (const SettledCommand& c : settling.commands()) {
    ShellCommandAnalysis analysis = analyze(c, settling, fed);
    make_syntax = make_syntax || analysis.make_syntax;
    unsettled_value = unsettled_value || analysis.unsettled_value;
    make_runs.emplace_back(analysis.may_run_make, analysis.runs_make);
    reads_environment.push_back(analysis.words_judged || analysis.runs_make);
    for (ShellWord& v : analysis.assigned_values) environment.push_back(std::move(v));
    out.parts.push_back(ShellLineSubjects::Part{c.written, std::move(analysis.forms), analysis.any_program});
  }
  // A program the analysis does not know may read a variable the line sets (exported, or already
  // in the environment) as a command, and so may a makefile: each value is judged as one of its
  // words.
  if (!environment.empty() || unsettled_value) {
    for (std::size_t i = 0; i < out.parts.size(); ++i) {
      if (!reads_environment[i]) continue;
      Walker judge;
      judge.settle_ = &settling;
      judge.state_ = settling.commands()[i].state.get();
      judge.folders_ = {settling.commands()[i].folder};
      // A variable set as the line runs may hold anything its words then spell.
      if (!judge.judge_environment(environment)) judge.unknown();
      auto& part = out.parts[i];
      part.any_program = part.any_program || judge.result.any_program;
      for (std::string& form : judge.result.forms) {
        if (std::find(part.forms.begin(), part.forms.end(), form) == part.forms.end())
          part.forms.push_back(std::move(form));
      }
    }
  }
  // A value holding make's syntax is code for whatever make the line starts; a value made as the
  // line runs may hold it, for the make the line runs itself.
  for (std::size_t i = 0; i < out.parts.size(); ++i) {
    auto& part = out.parts[i];
    if (!(make_syntax && make_runs[i].first) && !(unsettled_value && make_runs[i].second)) continue;
    part.any_program = true;
    if (std::find(part.forms.begin(), part.forms.end(), kUnknown) == part.forms.end()) part.forms.push_back(kUnknown);
  }
  // Code bash evaluates where the settling cannot follow it (a name in arithmetic, ${!x} ...): a
  // part of its own that could be any program.
  for (const SettledCode& c : settling.code()) {
    if (std::any_of(out.parts.begin(), out.parts.end(),
                    [&](const auto& p) { return p.written == c.written && p.any_program; })) {
      continue;
    }
    out.parts.push_back(ShellLineSubjects::Part{c.written, {c.written, kUnknown}, true});
  }
  // A line the parser cannot follow: one part, the whole line, any program.
  if (out.uncertain && out.parts.empty()) {
    const std::string whole(base::trim_ws(command_line));
    out.parts.push_back(ShellLineSubjects::Part{whole, {whole, kUnknown}, true});
  }
  return out;
}

}  // namespace tevra::permissions
