// A user who goes on writing a message while the agent opens a decision box, with the pauses of
// someone thinking between words: the real pavix on a pseudo-terminal against the scripted model
// server, a key every 60 to 120 ms and pauses of 0.3 to 1.5 s, at every kind of box. Nothing the
// user typed answers the box or runs anything, the message stays whole in the composer, and a
// deliberate answer after the user stopped typing and turned to the box still works. Every wait is
// bounded; what is asserted is what happened, never how fast.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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
    std::string before;              // sent first: entering plan mode, a turn to compact
    const char* box;                 // on screen while the box is open
    std::vector<std::string> answer;  // the deliberate answer: the key that turns to the box, then Enter
    std::function<bool()> answered;  // true once the answer took effect
    std::function<bool()> not_yet;   // true while nothing was answered
  };
  std::size_t asked = 0;
  const auto same_requests = [&] { return requests().size() == asked; };
  const std::string tools = "[discovery]\nalways_on = [\"run_bash\", \"ask_user\", \"dispatch\"]\n";
  const std::vector<Case> cases = {
      {"permission", tools,
       json::array({tool_answer("b1", "run_bash", {{"command", "touch " + ran.string()}}),
                    {{"text", "after"}, {"repeat", true}}}),
       "", "是否继续？", {"\x1b[B", "\r"}, [&] { return fs::exists(ran); },
       [&] { return !fs::exists(ran) && same_requests(); }},
      {"a background helper's permission", tools,
       json::array({sibling_ask, dispatch, {{"text", "after"}, {"repeat", true}}}), "", "权限请求 · Agent(kid)",
       {"\x1b[B", "\r"},
       [&] { return fs::exists(ran); }, [&] { return !fs::exists(ran); }},
      {"plan decision", tools,
       json::array({tool_answer("p1", "exit_plan_mode", {{"plan", "Step one\nStep two"}}),
                    {{"text", "after"}, {"repeat", true}}}),
       "/plan\r", "计划已就绪，是否按计划执行？", {"\x1b[B", "\r"}, [&] { return tool_result("p1") == "approved"; },
       same_requests},
      {"question form", tools,
       json::array({tool_answer("q1", "ask_user", question), {{"text", "after"}, {"repeat", true}}}), "", "1. left-way",
       {"\x1b[B", "\r"}, [&] { return tool_result("q1").find("left-way") != std::string::npos; }, same_requests},
      {"compaction proposal",
       "context_window_tokens = 60000\ncontext_compact_soft_threshold_pct = 1\n"
       "context_compact_hard_threshold_pct = 100\ncontext_compact_keep_recent_turns = 1\n",
       json::array({{{"text", "after"}, {"repeat", true}}}), "first\r", "Enter/A 接受", {"a", "\r"},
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

}  // namespace
}  // namespace tevra::tui::typing_boxes
