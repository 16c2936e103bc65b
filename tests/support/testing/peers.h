// The npm packages the tests start as child processes (MCP servers and their SDK), pinned in
// tests/peers and installed by scripts/install-deps; never fetched at test time.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/testing/paths.h"

namespace tevra::testing {

inline std::filesystem::path test_peers_dir() { return source_dir() / "tests" / "peers"; }

// A file under tests/peers (e.g. "node_modules/@modelcontextprotocol/server-everything/dist/index.js"),
// or the message that says how to install it.
inline std::expected<std::filesystem::path, std::string> test_peer(std::string_view relative) {
  const std::filesystem::path path = test_peers_dir() / relative;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return path;
  return std::unexpected("missing test peer " + path.string() + ": run scripts/install-deps");
}

inline constexpr std::string_view kServerEverything =
    "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
inline constexpr std::string_view kServerFilesystem =
    "node_modules/@modelcontextprotocol/server-filesystem/dist/index.js";
inline constexpr std::string_view kMcpFixture = "fixtures/mcp_fixture.mjs";

}  // namespace tevra::testing
