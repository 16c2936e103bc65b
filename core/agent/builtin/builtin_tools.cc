#include "core/agent/builtin/builtin_tools.h"

#include <map>
#include <utility>

#include "core/skills/registry.h"
#include "core/agent_tools/agent_tools.h"
#include "core/tool_traits/tool_traits.h"
#include "core/tools/file/file_tools.h"
#include "core/agent_tools/install_mcp_server/install_mcp_server.h"
#include "core/tools/install_skill/install_skill.h"
#include "core/tools/shell/final_answer.h"
#include "core/tools/shell/shell_tools.h"
#include "core/tools/search/search_tools.h"
#include "core/tools/shell/tool_presentation.h"

namespace tevra::tools {

shell::ShellToolsOptions shell_options_from_context(shell::ShellToolsOptions options) {
  if (!options.failure_counts) {
    options.failure_counts = [](const ToolContext& c) { return c.shared.shell_failures; };
  }
  if (!options.managed_dir) {
    options.managed_dir = [](const ToolContext& c) { return c.managed_dir; };
  }
  if (!options.own_background_task_id) {
    options.own_background_task_id = [](const ToolContext& c) { return c.own_background_task_id; };
  }
  if (!options.todo_items) {
    options.todo_items = [](const ToolContext& c) { return shell::todo_items_of(c); };
  }
  return options;
}

namespace {

std::filesystem::path process_cwd() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path() : p;
}

}  // namespace

std::vector<ToolHandle> make_builtin_tools(const BuiltinToolsOptions& given) {
  BuiltinToolsOptions options = given;
  if (!options.working_dir) options.working_dir = process_cwd;
  // The registry's copies are built over empty state: only their presentation is used.
  if (!options.search.registry) options.search.registry = std::make_shared<DiscoveryRegistry>();
  if (!options.search.activated) options.search.activated = std::make_shared<DiscoveredTools>();
  std::vector<ToolHandle> real;
  auto take = [&](std::vector<ToolHandle> tools) {
    for (auto& t : tools) real.push_back(std::move(t));
  };

  FileToolsOptions file;
  file.working_dir = options.working_dir;
  file.on_file_changed = options.on_file_changed;
  take(make_file_tools(file));

  take(shell::make_shell_tools(shell_options_from_context(options.shell)));

  AgentToolsDeps agent;
  agent.search = options.search;
  agent.web_search_endpoint = options.web_search_endpoint ? *options.web_search_endpoint : web_search_endpoint();
  agent.client = options.http_client;
  agent.worktree = options.worktree;
  agent.worktree_symlink_directories = options.worktree_symlink_directories;
  agent.describe_image = options.describe_image;
  take(make_agent_tools(agent));
  take({make_skill_tool(options.skill)});
  take({make_install_mcp_server_tool()});
  InstallSkillOptions install_skill;
  install_skill.client = options.http_client;
  take({make_install_skill_tool(install_skill)});

  SearchToolsOptions search;
  search.working_dir = options.working_dir;
  take(make_search_tools(search));

  // The tools whose code sits above this folder (the dispatch family, the workers' tools) are
  // given by their own provider at launch; until then the registry labels their calls with the
  // runtime's placeholder.
  auto fallback = [](std::string_view name) { return make_builtin_tool(name); };
  auto out = shell::registry_tools_with_presentation(real, fallback, options.working_dir);
  // describe_image is no registry name (it is offered only with the vision fall-back).
  for (const auto& t : real) {
    if (t->name() == tools::kDescribeImageTool) out.push_back(t);
  }
  return out;
}

ToolProvider make_builtin_tool_provider(const BuiltinToolsOptions& options) {
  auto by_name = std::make_shared<std::map<std::string, ToolHandle, std::less<>>>();
  for (auto& t : make_builtin_tools(options)) by_name->emplace(t->name(), std::move(t));
  return [by_name](std::string_view name) -> ToolHandle {
    auto it = by_name->find(name);
    return it == by_name->end() ? nullptr : it->second;
  };
}

std::shared_ptr<const tools::FinalAnswerCheck> make_builtin_final_answer_check(std::shared_ptr<TodoStore> todos) {
  return std::make_shared<shell::ShellFinalAnswerCheck>(std::move(todos));
}

void install_builtin_tools(agent::AgentConfig& config, BuiltinToolsOptions options) {
  if (!config.shared.todo_store) config.shared.todo_store = std::make_shared<TodoStore>();
  if (!config.shared.shell_failures) config.shared.shell_failures = std::make_shared<ShellFailureCounts>();
  if (!config.shared.images) config.shared.images = std::make_shared<ImageRegistry>();
  config.tools.worktree_session = worktree_session_slot_new();
  config.tools.worktree_path = worktree_path_slot_new();
  options.worktree = WorktreeSlots{config.tools.worktree_session, config.tools.worktree_path};
  options.worktree_symlink_directories = config.tools.worktree_symlink_directories;
  options.describe_image.model = config.tools.vision_model;
  options.describe_image.label = config.tools.vision_label;
  // Made here when absent so that tool_search and start-up's later fill share one registry.
  if (!config.tools.discovery_registry) config.tools.discovery_registry = std::make_shared<DiscoveryRegistry>();
  if (!config.tools.discovered) config.tools.discovered = std::make_shared<DiscoveredTools>();
  if (!options.search.registry) options.search.registry = config.tools.discovery_registry;
  if (!options.search.activated) options.search.activated = config.tools.discovered;
  options.search.discovery = config.tools.discovery;
  if (!options.working_dir) {
    options.working_dir = [dir = config.working_dir] { return dir; };
  }
  config.tools.provider = make_builtin_tool_provider(options);
  config.final_answer_check = make_builtin_final_answer_check(config.shared.todo_store);
}

std::vector<discovery::SkillListing> agent_skill_listings(const agent::AgentConfig& config) {
  std::vector<discovery::SkillListing> out;
  if (!config.shared.skill_registry) return out;
  for (const auto& [name, skill] : config.shared.skill_registry->skills) out.push_back({name, skill.description});
  return out;
}

namespace {

// What one fill of an agent's registry lists: its own tools, its own MCP tools, and the names its
// tool list leaves out, which are still known tools.
struct AgentDiscoveryListing {
  std::vector<NamedTool> registered;
  std::vector<discovery::McpToolListing> mcp;
  std::vector<std::string> left_out;
};

AgentDiscoveryListing agent_discovery_listing(const agent::AgentConfig& config,
                                              const std::vector<discovery::McpToolListing>& mcp_tools) {
  AgentDiscoveryListing out;
  // An agent restricted to a tool list can find and activate only its own tools. The tools the
  // list leaves out are still known tools: naming one always_on is no error, it is just never
  // offered.
  const auto& keep = config.tools.keep_tool;
  for (const auto& listing : mcp_tools) {
    if (!keep) {
      out.mcp.push_back(listing);
    } else if (std::string name = discovery::make_mcp_entry(listing).name; keep(name)) {
      out.mcp.push_back(listing);
    } else {
      out.left_out.push_back(std::move(name));
    }
  }
  if (keep) {
    AgentToolsConfig unrestricted = config.tools;
    unrestricted.keep_tool = nullptr;
    for (auto& t : register_agent_tools(unrestricted, false)) {
      if (!keep(t.name)) out.left_out.push_back(std::move(t.name));
    }
  }
  out.registered = register_agent_tools(config.tools, false);
  return out;
}

}  // namespace

std::expected<void, std::string> fill_agent_discovery(agent::AgentConfig& config,
                                                      const std::vector<discovery::McpToolListing>& mcp_tools,
                                                      const std::vector<discovery::SkillListing>& skills) {
  if (!config.tools.discovery_registry) config.tools.discovery_registry = std::make_shared<DiscoveryRegistry>();
  if (!config.tools.discovered) config.tools.discovered = std::make_shared<DiscoveredTools>();
  AgentDiscoveryListing listing = agent_discovery_listing(config, mcp_tools);
  discovery::discovery_registry_fill(*config.tools.discovery_registry, listing.registered, listing.mcp, skills);
  if (config.tools.no_tools) return {};
  return discovery::discovery_check_always_on(*config.tools.discovery_registry, config.tools.discovery,
                                              listing.left_out);
}

std::expected<void, std::string> check_agent_always_on(const agent::AgentConfig& config,
                                                       const std::vector<discovery::McpToolListing>& mcp_tools,
                                                       const std::vector<discovery::SkillListing>& skills) {
  // An agent given no tools (--no-tools) offers the model none: always_on has nothing to keep in
  // the tool list and nothing to be checked against (its defaults name built-in tools).
  if (config.tools.no_tools) return {};
  // The names the fill would list, beside those the tool list leaves out.
  AgentDiscoveryListing listing = agent_discovery_listing(config, mcp_tools);
  DiscoveryRegistry listed;
  discovery::discovery_registry_fill(listed, listing.registered, listing.mcp, skills);
  return discovery::discovery_check_always_on(listed, config.tools.discovery, listing.left_out);
}

}  // namespace tevra::tools
