// The full-screen modals' speed: the resume picker's reload over every project (Tab), from the
// sessions folder to the rows built, warm. Further modal benchmarks go below it.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/base/time.h"
#include "core/session/record.h"
#include "tests/support/testing/testing.h"
#include "ui/term/event.h"
#include "ui/tui/resume_picker_modal.h"

namespace {

namespace fs = std::filesystem;
using namespace tevra;

std::string line_of(const session::SessionRecord& r) { return session::session_record_serialize_to_vec(r).value() + "\n"; }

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
    std::string turn = line_of(session::rec::UserMessage{at, "Please look at file number " + std::to_string(i), {}, {}}) +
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
