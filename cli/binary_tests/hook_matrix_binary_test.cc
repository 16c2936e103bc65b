// Every answer a hook can give, on every event a run raises, through every front end, ends the
// run in bounded time with an ending that front end recognises: a plain run exits, an --sse run
// sends its last `done` (or `error`) frame, the line REPL takes the next line, the full-screen UI
// goes idle and sends the next prompt as a prompt. One table of events, one of outcomes; each
// cell is one scripted session of the real pavix with a command hook on that one event.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/platform/process.h"
#include "core/platform/sigpipe.h"
#include "core/session/writer.h"
#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/support/term_harness/pty_app.h"
#include "tests/support/testing/paths.h"
#include "tests/support/testing/pavix_run.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Every event a headless run or a session raises around a prompt. PreCompact, PostCompact and
// UserPromptExpansion come only from slash commands (/compact, a skill's command), which the
// headless front ends do not take; Setup, MessageDisplay, FileChanged and ConfigChange are raised
// by no part of the program.
const std::vector<std::string> kEvents = {"SessionStart",
                                          "InstructionsLoaded",
                                          "UserPromptSubmit",
                                          "Notification",
                                          "PreToolUse",
                                          "PermissionRequest",
                                          "PermissionDenied",
                                          "PostToolUse",
                                          "PostToolUseFailure",
                                          "PostToolBatch",
                                          "TaskCreated",
                                          "TaskCompleted",
                                          "WorktreeCreate",
                                          "WorktreeRemove",
                                          "CwdChanged",
                                          "SubagentStart",
                                          "SubagentStop",
                                          "StopFailure",
                                          "Stop",
                                          "SessionEnd"};

// What an answer does where its event can be refused.
enum class Effect { kNone, kBlock, kAsk, kDenyRequest };

struct Outcome {
  const char* name;
  std::string action;                  // shell text after the input was recorded
  std::optional<std::uint64_t> limit;  // timeout_ms of the handler
  Effect effect = Effect::kNone;
};

const std::vector<Outcome>& outcomes() {
  static const std::vector<Outcome> all = {
      {"exit0", "exit 0", std::nullopt},
      {"exit0_text", "echo not json at all; exit 0", std::nullopt},
      {"exit2", "echo held by hook >&2; exit 2", std::nullopt, Effect::kBlock},
      {"exit3", "echo failing >&2; exit 3", std::nullopt},
      {"json_block", R"(printf '{"decision":"block","reason":"json says no"}')", std::nullopt, Effect::kBlock},
      {"json_continue_false", R"(printf '{"continue":false,"stopReason":"halted"}')", std::nullopt, Effect::kBlock},
      {"json_deny",
       R"(printf '{"hookSpecificOutput":{"hookEventName":"E","permissionDecision":"deny","permissionDecisionReason":"no"}}')",
       std::nullopt, Effect::kBlock},
      {"json_ask", R"(printf '{"hookSpecificOutput":{"hookEventName":"E","permissionDecision":"ask"}}')", std::nullopt,
       Effect::kAsk},
      {"json_allow",
       R"(printf '{"systemMessage":"note","hookSpecificOutput":{"hookEventName":"E","permissionDecision":"allow","additionalContext":"ctx"}}')",
       std::nullopt},
      {"json_request_deny",
       R"(printf '{"hookSpecificOutput":{"hookEventName":"E","decision":{"behavior":"deny","message":"not so"}}}')",
       std::nullopt, Effect::kDenyRequest},
      {"json_request_allow", R"(printf '{"hookSpecificOutput":{"hookEventName":"E","decision":{"behavior":"allow"}}}')",
       std::nullopt},
      {"time_out", "sleep 30", 400},
      // Exits at once, leaving a child on its outputs; no limit of its own (the default minute).
      {"stray_child", "sleep 60 & exit 0", std::nullopt},
  };
  return all;
}

enum class FrontEnd { kPlain, kSse, kRepl };

std::string front_name(FrontEnd f) {
  switch (f) {
    case FrontEnd::kPlain: return "plain";
    case FrontEnd::kSse: return "sse";
    case FrontEnd::kRepl: return "repl";
  }
  return "";
}

// The exit a headless run must end with: the prompt refused by its hook, or the tool step a
// PostToolBatch hook stopped, leave the task unfinished; so does a call a plain run must refuse
// because a hook asks for a question nobody can answer. The --sse host answers every question.
int expected_code(const std::string& event, const Outcome& o, FrontEnd front) {
  if (front == FrontEnd::kRepl) return 0;
  const bool blocks = o.effect == Effect::kBlock;
  if (blocks && (event == "UserPromptSubmit" || event == "PostToolBatch")) return 1;
  if (o.effect == Effect::kAsk && event == "PreToolUse" && front == FrontEnd::kPlain) return 1;
  return 0;
}

constexpr const char* kSessionId = "s-matrix";
constexpr std::chrono::seconds kRunLimit{90};

// The model's side of a cell. The main agent: the task tools, a missing read
// (PostToolUseFailure), a write a deny rule refuses (PermissionDenied) and two named agents
// dispatched, then its answer (Stop), again for every later request (the wake turns, a Stop
// hook's feedback, the REPL's second line). The agents run on their own model: one reads a file
// and answers (SubagentStop), one fails (StopFailure). The steps only one event needs come only
// in its cells: a rate limit the client retries first (Notification), a worktree entered and left
// (WorktreeCreate, WorktreeRemove, CwdChanged).
json cell_script(const std::string& event) {
  const auto call = [](const char* id, const char* name, json input) {
    return json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
  };
  const bool worktree = event == "WorktreeCreate" || event == "WorktreeRemove" || event == "CwdChanged";
  json script = json::array({
      {{"model", "sub-model"},
       {"match", "KIDOK"},
       {"blocks", {call("s1", "read_file", {{"path", "a.txt"}})}},
       {"repeat", true}},
      {{"model", "sub-model"}, {"match", "KIDFAIL"}, {"status", 400}, {"repeat", true}},
      {{"model", "sub-model"}, {"text", "sub done"}, {"repeat", true}},
  });
  if (event == "Notification") script.push_back({{"status", 429}, {"retry_after", "0"}});
  // task_create starts a new list (the seeded one has no summary): it comes after the update.
  script.push_back({{"blocks",
                     {call("m1", "task_update",
                           {{"updates", {{{"id", "t-seed0001"}, {"status", "completed"}, {"evidence", "seen"}}}}}),
                      call("m2", "read_file", {{"path", "missing.txt"}})}}});
  json second = {call("m3", "task_create", {{"contents", {"alpha"}}, {"summary", "plan"}}),
                 call("m4", "write_file", {{"path", "denied.txt"}, {"content", "x"}})};
  json third = json::array();
  // The worktree is entered in one answer and left in the next: the folder a batch leaves the
  // session in is what counts.
  if (worktree) {
    second.push_back(call("m5", "enter_worktree", {{"name", "wt"}}));
    third.push_back(call("m6", "exit_worktree", {{"action", "remove"}}));
  }
  third.push_back(call("m7", "dispatch", {{"prompt", "KIDOK please"}, {"label", "k1"}, {"agent", "kid"}}));
  third.push_back(call("m8", "dispatch", {{"prompt", "KIDFAIL please"}, {"label", "k2"}, {"agent", "kid"}}));
  script.push_back({{"blocks", second}});
  script.push_back({{"blocks", third}});
  script.push_back({{"text", "main done"}, {"repeat", true}});
  return script;
}

std::string config_toml(const std::string& base_url) {
  std::string profile = "provider = \"openai_compat\"\napi_key = \"test-key\"\nbase_url = \"" + base_url +
                        "/v1/chat/completions\"\n";
  return "default = \"fake\"\n\n[profiles.fake]\nmodel = \"fake-model\"\n" + profile +
         "\n[profiles.sub]\nmodel = \"sub-model\"\n" + profile +
         "\n[discovery]\nalways_on = [\"task_create\", \"task_update\", \"read_file\", \"write_file\", "
         "\"enter_worktree\", \"exit_worktree\", \"dispatch\"]\n";
}

bool git(const fs::path& work, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-c", "user.name=T", "-c", "user.email=t@example.invalid"});
  auto child = platform::Child::spawn({.argv = args, .cwd = work});
  if (!child) return false;
  auto status = child->wait(30s);
  if (!status) status = child->kill_group();
  return status->success();
}

// The folders of one cell: a home with the configuration, the settings (rules and the one hook)
// and a session that holds one task in progress (so task_update has an id to complete); a work
// folder that is a repository with memory and the named agent.
struct Cell {
  fs::path root, home, work, marks;

  // Empty when all is in place, else what is missing.
  std::string prepare(const std::string& base_url, const std::string& event, const Outcome& o) {
    home = root / "home";
    work = root / "work";
    marks = root / "marks";
    fs::create_directories(home / ".pavix");
    fs::create_directories(marks);
    testing::write_file(home / ".pavix" / "config.toml", config_toml(base_url));
    json handler = {{"type", "command"},
                    {"command", "cat > " + testing::sh_quote(marks.string()) + "/$$.$RANDOM.json; " + o.action}};
    if (o.limit) handler["timeout_ms"] = *o.limit;
    const json settings = {
        {"permissions", {{"allow", {"dispatch", "enter_worktree", "exit_worktree"}}, {"deny", {"Write(denied.txt)"}}}},
        {"hooks", {{event, json::array({{{"hooks", json::array({handler})}}})}}}};
    testing::write_file(home / "settings.json", settings.dump());
    testing::write_file(work / "a.txt", "hello\n");
    testing::write_file(work / "AGENTS.md", "Be brief.\n");
    testing::write_file(work / ".pavix/agents/kid/AGENT.md",
                        "---\nname: kid\ndescription: Helps\nmodel: sub-model\n---\nYou help.\n");
    if (!git(work, {"init", "-q", "-b", "main"}) || !git(work, {"add", "-A"}) || !git(work, {"commit", "-qm", "one"})) {
      return "git could not make the work folder a repository";
    }
    const fs::path folder = home / ".pavix/sessions" / session::session_cwd_hash(work.string());
    fs::create_directories(folder);
    testing::write_file(
        folder / (std::string(kSessionId) + ".jsonl"),
        R"({"type":"header","schema_version":10,"session_id":"s-matrix","started_at":"2025-01-01T00:30:00+08:00","cwd":")" +
            work.string() +
            R"(","profile":"fake","provider":"openai_compat","model":"fake-model","tevra_version":"1"})" + "\n" +
            R"({"type":"todo_item_added","item":{"id":"t-seed0001","content":"seeded","status":"in_progress","created_at_ms":1,"updated_at_ms":2}})" +
            "\n");
    return {};
  }

  std::size_t firings() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(marks, ec)) n += e.path().extension() == ".json" ? 1 : 0;
    return n;
  }

  std::vector<std::string> env() const {
    return {"HOME=" + home.string(), "TEVRA_HOME=" + home.string(), "TEVRA_OTEL_DISABLE=1",
            "TEVRA_CONTEXT_GOVERNANCE=0"};
  }
};

platform::SpawnOptions spawn_options(const Cell& cell, std::vector<std::string> args) {
  platform::SpawnOptions o;
  o.argv = {std::string(testing::pavix_bin())};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = cell.work;
  auto env = platform::current_environment();
  for (const char* name : {"TEVRA_LOG", "TEVRA_TRACE_FILE", "PAVIX_MANAGED_DIR"}) {
    platform::set_env_entry(env, name, std::nullopt);
  }
  for (const auto& e : cell.env()) {
    const auto eq = e.find('=');
    platform::set_env_entry(env, e.substr(0, eq), e.substr(eq + 1));
  }
  o.env = std::move(env);
  o.stdin_mode = platform::Stdio::pipe;
  o.stdout_mode = platform::Stdio::pipe;
  o.stderr_mode = platform::Stdio::pipe;
  return o;
}

struct Ended {
  bool in_time = false;
  int code = -1;
  std::string out, err;
  std::string last_frame;  // --sse: the name and data of the last frame
  bool final_frame = false;
};

// Reads both outputs until they end or `deadline`; `on_out` sees standard output as it comes.
void pump(platform::Child& child, std::chrono::steady_clock::time_point deadline, Ended& r,
          const std::function<void(std::string&)>& on_out) {
  int fds[2] = {child.release_stdout(), child.release_stderr()};
  for (int fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string pending;
  while (fds[0] >= 0 || fds[1] >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p[2];
    nfds_t n = 0;
    for (int fd : fds) {
      if (fd >= 0) p[n++] = pollfd{fd, POLLIN, 0};
    }
    if (::poll(p, n, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      char buf[65536];
      for (;;) {
        const ssize_t got = ::read(fds[i], buf, sizeof buf);
        if (got > 0) {
          (i == 0 ? pending : r.err).append(buf, static_cast<std::size_t>(got));
          if (i == 0) r.out.append(buf, static_cast<std::size_t>(got));
          continue;
        }
        if (got == 0) {
          ::close(fds[i]);
          fds[i] = -1;
        }
        break;
      }
    }
    if (on_out) on_out(pending);
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

Ended finish(platform::Child& child, std::chrono::steady_clock::time_point deadline, Ended r) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto status = child.wait(std::max(left, std::chrono::milliseconds(1)));
  r.in_time = status.has_value();
  if (!status) status = child.kill_group();
  r.code = status->code.value_or(-1);
  return r;
}

Ended run_plain(const Cell& cell) {
  auto child = platform::Child::spawn(spawn_options(cell, {"-p", "go", "--session", kSessionId, "--no-self-check"}));
  if (!child) return {};
  child->close_stdin();
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  Ended r;
  pump(*child, deadline, r, nullptr);
  return finish(*child, deadline, std::move(r));
}

// A host on the other end of --sse: it allows what is asked, and closes its input once the run's
// last frame has come, as a host does.
Ended run_sse(const Cell& cell) {
  auto child = platform::Child::spawn(
      spawn_options(cell, {"-p", "go", "--session", kSessionId, "--no-self-check", "--sse"}));
  if (!child) return {};
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  Ended r;
  platform::SigpipeBlocked no_sigpipe;
  pump(*child, deadline, r, [&](std::string& pending) {
    for (std::size_t end; (end = pending.find("\n\n")) != std::string::npos; pending.erase(0, end + 2)) {
      const std::string frame = pending.substr(0, end);
      std::string name, data;
      for (std::size_t at = 0; at < frame.size();) {
        const std::size_t nl = std::min(frame.find('\n', at), frame.size());
        const std::string line = frame.substr(at, nl - at);
        if (line.starts_with("event: ")) name = line.substr(7);
        if (line.starts_with("data: ")) data = line.substr(6);
        at = nl + 1;
      }
      r.last_frame = name + " " + data;
      const json value = json::parse(data, nullptr, false);
      if (name == "permission_ask" && value.is_object() && child->stdin_fd() >= 0) {
        const std::string line = json{{"type", "permission_decision"},
                                      {"request_id", value.value("request_id", "")},
                                      {"decision", "allow"}}
                                     .dump() +
                                 "\n";
        [[maybe_unused]] const ssize_t w = ::write(child->stdin_fd(), line.data(), line.size());
      }
      const bool last = name == "error" ||
                        (name == "done" && value.is_object() && value.value("reason", "") != "tool_use");
      if (last) {
        r.final_frame = true;
        child->close_stdin();
      }
    }
  });
  return finish(*child, deadline, std::move(r));
}

// The line REPL on a pipe, given the prompt and then a second line.
Ended run_repl(const Cell& cell) {
  auto child = platform::Child::spawn(spawn_options(cell, {"--session", kSessionId, "--no-self-check"}));
  if (!child) return {};
  {
    platform::SigpipeBlocked no_sigpipe;
    const std::string lines = "go\nsecond\n";
    [[maybe_unused]] const ssize_t w = ::write(child->stdin_fd(), lines.data(), lines.size());
    child->close_stdin();
  }
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  Ended r;
  pump(*child, deadline, r, nullptr);
  return finish(*child, deadline, std::move(r));
}

bool request_holds(const std::vector<json>& requests, std::string_view text) {
  for (const auto& r : requests) {
    const json& messages = r["body"]["messages"];
    if (messages.is_array() && !messages.empty() && messages.back().dump().find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string tail(const std::string& s, std::size_t n = 1500) { return s.size() > n ? s.substr(s.size() - n) : s; }

// One cell through one front end; empty when it ended as it must, else what went wrong.
std::string run_cell(const std::string& event, const Outcome& o, FrontEnd front) {
  testing::TempDir root("pavix-hookm");
  fake_model::FakeModelServer server;
  if (auto started = server.start(); !started) return "the model server did not start: " + started.error();
  if (auto scripted = server.set_script_json(cell_script(event)); !scripted) return "script: " + scripted.error();
  Cell cell{fs::canonical(root.path())};
  if (auto missing = cell.prepare(server.base_url(), event, o); !missing.empty()) return missing;

  Ended r;
  switch (front) {
    case FrontEnd::kPlain: r = run_plain(cell); break;
    case FrontEnd::kSse: r = run_sse(cell); break;
    case FrontEnd::kRepl: r = run_repl(cell); break;
  }
  const std::string where = "\n--- stderr (end) ---\n" + tail(r.err) + "\n--- stdout (end) ---\n" + tail(r.out);
  if (!r.in_time) return "did not end within " + std::to_string(kRunLimit.count()) + " s" + where;
  std::string wrong;
  const int want = expected_code(event, o, front);
  if (r.code != want) wrong += "exit code " + std::to_string(r.code) + ", wanted " + std::to_string(want) + "; ";
  if (front == FrontEnd::kSse && !r.final_frame) wrong += "no final frame (last: " + r.last_frame + "); ";
  if (front == FrontEnd::kRepl) {
    const bool second_refused = event == "UserPromptSubmit" && o.effect == Effect::kBlock;
    if (!second_refused && !request_holds(server.requests(), "second"))
      wrong += "the second line never reached the model; ";
  }
  if (cell.firings() == 0) wrong += "the hook never ran; ";
  return wrong.empty() ? std::string() : wrong + where;
}

// Runs `cells` on a few threads at once (each cell is its own pavix, mostly waiting on pipes) and
// reports every failure by name.
template <class Item, class Run>
void run_all(const std::vector<Item>& cells, Run run, const std::function<std::string(const Item&)>& name) {
  constexpr unsigned kWorkers = 4;
  std::atomic<std::size_t> next{0};
  std::vector<std::string> failures(cells.size());
  {
    std::vector<std::jthread> workers;
    for (unsigned w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < cells.size();) failures[i] = run(cells[i]);
      });
    }
  }
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (!failures[i].empty()) ADD_FAILURE() << name(cells[i]) << ": " << failures[i];
  }
}

struct MatrixParam {
  std::string event;
  FrontEnd front;
};

class HookMatrix : public ::testing::TestWithParam<MatrixParam> {};

TEST_P(HookMatrix, EveryOutcomeEndsTheRun) {
  const MatrixParam& p = GetParam();
  std::vector<const Outcome*> cells;
  for (const auto& o : outcomes()) cells.push_back(&o);
  run_all<const Outcome*>(
      cells, [&](const Outcome* o) { return run_cell(p.event, *o, p.front); },
      [&](const Outcome* const& o) { return p.event + " × " + o->name + " × " + front_name(p.front); });
}

std::vector<MatrixParam> matrix_params() {
  std::vector<MatrixParam> out;
  for (const auto& e : kEvents) {
    for (FrontEnd f : {FrontEnd::kPlain, FrontEnd::kSse, FrontEnd::kRepl}) out.push_back({e, f});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(EventsAndFrontEnds, HookMatrix, ::testing::ValuesIn(matrix_params()),
                         [](const ::testing::TestParamInfo<MatrixParam>& info) {
                           return info.param.event + "_" + front_name(info.param.front);
                         });

}  // namespace
}  // namespace tevra::cli
