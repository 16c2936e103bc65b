// The engine's side of Ctrl+B: the foreground turn handed to a sibling agent that goes on with it
// in the background. Writes the task's metadata, spawns the sibling with the conversation so far,
// records the dispatch in the main agent's session log, registers the sibling's shutdown in the
// hub and starts its monitor. The front end binds it (through the composition root) and keeps the
// rest: the interrupt of its own turn, the transcript, the notices.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/agent/background/background_agents.h"

namespace tevra::bg_agents {

// What the front end knows of the turn it moves to the background.
struct TurnDispatch {
  std::string label;
  std::string prompt;
  base::Instant at;  // the key press: the task id, its start and its dispatch time
  std::filesystem::path cwd;
  std::filesystem::path parent_session_path;
  std::shared_ptr<session::SharedSessionWriter> session;  // the main agent's log; none records nothing
  protocol::EventSender events;                           // the monitor's way to the front end
};

// The new task's id; else the text to show ("failed to write background meta: ...", "failed to
// spawn background agent: ...", "failed to update background meta: ...", "failed to record
// background dispatch: ..."). A spawn that failed leaves the metadata saying failed; a step that
// fails after the spawn cancels the sibling, since nothing would watch it, and marks it failed too.
std::expected<std::string, std::string> dispatch_running_turn(SiblingSpawner& spawner,
                                                              std::shared_ptr<BackgroundHub> hub, TurnDispatch in,
                                                              const std::vector<provider::Message>& history);

}  // namespace tevra::bg_agents
