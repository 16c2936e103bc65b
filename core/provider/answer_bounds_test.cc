// The bounds of one answer in both decoders: the bytes its text, thinking and tool input may
// stream, one event that never completes, and the deadline, whether the service goes silent or
// keeps sending events that carry nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/http/memory_body.h"
#include "core/provider/anthropic.h"
#include "core/provider/openai_compat.h"
#include "core/provider/stream_test_support.h"

namespace tevra::provider {
namespace {

using namespace std::chrono_literals;
using testing::describe;
using testing::sse_event;

enum class Wire { kAnthropic, kOpenAi };

// A body that hands out its pieces, then stays silent until the reader's deadline (moving the
// manual clock there), or, with `ping`, sends an event that carries nothing every second.
class SilentBody final : public http::BodySource {
 public:
  SilentBody(std::vector<std::string> pieces, async::ManualClock& clock, std::string ping = {})
      : pieces_(std::move(pieces)), clock_(clock), ping_(std::move(ping)) {}

  std::expected<std::string, http::BodyEnd> next_chunk(const async::Deadline* deadline,
                                                       const async::CancelToken*) override {
    if (next_ < pieces_.size()) return pieces_[next_++];
    // A reader that never looks at the time would read on for good: the pings end after a few
    // hours, so such a reader sees the body's end instead of its deadline and the test fails.
    if (!ping_.empty()) {
      if (pings_++ == 10'000) return std::unexpected(http::BodyEnd{http::BodyEnd::Kind::kEnd, {}});
      clock_.advance(1s);
      return ping_;
    }
    if (deadline == nullptr) return std::unexpected(http::BodyEnd{http::BodyEnd::Kind::kEnd, {}});
    if (deadline->at() > clock_.now()) clock_.advance(deadline->at() - clock_.now());
    return std::unexpected(http::BodyEnd{http::BodyEnd::Kind::kTimedOut, {}});
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  std::size_t pings_ = 0;
  async::ManualClock& clock_;
  std::string ping_;
};

std::unique_ptr<ResponseStream> stream_of(Wire wire, std::unique_ptr<EventSource> source,
                                          const async::ManualClock& clock, const AnswerBounds& bounds) {
  if (wire == Wire::kAnthropic) {
    return make_anthropic_stream(std::move(source), std::nullopt, std::nullopt, "m", "u", clock.now(), bounds);
  }
  return make_openai_stream(std::move(source), std::nullopt, std::nullopt, "u", clock.now(), bounds);
}

// Every item, described; stops after a few thousand, so a stream that never ends fails the test.
std::vector<std::string> items_of(ResponseStream& stream) {
  std::vector<std::string> out;
  async::CancelToken cancel;
  while (auto item = stream.next(cancel)) {
    out.push_back(describe(*item));
    if (out.size() > 5000) break;
  }
  return out;
}

std::string anthropic_block(const std::string& type, const std::string& delta_type, const std::string& key,
                            const std::string& piece, int deltas) {
  std::string block = type == "tool_use" ? R"({"type":"tool_use","id":"t1","name":"x"})"
                                         : R"({"type":")" + type + R"("})";
  std::string out = sse_event("message_start", R"({"message":{"usage":{"input_tokens":1}}})") +
                    sse_event("content_block_start", R"({"index":0,"content_block":)" + block + "}");
  for (int i = 0; i < deltas; ++i) {
    out += sse_event("content_block_delta",
                     R"({"index":0,"delta":{"type":")" + delta_type + R"(",")" + key + R"(":")" + piece + R"("}})");
  }
  return out;
}

std::string openai_chunks(const std::string& delta_json, int chunks) {
  std::string out;
  for (int i = 0; i < chunks; ++i) {
    out += "data: {\"choices\":[{\"index\":0,\"delta\":" + delta_json + "}]}\n\n";
  }
  return out;
}

AnswerBounds small_bounds() {
  AnswerBounds b;
  b.tokens = 1;
  b.bytes = 100;  // three pieces of 30 bytes fit, the fourth passes it
  b.time = 60s;
  return b;
}

constexpr const char* kSizeCut =
    "error Transport: transport: answer cut at its size bound: its text, thinking and tool input passed 100 bytes, "
    "64 for each of the 1 tokens the request allowed and 1 MiB besides (the bound follows the output limit, "
    "`max_tokens` of the model's profile in config.toml)";

// Text, thinking and tool input count alike, on both wires: what came before the bound is handed
// out, then the cut.
TEST(AnswerBounds, TextThinkingAndToolInputShareTheBytes) {
  const std::string piece(30, 'a');
  struct Case {
    const char* name;
    Wire wire;
    std::string body;
    std::string delivered;  // each of the three pieces that fit, described
    std::vector<std::string> before;
  };
  const std::vector<Case> cases = {
      {"anthropic text", Wire::kAnthropic, anthropic_block("text", "text_delta", "text", piece, 10), "text " + piece},
      {"anthropic thinking", Wire::kAnthropic, anthropic_block("thinking", "thinking_delta", "thinking", piece, 10),
       "thinking " + piece},
      {"anthropic tool input",
       Wire::kAnthropic,
       anthropic_block("tool_use", "input_json_delta", "partial_json", piece, 10),
       "tool_input t1 " + piece,
       {"tool_start t1 x"}},
      {"openai text", Wire::kOpenAi, openai_chunks(R"({"content":")" + piece + R"("})", 10), "text " + piece},
      {"openai reasoning", Wire::kOpenAi, openai_chunks(R"({"reasoning_content":")" + piece + R"("})", 10),
       "thinking " + piece},
      {"openai arguments",
       Wire::kOpenAi,
       openai_chunks(R"({"tool_calls":[{"index":0,"id":"t1","function":{"name":"x","arguments":""}}]})", 1) +
           openai_chunks(R"({"tool_calls":[{"index":0,"function":{"arguments":")" + piece + R"("}}]})", 10),
       "tool_input t1 " + piece,
       {"tool_start t1 x"}},
  };
  for (const auto& c : cases) {
    async::ManualClock clock;
    // Pieces about the size of an event, so that what was read is what was handed out.
    auto source = std::make_unique<EventSource>(std::make_unique<http::MemoryBody>(http::MemoryBody::split(c.body, 64)),
                                                clock);
    auto stream = stream_of(c.wire, std::move(source), clock, small_bounds());
    std::vector<std::string> want = c.before;
    for (int i = 0; i < 3; ++i) want.push_back(c.delivered);
    want.push_back(kSizeCut);
    EXPECT_EQ(items_of(*stream), want) << c.name;
  }
}

// An event that never completes (a data line without its end, data lines without the blank line)
// is not gathered past its limit.
TEST(AnswerBounds, AnEventThatNeverCompletesIsCutAtItsLimit) {
  struct Case {
    const char* name;
    Wire wire;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"a line without end", Wire::kAnthropic,
       "event: content_block_delta\ndata: {\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"" +
           std::string(5000, 'b')},
      {"data lines without the blank line", Wire::kOpenAi,
       [] {
         std::string s;
         for (int i = 0; i < 500; ++i) s += "data: " + std::string(20, 'c') + "\n";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    async::ManualClock clock;
    auto source = std::make_unique<EventSource>(std::make_unique<http::MemoryBody>(http::MemoryBody::split(c.body, 64)),
                                                clock);
    source->limit_event_bytes(500);
    auto stream = stream_of(c.wire, std::move(source), clock, small_bounds());
    EXPECT_EQ(items_of(*stream), std::vector<std::string>{kSizeCut}) << c.name;
  }
}

// A stream of events that carry nothing (pings, usage reports) is cut once it has brought more
// than the answer's bytes allow for its framing, however fast it comes.
TEST(AnswerBounds, AStreamOfNothingIsCutAtItsStreamBound) {
  const std::string cut =
      "error Transport: transport: answer cut at its size bound: its stream passed 800 bytes, 8 times the 100 bytes "
      "its text, thinking and tool input may take (64 for each of the 1 tokens the request allowed and 1 MiB "
      "besides; the bound follows the output limit, `max_tokens` of the model's profile in config.toml)";
  struct Case {
    const char* name;
    Wire wire;
    std::string event;
    std::vector<std::string> head;  // what comes before the cut
  };
  const std::vector<Case> cases = {
      {"pings", Wire::kAnthropic, sse_event("ping", "{}"), {}},
      {"usage reports", Wire::kOpenAi, "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1}}\n\n", {}},
  };
  for (const auto& c : cases) {
    std::string body;
    while (body.size() < 4000) body += c.event;
    async::ManualClock clock;
    auto source = std::make_unique<EventSource>(std::make_unique<http::MemoryBody>(http::MemoryBody::split(body, 64)),
                                                clock);
    auto stream = stream_of(c.wire, std::move(source), clock, small_bounds());
    auto items = items_of(*stream);
    ASSERT_FALSE(items.empty()) << c.name;
    EXPECT_EQ(items.back(), cut) << c.name;
    EXPECT_LT(items.size(), 60u) << c.name << ": cut long before the body's end";
  }
}

// The deadline ends an answer whose service goes silent, and one whose service keeps sending
// events that carry nothing; an answer that ended before it is whole, though its connection
// stays open.
TEST(AnswerBounds, TheDeadlineEndsAnAnswerNotItsEnd) {
  const std::string set_cut =
      "error Transport: transport: answer cut at its time bound: it had not ended 60 seconds after the service "
      "accepted the request, the time set for one answer (change it with `answer_seconds` under `[turn]` in "
      "config.toml, or the TEVRA_ANSWER_SECONDS environment variable)";
  const std::string text = anthropic_block("text", "text_delta", "text", "hi", 1);
  struct Case {
    const char* name;
    Wire wire;
    std::vector<std::string> pieces;
    std::string ping;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"anthropic, silent", Wire::kAnthropic, {text}, {}, {"text hi", set_cut}},
      {"anthropic, pings", Wire::kAnthropic, {text}, sse_event("ping", "{}"), {"text hi", set_cut}},
      {"anthropic, whole, open",
       Wire::kAnthropic,
       {text + sse_event("message_stop", "{}")},
       {},
       {"text hi", "stop end_turn"}},
      {"openai, silent", Wire::kOpenAi, {openai_chunks(R"({"content":"hi"})", 1)}, {}, {"text hi", set_cut}},
      {"openai, empty chunks",
       Wire::kOpenAi,
       {openai_chunks(R"({"content":"hi"})", 1)},
       openai_chunks(R"({"content":""})", 1),
       {"text hi", set_cut}},
      {"openai, whole, open",
       Wire::kOpenAi,
       {openai_chunks(R"({"content":"hi"})", 1) + "data: [DONE]\n\n"},
       {},
       {"text hi", "stop end_turn"}},
  };
  for (const auto& c : cases) {
    async::ManualClock clock;
    auto source = std::make_unique<EventSource>(std::make_unique<SilentBody>(c.pieces, clock, c.ping), clock);
    AnswerBounds bounds = small_bounds();
    bounds.time_set = true;
    bounds.bytes = 1 << 20;  // the pings' bytes stay far below their bound: the time ends them
    auto stream = stream_of(c.wire, std::move(source), clock, bounds);
    EXPECT_EQ(items_of(*stream), c.want) << c.name;
  }
}

// The bounds an output limit gives, and the settings of the time.
TEST(AnswerBounds, FollowTheOutputLimit) {
  const AnswerBounds common = answer_bounds(16384, std::nullopt);
  EXPECT_EQ(common.bytes, 16384u * 64 + (1u << 20));
  EXPECT_EQ(common.time, 1800s);
  EXPECT_FALSE(common.time_set);
  EXPECT_EQ(answer_bounds(65536, std::nullopt).time, std::chrono::milliseconds(65536 * 40));
  const AnswerBounds set = answer_bounds(65536, 90s);
  EXPECT_EQ(set.time, 90s);
  EXPECT_TRUE(set.time_set);
  EXPECT_EQ(AnswerMeter(answer_bounds(100, std::nullopt), async::real_clock(), async::real_clock().now())
                .time_error()
                .to_string(),
            "transport: answer cut at its time bound: it had not ended 1800 seconds after the service accepted the "
            "request, the most one answer may take (30 minutes, or 40 ms for each of the 100 tokens the request "
            "allowed when that is longer; set it with `answer_seconds` under `[turn]` in config.toml, or the "
            "TEVRA_ANSWER_SECONDS environment variable)");

  struct Case {
    const char* text;
    std::optional<std::chrono::seconds> seconds;
  };
  const std::vector<Case> cases = {{"1", 1s},     {"86400", 86400s}, {"0", std::nullopt},
                                   {"86401", {}}, {"", {}},          {"60s", {}},
                                   {" 60", {}},   {"-5", {}},        {"99999999999999999999", {}}};
  for (const auto& c : cases) EXPECT_EQ(answer_seconds_of(c.text), c.seconds) << '"' << c.text << '"';
}

}  // namespace
}  // namespace tevra::provider
