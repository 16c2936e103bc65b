// Edit distance between two texts counted in Unicode scalar values, so that a non-ASCII letter
// costs one edit. Used to suggest the nearest known name (tools, commands) for a mistyped one.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tevra::base {

// Insertions, deletions and substitutions of characters needed to turn `a` into `b`.
// Invalid UTF-8 subparts count as one U+FFFD each.
std::size_t levenshtein(std::string_view a, std::string_view b);

// The known key a misspelt one is closest to, when one is close: within two edits, or a third of
// the longer name; of equally close ones the first.
std::optional<std::string> closest_key(std::string_view key, std::span<const std::string_view> known);

// Lower case, without "_", "-" and blanks: "Run_Bash" and "run-bash" fold to "runbash".
std::string folded_name(std::string_view name);

// The known name a mistyped one plainly meant: first one that differs only in letter case, "_",
// "-" and blanks ("PreToolUSE", "pre_tool_use", "Run_Bash"), else closest_key over the lower-case
// forms ("pretooluze"). Of equally good ones the first.
std::optional<std::string> closest_name(std::string_view name, std::span<const std::string_view> known);

}  // namespace tevra::base
