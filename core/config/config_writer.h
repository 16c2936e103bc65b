// Renders a whole Config as the text of config.toml, in a fixed layout. config_toml_write writes
// it for a new file and for one it cannot edit in place; config_toml_edit takes the text of the
// keys it changes from it.
#pragma once

#include <expected>
#include <string>

#include "core/config/config.h"

namespace tevra::config {

// The complete text of config.toml, or the first error's message ("out-of-range value for u64
// type", "path contains invalid UTF-8 characters", "string contains invalid UTF-8 characters").
std::expected<std::string, std::string> config_serialize_toml(const Config& config);

}  // namespace tevra::config
