#include "ui/tui/modals/background_dispatch.h"

#include <time.h>

#include <chrono>

#include "core/base/time.h"
#include "core/base/utf8.h"
#include "core/session/replay.h"
#include "ui/tui/app/tool_tracking.h"
#include "ui/tui/app/transcript_writer.h"
#include "ui/tui/modals/loop_control.h"

namespace tevra::tui {

namespace {

using app::TuiApp;

std::string local_clock_text(base::Instant at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// The newest user prompt of the transcript with something in it, trimmed.
std::optional<std::string> newest_prompt(const TuiApp& app) {
  for (std::size_t i = app.cells.size(); i-- > 0;) {
    const auto* p = std::get_if<app::cell::UserPrompt>(&app.cells[i]);
    if (p == nullptr) continue;
    const std::string_view text = base::trim_ws(p->prompt.text);
    if (!text.empty()) return std::string(text);
  }
  return std::nullopt;
}

bool detach_subagent(TuiApp& app, app::KeyActions& actions, LoopControl* loop) {
  for (std::size_t i = app.subagents.size(); i-- > 0;) {
    if (app.subagents[i].state != 2) continue;
    if (loop != nullptr) loop->flush_pending_scrollback();
    const std::string label = app.subagents[i].label;
    // Off the panel, but it runs on: its end is still said.
    app.detached_subagents.push_back(std::move(app.subagents[i]));
    app.subagents.erase(app.subagents.begin() + static_cast<std::ptrdiff_t>(i));
    app::push_notice_text(app, actions, "→ Agent(" + label + ") moved to background");
    return true;
  }
  return false;
}

// The handed-over turn has ended: its calls say what became of them, the sibling starts from the
// conversation as the session log now holds it, and what waited behind the turn goes out.
void finish_handover(LoopControl& loop, const std::string& label, const std::string& prompt, base::Instant at) {
  TuiApp& app = loop.app();
  term::Terminal& terminal = loop.terminal();
  app::flush_assistant_stream(app, terminal);
  app::move_running_tools_to_background(app, terminal);
  std::vector<app::InterruptedCall> interrupted = std::move(app.handover->interrupted);
  app.handover.reset();
  app::clear_turn_diffs(app);
  app.next_command.reset();
  app.busy = false;
  app::end_turn_status(app);
  app.activity = app::Activity::idle();
  app.pending_prompt.reset();

  auto history = session::session_load_messages(app.context.session_log_path);
  if (!history) {
    app::push_notice_lines(
        app,
        {term::Line("✗ failed to read the conversation for the background agent: " + history.error().to_string(),
                    term::Style{}.set_fg(app::colors::error_orange(app.light_theme)))},
        terminal);
  } else {
    auto dispatched = app.context.dispatch_turn(
        app::TurnDispatchRequest{label, prompt, at, app.context.working_dir, app.context.session_log_path,
                                 loop.agent().session_writer, loop.monitor_sender(), std::move(interrupted)},
        *history);
    if (!dispatched) {
      app::push_notice_lines(
          app,
          {term::Line("✗ " + dispatched.error(), term::Style{}.set_fg(app::colors::error_orange(app.light_theme)))},
          terminal);
    } else {
      app::push_notice_lines(app, {term::Line("[bg:" + *dispatched + "] running in background: " + label)}, terminal);
    }
  }
  // The loop sends what this leaves in next_command.
  app::start_waiting_input(app);
}

}  // namespace

std::string background_label(std::string_view prompt) {
  if (base::utf8_count(prompt) <= kBackgroundLabelChars) return std::string(prompt);
  std::string out;
  std::size_t n = 0;
  for (char32_t c : base::utf8_to_scalars(prompt)) {
    if (n++ == kBackgroundLabelChars) break;
    base::utf8_append(out, c);
  }
  return out + "…";
}

void background_on_ctrl_b(TuiApp& app, app::KeyActions& actions, const term::KeyEvent&) {
  auto* loop = dynamic_cast<LoopControl*>(&actions);
  if (detach_subagent(app, actions, loop)) return;
  const bool working = app.activity.kind == app::Activity::Kind::kResponding ||
                       app.activity.kind == app::Activity::Kind::kRunningTool;
  // Bound only where the session has a sibling spawner and the background hub whose monitor
  // keeps the sibling's mailbox; without them there is no dispatch. A "!" command is the user's
  // own, not a turn of the model's to hand over; the sibling needs the session log to start from.
  const app::TurnDispatcher& dispatch_turn = app.context.dispatch_turn;
  if (loop == nullptr || !dispatch_turn || !app.busy || !working || app.shell_run || app.handover ||
      app.context.session_log_path.empty())
    return;
  loop->flush_pending_scrollback();

  const base::Instant now = base::now();
  const std::string time_label = "Ctrl-B @ " + local_clock_text(now);
  const std::optional<std::string> prompt_text = newest_prompt(app);
  std::string label = prompt_text ? background_label(*prompt_text) : time_label;
  std::string prompt = prompt_text.value_or(label);

  // The turn is interrupted first; the sibling starts once it has ended, from the conversation
  // its end leaves in the session log.
  app::TuiApp::Handover handover;
  for (const ToolCallEntry& e : app.in_flight_tools)
    if (!e.finished) handover.running.push_back(e.id);
  app.handover = std::move(handover);
  app::begin_cancel_status(app, "Ctrl-B");
  actions.draw_now();
  actions.interrupt();
  loop->discard_turn_events([loop, label = std::move(label), prompt = std::move(prompt), now] {
    finish_handover(*loop, label, prompt, now);
  });
}

}  // namespace tevra::tui
