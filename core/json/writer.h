// A streaming writer of compact JSON straight into a byte buffer: records are written in their
// declared key order without building a document first. Text from outside is never a reason to
// fail: invalid UTF-8 is written as U+FFFD.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/value.h"

namespace tevra::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void null_value();
  void boolean(bool b);
  void integer(std::int64_t i);
  void unsigned_integer(std::uint64_t u);
  // Shortest form that reads back to the same double; not finite is written as null.
  void floating(double d);
  // Escapes quote, backslash and control characters only; invalid UTF-8 becomes U+FFFD.
  void string(std::string_view s);
  // A JSON value, compact, objects in ascending key order.
  void json_value(const nlohmann::json& j);
  // A value tree; objects keep their member order, a date-time is written as its text.
  void value(const Value& v);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  // A codec that cannot write its value (a path that is not UTF-8) records why; the first
  // failure is kept and the caller discards the output.
  void fail(std::string message);
  bool failed() const { return failure_.has_value(); }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  void separate();

  std::string& out_;
  std::vector<bool> first_;
  bool after_key_ = false;
  std::optional<std::string> failure_;
};

// Appends `s` as a JSON string literal (with quotes) using the writer's escaping.
void append_json_string(std::string& out, std::string_view s);

// "path contains invalid UTF-8 characters": for codecs of paths that must be text.
std::string_view path_not_utf8_message();

}  // namespace tevra::json
