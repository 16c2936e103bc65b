// The full-screen modals' speed: the resume picker's reload over every project (Tab), from the
// sessions folder to the rows built, warm (`BM_ResumePickerAllProjectsReload`); and
// the UI thread's time to hand a 1 MiB mouse selection to a clipboard program that never reads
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

#include "core/base/time.h"
#include "core/session/record.h"
#include "tests/support/testing/testing.h"
#include "ui/term/event.h"
#include "ui/term/tty.h"
#include "ui/tui/modals/clipboard.h"
#include "ui/tui/modals/resume_picker_modal.h"
#include "ui/tui/modals/selection.h"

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

namespace {

namespace fs = std::filesystem;
using namespace tevra;

std::string line_of(const session::SessionRecord& r) {
  return session::session_record_serialize_to_vec(r).value() + "\n";
}

// A session log of about `bytes` bytes: a header, then prompts and answers.
void write_session(const fs::path& p, const std::string& cwd, std::size_t bytes) {
  std::ofstream out(p, std::ios::binary);
  session::rec::Header h;
  h.session_id = p.stem().string();
  h.cwd = cwd;
  out << line_of(h);
  const auto at = base::now();
  std::size_t written = 0;
  for (int i = 0; written < bytes; ++i) {
    std::string turn = line_of(
                           session::rec::UserMessage{at, "Please look at file number " + std::to_string(i), {}, {}}) +
                       line_of(session::rec::AssistantText{at, std::string(600, 'a')});
    out << turn;
    written += turn.size();
  }
}

// 1,000 logs of 20 KB in 50 project folders; each iteration is one Tab to "all projects" (the
// listing and the rows), after a first reload that warms the page cache.
void BM_ResumePickerAllProjectsReload(benchmark::State& state) {
  testing::TempDir dir("pavix-modals-bench");
  const fs::path sessions = dir.path() / ".pavix" / "sessions";
  for (int f = 0; f < 50; ++f) {
    const fs::path folder = sessions / ("project" + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < 20; ++i) {
      write_session(folder / ("s" + std::to_string(f) + "-" + std::to_string(i) + ".jsonl"),
                    "/home/u/project" + std::to_string(f), 20000);
    }
  }
  tui::ResumePickerContext context{dir.path(), "/home/u/project0", {}, "", std::nullopt};
  tui::ResumePicker picker(context, {}, tui::session_store_lister(context));
  const auto tab = term::KeyEvent::key(term::KeyCode::kTab);
  (void)picker.handle_key(tab);
  (void)picker.handle_key(tab);
  for (auto _ : state) {
    (void)picker.handle_key(tab);  // to every project
    benchmark::DoNotOptimize(picker.rows().size());
    state.PauseTiming();
    (void)picker.handle_key(tab);  // back: not measured
    state.ResumeTiming();
  }
  if (picker.rows().size() != 0) state.SkipWithError("unexpected rows after the last Tab");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 1000));
}
BENCHMARK(BM_ResumePickerAllProjectsReload)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
