// The `web_fetch` tool: one plain GET of an http(s) URL through the shared client, refusing
// non-2xx answers and bodies over 5 MiB (announced or counted while streaming, so memory stays
// bounded), HTML turned into markdown, the text cut to a character budget.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/http/http_client.h"
#include "core/tools/tool.h"

namespace tevra::tools {

inline constexpr std::uint64_t kWebFetchMaxBody = 5'242'880;

// The overall deadline of a fetch: `env_value` (TEVRA_WEB_FETCH_TIMEOUT_SECS, read at each call)
// as whole seconds from 1 to 3600, with an optional "+"; unset or anything else, the fixed 30
// seconds of the web tools. A fetch that runs into it says "timed out after {N}s".
std::chrono::seconds web_fetch_deadline(const char* env_value);

// `client` is the process's shared client unless a test hands in its own.
ToolHandle make_web_fetch_tool(const http::Client* client = nullptr);

}  // namespace tevra::tools
