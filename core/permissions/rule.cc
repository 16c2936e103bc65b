/*
 * Parses permission rule texts into tool-and-pattern pairs and decides whether a tool call's name
 * and subject fall under one. Parsing splits the text at its first "(", turns an alias into one
 * rule per tool of its family, and keeps the written text on each result. Matching compares tool
 * names first and then globs the subject; a rule without a pattern may also cover a whole MCP
 * server. A subject holding kUnknownText goes through a second search, which asks whether some
 * filling-in of the unknown stretches would match.
 */
#include "core/permissions/rule.h"

#include <array>
#include <cstdint>
#include <unordered_map>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/permissions/shell_text.h"
#include "core/tool_traits/tool_traits.h"

namespace tevra::permissions {
namespace {

// A name that is no alias is kept verbatim and not checked against the known tools, so a misspelt
// one gives a rule rather than an error. The results have no written text yet;
// parse_permission_rule adds it.
std::vector<PermissionRule> expand(std::string_view tool_part, const std::optional<std::string>& pattern) {
  std::optional<tools::RuleFamily> family = tools::rule_alias_family(tool_part);
  if (!family) return {PermissionRule{std::string(tool_part), pattern}};
  std::vector<PermissionRule> out;
  for (const tools::ToolTraits& t : tools::all_tool_traits()) {
    if (t.rule_family == *family) out.push_back(PermissionRule{std::string(t.name), pattern});
  }
  return out;
}

// The glob walk with one remembered single star. Double stars recurse over every split point;
// the memo keeps patterns with several "**" from taking time exponential in their number.
class Globber {
 public:
  Globber(std::string_view pattern, std::string_view text, bool path_mode)
      : pat_(pattern), text_(text), path_mode_(path_mode) {}

  // Matches from pattern position p and text position t to the end of both, so "rm" does not match
  // "rm -rf". Positions are bytes: "?" takes one byte, not one multi-byte character.
  bool match(std::size_t p, std::size_t t) {
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t star_p = kNone;
    std::size_t star_t = 0;
    const std::size_t m = pat_.size();
    const std::size_t n = text_.size();
    while (t < n) {
      if (p < m && pat_[p] == '?') {
        ++p;
        ++t;
        continue;
      }
      // An earlier single star need not be revisited from here: "**" can span whatever that star
      // would have taken by growing.
      if (p < m && pat_[p] == '*' && p + 1 < m && pat_[p + 1] == '*') return double_star(p, t);
      if (p < m && pat_[p] == '*') {
        star_p = p + 1;
        star_t = t;
        ++p;
        continue;
      }
      if (p < m && pat_[p] == text_[t]) {
        ++p;
        ++t;
        continue;
      }
      if (star_p == kNone) return false;
      // Growing the star means taking this byte, and in path mode it may not take a "/". With
      // "*.cc" against "a/b.cc" the star takes "a", meets "/" and the match fails; outside path
      // mode it goes on and succeeds.
      if (path_mode_ && text_[star_t] == '/') return false;
      ++star_t;
      t = star_t;
      p = star_p;
    }
    // The text is used up, so what is left of the pattern must be able to match nothing.
    for (; p < m; ++p) {
      if (pat_[p] != '*') return false;
    }
    return true;
  }

 private:
  bool double_star(std::size_t p, std::size_t t) {
    std::size_t rest = p + 2;
    if (rest < pat_.size() && pat_[rest] == '/') ++rest;
    for (std::size_t k = t; k <= text_.size(); ++k) {
      // Both positions share one key, so the text position must stay below 2^32 for keys to be
      // distinct. The memo holds for a single pattern and text, which glob_match ensures with a
      // fresh Globber per call.
      const std::uint64_t key = (static_cast<std::uint64_t>(rest) << 32) | k;
      auto it = memo_.find(key);
      bool ok;
      if (it != memo_.end()) {
        ok = it->second;
      } else {
        ok = match(rest, k);
        memo_.emplace(key, ok);
      }
      if (ok) return true;
    }
    return false;
  }

  std::string_view pat_;
  std::string_view text_;
  bool path_mode_;
  std::unordered_map<std::uint64_t, bool> memo_;
};

// Whether some text that `text` stands for (each kUnknownText standing for any text) matches the
// pattern: a search over pairs of positions, pattern by text. "**" (with a "/" after it) is taken
// as a star that spans anything, which can only find more matches than glob_match.
bool could_match(std::string_view pattern, std::string_view text, bool path_mode) {
  enum class Kind : std::uint8_t { kByte, kOne, kStar, kAnyStar };
  struct Token {
    Kind kind;
    char byte;
  };
  std::vector<Token> p;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      ++i;
      if (i + 1 < pattern.size() && pattern[i + 1] == '/') ++i;
      p.push_back({Kind::kAnyStar, 0});
    } else if (c == '*') {
      // Outside path mode a single star crosses "/" too, so both kinds of star become one.
      p.push_back({path_mode ? Kind::kStar : Kind::kAnyStar, 0});
    } else if (c == '?') {
      p.push_back({Kind::kOne, 0});
    } else {
      p.push_back({Kind::kByte, c});
    }
  }
  const std::size_t np = p.size();
  const std::size_t nt = text.size();
  // Each pair of positions is queued at most once. This ends the search although stars and unknown
  // text can stay in place, and bounds the work by pattern length times text length.
  std::vector<char> seen((np + 1) * (nt + 1), 0);
  std::vector<std::pair<std::size_t, std::size_t>> todo{{0, 0}};
  auto push = [&](std::size_t i, std::size_t j) {
    char& s = seen[i * (nt + 1) + j];
    if (s == 0) {
      s = 1;
      todo.emplace_back(i, j);
    }
  };
  seen[0] = 1;
  // With "rm*" against a lone kUnknownText, the unknown supplies "r" and "m" (pairs 1,0 and 2,0),
  // the star ends (3,0), the unknown ends (3,1), and both sides are used up: a match.
  while (!todo.empty()) {
    const auto [i, j] = todo.back();
    todo.pop_back();
    if (i == np && j == nt) return true;
    const bool unknown = j < nt && text[j] == kUnknownText;
    if (unknown) push(i, j + 1);  // the unknown text ends here
    if (i < np && (p[i].kind == Kind::kStar || p[i].kind == Kind::kAnyStar)) {
      push(i + 1, j);  // the star ends here
      // The star takes the next byte, or the rest of the unknown text (which can hold no "/").
      if (j < nt && (unknown || p[i].kind == Kind::kAnyStar || text[j] != '/')) push(i, j + 1);
      continue;
    }
    if (i >= np || j >= nt) continue;
    if (unknown) {
      push(i + 1, j);  // the unknown text supplies this byte and may go on
    } else if (p[i].kind == Kind::kOne || p[i].byte == text[j]) {
      push(i + 1, j + 1);
    }
  }
  return false;
}

}  // namespace

std::string RuleParseError::to_string() const { return "invalid permission rule '" + rule + "': " + message; }

std::expected<std::vector<PermissionRule>, RuleParseError> parse_permission_rule(std::string_view text) {
  std::string_view t = base::trim_ws(text);
  auto fail = [&](std::string_view message) {
    return std::unexpected(RuleParseError{std::string(t), std::string(message)});
  };
  if (t.empty()) return fail("empty rule");
  std::size_t open = t.find('(');
  // Each rule keeps the text it came from, which a refusal names.
  auto as_written = [&](std::vector<PermissionRule> out) {
    for (PermissionRule& rule : out) rule.written = std::string(t);
    return out;
  };
  if (open == std::string_view::npos) return as_written(expand(t, std::nullopt));
  if (t.back() != ')') return fail("unmatched parenthesis: missing closing ')'");
  std::string_view tool = t.substr(0, open);
  // The closing ")" may be the opening "(" itself only when the text is "(": caught above,
  // since "(" does not end with ")". So open < size - 1 here.
  std::string_view pattern = t.substr(open + 1, t.size() - 1 - (open + 1));
  if (tool.empty()) return fail("empty tool name before '('");
  // "Bash()" is refused rather than read as "Bash", which would cover every call of the tool.
  if (pattern.empty()) return fail("empty pattern inside parentheses");
  return as_written(expand(tool, std::string(pattern)));
}

// The first bad text fails the whole list, and rules already parsed are dropped. An alias can make
// the result longer than the input.
std::expected<std::vector<PermissionRule>, RuleParseError> parse_permission_rules(std::span<const std::string> texts) {
  std::vector<PermissionRule> out;
  for (const std::string& text : texts) {
    auto rules = parse_permission_rule(text);
    if (!rules) return std::unexpected(std::move(rules.error()));
    for (auto& r : *rules) out.push_back(std::move(r));
  }
  return out;
}

std::string permission_rule_to_string(const PermissionRule& rule) {
  if (!rule.pattern) return rule.tool;
  return rule.tool + "(" + *rule.pattern + ")";
}

// Rules expanded from an alias give back the alias text here, while permission_rule_to_string
// names the single tool. A rule built without parsing has no written text and falls back to that
// form.
std::string permission_rule_as_written(const PermissionRule& rule) {
  return rule.written.empty() ? permission_rule_to_string(rule) : rule.written;
}

bool uses_path_matching(std::string_view tool_name) {
  const tools::RuleFamily family = tools::tool_traits(tool_name).rule_family;
  return family == tools::RuleFamily::kWrite || family == tools::RuleFamily::kRead;
}

bool glob_match(std::string_view pattern, std::string_view text, bool path_mode) {
  return Globber(pattern, text, path_mode).match(0, 0);
}

bool glob_could_match(std::string_view pattern, std::string_view text, bool path_mode) {
  // Settled text takes the exact matcher, because could_match is looser about "**" and could
  // report a match that glob_match denies.
  if (text.find(kUnknownText) == std::string_view::npos) return glob_match(pattern, text, path_mode);
  return could_match(pattern, text, path_mode);
}

std::optional<McpToolName> parse_mcp_tool_name(std::string_view name) {
  std::vector<std::string_view> parts = base::split(name, "__");
  if (parts.size() < 2 || parts[0] != "mcp" || parts[1].empty()) return std::nullopt;
  McpToolName out{std::string(parts[1]), std::nullopt};
  // A tool name may itself contain "__", so the remaining pieces are joined again:
  // "mcp__srv__read__file" gives server "srv" and tool "read__file". With "mcp__srv" the tool
  // stays unset.
  if (parts.size() > 2) {
    std::vector<std::string_view> rest(parts.begin() + 2, parts.end());
    out.tool = base::join(rest, "__");
  }
  return out;
}

bool permission_rule_could_match(const PermissionRule& rule, std::string_view tool_name, std::string_view subject,
                                 bool path_mode) {
  // Unknown text matters just where a pattern meets the subject; the other cases depend on names
  // alone and have a definite answer.
  if (rule.tool == tool_name && rule.pattern) return glob_could_match(*rule.pattern, subject, path_mode);
  return permission_rule_matches(rule, tool_name, subject, path_mode);
}

bool permission_rule_matches(const PermissionRule& rule, std::string_view tool_name, std::string_view subject,
                             bool path_mode) {
  if (rule.tool == tool_name) {
    if (!rule.pattern) return true;
    return glob_match(*rule.pattern, subject, path_mode);
  }
  if (rule.pattern) return false;
  auto rule_name = parse_mcp_tool_name(rule.tool);
  if (!rule_name) return false;
  auto call_name = parse_mcp_tool_name(tool_name);
  if (!call_name || call_name->server != rule_name->server) return false;
  // "mcp__srv" and "mcp__srv__*" cover every tool of that server. A rule naming one tool fails
  // here, since equal names were handled above, and "*" counts as a whole name, not as a glob
  // within one.
  return !rule_name->tool || *rule_name->tool == "*";
}

}  // namespace tevra::permissions
