// A small program for the terminal tests: sets the terminal up the way the UI does (raw mode,
// bracketed paste, keyboard flags, and in full-screen mode the alternate screen and mouse), opens
// an inline or full-screen viewport with the UI's retries, inserts numbered lines above it,
// draws, and then waits for a signal, echoes keys, or crashes on request. It writes the marker
// OSC "777;driver-ready" once the screen is drawn. With --events it applies an event script (JSON
// lines, see apply_script) to the UI's application state above its inline viewport first.
//
//   pavix_term_driver [--fullscreen] [--height N] [--pre-lines N] [--insert N] [--batch N]
//                     [--log FILE] [--keys] [--crash] [--wait-signal] [--demo] [--copy TEXT] [--editor]
//                     [--events FILE]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log/dispatcher.h"
#include "core/log/filter.h"
#include "core/log/output.h"
#include "core/platform/process.h"
#include "core/platform/signals.h"
#include "ui/term/event_stream.h"
#include "ui/term/sequences.h"
#include "ui/term/terminal.h"
#include "ui/term/tty.h"
#include "ui/term/widgets.h"
#include "ui/tui/app/app.h"
#include "ui/tui/app/event_pump.h"
#include "ui/tui/app/transcript_writer.h"
#include "ui/tui/render/color_support.h"
#include "ui/tui/render/hyperlink.h"
#include "ui/tui/render/scrollback.h"
#include "ui/tui/render/viewport.h"

namespace {

using namespace tevra;

struct Args {
  bool fullscreen = false;
  std::uint16_t height = 16;
  int pre_lines = 0;
  int insert = 0;
  int batch = 0;
  std::string log;
  bool keys = false;
  bool crash = false;
  bool wait_signal = false;
  bool demo = false;
  bool editor = false;
  std::string copy;
  std::string events;
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string s = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (s == "--fullscreen")
      a.fullscreen = true;
    else if (s == "--height")
      a.height = static_cast<std::uint16_t>(std::atoi(next().c_str()));
    else if (s == "--pre-lines")
      a.pre_lines = std::atoi(next().c_str());
    else if (s == "--insert")
      a.insert = std::atoi(next().c_str());
    else if (s == "--batch")
      a.batch = std::atoi(next().c_str());
    else if (s == "--log")
      a.log = next();
    else if (s == "--keys")
      a.keys = true;
    else if (s == "--crash")
      a.crash = true;
    else if (s == "--wait-signal")
      a.wait_signal = true;
    else if (s == "--demo")
      a.demo = true;
    else if (s == "--editor")
      a.editor = true;
    else if (s == "--copy")
      a.copy = next();
    else if (s == "--events")
      a.events = next();
  }
  return a;
}

// Row 1: three RGB colours; the last four columns of row 2 and the start of row 3: one link.
void draw_demo(term::Frame& f) {
  const term::Rect a = f.area();
  if (a.height < 4 || a.width < 10) return;
  const auto y = static_cast<std::uint16_t>(a.y + 1);
  f.buffer().set_string(a.x, y, "R", term::Style{}.set_fg(term::Color::rgb(255, 0, 0)));
  f.buffer().set_string(static_cast<std::uint16_t>(a.x + 1), y, "G",
                        term::Style{}.set_fg(term::Color::rgb(128, 128, 128)));
  f.buffer().set_string(static_cast<std::uint16_t>(a.x + 2), y, "B",
                        term::Style{}.set_fg(term::Color::rgb(140, 142, 146)));
  const std::string url = "https://example.com/wrapped link";
  const term::Style link = tui::intern_hyperlink_url(term::Style{}, url);
  const std::string text = "examplelink";
  const auto split = static_cast<std::uint16_t>(4);
  f.buffer().set_string(static_cast<std::uint16_t>(a.right() - split), static_cast<std::uint16_t>(y + 1),
                        text.substr(0, split), link);
  f.buffer().set_string(a.x, static_cast<std::uint16_t>(y + 2), text.substr(split), link);
}

// One event per line: {"kind": "token_delta", "text": ...}, "tool_call_start" {id, name,
// input}, "tool_call_result" {id, content, is_error}, "memory_report" {content}, "warning"
// {message}, "error" {message}, "done" {} (end of turn). Unknown lines are skipped.
std::optional<protocol::AgentEvent> script_event(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  auto str = [&](const char* key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
  };
  const std::string kind = str("kind");
  if (kind == "token_delta") return protocol::ev::TokenDelta{str("text")};
  if (kind == "tool_call_start")
    return protocol::ev::ToolCallStart{
        protocol::ToolCall{str("id"), str("name"), j.value("input", nlohmann::json::object())}};
  if (kind == "tool_call_result")
    return protocol::ev::ToolCallResult{protocol::ToolResult{str("id"), j.value("is_error", false), str("content")}};
  if (kind == "memory_report") return protocol::ev::MemoryReport{str("content")};
  if (kind == "warning") return protocol::ev::Warning{"script", str("message")};
  if (kind == "error") return protocol::ev::Error{str("message")};
  if (kind == "done") return protocol::ev::Done{protocol::StopReason{}};
  return std::nullopt;
}

void apply_script(term::Terminal& t, const std::string& path) {
  tui::app::TuiApp app;
  app.width = t.viewport_area().width;
  tui::app::StreamBatch batch;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto event = script_event(nlohmann::json::parse(line, nullptr, false));
    if (!event) continue;
    if (auto* delta = std::get_if<protocol::ev::TokenDelta>(&*event)) {
      tui::app::batch_token_delta(app, t, batch, std::move(*delta));
    } else {
      tui::app::pump_event_with_flush(app, t, batch, std::move(*event));
    }
  }
  tui::app::flush_stream_commit(app, t, batch);
  tui::app::flush_assistant_stream(app, t);
}

void draw(term::Terminal& t, const std::string& status, bool demo) {
  auto r = t.draw([&](term::Frame& f) {
    const term::Rect area = f.area();
    std::vector<term::Line> lines;
    for (std::uint16_t y = 0; y < area.height; ++y) {
      std::string text = fmt::format("vp {}", y);
      if (y == 0 && !status.empty()) text += " " + status;
      lines.emplace_back(text);
    }
    f.render_widget(term::Paragraph(term::Text(std::move(lines))), area);
    if (demo) draw_demo(f);
  });
  if (!r) std::fprintf(stderr, "draw failed: %s\n", r.error().to_string().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse(argc, argv);
  if (!args.log.empty()) {
    auto out = log::LogOutput::open_append(args.log, *log::Filter::parse("tevra_ui::tui::ui=debug"));
    if (out) {
      std::vector<std::unique_ptr<log::LogOutput>> outputs;
      outputs.push_back(std::move(*out));
      log::install_dispatcher(std::make_unique<log::Dispatcher>(std::move(outputs)));
    }
  }
  for (int i = 1; i <= args.pre_lines; ++i) std::printf("pre %d\n", i);
  std::fflush(stdout);

  if (!platform::install_signal_handlers() || !term::watch_resize_signal() || !term::install_crash_handlers()) {
    std::fprintf(stderr, "cannot install signal handlers\n");
    return 2;
  }
  if (auto r = term::enable_raw_mode(0); !r) {
    std::fprintf(stderr, "raw mode: %s\n", r.error().to_string().c_str());
    return 2;
  }
  (void)term::set_mode(term::Mode::kBracketedPaste, true);
  (void)term::set_mode(term::Mode::kKeyboardFlags, true);
  if (args.fullscreen) {
    (void)term::set_mode(term::Mode::kAltScreen, true);
    (void)term::set_mode(term::Mode::kMouseCapture, true);
  }

  term::EventStream stream;
  tui::BackendFactory factory = [&stream]() -> std::unique_ptr<term::Backend> {
    return std::make_unique<tui::TevraBackend>(term::Writer(1), [&stream] { return stream.query_cursor_position(); });
  };
  std::unique_ptr<term::Terminal> terminal;
  bool inline_mode = !args.fullscreen;
  if (inline_mode) {
    auto init = tui::inline_viewport_init(args.height, true, std::nullopt, factory);
    if (!init) {
      term::restore_terminal();
      std::fprintf(stderr, "inline viewport: %s\n", init.error().to_string().c_str());
      return 3;
    }
    terminal = std::move(init->terminal);
    if (init->fell_back_to_fullscreen) inline_mode = false;
  } else {
    auto t = term::Terminal::create(factory(), term::Viewport::fullscreen());
    if (!t) {
      term::restore_terminal();
      return 3;
    }
    terminal = std::move(*t);
  }
  tui::inline_scrollback_active = inline_mode;
  tui::fullscreen_active = !inline_mode;

  draw(*terminal, inline_mode ? "inline" : "fullscreen", args.demo);
  if (!args.events.empty()) {
    apply_script(*terminal, args.events);
    draw(*terminal, inline_mode ? "inline" : "fullscreen", args.demo);
  }
  if (args.insert > 0) {
    const int batch = args.batch > 0 ? args.batch : args.insert;
    for (int first = 1; first <= args.insert; first += batch) {
      std::vector<term::Line> lines;
      for (int i = first; i < first + batch && i <= args.insert; ++i) lines.emplace_back(fmt::format("line {}", i));
      tui::scrollback_insert(*terminal, lines);
    }
    draw(*terminal, inline_mode ? "inline" : "fullscreen", args.demo);
  }
  {
    term::Writer w(1);
    // The mouse-selection copy ends the clipboard sequence with BEL.
    if (!args.copy.empty()) w.write(term::seq::osc52_copy(args.copy, term::seq::OscEnd::kBel));
    w.write("\x1b]777;driver-ready\x07");
    (void)w.flush();
  }
  if (args.editor) {
    // As the external editor does: the terminal handed over, a program run on it, taken back.
    stream.pause();
    const term::SuspendedModes suspended = term::suspend_terminal(true);
    platform::SpawnOptions opts;
    opts.argv = {"/bin/sh", "-c", "stty -a | tr ' ;' '\\n\\n' | grep -x -e icanon -e -icanon; echo editor-done"};
    opts.stdin_mode = opts.stdout_mode = opts.stderr_mode = platform::Stdio::inherit;
    if (auto child = platform::Child::spawn(opts)) child->wait(std::chrono::seconds(10));
    term::resume_terminal(suspended);
    stream.resume();
    terminal->forget_previous_frame();
    draw(*terminal, "resumed", args.demo);
    term::Writer w(1);
    w.write("\x1b]777;editor-back\x07");
    (void)w.flush();
  }
  if (args.crash) {
    // The test looks at the modes first, then sends a byte.
    char byte = 0;
    [[maybe_unused]] ssize_t n = ::read(0, &byte, 1);
    ::raise(SIGSEGV);
  }
  if (args.keys) {
    (void)stream.start();
    for (;;) {
      auto e = stream.next(std::chrono::milliseconds(200));
      if (!e) {
        if (stream.at_end()) break;
        continue;
      }
      if (std::holds_alternative<term::SignalEvent>(*e)) break;
      if (auto* k = std::get_if<term::KeyEvent>(&*e);
          k && k->code == term::KeyCode::kChar && k->ch == U'q' && k->modifiers == 0) {
        break;
      }
      if (std::holds_alternative<term::ResizeEvent>(*e)) (void)terminal->autoresize();
      draw(*terminal, "key: " + term::describe(*e), args.demo);
    }
    stream.stop();
  } else if (args.wait_signal) {
    platform::wait_signal();
  }
  // Teardown as the UI does it: the viewport cleared, the cursor shown, the modes undone.
  (void)terminal->clear();
  (void)terminal->show_cursor();
  term::restore_terminal();
  tui::inline_scrollback_active = true;
  tui::fullscreen_active = false;
  terminal.reset();
  return 0;
}
