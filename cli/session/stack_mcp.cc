/*
 * Turns the layered MCP configuration and the plugins' servers into a running manager and the list
 * of tools it offers, logging how each server fared. The tool list is a snapshot taken right after
 * the start, so a server that is still starting may be missing from it. A second step can then
 * wait for those servers whose tools were asked for by name and take the snapshot again; it needs
 * the result of the first.
 */
#include "cli/session/stack_mcp.h"

#include <algorithm>
#include <chrono>
#include <variant>

#include "cli/startup/secrets_env.h"
#include "core/async/clock.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/mcp/manager.h"
#include "core/mcp/tool_adapter.h"

namespace tevra::cli {

namespace {
constexpr std::string_view kTarget = log::targets::kMcp;
}

McpStartResult start_stack_mcp(const std::filesystem::path& home, const std::filesystem::path& cwd,
                               const std::optional<std::filesystem::path>& managed_dir,
                               const std::map<std::string, mcp::McpServerConfig>& plugin_servers,
                               mcp::McpProjectFile project_file, const std::vector<std::string>* gone_without) {
  std::vector<mcp::McpFileFault> faults;
  auto config = mcp::mcp_config_load(home, cwd, managed_dir, project_file, gone_without ? &faults : nullptr);
  if (gone_without) {
    McpStartResult refused;
    // Each fault is logged, also one the user has accepted. A single unlisted one is enough to
    // return before anything starts, and the loop runs to its end so that the caller gets all of
    // them at once.
    for (mcp::McpFileFault& f : faults) {
      TEVRA_WARN(kTarget, "mcp config: " + f.path.string() + ": " + f.message);
      // Paths are compared as plain text, so an entry must be spelled just as the fault reports
      // it.
      if (std::find(gone_without->begin(), gone_without->end(), f.path.string()) == gone_without->end()) {
        refused.refused.push_back(std::move(f));
      }
    }
    if (!refused.refused.empty()) return refused;
  }
  if (!config) {
    TEVRA_WARN(kTarget, "mcp config load failed: " + config.error() + " - skipping MCP integration");
    return {};
  }
  // A configured server wins over a plugin's of the same name.
  for (const auto& [name, server] : plugin_servers) config->servers.emplace(name, server);
  // Leaves before the secrets are loaded, so a session without servers does not touch them.
  if (config->servers.empty()) return {};

  mcp::McpStartOptions options;
  options.home = home;
  options.managed_dir = managed_dir;
  std::shared_ptr<const SecretStore> secrets = load_secret_store();
  // The lookup holds its own reference to the store, which therefore lives as long as the options
  // or any copy of the function.
  options.secrets = [secrets](std::string_view name) { return secrets->lookup(name); };

  McpStartResult result;
  result.manager = mcp::mcp_manager_start(*config, options);
  result.tools = mcp::mcp_manager_tools(result.manager);
  for (const auto& row : mcp::mcp_manager_server_statuses(*result.manager)) {
    // A lazy server that has not been started yet is a normal state and no reason for a warning.
    if (row.status == "ready" || row.status == "pending-lazy") {
      TEVRA_INFO(kTarget,
                 "mcp server '" + row.name + "' " + row.status + ": " + std::to_string(row.tool_count) + " tools");
    } else {
      std::string line = "mcp server '" + row.name + "' " + row.status + ": " + row.detail.value_or("probe timed out");
      if (row.log_path) line += " (log: " + row.log_path->string() + ")";
      TEVRA_WARN(kTarget, line + " - its tools are unavailable this session");
    }
  }
  TEVRA_INFO(kTarget, "mcp startup complete: " + std::to_string(result.tools.size()) + " tools exposed");
  return result;
}

void await_named_mcp_servers(McpStartResult& result, const std::vector<std::string>& tool_names) {
  if (!result.manager) return;
  bool waited = false;
  for (const auto& [name, handle] : result.manager->servers()) {
    // The closing "__" keeps similar names apart: mcp__fix2__ok does not start with mcp__fix__.
    const std::string prefix = "mcp__" + name + "__";
    const bool named = std::any_of(tool_names.begin(), tool_names.end(),
                                   [&](const std::string& tool) { return tool.starts_with(prefix); });
    if (!named) continue;
    {
      // The lock covers only this look at the state. The block ends before the wait, so the lock
      // is not held here for the length of a server's start.
      std::lock_guard lock(handle->mu);
      // Waits only when an attempt is under way; a pending server without one is not started from
      // here.
      if (!std::holds_alternative<mcp::status::Pending>(handle->status) || !handle->attempt) continue;
    }
    TEVRA_INFO(kTarget, "waiting for mcp server '" + name + "', still starting, whose tools discovery.always_on names");
    mcp::WaitLimits limits;
    // The cap of 24 h (86,400,000 ms) is applied before the cast, so a huge unsigned time-out
    // cannot turn negative. Servers are waited for one after another, each with a fresh deadline,
    // so the waits can add up.
    limits.deadline = async::real_clock().now() + std::chrono::milliseconds(static_cast<std::int64_t>(
                                                      std::min<std::uint64_t>(handle->timeout_ms, 24 * 3600 * 1000)));
    if (auto ready = mcp::mcp_ensure_client(*handle, limits); !ready) {
      TEVRA_WARN(kTarget, "mcp server '" + name + "' did not start: " + ready.error().to_string() +
                              " - its tools are unavailable this session");
    }
    waited = true;
  }
  if (waited) result.tools = mcp::mcp_manager_tools(result.manager);
}

}  // namespace tevra::cli
