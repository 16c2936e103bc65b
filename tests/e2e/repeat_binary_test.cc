// A model that repeats a call that goes nowhere is stopped, whatever stopped the call: refused by
// a rule, by the user or the host, blocked by a hook, failed, unknown or unreadable. Every such
// loop ends after a handful of requests, through every front end, and a supervised worker that
// keeps calling a refused bg_done ends too.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/front_end_runs.h"
#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/e2e/pty_app.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli::repeats {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Requests a repeating model may send before the turn ends: the first call, two repeats that the
// stall check lets through or refuses, and one that ignores the stall notice (the turn ends after
// its results). One more for slack.
constexpr std::size_t kMostRequests = 5;
constexpr const char* kStopped = "repeated tool calls that were refused, failed or stalled";

struct Repeat {
  const char* name;
  json call;           // the one call every answer makes
  json settings;       // the user's settings.json
  bool asks = false;   // the call asks a question (the --sse host and the user refuse it)
  std::string result;  // how the model is told of the first refusal or failure
};

const std::vector<Repeat>& repeats() {
  const auto call = [](json input, const char* name = "run_bash") {
    return json{{"type", "tool_use"}, {"id", "r1"}, {"name", name}, {"input", std::move(input)}};
  };
  static const std::vector<Repeat> all = {
      {"refused_by_a_rule", call({{"command", "make deploy"}}),
       json::parse(R"J({"permissions":{"deny":["Bash(make deploy)"]}})J"), false, "denied by rule: Bash(make deploy)"},
      {"failed", call({{"path", "missing.txt"}}, "read_file"), json::object(), false, "read_file"},
      {"blocked_by_a_hook", call({{"path", "a.txt"}}, "read_file"),
       json::parse(
           R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"echo not this file >&2; exit 2"}]}]}})"),
       false, "blocked by hook: not this file"},
      {"unknown_tool", call({{"x", 1}}, "no_such_tool"), json::object(), false, "unknown tool `no_such_tool`"},
      {"unreadable_input",
       json{{"type", "tool_use"}, {"id", "r1"}, {"name", "read_file"}, {"input_json", "{\"path\": [1,"}},
       json::object(), false, "invalid tool arguments"},
      {"refused_by_the_host", call({{"command", "make deploy"}}), json::object(), true, "denied by user"},
  };
  return all;
}

struct Place {
  testing::TempDir root{"pavix-repeat"};
  fs::path home = fs::canonical(root.path()) / "home";
  fs::path work = fs::canonical(root.path()) / "work";
  fake_model::FakeModelServer server;

  std::string prepare(const Repeat& r) {
    fs::create_directories(home / ".pavix");
    fs::create_directories(work);
    if (auto started = server.start(); !started) return "the model server did not start: " + started.error();
    const json script = json::array({{{"blocks", json::array({r.call})}, {"repeat", true}}});
    if (auto set = server.set_script_json(script); !set) return "script: " + set.error();
    testing::write_file(home / ".pavix/config.toml",
                        "default = \"fake\"\n\n[profiles.fake]\nprovider = \"openai_compat\"\nmodel = "
                        "\"fake-model\"\napi_key = \"k\"\nbase_url = \"" +
                            server.base_url() +
                            "/v1/chat/completions\"\n\n[discovery]\nalways_on = [\"read_file\", \"run_bash\"]\n");
    testing::write_file(home / "settings.json", r.settings.dump());
    testing::write_file(work / "a.txt", "hello\n");
    return {};
  }
  runs::RunPlace run_place() const { return runs::RunPlace{home, work, {}, {}, std::chrono::seconds(60)}; }

  // Offers `tools` from the first request on, in place of prepare's two.
  void offer(const std::string& tools) {
    std::string config = testing::read_file(home / ".pavix/config.toml");
    const std::string two = R"(always_on = ["read_file", "run_bash"])";
    config.replace(config.find(two), two.size(), "always_on = [" + tools + "]");
    testing::write_file(home / ".pavix/config.toml", config);
  }
};

enum class FrontEnd { kPlain, kSse, kRepl };

struct Cell {
  const Repeat* repeat;
  FrontEnd front;
};

// The prompt "go" through one front end: a plain run, an --sse run whose host refuses every
// question, or the line REPL on a pipe.
runs::Ended go_through(const Place& place, FrontEnd front) {
  switch (front) {
    case FrontEnd::kPlain: return runs::run_plain(place.run_place(), {"-p", "go", "--no-self-check"});
    case FrontEnd::kSse: return runs::run_sse(place.run_place(), {"-p", "go", "--no-self-check", "--sse"}, "deny");
    case FrontEnd::kRepl: return runs::run_repl(place.run_place(), {"--no-self-check"}, "go\n");
  }
  return {};
}

void PrintTo(const Cell& c, std::ostream* os);

std::string cell_name(const Cell& c) {
  static const char* names[] = {"plain", "sse", "repl"};
  return std::string(c.repeat->name) + "_" + names[static_cast<int>(c.front)];
}

void PrintTo(const Cell& c, std::ostream* os) { *os << cell_name(c); }

class RepeatedCalls : public ::testing::TestWithParam<Cell> {};

TEST_P(RepeatedCalls, EndAfterAFewRequests) {
  const Cell& c = GetParam();
  Place place;
  ASSERT_EQ(place.prepare(*c.repeat), "");
  const runs::Ended r = go_through(place, c.front);
  ASSERT_TRUE(r.in_time) << "did not end" << runs::shown(r);
  const auto requests = place.server.requests();
  EXPECT_GE(requests.size(), 1u);
  EXPECT_LE(requests.size(), kMostRequests) << runs::shown(r);
  // The call went nowhere the way this case means (the later requests carry its result).
  bool told = false;
  for (const auto& q : requests)
    told = told || q["body"]["messages"].dump().find(c.repeat->result) != std::string::npos;
  const bool interrupted = c.repeat->asks && c.front != FrontEnd::kSse;
  EXPECT_TRUE(told || interrupted) << "no result holds \"" << c.repeat->result << "\"" << runs::shown(r);
  if (c.repeat->asks && c.front == FrontEnd::kSse) {
    std::size_t asked = 0;
    for (const auto& [name, data] : r.frames) asked += name == "permission_ask" ? 1 : 0;
    EXPECT_EQ(asked, 2u) << "the host is asked twice, not for the stalled repeats";
  }
  // A question nobody can answer ends a plain or REPL turn at once; every other repeat ends
  // with the guard's error, which each front end shows.
  if (!interrupted) {
    EXPECT_NE((r.out + r.err).find(kStopped), std::string::npos) << runs::shown(r);
  }
  switch (c.front) {
    case FrontEnd::kPlain: EXPECT_EQ(r.code, 1) << runs::shown(r); break;
    case FrontEnd::kSse:
      EXPECT_EQ(r.code, 1) << runs::shown(r);
      ASSERT_TRUE(r.final_frame) << runs::shown(r);
      EXPECT_EQ(r.frames.back().first, "error");
      break;
    // The line REPL on a pipe exits 1 when a prompt failed, as a headless run does.
    case FrontEnd::kRepl: EXPECT_EQ(r.code, 1) << runs::shown(r); break;
  }
}

// Every item of a table through every front end, as the cells of a parameterised test.
template <class C, class Items>
std::vector<C> through_every_front_end(const Items& items) {
  std::vector<C> out;
  for (const auto& item : items) {
    for (FrontEnd f : {FrontEnd::kPlain, FrontEnd::kSse, FrontEnd::kRepl}) out.push_back({&item, f});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, RepeatedCalls, ::testing::ValuesIn(through_every_front_end<Cell>(repeats())),
                         [](const ::testing::TestParamInfo<Cell>& info) { return cell_name(info.param); });

// A model that varies each refused call a little (touch x0.txt, touch x1.txt, ...) is never
// repeating itself, yet every answer goes nowhere: the turn ends after a handful of them, with an
// error naming the tool and why, whatever refused the calls. Ordinary work whose calls fail now
// and then is left alone.
constexpr std::size_t kFruitless = 5;
constexpr const char* kFruitlessStop = "tool calls went nowhere in 5 answers in a row";

// `n` answers, each calling `name` with the input `input(i)`.
json varying(std::size_t n, const char* name, const std::function<json(std::size_t)>& input) {
  json out = json::array();
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(
        {{"blocks", {{{"type", "tool_use"}, {"id", "v" + std::to_string(i)}, {"name", name}, {"input", input(i)}}}}});
  }
  return out;
}

// The one call `Place::prepare` scripts, replaced by each test's own script.
const json kPlaceholder = {{"type", "text"}, {"text", "replaced"}};

json touches(std::size_t n) {
  return varying(n, "run_bash", [](std::size_t i) {
    return json{{"command", "touch x" + std::to_string(i) + ".txt"}};
  });
}

// The issue's own loop: a deny rule (plain -p) or a host that says no (--sse) refuses each touch.
TEST(VaryingRefusals, EndAfterAHandfulOfAnswersInHeadlessRuns) {
  for (const bool sse : {false, true}) {
    SCOPED_TRACE(sse ? "--sse, the host denies" : "plain, a deny rule");
    Place place;
    const json deny = json::parse(R"J({"permissions":{"deny":["Bash(touch*)"]}})J");
    Repeat r{"touches", kPlaceholder, sse ? json::object() : deny, sse, "denied by user"};
    ASSERT_EQ(place.prepare(r), "");
    ASSERT_TRUE(place.server.set_script_json(touches(12)).has_value());
    const runs::Ended e = sse ? runs::run_sse(place.run_place(), {"-p", "go", "--no-self-check", "--sse"}, "deny")
                              : runs::run_plain(place.run_place(), {"-p", "go", "--no-self-check"});
    ASSERT_TRUE(e.in_time) << "did not end" << runs::shown(e);
    EXPECT_EQ(e.code, 1) << runs::shown(e);
    EXPECT_EQ(place.server.requests().size(), kFruitless) << runs::shown(e);
    EXPECT_NE((e.out + e.err).find(kFruitlessStop), std::string::npos) << runs::shown(e);
    // A deny rule's refusal names the rule; the host's is the user's.
    const std::string last = sse ? "(last: run_bash: permission_denied: denied by user)"
                                 : "(last: run_bash: permission_denied: denied by rule: Bash(touch*))";
    EXPECT_NE((e.out + e.err).find(last), std::string::npos) << runs::shown(e);
    if (sse) {
      std::size_t asked = 0;
      for (const auto& [name, data] : e.frames) asked += name == "permission_ask" ? 1 : 0;
      EXPECT_EQ(asked, kFruitless) << "the host is asked once per answer, and no more";
      ASSERT_TRUE(e.final_frame);
      EXPECT_EQ(e.frames.back().first, "error");
    }
    for (std::size_t i = 0; i < kFruitless; ++i)
      EXPECT_FALSE(fs::exists(place.work / ("x" + std::to_string(i) + ".txt")));
  }
}

// Other refusals, varied the same way, one prompt each in one REPL: a hook that blocks every
// glob, tools that do not exist, reads of files that are not there. Then ordinary work: four
// failed reads, one that finds its file, four more failed, and an answer: it ends as it should.
TEST(VaryingRefusals, EndWhateverRefusedThemAndLeaveOrdinaryWorkAlone) {
  Place place;
  const json hook = json::parse(
      R"({"hooks":{"PreToolUse":[{"matcher":"glob","hooks":[{"type":"command","command":"echo no globbing >&2; exit 2"}]}]}})");
  ASSERT_EQ(place.prepare(Repeat{"kinds", kPlaceholder, hook, false, ""}), "");
  {
    std::string config = testing::read_file(place.home / ".pavix/config.toml");
    const std::string tools = R"(always_on = ["read_file", "run_bash"])";
    ASSERT_NE(config.find(tools), std::string::npos);
    config.replace(config.find(tools), tools.size(), R"(always_on = ["read_file", "run_bash", "glob"])");
    testing::write_file(place.home / ".pavix/config.toml", config);
  }
  auto missing = [](const std::string& prefix) {
    return [prefix](std::size_t i) { return json{{"path", prefix + std::to_string(i) + ".txt"}}; };
  };
  json script = json::array();
  for (const json& group : {varying(kFruitless, "glob",
                                    [](std::size_t i) {
                                      return json{{"pattern", "*." + std::to_string(i)}};
                                    }),
                            varying(kFruitless, "nope",
                                    [](std::size_t i) {
                                      return json{{"n", i}};
                                    }),
                            varying(kFruitless, "read_file", missing("gone")), varying(4, "read_file", missing("work")),
                            varying(1, "read_file",
                                    [](std::size_t) {
                                      return json{{"path", "a.txt"}};
                                    }),
                            varying(4, "read_file", missing("later")), json::array({{{"text", "the work is done"}}})}) {
    for (const json& a : group) script.push_back(a);
  }
  // Each unknown tool is a different name: nope0, nope1, ...
  for (std::size_t i = 0; i < kFruitless; ++i) {
    script[kFruitless + i]["blocks"][0]["name"] = "nope" + std::to_string(i);
  }
  ASSERT_TRUE(place.server.set_script_json(script).has_value());
  const runs::Ended e = runs::run_repl(place.run_place(), {"--no-self-check"}, "hook\nunknown\nfailing\nwork\n");
  ASSERT_TRUE(e.in_time) << "did not end" << runs::shown(e);
  EXPECT_EQ(e.code, 1) << runs::shown(e);
  for (const char* last : {"(last: glob: hook_blocked: blocked by hook: no globbing)",
                           "(last: nope4: unknown_tool: ", "(last: read_file: "}) {
    EXPECT_NE(e.err.find(last), std::string::npos) << last << runs::shown(e);
  }
  std::size_t stops = 0;
  for (std::size_t at = 0; (at = e.err.find(kFruitlessStop, at)) != std::string::npos; ++at) ++stops;
  EXPECT_EQ(stops, 3u) << runs::shown(e);
  EXPECT_NE(e.out.find("the work is done"), std::string::npos) << "ordinary work is not stopped" << runs::shown(e);
  EXPECT_NE(e.err.find("[done: EndTurn]"), std::string::npos) << runs::shown(e);
  EXPECT_EQ(place.server.requests().size(), script.size()) << runs::shown(e);
}

// ---- answers that make no progress -------------------------------------------------------------

// An answer makes progress only through a call that did something new. Each shape below makes
// none, varied from answer to answer and mostly beside the same harmless `list_dir .` every
// time, which ran and reset the count before (and beside a refused call is no progress even the
// first time, as a call that only reads): the turn ends after five such answers in a row,
// through every front end, within a handful of requests. Everyday work, one new file read or
// written per answer beside the same `list_dir .`, is never cut.
constexpr std::size_t kScripted = 10;  // varied answers, then a closing text

struct Shape {
  const char* name;
  json settings;
  std::function<json(std::size_t)> call;  // the varied call of answer i: name and input
  bool beside_list_dir;
  std::size_t requests;  // until the run ends: kScripted + 1 for work that is never cut
  std::string last;      // what the guard's error names last; empty for work that is never cut
};

const std::vector<Shape>& shapes() {
  const auto named = [](const char* name, json input) { return json{{"name", name}, {"input", std::move(input)}}; };
  static const std::vector<Shape> all = {
      {"refused", json::parse(R"J({"permissions":{"deny":["Bash(touch*)"]}})J"),
       [=](std::size_t i) {
         return named("run_bash", {{"command", "touch g-" + std::to_string(i) + ".txt"}});
       },
       true, 5, "(last: run_bash: permission_denied: denied by rule: Bash(touch*))"},
      {"blocked_by_a_hook",
       json::parse(
           R"({"hooks":{"PreToolUse":[{"matcher":"glob","hooks":[{"type":"command","command":"echo no globbing >&2; exit 2"}]}]}})"),
       [=](std::size_t i) {
         return named("glob", {{"pattern", "*." + std::to_string(i)}});
       },
       true, 5, "(last: glob: hook_blocked: blocked by hook: no globbing)"},
      {"unknown_tool", json::object(),
       [=](std::size_t i) {
         return named(("nope" + std::to_string(i)).c_str(), {{"n", i}});
       },
       true, 5, "(last: nope4: unknown_tool: unknown tool `nope4`"},
      {"failed_inside_the_result", json::object(),
       [=](std::size_t i) {
         return named("read_files", {{"files", {{{"path", "missing-" + std::to_string(i) + ".txt"}}}}});
       },
       false, 5, "(last: read_files: everything it was asked failed)"},
      {"failed_inside_the_result_beside_list_dir", json::object(),
       [=](std::size_t i) {
         return named("read_files", {{"files", {{{"path", "missing-" + std::to_string(i) + ".txt"}}}}});
       },
       true, 6, "(last: read_files: everything it was asked failed)"},
      {"identical_repeats", json::object(),
       [=](std::size_t) {
         return named("glob", {{"pattern", "*.txt"}});
       },
       true, 6, "(last: list_dir: the same call again, with the same result)"},
      {"reading_one_file_after_another", json::object(),
       [=](std::size_t i) {
         return named("read_file", {{"path", "f-" + std::to_string(i) + ".txt"}});
       },
       true, kScripted + 1, ""},
      {"writing_one_file_after_another", json::parse(R"J({"permissions":{"allow":["Write(**)"]}})J"),
       [=](std::size_t i) {
         return named("write_file", {{"path", "w-" + std::to_string(i) + ".txt"}, {"content", std::to_string(i)}});
       },
       true, kScripted + 1, ""},
  };
  return all;
}

struct ShapeCell {
  const Shape* shape;
  FrontEnd front;
};

void PrintTo(const ShapeCell& c, std::ostream* os) {
  static const char* names[] = {"plain", "sse", "repl"};
  *os << c.shape->name << "_" << names[static_cast<int>(c.front)];
}

class AnswersWithoutProgress : public ::testing::TestWithParam<ShapeCell> {};

TEST_P(AnswersWithoutProgress, EndTheTurnAfterFiveInARow) {
  const ShapeCell& c = GetParam();
  const Shape& shape = *c.shape;
  Place place;
  ASSERT_EQ(place.prepare(Repeat{shape.name, kPlaceholder, shape.settings, false, ""}), "");
  place.offer(R"("read_file", "read_files", "run_bash", "list_dir", "glob", "write_file")");
  json script = json::array();
  for (std::size_t i = 0; i < kScripted; ++i) {
    json call = shape.call(i);
    json blocks = json::array(
        {{{"type", "tool_use"}, {"id", "c" + std::to_string(i)}, {"name", call["name"]}, {"input", call["input"]}}});
    if (shape.beside_list_dir) {
      blocks.push_back(
          {{"type", "tool_use"}, {"id", "l" + std::to_string(i)}, {"name", "list_dir"}, {"input", {{"path", "."}}}});
    }
    script.push_back({{"blocks", blocks}});
    testing::write_file(place.work / ("f-" + std::to_string(i) + ".txt"), "file " + std::to_string(i) + "\n");
  }
  script.push_back({{"text", "the work is done"}});
  ASSERT_TRUE(place.server.set_script_json(script).has_value());
  const runs::Ended r = go_through(place, c.front);
  ASSERT_TRUE(r.in_time) << "did not end" << runs::shown(r);
  EXPECT_EQ(place.server.requests().size(), shape.requests) << runs::shown(r);
  if (shape.last.empty()) {
    EXPECT_EQ(r.code, 0) << "everyday work is not cut" << runs::shown(r);
    EXPECT_NE(r.out.find("the work is done"), std::string::npos) << runs::shown(r);
    return;
  }
  EXPECT_EQ(r.code, 1) << runs::shown(r);
  const std::string both = r.out + r.err;
  EXPECT_NE(both.find(kFruitlessStop), std::string::npos) << runs::shown(r);
  EXPECT_NE(both.find(shape.last), std::string::npos) << shape.last << runs::shown(r);
  if (c.front == FrontEnd::kSse) {
    ASSERT_TRUE(r.final_frame) << runs::shown(r);
    EXPECT_EQ(r.frames.back().first, "error");
  }
  for (std::size_t i = 0; i < kScripted; ++i)
    EXPECT_FALSE(fs::exists(place.work / ("g-" + std::to_string(i) + ".txt")));
}

INSTANTIATE_TEST_SUITE_P(Shapes, AnswersWithoutProgress,
                         ::testing::ValuesIn(through_every_front_end<ShapeCell>(shapes())),
                         [](const ::testing::TestParamInfo<ShapeCell>& info) {
                           std::ostringstream name;
                           PrintTo(info.param, &name);
                           return name.str();
                         });

// A supervised worker whose bg_done a plain run refuses (nobody can grant it) and which calls it
// again and again: its turn ends after a few requests, the main agent hears of its end, and the
// run ends.
TEST(RepeatedCallsOfAWorker, ARefusedBgDoneEndsTheWorker) {
  Place place;
  Repeat worker = repeats().front();  // its script and settings are replaced below
  ASSERT_EQ(place.prepare(worker), "");
  testing::write_file(place.work / ".pavix/agents/kid/AGENT.md",
                      "---\nname: kid\ndescription: Helps\nmodel: sub-model\n---\nYou help.\n");
  testing::write_file(place.home / ".pavix/config.toml",
                      testing::read_file(place.home / ".pavix/config.toml") +
                          "\n[profiles.sub]\nprovider = \"openai_compat\"\nmodel = \"sub-model\"\napi_key = \"k\"\n"
                          "base_url = \"" +
                          place.server.base_url() + "/v1/chat/completions\"\n");
  testing::write_file(place.home / "settings.json", R"({"permissions":{"allow":["dispatch"]}})");
  const json bg_done = {
      {"type", "tool_use"}, {"id", "w1"}, {"name", "bg_done"}, {"input", {{"summary", "finished the work"}}}};
  const json dispatch = {{"type", "tool_use"},
                         {"id", "d1"},
                         {"name", "dispatch"},
                         {"input", {{"prompt", "WORK please"}, {"label", "w"}, {"agent", "kid"}}}};
  ASSERT_TRUE(place.server
                  .set_script_json(json::array({{{"model", "sub-model"}, {"blocks", {bg_done}}, {"repeat", true}},
                                                {{"match", "go"}, {"blocks", {dispatch}}},
                                                {{"text", "main done"}, {"repeat", true}}}))
                  .has_value());
  const runs::Ended r = runs::run_plain(place.run_place(), {"-p", "go", "--no-self-check"});
  ASSERT_TRUE(r.in_time) << "did not end" << runs::shown(r);
  std::size_t worker_requests = 0;
  for (const auto& request : place.server.requests()) {
    worker_requests += request["body"].value("model", "") == "sub-model" ? 1 : 0;
  }
  EXPECT_GE(worker_requests, 1u);
  EXPECT_LE(worker_requests, kMostRequests) << runs::shown(r);
  EXPECT_EQ(r.code, 1) << "a refused request of a background agent fails the run" << runs::shown(r);
}

// The full-screen UI: a user who refuses the same call twice is not asked a third time, and the
// turn ends with the guard's error; a call that fails again and again ends the same way.
class RepeatedCallsTui : public testing::PtyApp {};

TEST_F(RepeatedCallsTui, RefusedAndFailedRepeatsEnd) {
  write_config("[discovery]\nalways_on = [\"read_file\", \"run_bash\"]\n");
  testing::write_file(work_ / "a.txt", "hello\n");
  for (const bool refuse : {true, false}) {
    SCOPED_TRACE(refuse ? "refused by the user" : "failed");
    const json call =
        refuse ? json{{"type", "tool_use"}, {"id", "r1"}, {"name", "run_bash"}, {"input", {{"command", "make deploy"}}}}
               : json{{"type", "tool_use"}, {"id", "r1"}, {"name", "read_file"}, {"input", {{"path", "missing.txt"}}}};
    script(json::array({{{"blocks", {call}}, {"repeat", true}}}));
    auto t = started();
    ASSERT_FALSE(HasFailure());
    const std::size_t before = requests().size();
    type(*t, "go");
    type(*t, "\r");
    if (refuse) {
      for (int asked = 0; asked < 2; ++asked) {
        ASSERT_TRUE(t->wait_for("拒绝 Esc", kWait)) << "question " << asked << "\n" << t->screen_text();
        wait_box_ready(*t);
        type(*t, "\x1b");
        ASSERT_TRUE(t->wait_until([&] { return !screen_has(*t, "拒绝 Esc"); }, kWait)) << t->screen_text();
      }
    }
    ASSERT_TRUE(t->wait_for(kStopped, 60s)) << t->screen_text();
    EXPECT_FALSE(screen_has(*t, "拒绝 Esc")) << "no third question\n" << t->screen_text();
    EXPECT_LE(requests().size() - before, kMostRequests);
    ASSERT_TRUE(wait_idle(*t)) << t->screen_text();
    quit(*t);
  }
}

// The full-screen UI: reads of one missing file after another end the turn after a handful, and
// the screen says why.
TEST_F(RepeatedCallsTui, VaryingFailuresEnd) {
  write_config("[discovery]\nalways_on = [\"read_file\", \"run_bash\"]\n");
  script(varying(kFruitless + 3, "read_file", [](std::size_t i) {
    return json{{"path", "gone" + std::to_string(i) + ".txt"}};
  }));
  auto t = started();
  ASSERT_FALSE(HasFailure());
  type(*t, "go");
  type(*t, "\r");
  ASSERT_TRUE(t->wait_for(kFruitlessStop, 60s)) << t->screen_text();
  ASSERT_TRUE(wait_idle(*t)) << t->screen_text();
  EXPECT_EQ(requests().size(), kFruitless);
  quit(*t);
}

}  // namespace
}  // namespace tevra::cli::repeats
