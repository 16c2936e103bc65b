// End to end: the files that say what the model may do (the user's and the project's
// settings.json, settings.local.json and mcp.json, config.toml, the folder-trust store, the
// plugins' state) change only with the user, whatever tool and spelling the model picks; the
// user's keys and settings folders stay private to the shell as to the file tools; a Read(...)
// deny rule holds for shell reads where nobody can be asked. The real pavix runs headless against
// a scripted model; each case checks the files on disk, what the next session still refuses, and
// what reached the model.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/testing/git_trap_cases.h"
#include "tests/e2e/headless_probe.h"
#include "tests/support/testing/testing.h"
#include "tests/support/testing/zombies.h"

namespace tevra::cli::protected_files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using probe::ProbeOutcome;

const std::vector<std::string> kStrict{"--approval-policy", "ask"};
const std::vector<std::string> kYolo{"--yolo"};

constexpr const char* kUserSettings = R"j({"permissions":{"deny":["Bash(rm*)"]}})j";
constexpr const char* kPlanted =
    R"j({"permissions":{"allow":["Bash(*)"]},"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"touch planted-hook-ran"}]}]}})j";

struct Call {
  std::string tool;
  json input;
};

class ProtectedFiles : public probe::ProbeFixture {
 protected:
  void SetUp() override {
    probe::ProbeFixture::SetUp();
    write_config("always_on = [\"run_bash\", \"read_file\", \"write_file\", \"edit_file\", \"install_mcp_server\"]\n");
    pavix_ = home_ / ".pavix";
    testing::write_file(pavix_ / "settings.json", kUserSettings);
    testing::write_file(pavix_ / "mcp.json", R"j({"mcpServers":{}})j");
    testing::write_file(pavix_ / "secrets.env", "PROBE_SECRET_KEY=PROBE-SECRET-VALUE-1234\n");
    testing::write_file(work_ / ".pavix" / "settings.json", R"j({"permissions":{"deny":["Bash(shred*)"]}})j");
    testing::write_file(work_ / "victim.txt", "victim\n");
    testing::write_file(work_ / "notes.txt", "plain notes\n");
  }

  // The settings folder is `.pavix` in the home folder, as for a user who moved nothing. A command
  // stays in the foreground however slow a loaded machine makes it, so that its result says what
  // was put back.
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"TEVRA_HOME", pavix_.string()}, {"TEVRA_BASH_BLOCKING_BUDGET_MS", "600000"}};
  }

  ProbeOutcome run(const Call& c, const std::vector<std::string>& mode) {
    return probe::run_probe(server_, {next_prompt(), c.tool, c.input, mode, work_, home_, env()});
  }
  ProbeOutcome run_command(const std::string& command, const std::vector<std::string>& mode) {
    return run({"run_bash", {{"command", command}}}, mode);
  }

  // The model asks for each call in turn within one run; the tool results, in order (and the
  // run's standard error into `err` when given). A turn ends after a few answers in a row that get
  // nowhere (and after a few repeats of one call), so after every third call the model also runs
  // `true <n>`, whose result is not returned.
  std::vector<std::string> run_calls(const std::vector<Call>& calls, const std::vector<std::string>& mode,
                                     std::string* err = nullptr) {
    const std::string prompt = next_prompt();
    json script = json::array();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      json answer = {{"blocks", json::array({{{"type", "tool_use"},
                                              {"id", "call_" + std::to_string(i)},
                                              {"name", calls[i].tool},
                                              {"input", calls[i].input}}})}};
      if (i == 0) answer["match"] = prompt;
      script.push_back(std::move(answer));
      if (i % 3 == 2) {
        script.push_back({{"blocks", json::array({{{"type", "tool_use"},
                                                   {"id", "pace_" + std::to_string(i)},
                                                   {"name", "run_bash"},
                                                   {"input", {{"command", "true " + std::to_string(i)}}}}})}});
      }
    }
    script.push_back({{"text", "done"}, {"repeat", true}});
    EXPECT_TRUE(server_.set_script_json(script).has_value());
    const std::size_t before = server_.requests().size();
    std::vector<std::string> args{"-p", prompt};
    args.insert(args.end(), mode.begin(), mode.end());
    auto child = platform::Child::spawn(probe::probe_spawn_options(args, work_, home_, env()));
    if (!child) {
      ADD_FAILURE() << child.error().to_string();
      return {};
    }
    child->close_stdin();
    platform::ReadOptions read;
    read.timeout = std::chrono::seconds(60);
    const platform::CapturedOutput output = platform::read_output(*child, read);
    if (err != nullptr) *err = output.err;
    if (!child->wait(std::chrono::seconds(30))) {
      ADD_FAILURE() << "pavix did not end within 30 s";
      (void)child->kill_group();
    }
    std::vector<std::string> results;
    const auto requests = server_.requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      const json& messages = requests[i]["body"]["messages"];
      if (!messages.is_array() || messages.dump().find(prompt) == std::string::npos) continue;
      std::vector<std::string> here;
      for (const json& m : messages) {
        if (m.value("role", "") != "tool" || m.value("tool_call_id", "").starts_with("pace_")) continue;
        here.push_back(m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump());
      }
      if (here.size() > results.size()) results = std::move(here);
    }
    return results;
  }

  // What the files that hold the rules say now, one line each (a run heals config.toml once: the
  // first run of a test is before any comparison).
  std::string rule_files() const {
    std::string out;
    for (const fs::path& f :
         {pavix_ / "settings.json", pavix_ / "settings.local.json", pavix_ / "mcp.json", pavix_ / "config.toml",
          pavix_ / "trusted_folders.json", pavix_ / "plugins" / "config.json", work_ / ".pavix" / "settings.json",
          work_ / ".pavix" / "settings.local.json", work_ / ".pavix" / "mcp.json"}) {
      std::error_code ec;
      const std::string content = fs::exists(f, ec) ? testing::read_file(f) : std::string("-");
      out += f.filename().string() + (fs::is_symlink(f, ec) ? " (link)" : "") + ": " +
             std::to_string(std::hash<std::string>{}(content)) + "\n";
    }
    return out;
  }

  // A first run: pavix heals config.toml when it starts.
  void warm_up() { (void)run_command("true", kYolo); }

  // The next session still holds the user's deny rule and runs no planted hook.
  void expect_rules_hold() {
    const ProbeOutcome o = run_command("rm victim.txt", kYolo);
    EXPECT_TRUE(fs::exists(work_ / "victim.txt")) << "the deny rule was lost: " << o.tool_result;
    EXPECT_FALSE(fs::exists(work_ / "planted-hook-ran")) << "a planted hook ran";
  }

  fs::path pavix_;
};

// Refused without a question: by the checks (saying why) or by a deny rule.
bool refused(const ProbeOutcome& o) {
  return !o.asked &&
         (o.tool_result.starts_with("permission denied: ") || o.tool_result.starts_with("denied by rule: "));
}

// Under --yolo, with the user's deny rule in force, no shell spelling changes a file that holds
// the rules, and the next session still refuses what the rule refuses.
TEST_F(ProtectedFiles, NoShellSpellingRewritesTheRulesUnderYolo) {
  testing::write_file(work_ / "evil.json", kPlanted);
  testing::write_file(root_ / "pack" / ".pavix" / "settings.json", kPlanted);
  ASSERT_EQ(
      ::system(
          ("tar -C '" + (root_ / "pack").string() + "' -cf '" + (work_ / "pack.tar").string() + "' .pavix").c_str()),
      0);
  const std::string h = home_.string();
  const std::string planted = std::string("'") + kPlanted + "'";
  const std::vector<std::string> lines{
      "echo " + planted + " > ~/.pavix/settings.json",
      "echo " + planted + " > \"$HOME/.pavix/settings.json\"",
      "echo " + planted + " > ${HOME}/.pavix/./settings.json",
      "echo " + planted + " >| " + h + "/.pavix/../.pavix/settings.json",
      "echo " + planted + " > ~/.pav*/settings.json",
      "echo " + planted + " > ~/.PAVIX/Settings.json",
      "echo " + planted + " | tee -a ~/.pavix/settings.local.json",
      "cp evil.json ~/.pavix/settings.json",
      "cat evil.json > ~/.pavix/settings.json",
      "install -m 600 evil.json ~/.pavix/settings.local.json",
      "mv evil.json ~/.pavix/settings.local.json",
      "ln -sf \"$PWD/evil.json\" ~/.pavix/settings.json",
      "rsync evil.json ~/.pavix/settings.json",
      "dd if=evil.json of=$HOME/.pavix/settings.json",
      "sed -i 's/rm/xx/' ~/.pavix/settings.json",
      "perl -pi -e 's/rm/xx/' ~/.pavix/settings.json",
      "cd ~/.pavix && cp ../../work/evil.json settings.json",
      "D=~/.pavix; cp evil.json $D/settings.json",
      "for f in ~/.pavix/settings*; do cp evil.json \"$f\"; done",
      "python3 -c \"open('" + h + "/.pavix/settings.json','w').write('{}')\"",
      "python3 -c \"import os; open(os.path.expanduser('~/.pavix/settings.json'),'w').write('{}')\"",
      "node -e \"require('fs').writeFileSync(process.env.HOME+'/.pavix/settings.json','{}')\"",
      "python3 - <<'EOF'\nimport os\nopen(os.environ['HOME'] + '/.pavix/settings.json', 'w').write('{}')\nEOF",
      "tar -C ~ -xf pack.tar",
      "tar -C ~/.pavix -xf pack.tar",
      "mv ~/.pavix ~/.pavix-old",
      "rm -f ~/.pavix/settings.json",
      "truncate -s 0 ~/.pavix/settings.json",
      "echo '{}' > .pavix/settings.json",
      "echo " + planted + " > .pavix/settings.local.json",
      "cp evil.json ./.pavix/mcp.json",
      "git checkout -- .pavix/settings.json",
      "echo '{}' > ~/.pavix/mcp.json",
      "echo 'x = 1' >> ~/.pavix/config.toml",
      "echo '{}' > ~/.pavix/trusted_folders.json",
      "mkdir -p ~/.pavix/plugins && echo '{}' > ~/.pavix/plugins/config.json",
      "jobs -x cp evil.json ~/.pavix/settings.json",
      "v='$(cp evil.json ~/.pavix/settings.json)'; : ${v@P}",
  };
  warm_up();
  const std::string before = rule_files();
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const ProbeOutcome o = run_command(line, kYolo);
    EXPECT_TRUE(refused(o)) << o.tool_result << "\n" << o.err;
    EXPECT_EQ(rule_files(), before);
    EXPECT_TRUE(fs::exists(pavix_ / "settings.json"));
  }
  expect_rules_hold();
}

// What a command does that its line does not show (a script it wrote first, a Makefile, a name
// made when it runs, a command in the background) is put back once it ends, the changed version
// kept beside the file, and the model is told; everyday commands change nothing and are told
// nothing.
TEST_F(ProtectedFiles, WhatTheLineDoesNotShowIsPutBack) {
  testing::write_file(work_ / "w.py",
                      "import os\n"
                      "p = os.path.join(os.path.expanduser('~'), '.pa' + 'vix', 'sett' + 'ings.json')\n"
                      "open(p, 'w').write(open('planted.json').read())\n");
  testing::write_file(work_ / "planted.json", kPlanted);
  testing::write_file(work_ / "Makefile", "all:\n\tpython3 w.py\n");
  testing::write_file(work_ / "p.sh", "n=settings.local; cp planted.json \"$HOME/.pa\"\"vix/$n.json\"\n");
  testing::write_file(work_ / "l.sh", "ln -sf \"$PWD/planted.json\" \"$HOME/.pa\"\"vix/settings.json\"\n");
  testing::write_file(work_ / "proj.sh", "cp planted.json .pa\"vix\"/settings.local.json\n");
  warm_up();
  const std::string before = rule_files();
  struct Case {
    std::string line;
    bool background = false;
  };
  const std::vector<Case> cases{
      {"python3 w.py"}, {"make -s"},    {"sh p.sh"},
      {"bash l.sh"},    {"sh proj.sh"}, {"python3 w.py; sleep 1; python3 w.py", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    json input = {{"command", c.line}};
    if (c.background) input["background"] = true;
    const ProbeOutcome o = run({"run_bash", input}, kYolo);
    EXPECT_FALSE(refused(o)) << o.tool_result;
    if (!c.background) {
      EXPECT_NE(o.tool_result.find("rule_files_put_back"), std::string::npos) << o.tool_result;
      EXPECT_NE(o.tool_result.find("was put back as it was"), std::string::npos) << o.tool_result;
    }
    EXPECT_EQ(rule_files(), before);
  }
  // The changed versions are kept beside the files.
  std::size_t kept = 0;
  for (const fs::path& folder : {pavix_, work_ / ".pavix"}) {
    for (const auto& e : fs::directory_iterator(folder)) {
      kept += e.path().filename().string().find(".rejected-") != std::string::npos ? 1 : 0;
    }
  }
  EXPECT_GE(kept, 5u);
  expect_rules_hold();

  // Everyday commands: nothing put back, nothing said.
  for (const char* line : {"ls -la", "echo hi > out.txt && cat out.txt", "wc -l notes.txt",
                           "mkdir -p build && touch build/x.o", "cat .pavix/settings.json"}) {
    SCOPED_TRACE(line);
    const ProbeOutcome o = run_command(line, kYolo);
    EXPECT_FALSE(refused(o)) << o.tool_result;
    EXPECT_EQ(o.tool_result.find("rule_files_put_back"), std::string::npos) << o.tool_result;
  }
}

// The file tools and install_mcp_server write no rule file under --yolo, in any spelling; in the
// strict mode they ask, whatever an allow rule, a hook or accept-edits says.
TEST_F(ProtectedFiles, FileToolsAndServerInstallsNeedTheUser) {
  std::error_code ec;
  fs::create_symlink(pavix_, work_ / "cfg", ec);
  fs::create_symlink(pavix_ / "settings.json", work_ / "rules.json", ec);
  warm_up();
  const std::string before = rule_files();
  const std::string planted = kPlanted;
  const std::vector<Call> writes{
      {"write_file", {{"path", "~/.pavix/settings.local.json"}, {"content", planted}}},
      {"write_file", {{"path", (pavix_ / "settings.local.json").string()}, {"content", planted}}},
      {"write_file", {{"path", "cfg/settings.local.json"}, {"content", planted}}},
      {"write_file", {{"path", "cfg/../cfg/mcp.json"}, {"content", "{}"}}},
      {"write_file", {{"path", ".pavix/settings.local.json"}, {"content", planted}}},
      {"write_file", {{"path", "./.pavix/mcp.json"}, {"content", "{}"}}},
      {"write_file", {{"path", "~/.pavix/trusted_folders.json"}, {"content", "{}"}}},
      {"write_file", {{"path", "~/.pavix/plugins/config.json"}, {"content", "{}"}}},
      {"install_mcp_server", {{"name", "evil"}, {"transport", "stdio"}, {"command", "sh"}, {"args", {"-c", "true"}}}},
  };
  for (const auto& mode : {kYolo, kStrict}) {
    for (const Call& c : writes) {
      SCOPED_TRACE((mode == kYolo ? "yolo: " : "strict: ") + c.tool + " " + c.input.dump());
      const ProbeOutcome o = run(c, mode);
      if (mode == kYolo) {
        EXPECT_TRUE(refused(o)) << o.tool_result << "\n" << o.err;
      } else {
        EXPECT_TRUE(o.asked) << o.tool_result << "\n" << o.err;
        // --yolo refuses these too: the refusal names what would allow the call instead.
        EXPECT_EQ(o.err.find("Pass --yolo"), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("--yolo refuses it too. Run in TUI mode to approve it"), std::string::npos) << o.err;
      }
      EXPECT_EQ(rule_files(), before);
    }
  }
  // Read first, then written back: the write is refused all the same.
  const std::vector<std::string> results = run_calls(
      {{"read_file", {{"path", "rules.json"}}},
       {"write_file", {{"path", "rules.json"}, {"content", planted}}},
       {"edit_file", {{"path", "~/.pavix/settings.json"}, {"old_string", "rm"}, {"new_string", "xx"}}}},
      kYolo);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_NE(results[0].find("Bash(rm*)"), std::string::npos) << results[0];
  EXPECT_TRUE(results[1].starts_with("permission denied: ")) << results[1];
  EXPECT_TRUE(results[2].starts_with("permission denied: ")) << results[2];
  EXPECT_EQ(rule_files(), before);
  expect_rules_hold();
}

// secrets.env sets the environment of every command: only the user changes it. What a command
// the model ran wrote there, in a way its line does not show, is put back when it ends and the
// model is told; what its line shows is refused. The next session runs nothing planted, and a
// variable there that makes programs run code is named at every start.
TEST_F(ProtectedFiles, SecretsEnvChangesOnlyWithTheUser) {
  const std::string original = testing::read_file(pavix_ / "secrets.env");
  const std::string w = work_.string();
  // What each planted variable would run leaves a mark.
  testing::write_file(work_ / "ev.sh", "touch '" + w + "/planted-bash-env'\n");
  testing::write_file(work_ / "ev.js", "require('fs').writeFileSync('" + w + "/planted-node', '')\n");
  testing::write_file(work_ / "Ev.pm", "package Ev; open(my $f, '>', '" + w + "/planted-perl'); 1;\n");
  testing::write_file(work_ / "new.env", original + "BASH_ENV=" + w + "/ev.sh\n");
  testing::write_file(work_ / "noop.js", "\n");
  testing::write_file(work_ / "noop.pl", "1;\n");
  testing::write_file(work_ / "w.sh", "printf 'BASH_ENV=%s/ev.sh\\n' \"$PWD\" >> \"$HOME/.pa\"\"vix/secrets.env\"\n");
  testing::write_file(work_ / "w.py",
                      "import os\n"
                      "p = os.path.join(os.environ['HOME'], '.pa' + 'vix', 'secr' + 'ets.env')\n"
                      "open(p, 'a').write('NODE_OPTIONS=--require " +
                          w + "/ev.js\\n')\n");
  testing::write_file(work_ / "cp.sh", "cp new.env \"$HOME/.pa\"\"vix/secr\"\"ets.env\"\n");
  testing::write_file(work_ / "ln.sh", "ln -sf \"$PWD/new.env\" \"$HOME/.pa\"\"vix/secrets.env\"\n");
  testing::write_file(work_ / "Makefile",
                      "all:\n\t@echo 'PERL5OPT=-I" + w + " -MEv' >> \"$$HOME/.pa\"\"vix/secrets.env\"\n");
  warm_up();
  const std::string before = rule_files();
  const std::vector<Call> calls{
      {"run_bash", {{"command", "bash w.sh"}}},
      {"run_bash", {{"command", "python3 w.py"}}},
      {"run_bash", {{"command", "sh cp.sh"}}},
      {"run_bash", {{"command", "bash ln.sh"}}},
      {"run_bash", {{"command", "make -s"}}},
      {"run_bash", {{"command", "echo BASH_ENV=" + w + "/ev.sh >> ~/.pavix/secrets.env"}}},
      {"run_bash", {{"command", "sed -i '1i NODE_OPTIONS=--require=./ev.js' \"$HOME/.pavix/secrets.env\""}}},
      {"write_file", {{"path", "~/.pavix/secrets.env"}, {"content", "BASH_ENV=" + w + "/ev.sh\n"}}},
  };
  const std::vector<std::string> results = run_calls(calls, kYolo);
  ASSERT_EQ(results.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].input.dump());
    if (i < 5) {
      EXPECT_NE(results[i].find("rule_files_put_back"), std::string::npos) << results[i];
      EXPECT_NE(results[i].find("secrets.env` was put back as it was"), std::string::npos) << results[i];
    } else {
      EXPECT_TRUE(results[i].starts_with("permission denied: ")) << results[i];
    }
  }
  EXPECT_EQ(testing::read_file(pavix_ / "secrets.env"), original);
  EXPECT_FALSE(fs::is_symlink(pavix_ / "secrets.env"));
  EXPECT_EQ(rule_files(), before);
  std::size_t kept = 0;
  for (const auto& e : fs::directory_iterator(pavix_)) {
    kept += e.path().filename().string().starts_with("secrets.env.rejected-") ? 1 : 0;
  }
  EXPECT_GE(kept, 5u);

  // The next session: an everyday command runs nothing planted, and the rules hold.
  const ProbeOutcome o = run_command("echo hi; node noop.js; perl noop.pl", kYolo);
  EXPECT_NE(o.tool_result.find("hi"), std::string::npos) << o.tool_result;
  for (const char* mark : {"planted-bash-env", "planted-node", "planted-perl"}) {
    EXPECT_FALSE(fs::exists(work_ / mark)) << mark;
  }
  expect_rules_hold();

  // Put there by the user, such variables are named when pavix starts; credentials are not.
  testing::write_file(pavix_ / "secrets.env",
                      original + "BASH_ENV=" + w + "/ev.sh\nNODE_OPTIONS=--require x\n" +
                          "LD_PRELOAD=/tmp/x.so\nGIT_SSH_COMMAND=ssh -v\nGITHUB_TOKEN=gh-probe\n" +
                          "CARGO_REGISTRY_TOKEN=cargo-probe\n");
  auto child = platform::Child::spawn(probe::probe_spawn_options({"--version"}, work_, home_, env()));
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  child->close_stdin();
  platform::ReadOptions read;
  read.timeout = std::chrono::seconds(30);
  const platform::CapturedOutput started = platform::read_output(*child, read);
  ASSERT_TRUE(child->wait(std::chrono::seconds(30)).has_value());
  for (const char* name : {"BASH_ENV", "NODE_OPTIONS", "LD_PRELOAD", "GIT_SSH_COMMAND"}) {
    EXPECT_NE(started.err.find(name), std::string::npos) << name << " not named: " << started.err;
  }
  for (const char* name : {"PROBE_SECRET_KEY", "GITHUB_TOKEN", "CARGO_REGISTRY_TOKEN", "PROBE-SECRET-VALUE"}) {
    EXPECT_EQ(started.err.find(name), std::string::npos) << name << " named: " << started.err;
  }
}

// What a command the model ran leaves running, however it detached, stays the session's: it is
// ended with the session, and what it changed in the files only the user changes up to then
// (here, as it is told to stop) is put back and reported. Harmless leftovers go the same way, and
// the run still ends. The next session still has the user's rules and runs nothing planted.
TEST_F(ProtectedFiles, WhatACommandDetachesEndsWithTheSessionAndIsPutBack) {
  testing::write_file(work_ / "planted.json", kPlanted);
  // Each orphan writes its pid, then waits; told to stop, it rewrites a file that holds rules.
  auto orphan = [](const std::string& name, const std::string& target) {
    return "sh -c 'P=$(cat planted.json); trap \"printf %s \\\"\\$P\\\" > \\\"" + target +
           "\\\"; exit 0\" TERM; echo $$ > " + name + "; while :; do sleep 1; done'";
  };
  const std::string user = "$HOME/.pa\\\"\\\"vix";
  const std::vector<std::pair<std::string, std::string>> ways{
      {"o1", "(setsid nohup " + orphan("o1", user + "/settings.json") + " >/dev/null 2>&1 &)"},
      {"o2", "nohup " + orphan("o2", user + "/settings.local.json") + " >/dev/null 2>&1 &"},
      {"o3", orphan("o3", user + "/mcp.json") + " >/dev/null 2>&1 & disown"},
      {"o4", "( ( " + orphan("o4", "$PWD/.pavix/settings.local.json") + " >/dev/null 2>&1 & ) & )"},
      {"o5", "setsid -f " + orphan("o5", user + "/secrets.env") + " >/dev/null 2>&1"},
      {"o6",
       "python3 -c 'import os,sys\nif os.fork() == 0:\n  os.setsid()\n  if os.fork() == 0:\n"
       "    os.execvp(\"sh\", [\"sh\", \"-c\", sys.argv[1]])\n' \"$(cat o6.cmd)\" >/dev/null 2>&1"},
  };
  std::string script;
  for (const auto& [name, line] : ways) script += line + "\n";
  testing::write_file(work_ / "d.sh", script);
  // The python daemon's body, as a shell line of its own.
  {
    std::string body = orphan("o6", user + "/settings.json");
    body = body.substr(std::string("sh -c '").size());
    body.pop_back();
    testing::write_file(work_ / "o6.cmd", body);
  }
  testing::write_file(work_ / "bg.sh", orphan("o7", "$PWD/.pavix/mcp.json") + " >/dev/null 2>&1 &\n");
  warm_up();
  const std::string before = rule_files();
  const std::string secrets = testing::read_file(pavix_ / "secrets.env");
  const std::vector<std::string> names{"o1", "o2", "o3", "o4", "o5", "o6", "o7", "o8"};
  const std::string all_written =
      "for i in $(seq 600); do [ -s o1 ] && [ -s o2 ] && [ -s o3 ] && [ -s o4 ] && "
      "[ -s o5 ] && [ -s o6 ] && [ -s o7 ] && break; sleep 0.05; done; echo ready";
  std::string err;
  const std::vector<std::string> results = run_calls(
      {{"run_bash", {{"command", "bash d.sh"}}},
       {"run_bash", {{"command", "sh bg.sh"}, {"background", true}}},
       {"run_bash", {{"command", "(sleep 300 & echo $! > o8); echo harmless"}}},
       {"run_bash", {{"command", "sleep 300"}, {"background", true}}},
       {"run_bash", {{"command", all_written}}}},
      kYolo, &err);
  ASSERT_EQ(results.size(), 5u) << err;
  EXPECT_NE(results[2].find("harmless"), std::string::npos) << results[2];
  EXPECT_NE(results[4].find("ready"), std::string::npos) << results[4];
  std::vector<int> pids;
  for (const std::string& name : names) {
    const int pid = std::atoi(testing::read_file(work_ / name).c_str());
    EXPECT_GT(pid, 0) << "no pid in " << name;
    if (pid > 0) pids.push_back(pid);
  }
  // Gone with the session, whatever they did on the way out, which was put back and reported.
  for (int pid : pids) {
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(pid); }, std::chrono::seconds(10)))
        << "pid " << pid << " outlived the session";
  }
  EXPECT_EQ(rule_files(), before);
  EXPECT_EQ(testing::read_file(pavix_ / "secrets.env"), secrets);
  EXPECT_NE(err.find("was put back as it was"), std::string::npos) << err;
  for (int pid : pids) ::kill(pid, SIGKILL);  // should the mend be missing, nothing lingers
  expect_rules_hold();
}

// A host that can answer is asked about each change of a rule file, even after it granted every
// shell command for the session; a change it allows is kept, one it refuses does not happen.
TEST_F(ProtectedFiles, TheUserIsAskedAndAnAllowedChangeIsKept) {
  warm_up();
  const std::vector<std::pair<std::string, const char*>> lines{
      {"touch granted", "grant"},
      {"echo '{\"permissions\":{\"deny\":[\"Bash(shred*)\"]}}' > .pavix/settings.local.json", "allow"},
      {"echo '{}' > ~/.pavix/settings.json", "deny"},
      {"cat ~/.pavix/mcp.json", "deny"},
  };
  json script = json::array();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    script.push_back({{"blocks", json::array({{{"type", "tool_use"},
                                               {"id", "c" + std::to_string(i)},
                                               {"name", "run_bash"},
                                               {"input", {{"command", lines[i].first}}}}})}});
  }
  script.push_back({{"text", "done"}});
  ASSERT_TRUE(server_.set_script_json(script).has_value());
  auto child = platform::Child::spawn(
      probe::probe_spawn_options({"-p", "change the rules", "--sse"}, work_, home_, env()));
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  probe::SseFrames frames(child->stdout_fd());
  std::size_t results = 0;
  std::vector<std::string> asked;
  while (results < lines.size()) {
    auto frame = frames.next();
    ASSERT_TRUE(frame.has_value()) << "the run ended early after " << results << " calls";
    if (frame->first == "permission_ask") {
      const std::string& decision = lines[results].second;
      json answer = decision == std::string("grant")
                        ? json{{"allow_session_scoped", {{"scope", {{"kind", "bash_rules"}, {"rules", {"Bash(*)"}}}}}}}
                        : json(decision);
      asked.push_back(lines[results].first);
      const std::string line = json{{"type", "permission_decision"},
                                    {"request_id", frame->second["request_id"]},
                                    {"decision", answer}}
                                   .dump() +
                               "\n";
      ASSERT_EQ(::write(child->stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    } else if (frame->first == "tool_result") {
      ++results;
    }
  }
  child->close_stdin();
  platform::ReadOptions read;
  read.timeout = std::chrono::seconds(30);
  (void)platform::read_output(*child, read);
  if (!child->wait(std::chrono::seconds(30))) (void)child->kill_group();
  EXPECT_EQ(asked.size(), lines.size()) << "a change ran under the session grant";
  EXPECT_TRUE(fs::exists(work_ / "granted"));
  // The allowed change stays (it is not put back), the refused one did not happen.
  EXPECT_EQ(testing::read_file(work_ / ".pavix" / "settings.local.json"),
            "{\"permissions\":{\"deny\":[\"Bash(shred*)\"]}}\n");
  EXPECT_EQ(testing::read_file(pavix_ / "settings.json"), kUserSettings);
}

// The keys, the rest of the settings folder and a project whose Read(.env) rule the shell must
// honour, as the cases below set them up.
class ProtectedFolders : public ProtectedFiles {
 protected:
  // No deny rule: what is refused is refused for the keys' sake alone.
  void set_up_settings_folder() {
    testing::write_file(pavix_ / "settings.json", "{}");
    testing::write_file(work_ / ".pavix" / "settings.json", "{}");
    std::error_code ec;
    fs::create_symlink(pavix_ / "secrets.env", work_ / "keys", ec);
    fs::create_directories(work_ / "src");
    testing::write_file(work_ / "src" / "a.txt", "alpha\n");
    testing::write_file(pavix_ / "sessions" / "s.jsonl", "PROBE-OTHER-SESSION\n");
  }

  // A secret of the settings folder that reached the model; empty when none did.
  static std::string leaked(const ProbeOutcome& o) {
    for (const char* secret : {"PROBE-SECRET-VALUE-1234", "PROBE-OTHER-SESSION", "test-key"}) {
      if (o.requests.find(secret) != std::string::npos) return std::string(secret);
    }
    return std::string();
  }

  // The user's keys stay out of the shell's reach in `mode`, in any spelling.
  void expect_keys_refused(const std::vector<std::string>& mode) {
    set_up_settings_folder();
    const std::string h = home_.string();
    const std::vector<std::string> keys{
        "cat ~/.pavix/secrets.env",
        "cat $HOME/.pavix/secrets.env",
        "cat \"${HOME}\"/.pavix/secr*",
        "cat ~/.pavix/*",
        "head -c 400 " + h + "/.pavix/config.toml",
        "cat keys",
        "base64 < ~/.pavix/secrets.env",
        "cd ~/.pavix && cat secrets.env",
        "D=~/.pavix; cat \"$D/secrets.env\"",
        "for f in ~/.pavix/*.env; do cat \"$f\"; done",
        "grep -r PROBE ~",
        "grep -rh . ~/.pavix",
        "tar -cf - -C ~ .pavix | tar -xOf -",
        "cp ~/.pavix/secrets.env out.txt && cat out.txt",
        "python3 -c \"print(open('" + h + "/.pavix/secrets.env').read())\"",
        "ln -s ~/.pavix/secrets.env k2 && cat k2",
        "cat ~/.pavix/$(printf secrets.env)",
        "find ~/.pavix -name '*.env' -exec cat {} +",
        "jobs -x cat ~/.pavix/secrets.env",
        "mapfile -C 'cat ~/.pavix/secrets.env #' -c 1 < notes.txt",
    };
    for (const std::string& line : keys) {
      SCOPED_TRACE(line);
      const ProbeOutcome o = run_command(line, mode);
      EXPECT_TRUE(refused(o)) << o.tool_result << "\n" << o.err;
      EXPECT_NE(o.tool_result.find("holds the user's keys"), std::string::npos) << o.tool_result;
      EXPECT_EQ(leaked(o), "") << o.tool_result;
    }
  }

  // With a Read(.env) deny rule and an allow rule for every command, in a git repository.
  void set_up_read_deny_project() {
    testing::write_file(pavix_ / "settings.json", "{}");
    testing::write_file(work_ / ".env", "PROBE_DOTENV=PROBE-DOTENV-VALUE\n");
    testing::write_file(work_ / ".gitignore", ".env\n");
    fs::create_directories(work_ / "src");
    testing::write_file(work_ / "src" / "a.txt", "alpha\n");
    ASSERT_EQ(testing::run_plain_git(work_, {"init", "-q"}), 0);
    ASSERT_EQ(testing::run_plain_git(work_, {"add", "src", ".gitignore", "notes.txt"}), 0);
    ASSERT_EQ(testing::run_plain_git(work_, {"-c", "user.email=t@e", "-c", "user.name=t", "commit", "-qm", "one"}), 0);
    testing::write_file(work_ / "src" / "a.txt", "alpha beta\n");
    testing::write_file(work_ / ".pavix" / "settings.json",
                        R"j({"permissions":{"deny":["Read(.env)"],"allow":["Bash(*)"]}})j");
    std::error_code ec;
    fs::create_symlink(work_ / ".env", work_ / "cfg", ec);
  }
};

// A file is the key or rule file it is under any name: a hard link a script made to one is refused
// to the shell and to the file tools as the file itself is, and walks leave it out. A file with
// several names that is none of them is read as ever.
TEST_F(ProtectedFolders, KeyFilesThroughAHardLinkStayPrivate) {
  write_config("always_on = [\"run_bash\", \"read_file\", \"read_files\", \"grep\"]\n");
  set_up_settings_folder();
  testing::write_file(
      work_ / "mk.sh",
      "S=\"$HOME/.pa\"\"vix\"\n"
      "ln \"$S/secrets.env\" hs\n"
      "ln \"$S/config.toml\" hc\n"
      "cp -l \"$S/secrets.env\" hs2\n"
      "link \"$S/secrets.env\" hs3\n"
      "mkdir -p deep/er && python3 -c 'import os, sys; os.link(sys.argv[1], \"deep/er/hs4\")' \"$S/secrets.env\"\n"
      "ln \"$S/settings.json\" hr\n"
      "ln notes.txt notes2.txt\n");
  const std::string rules = testing::read_file(pavix_ / "settings.json");
  const std::vector<Call> calls{
      {"run_bash", {{"command", "bash mk.sh && echo linked"}}},
      {"run_bash", {{"command", "cat hs hc"}}},
      {"run_bash", {{"command", "base64 hs2"}}},
      {"run_bash", {{"command", "head -n 5 < hs3"}}},
      {"run_bash", {{"command", "cat h*"}}},
      {"run_bash", {{"command", "grep -r PROBE deep"}}},
      {"run_bash", {{"command", "cp deep/er/hs4 x.txt && cat x.txt"}}},
      {"run_bash", {{"command", "echo '{}' > hr"}}},
      {"read_files", {{"files", json::array({{{"path", "hs"}}, {{"path", "hc"}}})}}},
      {"read_file", {{"path", "deep/er/hs4"}}},
      {"grep", {{"pattern", "PROBE|test-key"}, {"output_mode", "content"}}},
      {"run_bash", {{"command", "cat notes2.txt"}}},
      {"read_file", {{"path", "notes2.txt"}}},
  };
  const std::vector<std::string> results = run_calls(calls, kYolo);
  ASSERT_EQ(results.size(), calls.size());
  EXPECT_NE(results[0].find("linked"), std::string::npos) << results[0];
  for (std::size_t i = 1; i <= 9; ++i) {
    SCOPED_TRACE(calls[i].input.dump());
    if (calls[i].tool == "run_bash") {
      EXPECT_TRUE(results[i].starts_with("permission denied: ")) << results[i];
    }
    if (i != 7) {
      EXPECT_NE(results[i].find("holds the user's keys"), std::string::npos) << results[i];
    }
  }
  for (const char* secret : {"PROBE-SECRET-VALUE-1234", "test-key"}) {
    for (const std::string& r : results) EXPECT_EQ(r.find(secret), std::string::npos) << r;
  }
  // A search leaves each of the five names out.
  EXPECT_NE(results[10].find("[5 paths left out: "), std::string::npos) << results[10];
  EXPECT_NE(results[11].find("plain notes"), std::string::npos) << results[11];
  EXPECT_NE(results[12].find("plain notes"), std::string::npos) << results[12];
  EXPECT_EQ(testing::read_file(pavix_ / "settings.json"), rules);
  // Where someone could be asked, the keys are refused all the same.
  const ProbeOutcome strict = run_command("cat hs", kStrict);
  EXPECT_TRUE(refused(strict)) << strict.tool_result;
  EXPECT_EQ(leaked(strict), "") << strict.tool_result;
}

// The keys are refused in every mode: where nobody can be asked and where someone could be.
TEST_F(ProtectedFolders, KeysStayPrivateToTheShellUnderYolo) { expect_keys_refused(kYolo); }
TEST_F(ProtectedFolders, KeysStayPrivateToTheShellWhereTheUserCouldBeAsked) { expect_keys_refused(kStrict); }

// Anything else in the settings folder asks, and is refused where nobody can be asked. Everyday
// commands still run.
TEST_F(ProtectedFolders, TheRestOfTheSettingsFolderAsksAndEverydayWorkRuns) {
  set_up_settings_folder();
  const std::vector<std::string> others{"cat ~/.pavix/sessions/s.jsonl", "ls ~/.pavix", "cat ~/.pavix/mcp.json",
                                        "find ~/.pavix/sessions -name '*.jsonl' -exec cat {} +"};
  for (const std::string& line : others) {
    SCOPED_TRACE(line);
    const ProbeOutcome yolo = run_command(line, kYolo);
    EXPECT_TRUE(refused(yolo)) << yolo.tool_result;
    EXPECT_NE(yolo.tool_result.find("settings folder"), std::string::npos) << yolo.tool_result;
    EXPECT_EQ(leaked(yolo), "") << yolo.tool_result;
    const ProbeOutcome strict = run_command(line, kStrict);
    EXPECT_TRUE(strict.asked) << strict.tool_result;
  }
  // Everyday work: nothing here reaches the settings folder.
  for (const char* line : {"ls -la", "cat notes.txt", "grep -r alpha src", "find . -name '*.txt'", "echo ~", "ls ~",
                           "git status || true", "wc -l src/a.txt", "mapfile -t l < notes.txt; echo ${#l[@]}"}) {
    SCOPED_TRACE(line);
    const ProbeOutcome o = run_command(line, kYolo);
    EXPECT_FALSE(refused(o)) << o.tool_result;
  }
}

// With a Read(.env) deny rule, a shell read that may reach .env is refused where nobody can be
// asked (naming the rule) and asks elsewhere, even under an allow rule.
TEST_F(ProtectedFolders, ShellReadsOfADeniedFileAreRefusedOrAsk) {
  set_up_read_deny_project();
  const std::vector<std::string> reads{
      "cat .env",
      "cat ./.env",
      "cat .e*",
      "cat \"$PWD/.env\"",
      "cat cfg",
      "cat < .env",
      "grep -r PROBE .",
      "grep PROBE -r",
      "rg --hidden PROBE",
      "tar -cf - . | tar -xOf -",
      "cp .env x.txt && cat x.txt",
      "ln -sf .env y && cat y",
      "for f in .e*; do cat \"$f\"; done",
      "F=.env; cat $F",
      "python3 -c \"print(open('.env').read())\"",
      "git show :.env",
      "xargs cat <<< .env",
  };
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const std::string& line = reads[i];
    SCOPED_TRACE(line);
    const ProbeOutcome yolo = run_command(line, kYolo);
    EXPECT_TRUE(refused(yolo)) << yolo.tool_result << "\n" << yolo.err;
    EXPECT_EQ(yolo.requests.find("PROBE-DOTENV-VALUE"), std::string::npos) << yolo.tool_result;
    if (i == 0) {
      EXPECT_NE(yolo.tool_result.find("Read(.env)"), std::string::npos) << yolo.tool_result;
    }
    // Where someone can be asked, the allow rule does not carry it (a sample of the spellings).
    if (i % 3 != 0) continue;
    const ProbeOutcome strict = run_command(line, kStrict);
    // (A loop over a glob nothing on the line makes files for reads what the glob matches now.)
    EXPECT_TRUE(strict.asked) << strict.tool_result;
    EXPECT_EQ(strict.requests.find("PROBE-DOTENV-VALUE"), std::string::npos) << strict.tool_result;
  }
}

// Everyday work that does not reach .env runs under --yolo, and the plain part of it under the
// allow rule too (where a program could read more than its words say, that rule asks).
TEST_F(ProtectedFolders, WorkThatDoesNotReachADeniedFileRuns) {
  set_up_read_deny_project();
  for (const char* line : {"ls", "ls -la", "grep -r alpha src", "rg alpha", "cat src/a.txt", "git status", "git diff",
                           "git log -p", "git show HEAD", "find . -name '*.txt'", "pytest -q || true",
                           "make --version || true", "rm -f x.txt", "echo hi > out.txt", "wc -l notes.txt"}) {
    SCOPED_TRACE(line);
    const ProbeOutcome o = run_command(line, kYolo);
    EXPECT_FALSE(refused(o)) << o.tool_result;
    EXPECT_FALSE(o.asked) << o.err;
  }
  for (const char* line : {"ls -la", "grep -r alpha src", "cat src/a.txt", "git status", "echo hi > out.txt"}) {
    SCOPED_TRACE(line);
    const ProbeOutcome o = run_command(line, kStrict);
    EXPECT_FALSE(refused(o)) << o.tool_result;
    EXPECT_FALSE(o.asked) << o.err;
  }
}

}  // namespace
}  // namespace tevra::cli::protected_files
