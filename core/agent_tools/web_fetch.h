// The `web_fetch` tool: one plain GET of an http(s) URL through the shared client, refusing
// non-2xx answers and bodies over 5 MiB (announced or counted while streaming, so memory stays
// bounded), HTML turned into markdown, the text cut to a character budget.
#pragma once

#include <cstdint>

#include "core/http/http_client.h"
#include "core/tools/tool.h"

namespace tevra::tools {

inline constexpr std::uint64_t kWebFetchMaxBody = 5'242'880;

// `client` is the process's shared client unless a test hands in its own.
ToolHandle make_web_fetch_tool(const http::Client* client = nullptr);

}  // namespace tevra::tools
