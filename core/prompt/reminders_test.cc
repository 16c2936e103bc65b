/*
 * Pins the exact wording, order and cut-offs of the per-turn reminder texts, mostly by searching
 * the built string for literal fragments. Task state enters through a fake BackgroundTaskAccess
 * that a test mutates between calls, so one test walks through several situations and later checks
 * depend on what earlier lines left in it. The other tests pass plain structs to the text builders
 * and read the first content block of the returned message. A change to a heading, a separator or
 * a limit in the reminders therefore shows up here as a failed literal.
 */
#include "core/prompt/reminders.h"

#include <gtest/gtest.h>

namespace tevra::prompt {
namespace {

namespace pb = provider::block;
using background::BgMeta;
using background::BgSource;
using background::BgStatus;
using session::TodoItem;
using session::TodoStatus;

// Both accessors throw, at() on a message without content and std::get on a first block that isn't
// text, so a message of the wrong shape fails the test with an exception instead of comparing
// garbage.
std::string text_of(const Message& m) { return std::get<pb::Text>(m.content.at(0)).text; }

// A stand-in for the background-agents area.
class FakeTasks final : public BackgroundTaskAccess {
 public:
  // Returned in insertion order by session_tasks, so sorting by age and capping are left to the
  // reminder under test.
  std::vector<std::pair<std::string, BgMeta>> tasks;
  BgMailboxView mail;
  // When set, session_tasks reports this text as its error and ignores `tasks`; the mailbox is
  // still served as usual.
  std::optional<std::string> fail;
  std::expected<std::vector<std::pair<std::string, BgMeta>>, std::string> session_tasks(
      const fs::path&) const override {
    if (fail) return std::unexpected(*fail);
    return tasks;
  }
  BgMailboxView mailbox() const override { return mail; }
};

TEST(Reminders, TaskAges) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  // At most two units are printed and a zero second unit is dropped: 3725 s is 1 h, 2 min and 5 s
  // and loses the seconds, 3600 gives "1h" rather than "1h0m", and 0 still prints "0s".
  const Case cases[] = {{3725, "1h2m"}, {3600, "1h"}, {59, "59s"}, {120, "2m"}, {125, "2m5s"}, {0, "0s"}};
  for (const auto& c : cases) EXPECT_EQ(format_task_age(c.seconds), c.text);
  // The run of newline and tab counts as one stretch of whitespace and becomes a single space,
  // just as the two spaces do; the backslashes before the quotes belong to the expected output.
  EXPECT_EQ(quote_one_line_truncated("say  \"hi\"\n\tnow", 100), "say \\\"hi\\\" now");
  EXPECT_EQ(quote_one_line_truncated("abcdef", 3), "abc…");
}

TEST(Reminders, BackgroundTasks) {
  const base::Instant now = base::now();
  // Dates are offsets from the same `now` that is passed to the reminder, so ages come out exact
  // however long the test takes.
  auto at = [&](int seconds_ago) { return background::UtcTime{now - std::chrono::seconds(seconds_ago)}; };
  FakeTasks access;
  // With no tasks and an empty mailbox the result is no message at all, not an empty reminder; the
  // built-in empty implementation has to behave the same way.
  EXPECT_FALSE(background_tasks_reminder("s.jsonl", access, now).has_value());
  EXPECT_FALSE(background_tasks_reminder("s.jsonl", NoBackgroundTasks{}, now).has_value());

  // Seven running tasks, dispatched 100 to 106 seconds ago, so t0 is the newest and t6 the oldest
  // of them. That is two more than the five the reminder lists.
  for (int i = 0; i < 7; ++i) {
    BgMeta m;
    m.source = BgSource::kDispatchBg;
    m.status = BgStatus::kRunning;
    m.dispatched_at = at(100 + i);
    m.prompt = "job " + std::to_string(i);
    access.tasks.push_back({"t" + std::to_string(i), m});
  }
  BgMeta old_failed;
  old_failed.status = BgStatus::kFailed;
  old_failed.dispatched_at = at(4000);
  // Completed 31 minutes before `now`, which is what should keep it out of the text although it is
  // in the listing.
  old_failed.completed_at = at(31 * 60);
  access.tasks.push_back({"old", old_failed});
  BgMeta sup;
  sup.source = BgSource::kDispatchSupervised;
  sup.dispatched_at = at(3725);  // still running two days... or one hour: no status counts as running
  sup.prompt = "a \"quoted\" task";
  access.tasks.push_back({"supervised-task-1234", sup});
  // The key must equal the task id in the listing, since that is how the open question finds its
  // task's entry.
  access.mail.tasks["supervised-task-1234"].open_question = BgQuestion{"q1", "which \"one\"?"};
  access.mail.notices.push_back({"done1", "completed", "all good", std::string("r")});

  auto m = background_tasks_reminder("s.jsonl", access, now);
  ASSERT_TRUE(m.has_value());
  const std::string t = text_of(*m);
  // Completion notices come ahead of the task list, each field in its own tag, and a blank line
  // separates them from what follows.
  EXPECT_TRUE(
      t.starts_with("<task-notification>\n<task-id>done1</task-id>\n<status>completed</status>\n"
                    "<summary>all good</summary>\n<result>r</result>\n</task-notification>\n\n"));
  // The five newest: t0..t4; the supervised task (an hour old) and t5, t6 fall out, as does the
  // task that failed 31 minutes ago.
  for (int i = 0; i < 5; ++i) EXPECT_NE(t.find("- task#t" + std::to_string(i) + " (dispatch_bg, "), std::string::npos);
  EXPECT_EQ(t.find("task#t5"), std::string::npos);
  EXPECT_EQ(t.find("task#old"), std::string::npos);
  EXPECT_NE(t.find("  why: \"job 0\"\n  status: running\n"), std::string::npos);
  EXPECT_NE(t.find("To cancel, call bg_cancel(task_id=\"<id>\")."), std::string::npos);

  // Keeps just t0 and adds the supervised task back, so it is now within the five newest and its
  // lines can be checked.
  access.tasks.resize(1);
  access.tasks.push_back({"supervised-task-1234", sup});
  const std::string t2 = text_of(*background_tasks_reminder("s.jsonl", access, now));
  // The id is shown by its first ten characters: "supervised-task-1234" becomes "supervised" plus
  // the ellipsis.
  EXPECT_NE(t2.find("- task#supervised…"), std::string::npos);  // wait: ten characters
  EXPECT_NE(t2.find("(dispatch_supervised, 1h2m ago)"), std::string::npos);
  EXPECT_NE(t2.find("  open_question [qid=q1]: \"which \\\"one\\\"?\""), std::string::npos);
  EXPECT_NE(t2.find("To answer a blocked question"), std::string::npos);
  // Loaded tools: nothing more is said about loading them.
  EXPECT_EQ(t2.find("tool_search"), std::string::npos);

  // A tool the lines point to that is deferred and not loaded: each such line says how to load it.
  struct Case {
    std::set<std::string> to_load;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The leading space is part of the hint, because it is appended to the end of the line that
  // names the tool.
  const std::string cancel_hint =
      " bg_cancel is not loaded yet: load it first with tool_search(query=\"select:bg_cancel\").";
  const std::string reply_hint =
      " bg_reply is not loaded yet: load it first with tool_search(query=\"select:bg_reply\").";
  // The `present` strings that end in a newline prove that the hint sits on the same line as the
  // call it explains and closes that line. The last case has both tools unloaded and expects both
  // hints.
  const std::vector<Case> cases = {
      {{"bg_cancel"}, {"To cancel, call bg_cancel(task_id=\"<id>\")." + cancel_hint + "\n"}, {reply_hint}},
      {{"bg_reply"}, {"message=\"<your answer>\")." + reply_hint + "\n"}, {cancel_hint}},
      {{"bg_cancel", "bg_reply"}, {cancel_hint, reply_hint}, {}},
  };
  for (const auto& c : cases) {
    const std::string t3 = text_of(*background_tasks_reminder("s.jsonl", access, now, c.to_load));
    for (const auto& p : c.present) EXPECT_NE(t3.find(p), std::string::npos) << p << "\n" << t3;
    for (const auto& p : c.absent) EXPECT_EQ(t3.find(p), std::string::npos) << p;
  }

  access.fail = "boom";
  // The notice and the open question from above must go as well, so that the failed listing is the
  // only thing left to report; an error alone yields no reminder.
  access.mail = {};
  EXPECT_FALSE(background_tasks_reminder("s.jsonl", access, now).has_value());
}

TEST(Reminders, TodoList) {
  // The numbers after "blocked by" are list positions, not ids. Item b waits for a and c, but a is
  // completed, so just c at position 3 remains. Item c waits for the unknown id zzz and shows no
  // block. Item d waits for b, which is in progress, hence 2. The active form appears for b and
  // not for the pending d, and the newline in a's text becomes a space.
  std::vector<TodoItem> items(4);
  items[0] = {"a", "write\nparser", std::nullopt, {}, TodoStatus::kCompleted};
  items[1] = {"b", "test it", std::string("testing"), {"a", "c"}, TodoStatus::kInProgress};
  items[2] = {"c", "ship", std::nullopt, {"zzz"}, TodoStatus::kPending};
  items[3] = {"d", "tell", std::string("telling"), {"b"}, TodoStatus::kPending};
  const std::string t = todo_list_text(items);
  EXPECT_EQ(t, std::string("## Current TODO list\n\n"
                           "1. [completed] write parser (id=a)\n"
                           "2. [in_progress] [blocked by 3] test it — testing (id=b)\n"
                           "3. [pending] ship (id=c)\n"
                           "4. [pending] [blocked by 2] tell (id=d)\n") +
                   std::string(kTodoInstructions));
  EXPECT_EQ(kTodoInstructions.size(), 407u);
  // A list with nothing left to do produces an empty string, without heading or instructions.
  for (auto& i : items) i.status = TodoStatus::kCompleted;
  EXPECT_EQ(todo_list_text(items), "");
}

TEST(Reminders, EphemeralContextAndFileCap) {
  EXPECT_FALSE(ephemeral_context_text({}).has_value());
  EphemeralInputs in;
  // Sixty files are added in descending order, so the ascending output proves sorting. The zero
  // padding makes text order agree with number order, and the cap then keeps f00 to f49.
  for (int i = 59; i >= 0; --i) in.files.push_back({"/w/f" + std::string(i < 10 ? "0" : "") + std::to_string(i), 10});
  in.plan_mode = true;
  in.background_text = "BG";
  auto m = ephemeral_context_text(in);
  ASSERT_TRUE(m.has_value());
  const std::string t = text_of(*m);
  EXPECT_TRUE(t.starts_with(
      "<system-reminder>\nEphemeral session context (refreshed each turn):\n\nBG\n\n## Files in context"));
  EXPECT_TRUE(t.ends_with("\n</system-reminder>"));
  EXPECT_NE(t.find("- /w/f00 (10 bytes)\n- /w/f01"), std::string::npos);
  // The blank line right after f49 shows that the file list ends there.
  EXPECT_NE(t.find("- /w/f49 (10 bytes)\n\n"), std::string::npos);
  EXPECT_EQ(t.find("/w/f50"), std::string::npos);
  EXPECT_NE(t.find("你正处于 PLAN MODE（计划模式）。"), std::string::npos);
  EXPECT_EQ(m->origin, provider::MessageOrigin::kSynthetic);
}

TEST(Reminders, SkillListing) {
  EXPECT_EQ(kSkillListingHeader.size(), 634u);
  std::vector<SkillEntry> skills = {
      {"alpha", "reads wiki pages"}, {"beta", std::string(400, 'b')}, {"team:gamma", "deploys things"}};
  AlwaysOnFilter filter;
  filter.names = {"gamma"};
  // "deploys" matches team:gamma and "wiki" matches alpha, while beta matches neither and comes
  // last. Without request text, as in the calls below, the entries stay in name order.
  auto full = skill_listing_reminder(skills, {}, 100000, std::string("deploys the wiki"), filter);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->second, (std::vector<std::string>{"team:gamma", "alpha", "beta"}));
  const std::string t = text_of(full->first);
  // Even with ample budget a description is cut at 250 characters plus the ellipsis, so beta's 400
  // do not get through whole.
  EXPECT_NE(t.find("- beta: " + std::string(250, 'b') + "…"), std::string::npos);

  // Over budget: descriptions shrink, then names only; always-on entries stay whole.
  auto tight = skill_listing_reminder(skills, {}, 634 + 120, std::nullopt, filter);
  ASSERT_TRUE(tight.has_value());
  const std::string tt = text_of(tight->first);
  EXPECT_NE(tt.find("- team:gamma: deploys things"), std::string::npos);
  EXPECT_NE(tt.find("\n- beta"), std::string::npos);
  // A budget smaller than the header still returns a listing, reduced to bare names apart from the
  // always-on entry.
  auto names_only = skill_listing_reminder(skills, {}, 10, std::nullopt, filter);
  EXPECT_NE(text_of(names_only->first).find("- alpha\n- beta\n- team:gamma: deploys things"), std::string::npos);

  // Once each skill has been announced there is nothing new to list, and no message is returned.
  std::set<std::string, std::less<>> announced = {"alpha", "beta", "team:gamma"};
  EXPECT_FALSE(skill_listing_reminder(skills, announced, 100000, std::nullopt, filter).has_value());
  // All always-on: emitted whole whatever the budget.
  filter.prefixes = {""};
  auto whole = skill_listing_reminder(skills, {}, 10, std::nullopt, filter);
  EXPECT_NE(text_of(whole->first).find(std::string(400, 'b')), std::string::npos);
  EXPECT_EQ(skill_dropped_marker("x"),
            "[skill 'x' instructions were dropped from context to stay within the skill-body budget. Re-invoke the "
            "'x' skill if you still need them.]");
}

TEST(Reminders, SyntheticMessage) {
  std::vector<Message> conv;
  std::string trigger;
  // The null writer means there is no session log here, and the message must still reach the
  // conversation. The caller gets back the trigger as passed, "turn_stall", and not the
  // "stall_nudge" spelling used for the log.
  inject_synthetic_user_message(conv, nullptr, "check yourself", "turn_stall", trigger, 3, 1);
  ASSERT_EQ(conv.size(), 1u);
  EXPECT_EQ(conv[0].origin, provider::MessageOrigin::kSynthetic);
  EXPECT_EQ(trigger, "turn_stall");
}

}  // namespace
}  // namespace tevra::prompt
