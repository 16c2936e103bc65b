/*
 * Maps the configuration enums to and from their written names, and builds the defaults that apply
 * when nothing else is configured. Both directions share one name table per enum, so a value
 * turned into text reads back as the same value. The built-in model table feeds the default
 * profile, which in turn goes into the default configuration along with a matching active choice.
 * Nothing here does I/O or keeps mutable state.
 */
#include "core/config/config.h"

#include <array>
#include <utility>

namespace tevra::config {
namespace {

// The position of the match becomes the enum value, so a table must list its names in enumerator
// order, counting from 0. For example, "high" is found at index 2 of kEffortNames and gives
// ReasoningEffort::High. Text that matches no entry gives nullopt.
template <typename E, std::size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& names, std::string_view s) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == s) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Inserting or reordering an enumerator means changing its table in the same way, or names
// silently shift to other values.
constexpr std::array<std::string_view, 2> kProviderNames = {"anthropic", "openai_compat"};
constexpr std::array<std::string_view, 3> kAuthModeNames = {"api_key", "bearer_token", "query_ak"};
constexpr std::array<std::string_view, 3> kEffortNames = {"low", "medium", "high"};
constexpr std::array<std::string_view, 2> kSourceNames = {"default", "custom"};
constexpr std::array<std::string_view, 3> kSandboxNames = {"read-only", "workspace-write", "danger-full-access"};
constexpr std::array<std::string_view, 2> kApprovalNames = {"ask", "never"};

// builtin_default_profile() takes entry 0, so the router's automatic model must stay first.
constexpr BuiltinModel kBuiltinModels[] = {
    {kRouterAutoModelId, kRouterChatCompletionsUrl, kDefaultContextWindowTokens, AuthMode::BearerToken, false},
};

}  // namespace

// The value indexes the table unchecked, so it must be a declared enumerator.
std::string_view to_string(ProviderKind v) { return kProviderNames[static_cast<int>(v)]; }
std::string_view to_string(AuthMode v) { return kAuthModeNames[static_cast<int>(v)]; }
std::string_view to_string(ReasoningEffort v) { return kEffortNames[static_cast<int>(v)]; }
std::string_view to_string(ActiveSource v) { return kSourceNames[static_cast<int>(v)]; }
std::string_view to_string(SandboxMode v) { return kSandboxNames[static_cast<int>(v)]; }
std::string_view to_string(ApprovalPolicy v) { return kApprovalNames[static_cast<int>(v)]; }

std::optional<ProviderKind> provider_kind_from_string(std::string_view s) {
  return lookup<ProviderKind>(kProviderNames, s);
}
std::optional<AuthMode> auth_mode_from_string(std::string_view s) { return lookup<AuthMode>(kAuthModeNames, s); }
std::optional<ReasoningEffort> reasoning_effort_from_string(std::string_view s) {
  return lookup<ReasoningEffort>(kEffortNames, s);
}
std::optional<ActiveSource> active_source_from_string(std::string_view s) {
  return lookup<ActiveSource>(kSourceNames, s);
}
std::optional<SandboxMode> sandbox_mode_from_string(std::string_view s) {
  return lookup<SandboxMode>(kSandboxNames, s);
}
std::optional<ApprovalPolicy> approval_policy_from_string(std::string_view s) {
  return lookup<ApprovalPolicy>(kApprovalNames, s);
}

std::string_view display_name(SandboxMode v) {
  switch (v) {
    case SandboxMode::ReadOnly: return "ReadOnly";
    case SandboxMode::WorkspaceWrite: return "WorkspaceWrite";
    case SandboxMode::DangerFullAccess: return "DangerFullAccess";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "WorkspaceWrite";
}

std::string_view display_name(ApprovalPolicy v) { return v == ApprovalPolicy::Never ? "Never" : "Ask"; }

// The pointer refers to static storage: it stays valid until exit and the caller must not free it.
const BuiltinModel* find_builtin_model(std::string_view id) {
  for (const auto& m : kBuiltinModels) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

IndexConfig index_config_default() { return IndexConfig{}; }
DiscoveryConfig discovery_config_default() { return DiscoveryConfig{}; }
RepoSearchConfig repo_search_config_default() { return RepoSearchConfig{}; }

Profile builtin_default_profile() {
  const BuiltinModel& router = kBuiltinModels[0];
  Profile p;
  // Set explicitly because a fresh Profile starts as Anthropic; fields not assigned here keep
  // their Profile defaults.
  p.provider = ProviderKind::OpenaiCompat;
  p.model = std::string(router.id);
  p.base_url = std::string(router.base_url);
  p.context_window_tokens = router.context_window_tokens;
  p.auth_mode = router.auth_mode;
  p.supports_vision = router.supports_vision;
  return p;
}

Config config_builtin_default() {
  Config c;
  c.default_profile = "default";
  // The key must equal default_profile, or looking up the default by name would fail.
  c.profiles.emplace("default", builtin_default_profile());
  c.active = Active{ActiveSource::Default, std::string(kRouterAutoModelId), std::nullopt};
  return c;
}

std::expected<Profile, ConfigError> find_profile(const std::map<std::string, Profile>& profiles,
                                                 std::string_view name) {
  // The map's default comparator accepts only std::string keys, hence the temporary.
  auto it = profiles.find(std::string(name));
  if (it == profiles.end()) return std::unexpected(ConfigError::profile_not_found(std::string(name)));
  return it->second;
}

CompactSettings compact_settings_resolve(const Profile& p) {
  // Starts from the defaults and overwrites each field on its own: a soft threshold of 70 with a
  // hard one of 0 resolves to 70 and 95.
  CompactSettings s;
  if (p.context_window_tokens != 0) s.context_window_tokens = p.context_window_tokens;
  if (p.context_compact_keep_recent_turns != 0) {
    s.keep_recent_turns = p.context_compact_keep_recent_turns;
  }
  if (p.context_compact_soft_threshold_pct != 0) {
    s.soft_threshold_pct = p.context_compact_soft_threshold_pct;
  }
  if (p.context_compact_hard_threshold_pct != 0) {
    s.hard_threshold_pct = p.context_compact_hard_threshold_pct;
  }
  if (p.context_compact_decline_dead_zone_pct != 0) {
    s.decline_dead_zone_pct = p.context_compact_decline_dead_zone_pct;
  }
  return s;
}

}  // namespace tevra::config
