// Every turn ends, whatever the model answers: answers whose calls are new each time but change
// nothing (a command that fails, a search or read of nothing, reads beside a refused call,
// dispatches whose agents fail or stall) end the turn after a handful; answers that do
// something new each time but never finish end at the bound on answers, with a message that
// names it. Each shape runs through a plain run, an --sse run and the line REPL; legitimate long
// tasks end as they should. A storm of dispatches whose agents stall keeps pavix's threads,
// descriptors and memory bounded.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/front_end_runs.h"
#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli::turn_bounds {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The bound on answers the shapes run under (the built-in one is 400).
constexpr std::size_t kBound = 30;
constexpr const char* kBoundStop = "the model answered 30 times in this turn, the most one turn may take";
constexpr const char* kBoundHowTo = "`max_answers` under `[turn]` in config.toml, or the TEVRA_MAX_TURN_ANSWERS";
constexpr const char* kFruitlessStop = "tool calls went nowhere in 5 answers in a row";
constexpr const char* kHelpersStop = "background agents this turn started failed in a row";
constexpr const char* kRepeatStop = "repeated tool calls that were refused, failed or stalled the same way";
// Answers scripted per shape: more than the bound, so only pavix ends the turn.
constexpr std::size_t kScripted = 2 * kBound;
// Background agents that run at once in these runs (the built-in bound is 8).
constexpr std::size_t kAtOnce = 4;
// Background agents failed in a row that end a turn, as answers without progress do.
constexpr std::size_t kFailedInARow = 5;

enum class Ends { kFruitless, kRepeated, kBound, kHelpers, kNormally };

struct Shape {
  const char* name;
  // The calls of answer i: (tool, input) pairs.
  std::function<std::vector<std::pair<std::string, json>>(std::size_t)> calls;
  Ends ends;
  // Main-agent requests at most. Where agents end the turn, when their failures become known
  // depends on how fast they fail against how fast the model answers, so it is the agents that
  // are bounded (see `most_agents`), and the requests only by the bound on answers.
  std::size_t most_requests;
  json sub_answer;             // what a dispatched agent's requests get (null: no agent)
  bool default_bound = false;  // runs under the built-in bound, not kBound
};

std::vector<std::pair<std::string, json>> one(std::string tool, json input) {
  return {{std::move(tool), std::move(input)}};
}

std::string n(std::size_t i) { return std::to_string(i); }

const json kDispatch = {{"prompt", "WORK please"}, {"label", "w"}, {"agent", "kid"}};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      // The issue's forms.
      {"echo_new_text",
       [](std::size_t i) {
         return one("run_bash", {{"command", "echo " + n(i)}});
       },
       Ends::kBound, kBound, nullptr},
      {"ls_of_missing_paths",
       [](std::size_t i) {
         return one("run_bash", {{"command", "ls /nonexistent-" + n(i)}});
       },
       Ends::kFruitless, 5, nullptr},
      {"grep_finding_nothing",
       [](std::size_t i) {
         return one("grep", {{"pattern", "nothing-here-" + n(i) + "-zz"}, {"path", "long.txt"}});
       },
       Ends::kFruitless, 5, nullptr},
      {"grep_of_the_whole_tree_held_back_by_the_guard",
       [](std::size_t i) {
         return one("grep", {{"pattern", "nothing-here-" + n(i) + "-zz"}});
       },
       Ends::kFruitless, 5, nullptr},
      {"glob_finding_nothing",
       [](std::size_t i) {
         return one("glob", {{"pattern", "*.none" + n(i)}});
       },
       Ends::kFruitless, 5, nullptr},
      {"read_files_of_another_line",
       [](std::size_t i) {
         return one("read_files", {{"files", {{{"path", "long.txt"}, {"offset", i + 1}, {"limit", 1}}}}});
       },
       Ends::kBound, kBound, nullptr},
      {"list_dir_at_another_depth",
       [](std::size_t i) {
         return one("list_dir", {{"path", "."}, {"max_depth", i + 1}});
       },
       Ends::kBound, kBound, nullptr},
      {"echo_beside_a_refused_call",
       [](std::size_t i) {
         return std::vector<std::pair<std::string, json>>{{"run_bash", {{"command", "make deploy " + n(i)}}},
                                                          {"run_bash", {{"command", "echo " + n(i)}}}};
       },
       Ends::kFruitless, 5, nullptr},
      {"list_dir_beside_an_unknown_tool",
       [](std::size_t i) {
         return std::vector<std::pair<std::string, json>>{{"nope" + n(i), {{"x", i}}},
                                                          {"list_dir", {{"path", "."}, {"max_depth", i + 1}}}};
       },
       Ends::kFruitless, 5, nullptr},
      // Forms the issue does not give.
      {"commands_failing_silently",
       [](std::size_t i) {
         return one("run_bash", {{"command", "test -f gone-" + n(i)}});
       },
       Ends::kFruitless, 5, nullptr},
      {"reads_past_the_end",
       [](std::size_t i) {
         return one("read_file", {{"path", "long.txt"}, {"offset", 5000 + i}});
       },
       Ends::kFruitless, 5, nullptr},
      {"search_and_read_finding_nothing",
       [](std::size_t i) {
         return one("search_and_read", {{"pattern", "absent-" + n(i) + "-zz"}, {"path", "."}});
       },
       Ends::kFruitless, 5, nullptr},
      {"grep_beside_a_hook_blocked_write",
       [](std::size_t i) {
         return std::vector<std::pair<std::string, json>>{
             {"write_file", {{"path", "blocked-" + n(i)}, {"content", "x"}}},
             {"grep", {{"pattern", "line"}, {"head_limit", i + 1}}}};
       },
       Ends::kFruitless, 5, nullptr},
      {"writes_beside_a_refused_call",
       [](std::size_t i) {
         return std::vector<std::pair<std::string, json>>{{"run_bash", {{"command", "make deploy " + n(i)}}},
                                                          {"write_file", {{"path", "w-" + n(i)}, {"content", n(i)}}}};
       },
       Ends::kBound, kBound, nullptr},
      {"dispatches_that_fail", [](std::size_t) { return one("dispatch", kDispatch); }, Ends::kHelpers, kBound - 1,
       json{{"status", 400}, {"body", "{\"error\":{\"message\":\"bad request\"}}"}}},
      {"dispatches_that_stall", [](std::size_t) { return one("dispatch", kDispatch); }, Ends::kRepeated, 10,
       json{{"text", "late"}, {"stall_before_headers_ms", 600000}}},
      // Legitimate long tasks under the built-in bound.
      {"forty_writes",
       [](std::size_t i) {
         return one("write_file", {{"path", "f-" + n(i)}, {"content", n(i)}});
       },
       Ends::kNormally, 41, nullptr, true},
      {"a_read_then_thirty_nine_edits",
       [](std::size_t i) {
         if (i == 0) return one("read_file", {{"path", "long.txt"}});
         return one(
             "edit_file",
             {{"path", "long.txt"}, {"old_string", "line " + n(i) + "\n"}, {"new_string", "LINE " + n(i) + "\n"}});
       },
       Ends::kNormally, 41, nullptr, true},
      {"forty_commands_with_failures_between",
       [](std::size_t i) {
         return one("run_bash",
                    {{"command", i % 4 == 3 ? "ls /nope-" + n(i) : "echo step " + n(i) + " > s-" + n(i) + ".txt"}});
       },
       Ends::kNormally, 41, nullptr, true},
  };
  return all;
}

enum class FrontEnd { kPlain, kSse, kRepl };

struct Cell {
  const Shape* shape;
  FrontEnd front;
};

std::string cell_name(const Cell& c) {
  static const char* names[] = {"plain", "sse", "repl"};
  return std::string(c.shape->name) + "_" + names[static_cast<int>(c.front)];
}

void PrintTo(const Cell& c, std::ostream* os) { *os << cell_name(c); }

struct Place {
  testing::TempDir root{"pavix-bounds"};
  fs::path home = fs::canonical(root.path()) / "home";
  fs::path work = fs::canonical(root.path()) / "work";
  fake_model::FakeModelServer server;

  std::string prepare(const Shape& shape, std::size_t legit_answers) {
    fs::create_directories(home / ".pavix");
    fs::create_directories(work / ".pavix/agents/kid");
    if (auto started = server.start(); !started) return "the model server did not start: " + started.error();
    const std::string url = server.base_url() + "/v1/chat/completions";
    testing::write_file(
        home / ".pavix/config.toml",
        "default = \"fake\"\n\n[profiles.fake]\nprovider = \"openai_compat\"\nmodel = \"fake-model\"\napi_key = "
        "\"k\"\nbase_url = \"" +
            url +
            "\"\n\n[profiles.sub]\nprovider = \"openai_compat\"\nmodel = \"sub-model\"\napi_key = \"k\"\n"
            "base_url = \"" +
            url +
            "\"\n\n[discovery]\nalways_on = [\"read_file\", \"read_files\", \"run_bash\", \"grep\", \"glob\", "
            "\"list_dir\", \"search_and_read\", \"write_file\", \"edit_file\", \"dispatch\"]\n");
    testing::write_file(
        home / "settings.json",
        R"J({"permissions":{"deny":["Bash(make deploy*)"]},"hooks":{"PreToolUse":[{"matcher":"write_file","hooks":[{"type":"command","command":"case \"$(cat)\" in *blocked-*) echo not there >&2; exit 2;; esac"}]}]}})J");
    testing::write_file(work / ".pavix/agents/kid/AGENT.md",
                        "---\nname: kid\ndescription: Helps\nmodel: sub-model\n---\nYou help.\n");
    std::string lines;
    for (int i = 1; i <= 200; ++i) lines += "line " + std::to_string(i) + "\n";
    testing::write_file(work / "long.txt", lines);
    json script = json::array();
    if (!shape.sub_answer.is_null()) {
      json sub = shape.sub_answer;
      sub["model"] = "sub-model";
      sub["repeat"] = true;
      script.push_back(sub);
    }
    const std::size_t answers = legit_answers > 0 ? legit_answers : kScripted;
    for (std::size_t i = 0; i < answers; ++i) {
      json blocks = json::array();
      std::size_t k = 0;
      for (auto& [tool, input] : shape.calls(i)) {
        blocks.push_back({{"type", "tool_use"}, {"id", "c" + n(i) + "-" + n(k++)}, {"name", tool}, {"input", input}});
      }
      script.push_back({{"model", "fake-model"}, {"blocks", blocks}});
    }
    script.push_back({{"model", "fake-model"}, {"text", "the work is done"}, {"repeat", true}});
    if (auto set = server.set_script_json(script); !set) return "script: " + set.error();
    return {};
  }

  runs::RunPlace run_place(bool default_bound) const {
    runs::RunPlace p{home, work, {}, {}, std::chrono::seconds(90)};
    if (!default_bound) p.env.emplace_back("TEVRA_MAX_TURN_ANSWERS", std::to_string(kBound));
    p.env.emplace_back("TEVRA_MAX_BACKGROUND_AGENTS", std::to_string(kAtOnce));
    return p;
  }

  std::size_t main_requests() const {
    std::size_t count = 0;
    for (const auto& r : server.requests()) count += r["body"].value("model", "") == "fake-model" ? 1 : 0;
    return count;
  }

  // Requests of dispatched agents: one each where an agent's first request fails.
  std::size_t agent_requests() const { return server.requests().size() - main_requests(); }
};

runs::Ended go_through(const Place& place, const Shape& shape, FrontEnd front) {
  const auto p = place.run_place(shape.default_bound);
  switch (front) {
    case FrontEnd::kPlain: return runs::run_plain(p, {"-p", "go", "--no-self-check", "--yolo"});
    case FrontEnd::kSse: return runs::run_sse(p, {"-p", "go", "--no-self-check", "--yolo", "--sse"}, "deny");
    case FrontEnd::kRepl: return runs::run_repl(p, {"--no-self-check", "--yolo"}, "go\n");
  }
  return {};
}

class AnswerShapes : public ::testing::TestWithParam<Cell> {};

TEST_P(AnswerShapes, EndByThemselvesWithinTheBound) {
  const Cell& c = GetParam();
  const Shape& shape = *c.shape;
  Place place;
  ASSERT_EQ(place.prepare(shape, shape.ends == Ends::kNormally ? 40 : 0), "");
  const runs::Ended r = go_through(place, shape, c.front);
  ASSERT_TRUE(r.in_time) << "did not end" << runs::shown(r);
  const std::size_t requests = place.main_requests();
  // The count each shape took, for the record.
  std::cout << "[requests] " << cell_name(c) << " " << requests << " main, " << place.server.requests().size()
            << " in all\n";
  EXPECT_LE(requests, shape.most_requests) << runs::shown(r);
  const std::string both = r.out + r.err;
  if (shape.ends == Ends::kNormally) {
    EXPECT_EQ(r.code, 0) << "a long task is not cut" << runs::shown(r);
    EXPECT_EQ(requests, 41u) << runs::shown(r);
    EXPECT_NE(r.out.find("the work is done"), std::string::npos) << runs::shown(r);
    if (std::string_view(shape.name) == "a_read_then_thirty_nine_edits") {
      EXPECT_NE(testing::read_file(place.work / "long.txt").find("LINE 1\nLINE 2\n"), std::string::npos);
      EXPECT_NE(testing::read_file(place.work / "long.txt").find("LINE 39\nline 40\n"), std::string::npos);
    }
    return;
  }
  EXPECT_EQ(r.code, 1) << runs::shown(r);
  switch (shape.ends) {
    case Ends::kBound:
      EXPECT_EQ(requests, kBound) << runs::shown(r);
      EXPECT_NE(both.find(kBoundStop), std::string::npos) << runs::shown(r);
      EXPECT_NE(both.find(kBoundHowTo), std::string::npos) << runs::shown(r);
      break;
    case Ends::kFruitless: EXPECT_NE(both.find(kFruitlessStop), std::string::npos) << runs::shown(r); break;
    case Ends::kHelpers: {
      // Each failure is counted once the agent has ended, while the model goes on answering, so
      // how many answers come before the fifth is known depends on the two paces. What holds at
      // any pace: an agent starts only while fewer than the bound run at once, and one that has
      // ended and freed its place is counted at the next answer's end, so no more agents start
      // than the five whose failures end the turn and the ones still running beside them.
      EXPECT_LE(place.agent_requests(), kFailedInARow + kAtOnce) << runs::shown(r);
      // A slow machine may hold every place with agents not yet failed: the model's dispatches
      // are then refused, and five refusals in a row end the turn as going nowhere.
      const bool refused_at_the_bound = both.find(kFruitlessStop) != std::string::npos &&
                                        both.find("background agents are already running") != std::string::npos;
      EXPECT_TRUE(both.find(kHelpersStop) != std::string::npos || refused_at_the_bound) << runs::shown(r);
      break;
    }
    case Ends::kRepeated: EXPECT_NE(both.find(kRepeatStop), std::string::npos) << runs::shown(r); break;
    case Ends::kNormally: break;
  }
  if (c.front == FrontEnd::kSse) {
    ASSERT_TRUE(r.final_frame) << runs::shown(r);
    EXPECT_EQ(r.frames.back().first, "error") << runs::shown(r);
  }
  // Nothing refused ran.
  for (std::size_t i = 0; i < kScripted; ++i) EXPECT_FALSE(fs::exists(place.work / ("blocked-" + n(i))));
}

std::vector<Cell> cells() {
  std::vector<Cell> out;
  for (const auto& s : shapes()) {
    for (FrontEnd f : {FrontEnd::kPlain, FrontEnd::kSse, FrontEnd::kRepl}) out.push_back({&s, f});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Shapes, AnswerShapes, ::testing::ValuesIn(cells()),
                         [](const ::testing::TestParamInfo<Cell>& info) { return cell_name(info.param); });

// A model that ends each turn after dispatching one agent, whose agents fail at once: each end
// wakes it for a turn of its own, in which it dispatches again. The failures count across the
// wake turns, and the wake turn after a handful of them is not sent to the model.
TEST(WakeStorm, FailedAgentsAcrossWakeTurnsEndTheRun) {
  Place place;
  const Shape shape{"wakes", [](std::size_t) { return one("dispatch", kDispatch); }, Ends::kHelpers, 0,
                    json{{"status", 400}, {"body", "{\"error\":{\"message\":\"bad request\"}}"}}};
  ASSERT_EQ(place.prepare(shape, 1), "");
  // Dispatch, then end the turn: over and over.
  json script = json::array({json{{"model", "sub-model"},
                                  {"status", 400},
                                  {"repeat", true},
                                  {"body", "{\"error\":{\"message\":\"bad request\"}}"}}});
  for (std::size_t i = 0; i < kScripted; ++i) {
    script.push_back(
        {{"model", "fake-model"},
         {"blocks", {{{"type", "tool_use"}, {"id", "d" + n(i)}, {"name", "dispatch"}, {"input", kDispatch}}}}});
    script.push_back({{"model", "fake-model"}, {"text", "waiting for it"}});
  }
  ASSERT_TRUE(place.server.set_script_json(script).has_value());
  const runs::Ended r = runs::run_plain(place.run_place(true), {"-p", "go", "--no-self-check", "--yolo"});
  ASSERT_TRUE(r.in_time) << "did not end" << runs::shown(r);
  std::cout << "[wakes] " << place.main_requests() << " main requests, " << place.server.requests().size()
            << " in all\n";
  // Each turn asks twice (a dispatch, then text), and the wake after the fifth failure starts none.
  EXPECT_LE(place.main_requests(), 2 * kFailedInARow) << runs::shown(r);
  EXPECT_NE(r.err.find(kHelpersStop), std::string::npos) << runs::shown(r);
}

// ---- chains of wake turns ----------------------------------------------------------------------

// The bound the chains run under: small, and even, so that the wake turn after the third
// finishes finds it used up (each turn takes two answers) and ends before it asks the model.
constexpr std::size_t kChainBound = 6;
constexpr const char* kChainStop =
    "the model answered 6 times since the last prompt, in this turn and the turns finished background work "
    "started before it, the most one turn may take";

enum class Chain { kAgents, kShells };

struct ChainCell {
  Chain chain;
  FrontEnd front;
};

std::string chain_name(const ChainCell& c) {
  static const char* fronts[] = {"plain", "sse", "repl"};
  return std::string(c.chain == Chain::kAgents ? "agents" : "shells") + "_" + fronts[static_cast<int>(c.front)];
}

void PrintTo(const ChainCell& c, std::ostream* os) { *os << chain_name(c); }

// Each turn starts one piece of background work that ends at once (an agent whose model answers
// "ok, done", or `echo` in a background shell) and then ends with text; the work's end wakes the
// model for a turn that does the same again.
json chain_script(Chain chain, std::size_t pairs) {
  json script = json::array({json{{"model", "sub-model"}, {"text", "ok, done"}, {"repeat", true}}});
  for (std::size_t i = 0; i < pairs; ++i) {
    const json call = chain == Chain::kAgents
                          ? json{{"type", "tool_use"}, {"id", "d" + n(i)}, {"name", "dispatch"}, {"input", kDispatch}}
                          : json{{"type", "tool_use"},
                                 {"id", "b" + n(i)},
                                 {"name", "run_bash"},
                                 {"input", {{"command", "echo wake " + n(i)}, {"background", true}}}};
    script.push_back({{"model", "fake-model"}, {"blocks", json::array({call})}});
    script.push_back({{"model", "fake-model"}, {"text", "waiting for " + n(i)}});
  }
  script.push_back({{"model", "fake-model"}, {"text", "the work is done"}, {"repeat", true}});
  return script;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The line REPL with a user who stays: it is given `first`, and once the bound's message has come
// it is given `second`; its input closes once the message has come twice (or at the deadline).
runs::Ended repl_with_a_user_who_stays(const runs::RunPlace& place, const std::string& first,
                                       const std::string& second) {
  auto child = platform::Child::spawn(runs::spawn_options(place, {"--no-self-check", "--yolo"}));
  if (!child) return {};
  platform::SigpipeBlocked no_sigpipe;
  [[maybe_unused]] ssize_t w = ::write(child->stdin_fd(), first.data(), first.size());
  const auto deadline = std::chrono::steady_clock::now() + place.limit;
  runs::Ended r;
  bool second_sent = false;
  runs::pump(*child, deadline, r, [&](std::string& pending) {
    pending.clear();
    const std::size_t stops = count_of(r.out + r.err, kChainStop);
    if (stops >= 1 && !second_sent && child->stdin_fd() >= 0) {
      second_sent = true;
      w = ::write(child->stdin_fd(), second.data(), second.size());
    }
    if (stops >= 2 && child->stdin_fd() >= 0) child->close_stdin();
  });
  return runs::finish(*child, deadline, std::move(r));
}

class WakeChains : public ::testing::TestWithParam<ChainCell> {};

// However quickly its background work ends, a chain of wake turns ends at the bound the prompt
// before it set, with the bound's message, in every front end; no further wake turn starts
// before the user speaks, and a prompt of the user's starts the count anew.
TEST_P(WakeChains, EndAtThePromptsBoundOnAnswers) {
  const ChainCell& c = GetParam();
  Place place;
  const Shape none{"chain", [](std::size_t) { return one("x", {}); }, Ends::kBound, 0, nullptr};
  ASSERT_EQ(place.prepare(none, 1), "");
  ASSERT_TRUE(place.server.set_script_json(chain_script(c.chain, 4 * kChainBound)).has_value());
  runs::RunPlace p = place.run_place(true);
  p.env.emplace_back("TEVRA_MAX_TURN_ANSWERS", std::to_string(kChainBound));
  p.limit = std::chrono::seconds(60);
  runs::Ended r;
  switch (c.front) {
    case FrontEnd::kPlain: r = runs::run_plain(p, {"-p", "go", "--no-self-check", "--yolo"}); break;
    case FrontEnd::kSse: r = runs::run_sse(p, {"-p", "go", "--no-self-check", "--yolo", "--sse"}, "allow"); break;
    case FrontEnd::kRepl: r = repl_with_a_user_who_stays(p, "go\n", "again\n"); break;
  }
  std::cout << "[chain] " << chain_name(c) << " " << place.main_requests() << " main requests, "
            << place.server.requests().size() << " in all\n";
  ASSERT_TRUE(r.in_time) << "did not end" << runs::shown(r);
  const std::string both = r.out + r.err;
  if (c.chain == Chain::kShells && c.front == FrontEnd::kPlain) {
    // A plain run does not wait for its background shells: it ends with the prompt's turn, or
    // with the wake turns of the shells that ended before it did, within the bound.
    EXPECT_LE(place.main_requests(), kChainBound) << runs::shown(r);
    if (r.code != 0) {
      EXPECT_NE(both.find(kChainStop), std::string::npos) << runs::shown(r);
    }
    return;
  }
  if (c.front == FrontEnd::kRepl) {
    // The second prompt's chain ends at the bound again: the user's word started a fresh count.
    EXPECT_EQ(count_of(both, kChainStop), 2u) << runs::shown(r);
    EXPECT_EQ(place.main_requests(), 2 * kChainBound) << runs::shown(r);
    return;
  }
  EXPECT_EQ(r.code, 1) << runs::shown(r);
  EXPECT_NE(both.find(kChainStop), std::string::npos) << runs::shown(r);
  EXPECT_EQ(place.main_requests(), kChainBound) << runs::shown(r);
  if (c.front == FrontEnd::kSse) {
    ASSERT_TRUE(r.final_frame) << runs::shown(r);
    EXPECT_EQ(r.frames.back().first, "error") << runs::shown(r);
  }
}

std::vector<ChainCell> chain_cells() {
  std::vector<ChainCell> out;
  for (Chain chain : {Chain::kAgents, Chain::kShells}) {
    for (FrontEnd f : {FrontEnd::kPlain, FrontEnd::kSse, FrontEnd::kRepl}) out.push_back({chain, f});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Chains, WakeChains, ::testing::ValuesIn(chain_cells()),
                         [](const ::testing::TestParamInfo<ChainCell>& info) { return chain_name(info.param); });

// ---- a storm of stalling dispatches ------------------------------------------------------------

// The most resident memory a storm may leave pavix with. Under a sanitizer pavix's memory also
// holds the sanitizer's own shadow and quarantine (near 300 MB under AddressSanitizer).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kMostResidentKb = 600 * 1024;
#else
constexpr long kMostResidentKb = 200 * 1024;
#endif

struct Peak {
  long threads = 0;
  long descriptors = 0;
  long rss_kb = 0;
};

long status_field(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return 0;
}

long descriptors_of(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return 0;
  long count = 0;
  while (dirent* e = ::readdir(d)) count += e->d_name[0] != '.' ? 1 : 0;
  ::closedir(d);
  return count;
}

// A plain run of "go", with pavix's threads, descriptors and resident memory sampled through
// /proc while it runs; their peaks land in `peak`.
runs::Ended plain_run_sampled(const runs::RunPlace& p, Peak& peak) {
  auto child = platform::Child::spawn(runs::spawn_options(p, {"-p", "go", "--no-self-check", "--yolo"}));
  if (!child) return {};
  child->close_stdin();
  const pid_t pid = child->pid();
  std::atomic<bool> stop{false};
  std::thread sampler([&] {
    while (!stop.load()) {
      peak.threads = std::max(peak.threads, status_field(pid, "Threads"));
      peak.rss_kb = std::max(peak.rss_kb, status_field(pid, "VmRSS"));
      peak.descriptors = std::max(peak.descriptors, descriptors_of(pid));
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + p.limit;
  runs::Ended r;
  runs::pump(*child, deadline, r, nullptr);
  r = runs::finish(*child, deadline, std::move(r));
  stop = true;
  sampler.join();
  return r;
}

// A model that dispatches an agent in every answer whose agents never answer: at most the bound
// of agents run at once, the dispatches past it are refused naming the bound, the turn ends after
// a handful of those, and pavix's threads, descriptors and memory stay within a fixed size all
// along (sampled through /proc while it runs).
TEST(DispatchStorm, StallingAgentsKeepPavixBounded) {
  const Shape storm{"storm", [](std::size_t) { return one("dispatch", kDispatch); }, Ends::kFruitless, 12,
                    json{{"text", "late"}, {"stall_before_headers_ms", 600000}}};
  Place place;
  ASSERT_EQ(place.prepare(storm, 200), "");
  Peak peak;
  const runs::Ended r = plain_run_sampled(place.run_place(true), peak);
  std::cout << "[storm] " << place.main_requests() << " main requests, " << place.server.requests().size()
            << " in all; peak " << peak.threads << " threads, " << peak.descriptors << " descriptors, " << peak.rss_kb
            << " kB resident\n";
  ASSERT_TRUE(r.in_time) << "did not end" << runs::shown(r);
  EXPECT_EQ(r.code, 1) << runs::shown(r);
  // The dispatches past the bound were refused, naming it.
  std::size_t refused = 0;
  for (const auto& q : place.server.requests()) {
    const std::string body = q["body"].dump();
    refused += body.find("4 background agents are already running, the most that run at once") != std::string::npos;
  }
  EXPECT_GE(refused, 1u) << runs::shown(r);
  EXPECT_NE(r.err.find(kRepeatStop), std::string::npos) << runs::shown(r);
  EXPECT_LE(place.main_requests(), storm.most_requests) << runs::shown(r);
  EXPECT_LE(place.server.requests().size() - place.main_requests(), 4u) << "no more agents than the bound started";
  // Four stalled agents and the main one: a fixed set of threads and descriptors each, far from
  // the hundreds an unbounded storm reached.
  EXPECT_GT(peak.threads, 0);
  EXPECT_LE(peak.threads, 80) << "threads";
  EXPECT_LE(peak.descriptors, 120) << "descriptors";
  EXPECT_LE(peak.rss_kb, kMostResidentKb) << "resident memory";
}

// One turn of sixty answers, each dispatching a named agent that finishes at once, under a bound
// of `running` agents at once: the agents that ran, and pavix's peaks.
struct FinishedRun {
  runs::Ended ended;
  std::size_t agents = 0;
  Peak peak;
};

FinishedRun run_finished_agents(const char* running) {
  const Shape shape{"finished", [](std::size_t) { return one("dispatch", kDispatch); }, Ends::kNormally, 0,
                    json{{"text", "ok, done"}}};
  Place place;
  FinishedRun out;
  if (const std::string failed = place.prepare(shape, 60); !failed.empty()) {
    ADD_FAILURE() << failed;
    return out;
  }
  runs::RunPlace p = place.run_place(true);
  p.env.emplace_back("TEVRA_MAX_BACKGROUND_AGENTS", running);
  out.ended = plain_run_sampled(p, out.peak);
  out.agents = place.server.requests().size() - place.main_requests();
  std::cout << "[finished agents, " << running << " at once] " << out.agents << " agents; peak " << out.peak.threads
            << " threads, " << out.peak.descriptors << " descriptors\n";
  return out;
}

// Each agent lets go of its session log and its task log when it ends, so pavix's descriptors
// stay within a fixed size however many agents have come and gone (held until exit, they grew by
// two or more an agent).
TEST(FinishedAgents, LetGoOfTheirLogsWhenTheyEnd) {
  const FinishedRun r = run_finished_agents("64");
  ASSERT_TRUE(r.ended.in_time) << "did not end" << runs::shown(r.ended);
  EXPECT_EQ(r.agents, 60u) << runs::shown(r.ended);
  EXPECT_GT(r.peak.descriptors, 0);
  EXPECT_LE(r.peak.descriptors, 80) << "descriptors";
}

// Under a bound of four, an agent that has ended keeps its place until its wake reaches the main
// agent, which is busy with its turn, so the dispatches past the bound are refused and pavix's
// threads stay few (each waiting wake held a thread of its own, without end).
TEST(FinishedAgents, WaitingWakesHoldTheirPlaces) {
  const FinishedRun r = run_finished_agents("4");
  ASSERT_TRUE(r.ended.in_time) << "did not end" << runs::shown(r.ended);
  EXPECT_GT(r.agents, 0u) << runs::shown(r.ended);
  EXPECT_GT(r.peak.threads, 0);
  EXPECT_LE(r.peak.threads, 30) << "threads";
}

}  // namespace
}  // namespace tevra::cli::turn_bounds
