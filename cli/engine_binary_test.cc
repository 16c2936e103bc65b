// The engine as a user meets it through the real executable: resumed conversations, turn ends,
// start-up model discovery, the diagnostics and index commands, against the scripted model
// service with HOME and TEVRA_HOME in a temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/strings.h"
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

class EngineBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start().has_value());
    fs::create_directories(work_);
    fs::create_directories(home_ / ".pavix");
  }

  // A default profile on the scripted service; `profile_extra` goes into the profile's table,
  // `extra` after the discovery table.
  void config(const std::string& always_on = "[]", const std::string& profile_extra = "",
              const std::string& extra = "") {
    testing::write_file(home_ / ".pavix/config.toml",
                        "default = \"fake\"\n\n[profiles.fake]\nprovider = \"openai_compat\"\nmodel = \"fake-model\"\n"
                        "api_key = \"test-key\"\nbase_url = \"" +
                            server_.base_url() + "/v1/chat/completions\"\n" + profile_extra +
                            "\n[discovery]\nalways_on = " + always_on + "\n" + extra);
  }
  void script(const json& answers) { ASSERT_TRUE(server_.set_script_json(answers).has_value()); }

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

  testing::TempDir tmp_{"pavix-engine"};
  fs::path home_ = fs::canonical(tmp_.path()) / "home";
  fs::path work_ = fs::canonical(tmp_.path()) / "work";
  fake_model::FakeModelServer server_;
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
  const fs::path seen = tmp_ / "instructions.json";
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
          {"NO_PROXY", std::nullopt}, {"all_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt}};
  testing::write_file(home_ / ".pavix/config.toml",
                      "default = \"r\"\n\n[profiles.r]\nprovider = \"openai_compat\"\nmodel = \"pavix-router/fast\"\n"
                      "api_key = \"router-key\"\nauth_mode = \"bearer_token\"\nbase_url = \"" + router + "\"\n");
  ASSERT_TRUE(server_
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

  // A bare router model name is now known to select-model.
  const auto selected = run({"select-model", "big"});
  EXPECT_EQ(selected.code, 0) << selected.err << selected.out;
  const std::string config_text = testing::read_file(home_ / ".pavix/config.toml");
  EXPECT_NE(config_text.find("pavix-router/big"), std::string::npos) << config_text;
}

// ---- rewind ---------------------------------------------------------------------------------------

// A rewind of files and conversation to the first turn's checkpoint leaves the conversation empty:
// the next turn is turn 0 again, in its records and in its checkpoint.
TEST_F(EngineBinary, TurnsAreNumberedFromTheRewoundConversation) {
  config(R"(["write_file"])");
  const auto write = [](const std::string& file) {
    return fake_model::tool_call_answer("w_" + file, "write_file", {{"path", file}, {"content", "x\n"}});
  };
  script(json::array({write("a.txt"), json{{"text", "one"}}, write("b.txt"), json{{"text", "two"}},
                      json{{"text", "three"}}}));
  const auto r = run({"--yolo"}, std::string("first prompt\nsecond prompt\n/rewind\n2b\nthird prompt\n/exit\n"));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("rewind both to cp-"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(work_ / "a.txt"));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests.back()["body"].dump().find("first prompt"), std::string::npos) << "the conversation was empty";
  std::vector<std::uint64_t> turns;
  for (const auto& rec : log_records()) {
    if (rec.value("type", "") == "turn_request") turns.push_back(rec["turn_index"].get<std::uint64_t>());
  }
  // The log was cut before the first turn: only the third prompt's request is left, as turn 0.
  EXPECT_EQ(turns, std::vector<std::uint64_t>{0}) << r.err;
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
  const auto r = run({"--sandbox", "read-only", "--writable-root", "/tmp/b"}, std::string("/doctor\n/index off\n/doctor\n"));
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
  script(json::array({fake_model::tool_call_answer(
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
  script(json::array({json{{"match", "read it"}, {"blocks", fake_model::tool_call_answer("r1", "read_file", {{"path", "big.txt"}})["blocks"]}},
                      json{{"match", "line-10000"}, {"blocks", fake_model::tool_call_answer("r2", "read_file", {{"path", "big.txt"}})["blocks"]}},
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
    return json{{"type", "tool_use"}, {"id", id}, {"name", "write_file"}, {"input", {{"path", path}, {"content", text}}}};
  };
  script(json::array({json{{"blocks", json::array({write("w1", "a b.txt", "one\n"), write("w2", "中文.txt", "two\n"),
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

// ---- sub-agents ----------------------------------------------------------------------------------

// A dispatched sibling and a forked skill each raise SubagentStart, naming the sub-agent's task,
// and start a session of their own: their SessionStart says "startup", though a sibling starts
// with a copy of the conversation.
TEST_F(EngineBinary, SubagentStartFiresForDispatchAndForkedSkills) {
  config(R"(["dispatch", "skill"])");
  testing::write_file(work_ / ".pavix/skills/forky/SKILL.md",
                      "---\nname: forky\ndescription: Runs apart\ncontext: fork\n---\nFORKBODY: do the work.\n");
  const fs::path seen = tmp_ / "subagents.jsonl";
  const fs::path starts = tmp_ / "starts.jsonl";
  const auto append_to = [](const fs::path& file) {
    return command_hook("input=$(cat); exec 9>>'" + file.string() + ".lock'; flock 9; printf '%s\\n' \"$input\" >> '" +
                        file.string() + "'");
  };
  testing::write_file(home_ / "settings.json",
                      json{{"hooks", {{"SubagentStart", append_to(seen)}, {"SessionStart", append_to(starts)}}}}.dump());
  struct Case {
    const char* prompt;
    json call;
  };
  const std::vector<Case> cases = {
      {"please dispatch", fake_model::tool_call_answer("d1", "dispatch", {{"prompt", "CHILDWORK now"}, {"label", "kid"}})},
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
