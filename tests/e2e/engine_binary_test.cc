// The engine as a user meets it through the real executable: resumed conversations, turn ends,
// start-up model discovery, the diagnostics and index commands, against the scripted model
// service with HOME and TEVRA_HOME in a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/binary_fixture.h"
#include "core/agent/background/background_agents.h"
#include "core/base/strings.h"
#include "core/base/time.h"
#include "core/base/utf8.h"
#include "core/session/record.h"
#include "core/session/writer.h"
#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/support/testing/json_lines.h"
#include "tests/support/testing/pavix_run.h"
#include "tests/support/testing/testing.h"

#ifndef PAVIX_BIN
#error "PAVIX_BIN must name the pavix executable"
#endif

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class EngineBinary : public BinaryFixture {
 protected:
  EngineBinary() : BinaryFixture("pavix-engine") {}

  // A default profile on the scripted service; `profile_extra` goes into the profile's table,
  // `extra` after the discovery table.
  void config(const std::string& always_on = "[]", const std::string& profile_extra = "",
              const std::string& extra = "") {
    write_config("always_on = " + always_on + "\n" + extra, profile_extra);
  }

  testing::PavixRun run(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
    testing::PavixRunOptions o;
    o.bin = PAVIX_BIN;
    o.cwd = work_;
    o.home = home_;
    o.env = env_;
    o.input = std::move(input);
    o.limit = 60s;
    return testing::run_pavix(o, args);
  }

  // The session id a headless run named on standard error ("session: <path>").
  static std::string session_id_of(const std::string& err) {
    const std::string mark = "session: ";
    const std::size_t at = err.find(mark);
    if (at == std::string::npos) return {};
    const fs::path path = err.substr(at + mark.size(), err.find('\n', at) - at - mark.size());
    return path.stem().string();
  }

  // The records of the only session log of the working folder.
  std::vector<json> log_records() {
    std::vector<json> out;
    const fs::path sessions = home_ / ".pavix" / "sessions";
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(sessions, ec)) {
      if (e.path().extension() == ".jsonl") {
        auto lines = testing::read_json_lines(e.path());
        out.insert(out.end(), lines.begin(), lines.end());
      }
    }
    return out;
  }

  // git in the working folder, with a fixed author.
  void git(std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-c", "user.name=T", "-c", "user.email=t@example.invalid"});
    platform::SpawnOptions o;
    o.argv = args;
    o.cwd = work_;
    auto child = platform::Child::spawn(o);
    ASSERT_TRUE(child.has_value());
    auto status = child->wait(std::chrono::seconds(30));
    ASSERT_TRUE(status && status->success()) << args[5];
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> env_;
};

// The message the chat protocol sends for the result of `call_id`, or null.
json tool_message(const json& request, std::string_view call_id) {
  for (const auto& m : request["body"]["messages"]) {
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == call_id) return m;
  }
  return nullptr;
}

// ---- resumed conversations ------------------------------------------------------------------

// A turn that fails after its tool ran leaves the result in the log, followed there by the next
// prompt. Every later resume of that log must show the model that very result.
TEST_F(EngineBinary, AResumedSessionShowsTheModelTheRecordedToolResults) {
  config(R"(["run_bash"])");
  script(json::array({fake_model::tool_call_answer("c1", "run_bash", {{"command", "echo recorded-output-42"}}),
                      json{{"status", 400}, {"body", {{"error", {{"message", "refused by the service"}}}}}},
                      json{{"text", "seen it"}, {"repeat", true}}}));
  const auto first = run({"-p", "run the command", "--yolo"});
  ASSERT_FALSE(first.timed_out);
  EXPECT_EQ(first.code, 1) << first.err;
  const std::string id = session_id_of(first.err);
  ASSERT_FALSE(id.empty()) << first.err;

  for (const char* prompt : {"what did it print?", "and once more?"}) {
    SCOPED_TRACE(prompt);
    const auto resumed = run({"-p", prompt, "--yolo", "--session", id});
    ASSERT_FALSE(resumed.timed_out);
    EXPECT_EQ(resumed.code, 0) << resumed.err;
    const json last = server_.requests().back();
    const json result = tool_message(last, "c1");
    ASSERT_TRUE(result.is_object()) << "no result for c1";
    EXPECT_NE(result["content"].get<std::string>().find("recorded-output-42"), std::string::npos) << result.dump();
    EXPECT_EQ(last["body"].dump().find("no tool_result recorded"), std::string::npos) << "a synthetic result was sent";
    EXPECT_NE(last["body"].dump().find(prompt), std::string::npos);
  }
  EXPECT_EQ(server_.requests().size(), 4u);
}

// ---- the end of a turn ------------------------------------------------------------------------

// A final answer the check refuses is refused every time; after the third refusal in a row the
// task ends as failed, and nothing of the refused input is reported as the answer.
TEST_F(EngineBinary, RepeatedlyRefusedFinalAnswersEndTheTaskAsFailed) {
  config(R"(["final_answer"])");
  const json invalid = {{"status", "complete"}, {"artifacts", "not-a-list"}};
  script(json::array({fake_model::tool_call_answer("f1", "final_answer", invalid),
                      fake_model::tool_call_answer("f2", "final_answer", invalid),
                      fake_model::tool_call_answer("f3", "final_answer", invalid),
                      json{{"text", "should not be asked"}, {"repeat", true}}}));
  const auto r = run({"-p", "finish up", "--final-answer-tool"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("final_answer was refused 3 times in a row"), std::string::npos) << r.err;
  // The failure names its kind once: the refusal's own "tool error: " is not repeated inside it.
  EXPECT_NE(r.err.find("tool error: final_answer was refused 3 times in a row; the task ends unfinished: invalid "
                       "final_answer input"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("tool error: tool error"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("unfinished: tool error"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("not-a-list"), std::string::npos) << r.out;
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const char* id : {"f1", "f2"}) {
    const json result = tool_message(requests[std::string(id) == "f1" ? 1 : 2], id);
    ASSERT_TRUE(result.is_object()) << id;
    EXPECT_NE(result["content"].get<std::string>().find("invalid final_answer input"), std::string::npos)
        << result.dump();
  }
  // The third refusal is recorded too, so a resumed session pairs every call with its result.
  std::size_t results = 0;
  for (const auto& rec : log_records()) {
    if (rec.value("type", "") == "tool_result" && rec.value("id", "") == "f3") {
      ++results;
      EXPECT_TRUE(rec.value("is_error", false));
    }
  }
  EXPECT_EQ(results, 1u);
}

// A prompt of blanks only asks nothing: refused like the empty prompt, and nothing is sent in the
// line mode either.
TEST_F(EngineBinary, APromptOfBlanksIsRefusedEverywhere) {
  config();
  script(json::array({json{{"text", "answered"}, {"repeat", true}}}));
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
  };
  const std::vector<Case> headless = {
      {{"-p", " \t "}, std::nullopt},
      {{"-p", "-"}, std::string("\n  \n\t\n")},
  };
  for (const auto& c : headless) {
    const auto r = run(c.args, c.input);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.err, "pavix: empty prompt\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(server_.requests().empty());

  const auto repl = run({}, std::string("   \n\t\nhello\n/exit\n"));
  EXPECT_EQ(repl.code, 0) << repl.err;
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u) << repl.err;
  EXPECT_NE(requests[0]["body"]["messages"].back().dump().find("hello"), std::string::npos);
}

// ---- hooks -------------------------------------------------------------------------------------

// Every frame of `event` in an SSE output, as JSON.
std::vector<json> sse_frames(const std::string& out, const std::string& event) {
  std::vector<json> frames;
  const std::string head = "event: " + event + "\ndata: ";
  for (std::size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
    const std::size_t start = at + head.size();
    frames.push_back(json::parse(out.substr(start, out.find('\n', start) - start)));
  }
  return frames;
}

json command_hook(const std::string& command) {
  return json::array({{{"hooks", json::array({{{"type", "command"}, {"command", command}}})}}});
}

// A hook's message is shown only when it says something.
TEST_F(EngineBinary, AHookMessageOfBlanksIsNotShown) {
  config();
  script(json::array({json{{"text", "fine"}}}));
  json hooks = {{"UserPromptSubmit", command_hook(R"(printf '{"systemMessage":"   "}')")}};
  hooks["UserPromptSubmit"].push_back(command_hook(R"(printf '{"systemMessage":"heads up"}')")[0]);
  testing::write_file(home_ / "settings.json", json{{"hooks", hooks}}.dump());
  const auto r = run({"-p", "hi", "--sse"}, std::string());
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 0) << r.err;
  std::vector<std::string> messages;
  for (const auto& w : sse_frames(r.out, "warning")) {
    if (w.value("kind", "") == "hook_message") messages.push_back(w["message"]);
  }
  EXPECT_EQ(messages, std::vector<std::string>{"heads up"}) << r.out;
}

// The memory files loaded at the start are announced to the InstructionsLoaded hooks with their
// scope's name.
TEST_F(EngineBinary, InstructionsLoadedNamesTheMemoryScope) {
  config();
  script(json::array({json{{"text", "fine"}}}));
  testing::write_file(work_ / "AGENTS.md", "Be brief.\n");
  const fs::path seen = root_ / "instructions.json";
  testing::write_file(home_ / "settings.json",
                      json{{"hooks", {{"InstructionsLoaded", command_hook("cat > '" + seen.string() + "'")}}}}.dump());
  const auto r = run({"-p", "hi"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 0) << r.err;
  std::string text;
  for (int i = 0; i < 100 && text.find("memory_type") == std::string::npos; ++i) {
    text = fs::exists(seen) ? testing::read_file(seen) : "";
    if (text.find("memory_type") == std::string::npos) std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(text.find("memory_type"), std::string::npos) << "no InstructionsLoaded input: " << text;
  const json input = json::parse(text);
  EXPECT_EQ(input["memory_type"], "Project");
  EXPECT_EQ(input["load_reason"], "session_start");
  EXPECT_EQ(input["file_path"], (work_ / "AGENTS.md").string());
}

// ---- model discovery ---------------------------------------------------------------------------

// A profile on the model router: the first start asks the router which models it serves before
// going on and keeps the answer in the capability cache; from then on the router's context window
// applies, and `select-model` knows the router's models by their bare names.
TEST_F(EngineBinary, StartUpDiscoversTheRoutersModels) {
  // The router's host is reached through a proxy that the scripted service stands in for.
  const std::string router = "http://api.pavix-router.test/models/v1/chat/completions";
  env_ = {{"http_proxy", server_.base_url()}, {"HTTP_PROXY", std::nullopt}, {"no_proxy", std::nullopt},
          {"NO_PROXY", std::nullopt},         {"all_proxy", std::nullopt},  {"ALL_PROXY", std::nullopt}};
  testing::write_file(home_ / ".pavix/config.toml",
                      "default = \"r\"\n\n[profiles.r]\nprovider = \"openai_compat\"\nmodel = \"pavix-router/fast\"\n"
                      "api_key = \"router-key\"\nauth_mode = \"bearer_token\"\nbase_url = \"" +
                          router + "\"\n");
  ASSERT_TRUE(
      server_
          .set_script_json({{"answers", json::array({json{{"text", "routed"}, {"repeat", true}}})},
                            {"models", json::array({{{"id", "fast"}, {"context_window", 100000}, {"default", true}},
                                                    {{"id", "big"}, {"context_window", 400000}}})}})
          .has_value());
  const auto first = run({"-p", "hello"});
  ASSERT_FALSE(first.timed_out);
  EXPECT_EQ(first.code, 0) << first.err;
  const auto requests = server_.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_TRUE(requests[0]["path"].get<std::string>().ends_with("/models/v1/models")) << requests[0]["path"];
  EXPECT_EQ(requests[0]["headers"].value("authorization", ""), "Bearer router-key");
  EXPECT_EQ(requests[1]["method"], "POST") << "the chat request comes after the listing";
  const auto cache = json::parse(testing::read_file(home_ / "model_capabilities.json"));
  ASSERT_EQ(cache["entries"].size(), 2u) << cache.dump();
  EXPECT_EQ(cache["entries"][0]["base_url"], router);
  EXPECT_EQ(cache["entries"][0]["model_id"], "fast");
  EXPECT_EQ(cache["entries"][0]["context_window_tokens"], 100000);

  // The next start takes the router's context window for its model.
  const auto doctor = run({}, std::string("/doctor\n"));
  EXPECT_EQ(doctor.code, 0) << doctor.err;
  EXPECT_NE(doctor.err.find("  context window:       100000 tokens\n"), std::string::npos) << doctor.err;

  // A bare router model name is now known to select-model; it is reached with the product
  // sign-in only, and there is none: the choice is refused with the reason, so the profile that
  // signs in with its own key keeps starting.
  const std::string before = testing::read_file(home_ / ".pavix/config.toml");
  const auto selected = run({"select-model", "big"});
  EXPECT_EQ(selected.code, 1) << selected.err << selected.out;
  EXPECT_EQ(selected.out, "");
  EXPECT_EQ(
      selected.err,
      "error: `pavix-router/big` not selected: model `pavix-router/big` has no Ostrel Pavix credential. Sign in to Ostrel Pavix first (start `pavix` in a terminal: its first screen signs you in), or describe your own model service as a profile in `~/.pavix/config.toml` (see \"Pointing pavix at a model service\" in the README), or run `pavix select-model` to pick another model. To use it with an API key "
      "instead, pass --base-url and --apikey.\n");
  EXPECT_EQ(testing::read_file(home_ / ".pavix/config.toml"), before);
  const auto still = run({"-p", "still there?"});
  EXPECT_EQ(still.code, 0) << still.err;
  EXPECT_EQ(still.out, "routed\n");
  // With a key on the command line the router model is selected as a custom model of its own.
  const auto keyed = run({"select-model", "pavix-router/big", "--base-url", router, "--apikey", "router-key"});
  EXPECT_EQ(keyed.code, 0) << keyed.err << keyed.out;
  EXPECT_NE(testing::read_file(home_ / ".pavix/config.toml").find("pavix-router/big"), std::string::npos);
}

// ---- rewind ---------------------------------------------------------------------------------------

// A rewind of files and conversation to the first turn's checkpoint puts both back to before that
// turn: its file and the later turn's go, and so does its conversation (the log is cut where the
// turn began). The next turn is turn 0 again, in its records and its checkpoint.
TEST_F(EngineBinary, TurnsAreNumberedFromTheRewoundConversation) {
  config(R"(["write_file"])");
  const auto write = [](const std::string& file) {
    return fake_model::tool_call_answer("w_" + file, "write_file", {{"path", file}, {"content", "x\n"}});
  };
  script(json::array(
      {write("a.txt"), json{{"text", "one"}}, write("b.txt"), json{{"text", "two"}}, json{{"text", "three"}}}));
  const auto r = run({"--yolo"}, std::string("first prompt\nsecond prompt\n/rewind\n2b\nthird prompt\n/exit\n"));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("rewind both to cp-"), std::string::npos) << r.err;
  // Both turns' lines stay printed: a line under them says they no longer stand.
  EXPECT_NE(r.err.find("[rewound] that checkpoint's turn and those after it, printed above, are no longer part "
                       "of the conversation"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(work_ / "a.txt"));
  EXPECT_FALSE(fs::exists(work_ / "b.txt")) << "the later turn's file goes with it";
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 5u);
  const std::string last = requests.back()["body"].dump();
  EXPECT_EQ(last.find("first prompt"), std::string::npos) << "the chosen turn is gone";
  EXPECT_EQ(last.find("second prompt"), std::string::npos) << "the later turn is gone";
  std::vector<std::uint64_t> turns;
  for (const auto& rec : log_records()) {
    if (rec.value("type", "") == "turn_request") turns.push_back(rec["turn_index"].get<std::uint64_t>());
  }
  // The log was cut where the first turn began: the third prompt's request is turn 0.
  EXPECT_EQ(turns, (std::vector<std::uint64_t>{0})) << r.err;
}

// A rewind to the last turn's own checkpoint takes no turn away: nothing printed is disowned.
// Nor is anything after a rewind of the files alone, which keeps the conversation.
TEST_F(EngineBinary, ARewindThatTakesNoTurnAwaySaysNoneWent) {
  config(R"(["write_file"])");
  for (const char* pick : {"1c", "2w"}) {
    SCOPED_TRACE(pick);
    std::error_code ec;
    fs::remove(work_ / "a.txt", ec);
    fs::remove(work_ / "b.txt", ec);
    script(json::array({fake_model::tool_call_answer("w1", "write_file", {{"path", "a.txt"}, {"content", "x\n"}}),
                        json{{"text", "one"}},
                        fake_model::tool_call_answer("w2", "write_file", {{"path", "b.txt"}, {"content", "y\n"}}),
                        json{{"text", "two"}}}));
    const auto r = run({"--yolo"}, std::string("first prompt\nsecond prompt\n/rewind\n") + pick + "\n/exit\n");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(" to cp-"), std::string::npos) << "the rewind went through: " << r.err;
    EXPECT_EQ(r.err.find("[rewound]"), std::string::npos) << r.err;
  }
}

// ---- diagnostics -------------------------------------------------------------------------------

std::string doctor_line(const std::string& err, const std::string& label) {
  const std::size_t at = err.rfind("  " + label + ":");
  if (at == std::string::npos) return "<no " + label + " line>";
  return err.substr(at, err.find('\n', at) - at);
}

// /doctor reports the running session's own values.
TEST_F(EngineBinary, DoctorShowsTheLiveValues) {
  config("[]",
         "max_tokens = 3000\ncontext_window_tokens = 100000\ncontext_compact_soft_threshold_pct = 70\n"
         "context_compact_hard_threshold_pct = 90\n",
         "\n[index]\nbudget_tokens = 2500\n\n[sandbox]\nmode = \"workspace-write\"\nwritable_roots = [\"/tmp/a\"]\n");
  testing::write_file(home_ / "settings.json", R"J({"permissions":{"allow":["Bash(git status)"]}})J");
  const auto r = run({"--sandbox", "read-only", "--writable-root", "/tmp/b"},
                     std::string("/doctor\n/index off\n/doctor\n"));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 0) << r.err;
  const std::vector<std::pair<std::string, std::string>> want = {
      {"sandbox mode", "  sandbox mode:         read-only"},
      {"writable roots", "  writable roots:       2"},
      {"permission rules", "  permission rules:     loaded"},
      {"session-end update", "  session-end update:   enabled"},
      {"budget tokens", "  budget tokens:        2500"},
      {"live skeleton", "  live skeleton:        none"},
      {"max output tokens", "  max output tokens:    3000"},
      {"context window", "  context window:       100000 tokens"},
      {"compact thresholds", "  compact thresholds:   soft 70% / hard 90%"},
  };
  for (const auto& [label, line] : want) EXPECT_EQ(doctor_line(r.err, label), line) << r.err;
  // The first report shows skeleton injection as the configuration starts it; /index off turns
  // it off for the second.
  const std::size_t first = r.err.find("  live injection:       on");
  ASSERT_NE(first, std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  live injection:       off", first), std::string::npos) << r.err;
}

// ---- the code index ----------------------------------------------------------------------------

// `/index sync` starts the sync beside the loop and reports how it ended; with the index engine
// this program ships, it ends refused as disabled.
TEST_F(EngineBinary, IndexSyncRunsAndReportsItsEnd) {
  config();
  // The answer after the sync is held back a while, so the sync's report comes first.
  script(json::array({json{{"text", "later"}, {"stall_before_headers_ms", 1500}}}));
  const auto r = run({}, std::string("/index sync\nhello\n/exit\n"));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 0) << r.err;
  const std::size_t started = r.err.find("Code index sync started.");
  ASSERT_NE(started, std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Code index sync failed: index disabled (feature off or config disabled).", started),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Code index sync failed: no code index."), std::string::npos) << r.err;
}

// A HEAD that moved between two prompts (a commit) starts the background re-sync, which logs how
// it failed with this program's engine.
TEST_F(EngineBinary, AMovedHeadStartsTheIndexResync) {
  env_ = {{"GIT_CONFIG_NOSYSTEM", "1"}};
  git({"init", "-q", "-b", "main"});
  git({"commit", "-q", "--allow-empty", "-m", "first"});
  config(R"(["run_bash"])");
  script(json::array(
      {fake_model::tool_call_answer(
           "c1", "run_bash",
           {{"command", "git -c user.name=T -c user.email=t@example.invalid commit -q --allow-empty -m moved"}}),
       json{{"text", "committed"}}, json{{"text", "second"}}}));
  const auto r = run({"--yolo"}, std::string("commit something\nand now\n/exit\n"));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string log = testing::read_file(home_ / ".pavix" / "debug.log");
  EXPECT_NE(log.find("background code index re-sync failed: index disabled (feature off or config disabled)"),
            std::string::npos)
      << log;
}

// ---- refused requests -------------------------------------------------------------------------

// A request the service refuses is logged with the head of the body that was sent, by either kind
// of client, after the refusal text has reached the user.
TEST_F(EngineBinary, ARefusedRequestIsLoggedWithTheBodySent) {
  script(json::array(
      {json{{"status", 400}, {"body", {{"error", {{"message", "refused by the service"}}}}}, {"repeat", true}}}));
  for (const std::string provider : {"openai_compat", "anthropic"}) {
    SCOPED_TRACE(provider);
    const std::string url = provider == "anthropic" ? server_.base_url() : server_.base_url() + "/v1/chat/completions";
    testing::write_file(home_ / ".pavix" / "config.toml",
                        "default = \"fake\"\n\n[profiles.fake]\nprovider = \"" + provider +
                            "\"\nmodel = \"fake-model\"\napi_key = \"test-key\"\nbase_url = \"" + url + "\"\n");
    std::filesystem::remove(home_ / ".pavix" / "debug.log");
    const auto r = run({"-p", "hi", "--no-session"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("refused by the service"), std::string::npos) << r.err;
    const std::string log = testing::read_file(home_ / ".pavix" / "debug.log");
    const std::size_t at = log.find("request failed url=");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    // The body's head (the Anthropic client writes the model first, the other sorts its keys),
    // cut where the preview ends, then the service's answer.
    const std::string head = provider == "anthropic" ? "{\"model\":\"fake-model\"" : "{\"max_tokens\":";
    EXPECT_NE(line.find("status=400 request_body=\"" + head), std::string::npos) << line;
    EXPECT_NE(line.find(" bytes shown]\" response_body="), std::string::npos) << line;
    EXPECT_NE(line.find("refused by the service"), std::string::npos) << line;
  }
}

// ---- reads cut to fit the window ----------------------------------------------------------------

// A read whose result had to be cut to fit the context window was not seen whole: reading it again
// returns the content, not the acknowledgement that the file is unchanged since the last read.
TEST_F(EngineBinary, AReadCutToFitIsReadAgainInFull) {
  config(R"(["read_file"])",
         "max_tokens = 1000\ncontext_window_tokens = 24000\ncontext_compact_soft_threshold_pct = 100\n"
         "context_compact_hard_threshold_pct = 100\n");
  std::string big;
  for (int i = 0; i < 900; ++i) big += "line-" + std::to_string(10000 + i) + " " + std::string(50, 'x') + "\n";
  testing::write_file(work_ / "big.txt", big);
  script(
      json::array({json{{"match", "read it"},
                        {"blocks", fake_model::tool_call_answer("r1", "read_file", {{"path", "big.txt"}})["blocks"]}},
                   json{{"match", "line-10000"},
                        {"blocks", fake_model::tool_call_answer("r2", "read_file", {{"path", "big.txt"}})["blocks"]}},
                   json{{"text", "done"}, {"repeat", true}}}));
  const auto r = run({"-p", "read it", "--yolo"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 0) << r.err;
  json first;
  json second;
  for (const auto& request : server_.requests()) {
    if (json m = tool_message(request, "r1"); !m.is_null()) first = m;
    if (json m = tool_message(request, "r2"); !m.is_null()) second = m;
  }
  ASSERT_FALSE(first.is_null()) << r.err;
  const std::string first_text = first["content"].dump();
  EXPECT_LT(first_text.size(), big.size()) << "the first read was cut to fit";
  EXPECT_NE(first_text.find("line-10000"), std::string::npos) << first_text.substr(0, 500);
  ASSERT_FALSE(second.is_null()) << r.err;
  const std::string text = second["content"].dump();
  EXPECT_EQ(text.find("unchanged since last read"), std::string::npos) << text.substr(0, 500);
  EXPECT_NE(text.find("line-10000"), std::string::npos) << text.substr(0, 500);
}

// ---- the end-of-turn self-check ---------------------------------------------------------------

// Files the file tools wrote are the agent's own, whatever git makes of their names: quoted for a
// blank, octal-escaped for non-ASCII, or folded into a rename once staged. Only what the shell
// left behind is put to the model.
TEST_F(EngineBinary, TheSelfCheckListsOnlyChangesNoFileToolMade) {
  env_ = {{"GIT_CONFIG_NOSYSTEM", "1"}};
  testing::write_file(work_ / "old.txt", "kept content\n");
  git({"init", "-q", "-b", "main"});
  git({"add", "old.txt"});
  git({"commit", "-q", "-m", "first"});
  config(R"(["run_bash", "write_file"])");
  auto write = [](const char* id, const char* path, const char* text) {
    return json{
        {"type", "tool_use"}, {"id", id}, {"name", "write_file"}, {"input", {{"path", path}, {"content", text}}}};
  };
  script(json::array(
      {json{{"blocks", json::array({write("w1", "a b.txt", "one\n"), write("w2", "中文.txt", "two\n"),
                                    write("w3", "new.txt", "kept content\n")})}},
       fake_model::tool_call_answer("b1", "run_bash", {{"command", "rm old.txt && git add -A && echo x > stray.log"}}),
       json{{"text", "all done"}, {"repeat", true}}}));
  const auto r = run({"-p", "make the files", "--yolo"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 0) << r.err;
  std::string check;
  for (const auto& request : server_.requests()) {
    for (const auto& m : request["body"]["messages"]) {
      if (m.value("role", "") != "user" || !m["content"].is_array()) continue;
      for (const auto& block : m["content"]) {
        const std::string text = block.value("text", "");
        if (text.find("git status") != std::string::npos) check = text;
      }
    }
  }
  ASSERT_FALSE(check.empty()) << "the stray file is put to the model";
  EXPECT_NE(check.find("stray.log"), std::string::npos) << check;
  for (const char* own : {"a b.txt", "\\344", "中文", "new.txt", "old.txt"})
    EXPECT_EQ(check.find(own), std::string::npos) << own << "\n" << check;
}

// A self-check the driver sends after the answer starts a drive of its own, logged as one.
TEST_F(EngineBinary, ANudgeIsLoggedAsADriveStart) {
  env_ = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"TEVRA_LOG", "warn,tevra::agent::drive=info"}};
  git({"init", "-q", "-b", "main"});
  config(R"(["run_bash"])");
  script(json::array({fake_model::tool_call_answer("b1", "run_bash", {{"command", "echo x > stray.log"}}),
                      json{{"text", "checked"}, {"repeat", true}}}));
  const auto r = run({"-p", "write it", "--yolo"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string log = testing::read_file(home_ / ".pavix" / "debug.log");
  std::vector<std::string> triggers;
  for (std::string_view line : base::split(log, "\n")) {
    if (line.find("drive start") == std::string_view::npos) continue;
    for (const char* t : {"user_input", "self_check"})
      if (line.find(t) != std::string_view::npos) triggers.emplace_back(t);
  }
  // The self-check may ask twice while the stray file stays; every nudge is a drive start.
  ASSERT_GE(triggers.size(), 2u) << log;
  EXPECT_EQ(triggers[0], "user_input") << log;
  for (std::size_t i = 1; i < triggers.size(); ++i) EXPECT_EQ(triggers[i], "self_check") << log;
}

// ---- the final answer --------------------------------------------------------------------------

// A valid final answer that the guard refuses (complete, with a todo item still open) is refused
// twice; the third time it is taken all the same, so the task ends with that answer: exit 0, the
// summary printed, a done event with it and no error event.
TEST_F(EngineBinary, AValidFinalAnswerIsTakenOnTheThirdRefusal) {
  config(R"(["final_answer"])");
  const json answer = {{"summary", "All parts are done."}, {"status", "complete"}};
  for (const bool sse : {false, true}) {
    SCOPED_TRACE(sse ? "sse" : "plain");
    server_.set_script(fake_model::Script{});
    script(json::array({fake_model::tool_call_answer("t1", "task_create",
                                                     {{"contents", json::array({"left open"})}, {"summary", "work"}}),
                        fake_model::tool_call_answer("f1", "final_answer", answer),
                        fake_model::tool_call_answer("f2", "final_answer", answer),
                        fake_model::tool_call_answer("f3", "final_answer", answer),
                        json{{"text", "should not be asked"}, {"repeat", true}}}));
    const std::size_t before = server_.requests().size();
    std::vector<std::string> args = {"-p", "finish up", "--final-answer-tool", "--yolo"};
    if (sse) args.push_back("--sse");
    const auto r = run(args);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("refused"), std::string::npos) << r.err;
    const auto requests = server_.requests();
    ASSERT_GE(requests.size() - before, 2u);
    ASSERT_EQ(requests.size() - before, 4u)
        << "no request after the answer was taken; the todo: " << tool_message(requests[before + 1], "t1").dump();
    // The first two refusals reached the model as the guard's text.
    for (std::size_t i = 0; i < 2; ++i) {
      const std::string id = i == 0 ? "f1" : "f2";
      const json result = tool_message(requests[before + 2 + i], id);
      ASSERT_TRUE(result.is_object()) << id;
      EXPECT_NE(result["content"].get<std::string>().find("left open"), std::string::npos) << result.dump();
    }
    if (!sse) {
      EXPECT_EQ(r.out, "All parts are done.\n");
      continue;
    }
    EXPECT_EQ(r.out.find("event: error"), std::string::npos) << r.out;
    const std::size_t done = r.out.rfind("event: done\ndata: ");
    ASSERT_NE(done, std::string::npos) << r.out;
    const json data = json::parse(r.out.substr(done + 18, r.out.find('\n', done + 18) - done - 18));
    EXPECT_NE(data.dump().find("All parts are done."), std::string::npos) << data.dump();
  }
}

// ---- tool search across a resume ---------------------------------------------------------------

// What tool_search activated stays activated when the session is resumed: the resumed run offers
// the tool its history says was activated, and the call runs. A compaction after the resume keeps
// it while the kept turns still reference it.
TEST_F(EngineBinary, AResumedSessionOffersTheToolsItActivated) {
  config("[]", "context_compact_keep_recent_turns = 1\n");
  testing::write_file(work_ / "notes.txt", "alpha\n");
  script(json::array(
      {json{{"match", "find tools"},
            {"blocks", fake_model::tool_call_answer("s1", "tool_search", {{"query", "select:read_file"}})["blocks"]}},
       json{{"match", "read notes"},
            {"blocks", fake_model::tool_call_answer("r1", "read_file", {{"path", "notes.txt"}})["blocks"]}},
       json{{"text", "ok"}, {"repeat", true}}}));
  const auto first = run({"--session", "sess-tools"}, std::string("hello\nfind tools\n/exit\n"));
  ASSERT_FALSE(first.timed_out);
  ASSERT_EQ(first.code, 0) << first.err;
  // The real log holds the activation as the text form of its reference.
  bool recorded = false;
  for (const auto& rec : log_records()) {
    if (rec.value("type", "") == "tool_result" && rec.value("id", "") == "s1") {
      recorded = rec.value("content", "").find("[tool_reference: read_file]") != std::string::npos;
    }
  }
  ASSERT_TRUE(recorded) << "no activation in the session log";

  const auto offered_for = [&](std::size_t from, std::string_view marker) -> std::optional<std::vector<std::string>> {
    const auto requests = server_.requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      const auto& messages = requests[i]["body"]["messages"];
      if (!messages.empty() && messages.back().dump().find(marker) != std::string::npos) {
        return fake_model::offered_tool_names(requests[i]);
      }
    }
    return std::nullopt;
  };
  const auto contains = [](const std::vector<std::string>& names, std::string_view n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };

  // A resumed line-mode session compacts first: the summarised turn ("hello") goes, the kept turn
  // keeps the activation, and the call after the compaction reads the file.
  std::size_t before = server_.requests().size();
  const auto compacted = run({"--session", "sess-tools"}, std::string("/compact\nread notes\n/exit\n"));
  ASSERT_FALSE(compacted.timed_out);
  EXPECT_EQ(compacted.code, 0) << compacted.err;
  EXPECT_NE(compacted.err.find("[compacted]"), std::string::npos) << compacted.err;
  auto names = offered_for(before, "read notes");
  ASSERT_TRUE(names.has_value());
  EXPECT_TRUE(contains(*names, "read_file"));
  json read = tool_message(server_.requests().back(), "r1");
  ASSERT_TRUE(read.is_object());
  EXPECT_NE(read["content"].get<std::string>().find("alpha"), std::string::npos) << read.dump();
  // A headless resume of the compacted session: offered from its first request, and the call
  // reads the file.
  before = server_.requests().size();
  const auto resumed = run({"-p", "read notes", "--session", "sess-tools"});
  ASSERT_FALSE(resumed.timed_out);
  EXPECT_EQ(resumed.code, 0) << resumed.err;
  names = offered_for(before, "read notes");
  ASSERT_TRUE(names.has_value());
  EXPECT_TRUE(contains(*names, "read_file"));
  read = tool_message(server_.requests().back(), "r1");
  ASSERT_TRUE(read.is_object());
  EXPECT_NE(read["content"].get<std::string>().find("alpha"), std::string::npos) << read.dump();
}

// ---- resume and rewind -------------------------------------------------------------------------

// /resume into another session starts with nothing seen of the files: the "files in context"
// reminder lists none of the session left, and an edit of a file read only there is refused.
TEST_F(EngineBinary, AResumedConversationHasSeenNoFiles) {
  config(R"(["read_file", "edit_file"])");
  testing::write_file(work_ / "notes.txt", "alpha\n");
  script(json::array(
      {json{{"match", "start other"}, {"text", "other started"}},
       json{{"match", "read it"},
            {"blocks", fake_model::tool_call_answer("r1", "read_file", {{"path", "notes.txt"}})["blocks"]}},
       json{{"match", "edit it"},
            {"blocks", fake_model::tool_call_answer(
                           "e1", "edit_file",
                           {{"path", "notes.txt"}, {"old_string", "alpha"}, {"new_string", "beta"}})["blocks"]}},
       json{{"text", "ok"}, {"repeat", true}}}));
  const auto other = run({"-p", "start other", "--session", "sess-other"});
  ASSERT_EQ(other.code, 0) << other.err;
  const std::size_t before = server_.requests().size();
  const auto r = run({"--yolo", "--session", "sess-here"},
                     std::string("read it\n/resume sess-other\nedit it\n/exit\n"));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(testing::read_file(work_ / "notes.txt"), "alpha\n");
  const auto requests = server_.requests();
  std::optional<json> after_read, editing, edited;
  for (std::size_t i = before; i < requests.size(); ++i) {
    if (tool_message(requests[i], "r1").is_object() && !after_read) after_read = requests[i];
    const auto& messages = requests[i]["body"]["messages"];
    if (!messages.empty() && messages.back().dump().find("edit it") != std::string::npos) editing = requests[i];
    if (tool_message(requests[i], "e1").is_object()) edited = requests[i];
  }
  ASSERT_TRUE(after_read && editing && edited) << r.err;
  // Before the swap the file was in context; after it, nothing is.
  EXPECT_NE(after_read->dump().find("## Files in context"), std::string::npos);
  const std::string swapped = editing->dump();
  EXPECT_EQ(swapped.find("## Files in context"), std::string::npos) << swapped;
  EXPECT_NE(swapped.find("start other"), std::string::npos) << "the resumed conversation";
  EXPECT_EQ(swapped.find("read it"), std::string::npos) << "the conversation left";
  const std::string refusal = tool_message(*edited, "e1")["content"].get<std::string>();
  EXPECT_NE(refusal.find("has not been read in this session"), std::string::npos) << refusal;
}

// A rewind acts on what the log plainly says: a torn line (here a rewind mark cut short, and
// closed by a line feed as an older writer left it, so that it sits inside the log) fails
// /rewind before anything changes, files and log alike. (A torn last line is cut off when the
// session is resumed: the session-files tests hold that.)
TEST_F(EngineBinary, ATornLineFailsTheRewindBeforeAnyChange) {
  config(R"(["write_file"])");
  const auto write = [](const std::string& file) {
    return fake_model::tool_call_answer("w_" + file, "write_file", {{"path", file}, {"content", "x\n"}});
  };
  script(json::array({write("a.txt"), json{{"text", "one"}}, write("b.txt"), json{{"text", "two"}},
                      json{{"text", "more"}, {"repeat", true}}}));
  const auto first = run({"--yolo", "--session", "sess-torn"}, std::string("first prompt\nsecond prompt\n/exit\n"));
  ASSERT_EQ(first.code, 0) << first.err;
  fs::path log;
  for (const auto& e : fs::recursive_directory_iterator(home_ / ".pavix" / "sessions")) {
    if (e.path().filename() == "sess-torn.jsonl") log = e.path();
  }
  ASSERT_FALSE(log.empty());
  const std::string mark = session::session_record_serialize_to_vec(
                               session::SessionRecord(
                                   session::rec::RewindMark{base::now(), "cp-x", session::RewindMode::kCode}))
                               .value();
  {
    std::ofstream out(log, std::ios::app | std::ios::binary);
    out << mark.substr(0, mark.size() / 2) << "\n";
  }
  const std::string before = testing::read_file(log);
  const auto r = run({"--yolo", "--session", "sess-torn"}, std::string("/rewind\n/exit\n"));
  ASSERT_FALSE(r.timed_out);
  // A run that met an error says so in its exit code.
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("rewind: tool error: list checkpoints: EOF while parsing"), std::string::npos) << r.err;
  // What the log held is untouched: no line cut, no rewind mark written (what follows the torn
  // line is the session's own record of the error).
  const std::string after = testing::read_file(log);
  EXPECT_TRUE(after.starts_with(before)) << after.substr(0, 200);
  EXPECT_EQ(after.find("\"type\":\"rewind_mark\"", before.size()), std::string::npos);
  EXPECT_TRUE(fs::exists(work_ / "a.txt"));
  EXPECT_TRUE(fs::exists(work_ / "b.txt"));
}

// ---- the headless road and background agents -----------------------------------------------------

// A supervised worker of a plain -p run: its question to the main agent is refused at once (no
// one can answer it), its bg_done ends it without another request, and the summary it handed in
// is what the main agent learns. While it runs, the reminder says how to load bg_cancel.
TEST_F(EngineBinary, APlainRunsWorkerIsRefusedItsQuestionAndReportsItsSummary) {
  config();
  // The reminder quotes 160 characters of a prompt: only the worker's own request ends with the
  // marker.
  const std::string task = "child task " + std::string(170, '.') + " WORKERTASK";
  script(json::array(
      {json{{"match", "WORKERTASK"},
            {"stall_before_headers_ms", 3000},
            {"blocks", fake_model::tool_call_answer("q1", "ask_parent",
                                                    {{"question", "which port?"}, {"audience", "parent"}})["blocks"]}},
       json{{"match", "nobody can reply"},
            {"blocks",
             fake_model::tool_call_answer("b1", "bg_done", {{"summary", "BGSUMMARY port 8080 chosen"}})["blocks"]}},
       json{{"match", "delegate it"},
            {"blocks", fake_model::tool_call_answer(
                           "d1", "dispatch", {{"prompt", task}, {"label", "w"}, {"mode", "supervised"}})["blocks"]}},
       json{{"text", "main ok"}, {"repeat", true}}}));
  env_.push_back({"TEVRA_ASK_PARENT_TIMEOUT_SECS", "3600"});
  const auto r = run({"-p", "delegate it", "--yolo"});
  ASSERT_FALSE(r.timed_out) << "the run waited for an answer nobody could give";
  EXPECT_EQ(r.code, 0) << r.err;
  const auto requests = server_.requests();
  std::vector<json> worker, main;
  for (const auto& req : requests) {
    const auto names = fake_model::offered_tool_names(req);
    (std::find(names.begin(), names.end(), "bg_done") != names.end() ? worker : main).push_back(req);
  }
  // The worker asked once, was refused at once, handed in its summary and made no more requests.
  ASSERT_EQ(worker.size(), 2u) << r.err;
  const json answer = tool_message(worker[1], "q1");
  ASSERT_TRUE(answer.is_object());
  EXPECT_NE(answer["content"].get<std::string>().find(std::string(agent::background::kParentQuestionsRefused)),
            std::string::npos)
      << answer.dump();
  // The main agent: its follow-up while the worker ran names how to load bg_cancel; its wake
  // turn carries the worker's summary.
  ASSERT_EQ(main.size(), 3u) << r.err;
  EXPECT_NE(main[1].dump().find(
                "bg_cancel is not loaded yet: load it first with tool_search(query=\\\"select:bg_cancel\\\")"),
            std::string::npos)
      << main[1].dump();
  EXPECT_NE(main[2].dump().find("BGSUMMARY port 8080 chosen"), std::string::npos) << main[2].dump();
  bool completed = false;
  for (const auto& rec : log_records()) {
    if (rec.value("type", "") == "background_completed") {
      completed = true;
      EXPECT_EQ(rec.value("summary", ""), "BGSUMMARY port 8080 chosen") << rec.dump();
    }
  }
  EXPECT_TRUE(completed);
}

// A plain -p answer cut at the output limit: exit 1, the text ends its line and standard error
// says why, in one line.
TEST_F(EngineBinary, AnAnswerCutAtTheOutputLimitSaysWhy) {
  config();
  script(json::array({json{{"text", "partial answer"}, {"stop_reason", "max_tokens"}, {"repeat", true}}}));
  const auto r = run({"-p", "write a lot"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_TRUE(r.out.starts_with("partial answer")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
  EXPECT_NE(r.err.find("\npavix: the answer stopped at the model's output limit (max_tokens) and may be incomplete\n"),
            std::string::npos)
      << r.err;
}

// A background agent's request refused in a plain run fails the run, and the output still ends
// its line.
TEST_F(EngineBinary, ARefusedBackgroundRequestStillEndsTheOutputLine) {
  config(R"(["run_bash"])");
  const std::string task = "child task " + std::string(170, '.') + " WRITER";
  script(json::array(
      {json{{"match", "WRITER"},
            {"blocks", fake_model::tool_call_answer("w1", "run_bash", {{"command", "touch f.txt"}})["blocks"]}},
       json{{"match", "delegate it"},
            {"blocks", fake_model::tool_call_answer("d1", "dispatch", {{"prompt", task}, {"label", "w"}})["blocks"]}},
       json{{"text", "no newline here"}, {"repeat", true}}}));
  // The main agent may dispatch; nobody may run a command that changes files.
  testing::write_file(home_ / "settings.json", R"J({"permissions":{"allow":["dispatch"]}})J");
  const auto r = run({"-p", "delegate it"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("requires permission"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.ends_with("no newline here\n")) << r.out << r.err;
  EXPECT_FALSE(fs::exists(work_ / "f.txt"));
}

// A plain run whose two outputs reach one terminal: the line on the background command its end
// stops, and a thinking block that follows answer text, each start a line of their own.
TEST_F(EngineBinary, APlainRunsLinesOnOneTerminalStartLinesOfTheirOwn) {
  config(R"(["run_bash"])");
  script(
      json::array({json{{"match", "serve"},
                        {"blocks", fake_model::tool_call_answer(
                                       "b1", "run_bash", {{"command", "sleep 30"}, {"background", true}})["blocks"]}},
                   json{{"blocks", json::array({{{"type", "text"}, {"text", "the server runs"}},
                                                {{"type", "thinking"}, {"thinking", "after the text"}}})},
                        {"repeat", true}}}));
  // Both outputs into one file, as on a terminal.
  testing::PavixRunOptions o;
  o.bin = "/bin/sh";
  o.cwd = work_;
  o.home = home_;
  o.limit = 60s;
  const auto r = testing::run_pavix(o, {"-c", "exec 2>&1; exec \"$0\" \"$@\"", PAVIX_BIN, "-p", "serve", "--yolo"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("the server runs\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n[thinking]\nafter the text\n[/thinking]\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nStopped background command "), std::string::npos) << r.out;
}

// edit_file's refusal of an unread file names the read tool the model has.
TEST_F(EngineBinary, TheNotReadErrorNamesTheReadToolOffered) {
  testing::write_file(work_ / "notes.txt", "alpha\n");
  struct Case {
    std::string always_on;
    std::string call;
    std::string absent;
  };
  const std::vector<Case> cases = {
      {R"(["edit_file", "read_files"])", "Call read_files(files=[{\"path\": \"notes.txt\"}]) first", "read_file("},
      {R"(["edit_file", "read_file"])", "Call read_file(path=\"notes.txt\") first", "read_files("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.always_on);
    config(c.always_on);
    server_.set_script(fake_model::Script{});
    script(json::array({fake_model::tool_call_answer(
                            "e1", "edit_file", {{"path", "notes.txt"}, {"old_string", "alpha"}, {"new_string", "b"}}),
                        json{{"text", "ok"}, {"repeat", true}}}));
    const auto r = run({"-p", "edit", "--yolo"});
    EXPECT_EQ(r.code, 0) << r.err;
    const json result = tool_message(server_.requests().back(), "e1");
    ASSERT_TRUE(result.is_object());
    const std::string text = result["content"].get<std::string>();
    EXPECT_NE(text.find(c.call), std::string::npos) << text;
    EXPECT_EQ(text.find(c.absent), std::string::npos) << text;
  }
  EXPECT_EQ(testing::read_file(work_ / "notes.txt"), "alpha\n");
}

// ---- start-up ----------------------------------------------------------------------------------

// A profile whose key is to come from an unset variable says so, naming the variable.
TEST_F(EngineBinary, AMissingApiKeyNamesItsVariable) {
  for (const char* provider : {"openai_compat", "anthropic"}) {
    SCOPED_TRACE(provider);
    testing::write_file(home_ / ".pavix/config.toml",
                        std::string("default = \"k\"\n\n[profiles.k]\nprovider = \"") + provider +
                            "\"\nmodel = \"keyed-model\"\napi_key_env = \"PAVIX_TEST_UNSET_KEY\"\nbase_url = \"" +
                            server_.base_url() + "/v1/chat/completions\"\n");
    env_ = {{"PAVIX_TEST_UNSET_KEY", std::nullopt}};
    const auto r = run({"-p", "hello"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("model `keyed-model` has no API key: the environment variable `PAVIX_TEST_UNSET_KEY` is not "
                         "set or is empty."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("not available in this binary"), std::string::npos) << r.err;
    env_ = {{"PAVIX_TEST_UNSET_KEY", "from-env"}};
    script(json::array({json{{"text", "keyed"}}}));
    const auto keyed = run({"-p", "hello"});
    EXPECT_EQ(keyed.code, 0) << keyed.err;
  }
  EXPECT_TRUE(server_.requests().size() >= 1u);
}

// A settings folder that is a plain file stops start-up with the I/O error; nothing is asked.
TEST_F(EngineBinary, ASettingsFolderThatIsAFileStopsStartUp) {
  fs::remove_all(home_ / ".pavix");
  testing::write_file(home_ / ".pavix", "not a folder");
  const auto r = run({"-p", "hello"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("config io at " + (home_ / ".pavix/config.toml").string() + ": Not a directory (os error 20)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(testing::read_file(home_ / ".pavix"), "not a folder");
  EXPECT_TRUE(server_.requests().empty());
}

// A /clear whose new log cannot be made keeps the session, says so once in debug.log, and marks the
// log with a `cleared` record.
TEST_F(EngineBinary, AFailedClearIsLoggedOnce) {
  config();
  script(json::array({json{{"text", "fine"}, {"repeat", true}}}));
  const fs::path project = home_ / ".pavix" / "sessions" / session::session_cwd_hash(work_.string());
  // The prompt's hook puts a file where the project's session folder was: the session goes on in
  // its open log, but no new log can be made beside it.
  const std::string move = "mv '" + project.string() + "' '" + project.string() + ".moved' && touch '" +
                           project.string() + "'";
  testing::write_file(home_ / "settings.json", json{{"hooks", {{"UserPromptSubmit", command_hook(move)}}}}.dump());
  const auto r = run({"--session", "sess-clear"}, std::string("hello\n/clear\n/exit\n"));
  ASSERT_FALSE(r.timed_out);
  // The failed /clear is an error of the run: it exits 1.
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("clear: failed to start new session: "), std::string::npos) << r.err;
  const std::string debug = testing::read_file(home_ / ".pavix" / "debug.log");
  std::size_t count = 0;
  for (std::size_t at = 0;
       (at = debug.find("clear: failed to start new session; keeping current session", at)) != std::string::npos;
       ++at) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << debug;
  const auto records = testing::read_json_lines(fs::path(project.string() + ".moved") / "sess-clear.jsonl");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().value("type", ""), "cleared");
}

// A prompt whose turn failed is not gathered into the next request: a shell escape's text sent
// after it is the current request alone, and the failed prompt stands before it, followed by the
// note that its turn failed.
TEST_F(EngineBinary, AShellEscapeAfterAFailedPromptIsItsOwnRequest) {
  config();
  script(json::array({json{{"status", 400}, {"body", {{"error", {{"message", "refused by the service"}}}}}},
                      json{{"text", "ok"}, {"repeat", true}}}));
  const auto r = run({}, std::string("first part\n<bash-input>ls</bash-input>\n/exit\n"));
  ASSERT_FALSE(r.timed_out);
  // The first prompt failed: the run exits 1.
  EXPECT_EQ(r.code, 1) << r.err;
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u) << r.err;
  std::vector<std::string> user_texts;
  for (const auto& m : requests[1]["body"]["messages"]) {
    if (m.value("role", "") != "user") continue;
    const json& content = m["content"];
    std::string text = content.is_string() ? content.get<std::string>() : std::string();
    if (content.is_array()) {
      for (const auto& part : content) text += part.value("text", "");
    }
    user_texts.push_back(text);
  }
  ASSERT_FALSE(user_texts.empty());
  const std::string& sent = user_texts.back();
  const std::size_t first = sent.find("first part");
  const std::size_t note = sent.find("The turn above failed");
  const std::size_t current = sent.find("<current_request>");
  ASSERT_NE(first, std::string::npos) << sent;
  ASSERT_NE(note, std::string::npos) << sent;
  EXPECT_LT(first, note) << sent;
  EXPECT_LT(note, current) << sent;
  EXPECT_TRUE(sent.ends_with("<current_request>\n<bash-input>ls</bash-input>\n</current_request>")) << sent;
}

// The side question's reminder is sent whole: 1026 characters before the question.
TEST_F(EngineBinary, TheSideQuestionCarriesItsWholeReminder) {
  config();
  // The prompt after the question keeps the session open while the side question is asked.
  script(json::array({json{{"match", "what is this"}, {"text", "side answer"}},
                      json{{"match", "slow prompt"}, {"stall_before_headers_ms", 3000}, {"text", "slow done"}},
                      json{{"text", "ok"}, {"repeat", true}}}));
  const auto r = run({}, std::string("/btw what is this?\nslow prompt\n/exit\n"));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 0) << r.err;
  std::string text;
  std::string seen;
  for (const auto& request : server_.requests()) {
    const auto& messages = request["body"]["messages"];
    if (messages.empty()) continue;
    seen += messages.back().dump().substr(0, 300) + "\n";
    // The content as a text, or as a list of text parts.
    const json& content = messages.back()["content"];
    std::string last = content.is_string() ? content.get<std::string>() : std::string();
    if (content.is_array()) {
      for (const auto& part : content) last += part.value("text", "");
    }
    if (last.find("what is this?") != std::string::npos) text = last;
  }
  ASSERT_FALSE(text.empty()) << "the side question was not asked: " << r.err << seen;
  const std::string end = "</system-reminder>";
  const std::size_t close = text.find(end);
  ASSERT_NE(close, std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("<system-reminder>This is a side question from the user.")) << text;
  EXPECT_EQ(base::utf8_count(std::string_view(text).substr(0, close + end.size())), 1026u);
  EXPECT_TRUE(text.ends_with("</system-reminder>\n\nwhat is this?")) << text;
}

// ---- answers of several model requests ----------------------------------------------------------

// The text frames of a --sse run joined, with "|done:REASON|" where a done frame came between.
std::string sse_texts(const std::string& out) {
  std::string joined;
  for (std::string_view frame : base::split(out, "\n\n")) {
    if (!frame.starts_with("event: ")) continue;
    const std::size_t nl = frame.find('\n');
    const std::string_view name = frame.substr(7, nl - 7);
    const std::size_t at = frame.find("data: ");
    if (at == std::string_view::npos) continue;
    const json data = json::parse(frame.substr(at + 6), nullptr, false);
    if (name == "text") joined += data.value("delta", "");
    if (name == "done") joined += "|done:" + data.value("reason", "") + "|";
  }
  return joined;
}

// When one turn makes several model requests (a tool step, then more text; the self-check the
// driver sends after a change in the working tree), the text of each is a paragraph of its own
// in every line front end, and plain mode and the REPL end the answer with a line break.
TEST_F(EngineBinary, TheTextOfEachModelRequestIsAParagraphOfItsOwn) {
  env_ = {{"GIT_CONFIG_NOSYSTEM", "1"}};
  git({"init", "-q", "-b", "main"});
  config(R"(["run_bash"])");
  struct Case {
    const char* name;
    std::string first;
    std::string second;
    // The script for one run; `n` makes the run's own stray file, so every run changes the tree.
    std::function<json(int n)> answers;
    bool tool_step = false;  // the requests are parted by a tool step's done frame
  };
  const std::vector<Case> cases = {
      {"a tool step between", "Let me check.", "All done.",
       [](int) {
         return json::array({json{{"blocks", json::array({{{"type", "text"}, {"text", "Let me check."}},
                                                          {{"type", "tool_use"},
                                                           {"id", "b1"},
                                                           {"name", "run_bash"},
                                                           {"input", {{"command", "true"}}}}})}},
                             json{{"text", "All done."}, {"repeat", true}}});
       },
       true},
      {"the self-check after a change", "I created the file.", "Checked it.",
       [](int n) {
         return json::array({fake_model::tool_call_answer(
                                 "b1", "run_bash", {{"command", "echo x > stray-" + std::to_string(n) + ".log"}}),
                             json{{"text", "I created the file."}}, json{{"text", "Checked it."}, {"repeat", true}}});
       },
       false},
      {"text already ending its line", "First line.\n", "Second part.",
       [](int n) {
         return json::array({fake_model::tool_call_answer(
                                 "b1", "run_bash", {{"command", "echo x > other-" + std::to_string(n) + ".log"}}),
                             json{{"text", "First line.\n"}}, json{{"text", "Second part."}, {"repeat", true}}});
       },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string para = base::replace_all(c.first, "\n", "") + "\n\n" + c.second;
    {
      SCOPED_TRACE("plain -p");
      script(c.answers(++n));
      const auto r = run({"-p", "go", "--yolo"});
      ASSERT_FALSE(r.timed_out);
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_NE(r.out.find(para), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find(para + "\n\n\n"), std::string::npos) << r.out;
      EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
      EXPECT_FALSE(r.out.ends_with("\n\n")) << r.out;
    }
    {
      SCOPED_TRACE("--sse");
      script(c.answers(++n));
      const auto r = run({"-p", "go", "--yolo", "--sse"}, std::string());
      ASSERT_FALSE(r.timed_out);
      EXPECT_EQ(r.code, 0) << r.err;
      const std::string texts = sse_texts(r.out);
      if (c.tool_step) {
        // The host sees where one request's text ends: the step's done frame.
        EXPECT_NE(texts.find(c.first + "|done:tool_use|" + c.second), std::string::npos) << texts;
      } else {
        EXPECT_NE(texts.find(para), std::string::npos) << texts;
      }
    }
    {
      SCOPED_TRACE("line REPL");
      script(c.answers(++n));
      const auto r = run({"--yolo"}, std::string("go\n"));
      ASSERT_FALSE(r.timed_out);
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_TRUE(r.out.starts_with("> " + base::replace_all(c.first, "\n", "") + "\n\n" + c.second)) << r.out;
      // The answer ends its line, and no marker follows the end of the piped input.
      EXPECT_TRUE(r.out.ends_with(c.second + "\n")) << r.out;
      EXPECT_FALSE(r.out.ends_with("> \n")) << r.out;
    }
  }
}

// The REPL asks for the next line once each prompt or command is over, however it ended, and
// never inside a turn: a tool step is no end.
TEST_F(EngineBinary, TheReplAsksForTheNextLineOnceAfterEachPromptOrCommand) {
  config(R"(["run_bash"])");
  json step = {
      {"match", "first"},
      {"blocks",
       json::array({{{"type", "text"}, {"text", "Looking."}},
                    {{"type", "tool_use"}, {"id", "b1"}, {"name", "run_bash"}, {"input", {{"command", "true"}}}}})}};
  json failing = {
      {"match", "second"},
      {"status", 400},
      {"body", {{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", "bad input here"}}}}}};
  script(json::array({step, failing, json{{"text", "All done."}, {"repeat", true}}}));
  const auto r = run({"--yolo"}, std::string("first\n/cost\nsecond\nthird\n"));
  ASSERT_FALSE(r.timed_out);
  // A prompt failed: the run exits 1.
  EXPECT_EQ(r.code, 1) << r.err;
  // The prompt with a tool step, the slash command, the prompt that failed, the last prompt: a
  // marker no other follows on its line, none after the last line of the input, and the stream
  // ends with a line feed.
  EXPECT_EQ(r.out, "> Looking.\n\nAll done.\n> \n> \n> All done.\n") << r.err;
  EXPECT_EQ(r.err.find("[done: ToolUse]"), std::string::npos) << r.err;
  std::size_t ends = 0;
  for (std::size_t at = r.err.find("[done: EndTurn]"); at != std::string::npos;
       at = r.err.find("[done: EndTurn]", at + 1))
    ++ends;
  EXPECT_EQ(ends, 2u) << r.err;
  EXPECT_NE(r.err.find("[error]"), std::string::npos) << r.err;
}

// A command typed with blanks before it is a command in the REPL too: it never reaches the model
// as a prompt.
TEST_F(EngineBinary, TheReplTakesACommandWithBlanksBeforeItAsACommand) {
  config();
  script(json::array({json{{"text", "answered"}, {"repeat", true}}}));
  const auto r = run({}, std::string("  /cost\nhello\n"));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "> \n> answered\n") << r.err;
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u) << r.out;
  EXPECT_EQ(requests[0]["body"].dump().find("/cost"), std::string::npos) << requests[0]["body"].dump();
}

// ---- sub-agents ----------------------------------------------------------------------------------

// A dispatched sibling and a forked skill each raise SubagentStart, naming the sub-agent's task,
// and start a session of their own: their SessionStart says "startup", though a sibling starts
// with a copy of the conversation.
TEST_F(EngineBinary, SubagentStartFiresForDispatchAndForkedSkills) {
  config(R"(["dispatch", "skill"])");
  testing::write_file(work_ / ".pavix/skills/forky/SKILL.md",
                      "---\nname: forky\ndescription: Runs apart\ncontext: fork\n---\nFORKBODY: do the work.\n");
  const fs::path seen = root_ / "subagents.jsonl";
  const fs::path starts = root_ / "starts.jsonl";
  const auto append_to = [](const fs::path& file) {
    return command_hook("input=$(cat); exec 9>>'" + file.string() + ".lock'; flock 9; printf '%s\\n' \"$input\" >> '" +
                        file.string() + "'");
  };
  testing::write_file(
      home_ / "settings.json",
      json{{"hooks", {{"SubagentStart", append_to(seen)}, {"SessionStart", append_to(starts)}}}}.dump());
  struct Case {
    const char* prompt;
    json call;
  };
  const std::vector<Case> cases = {
      {"please dispatch",
       fake_model::tool_call_answer("d1", "dispatch", {{"prompt", "CHILDWORK now"}, {"label", "kid"}})},
      {"please fork", fake_model::tool_call_answer("f1", "skill", {{"name", "forky"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    std::error_code ec;
    fs::remove(seen, ec);
    fs::remove(starts, ec);
    json call = c.call;
    call["match"] = c.prompt;
    script(json::array({call, json{{"text", "done"}, {"repeat", true}}}));
    const auto r = run({"-p", c.prompt, "--yolo"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<json> inputs;
    for (int i = 0; i < 200 && inputs.empty(); ++i) {
      if (fs::exists(seen)) inputs = testing::read_json_lines(seen);
      if (inputs.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(inputs.size(), 1u) << "one SubagentStart per sub-agent";
    EXPECT_EQ(inputs[0]["hook_event_name"], "SubagentStart") << inputs[0].dump();
    EXPECT_FALSE(inputs[0].value("agent_id", "").empty()) << inputs[0].dump();
    const std::vector<json> sessions = testing::read_json_lines(starts);
    ASSERT_EQ(sessions.size(), 2u) << "the main agent's and the sub-agent's";
    EXPECT_NE(sessions[0]["session_id"], sessions[1]["session_id"]);
    for (const auto& s : sessions) EXPECT_EQ(s["source"], "startup") << s.dump();
  }
}

}  // namespace
}  // namespace tevra::cli
