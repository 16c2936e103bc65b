// The decision boxes' guard as a user who is typing a message meets it: typing that goes on
// through a box's opening and through pauses between words goes into the composer and answers
// nothing, an Enter in the middle of it sends nothing, and the box answers once the user has
// stopped typing and pressed one of its keys. The clock is the test's: keys come when it says.
#include "ui/tui/app/decision_guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ui/tui/app/app_test_support.h"
#include "ui/tui/app/keys.h"

namespace tevra::tui::app {
namespace {

using namespace std::chrono_literals;
using term::KeyCode;
using term::KeyEvent;
using testing::AppHarness;
using testing::FakeActions;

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
  void frame() {
    testing::draw_boxes(h.app);
    note_decision_boxes_shown(h.app, h.clock.now());
    if (const auto due = held_key_due(h.app); due && h.clock.now() >= *due) settle_held_key(h.app, a, nullptr, false);
  }
  // `text` a key every `gap`, the first one `gap` from now.
  void type(std::string_view text, std::chrono::milliseconds gap = 100ms) {
    for (char c : text) {
      h.clock.advance(gap);
      key(KeyEvent::character(static_cast<char32_t>(c)));
    }
  }
  void enter(std::chrono::milliseconds after = 100ms) {
    h.clock.advance(after);
    key(KeyEvent::key(KeyCode::kEnter));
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

// The user is writing "also check the" when the box opens; they pause between words (0.3 to 1.5 s)
// and go on, a key every 60 to 120 ms, and end the message with Enter. Nothing answers the box,
// the message stays whole in the composer, and the box's hint says it was not sent.
// Then, after a pause, Enter answers the box.
TEST(DecisionGuard, TypingThroughPausesIsKeptForTheComposerAtEveryBox) {
  auto [ptx, prx] = async::OneShot<protocol::Decision>();
  auto [plan_tx, plan_rx] = async::OneShot<protocol::PlanDecision>();
  auto [mode_tx, mode_rx] = async::OneShot<protocol::PlanDecision>();
  auto [q_tx, q_rx] = async::OneShot<protocol::UserQuestionReply>();
  const std::vector<BoxCase> cases = {
      {"permission",
       [&](Typist& t) {
         protocol::PermissionRequest req;
         req.tool_name = "run_bash";
         req.preview = protocol::preview::BashCommand{"touch ../x", "/w", {}, {}};
         t.h.apply(protocol::ev::PermissionAsk{req, std::move(ptx)});
       },
       [](Typist& t) { return t.h.app.permission_modal.has_value(); },
       [](Typist& t) -> DecisionKeyGuard& { return t.h.app.permission_modal->guard; }},
      {"plan decision",
       [&](Typist& t) {
         t.h.apply(protocol::ev::PlanReady{"do it", std::move(plan_tx)});
       },
       [](Typist& t) { return t.h.app.pending_decision == PendingDecision::kPlan; },
       [](Typist& t) -> DecisionKeyGuard& { return t.h.app.plan_guard; }},
      {"plan-mode request",
       [&](Typist& t) {
         t.h.apply(protocol::ev::PlanModeRequested{"a big change", std::move(mode_tx)});
       },
       [](Typist& t) { return t.h.app.pending_decision == PendingDecision::kPlanMode; },
       [](Typist& t) -> DecisionKeyGuard& { return t.h.app.plan_mode_guard; }},
      {"question form",
       [&](Typist& t) {
         protocol::UserQuestionRequest req{
             "q1",
             {protocol::UserQuestion{"Which?",
                                     "Pick",
                                     false,
                                     {protocol::UserQuestionOption{"first", "", std::nullopt},
                                      protocol::UserQuestionOption{"second", "", std::nullopt}}}}};
         t.h.apply(protocol::ev::UserQuestionAsk{req, std::move(q_tx)});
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
  for (const BoxCase& c : cases) {
    SCOPED_TRACE(c.name);
    Typist t;
    t.type("also ch", 80ms);
    c.open(t);
    // Before the box's first frame, and on through its opening.
    handle_key_event(t.h.app, t.a, KeyEvent::character(U'e'));
    t.type("ck the", 70ms);
    // Pauses between words, each followed by more typing (every letter of the proposal and the
    // plan box among it, and one of them first after a pause).
    t.pause(800ms);
    t.type(" tests", 110ms);
    t.pause(1500ms);
    t.type(" and docs", 60ms);
    t.pause(300ms);
    t.type(" anyway ", 120ms);
    t.pause(1000ms);
    t.type("2 jk ynadi", 90ms);
    t.pause(500ms);
    t.type("ahead", 100ms);
    t.enter(90ms);
    EXPECT_TRUE(c.is_open(t)) << "no key of the message answered the box";
    const std::string message = "also check the tests and docs anyway 2 jk ynadiahead";
    EXPECT_EQ(t.composer(), message) << "the message is whole in the composer";
    EXPECT_EQ(c.guard(t).kept, message.size() - std::string("also ch").size());
    EXPECT_EQ(typed_ahead_note(c.guard(t)),
              "已为输入框保留 " + std::to_string(c.guard(t).kept) + " 个键 · Enter 未发送 · ")
        << "the Enter sent nothing, and the hint says so";
    EXPECT_TRUE(t.a.sent.empty());
    EXPECT_EQ(t.notices_with("❯ "), 0u) << "nothing was echoed as sent";
    // A second Enter in the same burst: still nothing.
    t.type("!", 100ms);
    t.enter(100ms);
    EXPECT_TRUE(c.is_open(t));
    // The user stops typing; Enter answers.
    t.enter(kDecisionKeyGuard);
    EXPECT_FALSE(c.is_open(t)) << "a deliberate Enter answers";
  }
  EXPECT_EQ(prx.recv(), protocol::Decision::allow());
  EXPECT_EQ(plan_rx.recv(), protocol::PlanDecision::approve());
  // The plan-mode request is answered from the composer, which holds the message: it declines
  // with it as the feedback.
  const auto mode = mode_rx.recv();
  ASSERT_TRUE(mode.has_value());
  EXPECT_NE(*mode, protocol::PlanDecision::approve());
  auto reply = q_rx.recv();
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->cancelled);
}

// A letter of the box pressed after a pause answers only when nothing is typed behind it: the
// proposal's "a" of "ary" after a pause is typing, an "a" alone accepts once its moment has passed.
TEST(DecisionGuard, ALetterOfTheBoxAnswersOnlyAlone) {
  Typist t;
  t.h.apply(protocol::ev::CompactProposal{"summary", 3, 1});
  t.pause(1s);
  t.type("ary", 100ms);
  EXPECT_EQ(t.h.app.compaction.kind, CompactionState::Kind::kProposal);
  EXPECT_EQ(t.composer(), "ary");
  t.pause(1s);
  t.type("d", 100ms);
  EXPECT_EQ(t.h.app.compaction.kind, CompactionState::Kind::kProposal) << "held while typing may go on";
  t.enter(100ms);
  EXPECT_EQ(t.h.app.compaction.kind, CompactionState::Kind::kProposal) << "a letter and Enter are a word sent";
  EXPECT_EQ(t.composer(), "aryd");
  t.pause(1s);
  t.type("d", 100ms);
  t.pause(kDecisionKeyGuard);
  EXPECT_EQ(t.h.app.compaction.kind, CompactionState::Kind::kIdle) << "a letter alone declines";
  ASSERT_EQ(t.a.sent.size(), 1u);
  const auto* decision = std::get_if<protocol::cmd::CompactDecision>(&t.a.sent[0]);
  ASSERT_NE(decision, nullptr);
  EXPECT_EQ(decision->decision, protocol::CompactDecision::kDecline);
  EXPECT_EQ(t.composer(), "aryd");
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
  t.h.clock.advance(80ms);
  t.key(KeyEvent::key(KeyCode::kDown));
  ASSERT_TRUE(t.h.app.question_form.has_value());
  EXPECT_TRUE(t.h.app.question_form->flags[0]) << "Space ticked the first option";
  EXPECT_EQ(t.h.app.question_form->cursor, 1u);
  EXPECT_EQ(t.composer(), "");
}

// Text for a box's own field: with no message going, a form whose free-text field has the focus
// takes what is typed after a pause; with a message going (a paste just as the box opened
// included), the typing stays the message's until the user turns to the box with one of its keys.
// A paste is typing like any other.
TEST(DecisionGuard, TheFreeTextFieldTakesTypingMeantForIt) {
  for (const bool writing : {false, true}) {
    SCOPED_TRACE(writing ? "a message going" : "no message going");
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
    t.pause(1s);
    t.key(KeyEvent::key(KeyCode::kDown));
    t.type("yes", 90ms);
    EXPECT_EQ(t.h.app.question_form->other_text, "yes");
    t.enter(90ms);
    EXPECT_FALSE(t.h.app.question_form.has_value()) << "Enter after the field's own text answers";
    auto reply = rx.recv();
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->answers.size(), 1u);
    EXPECT_EQ(reply->answers[0].free_text, std::optional<std::string>("yes"));
  }
}

// Keys other than typing in the middle of it answer nothing and are counted; Ctrl+C always
// reaches the box.
TEST(DecisionGuard, OtherKeysInTheMiddleOfTypingAreIgnored) {
  Typist t;
  auto [tx, rx] = async::OneShot<protocol::Decision>();
  protocol::PermissionRequest req;
  req.tool_name = "run_bash";
  req.preview = protocol::preview::BashCommand{"touch ../x", "/w", {}, {}};
  t.h.apply(protocol::ev::PermissionAsk{req, std::move(tx)});
  t.pause(1s);
  t.type("abc", 80ms);
  t.h.clock.advance(80ms);
  t.key(KeyEvent::key(KeyCode::kEsc));
  t.h.clock.advance(80ms);
  t.key(KeyEvent::key(KeyCode::kDown));
  EXPECT_TRUE(t.h.app.permission_modal.has_value());
  EXPECT_EQ(typed_ahead_note(t.h.app.permission_modal->guard), "已为输入框保留 3 个键 · 已忽略 2 个提前按下的键 · ");
  t.h.clock.advance(80ms);
  t.key(KeyEvent::character(U'c', term::keymod::kControl));
  EXPECT_FALSE(t.h.app.permission_modal.has_value());
  EXPECT_EQ(rx.recv(), protocol::Decision::deny());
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
  const auto shown = [&](std::optional<Instant> typed = std::nullopt, bool engaged = false) {
    DecisionKeyGuard g = armed_decision_guard();
    g.shown_at = t0;
    g.last_typed = typed;
    g.engaged = engaged;
    return g;
  };
  const auto at = [&](std::chrono::milliseconds d, bool more = false) { return KeyArrival{t0 + d, more}; };
  const std::vector<Case> cases = {
      {"no guard", DecisionKeyGuard{}, {.arrival = at(0ms), .enter = true}, KeyRoute::kBox},
      {"Enter before the first frame",
       armed_decision_guard(),
       {.arrival = at(0ms), .enter = true},
       KeyRoute::kRefuseSend},
      {"a cursor key before the first frame", armed_decision_guard(), {.arrival = at(0ms)}, KeyRoute::kIgnore},
      {"typing before the first frame",
       armed_decision_guard(),
       {.arrival = at(0ms), .typing = true},
       KeyRoute::kComposer},
      {"Enter just after the box showed", shown(), {.arrival = at(399ms), .enter = true}, KeyRoute::kRefuseSend},
      {"Enter after a quiet", shown(), {.arrival = at(400ms), .enter = true}, KeyRoute::kBox},
      {"Enter with typing queued behind it",
       shown(),
       {.arrival = at(900ms, true), .enter = true},
       KeyRoute::kRefuseSend},
      {"Enter just after typing", shown(t0 + 600ms), {.arrival = at(900ms), .enter = true}, KeyRoute::kRefuseSend},
      {"Enter after typing stopped", shown(t0 + 600ms), {.arrival = at(1000ms), .enter = true}, KeyRoute::kBox},
      {"a letter of the box after a quiet",
       shown(),
       {.arrival = at(500ms), .typing = true, .box_letter = true},
       KeyRoute::kHold},
      {"a letter of the box with typing behind it",
       shown(),
       {.arrival = at(500ms, true), .typing = true, .box_letter = true},
       KeyRoute::kComposer},
      {"a letter of a box the user turned to",
       shown(std::nullopt, true),
       {.arrival = at(500ms), .typing = true, .box_letter = true},
       KeyRoute::kBox},
      {"a letter of the box in the middle of typing",
       shown(t0 + 400ms, true),
       {.arrival = at(500ms), .typing = true, .box_letter = true},
       KeyRoute::kComposer},
      {"any other letter after a quiet", shown(), {.arrival = at(500ms), .typing = true}, KeyRoute::kComposer},
      {"text for a field, no message going",
       shown(),
       {.arrival = at(500ms), .typing = true, .box_text = true, .composer_empty = true},
       KeyRoute::kBox},
      {"text for a field, a message going",
       shown(),
       {.arrival = at(500ms), .typing = true, .box_text = true},
       KeyRoute::kComposer},
      {"a key the box does not decide with", shown(), {.arrival = at(0ms), .decides = false}, KeyRoute::kBox},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decision_guard_route(c.guard, c.key), c.route);
  }
}

// What makes a held letter typing: what comes close behind it.
TEST(DecisionGuard, HeldLetters) {
  const KeyEvent letter = KeyEvent::character(U'x');
  const KeyEvent enter = KeyEvent::key(KeyCode::kEnter);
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
       {Case{&letter, false, 100ms, true}, Case{&enter, false, 100ms, true}, Case{&esc, false, 100ms, true},
        Case{&backspace, false, 100ms, true}, Case{&ctrl_c, false, 100ms, true}, Case{nullptr, true, 100ms, true},
        Case{&down, false, 100ms, false}, Case{&letter, false, 400ms, false}, Case{nullptr, false, 400ms, false}}) {
    EXPECT_EQ(held_letter_is_typing(c.next, c.paste, c.gap), c.typing)
        << (c.next ? static_cast<int>(c.next->code) : -1) << " " << c.paste << " " << c.gap.count();
  }
}

}  // namespace
}  // namespace tevra::tui::app
