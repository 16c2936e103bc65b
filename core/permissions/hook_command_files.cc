#include "core/permissions/hook_command_files.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <span>

#include "core/base/strings.h"
#include "core/permissions/bash_table.h"
#include "core/permissions/bash_settle.h"
#include "core/permissions/bash_split.h"
#include "core/permissions/path_check.h"
#include "core/permissions/rule_meaning.h"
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
  // Options whose value, when given, is the rest of their own word and never the next word
  // (perl's `-x[dir]`, `-Mmodule`; ruby's `-x[dir]`, `-Fpattern`).
  std::span<const std::string_view> attached = {};
  // Options whose value is the folder the program is then looked up in (ruby's `-C dir`, `-xdir`).
  std::span<const std::string_view> chdir = {};
  // What the interpreter adds to a name it loads (`node g/guard` runs g/guard.js).
  std::span<const std::string_view> extensions = {};
  // How a name without a folder given to a `code_file` option is found: as a file in the working
  // folder, as a package in `node_modules` (node's -r), or on the interpreter's own library path
  // (ruby's -r, lua's -l), which is its own.
  enum class Bare : std::uint8_t { kFile, kPackage, kLibraryPath };
  Bare bare = Bare::kFile;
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

// perl reads the next word only for -e, -E and -I; -x, -M, -F and the like take the rest of their
// own word, and `perl -x g/guard.txt` runs g/guard.txt.
constexpr std::array<std::string_view, 3> kPerlValue{"-e", "-E", "-I"};
constexpr std::array<std::string_view, 2> kPerlCode{"-e", "-E"};
constexpr std::array<std::string_view, 1> kPerlFolder{"-I"};
constexpr std::array<std::string_view, 6> kPerlAttached{"-x", "-i", "-F", "-M", "-m", "-V"};

constexpr std::array<std::string_view, 7> kRubyValue{"-e", "-r", "-I", "-C", "-E", "--encoding", "--chdir"};
constexpr std::array<std::string_view, 1> kRubyCode{"-e"};
constexpr std::array<std::string_view, 1> kRubyCodeFile{"-r"};
constexpr std::array<std::string_view, 1> kRubyFolder{"-I"};
constexpr std::array<std::string_view, 7> kRubyAttached{"-x", "-F", "-K", "-i", "-W", "-T", "-0"};
constexpr std::array<std::string_view, 3> kRubyChdir{"-C", "--chdir", "-x"};

// What each loader adds to a name it is given.
constexpr std::array<std::string_view, 10> kNodeExtensions{".js", ".cjs", ".mjs", ".json", ".node",
                                                           ".ts", ".mts", ".cts", ".jsx",  ".tsx"};
constexpr std::array<std::string_view, 6> kPythonExtensions{".py", ".pyc", ".pyw", ".pyz", ".so", ".abi3.so"};
constexpr std::array<std::string_view, 4> kRubyExtensions{".rb", ".so", ".o", ".bundle"};
constexpr std::array<std::string_view, 2> kPerlExtensions{".pl", ".pm"};
constexpr std::array<std::string_view, 2> kPhpExtensions{".php", ".phar"};
constexpr std::array<std::string_view, 3> kLuaExtensions{".lua", ".so", ".tcl"};
constexpr std::array<std::string_view, 2> kRExtensions{".R", ".r"};
constexpr std::array<std::string_view, 1> kAwkExtensions{".awk"};

// The hooks git runs by name from its hooks folder.
constexpr std::array<std::string_view, 28> kGitHookNames{
    "applypatch-msg",     "pre-applypatch",     "post-applypatch",       "pre-commit",       "pre-merge-commit",
    "prepare-commit-msg", "commit-msg",         "post-commit",           "pre-rebase",       "post-checkout",
    "post-merge",         "pre-push",           "pre-receive",           "update",           "proc-receive",
    "post-receive",       "post-update",        "reference-transaction", "push-to-checkout", "pre-auto-gc",
    "post-rewrite",       "sendemail-validate", "fsmonitor-watchman",    "p4-changelist",    "p4-prepare-changelist",
    "p4-post-changelist", "p4-pre-submit",      "post-index-change"};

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
  if (name == "nodejs" || name == "tsx" || name == "ts-node" || name == "ts-node-esm") return "node";
  return std::string(name);
}

bool unsettled(const ShellWord& w) { return w.expands || w.globs || w.braces; }

class HookWalk {
 public:
  HookWalk(const fs::path& base, fs::path home) : home_(std::move(home)) {
    const char* path = std::getenv("PATH");
    search_ = platform::with_command_path_dirs(path != nullptr ? std::optional<std::string_view>(path) : std::nullopt)
                  .value_or(path != nullptr ? std::string(path) : std::string());
    // Folders never obeyed whole, nor any folder above one: the hook's own folder (the project),
    // the home and the settings folders, which hold what the session works on and writes.
    base_ = platform::normalize_lexically(base.string());
    holds_.push_back(base_);
    holds_.push_back(platform::normalize_lexically(home_.string()));
    for (const std::string& f : user_settings_folders()) holds_.push_back(f);
    // The shared scratch folders: everything a build or a test writes passes there.
    for (std::string_view scratch : {"/tmp", "/var/tmp", "/dev/shm"}) holds_.emplace_back(scratch);
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp == '/') {
      holds_.push_back(platform::normalize_lexically(tmp));
    }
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

  // A settled word read as a file, or as the start of one's name; an unsettled one cannot be
  // placed.
  void word_file(const ShellWord& w, const fs::path& folder, std::span<const std::string_view> extensions = {}) {
    if (unsettled(w) || w.text.empty()) {
      unplaced(w.text.empty() ? std::string("an empty word") : w.text);
      return;
    }
    if (w.text == "-" || w.text.starts_with("/dev/stdin") || w.text.starts_with("/dev/fd/") ||
        w.text.starts_with("/proc/")) {
      unplaced(w.text);
      return;
    }
    loaded(place(w.text, folder), extensions);
  }

  // Whether the folder may be obeyed whole: it is none of the folders a session works in or writes
  // (the project, the home, the settings and scratch folders), nor above one, and it lies below the
  // hook's folder or the home, or elsewhere where we may write but the system's own folders.
  bool whole_folder(const fs::path& folder) const {
    const std::string f = platform::normalize_lexically(folder.string());
    for (const std::string& held : holds_) {
      if (below_folder(held, f)) return false;
    }
    if (below_folder(f, base_) || below_folder(f, platform::normalize_lexically(home_.string()))) return true;
    for (std::string_view system : {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/opt",
                                    "/var", "/snap", "/nix", "/proc", "/sys", "/dev", "/boot", "/run"}) {
      if (below_folder(f, system)) return false;
    }
    return ::access(f.c_str(), W_OK) == 0;
  }

  // A file a program loads by this name is found by where it lies, not by how the word spells it:
  // the folder it lies in is obeyed whole (what a loader finds beside it by adding an extension,
  // what the script itself reads there). In a folder that cannot be obeyed whole (the project's
  // own, the home, one outside both), the name itself (a folder of that name whole), each name a
  // loader makes of it by adding an extension, and what lies there already under the name and a
  // suffix.
  void loaded(const fs::path& p, std::span<const std::string_view> extensions) {
    const fs::path folder = p.parent_path();
    if (!folder.empty() && whole_folder(folder)) {
      file(folder);
      return;
    }
    file(p);
    if (extensions.empty()) return;
    for (std::string_view extension : extensions) file(fs::path(p.string() + std::string(extension)));
    for (const std::string& suffix : cpython_suffixes()) file(fs::path(p.string() + suffix));
    if (std::find(extensions.begin(), extensions.end(), ".py") != extensions.end()) file(folder / "__pycache__");
    std::error_code ec;
    const std::string stem = p.filename().string() + ".";
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with(stem)) file(it->path());
    }
  }

  // The names CPython gives extension modules on this machine (".cpython-311-x86_64-linux-gnu.so").
  static const std::vector<std::string>& cpython_suffixes() {
    static const std::vector<std::string> suffixes = [] {
      std::vector<std::string> out;
      struct utsname u {};
      if (::uname(&u) != 0) return out;
      const std::string machine = u.machine;
      for (int minor = 6; minor <= 16; ++minor) {
        out.push_back(".cpython-3" + std::to_string(minor) + "-" + machine + "-linux-gnu.so");
      }
      return out;
    }();
    return suffixes;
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
        if (fs::is_regular_file(p, ec)) loaded(p, {});
      }
      // A dotted module (`import g.guard`) found as a file or a package below the folder.
      if (token.find('/') == std::string_view::npos && !token.starts_with('.')) {
        std::string path(token);
        std::replace(path.begin(), path.end(), '.', '/');
        const fs::path p = place(path, folder);
        std::error_code ec;
        if (fs::is_directory(p, ec) || fs::is_regular_file(p.string() + ".py", ec)) loaded(p, kPythonExtensions);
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
      // `deno run x.ts`, `bun run x.ts`: the script follows the subcommand.
      if (family != "node" && i + 1 < words.size() && (words[i + 1].text == "run" || words[i + 1].text == "test")) {
        ++i;
      }
      interpreter(
          c, i,
          OptionTable{
              kNodeValue, kNodeCode, kNodeCodeFile, kNone, true, {}, {}, kNodeExtensions, OptionTable::Bare::kPackage},
          false);
    } else if (family == "perl") {
      interpreter(c, i,
                  OptionTable{kPerlValue, kPerlCode, kNone, kPerlFolder, true, kPerlAttached, {}, kPerlExtensions},
                  false);
    } else if (family == "ruby") {
      interpreter(c, i,
                  OptionTable{kRubyValue, kRubyCode, kRubyCodeFile, kRubyFolder, true, kRubyAttached, kRubyChdir,
                              kRubyExtensions, OptionTable::Bare::kLibraryPath},
                  false);
    } else if (family == "php") {
      interpreter(c, i, OptionTable{kPhpValue, kPhpCode, kPhpCodeFile, kNone, true, {}, {}, kPhpExtensions}, false);
    } else if (family == "lua" || family == "luajit" || family == "tclsh" || family == "wish") {
      interpreter(
          c, i,
          OptionTable{
              kLuaValue, kNone, kLuaCodeFile, kNone, true, {}, {}, kLuaExtensions, OptionTable::Bare::kLibraryPath},
          false);
    } else if (family == "Rscript") {
      interpreter(c, i, OptionTable{kRValue, kRCode, kRCodeFile, kNone, true, {}, {}, kRExtensions}, false);
    } else if (family == "awk" || family == "sed" || family == "jq") {
      program_files(c, i, family);
    } else if (family == "make") {
      make(c, i);
    } else if (family == "npm" || family == "pnpm" || family == "yarn" || family == "npx" || family == "bunx") {
      package_scripts(c, i, family);
    } else if (family == "git") {
      git(c, i);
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
          word_file(way[j], c.folder);
        }
        for (const ShellRedirection& r : parsed.redirections) {
          if (r.op == "<" || r.op == "<>") redirection_file(c, r);
        }
      }
    }
  }

  void interpreter(const Command& c, std::size_t i, const OptionTable& table, bool shell) {
    const std::vector<ShellWord>& words = c.words;
    fs::path folder = c.folder;  // where the program is looked up (ruby -C moves it)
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
      } else if (one_of(t, table.attached)) {
        // Given without its value, which would stand in its own word.
      } else if (!t.starts_with("--") && t.size() > 2) {
        // Flags together ("-uB", "-ec"), or one that takes the rest of the word ("-Wignore").
        for (std::size_t k = 1; k < t.size(); ++k) {
          const std::string letter{t[0], t[k]};
          if (one_of(letter, table.attached)) {
            option = letter;
            if (k + 1 < t.size()) value = ShellWord{t.substr(k + 1), {}, false, w.expands};
            break;
          }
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
        } else if (one_of(option, table.code_file)) {
          module_file(*value, c.folder, table);
        } else if (one_of(option, table.folder)) {
          word_file(*value, c.folder);
        }
        if (one_of(option, table.chdir)) {
          if (unsettled(*value)) {
            unplaced(value->text);
          } else if (!value->text.empty()) {
            folder = place(value->text, folder);
          }
        }
      }
      j += used;
    }
    for (const ShellWord* maybe : maybe_scripts) word_file(*maybe, folder, table.extensions);
    if (code_given) return;
    if (j >= words.size() || from_input || words[j].text == "-" || words[j].text.starts_with("/dev/stdin")) {
      if (j < words.size() && words[j].text.starts_with("/dev/")) unplaced(words[j].text);
      program_from_input(c);
      return;
    }
    // The script a command of the line itself hands its interpreter, named by a plain word (none
    // that an option of unknown kind may have taken as its value).
    if (c.depth == 0 && maybe_scripts.empty() && !unsettled(words[j]) && !words[j].tilde && !words[j].text.empty()) {
      out.scripts.push_back(HookCommandFiles::Script{words[i].text,
                                                     words[j].text,
                                                     place(words[j].text, folder),
                                                     {table.extensions.begin(), table.extensions.end()},
                                                     shell || table.strict});
    }
    word_file(words[j], folder, table.extensions);
  }

  // A module an option has the interpreter load before its program (`node -r ./g/pre`, `ruby
  // -r./g/gg`): a path, found with the loader's extensions; node's bare name is a package, found in
  // `node_modules` of the folder and of every folder above it.
  void module_file(const ShellWord& value, const fs::path& folder, const OptionTable& table) {
    const std::string& t = value.text;
    const bool bare = !unsettled(value) && !t.empty() && t.find('/') == std::string::npos && !t.starts_with(".");
    if (bare && table.bare == OptionTable::Bare::kPackage) {
      for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
        file(at / "node_modules" / t);
        if (at == at.parent_path()) break;
      }
      return;
    }
    if (bare && table.bare == OptionTable::Bare::kLibraryPath) return;
    word_file(value, folder, table.extensions);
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
        loaded(place(path, c.folder), kPythonExtensions);
        const std::string top = path.substr(0, path.find('/'));
        loaded(place(top, c.folder), kPythonExtensions);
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
      const bool include = family == "awk" && (option == "-i" || option == "--include");
      if (one_of(option, files))
        word_file(v, c.folder,
                  include ? std::span<const std::string_view>(kAwkExtensions) : std::span<const std::string_view>());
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
      ShellWord bin = words[j];
      bin.text = "node_modules/.bin/" + bin.text;
      word_file(bin, c.folder);
      // What the program reads as its own program (`npx tsx g/guard.ts`), as if it were named alone.
      if (!unsettled(words[j])) run(c, j, search_);
    }
  }

  // git runs the hooks of its hooks folder (`git -C g hook run guard`, and a commit its own), and
  // its settings files can name that folder and programs: the folder is obeyed whole, the settings
  // files (and the files they include) as they are.
  void git(const Command& c, std::size_t i) {
    const std::vector<ShellWord>& words = c.words;
    fs::path folder = c.folder;
    std::optional<fs::path> git_dir;
    std::optional<std::string> hook;
    std::size_t j = i + 1;
    auto value = [&](std::string_view option) -> std::optional<ShellWord> {
      const std::string& t = words[j].text;
      if (t == option && j + 1 < words.size()) return words[++j];
      if (t.starts_with(std::string(option) + "=")) {
        ShellWord w = words[j];
        w.text = t.substr(option.size() + 1);
        return w;
      }
      return std::nullopt;
    };
    auto settled = [&](const ShellWord& w) {
      if (unsettled(w)) unplaced(w.text);
      return !unsettled(w);
    };
    for (; j < words.size() && words[j].text.starts_with("-"); ++j) {
      if (auto dir = value("-C")) {
        if (settled(*dir) && !dir->text.empty()) folder = place(dir->text, folder);
      } else if (auto dir = value("--git-dir")) {
        if (settled(*dir)) git_dir = place(dir->text, folder);
      } else if (auto exec = value("--exec-path")) {
        word_file(*exec, folder);
      } else if (auto setting = value("-c")) {
        const std::size_t eq = setting->text.find('=');
        if (eq != std::string::npos && base::ascii_iequals(setting->text.substr(0, eq), "core.hooksPath")) {
          ShellWord path = *setting;
          path.text = setting->text.substr(eq + 1);
          word_file(path, folder);
        }
      } else if (auto named = value("--config-env")) {
        // A setting whose value only the environment holds, core.hooksPath as well.
        unplaced("--config-env=" + named->text);
      } else if (value("--work-tree") || value("--namespace") || value("--super-prefix")) {
        // Options with a value that names nothing git runs.
      }
    }
    if (j + 2 < words.size() && words[j].text == "hook" && words[j + 1].text == "run") {
      std::size_t k = j + 2;
      while (k < words.size() && words[k].text.starts_with("-")) ++k;
      if (k < words.size() && settled(words[k])) hook = words[k].text;
    }
    git_places(folder, git_dir, hook.value_or(std::string()));
  }

  // The repository's git folder and the folder its work tree starts at, found from `folder` up;
  // the common folder for a linked work tree.
  struct GitFolders {
    fs::path git_dir;
    fs::path common;
    fs::path top;
  };
  static std::optional<GitFolders> find_git(const fs::path& folder, const std::optional<fs::path>& explicit_dir) {
    GitFolders g;
    if (explicit_dir) {
      g.git_dir = *explicit_dir;
      g.top = folder;
    } else {
      for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
        const fs::path dot = at / ".git";
        struct stat st {};
        if (::stat(dot.c_str(), &st) == 0) {
          g.top = at;
          if (S_ISDIR(st.st_mode)) {
            g.git_dir = dot;
          } else {
            std::ifstream in(dot);
            std::string line;
            std::getline(in, line);
            if (!line.starts_with("gitdir:")) return std::nullopt;
            const fs::path named(std::string(base::trim_ws(std::string_view(line).substr(7))));
            g.git_dir = named.is_absolute() ? named : at / named;
          }
          break;
        }
        if (at == at.parent_path()) break;
      }
      if (g.git_dir.empty()) return std::nullopt;
    }
    g.common = g.git_dir;
    std::ifstream common(g.git_dir / "commondir");
    std::string line;
    if (common && std::getline(common, line) && !base::trim_ws(line).empty()) {
      const fs::path named(std::string(base::trim_ws(line)));
      g.common = named.is_absolute() ? named : g.git_dir / named;
    }
    return g;
  }

  // One settings file of git's: obeyed as it is, with the files it includes; the last
  // `core.hooksPath` it sets, taken from the folder the file lies in for an included file's path.
  void git_settings(const fs::path& path, std::optional<std::string>& hooks_path, int depth) {
    file(fs::path(platform::normalize_lexically(path.string())));
    std::ifstream in(path);
    if (!in || depth > 4) return;
    std::string section;
    for (std::string raw; std::getline(in, raw);) {
      std::string_view line = base::trim_ws(raw);
      if (line.empty() || line.front() == '#' || line.front() == ';') continue;
      if (line.front() == '[') {
        const std::size_t close = line.find(']');
        section = base::ascii_lowercase(line.substr(1, close == std::string_view::npos ? 0 : close - 1));
        line = close == std::string_view::npos ? std::string_view() : base::trim_ws(line.substr(close + 1));
        if (line.empty()) continue;
      }
      const std::size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string key = base::ascii_lowercase(base::trim_ws(line.substr(0, eq)));
      std::string v(base::trim_ws(line.substr(eq + 1)));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (v.starts_with("~/")) v = (home_ / v.substr(2)).string();
      const bool include = section == "include" || section.starts_with("includeif");
      if (include && key == "path" && !v.empty()) {
        const fs::path named(v);
        git_settings(named.is_absolute() ? named : path.parent_path() / named, hooks_path, depth + 1);
      } else if (section == "core" && key == "hookspath") {
        hooks_path = v;
      }
    }
  }

  void git_places(const fs::path& folder, const std::optional<fs::path>& explicit_dir, const std::string& hook) {
    std::optional<std::string> hooks_path;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const fs::path user_config = xdg != nullptr && *xdg != '\0' ? fs::path(xdg) : home_ / ".config";
    for (const fs::path& global : {fs::path("/etc/gitconfig"), user_config / "git" / "config", home_ / ".gitconfig"}) {
      git_settings(global, hooks_path, 0);
    }
    const std::optional<GitFolders> g = find_git(folder, explicit_dir);
    if (g) {
      git_settings(g->common / "config", hooks_path, 0);
      git_settings(g->git_dir / "config.worktree", hooks_path, 0);
    }
    fs::path hooks;
    if (hooks_path && !hooks_path->empty()) {
      const fs::path named(*hooks_path);
      hooks = named.is_absolute() ? named : (g ? g->top : folder) / named;
    } else if (g) {
      hooks = g->common / "hooks";
    } else {
      return;
    }
    hooks = fs::path(platform::normalize_lexically(hooks.string()));
    const bool inside_git = g && below_folder(hooks.string(), platform::normalize_lexically(g->git_dir.string()));
    if (inside_git || whole_folder(hooks)) {
      file(hooks);
      return;
    }
    // A hooks folder the session works in (`core.hooksPath=.`): the hooks by their names.
    for (std::string_view name : kGitHookNames) file(hooks / name);
    if (!hook.empty()) file(hooks / hook);
  }

  fs::path home_;
  std::string base_;
  std::vector<std::string> holds_;
  std::string search_;
};

// Why a file named as the program (by a path) cannot be started: not there, a folder, no regular
// file, not executable, or a `#!` line naming an interpreter that is not there or cannot run.
std::optional<std::string> program_file_fault(const std::string& word, const fs::path& path) {
  const std::string shown = "the program `" + visible_rule_text(word) + "`";
  constexpr std::string_view kNever = ", so the hook never starts";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return shown + " does not exist" + std::string(kNever);
  if (S_ISDIR(st.st_mode)) return shown + " is a folder" + std::string(kNever);
  if (!S_ISREG(st.st_mode)) return shown + " is no regular file" + std::string(kNever);
  if (::access(path.c_str(), X_OK) != 0) return shown + " is not executable" + std::string(kNever);
  std::ifstream in(path, std::ios::binary);
  std::string head(256, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  if (!head.starts_with("#!")) return std::nullopt;  // a binary, or a script bash runs itself
  const std::size_t start = head.find_first_not_of(" \t", 2);
  if (start == std::string::npos || head[start] != '/') return std::nullopt;
  const std::size_t end = head.find_first_of(" \t\r\n", start);
  if (end == std::string::npos) return std::nullopt;  // a line longer than what we read
  const std::string interpreter = head.substr(start, end - start);
  struct stat ist {};
  if (::stat(interpreter.c_str(), &ist) != 0 || S_ISDIR(ist.st_mode) || ::access(interpreter.c_str(), X_OK) != 0) {
    return shown + " names `" + visible_rule_text(interpreter) + "` on its `#!` line, which is no program there" +
           std::string(kNever);
  }
  return std::nullopt;
}

// bash -c reads BASH_ENV first, which may define the name as a function; so may the environment.
bool maybe_function(const std::string& name) {
  const char* bash_env = std::getenv("BASH_ENV");
  return (bash_env != nullptr && *bash_env != '\0') || std::getenv(("BASH_FUNC_" + name + "%%").c_str()) != nullptr;
}

// Whether a hook's PATH (the plugins' bin folders ahead of pavix's own) holds an executable file
// of this name, as bash looks for it.
bool on_search_path(const std::string& name, const fs::path& cwd, std::span<const fs::path> program_dirs) {
  for (const fs::path& dir : program_dirs) {
    struct stat st {};
    const fs::path candidate = dir / name;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
  }
  const char* path = std::getenv("PATH");
  const std::string search = platform::with_command_path_dirs(path != nullptr ? std::optional<std::string_view>(path)
                                                                              : std::nullopt)
                                 .value_or(path != nullptr ? std::string(path) : std::string());
  for (std::string_view dir : base::split(search, ":")) {
    const fs::path candidate = (dir.empty() ? cwd : fs::path(std::string(dir))) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> hook_command_start_fault(std::string_view command, const fs::path& cwd, const fs::path& home,
                                                    std::span<const fs::path> program_dirs) {
  // Only blank lines and comments: bash runs nothing and ends with 0.
  const std::vector<std::string_view> lines = base::split(command, "\n");
  const bool comment_only = std::all_of(lines.begin(), lines.end(), [](std::string_view l) {
    const std::string_view t = base::trim_ws(l);
    return t.empty() || t.starts_with('#');
  });
  if (comment_only) {
    if (base::trim_ws(command).empty()) return std::nullopt;  // named as an empty command
    return std::string("the command is only a comment, so the hook runs nothing");
  }
  const BashSplit split = bash_split_whole(command);
  if (split.uncertain || !split.evaluating.empty() || split.commands.size() != 1) return std::nullopt;
  const std::vector<ShellWord> words = bash_shell_words(split.commands.front()).words;
  std::size_t i = 0;
  bool path_set = false;
  for (; i < words.size() && is_env_assignment(words[i].text); ++i) {
    if (words[i].text.starts_with("PATH=")) path_set = true;
  }
  if (i >= words.size()) return std::nullopt;
  const ShellWord& first = words[i];
  if (unsettled(first) || first.tilde || first.text.empty() || one_of(first.text, kKeywords) || first.text == "time" ||
      first.text == "coproc") {
    return std::nullopt;
  }
  if (first.text.find('/') != std::string::npos) {
    const fs::path p{first.text};
    if (auto fault = program_file_fault(first.text, p.is_absolute() ? p : cwd / p)) return fault;
  } else if (bash_builtin(first.text) == nullptr) {
    // What the name runs is told only by the hook's own PATH, and never where a function may stand
    // for it.
    if (path_set || maybe_function(first.text)) return std::nullopt;
    if (!on_search_path(first.text, cwd, program_dirs)) {
      return "the program `" + visible_rule_text(first.text) + "` is not found on PATH, so the hook never starts";
    }
  }
  // The script a known interpreter is given, when no word of the line expands.
  const bool plain = std::none_of(words.begin(), words.end(),
                                  [](const ShellWord& w) { return unsettled(w) || w.tilde; });
  if (!plain) return std::nullopt;
  for (const HookCommandFiles::Script& script : hook_command_files(command, cwd, home).scripts) {
    if (script.searched && script.word.find('/') == std::string::npos) continue;
    std::error_code ec;
    bool there = fs::exists(script.path, ec);
    for (const std::string& extension : script.extensions) {
      there = there || fs::exists(fs::path(script.path.string() + extension), ec);
    }
    if (!there) {
      return "the script `" + visible_rule_text(script.word) + "` that `" + visible_rule_text(script.interpreter) +
             "` is to run does not exist, so the hook never runs it";
    }
  }
  return std::nullopt;
}

HookCommandFiles hook_command_files(std::string_view command, const fs::path& cwd, const fs::path& home) {
  HookWalk walk(cwd, home);
  walk.bash_environment(cwd);
  walk.line(command, cwd, 0);
  return std::move(walk.out);
}

}  // namespace tevra::permissions
