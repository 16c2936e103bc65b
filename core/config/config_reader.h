// Turning parsed TOML into a Config. Two readings share one description of the records: the
// document reading of config_toml_read (positions in messages, surplus array elements ignored,
// enum values as a string or a one-entry table) and the loader's reading of the plain value tree
// (dotted key paths, no positions, date-times read as their text). load_config uses the second.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.h"
#include "core/json/value.h"

namespace tevra::config {

// Parses TOML text and reads it as a Config. The error is the reader's display text.
std::expected<Config, std::string> config_from_toml(std::string_view text);

// Parses TOML text into the plain value tree; the error is the TOML reader's message with its
// line and column.
std::expected<json::Value, std::string> config_parse_value_tree(std::string_view text);

// Reads a Config from the value tree with the loader's rules.
std::expected<Config, std::string> config_from_value_tree(const json::Value& root);

// A key of the document that no record of the configuration has: the reading skips it, so a
// misspelt key would otherwise pass as its default without a word.
struct UnknownConfigKey {
  std::string key;    // as written
  std::string table;  // the table it stands in ("" for the top level, "profiles.work", "custom[2]")
  std::uint32_t line = 0;
  std::optional<std::string> suggestion;  // the known key it is closest to, when one is close
};

// The unknown keys of a TOML text, in the order they stand; none when the text does not parse.
std::vector<UnknownConfigKey> config_unknown_keys(std::string_view text);

// "line 4: unknown key `provder` in [profiles.work] (did you mean `provider`?)".
std::string unknown_config_key_text(const UnknownConfigKey& key);

}  // namespace tevra::config
