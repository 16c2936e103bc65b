/*
 * Exercises the session's task store through its public functions: validation limits,
 * all-or-nothing updates, deletion, blocker cycles, the summary cut and the rebuild from a log.
 * The tests work on stores built by hand, so the list and its index must be filled together, and
 * check the store's fields after each call as well as the returned result. Expected error texts
 * are compared in full, so rewording a message means changing it here too.
 */
#include "core/session/todo.h"

#include <gtest/gtest.h>

#include "core/session/test_support.h"

namespace tevra::session {
namespace {

using namespace testing;

// Keeps the rule the store relies on: `index[id]` is the item's position in `items`. Ids must be
// distinct, since a repeated one would add a second item while the index names only the last.
TodoStore store_of(std::initializer_list<std::string> ids) {
  TodoStore s;
  for (const auto& id : ids) {
    s.index[id] = s.items.size();
    s.items.push_back(TodoItem{id, "do " + id, std::nullopt, {}, TodoStatus::kPending, 1, 1});
  }
  return s;
}

TEST(TodoStoreTest, ValidationMessagesAndByteLimits) {
  struct Case {
    std::string content;
    std::string expected;  // "" for accepted
  };
  // The last case is 206 bytes before trimming (3 for U+3000, 1 space, 200 letters, 2 at the end)
  // and 200 after, so it passes only if trimming, Unicode spaces included, comes before the length
  // check.
  const Case cases[] = {
      {"   ", "content cannot be empty"},
      {std::string(200, 'a'), ""},
      {std::string(201, 'a'), "content too long, max 200 chars"},
      {"\u3000 " + std::string(200, 'a') + " \n", ""},
  };
  // "é" takes two bytes in UTF-8, so 100 of them are exactly 200 bytes and pass. One more makes
  // 202 bytes and fails with only 101 characters, which shows that bytes are counted.
  std::string two_byte;
  for (int i = 0; i < 100; ++i) two_byte += "é";
  for (const auto& c : cases) {
    auto r = todo_validate_content(c.content);
    EXPECT_EQ(r ? "" : r.error(), c.expected);
  }
  EXPECT_TRUE(todo_validate_content(two_byte));
  EXPECT_EQ(todo_validate_content(two_byte + "é").error(), "content too long, max 200 chars");
  EXPECT_EQ(todo_validate_active_form(std::string(201, 'x')).error(), "activeForm too long, max 200 chars");
  // Blank text is an error for the content but a successful "none" for the active form.
  EXPECT_EQ(todo_validate_active_form(std::string("  ")).value(), std::nullopt);
}

TEST(TodoStoreTest, UpdatesAreAllOrNothing) {
  TodoStore s = store_of({"a"});
  s.items[0].active_form = "doing";
  EXPECT_EQ(todo_apply_update(s, "zz", TodoStatus::kCompleted, {}, {}, 5).error(), "unknown todo id: zz");
  // The status is valid and the content is not. The pending status checked next proves that
  // nothing was stored before every argument had passed.
  EXPECT_EQ(todo_apply_update(s, "a", TodoStatus::kCompleted, std::string("   "), {}, 5).error(),
            "content cannot be empty");
  EXPECT_EQ(s.items[0].status, TodoStatus::kPending);
  // An absent argument leaves its field alone, while a blank active form removes the one set
  // above.
  auto r = todo_apply_update(s, "a", std::nullopt, std::nullopt, std::string("  "), 7);
  ASSERT_TRUE(r);
  EXPECT_EQ(s.items[0].active_form, std::nullopt);
  EXPECT_EQ(s.items[0].updated_at_ms, 7u);
}

TEST(TodoStoreTest, DeleteReindexesAndDropsReferences) {
  TodoStore s = store_of({"a", "b", "c"});
  s.items[1].blocked_by = {"a"};
  s.items[2].blocked_by = {"b", "a"};
  auto removed = todo_delete_item(s, "a");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->id, "a");
  // Removing "a" shifts "b" from position 1 to 0 and "c" from 2 to 1. An index left as it was
  // would point at the wrong items.
  EXPECT_EQ(s.index.at("b"), 0u);
  EXPECT_EQ(s.index.at("c"), 1u);
  EXPECT_TRUE(s.items[0].blocked_by.empty());
  EXPECT_EQ(s.items[1].blocked_by, std::vector<std::string>{"b"});
}

TEST(TodoStoreTest, BlockersAndCycles) {
  TodoStore s = store_of({"A", "B", "C"});
  ASSERT_TRUE(todo_add_blocked_by(s, "B", {"A"}, 2));
  // B already waits for A, so making A wait for B closes a loop. The message starts at the task
  // being changed and follows the blockers back to it.
  EXPECT_EQ(todo_add_blocked_by(s, "A", {"B"}, 3).error(), "addBlockedBy: dependency cycle: A -> B -> A");
  EXPECT_EQ(todo_add_blocked_by(s, "A", {"A"}, 3).error(), "addBlockedBy: dependency cycle: A cannot depend on itself");
  ASSERT_TRUE(todo_add_blocked_by(s, "C", {"B"}, 3));
  EXPECT_EQ(todo_add_blocked_by(s, "A", {"C"}, 3).error(), "addBlockedBy: dependency cycle: A -> C -> B -> A");
  // C closes the loop A -> C -> B -> A and Z is unknown; the error names the cycle because C comes
  // first in the list.
  EXPECT_EQ(todo_add_blocked_by(s, "A", {"C", "Z"}, 3).error(), "addBlockedBy: dependency cycle: A -> C -> B -> A");
  // A is a valid blocker for C, but the unknown Z after it rejects the whole call, and the next
  // check shows that A was not added.
  EXPECT_EQ(todo_add_blocked_by(s, "C", {"A", "Z"}, 3).error(), "addBlockedBy: unknown todo id in dependencies: Z");
  EXPECT_EQ(s.items[2].blocked_by, std::vector<std::string>{"B"});
  // B is there already and A is given twice, yet each ends up in the list once, with the existing
  // order kept.
  ASSERT_TRUE(todo_add_blocked_by(s, "C", {"B", "A", "A"}, 9));
  EXPECT_EQ(s.items[2].blocked_by, (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(s.items[2].updated_at_ms, 9u);
  // Removing an id that is not a blocker, here Q, is no error.
  ASSERT_TRUE(todo_remove_blocked_by(s, "C", {"Q", "B"}, 11));
  EXPECT_EQ(s.items[2].blocked_by, std::vector<std::string>{"A"});
  EXPECT_EQ(s.items[2].updated_at_ms, 11u);

  // A loop that a hand-edited log put in place does not hang the search.
  TodoStore loop = store_of({"X", "Y", "Z"});
  loop.items[0].blocked_by = {"Y"};
  loop.items[1].blocked_by = {"X"};
  EXPECT_EQ(todo_blocker_path(loop, "X", "Z"), std::nullopt);
  // The path holds both ends, so a direct blocker gives two ids.
  EXPECT_EQ(todo_blocker_path(loop, "X", "Y"), (std::vector<std::string>{"X", "Y"}));

  // A chain as long as the model cares to make is searched without exhausting the stack.
  TodoStore chain;
  constexpr int kLong = 200000;
  for (int i = 0; i < kLong; ++i) {
    const std::string id = "t" + std::to_string(i);
    chain.index[id] = chain.items.size();
    chain.items.push_back(TodoItem{id, "do", std::nullopt, {}, TodoStatus::kPending, 1, 1});
    // Each task is blocked by the next one and the last by none: 199999 links joining 200000 ids,
    // which is the path length expected below. A search that recursed once per link could overflow
    // the stack.
    if (i + 1 < kLong) chain.items.back().blocked_by = {"t" + std::to_string(i + 1)};
  }
  const auto path = todo_blocker_path(chain, "t0", "t" + std::to_string(kLong - 1));
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->size(), static_cast<std::size_t>(kLong));
  // Blocking runs one way: t1 leads on to t2 and beyond but never back to t0, so the search runs
  // to the chain's end and finds nothing.
  EXPECT_EQ(todo_blocker_path(chain, "t1", "t0"), std::nullopt);
}

TEST(TodoStoreTest, SummaryIsTrimmedAndCutOnACharacterBoundary) {
  TodoStore s;
  todo_reset_with_summary(s, std::string(81, 'a'));
  EXPECT_EQ(s.summary, std::string(80, 'a'));
  // This is 81 bytes, and a cut at 80 would split the two-byte "é". The whole character goes,
  // leaving 79 bytes.
  todo_reset_with_summary(s, std::string(79, 'a') + "é");
  EXPECT_EQ(s.summary, std::string(79, 'a'));
  todo_reset_with_summary(s, std::string("  "));
  EXPECT_EQ(s.summary, std::nullopt);
}

TEST(TodoStoreTest, RebuildFromLog) {
  TempDir dir;
  auto added = [](std::string id) {
    return SessionRecord(rec::TodoItemAdded{TodoItem{id, "c-" + id, std::nullopt, {}, TodoStatus::kPending, 1, 1}});
  };
  LogBuilder b;
  // "old" precedes the clear and must vanish. The torn JSON line and the empty line must not stop
  // the records after them, and the update for the unknown "zz" must change nothing. With "c"
  // deleted at the end, "a" and "b" remain.
  b.add(added("old"))
      .add(rec::Cleared{})
      .add(rec::TodoListReset{2, std::string(" plan ")})
      .add(added("a"))
      .raw("{\"type\":\"todo_item_added\"")
      .raw("")
      .add(added("b"))
      .add(added("c"))
      .add(rec::TodoItemUpdated{
          "b", TodoStatus::kInProgress, std::string("new b"), std::nullopt, {"a"}, {}, 5, std::string("ev")})
      .add(rec::TodoItemUpdated{"zz", TodoStatus::kCompleted, {}, {}, {}, {}, 6, {}})
      .add(rec::TodoItemDeleted{"c", 7});
  b.write(dir / "s.jsonl");
  TodoStore s = load_todo_store(dir / "s.jsonl");
  ASSERT_EQ(s.items.size(), 2u);
  EXPECT_EQ(s.summary, "plan");
  EXPECT_EQ(s.items[1].content, "new b");
  EXPECT_EQ(s.items[1].status, TodoStatus::kInProgress);
  EXPECT_EQ(s.items[1].blocked_by, std::vector<std::string>{"a"});
  EXPECT_EQ(s.items[1].updated_at_ms, 5u);
  EXPECT_FALSE(s.index.contains("old"));

  // A clear as the last record leaves nothing to rebuild, and a log that does not exist also gives
  // an empty store, not an error.
  LogBuilder all_before_clear;
  all_before_clear.add(added("a")).add(rec::Cleared{});
  all_before_clear.write(dir / "t.jsonl");
  EXPECT_TRUE(load_todo_store(dir / "t.jsonl").items.empty());
  EXPECT_TRUE(load_todo_store(dir / "missing.jsonl").items.empty());
}

}  // namespace
}  // namespace tevra::session
