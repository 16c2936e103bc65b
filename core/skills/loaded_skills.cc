/*
 * Wraps a skill's text in a tagged reminder block, reads such blocks back, and keeps the agent's
 * lists in step with the conversation. Rebuilding parses the blocks found in the history into the
 * loaded list and the names; reinjecting renders loaded skills again to measure them and queues
 * those that fit as pending. Locks are taken one after another and never nested.
 */
#include "core/skills/loaded_skills.h"

#include <algorithm>
#include <limits>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/skills/render.h"

namespace tevra::skills {

namespace {

// The prefix test and the `name="` search of the parser rely on this exact text, so they must
// change together.
constexpr std::string_view kOpening = "<system-reminder>\n<skill-instructions name=\"";
constexpr std::string_view kSkillClose = "</skill-instructions>";
constexpr std::string_view kReminderClose = "</system-reminder>";
constexpr std::string_view kClosing = "\n</skill-instructions>\n</system-reminder>";
constexpr std::string_view kTruncated = "\n[skill body truncated at 5K-token cap; re-invoke not needed]";

// Counts matches that do not overlap. The needle must not be empty, or the position would stop
// advancing.
std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

}  // namespace

std::string render_skill_instructions_block(std::string_view name, std::string_view text) {
  std::string safe(text);
  // A zero-width space after "<" breaks a closing tag inside the text, so the block keeps exactly
  // one of each and the parser accepts it.
  if (safe.find(kSkillClose) != std::string::npos || safe.find(kReminderClose) != std::string::npos) {
    safe = base::replace_all(safe, kSkillClose, "<\u200b/skill-instructions>");
    safe = base::replace_all(safe, kReminderClose, "<\u200b/system-reminder>");
  }
  // The cap comes after defusing because each defused tag adds one character. The ellipsis and the
  // note are added on top of the 20,000.
  if (base::utf8_count(safe) > kSkillBodyCapChars) {
    safe = truncate_chars_with_ellipsis(safe, kSkillBodyCapChars) + std::string(kTruncated);
  }
  std::string out;
  out.reserve(kOpening.size() + name.size() + kSkillBlockPreamble.size() + safe.size() + kClosing.size() + 3);
  out += kOpening;
  out += name;
  out += "\">\n";
  out += kSkillBlockPreamble;
  out += safe;
  out += kClosing;
  return out;
}

// Measures the finished block, so defusing, cap and wrapper all count; the unit is characters, not
// bytes.
std::size_t skill_instructions_block_chars(std::string_view name, std::string_view text) {
  return base::utf8_count(render_skill_instructions_block(name, text));
}

bool is_skill_instructions_block(std::string_view text) {
  return text.starts_with("<system-reminder>\n<skill-instructions");
}

std::optional<SkillPair> parse_skill_instructions_block(std::string_view text) {
  if (!is_skill_instructions_block(text)) return std::nullopt;
  // A second closing tag of either kind makes the end of the text ambiguous, so such a block is
  // refused.
  if (count_of(text, kSkillClose) != 1 || count_of(text, kReminderClose) != 1) return std::nullopt;
  const std::size_t name_at = text.find("name=\"");
  if (name_at == std::string_view::npos) return std::nullopt;
  const std::size_t name_begin = name_at + 6;
  const std::size_t name_end = text.find('"', name_begin);
  if (name_end == std::string_view::npos || name_end == name_begin) return std::nullopt;
  // Normally matches at name_end itself. With a quote inside the name, the name is cut there but
  // the text still starts after the real end of the tag.
  const std::size_t open_end = text.find("\">\n", name_end);
  if (open_end == std::string_view::npos) return std::nullopt;
  std::string_view content = text.substr(open_end + 3);
  // The newline belongs to the closing part, so it is left out of the text; a newline that ends
  // the skill's own text stays.
  const std::size_t close = content.find("\n</skill-instructions>");
  if (close == std::string_view::npos) return std::nullopt;
  content = content.substr(0, close);
  if (content.starts_with(kSkillBlockPreamble)) content.remove_prefix(kSkillBlockPreamble.size());
  return SkillPair{std::string(text.substr(name_begin, name_end - name_begin)), std::string(content)};
}

void tool_ctx_upsert_by_name(SkillPairList& list, SkillPair pair) {
  std::lock_guard lock(list.mu);
  // Erasing before appending moves a reloaded skill to the end, which keeps the list ordered by
  // latest load.
  std::erase_if(list.pairs, [&](const SkillPair& p) { return p.first == pair.first; });
  list.pairs.push_back(std::move(pair));
}

void rebuild_loaded_skills(std::span<const provider::Message> history, LoadedSkills& skills) {
  (void)skills.loaded.take();
  skills.set_names({});
  for (const auto& m : history) {
    for (const auto& b : m.content) {
      const auto* t = std::get_if<provider::block::Text>(&b);
      if (t == nullptr) continue;
      auto pair = parse_skill_instructions_block(t->text);
      if (!pair) continue;
      // Copied first, because the pair is moved into the list on the next line.
      std::string name = pair->first;
      tool_ctx_upsert_by_name(skills.loaded, std::move(*pair));
      std::lock_guard lock(skills.names_mu);
      skills.names.insert(std::move(name));
    }
  }
}

void reinject_recent_skills(LoadedSkills& skills) {
  const std::vector<SkillPair> loaded = skills.loaded.copy();
  std::vector<SkillPair> taken;
  std::size_t total = 0;
  for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) {
    const std::size_t chars = skill_instructions_block_chars(it->first, it->second);
    // Saturates instead of wrapping, so an overflowing sum still reads as over budget.
    const std::size_t next = total > std::numeric_limits<std::size_t>::max() - chars
                                 ? std::numeric_limits<std::size_t>::max()
                                 : total + chars;
    // Stops at the first block that does not fit rather than trying older, smaller ones. Five
    // blocks of 19,217 characters make 96,085; a sixth would make 115,302.
    if (!taken.empty() && next > kSkillBlocksBudgetChars) break;
    total = next;
    taken.push_back(*it);
  }
  // Collected newest first, but pending is kept oldest first. The upsert also replaces an older
  // pending text of the same name.
  std::reverse(taken.begin(), taken.end());
  for (auto& p : taken) tool_ctx_upsert_by_name(skills.pending, std::move(p));
}

// Unlike a rebuild, this drops pending loads as well.
void forget_loaded_skills(LoadedSkills& skills) {
  (void)skills.loaded.take();
  skills.set_names({});
  (void)skills.pending.take();
}

}  // namespace tevra::skills
