// Where tools are collected: the fixed built-in list, the agent's tool list (agent-level tools,
// MCP tools, plan-mode filter), the tools offered per turn (discovery deferral, held tools) and
// the process-wide registry the UI labels calls with. Used by the turn driver and the dispatcher.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/config.h"
#include "core/tools/tool.h"
#include "core/tools/worktree_state.h"

namespace tevra::provider {
class ModelProvider;
}

namespace tevra::tools {

// One deferred tool as tool search sees it.
struct DiscoveryEntry {
  std::string name;
  std::string description;
  std::optional<std::string> keywords;
  ToolHandle tool;
};

// The deferred-tool registry: the entry list and the search index derived from it, each behind
// its own lock (never both held). Scoring and search come with the tool-search code, which
// builds the index through `index_or_build`.
class DiscoveryRegistry {
 public:
  std::vector<DiscoveryEntry> entries() const {
    std::shared_lock lock(entries_mu_);
    return entries_;
  }
  // The cached index, or the one `build` makes from the current entries (then cached).
  template <class Build>
  std::shared_ptr<const void> index_or_build(Build&& build) {
    {
      std::shared_lock lock(index_mu_);
      if (index_) return index_;
    }
    std::shared_ptr<const void> fresh = build(entries());
    std::unique_lock lock(index_mu_);
    if (!index_) index_ = std::move(fresh);
    return index_;
  }
  bool has_index() const {
    std::shared_lock lock(index_mu_);
    return index_ != nullptr;
  }

 private:
  friend void discovery_registry_set_entries(DiscoveryRegistry& registry, std::vector<DiscoveryEntry> entries);
  mutable std::shared_mutex entries_mu_;
  std::vector<DiscoveryEntry> entries_;
  mutable std::shared_mutex index_mu_;
  std::shared_ptr<const void> index_;
};

// Replaces the entries, then drops the cached index so the next search rebuilds it.
void discovery_registry_set_entries(DiscoveryRegistry& registry, std::vector<DiscoveryEntry> entries);

// Names the model activated through tool search, behind a lock that readers only try to take.
struct DiscoveredTools {
  std::mutex mu;
  std::set<std::string> names;
};

// Supplies the working tool for a built-in name, or null to keep the placeholder. The program
// composes it from the tool folders that link above this library (make_builtin_tool_provider in
// core/tools/builtin). A supplied dispatch tool is given the agent definitions' description.
using ToolProvider = std::function<ToolHandle(std::string_view name)>;

struct AgentDefinitionInfo {
  std::string name;
  std::string description;
};

// What the tool lists read of the agent configuration.
struct AgentToolsConfig {
  bool no_tools = false;
  bool final_answer_tool = false;
  bool task_tools_disabled = false;
  bool describe_image_disabled = false;
  // Whether the active model takes images, and the vision model describe_image hands images to
  // with its label (both absent without the fall-back).
  bool profile_supports_vision = false;
  std::shared_ptr<const provider::ModelProvider> vision_model;
  std::string vision_label;
  // This agent's worktree slots (both set by install_builtin_tools) and the folders linked into
  // new worktrees (the settings' worktree.symlink_directories).
  std::shared_ptr<WorktreeSessionSlot> worktree_session;
  std::shared_ptr<WorktreePathSlot> worktree_path;
  std::vector<std::string> worktree_symlink_directories;
  bool expand_output_enabled = false;
  bool has_output_registry = false;
  std::vector<AgentDefinitionInfo> agent_definitions;
  std::vector<ToolHandle> extra_tools;  // MCP tools, in their order
  config::DiscoveryConfig discovery = config::discovery_config_default();
  // Filled once at start-up (built-ins, MCP tools, skills); tool_search reads and activates from
  // it, assembly never writes it.
  std::shared_ptr<DiscoveryRegistry> discovery_registry;
  std::shared_ptr<DiscoveredTools> discovered;
  ToolProvider provider;  // null: placeholders only
  // A named agent's own tool list: the tools it does not name are left out. Null keeps all.
  std::function<bool(std::string_view name)> keep_tool;
};

struct NamedTool {
  std::string name;
  ToolHandle tool;
};

// The per-turn set: the ordered list and a map by name.
struct ToolSet {
  std::vector<ToolHandle> list;
  std::map<std::string, ToolHandle, std::less<>> by_name;
};
ToolSet make_tool_set(std::vector<ToolHandle> list);
ToolHandle tool_set_get(const ToolSet& set, std::string_view name);

// The 21 built-in tools in their fixed order (the ids read_file to sleep).
std::vector<ToolHandle> builtin_tools(const ToolProvider& provider = {});
// builtin_tools, then bg_status, bg_cancel, bg_reply.
std::vector<ToolHandle> builtin_tools_with_background(const ToolProvider& provider = {});
// The provider's tool for a built-in name, else the plan-mode tool of that name or the bare table
// entry; null for a name no built-in tool has.
ToolHandle make_builtin_tool(std::string_view name, const ToolProvider& provider = {});
// TEVRA_WEBSEARCH_ENDPOINT when set, valid UTF-8 and not empty, else the built-in endpoint.
std::string web_search_endpoint();

// The `dispatch` tool's description for these agent definitions (sorted by name here).
std::string dispatch_description(std::vector<AgentDefinitionInfo> definitions);

// Permission class Read and not "final_answer".
bool plan_mode_keeps_tool(const Tool& tool);

// The agent's full tool list in its fixed order; in plan mode only what plan mode keeps, then
// exit_plan_mode.
std::vector<NamedTool> register_agent_tools(const AgentToolsConfig& config, bool plan_mode);

// The always-loaded names offered even when discovery is on (17, the rows that say so, in id
// order).
const std::vector<std::string_view>& always_loaded_tool_names();

// The registered tools to offer: with discovery on, only always-loaded, final_answer (when
// switched on), `always_on` and activated names; first of each name. The discovery registry is
// filled once at start-up (discovery_registry_fill) and never written here: replacing it per
// request would drop the entries that start-up's always_on check and later activations rely on.
std::vector<ToolHandle> agent_config_assemble_tools(const AgentToolsConfig& config, bool plan_mode);

// This turn's tools: held tools kept (skill, dispatch, tool_search and MCP tools refreshed), new
// ones appended, then the plan-mode filter.
std::vector<ToolHandle> assemble_tool_set(const std::vector<ToolHandle>& held, const AgentToolsConfig& config,
                                          bool plan_mode);

// The 37 names of the process-wide registry in the order it is built, every id up to bg_done: the
// built-ins with the background tools, then dispatch, the task tools, skill, tool_search, the
// worktree tools, final_answer, the plan-mode tools and the three worker tools.
const std::vector<std::string_view>& tool_registry_names();
// Builds the process-wide registry with `provider`'s tools; false when it was already built (by
// an earlier init or lookup), which leaves it unchanged. Called once at start-up.
bool tool_registry_init(ToolProvider provider);
// The process-wide registry, built on first use (placeholders only, when nobody initialised it)
// and never changed afterwards.
ToolHandle tool_registry_get(std::string_view name);

// The paths a read-class call reads: `path` of read_file, list_dir, grep, glob, search_and_read;
// each file's `path` of read_files; nothing for other tools.
std::vector<std::string> read_tool_paths(std::string_view tool_name, const nlohmann::json& input);

}  // namespace tevra::tools
