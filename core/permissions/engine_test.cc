#include "core/permissions/engine.h"
#include "core/permissions/bash_forms.h"
#include "core/permissions/rule_set_slot.h"

#include <gtest/gtest.h>

#include "core/permissions/shell_evasion_cases.h"
#include "core/permissions/subject.h"

namespace tevra::permissions {
namespace {

using Strings = std::vector<std::string>;
constexpr auto kAllow = RuleVerdict::kAllow;
constexpr auto kAsk = RuleVerdict::kAsk;
constexpr auto kDeny = RuleVerdict::kDeny;
constexpr auto kNone = RuleVerdict::kNone;

PermissionRuleSet build(Strings allow, Strings ask, Strings deny) {
  PermissionsConfig config{std::move(allow), std::move(ask), std::move(deny), {}};
  auto set = build_permission_rule_set(config);
  EXPECT_TRUE(set);
  return set ? *set : PermissionRuleSet{};
}

RuleVerdict bash(const PermissionRuleSet& set, const std::string& command) {
  return evaluate_permission_rules(set, "run_bash", {{"command", command}}, "/w/proj");
}

TEST(Evaluate, ShellCommands) {
  struct Case {
    Strings allow, ask, deny;
    std::string command;
    RuleVerdict expected;
  };
  const Case cases[] = {
      {{}, {}, {}, "ls && rm -rf /", kDeny},
      {{}, {}, {}, "rm -rf /tmp/x", kNone},
      {{}, {}, {}, "mkfs.ext4 /dev/sdb", kDeny},
      // Wrappers do not hide a command from deny and ask rules.
      {{}, {}, {}, "sudo reboot", kDeny},
      {{}, {}, {"Bash(rm*)"}, "sudo rm -rf build", kDeny},
      {{}, {}, {"Bash(rm*)"}, "FOO=1 rm x", kDeny},
      {{}, {}, {"Bash(rm*)"}, "env A=1 timeout 5 rm x", kDeny},
      {{"Bash(*)"}, {"Bash(git push*)"}, {}, "nohup git push", kAsk},
      {{"Bash(make*)"}, {}, {}, "sudo make", kNone},
      {{"Bash(sudo make*)"}, {}, {}, "sudo make", kAllow},
      {{"Bash(git status*)", "Bash(git diff*)"}, {}, {}, "git status && git diff", kAllow},
      {{"Bash(git status*)"}, {}, {}, "git status && rm x", kNone},
      {{"Bash(*)"}, {"Bash(git push*)"}, {}, "git add . && git push", kAsk},
      {{}, {"Bash(npm*)"}, {"Bash(rm*)"}, "npm i; rm -rf build", kDeny},
      {{"Bash(*)"}, {}, {}, "", kNone},
      {{"Bash(*)"}, {}, {}, "   ", kNone},
      // A line break separates commands: neither the allow nor the deny is fooled by it.
      {{"Bash(ls*)"}, {}, {}, "ls\nrm x", kNone},
      {{"Bash(git status*)"}, {}, {"Bash(rm*)"}, "git status\nrm -rf build", kDeny},
      {{"Bash(ls*)"}, {}, {}, "ls \\\n -la", kAllow},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bash(build(c.allow, c.ask, c.deny), c.command), c.expected) << c.command;
  }
}

// A command hidden inside a line meets the rules written for it: the allow rule of the outer
// program does not carry it, and a deny rule for it refuses the line.
TEST(Evaluate, HiddenSubstitutionsMeetTheRulesOfTheirCommands) {
  const PermissionRuleSet allow_outer = build({"Bash(ls*)"}, {}, {});
  const PermissionRuleSet deny_inner = build({"Bash(ls*)"}, {}, {"Bash(touch*)"});
  const PermissionRuleSet ask_inner = build({"Bash(ls*)"}, {"Bash(touch*)"}, {});
  for (const auto& c : testing::hidden_substitutions("touch f")) {
    SCOPED_TRACE(c.name + ": " + c.line);
    EXPECT_EQ(bash(allow_outer, c.line), c.uncertain ? kAsk : kNone);
    EXPECT_EQ(bash(deny_inner, c.line), c.uncertain ? kAsk : kDeny);
    EXPECT_EQ(evaluate_permission_rules_detailed(deny_inner, "run_bash", {{"command", c.line}}, "/w/proj")
                  .unchecked_deny.has_value(),
              c.uncertain);
    EXPECT_EQ(bash(ask_inner, c.line), kAsk);
  }
  EXPECT_EQ(bash(allow_outer, "ls ${x:-y} \"$HOME\""), kAllow);
}

// Wrappers, paths, quotes and the like reach deny and ask rules; allow rules still see only the
// command as written, so normalising never lets more run unasked.
TEST(Evaluate, SpellingsOfACommandMeetItsDenyAndAskRules) {
  const PermissionRuleSet deny = build({"Bash(*)"}, {}, {"Bash(rm*)"});
  const PermissionRuleSet ask = build({"Bash(*)"}, {"Bash(rm*)"}, {});
  const PermissionRuleSet allow = build({"Bash(rm*)"}, {}, {});
  for (const std::string& line : testing::rm_spellings()) {
    SCOPED_TRACE(line);
    EXPECT_EQ(bash(deny, line), kDeny);
    EXPECT_EQ(bash(ask, line), kAsk);
    // A reserved word in front of the command is no part of it: what runs is what the rule allows.
    const bool reserved = line == "time rm x" || line == "! rm x" || line == "{ rm x; }";
    EXPECT_EQ(bash(allow, line), reserved ? kAllow : kNone);
    ASSERT_TRUE(matching_deny_rule(deny, "run_bash", {{"command", line}}, "/w/proj").has_value());
    EXPECT_EQ(permission_rule_to_string(*matching_deny_rule(deny, "run_bash", {{"command", line}}, "/w/proj")),
              "run_bash(rm*)");
  }
  // What is not rm stays allowed.
  for (const char* line : {"echo rm x", "ls rm", "grep -r rm .", "git rm --cached x"}) {
    EXPECT_EQ(bash(deny, line), kAllow) << line;
  }
}

// A program the text cannot name is taken to be whatever a deny or ask rule could match: with a
// deny rule on rm the line asks, and names the rule it could not be checked against (the
// dispatcher refuses it where nobody can be asked); with an ask rule on rm it asks though
// everything is allowed. Allow rules still see only the command as written, and the built-in deny rules (exact
// commands) are not stretched over unknown text.
TEST(Evaluate, ProgramsTheTextCannotNameMeetDenyAndAskRules) {
  const PermissionRuleSet deny = build({"Bash(*)"}, {}, {"Bash(rm*)"});
  const PermissionRuleSet ask = build({"Bash(*)"}, {"Bash(rm*)"}, {});
  const PermissionRuleSet allow_rm = build({"Bash(rm*)"}, {}, {});
  for (const std::string& line : testing::hidden_programs()) {
    SCOPED_TRACE(line);
    const RuleEvaluation e = evaluate_permission_rules_detailed(deny, "run_bash", {{"command", line}}, "/w/proj");
    if (e.verdict != kDeny) {
      EXPECT_EQ(e.verdict, kAsk);
      ASSERT_TRUE(e.unchecked_deny.has_value());
      EXPECT_EQ(permission_rule_to_string(*e.unchecked_deny), "run_bash(rm*)");
      EXPECT_FALSE(matching_deny_rule(deny, "run_bash", {{"command", line}}, "/w/proj").has_value());
    }
    EXPECT_EQ(bash(ask, line), kAsk);
    EXPECT_NE(bash(allow_rm, line), kAllow);
  }
  const PermissionRuleSet builtin = permission_rules_builtin();
  for (const char* line : {"sh <<'EOF'\nls\nEOF", "python3 -c 'print(1)'", "$(echo ls)", "echo hi | bash"}) {
    EXPECT_EQ(bash(builtin, line), kNone) << line;
  }
  // What cannot be rm stays allowed.
  for (const char* line : {"ls $(pwd)", "echo \"$HOME\"", "git status", "python3 x.py", "sh build.sh",
                           "awk '{print $1}' f", "find . -name '*.o' -print", "ls ${x:-y}"}) {
    EXPECT_EQ(bash(deny, line), kAllow) << line;
  }
  // A deny rule whose pattern nothing in the unknown text's place can complete is not met.
  EXPECT_EQ(bash(build({"Bash(*)"}, {}, {"Bash(rm -rf /)"}), "$(echo rm) x"), kAllow);
}

// git's global options do not hide its subcommand from deny and ask rules; an alias or a program
// set with `-c` makes git a program the rules cannot see.
TEST(Evaluate, GitGlobalOptionsAndAliases) {
  const PermissionRuleSet deny_clean = build({"Bash(*)"}, {}, {"Bash(git clean*)"});
  const PermissionRuleSet ask_push = build({"Bash(*)"}, {"Bash(git push*)"}, {});
  for (const std::string& line : testing::git_global_option_spellings("clean -fdx")) {
    EXPECT_EQ(bash(deny_clean, line), kDeny) << line;
  }
  for (const std::string& line : testing::git_global_option_spellings("push origin main")) {
    EXPECT_EQ(bash(ask_push, line), kAsk) << line;
  }
  for (const char* line : {"git -c alias.zz=clean zz -fdx", "git -c alias.zz='!git clean -fdx' zz",
                           "git zz-not-a-command", "git -c core.pager='git clean -fdx' log",
                           "git --config-env=alias.zz=X zz", "git $SUB -fdx", "GIT_EXTERNAL_DIFF=x git diff"}) {
    const RuleEvaluation e = evaluate_permission_rules_detailed(deny_clean, "run_bash", {{"command", line}}, "/w/proj");
    EXPECT_TRUE(e.verdict == kDeny || (e.verdict == kAsk && e.unchecked_deny.has_value())) << line;
  }
  for (const char* line : {"git -C . status", "git --no-pager log --oneline", "git -c color.ui=never diff",
                           "git -c user.name=x commit -m y"}) {
    EXPECT_EQ(bash(deny_clean, line), kAllow) << line;
    EXPECT_EQ(bash(ask_push, line), kAllow) << line;
  }
  // Allow rules match the command as written only.
  EXPECT_EQ(bash(build({"Bash(git status*)"}, {}, {}), "git -C . status"), kNone);
}

TEST(Evaluate, FileTools) {
  const std::string cwd = "/w/proj";
  struct Case {
    Strings allow, ask, deny;
    std::string tool;
    nlohmann::json input;
    RuleVerdict expected;
  };
  const Case cases[] = {
      {{}, {}, {"Write(.env)"}, "edit_file", {{"file_path", ".env"}}, kDeny},
      {{}, {}, {"Write(.env)"}, "edit_file", {{"file_path", "/w/proj/.env"}}, kDeny},
      {{}, {}, {"Write(.env)"}, "edit_file", {{"file_path", ".env.local"}}, kNone},
      // Other spellings of the same file.
      {{}, {}, {"Read(.env)"}, "read_file", {{"path", "./.env"}}, kDeny},
      {{}, {}, {"Read(.env)"}, "read_file", {{"path", "sub/../.env"}}, kDeny},
      {{}, {}, {"Read(.env)"}, "grep", {{"path", "./.env"}}, kDeny},
      {{"Read(src/**)"}, {}, {}, "read_file", {{"path", "../src/x"}}, kNone},
      {{"Read(src/**)"}, {}, {}, "read_file", {{"path", "./src/x"}}, kAllow},
      {{"Read(src/**)"}, {}, {}, "read_file", {{"path", "src/../../etc/passwd"}}, kNone},
      // Every file of read_files is judged.
      {{"Read(src/**)"},
       {},
       {"Read(.env)"},
       "read_files",
       {{"files", {{{"path", "src/a"}}, {{"path", ".env"}}}}},
       kDeny},
      {{"Read(src/**)"}, {}, {}, "read_files", {{"files", {{{"path", "src/a"}}, {{"path", "b"}}}}}, kNone},
      {{"Read(**)"}, {"Read(b)"}, {}, "read_files", {{"files", {{{"path", "a"}}, {{"path", "b"}}}}}, kAsk},
      {{"Read(src/**)"}, {}, {}, "read_files", {{"files", {{{"path", "src/a"}}, {{"path", "src/b"}}}}}, kAllow},
      {{"Read(*.rs)"}, {}, {}, "glob", {{"pattern", "*.rs"}}, kAllow},
      {{"mcp__srv"}, {}, {}, "mcp__srv__list", nlohmann::json::object(), kAllow},
      {{"Read"}, {"Read(secret)"}, {}, "read_file", {{"path", "secret"}}, kAsk},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evaluate_permission_rules(build(c.allow, c.ask, c.deny), c.tool, c.input, cwd), c.expected)
        << c.tool << " " << c.input.dump();
  }
}

// An input the checks cannot read as the tool reads it (the tools also read by position) is
// never allowed by a rule, and meets the deny rules of its tool: they could cover what it names.
TEST(Evaluate, InputsTheChecksCannotReadMeetEveryRuleOfTheirTool) {
  using nlohmann::json;
  const PermissionRuleSet set = build({"Write(**)", "Read(**)", "Bash(*)"}, {},
                                      {"Write(.git/**)", "Read(.env)", "Bash(rm*)"});
  struct Case {
    std::string tool;
    json input;
    std::string rule;  // the deny rule recorded as unchecked
  };
  const std::vector<Case> cases = {
      {"write_file", json::array({".git/hooks/pre-commit", "x"}), "write_file(.git/**)"},
      {"edit_file",
       {{"file_path", json::array({".git/config"})}, {"old_string", "a"}, {"new_string", "b"}},
       "edit_file(.git/**)"},
      {"patch_file", {{"content", "x"}}, "patch_file(.git/**)"},
      {"read_file", json::array({".env"}), "read_file(.env)"},
      {"read_files", {{"files", json::array({json::array({".env"})})}}, "read_files(.env)"},
      {"grep", {{"pattern", "x"}, {"path", {{"p", ".env"}}}}, "grep(.env)"},
      {"run_bash", json::array({"rm -rf ~"}), "run_bash(rm*)"},
      {"run_bash", {{"cmd", "rm -rf ~"}}, "run_bash(rm*)"},
      {"run_bash", {{"command", 5}}, "run_bash(rm*)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input.dump());
    ASSERT_TRUE(unread_call_input(c.tool, c.input).has_value());
    const RuleEvaluation e = evaluate_permission_rules_detailed(set, c.tool, c.input, "/w/proj");
    EXPECT_EQ(e.verdict, kAsk);
    ASSERT_TRUE(e.unchecked_deny.has_value());
    EXPECT_EQ(permission_rule_to_string(*e.unchecked_deny), c.rule);
  }
  // The named forms are read, and judged as before.
  const std::vector<std::pair<std::string, json>> named = {
      {"write_file", {{"path", "src/a"}, {"content", "x"}}},
      {"read_files", {{"files", json::array({{{"path", "a"}}})}}},
      {"grep", {{"pattern", "x"}, {"path", nullptr}}},
      {"run_bash", {{"command", "ls"}}},
      {"web_fetch", {{"url", "https://example.com"}}},
      {"task_create", json::array({"anything"})},  // takes no path: nothing to read
  };
  for (const auto& [tool, input] : named) {
    SCOPED_TRACE(tool + " " + input.dump());
    EXPECT_FALSE(unread_call_input(tool, input).has_value());
  }
  EXPECT_EQ(evaluate_permission_rules(set, "write_file", {{"path", "src/a"}, {"content", "x"}}, "/w/proj"), kAllow);
  EXPECT_EQ(evaluate_permission_rules(set, "write_file", {{"path", ".git/x"}, {"content", "x"}}, "/w/proj"), kDeny);
}

TEST(RuleSetChoice, MalformedRulesNeverDropDenies) {
  auto deny_count = [](const PermissionRuleSet& s) { return s.deny.size(); };
  const std::size_t builtin = permission_rules_builtin().deny.size();
  ASSERT_EQ(builtin, 12u);

  // A malformed allow rule: the others all stay.
  PermissionsConfig bad_allow{{"Bash(ls*)", "Bash(", "Read(src/**)"}, {"Bash(git push*)"}, {"Bash(rm*)"}, {}};
  RuleSetChoice a = choose_permission_rule_set(bad_allow, {});
  EXPECT_EQ(deny_count(a.rules), builtin + 1);
  EXPECT_EQ(a.rules.ask.size(), 1u);
  EXPECT_EQ(a.rules.allow.size(), 6u);
  EXPECT_FALSE(a.allow_rules_dropped);
  ASSERT_EQ(a.warnings.size(), 1u);
  EXPECT_EQ(a.warnings[0],
            "invalid permission rule in settings.json: invalid permission rule 'Bash(': "
            "unmatched parenthesis: missing closing ')'");

  // A malformed deny rule: other denies and asks stay, allows go, the user is told.
  PermissionsConfig bad_deny{{"Bash(*)"}, {"Bash(git push*)"}, {"Bash()", "Bash(rm*)"}, {}};
  RuleSetChoice d = choose_permission_rule_set(bad_deny, {});
  EXPECT_EQ(deny_count(d.rules), builtin + 1);
  EXPECT_EQ(d.rules.ask.size(), 1u);
  EXPECT_TRUE(d.rules.allow.empty());
  EXPECT_TRUE(d.allow_rules_dropped);
  EXPECT_EQ(d.warnings.size(), 2u);
  EXPECT_EQ(bash(d.rules, "rm -rf build"), kDeny);
  EXPECT_EQ(bash(d.rules, "ls"), kNone);

  // A malformed ask rule drops the allows too.
  PermissionsConfig bad_ask{{"Bash(*)"}, {"Bash("}, {}, {}};
  EXPECT_TRUE(choose_permission_rule_set(bad_ask, {}).rules.allow.empty());

  // A layer that failed to load: whatever loaded keeps its denies, allows go.
  PermissionsConfig fine{{"Bash(*)"}, {}, {"Bash(rm*)"}, {}};
  Strings failures{"settings.json load failed: invalid settings.json at /x: oops"};
  RuleSetChoice l = choose_permission_rule_set(fine, failures);
  EXPECT_TRUE(l.rules.allow.empty());
  EXPECT_EQ(deny_count(l.rules), builtin + 1);
  EXPECT_EQ(l.warnings.front(), failures[0]);

  RuleSetChoice ok = choose_permission_rule_set(fine, {});
  EXPECT_TRUE(ok.warnings.empty());
  EXPECT_EQ(ok.rules.allow.size(), 1u);
}

TEST(RuleSetSlot, ReplaceKeepsTheSetInUse) {
  PermissionRuleSetSlot slot;
  auto before = slot.get();
  slot.replace(build({"Bash(ls)"}, {}, {}));
  EXPECT_TRUE(before->allow.empty());
  EXPECT_EQ(slot.get()->allow.size(), 1u);
  EXPECT_EQ(bash(*before, "ls"), kNone);
  EXPECT_EQ(bash(*slot.get(), "ls"), kAllow);
}

}  // namespace
}  // namespace tevra::permissions

// ---- paths reached through links, and inputs naming two paths ----------------------------------

#include <filesystem>

#include "core/permissions/subject.h"
#include "tests/support/testing/testing.h"

namespace tevra::permissions::link_subjects {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;
constexpr auto kAllow = RuleVerdict::kAllow;
constexpr auto kAsk = RuleVerdict::kAsk;
constexpr auto kDeny = RuleVerdict::kDeny;
constexpr auto kNone = RuleVerdict::kNone;

PermissionRuleSet build(Strings allow, Strings ask, Strings deny) {
  PermissionsConfig config{std::move(allow), std::move(ask), std::move(deny), {}};
  auto set = build_permission_rule_set(config);
  EXPECT_TRUE(set);
  return set ? *set : PermissionRuleSet{};
}

class LinkedPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(cwd_ / "src");
    fs::create_directories(cwd_ / ".git" / "hooks");
    tevra::testing::write_file(cwd_ / ".env", "K=1\n");
    fs::create_symlink("src", cwd_ / "lnk");
    fs::create_symlink(".env", cwd_ / "envlink");
    fs::create_symlink(".git/hooks/pre-commit", cwd_ / "pc");  // dangling
    fs::create_symlink("../src", cwd_ / "src" / "up");         // back into src from src
    fs::create_symlink("loop2", cwd_ / "loop1");
    fs::create_symlink("loop1", cwd_ / "loop2");
  }
  tevra::testing::TempDir tmp_{"pavix-links"};
  fs::path cwd_ = tmp_ / "w";
  std::string cwd() const { return cwd_.string(); }
};

TEST_F(LinkedPaths, SubjectFormsNameWhereLinksLead) {
  struct Case {
    std::string path;
    Strings forms;
  };
  // Each form below the working folder comes with its whole path, which a rule written so meets.
  const std::vector<Case> cases{
      {"plain.txt", {"plain.txt"}},           {"lnk/a.txt", {"lnk/a.txt", "src/a.txt"}},
      {"envlink", {"envlink", ".env"}},       {"pc", {"pc", ".git/hooks/pre-commit"}},
      {"./lnk/../lnk/x", {"lnk/x", "src/x"}}, {"src/up/up/b", {"src/up/up/b", "src/b"}},
      {cwd() + "/lnk/c", {"lnk/c", "src/c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Strings forms;
    for (const std::string& f : c.forms) {
      forms.push_back(f);
      forms.push_back(cwd() + "/" + f);
    }
    EXPECT_EQ(path_subject_forms(c.path, cwd()), forms);
  }
  EXPECT_EQ(path_subject_forms("", cwd()), Strings{""});
  // A loop of links ends; the path is still judged as written.
  EXPECT_EQ(path_subject_forms("loop1/x", cwd()).front(), "loop1/x");
}

TEST_F(LinkedPaths, DenyAndAskRulesSeeTheTargetAllowRulesTheWrittenPath) {
  const PermissionRuleSet deny = build({}, {}, {"Write(src/**)", "Write(.env)", "Read(.env)"});
  const PermissionRuleSet ask = build({}, {"Write(.git/**)"}, {});
  const PermissionRuleSet allow = build({"Write(lnk/**)", "Write(src/**)"}, {}, {});
  struct Case {
    const PermissionRuleSet* rules;
    std::string tool;
    Json input;
    RuleVerdict verdict;
  };
  const std::vector<Case> cases{
      {&deny, "write_file", {{"path", "lnk/new.txt"}}, kDeny},
      {&deny, "edit_file", {{"file_path", "envlink"}}, kDeny},
      {&deny, "patch_file", {{"path", cwd() + "/lnk/a"}}, kDeny},
      {&deny, "read_file", {{"path", "envlink"}}, kDeny},
      {&deny, "grep", {{"path", "envlink"}}, kDeny},
      {&deny, "read_files", {{"files", Json::array({{{"path", "ok"}}, {{"path", "envlink"}}})}}, kDeny},
      {&deny, "write_file", {{"path", "other.txt"}}, kNone},
      {&ask, "write_file", {{"path", "pc"}}, kAsk},
      {&allow, "write_file", {{"path", "lnk/a"}}, kAllow},
      // An allow rule is not widened by where a link leads.
      {&allow, "write_file", {{"path", "src/up/a"}}, kAllow},
      // Two different paths are never allowed by a rule, and a deny rule sees both.
      {&allow, "write_file", {{"path", "src/a"}, {"file_path", "lnk/b"}}, kAsk},
      {&deny, "write_file", {{"path", "src/a"}, {"file_path", "ok.txt"}}, kDeny},
      {&deny, "write_file", {{"path", "ok.txt"}, {"file_path", "src/a"}}, kDeny},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input.dump());
    EXPECT_EQ(evaluate_permission_rules(*c.rules, c.tool, c.input, cwd()), c.verdict);
  }
}

// A program word that is a link runs the program it leads to (a link an earlier call made, say);
// one the line makes or may rewrite runs what it then holds.
TEST_F(LinkedPaths, ProgramLinksMeetTheRulesOfWhatTheyRun) {
  fs::create_directories(cwd_ / "tools");
  fs::create_symlink("/usr/bin/rm", cwd_ / "zz");
  fs::create_symlink("../zz", cwd_ / "tools" / "yy");
  const PermissionRuleSet deny = build({"Bash(*)"}, {}, {"Bash(rm*)"});
  const PermissionRuleSet ask = build({"Bash(*)"}, {"Bash(rm*)"}, {});
  for (const std::string& line : Strings{"./zz vk", "tools/yy -f vk", "cd tools && ./yy vk", cwd() + "/zz vk",
                                         "sh -c './zz vk'", "time ./zz vk"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(evaluate_permission_rules(deny, "run_bash", {{"command", line}}, cwd()), kDeny);
    EXPECT_EQ(evaluate_permission_rules(ask, "run_bash", {{"command", line}}, cwd()), kAsk);
  }
  fs::create_symlink("/usr/bin/true", cwd_ / "tools" / "ok");
  EXPECT_EQ(evaluate_permission_rules(deny, "run_bash", {{"command", "tools/ok vk"}}, cwd()), kAllow);
  {
    // Found by its bare name on the PATH, in a folder of the user's.
    const char* path = std::getenv("PATH");
    const tevra::testing::ScopedEnv on_path("PATH", (cwd_ / "tools").string() + ":" + (path != nullptr ? path : ""));
    EXPECT_EQ(evaluate_permission_rules(deny, "run_bash", {{"command", "yy vk"}}, cwd()), kDeny);
    EXPECT_EQ(evaluate_permission_rules(ask, "run_bash", {{"command", "nice yy vk"}}, cwd()), kAsk);
    EXPECT_EQ(evaluate_permission_rules(deny, "run_bash", {{"command", "ok vk"}}, cwd()), kAllow);
  }
  // A program file the line makes, or may rewrite where it lies, could be any program.
  for (const std::string& line : Strings{
           "cp -r tools t2 && ./t2/yy vk", "tar -xf a.tar && tools/ok vk", "unzip -o a.zip; ./tools/ok vk",
           "git stash pop && tools/ok vk", "patch -p1 < fix.diff && tools/ok vk",
           "git -C . reset --hard x; tools/ok vk", "cmake -E tar xf a.tar && tools/ok vk", "ar x lib.a && tools/ok vk",
           "python3 -m zipfile -e a.zip . && tools/ok vk", "dpkg-deb -x a.deb . && tools/ok vk",
           "gunzip -f tools/ok.gz && tools/ok vk", "zstd -df tools/ok.zst; tools/ok vk"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(evaluate_permission_rules(ask, "run_bash", {{"command", line}}, cwd()), kAsk);
    EXPECT_TRUE(
        evaluate_permission_rules_detailed(deny, "run_bash", {{"command", line}}, cwd()).unchecked_deny.has_value());
  }
  for (const std::string& line : Strings{"tar -xf a.tar -C src && tools/ok vk", "git status && tools/ok vk",
                                         "gzip -k notes.txt && tools/ok vk", "cmake --build build && tools/ok vk"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(evaluate_permission_rules(deny, "run_bash", {{"command", line}}, cwd()), kAllow);
  }
}

// sh and dash have no `time` keyword: in a line another shell runs it is /usr/bin/time, which runs
// the rest.
TEST(ShellTime, TimeBeforeASimpleCommandIsAlsoTheProgram) {
  struct Case {
    std::string line;
    bool names_time;
  };
  // bash's own line keeps its keyword: an allow rule for what it times still allows it.
  const std::vector<Case> cases{
      {"sh -c 'time wc x'", true},
      {"dash -c 'time -p make'", true},
      {"sh -c 'time rm vk | cat'", true},
      {"sh -c 'time x=1 make'", false},
      {"sh -c 'time { make; }'", false},
      {"sh -c 'time ! make'", false},
      {"sh -c 'time for f in a; do make; done'", false},
      {"time make", false},
      {"time -p rm vk", false},
      {"sh -c 'time {rm,} vk'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    bool time_form = false;
    bool make_or_rm = false;
    for (const auto& part : bash_line_subjects(c.line, "/").parts) {
      for (const std::string& form : part.forms) {
        time_form = time_form || form.starts_with("time ");
        make_or_rm = make_or_rm || form.starts_with("make") || form.starts_with("rm ") || form.starts_with("wc ");
      }
    }
    EXPECT_EQ(time_form, c.names_time);
    EXPECT_TRUE(make_or_rm);
  }
}

// In a worktree (the project's .pavix/worktrees/<name>), the project's rules still cover the
// project's own files, and the worktree's copies of them.
TEST(WorktreeRules, ReadDenyCoversTheProjectsFilesFromItsWorktree) {
  tevra::testing::TempDir tmp("pavix-worktree-rules");
  const fs::path project = fs::canonical(tmp.path()) / "proj";
  const fs::path tree = project / ".pavix" / "worktrees" / "wt1";
  fs::create_directories(project / "secret");
  fs::create_directories(tree / "secret");
  tevra::testing::write_file(project / "secret" / "token.txt", "T\n");
  tevra::testing::write_file(tree / "secret" / "token.txt", "T\n");
  const PermissionRuleSet rules = build({"Read(**)"}, {}, {"Read(secret/**)"});
  const std::string wt = tree.string();
  for (const std::string& path :
       Strings{"../../../secret/token.txt", (project / "secret" / "token.txt").string(), "secret/token.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(read_deny_covers(rules, path, false, wt));
    EXPECT_EQ(evaluate_permission_rules(rules, "read_file", {{"path", path}}, wt), kDeny);
  }
  for (const std::string& line : Strings{"cat ../../../secret/token.txt", "cd ../../.. && cat secret/*"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(shell_read_rule_hit(rules, line, wt).has_value());
  }
  EXPECT_FALSE(read_deny_covers(rules, "../../../README.md", false, wt));
  EXPECT_EQ(evaluate_permission_rules(rules, "read_file", {{"path", "../../../README.md"}}, wt), kAllow);
}

TEST_F(LinkedPaths, ReadDenyCoversFilesFoldersAndLinks) {
  fs::create_directories(cwd_ / "secrets" / "sub");
  fs::create_symlink("secrets", cwd_ / "via");
  const PermissionRuleSet rules = build({}, {}, {"Read(secrets/**)", "Read(**/*.key)", "Read(deep/x)"});
  EXPECT_TRUE(has_read_deny_rules(rules));
  EXPECT_FALSE(has_read_deny_rules(build({}, {}, {"Write(secrets/**)", "Bash(cat*)"})));
  struct Case {
    std::string path;
    bool dir;
    bool covered;
  };
  const std::vector<Case> cases{
      {"secrets", true, true},        {"secrets", false, false},        {"secrets/sub", true, true},
      {"secrets/a.txt", false, true}, {cwd() + "/secrets", true, true}, {"via", true, true},
      {"via/a.txt", false, true},     {"notes/a.key", false, true},     {"a.key", false, true},
      {"notes", true, false},         {"deep/x", true, true},           {"deep/x/y", false, false},
      {"notes/a.txt", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.dir ? " (folder)" : ""));
    EXPECT_EQ(read_deny_covers(rules, c.path, c.dir, cwd()), c.covered);
  }
}

TEST(PathKeys, TwoDifferentPathsAreAConflict) {
  struct Case {
    std::string tool;
    Json input;
    bool conflict;
  };
  const std::vector<Case> cases{
      {"write_file", {{"path", "a"}, {"file_path", "b"}}, true},
      {"patch_file", {{"path", "a"}, {"file_path", 5}}, true},
      {"edit_file", {{"path", "a"}, {"file_path", nullptr}}, true},
      {"multi_edit", {{"path", "a"}, {"file_path", "./a"}}, true},
      {"read_file", {{"path", "a"}, {"file_path", "b"}}, true},
      {"grep", {{"path", "a"}, {"file_path", "b"}}, true},
      {"list_dir", {{"path", "a"}, {"file_path", "b"}}, true},
      {"glob", {{"path", "a"}, {"file_path", "b"}}, true},
      {"search_and_read", {{"path", "a"}, {"file_path", "b"}}, true},
      {"read_files", {{"files", Json::array({{{"path", "a"}}, {{"path", "b"}, {"file_path", "c"}}})}}, true},
      {"write_file", {{"path", "a"}, {"file_path", "a"}}, false},
      {"write_file", {{"path", "a"}}, false},
      {"edit_file", {{"file_path", "a"}}, false},
      {"read_files", {{"files", Json::array({{{"path", "a"}}})}}, false},
      {"mcp__srv__tool", {{"path", "a"}, {"file_path", "b"}}, false},
      {"run_bash", {{"path", "a"}, {"file_path", "b"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input.dump());
    const auto conflict = path_key_conflict(c.tool, c.input);
    EXPECT_EQ(conflict.has_value(), c.conflict);
    if (conflict) {
      EXPECT_TRUE(conflict->starts_with(c.tool + ": invalid input: `path` and `file_path` name two different paths"));
    }
  }
}

}  // namespace
}  // namespace tevra::permissions::link_subjects
