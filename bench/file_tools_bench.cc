// File-tool speed: edit_file on a 1 MiB file (read, match, atomic write, stamp, diff event) and the
// line diff of two 1 MiB files in its common shapes. Peak memory is reported as "peak_rss_mib",
// the process's high-water mark after the benchmark (getrusage), so run one benchmark per
// process with --benchmark_filter when comparing memory.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "bench/bench_dir.h"
#include "core/async/channel.h"
#include "core/tools/file/file_diff.h"
#include "core/tools/file/file_tools.h"
#include "core/tools/file/read_tracker.h"

namespace {

namespace fs = std::filesystem;
using namespace tevra;

constexpr std::size_t kMiB = 1 << 20;

double peak_rss_mib() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

// About 1 MiB of source-like text: numbered lines of varying shape.
std::string source_text(std::size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    switch (rng() % 4) {
      case 0:
        out += "    let value_" + std::to_string(i) + " = compute(" + std::to_string(rng() % 1000) + ");\n";
        break;
      case 1: out += "}\n"; break;
      case 2: out += "\n"; break;
      default: out += "    // note " + std::to_string(rng()) + " about the code above\n"; break;
    }
  }
  out.resize(bytes);
  out.back() = '\n';
  return out;
}

void BM_EditFile1MiB(benchmark::State& state) {
  tevra::bench::BenchDir dir("pavix-file-bench");
  const fs::path file = dir.path() / "big.rs";
  std::string text = source_text(kMiB, 1);
  text.insert(text.size() / 2, "    let needle = 1;\n");
  { std::ofstream(file, std::ios::binary) << text; }

  async::Channel<protocol::AgentEvent> events(1024);
  tools::ToolContext ctx;
  ctx.working_dir = dir.path();
  ctx.tool_call_id = "bench";
  ctx.events = events.sender;
  ctx.read_tracker = std::make_shared<tools::ReadTracker>();
  ctx.shared.read_window_cache = std::make_shared<tools::ReadWindowCache>();
  auto all = tools::make_file_tools();
  const tools::Tool* read = nullptr;
  const tools::Tool* edit = nullptr;
  for (const auto& t : all) {
    if (t->name() == "read_file") read = t.get();
    if (t->name() == "edit_file") edit = t.get();
  }
  (void)read->call({{"path", "big.rs"}}, ctx);
  bool flip = false;
  for (auto _ : state) {
    nlohmann::json in = {{"path", "big.rs"},
                         {"old_string", flip ? "let needle = 2;" : "let needle = 1;"},
                         {"new_string", flip ? "let needle = 1;" : "let needle = 2;"}};
    flip = !flip;
    auto r = edit->call(std::move(in), ctx);
    if (!r) state.SkipWithError(r.error().message.c_str());
    while (events.receiver.try_recv()) {
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kMiB));
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_EditFile1MiB)->Unit(benchmark::kMillisecond);

// 0: one line in a hundred changed; 1: no line in common; 2: the same lines, shuffled (the hard
// case: many equal lines in a different order).
void BM_Diff1MiB(benchmark::State& state) {
  const std::string a = source_text(kMiB, 2);
  std::string b;
  switch (state.range(0)) {
    case 0: {
      std::mt19937 rng(3);
      std::size_t pos = 0;
      int line = 0;
      while (pos < a.size()) {
        std::size_t nl = a.find('\n', pos);
        std::string l = a.substr(pos, nl - pos + 1);
        b += (++line % 100 == 0) ? "    changed " + std::to_string(rng()) + "\n" : l;
        pos = nl + 1;
      }
      break;
    }
    case 1:
      for (char c : a) b += c == '\n' ? '\n' : static_cast<char>(c == 'z' ? 'y' : 'z');
      break;
    default: {
      std::vector<std::string> lines;
      std::size_t pos = 0;
      while (pos < a.size()) {
        std::size_t nl = a.find('\n', pos);
        lines.push_back(a.substr(pos, nl - pos + 1));
        pos = nl + 1;
      }
      std::shuffle(lines.begin(), lines.end(), std::mt19937(4));
      for (const auto& l : lines) b += l;
      break;
    }
  }
  b.resize(std::min(b.size(), kMiB));
  for (auto _ : state) {
    auto d = tools::file_diff_from_contents(a, b, "big.rs", "bench");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(a.size() + b.size()));
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_Diff1MiB)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
