/*
 * Checks the step from a finished tool call to its hook events, and the running of real shell
 * hooks for such events. The mapping functions are compared with literal results, without a
 * fixture. The fixture tests run commands and then look at what came out: events on the channel,
 * records in the session log, or lines the hooks wrote to a file. Tests that go through HookTasks
 * call wait_all before looking, because notify returns while handlers may still run. The last test
 * goes through dispatch_tool_calls instead, where a hook decides whether the call goes ahead.
 */
#include "core/agent/hook_emitters.h"

#include <gtest/gtest.h>

#include "core/agent/call_dispatch.h"
#include "core/agent/test_front_end.h"
#include "tests/support/testing/testing.h"

namespace tevra::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reduces the events to their names so that one comparison covers both their order and their
// number; the payloads are checked separately.
std::vector<std::string> event_names(const std::vector<hooks::HookEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(hooks::hook_event_name(e));
  return out;
}

TEST(HookEmitters, EventsOfAFinishedCall) {
  struct Case {
    // An aggregate, so a row may leave out the trailing flags, which then stay false: the row with
    // "boom", true sets is_error but not cancelled.
    FinishedToolCall call;
    std::vector<std::string> want;
  };
  // The checks after the loop pick rows by index, 0 for the three created items and 4 for the
  // dispatch with a numeric task_id, so a new row belongs at the end.
  const std::vector<Case> cases = {
      {{"task_create", "c", json::object(), R"([{"id":"1","content":"a"},{"id":"2"},{"id":"3","content":"c"}])"},
       {"TaskCreated", "TaskCreated", "TaskCreated"}},
      {{"task_update", "c", json::object(), R"({"id":"1","content":"a","status":"in_progress"})"}, {}},
      // The update itself raises TaskCompleted: a result cannot tell what became completed.
      {{"task_update", "c", json::object(), R"([{"id":"1","content":"a","status":"completed"}])"}, {}},
      {{"task_create", "c", json::object(), "boom", true}, {"PostToolUseFailure"}},
      {{"dispatch", "c", json::object(), R"({"task_id":7})"}, {"SubagentStart"}},
      {{"dispatch", "c", json{{"mode", "supervised"}}, R"({"status":"dispatched","task_id":"t-1"})"},
       {"SubagentStart"}},
      {{"dispatch", "c", json::object(), "not json"}, {}},
      {{"exit_worktree", "c", json::object(), "removed worktree at /w/t. branch kept"}, {"WorktreeRemove"}},
      {{"enter_worktree", "c", json::object(), "ok"}, {"WorktreeCreate"}},
      {{"grep", "c", json::object(), "x"}, {}},
  };
  // Every row gets an active worktree, yet only enter_worktree yields WorktreeCreate; the grep row
  // shows that having a worktree is not enough to raise the event.
  const std::optional<ActiveWorktree> wt = ActiveWorktree{"t", "/w/t"};
  for (const auto& c : cases) EXPECT_EQ(event_names(tool_call_hook_events(c.call, wt)), c.want) << c.call.result_text;

  // Element 1 comes from {"id":"2"}, which has no content: the item still gets its event, with an
  // empty subject.
  auto created = tool_call_hook_events(cases[0].call, std::nullopt);
  EXPECT_EQ(std::get<hooks::hook_event::TaskCreated>(created[1]).task_id, "2");
  EXPECT_EQ(std::get<hooks::hook_event::TaskCreated>(created[1]).task_subject, "");
  auto started = tool_call_hook_events(cases[4].call, std::nullopt);
  EXPECT_EQ(std::get<hooks::hook_event::SubagentStart>(started[0]).agent_id, "") << "a task_id that is no string";
  // The two trailing flags are is_error and cancelled. The first brings about the failure event,
  // the second marks it as an interrupt.
  FinishedToolCall cancelled{"grep", "c", json::object(), "cancelled", true, true};
  EXPECT_TRUE(
      std::get<hooks::hook_event::PostToolUseFailure>(tool_call_hook_events(cancelled, std::nullopt)[0]).is_interrupt);
}

// The second path has no ". " to cut at, so everything after the phrase counts and only the blanks
// around it go; the text before the phrase is skipped.
TEST(HookEmitters, WorktreePathAndNotificationType) {
  EXPECT_EQ(removed_worktree_path("removed worktree at /a/b. More text"), "/a/b");
  EXPECT_EQ(removed_worktree_path("done: removed worktree at  /a/b  "), "/a/b");
  EXPECT_FALSE(removed_worktree_path("nothing here"));
  EXPECT_EQ(notification_type_for("provider_error"), "error");
  EXPECT_EQ(notification_type_for("rate_limit_retry"), "warn");
}

// Gives each test its own session log in a temporary directory. tmp_ is declared first, so it
// exists before the writer opens its file there and is destroyed after the writer.
class RealHooksTest : public ::testing::Test {
 protected:
  RealHooksTest() {
    auto w = session::session_writer_create_at(tmp_ / "s.jsonl");
    EXPECT_TRUE(w);
    writer_ = std::make_shared<session::SharedSessionWriter>(std::move(*w));
    common_ = hooks::hook_invocation_new(tmp_ / "s.jsonl", tmp_.path(), std::nullopt, false, false, false);
  }
  std::string log() { return testing::read_file(tmp_ / "s.jsonl"); }

  testing::TempDir tmp_;
  std::shared_ptr<session::SharedSessionWriter> writer_;
  hooks::HookInvocation common_;
};

TEST_F(RealHooksTest, NotificationTasksRunAndReportWithoutBlockingAnything) {
  hook_config::HooksConfig config;
  // Exit code 2 comes back as the outcome "block", and what the command wrote to stderr becomes
  // the reason, here "stop" without its newline.
  config.events["TaskCompleted"] = {
      hook_config::HookMatcherGroup{"", {hook_config::CommandHook{"echo stop >&2; exit 2"}}}};
  auto runner = hooks::hook_runner_new(config);
  auto channel = async::Channel<AgentEvent>(kEventChannelCapacity);
  HookTasks tasks;
  hooks::hook_event::TaskCompleted done;
  done.task_id = "1";
  tasks.notify(runner, common_, done, writer_, channel.sender);
  tasks.notify(runner, common_, hooks::hook_event::CwdChanged{"/a", "/b"}, writer_, channel.sender);  // no handler
  tasks.wait_all();
  // No waiting is needed here: wait_all has returned, so the task has already sent its event.
  auto e = channel.receiver.try_recv();
  ASSERT_TRUE(e);
  const auto& result = std::get<ev::HookResult>(*e);
  EXPECT_EQ(result.event_name, "TaskCompleted");
  EXPECT_EQ(result.outcome, "block");
  EXPECT_EQ(result.reason, "stop");
  EXPECT_FALSE(channel.receiver.try_recv()) << "an event without handlers reports nothing";
  const std::string text = log();
  // The same run must also reach the session log, as a hook_execution record that carries the
  // block.
  EXPECT_NE(text.find("\"hook_execution\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"blocked\":true"), std::string::npos) << text;
}

// A hook stopped at its time limit is named to the front ends: its result says so, and a warning
// names the hook, its limit and how to give it longer.
TEST_F(RealHooksTest, AHookStoppedAtItsLimitIsNamed) {
  hook_config::HooksConfig config;
  hook_config::CommandHook slow{"sleep 30"};
  // One second against a command of thirty, so the hook can end only by being stopped; the limit
  // is shown to the user as "1s".
  slow.timeout_ms = 1000;
  config.events["TaskCompleted"] = {hook_config::HookMatcherGroup{"", {slow}}};
  auto runner = hooks::hook_runner_new(config);
  auto channel = async::Channel<AgentEvent>(kEventChannelCapacity);
  HookTasks tasks;
  hooks::hook_event::TaskCompleted done;
  done.task_id = "1";
  tasks.notify(runner, common_, done, writer_, channel.sender);
  tasks.wait_all();
  // The order is part of the check: the hook's result comes first, then the warning that explains
  // the timeout.
  auto result = channel.receiver.try_recv();
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<ev::HookResult>(*result).outcome, "timeout");
  EXPECT_EQ(std::get<ev::HookResult>(*result).reason, "stopped at its time limit of 1s");
  auto warning = channel.receiver.try_recv();
  ASSERT_TRUE(warning);
  EXPECT_EQ(std::get<ev::Warning>(*warning).kind, "hook_timeout");
  EXPECT_EQ(std::get<ev::Warning>(*warning).message,
            "the TaskCompleted hook `sleep 30` was stopped at its time limit of 1s and decided nothing (give it "
            "longer with `timeout`, in seconds, or `timeout_ms`, which wins, on the hook in its settings file)");
}

// A notification started after another runs its handlers only once the first is done, however
// long the first one's handler takes.
TEST_F(RealHooksTest, ANotificationAfterAnotherWaitsForIt) {
  const fs::path seen = tmp_ / "order.txt";
  hook_config::HooksConfig config;
  // The delay makes the order visible: if PostCompact did not wait, its quick echo would normally
  // reach the file before this one.
  config.events["PreCompact"] = {
      hook_config::HookMatcherGroup{"", {hook_config::CommandHook{"sleep 0.3; echo pre >> '" + seen.string() + "'"}}}};
  config.events["PostCompact"] = {
      hook_config::HookMatcherGroup{"", {hook_config::CommandHook{"echo post >> '" + seen.string() + "'"}}}};
  auto runner = hooks::hook_runner_new(config);
  auto channel = async::Channel<AgentEvent>(kEventChannelCapacity);
  HookTasks tasks;
  // The token returned here is passed as `after` to the next notification, which is what ties the
  // two together.
  auto pre = tasks.notify(runner, common_, hooks::hook_event::PreCompact{"auto", std::nullopt}, writer_,
                          channel.sender);
  tasks.notify(runner, common_, hooks::hook_event::PostCompact{"auto", "sum"}, writer_, channel.sender, pre);
  tasks.wait_all();
  EXPECT_EQ(testing::read_file(seen), "pre\npost\n");
  // Cancelled is the normal finished state of a Done token, not a sign of failure.
  EXPECT_TRUE(pre.is_cancelled());
}

// An item's TaskCompleted runs only once its TaskCreated is done, however slow that one's handler;
// another item's does not wait for it.
TEST_F(RealHooksTest, ATaskCompletedWaitsForItsItemsTaskCreated) {
  const fs::path seen = tmp_ / "order.txt";
  hook_config::HooksConfig config;
  config.events["TaskCreated"] = {hook_config::HookMatcherGroup{
      "", {hook_config::CommandHook{"sleep 0.4; echo created >> '" + seen.string() + "'"}}}};
  config.events["TaskCompleted"] = {
      hook_config::HookMatcherGroup{"", {hook_config::CommandHook{"echo completed >> '" + seen.string() + "'"}}}};
  auto runner = hooks::hook_runner_new(config);
  auto channel = async::Channel<AgentEvent>(kEventChannelCapacity);
  HookTasks tasks;
  hooks::hook_event::TaskCreated created;
  created.task_id = "t-1";
  created.task_subject = "alpha";
  hooks::hook_event::TaskCompleted completed;
  completed.task_id = "t-1";
  completed.task_subject = "alpha";
  // No `after` is passed for the pair: the completion finds the creation through the shared id
  // "t-1".
  auto first = tasks.notify(runner, common_, created, writer_, channel.sender);
  tasks.notify(runner, common_, completed, writer_, channel.sender);
  tasks.wait_all();
  EXPECT_EQ(testing::read_file(seen), "created\ncompleted\n");
  EXPECT_TRUE(first.is_cancelled());

  // An item whose creation this session did not see is not held back.
  fs::remove(seen);
  completed.task_id = "t-2";
  tasks.notify(runner, common_, completed, writer_, channel.sender);
  // The same HookTasks takes new work after an earlier wait_all. The file was removed before, so
  // the single line read next can come only from this notification.
  tasks.wait_all();
  EXPECT_EQ(testing::read_file(seen), "completed\n");
}

// Follows a blocking hook through the dispatcher: the matched call is answered with the hook's
// reason instead of being run, and the call beside it is not affected.
TEST_F(RealHooksTest, PreToolUseCommandHookBlocksADispatchedCall) {
  hook_config::HooksConfig config;
  config.events["PreToolUse"] = {
      hook_config::HookMatcherGroup{"read_file", {hook_config::CommandHook{"echo no reading >&2; exit 2"}}}};
  auto channel = async::Channel<AgentEvent>(kEventChannelCapacity);
  auto hook_runner = make_tool_hook_runner(hooks::hook_runner_new(config), common_, writer_, channel.sender);
  AgentConfig cfg;
  cfg.working_dir = tmp_.path();
  tools::ToolSet set = tools::make_tool_set(tools::builtin_tools());
  // Holds plain pointers to the tool set, the config and the hook runner, so those locals must
  // stay alive until dispatch_tool_calls returns.
  DispatchParams p;
  p.tool_set = &set;
  p.config = &cfg;
  p.events = channel.sender;
  p.session_writer = writer_;
  p.hooks = hook_runner.get();
  auto out = dispatch_tool_calls(
      p, {CallRecord{"c1", "read_file", R"({"path":"a.txt"})"}, CallRecord{"c2", "grep", R"({"pattern":"x"})"}});
  // Outcomes stand in the order of the calls, so out[0] belongs to c1. A blocked call is already
  // finished, with a text meant as its result.
  EXPECT_EQ(std::get<FinishedOutcome>(out[0]).text, "blocked by hook: no reading");
  EXPECT_TRUE(std::holds_alternative<RunOutcome>(out[1])) << "the matcher names read_file only";
  std::vector<std::string> kinds;
  while (auto e = channel.receiver.try_recv()) kinds.emplace_back(agent_event_kind(*e));
  // The blocked call is announced before its hook reports. There is one hook_result only, as no
  // hook matched grep.
  EXPECT_EQ(kinds, (std::vector<std::string>{"tool_call_start", "hook_result", "tool_call_start"}));
  const std::string text = log();
  EXPECT_NE(text.find("\"hook_execution\""), std::string::npos);
  EXPECT_NE(text.find("\"tool_call\""), std::string::npos) << "the cleared grep is recorded";
}

}  // namespace
}  // namespace tevra::agent
