/*
 * Builds task logs in memory from hand-filled event records and checks the report text rendered
 * from them, then runs the choice of a task by id over real folders. The small builders each turn
 * one event into one log line, so a test's log is those lines joined in recording order. Times are
 * offsets from kStart, which the reports print as 2025-03-01T02:00:00Z, while durations are set
 * apart from the time stamps. Fixed values in the builders, such as 12 ms for a request, reappear
 * in the expected texts, so changing one means changing both.
 */
#include "cli/commands/tasks_show.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/commands/task_log_test_lines.h"
#include "core/task_log/event.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
namespace tl = task_log;
using namespace std::chrono_literals;
using test::at;
using test::kStart;
using test::line;

// The default prompt has two lines, so the report's indent is checked on a continuation line too.
std::string start_line(base::Instant ts, std::string prompt = "fix the build\nplease") {
  tl::TaskStart s;
  s.ts = ts;
  s.prompt = tl::text_preview(prompt, tl::kPromptPreviewLimit);
  s.model = "m1";
  s.reasoning_effort = "high";
  s.working_dir = "/src/app";
  return line(s);
}

std::string request_line(std::uint32_t turn, base::Instant ts) {
  tl::LlmRequest r;
  r.ts = ts;
  r.turn_idx = turn;
  r.duration_ms = 12;
  // The report is expected to list these sorted, read_file first, not in the order given here.
  r.tools_available = {"write_file", "read_file"};
  r.message_count = 3;
  r.context_tokens = 900;
  return line(r);
}

std::string response_line(std::uint32_t turn, base::Instant ts, std::string text, bool usage = true) {
  tl::LlmResponse r;
  r.ts = ts;
  r.turn_idx = turn;
  r.duration_ms = 1500;
  r.text = tl::text_preview(text, tl::kResponsePreviewLimit);
  r.finish_reason = "tool_use";
  r.logid = "L1";
  // Left unset, the usage prints as `tokens -`; set, it prints as in=10 out=5 total=15.
  if (usage) r.usage = tl::task_token_usage(10, 5);
  return line(r);
}

// nlohmann::json keeps object keys sorted, so arguments written as path, content are reported with
// content first.
std::string call_line(std::uint32_t turn, base::Instant ts, nlohmann::json args) {
  tl::TaskToolCall c;
  c.ts = ts;
  c.turn_idx = turn;
  c.call_id = "c1";
  c.tool_name = "write_file";
  c.args_json = tl::json_value_preview(args);
  return line(c);
}

std::string result_line(std::uint32_t turn, base::Instant ts, std::string call_id, std::string text) {
  tl::TaskToolResult r;
  r.ts = ts;
  r.turn_idx = turn;
  r.call_id = std::move(call_id);
  // 61000 ms is past the minute, so the report prints it as 1m01s.
  r.duration_ms = 61000;
  r.result_preview = tl::TextPreview{text, text.size(), false};
  return line(r);
}

std::string end_line(base::Instant ts, std::uint64_t ms) {
  tl::TaskEnd e;
  e.ts = ts;
  e.duration_ms = ms;
  e.total_tokens = 15;
  e.tool_counts = {{"write_file", 1}};
  return line(e);
}

TEST(TaskReport, AWholeTaskPlain) {
  tl::StateChange state;
  state.ts = kStart + 1s;
  state.from = "running";
  state.to = "running";
  state.reason = "turn_stall";
  tl::Error error;
  error.ts = kStart + 2s;
  error.message = tl::text_preview("disk full\nretrying", tl::kErrorPreviewLimit);
  tl::ToolStall stall;
  stall.ts = kStart + 3s;
  stall.turn_idx = 1;
  stall.call_id = "c1";
  stall.tool_name = "write_file";
  stall.args_hash = 7;
  stall.repeated_count = 3;
  stall.prior_result_hash = 9;
  // Three irregular inputs are mixed in: a result for call zz that no call line announced, which
  // gets a placeholder call under its own turn 2; a stall logged after its call was answered; and
  // a line cut off in mid-JSON. The cut line still ends in a newline, without which it would
  // swallow the end record and the task would not read as done.
  const std::string log = start_line(kStart) + line(state) + line(error) + request_line(1, kStart + 1s) +
                          response_line(1, kStart + 2s, "writing it\n\x1b]2;owned\x07 now") +
                          call_line(1, kStart + 3s, {{"path", "a.txt"}, {"content", "two\n"}}) +
                          result_line(1, kStart + 4s, "c1", "ok\nwritten") + line(stall) +
                          result_line(2, kStart + 5s, "zz", "late") + "{\"event\":\"tool_ca\n" +
                          end_line(kStart + 6s, 6000);
  // Compared as a whole, so section order and blank lines count as well. With `terminal` false the
  // escape sequence in the response stays as logged, and the unreadable line shows up only in the
  // closing count.
  EXPECT_EQ(task_report_text("t1", log, false),
            "Task: t1\nStatus: done\nStarted: 2025-03-01T02:00:00Z\nEnded: 2025-03-01T02:00:06Z\n"
            "Duration: 6.0s\nModel: m1\nTools: read_file, write_file\nReasoning effort: high\n"
            "Working dir: /src/app\nPrompt:\n  fix the build\n  please\n"
            "\n── Task ──\nstate running -> running (turn_stall)\n"
            "\n── Errors ──\n✖ disk full\n  retrying\n"
            "\n── Turn 1 ──\n"
            "● LLM request=12ms response=1.5s tokens in=10 out=5 total=15 messages=3 context=900 stop=tool_use "
            "logid=L1\nwriting it\n\x1b]2;owned\x07 now\n"
            "◆ write_file content=\"two\\n\", path=\"a.txt\"  -> ok (1m01s)\n    ok\n    written\n"
            "◆ stalled write_file call_id=c1 args_hash=7 repeated_count=3 prior_result_hash=9\n"
            "\n── Turn 2 ──\n◆ [missing call zz]  -> ok (1m01s)\n    late\n"
            "\nTotal tools: write_file=1\nTotal tokens: 15\n1 行无法解析\n");
}

TEST(TaskReport, TerminalColoursAndStripsLoggedText) {
  // Three kinds of control input: a CSI sequence in the prompt, an OSC title sequence ended by
  // BEL, and U+009B, the one-character CSI, in its UTF-8 form c2 9b. The call gets no result line.
  const std::string log = start_line(kStart, "hi\x1b[2J") + request_line(1, kStart) +
                          response_line(1, kStart + 1s, "x\x1b]2;owned\x07y\xc2\x9bz") +
                          call_line(1, kStart + 2s, {{"p", 1}}) + end_line(kStart + 3s, 3000);
  const std::string report = task_report_text("t1", log, true);
  EXPECT_NE(report.find("Prompt:\n  hi\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\x1b[36m● LLM\x1b[39m request=12ms"), std::string::npos) << report;
  // The title sequence goes together with its payload and the c2 9b pair goes too, which leaves x,
  // y and z side by side inside the report's own colour codes.
  EXPECT_NE(report.find("\x1b[36mxyz\x1b[39m\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\x1b[33m◆ write_file\x1b[39m p=1  -> \x1b[31mmissing result\x1b[39m\n"), std::string::npos)
      << report;
  EXPECT_EQ(report.find("owned"), std::string::npos);
  // A log holding nothing but a start has no end or cancel record, so it is reported as crashed.
  const std::string crashed = task_report_text("t1", start_line(kStart), true);
  EXPECT_NE(crashed.find("\n\x1b[31m⚠ 任务未正常结束（crashed）\x1b[39m\n"), std::string::npos) << crashed;
}

TEST(TaskReport, EdgeCases) {
  struct Case {
    std::string name;
    std::string log;
    std::vector<std::string> lines;  // each must appear as a whole line
  };
  tl::TaskCancelled cancelled;
  cancelled.ts = kStart + 9s;
  cancelled.reason = "user";
  // The first rows sit on the unit limits: 999 stays in ms, 59999 is still below a minute and
  // rounds to 60.0s, and 60000 switches to 1m00s. With two tasks in one log the later one is
  // reported. A cancel after the end replaces the status and end time but keeps the end record's
  // 1.0s.
  const std::vector<Case> cases{
      {"59999 ms", start_line(kStart) + end_line(kStart + 59999ms, 59999), {"Duration: 60.0s", "Status: done"}},
      {"60000 ms", start_line(kStart) + end_line(kStart + 60s, 60000), {"Duration: 1m00s"}},
      {"999 ms", start_line(kStart) + end_line(kStart + 999ms, 999), {"Duration: 999ms"}},
      {"two tasks in one file",
       start_line(kStart) + request_line(1, kStart) + end_line(kStart + 1s, 1000) + start_line(kStart + 60s, "again") +
           request_line(1, kStart + 60s) + end_line(kStart + 62s, 2000),
       {"Started: 2025-03-01T02:01:00Z", "Ended: 2025-03-01T02:01:02Z", "Duration: 2.0s", "  again",
        "● LLM request=12ms response=- tokens - messages=3 context=900"}},
      {"a response without request or usage",
       start_line(kStart) + response_line(4, kStart, "", false),
       {"● LLM request=- response=1.5s tokens - stop=tool_use logid=L1", "Status: crashed", "Duration: 0ms",
        "⚠ 任务未正常结束（crashed）", "Total tools: none", "Total tokens: 0"}},
      {"cancelled after the end",
       start_line(kStart) + end_line(kStart + 1s, 1000) + line(cancelled),
       {"Status: cancelled(user)", "Ended: 2025-03-01T02:00:09Z", "Duration: 1.0s"}},
      {"no start", end_line(kStart, 5), {"Started: -", "Model: -", "Prompt:", "  -"}},
  };
  for (const Case& c : cases) {
    const std::string report = task_report_text("t", c.log, false);
    for (const auto& l : c.lines) {
      // The newline put before the report lets its first line match too; newlines on both sides of
      // `l` stop a mere part of a longer line from passing.
      EXPECT_NE(("\n" + report).find("\n" + l + "\n"), std::string::npos) << c.name << ": " << l << "\n" << report;
    }
  }
}

TEST(TaskReport, ChoosingTheTask) {
  testing::TempDir tmp("pavix-tasks-show");
  const fs::path folder = tmp / "tasks";
  // "ab" is both a full id and a prefix of two others, so it tests that an exact match wins over
  // the ambiguity. It is created last, yet the list of matches is expected in sorted order.
  for (const char* id : {"ab1", "ab2", "ab", "cd"}) {
    fs::create_directories(folder / id);
    testing::write_file(folder / id / "events.jsonl", start_line(kStart) + end_line(kStart + 1s, 1000));
  }
  struct Case {
    std::string id;
    int code;
    // For a non-zero code this is the entire output, which may span several lines.
    std::string first_line;
  };
  for (const Case& c : std::vector<Case>{{"ab", 0, "Task: ab\n"},
                                         {"ab1", 0, "Task: ab1\n"},
                                         {"c", 0, "Task: cd\n"},
                                         {"a", 1, "Multiple tasks match 'a':\n  ab\n  ab1\n  ab2\n"},
                                         {"zz", 1, "No task matches 'zz' under " + folder.string() + "."}}) {
    CommandOutput out;
    auto r = show_task_in(folder, c.id, out);
    // An ambiguous or unknown id is a normal outcome with exit code 1 and a message in the output,
    // not a CliError.
    ASSERT_TRUE(r.has_value()) << c.id;
    EXPECT_EQ(*r, c.code) << c.id;
    EXPECT_TRUE(out.out.starts_with(c.first_line)) << c.id << "\n" << out.out;
    if (c.code) {
      EXPECT_EQ(out.out, c.first_line);
    }
  }
  // The id matches a folder without events.jsonl, so choosing succeeds and loading fails; this is
  // the case that returns a CliError.
  fs::create_directories(folder / "empty");
  CommandOutput out;
  auto missing = show_task_in(folder, "empty", out);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().to_string().starts_with("failed to load task 'empty': failed to read " +
                                                      (folder / "empty" / "events.jsonl").string()));
  CommandOutput none;
  // A missing recordings folder counts as having no tasks and exits 0. The comparison also fails
  // if an error is returned.
  EXPECT_EQ(show_task_in(tmp / "nothing", "x", none), 0);
  EXPECT_EQ(none.out, "No recorded tasks found at " + (tmp / "nothing").string() + ".");
}

}  // namespace
}  // namespace tevra::cli
