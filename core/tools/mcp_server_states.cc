/*
 * Maps a tool name of the form `mcp__<server>__<tool>` back to its server's row and words the
 * refusal for a server that cannot take calls. A row found by the name lookup feeds the text
 * builder, which takes its reason from the state and detail. Nothing is cached: each lookup asks
 * the manager for its rows again.
 */
#include "core/tools/mcp_server_states.h"

namespace tevra::tools {

std::optional<McpServerStates::Row> mcp_server_of_tool(const McpServerStates& states, std::string_view tool_name) {
  constexpr std::string_view kPrefix = "mcp__";
  if (!tool_name.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = tool_name.substr(kPrefix.size());
  std::optional<McpServerStates::Row> best;
  for (auto& row : states.server_rows()) {
    // The size check demands at least one character after the second "__", so `mcp__a__` fits no
    // server.
    const bool fits = rest.size() > row.name.size() + 2 && rest.starts_with(row.name) &&
                      rest.substr(row.name.size(), 2) == "__";
    // With servers `a` and `a__b`, `mcp__a__b__c` fits both and goes to `a__b`. The row may be
    // moved from because server_rows returned its own vector.
    if (fits && (!best || row.name.size() > best->name.size())) best = std::move(row);
  }
  return best;
}

bool mcp_server_offers_tools(std::string_view state) { return state == "ready" || state == "pending-lazy"; }

std::string mcp_server_unavailable_reason(const McpServerStates::Row& row) {
  if (row.state == "needs-auth") {
    return "needs sign-in, which only the user can do: `pavix mcp login " + row.name + "`";
  }
  if (row.state == "pending" || row.state == "starting") return "still starting";
  const std::string_view state = row.state == "crashed-retryable" ? std::string_view("crashed") : row.state;
  std::string why(state);
  if (row.detail && !row.detail->empty()) {
    // The first line: a server's message may run on with a stack trace.
    why += ": " + row.detail->substr(0, row.detail->find('\n'));
  }
  return why;
}

std::string mcp_tool_unavailable_text(std::string_view tool_name, const McpServerStates::Row& row) {
  std::string text = "`" + std::string(tool_name) + "` cannot be called: MCP server `" + row.name +
                     "` is unavailable (" + mcp_server_unavailable_reason(row) + ").";
  if (row.state == "needs-auth") text += " Do not call its tools again until the user has signed in.";
  return text;
}

}  // namespace tevra::tools
