// Defaults, the built-in configuration, profile lookup, compaction settings and the execution
// policy.
#include "core/config/config.h"

#include <gtest/gtest.h>

#include "core/config/execution_policy.h"

namespace tevra::config {
namespace {

TEST(ConfigDefaults, BuiltinDiffersFromAnEmptyDocumentInThreeKeysOnly) {
  Config builtin = config_builtin_default();
  EXPECT_EQ(builtin.default_profile, "default");
  ASSERT_EQ(builtin.profiles.size(), 1u);
  ASSERT_TRUE(builtin.active.has_value());
  EXPECT_EQ(*builtin.active, (Active{ActiveSource::Default, "pavix-router/auto", std::nullopt}));

  // Clearing the three keys must leave exactly an empty Config. A further built-in value that
  // differs from its member default therefore fails here, even if nobody added an expectation for
  // it.
  Config rest = builtin;
  rest.default_profile.clear();
  rest.profiles.clear();
  rest.active.reset();
  EXPECT_EQ(rest, Config{});
}

TEST(ConfigDefaults, DefaultProfileMatchesTheBuiltinModelTable) {
  // The profile is copied because the config it comes from may be a temporary that ends with this
  // statement; a reference into it could dangle.
  const Profile p = config_builtin_default().profiles.at("default");
  const BuiltinModel* m = find_builtin_model(p.model);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(p.provider, ProviderKind::OpenaiCompat);
  EXPECT_EQ(p.base_url, std::string(m->base_url));
  EXPECT_EQ(p.context_window_tokens, m->context_window_tokens);
  EXPECT_EQ(p.auth_mode, m->auth_mode);
  EXPECT_EQ(p.supports_vision, m->supports_vision);
  EXPECT_EQ(m->auth_mode, AuthMode::BearerToken);
  EXPECT_FALSE(p.api_key.has_value());
  EXPECT_TRUE(p.api_key_env.empty());
  EXPECT_FALSE(p.reasoning_effort.has_value());
  const std::string url(m->base_url);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // URL has this prefix.
  EXPECT_EQ(url.rfind("https://", 0), 0u);
  EXPECT_TRUE(url.ends_with("/models/v1/chat/completions"));

  // Apart from the router's own values the profile is a minimal one.
  Profile minimal;
  // Only these four fields are copied. Whatever else the comparison covers must equal what a
  // default Profile holds, so changing a Profile default or the built-in profile alone can break
  // this.
  minimal.provider = p.provider;
  minimal.model = p.model;
  minimal.base_url = p.base_url;
  minimal.auth_mode = p.auth_mode;
  EXPECT_EQ(p, minimal);

  // The table is searched by model id. An unknown id gives null, and so does "default", which
  // names a profile and not a model.
  EXPECT_EQ(find_builtin_model("pavix-router/other"), nullptr);
  EXPECT_EQ(find_builtin_model("default"), nullptr);
}

TEST(ConfigDefaults, FindProfile) {
  const Config builtin = config_builtin_default();
  auto found = find_profile(builtin.profiles, "default");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, builtin.profiles.at("default"));
  // Lookup is exact: a capital letter, an empty name, a model id and a trailing space all miss.
  // The error repeats the name unaltered, so the last one reads "profile `default ` not found in
  // config", space included.
  for (const char* name : {"Default", "", "pavix-router/auto", "default "}) {
    auto missing = find_profile(builtin.profiles, name);
    ASSERT_FALSE(missing.has_value()) << name;
    EXPECT_EQ(missing.error().to_string(), std::string("profile `") + name + "` not found in config");
  }
}

TEST(ConfigDefaults, SectionDefaults) {
  const IndexConfig index = index_config_default();
  EXPECT_TRUE(index.enabled);
  EXPECT_EQ(index.mode, "structural");
  EXPECT_EQ(index.budget_tokens, 1000u);
  // Vector equality depends on order, so rearranging a default list fails here just as adding or
  // dropping an entry does.
  EXPECT_EQ(index.languages, (std::vector<std::string>{"rust", "typescript", "python", "go", "markdown"}));
  EXPECT_EQ(index.startup_sync, "background");
  EXPECT_EQ(index.max_files, 5000u);
  EXPECT_EQ(index.exclude_globs, (std::vector<std::string>{"target/**", "node_modules/**", "dist/**", ".git/**"}));

  const DiscoveryConfig d = discovery_config_default();
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(d.always_on, (std::vector<std::string>{"read_files", "write_file", "edit_file", "multi_edit", "patch_file",
                                                   "glob", "grep", "list_dir", "run_bash", "web_search", "web_fetch"}));
  EXPECT_EQ(d.always_on_skills, std::vector<std::string>{"nurvle"});
  EXPECT_EQ(d.always_on_skill_prefixes, std::vector<std::string>{"brix-"});
  EXPECT_EQ(d.top_k, 8u);

  const RepoSearchConfig r = repo_search_config_default();
  EXPECT_TRUE(r.artifact_guard && r.repo_root_fail_fast);
  // These expected values are filled by position. Reordering members of the walk, grep or glob
  // structs silently changes what each number is compared with.
  EXPECT_EQ(r.walk, (RepoSearchWalkConfig{200000, 20000}));
  EXPECT_EQ(r.grep, (RepoSearchGrepConfig{65536, 50, 20, 2048}));
  EXPECT_EQ(r.read.max_result_bytes, 65536u);
  EXPECT_EQ(r.glob, (RepoSearchGlobConfig{16384, 512}));
  EXPECT_EQ(r.list_dir.max_result_bytes, 16384u);

  const SandboxConfig s;
  EXPECT_EQ(s.mode, SandboxMode::WorkspaceWrite);
  EXPECT_TRUE(s.writable_roots.empty());
}

// Two spellings exist for the same value. `to_string` and the parsers use the lower-case form,
// such as "read-only", while `display_name` gives "ReadOnly", which the parser turns down with an
// empty optional.
TEST(ConfigDefaults, EnumerationNames) {
  EXPECT_EQ(to_string(ProviderKind::OpenaiCompat), "openai_compat");
  EXPECT_EQ(to_string(AuthMode::QueryAk), "query_ak");
  EXPECT_EQ(to_string(SandboxMode::DangerFullAccess), "danger-full-access");
  EXPECT_EQ(display_name(SandboxMode::ReadOnly), "ReadOnly");
  EXPECT_EQ(display_name(ApprovalPolicy::Never), "Never");
  // Comparing an optional with a plain value needs no prior check: an empty optional equals no
  // value, so a failed parse simply fails the expectation.
  EXPECT_EQ(sandbox_mode_from_string("read-only"), SandboxMode::ReadOnly);
  EXPECT_EQ(sandbox_mode_from_string("ReadOnly"), std::nullopt);
  EXPECT_EQ(approval_policy_from_string("never"), ApprovalPolicy::Never);
  EXPECT_EQ(approval_policy_from_string("Never"), std::nullopt);
  EXPECT_EQ(reasoning_effort_from_string("off"), std::nullopt);
  EXPECT_EQ(active_source_from_string("custom"), ActiveSource::Custom);
  EXPECT_EQ(auth_mode_from_string("bearer_token"), AuthMode::BearerToken);
  EXPECT_EQ(provider_kind_from_string("anthropic"), ProviderKind::Anthropic);
}

// Zero in a profile stands for "use the default", field by field. A window of 0 resolves to 256000
// and a soft threshold of 0 to 80, so a literal zero can't be configured for any of the five
// settings.
TEST(ConfigDefaults, CompactSettingsReplaceZeroByTheDefault) {
  Profile zero;
  zero.context_window_tokens = 0;
  zero.context_compact_keep_recent_turns = 0;
  zero.context_compact_soft_threshold_pct = 0;
  zero.context_compact_hard_threshold_pct = 0;
  zero.context_compact_decline_dead_zone_pct = 0;
  EXPECT_EQ(compact_settings_resolve(zero), (CompactSettings{256000, 3, 80, 95, 10}));

  // Five different values would reveal two swapped fields. They also show that nonzero input
  // passes through without clamping: a window of 1 token stays 1, and a hard threshold of 4 stays
  // 4.
  Profile set;
  set.context_window_tokens = 1;
  set.context_compact_keep_recent_turns = 2;
  set.context_compact_soft_threshold_pct = 3;
  set.context_compact_hard_threshold_pct = 4;
  set.context_compact_decline_dead_zone_pct = 5;
  EXPECT_EQ(compact_settings_resolve(set), (CompactSettings{1, 2, 3, 4, 5}));
}

TEST(ExecutionPolicy, CombinesFileAndCommandLine) {
  // Mode and roots differ from the defaults here, so a result shows whether it came from the file.
  // The approval policy does not: Ask is also what an empty Config resolves to.
  Config file;
  file.sandbox.mode = SandboxMode::ReadOnly;
  file.sandbox.writable_roots = {"/one", "/two"};
  file.approval_policy = ApprovalPolicy::Ask;
  const std::vector<std::filesystem::path> extra = {"/three"};

  struct Case {
    const char* name;
    Config config;
    bool yolo;
    std::optional<SandboxMode> sandbox;
    std::optional<ApprovalPolicy> policy;
    std::vector<std::filesystem::path> roots;
    ExecutionPolicy expected;
  };
  // An option replaces the file's value for its own setting and leaves the other alone, while
  // extra roots are appended after the file's: "/one", "/two", then "/three". With yolo, mode and
  // policy are both overridden, yet the file's two roots stay in the result. The bool in the
  // middle of each expected policy is true for the yolo case only.
  const Case cases[] = {
      {"nothing given",
       Config{},
       false,
       {},
       {},
       {},
       {SandboxConfig{SandboxMode::WorkspaceWrite, {}}, false, ApprovalPolicy::Ask}},
      {"writable root appended",
       file,
       false,
       {},
       {},
       extra,
       {SandboxConfig{SandboxMode::ReadOnly, {"/one", "/two", "/three"}}, false, ApprovalPolicy::Ask}},
      {"yolo",
       file,
       true,
       {},
       {},
       {},
       {SandboxConfig{SandboxMode::DangerFullAccess, {"/one", "/two"}}, true, ApprovalPolicy::Never}},
      {"sandbox option",
       file,
       false,
       SandboxMode::WorkspaceWrite,
       {},
       {},
       {SandboxConfig{SandboxMode::WorkspaceWrite, {"/one", "/two"}}, false, ApprovalPolicy::Ask}},
      {"policy option",
       file,
       false,
       {},
       ApprovalPolicy::Never,
       extra,
       {SandboxConfig{SandboxMode::ReadOnly, {"/one", "/two", "/three"}}, false, ApprovalPolicy::Never}},
  };
  for (const auto& c : cases) {
    auto got = resolve_execution_policy(c.config, c.yolo, c.sandbox, c.policy, c.roots);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.expected) << c.name;
  }

  // Either option alone is enough for a refusal. Both values equal what `file` already holds,
  // ReadOnly and Ask, so it is the presence of the option that counts, not a conflict in value.
  // The first pair spells out its type because the element type of the list is deduced from it;
  // the bare braces of the second couldn't supply one.
  for (auto [sandbox, policy] :
       {std::pair<std::optional<SandboxMode>, std::optional<ApprovalPolicy>>{SandboxMode::ReadOnly, std::nullopt},
        {std::nullopt, ApprovalPolicy::Ask}}) {
    auto refused = resolve_execution_policy(file, true, sandbox, policy, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(),
              "invalid execution policy: --yolo cannot be combined with --sandbox or "
              "--approval-policy");
  }
}

// Whole strings are compared, so any change of wording or punctuation shows up here. The io and
// parse errors put the path before the detail, the serialize error carries a detail without a
// path, and the missing home directory takes no arguments.
TEST(ConfigError, DisplayTexts) {
  EXPECT_EQ(ConfigError::io("/h/.pavix/config.toml", "Permission denied (os error 13)").to_string(),
            "config io at /h/.pavix/config.toml: Permission denied (os error 13)");
  EXPECT_EQ(ConfigError::parse("/p", "bad").to_string(), "parse /p: bad");
  EXPECT_EQ(ConfigError::serialize("out-of-range value for u64 type").to_string(),
            "serialize config: out-of-range value for u64 type");
  EXPECT_EQ(ConfigError::no_home().to_string(), "could not determine home directory");
}

}  // namespace
}  // namespace tevra::config
