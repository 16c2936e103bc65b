/*
 * Checks the listing at two levels: summaries and text forms from strings in memory, then whole
 * listings from real folders. The line helpers build typed events and serialize them, so the
 * parser under test reads the recorder's own format. Event times are offsets from kStart, which is
 * 02:00:00 in UTC, and this is why that hour recurs in the expected rows. The TasksFolder fixture
 * sets file times by hand, as the listing order depends on them and not on the times inside the
 * logs.
 */
#include "cli/commands/tasks_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/commands/task_log_test_lines.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
namespace tl = task_log;
using namespace std::chrono_literals;
using test::at;
using test::kStart;
using test::line;

std::string start_line(std::string prompt = "fix the build", std::string model = "m1") {
  tl::TaskStart s;
  s.ts = kStart;
  s.prompt.text = std::move(prompt);
  s.model = std::move(model);
  return line(s);
}

// Time stamp and duration agree here, so a test using this line cannot tell which of the two was
// read; "cancelled" and "stopped after a tool call" cover the computed duration.
std::string end_line(std::uint64_t ms) {
  tl::TaskEnd e;
  e.ts = kStart + std::chrono::milliseconds(ms);
  e.duration_ms = ms;
  return line(e);
}

std::string tool_call_line(base::Instant ts) {
  tl::TaskToolCall c;
  c.ts = ts;
  c.call_id = "c1";
  c.tool_name = "run_bash";
  return line(c);
}

std::string cancelled_line(base::Instant ts, std::string reason) {
  tl::TaskCancelled c;
  c.ts = ts;
  c.reason = std::move(reason);
  return line(c);
}

TEST(TasksList, SummaryOfALog) {
  const std::string torn = R"({"event":"tool_call","ts":"2025-03-01T10:0)";
  // A line of the log whose prompt carries a byte that is not UTF-8, as a crash or a foreign
  // writer can leave it.
  std::string bad_bytes = start_line("caf\xC3\xA9 ok");
  // Swapped after serializing, so the JSON around it stays intact. This needs the serializer to
  // write é as raw bytes: otherwise find returns npos and replace throws.
  bad_bytes.replace(bad_bytes.find("\xC3\xA9"), 2, "\xFF");
  struct Case {
    std::string name;
    std::string text;
    std::string status;
    std::optional<std::string> duration;
    std::optional<std::string> prompt;
  };
  // In "crlf lines" the start line already ends in a line feed, so the added "\r\n" forms a line
  // holding only a carriage return, which must be skipped. In the last case the start is also the
  // last event, hence "0ms", and the folded prompt is cut after exactly 40 characters.
  const std::vector<Case> cases{
      {"ended", start_line() + end_line(2500), "done", "2.5s", "fix the build"},
      {"stopped after a tool call", start_line() + tool_call_line(kStart + 180s), "crashed", "3m00s", "fix the build"},
      {"torn last line", start_line() + end_line(850) + torn, "done", "850ms", "fix the build"},
      {"cancelled", start_line() + cancelled_line(kStart + 1500ms, "user"), "cancelled(user)", "1.5s", "fix the build"},
      {"cancelled before the clock", start_line() + cancelled_line(kStart - 5s, "error"), "cancelled(error)", "0ms",
       "fix the build"},
      {"no start", tool_call_line(kStart) + "\n\n", "crashed", std::nullopt, std::nullopt},
      {"nothing readable", torn + "\nnot json\n", "crashed", std::nullopt, std::nullopt},
      {"empty", "", "crashed", std::nullopt, std::nullopt},
      {"crlf lines", start_line() + "\r\n" + end_line(61000), "done", "1m01s", "fix the build"},
      {"bytes that are not UTF-8", bad_bytes + end_line(1000), "done", "1.0s", "caf\xEF\xBF\xBD ok"},
      {"long prompt on several lines", start_line("  first line of the prompt\n\n\tsecond   line with more words  "),
       "crashed", "0ms", "first line of the prompt second line wit..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The status and duration are compared as text, so these cases cover task_status_label and
    // option_duration_text as well.
    const TaskLogSummary s = summarize_task_log(c.text);
    EXPECT_EQ(task_status_label(s.status), c.status);
    EXPECT_EQ(option_duration_text(s.duration_ms), c.duration);
    EXPECT_EQ(s.prompt, c.prompt);
  }
}

TEST(TasksList, TextForms) {
  struct Case {
    std::uint64_t ms;
    std::string text;
  };
  // The values sit on both sides of each change of unit: 999 and 1000, 59900 and 60000.
  for (const auto& c : std::vector<Case>{{0, "0ms"},
                                         {999, "999ms"},
                                         {1000, "1.0s"},
                                         {2500, "2.5s"},
                                         {59900, "59.9s"},
                                         {60000, "1m00s"},
                                         {61000, "1m01s"},
                                         {180000, "3m00s"},
                                         {3723999, "62m03s"}}) {
    EXPECT_EQ(option_duration_text(c.ms), c.text) << c.ms;
  }
  EXPECT_EQ(option_duration_text(std::nullopt), std::nullopt);
  EXPECT_EQ(option_utc_time(kStart), "2025-03-01T02:00:00Z");
  // 999 ms past the second still shows the same second: the fraction is dropped, not rounded.
  EXPECT_EQ(option_utc_time(kStart + 999ms), "2025-03-01T02:00:00Z");
  EXPECT_EQ(duration_between_ms(kStart, kStart - 1s), 0u);
  EXPECT_EQ(duration_between_ms(kStart, kStart + 1999us), 1u);
  // 500 years are 182621 days, or 15778454400000 ms. Counted in nanoseconds the difference would
  // overflow a signed 64-bit number.
  EXPECT_EQ(duration_between_ms(at("1700-01-01T00:00:00Z"), at("2200-01-01T00:00:00Z")), 15778454400000u);
  EXPECT_EQ(truncate_with_ellipsis("héllo wörld", 5), "héllo...");
  // Five characters in six bytes: a limit counted in bytes would cut this text.
  EXPECT_EQ(truncate_with_ellipsis("héllo", 5), "héllo");
}

TEST(TasksList, ReportForms) {
  struct Case {
    std::string json;
    std::string text;
  };
  const std::vector<Case> cases{
      {R"({"a":1,"b":[true,null,"x",2],"c":"q","d":0})", R"({a=1, b=[true, null, "x", ...], c="q", ...})"},
      {R"([1.5,-2,{"k":[]}])", R"([1.5, -2, {k=[]}])"},
      {R"("say \"hi\"\\ \n\r\t\u0001\u00a0\u200b é 漢")", R"("say \"hi\"\\ \n\r\t\u{1}\u{a0}\u{200b} é 漢")"},
      {"{}", "{}"},
      {"null", "null"},
      {"false", "false"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tasks_render_json_value(nlohmann::json::parse(c.json)), c.text) << c.json;
  }
  // Upper case sorts before lower case in byte order, so "Zed" leads.
  EXPECT_EQ(tool_count_items({{"read", 3}, {"bash", 2}, {"Zed", 1}}),
            (std::vector<std::string>{"Zed=1", "bash=2", "read=3"}));
}

class TasksFolder : public ::testing::Test {
 protected:
  // A task folder with the given log (none when nullopt), its log modified `age` ago.
  void task(const std::string& id, std::optional<std::string> log, std::chrono::seconds age) {
    const fs::path folder = dir_ / id;
    fs::create_directories(folder);
    const auto when = fs::file_time_type::clock::now() - age;
    if (log) {
      testing::write_file(folder / "events.jsonl", *log);
      fs::last_write_time(folder / "events.jsonl", when);
    }
    // Set last, because creating the log inside changes the folder's own time. The listing falls
    // back on this time when there is no log.
    fs::last_write_time(folder, when);
  }
  std::string list(std::uint64_t limit) {
    CommandOutput output;
    auto r = list_tasks_in(dir_.path(), limit, output);
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(output.err, "");
    return output.out;
  }
  testing::TempDir dir_{"pavix-tasks"};
};

TEST_F(TasksFolder, NewestFirstWithUnreadableAndMissingLogs) {
  // The ages decide the order: 10 s, 100 s, 200 s and 300 s give t-new, t-unreadable, t-nolog,
  // t-old, unlike both the order of creation and that of the names.
  task("t-old", start_line() + end_line(2500), 300s);
  task("t-new", start_line("look", "m2") + tool_call_line(kStart + 180s), 10s);
  task("t-nolog", std::nullopt, 200s);
  // A log that cannot be read at all (here a folder where the file should be).
  fs::create_directories(dir_ / "t-unreadable" / "events.jsonl");
  // A folder has a modification time as well, so this row is sorted by the time set here although
  // its content cannot be read.
  fs::last_write_time(dir_ / "t-unreadable" / "events.jsonl", fs::file_time_type::clock::now() - 100s);
  // Neither a file nor a link to a folder is a task.
  testing::write_file(dir_ / "stray.txt", "x");
  // If links were followed, t-old would show up a second time under this name.
  fs::create_directory_symlink(dir_ / "t-old", dir_ / "t-link");

  EXPECT_EQ(list(20),
            "t-new  crashed  2025-03-01T02:00:00Z  3m00s  m2  look\n"
            "t-unreadable  crashed  -  -  -  -\n"
            "t-nolog  crashed  -  -  -  -\n"
            "t-old  done  2025-03-01T02:00:00Z  2.5s  m1  fix the build\n");
  EXPECT_EQ(list(1), "t-new  crashed  2025-03-01T02:00:00Z  3m00s  m2  look\n");
  // Tasks exist, so a limit of 0 gives empty output and not the "No recorded tasks" message.
  EXPECT_EQ(list(0), "");
}

TEST_F(TasksFolder, EqualTimesSortById) {
  task("b", start_line() + end_line(1), 50s);
  task("a", start_line() + end_line(2), 50s);
  // The two calls above read the clock separately, so their times differ slightly; copying one
  // makes them truly equal. The older row "b" was made first, so only the id can put "a" in front.
  fs::last_write_time(dir_ / "a" / "events.jsonl", fs::last_write_time(dir_ / "b" / "events.jsonl"));
  EXPECT_EQ(list(20),
            "a  done  2025-03-01T02:00:00Z  2ms  m1  fix the build\n"
            "b  done  2025-03-01T02:00:00Z  1ms  m1  fix the build\n");
}

TEST_F(TasksFolder, NoTasks) {
  const std::string missing = (dir_ / "absent").string();
  CommandOutput output;
  ASSERT_TRUE(list_tasks_in(missing, 20, output).has_value());
  EXPECT_EQ(output.out, "No recorded tasks found at " + missing + ".");
  // The folder now exists but holds just a file, which must give the same message as a missing
  // folder.
  testing::write_file(dir_ / "file-only", "x");
  EXPECT_EQ(list(20), "No recorded tasks found at " + dir_.path().string() + ".");
}

}  // namespace
}  // namespace tevra::cli
