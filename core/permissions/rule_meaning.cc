#include "core/permissions/rule_meaning.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "core/base/utf8.h"
#include "core/hook_config/matcher.h"
#include "core/permissions/rule.h"
#include "core/tool_traits/builtin_tool_id.h"
#include "core/tool_traits/tool_traits.h"

namespace tevra::permissions {
namespace {

// Characters a rule holds where the writer meant another, or none.
enum class Odd : std::uint8_t { kNone, kControl, kInvisible, kBlank, kQuote, kFullwidth };

Odd odd_kind(char32_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return Odd::kControl;
  // Format characters: soft hyphen, Arabic letter mark, Mongolian vowel separator, zero-width
  // space and joiners, direction marks and overrides, word joiner and invisible operators,
  // direction isolates, byte-order mark, interlinear annotation marks.
  if (c == 0xAD || c == 0x61C || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) {
    return Odd::kInvisible;
  }
  if (c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000) {
    return Odd::kBlank;
  }
  if ((c >= 0x2018 && c <= 0x201F) || c == 0x2032 || c == 0x2033 || c == 0xAB || c == 0xBB || c == 0x2039 ||
      c == 0x203A) {
    return Odd::kQuote;
  }
  if (c >= 0xFF01 && c <= 0xFF5E) return Odd::kFullwidth;
  return Odd::kNone;
}

bool is_single_quote(char32_t c) {
  return c == 0x2018 || c == 0x2019 || c == 0x201A || c == 0x201B || c == 0x2032 || c == 0x2039 || c == 0x203A;
}

std::string code_point(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

std::string utf8_of(char32_t c) {
  std::string out;
  base::utf8_append(out, c);
  return out;
}

std::string odd_problem(Odd kind, char32_t c) {
  switch (kind) {
    case Odd::kControl: return "holds the control character " + code_point(c);
    case Odd::kInvisible: return "holds the invisible character " + code_point(c);
    case Odd::kBlank: return "holds the blank " + code_point(c) + ", which is not a plain space";
    case Odd::kQuote:
      return "holds the typographic quote " + utf8_of(c) + " (" + code_point(c) + "), not a plain quote";
    case Odd::kFullwidth:
      return "holds the fullwidth character " + utf8_of(c) + " (" + code_point(c) + "), not its plain form";
    case Odd::kNone: break;
  }
  return {};
}

// The characters the writer plainly meant: a blank for a tab, a line break or an odd blank, a
// plain quote for a typographic one, the plain letter for a fullwidth one; other control and
// invisible characters dropped.
std::string plain_characters(std::string_view text) {
  std::string out;
  for (char32_t c : base::utf8_to_scalars(text)) {
    switch (odd_kind(c)) {
      case Odd::kNone: base::utf8_append(out, c); break;
      case Odd::kControl:
        if (c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') out += ' ';
        break;
      case Odd::kInvisible: break;
      case Odd::kBlank: out += ' '; break;
      case Odd::kQuote: out += is_single_quote(c) ? '\'' : '"'; break;
      case Odd::kFullwidth: base::utf8_append(out, c - 0xFEE0); break;
    }
  }
  return out;
}

bool known_tool_part(std::string_view name) {
  return tools::rule_alias_family(name) || tools::builtin_tool_id(name) || parse_mcp_tool_name(name);
}

bool shell_tool_part(std::string_view name) {
  const std::optional<tools::RuleFamily> family = tools::rule_alias_family(name);
  return family ? *family == tools::RuleFamily::kBash
                : tools::tool_traits(name).rule_family == tools::RuleFamily::kBash;
}

// Tool parts whose paths are matched as written from the working folder ("src/a.txt"), never with
// a leading "./".
bool relative_path_tool_part(std::string_view name) {
  if (const std::optional<tools::RuleFamily> family = tools::rule_alias_family(name)) {
    return *family == tools::RuleFamily::kRead || *family == tools::RuleFamily::kWrite;
  }
  const tools::RuleSubject subject = tools::tool_traits(name).rule_subject;
  return subject == tools::RuleSubject::kWriteTarget || subject == tools::RuleSubject::kPath ||
         subject == tools::RuleSubject::kFileList;
}

constexpr std::string_view kPrefixEnd = ":*";
constexpr std::string_view kHere = "./";

bool tool_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool pattern_blank(char c) { return c == ' ' || c == '\t'; }

// The parentheses of a shell pattern that pair with none, outside quotes, by position.
std::vector<std::size_t> unpaired_parentheses(std::string_view pattern) {
  std::vector<std::size_t> open;
  std::vector<std::size_t> unpaired;
  char quote = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (quote != 0) {
      if (c == '\\' && quote == '"') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '\\') {
      ++i;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      open.push_back(i);
    } else if (c == ')') {
      if (open.empty()) {
        unpaired.push_back(i);
      } else {
        open.pop_back();
      }
    }
  }
  unpaired.insert(unpaired.end(), open.begin(), open.end());
  return unpaired;
}

struct RuleParts {
  std::string_view tool;
  std::optional<std::string_view> pattern;
};

// The text split as the parser splits it; the text parses.
RuleParts split_rule(std::string_view t) {
  const std::size_t open = t.find('(');
  if (open == std::string_view::npos) return RuleParts{t, std::nullopt};
  return RuleParts{t.substr(0, open), t.substr(open + 1, t.size() - open - 2)};
}

std::optional<std::string> first_problem(std::string_view t) {
  for (char32_t c : base::utf8_to_scalars(t)) {
    if (const Odd kind = odd_kind(c); kind != Odd::kNone) return odd_problem(kind, c);
  }
  const RuleParts parts = split_rule(t);
  if (!known_tool_part(parts.tool)) return "names no tool: `" + std::string(parts.tool) + "`";
  if (!parts.pattern) return std::nullopt;
  const std::string_view pattern = *parts.pattern;
  if (base::trim_ws_start(pattern).size() != pattern.size()) {
    return "has a blank at the start of its pattern, which no command or path it is matched against has";
  }
  if (base::trim_ws_end(pattern).size() != pattern.size()) {
    return "has a blank at the end of its pattern, which no command or path it is matched against has";
  }
  if (shell_tool_part(parts.tool)) {
    const std::vector<std::size_t> unpaired = unpaired_parentheses(pattern);
    if (!unpaired.empty()) {
      return pattern[unpaired.front()] == ')' ? "has a `)` in its pattern that closes nothing"
                                              : "has a `(` in its pattern that is never closed";
    }
    if (pattern.ends_with(kPrefixEnd)) {
      return "ends in `:*`, which is no prefix form here: the pattern covers only commands that begin with `" +
             std::string(pattern.substr(0, pattern.size() - 1)) + "`";
    }
  }
  if (relative_path_tool_part(parts.tool) && pattern.starts_with(kHere) && pattern.size() > kHere.size()) {
    return "has a pattern that begins with `./`, which no path it is matched against does: paths are matched as "
           "written from the working folder, without `./`";
  }
  return std::nullopt;
}

// The tool part mended: a name near a tool's or a family's; a bare text that puts its pattern
// after a blank, a colon or in other brackets ("Bash rm*", "Bash[rm*]") gets its parentheses.
std::string mend_tool_part(std::string_view t) {
  const RuleParts parts = split_rule(t);
  if (known_tool_part(parts.tool)) return std::string(t);
  if (parts.pattern) {
    const std::string_view name = base::trim_ws(parts.tool);
    const std::optional<std::string> near = known_tool_part(name) ? std::string(name)
                                                                  : hook_config::nearest_tool_name(name);
    return near ? *near + std::string(t.substr(parts.tool.size())) : std::string(t);
  }
  std::size_t head = 0;
  while (head < t.size() && tool_name_char(t[head])) ++head;
  const std::string_view name = t.substr(0, head);
  std::string_view rest = t.substr(head);
  // The pattern stands after a blank or a colon, or in brackets of another kind.
  std::optional<std::string_view> pattern;
  if (!rest.empty() && (pattern_blank(rest.front()) || rest.front() == ':')) {
    pattern = base::trim_ws(rest.substr(1));
  } else {
    constexpr std::array<std::pair<char, char>, 3> kBrackets{{{'[', ']'}, {'{', '}'}, {'<', '>'}}};
    for (const auto& [left, right] : kBrackets) {
      if (rest.size() >= 2 && rest.front() == left && rest.back() == right) pattern = rest.substr(1, rest.size() - 2);
    }
  }
  if (name.empty() || !pattern) return hook_config::nearest_tool_name(t).value_or(std::string(t));
  const std::optional<std::string> near = known_tool_part(name) ? std::string(name)
                                                                : hook_config::nearest_tool_name(name);
  if (!near) return std::string(t);
  if (pattern->empty()) return *near;
  return *near + "(" + std::string(*pattern) + ")";
}

// The pattern without blanks at its ends and, for a shell pattern, without the parentheses that
// pair with none and with "X*" for the prefix form "X:*" (it covers X alone and with arguments,
// as "X *" and "X" each would only in part); a path pattern without a leading "./".
std::string mend_pattern(std::string_view t) {
  const RuleParts parts = split_rule(t);
  if (!parts.pattern) return std::string(t);
  std::string_view pattern = *parts.pattern;
  while (!pattern.empty() && pattern_blank(pattern.front())) pattern.remove_prefix(1);
  while (!pattern.empty() && pattern_blank(pattern.back())) pattern.remove_suffix(1);
  std::string mended;
  if (shell_tool_part(parts.tool)) {
    // Only a surplus at an end is plainly a slip ("rm*))", "((rm*"); one inside is left as it is.
    const std::vector<std::size_t> unpaired = unpaired_parentheses(pattern);
    const std::size_t first = pattern.find_first_not_of('(');
    const std::size_t last = pattern.find_last_not_of(')');
    std::size_t lead = 0;
    std::size_t trail = 0;
    for (std::size_t i : unpaired) {
      if (first != std::string_view::npos && i < first) ++lead;
      if (last != std::string_view::npos && i > last) ++trail;
    }
    if (lead + trail == unpaired.size()) pattern = pattern.substr(lead, pattern.size() - lead - trail);
    if (pattern.ends_with(kPrefixEnd)) {
      pattern.remove_suffix(kPrefixEnd.size());
      while (!pattern.empty() && pattern_blank(pattern.back())) pattern.remove_suffix(1);
      mended = std::string(pattern) + "*";
    }
  }
  if (mended.empty()) mended = std::string(pattern);
  if (relative_path_tool_part(parts.tool) && mended.size() > kHere.size() && mended.starts_with(kHere)) {
    while (mended.starts_with(kHere)) mended.erase(0, kHere.size());
    if (mended.empty()) mended = ".";
  }
  return std::string(parts.tool) + "(" + mended + ")";
}

}  // namespace

std::optional<RuleMeaningFault> permission_rule_meaning_fault(std::string_view text) {
  const std::string_view t = base::trim_ws(text);
  if (!parse_permission_rule(t)) return std::nullopt;
  std::optional<std::string> problem = first_problem(t);
  if (!problem) return std::nullopt;
  std::string mended(base::trim_ws(plain_characters(t)));
  if (parse_permission_rule(mended)) mended = mend_tool_part(mended);
  if (parse_permission_rule(mended)) mended = mend_pattern(mended);
  RuleMeaningFault fault{std::move(*problem), std::nullopt};
  if (mended != t && parse_permission_rule(mended) && !first_problem(mended)) fault.suggestion = std::move(mended);
  return fault;
}

std::string visible_rule_text(std::string_view text) {
  std::string out;
  for (char32_t c : base::utf8_to_scalars(text)) {
    const Odd kind = odd_kind(c);
    if (kind != Odd::kControl && kind != Odd::kInvisible && kind != Odd::kBlank) {
      base::utf8_append(out, c);
      continue;
    }
    switch (c) {
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

}  // namespace tevra::permissions
