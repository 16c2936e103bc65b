// The main agent's launch: the loop's settings (identity, system prompt, limits, switches), the
// services every agent of the session shares, governance and the background agents. The
// bootstrap prepares it (cli/session/bootstrap.h) before it fills the discovery registry, since
// governance and the background agents map tools in; both session roads spawn the agent from it
// and release it when their front end lets go.
#pragma once

#include <expected>
#include <memory>

#include "cli/args/cli_error.h"
#include "core/agent/background/background_agents.h"
#include "core/agent/loop/agent_loop.h"
#include "core/agent/spawner.h"
#include "core/config/config.h"
#include "core/task_log/recorder.h"

namespace tevra::mcp {
class McpManager;
}  // namespace tevra::mcp

namespace tevra::cli {

struct AgentStack;
struct BootstrapOptions;

// What the main agent is started with: the loop's settings and the background-agent hub that
// reaches it through the parent-command slot.
struct AgentLaunch {
  agent::AgentLoopSettings settings;
  std::shared_ptr<agent::background::BackgroundHub> hub;
  // The tools' handle on the spawner; the spawner's configuration holds this handle too, so the
  // release drops the spawner from it.
  std::shared_ptr<tools::BackgroundAgents> background;
  // Shut down when the session ends.
  std::shared_ptr<mcp::McpManager> mcp_manager;
};

// The launch for the stack: governance, compaction, the workspace services and the background
// agents wired in, and their tools mapped into the stack's configuration. The restored
// conversation stays on the stack until launch_agent.
AgentLaunch prepare_agent_launch(AgentStack& stack, const BootstrapOptions& options, const config::Config& config);

// Starts the agent on its thread with the stack's provider, session writer, configuration and
// restored conversation, and hands the hub its command sender.
agent::AgentHandle launch_agent(AgentStack& stack, AgentLaunch& launch, task_log::TaskRecording recording);

// Ends the background agents, drops the hub's copy of the main agent's command sender and shuts
// the MCP servers down; called when the front end lets go of the agent.
void release_agent_launch(AgentLaunch& launch);

}  // namespace tevra::cli
