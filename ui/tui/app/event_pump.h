// How the main loop feeds agent events into `TuiApp`: one event with the streaming commit, the
// stream batch that commits answer text at 256 waiting bytes or 50 ms after the first, draining
// what is queued (at once, or for a bounded time), a panel's wait for a key, and the status word
// of the cancel log event.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/protocol/events.h"
#include "ui/term/error.h"
#include "ui/term/event.h"
#include "ui/term/terminal.h"
#include "ui/tui/app/app.h"

namespace tevra::tui::app {

inline constexpr std::uint16_t kStreamLiveRows = 8;
inline constexpr std::size_t kStreamBatchBytes = 256;
inline constexpr std::chrono::milliseconds kStreamBatchDelay{50};

// Answer-text deltas applied since the last streaming commit.
struct StreamBatch {
  std::size_t pending_bytes = 0;
  std::optional<Instant> deadline;
  std::uint64_t commits = 0;  // commits made (saturating), for tests and benchmarks
};

// Applies the event; for answer text also commits what exceeds 8 live rows at the terminal's
// width (80 when unknown). True: redraw.
bool apply_event_and_commit(TuiApp& app, term::Terminal& terminal, protocol::AgentEvent event);
// Clears the deadline; with text pending, commits what exceeds 8 live rows. True when
// something was pending.
bool flush_stream_commit(TuiApp& app, term::Terminal& terminal, StreamBatch& batch);
// Commits pending text first, so it lands before whatever the event writes.
void pump_event_with_flush(TuiApp& app, term::Terminal& terminal, StreamBatch& batch, protocol::AgentEvent event);
// The main loop's path for answer text: applied at once, committed when 256 bytes wait or at
// the batch deadline (set 50 ms after the first waiting delta).
void batch_token_delta(TuiApp& app, term::Terminal& terminal, StreamBatch& batch, protocol::ev::TokenDelta delta);
// The deadline has passed (the main loop then calls flush_stream_commit).
bool stream_batch_due(const StreamBatch& batch, Instant now);

// Applies every event already queued; returns when the channel is empty or closed.
void drain_agent_events(const protocol::EventReceiver& events, TuiApp& app, term::Terminal& terminal);
// Receives for at most `duration` on the app's clock; ends early when the channel closes.
void drain_agent_events_for(std::chrono::milliseconds duration, TuiApp& app, term::Terminal& terminal,
                            const protocol::EventReceiver& events);

// Draws, then waits for the next terminal event: a key press (or the end of the stream) ends the
// wait, anything else redraws. `next_event` gives none at the end of the stream or on a read
// error. A drawing error ends the wait with that error.
std::expected<void, term::TermError> panel_message_wait(
    const std::function<std::expected<void, term::TermError>()>& draw,
    const std::function<std::optional<term::Event>()>& next_event);

// The event's snake-case kind name ("token_delta" … "error").
std::string_view agent_event_kind_name(const protocol::AgentEvent& event);
// "idle", "thinking", "tool:{label}", "cancelling:{key}", "compacting".
std::string agent_status_word(const Activity& activity);

}  // namespace tevra::tui::app
