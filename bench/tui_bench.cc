// The full-screen UI's cost of one streamed delta: the delta routed through the main loop and
// one frame drawn, over transcripts of 100 and 10,000 display lines, inline and full screen.
// Counters: bytes written to the terminal per delta (`bytes_per_delta`); the CPU time per
// iteration is the delta's. Goal: the 10,000-line figures within 10% of the 100-line ones.
// And a long line typed as keys (no bracketed paste) into the composer: the time the loop takes
// for the whole line, and for the next key after it, with the frames it draws meanwhile.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/protocol/events.h"
#include "core/async/channel.h"
#include "core/async/clock.h"
#include "core/async/watch.h"
#include "ui/term/event_stream.h"
#include "ui/tui/app/transcript_lines.h"
#include "ui/tui/render/color_support.h"
#include "ui/tui/ui.h"

namespace {

using namespace tevra;

constexpr std::uint16_t kColumns = 120;
constexpr std::uint16_t kRows = 40;

struct Session {
  explicit Session(bool fullscreen, std::size_t lines, const async::Clock* loop_clock = nullptr)
      : stream(term::EventStream::Options{-1, -1, false}) {
    auto events = async::Channel<protocol::AgentEvent>(protocol::kEventChannelCapacity);
    auto commands = async::Channel<protocol::AgentCommand>(protocol::kCommandChannelCapacity);
    auto steers = async::Channel<protocol::SteerMessage>(protocol::kSteerChannelCapacity);
    auto interrupt = async::Watch<std::uint64_t>(0);
    keep_events = events.sender;
    keep_commands = commands.receiver;
    keep_steers = steers.receiver;
    agent::AgentHandle handle;
    handle.events = events.receiver;
    handle.commands = commands.sender;
    handle.steers = steers.sender;
    handle.interrupt = interrupt.sender;
    auto backend = std::make_unique<tui::TevraBackend>(
        term::Writer::memory(),
        [] {
          return term::Position{0, 0};
        },
        [] {
          return term::WindowSize{kColumns, kRows};
        },
        true);
    writer = &backend->writer();
    terminal = std::move(*term::Terminal::create(
        std::move(backend), fullscreen ? term::Viewport::fullscreen() : term::Viewport::inline_rows(16)));
    tui::TuiLoopOptions options;
    options.clock = loop_clock != nullptr ? loop_clock : &clock;
    options.seed = 1;
    options.install_seams = [](tui::app::TuiApp& a) {
      tui::install_app_seams(a);
      a.seams.git_info = nullptr;
    };
    tui::app::TuiContext context;
    context.working_dir = "/bench";
    loop = std::make_unique<tui::TuiLoop>(std::move(context), std::move(handle), terminal, stream,
                                          tui::ViewportState{fullscreen, std::uint16_t{16}}, tui::Theme::kDark,
                                          std::move(options));
    loop->start();
    auto& app = loop->app();
    std::size_t n = 0;
    while (tui::app::transcript_window(app, kColumns, 0, 0).total < lines) {
      std::string text;
      for (int i = 0; i < 10; ++i) text += fmt::format("line {} of answer {} with words to fill the row\n", i, n);
      app.cells.emplace_back(tui::app::cell::AssistantText{std::move(text), true, false});
      ++n;
    }
    if (lines > 0) {
      app.busy = true;
      app.activity = tui::app::Activity::responding();
    }
    loop->head_only();
    writer->clear_captured();
  }

  async::ManualClock clock;
  term::EventStream stream;
  protocol::EventSender keep_events;
  protocol::CommandReceiver keep_commands;
  protocol::SteerReceiver keep_steers;
  term::Writer* writer = nullptr;
  std::unique_ptr<term::Terminal> terminal;
  std::unique_ptr<tui::TuiLoop> loop;
};

void BM_StreamedDeltaDrawn(benchmark::State& state) {
  const bool fullscreen = state.range(0) != 0;
  Session s(fullscreen, static_cast<std::size_t>(state.range(1)));
  std::uint64_t bytes = 0;
  std::uint64_t deltas = 0;
  for (auto _ : state) {
    s.loop->route_agent_event(protocol::ev::TokenDelta{"stream of words "});
    s.clock.advance(std::chrono::milliseconds(34));
    s.loop->head_only();
    bytes += s.writer->captured().size();
    s.writer->clear_captured();
    ++deltas;
  }
  state.counters["bytes_per_delta"] = benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(deltas));
  state.SetLabel(fullscreen ? "full screen" : "inline");
}
BENCHMARK(BM_StreamedDeltaDrawn)->ArgsProduct({{0, 1}, {100, 10000}})->ArgNames({"fullscreen", "lines"});

// The loop takes every key already read, drawing as it goes.
void take_queued_keys(Session& s) {
  while (s.stream.peek()) s.loop->pass();
  s.loop->head_only();
}

// A line of `bytes` printable characters typed as keys, as a terminal or multiplexer without
// bracketed paste sends it: read in 4 KiB pieces, each decoded and taken by the loop before the
// next. The iteration's time is the whole line's; the counter `next_key_us` is one more key after
// it, handled and drawn; `us_per_key` the line's time over its keys; `rest_us` the loop's pass
// once typing has rested, when it reads the text for attachment references and draws again.
void BM_TypedLongLine(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  std::string line;
  line.reserve(bytes);
  for (std::size_t i = 0; line.size() < bytes; ++i) line += fmt::format("word{} ", i % 1000);
  line.resize(bytes);
  double next_key_us = 0;
  double line_us = 0;
  double rest_us = 0;
  std::size_t chars = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Session s(false, 0, &async::real_clock());
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < line.size(); at += 4096) {
      s.stream.inject(std::string_view(line).substr(at, 4096));
      take_queued_keys(s);
    }
    line_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    chars = s.loop->app().composer.text().size();
    const auto t0 = std::chrono::steady_clock::now();
    s.stream.inject("x");
    take_queued_keys(s);
    next_key_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    std::this_thread::sleep_for(tui::kAttachmentsRest + std::chrono::milliseconds(10));
    const auto t1 = std::chrono::steady_clock::now();
    s.loop->head_only();
    rest_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t1).count();
    state.ResumeTiming();
  }
  if (chars != bytes) state.SkipWithError("the composer did not take the whole line");
  state.counters["next_key_us"] = benchmark::Counter(next_key_us);
  state.counters["rest_us"] = benchmark::Counter(rest_us);
  state.counters["us_per_key"] = benchmark::Counter(line_us / static_cast<double>(bytes));
}
BENCHMARK(BM_TypedLongLine)
    ->Arg(10'000)
    ->Arg(30'000)
    ->Arg(300'000)
    ->ArgName("bytes")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
