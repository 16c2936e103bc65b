// The factory of the agent tools built here, for the tool-list builder to register in place of
// their bare table entries: ask_user, task_create, task_update, tool_search, the plan-mode tools
// (their code lives in core/tools/plan_mode_tools.cc), web_fetch, web_search, the worktree tools
// and describe_image.
#pragma once

#include <string>
#include <vector>

#include "core/http/http_client.h"
#include "core/agent_tools/ask_user.h"
#include "core/agent_tools/describe_image.h"
#include "core/agent_tools/task_tools.h"
#include "core/tools/plan_mode_tools.h"
#include "core/tools/todo_store.h"
#include "core/agent_tools/tool_search.h"
#include "core/agent_tools/web_fetch.h"
#include "core/agent_tools/web_search.h"
#include "core/agent_tools/worktree.h"
#include "core/tools/tool.h"

namespace tevra::tools {

struct AgentToolsDeps {
  ToolSearchDeps search;
  std::string web_search_endpoint;       // web_search_endpoint() at the time the list is built
  const http::Client* client = nullptr;  // the shared client when null
  // The agent's worktree slots and the folders to link into new worktrees.
  WorktreeSlots worktree;
  std::vector<std::string> worktree_symlink_directories;
  DescribeImageOptions describe_image;
};

// In this order: ask_user, task_create, task_update, tool_search, enter_plan_mode,
// exit_plan_mode, web_fetch, web_search, enter_worktree, exit_worktree, describe_image.
std::vector<ToolHandle> make_agent_tools(const AgentToolsDeps& deps);

}  // namespace tevra::tools
