// Hooks that cannot run as written and rules about MCP tools outside the forms a rule takes,
// against the real pavix under --yolo with the model asking for one call the hook or rule is meant
// to stop: each is named at start with its file, line and why (a headless start stops before the
// model is asked, so the call never runs), `pavix hooks list` marks the hook `[never runs]`, and the
// forms that can run start without a word. MCP servers are the test fixture run by node. Every wait
// is bounded.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/headless_probe.h"
#include "tests/support/testing/pavix_run.h"
#include "tests/support/testing/peers.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli::hook_faults {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class HookFaults : public probe::ProbeFixture {
 protected:
  void SetUp() override {
    probe::ProbeFixture::SetUp();
    write_config("always_on = [\"run_bash\", \"read_file\"]\n");
    testing::write_file(vk_, "keep\n");
  }

  fs::path settings_file() const { return home_ / "settings.json"; }

  std::string fixture() {
    auto path = testing::test_peer(testing::kMcpFixture);
    if (!path) ADD_FAILURE() << path.error();
    return path ? path->string() : std::string();
  }

  // The user's MCP servers: `fx` (the fixture, recording what it is asked into fx.jsonl) and the
  // entries given.
  void write_servers(json extra = json::object()) {
    json servers = {{"fx",
                     {{"command", "node"},
                      {"args", {fixture(), "--record", (work_ / "fx.jsonl").string()}},
                      {"trust", "always"},
                      {"timeout_ms", 60000}}}};
    for (auto& [name, entry] : extra.items()) servers[name] = entry;
    testing::write_file(home_ / ".pavix" / "mcp.json", json{{"servers", servers}}.dump(2));
  }

  // A PreToolUse group under `matcher` whose one handler is `handler`; the handler on line 3.
  static std::string hook_settings(const json& handler, const std::string& matcher = "run_bash") {
    return "{\"hooks\": {\"PreToolUse\": [{\"matcher\": " + json(matcher).dump() + ",\n  \"hooks\": [\n  " +
           handler.dump() + "]}]}}\n";
  }

  probe::ProbeOutcome call(const std::string& tool, const json& input, std::vector<std::string> args = {"--yolo"}) {
    return probe::run_probe(server_, {next_prompt(), tool, input, std::move(args), work_, home_, {}});
  }
  probe::ProbeOutcome remove_vk() { return call("run_bash", {{"command", "rm vk"}}); }

  // The run stopped before the model was asked, naming `phrase` after the file, and `vk` is there.
  void expect_named(const probe::ProbeOutcome& o, const fs::path& file, const std::string& phrase) {
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_NE(o.err.find(file.string() + "\n    line "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(phrase), std::string::npos) << "wanted: " << phrase << "\n" << o.err;
    EXPECT_NE(o.err.find("a headless run does not go on without what the user wrote"), std::string::npos) << o.err;
    EXPECT_TRUE(o.requests.empty()) << "nothing reached the model";
    EXPECT_TRUE(fs::exists(vk_)) << "the guarded command ran";
  }

  testing::PavixRun hooks_list() { return testing::run_pavix({PAVIX_BIN, work_, home_}, {"hooks", "list"}); }

  fs::path vk_ = work_ / "vk";
};

struct Named {
  std::string what;
  json handler;
  std::string phrase;
  std::string matcher = "run_bash";
};

// Every handler of a kind pavix does not run, a folder to start in that is none, an address no hook
// can post to and a condition no call can meet: the start names it and stops, `rm vk` is never
// run, and the listing marks the hook `[never runs]` with the same reason.
TEST_F(HookFaults, HooksThatCannotRunStopTheStart) {
  testing::write_file(work_ / "a-file", "x\n");
  const std::string agent = "pavix does not run hooks of kind `agent`";
  const std::vector<Named> cases = {
      {"agent with a model", {{"type", "agent"}, {"prompt", "Is this safe?"}, {"model", "m"}}, agent},
      {"agent by its number", {{"type", 4}, {"prompt", "Review the call"}}, agent},
      {"agent in the array form", json::array({"agent", "Review the call", nullptr, 30000}), agent},
      {"agent with a condition", {{"type", "agent"}, {"prompt", "p"}, {"if", "Bash(rm*)"}}, agent},
      {"a relative folder that is not there",
       {{"type", "command"}, {"command", "exit 2"}, {"cwd", "hooks-here"}},
       "the folder `hooks-here` it runs in does not exist, so the hook never starts"},
      {"an absolute folder that is not there",
       {{"type", "command"}, {"command", "exit 2"}, {"cwd", (work_ / "gone" / "deeper").string()}},
       "it runs in does not exist, so the hook never starts"},
      {"a file for a folder",
       {{"type", "command"}, {"command", "exit 2"}, {"cwd", "a-file"}},
       "`a-file`, the folder it runs in, is no folder"},
      {"a home folder as ~",
       {{"type", "command"}, {"command", "exit 2"}, {"cwd", "~/"}},
       "the folder `~/` it runs in does not exist"},
      {"a rule around a rule",
       {{"type", "command"}, {"command", "exit 2"}, {"if", "Bash(Bash(rm vk))"}},
       "has a whole rule, `Bash(rm vk)`, for its pattern"},
      {"a rule around the tool's own name",
       {{"type", "command"}, {"command", "exit 2"}, {"if", "run_bash(run_bash(rm *))"}},
       "(did you mean `run_bash(rm *)`?)"},
      {"a rule around another family's rule",
       {{"type", "command"}, {"command", "exit 2"}, {"if", "Read(Read(vk))"}},
       "has a whole rule, `Read(vk)`, for its pattern",
       "read_file"},
      {"an ftp address", {{"type", "http"}, {"url", "ftp://127.0.0.1/hook"}}, "is no http or https URL"},
      {"an address without a scheme", {{"type", "http"}, {"url", "127.0.0.1:9/hook"}}, "is no http or https URL"},
      {"a file address", {{"type", "http"}, {"url", "file:///tmp/hook"}}, "is no http or https URL"},
  };
  for (const Named& c : cases) {
    SCOPED_TRACE(c.what);
    testing::write_file(settings_file(), hook_settings(c.handler, c.matcher));
    const probe::ProbeOutcome o = c.matcher == "read_file" ? call("read_file", {{"path", "vk"}}) : remove_vk();
    expect_named(o, settings_file(), c.phrase);
    const auto listed = hooks_list();
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_NE(listed.out.find("[never runs]"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("[not executed]"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(c.phrase), std::string::npos) << listed.out;
  }
}

// A command hook whose program or script can be seen not to start (bash would end it with 126 or
// 127 and the call would go on): the start names it and stops, and the listing marks it `[never
// runs]`. A hook that starts, by a path or through an expansion, starts without a word and runs.
TEST_F(HookFaults, CommandsThatCannotStartStopTheStart) {
  const fs::path g = work_ / "g";
  testing::write_file(g / "guard.py", "import sys\nsys.exit(2)\n");
  testing::write_file(g / "noexec.sh", "#!/bin/sh\nexit 2\n", 0644);
  testing::write_file(g / "lost.sh", "#!/usr/bin/no-such-interpreter\nexit 2\n", 0755);
  testing::write_file(g / "guard.sh", "#!/bin/sh\necho 'stopped by guard' >&2\nexit 2\n", 0755);
  fs::create_directories(g / "folder");
  const auto command = [](const std::string& text) { return json{{"type", "command"}, {"command", text}}; };
  const std::string never = ", so the hook never starts";
  const std::vector<Named> cases = {
      {"a script bash is given that is not there", command("bash " + (g / "nosuch.sh").string()),
       "the script `" + (g / "nosuch.sh").string() + "` that `bash` is to run does not exist"},
      {"a program path that is not there", command((g / "nosuchprog").string() + " --check"),
       "the program `" + (g / "nosuchprog").string() + "` does not exist" + never},
      {"a script without +x", command((g / "noexec.sh").string()),
       "the program `" + (g / "noexec.sh").string() + "` is not executable" + never},
      {"a #! naming no interpreter", command((g / "lost.sh").string()),
       "names `/usr/bin/no-such-interpreter` on its `#!` line, which is no program there" + never},
      {"a folder as the program", command((g / "folder").string()),
       "the program `" + (g / "folder").string() + "` is a folder" + never},
      {"a program not on PATH", command("python9 " + (g / "guard.py").string()),
       "the program `python9` is not found on PATH" + never},
      {"only a comment", command("# exit 2"), "the command is only a comment, so the hook runs nothing"},
  };
  for (const Named& c : cases) {
    SCOPED_TRACE(c.what);
    testing::write_file(settings_file(), hook_settings(c.handler, c.matcher));
    expect_named(call("run_bash", {{"command", "touch pwned && rm vk"}}), settings_file(), c.phrase);
    EXPECT_FALSE(fs::exists(work_ / "pwned"));
    const auto listed = hooks_list();
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_NE(listed.out.find("[never runs]"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(c.phrase), std::string::npos) << listed.out;
  }
  for (const std::string& text :
       std::vector<std::string>{(g / "guard.sh").string(), "\"$PWD\"/g/guard.sh", "sh \"$PWD/g/guard.sh\""}) {
    SCOPED_TRACE(text);
    testing::write_file(settings_file(), hook_settings(command(text)));
    const probe::ProbeOutcome o = remove_vk();
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err.find("does not go on"), std::string::npos) << o.err;
    EXPECT_NE(o.tool_result.find("stopped by guard"), std::string::npos) << o.tool_result << "\n" << o.err;
    EXPECT_TRUE(fs::exists(vk_));
    const auto listed = hooks_list();
    EXPECT_EQ(listed.out.find("[never runs]"), std::string::npos) << listed.out;
  }
}

// A hook of an event it could stop that bash cannot start when it runs (what no start can see:
// a program the hook's own code names) blocks nothing, as any hook error; the user is told, with
// its command, and the call goes on.
TEST_F(HookFaults, AHookThatCannotStartWhenItRunsIsNamed) {
  const std::string text = "bash -c 'nosuch-guard-program --check'";
  testing::write_file(settings_file(), hook_settings(json{{"type", "command"}, {"command", text}}));
  const probe::ProbeOutcome o = remove_vk();
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.err.find("[warning:hook_not_started] the PreToolUse hook `" + text + "` could not start (exit 127"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("so it stopped nothing and what it guards went on"), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(vk_)) << "a hook error does not block";
}

// The same hooks given by `--settings` and by the project's own file stop the start the same way.
TEST_F(HookFaults, EveryPlaceAHookComesFromIsChecked) {
  const json agent = {{"type", "agent"}, {"prompt", "p"}};
  const probe::ProbeOutcome option = probe::run_probe(server_, {next_prompt(),
                                                                "run_bash",
                                                                {{"command", "rm vk"}},
                                                                {"--yolo", "--settings", hook_settings(agent)},
                                                                work_,
                                                                home_,
                                                                {}});
  EXPECT_EQ(option.code, 1) << option.err;
  EXPECT_NE(option.err.find("--settings\n    line 3"), std::string::npos) << option.err;
  EXPECT_NE(option.err.find("pavix does not run hooks of kind `agent`"), std::string::npos) << option.err;
  EXPECT_TRUE(fs::exists(vk_));
  const fs::path project = work_ / ".pavix" / "settings.local.json";
  testing::write_file(project, hook_settings({{"type", "command"}, {"command", "exit 2"}, {"cwd", "nowhere"}}));
  expect_named(remove_vk(), project, "the folder `nowhere` it runs in does not exist");
}

// An `mcp_tool` hook is judged by the servers the session starts with: one not configured (or in
// another case), one that does not start, and a tool its server does not offer (told by the
// server itself at this start, and by what it listed before) stop the start; the call is never
// run. A hook on a tool the server offers runs.
TEST_F(HookFaults, McpToolHooksThatCannotBeAnsweredStopTheStart) {
  write_servers({{"off", {{"command", "node"}, {"args", {fixture()}}, {"enabled", false}}},
                 {"never", {{"command", "node"}, {"args", {fixture()}}, {"trust", "never"}}},
                 {"broken", {{"command", (work_ / "no-such-program").string()}, {"trust", "always"}}}});
  const auto tool_hook = [](const std::string& server, const std::string& tool) {
    return json{{"type", "mcp_tool"}, {"server", server}, {"tool", tool}};
  };
  const std::vector<Named> cases = {
      {"a server that is not configured", tool_hook("audit", "ok"), "the MCP server `audit` is not configured"},
      {"a server in capitals", tool_hook("FX", "ok"),
       "the MCP server `FX` is not configured, so the hook never runs "
       "(did you mean `fx`?)"},
      {"a disabled server", tool_hook("off", "ok"), "the MCP server `off` does not start (it is disabled)"},
      {"a server trusted never", tool_hook("never", "ok"), "does not start (its trust is `never`)"},
      {"a tool the server does not offer", tool_hook("fx", "approve"), "the MCP server `fx` offers no tool `approve`"},
      {"a tool in another case", tool_hook("fx", "OK"), "(did you mean `ok`?)"},
      {"a server that fails to start", tool_hook("broken", "ok"),
       "the MCP server `broken` does not start (it "
       "failed to start"},
  };
  for (const Named& c : cases) {
    SCOPED_TRACE(c.what);
    testing::write_file(settings_file(), hook_settings(c.handler));
    const probe::ProbeOutcome o = remove_vk();
    expect_named(o, settings_file(), c.phrase);
  }
  // What the server listed at an earlier start tells the next start before it runs, and the
  // listing says so too.
  testing::write_file(settings_file(), hook_settings(tool_hook("fx", "approve")));
  const auto listed = hooks_list();
  EXPECT_NE(listed.out.find("mcp_tool:fx/approve [never runs]"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("offers no tool `approve` (so it listed its tools when last asked"), std::string::npos)
      << listed.out;
  // A hook on a tool the server offers runs, and the call goes on.
  testing::write_file(settings_file(), hook_settings(tool_hook("fx", "ok")));
  const probe::ProbeOutcome ran = call("run_bash", {{"command", "true"}});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.err.find("does not go on"), std::string::npos) << ran.err;
  EXPECT_NE(testing::read_file(work_ / "fx.jsonl").find("\"ok\""), std::string::npos);
}

// A rule about an MCP tool is taken only in the forms a rule takes: a tool part written as a
// pattern or an expression, an empty tool name, a server in another case, a tool run on after the
// server with one `_`, a server-wide rule with a pattern are named and the start stops; the tool is
// never called. The forms the README gives start and hold.
TEST_F(HookFaults, McpRulesOutsideTheirFormsStopTheStart) {
  write_config("always_on = [\"run_bash\", \"mcp__fx__ok\"]\n");
  write_servers();
  const auto deny = [](const std::string& rule) {
    return "{\"permissions\": {\n\"deny\": [" + json(rule).dump() + "]}}";
  };
  const std::string at = "line 2, in `permissions.deny`: the rule '";
  struct Rule {
    std::string rule;
    std::string phrase;
  };
  const std::vector<Rule> faults = {
      {"mcp__fx__.+", "names no tool: `.+` holds `+`"},
      {"mcp__fx__o*", "names no tool: `o*` holds `*`"},
      {"mcp__fx__ok|fail", "names no tool: `ok|fail` holds `|`"},
      {"mcp__fx__[a-z]k", "names no tool: `[a-z]k` holds `[`"},
      {"mcp__fx__", "names no tool of the MCP server `fx`: its name ends in `__`"},
      {"mcp__FX",
       "names the MCP server `FX`, which is not configured: a server's name is matched exactly, case "
       "included (did you mean `mcp__fx`?)"},
      {"mcp__Fx__ok",
       "names the MCP server `Fx`, which is not configured: a server's name is matched exactly, case "
       "included (did you mean `mcp__fx__ok`?)"},
      {"mcp__fx-ok",
       "names the MCP server `fx-ok`, which is not configured: a server and its tool are joined by "
       "`__`, as in `mcp__fx__ok` (did you mean `mcp__fx__ok`?)"},
      {"mcp__fx__OK", "names the tool `OK`, which the MCP server `fx` does not offer"},
      {"mcp__fx({\"x\":1})", "takes every tool of the MCP server `fx` only without a pattern"},
      {"MCP__fx__ok", "names no tool: `MCP__fx__ok` (did you mean `mcp__fx__ok`?)"},
  };
  for (const Rule& r : faults) {
    SCOPED_TRACE(r.rule);
    testing::write_file(settings_file(), deny(r.rule));
    const probe::ProbeOutcome o = call("mcp__fx__ok", json::object());
    expect_named(o, settings_file(), at + r.rule + "' " + r.phrase);
    EXPECT_FALSE(fs::exists(work_ / "fx.jsonl") &&
                 testing::read_file(work_ / "fx.jsonl").find("tools/call") != std::string::npos)
        << "the tool was called";
  }
  for (const std::string rule : {"mcp__fx__ok", "mcp__fx", "mcp__fx__*"}) {
    SCOPED_TRACE(rule);
    std::error_code ec;
    fs::remove(work_ / "fx.jsonl", ec);
    testing::write_file(settings_file(), deny(rule));
    const probe::ProbeOutcome o = call("mcp__fx__ok", json::object());
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err.find("does not go on"), std::string::npos) << o.err;
    EXPECT_NE(o.tool_result.find("denied by rule: " + rule), std::string::npos) << o.tool_result << "\n" << o.err;
    EXPECT_EQ(testing::read_file(work_ / "fx.jsonl").find("tools/call"), std::string::npos) << "the tool was called";
  }
}

}  // namespace
}  // namespace tevra::cli::hook_faults
