// The record reader and writer: every file, log line and tool input is read through here, so
// that a record is described once and every error reads the same way. Include this header.
//
// Usage:
//
//   enum class Source { kDefault, kCustom };
//   struct Active {
//     Source source = Source::kDefault;
//     std::string model;
//     std::optional<std::string> effort;
//   };
//
//   template <> struct tevra::json::Describe<Source> {
//     static constexpr std::string_view name = "Source";
//     static constexpr std::array<std::string_view, 2> names{"default", "custom"};
//   };
//   template <> struct tevra::json::Describe<Active> {
//     static constexpr std::string_view name = "Active";
//     static inline const auto fields = std::tuple{
//         field("source", &Active::source, defaulted),      // absent → Source::kDefault
//         field("model", &Active::model),                   // required
//         field("effort", &Active::effort, omit_if_none)};  // absent/null → none; not written
//   };
//
//   using namespace tevra::json;
//   ReadResult<Active> a = read_json_text<Active>(R"({"model":"m"})");  // settings-style text
//   ReadResult<Active> b = read_json_line<Active>(line);                // one session-log line
//   ReadResult<Active> c = read_json_value<Active>(tool_input);         // a parsed nlohmann::json
//   ReadResult<Active> d = read_toml_text<Active>("model = 'm'");       // a TOML document
//   ReadResult<Active> e = read_json_text<Active>("{}");
//   e.error().to_string();  // "missing field `model` at line 1 column 2"
//   std::expected<std::string, WriteError> out = to_json_line(*a);
//   *out;                   // {"source":"default","model":"m"}
//
// Unions over std::variant are described with `tagging` (internal, external, untagged) and
// `tags`; see record.h. A field type of one's own gets a Codec<T> specialisation (codec.h).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/codec.h"
#include "core/json/error.h"
#include "core/json/json_text.h"
#include "core/json/reader.h"
#include "core/json/record.h"
#include "core/json/toml_source.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/json/yaml_source.h"

namespace tevra::json {

// Reads a T from a value tree under the given message family.
template <Readable T>
ReadResult<T> read_value(const Value& v, Family family) {
  Reader reader(family);
  T out{};
  Status st = Codec<T>::read(reader, v, out);
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

// JSON text: one parse into a positioned tree, then the record is read from it.
template <Readable T>
ReadResult<T> read_json_text(std::string_view text, Family family = Family::kJsonText) {
  ReadResult<Value> v = parse_json_text(text, family);
  if (!v) return std::unexpected(std::move(v.error()));
  return read_value<T>(*v, family);
}

// One line of a JSON-lines log (without its line end), in the two-stage session family.
template <Readable T>
ReadResult<T> read_json_line(std::string_view line) {
  return read_json_text<T>(line, Family::kSessionRecord);
}

// An already parsed JSON value (a tool's input): no positions.
template <Readable T>
ReadResult<T> read_json_value(const nlohmann::json& j, Family family = Family::kJsonValue) {
  return read_value<T>(from_nlohmann(j), family);
}

// TOML text: kTomlDocument keeps positions; kTomlValueTree reads as the loader's plain tree.
template <Readable T>
ReadResult<T> read_toml_text(std::string_view text, Family family = Family::kTomlDocument) {
  ReadResult<Value> v = parse_toml_text(text, family == Family::kTomlDocument, family);
  if (!v) return std::unexpected(std::move(v.error()));
  return read_value<T>(*v, family);
}

template <Readable T>
ReadResult<T> read_yaml_text(std::string_view text) {
  ReadResult<Value> v = parse_yaml_text(text);
  if (!v) return std::unexpected(std::move(v.error()));
  return read_value<T>(*v, Family::kYaml);
}

// Appends `v` as compact JSON in declared key order. On failure `out` is left as it was.
template <Readable T>
std::expected<void, WriteError> append_json(std::string& out, const T& v) {
  std::size_t before = out.size();
  Writer w(out);
  Codec<T>::write(w, v);
  if (w.failed()) {
    out.resize(before);
    return std::unexpected(WriteError{*w.failure()});
  }
  return {};
}

// `v` as one compact JSON line (no line end).
template <Readable T>
std::expected<std::string, WriteError> to_json_line(const T& v) {
  std::string out;
  auto st = append_json(out, v);
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

// `v` as an ordered document (declared key order kept), for pretty printing or editing.
template <Readable T>
std::expected<nlohmann::ordered_json, WriteError> to_ordered_json(const T& v) {
  auto text = to_json_line(v);
  if (!text) return std::unexpected(std::move(text.error()));
  return nlohmann::ordered_json::parse(*text, nullptr, false);
}

}  // namespace tevra::json
