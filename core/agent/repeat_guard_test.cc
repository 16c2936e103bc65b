#include "core/agent/repeat_guard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tevra::agent {
namespace {

NotedCall refused(std::string name, std::uint64_t args = 1) { return {std::move(name), args, 100, true, false}; }
NotedCall stalled(std::string name, std::uint64_t args = 1) { return {std::move(name), args, 200, true, true}; }
NotedCall ran(std::string name, std::uint64_t args = 1, std::uint64_t result = 300) {
  return {std::move(name), args, result, false, false};
}
// A read of files that all failed: it ran, without an error, and did nothing.
NotedCall nothing_read(std::uint64_t args) {
  NotedCall c{"read_files", args, 400 + args, false, false, "everything it was asked failed"};
  c.went_nowhere = true;
  return c;
}

// The answers of a turn, one call list each, and a count after each.
struct Case {
  const char* what;
  std::vector<std::vector<NotedCall>> answers;
  std::vector<std::uint32_t> counts;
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
      {"a call that ran is not a repeat of a failure, even beside one",
       {{refused("a")}, {refused("a"), ran("read_file")}, {refused("a")}},
       {0, 0, 1}},
      {"work between repeats starts the count again",
       {{refused("make")}, {refused("make")}, {ran("edit_file", 5)}, {refused("make")}, {refused("make")}},
       {0, 1, 0, 1, 2}},
      {"the same read of missing files again", {{nothing_read(1)}, {nothing_read(1)}, {nothing_read(1)}}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RepeatGuard guard;
    ASSERT_EQ(c.answers.size(), c.counts.size());
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      guard.note_answer(c.answers[i]);
      EXPECT_EQ(guard.repeats(), c.counts[i]) << "answer " << i;
    }
  }
}

// An answer makes progress only through a call that did something new: a call that ran without
// an error and differs from every call before it, result included. Refusals, blocks, unknown
// tools, failures, reads of nothing and identical repeats make none, whatever harmless calls
// the answer holds beside them; five answers in a row without progress end the turn.
TEST(RepeatGuard, EndsARunOfAnswersWithoutProgressWhateverTheyHold) {
  auto refusal = [](std::uint64_t n) { return NotedCall{"run_bash", n, 100 + n, true, false, "denied"}; };
  auto missing = [](std::uint64_t n) { return NotedCall{"read_file", n, 200 + n, true, false, "not found"}; };
  const NotedCall list_dir = ran("list_dir", 7, 700);
  const std::vector<Case> cases = {
      {"touch g-0, g-1, ... under a deny rule",
       {{refusal(0)}, {refusal(1)}, {refusal(2)}, {refusal(3)}, {refusal(4)}},
       {1, 2, 3, 4, 5}},
      {"each refused touch beside the same list_dir .",
       {{refusal(0), list_dir},
        {refusal(1), list_dir},
        {refusal(2), list_dir},
        {refusal(3), list_dir},
        {refusal(4), list_dir},
        {refusal(5), list_dir}},
       {0, 1, 2, 3, 4, 5}},
      {"the same list_dir . first, then the refusal",
       {{list_dir, refusal(0)},
        {list_dir, refusal(1)},
        {list_dir, refusal(2)},
        {list_dir, refusal(3)},
        {list_dir, refusal(4)},
        {list_dir, refusal(5)}},
       {0, 1, 2, 3, 4, 5}},
      {"reads of missing files, each a new one, beside list_dir .",
       {{nothing_read(0), list_dir},
        {nothing_read(1), list_dir},
        {nothing_read(2), list_dir},
        {nothing_read(3), list_dir},
        {nothing_read(4), list_dir},
        {nothing_read(5), list_dir}},
       {0, 1, 2, 3, 4, 5}},
      {"a refusal, a hook's block, an unknown tool and failures, mixed",
       {{refusal(0)},
        {{"read_file", 9, 9, true, false, "blocked"}},
        {{"nope", 1, 1, true, false, "unknown"}},
        {missing(1), refusal(5)},
        {missing(2)}},
       {1, 2, 3, 4, 5}},
      {"the same harmless call, with the same result, again and again",
       {{ran("sleep")}, {ran("sleep")}, {ran("sleep")}, {ran("sleep")}, {ran("sleep")}, {ran("sleep")}},
       {0, 1, 2, 3, 4, 5}},
      {"the same call with a new result each time is progress",
       {{ran("bg_status", 1, 1)},
        {ran("bg_status", 1, 2)},
        {ran("bg_status", 1, 3)},
        {ran("bg_status", 1, 4)},
        {ran("bg_status", 1, 5)},
        {ran("bg_status", 1, 6)}},
       {0, 0, 0, 0, 0, 0}},
      {"reading one file after another is progress",
       {{ran("read_file", 1)},
        {ran("read_file", 2)},
        {ran("read_file", 3)},
        {ran("read_file", 4)},
        {ran("read_file", 5)},
        {ran("read_file", 6)}},
       {0, 0, 0, 0, 0, 0}},
      {"edits beside the same list_dir . are progress",
       {{list_dir, ran("edit_file", 1)},
        {list_dir, ran("edit_file", 2)},
        {list_dir, ran("edit_file", 3)},
        {list_dir, ran("edit_file", 4)},
        {list_dir, ran("edit_file", 5)},
        {list_dir, ran("edit_file", 6)}},
       {0, 0, 0, 0, 0, 0}},
      {"reads that fail, then an edit that works: ordinary work",
       {{missing(1)}, {missing(2)}, {missing(3)}, {missing(4)}, {ran("edit_file")}, {missing(5)}, {missing(6)}},
       {1, 2, 3, 4, 0, 1, 2}},
      {"a missing file, then another path that exists",
       {{missing(1)}, {missing(2), ran("read_file", 3)}, {missing(4)}},
       {1, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RepeatGuard guard;
    ASSERT_EQ(c.answers.size(), c.counts.size());
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      guard.note_answer(c.answers[i]);
      EXPECT_EQ(guard.no_progress(), c.counts[i]) << "answer " << i;
      EXPECT_EQ(guard.exhausted(), c.counts[i] >= RepeatGuard::kNoProgressLimit || guard.repeats() >= 3)
          << "answer " << i;
    }
  }
  RepeatGuard guard;
  for (std::uint64_t n = 0; n < RepeatGuard::kNoProgressLimit; ++n)
    guard.note_answer(std::vector<NotedCall>{refusal(n)});
  EXPECT_TRUE(guard.exhausted());
  guard.reset();
  EXPECT_EQ(guard.no_progress(), 0u);
  EXPECT_FALSE(guard.exhausted());
}

// An answer whose stop reason says calls follow but that holds none ran nothing: it is no
// progress, counted with the answers around it, and neither a repeat nor something learnt.
TEST(RepeatGuard, AnAnswerWithoutItsCallsIsNoProgress) {
  const std::string why = "an answer held no tool call";
  // One step: an answer's calls, or none for an answer without its calls.
  using Step = std::optional<std::vector<NotedCall>>;
  struct Run {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::uint32_t> no_progress;
    std::vector<std::uint32_t> repeats;
  };
  const std::vector<Run> runs = {
      {"five in a row", {{}, {}, {}, {}, {}}, {1, 2, 3, 4, 5}, {0, 0, 0, 0, 0}},
      {"taking turns with refused calls",
       {{}, std::vector<NotedCall>{refused("a")}, {}, std::vector<NotedCall>{refused("b", 2)}, {}},
       {1, 2, 3, 4, 5},
       {0, 0, 0, 0, 0}},
      {"a call that does something new starts the count again",
       {{}, {}, std::vector<NotedCall>{ran("edit_file")}, {}},
       {1, 2, 0, 1},
       {0, 0, 0, 0}},
      {"between repeats it keeps their count",
       {std::vector<NotedCall>{refused("a")},
        std::vector<NotedCall>{refused("a")},
        {},
        std::vector<NotedCall>{refused("a")}},
       {1, 2, 3, 4},
       {0, 1, 1, 2}},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.what);
    RepeatGuard guard;
    for (std::size_t i = 0; i < r.steps.size(); ++i) {
      if (r.steps[i]) {
        guard.note_answer(*r.steps[i]);
      } else {
        guard.note_answer_without_call(why);
        EXPECT_EQ(guard.last_nowhere(), why) << "answer " << i;
      }
      EXPECT_EQ(guard.no_progress(), r.no_progress[i]) << "answer " << i;
      EXPECT_EQ(guard.repeats(), r.repeats[i]) << "answer " << i;
      EXPECT_EQ(guard.exhausted(), r.no_progress[i] >= RepeatGuard::kNoProgressLimit) << "answer " << i;
    }
  }
}

// The error that ends the turn names the last call that went nowhere: a failure before a repeat.
TEST(RepeatGuard, NamesTheLastCallThatWentNowhere) {
  RepeatGuard guard;
  const NotedCall list_dir = ran("list_dir", 7, 700);
  guard.note_answer(std::vector<NotedCall>{list_dir});
  guard.note_answer(std::vector<NotedCall>{list_dir});
  EXPECT_EQ(guard.last_nowhere(), "list_dir: the same call again, with the same result");
  guard.note_answer(
      std::vector<NotedCall>{{"run_bash", 1, 1, true, false, "permission_denied: denied by user"}, list_dir});
  EXPECT_EQ(guard.last_nowhere(), "run_bash: permission_denied: denied by user");
  guard.note_answer(std::vector<NotedCall>{nothing_read(3)});
  EXPECT_EQ(guard.last_nowhere(), "read_files: everything it was asked failed");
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
  guard.note_answer(std::vector<NotedCall>{refused("a")});
  EXPECT_EQ(guard.repeats(), 3u);
  // An answer without calls changes nothing.
  guard.note_answer({});
  EXPECT_EQ(guard.repeats(), 3u);
  guard.reset();
  EXPECT_TRUE(guard.calls().entries().empty());
  guard.note_answer(std::vector<NotedCall>{refused("a")});
  EXPECT_EQ(guard.repeats(), 0u) << "the refusal is new again";
}

// Calls that only read make no progress beside a refused call, however new; a call that changes
// something does. Without a refusal beside them new reads are progress.
TEST(RepeatGuard, ReadsBesideARefusalAreNoProgress) {
  auto read = [](std::uint64_t args) {
    NotedCall c = ran("list_dir", args, 500 + args);
    c.reads_only = true;
    return c;
  };
  auto denied = [](std::uint64_t args) {
    NotedCall c = refused("run_bash", args);
    c.refused = true;
    return c;
  };
  RepeatGuard beside;
  for (std::uint64_t i = 0; i < RepeatGuard::kNoProgressLimit; ++i) {
    EXPECT_FALSE(beside.exhausted()) << i;
    beside.note_answer(std::vector<NotedCall>{denied(10 + i), read(i)});
  }
  EXPECT_TRUE(beside.exhausted());
  RepeatGuard alone;
  for (std::uint64_t i = 0; i < 3 * RepeatGuard::kNoProgressLimit; ++i)
    alone.note_answer(std::vector<NotedCall>{read(i)});
  EXPECT_FALSE(alone.exhausted());
  RepeatGuard writing;
  for (std::uint64_t i = 0; i < 3 * RepeatGuard::kNoProgressLimit; ++i) {
    writing.note_answer(std::vector<NotedCall>{denied(10 + i), ran("write_file", i, 700 + i)});
  }
  EXPECT_FALSE(writing.exhausted());
}

// Background agents that fail in a row end the turn; one that completes, or progress by other
// means, starts the count again; an agent's end counts once however often it is told.
TEST(RepeatGuard, FailedHelpersInARowAreNoProgress) {
  RepeatGuard guard;
  for (int i = 0; i < 4; ++i) guard.note_helper_end("t" + std::to_string(i), true, "bad request");
  guard.note_helper_end("t3", true, "bad request");
  EXPECT_EQ(guard.failed_helpers(), 4u);
  guard.note_helper_end("ok", false, {});
  EXPECT_EQ(guard.failed_helpers(), 0u);
  for (int i = 0; i < 4; ++i) guard.note_helper_end("u" + std::to_string(i), true, "bad request");
  guard.note_answer(std::vector<NotedCall>{ran("write_file", 9, 900)});
  EXPECT_EQ(guard.failed_helpers(), 0u) << "a write is progress";
  for (int i = 0; i < 5; ++i) guard.note_helper_end("v" + std::to_string(i), true, "bad request");
  EXPECT_TRUE(guard.exhausted());
  EXPECT_EQ(guard.last_nowhere(), "bad request");
  guard.reset();
  EXPECT_FALSE(guard.exhausted());
}

}  // namespace
}  // namespace tevra::agent
