/*
 * Pins the exact wording of both McpError renderings and the matching of authorization texts. One
 * table pairs an error of each kind, built by its factory, with the display and debug strings
 * expected from it; the second test feeds matching and non-matching texts to is_auth_error_text().
 */
#include "core/mcp/error.h"

#include <gtest/gtest.h>

namespace tevra::mcp {
namespace {

TEST(McpError, DisplayAndDebugTexts) {
  // Nothing ties this table to the enum, so a new kind needs its row added by hand.
  const struct {
    McpError error;
    std::string text;
    std::string debug;
  } cases[] = {
      {McpError::config("bad"), "config: bad", "Config(\"bad\")"},
      {McpError::transport("x"), "transport: x", "Transport(\"x\")"},
      {McpError::initialize("stdio", "eof"), "server stdio initialize failed: eof",
       "Initialize { server: \"stdio\", reason: \"eof\" }"},
      {McpError::crashed("fx", "gone"), "server fx crashed: gone", "Crashed { server: \"fx\", reason: \"gone\" }"},
      {McpError::needs_auth("a", "401"), "server a needs authentication: 401",
       "NeedsAuth { server: \"a\", reason: \"401\" }"},
      {McpError::timeout("docs", 30000), "server docs call timed out after 30000ms",
       "Timeout { server: \"docs\", timeout_ms: 30000 }"},
      {McpError::cancelled(), "cancelled", "Cancelled"},
      {McpError::tool_call("fx", "MCP error -32603: boom"), "server fx returned error: MCP error -32603: boom",
       "ToolCall { server: \"fx\", message: \"MCP error -32603: boom\" }"},
      {McpError::unknown_server("docs"), "server docs not found", "UnknownServer { server: \"docs\" }"},
      {McpError::shutting_down(), "manager shutting down", "ShuttingDown"},
      {McpError::io("No such file or directory (os error 2)"), "No such file or directory (os error 2)",
       "Io(\"No such file or directory (os error 2)\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    // The free function must give the same text as the member.
    EXPECT_EQ(mcp_error_to_string(c.error), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(McpError, AuthText) {
  // "code 4031" belongs here because markers match as substrings and it contains "403".
  for (std::string_view yes :
       {"HTTP 401 Unauthorized", "code 4031", "Forbidden", "AUTH REQUIRED", "authorization required", "status 403"}) {
    EXPECT_TRUE(is_auth_error_text(yes)) << yes;
  }
  // "authorisation needed" stays out: its "auth" is not followed by " required", and no other
  // marker occurs in it.
  for (std::string_view no : {"connection refused", "", "authorisation needed"})
    EXPECT_FALSE(is_auth_error_text(no)) << no;
}

}  // namespace
}  // namespace tevra::mcp
