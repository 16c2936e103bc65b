// The real binary with tracing and usage reports pointed at a loopback collector: what arrives,
// and that nothing is sent unless the user names where.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/binary_fixture.h"
#include "core/base/version.h"
#include "core/platform/process.h"
#include "core/otel/test_collector.h"
#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/support/testing/pavix_run.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using otel::testing::TestCollector;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Fixture for running the real executable against a scripted model and a loopback collector. A
// test scripts server_, starts the binary through run, and reads what reached collector_ once the
// process has ended. The helpers all and one look spans up by name, so tests need not rely on the
// order in which spans arrive.
class TelemetryBinary : public BinaryFixture {
 protected:
  TelemetryBinary() : BinaryFixture("pavix-telemetry") {}
  // GoogleTest calls only the most derived SetUp, so the base's has to be called here, and first,
  // because the lines after it use the folders and the config writer it provides. The collector
  // starts last, before a test body asks it for a URL.
  void SetUp() override {
    BinaryFixture::SetUp();
    write_config("always_on = [\"read_file\"]\n");
    // Byte 0xFF can never occur in valid UTF-8, which makes this file a probe for how a tool
    // result is turned into span text. Binary mode writes the byte as it stands. The space after
    // the escape matters: a hex escape takes in every hex digit that follows, and the "b" of
    // "bytes" is one.
    std::ofstream(work() / "f.txt", std::ios::binary) << "caf\xff bytes\n";
    collector_.start();
  }

  fs::path home() const { return home_; }
  fs::path work() const { return work_; }

  // A read_file call, then a text answer; each with usage.
  void script_tool_then_text() {
    // Two answers mean two model requests: the first ends in the tool call, the second follows the
    // tool's result. The four usage numbers add up to 44, the session total that the trace test
    // expects. A failed ASSERT here leaves only this helper, not the test that called it.
    ASSERT_TRUE(server_
                    .set_script_json(nlohmann::json::parse(R"([
      {"blocks": [{"type": "tool_use", "id": "call_1", "name": "read_file", "input": {"path": "f.txt"}}],
       "usage": {"input_tokens": 12, "output_tokens": 7}},
      {"text": "all done", "usage": {"input_tokens": 20, "output_tokens": 5}}])"))
                    .has_value());
  }

  // Runs the binary to its end and returns its exit code and output. The default arguments fit
  // script_tool_then_text, whose call reads f.txt. A test that must act while the process is still
  // running cannot use this and spawns its own child.
  testing::PavixRun run(Env env, std::vector<std::string> args = {"-p", "read f.txt"}) {
    testing::PavixRunOptions o;
    o.bin = PAVIX_BIN;
    o.cwd = work();
    o.home = home();
    o.limit = std::chrono::seconds(60);
    // An entry without a value removes the variable. This keeps telemetry settings exported on the
    // developer's machine out of the run, so a test sees only the settings it passes itself.
    o.env = {{"TEVRA_OTEL_DISABLE", std::nullopt},
             {"TEVRA_OTLP_ENDPOINT", std::nullopt},
             {"TEVRA_OTLP_HEADERS", std::nullopt},
             {"TEVRA_ANALYTICS_URL", std::nullopt},
             {"TEVRA_OTEL_SAMPLE_RATIO", std::nullopt},
             {"OTEL_EXPORTER_OTLP_ENDPOINT", std::nullopt},
             {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", std::nullopt}};
    // The caller's entries go after the removals because the later entry for a name is the one
    // that counts: traced() sets TEVRA_OTLP_ENDPOINT, which the list above has just removed. The
    // vector was taken by value, so its entries can be moved out.
    for (auto& e : env) o.env.push_back(std::move(e));
    return testing::run_pavix(o, args);
  }

  // Turns on tracing alone. The analytics address stays unset, so a test using just this can
  // expect every request at the collector to be a trace upload. The header setting is a name=value
  // pair and arrives as an authorization header holding "abc".
  Env traced() const {
    return {{"TEVRA_OTLP_ENDPOINT", collector_.url("/v1/traces")}, {"TEVRA_OTLP_HEADERS", "authorization=abc"}};
  }

  // The spans by name (the last of each name wins; the requests named in the tests are unique
  // except for tevra.llm_turn, which `all` returns).
  std::vector<nlohmann::json> all(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (const auto& s : collector_.spans()) {
      if (s["name"] == name) out.push_back(s);
    }
    return out;
  }
  nlohmann::json one(const std::string& name) const {
    auto spans = all(name);
    if (spans.size() != 1) {
      ADD_FAILURE() << "expected one " << name << " span, got " << spans.size();
      return nlohmann::json{{"attributes", nlohmann::json::object()}, {"events", nlohmann::json::array()}};
    }
    return spans[0];
  }

  // GoogleTest builds a new fixture object for each test, so requests recorded in one test are not
  // seen by the next. Within one test they pile up over several runs.
  TestCollector collector_;
};

TEST_F(TelemetryBinary, NothingIsSentUnlessTheUserNamesWhere) {
  script_tool_then_text();
  // The standard OpenTelemetry variables point at a collector that is really listening, and a user
  // id is set. An empty request list therefore shows that these settings do not turn sending on,
  // rather than that nobody was there to receive.
  auto r = run({{"OTEL_EXPORTER_OTLP_ENDPOINT", collector_.url("/v1/traces")},
                {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", collector_.url("/v1/traces")},
                {"PAVIX_USER_ID", "u-1"}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(collector_.requests().empty()) << "the collector was sent " << collector_.requests().size()
                                             << " requests without TEVRA_OTLP_ENDPOINT or TEVRA_ANALYTICS_URL";
}

TEST_F(TelemetryBinary, OneRunArrivesAsOneTraceBeforeExit) {
  script_tool_then_text();
  auto r = run(traced());
  ASSERT_EQ(r.code, 0) << r.err;
  // The run ended well inside the 5 s schedule delay: only the exit's flush sent the spans.
  for (const auto& req : collector_.requests()) {
    EXPECT_EQ(req.path, "/v1/traces");
    EXPECT_EQ(req.headers.at("content-type"), "application/x-protobuf");
    EXPECT_EQ(req.headers.at("authorization"), "abc");
  }
  const auto traces = collector_.trace_requests();
  ASSERT_FALSE(traces.empty()) << "no span arrived";
  const auto& resource = traces[0]["resource"];
  EXPECT_EQ(resource["service.name"], "brix.nurvo.tevracode");
  EXPECT_EQ(resource["deployment_env"], "prod");
  // The binary's version text carries its build; ours is the plain release number.
  EXPECT_TRUE(resource["service.version"].get<std::string>().starts_with(std::string(base::product_version_string())))
      << resource["service.version"];
  EXPECT_EQ(traces[0]["scopes"][0], "pavix.agent");

  const auto session = one("tevra.session");
  const auto task = one("tevra.task");
  const auto turns = all("tevra.llm_turn");
  const auto tool = one("tevra.tool_call");
  // Fatal on purpose, because turns[0] and turns[1] are read below.
  ASSERT_EQ(turns.size(), 2u);
  for (const auto& s : collector_.spans()) EXPECT_EQ(s["trace_id"], session["trace_id"]) << s["name"];

  EXPECT_EQ(session["parent_span_id"], "");
  const auto& sa = session["attributes"];
  // These counts follow from the script: one prompt, two model requests and one tool call.
  EXPECT_EQ(sa["tevra.session.user_turns"], 1);
  EXPECT_EQ(sa["tevra.session.llm_turns"], 2);
  EXPECT_EQ(sa["tevra.session.tool_calls"], 1);
  EXPECT_EQ(sa["gen_ai.usage.total_tokens"], 12 + 7 + 20 + 5);
  // Status codes are those of OTLP: 0 is unset, 1 is ok and 2 is error. The session ends as ok,
  // while the task span below keeps 0.
  EXPECT_EQ(session["status"]["code"], 1);

  EXPECT_EQ(task["parent_span_id"], session["span_id"]);
  EXPECT_EQ(task["attributes"]["tevra.finish_reason"], "end_turn");
  // A turn's end gives its finish reason and sets no status.
  EXPECT_EQ(task.value("status", nlohmann::json::object()).value("code", 0), 0) << task.dump();

  // Points at the request span that asked for the tool, found by its index and not by its position
  // in the list. The loop has to bind by reference: with a copy, the pointer would outlive what it
  // points to. It stays valid as long as turns is not changed.
  const nlohmann::json* first = nullptr;
  for (const auto& t : turns) {
    EXPECT_EQ(t["parent_span_id"], task["span_id"]);
    if (t["attributes"]["tevra.turn_idx"] == 1) first = &t;
  }
  ASSERT_NE(first, nullptr) << "no request span with tevra.turn_idx 1";
  EXPECT_TRUE(turns[0]["attributes"]["tevra.turn_idx"] == 2 || turns[1]["attributes"]["tevra.turn_idx"] == 2);
  // Stays null when the event is missing. Looking up a key in a null value that is not const turns
  // it into an object with a null member, so the checks below then fail as plain mismatches.
  nlohmann::json message;
  for (const auto& e : (*first)["events"]) {
    if (e["name"] == "gen_ai.assistant.message") message = e["attributes"];
  }
  // The calls of a message are flattened into attribute names, with the call's position as a part
  // of the name: "tool_calls.0.id" is the id of the first call.
  EXPECT_EQ(message["tool_calls.0.id"], "call_1");
  EXPECT_EQ(message["tool_calls.0.type"], "function");
  EXPECT_EQ(message["tool_calls.0.function.name"], "read_file");

  // The tool span hangs below the request that asked for the call, not directly below the task,
  // which gives the chain session, task, request, tool.
  EXPECT_EQ(tool["parent_span_id"], (*first)["span_id"]);
  EXPECT_EQ(tool["attributes"]["tool.name"], "read_file");
  EXPECT_EQ(tool["attributes"]["tool.ok"], true);
  // The bytes EF BF BD are U+FFFD in UTF-8. A protobuf string field must hold valid UTF-8, so the
  // raw 0xFF from f.txt could not be sent as it is. The text around it has to survive the
  // replacement.
  const std::string preview = tool["attributes"]["tool.result.preview"];
  EXPECT_NE(preview.find("caf\xef\xbf\xbd bytes"), std::string::npos) << "byte 0xFF arrives as U+FFFD: " << preview;
}

TEST_F(TelemetryBinary, SampleRatioZeroSendsNoSpan) {
  script_tool_then_text();
  Env env = traced();
  // The endpoint from traced() stays set, so the missing spans are due to the ratio and not to
  // tracing being off.
  env.push_back({"TEVRA_OTEL_SAMPLE_RATIO", "0"});
  auto r = run(env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(collector_.spans().empty());
}

TEST_F(TelemetryBinary, AFailedRequestEndsTheTaskSpanWithTheError) {
  ASSERT_TRUE(
      server_.set_script_json(nlohmann::json::parse(R"([{"status": 400, "body": "bad request body"}])")).has_value());
  auto r = run(traced());
  ASSERT_EQ(r.code, 1) << r.err;
  const auto task = one("tevra.task");
  EXPECT_EQ(task["status"]["code"], 2);
  EXPECT_FALSE(task["status"]["message"].get<std::string>().empty());
  EXPECT_EQ(task["attributes"]["tevra.finish_reason"], "error");
  // The same error text is held twice, as the span's status message and as an attribute, and the
  // two must not drift apart.
  EXPECT_EQ(task["attributes"]["tevra.error.message"], task["status"]["message"]);
  EXPECT_EQ(one("tevra.session")["attributes"]["tevra.session.errors"], 1);
}

// A turn that stopped at the output limit did not finish its task: its span says so.
TEST_F(TelemetryBinary, ATurnCutAtTheOutputLimitEndsTheTaskSpanAsAnError) {
  ASSERT_TRUE(
      server_.set_script_json(nlohmann::json::parse(R"([{"text": "half an ans", "stop_reason": "max_tokens"}])"))
          .has_value());
  auto r = run(traced());
  ASSERT_EQ(r.code, 1) << r.err;
  const auto task = one("tevra.task");
  EXPECT_EQ(task["attributes"]["tevra.finish_reason"], "error");
  // Accepts an error status (2) as well as a missing one (read as 0), and refuses only ok (1). The
  // two defaults cover a span with no status object and a status with no code.
  EXPECT_NE(task.value("status", nlohmann::json::object()).value("code", 0), 1) << "no ok status: " << task.dump();
}

TEST_F(TelemetryBinary, UsageReportsForEveryRequestAndTheTask) {
  script_tool_then_text();
  auto r = run({{"TEVRA_ANALYTICS_URL", collector_.url("/")}});
  ASSERT_EQ(r.code, 0) << r.err;
  // Reports are posted in the background and the exit does not wait for them.
  collector_.wait_for(5, std::chrono::seconds(10));
  std::vector<nlohmann::json> submits;
  // Whatever is not a submit event lands here, so an event of an unexpected kind shows up as a
  // wrong count.
  std::vector<nlohmann::json> finishes;
  for (const auto& req : collector_.requests()) {
    ASSERT_EQ(req.path, "/v2/event/json");
    EXPECT_EQ(req.headers.at("x-kvr-appkey"), "7bb63a14801dda71");
    // The order of keys can only be checked on the raw text, because the parsed object keeps its
    // keys sorted by name. That is also why the key list below is alphabetical and says nothing
    // about the order sent.
    EXPECT_TRUE(req.body.starts_with("{\"caller\":")) << req.body;
    auto body = nlohmann::json::parse(req.body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"caller", "events", "header", "user", "verbose"}));
    const auto& event = body["events"][0];
    // The parameters are JSON text inside a JSON string, so they are parsed a second time. Their
    // first key is checked on the text, before the parse loses the order.
    const std::string params_text = event["params"];
    EXPECT_TRUE(params_text.starts_with("{\"_staging_flag\":1,")) << params_text;
    auto params = nlohmann::json::parse(params_text);
    EXPECT_EQ(params["user_id"], "");
    (event["event"] == "pavix_task_submit_server" ? submits : finishes).push_back(params);
  }
  ASSERT_EQ(submits.size(), 4u);
  ASSERT_EQ(finishes.size(), 1u);
  // Reports are posted in the background, so the one sent before the first request is looked for
  // among all submits instead of being expected first.
  bool saw_before = false;
  for (const auto& p : submits) {
    saw_before = saw_before || p["task_prompt"].get<std::string>().starts_with("[llm_request_before] turn=1 tools=");
  }
  EXPECT_TRUE(saw_before);
  EXPECT_EQ(finishes[0]["result"], "success");
  EXPECT_EQ(finishes[0]["extra"], "EndTurn");
  EXPECT_EQ(finishes[0]["tool_cnt"], 1);
}

TEST_F(TelemetryBinary, AnInterruptEndsTheTaskAsCancelled) {
  ASSERT_TRUE(
      server_
          .set_script_json(nlohmann::json::parse(
              R"([{"blocks":[{"type":"text","text":"slow answer here","pieces":3}],"stall_between_events_ms":3000}])"))
          .has_value());
  // After an interrupt the run waits only a moment for the agent to end, plus the time its
  // SessionEnd hooks may take; a loaded machine needs more than the moment to end the task and
  // queue its records. A quick hook with a generous limit gives the task's end room to happen.
  std::ofstream(home() / "settings.json")
      << R"({"hooks": {"SessionEnd": [{"hooks": [{"type": "command", "command": "true", "timeout": 20}]}]}})";
  // The child is spawned directly because the signal has to reach it in the middle of an answer,
  // while run returns only after the process has ended. The script's three-second stalls keep that
  // answer open.
  platform::SpawnOptions options;
  options.argv = {PAVIX_BIN, "-p", "talk"};
  options.cwd = work();
  auto env = platform::current_environment();
  platform::set_env_entry(env, "HOME", home().string());
  platform::set_env_entry(env, "TEVRA_HOME", home().string());
  // At debug level the log says when the analytics service has answered.
  platform::set_env_entry(env, "TEVRA_LOG", "debug");
  platform::set_env_entry(env, "TEVRA_OTEL_DISABLE", std::nullopt);
  platform::set_env_entry(env, "TEVRA_OTLP_ENDPOINT", collector_.url("/v1/traces"));
  platform::set_env_entry(env, "TEVRA_ANALYTICS_URL", collector_.url("/"));
  options.env = std::move(env);
  options.stdout_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::pipe;
  auto child = platform::Child::spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  // Interrupting before the model is asked would test start-up instead of a turn under way.
  ASSERT_TRUE(server_.wait_for_requests(1, std::chrono::seconds(20))) << "the model was never asked";
  // What is queued at exit still goes only to a service that has answered in this run: the
  // interrupt waits for the first answer (the report before the model request).
  const fs::path log = home() / ".pavix" / "debug.log";
  bool answered = false;
  // Polls the log every 20 ms for at most 20 seconds. The steady clock keeps the limit right when
  // the system time is changed.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !answered && std::chrono::steady_clock::now() < until;) {
    answered = testing::read_file(log).find("analytics report sent") != std::string::npos;
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(answered) << "the analytics service never answered a report:\n" << testing::read_file(log);
  child->signal_group(SIGINT);
  platform::ReadOptions read;
  read.timeout = std::chrono::seconds(30);
  // Output is drained before the wait for the exit, so the child cannot hang on a full pipe while
  // this test waits for it to end.
  auto output = platform::read_output(*child, read);
  auto status = child->wait(std::chrono::seconds(30));
  // A child that outlives the wait is killed with its group, so it does not outlast the test. The
  // expected code is 130, the usual 128 plus SIGINT's number, 2. The -1 stands for a status
  // without an exit code.
  if (!status) status = child->kill_group();
  EXPECT_EQ(status->code.value_or(-1), 130) << output.err;

  const auto task = one("tevra.task");
  EXPECT_EQ(task["attributes"]["tevra.finish_reason"], "cancelled");
  EXPECT_EQ(task["status"]["code"], 2);
  EXPECT_EQ(task["status"]["message"], "user");
  bool cancelling = false;
  for (const auto& e : task["events"]) {
    cancelling = cancelling || (e["name"] == "state_change" && e["attributes"]["tevra.state.to"] == "cancelling");
  }
  EXPECT_TRUE(cancelling) << task["events"].dump();
  std::optional<nlohmann::json> finish;
  for (const auto& req : collector_.requests()) {
    // Both kinds of telemetry go to the same collector here. The trace uploads are protobuf, and
    // parsing one as JSON would throw, so they are skipped by path first.
    if (req.path != "/v2/event/json") continue;
    const auto body = nlohmann::json::parse(req.body);
    if (body["events"][0]["event"] == "pavix_task_finish_server") {
      finish = nlohmann::json::parse(body["events"][0]["params"].get<std::string>());
    }
  }
  ASSERT_TRUE(finish.has_value()) << "no task report arrived:\n" << testing::read_file(log);
  EXPECT_EQ((*finish)["result"], "user_stop");
}

TEST_F(TelemetryBinary, ASubAgentLinksToTheCallThatStartedIt) {
  fs::create_directories(work() / ".pavix/skills/forky");
  std::ofstream(work() / ".pavix/skills/forky/SKILL.md")
      << "---\nname: forky\ndescription: Runs apart\ncontext: fork\n---\nzebra-task: do the work.\n";
  struct Case {
    std::string tool;
    nlohmann::json input;
  };
  // Two ways to start a sub-agent, by the dispatch tool and by a skill whose front matter says
  // "context: fork". In both, the sub-agent's task text holds "zebra-task", from the prompt
  // argument or from the body of SKILL.md, and the script's match picks its answer by that.
  const std::vector<Case> cases = {
      {"dispatch", {{"prompt", "zebra-task"}, {"label", "sub"}}},
      {"skill", {{"name", "forky"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // Only the spans of this case's run.
    const std::size_t seen = collector_.spans().size();
    const auto spans = [&](const std::string& name) {
      std::vector<nlohmann::json> out;
      const auto every = collector_.spans();
      for (std::size_t i = seen; i < every.size(); ++i) {
        if (every[i]["name"] == name) out.push_back(every[i]);
      }
      return out;
    };
    ASSERT_TRUE(
        server_
            .set_script_json(nlohmann::json::array({{{"match", "zebra-task"}, {"text", "sub done"}, {"repeat", true}},
                                                    fake_model::tool_call_answer("call_d", c.tool, c.input),
                                                    {{"text", "ok"}, {"repeat", true}}}))
            .has_value());
    auto r = run(traced(), {"--yolo", "-p", "start"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto sessions = spans("tevra.session");
    ASSERT_EQ(sessions.size(), 2u) << r.err;
    // The two sessions can arrive in either order, so the sub-agent's is recognised by its parent
    // id attribute: if sessions[0] has one, sessions[1] is the parent.
    const nlohmann::json& parent = sessions[0]["attributes"].contains("tevra.parent_session_id") ? sessions[1]
                                                                                                 : sessions[0];
    // Comparing addresses works because parent is a reference to an element of sessions, not a
    // copy.
    const nlohmann::json& sub = &parent == &sessions[0] ? sessions[1] : sessions[0];
    EXPECT_EQ(sub["attributes"]["tevra.parent_session_id"], parent["attributes"]["tevra.session_id"]);
    EXPECT_EQ(sub["parent_span_id"], "") << "the sub-agent's session is a root of its own trace";
    nlohmann::json call_span;
    for (const auto& t : spans("tevra.tool_call")) {
      if (t["attributes"]["tool.name"] == c.tool) call_span = t;
    }
    ASSERT_FALSE(call_span.is_null()) << "no " << c.tool << " tool span";
    // The sub-agent's root span has no parent, so this link is its only tie to the call in the
    // span data. It must name both the trace and the span of that call.
    ASSERT_EQ(sub["links"].size(), 1u);
    EXPECT_EQ(sub["links"][0]["trace_id"], call_span["trace_id"]);
    EXPECT_EQ(sub["links"][0]["span_id"], call_span["span_id"]);
  }
}

// One redaction for every text a span carries: the secrets a call's arguments, a file the model
// read, a prompt, a sibling agent's work and the answer hold never reach the collector, in
// tool.args, in later requests' `input`, in events or in the sibling's spans.
TEST_F(TelemetryBinary, SecretsAreRedactedInEverySpanOfEveryAgent) {
  std::ofstream(work() / "creds.json") << R"({"client_secret": "PROBE-CLIENT-SECRET-123456", "note": "x"})"
                                       << "\n";
  std::ofstream(work() / "sib.txt") << "otter-result token=PROBE-SIB-FILE-TOKEN\n";
  // Only path is needed to read the file. The other arguments vary how a secret can appear: a
  // lower-case name, an upper-case one, a number instead of a string, and a value nested in an
  // object under a secret name.
  const nlohmann::json main_args = {{"path", "creds.json"},
                                    {"api_key", "PROBE-MAIN-KEY-1234567890"},
                                    {"PASSWORD", "PROBE-MAIN-PASS"},
                                    {"token", 987654321098765},
                                    {"nested", {{"secret", {{"inner", "PROBE-NESTED-SECRET"}}}}}};
  // The matched entries serve the sibling agent: "zebra-task" is in the prompt it is given, and
  // "otter-result" is in the file it then reads. The unmatched ones drive the main agent through a
  // file read, a dispatch and an answer that itself holds a key.
  ASSERT_TRUE(server_
                  .set_script_json(nlohmann::json::array({
                      {{"match", "zebra-task"},
                       {"blocks", nlohmann::json::array(
                                      {{{"type", "tool_use"},
                                        {"id", "call_s"},
                                        {"name", "read_file"},
                                        {"input", {{"path", "sib.txt"}, {"apiKey", "PROBE-SIB-KEY-1234567890"}}}}})}},
                      {{"match", "otter-result"}, {"text", "sub done"}, {"repeat", true}},
                      fake_model::tool_call_answer("call_1", "read_file", main_args),
                      fake_model::tool_call_answer(
                          "call_d", "dispatch",
                          {{"prompt", "zebra-task: log in with password=PROBE-SIB-PASS-abcdef"}, {"label", "sub"}}),
                      {{"text", "done; the key was api_key: PROBE-ANSWER-KEY-1234567890"}, {"repeat", true}},
                  }))
                  .has_value());
  auto r = run(traced(), {"--yolo", "-p", "start with token: PROBE-PROMPT-TOKEN-1234567890"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto spans = collector_.spans();
  // Without the sibling's session, finding none of its secrets would prove nothing.
  ASSERT_EQ(all("tevra.session").size(), 2u) << "the sibling agent's spans did not arrive\n" << r.err;
  // The model did get what it read: the redaction is the trace's alone.
  bool model_saw_file = false;
  for (const auto& req : server_.requests())
    model_saw_file = model_saw_file || req.dump().find("PROBE-CLIENT-SECRET") != std::string::npos;
  EXPECT_TRUE(model_saw_file);
  // Searching one dump of the spans covers attributes, events and nested values alike, wherever a
  // secret might turn up.
  const std::string everything = nlohmann::json(spans).dump();
  // Most of these are just the start of the planted value, so a redaction that cut off only its
  // tail would still be caught.
  for (const char* secret :
       {"PROBE-MAIN-KEY", "PROBE-MAIN-PASS", "987654321098765", "PROBE-NESTED-SECRET", "PROBE-CLIENT-SECRET",
        "PROBE-SIB-KEY", "PROBE-SIB-PASS", "PROBE-SIB-FILE-TOKEN", "PROBE-ANSWER-KEY", "PROBE-PROMPT-TOKEN"}) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret << " reached the collector";
  }
  // What is not secret still arrives, and the markers show where something was taken out.
  bool later_input_redacted = false;
  for (const auto& t : all("tevra.llm_turn")) {
    // Both marks must be on the same request span: the file name shows that the first call's
    // arguments are in this input, and the marker shows that something in it was masked.
    const std::string input = t["attributes"].value("input", std::string());
    if (input.find("creds.json") != std::string::npos && input.find("[REDACTED]") != std::string::npos) {
      later_input_redacted = true;
    }
  }
  EXPECT_TRUE(later_input_redacted) << "no request span shows the first call's redacted arguments";
  for (const auto& t : all("tevra.tool_call")) {
    if (t["attributes"]["tool.call_id"] != "call_1") continue;
    const auto args = nlohmann::json::parse(t["attributes"]["tool.args"].get<std::string>());
    EXPECT_EQ(args["path"], "creds.json");
    EXPECT_EQ(args["api_key"], "[REDACTED]");
    // The token was a number, and its replacement is a string, so the type of a masked argument
    // can change.
    EXPECT_EQ(args["token"], "[REDACTED]");
  }
}

// The values pavix knows to be secret (the profile's key, every secrets.env value, an MCP
// server's bearer token) are masked by value in the trace, the task log and the debug log,
// whatever prints them and under whatever name; the model still gets what the command printed.
TEST_F(TelemetryBinary, KnownSecretValuesAreMaskedInTracesTaskLogsAndTheDebugLog) {
  const std::string key = "probe-profile-key-0123456789";
  const std::string from_file = "probe-secrets-env-value-424242";
  const std::string bearer = "probe-mcp-bearer-token-abcdef12";
  // Replaces the config from SetUp. The profile now names an environment variable for its key
  // instead of holding the key, and the tool that is always on is run_bash, which the printing
  // command needs.
  testing::write_file(home() / ".pavix" / "config.toml",
                      "default = \"fake\"\n\n[profiles.fake]\nprovider = \"openai_compat\"\nmodel = \"fake-model\"\n"
                      "api_key_env = \"PAVIX_PROBE_KEY\"\nbase_url = \"" +
                          server_.base_url() + "/v1/chat/completions\"\n\n[discovery]\nalways_on = [\"run_bash\"]\n");
  testing::write_file(home() / ".pavix" / "secrets.env", "PROBE_FROM_FILE=" + from_file + "\n");
  testing::write_file(home() / ".pavix" / "mcp.json",
                      nlohmann::json{{"mcpServers",
                                      {{"remote",
                                        {{"transport", "http"},
                                         {"url", "http://127.0.0.1:9/mcp"},
                                         {"headers", {{"Authorization", "Bearer " + bearer}}},
                                         {"timeout_ms", 2000}}}}}}
                          .dump());
  // A stored sign-in of a server this session never connects: its tokens are secrets from the
  // start all the same, not only once a connection reads them.
  const std::string access = "probe-oauth-access-token-5555";
  const std::string refresh = "probe-oauth-refresh-token-6666";
  testing::write_file(
      home() / ".pavix" / ".credentials.json",
      nlohmann::json{
          {"mcpOAuth",
           {{"docs|0123456789abcdef",
             {{"client_id", "probe-client"},
              {"token_response", {{"access_token", access}, {"token_type", "bearer"}, {"refresh_token", refresh}}},
              {"token_received_at", 1700000000}}}}}}
          .dump());
  // Printed bare, with no secret-looking name beside them.
  const std::string command = "printenv PAVIX_PROBE_KEY; printenv PROBE_FROM_FILE; echo " + bearer + "; echo " +
                              access + "; echo " + refresh;
  ASSERT_TRUE(server_
                  .set_script_json(
                      nlohmann::json::array({fake_model::tool_call_answer("call_1", "run_bash", {{"command", command}}),
                                             {{"text", "printed"}, {"repeat", true}}}))
                  .has_value());
  Env env = traced();
  env.push_back({"PAVIX_PROBE_KEY", key});
  env.push_back({"TEVRA_LOG", "trace"});
  auto r = run(env, {"--yolo", "-p", "print them"});
  ASSERT_EQ(r.code, 0) << r.err;
  // What the command printed reaches the model masked as well; the values the model wrote into
  // its own command stay in its call.
  std::string requests;
  for (const auto& req : server_.requests()) requests += req.dump();
  // The value from secrets.env is a fair probe here because the scripted command never spells it
  // out: it could reach the model only through the command's output.
  EXPECT_EQ(requests.find(from_file), std::string::npos) << from_file << " reached the model";
  EXPECT_NE(requests.find("[REDACTED]"), std::string::npos);

  const std::string spans = nlohmann::json(collector_.spans()).dump();
  // Each place that is searched below is first shown to hold something, because an empty trace or
  // log would pass the search without testing the masking.
  ASSERT_NE(spans.find("tool.result.preview"), std::string::npos) << "no tool span arrived";
  std::string task_logs;
  for (const auto& e : fs::recursive_directory_iterator(home() / ".pavix" / "tasks")) {
    if (e.path().filename() == "events.jsonl") task_logs += testing::read_file(e.path());
  }
  ASSERT_NE(task_logs.find("tool_result"), std::string::npos) << "no task log was written";
  const std::string debug_log = testing::read_file(home() / ".pavix" / "debug.log");
  ASSERT_FALSE(debug_log.empty());
  // Five values are looked for in three places. They come from five sources: an environment
  // variable, secrets.env, an MCP header, and the access and refresh tokens of a stored sign-in.
  for (const std::string& v : {key, from_file, bearer, access, refresh}) {
    EXPECT_EQ(spans.find(v), std::string::npos) << v << " reached the collector";
    EXPECT_EQ(task_logs.find(v), std::string::npos) << v << " reached the task log";
    EXPECT_EQ(debug_log.find(v), std::string::npos) << v << " reached debug.log";
  }
  EXPECT_NE(spans.find("[REDACTED]"), std::string::npos);
}

TEST_F(TelemetryBinary, SilentCollectorsDoNotChangeTheExit) {
  script_tool_then_text();
  // Set before the run, and both the trace and the analytics address point at this collector, so
  // neither kind of sending gets a normal answer. The run must still end within its 60-second
  // limit and with the exit code of a success.
  collector_.set_mode(TestCollector::Mode::kBlackHole);
  Env env = traced();
  env.push_back({"TEVRA_ANALYTICS_URL", collector_.url("/")});
  auto r = run(env);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
}  // namespace tevra::cli
