// The skills an agent can load: one read-only registry built at start-up from the skill roots
// and the plugins' skills, shared by the skill tool, the per-request skill listing, the slash
// commands that name a skill and the discovery registry.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/skills/front_matter.h"

namespace tevra::skills {

struct Skill {
  std::string name;  // the front matter's name; "plugin:name" for a plugin's skill
  std::string description;
  std::string body;
  std::filesystem::path path;  // the file it was read from; its folder is the skill's base folder
  std::optional<std::string> model;
  SkillContext context = SkillContext::kInline;
  std::optional<EffortSetting> effort;
  bool operator==(const Skill&) const = default;
};

struct SkillRegistry {
  std::vector<std::string> warnings;  // in the order they arose
  std::map<std::string, Skill, std::less<>> skills;
  // A plugin skill's bare name (after the first ':') to its full name; the first claim wins.
  std::map<std::string, std::string, std::less<>> aliases;
};

// The skill registered under exactly `name`, else the one its alias maps to, else null.
const Skill* registry_lookup_name_or_alias(const SkillRegistry& registry, std::string_view name);

}  // namespace tevra::skills
