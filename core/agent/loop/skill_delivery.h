// Delivering the skill instructions a request owes the model: the turn driver's step before every
// request that keeps one block per skill in the conversation's tail, keeps all blocks within the
// 100,000-character budget (newest first) and hands back the pending loads to add.
#pragma once

#include <cstddef>
#include <vector>

#include "core/provider/message.h"
#include "core/skills/loaded_skills.h"

namespace tevra::agent::loop {

// Looks at the messages from `tail_from` on: every skill block but the newest of its skill, and
// every block past the budget left by the pending loads, becomes the dropped-skill marker; the
// loaded names become the skills whose block stays. Takes the pending list whole and returns the
// loads to add, oldest first, as (name, rendered block), their names already added; none for a
// skill whose block is still in the tail.
std::vector<skills::SkillPair> take_skill_instructions(std::vector<provider::Message>& history, std::size_t tail_from,
                                                       skills::LoadedSkills& loaded);

}  // namespace tevra::agent::loop
