// The bottom pane's boxes as a user meets them: the real pavix on a pseudo-terminal read through
// a terminal emulator, against the scripted model server, in a temporary home. The question form
// (answered, reviewed and submitted, or cancelled; hostile option texts), the plan decision hidden
// for feedback, the rewind picker, and the effort picker. Every wait is bounded.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/prompt/attachments.h"
#include "tests/support/loopback_server/loopback_server.h"
#include "tests/e2e/pty_app.h"
#include "tests/support/testing/testing.h"

namespace tevra::tui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::tevra::testing::PtyTerminal;
using ::tevra::testing::read_file;
using ::tevra::testing::sh_quote;
using ::tevra::testing::text_answer;
using ::tevra::testing::tool_answer;

json option(const std::string& label) { return {{"label", label}, {"description", "about " + label}}; }

class BoxesBinary : public ::tevra::testing::PtyApp {
 protected:
  void SetUp() override {
    PtyApp::SetUp();
    write_config("[discovery]\nalways_on = [\"run_bash\", \"write_file\", \"ask_user\", \"task_create\"]\n");
  }
};

json two_questions() {
  return {{"questions", json::array({{{"question", "Which parts should change?"},
                                      {"header", "Parts"},
                                      {"multiSelect", true},
                                      {"options", json::array({option("alpha"), option("beta"), option("gamma")})}},
                                     {{"question", "How big?"},
                                      {"header", "Size"},
                                      {"multiSelect", false},
                                      {"options", json::array({option("small"), option("large")})}}})}};
}

TEST_F(BoxesBinary, AQuestionFormIsAnsweredReviewedAndSubmitted) {
  for (bool fullscreen : {true, false}) {
    SCOPED_TRACE(fullscreen ? "full screen" : "inline");
    script(json::array({tool_answer("q1", "ask_user", two_questions()), text_answer("noted the answers")}));
    auto t = started({fullscreen});
    type(*t, "ask me\r");
    ASSERT_TRUE(t->wait_for("Which parts should change?", kWait)) << t->screen_text();
    // The hint is the frame's last row: once it is in, the whole frame is.
    ASSERT_TRUE(t->wait_for("下题 Enter/Tab   取消 Esc", kWait)) << t->screen_text();
    // The inline pane is shorter: the box takes the rows around it, and drops descriptions
    // before any option when that is not enough.
    if (fullscreen) {
      EXPECT_TRUE(screen_has(*t, "about beta")) << t->screen_text();
    }
    for (const char* s : {"1. [ ] alpha", "4. [ ] 输入你的建议", "Submit",
                          "移动 ↑/↓   勾选 Space   跨题 ←/→   下题 Enter/Tab   取消 Esc"})
      EXPECT_TRUE(screen_has(*t, s)) << s << "\n" << t->screen_text();
    wait_box_ready(*t);
    type(*t, " ");
    type(*t, "\x1b[B\x1b[B");
    type(*t, " ");
    type(*t, "\x1b[B");
    ASSERT_TRUE(t->wait_for("输入建议中", kWait)) << t->screen_text();
    type(*t, "just jk");
    ASSERT_TRUE(t->wait_for("just jk▌", kWait)) << t->screen_text();
    EXPECT_TRUE(screen_has(*t, "1. [✔] alpha")) << t->screen_text();
    EXPECT_TRUE(screen_has(*t, "3. [✔] gamma")) << t->screen_text();
    type(*t, "\r");
    ASSERT_TRUE(t->wait_for("How big?", kWait)) << t->screen_text();
    type(*t, "\r");
    ASSERT_TRUE(t->wait_for("确认你的答案：", kWait)) << t->screen_text();
    ASSERT_TRUE(t->wait_for("返回 ←/Esc   取消 Ctrl+C", kWait)) << t->screen_text();
    EXPECT_EQ(count_on_screen(*t, "✓ "), 2) << t->screen_text();
    for (const char* s : {"alpha, gamma, 其他（just jk）", "small", "提交", "返回修改",
                          "移动 ↑/↓   确认 Enter   返回 ←/Esc   取消 Ctrl+C"})
      EXPECT_TRUE(screen_has(*t, s)) << s << "\n" << t->screen_text();
    type(*t, "\r");
    ASSERT_TRUE(t->wait_for("noted the answers", kWait)) << t->screen_text();
    const std::string result = tool_result("q1");
    for (const char* s : {"alpha", "gamma", "just jk", "small"})
      EXPECT_NE(result.find(s), std::string::npos) << s << "\n" << result;
    EXPECT_EQ(result.find("beta"), std::string::npos) << result;
    EXPECT_TRUE(screen_has(*t, "选择方案：")) << t->screen_text();
    quit(*t);
  }
}

TEST_F(BoxesBinary, EscCancelsTheQuestionForm) {
  script(json::array({tool_answer("q1", "ask_user", two_questions()), text_answer("understood")}));
  auto t = started();
  type(*t, "ask me\r");
  ASSERT_TRUE(t->wait_for("Which parts should change?", kWait)) << t->screen_text();
  wait_box_ready(*t);
  type(*t, "\x1b");
  ASSERT_TRUE(t->wait_for("understood", kWait)) << t->screen_text();
  EXPECT_NE(tool_result("q1").find("cancelled"), std::string::npos) << tool_result("q1");
  EXPECT_FALSE(screen_has(*t, "1. [ ] alpha")) << "the form is closed\n" << t->screen_text();
  quit(*t);
}

TEST_F(BoxesBinary, HostileOptionTextsNeverReachTheTerminal) {
  const json input = {
      {"questions",
       json::array({{{"question", "Pick\x1b[2J one"},
                     {"header", "Evil"},
                     {"multiSelect", false},
                     {"options", json::array({{{"label", "copy\x1b]52;c;aGk=\x07 it"}, {"description", "x"}},
                                              {{"label", "clear\x1b[2J it"}, {"description", "y"}}})}}})}};
  script(json::array({tool_answer("q1", "ask_user", input), text_answer("picked")}));
  auto t = started();
  type(*t, "marker line\r");
  ASSERT_TRUE(t->wait_for("Pick one", kWait)) << t->screen_text();
  ASSERT_TRUE(t->wait_for("移动 ↑/↓   提交 Enter   取消 Esc", kWait)) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "1. copy it")) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "2. clear it")) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "marker line")) << "the screen keeps its content\n" << t->screen_text();
  EXPECT_TRUE(t->osc_payloads(52).empty()) << "no clipboard write reached the stream";
  EXPECT_EQ(t->raw().find("aGk="), std::string::npos);
  wait_box_ready(*t);
  type(*t, "\r");
  ASSERT_TRUE(t->wait_for("picked", kWait)) << t->screen_text();
  quit(*t);
}

TEST_F(BoxesBinary, PlanFeedbackHidesTheBoxAndEscBringsItBack) {
  script(json::array(
      {tool_answer("p1", "exit_plan_mode", {{"plan", "Step one\nStep two"}}), text_answer("revised plan")}));
  auto t = started();
  type(*t, "/plan\r");
  type(*t, "make a plan\r");
  ASSERT_TRUE(t->wait_for("计划已就绪，是否按计划执行？", kWait)) << t->screen_text();
  wait_box_ready(*t);
  // A letter of the box answers once nothing is typed behind it.
  type(*t, "2");
  wait_box_ready(*t);
  type(*t, "\r");
  ASSERT_TRUE(t->wait_for("输入拒绝反馈 · Enter 发送 · Esc 返回", kWait)) << t->screen_text();
  EXPECT_FALSE(screen_has(*t, "计划已就绪，是否按计划执行？")) << t->screen_text();
  type(*t, "\x1b");
  ASSERT_TRUE(t->wait_for("计划已就绪，是否按计划执行？", kWait)) << t->screen_text();
  ASSERT_TRUE(t->wait_for("移动 ↑/↓   确认 Enter", kWait)) << t->screen_text();
  int y = -1;
  for (int r = 0; r < t->rows(); ++r)
    if (t->row_text(r).find("2. 拒绝并反馈") != std::string::npos) y = r;
  ASSERT_GE(y, 0) << t->screen_text();
  const int x = static_cast<int>(t->row_text(y).find("2. 拒绝并反馈"));
  const auto bg = t->cell(y, x).bg;
  EXPECT_EQ((std::tuple{bg.r, bg.g, bg.b}), (std::tuple<std::uint8_t, std::uint8_t, std::uint8_t>{91, 80, 224}))
      << "the second option is still highlighted";
  type(*t, "\r");
  ASSERT_TRUE(t->wait_for("输入拒绝反馈", kWait)) << t->screen_text();
  type(*t, "smaller steps\r");
  ASSERT_TRUE(t->wait_for("revised plan", kWait)) << t->screen_text();
  EXPECT_NE(tool_result("p1").find("smaller steps"), std::string::npos) << tool_result("p1");
  quit(*t);
}

// Keys typed ahead answer nothing: the user is typing when a shell command's permission box
// opens mid-word, and the Enter that ends the word arrives as the box appears. The box stays
// open, says a message waits, and the command does not run until the user turns to the box
// (Ctrl+S) and answers.
TEST_F(BoxesBinary, KeysTypedAheadDoNotAnswerAPermissionBox) {
  for (bool fullscreen : {true, false}) {
    SCOPED_TRACE(fullscreen ? "full screen" : "inline");
    fs::remove(root_ / "ahead.txt");
    json ask = tool_answer("b1", "run_bash", {{"command", "touch ../ahead.txt"}});
    ask["stall_before_first_event_ms"] = 600;
    script(json::array({ask, {{"text", "after"}, {"repeat", true}}}));
    auto t = started({fullscreen, 100, 34});
    type(*t, "go\r", std::chrono::milliseconds(0));
    // Letters only while the box may not be there yet: once it is, they could do nothing to it.
    bool open = false;
    for (int i = 0; i < 1500 && !open; ++i) {
      t->send("w");
      t->pump(std::chrono::milliseconds(10));
      open = screen_has(*t, "是否继续？");
    }
    ASSERT_TRUE(open) << t->screen_text();
    t->send("\r");
    ASSERT_TRUE(t->wait_for("Enter 未发送 · 输入框有未发送的消息 · Ctrl+S 转到此框 · 移动 ↑/↓", kWait))
        << t->screen_text();
    wait_box_ready(*t);
    EXPECT_TRUE(screen_has(*t, "是否继续？")) << "the Enter typed ahead did not answer\n" << t->screen_text();
    EXPECT_FALSE(fs::exists(root_ / "ahead.txt"));
    type(*t, "\x13");
    type(*t, "\x1b");
    ASSERT_TRUE(t->wait_for("⏺ Bash · 已拒绝", kWait)) << t->screen_text();
    ASSERT_TRUE(t->wait_for("after", kWait)) << t->screen_text();
    EXPECT_FALSE(fs::exists(root_ / "ahead.txt"));
    EXPECT_NE(tool_result("b1").find("denied"), std::string::npos) << tool_result("b1");
    type(*t, "\x15");
    quit(*t);
  }
}

// A user who keeps typing a message while a box opens: a letter every 40 ms until `box` shows
// (`opening` is called then), then on for 1.2 s more, and the Enter that ends the message. True
// once the box was seen.
bool type_through_the_opening(PtyTerminal& t, std::string_view box, const std::function<void()>& opening) {
  const std::string_view words = "so then we should also rename the helper and keep going with it ";
  bool seen = false;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::optional<std::chrono::steady_clock::time_point> opened;
  for (std::size_t i = 0; std::chrono::steady_clock::now() < limit; ++i) {
    t.send(words.substr(i % words.size(), 1));
    ::tevra::testing::PtyApp::pump_for(t, 40ms);
    if (!seen && t.screen_text().find(box) != std::string::npos) {
      seen = true;
      opened = std::chrono::steady_clock::now();
      opening();
    }
    if (opened && std::chrono::steady_clock::now() - *opened >= 1200ms) break;
  }
  t.send("\r");
  ::tevra::testing::PtyApp::pump_for(t, 300ms);
  return seen;
}

// Every decision box the agent opens while the user types: the letters and the Enter that ends the
// message, typed on through the box's opening for more than a second, answer nothing: the letters
// are kept for the composer, the Enter sends nothing and says so, and the hint says a message waits
// and which key turns to the box. The box answers once the user has turned to it with that key; the
// message stays.
TEST_F(BoxesBinary, TypingThroughABoxsOpeningAnswersNothing) {
  write_config("[discovery]\nalways_on = [\"run_bash\", \"ask_user\", \"enter_plan_mode\"]\n");
  const json question = {{"questions", json::array({{{"question", "Which way now?"},
                                                     {"header", "Way"},
                                                     {"multiSelect", false},
                                                     {"options", json::array({option("left"), option("right")})}}})}};
  struct Case {
    const char* name;
    json ask;                         // the model's tool call that opens the box
    std::string before;               // typed first, e.g. entering plan mode
    const char* box;                  // on screen while the box is open
    const char* hint;                 // the note that a message waits
    std::vector<std::string> answer;  // keys typed one by one after a pause
    const char* answered;             // on screen once it is answered
  };
  const std::vector<Case> cases = {
      {"permission",
       tool_answer("b1", "run_bash", {{"command", "touch ../typed.txt"}}),
       "",
       "是否继续？",
       "Enter 未发送 · 输入框有未发送的消息 · Ctrl+S 转到此框 · 移动 ↑/↓",
       {"\x13", "\x1b"},
       "⏺ Bash · 已拒绝"},
      {"question form",
       tool_answer("q1", "ask_user", question),
       "",
       "Which way now?",
       "Enter 未发送 · 输入框有未发送的消息 · Ctrl+S 转到此框 · 移动 ↑/↓",
       {"\x13", "\x1b"},
       "after"},
      {"plan-mode request",
       tool_answer("m1", "enter_plan_mode", {{"reason", "a rename across the tree"}}),
       "",
       "Enter plan mode?",
       "输入框的消息不作反馈 · 按 Ctrl+S 转到请求",
       {"\x13", "\r"},
       "已进入计划模式"},
      {"plan decision",
       tool_answer("p1", "exit_plan_mode", {{"plan", "Step one\nStep two"}}),
       "/plan\r",
       "计划已就绪，是否按计划执行？",
       "Enter 未发送 · 输入框有未发送的消息 · Ctrl+S 转到此框 · 移动 ↑/↓",
       {"\x13", "\r"},
       "after"},
  };
  for (const Case& c : cases) {
    for (bool fullscreen : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (fullscreen ? ", full screen" : ", inline"));
      json ask = c.ask;
      ask["stall_before_first_event_ms"] = 500;
      script(json::array({ask, {{"text", "after"}, {"repeat", true}}}));
      auto t = started({fullscreen, 100, 40});
      if (!c.before.empty()) type(*t, c.before);
      type(*t, "go on\r", 0ms);
      std::size_t asked = 0;
      ASSERT_TRUE(type_through_the_opening(*t, c.box, [&] { asked = requests().size(); })) << t->screen_text();
      EXPECT_TRUE(screen_has(*t, c.box)) << "the Enter typed on did not answer\n" << t->screen_text();
      EXPECT_TRUE(t->wait_for("Enter 未发送", kWait)) << t->screen_text();
      EXPECT_TRUE(screen_has(*t, c.hint)) << t->screen_text();
      EXPECT_EQ(requests().size(), asked) << "no answer went back to the model";
      EXPECT_FALSE(fs::exists(root_ / "typed.txt"));
      wait_box_ready(*t);
      for (const std::string& key : c.answer) type(*t, key, 150ms);
      ASSERT_TRUE(t->wait_for(c.answered, kWait)) << t->screen_text();
      ASSERT_TRUE(t->wait_for("after", kWait)) << t->screen_text();
      EXPECT_FALSE(fs::exists(root_ / "typed.txt"));
      // What was typed before the box opened is still in the composer.
      type(*t, "\x15");
      quit(*t);
    }
  }
}

// The compaction proposal opens as the second prompt starts; the letters of the message typed on
// through its opening (a, y, d, n and i among them) and its Enter choose nothing, and a lone
// letter after a pause is the message's too. Turned to the proposal with Ctrl+S, its letter
// answers.
TEST_F(BoxesBinary, TypingThroughACompactionProposalChoosesNothing) {
  write_config(
      "context_window_tokens = 60000\ncontext_compact_soft_threshold_pct = 1\n"
      "context_compact_hard_threshold_pct = 100\ncontext_compact_keep_recent_turns = 1\n");
  script(json::array({{{"text", "after"}, {"repeat", true}}}));
  for (bool fullscreen : {true, false}) {
    SCOPED_TRACE(fullscreen ? "full screen" : "inline");
    auto t = started({fullscreen, 100, 40});
    type(*t, "first\r");
    ASSERT_TRUE(t->wait_for("after", kWait)) << t->screen_text();
    type(*t, "second\r", 0ms);
    std::size_t asked = 0;
    ASSERT_TRUE(type_through_the_opening(*t, "Enter/A 接受 · Esc/D 拒绝 · I 无视", [&] { asked = requests().size(); }))
        << t->screen_text();
    EXPECT_TRUE(t->wait_for(
        "Enter 未发送 · 输入框有未发送的消息 · Ctrl+S 转到此框 · Enter/A 接受 · Esc/D 拒绝 · I 无视", kWait))
        << t->screen_text();
    EXPECT_EQ(requests().size(), asked) << "no choice was made";
    wait_box_ready(*t);
    type(*t, "d");
    wait_box_ready(*t);
    EXPECT_EQ(requests().size(), asked) << "a lone letter is the message's";
    type(*t, "\x13");
    ASSERT_TRUE(t->wait_for("输入框的消息还在 · Ctrl+S 回到消息", kWait)) << t->screen_text();
    type(*t, "d");
    ASSERT_TRUE(t->wait_until([&] { return requests().size() > asked; }, kWait)) << t->screen_text();
    EXPECT_FALSE(screen_has(*t, "Esc/D 拒绝")) << t->screen_text();
    EXPECT_FALSE(screen_has(*t, "Compacted")) << "declined, not accepted\n" << t->screen_text();
    type(*t, "\x15");
    quit(*t);
  }
}

// A command taller than the box: the question, the three answers and the command's last line
// stay on screen with a row that counts what is hidden; Ctrl+O shows it whole, PageDown scrolls.
TEST_F(BoxesBinary, ALongCommandNeverHidesTheQuestionOrItsEnd) {
  std::string command;
  for (int i = 1; i <= 36; ++i) command += "echo line " + std::to_string(i) + "\n";
  command += "touch ../long-tail.txt";
  for (bool fullscreen : {true, false}) {
    SCOPED_TRACE(fullscreen ? "full screen" : "inline");
    script(json::array({tool_answer("l1", "run_bash", {{"command", command}}), {{"text", "after"}, {"repeat", true}}}));
    auto t = started({fullscreen, 120, 40});
    // The command's last line as a row of the box (the second option quotes it too).
    auto tail_row = [&] { return row_of(*t, "│       touch ../long-tail.txt") >= 0; };
    type(*t, "go\r");
    ASSERT_TRUE(t->wait_for("完整命令 Ctrl+O", kWait)) << t->screen_text();
    for (const char* s : {"是否继续？", "同意", "同意，且不再询问以 `echo line` 开头", "拒绝，告诉我应该做什么（Esc）",
                          "$ echo line 1", " lines hidden …", "工作区外: ../long-tail.txt"})
      EXPECT_TRUE(screen_has(*t, s)) << s << "\n" << t->screen_text();
    EXPECT_TRUE(tail_row()) << t->screen_text();
    EXPECT_FALSE(screen_has(*t, "echo line 20")) << t->screen_text();
    wait_box_ready(*t);
    type(*t, "\x0f");
    ASSERT_TRUE(t->wait_for("收起 Ctrl+O", kWait)) << t->screen_text();
    EXPECT_TRUE(screen_has(*t, " lines below …")) << t->screen_text();
    EXPECT_FALSE(tail_row()) << t->screen_text();
    EXPECT_TRUE(screen_has(*t, "是否继续？")) << t->screen_text();
    for (int i = 0; i < 8 && !tail_row(); ++i) type(*t, "\x1b[6~");
    EXPECT_TRUE(screen_has(*t, "echo line 36")) << t->screen_text();
    EXPECT_TRUE(tail_row()) << t->screen_text();
    EXPECT_TRUE(screen_has(*t, " lines above …")) << t->screen_text();
    EXPECT_TRUE(screen_has(*t, "拒绝，告诉我应该做什么（Esc）")) << t->screen_text();
    type(*t, "\x1b");
    ASSERT_TRUE(t->wait_for("after", kWait)) << t->screen_text();
    EXPECT_FALSE(fs::exists(root_ / "long-tail.txt"));
    quit(*t);
  }
}

json write_answer(const std::string& id, const std::string& content) {
  return tool_answer(id, "write_file", {{"path", "a.txt"}, {"content", content}});
}

// The rows of the permission box on the screen: from its top border to its bottom one.
std::vector<std::string> box_rows(const PtyTerminal& t) {
  int top = -1, bottom = -1;
  for (int y = 0; y < t.rows(); ++y) {
    const std::string row = t.row_text(y);
    if (row.find("╭") != std::string::npos) top = y;
    if (row.find("╰") != std::string::npos) bottom = y;
  }
  std::vector<std::string> out;
  if (top < 0 || bottom < top) return out;
  for (int y = top; y <= bottom; ++y) out.push_back(t.row_text(y));
  return out;
}

// Whether every line of `decided` is in `rows`, the rows' words joined (a wrapped line spans rows).
bool shows_whole(const std::vector<std::string>& rows, const std::vector<std::string>& decided) {
  std::string joined;
  for (const std::string& row : rows)
    for (char c : row)
      if (c != ' ') joined += c;
  for (std::string d : decided) {
    std::erase(d, ' ');
    if (joined.find(d) == std::string::npos) return false;
  }
  return true;
}

std::size_t lines_in(const fs::path& file) {
  const std::string text = read_file(file);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The permission box of a seven-line command at every height from 6 to 40 rows, a new request at
// each: whenever the command was not all in the box, the keys that approve approve nothing (only
// refusing is offered); with room enough, Enter approves as it always did.
class PermissionHeightsBinary : public BoxesBinary {
 protected:
  void every_height(bool fullscreen, std::uint16_t columns) {
    std::vector<std::string> decided;
    std::string command;
    for (int i = 1; i <= 6; ++i) {
      decided.push_back("echo step " + std::to_string(i));
      command += decided.back() + "\n";
    }
    decided.push_back("echo ran >> ../ran.txt");
    command += decided.back();
    json ask = tool_answer("h1", "run_bash", {{"command", command}});
    ask["match"] = "box-please";
    ask["repeat"] = true;
    script(json::array({ask, {{"text", "done"}, {"repeat", true}}}));
    const fs::path ran = root_ / "ran.txt";
    auto t = started({fullscreen, columns, 40});
    std::size_t approvals = 0, refusals = 0, hidden = 0;
    for (std::uint16_t height = 6; height <= 40; ++height) {
      SCOPED_TRACE(std::to_string(columns) + "x" + std::to_string(height));
      // The frame at the new size: the program writes once the resize has settled.
      const std::size_t before = t->raw().size();
      t->resize(columns, height);
      ASSERT_TRUE(t->wait_until([&] { return t->raw().size() > before; }, kWait)) << t->screen_text();
      const std::size_t asked = requests().size();
      type(*t, "box-please\r");
      ASSERT_TRUE(server_.wait_for_requests(asked + 1, kWait)) << t->screen_text();
      ASSERT_TRUE(t->wait_until([&] { return screen_has(*t, "拒绝") && !box_rows(*t).empty(); }, kWait))
          << t->screen_text();
      wait_box_ready(*t);
      const std::vector<std::string> rows = box_rows(*t);
      const bool whole = shows_whole(rows, decided);
      std::string screen;
      for (const std::string& r : rows) screen += r + "\n";
      const std::size_t ran_before = lines_in(ran);
      // Enter, or up twice to the first answer (from the refusal: "always allow") and Enter: one
      // key at a time, as a burst of keys reads as typing that goes on.
      if (height % 2 == 1) {
        type(*t, "\x1b[A", 150ms);
        type(*t, "\x1b[A", 150ms);
      }
      type(*t, "\r", 150ms);
      ASSERT_TRUE(server_.wait_for_requests(asked + 2, kWait)) << "the box was answered\n" << t->screen_text();
      ASSERT_TRUE(wait_idle(*t)) << t->screen_text();
      const bool approved = lines_in(ran) > ran_before;
      if (!whole) {
        ++hidden;
        EXPECT_FALSE(approved) << "approved a command the box did not show whole:\n" << screen;
      }
      if (height >= 24 && height % 2 == 0) {
        EXPECT_TRUE(approved) << "with room enough Enter approves\n" << screen;
      }
      (approved ? approvals : refusals) += 1;
    }
    EXPECT_GT(hidden, 0u) << "the shortest boxes cannot hold the command";
    EXPECT_GT(approvals, 0u);
    EXPECT_GT(refusals, 0u);
    quit(*t);
  }
};

// The text of `rows` with blanks and box borders left out: a piece wrapped over rows joins.
std::string joined_text(const std::vector<std::string>& rows) {
  std::string out;
  for (const std::string& row : rows) {
    for (std::size_t i = 0; i < row.size();) {
      std::size_t n = 1;
      const auto c = static_cast<unsigned char>(row[i]);
      if (c >= 0xf0) {
        n = 4;
      } else if (c >= 0xe0) {
        n = 3;
      } else if (c >= 0xc0) {
        n = 2;
      }
      const std::string g = row.substr(i, n);
      i += n;
      static const std::vector<std::string> skipped = {" ", "│", "╭", "╮", "╰", "╯", "─", "┌", "┐", "└", "┘"};
      if (std::find(skipped.begin(), skipped.end(), g) == skipped.end()) out += g;
    }
  }
  return out;
}

bool all_shown(const std::vector<std::string>& rows, const std::vector<std::string>& decided) {
  const std::string text = joined_text(rows);
  return std::all_of(decided.begin(), decided.end(),
                     [&](const std::string& d) { return text.find(joined_text({d})) != std::string::npos; });
}

// The rows from the first holding `top` to the next holding `bottom`; none when either is missing.
std::vector<std::string> rows_between(const PtyTerminal& t, std::string_view top, std::string_view bottom) {
  std::vector<std::string> out;
  for (int y = 0; y < t.rows(); ++y) {
    const std::string row = t.row_text(y);
    if (out.empty() && row.find(top) == std::string::npos) continue;
    out.push_back(row);
    if (out.size() > 1 && row.find(bottom) != std::string::npos) return out;
  }
  return {};
}

// Waits for `text` in what the program wrote after byte `from`.
bool wait_written(PtyTerminal& t, std::string_view text, std::size_t from) {
  return t.wait_until([&] { return t.raw().find(text, from) != std::string::npos; }, ::tevra::testing::PtyApp::kWait);
}

// Waits for a whole frame holding `text` (any frame for ""), written after byte `from`.
bool wait_frame_with(PtyTerminal& t, std::string_view text, std::size_t from) {
  return t.wait_until(
      [&] {
        const std::size_t at = t.raw().find(text, from);
        return at != std::string::npos && t.raw().find("\x1b[?2026l", at) != std::string::npos;
      },
      ::tevra::testing::PtyApp::kWait);
}

// The rewind marks the session logs under `home` hold: one per rewind of the code alone.
std::size_t rewind_marks(const fs::path& home) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(home, ec)) {
    if (e.path().extension() != ".jsonl") continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);)
      if (line.find("\"type\":\"rewind_mark\"") != std::string::npos) ++n;
  }
  return n;
}

// Resizes and waits for the program's first write at the new size.
void resize_to(PtyTerminal& t, std::uint16_t columns, std::uint16_t rows) {
  const std::size_t before = t.raw().size();
  t.resize(columns, rows);
  ASSERT_TRUE(t.wait_until([&] { return t.raw().size() > before; }, ::tevra::testing::PtyApp::kWait))
      << "no frame at " << columns << "x" << rows << "\n"
      << t.screen_text();
}

// The other decision boxes through the binary at every height from 6 to 40 rows, one session per
// box and display mode: at each height the box opens again and the frame is read. Where it did not
// show what is decided on whole, Enter takes nothing (Esc then declines); where it did, Enter
// answers.
class DecisionHeightsBinary : public BoxesBinary {
 protected:
  // A box the model opens with a call: the call, where the box is on the screen, what is decided
  // on, what the call's result says once Enter answered, what is typed after that answer, and a
  // text on screen while any of the box is.
  struct ModelBox {
    json ask;
    std::function<std::vector<std::string>(const PtyTerminal&)> region;
    std::vector<std::string> decided;
    std::string answered;
    std::string after_answer;
    std::string open_marker;
  };

  std::string newest_tool_message() const {
    const auto r = requests();
    if (r.empty()) return {};
    const json& messages = r.back()["body"]["messages"];
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (it->value("role", "") != "tool") continue;
      return (*it)["content"].is_string() ? (*it)["content"].get<std::string>() : (*it)["content"].dump();
    }
    return {};
  }

  static ModelBox question_form_box();
  static ModelBox plan_mode_box();

  // One display mode per test case: each runs 35 heights.
  void every_height(const ModelBox& box, bool fullscreen) {
    json ask = box.ask;
    ask["match"] = "box-please";
    ask["repeat"] = true;
    {
      SCOPED_TRACE(fullscreen ? "full screen" : "inline");
      script(json::array({ask, {{"text", "done"}, {"repeat", true}}}));
      auto t = started({fullscreen, 80, 40});
      std::size_t answered = 0, hidden = 0;
      for (std::uint16_t height = 6; height <= 40; ++height) {
        SCOPED_TRACE("80x" + std::to_string(height));
        resize_to(*t, 80, height);
        const std::size_t asked = requests().size();
        type(*t, "box-please\r");
        ASSERT_TRUE(server_.wait_for_requests(asked + 1, kWait)) << t->screen_text();
        ASSERT_TRUE(t->wait_until([&] { return screen_has(*t, box.open_marker) || !box.region(*t).empty(); }, kWait))
            << t->screen_text();
        wait_box_ready(*t);
        const std::vector<std::string> rows = box.region(*t);
        const bool whole = all_shown(rows, box.decided);
        std::string shown;
        for (const std::string& r : rows) shown += r + "\n";
        type(*t, "\r", 150ms);
        // Keys are taken in order: an Enter the box did not take leaves it to the Esc.
        if (!whole) {
          ++hidden;
          type(*t, "\x1b", 150ms);
        }
        ASSERT_TRUE(server_.wait_for_requests(asked + 2, kWait))
            << (whole ? "Enter took nothing though the box showed it all:\n" : "Esc did not decline:\n") << shown;
        // Every height asks with the same call id: the answer is the newest tool message.
        const std::string result = newest_tool_message();
        const bool took = result.find(box.answered) != std::string::npos;
        if (whole) {
          EXPECT_TRUE(took) << result << "\n" << shown;
        } else {
          EXPECT_FALSE(took) << "Enter answered what the box did not show:\n" << shown;
        }
        ASSERT_TRUE(wait_idle(*t)) << t->screen_text();
        if (took) {
          ++answered;
          if (!box.after_answer.empty()) type(*t, box.after_answer);
        }
      }
      EXPECT_GT(answered, 0u);
      EXPECT_GT(hidden, 0u) << "the shortest boxes cannot hold what is decided on";
      quit(*t);
    }
  }
};

// The question form, opened by the model's ask_user: Enter answers with the highlighted option.
DecisionHeightsBinary::ModelBox DecisionHeightsBinary::question_form_box() {
  const std::vector<std::string> decided = {"Which way should it go?", "alpha-way", "beta-way", "gamma-way"};
  const json input = {
      {"questions",
       json::array({{{"question", decided[0]},
                     {"header", "Way"},
                     {"multiSelect", false},
                     {"options", json::array({option(decided[1]), option(decided[2]), option(decided[3])})}}})}};
  // The answer rows (what each option means among them) end with the one that takes a suggestion.
  std::vector<std::string> rows = decided;
  for (std::size_t i = 1; i < decided.size(); ++i) rows.push_back("about " + decided[i]);
  rows.push_back("输入你的建议");
  return ModelBox{tool_answer("q1", "ask_user", input), box_rows, rows, "alpha-way", "", "╰"};
}
TEST_F(DecisionHeightsBinary, TheQuestionFormInFullScreen) { every_height(question_form_box(), true); }
TEST_F(DecisionHeightsBinary, TheQuestionFormInline) { every_height(question_form_box(), false); }

// The request to enter plan mode, opened by the model's enter_plan_mode: Enter enters it, and
// "/plan" leaves it again so that the next request asks anew.
DecisionHeightsBinary::ModelBox DecisionHeightsBinary::plan_mode_box() {
  const std::string reason = "a rename across the whole tree";
  return ModelBox{tool_answer("m1", "enter_plan_mode", {{"reason", reason}}),
                  [](const PtyTerminal& t) { return rows_between(t, "┌─ Enter plan mode?", "└"); },
                  {"Enter plan mode?", reason, "[Enter] enter plan mode"},
                  "entered plan mode",
                  "/plan\r",
                  "保持普通模式"};
}
TEST_F(DecisionHeightsBinary, ThePlanModeRequestInFullScreen) {
  write_config("[discovery]\nalways_on = [\"enter_plan_mode\"]\n");
  every_height(plan_mode_box(), true);
}
TEST_F(DecisionHeightsBinary, ThePlanModeRequestInline) {
  write_config("[discovery]\nalways_on = [\"enter_plan_mode\"]\n");
  every_height(plan_mode_box(), false);
}

// The rewind picker, opened again with Esc Esc at each height over the one turn that wrote a file;
// "w" rewinds the code alone, so the checkpoint stays to be chosen again. What was chosen is read
// from the session log, where each such rewind leaves a mark.
TEST_F(DecisionHeightsBinary, TheRewindPicker) {
  for (const bool fullscreen : {true, false}) {
    SCOPED_TRACE(fullscreen ? "full screen" : "inline");
    std::error_code ec;
    fs::remove_all(home_ / ".pavix" / "sessions", ec);
    script(json::array({write_answer("w1", "first\n"), text_answer("wrote it")}));
    auto t = started({fullscreen, 80, 40});
    type(*t, "picked-turn\r");
    ASSERT_TRUE(t->wait_for("wrote it", kWait)) << t->screen_text();
    ASSERT_TRUE(wait_idle(*t)) << t->screen_text();
    std::size_t chosen = 0, hidden = 0;
    for (std::uint16_t height = 6; height <= 40; ++height) {
      SCOPED_TRACE("80x" + std::to_string(height));
      resize_to(*t, 80, height);
      std::size_t from = t->raw().size();
      t->send("\x1b");
      t->send("\x1b");
      ASSERT_TRUE(wait_written(*t, "回退到检查点", from)) << t->screen_text();
      from = t->raw().size();
      type(*t, "w");
      // The frame the key drew: the picker redraws for nothing else.
      ASSERT_TRUE(wait_frame_with(*t, "", from)) << t->screen_text();
      const std::vector<std::string> rows = rows_between(*t, "回退到检查点", "└");
      const bool whole = all_shown(rows, {"回退到检查点", "❯ #1", "picked-turn", "mode: code", "Esc=取消"});
      std::string shown;
      for (const std::string& r : rows) shown += r + "\n";
      from = t->raw().size();
      type(*t, "\r", 150ms);
      if (whole) {
        ++chosen;
        ASSERT_TRUE(t->wait_until([&] { return rewind_marks(home_) == chosen; }, kWait))
            << "Enter chose nothing though the picker showed it all (" << rewind_marks(home_) << " rewinds):\n"
            << shown;
      } else {
        ++hidden;
        // Esc closes the picker; keys are taken in order, so once it is closed the Enter before
        // it was taken or not.
        t->send("\x1b");
        ASSERT_TRUE(t->wait_until([&] { return rows_between(*t, "回退到检查点", "└").empty(); }, kWait))
            << t->screen_text();
        EXPECT_EQ(t->raw().find("↶ rewound", from), std::string::npos)
            << "chose a checkpoint the picker did not show:\n"
            << shown;
        EXPECT_EQ(rewind_marks(home_), chosen) << shown;
      }
      ASSERT_TRUE(wait_idle(*t)) << t->screen_text();
    }
    EXPECT_GT(chosen, 0u);
    EXPECT_EQ(chosen + hidden, 35u);
    EXPECT_EQ(rewind_marks(home_), chosen);
    quit(*t);
  }
}

// The compaction proposal of a summary taller than most screens, one proposal through every
// height from 6 to 40 rows: until a frame has shown every row of it with the key that accepts,
// Enter takes nothing and the proposal stays; a summary never shown whole is read through with
// Ctrl+O and PageDown, and then Enter accepts it. What was accepted is read from the session
// log, where an accepted summary leaves a compaction record.
TEST_F(DecisionHeightsBinary, TheCompactionProposal) {
  write_config(
      "context_window_tokens = 60000\ncontext_compact_soft_threshold_pct = 1\n"
      "context_compact_hard_threshold_pct = 1\ncontext_compact_keep_recent_turns = 1\n");
  std::vector<std::string> decided = {"Session summary (proposed, replaces"};
  std::string summary;
  for (int i = 1; i <= 30; ++i) {
    decided.push_back("point " + std::to_string(i) + " of what the session did");
    summary += decided.back() + "\n";
  }
  json summarize = text_answer(summary);
  summarize["match"] = "Begin the summary now";
  script(json::array({summarize, {{"text", "done"}, {"repeat", true}}}));
  for (const bool fullscreen : {true, false}) {
    SCOPED_TRACE(fullscreen ? "full screen" : "inline");
    std::error_code ec;
    fs::remove_all(home_ / ".pavix" / "sessions", ec);
    if (!fullscreen) script(json::array({summarize, {{"text", "done"}, {"repeat", true}}}));
    auto t = started({fullscreen, 80, 40});
    // The first turn leaves something to replace.
    type(*t, "first\r");
    ASSERT_TRUE(t->wait_for("done", kWait)) << t->screen_text();
    ASSERT_TRUE(wait_idle(*t)) << t->screen_text();
    resize_to(*t, 80, 6);
    const std::size_t asked = requests().size();
    type(*t, "go on\r");
    ASSERT_TRUE(server_.wait_for_requests(asked + 1, kWait)) << t->screen_text();
    ASSERT_TRUE(t->wait_for("Esc/D 拒绝", kWait)) << t->screen_text();
    wait_box_ready(*t);
    bool seen = false;
    std::size_t refused = 0;
    for (std::uint16_t height = 6; height <= 40; ++height) {
      SCOPED_TRACE("80x" + std::to_string(height));
      std::size_t from = t->raw().size();
      if (height > 6) {
        t->resize(80, height);
        ASSERT_TRUE(wait_frame_with(*t, "", from)) << t->screen_text();
      }
      seen = seen || (all_shown(box_rows(*t), decided) && screen_has(*t, "Enter/A 接受"));
      const std::string shown = t->screen_text();
      if (seen) {
        EXPECT_TRUE(screen_has(*t, "Enter/A 接受") || !screen_has(*t, "Esc/D")) << shown;
        continue;
      }
      EXPECT_FALSE(screen_has(*t, "Enter/A 接受")) << "offered to accept what was not all on screen:\n" << shown;
      from = t->raw().size();
      type(*t, "\r", 0ms);
      ASSERT_TRUE(wait_frame_with(*t, "", from)) << t->screen_text();
      EXPECT_TRUE(screen_has(*t, "Esc/D 拒绝")) << "Enter accepted what was not all on screen:\n" << shown;
      ++refused;
    }
    EXPECT_GT(refused, 0u) << "the short screens cannot hold the proposal";
    EXPECT_EQ(session_records(home_, "compaction"), 0u);
    if (!seen) {
      // Read through: shown whole, then paged to its end.
      type(*t, "\x0f");
      for (int i = 0; i < 20 && !screen_has(*t, "Enter/A 接受"); ++i) type(*t, "\x1b[6~");
      ASSERT_TRUE(screen_has(*t, "Enter/A 接受")) << "paging through showed it all\n" << t->screen_text();
    }
    // An Enter at every height came at the pace of a key held down: the user lets go first.
    pump_for(*t, 1200ms);
    type(*t, "\r");
    ASSERT_TRUE(server_.wait_for_requests(asked + 2, kWait)) << t->screen_text();
    ASSERT_TRUE(wait_idle(*t)) << t->screen_text();
    EXPECT_EQ(session_records(home_, "compaction"), 1u) << "Enter accepted once it had all been seen";
    quit(*t);
  }
}

TEST_F(PermissionHeightsBinary, FullScreenAt80Columns) { every_height(true, 80); }
TEST_F(PermissionHeightsBinary, FullScreenAt60Columns) { every_height(true, 60); }
TEST_F(PermissionHeightsBinary, InlineAt80Columns) { every_height(false, 80); }

TEST_F(BoxesBinary, RewindPickerRestoresTheCodeOfAnEarlierTurn) {
  struct Case {
    bool down;             // pick the older checkpoint
    std::string expected;  // a.txt afterwards; empty: not there
  };
  for (const Case& c : {Case{false, "first\n"}, Case{true, ""}}) {
    SCOPED_TRACE(c.down ? "older row" : "top row");
    fs::remove(work_ / "a.txt");
    script(json::array({write_answer("w1", "first\n"), text_answer("wrote one"), write_answer("w2", "second\n"),
                        text_answer("wrote two")}));
    auto t = started();
    type(*t, "first edit\r");
    ASSERT_TRUE(t->wait_for("wrote one", kWait)) << t->screen_text();
    type(*t, "second edit\r");
    ASSERT_TRUE(t->wait_for("wrote two", kWait)) << t->screen_text();
    ASSERT_EQ(read_file(work_ / "a.txt"), "second\n") << t->screen_text();
    t->send("\x1b");
    t->send("\x1b");
    ASSERT_TRUE(t->wait_for("回退到检查点", kWait)) << t->screen_text();
    ASSERT_TRUE(t->wait_for("Enter=提交  Esc=取消", kWait)) << t->screen_text();
    EXPECT_TRUE(screen_has(*t, "│ ❯ #1 ")) << t->screen_text();
    EXPECT_TRUE(screen_has(*t, "#2 ")) << t->screen_text();
    EXPECT_FALSE(screen_has(*t, "#3 ")) << t->screen_text();
    EXPECT_TRUE(screen_has(*t, "mode: conversation+code")) << t->screen_text();
    if (c.down) type(*t, "\x1b[B");
    type(*t, "w");
    ASSERT_TRUE(t->wait_for("mode: code", kWait)) << t->screen_text();
    type(*t, "\r");
    ASSERT_TRUE(t->wait_for("↶ rewound code to \"", kWait)) << t->screen_text();
    ASSERT_TRUE(t->wait_until(
        [&] { return c.expected.empty() ? !fs::exists(work_ / "a.txt") : read_file(work_ / "a.txt") == c.expected; },
        kWait))
        << read_file(work_ / "a.txt");
    quit(*t);
  }
}

TEST_F(BoxesBinary, EffortPickerAndCommand) {
  auto t = started();
  type(*t, "/effort\r");
  ASSERT_TRUE(t->wait_for("effort: ", kWait)) << t->screen_text();
  ASSERT_TRUE(t->wait_for("[ 继承 ]", kWait)) << t->screen_text();
  type(*t, "\r");
  ASSERT_TRUE(t->wait_until([&] { return !screen_has(*t, "effort: "); }, kWait)) << t->screen_text();
  EXPECT_FALSE(screen_has(*t, "❯ /effort inherit")) << "choosing the current level echoes nothing";
  type(*t, "/effort\r");
  ASSERT_TRUE(t->wait_for("effort: ", kWait)) << t->screen_text();
  for (int i = 0; i < 4; ++i) type(*t, "\x1b[B");
  ASSERT_TRUE(t->wait_for("[ 高 ]", kWait)) << t->screen_text();
  type(*t, "\r");
  ASSERT_TRUE(t->wait_for("❯ /effort high", kWait)) << t->screen_text();
  type(*t, "/effort HIGH\r");
  ASSERT_TRUE(t->wait_for("usage: /effort [show|inherit|off|low|medium|high]", kWait)) << t->screen_text();
  quit(*t);
}

TEST_F(BoxesBinary, SlashPopupListsCompletesAndRuns) {
  auto t = started();
  type(*t, "/");
  ASSERT_TRUE(t->wait_for("/add-dir", kWait)) << t->screen_text();
  ASSERT_TRUE(t->wait_for("[Enter] ↵", kWait)) << t->screen_text();
  ASSERT_TRUE(t->wait_for("/doctor", kWait)) << t->screen_text();
  const std::vector<std::string> order = {"/add-dir", "/branch", "/btw", "/clear", "/compact", "/cost"};
  int last = -1;
  for (const std::string& name : order) {
    int y = -1;
    for (int r = 0; r < t->rows(); ++r)
      if (t->row_text(r).find(name + " ") != std::string::npos) y = r;
    ASSERT_GT(y, last) << name << "\n" << t->screen_text();
    last = y;
  }
  std::string highlighted;
  for (int r = 0; r < t->rows(); ++r)
    if (t->row_text(r).find("▶ /add-dir") != std::string::npos) highlighted = t->row_text(r);
  EXPECT_NE(highlighted.find("[Enter] ↵ "), std::string::npos) << t->screen_text();
  type(*t, "co");
  ASSERT_TRUE(t->wait_until([&] { return !screen_has(*t, "/add-dir"); }, kWait)) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "/compact")) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "/cost")) << t->screen_text();
  type(*t, "\x7f\x7fhe\t");
  ASSERT_TRUE(t->wait_for("/help ", kWait)) << t->screen_text();
  EXPECT_FALSE(screen_has(*t, "显示可用命令和快捷键")) << "an argument after the word closes the popup\n"
                                                       << t->screen_text();
  type(*t, "\x15");  // Ctrl+U
  quit(*t);
}

TEST_F(BoxesBinary, PathPopupListsHiddenButNotIgnoredFiles) {
  ASSERT_EQ(std::system(("git init -q " + sh_quote(work_.string())).c_str()), 0);
  fs::create_directories(work_ / ".config");
  fs::create_directories(work_ / "src");
  std::ofstream(work_ / ".config" / "settings.json") << "{}";
  std::ofstream(work_ / "src" / "lib.txt") << "x";
  std::ofstream(work_ / "main.txt") << "x";
  std::ofstream(work_ / "build.log") << "x";
  std::ofstream(work_ / ".gitignore") << "*.log\n";
  auto t = started();
  type(*t, "see @");
  ASSERT_TRUE(t->wait_for(".config/settings.json", kWait)) << t->screen_text();
  EXPECT_FALSE(screen_has(*t, "build.log")) << t->screen_text();
  type(*t, "sr\t");
  ASSERT_TRUE(t->wait_for("see @src/", kWait)) << t->screen_text();
  type(*t, "\x15see @main\t");
  ASSERT_TRUE(t->wait_for("see @main.txt ", kWait)) << t->screen_text();
  type(*t, "\x15");
  quit(*t);
}

TEST_F(BoxesBinary, AddDirInputCompletesChecksAndAdds) {
  fs::create_directories(home_ / "aaa-first");
  fs::create_directories(root_ / "extra");
  std::ofstream(root_ / "plain.txt") << "x";
  auto t = started();
  type(*t, "/add-dir\r");  // the popup's Enter completes a command that takes an argument
  type(*t, "\r");
  ASSERT_TRUE(t->wait_for("添加目录到工作区", kWait)) << t->screen_text();
  ASSERT_TRUE(t->wait_for("Tab to complete · Enter to add · Esc to cancel", kWait)) << t->screen_text();
  type(*t, "~\t");
  ASSERT_TRUE(t->wait_for("~/.pavix/", kWait)) << t->screen_text();
  type(*t, "\t");
  ASSERT_TRUE(t->wait_for("~/aaa-first/", kWait)) << t->screen_text();
  type(*t, "\x1b");
  ASSERT_TRUE(t->wait_until([&] { return !screen_has(*t, "添加目录到工作区"); }, kWait)) << t->screen_text();
  type(*t, "/add-dir\r");
  type(*t, "\r");
  ASSERT_TRUE(t->wait_for("添加目录到工作区", kWait)) << t->screen_text();
  type(*t, (root_ / "plain.txt").string() + "\r");
  ASSERT_TRUE(t->wait_for("plain.txt is not a directory", kWait)) << t->screen_text();
  for (std::size_t i = 0; i < (root_ / "plain.txt").string().size(); ++i) t->send("\x7f");
  type(*t, (root_ / "extra").string() + "\r");
  ASSERT_TRUE(t->wait_for("+ root: ", kWait)) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "extra")) << t->screen_text();
  quit(*t);
}

TEST_F(BoxesBinary, TodoPanelShowsTheTaskList) {
  json contents = json::array();
  for (int i = 1; i <= 7; ++i) contents.push_back("step number " + std::to_string(i));
  script(json::array(
      {tool_answer("c1", "task_create", {{"contents", contents}, {"summary", "seven steps"}}), text_answer("listed")}));
  auto t = started();
  type(*t, "plan the work\r");
  ASSERT_TRUE(t->wait_for("listed", kWait)) << t->screen_text();
  ASSERT_TRUE(t->wait_for("/ 7 任务", kWait)) << t->screen_text() << tool_result("c1");
  EXPECT_TRUE(screen_has(*t, "(ctrl-o 展开)")) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "step number 1")) << t->screen_text();
  EXPECT_FALSE(screen_has(*t, "○ step number 6")) << "five items show before Ctrl+O\n" << t->screen_text();
  type(*t, "\x14");  // Ctrl+T hides the panel
  ASSERT_TRUE(t->wait_until([&] { return !screen_has(*t, "/ 7 任务"); }, kWait)) << t->screen_text();
  quit(*t);
}

TEST_F(BoxesBinary, WelcomeCardAndContextReport) {
  auto t = started();
  ASSERT_TRUE(t->wait_for("欢迎使用Ostrel Pavix", kWait)) << t->screen_text();
  type(*t, "/context\r");
  ASSERT_TRUE(t->wait_for("▎context", kWait)) << t->screen_text();
  ASSERT_TRUE(t->wait_for("System prompt", kWait)) << t->screen_text();
  ASSERT_TRUE(t->wait_for("  Free", kWait)) << t->screen_text();
  quit(*t);
}

TEST_F(BoxesBinary, HelpPanelShowsTheCommandList) {
  auto t = started();
  type(*t, "/help\r");
  ASSERT_TRUE(t->wait_for("Shortcuts", kWait)) << t->screen_text();
  ASSERT_TRUE(t->wait_for("Esc close · Tab / ←→ switch", kWait)) << t->screen_text();
  type(*t, "\x1b[C");
  ASSERT_TRUE(t->wait_for("浏览命令", kWait)) << t->screen_text();
  ASSERT_TRUE(t->wait_for("▶   /add-dir", kWait)) << t->screen_text();
  type(*t, "q");
  ASSERT_TRUE(t->wait_for(kPlaceholder, kWait)) << t->screen_text();
  quit(*t);
}

TEST_F(BoxesBinary, BtwAnswerScrollsDownAndBackUp) {
  std::string answer;
  for (int i = 1; i <= 40; ++i) answer += "side line " + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\n";
  script(json::array({text_answer(answer)}));
  auto t = started();
  type(*t, "/btw why\r");
  ASSERT_TRUE(t->wait_for(" /btw why", kWait)) << t->screen_text();
  ASSERT_TRUE(t->wait_for("↑/↓ 滚动 · Esc 关闭", kWait)) << t->screen_text();
  ASSERT_TRUE(t->wait_for("side line 01", kWait)) << t->screen_text();
  EXPECT_FALSE(screen_has(*t, "side line 40")) << "the answer is longer than the box\n" << t->screen_text();
  type(*t, "\x1b[A");
  EXPECT_TRUE(screen_has(*t, "side line 01")) << "Up at the top stays there\n" << t->screen_text();
  type(*t, "\x1b[B");
  ASSERT_TRUE(t->wait_until([&] { return !screen_has(*t, "side line 01"); }, kWait)) << "Down shows later lines\n"
                                                                                     << t->screen_text();
  for (int i = 0; i < 20 && !screen_has(*t, "side line 40"); ++i) type(*t, "\x0e");  // Ctrl+N
  ASSERT_TRUE(screen_has(*t, "side line 40")) << t->screen_text();
  for (int i = 0; i < 5; ++i) type(*t, "\x1b[B");  // past the end
  type(*t, "\x10");                                // Ctrl+P
  ASSERT_TRUE(t->wait_until([&] { return !screen_has(*t, "side line 40"); }, kWait))
      << "Up moves at once after Down went past the end\n"
      << t->screen_text();
  type(*t, "\x1b");
  ASSERT_TRUE(t->wait_until([&] { return !screen_has(*t, "↑/↓ 滚动"); }, kWait)) << t->screen_text();
  quit(*t);
}

// A small PNG of `width` x `height`.
std::string png(std::uint32_t width, std::uint32_t height) {
  prompt::RgbImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3, 200)};
  return prompt::encode_png(image);
}

// The image parts of the user messages of the last request.
int images_in_last_request(const std::vector<json>& requests) {
  if (requests.empty()) return 0;
  int n = 0;
  for (const auto& m : requests.back()["body"]["messages"]) {
    if (m.value("role", "") != "user" || !m["content"].is_array()) continue;
    for (const auto& part : m["content"])
      if (part.value("type", "") == "image_url" &&
          part["image_url"].value("url", "").starts_with("data:image/png;base64,"))
        ++n;
  }
  return n;
}

TEST_F(BoxesBinary, AnImageMentionIsAttachedToThePrompt) {
  write_config("supports_vision = true\n");
  std::ofstream(work_ / "shot.png", std::ios::binary) << png(3, 2);
  for (bool fullscreen : {true, false}) {
    SCOPED_TRACE(fullscreen ? "full screen" : "inline");
    script(json::array({text_answer("seen the picture")}));
    auto t = started({fullscreen});
    type(*t, "describe @shot.png please");
    ASSERT_TRUE(t->wait_for("📎 shot.png 3×2", kWait)) << t->screen_text();
    type(*t, "\r");
    ASSERT_TRUE(t->wait_for("seen the picture", kWait)) << t->screen_text();
    EXPECT_EQ(images_in_last_request(requests()), 1) << requests().back()["body"]["messages"].dump();
    EXPECT_NE(last_request_messages().find("describe"), std::string::npos) << last_request_messages();
    quit(*t);
  }
}

// An image server that holds its answer until released (or a bound passes).
class HeldImage {
 public:
  explicit HeldImage(std::string body) : body_(std::move(body)) {
    server_.server().Get("/a.png", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++asked_;
      cv_.notify_all();
      cv_.wait_for(lock, 20s, [&] { return released_; });
      res.set_content(body_, "image/png");
    });
  }
  ~HeldImage() {
    release();
    server_.stop();
  }
  std::expected<void, std::string> start() { return server_.start(); }
  std::string url() const { return server_.url("/a.png"); }
  bool wait_asked() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, ::tevra::testing::PtyApp::kWait, [&] { return asked_ > 0; });
  }
  int asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::string body_;
  ::tevra::testing::LoopbackServer server_;
  std::mutex mu_;
  std::condition_variable cv_;
  int asked_ = 0;
  bool released_ = false;
};

class HeldImageBinary : public BoxesBinary {
 protected:
  // Pavix with a vision model, "see @<the image's URL>" and `after` typed, the fetch under way.
  std::unique_ptr<PtyTerminal> start_with_held_image(HeldImage& image, const std::string& answer,
                                                     const std::string& after) {
    auto up = image.start();
    EXPECT_TRUE(up.has_value()) << up.error();
    if (!up) return nullptr;
    write_config("supports_vision = true\n");
    script(json::array({text_answer(answer)}));
    auto t = started();
    type(*t, "see @" + image.url() + after);
    EXPECT_TRUE(image.wait_asked()) << "the image was never fetched\n" << t->screen_text();
    return t;
  }
};

TEST_F(HeldImageBinary, AFetchNeitherFreezesTheKeysNorLosesTheImage) {
  HeldImage image(png(4, 4));
  auto t = start_with_held_image(image, "seen the fetched picture", "");
  ASSERT_NE(t, nullptr);
  type(*t, " and more words");
  ASSERT_TRUE(t->wait_for("and more words", kWait)) << "typing waited for the fetch\n" << t->screen_text();
  EXPECT_FALSE(screen_has(*t, "📎 a.png")) << t->screen_text();
  // Enter waits for the image rather than sending the prompt without it.
  type(*t, "\r");
  image.release();
  ASSERT_TRUE(t->wait_for("seen the fetched picture", kWait)) << t->screen_text();
  EXPECT_EQ(image.asked(), 1) << "words after the reference kept its fetch";
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(images_in_last_request(requests()), 1) << last_request_messages();
  EXPECT_NE(last_request_messages().find("and more words"), std::string::npos) << last_request_messages();
  quit(*t);
}

TEST_F(HeldImageBinary, CtrlCGivesUpTheHeldPromptAndItsFetch) {
  HeldImage image(png(4, 4));
  auto t = start_with_held_image(image, "never asked", " now");
  ASSERT_NE(t, nullptr);
  type(*t, "\r");
  type(*t, "\x03");
  type(*t, " later");
  ASSERT_TRUE(t->wait_for("now later", kWait)) << "the keys after Ctrl+C were handled\n" << t->screen_text();
  type(*t, "\x15");
  quit(*t);
  EXPECT_TRUE(requests().empty()) << "the held prompt was given up\n" << last_request_messages();
}

}  // namespace
}  // namespace tevra::tui
