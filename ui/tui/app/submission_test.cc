// Submission and the prompt history: what dispatching a text does to the state and asks of the
// main loop, paste placeholders, the recall list and the shared history file read from its end.
#include <gtest/gtest.h>

#include "tests/support/testing/testing.h"
#include "ui/tui/app/app_test_support.h"
#include "ui/tui/app/dispatch.h"
#include "ui/tui/app/prompt_history.h"

namespace tevra::tui::app {
namespace {

using tevra::testing::ScopedEnv;
using tevra::testing::TempDir;
using Kind = SubmitOutcome::Kind;

// Submits texts to an app harness and checks the outcome, the app's state and the history file,
// which lives in a temporary directory. History redirects the home variable to that directory, and
// Dispatch builds on it an app with its history loaded. The history tests then cover the list in
// memory and the file separately, because the two deliberately differ in length, in skipping and
// in withdrawal. The environment has to be in place before an app or a history function uses it.
struct History {
  TempDir dir{"pavix-history"};
  // Members are initialised in declaration order, so dir has to stay above this one, which reads
  // its path. Destruction runs in reverse, so the variable is put back before the directory object
  // goes.
  ScopedEnv home{"TEVRA_HOME", dir.path().string()};
  // Unset here, so that a value in the environment of whoever runs the tests cannot stop the file
  // writes the tests count.
  ScopedEnv skip{"TEVRA_SKIP_PROMPT_HISTORY", std::nullopt};
  std::filesystem::path file() const { return dir / "history.jsonl"; }
};

struct Dispatch {
  // Declared before the harness so that the redirected environment exists first and outlives the
  // app.
  History history;
  testing::AppHarness h;
  Dispatch() {
    h.app.context.working_dir = history.dir.path();
    load_prompt_history(h.app);
  }
  SubmitOutcome submit(std::string_view text) { return dispatch_slash_command(h.app, text); }
  // Keeps the order of the list, which is newest first.
  std::vector<std::string> displays() const {
    std::vector<std::string> out;
    for (const auto& e : h.app.history) out.push_back(e.display);
    return out;
  }
  // Sets the flag and the activity together; a test that goes back to idle has to reset both.
  void make_busy() {
    h.app.busy = true;
    h.app.activity = Activity::responding();
  }
};

// The command itself waits in the queue, yet the streamed text and the pasted blocks are already
// gone when the submit returns.
TEST(Dispatch, ClearWhileBusyIsQueuedButClearsTheLiveTextAtOnce) {
  Dispatch d;
  d.make_busy();
  d.h.app.stream_text = "half an answer";
  d.h.app.pasted_blocks.push_back(PastedBlock{"x", 1, 1, 0});
  const SubmitOutcome o = d.submit("/clear");
  EXPECT_EQ(o.kind, Kind::kQueued);
  EXPECT_EQ(o.queue_length, 1u);
  EXPECT_EQ(d.h.app.command_queue.size(), 1u);
  EXPECT_EQ(d.h.app.stream_text, "");
  EXPECT_TRUE(d.h.app.pasted_blocks.empty());
}

TEST(Dispatch, WhatATextIs) {
  struct Case {
    const char* name;
    const char* text;
    bool busy;
    Kind kind;
    // Empty where only the kind is checked; the loop then skips the look at the command.
    std::string command;  // "prompt:x", "slash:x", "shell:x", "plan:1"
  };
  // A leading space decides that the text is a prompt, but it is still trimmed off: " /compact" is
  // sent as the prompt "/compact".
  const Case cases[] = {
      {"trailing spaces are cut", "/compact   ", false, Kind::kCommand, "slash:/compact"},
      {"a leading space makes a prompt", " /compact", false, Kind::kCommand, "prompt:/compact"},
      {"an unknown slash command goes to the agent", "/frobnicate now", false, Kind::kCommand, "slash:/frobnicate now"},
      {"busy: queued", "/cost", true, Kind::kQueued, ""},
      {"a bare ! is ignored", "!   ", false, Kind::kHandled, ""},
      {"a shell command", "!ls -la", false, Kind::kCommand, "shell:ls -la"},
      {"a prompt while busy steers", "and then", true, Kind::kQueueSteer, ""},
      {"exit", "/exit", false, Kind::kExit, ""},
      {"plan", "/plan", false, Kind::kCommand, "plan:1"},
      {"blank", "   ", false, Kind::kHandled, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so that a busy state or a queued command does not leak into the
    // next.
    Dispatch d;
    if (c.busy) d.make_busy();
    SubmitOutcome o = d.submit(c.text);
    EXPECT_EQ(o.kind, c.kind);
    if (c.command.empty()) continue;
    ASSERT_TRUE(o.command.has_value());
    std::string got;
    // The variant holds one alternative, so at most one of these branches fills got; a command of
    // another type leaves it empty and fails the comparison.
    if (auto* p = std::get_if<protocol::cmd::Prompt>(&*o.command)) got = "prompt:" + p->text;
    if (auto* s = std::get_if<protocol::cmd::SlashCommand>(&*o.command)) got = "slash:" + s->line;
    if (auto* s = std::get_if<protocol::cmd::ShellCommand>(&*o.command)) got = "shell:" + s->command;
    if (auto* s = std::get_if<protocol::cmd::SetPlanMode>(&*o.command))
      got = std::string("plan:") + (s->on ? "1" : "0");
    EXPECT_EQ(got, c.command);
  }
}

// The typed placeholder is not blank, but the block it stands for is. The check for an empty
// prompt therefore has to see the expanded text, and nothing reaches the history either.
TEST(Dispatch, APastedBlockOfBlanksSendsNothing) {
  Dispatch d;
  d.h.app.pasted_blocks.push_back(PastedBlock{" \n\t\n ", 3, 5, 1});
  const SubmitOutcome o = d.submit("[Pasted #1 +3 lines · 5 chars]");
  EXPECT_EQ(o.kind, Kind::kHandled);
  EXPECT_FALSE(o.command.has_value());
  EXPECT_TRUE(d.displays().empty());
}

TEST(Dispatch, WhatGoesIntoTheHistory) {
  Dispatch d;
  d.submit("/exit");
  d.submit("/frobnicate");
  d.make_busy();
  d.submit("/cost");
  d.h.app.busy = false;
  d.h.app.activity = Activity::idle();
  d.submit("!git status");
  d.submit("hello");
  // Newest first. /exit is not recorded, the queued /cost is, and the shell command is stored
  // without its "!", which the bash flag stands for.
  EXPECT_EQ(d.displays(), (std::vector<std::string>{"hello", "git status", "/cost", "/frobnicate"}));
  EXPECT_TRUE(d.h.app.history[1].bash);
  const auto lines = tevra::testing::read_file(d.history.file());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4);
  EXPECT_EQ(lines.find("/exit"), std::string::npos);
}

TEST(Dispatch, BoxesAndBuiltInsWin) {
  Dispatch d;
  d.h.app.context.skill_names = {"theme"};
  EXPECT_EQ(d.submit("/theme").kind, Kind::kHandled) << "a skill named like a built-in is never reached";
  EXPECT_TRUE(d.h.app.light_theme);
  d.submit("/help");
  ASSERT_TRUE(d.h.app.help_panel.has_value());
  EXPECT_EQ(d.h.app.help_panel->builtins.size(), 23u);
  // The skill is still listed in the panel although the built-in of the same name wins.
  ASSERT_EQ(d.h.app.help_panel->customs.size(), 1u);
  EXPECT_EQ(d.submit("anything").kind, Kind::kHandled) << "input is ignored while the help panel is open";
  // Only /theme and /help were recorded; the text ignored under the open panel was not.
  EXPECT_EQ(d.h.app.history.size(), 2u);
}

TEST(Dispatch, PastePlaceholders) {
  // The last field is the number a placeholder refers to. The only block has number 3, so it is
  // found by number and not by its position in the list.
  const std::vector<PastedBlock> pastes = {PastedBlock{"PASTED", 1, 6, 3}};
  struct Case {
    const char* text;
    const char* expanded;
  };
  // "+3" parses as 3. An unknown number, a non-number, a lone sign or a missing bracket leaves the
  // text as typed.
  const Case cases[] = {
      {"a [Pasted #3 +1 lines · 6 chars] b", "a PASTED b"},
      {"[Pasted #+3 +1 lines · 6 chars]", "PASTED"},
      {"[Pasted #4 +1 lines · 6 chars]", "[Pasted #4 +1 lines · 6 chars]"},
      {"[Pasted #x +1 lines · 6 chars]", "[Pasted #x +1 lines · 6 chars]"},
      {"[Pasted #- +1 lines · 6 chars]", "[Pasted #- +1 lines · 6 chars]"},
      {"[Pasted #3 +1 lines · 6 chars", "[Pasted #3 +1 lines · 6 chars"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_paste_placeholders(c.text, pastes), c.expanded) << c.text;
  // "\r\n" becomes one line feed, not two, and a lone "\r" becomes one as well.
  EXPECT_EQ(normalize_newlines("a\r\nb\rc\n"), "a\nb\nc\n");
}

// After p0 to p100 the list holds p100 down to p1, while the file keeps all 101 lines.
TEST(History, TheHundredAndFirstDropsTheOldestFromTheListOnly) {
  Dispatch d;
  for (int i = 0; i < 101; ++i) append_prompt_history(d.h.app, "p" + std::to_string(i), false);
  EXPECT_EQ(d.h.app.history.size(), 100u);
  EXPECT_EQ(d.h.app.history.back().display, "p1");
  const auto text = tevra::testing::read_file(d.history.file());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 101);
}

TEST(History, SkippingWritesNothingButTheListGrows) {
  Dispatch d;
  // Set after the fixture has loaded the history, so the variable must be looked at when
  // appending, not remembered from the load.
  ScopedEnv skip("TEVRA_SKIP_PROMPT_HISTORY", "");
  append_prompt_history(d.h.app, "quiet", false);
  EXPECT_EQ(d.h.app.history.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(d.history.file()));
}

TEST(History, RecallFilters) {
  testing::AppHarness h;
  h.app.history = {session::HistoryEntry{"c", 3, "p", "s", false}, session::HistoryEntry{"b", 2, "p", "s", true},
                   session::HistoryEntry{"a", 1, "p", "s", false}};
  // The second argument counts matches from 0, newest first; the third picks the kind: 0 prompts,
  // 1 shell commands, 2 both. Here (1, 0) skips "c" and the shell entry "b" and lands on "a".
  EXPECT_EQ(history_nth_match(h.app, 0, 1)->display, "b");
  EXPECT_EQ(history_nth_match(h.app, 1, 1), nullptr);
  EXPECT_EQ(history_nth_match(h.app, 2, 2)->display, "a");
  EXPECT_EQ(history_nth_match(h.app, 1, 0)->display, "a");
}

TEST(History, ReadFromTheEndSkippingBadLines) {
  History env;
  std::string text;
  auto line = [](const std::string& display, const std::string& project) {
    return session::history_entry_to_json(session::HistoryEntry{display, 1, project, "s", false}) + "\n";
  };
  // Each round adds one entry of this project and one of another. The limit of 100 counts only
  // matching entries, so the read goes back to "mine 50", past the bad lines put in after round
  // 75.
  for (int i = 0; i < 150; ++i) {
    text += line("mine " + std::to_string(i), "/proj");
    text += line("theirs " + std::to_string(i), "/other");
    if (i == 75) text += "\xff\xfe not utf-8\n{not json}\n\n";
  }
  tevra::testing::write_file(env.file(), text);
  const auto entries = read_prompt_history(env.file(), "/proj");
  // An assertion that stops the test, since front and back need a list with entries.
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries.front().display, "mine 149") << "newest first";
  EXPECT_EQ(entries.back().display, "mine 50") << "an invalid middle line hides nothing newer";
  for (const auto& e : entries) EXPECT_EQ(e.project, "/proj");
  async::CancelToken cancelled;
  cancelled.cancel();
  EXPECT_TRUE(read_prompt_history(env.file(), "/proj", 100, &cancelled).empty()) << "a cancelled read stops";
  // A file whose first line is an entry, without a final line feed.
  tevra::testing::write_file(
      env.file(), line("first", "/proj") + line("last", "/proj").substr(0, line("last", "/proj").size() - 1));
  const auto two = read_prompt_history(env.file(), "/proj");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].display, "last");
  EXPECT_EQ(two[1].display, "first");
}

TEST(History, WithdrawTakesOnlyTheSameLastLine) {
  Dispatch d;
  const session::HistoryEntry mine = append_prompt_history(d.h.app, "mine", false);
  const session::HistoryEntry other{"other window", 5, d.h.app.history_project, "s2", false};
  // Written straight to the file, as a second window would do it, so this app's list does not know
  // the entry.
  ASSERT_TRUE(session::history_append(d.history.file(), other));
  withdraw_prompt_history(d.h.app, mine);
  EXPECT_TRUE(d.h.app.history.empty()) << "the list drops it";
  EXPECT_NE(tevra::testing::read_file(d.history.file()).find("other window"), std::string::npos)
      << "another window's newer line stays";
  // The withdrawn line is no longer the last one, so it stays in the file although the list has
  // dropped it.
  EXPECT_NE(tevra::testing::read_file(d.history.file()).find("\"mine\""), std::string::npos);
  // Its own last line goes, even with blank lines after it.
  const session::HistoryEntry again = append_prompt_history(d.h.app, "again", false);
  { std::ofstream(d.history.file(), std::ios::app) << "\n\n"; }
  EXPECT_EQ(withdraw_history_line(d.history.file(), again), true);
  const std::string text = tevra::testing::read_file(d.history.file());
  EXPECT_EQ(text.find("again"), std::string::npos);
  // The file must still end in a line feed, or the next appended entry would join the line before
  // it.
  EXPECT_TRUE(text.ends_with("\n")) << text;
  EXPECT_EQ(withdraw_history_line(d.history.dir / "missing.jsonl", again), false);
}

}  // namespace
}  // namespace tevra::tui::app
