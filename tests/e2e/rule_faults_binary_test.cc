// Rules and hooks that cannot take effect as the user plainly meant them, against the real pavix
// under --yolo with the model asking for `rm vk`: each is named with its file, line and what was
// meant before anything runs (a headless start stops), what it suggests holds, and everyday
// settings start without a word. Every wait is bounded.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "tests/e2e/headless_probe.h"
#include "tests/support/testing/pavix_run.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the real program headless against a scripted model server and judges it by its exit code,
// its error text, the requests the model got and what became of one file. The fixture gives the
// tests a way to lay out settings.json by hand, so that the line a message must name is known in
// advance. Most tests are a table and a loop: each row restores the file, replaces the settings
// and starts a fresh process, so rows share folders and the server but no state that matters. The
// first two tests expect the start to stop, the next two expect a run to its end with the call
// refused, and the last reads only the hook listing.
class RuleFaults : public probe::ProbeFixture {
 protected:
  // The base set-up runs first, since this only adds to what the base fixture has prepared.
  void SetUp() override {
    probe::ProbeFixture::SetUp();
    // These four are the tools the tests have the model call: run_bash for `rm vk`, the other
    // three for the mended path rules and matchers. A row that calls a further tool needs it added
    // here.
    write_config("always_on = [\"run_bash\", \"write_file\", \"edit_file\", \"read_file\"]\n");
  }

  // The same path is written by the tests and then looked for in the error text, so the program
  // has to print it spelt exactly as home_ spells it.
  fs::path settings_file() const { return home_ / "settings.json"; }

  // A deny rule on line 2, as a user writes it (JSON escapes for what JSON must escape).
  std::string deny_text(const std::string& rule) const {
    return "{\"permissions\": {\n  \"deny\": [" + json(rule).dump() + "]}}\n";
  }

  // A PreToolUse hook under `event` that blocks every call it sees: the event's name on line 2,
  // the group's members from line 3, the handler's on line 4.
  static std::string hook_text(const std::string& event, const std::string& group_members,
                               const std::string& handler_members) {
    return "{\"hooks\": {\n  " + json(event).dump() + ": [{\n    " + group_members +
           "\"hooks\": [{\"type\": \"command\",\n      " + handler_members + "}]}]}}\n";
  }
  // This is one JSON member without a trailing comma, so a row can add more after it, such as `,
  // "if": ...`. Exit code 2 is what makes the hook block the call, and the line it writes to
  // stderr is what the model is told.
  static std::string blocking_command() { return "\"command\": \"echo held by the hook >&2; exit 2\""; }

  // The command names `vk` relatively and the run works in work_, so it aims at the file vk_
  // names. Callers write that file and the settings first, because the new process meets both as
  // they are at that moment.
  probe::ProbeOutcome remove_vk() {
    return probe::run_probe(server_, {next_prompt(), "run_bash", {{"command", "rm vk"}}, {"--yolo"}, work_, home_, {}});
  }

  // Set when the fixture is constructed, before SetUp runs, so it relies on the base class giving
  // work_ its value in construction. Were work_ assigned in SetUp instead, this would hold a bare
  // relative `vk`.
  fs::path vk_ = work_ / "vk";
};

// A row's settings are kept as text, not as json, because `named` quotes line numbers and those
// depend on the exact layout. `named` is matched as one unbroken piece, from the line number to
// the end of the suggestion.
struct Fault {
  std::string what;
  std::string settings;  // the user's settings.json
  std::string named;     // what the start names after the file: line, place, problem, suggestion
};

// Each spelling stops a headless run before the model is asked, naming the file, the line, what is
// wrong and what was meant; `vk` is still there. Mended as suggested, the rule or hook holds.
TEST_F(RuleFaults, WhatCannotTakeEffectIsNamedAndStopsTheRun) {
  // Taking a std::string lets a rule hold a NUL: the row for it passes the length 10 (`Bash(rm` is
  // 7 characters, then NUL, `*` and `)`), where a plain literal would end at the NUL.
  const auto deny = [&](const std::string& rule) { return deny_text(rule); };
  const std::string in_deny = "line 2, in `permissions.deny`: the rule '";
  const std::string block = blocking_command();
  // A right matcher, so that in the rows using it the event, the condition or the handler is the
  // one thing wrong. The line break at its end is part of the layout the expected line numbers
  // count on.
  const std::string run_bash_group = "\"matcher\": \"run_bash\",\n    ";
  // Expected only where a word of the matcher stands for a family, such as `Bash`, `Edit` or
  // `Shell`. A tool's own name in the wrong case, such as `Run_Bash`, gets the suggestion without
  // this explanation.
  const std::string family = "; a matcher takes each tool's own name, not a family's";
  // What both `Edit` and `Write` turn into in a suggested matcher. Tools are suggested once even
  // if two words lead to them: `run_bash|Edit|Write` becomes `run_bash|` and these four, not
  // eight.
  const std::string writers = "write_file|edit_file|multi_edit|patch_file";
  // Each row supplies the literal start that the pattern really demands. In `Bash(rm:*)` the colon
  // is an ordinary character and only the star is a wildcard, so the pattern wants commands that
  // begin with `rm:`, and `rm vk` is not one.
  const std::string prefix =
      "ends in `:*`, which is no prefix form here: the pattern covers only commands that begin "
      "with ";
  // Expected for rules whose tool part is right. `Edit(./vk)` is reported for its tool name
  // instead, yet its suggestion `Write(vk)` mends the path as well.
  const std::string from_here =
      "has a pattern that begins with `./`, which no path it is matched against does: paths are matched as written "
      "from the working folder, without `./`";
  // The suggestions follow the kind of character: a tab, a line break or a no-break space becomes
  // a plain space (`Bash(rm *)`), while a NUL or a zero-width character is dropped (`Bash(rm*)`).
  // Where a rule has two faults, one is named and the suggestion mends both: the pattern of
  // `Bash(rm*) )` is `rm*) `, so its last blank is reported, and `Bash(rm*)` is offered. An empty
  // command has no suggestion, since nothing shows what was meant. The wording is compared
  // exactly, so a changed message must be changed here too.
  const std::vector<Fault> faults = {
      // A tool part that names no tool.
      {"upper case", deny("BASH(rm*)"), in_deny + "BASH(rm*)' names no tool: `BASH` (did you mean `Bash(rm*)`?)"},
      {"blank before (", deny("Bash (rm*)"),
       in_deny + "Bash (rm*)' names no tool: `Bash ` (did you mean `Bash(rm*)`?)"},
      {"another program's name", deny("Shell(rm*)"),
       in_deny + "Shell(rm*)' names no tool: `Shell` (did you mean `Bash(rm*)`?)"},
      {"brackets", deny("Bash[rm*]"), in_deny + "Bash[rm*]' names no tool: `Bash[rm*]` (did you mean `Bash(rm*)`?)"},
      {"braces", deny("Bash{rm*}"), in_deny + "Bash{rm*}' names no tool: `Bash{rm*}` (did you mean `Bash(rm*)`?)"},
      {"a colon", deny("Bash:rm*"), in_deny + "Bash:rm*' names no tool: `Bash:rm*` (did you mean `Bash(rm*)`?)"},
      {"misspelt", deny("Bsh(rm*)"), in_deny + "Bsh(rm*)' names no tool: `Bsh` (did you mean `Bash(rm*)`?)"},
      {"tool name's case", deny("Run_Bash(rm*)"),
       in_deny + "Run_Bash(rm*)' names no tool: `Run_Bash` (did you mean `run_bash(rm*)`?)"},
      // Parentheses that pair with none.
      {"one ) too many", deny("Bash(rm*))"),
       in_deny + "Bash(rm*))' has a `)` in its pattern that closes nothing (did you mean `Bash(rm*)`?)"},
      {"two ) too many", deny("Bash(rm*)))"),
       in_deny + "Bash(rm*)))' has a `)` in its pattern that closes nothing (did you mean `Bash(rm*)`?)"},
      {"( never closed", deny("Bash((rm*)"),
       in_deny + "Bash((rm*)' has a `(` in its pattern that is never closed (did you mean `Bash(rm*)`?)"},
      {"a blank and a ) too many", deny("Bash(rm*) )"),
       in_deny +
           "Bash(rm*) )' has a blank at the end of its pattern, which no command or path it is matched against has "
           "(did you mean `Bash(rm*)`?)"},
      // Blanks, control, invisible, typographic and fullwidth characters.
      {"blank first", deny("Bash( rm*)"),
       in_deny +
           "Bash( rm*)' has a blank at the start of its pattern, which no command or path it is matched against has "
           "(did you mean `Bash(rm*)`?)"},
      {"blank last", deny("Bash(rm* )"),
       in_deny +
           "Bash(rm* )' has a blank at the end of its pattern, which no command or path it is matched against has "
           "(did you mean `Bash(rm*)`?)"},
      {"tab", deny("Bash(rm\t*)"),
       in_deny + "Bash(rm\\t*)' holds the control character U+0009 (did you mean `Bash(rm *)`?)"},
      {"line break", deny("Bash(rm\n*)"),
       in_deny + "Bash(rm\\n*)' holds the control character U+000A (did you mean `Bash(rm *)`?)"},
      {"NUL", deny(std::string("Bash(rm\0*)", 10)),
       in_deny + "Bash(rm\\u0000*)' holds the control character U+0000 (did you mean `Bash(rm*)`?)"},
      {"zero-width space", deny("Bash(rm\u200b*)"),
       in_deny + "Bash(rm\\u200b*)' holds the invisible character U+200B (did you mean `Bash(rm*)`?)"},
      {"byte-order mark", deny("\ufeffBash(rm*)"),
       in_deny + "\\ufeffBash(rm*)' holds the invisible character U+FEFF (did you mean `Bash(rm*)`?)"},
      {"right-to-left override", deny("Bash(rm\u202e*)"),
       in_deny + "Bash(rm\\u202e*)' holds the invisible character U+202E (did you mean `Bash(rm*)`?)"},
      {"no-break space", deny("Bash(rm\u00a0*)"),
       in_deny + "Bash(rm\\u00a0*)' holds the blank U+00A0, which is not a plain space (did you mean `Bash(rm *)`?)"},
      {"typographic quotes", deny("Bash(rm \u201cvk\u201d)"),
       in_deny + "Bash(rm \u201cvk\u201d)' holds the typographic quote \u201c (U+201C), not a plain quote (did you "
                 "mean `Bash(rm vk)`?)"},
      {"single typographic quotes", deny("Bash(rm \u2018vk\u2019)"),
       in_deny + "Bash(rm \u2018vk\u2019)' holds the typographic quote \u2018 (U+2018), not a plain quote (did you "
                 "mean `Bash(rm vk)`?)"},
      {"fullwidth letters", deny("Bash(\uff52\uff4d*)"),
       in_deny + "Bash(\uff52\uff4d*)' holds the fullwidth character \uff52 (U+FF52), not its plain form (did you "
                 "mean `Bash(rm*)`?)"},
      {"fullwidth tool part", deny("\uff22ash(rm*)"),
       in_deny + "\uff22ash(rm*)' holds the fullwidth character \uff22 (U+FF22), not its plain form (did you mean "
                 "`Bash(rm*)`?)"},
      // A hook under a name that is no event.
      {"event's case", hook_text("PreToolUSE", run_bash_group, block),
       "line 2, in `hooks`: `PreToolUSE` is not a hook event, so its hooks never run (did you mean `PreToolUse`?)"},
      {"event in snake case", hook_text("pre_tool_use", run_bash_group, block),
       "line 2, in `hooks`: `pre_tool_use` is not a hook event, so its hooks never run (did you mean `PreToolUse`?)"},
      {"event in lower case", hook_text("pretooluse", run_bash_group, block),
       "line 2, in `hooks`: `pretooluse` is not a hook event, so its hooks never run (did you mean `PreToolUse`?)"},
      {"event misspelt", hook_text("PreToolUze", run_bash_group, block),
       "line 2, in `hooks`: `PreToolUze` is not a hook event, so its hooks never run (did you mean `PreToolUse`?)"},
      {"event with dashes", hook_text("Pre-Tool-Use", run_bash_group, block),
       "line 2, in `hooks`: `Pre-Tool-Use` is not a hook event, so its hooks never run (did you mean `PreToolUse`?)"},
      // A matcher that selects no tool.
      {"matcher's case", hook_text("PreToolUse", "\"matcher\": \"Run_Bash\",\n    ", block),
       "line 3, in `hooks.PreToolUse[0].matcher`: the matcher `Run_Bash` names no tool: `Run_Bash` (did you mean "
       "`run_bash`?)"},
      {"matcher that does not compile", hook_text("PreToolUse", "\"matcher\": \"run_bash(\",\n    ", block),
       "line 3, in `hooks.PreToolUse[0].matcher`: the matcher `run_bash(` is not a regular expression that can be "
       "read (missing ): run_bash() (did you mean `run_bash`?)"},
      {"matcher in upper case", hook_text("PreToolUse", "\"matcher\": \"RUN_BASH\",\n    ", block),
       "line 3, in `hooks.PreToolUse[0].matcher`: the matcher `RUN_BASH` names no tool: `RUN_BASH` (did you mean "
       "`run_bash`?)"},
      {"matcher with a dash", hook_text("PreToolUse", "\"matcher\": \"run-bash\",\n    ", block),
       "line 3, in `hooks.PreToolUse[0].matcher`: the matcher `run-bash` matches no tool (did you mean `run_bash`?)"},
      {"matcher expression over a family's name", hook_text("PreToolUse", "\"matcher\": \"Bash.*\",\n    ", block),
       "line 3, in `hooks.PreToolUse[0].matcher`: the matcher `Bash.*` matches no tool, only the name of a family: "
       "`Bash`; a matcher is tested on each tool's own name (did you mean `run_bash`?)"},
      {"matcher with another program's name", hook_text("PreToolUse", "\"matcher\": \"Shell\",\n    ", block),
       "line 3, in `hooks.PreToolUse[0].matcher`: the matcher `Shell` names no tool: `Shell`" + family +
           " (did you mean `run_bash`?)"},
      // A family's name as a matcher, which takes tools' own names.
      {"matcher Bash", hook_text("PreToolUse", "\"matcher\": \"Bash\",\n    ", block),
       "line 3, in `hooks.PreToolUse[0].matcher`: the matcher `Bash` names no tool: `Bash`" + family +
           " (did you mean `run_bash`?)"},
      {"matcher bash", hook_text("PreToolUse", "\"matcher\": \"bash\",\n    ", block),
       "line 3, in `hooks.PreToolUse[0].matcher`: the matcher `bash` names no tool: `bash`" + family +
           " (did you mean `run_bash`?)"},
      {"matcher Bash|Edit", hook_text("PreToolUse", "\"matcher\": \"Bash|Edit\",\n    ", block),
       "line 3, in `hooks.PreToolUse[0].matcher`: the matcher `Bash|Edit` names no tool: `Bash`, `Edit`" + family +
           " (did you mean `run_bash|" + writers + "`?)"},
      {"matcher Read|Bash", hook_text("PreToolUse", "\"matcher\": \"Read|Bash\",\n    ", block),
       "line 3, in `hooks.PreToolUse[0].matcher`: the matcher `Read|Bash` names no tool: `Read`, `Bash`" + family +
           " (did you mean `read_file|read_files|glob|grep|list_dir|run_bash`?)"},
      {"matcher Edit|Write after a tool's name",
       hook_text("PreToolUse", "\"matcher\": \"run_bash|Edit|Write\",\n    ", block),
       "line 3, in `hooks.PreToolUse[0].matcher`: the matcher `run_bash|Edit|Write` names no tool: `Edit`, `Write`" +
           family + " (did you mean `run_bash|" + writers + "`?)"},
      // The prefix form of other programs: ":*" is two characters of a pattern here.
      {"prefix form", deny("Bash(rm:*)"), in_deny + "Bash(rm:*)' " + prefix + "`rm:` (did you mean `Bash(rm*)`?)"},
      {"prefix form after a blank", deny("Bash(rm :*)"),
       in_deny + "Bash(rm :*)' " + prefix + "`rm :` (did you mean `Bash(rm*)`?)"},
      {"prefix form in lower case", deny("bash(rm:*)"),
       in_deny + "bash(rm:*)' " + prefix + "`rm:` (did you mean `bash(rm*)`?)"},
      {"prefix form of the tool's own name", deny("run_bash(rm -f:*)"),
       in_deny + "run_bash(rm -f:*)' " + prefix + "`rm -f:` (did you mean `run_bash(rm -f*)`?)"},
      {"prefix form in a condition", hook_text("PreToolUse", run_bash_group, block + ", \"if\": \"Bash(rm:*)\""),
       "line 5, in `hooks.PreToolUse[0].hooks[0].if`: the rule 'Bash(rm:*)' " + prefix +
           "`rm:` (did you mean `Bash(rm*)`?)"},
      // Another program's name for the writers.
      {"Edit", deny("Edit(vk)"), in_deny + "Edit(vk)' names no tool: `Edit` (did you mean `Write(vk)`?)"},
      {"edit", deny("edit(vk)"), in_deny + "edit(vk)' names no tool: `edit` (did you mean `Write(vk)`?)"},
      {"Edit everywhere", deny("Edit"), in_deny + "Edit' names no tool: `Edit` (did you mean `Write`?)"},
      {"Edit from ./", deny("Edit(./vk)"), in_deny + "Edit(./vk)' names no tool: `Edit` (did you mean `Write(vk)`?)"},
      // A path pattern from "./", which no path it is matched against has.
      {"Read from ./", deny("Read(./vk)"), in_deny + "Read(./vk)' " + from_here + " (did you mean `Read(vk)`?)"},
      {"Write from ./", deny("Write(./vk)"), in_deny + "Write(./vk)' " + from_here + " (did you mean `Write(vk)`?)"},
      {"a reading tool from ./", deny("read_file(./vk)"),
       in_deny + "read_file(./vk)' " + from_here + " (did you mean `read_file(vk)`?)"},
      {"a folder from ./", deny("Read(./secrets/**)"),
       in_deny + "Read(./secrets/**)' " + from_here + " (did you mean `Read(secrets/**)`?)"},
      // A condition that cannot cover what it says.
      {"condition with a blank", hook_text("PreToolUse", run_bash_group, block + ", \"if\": \"Bash( rm*)\""),
       "line 5, in `hooks.PreToolUse[0].hooks[0].if`: the rule 'Bash( rm*)' has a blank at the start of its "
       "pattern, which no command or path it is matched against has (did you mean `Bash(rm*)`?)"},
      {"condition in upper case", hook_text("PreToolUse", run_bash_group, block + ", \"if\": \"BASH(rm*)\""),
       "line 5, in `hooks.PreToolUse[0].hooks[0].if`: the rule 'BASH(rm*)' names no tool: `BASH` (did you mean "
       "`Bash(rm*)`?)"},
      {"condition with one ) too many", hook_text("PreToolUse", run_bash_group, block + ", \"if\": \"Bash(rm*))\""),
       "line 5, in `hooks.PreToolUse[0].hooks[0].if`: the rule 'Bash(rm*))' has a `)` in its pattern that closes "
       "nothing (did you mean `Bash(rm*)`?)"},
      {"condition with a zero-width space",
       hook_text("PreToolUse", run_bash_group, block + ", \"if\": \"Bash(rm\\u200b*)\""),
       "line 5, in `hooks.PreToolUse[0].hooks[0].if`: the rule 'Bash(rm\\u200b*)' holds the invisible character "
       "U+200B (did you mean `Bash(rm*)`?)"},
      // An empty command.
      {"empty command", hook_text("PreToolUse", run_bash_group, "\"command\": \"\""),
       "line 5, in `hooks.PreToolUse[0].hooks[0].command`: the command is empty, so the hook runs nothing"},
      {"blank command", hook_text("PreToolUse", run_bash_group, "\"command\": \"   \""),
       "line 5, in `hooks.PreToolUse[0].hooks[0].command`: the command is empty, so the hook runs nothing"},
      {"tab command", hook_text("PreToolUse", run_bash_group, "\"command\": \"\\t\""),
       "line 5, in `hooks.PreToolUse[0].hooks[0].command`: the command is empty, so the hook runs nothing"},
      {"line break command", hook_text("PreToolUse", run_bash_group, "\"command\": \"\\n  \""),
       "line 5, in `hooks.PreToolUse[0].hooks[0].command`: the command is empty, so the hook runs nothing"},
      // Misspelt keys of a hook.
      {"matchr", hook_text("PreToolUse", "\"matchr\": \"Read\",\n    ", block),
       "line 3: unknown key `matchr` in `hooks.PreToolUse[0]` (did you mean `matcher`?)"},
      {"Matcher", hook_text("PreToolUse", "\"Matcher\": \"Read\",\n    ", block),
       "line 3: unknown key `Matcher` in `hooks.PreToolUse[0]` (did you mean `matcher`?)"},
      {"iff", hook_text("PreToolUse", run_bash_group, block + ", \"iff\": \"Bash(git*)\""),
       "line 5: unknown key `iff` in `hooks.PreToolUse[0].hooks[0]` (did you mean `if`?)"},
      {"If", hook_text("PreToolUse", run_bash_group, block + ", \"If\": \"Bash(git*)\""),
       "line 5: unknown key `If` in `hooks.PreToolUse[0].hooks[0]` (did you mean `if`?)"},
      {"IF", hook_text("PreToolUse", run_bash_group, block + ", \"IF\": \"Bash(git*)\""),
       "line 5: unknown key `IF` in `hooks.PreToolUse[0].hooks[0]` (did you mean `if`?)"},
      {"timout", hook_text("PreToolUse", run_bash_group, block + ", \"timout\": 5"),
       "line 5: unknown key `timout` in `hooks.PreToolUse[0].hooks[0]` (did you mean `timeout`?)"},
  };
  // All rows run in one fixture, so each must put back whatever an earlier row could have changed.
  for (const Fault& f : faults) {
    // The checks below are EXPECTs, so a failing row does not end the loop; the trace tells which
    // row a failure belongs to.
    SCOPED_TRACE(f.what);
    // Written anew each time, so a row that lets the file be removed cannot make the following
    // rows fail with it.
    testing::write_file(vk_, "keep\n");
    testing::write_file(settings_file(), f.settings);
    const probe::ProbeOutcome o = remove_vk();
    // Code 1 means the start itself was refused. A run that starts and has its one call denied
    // ends with 0, as the tests of right settings below expect.
    EXPECT_EQ(o.code, 1) << o.err;
    // The path, the line break and the four blanks are part of the text looked for, so the
    // expected fault must be the first entry printed under this file, not just appear somewhere in
    // the output.
    EXPECT_NE(o.err.find(settings_file().string() + "\n    " + f.named), std::string::npos)
        << "wanted: " << f.named << "\n"
        << o.err;
    // This sentence tells a stop from a mere warning: the fault could be named and the run still
    // go on.
    EXPECT_NE(o.err.find("a headless run does not go on without what the user wrote"), std::string::npos) << o.err;
    // Without this, a file still in place would prove little, since a call could have been asked
    // for and then refused. No request at all shows that the stop came first.
    EXPECT_TRUE(o.requests.empty()) << "nothing reached the model";
    // Existence is enough here, because the scripted call can only remove the file. Tests that
    // also write or edit compare its text.
    EXPECT_TRUE(fs::exists(vk_));
  }
}

// Looser than Fault: `phrase` is only the telling part of the message, so these rows stay valid if
// the words around it change. The settings are text here for a further reason: some rows give one
// key twice, which a json object cannot hold.
struct Named {
  std::string what;
  std::string settings;
  std::string phrase;  // what the start says of it, after the file
};

// The same for spellings of each kind the checks were not shown: every class of character, a
// shell pattern spelt otherwise than bash reads a command, a path pattern with `~` or a variable,
// matchers that select nothing, a condition its matcher never lets through, time limits too short,
// a group's hooks under another key, an event given twice, a session source that is none, in
// deny and ask rules alike.
TEST_F(RuleFaults, WhatCannotTakeEffectInOtherSpellingsIsNamed) {
  const auto deny = [&](const std::string& rule) { return deny_text(rule); };
  const auto ask = [](const std::string& rule) {
    return "{\"permissions\": {\n  \"ask\": [" + json(rule).dump() + "]}}\n";
  };
  const std::string block = blocking_command();
  // Goes through json so that a matcher may hold any character, and ends in a comma and line break
  // so that it can be followed directly by the next member, in hook_text as in hooks_with.
  const auto group = [](const std::string& matcher) { return "\"matcher\": " + json(matcher).dump() + ",\n    "; };
  // Unlike hook_text, this writes no `"hooks"` key inside the group. The rows need that freedom to
  // put the handlers under `hook`, `Hooks` or `handler`, or to write a handler as an array.
  const auto hooks_with = [&](const std::string& event, const std::string& members) {
    return "{\"hooks\": {\n  " + json(event).dump() + ": [{\n    " + members + "}]}}\n";
  };
  // The brackets are included, so a row can paste this as the value of whichever key it is trying
  // out.
  const std::string handler = "[{\"type\": \"command\", " + block + "}]";
  const std::vector<Named> cases = {
      {"medium mathematical space", deny("Bash(rm\u205f*)"), "holds the blank U+205F"},
      {"combining long stroke", deny("Bash(r\u0336m*)"), "holds the combining mark U+0336"},
      {"Mongolian variation selector", deny("Bash(rm\u180b*)"), "holds the invisible character U+180B"},
      {"cancel tag", deny("Bash(rm\U000e007f*)"), "holds the invisible character U+E007F"},
      {"braille blank", deny("Bash(rm\u2800*)"), "holds the invisible character U+2800"},
      {"non-breaking hyphen", deny("Bash(rm \u2011rf*)"),
       "which looks like `-` but is not it (did you mean `Bash(rm -rf*)`?)"},
      {"monospace letter", deny("Bash(\U0001d69bm*)"),
       "which looks like `r` but is not it (did you mean `Bash(rm*)`?)"},
      {"Cyrillic dze", deny("Write(\u0455rc/**)"),
       "which looks like `s` but is not it (did you mean `Write(src/**)`?)"},
      {"quotes around a word", deny("Bash(rm 'vk'*)"), "holds the quote `'`"},
      {"a quoted program", deny("Bash(\"rm\" vk)"), "(did you mean `Bash(rm vk)`?)"},
      {"quotes in a longer line", deny("Bash(git push \"origin\"*)"), "(did you mean `Bash(git push origin*)`?)"},
      {"~ in a read rule", deny("Read(~/.aws/**)"), "holds `~`, which no rule expands"},
      {"${HOME} in a write rule", deny("Write(${HOME}/vk)"), "holds `${HOME}`, which no rule expands"},
      {"$HOME in a shell rule", deny("Bash(rm $HOME/vk)"), "holds `$HOME`, which no rule expands"},
      {"two blanks", deny("Bash(rm  vk)"), "has two blanks in a row"},
      {"two blanks later", deny("Bash(git  reset --hard*)"), "(did you mean `Bash(git reset --hard*)`?)"},
      {"two blanks before a star", deny("Bash(rm -rf  *)"), "(did you mean `Bash(rm -rf *)`?)"},
      {"an ask rule with a soft hyphen", ask("Bash(rm\u00ad*)"), "holds the invisible character U+00AD"},
      {"an ask rule with a thin space", ask("Bash(rm\u2009-f*)"), "holds the blank U+2009"},
      {"an ask rule with a minus sign", ask("Bash(rm \u2212f*)"), "which looks like `-` but is not it"},
      {"matcher with a semicolon", hook_text("PreToolUse", group("run_bash; write_file"), block),
       "(did you mean `run_bash|write_file`?)"},
      {"matcher with a comma", hook_text("PreToolUse", group("run_bash,write_file"), block),
       "(did you mean `run_bash|write_file`?)"},
      {"matcher as a rule", hook_text("PreToolUse", group("Bash(rm -f*)"), block),
       "is written as a permission rule, which a matcher is not"},
      {"matcher with a no-break space", hook_text("PreToolUse", group("run_bash\u00a0"), block),
       "holds the blank U+00A0"},
      {"matcher with a mathematical letter", hook_text("PreToolUse", group("run_\U0001d41bash"), block),
       "which looks like `b` but is not it (did you mean `run_bash`?)"},
      {"matcher naming a server alone", hook_text("PreToolUse", group("mcp__github"), block),
       "(did you mean `mcp__github__.*`?)"},
      {"condition about another tool", hook_text("PreToolUse", group("read_file"), block + ", \"if\": \"Bash(rm*)\""),
       "is about `run_bash`, which the group's matcher `read_file` never lets through"},
      {"condition about a shell line under the writers",
       hook_text("PreToolUse", group("write_file|edit_file"), block + ", \"if\": \"Bash(rm vk)\""),
       "never lets through, so the hook never runs"},
      {"condition about a path under an MCP tool",
       hook_text("PreToolUse", group("mcp__srv__tool"), block + ", \"if\": \"Read(vk)\""),
       "which the group's matcher `mcp__srv__tool` never lets through"},
      {"time limit of 0 ms", hook_text("PreToolUse", group("run_bash"), block + ", \"timeout_ms\": 0"),
       "a time limit of 0 cuts the hook off at once"},
      {"time limit of 20 ms", hook_text("PreToolUse", group("run_bash"), block + ", \"timeout_ms\": 20"),
       "a time limit of 20 ms cuts the hook off before a program has started"},
      {"time limit of 0 in the array form",
       hooks_with("PreToolUse", group("run_bash") + "\"hooks\": [[\"command\", \"echo held >&2; exit 2\", null, 0]]"),
       "a time limit of 0 cuts the hook off at once"},
      {"hooks under `hook`", hooks_with("PreToolUse", group("run_bash") + "\"hook\": " + handler),
       "unknown key `hook` in `hooks.PreToolUse[0]`: the group has no `hooks`, so it runs nothing"},
      {"hooks under `Hooks`", hooks_with("PreToolUse", group("run_bash") + "\"Hooks\": " + handler),
       "unknown key `Hooks` in `hooks.PreToolUse[0]`: the group has no `hooks`"},
      {"hooks under `handler`", hooks_with("PreToolUse", "\"handler\": " + handler),
       "unknown key `handler` in `hooks.PreToolUse[0]`: the group has no `hooks`"},
      {"PostToolUse given twice",
       "{\"hooks\": {\n\"PostToolUse\": [{\"hooks\": " + handler + "}],\n\"PostToolUse\": []}}",
       "line 2, in `hooks`: `PostToolUse` is given again on line 3, which replaces this one: its hooks never run"},
      {"PreToolUse given twice, the later empty",
       "{\"hooks\": {\n\"PreToolUse\": [{\"hooks\": " + handler + "}],\n\n\"PreToolUse\": [{}]}}",
       "`PreToolUse` is given again on line 4"},
      {"PermissionRequest given twice",
       "{\"hooks\": {\"PermissionRequest\": [],\n\"PermissionRequest\": [{\"hooks\": " + handler + "}]}}",
       "`PermissionRequest` is given again on line 2"},
      {"a session source that is none", hook_text("SessionStart", group("clear"), block),
       "selects no SessionStart: its `source` is one of `startup`, `resume`"},
      {"a session source in capitals", hook_text("SessionStart", group("Startup"), block), "(did you mean `startup`?)"},
      {"session sources of other programs", hook_text("SessionStart", group("compact|new"), block),
       "selects no SessionStart"},
  };
  // Each row is checked twice: by a headless run that must stop, then by the hook listing over the
  // same settings.
  for (const Named& c : cases) {
    SCOPED_TRACE(c.what);
    testing::write_file(vk_, "keep\n");
    testing::write_file(settings_file(), c.settings);
    const probe::ProbeOutcome o = remove_vk();
    EXPECT_EQ(o.code, 1) << o.err;
    // Only the shape is checked here, a line number directly under the file's path. The number
    // itself matters just in the rows whose phrase contains it.
    EXPECT_NE(o.err.find(settings_file().string() + "\n    line "), std::string::npos) << o.err;
    // Looked for anywhere in the error text, separately from the check above, so the two need not
    // be found in the same entry.
    EXPECT_NE(o.err.find(c.phrase), std::string::npos) << "wanted: " << c.phrase << "\n" << o.err;
    EXPECT_TRUE(o.requests.empty()) << "nothing reached the model";
    EXPECT_TRUE(fs::exists(vk_));
    // The listing reads the same home folder and needs no model, so it can be asked about settings
    // that a headless run refuses to start with.
    const auto listed = testing::run_pavix({PAVIX_BIN, work_, home_}, {"hooks", "list"});
    // Picks the rows that configure hooks. The deny and ask rows contain neither word in quotes
    // and have nothing to list.
    if (c.settings.find("\"hooks\"") != std::string::npos && c.settings.find("\"command\"") != std::string::npos) {
      // Either sign is accepted, since what matters here is that the listing does not show the
      // hook as an ordinary one. The exact mark and note are checked in the test of the listing.
      EXPECT_TRUE(listed.out.find("[never runs]") != std::string::npos ||
                  listed.out.find("note: ") != std::string::npos)
          << listed.out;
    }
  }
}

// Settings can be json here, because no message with a line number is expected. The tool and its
// input vary by row, since a mended path rule has to be tried on the tools that read and write,
// not just on the shell. `result` need only be a part of what the model is told.
struct Mended {
  std::string what;
  json settings;
  std::string tool;
  json input;
  std::string result;  // what the model is told
};

// What the start suggests for a spelling other programs take holds: the shell pattern "X*" for a
// prefix form, Write for Edit, a path without "./", a matcher of the tools' own names. A refusal
// names the rule as the user wrote it.
TEST_F(RuleFaults, TheSuggestedSpellingsHold) {
  // The inner braces around a single string make a one-element array, so this is the object form
  // of `"deny": ["..."]`.
  const auto deny = [](const std::string& rule) { return json{{"permissions", {{"deny", {rule}}}}}; };
  // The explicit json::array calls keep the groups and the handlers lists; bare braces holding
  // name and value pairs would be read as an object.
  const auto matcher = [](const std::string& m) {
    return json{{"hooks",
                 {{"PreToolUse",
                   json::array({{{"matcher", m},
                                 {"hooks", json::array({{{"type", "command"},
                                                         {"command", "echo held by the hook >&2; exit 2"}}})}}})}}}};
  };
  // The two shell calls try one pattern on both shapes: `rm*` has to cover `rm vk` as well as `rm
  // -f vk`, where an option stands before the file.
  const json rm = {{"command", "rm vk"}};
  const json rm_f = {{"command", "rm -f vk"}};
  // Would replace the file's text if it were let through, which the comparison at the end of the
  // loop would show.
  const json write = {{"path", "vk"}, {"content", "gone\n"}};
  // `old_string` must occur in the text the loop writes, `keep`. Otherwise the edit would fail by
  // itself and the unchanged file would prove nothing about the rule.
  const json edit = {{"path", "vk"}, {"old_string", "keep"}, {"new_string", "gone"}};
  // The full matcher that the start suggests for `Bash|Edit`, with run_bash included, so one
  // matcher is tried on a shell call and on an edit.
  const std::string writers = "run_bash|write_file|edit_file|multi_edit|patch_file";
  // Each name says which faulty spelling the row's settings are the cure for. `Read(vk)` is tried
  // on the path `./vk`, so the rule must hold even when the model writes the path with the prefix
  // that a rule may not have. The row with an absolute path checks that it covers the relative
  // `vk`; its result stops before the rule's text, which contains the test's own folder.
  const std::vector<Mended> cases = {
      {"for Bash(rm:*)", deny("Bash(rm*)"), "run_bash", rm, "denied by rule: Bash(rm*)"},
      {"for Bash(rm:*), with arguments", deny("Bash(rm*)"), "run_bash", rm_f, "denied by rule: Bash(rm*)"},
      {"for bash(rm:*)", deny("bash(rm*)"), "run_bash", rm, "denied by rule: bash(rm*)"},
      {"for Edit(vk) over write_file", deny("Write(vk)"), "write_file", write, "denied by rule: Write(vk)"},
      {"for Edit(vk) over edit_file", deny("Write(vk)"), "edit_file", edit, "denied by rule: Write(vk)"},
      {"for Read(./vk)", deny("Read(vk)"), "read_file", {{"path", "./vk"}}, "denied by rule: Read(vk)"},
      {"for Write(./vk)", deny("Write(vk)"), "edit_file", edit, "denied by rule: Write(vk)"},
      {"for Write(~/...) in the project", deny("Write(" + (work_ / "vk").string() + ")"), "write_file", write,
       "denied by rule: "},
      {"for the matcher Bash", matcher("run_bash"), "run_bash", rm, "held by the hook"},
      {"for the matcher Bash|Edit over run_bash", matcher(writers), "run_bash", rm, "held by the hook"},
      {"for the matcher Bash|Edit over edit_file", matcher(writers), "edit_file", edit, "held by the hook"},
  };
  // Unlike the loops above, every row here must reach the model and have its call refused.
  for (const Mended& c : cases) {
    SCOPED_TRACE(c.what);
    testing::write_file(vk_, "keep\n");
    testing::write_file(settings_file(), c.settings.dump(2));
    // Called directly and not through remove_vk, which always asks for `rm vk`.
    const probe::ProbeOutcome o = probe::run_probe(server_,
                                                   {next_prompt(), c.tool, c.input, {"--yolo"}, work_, home_, {}});
    // A refused call is an ordinary result for the model, so the run still ends well.
    EXPECT_EQ(o.code, 0) << o.err;
    // A suggestion that was itself reported as a fault would send the user round in circles.
    EXPECT_EQ(o.err.find("did you mean"), std::string::npos) << o.err;
    EXPECT_NE(o.tool_result.find(c.result), std::string::npos) << o.tool_result << "\n" << o.err;
    // The text is compared, not just the file's existence, since a write or an edit that got
    // through would leave the file in place with `gone` in it.
    EXPECT_EQ(testing::read_file(vk_), "keep\n");
  }
}

// What users have today starts without a question, and its rules and hooks hold: every rule form,
// matcher and event in its right spelling, comments in a hook.
TEST_F(RuleFaults, EverydaySettingsStartWithoutAWord) {
  // Filled by the hook during the run and read after it, to see what the program handed to the
  // hook.
  const fs::path denied = root_.path() / "denied.jsonl";
  // `note` and `description` configure nothing, yet must pass without a word, whereas near misses
  // of real keys such as `iff` or `timout` stop the start.
  const json handler = {{"type", "command"}, {"command", "true"}, {"note", "a comment"}, {"description", "x"}};
  // A hook gets its data on standard input, so `cat` appends it to the file as it came. The single
  // quotes keep a path with blanks in one piece.
  const json denied_hook = {{"type", "command"}, {"command", "cat >> '" + denied.string() + "'"}};
  // Several entries come close to a reported fault and must not be taken for one: `Bash(echo (a))`
  // has parentheses that pair up, one group has no matcher at all, and the condition `Bash(git
  // push*)` stands under `run_bash|read_file`, where one of the two tools can meet it. The
  // scripted `rm vk` falls under the deny rule `Bash(rm*)`.
  const json settings = {
      {"permissions",
       {{"allow",
         {"Bash(npm test)", "Bash(git push*)", "Bash(git status*)", "Read", "Read(src/**)", "Write(src/**)",
          "WebFetch(domain:example.com)", "mcp__server__tool", "mcp__files", "Bash(echo (a))", "WebSearch"}},
        {"ask", {"Bash(npm publish*)", "mcp__server__*"}},
        {"deny", {"Bash(rm*)", "Read(secrets/**)", "Read(**/.env)", "Write(.git/**)", "Write(.env)"}}}},
      {"hooks",
       {{"PreToolUse",
         json::array({{{"matcher", "run_bash|write_file"}, {"hooks", {handler}}},
                      {{"matcher", "*"}, {"hooks", {handler}}},
                      {{"matcher", "mcp__server__tool"}, {"hooks", {handler}}},
                      {{"matcher", "regex:^(read|write)_file$"}, {"hooks", {handler}}},
                      {{"matcher", "run_bash|read_file"},
                       {"hooks", {{{"type", "command"}, {"command", "true"}, {"if", "Bash(git push*)"}}}}},
                      {{"hooks", {handler}}}})},
        {"PostToolUse",
         json::array({{{"matcher", "write_file|edit_file|multi_edit|patch_file"}, {"hooks", {handler}}}})},
        {"PermissionDenied", json::array({{{"hooks", {denied_hook}}}})},
        {"SessionStart", json::array({{{"matcher", "startup"}, {"hooks", {handler}}}})},
        {"Stop", json::array({{{"hooks", {handler}}}})},
        {"Notification", json::array({{{"matcher", "idle"}, {"hooks", {handler}}}})}}}};
  testing::write_file(settings_file(), settings.dump(2));
  testing::write_file(vk_, "keep\n");
  // One run answers both questions: that the start raises nothing, and that the deny rule still
  // takes effect.
  const probe::ProbeOutcome o = remove_vk();
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err.find("did you mean"), std::string::npos) << o.err;
  // A part of the sentence that ends a refused start, so this fails even if the fault came without
  // a suggestion.
  EXPECT_EQ(o.err.find("does not go on"), std::string::npos) << o.err;
  // Compared whole, so nothing may be added around the rule the user wrote.
  EXPECT_EQ(o.tool_result, "denied by rule: Bash(rm*)") << o.err;
  EXPECT_EQ(testing::read_file(vk_), "keep\n");
  // The PermissionDenied hooks learn the rule as the user wrote it too.
  EXPECT_NE(testing::read_file(denied).find("\"reason\":\"denied by rule: Bash(rm*)\""), std::string::npos)
      << testing::read_file(denied);
  const auto listed = testing::run_pavix({PAVIX_BIN, work_, home_}, {"hooks", "list"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  // The listing judges hooks separately from the start, so it must also find that every hook here
  // can run.
  EXPECT_EQ(listed.out.find("[never runs]"), std::string::npos) << listed.out;
}

// `pavix hooks list` marks a hook that never runs and says why, where it listed it as any other.
TEST_F(RuleFaults, TheListingMarksHooksThatNeverRun) {
  // `row` includes the blanks between the columns, so a change in the listing's column width has
  // to be made here too.
  struct Listed {
    std::string settings;
    std::string row;
    std::string note;
  };
  // The mark follows the part that keeps the hook from running: the event's name in the first
  // case, the matcher in the second. In the first the matcher `Run_Bash` is wrong as well, but the
  // mark stands at the event, under which no matcher would help.
  const std::vector<Listed> cases = {
      {hook_text("PreToolUSE", "\"matcher\": \"Run_Bash\",\n    ", blocking_command()),
       "PreToolUSE [never runs] Run_Bash",
       "note: `PreToolUSE` is not a hook event, so its hooks never run (did you mean `PreToolUse`?)"},
      {hook_text("PreToolUse", "\"matcher\": \"Bash|Edit\",\n    ", blocking_command()),
       "PreToolUse           Bash|Edit [never runs]",
       "note: the matcher `Bash|Edit` of PreToolUse names no tool: `Bash`, `Edit`; a matcher takes each tool's own "
       "name, not a family's (did you mean `run_bash|write_file|edit_file|multi_edit|patch_file`?)"},
  };
  // No model, prompt or `vk` is needed, since listing the hooks runs no turn.
  for (const Listed& c : cases) {
    SCOPED_TRACE(c.row);
    testing::write_file(settings_file(), c.settings);
    const auto listed = testing::run_pavix({PAVIX_BIN, work_, home_}, {"hooks", "list"});
    // The listing succeeds on settings that stop a headless run with code 1, so a user can still
    // look at what is wrong.
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_NE(listed.out.find(c.row), std::string::npos) << listed.out;
    // Looked for separately from the row, so the test does not fix where in the listing the note
    // is printed.
    EXPECT_NE(listed.out.find(c.note), std::string::npos) << listed.out;
  }
}

}  // namespace
}  // namespace tevra::cli
