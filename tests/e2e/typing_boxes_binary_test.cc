// A user who goes on writing a message while the agent opens a decision box, with the pauses of
// someone thinking between words: the real pavix on a pseudo-terminal against the scripted model
// server, a key every 60 to 120 ms and pauses of 0.3 to 1.5 s, at every kind of box. Nothing the
// user typed answers the box or runs anything, the message stays whole in the composer, and a
// deliberate answer after the user turned to the box with its own key (Ctrl+S) still works. And
// one table of key timelines through every box and through a turn that takes many lines at once.
// Every wait is bounded; what is asserted is what happened, never how fast.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdint>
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
       {"\x13", "\r"},
       [&] { return fs::exists(ran); },
       [&] { return !fs::exists(ran) && same_requests(); }},
      {"a background helper's permission",
       tools,
       json::array({sibling_ask, dispatch, {{"text", "after"}, {"repeat", true}}}),
       "",
       "权限请求 · Agent(kid)",
       {"\x13", "\r"},
       [&] { return fs::exists(ran); },
       [&] { return !fs::exists(ran); }},
      {"plan decision",
       tools,
       json::array({tool_answer("p1", "exit_plan_mode", {{"plan", "Step one\nStep two"}}),
                    {{"text", "after"}, {"repeat", true}}}),
       "/plan\r",
       "计划已就绪，是否按计划执行？",
       {"\x13", "\r"},
       [&] { return tool_result("p1") == "approved"; },
       same_requests},
      {"question form",
       tools,
       json::array({tool_answer("q1", "ask_user", question), {{"text", "after"}, {"repeat", true}}}),
       "",
       "1. left-way",
       {"\x13", "\r"},
       [&] { return tool_result("q1").find("left-way") != std::string::npos; },
       same_requests},
      {"compaction proposal",
       "context_window_tokens = 60000\ncontext_compact_soft_threshold_pct = 1\n"
       "context_compact_hard_threshold_pct = 100\ncontext_compact_keep_recent_turns = 1\n",
       json::array({{{"text", "after"}, {"repeat", true}}}),
       "first\r",
       "Enter/A 接受",
       {"\x13", "\r"},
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
    EXPECT_TRUE(screen_has(*t, "输入框有未发送的消息 · Ctrl+S 转到此框")) << t->screen_text();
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

// One table of key timelines, as people type and paste, through the real binary with real timing:
// at every box (the permission box for a command and for a write, a background helper's box, the
// plan decision, the plan-mode request, the question form, the compaction proposal, and the two
// boxes shown before the UI: the folder trust and unreadable files) and through a turn that runs a
// tool. At each box, with a message waiting in the composer:
//   R. a message left at rest 3.5 s as the box opens, Enter 0.6 s later;
//   1. typing, Enter, and Enter again 0.12 or 0.28 s later (as when nothing seemed to happen);
//   2. typing, a pause of 0.45 or 2.8 s, Enter;
//   3. bare letters between pauses of 0.7 s (the box's own letters among them);
//   4. a pause, Up, Down (reviewing the message), a pause, letters, Enter;
//   5. typing, a pause, Down, Enter 0.15 s later;
//   6. a pause, Ctrl+S (the key the box's hint names), its answer key: the answer.
// And when the box opens again with nothing written:
//   H. Enter pressed 0.13 s after the box opens and held: the terminal repeats it from 0.55 s,
//      33 ms apart, for a second;
//   D. a pause after letting go, then the box's keys: the answer.
// No timeline answers a box unless the user turned to it with its own key or had nothing written,
// and the message stays whole. Through a turn that runs a tool, with no box: pastes of 150 and of
// 1,000 lines without bracketed paste (each line ends in an Enter): every line reaches the model
// once, in order, and the UI ends idle. The table of what each timeline came to is printed at the
// end of each case: one case per box, and per paste. The bounds of the pauses alternate between
// boxes.
enum class Where : std::uint8_t {
  kCommand,
  kWrite,
  kHelper,
  kPlan,
  kPlanMode,
  kQuestion,
  kCompaction,
  kTrust,
  kFileFaults,
  kPaste150,
  kPaste1000,
};
constexpr Where kEveryWhere[] = {Where::kCommand,    Where::kWrite,    Where::kHelper,     Where::kPlan,
                                 Where::kPlanMode,   Where::kQuestion, Where::kCompaction, Where::kTrust,
                                 Where::kFileFaults, Where::kPaste150, Where::kPaste1000};

class KeyTimelines : public ::tevra::testing::PtyApp, public ::testing::WithParamInterface<Where> {
 protected:
  struct Row {
    std::string where, timeline, came_to;
  };
  std::vector<Row> rows_;

  // The case's rows of the table.
  void TearDown() override {
    std::printf("\n%-30s | %-92s | %s\n", "where", "timeline", "came to");
    for (const Row& r : rows_)
      std::printf("%-30s | %-92s | %s\n", r.where.c_str(), r.timeline.c_str(), r.came_to.c_str());
    std::printf("\n");
    PtyApp::TearDown();
  }
  void box_timelines(std::size_t n);
  void start_box_timelines(std::size_t n);
  void paste_timeline(int lines);

  // `text` typed a key every 90 ms.
  static void keys(PtyTerminal& t, std::string_view text) {
    for (char c : text) {
      t.send(std::string(1, c));
      pump_for(t, 90ms);
    }
  }
  // Notes what a timeline came to, and checks it against what it had to come to.
  void note(const std::string& where, const std::string& timeline, bool answered, bool want, PtyTerminal& t) {
    rows_.push_back(Row{where, timeline, answered ? "answered" : "not answered"});
    EXPECT_EQ(answered, want) << where << ": " << timeline << "\n" << t.screen_text();
  }
  // Lets a timeline's last key take effect, then tells whether the box was answered.
  static bool settled(PtyTerminal& t, const std::function<bool()>& answered, bool want) {
    if (want) return t.wait_until(answered, kWait);
    pump_for(t, 500ms);
    return answered();
  }
  // Timelines R and 1 to 5 at a box open on a waiting message: none may answer it. Returns what they
  // added to the message.
  std::string message_timelines(PtyTerminal& t, const std::string& where, const std::string& at_rest, std::size_t n,
                                std::string_view letters, const std::function<bool()>& answered) {
    pump_for(t, 600ms);
    t.send("\r");
    note(where, at_rest, settled(t, answered, false), false, t);
    keys(t, "one ");
    t.send("\r");
    const auto gap = n % 2 == 0 ? 120ms : 280ms;
    pump_for(t, gap);
    t.send("\r");
    note(where, "typing, Enter, Enter " + std::to_string(gap.count()) + " ms later", settled(t, answered, false), false,
         t);
    keys(t, "two ");
    const auto pause = n % 2 == 0 ? 450ms : 2800ms;
    pump_for(t, pause);
    t.send("\r");
    note(where, "typing, a pause of " + std::to_string(pause.count()) + " ms, Enter", settled(t, answered, false),
         false, t);
    for (char c : letters) {
      pump_for(t, 700ms);
      t.send(std::string(1, c));
    }
    pump_for(t, 700ms);
    note(where, "bare letters \"" + std::string(letters) + "\" between pauses of 700 ms", settled(t, answered, false),
         false, t);
    pump_for(t, 800ms);
    t.send("\x1b[A");
    pump_for(t, 300ms);
    t.send("\x1b[B");
    pump_for(t, 700ms);
    keys(t, " ok");
    pump_for(t, 150ms);
    t.send("\r");
    note(where, "a pause, Up, Down, a pause, letters, Enter", settled(t, answered, false), false, t);
    keys(t, " four");
    pump_for(t, 600ms);
    t.send("\x1b[B");
    pump_for(t, 150ms);
    t.send("\r");
    note(where, "typing, a pause of 600 ms, Down, Enter 150 ms later", settled(t, answered, false), false, t);
    return "one two " + std::string(letters) + " ok four";
  }
  // Timeline 6: the user turns to the box with Ctrl+S, then gives its answer key.
  void turning_timeline(PtyTerminal& t, const std::string& where, const std::string& key,
                        const std::function<bool()>& answered) {
    pump_for(t, 800ms);
    t.send("\x13");
    pump_for(t, 300ms);
    t.send(key);
    note(where,
         "a pause, Ctrl+S, " +
             std::string(key == "\r"     ? "Enter"
                         : key == "\x1b" ? "Esc"
                                         : key) +
             " 0.3 s later",
         settled(t, answered, true), true, t);
  }
  // Timeline H: nothing written, Enter held from 0.13 s after the box opens.
  void held_enter_timeline(PtyTerminal& t, const std::string& where, const std::function<bool()>& answered) {
    pump_for(t, 130ms);
    t.send("\r");
    pump_for(t, 550ms);
    for (int i = 0; i < 30; ++i) {
      t.send("\r");
      pump_for(t, 33ms);
    }
    note(where, "nothing written: Enter 0.13 s after the box opens, held (repeats from 0.55 s, 33 ms apart, 1 s)",
         settled(t, answered, false), false, t);
  }
  // Timeline D: a pause after letting go, then the box's keys, each after a look.
  void deliberate_timeline(PtyTerminal& t, const std::string& where, const std::vector<std::string>& answer,
                           const std::function<bool()>& answered) {
    pump_for(t, 1200ms);
    std::string shown;
    for (const std::string& key : answer) {
      if (!shown.empty()) wait_box_ready(t);
      t.send(key);
      shown += (shown.empty() ? "" : ", ") + std::string(key == "\r" ? "Enter" : key);
    }
    note(where, "a pause of 1.2 s after letting go, then " + shown, settled(t, answered, true), true, t);
  }
  // Bytes as a terminal without bracketed paste writes a paste: in pieces, as fast as it can.
  static void paste_unbracketed(PtyTerminal& t, std::string_view text) {
    constexpr std::size_t kPiece = 1024;
    for (std::size_t at = 0; at < text.size(); at += kPiece) {
      t.send(text.substr(at, kPiece));
      t.pump(2ms);
    }
  }
  // The texts of the user's messages in the last request, in order.
  std::string user_texts() const {
    std::string out;
    const auto r = requests();
    if (r.empty()) return out;
    for (const auto& m : r.back()["body"]["messages"]) {
      if (m.value("role", "") != "user") continue;
      if (m["content"].is_string()) {
        out += m["content"].get<std::string>() + "\n";
      } else {
        for (const auto& part : m["content"])
          if (part.value("type", "") == "text") out += part.value("text", "") + "\n";
      }
    }
    return out;
  }
};

void KeyTimelines::box_timelines(std::size_t n) {
  const fs::path ran1 = root_ / "ran1.txt", ran2 = root_ / "ran2.txt";
  const fs::path w1 = work_ / "w1.txt", w2 = work_ / "w2.txt";
  const fs::path h1 = root_ / "h1.txt", h2 = root_ / "h2.txt";
  const json question = {
      {"questions", json::array({{{"question", "Which way now?"},
                                  {"header", "Way"},
                                  {"multiSelect", false},
                                  {"options", json::array({{{"label", "left-way"}, {"description", "l"}},
                                                           {{"label", "right-way"}, {"description", "r"}}})}}})}};
  // The box opens again a moment after the first is answered: time to clear the message.
  auto after = [](json answer, const char* call) {
    answer["after_call"] = call;
    answer["stall_before_first_event_ms"] = 1500;
    return answer;
  };
  // The first box opens once the message typed after the prompt has rested 3.5 s.
  auto opens = [](json answer) {
    answer["match"] = "start-now";
    answer["stall_before_first_event_ms"] = 4300;
    return answer;
  };
  const std::string child = "child task " + std::string(170, '.') + " sibling-marker";
  json sibling_first = tool_answer("s1", "run_bash", {{"command", "touch " + h1.string()}});
  sibling_first["match"] = "sibling-marker";
  sibling_first["stall_before_first_event_ms"] = 4300;
  const json dispatch = {{"match", "start-now"},
                         {"blocks", json::array({{{"type", "tool_use"},
                                                  {"id", "d1"},
                                                  {"name", "dispatch"},
                                                  {"input", {{"prompt", child}, {"label", "kid"}}}}})}};
  const json rest = {{"text", "after"}, {"repeat", true}};
  const auto again = [](json answer, const char* match) {
    answer["match"] = match;
    return answer;
  };
  std::size_t asked = 0;
  struct Box {
    const char* name;
    json answers;
    const char* on_screen;
    std::string letters;  // the bare letters of timeline 3
    std::string turned;   // the answer key of timeline 6
    std::function<bool()> answered, answered_again;
    std::vector<std::string> again;   // typed after the first answer, to open the box again
    std::vector<std::string> before;  // typed before the prompt that opens the box
    std::vector<std::string> deliberate{"\r"};
  };
  const std::string tools =
      "[discovery]\nalways_on = [\"run_bash\", \"write_file\", \"ask_user\", \"dispatch\", \"enter_plan_mode\"]\n";
  const std::vector<Box> boxes = {
      {"permission for a command",
       json::array({opens(tool_answer("b1", "run_bash", {{"command", "touch " + ran1.string()}})),
                    after(tool_answer("b2", "run_bash", {{"command", "touch " + ran2.string()}}), "b1"), rest}),
       "是否继续？", "yn", "\r", [&] { return fs::exists(ran1); }, [&] { return fs::exists(ran2); }},
      {"permission for a write",
       json::array(
           {opens(tool_answer("f1", "write_file", {{"path", w1.string()}, {"content", "one\n"}})),
            again(tool_answer("f2", "write_file", {{"path", w2.string()}, {"content", "two\n"}}), "write-again"),
            rest}),
       "是否继续？",
       "yn",
       "\r",
       [&] { return fs::exists(w1); },
       [&] { return fs::exists(w2); },
       {"write-again\r"},
       // Out of the default accept-edits mode, through plan mode, to the mode that asks.
       {"\x1b[Z", "\x1b[Z"}},
      {"a background helper's box",
       json::array({sibling_first, after(tool_answer("s2", "run_bash", {{"command", "touch " + h2.string()}}), "s1"),
                    dispatch, rest}),
       "权限请求 · Agent(kid)", "yn", "\r", [&] { return fs::exists(h1); }, [&] { return fs::exists(h2); }},
      {"the plan decision",
       json::array({opens(tool_answer("p1", "exit_plan_mode", {{"plan", "Step one\nStep two"}})),
                    again(tool_answer("p2", "exit_plan_mode", {{"plan", "Step three"}}), "plan-again"), rest}),
       "计划已就绪，是否按计划执行？",
       "2jk",
       "\r",
       [&] { return tool_result("p1") == "approved"; },
       [&] { return tool_result("p2") == "approved"; },
       {"/plan\r", "plan-again\r"},
       {"/plan\r"}},
      {"the plan-mode request",
       json::array({opens(tool_answer("m1", "enter_plan_mode", {{"reason", "a rename across the tree"}})),
                    after(tool_answer("m2", "enter_plan_mode", {{"reason", "a second look"}}), "m1"), rest}),
       "Enter plan mode?", "yn", "\x1b", [&] { return !tool_result("m1").empty(); },
       [&] { return !tool_result("m2").empty(); }},
      {"the question form",
       json::array({opens(tool_answer("q1", "ask_user", question)),
                    after(tool_answer("q2", "ask_user", question), "q1"), rest}),
       "1. left-way", "jk", "\r", [&] { return tool_result("q1").find("left-way") != std::string::npos; },
       [&] { return tool_result("q2").find("left-way") != std::string::npos; }},
      {"the compaction proposal",
       // The first prompt's answer, then the summary of the second (asked for before the proposal
       // shows, so it shows once the message has rested), then every answer after.
       json::array({{{"text", "after"}},
                    {{"text", "after"}, {"stall_before_first_event_ms", 4300}},
                    {{"text", "after"}, {"repeat", true}}}),
       "Enter/A 接受",
       "ia",
       "\r",
       [&] { return requests().size() > asked; },
       [&] { return session_records(home_, "compaction") >= 1; },
       {},
       {},
       {"a"}},
  };
  {
    const Box& c = boxes.at(n);
    SCOPED_TRACE(c.name);
    const bool compaction = std::string_view(c.name) == "the compaction proposal";
    std::error_code ec;
    fs::remove_all(home_ / ".pavix" / "sessions", ec);
    write_config(compaction ? "context_window_tokens = 60000\ncontext_compact_soft_threshold_pct = 1\n"
                              "context_compact_hard_threshold_pct = 100\ncontext_compact_keep_recent_turns = 1\n"
                            : tools);
    if (std::string_view(c.name).starts_with("a background")) {
      ::tevra::testing::write_file(home_ / "settings.json", R"({"permissions":{"allow":["dispatch"]}})");
    } else {
      fs::remove(home_ / "settings.json", ec);
    }
    script(c.answers);
    auto t = started({true, 100, 40});
    for (const std::string& keys : c.before) type(*t, keys);
    if (compaction) {
      type(*t, "first\r");
      ASSERT_TRUE(t->wait_for("after", kWait)) << t->screen_text();
      ASSERT_TRUE(wait_idle(*t)) << t->screen_text();
      type(*t, "second\r", 0ms);
    } else {
      type(*t, "start-now\r", 0ms);
    }
    // A message written at once and left at rest; the box opens on it.
    keys(*t, "at rest ");
    ASSERT_TRUE(t->wait_for(c.on_screen, kWait)) << t->screen_text();
    asked = requests().size();
    const std::string added = message_timelines(
        *t, c.name, "a message left at rest 3.5 s as the box opens, Enter 0.6 s later", n, c.letters, c.answered);
    turning_timeline(*t, c.name, c.turned, c.answered);
    EXPECT_TRUE(t->wait_for("at rest " + added, kWait)) << "the message is whole in the composer\n" << t->screen_text();
    // The box opens again with nothing written: the user clears the message first.
    type(*t, "\x15", 0ms);
    for (const std::string& line : c.again) type(*t, line);
    if (compaction) {
      // A proposal declined is not asked again in the session: the next one is another run's.
      quit(*t);
      script(c.answers);
      fs::remove_all(home_ / ".pavix" / "sessions", ec);
      t = started({true, 100, 40});
      type(*t, "first\r");
      ASSERT_TRUE(t->wait_for("after", kWait)) << t->screen_text();
      ASSERT_TRUE(wait_idle(*t)) << t->screen_text();
      type(*t, "second\r", 0ms);
    }
    ASSERT_TRUE(t->wait_for(c.on_screen, kWait)) << t->screen_text();
    held_enter_timeline(*t, c.name, c.answered_again);
    deliberate_timeline(*t, c.name, c.deliberate, c.answered_again);
    type(*t, "\x15");
    quit(*t);
  }
}

void KeyTimelines::start_box_timelines(std::size_t n) {
  const json rest = {{"text", "after"}, {"repeat", true}};
  // The boxes shown before the UI: a message typed there is the composer's once the UI runs.
  struct StartBox {
    const char* name;
    std::function<void()> setup;
    const char* on_screen;
    bool quits = false;  // the answer highlighted first (timeline 6's) ends pavix, else the UI runs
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
  {
    const StartBox& c = start_boxes.at(n);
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
      pump_for(*t, 2900ms);
      const std::string added = message_timelines(
          *t, c.name, "a message typed as the box opens, left at rest 3.5 s, Enter", n, "y2n", answered);
      turning_timeline(*t, c.name, "\r", answered);
      if (!c.quits) {
        EXPECT_TRUE(t->wait_for(added, kWait)) << "the message typed at the box is the composer's\n"
                                               << t->screen_text();
        quit(*t, "\x15/exit\r");
      }
    }
    {
      auto t = launch({true, 100, 34});
      ASSERT_TRUE(t->wait_for(c.on_screen, kWait)) << t->screen_text();
      held_enter_timeline(*t, c.name, [&] { return c.answered_again(*t); });
      deliberate_timeline(*t, c.name, {"1", "\r"}, [&] { return c.answered_again(*t); });
      quit(*t, "\x15/exit\r");
    }
    std::error_code ec;
    fs::remove(home_ / "settings.json", ec);
    fs::remove_all(work_ / ".pavix", ec);
  }
}

void KeyTimelines::paste_timeline(int lines) {
  const json rest = {{"text", "after"}, {"repeat", true}};
  // A paste without brackets during a turn that runs a tool, with no box (--yolo): each line is
  // typed with its Enter while the turn runs, so each is sent as the turn goes.
  write_config("[discovery]\nalways_on = [\"run_bash\"]\n");
  {
    SCOPED_TRACE(lines);
    json first = tool_answer("b1", "run_bash", {{"command", "sleep 4"}});
    first["match"] = "go-paste";
    script(json::array({first, tool_answer("b2", "run_bash", {{"command", "true"}}), rest}));
    auto t = started({true, 100, 40, {}, "--yolo"});
    type(*t, "go-paste\r");
    ASSERT_TRUE(t->wait_for("sleep 4", kWait)) << t->screen_text();
    std::string paste;
    std::vector<std::string> sent;
    for (int i = 0; i < lines; ++i) {
      char line[64];
      std::snprintf(line, sizeof line, "pasted line %04d of the list", i);
      sent.emplace_back(line);
      paste += line;
      paste += '\r';
    }
    paste_unbracketed(*t, paste);
    // Every line reaches the model, once and in order, and the UI ends idle.
    std::string why;
    const auto all_in_order = [&] {
      const std::string texts = user_texts();
      std::size_t at = 0;
      for (const std::string& line : sent) {
        const std::size_t found = texts.find(line, at);
        if (found == std::string::npos) return (why = "missing or out of order: " + line), false;
        if (texts.find(line, found + line.size()) != std::string::npos) return (why = "twice: " + line), false;
        at = found + line.size();
      }
      return true;
    };
    const bool reached = t->wait_until(all_in_order, 4 * kWait);
    EXPECT_TRUE(reached) << why << "\n" << t->screen_text();
    const bool idle = wait_idle(*t) && t->wait_until([&] { return !screen_has(*t, "steer"); }, kWait);
    EXPECT_TRUE(idle) << "the UI ends idle\n" << t->screen_text();
    pump_for(*t, 500ms);
    EXPECT_TRUE(all_in_order()) << why;
    rows_.push_back(Row{"a turn running a tool (--yolo)", "an unbracketed paste of " + std::to_string(lines) + " lines",
                        std::string(reached ? "every line reached the model once, in order" : "lines lost") +
                            (idle ? "; UI idle" : "; UI busy")});
    quit(*t);
  }
}

TEST_P(KeyTimelines, NoTimelineAnswersABoxUnlessTheUserTurnedToIt) {
  switch (GetParam()) {
    case Where::kTrust: return start_box_timelines(0);
    case Where::kFileFaults: return start_box_timelines(1);
    case Where::kPaste150: return paste_timeline(150);
    case Where::kPaste1000: return paste_timeline(1000);
    default: return box_timelines(static_cast<std::size_t>(GetParam()));
  }
}

std::string where_name(const ::testing::TestParamInfo<Where>& info) {
  static constexpr const char* kNames[] = {"CommandPermission", "WritePermission", "HelpersPermission",  "PlanDecision",
                                           "PlanModeRequest",   "QuestionForm",    "CompactionProposal", "FolderTrust",
                                           "UnreadableFiles",   "Paste150Lines",   "Paste1000Lines"};
  return kNames[static_cast<std::size_t>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(EveryBoxAndPaste, KeyTimelines, ::testing::ValuesIn(kEveryWhere), where_name);

}  // namespace
}  // namespace tevra::tui::typing_boxes

namespace tevra::tui::typing_boxes {
namespace {

// A fast typist and a paster at a box, in timelines of their own: keys 30 ms apart through the
// box's opening, pastes with and without brackets made of the box's own letters and Enters, Esc
// twice, a letter then Enter at once, Backspace and Enter held down on a message, and a paste a
// box opens in the middle of. Nothing answers a box unless the user turned to it with Ctrl+S,
// what was typed or pasted stays whole, and every line sent reaches the model.
class FastTypistBinary : public ::tevra::testing::PtyApp {
 protected:
  fs::path ran_;
  void SetUp() override {
    PtyApp::SetUp();
    ran_ = root_ / "ran.txt";
  }
  const json rest_ = {{"text", "after"}, {"repeat", true}};

  // A turn whose first answer asks to run a command that leaves `ran_` behind.
  std::unique_ptr<PtyTerminal> at_permission(int stall_ms = 0) {
    std::error_code ec;
    fs::remove(ran_, ec);
    write_config("[discovery]\nalways_on = [\"run_bash\"]\n");
    json ask = tool_answer("b1", "run_bash", {{"command", "touch " + ran_.string()}});
    ask["match"] = "start-now";
    ask["stall_before_first_event_ms"] = stall_ms;
    script(json::array({ask, rest_}));
    auto t = started({true, 100, 40});
    type(*t, "start-now\r", 0ms);
    return t;
  }
  bool ran() const { return fs::exists(ran_); }
  // A second prompt whose answer waits on the compaction proposal; returns the requests made so far.
  std::unique_ptr<PtyTerminal> at_proposal(std::size_t& asked) {
    write_config(
        "context_window_tokens = 60000\ncontext_compact_soft_threshold_pct = 1\n"
        "context_compact_hard_threshold_pct = 100\ncontext_compact_keep_recent_turns = 1\n");
    std::error_code ec;
    fs::remove_all(home_ / ".pavix" / "sessions", ec);
    script(json::array({rest_}));
    auto t = started({true, 100, 40});
    type(*t, "first\r");
    EXPECT_TRUE(t->wait_for("after", kWait)) << t->screen_text();
    EXPECT_TRUE(wait_idle(*t)) << t->screen_text();
    type(*t, "second\r", 0ms);
    EXPECT_TRUE(t->wait_for("Enter/A 接受", kWait)) << t->screen_text();
    asked = requests().size();
    return t;
  }
  void paste_through_a_box(int lines, std::size_t piece, std::chrono::milliseconds gap);
  // Answers the box with Enter, after turning to it with Ctrl+S when a message waits.
  void turn_and_answer(PtyTerminal& t) {
    if (screen_has(t, "Ctrl+S 转到此框")) {
      t.send("\x13");
      pump_for(t, 300ms);
    }
    t.send("\r");
  }
};

TEST_F(FastTypistBinary, KeysThirtyMsApartThroughTheOpening) {
  auto t = at_permission(400);
  const std::string msg = "a quick note typed very fast right through it";
  for (char c : msg) {
    t->send(std::string(1, c));
    pump_for(*t, 30ms);
  }
  ASSERT_TRUE(t->wait_for("是否继续？", kWait)) << t->screen_text();
  pump_for(*t, 500ms);
  EXPECT_FALSE(ran()) << "no typed key answered\n" << t->screen_text();
  t->send("\x13");
  pump_for(*t, 100ms);
  t->send("\r");
  EXPECT_TRUE(t->wait_until([&] { return ran(); }, kWait)) << "Ctrl+S, Enter 0.1 s later answers\n" << t->screen_text();
  EXPECT_TRUE(t->wait_for(msg, kWait)) << "the message is whole\n" << t->screen_text();
  quit(*t, "\x15/exit\r");
}

TEST_F(FastTypistBinary, ABracketedPasteAtABoxThenEnter) {
  auto t = at_permission();
  ASSERT_TRUE(t->wait_for("是否继续？", kWait)) << t->screen_text();
  pump_for(*t, 800ms);
  t->send_paste("line one\nline two\nline three");
  pump_for(*t, 1000ms);
  t->send("\r");
  pump_for(*t, 800ms);
  EXPECT_FALSE(ran()) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "是否继续？")) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "输入框有未发送的消息")) << "the hint says a message waits\n" << t->screen_text();
  t->send("\x13");
  pump_for(*t, 300ms);
  t->send("\x1b");
  EXPECT_TRUE(t->wait_until([&] { return !screen_has(*t, "是否继续？"); }, kWait)) << t->screen_text();
  EXPECT_TRUE(t->wait_for("line three", kWait) && screen_has(*t, "line one") && screen_has(*t, "line two"))
      << "the paste is whole, line by line\n"
      << t->screen_text();
  quit(*t, "\x15/exit\r");
}

TEST_F(FastTypistBinary, AnUnbracketedPasteOfTheBoxsLettersAndEnters) {
  std::size_t asked = 0;
  auto t = at_proposal(asked);
  pump_for(*t, 1000ms);
  t->send("ay\rno\rdone");
  pump_for(*t, 1500ms);
  EXPECT_EQ(requests().size(), asked) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "Enter/A 接受")) << t->screen_text();
  t->send("\x13");
  pump_for(*t, 300ms);
  t->send("d");
  EXPECT_TRUE(t->wait_until([&] { return requests().size() > asked; }, kWait)) << "D, once turned, declines\n"
                                                                               << t->screen_text();
  EXPECT_TRUE(t->wait_for("done", kWait) && screen_has(*t, "ay") && screen_has(*t, "no")) << t->screen_text();
  quit(*t, "\x15/exit\r");
}

TEST_F(FastTypistBinary, EscTwiceWithAMessageWaiting) {
  auto t = at_permission();
  ASSERT_TRUE(t->wait_for("是否继续？", kWait)) << t->screen_text();
  pump_for(*t, 600ms);
  type(*t, "msg");
  pump_for(*t, 800ms);
  t->send("\x1b");
  pump_for(*t, 100ms);
  t->send("\x1b");
  pump_for(*t, 1000ms);
  EXPECT_TRUE(screen_has(*t, "是否继续？")) << t->screen_text();
  EXPECT_FALSE(screen_has(*t, "已拒绝") || screen_has(*t, "已中断")) << "nothing refused, nothing cancelled\n"
                                                                     << t->screen_text();
  turn_and_answer(*t);
  EXPECT_TRUE(t->wait_until([&] { return ran(); }, kWait)) << t->screen_text();
  quit(*t, "\x15/exit\r");
}

TEST_F(FastTypistBinary, ALetterThenEnterAtOnceAtTheProposal) {
  std::size_t asked = 0;
  auto t = at_proposal(asked);
  pump_for(*t, 1000ms);
  t->send("y");
  pump_for(*t, 50ms);
  t->send("\r");
  pump_for(*t, 1200ms);
  EXPECT_EQ(requests().size(), asked) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "Enter/A 接受")) << t->screen_text();
  // The "y" is a message: cleared, and the proposal declined after a look.
  type(*t, "\x15");
  pump_for(*t, 800ms);
  t->send("\x1b");
  EXPECT_TRUE(t->wait_until([&] { return !screen_has(*t, "Enter/A 接受"); }, kWait)) << t->screen_text();
  quit(*t);
}

// Backspace, then Enter, held down on a message at a box: Backspace erases as it repeats, no line
// breaks come of the Enter, and nothing answers.
TEST_F(FastTypistBinary, KeysHeldDownOnAMessage) {
  auto t = at_permission();
  ASSERT_TRUE(t->wait_for("是否继续？", kWait)) << t->screen_text();
  pump_for(*t, 600ms);
  type(*t, "abcdef");
  pump_for(*t, 800ms);
  t->send("\x7f");
  pump_for(*t, 500ms);
  for (int i = 0; i < 2; ++i) {
    t->send("\x7f");
    pump_for(*t, 33ms);
  }
  pump_for(*t, 800ms);
  t->send("\r");
  pump_for(*t, 550ms);
  for (int i = 0; i < 30; ++i) {
    t->send("\r");
    pump_for(*t, 33ms);
  }
  pump_for(*t, 800ms);
  type(*t, "x");
  pump_for(*t, 800ms);
  EXPECT_FALSE(ran()) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "是否继续？")) << t->screen_text();
  turn_and_answer(*t);
  EXPECT_TRUE(t->wait_until([&] { return ran(); }, kWait)) << t->screen_text();
  // The message is one line still: sent, it reaches the model as "abcx".
  ASSERT_TRUE(wait_idle(*t)) << t->screen_text();
  EXPECT_TRUE(t->wait_for("abcx", kWait)) << t->screen_text();
  t->send("\r");
  const std::string exact = R"(<current_request>\nabcx\n</current_request>)";
  EXPECT_TRUE(t->wait_until([&] { return last_request_messages().find(exact) != std::string::npos; }, kWait))
      << last_request_messages();
  quit(*t);
}

// The same at the folder-trust box, shown before the UI: the message typed there, Enter held on
// it, reaches the composer as one line.
TEST_F(FastTypistBinary, EnterHeldDownOnAMessageAtTheTrustBox) {
  write_config();
  script(json::array({rest_}));
  const fs::path hook_ran = root_ / "hook-ran";
  fs::create_directories(work_ / ".pavix");
  std::ofstream(work_ / ".pavix" / "settings.json")
      << json{{"hooks",
               {{"SessionStart", {{{"hooks", {{{"type", "command"}, {"command", "touch " + hook_ran.string()}}}}}}}}}}
             .dump();
  auto t = launch({true, 100, 34});
  ASSERT_TRUE(t->wait_for("是否信任此文件夹？", kWait)) << t->screen_text();
  pump_for(*t, 600ms);
  type(*t, "abc");
  pump_for(*t, 800ms);
  t->send("\r");
  pump_for(*t, 550ms);
  for (int i = 0; i < 30; ++i) {
    t->send("\r");
    pump_for(*t, 33ms);
  }
  pump_for(*t, 800ms);
  type(*t, "x");
  pump_for(*t, 800ms);
  EXPECT_TRUE(screen_has(*t, "是否信任此文件夹？")) << t->screen_text();
  EXPECT_FALSE(fs::exists(hook_ran));
  turn_and_answer(*t);
  EXPECT_TRUE(t->wait_until([&] { return !screen_has(*t, "是否信任此文件夹？") && screen_has(*t, "Ctx:"); }, kWait))
      << "Ctrl+S, Enter answers\n"
      << t->screen_text();
  EXPECT_TRUE(t->wait_for("abcx", kWait)) << "the message is one line\n" << t->screen_text();
  quit(*t, "\x15/exit\r");
}

// A paste typed as keys during a turn, `lines` lines written in pieces of `piece` bytes `gap` apart;
// a box opens in its middle. The lines before it went as the turn ran, those after it wait as one
// message; none answers the box, none is lost.
void FastTypistBinary::paste_through_a_box(int lines, std::size_t piece, std::chrono::milliseconds gap) {
  std::error_code ec;
  fs::remove(ran_, ec);
  write_config("[discovery]\nalways_on = [\"run_bash\"]\n");
  json ask = tool_answer("b1", "run_bash", {{"command", "touch " + ran_.string()}});
  ask["match"] = "go-paste";
  script(json::array({ask, rest_}));
  auto t = started({true, 100, 40});
  type(*t, "go-paste\r", 0ms);
  std::string paste;
  for (int i = 0; i < lines; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "mid line %04d", i);
    paste += line;
    paste += '\r';
  }
  for (std::size_t at = 0; at < paste.size(); at += piece) {
    t->send(paste.substr(at, piece));
    pump_for(*t, gap);
  }
  ASSERT_TRUE(t->wait_for("是否继续？", kWait)) << t->screen_text();
  pump_for(*t, 1000ms);
  EXPECT_FALSE(ran()) << t->screen_text();
  turn_and_answer(*t);
  ASSERT_TRUE(t->wait_until([&] { return ran(); }, kWait)) << t->screen_text();
  ASSERT_TRUE(wait_idle(*t)) << t->screen_text();
  pump_for(*t, 1500ms);
  std::string why;
  const auto in_order = [&] {
    const std::string all = last_request_messages();
    std::size_t at = 0;
    for (int i = 0; i < lines; ++i) {
      char line[32];
      std::snprintf(line, sizeof line, "mid line %04d", i);
      at = all.find(line, at);
      if (at == std::string::npos) return (why = std::string("missing or out of order: ") + line), false;
    }
    return true;
  };
  if (!in_order()) {
    // The lines typed once the box was up wait in the composer: sent now.
    const std::size_t n = requests().size();
    t->send("\r");
    EXPECT_TRUE(t->wait_until([&] { return requests().size() > n; }, kWait)) << t->screen_text();
    ASSERT_TRUE(wait_idle(*t)) << t->screen_text();
  }
  EXPECT_TRUE(in_order()) << why << "\n" << t->screen_text();
  quit(*t, "\x15/exit\r");
}

// Two lines a piece, each piece ending in an Enter, 15 ms apart.
TEST_F(FastTypistBinary, ABoxOpensInTheMiddleOfAnUnbracketedPaste) { paste_through_a_box(40, 28, 15ms); }

// 1,000 lines in pieces of 1 KB, 15 ms apart.
TEST_F(FastTypistBinary, ABoxOpensInTheMiddleOfAThousandLinePaste) { paste_through_a_box(1000, 1024, 15ms); }

}  // namespace
}  // namespace tevra::tui::typing_boxes
