#include "ui/tui/modals/background_dispatch.h"

#include <time.h>

#include <chrono>

#include "core/base/time.h"
#include "core/base/utf8.h"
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
    app.subagents.erase(app.subagents.begin() + static_cast<std::ptrdiff_t>(i));
    app::push_notice_text(app, actions, "→ Agent(" + label + ") moved to background");
    return true;
  }
  return false;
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
  // keeps the sibling's mailbox; without them there is no dispatch.
  const app::TurnDispatcher& dispatch_turn = app.context.dispatch_turn;
  if (loop == nullptr || !dispatch_turn || !app.busy || !working) return;
  loop->flush_pending_scrollback();

  const base::Instant now = base::now();
  const std::string time_label = "Ctrl-B @ " + local_clock_text(now);
  const std::optional<std::string> prompt_text = newest_prompt(app);
  const std::string label = prompt_text ? background_label(*prompt_text) : time_label;
  const std::string prompt = prompt_text.value_or(label);

  auto dispatched = dispatch_turn(
      app::TurnDispatchRequest{label, prompt, now, app.context.working_dir, app.context.session_log_path,
                               loop->agent().session_writer, loop->monitor_sender()},
      loop->resumed_messages());
  if (!dispatched) return app::push_error_text(app, actions, "✗ " + dispatched.error());
  const std::string& task_id = *dispatched;

  actions.interrupt();
  loop->discard_turn_events();
  term::Terminal& terminal = actions.terminal();
  app::flush_assistant_stream(app, terminal);
  // The turn's calls go on in the background: no result of theirs will reach this transcript.
  app::move_running_tools_to_background(app, terminal);
  app::clear_turn_diffs(app);
  app.next_command.reset();
  app.busy = false;
  app::end_turn_status(app);
  app.activity = app::Activity::idle();
  app.pending_prompt.reset();
  app::push_notice_text(app, actions, "[bg:" + task_id + "] running in background: " + label);

  while (app::start_next_queued_command(app)) {
    protocol::AgentCommand command = std::move(*app.next_command);
    app.next_command.reset();
    app::echo_command(app, command, terminal);
    actions.send(std::move(command));
  }
}

}  // namespace tevra::tui
