/*
 * Checks which profile source a session takes and which reasoning effort wins. Each case goes
 * through settle_session_choices and then resolve_session_profile with the same options and
 * configuration, because the second call builds on the choices of the first.
 */
#include "cli/bootstrap.h"

#include <gtest/gtest.h>

namespace tevra::cli {
namespace {

using config::ReasoningEffort;

// Which profile the session uses, and which reasoning effort wins.
TEST(ResolveSessionProfile, ChoiceAndEffortOverride) {
  config::Config named_config;
  config::Profile fake;
  fake.model = "fake-model";
  fake.reasoning_effort = ReasoningEffort::Low;
  named_config.profiles["fake"] = fake;
  // No case sets --profile, so "fake" can be reached only through this default.
  named_config.default_profile = "fake";

  config::Config active_config = config::config_builtin_default();
  // The next line writes through active, so the test has to stop here if the built-in default
  // carries no active choice.
  ASSERT_TRUE(active_config.active.has_value());
  active_config.active->reasoning_effort = ReasoningEffort::High;

  config::Config bare_config;  // no default, no profiles, no active choice

  struct Case {
    const char* name;
    // Points at the configurations above, which outlive the table.
    const config::Config* config;
    std::optional<ReasoningEffort> option;
    std::string profile_name;
    // Empty means the model is not compared, as in the two active cases.
    std::string model;
    std::optional<ReasoningEffort> effort;
  };
  const std::string builtin_model{config::kRouterAutoModelId};
  const std::vector<Case> cases{
      {"named, own effort", &named_config, std::nullopt, "fake", "fake-model", ReasoningEffort::Low},
      {"named, option wins", &named_config, ReasoningEffort::High, "fake", "fake-model", ReasoningEffort::High},
      {"active carries its effort", &active_config, std::nullopt, "[active]", "", ReasoningEffort::High},
      {"active, option wins", &active_config, ReasoningEffort::Low, "[active]", "", ReasoningEffort::Low},
      {"builtin", &bare_config, ReasoningEffort::Medium, "[builtin]", builtin_model, ReasoningEffort::Medium},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BootstrapOptions options;
    options.reasoning_effort = c.option;
    auto choices = settle_session_choices(options, *c.config);
    ASSERT_TRUE(choices.has_value());
    EXPECT_EQ(choices->profile_name, c.profile_name);
    auto profile = resolve_session_profile(*choices, options, *c.config);
    ASSERT_TRUE(profile.has_value()) << profile.error().message;
    if (!c.model.empty()) {
      EXPECT_EQ(profile->model, c.model);
    }
    EXPECT_EQ(profile->reasoning_effort, c.effort);
  }
}

}  // namespace
}  // namespace tevra::cli
