// Every built-in tool id, composed as start-up composes an agent's tools (the built-in
// composition, the background family's provider over it, expand_output from governance), yields
// the tool's own code: no id is left to the placeholder that answers "not available in this
// build", and each answers as its row of the built-in table.
#include <gtest/gtest.h>

#include <typeinfo>

#include "core/agent/agent_config.h"
#include "core/agent/background/bg_tools.h"
#include "core/agent/builtin/builtin_tools.h"
#include "core/agent/governance/expand_tool.h"
#include "core/tool_traits/tool_traits.h"
#include "core/tools/builtin_specs.h"
#include "core/tools/registry.h"
#include "core/tools/shell/tool_presentation.h"

namespace tevra::tools {
namespace {

// The provider an agent's list is made with once launch has mapped in its own tools.
ToolProvider launched_provider(agent::AgentConfig& config) {
  install_builtin_tools(config);
  ToolHandle expand = agent::governance::make_expand_output_tool(std::make_shared<agent::governance::OutputStore>());
  return agent::background::background_tool_provider(
      [inner = config.tools.provider, expand](std::string_view name) -> ToolHandle {
        if (name == kExpandOutputTool) return expand;
        return inner(name);
      });
}

// A bare row, dressed in its presentation or not: what a name without code gets.
bool is_placeholder(const Tool& tool) {
  if (const auto* presented = dynamic_cast<const shell::PresentedTool*>(&tool))
    return is_placeholder(presented->base());
  return typeid(tool) == typeid(BuiltinTool);
}

TEST(BuiltinToolIds, EveryIdYieldsItsOwnCode) {
  agent::AgentConfig config;
  ToolProvider provider = launched_provider(config);
  for (BuiltinToolId id : kAllBuiltinToolIds) {
    const std::string_view name = builtin_tool_name(id);
    ToolHandle tool = make_builtin_tool(name, provider);
    ASSERT_TRUE(tool) << name;
    EXPECT_EQ(tool->name(), name);
    EXPECT_FALSE(is_placeholder(*tool)) << name << " has no code of its own";
    const BuiltinToolSpec& row = builtin_tool_row(id);
    EXPECT_EQ(tool->description(), row.description) << name;
    EXPECT_EQ(tool->input_schema(), row.input_schema) << name;
    EXPECT_EQ(tool->permission_class(), row.permission_class) << name;
  }
  // Without the launch's providers the same names fall back to the placeholder, which the check
  // above would have caught.
  EXPECT_TRUE(is_placeholder(*make_builtin_tool(kDispatchTool)));
  EXPECT_TRUE(is_placeholder(*make_builtin_tool(kExpandOutputTool, config.tools.provider)));
}

// The rows, the names and the ids agree both ways, and no other name is taken for a built-in.
TEST(BuiltinToolIds, NamesAndRowsRoundTrip) {
  for (BuiltinToolId id : kAllBuiltinToolIds) {
    const std::string_view name = builtin_tool_name(id);
    EXPECT_EQ(builtin_tool_id(name), id) << name;
    const BuiltinToolSpec& row = builtin_tool_row(id);
    EXPECT_EQ(row.name, name);
    EXPECT_EQ(row.id, id) << name;
    EXPECT_FALSE(row.description.empty()) << name;
    EXPECT_EQ(row.input_schema.value("type", ""), "object") << name;
    EXPECT_FALSE(row.display_label.empty()) << name;
    EXPECT_EQ(builtin_tool_row(name), &row) << name;
  }
  for (std::string_view other : {"", "Read_file", "read_file ", "mcp__srv__read_file", "bash"}) {
    EXPECT_FALSE(builtin_tool_id(other)) << other;
    EXPECT_EQ(builtin_tool_row(other), nullptr) << other;
    EXPECT_FALSE(make_builtin_tool(other)) << other;
  }
}

}  // namespace
}  // namespace tevra::tools
