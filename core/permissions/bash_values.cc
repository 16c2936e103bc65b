#include "core/permissions/bash_values.h"

#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/base/strings.h"
#include "core/permissions/bash_expansions.h"
#include "core/permissions/bash_table.h"
#include "core/permissions/shell_text.h"
#include "core/platform/paths.h"

namespace tevra::permissions {
namespace {

// Words from one brace past this many are not followed: the word could be anything.
constexpr std::size_t kMaxBraceWords = 256;

}  // namespace

std::string with_numbers_expanded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$' || i + 1 >= text.size()) {
      out.push_back(text[i]);
      continue;
    }
    const char next = text[i + 1];
    if (next == '#' || next == '?' || next == '$') {
      out.push_back('0');
      ++i;
      continue;
    }
    if (next == '{' && i + 2 < text.size() && text[i + 2] == '#') {
      const std::size_t close = text.find('}', i);
      const std::string_view inner = close == std::string_view::npos ? std::string_view()
                                                                     : text.substr(i + 2, close - i - 2);
      const ExpansionFindings found = parameter_expansion_findings(inner);
      if (close != std::string_view::npos && !found.evaluates && found.assigned.empty()) {
        out.push_back('0');
        i = close;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

namespace {
// Variables bash sets or keeps itself: what the environment says of them is not what a command sees.
bool bash_sets(std::string_view name) {
  return name.starts_with("BASH") || name.starts_with("COMP_") || name.starts_with("READLINE_") ||
         word_in_list(
             "_ DIRSTACK EPOCHREALTIME EPOCHSECONDS FUNCNAME GROUPS HISTCMD HOSTNAME HOSTTYPE LINENO MACHTYPE "
             "OLDPWD OPTARG OPTERR OPTIND OSTYPE PIPESTATUS PS1 PS2 PS4 PWD RANDOM SRANDOM SECONDS REPLY "
             "SHELLOPTS SHLVL MAPFILE COPROC HISTFILE HISTSIZE HISTFILESIZE MAILCHECK PATH CDPATH",
             name);
}

// What run_bash puts in the environment of the commands it runs, over its own (the color settings,
// git's pager, and the host's variables it takes away): the value, nullopt for one left unsettled.
std::optional<std::optional<std::string>> run_bash_value(std::string_view name) {
  if (name == "TERM") return std::optional<std::string>("xterm-256color");
  if (name == "FORCE_COLOR" || name == "CLICOLOR_FORCE") return std::optional<std::string>("1");
  if (name == "GIT_PAGER") return std::optional<std::string>("cat");
  if (word_in_list("NO_COLOR PAVIX_HOST_CHANNEL_CMD PAVIX_ROUTER_CREDENTIAL_HOST_CMD PAVIX_ROUTER_BASE_URL "
                   "PAVIX_PROJECT_LIST PAVIX_PROJECT_CHANNEL_FD",
                   name)) {
    return std::optional<std::string>("");
  }
  if (name == "PAVIX_MANAGED_DIR") return std::optional<std::string>();
  return std::nullopt;
}

// A command whose output is digits, whatever the line and the machine hold: the number of
// processors (nproc, getconf), the user's and group's ids, the date in numeric fields.
bool prints_number(std::string_view command) {
  const BashSplit split = bash_split(command);
  if (split.uncertain || split.commands.size() != 1 || !split.evaluating.empty() || !split.assigned.empty()) {
    return false;
  }
  const ShellWords parsed = bash_shell_words(split.commands.front());
  const std::vector<ShellWord>& w = parsed.words;
  if (w.empty() || std::any_of(w.begin(), w.end(), [](const ShellWord& x) { return x.expands || x.globs; })) {
    return false;
  }
  // A redirection may only send its output or errors away.
  for (const ShellRedirection& r : parsed.redirections) {
    if (r.target.expands || (r.op != ">" && r.op != ">&" && r.op != "&>")) return false;
  }
  const std::string_view name = w[0].text;
  auto rest = [&](std::size_t k) { return std::string_view(w[k].text); };
  if (name == "nproc") {
    for (std::size_t k = 1; k < w.size(); ++k) {
      if (rest(k) == "--all" || (rest(k).starts_with("--ignore=") && all_digits(rest(k).substr(9)))) continue;
      if (rest(k) == "--ignore" && k + 1 < w.size() && all_digits(rest(k + 1))) {
        ++k;
        continue;
      }
      return false;
    }
    return true;
  }
  // Names getconf always answers with a number (another may print "undefined", or nothing).
  if (name == "getconf") {
    return w.size() == 2 && word_in_list(
                                "_NPROCESSORS_ONLN _NPROCESSORS_CONF NPROCESSORS_ONLN NPROCESSORS_CONF "
                                "PAGESIZE PAGE_SIZE LONG_BIT CLK_TCK ARG_MAX OPEN_MAX CHILD_MAX",
                                w[1].text);
  }
  if (name == "id") return w.size() == 2 && word_in_list("-u -g -ru -ur -rg -gr --user --group", w[1].text);
  if (name == "date") {
    // +FORMAT of numeric fields and digits only, opening with a field: never empty, never an option.
    if (w.size() != 2 || !w[1].text.starts_with("+%")) return false;
    const std::string_view f = std::string_view(w[1].text).substr(1);
    for (std::size_t k = 0; k < f.size(); ++k) {
      if (f[k] == '%') {
        if (k + 1 >= f.size() || std::string_view("sYmdHMSjuwyNVGgC").find(f[k + 1]) == std::string_view::npos) {
          return false;
        }
        ++k;
      } else if (f[k] < '0' || f[k] > '9') {
        return false;
      }
    }
    return true;
  }
  return false;
}

// `text` (an arithmetic expression) with each command substitution that prints digits put as 0;
// nullopt when one may print anything else.
std::optional<std::string> with_number_commands_expanded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dollar = text[i] == '$' && i + 1 < text.size() && text[i + 1] == '(' &&
                        (i + 2 >= text.size() || text[i + 2] != '(');
    if (!dollar && text[i] != '`') {
      out.push_back(text[i]);
      continue;
    }
    std::size_t end = std::string_view::npos;
    std::string_view inner;
    if (dollar) {
      int open = 0;
      for (std::size_t k = i + 1; k < text.size(); ++k) {
        if (text[k] == '(') ++open;
        if (text[k] == ')' && --open == 0) {
          end = k;
          break;
        }
      }
      if (end != std::string_view::npos) inner = text.substr(i + 2, end - i - 2);
    } else {
      end = text.find('`', i + 1);
      if (end != std::string_view::npos) inner = text.substr(i + 1, end - i - 1);
    }
    if (end == std::string_view::npos || !prints_number(inner)) return std::nullopt;
    out.push_back('0');
    i = end;
  }
  return out;
}

// The first line of a small file, or nullopt.
std::optional<std::string> first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

}  // namespace
// The value a command of the line finds in its environment; nullopt when not settled.
std::optional<std::vector<std::string>> environment_values(std::string_view name) {
  if (name == "IFS") return std::vector<std::string>{" \t\n"};
  if (bash_sets(name)) return std::nullopt;
  if (const auto set = run_bash_value(name)) {
    if (!*set) return std::nullopt;
    return std::vector<std::string>{**set};
  }
  const char* v = std::getenv(std::string(name).c_str());
  return std::vector<std::string>{v != nullptr ? std::string(v) : std::string()};
}

bool prints_folder(std::string_view e) {
  std::string_view inner;
  if (e.starts_with("$(") && e.ends_with(")") && !e.starts_with("$((")) {
    inner = e.substr(2, e.size() - 3);
  } else if (e.size() >= 2 && e.starts_with("`") && e.ends_with("`")) {
    inner = e.substr(1, e.size() - 2);
  } else {
    return false;
  }
  const std::vector<std::string_view> w = ws_words(inner);
  return !w.empty() && w[0] == "pwd" && (w.size() == 1 || (w.size() == 2 && (w[1] == "-L" || w[1] == "-P")));
}

// The command of $(...) or `...`, as written; empty for another expansion.
std::string_view substituted_command(std::string_view e) {
  if (e.starts_with("$(") && e.ends_with(")") && !e.starts_with("$((")) return e.substr(2, e.size() - 3);
  if (e.size() >= 2 && e.starts_with("`") && e.ends_with("`")) return e.substr(1, e.size() - 2);
  return {};
}

// What `git rev-parse --show-toplevel`, `git branch --show-current` or `git rev-parse --abbrev-ref
// HEAD` prints in `folder`, read from the repository's own files; nullopt for another command, or
// where git's answer could differ (no repository, GIT_DIR set, a HEAD it cannot read).
std::optional<std::string> repository_value(std::string_view e, const std::string& folder) {
  const std::vector<std::string_view> w = ws_words(substituted_command(e));
  auto is = [&](std::initializer_list<std::string_view> words) {
    return w.size() == words.size() && std::equal(w.begin(), w.end(), words.begin());
  };
  const bool toplevel = is({"git", "rev-parse", "--show-toplevel"});
  const bool branch = is({"git", "branch", "--show-current"});
  const bool abbrev = is({"git", "rev-parse", "--abbrev-ref", "HEAD"});
  if ((!toplevel && !branch && !abbrev) || folder.empty() || std::getenv("GIT_DIR") != nullptr ||
      std::getenv("GIT_WORK_TREE") != nullptr) {
    return std::nullopt;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path top(folder);
  while (!fs::exists(top / ".git", ec)) {
    if (top == top.parent_path()) return std::nullopt;
    top = top.parent_path();
  }
  if (toplevel) return top.string();
  fs::path git_dir = top / ".git";
  if (fs::is_regular_file(git_dir, ec)) {
    const std::string link(base::trim_ws(first_line(git_dir).value_or("")));
    if (!link.starts_with("gitdir: ")) return std::nullopt;
    git_dir = fs::path(link.substr(8));
    if (git_dir.is_relative()) git_dir = top / git_dir;
  }
  const std::optional<std::string> head = first_line(git_dir / "HEAD");
  if (!head) return std::nullopt;
  const std::string_view ref = base::trim_ws(*head);
  if (!ref.starts_with("ref: refs/heads/")) return branch ? std::string() : std::string("HEAD");
  return std::string(ref.substr(16));
}

// $NAME or ${NAME}: the name; empty otherwise.
std::string_view plain_variable(std::string_view e) {
  std::string_view name;
  if (e.starts_with("${") && e.ends_with("}")) {
    name = e.substr(2, e.size() - 3);
  } else if (e.starts_with("$")) {
    name = e.substr(1);
  }
  const bool valid = !name.empty() && (std::isalpha(static_cast<unsigned char>(name[0])) != 0 || name[0] == '_') &&
                     std::all_of(name.begin(), name.end(),
                                 [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; });
  return valid ? name : std::string_view();
}

bool expansion_gives_number(std::string_view e) {
  // Parameters bash alone sets, which no line can unset or assign, and which are never empty ($!
  // is empty until a command runs in the background).
  std::string_view parameter = e.starts_with("${") && e.ends_with("}") ? e.substr(2, e.size() - 3) : e.substr(1);
  if (const SpecialParameter* p = e.starts_with("$") ? bash_special_parameter(parameter) : nullptr) return p->digits;
  if (e.starts_with("${#") && e.ends_with("}")) return with_numbers_expanded(e) == "0";
  std::string_view arithmetic;
  if (e.starts_with("$((") && e.ends_with("))")) {
    arithmetic = e.substr(3, e.size() - 5);
  } else if (e.starts_with("$[") && e.ends_with("]")) {
    arithmetic = e.substr(2, e.size() - 3);
  } else if (e.starts_with("$(") && e.ends_with(")")) {
    return prints_number(e.substr(2, e.size() - 3));
  } else if (e.size() >= 2 && e.starts_with("`") && e.ends_with("`")) {
    return prints_number(e.substr(1, e.size() - 2));
  } else {
    return false;
  }
  // Arithmetic on numbers gives digits, but for a minus sign, which may make the word an option.
  const std::optional<std::string> numbers = with_number_commands_expanded(arithmetic);
  return numbers && numbers->find_first_of("-~") == std::string::npos &&
         arithmetic_is_literal(with_numbers_expanded(*numbers));
}

bool settled_word(const ShellWord& w) {
  return std::all_of(w.expansions.begin(), w.expansions.end(),
                     [](const std::string& e) { return expansion_gives_number(e); });
}

ShellWord with_digits_as_zero(const ShellWord& w) {
  if (!w.expands) return w;
  ShellWord out;
  out.quoted = true;
  out.globs = w.globs;
  out.braces = w.braces;
  out.tilde = w.tilde;
  if (w.quoting.size() != w.text.size()) {
    out.text = with_numbers_expanded(w.text);
    out.quoting.assign(out.text.size(), 'q');
  } else {
    for (std::size_t i = 0; i < w.text.size(); ++i) {
      if (w.quoting[i] != 'e' && w.quoting[i] != 'E') {
        out.text.push_back(w.text[i]);
        out.quoting.push_back(w.quoting[i]);
        continue;
      }
      while (i + 1 < w.text.size() && (w.quoting[i + 1] == 'e' || w.quoting[i + 1] == 'E')) ++i;
      out.text.push_back('0');
      out.quoting.push_back('q');
    }
  }
  out.shape = out.text;
  return out;
}

std::optional<std::vector<std::string>> expand_braces(const std::string& text, int depth) {
  if (depth > 8) return std::nullopt;
  std::size_t open = std::string::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '{') {
      open = i;
      break;
    }
  }
  if (open == std::string::npos) return std::vector<std::string>{text};
  int level = 0;
  std::size_t close = std::string::npos;
  std::vector<std::size_t> commas;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] == '{') ++level;
    if (text[i] == '}' && --level == 0) {
      close = i;
      break;
    }
    if (text[i] == ',' && level == 1) commas.push_back(i);
  }
  if (close == std::string::npos) return std::vector<std::string>{text};
  const std::string head = text.substr(0, open);
  const std::string tail = text.substr(close + 1);
  std::vector<std::string> parts;
  if (commas.empty()) {
    // {a..b}: a sequence; anything else is no brace expansion (the rest may still hold one).
    const std::string inner = text.substr(open + 1, close - open - 1);
    const std::size_t dots = inner.find("..");
    if (dots == std::string::npos) {
      auto rest = expand_braces(tail, depth + 1);
      if (!rest) return std::nullopt;
      std::vector<std::string> out;
      for (const std::string& r : *rest) out.push_back(text.substr(0, close + 1) + r);
      return out;
    }
    const std::string a = inner.substr(0, dots);
    const std::string b = inner.substr(dots + 2);
    if (all_digits(a) && all_digits(b) && a.size() < 6 && b.size() < 6) {
      const int x = std::stoi(a);
      const int y = std::stoi(b);
      if (std::abs(y - x) > static_cast<int>(kMaxBraceWords)) return std::nullopt;
      for (int v = x;; v += x <= y ? 1 : -1) {
        parts.push_back(std::to_string(v));
        if (v == y) break;
      }
    } else if (a.size() == 1 && b.size() == 1) {
      for (char c = a[0];; c = static_cast<char>(c + (a[0] <= b[0] ? 1 : -1))) {
        parts.emplace_back(1, c);
        if (c == b[0]) break;
      }
    } else {
      return std::nullopt;
    }
  } else {
    std::size_t from = open + 1;
    for (std::size_t c : commas) {
      parts.push_back(text.substr(from, c - from));
      from = c + 1;
    }
    parts.push_back(text.substr(from, close - from));
  }
  std::vector<std::string> out;
  for (const std::string& p : parts) {
    auto expanded = expand_braces(head + p + tail, depth + 1);
    if (!expanded) return std::nullopt;
    for (std::string& e : *expanded) {
      out.push_back(std::move(e));
      if (out.size() > kMaxBraceWords) return std::nullopt;
    }
  }
  return out;
}

bool names_installed_program(std::string_view name) {
  if (bash_builtin(name) != nullptr || bash_reserved_word(name)) return true;
  const char* path = std::getenv("PATH");
  for (std::string_view dir : base::split(path != nullptr ? path : "/usr/bin:/bin", ":")) {
    if (dir.empty() || !dir.starts_with("/")) return true;
    if (::access((std::string(dir) + "/" + std::string(name)).c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool system_program_folder(std::string_view dir) {
  const std::string d = platform::normalize_lexically(std::string(dir));
  return word_in_list(
      "/bin /usr/bin /sbin /usr/sbin /usr/local/bin /usr/local/sbin /usr/lib/git-core "
      "/usr/libexec/git-core",
      d);
}

bool through_process_files(std::string_view path) {
  // Read as written, before any ".." is folded: /proc/self/cwd/.. is the folder above the shell's,
  // not /proc/self.
  std::vector<std::string_view> parts;
  for (std::string_view p : base::split(path, "/")) {
    if (!p.empty() && p != ".") parts.push_back(p);
  }
  // /dev/fd is a link to /proc/self/fd, /dev/stdin to its 0 ...: a name past one of their entries,
  // or their "..", is a process's file.
  for (std::size_t k = 0; k + 2 < parts.size(); ++k) {
    if (parts[k] != "dev") continue;
    if (parts[k + 1] == "fd" && (parts[k + 2] == ".." || k + 3 < parts.size())) return true;
    if (parts[k + 1] == "stdin" || parts[k + 1] == "stdout" || parts[k + 1] == "stderr") return true;
  }
  bool in_proc = false;
  for (std::string_view p : parts) {
    if (p == "proc") {
      in_proc = true;
      continue;
    }
    if (in_proc &&
        (p == "cwd" || p == "root" || p == "fd" || p == "fdinfo" || p == "exe" || p == "map_files" || p == "..")) {
      return true;
    }
  }
  return false;
}

// Whether a pattern without "/" may expand to the name of a program bash would start: a builtin,
// a reserved word, or a program on the PATH.
bool bare_glob_names_program(const std::string& pattern) {
  for (const BashBuiltin& b : bash_builtins()) {
    if (::fnmatch(pattern.c_str(), std::string(b.name).c_str(), 0) == 0) return true;
  }
  for (std::string_view reserved : bash_reserved_words()) {
    if (::fnmatch(pattern.c_str(), std::string(reserved).c_str(), 0) == 0) return true;
  }
  const char* path = std::getenv("PATH");
  for (std::string_view dir : base::split(path != nullptr ? path : "/usr/bin:/bin", ":")) {
    if (dir.empty() || dir == ".") return true;  // the folder itself is searched
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(dir), ec)) {
      if (::fnmatch(pattern.c_str(), entry.path().filename().c_str(), 0) == 0) return true;
    }
  }
  return false;
}

}  // namespace tevra::permissions
