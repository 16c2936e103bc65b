/*
 * Applies agent events to the app and commits the part of a streaming answer that outgrows its
 * live rows. On the batched path a TokenDelta is applied at once but its commit waits: StreamBatch
 * counts the bytes and holds a deadline until flush_stream_commit runs. pump_event_with_flush
 * handles an event that arrives between deltas and flushes first to keep the output in order. The
 * two drains do not use the batch and commit after each delta.
 */
#include "ui/tui/app/event_pump.h"

#include <limits>

#include "ui/tui/app/transcript_writer.h"

namespace tevra::tui::app {

namespace {

// The width of the region the text is drawn in (the last frame's transcript width, which in full
// screen is narrower than the terminal); the terminal's before the first frame; else 80.
std::uint16_t commit_width(const TuiApp& app, term::Terminal& terminal) {
  if (app.width > 0) return app.width;
  auto size = terminal.backend().size();
  if (!size || size->columns == 0) return 80;
  return size->columns;
}

void commit_live(TuiApp& app, term::Terminal& terminal) {
  commit_stream_overflow(app, commit_width(app, terminal), kStreamLiveRows, terminal);
}

}  // namespace

bool apply_event_and_commit(TuiApp& app, term::Terminal& terminal, protocol::AgentEvent event) {
  // Tested before the event is moved into the next call; afterwards its content can no longer be
  // relied on.
  const bool delta = std::holds_alternative<protocol::ev::TokenDelta>(event);
  apply_agent_event(app, std::move(event), terminal);
  if (delta) commit_live(app, terminal);
  return true;
}

bool flush_stream_commit(TuiApp& app, term::Terminal& terminal, StreamBatch& batch) {
  // Cleared even when nothing is pending, so stream_batch_due does not go on reporting an old
  // deadline.
  batch.deadline.reset();
  if (batch.pending_bytes == 0) return false;
  commit_live(app, terminal);
  batch.pending_bytes = 0;
  if (batch.commits < std::numeric_limits<std::uint64_t>::max()) ++batch.commits;
  return true;
}

void pump_event_with_flush(TuiApp& app, term::Terminal& terminal, StreamBatch& batch, protocol::AgentEvent event) {
  flush_stream_commit(app, terminal, batch);
  apply_event_and_commit(app, terminal, std::move(event));
}

void batch_token_delta(TuiApp& app, term::Terminal& terminal, StreamBatch& batch, protocol::ev::TokenDelta delta) {
  // Taken before the move, which may leave the text empty.
  const std::size_t bytes = delta.text.size();
  apply_agent_event(app, std::move(delta), terminal);
  // Saturates instead of wrapping: a wrapped sum could fall below the 256-byte limit and hold back
  // a commit that is due.
  batch.pending_bytes = bytes > std::numeric_limits<std::size_t>::max() - batch.pending_bytes
                            ? std::numeric_limits<std::size_t>::max()
                            : batch.pending_bytes + bytes;
  // An empty delta with nothing waiting starts no deadline.
  if (batch.pending_bytes == 0) return;
  // Only the first waiting delta sets the deadline. If later ones moved it, a steady trickle of
  // small deltas could put off the commit until 256 bytes had gathered.
  if (!batch.deadline) batch.deadline = app.clock->now() + kStreamBatchDelay;
  if (batch.pending_bytes >= kStreamBatchBytes) flush_stream_commit(app, terminal, batch);
}

bool stream_batch_due(const StreamBatch& batch, Instant now) { return batch.deadline && now >= *batch.deadline; }

void drain_agent_events(const protocol::EventReceiver& events, TuiApp& app, term::Terminal& terminal) {
  // try_recv takes the channel's lock, so a send still being written completes first.
  for (;;) {
    auto e = events.try_recv();
    if (!e) return;
    apply_event_and_commit(app, terminal, std::move(*e));
  }
}

void drain_agent_events_for(std::chrono::milliseconds duration, TuiApp& app, term::Terminal& terminal,
                            const protocol::EventReceiver& events) {
  // One deadline covers the whole loop. It is checked before each receive, so a steady flow of
  // events does not extend the wait.
  const async::Deadline deadline = app.clock->after(duration);
  for (;;) {
    if (deadline.expired()) return;
    auto e = events.recv(deadline);
    if (!e) return;  // closed, or the time is up
    apply_event_and_commit(app, terminal, std::move(*e));
  }
}

std::expected<void, term::TermError> panel_message_wait(
    const std::function<std::expected<void, term::TermError>()>& draw,
    const std::function<std::optional<term::Event>()>& next_event) {
  for (;;) {
    if (auto r = draw(); !r) return r;
    std::optional<term::Event> e = next_event();
    if (!e) return {};
    // A key release falls through to a redraw, as a resize does, so letting go of the key that
    // opened the panel does not dismiss it.
    if (const auto* k = std::get_if<term::KeyEvent>(&*e); k && k->kind == term::KeyEventKind::kPress) return {};
  }
}

std::string_view agent_event_kind_name(const protocol::AgentEvent& event) { return protocol::agent_event_kind(event); }

std::string agent_status_word(const Activity& activity) {
  switch (activity.kind) {
    case Activity::Kind::kIdle: return "idle";
    case Activity::Kind::kResponding: return "thinking";
    case Activity::Kind::kRunningTool: return "tool:" + activity.label;
    case Activity::Kind::kCancelling: return "cancelling:" + activity.label;
    case Activity::Kind::kCompacting: return "compacting";
  }
  // Covers a kind value that no case above names.
  return "idle";
}

}  // namespace tevra::tui::app
