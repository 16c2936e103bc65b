// Converts a node of an already parsed TOML document into the value tree, for code that keeps
// the TOML reader's own document (to edit it in place) and still reads records from it.
#pragma once

#include <toml++/toml.h>

#include "core/json/error.h"
#include "core/json/value.h"

namespace tevra::json {

// Positions come from the node's source region when keep_positions is true. Tables and arrays
// nested kMaxDepth deep fail with "recursion limit exceeded".
ReadResult<Value> from_toml(const toml::node& node, bool keep_positions = true,
                            Family family = Family::kTomlDocument);

}  // namespace tevra::json
