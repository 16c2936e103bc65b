/*
 * Checks the diagnosis that permission_rule_meaning_fault gives for the text of one permission
 * rule, and the printable form that visible_rule_text makes of it. The first test runs a table
 * that pairs a rule text with the exact problem sentence and replacement rule expected, or with
 * nothing for a rule that passes in silence. The second pins the escaping on its own, which the
 * first also relies on to label a failing row. Rows share no state, but some expected suggestions
 * contain the home folder of the machine the test runs on.
 */
#include "core/permissions/rule_meaning.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/platform/model_path.h"
#include "core/platform/paths.h"

namespace tevra::permissions {
namespace {

// Each rule that parses but cannot cover what it plainly means, with what is wrong and the text
// that would; every rule form users write today is silent.
TEST(RuleMeaning, NamesWhatCannotCoverItsMeaning) {
  // The rows with `~` or `$HOME` expect the real home folder in the suggestion, so it has to be
  // looked up: with /home/u the text Write(~/proj/x) must come back as Write(/home/u/proj/x). The
  // comparison is byte for byte, hence the lexical normalisation, which settles the spelling
  // without looking at the disk.
  const std::string home = platform::normalize_lexically(platform::home_dir().value_or("/").string());
  // A row takes one of three shapes: neither optional set for a silent rule, both set, or a
  // problem alone where no replacement is offered, as for Frobnicate(x). A suggestion without a
  // problem would go unchecked, because the loop leaves such a row before it compares suggestions.
  struct Case {
    // A string rather than a character pointer, because one row contains a NUL byte; that row
    // passes its length, 10, since the text would otherwise end after `Bash(rm`.
    std::string text;
    std::optional<std::string> problem;  // none: silent
    // The whole rule to write instead, not just the changed part. A tool spelling that names a
    // tool is kept, so bash(rm:*) gives bash(rm*). It can repair more than the fault reported:
    // Bash(rm:*)) is reported for its `)`, but the suggestion drops the `:` as well.
    std::optional<std::string> suggestion;
  };
  // Rows append the tool part in backticks as the parser cuts it. The blank in `Bash ` therefore
  // stays visible, and Bash[rm*] is quoted whole, since without a `(` the entire text is the tool
  // part.
  const std::string no_tool = "names no tool: ";
  // Takes precedence over a blank at the end: Bash(  ls  ) expects this sentence, while its
  // suggestion Bash(ls) drops the blanks on both sides.
  const std::string begins =
      "has a blank at the start of its pattern, which no command or path it is matched against has";
  // Completed by the pattern without its final star, in backticks. The colon is an ordinary
  // character to the matcher, so Bash(rm:*) covers `rm:x` but not `rm x`, whereas the suggested
  // rm* covers both `rm` and `rm x`. The table expects this for shell rules only; Read(rm:*) is a
  // silent row.
  const std::string prefix =
      "ends in `:*`, which is no prefix form here: the pattern covers only commands that "
      "begin with ";
  const std::string from_here =
      "has a pattern that begins with `./`, which no path it is matched against does: paths are matched as written "
      "from the working folder, without `./`";
  const std::string ends = "has a blank at the end of its pattern, which no command or path it is matched against has";
  const Case cases[] = {
      // Everyday forms.
      {"Bash(npm test)", std::nullopt, std::nullopt},
      {"Bash(git push*)", std::nullopt, std::nullopt},
      {"Bash", std::nullopt, std::nullopt},
      {"bash(ls *)", std::nullopt, std::nullopt},
      {"run_bash(rm*)", std::nullopt, std::nullopt},
      {"Read(secrets/**)", std::nullopt, std::nullopt},
      {"Read(../shared/**)", std::nullopt, std::nullopt},
      {"glob(./src/*.rs)", std::nullopt, std::nullopt},  // glob's pattern is matched as the model writes it
      {"Bash(./run.sh)", std::nullopt, std::nullopt},
      {"Read(rm:*)", std::nullopt, std::nullopt},
      {"Bash(echo a:b)", std::nullopt, std::nullopt},
      {"Write(src/my file.txt)", std::nullopt, std::nullopt},
      {"Write(vk)", std::nullopt, std::nullopt},
      {"WebFetch(domain:example.com)", std::nullopt, std::nullopt},
      {"WebFetch(domain:*.example.com:8080)", std::nullopt, std::nullopt},
      {"WebFetch(domain:exa mple.com)", "has ` ` in its host, which no host name holds, so it never meets a fetch",
       std::nullopt},
      {"WebSearch", std::nullopt, std::nullopt},
      {"mcp__server__tool", std::nullopt, std::nullopt},
      {"mcp__server__*", std::nullopt, std::nullopt},
      {"mcp__files__read(*x*)", std::nullopt, std::nullopt},
      {"mcp__files__read({\"path\":\"x\"})", std::nullopt, std::nullopt},
      {"mcp__files__read(x)",
       "is matched against the call's input written as JSON (`{\"...\": ...}`), which a "
       "pattern that begins with `x` never matches",
       std::nullopt},
      {"WebFetch(https://example.com/*)",
       "is matched against the call's input written as JSON (`{\"...\": ...}`) "
       "and against `domain:<host>`, which a pattern that begins with `h` never "
       "matches",
       std::nullopt},
      {"read_file(.env)", std::nullopt, std::nullopt},
      {"Bash(echo (a))", std::nullopt, std::nullopt},
      {"Bash(echo héllo)", std::nullopt, std::nullopt},
      {"  Read  ", std::nullopt, std::nullopt},
      // Texts the parser refuses are its own to name.
      {"Bash(rm*", std::nullopt, std::nullopt},
      // Tool parts that name no tool.
      {"BASH(rm*)", no_tool + "`BASH`", "Bash(rm*)"},
      {"Bash (rm*)", no_tool + "`Bash `", "Bash(rm*)"},
      {"Shell(rm*)", no_tool + "`Shell`", "Bash(rm*)"},
      {"Bash[rm*]", no_tool + "`Bash[rm*]`", "Bash(rm*)"},
      {"Bash{rm*}", no_tool + "`Bash{rm*}`", "Bash(rm*)"},
      {"Bash: rm*", no_tool + "`Bash: rm*`", "Bash(rm*)"},
      {"Bash rm*", no_tool + "`Bash rm*`", "Bash(rm*)"},
      {"Run_Bash(rm*)", no_tool + "`Run_Bash`", "run_bash(rm*)"},
      {"Bsh(rm*)", no_tool + "`Bsh`", "Bash(rm*)"},
      {"Terminal", no_tool + "`Terminal`", "Bash"},
      {"MultiEdit(vk)", no_tool + "`MultiEdit`", "Write(vk)"},
      // Another program's name for the writers, which names no tool here.
      {"Edit(vk)", no_tool + "`Edit`", "Write(vk)"},
      {"edit(vk)", no_tool + "`edit`", "Write(vk)"},
      {"Edit", no_tool + "`Edit`", "Write"},
      {"Edit(./src/**)", no_tool + "`Edit`", "Write(src/**)"},
      {"Writes(vk)", no_tool + "`Writes`", "Write(vk)"},
      {"ls)", no_tool + "`ls)`", std::nullopt},
      {"Frobnicate(x)", no_tool + "`Frobnicate`", std::nullopt},
      // Parentheses of a shell pattern that pair with none.
      {"Bash(rm*))", "has a `)` in its pattern that closes nothing", "Bash(rm*)"},
      {"Bash(a)b)", "has a `)` in its pattern that closes nothing", std::nullopt},
      {"Bash((rm*)", "has a `(` in its pattern that is never closed", "Bash(rm*)"},
      {"Bash(rm*)))", "has a `)` in its pattern that closes nothing", "Bash(rm*)"},
      // The prefix form of other programs: here ":*" is two characters of the pattern. "X*"
      // covers X alone and with arguments, as the prefix form meant.
      {"Bash(rm:*)", prefix + "`rm:`", "Bash(rm*)"},
      {"Bash(npm run test:*)", prefix + "`npm run test:`", "Bash(npm run test*)"},
      {"Bash(rm :*)", prefix + "`rm :`", "Bash(rm*)"},
      {"bash(rm:*)", prefix + "`rm:`", "bash(rm*)"},
      {"run_bash(git push:*)", prefix + "`git push:`", "run_bash(git push*)"},
      {"Bash(rm:*))", "has a `)` in its pattern that closes nothing", "Bash(rm*)"},
      {"BASH(rm:*)", no_tool + "`BASH`", "Bash(rm*)"},
      // A path pattern from "./", which no path it is matched against has.
      {"Read(./secrets/**)", from_here, "Read(secrets/**)"},
      {"Write(./vk)", from_here, "Write(vk)"},
      {"read_file(./.env)", from_here, "read_file(.env)"},
      {"Read(././x)", from_here, "Read(x)"},
      // Blanks at the ends of a pattern.
      {"Bash( rm*)", begins, "Bash(rm*)"},
      {"Bash(rm* )", ends, "Bash(rm*)"},
      {"Bash(  ls  )", begins, "Bash(ls)"},
      {"Read( .env)", begins, "Read(.env)"},
      // Characters no command or path holds as written.
      {"Bash(rm\t*)", "holds the control character U+0009", "Bash(rm *)"},
      {std::string("Bash(rm\0*)", 10), "holds the control character U+0000", "Bash(rm*)"},
      {"Bash(rm\n*)", "holds the control character U+000A", "Bash(rm *)"},
      {"Bash(rm\x7f*)", "holds the control character U+007F", "Bash(rm*)"},
      {"Bash(rm\u200b*)", "holds the invisible character U+200B", "Bash(rm*)"},
      {"Bash(\u200drm*)", "holds the invisible character U+200D", "Bash(rm*)"},
      {"Bash\ufeff(rm*)", "holds the invisible character U+FEFF", "Bash(rm*)"},
      {"Bash(rm\u202e*)", "holds the invisible character U+202E", "Bash(rm*)"},
      {"Bash(rm\u00a0*)", "holds the blank U+00A0, which is not a plain space", "Bash(rm *)"},
      {"Bash(rm\u3000*)", "holds the blank U+3000, which is not a plain space", "Bash(rm *)"},
      {"Bash(rm \u201cvk\u201d)", "holds the typographic quote \u201c (U+201C), not a plain quote", "Bash(rm vk)"},
      {"Bash(rm \u2018vk\u2019)", "holds the typographic quote \u2018 (U+2018), not a plain quote", "Bash(rm vk)"},
      {"\u201cBash\u201d", "holds the typographic quote \u201c (U+201C), not a plain quote", "Bash"},
      {"Bash(\uff52\uff4d*)", "holds the fullwidth character \uff52 (U+FF52), not its plain form", "Bash(rm*)"},
      {"\uff22ash(rm*)", "holds the fullwidth character \uff22 (U+FF22), not its plain form", "Bash(rm*)"},
      {"Bash(rm\uff0a)", "holds the fullwidth character \uff0a (U+FF0A), not its plain form", "Bash(rm*)"},
      // Every class of character no command or path holds as written, whatever the example.
      {"Bash(rm\u2028*)", "holds the blank U+2028, which is not a plain space", "Bash(rm *)"},
      {"Bash(rm\u2029*)", "holds the blank U+2029, which is not a plain space", "Bash(rm *)"},
      {"Bash(r\u0303m*)",
       "holds the combining mark U+0303, which changes how the character before it looks and "
       "nothing else",
       "Bash(rm*)"},
      {"Bash(rm\ufe0f*)", "holds the invisible character U+FE0F", "Bash(rm*)"},
      {"Bash(rm\u3164*)", "holds the invisible character U+3164", "Bash(rm*)"},
      {"Bash(rm\U000e0041*)", "holds the invisible character U+E0041", "Bash(rm*)"},
      {"Bash(rm\ue000*)", "holds U+E000, a private-use or unassigned character", "Bash(rm*)"},
      {"Bash(rm \u2013rf*)", "holds the character \u2013 (U+2013), which looks like `-` but is not it",
       "Bash(rm -rf*)"},
      {"Bash(rm \u2014rf*)", "holds the character \u2014 (U+2014), which looks like `-` but is not it",
       "Bash(rm -rf*)"},
      {"Bash(\U0001d42b\U0001d426*)", "holds the character \U0001d42b (U+1D42B), which looks like `r` but is not it",
       "Bash(rm*)"},
      {"Bash(r\u043c*)", std::nullopt, std::nullopt},  // Cyrillic "м" folds to no ASCII letter
      {"Bash(\u0440m*)", "holds the character \u0440 (U+0440), which looks like `p` but is not it", "Bash(pm*)"},
      {"Write(src\u2215**)", "holds the character \u2215 (U+2215), which looks like `/` but is not it",
       "Write(src/**)"},
      // Spellings a command or path is never matched in.
      {"Bash(git  push*)",
       "has two blanks in a row, which a command's words as bash reads them never have: they "
       "are matched one blank apart",
       "Bash(git push*)"},
      {"Bash(rm \"vk\")",
       "holds the quote `\"`: a command is matched as bash reads it too, quotes removed, so this "
       "pattern covers only lines written with these quotes",
       "Bash(rm vk)"},
      {"Bash(echo \")\")",
       "holds the quote `\"`: a command is matched as bash reads it too, quotes removed, so this "
       "pattern covers only lines written with these quotes",
       std::nullopt},
      {"Bash(rm `x`*)",
       "holds a command substitution, which bash replaces by what the command prints: a command is "
       "matched as bash reads it too, so this pattern covers only lines written so",
       std::nullopt},
      {"Bash(rm $(cat f))",
       "holds a command substitution, which bash replaces by what the command prints: a command "
       "is matched as bash reads it too, so this pattern covers only lines written so",
       std::nullopt},
      {"Write(~/proj/x)",
       "holds `~`, which no rule expands: a path is matched as the tool names it, from the "
       "working folder or from `/`",
       "Write(" + home + "/proj/x)"},
      {"Write($HOME/proj/x)",
       "holds `$HOME`, which no rule expands: a path is matched as the tool names it, from "
       "the working folder or from `/`",
       "Write(" + home + "/proj/x)"},
      {"Read(${XDG_CONFIG_HOME}/x)",
       "holds `${XDG_CONFIG_HOME}`, which no rule expands: a path is matched as the "
       "tool names it, from the working folder or from `/`",
       std::nullopt},
      // A pattern that is a whole rule, which no command, path or input is.
      {"Bash(Bash(rm*))",
       "has a whole rule, `Bash(rm*)`, for its pattern, which no command, path or input it is "
       "matched against is",
       "Bash(rm*)"},
      {"Read(Read(.env))",
       "has a whole rule, `Read(.env)`, for its pattern, which no command, path or input it is "
       "matched against is",
       "Read(.env)"},
      {"Write(Bash(rm:*))",
       "has a whole rule, `Bash(rm:*)`, for its pattern, which no command, path or input it is "
       "matched against is",
       "Bash(rm*)"},
      {"Bash(Bash(Bash(rm*)))",
       "has a whole rule, `Bash(Bash(rm*))`, for its pattern, which no command, path or "
       "input it is matched against is",
       "Bash(rm*)"},
      {"Bash(git(x))", std::nullopt, std::nullopt},
      // MCP tool parts outside the forms a rule takes: a tool part is no pattern, and a rule over a
      // whole server takes none.
      {"mcp__srv__.+",
       "names no tool: `.+` holds `+`, which no tool's name does; a rule's tool part is no pattern: "
       "it names one tool (`mcp__srv__<tool>`) or every tool of the server (`mcp__srv`)",
       "mcp__srv"},
      {"mcp__srv__*.*",
       "names no tool: `*.*` holds `*`, which no tool's name does; a rule's tool part is no pattern: "
       "it names one tool (`mcp__srv__<tool>`) or every tool of the server (`mcp__srv`)",
       "mcp__srv"},
      {"mcp__srv__get_[a-z]*",
       "names no tool: `get_[a-z]*` holds `[`, which no tool's name does; a rule's tool part "
       "is no pattern: it names one tool (`mcp__srv__<tool>`) or every tool of the server "
       "(`mcp__srv`)",
       std::nullopt},
      {"mcp__srv__a|b",
       "names no tool: `a|b` holds `|`, which no tool's name does; a rule's tool part is no pattern: "
       "it names one tool (`mcp__srv__<tool>`) or every tool of the server (`mcp__srv`)",
       std::nullopt},
      {"mcp__*__x", "names no MCP server: `*`, since a server's name holds only letters, digits, `_` and `-`",
       std::nullopt},
      {"mcp__srv__*({\"a\":1})",
       "takes every tool of the MCP server `srv` only without a pattern: with one it is "
       "matched against a tool named `mcp__srv__*`, which no tool is",
       std::nullopt},
      {"MCP__srv__x", "names no tool: `MCP__srv__x`", "mcp__srv__x"},
      {"mcp-srv__x", "names no tool: `mcp-srv__x`", "mcp__srv__x"},
      {"mcp__srv-2__read.file", std::nullopt, std::nullopt},
      {"mcp__srv__read-file", std::nullopt, std::nullopt},
      {"Bash(cat ~/.ssh/*)",
       "holds `~`, which no rule expands: a command is also matched as bash settles it, with "
       "the value in its place, so this pattern covers only lines that spell it so",
       "Bash(cat " + home + "/.ssh/*)"},
  };
  for (const Case& c : cases) {
    // Names the row in the failures below, whose own output does not show the rule text. It goes
    // through visible_rule_text because several rows differ by nothing but a control or invisible
    // character.
    SCOPED_TRACE(visible_rule_text(c.text));
    // Nothing comes back for a rule with no fault to report, and also for a text the parser
    // refuses, such as `Bash(rm*` without its closing parenthesis, so an empty result does not
    // show that the text parses.
    const auto fault = permission_rule_meaning_fault(c.text);
    EXPECT_EQ(fault.has_value(), c.problem.has_value());
    // Both empty is the passing case for silent rows; one empty has just been recorded as a
    // failure. Either way there is nothing to compare, and an empty optional must not be
    // dereferenced.
    if (!fault || !c.problem) continue;
    EXPECT_EQ(fault->problem, *c.problem);
    // An empty optional equals only another empty one, so a row without a suggestion fails if the
    // checker offers one.
    EXPECT_EQ(fault->suggestion, c.suggestion);
  }
}

TEST(RuleMeaning, VisibleText) {
  EXPECT_EQ(visible_rule_text("Bash(rm\t*)"), "Bash(rm\\t*)");
  // The explicit length of 3 keeps the byte after the NUL; built from the pointer alone, the
  // string would be just `a`.
  EXPECT_EQ(visible_rule_text(std::string("a\0b", 3)), "a\\u0000b");
  EXPECT_EQ(visible_rule_text("a\u200bb\u00a0c"), "a\\u200bb\\u00a0c");
  // Curly quotes and fullwidth letters can be seen, so they stay as they are here, although the
  // meaning check reports them as faults.
  EXPECT_EQ(visible_rule_text("\u201cq\u201d \uff52"), "\u201cq\u201d \uff52");
}

}  // namespace
}  // namespace tevra::permissions
