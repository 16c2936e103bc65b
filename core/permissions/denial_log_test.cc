/*
 * Checks how refused calls are logged, displayed and redacted, and which session rules are offered
 * for a shell line. Most checks are tables of input and expected result, run through the real tool
 * traits and rule parser. The log is shared by the whole process, so the test that records into it
 * clears it before and after.
 */
#include "core/permissions/denial_log.h"

#include <gtest/gtest.h>

namespace tevra::permissions {
namespace {

using Strings = std::vector<std::string>;

TEST(DenialLog, CapacityOrderAndForgetting) {
  denial_log_clear();
  // 21 records exceed the capacity by one, so cmd0, the oldest, falls out and cmd1 ends up last.
  for (int i = 0; i < 21; ++i) denial_log_record("run_bash", {{"command", "cmd" + std::to_string(i)}}, "no");
  auto log = denial_log_snapshot();
  ASSERT_EQ(log.size(), 20u);
  EXPECT_EQ(log.front().display, "cmd20");
  EXPECT_EQ(log.back().display, "cmd1");

  denial_log_clear();
  denial_log_record("run_bash", {{"command", "npm publish"}}, "r1");
  denial_log_record("mcp__x__y", nlohmann::json::object(), "r2");
  denial_log_record("run_bash", {{"command", "npm publish"}}, "r3");
  denial_log_record("run_bash", nlohmann::json::object(), "r4");
  // Both npm publish entries carry this rule, so r1 and r3 go together. r4 has no command, hence
  // no suggestion to compare, and stays in front of the older r2.
  denial_log_forget_suggestion("Bash(npm publish)");
  log = denial_log_snapshot();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].reason, "r4");
  EXPECT_EQ(log[0].suggested_rule, std::nullopt);
  EXPECT_EQ(log[1].reason, "r2");
  denial_log_clear();
}

TEST(DenialLog, EntriesPerTool) {
  struct Case {
    std::string tool;
    nlohmann::json input;
    std::string display;
    std::optional<std::string> rule;
  };
  // Above the 32-byte threshold, so it is redacted; the cases with 31 bytes, or with 40 and a dot,
  // stay readable.
  const std::string token40(40, 'a');
  const Case cases[] = {
      {"run_bash", {{"command", "npm publish"}}, "npm publish", "Bash(npm publish)"},
      {"run_bash", nlohmann::json::object(), "", std::nullopt},
      {"edit_file", {{"file_path", "a"}, {"path", "b"}}, "a", "Write(b)"},
      {"write_file", {{"file_path", "a"}}, "a", "Write(a)"},
      {"read_files", {{"path", "src/x"}}, "src/x", "Read(src/x)"},
      {"web_fetch", {{"url", "https://x"}}, "https://x", "WebFetch(https://x)"},
      {"web_search", {{"query", "q"}}, "q", "WebSearch(q)"},
      {"mcp__s__t", {{"token", token40}}, R"({"token":"<redacted:40 chars>"})", "mcp__s__t"},
      {"mcp__s__t", {{"token", std::string(31, 'a')}}, R"({"token":")" + std::string(31, 'a') + R"("})", "mcp__s__t"},
      {"mcp__s__t",
       {{"token", std::string(40, 'a') + "."}},
       R"({"token":")" + std::string(40, 'a') + R"(."})",
       "mcp__s__t"},
      // Text that would become a wildcard in the suggested pattern gets no suggestion.
      {"run_bash", {{"command", "rm -rf *"}}, "rm -rf *", std::nullopt},
      {"run_bash", {{"command", "ls ?"}}, "ls ?", std::nullopt},
      {"read_file", {{"path", "src/*"}}, "src/*", std::nullopt},
      {"write_file", {{"path", "**"}}, "**", std::nullopt},
      {"web_fetch", {{"url", "https://x/?q=1"}}, "https://x/?q=1", std::nullopt},
  };
  for (const auto& c : cases) {
    DenialEntry e = denial_entry_for(c.tool, c.input, "why");
    EXPECT_EQ(e.display, c.display) << c.tool << " " << c.input.dump();
    EXPECT_EQ(e.suggested_rule, c.rule) << c.tool << " " << c.input.dump();
    EXPECT_EQ(e.reason, "why");
    // The time comes from the system clock, so the test can only ask that it was set.
    EXPECT_GT(e.timestamp_secs, 0u);
  }
  // Redaction reaches into nested arrays and objects; exactly 32 bytes is enough, and the number
  // and null come through unchanged.
  nlohmann::json nested = {{"a", {std::string(32, 'Z'), 5, nullptr}}, {"k", {{"x", "short"}}}};
  EXPECT_EQ(redact_token_like_values(nested).dump(), R"({"a":["<redacted:32 chars>",5,null],"k":{"x":"short"}})");
}

TEST(SessionRules, Suggestions) {
  // Each text must parse, as the result is used directly; one text may yield several rules, hence
  // the inner loop.
  auto allow = [](const Strings& texts) {
    std::vector<PermissionRule> rules;
    for (const auto& t : texts) {
      auto parsed = parse_permission_rule(t);
      for (auto& r : *parsed) rules.push_back(r);
    }
    return rules;
  };
  struct Case {
    std::string command;
    Strings allow;
    Strings expected;
  };
  const Case cases[] = {
      {"git status && npm run build", {}, {"Bash(git status*)", "Bash(npm run*)"}},
      {"ls -la", {}, {"Bash(ls -la)"}},
      {"sudo apt update", {}, {"Bash(sudo apt update)"}},
      {"FOO=1 make", {}, {"Bash(FOO=1 make)"}},
      {"git status && git diff", {"Bash(git status*)"}, {"Bash(git diff*)"}},
      {"cd /w/proj && make test", {}, {"Bash(make test*)"}},
      {"npm test; npm test", {}, {"Bash(npm test*)"}},
      {"rm -rf *", {}, {}},
      {"ls *.txt && git log", {}, {"Bash(git log*)"}},
      {"cat a?b", {}, {}},
  };
  for (const auto& c : cases) {
    auto rules = allow(c.allow);
    // The working folder matches the one in the "cd /w/proj" case, which is why that part yields
    // no rule.
    EXPECT_EQ(suggest_session_rules(c.command, "/w/proj", rules), c.expected) << c.command;
  }
  // A digit is fine after the first letter, while a capital and a doubled, trailing or leading
  // hyphen are refused.
  EXPECT_TRUE(is_kebab_name("run-all2"));
  EXPECT_FALSE(is_kebab_name("run--all"));
  EXPECT_FALSE(is_kebab_name("run-"));
  EXPECT_FALSE(is_kebab_name("Run"));
  EXPECT_FALSE(is_kebab_name("-la"));
}

}  // namespace
}  // namespace tevra::permissions
