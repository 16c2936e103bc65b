// Loading config.toml at the start of every session: creating it from the built-in default when
// it is missing and healing a file that lacks one of the keys older versions did not write.
// Start-up calls it once, on the main thread, with the path from config_toml_path.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/config/config_edit.h"
#include "core/config/config_error.h"
#include "core/json/value.h"

namespace tevra::config {

// The Config of the file, completed and healed; Io or Parse when the file cannot be read,
// parsed or typed (then nothing is written). A failed write is only logged (WARN,
// tevra::config) and the configuration is used in memory; a file whose layout pavix does not
// change in place (config_toml_write's NotEditable) is also named in `notices`, with what to add. A key the configuration does not know
// is named with its line: in the error when the file cannot be typed (a misspelt required key
// shows up as the one missing), else in `notices`. The heal adds the missing keys to the text and
// changes nothing else in it.
std::expected<Config, ConfigError> load_config(const std::filesystem::path& path,
                                               std::vector<std::string>* notices = nullptr);

// True when the tree lacks `default`, a table profile lacks `api_key_env`, a table custom entry
// lacks `apikey`, or an `active` table lacks `source`.
bool config_tree_needs_heal(const json::Value& root);
// Those keys, where they are missing.
std::vector<ConfigKeyPath> config_tree_missing_heal_keys(const json::Value& root);

}  // namespace tevra::config
