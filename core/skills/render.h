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

// The regular files under `folder`, at any depth, skipping entries whose name begins with ".",
// following links and entering no folder twice; ordered by path, component by component.
std::vector<std::filesystem::path> collect_reference_files(const std::filesystem::path& folder);

// The text when it has at most `n` characters, else its first `n` characters and "…".
std::string truncate_chars_with_ellipsis(std::string_view text, std::size_t n);

// `path` relative to `base` when it lies under it with something left over; else `path` whole.
std::string relative_path_string(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace tevra::skills
