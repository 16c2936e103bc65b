/*
 * Pins down which hooks texts are accepted, what they turn into, and the exact error text and
 * position for those that are refused. Most cases are rows in a table that looks at the first
 * handler of event "E". The tests go through the whole-text entry point, so JSON parsing, the
 * field descriptions in the header and the folding of time limits are checked together. The last
 * test covers merging.
 */
#include "core/hook_config/config.h"

#include <gtest/gtest.h>

namespace tevra::hook_config {
namespace {

// Folds success and failure into one string, so an unexpected success shows up as "OK" in a failed
// comparison.
std::string outcome(const json::ReadResult<HooksConfig>& r) { return r ? "OK" : r.error().to_string(); }

TEST(HooksConfigRead, ExampleFromTheDocs) {
  auto r = hooks_config_from_json_text(R"J({
  "PreToolUse": [{"matcher": "run_bash", "hooks": [
      {"type": "command", "command": "./check.sh", "timeout": 10, "if": "Bash(git push*)"},
      {"type": "mcp_tool", "server": "audit", "tool": "record_call", "note": "skipped"}]}],
  "Stop": [{"hooks": [{"type": "prompt", "prompt": "Is the task finished? $ARGUMENTS", "timeout_ms": 20000}]}]
})J");
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& pre = r->events.at("PreToolUse");
  ASSERT_EQ(pre.size(), 1u);
  EXPECT_EQ(pre[0].matcher, "run_bash");
  ASSERT_EQ(pre[0].hooks.size(), 2u);
  // Given as 10 seconds, read back as 10000 milliseconds.
  EXPECT_EQ(hook_time_limit_ms(pre[0].hooks[0]), 10000u);
  EXPECT_EQ(hook_if_condition(pre[0].hooks[0]), "Bash(git push*)");
  // The unknown member "note" is skipped without an error and leaves no trace in the handler, and
  // all of its optional fields stay empty.
  EXPECT_EQ(std::get<McpToolHook>(pre[0].hooks[1]), (McpToolHook{"audit", "record_call", {}, {}, {}}));
  const auto& stop = r->events.at("Stop");
  // The file gives no matcher here; a missing one reads as empty.
  EXPECT_EQ(stop[0].matcher, "");
  EXPECT_EQ(hook_time_limit_ms(stop[0].hooks[0]), 20000u);
}

TEST(HooksConfigRead, AcceptedShapes) {
  struct Case {
    const char* text;
    // None and 0 are different results: no limit given, against a limit of zero that was written
    // in the file.
    std::optional<std::uint64_t> limit;  // of the first handler of the first group of "E"
  };
  const Case cases[] = {
      {R"({"E":[{"hooks":[{"type":"command","command":"x","timeout":5,"timeout_ms":250}]}]})", 250},
      {R"({"E":[{"hooks":[{"type":"command","command":"x","timeout":5}]}]})", 5000},
      {R"({"E":[{"hooks":[{"type":"command","command":"x"}]}]})", std::nullopt},
      {R"({"E":[{"hooks":[{"type":0,"command":"x","timeout_ms":0}]}]})", 0},
      {R"({"E":[{"hooks":[["command","echo hi",null,1000]]}]})", 1000},
      {R"({"E":[{"hooks":[{"type":"command","command":"x","timeout":18446744073709551615}]}]})",
       std::numeric_limits<std::uint64_t>::max()},
      {R"({"E":[{"hooks":[{"type":"http","url":"u","headers":null,"allowedEnvVars":null}]}]})", std::nullopt},
      {R"({"E":[{"hooks":[{"type":"prompt","prompt":"p","extra":[1,2]}]}]})", std::nullopt},
      {R"({"E":[{"hooks":[{"type":"agent","prompt":"p"}]}]})", std::nullopt},
  };
  // The rows show that timeout_ms wins over timeout (250, not 5000), that a type may be given as
  // an index with 0 for command, that a handler may be an array in field order after its type, and
  // that the largest timeout is capped instead of wrapping. Null is fine for an optional field.
  for (const auto& c : cases) {
    auto r = hooks_config_from_json_text(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(hook_time_limit_ms(r->events.at("E")[0].hooks[0]), c.limit) << c.text;
  }
  auto array_form = hooks_config_from_json_text(R"({"E":[{"hooks":[["command","echo hi",null,1000]]}]})");
  // The array holds type, command, cwd and timeout_ms in that order, so the null is the cwd. The
  // trailing timeout and if are left out.
  EXPECT_EQ(std::get<CommandHook>(array_form->events.at("E")[0].hooks[0]).cwd, std::nullopt);

  auto empty = hooks_config_from_json_text("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->events.empty());
  auto lower = hooks_config_from_json_text(R"({"pretooluse":[], "Stop": []})");
  ASSERT_TRUE(lower);
  // Event names are kept as written, without case folding or a check against known events.
  EXPECT_EQ(lower->events.count("pretooluse"), 1u);
  auto twice = hooks_config_from_json_text(R"({"Stop":[{"matcher":"a"}], "Stop":[{"matcher":"b"}]})");
  ASSERT_TRUE(twice);
  ASSERT_EQ(twice->events.at("Stop").size(), 1u);
  // A repeated event replaces the earlier list, whereas a repeated field inside a group or handler
  // is an error. Joining lists is left to hooks_config_merge.
  EXPECT_EQ(twice->events.at("Stop")[0].matcher, "b");
  auto headers = hooks_config_from_json_text(
      R"({"E":[{"hooks":[{"type":"http","url":"u","headers":{"A":"1","A":"2"},"allowedEnvVars":["X","Y"]}]}]})");
  ASSERT_TRUE(headers);
  const auto& http = std::get<HttpHook>(headers->events.at("E")[0].hooks[0]);
  // Header names behave like event names: the later value wins.
  EXPECT_EQ(http.headers->at("A"), "2");
  EXPECT_EQ(*http.allowed_env_vars, (std::vector<std::string>{"X", "Y"}));
}

// Null is refused for matcher and hooks even though both may be left out, because they have a
// default but are not optional. In the array form the lengths count only what follows the type: 5
// fields for command, 6 for http. The last row has a good event "E" and a bad "F", and the whole
// text still fails.
TEST(HooksConfigRead, ErrorTexts) {
  struct Case {
    const char* text;
    const char* expected;  // without the position
  };
  // The object is read whole before its contents are checked, so every error inside it points
  // at its end: line 1, the column of the last "}".
  const Case cases[] = {
      {R"({"E":{}})", "invalid type: map, expected a sequence"},
      {R"({"E":[5]})", "invalid type: integer `5`, expected struct HookMatcherGroup"},
      {R"({"E":[{"matcher":null}]})", "invalid type: null, expected a string"},
      {R"({"E":[{"hooks":null}]})", "invalid type: null, expected a sequence"},
      {R"({"E":[{"matcher":"a","matcher":"b"}]})", "duplicate field `matcher`"},
      {R"({"E":[{"hooks":[5]}]})", "invalid type: integer `5`, expected internally tagged enum RawHookHandler"},
      {R"({"E":[{"hooks":[{"type":"command"}]}]})", "missing field `command`"},
      {R"({"E":[{"hooks":[{"command":"x"}]}]})", "missing field `type`"},
      {R"({"E":[{"hooks":[[]]}]})", "missing field `type`"},
      {R"({"E":[{"hooks":[{"type":"command","type":"command","command":"x"}]}]})", "duplicate field `type`"},
      {R"({"E":[{"hooks":[{"type":"Command","command":"x"}]}]})",
       "unknown variant `Command`, expected one of `command`, `http`, `mcp_tool`, `prompt`, `agent`"},
      {R"({"E":[{"hooks":[{"type":5,"command":"x"}]}]})",
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {R"({"E":[{"hooks":[{"type":true}]}]})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"E":[{"hooks":[{"type":"command","command":null}]}]})", "invalid type: null, expected a string"},
      {R"({"E":[{"hooks":[{"type":"command","command":"x","timeout_ms":1,"timeout_ms":2}]}]})",
       "duplicate field `timeout_ms`"},
      {R"({"E":[{"hooks":[{"type":"http","url":"u","headers":{"A":1}}]}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"E":[{"hooks":[{"type":"http","url":"u","headers":[]}]}]})", "invalid type: sequence, expected a map"},
      {R"({"E":[{"hooks":[{"type":"http","url":"u","allowedEnvVars":"X"}]}]})",
       "invalid type: string \"X\", expected a sequence"},
      {R"({"E":[{"hooks":[{"type":"agent"}]}]})", "missing field `prompt`"},
      {R"({"E":[{"hooks":[{"type":"command","command":"x","timeout":-1}]}]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"E":[{"hooks":[{"type":"command","command":"x","timeout":1.5}]}]})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"E":[{"hooks":[["command"]]}]})",
       "invalid length 0, expected struct variant RawHookHandler::Command with 5 elements"},
      {R"({"E":[{"hooks":[["http"]]}]})",
       "invalid length 0, expected struct variant RawHookHandler::Http with 6 elements"},
      {R"({"E":[{"hooks":[{"type":"command","command":"x"}]}], "F": [{"hooks":[{"type":"nope"}]}]})",
       "unknown variant `nope`, expected one of `command`, `http`, `mcp_tool`, `prompt`, `agent`"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    // rfind counts from 0 and columns from 1. For {"E":{}} the last brace is at index 7, so the
    // error is expected at column 8.
    std::string at_end = " at line 1 column " + std::to_string(text.rfind('}') + 1);
    EXPECT_EQ(outcome(hooks_config_from_json_text(text)), c.expected + at_end) << c.text;
  }
  // The top-level value itself has the wrong type here, and the position is the end of the four
  // characters of null.
  EXPECT_EQ(outcome(hooks_config_from_json_text("null")),
            "invalid type: null, expected struct HooksConfig at line 1 column 4");
  // A syntax error stops the parse before any handler is checked, so it points at the place
  // itself: column 35 is the opening quote of the second "command", where a comma is missing.
  EXPECT_EQ(outcome(hooks_config_from_json_text(R"({"E":[{"hooks":[{"type":"command" "command":"x"}]}]})")),
            "expected `,` or `}` at line 1 column 35");
}

TEST(HooksConfigMerge, AppendsPerEvent) {
  // Both results are dereferenced at once, so these texts must be valid.
  auto a = *hooks_config_from_json_text(R"({"Stop":[{"matcher":"u"}],"PreToolUse":[{"matcher":"u"}]})");
  auto b = *hooks_config_from_json_text(R"({"Stop":[{"matcher":"p"}],"SessionStart":[{"matcher":"p"}]})");
  // Stop is in both configs and keeps the earlier group "u" in front of "p". The other two events
  // come from one side each, which makes 3 in total.
  HooksConfig m = hooks_config_merge(a, b);
  ASSERT_EQ(m.events.at("Stop").size(), 2u);
  EXPECT_EQ(m.events.at("Stop")[0].matcher, "u");
  EXPECT_EQ(m.events.at("Stop")[1].matcher, "p");
  EXPECT_EQ(m.events.size(), 3u);
}

}  // namespace
}  // namespace tevra::hook_config
