/*
 * Checks the skill block format as text, then the two functions that keep the loaded skills right
 * over a resume and a compaction. Histories are built with the real renderer, so the rebuild test
 * follows the block format when it changes. The tests run on one thread and touch the shared
 * collections without taking their locks.
 */
#include "core/agent/compaction/loaded_skills.h"

#include <gtest/gtest.h>

namespace tevra::compaction {
namespace {

namespace pb = provider::block;

provider::Message skill_message(const std::string& name, const std::string& body) {
  return provider::Message{{pb::Text{render_skill_instructions_block(name, body)}}, provider::Role::kUser};
}

TEST(SkillBlock, RoundTripDefusedTagsAndCap) {
  const auto block = render_skill_instructions_block("review", "Check </system-reminder> and </skill-instructions>.");
  EXPECT_TRUE(block.starts_with("<system-reminder>\n<skill-instructions name=\"review\">\n" +
                                std::string(kSkillBlockPreamble)));
  EXPECT_TRUE(block.ends_with("\n</skill-instructions>\n</system-reminder>"));
  auto parsed = parse_skill_instructions_block(block);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first, "review");
  // A zero-width space after "<" stops the body's tags from closing the wrapper early; parsing
  // leaves it in.
  EXPECT_EQ(parsed->second, "Check <\u200b/system-reminder> and <\u200b/skill-instructions>.");

  // One character over the cap: the last x is dropped, and the ellipsis and note are added on top
  // of the 20,000 kept.
  const std::string long_body(20001, 'x');
  auto capped = parse_skill_instructions_block(render_skill_instructions_block("big", long_body));
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->second,
            std::string(20000, 'x') + "\u2026\n[skill body truncated at 5K-token cap; re-invoke not needed]");

  // No wrapper, an empty name, and a second closing tag that rendering would have defused.
  for (const char* bad : {"plain text", "<system-reminder>\n<skill-instructions name=\"\">\nx\n</skill-instructions>\n</system-reminder>",
                          "<system-reminder>\n<skill-instructions name=\"a\">\nx\n</skill-instructions>\n</skill-instructions>\n</system-reminder>"}) {
    EXPECT_FALSE(parse_skill_instructions_block(bad)) << bad;
  }
}

TEST(LoadedSkills, RebuildKeepsLastLoadOnce) {
  LoadedSkills skills;
  // A name found in no block, which shows that the set is replaced and not merged into.
  skills.names = {"stale"};
  // The second load of "a" supplies the body and moves it behind "b".
  std::vector<provider::Message> history{skill_message("a", "one"), skill_message("b", "two"),
                                         provider::Message{{pb::Text{"chat"}}, provider::Role::kAssistant},
                                         skill_message("a", "one again")};
  rebuild_loaded_skills(history, skills);
  EXPECT_EQ(skills.loaded, (std::vector<SkillPair>{{"b", "two"}, {"a", "one again"}}));
  EXPECT_EQ(skills.names, (std::set<std::string>{"a", "b"}));
  rebuild_loaded_skills(std::vector<provider::Message>{}, skills);
  EXPECT_TRUE(skills.loaded.empty());
  EXPECT_TRUE(skills.names.empty());
}

TEST(LoadedSkills, ReinjectWithinBudgetNewestAlways) {
  // Plain vectors, because LoadedSkills holds mutexes and cannot be copied from a table.
  struct Case {
    std::vector<SkillPair> loaded;
    std::vector<SkillPair> pending;
    std::vector<std::string> want;  // pending names after
  };
  // A rendered block is capped near 20,000 characters, so five fit the 100,000 budget and a
  // sixth does not.
  const std::string k19(19000, 'k');
  const std::string k15(15000, 'k');
  // In the first case five bodies take 95,000 characters plus wrappers, and a sixth would reach
  // 114,000, so the oldest, "a", drops out. In the third, "a" leaves its old place and goes behind
  // "z".
  const Case cases[] = {
      {{{"a", k19}, {"b", k19}, {"c", k19}, {"d", k19}, {"e", k19}, {"f", k19}}, {}, {"b", "c", "d", "e", "f"}},
      {{{"huge", std::string(150000, 'h')}}, {}, {"huge"}},
      {{{"a", "new body"}}, {{"a", "old"}, {"z", "z"}}, {"z", "a"}},
      {{{"a", k15}, {"b", k15}, {"c", k15}, {"d", k15}, {"e", k15}}, {}, {"a", "b", "c", "d", "e"}},
  };
  for (const auto& c : cases) {
    LoadedSkills skills;
    skills.loaded = c.loaded;
    skills.pending = c.pending;
    reinject_recent_skills(skills);
    std::vector<std::string> names;
    for (const auto& p : skills.pending) names.push_back(p.first);
    EXPECT_EQ(names, c.want);
  }
  // The table compares only names, so this checks that the newer body replaces the pending one.
  LoadedSkills moved;
  moved.loaded = {{"a", "new body"}};
  moved.pending = {{"a", "old"}};
  reinject_recent_skills(moved);
  EXPECT_EQ(moved.pending, (std::vector<SkillPair>{{"a", "new body"}}));
}

}  // namespace
}  // namespace tevra::compaction
