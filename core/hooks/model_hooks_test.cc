/*
 * Runs prompt and MCP tool hooks through run_hook_handler, so the label, the time limit and the
 * masking of the outcome take part as well. For prompt hooks a provider client talks to a fake
 * model server: a test queues an answer, runs the hook, then compares the outcome and the request
 * the server recorded. The MCP test puts a table of canned answers in place of the manager and
 * looks at the arguments it was handed. Stalled answers in both halves check that the deadline is
 * reported as a timeout and not as an error.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/hooks/runner.h"
#include "core/provider/anthropic.h"
#include "tests/support/fake_model_server/fake_model_server.h"

namespace tevra::hooks {
namespace {

using namespace std::chrono_literals;

// A second copy of the text in model_hooks.cc, so a change of wording there fails
// VerdictNotOkBlocks until this one follows.
constexpr const char* kSystemText =
    "You are evaluating a hook.\n\nYour response must be a JSON object matching one of the following schemas:\n"
    "1. If the condition is met, return: {\"ok\": true}\n"
    "2. If the condition is not met, return: {\"ok\": false, \"reason\": \"Reason for why it is not met\"}";

// GoogleTest builds a new fixture for each test, so queued answers and recorded requests do not
// carry over from one test to the next.
class PromptHookTest : public ::testing::Test {
 protected:
  // If the server does not start, the assertion ends SetUp and the test body is not run.
  void SetUp() override {
    ASSERT_TRUE(server_.start().has_value());
    auto client = std::make_shared<provider::AnthropicClient>();
    client->api_key = "test-key";
    client->model = "fake-model";
    client->base_url = server_.base_url();
    // "hook-model" is what a hook without a model of its own asks for; run_prompt_hook does not
    // look at the model set on the client.
    runner_ = hook_runner_set_model(hook_runner_new(hook_config::HooksConfig{}), client, "hook-model");
  }

  // Has to be called before the run that uses the answer. A failed assertion leaves only this
  // helper, so the test goes on but is marked as failed.
  void answer(const std::string& text) { ASSERT_TRUE(server_.append_answer_json({{"text", text}}).has_value()); }

  // The token is a fresh one that nobody cancels, so only the hook's time limit can cut a run
  // short.
  HookRunResult run(hook_config::PromptHook hook) {
    return run_hook_handler(*runner_, hook, event_, common_, async::CancelToken());
  }

  // The text of the first message of the last request.
  static std::string user_text(const nlohmann::json& body) {
    // Content may be sent as a plain string or as a list of blocks, and both give the same text
    // here. A block without text adds nothing.
    const nlohmann::json& content = body["messages"][0]["content"];
    if (content.is_string()) return content.get<std::string>();
    std::string text;
    for (const auto& block : content) text += block.value("text", "");
    return text;
  }

  // Uses the same encoder as the runner, so the expected prompt matches byte for byte without the
  // JSON being spelled out in the tests.
  std::string input_json() const {
    std::string text;
    EXPECT_TRUE(hook_input_to_json(common_, event_, text).has_value());
    return text;
  }

  fake_model::FakeModelServer server_;
  std::shared_ptr<HookRunner> runner_;
  HookInvocation common_ = hook_invocation_new("/s/x.jsonl", "/w", std::nullopt, false, false, false);
  HookEvent event_ = hook_event::UserPromptSubmit{"deploy now"};
};

TEST_F(PromptHookTest, VerdictNotOkBlocks) {
  answer(R"({"ok":false})");
  const HookRunResult r = run(hook_config::PromptHook{"Is this safe?"});
  EXPECT_EQ(r.outcome, HookOutcome(outcome::Block{"prompt hook condition not met"}));
  EXPECT_EQ(r.handler_command, "prompt");

  const auto requests = server_.requests();
  // Fatal on purpose of the next line: without exactly one request, requests[0] could read past
  // the end.
  ASSERT_EQ(requests.size(), 1u);
  const nlohmann::json& body = requests[0]["body"];
  EXPECT_EQ(body["max_tokens"], 1024);
  EXPECT_EQ(body["system"], kSystemText);
  EXPECT_FALSE(body.contains("tools"));
  // The template has no `$ARGUMENTS`, so the input follows after a line break.
  EXPECT_EQ(user_text(body), "Is this safe?\n" + input_json());
}

TEST_F(PromptHookTest, VerdictsAndTemplates) {
  struct Case {
    const char* reply;
    HookOutcome want;
  };
  // Spaces around the JSON do not matter, a reason keeps its own spaces, a blank reason counts as
  // missing, and an array is read by position.
  const Case cases[] = {
      {R"(  {"ok":true}  )", outcome::Allow{}},
      {R"({"ok":false,"reason":" too big "})", outcome::Block{" too big "}},
      {R"({"ok":false,"reason":"  "})", outcome::Block{"prompt hook condition not met"}},
      {R"([false,"positional"])", outcome::Block{"positional"}},
  };
  for (const auto& c : cases) {
    answer(c.reply);
    hook_config::PromptHook hook{"Check: $ARGUMENTS and again $ARGUMENTS"};
    hook.model = "own-model";
    EXPECT_EQ(run(hook).outcome, c.want) << c.reply;
    // Requests pile up over the loop, so the last one belongs to this case.
    const nlohmann::json body = server_.requests().back()["body"];
    EXPECT_EQ(user_text(body), "Check: " + input_json() + " and again " + input_json());
  }
}

TEST_F(PromptHookTest, FencedReplyIsSchemaError) {
  // The fence and the verdict take 23 characters (8 + 11 + 4) and the whole reply 323, so the
  // quoted part must stop after 177 of the z's. All of it is ASCII, which makes 200 bytes equal to
  // 200 characters.
  const std::string reply = "```json\n{\"ok\":true}\n```" + std::string(300, 'z');
  answer(reply);
  const HookRunResult r = run(hook_config::PromptHook{"p"});
  const auto* error = std::get_if<outcome::Error>(&r.outcome);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 1);
  EXPECT_TRUE(error->message.starts_with("prompt hook: response did not match {ok, reason?} schema ("))
      << error->message;
  EXPECT_TRUE(error->message.ends_with("); got: " + reply.substr(0, 200))) << error->message;
}

TEST_F(PromptHookTest, MissingProviderOrModel) {
  // A default runner has neither provider nor model; the provider is checked first, so its message
  // is the one seen.
  EXPECT_EQ(run_hook_handler(HookRunner{}, hook_config::PromptHook{"p"}, event_, common_, async::CancelToken()).outcome,
            HookOutcome(outcome::Error{"prompt hook: no provider available", -1}));
  // The fixture still holds `runner_`, so the setter works on a copy and `runner_` keeps its
  // model.
  auto no_model = hook_runner_set_model(runner_, runner_->provider, std::nullopt);
  EXPECT_EQ(run_hook_handler(*no_model, hook_config::PromptHook{"p"}, event_, common_, async::CancelToken()).outcome,
            HookOutcome(outcome::Error{"prompt hook: no model available (no hook model and no default)", -1}));
}

TEST_F(PromptHookTest, StalledModelTimesOut) {
  // The answer would be an allow, but its headers are held back for 10 s against a limit of 300
  // ms, so the deadline comes first.
  ASSERT_TRUE(server_.append_answer_json({{"text", R"({"ok":true})"}, {"stall_before_headers_ms", 10000}}).has_value());
  hook_config::PromptHook hook{"p"};
  hook.timeout_ms = 300;
  EXPECT_EQ(run(hook).outcome, HookOutcome(outcome::Timeout{}));
}

// What the MCP client will serve; here a table of canned answers.
class CannedMcp : public HookMcpTools {
 public:
  std::expected<std::string, std::string> call_tool_text(std::string_view server, std::string_view tool,
                                                         const nlohmann::json& arguments,
                                                         const async::CancelToken& cancel) const override {
    // Kept for the test to inspect; the member is mutable because the call is const.
    last_arguments = arguments;
    if (tool == "plain") return "looks fine ";
    if (tool == "json") return R"({"decision":"block","reason":"nope"})";
    if (tool == "stall") {
      // Polls every 5 ms and gives up after 1000 rounds, about 5 s, so a token that never fires
      // fails the test instead of hanging it.
      for (int i = 0; i < 1000 && !cancel.is_cancelled(); ++i) std::this_thread::sleep_for(5ms);
      return std::unexpected(std::string("cancelled"));
    }
    return std::unexpected("server " + std::string(server) + " is not connected");
  }
  mutable nlohmann::json last_arguments;
};

TEST(McpToolHook, AnswersThroughTheManager) {
  auto mcp = std::make_shared<CannedMcp>();
  auto runner = hook_runner_set_shared(hook_runner_new(hook_config::HooksConfig{}), mcp);
  HookInvocation common = hook_invocation_new("/s/x.jsonl", "/w", std::nullopt, false, false, false);
  const hook_event::SubagentStart event{"inner", "worker"};
  // Event and invocation name different agents on purpose of the check below: the event's "inner"
  // must win over "outer" in the arguments.
  common.agent_id = "outer";
  auto run = [&](const char* tool, std::optional<std::uint64_t> limit = std::nullopt) {
    hook_config::McpToolHook h{"srv", tool};
    h.timeout_ms = limit;
    return run_hook_handler(*runner, h, event, common, async::CancelToken()).outcome;
  };
  EXPECT_EQ(run("plain"), HookOutcome(outcome::Allow{HookOutput{.system_message = "looks fine "}}));
  EXPECT_EQ(mcp->last_arguments["agent_id"], "inner");
  EXPECT_EQ(mcp->last_arguments["hook_event_name"], "SubagentStart");
  // The same tool text, when it is a hook output in JSON, is judged by the block rules and not
  // shown as a message.
  EXPECT_EQ(run("json"), HookOutcome(outcome::Block{"nope"}));
  EXPECT_EQ(run("other"),
            HookOutcome(outcome::Error{"mcp_tool hook: call_tool srv/other failed: server srv is not connected", -1}));
  // The tool itself returns the error "cancelled"; the expected timeout shows that the deadline is
  // checked before that error.
  EXPECT_EQ(run("stall", 100), HookOutcome(outcome::Timeout{}));
}

}  // namespace
}  // namespace tevra::hooks
