#include "core/permissions/rule_meaning.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "core/base/odd_characters.h"
#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/hook_config/matcher.h"
#include "core/permissions/rule.h"
#include "core/platform/model_path.h"
#include "core/platform/paths.h"
#include "core/tool_traits/builtin_tool_id.h"
#include "core/tool_traits/tool_traits.h"

namespace tevra::permissions {
namespace {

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

// Where a pattern names the home folder or a variable, which no rule expands: "~" at the start of a
// word, "$NAME", "${...}". The position and the text, or npos.
struct Expansion {
  std::size_t at = std::string_view::npos;
  std::string_view text;
};
Expansion first_expansion(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '~' && (i == 0 || pattern[i - 1] == ' ' || pattern[i - 1] == '=' || pattern[i - 1] == ':') &&
        (i + 1 == pattern.size() || pattern[i + 1] == '/' || pattern[i + 1] == ' ')) {
      return Expansion{i, pattern.substr(i, 1)};
    }
    if (c == '$' && i + 1 < pattern.size() && (tool_name_char(pattern[i + 1]) || pattern[i + 1] == '{')) {
      std::size_t end = i + 1;
      if (pattern[end] == '{') {
        const std::size_t close = pattern.find('}', end);
        end = close == std::string_view::npos ? pattern.size() : close + 1;
      } else {
        while (end < pattern.size() && tool_name_char(pattern[end])) ++end;
      }
      return Expansion{i, pattern.substr(i, end - i)};
    }
  }
  return {};
}

bool names_home(std::string_view expansion) {
  return expansion == "~" || expansion == "$HOME" || expansion == "${HOME}";
}

std::string home_text() {
  const auto home = platform::home_dir();
  return home ? platform::normalize_lexically(home->string()) : std::string();
}

// The pattern with "~", $HOME and ${HOME} written as the home folder; other variables kept.
std::string with_home(std::string_view pattern) {
  const std::string home = home_text();
  std::string out;
  while (!pattern.empty()) {
    const Expansion e = first_expansion(pattern);
    if (e.at == std::string_view::npos) break;
    out.append(pattern.substr(0, e.at));
    out.append(names_home(e.text) && !home.empty() ? home : std::string(e.text));
    pattern.remove_prefix(e.at + e.text.size());
  }
  out.append(pattern);
  return out;
}

constexpr std::string_view kQuotes = "'\"";

// ---- MCP tool parts ----------------------------------------------------------------------------

// A server's name: letters, digits, "_" and "-" (the MCP configuration refuses any other).
bool server_name_char(char c) { return tool_name_char(c) || c == '-'; }

// What no tool's name holds, and what a pattern or an expression would: a rule's tool part is
// matched exactly.
constexpr std::string_view kNotInToolName = "*?[]{}()|^$+\\ ";

// A tool part of wildcards alone (".*", "*.*", ".+"): every tool of the server was meant.
bool means_every_tool(std::string_view tool) {
  return !tool.empty() && tool.find_first_not_of(".*+?") == std::string_view::npos &&
         tool.find_first_of("*+") != std::string_view::npos;
}

// A configured server near the one a rule names, which is none: the same name in another case
// ("Srv" for "srv"), one with `_` before it, or one whose tool's name runs on after a single `_`
// or `-` ("srv_danger" for "srv" and "danger"). The server and that tool's name.
struct NearServer {
  std::string server;
  std::optional<std::string> tool;
};
std::optional<NearServer> near_server(std::string_view server, const McpServersKnown& mcp) {
  std::string_view bare = server;
  while (bare.starts_with('_')) bare.remove_prefix(1);
  for (const auto& [name, known] : mcp.servers) {
    if (base::ascii_iequals(server, name) || base::ascii_iequals(bare, name)) return NearServer{name, std::nullopt};
  }
  const std::pair<const std::string, McpServersKnown::Server>* best = nullptr;
  for (const auto& entry : mcp.servers) {
    const std::string& name = entry.first;
    if (bare.size() <= name.size() + 1 || !base::ascii_iequals(bare.substr(0, name.size()), name)) continue;
    const char joint = bare[name.size()];
    if (joint != '_' && joint != '-') continue;
    if (best == nullptr || name.size() > best->first.size()) best = &entry;
  }
  if (best == nullptr) return std::nullopt;
  std::string_view tool = bare.substr(best->first.size() + 1);
  while (tool.starts_with('_')) tool.remove_prefix(1);
  if (tool.empty()) return std::nullopt;
  return NearServer{best->first, std::string(tool)};
}

// The tool of a known server that a rule's tool name plainly meant: the same name in another case,
// or with `-` and `_` exchanged.
std::optional<std::string> near_tool(std::string_view tool, const std::vector<std::string>& tools) {
  auto folded = [](std::string_view s) {
    std::string out = base::ascii_lowercase(s);
    std::replace(out.begin(), out.end(), '-', '_');
    return out;
  };
  for (const std::string& t : tools) {
    if (t != tool && folded(t) == folded(tool)) return t;
  }
  return std::nullopt;
}

// Why an MCP tool part (and its pattern, when it has one) cannot take effect as written.
std::optional<std::string> mcp_problem(const McpToolName& name, bool has_pattern, const McpServersKnown* mcp) {
  const std::string& server = name.server;
  if (std::find_if_not(server.begin(), server.end(), server_name_char) != server.end()) {
    return "names no MCP server: `" + server + "`, since a server's name holds only letters, digits, `_` and `-`";
  }
  const std::string every = "`mcp__" + server + "`";
  if (name.tool && name.tool->empty()) {
    return "names no tool of the MCP server `" + server + "`: its name ends in `__` (a rule over every tool of " +
           "the server is " + every + ")";
  }
  const bool whole_server = !name.tool || *name.tool == "*";
  if (!whole_server) {
    if (const std::size_t at = name.tool->find_first_of(kNotInToolName); at != std::string::npos) {
      return "names no tool: `" + *name.tool + "` holds `" + std::string(1, (*name.tool)[at]) +
             "`, which no tool's name does; a rule's tool part is no pattern: it names one tool (`mcp__" + server +
             "__<tool>`) or every tool of the server (" + every + ")";
    }
  }
  if (whole_server && has_pattern) {
    return "takes every tool of the MCP server `" + server + "` only without a pattern: with one it is matched " +
           "against a tool named `mcp__" + server + (name.tool ? "__*" : "") + "`, which no tool is";
  }
  if (mcp == nullptr) return std::nullopt;
  const auto known = mcp->servers.find(server);
  if (known == mcp->servers.end()) {
    const std::optional<NearServer> near = near_server(server, *mcp);
    if (!near) return std::nullopt;
    if (near->tool && !name.tool) {
      return "names the MCP server `" + server + "`, which is not configured: a server and its tool are joined by " +
             "`__`, as in `mcp__" + near->server + "__" + *near->tool + "`";
    }
    return "names the MCP server `" + server + "`, which is not configured: a server's name is matched exactly, " +
           "case included";
  }
  if (!whole_server && known->second.tools &&
      std::find(known->second.tools->begin(), known->second.tools->end(), *name.tool) == known->second.tools->end() &&
      near_tool(*name.tool, *known->second.tools)) {
    return "names the tool `" + *name.tool + "`, which the MCP server `" + server +
           "` does not offer: a tool's name is matched exactly, case included";
  }
  return std::nullopt;
}

// The MCP tool part mended: the prefix `mcp__` where it was spelt otherwise ("mcp_srv__x",
// "MCP__srv__x"), a tool part of wildcards or none as the whole server, a server named in another
// case or without its separator, a tool named in another case.
std::string mend_mcp(std::string_view t, const McpServersKnown* mcp) {
  const RuleParts parts = split_rule(t);
  std::string tool(parts.tool);
  const std::string_view rest = t.substr(parts.tool.size());
  if (!parse_mcp_tool_name(tool) && tool.size() > 3 && base::ascii_iequals(tool.substr(0, 3), "mcp")) {
    std::size_t k = 3;
    while (k < tool.size() && std::string_view("_-:.").find(tool[k]) != std::string_view::npos) ++k;
    if (k > 3 && k < tool.size()) {
      std::string candidate = "mcp__" + tool.substr(k);
      if (parse_mcp_tool_name(candidate)) tool = std::move(candidate);
    }
  }
  std::optional<McpToolName> name = parse_mcp_tool_name(tool);
  if (!name) return std::string(t);
  std::optional<std::string> tool_part = name->tool;
  if (tool_part && (tool_part->empty() || means_every_tool(*tool_part))) tool_part.reset();
  std::string server = name->server;
  if (mcp != nullptr && !mcp->servers.contains(server)) {
    if (std::optional<NearServer> near = near_server(server, *mcp)) {
      server = near->server;
      if (near->tool && !tool_part) tool_part = near->tool;
    }
  }
  if (mcp != nullptr && tool_part && *tool_part != "*") {
    const auto known = mcp->servers.find(server);
    if (known != mcp->servers.end() && known->second.tools &&
        std::find(known->second.tools->begin(), known->second.tools->end(), *tool_part) == known->second.tools->end()) {
      if (auto near = near_tool(*tool_part, *known->second.tools)) tool_part = *near;
    }
  }
  return "mcp__" + server + (tool_part ? "__" + *tool_part : std::string()) + std::string(rest);
}

// The rule a pattern holds whole ("Bash(rm*)" in "Bash(Bash(rm*))"): a tool part that names a tool,
// and a pattern.
std::optional<std::string_view> nested_rule(std::string_view pattern) {
  if (pattern.find('(') == std::string_view::npos || !parse_permission_rule(pattern)) return std::nullopt;
  const RuleParts inner = split_rule(pattern);
  if (!inner.pattern || !known_tool_part(inner.tool)) return std::nullopt;
  return pattern;
}

std::optional<std::string> first_problem(std::string_view t, const McpServersKnown* mcp) {
  if (const auto odd = base::first_odd_character(t)) return base::odd_character_problem(*odd);
  const RuleParts parts = split_rule(t);
  if (!known_tool_part(parts.tool)) return "names no tool: `" + std::string(parts.tool) + "`";
  if (const std::optional<McpToolName> name = parse_mcp_tool_name(parts.tool)) {
    if (auto problem = mcp_problem(*name, parts.pattern.has_value(), mcp)) return problem;
  }
  if (!parts.pattern) return std::nullopt;
  const std::string_view pattern = *parts.pattern;
  if (base::trim_ws_start(pattern).size() != pattern.size()) {
    return "has a blank at the start of its pattern, which no command or path it is matched against has";
  }
  if (base::trim_ws_end(pattern).size() != pattern.size()) {
    return "has a blank at the end of its pattern, which no command or path it is matched against has";
  }
  if (const auto inner = nested_rule(pattern)) {
    return "has a whole rule, `" + std::string(*inner) +
           "`, for its pattern, which no command, path or input it is matched against is";
  }
  const bool shell = shell_tool_part(parts.tool);
  const bool path = relative_path_tool_part(parts.tool);
  if (shell) {
    const std::vector<std::size_t> unpaired = unpaired_parentheses(pattern);
    if (!unpaired.empty()) {
      return pattern[unpaired.front()] == ')' ? "has a `)` in its pattern that closes nothing"
                                              : "has a `(` in its pattern that is never closed";
    }
    if (pattern.ends_with(kPrefixEnd)) {
      return "ends in `:*`, which is no prefix form here: the pattern covers only commands that begin with `" +
             std::string(pattern.substr(0, pattern.size() - 1)) + "`";
    }
    if (pattern.find("  ") != std::string_view::npos) {
      return "has two blanks in a row, which a command's words as bash reads them never have: they are matched one "
             "blank apart";
    }
    if (pattern.find('`') != std::string_view::npos || pattern.find("$(") != std::string_view::npos) {
      return "holds a command substitution, which bash replaces by what the command prints: a command is matched "
             "as bash reads it too, so this pattern covers only lines written so";
    }
    if (const std::size_t q = pattern.find_first_of(kQuotes); q != std::string_view::npos) {
      return "holds the quote `" + std::string(1, pattern[q]) +
             "`: a command is matched as bash reads it too, quotes removed, so this pattern covers only lines "
             "written with these quotes";
    }
  }
  if (shell || path) {
    if (const Expansion e = first_expansion(pattern); e.at != std::string_view::npos) {
      std::string why = "holds `" + std::string(e.text) + "`, which no rule expands: ";
      why += shell ? "a command is also matched as bash settles it, with the value in its place, so this pattern "
                     "covers only lines that spell it so"
                   : "a path is matched as the tool names it, from the working folder or from `/`";
      return why;
    }
  }
  // Tools whose calls a pattern meets as their input written as JSON (MCP tools, the web search,
  // the task tools ...), and web_fetch also as "domain:<host>": a pattern that begins otherwise
  // than such a text can never match.
  if (!shell && !path && !tools::tool_traits(parts.tool).runs_command()) {
    const auto family = tools::rule_alias_family(parts.tool);
    const bool fetch = (family && *family == tools::RuleFamily::kWebFetch) ||
                       tools::tool_traits(parts.tool).rule_family == tools::RuleFamily::kWebFetch;
    const bool summary = parse_mcp_tool_name(parts.tool) ||
                         (family ? *family != tools::RuleFamily::kRead && *family != tools::RuleFamily::kWrite
                                 : tools::tool_traits(parts.tool).rule_subject == tools::RuleSubject::kSummary);
    const bool can_begin = pattern.front() == '{' || pattern.front() == '*' || pattern.front() == '?' ||
                           (fetch && std::string_view("domain:").starts_with(pattern.substr(0, 7)));
    if (summary && !can_begin) {
      return std::string("is matched against the call's input written as JSON (`{\"...\": ...}`)") +
             (fetch ? " and against `domain:<host>`" : "") + ", which a pattern that begins with `" +
             std::string(base::utf8_cut(pattern, 1)) + "` never matches";
    }
    // A host name holds letters, digits, dots, dashes and underscores (a pattern's * and ? too, and
    // a port after ":"); another character in it never meets a host.
    if (fetch && pattern.starts_with("domain:")) {
      const std::string_view host = pattern.substr(7);
      const auto odd = std::find_if(host.begin(), host.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80 && std::isalnum(static_cast<unsigned char>(c)) == 0 &&
               std::string_view(".-_*?:[]").find(c) == std::string_view::npos;
      });
      if (odd != host.end()) {
        return "has `" + std::string(1, *odd) + "` in its host, which no host name holds, so it never meets a fetch";
      }
    }
  }
  if (path && pattern.starts_with(kHere) && pattern.size() > kHere.size()) {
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
  if (shell_tool_part(parts.tool)) {
    std::string plain;
    for (char c : mended) {
      if (kQuotes.find(c) != std::string_view::npos || (c == ' ' && !plain.empty() && plain.back() == ' ')) continue;
      plain += c;
    }
    mended = std::move(plain);
  }
  const bool expands = shell_tool_part(parts.tool) || relative_path_tool_part(parts.tool);
  if (expands && first_expansion(mended).at != std::string_view::npos) mended = with_home(mended);
  if (relative_path_tool_part(parts.tool) && mended.size() > kHere.size() && mended.starts_with(kHere)) {
    while (mended.starts_with(kHere)) mended.erase(0, kHere.size());
    if (mended.empty()) mended = ".";
  }
  return std::string(parts.tool) + "(" + mended + ")";
}

}  // namespace

std::optional<RuleMeaningFault> permission_rule_meaning_fault(std::string_view text, const McpServersKnown* mcp) {
  const std::string_view t = base::trim_ws(text);
  if (!parse_permission_rule(t)) return std::nullopt;
  std::optional<std::string> problem = first_problem(t, mcp);
  if (!problem) return std::nullopt;
  std::string mended(base::trim_ws(base::plain_characters(t)));
  // A rule given whole as the pattern: the inner rule was meant (and is mended as any other).
  for (int depth = 0; depth < 8 && parse_permission_rule(mended); ++depth) {
    const RuleParts parts = split_rule(mended);
    const std::optional<std::string_view> inner = parts.pattern ? nested_rule(*parts.pattern) : std::nullopt;
    if (!inner) break;
    mended = std::string(*inner);
  }
  if (parse_permission_rule(mended)) mended = mend_mcp(mended, mcp);
  if (parse_permission_rule(mended)) mended = mend_tool_part(mended);
  if (parse_permission_rule(mended)) mended = mend_pattern(mended);
  RuleMeaningFault fault{std::move(*problem), std::nullopt};
  if (mended != t && parse_permission_rule(mended) && !first_problem(mended, mcp)) fault.suggestion = std::move(mended);
  return fault;
}

std::optional<std::string> mcp_server_meant(std::string_view server, const McpServersKnown& mcp) {
  if (mcp.servers.contains(std::string(server))) return std::nullopt;
  const std::optional<NearServer> near = near_server(server, mcp);
  if (!near || near->tool) return std::nullopt;
  return near->server;
}

std::string visible_rule_text(std::string_view text) {
  std::string out;
  char32_t before = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const base::Utf8Step step = base::utf8_decode_at(text, pos);
    const base::OddKind kind = step.valid ? base::odd_kind(step.scalar, before) : base::OddKind::kUnassigned;
    before = step.scalar;
    if (kind == base::OddKind::kNone || kind == base::OddKind::kLookalike) {
      out.append(text.substr(pos, step.length));
      pos += step.length;
      continue;
    }
    pos += step.length;
    switch (step.scalar) {
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    char buf[16];
    if (step.scalar > 0xFFFF) {
      // As JSON writes it: a surrogate pair.
      const char32_t v = step.scalar - 0x10000;
      std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + (v >> 10)),
                    static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
    } else {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(step.scalar));
    }
    out += buf;
  }
  return out;
}

}  // namespace tevra::permissions
