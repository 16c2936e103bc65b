// TOML documents as value trees: the configuration document is read with positions (from the
// TOML reader's source regions), the configuration loader's plain value tree without them.
// Converting an already parsed TOML node is in toml_node.h (it needs the TOML reader's headers).
#pragma once

#include <string_view>

#include "core/json/error.h"
#include "core/json/value.h"

namespace tevra::json {

// Parses TOML text. A syntax error (a key defined twice included) is "<reader's message> at line
// L column C"; tables and arrays nested kMaxDepth deep (counting the root table) are "recursion
// limit exceeded" where the nesting gets there. Tables list their keys in document order. With
// keep_positions false every node is position-free, as the loader's value tree is.
ReadResult<Value> parse_toml_text(std::string_view text, bool keep_positions = true,
                                  Family family = Family::kTomlDocument);

}  // namespace tevra::json
