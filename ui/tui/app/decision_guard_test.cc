// The decision boxes' guard as a user who is writing a message meets it: while a message is
// written or waiting in the composer, every key that writes, edits, moves in or sends it is the
// message's at any pause, the box answers nothing and its hint says a message waits, and the user
// turns to the box with Ctrl+S. A box that opens while nothing is written answers its keys after a
// quiet, and a key held down answers nothing. The clock is the test's: keys come when it says.
#include "ui/tui/app/decision_guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <span>
#include <string>

#include "ui/term/input_decoder.h"
#include "ui/tui/app/app_test_support.h"
#include "ui/tui/app/keys.h"

namespace tevra::tui::app {
namespace {

using namespace std::chrono_literals;
using term::KeyCode;
using term::KeyEvent;
using testing::AppHarness;
using testing::FakeActions;

const KeyEvent kEnter = KeyEvent::key(KeyCode::kEnter);
const KeyEvent kTurn = KeyEvent::character(U's', term::keymod::kControl);

struct Typist {
  AppHarness h;
  FakeActions a{h};
  Typist() { h.app.context.session_id = "s1"; }
  // One key now, after a frame as the loop draws after every key; a held letter whose time has
  // passed goes first, as the loop's head settles it.
  void key(KeyEvent k) {
    frame();
    handle_key_event(h.app, a, k);
  }
  void key_after(std::chrono::milliseconds gap, KeyEvent k) {
    h.clock.advance(gap);
    key(k);
  }
  void frame() {
    testing::draw_boxes(h.app);
    note_decision_boxes_shown(h.app, h.clock.now());
    if (const auto due = held_key_due(h.app); due && h.clock.now() >= *due) settle_held_key(h.app, a, nullptr, false);
  }
  // `text` a key every `gap`, the first one `gap` from now.
  void type(std::string_view text, std::chrono::milliseconds gap = 100ms) {
    for (char c : text) key_after(gap, KeyEvent::character(static_cast<char32_t>(c)));
  }
  void enter(std::chrono::milliseconds after = 100ms) { key_after(after, kEnter); }
  // Enter held down: the press, the terminal's first repeat `delay` later, then `repeats` more
  // 33 ms apart.
  void hold_enter(std::chrono::milliseconds delay, int repeats) {
    key(kEnter);
    key_after(delay, kEnter);
    for (int i = 0; i < repeats; ++i) key_after(33ms, kEnter);
  }
  void pause(std::chrono::milliseconds d) {
    frame();
    h.clock.advance(d);
    frame();
  }
  std::string composer() const { return h.app.composer.text(); }
  std::size_t notices_with(std::string_view text) {
    std::size_t n = 0;
    for (const auto& row : h.printed())
      if (row.find(text) != std::string::npos) ++n;
    return n;
  }
};

struct BoxCase {
  const char* name;
  std::function<void(Typist&)> open;
  std::function<bool(Typist&)> is_open;
  std::function<DecisionKeyGuard&(Typist&)> guard;
};

// Every box the agent opens, each with its reply kept for the checks after.
struct OpenBoxes {
  async::OneShotReceiver<protocol::Decision> permission;
  async::OneShotReceiver<protocol::PlanDecision> plan, plan_mode;
  async::OneShotReceiver<protocol::UserQuestionReply> question;
  std::vector<BoxCase> cases;
  OpenBoxes() {
    cases = {
        {"permission",
         [this](Typist& t) {
           auto [tx, rx] = async::OneShot<protocol::Decision>();
           permission = std::move(rx);
           protocol::PermissionRequest req;
           req.tool_name = "run_bash";
           req.preview = protocol::preview::BashCommand{"touch ../x", "/w", {}, {}};
           t.h.apply(protocol::ev::PermissionAsk{req, std::move(tx)});
         },
         [](Typist& t) { return t.h.app.permission_modal.has_value(); },
         [](Typist& t) -> DecisionKeyGuard& { return t.h.app.permission_modal->guard; }},
        {"plan decision",
         [this](Typist& t) {
           auto [tx, rx] = async::OneShot<protocol::PlanDecision>();
           plan = std::move(rx);
           t.h.apply(protocol::ev::PlanReady{"do it", std::move(tx)});
         },
         [](Typist& t) { return t.h.app.pending_decision == PendingDecision::kPlan; },
         [](Typist& t) -> DecisionKeyGuard& { return t.h.app.plan_guard; }},
        {"plan-mode request",
         [this](Typist& t) {
           auto [tx, rx] = async::OneShot<protocol::PlanDecision>();
           plan_mode = std::move(rx);
           t.h.apply(protocol::ev::PlanModeRequested{"a big change", std::move(tx)});
         },
         [](Typist& t) { return t.h.app.pending_decision == PendingDecision::kPlanMode; },
         [](Typist& t) -> DecisionKeyGuard& { return t.h.app.plan_mode_guard; }},
        {"question form",
         [this](Typist& t) {
           auto [tx, rx] = async::OneShot<protocol::UserQuestionReply>();
           question = std::move(rx);
           protocol::UserQuestionRequest req{"q1", {testing::question("Which", false, {"first", "second"})}};
           t.h.apply(protocol::ev::UserQuestionAsk{req, std::move(tx)});
         },
         [](Typist& t) { return t.h.app.question_form.has_value(); },
         [](Typist& t) -> DecisionKeyGuard& { return t.h.app.question_form->guard; }},
        {"compaction proposal",
         [](Typist& t) {
           t.h.apply(protocol::ev::CompactProposal{"summary", 3, 1});
         },
         [](Typist& t) { return t.h.app.compaction.kind == CompactionState::Kind::kProposal; },
         [](Typist& t) -> DecisionKeyGuard& { return t.h.app.compaction_guard; }},
    };
  }
};

// The user is writing "also check the" when the box opens; they pause between words (0.3 to 1.5 s)
// and go on, a key every 60 to 120 ms, the box's own letters and digits among the words, review the
// message with Up and Down after a pause, and end it with Enter, then Enter again after a pause.
// Nothing answers the box, the message stays whole in the composer, and the box's hint says a
// message waits and how to turn to the box. Ctrl+S, then Enter, answers it; the message stays.
TEST(DecisionGuard, EveryKeyOfAMessageIsTheMessagesAtEveryBox) {
  OpenBoxes boxes;
  for (const BoxCase& c : boxes.cases) {
    SCOPED_TRACE(c.name);
    Typist t;
    t.type("also ch", 80ms);
    c.open(t);
    // Before the box's first frame, and on through its opening.
    handle_key_event(t.h.app, t.a, KeyEvent::character(U'e'));
    t.type("ck the", 70ms);
    t.pause(800ms);
    t.type(" tests", 110ms);
    t.pause(1500ms);
    t.type(" and docs", 60ms);
    t.pause(300ms);
    t.type(" anyway ", 120ms);
    t.pause(1000ms);
    t.type("2 jk ynadi", 90ms);
    t.pause(1000ms);
    // Reviewing a message of one line: Up goes to the history, Down comes back to the message.
    t.key(KeyEvent::key(KeyCode::kUp));
    t.key_after(300ms, KeyEvent::key(KeyCode::kDown));
    t.pause(500ms);
    t.type("a", 100ms);
    t.pause(700ms);
    t.type("head", 100ms);
    t.enter(90ms);
    t.pause(100ms);
    EXPECT_TRUE(c.is_open(t)) << "no key of the message answered the box";
    const std::string message = "also check the tests and docs anyway 2 jk ynadiahead";
    EXPECT_EQ(t.composer(), message) << "the message is whole in the composer";
    const bool field = std::string_view(c.name) == "plan-mode request";
    if (!field) {
      EXPECT_EQ(typed_ahead_note(c.guard(t), message_waits(t.h.app, c.guard(t))),
                "Enter 未发送 · 输入框有未发送的消息 · Ctrl+S 转到此框 · ")
          << "the hint says a message waits, that Enter sent nothing, and which key turns to the box";
    }
    EXPECT_TRUE(t.a.sent.empty());
    EXPECT_EQ(t.notices_with("❯ "), 0u) << "nothing was echoed as sent";
    t.enter(150ms);
    t.enter(3s);
    EXPECT_TRUE(c.is_open(t)) << "an Enter after a pause is the message's too";
    t.key_after(1s, KeyEvent::key(KeyCode::kEsc));
    EXPECT_TRUE(c.is_open(t)) << "Esc refuses nothing while the message waits";
    // The user turns to the box, then answers.
    t.key_after(1s, kTurn);
    EXPECT_TRUE(c.is_open(t)) << "the key that turns to the box answers nothing";
    EXPECT_TRUE(c.guard(t).turned);
    t.enter(300ms);
    EXPECT_FALSE(c.is_open(t)) << "Enter after turning to the box answers";
    EXPECT_EQ(t.composer(), message) << "the message stays";
    EXPECT_TRUE(t.a.sent.empty() || !std::holds_alternative<protocol::cmd::Prompt>(t.a.sent.back()));
  }
  EXPECT_EQ(boxes.permission.recv(), protocol::Decision::allow());
  EXPECT_EQ(boxes.plan.recv(), protocol::PlanDecision::approve());
  EXPECT_EQ(boxes.plan_mode.recv(), protocol::PlanDecision::approve()) << "the message was not spent as feedback";
  auto reply = boxes.question.recv();
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->cancelled);
}

// A message written and left at rest for seconds is waiting when a box opens: the Enter meant to
// send it 0.6 s later answers nothing, and the hint says the message waits.
TEST(DecisionGuard, AMessageAtRestWaitsThroughTheBox) {
  OpenBoxes boxes;
  for (const BoxCase& c : boxes.cases) {
    SCOPED_TRACE(c.name);
    Typist t;
    t.type("run the tests", 90ms);
    t.pause(5s);
    c.open(t);
    t.frame();
    t.enter(600ms);
    t.enter(2s);
    // Enter held down on the message: no line breaks, no answer.
    t.pause(2s);
    t.hold_enter(550ms, 20);
    t.pause(300ms);
    EXPECT_TRUE(c.is_open(t));
    EXPECT_EQ(t.composer(), "run the tests");
    EXPECT_TRUE(t.a.sent.empty());
    EXPECT_TRUE(c.guard(t).send_refused);
    if (std::string_view(c.name) != "plan-mode request") {
      EXPECT_NE(typed_ahead_note(c.guard(t), true).find("输入框有未发送的消息"), std::string::npos);
    }
  }
}

// Arrows, digits and letters after a pause, with a message waiting, move in and write the message,
// never the box's highlight; the box's own letters and digits among them.
TEST(DecisionGuard, ArrowsAndLettersAfterAPauseAreTheMessages) {
  Typist t;
  t.type("line one", 90ms);
  t.key(KeyEvent::key(KeyCode::kEnter, term::keymod::kShift));
  t.type("two", 90ms);
  auto [tx, rx] = async::OneShot<protocol::Decision>();
  protocol::PermissionRequest req;
  req.tool_name = "run_bash";
  req.preview = protocol::preview::BashCommand{"touch ../x", "/w", {}, {}};
  t.h.apply(protocol::ev::PermissionAsk{req, std::move(tx)});
  const std::size_t cursor = (t.frame(), t.h.app.permission_modal->cursor);
  t.pause(700ms);
  t.key(KeyEvent::key(KeyCode::kUp));
  t.pause(700ms);
  t.type("X", 90ms);
  t.pause(700ms);
  t.key(KeyEvent::key(KeyCode::kDown));
  t.pause(700ms);
  t.type("1", 90ms);
  EXPECT_EQ(t.h.app.permission_modal->cursor, cursor) << "the highlight never moved";
  EXPECT_EQ(t.composer(), "linXe one\ntwo1") << "each key was the message's, as the composer takes it";
  EXPECT_TRUE(t.a.sent.empty());
  t.pause(700ms);
  t.enter(100ms);
  EXPECT_TRUE(t.h.app.permission_modal.has_value());
}

// A paste a terminal types as keys while a box waits on a message: each Enter with the rest of the
// paste queued behind it is a line break of the message, and the lines stay apart.
TEST(DecisionGuard, AnUnbracketedPasteKeepsItsLineBreaks) {
  Typist t;
  t.type("see", 90ms);
  t.h.apply(protocol::ev::CompactProposal{"summary", 3, 1});
  t.pause(1s);
  const std::string paste = " line one\rline two\ryes";
  for (std::size_t i = 0; i < paste.size(); ++i) {
    t.a.arrival = KeyArrival{t.h.clock.now(), i + 1 < paste.size()};
    const char c = paste[i];
    t.key(c == '\r' ? kEnter : KeyEvent::character(static_cast<char32_t>(c)));
  }
  // The terminal writes the paste in pieces, one ending in a line's Enter, the next 2 ms later.
  for (const std::string_view piece : {"\rthree\r", "four"}) {
    for (std::size_t i = 0; i < piece.size(); ++i) {
      t.a.arrival = KeyArrival{t.h.clock.now(), i + 1 < piece.size()};
      const char c = piece[i];
      t.key(c == '\r' ? kEnter : KeyEvent::character(static_cast<char32_t>(c)));
    }
    t.h.clock.advance(2ms);
  }
  t.a.arrival.reset();
  t.pause(100ms);
  EXPECT_EQ(t.composer(), "see line one\nline two\nyes\nthree\nfour");
  EXPECT_EQ(t.h.app.compaction.kind, CompactionState::Kind::kProposal);
  EXPECT_TRUE(t.a.sent.empty());
}

// Once turned to the box, its keys work it; typing, or Ctrl+S again, turns back to the message,
// the typing kept.
TEST(DecisionGuard, TypingTurnsBackToTheMessage) {
  Typist t;
  t.type("note", 90ms);
  t.h.apply(protocol::ev::CompactProposal{"summary", 3, 1});
  t.pause(1s);
  t.key(kTurn);
  EXPECT_TRUE(t.h.app.compaction_guard.turned);
  EXPECT_EQ(typed_ahead_note(t.h.app.compaction_guard, true), "输入框的消息还在 · Ctrl+S 回到消息 · ");
  t.type("s", 90ms);
  EXPECT_FALSE(t.h.app.compaction_guard.turned) << "typing turned back";
  EXPECT_EQ(t.composer(), "notes");
  t.key_after(500ms, kTurn);
  t.key_after(300ms, kTurn);
  EXPECT_TRUE(t.h.app.compaction_guard.turned) << "Ctrl+S held down turns nothing";
  t.key_after(1200ms, kTurn);
  EXPECT_FALSE(t.h.app.compaction_guard.turned) << "Ctrl+S turns back too";
  t.key_after(1200ms, kTurn);
  // The proposal's letter answers alone, at the box.
  t.type("d", 300ms);
  t.pause(kDecisionKeyGuard);
  EXPECT_EQ(t.h.app.compaction.kind, CompactionState::Kind::kIdle);
  ASSERT_EQ(t.a.sent.size(), 1u);
  const auto* decision = std::get_if<protocol::cmd::CompactDecision>(&t.a.sent[0]);
  ASSERT_NE(decision, nullptr);
  EXPECT_EQ(decision->decision, protocol::CompactDecision::kDecline);
  EXPECT_EQ(t.composer(), "notes");
}

// With nothing written, a letter of the box after a pause answers alone; one with typing behind it
// begins a message.
TEST(DecisionGuard, ALetterAnswersABoxOpenedWithNothingWritten) {
  {
    Typist t;
    t.h.apply(protocol::ev::CompactProposal{"summary", 3, 1});
    t.pause(1s);
    t.type("ary", 100ms);
    EXPECT_EQ(t.h.app.compaction.kind, CompactionState::Kind::kProposal);
    EXPECT_EQ(t.composer(), "ary") << "a word beginning with the box's letter is typing";
  }
  Typist t;
  t.h.apply(protocol::ev::CompactProposal{"summary", 3, 1});
  t.pause(1s);
  t.type("i", 100ms);
  t.pause(kDecisionKeyGuard);
  EXPECT_EQ(t.h.app.compaction.kind, CompactionState::Kind::kIdle);
  ASSERT_EQ(t.a.sent.size(), 1u);
  const auto* decision = std::get_if<protocol::cmd::CompactDecision>(&t.a.sent[0]);
  ASSERT_NE(decision, nullptr);
  EXPECT_EQ(decision->decision, protocol::CompactDecision::kNeverAskAgain);
}

// A letter of the box followed closely by a cursor key was meant for the box: the question form's
// Space ticks the option, the Down after it moves on.
TEST(DecisionGuard, ALetterBeforeACursorKeyIsTheBoxs) {
  Typist t;
  auto [tx, rx] = async::OneShot<protocol::UserQuestionReply>();
  protocol::UserQuestionRequest req{"q1", {testing::question("Parts", true, {"alpha", "beta"})}};
  t.h.apply(protocol::ev::UserQuestionAsk{req, std::move(tx)});
  t.pause(1s);
  t.type(" ", 100ms);
  t.key_after(80ms, KeyEvent::key(KeyCode::kDown));
  ASSERT_TRUE(t.h.app.question_form.has_value());
  EXPECT_TRUE(t.h.app.question_form->flags[0]) << "Space ticked the first option";
  EXPECT_EQ(t.h.app.question_form->cursor, 1u);
  EXPECT_EQ(t.composer(), "");
}

// Text for a box's own field: with no message, a form whose free-text field has the focus takes
// what is typed after a pause; with a message waiting (a paste just as the box opened included),
// the typing is the message's until the user turns to the box with Ctrl+S.
TEST(DecisionGuard, TheFreeTextFieldTakesTypingMeantForIt) {
  for (const bool writing : {false, true}) {
    SCOPED_TRACE(writing ? "a message waiting" : "nothing written");
    Typist t;
    if (writing) t.type("fix", 80ms);
    auto [tx, rx] = async::OneShot<protocol::UserQuestionReply>();
    protocol::UserQuestionRequest req{"q1", {protocol::UserQuestion{"Why?", "Tell", false, {}}}};
    t.h.apply(protocol::ev::UserQuestionAsk{req, std::move(tx)});
    ASSERT_TRUE(t.h.app.question_form->on_other) << "a question without options takes text at once";
    if (writing) handle_paste(t.h.app, t.a, " it all");
    t.pause(1s);
    t.type("because", 90ms);
    handle_paste(t.h.app, t.a, " so");
    QuestionForm& form = *t.h.app.question_form;
    if (!writing) {
      EXPECT_EQ(form.other_text, "because so");
      EXPECT_EQ(t.composer(), "");
      continue;
    }
    EXPECT_EQ(form.other_text, "");
    EXPECT_EQ(t.composer(), "fix it allbecause so");
    t.key_after(1s, kTurn);
    t.type("yes", 90ms);
    EXPECT_EQ(t.h.app.question_form->other_text, "yes");
    t.enter(90ms);
    EXPECT_FALSE(t.h.app.question_form.has_value()) << "Enter after the field's own text answers";
    auto reply = rx.recv();
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->answers.size(), 1u);
    EXPECT_EQ(reply->answers[0].free_text, std::optional<std::string>("yes"));
    EXPECT_EQ(t.composer(), "fix it allbecause so");
  }
}

// Enter held down at a box, nothing written: the press came too early and is refused; its repeats
// (the first after the terminal's repeat delay, 0.25 to 1 s, the rest 33 ms apart) answer
// nothing, and neither does a repeat the terminal reports as one. Let go, a deliberate Enter
// answers.
TEST(DecisionGuard, AHeldEnterAnswersNothing) {
  for (const auto delay : {250ms, 550ms, 670ms, 1000ms}) {
    SCOPED_TRACE(delay.count());
    Typist t;
    auto [tx, rx] = async::OneShot<protocol::Decision>();
    protocol::PermissionRequest req;
    req.tool_name = "run_bash";
    req.preview = protocol::preview::BashCommand{"touch ../x", "/w", {}, {}};
    t.h.apply(protocol::ev::PermissionAsk{req, std::move(tx)});
    t.frame();
    t.h.clock.advance(130ms);
    t.hold_enter(delay, 20);
    KeyEvent reported = kEnter;
    reported.kind = term::KeyEventKind::kRepeat;
    t.key_after(33ms, reported);
    t.key_after(450ms, reported);
    EXPECT_TRUE(t.h.app.permission_modal.has_value()) << "nothing held down answered";
    EXPECT_EQ(typed_ahead_note(t.h.app.permission_modal->guard, false), "Enter 按早了，稍候再按 · ");
    t.pause(kRepeatWindow);
    t.enter(100ms);
    EXPECT_FALSE(t.h.app.permission_modal.has_value()) << "a deliberate Enter after letting go answers";
  }
}

// Enter held down from before the box opened (it sent the message): the repeat that comes once the
// box is up answers nothing.
TEST(DecisionGuard, AnEnterHeldFromBeforeTheBoxAnswersNothing) {
  Typist t;
  t.h.app.busy = true;
  t.type("go on", 90ms);
  t.key_after(90ms, kEnter);
  ASSERT_EQ(t.h.app.steer_queue.size(), 1u) << "the press sent the message";
  auto [tx, rx] = async::OneShot<protocol::Decision>();
  protocol::PermissionRequest req;
  req.tool_name = "run_bash";
  req.preview = protocol::preview::BashCommand{"touch ../x", "/w", {}, {}};
  t.h.apply(protocol::ev::PermissionAsk{req, std::move(tx)});
  t.frame();
  t.h.clock.advance(100ms);
  t.frame();
  t.key_after(560ms, kEnter);
  for (int i = 0; i < 10; ++i) t.key_after(33ms, kEnter);
  EXPECT_TRUE(t.h.app.permission_modal.has_value()) << "the repeats of the send answered nothing";
  t.pause(kRepeatWindow);
  t.enter(100ms);
  EXPECT_FALSE(t.h.app.permission_modal.has_value());
}

// Enter held down past the answer it gave: its repeats neither send the waiting message nor reach
// the next box; Esc held past a refusal does not cancel the turn.
TEST(DecisionGuard, AKeyHeldPastItsAnswerIsNoAct) {
  Typist t;
  t.h.app.busy = true;
  t.type("keep me", 90ms);
  auto [tx, rx] = async::OneShot<protocol::Decision>();
  protocol::PermissionRequest req;
  req.tool_name = "run_bash";
  req.preview = protocol::preview::BashCommand{"touch ../x", "/w", {}, {}};
  t.h.apply(protocol::ev::PermissionAsk{req, std::move(tx)});
  t.pause(1s);
  t.key(kTurn);
  t.h.clock.advance(300ms);
  t.hold_enter(600ms, 15);
  EXPECT_FALSE(t.h.app.permission_modal.has_value());
  EXPECT_EQ(t.composer(), "keep me") << "the repeats did not send the message";
  EXPECT_TRUE(t.h.app.steer_queue.empty());
  EXPECT_TRUE(t.a.sent.empty());
  t.h.apply(protocol::ev::CompactProposal{"summary", 3, 1});
  t.pause(1s);
  t.key(kTurn);
  t.h.clock.advance(300ms);
  t.key(KeyEvent::key(KeyCode::kEsc));
  for (int i = 0; i < 10; ++i) t.key_after(i == 0 ? 500ms : 33ms, KeyEvent::key(KeyCode::kEsc));
  EXPECT_EQ(t.a.interrupts, 0) << "the held Esc cancelled nothing";
  EXPECT_EQ(t.composer(), "keep me");
}

// Two boxes one after the other, each refused with Esc 0.7 s apart: the second Esc is a press of
// its own (no repeat follows it), and refuses the second box a moment later.
TEST(DecisionGuard, ASecondPressSoonAfterAnAnswerAnswersTheNextBox) {
  Typist t;
  std::vector<async::OneShotReceiver<protocol::Decision>> replies;
  auto ask = [&] {
    auto [tx, rx] = async::OneShot<protocol::Decision>();
    replies.push_back(std::move(rx));
    protocol::PermissionRequest req;
    req.tool_name = "run_bash";
    req.preview = protocol::preview::BashCommand{"make deploy", "/w", {}, {}};
    t.h.apply(protocol::ev::PermissionAsk{req, std::move(tx)});
  };
  ask();
  t.pause(1s);
  t.key(KeyEvent::key(KeyCode::kEsc));
  ASSERT_FALSE(t.h.app.permission_modal.has_value());
  ask();
  t.frame();
  t.key_after(700ms, KeyEvent::key(KeyCode::kEsc));
  EXPECT_TRUE(t.h.app.permission_modal.has_value()) << "held a moment: its repeat may follow";
  t.pause(kRepeatPace);
  EXPECT_FALSE(t.h.app.permission_modal.has_value()) << "none did: it refused the second box";
  EXPECT_EQ(replies[1].recv(), protocol::Decision::deny());
  EXPECT_EQ(t.a.interrupts, 0) << "and cancelled nothing";
}

// Keys in the middle of typing answer nothing: the message's own are kept for it, the rest ignored
// and counted; Ctrl+C always reaches the box.
TEST(DecisionGuard, OtherKeysInTheMiddleOfTypingAreIgnored) {
  Typist t;
  auto [tx, rx] = async::OneShot<protocol::Decision>();
  protocol::PermissionRequest req;
  req.tool_name = "run_bash";
  req.preview = protocol::preview::BashCommand{"touch ../x", "/w", {}, {}};
  t.h.apply(protocol::ev::PermissionAsk{req, std::move(tx)});
  t.pause(1s);
  t.type("abc", 80ms);
  t.key_after(80ms, KeyEvent::key(KeyCode::kEsc));
  t.key_after(80ms, KeyEvent::key(KeyCode::kDown));
  EXPECT_TRUE(t.h.app.permission_modal.has_value());
  EXPECT_EQ(typed_ahead_note(t.h.app.permission_modal->guard, true), "输入框有未发送的消息 · Ctrl+S 转到此框 · ")
      << "Esc answered nothing; the Down was the message's";
  EXPECT_EQ(t.h.app.permission_modal->guard.kept, 4u);
  EXPECT_EQ(t.h.app.permission_modal->guard.ignored, 1u);
  t.key_after(80ms, KeyEvent::character(U'c', term::keymod::kControl));
  EXPECT_FALSE(t.h.app.permission_modal.has_value());
  EXPECT_EQ(rx.recv(), protocol::Decision::deny());
}

// The plan-mode request is answered from the composer: with nothing written, Enter after a quiet
// enters plan mode and typing after a quiet is its feedback; a message written before it stays the
// message, however long the user waits before Enter.
TEST(DecisionGuard, APlanModeRequestTakesOnlyItsOwnFeedback) {
  struct Case {
    const char* name;
    std::function<void(Typist&)> keys;
    std::optional<protocol::PlanDecision> answer;  // none: still open
    std::string composer;
  };
  const std::vector<Case> cases = {
      {"a message, then Enter after a pause",
       [](Typist& t) {
         t.enter(2s);
         t.enter(3s);
       },
       std::nullopt, "draft"},
      {"a message, Ctrl+S, Enter",
       [](Typist& t) {
         t.key_after(1s, kTurn);
         t.enter(200ms);
       },
       protocol::PlanDecision::approve(), "draft"},
      {"a message, Ctrl+S, Esc",
       [](Typist& t) {
         t.key_after(1s, kTurn);
         t.key_after(200ms, KeyEvent::key(KeyCode::kEsc));
       },
       protocol::PlanDecision::reject(std::string(kPlanModeDeclined)), "draft"},
      {"cleared, then feedback after a pause",
       [](Typist& t) {
         t.key_after(1s, KeyEvent::character(U'u', term::keymod::kControl));
         t.pause(1s);
         t.type("no thanks", 90ms);
         t.enter(300ms);
       },
       protocol::PlanDecision::reject("no thanks"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Typist t;
    t.type("draft", 90ms);
    auto [tx, rx] = async::OneShot<protocol::PlanDecision>();
    t.h.apply(protocol::ev::PlanModeRequested{"a big change", std::move(tx)});
    t.frame();
    c.keys(t);
    if (c.answer) {
      EXPECT_EQ(rx.recv(), *c.answer);
    } else {
      EXPECT_EQ(t.h.app.pending_decision, PendingDecision::kPlanMode);
    }
    EXPECT_EQ(t.composer(), c.composer);
  }
}

// The route of one key, as the guard judges it.
TEST(DecisionGuard, Routes) {
  const Instant t0{};
  struct Case {
    const char* name;
    DecisionKeyGuard guard;
    GuardedKey key;
    KeyRoute route;
  };
  const auto shown = [&](std::optional<Instant> last = std::nullopt, bool turned = false,
                         std::optional<KeyEvent> last_event = std::nullopt) {
    DecisionKeyGuard g = armed_decision_guard();
    g.shown_at = t0;
    g.last_key = last;
    g.turned = turned;
    g.last_key_event = last_event;
    return g;
  };
  const auto at = [&](std::chrono::milliseconds d, bool more = false) { return KeyArrival{t0 + d, more}; };
  using K = GuardKeyKind;
  auto with = [](GuardedKey k, KeyArrival a, bool message = false) {
    k.arrival = a;
    k.message = message;
    k.composer_empty = !message;
    return k;
  };
  const KeyEvent down_key = KeyEvent::key(KeyCode::kDown);
  const GuardedKey enter{.kind = K::kEnter, .key = kEnter};
  const GuardedKey esc{.kind = K::kEsc, .key = KeyEvent::key(KeyCode::kEsc)};
  const GuardedKey turn{.kind = K::kTurn, .key = kTurn};
  const GuardedKey down{.kind = K::kMove, .key = down_key, .box_key = true};
  const GuardedKey left{.kind = K::kMove, .key = KeyEvent::key(KeyCode::kLeft)};
  const GuardedKey letter{.kind = K::kText, .key = KeyEvent::character(U'x')};
  const GuardedKey box_letter{.kind = K::kText, .key = KeyEvent::character(U'a'), .box_key = true, .box_letter = true};
  const GuardedKey page{.kind = K::kOther, .key = KeyEvent::key(KeyCode::kPageDown), .box_key = true, .view_key = true};
  GuardedKey repeat = enter;
  repeat.key->kind = term::KeyEventKind::kRepeat;
  auto again = [](GuardedKey k) {
    k.pressed_again = true;
    return k;
  };
  const std::vector<Case> cases = {
      {"no guard", DecisionKeyGuard{}, with(enter, at(0ms)), KeyRoute::kBox},
      {"Enter before the first frame", armed_decision_guard(), with(enter, at(0ms)), KeyRoute::kRefuseSend},
      {"a cursor key before the first frame", armed_decision_guard(), with(down, at(0ms)), KeyRoute::kIgnore},
      {"typing before the first frame", armed_decision_guard(), with(letter, at(0ms)), KeyRoute::kComposer},
      {"Enter just after the box showed", shown(), with(enter, at(399ms)), KeyRoute::kRefuseSend},
      {"Enter after a quiet", shown(), with(enter, at(400ms)), KeyRoute::kBox},
      {"Enter with typing queued behind it", shown(), with(enter, at(900ms, true)), KeyRoute::kRefuseSend},
      {"Enter just after a key that answered nothing", shown(t0 + 600ms), with(enter, at(900ms)),
       KeyRoute::kRefuseSend},
      {"Enter after a quiet since that key", shown(t0 + 600ms), with(enter, at(1000ms)), KeyRoute::kBox},
      {"Enter the terminal reports as a repeat", shown(), with(repeat, at(2000ms)), KeyRoute::kRefuseSend},
      {"Enter again within the repeat delay of a refused Enter", shown(t0 + 100ms, false, kEnter),
       with(enter, at(100ms + kRepeatWindow - 1ms)), KeyRoute::kRefuseSend},
      {"Enter again after the repeat delay of a refused Enter", shown(t0 + 100ms, false, kEnter),
       with(enter, at(100ms + kRepeatWindow)), KeyRoute::kBox},
      {"Enter after a quiet, the same key pressed just before (it sent a message)", shown(),
       with(again(enter), at(900ms)), KeyRoute::kHold},
      {"Esc after turning, the same key pressed just before", shown(t0 + 600ms, true),
       with(again(esc), at(700ms), true), KeyRoute::kHold},
      {"another key soon after a refused Enter", shown(t0 + 100ms, false, kEnter), with(down, at(600ms)),
       KeyRoute::kBox},
      {"Enter while a message waits, after any pause: held to see whether a paste goes on", shown(t0 + 600ms),
       with(enter, at(9000ms), true), KeyRoute::kHold},
      {"Enter while a message waits, held down", shown(t0 + 600ms, false, kEnter), with(enter, at(700ms), true),
       KeyRoute::kRefuseSend},
      {"Enter while a message waits, reported as a repeat", shown(), with(repeat, at(9000ms), true),
       KeyRoute::kRefuseSend},
      {"Esc while a message waits, after any pause", shown(), with(esc, at(9000ms), true), KeyRoute::kIgnore},
      {"Ctrl+C at once", shown(t0 + 400ms), with({.kind = K::kCancel}, at(410ms), true), KeyRoute::kBox},
      {"Ctrl+S while a message waits", shown(t0 + 400ms), with(turn, at(410ms), true), KeyRoute::kTurn},
      {"Ctrl+S with nothing written", shown(), with(turn, at(900ms)), KeyRoute::kIgnore},
      {"Ctrl+S before the first frame", armed_decision_guard(), with(turn, at(0ms), true), KeyRoute::kIgnore},
      {"Enter after turning to the box", shown(t0 + 600ms, true), with(enter, at(700ms), true), KeyRoute::kBox},
      {"Enter after turning, held down", shown(t0 + 600ms, true), with(repeat, at(700ms), true), KeyRoute::kRefuseSend},
      {"Esc after turning to the box", shown(t0 + 600ms, true), with(esc, at(700ms), true), KeyRoute::kBox},
      {"a box's arrow after a pause, a message waiting", shown(), with(down, at(5000ms), true), KeyRoute::kComposer},
      {"a box's letter after a pause, a message waiting", shown(), with(box_letter, at(5000ms), true),
       KeyRoute::kComposer},
      {"a box's arrow once turned to it", shown(t0 + 400ms, true), with(down, at(500ms), true), KeyRoute::kBox},
      {"a box's letter once turned to it", shown(t0 + 400ms, true), with(box_letter, at(500ms), true), KeyRoute::kHold},
      {"a letter once turned to the box", shown(t0 + 400ms, true), with(letter, at(500ms), true), KeyRoute::kComposer},
      {"a cursor key the box has none of, once turned", shown(t0 + 400ms, true), with(left, at(500ms), true),
       KeyRoute::kComposer},
      {"a box's arrow after a quiet, nothing written", shown(), with(down, at(500ms)), KeyRoute::kBox},
      {"a box's arrow in a burst, nothing written", shown(t0 + 400ms), with(down, at(500ms)), KeyRoute::kIgnore},
      {"a cursor key the box has none of, nothing written", shown(), with(left, at(500ms)), KeyRoute::kIgnore},
      {"Backspace is typing", shown(), with({.kind = K::kErase}, at(500ms)), KeyRoute::kComposer},
      {"an edit key, a message waiting", shown(), with({.kind = K::kEdit}, at(500ms), true), KeyRoute::kComposer},
      {"a view key, a message waiting", shown(t0 + 400ms), with(page, at(410ms), true), KeyRoute::kBox},
      {"another key after a quiet", shown(), with({.kind = K::kOther}, at(500ms)), KeyRoute::kBox},
      {"another key in a burst", shown(t0 + 400ms), with({.kind = K::kOther}, at(500ms)), KeyRoute::kIgnore},
      {"a letter of the box after a quiet", shown(), with(box_letter, at(500ms)), KeyRoute::kHold},
      {"a letter of the box with typing behind it", shown(), with(box_letter, at(500ms, true)), KeyRoute::kComposer},
      {"a letter of the box in a burst", shown(t0 + 400ms), with(box_letter, at(500ms)), KeyRoute::kComposer},
      {"any other letter after a quiet", shown(), with(letter, at(500ms)), KeyRoute::kComposer},
      {"text for a field, nothing written", shown(), with({.kind = K::kText, .box_text = true}, at(500ms)),
       KeyRoute::kBox},
      {"text for a field, a message waiting", shown(), with({.kind = K::kText, .box_text = true}, at(500ms), true),
       KeyRoute::kComposer},
      {"text for a field in a burst, after the box's keys moved to it",
       [&] {
         DecisionKeyGuard g = shown();
         g.at_box = true;
         return g;
       }(),
       with({.kind = K::kText, .box_text = true}, at(100ms, true)), KeyRoute::kBox},
      {"text for a field once turned to it", shown(t0 + 400ms, true),
       with({.kind = K::kText, .box_text = true}, at(450ms), true), KeyRoute::kBox},
      {"the composer as the field: typing after a quiet", shown(),
       with({.kind = K::kText, .composer_field = true}, at(500ms)), KeyRoute::kBox},
      {"the composer as the field: typing at once is a message", shown(),
       with({.kind = K::kText, .composer_field = true}, at(100ms)), KeyRoute::kComposer},
      {"the composer as the field: Enter just after", shown(t0 + 400ms),
       with({.kind = K::kEnter, .composer_field = true}, at(500ms)), KeyRoute::kRefuseSend},
      {"the composer as the field: Enter after a quiet", shown(t0 + 400ms),
       with({.kind = K::kEnter, .composer_field = true}, at(800ms)), KeyRoute::kBox},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decision_guard_route(c.guard, c.key), c.route);
  }
}

// Every key the terminal's decoder can give has a row in the guard's table, and a kind: the
// decoder is fed every byte, every escape sequence family with every final byte, the keys of the
// progressive keyboard protocol, with every modifier, and what it gives is looked up. A code the
// decoder gains without a row fails here.
TEST(DecisionGuard, EveryKeyTheDecoderGivesHasARow) {
  std::vector<std::string> inputs;
  for (int b = 0; b < 256; ++b) {
    inputs.push_back(std::string(1, static_cast<char>(b)));
    inputs.push_back("\x1b" + std::string(1, static_cast<char>(b)));
    inputs.push_back("\x1bO" + std::string(1, static_cast<char>(b)));
  }
  for (int final = 0x40; final <= 0x7E; ++final) {
    for (int mods = 1; mods <= 16; ++mods) {
      inputs.push_back("\x1b[" + std::string(1, static_cast<char>(final)));
      inputs.push_back("\x1b[1;" + std::to_string(mods) + std::string(1, static_cast<char>(final)));
    }
  }
  for (int n = 0; n <= 40; ++n) {
    for (int mods = 1; mods <= 16; ++mods)
      inputs.push_back("\x1b[" + std::to_string(n) + ";" + std::to_string(mods) + "~");
  }
  for (int code = 0; code < 0x3000; code += (code < 256 ? 1 : 97)) {
    for (int mods : {1, 2, 3, 5, 9, 17, 33})
      inputs.push_back("\x1b[" + std::to_string(code) + ";" + std::to_string(mods) + "u");
  }
  for (int code = 57344; code <= 57460; ++code) {
    for (int mods : {1, 2, 5}) inputs.push_back("\x1b[" + std::to_string(code) + ";" + std::to_string(mods) + "u");
  }
  const std::span<const GuardKeyRow> rows = guard_key_rows();
  std::set<term::KeyCode> seen;
  for (const std::string& in : inputs) {
    for (const term::Event& e : term::decode_all(in)) {
      const auto* key = std::get_if<KeyEvent>(&e);
      if (key == nullptr) continue;
      seen.insert(key->code);
      const bool has_row = std::ranges::any_of(rows, [&](const GuardKeyRow& r) { return r.code == key->code; });
      ASSERT_TRUE(has_row) << "no row for " << term::describe(e);
      (void)guard_key_kind(*key);
    }
  }
  // The table has one row per code, no more: each row names a code the decoder gives.
  std::set<term::KeyCode> codes;
  for (const GuardKeyRow& r : rows) {
    EXPECT_TRUE(codes.insert(r.code).second) << "two rows for code " << static_cast<int>(r.code);
    EXPECT_TRUE(seen.contains(r.code) || r.code == term::KeyCode::kNull)
        << "a row for a code never given: " << static_cast<int>(r.code);
  }
  // Each kind as the table says, for a few keys of each.
  EXPECT_EQ(guard_key_kind(KeyEvent::character(U'x')), GuardKeyKind::kText);
  EXPECT_EQ(guard_key_kind(KeyEvent::character(U'c', term::keymod::kControl)), GuardKeyKind::kCancel);
  EXPECT_EQ(guard_key_kind(kTurn), GuardKeyKind::kTurn);
  EXPECT_EQ(term::decode_all("\x13").size(), 1u);
  EXPECT_TRUE(is_turn_key(std::get<KeyEvent>(term::decode_all("\x13")[0]))) << "Ctrl+S as a terminal sends it";
  EXPECT_EQ(guard_key_kind(KeyEvent::character(U'w', term::keymod::kControl)), GuardKeyKind::kEdit);
  EXPECT_EQ(guard_key_kind(KeyEvent::character(U'b', term::keymod::kAlt)), GuardKeyKind::kMove);
  EXPECT_EQ(guard_key_kind(KeyEvent::character(U'g', term::keymod::kControl)), GuardKeyKind::kOther);
  EXPECT_EQ(guard_key_kind(kEnter), GuardKeyKind::kEnter);
  EXPECT_EQ(guard_key_kind(KeyEvent::key(KeyCode::kEnter, term::keymod::kShift)), GuardKeyKind::kEdit);
  EXPECT_EQ(guard_key_kind(KeyEvent::key(KeyCode::kLeft)), GuardKeyKind::kMove);
  EXPECT_EQ(guard_key_kind(KeyEvent::key(KeyCode::kUp, term::keymod::kShift)), GuardKeyKind::kOther);
  EXPECT_EQ(guard_key_kind(KeyEvent::key(KeyCode::kPageDown)), GuardKeyKind::kOther);
  EXPECT_EQ(guard_key_kind(KeyEvent::key(KeyCode::kTab)), GuardKeyKind::kEdit);
  EXPECT_EQ(guard_key_kind(KeyEvent::key(KeyCode::kBackspace)), GuardKeyKind::kErase);
  EXPECT_EQ(guard_key_kind(KeyEvent::key(KeyCode::kBackspace, term::keymod::kAlt)), GuardKeyKind::kEdit);
  EXPECT_EQ(guard_key_kind(KeyEvent::function(5)), GuardKeyKind::kOther);
}

// Keys kept for the composer while a box waits are kept whole and in order, edits among them: a
// cursor key, Backspace, a word cut, Home and End apply where they were typed.
TEST(DecisionGuard, KeptKeysAreKeptWholeWithTheirEdits) {
  for (const bool question : {false, true}) {
    SCOPED_TRACE(question ? "question form" : "permission");
    Typist t;
    t.type("parsr", 90ms);
    if (question) {
      auto [tx, rx] = async::OneShot<protocol::UserQuestionReply>();
      protocol::UserQuestionRequest req{"q1", {testing::question("Parts", false, {"alpha", "beta"})}};
      t.h.apply(protocol::ev::UserQuestionAsk{req, std::move(tx)});
    } else {
      auto [tx, rx] = async::OneShot<protocol::Decision>();
      protocol::PermissionRequest req;
      req.tool_name = "run_bash";
      req.preview = protocol::preview::BashCommand{"touch ../x", "/w", {}, {}};
      t.h.apply(protocol::ev::PermissionAsk{req, std::move(tx)});
    }
    t.frame();
    t.key_after(90ms, KeyEvent::key(KeyCode::kLeft));
    t.type("e", 90ms);
    EXPECT_EQ(t.composer(), "parser");
    t.key_after(90ms, KeyEvent::key(KeyCode::kEnd));
    t.type(" the hex", 90ms);
    t.key_after(90ms, KeyEvent::character(U'w', term::keymod::kControl));
    t.type("tree", 90ms);
    t.key_after(90ms, KeyEvent::key(KeyCode::kBackspace));
    t.key_after(90ms, KeyEvent::key(KeyCode::kHome));
    t.type("a ", 90ms);
    EXPECT_EQ(t.composer(), "a parser the tre");
    t.pause(600ms);
    t.key(KeyEvent::key(KeyCode::kDown));
    t.key(KeyEvent::key(KeyCode::kEnd));
    t.type("e", 90ms);
    EXPECT_EQ(t.composer(), "a parser the tree");
    if (question) {
      EXPECT_EQ(t.h.app.question_form->cursor, 0u) << "the Down moved the message, not the box";
    } else {
      EXPECT_EQ(t.h.app.permission_modal->cursor, 0u) << "the Down moved the message, not the box";
    }
    EXPECT_TRUE(t.a.sent.empty());
  }
}

// An Enter 0.2 s after a box opens, nothing written, is refused, and the hint says to wait; after a
// quiet the box's keys work as they always did, a move and Enter in quick succession among them.
TEST(DecisionGuard, AnEarlyEnterIsToldToWait) {
  Typist t;
  auto [tx, rx] = async::OneShot<protocol::Decision>();
  protocol::PermissionRequest req;
  req.tool_name = "run_bash";
  req.preview = protocol::preview::BashCommand{"touch ../x", "/w", {}, {}};
  t.h.apply(protocol::ev::PermissionAsk{req, std::move(tx)});
  t.frame();
  t.enter(200ms);
  ASSERT_TRUE(t.h.app.permission_modal.has_value());
  EXPECT_EQ(typed_ahead_note(t.h.app.permission_modal->guard, false), "Enter 按早了，稍候再按 · ");
  t.pause(kRepeatWindow);
  t.key_after(100ms, KeyEvent::key(KeyCode::kDown));
  t.enter(120ms);
  EXPECT_FALSE(t.h.app.permission_modal.has_value()) << "a move and Enter answer at once";
  EXPECT_NE(rx.recv(), protocol::Decision::allow()) << "with the row moved to";
}

// What makes a held letter typing: what comes close behind it.
TEST(DecisionGuard, HeldLetters) {
  const KeyEvent letter = KeyEvent::character(U'x');
  const KeyEvent esc = KeyEvent::key(KeyCode::kEsc);
  const KeyEvent down = KeyEvent::key(KeyCode::kDown);
  const KeyEvent backspace = KeyEvent::key(KeyCode::kBackspace);
  const KeyEvent ctrl_c = KeyEvent::character(U'c', term::keymod::kControl);
  struct Case {
    const KeyEvent* next;
    bool paste;
    std::chrono::milliseconds gap;
    bool typing;
  };
  for (const Case& c :
       {Case{&letter, false, 100ms, true}, Case{&kEnter, false, 100ms, true}, Case{&esc, false, 100ms, true},
        Case{&backspace, false, 100ms, true}, Case{&ctrl_c, false, 100ms, true}, Case{nullptr, true, 100ms, true},
        Case{&down, false, 100ms, false}, Case{&letter, false, 400ms, false}, Case{nullptr, false, 400ms, false}}) {
    EXPECT_EQ(held_letter_is_typing(c.next, c.paste, c.gap), c.typing)
        << (c.next ? static_cast<int>(c.next->code) : -1) << " " << c.paste << " " << c.gap.count();
  }
}

}  // namespace
}  // namespace tevra::tui::app
