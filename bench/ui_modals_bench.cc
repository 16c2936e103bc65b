// The UI thread's time to hand a 1 MiB mouse selection to a clipboard program that never reads
// its input (`BM_HandSelectionToStalledHelper`: the text goes to a thread of its own that starts
// and feeds the program; goal under 1 ms), and the whole copy on release, which also encodes and
// writes the terminal's clipboard sequence, here to /dev/null (`BM_CopySelectionToStalledHelper`).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ui/term/tty.h"
#include "ui/tui/clipboard.h"
#include "ui/tui/selection.h"

namespace {

using namespace tevra;
namespace fs = std::filesystem;

template <bool kWholeCopy>
void copy_to_stalled_helper(benchmark::State& state) {
  char pattern[] = "/tmp/pavix-bench-clip-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const fs::path dir = pattern;
  {
    std::ofstream helper(dir / "wl-copy");
    helper << "#!/bin/sh\nexec sleep 2\n";
  }
  fs::permissions(dir / "wl-copy", fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int old_out = term::output_fd();
  term::set_output_fd(sink);
  const std::string selection(1 << 20, 'x');
  for (auto _ : state) {
    // The UI builds the selection's text and hands it over; the building is not measured here.
    state.PauseTiming();
    std::string text = selection;
    state.ResumeTiming();
    if constexpr (kWholeCopy) {
      tui::copy_selection_to_clipboard(std::move(text));
    } else {
      tui::hand_to_clipboard_program_async(std::move(text));
    }
  }
  term::set_output_fd(old_out);
  ::close(sink);
  ::setenv("PATH", saved.c_str(), 1);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
void BM_HandSelectionToStalledHelper(benchmark::State& state) { copy_to_stalled_helper<false>(state); }
void BM_CopySelectionToStalledHelper(benchmark::State& state) { copy_to_stalled_helper<true>(state); }
// Each copy leaves a helper and a feeding thread behind for a few seconds: a bounded count.
BENCHMARK(BM_HandSelectionToStalledHelper)->Iterations(40)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CopySelectionToStalledHelper)->Iterations(40)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
