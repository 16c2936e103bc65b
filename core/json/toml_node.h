// Converts a node of an already parsed TOML document into the value tree, for code that keeps
// the TOML reader's own document (to edit it in place) and still reads records from it.
#pragma once

// The TOML reader is compiled into the program rather than loaded as a shared library: one object
// fewer to map and relocate at every start, --version included. Every file that includes the
// reader includes it through this header, so all of them agree on the mode.
#ifndef TOML_HEADER_ONLY
#define TOML_HEADER_ONLY 1
#endif
#include <toml++/toml.h>

#include "core/json/error.h"
#include "core/json/value.h"

namespace tevra::json {

// Positions come from the node's source region when keep_positions is true. Tables and arrays
// nested kMaxDepth deep fail with "recursion limit exceeded".
ReadResult<Value> from_toml(const toml::node& node, bool keep_positions = true, Family family = Family::kTomlDocument);

}  // namespace tevra::json
