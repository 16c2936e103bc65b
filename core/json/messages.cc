// Every text the record reader produces, and the table of what each message family does. Keep
// wording changes here: the features quote these texts, and tests compare them exactly.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/json/json_text.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace tevra::json {

namespace {

using D = Dialect;

// Indexed by Family.
constexpr std::array<Dialect, 6> kDialects{{
    // kJsonText
    {D::Where::kNode, true, false, D::Surplus::kTrailingCharacters, D::EnumForm::kStringOrMap, false,
     D::DateTime::kAsMap, false, false},
    // kJsonValue
    {D::Where::kNone, false, false, D::Surplus::kFewerElements, D::EnumForm::kStringOrMap, false, D::DateTime::kAsMap,
     false, false},
    // kSessionRecord
    {D::Where::kNode, false, false, D::Surplus::kInSequence, D::EnumForm::kStringOrMap, false, D::DateTime::kAsMap,
     false, true},
    // kTomlDocument
    {D::Where::kNode, true, true, D::Surplus::kIgnore, D::EnumForm::kStringOrTable, false, D::DateTime::kAsMap, false,
     false},
    // kTomlValueTree
    {D::Where::kNone, false, true, D::Surplus::kFewerElements, D::EnumForm::kStringOrTable, true, D::DateTime::kAsText,
     false, false},
    // kYaml
    {D::Where::kNode, true, true, D::Surplus::kFewerElements, D::EnumForm::kStringOrMap, false, D::DateTime::kAsText,
     true, true},
}};

// Decides whether Reader::make fills key_path. The JSON families leave it empty, so their messages
// carry at most a line and column.
bool reports_key_path(Family f) {
  return f == Family::kTomlDocument || f == Family::kTomlValueTree || f == Family::kYaml;
}

// Selects the form in which to_string adds the key path: after the message for TOML, before it for
// YAML.
bool is_toml(Family f) { return f == Family::kTomlDocument || f == Family::kTomlValueTree; }

// Quoted the way the messages quote strings: escapes for quote, backslash and control
// characters, everything else as it is.
std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // Reading the bytes as unsigned matters: with a signed char, those of multi-byte characters
  // would be negative, pass the c < 0x20 test and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string non_finite(double d) {
  // NaN has to be tested first, because d < 0 is false for it and it would come out as "inf".
  if (std::isnan(d)) return "NaN";
  return d < 0 ? "-inf" : "inf";
}

// The name of a TOML value's kind, for "expected table, found <kind>".
std::string_view toml_kind_name(const Value& v) {
  switch (v.kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "boolean";
    case Kind::kInt:
    case Kind::kUInt: return "integer";
    case Kind::kFloat: return "float";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "table";
    case Kind::kDateTime: return "datetime";
  }
  // Reached only if `kind` holds a value outside the enumeration.
  return "value";
}

std::string backquoted_list(std::span<const std::string_view> names) {
  std::string out;
  // The wording depends on the count: none has its own text, one is the bare name, two are joined
  // with "or", and three or more give "one of `a`, `b`, `c`".
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

}  // namespace

std::string format_double_json(double d) {
  if (!std::isfinite(d)) return non_finite(d);
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double. The
  // code below only rearranges those digits and never rounds.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  // The exponent arrives with a sign and at least two digits, as in +03 or -05, and atoi accepts
  // both. The copy into a string supplies the terminating zero that a string_view lacks.
  int exp = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  int n = static_cast<int>(digits.size());
  // 1500 arrives as 1.5e+03: the digits are 15, so n is 2, kk is 4 and k, the number of zeros to
  // add, is 2.
  int kk = exp + 1;  // position of the decimal point
  int k = kk - n;
  // Whole numbers of up to 16 digits are written out with ".0", so 1e15 gives 1000000000000000.0
  // and 1e16 gives 1e16. Zero also comes this way, as 0.0 or -0.0.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (n == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    // The exponent is written without a plus sign or padding, so digits 15 with kk 301 give
    // 1.5e300.
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string format_double_fixed(double d) {
  if (!std::isfinite(d)) return non_finite(d);
  // Large enough for any double in this form: the largest has 309 digits before the point, and the
  // smallest need somewhat over 320 characters after it.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string out(buf, static_cast<std::size_t>(r.ptr - buf));
  // Keeps a whole number recognizable as floating point: 3 becomes 3.0.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string describe_found(const Value& v, Family family) {
  switch (v.kind) {
    case Kind::kNull: return family == Family::kYaml ? "unit value" : "null";
    case Kind::kBool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::kInt: return "integer `" + std::to_string(v.int_value) + "`";
    case Kind::kUInt: return "integer `" + std::to_string(v.uint_value) + "`";
    case Kind::kFloat: {
      // The JSON families switch to an exponent for very large and very small numbers, and the
      // others never do: 1e21 is shown as `1e21` or as `1000000000000000000000.0`.
      bool json_style = family == Family::kJsonText || family == Family::kJsonValue || family == Family::kSessionRecord;
      return "floating point `" +
             (json_style ? format_double_json(v.float_value) : format_double_fixed(v.float_value)) + "`";
    }
    case Kind::kString: return "string " + debug_quote(v.text);
    case Kind::kArray: return "sequence";
    case Kind::kObject: return "map";
    case Kind::kDateTime:
      // In a TOML document a datetime is described as a map; the other families show its text as a
      // quoted string.
      if (family == Family::kTomlDocument) return "map";
      return "string " + debug_quote(v.text);
  }
  return "value";
}

std::string invalid_type_text(const Value& found, std::string_view expected, Family family) {
  return "invalid type: " + describe_found(found, family) + ", expected " + std::string(expected);
}

std::string ReadError::to_string() const {
  std::string out;
  if (family == Family::kYaml && !key_path.empty()) {
    out += key_path;
    out += ": ";
  }
  out += message;
  if (is_toml(family) && !key_path.empty()) {
    out += " for key `";
    out += key_path;
    out += "`";
  }
  if (position) {
    out += " at line ";
    out += std::to_string(position->line);
    out += " column ";
    out += std::to_string(position->column);
  }
  return out;
}

// The family's numeric value is the index into kDialects, so a new Family needs an entry at the
// matching place. The table is static, and the pointer stays valid for the reader's whole life.
Reader::Reader(Family family) : family_(family), dialect_(&kDialects[static_cast<std::size_t>(family)]) {}

// Switches to reporting errors for a record that has been read whole. The earlier state is
// returned so that the caller can put it back afterwards.
Reader::Stage Reader::enter_buffered(const Value& whole) {
  Stage prev{buffered_, buffer_at_};
  // Only the outermost call sets the position. A tagged record inside another keeps the outer
  // one's, so errors from both point at the same place.
  if (!buffered_) {
    buffered_ = true;
    if (dialect_->buffered_positions && whole.has_position) buffer_at_ = whole.end;
  }
  return prev;
}

// The place where the Reader's errors get their position and key path; the methods below supply
// the text, the node and which end of it to use.
ReadError Reader::make(std::string message, const Value* at, bool use_end) const {
  ReadError e;
  e.family = family_;
  e.message = std::move(message);
  // Buffering comes before the node's own position. If buffer_at_ is empty the error has no
  // position, even when `at` has one.
  if (buffered_) {
    e.position = buffer_at_;
  } else if (dialect_->node_positions == Dialect::Where::kNode && at && at->has_position) {
    // `use_end` is a request that a dialect with begin_positions overrides, so such a dialect
    // points at the start of the node in every case.
    bool end = use_end && !dialect_->begin_positions;
    e.position = end ? at->end : at->begin;
  }
  if (reports_key_path(family_)) {
    // Uses path_ as it stands now, so an error must be made while the reader is still at the
    // failing value. Elements are joined with dots, as in `a.b`.
    for (std::size_t i = 0; i < path_.size(); ++i) {
      if (i) e.key_path += '.';
      e.key_path += path_[i];
    }
  }
  return e;
}

ReadError Reader::invalid_type(const Value& found, std::string_view expected) const {
  // An array or object of the wrong type is reported at its beginning, a scalar at its end.
  bool container = found.kind == Kind::kArray || found.kind == Kind::kObject;
  return make(invalid_type_text(found, expected, family_), &found, !container);
}

// For callers that name what was found themselves, where describe_found would give a different
// word.
ReadError Reader::invalid_type_named(std::string_view found, std::string_view expected, const Value& at) const {
  return make("invalid type: " + std::string(found) + ", expected " + std::string(expected), &at, true);
}

ReadError Reader::invalid_value(const Value& found, std::string_view expected) const {
  return make("invalid value: " + describe_found(found, family_) + ", expected " + std::string(expected), &found, true);
}

ReadError Reader::invalid_length(std::size_t n, std::string_view expected, const Value& at) const {
  return make("invalid length " + std::to_string(n) + ", expected " + std::string(expected), &at, true);
}

// Reports an array with more elements than the record has fields; the dialect decides both the
// text and the place.
ReadError Reader::too_many_elements(std::size_t count, std::size_t keys, const Value& first_surplus,
                                    const Value& array) const {
  Dialect::Surplus surplus = dialect_->surplus;
  // Once a record has been read whole (a tagged record's body), the text is no longer at hand:
  // a surplus element is counted instead of pointed at.
  if (buffered_ && surplus == Dialect::Surplus::kTrailingCharacters) {
    surplus = Dialect::Surplus::kInSequence;
  }
  switch (surplus) {
    case Dialect::Surplus::kTrailingCharacters:
      // Points at the beginning of the first extra element, as if the text should have stopped
      // before it.
      return make(std::string(syntax_message(SyntaxCode::kTrailingCharacters)), &first_surplus, false);
    case Dialect::Surplus::kInSequence:
      // With 3 keys and 4 elements this reads "invalid length 4, expected 3 elements in sequence",
      // at the array itself.
      return invalid_length(count, std::to_string(keys) + (keys == 1 ? " element" : " elements") + " in sequence",
                            array);
    case Dialect::Surplus::kFewerElements:
    case Dialect::Surplus::kIgnore: break;
  }
  return invalid_length(count, "fewer elements in array", array);
}

ReadError Reader::missing_field(std::string_view key, const Value& object) const {
  // The end of the object is used, since only there is it certain that the field does not follow.
  return make("missing field `" + std::string(key) + "`", &object, true);
}

ReadError Reader::duplicate_field(std::string_view key, const Member& member) const {
  // A duplicate is reported at its key, not at its value, so a temporary Value carries the key's
  // position into make(). Both ends are set alike, which makes the dialect's choice of end
  // irrelevant. The member's value tells whether positions exist at all.
  Value at;
  at.has_position = member.value.has_position;
  at.begin = at.end = member.key_end;
  return make("duplicate field `" + std::string(key) + "`", &at, true);
}

ReadError Reader::unknown_variant(std::string_view name, std::span<const std::string_view> expected,
                                  const Value& at) const {
  return make("unknown variant `" + std::string(name) + "`, expected " + backquoted_list(expected), &at, true);
}

ReadError Reader::bad_variant_index(const Value& found, std::size_t count) const {
  // With two variants the text ends in "variant index 0 <= i < 2".
  return invalid_value(found, "variant index 0 <= i < " + std::to_string(count));
}

ReadError Reader::untagged_no_match(std::string_view union_name, const Value& at) const {
  return make("data did not match any variant of untagged enum " + std::string(union_name), &at, true);
}

ReadError Reader::enum_map_size(const Value& map) const {
  if (dialect_->enum_form == Dialect::EnumForm::kStringOrTable) {
    // Meant for maps whose size is not one: an empty map gets the first text and any other the
    // second.
    return make(map.members.empty() ? "wanted exactly 1 element, found 0 elements"
                                    : "wanted exactly 1 element, more than 1 element",
                &map, true);
  }
  return make("invalid value: map, expected map with a single key", &map, true);
}

ReadError Reader::enum_wrong_kind(const Value& found) const {
  // Tested before enum_form, so a dialect with this flag gets this text whichever form it uses.
  if (dialect_->enum_string_only) {
    return invalid_type_named("unit variant", "string only", found);
  }
  if (dialect_->enum_form == Dialect::EnumForm::kStringOrTable) {
    return make("wanted string or table", &found, true);
  }
  return invalid_type(found, "string or map");
}

ReadError Reader::enum_unit_payload(const Value& payload) const {
  if (dialect_->enum_form == Dialect::EnumForm::kStringOrTable) {
    if (payload.kind == Kind::kObject) return make("expected empty table", &payload, true);
    if (payload.kind == Kind::kArray) return make("expected empty array", &payload, true);
    // Scalars are named in TOML's own terms, for example "expected table, found integer".
    return make("expected table, found " + std::string(toml_kind_name(payload)), &payload, true);
  }
  return invalid_type(payload, "unit");
}

ReadError Reader::custom(std::string message, const Value& at) const { return make(std::move(message), &at, true); }

// These helpers build the part that follows "expected". They combine: with_elements over
// struct_expecting("Active") and 3 gives "struct Active with 3 elements".
std::string Reader::struct_expecting(std::string_view name) { return "struct " + std::string(name); }

std::string Reader::struct_variant_expecting(std::string_view union_name, std::string_view name) {
  return "struct variant " + std::string(union_name) + "::" + std::string(name);
}

std::string Reader::with_elements(std::string_view expecting, std::size_t count) {
  return std::string(expecting) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

std::string_view Reader::variant_identifier_expecting() { return "variant identifier"; }

std::string Reader::internally_tagged_expecting(std::string_view union_name) {
  return "internally tagged enum " + std::string(union_name);
}

std::string_view syntax_message(SyntaxCode code) {
  // There is no default label, so compilers that warn about unhandled enumerators can point out a
  // code without a text.
  switch (code) {
    case SyntaxCode::kEofWhileParsingList: return "EOF while parsing a list";
    case SyntaxCode::kEofWhileParsingObject: return "EOF while parsing an object";
    case SyntaxCode::kEofWhileParsingString: return "EOF while parsing a string";
    case SyntaxCode::kEofWhileParsingValue: return "EOF while parsing a value";
    case SyntaxCode::kExpectedColon: return "expected `:`";
    case SyntaxCode::kExpectedListCommaOrEnd: return "expected `,` or `]`";
    case SyntaxCode::kExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case SyntaxCode::kExpectedIdent: return "expected ident";
    case SyntaxCode::kExpectedValue: return "expected value";
    case SyntaxCode::kInvalidEscape: return "invalid escape";
    case SyntaxCode::kInvalidNumber: return "invalid number";
    case SyntaxCode::kNumberOutOfRange: return "number out of range";
    case SyntaxCode::kInvalidUnicodeCodePoint: return "invalid unicode code point";
    case SyntaxCode::kControlCharacter: return "control character (\\u0000-\\u001F) found while parsing a string";
    case SyntaxCode::kKeyMustBeAString: return "key must be a string";
    case SyntaxCode::kLoneLeadingSurrogate: return "lone leading surrogate in hex escape";
    case SyntaxCode::kTrailingComma: return "trailing comma";
    case SyntaxCode::kTrailingCharacters: return "trailing characters";
    case SyntaxCode::kUnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case SyntaxCode::kRecursionLimitExceeded: return "recursion limit exceeded";
    case SyntaxCode::kYamlMoreThanOneDocument:
      return "deserializing from YAML containing more than one document is not supported";
    // Just the opening words; yaml_duplicate_key_message appends the quoted key.
    case SyntaxCode::kYamlDuplicateKey: return "duplicate entry with key";
    case SyntaxCode::kYamlRepetitionLimit: return "repetition limit exceeded";
  }
  return "syntax error";
}

std::string yaml_duplicate_key_message(std::string_view key) {
  // The key goes through debug_quote, so quotes and control characters in it appear escaped and
  // the message stays on one line.
  return std::string(syntax_message(SyntaxCode::kYamlDuplicateKey)) + " " + debug_quote(key);
}

std::string_view path_not_utf8_message() { return "path contains invalid UTF-8 characters"; }

}  // namespace tevra::json
