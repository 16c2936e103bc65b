// Codecs: how one C++ type is read from a Value and written to a Writer. The built-in types
// are here; records, enumerations and unions get theirs from their description (record.h).
// A feature adds a field type of its own (an RFC 3339 time, a path that must be UTF-8) by
// specialising Codec<T> with the three static functions below.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/time.h"
#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/json/writer.h"

namespace tevra::json {

// template <> struct Codec<MyType> {
//   static std::string expecting();                             // "a string", "u32", ...
//   static Status read(Reader& r, const Value& v, MyType& out); // errors through r's builders
//   static void write(Writer& w, const MyType& v);
// };
template <class T>
struct Codec;

template <class T>
concept Readable = requires(Reader& r, const Value& v, T& out) {
  { Codec<T>::read(r, v, out) } -> std::same_as<Status>;
};

// Converts between the value tree and nlohmann::json (no positions). Objects keep the last of
// duplicate keys.
nlohmann::json to_nlohmann(const Value& v);
Value from_nlohmann(const nlohmann::json& j);

template <>
struct Codec<bool> {
  static std::string expecting() { return "a boolean"; }
  static Status read(Reader& r, const Value& v, bool& out) {
    if (v.kind != Kind::kBool) return std::unexpected(r.invalid_type(v, expecting()));
    out = v.boolean;
    return {};
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

namespace detail {

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else
    return "i64";
}

template <class T>
struct IntCodec {
  static std::string expecting() { return std::string(int_name<T>()); }
  static Status read(Reader& r, const Value& v, T& out) {
    using L = std::numeric_limits<T>;
    if (v.kind == Kind::kUInt) {
      if (v.uint_value > static_cast<std::uint64_t>(L::max())) {
        return std::unexpected(r.invalid_value(v, expecting()));
      }
      out = static_cast<T>(v.uint_value);
      return {};
    }
    if (v.kind == Kind::kInt) {
      if constexpr (std::is_unsigned_v<T>) {
        return std::unexpected(r.invalid_value(v, expecting()));
      } else {
        if (v.int_value < static_cast<std::int64_t>(L::min())) {
          return std::unexpected(r.invalid_value(v, expecting()));
        }
        out = static_cast<T>(v.int_value);
        return {};
      }
    }
    return std::unexpected(r.invalid_type(v, expecting()));
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_unsigned_v<T>) {
      w.unsigned_integer(v);
    } else {
      w.integer(v);
    }
  }
};

}  // namespace detail

template <>
struct Codec<std::uint8_t> : detail::IntCodec<std::uint8_t> {};
template <>
struct Codec<std::uint16_t> : detail::IntCodec<std::uint16_t> {};
template <>
struct Codec<std::uint32_t> : detail::IntCodec<std::uint32_t> {};
template <>
struct Codec<std::uint64_t> : detail::IntCodec<std::uint64_t> {};
template <>
struct Codec<std::int8_t> : detail::IntCodec<std::int8_t> {};
template <>
struct Codec<std::int16_t> : detail::IntCodec<std::int16_t> {};
template <>
struct Codec<std::int32_t> : detail::IntCodec<std::int32_t> {};
template <>
struct Codec<std::int64_t> : detail::IntCodec<std::int64_t> {};

template <>
struct Codec<double> {
  static std::string expecting() { return "f64"; }
  static Status read(Reader& r, const Value& v, double& out) {
    switch (v.kind) {
      case Kind::kFloat: out = v.float_value; return {};
      case Kind::kInt: out = static_cast<double>(v.int_value); return {};
      case Kind::kUInt: out = static_cast<double>(v.uint_value); return {};
      default: return std::unexpected(r.invalid_type(v, expecting()));
    }
  }
  static void write(Writer& w, double v) { w.floating(v); }
};

template <>
struct Codec<std::string> {
  static std::string expecting() { return "a string"; }
  static Status read(Reader& r, const Value& v, std::string& out) {
    if (v.kind == Kind::kString || (v.kind == Kind::kDateTime && r.dialect().datetime == Dialect::DateTime::kAsText) ||
        (r.dialect().scalars_as_text && v.kind != Kind::kNull && v.kind != Kind::kArray && v.kind != Kind::kObject)) {
      out = v.text;
      return {};
    }
    return std::unexpected(r.invalid_type(v, expecting()));
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

// Absent and null read as none. Written as null when none (a record's field policy may leave it
// out instead).
template <class T>
struct Codec<std::optional<T>> {
  static std::string expecting() { return Codec<T>::expecting(); }
  static Status read(Reader& r, const Value& v, std::optional<T>& out) {
    if (v.kind == Kind::kNull) {
      out.reset();
      return {};
    }
    T inner{};
    Status st = Codec<T>::read(r, v, inner);
    if (!st) return st;
    out = std::move(inner);
    return {};
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null_value();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string expecting() { return "a sequence"; }
  static Status read(Reader& r, const Value& v, std::vector<T>& out) {
    if (v.kind != Kind::kArray) return std::unexpected(r.invalid_type(v, expecting()));
    out.clear();
    out.reserve(v.items.size());
    for (const Value& item : v.items) {
      T element{};
      Status st = Codec<T>::read(r, item, element);
      if (!st) return st;
      out.push_back(std::move(element));
    }
    return {};
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

// A map keyed by text: a JSON object or a TOML table. A later duplicate key replaces an earlier one.
template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string expecting() { return "a map"; }
  static Status read(Reader& r, const Value& v, std::map<std::string, T>& out) {
    if (v.kind == Kind::kDateTime && r.dialect().datetime == Dialect::DateTime::kAsMap) {
      // A TOML date-time reads as a map holding its text; the entry then fails as a T would.
      Value text = v;
      text.kind = Kind::kString;
      T element{};
      Status st = Codec<T>::read(r, text, element);
      if (!st) return st;
      return std::unexpected(r.invalid_type(v, expecting()));
    }
    if (v.kind != Kind::kObject) return std::unexpected(r.invalid_type(v, expecting()));
    out.clear();
    for (const Member& m : v.members) {
      T element{};
      r.push_key(m.key);
      Status st = Codec<T>::read(r, m.value, element);
      r.pop_key();
      if (!st) return st;
      out.insert_or_assign(m.key, std::move(element));
    }
    return {};
  }
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
};

// A path is written as its text and read from text. A path whose bytes are not UTF-8 cannot be
// written: the writer fails with "path contains invalid UTF-8 characters" and nothing is kept.
template <>
struct Codec<std::filesystem::path> {
  static std::string expecting() { return "a string"; }
  static Status read(Reader& r, const Value& v, std::filesystem::path& out);
  static void write(Writer& w, const std::filesystem::path& v);
};

// An instant in the logs' RFC 3339 form: written at the fixed +08:00 offset with the shortest
// exact fraction, read in any offset; the date-time reader's own texts on failure.
template <>
struct Codec<base::Instant> {
  static std::string expecting() { return "an RFC 3339 formatted date and time string"; }
  static Status read(Reader& r, const Value& v, base::Instant& out);
  static void write(Writer& w, base::Instant t);
};

// Any JSON value, kept as it was read (objects end up in ascending key order).
template <>
struct Codec<nlohmann::json> {
  static std::string expecting() { return "any valid JSON value"; }
  static Status read(Reader&, const Value& v, nlohmann::json& out) {
    out = to_nlohmann(v);
    return {};
  }
  static void write(Writer& w, const nlohmann::json& v) { w.json_value(v); }
};

// The value as read, positions included: for a field whose contents another reader takes apart
// later. Written as JSON (a date-time as its text).
template <>
struct Codec<Value> {
  static std::string expecting() { return "any valid JSON value"; }
  static Status read(Reader&, const Value& v, Value& out) {
    out = v;
    return {};
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

}  // namespace tevra::json
