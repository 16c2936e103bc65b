// The `web_search` tool: one JSON request to the web-search service's endpoint (fixed when the
// tool list is built) through the shared client, the result rows laid out as numbered markdown
// sections and cut to a character budget.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http/http_client.h"
#include "core/tools/tool.h"

namespace tevra::tools {

inline constexpr std::string_view kWebSearchKeyVar = "GRUN_WEBSEARCH_API_KEY";

struct SearchResult {
  std::optional<std::string> title;
  std::optional<std::string> url;
  std::optional<std::string> snippet;
  std::optional<std::string> site_name;
  std::optional<std::string> summary;
  std::optional<std::string> content;
  std::optional<std::string> publish_time;
  std::optional<double> rank_score;
};

// The rows of a service answer (Results/results/Data/data, or Results/results one level down);
// unreadable elements are skipped.
std::vector<SearchResult> web_search_rows(const nlohmann::json& answer);
// Numbered sections: "## N. title", "- URL: ...", the meta line, the body.
std::string web_search_layout(const std::vector<SearchResult>& rows);

// `endpoint` is read once by the tool-list builder; `client` is the shared one unless a test
// hands in its own.
ToolHandle make_web_search_tool(std::string endpoint, const http::Client* client = nullptr);

}  // namespace tevra::tools
