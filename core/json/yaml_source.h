// YAML text as a value tree, for front matter and definition files. Every scalar keeps its
// source text, so a field that wants text takes any scalar ("123" from 123).
#pragma once

#include <string_view>

#include "core/json/error.h"
#include "core/json/value.h"

namespace tevra::json {

// Parses exactly one YAML document. Refuses a key given twice in one mapping, an empty text
// (no document) and a text of several documents; errors carry " at line L column C".
ReadResult<Value> parse_yaml_text(std::string_view text);

}  // namespace tevra::json
