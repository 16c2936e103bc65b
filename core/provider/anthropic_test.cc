/*
 * Pins what the Anthropic client sends and how it decodes an answer, mostly by comparing whole
 * strings, so key order and spacing count as much as values. The request tests fill a
 * ProviderRequest by hand and compare the JSON that request_body or system_dump_line returns. The
 * decoder tests feed recorded server-sent events through make_anthropic_stream and compare the
 * one-line summaries that drain collects. A change to a key, a cache marker or the order of events
 * must be matched in the literals here.
 */
#include "core/provider/anthropic.h"

#include <gtest/gtest.h>

#include "core/provider/hosts.h"
#include "core/provider/stream_test_support.h"

namespace tevra::provider {
namespace {

using testing::drain;
using testing::recorded_source;
using testing::sse_event;

// Leaves reasoning_effort unset, so a request with kInherit has no effort to fall back on and its
// thinking label is "off". The limit of 1000 shows up as "max_tokens":1000 in each body whose
// request sets no limit of its own.
AnthropicClient client_for(std::string base_url, std::string model) {
  AnthropicClient c;
  c.api_key = "k";
  c.model = std::move(model);
  c.base_url = std::move(base_url);
  c.max_tokens = 1000;
  return c;
}

Message user_text(std::string t) {
  return Message{{block::Text{std::move(t)}}, Role::kUser, MessageOrigin::kUserInput};
}

// Follows one request with all kinds of content through the Anthropic API form: system segments as
// separate blocks, markers on some blocks, tools, and a stored thinking block without a signature,
// which is written with no signature key.
TEST(AnthropicRequest, ThreeSegmentsGetCacheMarkersAndTheLastTwoUserMessages) {
  const AnthropicClient c = client_for(std::string(kAnthropicApiBaseUrl) + "/", "claude-x");
  ProviderRequest r;
  // The markers land on tools and memory, here the last segment of each scope and also the last
  // two segments; base gets none. Each segment after the first begins with "\n\n" inside its own
  // text.
  r.system_segments = {{"base", "You are helpful.", CacheScope::kGlobal},
                       {"tools", "Use tools.", CacheScope::kGlobal},
                       {"memory", "Remember.", CacheScope::kSession}};
  // Three messages have the user role: "first", the tool result and "second". Only the last two
  // get a marker, and the tool result counts although its origin is left at the default. The
  // system-role message does not appear in the expected messages.
  r.messages = {
      user_text("first"),
      Message{{block::Text{"ok"}, block::ToolUse{"t1", "glob", {{"pattern", "*"}}}}, Role::kAssistant, {}},
      Message{{block::ToolResult{"t1", std::vector<ToolResultPart>{ToolResultTextPart{"a"}, ToolReferencePart{"grep"}},
                                 false}},
              Role::kUser,
              {}},
      Message{{block::Thinking{"hm", std::nullopt}, block::Text{"done"}}, Role::kAssistant, {}},
      user_text("second"),
      Message{{block::Text{"sys"}}, Role::kSystem, {}}};
  // The fourth field is true here, yet the expected tools entry holds just name, description and
  // input_schema.
  r.tools = {{"glob", "Find files", {{"type", "object"}}, true}};
  // On this service kOff adds no thinking key at all; the DeepSeek case below writes "disabled"
  // for the same value.
  r.reasoning_effort = EffortOverride::kOff;
  // url() only joins strings, so the slash at the end of the base URL gives a double slash. The
  // body below still has block markers, so the base URL is recognised as the Anthropic API with
  // that slash.
  EXPECT_EQ(c.url(), "https://api.anthropic.com//v1/messages");
  // Blocks with a marker have their keys in alphabetical order (cache_control, text, type), while
  // blocks without one start with type. The literal must keep both orders.
  EXPECT_EQ(
      c.request_body(r),
      R"({"model":"claude-x","max_tokens":1000,)"
      R"("system":[{"type":"text","text":"You are helpful."},)"
      R"({"type":"text","text":"\n\nUse tools.","cache_control":{"type":"ephemeral"}},)"
      R"({"type":"text","text":"\n\nRemember.","cache_control":{"type":"ephemeral"}}],)"
      R"("tools":[{"name":"glob","description":"Find files","input_schema":{"type":"object"}}],)"
      R"("messages":[{"role":"user","content":[{"type":"text","text":"first"}]},)"
      R"({"role":"assistant","content":[{"type":"text","text":"ok"},{"type":"tool_use","id":"t1","name":"glob","input":{"pattern":"*"}}]},)"
      R"({"role":"user","content":[{"cache_control":{"type":"ephemeral"},"content":[{"text":"a","type":"text"},{"tool_name":"grep","type":"tool_reference"}],"is_error":false,"tool_use_id":"t1","type":"tool_result"}]},)"
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"done"}]},)"
      R"({"role":"user","content":[{"cache_control":{"type":"ephemeral"},"text":"second","type":"text"}]}],)"
      R"("stream":true})");
}

// Runs one short request against several services, since each wants its own keys for caching,
// routing and thinking. The thinking label is checked beside the body so that the two cannot drift
// apart.
TEST(AnthropicRequest, ServiceSpecificBodies) {
  struct Case {
    std::string name;
    std::string base_url;
    std::string model;
    // Goes both into the request and into thinking_label, so one value drives want and label.
    EffortOverride effort;
    std::string want;
    std::string label;
  };
  // Has no closing brace on purpose: service keys such as "thinking" come after "stream", and each
  // case adds its own keys and the final brace.
  const std::string msgs = R"("messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"stream":true)";
  // The same message with a marker on its text block, which also sorts that block's keys. Only the
  // OpenRouter cases use it.
  const std::string cached_msgs =
      R"("messages":[{"role":"user","content":[{"cache_control":{"type":"ephemeral"},"text":"hi","type":"text"}]}],"stream":true)";
  // DeepSeek is recognised in two ways: by host with the model "chat", and by the model name
  // "deepseek-r" on an unrelated host. There kHigh becomes effort "max", and the label says "max"
  // too. On BigModel kMedium becomes a budget of 4096 tokens, and the label is just "enabled". The
  // provider key is added for "anthropic/claude" but not for "meta/llama". The vem case puts one
  // cache_control at the top level instead of marking blocks.
  const Case cases[] = {
      {"openrouter anthropic model", "https://openrouter.ai/api", "anthropic/claude", EffortOverride::kInherit,
       R"({"model":"anthropic/claude","max_tokens":1000,"system":"S",)" + cached_msgs +
           R"(,"provider":{"order":["Anthropic"],"allow_fallbacks":false}})",
       "off"},
      {"openrouter other model", "https://openrouter.ai/api", "meta/llama", EffortOverride::kInherit,
       R"({"model":"meta/llama","max_tokens":1000,"system":"S",)" + cached_msgs + "}", "off"},
      {"deepseek effort off", "https://api.deepseek.com/anthropic", "chat", EffortOverride::kOff,
       R"({"model":"chat","max_tokens":1000,"system":"S",)" + msgs + R"(,"thinking":{"type":"disabled"}})", "disabled"},
      {"deepseek high", "https://x.example", "deepseek-r", EffortOverride::kHigh,
       R"({"model":"deepseek-r","max_tokens":1000,"system":"S",)" + msgs +
           R"(,"thinking":{"type":"enabled"},"output_config":{"effort":"max"}})",
       "max"},
      {"bigmodel medium", "https://open.bigmodel.cn/api/anthropic", "glm", EffortOverride::kMedium,
       R"({"model":"glm","max_tokens":1000,"system":"S",)" + msgs +
           R"(,"thinking":{"type":"enabled","budget_tokens":4096}})",
       "enabled"},
      {"vem endpoint", std::string(kVemBaseUrls[0]) + "/", "m", EffortOverride::kInherit,
       R"({"model":"m","max_tokens":1000,"cache_control":{"type":"ephemeral"},"system":"S",)" + msgs + "}", "off"},
  };
  for (const auto& c : cases) {
    const AnthropicClient client = client_for(c.base_url, c.model);
    ProviderRequest r;
    r.system_segments = {{"base", "ignored when not caching", CacheScope::kGlobal}};
    r.system_text = "S";
    r.messages = {user_text("hi")};
    r.reasoning_effort = c.effort;
    // OpenRouter counts as native caching, where segments are written as blocks; without them the
    // body carries system_text as a plain string. The other cases keep their segment and still
    // send "S", which shows that it is passed over there.
    if (c.name.starts_with("openrouter")) r.system_segments.clear();
    EXPECT_EQ(client.request_body(r), c.want) << c.name;
    EXPECT_EQ(client.thinking_label(c.effort), c.label) << c.name;
  }
}

// Covers a gateway that matches none of the special services: no markers, and the tool result's
// content is one string instead of a list of parts. The tool reference becomes a sentence, joined
// to the text part "out" by a newline.
TEST(AnthropicRequest, ToolResultPartsAreFlattenedOffTheAnthropicApi) {
  const AnthropicClient c = client_for("https://gateway.example", "m");
  ProviderRequest r;
  r.messages = {Message{
      {block::ToolResult{"t", std::vector<ToolResultPart>{ToolResultTextPart{"out"}, ToolReferencePart{"grep"}}, true}},
      Role::kUser,
      {}}};
  // A limit in the request wins over the client's: the body says 5, not 1000.
  r.max_tokens = 5;
  // With no system text, segments or tools set, the "system" and "tools" keys are left out rather
  // than written empty.
  EXPECT_EQ(
      c.request_body(r),
      R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t",)"
      R"("content":"out\nActivated tool: grep. Use it in subsequent turns.","is_error":true}]}],"stream":true})");
}

// Plays whole and broken answers through the decoder. An answer ends in a "stop" line or in an
// "error" line, and nothing follows either of them.
TEST(AnthropicDecoder, Streams) {
  // Supplies the input and cache-read counts that a later message_delta is merged with. In the
  // tool use case that event brings output 9 and cache creation 4, so the line reads "usage 10 9 4
  // 3": input, output, cache creation, cache read. Cases that send this start but no later usage
  // expect no usage line.
  const std::string start = sse_event(
      "message_start",
      R"({"type":"message_start","message":{"usage":{"input_tokens":10,"cache_read_input_tokens":3}}})");
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> want;
    // When set, the recorded source fails with this text after the body; when empty, the stream
    // simply ends.
    std::optional<std::string> failure;
  };
  // The stop reason decides how a lost connection is judged. Once message_delta has recorded one,
  // or message_stop has arrived, a close or a break still gives a normal stop; before that it is a
  // Transport error. events_received counts every event, pings too: start, ping, block start and
  // delta make 4. Signature pieces are joined and reported when the block stops. A text delta
  // inside a thinking block and a stop for the unopened index 7 are ignored. Index 4294967296 is
  // 2^32, one more than 32 unsigned bits hold, so it is a Decode error.
  const Case cases[] = {
      {"text",
       start + sse_event("ping", "{}") +
           sse_event("content_block_start", R"({"index":0,"content_block":{"type":"text","text":""}})") +
           sse_event("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"Hel"}})") +
           sse_event("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"lo"}})") +
           sse_event("content_block_stop", R"({"index":0})") +
           sse_event("message_delta", R"({"delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":5}})") +
           sse_event("message_stop", "{}"),
       {"text Hel", "text lo", "usage 10 5 0 3", "stop end_turn"}},
      {"thinking with signature in two pieces",
       start + sse_event("content_block_start", R"({"index":0,"content_block":{"type":"thinking","thinking":""}})") +
           sse_event("content_block_delta", R"({"index":0,"delta":{"type":"thinking_delta","thinking":"a"}})") +
           sse_event("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"ignored"}})") +
           sse_event("content_block_delta", R"({"index":0,"delta":{"type":"thinking_delta","thinking":"b"}})") +
           sse_event("content_block_delta", R"({"index":0,"delta":{"type":"signature_delta","signature":"s1"}})") +
           sse_event("content_block_delta", R"({"index":0,"delta":{"type":"signature_delta","signature":"s2"}})") +
           sse_event("content_block_stop", R"({"index":0})") + sse_event("content_block_stop", R"({"index":7})") +
           sse_event("message_stop", "{}"),
       {"thinking a", "thinking b", "complete thinking ab sig=s1s2", "stop end_turn"}},
      {"tool use in pieces, usage merged, eof after message_delta",
       start +
           sse_event("content_block_start",
                     R"({"index":1,"content_block":{"type":"tool_use","id":"tu1","name":"glob"}})") +
           sse_event("content_block_delta",
                     R"({"index":1,"delta":{"type":"input_json_delta","partial_json":"{\"pat"}})") +
           sse_event("content_block_delta",
                     R"({"index":1,"delta":{"type":"input_json_delta","partial_json":"tern\":1}"}})") +
           sse_event("content_block_stop", R"({"index":1})") +
           sse_event(
               "message_delta",
               R"({"delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9,"cache_creation_input_tokens":4}})"),
       {"tool_start tu1 glob", "tool_input tu1 {\"pat", "tool_input tu1 tern\":1}", "tool_end tu1", "usage 10 9 4 3",
        "stop tool_use"}},
      {"redacted thinking and log id, then a cut between blocks",
       sse_event("content_block_start",
                 R"({"index":0,"content_block":{"type":"redacted_thinking","data":"xyz"},"logid":"L1"})") +
           sse_event("content_block_stop", R"({"index":0})"),
       {"logid L1", "complete redacted xyz",
        "error Transport: transport: stream ended mid-response before message_stop (url=u, events_received=2, "
        "last_event_type=content_block_stop, elapsed_ms=0)"}},
      {"overloaded error without message",
       start + sse_event("error", R"({"type":"error","error":{"type":"overloaded_error"}})") +
           sse_event("message_stop", "{}"),
       {R"(error Server: server error 529: {"type":"error","error":{"type":"overloaded_error"}})"}},
      {"rate limit error",
       sse_event("error", R"({"error":{"type":"rate_limit_error","message":"slow"}})"),
       {"error RateLimited: rate limited"}},
      {"api error",
       sse_event("error", R"({"error":{"type":"api_error","message":"oops"}})"),
       {"error Server: server error 500: oops"}},
      {"usage without output tokens",
       start + sse_event("message_delta", R"({"delta":{},"usage":{"input_tokens":1}})"),
       {"error Decode: decode: missing or invalid `output_tokens`"}},
      {"index out of range",
       sse_event("content_block_stop", R"({"index":4294967296})"),
       {"error Decode: decode: out of range integral type conversion attempted"}},
      {"missing delta", sse_event("content_block_delta", R"({"index":0})"), {"error Decode: decode: missing `delta`"}},
      {"message_stop without message_delta", sse_event("message_stop", "{}"), {"stop end_turn"}},
      {"broken after text",
       sse_event("content_block_start", R"({"index":0,"content_block":{"type":"text"}})") +
           sse_event("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"x"}})"),
       {"text x",
        "error Transport: transport: stream broke mid-response: Transport error: reset (url=u, events_received=2, "
        "last_event_type=content_block_delta, elapsed_ms=0)"},
       "reset"},
      // A connection closed before message_stop never gives a whole answer: it is a cut, wherever
      // it falls.
      {"closed after some text",
       start + sse_event("ping", "{}") +
           sse_event("content_block_start", R"({"index":0,"content_block":{"type":"text","text":""}})") +
           sse_event("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"Half"}})"),
       {"text Half",
        "error Transport: transport: stream ended mid-response before message_stop (url=u, events_received=4, "
        "last_event_type=content_block_delta, elapsed_ms=0)"}},
      {"closed inside a tool call's input",
       start +
           sse_event("content_block_start",
                     R"({"index":0,"content_block":{"type":"tool_use","id":"tu1","name":"write_file"}})") +
           sse_event("content_block_delta",
                     R"({"index":0,"delta":{"type":"input_json_delta","partial_json":"{\"pa"}})"),
       {"tool_start tu1 write_file", "tool_input tu1 {\"pa",
        "error Transport: transport: stream ended mid-response before message_stop (url=u, events_received=3, "
        "last_event_type=content_block_delta, elapsed_ms=0)"}},
      {"closed after a whole tool call, before message_delta",
       start +
           sse_event("content_block_start",
                     R"({"index":0,"content_block":{"type":"tool_use","id":"tu1","name":"glob"}})") +
           sse_event("content_block_delta", R"({"index":0,"delta":{"type":"input_json_delta","partial_json":"{}"}})") +
           sse_event("content_block_stop", R"({"index":0})"),
       {"tool_start tu1 glob", "tool_input tu1 {}", "tool_end tu1",
        "error Transport: transport: stream ended mid-response before message_stop (url=u, events_received=4, "
        "last_event_type=content_block_stop, elapsed_ms=0)"}},
      {"closed right after message_start",
       start,
       {"error Transport: transport: stream ended mid-response before message_stop (url=u, events_received=1, "
        "last_event_type=message_start, elapsed_ms=0)"}},
      {"broken after message_delta: the recorded stop finishes the answer",
       sse_event("content_block_start", R"({"index":0,"content_block":{"type":"text"}})") +
           sse_event("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"x"}})") +
           sse_event("message_delta", R"({"delta":{"stop_reason":"end_turn"}})"),
       {"text x", "stop end_turn"},
       "reset"},
      {"broken after message_stop: the answer is whole",
       sse_event("content_block_start", R"({"index":0,"content_block":{"type":"text"}})") +
           sse_event("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"x"}})") +
           sse_event("message_stop", "{}"),
       {"text x", "stop end_turn"},
       "reset"},
  };
  for (const auto& c : cases) {
    // Small pieces cut events in the middle of names, JSON and line ends, while 4096 takes a body
    // in one go. Both must give the same lines, including events_received, so the decoder may not
    // depend on where reads fall.
    for (std::size_t piece : {std::size_t{3}, std::size_t{4096}}) {
      auto stream = make_anthropic_stream(recorded_source(c.body, piece, c.failure), std::nullopt, std::nullopt, "m",
                                          "u", async::real_clock().now());
      auto got = drain(*stream);
      // back() on an empty vector is undefined, so an empty result goes straight to the comparison
      // and fails there.
      if (!got.empty()) {
        // elapsed_ms depends on the wall clock; pin it for the comparison.
        auto& last = got.back();
        // Only the last line can hold the time, because a Transport error ends the answer. The cut
        // drops everything from "elapsed_ms=" on, so the closing bracket is put back:
        // "elapsed_ms=12)" becomes "elapsed_ms=0)".
        if (auto p = last.find("elapsed_ms="); p != std::string::npos) last = last.substr(0, p) + "elapsed_ms=0)";
      }
      EXPECT_EQ(got, c.want) << c.name << " piece " << piece;
    }
  }
}

// A log id taken from the response headers is reported before anything decoded from the body, in
// the same "logid" form as one found inside an event.
TEST(AnthropicDecoder, HeaderLogIdComesFirst) {
  auto stream = make_anthropic_stream(recorded_source(sse_event("message_stop", "{}"), 4096), std::nullopt,
                                      std::string("H1"), "m", "u", async::real_clock().now());
  EXPECT_EQ(drain(*stream), (std::vector<std::string>{"logid H1", "stop end_turn"}));
}

}  // namespace
}  // namespace tevra::provider

namespace tevra::provider {
namespace {

// Checks the whole dump line for a service without native caching, then the fallback for a request
// that has no segments.
TEST(AnthropicRequest, SystemSegmentDumpLine) {
  AnthropicClient c;
  c.model = "m";
  c.base_url = "https://gateway.example";
  ProviderRequest r;
  // The first text has a newline and quotes to tell its forms apart. It is 6 bytes long (H, i,
  // newline, quote, x, quote), and both the size and the hash are taken from this raw text. The
  // preview holds the escaped form, which the JSON line then escapes again.
  r.system_segments = {{"base", "Hi\n\"x\"", CacheScope::kGlobal}, {"mem", "m", CacheScope::kSession}};
  // The system message is not counted, so messages_count is 2. With a single user message, at
  // index 0, the pair of indices is filled from the right: [null,0].
  r.messages = {Message{{block::Text{"a"}}, Role::kUser, {}}, Message{{block::Text{"b"}}, Role::kAssistant, {}},
                Message{{block::Text{"s"}}, Role::kSystem, {}}};
  r.tools = {{"glob", "Find", {{"type", "object"}}, std::nullopt}};
  // tools_sha256 is the hash of the compact tools array in the same form as in a request body, so
  // a change to that form changes the hash too.
  EXPECT_EQ(c.system_dump_line(r, 3, "2025-01-01T00:00:00Z", std::nullopt),
            R"({"last_two_user_indices":[null,0],"messages_count":2,"session_id":null,)"
            R"("supports_native_per_block_cache":false,"system_blocks":[)"
            R"({"bytes":6,"content_preview":"Hi\\n\\\"x\\\"","label":"base","scope":"global","sha256":")" +
                sha256_hex_text("Hi\n\"x\"") +
                R"("},)"
                R"({"bytes":1,"content_preview":"m","label":"mem","scope":"session","sha256":")" +
                sha256_hex_text("m") + R"("}],"tools_sha256":")" +
                sha256_hex_text(R"([{"name":"glob","description":"Find","input_schema":{"type":"object"}}])") +
                R"(","ts":"2025-01-01T00:00:00Z","turn_request_serial":3})");
  // Without segments the plain system_text is recorded as one block with label and scope "flat".
  // Only that part is searched for, as the rest is pinned above.
  r.system_segments.clear();
  r.system_text = "flat text";
  EXPECT_NE(c.system_dump_line(r, 0, "t", std::string("sess")).find(R"("label":"flat","scope":"flat")"),
            std::string::npos);
}

}  // namespace
}  // namespace tevra::provider
