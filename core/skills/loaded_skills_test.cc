/*
 * Checks the skill block in both directions and the bookkeeping built on it. The block tests
 * render and parse text with hostile tags, excess length and odd names; the list tests fill the
 * collections directly, run one operation and compare contents and order. Setting the fields
 * without their locks is fine here because each test uses a single thread.
 */
#include "core/skills/loaded_skills.h"

#include <gtest/gtest.h>

namespace tevra::skills {
namespace {

namespace pb = provider::block;

// Uses the real renderer, so the rebuild test reads blocks in the form the conversation carries.
provider::Message skill_message(const std::string& name, const std::string& body) {
  return provider::Message{{pb::Text{render_skill_instructions_block(name, body)}}, provider::Role::kUser};
}

TEST(SkillBlock, RoundTripDefusedTagsAndCap) {
  // The text contains both closing tags; left as they are, they would make the parser refuse the
  // block.
  const auto block = render_skill_instructions_block("review", "Check </system-reminder> and </skill-instructions>.");
  EXPECT_TRUE(block.starts_with("<system-reminder>\n<skill-instructions name=\"review\">\n" +
                                std::string(kSkillBlockPreamble)));
  EXPECT_TRUE(block.ends_with("\n</skill-instructions>\n</system-reminder>"));
  auto parsed = parse_skill_instructions_block(block);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first, "review");
  EXPECT_EQ(parsed->second, "Check <\u200b/system-reminder> and <\u200b/skill-instructions>.");

  // One character over the cap, the smallest length that triggers truncation.
  const std::string long_body(20001, 'x');
  auto capped = parse_skill_instructions_block(render_skill_instructions_block("big", long_body));
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->second,
            std::string(20000, 'x') + "\u2026\n[skill body truncated at 5K-token cap; re-invoke not needed]");

  // In turn: no opening tag, an empty name, and a skill closing tag that appears twice.
  for (
      const char* bad :
      {"plain text", "<system-reminder>\n<skill-instructions name=\"\">\nx\n</skill-instructions>\n</system-reminder>",
       "<system-reminder>\n<skill-instructions name=\"a\">\nx\n</skill-instructions>\n</skill-instructions>\n</system-reminder>"}) {
    EXPECT_FALSE(parse_skill_instructions_block(bad)) << bad;
  }
}

TEST(LoadedSkills, RebuildKeepsLastLoadOnce) {
  LoadedSkills skills;
  // Leftovers that appear nowhere in the history, to show that a rebuild starts from empty
  // collections.
  skills.names = {"stale"};
  skills.loaded.pairs = {{"stale", "x"}};
  // "a" is loaded twice with "b" between, so its later text must win and its place must move
  // behind "b".
  std::vector<provider::Message> history{skill_message("a", "one"), skill_message("b", "two"),
                                         provider::Message{{pb::Text{"chat"}}, provider::Role::kAssistant},
                                         skill_message("a", "one again")};
  rebuild_loaded_skills(history, skills);
  EXPECT_EQ(skills.loaded.pairs, (std::vector<SkillPair>{{"b", "two"}, {"a", "one again"}}));
  EXPECT_EQ(skills.names, (std::set<std::string, std::less<>>{"a", "b"}));
  // An empty history still clears what the previous rebuild recorded.
  rebuild_loaded_skills(std::vector<provider::Message>{}, skills);
  EXPECT_TRUE(skills.loaded.pairs.empty());
  EXPECT_TRUE(skills.names.empty());
}

TEST(LoadedSkills, ReinjectWithinBudgetNewestAlways) {
  struct Case {
    std::vector<SkillPair> loaded;
    std::vector<SkillPair> pending;
    std::vector<std::string> want;  // pending names after
  };
  // A rendered block is capped near 20,000 characters, so five fit the 100,000 budget and a
  // sixth does not.
  const std::string k19(19000, 'k');
  const std::string k15(15000, 'k');
  // With a one-letter name the wrapper adds 217 characters. Five blocks of 19,217 make 96,085 and
  // a sixth would make 115,302, so "a", the oldest, drops out; five of 15,217 make 76,085 and all
  // stay. The 150,000-character text is measured after the cap, so it counts for little more than
  // 20,000. In the third case the old pending "a" is replaced and lands behind "z".
  const Case cases[] = {
      {{{"a", k19}, {"b", k19}, {"c", k19}, {"d", k19}, {"e", k19}, {"f", k19}}, {}, {"b", "c", "d", "e", "f"}},
      {{{"huge", std::string(150000, 'h')}}, {}, {"huge"}},
      {{{"a", "new body"}}, {{"a", "old"}, {"z", "z"}}, {"z", "a"}},
      {{{"a", k15}, {"b", k15}, {"c", k15}, {"d", k15}, {"e", k15}}, {}, {"a", "b", "c", "d", "e"}},
  };
  for (const auto& c : cases) {
    LoadedSkills skills;
    skills.loaded.pairs = c.loaded;
    skills.pending.pairs = c.pending;
    reinject_recent_skills(skills);
    std::vector<std::string> names;
    for (const auto& p : skills.pending.pairs) names.push_back(p.first);
    EXPECT_EQ(names, c.want);
  }
  // The table compares names alone; this shows that the pending text is replaced too.
  LoadedSkills moved;
  moved.loaded.pairs = {{"a", "new body"}};
  moved.pending.pairs = {{"a", "old"}};
  reinject_recent_skills(moved);
  EXPECT_EQ(moved.pending.pairs, (std::vector<SkillPair>{{"a", "new body"}}));
}

TEST(LoadedSkills, UpsertKeepsOnePairPerNameAtTheEnd) {
  SkillPairList list;
  // Set directly, because the upsert itself would not leave two pairs named "a". Both must go, not
  // just the first match.
  list.pairs = {{"a", "1"}, {"b", "2"}, {"a", "3"}};
  tool_ctx_upsert_by_name(list, {"a", "4"});
  EXPECT_EQ(list.pairs, (std::vector<SkillPair>{{"b", "2"}, {"a", "4"}}));
  LoadedSkills skills;
  skills.loaded.pairs = {{"a", "1"}};
  skills.pending.pairs = {{"a", "1"}};
  skills.names = {"a"};
  // All three collections are filled beforehand, so one left uncleared would fail the check below.
  forget_loaded_skills(skills);
  EXPECT_TRUE(skills.loaded.pairs.empty() && skills.pending.pairs.empty() && skills.names.empty());
}

TEST(SkillBlock, NamesAndPreamble) {
  // A name with a double quote is written unchanged and read back cut at the quote.
  auto quoted = parse_skill_instructions_block(render_skill_instructions_block("a\"b", "t"));
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->first, "a");
  // A block written without the preamble gives its text whole.
  auto bare = parse_skill_instructions_block(
      "<system-reminder>\n<skill-instructions name=\"n\">\nplain\n</skill-instructions>\n</system-reminder>");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (SkillPair{"n", "plain"}));
  EXPECT_TRUE(is_skill_instructions_block(render_skill_instructions_block("n", "t")));
  // Opening 44, name 1, end of tag 3, preamble 128, text 1, closing 41, together 218. The "é"
  // takes two bytes but counts as one character.
  EXPECT_EQ(skill_instructions_block_chars("n", "é"), 44u + 1 + 3 + 128 + 1 + 41);
}

}  // namespace
}  // namespace tevra::skills
