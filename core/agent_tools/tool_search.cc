/*
 * Answers a tool_search call in one of two ways, chosen by the start of the trimmed query. The
 * tool object first builds a per-call set of handles, with the registry locked and the caller's
 * MCP servers filled in, and passes it to tool_search_run. Select mode looks up each name, sorts
 * it by what can be done with it and adds the usable ones to the shared activated set, which is
 * guarded by its own mutex. Keyword mode only reads the registry and returns JSON. Select results
 * with activations travel as parts, and everything else as plain text.
 */
#include "core/agent_tools/tool_search.h"

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/discovery/registry.h"
#include "core/agent_tools/common.h"
#include "core/tools/builtin_specs.h"
#include "core/tools/mcp_server_states.h"

namespace tevra::tools {
namespace {

// Splits at Unicode white space and steps by whole code points, so a multi-byte character is never
// cut. The words are never empty, which keyword_mode relies on when it reads w[0], and they point
// into `text`, which must outlive them.
std::vector<std::string_view> split_white(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto step = base::utf8_decode_at(text, i);
    if (base::is_unicode_white_space(step.scalar)) {
      i += step.length;
      continue;
    }
    std::size_t start = i;
    while (i < text.size()) {
      auto s = base::utf8_decode_at(text, i);
      if (base::is_unicode_white_space(s.scalar)) break;
      i += s.length;
    }
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Blank pieces are dropped, so " a ,, b " gives a and b. Duplicates stay, and a name given twice
// is reported twice.
std::vector<std::string> select_names(std::string_view rest) {
  std::vector<std::string> names;
  for (std::string_view piece : base::split(rest, ",")) {
    std::string_view t = base::trim_ws(piece);
    if (!t.empty()) names.emplace_back(t);
  }
  return names;
}

bool server_ready(std::string_view state) { return mcp_server_offers_tools(state); }

// The server's row as the states list it (with what it last said), else one made of its state.
tools::McpServerStates::Row server_row(const tools::McpServerStates& states, const std::string& server,
                                       const std::optional<std::string>& state) {
  // server_rows() returns its own vector, so moving a row out of it takes nothing from the states.
  for (auto& row : states.server_rows()) {
    if (row.name == server) return std::move(row);
  }
  // A server without a state counts as pending, which makes select_mode advise a retry.
  return tools::McpServerStates::Row{server, state.value_or("pending"), std::nullopt};
}

void activate(const ToolSearchDeps& deps, const std::string& name, std::vector<std::string>& activated) {
  if (deps.activated) {
    // The lock covers only the shared set; `activated` belongs to the caller's single call.
    std::lock_guard lock(deps.activated->mu);
    deps.activated->names.insert(name);
  }
  activated.push_back(name);
}

// Each name lands in exactly one list, and one that cannot be used does not stop the others:
// "select:read_file,zzz" activates read_file and reports zzz as not found.
ToolSearchOutput select_mode(const ToolSearchDeps& deps, const std::vector<std::string>& names) {
  std::vector<std::string> activated, skipped, pending, unavailable, not_running, not_found;
  // Only a server still starting is pending: it will be ready soon. One that needs sign-in waits
  // for the user, and one that failed to start or crashed for somebody to start it again: their
  // tools are unavailable, not pending. A server that never listed its tools knows none of them,
  // so a name that would be one of its tools is not "not found" either.
  auto server_not_usable = [&](const std::string& name, const tools::McpServerStates::Row& row) {
    if (row.state == "pending" || row.state == "starting") {
      pending.push_back(name + " (server " + row.name + ")");
      return;
    }
    const std::string item = name + " (server " + row.name + " " + mcp_server_unavailable_reason(row) + ")";
    (row.state == "needs-auth" ? unavailable : not_running).push_back(item);
  };
  for (const auto& name : names) {
    std::optional<discovery::DiscoveryEntry> entry = deps.registry
                                                         ? discovery::discovery_registry_lookup(*deps.registry, name)
                                                         : std::nullopt;
    if (!entry) {
      // Without an entry, the name itself may still point to a server. Once that server is ready
      // its tools should be known, so a name still missing then is reported as not found.
      auto row = deps.mcp ? mcp_server_of_tool(*deps.mcp, name) : std::nullopt;
      if (row && !server_ready(row->state)) {
        server_not_usable(name, *row);
      } else {
        not_found.push_back(name);
      }
      continue;
    }
    std::string_view kind = discovery::discovery_entry_kind_label(*entry);
    // Skills are invoked through the skill tool by name, so activating one would serve no purpose.
    if (kind == discovery::kKindSkill) {
      skipped.push_back(name);
    } else if (kind == discovery::kKindMcp && deps.mcp) {
      std::string server = discovery::discovery_entry_server(*entry).value_or(std::string());
      auto state = deps.mcp->server_state(server);
      if (state && server_ready(*state)) {
        activate(deps, name, activated);
      } else {
        server_not_usable(name, server_row(*deps.mcp, server, state));
      }
    } else {
      // Entries that are neither skills nor MCP tools need no server check. An MCP entry also
      // comes here when deps.mcp is null, as there is no state to consult.
      activate(deps, name, activated);
    }
  }
  std::string rest_text;
  if (!skipped.empty()) {
    rest_text += "Skipped (skill, no select needed): " + base::join(skipped, ", ") +
                 ". Invoke skill(name=\"NAME\") directly.\n";
  }
  if (!pending.empty()) {
    rest_text += "Pending MCP server: " + base::join(pending, ", ") +
                 ". Retry tool_search select after the server is ready.\n";
  }
  if (!unavailable.empty()) {
    rest_text += "Unavailable MCP server: " + base::join(unavailable, ", ") +
                 ". Do not retry until the user has signed in.\n";
  }
  if (!not_running.empty()) {
    rest_text += "Unavailable MCP server: " + base::join(not_running, ", ") +
                 ". Do not retry until the server has been started again.\n";
  }
  if (!not_found.empty()) rest_text += "Not found: " + base::join(not_found, ", ") + ".\n";
  // Without an activation there is nothing to reference, so the answer is plain text. Otherwise
  // the first part carries the text with the leftover reports and one reference per activated name
  // follows, so one activated tool gives two parts.
  if (activated.empty()) return rest_text.empty() ? std::string("No tools activated.\n") : rest_text;
  std::vector<ToolResultPart> parts;
  parts.push_back(ToolTextPart{"Activated: " + base::join(activated, ", ") +
                               ". The schemas are inlined below \u2014 call any of them now.\n" + rest_text});
  for (const auto& n : activated) parts.push_back(ToolReferencePart{n});
  return parts;
}

// Tries the whole query as an exact name first and returns that single entry if it exists;
// otherwise it searches by words. "documentation +search" gives must = [search] and terms =
// [search, documentation].
std::string keyword_mode(const ToolSearchDeps& deps, std::string_view query) {
  nlohmann::json results = nlohmann::json::array();
  auto add_hit = [&](const discovery::DiscoveryHit& h) {
    results.push_back(nlohmann::json{{"description", h.description}, {"name", h.name}, {"type", h.kind}});
  };
  std::optional<discovery::DiscoveryEntry> exact = deps.registry
                                                       ? discovery::discovery_registry_lookup(*deps.registry, query)
                                                       : std::nullopt;
  if (exact) {
    add_hit(discovery::DiscoveryHit{exact->name, discovery::truncate_description_80(exact->description),
                                    std::string(discovery::discovery_entry_kind_label(*exact))});
  } else {
    discovery::DiscoveryQuery q;
    std::vector<std::string> plain;
    for (std::string_view w : split_white(query)) {
      if (w[0] == '+' || w[0] == '-') {
        // A lone "+" or "-" has no word behind it and would add an empty term.
        if (w.size() == 1) continue;
        (w[0] == '+' ? q.must : q.must_not).push_back(base::ascii_lowercase(w.substr(1)));
      } else {
        plain.push_back(base::ascii_lowercase(w));
      }
    }
    // Required words are search terms too, so "+search" alone still searches. Excluded words are
    // not: "-mcp" alone leaves no terms, and the results stay empty without a search.
    q.terms = q.must;
    q.terms.insert(q.terms.end(), plain.begin(), plain.end());
    if (!q.terms.empty() && deps.registry) {
      q.allow = discovery::skill_allow_list_from(deps.discovery);
      q.limit = static_cast<std::size_t>(deps.discovery.top_k);
      for (const auto& h : discovery::discovery_registry_search(*deps.registry, q)) add_hit(h);
    }
  }
  nlohmann::json out{{"results", std::move(results)}};
  if (deps.mcp) {
    // Lists the servers whose tools cannot be used now, so that an empty result can be told from a
    // server that is down. The key is left out when there are none.
    nlohmann::json unavailable = nlohmann::json::array();
    for (const auto& row : deps.mcp->server_rows()) {
      if (server_ready(row.state)) continue;
      unavailable.push_back(
          nlohmann::json{{"error", row.detail ? nlohmann::json(*row.detail) : nlohmann::json(nullptr)},
                         {"server", row.name},
                         {"state", row.state}});
    }
    if (!unavailable.empty()) out["unavailable_mcp_servers"] = std::move(unavailable);
  }
  // Descriptions and server errors may hold invalid UTF-8, on which the default dump would throw;
  // here the bad bytes are replaced.
  return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

class ToolSearchTool final : public BuiltinTool {
 public:
  // The registry lists this tool among its entries, so the tool holds it weakly: a strong
  // reference both ways would keep every agent's registry and tools alive for good.
  explicit ToolSearchTool(ToolSearchDeps deps)
      : BuiltinTool(BuiltinToolId::kToolSearch), registry_(deps.registry), deps_(std::move(deps)) {
    // Drops the strong reference that came along with the moved deps; if it stayed, the weak
    // pointer would achieve nothing.
    deps_.registry.reset();
  }
  std::string input_summary(const nlohmann::json& input) const override { return tool_member_summary(input, "query"); }
  ToolCallText call(nlohmann::json input, const ToolContext& ctx) const override {
    auto out = call_output(std::move(input), ctx);
    if (!out) return std::unexpected(std::move(out.error()));
    if (out->parts) return tool_output_into_text(ToolSearchOutput(*out->parts));
    return std::move(out->content);
  }
  // The activation's tool references stay parts: compaction keeps activated exactly the tools
  // the kept conversation still references.
  ToolCallResult call_output(nlohmann::json input, const ToolContext& ctx) const override {
    // Works on a copy because the method is const and the handles differ per call. The locked
    // pointer keeps the registry alive until the call ends; if it is already gone the pointer is
    // null and lookups find nothing.
    ToolSearchDeps deps = deps_;
    deps.registry = registry_.lock();
    // Replaces whatever servers the tool was built with by those of the calling agent.
    deps.mcp = ctx.shared.mcp_states;
    auto out = tool_search_run(deps, input);
    if (!out) return std::unexpected(agent_tool_error(std::move(out.error())));
    if (auto* text = std::get_if<std::string>(&*out)) return ToolOutput{std::move(*text), std::nullopt};
    auto& parts = std::get<std::vector<ToolResultPart>>(*out);
    // Braced initialisers are evaluated left to right, so the text is made from the parts before
    // they are moved out.
    return ToolOutput{provider::tool_result_content_text(*out), std::move(parts)};
  }

 private:
  // Must stay declared before deps_: members are initialised in this order, and deps_ moves away
  // the pointer that this one copies.
  std::weak_ptr<DiscoveryRegistry> registry_;
  ToolSearchDeps deps_;
};

}  // namespace

std::string tool_output_into_text(const ToolSearchOutput& output) {
  if (const auto* text = std::get_if<std::string>(&output)) return *text;
  std::string out;
  bool first = true;
  for (const auto& part : std::get<std::vector<ToolResultPart>>(output)) {
    // The separator goes between parts only. The activation text already ends in a newline, so a
    // blank line appears before the first reference.
    if (!first) out += "\n";
    first = false;
    if (const auto* t = std::get_if<ToolTextPart>(&part)) {
      out += t->text;
    } else {
      out += "Activated tool: " + std::get<ToolReferencePart>(part).tool_name + ". Use it in subsequent turns.";
    }
  }
  return out;
}

// Input that is not an object, a missing query and a query that is not a string all end up as an
// empty one and give the same error. `query` is a view into `input`, so no copy is made.
std::expected<ToolSearchOutput, std::string> tool_search_run(const ToolSearchDeps& deps, const nlohmann::json& input) {
  std::string_view query;
  if (input.is_object()) {
    auto it = input.find("query");
    if (it != input.end() && it->is_string()) query = it->get_ref<const std::string&>();
  }
  query = base::trim_ws(query);
  if (query.empty()) return std::unexpected(std::string("query required"));
  if (query.starts_with("select:")) {
    // Seven is the length of "select:". The match is case-sensitive, so "Select:x" goes on to
    // keyword mode.
    std::vector<std::string> names = select_names(query.substr(7));
    if (names.empty()) return std::unexpected(std::string("select: requires at least one name"));
    return select_mode(deps, names);
  }
  return ToolSearchOutput{keyword_mode(deps, query)};
}

ToolHandle make_tool_search_tool(ToolSearchDeps deps) { return std::make_shared<ToolSearchTool>(std::move(deps)); }

}  // namespace tevra::tools
