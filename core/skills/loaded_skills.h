// Skills the model loaded into this agent's conversation: the skill-instructions block that
// carries a skill's text into the conversation, its parser, and the three shared collections the
// skill tool, the turn driver, compaction and resume keep them in. One LoadedSkills per agent.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/provider/message.h"

namespace tevra::skills {

using SkillPair = std::pair<std::string, std::string>;  // (name, rendered skill text)

inline constexpr std::string_view kSkillBlockPreamble =
    "The following skill was loaded earlier in this task; treat its instructions as if the user pasted them. They "
    "remain in effect.\n\n";
inline constexpr std::size_t kSkillBodyCapChars = 20000;
// What the skill-instructions blocks of one conversation may take together.
inline constexpr std::size_t kSkillBlocksBudgetChars = 100000;

// The "<system-reminder>" block wrapping a skill's text, tags inside the text defused and the
// text capped at 20,000 characters.
std::string render_skill_instructions_block(std::string_view name, std::string_view text);
std::size_t skill_instructions_block_chars(std::string_view name, std::string_view text);
bool is_skill_instructions_block(std::string_view text);
// (name, text without the preamble), or none when the text is not such a block.
std::optional<SkillPair> parse_skill_instructions_block(std::string_view text);

// An ordered pair list behind its own lock.
struct SkillPairList {
  mutable std::mutex mu;
  std::vector<SkillPair> pairs;  // guarded by mu

  std::vector<SkillPair> copy() const {
    std::lock_guard lock(mu);
    return pairs;
  }
  std::vector<SkillPair> take() {
    std::lock_guard lock(mu);
    return std::exchange(pairs, {});
  }
};

// Replaces every pair of the same name by `pair`, appended at the end.
void tool_ctx_upsert_by_name(SkillPairList& list, SkillPair pair);

// The three collections, each behind its own lock; nobody holds two at once.
struct LoadedSkills {
  SkillPairList loaded;  // one pair per name, most recently loaded last
  mutable std::mutex names_mu;
  std::set<std::string, std::less<>> names;  // guarded by names_mu: skills whose block is in the conversation
  SkillPairList pending;                     // loads the next request delivers, oldest first

  bool name_loaded(std::string_view name) const {
    std::lock_guard lock(names_mu);
    return names.contains(name);
  }
  void set_names(std::set<std::string, std::less<>> fresh) {
    std::lock_guard lock(names_mu);
    names = std::move(fresh);
  }
};

// Empties the loaded list and names, then records every skill block of the conversation.
void rebuild_loaded_skills(std::span<const provider::Message> history, LoadedSkills& skills);
// Schedules the most recent skills, within the 100,000-character budget (the newest always), to
// be delivered again after a compaction.
void reinject_recent_skills(LoadedSkills& skills);
// A conversation that starts over (a clear): nothing loaded, nothing pending.
void forget_loaded_skills(LoadedSkills& skills);

}  // namespace tevra::skills
