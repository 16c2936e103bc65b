// Event scripts applied to TuiApp over an inline viewport on the toolkit's test back end: the
// cells it keeps and what it prints into the scrollback.
#include "ui/tui/app/app.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ui/tui/app/app_test_support.h"
#include "ui/tui/app/plan_box.h"
#include "ui/tui/app/event_pump.h"
#include "ui/tui/app/transcript_lines.h"
#include "ui/tui/app/tool_tracking.h"
#include "ui/tui/render/tool_cells.h"

namespace tevra::tui::app {
namespace {

using namespace protocol;
using nlohmann::json;
using testing::AppHarness;
using testing::count_cells;

// Builds the event that opens a tool call. A later result() must repeat the same id, since the id
// is what pairs the two; a result with an unknown id becomes an orphan entry. The input defaults
// to an empty JSON object, not null, for calls whose arguments don't matter.
AgentEvent start(std::string id, std::string name, json input = json::object()) {
  return ev::ToolCallStart{ToolCall{std::move(id), std::move(name), std::move(input)}};
}
// Carries no run time, so the entry's elapsed time comes from the harness clock. Tests that need
// the agent's own figure build ev::ToolCallResult themselves and give it as the second field.
AgentEvent result(std::string id, std::string content, bool is_error = false) {
  return ev::ToolCallResult{ToolResult{std::move(id), is_error, std::move(content)}};
}
AgentEvent done(StopReason::Kind kind) { return ev::Done{StopReason{kind, {}}}; }

// Searches one printed row at a time, so a needle that wraps onto a second row is not found. Keep
// needles short enough to stay on one row, above all in checks that something is absent.
bool printed_contains(AppHarness& h, std::string_view needle) {
  for (const auto& row : h.printed())
    if (row.find(needle) != std::string::npos) return true;
  return false;
}

// Reads gather in read_group, outside cells, until something of another kind arrives. The test
// follows that group from open to committed, and then the write group that takes its place.
TEST(AppEvents, ThreeReadsThenAWrite) {
  AppHarness h;
  for (int i = 1; i <= 3; ++i) {
    h.apply(start("r" + std::to_string(i), "read_file", {{"path", "/work/f" + std::to_string(i) + ".txt"}}));
    // Each result comes in before the next read starts, so the grouping cannot depend on the calls
    // overlapping in time.
    h.apply(result("r" + std::to_string(i), "one\ntwo"));
  }
  EXPECT_TRUE(h.app.cells.empty()) << "consecutive reads stay in one open group";
  ASSERT_TRUE(h.app.read_group.has_value());
  // This one event does two things: it moves the read group into cells and opens an action group.
  // The new group is still outside cells, which is why the size is 1 here and not 2.
  h.apply(start("w1", "write_file", {{"path", "/work/out.txt"}, {"content", "x\n"}}));
  ASSERT_EQ(h.app.cells.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<cell::ReadGroup>(h.app.cells[0]));
  EXPECT_EQ(std::get<cell::ReadGroup>(h.app.cells[0]).entries.size(), 3u);
  ASSERT_TRUE(h.app.action_group.has_value());
  EXPECT_EQ(h.app.action_group->title, "write_file");
  EXPECT_EQ(h.app.activity, Activity::running_tool("write_file"));
  h.apply(result("w1", "wrote 1 line"));
  h.apply(done(StopReason::Kind::kEndTurn));
  // The end of the turn commits the open action group and puts a spacer behind it: one read group,
  // one action group and one spacer make 3.
  ASSERT_EQ(h.app.cells.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<cell::ActionGroup>(h.app.cells[1]));
  EXPECT_TRUE(std::holds_alternative<cell::Spacer>(h.app.cells[2]));
  tui::testing::expect_golden("script_reads_then_write", h.printed_described());
}

// A result is matched by id with calls in committed cells too, not only with those in the open
// group. The entry is edited where it stands, and no second cell or new group appears for it.
TEST(AppEvents, ALateResultEditsTheCommittedCell) {
  AppHarness h;
  h.apply(start("g1", "grep", {{"pattern", "needle"}}));
  h.apply(ev::TokenDelta{"text arrives"});  // commits the open read group
  ASSERT_EQ(h.app.cells.size(), 1u);
  // Taken after the commit, so the one step counted below belongs to the result alone. The edit
  // leaves the number of cells as it was, so the generation is what tells that a cell's content
  // changed.
  const auto generation = h.app.cells_generation;
  // The result below has no time of its own, so the 1500 ms expected for the entry are exactly
  // this step of the clock between start and result.
  h.clock.advance(std::chrono::milliseconds(1500));
  h.apply(result("g1", "a\nb\nc"));
  EXPECT_EQ(h.app.cells_generation, generation + 1);
  const auto& entry = std::get<cell::ReadGroup>(h.app.cells[0]).entries[0];
  EXPECT_TRUE(entry.finished);
  EXPECT_EQ(entry.line_count, 3u);
  EXPECT_EQ(entry.elapsed_ms, 1500u);
  EXPECT_FALSE(h.app.read_group.has_value());
}

// Printed lines cannot change: in inline mode a group committed while its calls still run holds
// its place in the scrollback. It is printed once, finished, and what came after it waits for it,
// so the scrollback keeps the transcript's order and has no copy that says "running".
TEST(AppEvents, AGroupCommittedWhileItsCallsRunIsPrintedOnceWhenTheyHaveFinished) {
  AppHarness h;  // inline: printed lines never change
  h.apply(start("w1", "write_file", {{"path", "/work/out.txt"}, {"content", "a\nb\n"}}));
  h.apply(start("b1", "run_bash", {{"command", "ls"}}));  // commits the write group, still running
  ASSERT_EQ(count_cells<cell::ActionGroup>(h.app), 1u);
  h.apply(ev::Warning{"note", "a notice after the group"});  // commits the bash group, then waits
  const std::vector<std::string> waiting = h.printed();
  EXPECT_FALSE(printed_contains(h, "out.txt")) << "nothing of the running group is printed";
  EXPECT_FALSE(printed_contains(h, "a notice after the group")) << "what follows waits for it";
  // Results release the groups from the front: with w1 finished the write group goes out, but the
  // bash group behind it is still unfinished and keeps the notice waiting.
  h.apply(result("w1", "Wrote 2 lines to /work/out.txt"));
  EXPECT_TRUE(printed_contains(h, "out.txt"));
  EXPECT_FALSE(printed_contains(h, "a notice after the group")) << "the bash group still runs";
  h.apply(result("b1", "{\"exit_code\":0,\"stdout\":\"x\"}"));
  const std::vector<std::string> all = h.printed();
  // One joined string turns the order of rows into an order of offsets, so the three texts can be
  // compared by where each is first found.
  std::string joined;
  for (const auto& l : all) joined += l + "\n";
  const std::size_t write = joined.find("out.txt");
  const std::size_t bash = joined.find("Bash(ls)");
  const std::size_t notice = joined.find("a notice after the group");
  ASSERT_NE(write, std::string::npos) << joined;
  ASSERT_NE(bash, std::string::npos) << joined;
  ASSERT_NE(notice, std::string::npos) << joined;
  EXPECT_LT(write, bash) << joined;
  EXPECT_LT(bash, notice) << joined;
  EXPECT_EQ(joined.find("running"), std::string::npos) << joined;
  // The first and last occurrence are the same only if the text is there exactly once. The check
  // for npos above is needed first, because with no occurrence both searches would also agree.
  EXPECT_EQ(joined.find("out.txt"), joined.rfind("out.txt")) << "printed once: " << joined;
  h.apply(done(StopReason::Kind::kEndTurn));
  EXPECT_TRUE(h.app.held_unfinished.empty());
}

// The inline viewport rebuilt (a resize) while a group holds its place: the refill shows only
// what had been printed, and the group and what waited behind it still come out once each, in
// order, when the group finishes.
TEST(AppEvents, WhatWaitedBehindAHeldGroupOutlivesARebuild) {
  // The split and the second hold both take the width, so the sequence runs at a second, narrower
  // one too, where lines may wrap differently.
  for (const std::uint16_t width : {std::uint16_t{80}, std::uint16_t{50}}) {
    SCOPED_TRACE(width);
    AppHarness h;
    // Comes before any call, so nothing holds it back. It is the one text the refill must contain.
    h.apply(ev::Warning{"note", "before the calls"});
    h.apply(start("w1", "write_file", {{"path", "/work/out.txt"}, {"content", "a\nb\n"}}));
    h.apply(start("b1", "run_bash", {{"command", "ls"}}));  // commits the write group, still running
    h.apply(ev::Warning{"note", "a notice after the group"});
    ASSERT_FALSE(printed_contains(h, "a notice after the group"));
    // The rebuild: the old terminal's places are gone; the refill prints what had gone out.
    drop_held_prints(*h.terminal);
    // Divides the transcript at the first group still holding its place: split.printed has the
    // lines from before it, and first_held is set because such a group exists. It is computed
    // after the old holds are dropped and before the new ones are made.
    const HeldSplit split = split_at_held_group(h.app, width);
    ASSERT_TRUE(split.first_held.has_value());
    std::string refill;
    for (const auto& l : split.printed) refill += l.plain() + "\n";
    EXPECT_NE(refill.find("before the calls"), std::string::npos) << refill;
    EXPECT_EQ(refill.find("out.txt"), std::string::npos) << "the held group is not printed running: " << refill;
    EXPECT_EQ(refill.find("a notice after the group"), std::string::npos) << refill;
    // Puts the held group and what followed it back in waiting, using the same split as the refill
    // so that no cell is both refilled and held, or neither. Without this step the results below
    // would have nothing to release, since the earlier holds were dropped.
    hold_again(h.app, *h.terminal, width, split);
    EXPECT_FALSE(printed_contains(h, "out.txt"));
    h.apply(result("w1", "Wrote 2 lines to /work/out.txt"));
    h.apply(result("b1", "{\"exit_code\":0,\"stdout\":\"x\"}"));
    std::string joined;
    for (const auto& l : h.printed()) joined += l + "\n";
    const std::size_t write = joined.find("out.txt");
    const std::size_t bash = joined.find("Bash(ls)");
    const std::size_t notice = joined.find("a notice after the group");
    ASSERT_NE(write, std::string::npos) << joined;
    ASSERT_NE(bash, std::string::npos) << joined;
    ASSERT_NE(notice, std::string::npos) << joined;
    EXPECT_LT(write, bash) << joined;
    EXPECT_LT(bash, notice) << joined;
    EXPECT_EQ(joined.find("out.txt"), joined.rfind("out.txt")) << "printed once: " << joined;
    EXPECT_EQ(joined.find("a notice after the group"), joined.rfind("a notice after the group")) << joined;
    EXPECT_EQ(joined.find("running"), std::string::npos) << joined;
    // Once both results are in, nothing may remain on the list of held groups; an entry left there
    // would mean a group still counted as waiting after it was printed.
    EXPECT_TRUE(h.app.held_unfinished.empty());
  }
}

// A call stopped before its end reads as stopped, not failed, and so does a question the user
// cancelled; a call whose question the user declined reads as refused, like a denied one, not as
// run.
TEST(AppEvents, StoppedAndDeclinedCallsSaySo) {
  // Finds the first transcript line that opens with the round mark. With no such line it returns
  // an empty one, and the callers' spans.at(0) then throws instead of reading past the end.
  auto header = [](AppHarness& h) {
    for (const auto& line : build_transcript_lines(h.app, 80))
      if (line.plain().starts_with("⏺")) return line;
    return term::Line();
  };
  {
    // The denied write gives the reference: the style of its first span is how a call that went
    // wrong is marked. The cancelled calls below are compared with it instead of with a fixed
    // colour.
    AppHarness h;
    h.apply(start("f1", "write_file", {{"path", "/work/x.txt"}, {"content", "x"}}));
    h.apply(result("f1", "denied by user", true));
    h.apply(done(StopReason::Kind::kEndTurn));
    const term::Style failed = header(h).spans.at(0).style;
    // Covers both kinds of group, as run_bash goes into an action group and grep into a read
    // group. The single input below holds the argument keys of all three tools.
    for (const char* tool : {"run_bash", "read_file", "grep"}) {
      SCOPED_TRACE(tool);
      AppHarness c;
      c.apply(start("c1", tool, {{"command", "sleep 9"}, {"path", "/work/a.txt"}, {"pattern", "x"}}));
      // The result is flagged as an error, so the flag alone would make it read as failed. The
      // content and the stop reason are what set a cancelled call apart.
      c.apply(result("c1", "cancelled", true));
      c.apply(done(StopReason::Kind::kCancelled));
      std::string all;
      for (const auto& l : build_transcript_lines(c.app, 80)) all += l.plain() + "\n";
      EXPECT_NE(all.find("cancelled"), std::string::npos) << all;
      EXPECT_EQ(all.find("failed"), std::string::npos) << all;
      EXPECT_EQ(all.find("✗"), std::string::npos) << all;
      EXPECT_NE(header(c).spans.at(0).style, failed) << all;
    }
  }
  {
    // A question the user cancelled: its call is told so, and reads as cancelled.
    AppHarness h;
    // Here the result is not flagged as an error and the turn ends normally, so the status inside
    // the JSON reply is the only sign that the question was cancelled.
    h.apply(start("q1", "ask_user", {{"questions", nlohmann::json::array()}}));
    h.apply(result("q1", R"({"status":"cancelled"})"));
    h.apply(done(StopReason::Kind::kEndTurn));
    std::string all;
    for (const auto& l : build_transcript_lines(h.app, 80)) all += l.plain() + "\n";
    EXPECT_EQ(all.find("Ran "), std::string::npos) << all;
    EXPECT_NE(all.find("AskUser cancelled"), std::string::npos) << all;
  }
  // Both cases send the same result text and differ only in the declined flag. The title must
  // follow the flag; wording such as "rejected:" in the content must not make a call read as
  // denied.
  struct Case {
    const char* name;
    bool declined;
    bool denied;
  };
  for (const Case& c : {Case{"declined by the user", true, true}, Case{"refused for its input", false, false}}) {
    SCOPED_TRACE(c.name);
    AppHarness h;
    h.apply(start("p1", "enter_plan_mode", {{"reason", "many files"}}));
    h.apply(ev::ToolCallResult{
        ToolResult{"p1", false, "rejected: the user chose to stay in the current mode", c.declined}});
    h.apply(done(StopReason::Kind::kEndTurn));
    const std::string title = header(h).plain();
    EXPECT_EQ(title.find("denied") != std::string::npos, c.denied) << title;
    // Only the declined case says anything about "Ran "; the other one leaves the wording of its
    // title open apart from the missing "denied".
    if (c.declined) {
      EXPECT_EQ(title.find("Ran "), std::string::npos) << "never reads as run: " << title;
    }
  }
}

// A command of the agent's that goes on in the background is shown going there and ending, with
// its command line, in both display modes' transcripts.
TEST(AppEvents, BackgroundCommandsAreShownStartingAndEnding) {
  AppHarness h;
  // The last field picks the wording: false gives "Running in the background", true gives "Moved
  // to the background" for a command that had begun in front.
  h.apply(ev::BgShellStarted{"4242", "npm run dev", false});
  h.apply(ev::BgShellStarted{"4343", "make slow", true});
  // An end event carries only the pid and how it ended, so the command line must come from what
  // was kept at the start. The commands end in the reverse of their starting order, which shows
  // they are matched by pid and not by position. Pid 99 never started, so its line has no command.
  h.apply(ev::BgShellFinished{"4343", "exit code 0"});
  h.apply(ev::BgShellFinished{"4242", "exit code 3"});
  h.apply(ev::BgShellFinished{"99", "killed"});
  std::vector<std::string> texts;
  // Empty lines between the notices are dropped, so the comparison is about texts and order, not
  // spacing. The width of 120 keeps the longest of these lines in one piece.
  for (const auto& l : build_transcript_lines(h.app, 120))
    if (!l.plain().empty()) texts.push_back(l.plain());
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "↳ Running in the background (pid 4242): npm run dev",
                       "↳ Moved to the background (pid 4343): make slow",
                       "↳ Background command ended (pid 4343, exit code 0): make slow",
                       "↳ Background command ended (pid 4242, exit code 3): npm run dev",
                       "↳ Background command ended (pid 99, killed)",
                   }));
  // Each end removes its command from the list, and the unknown pid adds nothing to it.
  EXPECT_TRUE(h.app.background_shells.empty());
  EXPECT_TRUE(printed_contains(h, "Background command ended (pid 4242, exit code 3): npm run dev"));
}

// A turn that ends with calls still open (the agent never sent their results) prints its held
// groups as they are: nothing waits for good.
TEST(AppEvents, TheEndOfTheTurnPrintsWhatWasHeld) {
  // A turn can end with an error as well as with a Done, and both paths have to release what is
  // held.
  for (const bool error : {false, true}) {
    AppHarness h;
    h.apply(start("r1", "read_file", {{"path", "/work/a.txt"}}));
    h.apply(start("b1", "run_bash", {{"command", "ls"}}));
    // The warning commits the bash group, so two unfinished groups now stand in front of this
    // text: the read group, held first, and the bash group.
    h.apply(ev::Warning{"note", "after the calls"});
    EXPECT_FALSE(printed_contains(h, "after the calls"));
    if (error) {
      h.apply(ev::Error{"provider failed"});
    } else {
      h.apply(done(StopReason::Kind::kCancelled));
    }
    EXPECT_TRUE(printed_contains(h, "a.txt"));
    EXPECT_TRUE(printed_contains(h, "after the calls"));
    EXPECT_TRUE(h.app.held_unfinished.empty());
  }
}

// Each call shows its own run time, as the agent measured it.
TEST(AppEvents, EachCallOfABatchKeepsItsOwnTime) {
  AppHarness h;
  h.apply(start("b1", "run_bash", {{"command", "sleep 2"}}));
  h.apply(start("b2", "run_bash", {{"command", "true"}}));
  // The clock moves further than either reported time, so an entry showing 2050 or 3 can only have
  // it from the event; the clock's figure would be 2100 for both.
  h.clock.advance(std::chrono::milliseconds(2100));
  h.apply(ev::ToolCallResult{ToolResult{"b1", false, "{}"}, 2050});
  h.apply(ev::ToolCallResult{ToolResult{"b2", false, "{}"}, 3});
  // The group stays open after all its calls have finished, because nothing of another kind has
  // come. That is why b3 below joins it as the third entry.
  ASSERT_TRUE(h.app.action_group.has_value());
  EXPECT_EQ(h.app.action_group->entries[0].elapsed_ms, 2050u);
  EXPECT_EQ(h.app.action_group->entries[1].elapsed_ms, 3u);
  // Without the agent's figure, the time since the call started.
  h.apply(start("b3", "run_bash", {{"command", "true"}}));
  h.clock.advance(std::chrono::milliseconds(40));
  h.apply(result("b3", "{}"));
  EXPECT_EQ(h.app.action_group->entries[2].elapsed_ms, 40u);
}

// A call that ends while another of its answer still runs is drawn finished at once, from what
// it returned; its result, when it comes with the others, is what stands. In inline mode a group
// holding its place is printed only with the results, so no printed line is ever one they change.
TEST(AppEvents, ACallThatEndedIsDrawnFinishedBeforeItsResult) {
  AppHarness h;
  h.apply(start("b1", "run_bash", {{"command", "echo quick"}}));
  h.apply(start("b2", "run_bash", {{"command", "sleep 5"}}));
  // Ended and result are two steps. This one marks the entry finished and takes its time, but sets
  // result_pending, since the content that will stand is still to come.
  h.apply(ev::ToolCallEnded{ToolResult{"b1", false, R"({"exit_code":0,"stdout":"quick"})"}, 7});
  ASSERT_TRUE(h.app.action_group.has_value());
  {
    // The reference stays usable across the result below because that event edits the entry in
    // place and adds nothing to the vector.
    const auto& quick = h.app.action_group->entries[0];
    EXPECT_TRUE(quick.finished);
    EXPECT_TRUE(quick.result_pending);
    EXPECT_EQ(quick.elapsed_ms, 7u);
    EXPECT_FALSE(h.app.action_group->entries[1].finished);
    h.apply(ev::ToolCallResult{ToolResult{"b1", false, "cut to fit"}, 7});
    EXPECT_FALSE(quick.result_pending);
    // The final content replaces the earlier output instead of being added to it: one line, "cut
    // to fit", with nothing left of "quick".
    ASSERT_EQ(quick.result_lines.size(), 1u);
    EXPECT_EQ(quick.result_lines[0].text, "cut to fit");
  }
  // Finishes the bash group before the write starts. Left running, it would hold its place in
  // front of the write group, and the missing "out.txt" below would prove nothing about the write
  // itself.
  h.apply(ev::ToolCallResult{ToolResult{"b2", false, R"({"exit_code":0})"}, 5000});

  h.apply(start("w1", "write_file", {{"path", "/work/out.txt"}, {"content", "a\n"}}));
  h.apply(ev::Warning{"note", "a notice after the group"});  // commits the write group, held
  h.apply(ev::ToolCallEnded{ToolResult{"w1", false, "Wrote 1 line to /work/out.txt"}, 2});
  // The write group is already committed, so its entry has to be looked for in cells. The bash
  // group is an action group as well, hence the check of the title. The pointer is used before the
  // next event is applied.
  const ToolCallEntry* write = nullptr;
  for (const TranscriptCell& c : h.app.cells)
    if (const auto* g = std::get_if<cell::ActionGroup>(&c); g && g->group.title == "write_file")
      write = &g->group.entries[0];
  ASSERT_NE(write, nullptr);
  EXPECT_TRUE(write->finished);
  EXPECT_FALSE(printed_contains(h, "out.txt")) << "held until its result";
  h.apply(ev::ToolCallResult{ToolResult{"w1", false, "Wrote 1 line to /work/out.txt"}, 2});
  EXPECT_TRUE(printed_contains(h, "out.txt"));
}

// After Ctrl+B the moved turn's calls say so instead of running for good.
TEST(AppEvents, CallsOfATurnMovedToTheBackgroundSaySo) {
  AppHarness h;
  h.apply(start("r1", "read_file", {{"path", "/work/a.txt"}}));
  h.apply(start("b1", "run_bash", {{"command", "sleep 60"}}));  // the read group is committed, held
  // Does what the key does, without an event: the open action group is closed, the unfinished
  // calls are marked as moved, and the held groups are let go, so everything can be printed at
  // once.
  move_running_tools_to_background(h.app, *h.terminal);
  EXPECT_FALSE(h.app.action_group.has_value());
  EXPECT_TRUE(h.app.held_unfinished.empty());
  // The read sat in a committed group and the bash call in the open one, so both kinds of group
  // are searched. Cells without calls, such as notices, are skipped.
  for (const auto& c : h.app.cells) {
    const std::vector<ToolCallEntry>* entries = nullptr;
    if (const auto* g = std::get_if<cell::ActionGroup>(&c)) entries = &g->group.entries;
    if (const auto* r = std::get_if<cell::ReadGroup>(&c)) entries = &r->entries;
    if (entries == nullptr) continue;
    for (const auto& e : *entries) {
      EXPECT_TRUE(e.finished) << e.id;
      EXPECT_TRUE(e.moved_to_background) << e.id;
    }
  }
  EXPECT_TRUE(printed_contains(h, "interrupted · handed to the background agent"));
  EXPECT_FALSE(printed_contains(h, "running"));
}

// The text of the model request after a tool step is a paragraph of its own, also when the
// step shows nothing (a hidden tool) and the answers would otherwise join as one block.
TEST(AppEvents, TheTextAfterAToolStepIsAParagraphOfItsOwn) {
  AppHarness h;
  // Sets up two pieces of text with only a hidden tool between them. Nothing visible separates
  // them, so the break between the paragraphs has to be added when the second one begins.
  h.apply(ev::TokenDelta{"Let me check."});
  h.apply(start("t1", "task_create", {{"subject", "x"}}));
  h.apply(result("t1", "created"));
  // This Done ends a step and not the turn, so the text that follows still belongs to the same
  // answer.
  h.apply(done(StopReason::Kind::kToolUse));
  h.apply(ev::TokenDelta{"\n\n"});  // line feeds that open the text leave no empty rows of their own
  h.apply(ev::TokenDelta{"All done."});
  h.apply(done(StopReason::Kind::kEndTurn));
  std::vector<std::string> rows;
  // Blank rows at the start and the end are trimmed but those inside are kept, since the single
  // empty row between the paragraphs is what the test is about. The second paragraph is indented
  // and has no mark of its own, as it continues the same answer.
  for (const std::string& r : h.printed())
    if (!rows.empty() || !r.empty()) rows.push_back(r);
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  EXPECT_EQ(rows, (std::vector<std::string>{"⏺ Let me check.", "", "  All done."}));
}

// A hidden tool is still tracked in in_flight_tools, so its result finds its call, but it opens no
// group and prints nothing. A result that matches no call gets an entry made for it instead of
// being dropped.
TEST(AppEvents, HiddenToolsAndOrphans) {
  AppHarness h;
  h.apply(start("t1", "task_create", {{"subject", "x"}}));
  h.apply(result("t1", "created"));
  EXPECT_FALSE(h.app.read_group.has_value());
  EXPECT_FALSE(h.app.action_group.has_value());
  ASSERT_EQ(h.app.in_flight_tools.size(), 1u);
  EXPECT_TRUE(h.app.in_flight_tools[0].finished);

  // No call with this id was started, so the entry is built from the result alone: a fixed name in
  // place of the tool's and the id as its summary. It goes into the read group and is committed
  // with it at the end of the turn.
  h.apply(result("ghost", "where did I come from", true));
  ASSERT_TRUE(h.app.read_group.has_value());
  EXPECT_EQ(h.app.read_group->front().name, "<orphan tool_result>");
  EXPECT_EQ(h.app.read_group->front().input_summary, "id=ghost");
  h.apply(done(StopReason::Kind::kEndTurn));
  EXPECT_EQ(count_cells<cell::ReadGroup>(h.app), 1u);
  EXPECT_TRUE(printed_contains(h, "<orphan tool_result>"));
  EXPECT_FALSE(printed_contains(h, "TaskCreate"));
}

// Tool starts are counted per sub-agent, and the count goes into the notice made at its end. The
// record is removed at that point, so the list must be empty once all have ended.
TEST(AppEvents, SubagentsReportTheirEnd) {
  AppHarness h;
  h.apply(ev::SubagentStart{"a1", "scan", "explore"});
  h.apply(ev::SubagentToolStart{"a1", ToolCall{"c1", "grep", json::object()}});
  // A hidden tool is left out of the count: two calls start under a1, yet its notice says "1 tool
  // use".
  h.apply(ev::SubagentToolStart{"a1", ToolCall{"c2", "task_update", json::object()}});  // hidden
  h.apply(ev::SubagentToolResult{"a1", ToolResult{"c1", false, "x"}});
  h.apply(ev::SubagentDone{"a1", "completed", std::nullopt});
  // Name and status come from outside and are made fit for one line: the escape sequence
  // disappears, leaving "fix", and the line feed in the status below becomes a space, giving
  // "failed badly".
  h.apply(ev::SubagentStart{"a2", "fix\x1b[2J", "worker"});
  h.apply(ev::SubagentDone{"a2", "failed\nbadly", std::nullopt});
  // An end for an id that never started is ignored, so there are two notices and not three.
  h.apply(ev::SubagentDone{"nobody", "completed", std::nullopt});
  ASSERT_EQ(count_cells<cell::Notice>(h.app), 2u);
  const auto& first = std::get<cell::Notice>(h.app.cells[0]).lines[0];
  EXPECT_EQ(first.plain(), "⏺ Agent(scan) completed · 1 tool use");
  EXPECT_EQ(first.spans[0].style.fg, colors::kGreen);
  const auto& second = std::get<cell::Notice>(h.app.cells[1]).lines[0];
  EXPECT_EQ(second.plain(), "✗ Agent(fix) failed badly · 0 tool uses");
  EXPECT_EQ(second.spans[0].style.fg, colors::kOrange);
  EXPECT_TRUE(h.app.subagents.empty());
}

// A sub-agent Ctrl+B took off the panel runs on: its end is said as any other's.
TEST(AppEvents, ADetachedSubagentStillReportsItsEnd) {
  AppHarness h;
  h.apply(ev::SubagentStart{"a1", "scan", "explore"});
  ASSERT_EQ(h.app.subagents.size(), 1u);
  // Carries the record over by hand, with its identity and counts. The clear() that follows
  // removes the emptied element, so the sub-agent is in one list only.
  h.app.detached_subagents.push_back(std::move(h.app.subagents.front()));
  h.app.subagents.clear();
  // The events of a detached sub-agent must be looked up in the second list as well. Otherwise
  // this call would not be counted, and the notice below could not say "1 tool use".
  h.apply(ev::SubagentToolStart{"a1", ToolCall{"c1", "grep", json::object()}});
  h.apply(ev::SubagentToolResult{"a1", ToolResult{"c1", false, "x"}});
  h.apply(ev::SubagentDone{"a1", "completed", std::nullopt});
  ASSERT_EQ(count_cells<cell::Notice>(h.app), 1u);
  EXPECT_EQ(std::get<cell::Notice>(h.app.cells[0]).lines[0].plain(), "⏺ Agent(scan) completed · 1 tool use");
  EXPECT_TRUE(h.app.detached_subagents.empty());
}

// The calls of a turn that waits for a box read as waiting while it is open, and as running once
// it is answered; a cancel given at the box says of none that it finished.
TEST(AppEvents, ACallWaitingForABoxReadsWaitingAndACancelThereSaysNothingRan) {
  // Returns the first row that hangs below a call's header, where its state is shown. With no such
  // row it gives an empty string, which fails the comparisons below plainly.
  auto body = [](AppHarness& h) {
    for (const auto& line : build_transcript_lines(h.app, 80))
      if (line.plain().starts_with("  ⎿")) return line.plain();
    return std::string();
  };
  {
    SCOPED_TRACE("permission");
    AppHarness h;
    h.app.busy = true;
    h.apply(start("b1", "run_bash", {{"command", "rm x"}}));
    // The sending end goes into the event, while the receiving end stays in this scope for as long
    // as the box is open.
    auto [perm_tx, perm_rx] = async::OneShot<Decision>();
    PermissionRequest req;
    req.tool_name = "run_bash";
    h.apply(ev::PermissionAsk{req, std::move(perm_tx)});
    // Brings the calls in line with whether a box is open. It is called after the box opens and
    // again after it closes, and the row changes from waiting to running between the two.
    sync_awaiting_decision(h.app);
    EXPECT_EQ(body(h), "  ⎿ waiting for approval");
    // Ctrl+C at the box: the cancel begins while the box is open, then the box is answered.
    h.app.busy = true;
    // The order matters: the cancel has to begin while the box is still there, because that is
    // when it can tell that the call was waiting and not running. Its later result then adds no
    // notice saying it had completed.
    begin_cancel_status(h.app, "Ctrl-C");
    h.app.permission_modal.reset();
    sync_awaiting_decision(h.app);
    EXPECT_EQ(body(h), "  ⎿ running");
    h.apply(result("b1", "denied by user", true));
    EXPECT_FALSE(printed_contains(h, "已完成")) << ::testing::PrintToString(h.printed());
  }
  {
    SCOPED_TRACE("plan");
    AppHarness h;
    h.app.busy = true;
    h.apply(start("p1", "exit_plan_mode", {{"plan", "do it"}}));
    // A plan box shows itself through pending_decision and not through permission_modal, so the
    // cancel has to take both signs into account.
    h.app.pending_decision = PendingDecision::kPlan;
    begin_cancel_status(h.app, "Ctrl-C");
    h.app.pending_decision = PendingDecision::kNone;
    // This result is not flagged as an error, so the missing notice must come from the call having
    // been waiting at the cancel, not from the flag.
    h.apply(result("p1", "The user rejected the plan."));
    EXPECT_FALSE(printed_contains(h, "已完成")) << ::testing::PrintToString(h.printed());
  }
  {
    SCOPED_TRACE("a call that ran to its end despite the cancel still says so");
    AppHarness h;
    h.app.busy = true;
    h.apply(start("r1", "read_file", {{"path", "x"}}));
    // The counterpart of the two cases above: no box is open when the cancel begins, so the read
    // counts as running and its result does bring the notice.
    begin_cancel_status(h.app, "Esc");
    h.apply(result("r1", "x"));
    EXPECT_TRUE(printed_contains(h, "⚠ 已完成: read_file"));
  }
}

TEST(AppEvents, NoticesGolden) {
  AppHarness h;
  // The sizes lie just below and exactly at 1024 and 1048576 (1024 times 1024), where the unit or
  // the rounding of a printed size can change.
  for (std::uint64_t bytes : {1023ull, 1024ull, 1048575ull, 1048576ull})
    h.apply(ev::ExportComplete{"/work/out.md", bytes, 7});
  protocol::ToolGuardReport guard;
  guard.tool_name = "grep";
  guard.status = protocol::GuardStatus::kTruncated;
  guard.returned_result_bytes = 4096;
  guard.formatted_cap_bytes = 2048;
  h.apply(ev::ToolGuardResult{guard});
  h.apply(ev::Warning{"retry", "the service is slow; retrying in 2 s"});
  // The first root is the workspace itself and is not counted, so two roots give one extra. The
  // empty list below must give 0; a plain size minus one would wrap round in an unsigned count.
  h.apply(ev::RootsChanged{{"/work", "/extra"}, RootChange{RootChange::Kind::kListed, {}}});
  EXPECT_EQ(h.app.extra_root_count, 1u);
  h.apply(ev::RootsChanged{{}, RootChange{RootChange::Kind::kCleared, {}}});
  EXPECT_EQ(h.app.extra_root_count, 0u);
  h.apply(ev::CompactProposal{"line one\nline two", 12, 4});
  EXPECT_EQ(h.app.compaction.kind, CompactionState::Kind::kProposal);
  // The box shows the proposal while it waits; the transcript gets it once it is answered.
  EXPECT_FALSE(printed_contains(h, "Session summary"));
  // Takes only the app and the terminal, so the proposal's text has to come from the app's own
  // state. It is called before the remaining events, which fixes its place in the golden output.
  record_compaction_proposal(h.app, *h.terminal);
  ev::BashCommandResult bash;
  bash.command = "make";
  // Coloured output with a tab, text on the error stream and a nonzero exit status come in one
  // result, so the golden output covers all these parts together.
  bash.stdout_text = "\x1b[32mok\x1b[0m\tdone\n";
  bash.stderr_text = "warn";
  bash.exit_status = 2;
  h.apply(std::move(bash));
  h.apply(ev::BtwSideQuestionError{"no panel"});
  h.apply(ev::Error{"provider error: boom"});
  tui::testing::expect_golden("script_notices", h.printed_described());
}

// Sends one text full of control sequences through the events that show outside text, then checks
// twice: the rows that were printed, and the spans the transcript is built from.
TEST(AppEvents, OutsideTextReachesNoSpanUncleaned) {
  AppHarness h;
  // The literal is split after \x9b on purpose. A hex escape in C++ takes in every hex digit that
  // follows, so without the split the "31" would become part of the escape.
  const std::string evil =
      "a\x1b[2J\x1b[Hb\x1b]52;c;Zm9v\x07\x1b]0;t\x07\x1b]8;;http://x\x07\r\x08\xc2\x9b"
      "31mc\td";
  h.apply(ev::CompactProposal{evil, 1, 1});
  h.apply(ev::MemoryReport{evil});
  h.apply(ev::ExportComplete{"/work/" + evil, 1, 1});
  h.apply(ev::RootsChanged{{"/work/" + evil}, RootChange{RootChange::Kind::kAdded, "/work/" + evil}});
  protocol::ToolGuardReport guard;
  guard.tool_name = evil;
  guard.status = protocol::GuardStatus::kBlocked;
  h.apply(ev::ToolGuardResult{guard});
  // The id stays plain while the name is hostile, because the end event below must find this
  // record by its id.
  h.apply(ev::SubagentStart{"s", evil, "k"});
  h.apply(ev::SubagentDone{"s", evil, std::nullopt});
  h.apply(start("x", evil, {{"q", evil}}));
  h.apply(result("x", evil));
  h.apply(start("y", "read_file", {{"path", "/work/" + evil}}));
  h.apply(ev::Warning{"k", evil});
  h.apply(ev::Error{evil});
  h.apply(ev::BtwSideQuestionError{evil});
  // In an answer a carriage return ends a markdown line, so the answer's hostile text has none.
  h.apply(
      ev::TokenDelta{"a\x1b[2J\x1b[Hb\x1b]52;c;Zm9v\x07\x1b]0;t\x07\x08\xc2\x9b"
                     "31mc\td"});
  h.apply(done(StopReason::Kind::kEndTurn));
  // Looks for the parameters of the sequences, not for the escape character. If only that
  // character were removed, "[2J" or "52;" would be left over as visible text.
  for (const std::string& row : h.printed()) {
    EXPECT_EQ(row.find("[2J"), std::string::npos) << row;
    EXPECT_EQ(row.find("52;"), std::string::npos) << row;
  }
  // The spans are checked as well as the rows, because a terminal acts on control characters and
  // may leave no trace of them in its cells.
  for (const auto& line : build_transcript_lines(h.app, 80))
    for (const auto& span : line.spans) {
      // Tabs and carriage returns are refused along with the escapes. The control character U+009B
      // is looked for as its two UTF-8 bytes, since the byte 9b alone can also be part of an
      // ordinary character.
      EXPECT_EQ(span.content.find_first_of("\x1b\t\r\x08\x07"), std::string::npos) << span.content;
      EXPECT_EQ(span.content.find("\xc2\x9b"), std::string::npos) << span.content;
    }
  // A C1 CSI loses its introducer; its parameters are printable text.
  EXPECT_TRUE(printed_contains(h, "⏺ ab31mc d")) << ::testing::PrintToString(h.printed());
}

// One row of the tables below: what is queued before the turn ends, then what must hold
// afterwards. The expected fields default to an idle UI that sends nothing, so a row is written
// only as far as its last unusual value. Rows are filled by position, so a new field belongs at
// the end.
struct StopCase {
  const char* name;
  StopReason::Kind reason;
  std::vector<std::string> steers;
  std::vector<std::string> commands;  // slash commands queued
  // Used only when the turn ends with a Done; the error path of run_stop_case does not set it.
  bool pending_prompt = false;
  // Expected:
  const char* next = nullptr;  // "prompt:<text>", "multi:<n>", "slash:<line>" or nullptr
  bool busy = false;
  Activity::Kind activity = Activity::Kind::kIdle;
  CompactionState::Kind compaction = CompactionState::Kind::kIdle;
  // Null means that no notice is looked for, not that none may appear.
  const char* notice = nullptr;
  bool restored = false;
  std::size_t commands_left = 0;
};

// Turns the command into a short text, so one comparison covers both its kind and its content. No
// command gives the empty string, which is also what a null next stands for. Kinds not listed give
// "other", which no row expects.
std::string describe_next(const std::optional<AgentCommand>& c) {
  if (!c) return "";
  if (const auto* p = std::get_if<cmd::Prompt>(&*c)) return "prompt:" + p->text;
  if (const auto* q = std::get_if<cmd::QueuedPrompts>(&*c)) return "multi:" + std::to_string(q->texts.size());
  if (const auto* s = std::get_if<cmd::SlashCommand>(&*c)) return "slash:" + s->line;
  return "other";
}

// Puts the app in the middle of a turn, fills the queues, ends the turn with an error or a Done,
// and compares the whole state with the row.
void run_stop_case(const StopCase& c, bool error) {
  SCOPED_TRACE(c.name);
  AppHarness h;
  h.app.busy = true;
  h.app.activity = Activity::responding();
  h.app.compaction.kind = CompactionState::Kind::kRunning;
  // Only a cancel by Done starts with a compaction running, which shows that the cancel clears it.
  // In the other runs it is reset first, so a running state found afterwards can only come from
  // the queued command.
  if (c.reason != StopReason::Kind::kCancelled || error) h.app.compaction = {};
  for (const auto& s : c.steers) queue_steer(h.app, s);
  for (const auto& s : c.commands) h.app.command_queue.push_back(cmd::SlashCommand{s});
  // Counted after the queues are filled and just before the event, so the search below sees only
  // cells that the end of the turn added.
  const std::size_t cells_before = h.app.cells.size();
  if (error) {
    h.apply(ev::Error{"boom"});
  } else {
    if (c.pending_prompt) h.app.pending_prompt = PendingPrompt{"saved"};
    h.apply(done(c.reason));
  }
  EXPECT_EQ(describe_next(h.app.next_command), c.next ? c.next : "");
  EXPECT_EQ(h.app.busy, c.busy);
  EXPECT_EQ(h.app.activity.kind, c.activity);
  EXPECT_EQ(h.app.compaction.kind, c.compaction);
  // A verb is picked when a new turn starts from the queue. After a tool step the app is busy too,
  // but with the old turn, and this setup never gave that one a verb.
  EXPECT_EQ(h.app.spinner_verb.has_value(), c.busy && c.reason != StopReason::Kind::kToolUse);
  EXPECT_EQ(h.app.restored_prompt.has_value(), c.restored);
  EXPECT_EQ(h.app.command_queue.size(), c.commands_left);
  // Steers may outlast a tool step, as the turn goes on. At a real end they are all sent together,
  // so none may be left.
  EXPECT_TRUE(h.app.steer_queue.empty() || c.reason == StopReason::Kind::kToolUse);
  bool found = c.notice == nullptr;
  for (std::size_t i = cells_before; i < h.app.cells.size(); ++i)
    if (const auto* n = std::get_if<cell::Notice>(&h.app.cells[i]); n && c.notice && n->lines[0].plain() == c.notice)
      found = true;
  EXPECT_TRUE(found) << "notice " << (c.notice ? c.notice : "");
}

TEST(AppEvents, TurnEndsWithQueues) {
  using K = StopReason::Kind;
  using A = Activity::Kind;
  using C = CompactionState::Kind;
  // Steers go before commands, and one end sends out one item: two steers and "/x" give "multi:2"
  // and leave one command queued. What is sent decides the state: /init opens a turn, while /clear
  // and /cost leave the UI idle. A queued /compact shows as compacting after a normal end, but as
  // responding after a cancel.
  const StopCase cases[] = {
      {"end turn, nothing queued", K::kEndTurn, {}, {}, false, nullptr, false, A::kIdle},
      {"tool use keeps the turn",
       K::kToolUse,
       {"s"},
       {"/x"},
       false,
       nullptr,
       true,
       A::kResponding,
       C::kIdle,
       nullptr,
       false,
       1},
      {"max tokens with one steer", K::kMaxTokens, {"go on"}, {}, false, "prompt:go on", true, A::kResponding},
      {"other with two steers and a command",
       K::kOther,
       {"a", "b"},
       {"/x"},
       false,
       "multi:2",
       true,
       A::kResponding,
       C::kIdle,
       nullptr,
       false,
       1},
      {"cancelled with steers",
       K::kCancelled,
       {"a", "b"},
       {},
       false,
       "multi:2",
       true,
       A::kResponding,
       C::kIdle,
       "已中断 · 继续执行追加的指令"},
      {"queued /compact after a normal end",
       K::kEndTurn,
       {},
       {"/compact"},
       false,
       "slash:/compact",
       true,
       A::kCompacting,
       C::kRunning},
      {"queued /compact after a cancel",
       K::kCancelled,
       {},
       {"/compact"},
       false,
       "slash:/compact",
       true,
       A::kResponding,
       C::kIdle,
       "已中断"},
      {"queued /clear",
       K::kEndTurn,
       {},
       {"/clear", "/y"},
       false,
       "slash:/clear",
       false,
       A::kIdle,
       C::kIdle,
       nullptr,
       false,
       1},
      {"queued /init opens a turn", K::kEndTurn, {}, {"/init"}, false, "slash:/init", true, A::kResponding},
      {"queued /cost leaves the UI idle",
       K::kEndTurn,
       {},
       {"/cost", "/diff"},
       false,
       "slash:/cost",
       false,
       A::kIdle,
       C::kIdle,
       nullptr,
       false,
       1},
      {"cancelled with a saved prompt", K::kCancelled, {}, {}, true, nullptr, false, A::kIdle, C::kIdle, nullptr, true},
      {"cancelled with nothing",
       K::kCancelled,
       {},
       {},
       false,
       nullptr,
       false,
       A::kIdle,
       C::kIdle,
       "已中断 · 接下来想让模型做什么？"},
  };
  for (const StopCase& c : cases) run_stop_case(c, false);
}

TEST(AppEvents, ErrorGoesOnWithQueuedWork) {
  using A = Activity::Kind;
  using C = CompactionState::Kind;
  // The error event carries no stop reason, so the rows simply share kEndTurn. The order is the
  // same as at a normal end: the steer "s" goes first and "/x" stays queued, hence one command
  // left.
  const StopCase cases[] = {
      {"nothing queued", StopReason::Kind::kEndTurn, {}, {}, false, nullptr, false, A::kIdle},
      {"a steer goes first",
       StopReason::Kind::kEndTurn,
       {"s"},
       {"/x"},
       false,
       "prompt:s",
       true,
       A::kResponding,
       C::kIdle,
       nullptr,
       false,
       1},
      // The queue's front goes out as at a turn end; it must not wait for a later turn.
      {"a queued command goes out",
       StopReason::Kind::kEndTurn,
       {},
       {"/init", "/y"},
       false,
       "slash:/init",
       true,
       A::kResponding,
       C::kIdle,
       nullptr,
       false,
       1},
      // A command answered with a notice never gets a Done: it must not leave the UI busy.
      {"a queued notice command leaves the UI idle",
       StopReason::Kind::kEndTurn,
       {},
       {"/diff", "/y"},
       false,
       "slash:/diff",
       false,
       A::kIdle,
       C::kIdle,
       nullptr,
       false,
       1},
      {"a queued /compact starts compacting",
       StopReason::Kind::kEndTurn,
       {},
       {"/compact"},
       false,
       "slash:/compact",
       true,
       A::kCompacting,
       C::kRunning},
      {"a queued /clear alone", StopReason::Kind::kEndTurn, {}, {"/clear"}, false, "slash:/clear", false, A::kIdle},
  };
  for (const StopCase& c : cases) run_stop_case(c, true);
}

// An error belongs to a compaction only if it starts with "compact: " and a compaction is running.
// The prefix is then cut off, so the message kept is "too small".
TEST(AppEvents, CompactionErrors) {
  AppHarness h;
  h.app.compaction.kind = CompactionState::Kind::kRunning;
  h.apply(ev::Error{"compact: too small"});
  EXPECT_EQ(h.app.compaction.kind, CompactionState::Kind::kFailed);
  EXPECT_EQ(h.app.compaction.message, "too small");
  // The same text with no compaction running must not turn the idle state into a failed one.
  AppHarness idle;
  idle.apply(ev::Error{"compact: too small"});
  EXPECT_EQ(idle.app.compaction.kind, CompactionState::Kind::kIdle);
  AppHarness micro;
  micro.app.compaction.kind = CompactionState::Kind::kRunning;
  micro.app.busy = true;
  // A warning of this kind is itself the end of the compaction. No Done comes in this script, so
  // the warning has to clear the busy flag as well.
  micro.apply(ev::Warning{"microcompact", "trimmed"});
  EXPECT_EQ(micro.app.compaction.kind, CompactionState::Kind::kIdle);
  EXPECT_FALSE(micro.app.busy);
}

// The tool's name decides where a call goes, not whether the group is finished: the bash call
// closes the edit group, while the second bash call joins the first and adds no cell.
TEST(AppEvents, AGroupHoldsCallsOfOneTool) {
  AppHarness h;
  h.apply(start("e1", "edit_file", {{"path", "/work/a"}}));
  h.apply(result("e1", "ok"));
  h.apply(start("b1", "run_bash", {{"command", "make"}}));
  ASSERT_EQ(h.app.cells.size(), 1u);
  EXPECT_EQ(std::get<cell::ActionGroup>(h.app.cells[0]).group.title, "edit_file");
  ASSERT_TRUE(h.app.action_group.has_value());
  EXPECT_EQ(h.app.action_group->title, "run_bash");
  h.apply(start("b2", "run_bash", {{"command", "make test"}}));
  EXPECT_EQ(h.app.action_group->entries.size(), 2u);
  EXPECT_EQ(h.app.cells.size(), 1u);
}

TEST(AppEvents, StatusFieldsAndPendingPrompt) {
  AppHarness h;
  h.app.pending_prompt = PendingPrompt{"p"};
  // Usage figures alone do not mean that the answer has begun, so the saved prompt survives them.
  // The first thinking text below is what clears it.
  h.apply(ev::Usage{TokenUsage{10, 5, 3, 2}});
  EXPECT_TRUE(h.app.pending_prompt.has_value());
  EXPECT_EQ(h.app.context_tokens, 15u);
  h.apply(ev::ThinkingDelta{"hmm", false});
  EXPECT_FALSE(h.app.pending_prompt.has_value());
  EXPECT_EQ(h.app.activity, Activity::responding());
  // The thinking time runs from the first thinking text to the first answer text, so this step of
  // the clock is the whole of the 250 ms expected.
  h.clock.advance(std::chrono::milliseconds(250));
  h.apply(ev::TokenDelta{"héllo"});
  EXPECT_EQ(h.app.thinking_ms, 250u);
  // Thinking and answer text are counted together, in characters and not bytes: 3 for "hmm" and 5
  // for "héllo", although its second letter takes two bytes in UTF-8.
  EXPECT_EQ(h.app.streamed_chars, 8u);
  h.apply(start("r", "read_file", {{"path", "x"}}));
  // The label is a single line, so the line feed becomes a space, and the name of the running tool
  // is put in front.
  h.apply(ev::ToolProgress{"half\nway"});
  EXPECT_EQ(h.app.activity.label, "read_file: half way");
  begin_cancel_status(h.app, "Esc");
  EXPECT_EQ(h.app.activity, Activity::cancelling("Esc"));
  // The read was running when the cancel began, so its result adds a notice that it completed all
  // the same.
  h.apply(result("r", "x"));
  EXPECT_TRUE(std::holds_alternative<cell::Notice>(h.app.cells.back()));
  EXPECT_EQ(std::get<cell::Notice>(h.app.cells.back()).lines[0].plain(), "⚠ 已完成: read_file");
  EXPECT_EQ(agent_status_word(Activity::running_tool("read_file")), "tool:read_file");
}

// A call that waits for the user's permission is committed above the box, and stays drawn as
// running until its result arrives.
TEST(AppEvents, ACallWaitingForPermissionIsDrawnRunning) {
  for (const char* tool : {"dispatch", "enter_plan_mode"}) {
    SCOPED_TRACE(tool);
    AppHarness h;
    h.apply(start("d1", tool, {{"prompt", "look around"}}));
    auto [perm_tx, perm_rx] = async::OneShot<Decision>();
    PermissionRequest req;
    req.tool_name = tool;
    h.apply(ev::PermissionAsk{req, std::move(perm_tx)});
    ASSERT_TRUE(h.app.permission_modal.has_value());
    ASSERT_FALSE(h.app.cells.empty());
    // Builds the transcript anew at each call, so the same lambda shows the header before and
    // after the result. The closing ellipsis is the sign of a running call.
    auto header = [&] {
      for (const auto& line : build_transcript_lines(h.app, 80))
        if (line.plain().starts_with("⏺")) return line.plain();
      return std::string();
    };
    EXPECT_TRUE(header().ends_with("…")) << header();
    EXPECT_FALSE(printed_contains(h, "⏺ Ran")) << ::testing::PrintToString(h.printed());
    h.apply(result("d1", "finished"));
    EXPECT_FALSE(header().ends_with("…")) << header();
  }
}

TEST(AppEvents, DecisionBoxesBuildTheirRowsFromTheRequest) {
  AppHarness h;
  auto [perm_tx, perm_rx] = async::OneShot<Decision>();
  PermissionRequest req;
  req.tool_name = "write_file";
  // The folder offered in the second answer comes from this path: src/deep/a.cc gives src/deep.
  req.preview = protocol::preview::FileWrite{"src/deep/a.cc", "new file", std::nullopt};
  h.app.busy = true;
  h.apply(ev::PermissionAsk{req, std::move(perm_tx)});
  ASSERT_TRUE(h.app.permission_modal.has_value());
  EXPECT_EQ(h.app.permission_modal->options, permission_options(req));
  ASSERT_GE(h.app.permission_modal->options.size(), 2u);
  EXPECT_EQ(h.app.permission_modal->options[1].label, "同意，本次会话允许写入 src/deep")
      << "the answers are the request's own";
  // While the permission box is open the app counts as waiting for the user and not as busy. By
  // the time the question further down is open, busy is true again.
  EXPECT_FALSE(h.app.busy);
  auto [plan_tx, plan_rx] = async::OneShot<PlanDecision>();
  h.apply(ev::PlanReady{"do **the thing**", std::move(plan_tx)});
  EXPECT_EQ(h.app.pending_decision, PendingDecision::kPlan);
  EXPECT_TRUE(h.app.plan_box_shown);
  EXPECT_FALSE(printed_contains(h, "My plan")) << "the box shows the plan while it waits";
  EXPECT_FALSE(printed_contains(h, "the thing"));
  record_plan(h.app, *h.terminal);
  EXPECT_TRUE(printed_contains(h, "My plan")) << "the transcript gets it once answered";
  EXPECT_TRUE(printed_contains(h, "do the thing")) << ::testing::PrintToString(h.printed());
  // Calling it again must add nothing, so different paths that close the box can each record the
  // plan.
  record_plan(h.app, *h.terminal);
  std::size_t boxes = 0;
  // The comparison yields 0 or 1 for each row, so the sum is the number of rows that carry the
  // title.
  for (const std::string& row : h.printed()) boxes += row.find("My plan") != std::string::npos;
  EXPECT_EQ(boxes, 1u) << "once per plan";
  auto [q_tx, q_rx] = async::OneShot<UserQuestionReply>();
  h.apply(ev::UserQuestionAsk{UserQuestionRequest{"q1", {UserQuestion{"Which?", "H", false, {}}}}, std::move(q_tx)});
  ASSERT_TRUE(h.app.question_form.has_value());
  EXPECT_EQ(h.app.question_form->request_id, "q1");
  EXPECT_TRUE(h.app.busy);
}

// The end of the main agent's turn closes every box it opened, the calls asked at once among
// them, with the answer that lets nothing run; a background agent's requests stay open.
TEST(AppEvents, TheEndOfATurnClosesTheBoxesItOpened) {
  for (const StopReason::Kind kind : {StopReason::Kind::kCancelled, StopReason::Kind::kEndTurn}) {
    SCOPED_TRACE(kind == StopReason::Kind::kCancelled ? "cancelled" : "ended");
    AppHarness h;
    // Opens a request and hands back the receiving end, through which the test sees the answer.
    // The first request fills the box and later ones wait in line, so three calls leave two
    // waiting.
    auto ask = [&](std::optional<RequestingAgent> agent) {
      auto [tx, rx] = async::OneShot<Decision>();
      PermissionRequest req;
      req.tool_name = "run_bash";
      req.agent = std::move(agent);
      h.apply(ev::PermissionAsk{req, std::move(tx)});
      // The move is needed because rx is a structured binding, which a return statement does not
      // move by itself.
      return std::move(rx);
    };
    auto first = ask(std::nullopt);
    auto second = ask(std::nullopt);
    // The agent field marks this request as coming from a background agent. It stands last in
    // line, behind one that the end of the turn must answer.
    auto background = ask(RequestingAgent{"bg-1", "helper"});
    auto [q_tx, q_rx] = async::OneShot<UserQuestionReply>();
    h.apply(ev::UserQuestionAsk{UserQuestionRequest{"q1", {UserQuestion{"Which?", "H", false, {}}}}, std::move(q_tx)});
    auto [m_tx, m_rx] = async::OneShot<PlanDecision>();
    h.apply(ev::PlanModeRequested{"a wide rename", std::move(m_tx)});
    ASSERT_TRUE(h.app.permission_modal.has_value());
    ASSERT_EQ(h.app.waiting_permissions.size(), 2u);

    h.apply(done(StopReason::Kind::kToolUse));
    EXPECT_TRUE(h.app.question_form.has_value()) << "a step of the turn ends nothing";
    h.apply(done(kind));
    // One of the two was open in the box and the other still in line. Both must get an answer, or
    // the callers would go on waiting for it.
    for (auto* rx : {&first, &second}) {
      auto d = rx->try_recv();
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(d->kind, Decision::Kind::kDeny);
    }
    // With the main agent's requests gone, the background one moves from the line into the box. It
    // is only shown, not answered, so its receiver still has nothing to give.
    ASSERT_TRUE(h.app.permission_modal.has_value()) << "the background agent's request opens";
    EXPECT_TRUE(h.app.permission_modal->request.agent.has_value());
    EXPECT_TRUE(h.app.waiting_permissions.empty());
    EXPECT_FALSE(background.try_recv().has_value());
    EXPECT_FALSE(h.app.question_form.has_value());
    auto q = q_rx.try_recv();
    ASSERT_TRUE(q.has_value());
    EXPECT_TRUE(q->cancelled);
    // The request for plan mode is closed in the same way: the pending decision is cleared and the
    // reply says it was not approved, so the mode is not entered by default.
    EXPECT_EQ(h.app.pending_decision, PendingDecision::kNone);
    auto m = m_rx.try_recv();
    ASSERT_TRUE(m.has_value());
    EXPECT_FALSE(m->approved);
  }
  // A background agent's question stays too.
  AppHarness h;
  auto [q_tx, q_rx] = async::OneShot<UserQuestionReply>();
  h.apply(ev::UserQuestionAsk{UserQuestionRequest{"q2", {UserQuestion{"Which?", "H", false, {}}}}, std::move(q_tx)});
  // Marks the form as the background agent's by hand. This flag is what keeps the end of the turn
  // from closing it.
  h.app.question_form->from_background = true;
  h.apply(done(StopReason::Kind::kEndTurn));
  EXPECT_TRUE(h.app.question_form.has_value());
  EXPECT_FALSE(q_rx.try_recv().has_value());
}

TEST(AppEvents, ScrollAndCompactionDecision) {
  AppHarness h;
  h.app.scroll_max = 10;
  // With a known maximum the offset is kept between 0 and 10: 4 stays, 100 becomes 10 and -20
  // becomes 0.
  EXPECT_EQ(clamp_scroll(h.app, 4), 4);
  EXPECT_EQ(clamp_scroll(h.app, 100), 10);
  EXPECT_EQ(clamp_scroll(h.app, -20), 0);
  h.app.scroll_max = 0;
  h.app.scroll_offset = 3;
  // With scroll_max at 0 the wanted 7 is returned as it is, not cut to 0, and the stored offset of
  // 3 is set back to 0.
  EXPECT_EQ(clamp_scroll(h.app, 7), 7);
  EXPECT_EQ(h.app.scroll_offset, 0);
  // Without a proposal there is nothing to decide, so no command is made. With one, choice 1
  // declines it and returns the state to idle, so the same proposal is not answered twice.
  EXPECT_FALSE(decide_compaction(h.app, 0).has_value());
  h.app.compaction.kind = CompactionState::Kind::kProposal;
  auto c = decide_compaction(h.app, 1);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(std::get<cmd::CompactDecision>(*c).decision, protocol::CompactDecision::kDecline);
  EXPECT_EQ(h.app.compaction.kind, CompactionState::Kind::kIdle);
}

}  // namespace
}  // namespace tevra::tui::app
