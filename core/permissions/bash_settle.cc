#include "core/permissions/bash_settle.h"

#include <fnmatch.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>

#include "core/base/strings.h"
#include "core/permissions/bash_table.h"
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
constexpr std::size_t kMaxWords = 256;  // of one glob
// Values that name variables whose values name variables ... are followed this deep.
constexpr int kMaxValueDepth = 4;
// In a settled value, digits an expansion gives (kept as that expansion) stand between two of these.
constexpr char kDigits = '\x1e';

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

// The names of the functions a line may define (NAME() ..., function NAME ...).
std::set<std::string> function_names(std::string_view line) {
  std::set<std::string> out;
  for (const std::string& simple : bash_split_both(line)) {
    const std::vector<ShellWord> w = bash_shell_words(simple).words;
    for (std::size_t k = 0; k < w.size(); ++k) {
      if (w[k].quoted || w[k].expands) continue;
      if (w[k].text.ends_with("()") && w[k].text.size() > 2 && (k == 0 || bash_reserved_word(w[k - 1].text))) {
        out.insert(w[k].text.substr(0, w[k].text.size() - 2));
      }
      if (w[k].text == "function" && k + 1 < w.size() && (k == 0 || bash_reserved_word(w[k - 1].text))) {
        std::string name = w[k + 1].text;
        if (name.ends_with("()")) name.resize(name.size() - 2);
        out.insert(name);
      }
    }
  }
  return out;
}

}  // namespace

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

namespace {
// Whether trap's words set an action that may run before the line ends: an action that is
// neither empty (ignore the signal) nor "-" or a number (reset it), for a signal other than the
// line's end (EXIT). Listing (-l, -p, no words) sets nothing.
bool trap_may_run_before_the_end(std::span<const ShellWord> args) {
  std::size_t k = 0;
  if (k < args.size() && args[k].text == "--") ++k;
  if (k < args.size() && !args[k].expands && args[k].text.starts_with("-") && args[k].text.size() > 1) {
    return args[k].text != "-l" && args[k].text != "-p";
  }
  if (args.size() - k < 2) return false;
  const ShellWord& action = args[k];
  if (action.expands) return true;
  if (action.text.empty() || action.text == "-" ||
      std::all_of(action.text.begin(), action.text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return !std::all_of(args.begin() + static_cast<std::ptrdiff_t>(k) + 1, args.end(), [](const ShellWord& a) {
    return !a.expands && (a.text == "EXIT" || a.text == "0" || a.text == "SIGEXIT");
  });
}

}  // namespace

void ShellSettling::collect(std::string_view line) {
  line_ = std::string(line);
  const BashSplit split = bash_split(line);
  functions_ = function_names(line);
  defines_functions_ = !functions_.empty();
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
  for (const std::string& simple : bash_split_both(line)) {
    const std::size_t makers = file_makers_.size();
    collect_command(bash_shell_words(simple), simple);
    if (file_makers_.size() > makers) {
      const std::string trimmed(base::trim_ws(simple));
      maker_places_.emplace_back(trimmed, line.find(trimmed));
    }
  }
}

void ShellSettling::collect_command(const ShellWords& parsed, std::string_view simple) {
  const std::vector<ShellWord>& w = parsed.words;
  bool writes = false;
  for (const ShellRedirection& r : parsed.redirections) {
    if (!r.fd_variable.empty()) vars_[r.fd_variable].unsettled = true;
    const bool out = r.op.find('>') != std::string::npos && r.op != ">&";
    if (out && !word_in_list("/dev/null /dev/stdout /dev/stderr", r.target.text) &&
        !r.target.text.starts_with("/dev/fd/")) {
      writes = true;
    }
  }
  // Whatever a command writes out lands in the file it names: a copy of a program, a script.
  for (const ShellRedirection& r : parsed.redirections) {
    if (r.op.find('>') != std::string::npos && r.op != ">&" && r.op != "<&" &&
        !word_in_list("/dev/null /dev/stdout /dev/stderr", r.target.text)) {
      made_.note(MadeNames::Entry{std::string(simple), "redirect", {}, {r.target}});
    }
  }
  std::size_t i = 0;
  auto record = [&](const ShellWord& word) {
    // NAME=value, NAME+=value, NAME[sub]=value, NAME=(values)
    std::size_t k = 0;
    while (k < word.text.size() && var_name_char(word.text[k])) ++k;
    const std::string name = word.text.substr(0, k);
    Variable& v = vars_[name];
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
  // Reserved words and a function's head (NAME(), function NAME) in front: a function's body may
  // run again after any command, as a loop's.
  while (i < w.size() && !w[i].quoted) {
    if (word_in_list(kReserved, w[i].text)) {
      loops_ = loops_ || w[i].text == "while" || w[i].text == "until";
      ++i;
    } else if ((w[i].text.ends_with("()") && w[i].text.size() > 2) || (w[i].text == "function" && i + 1 < w.size())) {
      loops_ = true;
      i += w[i].text == "function" ? 2 : 1;
    } else {
      break;
    }
  }
  if (i < w.size() && !w[i].quoted && (w[i].text == "for" || w[i].text == "select")) {
    const bool loops_before = loops_ || defines_functions_;
    loops_ = true;
    if (i + 1 >= w.size() || !valid_name(w[i + 1].text)) return;
    Variable& v = vars_[w[i + 1].text];
    if (w[i].text == "select" || i + 2 >= w.size() || w[i + 2].text != "in") {
      v.unsettled = true;
      return;
    }
    const bool now = file_makers_.empty() && !loops_before;
    for (std::size_t k = i + 3; k < w.size(); ++k) {
      v.assignments.push_back(Assignment{w[k], true, now, std::string(base::trim_ws(simple))});
    }
    return;
  }
  if (i < w.size() && !w[i].quoted && w[i].text == "case") return;
  // coproc [NAME] COMMAND: the rest is a command of its own, in the background; NAME and COPROC
  // get its descriptors.
  if (i < w.size() && !w[i].quoted && w[i].text == "coproc") {
    unseen_ = unseen_ || i + 1 >= w.size() || w[i + 1].expands;
    vars_["COPROC"].unsettled = true;
    file_makers_.insert(std::string(simple));
    ++i;
    if (i + 1 < w.size() && valid_name(w[i].text) && (w[i + 1].text == "{" || w[i + 1].text == "(")) {
      vars_[w[i].text].unsettled = true;
      ++i;
    }
    while (i < w.size() && !w[i].quoted && word_in_list(kReserved, w[i].text)) ++i;
  }
  const std::size_t leading = i;
  while (i < w.size() && assignment_shaped(w[i])) ++i;
  // Assignments in front of a command hold for it alone, but for a special builtin's and for a
  // function's (whose body they reach); alone, they hold for what follows. IFS for a program or
  // another builtin changes nothing later words split by.
  const BashBuiltin* first = i < w.size() ? bash_builtin(w[i].text) : nullptr;
  const bool temporary = i < w.size() && !w[i].expands && !w[i].globs && !w[i].braces &&
                         !(first != nullptr && first->special) && !defines_functions_;
  for (std::size_t k = leading; k < i; ++k) {
    if (!(temporary && w[k].text.starts_with("IFS"))) record(w[k]);
  }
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
  const BashBuiltin* builtin = name.find('/') == std::string::npos ? bash_builtin(name) : nullptr;
  // What a program starts gets NAME=value words of its line (env NAME=value, sudo NAME=value) in
  // its environment: a line it runs (sh -c) may read them.
  if (builtin == nullptr) {
    // However the word is quoted: the program sees NAME=value.
    for (const ShellWord& a : args) {
      std::size_t k = 0;
      while (k < a.text.size() && var_name_char(a.text[k])) ++k;
      if (k > 0 && var_name_start(a.text[0]) && k < a.text.size() && a.text[k] == '=' && !a.text.starts_with("IFS=")) {
        ShellWord plain = a;
        plain.quoting = std::string(k + 1, 'u') + (a.quoting.size() == a.text.size() ? a.quoting.substr(k + 1) : "");
        if (plain.quoting.size() != plain.text.size()) plain.quoting.clear();
        record(plain);
      }
    }
  } else {
    // Each builtin by what its row says it does to the shell's state.
    const std::uint8_t state = builtin->state;
    if ((state & kAnyState) != 0) {
      // trap's action runs when its signal comes, anywhere in the line; at its end (EXIT) it
      // changes nothing a word of the line settles to.
      if (name != "trap" || trap_may_run_before_the_end(args)) unseen_ = true;
    }
    if ((state & kAssigns) != 0) {
      if (word_in_list(kDeclarations, name)) {
        // Attributes that change the value a name takes (integer, case, arrays) or make it another
        // variable (a reference): what such a name holds is not what its assignments spell.
        bool transforms = false;
        for (const ShellWord& a : args) {
          if (a.expands && !assignment_shaped(a)) unseen_ = true;  // may name any variable
          if ((a.text.starts_with("-") || a.text.starts_with("+")) && !a.expands) {
            if (a.text.find('n') != std::string::npos) unseen_ = true;  // a reference names another variable
            transforms = transforms || a.text.find_first_of("iluacA") != std::string::npos;
            continue;
          }
          std::size_t k = 0;
          while (k < a.text.size() && var_name_char(a.text[k])) ++k;
          if (assignment_shaped(a)) record(a);
          if (transforms && k > 0) vars_[a.text.substr(0, k)].unsettled = true;
        }
      } else if (word_in_list(kReadsInto, name)) {
        // Every name among the words, an option's attached value included (read -aNAME).
        for (const ShellWord& a : args) {
          if (a.expands) unseen_ = true;
          for (std::size_t from = 0; from < a.text.size(); ++from) {
            if (valid_name(std::string_view(a.text).substr(from))) vars_[a.text.substr(from)].unsettled = true;
          }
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
      } else {
        unseen_ = true;  // a builtin that assigns in a way the settling does not read
      }
    }
    if ((state & kShellOptions) != 0) {
      // set's letters and -o names, shopt's names: one that changes how words settle, or one made
      // as the line runs.
      for (std::size_t k = 0; k < args.size(); ++k) {
        const ShellWord& a = args[k];
        if (a.expands) {
          globs_changed_ = true;
          continue;
        }
        if (name == "set" && a.text == "--") break;
        if (name == "set" && (a.text.starts_with("-") || a.text.starts_with("+")) && !a.text.starts_with("--") &&
            a.text.find_first_of("fBPk") != std::string::npos) {
          globs_changed_ = true;
        }
        if (name == "set" ? settling_set_option(a.text) : settling_shopt_option(a.text)) globs_changed_ = true;
      }
    }
  }
  const bool changes_nothing = (builtin != nullptr && builtin->kind != BuiltinKind::kUnknown &&
                                (builtin->state & kAnyState) == 0 && builtin->name != "exec") ||
                               bash_reserved_word(name) || is_read_only_command(simple);
  if (writes || !changes_nothing) file_makers_.insert(std::string(simple));
  made_.note(MadeNames::Entry{std::string(simple),
                              name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1),
                              std::vector<ShellWord>(args.begin(), args.end()),
                              {}});
}

// ---- where each command runs ---------------------------------------------------------------------

namespace {

// What a simple command does to the folder the shell is in: nothing, a move cd, pushd or popd
// spell (`words` from that name on, in any spelling of it: quoted, escaped, behind builtin or

// command), or a move the line does not settle (a command whose name is made when it runs, eval,
// source, a function of the line, trap, an alias, set -P, shopt's cdable_vars).
struct FolderChange {
  enum class Kind : std::uint8_t { kNone, kMove, kUnknown } kind = Kind::kNone;
  std::vector<ShellWord> words;
};

FolderChange folder_change(std::string_view simple, const std::set<std::string>& functions) {
  std::vector<ShellWord> w = bash_shell_words(simple).words;
  // Reserved words, assignments and a function's head (NAME(), function NAME) in front.
  std::size_t i = 0;
  while (i < w.size() && !w[i].quoted) {
    if (word_in_list(kReserved, w[i].text) || is_env_assignment(w[i].text) ||
        (w[i].text.ends_with("()") && w[i].text.size() > 2)) {
      ++i;
    } else if (w[i].text == "function" && i + 1 < w.size()) {
      i += 2;
    } else {
      break;
    }
  }
  FolderChange out;
  while (i < w.size()) {
    const ShellWord& word = w[i];
    if (word.expands || word.globs || word.braces) {
      out.kind = FolderChange::Kind::kUnknown;
      return out;
    }
    if (word.text != "builtin" && word.text != "command") break;
    ++i;
    // `command -v NAME` says what NAME is and runs nothing.
    while (i < w.size() && w[i].text.starts_with("-") && w[i].text != "-") {
      if (w[i].expands || w[i].text.find_first_of("vV") != std::string::npos) return out;
      if (w[i++].text == "--") break;
    }
  }
  if (i >= w.size()) return out;
  const std::string& name = w[i].text;
  // A function of the line takes a builtin's name from a bare call (command and builtin skip it).
  if (i == 0 || (w[i - 1].text != "builtin" && w[i - 1].text != "command")) {
    if (functions.contains(name)) {
      out.kind = FolderChange::Kind::kUnknown;
      return out;
    }
  }
  if (word_in_list("cd pushd popd", name)) {
    out.kind = FolderChange::Kind::kMove;
    out.words.assign(w.begin() + static_cast<std::ptrdiff_t>(i), w.end());
    return out;
  }
  bool unknown = word_in_list("eval source . alias", name) ||
                 (name == "trap" && trap_may_run_before_the_end(std::span(w).subspan(i + 1)));
  for (std::size_t k = i + 1; k < w.size() && (name == "set" || name == "shopt"); ++k) {
    unknown = unknown || w[k].expands || w[k].text == "physical" || w[k].text == "cdable_vars" ||
              (name == "set" && w[k].text.starts_with("-") && w[k].text.find('P') != std::string::npos);
  }
  if (unknown) out.kind = FolderChange::Kind::kUnknown;
  return out;
}

}  // namespace

void ShellSettling::flow_folders(std::string_view line, std::vector<std::string> start) {
  all_folders_ = start;
  const char* cdpath = std::getenv("CDPATH");
  const bool cdpath_set = (cdpath != nullptr && *cdpath != '\0') || vars_.contains("CDPATH");
  // Where cd, pushd or popd takes a shell that is in one of `from`; "" for a folder the line does
  // not settle. nullopt: it stays where it is (pushd -n, popd -n).
  auto targets = [&](const std::vector<ShellWord>& w,
                     const std::vector<std::string>& from) -> std::optional<std::vector<std::string>> {
    const std::vector<std::string> unknown{""};
    std::vector<std::string> out;
    auto add = [&](std::string f) {
      if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(std::move(f));
    };
    bool physical = false;
    bool stays = false;
    std::size_t k = 1;
    while (k < w.size() && w[k].text.size() > 1 && w[k].text[0] == '-' && !all_digits(w[k].text.substr(1))) {
      if (w[k].expands) return unknown;
      if (w[k].text == "--") {
        ++k;
        break;
      }
      physical = physical || w[k].text.find('P') != std::string::npos;
      stays = stays || (w[0].text != "cd" && w[k].text.find('n') != std::string::npos);
      ++k;
    }
    if (stays) return std::nullopt;
    // popd goes back to what the stack holds; pushd alone swaps with it; +N and -N turn it; cd -
    // goes to OLDPWD.
    if (w[0].text == "popd" || (w[0].text == "pushd" && k >= w.size())) return unknown;
    if (k < w.size() && (w[k].text == "-" || ((w[k].text[0] == '+' || w[k].text[0] == '-') && w[0].text != "cd" &&
                                              all_digits(w[k].text.substr(1))))) {
      return unknown;
    }
    std::vector<std::string> texts;
    if (k >= w.size()) {
      const auto home = values_at("HOME", 0);
      if (!home) return unknown;
      texts = *home;
    } else {
      const ShellWord t = settle_one(w[k], from);
      if (t.expands || t.globs) return unknown;
      // ~-, ~+ and ~N the settling left as written: the folder before, or pushd's stack.
      if (t.tilde && t.text.starts_with("~") && !t.text.starts_with("~/") && t.text != "~") return unknown;
      texts = {t.text};
    }
    for (const std::string& t : texts) {
      std::vector<std::string> raw;
      if (t.starts_with("/")) {
        raw = {t};
      } else if (t.empty() || (cdpath_set && !t.starts_with("./") && !t.starts_with("../") && t != "." && t != "..")) {
        add("");
        continue;
      } else {
        for (const std::string& f : from) raw.push_back(f.empty() ? std::string() : f + "/" + t);
      }
      for (const std::string& r : raw) {
        // A folder reached through another process's files is not the one it spells; with -P,
        // links are followed before ".." is taken.
        if (r.empty() || through_process_files(r)) {
          add("");
        } else if (physical) {
          std::error_code ec;
          const std::filesystem::path real = std::filesystem::canonical(r, ec);
          add(ec ? std::string() : real.string());
        } else {
          // Without -P, ".." is taken as written where that folder exists; where it does not, the
          // shell tries the path as the OS opens it, links followed before "..".
          const std::string lexical = platform::normalize_lexically(r);
          std::error_code ec;
          if (std::filesystem::is_directory(lexical, ec)) {
            add(lexical);
          } else if (made_.before_dots(r, *this)) {
            add("");
          } else {
            add(platform::normalize_as_opened(r));
          }
        }
      }
    }
    return out;
  };
  auto merge = [](std::vector<std::string>& into, const std::vector<std::string>& more) {
    for (const std::string& f : more) {
      if (std::find(into.begin(), into.end(), f) == into.end()) into.push_back(f);
    }
  };
  const std::vector<std::string> commands = bash_split_whole(line).commands;
  // A function of the line moves the shell only where some command of the line may.
  std::set<std::string> functions = function_names(line);
  if (std::none_of(commands.begin(), commands.end(),
                   [&](const std::string& c) { return folder_change(c, {}).kind != FolderChange::Kind::kNone; })) {
    functions.clear();
  }
  // Where a command takes the shell that is in one of `from`; nullopt where it stays.
  auto moves = [&](std::string_view simple,
                   const std::vector<std::string>& from) -> std::optional<std::vector<std::string>> {
    const FolderChange change = folder_change(simple, functions);
    if (change.kind == FolderChange::Kind::kUnknown) return std::vector<std::string>{""};
    if (change.kind == FolderChange::Kind::kNone) return std::nullopt;
    return targets(change.words, from);
  };
  // Every folder the line may be in: the fallback for a line not read as a plain list.
  for (const std::string& c : commands) {
    if (const auto to = moves(c, all_folders_)) merge(all_folders_, *to);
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
        word_in_list("if then elif else fi for select while until do done case esac function coproc [[", first[0]) ||
        first[0].ends_with("()")) {
      flat = false;
      break;
    }
    out.emplace_back(commands[i], current);
    if (auto to = moves(piece, current)) cd_to = std::move(to);
  }
  if (flat && between(line.substr(cursor)) && stack.empty()) {
    // A substitution runs where the command it stands in runs, or where a command of its own
    // moved it, which is not followed there.
    for (std::size_t i = 0; i < commands.size(); ++i) {
      if (!nested[i]) continue;
      for (std::size_t j = i + 1; j < commands.size(); ++j) {
        if (nested[j] || commands[j].find(commands[i]) == std::string::npos) continue;
        const bool moved = std::any_of(commands.begin(), commands.end(), [&](const std::string& k) {
          return &k != &commands[j] && commands[j].find(k) != std::string::npos &&
                 folder_change(k, functions).kind != FolderChange::Kind::kNone;
        });
        for (const auto& [text, folders] : out) {
          if (text == commands[j]) {
            std::vector<std::string> where = folders;
            if (moved) merge(where, {""});
            folders_.emplace_back(commands[i], std::move(where));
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
        const BashBuiltin* b = bash_builtin(name);
        sets = sets || (!way.empty() && (way.front().expands || way.front().globs)) || name == "select" ||
               name == "coproc" || (b != nullptr && (b->state != kStateNone || b->kind == BuiltinKind::kWrapper));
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
        const auto names = a.globs_now && !globs_changed() ? glob_in(field, folders_of(a.simple))
                                                           : expand_glob(field, start_, "");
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
  if (shadowed(e)) return std::nullopt;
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
  // What the repository says of itself, where nothing on the line makes or moves files before it
  // (the command it stands in runs after it; in a loop or a function every command may run before
  // it).
  const auto makers_besides = [&] {
    const std::size_t at = line_.find(e);
    if (!loops_ && !defines_functions_ && at != std::string::npos) {
      // A maker that stands before it, but for a piece of the command holding it.
      return std::any_of(maker_places_.begin(), maker_places_.end(), [&](const auto& maker) {
        const bool around_it = maker.second != std::string::npos && maker.second <= at &&
                               line_.find_first_of(";&|\n", maker.second) > at;
        return e.find(maker.first) == std::string::npos &&
               (maker.second == std::string::npos || (maker.second < at && !around_it));
      });
    }
    auto around = [&](const std::string& m) {  // the command holding the expansion, or a piece of it
      return std::any_of(file_makers_.begin(), file_makers_.end(), [&](const std::string& whole) {
        return whole.find(e) != std::string::npos && whole.find(m) != std::string::npos;
      });
    };
    return std::any_of(file_makers_.begin(), file_makers_.end(),
                       [&](const std::string& m) { return e.find(m) == std::string::npos && !around(m); });
  };
  if (!substituted_command(e).empty() && !unseen_ && !folders.empty() && !makers_besides()) {
    std::vector<std::string> out;
    for (const std::string& f : folders) {
      const std::optional<std::string> v = repository_value(e, f);
      if (!v) return std::nullopt;
      out.push_back(*v);
    }
    return out;
  }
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

}  // namespace

std::vector<std::vector<ShellWord>> ShellSettling::settle(std::span<const ShellWord> words,
                                                          std::span<const std::string> folders) const {
  std::vector<std::vector<ShellWord>> ways{{}};
  bool leading = true;  // reserved words and assignments in front of the command
  bool declaration = false;
  bool raw = false;  // [[ and case: their words are read apart
  for (const ShellWord& w : words) {
    std::vector<std::vector<ShellWord>> alternatives{{w}};
    if (raw || (leading && !w.quoted && word_in_list(kReserved, w.text))) {
      // as written
    } else if (const std::size_t eq = assignment_prefix(w); eq > 0 && (leading || declaration)) {
      if (w.expands || w.tilde) {
        const ShellWord value = word_tail(w, eq);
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
        declaration = word_in_list(kDeclarations, name);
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
  // Whatever way the line gives IFS a value or an attribute (an assignment, read, printf -v, a
  // loop, ${IFS:=}, {IFS}>, declare ...), it has an entry.
  for (const ShellSettling* s = this; s != nullptr; s = s->outer_) {
    if (s->vars_.contains("IFS")) return true;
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
  return glob_in(word, folders);
}

std::optional<std::vector<ShellWord>> ShellSettling::glob_in(const ShellWord& word,
                                                             std::span<const std::string> folders) const {
  if (!word.globs) return std::vector<ShellWord>{word};
  if (word.expands) return std::nullopt;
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

bool ShellSettling::glob_names_program(const ShellWord& word, std::span<const std::string> folders) const {
  if (!word.globs) return false;
  const std::string& t = word.text;
  const std::size_t slash = t.rfind('/');
  if (slash == std::string::npos) return bare_glob_names_program(t);
  const std::string dir = slash == 0 ? "/" : t.substr(0, slash);
  if (dir.find_first_of("*?[") != std::string::npos) return true;
  std::vector<std::string> dirs;
  if (dir.starts_with("/")) {
    dirs.push_back(dir);
  } else if (dir.starts_with("~")) {
    return true;  // another user's folder, or a home the line may move
  } else {
    for (const std::string& f : folders) {
      if (f.empty()) return true;
      dirs.push_back(f + "/" + dir);
    }
  }
  const char* path = std::getenv("PATH");
  for (const std::string& d : dirs) {
    if (through_process_files(d)) return true;
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::weakly_canonical(d, ec);
    if (ec) return true;
    if (system_program_folder(real.string())) return true;
    for (std::string_view p : base::split(path != nullptr ? path : "/usr/bin:/bin", ":")) {
      std::error_code same_ec;
      if (!p.empty() && std::filesystem::equivalent(real, std::string(p), same_ec)) return true;
    }
    // What the glob matches there now, if it is a program.
    glob_t matches{};
    const std::string pattern = real.string() + "/" + t.substr(slash + 1);
    if (::glob(pattern.c_str(), 0, nullptr, &matches) == 0) {
      for (std::size_t k = 0; k < matches.gl_pathc; ++k) {
        struct stat st {};
        if (::stat(matches.gl_pathv[k], &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
          ::globfree(&matches);
          return true;
        }
      }
    }
    ::globfree(&matches);
    // A folder the line makes files in may hold a program by the time the glob expands.
    const std::string base = t.substr(slash + 1);
    for (const std::string& m : made_.names(*this)) {
      if (m.empty() || m == real.string() ||
          (m.starts_with(real.string() + "/") &&
           ::fnmatch(base.c_str(), m.substr(real.string().size() + 1).c_str(), FNM_PATHNAME) == 0)) {
        return true;
      }
    }
  }
  return false;
}

bool ShellSettling::made_here(std::string_view word, std::span<const std::string> folders, bool program) const {
  return made_.made_here(word, folders, program, *this);
}

bool ShellSettling::through_made_link(std::string_view path) const { return made_.through_link(path, *this); }

bool ShellSettling::made_before_dots(std::string_view path) const { return made_.before_dots(path, *this); }

bool ShellSettling::shadowed(std::string_view expansion) const {
  if (expansion.find("$(") == std::string_view::npos && expansion.find('`') == std::string_view::npos) return false;
  auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-'; };
  for (const ShellSettling* s = this; s != nullptr; s = s->outer_) {
    for (const std::string& f : s->functions_) {
      for (std::size_t at = expansion.find(f); at != std::string_view::npos; at = expansion.find(f, at + 1)) {
        const std::size_t end = at + f.size();
        if ((at == 0 || !name_char(expansion[at - 1])) && (end >= expansion.size() || !name_char(expansion[end]))) {
          return true;
        }
      }
    }
  }
  return false;
}

}  // namespace tevra::permissions
