/*
 * Tests the steps that decide whether a permission rule covers a tool call. A rule text is parsed
 * into rules holding a tool name and an optional pattern; the call's input is reduced to one
 * string, the subject; and the pattern is matched against that subject as a glob, with a looser
 * variant for text unknown until the shell runs. MCP tool names have a rule form of their own that
 * covers a whole server. The tables are independent of each other, and their rows share no state.
 */
#include "core/permissions/rule.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/base/utf8.h"
#include "core/permissions/shell_text.h"
#include "core/permissions/subject.h"
#include "tests/support/testing/testing.h"

namespace tevra::permissions {
namespace {

// One text can yield several rules, since a short name stands for a group of tools: Read gives
// five, beginning with read_file, while an unknown name gives one rule under its own spelling. The
// pattern runs from the first `(` to the final `)`, so Bash(a)b) holds `a)b`. Blanks around the
// whole text go, but those inside the parentheses or before the `(` stay. The missing `)` is
// reported ahead of an empty name, as the lone `(` shows.
TEST(PermissionRuleParse, FormsAndErrors) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
    std::string first_tool;
    std::optional<std::string> pattern;
    std::size_t count;
  };
  const Case cases[] = {
      {"  Read  ", "", "read_file", std::nullopt, 5},
      {"Write(src/**)", "", "write_file", "src/**", 4},
      {"Bash( ls )", "", "run_bash", " ls ", 1},
      {"Bash (ls)", "", "Bash ", "ls", 1},
      {"BASH(ls)", "", "BASH", "ls", 1},
      {"Bash(echo (a))", "", "run_bash", "echo (a)", 1},
      {"Bash(a)b)", "", "run_bash", "a)b", 1},
      {"ls)", "", "ls)", std::nullopt, 1},
      {"mcp__files__read", "", "mcp__files__read", std::nullopt, 1},
      // Parsed as written: "Edit" is no alias, ":*" and "./" are characters of the pattern (the
      // check at start names these).
      {"Edit(vk)", "", "Edit", "vk", 1},
      {"edit", "", "edit", std::nullopt, 1},
      {"Bash(git push:*)", "", "run_bash", "git push:*", 1},
      {"Read(./secrets/**)", "", "read_file", "./secrets/**", 5},
      {"   ", "empty rule", "", std::nullopt, 0},
      {"Read()", "empty pattern inside parentheses", "", std::nullopt, 0},
      {"(ls)", "empty tool name before '('", "", std::nullopt, 0},
      {"()", "empty tool name before '('", "", std::nullopt, 0},
      {"Bash(ls", "unmatched parenthesis: missing closing ')'", "", std::nullopt, 0},
      {"Bash)ls(", "unmatched parenthesis: missing closing ')'", "", std::nullopt, 0},
      {"(", "unmatched parenthesis: missing closing ')'", "", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_permission_rule(c.text);
    // Error rows stop here, because a failed result holds no rules to look at; their tool, pattern
    // and count are never read.
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text;
    ASSERT_EQ(r->size(), c.count) << c.text;
    EXPECT_EQ((*r)[0].tool, c.first_tool) << c.text;
    EXPECT_EQ((*r)[0].pattern, c.pattern) << c.text;
  }
  auto err = parse_permission_rule("Bash(ls");
  EXPECT_EQ(err.error().to_string(), "invalid permission rule 'Bash(ls': unmatched parenthesis: missing closing ')'");
  EXPECT_EQ(permission_rule_to_string((*parse_permission_rule("Write(src/**)"))[0]), "write_file(src/**)");
  // A refusal names the rule as the user wrote it.
  for (std::string_view text : {"Bash(rm*)", "  Read(./secrets/**) ", "Bash(rm:*)", "Edit", "mcp__files"}) {
    // The check covers the whole expansion, so all five rules from Read must carry the same source
    // text, trimmed at its ends.
    const auto rules = parse_permission_rule(text);
    ASSERT_TRUE(rules) << text;
    for (const PermissionRule& rule : *rules) EXPECT_EQ(permission_rule_as_written(rule), base::trim_ws(text)) << text;
  }
  // A rule built by hand has no source text, so it is written as tool and pattern.
  EXPECT_EQ(permission_rule_as_written(PermissionRule{"run_bash", "ls"}), "run_bash(ls)");
  std::vector<std::string> texts{"Bash(ls)", "Read()", "Bash("};
  // The list stops at its first bad entry: Read() is reported, not the unclosed `Bash(` after it.
  EXPECT_EQ(parse_permission_rules(texts).error().message, "empty pattern inside parentheses");
}

TEST(GlobMatch, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool path_mode;
    bool expected;
  };
  const Case cases[] = {
      {"git status*", "git status", false, true},
      {"git status*", "git status --short", false, true},
      {"src/*", "src/a.txt", true, true},
      {"src/*", "src/sub/a.txt", true, false},
      {"src/**", "src/sub/a.txt", true, true},
      {"src/**", "src/", true, true},
      {"src/**", "src", true, false},
      {"**/secret.txt", "secret.txt", true, true},
      {"**/secret.txt", "a/b/secret.txt", true, true},
      {"mkfs*", "mkfs.ext4 /dev/sdb1", false, true},
      {"src/*.txt", "src/main.txt", true, true},
      {"src/*.txt", "src/bin/main.txt", true, false},
      {"src/*.txt", "src/bin/main.txt", false, true},
      {"a?b", "a/b", true, true},
      {"**", "", true, true},
      {"**", "x/y/z", true, true},
      {"a**", "a", true, true},
      {"a**", "a/b/c", true, true},
      {"ls", "ls -la", false, false},
      {"ls", "LS", false, false},
      {"dd *of=/dev/*", "dd if=x of=/dev/sda", false, true},
      {"a*b*c", "aXbYbZc", false, true},
      {"a*b*c", "aXbYbZ", false, false},
      {"[ab]", "a", false, false},
      {"\\*", "\\x", false, true},
      {"**/**/**/x", "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u/v/w/y", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text, c.path_mode), c.expected) << c.pattern << " vs " << c.text;
  }
}

// A subject with text the shell fills in when it runs (written "#" here): a pattern matches when
// some text in its place would match. Without such text, exactly glob_match.
TEST(GlobCouldMatch, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool path_mode;
    bool expected;
  };
  const Case cases[] = {
      {"rm*", "# x", false, true},                // the program could be rm
      {"git push*", "# x", false, true},          // or "git push", from an unquoted expansion
      {"git push --force", "# x", false, false},  // nothing in its place ends the text in "--force"
      {"rm -rf /", "#", false, true},
      {"rm*", "ls #", false, false},
      {"ls -la*", "ls #.txt", false, true},
      {"git clean*", "git #", false, true},
      {"git clean*", "git status #", false, false},
      {"a?c", "a#", false, true},
      {"abc", "a#c", false, true},
      {"abc", "a#d", false, false},
      {"secrets/**", "#/key", true, true},
      {"secrets/*", "secrets/#", true, true},
      {"secrets/*", "secrets/a/#", true, false},  // a single star never spans the "/" written
      {"secrets/**", "src/#", true, false},
      {"**/.env", "#", true, true},
      {"x", "##", false, true},
      {"", "#", false, true},
      {"rm*", "rm x", false, true},
      {"rm*", "ls x", false, false},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    std::replace(text.begin(), text.end(), '#', kUnknownText);
    EXPECT_EQ(glob_could_match(c.pattern, text, c.path_mode), c.expected) << c.pattern << " vs " << c.text;
    // Rows without a marker must get the same answer from both matchers.
    if (text.find(kUnknownText) == std::string::npos) {
      EXPECT_EQ(glob_match(c.pattern, text, c.path_mode), c.expected);
    }
  }
  // Allow rules never match such a subject by chance: matching proper treats the marker as a byte.
  EXPECT_FALSE(glob_match("rm*", std::string(1, kUnknownText) + " x", false));
}

// The server name ends at the first `__` after the prefix, so the tool part may itself contain
// `__`. A name that ends in `__` has an empty tool part, which differs from having none.
TEST(McpNames, ParseAndServerWideRules) {
  EXPECT_EQ(parse_mcp_tool_name("mcp__files"), (McpToolName{"files", std::nullopt}));
  EXPECT_EQ(parse_mcp_tool_name("mcp__files__read__all"), (McpToolName{"files", "read__all"}));
  EXPECT_EQ(parse_mcp_tool_name("mcp__files__"), (McpToolName{"files", ""}));
  EXPECT_EQ(parse_mcp_tool_name("mcp____x"), std::nullopt);
  EXPECT_EQ(parse_mcp_tool_name("mcpx__files"), std::nullopt);

  struct Case {
    const char* rule;
    const char* tool;
    bool expected;
  };
  // A bare server name or a `*` tool part covers all tools of that server, but only without a
  // pattern. The rule mcp__srv(x) misses mcp__srv__list even though the subject passed below is
  // `x`, because it then stands for a tool of exactly that name.
  const Case cases[] = {
      {"mcp__srv", "mcp__srv__list", true},
      {"mcp__srv__*", "mcp__srv__list", true},
      {"mcp__srv", "mcp__srv", true},
      {"mcp__srv(x)", "mcp__srv__list", false},
      {"mcp__other", "mcp__srv__list", false},
      {"mcp__srv__read", "mcp__srv__list", false},
      {"mcp__srv__read", "mcp__srv__read", true},
  };
  for (const auto& c : cases) {
    auto rule = parse_permission_rule(c.rule);
    ASSERT_TRUE(rule);
    EXPECT_EQ(permission_rule_matches((*rule)[0], c.tool, "x", false), c.expected) << c.rule << " " << c.tool;
  }
}

// File tools prefer file_path to path, and a value of the wrong type gives an empty subject rather
// than a fallback: file_path 5 beside path a.txt yields nothing. For read_files the first listed
// path counts, then the top-level one. Tools without a rule of their own get their input as JSON.
TEST(Subjects, PerTool) {
  const std::string cwd = "/w/proj";
  struct Case {
    std::string tool;
    nlohmann::json input;
    std::string expected;
  };
  const Case cases[] = {
      {"run_bash", {{"command", "ls -la"}}, "ls -la"},
      {"run_bash", {{"command", 5}}, ""},
      {"edit_file", {{"file_path", 5}, {"path", "a.txt"}}, ""},
      {"edit_file", {{"path", "/w/proj/src/a.txt"}}, "src/a.txt"},
      {"write_file", {{"file_path", "/w/other/a.txt"}}, "/w/other/a.txt"},
      {"read_file", {{"path", "/w/proj"}}, "."},
      {"read_files", {{"files", {{{"nopath", 1}}}}, {"path", "top.txt"}}, "top.txt"},
      {"read_files", {{"files", {{{"path", "a"}}, {{"path", "b"}}}}}, "a"},
      {"glob", {{"pattern", "./**/*.rs"}}, "./**/*.rs"},
      {"grep", nlohmann::json::object(), ""},
      {"web_fetch", {{"url", "x"}}, R"({"url":"x"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permission_subject_of_call(c.tool, c.input, cwd), c.expected) << c.tool << " " << c.input.dump();
  }
  // Cut at 200 characters, not bytes.
  nlohmann::json big = {{"k", std::string(300, 'a')}};
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";
  nlohmann::json accented = {{"k", wide}};
  EXPECT_EQ(permission_subject_of_call("mcp__x__y", big, cwd).size(), 200u);
  // The opening `{"k":"` takes 6 of the 200 characters, which leaves 194 accented letters of two
  // bytes each, 394 bytes in all.
  EXPECT_EQ(permission_subject_of_call("mcp__x__y", accented, cwd).size(), 6u + 2u * 194u);
}

// Paths the model writes in other spellings must land on the same subject, or a rule on ".env"
// is escaped with "./.env".
TEST(Subjects, ResolvedBeforeMatching) {
  const std::string cwd = "/w/proj";
  struct Case {
    std::string path;
    std::string expected;
  };
  // For ../proj/.env the joined path /w/proj/../proj/.env settles to /w/proj/.env and so to .env.
  // Paths outside the folder stay absolute, and /w/project is outside: sharing the leading text
  // /w/proj is not enough.
  const Case cases[] = {
      {".env", ".env"},
      {"./.env", ".env"},
      {"sub/../.env", ".env"},
      {"/w/proj/.env", ".env"},
      {"/w/proj//./.env", ".env"},
      {"../src/x", "/w/src/x"},
      {"../proj/.env", ".env"},
      {"/w/project/.env", "/w/project/.env"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relative_to_working_dir(c.path, cwd), c.expected) << c.path;
  }
  EXPECT_EQ(relative_to_working_dir("/a/b", "/"), "a/b");
  // "~" is expanded as the file tools expand it.
  tevra::testing::ScopedEnv home("HOME", "/w");
  // With HOME at /w this becomes /w/proj/.env, inside the working folder; the bare `~` is its
  // parent and stays absolute.
  EXPECT_EQ(relative_to_working_dir("~/proj/.env", cwd), ".env");
  EXPECT_EQ(relative_to_working_dir("~", cwd), "/w");
}

}  // namespace
}  // namespace tevra::permissions
