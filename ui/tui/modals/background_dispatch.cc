#include "ui/tui/modals/background_dispatch.h"

#include <time.h>

#include <chrono>

#include "core/agent/background/background_agents.h"
#include "core/agent/background/bg_monitor.h"
#include "core/background/bg_meta.h"
#include "core/base/time.h"
#include "core/base/utf8.h"
#include "core/task_log/recorder.h"
#include "ui/tui/app/tool_tracking.h"
#include "ui/tui/app/transcript_writer.h"
#include "ui/tui/modals/loop_control.h"

namespace tevra::tui {

namespace {

namespace bgfs = background;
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
  const auto& agents = app.context.background_agents;
  std::shared_ptr<bg_agents::SiblingSpawner> spawner = app.context.subagent_spawner;
  if (!spawner && agents) spawner = agents->spawner;
  const bool working = app.activity.kind == app::Activity::Kind::kResponding ||
                       app.activity.kind == app::Activity::Kind::kRunningTool;
  // The monitor keeps the sibling's mailbox in the shared hub; without one there is no dispatch.
  std::shared_ptr<bg_agents::BackgroundHub> hub = agents ? agents->hub : nullptr;
  if (loop == nullptr || !spawner || !hub || !app.busy || !working) return;
  loop->flush_pending_scrollback();

  const base::Instant now = base::now();
  const std::string time_label = "Ctrl-B @ " + local_clock_text(now);
  const std::optional<std::string> prompt_text = newest_prompt(app);
  const std::string label = prompt_text ? background_label(*prompt_text) : time_label;
  const std::string prompt = prompt_text.value_or(label);
  const std::string task_id = task_log::task_log_new_task_id(now);

  bgfs::BgMeta meta;
  meta.cwd = app.context.working_dir.string();
  meta.command = "sibling_agent";
  meta.started_at = base::format_rfc3339_utc(now);
  meta.mode = bgfs::BgMode::kSiblingAgent;
  meta.label = label;
  meta.prompt = prompt;
  meta.source = bgfs::BgSource::kCtrlB;
  meta.parent_session_path = app.context.session_log_path;
  meta.keep_after_task = false;
  meta.status = bgfs::BgStatus::kRunning;
  meta.dispatched_at = bgfs::UtcTime{now};
  if (auto w = bgfs::bg_meta_write(task_id, meta); !w) {
    return app::push_error_text(app, actions, "✗ failed to write background meta: " + w.error().message);
  }

  auto spawned = spawner->spawn_sibling(loop->resumed_messages(), prompt, task_id, std::nullopt);
  if (!spawned) {
    // The task never ran: its record must not say "running" for ever.
    meta.status = bgfs::BgStatus::kFailed;
    meta.completed_at = bgfs::UtcTime{base::now()};
    meta.outcome = bgfs::BgFailed{spawned.error()};
    (void)bgfs::bg_meta_write(task_id, meta);
    return app::push_error_text(app, actions, "✗ failed to spawn background agent: " + spawned.error());
  }
  // A sibling that is not watched would run unseen with its metadata saying "running" for ever.
  auto abandon = [&](std::string text) {
    spawned->handle.cancel.cancel();
    app::push_error_text(app, actions, std::move(text));
  };
  meta.session_path = spawned->session_path;
  if (auto w = bgfs::bg_meta_write(task_id, meta); !w) {
    return abandon("✗ failed to update background meta: " + w.error().message);
  }
  const std::shared_ptr<session::SharedSessionWriter> writer = loop->agent().session_writer;
  if (writer) {
    auto appended = writer->append(
        session::rec::BackgroundDispatched{task_id, label, prompt, session::BgSource::kCtrlB, now});
    if (!appended) return abandon("✗ failed to record background dispatch: " + appended.error().to_string());
  }
  {
    // At the UI's end the hub cancels and records the siblings still running.
    std::lock_guard lock(hub->mailbox_mu);
    hub->sibling_states[task_id].shutdown = spawned->handle.cancel;
  }
  bg_agents::start_bg_monitor(bg_agents::MonitorInputs{task_id, std::move(spawned->handle), writer, hub,
                                                       loop->monitor_sender(), spawner->parent_command_slot()});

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
