// The full-screen UI's cost of one streamed delta: the delta routed through the main loop and
// one frame drawn, over transcripts of 100 and 10,000 display lines, inline and full screen.
// Counters: bytes written to the terminal per delta (`bytes_per_delta`); the CPU time per
// iteration is the delta's. Goal: the 10,000-line figures within 10% of the 100-line ones.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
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
  explicit Session(bool fullscreen, std::size_t lines) : stream(term::EventStream::Options{-1, -1, false}) {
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
    options.clock = &clock;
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
    app.busy = true;
    app.activity = tui::app::Activity::responding();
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

}  // namespace
