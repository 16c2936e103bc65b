/*
 * Describes the configuration records as tables of keys, members and defaults, then uses those
 * tables for two jobs: reading TOML into a Config and listing the keys that no record knows. Text
 * is parsed to a json::Value tree, json::read_value fills a Config from the tree by the field
 * tables, and the range check on the turn bounds comes last in both readings. The search for
 * unknown keys is a separate pass that parses the text again and looks at key names, not at
 * values. A tree must be read with the same json::Family it was parsed with.
 */
#include "core/config/config_reader.h"

#include <algorithm>
#include <array>
#include <functional>
#include <tuple>

#include "core/base/levenshtein.h"
#include "core/json/json.h"

namespace tevra::json {

using namespace tevra::config;

// Enum records hold the accepted spellings with no enumerators beside them, so the order of
// `names` is what can link a spelling to its value: keep it in step with the enum. The match is
// exact, so 'Anthropic' is refused, and the error lists the names in this order.
template <>
struct Describe<ProviderKind> {
  static constexpr std::string_view name = "ProviderKind";
  static constexpr std::array<std::string_view, 2> names = {"anthropic", "openai_compat"};
};
template <>
struct Describe<AuthMode> {
  static constexpr std::string_view name = "AuthMode";
  static constexpr std::array<std::string_view, 3> names = {"api_key", "bearer_token", "query_ak"};
};
template <>
struct Describe<ReasoningEffort> {
  static constexpr std::string_view name = "ReasoningEffort";
  static constexpr std::array<std::string_view, 3> names = {"low", "medium", "high"};
};
template <>
struct Describe<ActiveSource> {
  static constexpr std::string_view name = "ActiveSource";
  static constexpr std::array<std::string_view, 2> names = {"default", "custom"};
};
template <>
struct Describe<SandboxMode> {
  static constexpr std::string_view name = "SandboxMode";
  static constexpr std::array<std::string_view, 3> names = {"read-only", "workspace-write", "danger-full-access"};
};
template <>
struct Describe<ApprovalPolicy> {
  static constexpr std::string_view name = "ApprovalPolicy";
  static constexpr std::array<std::string_view, 2> names = {"ask", "never"};
};

// The order of the fields is part of the format, since a record may also be written as an array:
// `x = ['anthropic', 'm']` fills provider and model and leaves the other twelve at their defaults.
// A new field in the middle would shift the meaning of such arrays.
template <>
struct Describe<Profile> {
  static constexpr std::string_view name = "Profile";
  // A field with no third argument is required, so a profile without `provider` or `model` fails
  // with "missing field".
  static inline const auto fields = std::make_tuple(
      field("provider", &Profile::provider), field("model", &Profile::model),
      field("api_key_env", &Profile::api_key_env, defaulted), field("api_key", &Profile::api_key, omit_if_none),
      field("base_url", &Profile::base_url, omit_if_none),
      field("max_tokens", &Profile::max_tokens, with_default(kDefaultMaxTokens)),
      field("context_window_tokens", &Profile::context_window_tokens, with_default(kDefaultContextWindowTokens)),
      field("context_compact_soft_threshold_pct", &Profile::context_compact_soft_threshold_pct,
            with_default(kDefaultSoftThresholdPct)),
      field("context_compact_hard_threshold_pct", &Profile::context_compact_hard_threshold_pct,
            with_default(kDefaultHardThresholdPct)),
      field("context_compact_keep_recent_turns", &Profile::context_compact_keep_recent_turns,
            with_default(kDefaultKeepRecentTurns)),
      field("context_compact_decline_dead_zone_pct", &Profile::context_compact_decline_dead_zone_pct,
            with_default(kDefaultDeclineDeadZonePct)),
      field("auth_mode", &Profile::auth_mode, defaulted),
      field("supports_vision", &Profile::supports_vision, defaulted),
      field("reasoning_effort", &Profile::reasoning_effort, omit_if_none));
};

// The key is `apikey` here but `api_key` in a profile, so `api_key` under [[custom]] counts as
// unknown and sets nothing. Optional fields stay empty when not written, which keeps "not set"
// apart from a value such as `supports_vision = false`.
template <>
struct Describe<CustomModel> {
  static constexpr std::string_view name = "CustomModel";
  static inline const auto fields = std::make_tuple(
      field("model", &CustomModel::model), field("base_url", &CustomModel::base_url),
      field("apikey", &CustomModel::apikey, defaulted), field("provider", &CustomModel::provider, omit_if_none),
      field("auth_mode", &CustomModel::auth_mode, omit_if_none),
      field("context_window_tokens", &CustomModel::context_window_tokens, omit_if_none),
      field("supports_vision", &CustomModel::supports_vision, omit_if_none),
      field("reasoning_effort", &CustomModel::reasoning_effort, omit_if_none));
};

// `model` is the one required field. As it stands second, `active = []` fails with "invalid length
// 1": the source falls back to its default at index 0, and the missing model stops the read at
// index 1.
template <>
struct Describe<Active> {
  static constexpr std::string_view name = "Active";
  static inline const auto fields = std::make_tuple(field("source", &Active::source, defaulted),
                                                    field("model", &Active::model),
                                                    field("reasoning_effort", &Active::reasoning_effort, omit_if_none));
};

// A missing section is filled by the `defaulted` entry in Describe<Config>, a section that lacks
// keys by the defaults given here. The two must agree, or an empty [skills] table would change the
// settings.
template <>
struct Describe<SkillsConfig> {
  static constexpr std::string_view name = "SkillsConfig";
  static inline const auto fields = std::make_tuple(field("enabled", &SkillsConfig::enabled, with_default(true)),
                                                    field("disabled", &SkillsConfig::disabled, defaulted));
};

template <>
struct Describe<AgentsConfig> {
  static constexpr std::string_view name = "AgentsConfig";
  static inline const auto fields = std::make_tuple(field("enabled", &AgentsConfig::enabled, with_default(true)),
                                                    field("disabled", &AgentsConfig::disabled, defaulted));
};

template <>
struct Describe<MemoryConfig> {
  static constexpr std::string_view name = "MemoryConfig";
  static inline const auto fields = std::make_tuple(field("excludes", &MemoryConfig::excludes, defaulted));
};

template <>
struct Describe<IndexConfig> {
  static constexpr std::string_view name = "IndexConfig";
  // Must stand before `fields`, whose initialiser reads it: these static members are initialised
  // in the order of their definitions, and the other way round with_default would be handed
  // members not yet built.
  static inline const IndexConfig d = index_config_default();
  static inline const auto fields = std::make_tuple(
      field("enabled", &IndexConfig::enabled, with_default(d.enabled)),
      field("mode", &IndexConfig::mode, with_default(d.mode)),
      field("budget_tokens", &IndexConfig::budget_tokens, with_default(d.budget_tokens)),
      field("languages", &IndexConfig::languages, with_default(d.languages)),
      field("startup_sync", &IndexConfig::startup_sync, with_default(d.startup_sync)),
      field("max_files", &IndexConfig::max_files, with_default(d.max_files)),
      field("exclude_globs", &IndexConfig::exclude_globs, with_default(d.exclude_globs)));
};

template <>
struct Describe<DiscoveryConfig> {
  static constexpr std::string_view name = "DiscoveryConfig";
  // The default replaces a missing key, not an empty value: `always_on = []` is kept as an empty
  // list.
  static inline const DiscoveryConfig d = discovery_config_default();
  static inline const auto fields = std::make_tuple(
      field("enabled", &DiscoveryConfig::enabled, with_default(d.enabled)),
      field("always_on", &DiscoveryConfig::always_on, with_default(d.always_on)),
      field("always_on_skills", &DiscoveryConfig::always_on_skills, with_default(d.always_on_skills)),
      field("always_on_skill_prefixes", &DiscoveryConfig::always_on_skill_prefixes,
            with_default(d.always_on_skill_prefixes)),
      field("top_k", &DiscoveryConfig::top_k, with_default(d.top_k)));
};

template <>
struct Describe<RepoSearchWalkConfig> {
  static constexpr std::string_view name = "RepoSearchWalkConfig";
  // The limits come from the struct's own initial values, so a default is changed there and not
  // here. The four records below work the same way.
  static inline const RepoSearchWalkConfig d{};
  static inline const auto fields = std::make_tuple(
      field("max_entries", &RepoSearchWalkConfig::max_entries, with_default(d.max_entries)),
      field("deadline_ms", &RepoSearchWalkConfig::deadline_ms, with_default(d.deadline_ms)));
};

template <>
struct Describe<RepoSearchGrepConfig> {
  static constexpr std::string_view name = "RepoSearchGrepConfig";
  static inline const RepoSearchGrepConfig d{};
  static inline const auto fields = std::make_tuple(
      field("max_result_bytes", &RepoSearchGrepConfig::max_result_bytes, with_default(d.max_result_bytes)),
      field("max_results", &RepoSearchGrepConfig::max_results, with_default(d.max_results)),
      field("max_files", &RepoSearchGrepConfig::max_files, with_default(d.max_files)),
      field("max_line_bytes", &RepoSearchGrepConfig::max_line_bytes, with_default(d.max_line_bytes)));
};

template <>
struct Describe<RepoSearchReadConfig> {
  static constexpr std::string_view name = "RepoSearchReadConfig";
  static inline const RepoSearchReadConfig d{};
  static inline const auto fields = std::make_tuple(
      field("max_result_bytes", &RepoSearchReadConfig::max_result_bytes, with_default(d.max_result_bytes)));
};

template <>
struct Describe<RepoSearchGlobConfig> {
  static constexpr std::string_view name = "RepoSearchGlobConfig";
  static inline const RepoSearchGlobConfig d{};
  static inline const auto fields = std::make_tuple(
      field("max_result_bytes", &RepoSearchGlobConfig::max_result_bytes, with_default(d.max_result_bytes)),
      field("max_paths", &RepoSearchGlobConfig::max_paths, with_default(d.max_paths)));
};

template <>
struct Describe<RepoSearchListDirConfig> {
  static constexpr std::string_view name = "RepoSearchListDirConfig";
  static inline const RepoSearchListDirConfig d{};
  static inline const auto fields = std::make_tuple(
      field("max_result_bytes", &RepoSearchListDirConfig::max_result_bytes, with_default(d.max_result_bytes)));
};

// The nested tables default key by key: `deadline_ms = 0` under [repo_search.walk] leaves
// max_entries and the sibling tables as they were. A further nested table also needs a branch in
// UnknownKeyWalk::repo_search, or its own keys go unchecked.
template <>
struct Describe<RepoSearchConfig> {
  static constexpr std::string_view name = "RepoSearchConfig";
  static inline const auto fields = std::make_tuple(
      field("artifact_guard", &RepoSearchConfig::artifact_guard, with_default(true)),
      field("repo_root_fail_fast", &RepoSearchConfig::repo_root_fail_fast, with_default(true)),
      field("walk", &RepoSearchConfig::walk, defaulted), field("grep", &RepoSearchConfig::grep, defaulted),
      field("read", &RepoSearchConfig::read, defaulted), field("glob", &RepoSearchConfig::glob, defaulted),
      field("list_dir", &RepoSearchConfig::list_dir, defaulted));
};

template <>
struct Describe<SandboxConfig> {
  static constexpr std::string_view name = "SandboxConfig";
  static inline const auto fields = std::make_tuple(
      field("mode", &SandboxConfig::mode, with_default(SandboxMode::WorkspaceWrite)),
      field("writable_roots", &SandboxConfig::writable_roots, defaulted));
};

// An absent bound stays unset, which in_range takes as nothing to check. The field table carries
// no range, so the limits are applied there, after the read.
template <>
struct Describe<TurnConfig> {
  static constexpr std::string_view name = "TurnConfig";
  static inline const auto fields = std::make_tuple(field("max_answers", &TurnConfig::max_answers, omit_if_none),
                                                    field("answer_seconds", &TurnConfig::answer_seconds, omit_if_none));
};

// Every entry is either defaulted or left unset when missing, so an empty document reads as a
// valid Config. A new section also needs a branch in UnknownKeyWalk::config for its inner keys to
// be checked.
template <>
struct Describe<Config> {
  static constexpr std::string_view name = "Config";
  static inline const auto fields = std::make_tuple(
      field("default", &Config::default_profile, defaulted),
      field("vision_fallback_profile", &Config::vision_fallback_profile, omit_if_none),
      field("profiles", &Config::profiles, defaulted), field("skills", &Config::skills, defaulted),
      field("agents", &Config::agents, defaulted), field("memory", &Config::memory, defaulted),
      field("repo_search", &Config::repo_search, defaulted), field("index", &Config::index, defaulted),
      field("discovery", &Config::discovery, defaulted), field("sandbox", &Config::sandbox, defaulted),
      field("turn", &Config::turn, defaulted), field("approval_policy", &Config::approval_policy, omit_if_none),
      field("active", &Config::active, omit_if_none), field("custom", &Config::custom, defaulted));
};

}  // namespace tevra::json

namespace tevra::config {

// The tree keeps no positions, so errors from the later read name a key path and no line. A syntax
// error still has its place, as it comes from the parser itself.
std::expected<json::Value, std::string> config_parse_value_tree(std::string_view text) {
  auto tree = json::parse_toml_text(text, /*keep_positions=*/false, json::Family::kTomlValueTree);
  if (!tree) return std::unexpected(tree.error().to_string());
  return std::move(*tree);
}

namespace {

// A value the reader takes but no setting may hold: the bound on a turn's answers is a whole
// number from 1 to 100000 (0 would stop every turn before its first answer), the time of one
// answer a whole number of seconds from 1 to 86400.
std::expected<Config, std::string> in_range(Config config) {
  // An unset bound passes. The first bound out of range ends the check, so with both wrong the
  // message names `max_answers` alone.
  if (const auto& n = config.turn.max_answers; n && (*n < kMinTurnAnswers || *n > kMaxTurnAnswers)) {
    return std::unexpected("`max_answers` under `[turn]` is " + std::to_string(*n) + "; it takes a whole number from " +
                           std::to_string(kMinTurnAnswers) + " to " + std::to_string(kMaxTurnAnswers));
  }
  // Both ends are allowed: 86400 passes, while 86401 is refused with a message that gives the
  // number and its range.
  if (const auto& n = config.turn.answer_seconds; n && (*n < kMinAnswerSeconds || *n > kMaxAnswerSeconds)) {
    return std::unexpected("`answer_seconds` under `[turn]` is " + std::to_string(*n) +
                           "; it takes a whole number from " + std::to_string(kMinAnswerSeconds) + " to " +
                           std::to_string(kMaxAnswerSeconds));
  }
  return config;
}

}  // namespace

// Expects a tree from config_parse_value_tree, which parses with this same family. A wrong type is
// reported before a number out of range, because in_range runs on a finished Config.
std::expected<Config, std::string> config_from_value_tree(const json::Value& root) {
  auto config = json::read_value<Config>(root, json::Family::kTomlValueTree);
  if (!config) return std::unexpected(config.error().to_string());
  return in_range(std::move(*config));
}

// Positions are kept so that the reader's errors can end in a line and column. A range error
// carries neither, as in_range sees the Config and not the tree.
std::expected<Config, std::string> config_from_toml(std::string_view text) {
  auto tree = json::parse_toml_text(text, /*keep_positions=*/true, json::Family::kTomlDocument);
  if (!tree) return std::unexpected(tree.error().to_string());
  auto config = json::read_value<Config>(*tree, json::Family::kTomlDocument);
  if (!config) return std::unexpected(config.error().to_string());
  return in_range(std::move(*config));
}

}  // namespace tevra::config

namespace tevra::config {

namespace {

// Takes the keys from the table the reader uses, so a field added to a Describe record is known
// here as well. The views stay valid after the return because `fields` is static.
template <class T>
std::vector<std::string_view> record_keys() {
  std::vector<std::string_view> keys;
  std::apply([&](const auto&... f) { (keys.push_back(f.key), ...); }, json::Describe<T>::fields);
  return keys;
}

// Walks the parsed tree beside the records and gathers the keys they lack. A known key with a
// value of the wrong type is left for the reader to report.
class UnknownKeyWalk {
 public:
  std::vector<UnknownConfigKey> found;

  // The members of one table of record T; `inner` walks the ones that hold tables of their own.
  template <class T>
  void table(const json::Value& v, const std::string& name,
             const std::function<void(const json::Member&)>& inner = nullptr) {
    // A record written as an array, or as any other kind of value, has no key names to compare and
    // is passed over.
    if (!v.is_object()) return;
    const std::vector<std::string_view> known = record_keys<T>();
    for (const json::Member& m : v.members) {
      if (std::find(known.begin(), known.end(), m.key) == known.end()) {
        // Nothing below an unknown key is walked, so a misspelt table gives one entry, not one for
        // each key inside it. The line number depends on the tree having been parsed with
        // positions.
        found.push_back(UnknownConfigKey{m.key, name, m.key_end.line, base::closest_key(m.key, known)});
      } else if (inner) {
        inner(m);
      }
    }
  }

  void config(const json::Value& root) {
    // The callback gets known keys, so a section missing from this chain has its name accepted
    // while its contents go unchecked. Plain values such as `default` need no branch.
    table<Config>(root, "", [&](const json::Member& m) {
      const std::string& k = m.key;
      // The keys under `profiles` are names the user picks and are not compared with anything. The
      // check starts one level lower, inside the table of each profile.
      if (k == "profiles" && m.value.is_object()) {
        for (const json::Member& p : m.value.members) table<Profile>(p.value, "profiles." + p.key);
      } else if (k == "custom" && m.value.is_array()) {
        // The index counts from 0, so the third [[custom]] entry is named `custom[2]`.
        for (std::size_t i = 0; i < m.value.items.size(); ++i) {
          table<CustomModel>(m.value.items[i], "custom[" + std::to_string(i) + "]");
        }
      } else if (k == "active") {
        table<Active>(m.value, k);
      } else if (k == "skills") {
        table<SkillsConfig>(m.value, k);
      } else if (k == "agents") {
        table<AgentsConfig>(m.value, k);
      } else if (k == "memory") {
        table<MemoryConfig>(m.value, k);
      } else if (k == "index") {
        table<IndexConfig>(m.value, k);
      } else if (k == "discovery") {
        table<DiscoveryConfig>(m.value, k);
      } else if (k == "sandbox") {
        table<SandboxConfig>(m.value, k);
      } else if (k == "turn") {
        table<TurnConfig>(m.value, k);
      } else if (k == "repo_search") {
        repo_search(m.value);
      }
    });
  }

 private:
  void repo_search(const json::Value& v) {
    table<RepoSearchConfig>(v, "repo_search", [&](const json::Member& m) {
      const std::string name = "repo_search." + m.key;
      if (m.key == "walk") table<RepoSearchWalkConfig>(m.value, name);
      if (m.key == "grep") table<RepoSearchGrepConfig>(m.value, name);
      if (m.key == "read") table<RepoSearchReadConfig>(m.value, name);
      if (m.key == "glob") table<RepoSearchGlobConfig>(m.value, name);
      if (m.key == "list_dir") table<RepoSearchListDirConfig>(m.value, name);
    });
  }
};

}  // namespace

// Parses the text itself, as the tree of config_parse_value_tree has no lines to report. An empty
// result can mean a syntax error as well as no unknown keys; config_from_toml gives the error.
std::vector<UnknownConfigKey> config_unknown_keys(std::string_view text) {
  auto tree = json::parse_toml_text(text, /*keep_positions=*/true, json::Family::kTomlDocument);
  if (!tree) return {};
  UnknownKeyWalk walk;
  walk.config(*tree);
  // A plain return does not move a member out of a local object, so std::move saves a copy of the
  // list.
  return std::move(walk.found);
}

std::string unknown_config_key_text(const UnknownConfigKey& key) {
  std::string text = "line " + std::to_string(key.line) + ": unknown key `" + key.key + "`";
  text += key.table.empty() ? std::string(" at the top level") : " in [" + key.table + "]";
  if (key.suggestion) text += " (did you mean `" + *key.suggestion + "`?)";
  return text;
}

}  // namespace tevra::config
