#include "core/permissions/bash_expansions.h"

#include <algorithm>
#include <array>

#include "core/permissions/shell_text.h"

namespace tevra::permissions {
namespace {

// What each operator does with the parameter's value: none of them evaluates it. (The substring
// offset is an arithmetic text, judged on its own; the transformations are below.)
constexpr std::array<ExpansionOperator, 25> kOperators{{
    {""},  {":-"}, {"-"},  {":="}, {"="}, {":?"}, {"?"}, {":+"}, {"+"}, {"#"},  {"##"}, {"%"}, {"%%"},
    {"/"}, {"//"}, {"/#"}, {"/%"}, {"^"}, {"^^"}, {","}, {",,"}, {"~"}, {"~~"}, {":"},  {"@"},
}};

// ${name@X}: P expands the value as a prompt string, command substitutions and all.
constexpr std::array<ExpansionOperator, 10> kTransformations{{
    {"Q"},
    {"E"},
    {"P", true},
    {"A"},
    {"K"},
    {"a"},
    {"k"},
    {"u"},
    {"U"},
    {"L"},
}};

bool param_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool param_name_char(char c) { return param_name_start(c) || (c >= '0' && c <= '9'); }
bool special_param(char c) { return std::string_view("@*#?-$!0").find(c) != std::string_view::npos; }

// The position after the "]" that closes the "[" at `open`, or npos.
std::size_t subscript_end(std::string_view s, std::size_t open) {
  int depth = 0;
  for (std::size_t k = open; k < s.size(); ++k) {
    if (s[k] == '[') ++depth;
    if (s[k] == ']' && --depth == 0) return k + 1;
  }
  return std::string_view::npos;
}

}  // namespace

bool arithmetic_is_literal(std::string_view text) {
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || is_space(c) ||
                    std::string_view("+-*/%<>=!&|^~(),?:").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

ExpansionFindings parameter_expansion_findings(std::string_view inner) {
  ExpansionFindings out;
  auto invalid = [&] {
    // bash refuses it ("bad substitution"); taken at its worst all the same.
    out.evaluates = true;
    return out;
  };
  std::size_t k = 0;
  char prefix = 0;
  // "#" and "!" in front of a parameter; alone they are the parameters $# and $!.
  if (!inner.empty() && (inner[0] == '#' || inner[0] == '!') && inner.size() > 1) {
    const char next = inner[1];
    if (param_name_char(next) || special_param(next)) {
      prefix = inner[0];
      k = 1;
    }
  }
  // The parameter: a name, a number, or one special character.
  const std::size_t param_begin = k;
  if (k < inner.size() && param_name_start(inner[k])) {
    while (k < inner.size() && param_name_char(inner[k])) ++k;
  } else if (k < inner.size() && inner[k] >= '0' && inner[k] <= '9') {
    while (k < inner.size() && inner[k] >= '0' && inner[k] <= '9') ++k;
  } else if (k < inner.size() && special_param(inner[k])) {
    ++k;
  } else {
    return invalid();
  }
  const std::string_view param = inner.substr(param_begin, k - param_begin);
  const bool named = param_name_start(param[0]);
  std::string_view subscript;
  bool has_subscript = false;
  if (named && k < inner.size() && inner[k] == '[') {
    const std::size_t end = subscript_end(inner, k);
    if (end == std::string_view::npos) return invalid();
    subscript = inner.substr(k + 1, end - k - 2);
    has_subscript = true;
    k = end;
  }
  const bool all_elements = has_subscript && (subscript == "@" || subscript == "*");
  if (has_subscript && !all_elements && !arithmetic_is_literal(subscript)) out.evaluates = true;
  const std::string_view rest = inner.substr(k);
  if (prefix == '#') {
    if (!rest.empty()) return invalid();
    return out;
  }
  if (prefix == '!') {
    // ${!prefix*}, ${!prefix@} and ${!name[@]} list names and keys; any other form takes the
    // value as the name of a variable (subscript and all) and evaluates it.
    const bool listing = (named && !has_subscript && (rest == "*" || rest == "@")) || (all_elements && rest.empty());
    if (!listing) out.evaluates = true;
    return out;
  }
  if (rest.empty()) return out;
  // The operator: the longest one listed that the rest starts with.
  std::string_view op;
  for (const ExpansionOperator& o : kOperators) {
    if (!o.op.empty() && rest.starts_with(o.op) && o.op.size() > op.size()) op = o.op;
  }
  if (op.empty()) return invalid();
  const std::string_view word = rest.substr(op.size());
  if (op == ":") {
    if (!arithmetic_is_literal(word)) out.evaluates = true;
  } else if (op == "@") {
    const auto t = std::find_if(kTransformations.begin(), kTransformations.end(),
                                [&](const ExpansionOperator& x) { return x.op == word; });
    if (t == kTransformations.end()) return invalid();
    if (t->evaluates) out.evaluates = true;
  } else if ((op == "=" || op == ":=") && named) {
    out.assigned.emplace_back(param);
  }
  return out;
}

ExpansionFindings word_expansion_findings(std::string_view t) {
  ExpansionFindings out;
  for (std::size_t at = t.find("${"); at != std::string_view::npos; at = t.find("${", at + 2)) {
    std::size_t end = at + 2;
    int depth = 1;
    while (end < t.size()) {
      if (t[end] == '{') ++depth;
      if (t[end] == '}' && --depth == 0) break;
      ++end;
    }
    ExpansionFindings one = parameter_expansion_findings(t.substr(at + 2, end - at - 2));
    out.evaluates = out.evaluates || one.evaluates;
    for (std::string& name : one.assigned) out.assigned.push_back(std::move(name));
  }
  return out;
}

std::span<const ExpansionOperator> expansion_operators() { return kOperators; }
std::span<const ExpansionOperator> expansion_transformations() { return kTransformations; }

}  // namespace tevra::permissions
