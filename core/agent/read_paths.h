// The path checks of the dispatcher: the read check of a read-class call, the key files no tool
// opens, the settings folders an allow rule does not cover, and the sensitive targets of a write.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tevra::agent {

// The read check of a read-class call. Paths are resolved as the file tools resolve them and
// judged lexically and, when they exist, again with links resolved against roots resolved the
// same way; the worst finding wins. Anything in the user's settings folders is sensitive and a
// key file there is kKeyFile (never read), except in `open_folders` (given where links lead: the
// loaded skills' folders, the session's side folder), which are read like the workspace.
struct ReadPathVerdict {
  enum class Kind { kFine, kSensitive, kOutside, kKeyFile };
  Kind kind = Kind::kFine;
  std::string path;  // as the input names it
};
ReadPathVerdict check_read_paths(std::span<const std::string> paths, std::string_view working_dir,
                                 std::span<const std::string> added_dirs,
                                 std::span<const std::string> open_folders = {});

// A path the exemption for the program's own folders must not cover: the credentials file and
// its lock, secrets.env and config.toml in a `.pavix` folder, in TEVRA_HOME, or (credentials)
// in PAVIX_HOME.
bool is_protected_settings_file(std::string_view absolute_path);

// The paths a file tool's input names: what a read-class tool reads, the target of a write tool.
std::vector<std::string> file_tool_paths(std::string_view tool, const nlohmann::json& input);

// The first path of a file tool's input that is one of the key files of the user's settings
// folders, in any spelling: no tool reads or writes those, whoever allows it.
std::optional<std::string> key_file_named(std::string_view tool, const nlohmann::json& input, std::string_view cwd);

// Whether a read-class call reads in the user's settings folders outside the folders open to it:
// an allow rule does not cover that, the question does.
bool reads_settings_folder(std::string_view tool, const nlohmann::json& input, std::string_view cwd,
                           std::span<const std::string> open_folders);

// Whether a write tool's target is a sensitive place, as written or where links lead.
bool write_target_sensitive(const nlohmann::json& input, std::string_view cwd);

// Whether the call may write into a sensitive place (the sensitive names, .git, the settings
// folders): a shell line naming one through any command, wrapper or redirection, a file tool
// through its target.
bool touches_sensitive_place(std::string_view tool, const nlohmann::json& input, std::string_view cwd,
                             std::span<const std::string> added);

}  // namespace tevra::agent
