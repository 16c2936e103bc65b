#include "core/permissions/bash_settle.h"

#include <fnmatch.h>
#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "core/base/strings.h"
#include "core/permissions/bash_builtins.h"
#include "core/permissions/bash_expansions.h"
#include "core/permissions/readonly_bash.h"
#include "core/permissions/shell_text.h"
#include "core/platform/model_path.h"
#include "core/platform/paths.h"

namespace tevra::permissions {
namespace {

// More ways than this to expand one command, or words from one glob or brace, are not followed:
// the word could be anything.
constexpr std::size_t kMaxWays = 16;
constexpr std::size_t kMaxWords = 256;
// Values that name variables whose values name variables ... are followed this deep.
constexpr int kMaxValueDepth = 4;
// In a settled value, digits an expansion gives (kept as that expansion) stand between two of these.
constexpr char kDigits = '\x1e';

bool settle_listed(std::string_view list, std::string_view word) {
  for (std::string_view w : base::split(list, " ")) {
    if (w == word) return true;
  }
  return false;
}

bool var_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool var_name_char(char c) { return var_name_start(c) || (c >= '0' && c <= '9'); }
bool valid_name(std::string_view t) {
  return !t.empty() && var_name_start(t[0]) && std::all_of(t.begin(), t.end(), var_name_char);
}
bool ifs_space(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Reserved words that may stand in front of a command's assignments.
constexpr std::string_view kReserved = "! { } if then elif else fi do done while until time";
// Builtins whose NAME=value operands are assignments, neither split nor globbed.
constexpr std::string_view kDeclarations = "declare typeset local export readonly";
// Builtins that set the variables they name from what they read or make as the line runs.
constexpr std::string_view kReadsInto = "read mapfile readarray getopts";
// Builtins that change no file.
constexpr std::string_view kChangeNoFile =
    "cd pushd popd echo printf true false : test [ [[ export declare local readonly typeset unset set shopt read "
    "mapfile readarray getopts shift exit return break continue pwd type alias unalias let wait jobs kill sleep "
    "hash help times umask ulimit";
// Programs whose output, sent to a file, is a copy of what they read.
constexpr std::string_view kCopiers =
    "cat tac head tail base64 base32 basenc xxd zcat gzip gunzip bzcat bzip2 xzcat xz zstdcat zstd uudecode dd";

// Variables bash sets or keeps itself: what the environment says of them is not what a command sees.
bool bash_sets(std::string_view name) {
  return name.starts_with("BASH") || name.starts_with("COMP_") || name.starts_with("READLINE_") ||
         settle_listed(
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
  if (settle_listed("NO_COLOR PAVIX_HOST_CHANNEL_CMD PAVIX_ROUTER_CREDENTIAL_HOST_CMD PAVIX_ROUTER_BASE_URL "
                    "PAVIX_PROJECT_LIST PAVIX_PROJECT_CHANNEL_FD",
                    name)) {
    return std::optional<std::string>("");
  }
  if (name == "PAVIX_MANAGED_DIR") return std::optional<std::string>();
  return std::nullopt;
}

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

std::string encode_digits(std::string_view expansion) {
  return std::string(1, kDigits) + std::string(expansion) + std::string(1, kDigits);
}

// One part of a word: literal text, or an expansion as written.
struct Piece {
  std::string text;
  bool quoted = false;
  bool expansion = false;
  std::size_t index = 0;  // of an expansion, among the word's
};

// The parts of a word, by its quoting; nullopt when the word has no quoting to read.
std::optional<std::vector<Piece>> pieces_of(const ShellWord& w) {
  std::vector<Piece> out;
  if (w.quoting.size() != w.text.size()) {
    if (w.expands) return std::nullopt;
    out.push_back(Piece{w.text, false, false, 0});
    return out;
  }
  std::size_t next = 0;  // of w.expansions
  std::size_t i = 0;
  while (i < w.text.size()) {
    const char q = w.quoting[i];
    if (q == 'e' || q == 'E') {
      if (next >= w.expansions.size() || w.text.compare(i, w.expansions[next].size(), w.expansions[next]) != 0) {
        return std::nullopt;
      }
      out.push_back(Piece{w.expansions[next], q == 'E', true, next});
      i += w.expansions[next].size();
      ++next;
      continue;
    }
    const bool quoted = q == 'q';
    if (out.empty() || out.back().expansion || out.back().quoted != quoted) out.push_back(Piece{"", quoted, false, 0});
    out.back().text.push_back(w.text[i]);
    ++i;
  }
  return out;
}

// Pieces as text brace expansion reads: quoted characters escaped, expansions opaque.
std::string brace_text(const std::vector<Piece>& pieces) {
  std::string out;
  std::size_t expansion = 0;
  for (const Piece& p : pieces) {
    if (p.expansion) {
      out += "\\\x01\\";
      out.push_back(static_cast<char>(0x20 + expansion++));
      continue;
    }
    for (char c : p.text) {
      if (p.quoted || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
  }
  return out;
}

// The pieces one brace alternative stands for.
std::vector<Piece> from_brace_text(const std::string& text, const std::vector<Piece>& pieces) {
  std::vector<const Piece*> expansions;
  for (const Piece& p : pieces) {
    if (p.expansion) expansions.push_back(&p);
  }
  std::vector<Piece> out;
  auto add = [&](char c, bool quoted) {
    if (out.empty() || out.back().expansion || out.back().quoted != quoted) out.push_back(Piece{"", quoted, false, 0});
    out.back().text.push_back(c);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      add(text[i], false);
      continue;
    }
    if (text[i + 1] == '\x01' && i + 3 < text.size()) {
      const auto k = static_cast<std::size_t>(static_cast<unsigned char>(text[i + 3]) - 0x20);
      if (k < expansions.size()) out.push_back(*expansions[k]);
      i += 3;
      continue;
    }
    add(text[i + 1], true);
    ++i;
  }
  return out;
}

// A word being built from settled pieces.
struct Field {
  std::string text;
  std::string quoting;
  std::string shape;
  std::vector<std::string> kept;  // expansions that give digits
  bool quoted = false;
  bool any = false;  // holds something, if only an empty quoted part

  void literal(char c, bool q) {
    text.push_back(c);
    shape.push_back(c);
    quoting.push_back(q ? 'q' : 'u');
    quoted = quoted || q;
    any = true;
  }
  void digits(const std::string& expansion, bool q) {
    text += expansion;
    shape.push_back(kUnknownText);
    quoting.append(expansion.size(), q ? 'E' : 'e');
    kept.push_back(expansion);
    quoted = quoted || q;
    any = true;
  }
  ShellWord word() const {
    ShellWord w;
    w.text = text;
    w.shape = shape;
    w.quoting = quoting;
    w.quoted = quoted;
    w.expands = !kept.empty();
    w.expansions = kept;
    // An unquoted *, ? or [ ... ] left in the text.
    bool open = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (quoting[i] != 'u') continue;
      if (text[i] == '*' || text[i] == '?' || (text[i] == ']' && open)) w.globs = true;
      if (text[i] == '[') open = true;
    }
    return w;
  }
};

// Appends a settled value (digits kept between kDigits marks) to the fields: unquoted, it is split
// at blanks (as bash splits with its default IFS) and its characters may glob.
void append_value(std::vector<Field>& fields, const std::string& value, bool quoted, bool split) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const std::size_t end = value[i] == kDigits ? value.find(kDigits, i + 1) : std::string::npos;
    if (end != std::string::npos) {
      fields.back().digits(value.substr(i + 1, end - i - 1), quoted);
      i = end;
      continue;
    }
    if (!quoted && split && ifs_space(value[i])) {
      if (fields.back().any) fields.emplace_back();
      continue;
    }
    fields.back().literal(value[i], quoted);
  }
  if (quoted) fields.back().any = true;
}

// Whether a pattern without "/" may expand to the name of a program bash would start: a builtin,
// a reserved word, or a program on the PATH. `functions` are the line's own.
bool bare_glob_names_program(const std::string& pattern) {
  for (const BashBuiltin& b : bash_builtins()) {
    if (::fnmatch(pattern.c_str(), std::string(b.name).c_str(), 0) == 0) return true;
  }
  for (std::string_view reserved : {"if", "then", "else", "elif", "fi", "case", "esac", "for", "select", "while",
                                    "until", "do", "done", "in", "function", "time", "coproc"}) {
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

}  // namespace

// ---- known values -------------------------------------------------------------------------------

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
  if (name == "getconf") {
    return w.size() == 2 && std::all_of(w[1].text.begin(), w[1].text.end(), [](char c) {
             return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
           });
  }
  if (name == "id") return w.size() == 2 && settle_listed("-u -g -ru -ur -rg -gr --user --group", w[1].text);
  if (name == "date") {
    // +FORMAT of numeric fields only.
    if (w.size() != 2 || !w[1].text.starts_with("+")) return false;
    const std::string_view f = std::string_view(w[1].text).substr(1);
    for (std::size_t k = 0; k < f.size(); ++k) {
      if (f[k] == '%') {
        if (k + 1 >= f.size() || std::string_view("sYmdHMSjuwyNVGgC%").find(f[k + 1]) == std::string_view::npos) {
          return false;
        }
        ++k;
      } else if (!((f[k] >= '0' && f[k] <= '9') || f[k] == '-' || f[k] == '.' || f[k] == '_')) {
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

// The command of $(...) or `...` when it is pwd: the folder the command runs in.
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

// $NAME or ${NAME}: the name; empty otherwise.
std::string_view plain_variable(std::string_view e) {
  std::string_view name;
  if (e.starts_with("${") && e.ends_with("}")) {
    name = e.substr(2, e.size() - 3);
  } else if (e.starts_with("$")) {
    name = e.substr(1);
  }
  return valid_name(name) ? name : std::string_view();
}

}  // namespace

bool expansion_gives_number(std::string_view e) {
  // Parameters bash alone sets, which no line can unset or assign.
  if (e == "$#" || e == "$?" || e == "$$" || e == "$!") return true;
  if (const std::string_view name = plain_variable(e); !name.empty()) return settle_listed("PPID UID EUID", name);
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
  const std::optional<std::string> numbers = with_number_commands_expanded(arithmetic);
  return numbers && arithmetic_is_literal(with_numbers_expanded(*numbers));
}

bool settled_word(const ShellWord& w) {
  return std::all_of(w.expansions.begin(), w.expansions.end(),
                     [](const std::string& e) { return expansion_gives_number(e); });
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
      if (std::abs(y - x) > static_cast<int>(kMaxWords)) return std::nullopt;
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
      if (out.size() > kMaxWords) return std::nullopt;
    }
  }
  return out;
}

bool through_process_files(std::string_view path) {
  if (!path.starts_with("/proc/")) return false;
  std::vector<std::string_view> parts;
  for (std::string_view p : base::split(path.substr(6), "/")) {
    if (!p.empty() && p != ".") parts.push_back(p);
  }
  if (parts.size() < 2) return false;
  const bool own = parts[0] == "self" || parts[0] == "thread-self";
  std::size_t at = 1;
  if (parts[at] == "task" && parts.size() > 3) at += 2;
  const std::string_view what = parts[at];
  if (what == "cwd" || what == "root" || what == "map_files" || what == "..") return true;
  return (what == "fd" || what == "fdinfo") && !own;
}

// ---- the line's state ---------------------------------------------------------------------------

ShellSettling::ShellSettling(std::string_view line, std::string_view working_dir) {
  if (const auto home = platform::home_dir()) home_ = platform::normalize_lexically(home->string());
  std::string start(working_dir);
  if (start.empty()) {
    std::error_code ec;
    start = std::filesystem::current_path(ec).string();
  }
  start_ = {platform::normalize_lexically(start)};
  collect(line);
  flow_folders(line, start_);
}

ShellSettling::ShellSettling(std::string_view line, const ShellSettling& outer, std::span<const std::string> folders)
    : outer_(&outer), home_(outer.home_), start_(folders.begin(), folders.end()) {
  if (start_.empty()) start_ = outer.start_;
  collect(line);
  flow_folders(line, start_);
}

void ShellSettling::collect(std::string_view line) {
  const BashSplit split = bash_split(line);
  for (const std::string& name : split.assigned) vars_[name].unsettled = true;
  // Arithmetic that assigns ((n++), let i=1, $((x=2))): which names, the analysis does not read.
  for (std::size_t at = line.find("(("); at != std::string_view::npos; at = line.find("((", at + 2)) {
    const std::size_t end = line.find("))", at);
    const std::string_view inner = line.substr(at + 2, end == std::string_view::npos ? end : end - at - 2);
    for (std::size_t k = 0; k < inner.size(); ++k) {
      if ((inner[k] == '=' && (k == 0 || std::string_view("=!<>").find(inner[k - 1]) == std::string_view::npos) &&
           (k + 1 >= inner.size() || inner[k + 1] != '=')) ||
          inner.substr(k, 2) == "++" || inner.substr(k, 2) == "--") {
        unseen_ = true;
      }
    }
  }
  for (const std::string& simple : bash_split_both(line)) collect_command(bash_shell_words(simple), simple);
}

void ShellSettling::collect_command(const ShellWords& parsed, std::string_view simple) {
  const std::vector<ShellWord>& w = parsed.words;
  bool writes = false;
  for (const ShellRedirection& r : parsed.redirections) {
    if (!r.fd_variable.empty()) vars_[r.fd_variable].unsettled = true;
    const bool out = r.op.find('>') != std::string::npos && r.op != ">&";
    if (out && !settle_listed("/dev/null /dev/stdout /dev/stderr", r.target.text) &&
        !r.target.text.starts_with("/dev/fd/")) {
      writes = true;
    }
  }
  std::size_t i = 0;
  auto record = [&](const ShellWord& word) {
    // NAME=value, NAME+=value, NAME[sub]=value, NAME=(values)
    std::size_t k = 0;
    while (k < word.text.size() && var_name_char(word.text[k])) ++k;
    const std::string name = word.text.substr(0, k);
    Variable& v = vars_[name];
    if (name == "IFS") ifs_changed_ = true;
    if (name == "GLOBIGNORE") globs_changed_ = true;
    if (k >= word.text.size() || word.text[k] != '=' || word.text.substr(k + 1).starts_with("(")) {
      v.unsettled = true;
      return;
    }
    ShellWord value;
    value.text = word.text.substr(k + 1);
    value.shape = word.shape.size() > k ? word.shape.substr(k + 1) : std::string();
    value.quoting = word.quoting.size() == word.text.size() ? word.quoting.substr(k + 1) : std::string();
    value.quoted = word.quoted;
    value.tilde = value.text.starts_with("~");
    value.expands = value.shape.find(kUnknownText) != std::string::npos;
    const auto before = static_cast<std::size_t>(
        std::count(word.shape.begin(),
                   word.shape.begin() + static_cast<std::ptrdiff_t>(std::min(k + 1, word.shape.size())), kUnknownText));
    if (before <= word.expansions.size()) {
      value.expansions.assign(word.expansions.begin() + static_cast<std::ptrdiff_t>(before), word.expansions.end());
    }
    v.assignments.push_back(Assignment{std::move(value), false});
  };
  auto assignment_shaped = [](const ShellWord& word) {
    std::size_t k = 0;
    while (k < word.text.size() && var_name_char(word.text[k])) ++k;
    if (k == 0 || !var_name_start(word.text[0])) return false;
    if (word.quoting.size() == word.text.size() &&
        word.quoting.substr(0, k).find_first_not_of('u') != std::string::npos) {
      return false;
    }
    if (k < word.text.size() && (word.text[k] == '[' || word.text[k] == '+')) return true;
    return k < word.text.size() && word.text[k] == '=';
  };
  while (i < w.size() && !w[i].quoted && settle_listed(kReserved, w[i].text)) ++i;
  if (i < w.size() && !w[i].quoted && (w[i].text == "for" || w[i].text == "select")) {
    loops_ = true;
    if (i + 1 >= w.size() || !valid_name(w[i + 1].text)) return;
    Variable& v = vars_[w[i + 1].text];
    if (w[i].text == "select" || i + 2 >= w.size() || w[i + 2].text != "in") {
      v.unsettled = true;
      return;
    }
    for (std::size_t k = i + 3; k < w.size(); ++k) v.assignments.push_back(Assignment{w[k], true});
    return;
  }
  if (i < w.size() && !w[i].quoted && (w[i].text == "while" || w[i].text == "until")) loops_ = true;
  if (i < w.size() && !w[i].quoted && (w[i].text == "function" || w[i].text.ends_with("()"))) loops_ = true;
  if (i < w.size() && !w[i].quoted && w[i].text == "case") return;
  if (i < w.size() && !w[i].quoted && w[i].text == "coproc") {
    unseen_ = unseen_ || i + 1 >= w.size() || w[i + 1].expands;
    if (i + 1 < w.size()) vars_[w[i + 1].text].unsettled = true;
    vars_["COPROC"].unsettled = true;
    file_makers_.insert(std::string(simple));
    return;
  }
  while (i < w.size() && assignment_shaped(w[i])) record(w[i++]);
  if (i >= w.size()) {
    if (writes) file_makers_.insert(std::string(simple));
    return;
  }
  if (w[i].expands || w[i].globs || w[i].braces) {
    computed_commands_.push_back(w[i]);  // may settle to a builtin that sets variables (unseen())
    file_makers_.insert(std::string(simple));
    return;
  }
  std::string name = w[i].text;
  while ((name == "command" || name == "builtin") && i + 1 < w.size()) {
    ++i;
    while (i < w.size() && w[i].text.starts_with("-") && w[i].text != "-") ++i;
    if (i >= w.size()) return;
    name = w[i].text;
  }
  const std::span<const ShellWord> args = std::span(w).subspan(i + 1);
  if (name == "source" || name == "." || name == "eval") unseen_ = true;
  if (settle_listed(kDeclarations, name)) {
    bool integer = false;
    for (const ShellWord& a : args) {
      if (a.expands && !assignment_shaped(a)) unseen_ = true;  // may name any variable
      if ((a.text.starts_with("-") || a.text.starts_with("+")) && !a.expands) {
        if (a.text.find('n') != std::string::npos) unseen_ = true;  // a reference names another variable
        integer = integer || a.text.find('i') != std::string::npos;
        continue;
      }
      if (assignment_shaped(a)) {
        record(a);
        std::size_t k = 0;
        while (k < a.text.size() && var_name_char(a.text[k])) ++k;
        if (integer) vars_[a.text.substr(0, k)].unsettled = true;
      }
    }
  } else if (settle_listed(kReadsInto, name)) {
    for (const ShellWord& a : args) {
      if (a.expands) unseen_ = true;
      if (valid_name(a.text)) vars_[a.text].unsettled = true;
    }
    for (const char* n : {"REPLY", "MAPFILE", "OPTARG", "OPTIND"}) vars_[n].unsettled = true;
  } else if (name == "printf" || name == "wait") {
    const char letter = name == "printf" ? 'v' : 'p';
    for (std::size_t k = 0; k < args.size(); ++k) {
      const std::string& t = args[k].text;
      if (t.size() >= 2 && t[0] == '-' && t[1] == letter) {
        const std::string target = t.size() > 2 ? t.substr(2) : (k + 1 < args.size() ? args[k + 1].text : "");
        if (args[k].expands || (t.size() == 2 && k + 1 < args.size() && args[k + 1].expands)) unseen_ = true;
        vars_[target.substr(0, target.find('['))].unsettled = true;
      }
    }
  } else if (name == "unset") {
    for (const ShellWord& a : args) {
      if (a.expands) unseen_ = true;
      if (valid_name(a.text)) vars_[a.text].may_be_unset = true;
    }
  } else if (name == "let") {
    for (const ShellWord& a : args) {
      if (a.text.find('=') != std::string::npos || a.text.find("++") != std::string::npos ||
          a.text.find("--") != std::string::npos) {
        unseen_ = true;
      }
    }
  } else if (name == "set") {
    for (std::size_t k = 0; k < args.size(); ++k) {
      const std::string& t = args[k].text;
      if (t == "--") break;
      if ((t.starts_with("-") || t.starts_with("+")) &&
          (t.find('f') != std::string::npos || (k + 1 < args.size() && args[k + 1].text == "noglob"))) {
        globs_changed_ = true;
      }
    }
  } else if (name == "shopt") {
    globs_changed_ = true;
  }
  const bool changes_nothing = settle_listed(kChangeNoFile, name) || is_read_only_command(simple);
  if (writes || !changes_nothing) file_makers_.insert(std::string(simple));
  // Links and copies whose names later commands may run.
  const std::string program = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  if (settle_listed("ln link cp mv install rsync", program) ||
      (program == "dd" &&
       std::any_of(args.begin(), args.end(), [](const ShellWord& a) { return a.text.starts_with("of="); }))) {
    made_raw_.push_back(MadeEntry{std::string(simple), program, std::vector<ShellWord>(args.begin(), args.end()), {}});
  }
  if (settle_listed(kCopiers, program)) {
    for (const ShellRedirection& r : parsed.redirections) {
      if (r.op == ">" || r.op == ">>" || r.op == ">|" || r.op == "&>") {
        made_raw_.push_back(
            MadeEntry{std::string(simple), "redirect", std::vector<ShellWord>(args.begin(), args.end()), {r.target}});
      }
    }
  }
}

// ---- where each command runs ---------------------------------------------------------------------

namespace {

// A simple command's words when it is cd, pushd or popd; nullopt otherwise.
std::optional<std::vector<ShellWord>> cd_words(std::string_view simple) {
  std::vector<ShellWord> w = bash_shell_words(simple).words;
  std::size_t i = 0;
  while (i < w.size() && !w[i].quoted && (settle_listed(kReserved, w[i].text) || is_env_assignment(w[i].text))) ++i;
  w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(i));
  if (w.empty() || w[0].quoted || !settle_listed("cd pushd popd", w[0].text)) return std::nullopt;
  return w;
}

}  // namespace

void ShellSettling::flow_folders(std::string_view line, std::vector<std::string> start) {
  all_folders_ = start;
  const char* cdpath = std::getenv("CDPATH");
  const bool cdpath_set = (cdpath != nullptr && *cdpath != '\0') || vars_.contains("CDPATH");
  // Where cd takes a shell that is in one of `from`; "" for a folder the line does not settle.
  auto targets = [&](const std::vector<ShellWord>& w, const std::vector<std::string>& from) {
    std::vector<std::string> out;
    auto add = [&](std::string f) {
      if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(std::move(f));
    };
    std::size_t k = 1;
    while (k < w.size() && w[k].text.size() > 1 && w[k].text[0] == '-' && !w[k].expands) {
      if (w[k].text == "--") {
        ++k;
        break;
      }
      ++k;
    }
    if (w[0].text == "popd" || (k < w.size() && w[k].text == "-")) return std::vector<std::string>{""};
    std::vector<std::string> texts;
    if (k >= w.size()) {
      const auto home = values_at("HOME", 0);
      if (!home) return std::vector<std::string>{""};
      texts = *home;
    } else {
      const ShellWord t = settle_one(w[k], from);
      if (t.expands || t.globs) return std::vector<std::string>{""};
      texts = {t.text};
    }
    for (const std::string& t : texts) {
      if (t.starts_with("/")) {
        add(platform::normalize_lexically(t));
        continue;
      }
      if (t.empty() || (cdpath_set && !t.starts_with("./") && !t.starts_with("../") && t != "." && t != "..")) {
        add("");
        continue;
      }
      for (const std::string& f : from) add(f.empty() ? std::string() : platform::normalize_lexically(f + "/" + t));
    }
    return out;
  };
  auto merge = [](std::vector<std::string>& into, const std::vector<std::string>& more) {
    for (const std::string& f : more) {
      if (std::find(into.begin(), into.end(), f) == into.end()) into.push_back(f);
    }
  };
  const std::vector<std::string> commands = bash_split_whole(line).commands;
  // Every folder the line may be in: the fallback for a line not read as a plain list.
  for (const std::string& c : commands) {
    if (const auto w = cd_words(c)) merge(all_folders_, targets(*w, all_folders_));
  }
  // A plain list of commands (&&, ||, ;, |, &, line breaks, subshells and groups): each command
  // runs where the cd commands before it that must have worked took the shell.
  std::vector<bool> nested(commands.size(), false);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    for (std::size_t j = i + 1; j < commands.size() && !nested[i]; ++j) {
      nested[i] = commands[j].find(commands[i]) != std::string::npos;
    }
  }
  struct Frame {
    std::vector<std::string> current, failed;
  };
  std::vector<Frame> stack;
  std::vector<std::string> current = start;
  std::vector<std::string> failed;                // where the shell stays if a cd of this && chain fails
  std::optional<std::vector<std::string>> cd_to;  // of the command just read, when it is cd
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  // The operators between two commands, applied in turn; false for text that is none.
  auto between = [&](std::string_view text) {
    std::size_t i = 0;
    auto end_chain = [&] {
      if (cd_to) merge(current, *cd_to);
      merge(current, failed);
      failed.clear();
      cd_to.reset();
    };
    while (i < text.size()) {
      const char c = text[i];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i;
      } else if (text.substr(i, 2) == "&&") {
        if (cd_to) {
          merge(failed, current);
          current = *cd_to;
          cd_to.reset();
        }
        i += 2;
      } else if (text.substr(i, 2) == "||" || c == ';' || c == '\n') {
        end_chain();
        i += text.substr(i, 2) == "||" ? 2 : 1;
      } else if (c == '|' || c == '&') {
        cd_to.reset();  // a cd in a pipeline or in the background moves no other command
        i += text.substr(i, 2) == "|&" ? 2 : 1;
      } else if (c == '(') {
        stack.push_back(Frame{current, failed});
        failed.clear();
        ++i;
      } else if (c == ')') {
        if (stack.empty()) return false;
        current = stack.back().current;
        failed = stack.back().failed;
        stack.pop_back();
        cd_to.reset();
        ++i;
      } else if (c == '#') {
        while (i < text.size() && text[i] != '\n') ++i;
      } else {
        return false;
      }
    }
    return true;
  };
  bool flat = line.find("<<") == std::string_view::npos || line.find("<<<") != std::string_view::npos;
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < commands.size() && flat; ++i) {
    if (nested[i]) continue;
    const std::size_t at = line.find(commands[i], cursor);
    if (at == std::string_view::npos || !between(line.substr(cursor, at - cursor))) {
      flat = false;
      break;
    }
    cursor = at + commands[i].size();
    std::string_view piece = commands[i];
    while (piece.starts_with("{ ") || piece.starts_with("! ")) piece = base::trim_ws(piece.substr(2));
    if (piece == "}") continue;
    const std::vector<std::string_view> first = ws_words(piece);
    if (first.empty() ||
        settle_listed("if then elif else fi for select while until do done case esac function coproc [[", first[0]) ||
        first[0].ends_with("()")) {
      flat = false;
      break;
    }
    out.emplace_back(commands[i], current);
    if (const auto w = cd_words(piece)) cd_to = targets(*w, current);
  }
  if (flat && between(line.substr(cursor)) && stack.empty()) {
    // A substitution runs where the command it stands in runs.
    for (std::size_t i = 0; i < commands.size(); ++i) {
      if (!nested[i]) continue;
      for (std::size_t j = i + 1; j < commands.size(); ++j) {
        if (nested[j] || commands[j].find(commands[i]) == std::string::npos) continue;
        for (const auto& [text, folders] : out) {
          if (text == commands[j]) {
            folders_.emplace_back(commands[i], folders);
            break;
          }
        }
        break;
      }
    }
    for (auto& o : out) folders_.push_back(std::move(o));
  }
}

std::vector<std::string> ShellSettling::folders_of(std::string_view simple_command) const {
  const std::string_view trimmed = base::trim_ws(simple_command);
  for (const auto& [text, folders] : folders_) {
    if (text == trimmed) return folders;
  }
  return all_folders_;
}

// ---- values -----------------------------------------------------------------------------------

std::optional<std::vector<std::string>> ShellSettling::values_of(std::string_view name) const {
  return values_at(name, 0);
}

namespace {

// A settled word as a value: digits an expansion gives kept between kDigits marks.
std::string value_of(const ShellWord& w) {
  if (!w.expands || w.quoting.size() != w.text.size()) return w.text;
  std::string out;
  for (std::size_t i = 0; i < w.text.size(); ++i) {
    if (w.quoting[i] != 'e' && w.quoting[i] != 'E') {
      out.push_back(w.text[i]);
      continue;
    }
    std::size_t end = i;
    while (end < w.text.size() && (w.quoting[end] == 'e' || w.quoting[end] == 'E')) ++end;
    out += encode_digits(std::string_view(w.text).substr(i, end - i));
    i = end - 1;
  }
  return out;
}

}  // namespace

bool ShellSettling::unseen() const {
  if (unseen_) return true;
  if (!unseen_computed_) {
    // A program name the line makes may be a builtin that sets variables (read, declare, source
    // ...): settled to none of them, or not settled at all, it may set any.
    unseen_computed_ = false;
    for (const ShellWord& w : computed_commands_) {
      const auto ways = settle_word(w, start_, false, 0);
      bool sets = !ways;
      for (const auto& way : ways ? *ways : std::vector<std::vector<ShellWord>>{}) {
        const std::string name = way.empty() ? std::string() : way.front().text;
        sets = sets || (!way.empty() && (way.front().expands || way.front().globs)) ||
               settle_listed(
                   "source . eval read mapfile readarray getopts declare typeset local export readonly "
                   "printf let unset set shift alias builtin command exec select wait coproc",
                   name);
      }
      if (sets) {
        *unseen_computed_ = true;
        break;
      }
    }
  }
  return *unseen_computed_;
}

std::optional<std::vector<std::string>> ShellSettling::values_at(std::string_view name, int depth) const {
  if (depth > kMaxValueDepth || unseen_ || (unseen_computed_ && *unseen_computed_)) return std::nullopt;
  if (!unseen_computed_ && !computed_commands_.empty() && unseen()) return std::nullopt;
  if (name == "IFS" && ifs_changed_) return std::nullopt;
  std::optional<std::vector<std::string>> base = outer_ != nullptr ? outer_->values_at(name, depth)
                                                                   : environment_values(name);
  const auto it = vars_.find(name);
  if (!base || it == vars_.end()) return base;
  const Variable& v = it->second;
  if (v.unsettled) return std::nullopt;
  std::vector<std::string> out = std::move(*base);
  auto add = [&](std::string value) {
    if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(std::move(value));
  };
  if (v.may_be_unset) add("");
  for (const Assignment& a : v.assignments) {
    const auto ways = settle_word(a.value, start_, !a.split, depth + 1);
    if (!ways) return std::nullopt;
    for (const std::vector<ShellWord>& way : *ways) {
      for (const ShellWord& field : way) {
        if (!a.split || !field.globs) {
          add(value_of(field));
          continue;
        }
        const auto names = expand_glob(field, start_, "");
        if (!names) return std::nullopt;
        for (const ShellWord& n : *names) add(n.text);
      }
    }
    if (out.size() > kMaxWays) return std::nullopt;
  }
  return out;
}

std::optional<std::vector<std::string>> ShellSettling::expansion_values(std::string_view e,
                                                                        std::span<const std::string> folders,
                                                                        int depth) const {
  if (expansion_gives_number(e)) return std::vector<std::string>{encode_digits(e)};
  // A process substitution is a descriptor the line itself feeds (what runs there is a command of
  // its own).
  if (e.starts_with("<(") || e.starts_with(">(")) return std::vector<std::string>{"/dev/fd/63"};
  if (prints_folder(e) || plain_variable(e) == "PWD") {
    if (vars_.contains("PWD") || folders.empty() ||
        std::any_of(folders.begin(), folders.end(), [](const std::string& f) { return f.empty(); })) {
      return std::nullopt;
    }
    return std::vector<std::string>(folders.begin(), folders.end());
  }
  if (const std::string_view name = plain_variable(e); !name.empty()) return values_at(name, depth);
  return std::nullopt;
}

// ---- words ------------------------------------------------------------------------------------

std::optional<std::vector<std::vector<ShellWord>>> ShellSettling::settle_word(const ShellWord& word,
                                                                              std::span<const std::string> folders,
                                                                              bool assignment, int depth) const {
  if (!word.expands && !word.braces && !word.tilde) return std::vector<std::vector<ShellWord>>{{word}};
  std::optional<std::vector<Piece>> pieces = pieces_of(word);
  if (!pieces) return std::nullopt;
  std::vector<std::vector<Piece>> alternatives;
  if (word.braces && !assignment) {
    const auto texts = expand_braces(brace_text(*pieces));
    if (!texts) return std::nullopt;
    for (const std::string& t : *texts) alternatives.push_back(from_brace_text(t, *pieces));
  } else {
    alternatives.push_back(*pieces);
  }
  // Each expansion's values, by its index; "~" at the start of an alternative is one more.
  std::vector<std::vector<std::string>> values;
  for (const Piece& p : *pieces) {
    if (!p.expansion) continue;
    // Where IFS is set, what an unquoted value splits into is not settled.
    if (!p.quoted && !assignment && ifs_changed()) return std::nullopt;
    auto v = expansion_values(p.text, folders, depth);
    if (!v) return std::nullopt;
    values.push_back(std::move(*v));
  }
  for (std::vector<Piece>& alt : alternatives) {
    if (alt.empty() || alt[0].expansion || alt[0].quoted || !alt[0].text.starts_with("~")) continue;
    const std::size_t slash = alt[0].text.find('/');
    if (slash == std::string::npos && alt.size() > 1) continue;  // "~$USER", "~'x'": no tilde expansion
    const std::string prefix = alt[0].text.substr(0, slash);
    std::optional<std::vector<std::string>> v;
    if (prefix == "~") {
      v = values_at("HOME", depth);
      if (v && std::any_of(v->begin(), v->end(), [](const std::string& h) { return h.empty(); })) {
        v->erase(std::remove(v->begin(), v->end(), std::string()), v->end());
        if (!home_.empty()) v->push_back(home_);
      }
    } else if (prefix == "~+") {
      v = expansion_values("$PWD", folders, depth);
    }
    if (!v || v->empty()) return std::nullopt;  // ~-, ~user: not settled here
    alt[0].text.erase(0, prefix.size());
    alt.insert(alt.begin(), Piece{"~", true, true, values.size()});
    values.push_back(std::move(*v));
  }
  std::size_t ways = 1;
  for (const auto& v : values) {
    ways *= std::max<std::size_t>(1, v.size());
    if (ways > kMaxWays) return std::nullopt;
  }
  std::vector<std::vector<ShellWord>> out;
  std::vector<std::size_t> choice(values.size(), 0);
  for (std::size_t n = 0; n < ways; ++n) {
    std::size_t rest = n;
    for (std::size_t k = 0; k < values.size(); ++k) {
      choice[k] = values[k].empty() ? 0 : rest % values[k].size();
      rest = values[k].empty() ? rest : rest / values[k].size();
    }
    std::vector<ShellWord> words;
    for (const std::vector<Piece>& alt : alternatives) {
      std::vector<Field> fields(1);
      for (const Piece& p : alt) {
        if (p.expansion) {
          const std::string& v = values[p.index].empty() ? std::string() : values[p.index][choice[p.index]];
          append_value(fields, v, p.quoted, !assignment);
        } else {
          for (char c : p.text) fields.back().literal(c, p.quoted);
        }
      }
      if (assignment) {
        words.push_back(fields.front().word());
        continue;
      }
      for (const Field& f : fields) {
        if (f.any) words.push_back(f.word());
      }
    }
    const bool seen = std::any_of(out.begin(), out.end(), [&](const std::vector<ShellWord>& o) {
      return o.size() == words.size() &&
             std::equal(o.begin(), o.end(), words.begin(),
                        [](const auto& a, const auto& b) { return a.text == b.text && a.quoting == b.quoting; });
    });
    if (!seen) out.push_back(std::move(words));
  }
  return out;
}

namespace {

// NAME=, NAME+=, NAME[...]= with the name unquoted: the length up to and with the "=", else 0.
std::size_t assignment_prefix(const ShellWord& w) {
  std::size_t k = 0;
  while (k < w.text.size() && var_name_char(w.text[k])) ++k;
  if (k == 0 || !var_name_start(w.text[0])) return 0;
  if (w.quoting.size() == w.text.size() && w.quoting.substr(0, k).find_first_not_of('u') != std::string::npos) return 0;
  if (k < w.text.size() && w.text[k] == '[') {
    k = w.text.find(']', k);
    if (k == std::string::npos) return 0;
    ++k;
  }
  if (k < w.text.size() && w.text[k] == '+') ++k;
  return k < w.text.size() && w.text[k] == '=' ? k + 1 : 0;
}

// The part of `w` from byte `at` on, as a word of its own.
ShellWord word_from(const ShellWord& w, std::size_t at) {
  ShellWord out;
  out.text = w.text.substr(at);
  out.quoted = w.quoted;
  if (w.quoting.size() == w.text.size()) {
    out.quoting = w.quoting.substr(at);
    for (std::size_t i = 0; i < out.text.size(); ++i) {
      if (out.quoting[i] == 'e' || out.quoting[i] == 'E') {
        std::size_t end = i;
        while (end < out.text.size() && (out.quoting[end] == 'e' || out.quoting[end] == 'E')) ++end;
        out.expansions.push_back(out.text.substr(i, end - i));
        out.shape.push_back(kUnknownText);
        i = end - 1;
      } else {
        out.shape.push_back(out.text[i]);
      }
    }
  } else {
    out.shape = out.text;
  }
  // Adjacent expansions ($a$b) were cut as one: take them from the word's own list instead.
  if (out.expansions.size() == 1 && !w.expansions.empty()) {
    std::size_t joined = 0;
    std::vector<std::string> mine;
    for (auto it = w.expansions.rbegin(); it != w.expansions.rend() && joined < out.expansions[0].size(); ++it) {
      mine.insert(mine.begin(), *it);
      joined += it->size();
    }
    if (joined == out.expansions[0].size()) out.expansions = mine;
  }
  out.expands = !out.expansions.empty();
  out.tilde = out.text.starts_with("~") && (out.quoting.empty() || out.quoting[0] == 'u');
  return out;
}

}  // namespace

std::vector<std::vector<ShellWord>> ShellSettling::settle(std::span<const ShellWord> words,
                                                          std::span<const std::string> folders) const {
  std::vector<std::vector<ShellWord>> ways{{}};
  bool leading = true;  // reserved words and assignments in front of the command
  bool declaration = false;
  bool raw = false;  // [[ and case: their words are read apart
  for (const ShellWord& w : words) {
    std::vector<std::vector<ShellWord>> alternatives{{w}};
    if (raw || (leading && !w.quoted && settle_listed(kReserved, w.text))) {
      // as written
    } else if (const std::size_t eq = assignment_prefix(w); eq > 0 && (leading || declaration)) {
      if (w.expands || w.tilde) {
        const ShellWord value = word_from(w, eq);
        if (!value.text.starts_with("(")) {
          if (const auto settled = settle_word(value, folders, true, 0)) {
            alternatives.clear();
            for (const std::vector<ShellWord>& v : *settled) {
              ShellWord a = v.front();
              a.text = w.text.substr(0, eq) + a.text;
              a.shape = w.text.substr(0, eq) + a.shape;
              a.quoting = std::string(eq, 'u') + a.quoting;
              alternatives.push_back({std::move(a)});
            }
          }
        }
      }
    } else {
      const bool command_word = leading;
      leading = false;
      if (const auto settled = settle_word(w, folders, false, 0)) alternatives = *settled;
      if (command_word && !alternatives.empty() && !alternatives.front().empty()) {
        const std::string& name = alternatives.front().front().text;
        declaration = settle_listed(kDeclarations, name);
        raw = !w.quoted && (w.text == "[[" || w.text == "case");
      }
    }
    std::vector<std::vector<ShellWord>> next;
    for (const auto& way : ways) {
      for (const auto& alt : alternatives) {
        std::vector<ShellWord> joined = way;
        joined.insert(joined.end(), alt.begin(), alt.end());
        next.push_back(std::move(joined));
      }
    }
    if (next.size() > kMaxWays) {
      for (auto& way : ways) way.push_back(w);  // too many ways: the word as written
    } else {
      ways = std::move(next);
    }
  }
  return ways;
}

ShellWord ShellSettling::settle_one(const ShellWord& word, std::span<const std::string> folders) const {
  const auto ways = settle_word(word, folders, false, 0);
  if (ways && ways->size() == 1 && ways->front().size() == 1) return ways->front().front();
  return word;
}

std::vector<ShellWord> ShellSettling::settle_each(const ShellWord& word, std::span<const std::string> folders) const {
  const auto ways = settle_word(word, folders, false, 0);
  if (!ways || ways->empty()) return {word};
  std::vector<ShellWord> out;
  for (const std::vector<ShellWord>& way : *ways) {
    // bash refuses a target of no word or several ("ambiguous redirect"); sh takes several as one
    // name. Each word is kept, which covers both.
    out.insert(out.end(), way.begin(), way.end());
  }
  return out;
}

bool ShellSettling::ifs_changed() const {
  for (const ShellSettling* s = this; s != nullptr; s = s->outer_) {
    if (s->ifs_changed_) return true;
  }
  return false;
}

bool ShellSettling::globs_changed() const {
  for (const ShellSettling* s = this; s != nullptr; s = s->outer_) {
    if (s->globs_changed_) return true;
  }
  return false;
}

bool ShellSettling::others_make_files(std::string_view simple) const {
  std::size_t count = file_makers_.size();
  const std::string trimmed(base::trim_ws(simple));
  if (!loops_ && file_makers_.contains(trimmed)) --count;
  if (count > 0) return true;
  for (const ShellSettling* s = outer_; s != nullptr; s = s->outer_) {
    if (!s->file_makers_.empty()) return true;
  }
  return false;
}

std::optional<std::vector<ShellWord>> ShellSettling::expand_glob(const ShellWord& word,
                                                                 std::span<const std::string> folders,
                                                                 std::string_view simple) const {
  if (!word.globs) return std::vector<ShellWord>{word};
  if (word.expands || globs_changed() || others_make_files(simple)) return std::nullopt;
  std::string pattern;
  for (std::size_t i = 0; i < word.text.size(); ++i) {
    const bool quoted = word.quoting.size() == word.text.size() && word.quoting[i] != 'u';
    if (quoted && std::string_view("*?[]\\").find(word.text[i]) != std::string_view::npos) pattern.push_back('\\');
    pattern.push_back(word.text[i]);
  }
  std::vector<ShellWord> out;
  auto add = [&](std::string name) {
    if (std::any_of(out.begin(), out.end(), [&](const ShellWord& w) { return w.text == name; })) return;
    ShellWord w;
    w.shape = name;
    w.quoting.assign(name.size(), 'q');
    w.quoted = true;
    w.text = std::move(name);
    out.push_back(std::move(w));
  };
  const bool absolute = pattern.starts_with("/");
  for (std::size_t f = 0; f < (absolute ? 1 : folders.size()); ++f) {
    if (!absolute && folders[f].empty()) return std::nullopt;
    const std::string prefix = absolute ? std::string() : folders[f] + "/";
    glob_t matches{};
    const int rc = ::glob((prefix + pattern).c_str(), 0, nullptr, &matches);
    if (rc == 0) {
      for (std::size_t k = 0; k < matches.gl_pathc; ++k) add(std::string(matches.gl_pathv[k]).substr(prefix.size()));
    } else {
      add(word.text);  // nothing matches: the word stays as written
    }
    ::globfree(&matches);
    if (out.size() > kMaxWords) return std::nullopt;
  }
  return out;
}

bool ShellSettling::glob_names_program(const ShellWord& word) {
  if (!word.globs) return false;
  const std::string& t = word.text;
  const std::size_t slash = t.rfind('/');
  if (slash == std::string::npos) return bare_glob_names_program(t);
  const std::string dir = t.substr(0, slash);
  return dir.find_first_of("*?[") != std::string::npos || dir == "/bin" || dir == "/usr/bin" || dir == "/sbin" ||
         dir == "/usr/sbin" || dir == "/usr/local/bin" || dir == "/usr/local/sbin" || dir == "/usr/lib/git-core" ||
         dir == "/usr/libexec/git-core";
}

// ---- names the line makes -----------------------------------------------------------------------

const std::vector<std::string>& ShellSettling::made() const {
  if (made_) return *made_;
  made_.emplace();
  auto add = [&](const ShellWord& w, const std::vector<std::string>& folders, const std::string& below) {
    const ShellWord s = settle_one(w, folders);
    if (s.expands || s.globs) {
      made_->push_back("");
      return;
    }
    std::string name = s.text;
    if (!below.empty()) name += "/" + below.substr(below.rfind('/') == std::string::npos ? 0 : below.rfind('/') + 1);
    if (name.starts_with("/")) {
      made_->push_back(platform::normalize_lexically(name));
      return;
    }
    for (const std::string& f : folders) {
      made_->push_back(f.empty() ? std::string() : platform::normalize_lexically(f + "/" + name));
    }
  };
  // A copy or link names another program only when what it copies lies outside the folders the
  // line works in (a system program, a descriptor, a file named by "~" or "..") or is not settled:
  // a copy of the project's own file runs the project's own code, as the file does.
  auto foreign = [&](const ShellWord& source, const std::vector<std::string>& folders) {
    const ShellWord s = settle_one(source, folders);
    return s.expands || s.globs || s.text.starts_with("/") || s.text.starts_with("~") ||
           s.text.find("..") != std::string::npos;
  };
  for (const MadeEntry& e : made_raw_) {
    const std::vector<std::string> folders = folders_of(e.simple);
    if (e.program == "redirect") {
      if (std::none_of(e.args.begin(), e.args.end(),
                       [&](const ShellWord& a) { return !a.text.starts_with("-") && foreign(a, folders); })) {
        continue;
      }
      for (const ShellWord& t : e.targets) add(t, folders, "");
      continue;
    }
    if (e.program == "dd") {
      const bool from_outside = std::any_of(e.args.begin(), e.args.end(), [&](const ShellWord& a) {
        return a.text.starts_with("if=") && foreign(word_from(a, 3), folders);
      });
      for (const ShellWord& a : e.args) {
        if (from_outside && a.text.starts_with("of=")) add(word_from(a, 3), folders, "");
      }
      continue;
    }
    std::vector<const ShellWord*> operands;
    const ShellWord* target_dir = nullptr;
    std::vector<ShellWord> attached;  // values written into their option ("--target-directory=d")
    attached.reserve(e.args.size());
    bool only = false;
    for (std::size_t k = 0; k < e.args.size(); ++k) {
      const ShellWord& a = e.args[k];
      if (only || a.text == "-" || !a.text.starts_with("-")) {
        operands.push_back(&a);
      } else if (a.text == "--") {
        only = true;
      } else if ((a.text == "-t" || a.text == "--target-directory") && k + 1 < e.args.size()) {
        target_dir = &e.args[++k];
      } else if (a.text.starts_with("--target-directory=")) {
        attached.push_back(word_from(a, a.text.find('=') + 1));
        target_dir = &attached.back();
      } else if (settle_listed("-S --suffix -m --mode -o --owner -g --group", a.text) && k + 1 < e.args.size()) {
        ++k;
      }
    }
    if (operands.empty()) continue;
    const bool single = target_dir == nullptr && operands.size() == 1;  // ln -s TARGET: a link here
    const ShellWord* dest = target_dir != nullptr ? target_dir : operands.back();
    std::vector<const ShellWord*> sources;
    for (const ShellWord* o : operands) {
      if (single || o != dest) sources.push_back(o);
    }
    if (std::none_of(sources.begin(), sources.end(), [&](const ShellWord* w) { return foreign(*w, folders); })) {
      continue;
    }
    if (single) {
      add(ShellWord{".", ".", false, false, false, false, false, {}, {}}, folders, operands.front()->text);
      continue;
    }
    add(*dest, folders, "");
    for (const ShellWord* o : sources) add(*dest, folders, o->text);
  }
  for (const ShellSettling* s = outer_; s != nullptr; s = s->outer_) {
    for (const std::string& m : s->made()) made_->push_back(m);
  }
  return *made_;
}

bool ShellSettling::made_here(std::string_view word, std::span<const std::string> folders, bool program) const {
  const std::vector<std::string>& made_names = made();
  if (made_names.empty()) return false;
  if (std::find(made_names.begin(), made_names.end(), std::string()) != made_names.end()) return true;
  auto under = [&](const std::string& p) {
    return std::any_of(made_names.begin(), made_names.end(),
                       [&](const std::string& m) { return p == m || p.starts_with(m + "/"); });
  };
  if (program && word.find('/') == std::string_view::npos) {
    // A bare name runs what the PATH finds first: a made file of that name in one of its folders.
    const char* path = std::getenv("PATH");
    for (std::string_view dir : base::split(path != nullptr ? path : "/usr/bin:/bin", ":")) {
      std::vector<std::string> dirs;
      if (dir.empty() || dir == "." || !dir.starts_with("/")) {
        for (const std::string& f : folders)
          dirs.push_back(f.empty() ? f : platform::normalize_lexically(f + "/" + std::string(dir)));
      } else {
        dirs.push_back(platform::normalize_lexically(dir));
      }
      for (const std::string& d : dirs) {
        if (d.empty() || under(d + "/" + std::string(word))) return true;
      }
    }
    return false;
  }
  if (word.starts_with("/")) return under(platform::normalize_lexically(word));
  for (const std::string& f : folders) {
    if (f.empty() || under(platform::normalize_lexically(f + "/" + std::string(word)))) return true;
  }
  return false;
}

}  // namespace tevra::permissions
