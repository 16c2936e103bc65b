// The key handler as the user meets it: composer keys, history recall, shell mode, pastes,
// markers, scrolling, mode cycling, the double Esc and Ctrl+C windows and the permission prompt.
#include "ui/tui/app/keys.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "ui/tui/app/app_test_support.h"
#include "ui/tui/app/decision_guard.h"
#include "ui/tui/app/permission_box.h"

namespace tevra::tui::app {
namespace {

using namespace std::chrono_literals;
using term::KeyCode;
using term::KeyEvent;
namespace keymod = term::keymod;
using testing::AppHarness;
using testing::count_cells;
using testing::FakeActions;

// Joins an app harness to a fake main loop, so each test presses keys as a user would and then
// reads what the handler changed in `h.app` and what it asked for through `a` (`sent`,
// `interrupts`, `draws`, `shut_down`). `a` is built from `h`, so `h` must stay declared before it.
// Time passes only where a test advances `h.clock`, which lets the window tests hit exact
// milliseconds.
struct Keys {
  AppHarness h;
  FakeActions a{h};
  Keys() { h.app.context.session_id = "s1"; }
  // A frame shows the open boxes before each key, as the loop draws after every key.
  void key(KeyEvent k) {
    testing::draw_boxes(h.app);
    handle_key_event(h.app, a, k);
  }
  void code(KeyCode c, term::KeyModifiers m = keymod::kNone) { key(KeyEvent::key(c, m)); }
  void ch(char32_t c, term::KeyModifiers m = keymod::kNone) { key(KeyEvent::character(c, m)); }
  // Sends one key press per byte, so the text must be ASCII: a multi-byte UTF-8 character would
  // arrive as several wrong code points.
  void type(std::string_view s) {
    for (char c : s) ch(static_cast<char32_t>(c));
  }
  std::string text() const { return h.app.composer.text(); }
  // A frame showed the open decision box and the moment in which it ignores keys has passed.
  void shown_long_enough() {
    testing::draw_boxes(h.app);
    // The instant must be noted before the clock moves, as the quiet is counted from it. The next
    // key then lands exactly kDecisionKeyGuard later, the earliest moment at which these tests
    // expect it to count.
    note_decision_boxes_shown(h.app, h.clock.now());
    h.clock.advance(kDecisionKeyGuard);
  }
  // Keeps the slash commands in the order they were sent and skips other commands, so an empty
  // result does not mean that nothing was sent.
  std::vector<std::string> slash_lines() const {
    std::vector<std::string> out;
    for (const auto& c : a.sent)
      if (const auto* s = std::get_if<protocol::cmd::SlashCommand>(&c)) out.push_back(s->line);
    return out;
  }
};

// The window includes its end: a second Esc after exactly 600 ms rewinds, one after 601 ms does
// not.
TEST(Keys, DoubleEscOpensTheRewindPickerOnlyWithinItsWindow) {
  struct Case {
    std::chrono::milliseconds gap;
    bool rewinds;
  };
  for (const Case c : {Case{600ms, true}, Case{601ms, false}}) {
    SCOPED_TRACE(c.gap.count());
    Keys k;
    k.code(KeyCode::kEsc);
    k.h.clock.advance(c.gap);
    k.code(KeyCode::kEsc);
    EXPECT_EQ(k.slash_lines(), c.rewinds ? std::vector<std::string>{"/rewind"} : std::vector<std::string>{});
    // A pair that rewinds uses up the stored instant, so a third Esc starts a new pair. After 601
    // ms the instant is still set, and the late Esc can be the first of the next pair.
    EXPECT_EQ(k.h.app.last_esc_at.has_value(), !c.rewinds) << "a late second Esc only records its instant";
    EXPECT_EQ(k.a.interrupts, 0);
  }
}

// Walks through what Ctrl+C can meet, each case on a fresh app: a running turn, nothing at all
// (the exit pair), a main agent's prompt, a background agent's prompt, and the two plan decisions.
// Only the press that finds nothing to stop may set `last_ctrl_c_at`; otherwise a user who cancels
// twice in a hurry would leave the program.
TEST(Keys, CtrlC) {
  {
    SCOPED_TRACE("a running turn is cancelled and opens no exit window");
    Keys k;
    k.h.app.busy = true;
    k.h.app.activity = Activity::responding();
    k.ch(U'c', keymod::kControl);
    EXPECT_EQ(k.h.app.activity, Activity::cancelling("Ctrl-C"));
    EXPECT_EQ(k.a.interrupts, 1);
    EXPECT_EQ(k.a.draws, 1) << "the cancelling status shows at once";
    EXPECT_FALSE(k.h.app.last_ctrl_c_at.has_value());
    EXPECT_FALSE(k.a.shut_down);
  }
  // This window leaves its end out, unlike the one for Esc: 1999 ms after the first press the
  // second one exits, at 2000 ms it does not.
  for (auto gap : {1999ms, 2000ms}) {
    SCOPED_TRACE(gap.count());
    Keys k;
    k.ch(U'c', keymod::kControl);
    EXPECT_FALSE(k.a.shut_down);
    EXPECT_TRUE(k.h.app.last_ctrl_c_at.has_value());
    k.h.clock.advance(gap);
    k.ch(U'c', keymod::kControl);
    EXPECT_EQ(k.a.shut_down, gap < 2s);
  }
  {
    SCOPED_TRACE("a permission prompt is denied first, without the denial line");
    Keys k;
    // The sending half goes into the event and the receiving half stays here, so the test reads
    // the very answer the waiting agent would get.
    auto [tx, rx] = async::OneShot<protocol::Decision>();
    protocol::PermissionRequest req;
    req.tool_name = "run_bash";
    req.preview = protocol::preview::BashCommand{"ls", "/w", {}, {}};
    k.h.apply(protocol::ev::PermissionAsk{req, std::move(tx)});
    k.h.app.permission_modal->options = permission_options(req);
    // There is no shown_long_enough() before this press: Ctrl+C denies at once, without waiting
    // out the moment in which the box ignores keys.
    k.ch(U'c', keymod::kControl);
    EXPECT_FALSE(k.h.app.permission_modal.has_value());
    EXPECT_EQ(rx.recv(), protocol::Decision::deny());
    EXPECT_TRUE(k.h.app.cells.empty()) << "no 已拒绝 line";
    // The turn that waited on it ends, as Ctrl+C ends a running turn anywhere.
    EXPECT_EQ(k.a.interrupts, 1);
    EXPECT_EQ(k.h.app.activity, Activity::cancelling("Ctrl-C"));
    EXPECT_FALSE(k.h.app.last_ctrl_c_at.has_value()) << "no exit window";
  }
  {
    SCOPED_TRACE("a background agent's prompt is denied; the idle main agent has no turn to end");
    Keys k;
    auto [tx, rx] = async::OneShot<protocol::Decision>();
    protocol::PermissionRequest req;
    req.tool_name = "run_bash";
    req.preview = protocol::preview::BashCommand{"ls", "/w", {}, {}};
    // The request differs from the one in the block above only by `agent`. Without it the denial
    // also interrupts the turn; with it the denial must leave the main agent alone.
    req.agent = protocol::RequestingAgent{"t1", "helper"};
    k.h.apply(protocol::ev::PermissionAsk{req, std::move(tx)});
    k.ch(U'c', keymod::kControl);
    EXPECT_EQ(rx.recv(), protocol::Decision::deny());
    EXPECT_EQ(k.a.interrupts, 0);
    EXPECT_EQ(k.h.app.activity, Activity::idle());
  }
  // Both plan questions answer with a PlanDecision and share `pending_decision`, so one body
  // checks that Ctrl+C declines either, clears the field and interrupts once.
  for (const bool mode_request : {false, true}) {
    SCOPED_TRACE(mode_request ? "the plan-mode request is declined and the turn ends"
                              : "the plan is rejected and the turn ends");
    Keys k;
    auto [tx, rx] = async::OneShot<protocol::PlanDecision>();
    if (mode_request) {
      k.h.apply(protocol::ev::PlanModeRequested{"a rename", std::move(tx)});
    } else {
      k.h.apply(protocol::ev::PlanReady{"step one", std::move(tx)});
    }
    k.ch(U'c', keymod::kControl);
    auto answer = rx.recv();
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->approved);
    EXPECT_EQ(k.h.app.pending_decision, PendingDecision::kNone);
    EXPECT_EQ(k.a.interrupts, 1);
    EXPECT_FALSE(k.h.app.last_ctrl_c_at.has_value());
  }
}

// The rows run allow once, allow for the session, deny, with the cursor on the first when the box
// opens. Enter alone therefore allows, Down then Enter grants the prefix `touch` taken from `touch
// g.txt`, and Up from the first row lands on deny. Alt+Enter leaves the prompt open, which is why
// the plain Enter after it still gives the answer.
TEST(Keys, PermissionPromptRows) {
  struct Case {
    const char* name;
    std::vector<KeyEvent> keys;
    protocol::Decision decision;
    bool denial_line;
  };
  const Case cases[] = {
      {"Enter allows once", {KeyEvent::key(KeyCode::kEnter)}, protocol::Decision::allow(), false},
      {"Down, Enter: the command prefix for the session",
       {KeyEvent::key(KeyCode::kDown), KeyEvent::key(KeyCode::kEnter)},
       protocol::Decision::allow_session_scoped(protocol::scope::BashCommandPrefix{"touch"}),
       false},
      {"Up wraps to the deny row",
       {KeyEvent::key(KeyCode::kUp), KeyEvent::key(KeyCode::kEnter)},
       protocol::Decision::deny(),
       true},
      {"Esc denies with the line", {KeyEvent::key(KeyCode::kEsc)}, protocol::Decision::deny(), true},
      {"a modifier does nothing",
       {KeyEvent::key(KeyCode::kEnter, keymod::kAlt), KeyEvent::key(KeyCode::kEnter)},
       protocol::Decision::allow(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Keys k;
    auto [tx, rx] = async::OneShot<protocol::Decision>();
    protocol::PermissionRequest req;
    req.tool_name = "run_bash";
    req.preview = protocol::preview::BashCommand{"touch g.txt", "/w", {}, {}};
    k.h.apply(protocol::ev::PermissionAsk{req, std::move(tx)});
    k.shown_long_enough();
    // A key the box does not take starts its quiet anew: the next one comes after a look.
    for (const KeyEvent& e : c.keys) {
      k.key(e);
      k.h.clock.advance(kDecisionKeyGuard);
    }
    EXPECT_FALSE(k.h.app.permission_modal.has_value());
    EXPECT_EQ(rx.recv(), c.decision);
    bool line = false;
    // Looks for the denial in the printed rows, as the user reads it. Denying by row or by Esc
    // prints this line, while the Ctrl+C denial in the test above leaves none.
    for (const auto& row : k.h.printed()) line = line || row.find("⏺ Bash · 已拒绝") != std::string::npos;
    EXPECT_EQ(line, c.denial_line);
    EXPECT_TRUE(k.a.sent.empty()) << "a grant travels in the decision";
  }
}

// Two requests meet: a background agent's box is open when the main agent asks. The first must
// keep the box, the second must wait unanswered and open once the first is closed, and each answer
// must reach its own asker.
TEST(Keys, ABackgroundAgentsRequestWaitsItsTurnAndKeepsTheMainTurnGoing) {
  Keys k;
  k.h.app.busy = true;
  k.h.app.activity = Activity::responding();
  // Both requests are alike except for `agent`, so the later checks on `request.agent` tell which
  // one the box is showing.
  auto request = [](std::optional<protocol::RequestingAgent> agent) {
    protocol::PermissionRequest req;
    req.tool_name = "run_bash";
    req.preview = protocol::preview::BashCommand{"touch g.txt", "/w", {}, {}};
    req.agent = std::move(agent);
    return req;
  };
  const protocol::RequestingAgent kid{"sa-1", "kid"};
  auto [bg_tx, bg_rx] = async::OneShot<protocol::Decision>();
  k.h.apply(protocol::ev::PermissionAsk{request(kid), std::move(bg_tx)});
  ASSERT_TRUE(k.h.app.permission_modal.has_value());
  EXPECT_TRUE(k.h.app.busy) << "the main agent's turn goes on";
  EXPECT_EQ(k.h.app.activity, Activity::responding());
  // The main agent asks while the box is open: its request waits, it is not refused unseen.
  auto [main_tx, main_rx] = async::OneShot<protocol::Decision>();
  k.h.apply(protocol::ev::PermissionAsk{request(std::nullopt), std::move(main_tx)});
  EXPECT_EQ(k.h.app.permission_modal->request.agent, kid);
  // kEmpty means that no answer has come yet. Had the second request been refused because a box
  // was open, a denial would be read here instead.
  EXPECT_EQ(main_rx.try_recv().error(), async::AsyncError::kEmpty);
  k.shown_long_enough();
  k.code(KeyCode::kEsc);
  EXPECT_EQ(bg_rx.recv(), protocol::Decision::deny());
  ASSERT_TRUE(k.h.app.permission_modal.has_value()) << "the waiting request opens next";
  EXPECT_FALSE(k.h.app.permission_modal->request.agent.has_value());
  // The box that opens next is new to the user, so it gets its own frame and its own quiet before
  // Enter may answer it.
  k.shown_long_enough();
  k.code(KeyCode::kEnter);
  EXPECT_EQ(main_rx.recv(), protocol::Decision::allow());
  EXPECT_FALSE(k.h.app.permission_modal.has_value());
}

// Ctrl+O shows a long command whole in the permission box; PageUp and PageDown scroll it within
// what the last draw allowed.
TEST(Keys, CtrlOExpandsThePermissionCommand) {
  Keys k;
  auto [tx, rx] = async::OneShot<protocol::Decision>();
  protocol::PermissionRequest req;
  req.tool_name = "run_bash";
  req.preview = protocol::preview::BashCommand{"a\nb\nc", "/w", {}, {}};
  k.h.apply(protocol::ev::PermissionAsk{req, std::move(tx)});
  k.shown_long_enough();
  // This reference points into the optional, so it holds only while the same prompt stays open.
  // None of the keys below answers the prompt, and the last check confirms that it is still there.
  PermissionModal& m = *k.h.app.permission_modal;
  // A page is the window less two rows, here 10 - 2 = 8. From 0, PageDown goes to 8, then 16 is
  // cut to the limit of 12; PageUp goes back to 4, then stops at 0 instead of going below it.
  m.command_window = 10;
  m.command_max_scroll = 12;
  // What the last draw allowed stays as set: no frame between these keys.
  const auto code = [&](KeyCode c) { handle_key_event(k.h.app, k.a, KeyEvent::key(c)); };
  const auto ctrl_o = [&] { handle_key_event(k.h.app, k.a, KeyEvent::character(U'o', keymod::kControl)); };
  code(KeyCode::kPageDown);
  EXPECT_EQ(m.command_scroll, 0u) << "the collapsed view does not scroll";
  ctrl_o();
  EXPECT_TRUE(m.command_expanded);
  code(KeyCode::kPageDown);
  EXPECT_EQ(m.command_scroll, 8u);
  code(KeyCode::kPageDown);
  EXPECT_EQ(m.command_scroll, 12u) << "clamped to the largest scroll";
  code(KeyCode::kPageUp);
  EXPECT_EQ(m.command_scroll, 4u);
  code(KeyCode::kPageUp);
  EXPECT_EQ(m.command_scroll, 0u);
  EXPECT_FALSE(k.h.app.tools_expanded) << "the box keeps Ctrl+O for itself";
  ctrl_o();
  EXPECT_FALSE(m.command_expanded);
  EXPECT_TRUE(k.h.app.permission_modal.has_value());
}

// With the cursor between "a" and "b", Ctrl+D deletes forward and leaves "a". Only after Backspace
// has removed that too does the same key shut down, so a draft is never lost to it here.
TEST(Keys, CtrlDExitsOnlyOnAnEmptyComposer) {
  Keys k;
  k.type("ab");
  k.code(KeyCode::kLeft);
  k.ch(U'd', keymod::kControl);
  EXPECT_EQ(k.text(), "a");
  EXPECT_FALSE(k.a.shut_down);
  k.code(KeyCode::kBackspace);
  k.ch(U'd', keymod::kControl);
  EXPECT_TRUE(k.a.shut_down);
}

TEST(Keys, ShellMode) {
  Keys k;
  k.type("a!b");
  EXPECT_EQ(k.text(), "a!b") << "a \"!\" inside a text is a character";
  EXPECT_FALSE(k.h.app.shell_mode);
  // Ctrl+U empties the composer first, since "!" switches the mode only when there is no text.
  k.ch(U'u', keymod::kControl);
  k.ch(U'!');
  EXPECT_TRUE(k.h.app.shell_mode);
  EXPECT_EQ(k.text(), "") << "the \"!\" is not inserted";
  k.type("ls");
  // Home puts the cursor where Backspace has nothing before it to delete; there the key leaves
  // shell mode and keeps the command as plain text.
  k.code(KeyCode::kHome);
  k.code(KeyCode::kBackspace);
  EXPECT_FALSE(k.h.app.shell_mode);
  EXPECT_EQ(k.text(), "ls") << "nothing is deleted";
}

// Reaching either limit is enough for a placeholder: five lines, however short, or 200 characters
// on one line. The first case stays just under both.
TEST(Keys, PastesInlineOrAsPlaceholders) {
  struct Case {
    std::string text;
    bool placeholder;
  };
  // Holds 39 characters and comes to 40 with its newline, so the first case has 3 * 40 + 79 = 199
  // characters.
  const std::string line40(39, 'x');
  const Case cases[] = {
      {line40 + "\n" + line40 + "\n" + line40 + "\n" + std::string(79, 'y'), false},  // 4 lines, 199 chars
      {"a\nb\nc\nd\ne", true},                                                        // 5 lines
      {std::string(200, 'z'), true},                                                  // 200 chars
  };
  for (const Case& c : cases) {
    Keys k;
    // Checks the arithmetic of the inline case, so that an edit to its text cannot quietly move it
    // away from the limit.
    ASSERT_TRUE(c.placeholder || c.text.size() == 199u);
    handle_paste(k.h.app, k.a, c.text);
    if (c.placeholder) {
      EXPECT_TRUE(k.text().starts_with("[Pasted #0 +")) << k.text();
      ASSERT_EQ(k.h.app.pasted_blocks.size(), 1u);
      EXPECT_EQ(k.h.app.pasted_blocks[0].text, c.text);
    } else {
      EXPECT_EQ(k.text(), c.text);
    }
  }
  Keys k;
  // Line ends are made uniform before counting: "\r\n" and a lone "\r" each become one break. That
  // gives 19 letters and 4 breaks, the 23 characters of the label, where the raw text has 24.
  handle_paste(k.h.app, k.a, "one\r\ntwo\rthree\nfour\nfive");
  EXPECT_EQ(k.text(), "[Pasted #0 +5 lines · 23 chars]");
  // A second paste into the same composer takes the next number, and a text without a break counts
  // as one line. The search uses find() because the first placeholder still stands in the text.
  handle_paste(k.h.app, k.a, std::string(300, 'q'));
  EXPECT_NE(k.text().find("[Pasted #1 +1 lines · 300 chars]"), std::string::npos) << k.text();
}

// Marker numbers start at 1 and the attachments at index 0, so marker #2 belongs to
// `image_attachments[1]`. Deleting it must drop that attachment and turn #3 into #2; otherwise the
// text and the list would name different images.
TEST(Keys, DeletingAnImageMarkerRenumbersTheLaterOnes) {
  for (bool backspace : {true, false}) {
    SCOPED_TRACE(backspace ? "Backspace" : "Delete");
    Keys k;
    replace_composer_text(k.h.app, "a [ image #1 ] b [ image #2 ] c [ image #3 ]");
    k.h.app.image_attachments.resize(3);
    k.h.app.image_attachments[0].display_name = "one";
    k.h.app.image_attachments[1].display_name = "two";
    k.h.app.image_attachments[2].display_name = "three";
    // Column 17, where the second marker begins. Backspace is pressed five columns inside the
    // marker and Delete right at its start, yet both must remove it whole and leave the cursor
    // here. The spaces on either side stay, hence the two in a row in the expected text.
    const std::size_t start = std::string("a [ image #1 ] b ").size();
    k.h.app.composer.move_cursor_to(0, backspace ? start + 5 : start);
    k.code(backspace ? KeyCode::kBackspace : KeyCode::kDelete);
    EXPECT_EQ(k.text(), "a [ image #1 ] b  c [ image #2 ]");
    ASSERT_EQ(k.h.app.image_attachments.size(), 2u);
    EXPECT_EQ(k.h.app.image_attachments[1].display_name, "three");
    EXPECT_EQ(k.h.app.composer.cursor(), (std::pair<std::size_t, std::size_t>{0, start}));
  }
}

// The handler reads ahead in the queue and adds up the presses that are the same key. A page is
// the transcript height less one row, 11 - 1 = 10, so the press itself and the four queued ones
// make 50, far below `scroll_max`. The "x" ends the run and must be put back, or a typed character
// would be lost.
TEST(Keys, HeldPageUpScrollsOnceByAllItsPresses) {
  Keys k;
  k.h.app.transcript_height = 11;
  k.h.app.scroll_max = 500;
  for (int i = 0; i < 4; ++i) k.a.queued.push_back(KeyEvent::key(KeyCode::kPageUp));
  k.a.queued.push_back(KeyEvent::character(U'x'));
  k.code(KeyCode::kPageUp);
  EXPECT_EQ(k.h.app.scroll_offset, 50) << "five presses of 10 rows";
  ASSERT_EQ(k.a.queued.size(), 1u) << "the first other event stays queued";
  // The offset grows towards older text, so one Shift+Down takes a single row off it.
  k.code(KeyCode::kDown, keymod::kShift);
  EXPECT_EQ(k.h.app.scroll_offset, 49);
}

TEST(Keys, HistoryRecall) {
  Keys k;
  // Entries are listed newest first, so Up walks forward through this list and Down walks back.
  k.h.app.history = {session::HistoryEntry{"third", 3, "p", "s", false}, session::HistoryEntry{"ls", 2, "p", "s", true},
                     session::HistoryEntry{"first", 1, "p", "s", false}};
  // The cursor starts at the end of the second row. The first Up therefore only moves to the first
  // row, and the second Up has no row left above it and recalls "third", saving the draft.
  replace_composer_text(k.h.app, "draft\nsecond row");
  k.code(KeyCode::kUp);
  EXPECT_EQ(k.text(), "draft\nsecond row") << "Up on the second row moves the cursor";
  k.code(KeyCode::kUp);
  EXPECT_EQ(k.text(), "third");
  k.code(KeyCode::kUp);
  EXPECT_EQ(k.text(), "ls");
  EXPECT_TRUE(k.h.app.shell_mode) << "an entry's shell flag comes with it";
  // The two presses retrace the way: from "ls" to "third", then past the newest entry to the saved
  // draft, which ends the browsing.
  k.code(KeyCode::kDown);
  k.code(KeyCode::kDown);
  EXPECT_EQ(k.text(), "draft\nsecond row") << "past the newest, the saved text";
  EXPECT_FALSE(k.h.app.history_browsing);

  Keys shell;
  shell.h.app.history = k.h.app.history;
  // In shell mode the first Up passes over "third", as its shell flag is off. The second Up finds
  // only "first", which is no shell entry either, so the text stays at "ls".
  shell.ch(U'!');
  shell.code(KeyCode::kUp);
  EXPECT_EQ(shell.text(), "ls");
  shell.code(KeyCode::kUp);
  EXPECT_EQ(shell.text(), "ls") << "shell mode recalls only shell entries";
}

TEST(Keys, CtrlUEmptiesTheComposerForGood) {
  Keys k;
  k.type("gone");
  k.ch(U'u', keymod::kControl);
  EXPECT_EQ(k.text(), "");
  // No undo step is left behind, so undo() has nothing to bring back and returns false.
  EXPECT_FALSE(k.h.app.composer.undo());
}

// The 30 characters typed cannot fit in a width of 20, so the row must wrap on screen. Comparing
// the whole text shows that no line break was put into it.
TEST(Keys, TypingAtTheRightEdgeKeepsTheTextAsTyped) {
  Keys k;
  k.h.app.width = 20;
  k.type(std::string(17, 'a'));
  k.ch(U'b');
  k.type(" word1 word2");
  EXPECT_EQ(k.text(), std::string(17, 'a') + "b word1 word2") << "the composer wraps on screen, never in the text";
}

// The modes follow a ring: normal, accept edits, plan, normal. The two flags are never on together
// in it.
TEST(Keys, ShiftTabCyclesThePermissionMode) {
  Keys k;
  std::vector<std::pair<bool, bool>> seen;
  for (int i = 0; i < 3; ++i) {
    k.code(KeyCode::kBackTab, keymod::kShift);
    seen.emplace_back(k.h.app.accept_edits, k.h.app.plan_mode);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>{{true, false}, {false, true}, {false, false}}));
  EXPECT_TRUE(k.h.app.mode_changed_by_user);
  // Each of the three presses sends both settings, so that the agent drops the old mode as it
  // takes the new one. Entries 0 and 1 come from the first press, and entry 3 is the plan setting
  // of the second.
  ASSERT_EQ(k.a.sent.size(), 6u);
  EXPECT_TRUE(std::get<protocol::cmd::SetAcceptEdits>(k.a.sent[0]).on);
  EXPECT_FALSE(std::get<protocol::cmd::SetPlanMode>(k.a.sent[1]).on);
  EXPECT_TRUE(std::get<protocol::cmd::SetPlanMode>(k.a.sent[3]).on);
}

TEST(Keys, SubmitSendsAndEchoesAPrompt) {
  Keys k;
  k.type("fix it");
  k.code(KeyCode::kEnter);
  ASSERT_EQ(k.a.sent.size(), 1u);
  EXPECT_EQ(std::get<protocol::cmd::Prompt>(k.a.sent[0]).text, "fix it");
  EXPECT_EQ(k.text(), "");
  EXPECT_EQ(count_cells<cell::UserPrompt>(k.h.app), 1u);
  ASSERT_TRUE(k.h.app.pending_prompt.has_value());
  EXPECT_EQ(k.h.app.pending_prompt->history.display, "fix it");
  // While busy the next prompt waits as a steer.
  k.type("and this");
  k.code(KeyCode::kEnter);
  EXPECT_EQ(k.a.sent.size(), 1u);
  ASSERT_EQ(k.h.app.steer_queue.size(), 1u);
  EXPECT_EQ(k.h.app.steer_queue[0].text, "and this");
}

// The boxes' own key maps answer the keys: the loop installs nothing for them.
TEST(Keys, BoxesTakeKeysWithNoHooksInstalled) {
  {
    Keys k;
    auto [tx, rx] = async::OneShot<protocol::UserQuestionReply>();
    // The empty last list means a question without options, so there is no row to choose before a
    // typed character goes into `other_text`.
    protocol::UserQuestionRequest req{"q1", {protocol::UserQuestion{"Which?", "Pick", false, {}}}};
    k.h.apply(protocol::ev::UserQuestionAsk{req, std::move(tx)});
    k.shown_long_enough();
    k.ch(U'x');
    ASSERT_TRUE(k.h.app.question_form.has_value());
    EXPECT_EQ(k.h.app.question_form->other_text, "x") << "a question without options takes text at once";
    k.ch(U'c', keymod::kControl);
    EXPECT_FALSE(k.h.app.question_form.has_value());
    auto reply = rx.recv();
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->cancelled) << "a question form answers cancelled";
  }
  {
    Keys k;
    auto [tx, rx] = async::OneShot<std::optional<protocol::RewindPick>>();
    k.h.apply(protocol::ev::RewindPicker{{}, std::move(tx)});
    k.code(KeyCode::kEsc);
    EXPECT_FALSE(k.h.app.rewind_picker.has_value());
    auto pick = rx.recv();
    // Two layers are checked: the outer one says that an answer arrived, so the waiting agent is
    // not left hanging, and the inner one is empty because Esc picked nothing.
    ASSERT_TRUE(pick.has_value()) << "the picker answers";
    EXPECT_FALSE(pick->has_value()) << "with nothing picked";
  }
}

}  // namespace
}  // namespace tevra::tui::app
