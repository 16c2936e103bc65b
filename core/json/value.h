// The source-neutral value tree that every record is read from. JSON text, an already parsed
// nlohmann::json, TOML documents and YAML files are all turned into this one shape (with a
// position per node where the source has one), so a record is read by one set of rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::json {

enum class Kind : std::uint8_t {
  kNull,
  kBool,
  kInt,   // a negative integer
  kUInt,  // a non-negative integer
  kFloat,
  kString,
  kArray,
  kObject,    // also a TOML table and a YAML mapping
  kDateTime,  // a TOML date, time or date-time; `text` holds its TOML form
};

// 1-based line and column (columns count bytes). Column 0 means "before the first byte".
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool operator==(const Position&) const = default;
};

struct Member;

class Value {
 public:
  Kind kind = Kind::kNull;
  bool has_position = false;
  bool boolean = false;
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
  double float_value = 0;
  // String contents, a date-time's text, or (YAML) the source text of any scalar.
  std::string text;
  std::vector<Value> items;     // kArray
  std::vector<Member> members;  // kObject, in source order; duplicates are kept
  Position begin;               // first byte of the value
  Position end;                 // last byte of the value

  bool is_null() const { return kind == Kind::kNull; }
  bool is_object() const { return kind == Kind::kObject; }
  bool is_array() const { return kind == Kind::kArray; }
  bool is_string() const { return kind == Kind::kString; }
  // The member's value, or nullptr. With duplicate keys the last one wins.
  const Value* find(std::string_view key) const;

  static Value null();
  static Value of_bool(bool b);
  static Value of_int(std::int64_t i);  // stored as kUInt when not negative
  static Value of_uint(std::uint64_t u);
  static Value of_float(double f);
  static Value of_string(std::string s);
};

struct Member {
  std::string key;
  Position key_end;  // last byte of the key (its closing quote in JSON)
  Value value;
};

// Defined once Member is whole: a Value made here holds a vector of them.
inline Value Value::null() { return Value{}; }

}  // namespace tevra::json
