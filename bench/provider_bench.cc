// Streaming answer decoding: throughput of long recorded streams through the event-stream
// decoder and both wire decoders, and the cost of one text delta end to end.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/http/memory_body.h"
#include "core/http/sse.h"
#include "core/provider/anthropic.h"
#include "core/provider/openai_compat.h"

namespace {

using namespace tevra;

// An Anthropic answer with `deltas` text deltas of `piece` bytes each, plus a tool call.
std::string anthropic_recording(int deltas, std::size_t piece) {
  // The deltas all belong to the single text block opened here as index 0, which the tail closes
  // before the message ends.
  std::string out =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":100}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
  const std::string text(piece, 'x');
  for (int i = 0; i < deltas; ++i) {
    out +=
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"" +
        text + "\"}}\n\n";
  }
  out +=
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":50}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return out;
}

// Unlike the Anthropic recording, this one has no event lines. After the content chunks come a
// chunk with the finish reason, one with empty choices that carries the usage, and the [DONE]
// mark, which is not JSON.
std::string openai_recording(int deltas, std::size_t piece) {
  std::string out;
  const std::string text(piece, 'x');
  for (int i = 0; i < deltas; ++i) {
    out += "data: {\"id\":\"c\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + text + "\"}}]}\n\n";
  }
  out +=
      "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":20}}\n\n"
      "data: [DONE]\n\n";
  return out;
}

// The recording cut into network-sized pieces.
std::vector<std::string> pieces(const std::string& body, std::size_t size) {
  // Cuts ignore event boundaries, so the decoders must join events split across pieces. A body of
  // 3000 bytes at size 1400 gives 1400, 1400 and 200; size must not be 0, or the loop would never
  // advance.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < body.size(); i += size) out.push_back(body.substr(i, size));
  return out;
}

// The loop shared by both wire decoders. Make takes ownership of the event source and returns a
// pointer-like stream, whose next() gives a value that tests false at the end.
template <class Make>
void drain(benchmark::State& state, const std::string& body, Make make) {
  const auto chunks = pieces(body, 1400);
  const async::CancelToken cancel;
  std::int64_t items = 0;
  for (auto _ : state) {
    // A stream is used up by one pass, so each iteration builds a new source and stream, and that
    // cost is part of the timing. The const chunks stay intact for the next pass.
    auto source = std::make_unique<provider::EventSource>(std::make_unique<http::MemoryBody>(chunks),
                                                          async::real_clock());
    auto stream = make(std::move(source));
    while (auto item = stream->next(cancel)) {
      benchmark::DoNotOptimize(item);
      ++items;
    }
  }
  // Bytes are one body times the iterations, framing included, while items has already been summed
  // over all iterations and must not be multiplied again.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
  state.SetItemsProcessed(items);
}

void BM_SseDecode(benchmark::State& state) {
  const std::string body = anthropic_recording(static_cast<int>(state.range(0)), 16);
  const auto chunks = pieces(body, 1400);
  for (auto _ : state) {
    http::SseDecoder d;
    std::vector<http::SseEvent> out;
    // Beside the deltas the recording holds five other events, so 10000 deltas make 10005 events
    // and the 10008 reserved slots keep vector growth out of the timing.
    out.reserve(static_cast<std::size_t>(state.range(0)) + 8);
    for (const auto& c : chunks) (void)d.feed(c, out);
    d.finish(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_SseDecode)->Arg(10000);

// The first argument is the number of deltas, the second the text bytes in each. A delta event has
// 115 bytes around its text, so 16-byte deltas measure mostly framing and 400-byte ones mostly
// text.
void BM_AnthropicDecode(benchmark::State& state) {
  drain(state, anthropic_recording(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1))),
        [](std::unique_ptr<provider::EventSource> s) {
          return provider::make_anthropic_stream(std::move(s), std::nullopt, std::nullopt, "m", "u",
                                                 async::real_clock().now());
        });
}
// A long answer of small deltas, and one of larger deltas.
BENCHMARK(BM_AnthropicDecode)->Args({10000, 16})->Args({2000, 400});

void BM_OpenAiDecode(benchmark::State& state) {
  drain(state, openai_recording(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1))),
        [](std::unique_ptr<provider::EventSource> s) {
          return provider::make_openai_stream(std::move(s), std::nullopt, std::nullopt, "u", async::real_clock().now());
        });
}
BENCHMARK(BM_OpenAiDecode)->Args({10000, 16})->Args({2000, 400});

// The cost of one text delta: a stream of N deltas, timed per delta (items/s is deltas/s).
void BM_AnthropicPerDelta(benchmark::State& state) {
  const int n = 1000;
  const std::string body = anthropic_recording(n, 8);
  // A delta event here is 115 + 8 = 123 bytes, so a 200-byte piece never holds two whole ones and
  // many events arrive split.
  const auto chunks = pieces(body, 200);
  const async::CancelToken cancel;
  for (auto _ : state) {
    auto source = std::make_unique<provider::EventSource>(std::make_unique<http::MemoryBody>(chunks),
                                                          async::real_clock());
    auto stream = provider::make_anthropic_stream(std::move(source), std::nullopt, std::nullopt, "m", "u",
                                                  async::real_clock().now());
    while (auto item = stream->next(cancel)) benchmark::DoNotOptimize(item);
  }
  // Counts the deltas sent, not the items the stream returned, so the opening and closing events
  // add to the time but not to the count.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_AnthropicPerDelta);

}  // namespace
