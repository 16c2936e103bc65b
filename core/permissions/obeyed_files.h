// The places pavix obeys beyond the settings folders' own files (protected_files.h): the programs
// and scripts that the hook commands of the settings layers name, every enabled plugin's folder
// with the paths its manifest names, and the folders skills and agent definitions are loaded
// from. protected_place, the shell tools' watch and the record of fingerprints (obeyed_record.h)
// read them from here, so each takes the same list.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::permissions {

// What the session's start took beyond what the files say: its working folders, and the plugin
// folders and manifest paths the loader reads that no state file names (`--plugin-dir`, the
// managed plugins, paths a manifest declares outside its folder). Set by the start-up before
// anything of them takes effect; without it the process's working folder is the project.
struct ObeyedSources {
  std::vector<std::filesystem::path> projects;
  std::vector<std::filesystem::path> plugin_places;
};
void set_obeyed_sources(ObeyedSources sources);

// The places for `project_dirs` (empty: obeyed_projects()), absolute, each once; a folder stands
// for everything below it: the scripts the hook commands of the user, managed and project layers
// name, the folders of the enabled plugins (of the settings folders' state files and of the
// sources set) and the places their manifests name, the skill and agent-definition folders of the
// projects, the home and the managed folder.
std::vector<std::filesystem::path> obeyed_places(std::span<const std::filesystem::path> project_dirs = {});

// Whether `path` (absolute, normalised) is one of obeyed_places(), lies below one, or is a folder
// on the way to one below the project, home or settings folder it belongs to (moving that folder
// moves the place).
bool obeyed_place_covers(std::string_view path);

// The files a hook command runs as its program or script, relative ones resolved against `cwd`:
// a program named by a path (`.pavix/hooks/guard.sh`, `~/bin/x`), the script an interpreter is
// given (`sh x.sh`, `python3 x.py`, `node x.js`), a file sourced (`. x.sh`), within `sh -c`
// payloads and after `cd`. Words whose value only the run knows (`$DIR/x.sh`) name nothing.
std::vector<std::filesystem::path> hook_command_scripts(std::string_view command, const std::filesystem::path& cwd,
                                                        const std::filesystem::path& home);

}  // namespace tevra::permissions
