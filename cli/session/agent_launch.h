// From a built stack to a running agent: the loop's settings (identity, system prompt, limits,
// switches), made by the bootstrap, and the spawn and release, which both session roads use.
#pragma once

#include "cli/session/bootstrap.h"
#include "core/agent/spawner.h"
#include "core/task_log/recorder.h"

namespace tevra::cli {

// The launch for the stack: governance, compaction, the workspace services and the background
// agents wired in. The bootstrap calls it before it fills the discovery registry, so that the one
// fill lists the tools mapped in here.
AgentLaunch prepare_agent_launch(AgentStack& stack, const BootstrapOptions& options, const config::Config& config);

// Starts the agent on its thread with the stack's provider, session writer, configuration and
// restored conversation, and hands the hub its command sender.
agent::AgentHandle launch_agent(AgentStack& stack, AgentLaunch& launch, task_log::TaskRecording recording);

// Ends the background agents, drops the hub's copy of the main agent's command sender and shuts
// the MCP servers down; called when the front end lets go of the agent.
void release_agent_launch(AgentLaunch& launch);

}  // namespace tevra::cli
