// Every hook event through the real executable, from each front end: headless, --sse, the line
// REPL and the full-screen UI on a pty run the same scripted session with a command hook on all
// 27 events that appends its input to a file. One table says which events fire, with what input
// and in what order; the events nothing raises stay silent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/platform/process.h"
#include "tests/e2e/pty_app.h"
#include "tests/support/testing/json_lines.h"
#include "tests/support/testing/pavix_run.h"
#include "tests/support/testing/paths.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::array<const char*, 27> kEvents = {"SessionStart",
                                                 "SessionEnd",
                                                 "PreToolUse",
                                                 "PostToolUse",
                                                 "PostToolUseFailure",
                                                 "Notification",
                                                 "Stop",
                                                 "SubagentStop",
                                                 "PreCompact",
                                                 "PostCompact",
                                                 "StopFailure",
                                                 "UserPromptSubmit",
                                                 "PermissionDenied",
                                                 "PermissionRequest",
                                                 "SubagentStart",
                                                 "TaskCreated",
                                                 "TaskCompleted",
                                                 "InstructionsLoaded",
                                                 "UserPromptExpansion",
                                                 "PostToolBatch",
                                                 "WorktreeCreate",
                                                 "WorktreeRemove",
                                                 "Setup",
                                                 "MessageDisplay",
                                                 "CwdChanged",
                                                 "FileChanged",
                                                 "ConfigChange"};

enum class FrontEnd { kHeadless, kSse, kRepl, kFullScreen };

const char* name_of(FrontEnd f) {
  switch (f) {
    case FrontEnd::kHeadless: return "headless";
    case FrontEnd::kSse: return "--sse";
    case FrontEnd::kRepl: return "line REPL";
    case FrontEnd::kFullScreen: return "full screen";
  }
  return "";
}

// The prompts of the session, in order. The REPL and the full screen take them all in one
// process; headless front ends run no slash commands, and run one process per prompt (the later
// ones resume the session).
// The first /compact only clears old tool results (no hooks run for that); the second one
// summarises.
const std::vector<std::string> kPrompts = {"first task", "/compact", "/compact", "/greet world", "fail please"};
const std::vector<std::string> kHeadlessPrompts = {"first task", "fail please"};

// Whether `input` holds every member of `want` with the same value; a string value starting with
// "~" only has to occur in the member, one starting with "$" ends it.
bool holds(const json& input, const json& want) {
  for (const auto& [key, value] : want.items()) {
    if (!input.contains(key)) return false;
    const json& got = input[key];
    if (value.is_string() && got.is_string()) {
      const std::string v = value.get<std::string>();
      const std::string g = got.get<std::string>();
      if (v.starts_with("~")) {
        if (g.find(v.substr(1)) == std::string::npos) return false;
        continue;
      }
      if (v.starts_with("$")) {
        if (!g.ends_with(v.substr(1))) return false;
        continue;
      }
    }
    if (value.is_object() && got.is_object()) {
      if (!holds(got, value)) return false;
      continue;
    }
    if (value.is_array() && got.is_array() && value.size() == got.size()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i].is_object() ? !holds(got[i], value[i]) : got[i] != value[i]) return false;
      }
      continue;
    }
    if (got != value) return false;
  }
  return true;
}

class HookEvents : public testing::PtyApp {
 protected:
  void SetUp() override {
    PtyApp::SetUp();
    write_config(
        "[discovery]\nalways_on = [\"task_create\", \"task_update\", \"write_file\", \"read_file\", "
        "\"enter_worktree\", \"exit_worktree\"]\n");
    testing::write_file(work_ / "AGENTS.md", "Be brief.\n");
    testing::write_file(work_ / ".pavix/skills/greet/SKILL.md",
                        "---\nname: greet\ndescription: Greets\n---\nGREETBODY for $ARGUMENTS\n");
    git({"init", "-q", "-b", "main"});
    git({"add", "-A"});
    git({"commit", "-qm", "one"});
    // The recorder: each hook run appends its input as one line, one writer at a time.
    testing::write_file(root_ / "record.sh",
                        "#!/bin/sh\ninput=$(cat)\nexec 9>>\"$1.lock\"\nflock 9\nprintf '%s\\n' \"$input\" >> \"$1\"\n",
                        0755);
    // task_update names the items by their content ("@alpha"); this PreToolUse hook puts in the
    // ids the TaskCreated hooks of the same session saw.
    testing::write_file(root_ / "fix_ids.mjs", R"(import fs from 'node:fs';
const input = JSON.parse(fs.readFileSync(0, 'utf8'));
const log = process.argv[2];
const wanted = input.tool_input.updates.filter(u => u.id.startsWith('@')).map(u => u.id.slice(1));
const deadline = Date.now() + 10000;
let ids = {};
for (;;) {
  ids = {};
  const text = fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '';
  for (const line of text.split('\n')) {
    if (!line) continue;
    const e = JSON.parse(line);
    if (e.hook_event_name === 'TaskCreated' && e.session_id === input.session_id) ids[e.task_subject] = e.task_id;
  }
  if (wanted.every(w => ids[w]) || Date.now() > deadline) break;
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 50);
}
const updates = input.tool_input.updates.map(u => ({...u, id: u.id.startsWith('@') ? (ids[u.id.slice(1)] ?? u.id) : u.id}));
process.stdout.write(JSON.stringify({hookSpecificOutput: {hookEventName: 'PreToolUse', updatedInput: {...input.tool_input, updates}}}));
)");
  }

  void git(std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-c", "user.name=T", "-c", "user.email=t@example.invalid"});
    auto child = platform::Child::spawn({.argv = args, .cwd = work_});
    ASSERT_TRUE(child.has_value());
    auto status = child->wait(30s);
    ASSERT_TRUE(status && status->success()) << args[5];
  }

  // The hooks of every event record into `log`; three more handlers fill in the task ids, deny
  // write_file's permission and grant the worktree tools theirs (no front end then asks).
  void hooks_recording_into(const fs::path& log) {
    const std::string record = "sh '" + (root_ / "record.sh").string() + "' '" + log.string() + "'";
    json hooks = json::object();
    for (const char* event : kEvents)
      hooks[event] = json::array({{{"hooks", json::array({{{"type", "command"}, {"command", record}}})}}});
    hooks["PreToolUse"].push_back(
        {{"matcher", "task_update"},
         {"hooks",
          json::array({{{"type", "command"},
                        {"command", "node '" + (root_ / "fix_ids.mjs").string() + "' '" + log.string() + "'"}}})}});
    hooks["PermissionRequest"].push_back(
        {{"matcher", "write_file"},
         {"hooks",
          json::array(
              {{{"type", "command"},
                {"command",
                 R"(printf '{"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"no writing here"}}}')"}}})}});
    hooks["PermissionRequest"].push_back(
        {{"matcher", "enter_worktree|exit_worktree"},
         {"hooks",
          json::array(
              {{{"type", "command"},
                {"command",
                 R"(printf '{"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}}')"}}})}});
    testing::write_file(home_ / "settings.json", json{{"hooks", hooks}}.dump());
  }

  // The model's side of the session. The first prompt's chain plays in order: a server error the
  // client retries, the task tools, a write the hook refuses, a failing read, a worktree entered
  // and left. The summary request, the skill's prompt and the failing prompt are matched.
  void script_session() {
    script(json::array({
        {{"status", 500}},
        testing::tool_answer("c1", "task_create", {{"contents", {"alpha", "beta"}}, {"summary", "plan"}}),
        testing::tool_answer(
            "c2", "task_update",
            {{"updates", {{{"id", "@alpha"}, {"status", "completed"}}, {{"id", "@beta"}, {"status", "in_progress"}}}}}),
        testing::tool_answer(
            "c3", "task_update",
            {{"updates", {{{"id", "@alpha"}, {"status", "completed"}}, {{"id", "@beta"}, {"status", "completed"}}}}}),
        testing::tool_answer("c4", "write_file", {{"path", "x.txt"}, {"content", "x"}}),
        testing::tool_answer("c5", "read_file", {{"path", "missing.txt"}}),
        testing::tool_answer("c6", "enter_worktree", {{"name", "wt"}}),
        testing::tool_answer("c7", "exit_worktree", {{"action", "remove"}}),
        {{"text", "first done"}},
        {{"text", "SUMMARY-TEXT of the talk"}},
        {{"match", "GREETBODY"}, {"text", "greeted"}, {"repeat", true}},
        {{"match", "fail please"}, {"status", 400}, {"repeat", true}},
        {{"text", "ok"}, {"repeat", true}},
    }));
  }

  std::vector<json> recorded(const fs::path& log) const {
    return fs::exists(log) ? testing::read_json_lines(log) : std::vector<json>{};
  }
  std::size_t count(const fs::path& log, const std::string& event) const {
    std::size_t n = 0;
    for (const auto& e : recorded(log)) n += e.value("hook_event_name", "") == event ? 1 : 0;
    return n;
  }
  // Waits until `event` was recorded `n` times.
  bool wait_count(const fs::path& log, const std::string& event, std::size_t n) const {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      if (event.empty() || count(log, event) >= n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The mark each prompt leaves in the log when it is done: (event, count so far); none for the
  // first /compact, which raises no hook.
  static std::pair<std::string, std::size_t> done_mark(std::size_t step) {
    switch (step) {
      case 0: return {"Stop", 1};
      case 1: return {"", 0};
      case 2: return {"PostCompact", 1};
      case 3: return {"Stop", 2};
      default: return {"StopFailure", 1};
    }
  }

  void run_session(FrontEnd front, const fs::path& log) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> env = {{"TEVRA_CONTEXT_GOVERNANCE", "0"},
                                                                                 {"PAVIX_MANAGED_DIR", std::nullopt}};
    if (front == FrontEnd::kHeadless || front == FrontEnd::kSse) {
      std::string session;
      const auto& prompts = kHeadlessPrompts;
      for (std::size_t i = 0; i < prompts.size(); ++i) {
        std::vector<std::string> args = {"-p", prompts[i], "--no-self-check"};
        if (front == FrontEnd::kSse) args.push_back("--sse");
        if (!session.empty()) {
          args.push_back("--session");
          args.push_back(session);
        }
        testing::PavixRunOptions o;
        o.bin = testing::pavix_bin();
        o.cwd = work_;
        o.home = home_;
        o.env = env;
        o.input = std::string();
        const auto r = testing::run_pavix(o, args);
        ASSERT_FALSE(r.timed_out) << prompts[i] << ": " << r.err;
        EXPECT_EQ(r.code, i + 1 == prompts.size() ? 1 : 0) << prompts[i] << ": " << r.err;
        ASSERT_TRUE(wait_count(log, "SessionEnd", i + 1)) << prompts[i];
        if (session.empty()) {
          for (const auto& e : recorded(log)) {
            if (e.value("hook_event_name", "") == "SessionStart") session = e.value("session_id", "");
          }
          ASSERT_FALSE(session.empty()) << "no SessionStart input named the session";
        }
      }
      return;
    }
    if (front == FrontEnd::kRepl) {
      platform::SpawnOptions o;
      // What the REPL prints goes to a file, shown when a step does not finish.
      const fs::path out = root_ / "repl.out";
      o.argv = {"/bin/sh", "-c",
                "exec " + testing::sh_quote(testing::pavix_bin()) + " --no-self-check > " +
                    testing::sh_quote(out.string()) + " 2>&1"};
      o.cwd = work_;
      auto e = platform::current_environment();
      for (const char* name : {"HOME", "TEVRA_HOME"}) platform::set_env_entry(e, name, home_.string());
      for (const char* name : {"TEVRA_LOG", "TEVRA_TRACE_FILE"}) platform::set_env_entry(e, name, std::nullopt);
      platform::set_env_entry(e, "TEVRA_OTEL_DISABLE", "1");
      for (const auto& [name, value] : env) platform::set_env_entry(e, name, value);
      o.env = std::move(e);
      o.stdin_mode = platform::Stdio::pipe;
      auto child = platform::Child::spawn(o);
      ASSERT_TRUE(child.has_value()) << child.error().to_string();
      for (std::size_t i = 0; i < kPrompts.size(); ++i) {
        const std::string line = kPrompts[i] + "\n";
        ASSERT_EQ(::write(child->stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
        const auto [event, n] = done_mark(i);
        ASSERT_TRUE(wait_count(log, event, n)) << kPrompts[i] << " never finished:\n" << testing::read_file(out);
      }
      child->close_stdin();
      auto status = child->wait(30s);
      if (!status) status = child->kill_group();
      // "fail please" fails its turn: the run says so in its exit code, as headless does.
      EXPECT_EQ(status->code, 1);
      ASSERT_TRUE(wait_count(log, "SessionEnd", 1));
      return;
    }
    Launch l;
    l.args = "--no-self-check";
    l.env = {"TEVRA_CONTEXT_GOVERNANCE=0"};
    auto t = started(l);
    for (std::size_t i = 0; i < kPrompts.size(); ++i) {
      type(*t, kPrompts[i]);
      type(*t, "\r");
      const auto [event, n] = done_mark(i);
      ASSERT_TRUE(t->wait_until([&] { return event.empty() || count(log, event) >= n; }, 30s))
          << kPrompts[i] << " never finished\n"
          << t->screen_text();
    }
    quit(*t);
    ASSERT_TRUE(wait_count(log, "SessionEnd", 1));
  }
};

// One row per event: the event members of each firing in the main session, in firing order
// (`holds` matching), for the session run in one process and for the headless runs. An event with
// no firing in a column stays silent there; the row says why.
struct Row {
  const char* event;
  std::vector<json> one_process;
  std::vector<json> headless;
  const char* silent_because = nullptr;
  // Raised by tasks that run side by side (the items of one task_create): any order.
  bool any_order = false;
};

constexpr const char* kNoSubAgent = "this session starts no sub-agent (the dispatch test covers them)";
constexpr const char* kNobodyRaises = "no part of the program raises it";
constexpr const char* kNoSlashHeadless = "headless runs take no slash command (/compact, /greet)";

std::vector<Row> table(const fs::path& work) {
  const std::vector<json> tools = {{{"tool_name", "task_create"}},  {{"tool_name", "task_update"}},
                                   {{"tool_name", "task_update"}},  {{"tool_name", "write_file"}},
                                   {{"tool_name", "read_file"}},    {{"tool_name", "enter_worktree"}},
                                   {{"tool_name", "exit_worktree"}}};
  const std::string wt = (work / ".pavix/worktrees/wt").string();
  const json loaded = {
      {"file_path", (work / "AGENTS.md").string()}, {"memory_type", "Project"}, {"load_reason", "session_start"}};
  const json start = {{"source", "startup"}, {"model", "fake-model"}};
  const json resume = {{"source", "resume"}, {"model", "fake-model"}};
  const json end = {{"reason", "other"}};
  std::vector<json> permission = tools;
  std::vector<Row> rows = {
      {"SessionStart", {start}, {start, resume}},
      {"SessionEnd", {end}, {end, end}},
      {"PreToolUse", tools, tools},
      {"PostToolUse",
       {tools[0], tools[1], tools[2], tools[3], tools[4], tools[5], tools[6]},
       {tools[0], tools[1], tools[2], tools[3], tools[4], tools[5], tools[6]}},
      {"PostToolUseFailure",
       {{{"tool_name", "write_file"}, {"error", "~no writing here"}, {"is_interrupt", false}},
        {{"tool_name", "read_file"}, {"is_interrupt", false}}},
       {{{"tool_name", "write_file"}, {"error", "~no writing here"}, {"is_interrupt", false}},
        {{"tool_name", "read_file"}, {"is_interrupt", false}}}},
      {"Notification",
       {{{"message", "~Provider request failed; retrying in"}, {"notification_type", "warn"}}},
       {{{"message", "~Provider request failed; retrying in"}, {"notification_type", "warn"}}}},
      {"Stop",
       {{{"stop_hook_active", false}, {"last_assistant_message", "first done"}},
        {{"stop_hook_active", false}, {"last_assistant_message", "greeted"}}},
       {{{"stop_hook_active", false}, {"last_assistant_message", "first done"}}}},
      {"SubagentStop", {}, {}, kNoSubAgent},
      {"PreCompact", {{{"trigger", "auto"}}}, {}, kNoSlashHeadless},
      {"PostCompact", {{{"trigger", "auto"}, {"compact_summary", "~SUMMARY-TEXT of the talk"}}}, {}, kNoSlashHeadless},
      {"StopFailure", {{{"error", "~400"}}}, {{{"error", "~400"}}}},
      {"UserPromptSubmit",
       {{{"prompt", "first task"}}, {{"prompt", "~GREETBODY for $ARGUMENTS\n\nworld"}}, {{"prompt", "fail please"}}},
       {{{"prompt", "first task"}}, {{"prompt", "fail please"}}}},
      {"PermissionDenied",
       {{{"tool_name", "write_file"}, {"reason", "no writing here"}}},
       {{{"tool_name", "write_file"}, {"reason", "no writing here"}}}},
      {"PermissionRequest", permission, permission},
      {"SubagentStart", {}, {}, kNoSubAgent},
      {"TaskCreated",
       {{{"task_subject", "alpha"}}, {{"task_subject", "beta"}}},
       {{{"task_subject", "alpha"}}, {{"task_subject", "beta"}}},
       nullptr,
       true},
      // Once per item that became completed: alpha by the first update, beta by the second.
      {"TaskCompleted",
       {{{"task_subject", "alpha"}}, {{"task_subject", "beta"}}},
       {{{"task_subject", "alpha"}}, {{"task_subject", "beta"}}}},
      {"InstructionsLoaded", {loaded}, {loaded, loaded}},
      {"UserPromptExpansion",
       {{{"expansion_type", "slash_command"},
         {"command_name", "greet"},
         {"command_args", "world"},
         {"command_source", "skill"},
         {"prompt", "~GREETBODY for $ARGUMENTS\n\nworld"}}},
       {},
       kNoSlashHeadless},
      {"PostToolBatch",
       {{{"tool_calls", json::array()}}},  // replaced below: one batch per call
       {}},
      {"WorktreeCreate", {{{"name", "wt"}, {"worktree_path", wt}}}, {{{"name", "wt"}, {"worktree_path", wt}}}},
      {"WorktreeRemove", {{{"worktree_path", wt}}}, {{{"worktree_path", wt}}}},
      {"Setup", {}, {}, kNobodyRaises},
      {"MessageDisplay", {}, {}, kNobodyRaises},
      {"CwdChanged",
       {{{"old_cwd", work.string()}, {"new_cwd", wt}}, {{"old_cwd", wt}, {"new_cwd", work.string()}}},
       {{{"old_cwd", work.string()}, {"new_cwd", wt}}, {{"old_cwd", wt}, {"new_cwd", work.string()}}}},
      {"FileChanged", {}, {}, kNobodyRaises},
      {"ConfigChange", {}, {}, kNobodyRaises},
  };
  for (auto& row : rows) {
    if (std::string(row.event) != "PostToolBatch") continue;
    row.one_process.clear();
    for (const auto& t : tools) row.one_process.push_back(json{{"tool_calls", json::array({t})}});
    row.headless = row.one_process;
  }
  return rows;
}

// The position of the first input of `event` in `inputs` that holds `want`, from `from` on.
std::optional<std::size_t> find_input(const std::vector<json>& inputs, const std::string& event, const json& want,
                                      std::size_t from = 0) {
  for (std::size_t i = from; i < inputs.size(); ++i) {
    if (inputs[i].value("hook_event_name", "") == event && holds(inputs[i], want)) return i;
  }
  return std::nullopt;
}

TEST_F(HookEvents, EveryEventFromEveryFrontEnd) {
  const fs::path work = fs::canonical(work_);
  const std::vector<Row> rows = table(work);
  ASSERT_EQ(rows.size(), kEvents.size()) << "one row per event";
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_STREQ(rows[i].event, kEvents[i]);

  for (FrontEnd front : {FrontEnd::kHeadless, FrontEnd::kSse, FrontEnd::kRepl, FrontEnd::kFullScreen}) {
    SCOPED_TRACE(name_of(front));
    const fs::path log = root_ / (std::string("hooks-") + std::to_string(static_cast<int>(front)) + ".jsonl");
    hooks_recording_into(log);
    script_session();
    std::error_code ec;
    fs::remove_all(home_ / ".pavix/sessions", ec);
    run_session(front, log);
    if (HasFatalFailure()) return;
    // The detached hooks of the last step may still be writing; nothing is left to come once
    // SessionEnd has run and a moment has passed without a new line.
    std::size_t lines = 0;
    for (int quiet = 0; quiet < 4;) {
      std::this_thread::sleep_for(100ms);
      const std::size_t now = recorded(log).size();
      quiet = now == lines ? quiet + 1 : 0;
      lines = now;
    }
    const std::vector<json> all = recorded(log);
    ASSERT_FALSE(all.empty());
    const std::string session = all.front().value("session_id", "");
    std::vector<json> inputs;
    for (const auto& e : all) {
      if (e.value("session_id", "") == session) inputs.push_back(e);
    }
    const bool one_process = front == FrontEnd::kRepl || front == FrontEnd::kFullScreen;

    for (const Row& row : rows) {
      SCOPED_TRACE(row.event);
      const std::vector<json>& want = one_process ? row.one_process : row.headless;
      std::vector<json> got;
      for (const auto& e : all) {
        if (e.value("hook_event_name", "") == row.event) got.push_back(e);
      }
      if (want.empty()) {
        ASSERT_NE(row.silent_because, nullptr) << "a silent event says why";
        EXPECT_TRUE(got.empty()) << row.event << " stays silent: " << row.silent_because << "; got "
                                 << got.front().dump();
        continue;
      }
      ASSERT_EQ(got.size(), want.size()) << [&] {
        std::string s;
        for (const auto& g : got) s += g.dump() + "\n";
        return s;
      }();
      if (row.any_order) {
        std::vector<json> left = got;
        for (const auto& w : want) {
          auto it = std::find_if(left.begin(), left.end(), [&](const json& g) { return holds(g, w); });
          EXPECT_NE(it, left.end()) << "no firing holds " << w.dump();
          if (it != left.end()) left.erase(it);
        }
      }
      for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_TRUE(row.any_order || holds(got[i], want[i]))
            << "firing " << i << ": " << got[i].dump() << "\nwanted " << want[i].dump();
        EXPECT_EQ(got[i].value("session_id", ""), session);
        EXPECT_FALSE(got[i].value("transcript_path", "").empty());
        EXPECT_EQ(got[i].value("permission_mode", ""), inputs.front().value("permission_mode", "-"));
      }
    }

    // TaskCompleted names the very item TaskCreated announced.
    for (const auto& done : inputs) {
      if (done.value("hook_event_name", "") != "TaskCompleted") continue;
      auto created = find_input(inputs, "TaskCreated", {{"task_subject", done.value("task_subject", "")}});
      ASSERT_TRUE(created) << done.dump();
      EXPECT_EQ(done.value("task_id", ""), inputs[*created].value("task_id", "-")) << done.dump();
    }

    // Order: the session starts first and ends last; each call goes PreToolUse, PermissionRequest,
    // PostToolUse, PostToolBatch; PreCompact comes before PostCompact; the prompt comes before its
    // first tool and its Stop after its last batch.
    ASSERT_FALSE(inputs.empty());
    EXPECT_EQ(inputs.front().value("hook_event_name", ""), "SessionStart");
    // ... but for StopFailure, whose hooks run beside the rest of the session and may finish after it.
    std::vector<std::string> names;
    for (const auto& e : inputs) {
      if (e.value("hook_event_name", "") != "StopFailure") names.push_back(e.value("hook_event_name", ""));
    }
    EXPECT_EQ(names.back(), "SessionEnd");
    std::size_t at = 0;
    for (const char* tool :
         {"task_create", "task_update", "task_update", "write_file", "read_file", "enter_worktree", "exit_worktree"}) {
      SCOPED_TRACE(tool);
      const json t = {{"tool_name", tool}};
      auto pre = find_input(inputs, "PreToolUse", t, at);
      ASSERT_TRUE(pre);
      auto request = find_input(inputs, "PermissionRequest", t, *pre);
      ASSERT_TRUE(request);
      auto post = find_input(inputs, "PostToolUse", t, *request);
      ASSERT_TRUE(post);
      auto batch = find_input(inputs, "PostToolBatch", json::object(), *post);
      ASSERT_TRUE(batch);
      at = *post + 1;
    }
    auto prompt = find_input(inputs, "UserPromptSubmit", {{"prompt", "first task"}});
    auto first_tool = find_input(inputs, "PreToolUse", json::object());
    ASSERT_TRUE(prompt && first_tool);
    EXPECT_LT(*prompt, *first_tool);
    auto stop = find_input(inputs, "Stop", json::object());
    ASSERT_TRUE(stop);
    EXPECT_GT(*stop, at);
    if (one_process) {
      auto pre_compact = find_input(inputs, "PreCompact", json::object());
      auto post_compact = find_input(inputs, "PostCompact", json::object());
      ASSERT_TRUE(pre_compact && post_compact);
      EXPECT_LT(*pre_compact, *post_compact) << "PreCompact runs before PostCompact";
    }
    auto denied = find_input(inputs, "PermissionDenied", json::object());
    auto write_request = find_input(inputs, "PermissionRequest", {{"tool_name", "write_file"}});
    ASSERT_TRUE(denied && write_request);
    EXPECT_LT(*write_request, *denied);
  }
}

}  // namespace
}  // namespace tevra::cli
