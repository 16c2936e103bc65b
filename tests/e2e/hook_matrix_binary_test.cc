// Every answer a hook can give, on every event a run raises, through every front end, ends the
// run in bounded time with an ending that front end recognises: a plain run exits, an --sse run
// sends its last `done` (or `error`) frame, the line REPL takes the next line, the full-screen UI
// goes idle and sends the next prompt as a prompt. One table of events, one of outcomes; each
// cell is one scripted session of the real pavix with a command hook on that one event.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/front_end_runs.h"
#include "core/platform/process.h"
#include "core/session/writer.h"
#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/e2e/pty_app.h"
#include "tests/support/testing/json_lines.h"
#include "tests/support/testing/paths.h"
#include "tests/support/testing/pavix_run.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli::hook_matrix {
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
  bool waits = false;  // each firing holds the run for a time of its own (a limit, a grace)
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
      {"time_out", "sleep 30", 1000, Effect::kNone, true},
      // Exits at once, leaving a child on its outputs; no limit of its own (the default minute).
      // The runner waits out a grace for the outputs after each exit.
      {"stray_child", "sleep 60 & exit 0", std::nullopt, Effect::kNone, true},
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
// The line REPL on a pipe exits 1 when one of its prompts failed: refused by its hook, or a call
// refused because nobody could answer its question; a turn a hook ended after its tool step is
// not a failed prompt there.
int expected_code(const std::string& event, const Outcome& o, FrontEnd front) {
  const bool blocks = o.effect == Effect::kBlock;
  if (front == FrontEnd::kRepl) {
    return (blocks && event == "UserPromptSubmit") || (o.effect == Effect::kAsk && event == "PreToolUse") ? 1 : 0;
  }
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
// (WorktreeCreate, WorktreeRemove, CwdChanged). The agents and the wake turns they bring come in
// the cells of the events that an agent, a wake or the run's end with work in the background can
// raise; the others are raised by the main agent's own steps alone, and their cells are spared
// the agents' requests.
//
// The events only a worktree entered and left raises; their cells alone need a repository (the
// others run in a plain folder, which spares the many git runs a repository costs each run).
bool needs_worktree(const std::string& event) {
  return event == "WorktreeCreate" || event == "WorktreeRemove" || event == "CwdChanged";
}

bool needs_agents(const std::string& event) {
  static const std::vector<std::string> main_steps_only = {"SessionStart",       "Notification",   "PermissionDenied",
                                                           "PostToolUseFailure", "TaskCreated",    "TaskCompleted",
                                                           "WorktreeCreate",     "WorktreeRemove", "CwdChanged"};
  return std::find(main_steps_only.begin(), main_steps_only.end(), event) == main_steps_only.end();
}

json cell_script(const std::string& event) {
  const auto call = [](const char* id, const char* name, json input) {
    return json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
  };
  const bool worktree = needs_worktree(event);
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
  if (needs_agents(event)) {
    third.push_back(call("m7", "dispatch", {{"prompt", "KIDOK please"}, {"label", "k1"}, {"agent", "kid"}}));
    third.push_back(call("m8", "dispatch", {{"prompt", "KIDFAIL please"}, {"label", "k2"}, {"agent", "kid"}}));
  }
  script.push_back({{"blocks", second}});
  if (!third.empty()) script.push_back({{"blocks", third}});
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

// The work folder every cell starts from: memory and the named agent, committed to a repository
// for the events that need a worktree. Made once per test program and copied for each cell: a
// copy costs no process, where making the repository costs three git runs a cell.
struct WorkTemplate {
  testing::TempDir root{"pavix-hookm-template"};
  fs::path plain = root.path() / "plain";
  fs::path repository = root.path() / "repository";
  std::string missing;  // empty when both are in place

  WorkTemplate() {
    for (const fs::path& work : {plain, repository}) {
      testing::write_file(work / "a.txt", "hello\n");
      testing::write_file(work / "AGENTS.md", "Be brief.\n");
      testing::write_file(work / ".pavix/agents/kid/AGENT.md",
                          "---\nname: kid\ndescription: Helps\nmodel: sub-model\n---\nYou help.\n");
    }
    if (!git(repository, {"init", "-q", "-b", "main"}) || !git(repository, {"add", "-A"}) ||
        !git(repository, {"commit", "-qm", "one"})) {
      missing = "git could not make the work folder a repository";
    }
  }

  static const WorkTemplate& get() {
    static const WorkTemplate made;
    return made;
  }
};

// The folders of one cell: a home with the configuration, the settings (rules and the one hook)
// and a session that holds one task in progress (so task_update has an id to complete); a work
// folder with memory and the named agent, a repository where the event needs a worktree.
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
    // The input is recorded by the shell's own read and printf: a cat would be a second process
    // for every firing of the hook.
    json handler = {{"type", "command"},
                    {"command", "IFS= read -r -d '' input; printf '%s' \"$input\" > " +
                                    testing::sh_quote(marks.string()) + "/$$.$RANDOM.json; " + o.action}};
    if (o.limit) handler["timeout_ms"] = *o.limit;
    const json settings = {
        {"permissions", {{"allow", {"dispatch", "enter_worktree", "exit_worktree"}}, {"deny", {"Write(denied.txt)"}}}},
        {"hooks", {{event, json::array({{{"hooks", json::array({handler})}}})}}}};
    testing::write_file(home / "settings.json", settings.dump());
    const WorkTemplate& made = WorkTemplate::get();
    if (!made.missing.empty()) return made.missing;
    std::error_code ec;
    fs::copy(needs_worktree(event) ? made.repository : made.plain, work, fs::copy_options::recursive, ec);
    if (ec) return "the work folder could not be copied: " + ec.message();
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

  // The runs of the cell's hook: the inputs it recorded, or, for a run cut short before it got
  // that far (a time-out on a loaded machine), the hook_execution records the sessions keep of
  // the event (whose label may differ in letter case, as "SubAgentStop" does).
  std::size_t firings(const std::string& event) const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(marks, ec)) n += e.path().extension() == ".json" ? 1 : 0;
    if (n > 0) return n;
    const auto lower = [](std::string t) {
      for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return t;
    };
    for (auto it = fs::recursive_directory_iterator(home / ".pavix/sessions", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().extension() != ".jsonl") continue;
      for (const json& r : testing::read_finished_json_lines(it->path())) {
        n += r.value("type", "") == "hook_execution" && lower(r.value("event_name", "")) == lower(event) ? 1 : 0;
      }
    }
    return n;
  }
};

runs::RunPlace place_of(const Cell& cell) {
  return runs::RunPlace{cell.home, cell.work, {{"TEVRA_CONTEXT_GOVERNANCE", "0"}}, {}, kRunLimit};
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

// The line REPL given `first`, then `rest` and the end of its input once `ready` holds (or half
// a minute has passed, so that a hook that never runs fails the cell rather than hangs it).
runs::Ended run_repl_held(const runs::RunPlace& place, const std::vector<std::string>& args, const std::string& first,
                          const std::function<bool()>& ready, const std::string& rest) {
  auto child = platform::Child::spawn(runs::spawn_options(place, args));
  if (!child) return {};
  platform::SigpipeBlocked no_sigpipe;
  const auto write = [&](const std::string& text) {
    [[maybe_unused]] const ssize_t w = ::write(child->stdin_fd(), text.data(), text.size());
  };
  write(first);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + place.limit;
  runs::Ended r;
  bool held = true;
  runs::pump(*child, deadline, r, [&](std::string&) {
    if (held && (ready() || std::chrono::steady_clock::now() - start > 30s)) {
      held = false;
      write(rest);
      child->close_stdin();
    }
  });
  return runs::finish(*child, deadline, std::move(r));
}

// One cell through one front end; empty when it ended as it must, else what went wrong (and what
// `also` finds wrong in the cell's folders or the run's outputs after the run).
std::string run_cell(const std::string& event, const Outcome& o, FrontEnd front,
                     const std::function<std::string(const Cell&, const runs::Ended&)>& also = nullptr) {
  testing::TempDir root("pavix-hookm");
  fake_model::FakeModelServer server;
  if (auto started = server.start(); !started) return "the model server did not start: " + started.error();
  if (auto scripted = server.set_script_json(cell_script(event)); !scripted) return "script: " + scripted.error();
  Cell cell{fs::canonical(root.path())};
  if (auto missing = cell.prepare(server.base_url(), event, o); !missing.empty()) return missing;

  const runs::RunPlace place = place_of(cell);
  const std::vector<std::string> headless = {"-p", "go", "--session", kSessionId, "--no-self-check"};
  runs::Ended r;
  switch (front) {
    case FrontEnd::kPlain: r = runs::run_plain(place, headless); break;
    case FrontEnd::kSse: {
      std::vector<std::string> args = headless;
      args.push_back("--sse");
      r = runs::run_sse(place, args, "allow");
      break;
    }
    case FrontEnd::kRepl:
      // The line REPL stops the agents still at work when its input ends, as for a user who left:
      // for the hook of an agent's end to have its chance, the input stays open, as a user who
      // waits would keep it, until the hook first ran.
      if (event == "SubagentStop") {
        r = run_repl_held(
            place, {"--session", kSessionId, "--no-self-check"}, "go\n", [&] { return cell.firings(event) > 0; },
            "second\n");
      } else {
        r = runs::run_repl(place, {"--session", kSessionId, "--no-self-check"}, "go\nsecond\n");
      }
      break;
  }
  const std::string where = runs::shown(r);
  if (!r.in_time) return "did not end within " + std::to_string(kRunLimit.count()) + " s" + where;
  std::string wrong;
  const int want = expected_code(event, o, front);
  if (r.code != want) wrong += "exit code " + std::to_string(r.code) + ", wanted " + std::to_string(want) + "; ";
  if (front == FrontEnd::kSse && !r.final_frame) {
    wrong += "no final frame (last: " + (r.frames.empty() ? std::string("none") : r.frames.back().first) + "); ";
  }
  if (front == FrontEnd::kRepl) {
    const bool second_refused = event == "UserPromptSubmit" && o.effect == Effect::kBlock;
    if (!second_refused && !request_holds(server.requests(), "second"))
      wrong += "the second line never reached the model; ";
  }
  if (cell.firings(event) == 0) wrong += "the hook never ran; ";
  if (also) wrong += also(cell, r);
  return wrong.empty() ? std::string() : wrong + where;
}

// Runs `cells` on a few threads at once (each cell is its own pavix, mostly waiting on pipes) and
// reports every failure by name. The cells that wait longest on their hooks come first, so that
// the others run while they wait.
template <class Item, class Run>
void run_all(const std::vector<Item>& cells, Run run, const std::function<std::string(const Item&)>& name) {
  constexpr unsigned kWorkers = 3;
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

// One test case: an event, a front end and half of the outcomes (so that a case stays well within
// the suite's time per case on a loaded machine: an event raised for every call runs a slow
// hook a dozen times).
struct MatrixParam {
  std::string event;
  FrontEnd front;
  int half = 0;
};

void PrintTo(const MatrixParam& p, std::ostream* os) {
  *os << p.event << " × " << front_name(p.front) << " × outcomes " << (p.half == 0 ? "1st" : "2nd") << " half";
}

class HookMatrix : public ::testing::TestWithParam<MatrixParam> {};

TEST_P(HookMatrix, EveryOutcomeEndsTheRun) {
  const MatrixParam& p = GetParam();
  std::vector<const Outcome*> cells;
  const std::size_t middle = outcomes().size() / 2;
  for (std::size_t i = p.half == 0 ? 0 : middle; i < (p.half == 0 ? middle : outcomes().size()); ++i) {
    cells.push_back(&outcomes()[i]);
  }
  std::stable_partition(cells.begin(), cells.end(), [](const Outcome* o) { return o->waits; });
  run_all<const Outcome*>(
      cells, [&](const Outcome* o) { return run_cell(p.event, *o, p.front); },
      [&](const Outcome* const& o) { return p.event + " × " + o->name + " × " + front_name(p.front); });
}

std::vector<MatrixParam> matrix_params() {
  std::vector<MatrixParam> out;
  for (const auto& e : kEvents) {
    for (FrontEnd f : {FrontEnd::kPlain, FrontEnd::kSse, FrontEnd::kRepl}) {
      for (int half : {0, 1}) out.push_back({e, f, half});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(EventsAndFrontEnds, HookMatrix, ::testing::ValuesIn(matrix_params()),
                         [](const ::testing::TestParamInfo<MatrixParam>& info) {
                           return info.param.event + "_" + front_name(info.param.front) + "_" +
                                  std::to_string(info.param.half + 1);
                         });

// A notification hook that a headless run's steps started (such hooks run beside the session and
// nothing waits for them) still runs to its end when the run ends soon after: the exit does not
// cut it off. Here it takes far longer than the rest of the run.
TEST(HookMatrixEnding, AHeadlessRunEndsAfterTheNotificationHooksItStarted) {
  const Outcome slow{"slow", "sleep 3; echo > ../marks/ended", std::nullopt};
  run_all<FrontEnd>(
      {FrontEnd::kPlain, FrontEnd::kSse},
      [&](FrontEnd front) {
        return run_cell("PostToolUseFailure", slow, front, [](const Cell& cell, const runs::Ended&) {
          return fs::exists(cell.marks / "ended") ? std::string() : std::string("the hook was cut off; ");
        });
      },
      [](const FrontEnd& front) { return "PostToolUseFailure × slow × " + front_name(front); });
}

// A hook stopped at its time limit decided nothing, and a plain run says so, naming the hook, its
// limit and how to give it longer; the debug log names it too. One event the turn waits for, one
// that runs beside it.
TEST(HookMatrixEnding, AHookStoppedAtItsLimitIsNamed) {
  const Outcome slow{"stopped", "sleep 30", 400, Effect::kNone, true};
  const std::vector<std::string> events = {"PreToolUse", "TaskCompleted"};
  run_all<std::string>(
      events,
      [&](const std::string& event) {
        return run_cell(event, slow, FrontEnd::kPlain, [&](const Cell& cell, const runs::Ended& r) {
          std::string wrong;
          const std::string shown = "[warning:hook_timeout] the " + event + " hook `IFS= read -r -d '' input;";
          const std::string limit =
              "sleep 30` was stopped at its time limit of 400ms and decided nothing (give it longer with `timeout`, "
              "in seconds, or `timeout_ms`, which wins, on the hook in its settings file)";
          if (r.err.find(shown) == std::string::npos || r.err.find(limit) == std::string::npos) {
            wrong += "the plain run does not name the hook stopped at its limit; ";
          }
          const std::string log = testing::read_file(cell.home / ".pavix" / "debug.log");
          if (log.find("hook stopped at its time limit event=\"" + event + "\"") == std::string::npos ||
              log.find("limit_ms=400") == std::string::npos) {
            wrong += "the debug log does not name it: " + log + "; ";
          }
          return wrong;
        });
      },
      [](const std::string& event) { return event + " × stopped × plain"; });
}

// The full-screen UI on a pty, for the events that can hold a turn and the answers that block
// or run out of time: once the turn has ended the UI is idle, and the next line goes out as a
// prompt of its own (were the turn still taken for running, it would wait as a steer).
struct TuiCell {
  std::string event;
  std::string outcome;
};

void PrintTo(const TuiCell& c, std::ostream* os) { *os << c.event << " × " << c.outcome; }

class HookMatrixTui : public testing::PtyApp, public ::testing::WithParamInterface<TuiCell> {};

TEST_P(HookMatrixTui, TurnEndsAndTheNextPromptGoesOut) {
  const TuiCell& c = GetParam();
  const Outcome* o = nullptr;
  for (const auto& x : outcomes()) o = x.name == c.outcome ? &x : o;
  ASSERT_NE(o, nullptr);
  script(cell_script(c.event));
  Cell cell{fs::canonical(root_)};
  ASSERT_EQ(cell.prepare(server_.base_url(), c.event, *o), "");
  Launch l;
  l.args = std::string("--session ") + kSessionId + " --no-self-check";
  l.env = {"TEVRA_CONTEXT_GOVERNANCE=0"};
  auto t = started(l);
  ASSERT_FALSE(HasFailure());
  const bool refused = c.event == "UserPromptSubmit" && o->effect == Effect::kBlock;
  const auto spinner_gone = [&] { return !screen_has(*t, "⣥⢛"); };
  type(*t, "go");
  type(*t, "\r");
  if (refused) {
    ASSERT_TRUE(t->wait_for("Prompt blocked by hook", 60s)) << t->screen_text();
  } else {
    ASSERT_TRUE(t->wait_until([&] { return !requests().empty(); }, 60s)) << "no request\n" << t->screen_text();
    // The model's last words, or, where a PostToolBatch hook ended the turn after its first
    // batch, the reason the hook gave.
    std::string end_mark = "main done";
    if (c.event == "PostToolBatch" && o->effect == Effect::kBlock) {
      end_mark = c.outcome == "exit2" ? "held by hook" : "json says no";
    }
    ASSERT_TRUE(t->wait_until([&] { return screen_has(*t, end_mark) && spinner_gone(); }, 60s))
        << "the turn never ended\n"
        << t->screen_text();
  }
  const std::size_t before = requests().size();
  type(*t, "second");
  type(*t, "\r");
  if (refused) {
    ASSERT_TRUE(t->wait_until([&] { return count_on_screen(*t, "Prompt blocked by hook") >= 2; }, 60s))
        << t->screen_text();
    EXPECT_TRUE(requests().empty());
  } else {
    EXPECT_TRUE(t->wait_until(
        [&] {
          const auto r = requests();
          return r.size() > before && request_holds(std::vector<json>(r.begin() + before, r.end()), "second");
        },
        60s))
        << "the next line never went out as a prompt\n"
        << t->screen_text();
  }
  ASSERT_TRUE(t->wait_until(spinner_gone, 60s)) << t->screen_text();
  quit(*t);
  EXPECT_GT(cell.firings(c.event), 0u) << "the hook never ran";
}

std::vector<TuiCell> tui_cells() {
  std::vector<TuiCell> out;
  for (const char* e : {"UserPromptSubmit", "PreToolUse", "PostToolBatch", "Stop", "SubagentStop"}) {
    for (const char* o : {"exit2", "json_block", "time_out"}) out.push_back({e, o});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(FullScreen, HookMatrixTui, ::testing::ValuesIn(tui_cells()),
                         [](const ::testing::TestParamInfo<TuiCell>& info) {
                           return info.param.event + "_" + info.param.outcome;
                         });

}  // namespace
}  // namespace tevra::cli::hook_matrix
