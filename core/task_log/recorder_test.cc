#include "core/task_log/recorder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "core/log/dispatcher.h"
#include "core/log/filter.h"
#include "core/log/output.h"
#include "core/task_log/context.h"
#include "tests/support/testing/log_capture.h"
#include "tests/support/testing/testing.h"

namespace tevra::task_log {
namespace {

namespace fs = std::filesystem;
using tevra::testing::TempDir;

using tevra::testing::count_of;
using tevra::testing::logged_during;

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(testing::read_file(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Eight digits, "-", six digits, "-", eight lower-case hex digits.
bool is_task_id_form(std::string_view id) {
  if (id.size() != 24 || id[8] != '-' || id[15] != '-') return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 15) continue;
    const bool digit = c >= '0' && c <= '9';
    if (i < 15 ? !digit : !(digit || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An event with a large, recognisable payload, so torn or interleaved lines would show.
AgentTaskEvent big_event(std::string_view writer, int n) {
  TaskToolCall call;
  call.turn_idx = static_cast<std::uint32_t>(n);
  call.call_id = std::string(writer) + "-" + std::to_string(n);
  call.tool_name = "write_file";
  call.args_json = json_value_preview({{"content", std::string(3000, writer.front())}});
  return call;
}

// Every line must read back whole, and each writer's numbers must all be there, in order.
void expect_whole_lines(const fs::path& events, const std::vector<std::string>& writers, int per_writer) {
  const auto lines = lines_of(events);
  ASSERT_EQ(lines.size(), writers.size() * static_cast<std::size_t>(per_writer));
  std::map<std::string, int> next;
  for (const auto& line : lines) {
    auto e = parse_task_event(line);
    ASSERT_TRUE(e.has_value()) << line.substr(0, 80) << ": " << e.error().to_string();
    const auto& call = std::get<TaskToolCall>(*e);
    const std::string writer = call.call_id.substr(0, call.call_id.find('-'));
    EXPECT_EQ(call.call_id, writer + "-" + std::to_string(next[writer]++));
  }
  for (const auto& w : writers) EXPECT_EQ(next[w], per_writer) << w;
}

TEST(TaskId, DateTimeInUtcAndEightHexDigits) {
  const base::Instant t = *base::parse_rfc3339("2025-03-04T23:59:58+00:00");
  std::string id = task_log_new_task_id(t);
  EXPECT_TRUE(is_task_id_form(id)) << id;
  EXPECT_EQ(id.substr(0, 16), "20250304-235958-");
  EXPECT_NE(task_log_new_task_id(t), id);
  EXPECT_TRUE(is_task_id_form(task_log_new_task_id()));
  EXPECT_FALSE(is_task_id_form("20250304-235958-0A1B2C3D"));
  EXPECT_FALSE(is_task_id_form("2025030-4235958-0a1b2c3d"));
}

TEST(TaskId, MustBeOnePlainPathComponent) {
  for (std::string_view bad :
       std::initializer_list<std::string_view>{"", ".", "..", "a/b", "../x", "a\\b", std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(validate_task_id(bad).has_value()) << bad;
  }
  EXPECT_TRUE(validate_task_id("20250304-235958-0a1b2c3d").has_value());
  EXPECT_TRUE(validate_task_id("a1b2-session").has_value());
}

TEST(TasksDir, UnderHomeAndNotMovedBySettingsOverride) {
  TempDir home;
  testing::ScopedEnv h("HOME", home.path().string());
  testing::ScopedEnv t("TEVRA_HOME", (home / "elsewhere").string());
  EXPECT_EQ(tasks_dir(), home.path() / ".pavix" / "tasks");
}

TEST(TaskRecorder, CreatesPrivateFolderAndAppendsToExistingLog) {
  TempDir dir;
  const fs::path base = dir / "tasks";
  {
    auto rec = task_recorder_create(base, "t-1");
    ASSERT_TRUE(rec.has_value()) << rec.error().to_string();
    EXPECT_EQ((*rec)->task_id(), "t-1");
    EXPECT_EQ((*rec)->folder(), base / "t-1");
    EXPECT_EQ((*rec)->events_path(), base / "t-1" / "events.jsonl");
    ASSERT_TRUE((*rec)->write(TaskCancelled{base::now(), "user"}).has_value());
  }
  EXPECT_EQ(testing::mode_of(base), 0700u);
  EXPECT_EQ(testing::mode_of(base / "t-1"), 0700u);
  EXPECT_EQ(testing::mode_of(base / "t-1" / "events.jsonl"), 0600u);
  auto again = task_recorder_create(base, "t-1");
  ASSERT_TRUE(again.has_value());
  (*again)->record(TaskCancelled{base::now(), "error"});
  auto events = read_task_events((*again)->events_path());
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ(std::get<TaskCancelled>((*events)[0]).reason, "user");
  EXPECT_EQ(std::get<TaskCancelled>((*events)[1]).reason, "error");

  auto bad = task_recorder_create(base, "../escape");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, TaskLogError::Kind::kInvalidInput);
  EXPECT_FALSE(fs::exists(dir / "escape"));
}

TEST(TaskRecorder, FailedSerializationWritesNothing) {
  TempDir dir;
  auto rec = task_recorder_create(dir.path(), "t");
  ASSERT_TRUE(rec.has_value());
  TaskStart start;
  start.working_dir = fs::path("/w/\xff");
  auto st = (*rec)->write(std::move(start));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().to_string(), "path contains invalid UTF-8 characters");
  std::string logged = logged_during([&] {
    TaskStart again;
    again.working_dir = fs::path("/w/\xff");
    (*rec)->record(std::move(again));
  });
  EXPECT_NE(logged.find("failed to record task event"), std::string::npos) << logged;
  EXPECT_EQ(testing::read_file((*rec)->events_path()), "");
}

TEST(TaskRecorder, TornLastLineDoesNotSwallowTheNextEvent) {
  struct Case {
    std::string before;       // what the file holds when the recorder appends
    std::size_t events_read;  // events read back afterwards
  };
  const std::string whole = R"({"event":"task_cancelled","ts":"2025-03-04T17:05:09+08:00","reason":"user"})";
  const Case cases[] = {
      {"", 1},
      {whole + "\n", 2},
      {R"({"event":"task_start","ts":"2025-03-04T17:0)", 1},  // a crash cut this line short
      {whole, 2},                                             // whole, but its line feed was lost
  };
  for (const auto& c : cases) {
    TempDir dir;
    testing::write_file(dir / "t" / "events.jsonl", c.before, 0600);
    auto rec = task_recorder_create(dir.path(), "t");
    ASSERT_TRUE(rec.has_value());
    (*rec)->record(TaskCancelled{base::now(), "error"});
    const std::string content = testing::read_file((*rec)->events_path());
    EXPECT_EQ(content.find("\n\n"), std::string::npos) << "no blank line when none was torn";
    ASSERT_EQ(content.back(), '\n');
    auto lines = lines_of((*rec)->events_path());
    ASSERT_FALSE(lines.empty());
    auto last = parse_task_event(lines.back());
    ASSERT_TRUE(last.has_value()) << lines.back();
    EXPECT_EQ(std::get<TaskCancelled>(*last).reason, "error");
    auto events = read_task_events((*rec)->events_path());
    ASSERT_TRUE(events.has_value());
    EXPECT_EQ(events->size(), c.events_read) << c.before;
  }
}

TEST(TaskRecording, EachChoiceOpensWhereItSays) {
  TempDir home;
  testing::ScopedEnv h("HOME", home.path().string());
  TempDir dir;
  const fs::path home_tasks = home.path() / ".pavix" / "tasks";

  EXPECT_EQ(task_recorder_open(TaskRecording::none()), nullptr);
  EXPECT_FALSE(fs::exists(home_tasks));

  auto fresh = task_recorder_open(TaskRecording::new_id());
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(is_task_id_form(fresh->task_id())) << fresh->task_id();
  EXPECT_EQ(fresh->folder(), home_tasks / fresh->task_id());
  EXPECT_TRUE(fs::is_regular_file(fresh->events_path()));

  auto named = task_recorder_open(TaskRecording::named("session-42"));
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named->folder(), home_tasks / "session-42");

  auto in_folder = task_recorder_open(TaskRecording::new_in_folder(dir / "custom"));
  ASSERT_NE(in_folder, nullptr);
  EXPECT_TRUE(is_task_id_form(in_folder->task_id()));
  EXPECT_EQ(in_folder->folder(), dir / "custom" / in_folder->task_id());

  auto named_in = task_recorder_open(TaskRecording::named_in_folder(dir / "custom", "sub-1"));
  ASSERT_NE(named_in, nullptr);
  EXPECT_EQ(named_in->events_path(), dir / "custom" / "sub-1" / "events.jsonl");

  auto shared = task_recorder_open(TaskRecording::shared(named_in));
  EXPECT_EQ(shared, named_in);
}

TEST(TaskRecording, UnopenableFolderWarnsOnceAndRunsUnrecorded) {
  TempDir dir;
  testing::write_file(dir / "blocked", "a file where the tasks folder should be");
  std::shared_ptr<TaskRecorder> rec;
  std::string logged = logged_during([&] { rec = task_recorder_open(TaskRecording::new_in_folder(dir / "blocked")); });
  EXPECT_EQ(rec, nullptr);
  EXPECT_EQ(count_of(logged, "failed to initialize task recorder"), 1u) << logged;
  EXPECT_NE(logged.find((dir / "blocked").string()), std::string::npos) << logged;

  logged = logged_during([&] { rec = task_recorder_open(TaskRecording::named_in_folder(dir.path(), "..")); });
  EXPECT_EQ(rec, nullptr);
  EXPECT_EQ(count_of(logged, "failed to initialize task recorder"), 1u) << logged;
}

TEST(SharedTaskLog, TwoSubAgentsOnTwoThreadsWriteWholeLines) {
  TempDir dir;
  auto owner = task_recorder_open(TaskRecording::named_in_folder(dir.path(), "shared"));
  ASSERT_NE(owner, nullptr);
  auto second = task_recorder_open(TaskRecording::shared(owner));
  constexpr int kPerWriter = 200;
  {
    std::jthread a([&] {
      for (int i = 0; i < kPerWriter; ++i) owner->record(big_event("a", i));
    });
    std::jthread b([&] {
      for (int i = 0; i < kPerWriter; ++i) second->record(big_event("b", i));
    });
  }
  expect_whole_lines(owner->events_path(), {"a", "b"}, kPerWriter);
}

// Writers in other processes open the same task id and append while this one does.
TEST(SharedTaskLog, TwoProcessesWriteWholeLines) {
  TempDir dir;
  constexpr int kPerWriter = 200;
  std::vector<pid_t> children;
  for (std::string_view name : {"p", "q"}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto rec = task_recorder_create(dir.path(), "same-id");
      if (!rec) ::_exit(2);
      for (int i = 0; i < kPerWriter; ++i) {
        if (!(*rec)->write(big_event(name, i))) ::_exit(3);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  auto rec = task_recorder_create(dir.path(), "same-id");
  ASSERT_TRUE(rec.has_value());
  for (int i = 0; i < kPerWriter; ++i) (*rec)->record(big_event("r", i));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (pid_t pid : children) {
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "writer process did not finish";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  expect_whole_lines((*rec)->events_path(), {"p", "q", "r"}, kPerWriter);
}

TEST(AgentPanic, RecordedAsErrorWithoutTurnIndex) {
  TempDir dir;
  auto rec = task_recorder_create(dir.path(), "t");
  ASSERT_TRUE(rec.has_value());
  const std::string report = "agent panicked: boom\nbacktrace:\n" + std::string(20000, 'f');
  record_agent_panic(**rec, report);
  auto events = read_task_events((*rec)->events_path());
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 1u);
  const auto& e = std::get<Error>(events->front());
  EXPECT_FALSE(e.turn_idx.has_value());
  EXPECT_TRUE(e.message.text.starts_with("agent panicked: boom\nbacktrace:\n"));
  EXPECT_TRUE(e.message.truncated);
  EXPECT_EQ(e.message.original_size_bytes, report.size());
}

// ---- The per-task context --------------------------------------------------------------------

struct ContextFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<TaskRecorder> rec = task_recorder_open(TaskRecording::named_in_folder(dir.path(), "t"));
  TaskLogContext ctx{rec};

  std::vector<AgentTaskEvent> events() {
    auto e = read_task_events(rec->events_path());
    EXPECT_TRUE(e.has_value());
    return e ? *e : std::vector<AgentTaskEvent>{};
  }
  std::vector<std::string_view> kinds() {
    std::vector<std::string_view> out;
    for (const auto& e : events()) out.push_back(event_kind_name(e));
    return out;
  }
  // A model request as the turn driver records it.
  void request() {
    auto idx = ctx.take_request_number();
    if (!idx) return;
    ctx.record_if_active(LlmConnecting{base::now(), *idx});
  }
};

TEST_F(ContextFixture, TwoTasksInOneLogRestartRequestNumbers) {
  for (int task = 0; task < 2; ++task) {
    ctx.begin_task("prompt", "model-x", task == 0 ? std::optional<std::string>("high") : std::nullopt, "/work");
    request();
    request();
    ctx.add_usage(task_token_usage(10, 5));
    ctx.add_usage(TaskTokenUsage{1, 2, std::nullopt});  // no total: nothing added
    ctx.record_state_change(state::kRunning, state::kNotifyingUi);
    ctx.record_state_change(state::kNotifyingUi, state::kFinalizingCheckpoint);
    ctx.record_state_change(state::kFinalizingCheckpoint, state::kFinished);
    ctx.end_task();
  }
  const std::vector<std::string_view> one = {"task_start",   "llm_connecting", "llm_connecting", "state_change",
                                             "state_change", "state_change",   "task_end"};
  std::vector<std::string_view> both = one;
  both.insert(both.end(), one.begin(), one.end());
  EXPECT_EQ(kinds(), both);
  auto ev = events();
  EXPECT_EQ(std::get<TaskStart>(ev[0]).reasoning_effort, "high");
  EXPECT_FALSE(std::get<TaskStart>(ev[7]).reasoning_effort.has_value());
  EXPECT_EQ(std::get<LlmConnecting>(ev[8]).turn_idx, 1u);
  EXPECT_EQ(std::get<LlmConnecting>(ev[9]).turn_idx, 2u);
  EXPECT_EQ(std::get<TaskEnd>(ev[13]).total_tokens, 15u);
  EXPECT_FALSE(ctx.active());
  EXPECT_FALSE(ctx.started().has_value());
}

TEST_F(ContextFixture, CancelledTurnRecordsStateChangeThenCancelled) {
  ctx.begin_task("p", "m", std::nullopt, "/w");
  request();
  ctx.cancel_by_user();
  EXPECT_EQ(kinds(), (std::vector<std::string_view>{"task_start", "llm_connecting", "state_change", "task_cancelled"}));
  auto ev = events();
  const auto& change = std::get<StateChange>(ev[2]);
  EXPECT_EQ(change.from, "running");
  EXPECT_EQ(change.to, "cancelling");
  EXPECT_EQ(change.reason, "user");
  EXPECT_EQ(change.turn_idx, 1u);
  EXPECT_EQ(std::get<TaskCancelled>(ev[3]).reason, "user");
}

TEST_F(ContextFixture, FailedTurnAfterTwoRequestsNamesTheLatest) {
  ctx.begin_task("p", "m", std::nullopt, "/w");
  request();
  request();
  ctx.fail_task("provider error: boom");
  auto ev = events();
  ASSERT_EQ(ev.size(), 5u);
  const auto& err = std::get<Error>(ev[3]);
  EXPECT_EQ(err.turn_idx, 2u);
  EXPECT_EQ(err.message.text, "provider error: boom");
  EXPECT_EQ(std::get<TaskCancelled>(ev[4]).reason, "error");
}

TEST_F(ContextFixture, ToolCountsOrderedByNameAndClosedTaskDropsEvents) {
  ctx.begin_task("p", "m", std::nullopt, "/w");
  for (std::string_view tool : {"read_file", "grep", "read_file", "read_file"}) ctx.count_tool_call(tool);
  EXPECT_EQ(ctx.tool_call_total(), 4u);
  ctx.end_task();
  EXPECT_NE(testing::read_file(rec->events_path()).find(R"("tool_counts":{"grep":1,"read_file":3})"),
            std::string::npos);

  // No open task: requests get no number and state changes are dropped, errors still go in.
  EXPECT_FALSE(ctx.take_request_number().has_value());
  ctx.record_state_change(state::kRunning, state::kRunning, state::kReasonTurnStall);
  ctx.record_if_active(LlmConnecting{base::now(), 9});
  ctx.cancel_task("user");
  ctx.fail_task("refused");
  EXPECT_EQ(kinds(), (std::vector<std::string_view>{"task_start", "task_end", "error"}));
  EXPECT_FALSE(std::get<Error>(events().back()).turn_idx.has_value());
}

TEST(TaskLogContext, WithoutRecorderRecordsNothing) {
  TaskLogContext ctx{nullptr};
  ctx.begin_task("p", "m", std::nullopt, "/w");
  EXPECT_EQ(ctx.take_request_number(), 1u);
  ctx.fail_task("x");
  EXPECT_FALSE(ctx.active());
}

}  // namespace
}  // namespace tevra::task_log
