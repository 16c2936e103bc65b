// The text through which a skill reaches the model: its base folder, its body and the list of
// reference files beside it; and two small text routines other areas use too. The skill tool,
// the skill slash commands and the fork sub-agent's prompt are rendered here.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/skills/registry.h"

namespace tevra::skills {

// "Base directory for this skill: {folder}\n\n{body}", then the reference-file list when the
// folder's `references` holds any regular file; the body alone when the path has no folder.
std::string render_skill_body(const Skill& skill);

// The regular files under `folder` (a skill's `references`), at any depth, skipping entries whose
// name begins with ".", following links that stay inside the skill's own folder (`folder`'s
// parent, where links lead) and entering no folder twice; ordered by path, component by
// component. A file or folder that leads out of the skill's folder is skipped with a warning
// (logged under tevra::skills, and added to `skipped` when given).
std::vector<std::filesystem::path> collect_reference_files(const std::filesystem::path& folder,
                                                           std::vector<std::string>* skipped = nullptr);

// The text when it has at most `n` characters, else its first `n` characters and "…".
std::string truncate_chars_with_ellipsis(std::string_view text, std::size_t n);

// `path` relative to `base` when it lies under it with something left over; else `path` whole.
std::string relative_path_string(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace tevra::skills
