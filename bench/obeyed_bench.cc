// The start's look at a large plugin folder (an MCP server's node_modules): the record's look at
// the start (obeyed_session_start), the first time (every file read) and again (only the inodes
// walked), and the watch a command opens and closes around it (watch_files), in a folder of
// 4,680 and of 46,800 files.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_dir.h"
#include "core/permissions/obeyed_record.h"
#include "core/platform/file_guard.h"

namespace {

namespace fs = std::filesystem;

// A plugin folder of `packages` packages of 78 small files each, made once per size and kept old
// enough (its times set back) that a look may take what it read before.
fs::path plugin_folder(const tevra::bench::BenchDir& dir, int packages) {
  const fs::path plug = dir.path() / "plug";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int p = 0; p < packages; ++p) {
    const fs::path pkg = plug / "server" / "node_modules" / ("p" + std::to_string(p));
    fs::create_directories(pkg);
    for (int f = 0; f < 78; ++f) {
      const fs::path file = pkg / ("m" + std::to_string(f) + ".js");
      std::ofstream(file) << "module.exports = function f" << f << "() { return " << std::string(300, 'x') << "; };\n";
      fs::last_write_time(file, old);
    }
  }
  return plug;
}

void BM_ObeyedStartLook(benchmark::State& state) {
  tevra::bench::BenchDir dir("pavix-obeyed-bench");
  ::setenv("TEVRA_HOME", (dir.path() / "home").c_str(), 1);
  const std::vector<fs::path> list{plugin_folder(dir, static_cast<int>(state.range(0)))};
  const bool again = state.range(1) != 0;
  if (again) (void)tevra::permissions::obeyed_session_open(list);
  for (auto _ : state) {
    if (!again) {
      state.PauseTiming();
      fs::remove(tevra::permissions::obeyed_record_path());
      fs::remove(tevra::permissions::obeyed_record_path().string() + ".lock");
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(tevra::permissions::obeyed_session_start(list));
  }
  state.SetLabel(again ? "again" : "first");
  ::unsetenv("TEVRA_HOME");
}
BENCHMARK(BM_ObeyedStartLook)->Args({60, 0})->Args({60, 1})->Args({600, 1})->Unit(benchmark::kMillisecond);

void BM_WatchAroundACommand(benchmark::State& state) {
  tevra::bench::BenchDir dir("pavix-watch-bench");
  ::setenv("HOME", (dir.path() / "home").c_str(), 1);
  const std::vector<fs::path> list{plugin_folder(dir, static_cast<int>(state.range(0)))};
  for (auto _ : state) {
    auto watch = tevra::platform::watch_files(list);
    benchmark::DoNotOptimize(watch->close());
  }
}
BENCHMARK(BM_WatchAroundACommand)->Arg(60)->Arg(600)->Unit(benchmark::kMillisecond);

}  // namespace
