// Skills the model loaded in this session, kept right across a compaction (which replaces the
// messages that carried their instructions) and a resume (which starts with nothing remembered).
// The turn driver, the /compact command and start-up use these.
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

namespace tevra::compaction {

using SkillPair = std::pair<std::string, std::string>;  // (name, body)

inline constexpr std::string_view kSkillBlockPreamble =
    "The following skill was loaded earlier in this task; treat its instructions as if the user pasted them. They "
    "remain in effect.\n\n";
inline constexpr std::size_t kSkillBodyCapChars = 20000;
inline constexpr std::size_t kReinjectBudgetChars = 100000;

// The "<system-reminder>" block wrapping a skill's instructions, tags inside the body defused and
// the body capped at 20,000 characters.
std::string render_skill_instructions_block(std::string_view name, std::string_view body);
std::size_t skill_instructions_block_chars(std::string_view name, std::string_view body);
bool is_skill_instructions_block(std::string_view text);
// (name, body without the preamble), or none when the text is not such a block.
std::optional<SkillPair> parse_skill_instructions_block(std::string_view text);

// The three shared collections, each behind its own lock (never two held at once).
struct LoadedSkills {
  std::mutex loaded_mu;
  std::vector<SkillPair> loaded;  // most recently loaded last, one pair per name
  std::mutex names_mu;
  std::set<std::string> names;
  std::mutex pending_mu;
  std::vector<SkillPair> pending;  // re-injections for the next request, oldest first
};

// Recovers the loaded skills from the conversation's skill-instructions blocks.
void rebuild_loaded_skills(std::span<const provider::Message> history, LoadedSkills& skills);
// Schedules the most recent skills, within the 100,000-character budget (the newest always), to
// be attached again.
void reinject_recent_skills(LoadedSkills& skills);

}  // namespace tevra::compaction
