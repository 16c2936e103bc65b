// The `tool_search` tool: the model's door to deferred tools. Keyword mode lists matching
// registry entries as JSON and activates nothing; `select:` mode adds named tools to the agent's
// activated set so the next request offers them. Holds shared handles to the registry and the
// activated set; keeps no state of its own.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/config.h"
#include "core/provider/message.h"
#include "core/tools/mcp_server_states.h"
#include "core/tools/registry.h"
#include "core/tools/tool.h"

namespace tevra::tools {

// One piece of a result: text, or the name of a tool the model may now call; the conversation
// keeps the parts as they are.
using ToolTextPart = provider::ToolResultTextPart;
using ToolReferencePart = provider::ToolReferencePart;
using ToolResultPart = provider::ToolResultPart;
// Plain text, or a list of parts.
using ToolSearchOutput = provider::ToolResultContent;

// Text unchanged; parts joined by "\n", each reference as "Activated tool: <name>. Use it in
// subsequent turns."
std::string tool_output_into_text(const ToolSearchOutput& output);

struct ToolSearchDeps {
  std::shared_ptr<DiscoveryRegistry> registry;
  std::shared_ptr<DiscoveredTools> activated;
  // May be null. The tool itself asks the calling agent's servers as they are at the call
  // (ToolSharedHandles::mcp_states), which a space switch replaces.
  std::shared_ptr<const McpServerStates> mcp;
  config::DiscoveryConfig discovery;  // always_on_skills, prefixes and top_k are read
};

// The whole output of one call, or the tool error ("query required", "select: requires at least
// one name").
std::expected<ToolSearchOutput, std::string> tool_search_run(const ToolSearchDeps& deps, const nlohmann::json& input);

ToolHandle make_tool_search_tool(ToolSearchDeps deps);

}  // namespace tevra::tools
