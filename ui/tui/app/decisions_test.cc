// The permission options offered per kind of request and the decision each row gives, the
// question form's answers and summary, and the plan boxes. Request fields and model text reach
// labels and questions only cleaned.
#include <gtest/gtest.h>

#include "ui/tui/app/app_test_support.h"
#include "ui/tui/app/permission_box.h"
#include "ui/tui/app/plan_box.h"
#include "ui/tui/app/question_box.h"

namespace tevra::tui::app {
namespace {

namespace preview = protocol::preview;
namespace scope = protocol::scope;
using protocol::Decision;
using testing::question;

// Wraps a preview with fixed surroundings, so a case varies only in what it names. The tool name
// matters to the `Generic` cases, whose label and grant are built from it. `always_asks` and
// `reason` keep their defaults here, which is what lets the session rows appear.
protocol::PermissionRequest request(protocol::PermissionPreview p, std::string tool = "tool") {
  protocol::PermissionRequest r;
  r.tool_name = std::move(tool);
  r.input_summary = "summary";
  r.preview = std::move(p);
  return r;
}
// Takes the request by value and hands back the changed copy, so it can wrap `request` inside the
// table. The flag must remove the session row even when the request brings a rule that could be
// granted, as the `cat` case does.
protocol::PermissionRequest always_asked(protocol::PermissionRequest r) {
  r.always_asks = true;
  return r;
}
// A filled `reason` has the same effect on the rows as `always_asks`. The "write_file" case has a
// `Generic` preview like "notebook", yet it may only be allowed once or denied.
protocol::PermissionRequest with_reason(protocol::PermissionRequest r) {
  r.reason = "its input is not in the named form";
  return r;
}

// Whole vectors are compared, so the test pins the order and number of rows as well as their
// texts. Label and decision at the same index belong to one row, and a swapped pair fails even if
// both lists hold the right items.
TEST(PermissionOptions, RowsAndDecisionsPerKind) {
  struct Case {
    const char* name;
    protocol::PermissionRequest req;
    std::vector<std::string> labels;
    std::vector<Decision> decisions;
  };
  // Covers each shape of rule in one label: `Bash(git log*)` reads as a prefix, `Bash(ls)` as an
  // exact command, and `b`, which has no wrapper, as it stands. The label names five rules and
  // ends in "等" for the sixth, while the scope granted must still hold all six.
  std::vector<std::string> six = {"Bash(git log*)", "Bash(ls)", "Bash(a*)", "b", "Bash(c)", "Bash(d)"};
  // Expected rows for each kind. The grant is derived from the preview: "src/a.rs" gives the
  // folder "src", "a.rs" gives ".", and "  touch g.txt" gives its first word "touch". Where
  // nothing can be derived, as for a fetch without a host or a command of blanks, the session row
  // is left out and only allow and deny remain.
  const Case cases[] = {
      {"file write",
       request(preview::FileWrite{"src/a.rs", "+1", std::nullopt}),
       {"同意", "同意，本次会话允许写入 src", "同意，本次会话接受所有工作区内编辑（acceptEdits 模式）",
        "拒绝，告诉我应该做什么（Esc）"},
       {Decision::allow(), Decision::allow_session_scoped(scope::WritePathPrefix{"src"}),
        Decision::allow_session_scoped(scope::AcceptEditsSession{}), Decision::deny()}},
      {"a write without a folder",
       request(preview::FileWrite{"a.rs", "", std::nullopt}),
       {"同意", "同意，本次会话允许写入 .", "同意，本次会话接受所有工作区内编辑（acceptEdits 模式）",
        "拒绝，告诉我应该做什么（Esc）"},
       {Decision::allow(), Decision::allow_session_scoped(scope::WritePathPrefix{"."}),
        Decision::allow_session_scoped(scope::AcceptEditsSession{}), Decision::deny()}},
      {"a sensitive read",
       request(preview::FileRead{".env", preview::ReadAccess::kSensitive, std::nullopt}),
       {"同意，读取 `.env`（敏感文件）", "拒绝，告诉我应该做什么（Esc）"},
       {Decision::allow(), Decision::deny()}},
      {"a read outside",
       request(preview::FileRead{"/etc/x", preview::ReadAccess::kOutsideWorkspace, "/etc"}),
       {"同意", "同意，本次会话允许读取 /etc", "拒绝，告诉我应该做什么（Esc）"},
       {Decision::allow(), Decision::allow_session_scoped(scope::ReadPathPrefix{"/etc"}), Decision::deny()}},
      {"mcp",
       request(preview::Mcp{"srv", "do", "{}"}),
       {"同意", "同意，且不再询问 `mcp__srv__do`", "拒绝，告诉我应该做什么（Esc）"},
       // "Don't ask again" grants the tool by its name, as it says.
       {Decision::allow(), Decision::allow_session_scoped(scope::Tool{"mcp__srv__do"}), Decision::deny()}},
      {"web fetch",
       request(preview::WebFetch{"https://h/x", "h"}),
       {"同意", "同意，且本次会话不再询问 `h`", "拒绝，告诉我应该做什么（Esc）"},
       {Decision::allow(), Decision::allow_session_scoped(scope::WebFetchHost{"h"}), Decision::deny()}},
      {"web fetch without a host",
       request(preview::WebFetch{"x", std::nullopt}),
       {"同意", "拒绝，告诉我应该做什么（Esc）"},
       {Decision::allow(), Decision::deny()}},
      {"web search",
       request(preview::WebSearch{"q"}),
       {"同意", "同意，且本次会话不再询问 web_search", "拒绝，告诉我应该做什么（Esc）"},
       {Decision::allow(), Decision::allow_session_scoped(scope::WebSearchSession{}), Decision::deny()}},
      {"generic",
       request(preview::Generic{"s"}, "notebook"),
       {"同意", "同意，且不再询问 `notebook`", "拒绝，告诉我应该做什么（Esc）"},
       {Decision::allow(), Decision::allow_session_scoped(scope::Tool{"notebook"}), Decision::deny()}},
      {"bash without rules",
       request(preview::BashCommand{"  touch g.txt", "/w", {}, {}}),
       {"同意", "同意，且不再询问以 `touch` 开头的命令", "拒绝，告诉我应该做什么（Esc）"},
       {Decision::allow(), Decision::allow_session_scoped(scope::BashCommandPrefix{"touch"}), Decision::deny()}},
      {"a question that is always asked",
       always_asked(request(preview::BashCommand{"cat ~/.ssh/id", "/w", {}, {"Bash(cat ~/.ssh/id)"}})),
       {"同意", "拒绝，告诉我应该做什么（Esc）"},
       {Decision::allow(), Decision::deny()}},
      {"an input not read as named",
       with_reason(request(preview::Generic{"input not in the named form"}, "write_file")),
       {"同意", "拒绝，告诉我应该做什么（Esc）"},
       {Decision::allow(), Decision::deny()}},
      {"bash without words",
       request(preview::BashCommand{"   ", "/w", {}, {}}),
       {"同意", "拒绝，告诉我应该做什么（Esc）"},
       {Decision::allow(), Decision::deny()}},
      {"bash with six rules",
       request(preview::BashCommand{"x", "/w", {}, six}),
       {"同意", "同意，且不再询问以 `git log` 开头、`ls`、以 `a` 开头、`b`、`c` 等的命令",
        "拒绝，告诉我应该做什么（Esc）"},
       {Decision::allow(), Decision::allow_session_scoped(scope::BashRules{six}), Decision::deny()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Options are built from the request alone; no app state is needed to know what a row says or
    // grants.
    const auto options = permission_options(c.req);
    std::vector<std::string> labels;
    std::vector<Decision> decisions;
    for (const auto& o : options) {
      labels.push_back(o.label);
      decisions.push_back(permission_reply(o.action));
      // An action can also map to a scope command. None of the rows in this table may do so: their
      // whole effect is the reply collected above.
      EXPECT_FALSE(permission_scope_command(o.action).has_value());
    }
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(decisions, c.decisions);
  }
}

TEST(PermissionOptions, LabelsCarryNoControlOrBidiCharacters) {
  // Mixes an escape sequence that clears the screen, a bell, and two invisible direction marks
  // (U+202E and U+2066) between plain letters. It has no blank, so as a command it is one word and
  // lands whole in the prefix label.
  const std::string evil = "a\x1b[2Jb\xe2\x80\xaex\xe2\x81\xa6y\x07z";
  // Each request puts the string in the field its label quotes: the folder, the command, the
  // server, the host and the tool name. "/f" is appended to the path so that the hostile part is
  // the folder and not the file name.
  for (const auto& req : {request(preview::FileWrite{evil + "/f", "", std::nullopt}),
                          request(preview::BashCommand{evil, "/w", {}, {}}), request(preview::Mcp{evil, "t", ""}),
                          request(preview::WebFetch{"u", evil}), request(preview::Generic{""}, evil)}) {
    for (const auto& o : permission_options(req)) {
      EXPECT_EQ(o.label.find('\x1b'), std::string::npos) << o.label;
      EXPECT_EQ(o.label.find('\x07'), std::string::npos) << o.label;
      EXPECT_EQ(o.label.find("\xe2\x80\xae"), std::string::npos) << o.label;
      EXPECT_EQ(o.label.find("\xe2\x81\xa6"), std::string::npos) << o.label;
    }
  }
}

TEST(QuestionForm, AnswersAndSummary) {
  // Five questions cover the ways an answer can end: several picks with text, a single pick,
  // "Other" without text, not answered, and answered with nothing picked.
  testing::AppHarness h;
  auto [tx, rx] = async::OneShot<protocol::UserQuestionReply>();
  protocol::UserQuestionRequest req{
      "r1",
      {question("Parts", true, {"alpha", "beta", "gamma"}), question("Size", false, {"s", "m"}),
       question("Other", false, {"x"}), question("Skip", false, {"y"}), question("None", true, {"n"})}};
  // The form takes over the sending end of the channel, so the reply can only be sent through the
  // form. `rx` stays here to read it.
  h.app.question_form = new_question_form(req, std::move(tx));
  auto& f = *h.app.question_form;
  ASSERT_EQ(f.states.size(), 5u);
  // Flags run one longer than the options, the last being "Other": {true, false, true, true} over
  // alpha, beta, gamma picks alpha, gamma and Other. The states are written directly, without
  // going through the form's live fields.
  f.states[0] = QuestionState{{true, false, true, true}, "  more  ", 0, false, true};
  // A single-choice question goes by its cursor: all flags are false, and cursor 1 still answers
  // "m".
  f.states[1] = QuestionState{{false, false, false}, "", 1, false, true};
  f.states[2] = QuestionState{{false, false}, "", 1, true, true};  // resting on an empty "Other"
  // Question 3 is skipped on purpose and keeps its initial state, which must read as "(未答)". This
  // one is marked answered with no flag set, which must read as "(未选)" instead.
  f.states[4] = QuestionState{{false, false}, "", 0, false, true};
  // One call does everything checked below: it returns the answers, closes the form, writes the
  // summary and sends the reply.
  const auto answers = user_question_answer_text(h.app);
  ASSERT_TRUE(answers.has_value());
  EXPECT_FALSE(h.app.question_form.has_value());
  EXPECT_EQ((*answers)[0].selected, (std::vector<std::string>{"alpha", "gamma", "Other"}));
  // The answer keeps the typed blanks; only the summary trims them, to "more".
  EXPECT_EQ((*answers)[0].free_text, "  more  ");
  EXPECT_EQ((*answers)[2].selected, std::vector<std::string>{"Other"});
  // Empty text is reported as no text at all, though "Other" still counts as the choice.
  EXPECT_FALSE((*answers)[2].free_text.has_value());
  EXPECT_EQ(
      h.app.question_summary,
      "选择方案：\n- Parts：alpha、gamma、Other（more）\n- Size：m\n- Other：Other\n- Skip：(未答)\n- None：(未选)");
  auto reply = rx.recv();
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->cancelled);
  // The skipped question has an entry too, so answers line up with questions by index.
  EXPECT_EQ(reply->answers.size(), 5u);
  EXPECT_FALSE(user_question_answer_text(h.app).has_value()) << "a closed form yields nothing";
}

TEST(QuestionForm, StatesAndCleanTexts) {
  auto [tx, rx] = async::OneShot<protocol::UserQuestionReply>();
  protocol::UserQuestion free = question("Free", false, {});
  // The escape sequence must go together with its payload up to the bell, not just its first byte.
  // The blank after it survives and the direction mark does not, which leaves "why ?".
  free.question = "why\x1b]52;c;aGk=\x07 \xe2\x80\xae?";
  QuestionForm f = new_question_form({"r", {free, question("Pick", true, {"a", "b"})}}, std::move(tx));
  EXPECT_EQ(f.questions[0].question, "why ?");
  EXPECT_TRUE(f.on_other) << "a question without options types \"Other\" at once";
  f.other_text = "because";
  f.answered = true;
  // Storing files the live fields under the current `index`, so it has to come before `index`
  // changes; afterwards they would overwrite the state of "Pick".
  store_question_state(f);
  f.index = 1;
  load_question_state(f);
  EXPECT_FALSE(f.on_other);
  // Two options and the "Other" row.
  EXPECT_EQ(f.flags.size(), 3u);
  // Row 2 is "Other", after "a" and "b". Moving the cursor does not switch to typing by itself;
  // the sync does.
  f.cursor = 2;
  sync_other_row(f);
  EXPECT_TRUE(f.on_other);
  f.cursor = 0;
  f.other_text = "t";
  sync_other_row(f);
  EXPECT_TRUE(f.flags.back()) << "a multi-select \"Other\" counts when it has text";
  // Past the two questions, loading must leave empty fields rather than read out of range.
  f.index = 9;
  load_question_state(f);
  EXPECT_TRUE(f.flags.empty());
  f.index = 0;
  load_question_state(f);
  // The text stored for question 0 has outlived the visits to the other indexes.
  EXPECT_EQ(f.other_text, "because");
}

TEST(PlanBoxes, Lines) {
  // The title needs 12 columns by itself, so a smaller width is raised to that. The bold marks are
  // gone from the plain text because the plan is rendered as markdown.
  const auto box = plan_box_lines("Do **this**", 8, false);
  ASSERT_GE(box.size(), 5u);
  EXPECT_EQ(box.front().plain(), "─ My plan ──") << "a width of 8 still draws a 12-column box";
  EXPECT_EQ(box[2].plain(), " Do this");
  EXPECT_EQ(box.back().plain(), "────────────");
  // Each line of the reason gets its own row, and the escape sequence is dropped from the second.
  const auto mode = plan_mode_box_lines("a\nb\x1b[2J", 60);
  std::vector<std::string> texts;
  for (const auto& l : mode) texts.push_back(l.plain());
  EXPECT_EQ(texts, (std::vector<std::string>{"┌─ Enter plan mode? ────────────────────────────────────────", "│ a",
                                             "│ b", "│", "│ [Enter] enter plan mode   [输入反馈] 保持普通模式",
                                             "└───────────────────────────────────────────────────────────"}));
}

// The request to enter plan mode is laid out at the width of the region it is drawn in, as the
// other boxes are: its rules end at the region's edge, no row is wider, the reason breaks between
// words, and the keys go on a row each when they do not fit one.
TEST(PlanBoxes, TheRequestBoxFollowsTheWidthOfItsRegion) {
  const std::string reason =
      "The change touches the parser, the printer and every caller of both, so a plan first is wiser";
  std::vector<std::string> words;
  for (std::size_t pos = 0; pos < reason.size();) {
    // `find` gives npos for the last word; the `min` turns it into the end of the string, and
    // `pos` then steps past it and ends the loop.
    const std::size_t sp = std::min(reason.find(' ', pos), reason.size());
    words.push_back(reason.substr(pos, sp - pos));
    pos = sp + 1;
  }
  // Widths on both sides of the point where the keys stop fitting on one row, from a narrow column
  // to far wider than the text.
  for (std::uint16_t width : {24, 30, 41, 52, 80, 120, 200}) {
    SCOPED_TRACE(width);
    const auto box = plan_mode_box_lines(reason, width);
    ASSERT_GE(box.size(), 5u);
    EXPECT_EQ(box.front().width(), width) << box.front().plain();
    EXPECT_EQ(box.back().width(), width) << box.back().plain();
    std::string body;
    for (const auto& l : box) {
      EXPECT_LE(l.width(), width) << l.plain();
      const std::string text = l.plain();
      // Collects the reason only. The rules start with corner signs, the spacer row is a bare "│"
      // without a blank, and the key rows are known by their "[", which the reason does not
      // contain.
      if (text.starts_with("│ ") && text.find('[') == std::string::npos)
        body += text.substr(std::string("│ ").size()) + " ";
    }
    // Every word stands whole on a row, in order.
    std::size_t at = 0;
    // Searching from `at` enforces the order. The blank after the word and the check on the
    // character before it catch a word split over two rows, since each row adds a blank to `body`.
    for (const std::string& w : words) {
      const std::size_t found = body.find(w + " ", at);
      ASSERT_NE(found, std::string::npos) << w << " in " << body;
      EXPECT_TRUE(found == 0 || body[found - 1] == ' ') << w << " in " << body;
      at = found + w.size();
    }
    int key_rows = 0;
    for (const auto& l : box)
      key_rows += l.plain().find("[Enter]") != std::string::npos || l.plain().find("[输入反馈]") != std::string::npos;
    // The key row takes 51 columns: 2 for the border, 23 for the Enter hint, 3 blanks, and 23 for
    // the feedback hint, whose Chinese characters are two columns wide each.
    EXPECT_EQ(key_rows, width >= 51 ? 1 : 2);
  }
}

TEST(PlanBoxes, FeedbackRejectsWithTheTrimmedText) {
  testing::AppHarness h;
  auto [tx, rx] = async::OneShot<protocol::PlanDecision>();
  // Feedback needs both the reply channel and the pending kind; this sets up what an open plan box
  // would have.
  h.app.plan_reply = std::move(tx);
  h.app.pending_decision = PendingDecision::kPlan;
  EXPECT_TRUE(submit_plan_feedback(h.app, "  smaller steps  "));
  EXPECT_EQ(h.app.pending_decision, PendingDecision::kNone);
  EXPECT_EQ(rx.recv(), protocol::PlanDecision::reject("smaller steps"));
  // The first call used up the pending decision, so the same key press later is not taken as
  // feedback again.
  EXPECT_FALSE(submit_plan_feedback(h.app, "again"));
}

}  // namespace
}  // namespace tevra::tui::app
