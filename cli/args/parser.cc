/*
 * Turns a command line into nested match tables by checking each word against a command tree, and
 * renders the help and usage text from that same tree. parse_command_line strips the program name
 * and hands the rest to a one-shot Parser, whose run walks the words from left to right and opens
 * a new scope for each subcommand it enters. Each word is validated as it is stored; conflicts and
 * required arguments are checked once the words run out, and defaults are filled in last. A help
 * or version request, or a usage error, ends the walk early with a ParseExit that carries the exit
 * code and the text.
 */
#include "cli/args/parser.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "core/base/utf8.h"

namespace tevra::cli::args {

// Matches the whole name, case-sensitively, in declaration order. A hidden alias finds the same
// entry, though the help lists only names. The pointer refers into the subcommands vector, so the
// tree must stay unchanged while it is held.
const CommandDef* CommandDef::find_subcommand(std::string_view name_or_alias) const {
  for (const auto& sub : subcommands) {
    if (sub.name == name_or_alias) return &sub;
    for (const auto& alias : sub.hidden_aliases) {
      if (alias == name_or_alias) return &sub;
    }
  }
  return nullptr;
}

// Null means the argument has no entry. A flag that was given has an entry with no values, so
// presence has to be tested here and not through value().
const ArgMatch* Matches::find(std::string_view id) const {
  for (const auto& [key, match] : args) {
    if (key == id) return &match;
  }
  return nullptr;
}

// The pointer refers into the args vector, so it must not be kept across an insertion; store
// finishes with it before it adds anything.
ArgMatch* Matches::find(std::string_view id) {
  for (auto& [key, match] : args) {
    if (key == id) return &match;
  }
  return nullptr;
}

std::optional<std::string> Matches::value(std::string_view id) const {
  const ArgMatch* m = find(id);
  // A flag that was set also gives nothing here, because its entry holds no values.
  if (m == nullptr || m->values.empty()) return std::nullopt;
  return m->values.front();
}

std::vector<std::string> Matches::values(std::string_view id) const {
  const ArgMatch* m = find(id);
  return m == nullptr ? std::vector<std::string>{} : m->values;
}

// Scores likeness from 0 to 1 by counting equal characters at nearby positions and then penalising
// those out of order. For "martha" and "marhta" the window is 2, all 6 characters match and 2 are
// out of place, giving (1 + 1 + 5/6) / 3, about 0.944.
double jaro_similarity(std::string_view a_text, std::string_view b_text) {
  // Comparing scalars and not bytes keeps one non-ASCII letter from counting as several
  // characters.
  const std::u32string a = base::utf8_to_scalars(a_text);
  const std::u32string b = base::utf8_to_scalars(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Half the longer length, minus one. The inner max keeps the subtraction from wrapping when both
  // texts are one character long: 1 / 2 is 0, raised to 1, which gives a window of 0.
  const std::size_t window = std::max<std::size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
  std::vector<bool> a_hit(a.size(), false);
  std::vector<bool> b_hit(b.size(), false);
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Tested before subtracting because the indices are unsigned. When a is much longer than b, lo
    // can pass hi, and the inner loop then does not run.
    const std::size_t lo = i > window ? i - window : 0;
    const std::size_t hi = std::min(b.size(), i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      // Each character of b is used at most once, so a repeated letter in a needs its own partner
      // in b.
      if (!b_hit[j] && a[i] == b[j]) {
        a_hit[i] = b_hit[j] = true;
        ++matches;
        break;
      }
    }
  }
  // Also keeps the final formula from dividing by zero.
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0;
  std::size_t k = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Walks the matched characters of both texts in step. Both sides have the same number of hits,
    // so the search for the next hit in b stays in range.
    if (!a_hit[i]) continue;
    while (!b_hit[k]) ++k;
    if (a[i] != b[k]) ++transpositions;
    ++k;
  }
  const double m = static_cast<double>(matches);
  // The mismatches counted above come from both sides of a swap, so they are halved here: two
  // swapped letters count as one transposition.
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          (m - static_cast<double>(transpositions) / 2.0) / m) /
         3.0;
}

namespace {

constexpr std::string_view kMoreInfo = "For more information, try '--help'.\n";
constexpr std::string_view kHelpSubcommandAbout = "Print this message or the help of the given subcommand(s)";

// The parser's own -h/--help and -V/--version.
const ArgDef& help_arg() {
  // One static object, because run recognises a help request by comparing addresses with this one.
  // The default action makes it a flag that takes no value.
  static const ArgDef arg{.id = "help", .short_name = 'h', .long_name = "help"};
  return arg;
}
const ArgDef& version_arg() {
  static const ArgDef arg{.id = "version", .short_name = 'V', .long_name = "version"};
  return arg;
}

// The form used in error messages and for required options in the usage line, such as "--name
// <VALUE>". A positional is shown in angle brackets even when it is optional, unlike in help_spec.
std::string display_arg(const ArgDef& arg) {
  if (arg.positional()) {
    std::string s = "<" + arg.value_name + ">";
    if (arg.trailing) s += "...";
    return s;
  }
  std::string s = arg.long_name.empty() ? std::string("-") + arg.short_name : "--" + arg.long_name;
  if (arg.takes_value()) s += " <" + arg.value_name + ">";
  return s;
}

// The best candidate above the similarity threshold, if any.
std::optional<std::string> suggest(std::string_view typed, const std::vector<std::string>& known) {
  std::optional<std::string> best;
  // The comparison is strict, so a score of exactly 0.7 suggests nothing, and of two equally good
  // candidates the earlier one wins.
  double best_score = 0.7;
  for (const auto& candidate : known) {
    const double score = jaro_similarity(typed, candidate);
    if (score > best_score) {
      best_score = score;
      best = candidate;
    }
  }
  return best;
}

// An empty text is not a number, hence the explicit test: all_of alone would accept it.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads a decimal integer the way the numeric value types do: an optional sign ("-" only when
// `allow_minus`), then digits. Returns the failure reason on error.
std::variant<std::int64_t, std::uint64_t, std::string> parse_integer(std::string_view s, bool allow_minus) {
  // The alternative returned depends on allow_minus: uint64 without it, int64 with it. Callers
  // fetch that type with std::get, so the two must agree.
  if (s.empty()) return std::string("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = s;
  // Without allow_minus a leading "-" is left in place and fails the digit test, so "-5" for an
  // unsigned kind reports an invalid digit and not a range error.
  if (digits.front() == '+' || (allow_minus && digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Only digits get past this point, so a from_chars failure below can only mean that the number
  // exceeds 64 bits.
  if (digits.empty() || !all_digits(digits)) return std::string("invalid digit found in string");
  std::uint64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) {
    return std::string(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  }
  if (!allow_minus) return magnitude;
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative range reaches one further than the positive one. That lowest value is returned
    // as a constant, since its magnitude does not fit in int64 and could not be negated from
    // there.
    if (magnitude > kMaxPositive + 1) return std::string("number too small to fit in target type");
    return magnitude == kMaxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::string("number too large to fit in target type");
  return static_cast<std::int64_t>(magnitude);
}

// Why `value` is not a valid value of `arg`, or nothing.
std::optional<std::string> value_problem(const ArgDef& arg, std::string_view value) {
  switch (arg.kind) {
    case ValueKind::kText:
    case ValueKind::kPath: return std::nullopt;
    case ValueKind::kU64: {
      auto r = parse_integer(value, false);
      if (auto* e = std::get_if<std::string>(&r)) return *e;
      return std::nullopt;
    }
    case ValueKind::kU16: {
      auto r = parse_integer(value, false);
      if (auto* e = std::get_if<std::string>(&r)) return *e;
      const auto v = std::get<std::uint64_t>(r);
      // Two messages are possible for a number that is too large: 70000 is reported with the
      // allowed range, while one beyond 64 bits has already failed in parse_integer.
      if (v > 65535) return std::to_string(v) + " is not in 0..=65535";
      return std::nullopt;
    }
    case ValueKind::kI32: {
      // Read as 64 bits first, so that 2147483648 can be quoted back in the range message.
      auto r = parse_integer(value, true);
      if (auto* e = std::get_if<std::string>(&r)) return *e;
      const auto v = std::get<std::int64_t>(r);
      if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
        return std::to_string(v) + " is not in -2147483648..=2147483647";
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Pads each non-empty line and ends every line with a newline; blank lines get no trailing spaces.
// An empty text still yields one newline, which is why next_line_rows skips empty texts.
std::string indent_block(std::string_view text, std::string_view pad) {
  std::string out;
  std::size_t start = 0;
  // The bound is inclusive so that a text ending in a newline still yields its last, empty line.
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line = text.substr(start,
                                              nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty()) {
      out += pad;
      out += line;
    }
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// One entry of a help section: the spec on the left and its description, which may be empty.
struct Row {
  std::string spec;
  std::string text;
};

// Rows with their texts in one column after the widest spec.
std::string column_rows(const std::vector<Row>& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, base::display_width(row.spec));
  std::string out;
  for (const auto& row : rows) {
    out += "  ";
    out += row.spec;
    if (!row.text.empty()) {
      // Padding uses display width, not bytes. With "-h, --help" (10 wide) beside "-V, --version"
      // (13 wide), the first gets 13 - 10 + 2 = 5 spaces and the second gets 2.
      out.append(width - base::display_width(row.spec) + 2, ' ');
      out += row.text;
    }
    out += '\n';
  }
  return out;
}

// Rows with each text on the lines below its spec, separated by blank lines.
std::string next_line_rows(const std::vector<Row>& rows) {
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += '\n';
    out += "  " + rows[i].spec + "\n";
    if (!rows[i].text.empty()) out += indent_block(rows[i].text, "          ");
  }
  return out;
}

// The form used in help rows and for positionals in the usage line. An optional positional is
// shown in square brackets, and an option without a short name gets four spaces so that the long
// names line up.
std::string help_spec(const ArgDef& arg) {
  if (arg.positional()) {
    std::string s = arg.required ? "<" + arg.value_name + ">" : "[" + arg.value_name + "]";
    if (arg.trailing) s += "...";
    return s;
  }
  std::string s = arg.short_name != 0 ? std::string("-") + arg.short_name + ", " : "    ";
  s += "--" + arg.long_name;
  if (arg.takes_value()) s += " <" + arg.value_name + ">";
  return s;
}

std::string joined_value_names(const ArgDef& arg) {
  std::string s;
  for (const auto& pv : arg.possible_values) {
    if (!s.empty()) s += ", ";
    s += pv.name;
  }
  return s;
}

// Decides between a bulleted value list and a one-line one in long_text, and counts as extra
// detail when render_help chooses its hint.
bool values_have_help(const ArgDef& arg) {
  return std::any_of(arg.possible_values.begin(), arg.possible_values.end(),
                     [](const PossibleValue& pv) { return !pv.help.empty(); });
}

// The -h text: the short help, default and possible values run together on one line. Help attached
// to single values is left out.
std::string short_text(const ArgDef& arg) {
  std::string s = arg.help;
  auto add = [&](const std::string& piece) {
    if (!s.empty()) s += ' ';
    s += piece;
  };
  if (arg.default_value) add("[default: " + *arg.default_value + "]");
  if (!arg.possible_values.empty()) add("[possible values: " + joined_value_names(arg) + "]");
  return s;
}

// The --help text: the same facts as separate paragraphs, with long_help preferred over help. One
// value with help of its own is enough to turn the whole value set into a list.
std::string long_text(const ArgDef& arg) {
  std::vector<std::string> paragraphs;
  const std::string& help = arg.long_help.empty() ? arg.help : arg.long_help;
  if (!help.empty()) paragraphs.push_back(help);
  if (arg.default_value) paragraphs.push_back("[default: " + *arg.default_value + "]");
  if (values_have_help(arg)) {
    std::size_t width = 0;
    for (const auto& pv : arg.possible_values) width = std::max(width, pv.name.size());
    std::string list = "Possible values:";
    for (const auto& pv : arg.possible_values) {
      list += "\n- " + pv.name + ":";
      // Aligns the value texts: for names of 4 and 6 letters the gaps after the colon are 3 and 1
      // spaces.
      if (!pv.help.empty()) list += std::string(width - pv.name.size() + 1, ' ') + pv.help;
    }
    paragraphs.push_back(list);
  } else if (!arg.possible_values.empty()) {
    paragraphs.push_back("[possible values: " + joined_value_names(arg) + "]");
  }
  std::string s;
  for (const auto& p : paragraphs) {
    if (!s.empty()) s += "\n\n";
    s += p;
  }
  return s;
}

// The options a command shows and accepts: its own, then the root's globals it does not shadow.
std::vector<const ArgDef*> options_in_scope(const CommandDef& root, const CommandDef& cmd) {
  std::vector<const ArgDef*> out;
  for (const auto& arg : cmd.args) out.push_back(&arg);
  // The test is by address, so cmd must be the very root object and not a copy; otherwise the
  // root's globals would be listed twice.
  if (&cmd != &root) {
    for (const auto& g : root.args) {
      if (!g.global) continue;
      // Shadowing goes by id. As the command's own arguments come first in the result, a lookup by
      // name also prefers them.
      const bool shadowed = std::any_of(cmd.args.begin(), cmd.args.end(),
                                        [&](const ArgDef& own) { return own.id == g.id; });
      if (!shadowed) out.push_back(&g);
    }
  }
  return out;
}

std::string command_path(const std::vector<const CommandDef*>& path, std::string_view bin_name) {
  std::string s(bin_name);
  // Starts at 1 because the name the program was run under stands in for the root's own.
  for (std::size_t i = 1; i < path.size(); ++i) s += " " + path[i]->name;
  return s;
}

// Lists required options before positionals, whatever their order in the definition. Optional
// options are covered by "[OPTIONS]".
std::string usage_line(const std::vector<const CommandDef*>& path, std::string_view bin_name) {
  const CommandDef& cmd = *path.back();
  std::string s = command_path(path, bin_name) + " [OPTIONS]";
  for (const auto& arg : cmd.args) {
    if (!arg.positional() && arg.required) s += " " + display_arg(arg);
  }
  for (const auto& arg : cmd.args) {
    if (arg.positional()) s += " " + help_spec(arg);
  }
  if (!cmd.subcommands.empty()) s += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return s;
}

// Holds the state of a single parse. run adds to the scopes and finally moves the results out, so
// a Parser serves one call. It keeps a reference to the root and a view of the version text, and
// both must outlive it.
class Parser {
 public:
  Parser(const CommandDef& root, std::string bin, std::string_view version)
      : root_(root), bin_(std::move(bin)), version_(version) {}

  std::variant<Matches, ParseExit> run(const std::vector<std::string>& args);

 private:
  struct Scope {
    const CommandDef* cmd;
    Matches* matches;
    // Index among the command's positionals only, not among its args. It stays on a trailing
    // positional, which keeps receiving values.
    std::size_t next_positional = 0;
    std::size_t consumed = 0;  // arguments read while this command was the current one
  };

  std::vector<const CommandDef*> path() const {
    std::vector<const CommandDef*> p;
    for (const auto& s : scopes_) p.push_back(s.cmd);
    return p;
  }
  const ArgDef* find_long(std::string_view name) const;
  const ArgDef* find_short(char c) const;
  Matches& target_of(const ArgDef& arg);
  const ArgDef* pending_trailing() const;
  bool positional_pending() const;
  // The tip for a word that looks like an option where a positional value may go.
  std::optional<std::string> dash_tip(const std::string& word) const {
    if (!positional_pending()) return std::nullopt;
    return "to pass '" + word + "' as a value, use '-- " + word + "'";
  }

  ParseExit usage_error(const std::string& message, std::optional<std::string> tip = std::nullopt) const;
  ParseExit help_exit(bool long_help, const std::vector<const CommandDef*>& path) const {
    return ParseExit{0, render_help(root_, path, bin_, long_help), ""};
  }
  std::optional<ParseExit> store(const ArgDef& arg, std::optional<std::string> value);
  std::optional<ParseExit> store_positional(const std::string& value);
  std::optional<ParseExit> help_subcommand(const std::vector<std::string>& args, std::size_t from);
  std::optional<ParseExit> check_conflicts(const CommandDef& cmd, const Matches& m) const;
  std::optional<ParseExit> check_required(const CommandDef& cmd, const Matches& m) const;
  void fill_defaults(const CommandDef& cmd, Matches& m) const;

  const CommandDef& root_;
  std::string bin_;
  std::string_view version_;
  // The chain of commands entered so far, root first; the last one is current. It is never empty
  // once run has started, and the lookups rely on that.
  std::vector<Scope> scopes_;
  // Parallel to scopes_. Each Matches has its own allocation, so the raw pointers in the scopes
  // stay valid when this vector grows.
  std::vector<std::unique_ptr<Matches>> owned_;
  bool all_positional_ = false;  // after "--"
  bool trailing_taken_ = false;  // the trailing positional has its first value
};

// Declared arguments come before the built-in ones, so a command may define its own "help" or
// "version". The name must match in full; abbreviations are not accepted.
const ArgDef* Parser::find_long(std::string_view name) const {
  const CommandDef& cmd = *scopes_.back().cmd;
  for (const ArgDef* arg : options_in_scope(root_, cmd)) {
    if (!arg->positional() && arg->long_name == name) return arg;
  }
  if (name == "help") return &help_arg();
  if (name == "version" && cmd.has_version) return &version_arg();
  return nullptr;
}

const ArgDef* Parser::find_short(char c) const {
  const CommandDef& cmd = *scopes_.back().cmd;
  for (const ArgDef* arg : options_in_scope(root_, cmd)) {
    if (!arg->positional() && arg->short_name == c) return arg;
  }
  if (c == 'h') return &help_arg();
  if (c == 'V' && cmd.has_version) return &version_arg();
  return nullptr;
}

// Goes by the address of the definition, so arg must come from the tree itself. A global given
// once before and once after the subcommand lands in the same table and is therefore caught as a
// repeat.
Matches& Parser::target_of(const ArgDef& arg) {
  // The root's options (the globals among them) land in the root's matches wherever written.
  const bool root_arg = std::any_of(root_.args.begin(), root_.args.end(), [&](const ArgDef& a) { return &a == &arg; });
  return root_arg ? *scopes_.front().matches : *scopes_.back().matches;
}

bool Parser::positional_pending() const {
  const Scope& s = scopes_.back();
  std::size_t count = 0;
  for (const auto& arg : s.cmd->args) count += arg.positional() ? 1 : 0;
  return s.next_positional < count;
}

// Non-null only when the very next positional to fill is the trailing one. While an ordinary
// positional before it is still open, an unknown option remains an error.
const ArgDef* Parser::pending_trailing() const {
  const Scope& s = scopes_.back();
  std::size_t index = 0;
  for (const auto& arg : s.cmd->args) {
    if (!arg.positional()) continue;
    if (index++ == s.next_positional) return arg.trailing ? &arg : nullptr;
  }
  return nullptr;
}

// The usage line shows the command being parsed when the error arose. Exit code 2 marks a usage
// error; the help that was asked for exits with 0.
ParseExit Parser::usage_error(const std::string& message, std::optional<std::string> tip) const {
  std::string err = "error: " + message + "\n";
  if (tip) err += "\n  tip: " + *tip + "\n";
  err += "\nUsage: " + usage_line(path(), bin_) + "\n\n";
  err += kMoreInfo;
  return ParseExit{2, "", err};
}

// Checks the value before touching any table, then records it. A flag passes no value and gets an
// entry with none. Returns an error to end the parse with, or nothing on success.
std::optional<ParseExit> Parser::store(const ArgDef& arg, std::optional<std::string> value) {
  if (value) {
    // A fixed value set replaces the check by kind; the comparison is exact and case-sensitive.
    if (!arg.possible_values.empty()) {
      const bool known = std::any_of(arg.possible_values.begin(), arg.possible_values.end(),
                                     [&](const PossibleValue& pv) { return pv.name == *value; });
      if (!known) {
        std::vector<std::string> names;
        for (const auto& pv : arg.possible_values) names.push_back(pv.name);
        std::optional<std::string> tip;
        if (auto best = suggest(*value, names)) tip = "a similar value exists: '" + *best + "'";
        return usage_error("invalid value '" + *value + "' for '" + display_arg(arg) +
                               "'\n  [possible values: " + joined_value_names(arg) + "]",
                           tip);
      }
    } else if (auto problem = value_problem(arg, *value)) {
      return usage_error("invalid value '" + *value + "' for '" + display_arg(arg) + "': " + *problem);
    }
  }
  Matches& target = target_of(arg);
  if (ArgMatch* existing = target.find(arg.id)) {
    // Trailing positionals gather values whatever their action; apart from them, only kAppend
    // arguments may occur again.
    if (arg.action != ArgAction::kAppend && !arg.trailing) {
      return usage_error("the argument '" + display_arg(arg) + "' cannot be used multiple times");
    }
    if (value) existing->values.push_back(std::move(*value));
    return std::nullopt;
  }
  ArgMatch m;
  if (value) m.values.push_back(std::move(*value));
  target.args.emplace_back(arg.id, std::move(m));
  return std::nullopt;
}

// Finds the positional at next_positional and stores the value there. Once the last ordinary one
// is filled, no index matches and the word is reported as unexpected.
std::optional<ParseExit> Parser::store_positional(const std::string& value) {
  Scope& s = scopes_.back();
  std::size_t index = 0;
  for (const auto& arg : s.cmd->args) {
    if (!arg.positional()) continue;
    if (index++ != s.next_positional) continue;
    if (auto err = store(arg, value)) return err;
    if (arg.trailing) {
      // Leaves next_positional where it is and makes run send the remaining words straight here,
      // so options after the first value are no longer interpreted.
      trailing_taken_ = true;
    } else {
      ++s.next_positional;
    }
    return std::nullopt;
  }
  return usage_error("unexpected argument '" + value + "' found");
}

// Follows the words after "help" down the tree, so "help a b" shows the long help of b inside a.
// Every word is taken as a subcommand name, options included, and both outcomes end the parse.
std::optional<ParseExit> Parser::help_subcommand(const std::vector<std::string>& args, std::size_t from) {
  std::vector<const CommandDef*> target = path();
  for (std::size_t i = from; i < args.size(); ++i) {
    const CommandDef* sub = target.back()->find_subcommand(args[i]);
    if (sub == nullptr) {
      std::vector<std::string> names;
      for (const auto& c : target.back()->subcommands) names.push_back(c.name);
      std::optional<std::string> tip;
      if (auto best = suggest(args[i], names)) tip = "a similar subcommand exists: '" + *best + "'";
      return usage_error("unrecognized subcommand '" + args[i] + "'", tip);
    }
    target.push_back(sub);
  }
  return help_exit(true, target);
}

// Compares the arguments given to one command pairwise and reports the first that clashes, with
// all its opponents in one message. Matches keep the order of the command line, so the argument
// given first is the one named first.
std::optional<ParseExit> Parser::check_conflicts(const CommandDef& cmd, const Matches& m) const {
  auto def_of = [&](std::string_view id) -> const ArgDef* {
    for (const auto& a : cmd.args) {
      if (a.id == id) return &a;
    }
    return nullptr;
  };
  for (const auto& [id, match] : m.args) {
    if (match.from_default) continue;
    const ArgDef* arg = def_of(id);
    if (arg == nullptr) continue;
    std::vector<std::string> clashing;
    for (const auto& [other_id, other] : m.args) {
      if (other_id == id || other.from_default) continue;
      const ArgDef* other_arg = def_of(other_id);
      if (other_arg == nullptr) continue;
      // A conflict declared on either side is enough; the definitions need not mirror each other.
      const bool declared = std::find(arg->conflicts.begin(), arg->conflicts.end(), other_id) != arg->conflicts.end() ||
                            std::find(other_arg->conflicts.begin(), other_arg->conflicts.end(), id) !=
                                other_arg->conflicts.end();
      if (declared) clashing.push_back(display_arg(*other_arg));
    }
    if (clashing.empty()) continue;
    std::string message = "the argument '" + display_arg(*arg) + "' cannot be used with";
    if (clashing.size() == 1) {
      message += " '" + clashing.front() + "'";
    } else {
      message += ":";
      for (const auto& c : clashing) message += "\n  " + c;
    }
    return usage_error(message);
  }
  return std::nullopt;
}

// Gathers all missing arguments into one error, so the user sees them together. An argument with a
// default does not count as missing.
std::optional<ParseExit> Parser::check_required(const CommandDef& cmd, const Matches& m) const {
  std::string missing;
  for (const auto& arg : cmd.args) {
    if (arg.required && !arg.default_value && m.find(arg.id) == nullptr) {
      missing += "\n  " + display_arg(arg);
    }
  }
  if (missing.empty()) return std::nullopt;
  return usage_error("the following required arguments were not provided:" + missing);
}

void Parser::fill_defaults(const CommandDef& cmd, Matches& m) const {
  for (const auto& arg : cmd.args) {
    if (arg.default_value && m.find(arg.id) == nullptr) {
      m.args.emplace_back(arg.id, ArgMatch{{*arg.default_value}, true});
    }
  }
}

// Options are read against the current scope, and a plain word either enters a subcommand or fills
// a positional. The first error or help request wins, so later words are not looked at.
std::variant<Matches, ParseExit> Parser::run(const std::vector<std::string>& args) {
  owned_.push_back(std::make_unique<Matches>());
  scopes_.push_back(Scope{&root_, owned_.back().get()});

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    Scope& scope = scopes_.back();
    // Counted before the word is examined, so a subcommand's name counts for its parent and the
    // new scope starts at zero.
    ++scope.consumed;
    // Tested before anything else: from here on even "--help" or a second "--" is a plain value. A
    // command with subcommands takes no such words and rejects them.
    if (trailing_taken_ || all_positional_) {
      if (!scope.cmd->subcommands.empty()) return usage_error("unexpected argument '" + a + "' found");
      if (auto err = store_positional(a)) return *err;
      continue;
    }
    if (a == "--") {
      all_positional_ = true;
      continue;
    }
    const bool is_long = a.size() > 2 && a.starts_with("--");
    // A lone "-" is neither long nor short and so counts as a plain word.
    const bool is_short = !is_long && a.size() > 1 && a[0] == '-' && a[1] != '-';
    if (is_long) {
      // Splits at the first "=" only: "--name=a=b" gives the name "name" and the value "a=b", and
      // "--name=" gives an empty value, which differs from none.
      const std::size_t eq = a.find('=');
      const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      std::optional<std::string> attached;
      if (eq != std::string::npos) attached = a.substr(eq + 1);
      const ArgDef* arg = find_long(name);
      if (arg == nullptr) {
        // An unknown option can open the trailing positional and is then stored whole, "="
        // included. Options the command does know are still handled as options at this point.
        if (pending_trailing() != nullptr) {
          if (auto err = store_positional(a)) return *err;
          continue;
        }
        std::vector<std::string> known;
        for (const ArgDef* o : options_in_scope(root_, *scope.cmd)) {
          if (!o->positional()) known.push_back(o->long_name);
        }
        known.push_back("help");
        if (scope.cmd->has_version) known.push_back("version");
        std::optional<std::string> tip;
        // A root option that is not global is out of scope inside a subcommand. Naming the right
        // place helps more here than a similar-sounding option, so this tip comes first.
        const bool root_only = scopes_.size() > 1 &&
                               std::any_of(root_.args.begin(), root_.args.end(), [&](const ArgDef& r) {
                                 return !r.global && !r.positional() && r.long_name == name;
                               });
        if (root_only) {
          tip = "'--" + name + "' is accepted only before the subcommand name";
        } else if (auto best = suggest(name, known)) {
          tip = "a similar argument exists: '--" + *best + "'";
        } else {
          tip = dash_tip(a);
        }
        return usage_error("unexpected argument '--" + name + "' found", tip);
      }
      if (arg == &help_arg()) return help_exit(true, path());
      if (arg == &version_arg()) return ParseExit{0, bin_ + " " + std::string(version_) + "\n", ""};
      if (!arg->takes_value()) {
        if (attached) {
          return usage_error("unexpected value '" + *attached + "' for '" + display_arg(*arg) +
                             "' found; no more were expected");
        }
        if (auto err = store(*arg, std::nullopt)) return *err;
        continue;
      }
      if (!attached) {
        // The next word is refused as a value when it starts with "-" and is longer than that. A
        // negative number must therefore be attached, as in "--name=-5", while a lone "-" or an
        // empty word is accepted.
        if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
          attached = args[++i];
          // The word was taken outside the loop header, so it has to be counted by hand.
          ++scope.consumed;
        } else {
          return usage_error("a value is required for '" + display_arg(*arg) + "' but none was supplied");
        }
      }
      if (auto err = store(*arg, std::move(attached))) return *err;
      continue;
    }
    if (is_short) {
      // Letters can be bundled: if a and b are flags and c takes a value, "-abcfoo", "-abc=foo"
      // and "-abc foo" all set a and b and give c the value "foo".
      for (std::size_t j = 1; j < a.size(); ++j) {
        const ArgDef* arg = find_short(a[j]);
        if (arg == nullptr) {
          // Only an unknown first letter turns the whole word into a trailing value. Further
          // along, earlier letters of the word have already been stored as options.
          if (j == 1 && pending_trailing() != nullptr) {
            if (auto err = store_positional(a)) return *err;
            break;
          }
          return usage_error(std::string("unexpected argument '-") + a[j] + "' found",
                             j == 1 ? dash_tip(a) : std::nullopt);
        }
        if (arg == &help_arg()) return help_exit(false, path());
        if (arg == &version_arg()) return ParseExit{0, bin_ + " " + std::string(version_) + "\n", ""};
        if (!arg->takes_value()) {
          if (auto err = store(*arg, std::nullopt)) return *err;
          continue;
        }
        std::optional<std::string> value;
        if (j + 1 < a.size()) {
          std::string rest = a.substr(j + 1);
          // Drops a single "=", so "-c==x" yields "=x".
          if (rest.starts_with('=')) rest.erase(0, 1);
          value = std::move(rest);
        } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
          value = args[++i];
          ++scope.consumed;
        } else {
          return usage_error("a value is required for '" + display_arg(*arg) + "' but none was supplied");
        }
        if (auto err = store(*arg, std::move(value))) return *err;
        // The value used up the rest of the word, so no letters are left to read.
        break;
      }
      continue;
    }
    // A plain word: a subcommand where the command has them, else a positional.
    if (!scope.cmd->subcommands.empty()) {
      // Handled before the declared subcommands are searched, and the call takes in all remaining
      // words.
      if (a == "help") {
        if (auto exit = help_subcommand(args, i + 1)) return *exit;
      }
      const CommandDef* sub = scope.cmd->find_subcommand(a);
      if (sub == nullptr) {
        std::vector<std::string> names;
        for (const auto& c : scope.cmd->subcommands) names.push_back(c.name);
        names.push_back("help");
        std::optional<std::string> tip;
        if (auto best = suggest(a, names)) tip = "a similar subcommand exists: '" + *best + "'";
        return usage_error("unrecognized subcommand '" + a + "'", tip);
      }
      owned_.push_back(std::make_unique<Matches>());
      Matches* child = owned_.back().get();
      // Records the defined name even when an alias was typed. This must precede the push below,
      // which may reallocate scopes_ and leave the scope reference dangling.
      scope.matches->subcommand_name = sub->name;
      scopes_.push_back(Scope{sub, child});
      continue;
    }
    if (auto err = store_positional(a)) return *err;
  }

  const Scope& last = scopes_.back();
  // Only the innermost command is examined, since each outer one has its subcommand by now.
  if (last.cmd->subcommand_required && last.matches->subcommand_name.empty()) {
    // Nothing followed the command's name, so its short help is shown, still with exit code 2. Any
    // word read in this scope, even a flag, leads to the error below instead.
    if (last.consumed == 0) return ParseExit{2, "", render_help(root_, path(), bin_, false)};
    std::string names;
    for (const auto& c : last.cmd->subcommands) names += c.name + ", ";
    names += "help";
    return usage_error("'" + command_path(path(), bin_) +
                       "' requires a subcommand but one was not provided\n  [subcommands: " + names + "]");
  }
  // Runs from the innermost command outwards, so a subcommand's own problems are reported before
  // the root's. Within one command, conflicts come before missing arguments.
  for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
    if (auto err = check_conflicts(*it->cmd, *it->matches)) return *err;
    if (auto err = check_required(*it->cmd, *it->matches)) return *err;
  }
  // Comes after the checks so that a default cannot clash with an argument the user gave.
  for (auto& s : scopes_) fill_defaults(*s.cmd, *s.matches);

  // Link the chain of matches, innermost first, and hand the root back by value.
  for (std::size_t k = scopes_.size(); k-- > 1;) {
    // Ownership passes to the parent's table while the objects stay where they are, so the
    // pointers in the scopes still hold. With three scopes, the third is hung on the second and
    // then the second on the root.
    scopes_[k - 1].matches->subcommand = std::shared_ptr<Matches>(std::move(owned_[k]));
  }
  return std::move(*owned_.front());
}

}  // namespace

// Describes the last command of path, which must not be empty; root supplies the global options,
// and bin_name replaces the root's name in the usage line.
std::string render_help(const CommandDef& root, const std::vector<const CommandDef*>& path, std::string_view bin_name,
                        bool long_help) {
  const CommandDef& cmd = *path.back();
  const std::vector<const ArgDef*> scope_args = options_in_scope(root, cmd);
  // Whether --help has more to tell than -h. Only then do the two forms point to each other in the
  // help row.
  bool has_long = !cmd.long_about.empty();
  for (const ArgDef* arg : scope_args) has_long = has_long || !arg->long_help.empty() || values_have_help(*arg);

  std::string out;
  const std::string& about = long_help && !cmd.long_about.empty() ? cmd.long_about : cmd.about;
  if (!about.empty()) out += about + "\n\n";
  out += "Usage: " + usage_line(path, bin_name) + "\n";

  if (!cmd.subcommands.empty()) {
    std::vector<Row> rows;
    for (const auto& sub : cmd.subcommands) rows.push_back(Row{sub.name, sub.about});
    rows.push_back(Row{"help", std::string(kHelpSubcommandAbout)});
    // Subcommands stay in columns even in the long help; only arguments and options switch to the
    // spaced layout.
    out += "\nCommands:\n" + column_rows(rows);
  }

  std::vector<Row> positionals;
  std::vector<Row> options;
  for (const ArgDef* arg : scope_args) {
    Row row{help_spec(*arg), long_help ? long_text(*arg) : short_text(*arg)};
    (arg->positional() ? positionals : options).push_back(std::move(row));
  }
  std::string help_text = "Print help";
  if (has_long) help_text += long_help ? " (see a summary with '-h')" : " (see more with '--help')";
  options.push_back(Row{"-h, --help", help_text});
  if (cmd.has_version) options.push_back(Row{"-V, --version", "Print version"});

  // Adds a titled block in the layout of the chosen form, or nothing at all when there are no
  // rows.
  auto section = [&](std::string_view title, const std::vector<Row>& rows) {
    if (rows.empty()) return;
    out += "\n";
    out += title;
    out += ":\n";
    out += long_help ? next_line_rows(rows) : column_rows(rows);
  };
  section("Arguments", positionals);
  section("Options", options);
  return out;
}

// Keeps what follows the last slash, so "/usr/bin/tool" becomes "tool". A path that ends in a
// slash leaves nothing and gives the fallback.
std::string program_name(const std::vector<std::string>& argv, const std::string& fallback) {
  if (argv.empty()) return fallback;
  const std::string& program = argv.front();
  const std::size_t slash = program.find_last_of('/');
  std::string bin = slash == std::string::npos ? program : program.substr(slash + 1);
  return bin.empty() ? fallback : bin;
}

std::variant<Matches, ParseExit> parse_command_line(const CommandDef& root, const std::vector<std::string>& argv,
                                                    std::string_view version) {
  const std::string bin = program_name(argv, root.name);
  std::vector<std::string> rest;
  // The first element is the program itself. An empty argv is treated like a call without
  // arguments.
  if (argv.size() > 1) rest.assign(argv.begin() + 1, argv.end());
  Parser parser(root, bin, version);
  return parser.run(rest);
}

}  // namespace tevra::cli::args
