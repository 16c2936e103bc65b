// The built-in subcommands as a user runs them: the real executable in a temporary home, with
// its exact output, exit code and what it leaves on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/testing/trust_folder.h"
#include "core/background/bg_meta.h"
#include "core/platform/process.h"
#include "core/task_log/event.h"
#include "tests/support/testing/pavix_run.h"
#include "tests/support/testing/testing.h"

#ifndef PAVIX_BIN
#error "PAVIX_BIN must name the pavix executable"
#endif

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Outcome = tevra::testing::PavixRun;  // exit code and output of one pavix run

// Fixture that gives a test a private home and working folder and runs the real executable in
// them. State passes between successive `run` calls only through the files under those two
// folders, so a test can write a config, run a command, then read back what the command left. The
// process is a fresh one each time, and nothing is kept in memory from one call to the next.
class Commands : public ::testing::Test {
 protected:
  // Both folders must exist before the first `run`: `work_` is the child's working directory, and
  // tests write files straight into `home_`. The `.pavix` folder is not made here, so a test can
  // start with no config at all.
  Commands() {
    fs::create_directories(home_);
    fs::create_directories(work_);
  }

  // Runs pavix with `args` and blocks until it ends. When the spawn fails, the test is marked
  // failed but goes on with a default `Outcome`, so the checks after the call may fail as well.
  Outcome run(const std::vector<std::string>& args) {
    platform::SpawnOptions options;
    options.argv.push_back(PAVIX_BIN);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = work_;
    // The child inherits the environment of the test process, with only the entries below
    // replaced. HOME and TEVRA_HOME both point at `home_`, which keeps the developer's own config,
    // tasks and hooks out of the results.
    auto env = platform::current_environment();
    platform::set_env_entry(env, "HOME", home_.string());
    platform::set_env_entry(env, "TEVRA_HOME", home_.string());
    // Log settings of the shell that runs the tests must not reach the child, since many tests
    // compare its stderr in full.
    platform::set_env_entry(env, "TEVRA_LOG", std::nullopt);
    platform::set_env_entry(env, "TEVRA_TRACE_FILE", std::nullopt);
    options.env = std::move(env);
    options.stdout_mode = platform::Stdio::pipe;
    options.stderr_mode = platform::Stdio::pipe;
    auto child = platform::Child::spawn(options);
    if (!child) {
      ADD_FAILURE() << "spawn: " << child.error().to_string();
      return {};
    }
    // The pipes are drained before the wait. The other way round, a child that writes more than a
    // pipe holds would block on the write while the test waits for it to exit. The two limits of
    // 30 seconds are separate, so a stuck child can take about a minute.
    platform::ReadOptions read;
    read.timeout = std::chrono::seconds(30);
    auto output = platform::read_output(*child, read);
    auto status = child->wait(std::chrono::seconds(30));
    // A child that outlives the wait is ended with its whole group, so processes it started do not
    // linger after the test.
    if (!status) status = child->kill_group();
    // A child that ended without an exit code reports -1, which matches none of the codes the
    // tests expect (0, 1 and 2).
    return Outcome{status->code.value_or(-1), std::move(output.out), std::move(output.err)};
  }

  fs::path config_path() const { return home_ / ".pavix" / "config.toml"; }
  void write_config(std::string_view text) {
    fs::create_directories(config_path().parent_path());
    testing::write_file(config_path(), text);
  }
  // Reads the file anew on each call, so a text taken before a command and one taken after it can
  // be compared to show whether the command wrote anything.
  std::string config_text() const { return testing::read_file(config_path()); }

  // `home_` and `work_` are built from `root_`, and members are initialized in the order they are
  // declared, so `root_` has to stay first.
  testing::TempDir root_{"pavix-commands"};
  fs::path home_ = root_ / "home";
  fs::path work_ = root_ / "work";
};

// The --sse help says what --yolo leaves refused (calls that change the rule, hook or MCP server
// files, install_mcp_server among them), instead of that it allows everything.
TEST_F(Commands, TheSseHelpSaysWhatYoloStillRefuses) {
  const Outcome r = run({"--help"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::size_t sse = r.out.find("== 权限协议 ==");
  ASSERT_NE(sse, std::string::npos) << r.out;
  // Cuts out the text from this heading up to the next one. If the next heading is absent, `find`
  // returns npos, the count becomes huge and `substr` stops at the end of the text, so the section
  // is then the rest of the help.
  const std::string section = r.out.substr(sse, r.out.find("== 生命周期", sse) - sse);
  EXPECT_EQ(section.find("全部放行"), std::string::npos) << section;
  for (const char* named : {"`--yolo` 下不会出现 permission_ask", "仍被拒绝", "install_mcp_server", "mcp.json"}) {
    EXPECT_NE(section.find(named), std::string::npos) << named << "\n" << section;
  }
}

TEST_F(Commands, Capabilities) {
  const Outcome json = run({"capabilities", "--json"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.err, "");
  // Compared byte for byte, so key order, the lack of spaces and the final newline are all part of
  // the contract. The plain form below says the same with hyphens for underscores and `yes` for
  // `true`. The version stands in both literals, which have to change together.
  EXPECT_EQ(json.out, R"({"version":"0.7.63+1981.ge7468a5.dirty","custom":{"openai_compatible":true,"auth_mode":true,)"
                      R"("context_window_tokens":true,"supports_vision":true,"reasoning_effort":true}})"
                      "\n");
  EXPECT_EQ(run({"capabilities"}).out,
            "version: 0.7.63+1981.ge7468a5.dirty\ncustom.openai-compatible: yes\ncustom.auth-mode: yes\n"
            "custom.context-window-tokens: yes\ncustom.supports-vision: yes\ncustom.reasoning-effort: yes\n");
}

TEST_F(Commands, ConfigWithoutAFile) {
  const Outcome r = run({"config", "--approval-policy", "never"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "config: " + config_path().string() +
                       "\nprofile: default\nprovider: openai_compat\nmodel: pavix-router/auto\napi_key_env: \n"
                       "base_url: https://router.pavix.ai/models/v1/chat/completions\nmax_tokens: 16384\n"
                       "context_window_tokens: 256000\nyolo: false\nsandbox: WorkspaceWrite\napproval_policy: Never\n"
                       "folder_trust: not needed\n");
  // Showing the settings must not create the file whose path it prints.
  EXPECT_FALSE(fs::exists(config_path()));
  const Outcome missing = run({"config", "--profile", "nope"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "profile `nope` not found in config\n");
}

// A misspelt key is named with the key it is likely a slip for, as a session's start names it:
// in a file that reads (it is ignored) and in one that does not.
TEST_F(Commands, ConfigNamesAMisspeltKeyWithItsLikelyMeaning) {
  const std::string profile = "default = \"p\"\n[profiles.p]\nprovider = \"openai_compat\"\nmodel = \"m\"\n";
  write_config(profile + "max_tokns = 5\n");
  const Outcome ignored = run({"config"});
  EXPECT_EQ(ignored.code, 0) << ignored.err;
  EXPECT_EQ(ignored.err, "pavix: warning: " + config_path().string() +
                             " line 5: unknown key `max_tokns` in [profiles.p] (did you mean `max_tokens`?); it is "
                             "ignored\n");
  write_config("default = \"p\"\n[profiles.p]\nprovder = \"openai_compat\"\nmodel = \"m\"\n");
  const Outcome failed = run({"config"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_NE(failed.err.find("line 3: unknown key `provder` in [profiles.p] (did you mean `provider`?)"),
            std::string::npos)
      << failed.err;
}

TEST_F(Commands, SelectModel) {
  // Starts with a custom model active over a default profile, so the cases can move from the
  // custom entry to a profile and show what becomes of `[active]`.
  write_config(
      "default = \"work\"\n\n[profiles.work]\nprovider = \"anthropic\"\nmodel = \"claude-x\"\napi_key_env = \"K\"\n\n"
      "[profiles.legacy]\nprovider = \"openai_compat\"\nmodel = \"old\"\napi_key_env = \"OLD\"\n\n"
      "[active]\nsource = \"custom\"\nmodel = \"mine\"\nreasoning_effort = \"high\"\n\n"
      "[[custom]]\nmodel = \"mine\"\nbase_url = \"https://mine.example/v1\"\napikey = \"abcdefgh\"\n");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  // The cases share one config file and depend on their order: the fourth shows the key stored by
  // the third. Keys are printed as their first four and last two characters, `abcdefgh` as
  // `abcd****gh`. The effort reads `inherit` although the file began with `high`, so the earlier
  // choice did not survive the selections.
  const std::vector<Case> cases{
      {{"select-model"},
       0,
       R"({"apikey":"abcd****gh","base_url":"https://mine.example/v1","model":"mine","source":"custom"})"
       "\n",
       ""},
      {{"select-model", "mine", "--base-url", "https://mine.example/v1", "--apikey", "abcdefgh"},
       0,
       "✓ active model → custom:mine\n",
       "info: custom \"mine\" unchanged\n"},
      {{"select-model", "mine", "--base-url", "https://mine.example/v1", "--apikey", "new-key-1"},
       0,
       "✓ active model → custom:mine\n",
       "info: updated custom \"mine\" (apikey changed)\n"},
      {{"select-model"},
       0,
       R"({"apikey":"new-****-1","base_url":"https://mine.example/v1","model":"mine","source":"custom"})"
       "\n",
       ""},
      {{"effort"}, 0, "effort: inherit\n", ""},
      {{"select-model", "legacy"},
       0,
       "✓ active model → legacy:legacy\n",
       "info: selected legacy profile \"legacy\" (active cleared)\n"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Choosing a profile moves `default` and drops `[active]`, but the custom entry stays with its
  // updated key and can be selected again.
  const std::string text = config_text();
  EXPECT_NE(text.find("default = \"legacy\""), std::string::npos) << text;
  EXPECT_EQ(text.find("[active]"), std::string::npos) << text;
  EXPECT_NE(text.find("apikey = \"new-key-1\""), std::string::npos) << text;

  // A space is outside the allowed characters. The refusal must come before any write, so the file
  // has to equal the text read above.
  const Outcome invalid = run({"select-model", "no good"});
  EXPECT_EQ(invalid.code, 1);
  EXPECT_EQ(invalid.out, "");
  EXPECT_EQ(invalid.err, "error: invalid model name `no good`; allowed: [a-zA-Z0-9._/-]\n");
  EXPECT_EQ(config_text(), text);
}

TEST_F(Commands, EffortRefusesUnknownValues) {
  write_config("default = \"work\"\n\n[profiles.work]\nprovider = \"anthropic\"\nmodel = \"m\"\napi_key_env = \"K\"\n");
  const std::string before = config_text();
  // Values are matched by case: `Low` is a usage error with code 2 and leaves the file alone,
  // while `low` is accepted and stored.
  const Outcome r = run({"effort", "Low"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "usage: pavix effort [show|inherit|low|medium|high]\n");
  EXPECT_EQ(config_text(), before);
  const Outcome set = run({"effort", "low"});
  EXPECT_EQ(set.code, 0);
  EXPECT_EQ(set.out, "effort: low\n");
  EXPECT_NE(config_text().find("reasoning_effort = \"low\""), std::string::npos);
}

TEST_F(Commands, BackgroundTasks) {
  background::BgMeta meta;
  // The canonical path is used because the child sees its working directory with symbolic links
  // resolved, and a temporary folder may be reached through one. The listing and the `CWD:` line
  // are compared with this text.
  meta.cwd = fs::canonical(work_).string();
  meta.command = "npm run build -- --watch --verbose --config ./build/cfg.jsonc";
  // One character more than the 60 the list prints: 57 of the command and three dots. A shorter
  // command could appear whole and leave the cut untested.
  ASSERT_EQ(meta.command.size(), 61u);
  meta.started_at = "2025-03-01T10:00:00Z";
  fs::create_directories(home_ / "bg" / "4242");
  testing::write_file(home_ / "bg" / "4242" / "meta.json", *background::bg_meta_to_json(meta));

  const Outcome list = run({"bg"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out,
            "PID      STARTED                   COMMAND\n"
            "4242     2025-03-01T10:00:00Z      npm run build -- --watch --verbose --config ./build/cfg.j...\n");
  EXPECT_EQ(run({"bg", "list"}).out, list.out);

  // An argument that is neither `list` nor a number is a usage error, code 2. A well-formed pid
  // with no record, as below, is code 1.
  const Outcome upper = run({"bg", "LIST"});
  EXPECT_EQ(upper.code, 2);
  EXPECT_EQ(upper.out, "");
  EXPECT_EQ(upper.err, "pavix bg: target must be 'list' or a pid, got LIST\n");

  const Outcome missing = run({"bg", "77"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "pavix bg: pid 77 not found\n");

  const Outcome shown = run({"bg", "4242"});
  EXPECT_EQ(shown.code, 0);
  // The elapsed time depends on the clock, so the output is checked on either side of it. No log
  // file was written, hence nothing follows the log heading.
  EXPECT_TRUE(shown.out.starts_with("PID: 4242\nSTATUS: finished\nCWD: " + meta.cwd + "\nSTARTED: " + meta.started_at +
                                    " (elapsed "))
      << shown.out;
  EXPECT_TRUE(shown.out.ends_with("s)\nCOMMAND: " + meta.command + "\n\n--- log ---\n")) << shown.out;

  const Outcome kill = run({"bg-kill", "4242"});
  EXPECT_EQ(kill.code, 0);
  EXPECT_EQ(kill.out, "4242 already exited\n");
  EXPECT_EQ(kill.err, "");
  // A pid that was never a background command is no command to end.
  const Outcome none = run({"bg-kill", "5"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "pavix bg-kill: no background command with pid 5\n");
  // Ending a task that has already exited succeeds and also removes its record, so the list below
  // is empty.
  EXPECT_FALSE(fs::exists(home_ / "bg" / "4242"));
  EXPECT_EQ(run({"bg"}).out, "no background tasks in " + meta.cwd + "\n");
}

TEST_F(Commands, TasksList) {
  namespace tl = task_log;
  // Given with an offset of +08:00 to show that the list prints UTC: 10:00 becomes 02:00:00Z.
  const base::Instant start = *base::parse_rfc3339("2025-03-01T10:00:00+08:00");
  auto line = [](const tl::AgentTaskEvent& e) { return *tl::serialize_task_event(e) + "\n"; };
  tl::TaskStart s;
  s.ts = start;
  s.model = "router-x";
  s.prompt.text = "rename the\nhelper";
  tl::TaskEnd end;
  end.ts = start + 2500ms;
  end.duration_ms = 2500;
  tl::TaskToolCall call;
  // With no end event, the duration runs to the last readable event: 180 seconds after the start
  // gives `3m00s`.
  call.ts = start + 180s;
  call.call_id = "c";
  call.tool_name = "run_bash";

  const fs::path tasks = home_ / ".pavix" / "tasks";
  // Writes a task's log and sets its age. Ids and ages agree here, `cccccccc` being both the
  // newest and the highest, so the expected order does not tell which of the two the list sorts
  // by.
  auto task = [&](const std::string& id, const std::string& log, std::chrono::seconds age) {
    fs::create_directories(tasks / id);
    testing::write_file(tasks / id / "events.jsonl", log);
    fs::last_write_time(tasks / id / "events.jsonl", fs::file_time_type::clock::now() - age);
  };
  EXPECT_EQ(run({"tasks", "list"}).out, "No recorded tasks found at " + tasks.string() + ".");
  task("20250301-100000-aaaaaaaa", line(s) + line(end), 30s);
  task("20250301-100000-bbbbbbbb", line(s) + line(call), 20s);
  // A crash tore the last line in the middle of a character.
  task("20250301-100000-cccccccc", line(s) + line(call) + "{\"event\":\"tool_result\",\"ts\":\"2025\xE2\x82", 10s);

  // The torn line costs only itself: its task still shows the start's data and the time of the
  // call, with nothing on stderr. The newline in the prompt is printed as a space, which keeps one
  // row per task.
  const Outcome r = run({"tasks", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "20250301-100000-cccccccc  crashed  2025-03-01T02:00:00Z  3m00s  router-x  rename the helper\n"
            "20250301-100000-bbbbbbbb  crashed  2025-03-01T02:00:00Z  3m00s  router-x  rename the helper\n"
            "20250301-100000-aaaaaaaa  done  2025-03-01T02:00:00Z  2.5s  router-x  rename the helper\n");
  // The limit applies after sorting, so the one row left is the first of the full list.
  EXPECT_EQ(run({"tasks", "list", "--limit", "1"}).out,
            "20250301-100000-cccccccc  crashed  2025-03-01T02:00:00Z  3m00s  router-x  rename the helper\n");
}

TEST_F(Commands, Hooks) {
  const std::string none =
      "(no hooks configured)\n  configure hooks in ~/.pavix/settings.json or <cwd>/.pavix/settings.json\n";
  EXPECT_EQ(run({"hooks"}).out, none);
  // The user layer lives in TEVRA_HOME, the project layer under the working directory. The user's
  // hook runs a script that is there (one that is not is marked `[never runs]`).
  testing::write_file(work_ / "guard.sh", "#!/bin/sh\nexit 0\n", 0755);
  testing::write_file(home_ / "settings.json", R"({"hooks":{"PreToolUse":[
      {"matcher":"run_bash","hooks":[{"type":"command","command":"./guard.sh"}]}]}})");
  fs::create_directories(work_ / ".pavix");
  // Covers the defaults: no matcher is shown as `*`, a prompt without a timeout gets 30000ms, and
  // `"timeout":2` is in seconds and prints as 2000ms. The headers are given as X-B, X-A to show
  // that they are listed in order of name.
  testing::write_file(work_ / ".pavix" / "settings.json", R"({"hooks":{"PreToolUse":[
      {"hooks":[{"type":"prompt","prompt":"Safe?"},
                {"type":"http","url":"https://h.example","headers":{"X-B":"b","X-A":"a"},"timeout":2}]}]}})");

  // Until the folder is trusted the project's hooks are listed as withheld, not as in effect.
  const std::string header =
      "EVENT                MATCHER                        COMMAND                                  TIMEOUT\n";
  const std::string user_row =
      "PreToolUse           run_bash                       ./guard.sh                               60000ms\n";
  // Withheld hooks go to stderr, so stdout holds just the rows in effect and the code stays 0.
  const Outcome untrusted = run({"hooks", "list"});
  EXPECT_EQ(untrusted.code, 0) << untrusted.err;
  EXPECT_EQ(untrusted.out, header + user_row);
  for (const char* s : {"this folder is not trusted", "withheld 钩子\n    PreToolUse: prompt\n",
                        "    PreToolUse: http:https://h.example\n", "to trust it, run pavix"})
    EXPECT_NE(untrusted.err.find(s), std::string::npos) << s << "\n" << untrusted.err;
  testing::trust_folder_as_it_is(home_, work_);

  const std::string table =
      header + user_row +
      "PreToolUse           *                              prompt                                   30000ms\n"
      "PreToolUse           *                              http:https://h.example                   2000ms\n";
  for (const auto& args : std::vector<std::vector<std::string>>{{"hooks"}, {"hooks", "list"}}) {
    const Outcome r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, table);
    EXPECT_EQ(r.err, "");
  }
  // Groups are numbered across the layers, the user's first. There are two groups but three rows
  // in the table, because the table has a row for each handler. Headers are shown by name, without
  // their values.
  const Outcome shown = run({"hooks", "show", "PreToolUse"});
  EXPECT_EQ(shown.code, 0);
  EXPECT_EQ(shown.out,
            "hooks for event 'PreToolUse' (2 group(s)):\n\n"
            "  group[0] matcher: run_bash\n    handler[0]:\n      command: ./guard.sh\n      timeout: 60000ms\n\n"
            "  group[1] matcher: *\n    handler[0]:\n      prompt: Safe?\n      timeout: 30000ms\n"
            "    handler[1]:\n      http: https://h.example\n      headers: X-A, X-B\n      timeout: 2000ms\n\n");
  EXPECT_EQ(run({"hooks", "show", "Stop"}).out,
            "no hooks configured for event 'Stop'\n  configured events: PreToolUse\n");

  // One unreadable layer fails the whole command: even the user's valid hook is not printed.
  testing::write_file(work_ / ".pavix" / "settings.json", "{not json");
  const Outcome broken = run({"hooks", "list"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_TRUE(broken.err.starts_with("invalid settings.json at ")) << broken.err;
}

TEST_F(Commands, PluginListWithNothingInstalled) {
  // Having no plugins is not an error: the hint goes to stdout with code 0.
  const Outcome r = run({"plugin", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "(no plugins installed — try `pavix plugin install <name>@<marketplace>` or `--plugin-dir <dir>`)\n");
}

}  // namespace
}  // namespace tevra::cli
