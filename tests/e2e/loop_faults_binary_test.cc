// The agent's loop through the real executable, where a faulty service or model used to lose
// work: an answer that holds tool calls but says it ended, results of background agents that
// left the model's view, a line REPL that waited for an agent nobody would hear from, the worker
// tools called by the main agent, MCP servers that failed to start, and Retry-After headers that
// say "now" or more than can be counted.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/binary_fixture.h"
#include "tests/e2e/front_end_runs.h"
#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

json tool_use(const std::string& id, const std::string& name, json input) {
  return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}

class LoopFaults : public BinaryFixture {
 protected:
  LoopFaults() : BinaryFixture("pavix-loop-faults") {}

  runs::RunPlace place(std::chrono::seconds limit = 60s) const { return runs::RunPlace{home_, work_, {}, {}, limit}; }

  // The default profile speaks `provider` to the scripted service and offers `always_on`.
  void profile(const std::string& provider, const std::string& always_on, const std::string& extra = "") {
    const std::string url = provider == "anthropic" ? server_.base_url() : server_.base_url() + "/v1/chat/completions";
    testing::write_file(home_ / ".pavix/config.toml",
                        "default = \"fake\"\n\n[profiles.fake]\nprovider = \"" + provider +
                            "\"\nmodel = \"fake-model\"\napi_key = \"k\"\nbase_url = \"" + url + "\"\n" + extra +
                            "\n[discovery]\nalways_on = " + always_on + "\n");
  }

  // A named agent "kid" on its own model, so that its requests are told apart from the main
  // agent's by the model they name.
  void kid_agent() {
    testing::write_file(work_ / ".pavix/agents/kid/AGENT.md",
                        "---\nname: kid\ndescription: Helps\nmodel: sub-model\n---\nYou help.\n");
    const std::string url = server_.base_url() + "/v1/chat/completions";
    testing::write_file(home_ / ".pavix/config.toml",
                        testing::read_file(home_ / ".pavix/config.toml") +
                            "\n[profiles.sub]\nprovider = \"openai_compat\"\nmodel = \"sub-model\"\napi_key = \"k\"\n"
                            "base_url = \"" +
                            url + "\"\n");
    testing::write_file(home_ / "settings.json", R"({"permissions":{"allow":["dispatch"]}})");
  }

  // The requests the main agent sent (not the kid's), in order.
  std::vector<std::string> main_requests() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      if (r["body"].is_object() && r["body"].value("model", "") == "fake-model") out.push_back(r["body"].dump());
    }
    return out;
  }
};

// An answer that holds tool calls asks for them, whatever its stop reason: OpenAI-compatible
// services often end one with "stop", and a service may say "end_turn" or even "max_tokens" with
// whole calls. The calls run, their results go back to the model, and the turn goes on.
TEST_F(LoopFaults, AnAnswerHoldingToolCallsGoesOnWhateverItsStopReason) {
  testing::write_file(work_ / "a.txt", "MARKER-IN-A\n");
  struct Case {
    std::string provider;
    std::string stop;  // the Anthropic spelling; the chat path sends "stop" for end_turn, "length" for max_tokens
  };
  const std::vector<Case> cases = {{"openai_compat", "end_turn"},
                                   {"anthropic", "end_turn"},
                                   {"openai_compat", "max_tokens"},
                                   {"anthropic", "max_tokens"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.stop);
    profile(c.provider, R"(["read_file"])");
    script(json::array({{{"blocks", {tool_use("r1", "read_file", {{"path", "a.txt"}})}}, {"stop_reason", c.stop}},
                        {{"text", "the file says hello"}}}));
    const std::size_t before = server_.requests().size();
    const runs::Ended r = runs::run_plain(place(), {"-p", "read it", "--no-self-check"});
    ASSERT_TRUE(r.in_time) << runs::shown(r);
    EXPECT_EQ(r.code, 0) << runs::shown(r);
    EXPECT_NE(r.out.find("the file says hello"), std::string::npos) << runs::shown(r);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size() - before, 2u) << runs::shown(r);
    EXPECT_NE(requests.back()["body"].dump().find("MARKER-IN-A"), std::string::npos)
        << "the call's result reaches the model";
  }
}

// Seven background agents, more than the per-request snapshot shows: each one's result stays in
// the conversation, where the wake reminder says it flowed back, so the last request still
// carries every one of them.
TEST_F(LoopFaults, EveryFinishedBackgroundResultStaysInTheConversation) {
  profile("openai_compat", R"(["dispatch"])");
  kid_agent();
  constexpr int kTasks = 7;
  json script_answers = json::array();
  json dispatches = json::array();
  for (int i = 0; i < kTasks; ++i) {
    const std::string n = std::to_string(i);
    script_answers.push_back({{"model", "sub-model"}, {"match", "KIDTASK-" + n + " "}, {"text", "RESULT-OF-" + n}});
    dispatches.push_back(
        tool_use("d" + n, "dispatch", {{"prompt", "KIDTASK-" + n + " work"}, {"label", "k" + n}, {"agent", "kid"}}));
  }
  script_answers.push_back({{"match", "go"}, {"blocks", dispatches}});
  script_answers.push_back({{"text", "noted"}, {"repeat", true}});
  script(script_answers);
  const runs::Ended r = runs::run_plain(place(120s), {"-p", "go", "--no-self-check"});
  ASSERT_TRUE(r.in_time) << runs::shown(r);
  EXPECT_EQ(r.code, 0) << runs::shown(r);
  const auto sent = main_requests();
  ASSERT_GE(sent.size(), 3u) << runs::shown(r);
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_NE(sent.back().find("RESULT-OF-" + std::to_string(i)), std::string::npos)
        << "the last request lost the result of task " << i;
  }
}

// The line REPL whose input ends while a dispatched agent still works stops the agent at once,
// says so, and ends, as an --sse run does when its host leaves: nobody is left to hear of the
// agent's end.
TEST_F(LoopFaults, TheLineReplsEndStopsADispatchedAgentAtOnce) {
  profile("openai_compat", R"(["dispatch"])");
  kid_agent();
  script(json::array(
      {{{"model", "sub-model"}, {"text", "never seen"}, {"stall_before_headers_ms", 90000}, {"repeat", true}},
       {{"match", "go"},
        {"blocks", {tool_use("d1", "dispatch", {{"prompt", "SLOWKID work"}, {"label", "kid"}, {"agent", "kid"}})}}},
       {{"text", "waiting for the kid"}, {"repeat", true}}}));
  // Well below the kid's stall: a REPL that waited for it would not end in time.
  const runs::Ended r = runs::run_repl(place(40s), {"--no-self-check"}, "go\n");
  ASSERT_TRUE(r.in_time) << "the REPL waited for the agent" << runs::shown(r);
  EXPECT_NE(r.out.find("waiting for the kid"), std::string::npos) << runs::shown(r);
  EXPECT_NE(r.err.find("Stopped background agent "), std::string::npos) << runs::shown(r);
  EXPECT_NE(r.err.find(": the input ended"), std::string::npos) << runs::shown(r);
}

// The worker tools called by the main agent are known tools that it cannot use, not unknown ones.
TEST_F(LoopFaults, AWorkerToolInTheMainAgentIsRefusedAsNotAvailable) {
  profile("openai_compat", "[]");
  for (const char* tool : {"bg_done", "report_progress"}) {
    SCOPED_TRACE(tool);
    script(json::array(
        {{{"blocks", {tool_use("w1", tool, {{"summary", "all done"}, {"note", "half"}})}}}, {{"text", "ok"}}}));
    const runs::Ended r = runs::run_plain(place(), {"-p", "finish", "--no-self-check"});
    ASSERT_TRUE(r.in_time) << runs::shown(r);
    const std::string last = server_.requests().back()["body"].dump();
    EXPECT_NE(last.find(std::string("tool error: ") + tool + ": not available in main-agent context"),
              std::string::npos)
        << last;
    EXPECT_EQ(last.find("unknown tool `"), std::string::npos) << last.substr(last.size() - 600);
  }
}

// An MCP server that failed to start is not about to be ready: tool_search says its tools are
// unavailable and why, rather than offering them as pending.
TEST_F(LoopFaults, ToolSearchNamesAServerThatFailedToStartUnavailable) {
  profile("openai_compat", "[]");
  testing::write_file(home_ / ".pavix/mcp.json",
                      json{{"servers", {{"broken", {{"command", "/no/such/program"}}}}}}.dump());
  script(json::array(
      {{{"blocks", {tool_use("s1", "tool_search", {{"query", "select:mcp__broken__find"}})}}}, {{"text", "ok"}}}));
  const runs::Ended r = runs::run_plain(place(), {"-p", "search", "--no-self-check"});
  ASSERT_TRUE(r.in_time) << runs::shown(r);
  const std::string last = server_.requests().back()["body"].dump();
  EXPECT_NE(last.find("Unavailable MCP server: mcp__broken__find (server broken failed"), std::string::npos) << last;
  EXPECT_NE(last.find("Do not retry until the server has been started again."), std::string::npos) << last;
  EXPECT_EQ(last.find("Pending MCP server"), std::string::npos) << last;
}

// A Retry-After of more seconds than any clock can count (twenty digits) is too long to wait:
// the request fails at once and says so, like any wait beyond the ceiling, rather than being
// read as unreadable and retried.
TEST_F(LoopFaults, ARetryAfterOfTwentyDigitsIsTooLong) {
  for (const char* provider : {"openai_compat", "anthropic"}) {
    SCOPED_TRACE(provider);
    profile(provider, "[]");
    script(json::array({{{"status", 429}, {"retry_after", "99999999999999999999"}, {"body", "slow down"}},
                        {{"text", "late answer"}}}));
    const std::size_t before = server_.requests().size();
    const runs::Ended r = runs::run_plain(place(), {"-p", "hello", "--no-self-check"});
    ASSERT_TRUE(r.in_time) << runs::shown(r);
    EXPECT_EQ(r.code, 1) << runs::shown(r);
    EXPECT_NE(r.err.find("rate limited, retry-after too long to wait: not waited for, longer than the 60s a request "
                         "waits; the service said: slow down"),
              std::string::npos)
        << runs::shown(r);
    EXPECT_EQ(r.err.find("Some("), std::string::npos) << runs::shown(r);
    EXPECT_EQ(server_.requests().size() - before, 1u) << runs::shown(r);
  }
}

// A Retry-After date already past says "now": the first retry goes at once, but a service that
// says it again is not sent every retry at once; the rate-limit back-off paces the next. The run
// is stopped once the second notice shows the wait.
TEST_F(LoopFaults, APastRetryAfterDateIsTakenAsNowOnceThenTheBackoffPaces) {
  profile("openai_compat", "[]");
  script(json::array({{{"status", 429}, {"retry_after", "Wed, 21 Oct 2015 07:28:00 GMT"}, {"repeat", true}}}));
  auto child = platform::Child::spawn(runs::spawn_options(place(), {"-p", "hello", "--no-self-check"}));
  ASSERT_TRUE(child.has_value());
  child->close_stdin();
  const std::string notice = "[warning:rate_limit_retry] Provider rate limit; retrying in ";
  const auto two_notices = [&](const std::string& err) {
    const std::size_t first = err.find(notice);
    return first != std::string::npos && err.find(notice, first + 1) != std::string::npos;
  };
  runs::Ended r;
  bool stopped = false;
  runs::pump(*child, std::chrono::steady_clock::now() + 60s, r, [&](std::string&) {
    if (!stopped && (two_notices(r.err) || server_.requests().size() > 2)) stopped = child->signal_group(SIGKILL);
  });
  r = runs::finish(*child, std::chrono::steady_clock::now() + 10s, std::move(r));
  EXPECT_EQ(server_.requests().size(), 2u) << "no third request at once" << runs::shown(r);
  ASSERT_TRUE(two_notices(r.err)) << runs::shown(r);
  const std::size_t first = r.err.find(notice);
  const std::size_t second = r.err.find(notice, first + 1);
  EXPECT_EQ(r.err.compare(first + notice.size(), 14, "0ms (attempt 2"), 0) << "now, once" << runs::shown(r);
  EXPECT_NE(r.err.compare(second + notice.size(), 14, "0ms (attempt 3"), 0) << "not now again" << runs::shown(r);
}

}  // namespace
}  // namespace tevra::cli
