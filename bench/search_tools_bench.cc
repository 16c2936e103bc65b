// Search speed: the grep tool beside rg on one generated tree of 100,000 files, for a rare
// literal over the whole tree and for a regex under one folder. The tool's limits are raised
// through the configuration so that neither side stops early. Counters: "rg_ms" (rg with its
// default threads), "rg_j1_ms" (rg on one thread, as the tool runs), and the ratios of the
// tool's time to each. rg must be on PATH; without it the rg counters stay 0.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "core/async/channel.h"
#include "core/tools/search/search_tools.h"

namespace {

namespace fs = std::filesystem;
using namespace tevra;

constexpr int kTop = 10;
constexpr int kMid = 100;
constexpr int kFiles = 100;  // 10 * 100 * 100 = 100,000 files

// The tree, made once for the whole run and removed at exit.
class Tree {
 public:
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "pavix-search-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root_ = fs::canonical(pattern);
    std::mt19937 rng(42);
    int n = 0;
    for (int t = 0; t < kTop; ++t) {
      for (int m = 0; m < kMid; ++m) {
        const fs::path dir = root_ / ("d" + std::to_string(t)) / ("m" + std::to_string(m));
        fs::create_directories(dir);
        for (int f = 0; f < kFiles; ++f, ++n) {
          std::string text;
          for (int line = 0; line < 12; ++line) {
            switch (rng() % 4) {
              case 0: text += "    let value_" + std::to_string(line) + " = compute(" + std::to_string(rng() % 1000) + ");\n"; break;
              case 1: text += "}\n"; break;
              case 2: text += "fn helper_" + std::to_string(rng() % 10000) + "(x: u32) -> u32 {\n"; break;
              default: text += "    // note " + std::to_string(rng()) + " about the code above\n"; break;
            }
          }
          if (n % 10007 == 0) text += "    let marker = \"qzxv_rare_token\";\n";
          if (rng() % 100 == 0) text += "pub fn handle_request_" + std::to_string(f) + "(req: &Request) {}\n";
          std::ofstream(dir / ("f" + std::to_string(f) + ".rs"), std::ios::binary) << text;
        }
      }
    }
  }
  ~Tree() {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

const Tree& tree() {
  static Tree t;
  return t;
}

double seconds_of(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool have_rg() {
  static const bool ok = std::system("rg --version >/dev/null 2>&1") == 0;
  return ok;
}

// `args` go after "rg -l" with the tree as the working folder; the output is dropped.
double rg_seconds(const std::string& args) {
  const std::string cmd = "cd '" + tree().root().native() + "' && rg -l " + args + " >/dev/null 2>&1";
  return seconds_of([&] { (void)std::system(cmd.c_str()); });
}

void run_case(benchmark::State& state, const nlohmann::json& input, const std::string& rg_args) {
  if (tree().root().empty()) {
    state.SkipWithError("could not make the tree");
    return;
  }
  async::Channel<protocol::AgentEvent> events(1024);
  tools::ToolContext ctx;
  ctx.working_dir = tree().root();
  ctx.tool_call_id = "bench";
  ctx.events = events.sender;
  ctx.repo_search.repo_root_fail_fast = false;
  ctx.repo_search.walk.max_entries = 0;
  ctx.repo_search.walk.deadline_ms = 0;
  ctx.repo_search.grep.max_files = 1'000'000;
  ctx.repo_search.grep.max_result_bytes = 1ull << 30;
  auto grep = tools::make_grep_tool();
  double tool_total = 0;
  double rg_total = 0;
  double rg_j1_total = 0;
  for (auto _ : state) {
    double tool_s = 0;
    tool_s = seconds_of([&] {
      auto r = grep->call(input, ctx);
      if (!r) state.SkipWithError(r.error().message.c_str());
      benchmark::DoNotOptimize(r);
    });
    while (events.receiver.try_recv()) {
    }
    state.SetIterationTime(tool_s);
    tool_total += tool_s;
    if (have_rg()) {
      rg_total += rg_seconds(rg_args);
      rg_j1_total += rg_seconds("-j1 " + rg_args);
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["rg_ms"] = rg_total / n * 1000;
  state.counters["rg_j1_ms"] = rg_j1_total / n * 1000;
  state.counters["ratio_vs_rg"] = rg_total > 0 ? tool_total / rg_total : 0;
  state.counters["ratio_vs_rg_j1"] = rg_j1_total > 0 ? tool_total / rg_j1_total : 0;
}

void BM_GrepRareLiteral100kFiles(benchmark::State& state) {
  run_case(state, {{"pattern", "qzxv_rare_token"}, {"head_limit", 0}}, "qzxv_rare_token");
}
BENCHMARK(BM_GrepRareLiteral100kFiles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GrepRegexUnderPath(benchmark::State& state) {
  run_case(state, {{"pattern", "fn\\s+handle_\\w+\\("}, {"path", "d3"}, {"head_limit", 0}},
           "'fn\\s+handle_\\w+\\(' d3");
}
BENCHMARK(BM_GrepRegexUnderPath)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
