// The reading context handed to every codec: which message family is reading, the key path so
// far, and the builders of every error message. Codecs never spell a message themselves; the
// texts all live in messages.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/error.h"
#include "core/json/value.h"

namespace tevra::json {

// What a family does where the formats disagree. One row per Family, in messages.cc.
struct Dialect {
  enum class Surplus : std::uint8_t { kIgnore, kInSequence, kFewerElements, kTrailingCharacters };
  enum class EnumForm : std::uint8_t { kStringOrMap, kStringOrTable };
  enum class DateTime : std::uint8_t { kAsMap, kAsText };
  enum class Where : std::uint8_t { kNone, kNode };

  Where node_positions;            // whether errors about a value carry its position
  bool buffered_positions;         // inside a tagged record's body: true = end of that record, false = none
  bool begin_positions;            // report a value's first byte rather than its last
  Surplus surplus;                 // a record array with more elements than keys
  EnumForm enum_form;              // unit variants as {"name": null} or name = {} / []
  bool enum_string_only;           // the loader's value tree: a wrong kind for an enum is "string only"
  DateTime datetime;               // a TOML date-time: a map (the document) or its text (the loader)
  bool scalars_as_text;            // YAML: any scalar may stand where text is expected
  bool unit_accepts_empty_object;  // {"name": {}} as well as {"name": null}
};

class Reader {
 public:
  explicit Reader(Family family);

  Family family() const { return family_; }
  const Dialect& dialect() const { return *dialect_; }

  // Table keys from the root down to the value being read (for " for key `a.b`").
  void push_key(std::string_view key) { path_.push_back(key); }
  void pop_key() { path_.pop_back(); }

  // Called by tagged unions once the tag is known: errors in the body report per
  // Dialect::buffered_positions. Returns the previous state for restore_stage.
  struct Stage {
    bool buffered;
    std::optional<Position> at;
  };
  Stage enter_buffered(const Value& whole);
  void restore_stage(Stage s) {
    buffered_ = s.buffered;
    buffer_at_ = s.at;
  }
  // True inside a body read after its whole value was taken (see enter_buffered). A codec that
  // reads a value whole before checking its contents may call enter_buffered itself, so that
  // every error inside reports the end of that value.
  bool buffered() const { return buffered_; }

  // "invalid type: <found>, expected <expected>"
  ReadError invalid_type(const Value& found, std::string_view expected) const;
  // "invalid type: <found text>, expected <expected>" for a found kind that is no Value
  // ("unit variant", "newtype variant").
  ReadError invalid_type_named(std::string_view found, std::string_view expected, const Value& at) const;
  // "invalid value: <found>, expected <expected>"
  ReadError invalid_value(const Value& found, std::string_view expected) const;
  // "invalid length <n>, expected <expected>"
  ReadError invalid_length(std::size_t n, std::string_view expected, const Value& at) const;
  // A record array with more elements than the record has keys, per Dialect::surplus.
  // `count` is the number of elements, `keys` the record's number of keys.
  ReadError too_many_elements(std::size_t count, std::size_t keys, const Value& first_surplus,
                              const Value& array) const;
  ReadError missing_field(std::string_view key, const Value& object) const;
  ReadError duplicate_field(std::string_view key, const Member& member) const;
  ReadError unknown_variant(std::string_view name, std::span<const std::string_view> expected, const Value& at) const;
  // "invalid value: integer `N`, expected variant index 0 <= i < M"
  ReadError bad_variant_index(const Value& found, std::size_t count) const;
  ReadError untagged_no_match(std::string_view union_name, const Value& at) const;
  // The enum-shape errors: a map of zero or several entries, a wrong kind, a non-empty payload.
  ReadError enum_map_size(const Value& map) const;
  ReadError enum_wrong_kind(const Value& found) const;
  ReadError enum_unit_payload(const Value& payload) const;
  // Any other message, positioned at `at` like the rest.
  ReadError custom(std::string message, const Value& at) const;

  // The kind table texts of the expectations.
  static std::string struct_expecting(std::string_view name);
  static std::string struct_variant_expecting(std::string_view union_name, std::string_view name);
  static std::string with_elements(std::string_view expecting, std::size_t count);
  static std::string_view variant_identifier_expecting();
  static std::string internally_tagged_expecting(std::string_view union_name);

 private:
  ReadError make(std::string message, const Value* at, bool use_end) const;

  Family family_;
  const Dialect* dialect_;
  std::vector<std::string_view> path_;
  bool buffered_ = false;
  std::optional<Position> buffer_at_;
};

// The description of a value for "invalid type: X" in the given family:
// `string "5"`, "integer `1`", "floating point `1.5`", "boolean `true`", "map", "sequence", "null".
std::string describe_found(const Value& v, Family family);

// "invalid type: <found>, expected <expected>", for adapters that have no Reader at hand.
std::string invalid_type_text(const Value& found, std::string_view expected, Family family);

// Shortest text that reads back as the same double: JSON style ("1e20", "2.0") or fixed
// style ("100000000000000000000.0"). Non-finite values give "inf", "-inf", "NaN".
std::string format_double_json(double d);
std::string format_double_fixed(double d);

}  // namespace tevra::json
