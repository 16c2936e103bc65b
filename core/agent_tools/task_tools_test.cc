/*
 * Runs the create and update tools against a real log file and compares the outcome in the store,
 * the log, the answer text and what listeners are told. A test typically creates a list, reads the
 * generated ids back from the store and feeds them into later calls, so the steps within one test
 * depend on each other. Several tests rebuild a store from the log and expect the same items,
 * which ties the in-memory changes to the records written for them. Failing calls are checked for
 * their message and for leaving the list alone.
 */
#include "core/agent_tools/task_tools.h"

#include <gtest/gtest.h>

#include "core/agent_tools/test_harness.h"
#include "tests/support/testing/testing.h"

namespace tevra::tools {
namespace {

using nlohmann::json;
using testing_support::Harness;

// The fixture gives each test its own log, store and pair of tools, so ids and records never leak
// between tests. The create and update helpers discard the queued events after the call; a test
// that wants to read events has to go through h.run instead.
class TaskToolsTest : public ::testing::Test {
 protected:
  ToolCallResult create(json input) {
    auto r = h.run(*create_tool, std::move(input));
    h.drain();
    return r;
  }
  ToolCallResult update(json input) {
    auto r = h.run(*update_tool, std::move(input));
    h.drain();
    return r;
  }
  // Returns a copy taken under the store's lock, so a list saved before a call still shows the old
  // state afterwards and can be compared with a new one.
  std::vector<session::TodoItem> items() {
    std::lock_guard lock(h.ctx.shared.todo_store->mu);
    return h.ctx.shared.todo_store->store.items;
  }
  std::optional<std::string> summary() {
    std::lock_guard lock(h.ctx.shared.todo_store->mu);
    return h.ctx.shared.todo_store->store.summary;
  }
  // Looks the id up by current position, and at() throws if the list is shorter. Deleting or
  // replacing items shifts positions, so tests save the ids they need before such calls.
  std::string id(std::size_t i) { return items().at(i).id; }

  Harness h;
  ToolHandle create_tool = make_task_create_tool();
  ToolHandle update_tool = make_task_update_tool();
};

TEST_F(TaskToolsTest, LongChineseSummaryAppendsOnRepeatAndResumes) {
  const std::string title = tevra::testing::repeat("计", 30);  // 90 bytes, stored as 26 characters
  ASSERT_TRUE(create({{"contents", {"Run tests"}}, {"summary", title}}).has_value());
  // The same 30-character title must match the 26 characters already stored. If the uncut title
  // were compared with the stored one they would differ, and this call would reset the list
  // instead of appending to it.
  auto second = create(
      {{"contents", {{{"content", "Fix build"}, {"activeForm", "Fixing build"}}}}, {"summary", title}});
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  ASSERT_EQ(items().size(), 2u);
  EXPECT_EQ(summary(), tevra::testing::repeat("计", 26));
  // Two added records and no reset record: neither the first create on an empty store nor the
  // repeated summary starts the list over.
  EXPECT_EQ(h.tags(), (std::vector<std::string>{"todo_item_added", "todo_item_added"}));
  const auto& it = items();
  EXPECT_TRUE(it[0].id.starts_with("t-"));
  // Ten characters are the "t-" prefix plus eight more.
  EXPECT_EQ(it[0].id.size(), 10u);
  // Compares the exact text, which pins the key order and shows that active_form and blocked_by
  // are left out when unset. Ids and times are taken from the store because they differ on each
  // run.
  std::string want = "[{\"id\":\"" + it[0].id +
                     "\",\"content\":\"Run tests\",\"status\":\"pending\",\"created_at_ms\":" +
                     std::to_string(it[0].created_at_ms) + ",\"updated_at_ms\":" + std::to_string(it[0].updated_at_ms) +
                     "},{\"id\":\"" + it[1].id +
                     "\",\"content\":\"Fix build\",\"active_form\":\"Fixing build\",\"status\":\"pending\","
                     "\"created_at_ms\":" +
                     std::to_string(it[1].created_at_ms) + ",\"updated_at_ms\":" + std::to_string(it[1].updated_at_ms) +
                     "}]";
  EXPECT_EQ(second->content, want);
  // A resumed session rebuilds the same list from the log.
  ASSERT_TRUE(update({{"updates", {{{"id", it[0].id}, {"status", "in_progress"}}}}}).has_value());
  // The update just before makes the log hold a status change as well as the two additions, so the
  // replay has to apply both kinds of record.
  session::TodoStore resumed = session::load_todo_store(h.log_path());
  EXPECT_EQ(resumed.items, items());
  // The summary travels only in a reset record, so a list begun on an empty store resumes without it.
  EXPECT_EQ(resumed.summary, std::nullopt);
}

TEST_F(TaskToolsTest, ResetOnNewSummaryAndAtomicReplace) {
  ASSERT_TRUE(create({{"contents", {"a", "b", "c"}}, {"summary", "plan one"}}).has_value());
  // Saved now because b is replaced below, after which position 1 holds c.
  const std::string a = id(0), b = id(1);
  // An unknown id in `replace` changes nothing, the earlier valid id included.
  auto bad = create({{"contents", {"x"}}, {"summary", "plan one"}, {"replace", {a, "t-missing0"}}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "unknown todo id: t-missing0");
  EXPECT_EQ(items().size(), 3u);
  // Split b into two steps.
  ASSERT_TRUE(create({{"contents", {"b1", "b2"}}, {"summary", "plan one"}, {"replace", {b}}}).has_value());
  std::vector<std::string> contents;
  for (const auto& i : items()) contents.push_back(i.content);
  // The replacements go to the end of the list and not into b's old place, so c moves ahead of
  // them.
  EXPECT_EQ(contents, (std::vector<std::string>{"a", "c", "b1", "b2"}));
  // Another summary wipes the list and ignores `replace`.
  ASSERT_TRUE(create({{"contents", {"new"}}, {"summary", "plan two"}, {"replace", {"t-whatever"}}}).has_value());
  ASSERT_EQ(items().size(), 1u);
  auto tags = h.tags();
  // Only the change to "plan two" writes a reset. The four items it wipes get no delete records of
  // their own; the single delete comes from replacing b, and the refused replace left none.
  EXPECT_EQ(std::count(tags.begin(), tags.end(), "todo_list_reset"), 1);
  EXPECT_EQ(std::count(tags.begin(), tags.end(), "todo_item_deleted"), 1);
  EXPECT_EQ(session::load_todo_store(h.log_path()).items, items());
}

TEST_F(TaskToolsTest, CreateInputFaults) {
  // One refused input with the exact message it must produce.
  struct Case {
    json input;
    std::string want;
  };
  // The length cases use 201 characters, one past the limit of 200. A blank summary and an absent
  // one give the same message, while an absent `contents` is reported as a missing field.
  const Case cases[] = {
      {{{"summary", "s"}}, "invalid task_create input: missing field `contents`"},
      {{{"contents", json::array()}, {"summary", "s"}}, "contents must be non-empty"},
      {{{"contents", {"a"}}, {"summary", "   "}}, "summary must be non-empty"},
      {{{"contents", {"a"}}}, "summary must be non-empty"},
      {{{"contents", {"a", "  "}}, {"summary", "s"}}, "content cannot be empty"},
      {{{"contents", {tevra::testing::repeat("x", 201)}}, {"summary", "s"}}, "content too long, max 200 chars"},
      {{{"contents", {{{"content", "a"}, {"activeForm", tevra::testing::repeat("x", 201)}}}}, {"summary", "s"}},
       "activeForm too long, max 200 chars"},
  };
  for (const auto& c : cases) {
    auto r = create(c.input);
    ASSERT_FALSE(r.has_value()) << c.input.dump();
    EXPECT_EQ(r.error().message, c.want) << c.input.dump();
  }
  // A number is neither a text nor an object with `content`. Only the start of the message is
  // compared, so the detail after it may change freely.
  auto odd = create({{"contents", {5}}, {"summary", "s"}});
  ASSERT_FALSE(odd.has_value());
  EXPECT_TRUE(odd.error().message.starts_with("invalid task_create input: ")) << odd.error().message;
  // Checked once after all the refused calls: if any of them had stored an item, it would still be
  // here.
  EXPECT_TRUE(items().empty());
  // The summary is made from the raw input without running the tool, so it must also cope with
  // input a call would refuse: `updates` given as the number 3 is shown as it is, not counted.
  EXPECT_EQ(create_tool->input_summary({{"contents", {"a", "b"}}}), "2 items");
  EXPECT_EQ(create_tool->input_summary({{"contents", {"a"}}}), "1 item");
  EXPECT_EQ(update_tool->input_summary({{"updates", 3}}), "updates: 3");
}

TEST_F(TaskToolsTest, BlockersUnblockAndEvidenceReminder) {
  ASSERT_TRUE(create({{"contents", {"build", "test", "ship"}}, {"summary", "release"}}).has_value());
  const std::string build = id(0), test = id(1), ship = id(2);
  // Makes "ship" wait for both other items, which sets up the cycle, the partial completion and
  // the unblocking below.
  auto linked = update({{"updates", {{{"id", ship}, {"addBlockedBy", {build, test}}}}}});
  ASSERT_TRUE(linked.has_value()) << linked.error().to_string();
  EXPECT_NE(linked->content.find("\"blocked_by\":[\"" + build + "\",\"" + test + "\"]"), std::string::npos);
  // "ship" already waits for "build", so the reverse link would close a loop. The message traces
  // it from the updated item round to itself.
  auto cycle = update({{"updates", {{{"id", build}, {"addBlockedBy", {ship}}}}}});
  ASSERT_FALSE(cycle.has_value());
  EXPECT_EQ(cycle.error().message, "addBlockedBy: dependency cycle: " + build + " -> " + ship + " -> " + build);
  auto first = update({{"updates", {{{"id", build}, {"status", "completed"}, {"evidence", "ci green"}}}}});
  ASSERT_TRUE(first.has_value());
  // "test" is still open, so completing "build" alone must not announce "ship".
  EXPECT_EQ(first->content.find("Unblocked"), std::string::npos);
  // Deleting the last open dependency unblocks "ship"; a completion without evidence warns.
  auto second = update({{"updates", {{{"id", test}, {"delete", true}}, {{"id", build}, {"status", "completed"}}}}});
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  // The number is the position after the deletion: with "test" gone the list is build, ship, so
  // "ship" is 2 and no longer 3.
  EXPECT_NE(second->content.find("\nUnblocked: 2. ship"), std::string::npos) << second->content;
  // "build" got its evidence in the previous call, yet the reminder appears: it looks at the
  // evidence given with this update, not at what was given before.
  EXPECT_NE(second->content.find("\n\u26a0\ufe0f \u6807\u8bb0 completed \u672a\u63d0\u4f9b evidence\uff08" + build +
                                 "\uff09"),
            std::string::npos)
      << second->content;
  // Deleting an item also removes it from the blockers of others, whereas a completed blocker
  // stays listed. The replay below has to arrive at the same links.
  EXPECT_TRUE(items()[1].blocked_by.size() == 1 && items()[1].blocked_by[0] == build);
  EXPECT_EQ(session::load_todo_store(h.log_path()).items, items());
}

// The update tells who listens of each item it made completed: once, with the item's id and
// content, whatever else the call did; an item already completed, reopened or failing to update
// is not told.
TEST_F(TaskToolsTest, EachItemThatBecameCompletedIsToldOnce) {
  std::vector<std::pair<std::string, std::string>> told;
  // The callback holds `told` by reference, so it may only run while this test body does.
  h.ctx.task_completed = [&](const std::string& id, const std::string& subject) { told.emplace_back(id, subject); };
  ASSERT_TRUE(create({{"contents", {"a", "b", "c"}}, {"summary", "s"}}).has_value());
  const std::string a = id(0), b = id(1), c = id(2);
  using Told = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    json updates;
    bool ok;
    Told want;
  };
  // The cases run in order on one list, each starting from the state the last one left. The
  // failing fourth case must not complete c, which is why the sixth still reports it. That case
  // also reports a again because the fifth reopened it, and it follows the order of the updates, c
  // before a, not that of the list. Deleting the completed b tells nothing.
  const std::vector<Case> cases = {
      {{{{"id", a}, {"status", "in_progress"}}}, true, {}},
      // Named twice in one call, and with a content change: told once, with the new content.
      {{{{"id", a}, {"status", "completed"}},
        {{"id", a}, {"status", "completed"}, {"content", "a2"}},
        {{"id", b}, {"content", "b2"}}},
       true,
       {{a, "a2"}}},
      {{{{"id", a}, {"status", "completed"}}, {{"id", b}, {"status", "completed"}}}, true, {{b, "b2"}}},
      {{{{"id", c}, {"status", "completed"}}, {{"id", "t-00000000"}, {"status", "completed"}}}, false, {}},
      {{{{"id", a}, {"status", "pending"}}}, true, {}},
      {{{{"id", c}, {"status", "completed"}}, {{"id", a}, {"status", "completed"}}}, true, {{c, "c"}, {a, "a2"}}},
      {{{{"id", b}, {"delete", true}}}, true, {}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.updates.dump());
    // Cleared for each case so that the expected list covers that one call only.
    told.clear();
    auto r = update({{"updates", cs.updates}});
    EXPECT_EQ(r.has_value(), cs.ok);
    EXPECT_EQ(told, cs.want);
  }
}

TEST_F(TaskToolsTest, UpdateFaultsChangeNothing) {
  ASSERT_TRUE(create({{"contents", {"a", "b"}}, {"summary", "s"}}).has_value());
  auto before = items();
  // The first entry is valid on its own, so the comparison with `before` shows that ids are
  // checked for the whole call before anything is kept.
  auto unknown = update(
      {{"updates", {{{"id", id(0)}, {"status", "completed"}}, {{"id", "t-nothere0"}, {"status", "pending"}}}}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message,
            "unknown todo id: t-nothere0. Current valid task ids: " + before[0].id + ", " + before[1].id +
                ". Use one of these, or call `task_create` to add new tasks. Ids are assigned by `task_create` (format "
                "`t-xxxxxxxx`) -- do not invent ids like `t-nothere0`.");
  EXPECT_EQ(items(), before);
  // Evidence only accompanies a change and is none by itself, so an update carrying nothing else
  // is refused.
  auto only_evidence = update({{"updates", {{{"id", id(0)}, {"evidence", "x"}}}}});
  ASSERT_FALSE(only_evidence.has_value());
  EXPECT_EQ(only_evidence.error().message,
            "updates[0] (id=" + id(0) +
                "): must specify at least one of `status`, `content`, `activeForm`, `addBlockedBy`, `removeBlockedBy`, "
                "or `delete:true`");
  // An empty blocker list asks for no change either and is refused too.
  EXPECT_FALSE(update({{"updates", {{{"id", id(0)}, {"addBlockedBy", json::array()}}}}}).has_value());
  auto empty = update({{"updates", json::array()}});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "`updates` must be a non-empty array");
  auto bad_status = update({{"updates", {{{"id", id(0)}, {"status", "done"}}}}});
  ASSERT_FALSE(bad_status.has_value());
  EXPECT_TRUE(bad_status.error().message.starts_with("invalid task_update input: ")) << bad_status.error().message;
  // Blank content is an error, unlike an empty activeForm, which is a valid way to remove the
  // field.
  auto blank = update({{"updates", {{{"id", id(0)}, {"content", " "}}}}});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message, "content cannot be empty");
  // An empty activeForm clears it.
  ASSERT_TRUE(update({{"updates", {{{"id", id(0)}, {"activeForm", "Doing a"}}}}}).has_value());
  ASSERT_TRUE(update({{"updates", {{{"id", id(0)}, {"activeForm", ""}}}}}).has_value());
  EXPECT_EQ(items()[0].active_form, std::nullopt);
  EXPECT_EQ(items().size(), 2u);
}

TEST_F(TaskToolsTest, EmptyListExplainsAndEventsCarryTheList) {
  // Calls h.run directly because the update and create helpers would drain the event read below.
  auto r = h.run(*update_tool, {{"updates", {{{"id", "t-00000000"}, {"status", "completed"}}}}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(
      r.error().message.starts_with("unknown todo id: t-00000000. The TODO list is empty -- call `task_create`"))
      << r.error().message;
  ASSERT_TRUE(h.run(*create_tool, {{"contents", {"a", "b"}}, {"summary", "s"}}).has_value());
  // The first event in the queue already belongs to the create, so the failed update before it
  // announced nothing.
  auto ev = h.next_event();
  ASSERT_TRUE(ev.has_value());
  auto* changed = std::get_if<protocol::ev::TodoListChanged>(&*ev);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->kind, protocol::TodoChangeKind::kAdded);
  // One event carries the whole list after both additions, and last_change names the later of the
  // two.
  EXPECT_EQ(changed->items.size(), 2u);
  ASSERT_TRUE(changed->last_change.has_value());
  EXPECT_EQ(changed->last_change->id, id(1));
  EXPECT_EQ(changed->counts.pending, 2u);
  EXPECT_EQ(changed->summary, std::optional<std::string>("s"));
}

}  // namespace
}  // namespace tevra::tools
