// Short one-line forms of texts for listings: white space folded, long texts cut by characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tevra::base {

// Every run of Unicode White_Space as one blank, none at either end.
std::string fold_white_space(std::string_view s);
// The text when it has at most `max_chars` characters (an invalid byte sequence counting as
// one), else its first `max_chars` characters and "...".
std::string truncate_with_ellipsis(std::string_view text, std::size_t max_chars);

}  // namespace tevra::base
