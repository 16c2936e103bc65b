#include "core/agent_tools/tool_search.h"

#include <gtest/gtest.h>

#include "core/discovery/registry.h"
#include "core/agent_tools/test_harness.h"

namespace tevra::tools {
namespace {

using nlohmann::json;

class FakeMcp final : public McpServerStates {
 public:
  std::map<std::string, std::string> states;
  std::optional<std::string> server_state(std::string_view server) const override {
    auto it = states.find(std::string(server));
    if (it == states.end()) return std::nullopt;
    return it->second;
  }
  std::vector<Row> server_rows() const override {
    std::vector<Row> rows;
    for (const auto& [name, state] : states) {
      rows.push_back(Row{name, state, state == "failed" ? std::optional<std::string>("spawn failed") : std::nullopt});
    }
    return rows;
  }
};

std::vector<std::string> names_of(const std::vector<ToolHandle>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->name());
  return out;
}
bool offers(const std::vector<ToolHandle>& tools, std::string_view name) {
  auto n = names_of(tools);
  return std::find(n.begin(), n.end(), name) != n.end();
}

class ToolSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config.discovery_registry = std::make_shared<DiscoveryRegistry>();
    config.discovered = std::make_shared<DiscoveredTools>();
    deps.registry = config.discovery_registry;
    deps.activated = config.discovered;
  }
  std::string run_text(std::string query) {
    auto tool = make_tool_search_tool(deps);
    // The calling agent's servers reach the tool through its context.
    h.ctx.shared.mcp_states = deps.mcp;
    auto r = h.run(*tool, json{{"query", query}});
    EXPECT_TRUE(r.has_value()) << query;
    if (!r) return {};
    // The text the model reads; the conversation keeps an activation's references as parts.
    return r->parts ? tool_output_into_text(ToolSearchOutput(*r->parts)) : r->content;
  }
  testing_support::Harness h;
  AgentToolsConfig config;
  ToolSearchDeps deps;
};

// The per-turn tool set before and after activation (the recorded request itself needs the agent
// loop, which is not wired yet).
TEST_F(ToolSearchTest, SelectActivatesADeferredToolForTheNextRequest) {
  // Start-up fills the registry once; assembly only reads it.
  discovery::discovery_registry_fill(*config.discovery_registry, register_agent_tools(config, false), {}, {});
  auto before = agent_config_assemble_tools(config, false);
  ASSERT_FALSE(offers(before, "read_file"));  // deferred by default
  EXPECT_EQ(discovery::discovery_registry_find(*config.discovery_registry, "read_file"),
            std::optional<std::string>("builtin"));
  auto parts = tool_search_run(deps, json{{"query", "select:read_file,zzz"}});
  ASSERT_TRUE(parts.has_value());
  auto* list = std::get_if<std::vector<ToolResultPart>>(&*parts);
  ASSERT_TRUE(list && list->size() == 2);
  EXPECT_EQ(std::get<ToolReferencePart>((*list)[1]).tool_name, "read_file");
  std::string text = run_text("select:read_file,zzz");
  EXPECT_EQ(text,
            "Activated: read_file. The schemas are inlined below \u2014 call any of them now.\nNot found: zzz.\n\n"
            "Activated tool: read_file. Use it in subsequent turns.");
  // The boxed call hands the references on as parts; its text is their text form.
  auto boxed = h.run(*make_tool_search_tool(deps), json{{"query", "select:read_file"}});
  ASSERT_TRUE(boxed.has_value() && boxed->parts.has_value());
  EXPECT_EQ(std::get<ToolReferencePart>(boxed->parts->back()).tool_name, "read_file");
  EXPECT_EQ(boxed->content, provider::tool_result_content_text(*boxed->parts));
  EXPECT_TRUE(offers(agent_config_assemble_tools(config, false), "read_file"));
  // Still offered a request later, and still found by a second select.
  EXPECT_TRUE(offers(agent_config_assemble_tools(config, false), "read_file"));
  EXPECT_EQ(discovery::discovery_registry_find(*config.discovery_registry, "read_file"),
            std::optional<std::string>("builtin"));
}

TEST_F(ToolSearchTest, SelectReportsSkillsPendingServersAndMissingNames) {
  discovery::discovery_registry_fill(*deps.registry, {}, {{"docs", "find", "Find docs", json::object()}},
                                     {{"deploy-web", "Deploy"}});
  auto mcp = std::make_shared<FakeMcp>();
  mcp->states["docs"] = "needs-auth";
  deps.mcp = mcp;
  EXPECT_EQ(run_text("select:deploy-web"),
            "Skipped (skill, no select needed): deploy-web. Invoke skill(name=\"NAME\") directly.\n");
  // A server that needs sign-in waits for the user, not for time: the model is told so.
  EXPECT_EQ(run_text("select:mcp__docs__find, nope"),
            "Unavailable MCP server: mcp__docs__find (server docs needs sign-in, which only the user can do: `pavix "
            "mcp login docs`). Do not retry until the user has signed in.\n"
            "Not found: nope.\n");
  mcp->states["docs"] = "starting";
  EXPECT_EQ(run_text("select:mcp__docs__find"),
            "Pending MCP server: mcp__docs__find (server docs). Retry tool_search select after the server is ready.\n");
  // A server that failed to start, or crashed, is not about to be ready: unavailable, and why.
  for (const auto& [state, why] : std::vector<std::pair<std::string, std::string>>{
           {"failed", "failed: spawn failed"}, {"crashed", "crashed"}, {"crashed-retryable", "crashed"}}) {
    mcp->states["docs"] = state;
    EXPECT_EQ(run_text("select:mcp__docs__find"), "Unavailable MCP server: mcp__docs__find (server docs " + why +
                                                      "). Do not retry until the server has been started again.\n")
        << state;
  }
  EXPECT_TRUE(deps.activated->names.empty());
  mcp->states["docs"] = "ready";
  EXPECT_EQ(run_text("select:mcp__docs__find"),
            "Activated: mcp__docs__find. The schemas are inlined below \u2014 call any of them now.\n\n"
            "Activated tool: mcp__docs__find. Use it in subsequent turns.");
  EXPECT_EQ(run_text("  select: a ,, b  "), "Not found: a, b.\n");
  auto tool = make_tool_search_tool(deps);
  for (const char* q : {"", "   ", "select: , ,"}) {
    auto r = h.run(*tool, json{{"query", q}});
    ASSERT_FALSE(r.has_value()) << q;
    EXPECT_EQ(r.error().message,
              std::string(q).starts_with("select") ? "select: requires at least one name" : "query required");
  }
  auto missing = h.run(*tool, json{{"q", "x"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "query required");
}

TEST_F(ToolSearchTest, KeywordModeListsHitsAsSortedJson) {
  discovery::discovery_registry_fill(*deps.registry, {},
                                     {{"docs", "search_pages", "Search the documentation pages", json::object()}},
                                     {{"Select:x", "a skill with an odd name"}});
  deps.discovery.top_k = 8;
  EXPECT_EQ(run_text("documentation +search"),
            "{\n  \"results\": [\n    {\n      \"description\": \"Search the documentation pages\",\n"
            "      \"name\": \"mcp__docs__search_pages\",\n      \"type\": \"mcp\"\n    }\n  ]\n}");
  EXPECT_EQ(run_text("-mcp"), "{\n  \"results\": []\n}");
  // An exact name wins even when it would not tokenize to the query; "Select:" is not select mode.
  EXPECT_NE(run_text("Select:x").find("\"name\": \"Select:x\""), std::string::npos);
  auto mcp = std::make_shared<FakeMcp>();
  mcp->states = {{"docs", "ready"}, {"lazy", "pending-lazy"}, {"broken", "failed"}};
  deps.mcp = mcp;
  std::string text = run_text("nothing matches");
  EXPECT_EQ(
      json::parse(text),
      json::parse(
          R"({"results":[],"unavailable_mcp_servers":[{"error":"spawn failed","server":"broken","state":"failed"}]})"));
  EXPECT_TRUE(deps.activated->names.empty());
}

}  // namespace
}  // namespace tevra::tools
