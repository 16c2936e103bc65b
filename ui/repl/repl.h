// The line-mode REPL: drives an agent from text lines when there is no full-screen terminal.
// An input thread reads lines into a small channel; the REPL turns each line into an agent
// command (or a local command: /exit, /plan, /theme), prints the agent's events as text, asks
// questions, the rewind picker and (from a terminal) permission requests as numbered prompts,
// and answers the rest by itself. The
// interactive runner calls run_repl; tests drive it over pipes with a scripted agent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/events.h"
#include "core/agent/spawner.h"
#include "ui/repl/output.h"

namespace tevra::http {
class Client;
}

namespace tevra::repl {

struct ReplOptions {
  // Listen for the first Ctrl-C and turn it into an interruption of the agent's turn.
  bool watch_interrupts = true;
  // For attachments given as web addresses; null uses the process-wide client.
  const http::Client* http_client = nullptr;
  // Whether a person can answer permission requests; by default, when the input is a terminal.
  // Without one (a pipe, a file) every request is refused as a headless run refuses it: lines
  // written before the question was asked must not answer it.
  std::optional<bool> can_ask_permissions;
  // Stops every background agent still at work and returns their task ids. The REPL calls it when
  // the user leaves (the input ended, "/exit"): an agent the model dispatched works for a user who
  // has gone, and its end could wake nobody. Absent: no agent is stopped here.
  std::function<std::vector<std::string>()> stop_background_agents;
};

enum class ReplLineOutcome : std::uint8_t {
  kContinue,  // nothing started agent work; the prompt marker is printed
  kSent,      // a prompt or slash-command line was delivered; its answer is awaited
  kExit,      // "/exit", or the agent no longer takes commands
  kFailed,    // a prompt that could not be sent (its attachments failed); the marker is printed
};

// How the REPL ended: by the user or the input (the agent was cancelled and drained), or by the
// agent (its event channel closed, or a compaction acceptance could not be delivered).
enum class ReplEnding : std::uint8_t { kUser, kAgent };

// The ending, and whether a prompt failed on the way: an error ended its turn, its attachments
// could not be loaded, or a permission it needed was refused because nobody could answer. A run
// with a failure exits as a headless run with one does (1).
struct ReplResult {
  ReplEnding ending = ReplEnding::kUser;
  bool failed = false;
};

// Handles one input line (its line ending included). `plan_mode` is the REPL's own view of plan
// mode, flipped by "/plan". A delivered prompt or slash command is finished by its served
// signal (a turn may end in a Done, in an error without one, or a slash command run none), which
// is put in `served` when given.
ReplLineOutcome repl_handle_line(std::string line, const protocol::CommandSender& commands, bool& plan_mode,
                                 ReplOutput& out, const ReplOptions& options,
                                 std::optional<protocol::CommandServedReceiver>* served = nullptr);

// Runs the REPL over the agent until one of its endings. Reads lines from `input_fd` (not
// closed here; its reader thread is stopped and joined before this returns) and writes through
// `out`, whose last line ends with a line feed. The agent task is not awaited: its join handle is
// released on return.
ReplResult run_repl(const ReplOptions& options, agent::AgentHandle handle, int input_fd, ReplOutput& out);

}  // namespace tevra::repl
