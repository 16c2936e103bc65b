// The transcript at 120 columns: (a) a 40-row window over transcripts of 10,000 and 100,000
// display lines, warm, after one appended cell, and cold; (b) a 1 MB markdown answer streamed in
// 16-byte deltas through the event application, the stream batch and one live-lines render per
// commit (mean and p99 per delta, last tenth over first tenth); (c) the markdown renderer on
// 64 KiB inputs that older cmark-gfm releases handle in quadratic time, beside an ordinary answer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/async/clock.h"
#include "ui/term/backend.h"
#include "ui/term/terminal.h"
#include "ui/tui/app/app.h"
#include "ui/tui/app/event_pump.h"
#include "ui/tui/app/transcript_lines.h"
#include "ui/tui/render/markdown.h"
#include "ui/tui/render/text.h"

namespace {

using namespace tevra;
using tui::app::TuiApp;

constexpr std::uint16_t kWidth = 120;
constexpr std::size_t kWindow = 40;

std::unique_ptr<term::Terminal> inline_terminal() {
  auto t = term::Terminal::create(std::make_unique<term::TestBackend>(kWidth, 40), term::Viewport::inline_rows(8));
  return std::move(*t);
}

// An answer cell of ten lines (a paragraph of ten source lines, laid out when drawn).
tui::app::TranscriptCell answer_cell(std::size_t n) {
  std::string text;
  for (int i = 0; i < 10; ++i)
    text += fmt::format("line {} of answer {} with some words to fill the row a little\n", i, n);
  return tui::app::cell::AssistantText{std::move(text), true, false};
}

// A transcript of about `lines` display lines (answer cells with a spacer after every tenth).
void fill(TuiApp& app, std::size_t lines) {
  std::size_t n = 0;
  while (tui::app::transcript_window(app, kWidth, 0, 0).total < lines) {
    for (int k = 0; k < 100; ++k) {
      app.cells.push_back(answer_cell(n++));
      if (n % 10 == 0) app.cells.push_back(tui::app::cell::Spacer{});
    }
  }
}

void BM_WindowWarm(benchmark::State& state) {
  async::ManualClock clock;
  TuiApp app(clock);
  fill(app, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const auto total = tui::app::transcript_window(app, kWidth, 0, 0).total;
    auto w = tui::app::transcript_window(app, kWidth, total - kWindow, kWindow);
    benchmark::DoNotOptimize(w);
  }
  state.counters["lines"] = static_cast<double>(tui::app::transcript_window(app, kWidth, 0, 0).total);
}
BENCHMARK(BM_WindowWarm)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_WindowAfterAppendedCell(benchmark::State& state) {
  async::ManualClock clock;
  TuiApp app(clock);
  fill(app, static_cast<std::size_t>(state.range(0)));
  std::size_t n = 1'000'000;
  for (auto _ : state) {
    app.cells.push_back(answer_cell(n++));
    const auto total = tui::app::transcript_window(app, kWidth, 0, 0).total;
    auto w = tui::app::transcript_window(app, kWidth, total - kWindow, kWindow);
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_WindowAfterAppendedCell)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_WindowCold(benchmark::State& state) {
  async::ManualClock clock;
  TuiApp app(clock);
  fill(app, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    app.transcript_lines_cache.reset();
    auto w = tui::app::transcript_window(app, kWidth, 0, kWindow);
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_WindowCold)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The window after the width changed (a resize): every cell is laid out again at the new width.
void BM_WindowAtNewWidth(benchmark::State& state) {
  async::ManualClock clock;
  TuiApp app(clock);
  fill(app, static_cast<std::size_t>(state.range(0)));
  std::uint16_t width = kWidth;
  for (auto _ : state) {
    width = width == kWidth ? kWidth - 1 : kWidth;
    auto w = tui::app::transcript_window(app, width, 0, kWindow);
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_WindowAtNewWidth)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// About `bytes` of ordinary markdown: paragraphs, lists, code, a table and links.
std::string markdown_answer(std::size_t bytes) {
  std::string out;
  for (std::size_t n = 0; out.size() < bytes; ++n) {
    out += fmt::format(
        "## Part {}\n\nThis paragraph explains step {} with **strong** words, `code`, and a "
        "[link](https://example.com/{}). It runs on for a while so that it wraps at the width.\n\n",
        n, n, n);
    out += fmt::format("- first item {}\n- second item with more text\n  - nested item\n\n", n);
    out += "```cpp\nint main() {\n\treturn 0;\n}\n```\n\n";
    out += fmt::format("| name | value | note |\n|---|--:|:-:|\n| a{} | {} | ok |\n| b | 22 | fine |\n\n", n, n * 7);
  }
  out.resize(bytes);
  return out;
}

void BM_StreamMegabyteAnswer(benchmark::State& state) {
  const std::string answer = markdown_answer(1 << 20);
  constexpr std::size_t kDelta = 16;
  for (auto _ : state) {
    async::ManualClock clock;
    TuiApp app(clock);
    app.width = kWidth;
    auto terminal = inline_terminal();
    tui::app::StreamBatch batch;
    std::vector<double> costs;
    costs.reserve(answer.size() / kDelta + 1);
    for (std::size_t i = 0; i < answer.size(); i += kDelta) {
      const auto t0 = std::chrono::steady_clock::now();
      const std::uint64_t before = batch.commits;
      tui::app::batch_token_delta(app, *terminal, batch, protocol::ev::TokenDelta{answer.substr(i, kDelta)});
      if (batch.commits != before) {
        // The frame's live text: rendered and wrapped as the streaming renderer draws it.
        const auto md = tui::render_markdown(app.stream_text, kWidth - 2);
        std::vector<tui::StyleRange> styles;
        for (const auto& s : md.spans) styles.push_back({s.start, s.end, tui::span_style_for_kind(s.kind, false)});
        auto lines = tui::app::render_assistant_lines(md.text, tui::wrap_to_width(md.text, kWidth - 2), md.links,
                                                      styles, app.assistant_text_started, false);
        benchmark::DoNotOptimize(lines);
      }
      costs.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    const std::size_t tenth = costs.size() / 10;
    auto mean = [&](std::size_t from, std::size_t to) {
      double s = 0;
      for (std::size_t i = from; i < to; ++i) s += costs[i];
      return s / static_cast<double>(to - from);
    };
    std::vector<double> sorted = costs;
    std::sort(sorted.begin(), sorted.end());
    state.counters["mean_us"] = mean(0, costs.size());
    state.counters["p99_us"] = sorted[sorted.size() * 99 / 100];
    state.counters["max_us"] = sorted.back();
    state.counters["last_over_first"] = mean(costs.size() - tenth, costs.size()) / mean(0, tenth);
    state.counters["deltas"] = static_cast<double>(costs.size());
    state.counters["cells"] = static_cast<double>(app.cells.size());
  }
}
BENCHMARK(BM_StreamMegabyteAnswer)->Iterations(1)->Unit(benchmark::kMillisecond);

std::string hostile(int which) {
  constexpr std::size_t kSize = 64 * 1024;
  std::string s;
  switch (which) {
    case 0:  // a table whose rows hold thousands of cells
      s = "| a | b |\n|---|---|\n";
      while (s.size() < kSize) s += std::string(2000, '|') + "\n";
      break;
    case 1:  // a table with a very wide header and many short rows
      s = std::string(4000, '|') + "\n" + std::string(2000, '-') + "\n";
      while (s.size() < kSize) s += "|x\n";
      break;
    case 2:
      while (s.size() < kSize) s += "<!--";
      break;
    case 3:
      while (s.size() < kSize) s += "*_";
      break;
    case 4:
      while (s.size() < kSize) s += "[";
      break;
    case 5:
      while (s.size() < kSize) s += "[a](";
      break;
    default: s = markdown_answer(kSize);
  }
  s.resize(std::min(s.size(), kSize));
  return s;
}

void BM_RenderMarkdown64K(benchmark::State& state) {
  static const char* const kNames[] = {
      "table rows of pipes", "wide table header", "repeated <!--", "*_ run", "[ run", "[a]( run", "ordinary answer"};
  const std::string input = hostile(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  for (auto _ : state) {
    auto r = tui::render_markdown(input, kWidth - 2);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RenderMarkdown64K)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

}  // namespace
