// The line REPL's questions as a user on a terminal meets them: the real pavix with its input on
// a pseudo-terminal and its product stream in a file, against the scripted model server. What was
// typed before a question appears never answers it, and "allow for this session" grants what the
// request suggests, never the whole tool. Every wait is bounded.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/e2e/pty_app.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::PtyTerminal;
using testing::read_file;
using testing::sh_quote;

constexpr const char* kAsk = "> 输入数字：";

class ReplQuestionsBinary : public testing::PtyApp {
 protected:
  void SetUp() override {
    PtyApp::SetUp();
    write_config("[discovery]\nalways_on = [\"run_bash\", \"ask_user\"]\n");
  }

  // The REPL: input and the people stream on the terminal, the product stream in out.txt.
  std::unique_ptr<PtyTerminal> repl() { return launch({true, 100, 40, {}, "> " + sh_quote(out().string())}); }
  fs::path out() const { return root_ / "out.txt"; }
  bool said(PtyTerminal& t, std::string_view text) {
    return t.wait_until([&] { return read_file(out()).find(text) != std::string::npos; }, kWait);
  }

  // A tool call answered only after a pause, so that what the test types meanwhile is typed
  // before the question appears.
  static json slow_tool(const std::string& match, const std::string& id, const std::string& command) {
    json a = testing::tool_answer(id, "run_bash", {{"command", command}});
    a["match"] = match;
    a["stall_before_headers_ms"] = 1500;
    return a;
  }
};

// A whole line typed while the model works, and a line still being typed when the question comes,
// answer nothing: the first stays the user's next message, the second is discarded. The question
// is answered by what is typed after it appears.
TEST_F(ReplQuestionsBinary, WhatWasTypedBeforeAQuestionDoesNotAnswerIt) {
  const fs::path mark1 = root_ / "mark1";
  const fs::path mark2 = root_ / "mark2";
  json later = testing::text_answer("second done");
  later["match"] = "1";
  script(json::array({slow_tool("first-step", "t1", "touch " + sh_quote(mark1.string())),
                      slow_tool("second-step", "t2", "touch " + sh_quote(mark2.string())),
                      later,
                      {{"text", "done"}, {"repeat", true}}}));
  auto t = repl();
  type(*t, "first-step\r", 300ms);
  type(*t, "1\r");  // typed ahead, while the model has not answered yet
  ASSERT_TRUE(t->wait_for(kAsk, kWait)) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "[1 line(s) typed before this question are kept as your next messages"))
      << t->screen_text();
  t->pump(700ms);
  EXPECT_FALSE(fs::exists(mark1)) << "the line typed ahead answered the question";
  type(*t, "3\r");
  ASSERT_TRUE(said(*t, "done")) << t->screen_text();
  EXPECT_FALSE(fs::exists(mark1));
  // The line typed ahead was the user's next message, and went to the model as one.
  ASSERT_TRUE(said(*t, "second done")) << t->screen_text();

  // A line still being typed (no Enter yet) when the question appears is discarded with the
  // terminal's pending input: its Enter, typed after, answers with an empty line.
  type(*t, "second-step\r", 300ms);
  type(*t, "1");
  ASSERT_TRUE(t->wait_until([&] { return count_on_screen(*t, kAsk) >= 2; }, kWait)) << t->screen_text();
  t->pump(300ms);
  type(*t, "\r");
  ASSERT_TRUE(t->wait_until([&] { return screen_has(*t, "[error] invalid selection"); }, kWait)) << t->screen_text();
  EXPECT_FALSE(fs::exists(mark2));
  type(*t, "1\r");
  EXPECT_TRUE(t->wait_until([&] { return fs::exists(mark2); }, kWait)) << "an answer typed after the question counts";
  quit(*t);
}

// "Allow for this session" of a shell command grants what the request suggests for that command:
// the same command later runs unasked, another command of the same tool asks again.
TEST_F(ReplQuestionsBinary, AllowingForTheSessionIsScopedToTheCommand) {
  fs::create_directories(work_ / "keep");
  testing::write_file(work_ / "keep" / "file.txt", "keep\n");
  json first = testing::tool_answer("t1", "run_bash", {{"command", "touch made.txt"}});
  first["match"] = "first-step";
  json second = testing::tool_answer("t2", "run_bash", {{"command", "rm -rf keep"}});
  second["match"] = "second-step";
  json third = testing::tool_answer("t3", "run_bash", {{"command", "touch made.txt"}});
  third["match"] = "third-step";
  script(json::array({first, second, third, {{"text", "done"}, {"repeat", true}}}));
  auto t = repl();
  type(*t, "first-step\r");
  ASSERT_TRUE(t->wait_for(kAsk, kWait)) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "2) allow for this session")) << t->screen_text();
  type(*t, "2\r");
  ASSERT_TRUE(t->wait_until([&] { return fs::exists(work_ / "made.txt"); }, kWait)) << t->screen_text();
  ASSERT_TRUE(said(*t, "done")) << t->screen_text();

  // Another command of the same tool is not covered: it asks.
  type(*t, "second-step\r");
  ASSERT_TRUE(t->wait_for("$ rm -rf keep", kWait)) << "the session answer let another command run unasked\n"
                                                   << t->screen_text();
  EXPECT_TRUE(fs::exists(work_ / "keep" / "file.txt"));
  type(*t, "3\r");
  t->pump(500ms);
  EXPECT_TRUE(fs::exists(work_ / "keep" / "file.txt"));

  // The command it was granted for runs without a question.
  fs::remove(work_ / "made.txt");
  type(*t, "third-step\r");
  ASSERT_TRUE(t->wait_until([&] { return fs::exists(work_ / "made.txt"); }, kWait)) << t->screen_text();
  quit(*t);
}

}  // namespace
}  // namespace tevra::cli
