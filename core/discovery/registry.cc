/*
 * Builds the list of discoverable entries from built-in tools, MCP tools and skills, and answers
 * name lookups and keyword searches over it. An entry stores no kind; the label is worked out from
 * its name and tool handle wherever it is needed. A search uses an index of tokens cached in the
 * registry. A switch of project makes a new registry, and the activated names are pruned against
 * the old one.
 */
#include "core/discovery/registry.h"

#include <algorithm>

#include "core/discovery/tokens.h"

namespace tevra::discovery {
namespace {

constexpr std::string_view kMcpPrefix = "mcp__";

// What the token cache holds: the entries it was made from and their tokens, so a search never
// pairs tokens with a different entry list.
struct DiscoveryIndex {
  std::vector<SearchEntry> entries;
  // Runs parallel to the entries: tokens[i] belongs to entries[i].
  std::vector<EntryTokens> tokens;
};

}  // namespace

std::string_view discovery_entry_kind_label(const DiscoveryEntry& entry) {
  // The prefix is tested before the handle, so a name beginning mcp__ counts as MCP even when the
  // entry holds a tool.
  if (entry.name.starts_with(kMcpPrefix)) return kKindMcp;
  if (entry.tool) return kKindBuiltin;
  return kKindSkill;
}

std::optional<std::string> discovery_entry_server(const DiscoveryEntry& entry) {
  if (!entry.name.starts_with(kMcpPrefix)) return std::nullopt;
  std::string_view rest = std::string_view(entry.name).substr(kMcpPrefix.size());
  // Server names never contain "__", so the first one ends the server part.
  auto sep = rest.find("__");
  // mcp__git__status gives git. With no second separator find returns npos and substr takes the
  // whole rest, so mcp__git gives git as well.
  return std::string(rest.substr(0, sep));
}

DiscoveryEntry make_builtin_entry(std::string name, tools::ToolHandle tool) {
  // Both texts are read before the handle is moved into the entry. A null handle gives an empty
  // description and no keywords.
  std::string description = tool ? tool->description() : std::string();
  std::optional<std::string> keywords = tool ? tool->search_keywords() : std::nullopt;
  return DiscoveryEntry{std::move(name), std::move(description), std::move(keywords), std::move(tool)};
}

std::optional<std::string> mcp_schema_keywords(const nlohmann::json& input_schema) {
  if (!input_schema.is_object()) return std::nullopt;
  auto props = input_schema.find("properties");
  if (props == input_schema.end() || !props->is_object() || props->empty()) return std::nullopt;
  // Properties named path and limit give the text: limit path.
  std::string out;
  for (const auto& [key, value] : props->items()) {  // nlohmann::json keeps keys sorted
    if (!out.empty()) out += ' ';
    out += key;
  }
  return out;
}

DiscoveryEntry make_mcp_entry(const McpToolListing& listing) {
  return DiscoveryEntry{std::string(kMcpPrefix) + listing.server + "__" + listing.tool, listing.description,
                        mcp_schema_keywords(listing.input_schema), nullptr};
}

DiscoveryEntry make_skill_entry(std::string name, std::string description) {
  return DiscoveryEntry{std::move(name), std::move(description), std::nullopt, nullptr};
}

std::optional<DiscoveryEntry> discovery_registry_lookup(const DiscoveryRegistry& registry, std::string_view name) {
  // With duplicate names the earliest entry wins, so after a fill a built-in tool hides a skill of
  // the same name.
  for (auto& e : registry.entries()) {
    if (e.name == name) return e;
  }
  return std::nullopt;
}

std::optional<std::string> discovery_registry_find(const DiscoveryRegistry& registry, std::string_view name) {
  auto e = discovery_registry_lookup(registry, name);
  if (!e) return std::nullopt;
  return std::string(discovery_entry_kind_label(*e));
}

EntryTokens discovery_entry_tokens(const DiscoveryEntry& entry) {
  EntryTokens t;
  t.name = discovery_tokenize(entry.name);
  std::string_view kind = discovery_entry_kind_label(entry);
  if (kind == kKindBuiltin) {
    // The built-in label implies a non-null handle, which this dereference relies on.
    t.keywords = opt_tokenize(entry.tool->search_keywords());
  } else if (kind == kKindMcp) {
    t.keywords = opt_tokenize(entry.keywords);
  }
  t.description = discovery_tokenize(entry.description);
  return t;
}

std::vector<DiscoveryHit> discovery_registry_search(DiscoveryRegistry& registry, const DiscoveryQuery& query) {
  // The index is handed over as a pointer to const void, so its type can stay private to this
  // file. The shared pointer keeps the index alive until the ranking is done.
  std::shared_ptr<const void> raw = registry.index_or_build([](const std::vector<DiscoveryEntry>& entries) {
    auto index = std::make_shared<DiscoveryIndex>();
    for (const auto& e : entries) {
      index->entries.push_back(SearchEntry{e.name, e.description, discovery_entry_kind_label(e)});
      index->tokens.push_back(discovery_entry_tokens(e));
    }
    return std::shared_ptr<const void>(std::move(index));
  });
  // Only this function builds the registry's index, so the cast names the type it was made as.
  auto index = std::static_pointer_cast<const DiscoveryIndex>(raw);
  return discovery_search_rank(query, index->entries, index->tokens);
}

void discovery_registry_fill(DiscoveryRegistry& registry, const std::vector<tools::NamedTool>& registered,
                             const std::vector<McpToolListing>& mcp_tools, const std::vector<SkillListing>& skills) {
  std::vector<DiscoveryEntry> entries;
  for (const auto& t : registered) {
    // Registered MCP tools are skipped because the listings below supply them, with their schema
    // keywords; keeping both would list such a tool twice.
    if (t.name.starts_with(kMcpPrefix)) continue;
    entries.push_back(make_builtin_entry(t.name, t.tool));
  }
  for (const auto& m : mcp_tools) entries.push_back(make_mcp_entry(m));
  for (const auto& s : skills) entries.push_back(make_skill_entry(s.name, s.description));
  tools::discovery_registry_set_entries(registry, std::move(entries));
}

std::expected<void, std::string> discovery_check_always_on(const DiscoveryRegistry& registry,
                                                           const config::DiscoveryConfig& config,
                                                           std::span<const std::string> also_known) {
  for (const auto& name : config.always_on) {
    // A name in also_known passes without a registry lookup. The first name found in neither place
    // ends the check, and an empty always_on list passes.
    if (std::find(also_known.begin(), also_known.end(), name) != also_known.end()) continue;
    if (!discovery_registry_find(registry, name)) {
      return std::unexpected("discovery.always_on contains unknown tool: " + name);
    }
  }
  return {};
}

std::shared_ptr<DiscoveryRegistry> discovery_registry_rebuild(const DiscoveryRegistry& old,
                                                              const std::vector<McpToolListing>& mcp_tools,
                                                              const std::vector<SkillListing>& skills) {
  std::vector<DiscoveryEntry> entries;
  for (auto& e : old.entries()) {
    // Only built-in entries carry over, tool handles included. Old MCP and skill entries are
    // dropped, and the new ones follow in the same order as in the start-up fill.
    if (discovery_entry_kind_label(e) == kKindBuiltin) entries.push_back(std::move(e));
  }
  for (const auto& m : mcp_tools) entries.push_back(make_mcp_entry(m));
  for (const auto& s : skills) entries.push_back(make_skill_entry(s.name, s.description));
  auto fresh = std::make_shared<DiscoveryRegistry>();
  tools::discovery_registry_set_entries(*fresh, std::move(entries));
  return fresh;
}

void discovery_prune_activated(const DiscoveryRegistry& old, tools::DiscoveredTools& activated) {
  // Collected before the lock is taken, so the mutex is held only for the erase.
  std::set<std::string, std::less<>> builtin;
  for (const auto& e : old.entries()) {
    if (discovery_entry_kind_label(e) == kKindBuiltin) builtin.insert(e.name);
  }
  std::lock_guard lock(activated.mu);
  // Erases whatever is not a built-in name of the old registry, including names it does not know
  // and MCP tools that the new project offers again.
  std::erase_if(activated.names, [&](const std::string& n) { return !builtin.contains(n); });
}

}  // namespace tevra::discovery
