// The one composition of every built-in tool: the file, shell, search, agent, skill and install
// tools, each dressed in its presentation, and the agent's start-up wiring of them (its tool
// provider, final-answer check, discovery fill and always_on check). Start-up makes one provider
// for the process-wide registry and one per agent (the main agent's and each sub-agent's); the
// `discovery` command and tests use the same entry points. Lives above every tool folder so the
// runtime links none of them.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/agent/agent_config.h"
#include "core/agent/plan_mode.h"
#include "core/discovery/registry.h"
#include "core/http/http_client.h"
#include "core/agent_tools/describe_image.h"
#include "core/agent_tools/tool_search.h"
#include "core/agent_tools/worktree.h"
#include "core/tools/registry.h"
#include "core/tools/shell/shell_options.h"
#include "core/agent/skill_tool/skill_tool.h"
#include "core/tools/todo_store.h"
#include "core/tools/tool.h"

namespace tevra::tools {

struct BuiltinToolsOptions {
  // Where input summaries shorten paths against; the process's current folder when unset.
  std::function<std::filesystem::path()> working_dir;
  // Told after every successful file write.
  std::function<void(const ToolContext&, const std::filesystem::path&)> on_file_changed;
  // The agent's discovery registry, activated set and MCP states for tool_search; empty ones for
  // the process-wide registry.
  ToolSearchDeps search;
  const http::Client* http_client = nullptr;       // the shared client when null
  std::optional<std::string> web_search_endpoint;  // web_search_endpoint() when none
  // Members left unset read the call's context: the failure table of ToolSharedHandles, the
  // managed folder, the own background task id and the todo store.
  shell::ShellToolsOptions shell;
  // How the skill tool starts a fork skill's sub-agent; unset, fork skills report that there is
  // no sibling spawner.
  SkillToolOptions skill;
  // The agent's worktree slots and linked folders, and the vision fall-back of describe_image.
  WorktreeSlots worktree;
  std::vector<std::string> worktree_symlink_directories;
  DescribeImageOptions describe_image;
};

// The shell options with every unset member reading the call's context.
shell::ShellToolsOptions shell_options_from_context(shell::ShellToolsOptions options);

// The 37 registry tools in the registry's order: the real tool where this build has one, else
// the placeholder carrying the tool's own label, summary, result label and verbs; then
// describe_image.
std::vector<ToolHandle> make_builtin_tools(const BuiltinToolsOptions& options = {});

// Name to tool over make_builtin_tools; null for any other name.
ToolProvider make_builtin_tool_provider(const BuiltinToolsOptions& options = {});

// The final-answer check of the shell tools, reading `todos` (none reads as an empty list).
std::shared_ptr<const tools::FinalAnswerCheck> make_builtin_final_answer_check(std::shared_ptr<TodoStore> todos);

// Start-up's wiring of one agent: makes the todo store, shell failure table, image registry,
// discovery registry and activated set when absent, and always fresh worktree slots (a copied
// configuration must not share another agent's worktree session); the vision fall-back comes
// from `config.tools`; then the tool provider over that registry and set, and the
// final-answer check over the agent's todo store. The registry and activated set of
// `options.search`, when unset, and always its discovery settings come from `config.tools`; the
// working folder, when unset, is the agent's.
void install_builtin_tools(agent::AgentConfig& config, BuiltinToolsOptions options = {});

// The agent's skills (config.shared.skill_registry) as discovery entries, in name order.
std::vector<discovery::SkillListing> agent_skill_listings(const agent::AgentConfig& config);

// Start-up's one fill of the agent's discovery registry (made when absent, with the activated set):
// every tool of the agent's full list, then the MCP tools, then the skills; then the always_on
// check, whose refusal names the first unknown tool. An agent with a tool list (keep_tool) gets
// only its own tools; a name the list leaves out passes the check and is simply never offered.
// An agent with no tools at all (no_tools) skips the check: it offers nothing, always_on included.
// Requests afterwards only read the registry.
std::expected<void, std::string> fill_agent_discovery(agent::AgentConfig& config,
                                                      const std::vector<discovery::McpToolListing>& mcp_tools,
                                                      const std::vector<discovery::SkillListing>& skills);

// The always_on check of fill_agent_discovery alone, over the tools `config` holds now: every
// name must be one the fill would list or one the tool list leaves out. Start-up checks the tools
// it made itself this way before the launch maps in its own (expand_output, the background
// agents' tools) and the registry is filled.
std::expected<void, std::string> check_agent_always_on(const agent::AgentConfig& config,
                                                       const std::vector<discovery::McpToolListing>& mcp_tools,
                                                       const std::vector<discovery::SkillListing>& skills);

}  // namespace tevra::tools
