// The host channel's cost: one host_channel_call against the fake host (a process start, the
// handshake and one tool call; goal under 20 ms), and reload_space with an empty managed folder
// (two calls and the loaders over nothing; goal under 50 ms). Medians over repetitions.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/bench_dir.h"
#include "cli/session/space_switch.h"
#include "core/host/host_channel.h"

#ifndef FAKE_HOST_BIN
#error "FAKE_HOST_BIN must name the fake host program"
#endif

namespace {

namespace fs = std::filesystem;
using namespace tevra;

// The fake host with a script that answers every tool with `payload`; no log is kept.
host::HostCommand fake_host(const fs::path& dir, const nlohmann::json& tools) {
  const fs::path script = dir / "script.json";
  std::ofstream(script) << nlohmann::json{{"tools", tools}}.dump();
  return {FAKE_HOST_BIN, script.string()};
}

void BM_HostChannelCall(benchmark::State& state) {
  tevra::bench::BenchDir dir("pavix-host-bench");
  const auto command = fake_host(
      dir.path(), {{"project_list", {{"payload", {{"ok", true}, {"projects", nlohmann::json::array()}}}}}});
  for (auto _ : state) {
    auto payload = host::host_channel_call(command, "project_list", nlohmann::json::object(),
                                           std::chrono::milliseconds(15'000), std::chrono::milliseconds(15'000),
                                           async::CancelToken());
    if (!payload) state.SkipWithError(payload.error().to_string().c_str());
    benchmark::DoNotOptimize(payload);
  }
}
BENCHMARK(BM_HostChannelCall)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ReloadSpaceEmptyManagedFolder(benchmark::State& state) {
  tevra::bench::BenchDir dir("pavix-host-bench");
  fs::create_directories(dir.path() / "managed");
  fs::create_directories(dir.path() / "home");
  fs::create_directories(dir.path() / "work");
  cli::SpaceReloadContext context;
  context.home = dir.path() / "home";
  context.cwd = dir.path() / "work";
  context.model = "m";
  context.host_command = fake_host(
      dir.path(), {{"space_prepare", {{"payload", {{"ok", true}, {"managed_dir", (dir.path() / "managed").string()}}}}},
                   {"space_commit", {{"payload", {{"ok", true}}}}}});
  const std::optional<cli::SpaceReloadContext> ctx = context;
  for (auto _ : state) {
    auto bundle = cli::reload_space(ctx, "p2", async::CancelToken());
    if (!bundle) state.SkipWithError(bundle.error().to_string().c_str());
    benchmark::DoNotOptimize(bundle);
  }
}
BENCHMARK(BM_ReloadSpaceEmptyManagedFolder)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
