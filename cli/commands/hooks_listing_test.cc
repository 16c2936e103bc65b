/*
 * Compares the two renderers with complete expected texts, so a changed blank, column or note
 * fails a test. Settings JSON is parsed by hooks_of and handed to `table` or `show`, which return
 * what was written to `out`. Everything runs in the test process, without the trust decision or
 * the layered loading that the commands put in front.
 */
#include "cli/commands/hooks_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/permissions/settings.h"

namespace tevra::cli {
namespace {

// A text that does not parse fails the test but still yields an empty configuration, so the caller
// can go on. The error is read only when the expectation fails, which matters because a parsed
// result holds none.
hook_config::HooksConfig hooks_of(std::string_view settings_text) {
  auto s = permissions::settings_json_from_str(settings_text);
  EXPECT_TRUE(s.has_value()) << s.error().to_string();
  return s ? s->hooks : hook_config::HooksConfig{};
}

// Uses the default fault context, which names no MCP servers; the `guard` hook is expected without
// a mark here.
std::string table(std::string_view settings_text) {
  CommandOutput out;
  render_hooks_table(hooks_of(settings_text), out);
  return out.out;
}

std::string show(std::string_view settings_text, std::string_view event) {
  CommandOutput out;
  render_hooks_event(hooks_of(settings_text), event, out);
  return out.out;
}

// One event with every hook kind, shared by the table and detail tests. The first hook relies on
// `/srv/hooks` not existing on the machine that runs the tests. The headers are written as X-B
// before X-A so that sorting shows, and both values begin with `secret` so that one search can
// find either.
constexpr std::string_view kPreToolUse = R"json({"hooks":{"PreToolUse":[
  {"matcher":"run_bash","hooks":[
    {"type":"command","command":"./check.sh","cwd":"/srv/hooks","if":"Bash(git *)"},
    {"type":"http","url":"https://hooks.example/pre","headers":{"X-B":"secret-b","X-A":"secret-a"},
     "allowedEnvVars":["TOKEN","HOME"],"timeout":5}]},
  {"matcher":"","hooks":[
    {"type":"prompt","prompt":"Is this safe?"},
    {"type":"prompt","prompt":"Again?","model":"small","timeout_ms":1500},
    {"type":"mcp_tool","server":"guard","tool":"inspect"},
    {"type":"agent","prompt":"Review","model":"big"},
    {"type":"agent","prompt":"Review quietly"}]}]}})json";

TEST(HooksListing, TableOfOneEvent) {
  // Each title is padded to 20, 30 or 40 characters and followed by one blank, so MATCHER starts
  // at column 21 and COMMAND at column 52, counted from 0.
  const std::string header =
      "EVENT                MATCHER                        COMMAND                                  TIMEOUT\n";
  // The rows keep the order of the settings and repeat the event and matcher. The time limits show
  // each source: 5 seconds become 5000ms, 1500 is taken as it is, and the rest are the defaults of
  // 30000ms for prompts and 60000ms for other kinds. The three notes follow the order of their
  // marked rows.
  EXPECT_EQ(
      table(kPreToolUse),
      header +
          "PreToolUse           run_bash                       ./check.sh [never runs]                  60000ms\n"
          "PreToolUse           run_bash                       http:https://hooks.example/pre           5000ms\n"
          "PreToolUse           *                              prompt                                   30000ms\n"
          "PreToolUse           *                              prompt (model=small)                     1500ms\n"
          "PreToolUse           *                              mcp_tool:guard/inspect                   60000ms\n"
          "PreToolUse           *                              agent (model=big) [never runs]           60000ms\n"
          "PreToolUse           *                              agent [never runs]                       60000ms\n"
          "note: the hook `./check.sh` of PreToolUse never runs as written: the folder `/srv/hooks` it runs in does "
          "not exist, so the hook never starts\n"
          "note: the hook `agent (model=big)` of PreToolUse never runs as written: pavix does not run hooks of kind "
          "`agent`: such a hook is kept and never runs (a `prompt` hook asks a model)\n"
          "note: the hook `agent` of PreToolUse never runs as written: pavix does not run hooks of kind `agent`: such "
          "a hook is kept and never runs (a `prompt` hook asks a model)\n");
  // Padding counts characters, not bytes; a text longer than its column is kept whole.
  EXPECT_EQ(table(R"({"hooks":{"Notification":[{"matcher":"ÄÖÜ","hooks":[
      {"type":"command","command":"echo a-command-text-that-is-longer-than-forty-chars"}]}]}})"),
            header +
                "Notification         ÄÖÜ                            "
                "echo a-command-text-that-is-longer-than-forty-chars 60000ms\n");
}

// A hook under a name that is no event, or behind a matcher that selects no tool, is marked in
// its row and said why below the table.
TEST(HooksListing, HooksThatNeverRunAreMarked) {
  const std::string header =
      "EVENT                MATCHER                        COMMAND                                  TIMEOUT\n";
  // Only the cell at fault carries the mark: the misspelt event leaves its valid matcher
  // `run_bash` plain, and the commands `g`, `h` and `i` stay unmarked. The first row is shifted
  // because its marked event name is 23 characters long.
  EXPECT_EQ(
      table(R"({"hooks":{"PreToolUSE":[{"matcher":"run_bash","hooks":[{"type":"command","command":"g"}]}],
      "PreToolUse":[{"matcher":"Run_Bash","hooks":[{"type":"command","command":"h"}]},
                    {"matcher":"Bash","hooks":[{"type":"command","command":"i"}]}]}})"),
      header +
          "PreToolUSE [never runs] run_bash                       g                                        60000ms\n"
          "PreToolUse           Run_Bash [never runs]          h                                        60000ms\n"
          "PreToolUse           Bash [never runs]              i                                        60000ms\n"
          "note: `PreToolUSE` is not a hook event, so its hooks never run (did you mean `PreToolUse`?)\n"
          "note: the matcher `Run_Bash` of PreToolUse names no tool: `Run_Bash` (did you mean `run_bash`?)\n"
          "note: the matcher `Bash` of PreToolUse names no tool: `Bash`; a matcher takes each tool's own name, not a "
          "family's (did you mean `run_bash`?)\n");
}

TEST(HooksListing, NothingConfigured) {
  const std::string none =
      "(no hooks configured)\n  configure hooks in ~/.pavix/settings.json or <cwd>/.pavix/settings.json\n";
  // The third text has events whose lists are empty, which must count as nothing configured just
  // like having no events.
  for (std::string_view text : {R"({})", R"({"hooks":{}})", R"({"hooks":{"Stop":[],"PreToolUse":[]}})"}) {
    EXPECT_EQ(table(text), none) << text;
  }
}

TEST(HooksListing, ShowOneEvent) {
  // Header names come out sorted as `X-A, X-B`, while the environment names keep their written
  // order, `TOKEN, HOME`. The empty matcher is shown as `*`, and optional lines such as `cwd`,
  // `if` and `model` appear only for hooks that set them.
  EXPECT_EQ(show(kPreToolUse, "PreToolUse"),
            "hooks for event 'PreToolUse' (2 group(s)):\n\n"
            "  group[0] matcher: run_bash\n"
            "    handler[0]:\n"
            "      command: ./check.sh\n"
            "      cwd: /srv/hooks\n"
            "      if: Bash(git *)\n"
            "      timeout: 60000ms\n"
            "    handler[1]:\n"
            "      http: https://hooks.example/pre\n"
            "      headers: X-A, X-B\n"
            "      allowedEnvVars: TOKEN, HOME\n"
            "      timeout: 5000ms\n"
            "\n"
            "  group[1] matcher: *\n"
            "    handler[0]:\n"
            "      prompt: Is this safe?\n"
            "      timeout: 30000ms\n"
            "    handler[1]:\n"
            "      prompt: Again?\n"
            "      model: small\n"
            "      timeout: 1500ms\n"
            "    handler[2]:\n"
            "      mcp_tool: guard/inspect\n"
            "      timeout: 60000ms\n"
            "    handler[3]:\n"
            "      agent: Review\n"
            "      note: never runs: pavix does not run hooks of kind `agent`\n"
            "      model: big\n"
            "      timeout: 60000ms\n"
            "    handler[4]:\n"
            "      agent: Review quietly\n"
            "      note: never runs: pavix does not run hooks of kind `agent`\n"
            "      timeout: 60000ms\n"
            "\n");
  const std::string shown = show(kPreToolUse, "PreToolUse");
  // Guards the header values on its own, so a later change to the expected text above cannot let
  // them through unnoticed.
  EXPECT_EQ(shown.find("secret"), std::string::npos);
}

TEST(HooksListing, ShowAnEventThatIsNotThere) {
  EXPECT_EQ(show(kPreToolUse, "Stop"), "no hooks configured for event 'Stop'\n  configured events: PreToolUse\n");
  // Event names are matched with their case; the note then offers the configured spelling.
  EXPECT_EQ(show(kPreToolUse, "pretooluse"),
            "no hooks configured for event 'pretooluse'\n  configured events: PreToolUse\n");
  // Without any configured event the line that lists them is missing altogether.
  EXPECT_EQ(show("{}", "Stop"), "no hooks configured for event 'Stop'\n");
}

}  // namespace
}  // namespace tevra::cli
