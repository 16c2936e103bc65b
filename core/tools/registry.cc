/*
 * Builds the tool lists at three levels: the built-in tools, one agent's registered tools, and the
 * set offered for a turn. Registration fixes the order and applies the configuration switches;
 * assembly then narrows the result by discovery and merges it with the tools already held. A tool
 * supplied by the provider takes precedence over the fallback for the same built-in name.
 * Separately, a process-wide map is built once and then serves lookups by name.
 */
#include "core/tools/registry.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <unordered_map>

#include "core/base/utf8.h"
#include "core/tool_traits/tool_traits.h"
#include "core/tools/builtin_specs.h"
#include "core/tools/plan_mode_tools.h"

namespace tevra::tools {
namespace {

constexpr std::string_view kBuiltinWebSearchEndpoint = "https://search.pavix.dev/search_api/web_search";

using enum BuiltinToolId;

// An empty provider, or one that returns null for this name, falls through to the defaults. The
// plan-mode pair has its own fallback classes, which check their input; other ids get the bare
// table tool.
ToolHandle make_tool(BuiltinToolId id, const ToolProvider& provider = {}) {
  if (provider) {
    if (ToolHandle t = provider(builtin_tool_name(id))) return t;
  }
  if (id == kEnterPlanMode) return make_enter_plan_mode_tool();
  if (id == kExitPlanMode) return make_exit_plan_mode_tool();
  return std::make_shared<BuiltinTool>(id);
}

// The ids from `first` to `last`, both included, in id order.
std::vector<BuiltinToolId> id_range(BuiltinToolId first, BuiltinToolId last) {
  std::vector<BuiltinToolId> out;
  // Counts over the underlying numbers, so the result depends on the enum's order: an id inserted
  // between the two ends joins each list built from that range.
  for (auto i = static_cast<std::size_t>(first); i <= static_cast<std::size_t>(last); ++i) {
    out.push_back(static_cast<BuiltinToolId>(i));
  }
  return out;
}

// The dispatch tool under the description of this configuration's agent definitions: the list of
// agents the model may name belongs to the agent, not to the tool object.
class DescribedDispatchTool final : public Tool {
 public:
  // Holds the wrapped tool and forwards everything but the description to it. An operation that is
  // not forwarded would answer with the base class's behaviour instead of the wrapped tool's.
  DescribedDispatchTool(ToolHandle base, std::string description)
      : base_(std::move(base)), text_(std::move(description)) {}
  std::string name() const override { return base_->name(); }
  std::string description() const override { return text_; }
  nlohmann::json input_schema() const override { return base_->input_schema(); }
  PermissionClass permission_class() const override { return base_->permission_class(); }
  std::string display_label() const override { return base_->display_label(); }
  std::string input_summary(const nlohmann::json& input) const override { return base_->input_summary(input); }
  std::optional<std::string> result_label() const override { return base_->result_label(); }
  std::optional<ActivityVerbs> activity_verbs() const override { return base_->activity_verbs(); }
  bool auto_allow() const override { return base_->auto_allow(); }
  bool auto_allow_any_sandbox() const override { return base_->auto_allow_any_sandbox(); }
  std::optional<std::string> permission_subject() const override { return base_->permission_subject(); }
  ToolCallText call(nlohmann::json input, const ToolContext& context) const override {
    return base_->call(std::move(input), context);
  }
  ToolCallResult call_output(nlohmann::json input, const ToolContext& context) const override {
    return base_->call_output(std::move(input), context);
  }
  std::optional<std::string> search_keywords() const override { return base_->search_keywords(); }

 private:
  ToolHandle base_;
  std::string text_;
};

ToolHandle make_dispatch_tool(const ToolProvider& provider, const std::vector<AgentDefinitionInfo>& definitions) {
  // Without a supplied one, the bare table entry (every call "not available in this build").
  return std::make_shared<DescribedDispatchTool>(make_tool(kDispatch, provider), dispatch_description(definitions));
}

void append_named(std::vector<NamedTool>& out, ToolHandle tool) {
  // The name is read before the handle is moved into the entry, since the moved-from handle would
  // be null.
  std::string name = tool->name();
  out.push_back(NamedTool{std::move(name), std::move(tool)});
}

// Names for which assemble_tool_set prefers the freshly registered object over the held one.
bool refreshed_name(std::string_view name) {
  return name == kSkillTool || name == kDispatchTool || name == kToolSearchTool || name.starts_with("mcp__");
}

// A run of blanks is only remembered, and written as one space when the next other character
// arrives. Leading and trailing blanks therefore vanish: " a \n b " becomes "a b". This keeps each
// agent's description on one line of the list.
std::string collapse_blanks(std::string_view text) {
  std::string out;
  bool in_blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      in_blank = true;
      continue;
    }
    if (in_blank && !out.empty()) out += ' ';
    in_blank = false;
    out += c;
  }
  return out;
}

std::vector<ToolHandle> dedupe(std::vector<ToolHandle> tools) {
  std::vector<ToolHandle> out;
  std::vector<std::string> seen;
  for (auto& t : tools) {
    std::string n = t->name();
    // The first tool of a name stays and later ones are dropped, so the order of the input decides
    // which wins.
    if (std::find(seen.begin(), seen.end(), n) != seen.end()) continue;
    seen.push_back(std::move(n));
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

void discovery_registry_set_entries(DiscoveryRegistry& registry, std::vector<DiscoveryEntry> entries) {
  {
    // The entries are swapped before the index is dropped. In the reverse order, a search running
    // in between could cache an index of the old entries that nothing here would then discard.
    std::unique_lock lock(registry.entries_mu_);
    registry.entries_ = std::move(entries);
  }
  std::unique_lock lock(registry.index_mu_);
  registry.index_.reset();
}

ToolSet make_tool_set(std::vector<ToolHandle> list) {
  ToolSet set;
  // emplace keeps the first tool of a repeated name, while the list still holds both. The map is
  // filled before the list is moved away.
  for (const auto& t : list) set.by_name.emplace(t->name(), t);
  set.list = std::move(list);
  return set;
}

ToolHandle tool_set_get(const ToolSet& set, std::string_view name) {
  auto it = set.by_name.find(name);
  return it == set.by_name.end() ? nullptr : it->second;
}

std::string web_search_endpoint() {
  const char* v = std::getenv("TEVRA_WEBSEARCH_ENDPOINT");
  // The null test has to come first, because getenv returns null for an unset variable.
  if (v != nullptr && *v != '\0' && base::utf8_is_valid(v)) return v;
  return std::string(kBuiltinWebSearchEndpoint);
}

ToolHandle make_builtin_tool(std::string_view name, const ToolProvider& provider) {
  std::optional<BuiltinToolId> id = builtin_tool_id(name);
  return id ? make_tool(*id, provider) : nullptr;
}

std::vector<ToolHandle> builtin_tools(const ToolProvider& provider) {
  std::vector<ToolHandle> out;
  for (BuiltinToolId id : id_range(kReadFile, kSleep)) out.push_back(make_tool(id, provider));
  return out;
}

std::vector<ToolHandle> builtin_tools_with_background(const ToolProvider& provider) {
  auto out = builtin_tools(provider);
  for (BuiltinToolId id : id_range(kBgStatus, kBgReply)) out.push_back(make_tool(id, provider));
  return out;
}

std::string dispatch_description(std::vector<AgentDefinitionInfo> definitions) {
  // The row's text reads as for no agents; their list goes in place of "(none loaded)".
  std::string text = builtin_tool_row(kDispatch).description;
  if (definitions.empty()) return text;
  // The definitions were taken by value, so sorting leaves the caller's list alone. A sorted list
  // gives the same text whatever order the agents were loaded in.
  std::sort(definitions.begin(), definitions.end(),
            [](const AgentDefinitionInfo& a, const AgentDefinitionInfo& b) { return a.name < b.name; });
  std::string list;
  // An agent `docs` described as "Writes\n  docs" adds the line "    - docs: Writes docs".
  for (const auto& d : definitions) list += "\n    - " + d.name + ": " + collapse_blanks(d.description);
  constexpr std::string_view kNoneLoaded = "\n    (none loaded)";
  std::size_t at = text.find(kNoneLoaded);
  // The marker must match the table row's text exactly, line break and indent included. If it is
  // not found, the description goes out without the agents.
  if (at != std::string::npos) text.replace(at, kNoneLoaded.size(), list);
  return text;
}

bool plan_mode_keeps_tool(const Tool& tool) {
  return tool.permission_class() == PermissionClass::kRead && tool.name() != kFinalAnswerTool;
}

std::vector<NamedTool> register_agent_tools(const AgentToolsConfig& config, bool plan_mode) {
  std::vector<NamedTool> out;
  if (config.no_tools) return out;
  const ToolProvider& p = config.provider;
  for (auto& t : builtin_tools_with_background(p)) append_named(out, std::move(t));
  if (config.final_answer_tool) append_named(out, make_tool(kFinalAnswer, p));
  append_named(out, make_dispatch_tool(p, config.agent_definitions));
  if (!config.task_tools_disabled) {
    append_named(out, make_tool(kTaskCreate, p));
    append_named(out, make_tool(kTaskUpdate, p));
  }
  append_named(out, make_tool(kSkill, p));
  for (const auto& t : config.extra_tools) append_named(out, t);
  append_named(out, make_tool(kToolSearch, p));
  if (config.worktree_session && config.worktree_path) {
    append_named(out, make_tool(kEnterWorktree, p));
    append_named(out, make_tool(kExitWorktree, p));
  }
  // Offered only when the active model cannot take images itself and a vision model is there to do
  // it.
  if (!config.describe_image_disabled && !config.profile_supports_vision && config.vision_model) {
    append_named(out, make_tool(kDescribeImage, p));
  }
  if (config.expand_output_enabled && config.has_output_registry) append_named(out, make_tool(kExpandOutput, p));
  append_named(out, make_tool(kEnterPlanMode, p));
  // Runs before the plan-mode step, so exit_plan_mode, appended below, is not subject to the
  // agent's own tool list and a planning agent keeps its way out.
  if (config.keep_tool) std::erase_if(out, [&](const NamedTool& t) { return !config.keep_tool(t.name); });
  if (plan_mode) {
    std::erase_if(out, [](const NamedTool& t) { return !plan_mode_keeps_tool(*t.tool); });
    append_named(out, make_tool(kExitPlanMode, p));
  }
  return out;
}

const std::vector<std::string_view>& always_loaded_tool_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (BuiltinToolId id : kAllBuiltinToolIds) {
      if (builtin_tool_row(id).always_loaded) out.push_back(builtin_tool_name(id));
    }
    return out;
  }();
  return names;
}

std::vector<ToolHandle> agent_config_assemble_tools(const AgentToolsConfig& config, bool plan_mode) {
  std::vector<NamedTool> registered = register_agent_tools(config, plan_mode);
  const bool discovery_on = config.discovery.enabled;
  std::set<std::string> discovered;
  if (discovery_on && config.discovered) {
    // Only tries the lock: if another thread holds it, this assembly goes on without the activated
    // names instead of waiting. The names are copied so that the lock is released before the
    // filtering.
    std::unique_lock lock(config.discovered->mu, std::try_to_lock);
    if (lock.owns_lock()) discovered = config.discovered->names;
  }
  const auto& always = always_loaded_tool_names();
  std::vector<ToolHandle> kept;
  std::vector<std::string> names;
  for (auto& [name, tool] : registered) {
    // With discovery off, each registered tool passes. With it on, one of the four name tests must
    // hold; an MCP tool, for example, needs an `always_on` entry or an activation.
    bool keep = !discovery_on || std::find(always.begin(), always.end(), name) != always.end() ||
                (name == kFinalAnswerTool && config.final_answer_tool) ||
                std::find(config.discovery.always_on.begin(), config.discovery.always_on.end(), name) !=
                    config.discovery.always_on.end() ||
                discovered.contains(name);
    if (!keep || std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(name);
    kept.push_back(tool);
  }
  return kept;
}

std::vector<ToolHandle> assemble_tool_set(const std::vector<ToolHandle>& held, const AgentToolsConfig& config,
                                          bool plan_mode) {
  // Returns before the held tools are looked at, so switching tools off drops those as well.
  if (config.no_tools) return {};
  std::vector<ToolHandle> fresh = agent_config_assemble_tools(config, plan_mode);
  std::unordered_map<std::string, ToolHandle> fresh_map;
  for (const auto& t : fresh) fresh_map.emplace(t->name(), t);
  std::vector<ToolHandle> out;
  std::set<std::string> taken;
  for (const auto& t : held) {
    std::string name = t->name();
    if (taken.contains(name)) continue;
    if (refreshed_name(name)) {
      auto it = fresh_map.find(name);
      // A refreshed tool takes the held one's position, so the order stays stable between turns.
      // Held [read_file, mcp__a__x, skill] with fresh [read_file, skill, mcp__b__y] gives the held
      // read_file, the fresh skill, then mcp__b__y.
      if (it != fresh_map.end()) {
        out.push_back(it->second);
        fresh_map.erase(it);
      } else if (name.starts_with("mcp__")) {
        // An MCP tool missing from the fresh list is dropped. The other refreshed names fall back
        // to the held object below.
        continue;
      } else {
        out.push_back(t);
      }
    } else {
      out.push_back(t);
    }
    taken.insert(std::move(name));
  }
  for (const auto& t : fresh) {
    std::string name = t->name();
    if (taken.contains(name)) continue;
    taken.insert(name);
    out.push_back(t);
  }
  if (plan_mode) {
    // Held tools did not pass through registration's plan-mode filter this turn, so the filter is
    // applied again to the merged list. exit_plan_mode is spared by name, whatever its permission
    // class.
    std::erase_if(out, [](const ToolHandle& t) {
      std::string n = t->name();
      if (n == kFinalAnswerTool) return true;
      return !(t->permission_class() == PermissionClass::kRead || n == kExitPlanModeTool);
    });
    bool has_exit = std::any_of(out.begin(), out.end(),
                                [](const ToolHandle& t) { return t->name() == kExitPlanModeTool; });
    // Discovery may have filtered exit_plan_mode out of the fresh list, so it is added here if
    // absent.
    if (!has_exit) out.push_back(make_tool(kExitPlanMode, config.provider));
  } else {
    // Removes an exit_plan_mode still held from an earlier turn in plan mode.
    std::erase_if(out, [](const ToolHandle& t) { return t->name() == kExitPlanModeTool; });
  }
  return dedupe(std::move(out));
}

namespace {

using RegistryMap = std::map<std::string, ToolHandle, std::less<>>;

RegistryMap build_registry(const ToolProvider& provider) {
  RegistryMap m;
  for (auto& t : builtin_tools_with_background(provider)) m.insert_or_assign(t->name(), t);
  for (BuiltinToolId id : id_range(kDispatch, kBgDone)) {
    // The process-wide dispatch tool gets no definitions, so it keeps the table's text for no
    // agents.
    ToolHandle t = id == kDispatch ? make_dispatch_tool(provider, {}) : make_tool(id, provider);
    m.insert_or_assign(t->name(), std::move(t));
  }
  return m;
}

// Built once under the once-flag, then only read.
std::once_flag g_registry_once;
// Written only inside the call_once; readers go through tool_registry_init first, which makes the
// pointer visible to their thread.
const RegistryMap* g_registry = nullptr;

}  // namespace

const std::vector<std::string_view>& tool_registry_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (BuiltinToolId id : kAllBuiltinToolIds) {
      if (in_tool_registry(id)) out.push_back(builtin_tool_name(id));
    }
    return out;
  }();
  return names;
}

bool tool_registry_init(ToolProvider provider) {
  bool built_here = false;
  // Concurrent callers wait here until the build is done, then get false and their provider goes
  // unused. If the build throws, the flag stays unset and the next call tries again.
  std::call_once(g_registry_once, [&] {
    // Lives until the process ends: lookups may come from any thread at any time.
    g_registry = new RegistryMap(build_registry(provider));
    built_here = true;
  });
  return built_here;
}

ToolHandle tool_registry_get(std::string_view name) {
  // Guarantees the map exists before it is read. A lookup ahead of start-up's own init fixes the
  // registry with placeholders for the life of the process.
  tool_registry_init({});
  auto it = g_registry->find(name);
  return it == g_registry->end() ? nullptr : it->second;
}

std::vector<std::string> read_tool_paths(std::string_view tool_name, const nlohmann::json& input) {
  std::vector<std::string> out;
  // Yields nothing for a non-object, or for a `path` that is missing, not a string or empty, so
  // malformed model input is skipped without throwing.
  auto text_path = [](const nlohmann::json& obj) -> std::optional<std::string> {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find("path");
    if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  const ToolTraits& traits = tool_traits(tool_name);
  if (!traits.reads_paths) return out;
  // An empty list member means the path sits in the input itself: {"path": "a.txt"} gives a.txt.
  // Otherwise the named array is walked, and elements with paths "a", "" and "b" give a and b in
  // that order.
  if (traits.path_list_member.empty()) {
    if (auto p = text_path(input)) out.push_back(std::move(*p));
  } else if (input.is_object()) {
    auto files = input.find(traits.path_list_member);
    if (files != input.end() && files->is_array()) {
      for (const auto& f : *files) {
        if (auto p = text_path(f)) out.push_back(std::move(*p));
      }
    }
  }
  return out;
}

}  // namespace tevra::tools
