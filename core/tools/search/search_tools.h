// The search tools the model finds code with: grep, glob, list_dir and search_and_read, all
// read-only and under the repository-search guard. The registries take them from
// make_search_tools in place of their placeholders.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "core/tools/tool.h"

namespace tevra::tools {

struct SearchToolsOptions {
  // The working folder the input summaries shorten paths against; empty shows paths as given.
  std::function<std::filesystem::path()> working_dir;
  // Worker threads of a content search beside the calling one; none chooses by the machine's
  // cores, 0 searches on the calling thread alone.
  std::optional<std::size_t> search_threads;
  // What the hits of the files a content search scans ahead of its walk may hold together; none
  // takes ScanOptions' own bound.
  std::optional<std::size_t> scan_ahead_bytes;
};

ToolHandle make_grep_tool(const SearchToolsOptions& options = {});
ToolHandle make_glob_tool(const SearchToolsOptions& options = {});
ToolHandle make_list_dir_tool(const SearchToolsOptions& options = {});
ToolHandle make_search_and_read_tool(const SearchToolsOptions& options = {});

// All four, in that order.
std::vector<ToolHandle> make_search_tools(const SearchToolsOptions& options = {});

// "… [line truncated, {k} of {len} bytes shown]" after the first k bytes (k on a character
// boundary) when the line is longer than `max_bytes`.
std::string clip_match_line(std::string_view line, std::size_t max_bytes);

}  // namespace tevra::tools
