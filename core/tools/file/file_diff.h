// The change record the write and edit tools send to the front end after each write: change
// kind, line statistics and hunks of a unified diff with three lines of context. The diff is our
// own Myers diff in linear space (common head and tail trimmed first), so two 1 MiB sides cost
// memory in proportion to their size, never to their product.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/events.h"

namespace tevra::tools {

inline constexpr std::uint64_t kDiffMaxSideBytes = 1'048'576;
inline constexpr std::uint64_t kDiffMaxHunkLines = 500;
inline constexpr std::size_t kDiffRawUnifiedBytes = 8192;

enum class DiffOp : std::uint8_t { kEqual, kDelete, kInsert };
struct DiffEdit {
  DiffOp op = DiffOp::kEqual;
  std::size_t old_index = 0;  // kEqual, kDelete
  std::size_t new_index = 0;  // kEqual, kInsert
};

// The line-level edit script turning `a` into `b` (shortest, by Myers), in order.
std::vector<DiffEdit> myers_line_diff(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);

// Lines split after each "\n", the terminator kept; a last line without one is a line too.
std::vector<std::string_view> split_lines_keep_ends(std::string_view text);

// The unified diff of two texts with 3 lines of context and headers "a/{name}" and "b/{name}";
// "" when they are equal.
std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view name);

// The whole record for two contents (absent = the file did not exist); none when nothing changed.
// The contents are only looked at: a large file is never copied for its diff.
std::optional<protocol::FileDiff> file_diff_from_contents(std::optional<std::string_view> old_bytes,
                                                          std::optional<std::string_view> new_bytes,
                                                          std::string_view display_path, std::string_view tool_call_id);

}  // namespace tevra::tools
