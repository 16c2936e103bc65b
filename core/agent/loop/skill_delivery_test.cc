/*
 * Runs the delivery step over a table of small histories and pending lists. Each case gives the
 * tail's start and what must result: the history's shape, the skills handed back and the loaded
 * names. Helpers build messages from real rendered blocks and reduce a history to short labels, so
 * the expectations stay readable.
 */
#include "core/agent/loop/skill_delivery.h"

#include <gtest/gtest.h>

#include "core/prompt/reminders.h"

namespace tevra::agent::loop {
namespace {

namespace pb = provider::block;
using skills::SkillPair;

provider::Message user(std::string text) {
  return provider::Message{{pb::Text{std::move(text)}}, provider::Role::kUser};
}
provider::Message block(const std::string& name, const std::string& text) {
  return user(skills::render_skill_instructions_block(name, text));
}
// What each message of the history holds: a skill's name for a block, "[x]" for the dropped
// marker of x, the text otherwise.
std::vector<std::string> shape(const std::vector<provider::Message>& history) {
  // Each message must hold a text as its first content. The prefix "[skill '" is 8 characters
  // long, so the name runs from there to the next quote; the whole text is then compared with the
  // marker made for that name.
  std::vector<std::string> out;
  for (const auto& m : history) {
    const std::string& t = std::get<pb::Text>(m.content[0]).text;
    if (auto p = skills::parse_skill_instructions_block(t)) {
      out.push_back(p->first);
    } else if (t.starts_with("[skill '")) {
      out.push_back("[" + t.substr(8, t.find('\'', 8) - 8) + "]");
      EXPECT_EQ(t, prompt::skill_dropped_marker(out.back().substr(1, out.back().size() - 2)));
    } else {
      out.push_back(t);
    }
  }
  return out;
}
std::vector<std::string> names_of(const std::vector<SkillPair>& pairs) {
  std::vector<std::string> out;
  for (const auto& p : pairs) out.push_back(p.first);
  return out;
}

TEST(SkillDelivery, TailBlocksPendingLoadsAndTheBudget) {
  // Five tail blocks and one pending load of this size pass 100,000 characters. The load leaves
  // about 81,000; four blocks take about 76,000 and the fifth, the oldest, would reach 95,000, so
  // only that one is dropped.
  const std::string k19(19000, 'k');
  // Long enough to be capped when rendered; five such loads leave a budget of 0, so even the block
  // holding "small" must go.
  const std::string k40(40000, 'k');
  struct Case {
    std::string label;
    std::vector<provider::Message> history;
    std::size_t tail_from;
    std::vector<SkillPair> pending;
    std::vector<std::string> history_after;
    std::vector<std::string> injected;
    std::set<std::string, std::less<>> names;
  };
  const std::vector<Case> cases = {
      {"a skill loaded twice keeps its newer block",
       {block("a", "1"), user("chat"), block("b", "2"), block("a", "3")},
       0,
       {},
       {"[a]", "chat", "b", "a"},
       {},
       {"a", "b"}},
      {"blocks before the tail are left alone", {block("a", "1"), block("a", "2")}, 1, {}, {"a", "a"}, {}, {"a"}},
      {"a pending skill whose block is in the tail is not added again",
       {block("a", "1")},
       0,
       {{"a", "1"}, {"b", "x"}},
       {"a"},
       {"b"},
       {"a", "b"}},
      {"the newest pending pair of each skill, in list order",
       {},
       0,
       {{"a", "old"}, {"b", "1"}, {"a", "new"}},
       {},
       {"b", "a"},
       {"a", "b"}},
      {"six skills of 19,000 characters: the oldest block goes",
       {block("a", k19), block("b", k19), block("c", k19), block("d", k19), block("e", k19)},
       0,
       {{"f", k19}},
       {"[a]", "b", "c", "d", "e"},
       {"f"},
       {"b", "c", "d", "e", "f"}},
      // Blocks are capped near 20,000 characters: five capped loads pass the budget on their own.
      {"pending loads over the budget leave nothing for the tail",
       {block("a", "small"), user("chat")},
       0,
       {{"v", k40}, {"w", k40}, {"x", k40}, {"y", k40}, {"z", k40}},
       {"[a]", "chat"},
       {"v", "w", "x", "y", "z"},
       {"v", "w", "x", "y", "z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A copy, since the cases are const and the call rewrites the messages in place.
    std::vector<provider::Message> history = c.history;
    skills::LoadedSkills loaded;
    // A name found in no history or pending list, to show that the set is replaced and not added
    // to.
    loaded.names = {"stale"};
    loaded.pending.pairs = c.pending;
    const auto injected = take_skill_instructions(history, c.tail_from, loaded);
    EXPECT_EQ(shape(history), c.history_after);
    EXPECT_EQ(names_of(injected), c.injected);
    // What is handed back must be the rendered block, readable by the parser that a later call
    // uses to find it.
    for (const auto& [name, text] : injected) EXPECT_TRUE(skills::parse_skill_instructions_block(text)) << name;
    EXPECT_EQ(loaded.names, c.names);
    // Emptied even of pairs that were not handed back, such as an older duplicate.
    EXPECT_TRUE(loaded.pending.pairs.empty());
  }
}

}  // namespace
}  // namespace tevra::agent::loop
