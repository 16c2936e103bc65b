// A model service that cuts its answer off, or asks for a wait of ten minutes, through every
// front end: a cut answer is never taken as a whole one (it is sent again, the part shown is
// dropped, a cut tool call never runs, and a cut that does not go away ends the run as a
// failure that names it), and a Retry-After beyond the ceiling fails at once with the service's
// text and the time it asked for.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/front_end_runs.h"
#include "tests/e2e/pty_app.h"
#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli::stream_faults {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kCutNotice = "[warning:stream_cut_retry] The answer was cut off before its end";
constexpr const char* kTenMinutes =
    "rate limited, retry-after 600s: not waited for, longer than the 60s a request waits; the service said: "
    "{\"error\":{\"message\":\"quota window closed\"}}";

// A 429 that asks for ten minutes, for prompts holding `match` when given.
json ten_minutes(const std::string& match = "") {
  json a = {{"status", 429}, {"retry_after", "600"}, {"body", R"({"error":{"message":"quota window closed"}})"}};
  if (!match.empty()) a["match"] = match;
  return a;
}

json tool_use(const std::string& id, const std::string& name, json input) {
  return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}

struct Place {
  testing::TempDir root{"pavix-stream-faults"};
  fs::path home = fs::canonical(root.path()) / "home";
  fs::path work = fs::canonical(root.path()) / "work";
  fake_model::FakeModelServer server;

  // The profile speaks `provider` ("anthropic" or "openai_compat") to the scripted service.
  std::string prepare(const std::string& provider, const json& script, const json& settings = json::object()) {
    fs::create_directories(home / ".pavix");
    fs::create_directories(work);
    if (auto started = server.start(); !started) return "the model server did not start: " + started.error();
    if (auto set = server.set_script_json(script); !set) return "script: " + set.error();
    const std::string url = provider == "anthropic" ? server.base_url() : server.base_url() + "/v1/chat/completions";
    testing::write_file(home / ".pavix/config.toml",
                        "default = \"fake\"\n\n[profiles.fake]\nprovider = \"" + provider +
                            "\"\nmodel = \"fake-model\"\napi_key = \"k\"\nbase_url = \"" + url +
                            "\"\n\n[discovery]\nalways_on = [\"read_file\", \"run_bash\"]\n");
    testing::write_file(home / "settings.json", settings.dump());
    testing::write_file(work / "a.txt", "hello\n");
    return {};
  }
  runs::RunPlace run_place() const { return runs::RunPlace{home, work, {}, {}, std::chrono::seconds(60)}; }
};

// Plain -p against the Anthropic protocol. The first answer closes cleanly after some text; it
// is sent again and the whole answer reads a file. The next answer's tool call is whole, but the
// connection closes before the service says the answer ended, every time: the call never runs,
// and the run fails naming the cut.
TEST(StreamFaults, PlainRunRetriesACutAnswerAndFailsOnACutThatStays) {
  Place place;
  const json script = json::array({
      {{"text", "The first half of"}, {"end_after_events", 4}},
      {{"blocks", {{{"type", "text"}, {"text", "Looking at it."}}, tool_use("r1", "read_file", {{"path", "a.txt"}})}}},
      // message_start, ping, the tool block's start, three input pieces and its stop: the call is
      // whole, the answer is not.
      {{"blocks", {tool_use("t1", "run_bash", {{"command", "touch ran.txt"}})}},
       {"end_after_events", 7},
       {"repeat", true}},
  });
  const json allow = json::parse(R"J({"permissions":{"allow":["Bash(touch ran.txt)"]}})J");
  ASSERT_EQ(place.prepare("anthropic", script, allow), "");
  const runs::Ended r = runs::run_plain(place.run_place(), {"-p", "go", "--no-self-check"});
  ASSERT_TRUE(r.in_time) << "did not end" << runs::shown(r);
  EXPECT_EQ(r.code, 1) << "a cut answer is not a success" << runs::shown(r);
  EXPECT_NE(r.err.find(kCutNotice), std::string::npos) << runs::shown(r);
  EXPECT_NE(r.err.find("provider error: transport: stream ended mid-response before message_stop"), std::string::npos)
      << runs::shown(r);
  // What was shown stays shown, and the answer sent again follows as a paragraph of its own.
  EXPECT_NE(r.out.find("The first half of\n\nLooking at it."), std::string::npos) << runs::shown(r);
  EXPECT_FALSE(fs::exists(place.work / "ran.txt")) << "a cut tool call never runs";
  EXPECT_EQ(place.server.requests().size(), 5u) << "one cut sent again, then three tries of the other";
}

// --sse against the OpenAI-compatible protocol. The first answer's connection breaks after some
// text; it is sent again. The follow-up is told to wait ten minutes: the run fails at once, and
// the host hears why.
TEST(StreamFaults, SseRunRetriesABrokenAnswerAndRefusesATenMinuteWait) {
  Place place;
  const json script = json::array({
      {{"text", "Half of it"}, {"cut_after_events", 2}},
      {{"blocks", {tool_use("r1", "read_file", {{"path", "a.txt"}})}}},
      ten_minutes(),
  });
  ASSERT_EQ(place.prepare("openai_compat", script), "");
  const runs::Ended r = runs::run_sse(place.run_place(), {"-p", "go", "--no-self-check", "--sse"}, "deny");
  ASSERT_TRUE(r.in_time) << "did not end" << runs::shown(r);
  EXPECT_EQ(r.code, 1) << runs::shown(r);
  std::vector<std::string> warnings;
  for (const auto& [name, data] : r.frames) {
    if (name == "warning") warnings.push_back(data.value("kind", ""));
    EXPECT_FALSE(name == "done" && data.value("reason", "") == "end_turn") << "no answer ended" << runs::shown(r);
  }
  EXPECT_EQ(warnings, std::vector<std::string>{"stream_cut_retry"}) << runs::shown(r);
  ASSERT_TRUE(r.final_frame) << runs::shown(r);
  EXPECT_EQ(r.frames.back().first, "error");
  EXPECT_EQ(r.frames.back().second.value("message", ""), std::string("provider error: ") + kTenMinutes)
      << runs::shown(r);
  EXPECT_EQ(place.server.requests().size(), 3u);
}

// The line REPL against the Anthropic protocol: a connection closed between two blocks (the text
// block whole, the answer not) is sent again; a ten-minute wait fails the next prompt at once.
TEST(StreamFaults, ReplRetriesAnAnswerCutBetweenBlocksAndRefusesATenMinuteWait) {
  Place place;
  const json script = json::array({
      {{"match", "one"}, {"text", "A first try."}, {"end_after_events", 5}},
      {{"match", "one"}, {"text", "The whole of one."}},
      ten_minutes("two"),
  });
  ASSERT_EQ(place.prepare("anthropic", script), "");
  const runs::Ended r = runs::run_repl(place.run_place(), {"--no-self-check"}, "one\ntwo\n");
  ASSERT_TRUE(r.in_time) << "did not end" << runs::shown(r);
  EXPECT_EQ(r.code, 1) << "a prompt failed" << runs::shown(r);
  EXPECT_NE(r.err.find(std::string("\n") + kCutNotice), std::string::npos) << runs::shown(r);
  EXPECT_NE(r.out.find("A first try.\n\nThe whole of one."), std::string::npos) << runs::shown(r);
  EXPECT_NE(r.err.find("[done: EndTurn]"), std::string::npos) << runs::shown(r);
  EXPECT_NE(r.err.find(std::string("[error] provider error: ") + kTenMinutes), std::string::npos) << runs::shown(r);
  EXPECT_EQ(place.server.requests().size(), 3u);
}

// The full-screen UI: the part of a cut answer stays on the screen with the notice that it was
// dropped, and the whole answer follows; a ten-minute wait is refused at once.
class StreamFaultsTui : public testing::PtyApp {};

TEST_F(StreamFaultsTui, ACutAnswerIsShownAsCutAndATenMinuteWaitIsRefused) {
  write_config();
  script(json::array({{{"match", "go"}, {"text", "Partial words"}, {"end_after_events", 2}},
                      {{"match", "go"}, {"text", "The complete answer."}},
                      ten_minutes("wait")}));
  auto t = started();
  ASSERT_FALSE(HasFailure());
  type(*t, "go");
  type(*t, "\r");
  ASSERT_TRUE(t->wait_for("The complete answer.", kWait)) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "Partial words")) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "The answer was cut off before its end")) << t->screen_text();
  ASSERT_TRUE(wait_idle(*t)) << t->screen_text();
  type(*t, "wait");
  type(*t, "\r");
  ASSERT_TRUE(t->wait_for("retry-after 600s", kWait)) << t->screen_text();
  ASSERT_TRUE(wait_idle(*t)) << t->screen_text();
  EXPECT_EQ(requests().size(), 3u);
  quit(*t);
}

}  // namespace
}  // namespace tevra::cli::stream_faults
