// From a built stack to a running agent: the loop's settings (identity, system prompt, limits,
// switches) and the spawn. Both session roads use it once the bootstrap has finished.
#pragma once

#include "cli/bootstrap.h"
#include "core/agent/agent_loop.h"
#include "core/agent/spawner.h"
#include "core/task_log/recorder.h"

namespace tevra::cli {

// The loop's settings for the stack; the stack's restored messages move into them.
agent::AgentLoopSettings agent_loop_settings(AgentStack& stack, const BootstrapOptions& options);

// Starts the agent on its thread with the stack's provider, session writer and configuration.
agent::AgentHandle launch_agent(AgentStack& stack, agent::AgentLoopSettings settings,
                                task_log::TaskRecording recording);

}  // namespace tevra::cli
