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

// Answers whose every call went nowhere, each unlike the last: the repeat count never rises (each
// refusal is new), but the turn still ends after a handful; one call that ran starts afresh.
TEST(RepeatGuard, EndsARunOfFruitlessAnswersWhateverTheyAsk) {
  struct Run {
    const char* what;
    std::vector<std::vector<NotedCall>> answers;
    std::vector<std::uint32_t> fruitless;
    bool exhausted;  // after the last answer
  };
  auto refusal = [](std::uint64_t n) { return NotedCall{"run_bash", n, 100 + n, true, false, "denied"}; };
  auto missing = [](std::uint64_t n) { return NotedCall{"read_file", n, 200 + n, true, false, "not found"}; };
  const std::vector<Run> runs = {
      {"touch x0, x1, ... under a deny rule",
       {{refusal(0)}, {refusal(1)}, {refusal(2)}, {refusal(3)}, {refusal(4)}},
       {1, 2, 3, 4, 5},
       true},
      {"a refusal, a hook's block, an unknown tool and failures, mixed",
       {{refusal(0)},
        {{"read_file", 9, 9, true, false, "blocked"}},
        {{"nope", 1, 1, true, false, "unknown"}},
        {missing(1), refusal(5)},
        {missing(2)}},
       {1, 2, 3, 4, 5},
       true},
      {"reads that fail, then an edit that works: ordinary work",
       {{missing(1)}, {missing(2)}, {missing(3)}, {missing(4)}, {ran("edit_file")}, {missing(5)}, {missing(6)}},
       {1, 2, 3, 4, 0, 1, 2},
       false},
      {"a missing file, then another path that exists",
       {{missing(1)}, {missing(2), ran("read_file", 3)}, {missing(4)}},
       {1, 0, 1},
       false},
      {"four fruitless answers in a row are still work",
       {{missing(1)}, {missing(2)}, {missing(3)}, {missing(4)}},
       {1, 2, 3, 4},
       false},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.what);
    RepeatGuard guard;
    ASSERT_EQ(r.answers.size(), r.fruitless.size());
    for (std::size_t i = 0; i < r.answers.size(); ++i) {
      guard.note_answer(r.answers[i]);
      EXPECT_EQ(guard.fruitless(), r.fruitless[i]) << "answer " << i;
    }
    EXPECT_EQ(guard.exhausted(), r.exhausted);
  }
  RepeatGuard guard;
  for (std::uint64_t n = 0; n < RepeatGuard::kFruitlessLimit; ++n)
    guard.note_answer(std::vector<NotedCall>{refusal(n)});
  EXPECT_TRUE(guard.exhausted());
  guard.reset();
  EXPECT_EQ(guard.fruitless(), 0u);
  EXPECT_FALSE(guard.exhausted());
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
