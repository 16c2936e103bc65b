/*
 * Builds one handle per agent tool in a fixed order, passing on to each factory just the
 * dependencies it takes. Both worktree tools get the same slots, and both web tools the same
 * client pointer.
 */
#include "core/agent_tools/agent_tools.h"

namespace tevra::tools {

std::vector<ToolHandle> make_agent_tools(const AgentToolsDeps& deps) {
  return {make_ask_user_tool(),
          make_task_create_tool(),
          make_task_update_tool(),
          make_tool_search_tool(deps.search),
          make_enter_plan_mode_tool(),
          make_exit_plan_mode_tool(),
          make_web_fetch_tool(deps.client),
          make_web_search_tool(deps.web_search_endpoint, deps.client),
          make_enter_worktree_tool(deps.worktree, deps.worktree_symlink_directories),
          make_exit_worktree_tool(deps.worktree),
          make_describe_image_tool(deps.describe_image)};
}

}  // namespace tevra::tools
