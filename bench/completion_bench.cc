// The "@" path completion over a git tree of 100,000 files, 80,000 of them under an ignored
// node_modules/ and the rest in nested folders: (a) from the first "@" to its first items, the
// file index built on the way (warm file-system cache); (b) one more keystroke with the index
// already built.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "ui/tui/app/app.h"
#include "ui/tui/app/completion.h"

namespace {

using namespace tevra;
namespace fs = std::filesystem;

void touch(const fs::path& p) { std::ofstream(p).put('x'); }

// Made once per run under the temporary folder and removed at exit.
const fs::path& tree() {
  static const fs::path root = [] {
    const fs::path r = fs::temp_directory_path() / fmt::format("pavix-completion-bench-{}", ::getpid());
    fs::create_directories(r);
    for (int a = 0; a < 80; ++a) {
      for (int b = 0; b < 10; ++b) {
        const fs::path dir = r / "node_modules" / fmt::format("pkg{}", a) / fmt::format("lib{}", b);
        fs::create_directories(dir);
        for (int f = 0; f < 100; ++f) touch(dir / fmt::format("mod{}.js", f));
      }
    }
    for (int a = 0; a < 20; ++a) {
      for (int b = 0; b < 10; ++b) {
        const fs::path dir = r / "src" / fmt::format("area{}", a) / fmt::format("part{}", b);
        fs::create_directories(dir);
        for (int f = 0; f < 100; ++f) touch(dir / fmt::format("file{}.cc", f));
      }
    }
    std::ofstream(r / ".gitignore") << "node_modules/\n";
    const std::string init = fmt::format("git -C '{}' init -q", r.string());
    if (std::system(init.c_str()) != 0) fs::create_directories(r / ".git");
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / fmt::format("pavix-completion-bench-{}", ::getpid()), ec);
    });
    return r;
  }();
  return root;
}

void BM_AtFirstItemsWithIndexBuild(benchmark::State& state) {
  const fs::path& root = tree();
  std::size_t items = 0;
  for (auto _ : state) {
    tui::app::TuiApp app;
    app.context.working_dir = root;
    auto popup = tui::app::compute_at_completions(app, "@fi", 3);
    items = popup ? popup->items.size() : 0;
    benchmark::DoNotOptimize(popup);
  }
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_AtFirstItemsWithIndexBuild)->Unit(benchmark::kMillisecond);

void BM_AtKeystrokeIndexBuilt(benchmark::State& state) {
  tui::app::TuiApp app;
  app.context.working_dir = tree();
  (void)tui::app::compute_at_completions(app, "@f", 2);
  const std::string texts[] = {"@file1", "@file12", "@area3/p", "@part9/file99"};
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& t = texts[i++ % 4];
    auto popup = tui::app::compute_at_completions(app, t, t.size());
    benchmark::DoNotOptimize(popup);
  }
  state.counters["indexed"] = static_cast<double>(app.file_index ? app.file_index->size() : 0);
}
BENCHMARK(BM_AtKeystrokeIndexBuilt)->Unit(benchmark::kMicrosecond);

}  // namespace
