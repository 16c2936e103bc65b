// The files that say what the model may do (the permission rules and hooks of settings.json and
// settings.local.json, the servers of mcp.json and the plugins' state, config.toml, the folder
// trust store, secrets.env, whose variables every command gets, and the places of obeyed_files.h:
// the scripts the hooks run, the plugins' folders, skill and agent definitions), and the user's
// keys beside them. Only the user changes the first and no tool touches the second. A file is what it is
// under any name: another name of one of them (a hard link) is that file. Used by the tool-call
// dispatcher, the shell analysis and the shell tools' watch over the files while a command runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::permissions {

// The folders whose rule files are guarded: the user's settings folders (path_check.h,
// user_settings_folders) and the managed folder PAVIX_MANAGED_DIR names, normalised as written
// and, when different, where links lead. Read from the environment on every call.
std::vector<std::string> rule_file_folders();

// What a place is to the protected files, worst first.
enum class ProtectedPlace : std::uint8_t {
  kNone = 0,
  kSettings = 1,  // in a user settings folder (not a rule or key file): private to the model
  kRuleFile = 2,  // a rule file, or a folder that holds rule files without leaving protected ground
  kKeyFile = 3,   // secrets.env, config.toml or .credentials.json (or its lock) of a settings folder
};

// Where `path` (absolute) lies, judged as written ("." and ".." applied) and where every link on
// its way leads; the worse of the two. Names compare ignoring ASCII case. Rule files are, in each
// folder of rule_file_folders(): settings.json, settings.local.json, mcp.json, config.toml,
// trusted_folders.json, everything under plugins/ and projects/*/mcp.json; and in any folder
// named `.pavix` (a project's): settings.json, settings.local.json and mcp.json. The folders
// themselves (a settings folder, its plugins/ and projects/, a project's `.pavix`) count as rule
// files too: moving or removing one changes the rules as much. A file that is a key file or a
// settings folder's rule file under another name (a hard link to it) is that file. The places of
// obeyed_files.h (the scripts hooks run, the plugins' folders, skill and agent definitions) are
// rule files too.
ProtectedPlace protected_place(std::string_view path);

// What a rule file at `path` (absolute) is to pavix and who changes it, as a refusal says it of
// the file: "holds the user's permission rules and hooks, which only the user changes"
// (settings.json, settings.local.json), "names the user's MCP servers ..." (mcp.json), "records
// the folders the user trusts ...", "records the plugins the user installed and enabled ..."
// (plugins/config.json of a settings folder), "is pavix's record of what the files it obeys held
// ...; only pavix writes it" (obeyed_files.json of a settings folder), "belongs to a plugin the
// user enabled ...", "defines a skill pavix loads ...", "defines an agent pavix loads ...", "holds
// files that say what the model may do ..." (a folder of them), "is a script the user's hooks run
// ..." (the rest). Another name (a hard link) of a settings folder's rule file: "is another name
// (a hard link) of `<file>`, a file that " and that file's.
std::string rule_file_role(std::string_view path);

// As protected_place, for a text found inside inline code or another word that is no path of its
// own: also any text whose last components are `.pavix` and a key or rule file name, wherever the
// text puts them (the code may prefix the home folder itself).
ProtectedPlace protected_place_in_code(std::string_view text);

// Whether a user settings folder is `folder` (absolute) or lies below it: a walk from there
// reaches its files, the keys among them. So does one that meets another name of a key file (a
// hard link to it, looked for only while a key file has one; a folder too large to look through
// counts). `skipping_hidden`: the walk leaves out names that start with "." below `folder`, so
// only what it reaches without one counts.
bool holds_settings_folder(std::string_view folder, bool skipping_hidden = false);

// The files the shell tools watch while a command runs, for the project folders given (the
// session's working folder and the folder its tools work in): the home's secrets.env, the rule
// files of every folder of rule_file_folders() (plugins/ by its state file), the local MCP
// layer's files of those projects, each project's `.pavix` rule files, and the places of
// obeyed_places (a folder among them is watched as a tree). Absolute, each once.
std::vector<std::filesystem::path> guarded_rule_files(std::span<const std::filesystem::path> project_dirs);

// The guarded files at or below `place` (absolute), judged as protected_place judges: the
// files a command cleared for `place` may change.
std::vector<std::filesystem::path> guarded_rule_files_at(std::string_view place,
                                                         std::span<const std::filesystem::path> project_dirs);

}  // namespace tevra::permissions
