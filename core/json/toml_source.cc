#include "core/json/toml_node.h"
#include "core/json/toml_source.h"

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "core/json/json_text.h"

namespace tevra::json {

namespace {

ReadError too_deep(Family family, std::optional<Position> at) {
  ReadError err;
  err.family = family;
  err.message = std::string(syntax_message(SyntaxCode::kRecursionLimitExceeded));
  err.position = at;
  return err;
}

// Why the text is refused before the TOML reader sees it, and where.
struct Refusal {
  Position at;
  std::string message;
};

ReadError refused(Family family, Refusal r) {
  ReadError err;
  err.family = family;
  err.message = std::move(r.message);
  err.position = r.at;
  return err;
}

bool bare_key_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The byte as an error message shows it: itself when printable, else an escape.
std::string shown(char c) {
  if (c == '\n') return "\\n";
  if (c == '\t') return "\\t";
  if (c == '\r') return "\\r";
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return std::string(1, c);
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("\\x") + kHex[u >> 4] + kHex[u & 0xf];
}

// The TOML reader recurses once per table level while it builds, and again while it frees, a
// document: keys or headers of twenty thousand dotted parts end the process inside it. So the
// nesting a text can produce is counted before it is handed over, as levels of tables and arrays
// from the root (1): a header of n parts opens 1 + n levels (one more for an array of tables), a
// key of k parts k - 1 tables below its table, an inline array or table one more below its key.
// The count is exact for ordinary documents; it can fall short only where header parts name
// arrays of tables (by one level each, so at most by half), far inside what the reader survives.
// The exact limit is applied again while converting. Refuses where the count reaches kMaxDepth.
//
// The reader also takes for granted that a table header's name starts with a key character or a
// quote ("[", "[[" and blanks, then the name): a header such as "[*" or "[" alone on its line
// breaks its internal invariant (a failed assertion in a checked build, undefined behaviour in
// any other). Such a header is refused here too, where this scan meets it.
std::optional<Refusal> toml_refusal(std::string_view text) {
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  int table = 1;            // levels down to the current table (the root alone: 1)
  std::vector<int> open;    // levels each open inline array or table adds
  std::vector<char> kinds;  // '[' or '{' for each of them
  bool value_next = false;  // a value may start here (after "=", or "[" or "," in an array)
  int inline_levels = 0;    // their sum
  int dots = 0;             // dotted parts seen in the current key (or number)
  int key_levels = 0;       // tables the key whose value is being read opens
  bool in_value = false;    // after "=" of a top-level key, until the line ends
  bool line_blank = true;   // nothing but white space so far on this line
  auto here = [&](std::size_t i) { return Position{line, static_cast<std::uint32_t>(i - line_start + 1)}; };
  auto newline_at = [&](std::size_t i) {
    ++line;
    line_start = i + 1;
  };
  auto deep_at = [&](std::size_t i) {
    return Refusal{here(i), std::string(syntax_message(SyntaxCode::kRecursionLimitExceeded))};
  };
  auto blanks_from = [&](std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    return i;
  };
  // The header opening at text[at]: what follows "[" (or "[[") and its blanks must start a name,
  // close the header, or be the end, which the reader reports itself ("[ [" too).
  auto header_name_refusal = [&](std::size_t at) -> std::optional<Refusal> {
    std::size_t i = blanks_from(at + 1);
    if (i < text.size() && text[i] == '[') {
      if (i != at + 1) return std::nullopt;
      i = blanks_from(i + 1);
    }
    if (i >= text.size()) return std::nullopt;
    const char n = text[i];
    if (bare_key_character(n) || n == '"' || n == '\'' || n == ']') return std::nullopt;
    return Refusal{here(i), "expected bare key starting character or string delimiter, saw '" + shown(n) + "'"};
  };
  // A value starting at text[at]: a date and a "T" must be followed by the time's digits, which
  // the reader takes for granted once it has read the date.
  auto value_refusal = [&](std::size_t at) -> std::optional<Refusal> {
    static constexpr std::string_view kDate = "dddd-dd-dd";
    if (text.size() - at < kDate.size() + 2) return std::nullopt;
    for (std::size_t k = 0; k < kDate.size(); ++k) {
      const char d = text[at + k];
      if (kDate[k] == 'd' ? (d < '0' || d > '9') : d != '-') return std::nullopt;
    }
    const std::size_t t = at + kDate.size();
    if (text[t] != 'T' && text[t] != 't') return std::nullopt;
    const char h = text[t + 1];
    if (h >= '0' && h <= '9') return std::nullopt;
    return Refusal{here(t + 1), "expected 2-digit hour, saw '" + shown(h) + "'"};
  };
  // Steps over a string starting at text[i]; returns the index of its last byte.
  auto skip_string = [&](std::size_t i) {
    const char quote = text[i];
    const bool multi = text.compare(i, 3, std::string(3, quote)) == 0;
    std::size_t j = i + (multi ? 3 : 1);
    for (; j < text.size(); ++j) {
      const char c = text[j];
      if (c == '\n') {
        if (!multi) return j - 1;  // unterminated: the reader reports it
        newline_at(j);
      } else if (c == '\\' && quote == '"') {
        ++j;
        if (j < text.size() && text[j] == '\n') newline_at(j);
      } else if (c == quote) {
        if (!multi) return j;
        if (text.compare(j, 3, std::string(3, quote)) == 0) {
          // A closing run may hold up to two more quotes that belong to the content.
          std::size_t end = j + 2;
          while (end + 1 < text.size() && text[end + 1] == quote && end - j < 4) ++end;
          return end;
        }
      }
    }
    return text.size() - 1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r') continue;
    if (c == '\n') {
      newline_at(i);
      dots = 0;
      line_blank = true;
      if (open.empty()) {
        in_value = false;
        key_levels = 0;
      }
      continue;
    }
    const bool first_on_line = line_blank;
    line_blank = false;
    if (c == '#') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
      continue;
    }
    const bool value_here = std::exchange(value_next, false);
    if (c == '"' || c == '\'') {
      i = skip_string(i);
      continue;
    }
    if (value_here) {
      if (auto bad = value_refusal(i)) return bad;
    }
    if (c == '[' && open.empty() && !in_value && first_on_line) {
      const bool array_of_tables = i + 1 < text.size() && text[i + 1] == '[';
      if (auto bad = header_name_refusal(i)) return bad;
      int levels = array_of_tables ? 3 : 2;
      for (i += array_of_tables ? 2 : 1; i < text.size() && text[i] != ']' && text[i] != '\n'; ++i) {
        if (text[i] == '"' || text[i] == '\'') {
          i = skip_string(i);
        } else if (text[i] == '.' && ++levels >= kMaxDepth) {
          return deep_at(i);
        }
      }
      table = levels;
      if (i < text.size() && text[i] == '\n') --i;  // let the loop count the line end
      continue;
    }
    switch (c) {
      case '.':
        if (table + inline_levels + ++dots >= kMaxDepth) return deep_at(i);
        break;
      case '=':
        key_levels = dots;
        dots = 0;
        if (open.empty()) in_value = true;
        value_next = true;
        break;
      case '[':
      case '{': {
        const int levels = key_levels + 1;
        open.push_back(levels);
        kinds.push_back(c);
        value_next = c == '[';
        inline_levels += levels;
        key_levels = 0;
        dots = 0;
        if (table + inline_levels >= kMaxDepth) return deep_at(i);
        break;
      }
      case ']':
      case '}':
        if (!open.empty()) {
          // The reader expects a value where "}" closes no inline table (in an array).
          if (c == '}' && kinds.back() == '[') return Refusal{here(i), "expected value, saw '}'"};
          inline_levels -= open.back();
          open.pop_back();
          kinds.pop_back();
        }
        key_levels = 0;
        dots = 0;
        break;
      case ',':
        key_levels = 0;
        dots = 0;
        value_next = !kinds.empty() && kinds.back() == '[';
        break;
      default: break;
    }
  }
  return std::nullopt;
}

void place(Value& v, const toml::source_region& src, bool keep) {
  if (!keep || src.begin.line == 0) return;
  v.has_position = true;
  v.begin = Position{src.begin.line, src.begin.column};
  v.end = src.end.line ? Position{src.end.line, src.end.column} : v.begin;
}

template <class T>
std::string to_text(const T& x) {
  std::ostringstream os;
  os << x;
  return os.str();
}

// `depth` counts the containers from the root table (1) down to `node`.
ReadResult<Value> convert(const toml::node& node, bool keep, Family family, int depth) {
  Value out;
  if ((node.is_table() || node.is_array()) && depth >= kMaxDepth) {
    const auto& begin = node.source().begin;
    return std::unexpected(
        too_deep(family, begin.line ? std::optional<Position>(Position{begin.line, begin.column}) : std::nullopt));
  }
  switch (node.type()) {
    case toml::node_type::table: {
      out.kind = Kind::kObject;
      const auto& table = *node.as_table();
      std::vector<std::pair<toml::source_position, Member>> members;
      for (auto&& [key, child] : table) {
        Member m;
        m.key = std::string(key.str());
        if (keep && key.source().begin.line) {
          m.key_end = Position{key.source().end.line, key.source().end.column};
        }
        auto value = convert(child, keep, family, depth + 1);
        if (!value) return value;
        m.value = std::move(*value);
        members.emplace_back(key.source().begin, std::move(m));
      }
      std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
        return a.first.line != b.first.line ? a.first.line < b.first.line : a.first.column < b.first.column;
      });
      for (auto& [pos, m] : members) out.members.push_back(std::move(m));
      break;
    }
    case toml::node_type::array: {
      out.kind = Kind::kArray;
      for (const toml::node& child : *node.as_array()) {
        auto item = convert(child, keep, family, depth + 1);
        if (!item) return item;
        out.items.push_back(std::move(*item));
      }
      break;
    }
    case toml::node_type::string: out = Value::of_string(std::string(node.as_string()->get())); break;
    case toml::node_type::integer: out = Value::of_int(node.as_integer()->get()); break;
    case toml::node_type::floating_point: out = Value::of_float(node.as_floating_point()->get()); break;
    case toml::node_type::boolean: out = Value::of_bool(node.as_boolean()->get()); break;
    case toml::node_type::date:
      out.kind = Kind::kDateTime;
      out.text = to_text(node.as_date()->get());
      break;
    case toml::node_type::time:
      out.kind = Kind::kDateTime;
      out.text = to_text(node.as_time()->get());
      break;
    case toml::node_type::date_time:
      out.kind = Kind::kDateTime;
      out.text = to_text(node.as_date_time()->get());
      break;
    case toml::node_type::none: break;
  }
  place(out, node.source(), keep);
  return out;
}

}  // namespace

ReadResult<Value> from_toml(const toml::node& node, bool keep_positions, Family family) {
  return convert(node, keep_positions, family, 1);
}

ReadResult<Value> parse_toml_text(std::string_view text, bool keep_positions, Family family) {
  if (auto refusal = toml_refusal(text)) return std::unexpected(refused(family, std::move(*refusal)));
  try {
    toml::table root = toml::parse(text);
    return convert(root, keep_positions, family, 1);
  } catch (const toml::parse_error& e) {
    ReadError err;
    err.family = family;
    err.message = std::string(e.description());
    if (e.source().begin.line) err.position = Position{e.source().begin.line, e.source().begin.column};
    return std::unexpected(std::move(err));
  } catch (const std::exception& e) {
    ReadError err;
    err.family = family;
    err.message = e.what();
    return std::unexpected(std::move(err));
  }
}

}  // namespace tevra::json
