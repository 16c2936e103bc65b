/*
 * Turns the text of one YAML document into a Value tree. parse_yaml_text() first counts the
 * documents with a handler that stores nothing, and only a text with exactly one goes on to
 * YAML::Load and convert(). convert() walks the nodes recursively and leaves scalars to scalar(),
 * which picks a kind from the text and keeps the text beside it. Nesting depth and a node budget
 * shared by the whole walk limit the work. Failures come back as a ReadError of family kYaml,
 * including exceptions caught from the library.
 */
#include "core/json/yaml_source.h"

#include <charconv>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "core/json/json_text.h"
#include "core/json/reader.h"

namespace tevra::json {

namespace {

Position position_of(const YAML::Mark& mark) {
  return Position{static_cast<std::uint32_t>(mark.line + 1), static_cast<std::uint32_t>(mark.column + 1)};
}

ReadError error_at(std::string message, const YAML::Mark& mark) {
  ReadError e;
  e.family = Family::kYaml;
  e.message = std::move(message);
  if (!mark.is_null()) e.position = position_of(mark);
  return e;
}

// Takes an optional sign and then decimal digits only. "007" passes and is later read as 7; a lone
// "-", "0x1F" and "1_000" do not pass.
bool is_plain_int(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// `digits` counts both sides of the dot, so "1." and ".5" pass but "." does not. An exponent needs
// at least one digit, so "1e" is refused, and the final check refuses leftovers as in "1.2.3".
bool is_plain_float(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN") {
    return true;
  }
  std::size_t i = 0, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// A plain scalar resolved as the YAML core schema does; quoted scalars stay text.
Value scalar(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  Value v;
  // Text is the fallback: whatever matches none of the forms below stays a string.
  v.kind = Kind::kString;
  // yaml-cpp tags an untagged plain scalar "?" and a quoted one "!", so '123' in quotes never
  // becomes a number.
  if (node.Tag() == "?") {
    if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
      v.kind = Kind::kNull;
    } else if (text == "true" || text == "True" || text == "TRUE") {
      v = Value::of_bool(true);
    } else if (text == "false" || text == "False" || text == "FALSE") {
      v = Value::of_bool(false);
    } else if (is_plain_int(text)) {
      std::string_view digits = text;
      bool negative = digits[0] == '-';
      // The sign comes off because from_chars takes no plus and the magnitude is parsed as
      // unsigned.
      if (digits[0] == '-' || digits[0] == '+') digits.remove_prefix(1);
      std::uint64_t u = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
      // An integer that fits neither type passes neither test and stays a kString with its digits.
      if (r.ec == std::errc() && !negative) {
        v = Value::of_uint(u);
      } else if (r.ec == std::errc() && u <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        // Negating in unsigned arithmetic wraps instead of overflowing: for u = 5 it gives 2^64 -
        // 5, which converts to -5, and u = 2^63 gives INT64_MIN. For "-0" the result is 0, which
        // of_int() stores as kUInt.
        v = Value::of_int(static_cast<std::int64_t>(0 - u));
      }
    } else if (is_plain_float(text)) {
      std::string_view s = text;
      bool negative = s[0] == '-';
      if (s[0] == '-' || s[0] == '+') s.remove_prefix(1);
      double d = 0;
      // Reading s[1] is in range: is_plain_float() lets a leading dot through only when a digit or
      // one of the special names follows.
      if (s[0] == '.' && (s[1] == 'i' || s[1] == 'I')) {
        d = std::numeric_limits<double>::infinity();
      } else if (s[0] == '.' && (s[1] == 'n' || s[1] == 'N')) {
        d = std::numeric_limits<double>::quiet_NaN();
      } else {
        std::from_chars(s.data(), s.data() + s.size(), d);
      }
      v = Value::of_float(negative ? -d : d);
    }
  }
  // Set last, because the makers above replace the whole of `v`, text included.
  v.text = text;
  return v;
}

// Aliases share nodes, so a small text can stand for a huge tree; converting stops here.
constexpr std::size_t kMaxNodes = 1'000'000;

// `budget` is a reference shared by the whole walk, and a node reached through several aliases is
// paid for each time. `depth` is passed by value, so it counts only the nesting above this node.
std::expected<Value, ReadError> convert(const YAML::Node& node, int depth, std::size_t& budget) {
  if (budget == 0) {
    return std::unexpected(error_at(std::string(syntax_message(SyntaxCode::kYamlRepetitionLimit)), node.Mark()));
  }
  --budget;
  // Bounds the call stack. An alias that leads back to a node containing it would otherwise
  // recurse without a natural end.
  if (depth >= kMaxDepth) {
    return std::unexpected(error_at(std::string(syntax_message(SyntaxCode::kRecursionLimitExceeded)), node.Mark()));
  }
  Value out;
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: out.kind = Kind::kNull; break;
    case YAML::NodeType::Scalar: out = scalar(node); break;
    case YAML::NodeType::Sequence:
      out.kind = Kind::kArray;
      for (auto it = node.begin(); it != node.end(); ++it) {
        const YAML::Node child = *it;
        auto item = convert(child, depth + 1, budget);
        if (!item) return item;
        out.items.push_back(std::move(*item));
      }
      break;
    case YAML::NodeType::Map:
      out.kind = Kind::kObject;
      for (auto it = node.begin(); it != node.end(); ++it) {
        // Copies: the iterator hands out a temporary pair.
        const YAML::Node key = it->first;
        const YAML::Node value = it->second;
        auto key_value = convert(key, depth + 1, budget);
        if (!key_value) return key_value;
        // Keys must be scalars, but of any kind: members are stored and compared by source text,
        // so 123 and '123' are the same key.
        if (key_value->kind == Kind::kArray || key_value->kind == Kind::kObject) {
          return std::unexpected(error_at(invalid_type_text(*key_value, "a string", Family::kYaml), key.Mark()));
        }
        // Runs before the value is converted, so a repeated key is reported at its second
        // appearance even if its value is bad too. The scan covers all earlier members, so the
        // cost grows with the square of the mapping's size.
        for (const Member& m : out.members) {
          if (m.key == key_value->text) {
            return std::unexpected(error_at(yaml_duplicate_key_message(m.key), key.Mark()));
          }
        }
        auto child = convert(value, depth + 1, budget);
        if (!child) return child;
        Member m;
        m.key = key_value->text;
        m.key_end = position_of(key.Mark());
        m.value = std::move(*child);
        out.members.push_back(std::move(m));
      }
      break;
  }
  // Comes after the switch because scalar() replaces the whole of `out`. yaml-cpp marks only where
  // a node starts, so `begin` and `end` are the same.
  if (!node.Mark().is_null()) {
    out.has_position = true;
    out.begin = out.end = position_of(node.Mark());
  }
  return out;
}

// Counts documents and keeps nothing.
class DocumentCounter final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// The number of documents in `text`, counting no further than two. The YAML reader never gets
// past a stray "," outside brackets and hands out empty documents for ever, so reading them all
// (its LoadAll) fills the memory until the process dies.
std::size_t count_documents(const std::string& text) {
  // The parser reads from this stream, so the stream has to outlive it.
  std::istringstream in(text);
  YAML::Parser parser(in);
  DocumentCounter counter;
  std::size_t n = 0;
  while (n < 2 && parser.HandleNextDocument(counter)) ++n;
  return n;
}

}  // namespace

ReadResult<Value> parse_yaml_text(std::string_view text) {
  try {
    const std::string whole(text);
    const std::size_t documents = count_documents(whole);
    // An empty or comment-only text ends up here; YAML::Load would return a null node for it
    // instead of failing.
    if (documents == 0) {
      ReadError e;
      e.family = Family::kYaml;
      e.message = std::string(syntax_message(SyntaxCode::kEofWhileParsingValue));
      return std::unexpected(std::move(e));
    }
    if (documents > 1) {
      ReadError e;
      e.family = Family::kYaml;
      e.message = std::string(syntax_message(SyntaxCode::kYamlMoreThanOneDocument));
      return std::unexpected(std::move(e));
    }
    std::size_t budget = kMaxNodes;
    return convert(YAML::Load(whole), 0, budget);
  } catch (const YAML::Exception& e) {
    // `msg` is the bare message, whereas what() already includes the position that error_at()
    // stores separately. This handler has to precede the general one, since YAML::Exception
    // derives from std::exception.
    return std::unexpected(error_at(e.msg, e.mark));
  } catch (const std::exception& e) {
    ReadError err;
    err.family = Family::kYaml;
    err.message = e.what();
    return std::unexpected(std::move(err));
  }
}

}  // namespace tevra::json
