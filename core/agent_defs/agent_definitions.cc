/*
 * Turns AGENT.md texts into definitions and gathers them in a registry keyed by name. A text is
 * split into YAML and body, the YAML is read through a Describe table into a struct of optional
 * fields, and parse_agent_definition trims and checks those. load_agent_definitions walks the
 * roots in the order given and keeps the first definition of each name; load_plugin_agents adds
 * the plugins' definitions to that result under the same rule. A file that can't be used costs a
 * warning and the load goes on.
 */
#include "core/agent_defs/agent_definitions.h"

#include <algorithm>

#include "core/base/utf8.h"
#include "core/json/json.h"
#include "core/skills/text_file.h"

namespace tevra::agent_defs {

namespace {

// Even the two required keys are optional here, so that parse_agent_definition can report an
// absent one as a missing field.
struct RawFrontmatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> tools;
  std::optional<std::string> model;
};

AgentParseError missing(std::string_view key) {
  return AgentParseError{AgentParseError::Kind::kMissingField, std::string(key), {}, 0};
}

// The YAML text read into `T` as one mapping document.
template <class T>
std::expected<T, AgentParseError> read_mapping(std::string_view yaml, std::string_view record) {
  auto doc = skills::front_matter_mapping(yaml, record);
  if (!doc) return std::unexpected(doc.error());
  auto out = json::read_value<T>(*doc, json::Family::kYaml);
  // A value of the wrong type ends up here as a YAML error: "tools: Read, Grep" is a string where
  // a sequence is expected.
  if (!out) return std::unexpected(AgentParseError{AgentParseError::Kind::kYaml, out.error().to_string(), {}, 0});
  return std::move(*out);
}

}  // namespace
}  // namespace tevra::agent_defs

// The specialisation can't stand inside tevra::agent_defs, so that namespace closes and reopens
// around it. It must also come before the code that makes read_mapping use it.
template <>
struct tevra::json::Describe<tevra::agent_defs::RawFrontmatter> {
  using F = tevra::agent_defs::RawFrontmatter;
  static constexpr std::string_view name = "RawFrontmatter";
  static inline const auto fields = std::tuple{
      field("name", &F::name, omit_if_none), field("description", &F::description, omit_if_none),
      field("tools", &F::tools, omit_if_none), field("model", &F::model, omit_if_none)};
};

template <>
struct tevra::json::Describe<tevra::agent_defs::CommandFrontMatter> {
  using F = tevra::agent_defs::CommandFrontMatter;
  static constexpr std::string_view name = "Fm";
  static inline const auto fields = std::tuple{field("description", &F::description, omit_if_none)};
};

namespace tevra::agent_defs {

// The order is the priority, because the loader keeps the first definition of a name: project
// before home, and .pavix before .agents within each.
std::vector<fs::path> agent_definition_roots(const fs::path& project, const fs::path& home) {
  return {project / ".pavix" / "agents", project / ".agents" / "agents", home / ".pavix" / "agents",
          home / ".agents" / "agents"};
}

// Leaves path empty; the loader fills it in once the definition is accepted.
std::expected<AgentDefinition, AgentParseError> parse_agent_definition(std::string_view text) {
  auto split = skills::split_front_matter(text);
  if (!split) return std::unexpected(split.error());
  auto raw = read_mapping<RawFrontmatter>(split->yaml, "RawFrontmatter");
  if (!raw) return std::unexpected(raw.error());
  if (!raw->name) return std::unexpected(missing("name"));
  if (!raw->description) return std::unexpected(missing("description"));
  AgentDefinition def;
  // Trimming comes before the check for emptiness, so a description of ' ' is reported as missing,
  // just like an absent key.
  def.name = std::string(base::trim_ws(*raw->name));
  def.description = std::string(base::trim_ws(*raw->description));
  if (def.name.empty()) return std::unexpected(missing("name"));
  if (def.description.empty()) return std::unexpected(missing("description"));
  // [Read, '  ', ' Grep '] becomes Read and Grep. When only blanks were listed, def.tools stays
  // unset and does not become an empty list.
  if (raw->tools) {
    std::vector<std::string> tools;
    for (const auto& t : *raw->tools) {
      if (auto v = base::trim_ws(t); !v.empty()) tools.emplace_back(v);
    }
    if (!tools.empty()) def.tools = std::move(tools);
  }
  if (raw->model) {
    if (auto m = base::trim_ws(*raw->model); !m.empty()) def.model = std::string(m);
  }
  def.body = std::string(split->body);
  return def;
}

AgentRegistry load_agent_definitions(std::span<const fs::path> roots, std::span<const std::string> disabled_names) {
  AgentRegistry registry;
  for (const auto& root : roots) {
    struct Candidate {
      std::string folder;
      fs::path file;
    };
    std::vector<Candidate> candidates;
    std::error_code ec;
    // A root that can't be opened sets ec and the loop does not run, so a missing folder gives no
    // warning. An error midway ends the walk but keeps the candidates found so far.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::string folder = it->path().filename().string();
      // Names that are not valid UTF-8, loose files and folders without an AGENT.md are passed
      // over without a warning.
      if (!base::utf8_is_valid(folder) || !skills::is_directory_followed(it->path())) continue;
      fs::path file = it->path() / "AGENT.md";
      if (skills::is_regular_file_followed(file)) candidates.push_back({std::move(folder), std::move(file)});
    }
    // Directory iteration has no fixed order; sorting makes the order of the warnings repeatable.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.folder < b.folder; });
    for (auto& c : candidates) {
      const std::string path = c.file.string();
      auto def = skills::parse_definition_file(c.file, registry.warnings, parse_agent_definition);
      // No warning is added here, as parse_definition_file was given the list to report into.
      if (!def) continue;
      if (def->name != c.folder) {
        registry.warnings.push_back("parse " + path + ": agent name '" + def->name + "' must match directory name '" +
                                    c.folder + "'");
        continue;
      }
      // Comes after the parse and the name check, so a broken file still warns, but before the
      // duplicate check, so a disabled name gives no duplicate warning.
      if (std::find(disabled_names.begin(), disabled_names.end(), def->name) != disabled_names.end()) continue;
      if (registry.agents.contains(def->name)) {
        registry.warnings.push_back("skipped duplicate agent '" + def->name + "' at " + path +
                                    " (already loaded from higher-priority root)");
        continue;
      }
      def->path = std::move(c.file);
      // The key needs its own copy, since def->name is moved away with the definition in the same
      // call.
      std::string name = def->name;
      registry.agents.emplace(std::move(name), std::move(*def));
    }
  }
  return registry;
}

AgentRegistry load_plugin_agents(std::span<const fs::path> roots, std::span<const std::string> disabled_names,
                                 std::vector<AgentDefinition> plugin_definitions) {
  // The roots go in first, so a plugin can't replace a definition from a file; between two plugin
  // definitions of one name the earlier stays.
  AgentRegistry registry = load_agent_definitions(roots, disabled_names);
  for (auto& def : plugin_definitions) {
    if (std::find(disabled_names.begin(), disabled_names.end(), def.name) != disabled_names.end()) continue;
    if (registry.agents.contains(def.name)) {
      registry.warnings.push_back("skipped plugin agent '" + def.name +
                                  "' (name already taken by a user or earlier plugin agent)");
      continue;
    }
    std::string name = def.name;
    registry.agents.emplace(std::move(name), std::move(def));
  }
  return registry;
}

std::expected<CommandFrontMatter, AgentParseError> read_command_front_matter(std::string_view yaml) {
  auto fm = read_mapping<CommandFrontMatter>(yaml, "Fm");
  // An empty description counts as none. Nothing is trimmed here, unlike in an agent definition.
  if (fm && fm->description && fm->description->empty()) fm->description.reset();
  return fm;
}

}  // namespace tevra::agent_defs
