/*
 * Decides which skill blocks stay in the tail of the history and which pending loads join it. A
 * first pass over the tail finds the newest block of each skill and drops older ones; the pending
 * pairs are then reduced to one per skill and rendered. Their size is taken from the budget first,
 * and the tail's blocks share what is left, newest first. The loaded names are updated to match.
 */
#include "core/agent/loop/skill_delivery.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>

#include "core/base/saturating.h"
#include "core/base/utf8.h"
#include "core/prompt/reminders.h"

namespace tevra::agent::loop {

namespace {

// `text` points into the history, so no message or content block may be added or removed while
// these exist; dropping a block only rewrites its text in place.
struct TailBlock {
  provider::block::Text* text;
  std::string name;
};

void drop_block(TailBlock& block) { block.text->text = prompt::skill_dropped_marker(block.name); }

}  // namespace

std::vector<skills::SkillPair> take_skill_instructions(std::vector<provider::Message>& history, std::size_t tail_from,
                                                       skills::LoadedSkills& loaded) {
  // The tail's blocks in history order; a skill met again drops its older block.
  std::vector<TailBlock> blocks;
  // Skill name to the index in `blocks` of its newest block.
  std::map<std::string, std::size_t, std::less<>> newest;
  for (std::size_t i = std::min(tail_from, history.size()); i < history.size(); ++i) {
    for (auto& b : history[i].content) {
      auto* t = std::get_if<provider::block::Text>(&b);
      if (t == nullptr) continue;
      auto parsed = skills::parse_skill_instructions_block(t->text);
      if (!parsed) continue;
      if (auto it = newest.find(parsed->first); it != newest.end()) {
        drop_block(blocks[it->second]);
        it->second = blocks.size();
      } else {
        newest.emplace(parsed->first, blocks.size());
      }
      blocks.push_back({t, std::move(parsed->first)});
    }
  }
  std::set<std::string, std::less<>> names;
  for (const auto& [name, at] : newest) names.insert(name);
  // Set before the early returns below, which skip the budget pass: with nothing to add, no block
  // is dropped for size.
  loaded.set_names(names);

  std::vector<skills::SkillPair> pending = loaded.pending.take();
  if (pending.empty()) return {};
  // The newest pair of each skill, in list order, unless its block is still in the tail.
  std::vector<skills::SkillPair> kept;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const std::string& name = pending[i].first;
    // Only later pairs are compared, so a pair already moved out is never read.
    const bool newer_follows = std::any_of(pending.begin() + static_cast<std::ptrdiff_t>(i) + 1, pending.end(),
                                           [&](const skills::SkillPair& p) { return p.first == name; });
    if (!newer_follows && !newest.contains(name)) kept.push_back(std::move(pending[i]));
  }
  if (kept.empty()) return {};

  std::vector<skills::SkillPair> out;
  std::size_t owed = 0;
  for (auto& [name, text] : kept) {
    std::string block = skills::render_skill_instructions_block(name, text);
    owed = base::saturating_add(owed, base::utf8_count(block));
    out.emplace_back(name, std::move(block));
  }
  // The check keeps the unsigned subtraction from wrapping when the pending loads alone exceed the
  // budget.
  const std::size_t left = owed > skills::kSkillBlocksBudgetChars ? 0 : skills::kSkillBlocksBudgetChars - owed;
  std::size_t total = 0;
  bool over = false;
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    // Skipping also protects the name: erasing it for an old duplicate would lose the newer block
    // that stays.
    if (newest.at(it->name) != static_cast<std::size_t>(&*it - blocks.data())) continue;  // already a marker
    if (!over) {
      total = base::saturating_add(total, base::utf8_count(it->text->text));
      over = total > left;
    }
    // Once over, every older block goes, even one small enough to fit.
    if (over) {
      drop_block(*it);
      names.erase(it->name);
    }
  }
  for (const auto& [name, block] : out) names.insert(name);
  loaded.set_names(std::move(names));
  return out;
}

}  // namespace tevra::agent::loop
