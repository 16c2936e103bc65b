/*
 * Checks the lines that tool-call cells render to: one call alone, a group of calls to one tool,
 * and a run of reads, searches and other calls folded together. `call` builds an entry that has
 * not finished and `done` turns it into a finished one, so each case spells out its own input and
 * hands it straight to a renderer. A large table compares whole cells as text. The tests after it
 * look at what needs more than that: colours, diffs, width limits, control characters and the
 * small text helpers.
 */
#include "ui/tui/test_golden.h"
#include "ui/tui/render/tool_cells.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/base/utf8.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tevra::tui {
namespace {

using nlohmann::json;

// The entry stays unfinished: only the id, the name and the input, dumped as JSON text, are set.
// Running and waiting cases use it as it is; finished ones pass it on to `done`.
ToolCallEntry call(std::string id, std::string name, const json& input) {
  ToolCallEntry e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.input_summary = input.dump();
  return e;
}

// Each string in `output` becomes one result line, and `line_count` is the number of strings, so a
// shell result with twelve lines of stdout still counts as one. The default of 10 ms lies below
// the one-second threshold, which keeps the elapsed time out of the expected text.
ToolCallEntry done(ToolCallEntry e, std::vector<std::string> output, bool failed = false,
                   std::optional<std::uint64_t> ms = 10) {
  for (auto& line : output) e.result_lines.push_back(StyledParagraph{line, "    ", "    ", {}, {}, {}});
  e.line_count = e.result_lines.size();
  e.finished = true;
  e.is_error = failed;
  e.elapsed_ms = ms;
  return e;
}

// The result of a shell call as a single JSON string. The exit status travels in here and not in
// `is_error`, so a command can exit 2 while `failed` stays false.
std::string bash_json(int exit_code, std::string out = "", std::string err = "") {
  return json{{"exit_code", exit_code}, {"stdout", out}, {"stderr", err}}.dump();
}

// Every case compares the complete list of lines, so an extra or missing row fails just as wrong
// text does. In the expected text a cell for one call indents its body by two columns more than a
// group does.
TEST(ToolCells, Cases) {
  struct Case {
    const char* name;
    // Kept as a function so that rendering happens inside the loop below, under the trace that
    // names the case.
    std::function<std::vector<term::Line>()> render;
    std::vector<std::string> lines;
  };
  // The lambdas capture this by reference, so it has to outlive the loop that calls them.
  const std::string cwd = "/w";
  const std::vector<Case> cases = {
      {"three successful commands collapse into a header and one row each",
       [&] {
         // As all three exit with 0, the header says so once and the rows carry no status. In the
         // group with failures further down, each row states its own.
         ToolCallGroup g{"run_bash", {}};
         for (int i = 0; i < 3; ++i)
           g.entries.push_back(done(call(fmt::format("b{}", i), "run_bash", {{"command", fmt::format("echo {}", i)}}),
                                    {bash_json(0, "x")}));
         return render_tool_group_cell(g, false, 80, cwd, {}, 0);
       },
       {"⏺ Bash · 3 commands · all exit 0", "⎿ echo 0", "   echo 1", "   echo 2"}},
      {"999 ms shows no elapsed time",
       [&] {
         // The last value below the threshold. The single output line is what gives the count of
         // 1.
         return render_tool_call_cell(done(call("g", "grep", {{"pattern", "x"}}), {"a"}, false, 999), "Grep", cwd, {},
                                      false, 0);
       },
       {"⏺ Grep(x)", "  ⎿ 1 命中"}},
      {"1000 ms shows 1.0s",
       [&] {
         // One millisecond more and the time appears, in seconds with one decimal: 1000 / 1000 is
         // 1.0s.
         return render_tool_call_cell(done(call("g", "grep", {{"pattern", "x"}}), {"a"}, false, 1000), "Grep", cwd, {},
                                      false, 0);
       },
       {"⏺ Grep(x)", "  ⎿ 1 命中 · 1.0s"}},
      {"empty shell output with exit 0 is Done",
       [&] {
         // Both stdout and stderr are empty here, so a placeholder stands where the output would
         // be.
         return render_tool_call_cell(done(call("b", "run_bash", {{"command", "true"}}), {bash_json(0)}), "Bash", cwd,
                                      {}, false, 0);
       },
       {"⏺ Bash(true)", "  ⎿ Done"}},
      {"exit 2 shows the status line",
       [&] {
         // `failed` is left false on purpose of the input: the failure shown comes from the exit
         // code inside the JSON alone.
         return render_tool_call_cell(done(call("b", "run_bash", {{"command", "false"}}), {bash_json(2)}), "Bash", cwd,
                                      {}, false, 0);
       },
       {"⏺ Bash(false)", "  ⎿ ✗ exit 2"}},
      {"twelve stdout lines show ten and a marker",
       [&] {
         std::string out;
         // Each line ends in a newline, and the last one must not count as a thirteenth line: 12
         // lines less the 10 shown leave 2 in the marker.
         for (int i = 1; i <= 12; ++i) out += fmt::format("l{}\n", i);
         return render_tool_call_cell(done(call("b", "run_bash", {{"command", "seq"}}), {bash_json(0, out)}), "Bash",
                                      cwd, {}, false, 0);
       },
       {"⏺ Bash(seq)", "  ⎿ l1", "    l2", "    l3", "    l4", "    l5", "    l6", "    l7", "    l8", "    l9",
        "    l10", "    … +2 lines (ctrl-o to expand)"}},
      {"a read with offset and limit, and with offset alone or limit 0",
       [&] {
         std::vector<ToolCallEntry> reads = {
             done(call("r1", "read_file", {{"path", "/w/a.txt"}, {"offset", 10}, {"limit", 5}}), {"x"}),
             done(call("r2", "read_file", {{"path", "/w/b.txt"}, {"offset", 10}}), {"y"}),
             done(call("r3", "read_file", {{"path", "/w/c.txt"}, {"offset", 10}, {"limit", 0}}), {"z"}),
         };
         // The first flag says that the group has finished, the second that it is expanded. The 3
         // lines in the header are one output line from each read.
         return render_read_group(reads, true, false, 80, cwd, {}, 0);
       },
       {"⏺ Read · 3 files · 3 lines", "⎿ a.txt:10-14", "   b.txt:10", "   c.txt:10"}},
      {"a running mixed group uses participles",
       [&] {
         // Calls are counted by kind, two reads and one search, while the row below the header
         // shows just the latest call.
         std::vector<ToolCallEntry> g = {call("r1", "read_file", {{"path", "/w/a"}}),
                                         call("r2", "read_file", {{"path", "/w/b"}}),
                                         call("g1", "grep", {{"pattern", "needle"}})};
         return render_read_group(g, false, false, 80, cwd, {}, 0);
       },
       {"⏺ Reading 2 files, searching 1 pattern…", "⎿ Grep: needle"}},
      {"a finished mixed group uses past forms",
       [&] {
         // The search comes first in the group, yet the header still names the reads first: the
         // order of the kinds does not follow the order of the calls. The row again shows the last
         // call, with its path not shortened.
         std::vector<ToolCallEntry> g = {done(call("g1", "grep", {{"pattern", "needle"}}), {"x"}),
                                         done(call("r1", "read_file", {{"path", "/w/a"}}), {"x"}),
                                         done(call("r2", "read_file", {{"path", "/w/b"}}), {"x"})};
         return render_read_group(g, true, false, 80, cwd, {}, 0);
       },
       {"⏺ Read 2 files, searched 1 pattern", "⎿ Read: /w/b"}},
      {"an unknown tool alone runs by name",
       [&] {
         // There is no verb or display name for this tool, so the raw name follows "Running", and
         // its arguments are listed as key and value.
         return render_read_group({call("m", "mcp__srv__do", {{"q", 1}})}, false, false, 80, cwd, {}, 0);
       },
       {"⏺ Running mcp__srv__do…", "⎿ mcp__srv__do: q: 1"}},
      {"a running and a failed call: running suffix",
       [&] {
         // While one call is still running the header says so and leaves out the failure, which
         // only the row of the failed call shows.
         ToolCallGroup g{"edit_file",
                         {done(call("e1", "edit_file", {{"path", "/w/a"}}), {"bad"}, true),
                          call("e2", "edit_file", {{"path", "/w/b"}})}};
         return render_tool_group_cell(g, false, 80, cwd, {}, 0);
       },
       {"⏺ Edit · 2 calls · running…", "⎿ /w/a · failed", "   /w/b · running"}},
      {"a command that exited 2 fails the group",
       [&] {
         // The last command has both a non-zero exit code and the time-out mark. Its row gives the
         // time-out and not 137, and it counts as failed like the one that exited 2, which makes
         // 2.
         ToolCallGroup g{"run_bash",
                         {done(call("b1", "run_bash", {{"command", "true"}}), {bash_json(0)}),
                          done(call("b2", "run_bash", {{"command", "false"}}), {bash_json(2)}),
                          done(call("b3", "run_bash", {{"command", "sleep 9"}}),
                               {json{{"exit_code", 137}, {"timed_out", true}}.dump()})}};
         return render_tool_group_cell(g, false, 80, cwd, {}, 0);
       },
       {"⏺ Bash · 3 commands · 2 failed", "⎿ true · exit 0", "   false · ✗ exit 2", "   sleep 9 · ✗ timed out"}},
      {"two edits of one file",
       [&] {
         // With "/w" as the working directory, "/w/a" and "a" are the same file. The header
         // therefore counts 1 file, while each row keeps the path as the call gave it.
         ToolCallGroup g{"edit_file",
                         {done(call("e1", "edit_file", {{"path", "/w/a"}}), {"ok"}),
                          done(call("e2", "edit_file", {{"path", "a"}}), {"ok"})}};
         return render_tool_group_cell(g, false, 80, cwd, {}, 0);
       },
       {"⏺ Edit · 2 calls · 1 file", "⎿ /w/a", "   a"}},
      // What a call came to, when it did not run to its answer.
      {"a refused command reads its refusal, not an exit status",
       [&] {
         // The output is plain text and not the JSON of a shell result, so there is no exit code
         // to read and the text itself becomes the body.
         return render_tool_call_cell(done(call("b", "run_bash", {{"command", "rm x"}}), {"denied by user"}, true),
                                      "Bash", cwd, {}, false, 0);
       },
       {"⏺ Bash(rm x)", "  ⎿ denied by user"}},
      {"a refused command in a group",
       [&] {
         // Inside a shell group a refusal counts as a failure in the header, and its text takes
         // the place of the exit status in the row.
         ToolCallGroup g{"run_bash",
                         {done(call("b1", "run_bash", {{"command", "true"}}), {bash_json(0)}),
                          done(call("b2", "run_bash", {{"command", "rm x"}}), {"denied by rule: Bash(rm*)"}, true)}};
         return render_tool_group_cell(g, false, 80, cwd, {}, 0);
       },
       {"⏺ Bash · 2 commands · 1 failed", "⎿ true · exit 0", "   rm x · ✗ denied by rule: Bash(rm*)"}},
      {"a failed read is counted apart",
       [&] {
         // The failed read adds neither to the files nor to the lines: 3 + 3 = 6, without its four
         // lines of error text.
         std::vector<ToolCallEntry> g = {
             done(call("r1", "read_file", {{"path", "/w/a"}}), {"1", "2", "3"}),
             done(call("r2", "read_file", {{"path", "/w/gone"}}),
                  {"read_file: not found: /w/gone", "second line", "third", "fourth"}, true),
             done(call("r3", "read_file", {{"path", "/w/b"}}), {"1", "2", "3"})};
         return render_read_group(g, true, false, 80, cwd, {}, 0);
       },
       {"⏺ Read · 2 files · 6 lines · 1 failed", "⎿ a", "   gone · failed", "   b"}},
      {"a file that failed among several read by one call is marked while folded",
       [&] {
         // The call as a whole succeeded, so `is_error` is false and the failed file is known only
         // by the "(ERROR)" mark on its section. The 5 lines are the whole output of the call,
         // section headings and error text included.
         std::vector<ToolCallEntry> g = {
             done(call("m", "read_files", {{"files", json::array({{{"path", "/w/a"}}, {{"path", "/w/gone"}}})}}),
                  {"=== /w/a ===", "1", "", "=== /w/gone (ERROR) ===", "read_file: not found: /w/gone"})};
         return render_read_group(g, true, false, 80, cwd, {}, 0);
       },
       {"⏺ Read · 1 file · 5 lines · 1 failed", "⎿ a", "   gone · failed"}},
      {"a file that failed among several read by one call is not counted as read beside other calls",
       [&] {
         // One call names three files and two were read, so the header has to say 2 files.
         // Counting the paths of the input would give 3, and counting calls would give 1.
         std::vector<ToolCallEntry> g = {
             done(call("m", "read_files",
                       {{"files", json::array({{{"path", "/w/a"}}, {{"path", "/w/b"}}, {{"path", "/w/gone"}}})}}),
                  {"=== /w/a ===", "1", "=== /w/b ===", "2", "=== /w/gone (ERROR) ===", "not found"}),
             done(call("g1", "grep", {{"pattern", "needle"}}), {"x"})};
         return render_read_group(g, true, false, 80, cwd, {}, 0);
       },
       {"⏺ Read 2 files, searched 1 pattern · 1 failed", "⎿ Grep: needle"}},
      {"a command left running in the background",
       [&] {
         // A start record has a pid but no exit code, which must not be taken for a failure or for
         // an exit with 0.
         const std::string started = json{{"background", true}, {"pid", 42}, {"log_path", "/l"}}.dump();
         return render_tool_call_cell(
             done(call("b", "run_bash", {{"command", "serve"}}), {started}, false, std::nullopt), "Bash", cwd, {},
             false, 0);
       },
       {"⏺ Bash(serve)", "  ⎿ running in the background (pid 42)"}},
      {"a command that ended in the background",
       [&] {
         // The pid is a string here and a number in the case before; both have to come out as 42.
         // Output gathered before the move is still shown, ahead of the closing line.
         const std::string moved = json{{"moved_to_background", true}, {"pid", "42"}, {"stdout", "so far"}}.dump();
         ToolCallEntry e = done(call("b", "run_bash", {{"command", "build"}}), {moved}, false, std::nullopt);
         // How the command ended is kept on the entry, not in the JSON, and is joined with the pid
         // in the parentheses.
         e.background_end = "exit code 3";
         return render_tool_call_cell(e, "Bash", cwd, {}, false, 0);
       },
       {"⏺ Bash(build)", "  ⎿ so far", "    ended in the background (pid 42, exit code 3)"}},
      {"a refused call alone is refused, not run",
       [&] {
         // With no other call in the group there is nothing that ran to describe, so the header is
         // the tool's name followed by the refusal.
         return render_read_group({done(call("d", "mcp__srv__do", {{"q", 1}}), {"denied by user"}, true)}, true, false,
                                  80, cwd, {}, 0);
       },
       {"⏺ mcp__srv__do denied", "⎿ mcp__srv__do: q: 1"}},
      {"refused and failed calls beside one that ran",
       [&] {
         // Both the second and the third entry are errors, and their output text tells them apart:
         // "denied by user" counts as denied, "boom" as failed. The refused search is not counted
         // as a pattern searched, which leaves 1.
         std::vector<ToolCallEntry> g = {done(call("g1", "grep", {{"pattern", "needle"}}), {"x"}),
                                         done(call("g2", "grep", {{"pattern", "other"}}), {"denied by user"}, true),
                                         done(call("m", "mcp__srv__do", {{"q", 1}}), {"boom"}, true)};
         return render_read_group(g, true, false, 80, cwd, {}, 0);
       },
       {"⏺ Searched 1 pattern · 1 failed · 1 denied", "⎿ mcp__srv__do: q: 1"}},
      {"expanded, a failed call shows its error once, whole",
       [&] {
         // Both flags are true, so this one-entry group takes the form of a single call. The error
         // must not show up a second time as a status.
         return render_read_group({done(call("r", "read_file", {{"path", "/w/gone"}}),
                                        {"read_file: not found: /w/gone", "hint: check the path"}, true, 5)},
                                  true, true, 80, cwd, {}, 0);
       },
       {"⏺ Read(/w/gone)", "  ⎿ read_file: not found: /w/gone", "    hint: check the path"}},
      {"a command whose turn went to the background",
       [&] {
         // Finished by hand and not through `done`, because an interrupted call has no result
         // lines and no elapsed time.
         ToolCallEntry e = call("b", "run_bash", {{"command", "sleep 60"}});
         e.finished = true;
         e.moved_to_background = true;
         return render_tool_call_cell(e, "Bash", cwd, {}, false, 0);
       },
       {"⏺ Bash(sleep 60)", "  ⎿ interrupted · handed to the background agent"}},
      {"reads whose turn went to the background",
       [&] {
         // Only the first read has a result, so the interrupted one is left out of the 1 file and
         // the 2 lines and gets a count of its own.
         ToolCallEntry a = done(call("r1", "read_file", {{"path", "/w/a"}}), {"1", "2"});
         ToolCallEntry b = call("r2", "read_file", {{"path", "/w/b"}});
         b.finished = true;
         b.moved_to_background = true;
         return render_read_group({a, b}, true, false, 80, cwd, {}, 0);
       },
       {"⏺ Read · 1 file · 2 lines · 1 interrupted · handed to the background agent", "⎿ a",
        "   b · interrupted · handed to the background agent"}},
      {"a command that had finished before its turn went to the background is not interrupted",
       [&] {
         // Only the second entry is marked as moved. The first keeps its result, and since an
         // interruption is no failure its row has no "exit 0" either.
         ToolCallEntry b = call("b2", "run_bash", {{"command", "sleep 60"}});
         b.finished = true;
         b.moved_to_background = true;
         ToolCallGroup g{"run_bash", {done(call("b1", "run_bash", {{"command", "true"}}), {bash_json(0)}), b}};
         return render_tool_group_cell(g, false, 80, cwd, {}, 0);
       },
       {"⏺ Bash · 2 commands · 1 interrupted · handed to the background agent", "⎿ true",
        "   sleep 60 · interrupted · handed to the background agent"}},
      {"every command of a group whose turn went to the background",
       [&] {
         // When every call was interrupted the header leaves out the number, where a partly
         // interrupted group says "1 interrupted".
         ToolCallGroup g{
             "run_bash",
             {call("b1", "run_bash", {{"command", "sleep 1"}}), call("b2", "run_bash", {{"command", "sleep 2"}})}};
         for (ToolCallEntry& e : g.entries) {
           e.finished = true;
           e.moved_to_background = true;
         }
         return render_tool_group_cell(g, false, 80, cwd, {}, 0);
       },
       {"⏺ Bash · 2 commands · interrupted · handed to the background agent",
        "⎿ sleep 1 · interrupted · handed to the background agent",
        "   sleep 2 · interrupted · handed to the background agent"}},
      // A call whose turn waits for the user's answer to a box has not started.
      {"a command waiting for approval",
       [&] {
         // An entry that is not finished would otherwise read as running; the waiting flag takes
         // precedence over that.
         ToolCallEntry e = call("b", "run_bash", {{"command", "rm x"}});
         e.awaiting_decision = true;
         return render_tool_call_cell(e, "Bash", cwd, {}, false, 0);
       },
       {"⏺ Bash(rm x)", "  ⎿ waiting for approval"}},
      {"commands waiting for approval in a group",
       [&] {
         ToolCallGroup g{
             "run_bash",
             {call("b1", "run_bash", {{"command", "rm x"}}), call("b2", "run_bash", {{"command", "rm y"}})}};
         // All entries wait, so the header carries the state with an ellipsis and every row
         // repeats it.
         for (ToolCallEntry& e : g.entries) e.awaiting_decision = true;
         return render_tool_group_cell(g, false, 80, cwd, {}, 0);
       },
       {"⏺ Bash · 2 commands · waiting for approval…", "⎿ rm x · waiting for approval",
        "   rm y · waiting for approval"}},
      {"a read waiting for approval",
       [&] {
         // The path lies outside the working directory and so stays absolute. Unlike in the shell
         // group, the row does not repeat the waiting state.
         ToolCallEntry e = call("r", "read_file", {{"path", "/etc/hosts"}});
         e.awaiting_decision = true;
         return render_read_group({e}, false, false, 80, cwd, {}, 0);
       },
       {"⏺ Read · 1 file · waiting for approval…", "⎿ /etc/hosts"}},
      // Output as a terminal shows it.
      {"a TAB goes to its stop and a carriage return overwrites",
       [&] {
         // Tab stops are 8 columns apart: "name" is followed by 4 spaces and "ab" by 6, so the
         // second columns line up. A carriage return goes back to the start of the line without
         // erasing it, so "ab" written over "12345" leaves "ab345".
         return render_tool_call_cell(
             done(call("b", "run_bash", {{"command", "p"}}),
                  {bash_json(0, "name\tsize\nab\tc\nprogress 10%\rprogress 100%\n12345\rab\n")}),
             "Bash", cwd, {}, false, 0);
       },
       {"⏺ Bash(p)", "  ⎿ name    size", "    ab      c", "    progress 100%", "    ab345"}},
  };
  for (const Case& c : cases) {
    // All cases share one assertion, so without the trace a failure would not tell which case it
    // belongs to.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::line_texts(c.render()), c.lines);
  }
}

// Covers the style of the bullet, the first span of the first line, which the text comparisons
// above cannot see.
TEST(ToolCells, FailedGroupBulletAndRunningPulse) {
  ToolCallGroup g{
      "edit_file",
      {done(call("e1", "edit_file", {{"path", "/w/a"}}), {"bad"}, true), call("e2", "edit_file", {{"path", "/w/b"}})}};
  // One call has failed and the other is still running. The bullet already has its failure colour
  // although the header text says "running…".
  const auto lines = render_tool_group_cell(g, false, 80, "/w", {}, 0);
  EXPECT_EQ(lines[0].spans[0].style.fg, term::Color::rgb(241, 137, 89));
  // The last argument is the animation tick. The same running call is dim at tick 4 and not at
  // tick 3, so a change to the pulse's timing has to be matched here.
  const auto running = render_tool_call_cell(call("x", "grep", {{"pattern", "p"}}), "Grep", "/w", {}, false, 4);
  EXPECT_TRUE(running[0].spans[0].style.add_modifier & term::mods::kDim);
  const auto steady = render_tool_call_cell(call("x", "grep", {{"pattern", "p"}}), "Grep", "/w", {}, false, 3);
  EXPECT_FALSE(steady[0].spans[0].style.add_modifier & term::mods::kDim);
}

// The summary line is built from the diff and not from the tool's output, which is just "ok" in
// these calls.
TEST(ToolCells, WritesAndEditsWithTheirDiffs) {
  protocol::FileDiff write;
  write.tool_call_id = "w";
  write.path = "/w";
  write.stats = {1, 0};
  write.hunks = {protocol::DiffHunk{0, 0, 1, 1, {"+only line"}}};
  // The working directory ends in a slash and the path is that very directory, so the summary
  // shows it as "." while the header keeps the path given.
  auto w = render_tool_call_cell(done(call("w", "write_file", {{"path", "/w"}}), {"ok"}), "Write", "/w/", {write},
                                 false, 0);
  EXPECT_EQ(testing::line_texts(w),
            (std::vector<std::string>{"⏺ Write(/w)", "  ⎿ Wrote 1 line to .", "       1  only line"}));

  protocol::FileDiff edit;
  edit.tool_call_id = "e";
  edit.path = "/w/src/a.txt";
  edit.stats = {1, 1};
  // One context line on either side of a replaced line. The written file above shows a line number
  // and drops the sign; an edit keeps the signs and shows no number.
  edit.hunks = {protocol::DiffHunk{3, 3, 3, 3, {" keep", "-old", "+new", " tail"}}};
  auto e = render_tool_call_cell(done(call("e", "edit_file", {{"path", "/w/src/a.txt"}}), {"ok"}), "Edit", "/w", {edit},
                                 false, 0);
  EXPECT_EQ(testing::line_texts(e),
            (std::vector<std::string>{"⏺ Edit(/w/src/a.txt)", "  ⎿ Updated src/a.txt with 1 addition and 1 removal",
                                      "         keep", "       - old", "       + new", "         tail"}));
  // Row 4 is the added line: header, summary, " keep" and "-old" come before it.
  EXPECT_EQ(e[4].spans[1].style.fg, term::Color::rgb(131, 209, 151));
  // Only the counts change; the hunk still holds one addition and one removal. The expected 2 and
  // 0 show that the summary trusts the stats, and the call's path "x" shows that the file name
  // comes from the diff.
  edit.stats = {2, 0};
  auto plural = render_tool_call_cell(done(call("e", "edit_file", {{"path", "x"}}), {"ok"}), "Edit", "/w", {edit},
                                      false, 0);
  EXPECT_EQ(plural[1].plain(), "  ⎿ Updated src/a.txt with 2 additions and 0 removals");
}

TEST(ToolCells, LongOutputLinesAreMarkedWhenCutAndWrappedWhenExpanded) {
  // 153 columns, wider than both widths tried. The tail "END" tells whether the end of the line
  // survived.
  const std::string long_line = std::string(150, 'x') + "END";
  const ToolCallEntry e = done(call("b", "run_bash", {{"command", "cat big"}}), {bash_json(0, long_line + "\nshort")});
  const ToolCallGroup group{"run_bash", {e}};
  for (const std::size_t width : {60u, 100u}) {
    const auto collapsed = testing::line_texts(render_tool_group_cell(group, false, width, "/w", {}, 0));
    // Stays false if no row holds an x, so output that is missing altogether fails too. The
    // command must not contain an x, or its row would be taken for output.
    bool marked = false;
    for (const std::string& l : collapsed) {
      // Measured in display columns, since the bullet and the "…" take several bytes each.
      EXPECT_LE(base::display_width(l), width) << l;
      if (l.find('x') != std::string::npos) marked = l.ends_with("…");
    }
    EXPECT_TRUE(marked) << "the cut output line ends with the mark at width " << width;

    const auto expanded = testing::line_texts(render_tool_group_cell(group, true, width, "/w", {}, 0));
    std::size_t xs = 0, rows = 0;
    bool end_seen = false;
    for (const std::string& l : expanded) {
      EXPECT_LE(base::display_width(l), width) << l;
      // Wrapping may leave "END" or a part of it on a row without any x, so both are looked for.
      if (l.find('x') == std::string::npos && l.find("END") == std::string::npos) continue;
      // The first output row is exempt from the indent check; only the rows that follow it must
      // begin with four spaces.
      if (rows++ > 0) {
        EXPECT_TRUE(l.starts_with("    ")) << "continuation rows keep the output's indent: " << l;
      }
      xs += static_cast<std::size_t>(std::count(l.begin(), l.end(), 'x'));
      end_seen = end_seen || l.find("END") != std::string::npos;
    }
    // A lower bound is enough, because any other x in the cell would raise the count.
    EXPECT_GE(xs, 150u) << "expanded, the whole line is shown at width " << width;
    EXPECT_TRUE(end_seen);
  }
}

// Names and arguments can hold terminal control sequences. A CSI sequence and an OSC sequence
// ended by BEL must vanish whole, parameters included, while a tab or newline becomes one space.
TEST(ToolCells, HostileNamesAndSummariesAreCleaned) {
  const auto lines = render_tool_call_cell(call("x", "evil\x1b[2J\ttool", {{"q", "a\nb\x1b]52;c;Zm9v\x07"}}),
                                           tool_display_name("evil\x1b[2J\ttool"), "/w", {}, false, 0);
  EXPECT_EQ(lines[0].plain(), "⏺ evil tool(q: a b)");
  for (const auto& s : lines[0].spans) EXPECT_EQ(s.content.find('\x1b'), std::string::npos);
  // Input that does not parse as JSON is shown as its raw text, cleaned in the same way.
  EXPECT_EQ(tool_args_summary("zz", "not json\nat\x1b[31m all", "/w"), "not json at all");
}

TEST(ToolCells, Helpers) {
  EXPECT_EQ(relative_display_path("/w/a/b", "/w/"), "a/b");
  EXPECT_EQ(relative_display_path("/w", "/w//"), ".");
  // "/wx/a" begins with the characters of "/w" but is not inside it; the match has to end at a
  // path separator.
  EXPECT_EQ(relative_display_path("/wx/a", "/w"), "/wx/a");
  EXPECT_EQ(count_noun(1, "file", "files"), "1 file");
  EXPECT_EQ(count_noun(0, "file", "files"), "0 files");
  EXPECT_EQ(tool_display_name("find_definition"), "FindDef");
  EXPECT_EQ(tool_display_name("read_file"), "Read");
  EXPECT_TRUE(is_mutating_tool("patch_file"));
  EXPECT_FALSE(is_mutating_tool("read_file"));
  EXPECT_EQ(tool_verb_rank("listing"), 1);
  // 6 is the rank of a verb that is not known.
  EXPECT_EQ(tool_verb_rank("dancing"), 6);
  // The number may follow several spaces and have a sign, and reading stops at the first character
  // after its digits. Output without an exit code gives no value, not 0.
  EXPECT_EQ(bash_exit_summary(done(call("b", "run_bash", {}), {"exit code:  -3 and more"})), "exit -3");
  EXPECT_EQ(bash_exit_summary(done(call("b", "run_bash", {}), {"nothing"})), std::nullopt);
}

}  // namespace
}  // namespace tevra::tui
