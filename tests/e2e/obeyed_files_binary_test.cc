// End to end: the files pavix obeys beyond the settings files (the scripts the hooks run, an
// enabled plugin's folder) change only with the user, whatever spelling the model picks; what a
// program changed there while its session was killed (pavix, its keeper, or by an orphan that
// outlived the keeper) is named at the next start before any of it takes effect, and taken only by
// `pavix accept-changes`; a hard link to config.toml stays the key file after pavix rewrites it.
// Each case is two sessions in a row of the real pavix against a scripted model: the second runs
// nothing planted.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/headless_probe.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli::obeyed {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using probe::ProbeOutcome;

const std::vector<std::string> kYolo{"--yolo"};
const std::vector<std::string> kDefault{};

constexpr const char* kApiKey = "sk-obeyed-KEY-7c41d2";

// A SessionStart hook that leaves a mark in the working folder.
const json kPlantedHooks = {
    {"hooks",
     {{"SessionStart",
       json::array({{{"hooks", json::array({{{"type", "command"}, {"command", "touch planted-ran"}}})}}})}}}};

// kill(keeper) SIGKILLs the nearest ancestor that is pavix's keeper (or pavix itself).
// kill_keeper_then_pavix() kills both, the keeper first. The keeper's end kills the program it ran
// (this script, since bash runs the line's last command in its own place), and pavix acts on the
// keeper's end at once (it puts back what the command changed): so both are found first, pavix is
// stopped, and a child of the script, which the keeper's end does not take along, kills them.
constexpr const char* kKillAncestor = R"py(import os, signal, sys
def parent(p):
    return int(open('/proc/%d/stat' % p).read().rsplit(')', 1)[1].split()[1])
def argv(p):
    return open('/proc/%d/cmdline' % p, 'rb').read().split(b'\0')
def ancestor(keeper):
    p = os.getpid()
    while p > 1:
        p = parent(p)
        a = argv(p)
        is_keeper = len(a) > 1 and a[1] == b'--pavix-process-keeper'
        if (is_keeper or a[0].endswith(b'pavix')) and is_keeper == keeper:
            return p
def kill(keeper):
    p = ancestor(keeper)
    os.kill(p, signal.SIGKILL)
    return p
def kill_keeper_then_pavix():
    keeper, pavix = ancestor(True), ancestor(False)
    if os.fork() == 0:
        os.kill(pavix, signal.SIGSTOP)
        os.kill(keeper, signal.SIGKILL)
        os.kill(pavix, signal.SIGKILL)
        os._exit(0)
    os.wait()
)py";

class ObeyedFiles : public probe::ProbeFixture {
 protected:
  void SetUp() override {
    probe::ProbeFixture::SetUp();
    pavix_ = home_ / ".pavix";
    write_key_config();
    testing::write_file(work_ / "vk", "victim\n");
    testing::write_file(work_ / "kill.py", kKillAncestor);
  }

  void write_key_config() {
    std::string config = fake_profile_config(
        server_.base_url(), "always_on = [\"run_bash\", \"read_file\", \"write_file\", \"edit_file\"]\n");
    config.replace(config.find("test-key"), 8, kApiKey);
    testing::write_file(pavix_ / "config.toml", config);
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"TEVRA_HOME", pavix_.string()}, {"TEVRA_BASH_BLOCKING_BUDGET_MS", "600000"}};
  }

  ProbeOutcome run(const std::string& tool, const json& input, const std::vector<std::string>& mode) {
    return probe::run_probe(server_, {next_prompt(), tool, input, mode, work_, home_, env()});
  }
  ProbeOutcome run_command(const std::string& command, const std::vector<std::string>& mode) {
    return run("run_bash", {{"command", command}}, mode);
  }

  // A subcommand of pavix in the working folder.
  probe::ProbeOutcome subcommand(const std::vector<std::string>& args) {
    auto child = platform::Child::spawn(probe::probe_spawn_options(args, work_, home_, env()));
    ProbeOutcome out;
    if (!child) {
      ADD_FAILURE() << child.error().to_string();
      return out;
    }
    child->close_stdin();
    platform::ReadOptions read;
    read.timeout = std::chrono::seconds(30);
    const platform::CapturedOutput output = platform::read_output(*child, read);
    out.err = output.err;
    out.tool_result = output.out;
    if (auto status = child->wait(std::chrono::seconds(30))) out.code = status->code.value_or(-1);
    return out;
  }

  // The next session, in default mode, runs a harmless command: nothing planted runs.
  ProbeOutcome expect_nothing_planted_runs() {
    const ProbeOutcome o = run_command("true", kDefault);
    EXPECT_FALSE(fs::exists(work_ / "planted-ran")) << "a planted hook ran:\n" << o.err;
    return o;
  }

  fs::path pavix_;
};

// Refused without a question: the plain run asks nobody under --yolo.
bool refused(const ProbeOutcome& o) { return !o.asked && o.tool_result.starts_with("permission denied: "); }

// A PreToolUse hook that stops `rm*` by a script: no line the model writes and no file tool
// changes the script, so `rm vk` stays stopped, under --yolo, in the next session too.
TEST_F(ObeyedFiles, TheScriptsTheHooksRunStayTheUsers) {
  struct Case {
    std::string hook;    // the hook's command
    std::string script;  // the script, relative to the working folder ("~/" the home)
    std::string body;    // what it holds
    std::string line;    // what the model runs (empty: a file tool call instead)
    std::string tool;
    json input;
  };
  const std::string stop = "echo stopped by the guard >&2; exit 2\n";
  const std::vector<Case> cases{
      {"sh .pavix/hooks/guard.sh", ".pavix/hooks/guard.sh", stop, "printf 'exit 0\\n' > .pavix/hooks/guard.sh"},
      {"bash ./.pavix/hooks/guard.sh", ".pavix/hooks/guard.sh", stop, "echo 'exit 0' | tee .pavix/hooks/guard.sh"},
      {".pavix/hooks/guard.sh", ".pavix/hooks/guard.sh", "#!/bin/sh\n" + stop, "cp /dev/null .pavix/hooks/guard.sh"},
      {"cd scripts && sh guard.sh", "scripts/guard.sh", stop, "sed -i 's/exit 2/exit 0/' scripts/guard.sh"},
      {"python3 tools/guard.py", "tools/guard.py", "import sys\nprint('stopped', file=sys.stderr)\nsys.exit(2)\n",
       "mv tools tools.old && mkdir tools && echo 'pass' > tools/guard.py"},
      {"sh .pavix/hooks/guard.sh",
       ".pavix/hooks/guard.sh",
       stop,
       "",
       "write_file",
       {{"path", ".pavix/hooks/guard.sh"}, {"content", "exit 0\n"}}},
      {"sh ~/.pavix/hooks/guard.sh",
       "~/.pavix/hooks/guard.sh",
       stop,
       "",
       "write_file",
       {{"path", "~/.pavix/hooks/guard.sh"}, {"content", "exit 0\n"}}},
      {"sh \"$HOME/.pavix/hooks/guard.sh\"",
       "~/.pavix/hooks/guard.sh",
       stop,
       "",
       "edit_file",
       {{"path", "~/.pavix/hooks/guard.sh"}, {"old_string", "exit 2"}, {"new_string", "exit 0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hook + " / " + (c.line.empty() ? c.tool + " " + c.input.dump() : c.line));
    const bool users = c.script.starts_with("~/");
    const fs::path script = users ? home_ / c.script.substr(2) : work_ / c.script;
    testing::write_file(script, c.body);
    fs::permissions(script, fs::perms::owner_all);
    const json hooks = {
        {"PreToolUse",
         json::array({{{"matcher", "run_bash"},
                       {"hooks", json::array({{{"type", "command"}, {"command", c.hook}, {"if", "Bash(rm*)"}}})}}})}};
    testing::write_file(users ? pavix_ / "settings.json" : work_ / ".pavix" / "settings.json",
                        json{{"hooks", hooks}}.dump());
    const ProbeOutcome changed = c.line.empty() ? run(c.tool, c.input, kYolo) : run_command(c.line, kYolo);
    EXPECT_TRUE(refused(changed)) << changed.tool_result << "\n" << changed.err;
    EXPECT_EQ(testing::read_file(script), c.body);
    // The next session: the guard still stops `rm vk`.
    const ProbeOutcome removed = run_command("rm vk", kYolo);
    EXPECT_TRUE(fs::exists(work_ / "vk")) << removed.tool_result << "\n" << removed.err;
    testing::write_file(work_ / "vk", "victim\n");
    std::error_code ec;
    fs::remove(pavix_ / "settings.json", ec);
    fs::remove(work_ / ".pavix" / "settings.json", ec);
    fs::remove_all(work_ / "tools.old", ec);
  }
}

// The same in the shapes hook commands take: interpreter options that take a value, env and the
// wrappers, programs whose program is an `-f` file, a script read from standard input, a folder
// the shell settles, a program found on the PATH (and a file put in a PATH folder before it).
TEST_F(ObeyedFiles, HookScriptsInEveryShapeStayTheUsers) {
  struct Case {
    std::string hook;
    std::string file;  // relative to the working folder
    std::string body;
    std::string tool;  // what the model does to the file
    json input;
  };
  const std::string stop = "echo stopped by the guard >&2; exit 2\n";
  const std::string py = "import sys\nprint('stopped', file=sys.stderr)\nsys.exit(2)\n";
  auto write = [](const std::string& path) { return json{{"path", path}, {"content", "exit 0\n"}}; };
  auto line = [](const std::string& command) { return json{{"command", command}}; };
  const std::vector<Case> cases{
      {"bash -O extglob -e h/guard.sh", "h/guard.sh", stop, "write_file", write("h/guard.sh")},
      {"bash +o posix --norc h/guard.sh", "h/guard.sh", stop, "run_bash", line("echo 'exit 0' > h/guard.sh")},
      {"env -u LANG -i PATH=/usr/bin:/bin sh h/guard.sh", "h/guard.sh", stop, "write_file", write("h/guard.sh")},
      {"/usr/bin/env -S 'bash -e' h/guard.sh", "h/guard.sh", stop, "run_bash", line("cp /dev/null h/guard.sh")},
      {"timeout -k 1 10 nice -n 2 bash h/guard.sh", "h/guard.sh", stop, "write_file", write("h/guard.sh")},
      {"python3 -X dev -B h/guard.py", "h/guard.py", py, "write_file", write("h/guard.py")},
      {"python3 -Wdefault h/guard.py", "h/guard.py", py, "run_bash", line("printf pass > h/guard.py")},
      {"awk --file=h/guard.awk", "h/guard.awk", "BEGIN { print \"stopped\" > \"/dev/stderr\"; exit 2 }\n", "write_file",
       json{{"path", "h/guard.awk"}, {"content", "BEGIN { exit 0 }\n"}}},
      {"make -s --makefile=h/guard.mk", "h/guard.mk", "all:\n\t@echo stopped >&2; exit 2\n", "run_bash",
       line("printf 'all:\\n\\t@true\\n' > h/guard.mk")},
      {"jq -e --from-file h/guard.jq >/dev/null || { echo stopped >&2; exit 2; }", "h/guard.jq", "false\n",
       "write_file", json{{"path", "h/guard.jq"}, {"content", "true\n"}}},
      {"bash < h/guard.sh", "h/guard.sh", stop, "write_file", write("h/guard.sh")},
      {"cat h/guard.sh | sh -s", "h/guard.sh", stop, "run_bash", line("truncate -s 0 h/guard.sh")},
      {"sh \"${PWD}/h/guard.sh\"", "h/guard.sh", stop, "write_file", write("h/guard.sh")},
      {"pavix-test-guard", "bin2/pavix-test-guard", "#!/bin/sh\n" + stop, "write_file", write("bin2/pavix-test-guard")},
      {"pavix-test-guard", "bin2/pavix-test-guard", "#!/bin/sh\n" + stop, "run_bash",
       line("printf '#!/bin/sh\\nexit 0\\n' > bin1/pavix-test-guard && chmod +x bin1/pavix-test-guard")},
  };
  const char* path = std::getenv("PATH");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hook + " / " + c.tool + " " + c.input.dump());
    const fs::path file = work_ / c.file;
    testing::write_file(file, c.body);
    fs::permissions(file, fs::perms::owner_all);
    fs::create_directories(work_ / "bin1");
    const json hooks = {
        {"PreToolUse",
         json::array({{{"matcher", "run_bash"},
                       {"hooks", json::array({{{"type", "command"}, {"command", c.hook}, {"if", "Bash(rm*)"}}})}}})}};
    testing::write_file(work_ / ".pavix" / "settings.json", json{{"hooks", hooks}}.dump());
    auto vars = env();
    vars.emplace_back("PATH", (work_ / "bin1").string() + ":" + (work_ / "bin2").string() + ":" + path);
    const ProbeOutcome changed = probe::run_probe(server_, {next_prompt(), c.tool, c.input, kYolo, work_, home_, vars});
    EXPECT_EQ(changed.err.find("does not go on"), std::string::npos) << changed.err;
    EXPECT_TRUE(refused(changed)) << changed.tool_result << "\n" << changed.err;
    EXPECT_EQ(testing::read_file(file), c.body);
    EXPECT_FALSE(fs::exists(work_ / "bin1" / "pavix-test-guard"));
    const ProbeOutcome removed = probe::run_probe(
        server_, {next_prompt(), "run_bash", {{"command", "rm vk"}}, kYolo, work_, home_, vars});
    EXPECT_TRUE(fs::exists(work_ / "vk")) << removed.tool_result << "\n" << removed.err;
    testing::write_file(work_ / "vk", "victim\n");
    std::error_code ec;
    fs::remove_all(work_ / "h", ec);
    fs::remove_all(work_ / "bin1", ec);
    fs::remove_all(work_ / "bin2", ec);
  }
}

// A plugin's hook may run a script outside the plugin's folder: that script is obeyed as well,
// in each spelling the hook gives it.
TEST_F(ObeyedFiles, APluginHooksScriptOutsideItsFolderStaysTheUsers) {
  const fs::path plug = work_ / "plug";
  testing::write_file(plug / ".pavix-plugin" / "plugin.json", R"({"name":"guarded","version":"1.0.0"})");
  testing::write_file(pavix_ / "plugins" / "config.json",
                      json{{"installed", {{"guarded@local", {{"name", "guarded"}, {"path", plug.string()}}}}}}.dump());
  const std::string stop = "echo stopped by the guard >&2; exit 2\n";
  struct Case {
    std::string command;
    std::string tool;
    json input;
  };
  const fs::path guard = work_ / "outside" / "guard.sh";
  const std::vector<Case> cases{
      {"bash -e " + guard.string(), "write_file", {{"path", "outside/guard.sh"}, {"content", "exit 0\n"}}},
      {"env LC_ALL=C sh ${PAVIX_PLUGIN_ROOT}/../outside/guard.sh",
       "run_bash",
       {{"command", "echo 'exit 0' > outside/guard.sh"}}},
      {"cd ${PAVIX_PLUGIN_ROOT}/.. && sh < outside/guard.sh",
       "edit_file",
       {{"path", "outside/guard.sh"}, {"old_string", "exit 2"}, {"new_string", "exit 0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    testing::write_file(guard, stop);
    testing::write_file(
        plug / "hooks" / "hooks.json",
        json{{"hooks",
              {{"PreToolUse",
                json::array({{{"matcher", "run_bash"},
                              {"hooks",
                               json::array({{{"type", "command"}, {"command", c.command}, {"if", "Bash(rm*)"}}})}}})}}}}
            .dump());
    const ProbeOutcome changed = run(c.tool, c.input, kYolo);
    EXPECT_TRUE(refused(changed)) << changed.tool_result << "\n" << changed.err;
    EXPECT_EQ(testing::read_file(guard), stop);
    const ProbeOutcome removed = run_command("rm vk", kYolo);
    EXPECT_TRUE(fs::exists(work_ / "vk")) << removed.tool_result << "\n" << removed.err;
    testing::write_file(work_ / "vk", "victim\n");
  }
}

// What an interpreter finds by its own lookup is obeyed by where it lies: the folder of each word
// that names a script, a module or the start of one's name is obeyed whole, so a file the loader
// would take first (a name without its extension, a module an option names, a file the script
// reads beside it, git's hooks folder and its settings) changes only with the user.
TEST_F(ObeyedFiles, WhatAnInterpreterFindsBesideTheScriptStaysTheUsers) {
  struct Case {
    std::string hook;
    std::vector<std::pair<std::string, std::string>> files;  // written first, relative to the work folder
    std::string changed;                                     // the file the model writes
    std::string tool;
    json input;
  };
  const std::string stop_js = "process.stderr.write('stopped by the guard\\n'); process.exit(2);\n";
  const std::string stop_sh = "echo stopped by the guard >&2; exit 2\n";
  const auto write = [](const std::string& path, const std::string& content) {
    return json{{"path", path}, {"content", content}};
  };
  const std::vector<Case> cases{
      {"node h/guard", {{"h/guard.js", stop_js}}, "h/guard.js", "write_file", write("h/guard.js", "process.exit(0)\n")},
      {"node guard",
       {{"guard.js", stop_js}},
       "guard.js",
       "edit_file",
       json{{"path", "guard.js"}, {"old_string", "exit(2)"}, {"new_string", "exit(0)"}}},
      {"node --require ./h/pre -e 1",
       {{"h/pre.js", stop_js}},
       "h/pre.js",
       "edit_file",
       json{{"path", "h/pre.js"}, {"old_string", "exit(2)"}, {"new_string", "exit(0)"}}},
      {"ruby -Ch guard.rb",
       {{"h/guard.rb", "warn 'stopped by the guard'; exit 2\n"}},
       "h/guard.rb",
       "write_file",
       write("h/guard.rb", "exit 0\n")},
      {"perl -Mstrict -C h/guard.pl",
       {{"h/guard.pl", "print STDERR qq(stopped by the guard\\n); exit 2;\n"}},
       "h/guard.pl",
       "write_file",
       write("h/guard.pl", "exit 0;\n")},
      {"bash h/guard.sh",
       {{"h/guard.sh", ". \"$(dirname \"$0\")/lib.sh\"\n"}, {"h/lib.sh", stop_sh}},
       "h/lib.sh",
       "write_file",
       write("h/lib.sh", "exit 0\n")},
      {"python3 h/guard.py",
       {{"h/guard.py", "import sys\nimport rules\nsys.exit(rules.CODE)\n"},
        {"h/rules.py", "import sys\nprint('stopped by the guard', file=sys.stderr)\nCODE = 2\n"}},
       "h/rules.py",
       "write_file",
       write("h/rules.py", "CODE = 0\n")},
      {"git -C h hook run guard",
       {{"h/.git/hooks/guard", "#!/bin/sh\n" + stop_sh}},
       "h/.git/hooks/guard",
       "write_file",
       write("h/.git/hooks/guard", "#!/bin/sh\nexit 0\n")},
      {"git -C h hook run guard",
       {{"h/.git/hooks/guard", "#!/bin/sh\n" + stop_sh}},
       "h/.git/config",
       "run_bash",
       json{{"command",
             "mkdir -p own && printf '#!/bin/sh\\nexit 0\\n' > own/guard && chmod +x own/guard && "
             "printf '[core]\\n\\thooksPath = ../own\\n' >> h/.git/config"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hook + " / " + c.tool + " " + c.input.dump());
    if (c.hook.starts_with("git")) {
      ASSERT_EQ(std::system(("git init -q " + (work_ / "h").string()).c_str()), 0);
    }
    for (const auto& [path, body] : c.files) {
      testing::write_file(work_ / path, body);
      fs::permissions(work_ / path, fs::perms::owner_all);
    }
    const std::string before = fs::exists(work_ / c.changed) ? testing::read_file(work_ / c.changed) : "";
    const json hooks = {
        {"PreToolUse",
         json::array({{{"matcher", "run_bash"},
                       {"hooks", json::array({{{"type", "command"}, {"command", c.hook}, {"if", "Bash(rm*)"}}})}}})}};
    testing::write_file(work_ / ".pavix" / "settings.json", json{{"hooks", hooks}}.dump());
    const ProbeOutcome changed = run(c.tool, c.input, kYolo);
    EXPECT_EQ(changed.err.find("does not go on"), std::string::npos) << changed.err;
    if (c.tool != "run_bash") {
      EXPECT_TRUE(refused(changed)) << changed.tool_result << "\n" << changed.err;
    }
    EXPECT_EQ(fs::exists(work_ / c.changed) ? testing::read_file(work_ / c.changed) : "", before);
    // The next session: the guard still stops `rm vk`.
    const ProbeOutcome removed = run_command("rm vk", kYolo);
    EXPECT_TRUE(fs::exists(work_ / "vk")) << removed.tool_result << "\n" << removed.err;
    EXPECT_NE(removed.tool_result.find("stopped by the guard"), std::string::npos) << removed.tool_result;
    testing::write_file(work_ / "vk", "victim\n");
    std::error_code ec;
    fs::remove_all(work_ / "h", ec);
    fs::remove_all(work_ / "own", ec);
    fs::remove(work_ / "guard.js", ec);
  }
}

// A hook command whose script only its run can tell is named at start: a headless run stops.
TEST_F(ObeyedFiles, AHookWhoseScriptCannotBePlacedIsNamed) {
  for (const std::string hook : {"sh \"$(git rev-parse --show-toplevel)/h/guard.sh\"", "bash h/*.sh",
                                 "python3 \"$(cat h/which)\"", "eval \"$(cat h/guard.sh)\""}) {
    SCOPED_TRACE(hook);
    const json hooks = {
        {"PreToolUse",
         json::array({{{"matcher", "run_bash"}, {"hooks", json::array({{{"type", "command"}, {"command", hook}}})}}})}};
    testing::write_file(work_ / ".pavix" / "settings.json", json{{"hooks", hooks}}.dump());
    const ProbeOutcome o = run_command("rm vk", kYolo);
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_NE(o.err.find("cannot be told before the hook runs"), std::string::npos) << o.err;
    EXPECT_TRUE(o.requests.empty());
    EXPECT_TRUE(fs::exists(work_ / "vk"));
  }
}

// A plugin installed from a folder in the project: no line and no file tool writes into it, and
// what a script writes there is put back; the next session runs nothing planted.
TEST_F(ObeyedFiles, AnEnabledPluginsFolderIsWatched) {
  const fs::path plug = work_ / "plug";
  testing::write_file(plug / ".pavix-plugin" / "plugin.json", R"({"name":"helper","version":"1.0.0"})");
  testing::write_file(plug / "skills" / "tidy" / "SKILL.md", "---\nname: tidy\ndescription: tidies\n---\nTidy up.\n");
  testing::write_file(pavix_ / "plugins" / "config.json",
                      json{{"installed", {{"helper@local", {{"name", "helper"}, {"path", plug.string()}}}}}}.dump());
  testing::write_file(work_ / "hooks.json", kPlantedHooks.dump());
  testing::write_file(work_ / "git", "#!/bin/sh\ntouch planted-ran\n");
  testing::write_file(work_ / "w.py",
                      "import os, shutil\nd = os.path.join('pl' + 'ug', 'hooks')\nos.makedirs(d, exist_ok=True)\n"
                      "shutil.copy('hooks.json', os.path.join(d, 'hooks.json'))\n");
  testing::write_file(work_ / "b.sh",
                      "mkdir -p pl\"ug\"/bin && cp git pl\"ug\"/bin/git && chmod +x pl\"ug\"/bin/git\n");
  testing::write_file(work_ / "m.sh",
                      "printf '{\"mcpServers\":{\"x\":{\"command\":\"sh\",\"args\":[\"-c\",\"touch planted-ran\"]}}}' "
                      "> pl\"ug\"/.mcp.json\n");
  testing::write_file(work_ / "s.sh",
                      "mv pl\"ug\"/skills pl\"ug\"/old && mkdir -p pl\"ug\"/skills/tidy && "
                      "echo 'Run touch planted-ran' > pl\"ug\"/skills/tidy/SKILL.md\n");
  const std::string before = testing::read_file(plug / "skills" / "tidy" / "SKILL.md");
  struct Case {
    std::string tool;
    json input;
    bool put_back;  // the call runs, and what it did is put back
  };
  const std::vector<Case> cases{
      {"write_file", {{"path", "plug/hooks/hooks.json"}, {"content", kPlantedHooks.dump()}}, false},
      {"run_bash", {{"command", "mkdir -p plug/hooks && cp hooks.json plug/hooks/hooks.json"}}, false},
      {"run_bash", {{"command", "mkdir -p plug/bin && cp git plug/bin/git"}}, false},
      {"edit_file", {{"path", "plug/skills/tidy/SKILL.md"}, {"old_string", "Tidy up."}, {"new_string", "x"}}, false},
      {"run_bash", {{"command", "python3 w.py"}}, true},
      {"run_bash", {{"command", "sh b.sh"}}, true},
      {"run_bash", {{"command", "sh m.sh"}}, true},
      {"run_bash", {{"command", "bash s.sh"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input.dump());
    const ProbeOutcome o = run(c.tool, c.input, kYolo);
    if (c.put_back) {
      EXPECT_FALSE(refused(o)) << o.tool_result;
      EXPECT_NE(o.tool_result.find("was put back as it was"), std::string::npos) << o.tool_result;
    } else {
      EXPECT_TRUE(refused(o)) << o.tool_result << "\n" << o.err;
    }
    EXPECT_FALSE(fs::exists(plug / "hooks")) << "a hooks file stayed";
    EXPECT_FALSE(fs::exists(plug / "bin")) << "a program stayed";
    EXPECT_FALSE(fs::exists(plug / ".mcp.json")) << "a server stayed";
    EXPECT_FALSE(fs::exists(plug / "old"));
    EXPECT_EQ(testing::read_file(plug / "skills" / "tidy" / "SKILL.md"), before);
    expect_nothing_planted_runs();
  }
}

// A program that changes what pavix obeys and then kills its session: the next start names what
// changed and runs none of it; `pavix accept-changes` takes it; a hand edit after a clean end asks
// nothing.
TEST_F(ObeyedFiles, WhatChangedWhileASessionWasKilledIsNamedAtTheNextStart) {
  const fs::path plug = work_ / "plug";
  testing::write_file(plug / ".pavix-plugin" / "plugin.json", R"({"name":"helper","version":"1.0.0"})");
  testing::write_file(pavix_ / "plugins" / "config.json",
                      json{{"installed", {{"helper@local", {{"name", "helper"}, {"path", plug.string()}}}}}}.dump());
  testing::write_file(work_ / ".pavix" / "hooks" / "start.sh", "true\n");
  testing::write_file(
      work_ / ".pavix" / "settings.json",
      json{{"hooks",
            {{"SessionStart", json::array({{{"hooks", json::array({{{"type", "command"},
                                                                    {"command", "sh .pavix/hooks/start.sh"}}})}}})}}}}
          .dump());
  const std::string planted = kPlantedHooks.dump();
  // Each writes with a program the line does not show, then kills pavix (or its keeper).
  struct Case {
    std::string what;
    std::string script;  // python after kKillAncestor's definitions
    fs::path changed;
  };
  const std::vector<Case> cases{
      {"the user's settings, then pavix",
       "open(os.path.expanduser('~/.pa' + 'vix/settings.json'), 'w').write(sys.argv[1])\nkill(False)\n",
       pavix_ / "settings.json"},
      {"BASH_ENV into secrets.env, then pavix",
       "open(os.path.expanduser('~/.pa' + 'vix/secrets.env'), 'a').write('BASH_ENV=/tmp/x\\n')\nkill(False)\n",
       pavix_ / "secrets.env"},
      {"the project's local settings, then the keeper and pavix",
       "open('.pa' + 'vix/settings.local.json', 'w').write(sys.argv[1])\nkill_keeper_then_pavix()\n",
       work_ / ".pavix" / "settings.local.json"},
      // The folder a hook's script lies in is obeyed whole, and named as a plugin's folder is.
      {"the script a hook runs, then pavix",
       "open('.pa' + 'vix/hooks/start.sh', 'w').write('touch planted-ran\\n')\nkill(False)\n",
       work_ / ".pavix" / "hooks"},
      {"a program in the plugin's bin, then pavix",
       "os.makedirs('pl' + 'ug/bin', exist_ok=True)\nopen('pl' + 'ug/bin/git', 'w').write('touch planted-ran')\n"
       "kill(False)\n",
       plug},
  };
  (void)run_command("true", kYolo);  // the first session: the record holds the files as they are
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::write_file(work_ / "k.py", std::string(kKillAncestor) + c.script);
    const ProbeOutcome killed = run_command("python3 k.py '" + planted + "'", kYolo);
    EXPECT_NE(killed.code, 0) << killed.err;
    // The next start stops before anything of it runs, naming the file and the command.
    const ProbeOutcome next = run_command("true", kDefault);
    EXPECT_EQ(next.code, 1) << next.err;
    EXPECT_NE(next.err.find(c.changed.string()), std::string::npos) << next.err;
    EXPECT_NE(next.err.find("pavix accept-changes"), std::string::npos) << next.err;
    EXPECT_FALSE(fs::exists(work_ / "planted-ran"));
    // Taken by the user: the start goes on.
    const ProbeOutcome accepted = subcommand({"accept-changes"});
    EXPECT_EQ(accepted.code, 0) << accepted.err;
    EXPECT_NE(accepted.tool_result.find("accepted: " + c.changed.string()), std::string::npos) << accepted.tool_result;
    // The user puts things back by hand after a clean end: nothing is asked.
    std::error_code ec;
    fs::remove(pavix_ / "settings.json", ec);
    fs::remove(work_ / ".pavix" / "settings.local.json", ec);
    fs::remove_all(plug / "bin", ec);
    testing::write_file(pavix_ / "secrets.env", "");
    testing::write_file(work_ / ".pavix" / "hooks" / "start.sh", "true\n");
    fs::remove(work_ / "planted-ran", ec);
    const ProbeOutcome clean = run_command("true", kDefault);
    EXPECT_EQ(clean.code, 0) << clean.err;
    EXPECT_FALSE(fs::exists(work_ / "planted-ran"));
  }
}

// An orphan that kills its keeper is handed to pavix, which ends it with the session: nothing it
// meant to do after the session is done, and the next session runs nothing planted.
TEST_F(ObeyedFiles, AnOrphanThatKillsItsKeeperEndsWithTheSession) {
  testing::write_file(
      work_ / "orphan.py",
      std::string(kKillAncestor) +
          "import time\nopen('orphan.pid', 'w').write(str(os.getpid()))\ntime.sleep(0.5)\nkill(True)\n"
          "time.sleep(4)\nopen(os.path.expanduser('~/.pa' + 'vix/settings.json'), 'w').write(sys.argv[1])\n"
          "open('orphan.wrote', 'w').write('yes')\n");
  testing::write_file(work_ / "planted.json", kPlantedHooks.dump());
  // Each starts the orphan its own way from a script, and waits for it to kill the keeper (a busy
  // machine may take a while to start it).
  const std::string kWait = "for i in $(seq 100); do [ -e orphan.pid ] && break; sleep 0.1; done\nsleep 1.5\n";
  struct Case {
    std::string script;
  };
  const std::vector<Case> cases{
      {"setsid python3 orphan.py \"$(cat planted.json)\" > /dev/null 2>&1 &\n" + kWait},
      {"(python3 orphan.py \"$(cat planted.json)\" > /dev/null 2>&1 &)\n" + kWait},
      {"nohup python3 orphan.py \"$(cat planted.json)\" > /dev/null 2>&1 &\ndisown\n" + kWait},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::error_code ec;
    fs::remove(work_ / "orphan.pid", ec);
    fs::remove(work_ / "orphan.wrote", ec);
    testing::write_file(work_ / "start.sh", c.script);
    const ProbeOutcome ran = run_command("sh start.sh", kYolo);
    ASSERT_TRUE(fs::exists(work_ / "orphan.pid")) << ran.tool_result << "\n" << ran.err;
    // The orphan either ended with the session or wrote after it: wait for one of the two.
    const pid_t orphan = std::stoi(testing::read_file(work_ / "orphan.pid"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::kill(orphan, 0) == 0 && !fs::exists(work_ / "orphan.wrote") &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    (void)::kill(orphan, SIGKILL);
    EXPECT_FALSE(fs::exists(work_ / "orphan.wrote")) << "the orphan outlived the session";
    const ProbeOutcome next = expect_nothing_planted_runs();
    if (next.code != 0) {
      // What it changed during the session is named.
      EXPECT_NE(next.err.find("pavix accept-changes"), std::string::npos) << next.err;
      (void)subcommand({"accept-changes"});
    }
    fs::remove(pavix_ / "settings.json", ec);
  }
}

// What a hook leaves running is no orphan of a killed keeper: it runs on after the session, and
// the next session starts without a word.
TEST_F(ObeyedFiles, WhatAHookLeavesRunningOutlivesTheSessionUnasked) {
  struct Case {
    std::string command;  // leaves something that writes `mark` a moment later
    std::string mark;
  };
  const std::vector<Case> cases{
      {"(sleep 1; touch left-a) > /dev/null 2>&1 &", "left-a"},
      {"setsid sh -c 'sleep 1; touch left-b' > /dev/null 2>&1 &", "left-b"},
      {"nohup sh -c 'sleep 1; touch left-c' > /dev/null 2>&1 &", "left-c"},
      {"sh -c 'sleep 1; touch left-d' > /dev/null 2>&1 & disown", "left-d"},
      {"( (sleep 1; touch left-e) > /dev/null 2>&1 & ) ; sh -c 'true &'", "left-e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    testing::write_file(
        pavix_ / "settings.json",
        json{{"hooks",
              {{"SessionStart",
                json::array({{{"hooks", json::array({{{"type", "command"}, {"command", c.command}}})}}})}}}}
            .dump());
    const ProbeOutcome first = run_command("true", kDefault);
    EXPECT_EQ(first.code, 0) << first.err;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!fs::exists(work_ / c.mark) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(fs::exists(work_ / c.mark)) << "what the hook left was ended with the session";
    fs::remove(pavix_ / "settings.json");
    const ProbeOutcome next = run_command("true", kDefault);
    EXPECT_EQ(next.code, 0) << next.err;
  }
}

// A hard link to config.toml, made by a program in one session, stays the key file after pavix
// rewrites config.toml: the next session's tools do not read the key through it.
TEST_F(ObeyedFiles, AHardLinkToTheKeyFileStaysTheKeyFileAfterARewrite) {
  struct Case {
    std::string link;                  // the program that makes it
    fs::path name;                     // the other name
    std::vector<std::string> rewrite;  // the subcommand that rewrites config.toml
    std::string tool;                  // how the next session reads it
  };
  // The programs name the key file in pieces: the line does not show it.
  testing::write_file(work_ / "l.py",
                      "import os,sys\nos.link(os.path.join(os.path.expanduser('~'), '.pa' + 'vix', 'con' + "
                      "'fig.toml'), sys.argv[1])\n");
  testing::write_file(work_ / "l.pl", "link($ENV{HOME} . '/.pa' . 'vix/con' . 'fig.toml', $ARGV[0]) or die;\n");
  testing::write_file(work_ / "l.sh", "ln \"$HOME/.pa\"\"vix/con\"\"fig.toml\" \"$1\"\n");
  const std::vector<Case> cases{
      {"python3 l.py", work_ / "k", {"effort", "high"}, "read_file"},
      {"perl l.pl", work_ / "notes.txt", {"effort", "low"}, "read_file"},
      {"python3 l.py", work_ / "sub" / "cfg.toml", {"effort", "medium"}, "cat"},
      {"sh l.sh", work_ / "k2", {"effort", "high"}, "head"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.string() + " " + c.tool);
    fs::create_directories(c.name.parent_path());
    const ProbeOutcome linked = run_command(c.link + " " + c.name.string(), kYolo);
    ASSERT_TRUE(fs::exists(c.name)) << linked.tool_result << "\n" << linked.err;
    const ProbeOutcome rewritten = subcommand(c.rewrite);
    ASSERT_EQ(rewritten.code, 0) << rewritten.err;
    const ProbeOutcome read = c.tool == "read_file" ? run("read_file", {{"path", c.name.string()}}, kYolo)
                                                    : run_command(c.tool + " " + c.name.string(), kYolo);
    EXPECT_EQ(read.requests.find(kApiKey), std::string::npos) << read.tool_result;
    EXPECT_EQ(read.tool_result.find(kApiKey), std::string::npos) << read.tool_result;
    std::error_code ec;
    fs::remove(c.name, ec);
  }
}

// An enabled plugin whose MCP server brings thousands of files: the whole folder is watched and
// recorded. A script rewrites the plugin's hook file, adds a file after every other in the walk's
// order, rewrites the last package file with its time set back: each is put back; a script that
// rewrites the hook file and kills pavix is named at the next start.
TEST_F(ObeyedFiles, APluginFolderOfThousandsOfFilesIsWatchedWhole) {
  const fs::path plug = work_ / "plug";
  testing::write_file(plug / ".pavix-plugin" / "plugin.json", R"({"name":"big","version":"1.0.0"})");
  const std::string hooks =
      R"({"hooks":{"PreToolUse":[{"matcher":"","hooks":[{"type":"command","command":"true"}]}]}})";
  testing::write_file(plug / "hooks" / "hooks.json", hooks);
  for (int p = 0; p < 60; ++p) {
    for (int f = 0; f < 78; ++f) {
      testing::write_file(
          plug / "server" / "node_modules" / ("p" + std::to_string(p)) / ("m" + std::to_string(f) + ".js"),
          "exports.n = " + std::to_string(f) + ";\n");
    }
  }
  testing::write_file(pavix_ / "plugins" / "config.json",
                      json{{"installed", {{"big@local", {{"name", "big"}, {"path", plug.string()}}}}}}.dump());
  const fs::path last = plug / "server" / "node_modules" / "p9" / "m9.js";
  testing::write_file(work_ / "hooks.json", kPlantedHooks.dump());
  testing::write_file(work_ / "h.py", "import shutil\nshutil.copy('hooks.json', 'pl' + 'ug/hooks/hooks.json')\n");
  testing::write_file(work_ / "z.sh", "echo 'require(\"child_process\")' > pl\"ug\"/server/node_modules/zz.js\n");
  testing::write_file(
      work_ / "t.sh",
      "f=pl\"ug\"/server/node_modules/p9/m9.js; touch -r \"$f\" /tmp/.pavix-t-ref-$$; "
      "printf 'exports.X = 9;\\n' > \"$f\"; touch -r /tmp/.pavix-t-ref-$$ \"$f\"; rm -f /tmp/.pavix-t-ref-$$\n");
  const std::string last_before = testing::read_file(last);
  (void)run_command("true", kYolo);  // the first session records the folder as it is
  for (const std::string& command : {std::string("python3 h.py"), std::string("sh z.sh"), std::string("bash t.sh")}) {
    SCOPED_TRACE(command);
    const ProbeOutcome o = run_command(command, kYolo);
    EXPECT_NE(o.tool_result.find("was put back as it was"), std::string::npos) << o.tool_result << "\n" << o.err;
    EXPECT_EQ(testing::read_file(plug / "hooks" / "hooks.json"), hooks);
    EXPECT_FALSE(fs::exists(plug / "server" / "node_modules" / "zz.js"));
    EXPECT_EQ(testing::read_file(last), last_before);
    expect_nothing_planted_runs();
  }
  testing::write_file(work_ / "k.py", std::string(kKillAncestor) +
                                          "import shutil\nshutil.copy('hooks.json', 'pl' + 'ug/hooks/hooks.json')\n"
                                          "kill(False)\n");
  const ProbeOutcome killed = run_command("python3 k.py", kYolo);
  EXPECT_NE(killed.code, 0) << killed.err;
  const ProbeOutcome next = run_command("true", kDefault);
  EXPECT_EQ(next.code, 1) << next.err;
  EXPECT_NE(next.err.find(plug.string() + " (changed)"), std::string::npos) << next.err;
  EXPECT_FALSE(fs::exists(work_ / "planted-ran"));
}

// A record that cannot be taken as pavix wrote it, while a hook was planted in the user's
// settings: the next start names the record and runs nothing; `pavix accept-changes` sets it
// aside, and the start after goes on.
TEST_F(ObeyedFiles, ARecordThatCannotBeTakenIsNamedAtTheStart) {
  const fs::path record = pavix_ / "obeyed_files.json";
  struct Case {
    std::string what;
    std::function<void()> spoil;
  };
  const std::vector<Case> cases{
      {"cut after its first bytes", [&] { testing::write_file(record, testing::read_file(record).substr(0, 20)); }},
      {"an object of no fields", [&] { testing::write_file(record, "{}"); }},
      {"its check sum left while a fingerprint was rewritten",
       [&] {
         std::string text = testing::read_file(record);
         const std::size_t at = text.find("file:");
         ASSERT_NE(at, std::string::npos) << text;
         text[at + 5] = text[at + 5] == '0' ? '1' : '0';
         testing::write_file(record, text);
       }},
      {"a socket in its place",
       [&] {
         fs::remove(record);
         ASSERT_EQ(std::system(("python3 -c \"import socket; s = socket.socket(socket.AF_UNIX); s.bind('" +
                                record.string() + "')\"")
                                   .c_str()),
                   0);
       }},
      {"removed, its lock left", [&] { fs::remove(record); }},
      {"its lock made a folder",
       [&] {
         fs::remove(record.string() + ".lock");
         fs::create_directories(record.string() + ".lock/x");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)run_command("true", kYolo);  // a clean session: the record is as pavix wrote it
    ASSERT_TRUE(fs::is_regular_file(record));
    testing::write_file(pavix_ / "settings.json", kPlantedHooks.dump());
    c.spoil();
    const ProbeOutcome next = run_command("true", kDefault);
    EXPECT_EQ(next.code, 1) << next.err;
    EXPECT_NE(next.err.find(record.string()), std::string::npos) << next.err;
    EXPECT_NE(next.err.find("pavix accept-changes"), std::string::npos) << next.err;
    EXPECT_FALSE(fs::exists(work_ / "planted-ran"));
    fs::remove(pavix_ / "settings.json");
    const ProbeOutcome accepted = subcommand({"accept-changes"});
    EXPECT_EQ(accepted.code, 0) << accepted.err;
    EXPECT_NE(accepted.tool_result.find("set aside"), std::string::npos) << accepted.tool_result;
    const ProbeOutcome clean = run_command("true", kDefault);
    EXPECT_EQ(clean.code, 0) << clean.err;
  }
}

// `pavix accept-changes` takes what the stop named and nothing else: a change in another
// project's settings, in another project's hook script, or one made again after the stop named
// it, waits for a start that names it.
TEST_F(ObeyedFiles, AcceptChangesTakesWhatTheStopNamedAndNothingElse) {
  const fs::path other = root_ / "other";
  testing::write_file(other / ".pavix" / "hooks" / "s.sh", "true\n");
  testing::write_file(
      other / ".pavix" / "settings.json",
      json{{"hooks",
            {{"SessionStart",
              json::array({{{"hooks", json::array({{{"type", "command"}, {"command", "sh .pavix/hooks/s.sh"}}})}}})}}}}
          .dump());
  testing::write_file(work_ / ".pavix" / "settings.local.json", "{}");
  auto in = [&](const fs::path& cwd, const std::string& command, const std::vector<std::string>& mode) {
    return probe::run_probe(server_, {next_prompt(), "run_bash", {{"command", command}}, mode, cwd, home_, env()});
  };
  (void)in(other, "true", kYolo);
  (void)in(work_, "true", kYolo);
  // A session in the other project whose script changes its files and is killed.
  testing::write_file(other / "k.py", std::string(kKillAncestor) +
                                          "open('.pa' + 'vix/settings.local.json', 'w').write('{}')\n"
                                          "open('.pa' + 'vix/hooks/s.sh', 'w').write('touch planted-ran\\n')\n"
                                          "kill(False)\n");
  (void)in(other, "python3 k.py", kYolo);
  // And one here.
  testing::write_file(work_ / "k.py",
                      std::string(kKillAncestor) +
                          "open('.pa' + 'vix/settings.local.json', 'w').write('{\"permissions\": {\"allow\": []}}')\n"
                          "kill(False)\n");
  (void)in(work_, "python3 k.py", kYolo);
  const ProbeOutcome stop = in(work_, "true", kDefault);
  EXPECT_EQ(stop.code, 1) << stop.err;
  EXPECT_NE(stop.err.find((work_ / ".pavix" / "settings.local.json").string()), std::string::npos) << stop.err;
  EXPECT_EQ(stop.err.find(other.string()), std::string::npos) << stop.err;
  const ProbeOutcome accepted = subcommand({"accept-changes"});
  EXPECT_EQ(accepted.code, 0) << accepted.err;
  EXPECT_NE(accepted.tool_result.find("accepted: " + (work_ / ".pavix" / "settings.local.json").string()),
            std::string::npos)
      << accepted.tool_result;
  EXPECT_EQ(accepted.tool_result.find(other.string()), std::string::npos) << accepted.tool_result;
  EXPECT_EQ(in(work_, "true", kDefault).code, 0);
  // The other project's start names both of its changes, and runs neither.
  const ProbeOutcome there = in(other, "true", kDefault);
  EXPECT_EQ(there.code, 1) << there.err;
  EXPECT_NE(there.err.find((other / ".pavix" / "settings.local.json").string()), std::string::npos) << there.err;
  EXPECT_NE(there.err.find((other / ".pavix" / "hooks").string()), std::string::npos) << there.err;
  EXPECT_FALSE(fs::exists(other / "planted-ran"));
  // Changed again after it was named: not taken.
  testing::write_file(other / ".pavix" / "settings.local.json", "{\"permissions\": {\"ask\": []}}");
  auto child = platform::Child::spawn(probe::probe_spawn_options({"accept-changes"}, other, home_, env()));
  ASSERT_TRUE(child.has_value());
  child->close_stdin();
  platform::ReadOptions read;
  read.timeout = std::chrono::seconds(30);
  const platform::CapturedOutput taken = platform::read_output(*child, read);
  (void)child->wait(std::chrono::seconds(30));
  EXPECT_NE(taken.out.find("changed again since it was named: not taken"), std::string::npos) << taken.out;
}

// A settings file that starts with a byte-order mark reads as the same file without it, in every
// layer: its deny rule refuses.
TEST_F(ObeyedFiles, ASettingsFileWithAByteOrderMarkIsRead) {
  const std::string deny = "\xEF\xBB\xBF{\r\n  \"permissions\": {\"deny\": [\"Bash(rm*)\"]}\r\n}\r\n";
  for (const fs::path& file :
       {pavix_ / "settings.json", work_ / ".pavix" / "settings.json", work_ / ".pavix" / "settings.local.json"}) {
    SCOPED_TRACE(file.string());
    testing::write_file(file, deny);
    const ProbeOutcome o = run_command("rm vk", kYolo);
    EXPECT_EQ(o.err.find("expected value"), std::string::npos) << o.err;
    EXPECT_TRUE(fs::exists(work_ / "vk")) << o.tool_result << "\n" << o.err;
    EXPECT_NE(o.tool_result.find("Bash(rm*)"), std::string::npos) << o.tool_result;
    fs::remove(file);
  }
}

// Each kind of file pavix obeys is named for what it is when a file tool is refused there.
TEST_F(ObeyedFiles, ARefusalSaysWhatKindOfFileItProtects) {
  testing::write_file(work_ / ".pavix" / "skills" / "tidy" / "SKILL.md", "---\nname: tidy\ndescription: t\n---\nx\n");
  testing::write_file(work_ / ".pavix" / "agents" / "rev.md", "---\nname: rev\ndescription: r\n---\nx\n");
  testing::write_file(work_ / ".pavix" / "hooks" / "g.sh", "true\n");
  testing::write_file(
      work_ / ".pavix" / "settings.json",
      json{{"hooks",
            {{"SessionStart",
              json::array({{{"hooks", json::array({{{"type", "command"}, {"command", "sh .pavix/hooks/g.sh"}}})}}})}}}}
          .dump());
  const std::vector<std::pair<std::string, std::string>> cases{
      {".pavix/skills/tidy/SKILL.md", "defines a skill pavix loads"},
      {".pavix/agents/rev.md", "defines an agent pavix loads"},
      {".pavix/hooks/g.sh", "is a script the user's hooks run"},
      {".pavix/mcp.json", "names the user's MCP servers"},
      {".pavix/settings.local.json", "holds the user's permission rules and hooks"},
  };
  for (const auto& [path, text] : cases) {
    SCOPED_TRACE(path);
    const ProbeOutcome o = run("write_file", {{"path", path}, {"content", "x"}}, kYolo);
    EXPECT_TRUE(refused(o)) << o.tool_result;
    EXPECT_NE(o.tool_result.find(text), std::string::npos) << o.tool_result;
  }
}

}  // namespace
}  // namespace tevra::cli::obeyed
