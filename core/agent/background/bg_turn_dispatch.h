// The engine's side of Ctrl+B: the foreground turn handed to a sibling agent that goes on with it
// in the background. The front end first interrupts its own turn and waits for its end, so the
// conversation handed over holds the whole turn: what it said, the calls that finished with their
// results, and each call the interrupt stopped, marked as interrupted with its output so far. The
// sibling is told to carry on from there, so nothing that ran runs again without the model
// knowing. Writes the task's metadata, spawns the sibling, records the dispatch in the main
// agent's session log, registers the sibling's shutdown in the hub and starts its monitor. The
// front end binds it (through the composition root) and keeps the rest: the interrupt of its own
// turn, the transcript, the notices.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/agent/background/background_agents.h"

namespace tevra::agent::background {

// A call of the turn that the interrupt stopped before it ended.
struct InterruptedCall {
  std::string call_id;
  std::string output;  // the end of what it printed before it was stopped; may be empty
};

// What the front end knows of the turn it moves to the background.
struct TurnDispatch {
  std::string label;
  std::string prompt;
  base::Instant at;  // the key press: the task id, its start and its dispatch time
  std::filesystem::path cwd;
  std::filesystem::path parent_session_path;
  std::shared_ptr<session::SharedSessionWriter> session;  // the main agent's log; none records nothing
  protocol::EventSender events;                           // the monitor's way to the front end
  std::vector<InterruptedCall> interrupted;               // the calls the interrupt stopped
};

// The conversation the sibling starts from: `history` (the main agent's, up to the interrupted
// turn's end) with the result of each interrupted call saying that it was stopped, and what it
// printed before.
std::vector<provider::Message> handoff_history(std::vector<provider::Message> history,
                                               const std::vector<InterruptedCall>& interrupted);
// The first message of the sibling: carry on with the turn of `prompt` where it stopped.
std::string handoff_prompt(std::string_view prompt);

// `history` is the main agent's conversation up to the interrupted turn's end (as its session log
// holds it); the metadata and the session record keep `in.prompt`, the sibling is sent
// handoff_prompt of it. The new task's id; else the text to show ("failed to write background meta: ...", "failed to
// spawn background agent: ...", "failed to update background meta: ...", "failed to record
// background dispatch: ..."). A spawn that failed leaves the metadata saying failed; a step that
// fails after the spawn cancels the sibling, since nothing would watch it, and marks it failed too.
std::expected<std::string, std::string> dispatch_running_turn(SiblingSpawner& spawner,
                                                              std::shared_ptr<BackgroundHub> hub, TurnDispatch in,
                                                              const std::vector<provider::Message>& history);

}  // namespace tevra::agent::background
