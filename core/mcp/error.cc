/*
 * Renders an McpError in two forms, a plain sentence and a structured one with quoted strings, and
 * tests whether a failure text speaks of missing authorization. Both renderers switch on kind and
 * read just the fields that kind fills, so a new kind needs a case in each of them.
 */
#include "core/mcp/error.h"

#include "core/base/strings.h"
#include "core/mcp/config.h"

namespace tevra::mcp {

std::string McpError::to_string() const {
  switch (kind) {
    case Kind::Config: return "config: " + text;
    case Kind::Transport: return "transport: " + text;
    case Kind::Initialize: return "server " + server + " initialize failed: " + text;
    case Kind::Crashed: return "server " + server + " crashed: " + text;
    case Kind::NeedsAuth: return "server " + server + " needs authentication: " + text;
    case Kind::Timeout: return "server " + server + " call timed out after " + std::to_string(timeout_ms) + "ms";
    case Kind::Cancelled: return "cancelled";
    case Kind::ToolCall: return "server " + server + " returned error: " + text;
    case Kind::UnknownServer: return "server " + server + " not found";
    case Kind::ShuttingDown: return "manager shutting down";
    case Kind::Io: return text;
  }
  // Reached only when kind holds a value outside the enumerators; such an error then reads like
  // Io, here and in debug().
  return text;
}

std::string McpError::debug() const {
  auto q = [](const std::string& s) { return mcp_debug_quote(s); };
  switch (kind) {
    case Kind::Config: return "Config(" + q(text) + ")";
    case Kind::Transport: return "Transport(" + q(text) + ")";
    case Kind::Initialize: return "Initialize { server: " + q(server) + ", reason: " + q(text) + " }";
    case Kind::Crashed: return "Crashed { server: " + q(server) + ", reason: " + q(text) + " }";
    case Kind::NeedsAuth: return "NeedsAuth { server: " + q(server) + ", reason: " + q(text) + " }";
    case Kind::Timeout: return "Timeout { server: " + q(server) + ", timeout_ms: " + std::to_string(timeout_ms) + " }";
    case Kind::Cancelled: return "Cancelled";
    case Kind::ToolCall: return "ToolCall { server: " + q(server) + ", message: " + q(text) + " }";
    case Kind::UnknownServer: return "UnknownServer { server: " + q(server) + " }";
    case Kind::ShuttingDown: return "ShuttingDown";
    case Kind::Io: return "Io(" + q(text) + ")";
  }
  return "Io(" + q(text) + ")";
}

// Looks for plain substrings without word boundaries: "HTTP 401 Unauthorized" matches, and so does
// "code 4031", because it contains "403". An empty text matches nothing.
bool is_auth_error_text(std::string_view text) {
  const std::string lower = base::ascii_lowercase(text);
  // A new marker must be written in lower case, since only the text is folded before the search.
  for (std::string_view marker :
       {"401", "403", "unauthorized", "forbidden", "auth required", "authorization required"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tevra::mcp
