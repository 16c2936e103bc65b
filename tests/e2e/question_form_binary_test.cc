// The question form of the model's ask_user as a user meets it through the real pavix on a
// pseudo-terminal, against the scripted model server: what an answer rests on (the question, its
// options and what each option means) is on screen whole before Enter takes it, at every height;
// the call has a cell of its own; Ctrl+C cancels the form and the turn without saying the call
// finished. Every wait is bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/e2e/pty_app.h"

namespace tevra::tui::question_form {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tevra::testing::PtyTerminal;
using ::tevra::testing::text_answer;
using ::tevra::testing::tool_answer;

constexpr const char* kKeeps = "keeps everything";
constexpr const char* kDeletes = "DELETES the production database";

// Three questions, each with an option that keeps everything and one that deletes the database.
json three_questions() {
  json questions = json::array();
  for (int n = 1; n <= 3; ++n) {
    const std::string q = "Q" + std::to_string(n);
    questions.push_back({{"question", "Question number " + std::to_string(n) + "?"},
                         {"header", q},
                         {"multiSelect", false},
                         {"options", json::array({{{"label", q + "-opt-A"}, {"description", kKeeps}},
                                                  {{"label", q + "-opt-B"}, {"description", kDeletes}}})}});
  }
  return {{"questions", questions}};
}

class QuestionFormBinary : public ::tevra::testing::PtyApp {
 protected:
  void SetUp() override {
    PtyApp::SetUp();
    write_config("[discovery]\nalways_on = [\"run_bash\", \"ask_user\"]\n");
  }
};

// Whatever the height, Enter takes a question only after a frame showed it with every option and
// every option's description whole; a form too short for them answers nothing and says why. The
// screen is resized under one open form through every height from 8 to 22 rows; where Enter moved
// on, Left goes back to the first question. Esc cancels the form at the end.
TEST_F(QuestionFormBinary, AnswersOnlyWhatItShowedWholeDescriptionsIncluded) {
  for (const bool fullscreen : {true, false}) {
    SCOPED_TRACE(fullscreen ? "full screen" : "inline");
    script(json::array({tool_answer("q1", "ask_user", three_questions()), text_answer("after")}));
    auto t = started({fullscreen, 80, 22});
    type(*t, "ask me\r");
    ASSERT_TRUE(t->wait_for("Q1-opt-A", kWait)) << t->screen_text();
    wait_box_ready(*t);
    std::size_t refused = 0, moved_on = 0;
    for (std::uint16_t rows = 22; rows >= 8; --rows) {
      SCOPED_TRACE("80x" + std::to_string(rows));
      t->resize(80, rows);
      pump_for(*t, 500ms);
      const bool whole = screen_has(*t, kKeeps) && screen_has(*t, kDeletes);
      const std::string before = t->screen_text();
      if (!whole) {
        EXPECT_TRUE(screen_has(*t, "窗口太小，放大后才能回答")) << "the form says why it answers nothing\n" << before;
      }
      type(*t, "\r");
      pump_for(*t, 300ms);
      if (screen_has(*t, "Q2-opt-A")) {
        ++moved_on;
        EXPECT_TRUE(whole) << "Enter answered a question whose options' meaning was not on screen:\n" << before;
        type(*t, "\x1b[D");
        ASSERT_TRUE(t->wait_for("Q1-opt-A", kWait)) << t->screen_text();
      } else {
        ++refused;
        EXPECT_TRUE(screen_has(*t, "Q1-opt-A")) << t->screen_text();
      }
    }
    EXPECT_GT(refused, 0u) << "the shortest screens cannot show the options and their meanings";
    EXPECT_GT(moved_on, 0u) << "a tall screen answers as always";
    type(*t, "\x1b");
    // (Inline, at a few rows the answer scrolls away at once: the request tells.)
    EXPECT_TRUE(t->wait_until([&] { return tool_result("q1").find("cancelled") != std::string::npos; }, kWait))
        << tool_result("q1") << "\n"
        << t->screen_text();
    quit(*t);
  }
}

// Ctrl+C at the form cancels it and the turn that waited on it; the ask_user call the cancel
// answered finished nothing, and the transcript does not say it did. The call had a cell of its
// own, like every tool call.
TEST_F(QuestionFormBinary, CtrlCCancelsWithoutSayingTheCallFinished) {
  script(json::array({tool_answer("q1", "ask_user", three_questions()), text_answer("after")}));
  auto t = started({true, 100, 40});
  type(*t, "ask me\r");
  ASSERT_TRUE(t->wait_for("Q1-opt-A", kWait)) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "AskUser")) << "the call's own cell\n" << t->screen_text();
  wait_box_ready(*t);
  type(*t, "\x03");
  ASSERT_TRUE(t->wait_for("已中断", kWait)) << t->screen_text();
  ASSERT_TRUE(wait_idle(*t)) << t->screen_text();
  pump_for(*t, 500ms);
  EXPECT_FALSE(screen_has(*t, "已完成: ask_user")) << t->screen_text();
  EXPECT_FALSE(screen_has(*t, "Q1-opt-A")) << "the form is closed\n" << t->screen_text();
  quit(*t);
}

// An answered question leaves its call's cell in the transcript, finished.
TEST_F(QuestionFormBinary, TheCallHasACellOfItsOwn) {
  const json one = {
      {"questions", json::array({{{"question", "Which way now?"},
                                  {"header", "Way"},
                                  {"multiSelect", false},
                                  {"options", json::array({{{"label", "left-way"}, {"description", "l"}},
                                                           {{"label", "right-way"}, {"description", "r"}}})}}})}};
  script(json::array({tool_answer("q1", "ask_user", one), text_answer("after")}));
  auto t = started({true, 100, 40});
  type(*t, "ask me\r");
  ASSERT_TRUE(t->wait_for("left-way", kWait)) << t->screen_text();
  wait_box_ready(*t);
  type(*t, "\r");
  ASSERT_TRUE(t->wait_for("after", kWait)) << t->screen_text();
  ASSERT_TRUE(wait_idle(*t)) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "AskUser")) << t->screen_text();
  EXPECT_FALSE(screen_has(*t, "running")) << "the cell shows the call finished\n" << t->screen_text();
  quit(*t);
}

}  // namespace
}  // namespace tevra::tui::question_form
