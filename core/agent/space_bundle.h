// The outcome of a switch to another space (a project of the host application): everything that
// depends on the space's managed folder, loaded again for it. The space switch builds it; the
// agent's ApplySpaceBundle command puts it in place of its old parts. Defined here rather than
// beside the command because its members are the engine's types.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/agent_defs/agent_definitions.h"
#include "core/hooks/runner.h"
#include "core/prompt/memory.h"
#include "core/protocol/events.h"
#include "core/skills/registry.h"
#include "core/tools/tool.h"

namespace tevra::mcp {
class McpManager;
}

namespace tevra::protocol {

struct SpaceBundle {
  std::string project_key;
  std::vector<prompt::MemoryFile> managed_memory_files;  // empty without a managed folder
  std::vector<tools::ToolHandle> mcp_tools;
  // (server name, instructions) of every server that gave some, in server-name order.
  std::vector<std::pair<std::string, std::string>> mcp_instructions;
  std::optional<std::string> project_name;
  std::optional<std::filesystem::path> managed_dir;
  std::shared_ptr<const skills::SkillRegistry> skills;
  std::shared_ptr<const agent_defs::AgentRegistry> agents;
  std::shared_ptr<const hooks::HookRunner> hook_runner;  // none when no hook is configured at all
  std::shared_ptr<mcp::McpManager> mcp_manager;          // none without MCP servers
};

}  // namespace tevra::protocol
