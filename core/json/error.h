// Errors of the record reader and writer, and the message families that decide their wording.
// Every feature that reads a file, a log line or a tool input gets its failure as a ReadError
// whose to_string() is the exact text the user sees.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/json/value.h"

namespace tevra::json {

// Who is reading decides how messages are worded and what is appended to them.
enum class Family : std::uint8_t {
  // JSON text of settings, hooks and metadata files: every message ends with
  // " at line L column C"; a record array with a surplus element is "trailing characters".
  kJsonText,
  // An already parsed JSON value (tool inputs): no position, no key path.
  kJsonValue,
  // Session log lines, read in two stages: syntax and tag errors carry the position, errors
  // found afterwards in the kind's own keys carry none.
  kSessionRecord,
  // The TOML configuration document: " for key `a.b`" and the position of the value; enum values
  // as a string or a one-entry table; date-times read as maps; surplus array elements ignored.
  kTomlDocument,
  // The configuration loader's plain value tree: " for key `a.b`", no position; date-times
  // read as their text; enum values as strings only ("string only"); surplus elements refused.
  kTomlValueTree,
  // YAML front matter and definitions: any scalar reads as text; "path: " before the message and
  // the position after it.
  kYaml,
};

struct ReadError {
  std::string message;
  std::optional<Position> position;
  std::string key_path;  // dotted table keys, for the families that report one
  Family family = Family::kJsonText;

  // The display text: the message with the family's key path and position around it.
  std::string to_string() const;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;
using Status = std::expected<void, ReadError>;

struct WriteError {
  std::string message;
  std::string to_string() const { return message; }
};

}  // namespace tevra::json
