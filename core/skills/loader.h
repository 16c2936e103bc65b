// Finding and loading skills: the five skill roots in priority order, the candidates of one root
// (folders holding SKILL.md and loose markdown files), and the registry built from all roots
// and the plugins' skills, where the first claim of a name wins. The plugin loader and skill
// installation find skills with discover_skill_dirs too.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/skills/registry.h"

namespace tevra::skills {

namespace fs = std::filesystem;

// `<managed>/skills` when a managed folder is given, then `<project>/.pavix/skills`,
// `<project>/.agents/skills`, `<home>/.pavix/skills`, `<home>/.agents/skills`.
std::vector<fs::path> skill_roots(const fs::path& project, const fs::path& home,
                                  const std::optional<fs::path>& managed_dir);

struct DiscoveredSkillFile {
  std::string name;  // the folder's name, or the loose file's stem
  fs::path path;     // `<root>/<folder>/SKILL.md`, or the loose file
  bool operator==(const DiscoveredSkillFile&) const = default;
};

// The root's candidates by name (byte order, stable): folders holding a regular SKILL.md, and
// regular "*.md" files not named SKILL.md in any case whose stem no folder candidate has. One
// level only; empty when the root cannot be listed.
std::vector<DiscoveredSkillFile> discover_skill_dirs(const fs::path& root);

// "brix-im", or a name whose part after the first ':' is "brix-im".
bool is_excluded_skill_name(std::string_view name);

// The registry of the roots' skills, then the plugin skills (already named "plugin:name", in the
// plugin loader's order). The first `exempt_roots` roots ignore `disabled_names`; plugin skills
// never do. Never fails: problems become the registry's warnings.
SkillRegistry load_skills(std::span<const fs::path> roots, std::span<const std::string> disabled_names,
                          std::size_t exempt_roots, std::vector<Skill> plugin_skills);

}  // namespace tevra::skills
