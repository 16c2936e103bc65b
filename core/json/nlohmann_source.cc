// Conversion between the value tree and nlohmann::json, for tool inputs (already parsed) and for
// fields that keep an arbitrary JSON value.
#include <utility>

#include "core/json/codec.h"

namespace tevra::json {

// Recurses once per nesting level, so stack use grows with the depth of the value. The result
// keeps neither member order, since nlohmann::json sorts object keys, nor the difference between a
// date-time and a string.
nlohmann::json to_nlohmann(const Value& v) {
  switch (v.kind) {
    case Kind::kNull: return nullptr;
    case Kind::kBool: return v.boolean;
    case Kind::kInt: return v.int_value;
    case Kind::kUInt: return v.uint_value;
    case Kind::kFloat: return v.float_value;
    case Kind::kString:
    case Kind::kDateTime: return v.text;
    case Kind::kArray: {
      // Starting from array() keeps an empty list as [] rather than null.
      nlohmann::json out = nlohmann::json::array();
      for (const Value& item : v.items) out.push_back(to_nlohmann(item));
      return out;
    }
    case Kind::kObject: {
      nlohmann::json out = nlohmann::json::object();
      // Assignment through the key lets a repeated key's last value win: a=1 then a=2 leaves
      // {"a":2}.
      for (const Member& m : v.members) out[m.key] = to_nlohmann(m.value);
      return out;
    }
  }
  return nullptr;
}

Value from_nlohmann(const nlohmann::json& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null:
    // A discarded value becomes an ordinary null here, so a caller that must tell failure from
    // null has to check is_discarded() first.
    case T::discarded: return Value::null();
    case T::boolean: return Value::of_bool(j.get<bool>());
    case T::number_integer: return Value::of_int(j.get<std::int64_t>());
    // Parsed text gives 5 as unsigned and -5 as signed, so sign decides between kUInt and kInt.
    case T::number_unsigned: return Value::of_uint(j.get<std::uint64_t>());
    case T::number_float: return Value::of_float(j.get<double>());
    case T::string: return Value::of_string(j.get_ref<const std::string&>());
    case T::array:
    case T::binary: {
      Value out;
      out.kind = Kind::kArray;
      // Bytes need their own loop: iterating a binary value yields that value itself, so the
      // recursion below would never end.
      if (j.is_binary()) {
        for (std::uint8_t b : j.get_binary()) out.items.push_back(Value::of_uint(b));
        return out;
      }
      out.items.reserve(j.size());
      for (const auto& item : j) out.items.push_back(from_nlohmann(item));
      return out;
    }
    case T::object: {
      Value out;
      out.kind = Kind::kObject;
      out.members.reserve(j.size());
      for (const auto& [k, item] : j.items()) out.members.push_back(Member{k, {}, from_nlohmann(item)});
      return out;
    }
  }
  return Value::null();
}

}  // namespace tevra::json
