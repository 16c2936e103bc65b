// Keyword search over discoverable entries: query terms, scoring, ranking and the cut, plus the
// always-on skill allow-list. Pure functions over parallel lists of entries and their tokens, so
// the registry decides how tokens are cached and the tests need no registry.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.h"

namespace tevra::discovery {

inline constexpr std::string_view kKindBuiltin = "builtin";
inline constexpr std::string_view kKindMcp = "mcp";
inline constexpr std::string_view kKindSkill = "skill";

// One entry as the ranking sees it.
struct SearchEntry {
  std::string name;
  std::string description;
  std::string_view kind;  // one of the three labels above
};

// The tokens of one entry, parallel to the entry list.
struct EntryTokens {
  std::vector<std::string> name;
  std::vector<std::string> keywords;
  std::vector<std::string> description;
};

// The always-on skills of the discovery settings: exact names and name prefixes.
struct SkillAllowList {
  std::set<std::string, std::less<>> names;
  std::vector<std::string> prefixes;
};
SkillAllowList skill_allow_list_from(const config::DiscoveryConfig& config);

struct DiscoveryQuery {
  std::vector<std::string> must;      // lowercased, all required
  std::vector<std::string> must_not;  // lowercased, any excludes (also a kind label)
  std::vector<std::string> terms;     // scoring terms: must, then the plain terms
  SkillAllowList allow;
  std::size_t limit = 8;
};

// One ranked row handed back: the description already cut for display.
struct DiscoveryHit {
  std::string name;
  std::string description;
  std::string kind;
  bool operator==(const DiscoveryHit&) const = default;
};

// Scores every entry (only the first min(entries, tokens) positions), sorts stably by score
// descending, always-on skills first, then name by bytes, and keeps the first `limit` rows.
std::vector<DiscoveryHit> discovery_search_rank(const DiscoveryQuery& query, const std::vector<SearchEntry>& entries,
                                                const std::vector<EntryTokens>& tokens);

// True when the name, or the part after its first ":", is an allowed name or starts with an
// allowed prefix.
bool name_matches_allow_list(const SkillAllowList& allow, std::string_view name);

// At most 80 characters unchanged; longer becomes the first 77 characters and "...".
std::string truncate_description_80(std::string_view text);

}  // namespace tevra::discovery
