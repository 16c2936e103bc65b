/*
 * Pins the exact wording and column layout of the plain-text answers to slash commands: help, the
 * init prompt, doctor, hooks, memory, skills and the code index. Inputs are built in memory or in
 * a temporary folder, passed to the text functions, and the results compared with literal strings,
 * so one changed space in a golden text breaks a test. Two helpers serve the tests: one cuts a
 * text into rows so that they can be checked by index, the other turns JSON into a hook
 * configuration. The tests share no state and can run in any order.
 */
#include "core/agent/slash/reports.h"

#include <gtest/gtest.h>

#include "core/base/sha256.h"
#include "core/base/utf8.h"
#include "tests/support/testing/testing.h"

namespace tevra::agent::slash {
namespace {

// Splits at '\n' and drops the newline itself. A final newline adds no empty row, but an empty
// line in the middle is kept: "a\n\nb\n" gives "a", "", "b". An empty text gives no rows.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // When no newline is left, nl is npos and the length is far too big; substr cuts it down to
    // the rest of the text.
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Rows are addressed by number, so adding or removing a help line means updating the total of 44
// and the index of every checked row below it.
TEST(HelpText, GoldenShape) {
  std::string help = help_text();
  std::vector<std::string> lines = lines_of(help);
  // ASSERT rather than EXPECT: the checks below index rows up to 40, which a shorter text would
  // not have.
  ASSERT_EQ(lines.size(), 44u);
  EXPECT_TRUE(help.ends_with("  • Drop an `AGENTS.md` in your project to teach the agent.\n"));
  EXPECT_EQ(lines[0], "Ostrel Pavix · help");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[8], "  /branch       Fork the current conversation into a new session (`/branch [name]`)");
  EXPECT_EQ(lines[14], "  /doctor       Show diagnostics about your Ostrel Pavix session (provider, memory, MCP, …)");
  EXPECT_EQ(lines[22], "  /permissions  Manage allow & deny tool permission rules (alias: `/allowed-tools`)");
  EXPECT_EQ(lines[26], "");
  EXPECT_EQ(lines[27], "Keyboard shortcuts:");
  EXPECT_EQ(lines[38], "  Alt+Y         Yank the latest assistant reply to your clipboard");
  EXPECT_EQ(lines[40], "Tips:");
  // Every command and key row keeps its description at column 17.
  for (std::size_t i : {3u, 4u, 5u, 8u, 20u, 25u, 28u, 37u}) {
    EXPECT_EQ(lines[i].substr(0, 2), "  ") << i;
    // Index 16 is column 17. In the `/permissions` row, two spaces and 12 characters fill indexes
    // 0 to 13, two more spaces fill 14 and 15, and the description begins at 16. A longer command
    // name would have to move the whole column.
    EXPECT_NE(lines[i][16], ' ') << lines[i];
    EXPECT_EQ(lines[i][15], ' ') << lines[i];
  }
}

// The headings are searched for one by one, so this proves that the eight phases are present, not
// that they come in this order.
TEST(InitPrompt, NamesTheCommandAndEveryPhase) {
  std::string p = init_prompt();
  // The command tag has to be the very first text of the prompt. The skill handler in slash.cc
  // puts the same form of tag in front of a skill's body.
  EXPECT_TRUE(
      p.starts_with("<command-name>init</command-name>\n\nSet up a minimal AGENTS.md (and optionally "
                    "personal memory, skills, and hooks) for this repo."));
  for (std::string_view phase :
       {"## Phase 1: Ask what to set up", "## Phase 2: Explore the codebase", "## Phase 3: Fill in the gaps",
        "## Phase 4: Write AGENTS.md (if user chose project or both)",
        "## Phase 5: Write personal memory (if user chose personal or both)",
        "## Phase 6: Suggest and create skills (if user chose \"Skills + hooks\" or \"Skills only\")",
        "## Phase 7: Set up hooks (if user chose \"Skills + hooks\" or \"Hooks only\")",
        "## Phase 8: Summary and next steps"}) {
    EXPECT_NE(p.find(phase), std::string::npos) << phase;
  }
}

// Compares a complete report, with values picked so that different branches show: an unset model,
// a named fallback model, one memory file inside the working folder and one outside it. The second
// half then checks what a nearly empty DoctorFacts gives.
TEST(DoctorReport, Golden) {
  DoctorFacts f;
  f.profile = "work";
  f.provider = "anthropic";
  // An empty model name is printed as "<unset>" rather than leaving the row blank.
  f.model = "";
  f.vision_support = true;
  f.vision_fallback = true;
  f.vision_fallback_model = "describer-1";
  f.cwd = "/src/app";
  f.plan_mode = false;
  // Shown as approval policy "never"; the default facts further down give "ask".
  f.approvals_off = true;
  f.sandbox_mode = "read-only";
  f.writable_roots = 2;
  f.yolo = false;
  f.permission_rules_loaded = true;
  // A file under cwd is listed by its relative path, so /src/app/AGENTS.md becomes AGENTS.md,
  // while the file under /home/u keeps its full path.
  f.memory_files = {{"/src/app/AGENTS.md", 120}, {"/home/u/.pavix/AGENTS.md", 7}};
  f.session_end_memory_update = true;
  f.skills_loaded = 0;
  f.skill_warnings = 1;
  f.mcp_tools = 3;
  f.mcp_manager_attached = false;
  f.discovery_enabled = true;
  f.always_on_tools = 9;
  f.hook_runner_loaded = true;
  f.index_budget_tokens = 4000;
  f.live_injection = true;
  f.live_skeleton_ready = false;
  f.max_output_tokens = 32000;
  f.context_window = 200000;
  f.compact_soft_pct = 80;
  f.compact_hard_pct = 95;
  // The first group of literals is wrapped in std::string because two plain literals cannot be
  // joined with +. The architecture is asked for at run time, so the text holds on any processor;
  // the version and the system name are literal and have to match what the report prints.
  std::string want = std::string(
                         "Ostrel Pavix · doctor\n"
                         "\n"
                         "Build:\n"
                         "  Ostrel Pavix version: 0.7.63\n"
                         "  os / arch:            linux / ") +
                     std::string(arch_name()) +
                     "\n"
                     "\n"
                     "Session:\n"
                     "  profile:              work\n"
                     "  provider:             anthropic\n"
                     "  model:                <unset>\n"
                     "  vision support:       yes\n"
                     "  vision fallback:      yes (describer-1)\n"
                     "  cwd:                  /src/app\n"
                     "  plan mode:            off\n"
                     "\n"
                     "Permissions:\n"
                     "  approval policy:      never\n"
                     "  sandbox mode:         read-only\n"
                     "  writable roots:       2\n"
                     "  yolo:                 false\n"
                     "  permission rules:     loaded\n"
                     "\n"
                     "Memory:\n"
                     "  loaded files:         2\n"
                     "    - AGENTS.md (120 bytes)\n"
                     "    - /home/u/.pavix/AGENTS.md (7 bytes)\n"
                     "  session-end update:   enabled\n"
                     "\n"
                     "Skills:\n"
                     "  loaded:               0\n"
                     "  warnings:             1\n"
                     "\n"
                     "MCP:\n"
                     "  tools injected:       3\n"
                     "  manager attached:     no\n"
                     "\n"
                     "Discovery / hooks:\n"
                     "  discovery enabled:    true\n"
                     "  always-on tools:      9\n"
                     "  hook runner:          loaded\n"
                     "\n"
                     "Codebase index:\n"
                     "  budget tokens:        4000\n"
                     "  live injection:       on\n"
                     "  live skeleton:        none\n"
                     "\n"
                     "Context window:\n"
                     "  max output tokens:    32000\n"
                     "  context window:       200000 tokens\n"
                     "  compact thresholds:   soft 80% / hard 95%\n";
  EXPECT_EQ(doctor_report(f), want);

  // Only cwd is set, so the checks below depend on the default member values of DoctorFacts.
  DoctorFacts empty;
  empty.cwd = "/w";
  std::string text = doctor_report(empty);
  // Searching for both rows as one string proves that nothing is printed between them when no
  // memory file is loaded.
  EXPECT_NE(text.find("  loaded files:         0\n  session-end update:   disabled\n"), std::string::npos);
  EXPECT_EQ(text.find("    - "), std::string::npos);
  EXPECT_NE(text.find("  approval policy:      ask\n"), std::string::npos);
  // The newline right after "no" shows that no model name in brackets follows when there is no
  // fallback.
  EXPECT_NE(text.find("  vision fallback:      no\n"), std::string::npos);
}

// Parses JSON for the hooks tests. A parse error marks the test as failed and yields an empty
// configuration, so the caller still runs and shows its own mismatch. EXPECT is used because
// ASSERT returns without a value and would not compile in a function that returns one.
hook_config::HooksConfig hooks_from(std::string_view json) {
  auto got = hook_config::hooks_config_from_json_text(json);
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().to_string());
  return got ? *got : hook_config::HooksConfig{};
}

// Table of JSON inputs and the full listing expected for each. Together they cover empty input,
// default values, cells that are too long, non-ASCII padding and the notes on hooks that do not
// run as written.
TEST(HooksListing, OneEventPerFixture) {
  // The two views point at string literals, which outlive the table. The expected text is a
  // std::string because most cases are joined to the header at run time.
  struct Case {
    std::string_view name;
    std::string_view json;
    std::string want;
  };
  const std::string header =
      "EVENT                MATCHER                        COMMAND                                  TIMEOUT\n";
  // A command cell is padded to 40 characters and followed by one space: "true check" has 10
  // characters, so 31 spaces come before 1500ms. The long mcp_tool cell is not cut; it pushes its
  // timeout to the right with that single space. A missing matcher shows as `*` and a missing time
  // limit as 60000ms. In the last case the JSON names Stop first but PreToolUse is listed first,
  // so rows do not follow the order of the input, and the notes come after all the rows.
  const Case cases[] = {
      {"none", R"({})",
       "(no hooks configured)\n  configure hooks in ~/.pavix/settings.json or <cwd>/.pavix/settings.json\n"},
      {"empty groups", R"({"Stop": []})",
       "(no hooks configured)\n  configure hooks in ~/.pavix/settings.json or <cwd>/.pavix/settings.json\n"},
      {"command",
       R"({"PreToolUse": [{"matcher": "run_bash", "hooks": [{"type": "command", "command": "true check", "timeout_ms": 1500},
                                                              {"type": "http", "url": "https://h.example/x"}]}]})",
       header +
           "PreToolUse           run_bash                       true check                               1500ms\n"
           "PreToolUse           run_bash                       http:https://h.example/x                 60000ms\n"},
      {"agent and prompt, empty matcher, long cell",
       R"({"Stop": [{"hooks": [{"type": "agent", "prompt": "reviewer", "model": "m1"},
                               {"type": "prompt", "prompt": "p"},
                               {"type": "mcp_tool", "server": "s", "tool": "a-very-long-tool-name-that-does-not-fit-the-column"}]}]})",
       header +
           "Stop                 *                              agent (model=m1) [never runs]            60000ms\n"
           "Stop                 *                              prompt                                   60000ms\n"
           "Stop                 *                              mcp_tool:s/a-very-long-tool-name-that-does-not-fit-the-column 60000ms\n"
           "note: the hook `agent (model=m1)` of Stop never runs as written: pavix does not run hooks of kind "
           "`agent`: such a hook is kept and never runs (a `prompt` hook asks a model)\n"},
      {"non-ASCII matcher pads by characters",
       R"({"Notification": [{"matcher": "é", "hooks": [{"type": "command", "command": "echo ñ"}]}]})",
       header +
           "Notification         é                              echo ñ                                   60000ms\n"},
      {"a hook that never runs as written is marked and says why",
       R"({"Stop": [{"matcher": "run_bash", "hooks": [{"type": "command", "command": "true"}]}],
           "PreToolUse": [{"matcher": "run_bash", "hooks": [{"type": "command", "command": "true", "timeout": 0}]}]})",
       header +
           "PreToolUse           run_bash                       true [never runs]                        0ms\n"
           "Stop                 run_bash                       true [never runs]                        60000ms\n"
           "note: the hook `true` of PreToolUse never runs as written: a time limit of 0 cuts the hook off at once, and "
           "the call goes on as if the hook had said nothing\n"
           "note: the hook `true` of Stop never runs as written: the matcher `run_bash` is never tested: Stop carries "
           "nothing a matcher selects, so the group runs at every one (did you mean `*`?)\n"},
  };
  for (const Case& c : cases) {
    // EXPECT lets the remaining cases run after a mismatch, and the printed case name tells which
    // one failed.
    EXPECT_EQ(hooks_list_text(hooks_from(c.json)), c.want) << c.name;
  }
}

TEST(HooksShow, HandlersAndMissingEvent) {
  // The raw string needs the delimiter j because the JSON contains `Bash(*)` followed by a quote;
  // with plain R"( the text would end at that point.
  hook_config::HooksConfig config = hooks_from(R"j({
    "PreToolUse": [{"matcher": "edit_file", "hooks": [
        {"type": "command", "command": "fmt", "cwd": "/w"},
        {"type": "agent", "prompt": "reviewer"},
        {"type": "http", "url": "https://h/x", "headers": {"A": "1", "B": "2"}, "allowedEnvVars": ["X", "Y"], "if": "Bash(*)", "timeout_ms": 5}]}],
    "SessionStart": [{"hooks": [{"type": "prompt", "prompt": "hello", "model": "m"}]}]})j");
  // The rows under a handler depend on which fields it sets: cwd, headers, allowedEnvVars and if
  // appear just for the handlers that have them, while the timeout row is printed for all three,
  // with 60000ms where the JSON gives none.
  EXPECT_EQ(hooks_show_text(config, "PreToolUse"),
            "hooks for event 'PreToolUse' (1 group(s)):\n\n"
            "  group[0] matcher: edit_file\n"
            "    handler[0]:\n"
            "      command: fmt\n"
            "      cwd: /w\n"
            "      timeout: 60000ms\n"
            "    handler[1]:\n"
            "      agent: reviewer\n"
            "      note: never runs: pavix does not run hooks of kind `agent`\n"
            "      timeout: 60000ms\n"
            "    handler[2]:\n"
            "      http: https://h/x\n"
            "      headers: A: 1, B: 2\n"
            "      allowedEnvVars: X, Y\n"
            "      if: Bash(*)\n"
            "      timeout: 5ms\n");
  // The event asked for is missing but others exist, so their names are offered. This answer has
  // no newline at its end, unlike the listing of an event that has hooks.
  EXPECT_EQ(hooks_show_text(config, "Stop"),
            "no hooks configured for event 'Stop'\n  configured events: PreToolUse, SessionStart");
  // With nothing configured at all, the row of configured events is left out instead of being
  // printed empty.
  EXPECT_EQ(hooks_show_text(hook_config::HooksConfig{}, "Stop"), "no hooks configured for event 'Stop'");
  EXPECT_EQ(hooks_unknown_subcommand_text("rm"), "unknown hooks subcommand 'rm'. Available: list, show <event>");
}

// The path column is as wide as the longest path in bytes, but a row is filled up by counting
// characters. The two counts differ for non-ASCII names, and the cases here are built to tell them
// apart.
TEST(MemoryValidate, WidthCountsBytesPaddingCountsCharacters) {
  testing::TempDir dir;
  fs::path cwd = dir.path();
  testing::write_file(cwd / "AGENTS.md", "hello");
  fs::create_directories(cwd / "ünïcødé");
  testing::write_file(cwd / "ünïcødé" / "AGENTS.md", "0123456789");
  std::string long_name = std::string(38, 'x');
  // One candidate for each of three scopes: two files that exist below cwd, and one path outside
  // it that is expected not to exist and so is reported as missing with 0 B.
  std::vector<prompt::MemoryCandidate> cands{
      {cwd / "AGENTS.md", prompt::MemoryScope::kProject},
      {cwd / "ünïcødé" / "AGENTS.md", prompt::MemoryScope::kLocal},
      {fs::path("/nowhere") / long_name / "AGENTS.md", prompt::MemoryScope::kUser},
  };
  std::string text = memory_validate_text(memory_discovery_rows(cands), cwd);
  // The longest shown path is "/nowhere/xxx…/AGENTS.md": 57 bytes, all ASCII.
  std::string longest = "/nowhere/" + long_name + "/AGENTS.md";
  ASSERT_EQ(longest.size(), 57u);
  // "AGENTS.md" has 9 characters and gets 48 spaces. "ünïcødé/AGENTS.md" has 17 characters but 21
  // bytes and gets 40 spaces; padding by bytes would give 36. The scope tags fill 10 columns, the
  // sizes are right-aligned, and the total of 3 files counts the missing one: 5 + 10 + 0 = 15 B.
  std::string want = "AGENTS.md discovery report (cwd = " + cwd.string() + "):\n" + "[project] " + "AGENTS.md" +
                     std::string(57 - 9, ' ') + "         5 B  ok\n" + "[local]   " + "ünïcødé/AGENTS.md" +
                     std::string(57 - 17, ' ') + "        10 B  ok\n" + "[user]    " + longest +
                     "         0 B  missing\n" + "Total: 3 file(s), 15 B\n";
  EXPECT_EQ(text, want);

  // Only the non-ASCII path, longer than 40 bytes: the column is its byte length, and the row
  // pads by characters, so the row is shorter than the column by the extra bytes.
  std::string deep = "ü" + std::string(39, 'a');  // 41 bytes, 40 characters
  fs::create_directories(cwd / deep);
  testing::write_file(cwd / deep / "A", "x");
  std::vector<prompt::MemoryCandidate> one{{cwd / deep / "A", prompt::MemoryScope::kProject}};
  // Row 0 is the heading, so the only candidate is in row 1.
  std::string row = lines_of(memory_validate_text(memory_discovery_rows(one), cwd))[1];
  // With "/A" added the path has 43 bytes and 42 characters, so exactly one space of padding
  // remains. A column measured in characters would leave none here.
  EXPECT_EQ(row, "[project] " + deep + "/A" + std::string(1, ' ') + "         1 B  ok");

  // An empty list still prints the heading and the total, with a line in brackets in place of the
  // rows.
  EXPECT_EQ(memory_validate_text({}, "/w"),
            "AGENTS.md discovery report (cwd = /w):\n(no AGENTS.md files discovered)\nTotal: 0 file(s), 0 B\n");
}

// Both texts shorten paths below the working folder and keep others in full. Show prints the
// contents of the files, reload just their names and sizes.
TEST(MemoryTexts, ShowAndReload) {
  std::vector<prompt::MemoryFile> files(2);
  files[0].path = "/w/AGENTS.md";
  files[0].content = "a\n";
  files[0].bytes = 2;
  files[1].path = "/etc/pavix/AGENTS.md";
  files[1].content = "b";
  files[1].bytes = 1;
  // The contents are printed unchanged and the files are parted by two newlines. The first file
  // ends with a newline of its own, which makes three in a row; nothing is added after the last
  // file.
  EXPECT_EQ(memory_show_text(files, "/w"), "## AGENTS.md (2 bytes)\na\n\n\n## /etc/pavix/AGENTS.md (1 bytes)\nb");
  EXPECT_EQ(memory_show_text({}, "/w"), "No project memory files loaded.");
  EXPECT_EQ(memory_reload_text(files, "/w"),
            "Reloaded project memory.\n\nLoaded 2 project memory file(s):\n- AGENTS.md (2 bytes)\n- "
            "/etc/pavix/AGENTS.md (1 bytes)");
  // The reload line comes first even when no file was found, so an empty result still confirms
  // that the reload took place.
  EXPECT_EQ(memory_reload_text({}, "/w"), "Reloaded project memory.\n\nNo project memory files loaded.");
}

// With neither skills nor warnings the answer is one line, without a warnings section.
TEST(SkillsText, ListsAndWarnings) {
  EXPECT_EQ(skills_text({}), "No skills loaded.\n");
  // The description contains a newline, which must come out as a space so that one skill stays on
  // one row.
  SkillListing l{{{"deploy", "Ships it.\nCarefully."}}, {"bad front matter in x"}};
  EXPECT_EQ(skills_text(l),
            "Loaded skills (1):\n  - deploy — Ships it. Carefully.\n\nWarnings:\n  - bad front matter in x\n");
}

// Covers where the index database is placed, the status text, and how the sync mode is parsed and
// stored. The same switches object is used throughout, so the order of the checks matters.
TEST(IndexTexts, StatusPathAndSyncMode) {
  testing::TempDir dir;
  // Has to be set before index_db_path is called, as the expected path lies under this folder. It
  // is declared after dir, so the variable is restored before the folder object is destroyed.
  testing::ScopedEnv home("TEVRA_HOME", dir.path().string());
  fs::path db = index_db_path("/src/app");
  // The project's folder name is the first 16 of the 64 hex digits of the SHA-256 of its path, so
  // different projects get their own databases.
  EXPECT_EQ(db, dir.path() / "index" / base::sha256_hex("/src/app").substr(0, 16) / "db.sqlite");
  IndexSwitches sw{true, std::nullopt};
  EXPECT_EQ(index_status_text(db, false, sw, false),
            "Code index: not built\npath: " + db.string() +
                "\nskeleton injection: enabled\nlive skeleton: empty\nstartup_sync override: config default"
                "\n\nFor detailed counts and last_sync, run `pavix index status`.");
  // An unknown mode and a surplus word both return the usage text and must leave the override
  // unset, which is checked right after.
  EXPECT_EQ(index_sync_mode("sync-mode bogus", sw), kIndexSyncModeUsage);
  EXPECT_EQ(index_sync_mode("sync-mode smart extra", sw), kIndexSyncModeUsage);
  EXPECT_FALSE(sw.startup_sync_override);
  // Two spaces before the mode are accepted, and the call writes the mode into sw, which the last
  // status text then shows.
  EXPECT_EQ(index_sync_mode("sync-mode  blocking", sw), "Index startup sync mode set to `blocking` for this session.");
  EXPECT_EQ(sw.startup_sync_override, "blocking");
  // The test creates no database, yet the text says "built": the function reports the flag it is
  // given.
  EXPECT_EQ(index_status_text(db, true, sw, true),
            "Code index: built\npath: " + db.string() +
                "\nskeleton injection: enabled\nlive skeleton: loaded\nstartup_sync override: blocking"
                "\n\nFor detailed counts and last_sync, run `pavix index status`.");
}

}  // namespace
}  // namespace tevra::agent::slash
