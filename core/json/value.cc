/*
 * Builds values of each scalar kind and looks up object members. Each maker that fills a value
 * sets `kind` and the one field that belongs to it, leaving the other fields at their defaults.
 */
#include "core/json/value.h"

#include <utility>

namespace tevra::json {

const Value* Value::find(std::string_view key) const {
  const Value* found = nullptr;
  for (const Member& m : members) {
    // No early exit: a later duplicate has to replace an earlier match.
    if (m.key == key) found = &m.value;
  }
  return found;
}

Value Value::of_bool(bool b) {
  Value v;
  v.kind = Kind::kBool;
  v.boolean = b;
  return v;
}

Value Value::of_int(std::int64_t i) {
  // Zero takes this path too, so 0 is kUInt from either maker.
  if (i >= 0) return of_uint(static_cast<std::uint64_t>(i));
  Value v;
  v.kind = Kind::kInt;
  v.int_value = i;
  return v;
}

Value Value::of_uint(std::uint64_t u) {
  Value v;
  v.kind = Kind::kUInt;
  v.uint_value = u;
  return v;
}

Value Value::of_float(double f) {
  Value v;
  v.kind = Kind::kFloat;
  v.float_value = f;
  return v;
}

Value Value::of_string(std::string s) {
  Value v;
  v.kind = Kind::kString;
  v.text = std::move(s);
  return v;
}

}  // namespace tevra::json
