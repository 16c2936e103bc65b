#include "core/permissions/hook_command_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <span>

#include "core/base/strings.h"
#include "core/permissions/bash_table.h"
#include "core/permissions/bash_settle.h"
#include "core/permissions/bash_split.h"
#include "core/platform/model_path.h"
#include "core/platform/process.h"

namespace tevra::permissions {
namespace {

namespace fs = std::filesystem;

using Words = std::span<const ShellWord>;

// How a program that reads a program takes its options: those that take the next word (or the
// rest of the same word) as their value, those whose value is code (the program is then on the
// line, not in a file), those whose value is a file read as code, and those after which the
// program comes from standard input. An option not listed is a flag, except where `strict` says
// that any other option may take a value (then the next word counts as a script too).
struct OptionTable {
  std::span<const std::string_view> with_value;
  std::span<const std::string_view> code;
  std::span<const std::string_view> code_file;
  std::span<const std::string_view> folder;  // a folder of modules or libraries read as code
  bool strict = false;
};

constexpr std::array<std::string_view, 7> kShellValue{"-c", "-o", "+o", "-O", "+O", "--rcfile", "--init-file"};
constexpr std::array<std::string_view, 1> kShellCode{"-c"};
constexpr std::array<std::string_view, 2> kShellCodeFile{"--rcfile", "--init-file"};
constexpr std::array<std::string_view, 8> kFishValue{"-c", "--command", "-C", "--init-command",
                                                     "-p", "--profile", "-d", "--debug"};
constexpr std::array<std::string_view, 4> kFishCode{"-c", "--command", "-C", "--init-command"};

constexpr std::array<std::string_view, 5> kPythonValue{"-W", "-X", "--check-hash-based-pycs", "-c", "-m"};
constexpr std::array<std::string_view, 1> kPythonCode{"-c"};

constexpr std::array<std::string_view, 22> kNodeValue{"-e",
                                                      "--eval",
                                                      "-p",
                                                      "--print",
                                                      "-r",
                                                      "--require",
                                                      "--import",
                                                      "--loader",
                                                      "--experimental-loader",
                                                      "-C",
                                                      "--conditions",
                                                      "--env-file",
                                                      "--input-type",
                                                      "--title",
                                                      "--test-reporter",
                                                      "--test-reporter-destination",
                                                      "--test-name-pattern",
                                                      "--watch-path",
                                                      "--inspect-port",
                                                      "--redirect-warnings",
                                                      "--openssl-config",
                                                      "--icu-data-dir"};
constexpr std::array<std::string_view, 4> kNodeCode{"-e", "--eval", "-p", "--print"};
constexpr std::array<std::string_view, 7> kNodeCodeFile{
    "-r", "--require", "--import", "--loader", "--experimental-loader", "--env-file", "--openssl-config"};

constexpr std::array<std::string_view, 9> kPerlValue{"-e", "-E", "-I", "-M", "-m", "-x", "-d", "-F", "-C"};
constexpr std::array<std::string_view, 2> kPerlCode{"-e", "-E"};
constexpr std::array<std::string_view, 1> kPerlFolder{"-I"};

constexpr std::array<std::string_view, 8> kRubyValue{"-e", "-r", "-I", "-C", "-E", "-F", "-x", "--encoding"};
constexpr std::array<std::string_view, 1> kRubyCode{"-e"};
constexpr std::array<std::string_view, 1> kRubyCodeFile{"-r"};
constexpr std::array<std::string_view, 1> kRubyFolder{"-I"};

constexpr std::array<std::string_view, 9> kPhpValue{"-f", "-r", "-B", "-R", "-E", "-c", "-d", "-z", "-F"};
constexpr std::array<std::string_view, 4> kPhpCode{"-r", "-B", "-R", "-E"};
constexpr std::array<std::string_view, 4> kPhpCodeFile{"-f", "-c", "-z", "-F"};

constexpr std::array<std::string_view, 2> kLuaValue{"-e", "-l"};
constexpr std::array<std::string_view, 1> kLuaCodeFile{"-l"};

constexpr std::array<std::string_view, 2> kRValue{"-e", "--file"};
constexpr std::array<std::string_view, 1> kRCode{"-e"};
constexpr std::array<std::string_view, 1> kRCodeFile{"--file"};

constexpr std::array<std::string_view, 0> kNone{};

constexpr std::array<std::string_view, 8> kShells{"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "fish"};

// Programs that start the command after their options, with the options that take a value.
struct Wrapper {
  std::string_view name;
  std::span<const std::string_view> with_value;
  std::size_t operands = 0;  // words after the options before the command (timeout's duration)
};
constexpr std::array<std::string_view, 2> kExecValue{"-a", "--"};
constexpr std::array<std::string_view, 4> kNiceValue{"-n", "--adjustment", "-N", "--niceness"};
constexpr std::array<std::string_view, 4> kTimeoutValue{"-k", "--kill-after", "-s", "--signal"};
constexpr std::array<std::string_view, 6> kStdbufValue{"-i", "-o", "-e", "--input", "--output", "--error"};
constexpr std::array<std::string_view, 2> kTimeValue{"-f", "--format"};
constexpr std::array<std::string_view, 14> kXargsValue{
    "-a", "--arg-file", "-d", "--delimiter", "-E", "-e", "-I", "-i", "-L", "-l", "-n", "-P", "-s", "--max-args"};
constexpr std::array<std::string_view, 4> kFlockValue{"-w", "--timeout", "-E", "--conflict-exit-code"};
constexpr std::array<std::string_view, 6> kSudoValue{"-u", "-g", "-C", "-D", "-h", "-p"};
constexpr std::array<Wrapper, 14> kWrappers{{{"exec", kExecValue},
                                             {"command", kNone},
                                             {"builtin", kNone},
                                             {"nohup", kNone},
                                             {"nice", kNiceValue},
                                             {"timeout", kTimeoutValue, 1},
                                             {"time", kTimeValue},
                                             {"stdbuf", kStdbufValue},
                                             {"setsid", kNone},
                                             {"xargs", kXargsValue},
                                             {"flock", kFlockValue, 1},
                                             {"sudo", kSudoValue},
                                             {"doas", kSudoValue},
                                             {"chronic", kNone}}};

constexpr std::array<std::string_view, 14> kEnvValue{"-u",
                                                     "--unset",
                                                     "-C",
                                                     "--chdir",
                                                     "-S",
                                                     "--split-string",
                                                     "-P",
                                                     "--block-signal",
                                                     "--default-signal",
                                                     "--ignore-signal",
                                                     "-a",
                                                     "--argv0",
                                                     "-0",
                                                     "--null"};

constexpr std::array<std::string_view, 20> kKeywords{"if",    "then", "elif", "else", "fi",   "for",     "while",
                                                     "until", "do",   "done", "case", "esac", "select",  "in",
                                                     "{",     "}",    "!",    "[[",   "]]",   "function"};

// Variables whose value names files or folders a program reads as code, or holds options that do.
constexpr std::array<std::string_view, 2> kFileVariables{"BASH_ENV", "ENV"};
constexpr std::array<std::string_view, 9> kFolderVariables{"PYTHONPATH", "PYTHONHOME",      "PYTHONUSERBASE",
                                                           "NODE_PATH",  "PERL5LIB",        "PERLLIB",
                                                           "RUBYLIB",    "LD_LIBRARY_PATH", "LD_PRELOAD"};
constexpr std::array<std::string_view, 6> kCodeVariables{"NODE_OPTIONS",  "PERL5OPT", "RUBYOPT",
                                                         "PYTHONSTARTUP", "PERL5DB",  "JAVA_TOOL_OPTIONS"};

bool one_of(std::string_view word, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

// "python3.12" -> "python", "node18" -> "node", "gawk" -> "awk".
std::string family_of(std::string_view name) {
  for (std::string_view stem : {"python", "node", "ruby", "perl", "php", "lua", "pypy"}) {
    if (name.starts_with(stem) && std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size()), name.end(),
                                              [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
      return stem == "pypy" ? "python" : std::string(stem);
    }
  }
  if (name == "gawk" || name == "mawk" || name == "nawk" || name == "busybox-awk") return "awk";
  if (name == "gsed") return "sed";
  if (name == "gmake" || name == "bmake") return "make";
  if (name == "nodejs") return "node";
  return std::string(name);
}

bool unsettled(const ShellWord& w) { return w.expands || w.globs || w.braces; }

class HookWalk {
 public:
  HookWalk(fs::path home) : home_(std::move(home)) {
    const char* path = std::getenv("PATH");
    search_ = platform::with_command_path_dirs(path != nullptr ? std::optional<std::string_view>(path) : std::nullopt)
                  .value_or(path != nullptr ? std::string(path) : std::string());
  }

  HookCommandFiles out;

  void bash_environment(const fs::path& cwd) {
    // bash -c reads the file BASH_ENV names before the command.
    if (const char* env = std::getenv("BASH_ENV"); env != nullptr && *env != '\0') {
      ShellSettling settling(std::string("x=") + env, cwd.string());
      line_word_file(env, settling, cwd);
    }
  }

  void line(std::string_view text, const fs::path& cwd, int depth, const ShellSettling* outer = nullptr) {
    if (depth > 4) {
      unplaced(text);
      return;
    }
    std::optional<ShellSettling> own;
    const std::vector<std::string> start{cwd.string()};
    if (outer != nullptr) {
      own.emplace(text, *outer, start);
    } else {
      own.emplace(text, cwd.string());
    }
    const ShellSettling& settling = *own;
    const BashSplit split = bash_split_whole(text);
    if (split.uncertain) unplaced(text);
    for (const std::string& e : split.evaluating) unplaced(e);
    for (const std::string& simple : split.commands) {
      const ShellWords parsed = bash_shell_words(simple);
      std::vector<std::string> folders = settling.folders_of(simple);
      if (folders.empty()) folders.push_back(cwd.string());
      // A command of whole paths (and a program found on PATH) runs the same in any folder.
      const bool folder_free = parsed.redirections.empty() && !parsed.words.empty() &&
                               std::all_of(parsed.words.begin(), parsed.words.end(), [&](const ShellWord& w) {
                                 return !w.expands && !w.globs &&
                                        (w.text.starts_with("/") || w.text.starts_with("-") ||
                                         (&w == &parsed.words.front() && w.text.find('/') == std::string::npos));
                               });
      if (folder_free) std::replace(folders.begin(), folders.end(), std::string(), cwd.string());
      const bool piped = std::find(split.piped.begin(), split.piped.end(), simple) != split.piped.end();
      for (const std::string& folder : folders) {
        if (folder.empty()) {
          unplaced("cd in: " + simple);
          continue;
        }
        for (const std::vector<ShellWord>& way : settling.settle(parsed.words, std::span(&folder, 1))) {
          Command c{way, parsed.redirections, fs::path(folder), piped, &settling, &split, depth};
          command(c);
        }
      }
    }
  }

 private:
  struct Command {
    std::vector<ShellWord> words;
    std::vector<ShellRedirection> redirections;
    fs::path folder;
    bool piped = false;
    const ShellSettling* settling = nullptr;
    const BashSplit* split = nullptr;
    int depth = 0;
  };

  void unplaced(std::string_view word) {
    std::string w(word);
    if (std::find(out.unplaced.begin(), out.unplaced.end(), w) == out.unplaced.end()) out.unplaced.push_back(w);
  }

  void file(const fs::path& p) {
    if (std::find(out.files.begin(), out.files.end(), p) == out.files.end()) out.files.push_back(p);
  }

  fs::path place(std::string_view text, const fs::path& folder) const {
    const fs::path p{std::string(text)};
    return fs::path(platform::normalize_lexically((p.is_absolute() ? p : folder / p).string()));
  }

  // A settled word read as a file; an unsettled one cannot be placed.
  void word_file(const ShellWord& w, const fs::path& folder) {
    if (unsettled(w) || w.text.empty()) {
      unplaced(w.text.empty() ? std::string("an empty word") : w.text);
      return;
    }
    if (w.text == "-" || w.text.starts_with("/dev/stdin") || w.text.starts_with("/dev/fd/") ||
        w.text.starts_with("/proc/")) {
      unplaced(w.text);
      return;
    }
    file(place(w.text, folder));
  }

  // The files inline code names that are there (`exec(open('g.py').read())`, `require('./x')`):
  // each run of name characters holding a "/" or a "." that names a file, read as written and with
  // the extensions a loader adds.
  void code_files(std::string_view code, const fs::path& folder) {
    auto name_char = [](char ch) {
      return std::isalnum(static_cast<unsigned char>(ch)) != 0 ||
             std::string_view("._/~+-@").find(ch) != std::string_view::npos;
    };
    for (std::size_t i = 0; i < code.size();) {
      if (!name_char(code[i])) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < code.size() && name_char(code[j])) ++j;
      const std::string_view token = code.substr(i, j - i);
      i = j;
      if (token.find_first_of("./") == std::string_view::npos) continue;
      for (std::string_view extension :
           {"", ".py", ".js", ".cjs", ".mjs", ".rb", ".pl", ".pm", ".lua", ".php", ".tcl"}) {
        const fs::path p = place(std::string(token) + std::string(extension), folder);
        std::error_code ec;
        if (fs::is_regular_file(p, ec)) file(p);
      }
    }
  }

  void line_word_file(std::string_view text, const ShellSettling& settling, const fs::path& folder) {
    const ShellWords parsed = bash_shell_words("x " + std::string(text));
    if (parsed.words.size() != 2) {
      unplaced(text);
      return;
    }
    const std::string start = folder.string();
    const ShellWord one = settling.settle_one(parsed.words[1], std::span(&start, 1));
    word_file(one, folder);
  }

  // Where bash finds a program named without a folder: each PATH folder up to the one that holds
  // it (a file put in an earlier one would be found first), all of them when none does.
  void program_on_path(std::string_view name, const fs::path& folder, const std::string& search) {
    for (std::string_view dir : base::split(search, ":")) {
      const fs::path candidate = place(name, dir.empty() ? folder : place(dir, folder));
      file(candidate);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return;
    }
  }

  // The program word of a command at `i` (settled), found as bash finds it.
  void program_file(const ShellWord& w, const fs::path& folder, const std::string& search) {
    if (w.text.find('/') != std::string::npos) {
      word_file(w, folder);
    } else {
      program_on_path(w.text, folder, search);
    }
  }

  // Skips options of a table from `i`; returns the index of the first operand. Each value an
  // option takes is handed to `value` with the option.
  template <class OnValue>
  std::size_t skip_options(const std::vector<ShellWord>& words, std::size_t i,
                           std::span<const std::string_view> with_value, OnValue&& value) {
    while (i < words.size()) {
      const std::string& w = words[i].text;
      if (w == "--") return i + 1;
      if (w.size() < 2 || (w[0] != '-' && w[0] != '+')) return i;
      const std::size_t eq = w.find('=');
      if (w.starts_with("--") && eq != std::string::npos) {
        const std::string option = w.substr(0, eq);
        if (one_of(option, with_value)) value(option, ShellWord{w.substr(eq + 1), {}, false, words[i].expands});
        ++i;
        continue;
      }
      if (one_of(w, with_value)) {
        if (i + 1 < words.size()) value(w, words[i + 1]);
        i += 2;
        continue;
      }
      // A short option with its value in the same word ("-Wignore", "-rfoo").
      if (w[0] == '-' && w.size() > 2 && w[1] != '-' && one_of(w.substr(0, 2), with_value)) {
        ShellWord rest = words[i];
        rest.text = w.substr(2);
        value(w.substr(0, 2), rest);
        ++i;
        continue;
      }
      ++i;
    }
    return i;
  }

  void command(const Command& c) {
    std::string search = search_;
    std::size_t i = 0;
    const std::vector<ShellWord>& words = c.words;
    while (i < words.size() && is_env_assignment(words[i].text)) {
      assignment(words[i], c.folder, search);
      ++i;
    }
    run(c, i, search);
  }

  void assignment(const ShellWord& w, const fs::path& folder, std::string& search) {
    const std::size_t eq = w.text.find('=');
    const std::string name = w.text.substr(0, eq);
    const std::string value = w.text.substr(eq + 1);
    if (name == "PATH") {
      if (unsettled(w)) {
        unplaced(w.text);
      } else {
        search = value;
      }
    } else if (one_of(name, kFileVariables) && !value.empty()) {
      word_file(ShellWord{value, {}, false, w.expands}, folder);
    } else if (one_of(name, kFolderVariables)) {
      for (std::string_view piece : base::split(value, ":")) {
        if (!piece.empty()) word_file(ShellWord{std::string(piece), {}, false, w.expands}, folder);
      }
    } else if (one_of(name, kCodeVariables) && !value.empty()) {
      unplaced(w.text);
    }
  }

  void run(const Command& c, std::size_t i, std::string search) {
    const std::vector<ShellWord>& words = c.words;
    while (i < words.size() && one_of(words[i].text, kKeywords) && !unsettled(words[i])) {
      // The words of a case head, a for or select list and a [[ test are no commands.
      if (words[i].text == "case" || words[i].text == "for" || words[i].text == "select" || words[i].text == "[[") {
        return;
      }
      ++i;
    }
    if (i >= words.size()) return;
    const ShellWord& w = words[i];
    if (unsettled(w)) {
      unplaced(w.text);
      return;
    }
    const std::string_view program = w.text.find('/') == std::string::npos ? std::string_view(w.text)
                                                                           : bash_program_name(w.text);
    if (w.text == "." || w.text == "source") {
      if (i + 1 < words.size()) {
        if (words[i + 1].text.find('/') == std::string::npos && !unsettled(words[i + 1])) {
          program_on_path(words[i + 1].text, c.folder, search);
        }
        word_file(words[i + 1], c.folder);
      }
      return;
    }
    if (w.text == "eval") {
      std::string text;
      for (std::size_t j = i + 1; j < words.size(); ++j) {
        if (unsettled(words[j])) unplaced(words[j].text);
        text += (j > i + 1 ? " " : "") + words[j].text;
      }
      line(text, c.folder, c.depth + 1, c.settling);
      return;
    }
    if (program == "env") {
      run_env(c, i + 1, std::move(search));
      return;
    }
    for (const Wrapper& wrapper : kWrappers) {
      if (program != wrapper.name) continue;
      if (w.text.find('/') != std::string::npos || bash_builtin(program) == nullptr) program_file(w, c.folder, search);
      if (program == "command" && i + 1 < words.size() && words[i + 1].text.starts_with("-") &&
          words[i + 1].text.find_first_of("vV") != std::string::npos) {
        return;  // prints where a program is, runs nothing
      }
      std::size_t j = skip_options(words, i + 1, wrapper.with_value, [](std::string_view, const ShellWord&) {});
      j += wrapper.operands;
      run(c, j, std::move(search));
      return;
    }
    if (w.text.find('/') == std::string::npos && bash_builtin(program) != nullptr) return;
    program_file(w, c.folder, search);
    const std::string family = family_of(program);
    if (family == "fish") {
      interpreter(c, i, OptionTable{kFishValue, kFishCode, kNone, kNone}, true);
    } else if (one_of(family, kShells)) {
      interpreter(c, i, OptionTable{kShellValue, kShellCode, kShellCodeFile, kNone}, true);
    } else if (family == "python") {
      python(c, i);
    } else if (family == "node" || family == "deno" || family == "bun") {
      interpreter(c, i, OptionTable{kNodeValue, kNodeCode, kNodeCodeFile, kNone, true}, false);
    } else if (family == "perl") {
      interpreter(c, i, OptionTable{kPerlValue, kPerlCode, kNone, kPerlFolder, true}, false);
    } else if (family == "ruby") {
      interpreter(c, i, OptionTable{kRubyValue, kRubyCode, kRubyCodeFile, kRubyFolder, true}, false);
    } else if (family == "php") {
      interpreter(c, i, OptionTable{kPhpValue, kPhpCode, kPhpCodeFile, kNone, true}, false);
    } else if (family == "lua" || family == "luajit" || family == "tclsh" || family == "wish") {
      interpreter(c, i, OptionTable{kLuaValue, kNone, kLuaCodeFile, kNone, true}, false);
    } else if (family == "Rscript") {
      interpreter(c, i, OptionTable{kRValue, kRCode, kRCodeFile, kNone, true}, false);
    } else if (family == "awk" || family == "sed" || family == "jq") {
      program_files(c, i, family);
    } else if (family == "make") {
      make(c, i);
    } else if (family == "npm" || family == "pnpm" || family == "yarn" || family == "npx" || family == "bunx") {
      package_scripts(c, i, family);
    }
  }

  void run_env(const Command& c, std::size_t i, std::string search) {
    const std::vector<ShellWord>& words = c.words;
    program_on_path("env", c.folder, search);
    fs::path folder = c.folder;
    std::optional<ShellWord> split_string;
    i = skip_options(words, i, kEnvValue, [&](std::string_view option, const ShellWord& value) {
      if (option == "-C" || option == "--chdir") {
        if (unsettled(value)) {
          unplaced(value.text);
        } else {
          folder = place(value.text, folder);
        }
      } else if (option == "-S" || option == "--split-string") {
        split_string = value;
      }
    });
    Command rest = c;
    rest.folder = folder;
    rest.words.clear();
    if (split_string) {
      if (unsettled(*split_string)) unplaced(split_string->text);
      for (ShellWord& w : bash_shell_words(split_string->text).words) rest.words.push_back(std::move(w));
    }
    while (i < words.size() && is_env_assignment(words[i].text)) {
      assignment(words[i], folder, search);
      ++i;
    }
    rest.words.insert(rest.words.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
    // `env -S` may have brought options and assignments of its own.
    std::size_t j = 0;
    while (j < rest.words.size() && is_env_assignment(rest.words[j].text)) {
      assignment(rest.words[j], folder, search);
      ++j;
    }
    run(rest, j, std::move(search));
  }

  void redirection_file(const Command& c, const ShellRedirection& r) {
    const std::string start = c.folder.string();
    for (const ShellWord& w : c.settling->settle_each(r.target, std::span(&start, 1))) word_file(w, c.folder);
  }

  // Standard input holds the program: the files a `<` redirection opens, and where the command is
  // fed by a pipe, whatever the other commands of the line read.
  void program_from_input(const Command& c) {
    bool any = false;
    for (const ShellRedirection& r : c.redirections) {
      if (r.op == "<" || r.op == "<>") {
        redirection_file(c, r);
        any = true;
      } else if (r.op == "<<" || r.op == "<<-" || r.op == "<<<") {
        any = true;  // the code stands in the hook's own command
      }
    }
    if (!c.piped || any) return;
    // What the commands before it in the pipe print: files they read are the program.
    for (const std::string& other : c.split->commands) {
      const ShellWords parsed = bash_shell_words(other);
      if (parsed.words.empty()) continue;
      const std::string start = c.folder.string();
      for (const std::vector<ShellWord>& way : c.settling->settle(parsed.words, std::span(&start, 1))) {
        if (way.empty() || (way.front().text == c.words.front().text)) continue;
        if (unsettled(way.front())) unplaced(way.front().text);
        for (std::size_t j = 1; j < way.size(); ++j) {
          if (way[j].text.starts_with("-")) continue;
          if (unsettled(way[j])) {
            unplaced(way[j].text);
          } else {
            file(place(way[j].text, c.folder));
          }
        }
        for (const ShellRedirection& r : parsed.redirections) {
          if (r.op == "<" || r.op == "<>") redirection_file(c, r);
        }
      }
    }
  }

  void interpreter(const Command& c, std::size_t i, const OptionTable& table, bool shell) {
    const std::vector<ShellWord>& words = c.words;
    bool code_given = false;
    bool from_input = false;
    std::vector<const ShellWord*> maybe_scripts;  // values of options the table does not know
    std::size_t j = i + 1;
    while (j < words.size()) {
      const ShellWord& w = words[j];
      if (unsettled(w) && (w.text.starts_with("-") || w.text.starts_with("$"))) {
        unplaced(w.text);  // an option or a script: either may be
        ++j;
        continue;
      }
      const std::string& t = w.text;
      if (t == "--") {
        ++j;
        break;
      }
      if (t == "-" || t.size() < 2 || (t[0] != '-' && !(shell && t[0] == '+'))) break;
      std::string option = t;
      std::optional<ShellWord> value;
      std::size_t used = 1;
      const std::size_t eq = t.find('=');
      if (t.starts_with("--") && eq != std::string::npos) {
        option = t.substr(0, eq);
        value = ShellWord{t.substr(eq + 1), {}, false, w.expands};
      } else if (one_of(t, table.with_value)) {
        if (j + 1 < words.size()) value = words[j + 1];
        used = 2;
      } else if (!t.starts_with("--") && t.size() > 2) {
        // Flags together ("-uB", "-ec"), or one that takes the rest of the word ("-Wignore").
        for (std::size_t k = 1; k < t.size(); ++k) {
          const std::string letter{t[0], t[k]};
          if (!one_of(letter, table.with_value)) {
            if (shell && t[k] == 's') from_input = true;
            continue;
          }
          option = letter;
          if (k + 1 < t.size()) {
            value = ShellWord{t.substr(k + 1), {}, false, w.expands};
          } else {
            if (j + 1 < words.size()) value = words[j + 1];
            used = 2;
          }
          break;
        }
      } else if (shell && (t == "-s")) {
        from_input = true;
      } else if (shell && (t == "-i" || t == "-l" || t == "--login")) {
        login_files(t == "-i");
      } else if (table.strict && !one_of(t, table.with_value) && t.starts_with("-") && j + 1 < words.size() &&
                 !words[j + 1].text.starts_with("-")) {
        maybe_scripts.push_back(&words[j + 1]);
      }
      if (value) {
        if (one_of(option, table.code)) {
          code_given = true;
          if (shell) line(value->text, c.folder, c.depth + 1, c.settling);
          if (unsettled(*value)) unplaced(value->text);
          if (!shell) code_files(value->text, c.folder);
          // A shell's -c ends its options; the words after it are arguments.
          if (shell) return;
        } else if (one_of(option, table.code_file) || one_of(option, table.folder)) {
          word_file(*value, c.folder);
        }
      }
      j += used;
    }
    for (const ShellWord* maybe : maybe_scripts) word_file(*maybe, c.folder);
    if (code_given) return;
    if (j >= words.size() || from_input || words[j].text == "-" || words[j].text.starts_with("/dev/stdin")) {
      if (j < words.size() && words[j].text.starts_with("/dev/")) unplaced(words[j].text);
      program_from_input(c);
      return;
    }
    word_file(words[j], c.folder);
    (void)i;
  }

  // python's -m runs a module, found first in the working folder.
  void python(const Command& c, std::size_t i) {
    const std::vector<ShellWord>& words = c.words;
    for (std::size_t j = i + 1; j < words.size(); ++j) {
      const std::string& t = words[j].text;
      if (t == "-m" && j + 1 < words.size()) {
        const ShellWord& module = words[j + 1];
        if (unsettled(module)) {
          unplaced(module.text);
          return;
        }
        std::string path = module.text;
        std::replace(path.begin(), path.end(), '.', '/');
        file(place(path + ".py", c.folder));
        file(place(path, c.folder));
        const std::string top = path.substr(0, path.find('/'));
        file(place(top + ".py", c.folder));
        file(place(top, c.folder));
        return;
      }
      if (!t.starts_with("-") || t == "-" || t == "--") break;
    }
    interpreter(c, i, OptionTable{kPythonValue, kPythonCode, kNone, kNone}, false);
  }

  void login_files(bool interactive) {
    for (std::string_view f : {".bashrc", ".bash_profile", ".bash_login", ".profile", ".zshrc", ".zshenv"}) {
      file(home_ / f);
    }
    if (!interactive) file("/etc/profile");
  }

  // awk, sed and jq read their program from -f files, else from their first operand (on the line).
  void program_files(const Command& c, std::size_t i, const std::string& family) {
    static constexpr std::array<std::string_view, 9> kAwkValue{
        "-f", "--file", "-v", "--assign", "-F", "--field-separator", "-i", "--include", "-E"};
    static constexpr std::array<std::string_view, 6> kAwkFile{"-f", "--file", "-i", "--include", "-E", "--exec"};
    static constexpr std::array<std::string_view, 5> kSedValue{"-f", "--file", "-e", "--expression", "-l"};
    static constexpr std::array<std::string_view, 2> kSedFile{"-f", "--file"};
    static constexpr std::array<std::string_view, 11> kJqValue{"-f",        "--from-file", "-L",        "--arg",
                                                               "--argjson", "--slurpfile", "--rawfile", "--indent",
                                                               "--seq",     "--args",      "--jsonargs"};
    static constexpr std::array<std::string_view, 3> kJqFile{"-f", "--from-file", "-L"};
    std::span<const std::string_view> value = kJqValue;
    std::span<const std::string_view> files = kJqFile;
    if (family == "awk") {
      value = kAwkValue;
      files = kAwkFile;
    } else if (family == "sed") {
      value = kSedValue;
      files = kSedFile;
    } else {
      file(home_ / ".jq");
    }
    skip_options(c.words, i + 1, value, [&](std::string_view option, const ShellWord& v) {
      if (one_of(option, files)) word_file(v, c.folder);
    });
  }

  void make(const Command& c, std::size_t i) {
    static constexpr std::array<std::string_view, 14> kMakeValue{
        "-f", "--file", "--makefile", "-C", "--directory", "-I",        "--include-dir",
        "-j", "-l",     "-o",         "-W", "--eval",      "--what-if", "--old-file"};
    fs::path folder = c.folder;
    bool named = false;
    std::vector<ShellWord> makefiles;
    skip_options(c.words, i + 1, kMakeValue, [&](std::string_view option, const ShellWord& v) {
      if (option == "-f" || option == "--file" || option == "--makefile") {
        makefiles.push_back(v);
        named = true;
      } else if (option == "-C" || option == "--directory") {
        if (unsettled(v)) {
          unplaced(v.text);
        } else {
          folder = place(v.text, folder);
        }
      } else if (option == "-I" || option == "--include-dir") {
        word_file(v, folder);
      } else if (option == "--eval" && unsettled(v)) {
        unplaced(v.text);
      }
    });
    for (const ShellWord& m : makefiles) word_file(m, folder);
    if (!named) {
      for (std::string_view name : {"GNUmakefile", "makefile", "Makefile"}) file(folder / name);
    }
  }

  // npm and its kin run the scripts of the package's manifest, and npx the programs of its
  // node_modules/.bin.
  void package_scripts(const Command& c, std::size_t i, const std::string& family) {
    file(place("package.json", c.folder));
    const std::vector<ShellWord>& words = c.words;
    std::size_t j = i + 1;
    while (j < words.size() && words[j].text.starts_with("-")) ++j;
    const bool runs_bin = family == "npx" || family == "bunx" ||
                          (j < words.size() && (words[j].text == "exec" || words[j].text == "dlx" ||
                                                (family == "yarn" && words[j].text != "run")));
    if (family != "npx" && family != "bunx" && j < words.size()) ++j;
    while (j < words.size() && words[j].text.starts_with("-")) ++j;
    if (runs_bin && j < words.size()) {
      if (unsettled(words[j])) {
        unplaced(words[j].text);
      } else {
        file(place("node_modules/.bin/" + words[j].text, c.folder));
      }
    }
  }

  fs::path home_;
  std::string search_;
};

}  // namespace

HookCommandFiles hook_command_files(std::string_view command, const fs::path& cwd, const fs::path& home) {
  HookWalk walk(home);
  walk.bash_environment(cwd);
  walk.line(command, cwd, 0);
  return std::move(walk.out);
}

}  // namespace tevra::permissions
