#include "core/agent/repeat_guard.h"

#include <gtest/gtest.h>

#include <vector>

namespace tevra::agent {
namespace {

NotedCall refused(std::string name, std::uint64_t args = 1) { return {std::move(name), args, 100, true, false}; }
NotedCall stalled(std::string name, std::uint64_t args = 1) { return {std::move(name), args, 200, true, true}; }
NotedCall ran(std::string name, std::uint64_t args = 1, std::uint64_t result = 300) {
  return {std::move(name), args, result, false, false};
}

// The answers of a turn, one call list each, and the count of answers in a row without progress
// after each.
struct Case {
  const char* what;
  std::vector<std::vector<NotedCall>> answers;
  std::vector<std::uint32_t> idle;
};

TEST(RepeatGuard, CountsAnswersThatOnlyRepeatWhatWentNowhere) {
  const std::vector<Case> cases = {
      {"the same refusal again and again: new once, then repeats, then stalls",
       {{refused("bg_done")}, {refused("bg_done")}, {stalled("bg_done")}, {stalled("bg_done")}},
       {0, 1, 2, 3}},
      {"two refused calls taking turns",
       {{refused("a")}, {refused("b", 2)}, {refused("a")}, {refused("b", 2)}},
       {0, 0, 1, 2}},
      {"a refusal with a new reason is something learnt",
       {{refused("a")}, {{"a", 1, 101, true, false}}, {refused("a")}},
       {0, 0, 1}},
      {"a call that ran is progress, even beside a repeated refusal",
       {{refused("a")}, {refused("a"), ran("read_file")}, {refused("a")}},
       {0, 0, 1}},
      {"work between repeats starts the count again",
       {{refused("make")}, {refused("make")}, {ran("edit_file", 5)}, {refused("make")}, {refused("make")}},
       {0, 1, 0, 1, 2}},
      {"calls that run, identical or not, never count",
       {{ran("sleep")}, {ran("sleep")}, {ran("sleep")}, {ran("sleep")}},
       {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RepeatGuard guard;
    ASSERT_EQ(c.answers.size(), c.idle.size());
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      EXPECT_EQ(guard.note_answer(c.answers[i]), c.idle[i]) << "answer " << i;
    }
  }
}

TEST(RepeatGuard, KeepsTheStallWindowInCallOrderAndStartsAfresh) {
  RepeatGuard guard;
  const std::vector<NotedCall> answer = {refused("a"), stalled("b", 2), ran("c", 3)};
  guard.note_answer(answer);
  auto entries = guard.calls().entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].tool_name, "a");
  EXPECT_FALSE(entries[0].stalled);
  EXPECT_EQ(entries[1].tool_name, "b");
  EXPECT_TRUE(entries[1].stalled);
  EXPECT_EQ(entries[2].tool_name, "c");

  guard.note_answer(std::vector<NotedCall>{refused("a")});
  guard.note_answer(std::vector<NotedCall>{refused("a")});
  EXPECT_EQ(guard.note_answer(std::vector<NotedCall>{refused("a")}), 3u);
  // An answer without calls changes nothing.
  EXPECT_EQ(guard.note_answer({}), 3u);
  guard.reset();
  EXPECT_TRUE(guard.calls().entries().empty());
  EXPECT_EQ(guard.note_answer(std::vector<NotedCall>{refused("a")}), 0u) << "the refusal is new again";
}

}  // namespace
}  // namespace tevra::agent
