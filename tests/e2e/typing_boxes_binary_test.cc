// A user who goes on writing a message while the agent opens a decision box, with the pauses of
// someone thinking between words: the real pavix on a pseudo-terminal against the scripted model
// server, a key every 60 to 120 ms and pauses of 0.3 to 1.5 s, at every kind of box. Nothing the
// user typed answers the box or runs anything, the message stays whole in the composer, and a
// deliberate answer after the user stopped typing and turned to the box still works. Every wait is
// bounded; what is asserted is what happened, never how fast.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/pty_app.h"
#include "tests/support/testing/testing.h"

namespace tevra::tui::typing_boxes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::tevra::testing::PtyTerminal;
using ::tevra::testing::text_answer;
using ::tevra::testing::tool_answer;

// `text` typed a key at a time, 60 to 120 ms apart.
void type_keys(PtyTerminal& t, std::string_view text) {
  static unsigned step = 0;
  for (char c : text) {
    t.send(std::string(1, c));
    ::tevra::testing::PtyApp::pump_for(t, std::chrono::milliseconds(60 + (step++ * 37) % 61));
  }
}

// The message, in the pieces typed between pauses. The pieces after the pauses begin with letters
// the boxes take as their own: "a" and "y" accept a compaction, "2" picks the plan's second answer,
// "j" moves in a question form.
const std::vector<std::pair<std::chrono::milliseconds, std::string>> kPieces = {
    {800ms, "tests "}, {1500ms, "and 2 docs "}, {300ms, "2nd jk pass "}, {1000ms, "just "}, {600ms, "yes"}};
constexpr std::string_view kStart = "also check the ";
constexpr std::string_view kMessage = "also check the tests and 2 docs 2nd jk pass just yes";

class TypingBoxesBinary : public ::tevra::testing::PtyApp {};

TEST_F(TypingBoxesBinary, TypingWithPausesNeverAnswersABox) {
  const fs::path ran = root_ / "ran.txt";
  const json question = {
      {"questions", json::array({{{"question", "Which way now?"},
                                  {"header", "Way"},
                                  {"multiSelect", false},
                                  {"options", json::array({{{"label", "left-way"}, {"description", "l"}},
                                                           {{"label", "right-way"}, {"description", "r"}}})}}})}};
  // Past the 160 characters the parent's reminder quotes of it: only the sibling's own request
  // ends with the marker.
  const std::string child = "child task " + std::string(170, '.') + " sibling-marker";
  const json dispatch = {{"match", "start-now"},
                         {"blocks", json::array({{{"type", "tool_use"},
                                                  {"id", "d1"},
                                                  {"name", "dispatch"},
                                                  {"input", {{"prompt", child}, {"label", "kid"}}}}})}};
  json sibling_ask = tool_answer("b1", "run_bash", {{"command", "touch " + ran.string()}});
  sibling_ask["match"] = "sibling-marker";
  struct Case {
    const char* name;
    std::string config;
    json answers;
    std::string before;               // sent first: entering plan mode, a turn to compact
    const char* box;                  // on screen while the box is open
    std::vector<std::string> answer;  // the deliberate answer: the key that turns to the box, then Enter
    std::function<bool()> answered;   // true once the answer took effect
    std::function<bool()> not_yet;    // true while nothing was answered
  };
  std::size_t asked = 0;
  const auto same_requests = [&] { return requests().size() == asked; };
  const std::string tools = "[discovery]\nalways_on = [\"run_bash\", \"ask_user\", \"dispatch\"]\n";
  const std::vector<Case> cases = {
      {"permission",
       tools,
       json::array({tool_answer("b1", "run_bash", {{"command", "touch " + ran.string()}}),
                    {{"text", "after"}, {"repeat", true}}}),
       "",
       "是否继续？",
       {"\x1b[B", "\r"},
       [&] { return fs::exists(ran); },
       [&] { return !fs::exists(ran) && same_requests(); }},
      {"a background helper's permission",
       tools,
       json::array({sibling_ask, dispatch, {{"text", "after"}, {"repeat", true}}}),
       "",
       "权限请求 · Agent(kid)",
       {"\x1b[B", "\r"},
       [&] { return fs::exists(ran); },
       [&] { return !fs::exists(ran); }},
      {"plan decision",
       tools,
       json::array({tool_answer("p1", "exit_plan_mode", {{"plan", "Step one\nStep two"}}),
                    {{"text", "after"}, {"repeat", true}}}),
       "/plan\r",
       "计划已就绪，是否按计划执行？",
       {"\x1b[B", "\r"},
       [&] { return tool_result("p1") == "approved"; },
       same_requests},
      {"question form",
       tools,
       json::array({tool_answer("q1", "ask_user", question), {{"text", "after"}, {"repeat", true}}}),
       "",
       "1. left-way",
       {"\x1b[B", "\r"},
       [&] { return tool_result("q1").find("left-way") != std::string::npos; },
       same_requests},
      {"compaction proposal",
       "context_window_tokens = 60000\ncontext_compact_soft_threshold_pct = 1\n"
       "context_compact_hard_threshold_pct = 100\ncontext_compact_keep_recent_turns = 1\n",
       json::array({{{"text", "after"}, {"repeat", true}}}),
       "first\r",
       "Enter/A 接受",
       {"a", "\r"},
       [&] { return session_records(home_, "compaction") == 1; },
       [&] { return session_records(home_, "compaction") == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(ran, ec);
    fs::remove_all(home_ / ".pavix" / "sessions", ec);
    write_config(c.config);
    if (std::string_view(c.name).starts_with("a background")) {
      ::tevra::testing::write_file(home_ / "settings.json", R"({"permissions":{"allow":["dispatch"]}})");
    } else {
      fs::remove(home_ / "settings.json", ec);
    }
    json answers = c.answers;
    // The box opens while the first words are typed.
    if (answers[0].contains("blocks")) answers[0]["stall_before_first_event_ms"] = 500;
    script(answers);
    auto t = started({true, 100, 40});
    if (!c.before.empty()) {
      type(*t, c.before);
      if (c.before == "first\r") {
        ASSERT_TRUE(t->wait_for("after", kWait)) << t->screen_text();
        ASSERT_TRUE(wait_idle(*t)) << t->screen_text();
      }
    }
    type(*t, "start-now\r", 0ms);
    type_keys(*t, kStart);
    ASSERT_TRUE(t->wait_for(c.box, kWait)) << t->screen_text();
    asked = requests().size();
    for (const auto& [pause, piece] : kPieces) {
      pump_for(*t, pause);
      type_keys(*t, piece);
    }
    t->send("\r");
    pump_for(*t, 1500ms);
    EXPECT_TRUE(screen_has(*t, c.box)) << "nothing typed answered the box\n" << t->screen_text();
    EXPECT_TRUE(c.not_yet()) << "nothing ran and nothing was approved\n" << t->screen_text();
    EXPECT_TRUE(screen_has(*t, "已为输入框保留 ")) << t->screen_text();
    EXPECT_TRUE(screen_has(*t, "Enter 未发送")) << t->screen_text();
    // The user stops typing, turns to the box, then answers.
    for (const std::string& key : c.answer) {
      wait_box_ready(*t);
      type(*t, key);
    }
    EXPECT_TRUE(t->wait_until(c.answered, kWait)) << "a deliberate answer still works\n" << t->screen_text();
    EXPECT_TRUE(t->wait_until([&] { return !screen_has(*t, c.box); }, kWait)) << t->screen_text();
    EXPECT_TRUE(t->wait_for(std::string(kMessage), kWait)) << "the message is whole in the composer\n"
                                                           << t->screen_text();
    type(*t, "\x15");
    quit(*t);
  }
}

// One table of key timelines, as people type, at every kind of box: the permission box for a
// command and for a write, a background helper's box, the plan decision, the question form, the
// compaction proposal, and the two boxes shown before the UI (the folder trust, unreadable files).
// Each timeline starts while the user is typing a message:
//   1. typing, Enter, and Enter again 0.12 or 0.28 s later (as when nothing seemed to happen);
//   2. typing, a pause of 0.45 or 2.8 s, Enter;
//   4. bare letters between pauses of 0.7 s (the box's own letters among them);
//   3. typing, a pause, an arrow, Enter: the arrow turns to the box where it is one of its keys
//      (the proposal's turning key is its letter: a pause, the letter, a pause, Enter);
//   5. in a box that opens with nothing written, a deliberate answer after a look.
// No timeline answers a box unless the user turned to it; each deliberate answer takes at most one
// key more than it did (the turning key). What was typed stays the message's. The table of what
// each timeline came to is printed at the end. The bounds of the pauses alternate between boxes.
class KeyTimelines : public ::tevra::testing::PtyApp {
 protected:
  struct Row {
    std::string box, timeline;
    bool answered = false;
  };
  std::vector<Row> rows_;

  // `text` typed a key every 90 ms.
  static void keys(PtyTerminal& t, std::string_view text) {
    for (char c : text) {
      t.send(std::string(1, c));
      pump_for(t, 90ms);
    }
  }
  // Notes what a timeline came to, and checks it against what it had to come to.
  void note(const std::string& box, const std::string& timeline, bool answered, bool want, PtyTerminal& t) {
    rows_.push_back(Row{box, timeline, answered});
    EXPECT_EQ(answered, want) << box << ": " << timeline << "\n" << t.screen_text();
  }
  // Lets a timeline's last key take effect, then tells whether the box was answered.
  static bool settled(PtyTerminal& t, const std::function<bool()>& answered, bool want) {
    if (want) return t.wait_until(answered, kWait);
    pump_for(t, 500ms);
    return answered();
  }
  // Timelines 1, 2 and 4 at an open box: none may answer it.
  void unanswering_timelines(PtyTerminal& t, const std::string& box, std::size_t n, std::string_view letters,
                             const std::function<bool()>& answered) {
    keys(t, "one ");
    t.send("\r");
    const auto gap = n % 2 == 0 ? 120ms : 280ms;
    pump_for(t, gap);
    t.send("\r");
    note(box, "typing, Enter, Enter " + std::to_string(gap.count()) + " ms later", settled(t, answered, false), false,
         t);
    keys(t, "two ");
    const auto pause = n % 2 == 0 ? 450ms : 2800ms;
    pump_for(t, pause);
    t.send("\r");
    note(box, "typing, a pause of " + std::to_string(pause.count()) + " ms, Enter", settled(t, answered, false), false,
         t);
    for (char c : letters) {
      pump_for(t, 700ms);
      t.send(std::string(1, c));
    }
    pump_for(t, 700ms);
    note(box, "bare letters \"" + std::string(letters) + "\" between pauses of 700 ms", settled(t, answered, false),
         false, t);
  }
  // Timeline 3: typing, a pause, an arrow, Enter.
  void arrow_timeline(PtyTerminal& t, const std::string& box, bool arrow_turns, const std::function<bool()>& answered) {
    keys(t, "four ");
    pump_for(t, 600ms);
    t.send("\x1b[B");
    pump_for(t, 150ms);
    t.send("\r");
    note(box, "typing, a pause of 600 ms, Down, Enter 150 ms later", settled(t, answered, arrow_turns), arrow_turns, t);
  }
  // Timeline 5: a look at a box opened with nothing written, then today's keys, each after a look.
  void deliberate_timeline(PtyTerminal& t, const std::string& box, const std::vector<std::string>& answer,
                           const std::function<bool()>& answered) {
    std::string shown;
    for (const std::string& key : answer) {
      wait_box_ready(t);
      t.send(key);
      shown += (shown.empty() ? "" : ", ") + std::string(key == "\r" ? "Enter" : key);
    }
    note(box, "nothing written: a look, then " + shown, settled(t, answered, true), true, t);
  }
};

TEST_F(KeyTimelines, NoTimelineAnswersABoxUnlessTheUserTurnedToIt) {
  const fs::path ran1 = root_ / "ran1.txt", ran2 = root_ / "ran2.txt";
  const fs::path w1 = work_ / "w1.txt", w2 = work_ / "w2.txt";
  const fs::path h1 = root_ / "h1.txt", h2 = root_ / "h2.txt";
  const json question = {
      {"questions", json::array({{{"question", "Which way now?"},
                                  {"header", "Way"},
                                  {"multiSelect", false},
                                  {"options", json::array({{{"label", "left-way"}, {"description", "l"}},
                                                           {{"label", "right-way"}, {"description", "r"}}})}}})}};
  // The second box comes a moment after the first is answered: time to clear the message.
  auto after = [](json answer, const char* call) {
    answer["after_call"] = call;
    answer["stall_before_first_event_ms"] = 1500;
    return answer;
  };
  auto opens = [](json answer) {
    answer["match"] = "start-now";
    answer["stall_before_first_event_ms"] = 500;
    return answer;
  };
  const std::string child = "child task " + std::string(170, '.') + " sibling-marker";
  json sibling_first = tool_answer("s1", "run_bash", {{"command", "touch " + h1.string()}});
  sibling_first["match"] = "sibling-marker";
  const json dispatch = {{"match", "start-now"},
                         {"blocks", json::array({{{"type", "tool_use"},
                                                  {"id", "d1"},
                                                  {"name", "dispatch"},
                                                  {"input", {{"prompt", child}, {"label", "kid"}}}}})}};
  const json rest = {{"text", "after"}, {"repeat", true}};
  struct Box {
    const char* name;
    json answers;
    const char* on_screen;
    std::string letters;  // the bare letters of timeline 4
    std::function<bool()> answered, answered_again;
    std::vector<std::string> again;   // typed after the first answer, to open the box again
    std::vector<std::string> before;  // typed before the prompt that opens the box
  };
  const std::string tools = "[discovery]\nalways_on = [\"run_bash\", \"write_file\", \"ask_user\", \"dispatch\"]\n";
  const std::vector<Box> boxes = {
      {"permission for a command",
       json::array({opens(tool_answer("b1", "run_bash", {{"command", "touch " + ran1.string()}})),
                    after(tool_answer("b2", "run_bash", {{"command", "touch " + ran2.string()}}), "b1"), rest}),
       "是否继续？",
       "yn",
       [&] { return fs::exists(ran1); },
       [&] { return fs::exists(ran2); },
       {}},
      {"permission for a write",
       json::array({opens(tool_answer("f1", "write_file", {{"path", w1.string()}, {"content", "one\n"}})),
                    [&] {
                      json again = tool_answer("f2", "write_file", {{"path", w2.string()}, {"content", "two\n"}});
                      again["match"] = "write-again";
                      return again;
                    }(),
                    rest}),
       "是否继续？",
       "yn",
       [&] { return fs::exists(w1); },
       [&] { return fs::exists(w2); },
       {"write-again\r"},
       // Out of the default accept-edits mode, through plan mode, to the mode that asks.
       {"\x1b[Z", "\x1b[Z"}},
      {"a background helper's box",
       json::array({sibling_first, after(tool_answer("s2", "run_bash", {{"command", "touch " + h2.string()}}), "s1"),
                    dispatch, rest}),
       "权限请求 · Agent(kid)",
       "yn",
       [&] { return fs::exists(h1); },
       [&] { return fs::exists(h2); },
       {}},
      {"the plan decision",
       json::array({opens(tool_answer("p1", "exit_plan_mode", {{"plan", "Step one\nStep two"}})),
                    [] {
                      json again = tool_answer("p2", "exit_plan_mode", {{"plan", "Step three"}});
                      again["match"] = "plan-again";
                      return again;
                    }(),
                    rest}),
       "计划已就绪，是否按计划执行？",
       "2jk",
       [&] { return tool_result("p1") == "approved"; },
       [&] { return tool_result("p2") == "approved"; },
       {"/plan\r", "plan-again\r"},
       {"/plan\r"}},
      {"the question form",
       json::array({opens(tool_answer("q1", "ask_user", question)),
                    after(tool_answer("q2", "ask_user", question), "q1"), rest}),
       "1. left-way",
       "jk",
       [&] { return tool_result("q1").find("left-way") != std::string::npos; },
       [&] { return tool_result("q2").find("left-way") != std::string::npos; },
       {}},
  };
  for (std::size_t n = 0; n < boxes.size(); ++n) {
    const Box& c = boxes[n];
    SCOPED_TRACE(c.name);
    write_config(tools);
    std::error_code ec;
    if (std::string_view(c.name).starts_with("a background")) {
      ::tevra::testing::write_file(home_ / "settings.json", R"({"permissions":{"allow":["dispatch"]}})");
    } else {
      fs::remove(home_ / "settings.json", ec);
    }
    script(c.answers);
    auto t = started({true, 100, 40});
    for (const std::string& keys : c.before) type(*t, keys);
    type(*t, "start-now\r", 0ms);
    // The box opens while the user is typing.
    for (int i = 0; i < 100 && !screen_has(*t, c.on_screen); ++i) keys(*t, "s");
    ASSERT_TRUE(t->wait_for(c.on_screen, kWait)) << t->screen_text();
    unanswering_timelines(*t, c.name, n, c.letters, c.answered);
    arrow_timeline(*t, c.name, true, c.answered);
    EXPECT_TRUE(t->wait_until([&] { return screen_has(*t, "one two "); }, kWait))
        << "the message is whole in the composer\n"
        << t->screen_text();
    // The box opens again with nothing written: the user clears the message first.
    type(*t, "\x15", 0ms);
    for (const std::string& line : c.again) type(*t, line);
    ASSERT_TRUE(t->wait_for(c.on_screen, kWait)) << t->screen_text();
    deliberate_timeline(*t, c.name, {"\r"}, c.answered_again);
    type(*t, "\x15");
    quit(*t);
  }

  // The compaction proposal: its turning key is its letter; an arrow is the message's.
  {
    const std::string name = "the compaction proposal";
    SCOPED_TRACE(name);
    write_config(
        "context_window_tokens = 60000\ncontext_compact_soft_threshold_pct = 1\n"
        "context_compact_hard_threshold_pct = 100\ncontext_compact_keep_recent_turns = 1\n");
    std::error_code ec;
    fs::remove(home_ / "settings.json", ec);
    for (const bool written : {true, false}) {
      fs::remove_all(home_ / ".pavix" / "sessions", ec);
      script(json::array({rest}));
      auto t = started({true, 100, 40});
      type(*t, "first\r");
      ASSERT_TRUE(t->wait_for("after", kWait)) << t->screen_text();
      ASSERT_TRUE(wait_idle(*t)) << t->screen_text();
      // Answered once the turn the proposal holds up goes on to its request (the proposal's summary
      // was asked for before it showed).
      std::size_t asked = 0;
      const auto answered = [&] { return requests().size() > asked; };
      type(*t, "second\r", 0ms);
      if (written) {
        for (int i = 0; i < 100 && !screen_has(*t, "Enter/A 接受"); ++i) keys(*t, "s");
        ASSERT_TRUE(t->wait_for("Enter/A 接受", kWait)) << t->screen_text();
        asked = requests().size();
        unanswering_timelines(*t, name, boxes.size(), "ia", answered);
        arrow_timeline(*t, name, false, answered);
        pump_for(*t, 600ms);
        t->send("d");
        pump_for(*t, 700ms);
        t->send("\r");
        note(name, "typing, a pause of 600 ms, d, a pause of 700 ms, Enter", settled(*t, answered, true), true, *t);
        EXPECT_TRUE(t->wait_for("Not compacted · declined", kWait)) << t->screen_text();
        EXPECT_TRUE(screen_has(*t, "one two ")) << "the message is whole in the composer\n" << t->screen_text();
      } else {
        ASSERT_TRUE(t->wait_for("Enter/A 接受", kWait)) << t->screen_text();
        deliberate_timeline(*t, name, {"a"}, [&] { return session_records(home_, "compaction") == 1; });
      }
      type(*t, "\x15");
      quit(*t);
    }
  }

  // The boxes shown before the UI: a message typed there is the composer's once the UI runs.
  struct StartBox {
    const char* name;
    std::function<void()> setup;
    const char* on_screen;
    bool quits = false;  // the answer highlighted first (timeline 3's) ends pavix, else the UI runs
    std::function<bool(PtyTerminal&)> answered_again;
  };
  const fs::path hook_ran = root_ / "hook-ran";
  const std::vector<StartBox> start_boxes = {
      {"the folder-trust box",
       [&] {
         fs::create_directories(work_ / ".pavix");
         std::ofstream(work_ / ".pavix" / "settings.json")
             << json{{"hooks",
                      {{"SessionStart",
                        {{{"hooks", {{{"type", "command"}, {"command", "touch " + hook_ran.string()}}}}}}}}}}
                    .dump();
       },
       "是否信任此文件夹？", false, [&](PtyTerminal&) { return fs::exists(hook_ran); }},
      {"the unreadable-files box",
       [&] {
         fs::remove_all(work_ / ".pavix");
         std::ofstream(home_ / "settings.json") << "{\n  \"permissions\": {\n    \"deny\": [\"Bash(rm *)\"],\n  }\n}\n";
       },
       "配置文件无法读取", true, [&](PtyTerminal& t) { return screen_has(t, kPlaceholder); }},
  };
  for (std::size_t n = 0; n < start_boxes.size(); ++n) {
    const StartBox& c = start_boxes[n];
    SCOPED_TRACE(c.name);
    write_config();
    script(json::array({rest}));
    c.setup();
    {
      auto t = launch({true, 100, 34});
      bool ended = false;
      const auto answered = [&] {
        if (c.quits) return ended || (ended = t->wait_exit(0ms).has_value());
        return !screen_has(*t, c.on_screen) && screen_has(*t, "Ctx:");
      };
      for (int i = 0; i < 150 && !screen_has(*t, c.on_screen); ++i) keys(*t, "s");
      ASSERT_TRUE(t->wait_for(c.on_screen, kWait)) << t->screen_text();
      unanswering_timelines(*t, c.name, n, "y2n", answered);
      arrow_timeline(*t, c.name, true, answered);
      if (!c.quits) {
        EXPECT_TRUE(t->wait_for("one two ", kWait)) << "the message typed at the box is the composer's\n"
                                                    << t->screen_text();
        quit(*t, "\x15/exit\r");
      }
    }
    {
      auto t = launch({true, 100, 34});
      ASSERT_TRUE(t->wait_for(c.on_screen, kWait)) << t->screen_text();
      deliberate_timeline(*t, c.name, {"1", "\r"}, [&] { return c.answered_again(*t); });
      quit(*t, "\x15/exit\r");
    }
    std::error_code ec;
    fs::remove(home_ / "settings.json", ec);
    fs::remove_all(work_ / ".pavix", ec);
  }

  std::printf("\n%-28s | %-62s | %s\n", "box", "timeline", "answered");
  for (const Row& r : rows_)
    std::printf("%-28s | %-62s | %s\n", r.box.c_str(), r.timeline.c_str(), r.answered ? "yes" : "no");
  std::printf("\n");
}

}  // namespace
}  // namespace tevra::tui::typing_boxes
