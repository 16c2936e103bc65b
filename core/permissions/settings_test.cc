/*
 * Checks how settings files are found, merged and held back, and how what they say wrongly is
 * reported. The layer tests write files into a temporary home and project, then load them through
 * two entry points: permissions_load_layered_settings, which fails when a layer is broken, and
 * load_layered_settings, which keeps the other layers and lists failures and faults. The merged
 * permissions and failures then go to choose_permission_rule_set, which decides what rules remain.
 * The fault tests feed whole texts to settings_text_faults and compare complete messages in order,
 * then put the hooks read from them through hooks_faults and hook_handler_fault. The last test
 * judges commands against real files on disk.
 */
#include "core/permissions/settings.h"

#include <gtest/gtest.h>

#include "core/permissions/engine.h"
#include "core/permissions/hook_command_files.h"
#include "core/permissions/settings_faults.h"
#include "tests/support/testing/testing.h"

namespace tevra::permissions {
namespace {

using tevra::testing::ScopedEnv;
using tevra::testing::TempDir;
using tevra::testing::write_file;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// The rule is pasted in as it stands, so it must hold no quote or backslash. allow_file("X") gives
// {"permissions":{"allow":["X"]}}.
std::string allow_file(const std::string& rule) { return R"({"permissions":{"allow":[")" + rule + R"("]}})"; }

// Gives each test a home and a project side by side in one temporary folder, so that neither lies
// inside the other. The `.pavix` folders are not made, so a test starts with no layer and adds
// those it needs.
class LayeredSettingsTest : public ::testing::Test {
 protected:
  // TEVRA_HOME is held at no value for the test, because one set in the caller's environment would
  // move the user file away from home_.
  LayeredSettingsTest() : env_("TEVRA_HOME", std::nullopt) {
    home_ = tmp_.path() / "home";
    project_ = tmp_.path() / "proj";
    fs::create_directories(home_);
    fs::create_directories(project_);
  }
  // The three layers in the order they merge: the user's, the project's, then the project's local
  // one.
  fs::path user_file() const { return home_ / ".pavix" / "settings.json"; }
  fs::path project_file() const { return project_ / ".pavix" / "settings.json"; }
  fs::path local_file() const { return project_ / ".pavix" / "settings.local.json"; }

  TempDir tmp_;
  ScopedEnv env_;
  fs::path home_;
  fs::path project_;
};

// A file that is not there is no error: it adds nothing, and with none of the three the defaults
// come back unchanged.
TEST_F(LayeredSettingsTest, NoFilesGiveTheDefaults) {
  auto s = permissions_load_layered_settings(home_, project_);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, settings_json_default());
}

// Lists and single values merge by different rules, and the three files hold a case of each. Lists
// from later layers are appended to earlier ones; a single value is replaced by a later layer that
// really gives one.
TEST_F(LayeredSettingsTest, LayersMergeInOrder) {
  write_file(user_file(), R"({"permissions":{"allow":["A"]},"language":"de",
      "hooks":{"Stop":[{"matcher":"user"}]},"worktree":{"symlink_directories":["nm"]}})");
  write_file(project_file(), R"({"permissions":{"allow":["B"],"deny":["D"]},"hooks":{"Stop":[{"matcher":"project"}]},
      "worktree":{}})");
  write_file(local_file(), R"({"permissions":{"allow":["A"]},"language":null,"unknown":[1,2]})");
  auto s = permissions_load_layered_settings(home_, project_);
  ASSERT_TRUE(s) << s.error().to_string();
  // Nothing is removed as a duplicate: `A` stands in the user's and the local file and appears
  // twice, with the project's `B` between them in layer order.
  EXPECT_EQ(s->permissions.allow, (Strings{"A", "B", "A"}));
  EXPECT_EQ(s->permissions.deny, (Strings{"D"}));
  // The local file says `"language": null`, which counts as not given, so the user's `de` stays.
  // Its unknown key does not stop the load either.
  EXPECT_EQ(s->language, "de");
  // The project's empty `worktree` object does not clear the list the user's file set.
  EXPECT_EQ(s->worktree.symlink_directories, (Strings{"nm"}));
  // Groups under the same event are joined, with the user's first. A replacing merge would leave
  // one.
  ASSERT_EQ(s->hooks.events.at("Stop").size(), 2u);
  EXPECT_EQ(s->hooks.events.at("Stop")[0].matcher, "user");
}

// With home as the project, the user file and the project file are the same path. Because merging
// keeps duplicates, reading it twice would show as `Bash(ls)` twice. Both loaders have to notice
// this.
TEST_F(LayeredSettingsTest, HomeAsTheWorkingFolderLoadsOnce) {
  write_file(user_file(), allow_file("Bash(ls)"));
  auto s = permissions_load_layered_settings(home_, home_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->permissions.allow, (Strings{"Bash(ls)"}));
  EXPECT_EQ(load_layered_settings(home_, home_).merged.permissions.allow, (Strings{"Bash(ls)"}));
}

// With the variable set, the file lies directly in that folder, without `.pavix`. The usual user
// file is written too, with another rule, so reading it instead of the moved one, or as well,
// would show in the list.
TEST_F(LayeredSettingsTest, TevraHomeMovesTheUserFile) {
  ScopedEnv moved("TEVRA_HOME", (tmp_.path() / "th").string());
  write_file(tmp_.path() / "th" / "settings.json", allow_file("X"));
  write_file(user_file(), allow_file("not read"));
  auto s = permissions_load_layered_settings(home_, project_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->permissions.allow, (Strings{"X"}));
}

// The message is compared whole, path and position included, so a change of wording or of how
// columns are counted shows here.
TEST_F(LayeredSettingsTest, ErrorsNameTheFileAndPosition) {
  struct Case {
    std::string text;
    std::string message;  // after "invalid settings.json at <path>: "
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"permissions":null})", "invalid type: null, expected struct PermissionsConfig at line 1 column 19"},
      {R"({"permissions":{"allow":null}})", "invalid type: null, expected a sequence at line 1 column 28"},
      {R"({"worktree":null})", "invalid type: null, expected struct WorktreeConfig at line 1 column 16"},
      {R"({"language":"a","language":"b"})", "duplicate field `language` at line 1 column 26"},
      {"5", "invalid type: integer `5`, expected struct SettingsJson at line 1 column 1"},
      {"{\n  \"hooks\": {\n    \"Stop\": [{\"hooks\": [{\"type\": \"command\"}]}]\n  }\n}",
       "missing field `command` at line 4 column 3"},
  };
  for (const auto& c : cases) {
    write_file(project_file(), c.text);
    auto s = permissions_load_layered_settings(home_, project_);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().kind, SettingsError::Kind::kInvalidData);
    EXPECT_EQ(s.error().to_string(), "invalid settings.json at " + project_file().string() + ": " + c.message)
        << c.text;
  }
  // An empty object is a valid file, while empty text, the first case above, is not. An unknown
  // key loads as well; the fault checks name it instead.
  write_file(project_file(), "{}");
  EXPECT_TRUE(permissions_load_layered_settings(home_, project_));
  write_file(project_file(), R"({"other": 1})");
  EXPECT_TRUE(permissions_load_layered_settings(home_, project_));
  // Array form, by position.
  auto array_form = settings_json_from_str(R"([{}, [["a"]], "en"])");
  ASSERT_TRUE(array_form) << array_form.error().to_string();
  // The array form goes by position: hooks, then permissions with its allow list first, then
  // language. The last section may be left off, as it is here.
  EXPECT_EQ(array_form->permissions.allow, (Strings{"a"}));
  EXPECT_EQ(array_form->language, "en");
}

TEST_F(LayeredSettingsTest, UnreadableLayerIsAnIoError) {
  // The path exists but cannot be read as a file. That must be an error of its own kind: treated
  // like an absent file, the layer's deny rules would be lost without a word.
  fs::create_directories(local_file());  // a folder where the file should be
  auto s = permissions_load_layered_settings(home_, project_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, SettingsError::Kind::kIo);
}

// A broken layer must not take the other layers' deny rules with it.
TEST_F(LayeredSettingsTest, BrokenLayerKeepsOtherDeniesAndDropsAllows) {
  // The user's layer and the local one are valid; the project's, between them, ends after a comma
  // with its object still open. So one good layer comes before the broken one and one after it.
  write_file(user_file(), R"J({"permissions":{"deny":["Bash(rm*)"],"allow":["Bash(*)"]}})J");
  write_file(project_file(), R"J({"permissions":{"allow":["Bash(git*)"]},)J");
  write_file(local_file(), R"J({"permissions":{"ask":["Bash(git push*)"]}})J");
  // The first loader gives no settings at all here. The second returns what the good layers say,
  // plus one failure text, which the rule choice below needs.
  EXPECT_FALSE(permissions_load_layered_settings(home_, project_));
  LayeredSettings layered = load_layered_settings(home_, project_);
  ASSERT_EQ(layered.failures.size(), 1u);
  EXPECT_TRUE(layered.failures[0].starts_with("settings.json load failed: invalid settings.json at "));
  // The failures have to be passed along with the merged rules. A layer that did not load may have
  // held deny rules, so the allow rules of the others, here the wide `Bash(*)`, are dropped
  // instead of applied without them.
  RuleSetChoice choice = choose_permission_rule_set(layered.merged.permissions, layered.failures);
  EXPECT_TRUE(choice.rules.allow.empty());
  EXPECT_TRUE(choice.allow_rules_dropped);
  // One of the 13 is the user's `Bash(rm*)`; the other 12 stand in none of the files written here.
  // The single ask rule comes from the local file, read after the broken one.
  EXPECT_EQ(choice.rules.deny.size(), 13u);
  EXPECT_EQ(choice.rules.ask.size(), 1u);
  nlohmann::json rm = {{"command", "rm -rf build"}};
  // Counting rules does not show that they work, so a real command is judged as well: `rm -rf
  // build` has to meet the deny rule that survived.
  EXPECT_EQ(evaluate_permission_rules(choice.rules, "run_bash", rm, project_.string()), RuleVerdict::kDeny);
}

// The two halves differ because a lost rule has a different effect in each list. Losing an allow
// rule makes the session stricter, so the rest can stand. Losing a deny rule makes it looser, so
// the allow rules go too.
TEST_F(LayeredSettingsTest, MalformedRulesInFiles) {
  // A malformed allow rule keeps the other rules.
  write_file(user_file(), R"J({"permissions":{"allow":["Bash(ls*)","Read()"],"deny":["Bash(rm*)"]}})J");
  write_file(project_file(), R"J({"permissions":{"allow":["Bash(git status*)"]}})J");
  LayeredSettings a = load_layered_settings(home_, project_);
  RuleSetChoice ca = choose_permission_rule_set(a.merged.permissions, a.failures);
  // Of the three allow rules, `Read()` is dropped with one warning, which leaves `Bash(ls*)` and
  // `Bash(git status*)`.
  EXPECT_EQ(ca.rules.allow.size(), 2u);
  EXPECT_EQ(ca.rules.deny.size(), 13u);
  EXPECT_EQ(ca.warnings.size(), 1u);
  // A malformed deny rule keeps the other denies and drops the allows.
  write_file(project_file(), R"J({"permissions":{"deny":["Bash()"]}})J");
  // The project file now holds just the malformed deny, while the user's file is unchanged and
  // still has the malformed `Read()`. That the first warning is about `Bash()` therefore also
  // fixes the order: the deny rule is reported ahead of the allow rule.
  LayeredSettings d = load_layered_settings(home_, project_);
  RuleSetChoice cd = choose_permission_rule_set(d.merged.permissions, d.failures);
  EXPECT_TRUE(cd.rules.allow.empty());
  // The same 13 as before: the malformed `Bash()` adds nothing and takes none of the others away.
  EXPECT_EQ(cd.rules.deny.size(), 13u);
  EXPECT_EQ(
      cd.warnings.front(),
      "invalid permission rule in settings.json: invalid permission rule 'Bash()': empty pattern inside parentheses");
}

// A folder the user did not trust keeps the project's narrowing entries and loses what widens.
TEST_F(LayeredSettingsTest, WithheldProjectGrantsKeepOnlyWhatNarrows) {
  write_file(user_file(), R"J({"permissions":{"allow":["Read(u)"],"additional_directories":["/u"]},
      "hooks":{"Stop":[{"hooks":[{"type":"command","command":"user"}]}]}})J");
  write_file(project_file(), R"J({"permissions":{"allow":["Bash(*)"],"deny":["Bash(rm*)"],"ask":["Bash(git*)"],
      "additional_directories":["/"]},"language":"fr",
      "hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"evil"}]}]}})J");
  write_file(local_file(), R"J({"permissions":{"allow":["Write(*)"],"deny":["Read(.env)"]},
      "hooks":{"Stop":[{"hooks":[{"type":"command","command":"local"}]}]}})J");
  // Both loaders get the same files and must agree, because a grant held back by one and let
  // through by the other would depend on the caller's route.
  for (bool layered : {false, true}) {
    SCOPED_TRACE(layered ? "load_layered_settings" : "permissions_load_layered_settings");
    SettingsJson s = layered ? load_layered_settings(home_, project_, ProjectGrants::kWithhold).merged
                             : *permissions_load_layered_settings(home_, project_, ProjectGrants::kWithhold);
    // Allow rules and additional directories widen what a session may do, so just the user's own
    // stay.
    EXPECT_EQ(s.permissions.allow, (Strings{"Read(u)"}));
    EXPECT_EQ(s.permissions.additional_directories, (Strings{"/u"}));
    // Deny and ask rules from the project and the local file are kept, since they can only narrow.
    EXPECT_EQ(s.permissions.deny, (Strings{"Bash(rm*)", "Read(.env)"}));
    EXPECT_EQ(s.permissions.ask, (Strings{"Bash(git*)"}));
    // The language grants nothing, so the project's value is taken even when its grants are
    // withheld.
    EXPECT_EQ(s.language, "fr");
    // The project's SessionStart is gone as a key, not left behind as an empty list, and Stop
    // keeps the user's group alone.
    ASSERT_EQ(s.hooks.events.size(), 1u);
    ASSERT_EQ(s.hooks.events.at("Stop").size(), 1u);
    EXPECT_FALSE(s.hooks.events.at("Stop")[0].from_project);

    // The same files without withholding, as a control: the entries absent above are present here,
    // so their absence comes from kWithhold and not from files that were not read.
    SettingsJson all = layered ? load_layered_settings(home_, project_).merged
                               : *permissions_load_layered_settings(home_, project_);
    // Layer order again: user, project, local.
    EXPECT_EQ(all.permissions.allow, (Strings{"Read(u)", "Bash(*)", "Write(*)"}));
    ASSERT_EQ(all.hooks.events.at("Stop").size(), 2u);
    EXPECT_FALSE(all.hooks.events.at("Stop")[0].from_project) << "the user's own group";
    EXPECT_TRUE(all.hooks.events.at("Stop")[1].from_project) << "the local file is the project's too";
    EXPECT_TRUE(all.hooks.events.at("SessionStart")[0].from_project);
  }
}

// Run in the home folder, the project's .pavix folder is the user's: nothing is held back.
TEST_F(LayeredSettingsTest, TheHomeFolderIsTheUsersOwn) {
  // This is the local file's path as seen from a project that lies at home. In another folder,
  // kWithhold would drop both its allow rule and its hook.
  write_file(home_ / ".pavix" / "settings.local.json", R"J({"permissions":{"allow":["Bash(ls)"]},
      "hooks":{"Stop":[{"hooks":[{"type":"command","command":"mine"}]}]}})J");
  // The answer depends on the two folders being the same, not on which files exist.
  EXPECT_TRUE(project_settings_are_users(home_, home_));
  EXPECT_FALSE(project_settings_are_users(home_, project_));
  SettingsJson s = load_layered_settings(home_, home_, ProjectGrants::kWithhold).merged;
  EXPECT_EQ(s.permissions.allow, (Strings{"Bash(ls)"}));
  ASSERT_EQ(s.hooks.events.at("Stop").size(), 1u);
  // The group is not marked as the project's either, although it comes from a settings.local.json.
  EXPECT_FALSE(s.hooks.events.at("Stop")[0].from_project);
}

TEST_F(LayeredSettingsTest, AdditionalDirectories) {
  fs::create_directories(project_ / "shared");
  fs::create_directories(tmp_.path() / "abs");
  // One entry for each outcome: relative to the project, absolute, not on disk, and a second
  // spelling of the first. Four entries give two directories and one warning, because the second
  // spelling resolves to the same folder and is dropped quietly.
  Strings entries{"shared", (tmp_.path() / "abs").string(), "missing", "shared/../shared"};
  ResolvedDirectories r = resolve_additional_directories(entries, project_);
  ASSERT_EQ(r.directories.size(), 2u);
  // Compared in canonical form because the temporary folder may itself be reached through a
  // symbolic link.
  EXPECT_EQ(r.directories[0], fs::canonical(project_ / "shared"));
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_TRUE(r.warnings[0].starts_with("skipping additional_directories entry missing: ")) << r.warnings[0];
}

}  // namespace
}  // namespace tevra::permissions

namespace tevra::permissions {
namespace {

TEST(SettingsOption, InlineOrFile) {
  tevra::testing::TempDir tmp;
  // The option takes either JSON or a path. The blanks before the brace check that the choice
  // between them looks past leading white space.
  auto inline_json = settings_from_option(R"J(  {"permissions":{"deny":["Bash(rm*)"]}}  )J");
  ASSERT_TRUE(inline_json);
  EXPECT_EQ(inline_json->permissions.deny, (std::vector<std::string>{"Bash(rm*)"}));
  // A lone brace is taken as JSON that breaks off and not as a file name, so the user gets the
  // parse error with its position.
  auto bad = settings_from_option("{");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "--settings: invalid --settings JSON: EOF while parsing an object at line 1 column 1");
  auto file = tmp.path() / "s.json";
  tevra::testing::write_file(file, R"({"language":"fr"})");
  auto from_file = settings_from_option(file.string());
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->language, "fr");
  // Text that does not look like JSON is a path. The comparison stops after the path, because the
  // reason that follows comes from the system and its wording varies.
  auto missing = settings_from_option((tmp.path() / "nope.json").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("--settings: --settings file " + (tmp.path() / "nope.json").string() + ": "))
      << missing.error();
}

}  // namespace
}  // namespace tevra::permissions

namespace tevra::permissions {
namespace {

// Drops the kind and keeps text and order, so the tables below can list plain strings.
// FaultsOfEachLayer checks kinds.
std::vector<std::string> texts_of(const std::vector<SettingsFault>& faults) {
  std::vector<std::string> out;
  for (const SettingsFault& f : faults) out.push_back(f.text);
  return out;
}

// Passes no context, so MCP servers count as unknown and anything about them is judged by its form
// alone.
std::vector<std::string> fault_texts(std::string_view text, FaultScope scope = FaultScope::kWhole) {
  return texts_of(settings_text_faults(text, scope));
}

// A rule, a hook condition or a key that the reading would drop or skip is named with its line;
// a file that does not read has no faults of this kind (its load fails instead).
TEST(SettingsFaults, RulesConditionsAndKeysThatCannotTakeEffect) {
  // The whole list of faults is compared, so one too many, one too few or a changed order fails
  // the case.
  struct Case {
    std::string text;
    std::vector<std::string> faults;
  };
  const Case cases[] = {
      {R"J({"permissions": {"deny": ["Bash(rm*"]}})J",
       {"line 1, in `permissions.deny`: invalid permission rule 'Bash(rm*': unmatched parenthesis: missing closing "
        "')'"}},
      {"{\n \"permissions\": {\n  \"ask\": [\"Bash(\",\n  \"\"]}}",
       {"line 3, in `permissions.ask`: invalid permission rule 'Bash(': unmatched parenthesis: missing closing ')'",
        "line 4, in `permissions.ask`: invalid permission rule '': empty rule"}},
      {R"J({"permissions": {"allow": ["Read()", "(ls)"]}})J",
       {"line 1, in `permissions.allow`: invalid permission rule 'Read()': empty pattern inside parentheses",
        "line 1, in `permissions.allow`: invalid permission rule '(ls)': empty tool name before '('"}},
      {"{\"permissions\": {\n\"denyy\": [\"Bash(rm*)\"]}}",
       {"line 2: unknown key `denyy` in `permissions` (did you mean `deny`?)"}},
      {"{\n\"permisions\": {}, \"color\": 1}",
       {"line 2: unknown key `permisions` at the top level (did you mean `permissions`?)",
        "line 2: unknown key `color` at the top level"}},
      {R"J({"worktree": {"symlink_dirs": []}})J", {"line 1: unknown key `symlink_dirs` in `worktree`"}},
      {"{\"hooks\": {\"PreToolUse\": [{\"hooks\": [\n{\"type\": \"command\", \"command\": \"true\", \"if\": \"Bash(rm*\"}]}]}}",
       {"line 2, in `hooks.PreToolUse[0].hooks[0].if`: invalid permission rule 'Bash(rm*': unmatched parenthesis: "
        "missing closing ')'"}},
      // The array forms, by position.
      {R"J([{"PostToolUse": [["run_bash", [["command", "true", null, null, null, "Write("]]]]}, [[], [], ["Bash("]]])J",
       {"line 1, in `hooks.PostToolUse[0].hooks[0].if`: invalid permission rule 'Write(': unmatched parenthesis: "
        "missing closing ')'",
        "line 1, in `permissions.deny`: invalid permission rule 'Bash(': unmatched parenthesis: missing closing ')'"}},
      {R"J({"hooks": {"PreToolUse": [{"hooks": [["http", "http://x", null, null, null, null, "Bash("]]}]}})J",
       {"line 1, in `hooks.PreToolUse[0].hooks[0].if`: invalid permission rule 'Bash(': unmatched parenthesis: "
        "missing closing ')'"}},
      // Rules and hooks that read but cannot take effect as plainly meant.
      {"{\"permissions\": {\"allow\": [\n\"Bash( ls )\", \"Bash (ls)\", \"BASH(ls)\", \"ls)\", \"Bash(a)b)\"]}}",
       {"line 2, in `permissions.allow`: the rule 'Bash( ls )' has a blank at the start of its pattern, which no "
        "command or path it is matched against has (did you mean `Bash(ls)`?)",
        "line 2, in `permissions.allow`: the rule 'Bash (ls)' names no tool: `Bash ` (did you mean `Bash(ls)`?)",
        "line 2, in `permissions.allow`: the rule 'BASH(ls)' names no tool: `BASH` (did you mean `Bash(ls)`?)",
        "line 2, in `permissions.allow`: the rule 'ls)' names no tool: `ls)`",
        "line 2, in `permissions.allow`: the rule 'Bash(a)b)' has a `)` in its pattern that closes nothing"}},
      {R"J({"permissions": {"deny": ["Bash(rm\u0000*)"]}})J",
       {"line 1, in `permissions.deny`: the rule 'Bash(rm\\u0000*)' holds the control character U+0000 (did you "
        "mean `Bash(rm*)`?)"}},
      {"{\"hooks\": {\n\"pretooluse\": [{\"matchr\": \"x\", \"hooks\": [{\"type\": \"command\", \"command\": \"\",\n"
       "\"iff\": \"Bash(rm*)\", \"if\": \"Shell(rm*)\"}]}],\n\"PreToolUse\": [[\"Run_Bash\", [[\"command\", \" \"]]]]}}",
       {"line 2, in `hooks`: `pretooluse` is not a hook event, so its hooks never run (did you mean `PreToolUse`?)",
        "line 2: unknown key `matchr` in `hooks.pretooluse[0]` (did you mean `matcher`?)",
        "line 2, in `hooks.pretooluse[0].hooks[0].command`: the command is empty, so the hook runs nothing",
        "line 3, in `hooks.pretooluse[0].hooks[0].if`: the rule 'Shell(rm*)' names no tool: `Shell` (did you mean "
        "`Bash(rm*)`?)",
        "line 4, in `hooks.PreToolUse[0].matcher`: the matcher `Run_Bash` names no tool: `Run_Bash` (did you mean "
        "`run_bash`?)",
        "line 4, in `hooks.PreToolUse[0].hooks[0].command`: the command is empty, so the hook runs nothing"}},
      // Spellings other programs take, which select nothing here: a prefix form, "Edit", a path
      // from "./", a family's name as a matcher.
      {"{\"permissions\": {\"deny\": [\n\"Bash(rm:*)\", \"Edit(vk)\", \"Read(./secrets/**)\"]},\n"
       "\"hooks\": {\"PreToolUse\": [{\"matcher\": \"Bash|Edit\", \"hooks\": [\n"
       "{\"type\": \"command\", \"command\": \"true\", \"if\": \"Bash(git push:*)\"}]}]}}",
       {"line 2, in `permissions.deny`: the rule 'Bash(rm:*)' ends in `:*`, which is no prefix form here: the "
        "pattern covers only commands that begin with `rm:` (did you mean `Bash(rm*)`?)",
        "line 2, in `permissions.deny`: the rule 'Edit(vk)' names no tool: `Edit` (did you mean `Write(vk)`?)",
        "line 2, in `permissions.deny`: the rule 'Read(./secrets/**)' has a pattern that begins with `./`, which no "
        "path it is matched against does: paths are matched as written from the working folder, without `./` (did "
        "you mean `Read(secrets/**)`?)",
        "line 3, in `hooks.PreToolUse[0].matcher`: the matcher `Bash|Edit` names no tool: `Bash`, `Edit`; a matcher "
        "takes each tool's own name, not a family's (did you mean "
        "`run_bash|write_file|edit_file|multi_edit|patch_file`?)",
        "line 4, in `hooks.PreToolUse[0].hooks[0].if`: the rule 'Bash(git push:*)' ends in `:*`, which is no prefix "
        "form here: the pattern covers only commands that begin with `git push:` (did you mean `Bash(git push*)`?)"}},
      // Structures that cannot take effect: an event given twice, a group's hooks under another
      // name, a time limit of zero, members another kind reads, a condition on an event without a
      // tool call or about a tool the matcher never lets through, a matcher of an event without a
      // subject or one that selects no source, a hook whose script cannot be placed.
      {"{\"hooks\": {\n\"Stop\": [],\n\"Stop\": []}}",
       {"line 2, in `hooks`: `Stop` is given again on line 3, which replaces this one: its hooks never run"}},
      {"{\"hooks\": {\"PreToolUse\": [{\"matcher\": \"run_bash\",\n\"handlers\": []}]}}",
       {"line 2: unknown key `handlers` in `hooks.PreToolUse[0]`: the group has no `hooks`, so it runs nothing (did "
        "you mean `hooks`?)"}},
      {"{\"hooks\": {\"PreToolUse\": [{\"hooks\": [\n{\"type\": \"command\", \"command\": \"true\", \"timeout\": 0},\n"
       "[\"command\", \"true\", null, 0]]}]}}",
       {"line 2, in `hooks.PreToolUse[0].hooks[0]`: a time limit of 0 cuts the hook off at once, and the call goes on "
        "as if the hook had said nothing",
        "line 3, in `hooks.PreToolUse[0].hooks[1]`: a time limit of 0 cuts the hook off at once, and the call goes on "
        "as if the hook had said nothing"}},
      {"{\"hooks\": {\"PreToolUse\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"true\",\n\"url\": \"u\",\n"
       "\"timeouts\": 5}]}]}}",
       {"line 2: unknown key `url` in `hooks.PreToolUse[0].hooks[0]`: a command hook does not read it",
        "line 3: unknown key `timeouts` in `hooks.PreToolUse[0].hooks[0]` (did you mean `timeout`?)"}},
      {"{\"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"true\",\n\"if\": \"Bash(rm*)\"}]}],\n"
       "\"PreToolUse\": [{\"matcher\": \"write_file\", \"hooks\": [{\"type\": \"command\", \"command\": \"true\",\n"
       "\"if\": \"Bash(rm*)\"}]}]}}",
       {"line 2, in `hooks.Stop[0].hooks[0].if`: the condition 'Bash(rm*)' Stop carries no tool call, so a hook "
        "with an `if` never runs there (leave `if` out)",
        "line 4, in `hooks.PreToolUse[0].hooks[0].if`: the condition 'Bash(rm*)' is about `run_bash`, which the "
        "group's matcher `write_file` never lets through, so the hook never runs"}},
      {"{\"hooks\": {\"Stop\": [{\"matcher\": \"run_bash\", \"hooks\": []}],\n"
       "\"SessionStart\": [{\"matcher\": \"clear\", \"hooks\": []}]}}",
       {"line 1, in `hooks.Stop[0].matcher`: the matcher `run_bash` is never tested: Stop carries nothing a matcher "
        "selects, so the group runs at every one (did you mean `*`?)",
        "line 2, in `hooks.SessionStart[0].matcher`: the matcher `clear` selects no SessionStart: its `source` is "
        "one of `startup`, `resume`"}},
      {"{\"hooks\": {\"PreToolUse\": [{\"hooks\": [{\"type\": \"command\",\n\"command\": \"sh $(cat f)/x.sh\"}]}]}}",
       {"line 2, in `hooks.PreToolUse[0].hooks[0].command`: the command may run or read as a program `$(cat "
        "f)/x.sh`, which cannot be told before the hook runs, so pavix cannot keep what runs as you wrote it: spell "
        "the script's path out"}},
      // Files that do not read.
      {R"J({"permissions": {"deny": ["Bash(rm*"]},})J", {}},
      {R"J({"permissions": {"deny": "Bash(rm*"}})J", {}},
  };
  // The last two cases expect an empty list: a text that does not parse, or has a wrong type in
  // it, is reported by its failed load and would otherwise be reported twice.
  for (const Case& c : cases) {
    EXPECT_EQ(fault_texts(c.text), c.faults) << c.text;
  }
  // A withheld project layer brings no allow rules and no hooks: only what narrows counts.
  EXPECT_EQ(fault_texts(R"J({"permissions": {"allow": ["Bash("], "deny": ["Bash("], "x": 1},
                             "hooks": {"Stop": [{"hooks": [{"type": "command", "command": "x", "if": "Bash("}]}]}})J",
                        FaultScope::kNarrowingOnly),
            (Strings{"line 1, in `permissions.deny`: invalid permission rule 'Bash(': unmatched parenthesis: missing "
                     "closing ')'",
                     "line 1: unknown key `x` in `permissions`"}));
}

// What users have today reads without a word: every rule form users write, every key the
// settings and hook formats name (array forms too), and what the hook format skips on purpose
// (members of groups and handlers near none they lack, conditions on events without a tool call,
// blank conditions, matchers of events without a tool).
TEST(SettingsFaults, EverythingThatReadsIsSilent) {
  // Several entries here would be faults elsewhere. `Run_Bash` passes as a Notification matcher
  // because that event has no tool, yet is named under PreToolUse. The `audit` server passes
  // because no servers are known to this call. A handler's type may be a number, and 0 is the
  // command kind. `Bash(echo (a))` has balanced parentheses, and a directory that does not exist
  // is left to resolve_additional_directories.
  const std::string everyday = R"J({
    "$schema": "https://example.invalid/settings.schema.json",
    "permissions": {
      "allow": ["Bash", "bash", "run_bash", "Read", "Write(src/**)", "Write(docs/**)", "Bash(git push*)",
                "Bash(echo (a))", "mcp__files", "mcp__files__*", "mcp__files__read(*x*)", "Bash(npm test)",
                "WebFetch(domain:example.com)", "  Read  ", "Read(**/secret.txt)", "Bash(git status*)"],
      "ask": ["Bash(npm publish*)", "Bash(git push*)"],
      "deny": ["Write(.env)", "Bash(rm*)", "Read(secrets/**)", "Read(../shared/**)"],
      "additional_directories": ["../shared", "/nonexistent"]
    },
    "language": "en",
    "worktree": {"symlink_directories": ["node_modules"]},
    "hooks": {
      "PreToolUse": [{"matcher": "run_bash", "note": "a comment", "hooks": [
        {"type": "command", "command": "exit 0", "cwd": null, "timeout": 10, "if": "Bash(git push*)"},
        {"type": "mcp_tool", "server": "audit", "tool": "record_call", "note": "skipped"},
        {"type": "http", "url": "http://x", "headers": {"a": "b"}, "allowedEnvVars": ["A"], "if": "   "},
        {"type": 0, "command": "true x", "description": "a comment", "if": null},
        ["command", "echo hi", null, 1000]]}],
      "PostToolUse": [{"matcher": "run_bash|write_file", "hooks": []}, {"matcher": "mcp__server__tool", "hooks": []},
                      {"matcher": "regex:^read", "hooks": []}, ["*", []]],
      "Stop": [{"hooks": [{"type": "prompt", "prompt": "done? $ARGUMENTS", "timeout_ms": 20000, "if": "   "}]}],
      "Notification": [{"matcher": "idle|Run_Bash", "hooks": [{"type": "prompt", "prompt": "p", "comment": "c"}]}],
      "SessionStart": [{"matcher": "startup", "hooks": []}, {"matcher": "regex:^res", "hooks": []}],
      "FileChanged": [{"matcher": "\\.lock$", "hooks": []}],
      "SubagentStop": []
    }
  })J";
  // This check has to come first. Text that does not read has no faults either, so a typing slip
  // in the sample would let the next line pass for the wrong reason.
  ASSERT_TRUE(settings_json_from_str(everyday)) << settings_json_from_str(everyday).error().to_string();
  EXPECT_EQ(fault_texts(everyday), Strings{});
  // The full array form, with the sections in order: hooks, permissions, language, worktree.
  EXPECT_EQ(fault_texts(R"J([{}, [["Bash(ls)"], [], ["Bash(rm*)"], ["/x"]], "en", [["a"]]])J"), Strings{});
  EXPECT_EQ(fault_texts("{}"), Strings{});
  EXPECT_EQ(fault_texts("[]"), Strings{});
}

// A handler that cannot run as written is named where it stands, in both forms: a kind pavix does
// not run, a folder to start in that is none, an address no hook can post to, a condition that is a
// rule around a rule; and, where the session's MCP servers are known, an `mcp_tool` hook whose
// server is not configured, does not start or does not offer its tool, and rules about MCP tools
// that no tool can meet. Handlers that can run, and rules in the forms the README gives, are silent.
TEST(SettingsFaults, HooksThatCannotRunAndMcpRulesOutsideTheirFormsAreNamed) {
  tevra::testing::TempDir dir("pavix-hook-faults");
  const std::string file = (dir.path() / "a-file").string();
  tevra::testing::write_file(file, "x\n");
  // Four servers stand for what can be known of one. `srv` starts and has a current tool list.
  // `cached` has a list from an earlier time, so its message says when the tools were listed.
  // `off` does not start and carries the reason that the message repeats. `lazy` is left at its
  // defaults, and any tool name on it is accepted.
  FaultContext known;
  known.mcp.emplace();
  known.mcp->servers["srv"] = McpServersKnown::Server{true, "", std::vector<std::string>{"danger", "audit"}, true};
  known.mcp->servers["cached"] = McpServersKnown::Server{true, "", std::vector<std::string>{"ok"}, false};
  known.mcp->servers["off"] = McpServersKnown::Server{false, "it is disabled", std::nullopt, false};
  known.mcp->servers["lazy"] = McpServersKnown::Server{};
  const auto hook = [](const std::string& handler, const std::string& condition_matcher = "run_bash") {
    return "{\"hooks\": {\"PreToolUse\": [{\"matcher\": \"" + condition_matcher + "\", \"hooks\": [\n" + handler +
           "]}]}}";
  };
  // The rule goes into the JSON text without escaping, so a case whose rule contains quotes has to
  // bring their backslashes itself.
  const auto deny = [](const std::string& rule) { return "{\"permissions\": {\"deny\": [\n\"" + rule + "\"]}}"; };
  // Left without its closing backtick, so that a case can go on with a member such as `.cwd` or
  // `.if`, or close it to mean the whole handler.
  const std::string at = "line 2, in `hooks.PreToolUse[0].hooks[0]";
  const std::string in_deny = "line 2, in `permissions.deny`: the rule '";
  struct Case {
    std::string text;
    std::vector<std::string> faults;
    // False runs the case with an empty context. The pair at the end shows the difference:
    // `mcp__Srv__danger` is named when the servers are known and silent when they are not.
    bool with_servers = true;
  };
  // Hooks and rules about unknown servers are treated differently in these cases. An `mcp_tool`
  // hook on `nowhere` is named, since it has to call that server. A rule on
  // `mcp__github__create_issue` is silent, as nothing among the known servers resembles `github`.
  // `mcp__srv_danger` is named because it reads as a server `srv_danger` without a tool, and
  // joining with `__` gives a tool that `srv` does offer.
  const std::vector<Case> cases = {
      {hook(R"J({"type": "agent", "prompt": "is it safe?"})J"),
       {at + "`: pavix does not run hooks of kind `agent`: such a hook is kept and never runs (a `prompt` hook asks "
             "a model)"}},
      {hook(R"J(["agent", "p", null, 5000, null, "Bash(rm*)"])J"),
       {at + "`: pavix does not run hooks of kind `agent`: such a hook is kept and never runs (a `prompt` hook asks "
             "a model)"},
       false},
      {hook(R"J({"type": 4, "prompt": "p"})J"),
       {at + "`: pavix does not run hooks of kind `agent`: such a hook is "
             "kept and never runs (a `prompt` hook asks a model)"}},
      {hook(R"J({"type": "command", "command": "exit 2", "cwd": "/no/such/folder"})J"),
       {at + ".cwd`: the folder `/no/such/folder` it runs in does not exist, so the hook never starts"}},
      {hook(R"J(["command", "exit 2", ")J" + file + R"J("])J"),
       {at + ".cwd`: `" + file + "`, the folder it runs in, is no folder, so the hook never starts"}},
      {hook(R"J({"type": "command", "command": "exit 2", "cwd": "~/x"})J"),
       {at + ".cwd`: the folder `~/x` it runs in does not exist, so the hook never starts"}},
      {hook(R"J({"type": "http", "url": "ftp://example.com/hook"})J"),
       {at + ".url`: the address `ftp://example.com/hook` is no http or https URL, so the hook never runs"}},
      {hook(R"J({"type": "http", "url": "localhost:8080/hook"})J"),
       {at + ".url`: the address `localhost:8080/hook` is no http or https URL, so the hook never runs"}},
      {hook(R"J({"type": "command", "command": "exit 2", "if": "Bash(Bash(rm*))"})J"),
       {at + ".if`: the rule 'Bash(Bash(rm*))' has a whole rule, `Bash(rm*)`, for its pattern, which no command, "
             "path or input it is matched against is (did you mean `Bash(rm*)`?)"}},
      {hook(R"J({"type": "command", "command": "exit 2", "if": "run_bash(Bash(rm -rf*))"})J"),
       {at + ".if`: the rule 'run_bash(Bash(rm -rf*))' has a whole rule, `Bash(rm -rf*)`, for its pattern, which no "
             "command, path or input it is matched against is (did you mean `Bash(rm -rf*)`?)"}},
      // MCP tool hooks, judged by the servers the session starts with.
      {hook(R"J({"type": "mcp_tool", "server": "Srv", "tool": "audit"})J"),
       {at + ".server`: the MCP server `Srv` is not configured, so the hook never runs (did you mean `srv`?)"}},
      {hook(R"J({"type": "mcp_tool", "server": "nowhere", "tool": "audit"})J"),
       {at + ".server`: the MCP server `nowhere` is not configured, so the hook never runs"}},
      {hook(R"J({"type": "mcp_tool", "server": "off", "tool": "audit"})J"),
       {at + ".server`: the MCP server `off` does not start (it is disabled), so the hook never runs"}},
      {hook(R"J({"type": "mcp_tool", "server": "srv", "tool": "Audit"})J"),
       {at + ".tool`: the MCP server `srv` offers no tool `Audit`, so the hook never runs (did you mean `audit`?)"}},
      {hook(R"J(["mcp_tool", "cached", "gone"])J"),
       {at + ".tool`: the MCP server `cached` offers no tool `gone` (so it listed its tools when last asked; `pavix "
             "mcp get cached` asks again), so the hook never runs"}},
      {hook(R"J({"type": "mcp_tool", "server": "nowhere", "tool": "audit"})J"), {}, false},
      {hook(R"J({"type": "mcp_tool", "server": "srv", "tool": "audit"})J"), {}},
      {hook(R"J({"type": "mcp_tool", "server": "lazy", "tool": "anything"})J"), {}},
      // Rules about MCP tools outside the forms a rule takes.
      {deny("mcp__srv__.*"),
       {in_deny + "mcp__srv__.*' names no tool: `.*` holds `*`, which no tool's name does; a rule's tool part is no "
                  "pattern: it names one tool (`mcp__srv__<tool>`) or every tool of the server (`mcp__srv`) (did you "
                  "mean `mcp__srv`?)"},
       false},
      {deny("mcp__srv__dang*"),
       {in_deny + "mcp__srv__dang*' names no tool: `dang*` holds `*`, which no tool's name does; a rule's tool part "
                  "is no pattern: it names one tool (`mcp__srv__<tool>`) or every tool of the server (`mcp__srv`)"}},
      {deny("mcp__srv__"),
       {in_deny + "mcp__srv__' names no tool of the MCP server `srv`: its name ends in `__` (a rule over every tool "
                  "of the server is `mcp__srv`) (did you mean `mcp__srv`?)"},
       false},
      {deny("mcp__s?v__danger"),
       {in_deny + "mcp__s?v__danger' names no MCP server: `s?v`, since a server's name holds only letters, digits, "
                  "`_` and `-`"}},
      {deny("mcp__srv({\\\"a\\\":1})"),
       {in_deny + "mcp__srv({\"a\":1})' takes every tool of the MCP server `srv` only without a pattern: with one "
                  "it is matched against a tool named `mcp__srv`, which no tool is"}},
      {deny("mcp__Srv__danger"),
       {in_deny + "mcp__Srv__danger' names the MCP server `Srv`, which is not configured: a server's name is "
                  "matched exactly, case included (did you mean `mcp__srv__danger`?)"}},
      {deny("mcp__srv_danger"),
       {in_deny + "mcp__srv_danger' names the MCP server `srv_danger`, which is not configured: a server and its "
                  "tool are joined by `__`, as in `mcp__srv__danger` (did you mean `mcp__srv__danger`?)"}},
      {deny("mcp__srv__Danger"),
       {in_deny + "mcp__srv__Danger' names the tool `Danger`, which the MCP server `srv` does not offer: a tool's "
                  "name is matched exactly, case included (did you mean `mcp__srv__danger`?)"}},
      {deny("mcp_srv__danger"),
       {in_deny + "mcp_srv__danger' names no tool: `mcp_srv__danger` (did you mean `mcp__srv__danger`?)"}},
      {hook(R"J({"type": "command", "command": "exit 2", "if": "mcp__SRV__danger"})J", "mcp__srv__.*"),
       {at + ".if`: the rule 'mcp__SRV__danger' names the MCP server `SRV`, which is not configured: a server's name "
             "is matched exactly, case included (did you mean `mcp__srv__danger`?)"}},
      // A matcher naming a server of the session's in another case.
      {hook(R"J({"type": "command", "command": "exit 2"})J", "mcp__SRV__.*"),
       {"line 1, in `hooks.PreToolUse[0].matcher`: the matcher `mcp__SRV__.*` names the MCP server `SRV`, which is "
        "not configured: a server's name is matched exactly, case included (did you mean `mcp__srv__.*`?)"}},
      {hook(R"J({"type": "command", "command": "exit 2"})J", "regex:^mcp__Srv__danger$|run_bash"),
       {"line 1, in `hooks.PreToolUse[0].matcher`: the matcher `regex:^mcp__Srv__danger$|run_bash` names the MCP "
        "server `Srv`, which is not configured: a server's name is matched exactly, case included (did you mean "
        "`regex:^mcp__srv__danger$|run_bash`?)"}},
      {hook(R"J({"type": "command", "command": "exit 2"})J", "mcp__srv__.*"), {}},
      {hook(R"J({"type": "command", "command": "exit 2"})J", "mcp__github__.*|mcp__cached__ok"), {}},
      // The forms the README gives, and servers that are none of the session's.
      {deny("mcp__srv"), {}},
      {deny("mcp__srv__*"), {}},
      {deny("mcp__srv__danger"), {}},
      {deny("mcp__srv__danger({\\\"path\\\":*})"), {}},
      {deny("mcp__github__create_issue"), {}},
      {deny("mcp__Srv__danger"), {}, false},
      {deny("mcp__srv_danger"), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Without this, a case that does not read would pass as free of faults, and the uses of `read`
    // below would have no value to work on.
    ASSERT_TRUE(settings_json_from_str(c.text)) << settings_json_from_str(c.text).error().to_string();
    EXPECT_EQ(texts_of(settings_text_faults(c.text, FaultScope::kWhole, c.with_servers ? known : FaultContext{})),
              c.faults);
    // The same handler read, as a plugin's hooks and the listing take it.
    auto read = settings_json_from_str(c.text);
    // The subscript adds an empty list when the event is not there. A case made by deny() has no
    // hooks, so it ends at the next line, and indexing groups[0] below is sound.
    const auto& groups = read->hooks.events["PreToolUse"];
    if (groups.empty()) continue;
    const FaultContext& context = c.with_servers ? known : FaultContext{};
    const auto fault = hook_handler_fault("PreToolUse", groups[0].matcher, groups[0].hooks[0], context);
    // Tells a fault of the handler from one of its group by the place in the message:
    // `hooks.PreToolUse[0].hooks[0].cwd` contains `.hooks[0]`, while `hooks.PreToolUse[0].matcher`
    // does not. hook_handler_fault must report the first kind and stay silent about the second.
    const bool of_handler = !c.faults.empty() && c.faults[0].find(".hooks[0]") != std::string::npos;
    EXPECT_EQ(fault.has_value(), of_handler);
    // The same hooks without their text must give the same number of faults, though without line
    // numbers, so just the count is compared.
    const std::vector<std::string> plain = texts_of(hooks_faults(read->hooks, context));
    EXPECT_EQ(plain.size(), c.faults.size());
    if (!fault || c.faults.empty()) continue;
    std::string shown = *fault;
    // For a condition, hook_handler_fault puts this phrase in front, since it has no place to
    // show. In the settings message the `.if` in the place says the same, so the phrase is cut
    // before looking for one text in the other.
    if (constexpr std::string_view kOwn = "its condition: "; shown.starts_with(kOwn)) shown.erase(0, kOwn.size());
    EXPECT_NE(c.faults[0].find(shown), std::string::npos) << *fault;
  }
}

// Each layer's faults with its file, the --settings value's, and a plugin's hook conditions.
TEST_F(LayeredSettingsTest, FaultsOfEachLayer) {
  write_file(user_file(), R"J({"permissions":{"deny":["Bash(rm*"]}})J");
  write_file(project_file(), R"J({"permissions":{"allow":["Bash("]}, "hook": {}})J");
  write_file(local_file(), R"J({"permissions":{"ask":["Bash(git push*)"]}})J");
  // Faults come in layer order: one from the user's file, then two from the project's, its broken
  // allow rule and the key `hook`. The local file is in order and adds none.
  LayeredSettings all = load_layered_settings(home_, project_);
  ASSERT_EQ(all.faults.size(), 3u);
  EXPECT_EQ(all.faults[0].path, user_file());
  EXPECT_EQ(all.faults[0].fault.kind, SettingsFault::Kind::kRule);
  EXPECT_EQ(all.faults[1].path, project_file());
  EXPECT_EQ(all.faults[2].fault.text, "line 1: unknown key `hook` at the top level (did you mean `hooks`?)");
  EXPECT_EQ(all.faults[2].fault.kind, SettingsFault::Kind::kUnknownKey);
  // An untrusted project's allow rules do not take effect: their faults are none of the start's.
  LayeredSettings withheld = load_layered_settings(home_, project_, ProjectGrants::kWithhold);
  // The allow rule's fault goes and the key's stays. A misspelt key is still worth naming in a
  // withheld layer, because it may have been meant to hold deny rules.
  ASSERT_EQ(withheld.faults.size(), 2u);
  EXPECT_EQ(withheld.faults[1].fault.kind, SettingsFault::Kind::kUnknownKey);

  // The option's value goes through the same checks as a file. The broken `{` has no faults, since
  // settings_from_option already reports it as an error.
  ASSERT_EQ(settings_option_faults(R"J({"permissions":{"deny":["Bash("]}})J").size(), 1u);
  EXPECT_TRUE(settings_option_faults("{").empty());

  // Builds the hooks directly, as a plugin's hooks arrive already read, so the expected messages
  // name a place but no line. The last value of a CommandHook here is its condition.
  hook_config::HooksConfig hooks;
  hook_config::CommandHook bad{"true", std::nullopt, std::nullopt, std::nullopt, std::string("Bash(rm*")};
  hook_config::CommandHook fine{"true", std::nullopt, std::nullopt, std::nullopt, std::string("Bash(rm*)")};
  hook_config::CommandHook blank{"", std::nullopt, std::nullopt, std::nullopt, std::string("BASH(rm*)")};
  // The good hook comes first on purpose: the fault has to be placed at `hooks[1]`, which shows
  // that handlers are counted and not just faulty ones.
  hooks.events["PreToolUse"].push_back(hook_config::HookMatcherGroup{"", {fine, bad}, false});
  hooks.events["PreToolUse"].push_back(hook_config::HookMatcherGroup{"Bash|Edit", {fine}, false});
  // No tool is called `run_bsh`, yet no message about it is expected: under a name that is no
  // event, the matcher is not judged. The handler is, and gives two faults, its empty command and
  // its condition.
  hooks.events["PostToolUSE"].push_back(hook_config::HookMatcherGroup{"run_bsh", {blank}, false});
  // The faults of `PostToolUSE` come first although it was added last: the events go by name, and
  // `Po` sorts before `Pr`.
  EXPECT_EQ(
      texts_of(hooks_faults(hooks)),
      (Strings{"in `hooks`: `PostToolUSE` is not a hook event, so its hooks never run (did you mean `PostToolUse`?)",
               "in `hooks.PostToolUSE[0].hooks[0].command`: the command is empty, so the hook runs nothing",
               "in `hooks.PostToolUSE[0].hooks[0].if`: the rule 'BASH(rm*)' names no tool: `BASH` (did you mean "
               "`Bash(rm*)`?)",
               "in `hooks.PreToolUse[0].hooks[1].if`: invalid permission rule 'Bash(rm*': unmatched parenthesis: "
               "missing closing ')'",
               "in `hooks.PreToolUse[1].matcher`: the matcher `Bash|Edit` names no tool: `Bash`, `Edit`; a matcher "
               "takes each tool's own name, not a family's (did you mean "
               "`run_bash|write_file|edit_file|multi_edit|patch_file`?)"}));
}

}  // namespace
}  // namespace tevra::permissions

namespace tevra::permissions {
namespace {

// A command hook whose program or script can be seen not to start is named with why; a command
// that starts, and one whose words expand to what cannot be told before it runs, are not judged.
TEST(HookCommandStart, WhatCannotStartIsNamedAndWhatMayIsNot) {
  TempDir dir("pavix-hook-start");
  const fs::path d = dir.path();
  // The files differ in what decides whether a start succeeds: the execute permission and the
  // interpreter on the `#!` line. lost.sh is executable, and still cannot start because its
  // interpreter does not exist.
  write_file(d / "guard.sh", "#!/bin/sh\nexit 0\n", 0755);
  write_file(d / "plain.sh", "exit 0\n", 0644);
  write_file(d / "lost.sh", "#!/no/such/interpreter\nexit 0\n", 0755);
  write_file(d / "guard.py", "print()\n", 0644);
  // Lets `node` with the path `guard` succeed, since Node tries the `.js` ending by itself. The
  // path `nosuch` has no such file beside it and is named.
  write_file(d / "guard.js", "1\n", 0644);
  fs::create_directories(d / "folder");
  const std::string at = d.string() + "/";
  struct Case {
    std::string command;
    std::optional<std::string> fault;
  };
  // The first part expects a reason, the second none. A reason needs certainty, so what the shell
  // expands is left alone: variables, `*`, backquotes, `~`. So is a command that sets its own
  // PATH, or one with `|| true` after it. With `bash -c` the quoted text is the script and the
  // path after it a mere argument, while `perl -S` looks along PATH. `timeout 5 python3 -u` shows
  // that wrappers and options are passed over to reach the script.
  const std::vector<Case> cases = {
      {"bash " + at + "nosuch.sh", "the script `" + at + "nosuch.sh` that `bash` is to run does not exist"},
      {"sh -e ./nosuch.sh arg", "the script `./nosuch.sh` that `sh` is to run does not exist"},
      {"timeout 5 python3 -u " + at + "nosuch.py", "the script `" + at + "nosuch.py` that `python3` is to run"},
      {"python3 nosuch.py", "the script `nosuch.py` that `python3` is to run does not exist"},
      {"node " + at + "nosuch", "the script `" + at + "nosuch` that `node` is to run does not exist"},
      {at + "nosuchprog --check", "the program `" + at + "nosuchprog` does not exist, so the hook never starts"},
      {"X=1 Y=2 ./nosuchprog", "the program `./nosuchprog` does not exist"},
      {at + "plain.sh", "the program `" + at + "plain.sh` is not executable, so the hook never starts"},
      {at + "lost.sh", "names `/no/such/interpreter` on its `#!` line, which is no program there"},
      {at + "folder", "the program `" + at + "folder` is a folder, so the hook never starts"},
      {"python9 " + at + "guard.py", "the program `python9` is not found on PATH, so the hook never starts"},
      {"# exit 2", "the command is only a comment, so the hook runs nothing"},
      {"  # exit 2\n\n   # and more", "the command is only a comment, so the hook runs nothing"},
      // What starts, or cannot be told before it runs.
      {at + "guard.sh", std::nullopt},
      {"bash " + at + "guard.sh", std::nullopt},
      {"node " + at + "guard", std::nullopt},
      {"python3 " + at + "guard.py", std::nullopt},
      {"exit 2", std::nullopt},
      {"", std::nullopt},
      {"bash $PAVIX_PROJECT_DIR/nosuch.sh", std::nullopt},
      {"\"$HOME\"/nosuchprog", std::nullopt},
      {"bash " + at + "nosuch-*.sh", std::nullopt},
      {"bash `pwd`/nosuch.sh", std::nullopt},
      {"bash ~/nosuch.sh", std::nullopt},
      {"PATH=/nowhere python9 x", std::nullopt},
      {"nosuchprog || true", std::nullopt},
      {"bash -c 'exit 0' " + at + "nosuch.sh", std::nullopt},
      {"bash nosuch.sh", std::nullopt},  // bash looks a name without a folder up on PATH too
      {"perl -S nosuch.pl", std::nullopt},
      {"echo hi # nosuchprog", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Both folder arguments are the temporary folder, so names such as `./nosuch.sh` are looked up
    // beside the files written above.
    const std::optional<std::string> got = hook_command_start_fault(c.command, d, d);
    // Cases without a fault end here, before the comparison that reads the expected text.
    if (!c.fault) {
      EXPECT_EQ(got, std::nullopt);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    // Looks for a part of the message, because some cases give just the start or the middle of the
    // sentence.
    EXPECT_NE(got->find(*c.fault), std::string::npos) << *got;
  }
  // Where a handler stands, with its line, and what `hooks list` says of it.
  const std::string text = std::string("{\"hooks\": {\"PreToolUse\": [{\"matcher\": \"run_bash\", \"hooks\": [\n") +
                           R"({"type": "command", "command": "python9 )" + at + R"(guard.py"})" + "]}]}}";
  EXPECT_EQ(fault_texts(text), Strings{"line 2, in `hooks.PreToolUse[0].hooks[0].command`: the program `python9` is "
                                       "not found on PATH, so the hook never starts"});
  hook_config::CommandHook hook;
  hook.command = "# exit 2";
  // Asked about a single handler, the answer is the bare reason without a place, since the caller
  // knows which hook it asked about. The comment is found before any program is looked for.
  EXPECT_EQ(hook_handler_fault("PreToolUse", "run_bash", hook),
            std::optional<std::string>("the command is only a comment, so the hook runs nothing"));
}

}  // namespace
}  // namespace tevra::permissions
