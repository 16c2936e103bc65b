// The records of config.toml: model profiles, the user's custom models, the active model choice
// and the feature sections, each with the value an absent key takes. Start-up, the model
// providers, the subcommands that change the model and every feature that reads a section use
// these types; reading and writing them live beside this header.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config_error.h"

namespace tevra::config {

// ---- Enumerations, in their written order -------------------------------------------------

enum class ProviderKind { Anthropic, OpenaiCompat };
enum class AuthMode { ApiKey, BearerToken, QueryAk };
enum class ReasoningEffort { Low, Medium, High };
enum class ActiveSource { Default, Custom };
enum class SandboxMode { ReadOnly, WorkspaceWrite, DangerFullAccess };
enum class ApprovalPolicy { Ask, Never };

// The written form of each value ("openai_compat", "workspace-write", ...).
std::string_view to_string(ProviderKind v);
std::string_view to_string(AuthMode v);
std::string_view to_string(ReasoningEffort v);
std::string_view to_string(ActiveSource v);
std::string_view to_string(SandboxMode v);
std::string_view to_string(ApprovalPolicy v);

// The value whose written form is exactly `s` (case-sensitive, no aliases).
std::optional<ProviderKind> provider_kind_from_string(std::string_view s);
std::optional<AuthMode> auth_mode_from_string(std::string_view s);
std::optional<ReasoningEffort> reasoning_effort_from_string(std::string_view s);
std::optional<ActiveSource> active_source_from_string(std::string_view s);
std::optional<SandboxMode> sandbox_mode_from_string(std::string_view s);
std::optional<ApprovalPolicy> approval_policy_from_string(std::string_view s);

// The names start-up prints when it lists the effective settings ("ReadOnly", "Never", ...).
std::string_view display_name(SandboxMode v);
std::string_view display_name(ApprovalPolicy v);

// ---- The model router and the built-in model table ---------------------------------------

inline constexpr std::string_view kRouterModelPrefix = "pavix-router/";
inline constexpr std::string_view kRouterAutoModelId = "pavix-router/auto";
// The router's chat-completions endpoint. The host is a deployment value.
inline constexpr std::string_view kRouterChatCompletionsUrl = "https://router.pavix.ai/models/v1/chat/completions";

struct BuiltinModel {
  std::string_view id;
  std::string_view base_url;
  std::uint64_t context_window_tokens;
  AuthMode auth_mode;
  bool supports_vision;
};

// The entry of the built-in model table for `id`, or nullptr. The table holds one entry, the
// router's automatic model.
const BuiltinModel* find_builtin_model(std::string_view id);

// ---- Records -------------------------------------------------------------------------------

inline constexpr std::uint32_t kDefaultMaxTokens = 16384;
inline constexpr std::uint64_t kDefaultContextWindowTokens = 256000;
inline constexpr std::uint8_t kDefaultSoftThresholdPct = 80;
inline constexpr std::uint8_t kDefaultHardThresholdPct = 95;
inline constexpr std::uint64_t kDefaultKeepRecentTurns = 3;
inline constexpr std::uint8_t kDefaultDeclineDeadZonePct = 10;

// [profiles.NAME]
struct Profile {
  ProviderKind provider = ProviderKind::Anthropic;  // required in the file
  std::string model;                                // required in the file
  std::string api_key_env;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::uint32_t max_tokens = kDefaultMaxTokens;
  std::uint64_t context_window_tokens = kDefaultContextWindowTokens;
  std::uint8_t context_compact_soft_threshold_pct = kDefaultSoftThresholdPct;
  std::uint8_t context_compact_hard_threshold_pct = kDefaultHardThresholdPct;
  std::uint64_t context_compact_keep_recent_turns = kDefaultKeepRecentTurns;
  std::uint8_t context_compact_decline_dead_zone_pct = kDefaultDeclineDeadZonePct;
  AuthMode auth_mode = AuthMode::ApiKey;
  bool supports_vision = false;
  std::optional<ReasoningEffort> reasoning_effort;

  bool operator==(const Profile&) const = default;
};

// [[custom]]: a model the user added. Absent optional keys stay absent here; the provider code
// applies their stand-in values when it turns an entry into a profile.
struct CustomModel {
  std::string model;     // required in the file
  std::string base_url;  // required in the file
  std::string apikey;
  std::optional<ProviderKind> provider;
  std::optional<AuthMode> auth_mode;
  std::optional<std::uint64_t> context_window_tokens;
  std::optional<bool> supports_vision;
  std::optional<ReasoningEffort> reasoning_effort;

  bool operator==(const CustomModel&) const = default;
};

// [active]: the model the user chose.
struct Active {
  ActiveSource source = ActiveSource::Default;
  std::string model;  // required in the file
  std::optional<ReasoningEffort> reasoning_effort;

  bool operator==(const Active&) const = default;
};

// [skills]
struct SkillsConfig {
  bool enabled = true;
  std::vector<std::string> disabled;

  bool operator==(const SkillsConfig&) const = default;
};

// [agents]: sub-agent definition files.
struct AgentsConfig {
  bool enabled = true;
  std::vector<std::string> disabled;

  bool operator==(const AgentsConfig&) const = default;
};

// [memory]
struct MemoryConfig {
  std::vector<std::string> excludes;  // glob patterns of memory files not to load

  bool operator==(const MemoryConfig&) const = default;
};

// [index]: the code index.
struct IndexConfig {
  bool enabled = true;
  std::string mode = "structural";
  std::uint64_t budget_tokens = 1000;
  std::vector<std::string> languages = {"rust", "typescript", "python", "go", "markdown"};
  std::string startup_sync = "background";
  std::uint64_t max_files = 5000;
  std::vector<std::string> exclude_globs = {"target/**", "node_modules/**", "dist/**", ".git/**"};

  bool operator==(const IndexConfig&) const = default;
};

// [discovery]: deferred-tool discovery.
struct DiscoveryConfig {
  bool enabled = true;
  std::vector<std::string> always_on = {"read_files", "write_file", "edit_file", "multi_edit", "patch_file", "glob",
                                        "grep",       "list_dir",   "run_bash",  "web_search", "web_fetch"};
  std::vector<std::string> always_on_skills = {"nurvle"};
  std::vector<std::string> always_on_skill_prefixes = {"brix-"};
  std::uint64_t top_k = 8;

  bool operator==(const DiscoveryConfig&) const = default;
};

// [repo_search.walk]: 0 means no limit for both.
struct RepoSearchWalkConfig {
  std::uint64_t max_entries = 200000;
  std::uint64_t deadline_ms = 20000;

  bool operator==(const RepoSearchWalkConfig&) const = default;
};

// [repo_search.grep]
struct RepoSearchGrepConfig {
  std::uint64_t max_result_bytes = 65536;
  std::uint64_t max_results = 50;
  std::uint64_t max_files = 20;
  std::uint64_t max_line_bytes = 2048;

  bool operator==(const RepoSearchGrepConfig&) const = default;
};

// [repo_search.read]
struct RepoSearchReadConfig {
  std::uint64_t max_result_bytes = 65536;

  bool operator==(const RepoSearchReadConfig&) const = default;
};

// [repo_search.glob]
struct RepoSearchGlobConfig {
  std::uint64_t max_result_bytes = 16384;
  std::uint64_t max_paths = 512;

  bool operator==(const RepoSearchGlobConfig&) const = default;
};

// [repo_search.list_dir]
struct RepoSearchListDirConfig {
  std::uint64_t max_result_bytes = 16384;

  bool operator==(const RepoSearchListDirConfig&) const = default;
};

// [repo_search]: limits of the file tools' reads and searches.
struct RepoSearchConfig {
  bool artifact_guard = true;
  bool repo_root_fail_fast = true;
  RepoSearchWalkConfig walk;
  RepoSearchGrepConfig grep;
  RepoSearchReadConfig read;
  RepoSearchGlobConfig glob;
  RepoSearchListDirConfig list_dir;

  bool operator==(const RepoSearchConfig&) const = default;
};

// The values `max_answers` under [turn] may hold.
inline constexpr std::uint64_t kMinTurnAnswers = 1;
inline constexpr std::uint64_t kMaxTurnAnswers = 100'000;

// The values `answer_seconds` under [turn] may hold.
inline constexpr std::uint64_t kMinAnswerSeconds = 1;
inline constexpr std::uint64_t kMaxAnswerSeconds = 86'400;

// [turn]: bounds of one turn.
struct TurnConfig {
  // The model's answers one turn may take before it is stopped; absent: the built-in bound.
  std::optional<std::uint64_t> max_answers;
  // The seconds one answer may take from the service's acceptance to its end; absent: the time
  // the request's output limit gives.
  std::optional<std::uint64_t> answer_seconds;

  bool operator==(const TurnConfig&) const = default;
};

// [sandbox]
struct SandboxConfig {
  SandboxMode mode = SandboxMode::WorkspaceWrite;
  // Path texts as written; the write guard interprets them.
  std::vector<std::filesystem::path> writable_roots;

  bool operator==(const SandboxConfig&) const = default;
};

// The root of config.toml. Member order is the order keys are read and written in.
struct Config {
  std::string default_profile;  // the key `default`; empty means no default profile
  // Read, kept and written back; nothing else consults it.
  std::optional<std::string> vision_fallback_profile;
  std::map<std::string, Profile> profiles;  // byte order of the names
  SkillsConfig skills;
  AgentsConfig agents;
  MemoryConfig memory;
  RepoSearchConfig repo_search;
  IndexConfig index;
  DiscoveryConfig discovery;
  SandboxConfig sandbox;
  TurnConfig turn;
  std::optional<ApprovalPolicy> approval_policy;
  std::optional<Active> active;
  std::vector<CustomModel> custom;

  bool operator==(const Config&) const = default;
};

// ---- Defaults ------------------------------------------------------------------------------

IndexConfig index_config_default();
DiscoveryConfig discovery_config_default();
RepoSearchConfig repo_search_config_default();

// The profile named "default" of the built-in configuration: the router's automatic model.
Profile builtin_default_profile();

// The configuration used when there is no config.toml: a "default" profile on the model router
// and the router's automatic model as the active choice. Reads nothing.
Config config_builtin_default();

// A copy of the profile called `name`, or ProfileNotFound carrying the name.
std::expected<Profile, ConfigError> find_profile(const std::map<std::string, Profile>& profiles, std::string_view name);

// ---- Compaction settings -------------------------------------------------------------------

struct CompactSettings {
  std::uint64_t context_window_tokens = kDefaultContextWindowTokens;
  std::uint64_t keep_recent_turns = kDefaultKeepRecentTurns;
  std::uint8_t soft_threshold_pct = kDefaultSoftThresholdPct;
  std::uint8_t hard_threshold_pct = kDefaultHardThresholdPct;
  std::uint8_t decline_dead_zone_pct = kDefaultDeclineDeadZonePct;

  bool operator==(const CompactSettings&) const = default;
};

// The compaction settings of a profile, each 0 replaced by its default.
CompactSettings compact_settings_resolve(const Profile& profile);

}  // namespace tevra::config
