// The part of the agent configuration that the turn services read: working folder, sandbox and
// permission switches, hooks, rule-set slot, added folders, plan mode, tool lists and the shared
// stores handed to tools. Built by start-up; the dispatcher, the finisher and the spawner use it.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/hooks/runner.h"
#include "core/permissions/rule_set_slot.h"
#include "core/tools/final_answer_check.h"
#include "core/tools/registry.h"
#include "core/tools/tool.h"

namespace tevra::mcp {
class McpManager;
}

namespace tevra::agent {

namespace fs = std::filesystem;

// Texts that PreToolUse hooks asked to add for a call, by call id.
struct HookContextMap {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> by_call;
};

// The stall history's entry: one executed call or stall refusal.
struct CallHistoryEntry {
  std::string tool_name;
  std::uint64_t args_hash = 0;
  std::uint64_t result_hash = 0;
  bool stalled = false;
};

// The last results the turn driver recorded, newest last, at most `capacity` entries.
class CallHistory {
 public:
  static constexpr std::size_t kCapacity = 3;
  explicit CallHistory(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  void push(CallHistoryEntry entry);
  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }
  std::vector<CallHistoryEntry> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::size_t capacity() const { return capacity_; }

 private:
  mutable std::mutex mu_;
  std::size_t capacity_;
  std::vector<CallHistoryEntry> entries_;
};

using tools::FinalAnswerCheck;

struct AgentConfig {
  fs::path working_dir;
  config::SandboxConfig sandbox;
  bool bypass_permissions = false;
  bool approval_never = false;
  // Changed by commands while the agent runs; read by every call.
  std::shared_ptr<std::atomic<bool>> accept_edits = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> plan_mode = std::make_shared<std::atomic<bool>>(false);
  // Absent when no hooks are configured.
  std::shared_ptr<const hooks::HookRunner> hooks;
  std::shared_ptr<permissions::PermissionRuleSetSlot> rules = std::make_shared<permissions::PermissionRuleSetSlot>();
  std::shared_ptr<tools::SharedRoots> added_dirs = std::make_shared<tools::SharedRoots>();
  // The roots that came from the settings files' `additional_directories` (also in added_dirs),
  // so that a settings edit can take back the ones it removed. Lock order: this one, then
  // added_dirs.
  std::shared_ptr<tools::SharedRoots> settings_dirs = std::make_shared<tools::SharedRoots>();
  std::shared_ptr<HookContextMap> hook_context = std::make_shared<HookContextMap>();
  tools::AgentToolsConfig tools;
  config::RepoSearchConfig repo_search = config::repo_search_config_default();
  std::optional<std::string> profile_name;
  std::optional<std::string> model_name;
  tools::ToolSharedHandles shared;
  // Handed to every tool call's context.
  std::optional<std::string> managed_dir;
  std::optional<std::string> background_task_id;  // set when this agent is a dispatched worker
  // How final_answer calls are judged; null uses the basic check (agent_final_answer_check).
  std::shared_ptr<const FinalAnswerCheck> final_answer_check;
  // The session's MCP servers (their tools are in tools.extra_tools); absent without any.
  std::shared_ptr<mcp::McpManager> mcp_manager;
};

}  // namespace tevra::agent
