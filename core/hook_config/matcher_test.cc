/*
 * Pins down the messages given for event names and matchers that take no effect, and the silence
 * given for those that work. Two helpers flatten a fault into its printed text, so one comparison
 * covers the presence of a fault, its problem and its suggestion. Tables of input and expected
 * text then run through them, first for event names, then for tool matchers. Checks after the
 * second table leave the default event, because the event decides which branch judges a matcher.
 * The expected strings depend on the tool and family tables, so a change there can alter them.
 */
#include "core/hook_config/matcher.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tevra::hook_config {
namespace {

std::optional<std::string> event_fault(std::string_view event) {
  auto fault = hook_event_fault(event);
  // The explicit optional type is needed: a plain string and nullopt have no common type for the
  // two arms of the conditional.
  return fault ? std::optional<std::string>(fault->to_string()) : std::nullopt;
}

// The default event carries a tool, so table rows with only a matcher take the tool branch; other
// branches are reached by passing an event.
std::optional<std::string> matcher_fault(std::string_view matcher, std::string_view event = "PreToolUse") {
  auto fault = hook_matcher_fault(event, matcher);
  return fault ? std::optional<std::string>(fault->to_string()) : std::nullopt;
}

// An event name in another case or spelling never fires: it is named with the event it meant.
TEST(HookEventFault, NamesWhatIsNoEvent) {
  // An exact name returns before any closest name is looked up, so each listed event must give no
  // fault at all.
  for (std::string_view event : hook_event_names()) EXPECT_EQ(event_fault(event), std::nullopt) << event;
  struct Case {
    std::string event;
    // A problem without the "did you mean" tail means no near name was found, as for "OnSave".
    std::optional<std::string> want;
  };
  const std::string never = "is not a hook event, so its hooks never run";
  const Case cases[] = {
      {"PreToolUSE", never + " (did you mean `PreToolUse`?)"},
      {"pre_tool_use", never + " (did you mean `PreToolUse`?)"},
      {"pretooluse", never + " (did you mean `PreToolUse`?)"},
      {"PreToolUses", never + " (did you mean `PreToolUse`?)"},
      {"SubAgentStop", never + " (did you mean `SubagentStop`?)"},
      {"Post-Tool-Use", never + " (did you mean `PostToolUse`?)"},
      {"OnSave", never},
  };
  for (const Case& c : cases) EXPECT_EQ(event_fault(c.event), c.want) << c.event;
}

// A matcher of a tool event that can select no tool is named with the matcher it meant; every
// matcher that selects a tool or an MCP server's tools is silent, as is any matcher of an event
// without a tool. A family's name, which rules take, selects nothing in a matcher: it is named
// with the family's tools.
TEST(HookMatcherFault, NamesMatchersThatSelectNoTool) {
  struct Case {
    std::string matcher;
    std::optional<std::string> want;
  };
  // Added once per list, however many family names it holds, since the check keeps a single flag:
  // "Bash|Edit" lists both names and then this text once.
  const std::string family = "; a matcher takes each tool's own name, not a family's";
  // The order is that of the tool traits table, which is walked to expand a family. Repeats are
  // dropped, so "Edit|Write" gives these four names once, and "Bash|run_bash|glob" gives
  // "run_bash|glob".
  const std::string writers = "write_file|edit_file|multi_edit|patch_file";
  const std::string readers = "read_file|read_files|glob|grep|list_dir";
  // Reached only when the expression meets no built-in tool's name and no MCP tool name can be
  // shown for it. "Bash.*" gets here because matching is case-sensitive and "run_bash" holds no
  // capital B.
  const std::string only = "matches no tool, only the name of a family: ";
  const std::string tested = "; a matcher is tested on each tool's own name";
  // An expression matches anywhere in a name: one that takes a single letter, or none, runs for
  // nearly every tool.
  const std::string every =
      "matches a single letter or nothing rather than a tool's name, so it runs for 39 tools (`read_file`, `ask_user`, `write_file`, `edit_file` ...)";
  // Close spellings take different paths. "Edit|Write.*" is split at its outer bar, and the first
  // faulty alternative is reported without a suggestion; in "(Bash|Read)$" the bar is inside
  // parentheses, so the expression is judged whole and both families are named. "run_bash " has a
  // blank, so it is no name list: as an expression it matches no tool, and folding then finds
  // run_bash. The count of 39 tools must follow the built-in tool table.
  const Case cases[] = {
      {"", std::nullopt},
      {"*", std::nullopt},
      {"run_bash", std::nullopt},
      {"run_bash|write_file", std::nullopt},
      {"read_file|glob", std::nullopt},
      {"mcp__server__tool", std::nullopt},
      {"mcp__server",
       "names no tool: `mcp__server`; a tool event is tested on a tool's whole name, "
       "mcp__<server>__<tool> (did you mean `mcp__server__.*`?)"},
      {"mcp__github__.*", std::nullopt},
      {"mcp__github__(create|update)_issue", std::nullopt},
      {"regex:^mcp__", std::nullopt},
      {".*_issue$", std::nullopt},
      {"(?i)MCP__files__.*", std::nullopt},
      {"mcp__.*", std::nullopt},
      {"regex:^read", std::nullopt},
      {"regex:^(read|write)_file$", std::nullopt},
      {"run_.*", std::nullopt},
      {"my-server",
       "matches no tool: neither a built-in tool's name nor, from its start, an MCP tool's (mcp__<server>__<tool>)"},
      {"_issue$",
       "matches no tool: neither a built-in tool's name nor, from its start, an MCP tool's (mcp__<server>__<tool>)"},
      {"run_bash, write_file",
       "matches no tool: neither a built-in tool's name nor, from its start, an MCP tool's (mcp__<server>__<tool>) (did you mean `run_bash|write_file`?)"},
      {"run_bash ", "matches no tool (did you mean `run_bash`?)"},
      {"Bash(rm*)",
       "is written as a permission rule, which a matcher is not: a matcher names tools (`run_bash`), and a "
       "pattern goes in the hook's `if` (did you mean `run_bash`?)"},
      {"run_\u200bbash", "holds the invisible character U+200B (did you mean `run_bash`?)"},
      {"\uff52un_bash", "holds the fullwidth character \uff52 (U+FF52), not its plain form (did you mean `run_bash`?)"},
      {"run_b\u0430sh",
       "holds the character \u0430 (U+0430), which looks like `a` but is not it (did you mean "
       "`run_bash`?)"},
      {"Bash", "names no tool: `Bash`" + family + " (did you mean `run_bash`?)"},
      {"bash", "names no tool: `bash`" + family + " (did you mean `run_bash`?)"},
      {"Bash|Edit", "names no tool: `Bash`, `Edit`" + family + " (did you mean `run_bash|" + writers + "`?)"},
      {"Edit|Write", "names no tool: `Edit`, `Write`" + family + " (did you mean `" + writers + "`?)"},
      {"Read", "names no tool: `Read`" + family + " (did you mean `" + readers + "`?)"},
      {"Write||", "names no tool: `Write`" + family + " (did you mean `" + writers + "`?)"},
      {"Bash|run_bash|glob", "names no tool: `Bash`" + family + " (did you mean `run_bash|glob`?)"},
      {"WebFetch", "names no tool: `WebFetch`" + family + " (did you mean `web_fetch`?)"},
      {"Shell", "names no tool: `Shell`" + family + " (did you mean `run_bash`?)"},
      {"BASH|edit_file", "names no tool: `BASH`" + family + " (did you mean `run_bash|edit_file`?)"},
      {"MultiEdit|LS",
       "names no tool: `MultiEdit`, `LS`" + family + " (did you mean `" + writers + "|" + readers + "`?)"},
      {"Run_Bash", "names no tool: `Run_Bash` (did you mean `run_bash`?)"},
      {"RUN_BASH", "names no tool: `RUN_BASH` (did you mean `run_bash`?)"},
      {"run_bsh", "names no tool: `run_bsh` (did you mean `run_bash`?)"},
      {"Frobnicate", "names no tool: `Frobnicate`"},
      {"run_bash(", "is not a regular expression that can be read (missing ): run_bash() (did you mean `run_bash`?)"},
      {"(run_bash", "is not a regular expression that can be read (missing ): (run_bash) (did you mean `run_bash`?)"},
      {"regex:[Bash", "is not a regular expression that can be read (missing ]: [Bash) (did you mean `run_bash`?)"},
      {"Bash.*", only + "`Bash`" + tested + " (did you mean `run_bash`?)"},
      {"regex:^Edit$", only + "`Edit`" + tested + " (did you mean `" + writers + "`?)"},
      {"Edit|Write.*", "has the alternative `Edit`, which " + only + "`Edit`" + tested},
      {"run_bash|wrte_file.*",
       "has the alternative `wrte_file.*`, which matches no tool: neither a built-in tool's "
       "name nor, from its start, an MCP tool's (mcp__<server>__<tool>)"},
      {"(Bash|Read)$", only + "`Bash`, `Read`" + tested + " (did you mean `run_bash|" + readers + "`?)"},
      {"[run_bash]", every + " (did you mean `run_bash`?)"},
      {"()", every},
      {"regex:.", every},
      {"run_bash|(x?)", "has the alternative `(x?)`, which " + every},
      {"run-bash", "matches no tool (did you mean `run_bash`?)"},
      {"Run Bash", "matches no tool (did you mean `run_bash`?)"},
  };
  for (const Case& c : cases) EXPECT_EQ(matcher_fault(c.matcher), c.want) << c.matcher;
  // With the default event of the table above, these complete the five tool events. Only the
  // presence of a fault is checked, since the wording does not depend on which of them is passed.
  for (std::string_view event : {"PostToolUse", "PostToolUseFailure", "PermissionDenied", "PermissionRequest"}) {
    EXPECT_NE(matcher_fault("Run_Bash", event), std::nullopt) << event;
  }
  // Other events test their matchers on other subjects (a notification's kind, a file's name ...);
  // an expression that cannot be read selects nothing anywhere.
  for (std::string_view event : {"Notification", "FileChanged", "SubagentStop"}) {
    // "Run_Bash" holds only name characters, so for these events it is accepted without being
    // compiled.
    EXPECT_EQ(matcher_fault("Run_Bash", event), std::nullopt) << event;
    // A parenthesis is no name character, so this text is compiled as an expression and fails.
    EXPECT_NE(matcher_fault("(", event), std::nullopt) << event;
  }
  // A session starts as "startup" or "resume"; the events without a subject test no matcher.
  EXPECT_EQ(matcher_fault("startup|resume", "SessionStart"), std::nullopt);
  // One matching value is enough: the search finds "st" at the start of "startup", and "resume" is
  // not tried.
  EXPECT_EQ(matcher_fault("regex:^st", "SessionStart"), std::nullopt);
  // Neither value is near "clear", so the problem stands alone.
  EXPECT_EQ(matcher_fault("clear", "SessionStart"),
            "selects no SessionStart: its `source` is one of `startup`, `resume`");
  // List names are compared exactly, so the capital letter alone makes this a fault.
  EXPECT_EQ(matcher_fault("Startup", "SessionStart"),
            "selects no SessionStart: its `source` is one of `startup`, `resume` (did you mean `startup`?)");
  // The check for events without a subject comes before the tool checks, so even a real tool's
  // name is reported here.
  EXPECT_EQ(matcher_fault("run_bash", "Stop"),
            "is never tested: Stop carries nothing a matcher selects, so the group runs at every one (did you mean "
            "`*`?)");
  // An empty matcher returns before the event is looked at. With that order reversed, a group on
  // Stop that gives no matcher would be reported.
  EXPECT_EQ(matcher_fault("", "Stop"), std::nullopt);
}

}  // namespace
}  // namespace tevra::hook_config
