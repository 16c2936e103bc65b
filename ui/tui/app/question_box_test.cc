// The question block as drawn: ticks and the "Other" row with its cursor, the review with its
// aligned answers, the hint by state, heights that keep the submit row, and hostile texts.
#include "ui/tui/app/question_box.h"

#include <gtest/gtest.h>

#include "ui/tui/app/app_test_support.h"
#include "ui/tui/app/question_box.h"
#include "ui/tui/palette/palette.h"
#include "ui/tui/test_golden.h"
#include "ui/tui/view.h"

namespace tevra::tui {
namespace {

using app::testing::AppHarness;

// Gives each option the description "about  it" with two spaces, so a test can see whether drawing
// collapses them to one.
protocol::UserQuestion question(std::string header, bool multi, std::vector<std::string> labels) {
  return app::testing::question(std::move(header), multi, std::move(labels), "about  it");
}

// The receiving half is destroyed on return, so these forms serve to check drawn lines and hints,
// not a delivered answer.
app::QuestionForm form_of(std::vector<protocol::UserQuestion> qs) {
  auto [tx, rx] = async::OneShot<protocol::UserQuestionReply>();
  return app::new_question_form({"r", std::move(qs)}, std::move(tx));
}

// Drops trailing spaces from every line, so the expected strings do not depend on how far a row is
// padded.
std::vector<std::string> plain(const std::vector<term::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    std::string t = l.plain();
    while (!t.empty() && t.back() == ' ') t.pop_back();
    out.push_back(std::move(t));
  }
  return out;
}

TEST(QuestionBlock, TicksAndTheOtherRowWithItsCursor) {
  app::QuestionForm f = form_of({question("Parts", true, {"alpha", "beta", "gamma"})});
  // Three options need four flags; the last is the "Other" slot, and cursor 3 points at it.
  f.flags = {true, false, true, false};
  f.cursor = 3;
  f.on_other = true;
  const auto lines = question_block_lines(f, 40, false);
  const auto text = plain(lines);
  ASSERT_GE(text.size(), 12u);
  EXPECT_EQ(text[3], "Parts?");
  EXPECT_EQ(text[5], "  1. [✔] alpha");
  EXPECT_EQ(text[6], "     about it") << "descriptions collapse their whitespace";
  EXPECT_EQ(text[7], "  2. [ ] beta");
  EXPECT_EQ(text[9], "  3. [✔] gamma");
  EXPECT_EQ(text[11], "  4. [ ] ▌输入你的建议") << "the cursor precedes the placeholder";
  EXPECT_EQ(text[12], "  Submit");
  EXPECT_EQ(lines[11].spans.back().style.bg, palette::kAccentIndigo) << "the highlighted row is a bar";
  EXPECT_EQ(text.size(), 13u);
  // The tick of an unhighlighted row is green and bold.
  bool green = false;
  // The flag starts out false, so a row without any tick span fails just like one with the wrong
  // colour.
  for (const auto& s : lines[5].spans)
    if (s.content == "✔")
      green = s.style.fg == palette::success_green(false) && (s.style.add_modifier & term::mods::kBold) != 0;
  EXPECT_TRUE(green);
  // Typed text replaces the placeholder, and the cursor moves from before the text to after it.
  f.other_text = "mine";
  EXPECT_EQ(plain(question_block_lines(f, 40, false))[11], "  4. [ ] mine▌");
}

TEST(QuestionBlock, ALongQuestionIsShownWholeAndTheBoxHasRoomForIt) {
  const std::string text =
      "Which deployment should we pick for the service? Consider operational cost and the team's on-call load "
      "before you answer, and mention anything that would change the plan";
  for (const std::uint16_t width : {50, 120}) {
    AppHarness h;
    protocol::UserQuestion q = question("Deploy", false, {"alpha", "beta"});
    q.question = text;
    h.app.question_form = form_of({q});
    const term::Rect area{0, 0, width, 40};
    // The pane's own height calculation sizes the buffer, so the test fails if the computed rows
    // are too few for the wrapped question.
    const std::uint16_t rows = bottom_pane_height(h.app, area);
    term::Buffer buf(term::Rect{0, 0, width, rows});
    render_question_block(buf.area(), buf, h.app);
    std::string shown;
    for (std::uint16_t y = 0; y < rows; ++y) {
      std::string row;
      for (std::uint16_t x = 0; x < width; ++x) row += buf.at(x, y).symbol;
      shown += row + "\n";
    }
    EXPECT_EQ(shown.find("…"), std::string::npos) << shown;
    // Words are looked up one at a time because wrapping may break the sentence between any two of
    // them, at different places for the two widths.
    for (const char* word : {"Which", "Consider", "on-call", "change", "plan"})
      EXPECT_NE(shown.find(word), std::string::npos) << word << " at width " << width << ":\n" << shown;
    EXPECT_NE(shown.find("2. beta"), std::string::npos) << shown;
  }
}

TEST(QuestionBlock, ReviewAlignsAnswersAndNamesOther) {
  app::QuestionForm f = form_of({question("A very long header", false, {"x", "y"}), question("Size", true, {"s", "m"}),
                                 question("Left", false, {"l"})});
  // Nothing is ticked and no text is typed, yet the question counts as answered with the focus on
  // "Other": the review then shows the bare word for it.
  f.states[0] = {{false, false, false}, "", 2, true, true};
  // The typed " big " stays hidden here because the "Other" flag, the last of the three, is off.
  // The third question keeps its fresh state and so reads as unanswered.
  f.states[1] = {{true, true, false}, " big ", 0, false, true};
  f.review_shown = true;
  const auto text = plain(question_block_lines(f, 60, false));
  EXPECT_EQ(text[3], "确认你的答案：");
  EXPECT_EQ(text[5], "⚠  你尚未回答所有问题");
  // The header column is 12 wide: the long header is cut to 11 characters plus the ellipsis, and
  // "Size" is padded with 8 spaces. Two more spaces separate it from the answer.
  EXPECT_EQ(text[7], " ✓ A very long…  其他");
  EXPECT_EQ(text[8], " ✓ Size          s, m");
  EXPECT_EQ(text[9], " ☐ Left          (未答)");
  EXPECT_EQ(text[11], "  提交");
  EXPECT_EQ(text[12], "  返回修改");
  f.answerable = true;  // a frame showed it whole
  EXPECT_EQ(question_hint(f), "移动 ↑/↓   确认 Enter   返回 ←/Esc   取消 Ctrl+C");
  // With only the "Other" flag set, the typed text appears in brackets, its outer spaces trimmed.
  f.states[1].selected = {false, false, true};
  EXPECT_EQ(review_answer_text(f, 1), "其他（big）");
  // Answered with no flag set differs from unanswered: the first gives "(未选)", the second "(未答)".
  f.states[1].selected = {false, false, false};
  EXPECT_EQ(review_answer_text(f, 1), "(未选)");
}

TEST(QuestionBlock, HintByState) {
  struct Case {
    bool several, multi, typing;
    std::string hint;
  };
  const Case cases[] = {
      {true, false, true, "输入建议中   退出输入 Esc   跨题 ←/→   下题 Enter/Tab   取消 Ctrl+C"},
      {false, true, true, "输入建议中   退出输入 Esc   确认 Enter   取消 Ctrl+C"},
      {false, false, true, "输入建议中   退出输入 Esc   提交 Enter   取消 Ctrl+C"},
      {true, true, false, "移动 ↑/↓   勾选 Space   跨题 ←/→   下题 Enter/Tab   取消 Esc"},
      {false, true, false, "移动 ↑/↓   勾选 Space   确认 Enter   取消 Esc"},
      {true, false, false, "移动 ↑/↓   跨题 ←/→   下题 Enter/Tab   取消 Esc"},
      {false, false, false, "移动 ↑/↓   提交 Enter   取消 Esc"},
  };
  for (const Case& c : cases) {
    std::vector<protocol::UserQuestion> qs = {question("A", c.multi, {"x", "y"})};
    // A second question is what brings the keys for moving between questions into the hint; its
    // own kind plays no part, since the form stays on the first.
    if (c.several) qs.push_back(question("B", false, {"z"}));
    app::QuestionForm f = form_of(qs);
    f.on_other = c.typing;
    f.answerable = true;  // a frame showed it whole
    EXPECT_EQ(question_hint(f), c.hint);
    // This overrides every state in the table, typing included, and leaves only the cancel key in
    // the hint.
    f.answerable = false;
    EXPECT_EQ(question_hint(f), "窗口太小，放大后才能回答   取消 Esc") << "too short a box answers nothing";
  }
}

TEST(QuestionBlock, DrawnInTheFrameWithTheSubmitRowAndNoEscapes) {
  AppHarness h(80, 40);
  // The labels carry an OSC and a CSI terminal sequence, as a model's text might.
  protocol::UserQuestion q = question("Pick", true, {"a\x1b]52;c;aGk=\x07", "b\x1b[2J", "c"});
  auto [tx, rx] = async::OneShot<protocol::UserQuestionReply>();
  h.app.question_form = app::new_question_form({"r", {q}}, std::move(tx));
  h.app.cells.emplace_back(app::cell::Notice{{term::Line("x")}});
  term::Buffer buf(term::Rect{0, 0, 80, 40});
  term::Frame frame(buf, buf.area());
  render_frame(frame, h.app, true);
  std::string screen;
  for (const std::string& row : testing::buffer_rows(buf)) screen += row + "\n";
  EXPECT_NE(screen.find("  Submit"), std::string::npos) << screen;
  EXPECT_NE(screen.find("1. [ ] a "), std::string::npos) << screen;
  EXPECT_NE(screen.find("移动 ↑/↓   勾选 Space   确认 Enter   取消 Esc"), std::string::npos);
  EXPECT_EQ(screen.find('\x1b'), std::string::npos);
  // Looks for the sequence's payload as well, since removing just the escape byte would leave it
  // as visible text.
  EXPECT_EQ(screen.find("52;"), std::string::npos);
}

TEST(QuestionBlock, AShortPaneKeepsTheHighlightedRow) {
  AppHarness h(60, 20);
  auto [tx, rx] = async::OneShot<protocol::UserQuestionReply>();
  h.app.question_form = app::new_question_form({"r", {question("Pick", true, {"a", "b", "c", "d"})}}, std::move(tx));
  // Options take cursors 0 to 3 and "Other" takes 4, so 5 is the submit row.
  h.app.question_form->cursor = 5;  // the submit row
  // By the line count of the first test, four options need 5 + 8 + 1 + 1 = 15 lines inside the
  // box, so ten rows force some to be dropped.
  term::Buffer buf(term::Rect{0, 0, 60, 10});
  render_question_block(term::Rect{0, 0, 60, 10}, buf, h.app);
  std::string joined;
  for (const std::string& row : testing::buffer_rows(buf)) joined += row + "\n";
  EXPECT_NE(joined.find("  Submit"), std::string::npos) << joined;
  EXPECT_NE(joined.find("4. [ ] d"), std::string::npos) << "option rows stay before descriptions\n" << joined;
  EXPECT_EQ(joined.find("about it"), std::string::npos) << joined;
}

}  // namespace
}  // namespace tevra::tui
