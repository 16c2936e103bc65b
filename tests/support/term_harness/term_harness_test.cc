// End-to-end checks of the terminal toolkit on a real pty: the driver program runs under the
// harness's emulator (and a few smoke runs under tmux).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/term_harness/term_harness.h"
#include "tests/support/testing/paths.h"

namespace tevra::testing {
namespace {

using namespace std::chrono_literals;

// The driver program the harness runs, built beside this test.
const std::string& term_driver() {
  // A function-local static builds the path once, on the first call, and the returned reference
  // stays valid for the rest of the run.
  static const std::string bin = build_path("tests/support/term_harness/pavix_term_driver");
  return bin;
}

// An escape sequence ended by BEL, which leaves no text on the screen. The tests therefore look
// for it in the raw bytes with wait_for_raw, not with wait_for.
constexpr const char* kReady = "\x1b]777;driver-ready\x07";

// Call this from a running test body: current_test_info() is null outside one. The process id and
// the test name together keep test processes that run at the same time out of each other's files.
// The caller removes the directory.
std::filesystem::path temp_dir() {
  const auto base = std::filesystem::temp_directory_path() /
                    ("pavix-term-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(base);
  return base;
}

// A file that cannot be opened gives an empty string, just as an empty file does, so callers
// notice a missing log when a later search in the text fails.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> driver_argv(std::vector<std::string> extra) {
  std::vector<std::string> argv = {term_driver()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// All "line N" numbers found in the scrollback and then on the screen, in order.
std::vector<int> line_numbers(const PtyTerminal& t) {
  std::vector<int> out;
  auto take = [&](const std::string& row) {
    if (!row.starts_with("line ") || row.size() == 5) return;
    for (std::size_t i = 5; i < row.size(); ++i)
      if (row[i] < '0' || row[i] > '9') return;
    out.push_back(std::stoi(row.substr(5)));
  };
  // Scrollback comes first because its rows left the top of the screen earlier. A line present in
  // both places is counted twice, so a duplicate shows up in the caller's comparison.
  for (const auto& row : t.scrollback()) take(row);
  for (int y = 0; y < t.rows(); ++y) take(t.row_text(y));
  return out;
}

TEST(TermHarness, InsertedLinesReadInOrderAboveAnIntactInlineViewport) {
  struct Case {
    const char* name;
    std::uint16_t rows;
    const char* height;
    const char* pre_lines;
    const char* batch;
    // The screen row, counted from 0, where the viewport must start: 24 rows less a height of 16
    // gives 8, and 24 less 6 gives 18. A height of 16 on a 10-row screen is cut to the screen, so
    // it starts at 0.
    int viewport_top;
  };
  const Case cases[] = {
      // The cursor really on row 20 of 24: the viewport makes room by scrolling and ends at the
      // bottom, 8 rows above it.
      {"cursor on row 20, one batch", 24, "16", "20", "0", 8},
      {"cursor on row 20, batches of 7", 24, "16", "20", "7", 8},
      {"cursor on row 20, one by one", 24, "16", "20", "1", 8},
      // Room below the viewport first (cursor on row 2), then scrolling above it.
      {"room below first", 24, "6", "2", "0", 18},
      // A viewport as tall as the screen: each line goes through the top row.
      {"viewport fills the screen", 10, "16", "0", "3", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtyTerminal t;
    ASSERT_TRUE(t.start({driver_argv({"--pre-lines", c.pre_lines, "--height", c.height, "--insert", "100", "--batch",
                                      c.batch, "--wait-signal"}),
                         80,
                         c.rows,
                         {}}))
        << t.error();
    ASSERT_TRUE(t.wait_for_raw(kReady, 10s));
    // Keeps reading briefly after the marker, so that output arriving just behind it is on the
    // emulated screen before the checks look.
    t.pump(50ms);
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) expected[static_cast<std::size_t>(i)] = i + 1;
    EXPECT_EQ(line_numbers(t), expected) << t.screen_text();
    // The height really shown, not the one asked for: the last case asks for 16 rows and gets 10.
    const int height = c.rows - c.viewport_top;
    for (int y = 0; y < height; ++y) {
      // The row must equal "vp N" or go on with a space. A plain prefix test would accept "vp 10"
      // where "vp 1" is expected.
      const std::string row = t.row_text(c.viewport_top + y), want = "vp " + std::to_string(y);
      EXPECT_TRUE(row == want || row.starts_with(want + " ")) << row;
    }
    EXPECT_NE(t.row_text(c.viewport_top).find("inline"), std::string::npos);
    // Lines printed before start-up stay above the inserted ones.
    if (std::string(c.pre_lines) != "0") {
      ASSERT_FALSE(t.scrollback().empty());
      EXPECT_EQ(t.scrollback().front(), "pre 1");
    }
    // The driver was started with --wait-signal and stays up until this signal. Waiting for its
    // exit finishes one case before the next terminal starts.
    t.kill_program(SIGTERM);
    ASSERT_TRUE(t.wait_exit(5s).has_value());
  }
}

TEST(TermHarness, DroppedCursorRepliesRetryTwiceThenFallBackToFullScreen) {
  const auto dir = temp_dir();
  const auto log = dir / "debug.log";
  PtyTerminal t;
  // Must come before start(), because the driver asks for the cursor position while it sets up its
  // inline viewport.
  t.set_answer_cursor_queries(false);
  ASSERT_TRUE(t.start({driver_argv({"--log", log.string(), "--wait-signal"}), 80, 24, {}})) << t.error();
  // Three attempts of about one second each, 150 ms apart.
  ASSERT_TRUE(t.wait_for_raw(kReady, 15s));
  // The first attempt and two retries each send one query.
  EXPECT_EQ(t.dropped_cursor_queries(), 3);
  t.pump(50ms);
  EXPECT_NE(t.row_text(0).find("vp 0 fullscreen"), std::string::npos) << t.screen_text();
  EXPECT_NE(t.row_text(23).find("vp 23"), std::string::npos);
  t.kill_program(SIGTERM);
  ASSERT_TRUE(t.wait_exit(5s).has_value());

  // Read after the driver has exited, so that nothing more can be added to the log while it is
  // checked.
  const std::string text = read_file(log);
  const std::string retry =
      "DEBUG tevra_ui::tui::ui: ui: inline terminal init hit cursor-position timeout; retrying attempt=";
  std::vector<std::string> attempts;
  // Collects the single character after each "attempt=". Searching again from p + 1 steps past the
  // match just found. The list must be 1 then 2, because the third timeout leads to the fallback
  // message and not to another retry.
  for (auto p = text.find(retry); p != std::string::npos; p = text.find(retry, p + 1))
    attempts.push_back(text.substr(p + retry.size(), 1));
  EXPECT_EQ(attempts, (std::vector<std::string>{"1", "2"})) << text;
  const std::string fallback = "ui: falling back to fullscreen viewport after inline cursor-position timeout";
  const auto first = text.find(fallback);
  ASSERT_NE(first, std::string::npos) << text;
  // A second search from just past the first match shows that the fallback was logged once.
  EXPECT_EQ(text.find(fallback, first + 1), std::string::npos);
  // Falling back never entered the alternate screen, so teardown does not leave it.
  EXPECT_EQ(t.raw().find("\x1b[?1049l"), std::string::npos);
  std::filesystem::remove_all(dir);
}

// Checks the terminal's state twice, while the driver runs and after it ends. The first round
// proves that the modes really were changed, without which finding them restored at the end would
// show nothing.
TEST(TermHarness, SignalsAndCrashesRestoreTheTerminal) {
  struct Case {
    const char* name;
    bool fullscreen;
    int signo;  // sent by the test; 0 when the driver crashes on its own
  };
  const Case cases[] = {
      {"inline SIGTERM", false, SIGTERM},  {"inline SIGHUP", false, SIGHUP}, {"fullscreen SIGTERM", true, SIGTERM},
      {"fullscreen SIGHUP", true, SIGHUP}, {"inline crash", false, 0},       {"fullscreen crash", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra = {"--pre-lines", "3"};
    if (c.fullscreen) extra.push_back("--fullscreen");
    // A crashing driver still reaches the ready marker and waits for input. The "x" sent below
    // sets off the crash, so the checks in between see a live UI.
    extra.push_back(c.signo == 0 ? "--crash" : "--wait-signal");
    PtyTerminal t;
    ASSERT_TRUE(t.start({driver_argv(extra), 80, 24, {}})) << t.error();
    ASSERT_TRUE(t.wait_for_raw(kReady, 10s));
    EXPECT_FALSE(PtyTerminal::same_modes(t.modes_now(), t.modes_before()));
    EXPECT_TRUE(t.bracketed_paste_on());
    // Depth 1 here and 0 after the exit mean that the keyboard flags were pushed once and popped
    // again.
    EXPECT_EQ(t.keyboard_flag_depth(), 1);
    EXPECT_EQ(t.alt_screen(), c.fullscreen);
    EXPECT_EQ(t.mouse_reporting(), c.fullscreen);
    if (c.signo != 0)
      t.kill_program(c.signo);
    else
      t.send("x");
    auto status = t.wait_exit(5s);
    ASSERT_TRUE(status.has_value());
    if (c.signo == 0) {
      // An ASSERT, because WTERMSIG has a meaning only for a process ended by a signal. The crash
      // must still end the driver with SIGSEGV after the terminal is restored, so its parent sees
      // the true cause.
      ASSERT_TRUE(WIFSIGNALED(*status));
      EXPECT_EQ(WTERMSIG(*status), SIGSEGV);
    } else {
      // On SIGTERM or SIGHUP the driver leaves by a normal exit and is not killed by the signal.
      // The exit code is left open.
      EXPECT_TRUE(WIFEXITED(*status));
    }
    EXPECT_TRUE(PtyTerminal::same_modes(t.modes_now(), t.modes_before()));
    EXPECT_FALSE(t.bracketed_paste_on());
    EXPECT_FALSE(t.mouse_reporting());
    EXPECT_EQ(t.keyboard_flag_depth(), 0);
    EXPECT_TRUE(t.cursor_visible());
    EXPECT_FALSE(t.alt_screen());
    // An inline run shares the main screen with earlier output, so the first line printed before
    // start-up must still be on the top row.
    if (!c.fullscreen) {
      EXPECT_EQ(t.raw().find("\x1b[?1049l"), std::string::npos);
      EXPECT_EQ(t.row_text(0), "pre 1");
    }
  }
}

TEST(TermHarness, ACharacterSplitBetweenReadsShowsWhole) {
  // The octal escapes spell the bytes E5 8F and then 96. The pause of 0.3 s separates the two
  // writes so that the emulator has to keep an unfinished character between reads, and the last
  // sleep keeps the program alive while the test looks.
  PtyTerminal t;
  // The program writes the first two bytes of 取 and, a moment later, its last byte.
  ASSERT_TRUE(t.start({{"/bin/sh", "-c", "printf 'a\\345\\217'; sleep 0.3; printf '\\226z'; sleep 5"}, 20, 3, {}}))
      << t.error();
  ASSERT_TRUE(t.wait_for("a取z", std::chrono::seconds(10))) << t.screen_text();
}

// The emulator shows emoji clusters as terminals that draw by cluster do: a flag, a skin-toned
// emoji, a ZWJ family and an emoji with VS16 one glyph two columns wide, VS15 one column, a
// combining mark on its letter; the text after each stands where such a terminal puts it.
TEST(TermHarness, EmojiClustersTakeTheColumnsOfAClusteringTerminal) {
  PtyTerminal t;
  // The text goes to the shell inside single quotes, so it must not contain one. printf '%s' adds
  // no newline, which leaves the cursor right behind END for the last check.
  const std::string line = "|🇨🇳|👍🏽|👨‍👩‍👧|❤️|⌚︎|e\u0301|#️⃣|END";
  ASSERT_TRUE(t.start({{"/bin/sh", "-c", "printf '%s' '" + line + "'; sleep 5"}, 40, 3, {}})) << t.error();
  ASSERT_TRUE(t.wait_for("END", std::chrono::seconds(10))) << t.screen_text();
  EXPECT_EQ(t.row_text(0), line);
  struct Cell {
    int x;
    std::string text;
    int width;
  };
  // Each column is the one before plus its width: the flag at 1 is two wide, so the next bar
  // stands at 3, and the one-column ⌚︎ at 13 puts its bar at 14.
  const Cell cells[] = {
      {1, "🇨🇳", 2},       {3, "|", 1},       {4, "👍🏽", 2}, {6, "|", 1},       {7, "👨‍👩‍👧", 2},
      {9, "|", 1},        {10, "❤️", 2}, {12, "|", 1},       {13, "⌚︎", 1}, {14, "|", 1},
      {15, "e\u0301", 1}, {16, "|", 1},      {17, "#️⃣", 2}, {19, "|", 1}};
  for (const Cell& c : cells) {
    EXPECT_EQ(t.cell(0, c.x).text, c.text) << "column " << c.x;
    EXPECT_EQ(t.cell(0, c.x).width, c.width) << "column " << c.x;
  }
  // Row 0, column 23: the last bar is at 19 and END fills 20 to 22.
  EXPECT_EQ(t.cursor(), std::make_pair(0, 23));
}

TEST(TermHarness, KeysPastesAndResizesReachTheEventStream) {
  PtyTerminal t;
  ASSERT_TRUE(t.start({driver_argv({"--keys", "--height", "4"}), 60, 12, {}})) << t.error();
  ASSERT_TRUE(t.wait_for_raw(kReady, 10s));
  struct Case {
    std::string bytes;
    const char* shown;
  };
  // In the numbered forms the modifier is one more than its bits, so 2 is Shift (1 + 1) and 5 is
  // Ctrl (1 + 4). Before "u" stands the key's code: 13 for Enter, 99 for c. An ESC put before
  // another byte means Alt.
  const Case cases[] = {
      {"\x1b[1;2A", "key: Shift+Up"},   {"\x1b[13;2u", "key: Shift+Enter"}, {"\x1b[99;5u", "key: Ctrl+c"},
      {"\x1b[Z", "key: Shift+BackTab"}, {"\x1b\x7f", "key: Alt+Backspace"}, {"中", "key: 中"},
  };
  for (const Case& c : cases) {
    // Each key is sent after the wait for the one before it, so its name on the screen belongs to
    // this input.
    t.send(c.bytes);
    EXPECT_TRUE(t.wait_for(c.shown, 5s)) << c.shown << "\n" << t.screen_text();
  }
  // A paste must arrive as one event, not as single keys. Its size counts the newline: 5 + 1 + 5 =
  // 11.
  t.send_paste("hello\nworld");
  EXPECT_TRUE(t.wait_for("key: Paste(11)", 5s)) << t.screen_text();
  // ESC also begins longer sequences. Waiting for "key: Esc" before sending more keeps the later
  // "q" from being read together with it as Alt+q.
  t.send("\x1b");
  EXPECT_TRUE(t.wait_for("key: Esc", 5s)) << t.screen_text();
  t.resize(70, 14);
  EXPECT_TRUE(t.wait_for("key: Resize(70x14)", 5s)) << t.screen_text();
  t.send("q");
  auto status = t.wait_exit(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// Runs the same demo with true colour off and on, and checks what the emulator decoded as well as
// the raw escape sequences. The links and the clipboard copy must come out the same in both runs.
TEST(TermHarness, ColourDepthLinksAndClipboardOnTheWire) {
  struct Case {
    const char* truecolor;
    HarnessColor::Kind kind;
  };
  for (const Case& c : {Case{"off", HarnessColor::Kind::kIndexed}, Case{"on", HarnessColor::Kind::kRgb}}) {
    SCOPED_TRACE(c.truecolor);
    PtyTerminal t;
    ASSERT_TRUE(t.start({driver_argv({"--fullscreen", "--demo", "--copy", "héllo", "--wait-signal"}),
                         40,
                         10,
                         {std::string("TEVRA_TRUECOLOR=") + c.truecolor}}))
        << t.error();
    ASSERT_TRUE(t.wait_for_raw(kReady, 10s));
    t.pump(50ms);
    const HarnessCell r = t.cell(1, 0), g = t.cell(1, 1), b = t.cell(1, 2);
    EXPECT_EQ(r.text + g.text + b.text, "RGB");
    EXPECT_EQ(r.fg.kind, c.kind);
    if (c.kind == HarnessColor::Kind::kIndexed) {
      // 196 is full red in the 256-colour cube: 16 + 36 * 5, with green and blue at 0. The values
      // 244 and 245 lie on the grey ramp that starts at 232.
      EXPECT_EQ(r.fg.index, 196);
      EXPECT_EQ(g.fg.index, 244);
      EXPECT_EQ(b.fg.index, 245);
    } else {
      EXPECT_EQ(r.fg.r, 255);
      EXPECT_EQ(b.fg.b, 146);
    }
    // The link wraps from the end of row 2 to row 3: closed at the row end and opened again.
    EXPECT_EQ(t.row_text(2).substr(36), "exam");
    // The screen is 40 columns wide, so "exam" fills columns 36 to 39 and the rest of the word
    // starts the next row.
    EXPECT_EQ(t.row_text(3).substr(0, 7), "plelink");
    const auto links = t.osc_payloads(8);
    std::vector<std::string> opens, closes;
    // A payload of just ";" has neither parameters nor an address and closes a link; anything else
    // opens one.
    for (const auto& p : links) (p == ";" ? closes : opens).push_back(p);
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_TRUE(opens[0].starts_with("id=")) << opens[0];
    EXPECT_TRUE(opens[0].ends_with(";https://example.com/wrapped%20link")) << opens[0];
    // Both openings carry the same id and address, which lets a terminal treat the two pieces as
    // one link.
    EXPECT_EQ(opens[0], opens[1]);
    EXPECT_EQ(closes.size(), 2u);
    // The clipboard copy, Base64 of the UTF-8 text, ended by BEL.
    EXPECT_EQ(t.osc_payloads(52), std::vector<std::string>{"c;aMOpbGxv"});
    // The raw bytes are searched as well because the payload above does not show which terminator
    // ended the sequence.
    EXPECT_NE(t.raw().find("\x1b]52;c;aMOpbGxv\x07"), std::string::npos);
    t.kill_program(SIGTERM);
    ASSERT_TRUE(t.wait_exit(5s).has_value());
  }
}

// The driver starts its full-screen UI, suspends it to run another program on the same terminal
// and takes the terminal back. The raw byte stream shows the order of the mode changes, and the
// emulator's state shows what holds afterwards.
TEST(TermHarness, SuspendHandsACookedTerminalToAnotherProgram) {
  PtyTerminal t;
  ASSERT_TRUE(t.start({driver_argv({"--fullscreen", "--height", "6", "--editor", "--wait-signal"}), 60, 12, {}}))
      << t.error();
  ASSERT_TRUE(t.wait_for_raw("\x1b]777;editor-back\x07", 15s));
  t.pump(50ms);
  // The program saw normal line input; the UI's modes were off meanwhile and are back now.
  const std::string& raw = t.raw();
  // The other program reports its terminal settings in the style of stty, which puts a minus
  // before a setting that is off: "-icanon" would mean that line input was still disabled.
  const auto shown = raw.find("icanon");
  ASSERT_NE(shown, std::string::npos);
  EXPECT_NE(raw[shown - 1], '-');
  const auto editor_at = raw.find("editor-done");
  // Looks backwards from the program's output for the sequence that turns bracketed paste off.
  // When there is none, rfind returns npos, the largest value, and the check fails.
  EXPECT_LT(raw.rfind("\x1b[?2004l", editor_at), editor_at);
  EXPECT_GT(raw.find("\x1b[?2004h", editor_at), editor_at);
  EXPECT_TRUE(t.bracketed_paste_on());
  EXPECT_EQ(t.keyboard_flag_depth(), 1);
  EXPECT_TRUE(t.mouse_reporting());
  EXPECT_TRUE(t.alt_screen());
  EXPECT_FALSE(PtyTerminal::same_modes(t.modes_now(), t.modes_before()));
  EXPECT_NE(t.screen_text().find("vp 0 resumed"), std::string::npos) << t.screen_text();
  t.kill_program(SIGTERM);
  ASSERT_TRUE(t.wait_exit(5s).has_value());
  EXPECT_TRUE(PtyTerminal::same_modes(t.modes_now(), t.modes_before()));
}

// Runs a shell command, returning its standard output.
std::string run(const std::string& cmd) {
  // The result is also empty when popen fails. The exit status is dropped, and standard error is
  // not captured unless the command redirects it.
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(TermTmuxSmoke, DriverDrawsAndReadsKeysUnderTmux) {
  if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  // A socket name of its own gives this process a separate tmux server, so the kill-server at the
  // end does not touch the user's sessions. Reading /dev/null as the configuration keeps the
  // user's settings out.
  const std::string sock = "pavix-term-" + std::to_string(::getpid());
  const std::string tmux = "tmux -L " + sock + " -f /dev/null ";
  run(tmux + "new-session -d -x 80 -y 24 '" + term_driver() + " --pre-lines 2 --height 6 --insert 5 --keys' 2>&1");
  // Prints the pane as text, starting 50 lines back in its history so that lines scrolled off the
  // top are included.
  auto capture = [&] { return run(tmux + "capture-pane -p -S -50 2>/dev/null"); };
  auto wait = [&](const std::string& what) {
    // Up to 100 looks with pauses of 50 ms, about 5 s plus the time the captures take.
    for (int i = 0; i < 100; ++i) {
      if (capture().find(what) != std::string::npos) return true;
      ::usleep(50 * 1000);
    }
    return false;
  };
  EXPECT_TRUE(wait("vp 5")) << capture();
  const std::string screen = capture();
  // One search for all five lines joined by newlines also proves their order and that nothing
  // stands between them.
  EXPECT_NE(screen.find("line 1\nline 2\nline 3\nline 4\nline 5"), std::string::npos) << screen;
  run(tmux + "send-keys a");
  EXPECT_TRUE(wait("key: a")) << capture();
  run(tmux + "send-keys S-Up");
  EXPECT_TRUE(wait("key: Shift+Up")) << capture();
  run(tmux + "send-keys q");
  // After "q" the driver ends and its session with it, so list-panes has nothing to print. The
  // loop gives up after 100 tries, and kill-server then clears away whatever is left.
  for (int i = 0; i < 100 && !run(tmux + "list-panes 2>/dev/null").empty(); ++i) ::usleep(50 * 1000);
  run(tmux + "kill-server 2>/dev/null");
}

// Feeds the driver model text, tool calls, results and a report laced with control sequences. The
// printed rows must hold just the readable remains, and the raw stream must show no clipboard or
// title sequence and no link but the web one.
TEST(TermHarness, HostileTextInAnEventScriptShowsOnlyItsPrintableRest) {
  const auto dir = temp_dir();
  const auto script = dir / "events.jsonl";
  {
    using nlohmann::json;
    // The enclosing block closes the stream, which writes out the buffered text before the driver
    // opens the script.
    std::ofstream out(script);
    // dump() escapes newlines and control characters inside strings, so each event stays on one
    // line of the file.
    auto line = [&](const json& j) { out << j.dump() << "\n"; };
    const std::string esc = "\x1b";
    // Whole sequences vanish, so the first part reads "abc". The bytes C2 9B are one control
    // character, U+009B; it is dropped by itself, along with the backspace, which leaves "q31mz".
    // Some literals are joined with + because a hex escape takes every hex digit that follows:
    // "\x07c" would be read as one number.
    line({{"kind", "token_delta"},
          {"text", "a" + esc + "[2J" + "b" + esc + "]52;c;Zm9v\x07" +
                       "c\n\nsee [safe](https://example.com/safe) and "
                       "[x](file:///etc/passwd)\n\n" +
                       esc + "[H" + esc + "]0;title\x07" + esc + "]2;t2\x07" + esc + "]8;;http://evil.example/\x07" +
                       "q\x08\xc2\x9b" + "31mz"}});
    line({{"kind", "tool_call_start"},
          {"id", "t1"},
          {"name", "run_bash"},
          {"input", {{"command", "echo " + esc + "[2J"}}}});
    // The content is a JSON document stored as a string inside the event, so its control
    // characters are escaped twice and appear again after the second parse. The pieces "out", "put
    // " and "red" must print as "output red".
    line({{"kind", "tool_call_result"},
          {"id", "t1"},
          {"content",
           json{{"exit_code", 0},
                {"stdout", "out" + esc + "[2J" + esc + "]52;c;Zm9v\x07" + "put " + esc + "[31mred" + esc + "[0m"}}
               .dump()}});
    line({{"kind", "tool_call_start"},
          {"id", "t2"},
          {"name", "evil" + esc + "]0;name\x07" + "tool"},
          {"input", json::object()}});
    line({{"kind", "tool_call_result"}, {"id", "t2"}, {"content", "x"}});
    // The carriage return must be dropped like the sequences. Passed on to the terminal, it would
    // move the cursor to the row's start and let "line" overwrite "memory".
    line({{"kind", "memory_report"}, {"content", "mem" + esc + "[2J" + esc + "]0;t\x07" + "ory\rline"}});
    line({{"kind", "done"}});
  }
  PtyTerminal t;
  ASSERT_TRUE(t.start({driver_argv({"--height", "4", "--events", script.string(), "--wait-signal"}), 80, 30, {}}))
      << t.error();
  ASSERT_TRUE(t.wait_for_raw(kReady, 10s));
  t.pump(50ms);
  // Printed text may have scrolled off or still be on the screen, so both are gathered. has_row
  // then asks for an entire row, which also rules out stray characters around the expected text.
  std::vector<std::string> rows = t.scrollback();
  for (int y = 0; y < t.rows(); ++y) rows.push_back(t.row_text(y));
  auto has_row = [&](std::string_view want) { return std::find(rows.begin(), rows.end(), want) != rows.end(); };
  EXPECT_TRUE(has_row("⏺ abc")) << t.screen_text();
  EXPECT_TRUE(has_row("  see safe and x")) << t.screen_text();
  EXPECT_TRUE(has_row("  q31mz")) << t.screen_text();
  EXPECT_TRUE(has_row("⏺ Bash(echo )")) << t.screen_text();
  EXPECT_TRUE(has_row("  ⎿ output red")) << t.screen_text();
  EXPECT_TRUE(has_row("⏺ Ran eviltool")) << t.screen_text();
  EXPECT_TRUE(has_row("memoryline")) << t.screen_text();
  for (const auto& row : rows) {
    // Removing the ESC byte alone would leave visible scraps such as "[2J", which these checks
    // catch.
    EXPECT_EQ(row.find("[2J"), std::string::npos) << row;
    EXPECT_EQ(row.find("52;"), std::string::npos) << row;
    EXPECT_EQ(row.find("]0;"), std::string::npos) << row;
  }
  // The viewport kept its rows, below everything printed.
  int top = -1;
  for (int y = 0; y < t.rows() && top < 0; ++y)
    if (t.row_text(y).starts_with("vp 0")) top = y;
  ASSERT_GE(top, 1) << t.screen_text();
  // One row separates the last printed text from the viewport, which is why the text is looked for
  // two rows above its top.
  EXPECT_EQ(t.row_text(top - 2), "memoryline");
  for (int y = 1; y < 4; ++y) EXPECT_EQ(t.row_text(top + y), "vp " + std::to_string(y)) << t.screen_text();
  // Nothing reached the terminal's clipboard or title; the only link is the answer's web link.
  EXPECT_TRUE(t.osc_payloads(52).empty());
  EXPECT_TRUE(t.osc_payloads(0).empty());
  EXPECT_TRUE(t.osc_payloads(2).empty());
  std::size_t opens = 0;
  for (const auto& p : t.osc_payloads(8)) {
    if (p == ";") continue;
    ++opens;
    // Neither the file: link nor the address in the raw link sequence may become a link, though
    // the label "x" of the first still prints as text.
    EXPECT_TRUE(p.ends_with(";https://example.com/safe")) << p;
  }
  EXPECT_GE(opens, 1u);
  t.kill_program(SIGTERM);
  ASSERT_TRUE(t.wait_exit(5s).has_value());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tevra::testing
