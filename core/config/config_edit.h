// Changing config.toml in place: only the keys a change is about are written, and every other
// line, comment and key the program does not know stays as the user wrote it. config_toml_write
// uses it for every change of an existing file (the loader's heal, model selection, effort).
#pragma once

#include <cstddef>
#include <expected>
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

// One change as a user makes it by hand: `text` (a `key = value` line, "remove KEY", or a whole
// table of several lines) in the table `table` (its dotted path; empty for the top level).
struct ConfigHandEdit {
  std::string table;
  std::string text;
};

// Why the text cannot be changed in place (`why`: the table in question and the reason), and
// every change the edit was to make, for the user to make by hand.
struct ConfigEditRefusal {
  ConfigHandEdit why;
  std::vector<ConfigHandEdit> wanted;
};
// "`profiles.fake` is written as an inline table, so pavix does not change the file; it is left
// as it is. Make this change by hand:" and a line for each change.
std::string config_edit_refusal_text(const ConfigEditRefusal& refusal);

// The text of `original` (a file that reads as `before`) changed so that it reads as `after`:
// a changed value is replaced where it stands (its line's comment kept), a key that was absent is
// added to its table (one more dotted line for a table written by dotted keys), a removed
// optional key loses its line, a new table or [[custom]] entry is appended. Added lines end as
// the file's lines do (CRLF or LF; none at the very end when the file has none). The keys in
// `also_write` are written even when their value did not change (the heal's missing keys),
// unless the text already holds them. The result is read back and must read as `after`. Refused
// when the edit cannot be made so (a key to add to an inline table, a table or entry taken away):
// the caller leaves the file as it is and tells the user what to change. Equal to `original` when
// nothing is to change.
std::expected<std::string, ConfigEditRefusal> config_toml_edit(std::string_view original, const Config& before,
                                                               const Config& after,
                                                               std::span<const ConfigKeyPath> also_write = {});

}  // namespace tevra::config
