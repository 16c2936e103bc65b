// Record-reader throughput: a 100 MB JSON-lines file of session-like records, read line by
// line into a described record, as replay and listing do.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json/json.h"

namespace {

// The order of the fields matters: BM_WriteJsonLine fills this aggregate by position.
struct BenchRecord {
  std::string type;
  std::string at;
  std::string content;
  std::optional<std::string> origin;
  std::uint64_t turn = 0;
  std::vector<std::string> tags;
};

}  // namespace

// A specialization cannot be declared inside the unnamed namespace, which is why that is closed
// above and reopened below. It must also come before the first read or write of a BenchRecord.
template <>
struct tevra::json::Describe<BenchRecord> {
  static constexpr std::string_view name = "BenchRecord";
  static inline const auto fields = std::tuple{field("type", &BenchRecord::type),
                                               field("at", &BenchRecord::at),
                                               field("content", &BenchRecord::content),
                                               field("origin", &BenchRecord::origin, omit_if_none),
                                               field("turn", &BenchRecord::turn, defaulted),
                                               field("tags", &BenchRecord::tags, defaulted)};
};

namespace {

// About 100 MB of lines of mixed lengths, with escapes and non-ASCII text.
const std::string& corpus() {
  static const std::string text = [] {
    std::string out;
    // The loop stops at the first line to reach 100 MiB, and a line is far shorter than the 5 MiB
    // to spare, so the string never regrows.
    out.reserve(105u << 20);
    std::uint64_t i = 0;
    while (out.size() < (100u << 20)) {
      BenchRecord r;
      r.type = (i % 3 == 0) ? "user_message" : "assistant_text";
      r.at = "2025-03-14T16:15:02.120+08:00";
      // The padding runs from 40 to 439 bytes: i = 1 gives 77, and i = 11 gives 40 + 407 % 400 =
      // 47. The quotes and the tab force escapes in each line.
      r.content = std::string(40 + (i * 37) % 400, 'x') + " \"quoted\"\t naïve 文字 " + std::to_string(i);
      if (i % 2) r.origin = "user_input";
      r.turn = i;
      r.tags = {"a", "bb", "ccc"};
      out += *tevra::json::to_json_line(r);
      out += '\n';
      ++i;
    }
    return out;
  }();
  return text;
}

void BM_ReadJsonLines(benchmark::State& state) {
  // Fetched before the timed loop, so building the corpus on first use is not measured.
  const std::string& text = corpus();
  for (auto _ : state) {
    std::size_t records = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
      // Each generated line ends in a newline, so find always succeeds and pos lands exactly on
      // text.size() after the last one.
      std::size_t end = text.find('\n', pos);
      auto r = tevra::json::read_json_line<BenchRecord>(std::string_view(text).substr(pos, end - pos));
      if (!r) state.SkipWithError("a generated line failed to read");
      records += r.has_value();
      pos = end + 1;
    }
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadJsonLines)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WriteJsonLine(benchmark::State& state) {
  BenchRecord r{"assistant_text", "2025-03-14T16:15:02.120+08:00", std::string(200, 'y'), "user_input", 42, {"a", "b"}};
  std::string out;
  for (auto _ : state) {
    // append_json adds to the end, so without this the output would grow with each iteration.
    out.clear();
    benchmark::DoNotOptimize(tevra::json::append_json(out, r));
  }
}
BENCHMARK(BM_WriteJsonLine);

}  // namespace
