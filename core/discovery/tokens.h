// The tokenizer shared by the discovery search, the per-turn reminder of deferred tools and the
// skills listing: ASCII words split at case changes and letter/digit borders, lowercased, each
// kept once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::discovery {

// "readFile2JSONValue_read x" gives read, file, 2, json, value, x. Every non-ASCII character is
// a separator, so a text of only Chinese characters gives nothing.
std::vector<std::string> discovery_tokenize(std::string_view text);
// An absent text gives no tokens.
std::vector<std::string> opt_tokenize(const std::optional<std::string>& text);

}  // namespace tevra::discovery
