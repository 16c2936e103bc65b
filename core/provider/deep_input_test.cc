// What the model service sends, nested far too deep or mangled: both stream decoders and the
// HTTP layer's readers answer with events or errors and never exhaust the stack.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/provider/anthropic.h"
#include "core/provider/openai_compat.h"
#include "core/provider/provider_error.h"
#include "core/provider/stream_test_support.h"
#include "tests/support/testing/mutate.h"

namespace tevra::provider {
namespace {

using testing::drain;
using testing::recorded_source;
using testing::sse_event;

// Far beyond the depth at which the expected parse errors appear, which is the 128th open
// container.
constexpr int kDeep = 20000;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
std::string deep_arrays() { return repeat("[", kDeep) + repeat("]", kDeep); }

// An event with only a data field; the blank line ends it.
std::string chunk_event(std::string_view d) { return "data: " + std::string(d) + "\n\n"; }

std::vector<std::string> drain_anthropic(const std::string& body) {
  auto stream = make_anthropic_stream(recorded_source(body, 4096), std::nullopt, std::nullopt, "m", "u",
                                      async::real_clock().now());
  return drain(*stream);
}
std::vector<std::string> drain_openai(const std::string& body) {
  auto stream = make_openai_stream(recorded_source(body, 4096), std::nullopt, std::nullopt, "u",
                                   async::real_clock().now());
  return drain(*stream);
}

// A complete small answer. Its input count comes with the first event and its output count near
// the end, and the expected "usage 1 2 0 0" joins the two.
const std::string kAnthropicText =
    sse_event("message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":1}}})") +
    sse_event("content_block_start", R"({"index":0,"content_block":{"type":"text","text":""}})") +
    sse_event("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"Hi"}})") +
    sse_event("content_block_stop", R"({"index":0})") +
    sse_event("message_delta", R"({"delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})") +
    sse_event("message_stop", "{}");
// No chunk here carries usage, so the expected lists have no usage entry, and the finish reason
// "stop" comes out as "end_turn".
const std::string kOpenAiText = chunk_event(R"({"choices":[{"delta":{"content":"Hi"}}]})") +
                                chunk_event(R"({"choices":[{"finish_reason":"stop"}]})") + chunk_event("[DONE]");

// Each body puts the deep event before a normal answer, so the expected list also shows whether
// the decoder carries on. The Anthropic decoder skips a bad ping but ends at a bad delta, while
// the OpenAI one reports the bad chunk and still delivers the text after it.
TEST(DeepInput, StreamEventsNestedTwentyThousandDeep) {
  struct Case {
    std::string name;
    bool anthropic;
    std::string body;
    std::vector<std::string> want;
  };
  // The columns follow from the depth. The delta's prefix is 19 characters and opens one object,
  // so the 128th container is the 127th bracket, at column 146. The shorter 5-character prefix
  // gives 132, and 127 nested objects of 5 characters each put the next brace at 636.
  const std::string too_deep = "recursion limit exceeded at line 1 column ";
  const Case cases[] = {
      // An event the decoder does not need is passed over when it cannot be read, as before.
      {"anthropic ping with a deep member",
       true,
       sse_event("ping", R"({"type":"ping","x":)" + deep_arrays() + "}") + kAnthropicText,
       {"text Hi", "usage 1 2 0 0", "stop end_turn"}},
      {"anthropic ping with a log id below the limit",
       true,
       sse_event("ping", repeat(R"({"a":)", 100) + R"({"logid":"L"})" + repeat("}", 100)) + kAnthropicText,
       {"logid L", "text Hi", "usage 1 2 0 0", "stop end_turn"}},
      {"anthropic delta with a deep member",
       true,
       sse_event("message_start", R"({"message":{}})") +
           sse_event("content_block_delta", R"({"index":0,"delta":)" + deep_arrays() + "}") + kAnthropicText,
       {"error Decode: decode: " + too_deep + "146"}},
      {"openai chunk with a deep member",
       false,
       chunk_event(R"({"x":)" + deep_arrays() + "}") + kOpenAiText,
       {"error Decode: decode: trandex chunk parse: " + too_deep + "132 on `{\"x\":" + deep_arrays() + "}`", "text Hi",
        "stop end_turn"}},
      {"openai chunk of deep objects holding a log id",
       false,
       chunk_event(repeat(R"({"a":)", kDeep) + R"({"logid":"L"})" + repeat("}", kDeep)) + kOpenAiText,
       {"error Decode: decode: trandex chunk parse: " + too_deep + "636 on `" + repeat(R"({"a":)", kDeep) +
            R"({"logid":"L"})" + repeat("}", kDeep) + "`",
        "text Hi", "stop end_turn"}},
  };
  for (const auto& c : cases) {
    auto got = c.anthropic ? drain_anthropic(c.body) : drain_openai(c.body);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(DeepInput, HttpLayerReadersOfDeepValues) {
  // A value built deeper than any parsed event can be: the search stops at the reader's depth.
  nlohmann::json deep = nlohmann::json::object({{"logid", "bottom"}});
  // Moving the previous value into its new wrapper avoids copying the whole nest on every round.
  for (int i = 0; i < kDeep; ++i) deep = nlohmann::json::object({{"a", std::move(deep)}});
  EXPECT_EQ(find_log_id_in_json(deep), std::nullopt);
  nlohmann::json shallow = nlohmann::json::object({{"logid", "near"}});
  // The counterpart to the deep value: 100 array layers are still searched, and the number beside
  // each nested value must not stop the search.
  for (int i = 0; i < 100; ++i) shallow = nlohmann::json::array({1, std::move(shallow)});
  EXPECT_EQ(find_log_id_in_json(shallow), "near");
  // An error body nested too deep has no error code, and its status maps as usual.
  const std::string body = R"({"error":{"code":"ak_invalid","x":)" + deep_arrays() + "}}";
  // The code stands before the deep member, yet it is not picked up, because the body as a whole
  // cannot be parsed.
  EXPECT_EQ(error_code_from_body(body), std::nullopt);
  EXPECT_EQ(provider_error_from_status(401, std::nullopt, body).kind, ProviderError::Kind::kUnauthorized);
}

// Openers that deepen the nesting, stream field prefixes, and the blank line that splits one event
// into two.
constexpr std::string_view kRuns[] = {"[", "{\"a\":", "data: ", "event: ping\n", "\n\n", "{\"logid\":"};
// Besides JSON punctuation and line breaks the bytes include 0xff, which cannot occur in valid
// UTF-8. The damage refers to kRuns, so that array has to be declared first.
const tevra::testing::Damage kDamage{"[]{}\":,\n\r:x0\\\xff", kRuns, kDeep / 4};

TEST(DeepInput, MutatedStreamsNeverCrashADecoder) {
  std::mt19937 rng(7321);  // fixed: the same streams on every run
  for (int i = 0; i < 1500; ++i) {
    // Alternating gives 750 damaged streams to each decoder.
    const bool anthropic = i % 2 == 0;
    const std::string body = tevra::testing::mutate(anthropic ? kAnthropicText : kOpenAiText, kDamage, rng);
    const auto got = anthropic ? drain_anthropic(body) : drain_openai(body);
    // Damaged input has no fixed answer, so the events are not compared; the test asks that
    // decoding returns and that the number of events stays bounded.
    EXPECT_LE(got.size(), 10000u);
  }
}

}  // namespace
}  // namespace tevra::provider
