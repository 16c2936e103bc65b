// What a rule pattern is matched against for one tool call: the shell command, the file path
// (resolved and made relative to the working folder), the glob pattern, or a summary of the
// input. Used by rule evaluation and the hook runner's `if` test.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tevra::permissions {

// The path as the file tools will open it ("~" expanded, joined onto the working folder,
// "." and ".." resolved), then written relative to the working folder when it lies inside it
// ("." for the folder itself); a path outside stays absolute. The empty text stays empty.
std::string relative_to_working_dir(std::string_view path, std::string_view working_dir);

// True for the tools that write one file named by `file_path` (or `path`).
bool is_write_tool(std::string_view tool_name);

// The subject of a call. For `read_files` this is the first file's; use
// permission_subjects_of_call to judge every file.
std::string permission_subject_of_call(std::string_view tool_name, const nlohmann::json& input,
                                       std::string_view working_dir);

// Every subject of a call: one per file of `read_files`, one for every other tool.
std::vector<std::string> permission_subjects_of_call(std::string_view tool_name,
                                                     const nlohmann::json& input,
                                                     std::string_view working_dir);

}  // namespace tevra::permissions
