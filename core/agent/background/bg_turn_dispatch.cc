/*
 * Moves a running foreground turn to a sibling agent. A copy of the conversation is rewritten so
 * that stopped calls say so, and a prompt tells the sibling to carry on from there. The task's
 * metadata goes to disk before the spawn and again once the session path is known. Then come the
 * session log record, the cancel handle in the hub and the monitor, in that order, and the caller
 * gets the task id or an error text.
 */
#include "core/agent/background/bg_turn_dispatch.h"

#include <algorithm>

#include "core/agent/background/bg_monitor.h"
#include "core/session/writer.h"
#include "core/task_log/recorder.h"

namespace tevra::agent::background {

namespace bgfs = tevra::background;

namespace {

// The opening word "interrupted:" is quoted in handoff_prompt as the mark the sibling looks for,
// so the two texts must change together.
constexpr std::string_view kInterruptedHead =
    "interrupted: the user moved this turn to the background (Ctrl+B) while this call ran, and it was stopped "
    "before it finished; its effects may be partial.";

}  // namespace

std::vector<provider::Message> handoff_history(std::vector<provider::Message> history,
                                               const std::vector<InterruptedCall>& interrupted) {
  if (interrupted.empty()) return history;
  for (provider::Message& m : history) {
    for (provider::ContentBlock& b : m.content) {
      auto* result = std::get_if<provider::block::ToolResult>(&b);
      if (result == nullptr) continue;
      // Matching is by call id, and the first entry wins if an id occurs twice. Results without an
      // entry stay as they are, and an entry whose id has no result block in the history adds
      // nothing.
      const auto it = std::find_if(interrupted.begin(), interrupted.end(),
                                   [&](const InterruptedCall& c) { return c.call_id == result->tool_use_id; });
      if (it == interrupted.end()) continue;
      std::string text(kInterruptedHead);
      // With output "ok 1" the result becomes the head, the line "What it printed before it was
      // stopped:" and then "ok 1"; with empty output it ends in the "printed nothing" sentence
      // instead.
      text += it->output.empty() ? "\nIt printed nothing before it was stopped."
                                 : "\nWhat it printed before it was stopped:\n" + it->output;
      // The old content is replaced, not extended, so the sibling sees only this text for the
      // call.
      result->content = std::move(text);
      result->is_error = true;
    }
  }
  return history;
}

std::string handoff_prompt(std::string_view prompt) {
  std::string text =
      "The user moved this turn to the background (Ctrl+B); you carry on with it there. Continue the task from "
      "where the conversation above stops: do not start it over. A call whose result begins with \"interrupted:\" "
      "was stopped before it finished: look at what it did before running it again.\n\nThe task: ";
  text += prompt;
  return text;
}

std::expected<std::string, std::string> dispatch_running_turn(SiblingSpawner& spawner,
                                                              std::shared_ptr<BackgroundHub> hub, TurnDispatch in,
                                                              const std::vector<provider::Message>& history) {
  // The id, started_at, dispatched_at and the session record all derive from the one instant
  // in.at, so they agree however long the steps below take.
  const std::string task_id = task_log::task_log_new_task_id(in.at);

  bgfs::BgMeta meta;
  meta.cwd = in.cwd.string();
  meta.command = "sibling_agent";
  meta.started_at = base::format_rfc3339_utc(in.at);
  meta.mode = bgfs::BgMode::kSiblingAgent;
  meta.label = in.label;
  meta.prompt = in.prompt;
  meta.source = bgfs::BgSource::kCtrlB;
  meta.parent_session_path = in.parent_session_path;
  meta.keep_after_task = false;
  meta.status = bgfs::BgStatus::kRunning;
  meta.dispatched_at = bgfs::UtcTime{in.at};
  // Written before the spawn, so a failure here returns with no sibling started and nothing to
  // cancel.
  if (auto w = bgfs::bg_meta_write(task_id, meta); !w) {
    return std::unexpected("failed to write background meta: " + w.error().message);
  }

  // The history is copied into handoff_history, which leaves the caller's conversation unchanged.
  // Only the sibling gets the wrapped prompt; meta.prompt keeps the user's own.
  auto spawned = spawner.spawn_sibling(handoff_history(history, in.interrupted), handoff_prompt(in.prompt), task_id,
                                       std::nullopt);
  if (!spawned) {
    // The task never ran: its record must not say "running" for ever.
    meta.status = bgfs::BgStatus::kFailed;
    meta.completed_at = bgfs::UtcTime{base::now()};
    meta.outcome = bgfs::BgFailed{spawned.error()};
    (void)bgfs::bg_meta_write(task_id, meta);
    return std::unexpected("failed to spawn background agent: " + spawned.error());
  }
  // A sibling that is not watched would run unseen: it is stopped, and as no monitor will record
  // its end, its record is marked failed here (else it would say "running" for ever).
  auto abandon = [&](std::string text) -> std::unexpected<std::string> {
    spawned->handle.cancel.cancel();
    meta.status = bgfs::BgStatus::kFailed;
    meta.completed_at = bgfs::UtcTime{base::now()};
    meta.outcome = bgfs::BgFailed{text};
    (void)bgfs::bg_meta_write(task_id, meta);
    return std::unexpected(std::move(text));
  };
  // The path is set on a copy, so if this write fails, abandon records the failure from meta,
  // which has no session path yet.
  bgfs::BgMeta with_session = meta;
  with_session.session_path = spawned->session_path;
  if (auto w = bgfs::bg_meta_write(task_id, with_session); !w) {
    return abandon("failed to update background meta: " + w.error().message);
  }
  // The abandon lambda holds meta by reference, so a failure recorded from here on keeps the
  // session path.
  meta = std::move(with_session);
  // Appended before the monitor starts, so whatever the monitor adds to this log follows the
  // dispatch record. A null session skips the step.
  if (in.session) {
    auto appended = in.session->append(
        session::rec::BackgroundDispatched{task_id, in.label, in.prompt, session::BgSource::kCtrlB, in.at});
    if (!appended) return abandon("failed to record background dispatch: " + appended.error().to_string());
  }
  {
    // At the front end's end the hub cancels and records the siblings still running.
    std::lock_guard lock(hub->mailbox_mu);
    // The cancel handle is copied here because the whole handle is moved into the monitor's inputs
    // next.
    hub->sibling_states[task_id].shutdown = spawned->handle.cancel;
  }
  if (auto watched = start_bg_monitor(MonitorInputs{task_id, std::move(spawned->handle), in.session, hub,
                                                    std::move(in.events), spawner.parent_command_slot()});
      !watched) {
    with_session.status = bgfs::BgStatus::kFailed;
    with_session.completed_at = bgfs::UtcTime{base::now()};
    with_session.outcome = bgfs::BgFailed{watched.error()};
    (void)bgfs::bg_meta_write(task_id, with_session);
    return std::unexpected("failed to watch background agent: " + watched.error());
  }
  return task_id;
}

}  // namespace tevra::agent::background
