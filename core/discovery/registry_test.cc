/*
 * Checks one registry holding builtin tools, MCP tools and skills through its whole life: filled,
 * looked up, searched, checked against always-on names and rebuilt for other MCP listings. The
 * fixture's SetUp fills a new registry of six entries before each of its tests, so a test may
 * replace entries without disturbing the next. The start-up test builds its own registry instead,
 * because it also goes through the agent's tool assembly, which shares that registry and the set
 * of activated names through the config.
 */
#include "core/discovery/registry.h"

#include <gtest/gtest.h>

#include "core/tools/builtin_specs.h"

namespace tevra::discovery {
namespace {

// The spec lookup is dereferenced unchecked, so the name must be one that builtin_tool_spec knows.
tools::NamedTool builtin(std::string_view name) {
  return tools::NamedTool{std::string(name), std::make_shared<tools::BuiltinTool>(*tools::builtin_tool_spec(name))};
}

// Sets only scoring terms; with must, must_not and allow empty and the limit at 8, points alone
// decide the hits.
DiscoveryQuery terms(std::vector<std::string> plain) {
  DiscoveryQuery q;
  q.terms = std::move(plain);
  return q;
}

class DiscoveryRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The properties are written out of order on purpose of the check below: nlohmann::json keeps
    // object keys sorted, so the keywords read "alpha zquery".
    McpToolListing docs{"docs", "search_pages", "Find pages in the docs",
                        nlohmann::json{{"type", "object"}, {"properties", {{"zquery", {}}, {"alpha", {}}}}}};
    // A schema without properties must leave the keywords absent, not an empty string.
    McpToolListing bare{"git", "status", "Show status", nlohmann::json{{"type", "object"}}};
    discovery_registry_fill(registry, {builtin("read_file"), builtin("sleep"), builtin("ask_user")}, {docs, bare},
                            {{"deploy-web", "Deploy the site"}});
  }
  DiscoveryRegistry registry;
};

TEST_F(DiscoveryRegistryTest, FillOrderKindsAndLookups) {
  auto entries = registry.entries();
  std::vector<std::string> got;
  // Joining name and kind lets one comparison check order, names and kinds together.
  for (const auto& e : entries) got.push_back(e.name + "/" + std::string(discovery_entry_kind_label(e)));
  EXPECT_EQ(got, (std::vector<std::string>{"read_file/builtin", "sleep/builtin", "ask_user/builtin",
                                           "mcp__docs__search_pages/mcp", "mcp__git__status/mcp", "deploy-web/skill"}));
  EXPECT_EQ(entries[3].keywords, std::optional<std::string>("alpha zquery"));
  EXPECT_EQ(entries[4].keywords, std::nullopt);
  EXPECT_EQ(discovery_entry_server(entries[3]), std::optional<std::string>("docs"));
  EXPECT_EQ(discovery_entry_server(entries[0]), std::nullopt);
  EXPECT_EQ(discovery_registry_find(registry, "read_file"), std::optional<std::string>("builtin"));
  // Lookup compares case exactly.
  EXPECT_EQ(discovery_registry_find(registry, "Read_File"), std::nullopt);
  EXPECT_EQ(discovery_registry_find(registry, "deploy-web"), std::optional<std::string>("skill"));
}

TEST_F(DiscoveryRegistryTest, SearchUsesToolKeywordsAndRebuildsAfterReplace) {
  // "delay" is only among sleep's search keywords: 4 points.
  auto hits = discovery_registry_search(registry, terms({"delay"}));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].name, "sleep");
  // MCP keywords come from the schema's property names.
  hits = discovery_registry_search(registry, terms({"zquery"}));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].kind, "mcp");
  EXPECT_TRUE(registry.has_index());
  // The searches above built the index. Replacing the entries has to drop it, or the next search
  // would rank new entries with the old tokens; that search then finds "delay" in pauser's
  // description, and sleep is gone.
  tools::discovery_registry_set_entries(registry, {make_skill_entry("pauser", "delay the work")});
  EXPECT_FALSE(registry.has_index());
  hits = discovery_registry_search(registry, terms({"delay"}));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].name, "pauser");
}

TEST_F(DiscoveryRegistryTest, AlwaysOnCheckNamesTheFirstUnknownTool) {
  config::DiscoveryConfig cfg;
  // One builtin, one skill and one MCP tool: all three kinds count as known.
  cfg.always_on = {"read_file", "deploy-web", "mcp__git__status"};
  EXPECT_TRUE(discovery_check_always_on(registry, cfg).has_value());
  cfg.always_on = {"read_file", "no_such_tool", "other"};
  auto r = discovery_check_always_on(registry, cfg);
  ASSERT_FALSE(r.has_value());
  // Both "no_such_tool" and "other" are unknown; the error names the one that comes first in the
  // configured list.
  EXPECT_EQ(r.error(), "discovery.always_on contains unknown tool: no_such_tool");
  // The default list names read_files, which this small registry lacks.
  EXPECT_FALSE(discovery_check_always_on(registry, config::DiscoveryConfig{}).has_value());
  // A tool an agent's own list leaves out is known all the same.
  cfg.always_on = {"read_file", "write_file"};
  const std::vector<std::string> left_out = {"write_file"};
  EXPECT_TRUE(discovery_check_always_on(registry, cfg, left_out).has_value());
  // The same settings fail without the third argument, so left_out alone is what made write_file
  // known.
  EXPECT_FALSE(discovery_check_always_on(registry, cfg).has_value());
}

// Start-up fills once from the agent's list; requests after it assemble from the same registry
// without emptying it, so always_on names stay known and an activated tool stays offered.
TEST(DiscoveryStartup, FilledRegistrySurvivesRequests) {
  tools::AgentToolsConfig cfg;
  cfg.discovery.enabled = true;
  // The MCP name becomes known only through the "docs" listing passed to the fill below.
  cfg.discovery.always_on = {"read_file", "mcp__docs__find"};
  cfg.discovery_registry = std::make_shared<DiscoveryRegistry>();
  cfg.discovered = std::make_shared<tools::DiscoveredTools>();
  discovery_registry_fill(*cfg.discovery_registry, tools::register_agent_tools(cfg, false),
                          {{"docs", "find", "Find docs", nlohmann::json::object()}}, {{"deploy-web", "Deploy"}});
  ASSERT_TRUE(discovery_check_always_on(*cfg.discovery_registry, cfg.discovery).has_value());
  // Each call assembles the tool list anew, as a request would, so repeated calls show whether
  // assembling changes shared state.
  auto offers = [&](std::string_view name) {
    for (const auto& t : tools::agent_config_assemble_tools(cfg, false)) {
      if (t->name() == name) return true;
    }
    return false;
  };
  EXPECT_TRUE(offers("read_file"));
  // Neither always on nor activated, web_fetch is held back here although the registry knows it,
  // as the last lookups show.
  EXPECT_FALSE(offers("web_fetch"));
  cfg.discovered->names.insert("web_fetch");
  EXPECT_TRUE(offers("web_fetch"));
  // Asked again to show that assembling does not use up an activation.
  EXPECT_TRUE(offers("web_fetch"));
  EXPECT_TRUE(discovery_check_always_on(*cfg.discovery_registry, cfg.discovery).has_value());
  EXPECT_EQ(discovery_registry_find(*cfg.discovery_registry, "web_fetch"), std::optional<std::string>("builtin"));
  EXPECT_EQ(discovery_registry_find(*cfg.discovery_registry, "deploy-web"), std::optional<std::string>("skill"));
}

TEST_F(DiscoveryRegistryTest, SpaceSwitchKeepsBuiltinsAndPrunesActivated) {
  // Builtins carry over in their old order, the new listing follows them, and the old MCP tools
  // and the skill are gone.
  auto fresh = discovery_registry_rebuild(registry, {{"new", "t", "d", nlohmann::json::object()}}, {});
  std::vector<std::string> got;
  for (const auto& e : fresh->entries()) got.push_back(e.name);
  EXPECT_EQ(got, (std::vector<std::string>{"read_file", "sleep", "ask_user", "mcp__new__t"}));
  tools::DiscoveredTools activated;
  activated.names = {"read_file", "mcp__docs__search_pages", "deploy-web", "gone"};
  discovery_prune_activated(registry, activated);
  // Only the builtin stays activated: the MCP tool and the skill are dropped even though SetUp
  // registered both, and "gone" was not among its entries.
  EXPECT_EQ(activated.names, (std::set<std::string>{"read_file"}));
}

}  // namespace
}  // namespace tevra::discovery
