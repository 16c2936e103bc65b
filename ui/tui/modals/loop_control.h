// What pickers, modals and hand-offs get of the main loop: the loop implements `LoopControl`,
// and `LoopHooks` are the loop's calls into the pickers.
#pragma once

#include <expected>
#include <functional>
#include <vector>

#include "core/agent/spawner.h"
#include "core/async/waiter.h"
#include "core/protocol/events.h"
#include "core/provider/message.h"
#include "ui/term/event_stream.h"
#include "ui/term/terminal.h"
#include "ui/tui/app/app.h"

namespace tevra::tui {

// What pickers, modals and hand-offs get of the loop.
class LoopControl {
 public:
  virtual ~LoopControl() = default;
  virtual app::TuiApp& app() = 0;
  virtual term::Terminal& terminal() = 0;
  virtual term::EventStream& event_stream() = 0;
  virtual bool fullscreen() const = 0;
  // Queues a command for the agent (sent in order, as the channel takes it).
  virtual void send(protocol::AgentCommand command) = 0;
  virtual void shutdown() = 0;
  // Before a picker: the waiting answer text committed and the queued agent events applied.
  virtual void before_picker() = 0;
  // After a picker: the screen cleared in full screen and a frame drawn at once.
  virtual std::expected<void, term::TermError> after_picker() = 0;
  virtual std::vector<provider::Message>& resumed_messages() = 0;
  // A sender of the background-monitor channel (the loop keeps one, so it never closes).
  virtual protocol::EventSender monitor_sender() = 0;
  // Drops the running turn's events up to and including its last Done (not a tool step's) or
  // its Error; its calls' results and output still reach their cells. `at_end` runs when that
  // end arrives.
  virtual void discard_turn_events(std::function<void()> at_end) = 0;
  // Commits the streamed answer text that waits for its batch, so that it reaches the
  // scrollback before whatever is printed next.
  virtual void flush_pending_scrollback() = 0;
  virtual const agent::AgentHandle& agent() const = 0;
};

// The loop's hooks for the pickers, space switching and the attachment load.
struct LoopHooks {
  // Space picker and switches, resume picker, branches and swaps, permissions picker, MCP
  // panel: true when the event was taken.
  std::function<bool(LoopControl&, protocol::AgentEvent&)> picker_event;
  // An extra source to wait on (a pending attachment load) and what to do when it is ready.
  std::function<const async::Waitable*(LoopControl&)> extra_source;
  std::function<void(LoopControl&)> on_extra_ready;
};

}  // namespace tevra::tui
