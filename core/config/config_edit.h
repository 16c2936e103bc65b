// Changing config.toml in place: only the keys a change is about are written, and every other
// line, comment and key the program does not know stays as the user wrote it. config_toml_write
// uses it for every change of an existing file (the loader's heal, model selection, effort).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/config/config.h"

namespace tevra::config {

// A key of the file by its place: the names of the tables down to it, an element of an array of
// tables ([[custom]]) by its index.
struct ConfigKeyPath {
  std::vector<std::variant<std::string, std::size_t>> table;
  std::string key;
};

// The text of `original` (a file that reads as `before`) changed so that it reads as `after`:
// a changed value is replaced where it stands (its line's comment kept), a key that was absent is
// added to its table, a removed optional key loses its line, a new table or [[custom]] entry is
// appended. The keys in `also_write` are written even when their value did not change (the
// heal's missing keys), unless the text already holds them. The result is read back and must
// read as `after`; none when the edit cannot be made so (a table written inline or by dotted
// keys, a table or entry taken away): the caller then writes the file whole. Equal to `original`
// when nothing is to change.
std::optional<std::string> config_toml_edit(std::string_view original, const Config& before, const Config& after,
                                            std::span<const ConfigKeyPath> also_write = {});

}  // namespace tevra::config
