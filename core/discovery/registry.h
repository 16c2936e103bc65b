// The discovery registry's lookups, search and fills, on the storage that the tool lists keep
// (tools::DiscoveryRegistry). An entry's kind follows from how it was made: a name beginning
// "mcp__" is an MCP tool (server = the text up to the next "__"), an entry holding a tool
// handle is a built-in tool, any other is a skill. Used by tool_search, start-up and the
// `discovery` subcommand.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/config.h"
#include "core/discovery/search.h"
#include "core/tools/registry.h"

namespace tevra::discovery {

using tools::DiscoveryEntry;
using tools::DiscoveryRegistry;

// One tool of one MCP server as the manager lists it.
struct McpToolListing {
  std::string server;
  std::string tool;
  std::string description;
  nlohmann::json input_schema;
};

struct SkillListing {
  std::string name;
  std::string description;
};

// "builtin", "mcp" or "skill".
std::string_view discovery_entry_kind_label(const DiscoveryEntry& entry);
// The server of an MCP entry; none for the other kinds.
std::optional<std::string> discovery_entry_server(const DiscoveryEntry& entry);

DiscoveryEntry make_builtin_entry(std::string name, tools::ToolHandle tool);
// "mcp__<server>__<tool>", the description, and the schema's property names as keywords.
DiscoveryEntry make_mcp_entry(const McpToolListing& listing);
DiscoveryEntry make_skill_entry(std::string name, std::string description);
// The keys of the schema's `properties` object in sorted order joined by blanks; none when it
// is missing, not an object or empty.
std::optional<std::string> mcp_schema_keywords(const nlohmann::json& input_schema);

// The kind label of the first entry named exactly `name` (case-sensitive).
std::optional<std::string> discovery_registry_find(const DiscoveryRegistry& registry, std::string_view name);
// The first entry named exactly `name`.
std::optional<DiscoveryEntry> discovery_registry_lookup(const DiscoveryRegistry& registry, std::string_view name);

// Name, keyword and description tokens of one entry: a built-in entry's keywords come from its
// tool's search_keywords, an MCP entry's from its stored keywords, a skill has none.
EntryTokens discovery_entry_tokens(const DiscoveryEntry& entry);

// Keyword search with the registry's token cache (built on first use after each replacement).
std::vector<DiscoveryHit> discovery_registry_search(DiscoveryRegistry& registry, const DiscoveryQuery& query);

// Start-up fill: the built-in entries (named tools not beginning "mcp__", in order), then one
// entry per MCP tool, then one per skill. Replaces the registry's entries.
void discovery_registry_fill(DiscoveryRegistry& registry, const std::vector<tools::NamedTool>& registered,
                             const std::vector<McpToolListing>& mcp_tools, const std::vector<SkillListing>& skills);

// Every `always_on` name must be in the registry or among `also_known` (tools an agent's own tool
// list leaves out: known, only never offered); else "discovery.always_on contains unknown tool:
// <name>" for the first that is neither.
std::expected<void, std::string> discovery_check_always_on(const DiscoveryRegistry& registry,
                                                           const config::DiscoveryConfig& config,
                                                           std::span<const std::string> also_known = {});

// After a switch of project space: a new registry with the old built-in entries, then the new
// MCP tools and skills; and the activated names whose kind in the old registry is "builtin".
std::shared_ptr<DiscoveryRegistry> discovery_registry_rebuild(const DiscoveryRegistry& old,
                                                              const std::vector<McpToolListing>& mcp_tools,
                                                              const std::vector<SkillListing>& skills);
void discovery_prune_activated(const DiscoveryRegistry& old, tools::DiscoveredTools& activated);

}  // namespace tevra::discovery
