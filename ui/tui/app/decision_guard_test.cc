// The decision boxes' guard as a user who is typing a message meets it: typing that goes on
// through a box's opening and through pauses between words goes into the composer whole (its
// edits too) and answers nothing, an Enter of the message sends nothing and answers nothing at
// any pause, and the box answers once the user has turned to it with one of its keys. A box that
// opens while nothing is written answers its keys after a quiet. The clock is the test's: keys
// come when it says.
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
  KeyEvent turn = KeyEvent::key(KeyCode::kDown);  // the key that turns to the box
  std::string turn_keys = "↑/↓";                  // as its hint names them
  bool composer_field = false;                    // answered from the composer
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
       [](Typist& t) -> DecisionKeyGuard& { return t.h.app.plan_guard; }, KeyEvent::key(KeyCode::kDown), "↑/↓ 或 1/2"},
      {"plan-mode request",
       [&](Typist& t) {
         t.h.apply(protocol::ev::PlanModeRequested{"a big change", std::move(mode_tx)});
       },
       [](Typist& t) { return t.h.app.pending_decision == PendingDecision::kPlanMode; },
       [](Typist& t) -> DecisionKeyGuard& { return t.h.app.plan_mode_guard; }, KeyEvent::key(KeyCode::kDown), "", true},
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
       [](Typist& t) -> DecisionKeyGuard& { return t.h.app.compaction_guard; }, KeyEvent::character(U'a'), "A/D/I"},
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
    if (!c.composer_field) {
      EXPECT_EQ(c.guard(t).kept, message.size() - std::string("also ch").size());
      EXPECT_EQ(typed_ahead_note(c.guard(t), c.turn_keys), "已为输入框保留 " + std::to_string(c.guard(t).kept) +
                                                               " 个键 · Enter 未发送，按 " + c.turn_keys +
                                                               " 转到此框 · ")
          << "the Enter sent nothing, and the hint says which key turns to the box";
    }
    EXPECT_TRUE(t.a.sent.empty());
    EXPECT_EQ(t.notices_with("❯ "), 0u) << "nothing was echoed as sent";
    // A second Enter soon after, as when nothing seemed to happen: still nothing.
    t.enter(150ms);
    EXPECT_TRUE(c.is_open(t)) << "a second Enter is the message's too";
    t.type("!", 100ms);
    if (!c.composer_field) {
      // Enter is the message's at any pause.
      t.enter(2s);
      EXPECT_TRUE(c.is_open(t)) << "an Enter after a pause is the message's";
      // The user turns to the box, then answers.
      t.pause(kDecisionKeyGuard);
      t.key(c.turn);
      EXPECT_TRUE(c.is_open(t)) << "the key that turns to the box answers nothing";
      t.pause(kDecisionKeyGuard);
    } else {
      t.pause(kDecisionKeyGuard);
    }
    t.enter(100ms);
    EXPECT_FALSE(c.is_open(t)) << "Enter after turning to the box answers";
    EXPECT_EQ(t.composer(), c.composer_field ? "" : message + "!") << "the message stays";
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

// A letter of the box pressed after a pause is the box's only when nothing is typed behind it:
// the proposal's "a" of "ary" after a pause is typing. Once a message is written a lone letter
// only turns to the box, picking the answer it names, and Enter gives that answer.
TEST(DecisionGuard, ALetterOfTheBoxTurnsToItOnlyAlone) {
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
  EXPECT_EQ(t.h.app.compaction.kind, CompactionState::Kind::kProposal) << "a letter alone only turns to the box";
  EXPECT_TRUE(t.a.sent.empty());
  EXPECT_EQ(t.h.app.compaction_choice, 1u) << "and picks declining";
  t.enter(150ms);
  EXPECT_EQ(t.h.app.compaction.kind, CompactionState::Kind::kIdle) << "Enter gives the answer picked";
  ASSERT_EQ(t.a.sent.size(), 1u);
  const auto* decision = std::get_if<protocol::cmd::CompactDecision>(&t.a.sent[0]);
  ASSERT_NE(decision, nullptr);
  EXPECT_EQ(decision->decision, protocol::CompactDecision::kDecline);
  EXPECT_EQ(t.composer(), "aryd");
}

// With nothing written, the proposal's letter answers alone after a quiet, as it always did.
TEST(DecisionGuard, ALetterAnswersABoxOpenedWithNothingWritten) {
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

// Keys in the middle of typing answer nothing: the message's own (a cursor key) are kept for it,
// the rest ignored and counted; Ctrl+C always reaches the box.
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
  EXPECT_EQ(typed_ahead_note(t.h.app.permission_modal->guard),
            "已为输入框保留 4 个键 · 按 ↑/↓ 转到此框 · 已忽略 1 个提前按下的键 · ")
      << "Esc answered nothing; the Down in the middle of typing was the message's";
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
  const auto shown = [&](std::optional<Instant> last = std::nullopt, bool typing = false, bool turned = false) {
    DecisionKeyGuard g = armed_decision_guard();
    g.shown_at = t0;
    g.last_key = last;
    g.typing = typing;
    g.turned = turned;
    return g;
  };
  const auto writing = [&](std::optional<Instant> last = std::nullopt) { return shown(last, true); };
  const auto at = [&](std::chrono::milliseconds d, bool more = false) { return KeyArrival{t0 + d, more}; };
  using K = GuardKeyKind;
  const GuardedKey enter{.kind = K::kEnter, .composer_empty = true};
  auto with = [](GuardedKey k, KeyArrival a) {
    k.arrival = a;
    return k;
  };
  const GuardedKey down{.kind = K::kMove, .box_key = true};
  const GuardedKey left{.kind = K::kMove};
  const GuardedKey letter{.kind = K::kText};
  const GuardedKey box_letter{.kind = K::kText, .box_key = true, .box_letter = true};
  const GuardedKey page{.kind = K::kOther, .box_key = true, .view_key = true};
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
      {"Enter while a message is written, after any pause", writing(t0 + 600ms), with(enter, at(9000ms)),
       KeyRoute::kRefuseSend},
      {"Enter after turning to the box", shown(t0 + 600ms, true, true), with(enter, at(700ms)), KeyRoute::kBox},
      {"Esc after a quiet, a message written", writing(), with({.kind = K::kEsc}, at(500ms)), KeyRoute::kBox},
      {"Esc in the middle of typing", writing(t0 + 400ms), with({.kind = K::kEsc}, at(500ms)), KeyRoute::kIgnore},
      {"Ctrl+C at once", writing(t0 + 400ms), with({.kind = K::kCancel}, at(410ms)), KeyRoute::kBox},
      {"a box's arrow after a quiet, nothing written", shown(), with(down, at(500ms)), KeyRoute::kBox},
      {"a box's arrow after a quiet, a message written", writing(), with(down, at(500ms)), KeyRoute::kTurn},
      {"a box's arrow in the middle of typing is the message's", writing(t0 + 400ms), with(down, at(500ms)),
       KeyRoute::kComposer},
      {"a box's arrow in a burst, nothing written", shown(t0 + 400ms), with(down, at(500ms)), KeyRoute::kIgnore},
      {"a box's arrow once turned to it", shown(t0 + 400ms, true, true), with(down, at(500ms)), KeyRoute::kBox},
      {"a cursor key the box has none of, a message written", writing(), with(left, at(500ms)), KeyRoute::kComposer},
      {"a cursor key the box has none of, nothing written", shown(), with(left, at(500ms)), KeyRoute::kIgnore},
      {"Backspace is typing", shown(), with({.kind = K::kErase}, at(500ms)), KeyRoute::kComposer},
      {"an edit key, a message written", writing(), with({.kind = K::kEdit}, at(500ms)), KeyRoute::kComposer},
      {"an edit key, nothing written", shown(), with({.kind = K::kEdit}, at(500ms)), KeyRoute::kIgnore},
      {"a view key after a quiet, a message written", writing(), with(page, at(500ms)), KeyRoute::kBox},
      {"another key after a quiet", shown(), with({.kind = K::kOther}, at(500ms)), KeyRoute::kBox},
      {"another key in a burst", shown(t0 + 400ms), with({.kind = K::kOther}, at(500ms)), KeyRoute::kIgnore},
      {"a letter of the box after a quiet", shown(), with(box_letter, at(500ms)), KeyRoute::kHold},
      {"a letter of the box after a quiet, a message written", writing(), with(box_letter, at(500ms)), KeyRoute::kHold},
      {"a letter of the box with typing behind it", shown(), with(box_letter, at(500ms, true)), KeyRoute::kComposer},
      {"a letter of a box the user turned to, nothing written", shown(std::nullopt, false, true),
       with(box_letter, at(500ms)), KeyRoute::kBox},
      {"a letter of the box in the middle of typing", writing(t0 + 400ms), with(box_letter, at(500ms)),
       KeyRoute::kComposer},
      {"any other letter after a quiet", shown(), with(letter, at(500ms)), KeyRoute::kComposer},
      {"text for a field, no message going", shown(),
       with({.kind = K::kText, .box_text = true, .composer_empty = true}, at(500ms)), KeyRoute::kBox},
      {"text for a field, a message going", shown(), with({.kind = K::kText, .box_text = true}, at(500ms)),
       KeyRoute::kComposer},
      {"text for a field once turned to it", shown(t0 + 400ms, true, true),
       with({.kind = K::kText, .box_text = true}, at(450ms)), KeyRoute::kBox},
      {"the composer as the field: typing", shown(), with({.kind = K::kText, .composer_field = true}, at(0ms)),
       KeyRoute::kBox},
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
  EXPECT_EQ(guard_key_kind(KeyEvent::character(U'w', term::keymod::kControl)), GuardKeyKind::kEdit);
  EXPECT_EQ(guard_key_kind(KeyEvent::character(U'b', term::keymod::kAlt)), GuardKeyKind::kMove);
  EXPECT_EQ(guard_key_kind(KeyEvent::character(U'g', term::keymod::kControl)), GuardKeyKind::kOther);
  EXPECT_EQ(guard_key_kind(KeyEvent::key(KeyCode::kEnter)), GuardKeyKind::kEnter);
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
// cursor key, Backspace, a word cut, Home and End apply where they were typed; a key that turned to
// the box is given back to the message when typing goes on, and what it picked is put back.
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
    t.h.clock.advance(90ms);
    t.key(KeyEvent::key(KeyCode::kLeft));
    t.type("e", 90ms);
    EXPECT_EQ(t.composer(), "parser");
    t.h.clock.advance(90ms);
    t.key(KeyEvent::key(KeyCode::kEnd));
    t.type(" the hex", 90ms);
    t.h.clock.advance(90ms);
    t.key(KeyEvent::character(U'w', term::keymod::kControl));
    t.type("tree", 90ms);
    t.h.clock.advance(90ms);
    t.key(KeyEvent::key(KeyCode::kBackspace));
    t.h.clock.advance(90ms);
    t.key(KeyEvent::key(KeyCode::kHome));
    t.type("a ", 90ms);
    EXPECT_EQ(t.composer(), "a parser the tre");
    // A pause, a key of the box (it turns to the box), and typing again: the key was the message's.
    t.pause(600ms);
    t.key(KeyEvent::key(KeyCode::kDown));
    t.key(KeyEvent::key(KeyCode::kEnd));
    t.type("e", 90ms);
    EXPECT_EQ(t.composer(), "a parser the tree");
    if (question) {
      EXPECT_EQ(t.h.app.question_form->cursor, 0u) << "the key that turned to the box moved nothing";
    } else {
      EXPECT_EQ(t.h.app.permission_modal->cursor, 0u) << "the key that turned to the box moved nothing";
      EXPECT_FALSE(t.h.app.permission_modal->guard.turned) << "typing turned back to the message";
    }
    EXPECT_TRUE(t.a.sent.empty());
  }
}

// Bare letters between pauses (the proposal's own among them) answer nothing: each turns to the box
// and picks, and when typing goes on they are the message's, in order, and the pick is put back.
// The same for arrows that moved a box's highlight after the turn.
TEST(DecisionGuard, BareLettersBetweenPausesStayTheMessages) {
  {
    Typist t;
    t.type("ok so ", 90ms);
    t.h.apply(protocol::ev::CompactProposal{"summary", 3, 1});
    t.type("I", 90ms);
    t.pause(700ms);
    t.type("a", 90ms);
    t.pause(700ms);
    t.type("n", 90ms);
    t.pause(700ms);
    EXPECT_EQ(t.h.app.compaction_choice, 1u) << "the lone letters picked, the last declining";
    t.type("d more", 90ms);
    EXPECT_EQ(t.h.app.compaction.kind, CompactionState::Kind::kProposal);
    EXPECT_TRUE(t.a.sent.empty());
    EXPECT_EQ(t.composer(), "ok so Iand more") << "every letter is the message's, in order";
    EXPECT_EQ(t.h.app.compaction_choice, 0u) << "and the pick is put back";
    t.enter(2s);
    EXPECT_EQ(t.h.app.compaction.kind, CompactionState::Kind::kProposal) << "the message's Enter answers nothing";
  }
  {
    Typist t;
    t.type("line one", 90ms);
    t.key(KeyEvent::key(KeyCode::kEnter, term::keymod::kShift));
    t.type("two", 90ms);
    auto [tx, rx] = async::OneShot<protocol::Decision>();
    protocol::PermissionRequest req;
    req.tool_name = "run_bash";
    req.preview = protocol::preview::BashCommand{"touch ../x", "/w", {}, {}};
    t.h.apply(protocol::ev::PermissionAsk{req, std::move(tx)});
    t.pause(700ms);
    t.key(KeyEvent::key(KeyCode::kUp));
    t.h.clock.advance(120ms);
    t.key(KeyEvent::key(KeyCode::kUp));
    EXPECT_NE(t.h.app.permission_modal->cursor, 0u) << "the second Up moved the highlight";
    t.type("X", 90ms);
    EXPECT_EQ(t.h.app.permission_modal->cursor, 0u) << "put back once typing went on";
    EXPECT_EQ(t.composer(), "linXe one\ntwo") << "both Ups were the message's, as the composer takes them";
    EXPECT_TRUE(t.a.sent.empty());
  }
}

// A digit that names an answer picks it as it turns to the box; when typing goes on it is the
// message's again and the pick is put back.
TEST(DecisionGuard, ATurningDigitPicksAndIsPutBack) {
  Typist t;
  t.type("see ", 90ms);
  auto [tx, rx] = async::OneShot<protocol::PlanDecision>();
  t.h.apply(protocol::ev::PlanReady{"do it", std::move(tx)});
  t.type("step", 90ms);
  t.pause(700ms);
  t.type("2", 90ms);
  t.pause(kDecisionKeyGuard);
  EXPECT_EQ(t.h.app.plan_choice, 1u) << "the lone digit picked the feedback";
  EXPECT_TRUE(t.h.app.plan_guard.turned);
  t.type("nd", 90ms);
  EXPECT_EQ(t.composer(), "see step2nd") << "typing went on: the digit was the message's";
  EXPECT_EQ(t.h.app.plan_choice, 0u) << "and its pick is put back";
  t.enter(100ms);
  EXPECT_EQ(t.h.app.pending_decision, PendingDecision::kPlan);
  t.pause(600ms);
  t.type("2", 90ms);
  t.pause(kDecisionKeyGuard);
  t.enter(200ms);
  EXPECT_FALSE(t.h.app.plan_box_shown) << "Enter gives the pick: the plan's box leaves for the feedback";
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
  EXPECT_EQ(typed_ahead_note(t.h.app.permission_modal->guard), "Enter 按早了，稍候再按 · ");
  t.pause(kDecisionKeyGuard);
  t.h.clock.advance(100ms);
  t.key(KeyEvent::key(KeyCode::kDown));
  t.enter(120ms);
  EXPECT_FALSE(t.h.app.permission_modal.has_value()) << "a move and Enter answer at once";
  EXPECT_NE(rx.recv(), protocol::Decision::allow()) << "with the row moved to";
}

// A box that opens a moment after the last key of a written message opens in the middle of typing:
// its Enter is the message's, at any pause.
TEST(DecisionGuard, ABoxOpenedWhileTypingTakesNoEnterBeforeATurn) {
  Typist t;
  t.type("run the tests", 90ms);
  t.h.clock.advance(1200ms);
  auto [tx, rx] = async::OneShot<protocol::Decision>();
  protocol::PermissionRequest req;
  req.tool_name = "write_file";
  req.preview = protocol::preview::FileWrite{"/w/a.txt"};
  t.h.apply(protocol::ev::PermissionAsk{req, std::move(tx)});
  t.frame();
  t.enter(2s);
  EXPECT_TRUE(t.h.app.permission_modal.has_value()) << "the message's Enter answered nothing";
  t.enter(300ms);
  EXPECT_TRUE(t.h.app.permission_modal.has_value());
  t.pause(600ms);
  t.key(KeyEvent::key(KeyCode::kUp));
  t.enter(150ms);
  EXPECT_FALSE(t.h.app.permission_modal.has_value());
  EXPECT_EQ(rx.recv(), protocol::Decision::allow());
  EXPECT_EQ(t.composer(), "run the tests");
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
