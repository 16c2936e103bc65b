// The MCP client's error with its display texts, and the test that tells an authorization
// failure from other failures. Used by the client, the manager, the tool adapter and the `mcp`
// subcommand.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tevra::mcp {

struct McpError {
  enum class Kind : std::uint8_t {
    Config,      // text
    Transport,   // text
    Initialize,  // server, text (the reason)
    Crashed,     // server, text (the reason)
    NeedsAuth,   // server, text (the reason)
    Timeout,     // server, timeout_ms
    Cancelled,
    ToolCall,       // server, text (the message)
    UnknownServer,  // server
    ShuttingDown,
    Io,  // text
  };
  Kind kind = Kind::Io;
  std::string server;
  std::string text;
  std::uint64_t timeout_ms = 0;

  static McpError config(std::string text) { return {Kind::Config, {}, std::move(text)}; }
  static McpError transport(std::string text) { return {Kind::Transport, {}, std::move(text)}; }
  static McpError initialize(std::string server, std::string reason) {
    return {Kind::Initialize, std::move(server), std::move(reason)};
  }
  static McpError crashed(std::string server, std::string reason) {
    return {Kind::Crashed, std::move(server), std::move(reason)};
  }
  static McpError needs_auth(std::string server, std::string reason) {
    return {Kind::NeedsAuth, std::move(server), std::move(reason)};
  }
  static McpError timeout(std::string server, std::uint64_t ms) { return {Kind::Timeout, std::move(server), {}, ms}; }
  static McpError cancelled() { return {Kind::Cancelled}; }
  static McpError tool_call(std::string server, std::string message) {
    return {Kind::ToolCall, std::move(server), std::move(message)};
  }
  static McpError unknown_server(std::string server) { return {Kind::UnknownServer, std::move(server)}; }
  static McpError shutting_down() { return {Kind::ShuttingDown}; }
  static McpError io(std::string text) { return {Kind::Io, {}, std::move(text)}; }

  // "config: …", "transport: …", "server S initialize failed: …", "server S crashed: …",
  // "server S needs authentication: …", "server S call timed out after Nms", "cancelled",
  // "server S returned error: …", "server S not found", "manager shutting down", the I/O text.
  std::string to_string() const;
  // The variant and its members, e.g. `Timeout { server: "docs", timeout_ms: 30000 }`.
  std::string debug() const;
  bool operator==(const McpError&) const = default;
};

inline std::string mcp_error_to_string(const McpError& error) { return error.to_string(); }

// True when the text, ASCII letters lower-cased, holds "401", "403", "unauthorized",
// "forbidden", "auth required" or "authorization required".
bool is_auth_error_text(std::string_view text);

}  // namespace tevra::mcp
