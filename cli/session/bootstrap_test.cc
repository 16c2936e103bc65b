/*
 * Tests two stretches of start-up: how a profile and its reasoning effort are settled, and how a
 * stored session is resumed. The first feeds in-memory configurations through
 * settle_session_choices and hands its result to resolve_session_profile, the order the second
 * call depends on. The other writes a real session log under a temporary home, then lets
 * build_stack find it by session id and checks what the stack carries.
 */
#include "cli/session/bootstrap.h"

#include <gtest/gtest.h>

#include "cli/startup/session_select.h"
#include "core/session/writer.h"
#include "tests/support/testing/testing.h"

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
  named_config.default_profile = "fake";

  config::Config active_config = config::config_builtin_default();
  // The next line writes through `active`, so an empty one has to end the test here.
  ASSERT_TRUE(active_config.active.has_value());
  active_config.active->reasoning_effort = ReasoningEffort::High;

  config::Config bare_config;  // no default, no profiles, no active choice

  struct Case {
    const char* name;
    const config::Config* config;
    std::optional<ReasoningEffort> option;
    std::string profile_name;
    // Empty means the row leaves the model unchecked, as both [active] rows do.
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
    // Only the effort is set, so the profile choice comes from the configuration alone. In "named,
    // option wins" the profile holds Low and the option High, and High is expected; with no option
    // the profile's own Low stays.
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

// A resumed session comes back with the guard's recorded verdicts beside its conversation.
TEST(BuildStack, ResumedSessionBringsBackItsGuardReports) {
  // Declared first and so destroyed last, after the stack and everything else that refers to paths
  // inside it.
  testing::TempDir home{"pavix-bootstrap"};
  testing::ScopedEnv home_env("HOME", home.path().string());
  testing::ScopedEnv tevra_home("TEVRA_HOME", home.path().string());
  config::Config config;
  config::Profile fake;
  fake.provider = config::ProviderKind::OpenaiCompat;
  fake.model = "fake-model";
  fake.api_key = "k";
  fake.base_url = "http://127.0.0.1:9/v1/chat/completions";
  config.profiles["fake"] = fake;
  config.default_profile = "fake";

  const std::string cwd = current_dir_string().value();
  // The folder depends on the working directory, so the log must be written for the same directory
  // the test runs in.
  const auto folder = home.path() / ".pavix" / "sessions" / session::session_cwd_hash(cwd);
  {
    // The inner block destroys this writer before build_stack opens the same session.
    auto w = session::session_writer_create(home.path() / ".pavix" / "sessions", cwd, "s-guard");
    ASSERT_TRUE(w.has_value());
    session::ToolGuardReport report;
    report.tool_name = "grep";
    // The id the report is looked up by after the resume.
    report.tool_call_id = "g1";
    report.status = session::GuardStatus::kBlocked;
    report.reason = session::GuardReason::kRepoRootBroadSearch;
    ASSERT_TRUE(w->append(session::rec::UserMessage{base::now(), "search", {}, provider::MessageOrigin::kUserInput}));
    ASSERT_TRUE(w->append(session::rec::ToolGuardResult{base::now(), report}));
  }
  BootstrapOptions options;
  options.home_dir = home.path();
  options.session_id = "s-guard";
  options.bare = true;
  options.headless = true;
  auto stack = build_stack(options, config);
  ASSERT_TRUE(stack.has_value()) << stack.error().message;
  // The prompt, and the note that nothing answered it.
  EXPECT_EQ(stack->restored_messages.size(), 2u);
  // The store is reached through a pointer, so it is checked before the lookup.
  ASSERT_TRUE(stack->config.shared.guard_reports);
  auto report = stack->config.shared.guard_reports->get("g1");
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->status, session::GuardStatus::kBlocked);
  std::error_code ec;
  // The stack is still alive here, so this shows that resuming left the log in place, before any
  // clean-up at its end.
  EXPECT_TRUE(std::filesystem::exists(folder / "s-guard.jsonl", ec));
}

}  // namespace
}  // namespace tevra::cli
