/*
 * Pins the text the client sends and the events it decodes, by comparing whole strings with
 * literals. The request tests build a client through client_for, change the fields under test and
 * read back the body, the URL, the headers or the chosen credential; no connection is involved.
 * The decoder test wraps each recorded body with data(), plays it through make_openai_stream in
 * two piece sizes and compares what drain collects. The cases share no state, so they can run in
 * any order.
 */
#include "core/provider/openai_compat.h"

#include <gtest/gtest.h>

#include "core/provider/hosts.h"
#include "core/provider/stream_test_support.h"

namespace tevra::provider {
namespace {

using testing::drain;
using testing::recorded_source;

// Sets the values that the literals below rely on: max_tokens 100 appears in the expected body,
// and "key" is the credential expected when no sign-in token applies. auth_mode keeps its default,
// so a test about placement has to set it.
OpenAiCompatClient client_for(std::string base_url, std::string model, ReasoningStyle style) {
  OpenAiCompatClient c;
  c.api_key = "key";
  c.model = std::move(model);
  c.base_url = std::move(base_url);
  c.max_tokens = 100;
  c.reasoning_style = style;
  return c;
}

// The whole body is one literal, so a change of member order fails as surely as a change of value.
// Besides the message rules, it fixes that system_text becomes the first message and that "qwen3"
// is sent to this endpoint as "openai_qwen3".
TEST(OpenAiRequest, BodyKeysInByteOrderAndMessageConversion) {
  OpenAiCompatClient c = client_for("https://gateway.internal.pavix.ai/v1/chat/completions", "qwen3",
                                    ReasoningStyle::kThinkingBudget);
  // With the thinking-budget style, Medium has to come out as enable_thinking true and
  // thinking_budget 8000.
  c.reasoning_effort = config::ReasoningEffort::Medium;
  ProviderRequest r;
  r.system_text = "SYS";
  // Each message covers a conversion rule. A tool result has to be a message of its own, so the
  // first user message splits into "a", the result for t0, and "b"; "b" then joins the next user
  // message, giving one entry with "b", "c" and the image. An assistant turn with a tool call is
  // sent with null content, dropping its text and thinking. The tool reference becomes a line of
  // text after "o", and the kSystem message is left out.
  r.messages = {
      Message{{block::Text{"a"}, block::ToolResult{"t0", std::string("r0"), false}, block::Text{"b"}}, Role::kUser, {}},
      Message{{block::Text{"c"}, block::Image{"image/png", "AA=="}}, Role::kUser, {}},
      Message{{block::Text{"drop me"}, block::Thinking{"x", std::nullopt}, block::ToolUse{"t1", "glob", {{"p", 1}}}},
              Role::kAssistant,
              {}},
      Message{{block::ToolResult{"t1", std::vector<ToolResultPart>{ToolResultTextPart{"o"}, ToolReferencePart{"grep"}},
                                 true}},
              Role::kUser,
              {}},
      Message{{block::Text{"plain"}}, Role::kAssistant, {}},
      Message{{block::Text{"sys"}}, Role::kSystem, {}},
  };
  r.tools = {{"glob", "Find", {{"type", "object"}}, std::nullopt}};
  EXPECT_EQ(
      c.request_body(r),
      R"({"enable_thinking":true,"max_tokens":100,"messages":[)"
      R"({"content":"SYS","role":"system"},)"
      R"({"content":[{"text":"a","type":"text"}],"role":"user"},)"
      R"({"content":"r0","role":"tool","tool_call_id":"t0"},)"
      R"({"content":[{"text":"b","type":"text"},{"text":"c","type":"text"},{"image_url":{"url":"data:image/png;base64,AA=="},"type":"image_url"}],"role":"user"},)"
      R"({"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"p\":1}","name":"glob"},"id":"t1","type":"function"}]},)"
      R"({"content":"o\n[tool_reference: grep]","role":"tool","tool_call_id":"t1"},)"
      R"({"content":"plain","role":"assistant"}],)"
      R"("model":"openai_qwen3","stream":true,"thinking_budget":8000,)"
      R"("tools":[{"function":{"description":"Find","name":"glob","parameters":{"type":"object"}},"type":"function"}]})");
}

// The request's override beats the client's own effort, which counts only under kInherit. Style
// kNone sends nothing even when both are set. With no effort at all, kEffort leaves its member
// out, while kThinkingBudget still sends an explicit enable_thinking false, without a budget.
TEST(OpenAiRequest, ReasoningOptions) {
  struct Case {
    ReasoningStyle style;
    std::optional<config::ReasoningEffort> profile;
    EffortOverride e;
    std::string want;  // the reasoning members, as they appear in the body
  };
  const Case cases[] = {
      {ReasoningStyle::kNone, config::ReasoningEffort::High, EffortOverride::kHigh, ""},
      {ReasoningStyle::kEffort, std::nullopt, EffortOverride::kLow, R"("reasoning_effort":"low")"},
      {ReasoningStyle::kEffort, std::nullopt, EffortOverride::kOff, R"("reasoning_effort":"off")"},
      {ReasoningStyle::kEffort, config::ReasoningEffort::High, EffortOverride::kInherit,
       R"("reasoning_effort":"high")"},
      {ReasoningStyle::kEffort, std::nullopt, EffortOverride::kInherit, ""},
      {ReasoningStyle::kThinkingBudget, std::nullopt, EffortOverride::kInherit, R"("enable_thinking":false)"},
      {ReasoningStyle::kThinkingBudget, std::nullopt, EffortOverride::kHigh,
       R"("enable_thinking":true|"thinking_budget":16000)"},
  };
  for (const auto& c : cases) {
    OpenAiCompatClient client = client_for("https://x.example/v1/chat/completions", "m", c.style);
    client.reasoning_effort = c.profile;
    ProviderRequest r;
    r.reasoning_effort = c.e;
    const std::string body = client.request_body(r);
    std::string found;
    // Cuts each reasoning member out of the body, from its key up to the next comma or brace, and
    // joins the pieces with "|". This works because the values are plain scalars; an object or a
    // string with a comma would be cut short. The keys are searched in a fixed order, so the kHigh
    // budget case gives enable_thinking first and thinking_budget second.
    for (std::string_view key : {"\"enable_thinking\":", "\"reasoning_effort\":", "\"thinking_budget\":"}) {
      const auto p = body.find(key);
      if (p == std::string::npos) continue;
      const auto end = body.find_first_of(",}", p);
      if (!found.empty()) found += "|";
      found += body.substr(p, end - p);
    }
    EXPECT_EQ(found, c.want) << body;
  }
}

// In QueryAk mode the credential goes into the URL and there must be no authorization header. The
// base URL already has "?v=1", so the parameter has to be joined with "&"; a second "?" would
// change the value of v.
TEST(OpenAiRequest, CredentialPlacementAndRouterKey) {
  OpenAiCompatClient c = client_for("https://x.example/v1/chat/completions?v=1", "m", ReasoningStyle::kNone);
  c.auth_mode = config::AuthMode::QueryAk;
  const http::Request q = c.build_openai_post("{}", "SECRET");
  EXPECT_EQ(q.url(), "https://x.example/v1/chat/completions?v=1&ak=SECRET");
  EXPECT_FALSE(q.header_value("authorization").has_value());
  // Here the secret is part of the configured URL itself, so the masking has to work on base_url
  // and not just on a credential added later.
  c.base_url = "https://x.example/chat?ak=SECRET";
  EXPECT_EQ(c.display_url(), "https://x.example/chat?ak=***");

  c.auth_mode = config::AuthMode::BearerToken;
  const http::Request b = c.build_openai_post("{}", "tok");
  EXPECT_EQ(b.header_value("authorization"), "Bearer tok");
  EXPECT_EQ(b.header_value("accept"), "text/event-stream");

  // Router handling needs the right URL and the right model together: changing only the model to
  // "other" below turns it off, and the client falls back to api_key although a sign-in token is
  // still available.
  OpenAiCompatClient router = client_for(std::string(config::kRouterChatCompletionsUrl), "pavix-router/auto",
                                         ReasoningStyle::kEffort);
  EXPECT_TRUE(router.is_router_request());
  EXPECT_EQ(router.request_api_key(), "key");  // no stored sign-in
  router.signin_token = [] { return std::optional<std::string>("signed-in"); };
  EXPECT_EQ(router.request_api_key(), "signed-in");
  router.model = "other";
  EXPECT_FALSE(router.is_router_request());
  EXPECT_EQ(router.request_api_key(), "key");
  // The match looks at the host without regard to case and treats an explicit 443 as the https
  // default. The path plays no part, while another port makes it a different endpoint even with
  // the router's usual path.
  EXPECT_TRUE(matches_router_base_url("https://ROUTER.pavix.ai:443/other/path"));
  EXPECT_FALSE(matches_router_base_url("https://router.pavix.ai:8443/models/v1/chat/completions"));
}

// One server-sent event: the blank line ends it, so calls can be joined with + to make a stream.
std::string data(std::string_view d) { return "data: " + std::string(d) + "\n\n"; }

// Rules worth knowing in the table: the stop event waits until usage has been delivered, even when
// the finish reason came first. Tool fragments are matched by index; one that arrives before its
// id and name ("lost") or has no index ("x") yields nothing, and a later id "zz" does not replace
// "b". Tool ends come in index order, so a (0) ends before b (1) although b started first.
TEST(OpenAiDecoder, Streams) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> want;
    std::optional<std::string> failure;  // the transport's failure after the body
  };
  const Case cases[] = {
      {"text, reasoning and usage",
       data(R"({"choices":[{"delta":{"role":"assistant","reasoning_content":"th"}}]})") +
           data(R"({"choices":[{"delta":{"reasoning_content":"ink"}}]})") +
           data(R"({"choices":[{"delta":{"content":"Hi"}}]})") +
           data(R"({"choices":[{"delta":{"content":""},"finish_reason":"stop"}]})") +
           data(R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})") + data("[DONE]  ") +
           data("[DONE]"),
       {"thinking th", "thinking ink", "text Hi", "usage 5 2 0 0", "complete thinking think nosig", "stop end_turn"}},
      {"tool calls with indices 1 then 0",
       data(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"lost"}}]}}]})") +
           data(
               R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"grep","arguments":"{\"q\""}}]}}]})") +
           data(
               R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"glob","arguments":""}}]}}]})") +
           data(
               R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"zz","function":{"arguments":":1}"}},{"function":{"arguments":"x"}}]}}]})") +
           data(
               R"({"choices":[{"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":7}}})") +
           data("[DONE]"),
       {"tool_start b grep", "tool_input b {\"q\"", "tool_start a glob", "tool_input b :1}", "usage 1 1 0 7",
        "tool_end a", "tool_end b", "stop tool_use"}},
      // The finish reason says the service ended the answer; a close before [DONE] loses nothing.
      {"finish reason but no [DONE]",
       data(R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})"),
       {"text x", "stop end_turn"}},
      {"tool calls finished, then broken before [DONE]",
       data(
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"glob","arguments":"{}"}}]}}]})") +
           data(R"({"choices":[{"finish_reason":"tool_calls"}]})"),
       {"tool_start a glob", "tool_input a {}", "tool_end a", "stop tool_use"},
       "reset"},
      // Without either, the answer was cut, wherever the cut falls.
      {"closed after some text",
       data(R"({"choices":[{"delta":{"role":"assistant","content":"Half"}}]})"),
       {"text Half",
        "error Transport: transport: stream ended mid-response before [DONE] and without a finish_reason (url=u, "
        "events_received=1, elapsed_ms=0)"}},
      {"closed inside a tool call's arguments",
       data(R"({"choices":[{"delta":{"reasoning_content":"hm"}}]})") +
           data(
               R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"write_file","arguments":"{\"pa"}}]}}]})"),
       {"thinking hm", "tool_start a write_file", "tool_input a {\"pa",
        "error Transport: transport: stream ended mid-response before [DONE] and without a finish_reason (url=u, "
        "events_received=2, elapsed_ms=0)"}},
      {"broken after some text",
       data(R"({"choices":[{"delta":{"content":"Half"}}]})"),
       {"text Half",
        "error Transport: transport: stream broke mid-response: Transport error: reset (url=u, events_received=1, "
        "elapsed_ms=0)"},
       "reset"},
      // An error chunk is the service's own end of the answer, not a cut.
      {"error chunk",
       data(R"({"choices":[{"delta":{"content":"a"}}]})") +
           data(R"({"error":{"type":"server_error","message":"Overloaded"}})") +
           data(R"({"choices":[{"delta":{"content":"never"}}]})"),
       {"text a", "error Server: server error 500: Overloaded"}},
      {"rate-limit error chunk",
       data(R"({"error":{"type":"rate_limit_error","message":"slow down"}})"),
       {"error RateLimited: rate limited"}},
      {"other finish reason",
       data(R"({"choices":[{"finish_reason":"content_filter"}]})") + data("[DONE]"),
       {"stop other content_filter"}},
      {"length",
       data(R"({"choices":[{"finish_reason":"length"}],"request_logid":"r1"})") + data("[DONE]"),
       {"logid r1", "stop max_tokens"}},
      {"error chunk is not fatal to decoding",
       data("{nope") + data(R"({"choices":[{"delta":{"content":"y"}}]})") + data("[DONE]"),
       {"error Decode: decode: trandex chunk parse: [json.exception.parse_error.101] parse error at line 1, column 3: "
        "syntax error while parsing object key - invalid literal; last read: '{no'; expected string literal on `{nope`",
        "text y", "stop end_turn"}},
  };
  for (const auto& c : cases) {
    // Pieces of 5 bytes cut lines and JSON in the middle, while 4096 holds any of these bodies
    // whole. Both must give the same events, so the result cannot depend on how the network
    // divides the data.
    for (std::size_t piece : {std::size_t{5}, std::size_t{4096}}) {
      // The "u" passed as the URL is what shows up as url=u in the expected transport errors.
      auto stream = make_openai_stream(recorded_source(c.body, piece, c.failure), std::nullopt, std::nullopt, "u",
                                       async::real_clock().now());
      auto got = drain(*stream);
      if (!got.empty()) {
        // elapsed_ms depends on the wall clock; pin it for the comparison.
        auto& last = got.back();
        // Only the last event is adjusted, since a cut or broken stream reports its error there.
        // Everything from "elapsed_ms=" on is replaced, so the closing parenthesis has to be added
        // again.
        if (auto p = last.find("elapsed_ms="); p != std::string::npos) last = last.substr(0, p) + "elapsed_ms=0)";
      }
      EXPECT_EQ(got, c.want) << c.name << " piece " << piece;
    }
  }
}

}  // namespace
}  // namespace tevra::provider
