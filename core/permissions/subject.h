// What a rule pattern is matched against for one tool call: the shell command, the file path
// (resolved and made relative to the working folder), the glob pattern, or a summary of the
// input. Used by rule evaluation and the hook runner's `if` test.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tevra::permissions {

// The path as the file tools will open it ("~" expanded, joined onto the working folder,
// "." and ".." resolved), then written relative to the working folder when it lies inside it
// ("." for the folder itself); a path outside stays absolute. The empty text stays empty.
std::string relative_to_working_dir(std::string_view path, std::string_view working_dir);

// The subject of a call. For `read_files` this is the first file's; use
// permission_subjects_of_call to judge every file.
std::string permission_subject_of_call(std::string_view tool_name, const nlohmann::json& input,
                                       std::string_view working_dir);

// Every subject of a call: one per file of `read_files`, one for every other tool.
std::vector<std::string> permission_subjects_of_call(std::string_view tool_name, const nlohmann::json& input,
                                                     std::string_view working_dir);

// The path a link leads to: `path` (absolute) with every link along it followed, a link whose
// target does not exist included, so a dangling link gives the path a write through it would
// create. Parts that do not exist are taken as written; "." and ".." are resolved as met.
// Touches the disk (it reads links); a loop of links stops after 40 hops.
std::string resolve_link_target(std::string_view path);

// What path rules are matched against for one path a tool names: the path made relative to the
// working folder (as relative_to_working_dir), the whole path, then, when links lead elsewhere,
// the place they lead to, made relative to the working folder in the same way and whole. In a
// worktree pavix made, each also relative to the project it works for. Touches the disk.
std::vector<std::string> path_subject_forms(std::string_view path, std::string_view working_dir);

// Every subject of a call with the forms deny and ask rules and hook conditions see: the written
// form first, then where links lead (path tools). A write tool's input that names two different
// paths under `path` and `file_path` has both in its forms.
std::vector<std::vector<std::string>> permission_subject_forms_of_call(std::string_view tool_name,
                                                                       const nlohmann::json& input,
                                                                       std::string_view working_dir);

// The error for a file tool's input that names two different paths under `path` and
// `file_path` (at the top or in an entry of `files`), which a tool would read one way and the
// rules another; nullopt when the input is fine or the tool takes no path.
std::optional<std::string> path_key_conflict(std::string_view tool_name, const nlohmann::json& input);

// For a tool that takes a command line, paths or a URL (run_bash, the file and search tools,
// describe_image, web_fetch): what in `input` the checks cannot read the way the tool reads it,
// or nullopt when the command and every path the tool may open are text members the checks see. The tools read their input by key or by
// position, so an input that is not an object (a positional array), a path member that is not a
// text, an entry of `read_files` that is not an object with a text `path`, or a write tool's
// input with no target path at all, is one the rules, hook conditions and sensitive-place checks
// would judge as naming nothing while the tool opens a path. Such a call is taken at its worst.
std::optional<std::string> unread_call_input(std::string_view tool_name, const nlohmann::json& input);

}  // namespace tevra::permissions
