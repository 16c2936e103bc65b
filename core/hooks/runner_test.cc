/*
 * Checks how the hook runner picks handlers for an event and what running them yields. The pure
 * steps come first, mostly as tables: matcher against subject, subject per event, `if` condition
 * against tool call, outcome to word and code. The later tests build a HooksConfig, turn it into a
 * runner and raise events through it, with real shell commands whose marker files show which
 * handlers ran. Log text is checked by capturing what is written during a call. The git test also
 * depends on environment variables and a settings file that it sets up itself.
 */
#include "core/hooks/runner.h"

#include <gtest/gtest.h>

#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/hooks/test_log.h"
#include "core/permissions/shell_evasion_cases.h"
#include "tests/support/testing/git_trap_cases.h"
#include "tests/support/testing/testing.h"

namespace tevra::hooks {
namespace {

using test::count_of;
using test::logged_during;

// A matcher made of plain names joined by "|" is compared name by name with the whole subject, so
// "read" does not select "read_file". Other characters, as in "read.*", or the "regex:" prefix
// make it a regex searched anywhere in the subject. A pattern that does not compile selects
// nothing, not even the identical text "(".
TEST(HookMatcher, Table) {
  struct Case {
    const char* matcher;
    const char* subject;
    bool want;
  };
  // In "Write||" the names are "Write", "" and "". The empty ones equal only an empty subject, so
  // "write_file" is still refused, whereas the matcher "" on its own selects any subject.
  const Case cases[] = {
      {"", "run_bash", true},
      {"*", "run_bash", true},
      {"run_bash", "run_bash", true},
      {"Bash", "run_bash", false},  // a name list: no alias expansion
      {"Bash", "Bash", true},
      {"bash|Edit", "multi_edit", false},
      {"Read", "list_dir", false},
      {"run_bash|write_file", "write_file", true},
      {"run_.*", "run_bash", true},
      {"regex:^read", "run_bash", false},
      {"regex:^read", "read_file", true},
      {"read_file|glob", "glob", true},
      {"read_file|glob", "glob2", false},
      {"read", "read_file", false},
      {"read.*", "read_file", true},
      {"read.*", "thread_reader", true},  // unanchored search
      {"Write||", "", true},
      {"Write||", "Write", true},
      {"Write||", "write_file", false},
      {"regex:(", "(", false},
      {"(", "(", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hook_matcher_matches(c.matcher, c.subject), c.want) << c.matcher << " on " << c.subject;
  }
}

// Whether an event carries a tool call.
template <typename E, typename = void>
struct CarriesTool : std::false_type {};
// Chosen only when the event type has a `tool_name` member. For other types the decltype is
// ill-formed, which drops this specialization and leaves the false primary template.
template <typename E>
struct CarriesTool<E, std::void_t<decltype(std::declval<E>().tool_name)>> : std::true_type {};

struct Raised {
  std::string_view name;
  bool has_tool;
};

// Expands to one entry per alternative of the event variant, in declaration order. An event added
// to the variant therefore enters the comparison below without an edit here.
template <std::size_t... I>
std::vector<Raised> raised_events(std::index_sequence<I...> /*unused*/) {
  using Variant = HookEvent::variant;
  // The braces expand the pack in index order, so entry i describes alternative i; the test relies
  // on that when it compares by position.
  return {Raised{std::variant_alternative_t<I, Variant>::kName,
                 CarriesTool<std::variant_alternative_t<I, Variant>>::value}...};
}

// The names the settings check knows are the events the agent raises, in their order, and the
// events whose matchers see a tool's name are the ones that carry a tool call.
TEST(HookEventNames, AreTheEventsRaised) {
  const auto names = hook_config::hook_event_names();
  const std::vector<Raised> raised = raised_events(std::make_index_sequence<std::variant_size_v<HookEvent::variant>>());
  // Must stop the test on a mismatch: the loop indexes `names` up to the size of `raised` and
  // would read past its end if `names` were shorter.
  ASSERT_EQ(names.size(), raised.size());
  for (std::size_t i = 0; i < raised.size(); ++i) {
    EXPECT_EQ(names[i], raised[i].name);
    EXPECT_EQ(hook_config::hook_event_has_tool(raised[i].name), raised[i].has_tool) << raised[i].name;
  }
}

// The warning is not limited to the first use of a bad pattern. Two subjects are tried per
// matcher, hence two warnings.
TEST(HookMatcher, InvalidRegexWarnsOnEveryTest) {
  for (const char* matcher : {"regex:(", "("}) {
    const std::string log = logged_during([&] {
      EXPECT_FALSE(hook_matcher_matches(matcher, "x"));
      EXPECT_FALSE(hook_matcher_matches(matcher, "y"));
    });
    EXPECT_EQ(count_of(log, " WARN tevra_core::hooks::runner: invalid regex in hook matcher"), 2u) << log;
    // Both spellings log the same pattern: "regex:(" is reported as "(", without its prefix.
    EXPECT_EQ(count_of(log, "pattern=\"(\""), 2u) << log;
  }
}

// A changed file is matched on its last path component, with both "/" and "\" as separators, so
// "src/" gives an empty string. That differs from nullopt: an empty subject is still put to the
// matcher, while an event with no subject lets its groups apply untested.
TEST(HookSubject, ByEvent) {
  struct Case {
    HookEvent event;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {hook_event::PermissionDenied{"glob", {}, "t", "r"}, "glob"},
      {hook_event::SessionStart{"startup", std::nullopt}, "startup"},
      {hook_event::Notification{"m", std::nullopt, "idle"}, "idle"},
      {hook_event::SubagentStop{true, "id", "p", "worker", std::nullopt, std::nullopt}, "worker"},
      {hook_event::Setup{"init"}, "init"},
      {hook_event::StopFailure{"overloaded", std::nullopt, std::nullopt}, "overloaded"},
      {hook_event::InstructionsLoaded{"f", "m", "startup", std::nullopt}, "startup"},
      {hook_event::ConfigChange{"user", std::nullopt}, "user"},
      {hook_event::FileChanged{"src/app/main.txt", "change"}, "main.txt"},
      {hook_event::FileChanged{"C:\\docs\\notes.txt", "change"}, "notes.txt"},
      {hook_event::FileChanged{"src/", "change"}, ""},
      {hook_event::FileChanged{"plain", "change"}, "plain"},
      {hook_event::Stop{}, std::nullopt},
      {hook_event::CwdChanged{"a", "b"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hook_event_match_subject(c.event), c.want) << hook_event_name(c.event);
}

// The command is a placeholder, because the condition tests evaluate the rule without running the
// handler. With nullopt the handler has no `if` at all.
hook_config::RawHookHandler command_with_if(std::optional<std::string> condition) {
  hook_config::CommandHook h;
  h.command = "true";
  h.if_condition = std::move(condition);
  return h;
}

// Unlike group matchers, `if` rules know tool aliases: "Bash" covers run_bash here, while the
// matcher table refuses that pair. A blank rule counts as no rule, so it passes even for Stop,
// which has no tool call. A rule that does not parse keeps its handler from running.
TEST(HookIfCondition, Table) {
  const hook_event::PreToolUse push{"run_bash", {{"command", "cd repo && git push origin"}}, "t"};
  const hook_event::PreToolUse status{"run_bash", {{"command", "git status"}}, "t"};
  const hook_event::PreToolUse edit{"edit_file", {{"path", "src/a.cc"}}, "t"};
  const hook_event::PreToolUse read{"read_file", {{"path", "src/a.cc"}}, "t"};
  struct Case {
    std::optional<std::string> condition;
    HookEvent event;
    bool want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, hook_event::Stop{}, true},
      {"   ", hook_event::Stop{}, true},
      {"Bash(git push *)", push, true},  // the second simple command matches
      {"Bash(git push *)", status, false},
      {"Write", edit, true},  // the alias covers the writing tools
      {"Write", read, false},
      {"Read(src/**)", read, true},
      {"Bash(ls", push, false},  // does not parse: never runs
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hook_if_condition_matches(command_with_if(c.condition), c.event, "/work"), c.want)
        << c.condition.value_or("<none>") << " / " << hook_event_name(c.event);
  }
}

// A condition on a command sees it wherever bash runs it: inside a line (substitutions at any
// depth, here-documents ...) and under wrappers, paths and quotes.
TEST(HookIfCondition, SeesTheCommandHowEverItIsWritten) {
  const hook_config::RawHookHandler on_rm = command_with_if("Bash(rm*)");
  auto call = [](const std::string& command) {
    return hook_event::PreToolUse{"run_bash", {{"command", command}}, "t"};
  };
  for (const auto& c : permissions::testing::hidden_substitutions("rm v")) {
    EXPECT_TRUE(hook_if_condition_matches(on_rm, call(c.line), "/work")) << c.name << ": " << c.line;
  }
  for (const std::string& line : permissions::testing::rm_spellings()) {
    EXPECT_TRUE(hook_if_condition_matches(on_rm, call(line), "/work")) << line;
  }
  // Here rm is only an argument, a git subcommand or literal text. The quoted 'EOF' delimiter
  // stops expansion, so the here-document body is data for cat, and ${x:-y} substitutes a word
  // without running anything.
  for (const char* line : {"ls ${x:-y}", "echo rm", "git rm --cached x", "cat <<'EOF'\nrm x\nEOF"}) {
    EXPECT_FALSE(hook_if_condition_matches(on_rm, call(line), "/work")) << line;
  }
  // A line that cannot be followed runs shell conditions only.
  EXPECT_TRUE(hook_if_condition_matches(command_with_if("Bash(git push*)"), call("echo 'open"), "/work"));
  EXPECT_FALSE(hook_if_condition_matches(command_with_if("Write"), call("echo 'open"), "/work"));
}

// A program the text cannot name (computed, globbed, an alias, a shell fed on its input ...) may
// be the one a condition names: the handler runs. git's global options and aliases do not hide
// its subcommand.
TEST(HookIfCondition, RunsForProgramsTheTextCannotName) {
  const hook_config::RawHookHandler on_rm = command_with_if("Bash(rm*)");
  const hook_config::RawHookHandler on_push = command_with_if("Bash(git push*)");
  auto call = [](const std::string& command) {
    return hook_event::PreToolUse{"run_bash", {{"command", command}}, "t"};
  };
  for (const std::string& line : permissions::testing::hidden_programs()) {
    EXPECT_TRUE(hook_if_condition_matches(on_rm, call(line), "/work")) << line;
  }
  for (const std::string& line : permissions::testing::git_global_option_spellings("push origin main")) {
    EXPECT_TRUE(hook_if_condition_matches(on_push, call(line), "/work")) << line;
  }
  // The first line defines alias p as push on the command line itself. The second uses a
  // subcommand git does not have, which could be an alias for push, so the condition counts as
  // met.
  for (const char* line : {"git -c alias.p=push p origin", "git p-not-a-command origin"}) {
    EXPECT_TRUE(hook_if_condition_matches(on_push, call(line), "/work")) << line;
  }
  // The limit of the rule above: a known git subcommand other than push, a substitution whose
  // command is readable, and an interpreter given a script file all count as named programs.
  // Without this, conditions would match nearly any line.
  for (const char* line : {"git -C . status", "git --no-pager log", "ls $(pwd)", "python3 x.py", "sh build.sh"}) {
    EXPECT_FALSE(hook_if_condition_matches(on_push, call(line), "/work")) << line;
    EXPECT_FALSE(hook_if_condition_matches(on_rm, call(line), "/work")) << line;
  }
}

// A git command that git's settings (the user's own here) make start a program could be any
// program: a shell condition on another program runs its handler. A file condition does not.
TEST(HookIfCondition, RunsForGitCommandsThatStartAConfiguredProgram) {
  // Git reads the user's settings from .gitconfig under HOME, unless GIT_CONFIG_GLOBAL names
  // another file. Redirecting HOME, clearing that variable and turning off the system settings
  // keep the machine's own git configuration from deciding the result.
  tevra::testing::TempDir root("pavix-hook-git");
  const tevra::testing::ScopedEnv home("HOME", root.path().string());
  const tevra::testing::ScopedEnv global("GIT_CONFIG_GLOBAL", std::nullopt);
  const tevra::testing::ScopedEnv system("GIT_CONFIG_NOSYSTEM", "1");
  const std::filesystem::path repo = root.path() / "repo";
  tevra::testing::make_git_trap(repo, root.path() / "marker", "none");
  auto call = [](const std::string& command) {
    return hook_event::PreToolUse{"run_bash", {{"command", command}}, "t"};
  };
  const hook_config::RawHookHandler on_rm = command_with_if("Bash(rm*)");
  // The baseline: with no program configured, git status is just git and does not meet a condition
  // on rm. The next check repeats the same call, so only the new settings file can account for the
  // change.
  EXPECT_FALSE(hook_if_condition_matches(on_rm, call("git status"), repo.string()));
  // core.fsmonitor names a program git starts to learn which files changed. git status needs that
  // and git log does not, so only the former may run an arbitrary program. The answer flips
  // between two identical calls, so the settings have to be read afresh rather than remembered per
  // repository.
  tevra::testing::write_file(root.path() / ".gitconfig", "[core]\n\tfsmonitor = /bin/true\n");
  EXPECT_TRUE(hook_if_condition_matches(on_rm, call("git status"), repo.string()));
  EXPECT_FALSE(hook_if_condition_matches(on_rm, call("git log --oneline"), repo.string()));
  EXPECT_FALSE(hook_if_condition_matches(command_with_if("Write"), call("git status"), repo.string()));
}

// A rule that does not parse is skipped silently at match time, while a valid rule on an event
// without a tool call is skipped with a warning naming the rule and the event.
TEST(HookIfCondition, Messages) {
  const std::string unparsable = logged_during([] {
    EXPECT_FALSE(
        hook_if_condition_matches(command_with_if("Bash(ls"), hook_event::PreToolUse{"run_bash", {}, "t"}, "/"));
  });
  EXPECT_EQ(unparsable, "");
  const std::string non_tool = logged_during(
      [] { EXPECT_FALSE(hook_if_condition_matches(command_with_if("Bash"), hook_event::Stop{}, "/")); });
  EXPECT_NE(non_tool.find("WARN tevra_core::hooks::runner: hook `if` filter set on a non-tool event (no tool_input); "
                          "skipping handler rule=\"Bash\" event=\"Stop\""),
            std::string::npos)
      << non_tool;
}

// An error passes its own code through, 7 here. A timeout gives -1, which is also the default code
// of an error, so the word is needed to tell the two apart.
TEST(HookOutcomeWords, WordsAndCodes) {
  EXPECT_EQ(hook_outcome_word(outcome::Allow{}), "allow");
  EXPECT_EQ(hook_outcome_exit_code(outcome::Allow{}), 0);
  EXPECT_EQ(hook_outcome_exit_code(outcome::Block{"x"}), 2);
  EXPECT_EQ(hook_outcome_exit_code(outcome::Error{"x", 7}), 7);
  EXPECT_EQ(hook_outcome_word(outcome::Timeout{}), "timeout");
  EXPECT_EQ(hook_outcome_exit_code(outcome::Timeout{}), -1);
}

TEST(HookRunner, SettersCopyWhenShared) {
  auto runner = hook_runner_new(hook_config::HooksConfig{});
  HookRunner* first = runner.get();
  // The move matters: passing a copy would leave two references, and the setter would then return
  // a new object instead of changing this one. `first` is a raw pointer so that it does not count
  // as an owner.
  runner = hook_runner_set_context(std::move(runner), "/managed");
  EXPECT_EQ(runner.get(), first);  // sole owner: changed in place
  std::shared_ptr<const HookRunner> in_flight = runner;
  runner = hook_runner_set_context(std::move(runner), std::nullopt);
  // `in_flight` still owns the first object, so its address cannot have been reused and differing
  // pointers do prove a copy.
  EXPECT_NE(runner.get(), first);
  EXPECT_EQ(in_flight->managed_dir, "/managed");  // the run in progress keeps its state
  EXPECT_FALSE(runner->managed_dir.has_value());
}

HookInvocation invocation(const std::filesystem::path& cwd) {
  return hook_invocation_new(cwd / "s.jsonl", cwd, std::nullopt, false, false, false);
}

// Each marker command creates a file, so a file's presence shows that its handler ran. For
// run_bash, the "Bash" group is not selected, "one" runs, and the second handler blocks by exiting
// with 2. That block ends the whole event, not just its group: "three" is skipped, and so is
// "later-group", although its empty matcher would select the tool.
TEST(HooksRunEvent, GroupsHandlersAndFirstBlock) {
  testing::TempDir dir("pavix-hooks");
  auto marker = [&](const char* name) { return "touch " + (dir / name).string(); };
  hook_config::HooksConfig config;
  config.events["PreToolUse"] = {
      hook_config::HookMatcherGroup{"Bash", {hook_config::CommandHook{marker("wrong-group")}}},
      hook_config::HookMatcherGroup{
          "run_bash",
          {hook_config::CommandHook{marker("one")}, hook_config::CommandHook{"echo no >&2; exit 2"},
           hook_config::CommandHook{marker("three")}}},
      hook_config::HookMatcherGroup{"", {hook_config::CommandHook{marker("later-group")}}},
  };
  config.events["Stop"] = {hook_config::HookMatcherGroup{
      "no_such_tool", {hook_config::CommandHook{marker("stop")}, hook_config::AgentHook{"p"}}}};
  auto runner = hook_runner_new(config);
  const HookInvocation common = invocation(dir.path());
  async::CancelToken cancel;

  auto results = hooks_run_event(runner, common, hook_event::PreToolUse{"run_bash", {{"command", "ls"}}, "t"}, cancel);
  ASSERT_EQ(results.size(), 2u);
  // touch prints nothing, so the allow carries an output with no member set.
  EXPECT_EQ(results[0].outcome, HookOutcome(outcome::Allow{}));
  // The reason is the handler's stderr without the newline echo adds.
  EXPECT_EQ(results[1].outcome, HookOutcome(outcome::Block{"no"}));
  EXPECT_EQ(results[1].handler_command, "echo no >&2; exit 2");
  EXPECT_TRUE(std::filesystem::exists(dir / "one"));
  EXPECT_FALSE(std::filesystem::exists(dir / "three"));
  EXPECT_FALSE(std::filesystem::exists(dir / "wrong-group"));
  EXPECT_FALSE(std::filesystem::exists(dir / "later-group"));

  // No subject: every group applies whatever its matcher; an agent hook is an error, not a block.
  results = hooks_run_event(runner, common, hook_event::Stop{}, cancel);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(dir / "stop"));
  EXPECT_EQ(results[1].handler_command, "agent");
  EXPECT_EQ(results[1].outcome,
            HookOutcome(outcome::Error{"agent hook is defined but not executed in this build (multi-turn sub-agent "
                                       "verification not yet wired); treated as non-blocking",
                                       1}));

  // An event with no configured groups yields an empty list rather than an error.
  EXPECT_TRUE(hooks_run_event(runner, common, hook_event::SessionEnd{"exit"}, cancel).empty());
}

// A runner from hook_runner_new has no MCP client until hook_runner_set_shared supplies one. The
// handler still gets a result, an error naming server and tool, so the caller can see that it did
// not run. Its code is -1, where the agent hook's error above has 1.
TEST(HooksRunEvent, McpToolWithoutManager) {
  hook_config::HooksConfig config;
  config.events["SessionEnd"] = {hook_config::HookMatcherGroup{"", {hook_config::McpToolHook{"files", "audit"}}}};
  auto results = hooks_run_event(hook_runner_new(config), invocation("/tmp"), hook_event::SessionEnd{"exit"},
                                 async::CancelToken());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].handler_command, "mcp_tool:files/audit");
  EXPECT_EQ(results[0].outcome,
            HookOutcome(outcome::Error{"mcp_tool hook: no MCP manager available (server=files, tool=audit)", -1}));
}

}  // namespace
}  // namespace tevra::hooks
