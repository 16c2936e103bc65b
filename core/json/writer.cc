/*
 * Streams JSON text into the caller's string. Each value method, and key(), first goes through
 * separate(), which decides on a comma from `after_key_` and from the top of `first_`, a stack
 * with one entry per open container. Begin and end calls must pair up, since an end pops the entry
 * its begin pushed. The path and instant codecs at the end are built on these calls, and the path
 * codec reports text it cannot write through fail().
 */
#include "core/json/writer.h"

#include <cmath>
#include <string>

#include "core/base/utf8.h"
#include "core/json/codec.h"
#include "core/json/reader.h"

namespace tevra::json {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      // 0x7F is not in this set, so it is copied as it stands.
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++i;
    }
    out.append(s.data() + run, i - run);
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Valid characters are copied; each maximal invalid subpart becomes one U+FFFD.
      base::Utf8Step step = base::utf8_decode_at(s, i);
      if (step.valid) {
        out.append(s.data() + i, step.length);
      } else {
        out += "\xEF\xBF\xBD";
      }
      // Invalid bytes are skipped by the step's length as well, so that length must be at least 1
      // for the loop to advance.
      i += step.length;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.push_back('"');
}

// In [1,2], begin_array() pushes true; the 1 finds true, writes no comma and sets it to false; the
// 2 finds false and writes one. A value right after a key clears `after_key_` and returns, since
// the colon already separates them. At the top level the stack is empty and no comma is written.
void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void Writer::null_value() {
  separate();
  out_ += "null";
}

void Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
}

void Writer::integer(std::int64_t i) {
  separate();
  out_ += std::to_string(i);
}

void Writer::unsigned_integer(std::uint64_t u) {
  separate();
  out_ += std::to_string(u);
}

void Writer::floating(double d) {
  separate();
  // JSON has no literal for infinity or NaN.
  if (!std::isfinite(d)) {
    out_ += "null";
    return;
  }
  out_ += format_double_json(d);
}

void Writer::string(std::string_view s) {
  separate();
  append_json_string(out_, s);
}

void Writer::json_value(const nlohmann::json& j) {
  separate();
  // An indent of -1 gives the compact form. The replace handler matters because dump() throws on
  // invalid UTF-8 by default.
  out_ += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Writer::value(const Value& v) {
  // No separate() here: the method called for each kind does it, and a second call would add a
  // stray comma.
  switch (v.kind) {
    case Kind::kNull: null_value(); break;
    case Kind::kBool: boolean(v.boolean); break;
    case Kind::kInt: integer(v.int_value); break;
    case Kind::kUInt: unsigned_integer(v.uint_value); break;
    case Kind::kFloat: floating(v.float_value); break;
    case Kind::kString:
    case Kind::kDateTime: string(v.text); break;
    case Kind::kArray:
      begin_array();
      for (const Value& item : v.items) value(item);
      end_array();
      break;
    case Kind::kObject:
      begin_object();
      for (const Member& m : v.members) {
        key(m.key);
        value(m.value);
      }
      end_object();
      break;
  }
}

void Writer::begin_object() {
  // Must come before the push, because the comma belongs to the enclosing container.
  separate();
  out_.push_back('{');
  first_.push_back(true);
}

void Writer::key(std::string_view k) {
  separate();
  append_json_string(out_, k);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::end_object() {
  out_.push_back('}');
  first_.pop_back();
}

void Writer::begin_array() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::end_array() {
  out_.push_back(']');
  first_.pop_back();
}

Status Codec<std::filesystem::path>::read(Reader& r, const Value& v, std::filesystem::path& out) {
  std::string text;
  Status st = Codec<std::string>::read(r, v, text);
  if (!st) return st;
  out = std::filesystem::path(std::move(text));
  return {};
}

void Codec<std::filesystem::path>::write(Writer& w, const std::filesystem::path& v) {
  const std::string& text = v.native();
  // Checked first because string() would replace the bad bytes, and the text would then name a
  // different path.
  if (!base::utf8_is_valid(text)) {
    w.fail(std::string(path_not_utf8_message()));
    return;
  }
  w.string(text);
}

Status Codec<base::Instant>::read(Reader& r, const Value& v, base::Instant& out) {
  if (v.kind != Kind::kString) return std::unexpected(r.invalid_type(v, expecting()));
  auto t = base::parse_rfc3339(v.text);
  if (!t) return std::unexpected(r.custom(std::string(t.error().to_string()), v));
  out = *t;
  return {};
}

void Codec<base::Instant>::write(Writer& w, base::Instant t) { w.string(base::format_rfc3339_record(t)); }

void Writer::fail(std::string message) {
  if (!failure_) failure_ = std::move(message);
}

}  // namespace tevra::json
