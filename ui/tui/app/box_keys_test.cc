// The boxes' key maps as the user meets them through the key handler: the question form (the
// "Other" field's focus, the summary page, cancelling), the plan decision hidden for feedback,
// the rewind picker and its notice, and the effort picker with "/effort".
#include "ui/tui/app/boxes.h"

#include <set>

#include <gtest/gtest.h>

#include "ui/tui/app/app_test_support.h"
#include "ui/tui/app/compaction_box.h"
#include "ui/tui/app/effort_box.h"
#include "ui/tui/app/help_box.h"
#include "ui/tui/app/plan_box.h"
#include "ui/tui/app/transcript_writer.h"
#include "ui/tui/app/question_box.h"

namespace tevra::tui::app {
namespace {

using term::KeyCode;
using term::KeyEvent;
namespace keymod = term::keymod;
using testing::AppHarness;
using testing::FakeActions;
using testing::question;

// One app with a recorder for what the key handler asks of the loop. Keys go through
// handle_key_event, so a test covers the choice of box as well as the box's own map. Results are
// read back from h.app, from a.sent and from the printed rows.
struct Boxes {
  AppHarness h;
  // Declared after h because it keeps a reference to it; members are built in order and destroyed
  // in reverse, so the reference stays valid for the whole life of the recorder.
  FakeActions a{h};
  // A frame shows the boxes before each key, as the loop draws after every key.
  void code(KeyCode c, term::KeyModifiers m = keymod::kNone) {
    testing::draw_boxes(h.app);
    handle_key_event(h.app, a, KeyEvent::key(c, m));
  }
  void ch(char32_t c, term::KeyModifiers m = keymod::kNone) {
    testing::draw_boxes(h.app);
    handle_key_event(h.app, a, KeyEvent::character(c, m));
  }
  // Sends one key per char, so the text must be ASCII: a character of several UTF-8 bytes would
  // arrive as several wrong keys.
  void type(std::string_view s) {
    for (char c : s) ch(static_cast<char32_t>(c));
  }
  // Looks for s inside single rows above the viewport. Text that wraps onto a second row is not
  // found whole, and neither is anything still inside the viewport.
  bool printed(std::string_view s) {
    for (const std::string& l : h.printed())
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
};

// Holds the receiving end of the answer while the sending end lives in the app's question form, so
// a test can read the reply after the form is gone.
struct Form {
  async::OneShotReceiver<protocol::UserQuestionReply> rx;
};
// Puts the form straight into the app state instead of going through an agent event. Both ends of
// the channel are names bound to parts of one result, so each needs an explicit move.
Form open_form(Boxes& b, std::vector<protocol::UserQuestion> qs) {
  auto [tx, rx] = async::OneShot<protocol::UserQuestionReply>();
  b.h.app.question_form = new_question_form({"r1", std::move(qs)}, std::move(tx));
  return Form{std::move(rx)};
}

// Walks two questions through to the summary, back and out again. In the first, alpha, beta and
// gamma are rows 0 to 2 and "Other" is row 3; Space ticks row 0, two steps down reach row 2 for
// the second tick, and Down lands on row 3.
TEST(QuestionKeys, TicksTypesReviewsAndSubmits) {
  Boxes b;
  Form f = open_form(b, {question("Parts", true, {"alpha", "beta", "gamma"}), question("Size", false, {"s", "m"})});
  b.ch(U' ');
  b.ch(U'j');
  b.ch(U'j');
  b.ch(U' ');
  b.code(KeyCode::kDown);
  ASSERT_TRUE(b.h.app.question_form->on_other) << "landing on \"Other\" gives it the focus";
  b.type("jk x");
  EXPECT_EQ(b.h.app.question_form->other_text, "jk x") << "letters and Space are text in the field";
  // Still the row of "Other": the typed "j" and "k" did not move the highlight as they did before
  // the field had the focus.
  EXPECT_EQ(b.h.app.question_form->cursor, 3u);
  // Takes the "x" off "jk x", and the "y" that follows makes the "jk y" expected in the reply.
  // Enter then leaves the field and moves on to question 1.
  b.code(KeyCode::kBackspace);
  b.type("y");
  b.code(KeyCode::kEnter);
  ASSERT_TRUE(b.h.app.question_form.has_value());
  EXPECT_EQ(b.h.app.question_form->index, 1u);
  // Moves from "s" to "m". Enter picks it and, as this is the last question, opens the summary
  // instead of submitting.
  b.ch(U'j');
  b.code(KeyCode::kEnter);
  ASSERT_TRUE(b.h.app.question_form->review_shown);
  // False means the highlight is on submitting; Down moves it to the way back, which is why the
  // next Enter returns to the questions with the answers kept.
  EXPECT_FALSE(b.h.app.question_form->review_focus);
  b.code(KeyCode::kDown);
  b.code(KeyCode::kEnter);
  ASSERT_FALSE(b.h.app.question_form->review_shown) << "\"返回修改\" goes back to the questions";
  b.code(KeyCode::kRight);
  ASSERT_TRUE(b.h.app.question_form->review_shown) << "Right on the last question opens the summary";
  b.code(KeyCode::kEnter);
  EXPECT_FALSE(b.h.app.question_form.has_value());
  // try_recv does not wait, so the reply has to be in the channel by the time the Enter key has
  // been handled.
  auto reply = f.rx.try_recv();
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->cancelled);
  ASSERT_EQ(reply->answers.size(), 2u);
  // "Other" is listed although Space never ticked it: text in the field is enough to select it.
  // The text itself travels apart, in free_text.
  EXPECT_EQ(reply->answers[0].selected, (std::vector<std::string>{"alpha", "gamma", "Other"}));
  EXPECT_EQ(reply->answers[0].free_text, "jk y");
  EXPECT_EQ(reply->answers[1].selected, std::vector<std::string>{"m"});
  EXPECT_TRUE(b.printed("❯ 选择方案：")) << "the answers are echoed as the user's side";
  EXPECT_TRUE(b.printed("- Parts：alpha、gamma、Other（jk y）"));
}

// Rows are "s" 0, "m" 1 and "Other" 2. The first Esc only gives up the field and puts the
// highlight on row 1, "k" then moves it to row 0, and the second Esc, now outside the field,
// cancels the form.
TEST(QuestionKeys, EscLeavesTheFieldFirstThenCancels) {
  Boxes b;
  Form f = open_form(b, {question("Size", false, {"s", "m"})});
  b.code(KeyCode::kUp);
  ASSERT_TRUE(b.h.app.question_form->on_other) << "Up from the first row wraps to \"Other\"";
  b.code(KeyCode::kEsc);
  ASSERT_TRUE(b.h.app.question_form.has_value()) << "Esc in the field does not cancel";
  EXPECT_FALSE(b.h.app.question_form->on_other);
  EXPECT_EQ(b.h.app.question_form->cursor, 1u) << "the highlight moves back to the last option";
  b.ch(U'k');
  EXPECT_EQ(b.h.app.question_form->cursor, 0u) << "without the focus \"k\" moves";
  b.code(KeyCode::kEsc);
  EXPECT_FALSE(b.h.app.question_form.has_value());
  auto reply = f.rx.try_recv();
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->cancelled);
}

// With a single one-choice question there is nothing to review, so Enter on "m" replies at once
// and no summary comes between.
TEST(QuestionKeys, OneSingleChoiceQuestionSubmitsOnEnterOnly) {
  Boxes b;
  Form f = open_form(b, {question("Size", false, {"s", "m"})});
  b.code(KeyCode::kTab);
  b.code(KeyCode::kRight);
  ASSERT_TRUE(b.h.app.question_form.has_value());
  EXPECT_FALSE(b.h.app.question_form->review_shown) << "Tab and Right do nothing on one single-choice question";
  b.code(KeyCode::kDown);
  b.code(KeyCode::kEnter);
  EXPECT_FALSE(b.h.app.question_form.has_value());
  auto reply = f.rx.try_recv();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->answers.at(0).selected, std::vector<std::string>{"m"});
}

// Ctrl+C has to win in both places where other keys mean something else: in the field a plain "c"
// would be text, and on the summary Enter would submit.
TEST(QuestionKeys, CtrlCCancelsEvenInTheFieldAndOnTheSummary) {
  for (bool review : {false, true}) {
    Boxes b;
    Form f = open_form(b, {question("A", true, {"x", "y"})});
    if (review) {
      // A multiple-choice question opens the summary even when it is the only one and nothing is
      // ticked, unlike the lone single-choice question above.
      b.code(KeyCode::kEnter);
      ASSERT_TRUE(b.h.app.question_form->review_shown);
    } else {
      // Here it takes two Ups from the first row to reach "Other"; in a single-choice question one
      // is enough.
      b.code(KeyCode::kUp);
      b.code(KeyCode::kUp);
      ASSERT_TRUE(b.h.app.question_form->on_other);
    }
    b.ch(U'c', keymod::kControl);
    EXPECT_FALSE(b.h.app.question_form.has_value());
    auto reply = f.rx.try_recv();
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->cancelled);
  }
}

// An answer after a question cancelled with Esc starts a block of its own, under the notice.
TEST(QuestionKeys, EscCancelsAndTheNextAnswerStartsItsOwnBlock) {
  Boxes b;
  // Prints assistant text first, so that there is an earlier block which the later answer could
  // wrongly continue.
  b.h.apply(protocol::ev::TokenDelta{"Before the question."});
  flush_assistant_stream(b.h.app, *b.h.terminal);
  Form f = open_form(b, {question("A", false, {"x", "y"})});
  b.code(KeyCode::kEsc);
  EXPECT_FALSE(b.h.app.question_form.has_value());
  auto reply = f.rx.try_recv();
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->cancelled);
  EXPECT_TRUE(b.printed("已取消回答"));
  b.h.apply(protocol::ev::TokenDelta{"After the question."});
  // The flush moves the streamed text above the viewport, the only place printed() reads. The "⏺"
  // expected below marks the start of a block; a continued block would show the text without it.
  flush_assistant_stream(b.h.app, *b.h.terminal);
  EXPECT_TRUE(b.printed("⏺ After the question.")) << ::testing::PrintToString(b.h.printed());
}

// Choosing the second option does not answer yet: it hides the box so that the composer can take
// the reason. The decision stays pending and the reply is sent only when Enter submits the text.
TEST(PlanKeys, FeedbackHidesTheBoxAndEscShowsItAgain) {
  Boxes b;
  auto [tx, rx] = async::OneShot<protocol::PlanDecision>();
  // The three fields make up an open plan decision: which decision waits, where its answer goes,
  // and whether the box is visible. draw_boxes draws the box only when the first and the last
  // agree.
  b.h.app.pending_decision = PendingDecision::kPlan;
  b.h.app.plan_reply = std::move(tx);
  b.h.app.plan_box_shown = true;
  b.ch(U'2');
  b.code(KeyCode::kEnter);
  EXPECT_FALSE(b.h.app.plan_box_shown);
  b.type("no");
  EXPECT_EQ(b.h.app.composer.text(), "no") << "the composer takes the feedback";
  b.code(KeyCode::kEsc);
  EXPECT_TRUE(b.h.app.plan_box_shown);
  EXPECT_EQ(b.h.app.plan_choice, 1u) << "the second option stays highlighted";
  // Picks the highlighted feedback option again. The draft "no" survived the round trip through
  // the box, so typing ", smaller" completes it to "no, smaller".
  b.code(KeyCode::kEnter);
  b.type(", smaller");
  b.code(KeyCode::kEnter);
  auto reply = rx.try_recv();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, protocol::PlanDecision::reject("no, smaller"));
  EXPECT_EQ(b.h.app.pending_decision, PendingDecision::kNone);
  // What the model reads is in the transcript too.
  bool shown = false;
  for (const auto& row : b.h.printed())
    if (row.find("no, smaller") != std::string::npos) shown = true;
  EXPECT_TRUE(shown) << ::testing::PrintToString(b.h.printed());
}

TEST(PlanKeys, EnterOnTheFirstOptionApproves) {
  Boxes b;
  auto [tx, rx] = async::OneShot<protocol::PlanDecision>();
  b.h.app.pending_decision = PendingDecision::kPlan;
  b.h.app.plan_reply = std::move(tx);
  b.h.app.plan_box_shown = true;
  b.h.app.plan_mode = true;
  // Down and back up, so Enter falls on the first option after real movement and not just on the
  // starting position.
  b.ch(U'j');
  b.ch(U'k');
  b.code(KeyCode::kEnter);
  auto reply = rx.try_recv();
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->approved);
  EXPECT_EQ(b.h.app.pending_decision, PendingDecision::kNone);
  EXPECT_FALSE(b.h.app.plan_box_shown);
  EXPECT_FALSE(b.h.app.plan_mode) << "an approved plan leaves plan mode";
}

// Builds a row for the picker from the three fields the notice can draw its text from; the others
// keep their defaults.
protocol::CheckpointSummary checkpoint(std::string id, std::string label, std::string excerpt = "") {
  protocol::CheckpointSummary c;
  c.id = std::move(id);
  c.label = std::move(label);
  c.diff_excerpt = std::move(excerpt);
  return c;
}

// The picker starts on row 0 in mode 2, conversation and code. Two steps down reach row 2, "c3",
// and the letters change the mode, so the answer is code only.
TEST(RewindKeys, ModeAndRowAnswerTheAgentAndWriteTheNotice) {
  Boxes b;
  auto [tx, rx] = async::OneShot<std::optional<protocol::RewindPick>>();
  b.h.app.rewind_picker = RewindPickerState{
      std::move(tx), {checkpoint("c1", "one"), checkpoint("c2", "two"), checkpoint("c3", "three")}, 0, 2};
  b.code(KeyCode::kDown);
  b.ch(U'j');
  b.ch(U'c');
  // With Control held the key must be neither a mode letter nor a cancel; the picker has to stay
  // open for the keys that follow.
  b.ch(U'c', keymod::kControl);
  ASSERT_TRUE(b.h.app.rewind_picker.has_value()) << "Ctrl+C does not answer the picker";
  b.ch(U'w');
  b.code(KeyCode::kEnter);
  EXPECT_FALSE(b.h.app.rewind_picker.has_value());
  auto reply = rx.try_recv();
  ASSERT_TRUE(reply.has_value());
  // Two layers of optional: the outer one says that a reply arrived, the inner one that it holds a
  // pick. A cancelled picker sends a reply whose inner value is empty.
  ASSERT_TRUE(reply->has_value());
  EXPECT_EQ(**reply, (protocol::RewindPick{"c3", protocol::RewindMode::kCode}));
  EXPECT_TRUE(b.printed("↶ rewound code to \"three\""));
}

// In the empty round Down has no row to move to and Enter has none to pick, so Enter must answer
// like Esc. The agent gets a reply either way, and no notice claims a rewind.
TEST(RewindKeys, EscAnswersCancelledAndAnEmptyListToo) {
  for (bool empty : {false, true}) {
    Boxes b;
    auto [tx, rx] = async::OneShot<std::optional<protocol::RewindPick>>();
    std::vector<protocol::CheckpointSummary> rows;
    if (!empty) rows.push_back(checkpoint("c1", "one"));
    b.h.app.rewind_picker = RewindPickerState{std::move(tx), rows, 0, 2};
    b.code(KeyCode::kDown);
    b.code(empty ? KeyCode::kEnter : KeyCode::kEsc);
    auto reply = rx.try_recv();
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->has_value());
    EXPECT_FALSE(b.printed("rewound"));
  }
}

TEST(RewindKeys, NoticeLabels) {
  // Exactly at the limit of 80 characters, so it is kept whole. The 120 below are cut to 79 plus
  // "…", which makes 80 again.
  const std::string w80(80, 'x');
  const std::string w120(120, 'y');
  struct Case {
    protocol::CheckpointSummary row;
    std::uint8_t mode;
    std::string expected;
  };
  // The name comes from the label with its runs of white space joined, else from the first line of
  // the excerpt, else from the id. In "c2" that first line is empty, so the id is used and the
  // second line is not looked at. The last row has no id and only an escape sequence as its
  // excerpt, which leaves the fixed words without quotes.
  const Case cases[] = {
      {checkpoint("c1", "  fix   the\tbug\nnow "), 2, "↶ rewound conversation+code to \"fix the bug now\""},
      {checkpoint("c2", " ", "\n+ added line"), 1, "↶ rewound conversation to \"c2\""},
      {checkpoint("c3", "", "edit a.txt\nmore"), 0, "↶ rewound code to \"edit a.txt\""},
      {checkpoint("c4", w80), 0, "↶ rewound code to \"" + w80 + "\""},
      {checkpoint("c5", w120), 0, "↶ rewound code to \"" + std::string(79, 'y') + "…\""},
      {checkpoint("", "\x1b]52;c;aGk=\x07"), 0, "↶ rewound code to selected checkpoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.id);
    EXPECT_EQ(rewind_notice_text(c.row, c.mode), c.expected);
  }
}

TEST(EffortKeys, PickerMovesWrapsAndSendsOnlyAChange) {
  Boxes b;
  // Stored levels and picker rows are numbered differently: off is stored as 4 but is row 1, and
  // high is stored as 2 but is row 4. The assertions below mix both, so keep them apart when
  // changing either.
  b.h.app.effort = 4;
  open_effort_picker(b.h.app);
  EXPECT_EQ(b.h.app.effort_picker->cursor, 1u) << "off is the second item";
  b.code(KeyCode::kUp);
  b.code(KeyCode::kUp);
  EXPECT_EQ(b.h.app.effort_picker->cursor, 4u) << "up from the first wraps to high";
  b.code(KeyCode::kDown);
  EXPECT_EQ(b.h.app.effort_picker->cursor, 0u);
  // From row 0 to row 1, which is off, the level already set; Enter closes the picker without a
  // command.
  b.code(KeyCode::kDown);
  b.code(KeyCode::kEnter);
  EXPECT_FALSE(b.h.app.effort_picker.has_value());
  EXPECT_TRUE(b.a.sent.empty()) << "the current level sends nothing";
  open_effort_picker(b.h.app);
  // The reopened picker starts on the current level, row 1, so three steps reach row 4, high.
  for (int i = 0; i < 3; ++i) b.code(KeyCode::kDown);
  b.code(KeyCode::kEnter);
  ASSERT_EQ(b.a.sent.size(), 1u);
  EXPECT_EQ(std::get<protocol::cmd::SetEffort>(b.a.sent[0]).effort, protocol::EffortOverride::kHigh);
  EXPECT_EQ(b.h.app.effort, 2);
  EXPECT_TRUE(b.printed("❯ /effort high"));
  open_effort_picker(b.h.app);
  b.code(KeyCode::kDown);
  b.code(KeyCode::kEsc);
  EXPECT_FALSE(b.h.app.effort_picker.has_value());
  EXPECT_EQ(b.h.app.effort, 2) << "Esc leaves the setting";
}

TEST(EffortCommand, ArgumentsAndUsage) {
  struct Case {
    std::string text;
    std::optional<SubmitOutcome::Kind> kind;
    std::uint8_t effort;
    bool picker;
  };
  // The harness starts at 3, inherit. Spaces and tabs both separate the argument, levels are
  // matched in lower case only, and "/efforts" is not this command at all, so it gets no outcome.
  // Naming the level already in force still yields a command, where the picker would send nothing.
  const Case cases[] = {
      {"/effort", SubmitOutcome::Kind::kHandled, 3, true},
      {"/effort  show ", SubmitOutcome::Kind::kHandled, 3, true},
      {"/effort high", SubmitOutcome::Kind::kCommand, 2, false},
      {"/effort\toff", SubmitOutcome::Kind::kCommand, 4, false},
      {"/effort inherit", SubmitOutcome::Kind::kCommand, 3, false},
      {"/effort HIGH", SubmitOutcome::Kind::kError, 3, false},
      {"/efforts", std::nullopt, 3, false},
  };
  for (const Case& c : cases) {
    // A new app for each row, so the level set by one case cannot become the starting level of the
    // next.
    SCOPED_TRACE(c.text);
    AppHarness h;
    auto outcome = effort_command(h.app, c.text);
    ASSERT_EQ(outcome.has_value(), c.kind.has_value());
    if (!outcome) continue;
    EXPECT_EQ(outcome->kind, *c.kind);
    EXPECT_EQ(h.app.effort, c.effort);
    EXPECT_EQ(h.app.effort_picker.has_value(), c.picker);
    if (outcome->kind == SubmitOutcome::Kind::kError) {
      EXPECT_EQ(outcome->text, "usage: /effort [show|inherit|off|low|medium|high]");
    }
  }
}

}  // namespace
}  // namespace tevra::tui::app

namespace tevra::tui::app {
namespace {

TEST(CompactionKeys, LettersWithShiftCountAndCtrlDoesNot) {
  struct Case {
    KeyEvent key;
    std::optional<bool> accepted;  // none: nothing sent
  };
  const Case cases[] = {
      {KeyEvent::character(U'A', keymod::kShift), true},
      {KeyEvent::character(U'a'), true},
      {KeyEvent::key(KeyCode::kEnter), true},
      {KeyEvent::character(U'N', keymod::kShift), false},
      {KeyEvent::key(KeyCode::kEsc), false},
      {KeyEvent::character(U'i'), std::nullopt},
      {KeyEvent::character(U'a', keymod::kControl), std::nullopt},
      {KeyEvent::character(U'x'), std::nullopt},
  };
  for (const Case& c : cases) {
    Boxes b;
    b.h.app.compaction = CompactionState{CompactionState::Kind::kProposal, {}, "summary", 3, 1};
    // The key is a ready-made event and bypasses the helpers of Boxes, so the frame has to be
    // drawn by hand. This also sets compaction_shown, which tells that the proposal was on screen
    // before the key.
    testing::draw_boxes(b.h.app);
    handle_key_event(b.h.app, b.a, c.key);
    // "i" is singled out because it has no accepted value in the table and yet sends one command
    // and ends the proposal. Ctrl+A and "x" must do neither and leave it waiting.
    const bool ignored = c.key.code == KeyCode::kChar && (c.key.ch == U'i');
    if (!c.accepted && !ignored) {
      EXPECT_TRUE(b.a.sent.empty());
      EXPECT_EQ(b.h.app.compaction.kind, CompactionState::Kind::kProposal);
      continue;
    }
    ASSERT_EQ(b.a.sent.size(), 1u);
    EXPECT_EQ(b.h.app.compaction.kind, CompactionState::Kind::kIdle);
  }
}

// The offset moves by 3: two moves down give 6 and one up gives 3. The arrows and Ctrl+N or Ctrl+P
// are mixed on purpose, since both pairs must scroll.
TEST(BtwKeys, DownShowsLaterLinesAndBothEndsHold) {
  Boxes b;
  b.h.app.btw_panel = BtwPanel{"why", "answer", BtwPanel::Status::kFinished, {}, 0};
  b.code(KeyCode::kUp);
  EXPECT_EQ(b.h.app.btw_panel->scroll, 0) << "not below 0";
  b.code(KeyCode::kDown);
  b.ch(U'n', keymod::kControl);
  EXPECT_EQ(b.h.app.btw_panel->scroll, 6);
  b.ch(U'p', keymod::kControl);
  EXPECT_EQ(b.h.app.btw_panel->scroll, 3);
  // One below the largest 16-bit value. A plain addition of 3 would wrap round to 1 and throw the
  // view back to the top.
  b.h.app.btw_panel->scroll = 65534;
  b.code(KeyCode::kDown);
  EXPECT_EQ(b.h.app.btw_panel->scroll, 65535) << "saturating";
  b.code(KeyCode::kEsc);
  EXPECT_FALSE(b.h.app.btw_panel.has_value());
}

// The table decides by rank alone: two boxes of one rank in one place would leave the place or
// the keys to whichever the table happens to list first, and a box without its parts would fail
// only when it opens.
TEST(BoxTable, RanksAreDistinctAndEveryBoxIsWhole) {
  std::set<std::string_view> names;
  // Paired with the place, since boxes in different places never compete for room and may share a
  // draw rank. Key ranks have no such pairing: one key goes to one box in the whole app.
  std::set<std::pair<BoxPlace, std::uint8_t>> draw_ranks;
  std::set<std::uint8_t> key_ranks;
  for (const Box* box : boxes_by_draw_rank()) {
    SCOPED_TRACE(box->name);
    EXPECT_TRUE(names.insert(box->name).second);
    EXPECT_TRUE(key_ranks.insert(box->key_rank).second) << "key rank " << int{box->key_rank};
    EXPECT_TRUE(draw_ranks.insert({box->place, box->draw_rank}).second) << "draw rank " << int{box->draw_rank};
    EXPECT_TRUE(box->open && box->keys && box->draw);
    // Holds in both directions: a box that covers the frame must have no rows function, and a box
    // in any other place must have one.
    EXPECT_EQ(box->rows != nullptr, box->place != BoxPlace::kFrame) << "rows in a place the frame shares out";
  }
  // Both orders have to list the same number of boxes, so a box added to one and left out of the
  // other shows up here.
  EXPECT_EQ(boxes_by_key_rank().size(), names.size());
}

// Each place draws its own open box of the lowest rank, whatever is open elsewhere: the status row
// the proposal before the effort picker, the frame the help over both.
TEST(BoxTable, EachPlaceDrawsItsOwnBox) {
  Boxes b;
  TuiApp& app = b.h.app;
  // Turns a missing box into a name, so an empty place can be compared like the others without
  // reading through a null pointer.
  auto drawn = [&](BoxPlace place) {
    const Box* box = drawn_box(app, place);
    return box ? box->name : std::string_view("nothing");
  };
  EXPECT_EQ(drawn(BoxPlace::kStatusRow), "nothing");
  open_effort_picker(app);
  EXPECT_EQ(drawn(BoxPlace::kStatusRow), "effort");
  // Opened after the effort picker and still drawn in its place: the rank decides, not the order
  // of opening. The picker stays open underneath.
  open_compaction_box(app, "summary", 4, 2);
  EXPECT_EQ(drawn(BoxPlace::kStatusRow), "compaction");
  EXPECT_EQ(key_owner(app)->name, "compaction");
  EXPECT_EQ(drawn(BoxPlace::kPane), "compaction summary") << "the proposal is shown while it waits";
  app.help_panel = HelpPanel{};
  EXPECT_EQ(drawn(BoxPlace::kFrame), "help");
  EXPECT_EQ(drawn(BoxPlace::kStatusRow), "compaction") << "under the help";
  app.help_panel.reset();
  // Deciding ends the proposal only. The effort picker was never closed, so the status row falls
  // back to it.
  ASSERT_TRUE(decide_compaction(app, 2).has_value());
  EXPECT_EQ(drawn(BoxPlace::kStatusRow), "effort");
  EXPECT_EQ(drawn(BoxPlace::kFrame), "nothing");
}

// Two boxes open at once: the pane goes by the pane's order, the keys by the keys' order, and a
// hidden plan decision gives the pane to the composer but still takes Esc.
TEST(BoxTable, PaneAndKeysGoByTheirOwnOrders) {
  Boxes b;
  auto name = [](const Box* box) { return box ? box->name : std::string_view("composer"); };
  b.h.app.btw_panel = BtwPanel{"why", "answer", BtwPanel::Status::kFinished, {}, 0};
  EXPECT_EQ(name(pane_owner(b.h.app)), "btw");
  b.h.app.help_panel = HelpPanel{};
  EXPECT_EQ(name(key_owner(b.h.app)), "help") << "the help takes the keys over the panel under it";
  EXPECT_EQ(name(pane_owner(b.h.app)), "btw");
  b.h.app.help_panel.reset();
  b.h.app.btw_panel.reset();
  auto [plan_tx, plan_rx] = async::OneShot<protocol::PlanDecision>();
  open_plan_box(b.h.app, "step one", std::move(plan_tx));
  EXPECT_EQ(name(pane_owner(b.h.app)), "plan decision");
  // Hides the box as choosing feedback does, while the decision still waits. From here the two
  // owners differ: the composer has the pane, and the plan decision keeps its claim on the keys.
  b.h.app.plan_box_shown = false;
  EXPECT_EQ(name(pane_owner(b.h.app)), "composer");
  EXPECT_EQ(name(key_owner(b.h.app)), "plan decision");
  EXPECT_FALSE(overlay_open(b.h.app)) << "the composer takes the feedback";
  b.code(KeyCode::kEsc);
  EXPECT_EQ(name(pane_owner(b.h.app)), "plan decision") << "Esc shows it again";
}

}  // namespace
}  // namespace tevra::tui::app
