/*
 * Presents a tool of an MCP server as one of the agent's own tools. A call locks the manager,
 * announces itself, turns the server's timeout into a deadline and forwards the input through
 * mcp_call_tool; the outcome returns as text or as an AgentError. The manager is held weakly, so a
 * tool may outlive it and then answers with an error. mcp_discovery_listings picks these tools out
 * of a mixed list.
 */
#include "core/mcp/tool_adapter.h"

#include <chrono>
#include <utility>

#include "core/mcp/manager.h"

namespace tevra::mcp {
namespace {

// Applies when the manager finds no handle for the server; otherwise the handle's timeout_ms
// replaces it.
constexpr std::uint64_t kDefaultTimeoutMs = 30000;

provider::AgentError tool_error(std::string message) {
  provider::AgentError e;
  e.kind = provider::AgentError::Kind::kTool;
  e.message = std::move(message);
  return e;
}

}  // namespace

// name_ is built from the members, as the parameters are already moved from. Members initialise in
// declaration order, so the class must declare server_ and spec_ before name_.
McpTool::McpTool(std::string server, SerializableToolSpec spec, std::weak_ptr<McpManager> manager, McpTrust trust)
    : server_(std::move(server)),
      spec_(std::move(spec)),
      name_("mcp__" + server_ + "__" + spec_.name),
      manager_(std::move(manager)),
      trust_(trust) {}

protocol::PermissionClass McpTool::permission_class() const {
  return read_only() ? protocol::PermissionClass::kRead : protocol::PermissionClass::kWrite;
}

tools::ToolCallText McpTool::call(nlohmann::json input, const tools::ToolContext& context) const {
  // The locked pointer keeps the manager alive until this call returns.
  auto manager = manager_.lock();
  if (!manager) return std::unexpected(tool_error("MCP manager shutting down"));
  // The front end may be gone; the call goes on without its progress line.
  (void)protocol::agent_event_send(context.events, protocol::ev::ToolProgress{"calling " + name_ + "\u2026"});

  std::uint64_t timeout_ms = kDefaultTimeoutMs;
  if (auto handle = manager->find(server_)) timeout_ms = handle->timeout_ms;
  WaitLimits limits;
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() -
                                                                          now);
  // A timeout beyond the clock's range would overflow the addition, so the deadline then stays as
  // WaitLimits initialises it.
  if (timeout_ms <= static_cast<std::uint64_t>(room.count())) {
    limits.deadline = now + std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));
  }
  limits.cancel = context.cancel;

  auto result = mcp_call_tool(*manager, server_, spec_.name, input, limits);
  if (!result) {
    // A server found to need sign-in only now (it was still starting at the session's start,
    // or its sign-in lapsed): the user learns it and how to sign in, not only the model.
    if (result.error().kind == McpError::Kind::NeedsAuth) {
      for (std::string& text : mcp_take_sign_in_notices(*manager)) {
        (void)protocol::agent_event_send(context.events,
                                         protocol::ev::Warning{std::string(kMcpNeedsAuthWarning), std::move(text)});
      }
    }
    switch (result.error().kind) {
      // The limit it ran into, so that the model (and the user) knows how long it waited.
      case McpError::Kind::Timeout:
        return std::unexpected(
            tool_error("MCP server " + server_ + " call timed out after " + std::to_string(timeout_ms) + "ms"));
      case McpError::Kind::Cancelled: return std::unexpected(provider::AgentError::cancelled());
      case McpError::Kind::NeedsAuth:
        return std::unexpected(tool_error(result.error().to_string() +
                                          ". Only the user can sign in (`pavix mcp login " + server_ +
                                          "`); do not call its tools again until then."));
      default: return std::unexpected(tool_error(result.error().to_string()));
    }
  }
  std::string text = mcp_content_to_text(result->content);
  // Here the exchange succeeded but the result is marked as an error, so its text becomes the
  // error message.
  if (result->is_error) return std::unexpected(tool_error(std::move(text)));
  return text;
}

std::vector<discovery::McpToolListing> mcp_discovery_listings(const std::vector<tools::ToolHandle>& tools) {
  std::vector<discovery::McpToolListing> out;
  for (const auto& t : tools) {
    // The cast gives null for tools of other kinds, which are skipped.
    const auto* tool = dynamic_cast<const McpTool*>(t.get());
    if (!tool) continue;
    out.push_back(discovery::McpToolListing{tool->server(), tool->tool(), tool->description(), tool->input_schema()});
  }
  return out;
}

}  // namespace tevra::mcp
