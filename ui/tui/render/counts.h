// Short counts and list offsets the blocks and pickers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tevra::tui {

// Below 1000 the number; else thousands or millions with one decimal, trailing zeros and point
// removed, then "k" or "M" (12345 → 12.3k, 120000 → 120k).
std::string compact_count(std::uint64_t n);

// Keeps the selected row of a list inside `rows` visible rows: an empty list puts both at 0;
// then the offset follows the selection and stays within max(count - rows, 0). Returns
// count - max(rows, 1).
std::int64_t clamp_list_offset(std::size_t& selected, std::size_t& offset, std::size_t count, std::size_t rows);

}  // namespace tevra::tui
