#include "cli/session/startup_switches.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>

#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;

TEST(StartupSwitches, EnvironmentRules) {
  EXPECT_TRUE(env_truthy(" YES "));
  EXPECT_TRUE(env_truthy("1"));
  EXPECT_TRUE(env_truthy(" On"));
  EXPECT_FALSE(env_truthy("enabled"));
  EXPECT_FALSE(env_truthy(std::nullopt));
  EXPECT_FALSE(env_not_falsy("Off"));
  EXPECT_FALSE(env_not_falsy(" no"));
  EXPECT_TRUE(env_not_falsy("disabled"));
  EXPECT_TRUE(env_not_falsy(std::nullopt));
  EXPECT_EQ(env_u64(" +42 "), 42u);
  EXPECT_EQ(env_u64("12k"), std::nullopt);
  EXPECT_EQ(env_u64("-1"), std::nullopt);
  EXPECT_EQ(env_u64("99999999999999999999"), std::nullopt);

  const StartupSwitches d = read_startup_switches(false, false, tevra::testing::env_of({}));
  EXPECT_FALSE(d.memory_disabled);
  EXPECT_TRUE(d.context_focus_enabled);
  EXPECT_TRUE(d.governance_enabled);
  EXPECT_FALSE(d.governance_low_risk);
  EXPECT_EQ(d.governance_min_tokens, 4000u);
  EXPECT_EQ(d.governance_intra_turn_tokens, 128000u);
  EXPECT_TRUE(d.admission_yield_enabled);
  EXPECT_FALSE(d.managed_dir.has_value());

  const StartupSwitches s = read_startup_switches(false, true,
                                                  tevra::testing::env_of({{"TEVRA_DISABLE_MEMORY", " YES "},
                                                                          {"TEVRA_DISABLE_CONTEXT_FOCUS", "true"},
                                                                          {"TEVRA_CONTEXT_GOVERNANCE", "Off"},
                                                                          {"TEVRA_GOVERNANCE_LOW_RISK", "1"},
                                                                          {"TEVRA_GOVERNANCE_MIN_TOKENS", "0"},
                                                                          {"TEVRA_GOVERNANCE_INTRA_TURN_TOKENS", "0"},
                                                                          {"TEVRA_ADMISSION_YIELD", "1"},
                                                                          {"PAVIX_MANAGED_DIR", "/m"}}));
  EXPECT_TRUE(s.memory_disabled);
  EXPECT_FALSE(s.context_focus_enabled);
  EXPECT_FALSE(s.governance_enabled);
  EXPECT_TRUE(s.governance_low_risk);
  EXPECT_EQ(s.governance_min_tokens, 4000u);
  EXPECT_EQ(s.governance_intra_turn_tokens, 0u);
  EXPECT_FALSE(s.admission_yield_enabled);  // --no-admission-yield wins
  EXPECT_EQ(s.managed_dir, fs::path("/m"));

  EXPECT_EQ(read_startup_switches(false, false, tevra::testing::env_of({{"TEVRA_GOVERNANCE_MIN_TOKENS", "12k"}}))
                .governance_min_tokens,
            4000u);
  EXPECT_TRUE(
      read_startup_switches(true, false, tevra::testing::env_of({{"TEVRA_DISABLE_MEMORY", "on"}})).memory_disabled);
  EXPECT_FALSE(
      read_startup_switches(false, false, tevra::testing::env_of({{"TEVRA_DISABLE_MEMORY", "on"}})).memory_disabled);
  // "on" is not a yes for the focus switch: focus stays on.
  EXPECT_TRUE(read_startup_switches(false, false, tevra::testing::env_of({{"TEVRA_DISABLE_CONTEXT_FOCUS", "on"}}))
                  .context_focus_enabled);
  EXPECT_FALSE(read_startup_switches(false, false, tevra::testing::env_of({{"TEVRA_DISABLE_CONTEXT_FOCUS", " Yes "}}))
                   .context_focus_enabled);
  EXPECT_TRUE(read_startup_switches(false, false, tevra::testing::env_of({{"TEVRA_GOVERNANCE_LOW_RISK", " ON "}}))
                  .governance_low_risk);
  EXPECT_FALSE(
      read_startup_switches(false, false, tevra::testing::env_of({{"TEVRA_DISABLE_MEMORY", "maybe"}})).memory_disabled);
  EXPECT_FALSE(
      read_startup_switches(false, false, tevra::testing::env_of({{"PAVIX_MANAGED_DIR", ""}})).managed_dir.has_value());
}

TEST(StartupSwitches, AcceptEditsDefault) {
  config::Config plain;
  config::Config configured;
  configured.approval_policy = config::ApprovalPolicy::Never;
  struct Case {
    bool accept_edits, plan, yolo, policy_given;
    const config::Config* config;
    bool expected;
  };
  const std::vector<Case> cases{
      {false, false, false, false, &plain, true},        // nothing chosen: the implicit default
      {false, false, false, true, &plain, false},        // --approval-policy ask selects strict default
      {false, true, false, false, &plain, false},        // --plan
      {false, false, true, false, &plain, false},        // --yolo
      {false, false, false, false, &configured, false},  // a configured policy of either value
      {true, true, false, false, &configured, true},     // --accept-edits always
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accept_edits_default(c.accept_edits, c.plan, c.yolo, c.policy_given, *c.config), c.expected);
  }
}

TEST(StartupSwitches, ProjectKeyFallsBackToConfigJson) {
  std::string pattern = (fs::temp_directory_path() / "pavix-switch-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  const fs::path home = root / "home";
  const fs::path host = root / "host";
  fs::create_directories(home / ".pavix");
  fs::create_directories(host);

  EXPECT_EQ(resolve_project_key(std::string("  K1 "), home, tevra::testing::env_of({})), "K1");
  EXPECT_EQ(resolve_project_key(std::string("   "), home, tevra::testing::env_of({})),
            std::nullopt);  // no file: nothing
  std::ofstream(home / ".pavix" / "config.json") << R"({"other":1,"currentProject":"  P1  "})";
  EXPECT_EQ(resolve_project_key(std::string(" "), home, tevra::testing::env_of({})), "P1");
  std::ofstream(host / "config.json") << R"(["P2"])";
  EXPECT_EQ(resolve_project_key(std::nullopt, home, tevra::testing::env_of({{"PAVIX_HOME", host.string()}})), "P2");
  std::ofstream(host / "config.json") << R"({"currentProject":null})";
  EXPECT_EQ(resolve_project_key(std::nullopt, home, tevra::testing::env_of({{"PAVIX_HOME", host.string()}})),
            std::nullopt);
  std::ofstream(host / "config.json") << R"({"currentProject":5})";
  EXPECT_EQ(resolve_project_key(std::nullopt, home, tevra::testing::env_of({{"PAVIX_HOME", host.string()}})),
            std::nullopt);
  fs::remove(host / "config.json");
  fs::create_directory(host / "config.json");  // unreadable as a file
  EXPECT_EQ(resolve_project_key(std::nullopt, home, tevra::testing::env_of({{"PAVIX_HOME", host.string()}})),
            std::nullopt);
  EXPECT_EQ(resolve_project_key(std::nullopt, std::nullopt, tevra::testing::env_of({})), std::nullopt);
  std::error_code ec;
  fs::remove_all(root, ec);
}

TEST(StartupSwitches, SystemPromptHead) {
  const std::string head = system_prompt_head("/w", "2026-01-02", std::nullopt, std::nullopt);
  EXPECT_TRUE(head.starts_with("你是Ostrel Pavix，coding agent。工作目录：/w。今天：2026-01-02。\n\n# 语言要求\n\n"))
      << head.substr(0, 200);
  EXPECT_TRUE(head.ends_with("未经用户同意不做。\n"));
  EXPECT_FALSE(head.ends_with("\n\n"));
  // The escape in the vision-fallback line stays two characters.
  EXPECT_NE(head.find("image: <name>\\n<内容>"), std::string::npos);
  EXPECT_EQ(std::count(default_prompt_body().begin(), default_prompt_body().end(), '\n'), 62);

  EXPECT_EQ(system_prompt_head("/w", "d", std::string("mine"), std::string("  extra \n")), "mine\n\nextra");
  EXPECT_EQ(system_prompt_head("/w", "d", std::string("mine"), std::string(" \t ")), "mine");
  EXPECT_EQ(system_prompt_head("/w", "d", std::string(""), std::nullopt), "");
  EXPECT_EQ(local_date_today().size(), 10u);
}

}  // namespace
}  // namespace tevra::cli
