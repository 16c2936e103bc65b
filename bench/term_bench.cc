// Terminal frame cost: diffing a 200x60 frame against the previous one and writing the changed
// cells through the UI's back end (colour reduction and links included), for a frame with one
// changed line and for a full repaint.
#include <benchmark/benchmark.h>

#include <string>

#include "ui/term/buffer.h"
#include "ui/tui/render/color_support.h"
#include "ui/tui/render/hyperlink.h"

namespace {

using namespace tevra;

constexpr std::uint16_t kCols = 200;
constexpr std::uint16_t kRows = 60;

// A busy frame: coloured text on every row, a link on some; `tick` changes row 30, or every
// row with `change_all`.
term::Buffer frame(int tick, bool change_all) {
  term::Buffer buf(term::Rect{0, 0, kCols, kRows});
  const term::Style link = tui::intern_hyperlink_url(term::Style{}, "https://example.com/bench");
  for (std::uint16_t y = 0; y < kRows; ++y) {
    const int variant = (change_all || y == 30) ? tick : 0;
    std::string text = "row " + std::to_string(y) + " value " + std::to_string(variant) + " ";
    while (text.size() < kCols) text += "lorem ipsum 中文 ";
    term::Style s;
    s.fg = term::Color::rgb(static_cast<std::uint8_t>(y * 4), 128, static_cast<std::uint8_t>(255 - y * 4));
    if (y % 7 == 0) s = s.patch(link);
    buf.set_stringn(0, y, text, kCols, s);
  }
  return buf;
}

// Diff `next` against `prev` and write the changes, as a draw does after rendering.
void diff_and_write(benchmark::State& state, const term::Buffer& prev, const term::Buffer& next) {
  tui::TevraBackend backend(
      term::Writer::memory(), nullptr,
      [] {
        return term::WindowSize{kCols, kRows};
      },
      false);
  std::size_t bytes = 0;
  for (auto _ : state) {
    backend.writer().clear_captured();
    const auto updates = prev.diff(next);
    auto r = backend.draw(updates);
    benchmark::DoNotOptimize(r);
    (void)backend.flush();
    bytes += backend.writer().captured().size();
  }
  state.counters["bytes/frame"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

void BM_FrameOneChangedLine(benchmark::State& state) {
  const term::Buffer prev = frame(1, false), next = frame(2, false);
  diff_and_write(state, prev, next);
}
BENCHMARK(BM_FrameOneChangedLine);

void BM_FrameFullRepaint(benchmark::State& state) {
  // Against a blank buffer, as after forgetting the previous frame.
  const term::Buffer prev(term::Rect{0, 0, kCols, kRows}), next = frame(2, true);
  diff_and_write(state, prev, next);
}
BENCHMARK(BM_FrameFullRepaint);

}  // namespace
