#include "core/permissions/bash_settle.h"

#include <fnmatch.h>
#include <glob.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/permissions/bash_expansions.h"
#include "core/permissions/bash_known.h"
#include "core/permissions/bash_table.h"
#include "core/permissions/shell_text.h"
#include "core/platform/model_path.h"
#include "core/platform/paths.h"

namespace tevra::permissions {

namespace {

constexpr SettledRow kCore[] = {
    {"literal text, '...', \"...\", \\x, $'...'",
     "the text, quotes and escapes removed (in $'...', as bash decodes it: a character of value 0 ends the text)"},
    {"~ and ~/... at a word's start (after = and : in an assignment)", "$HOME"},
    {"{a,b}, {1..3}, {a..e}, unquoted", "each word, as bash gives them"},
    {"$NAME, ${NAME}",
     "the value a plain NAME=value earlier on the same level set, settled itself (a for loop's list: each "
     "of its words in the loop's body), else the environment's; an unset one is empty. Not a name bash sets "
     "itself, nor one the line touches in any other way; not IFS"},
    {"$$, $#, $?, $PPID, $UID, $EUID, ${#NAME}, $(nproc), $(getconf ...), $(id -u), $(date +%s), "
     "$((...)) of numbers",
     "digits"},
    {"$(pwd), `pwd`, $PWD", "the folder, where it is settled"},
    {"$(basename NAME [SUFFIX]), its operands settled (\"$NAME\" quoted), no option",
     "the last part of NAME, SUFFIX removed, as basename prints it"},
    {"$(mktemp)",
     "the new file it makes, tmp. and ten letters or digits in $TMPDIR (else /tmp), the letters judged as digits: "
     "no file that was there before"},
    {"$(git rev-parse --show-toplevel), $(git branch --show-current)", "what the repository's files say"},
    {"$(uname -s), $(uname -r), $(uname -m), $(arch)",
     "what the kernel reports to pavix, but in a line another program runs"},
    {"unquoted *, ? and [...]", "the names they match where a path is read; never where a program is named"},
    {"the folder",
     "the start folder; `cd DIR &&` (DIR settled, no CDPATH) moves it for what && joins to it: to where DIR "
     "really is, or, not there yet, where the path as written leads"},
    {"a program word",
     "a settled name without a pattern, found on the PATH (a PATH that `PATH=...` or `export PATH=...` alone sets to "
     "a settled value: in its folders, as bash searches them (a leading `~` as the home folder), where that finds the file the environment's PATH finds "
     "or a name it finds nowhere), or a settled path: one that is a symbolic link (a path, or a name the PATH finds outside the "
     "system's program folders) is also the program it leads to; one not there now beside another command, or below where the line unpacks "
     "an archive, a compressed file or a patch, or in a line that runs a git command that rewrites a work tree (`checkout`, `reset`, "
     "`stash`, `pull` ...), is unknown"},
};

// More ways than this to expand one command, or words from one brace or glob, are not followed.
constexpr std::size_t kMaxWays = 256;
constexpr std::size_t kMaxWords = 256;
// eval and lines inside lines are followed this deep.
constexpr int kMaxLineNesting = 8;

bool var_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool var_name_char(char c) { return var_name_start(c) || (c >= '0' && c <= '9'); }

// Variables bash sets or keeps itself: what the environment says of them is not what a command sees.
bool bash_sets(std::string_view name) {
  return name.starts_with("BASH") || name.starts_with("COMP_") || name.starts_with("READLINE_") ||
         word_in_list(
             "_ DIRSTACK EPOCHREALTIME EPOCHSECONDS FUNCNAME GROUPS HISTCMD HOSTNAME HOSTTYPE LINENO MACHTYPE "
             "OLDPWD OPTARG OPTERR OPTIND OSTYPE PIPESTATUS PS1 PS2 PS3 PS4 PWD RANDOM SRANDOM SECONDS REPLY "
             "SHELLOPTS SHLVL MAPFILE COPROC HISTFILE HISTSIZE HISTFILESIZE MAILCHECK IFS UID EUID PPID "
             "GLOBIGNORE BASHOPTS POSIXLY_CORRECT",
             name);
}

// What run_bash puts in the environment of the commands it runs, over its own: the value, nullopt
// for one left unsettled.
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

std::optional<std::string> first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// The words of a simple command the line spells plainly (no expansion, no glob), or nullopt.
std::optional<std::vector<std::string>> plain_command(std::string_view text) {
  const ShellSyntax syntax = parse_bash(text);
  if (syntax.uncertain || syntax.lines[0].items.size() != 1) return std::nullopt;
  const SyntaxAndOr& ao = syntax.lines[0].items[0];
  if (ao.pipelines.size() != 1 || ao.pipelines[0].commands.size() != 1 || syntax.lines[0].background[0]) {
    return std::nullopt;
  }
  const SyntaxCommand& c = ao.pipelines[0].commands[0];
  if (c.kind != SyntaxCommand::Kind::kSimple || !c.assignments.empty() || !c.redirects.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const SyntaxWord& w : c.words) {
    std::string t;
    for (const SyntaxPart& p : w.parts) {
      if (p.kind != SyntaxPart::Kind::kText) return std::nullopt;
      if (!p.quoted && p.text.find_first_of("*?[{~") != std::string::npos) return std::nullopt;
      t += p.text;
    }
    out.push_back(std::move(t));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// A command whose output is digits whatever the line and the machine hold.
bool prints_number(std::string_view command) {
  const auto w = plain_command(command);
  if (!w) return false;
  const std::string& name = (*w)[0];
  if (name == "nproc") {
    for (std::size_t k = 1; k < w->size(); ++k) {
      const std::string& a = (*w)[k];
      if (a == "--all" || (a.starts_with("--ignore=") && all_digits(a.substr(9)))) continue;
      if (a == "--ignore" && k + 1 < w->size() && all_digits((*w)[k + 1])) {
        ++k;
        continue;
      }
      return false;
    }
    return true;
  }
  if (name == "getconf") {
    return w->size() == 2 && word_in_list(
                                 "_NPROCESSORS_ONLN _NPROCESSORS_CONF NPROCESSORS_ONLN NPROCESSORS_CONF "
                                 "PAGESIZE PAGE_SIZE LONG_BIT CLK_TCK ARG_MAX OPEN_MAX CHILD_MAX",
                                 (*w)[1]);
  }
  if (name == "id") return w->size() == 2 && word_in_list("-u -g -ru -ur -rg -gr --user --group", (*w)[1]);
  if (name == "date") {
    // +FORMAT of numeric fields and digits only, opening with a field: never empty, never an option.
    if (w->size() != 2 || !(*w)[1].starts_with("+%")) return false;
    const std::string_view f = std::string_view((*w)[1]).substr(1);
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

// What `uname -s`, `uname -r`, `uname -m` or `arch` prints: what the kernel reports to this
// process and the shell it starts; nullopt for another command.
std::optional<std::string> kernel_value(std::string_view command) {
  const auto w = plain_command(command);
  utsname u{};
  if (!w || ::uname(&u) != 0) return std::nullopt;
  if (w->size() == 1 && (*w)[0] == "arch") return std::string(u.machine);
  if (w->size() != 2 || (*w)[0] != "uname") return std::nullopt;
  const std::string& o = (*w)[1];
  if (o == "-s" || o == "--kernel-name") return std::string(u.sysname);
  if (o == "-r" || o == "--kernel-release") return std::string(u.release);
  if (o == "-m" || o == "--machine") return std::string(u.machine);
  return std::nullopt;
}

// Where `mktemp` alone (the command) makes its new file: $TMPDIR as the environment gives it
// (an absolute path of plain names), else /tmp; nullopt for another command.
std::optional<std::string> new_file_folder(std::string_view command) {
  const auto w = plain_command(command);
  if (!w || w->size() != 1 || (*w)[0] != "mktemp") return std::nullopt;
  const std::optional<std::string> dir = environment_value("TMPDIR");
  if (!dir) return std::nullopt;
  if (dir->empty()) return std::string("/tmp");
  if (!dir->starts_with("/") || dir->ends_with("/") || dir->find_first_of(" \t\n*?[]{}~$`'\"\\") != std::string::npos ||
      dir->find("/.") != std::string::npos || dir->find("//") != std::string::npos) {
    return std::nullopt;
  }
  return *dir;
}

// The command of $(...) or `...` as written; empty for another expansion.
std::string_view substituted(std::string_view e) {
  if (e.starts_with("$(") && e.ends_with(")") && !e.starts_with("$((")) return e.substr(2, e.size() - 3);
  if (e.size() >= 2 && e.starts_with("`") && e.ends_with("`")) return e.substr(1, e.size() - 2);
  return {};
}

bool prints_folder(std::string_view command) {
  const auto w = plain_command(command);
  return w && (*w)[0] == "pwd" && (w->size() == 1 || (w->size() == 2 && ((*w)[1] == "-L" || (*w)[1] == "-P")));
}

// The length of the shell word `text` starts with: up to a blank outside quotes and substitutions.
std::size_t shell_word_length(std::string_view text) {
  char quote = 0;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && quote != '\'' && i + 1 < text.size()) {
      ++i;
    } else if (quote == '\'') {
      if (c == '\'') quote = 0;
    } else if (c == '$' && i + 1 < text.size() && text[i + 1] == '(') {
      ++depth;
      ++i;
    } else if (c == ')' && depth > 0) {
      --depth;
    } else if (c == '"' && depth == 0) {
      quote = quote == '"' ? 0 : '"';
    } else if (c == '\'' && quote == 0 && depth == 0) {
      quote = '\'';
    } else if ((c == ' ' || c == '\t' || c == '\n') && quote == 0 && depth == 0) {
      return i;
    }
  }
  return text.size();
}

// Whether a line may change what a repository's files say before it reads a value of them: it runs
// git but to read (or a word holding "git" the line may run), or names a repository's own folder.
bool line_may_change_repository(std::string_view line) {
  std::size_t gits = 0;
  for (std::size_t at = line.find("git"); at != std::string_view::npos; at = line.find("git", at + 3)) {
    // `git` and a subcommand that changes nothing git reads these values from.
    std::string_view rest = line.substr(at + 3);
    if (rest.starts_with(" ")) {
      rest = base::trim_ws(rest);
      // Past the options that only say where git runs or how it prints: -C DIR, -c NAME=VALUE.
      for (;;) {
        if (rest.starts_with("--no-pager ") || rest.starts_with("-P ") || rest.starts_with("--no-optional-locks ")) {
          rest = base::trim_ws(rest.substr(rest.find(' ')));
          continue;
        }
        if (!rest.starts_with("-C ") && !rest.starts_with("-c ")) break;
        rest = base::trim_ws(rest.substr(3));
        rest = base::trim_ws(rest.substr(shell_word_length(rest)));
      }
      const std::string_view sub = rest.substr(0, rest.find_first_of(" \t\n;&|)`\"'"));
      if (word_in_list("status log diff show rev-parse ls-files describe blame grep shortlog", sub) ||
          rest.starts_with("branch --show-current")) {
        continue;
      }
    }
    ++gits;
  }
  return gits > 0 || line.find(".git") != std::string_view::npos;
}

// What `git rev-parse --show-toplevel`, `git branch --show-current` or `git rev-parse --abbrev-ref
// HEAD` prints in `folder`, read from the repository's own files; nullopt where git's answer could
// differ (no repository, GIT_DIR set, a HEAD it cannot read).
std::optional<std::string> repository_value(std::string_view command, const std::string& folder) {
  const auto w = plain_command(command);
  if (!w) return std::nullopt;
  auto is = [&](std::initializer_list<std::string_view> words) {
    return w->size() == words.size() && std::equal(w->begin(), w->end(), words.begin());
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
  fs::path git_dir = top / ".git";
  if (fs::is_regular_file(git_dir, ec)) {
    const std::string link(base::trim_ws(first_line(git_dir).value_or("")));
    if (!link.starts_with("gitdir: ")) return std::nullopt;
    git_dir = fs::path(link.substr(8));
    if (git_dir.is_relative()) git_dir = top / git_dir;
  }
  // A work tree git's settings move elsewhere, or settings read from more files than these: git's
  // answer is its own.
  for (const char* settings : {"config", "config.worktree"}) {
    std::ifstream in(git_dir / settings);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string lower = base::ascii_lowercase(text);
    if (lower.find("worktree") != std::string::npos || lower.find("include") != std::string::npos ||
        (lower.find("bare") != std::string::npos && lower.find("bare = false") == std::string::npos)) {
      return std::nullopt;
    }
  }
  if (toplevel) return top.string();
  // HEAD as git writes it: a plain file holding "ref: refs/heads/NAME" or an object name.
  if (fs::is_symlink(git_dir / "HEAD", ec) || !fs::is_regular_file(git_dir / "HEAD", ec)) return std::nullopt;
  const std::optional<std::string> head = first_line(git_dir / "HEAD");
  if (!head) return std::nullopt;
  const std::string_view ref = *head;
  if (ref.size() == 40 && ref.find_first_not_of("0123456789abcdef") == std::string_view::npos) {
    return branch ? std::string() : std::string("HEAD");
  }
  if (!ref.starts_with("ref: refs/heads/")) return std::nullopt;
  const std::string_view name = ref.substr(16);
  if (name.empty() || name.find_first_of(" \t\r\n~^:?*[\\") != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(name);
}

// A value that is a number (or empty): safe where arithmetic reads it.
bool numeric_value(std::string_view v) {
  std::string plain;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == kDigits) {
      const std::size_t end = v.find(kDigits, i + 1);
      if (end == std::string_view::npos) return false;
      plain += "0";
      i = end;
      continue;
    }
    plain.push_back(v[i]);
  }
  const std::string_view t = base::trim_ws(plain);
  if (t.empty()) return true;
  std::size_t k = t[0] == '-' || t[0] == '+' ? 1 : 0;
  return k < t.size() && all_digits(t.substr(k));
}

// ---- words ---------------------------------------------------------------------------------

// One piece of a word being expanded.
struct Piece {
  std::string text;     // literal, or the expansion as written
  bool quoted = false;  // literal: quoted; expansion: inside double quotes
  int expansion = -1;   // index into the word's parts
};

// A field being built.
struct Field {
  std::string text;
  std::string quoting;
  std::string shape;
  std::vector<std::string> kept;  // expansions kept as written (unknown, or digits)
  std::vector<bool> digits;
  bool quoted = false;
  bool any = false;
  bool pattern = false;  // holds a value a glob gave
  bool tilde = false;

  void literal(char c, bool q) {
    text.push_back(c);
    shape.push_back(c);
    quoting.push_back(q ? 'q' : 'u');
    quoted = quoted || q;
    any = true;
  }
  void expansion(const std::string& written, bool q, bool gives_digits = false) {
    text += written;
    shape.push_back(kUnknownText);
    quoting.append(written.size(), q ? 'E' : 'e');
    kept.push_back(written);
    digits.push_back(gives_digits);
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
    w.digits = digits;
    w.tilde = tilde;
    bool open = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (quoting[i] != 'u') continue;
      const char c = text[i];
      if (c == '*' || c == '?' || (c == ']' && open)) w.globs = true;
      if ((c == '+' || c == '@' || c == '!') && i + 1 < text.size() && text[i + 1] == '(' && quoting[i + 1] == 'u') {
        w.globs = true;
      }
      if (c == '[') open = true;
    }
    return w;
  }
};

// Appends a settled value (digits between kDigits marks) to the fields: unquoted, it is split at
// blanks (bash's IFS as the environment leaves it).
void append_value(std::vector<Field>& fields, const std::string& value, bool quoted) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const std::size_t end = value[i] == kDigits ? value.find(kDigits, i + 1) : std::string::npos;
    if (end != std::string::npos) {
      fields.back().expansion(value.substr(i + 1, end - i - 1), quoted, true);
      i = end;
      continue;
    }
    if (!quoted && (value[i] == ' ' || value[i] == '\t' || value[i] == '\n')) {
      if (fields.back().any) fields.emplace_back();
      continue;
    }
    fields.back().literal(value[i], quoted);
  }
  if (quoted) fields.back().any = true;
}

}  // namespace

// ---- what the line holds -------------------------------------------------------------------

std::span<const SettledRow> settled_core() { return kCore; }

std::optional<std::string> environment_value(std::string_view name) {
  if (bash_sets(name)) return std::nullopt;
  if (const auto set = run_bash_value(name)) return *set;
  const char* v = std::getenv(std::string(name).c_str());
  return std::string(v != nullptr ? v : "");
}

// The walk over a line's structure, in the order bash runs it.
class LineWalk {
 public:
  LineWalk(ShellSettling& out, const ShellSyntax& syntax, int depth) : out_(out), syntax_(syntax), depth_(depth) {}

  // What a pipeline, command or list leaves behind: the state when it succeeded, and when it failed.
  struct Outcome {
    ShellState ok;
    ShellState fail;
  };
  struct Ctx {
    bool record = true;          // commands are kept (not a loop's rounds before the last)
    bool piped = false;          // standard input may be a pipe
    bool mentions_only = false;  // a line a word may hold: its paths count, its commands are judged elsewhere
    bool nested = false;         // in a substitution, or a line a command hands bash
    std::size_t pipeline = 0;    // the pipeline a simple command is a stage of, and which
    std::size_t stage = 0;
  };

  ShellState list(const SyntaxList& l, ShellState s, Ctx ctx) {
    for (std::size_t k = 0; k < l.items.size(); ++k) {
      if (l.background[k]) {
        (void)and_or(l.items[k], s, ctx);  // a subshell of its own
        continue;
      }
      const Outcome o = and_or(l.items[k], std::move(s), ctx);
      s = merge(o.ok, o.fail);
    }
    return s;
  }

  // Each pipeline of an and-or list runs in the state of the paths that reach it, by their last
  // status: after `cd DIR &&` only the path where cd succeeded.
  Outcome and_or(const SyntaxAndOr& ao, ShellState s, Ctx ctx) {
    Outcome o = pipeline(ao.pipelines[0], std::move(s), ctx);
    std::optional<ShellState> ok = std::move(o.ok);
    std::optional<ShellState> fail = std::move(o.fail);
    for (std::size_t k = 1; k < ao.pipelines.size(); ++k) {
      std::optional<ShellState>& runs = ao.or_next[k - 1] ? fail : ok;
      if (!runs) continue;
      ShellState in = std::move(*runs);
      runs.reset();
      Outcome next = pipeline(ao.pipelines[k], std::move(in), ctx);
      ok = ok ? merge(*ok, next.ok) : std::move(next.ok);
      fail = fail ? merge(*fail, next.fail) : std::move(next.fail);
    }
    if (!ok) return {*fail, *fail};
    if (!fail) return {*ok, *ok};
    return {std::move(*ok), std::move(*fail)};
  }

  Outcome pipeline(const SyntaxPipeline& p, ShellState s, Ctx ctx) {
    if (p.commands.empty()) return {s, s};
    if (p.commands.size() == 1) {
      Outcome o = command(p.commands[0], std::move(s), ctx);
      if (p.negated) std::swap(o.ok, o.fail);
      return o;
    }
    // Each stage runs in a subshell of its own; what it changes stays there.
    const std::size_t id = ++out_.pipelines_;
    for (std::size_t k = 0; k < p.commands.size(); ++k) {
      Ctx stage = ctx;
      stage.piped = ctx.piped || k > 0;
      stage.pipeline = id;
      stage.stage = k;
      (void)command(p.commands[k], s, stage);
    }
    return {s, s};
  }

  Outcome command(const SyntaxCommand& c, ShellState s, Ctx ctx) {
    if (++depth_ > 96) {
      lose(s);
      --depth_;
      return {s, s};
    }
    Outcome out = command_inner(c, std::move(s), ctx);
    --depth_;
    return out;
  }

  Outcome command_inner(const SyntaxCommand& c, ShellState s, Ctx ctx) {
    using K = SyntaxCommand::Kind;
    Ctx inner = ctx;
    inner.pipeline = 0;
    inner.stage = 0;
    if (c.kind != K::kSimple) {
      // Redirections of a compound command: their targets expand first, and feed what it runs.
      for (const SyntaxRedirect& r : c.redirects) {
        const std::vector<ShellRedirection> settled = settled_redirections(r, s, ctx);
        if (ctx.record) {
          for (const ShellRedirection& one : settled) redirection_mention(one, s.folder, out_.commands_.size());
          heredoc_mention(r, s.folder, out_.commands_.size());
        }
        if (r.op.starts_with("<")) inner.piped = true;
      }
    }
    switch (c.kind) {
      case K::kSimple: return simple(c, std::move(s), ctx);
      case K::kSubshell: {
        (void)list(c.bodies[0], s, inner);
        return {s, s};
      }
      case K::kGroup: {
        ShellState after = list(c.bodies[0], std::move(s), inner);
        return {after, after};
      }
      case K::kIf: {
        // condition, then, [condition, then]..., [else]
        std::vector<ShellState> ends;
        ShellState at = std::move(s);
        std::size_t k = 0;
        for (; k + 1 < c.bodies.size(); k += 2) {
          ShellState cond = list(c.bodies[k], std::move(at), inner);
          ends.push_back(list(c.bodies[k + 1], cond, inner));
          at = std::move(cond);
        }
        ends.push_back(k < c.bodies.size() ? list(c.bodies[k], at, inner) : at);
        ShellState all = ends[0];
        for (std::size_t e = 1; e < ends.size(); ++e) all = merge(all, ends[e]);
        return {all, all};
      }
      case K::kWhile:
      case K::kUntil: {
        return loop(s, inner, [&](ShellState x, Ctx q) {
          x = list(c.bodies[0], std::move(x), q);
          return list(c.bodies[1], std::move(x), q);
        });
      }
      case K::kFor:
      case K::kSelect: {
        std::optional<std::vector<ShellState::Value>> values;
        if (c.kind == K::kFor && c.in_list) values = loop_values(c.words, s, ctx);
        if (c.kind == K::kFor && !c.in_list) values.reset();  // the positional parameters
        ShellState head = s;
        forget(head, c.name);
        if (values) set_value(head, c.name, *values);
        Outcome o = loop(head, inner, [&](ShellState x, Ctx q) {
          if (values) x.vars[c.name] = *values;
          return list(c.bodies[0], std::move(x), q);
        });
        forget(o.ok, c.name);
        forget(o.fail, c.name);
        return o;
      }
      case K::kArithFor: {
        arithmetic(c.arithmetic[0], s, ctx, c.written);
        return loop(s, inner, [&](ShellState y, Ctx q) {
          arithmetic(c.arithmetic[1], y, q, c.written);
          y = list(c.bodies[0], std::move(y), q);
          arithmetic(c.arithmetic[2], y, q, c.written);
          return y;
        });
      }
      case K::kCase: {
        (void)settle_word(c.words[0], s, WordUse::kTarget, ctx, c.written);
        ShellState all = s;
        for (std::size_t k = 0; k < c.bodies.size(); ++k) {
          for (const SyntaxWord& p : c.patterns[k]) (void)settle_word(p, s, WordUse::kPattern, ctx, c.written);
          all = merge(all, list(c.bodies[k], s, inner));
        }
        return {all, all};
      }
      case K::kArithmetic: {
        arithmetic(c.arithmetic[0], s, ctx, c.written);
        if (ctx.record && !ctx.mentions_only) record_special(SettledCommand::Kind::kArithmetic, c, s, ctx);
        return {s, s};
      }
      case K::kCondition: {
        condition(c, s, ctx);
        return {s, s};
      }
      case K::kFunction: {
        s.functions.insert(c.name);
        if (!ctx.mentions_only) out_.functions_.insert(c.name);
        // The body runs where the function is called, with what holds there: taken at its worst.
        ShellState body = s;
        lose(body);
        body.in_function = true;
        (void)list(c.bodies[0], body, inner);
        return {s, s};
      }
      case K::kCoproc: {
        out_.feeds_ = true;
        Ctx co = inner;
        co.piped = true;
        (void)list(c.bodies[0], s, co);
        const std::string name = c.name.empty() ? std::string("COPROC") : c.name;
        forget(s, name);
        forget(s, name + "_PID");
        return {s, s};
      }
    }
    return {s, s};
  }

  // A loop: each round starts in its first state merged with what rounds leave, until nothing
  // changes (after a few rounds what it may change is lost). It may end anywhere in its body
  // (break): what the body changes anywhere is unknown after it.
  template <typename Body>
  Outcome loop(const ShellState& first, Ctx ctx, Body body) {
    std::set<std::string> touched;
    bool moved = false;
    taints_.push_back({&touched, &moved});
    ShellState entry = first;
    bool stable = false;
    for (int round = 0; round < 4 && !stable; ++round) {
      Ctx quiet = ctx;
      quiet.record = false;
      ShellState next = merge(entry, body(entry, quiet));
      stable = next == entry;
      entry = std::move(next);
    }
    if (!stable) lose(entry);
    ShellState end = merge(entry, body(entry, ctx));
    taints_.pop_back();
    for (const std::string& n : touched) {
      if (n == "*") {
        lose(end);
        break;
      }
      forget(end, n);
    }
    if (moved) {
      end.folder.clear();
      end.pwd.clear();
    }
    note_touched(touched, moved);
    return {end, end};
  }

  // ---- state ------------------------------------------------------------------------------

  struct Taint {
    std::set<std::string>* names;
    bool* moved;
  };

  void note_touched(const std::set<std::string>& names, bool moved) {
    for (const Taint& t : taints_) {
      t.names->insert(names.begin(), names.end());
      *t.moved = *t.moved || moved;
    }
  }

  void lose(ShellState& s) {
    s.numbers.clear();
    s.vars.clear();
    s.vars_lost = true;
    s.folder.clear();
    s.pwd.clear();
    s.globs_lost = true;
    note_touched({"*"}, true);
  }

  void forget(ShellState& s, const std::string& name) {
    s.vars[name] = std::nullopt;
    s.numbers.erase(name);
    if (name == "PATH") s.names_lost = true;  // a name may find another program
    if (name == "GLOBIGNORE") s.globs_lost = true;
    note_touched({name}, false);
  }

  void set_value(ShellState& s, const std::string& name, std::vector<ShellState::Value> values) {
    if (name == "PATH") s.names_lost = true;
    s.vars[name] = std::move(values);
    note_touched({name}, false);
  }

  void move_to(ShellState& s, std::string folder, std::string pwd) {
    s.folder = std::move(folder);
    s.pwd = std::move(pwd);
    note_touched({}, true);
  }

  // What `name` holds in `s`: its values, or nullopt.
  static std::optional<std::vector<ShellState::Value>> value_of(const ShellState& s, std::string_view name) {
    if (auto it = s.vars.find(name); it != s.vars.end()) return it->second;
    if (s.vars_lost) return std::nullopt;
    if (name == "PWD") {
      if (s.pwd.empty()) return std::nullopt;
      return std::vector<ShellState::Value>{{s.pwd, false}};
    }
    if (name == "IFS") return std::vector<ShellState::Value>{{" \t\n", false}};
    if (auto env = environment_value(name)) return std::vector<ShellState::Value>{{*env, false}};
    return std::nullopt;
  }

  static ShellState merge(const ShellState& a, const ShellState& b) {
    if (a == b) return a;
    ShellState out = a;
    out.vars_lost = a.vars_lost || b.vars_lost;
    std::set<std::string> names;
    for (const auto& [n, v] : a.vars) names.insert(n);
    for (const auto& [n, v] : b.vars) names.insert(n);
    for (const std::string& n : names) {
      auto va = value_of(a, n);
      auto vb = value_of(b, n);
      out.vars[n] = va && vb && *va == *vb ? va : std::nullopt;
    }
    if (out.vars_lost) {
      for (auto it = out.vars.begin(); it != out.vars.end();) {
        it = it->second ? std::next(it) : out.vars.erase(it);
      }
    }
    if (a.folder != b.folder || a.pwd != b.pwd) {
      out.folder.clear();
      out.pwd.clear();
    }
    out.names_lost = a.names_lost || b.names_lost;
    out.globs_lost = a.globs_lost || b.globs_lost || a.null_globs != b.null_globs;
    out.integers = a.integers || b.integers;
    out.functions.insert(b.functions.begin(), b.functions.end());
    std::set<std::string> both;
    std::set_intersection(a.numbers.begin(), a.numbers.end(), b.numbers.begin(), b.numbers.end(),
                          std::inserter(both, both.begin()));
    out.numbers = std::move(both);
    return out;
  }

  // ---- arithmetic ---------------------------------------------------------------------------

  // Whether arithmetic reading `name` reads a number: a value the core settled to one, an unset
  // name, or one arithmetic itself gave a number.
  static bool number_name(const ShellState& s, const std::string& name) {
    if (s.numbers.contains(name)) return true;
    if (s.in_function && !s.vars.contains(name)) return false;
    auto v = value_of(s, name);
    if (!v) return false;
    return std::all_of(v->begin(), v->end(), [](const ShellState::Value& x) { return numeric_value(x.text); });
  }

  // `basename NAME [SUFFIX]` (the operands settled, no option) in a substitution: what it prints,
  // its trailing line breaks removed, for each value the operands may take.
  static std::optional<std::vector<ShellState::Value>> base_name_value(std::string_view command, const ShellState& s) {
    if (s.names_lost || s.vars.contains("PATH") || s.functions.contains("basename")) return std::nullopt;
    const ShellSyntax syntax = parse_bash(command);
    if (syntax.uncertain || syntax.lines.empty() || syntax.lines[0].items.size() != 1 ||
        syntax.lines[0].background[0]) {
      return std::nullopt;
    }
    const SyntaxAndOr& ao = syntax.lines[0].items[0];
    if (ao.pipelines.size() != 1 || ao.pipelines[0].commands.size() != 1) return std::nullopt;
    const SyntaxCommand& c = ao.pipelines[0].commands[0];
    if (c.kind != SyntaxCommand::Kind::kSimple || !c.assignments.empty() || !c.redirects.empty() ||
        c.words.size() < 2 || c.words.size() > 3) {
      return std::nullopt;
    }
    // Each word: quoted or plain text, and "$NAME" inside double quotes (neither split nor globbed).
    std::vector<std::vector<std::string>> operands;
    for (const SyntaxWord& w : c.words) {
      std::vector<std::string> values{""};
      for (const SyntaxPart& p : w.parts) {
        std::vector<std::string> pieces;
        if (p.kind == SyntaxPart::Kind::kText) {
          if (!p.quoted && p.text.find_first_of("*?[{~") != std::string::npos) return std::nullopt;
          pieces.push_back(p.text);
        } else if (p.kind == SyntaxPart::Kind::kParameter && p.quoted) {
          std::string_view name = p.text;
          name.remove_prefix(1);
          if (name.starts_with("{") && name.ends_with("}")) name = name.substr(1, name.size() - 2);
          if (!bash_variable_name(name) || bash_sets(name)) return std::nullopt;
          const auto v = value_of(s, name);
          if (!v) return std::nullopt;
          for (const ShellState::Value& x : *v) {
            if (x.text.find(kDigits) != std::string::npos) return std::nullopt;
            pieces.push_back(x.text);
          }
        } else {
          return std::nullopt;
        }
        std::vector<std::string> joined;
        for (const std::string& a : values) {
          for (const std::string& b : pieces) joined.push_back(a + b);
        }
        if (joined.size() > kMaxWays) return std::nullopt;
        values = std::move(joined);
      }
      operands.push_back(std::move(values));
    }
    if (operands[0].size() != 1 || operands[0][0] != "basename") return std::nullopt;
    std::vector<ShellState::Value> out;
    for (const std::string& name : operands[1]) {
      const std::vector<std::string> suffixes = operands.size() == 3 ? operands[2] : std::vector<std::string>{""};
      for (const std::string& suffix : suffixes) {
        if (name.starts_with("-") || suffix.starts_with("-")) return std::nullopt;  // an option
        std::string base = name;
        while (base.size() > 1 && base.ends_with('/')) base.pop_back();
        if (base != "/") base = base.substr(base.rfind('/') == std::string::npos ? 0 : base.rfind('/') + 1);
        if (!suffix.empty() && base.size() > suffix.size() && base.ends_with(suffix)) {
          base.resize(base.size() - suffix.size());
        }
        while (base.ends_with('\n')) base.pop_back();
        if (std::none_of(out.begin(), out.end(), [&](const ShellState::Value& v) { return v.text == base; })) {
          out.push_back({base, false});
        }
      }
    }
    return out;
  }

  // Whether the command of a substitution may run a function of the line (or anything, once
  // names are not settled) in place of the program it names.
  static bool shadowed(std::string_view command, const ShellState& s) {
    if (s.names_lost || s.vars.contains("PATH")) return true;
    const auto words = plain_command(command);
    return words && s.functions.contains(words->front());
  }

  // Arithmetic text: whether every name it evaluates holds a number; the names it assigns.
  static bool expression_text(std::string_view t, const ShellState& s, std::vector<std::string>& assigned) {
    bool safe = true;
    for (std::size_t i = 0; i < t.size();) {
      const char c = t[i];
      if (c >= '0' && c <= '9') {
        // A number, in any base (0x1F, 8#17, 64#Az_@).
        while (i < t.size() && (var_name_char(t[i]) || t[i] == '#' || t[i] == '@')) ++i;
        continue;
      }
      if (!var_name_start(c)) {
        // A subscript, an expansion or quoting: what bash evaluates there is not settled here.
        if (c == '[' || c == ']' || c == '$' || c == '`' || c == '\\' || c == '\'' || c == '"') safe = false;
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < t.size() && var_name_char(t[j])) ++j;
      const std::string name(t.substr(i, j - i));
      std::size_t k = j;
      while (k < t.size() && is_space(t[k])) ++k;
      const bool plain_assign = k < t.size() && t[k] == '=' && (k + 1 >= t.size() || t[k + 1] != '=');
      const bool compound = k + 1 < t.size() && t[k + 1] == '=' &&
                            std::string_view("+-*/%&|^").find(t[k]) != std::string_view::npos;
      const bool shift = k + 2 < t.size() && t[k + 2] == '=' &&
                         (t.compare(k, 2, "<<") == 0 || t.compare(k, 2, ">>") == 0);
      const bool step = (k + 1 < t.size() && (t.compare(k, 2, "++") == 0 || t.compare(k, 2, "--") == 0)) ||
                        (i >= 2 && (t.compare(i - 2, 2, "++") == 0 || t.compare(i - 2, 2, "--") == 0));
      if (k < t.size() && t[k] == '[') safe = false;
      if (!plain_assign && !number_name(s, name)) safe = false;
      if (plain_assign || compound || shift || step) assigned.push_back(name);
      i = j;
    }
    return safe;
  }

  // An expression as a word of its parts: whether every name it evaluates holds a number. The
  // names it assigns hold a number after it.
  bool expression(const SyntaxWord& w, ShellState& s, Ctx ctx, const std::string& where) {
    bool safe = true;
    std::vector<std::string> assigned;
    for (const SyntaxPart& p : w.parts) {
      switch (p.kind) {
        case SyntaxPart::Kind::kText: safe = expression_text(p.text, s, assigned) && safe; break;
        case SyntaxPart::Kind::kParameter: {
          auto v = expansion_value(p, s, ctx, where);
          if (!v) {
            safe = false;
          } else {
            for (const auto& x : *v) safe = safe && numeric_value(x.text);
          }
          break;
        }
        case SyntaxPart::Kind::kCommand:
          if (shadowed(substituted(p.text), s) || !prints_number(substituted(p.text))) safe = false;
          break;
        case SyntaxPart::Kind::kArithmetic:
          if (!expansion_value(p, s, ctx, where)) safe = false;
          break;
        case SyntaxPart::Kind::kProcess: safe = false; break;
      }
    }
    for (const std::string& n : assigned) {
      forget(s, n);
      s.numbers.insert(n);
    }
    if (!safe) code(where.empty() ? w.written : where);
    return safe;
  }

  void arithmetic(const SyntaxWord& w, ShellState& s, Ctx ctx, const std::string& where) {
    for (const SyntaxPart& p : w.parts) nested(p, s, ctx);
    (void)expression(w, s, ctx, where);
  }

  // Settled text arithmetic evaluates (let's words, [[ -eq ]]'s operands, an integer's value).
  void evaluated(const ShellWord& w, ShellState& s, const std::string& where) {
    if (w.expands && !settled_word(w)) {
      code(where);
      return;
    }
    std::vector<std::string> assigned;
    if (!expression_text(with_digits_as_zero(w).text, s, assigned)) code(where);
    for (const std::string& n : assigned) {
      forget(s, n);
      s.numbers.insert(n);
    }
  }

  void code(const std::string& written) {
    if (std::none_of(out_.code_.begin(), out_.code_.end(),
                     [&](const SettledCode& c) { return c.written == written; })) {
      out_.code_.push_back(SettledCode{written});
    }
  }

  // The lines a part holds (command and process substitutions), run in subshells of their own.
  void nested(const SyntaxPart& p, const ShellState& s, Ctx ctx) {
    for (int index : p.lines) {
      if (index < 0 || static_cast<std::size_t>(index) >= syntax_.lines.size()) continue;
      Ctx sub = ctx;
      sub.nested = true;
      sub.pipeline = 0;
      sub.stage = 0;
      // A substitution reads the standard input of the command it stands in.
      sub.piped = ctx.piped || (p.kind == SyntaxPart::Kind::kProcess && p.text.starts_with(">"));
      if (p.kind == SyntaxPart::Kind::kProcess) out_.feeds_ = true;
      (void)list(syntax_.lines[static_cast<std::size_t>(index)], s, sub);
    }
  }

  // ---- words --------------------------------------------------------------------------------

  enum class WordUse : std::uint8_t {
    kPlain,       // braces, split and globbed
    kAssignment,  // the value of NAME=value: neither split nor globbed, ~ after = and :
    kTarget,      // a redirection's target, a case subject: neither split
    kPattern,     // a case pattern
  };

  // The value an expansion settles to in `s`: each value it may take; nullopt when unknown.
  // Code it evaluates is noted; names it assigns are forgotten.
  std::optional<std::vector<ShellState::Value>> expansion_value(const SyntaxPart& p, ShellState& s, Ctx ctx,
                                                                const std::string& where) {
    const std::string& e = p.text;
    using Kind = SyntaxPart::Kind;
    if (p.kind == Kind::kCommand) {
      const std::string_view inner = substituted(e);
      // A function of the line, or any name once names are not settled, stands in for the program.
      if (shadowed(inner, s)) return std::nullopt;
      if (prints_number(inner)) return std::vector<ShellState::Value>{{kDigits + e + kDigits, false}};
      const bool own = false;
      if (!own && prints_folder(inner) && !s.pwd.empty()) return std::vector<ShellState::Value>{{s.pwd, false}};
      if (!own && !line_may_change_repository(out_.line_)) {
        if (auto v = repository_value(inner, s.folder)) return std::vector<ShellState::Value>{{*v, false}};
      }
      if (auto b = base_name_value(inner, s)) return b;
      if (const std::optional<std::string> folder = new_file_folder(inner);
          folder && !s.vars_lost && !s.vars.contains("TMPDIR")) {
        return std::vector<ShellState::Value>{{*folder + "/tmp." + kDigits + e + kDigits, false}};
      }
      // Not in a line another program runs (nor in a substitution or a line bash is handed), which
      // may run it with another personality (setarch).
      if (out_.outer_ == nullptr && !ctx.mentions_only && !ctx.nested) {
        if (auto v = kernel_value(inner)) return std::vector<ShellState::Value>{{*v, false}};
      }
      return std::nullopt;
    }
    // A process substitution is a descriptor's name: /dev/fd/ and its number.
    if (p.kind == Kind::kProcess) return std::vector<ShellState::Value>{{"/dev/fd/" + (kDigits + e + kDigits), false}};
    if (p.kind == Kind::kArithmetic) {
      if (p.expression.empty()) return std::nullopt;
      const bool safe = expression(p.expression[0], s, ctx, where.empty() ? e : where);
      const std::string& body = p.expression[0].written;
      if (safe && body.find_first_of("-~") == std::string::npos) {
        return std::vector<ShellState::Value>{{kDigits + e + kDigits, false}};
      }
      return std::nullopt;
    }
    std::string_view name;
    if (e.starts_with("${")) {
      const std::string_view inner = std::string_view(e).substr(2, e.size() - 3);
      const ExpansionFindings found = parameter_expansion_findings(inner);
      for (const std::string& n : found.assigned) forget(s, n);
      if (found.evaluates) {
        code(where.empty() ? e : where);
        return std::nullopt;
      }
      if (inner.size() > 1 && inner.starts_with("#") && found.assigned.empty()) {
        const std::string_view n = inner.substr(1);
        if (bash_variable_name(n) || n == "@" || n == "*" || n.ends_with("[@]") || n.ends_with("[*]")) {
          return std::vector<ShellState::Value>{{kDigits + e + kDigits, false}};
        }
      }
      name = inner;
    } else {
      name = std::string_view(e).substr(1);
    }
    if (const SpecialParameter* sp = bash_special_parameter(name); sp != nullptr) {
      if (!bash_variable_name(name) || !s.vars.contains(name)) {
        if (sp->digits) return std::vector<ShellState::Value>{{kDigits + e + kDigits, false}};
        return std::nullopt;
      }
    }
    if (!bash_variable_name(name)) return std::nullopt;
    if (s.in_function && !s.vars.contains(name)) return std::nullopt;
    return value_of(s, name);
  }

  // Every way a word expands: each a list of fields. Expansions that run commands are walked.
  std::vector<std::vector<ShellWord>> settle_word(const SyntaxWord& w, ShellState& s, WordUse use, Ctx ctx,
                                                  const std::string& where) {
    for (const SyntaxPart& p : w.parts) nested(p, s, ctx);
    std::vector<Piece> pieces;
    for (std::size_t k = 0; k < w.parts.size(); ++k) {
      const SyntaxPart& p = w.parts[k];
      pieces.push_back(Piece{p.text, p.quoted, p.kind == SyntaxPart::Kind::kText ? -1 : static_cast<int>(k)});
    }
    // Brace expansion first: each alternative is a word of its own.
    std::vector<std::vector<Piece>> words;
    if (use == WordUse::kPlain) {
      bool too_many = false;
      words = braces(pieces, too_many);
      if (too_many) return {{unknown_word(w)}};
    } else {
      words.push_back(pieces);
    }
    std::vector<std::vector<ShellWord>> ways{{}};
    for (const std::vector<Piece>& one : words) {
      const std::vector<std::vector<ShellWord>> fields = expand_pieces(one, w, s, use, ctx, where);
      std::vector<std::vector<ShellWord>> next;
      for (const auto& way : ways) {
        for (const auto& f : fields) {
          std::vector<ShellWord> joined = way;
          joined.insert(joined.end(), f.begin(), f.end());
          next.push_back(std::move(joined));
          if (next.size() > kMaxWays) return {{unknown_word(w)}};
        }
      }
      ways = std::move(next);
    }
    return ways;
  }

  static ShellWord unknown_word(const SyntaxWord& w) {
    ShellWord out;
    out.text = w.written;
    out.shape = std::string(1, kUnknownText);
    out.quoting = std::string(w.written.size(), 'e');
    out.expands = true;
    out.expansions = {w.written};
    out.digits = {false};
    return out;
  }

  // Brace expansion over pieces: quoted text and expansions are opaque.
  static std::vector<std::vector<Piece>> braces(const std::vector<Piece>& pieces, bool& too_many) {
    std::string text;
    std::vector<const Piece*> opaque;
    for (const Piece& p : pieces) {
      if (p.expansion >= 0 || p.quoted) {
        text += "\\\x01\\";
        text.push_back(static_cast<char>(0x20 + opaque.size()));
        opaque.push_back(&p);
        continue;
      }
      for (char c : p.text) {
        if (c == '\\') text.push_back('\\');
        text.push_back(c);
      }
    }
    if (text.find('{') == std::string::npos || opaque.size() > 90) return {pieces};
    const auto expanded = expand_braces(text);
    if (!expanded || expanded->size() > kMaxWords) {
      too_many = true;
      return {};
    }
    std::vector<std::vector<Piece>> out;
    for (const std::string& alt : *expanded) {
      std::vector<Piece> back;
      for (std::size_t i = 0; i < alt.size(); ++i) {
        if (alt[i] == '\\' && i + 3 < alt.size() && alt[i + 1] == '\x01') {
          const auto k = static_cast<std::size_t>(static_cast<unsigned char>(alt[i + 3]) - 0x20);
          if (k < opaque.size()) back.push_back(*opaque[k]);
          i += 3;
          continue;
        }
        char c = alt[i];
        if (c == '\\' && i + 1 < alt.size()) c = alt[++i];
        if (back.empty() || back.back().expansion >= 0 || back.back().quoted) back.push_back(Piece{"", false, -1});
        back.back().text.push_back(c);
      }
      out.push_back(std::move(back));
    }
    return out;
  }

  static constexpr int kTilde = 1 << 20;

  // A word after brace expansion: tilde, expansions, splitting; each way a list of fields.
  std::vector<std::vector<ShellWord>> expand_pieces(const std::vector<Piece>& in, const SyntaxWord& w, ShellState& s,
                                                    WordUse use, Ctx ctx, const std::string& where) {
    std::vector<Piece> pieces = in;
    if (use != WordUse::kPattern) tilde(pieces, use);
    std::vector<std::optional<std::vector<ShellState::Value>>> choices(pieces.size());
    std::size_t ways = 1;
    const bool ifs_settled = !s.vars_lost && !s.vars.contains("IFS");
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      if (pieces[k].expansion < 0) continue;
      if (pieces[k].expansion == kTilde) {
        choices[k] = tilde_value(pieces[k].text, s);
      } else {
        choices[k] = expansion_value(w.parts[static_cast<std::size_t>(pieces[k].expansion)], s, ctx, where);
      }
      // An unquoted expansion where IFS is not settled splits as the line makes it split.
      if (!pieces[k].quoted && pieces[k].expansion != kTilde && !ifs_settled && use == WordUse::kPlain) {
        choices[k].reset();
      }
      if (choices[k]) ways *= std::max<std::size_t>(1, choices[k]->size());
      if (ways > kMaxWays) return {{unknown_word(w)}};
    }
    std::vector<std::vector<ShellWord>> out;
    for (std::size_t n = 0; n < ways; ++n) {
      std::vector<std::size_t> pick(pieces.size(), 0);
      std::size_t rest = n;
      for (std::size_t k = 0; k < pieces.size(); ++k) {
        if (!choices[k] || choices[k]->empty()) continue;
        pick[k] = rest % choices[k]->size();
        rest /= choices[k]->size();
      }
      std::vector<Field> fields(1);
      for (std::size_t k = 0; k < pieces.size(); ++k) {
        const Piece& p = pieces[k];
        if (p.expansion < 0) {
          for (char c : p.text) fields.back().literal(c, p.quoted);
          if (p.quoted) fields.back().any = true;
          continue;
        }
        if (!choices[k]) {
          if (p.expansion == kTilde && fields.back().text.empty()) fields.back().tilde = true;
          fields.back().expansion(p.text, p.quoted);
          continue;
        }
        if (choices[k]->empty()) continue;
        const ShellState::Value& v = (*choices[k])[pick[k]];
        fields.back().pattern = fields.back().pattern || v.pattern;
        // "~" gives its value as it stands.
        append_value(fields, v.text, p.quoted || p.expansion == kTilde || use != WordUse::kPlain);
        if (p.expansion == kTilde) {
          // The home folder's text is quoted: no glob in it.
          for (std::size_t i = fields.back().quoting.size() - v.text.size(); i < fields.back().quoting.size(); ++i) {
            fields.back().quoting[i] = 'q';
          }
        }
      }
      std::vector<ShellWord> way;
      for (const Field& f : fields) {
        if (!f.any) continue;
        ShellWord word = f.word();
        if (f.pattern) word.globs = true;  // a value a glob gave: a pattern where a program is named
        way.push_back(std::move(word));
      }
      if (use != WordUse::kPlain && way.empty()) way.push_back(ShellWord{});
      if (use != WordUse::kPlain && way.size() > 1) way.resize(1);
      out.push_back(std::move(way));
    }
    return out;
  }

  // A tilde prefix at a word's start, and in an assignment's value after "=" and each ":".
  static void tilde(std::vector<Piece>& pieces, WordUse use) {
    auto split_at = [&](std::size_t k, std::size_t at) {
      Piece& p = pieces[k];
      std::size_t end = at + 1;
      while (end < p.text.size() && p.text[end] != '/' && !(use == WordUse::kAssignment && p.text[end] == ':')) ++end;
      // The prefix ends at "/" (or ":"), or with the word.
      if (end == p.text.size() && k + 1 < pieces.size()) return false;
      std::vector<Piece> repl;
      if (at > 0) repl.push_back(Piece{p.text.substr(0, at), false, -1});
      repl.push_back(Piece{p.text.substr(at, end - at), false, kTilde});
      if (end < p.text.size()) repl.push_back(Piece{p.text.substr(end), false, -1});
      pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(k));
      pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(k), repl.begin(), repl.end());
      return true;
    };
    if (use == WordUse::kAssignment) {
      if (pieces.empty() || pieces[0].expansion >= 0 || pieces[0].quoted) return;
      const std::string& t = pieces[0].text;
      const std::size_t eq = t.find('=');
      if (eq != std::string::npos && eq + 1 < t.size() && t[eq + 1] == '~') split_at(0, eq + 1);
      for (std::size_t k = 0; k < pieces.size(); ++k) {
        if (pieces[k].expansion >= 0 || pieces[k].quoted) continue;
        const std::string& u = pieces[k].text;
        for (std::size_t i = 0; i + 1 < u.size(); ++i) {
          if (u[i] == ':' && u[i + 1] == '~' && split_at(k, i + 1)) break;
        }
      }
      return;
    }
    if (!pieces.empty() && pieces[0].expansion < 0 && !pieces[0].quoted && pieces[0].text.starts_with("~")) {
      split_at(0, 0);
    }
  }

  std::optional<std::vector<ShellState::Value>> tilde_value(const std::string& prefix, const ShellState& s) const {
    if (prefix != "~") return std::nullopt;  // ~user, ~+, ~-, ~N
    auto home = value_of(s, "HOME");
    if (!home || home->size() != 1 || home->front().text.find(kDigits) != std::string::npos) return std::nullopt;
    return home;
  }

  // The values of a for loop's list: each word settled, a glob expanded where the folder is
  // settled; nullopt when one could be anything.
  std::optional<std::vector<ShellState::Value>> loop_values(const std::vector<SyntaxWord>& words, ShellState& s,
                                                            Ctx ctx) {
    std::vector<ShellState::Value> out;
    bool ok = true;
    for (const SyntaxWord& w : words) {
      const auto ways = settle_word(w, s, WordUse::kPlain, ctx, "");
      if (ways.size() != 1) ok = false;
      for (const ShellWord& f : ways.empty() ? std::vector<ShellWord>{} : ways[0]) {
        if (f.expands && !settled_word(f)) ok = false;
        if (!ok) break;
        if (f.globs) {
          const auto names = s.folder.empty() || s.globs_lost ? std::nullopt : out_.expand_glob(f, s.folder);
          if (!names) {
            ok = false;
            break;
          }
          const bool unmatched = names->size() == 1 && (*names)[0].text == f.text && (*names)[0].globs;
          if (unmatched && s.null_globs) continue;
          for (const ShellWord& n : *names) out.push_back({value_text(n), true});
        } else {
          out.push_back({value_text(f), false});
        }
      }
      if (out.size() > kMaxWays) ok = false;
    }
    if (!ok) return std::nullopt;
    return out;
  }

  // A settled field as a value: the digits it holds between kDigits marks.
  static std::string value_text(const ShellWord& f) {
    if (!f.expands) return f.text;
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < f.text.size();) {
      if (f.quoting.size() == f.text.size() && (f.quoting[i] == 'e' || f.quoting[i] == 'E') &&
          next < f.expansions.size() && f.text.compare(i, f.expansions[next].size(), f.expansions[next]) == 0) {
        out += kDigits + f.expansions[next] + kDigits;
        i += f.expansions[next].size();
        ++next;
        continue;
      }
      out.push_back(f.text[i++]);
    }
    return out;
  }

  // ---- simple commands -----------------------------------------------------------------------

  Outcome simple(const SyntaxCommand& c, ShellState s, Ctx ctx) {
    SettledCommand sc;
    sc.written = c.written;
    sc.folder = s.folder;
    sc.piped = ctx.piped;
    sc.names_lost = s.names_lost;
    sc.in_function = s.in_function;
    sc.state = std::make_shared<const ShellState>(s);
    std::vector<std::vector<std::vector<ShellWord>>> per_word;
    for (const SyntaxWord& a : c.assignments) per_word.push_back(assignment_ways(a, s, ctx, c.written));
    bool associative = false;  // declare -A: an array's keys are text
    for (const SyntaxWord& w : c.words) {
      associative = associative || (w.written.starts_with("-") && w.written.find('A') != std::string::npos);
      per_word.push_back(w.array ? assignment_ways(w, s, ctx, c.written, associative)
                                 : settle_word(w, s, WordUse::kPlain, ctx, c.written));
    }
    std::vector<std::vector<ShellWord>> ways{{}};
    for (const auto& alternatives : per_word) {
      std::vector<std::vector<ShellWord>> next;
      for (const auto& way : ways) {
        for (const auto& alt : alternatives) {
          std::vector<ShellWord> joined = way;
          joined.insert(joined.end(), alt.begin(), alt.end());
          next.push_back(std::move(joined));
        }
      }
      if (next.size() > kMaxWays) {
        // Too many ways: the words that vary could be anything.
        std::vector<ShellWord> one = next[0];
        for (std::size_t f = 0; f < one.size(); ++f) {
          const bool varies = std::any_of(next.begin(), next.end(), [&](const auto& x) {
            return x.size() != one.size() || x[f].text != one[f].text;
          });
          if (varies) one[f] = unknown_field(one[f]);
        }
        next = {one};
      }
      ways = std::move(next);
    }
    sc.ways = ways;
    for (const SyntaxRedirect& r : c.redirects) {
      for (ShellRedirection& one : settled_redirections(r, s, ctx)) sc.redirections.push_back(std::move(one));
    }
    for (const SyntaxWord& a : c.assignments) sc.parsed.words.push_back(written_word(a));
    for (const SyntaxWord& w : c.words) sc.parsed.words.push_back(written_word(w));
    for (const SyntaxRedirect& r : c.redirects) {
      ShellRedirection one;
      one.op = r.op;
      one.target = written_word(r.target);
      if (r.fd.starts_with("{")) one.fd_variable = r.fd.substr(1, r.fd.size() - 2);
      sc.parsed.redirections.push_back(std::move(one));
    }
    const std::size_t index = out_.commands_.size();
    sc.nested = ctx.nested;
    sc.pipeline = ctx.pipeline;
    sc.stage = ctx.stage;
    Outcome out = effects(c, sc, s, ctx);
    if (ctx.record) {
      for (const auto& way : sc.ways) {
        for (std::size_t k = 0; k < way.size(); ++k) {
          const bool assignment = k < c.assignments.size();
          const bool program = k == c.assignments.size();
          // An array's values are words of their own.
          if (array_word(c, k)) continue;
          // A bare name is found on the PATH, not read where the line is.
          if (program && way[k].text.find('/') == std::string::npos && !way[k].expands && !way[k].globs) continue;
          // A program named by an expansion inside double quotes is one field: a program bash starts
          // (its file is run, never read as data), and no word after it.
          if (program && way[k].expands && !way[k].quoting.empty() &&
              way[k].quoting.find_first_of("ue") == std::string::npos) {
            continue;
          }
          mention(way[k], sc.folder, index, program);
          // The words of a builtin that reads no file, and of a line a word may hold, name places
          // another command may read: paths, never folders walked. (test and [ look at the paths
          // they are given: mentions of their own.)
          const bool looks = c.assignments.size() < way.size() &&
                             (way[c.assignments.size()].text == "test" || way[c.assignments.size()].text == "[");
          if ((sc.no_reads && !assignment && !looks) || ctx.mentions_only) out_.mentions_.back().code = true;
          if (assignment && c.words.empty()) out_.mentions_.back().value = true;
          if (!assignment && !program && !sc.no_reads) word_line(way[k], s, ctx);
        }
      }
      for (const SyntaxWord* w : array_words(c)) {
        for (const SyntaxWord& e : w->elements) {
          ShellState scratch = s;
          for (const auto& way : settle_word(e, scratch, WordUse::kPlain, Ctx{false, false}, "")) {
            for (const ShellWord& f : way) mention(f, sc.folder, index, false);
          }
        }
      }
      for (const ShellRedirection& r : sc.redirections) redirection_mention(r, sc.folder, index);
      for (const SyntaxRedirect& r : c.redirects) heredoc_mention(r, sc.folder, index);
      if (!ctx.mentions_only) out_.commands_.push_back(std::move(sc));
    }
    return out;
  }

  // Whether the k-th field of a command's way is an array assignment (NAME=(...)); and those words.
  static bool array_word(const SyntaxCommand& c, std::size_t k) {
    if (k < c.assignments.size()) return c.assignments[k].array;
    k -= c.assignments.size();
    // Words after the first expand one field each while no earlier one split (the array forms
    // stand where declare and its kin take them, whole).
    return k < c.words.size() && c.words[k].array;
  }
  static std::vector<const SyntaxWord*> array_words(const SyntaxCommand& c) {
    std::vector<const SyntaxWord*> out;
    for (const SyntaxWord& a : c.assignments) {
      if (a.array) out.push_back(&a);
    }
    for (const SyntaxWord& w : c.words) {
      if (w.array) out.push_back(&w);
    }
    return out;
  }

  static ShellWord unknown_field(const ShellWord& f) {
    ShellWord out = f;
    out.expands = true;
    out.shape = std::string(1, kUnknownText);
    out.quoting = std::string(f.text.size(), 'e');
    out.expansions = {f.text};
    out.digits = {false};
    return out;
  }

  // NAME=value (NAME+=, NAME[sub]=, NAME=(...)) settled as one field "NAME=value".
  std::vector<std::vector<ShellWord>> assignment_ways(const SyntaxWord& a, ShellState& s, Ctx ctx,
                                                      const std::string& where, bool associative = false) {
    // A subscript in front of "=" is arithmetic for an indexed array.
    if (!a.parts.empty() && a.parts[0].kind == SyntaxPart::Kind::kText) {
      const std::string& t = a.parts[0].text;
      const std::size_t open = t.find('[');
      if (open != std::string::npos && open == a.assignment) {
        const std::size_t close = t.find(']', open);
        const std::string sub = close == std::string::npos ? "" : t.substr(open + 1, close - open - 1);
        if (!all_digits(sub)) code(where);
      }
    }
    if (a.array) {
      for (const SyntaxWord& e : a.elements) {
        (void)settle_word(e, s, WordUse::kPlain, ctx, where);
        if (!associative && e.written.starts_with("[") && e.written.find("]=") != std::string::npos) {
          const std::string sub = e.written.substr(1, e.written.find("]=") - 1);
          if (!sub.empty() && !all_digits(sub)) code(where);
        }
      }
      for (const SyntaxPart& p : a.parts) nested(p, s, ctx);
      // NAME=(...) as one word: the name settled, the values not.
      ShellWord w;
      const std::size_t eq = a.written.find('=');
      w.text = a.written;
      w.shape = a.written.substr(0, eq + 1) + std::string(1, kUnknownText);
      w.quoting = std::string(eq + 1, 'u') + std::string(a.written.size() - eq - 1, 'e');
      w.expands = true;
      w.expansions = {a.written.substr(eq + 1)};
      w.digits = {false};
      return {{w}};
    }
    const auto ways = settle_word(a, s, WordUse::kAssignment, ctx, where);
    std::vector<std::vector<ShellWord>> out;
    for (const auto& way : ways) out.push_back(way.empty() ? std::vector<ShellWord>{ShellWord{}} : way);
    return out;
  }

  std::vector<ShellRedirection> settled_redirections(const SyntaxRedirect& r, ShellState& s, Ctx ctx) {
    std::vector<ShellRedirection> out;
    ShellRedirection base;
    base.op = r.op;
    if (r.fd.starts_with("{")) {
      base.fd_variable = r.fd.substr(1, r.fd.size() - 2);
      forget(s, base.fd_variable);
    }
    base.folders = {s.folder};
    if (r.op == "<<" || r.op == "<<-") {
      base.target = written_word(r.target);
      if (r.heredoc >= 0) {
        const SyntaxHeredoc& h = syntax_.heredocs[static_cast<std::size_t>(r.heredoc)];
        if (h.expands) {
          for (const SyntaxPart& p : h.body.parts) {
            nested(p, s, ctx);
            if (p.kind == SyntaxPart::Kind::kParameter || p.kind == SyntaxPart::Kind::kArithmetic) {
              (void)expansion_value(p, s, ctx, "");
            }
          }
        }
      }
      out_.feeds_ = true;
      out.push_back(std::move(base));
      return out;
    }
    if (r.op == "<<<" || r.op == "<&" || r.op == "<>") out_.feeds_ = true;
    for (auto& way : settle_word(r.target, s, r.op == "<<<" ? WordUse::kAssignment : WordUse::kTarget, ctx, "")) {
      ShellRedirection one = base;
      one.target = way.empty() ? ShellWord{} : way[0];
      if (r.op == "<" &&
          (one.target.expands || one.target.text.starts_with("/dev/") || one.target.text.starts_with("/proc/"))) {
        out_.feeds_ = true;
      }
      out.push_back(std::move(one));
    }
    return out;
  }

  // A word as written, as the readers of words take it: quotes removed, expansions kept.
  static ShellWord written_word(const SyntaxWord& w) {
    Field f;
    for (const SyntaxPart& p : w.parts) {
      if (p.kind == SyntaxPart::Kind::kText) {
        for (char c : p.text) f.literal(c, p.quoted);
        if (p.quoted) f.any = true;
      } else {
        f.expansion(p.text, p.quoted);
      }
    }
    ShellWord out = f.word();
    out.braces = false;
    bool quote = false;
    for (const SyntaxPart& p : w.parts) {
      if (p.kind == SyntaxPart::Kind::kText && !p.quoted && p.text.find('{') != std::string::npos) quote = true;
    }
    out.braces = quote && w.written.find_first_of(",.") != std::string::npos;
    out.tilde = !w.parts.empty() && w.parts[0].kind == SyntaxPart::Kind::kText && !w.parts[0].quoted &&
                w.parts[0].text.starts_with("~");
    return out;
  }

  // ---- what a command does to the shell ------------------------------------------------------

  Outcome effects(const SyntaxCommand& c, SettledCommand& sc, ShellState& s, Ctx ctx) {
    // Assignments alone: the variables take their values.
    if (c.words.empty()) {
      for (std::size_t k = 0; k < c.assignments.size(); ++k) assign(c.assignments[k], sc, k, s);
      return {s, s};
    }
    const std::size_t first = c.assignments.size();
    // The program: a settled word in every way the words expand.
    if (sc.ways.size() == 1 && sc.ways[0].size() == first) {
      // Every word expanded to nothing: the assignments are the shell's.
      for (std::size_t k = 0; k < c.assignments.size(); ++k) forget(s, assigned_name(c.assignments[k]));
      return {s, s};
    }
    // Assignments in front of a command are its environment's; a special builtin or a function
    // may keep them: taken as changed.
    for (const SyntaxWord& a : c.assignments) forget(s, assigned_name(a));
    std::set<std::string> names;
    for (const auto& way : sc.ways) {
      if (way.size() <= first || way[first].expands || way[first].globs || s.names_lost) {
        lose(s);  // any program: cd, eval, source ...
        return {s, s};
      }
      names.insert(way[first].text);
    }
    if (names.size() > 1) {
      // Programs that differ by the way the words expand: a builtin or function among them may
      // change anything.
      for (const std::string& n : names) {
        const BashBuiltin* b = n.find('/') == std::string::npos ? bash_builtin(n) : nullptr;
        if (s.functions.contains(n) || (b != nullptr && b->state != kStateNone)) {
          lose(s);
          return {s, s};
        }
      }
      return {s, s};
    }
    const std::optional<std::string> name = *names.begin();
    if (name->find('/') != std::string::npos) return {s, s};  // a program's file
    if (s.functions.contains(*name)) {
      lose(s);
      return {s, s};
    }
    const BashBuiltin* b = bash_builtin(*name);
    if (b == nullptr) return {s, s};
    const std::vector<ShellWord> args(sc.ways[0].begin() + static_cast<std::ptrdiff_t>(first) + 1, sc.ways[0].end());
    // Each way's words, for the builtins that assign what they name.
    std::vector<ShellWord> every;
    for (const auto& way : sc.ways)
      every.insert(every.end(), way.begin() + static_cast<std::ptrdiff_t>(first) + 1, way.end());
    const bool one_way = sc.ways.size() == 1;
    sc.no_reads = word_in_list(
        ": true false echo printf test [ cd pushd popd dirs pwd unset shift set shopt return exit break continue "
        "wait kill disown type times umask ulimit getopts read alias unalias help caller logout bg fg eval trap",
        *name);
    if (*name == "cd" || *name == "pushd" || *name == "popd") {
      if (!one_way) return change_folder("pushd", args, s);
      return change_folder(*name, args, s);
    }
    if (!one_way && (*name == "eval" || *name == "trap")) {
      lose(s);
      return {s, s};
    }
    if (*name == "eval") {
      eval(args, s, ctx);
      return {s, s};
    }
    if (*name == "trap") {
      trap(args, s, ctx);
      return {s, s};
    }
    if (*name == "command" || *name == "builtin") {
      // `command -v NAME` runs nothing; a builtin named after them may change anything.
      std::size_t k = 0;
      bool looks_up = false;
      while (k < args.size() && args[k].text.starts_with("-") && !args[k].expands) {
        looks_up = looks_up || args[k].text.find_first_of("vV") != std::string::npos;
        ++k;
      }
      if (looks_up) return {s, s};
      // `builtin eval LINE`, `command trap ...`: the builtin itself.
      if (one_way && k < args.size() && !args[k].expands && (args[k].text == "eval" || args[k].text == "trap")) {
        const std::vector<ShellWord> rest(args.begin() + static_cast<std::ptrdiff_t>(k) + 1, args.end());
        if (args[k].text == "eval") {
          eval(rest, s, ctx);
        } else {
          trap(rest, s, ctx);
        }
        return {s, s};
      }
      if (k < args.size() && !args[k].expands) {
        const BashBuiltin* inner = bash_builtin(args[k].text);
        if (inner == nullptr || inner->state == kStateNone) return {s, s};
      }
      lose(s);
      return {s, s};
    }
    if (*name == "exec") return {s, s};  // what it runs ends the shell; its redirections feed the rest
    if (*name == "set") {
      if (one_way && is_noglob(args)) {
        s.globs_lost = true;
      } else if (!one_way || !inert_set(args, xtrace_inert(s))) {
        lose(s);
        s.names_lost = true;
      }
      return {s, s};
    }
    if (*name == "shopt") {
      shopt(every, s);
      return {s, s};
    }
    if (*name == "let") {
      for (const ShellWord& a : every) evaluated(a, s, c.written);
      return {s, s};
    }
    if (*name == "unset") {
      if (std::any_of(every.begin(), every.end(), [](const ShellWord& a) {
            return a.text.starts_with("-") && a.text.find('f') != std::string::npos;
          })) {
        s.names_lost = true;
      }
      assigning_builtin(*name, every, s, c.written);
      return {s, s};
    }
    if (*name == "alias" || *name == "unalias" || *name == "enable" || *name == "hash") {
      if (!args.empty()) s.names_lost = true;
      return {s, s};
    }
    if (b->state == kStateNone) return {s, s};
    if ((b->state & ~kAssigns) == 0) {
      assigning_builtin(*name, every, s, c.written);
      return {s, s};
    }
    lose(s);
    if ((b->state & kNames) != 0) s.names_lost = true;
    return {s, s};
  }

  static std::string assigned_name(const SyntaxWord& a) {
    if (a.parts.empty() || a.parts[0].kind != SyntaxPart::Kind::kText) return {};
    return a.parts[0].text.substr(0, a.assignment);
  }

  // NAME=value alone: the core's plain assignment when its value settles, to a name bash does
  // not keep itself. Any other is unknown after it.
  void assign(const SyntaxWord& a, const SettledCommand& sc, std::size_t k, ShellState& s) {
    const std::string name = assigned_name(a);
    const std::string& t = a.parts.empty() ? std::string() : a.parts[0].text;
    const bool plain = !a.array && t.size() > name.size() && t[name.size()] == '=';
    if (name == "PATH" && plain && !s.integers && sc.ways.size() == 1 && k < sc.ways[0].size() &&
        line_path(s, sc.ways[0][k], name.size() + 1)) {
      return;
    }
    if (name == "PATH") s.names_lost = true;
    if (name == "GLOBIGNORE") s.globs_lost = true;
    if (!plain || bash_sets(name) || name == "PATH" || s.integers) {
      if (s.integers && plain) {
        for (const auto& way : sc.ways) {
          if (k < way.size() && way[k].text.size() > name.size()) {
            ShellWord v = way[k];
            v.text = v.text.substr(name.size() + 1);
            v.quoting = v.quoting.size() > name.size() ? v.quoting.substr(name.size() + 1) : std::string();
            evaluated(v, s, sc.written);
          }
        }
      }
      forget(s, name);
      return;
    }
    std::vector<ShellState::Value> values;
    for (const auto& way : sc.ways) {
      if (k >= way.size() || way[k].text.size() <= name.size()) {
        forget(s, name);
        return;
      }
      const ShellWord& f = way[k];
      ShellWord v = f;
      v.text = f.text.substr(name.size() + 1);
      v.quoting = f.quoting.size() == f.text.size() ? f.quoting.substr(name.size() + 1) : std::string();
      if (v.expands && !settled_word(v)) {
        forget(s, name);
        return;
      }
      ShellState::Value value{value_text(v), false};
      if (std::find(values.begin(), values.end(), value) == values.end()) values.push_back(value);
    }
    set_value(s, name, std::move(values));
  }

  // PATH=value (or export PATH=value) whose value the line settles: kept, so that the forms find
  // a bare name in its folders as bash does (bash_forms.cc); names stay settled, and a
  // substitution's command is no longer taken for the system's (shadowed). False, changing
  // nothing, for a value the core does not settle.
  bool line_path(ShellState& s, const ShellWord& word, std::size_t value_at) {
    if (word.text.size() < value_at || (word.expands && !settled_word(word)) || word.globs || word.braces) {
      return false;
    }
    const std::string value = word.text.substr(value_at);
    if (value.find(kDigits) != std::string::npos) return false;
    s.vars["PATH"] = std::vector<ShellState::Value>{{value, false}};
    note_touched({"PATH"}, false);
    return true;
  }

  // cd DIR with one settled operand naming a folder that exists: the folder for what runs after
  // it where it succeeded. Any other change of folder makes the folder unknown.
  Outcome change_folder(const std::string& name, const std::vector<ShellWord>& args, ShellState s) {
    ShellState fail = s;
    ShellState ok = s;
    move_to(ok, "", "");
    auto unknown = [&] {
      move_to(fail, "", "");
      return Outcome{ok, fail};
    };
    if (name != "cd" || s.folder.empty() || s.pwd.empty() || args.size() > 1) return unknown();
    std::string target;
    if (args.empty()) {
      auto home = value_of(s, "HOME");
      if (!home || home->size() != 1 || home->front().text.empty()) return unknown();
      target = home->front().text;
    } else {
      const ShellWord& a = args[0];
      if (a.expands || a.globs || a.text.empty() || a.text.starts_with("-")) return unknown();
      target = a.text;
    }
    if (target.find(kDigits) != std::string::npos) return unknown();
    // A relative name is looked for in CDPATH first.
    if (!target.starts_with("/")) {
      auto cdpath = value_of(s, "CDPATH");
      if (!cdpath || cdpath->size() != 1 || !cdpath->front().text.empty()) return unknown();
    }
    // bash moves to the folder the path names as written, ".." taking off a name, where that
    // folder exists; else to where the kernel opens the path (".." after a link climbing from where
    // it leads).
    const std::string joined = target.starts_with("/") ? target : s.pwd + "/" + target;
    const std::string logical = platform::normalize_lexically(joined);
    std::error_code ec;
    std::string real;
    std::string pwd = logical;
    if (std::filesystem::is_directory(logical, ec)) {
      real = std::filesystem::canonical(logical, ec).string();
    } else if (std::filesystem::is_directory(joined, ec)) {
      real = std::filesystem::canonical(joined, ec).string();
      pwd = real;
    } else if (std::filesystem::exists(logical, ec) || std::filesystem::exists(joined, ec)) {
      return {ok, s};  // no folder: cd fails, and what && joins does not run
    } else {
      // A folder that is not there yet is where the path as written leads, once a command of the
      // line makes it (cd fails otherwise); a ".." after a name not there may climb anywhere.
      if (joined.find("/..") != std::string::npos) return {ok, s};
      real = platform::resolve_links_allow_missing(logical).string();
    }
    if (ec) return {ok, s};
    move_to(ok, real, pwd);
    return {ok, s};
  }

  // eval of settled words: its line runs in this shell, where it stands.
  void eval(const std::vector<ShellWord>& args, ShellState& s, Ctx ctx) {
    std::string text;
    for (const ShellWord& a : args) {
      if (a.expands && !settled_word(a)) {
        lose(s);
        return;
      }
      text += (text.empty() ? "" : " ") + with_digits_as_zero(a).text;
    }
    run_line(text, s, ctx, true);
  }

  // trap ACTION SIGNAL...: the action runs when the signal comes, with what holds then.
  void trap(const std::vector<ShellWord>& args, ShellState& s, Ctx ctx) {
    std::size_t k = 0;
    if (k < args.size() && args[k].text == "--") ++k;
    if (k >= args.size() || (args[k].text.starts_with("-") && args[k].text.size() > 1)) return;
    if (args[k].expands) {
      lose(s);
      s.names_lost = true;
      return;
    }
    if (args[k].text.empty() || args[k].text == "-" || all_digits(args[k].text)) return;
    ShellState any = s;
    lose(any);
    run_line(args[k].text, any, ctx, true);
    lose(s);
  }

  // A line a command hands bash (eval, a trap's action), walked in `s`.
  void run_line(const std::string& text, ShellState& s, Ctx ctx, bool same_shell) {
    if (depth_ > 64) {
      lose(s);
      return;
    }
    nested_syntax_.push_back(std::make_unique<ShellSyntax>(parse_bash(text)));
    const ShellSyntax& parsed = *nested_syntax_.back();
    if (parsed.uncertain) out_.uncertain_ = true;
    LineWalk inner(out_, parsed, depth_ + 8);
    inner.taints_ = taints_;
    Ctx sub = ctx;
    sub.nested = true;
    ShellState after = inner.list(parsed.lines[0], s, sub);
    if (same_shell) s = std::move(after);
  }

  // A word that holds a line of its own (blanks, separators): a program may hand it to a shell,
  // so the paths that line names count too.
  void word_line(const ShellWord& w, const ShellState& s, Ctx ctx) {
    if (w.expands || w.text.find_first_of(" \t\n;|&") == std::string::npos || depth_ > 24 || w.text.size() > 4096) {
      return;
    }
    nested_syntax_.push_back(std::make_unique<ShellSyntax>(parse_bash(w.text, true)));
    const ShellSyntax& parsed = *nested_syntax_.back();
    if (parsed.uncertain) return;
    ShellState child = s;
    for (auto& [n, v] : child.vars) v = std::nullopt;
    child.functions.clear();
    LineWalk inner(out_, parsed, depth_ + 8);
    Ctx quiet = ctx;
    quiet.mentions_only = true;
    (void)inner.list(parsed.lines[0], child, quiet);
  }

  // shopt -s / -u: options of globs make globs unknown, expand_aliases every name; any other
  // option, everything.
  void shopt(const std::vector<ShellWord>& args, ShellState& s) {
    static constexpr std::string_view kGlobOptions =
        "dotglob nocaseglob globstar extglob globasciiranges globskipdots nocasematch";
    bool changes = false;
    bool sets = false;
    for (const ShellWord& a : args) {
      sets = sets || (a.text.starts_with("-") && a.text.find('s') != std::string::npos);
      if (a.expands) {
        lose(s);
        s.names_lost = true;
        return;
      }
      changes = changes || a.text == "-s" || a.text == "-u" ||
                (a.text.starts_with("-") && a.text.find_first_of("su") != std::string::npos);
    }
    if (!changes) return;
    for (const ShellWord& a : args) {
      if (a.text.starts_with("-")) continue;
      if (a.text == "nullglob" || a.text == "failglob") {
        // An unmatched glob gives nothing (failglob: the command does not run).
        if (!s.globs_lost) s.null_globs = sets;
      } else if (word_in_list(kGlobOptions, a.text)) {
        s.globs_lost = true;
      } else if (a.text == "expand_aliases") {
        s.names_lost = true;
      } else {
        lose(s);
        s.names_lost = true;
        return;
      }
    }
  }

  // set -f, set -o noglob (and their + forms): only how globs expand changes.
  static bool is_noglob(const std::vector<ShellWord>& args) {
    if (args.empty()) return false;
    for (std::size_t k = 0; k < args.size(); ++k) {
      const std::string& t = args[k].text;
      if (args[k].expands || t.size() < 2 || (t[0] != '-' && t[0] != '+')) return false;
      if ((t == "-o" || t == "+o") && k + 1 < args.size() && args[k + 1].text == "noglob") {
        ++k;
        continue;
      }
      if (t.substr(1).find_first_not_of("feu") != std::string::npos) return false;
    }
    return true;
  }

  // Whether tracing (set -x) runs nothing: bash expands PS4 before each command it traces, so
  // PS4 must hold no expansion, no backquote and no escape that could make one; one the line sets
  // in any way is not settled here.
  static bool xtrace_inert(const ShellState& s) {
    if (s.vars.contains("PS4") || s.vars_lost) return false;
    // The environment's PS4 (the variables every command gets, else this process's).
    std::optional<std::string> ps4;
    if (const auto set = run_bash_value("PS4")) {
      if (!*set) return false;
      ps4 = **set;
    } else if (const char* v = std::getenv("PS4"); v != nullptr) {
      ps4 = std::string(v);
    }
    return !ps4 || ps4->find_first_of("$`\\") == std::string::npos;
  }

  static bool inert_set(const std::vector<ShellWord>& args, bool xtrace) {
    for (std::size_t k = 0; k < args.size(); ++k) {
      const ShellWord& a = args[k];
      if (a.expands) return false;
      const std::string& t = a.text;
      // What follows -- (or the first word no option) is the positional parameters, which the core
      // does not settle anyway.
      if (t == "--" || t == "-" || t.size() < 2 || (t[0] != '-' && t[0] != '+')) return true;
      for (std::size_t i = 1; i < t.size(); ++i) {
        if (t[i] == 'o') {
          if (k + 1 >= args.size()) return true;  // lists the options
          ++k;
          if (!word_in_list("errexit nounset pipefail verbose noclobber monitor notify history ignoreeof emacs vi "
                            "allexport hashall errtrace functrace histexpand noexec",
                            args[k].text) &&
              !(xtrace && args[k].text == "xtrace")) {
            return false;
          }
        } else if (std::string_view("euvCmbahETHn").find(t[i]) == std::string_view::npos && !(xtrace && t[i] == 'x')) {
          return false;
        }
      }
    }
    return true;
  }

  // declare, export, read, unset ...: the variables their words name are unknown after them; a
  // word that is not settled may name any, and a reference attribute makes any name another.
  void assigning_builtin(const std::string& name, const std::vector<ShellWord>& args, ShellState& s,
                         const std::string& written) {
    if (name == "read") forget(s, "REPLY");
    if (name == "mapfile" || name == "readarray") forget(s, "MAPFILE");
    if (name == "getopts") {
      forget(s, "OPTARG");
      forget(s, "OPTIND");
    }
    // The words that name variables: every operand of declare and its kin and of unset; read's
    // operands and -a's value; the value of printf's and wait's -v and -p; getopts's second
    // operand; mapfile's operand. Options of one letter that take a value take the next word.
    static constexpr std::string_view kValueLetters = "adinNptuvDOsCc";
    const bool all_operands = word_in_list("declare typeset local export readonly unset", name);
    std::vector<const ShellWord*> names;
    std::size_t operand = 0;
    for (std::size_t k = 0; k < args.size(); ++k) {
      const ShellWord& a = args[k];
      if (a.expands && !settled_word(a)) {
        // After the first operand these builtins read no option: a word the line does not settle
        // there is data (printf's arguments, wait's jobs) unless it stands where a name does.
        const std::size_t next = operand + 1;
        const bool names_there = name == "read" || (name == "getopts" && next == 2) ||
                                 ((name == "mapfile" || name == "readarray") && next == 1);
        if (!all_operands && operand > 0 && !names_there) {
          ++operand;
          continue;
        }
        lose(s);
        return;
      }
      const std::string& t = a.text;
      if (!all_operands && operand > 0) {
        // Past the first operand every word is an operand.
        ++operand;
        if (name == "read" || (name == "getopts" && operand == 2)) names.push_back(&a);
        continue;
      }
      if ((t.starts_with("-") || (all_operands && t.starts_with("+"))) && t.size() > 1 && t != "--") {
        if (all_operands) {
          if (t.find_first_of("nI") != std::string::npos) {
            lose(s);
            return;
          }
          // An integer or case attribute changes what later assignments give.
          if (t.find_first_of("iluc") != std::string::npos) s.integers = true;
          continue;
        }
        const char letter = t.back();
        if (t.size() == 2 && kValueLetters.find(letter) != std::string_view::npos && k + 1 < args.size()) {
          const bool names_one = (letter == 'a' && name == "read") ||
                                 (letter == 'v' && (name == "printf" || name == "wait")) ||
                                 (letter == 'p' && name == "wait");
          if (names_one) names.push_back(&args[k + 1]);
          ++k;
        }
        continue;
      }
      if (t == "--") continue;
      ++operand;
      if (all_operands || name == "read" || (name == "getopts" && operand == 2) ||
          ((name == "mapfile" || name == "readarray") && operand == 1)) {
        names.push_back(&a);
      }
    }
    // export PATH=value alone, no option: kept as PATH=value is.
    if (name == "export" && names.size() == 1 && args.size() == 1 && names[0]->text.starts_with("PATH=") &&
        !s.integers && line_path(s, *names[0], 5)) {
      return;
    }
    for (const ShellWord* a : names) {
      const std::string& t = a->text;
      std::size_t k = 0;
      while (k < t.size() && var_name_char(t[k])) ++k;
      if (k > 0) forget(s, t.substr(0, k));
      if (k < t.size() && t[k] == '[') {
        const std::size_t close = t.find(']', k);
        const std::string sub = close == std::string::npos ? "" : t.substr(k + 1, close - k - 1);
        if (!all_digits(sub) && sub != "@" && sub != "*") code(written);
      }
      // An integer variable evaluates what it is given.
      if (s.integers && k < t.size() && t[k] == '=') {
        ShellWord v = *a;
        v.text = t.substr(k + 1);
        v.quoting = a->quoting.size() == t.size() ? a->quoting.substr(k + 1) : std::string();
        evaluated(v, s, written);
      }
    }
  }

  // ---- [[ ]] -----------------------------------------------------------------------------------

  void condition(const SyntaxCommand& c, ShellState& s, Ctx ctx) {
    static constexpr std::string_view kArithmeticOps = "-eq -ne -lt -le -gt -ge";
    std::vector<ShellWord> settled;
    for (const SyntaxWord& w : c.words) {
      auto ways = settle_word(w, s, WordUse::kTarget, ctx, c.written);
      settled.push_back(ways.empty() || ways[0].empty() ? ShellWord{} : ways[0][0]);
    }
    condition_words_ = {plain("[[")};
    condition_words_.insert(condition_words_.end(), settled.begin(), settled.end());
    condition_words_.push_back(plain("]]"));
    for (std::size_t k = 0; k < c.words.size(); ++k) {
      const std::string& t = c.words[k].written;
      if (t == "-v" || t == "-R") code(c.written);
      if (!word_in_list(kArithmeticOps, t)) continue;
      for (std::size_t side : {k - 1, k + 1}) {
        if (side < c.words.size()) evaluated(settled[side], s, c.written);
      }
    }
    if (ctx.record && !ctx.mentions_only) record_special(SettledCommand::Kind::kCondition, c, s, ctx);
  }

  static ShellWord plain(const std::string& t) {
    ShellWord w;
    w.text = w.shape = t;
    w.quoting = std::string(t.size(), 'u');
    return w;
  }
  std::vector<ShellWord> condition_words_;

  void record_special(SettledCommand::Kind kind, const SyntaxCommand& c, const ShellState& s, Ctx ctx) {
    SettledCommand sc;
    sc.kind = kind;
    sc.written = c.written;
    if (kind == SettledCommand::Kind::kCondition) sc.ways = {condition_words_};
    sc.folder = s.folder;
    sc.piped = ctx.piped;
    sc.names_lost = s.names_lost;
    sc.in_function = s.in_function;
    sc.no_reads = true;
    sc.nested = ctx.nested;
    sc.state = std::make_shared<const ShellState>(s);
    out_.commands_.push_back(std::move(sc));
  }

  // ---- mentions ----------------------------------------------------------------------------

  void mention(const ShellWord& w, const std::string& folder, std::size_t command, bool program) {
    ShellSettling::Mention m;
    m.word = w;
    m.folder = folder;
    m.command = command;
    m.program = program;
    out_.mentions_.push_back(std::move(m));
  }

  void redirection_mention(const ShellRedirection& r, const std::string& folder, std::size_t command) {
    if (r.op == "<<" || r.op == "<<-") return;
    const std::string& t = r.target.text;
    if ((r.op == ">&" || r.op == "<&") && !r.target.expands &&
        (all_digits(t) || t == "-" || (t.ends_with("-") && all_digits(t.substr(0, t.size() - 1))))) {
      return;
    }
    ShellSettling::Mention m;
    m.word = r.target;
    m.folder = folder;
    m.command = command;
    m.target = r.op != "<<<";
    m.writes = r.op.find('>') != std::string::npos;
    m.code = r.op == "<<<";
    out_.mentions_.push_back(std::move(m));
  }

  void heredoc_mention(const SyntaxRedirect& r, const std::string& folder, std::size_t command) {
    if (r.heredoc < 0) return;
    const SyntaxHeredoc& h = syntax_.heredocs[static_cast<std::size_t>(r.heredoc)];
    ShellSettling::Mention m;
    m.word.text = h.text;
    m.word.shape = h.text;
    m.word.quoted = true;
    m.word.quoting = std::string(h.text.size(), 'q');
    if (h.expands) {
      for (const SyntaxPart& p : h.body.parts) {
        if (p.kind == SyntaxPart::Kind::kText) continue;
        m.word.expands = true;
        m.word.expansions.push_back(p.text);
        m.word.digits.push_back(false);
      }
    }
    m.folder = folder;
    m.command = command;
    m.code = true;
    out_.mentions_.push_back(std::move(m));
  }

  ShellSettling& out_;
  const ShellSyntax& syntax_;
  int depth_;
  std::vector<Taint> taints_;  // the loops being walked, which note what their bodies change
  std::vector<std::unique_ptr<ShellSyntax>> nested_syntax_;
};

// ---- ShellSettling --------------------------------------------------------------------------

namespace {
ShellState start_state(std::string_view working_dir) {
  ShellState s;
  std::string start(working_dir);
  if (start.empty()) {
    std::error_code ec;
    start = std::filesystem::current_path(ec).string();
  }
  s.pwd = platform::normalize_lexically(start);
  std::error_code ec;
  const auto real = std::filesystem::canonical(s.pwd, ec);
  s.folder = ec ? s.pwd : real.string();
  return s;
}
}  // namespace

ShellSettling::ShellSettling(std::string_view line, std::string_view working_dir) {
  if (const auto home = platform::home_dir()) home_ = platform::normalize_lexically(home->string());
  run(line, start_state(working_dir));
}

ShellSettling::ShellSettling(std::string_view line, const ShellSettling& outer, const ShellState& at, bool same_shell)
    : outer_(&outer), home_(outer.home_) {
  ShellState s = at;
  if (!same_shell) {
    // A new shell: the environment, and what the outer line may have exported.
    for (auto& [name, value] : s.vars) value = std::nullopt;
    s.functions.clear();
    s.in_function = false;
    s.integers = false;
  }
  run(line, std::move(s));
}

ShellSettling::ShellSettling(std::string_view line, const ShellSettling& outer, std::span<const std::string> folders)
    : outer_(&outer), home_(outer.home_) {
  ShellState s = outer.end_ ? *outer.end_ : ShellState{};
  for (auto& [name, value] : s.vars) value = std::nullopt;
  if (folders.size() == 1 && !folders[0].empty()) {
    s = [&] {
      ShellState x = start_state(folders[0]);
      x.vars = s.vars;
      x.vars_lost = s.vars_lost;
      return x;
    }();
  } else {
    s.folder.clear();
    s.pwd.clear();
  }
  run(line, std::move(s));
}

void ShellSettling::run(std::string_view line, ShellState state) {
  line_ = outer_ != nullptr ? outer_->line_ : std::string(line);
  start_ = std::make_shared<const ShellState>(state);
  const ShellSyntax syntax = parse_bash(line, outer_ != nullptr);
  uncertain_ = syntax.uncertain;
  LineWalk walk(*this, syntax, 0);
  ShellState end = walk.list(syntax.lines[0], state, LineWalk::Ctx{});
  // A `<` from a name the line makes (a named pipe, a file it writes) feeds what the line says.
  for (const Mention& m : mentions_) {
    if (m.target && !m.writes && !m.word.expands && made_here(m.word.text, m.folder)) feeds_ = true;
  }
  // The state callers without a place in the line settle by: what every state agrees on.
  ShellState merged = *start_;
  for (const SettledCommand& c : commands_) merged = LineWalk::merge(merged, *c.state);
  merged = LineWalk::merge(merged, end);
  end_ = std::make_shared<const ShellState>(std::move(merged));
}

std::vector<std::vector<ShellWord>> ShellSettling::settle(std::span<const ShellWord> words,
                                                          std::span<const std::string> folders) const {
  // Words as written: read again as a line of their own in the merged state, each run of quoted
  // text in single quotes, each quoted expansion in double quotes.
  std::string text;
  for (const ShellWord& w : words) {
    std::string quoted;
    char open = 0;
    auto close = [&] {
      if (open != 0) quoted.push_back(open);
      open = 0;
    };
    for (std::size_t i = 0; i < w.text.size(); ++i) {
      const char q = w.quoting.size() == w.text.size() ? w.quoting[i] : (w.expands ? 'e' : 'u');
      const char want = q == 'q' ? '\'' : q == 'E' ? '"' : 0;
      if (want != open) {
        close();
        if (want != 0) quoted.push_back(want);
        open = want;
      }
      if (q == 'q' && w.text[i] == '\'') {
        quoted += "'\\''";
        continue;
      }
      quoted.push_back(w.text[i]);
    }
    close();
    if (w.text.empty()) quoted = "''";
    text += (text.empty() ? "" : " ") + quoted;
  }
  ShellState s = end_ ? *end_ : ShellState{};
  if (!folders.empty() && !folders[0].empty()) {
    ShellState x = start_state(folders[0]);
    x.vars = s.vars;
    x.vars_lost = s.vars_lost;
    x.functions = s.functions;
    s = std::move(x);
  }
  ShellSettling scratch("", "");
  const ShellSyntax syntax = parse_bash(": " + text);
  if (syntax.uncertain || syntax.lines[0].items.empty()) return {std::vector<ShellWord>(words.begin(), words.end())};
  LineWalk walk(scratch, syntax, 0);
  (void)walk.list(syntax.lines[0], s, LineWalk::Ctx{});
  const SettledCommand* own = nullptr;
  for (const SettledCommand& c : scratch.commands_) {
    if (!c.nested) own = &c;
  }
  if (own == nullptr) return {std::vector<ShellWord>(words.begin(), words.end())};
  std::vector<std::vector<ShellWord>> out;
  for (const auto& way : own->ways) out.emplace_back(way.begin() + 1, way.end());
  return out;
}

ShellWord ShellSettling::settle_one(const ShellWord& word, std::span<const std::string> folders) const {
  const auto each = settle_each(word, folders);
  return each.size() == 1 ? each[0] : word;
}

std::vector<ShellWord> ShellSettling::settle_each(const ShellWord& word, std::span<const std::string> folders) const {
  std::vector<ShellWord> out;
  for (const auto& way : settle(std::span(&word, 1), folders)) {
    if (way.size() != 1) return {word};
    out.push_back(way[0]);
  }
  if (out.empty()) out.push_back(word);
  return out;
}

std::vector<std::string> ShellSettling::folders_of(std::string_view simple_command) const {
  const std::string_view want = base::trim_ws(simple_command);
  std::vector<std::string> out;
  for (const SettledCommand& c : commands_) {
    if (c.written != want) continue;
    if (std::find(out.begin(), out.end(), c.folder) == out.end()) out.push_back(c.folder);
  }
  if (out.empty()) {
    // Not one of the commands as the parser cuts them: any folder the line is in.
    out.push_back(start_->folder);
    for (const SettledCommand& c : commands_) {
      if (std::find(out.begin(), out.end(), c.folder) == out.end()) out.push_back(c.folder);
    }
  }
  return out;
}

std::optional<std::vector<std::string>> ShellSettling::values_of(std::string_view name) const {
  auto v = LineWalk::value_of(end_ ? *end_ : *start_, name);
  if (!v) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& x : *v) {
    if (x.text.find(kDigits) != std::string::npos) return std::nullopt;
    out.push_back(x.text);
  }
  return out;
}

std::optional<std::vector<ShellWord>> ShellSettling::expand_glob(const ShellWord& word, std::string_view folder) const {
  if (!word.globs || word.expands || folder.empty())
    return word.globs ? std::nullopt : std::optional{std::vector{word}};
  // A pattern with its quoted characters escaped, as glob(3) reads it.
  std::string pattern;
  for (std::size_t i = 0; i < word.text.size(); ++i) {
    const char c = word.text[i];
    const bool quoted = word.quoting.size() == word.text.size() && word.quoting[i] != 'u';
    // An extended glob, a character class bash reads otherwise: not followed.
    if (!quoted && (c == '(' || c == ')' || c == '|')) return std::nullopt;
    if (quoted && (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\')) pattern.push_back('\\');
    if (!quoted && c == '\\') pattern.push_back('\\');
    pattern.push_back(c);
  }
  const bool absolute = pattern.starts_with("/");
  const std::string full = absolute ? pattern : std::string(folder) + "/" + pattern;
  glob_t g{};
  const int rc = ::glob(full.c_str(), GLOB_NOSORT, nullptr, &g);
  std::vector<ShellWord> out;
  if (rc == 0) {
    for (std::size_t k = 0; k < g.gl_pathc; ++k) {
      std::string name = g.gl_pathv[k];
      if (!absolute) name = name.substr(folder.size() + 1);
      ShellWord w;
      w.text = name;
      w.shape = name;
      w.quoting = std::string(name.size(), 'q');
      w.quoted = true;
      out.push_back(std::move(w));
      if (out.size() > kMaxWords) {
        ::globfree(&g);
        return std::nullopt;
      }
    }
  }
  ::globfree(&g);
  if (rc != 0 && rc != GLOB_NOMATCH) return std::nullopt;
  std::sort(out.begin(), out.end(), [](const ShellWord& a, const ShellWord& b) { return a.text < b.text; });
  if (out.empty()) out.push_back(word);
  return out;
}

namespace {

// A mention's place, absolute and normalised; empty when not settled.
std::string mentioned_place(const ShellSettling::Mention& m) {
  if (m.word.expands || m.word.globs || m.word.text.empty()) return {};
  if (m.word.text.starts_with("/")) return platform::normalize_lexically(m.word.text);
  if (m.folder.empty()) return {};
  return platform::normalize_lexically(m.folder + "/" + m.word.text);
}

bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

namespace {

// The script an interpreter or a shell is handed to run (`python3 gen.py`, `bash x.sh`): what the
// script does is the file's own, so naming it there makes no file the line spells.
bool interpreter_script(const ShellSettling::Mention& m, const std::vector<SettledCommand>& commands) {
  if (m.program || m.target || m.code || m.command >= commands.size() || commands[m.command].ways.size() != 1) {
    return false;
  }
  const std::vector<ShellWord>& w = commands[m.command].ways[0];
  auto assignment = [](const std::string& t) {
    const std::size_t eq = t.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    const std::string_view name = std::string_view(t).substr(0, t[eq - 1] == '+' ? eq - 1 : eq);
    return !name.empty() && (std::isalpha(static_cast<unsigned char>(name[0])) != 0 || name[0] == '_') &&
           std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; });
  };
  std::size_t k = 0;
  while (k < w.size() && assignment(w[k].text)) ++k;
  if (k >= w.size() || w[k].expands) return false;
  const std::string_view name = std::string_view(w[k].text).substr(w[k].text.rfind('/') + 1);
  const bool python = name.starts_with("python") &&
                      name.find_first_not_of("python0123456789.") == std::string_view::npos;
  if (!python && name != "perl" && known_interpreter(name) == nullptr && !word_in_list("bash sh dash zsh ksh", name)) {
    return false;
  }
  for (++k; k < w.size(); ++k) {
    if (w[k].text.starts_with("-")) continue;
    return !w[k].expands && w[k].text == m.word.text;
  }
  return false;
}

}  // namespace

bool ShellSettling::made_here(std::string_view word, std::string_view folder, bool program,
                              std::optional<std::string_view> path) const {
  std::vector<std::string> places;
  if (program && word.find('/') == std::string_view::npos) {
    const char* environment_path = std::getenv("PATH");
    const std::string_view dirs = path ? *path : environment_path != nullptr ? environment_path : "/usr/bin:/bin";
    for (std::string_view dir : base::split(dirs, ":")) {
      if (dir.empty() || !dir.starts_with("/")) {
        if (!folder.empty()) {
          places.push_back(
              platform::normalize_lexically(std::string(folder) + "/" + std::string(dir) + "/" + std::string(word)));
        }
        continue;
      }
      places.push_back(platform::normalize_lexically(std::string(dir) + "/" + std::string(word)));
    }
  } else if (word.starts_with("/")) {
    places.push_back(platform::normalize_lexically(std::string(word)));
  } else if (!folder.empty()) {
    places.push_back(platform::normalize_lexically(std::string(folder) + "/" + std::string(word)));
  } else {
    return !mentions_.empty();
  }
  // How often the line names each place, and which commands have a program beside what they name
  // (a file that runs, or a second name the line does not settle).
  // (Text a builtin prints or a program reads as data makes no file of its own.) A command copies
  // a program when it names a file that runs, or two names the line does not settle (what to
  // copy and where).
  std::set<std::size_t> with_source;
  std::map<std::size_t, std::size_t> unknown_named;
  for (const Mention& m : mentions_) {
    if (!m.code && m.word.expands && !settled_word(m.word) && ++unknown_named[m.command] >= 2) {
      with_source.insert(m.command);
    }
  }
  for (const Mention& m : mentions_) {
    if (m.code) continue;
    const std::string p = mentioned_place(m);
    if (!p.empty() && std::find(places.begin(), places.end(), p) == places.end() && executable_file(p)) {
      with_source.insert(m.command);
    }
  }
  // The commands that name each place, as a word or the value after its "=" or "@".
  auto names = [&](const Mention& m, const std::string& place) {
    if (mentioned_place(m) == place) return true;
    for (char cut : {'=', '@'}) {
      const std::size_t at = m.word.text.find(cut);
      if (at == std::string::npos || m.word.expands) continue;
      Mention piece = m;
      piece.word.text = m.word.text.substr(at + 1);
      if (mentioned_place(piece) == place) return true;
    }
    return false;
  };
  const std::size_t needed = program && word.find('/') == std::string_view::npos ? 1 : 2;
  for (const std::string& place : places) {
    std::set<std::size_t> naming;
    // A command that may write the place: not one that only runs it as a script.
    bool writer = false;
    for (const Mention& m : mentions_) {
      if (m.code && !m.target) continue;
      if (names(m, place)) {
        naming.insert(m.command);
        writer = writer || !interpreter_script(m, commands_);
      }
      const std::string p = mentioned_place(m);
      // A folder above it, by a command that copies a program there.
      if (!p.empty() && with_source.contains(m.command) && place.starts_with(p + "/")) return true;
      // A name the line does not settle, by such a command: any name whose end its text allows.
      if (m.word.expands && with_source.contains(m.command)) {
        const std::size_t last = m.word.shape.rfind(kUnknownText);
        const std::string tail = last == std::string::npos ? std::string() : m.word.shape.substr(last + 1);
        if (place.ends_with(tail)) return true;
      }
    }
    if (naming.size() >= needed && (needed == 1 || writer)) return true;
  }
  return false;
}

// ---- values no line can change ---------------------------------------------------------------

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
    const std::string inner = text.substr(open + 1, close - open - 1);
    const std::size_t dots = inner.find("..");
    auto literal_rest = [&]() -> std::optional<std::vector<std::string>> {
      auto rest = expand_braces(tail, depth + 1);
      if (!rest) return std::nullopt;
      std::vector<std::string> out;
      for (const std::string& r : *rest) out.push_back(text.substr(0, close + 1) + r);
      return out;
    };
    if (dots == std::string::npos) return literal_rest();
    std::string a = inner.substr(0, dots);
    std::string b = inner.substr(dots + 2);
    std::string step;
    if (const std::size_t more = b.find(".."); more != std::string::npos) {
      step = b.substr(more + 2);
      b = b.substr(0, more);
    }
    auto number = [](const std::string& x) {
      std::string_view v(x);
      if (v.starts_with("-")) v.remove_prefix(1);
      return all_digits(v) && v.size() < 7;
    };
    if (!step.empty() && !number(step)) return literal_rest();
    const int inc = step.empty() ? 1 : std::max(1, std::abs(std::stoi(step)));
    if (number(a) && number(b)) {
      const int x = std::stoi(a);
      const int y = std::stoi(b);
      if (std::abs(y - x) / inc > static_cast<int>(kMaxWords)) return std::nullopt;
      // Leading zeros pad every number to the widest.
      const bool pad = (a.size() > 1 && (a[0] == '0' || (a[0] == '-' && a[1] == '0'))) ||
                       (b.size() > 1 && (b[0] == '0' || (b[0] == '-' && b[1] == '0')));
      const std::size_t width = std::max(a.size(), b.size());
      for (int v = x; x <= y ? v <= y : v >= y; v += x <= y ? inc : -inc) {
        std::string s = std::to_string(std::abs(v));
        if (pad) {
          const std::size_t w = width - (v < 0 ? 1 : 0);
          while (s.size() < w) s.insert(s.begin(), '0');
        }
        parts.push_back((v < 0 ? "-" : "") + s);
      }
    } else if (a.size() == 1 && b.size() == 1 && std::isalpha(static_cast<unsigned char>(a[0])) != 0 &&
               std::isalpha(static_cast<unsigned char>(b[0])) != 0) {
      for (int c = a[0]; a[0] <= b[0] ? c <= b[0] : c >= b[0]; c += a[0] <= b[0] ? inc : -inc) {
        parts.emplace_back(1, static_cast<char>(c));
      }
    } else {
      return literal_rest();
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

std::optional<std::string> new_file_path(std::string_view e) {
  const std::string_view inner = substituted(e);
  if (inner.empty()) return std::nullopt;
  const std::optional<std::string> folder = new_file_folder(inner);
  if (!folder) return std::nullopt;
  return *folder + "/tmp." + std::string(e);
}

bool expansion_gives_number(std::string_view e) {
  std::string_view parameter = e.starts_with("${") && e.ends_with("}") ? e.substr(2, e.size() - 3) : e.substr(1);
  if (const SpecialParameter* p = e.starts_with("$") ? bash_special_parameter(parameter) : nullptr) return p->digits;
  if (e.starts_with("${#") && e.ends_with("}")) {
    const std::string_view n = e.substr(3, e.size() - 4);
    return bash_variable_name(n) || n == "@" || n == "*";
  }
  if (e.starts_with("$((") && e.ends_with("))")) {
    const std::string_view body = e.substr(3, e.size() - 5);
    if (body.find_first_of("-~$`") != std::string_view::npos) return false;
    return arithmetic_is_literal(body);
  }
  if (e.starts_with("$(") && e.ends_with(")")) return prints_number(e.substr(2, e.size() - 3));
  if (e.size() >= 2 && e.starts_with("`") && e.ends_with("`")) return prints_number(e.substr(1, e.size() - 2));
  return false;
}

bool settled_word(const ShellWord& w) {
  if (w.digits.size() == w.expansions.size())
    return std::all_of(w.digits.begin(), w.digits.end(), [](bool d) { return d; });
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
    out.text = w.text;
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

bool system_program_folder(std::string_view dir) {
  const std::string d = platform::normalize_lexically(std::string(dir));
  return word_in_list(
      "/bin /usr/bin /sbin /usr/sbin /usr/local/bin /usr/local/sbin /usr/lib/git-core /usr/libexec/git-core", d);
}

bool through_process_files(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::string_view p : base::split(path, "/")) {
    if (!p.empty() && p != ".") parts.push_back(p);
  }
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

bool names_installed_program(std::string_view name) {
  if (bash_builtin(name) != nullptr || bash_reserved_word(name)) return true;
  const char* path = std::getenv("PATH");
  for (std::string_view dir : base::split(path != nullptr ? path : "/usr/bin:/bin", ":")) {
    if (dir.empty() || !dir.starts_with("/")) return true;
    if (::access((std::string(dir) + "/" + std::string(name)).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace tevra::permissions
