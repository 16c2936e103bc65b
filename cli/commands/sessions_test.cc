// `sessions` against logs the real executable wrote: two headless runs against the fake model
// service make a session with two checkpoints, which is then listed, rewound and (in copies)
// tampered with to check that a rewind never writes outside the project.
#include "cli/commands/sessions.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/base/utf8.h"
#include <regex>

#include "cli/commands/tasks_list.h"
#include "core/session/record.h"
#include "core/task_log/event.h"
#include "tests/support/term_harness/term_harness.h"
#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/support/testing/pavix_run.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds a tool-use block for the fake model's script. The ids differ between the calls of one
// script, so each call can be told apart.
json read_call(const std::string& id, const std::string& path) {
  return {{"type", "tool_use"}, {"id", id}, {"name", "read_file"}, {"input", {{"path", path}}}};
}

json write_call(const std::string& id, const std::string& path, const std::string& content) {
  return {{"type", "tool_use"}, {"id", id}, {"name", "write_file"}, {"input", {{"path", path}, {"content", content}}}};
}

// Reads the log from disk again on each call, so callers see what the last run left there. A line
// that is not valid JSON makes parse throw, which fails the test.
std::vector<json> log_records(const fs::path& log) {
  std::vector<json> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

// Gives each test its own home, project folder and model server, so a session made by one test
// cannot show up in another.
class SessionsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / ".pavix");
    fs::create_directories(work_);
    // The server has to be up before the config is written, because its base_url goes into that
    // file.
    ASSERT_TRUE(server_.start().has_value());
    std::ofstream(home_ / ".pavix" / "config.toml")
        << "default = \"fake\"\n\n[profiles.fake]\nprovider = \"openai_compat\"\nmodel = \"fake-model\"\n"
        << "api_key = \"test-key\"\nbase_url = \"" << server_.base_url() << "/v1/chat/completions\"\n\n"
        << "[discovery]\nalways_on = [\"write_file\", \"read_file\"]\n";
  }

  testing::PavixRun run(const std::vector<std::string>& args) {
    return testing::run_pavix({PAVIX_BIN, work_, home_, {}, std::nullopt, std::chrono::seconds(60)}, args);
  }

  // Two runs of session s1: a.txt one → two, then a.txt → three and b.txt created.
  void make_session() {
    // The file must exist before the first run, so that the first checkpoint has the content "one"
    // to go back to.
    testing::write_file(work_ / "a.txt", "one\n");
    // The replies are used in order, three for each run: a read, the writes, then a closing text.
    // The first closing text carries terminal control sequences (a window title, a screen clear
    // and a C1 control character) that the task test looks for later.
    ASSERT_TRUE(
        server_
            .set_script_json(json::array(
                {{{"blocks", json::array({read_call("r1", "a.txt")})}},
                 {{"blocks", json::array({write_call("w1", "a.txt", "two\n")})}},
                 {{"text", "changed \x1b]2;owned\x07 it\x1b[2J \xc2\x9b done"}},
                 {{"blocks", json::array({read_call("r2", "a.txt")})}},
                 {{"blocks", json::array({write_call("w2", "a.txt", "three\n"), write_call("w3", "b.txt", "new\n")})}},
                 {{"text", "more done"}}}))
            .has_value());
    // Both runs name s1, so the second continues the same log and adds the second checkpoint to
    // it.
    const auto first = run({"-p", "change a", "--session", "s1"});
    ASSERT_EQ(first.code, 0) << first.err;
    const auto second = run({"-p", "more", "--session", "s1"});
    ASSERT_EQ(second.code, 0) << second.err;
    // Fixes the starting point the tests compare against: a.txt holds "three" and b.txt exists.
    ASSERT_EQ(testing::read_file(work_ / "a.txt"), "three\n");
    ASSERT_EQ(testing::read_file(work_ / "b.txt"), "new\n");
  }

  // Uses the same function as the command to find the folder, so the test and the executable look
  // in the same place.
  fs::path folder() const { return project_sessions_folder(home_, work_.string()); }
  fs::path log() const { return folder() / "s1.jsonl"; }
  // Ids come in log order, oldest first: front() belongs to the first run and back() to the
  // second. The `checkpoints` command prints them the other way round.
  std::vector<std::string> checkpoint_ids() const {
    std::vector<std::string> ids;
    for (const auto& r : log_records(log())) {
      if (r["type"] == "checkpoint") ids.push_back(r["id"]);
    }
    return ids;
  }

  // A copy of s1 as `id` whose first checkpoint file of the newest checkpoint is `path`.
  fs::path tampered_copy(const std::string& id, const std::string& path) {
    // Only the newest checkpoint's record is changed; the other records keep their content. The
    // loop takes each record by value so that it can be edited before it is dumped.
    std::string text;
    for (json r : log_records(log())) {
      if (r["type"] == "checkpoint" && r["id"] == checkpoint_ids().back()) r["files"][0]["path"] = path;
      text += r.dump() + "\n";
    }
    testing::write_file(folder() / (id + ".jsonl"), text);
    // The session also has a folder named after its id beside the log, and the copy needs its own
    // under the new id.
    fs::copy(folder() / "s1", folder() / id, fs::copy_options::recursive);
    return folder() / (id + ".jsonl");
  }

  // Members are initialised in the order they are declared, so root_ must stay above home_ and
  // work_, which are built from it.
  testing::TempDir root_{"pavix-sessions"};
  fs::path home_ = root_ / "home";
  fs::path work_ = root_ / "work";
  fake_model::FakeModelServer server_;
};

// Follows one session through its life: nothing saved, listed, files rewound, then files and
// conversation rewound. The steps build on each other, so their order matters.
TEST_F(SessionsCommand, ListCheckpointsAndRewind) {
  const auto empty = run({"sessions", "list"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "No sessions found in this cwd. Start one with `pavix`.\n");

  ASSERT_NO_FATAL_FAILURE(make_session());
  // Counts the finished turns in the log instead of fixing a number; each comparison adds 0 or 1.
  std::size_t turns = 0;
  for (const auto& r : log_records(log())) turns += r["type"] == "turn_end";
  const auto ids = checkpoint_ids();
  ASSERT_EQ(ids.size(), 2u);

  const auto list = run({"sessions", "list"});
  EXPECT_EQ(list.code, 0) << list.err;
  // The age depends on how long the runs took, so it is replaced by a placeholder before
  // comparing. The preview is the first prompt, "change a", not the later "more".
  EXPECT_EQ(std::regex_replace(list.out, std::regex("  \\d+s ago  "), "  <n>s ago  "),
            "s1  <n>s ago  " + std::to_string(turns) + " turns  fake/fake-model  change a\n");

  std::string labels[2];
  for (const auto& r : log_records(log())) {
    // Anything that is not ids[0] goes to slot 1, which is right only because exactly two
    // checkpoints were asserted above.
    if (r["type"] == "checkpoint") labels[r["id"] == ids[0] ? 0 : 1] = r["label"];
  }
  const auto checkpoints = run({"sessions", "checkpoints", "--session", "s1"});
  // Newest first: the second run touched a.txt and b.txt, the first only a.txt.
  EXPECT_EQ(checkpoints.out, ids[1] + "  " + labels[1] + "  2 files\n" + ids[0] + "  " + labels[0] + "  1 files\n");
  const auto as_json = run({"sessions", "checkpoints", "--session", "s1", "--json"});
  const json parsed = json::parse(as_json.out);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_TRUE(as_json.out.starts_with("[\n  {\n    \"id\": \"" + ids[1] + "\",\n    \"label\": "));
  EXPECT_EQ(parsed[0]["fileCount"], 2);
  EXPECT_EQ(parsed[1]["warning"], nullptr);
  // Key order is checked on the raw text, since nlohmann::json sorts keys when it parses and the
  // original order is lost in `parsed`.
  EXPECT_LT(as_json.out.find("\"diffExcerpt\""), as_json.out.find("\"warning\""));

  // Code only: files go back, one mark is appended, both checkpoints stay.
  const std::string before = testing::read_file(log());
  const auto code = run({"sessions", "rewind", "--session", "s1", "--checkpoint", ids[1], "--mode", "code"});
  EXPECT_EQ(code.code, 0) << code.err;
  // Both files count as restored: a.txt gets "two" back, and b.txt, which did not exist at that
  // checkpoint, is removed.
  EXPECT_EQ(code.out, "rewound s1 to " + ids[1] + ": restored 2 files, skipped 0, truncated_jsonl=false\n");
  EXPECT_EQ(testing::read_file(work_ / "a.txt"), "two\n");
  EXPECT_FALSE(fs::exists(work_ / "b.txt"));
  const std::string after = testing::read_file(log());
  // The old log must be an exact prefix of the new one, which proves that a code rewind only
  // appends; a single newline in the rest means a single record.
  ASSERT_TRUE(after.starts_with(before));
  const std::string added = after.substr(before.size());
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1);
  EXPECT_NE(added.find("\"rewind_mark\""), std::string::npos);
  EXPECT_EQ(run({"sessions", "checkpoints", "--session", "s1"}).out, checkpoints.out);

  // Both: files and conversation back to the first checkpoint.
  const auto both = run({"sessions", "rewind", "--session", "s1", "--checkpoint", ids[0], "--mode", "both", "--json"});
  EXPECT_EQ(both.code, 0) << both.err;
  // One file is restored because the first checkpoint names only a.txt. The later checkpoint is
  // reported as invalidated, and the log is cut.
  EXPECT_EQ(both.out, "{\n  \"restoredFiles\": 1,\n  \"skippedFiles\": 0,\n  \"invalidatedCheckpointIds\": [\n    \"" +
                          ids[1] + "\"\n  ],\n  \"truncatedJsonl\": true\n}\n");
  EXPECT_EQ(testing::read_file(work_ / "a.txt"), "one\n");
  // The checkpoint that was rewound to is gone from the list as well, so text mode prints its note
  // and JSON mode an empty array.
  EXPECT_EQ(run({"sessions", "checkpoints", "--session", "s1"}).out, "No checkpoints found for session s1.\n");
  EXPECT_EQ(run({"sessions", "checkpoints", "--session", "s1", "--json"}).out, "[]\n");
}

// Edits the path stored in a checkpoint in three ways and expects a refusal that leaves the log,
// the project and the outside folder as they were.
TEST_F(SessionsCommand, RewindRefusesPathsOutsideTheProject) {
  ASSERT_NO_FATAL_FAILURE(make_session());
  const std::string newest = checkpoint_ids().back();
  fs::create_directories(root_ / "outside");
  // Makes "escape/victim.txt" a relative path without ".." that still leads outside, so only
  // resolving links can catch it.
  fs::create_directory_symlink(root_ / "outside", work_ / "escape");
  struct Case {
    std::string id;
    std::string path;
    std::string error;
  };
  const std::string victim = (root_ / "outside" / "victim.txt").string();
  const std::vector<Case> cases{
      {"abs", victim, "checkpoint path refused (absolute, empty or containing ..): " + victim},
      {"dotdot", "../x", "checkpoint path refused (absolute, empty or containing ..): ../x"},
      {"link", "escape/victim.txt", "checkpoint path leaves the working directory: escape/victim.txt"},
  };
  // Each case works on its own copy, because the conversation rewind at the end cuts that copy's
  // log. The refused rewinds leave a.txt and b.txt alone, so the next case starts from the same
  // files.
  for (const Case& c : cases) {
    const fs::path copy = tampered_copy(c.id, c.path);
    const std::string log_before = testing::read_file(copy);
    // These are the two modes that write files, so both must refuse, and before the log is
    // changed.
    for (const char* mode : {"code", "both"}) {
      const auto r = run({"sessions", "rewind", "--session", c.id, "--checkpoint", newest, "--mode", mode});
      EXPECT_EQ(r.code, 1) << c.id << " " << mode;
      EXPECT_EQ(r.err, c.error + "\n") << c.id << " " << mode;
      EXPECT_EQ(testing::read_file(copy), log_before) << c.id;
      EXPECT_EQ(testing::read_file(work_ / "a.txt"), "three\n") << c.id;
      EXPECT_TRUE(fs::exists(work_ / "b.txt")) << c.id;
      EXPECT_FALSE(fs::exists(root_ / "outside" / "victim.txt")) << c.id;
    }
    // Without --mode the rewind covers the conversation only. It restores no files, so the edited
    // path does not matter and the log is cut as usual.
    const auto conversation = run({"sessions", "rewind", "--session", c.id, "--checkpoint", newest});
    EXPECT_EQ(conversation.code, 0) << conversation.err;
    EXPECT_EQ(conversation.out,
              "rewound " + c.id + " to " + newest + ": restored 0 files, skipped 0, truncated_jsonl=true\n");
  }
  const auto bad = run({"sessions", "checkpoints", "--session", "../x"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "invalid session id: ../x\n");
  // There is no checkpoint "c" either, yet the error is about the id: the session id is checked
  // before the checkpoint is looked at.
  const auto bad_rewind = run({"sessions", "rewind", "--session", "../x", "--checkpoint", "c"});
  EXPECT_EQ(bad_rewind.err, "invalid session id: ../x\n");
}

// The task logs of the same two runs, through `tasks list` and `tasks show`.
TEST_F(SessionsCommand, TasksOfTheSameRuns) {
  using namespace std::chrono_literals;
  ASSERT_NO_FATAL_FAILURE(make_session());
  const fs::path tasks = home_ / ".pavix" / "tasks";
  struct Task {
    std::string id;
    std::string line;
    fs::file_time_type time;
  };
  std::vector<Task> found;
  for (const auto& entry : fs::directory_iterator(tasks)) {
    // The expected line is built from the task's own log, so start times and durations need not be
    // fixed. The dereferences rely on a finished task having a start, a duration and a prompt.
    const auto summary = summarize_task_log(testing::read_file(entry.path() / "events.jsonl"));
    const std::string id = entry.path().filename().string();
    found.push_back({id,
                     id + "  done  " + *option_utc_time(summary.started) + "  " +
                         *option_duration_text(summary.duration_ms) + "  fake-model  " + *summary.prompt + "\n",
                     fs::last_write_time(entry.path() / "events.jsonl")});
  }
  ASSERT_EQ(found.size(), 2u);
  // Newest first by the time the log was last written, which is the order expected from `tasks
  // list`; found[0] is therefore the second run, with the prompt "more".
  std::sort(found.begin(), found.end(), [](const Task& a, const Task& b) { return a.time > b.time; });
  EXPECT_TRUE(found[0].line.ends_with("  more\n"));
  const auto list = run({"tasks", "list"});
  EXPECT_EQ(list.out, found[0].line + found[1].line);

  // The first run's report, piped: the answer exactly as the model gave it.
  const std::string first = found[1].id;
  // Shortens the id to the shortest prefix the other task does not share. With "abc1" and "abd2"
  // it drops the "1", then stops at "abc", because "ab" would fit both.
  std::string prefix = first;
  while (prefix.size() > 1 && !found[0].id.starts_with(prefix.substr(0, prefix.size() - 1))) prefix.pop_back();
  const auto shown = run({"tasks", "show", prefix});
  EXPECT_EQ(shown.code, 0) << shown.err;
  EXPECT_TRUE(shown.out.starts_with("Task: " + first + "\nStatus: done\n")) << shown.out;
  // Output to a pipe keeps the model's control bytes unchanged, unlike the terminal runs below.
  EXPECT_NE(shown.out.find("\nchanged \x1b]2;owned\x07 it\x1b[2J \xc2\x9b done\n"), std::string::npos) << shown.out;
  // Argument values are shown as JSON, so the newline in the content appears as a backslash and an
  // n, not as a line break.
  EXPECT_NE(shown.out.find("\n◆ write_file content=\"two\\n\", path=\"a.txt\"  -> ok ("), std::string::npos)
      << shown.out;

  // On a terminal: the colours, nothing else, and what was on the screen before stays.
  for (const std::string& command : std::vector<std::string>{"tasks show " + first, "tasks list"}) {
    testing::PtyTerminal term;
    testing::PtyTerminal::Options o;
    // The columns must be wide enough for a whole task line, since a wrapped one would not be
    // found by the search further down.
    o.columns = 200;
    o.rows = 60;
    // The shell prints a marker and then exec replaces it with the program on the same terminal.
    // Finding the marker still in row 0 shows that the screen was not cleared.
    o.argv = {"/bin/sh", "-c", "echo before-the-command; exec '" + std::string(PAVIX_BIN) + "' " + command};
    o.env = {"HOME=" + home_.string(), "TEVRA_HOME=" + home_.string(), "TEVRA_OTEL_DISABLE=1"};
    ASSERT_TRUE(term.start(o)) << term.error();
    const auto status = term.wait_exit(30s);
    ASSERT_TRUE(status.has_value()) << command;
    term.pump(200ms);
    EXPECT_EQ(term.row_text(0), "before-the-command") << command;
    const std::string raw = term.raw();
    // The title text has to disappear together with its control sequence; dropping only the escape
    // byte would leave "owned" on the screen.
    EXPECT_EQ(raw.find("owned"), std::string::npos) << command;
    // Looks at the four characters after each escape byte and accepts only foreground colours and
    // the reset to the default, so a screen clear from the model's text would fail here.
    for (std::size_t at = raw.find('\x1b'); at != std::string::npos; at = raw.find('\x1b', at + 1)) {
      const std::string seq = raw.substr(at + 1, 4);
      EXPECT_TRUE(seq == "[36m" || seq == "[33m" || seq == "[32m" || seq == "[31m" || seq == "[90m" || seq == "[39m")
          << command << ": " << seq;
    }
    if (command == "tasks list") {
      // The trailing newline is cut off, because the search is for the visible part of the line.
      EXPECT_NE(term.screen_text().find(found[0].line.substr(0, found[0].line.size() - 1)), std::string::npos);
      continue;
    }
    // The colour of the first cell of `text` on the screen.
    const auto colour_of = [&](std::string_view text) -> int {
      for (int y = 0; y < term.rows(); ++y) {
        const std::string row = term.row_text(y);
        const auto pos = row.find(text);
        if (pos == std::string::npos) continue;
        // find gives a byte offset, but cells are counted in columns. In "◆ ok (" the match for
        // "ok (" starts at byte 4, and the two characters before it give column 2.
        const int x = static_cast<int>(base::utf8_count(std::string_view(row).substr(0, pos)));
        const auto cell = term.cell(y, x);
        // -1 means the text was found without an indexed colour and -2 below that it was not on
        // the screen, so a failure shows which it was.
        return cell.fg.kind == testing::HarnessColor::Kind::kIndexed ? cell.fg.index : -1;
      }
      return -2;
    };
    // Indexes 6, 3 and 2 are cyan, yellow and green, matching the sequences 36, 33 and 32 accepted
    // above.
    EXPECT_EQ(colour_of("● LLM"), 6) << term.screen_text();
    EXPECT_EQ(colour_of("◆ write_file"), 3) << term.screen_text();
    EXPECT_EQ(colour_of("ok ("), 2) << term.screen_text();
  }
}

TEST(SessionsListText, AgesColumnsAndLimits) {
  const base::Instant now = *base::parse_rfc3339("2025-03-01T10:00:00Z");
  using std::chrono::seconds;
  struct Age {
    long long s;
    std::string text;
  };
  // The values sit on both sides of each change of unit, so an off-by-one in a limit shows up; -5
  // is a start that lies in the future.
  for (const Age& a : std::vector<Age>{{-5, "0s ago"},
                                       {59, "59s ago"},
                                       {60, "1m ago"},
                                       {3599, "59m ago"},
                                       {3600, "1h ago"},
                                       {86399, "23h ago"},
                                       {86400, "1d ago"}}) {
    EXPECT_EQ(session_age_text(now - seconds(a.s), now), a.text) << a.s;
  }
  EXPECT_EQ(session_age_text(std::nullopt, now), "?");
  // Row a has every field set, b only a model, and c nothing but its id, which covers the
  // placeholders for age, model and preview.
  std::vector<SessionListRow> rows(3);
  rows[0].id = "a";
  rows[0].profile = "p";
  rows[0].model = "m";
  rows[0].started_at = now - seconds(120);
  rows[0].turns = 2;
  rows[0].preview = "hello";
  rows[1].id = "b";
  rows[1].model = "m";
  rows[2].id = "c";
  EXPECT_EQ(sessions_list_text(rows, 20, now),
            "a  2m ago  2 turns  p/m  hello\nb  ?  0 turns  m  -\nc  ?  0 turns  ?  -\n");
  EXPECT_EQ(sessions_list_text(rows, 1, now), "a  2m ago  2 turns  p/m  hello\n");
  // A limit of 0 prints nothing; the note about missing sessions is kept for an empty list of
  // rows.
  EXPECT_EQ(sessions_list_text(rows, 0, now), "");
}

}  // namespace
}  // namespace tevra::cli
