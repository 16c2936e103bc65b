// The full-screen UI as a user meets it: the real pavix on a pseudo-terminal read through a
// terminal emulator, against the scripted model server, in a temporary home, in both display
// modes where it matters. Every wait is bounded; a stuck program is killed by the harness.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/platform/process.h"
#include "tests/e2e/pty_app.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::PtyTerminal;
using testing::read_file;
using testing::text_answer;

json bash_answer(const std::string& id, const std::string& command, const std::string& match = "") {
  json a = {
      {"blocks",
       json::array({{{"type", "tool_use"}, {"id", id}, {"name", "run_bash"}, {"input", {{"command", command}}}}})}};
  if (!match.empty()) a["match"] = match;
  return a;
}

// Characters of a UTF-8 row (the box rows hold only one-column characters).
std::size_t chars(std::string_view row) {
  return static_cast<std::size_t>(
      std::count_if(row.begin(), row.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

class TuiBinary : public testing::PtyApp {
 protected:
  void SetUp() override {
    PtyApp::SetUp();
    write_config("[discovery]\nalways_on = [\"run_bash\"]\n");
    script(json::array({{{"text", "done"}, {"repeat", true}}}));
  }
  static void expect_restored(PtyTerminal& t) {
    EXPECT_TRUE(PtyTerminal::same_modes(t.modes_before(), t.modes_now())) << "the pty's modes are as before";
    EXPECT_FALSE(t.bracketed_paste_on());
    EXPECT_FALSE(t.mouse_reporting());
    EXPECT_EQ(t.keyboard_flag_depth(), 0);
    EXPECT_TRUE(t.cursor_visible());
    EXPECT_FALSE(t.alt_screen());
  }
};

TEST_F(TuiBinary, AStreamedAnswerShowsAsItArrives) {
  for (bool fullscreen : {true, false}) {
    SCOPED_TRACE(fullscreen ? "full screen" : "inline");
    script(
        json::array({text_answer("# Heading\n\nSome **bold** text and a list:\n\n- one\n- two\n- three\n", 4, 150)}));
    auto t = started({fullscreen, 100, 30});
    type(*t, "hello\r");
    ASSERT_TRUE(t->wait_for("Heading", kWait)) << t->screen_text();
    EXPECT_FALSE(screen_has(*t, "three")) << "the first piece shows before the last is sent";
    EXPECT_TRUE(t->wait_until([&] { return screen_has(*t, "⣥⢛"); }, kWait)) << t->screen_text();
    ASSERT_TRUE(t->wait_for("three", kWait)) << t->screen_text();
    t->pump(300ms);
    EXPECT_FALSE(screen_has(*t, "**"));
    const int y = row_of(*t, "Some bold text");
    ASSERT_GE(y, 0) << t->screen_text();
    const std::string row = t->row_text(y);
    const int x = static_cast<int>(row.find("bold"));
    EXPECT_TRUE(t->cell(y, x).bold);
    EXPECT_FALSE(t->cell(y, x - 2).bold);
    type(*t, "/exit\r");
    ASSERT_TRUE(t->wait_exit(kWait).has_value());
  }
}

TEST_F(TuiBinary, AnAnswerStreamedInSmallPiecesKeepsItsListsAndCodeTight) {
  std::string answer = "Steps:\n\n";
  for (int i = 1; i <= 30; ++i) answer += "- item " + std::to_string(i) + "\n";
  answer += "\n```\n";
  for (int i = 1; i <= 12; ++i) answer += "code line " + std::to_string(i) + "\n";
  answer += "```\n\nEnd of answer.\n";
  for (bool fullscreen : {false, true}) {
    SCOPED_TRACE(fullscreen ? "full screen" : "inline");
    script(json::array({text_answer(answer, 300, 2)}));
    auto t = started({fullscreen, 90, static_cast<std::uint16_t>(fullscreen ? 80 : 30)});
    type(*t, "hello\r");
    ASSERT_TRUE(t->wait_for("End of answer.", kWait)) << t->screen_text();
    t->pump(300ms);
    std::vector<std::string> rows = fullscreen ? std::vector<std::string>() : t->scrollback();
    for (int y = 0; y < t->rows(); ++y) rows.push_back(t->row_text(y));
    auto rows_of = [&](const std::string& stem, int n) {
      std::vector<int> at;
      for (int i = 1; i <= n; ++i) {
        const std::string needle = stem + std::to_string(i);
        for (std::size_t r = 0; r < rows.size(); ++r) {
          const std::size_t p = rows[r].find(needle);
          if (p != std::string::npos && rows[r].substr(p) == needle) {
            at.push_back(static_cast<int>(r));
            break;
          }
        }
      }
      return at;
    };
    std::string all;
    for (const std::string& r : rows) all += r + "\n";
    for (const auto& [stem, n] : {std::pair<std::string, int>{"- item ", 30}, {"code line ", 12}}) {
      const std::vector<int> at = rows_of(stem, n);
      ASSERT_EQ(at.size(), static_cast<std::size_t>(n)) << stem << " rows missing:\n" << all;
      for (std::size_t k = 1; k < at.size(); ++k)
        EXPECT_EQ(at[k], at[k - 1] + 1) << "\"" << stem << k + 1 << "\" is not right below the row before:\n" << all;
    }
    quit(*t);
  }
}

TEST_F(TuiBinary, APermissionPromptAllowsOrDenies) {
  std::ofstream(work_ / "f.txt") << "x";
  script(json::array({bash_answer("t1", "rm -f f.txt"), text_answer("finished")}));
  {
    auto t = started({true, 100, 30, {"TEVRA_TRUECOLOR=1"}});
    type(*t, "go\r");
    ASSERT_TRUE(t->wait_for("是否继续？", kWait)) << t->screen_text();
    for (const char* s : {"权限请求", "  bash", "$ rm -f f.txt", "移动 ↑/↓   确认 Enter   拒绝 Esc"})
      EXPECT_TRUE(screen_has(*t, s)) << s << "\n" << t->screen_text();
    const int y = row_of(*t, "同意");
    ASSERT_GE(y, 0);
    const int x = static_cast<int>(t->row_text(y).find("同意"));
    const auto bg = t->cell(y, x).bg;
    EXPECT_EQ(bg.kind, testing::HarnessColor::Kind::kRgb);
    EXPECT_EQ((std::tuple{bg.r, bg.g, bg.b}), (std::tuple<std::uint8_t, std::uint8_t, std::uint8_t>{91, 80, 224}));
    wait_box_ready(*t);
    type(*t, "\r");
    ASSERT_TRUE(t->wait_for("finished", kWait)) << t->screen_text();
    EXPECT_FALSE(fs::exists(work_ / "f.txt"));
    type(*t, "/exit\r");
    ASSERT_TRUE(t->wait_exit(kWait).has_value());
  }
  std::ofstream(work_ / "f.txt") << "x";
  script(json::array({bash_answer("t2", "rm -f f.txt"), text_answer("finished")}));
  {
    auto t = started({true, 100, 30});
    type(*t, "go\r");
    ASSERT_TRUE(t->wait_for("是否继续？", kWait)) << t->screen_text();
    wait_box_ready(*t);
    type(*t, "\x1b");
    ASSERT_TRUE(t->wait_for("⏺ Bash · 已拒绝", kWait)) << t->screen_text();
    ASSERT_TRUE(t->wait_for("finished", kWait)) << t->screen_text();
    EXPECT_TRUE(fs::exists(work_ / "f.txt"));
    const std::string sent = last_request_messages();
    EXPECT_NE(sent.find("t2"), std::string::npos) << sent;
    EXPECT_NE(sent.find("denied"), std::string::npos) << "an error result for the refused call: " << sent;
    type(*t, "/exit\r");
    ASSERT_TRUE(t->wait_exit(kWait).has_value());
  }
}

TEST_F(TuiBinary, ABackgroundAgentsPermissionRequestNamesItAndWaitsForTheUser) {
  // The user lets the main agent dispatch; what the sibling runs is the user's to decide.
  testing::write_file(home_ / "settings.json", R"({"permissions":{"allow":["dispatch"]}})");
  write_config("[discovery]\nalways_on = [\"run_bash\", \"dispatch\"]\n");
  const fs::path outside = root_ / "outside.txt";
  // Past the 160 characters the parent's reminder quotes of it: only the sibling's own request
  // ends with the marker.
  const std::string child = "child task " + std::string(170, '.') + " sibling-marker";
  const json dispatch = {{"match", "parent task"},
                         {"blocks", json::array({{{"type", "tool_use"},
                                                  {"id", "d1"},
                                                  {"name", "dispatch"},
                                                  {"input", {{"prompt", child}, {"label", "kid"}}}}})}};
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "allowed" : "denied");
    std::error_code ec;
    fs::remove(outside, ec);
    script(json::array({bash_answer("b1", "touch " + outside.string(), "sibling-marker"),
                        dispatch,
                        {{"text", "done"}, {"repeat", true}}}));
    const std::size_t before = requests().size();
    auto t = started({true, 120, 34});
    type(*t, "parent task\r");
    ASSERT_TRUE(t->wait_for("权限请求 · Agent(kid)", kWait)) << t->screen_text();
    ASSERT_TRUE(t->wait_for("移动 ↑/↓   确认 Enter   拒绝 Esc", kWait)) << t->screen_text();
    EXPECT_TRUE(screen_has(*t, "outside.txt")) << t->screen_text();
    EXPECT_FALSE(fs::exists(outside)) << "nothing runs before the user answers";
    wait_box_ready(*t);
    type(*t, allow ? "\r" : "\x1b");
    // The sibling's next request carries the outcome of its call.
    const std::string outcome = allow ? "\"b1\"" : "denied by user";
    EXPECT_TRUE(t->wait_until(
        [&] {
          const auto all = requests();
          for (std::size_t i = before; i < all.size(); ++i) {
            const auto& messages = all[i]["body"].value("messages", json::array());
            if (!messages.empty() && messages.back().dump().find(outcome) != std::string::npos) return true;
          }
          return false;
        },
        kWait))
        << t->screen_text();
    EXPECT_EQ(fs::exists(outside), allow);
    quit(*t);
  }
}

// Calls are labelled by the real tools' own summaries: the seconds of a sleep, the pattern and
// folder of a search, paths relative to the working folder.
TEST_F(TuiBinary, ToolCallsShowTheRealToolsSummaries) {
  write_config("[discovery]\nalways_on = [\"sleep\", \"grep\", \"list_dir\"]\n");
  fs::create_directories(work_ / "src");
  std::ofstream(work_ / "src" / "a.txt") << "hello\n";
  auto call = [](const char* id, const char* name, const json& input) {
    return json{{"blocks", json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}})}};
  };
  script(
      json::array({call("s1", "sleep", {{"seconds", 0.5}}), call("g1", "grep", {{"pattern", "hello"}, {"path", "src"}}),
                   call("l1", "list_dir", {{"path", (work_ / "src").string()}}), text_answer("all-finished")}));
  auto t = started({true, 120, 34});
  type(*t, "go\r");
  ASSERT_TRUE(t->wait_for("all-finished", kWait)) << t->screen_text();
  for (const char* want : {"Sleep: 0.5s", "Grep: \"hello\" in src", "Ls: src/"})
    EXPECT_TRUE(screen_has(*t, want)) << want << "\n" << t->screen_text();
  for (const char* unwanted : {"seconds: 0.5", "Grep: hello"})
    EXPECT_FALSE(screen_has(*t, unwanted)) << unwanted << "\n" << t->screen_text();
  EXPECT_FALSE(screen_has(*t, (work_ / "src").string())) << t->screen_text();
  quit(*t);
}

TEST_F(TuiBinary, AlwaysAllowingACommandPrefixLastsTheSession) {
  script(json::array({bash_answer("a1", "touch g.txt", "first"), text_answer("one"),
                      bash_answer("a2", "touch g.txt", "second"), text_answer("two")}));
  auto t = started({true, 100, 30});
  type(*t, "first\r");
  ASSERT_TRUE(t->wait_for("是否继续？", kWait)) << t->screen_text();
  wait_box_ready(*t);
  type(*t, "\x1b[B");
  // Keys the program reads together count as typing ahead and the box ignores them: Enter goes
  // once the second answer shows selected.
  ASSERT_TRUE(t->wait_until(
      [&] {
        const auto at = find_on_screen(*t, "同意，且");
        if (!at) return false;
        const auto bg = t->cell(at->second, at->first).bg;
        return bg.kind == testing::HarnessColor::Kind::kRgb && bg.r == 91 && bg.g == 80 && bg.b == 224;
      },
      kWait))
      << "the second answer never showed selected\n"
      << t->screen_text();
  type(*t, "\r");
  ASSERT_TRUE(t->wait_for("one", kWait)) << t->screen_text();
  ASSERT_TRUE(fs::exists(work_ / "g.txt"));
  fs::remove(work_ / "g.txt");
  type(*t, "second\r");
  ASSERT_TRUE(t->wait_for("two", kWait)) << t->screen_text();
  EXPECT_TRUE(fs::exists(work_ / "g.txt")) << "the same call ran unasked";
  type(*t, "/exit\r");
  ASSERT_TRUE(t->wait_exit(kWait).has_value());
}

TEST_F(TuiBinary, CtrlCBeforeTheFirstTokenGivesThePromptBack) {
  for (bool fullscreen : {true, false}) {
    SCOPED_TRACE(fullscreen ? "full screen" : "inline");
    json slow = text_answer("late");
    slow["stall_before_first_event_ms"] = 8000;
    script(json::array({slow, {{"text", "done"}, {"repeat", true}}}));
    std::error_code ec;
    fs::remove(home_ / "history.jsonl", ec);
    const std::size_t before = requests().size();
    auto t = started({fullscreen, 100, 30});
    type(*t, "hello\r");
    ASSERT_TRUE(server_.wait_for_requests(before + 1, kWait));
    ASSERT_TRUE(t->wait_for("❯ hello", kWait)) << t->screen_text();
    EXPECT_NE(read_file(home_ / "history.jsonl").find("hello"), std::string::npos);
    type(*t, "\x03");
    ASSERT_TRUE(t->wait_until([&] { return !screen_has(*t, "❯ hello"); }, kWait)) << t->screen_text();
    EXPECT_TRUE(t->wait_until([&] { return row_of(*t, ">hello") >= 0; }, kWait)) << t->screen_text();
    const std::string history = read_file(home_ / "history.jsonl");
    EXPECT_EQ(history.find("hello"), std::string::npos) << history;
    type(*t, "\x15/exit\r");
    ASSERT_TRUE(t->wait_exit(kWait).has_value());
  }
}

// The text of a chat message: its content, or its parts' texts joined.
std::string message_text(const json& m) {
  const json& c = m["content"];
  if (c.is_string()) return c.get<std::string>();
  std::string out;
  if (c.is_array())
    for (const json& part : c)
      if (part.contains("text")) out += part["text"].get<std::string>() + "\n";
  return out;
}

// Esc, Ctrl+C and Ctrl+B during an answer, one prompt each: the answer stops where the screen
// shows it, and the next prompt reaches the model as the request, after each interrupted prompt
// with what was answered of it and a note that the user interrupted it.
TEST_F(TuiBinary, EscInterruptsAStreamingAnswer) {
  json sibling = text_answer("the sibling carried on");
  sibling["match"] = "you carry on with it there";
  json answers = json::array({sibling});
  for (int n = 1; n <= 3; ++n) {
    std::string words;
    for (const char* w : {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota", "omega"})
      words += std::string(w) + std::to_string(n) + " ";
    json slow = text_answer(words, 10, 600);
    slow["match"] = "stream slow " + std::to_string(n);
    answers.push_back(slow);
  }
  json quick = text_answer("the quick answer");
  quick["match"] = "quick";
  quick["repeat"] = true;
  answers.push_back(quick);
  answers.push_back({{"text", "noted"}, {"repeat", true}});
  script(answers);
  auto t = started({true, 100, 30});
  const std::vector<std::pair<const char*, const char*>> keys = {{"\x1b", "已中断 · 接下来想让模型做什么？"},
                                                                 {"\x03", "已中断"},
                                                                 {"\x02", "running in background: stream slow 3"}};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    SCOPED_TRACE("stream slow " + n);
    type(*t, "stream slow " + n + "\r");
    ASSERT_TRUE(t->wait_for("alpha" + n, kWait)) << t->screen_text();
    type(*t, keys[i].first);
    ASSERT_TRUE(t->wait_for(keys[i].second, kWait)) << t->screen_text();
    ASSERT_TRUE(wait_idle(*t)) << t->screen_text();
    EXPECT_TRUE(screen_has(*t, "alpha" + n)) << "the answer so far stays\n" << t->screen_text();
  }
  type(*t, "quick\r");
  ASSERT_TRUE(t->wait_for("the quick answer", kWait)) << t->screen_text();
  json messages;
  for (const json& r : requests()) {
    const json& m = r["body"]["messages"];
    if (!m.empty() && message_text(m.back()).find("quick") != std::string::npos) messages = m;
  }
  ASSERT_FALSE(messages.empty());
  const std::string all = messages.dump();
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE("stream slow " + std::to_string(n));
    const std::string k = std::to_string(n);
    std::size_t u = 0;
    while (u < messages.size() && message_text(messages[u]).find("stream slow " + k) == std::string::npos) ++u;
    ASSERT_LT(u + 2, messages.size()) << all;
    EXPECT_EQ(messages[u]["role"], "user") << all;
    EXPECT_EQ(messages[u + 1]["role"], "assistant") << "what was answered of it\n" << all;
    EXPECT_NE(message_text(messages[u + 1]).find("alpha" + k), std::string::npos) << all;
    EXPECT_EQ(message_text(messages[u + 1]).find("omega" + k), std::string::npos) << "only what was shown\n" << all;
    EXPECT_EQ(messages[u + 2]["role"], "user") << all;
    EXPECT_NE(message_text(messages[u + 2]).find("interrupted"), std::string::npos) << all;
  }
  // The request the model is to act on: the new prompt alone.
  const std::string last = message_text(messages.back());
  const std::size_t open = last.find("<current_request>\n"), close = last.find("\n</current_request>");
  ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << all;
  EXPECT_EQ(last.substr(open, close - open), "<current_request>\nquick") << all;
  quit(*t);
}

TEST_F(TuiBinary, CtrlCTwiceWhileIdleExits) {
  for (bool fullscreen : {true, false}) {
    SCOPED_TRACE(fullscreen ? "full screen" : "inline");
    auto t = started({fullscreen, 100, 30});
    type(*t, "\x03");
    ASSERT_TRUE(t->wait_for("press Ctrl-C again to exit", kWait)) << t->screen_text();
    type(*t, "\x03");
    auto status = t->wait_exit(kWait);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_NE(t->raw().find("Resume this session with:"), std::string::npos);
    expect_restored(*t);
  }
}

// Ctrl+C at a box the running turn waits on answers the box (a denial, a cancelled question, a
// rejected plan, a declined plan mode) and ends the turn, as Ctrl+C ends a turn anywhere else:
// the turn asks the model nothing more, the next box does not open, and the exit window stays
// shut.
TEST_F(TuiBinary, CtrlCAtABoxOfTheRunningTurnEndsTheTurn) {
  write_config("[discovery]\nalways_on = [\"run_bash\", \"ask_user\", \"enter_plan_mode\"]\n");
  const json question = {
      {"questions", json::array({{{"question", "Which way now?"},
                                  {"header", "Way"},
                                  {"multiSelect", false},
                                  {"options", json::array({{{"label", "left"}, {"description", "l"}},
                                                           {{"label", "right"}, {"description", "r"}}})}}})}};
  struct Case {
    const char* name;
    json ask;
    std::string before;  // typed first, e.g. entering plan mode
    const char* box;     // on screen while the box is open
  };
  const std::vector<Case> cases = {
      {"permission", testing::tool_answer("c1", "run_bash", {{"command", "rm -f ../nothing.txt"}}), "", "是否继续？"},
      // Two calls asked at once: the second one's box must not open when the first ends the turn.
      {"two permissions",
       {{"blocks", json::array({{{"type", "tool_use"},
                                 {"id", "c1"},
                                 {"name", "run_bash"},
                                 {"input", {{"command", "rm -f ../nothing.txt"}}}},
                                {{"type", "tool_use"},
                                 {"id", "c3"},
                                 {"name", "run_bash"},
                                 {"input", {{"command", "touch ../second.txt"}}}}})}},
       "",
       "是否继续？"},
      // (The form's own row: the call's cell names the question too.)
      {"question", testing::tool_answer("c1", "ask_user", question), "", "1. left"},
      {"plan decision", testing::tool_answer("c1", "exit_plan_mode", {{"plan", "Step one"}}), "/plan\r",
       "计划已就绪，是否按计划执行？"},
      {"plan-mode request", testing::tool_answer("c1", "enter_plan_mode", {{"reason", "a wide rename"}}), "",
       "Enter plan mode?"},
  };
  for (const Case& c : cases) {
    for (bool fullscreen : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (fullscreen ? ", full screen" : ", inline"));
      // A second call would open a second box were the turn to go on.
      json after = text_answer("after");
      after["match"] = "next";
      script(json::array({c.ask, testing::tool_answer("c2", "run_bash", {{"command", "touch ../second.txt"}}), after}));
      auto t = started({fullscreen, 100, 34});
      if (!c.before.empty()) type(*t, c.before);
      type(*t, "go\r");
      ASSERT_TRUE(t->wait_for(c.box, kWait)) << t->screen_text();
      wait_box_ready(*t);
      const std::size_t asked = requests().size();
      type(*t, "\x03");
      ASSERT_TRUE(t->wait_for("已中断", kWait)) << t->screen_text();
      ASSERT_TRUE(wait_idle(*t)) << t->screen_text();
      EXPECT_FALSE(screen_has(*t, c.box)) << t->screen_text();
      EXPECT_FALSE(screen_has(*t, "是否继续？")) << "no next box\n" << t->screen_text();
      EXPECT_FALSE(screen_has(*t, "press Ctrl-C again to exit")) << t->screen_text();
      EXPECT_FALSE(screen_has(*t, "· 已拒绝")) << "Ctrl+C denies without the line\n" << t->screen_text();
      // The interrupt goes out before the answer, but reaches the turn through a thread of its
      // own: a request the turn started meanwhile is cut off at once, its answer never shown.
      EXPECT_LE(requests().size(), asked + 1) << "the turn did not go on";
      EXPECT_FALSE(screen_has(*t, "after")) << t->screen_text();
      // The session goes on: the next prompt reaches the model with the call answered.
      type(*t, "next\r");
      ASSERT_TRUE(t->wait_for("after", kWait)) << t->screen_text();
      EXPECT_NE(last_request_messages().find("c1"), std::string::npos);
      EXPECT_FALSE(fs::exists(root_ / "second.txt"));
      ASSERT_TRUE(wait_idle(*t)) << t->screen_text();
      type(*t, "\x15/exit\r");
      ASSERT_TRUE(t->wait_exit(kWait).has_value());
    }
  }
}

TEST_F(TuiBinary, ResizingKeepsTheLayoutWhole) {
  std::string long_answer;
  for (int i = 0; i < 40; ++i) long_answer += "word" + std::to_string(i) + " ";
  long_answer += "END";
  script(json::array({text_answer(long_answer), {{"text", "done"}, {"repeat", true}}}));
  {
    SCOPED_TRACE("inline, 100x30 to 70x24");
    auto t = started({false, 100, 30});
    type(*t, "hello\r");
    ASSERT_TRUE(t->wait_for("END", kWait)) << t->screen_text();
    t->resize(70, 24);
    // The prompt box is drawn at the new width and the transcript printed again above it; the
    // two may reach the screen in separate writes.
    ASSERT_TRUE(t->wait_until(
        [&] { return t->cell(22, 0).text == "└" && t->cell(22, 69).text == "┘" && row_of(*t, "END") >= 0; }, kWait))
        << "the box at 70 columns and the answer printed again above it\n"
        << t->screen_text();
    EXPECT_EQ(t->cell(20, 0).text, "┌");
    EXPECT_EQ(t->cell(20, 69).text, "┐");
    const int end = row_of(*t, "END");
    ASSERT_GE(end, 0) << t->screen_text();
    EXPECT_LT(end, 8) << "above the 16-row viewport";
    for (int y = 0; y < 8; ++y) {
      const std::string row = t->row_text(y);
      const auto columns = std::count_if(row.begin(), row.end(),
                                         [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
      EXPECT_LE(columns, 70) << row;
    }
    type(*t, "/exit\r");
    ASSERT_TRUE(t->wait_exit(kWait).has_value());
  }
  {
    SCOPED_TRACE("full screen, 100x30 to 60x20");
    auto t = started({true, 100, 30});
    t->resize(60, 20);
    ASSERT_TRUE(
        t->wait_until([&] { return t->cell(row_of(*t, "┌") < 0 ? 0 : row_of(*t, "┌"), 57).text == "┐"; }, kWait))
        << t->screen_text();
    const int top = row_of(*t, "┌");
    EXPECT_EQ(t->cell(top, 2).text, "┌");
    type(*t, "/exit\r");
    ASSERT_TRUE(t->wait_exit(kWait).has_value());
  }
}

TEST_F(TuiBinary, EveryWayOutRestoresTheTerminal) {
  struct Case {
    const char* name;
    std::string keys;
    int signo;
    bool fullscreen;
  };
  const Case cases[] = {
      {"/exit", "/exit\r", 0, true},      {"/exit inline", "/exit\r", 0, false}, {"Ctrl+D", "\x04", 0, true},
      {"Ctrl+C twice", "\x03", 0, false}, {"SIGTERM", "", SIGTERM, true},        {"SIGHUP", "", SIGHUP, false},
      {"SIGSEGV", "", SIGSEGV, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(json::array({{{"text", "the answer"}, {"repeat", true}}}));
    auto t = started({c.fullscreen, 100, 30});
    type(*t, "hi\r");
    ASSERT_TRUE(t->wait_for("the answer", kWait)) << t->screen_text();
    // Ctrl-C while the turn is still ending would cancel it rather than ask to exit.
    ASSERT_TRUE(wait_idle(*t)) << "the turn never ended\n" << t->screen_text();
    if (c.signo != 0) {
      t->kill_program(c.signo);
    } else {
      type(*t, c.keys);
      if (c.keys == "\x03") {
        t->pump(100ms);
        type(*t, "\x03");
      }
    }
    auto status = t->wait_exit(kWait);
    ASSERT_TRUE(status.has_value()) << "pavix did not exit\n" << t->screen_text();
    if (c.signo == SIGTERM || c.signo == SIGHUP || c.signo == SIGSEGV) {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signo) << *status;
    } else {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
    expect_restored(*t);
    if (!c.fullscreen) {
      EXPECT_EQ(t->raw().find("\x1b[?1049h"), std::string::npos) << "inline mode never enters the alternate screen";
      std::string all;
      for (const auto& r : t->scrollback()) all += r + "\n";
      all += t->screen_text();
      EXPECT_NE(all.find("the answer"), std::string::npos) << "the answer stays in the scrollback";
    }
  }
}

// Leaving the UI stops the session's background commands, and the user is told which, after the
// terminal is given back.
TEST_F(TuiBinary, LeavingSaysWhichBackgroundCommandsItStopped) {
  for (bool fullscreen : {true, false}) {
    SCOPED_TRACE(fullscreen ? "full screen" : "inline");
    script(json::array(
        {{{"match", "start the server"},
          {"blocks", json::array({{{"type", "tool_use"},
                                   {"id", "bg1"},
                                   {"name", "run_bash"},
                                   {"input", {{"command", "echo up; exec sleep 300"}, {"background", true}}}}})}},
         {{"match", "\"background\":true"}, {"text", "the server runs"}},
         {{"text", "ok"}, {"repeat", true}}}));
    Launch launch{fullscreen, 100, 30};
    launch.args = "--yolo";
    auto t = started(launch);
    type(*t, "start the server\r");
    ASSERT_TRUE(t->wait_for("the server runs", kWait)) << t->screen_text();
    ASSERT_TRUE(wait_idle(*t)) << t->screen_text();
    int pid = 0;
    for (const auto& e : fs::directory_iterator(home_ / "bg")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") == std::string::npos) pid = std::stoi(name);
    }
    ASSERT_GT(pid, 0);
    type(*t, "/exit\r");
    ASSERT_TRUE(t->wait_exit(kWait).has_value());
    EXPECT_NE(t->raw().find("Stopped background command " + std::to_string(pid) + " (echo up; exec sleep 300)"),
              std::string::npos)
        << t->raw();
    EXPECT_FALSE(platform::process_group_alive(pid));
  }
}

TEST_F(TuiBinary, StoppedAndContinued) {
  for (bool fullscreen : {true, false}) {
    SCOPED_TRACE(fullscreen ? "full screen" : "inline");
    auto t = started({fullscreen, 100, 30});
    t->kill_program(SIGTSTP);
    ASSERT_TRUE(t->wait_until(
        [&] {
          std::ifstream stat("/proc/" + std::to_string(t->pid()) + "/stat");
          std::string s;
          std::getline(stat, s);
          const auto close = s.rfind(')');
          return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'T';
        },
        kWait));
    t->pump(100ms);
    EXPECT_TRUE(PtyTerminal::same_modes(t->modes_before(), t->modes_now())) << "stopped, the modes are the shell's";
    EXPECT_FALSE(t->alt_screen());
    const std::size_t before = t->raw().size();
    t->kill_program(SIGCONT);
    ASSERT_TRUE(t->wait_until([&] { return !PtyTerminal::same_modes(t->modes_before(), t->modes_now()); }, kWait))
        << "raw mode is back";
    ASSERT_TRUE(t->wait_for(kPlaceholder, kWait)) << t->screen_text();
    EXPECT_GT(t->raw().size(), before) << "the frame was painted again";
    type(*t, "typing works");
    EXPECT_TRUE(t->wait_for("typing works", kWait)) << t->screen_text();
    type(*t, "\x15/exit\r");
    ASSERT_TRUE(t->wait_exit(kWait).has_value());
    expect_restored(*t);
  }
}

TEST_F(TuiBinary, ATooShortTerminalIsRefused) {
  {
    auto t = launch({true, 100, 14});
    auto status = t->wait_exit(kWait);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    std::string all;
    for (const auto& r : t->scrollback()) all += r + "\n";
    all += t->screen_text();
    EXPECT_NE(all.find("pavix: terminal too small (14 rows; need ≥15). Resize and try again."), std::string::npos)
        << all;
    EXPECT_NE(all.find("\nterminal too small"), std::string::npos) << all;
    expect_restored(*t);
  }
  auto t = started({true, 100, 15});
  type(*t, "/exit\r");
  ASSERT_TRUE(t->wait_exit(kWait).has_value());
}

TEST_F(TuiBinary, PipedInputRunsTheLineModeRepl) {
  auto t = launch({true, 100, 30, {}, "", "printf 'hello\\n/exit\\n' | "});
  auto status = t->wait_exit(kWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_TRUE(t->raw().starts_with("> ")) << t->raw();
  EXPECT_NE(t->raw().find("done"), std::string::npos) << t->raw();
  EXPECT_TRUE(t->raw().ends_with("\n")) << "no dangling marker: " << t->raw();
  EXPECT_EQ(t->raw().find("\x1b[?1049h"), std::string::npos);
  EXPECT_EQ(t->raw().find("\x1b[?2004h"), std::string::npos);
}

// Commands typed while a turn runs wait for its end, then go out; those answered with a notice
// leave the UI ready, so the next prompt reaches the model.
TEST_F(TuiBinary, SlashCommandsQueuedBehindATurnLeaveTheUiReady) {
  for (bool fullscreen : {true, false}) {
    SCOPED_TRACE(fullscreen ? "full screen" : "inline");
    script(json::array({text_answer("the first answer arrives slowly", 8, 400),
                        {{"match", "second"}, {"text", "the second answer"}},
                        {{"text", "done"}, {"repeat", true}}}));
    auto t = started({fullscreen, 100, 30});
    type(*t, "first\r");
    ASSERT_TRUE(t->wait_for("the first", kWait)) << t->screen_text();
    type(*t, "/hooks\r");
    type(*t, "/cost\r");
    ASSERT_TRUE(t->wait_for("queued (2 total)", kWait)) << t->screen_text();
    ASSERT_TRUE(t->wait_for("arrives slowly", kWait)) << t->screen_text();
    ASSERT_TRUE(t->wait_for("本会话 token 用量 · 输入", kWait))
        << "/cost answers with its figures: " << t->screen_text();
    const std::size_t before = requests().size();
    type(*t, "second\r");
    ASSERT_TRUE(server_.wait_for_requests(before + 1, kWait))
        << "the prompt never reached the model: " << t->screen_text();
    ASSERT_TRUE(t->wait_for("the second answer", kWait)) << t->screen_text();
    type(*t, "/exit\r");
    ASSERT_TRUE(t->wait_exit(kWait).has_value());
  }
}

// Skills found at start are offered after "/" and listed by /help from the first frame.
TEST_F(TuiBinary, SkillsLoadedAtStartCompleteAndAreListed) {
  testing::write_file(work_ / ".pavix/skills/polish-docs/SKILL.md",
                      "---\nname: polish-docs\ndescription: Tidies the documentation\n---\nPolish every page.\n");
  auto t = started({true, 100, 30});
  type(*t, "/polish");
  ASSERT_TRUE(t->wait_for("Tidies the documentation", kWait)) << "the skill completes: " << t->screen_text();
  type(*t, "\x15/help\r");
  ASSERT_TRUE(t->wait_for("General", kWait)) << t->screen_text();
  type(*t, "\t\t");
  ASSERT_TRUE(t->wait_for("/polish-docs", kWait)) << "the custom command tab lists it: " << t->screen_text();
  type(*t, "\x1b");
  // An Esc read together with the next key is that key with Alt: the next key waits for the
  // help to close.
  ASSERT_TRUE(t->wait_until([&] { return !screen_has(*t, "General"); }, kWait)) << "Esc closes the help\n"
                                                                                << t->screen_text();
  type(*t, "/exit\r");
  ASSERT_TRUE(t->wait_exit(kWait).has_value());
}

// The line REPL with its input and its product stream both on pipes: after a failed prompt the
// next marker starts a line of its own, the stream ends with a line feed, and the exit code says
// a prompt failed (1, as headless); a run without a failure exits 0.
TEST_F(TuiBinary, TheLineReplOnAPipeEndsItsLinesAndReportsAFailedPrompt) {
  json failing = {
      {"match", "faulty"},
      {"status", 400},
      {"body", {{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", "bad input here"}}}}}};
  struct Case {
    const char* input;
    int code;
  };
  for (const Case& c : {Case{"hello\\nfaulty ask\\nafter\\n", 1}, Case{"hello\\nafter\\n", 0}}) {
    SCOPED_TRACE(c.input);
    script(json::array({failing, {{"text", "done"}, {"repeat", true}}}));
    const fs::path out = root_ / "out.txt";
    auto t = launch(
        {true, 100, 30, {}, "> " + testing::sh_quote(out.string()), std::string("printf '") + c.input + "' | "});
    auto status = t->wait_exit(kWait);
    ASSERT_TRUE(status.has_value()) << "the REPL hung: " << t->raw();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.code) << t->raw();
    const std::string text = read_file(out);
    EXPECT_EQ(text.find("> > "), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\n")) << "no dangling marker: " << text;
    EXPECT_TRUE(text.starts_with("> done\n")) << text;
  }
}

// A prompt a hook refuses and a turn the provider fails each end with their message; the next
// line still reaches the model and the end of input ends the program.
TEST_F(TuiBinary, TheLineReplGoesOnAfterARefusedPromptOrAProviderError) {
  testing::write_file(home_ / "settings.json",
                      R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"type":"command","command":)"
                      R"("grep -q blockme && { echo kept out by policy >&2; exit 2; }; exit 0"}]}]}})");
  json failing = {
      {"match", "faulty"},
      {"status", 400},
      {"body", {{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", "bad input here"}}}}}};
  script(json::array({failing,
                      {{"match", "after"}, {"text", "reached the model"}, {"repeat", true}},
                      {{"text", "done"}, {"repeat", true}}}));
  auto t = launch({true, 100, 30, {}, "", "printf 'blockme please\\nafter one\\nfaulty ask\\nafter two\\n' | "});
  auto status = t->wait_exit(kWait);
  ASSERT_TRUE(status.has_value()) << "the REPL hung: " << t->raw();
  // A prompt failed: the run fails, as a headless one does.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << t->raw();
  const std::string out = t->raw();
  EXPECT_EQ(out.find("> > "), std::string::npos) << "each marker on a line of its own: " << out;
  EXPECT_NE(out.find("[error] Prompt blocked by hook: kept out by policy"), std::string::npos) << out;
  std::size_t errors = 0;
  for (std::size_t at = out.find("[error]"); at != std::string::npos; at = out.find("[error]", at + 1)) ++errors;
  EXPECT_EQ(errors, 2u) << "the refusal and the provider's error: " << out;
  std::vector<std::string> asked;
  for (const json& r : requests()) asked.push_back(r.dump());
  int reached = 0;
  for (const std::string& r : asked) {
    EXPECT_EQ(r.find("blockme"), std::string::npos) << "a refused prompt never reaches the model";
    if (r.find("after two") != std::string::npos) ++reached;
  }
  EXPECT_GE(reached, 1) << "the prompt after the provider error reaches the model";
  std::size_t answers = 0;
  for (std::size_t at = out.find("reached the model"); at != std::string::npos;
       at = out.find("reached the model", at + 1))
    ++answers;
  EXPECT_EQ(answers, 2u) << out;
}

TEST_F(TuiBinary, HostileTextReachesNeitherTheStreamNorTheBlock) {
  const std::string evil = "\x1b[1A\x1b[2K\x1b]52;c;aGk=\x07";
  script(json::array({bash_answer("h1", "echo " + evil + "\xe2\x80\xae" + "done"), text_answer("ok " + evil + "end")}));
  auto t = started({true, 100, 30});
  type(*t, "go\r");
  ASSERT_TRUE(t->wait_for("是否继续？", kWait)) << t->screen_text();
  EXPECT_FALSE(screen_has(*t, "\xe2\x80\xae"));
  EXPECT_TRUE(screen_has(*t, "$ echo done")) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "权限请求"));
  wait_box_ready(*t);
  type(*t, "\x1b");
  ASSERT_TRUE(t->wait_for("ok end", kWait)) << t->screen_text();
  EXPECT_TRUE(t->osc_payloads(52).empty()) << "no clipboard write";
  EXPECT_EQ(t->raw().find("\x1b[1A\x1b[2K"), std::string::npos);
  type(*t, "/exit\r");
  ASSERT_TRUE(t->wait_exit(kWait).has_value());
}

TEST_F(TuiBinary, ChildrenCannotReachTheTerminal) {
  script(json::array({bash_answer("d1", "echo x > /dev/tty", "first"), text_answer("one"),
                      bash_answer("d2", "read a < /dev/tty", "second"), text_answer("two")}));
  auto t = started({true, 100, 30, {}, "--yolo"});
  type(*t, "first\r");
  ASSERT_TRUE(t->wait_for("one", kWait)) << t->screen_text();
  auto exit_code = [&](const std::string& id) {
    const auto result = json::parse(tool_result(id), nullptr, false);
    return result.is_object() && result["exit_code"].is_number() ? result["exit_code"].get<int>() : -1000;
  };
  EXPECT_NE(exit_code("d1"), 0) << tool_result("d1");
  EXPECT_NE(exit_code("d1"), -1000) << tool_result("d1");
  for (int y = 0; y < t->rows(); ++y) EXPECT_NE(t->row_text(y), "x") << "nothing painted over the frame";
  type(*t, "second\r");
  ASSERT_TRUE(t->wait_for("two", 10s)) << "a terminal read ends at once: " << t->screen_text();
  EXPECT_NE(exit_code("d2"), 0) << tool_result("d2");
  EXPECT_NE(exit_code("d2"), -1000) << tool_result("d2");
  type(*t, "/exit\r");
  ASSERT_TRUE(t->wait_exit(kWait).has_value());
}

// The host's project list names the session's space on the welcome card: its display name, not
// the bare key and not "未绑定".
TEST_F(TuiBinary, TheWelcomeCardNamesTheHostsCurrentProject) {
  const fs::path list = work_.parent_path() / "projects.json";
  std::ofstream(list) << R"({"spaces": [{"project_key": "p1", "display_name": "Alpha Team", "scope": "team"}],
                            "current": "p1"})";
  auto t = started({true, 100, 30, {"PAVIX_PROJECT_LIST=" + list.string()}});
  ASSERT_TRUE(t->wait_for("Alpha Team", kWait)) << t->screen_text();
  EXPECT_FALSE(screen_has(*t, "未绑定")) << t->screen_text();
  type(*t, "/exit\r");
  ASSERT_TRUE(t->wait_exit(kWait).has_value());
}

// ---- answers of several model requests ----------------------------------------------------------

// git in the work folder, with a fixed author and no system configuration.
void git_in(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-c", "user.name=T", "-c", "user.email=t@example.invalid"});
  platform::SpawnOptions o;
  o.argv = args;
  o.cwd = dir;
  auto env = platform::current_environment();
  platform::set_env_entry(env, "GIT_CONFIG_NOSYSTEM", "1");
  o.env = std::move(env);
  auto child = platform::Child::spawn(o);
  ASSERT_TRUE(child.has_value());
  auto status = child->wait(std::chrono::seconds(30));
  ASSERT_TRUE(status && status->success()) << args[5];
}

// The text of each model request of one turn is a paragraph of its own: after a tool step, and
// after the self-check the driver sends once the working tree changed.
TEST_F(TuiBinary, TheTextOfEachModelRequestIsAParagraphOfItsOwn) {
  git_in(work_, {"init", "-q", "-b", "main"});
  struct Case {
    const char* name;
    json answers;
    std::string first, second;
  };
  const json step = {
      {"blocks",
       json::array({{{"type", "text"}, {"text", "Let me check."}},
                    {{"type", "tool_use"}, {"id", "b1"}, {"name", "run_bash"}, {"input", {{"command", "true"}}}}})}};
  int n = 0;
  for (bool fullscreen : {true, false}) {
    const std::vector<Case> cases = {
        {"a tool step between", json::array({step, text_answer("All done.")}), "Let me check.", "All done."},
        {"the self-check after a change",
         json::array({bash_answer("c1", "echo x > stray-" + std::to_string(++n) + ".log"),
                      text_answer("I created the file."),
                      {{"text", "Checked it."}, {"repeat", true}}}),
         "I created the file.", "Checked it."},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(fullscreen ? "full screen, " : "inline, ") + c.name);
      script(c.answers);
      auto t = started({fullscreen, 100, 34, {}, "--yolo"});
      type(*t, "go\r");
      ASSERT_TRUE(t->wait_for(c.second, kWait)) << t->screen_text();
      t->pump(300ms);
      const int a = row_of(*t, c.first);
      const int b = row_of(*t, c.second);
      ASSERT_GE(a, 0) << t->screen_text();
      EXPECT_GT(b, a + 1) << "two paragraphs, a blank row between\n" << t->screen_text();
      if (b > a + 1) {
        std::string between = t->row_text(b - 1);
        while (!between.empty() && between.back() == ' ') between.pop_back();
        EXPECT_TRUE(between.empty()) << t->screen_text();
      }
      EXPECT_FALSE(screen_has(*t, c.first + c.second)) << t->screen_text();
      quit(*t);
    }
  }
}

// ---- shell commands ---------------------------------------------------------------------------

// Processes of a process group that have not ended (zombies count as ended).
int live_in_group(pid_t group) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    const std::string line = read_file(it->path() / "stat");
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == group && state != "Z") ++n;
  }
  return n;
}

// A "!" command shows its "$ command" line and its output while it runs, and says it runs a
// command; Esc or Ctrl+C stops it as they stop a turn (its process group ends), what it showed
// stays, and the prompt typed meanwhile, then the next one, reach the model.
TEST_F(TuiBinary, AShellCommandShowsItsOutputAndStopsLikeATurn) {
  struct Key {
    const char* name;
    const char* bytes;
  };
  for (bool fullscreen : {true, false}) {
    for (const Key& key : {Key{"Esc", "\x1b"}, Key{"Ctrl+C", "\x03"}}) {
      SCOPED_TRACE(std::string(fullscreen ? "full screen, " : "inline, ") + key.name);
      script(json::array({{{"match", "typed meanwhile"}, {"text", "answer to the typed prompt"}},
                          {{"match", "after the stop"}, {"text", "answer after the stop"}},
                          {{"text", "done"}, {"repeat", true}}}));
      std::error_code ec;
      fs::remove(work_ / "shell.pid", ec);
      auto t = started({fullscreen, 100, 34});
      const std::size_t before = requests().size();
      type(*t, "!echo $$ > shell.pid; echo live-output-line; sleep 60\r");
      // The typed line holds the words as well: the output is there once they show twice (a slow
      // build, under a sanitizer, shows the typed line long before the command runs).
      ASSERT_TRUE(t->wait_until([&] { return count_on_screen(*t, "live-output-line") >= 2; }, kWait))
          << t->screen_text();
      EXPECT_TRUE(screen_has(*t, "$ echo $$ > shell.pid; echo live-output-line; sleep 60")) << t->screen_text();
      EXPECT_TRUE(screen_has(*t, "运行命令中")) << t->screen_text();
      ASSERT_TRUE(t->wait_until(
          [&] { return fs::exists(work_ / "shell.pid") && !read_file(work_ / "shell.pid").empty(); }, kWait));
      // The shell's group (led by the command's keeper).
      const pid_t group = ::getpgid(static_cast<pid_t>(std::stol(read_file(work_ / "shell.pid"))));
      ASSERT_GT(group, 0);
      ASSERT_GT(live_in_group(group), 0);
      type(*t, "typed meanwhile\r");
      type(*t, key.bytes);
      ASSERT_TRUE(t->wait_until([&] { return live_in_group(group) == 0; }, kWait))
          << "the command's process group lives on";
      ASSERT_TRUE(t->wait_for("answer to the typed prompt", kWait)) << t->screen_text();
      EXPECT_TRUE(screen_has(*t, "live-output-line")) << "the output so far stays\n" << t->screen_text();
      EXPECT_FALSE(screen_has(*t, "取消中")) << t->screen_text();
      // Stopped, not failed.
      EXPECT_TRUE(screen_has(*t, "[bash] command cancelled")) << t->screen_text();
      EXPECT_FALSE(screen_has(*t, "[bash error]")) << t->screen_text();
      type(*t, "after the stop\r");
      ASSERT_TRUE(t->wait_for("answer after the stop", kWait)) << t->screen_text();
      EXPECT_EQ(requests().size(), before + 2) << t->screen_text();
      quit(*t);
    }
  }
}

// A "!" command is the user's own: it runs in the foreground to its end however long it takes
// and whatever it runs, so its whole output is shown to the user. It is neither moved to the
// background after the blocking budget nor started there as a known server command, and its end
// wakes no model turn.
TEST_F(TuiBinary, AShellCommandOfTheUserStaysInTheForeground) {
  // A stand-in package manager on the PATH: "npm run dev" is one of the commands the model's
  // calls start in the background.
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  {
    std::ofstream npm(bin / "npm");
    npm << "#!/bin/sh\necho npm-dev-first\nsleep 1\necho npm-dev-last\n";
  }
  fs::permissions(bin / "npm", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  struct Case {
    const char* name;
    const char* command;
    const char* last;
  };
  const std::vector<Case> cases = {
      {"past the blocking budget", "echo slow-first; sleep 1; echo slow-last", "slow-last"},
      {"a known server command", "npm run dev", "npm-dev-last"},
  };
  for (bool fullscreen : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(fullscreen ? "full screen, " : "inline, ") + c.name);
      auto t = started(
          {fullscreen,
           100,
           34,
           {"TEVRA_BASH_BLOCKING_BUDGET_MS=200", "PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});
      const std::size_t before = requests().size();
      type(*t, std::string("!") + c.command + "\r");
      ASSERT_TRUE(t->wait_for(c.last, kWait)) << t->screen_text();
      EXPECT_TRUE(screen_has(*t, "-first")) << t->screen_text();
      // The status row goes back to the prompt: the command is over, not running elsewhere.
      ASSERT_TRUE(t->wait_until([&] { return !screen_has(*t, "运行命令中"); }, kWait)) << t->screen_text();
      for (const char* unwanted : {"background", "log_path", "shell_bg_read", "pid"})
        EXPECT_FALSE(screen_has(*t, unwanted)) << unwanted << "\n" << t->screen_text();
      // Nothing is left running in the background to wake the model when it ends.
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(requests().size(), before) << t->screen_text();
      quit(*t);
    }
  }
}

// A command the model starts in the background is shown going there and, when it ends, how it
// ended: a notice each, in both display modes.
TEST_F(TuiBinary, ABackgroundCommandsStartAndEndAreShown) {
  const std::string command = "sleep 0.5; echo bg-job-marker; exit 3";
  for (bool fullscreen : {true, false}) {
    SCOPED_TRACE(fullscreen ? "full screen" : "inline");
    script(json::array({testing::tool_answer("b1", "run_bash", {{"command", command}, {"background", true}}),
                        text_answer("the job runs"), text_answer("woken by its end")}));
    auto t = started({fullscreen, 100, 34, {}, "--yolo"});
    type(*t, "go\r");
    ASSERT_TRUE(t->wait_for("woken by its end", kWait)) << t->screen_text();
    t->pump(200ms);
    EXPECT_TRUE(screen_has(*t, "Running in the background (pid ")) << t->screen_text();
    EXPECT_TRUE(screen_has(*t, "Background command ended (pid ")) << t->screen_text();
    EXPECT_TRUE(screen_has(*t, "exit code 3): " + command)) << t->screen_text();
    EXPECT_LT(row_of(*t, "Running in the background"), row_of(*t, "the job runs")) << t->screen_text();
    EXPECT_LT(row_of(*t, "Background command ended"), row_of(*t, "woken by its end")) << t->screen_text();
    quit(*t);
  }
}

// ---- decisions --------------------------------------------------------------------------------

// A refused command reads as refused, not as a command that exited with -1; a refused dispatch
// does not read as run.
TEST_F(TuiBinary, ARefusedCallSaysSo) {
  write_config("[discovery]\nalways_on = [\"run_bash\", \"dispatch\"]\n");
  struct Case {
    const char* name;
    json call;
    const char* wanted;
    std::vector<const char*> unwanted;
  };
  const std::vector<Case> cases = {
      {"a command", bash_answer("c1", "rm -f never.txt"), "denied by user", {"exit -1", "✗ exit"}},
      {"a dispatch",
       {{"blocks", json::array({{{"type", "tool_use"},
                                 {"id", "d1"},
                                 {"name", "dispatch"},
                                 {"input", {{"prompt", "look around"}, {"label", "helper"}}}}})}},
       "denied",
       {"Ran Dispatch", "ran Dispatch"}},
  };
  for (bool fullscreen : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(fullscreen ? "full screen, " : "inline, ") + c.name);
      script(json::array({c.call, text_answer("after the refusal")}));
      auto t = started({fullscreen, 100, 34});
      type(*t, "go\r");
      ASSERT_TRUE(t->wait_for("是否继续？", kWait)) << t->screen_text();
      wait_box_ready(*t);
      type(*t, "\x1b");
      ASSERT_TRUE(t->wait_for("after the refusal", kWait)) << t->screen_text();
      EXPECT_TRUE(screen_has(*t, c.wanted)) << t->screen_text();
      for (const char* u : c.unwanted) EXPECT_FALSE(screen_has(*t, u)) << u << "\n" << t->screen_text();
      quit(*t);
    }
  }
}

// The request to enter plan mode is a box while it waits: answered, it leaves the screen and a
// line says what was chosen; Esc declines it.
TEST_F(TuiBinary, ThePlanModeRequestLeavesWhenAnswered) {
  write_config("[discovery]\nalways_on = [\"enter_plan_mode\"]\n");
  struct Case {
    const char* name;
    const char* keys;
    const char* line;
    const char* result;  // in the tool result the model reads
    bool declined;
  };
  const std::vector<Case> cases = {
      {"Esc declines", "\x1b", "保持普通模式", "rejected", true},
      {"Enter accepts", "\r", "已进入计划模式", "entered plan mode", false},
      {"feedback declines", "not now please\r", "not now please", "not now please", true},
  };
  for (bool fullscreen : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(fullscreen ? "full screen, " : "inline, ") + c.name);
      script(json::array({testing::tool_answer("p1", "enter_plan_mode", {{"reason", "The change touches many files"}}),
                          text_answer("after the answer")}));
      auto t = started({fullscreen, 100, 34});
      type(*t, "go\r");
      ASSERT_TRUE(t->wait_for("Enter plan mode?", kWait)) << t->screen_text();
      EXPECT_TRUE(screen_has(*t, "The change touches many files")) << t->screen_text();
      {
        // The box is laid out at the width of its region: its rules run to the region's edge.
        const int top_row = row_of(*t, "Enter plan mode?");
        const std::string top = t->row_text(top_row);
        int bottom_row = -1;
        for (int y = top_row + 1; y < t->rows() && bottom_row < 0; ++y)
          if (t->row_text(y).find("└─") != std::string::npos) bottom_row = y;
        ASSERT_GE(bottom_row, 0) << t->screen_text();
        const std::string bottom = t->row_text(bottom_row);
        EXPECT_GE(chars(bottom), 90u) << bottom;
        EXPECT_EQ(chars(top.substr(top.find("┌"))), chars(bottom.substr(bottom.find("└")))) << t->screen_text();
      }
      wait_box_ready(*t);
      // The first key after a pause answers; typed as one burst, the box would take the feedback
      // for typing that went on past its opening.
      const std::string_view keys = c.keys;
      type(*t, keys.substr(0, 1));
      if (keys.size() > 1) type(*t, keys.substr(1));
      ASSERT_TRUE(t->wait_for("after the answer", kWait)) << t->screen_text();
      EXPECT_FALSE(screen_has(*t, "Enter plan mode?")) << t->screen_text();
      EXPECT_FALSE(screen_has(*t, "[Enter] enter plan mode")) << t->screen_text();
      EXPECT_TRUE(screen_has(*t, c.line)) << t->screen_text();
      EXPECT_NE(tool_result("p1").find(c.result), std::string::npos) << tool_result("p1");
      // A declined request reads as refused, as a denied call does, never as run.
      EXPECT_NE(screen_has(*t, "Ran EnterPlanMode"), c.declined) << t->screen_text();
      EXPECT_EQ(screen_has(*t, "EnterPlanMode denied"), c.declined) << t->screen_text();
      quit(*t, "\x15/exit\r");
    }
  }
}

// A session started in plan mode says so, and Shift+Tab goes on from plan mode along the cycle
// (plan, default, accept edits, plan), telling the agent each time.
TEST_F(TuiBinary, ASessionStartedInPlanModeShowsItAndCyclesOnFromIt) {
  for (bool fullscreen : {true, false}) {
    SCOPED_TRACE(fullscreen ? "full screen" : "inline");
    auto t = started({fullscreen, 100, 34, {}, "--plan"});
    ASSERT_TRUE(t->wait_for("plan mode", kWait)) << t->screen_text();
    EXPECT_FALSE(screen_has(*t, "default mode")) << t->screen_text();
    for (const char* next : {"default mode", "accept edits mode", "plan mode"}) {
      type(*t, "\x1b[Z");
      ASSERT_TRUE(t->wait_for(next, kWait)) << next << "\n" << t->screen_text();
    }
    quit(*t);
  }
}

// Every call of a batch shows its own time; a failed read in a read group is drawn as failed and
// counts neither its file nor its lines; expanded, a failed call shows its error once.
TEST_F(TuiBinary, EachCallOfABatchShowsWhatItDid) {
  write_config("[discovery]\nalways_on = [\"run_bash\", \"read_file\"]\n");
  auto tool = [](const char* id, const char* name, const json& input) {
    return json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}};
  };
  for (bool fullscreen : {true, false}) {
    SCOPED_TRACE(fullscreen ? "full screen" : "inline");
    // Fresh files each time: a file read before in the session reads as unchanged.
    const std::string tag = fullscreen ? "f" : "i";
    for (const char* f : {"a", "b", "c", "d"}) std::ofstream(work_ / (tag + f + ".txt")) << "one\ntwo\nthree\n";
    json reads = {{"match", "go"},
                  {"blocks", json::array({tool("r1", "read_file", {{"path", tag + "a.txt"}}),
                                          tool("r2", "read_file", {{"path", tag + "b.txt"}}),
                                          tool("r3", "read_file", {{"path", "missing-file-7.txt"}})})}};
    // Two reads of the same text alone, for the line count the failed read must not change.
    json good_reads = {{"match", "again"},
                       {"blocks", json::array({tool("r5", "read_file", {{"path", tag + "c.txt"}}),
                                               tool("r6", "read_file", {{"path", tag + "d.txt"}})})}};
    script(json::array(
        {reads, good_reads, text_answer("all-finished"),
         json{{"blocks", json::array({tool("s1", "run_bash", {{"command", "sleep 1.5; echo slow-call-out"}}),
                                      tool("s2", "run_bash", {{"command", "echo quick-call-out"}})})}},
         text_answer("second-finished")}));
    auto t = started({fullscreen, 110, 50, {}, "--yolo"});
    type(*t, "again\r");
    ASSERT_TRUE(t->wait_for("all-finished", kWait)) << t->screen_text();
    const int good = row_of(*t, "Read · 2 files · ");
    ASSERT_GE(good, 0) << t->screen_text();
    std::string good_title = t->row_text(good);
    good_title = good_title.substr(good_title.find("Read · 2 files · "));
    while (!good_title.empty() && good_title.back() == ' ') good_title.pop_back();
    type(*t, "go\r");
    ASSERT_TRUE(t->wait_for("second-finished", kWait)) << t->screen_text();
    EXPECT_TRUE(screen_has(*t, good_title + " · 1 failed")) << good_title << "\n" << t->screen_text();
    EXPECT_TRUE(screen_has(*t, "missing-file-7.txt · failed")) << t->screen_text();
    // Ctrl+O: every call in full.
    type(*t, "\x0f", 500ms);
    ASSERT_TRUE(t->wait_for("⎿ quick-call-out", kWait)) << t->screen_text();
    const int quick = row_of(*t, "⎿ quick-call-out");
    const int slow = row_of(*t, "⎿ slow-call-out");
    ASSERT_GE(quick, 0);
    ASSERT_GE(slow, 0) << t->screen_text();
    // The time each call took, as its row ends (" · 2.1s"), if it shows one; the slow call slept
    // 1.5 s, and how much longer either call took depends on the machine's load.
    const auto shown_seconds = [&](int row) -> std::optional<double> {
      std::string text = t->row_text(row);
      while (!text.empty() && text.back() == ' ') text.pop_back();
      const std::size_t dot = text.rfind(" · ");
      if (dot == std::string::npos || !text.ends_with("s")) return std::nullopt;
      const std::string number = text.substr(dot + 4, text.size() - dot - 5);
      if (number.empty() || number.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
      return std::stod(number);
    };
    const auto slow_took = shown_seconds(slow);
    ASSERT_TRUE(slow_took.has_value()) << "the slow call shows its time\n" << t->screen_text();
    EXPECT_GE(*slow_took, 1.5) << t->screen_text();
    const auto quick_took = shown_seconds(quick);
    EXPECT_TRUE(!quick_took || *quick_took < *slow_took) << "the quick call took less\n" << t->screen_text();
    // The read's error as the model got it; its first words show once on the screen.
    std::string error_line = tool_result("r3");
    error_line = error_line.substr(0, std::min<std::size_t>(error_line.find('\n'), 40));
    ASSERT_FALSE(error_line.empty());
    EXPECT_EQ(count_on_screen(*t, error_line), 1) << error_line << "\n" << t->screen_text();
    quit(*t, "\x0f/exit\r");
  }
}

// In inline mode a group printed into the scrollback is printed once, finished: a batch whose
// reads are committed while they still run (a command of the same answer starts) leaves no copy
// that says they are running.
TEST_F(TuiBinary, AnInlineBatchLeavesNoRunningCopyOfItsGroup) {
  write_config("[discovery]\nalways_on = [\"run_bash\", \"read_file\"]\n");
  for (const char* f : {"a.txt", "b.txt"}) std::ofstream(work_ / f) << "one\ntwo\nthree\n";
  auto tool = [](const char* id, const char* name, const json& input) {
    return json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}};
  };
  script(json::array({json{{"blocks", json::array({tool("r1", "read_file", {{"path", "a.txt"}}),
                                                   tool("r2", "read_file", {{"path", "b.txt"}}),
                                                   tool("s1", "run_bash", {{"command", "echo batch-bash-out"}})})}},
                      text_answer("all-finished")}));
  auto t = started({false, 100, 40, {}, "--yolo"});
  type(*t, "go\r");
  ASSERT_TRUE(t->wait_for("all-finished", kWait)) << t->screen_text();
  t->pump(300ms);
  EXPECT_EQ(count_on_screen(*t, "Read · 2 files"), 1) << t->screen_text();
  EXPECT_EQ(t->screen_text().find("Read · 2 files…"), std::string::npos) << t->screen_text();
  EXPECT_FALSE(screen_has(*t, "running")) << t->screen_text();
  EXPECT_LT(row_of(*t, "Read · 2 files"), row_of(*t, "batch-bash-out")) << "in the order they ran\n"
                                                                        << t->screen_text();
  quit(*t);
}

// A resize while a group of calls still holds its place in the inline scrollback: the group and
// what waited behind it come out once each, finished, in the order they happened. The inline view
// shows running calls nowhere but in the spinner, so the command marks its start in a file and
// then holds until the test lets it go: the resize lands while it runs, and the test looks again
// only once the rebuilt screen has been drawn (the screen is cleared first, then filled again).
TEST_F(TuiBinary, AnInlineResizeWhileAGroupRunsLosesAndRepeatsNothing) {
  write_config("[discovery]\nalways_on = [\"run_bash\", \"read_file\"]\n");
  for (const char* f : {"a.txt", "b.txt"}) std::ofstream(work_ / f) << "one\ntwo\nthree\n";
  auto tool = [](const char* id, const char* name, const json& input) {
    return json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}};
  };
  const fs::path started_mark = root_ / "command-started";
  const fs::path release = root_ / "command-release";
  const std::string command = "echo started > " + testing::sh_quote(started_mark.string()) +
                              "; for i in $(seq 1200); do [ -e " + testing::sh_quote(release.string()) +
                              " ] && break; sleep 0.05; done; echo held-$((40+2))-out";
  for (const std::uint16_t narrower : {std::uint16_t{90}, std::uint16_t{72}}) {
    SCOPED_TRACE(narrower);
    fs::remove(started_mark);
    fs::remove(release);
    script(json::array({json{{"blocks", json::array({tool("r1", "read_file", {{"path", "a.txt"}}),
                                                     tool("r2", "read_file", {{"path", "b.txt"}}),
                                                     tool("s1", "run_bash", {{"command", command}})})}},
                        text_answer("after-the-group")}));
    auto t = started({false, 100, 40, {}, "--yolo"});
    type(*t, "go\r");
    // The read group is committed (and holds its place) once the command has started.
    ASSERT_TRUE(t->wait_until([&] { return fs::exists(started_mark); }, kWait)) << "the command never started\n"
                                                                                << t->screen_text();
    const std::size_t before = t->raw().size();
    t->resize(narrower, 40);
    // The rebuilt viewport: the screen cleared, then the composer's frame drawn again below it.
    const auto redrawn = [&] {
      const std::size_t cleared = t->raw().find("\x1b[2J", before);
      return cleared != std::string::npos && t->raw().find("yolo mode", cleared) != std::string::npos;
    };
    ASSERT_TRUE(t->wait_until(redrawn, kWait)) << "the resize was never redrawn\n" << t->screen_text();
    EXPECT_FALSE(screen_has(*t, "held-42-out")) << "the command was still running\n" << t->screen_text();
    std::ofstream(release) << "go\n";
    ASSERT_TRUE(t->wait_for("after-the-group", kWait)) << t->screen_text();
    t->pump(300ms);
    std::vector<std::string> rows = t->scrollback();
    for (int y = 0; y < t->rows(); ++y) rows.push_back(t->row_text(y));
    auto count = [&](std::string_view s) {
      return std::count_if(rows.begin(), rows.end(),
                           [&](const std::string& r) { return r.find(s) != std::string::npos; });
    };
    auto first = [&](std::string_view s) {
      for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].find(s) != std::string::npos) return static_cast<int>(i);
      return -1;
    };
    std::string all;
    for (const auto& r : rows) all += r + "\n";
    EXPECT_EQ(count("2 files"), 1) << all;
    EXPECT_EQ(count("Read · 2 files"), 1) << all;
    EXPECT_EQ(count("held-42-out"), 1) << all;
    EXPECT_EQ(count("after-the-group"), 1) << all;
    EXPECT_LT(first("Read · 2 files"), first("held-42-out")) << all;
    EXPECT_LT(first("held-42-out"), first("after-the-group")) << all;
    quit(*t);
  }
}

// ---- leaving ------------------------------------------------------------------------------------

// Leaving waits for the SessionEnd hooks within their own time limit, and says it waits. The hook
// marks its start and holds until the test lets it go (or outlasts its limit), so what the UI
// waits for is an event, not a length of time. The limit a hook is to outlast stays well above
// the second the UI gives the agent's end on its own before it shows the notice: a hook that ends
// within that second needs no notice, and a slow build would not draw one.
TEST_F(TuiBinary, LeavingWaitsForTheSessionEndHooks) {
  const fs::path started_mark = root_ / "session-end-started";
  const fs::path release = root_ / "session-end-release";
  const fs::path marker = root_ / "session-ended";
  const std::string start = "echo started > " + testing::sh_quote(started_mark.string()) + "; ";
  const std::string end = "; echo ended > " + testing::sh_quote(marker.string());
  enum class Then { kRelease, kOutlast, kCtrlC };
  struct Case {
    const char* name;
    std::string command;
    int timeout_s;
    Then then;
  };
  const std::vector<Case> cases = {
      {"a hook that ends while the UI waits",
       start + "while [ ! -e " + testing::sh_quote(release.string()) + " ]; do sleep 0.05; done" + end, 60,
       Then::kRelease},
      {"a hook that outlasts its limit", start + "sleep 40" + end, 3, Then::kOutlast},
      {"Ctrl+C while waiting", start + "sleep 40" + end, 60, Then::kCtrlC},
  };
  for (bool fullscreen : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(fullscreen ? "full screen, " : "inline, ") + c.name);
      std::error_code ec;
      for (const fs::path& f : {started_mark, release, marker}) fs::remove(f, ec);
      testing::write_file(
          home_ / "settings.json",
          json{{"hooks",
                {{"SessionEnd",
                  json::array(
                      {{{"hooks",
                         json::array({{{"type", "command"}, {"command", c.command}, {"timeout", c.timeout_s}}})}}})}}}}
              .dump());
      auto t = started({fullscreen, 100, 34});
      type(*t, "/exit\r");
      ASSERT_TRUE(t->wait_for("SessionEnd", kWait)) << t->screen_text();
      ASSERT_TRUE(testing::eventually([&] { return fs::exists(started_mark); }, kWait)) << "the hook never started";
      if (c.then == Then::kRelease) {
        EXPECT_FALSE(t->wait_exit(std::chrono::milliseconds(0)).has_value()) << "the UI left while the hook ran";
        testing::write_file(release, "");
      }
      if (c.then == Then::kCtrlC) type(*t, "\x03");
      auto status = t->wait_exit(kWait);
      ASSERT_TRUE(status.has_value()) << "the UI waited past the hook's limit";
      EXPECT_EQ(fs::exists(marker), c.then == Then::kRelease) << "the hook ran to its end before the UI left";
      expect_restored(*t);
    }
  }
}

}  // namespace
}  // namespace tevra::cli
