// The UI thread's time to hand a 1 MiB mouse selection to a clipboard program that never reads
// its input (`BM_CopySelectionToStalledHelper`): the copy is given to a thread of its own and
// the terminal's clipboard sequence written (here to /dev/null). Goal: under 1 ms.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ui/term/tty.h"
#include "ui/tui/selection.h"

namespace {

using namespace tevra;
namespace fs = std::filesystem;

void BM_CopySelectionToStalledHelper(benchmark::State& state) {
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
  for (auto _ : state) tui::copy_selection_to_clipboard(selection);
  term::set_output_fd(old_out);
  ::close(sink);
  ::setenv("PATH", saved.c_str(), 1);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
// Each copy leaves a helper and a feeding thread behind for a few seconds: a bounded count.
BENCHMARK(BM_CopySelectionToStalledHelper)->Iterations(40)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
