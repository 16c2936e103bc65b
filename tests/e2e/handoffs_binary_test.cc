// The hand-offs as a user meets them: the real pavix on a pseudo-terminal read through a
// terminal emulator, against the scripted model server, in a temporary home, with stand-ins for
// the editor, the clipboard programs and the desktop's opener on PATH. Ctrl+G, Alt+Y, Ctrl+V, the
// memory picker's rows, the mouse selection and wheel, and Ctrl+B. Every wait is bounded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/base64.h"
#include "tests/e2e/pty_app.h"
#include "tests/support/testing/testing.h"
#include "tests/support/testing/zombies.h"

namespace tevra::tui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::tevra::testing::PtyTerminal;
using ::tevra::testing::read_file;
using ::tevra::testing::text_answer;
using ::tevra::testing::zombie_children_of;

// An SGR mouse report: `button` 0 left, 64/65 wheel up/down; columns and rows zero-based.
std::string sgr_mouse(int button, int column, int row, bool press) {
  return "\x1b[<" + std::to_string(button) + ";" + std::to_string(column + 1) + ";" + std::to_string(row + 1) +
         (press ? "M" : "m");
}

class HandoffsBinary : public ::tevra::testing::PtyApp {
 protected:
  void SetUp() override {
    PtyApp::SetUp();
    bin_ = root_ / "bin";
    log_ = root_ / "log";
    tmp_ = root_ / "tmp";
    for (const auto& d : {bin_, log_, tmp_}) fs::create_directories(d);
    const fs::path helpers = ::tevra::testing::source_path("tests/support/fake_helpers");
    fs::create_symlink(helpers / "clipboard_helper", bin_ / "wl-copy");
    fs::create_symlink(helpers / "clipboard_helper", bin_ / "xclip");
    fs::create_symlink(helpers / "xdg-open", bin_ / "xdg-open");
    write_config();
  }

  // Pavix with the stand-ins first on PATH, the editor stand-in as VISUAL, and a private TMPDIR.
  std::unique_ptr<PtyTerminal> start_app(bool fullscreen, std::vector<std::string> extra = {}, std::string args = {}) {
    std::vector<std::string> env = {
        "TMPDIR=" + tmp_.string(), "PATH=" + bin_.string() + ":/usr/bin:/bin", "FAKE_HELPER_LOG=" + log_.string(),
        "VISUAL=" + (::tevra::testing::source_path("tests/support/fake_helpers") / "fake-editor").string()};
    env.insert(env.end(), extra.begin(), extra.end());
    return started({.fullscreen = fullscreen, .env = env, .args = std::move(args)});
  }
  bool wait_for_file(PtyTerminal& t, const fs::path& p) {
    return t.wait_until([&] { return fs::exists(p); }, kWait);
  }
  // Clears the composer first: some cases leave text in it.
  static void quit(PtyTerminal& t) { PtyApp::quit(t, "\x15/exit\r"); }

  fs::path bin_, log_, tmp_;
};

TEST_F(HandoffsBinary, CtrlGEditsTheComposerInTheForegroundAndLeavesTheModesAlone) {
  struct Case {
    bool fullscreen;
    bool raw_left_on;
    bool editor_alt_screen = false;
  };
  for (const Case& c : {Case{true, false}, Case{true, true}, Case{false, true}, Case{true, false, true}}) {
    SCOPED_TRACE(std::string(c.fullscreen ? "full screen, " : "inline, ") +
                 (c.raw_left_on ? "editor dies in raw mode" : "editor ends cleanly") +
                 (c.editor_alt_screen ? ", on the alternate screen" : ""));
    fs::remove_all(log_);
    fs::create_directories(log_);
    auto t = start_app(c.fullscreen, {"FAKE_EDITOR_RAW=" + std::string(c.raw_left_on ? "1" : "0"),
                                      "FAKE_EDITOR_ALT=" + std::string(c.editor_alt_screen ? "1" : "0")});
    type(*t, "draft words");
    ASSERT_TRUE(t->wait_for("draft words", kWait)) << t->screen_text();
    type(*t, "\x07");  // Ctrl+G
    ASSERT_TRUE(t->wait_for_raw("ready", kWait)) << t->screen_text();
    type(*t, "from the editor\r");
    ASSERT_TRUE(wait_for_file(*t, log_ / "editor.report")) << t->screen_text();
    // The editor's own echo shows the line too: the composer has it once the draft is gone.
    ASSERT_TRUE(
        t->wait_until([&] { return screen_has(*t, "from the editor") && !screen_has(*t, "draft words"); }, kWait))
        << t->screen_text();

    std::istringstream report(read_file(log_ / "editor.report"));
    long pgrp = 0, tpgid = 0;
    std::string mode;
    report >> pgrp >> tpgid >> mode;
    EXPECT_EQ(pgrp, tpgid) << "the editor is the terminal's foreground group";
    EXPECT_NE(pgrp, t->pid()) << "in a group of its own";
    EXPECT_EQ(mode, "600");
    const std::string stty = read_file(log_ / "editor.stty");
    EXPECT_NE(stty.find(" icanon"), std::string::npos) << stty;
    EXPECT_EQ(stty.find("-icanon"), std::string::npos) << stty;
    EXPECT_NE(stty.find(" echo "), std::string::npos) << stty;
    for (const auto& e : fs::directory_iterator(tmp_))
      EXPECT_NE(e.path().filename().string().rfind("tevra-edit-", 0), 0u) << "the edit file is gone: " << e.path();

    // Still answering keys afterwards, in raw mode again.
    type(*t, " and more");
    ASSERT_TRUE(t->wait_for("from the editor and more", kWait)) << t->screen_text();
    EXPECT_EQ(t->alt_screen(), c.fullscreen) << "the frame is drawn on the screen it had before the editor";
    quit(*t);
    EXPECT_TRUE(PtyTerminal::same_modes(t->modes_before(), t->modes_now())) << "the pty's modes are as before";
  }
}

TEST_F(HandoffsBinary, ClipboardKeysAndTheMemoryPicker) {
  script(json::array({text_answer("aé!")}));
  auto t = start_app(true);
  type(*t, "say it\r");
  ASSERT_TRUE(t->wait_for("aé!", kWait)) << t->screen_text();
  // Alt+Y copies the last finished answer: the text can be on screen a moment before its turn has
  // ended, so the key is pressed again until the copy is reported (bounded by kWait).
  const auto give_up = std::chrono::steady_clock::now() + kWait;
  bool copied = false;
  while (!copied && std::chrono::steady_clock::now() < give_up) {
    type(*t, "\x1by");  // Alt+Y
    copied = t->wait_for("copied 3 chars to clipboard", std::chrono::seconds(1));
  }
  ASSERT_TRUE(copied) << t->screen_text();
  EXPECT_NE(t->raw().find("\x1b]52;c;" + base::base64_encode("aé!") + "\x1b\\"), std::string::npos);
  type(*t, "\x16");  // Ctrl+V
  ASSERT_TRUE(t->wait_for("No image found in clipboard", kWait)) << t->screen_text();

  // The user's memory file: created, edited.
  type(*t, "/memory\r");
  ASSERT_TRUE(t->wait_for("Memory", kWait)) << t->screen_text();
  type(*t, "1\r");
  ASSERT_TRUE(t->wait_for_raw("ready", kWait)) << t->screen_text();
  type(*t, "remember this\r");
  const fs::path user_memory = home_ / ".pavix" / "AGENTS.md";
  ASSERT_TRUE(t->wait_for("✎ edited " + user_memory.string(), kWait)) << t->screen_text();
  EXPECT_EQ(read_file(user_memory), "remember this\n");

  // The memory folder: created and handed to the opener.
  type(*t, "/memory\r");
  ASSERT_TRUE(t->wait_for("Memory", kWait)) << t->screen_text();
  type(*t, "3\r");
  const fs::path folder = work_ / ".pavix" / "memory";
  ASSERT_TRUE(t->wait_for("⬚ opened " + folder.string(), kWait)) << t->screen_text();
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(read_file(log_ / "xdg-open.args"), folder.string() + "\n");
  quit(*t);
}

TEST_F(HandoffsBinary, MouseSelectionCopiesAndTheWheelScrolls) {
  std::string lines = "see src/main.txt:42 now\n\n";
  for (int i = 1; i <= 80; ++i) lines += "row " + std::to_string(i) + "\n\n";
  script(json::array({text_answer(lines)}));
  auto t = start_app(true);
  type(*t, "show\r");
  ASSERT_TRUE(t->wait_for("row 80", kWait)) << t->screen_text();

  auto double_click = [&](std::string_view text) {
    auto at = find_on_screen(*t, text);
    if (!at) return false;
    const int x = at->first + 2, y = at->second;
    type(*t,
         sgr_mouse(0, x, y, true) + sgr_mouse(0, x, y, false) + sgr_mouse(0, x, y, true) + sgr_mouse(0, x, y, false));
    return true;
  };
  // The path is scrolled away: the wheel brings it back, five notches at a time.
  auto bottom_row_number = [&]() {
    int last = 0;
    for (int y = 0; y < t->rows(); ++y) {
      const std::string row = t->row_text(y);
      const auto at = row.find("row ");
      if (at != std::string::npos) last = std::atoi(row.c_str() + at + 4);
    }
    return last;
  };
  const int before = bottom_row_number();
  ASSERT_GT(before, 0) << t->screen_text();
  std::string notches;
  for (int i = 0; i < 5; ++i) notches += sgr_mouse(64, 10, 5, true);
  type(*t, notches);
  // Each answer row takes two screen rows (a blank line between): 15 rows are 7 or 8 of them.
  ASSERT_TRUE(t->wait_until([&] { return before - bottom_row_number() >= 7; }, kWait)) << t->screen_text();
  t->pump(300ms);
  const int moved = before - bottom_row_number();
  EXPECT_TRUE(moved == 7 || moved == 8) << moved << "\n" << t->screen_text();
  for (int i = 0; i < 100 && !find_on_screen(*t, "src/main.txt:42"); ++i) type(*t, sgr_mouse(64, 10, 5, true));
  ASSERT_TRUE(find_on_screen(*t, "src/main.txt:42")) << t->screen_text();

  ASSERT_TRUE(double_click("src/main.txt:42")) << t->screen_text();
  ASSERT_TRUE(wait_for_file(*t, log_ / "wl-copy.input")) << t->screen_text();
  EXPECT_EQ(read_file(log_ / "wl-copy.input"), "src/main.txt:42");
  EXPECT_NE(t->raw().find("\x1b]52;c;" + base::base64_encode("src/main.txt:42") + "\x07"), std::string::npos);

  // Without wl-copy, xclip gets the text and its arguments.
  fs::remove(bin_ / "wl-copy");
  t->pump(700ms);  // past the multi-click window: a new double click, not a third click
  ASSERT_TRUE(double_click("src/main.txt:42")) << t->screen_text();
  ASSERT_TRUE(wait_for_file(*t, log_ / "xclip.input")) << t->screen_text();
  EXPECT_EQ(read_file(log_ / "xclip.input"), "src/main.txt:42");
  EXPECT_EQ(read_file(log_ / "xclip.args"), "-selection\nclipboard\n");

  type(*t, "still here");
  ASSERT_TRUE(t->wait_for("still here", kWait)) << t->screen_text();
  EXPECT_EQ(zombie_children_of(t->pid()), 0);
  quit(*t);
}

TEST_F(HandoffsBinary, AClipboardProgramThatNeverReadsLeavesTheUiAnswering) {
  std::string lines;
  for (int i = 1; i <= 30; ++i) lines += std::string(90, static_cast<char>('a' + i % 26)) + "\n";
  script(json::array({text_answer(lines)}));
  auto t = start_app(true, {"FAKE_CLIPBOARD_NO_READ=1", "FAKE_CLIPBOARD_LINGER=60"});
  type(*t, "fill\r");
  ASSERT_TRUE(t->wait_for(std::string(90, 'e'), kWait)) << t->screen_text();
  // A drag over the whole screen, three times.
  for (int i = 0; i < 3; ++i) {
    type(*t, sgr_mouse(0, 0, 0, true) + sgr_mouse(32, 99, 30, true) + sgr_mouse(0, 99, 30, false));
  }
  ASSERT_TRUE(wait_for_file(*t, log_ / "wl-copy.args")) << t->screen_text();
  type(*t, "keys still work");
  ASSERT_TRUE(t->wait_for("keys still work", kWait)) << t->screen_text();
  quit(*t);
}

TEST_F(HandoffsBinary, CtrlBMovesTheTurnToTheBackgroundAndSendsTheQueuedPrompt) {
  json held = text_answer("never shown");
  held["match"] = "first task";
  held["stall_before_first_event_ms"] = 20000;
  json sibling = text_answer("sibling finished");
  sibling["match"] = "first task";
  json second = text_answer("second answer");
  second["match"] = "second task";
  // The second prompt's request holds the first turn too, so its answer comes before the
  // sibling's: whichever request comes first, each takes its own.
  script(json::array({held, second, sibling}));
  auto t = start_app(true);
  type(*t, "first task\r");
  ASSERT_TRUE(server_.wait_for_requests(1, kWait));
  type(*t, "second task\r");
  type(*t, "\x02");  // Ctrl+B
  ASSERT_TRUE(t->wait_for("running in background: first task", kWait)) << t->screen_text();
  ASSERT_TRUE(t->wait_for("second answer", kWait)) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "[bg:")) << t->screen_text();

  const fs::path bg = home_ / "bg";
  ASSERT_TRUE(fs::is_directory(bg));
  std::vector<fs::path> tasks;
  for (const auto& e : fs::directory_iterator(bg)) tasks.push_back(e.path());
  ASSERT_EQ(tasks.size(), 1u);
  const json meta = json::parse(read_file(tasks[0] / "meta.json"));
  EXPECT_EQ(meta["source"], "ctrl_b");
  EXPECT_EQ(meta["label"], "first task");
  EXPECT_EQ(meta["mode"], "sibling_agent");
  EXPECT_EQ(t->row_text(0).find("never shown"), std::string::npos);

  bool recorded = false;
  for (const auto& e : fs::recursive_directory_iterator(home_)) {
    if (e.path().extension() != ".jsonl") continue;
    const std::string log = read_file(e.path());
    if (log.find("\"background_dispatched\"") != std::string::npos &&
        log.find(tasks[0].filename().string()) != std::string::npos)
      recorded = true;
  }
  EXPECT_TRUE(recorded) << "the session log records the dispatch";
  quit(*t);
}

// Whether a row of the screen holds `s` alone (blanks and the box's borders aside).
bool row_trimmed(const PtyTerminal& t, std::string_view s) {
  for (int y = 0; y < t.rows(); ++y) {
    std::string row = t.row_text(y);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    const std::size_t at = row.find_first_not_of(' ');
    if (at != std::string::npos && std::string_view(row).substr(at) == s) return true;
  }
  return false;
}

// The requests the model server got whose text holds `s`, as JSON text.
std::vector<std::string> requests_with(const std::vector<json>& requests, std::string_view s) {
  std::vector<std::string> out;
  for (const json& r : requests) {
    std::string text = r.dump();
    if (text.find(s) != std::string::npos) out.push_back(std::move(text));
  }
  return out;
}

// Ctrl+B while a command runs: the command is stopped once, never started again, and the
// background agent's conversation holds it, marked interrupted with what it printed. The cell says
// what became of it, and does not stay "running" for good.
TEST_F(HandoffsBinary, CtrlBRunsNothingTwiceAndHandsOverTheInterruptedCall) {
  write_config("[discovery]\nalways_on = [\"run_bash\"]\n");
  for (bool fullscreen : {true, false}) {
    SCOPED_TRACE(fullscreen ? "full screen" : "inline");
    const fs::path counter = work_ / "counter.txt";
    std::error_code ec;
    fs::remove(counter, ec);
    const std::string command =
        "echo first-output-line; echo started >> counter.txt; sleep 30; echo finished >> counter.txt";
    json call = {
        {"match", "count task"},
        {"blocks",
         json::array({{{"type", "tool_use"}, {"id", "b1"}, {"name", "run_bash"}, {"input", {{"command", command}}}}})}};
    json sibling = text_answer("sibling carried on");
    sibling["match"] = "you carry on with it there";
    script(json::array({call, sibling, {{"text", "after"}, {"repeat", true}}}));
    // The command stays in the foreground however long the machine takes.
    auto t = start_app(fullscreen, {"TEVRA_BASH_BLOCKING_BUDGET_MS=600000"}, "--yolo");
    const std::size_t earlier = requests().size();
    const auto handed_over = [&] {
      std::vector<json> own = requests();
      own.erase(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(earlier));
      return requests_with(own, "you carry on with it there");
    };
    type(*t, "count task\r");
    ASSERT_TRUE(t->wait_until([&] { return read_file(counter) == "started\n"; }, kWait)) << t->screen_text();
    // Full screen shows the running command's output: once its first line is there, it goes to
    // the background agent too. (Inline, the running group is not drawn until it ends.)
    if (fullscreen) {
      ASSERT_TRUE(t->wait_until([&] { return row_trimmed(*t, "first-output-line"); }, kWait)) << t->screen_text();
    }
    type(*t, "\x02");  // Ctrl+B
    ASSERT_TRUE(t->wait_for("running in background: count task", kWait)) << t->screen_text();
    ASSERT_TRUE(t->wait_for("interrupted · handed to the background agent", kWait)) << t->screen_text();
    ASSERT_TRUE(t->wait_until([&] { return !handed_over().empty(); }, kWait)) << t->screen_text();
    const std::vector<std::string> handed = handed_over();
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_NE(handed[0].find("count task"), std::string::npos) << handed[0];
    EXPECT_NE(handed[0].find("interrupted: the user moved this turn to the background"), std::string::npos)
        << handed[0];
    if (fullscreen) {
      EXPECT_NE(handed[0].find("What it printed before it was stopped:\\nfirst-output-line"), std::string::npos)
          << handed[0];
    }
    EXPECT_FALSE(screen_has(*t, "⎿ running")) << t->screen_text();
    // The command ran once and was stopped: nothing started it again.
    EXPECT_EQ(read_file(counter), "started\n");
    type(*t, "next one\r");
    ASSERT_TRUE(t->wait_for("after", kWait)) << t->screen_text();
    EXPECT_EQ(read_file(counter), "started\n");
    quit(*t);
  }
}

// Ctrl+B while the second of two commands runs: the group says one call was handed over, not
// both (the first had finished). The background agent that goes on with the turn, taken off the
// panel by a second Ctrl+B, still says when it ends.
TEST_F(HandoffsBinary, CtrlBSaysWhichCallsItHandedOverAndADetachedAgentStillEnds) {
  write_config("[discovery]\nalways_on = [\"run_bash\"]\n");
  json calls = {
      {"match", "two commands"},
      {"blocks",
       json::array(
           {{{"type", "tool_use"}, {"id", "c1"}, {"name", "run_bash"}, {"input", {{"command", "echo first-done"}}}},
            {{"type", "tool_use"},
             {"id", "c2"},
             {"name", "run_bash"},
             {"input", {{"command", "touch second-started; sleep 30"}}}}})}};
  json sibling = text_answer("sibling carried on", 8, 400);
  sibling["match"] = "you carry on with it there";
  script(json::array({calls, sibling, {{"text", "after"}, {"repeat", true}}}));
  auto t = start_app(true, {"TEVRA_BASH_BLOCKING_BUDGET_MS=600000"}, "--yolo");
  type(*t, "two commands\r");
  ASSERT_TRUE(wait_for_file(*t, work_ / "second-started")) << t->screen_text();
  type(*t, "\x02");  // Ctrl+B
  ASSERT_TRUE(t->wait_for("running in background: two commands", kWait)) << t->screen_text();
  ASSERT_TRUE(t->wait_for("2 commands · 1 interrupted · handed to the background agent", kWait)) << t->screen_text();
  // The background agent shows on the panel while it answers; Ctrl+B takes it off.
  ASSERT_TRUE(t->wait_until([&] { return !requests_with(requests(), "you carry on with it there").empty(); }, kWait))
      << t->screen_text();
  type(*t, "\x02");  // Ctrl+B
  ASSERT_TRUE(t->wait_for("moved to background", kWait)) << t->screen_text();
  ASSERT_TRUE(t->wait_for("completed ·", kWait)) << t->screen_text();
  quit(*t);
}

// Ctrl+B after a call finished, while the next answer streams: the background agent's
// conversation holds the finished call with its result, so it is not run again from the prompt.
TEST_F(HandoffsBinary, CtrlBHandsOverTheCallsThatFinished) {
  write_config("[discovery]\nalways_on = [\"run_bash\"]\n");
  const fs::path counter = work_ / "counter.txt";
  json call = {
      {"match", "count task"},
      {"blocks", json::array({{{"type", "tool_use"},
                               {"id", "c1"},
                               {"name", "run_bash"},
                               {"input", {{"command", "echo once >> counter.txt; echo call-result-text"}}}}})}};
  json slow = text_answer("never shown", 1);
  slow["stall_before_first_event_ms"] = 20000;
  json sibling = text_answer("sibling carried on");
  sibling["match"] = "you carry on with it there";
  script(json::array({call, slow, sibling}));
  auto t = start_app(true, {}, "--yolo");
  type(*t, "count task\r");
  ASSERT_TRUE(server_.wait_for_requests(2, kWait)) << t->screen_text();
  ASSERT_EQ(read_file(counter), "once\n");
  type(*t, "\x02");  // Ctrl+B
  ASSERT_TRUE(t->wait_for("running in background: count task", kWait)) << t->screen_text();
  ASSERT_TRUE(t->wait_until([&] { return !requests_with(requests(), "you carry on with it there").empty(); }, kWait));
  const std::string handed = requests_with(requests(), "you carry on with it there").front();
  EXPECT_NE(handed.find("call-result-text"), std::string::npos) << handed;
  EXPECT_EQ(handed.find("interrupted: the user moved"), std::string::npos) << "no call was running" << handed;
  EXPECT_EQ(read_file(counter), "once\n");
  quit(*t);
}

}  // namespace
}  // namespace tevra::tui
