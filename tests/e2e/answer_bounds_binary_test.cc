// One answer's bounds through the real executable: an answer that never ends (its text, its
// thinking or a tool call's input, on both protocols) is cut at the bytes its output limit allows,
// a trickle at the answer's deadline, each with a message that names the bound and how to change
// it, and each sent again as any cut answer is, then the run fails naming it. Answers whose stop
// reason says calls follow but that hold none are no progress: the model is told why, and the
// fifth in a row ends the turn. Memory and time figures are bench/answer_bounds.py's.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/front_end_runs.h"
#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli::answer_bounds {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kCutNotice = "[warning:stream_cut_retry] The answer was cut off before its end";
constexpr const char* kSizeCut =
    "provider error: transport: answer cut at its size bound: its text, thinking and tool input passed 1054976 "
    "bytes, 64 for each of the 100 tokens the request allowed and 1 MiB besides (the bound follows the output limit, "
    "`max_tokens` of the model's profile in config.toml)";
constexpr const char* kTimeCut =
    "answer cut at its time bound: it had not ended 1 second after the service accepted the request, the time set "
    "for one answer (change it with `answer_seconds` under `[turn]` in config.toml, or the TEVRA_ANSWER_SECONDS "
    "environment variable)";
constexpr const char* kNoCallStop =
    "tool calls went nowhere in 5 answers in a row: every call was refused, blocked, failed or unknown, or repeated "
    "an earlier call with the same result, or the answer held no call though it said calls follow (last: an answer "
    "held no tool call though its stop reason said calls follow); the turn was stopped";
// What the model reads after such an answer.
constexpr const char* kNoCallNote = "but it held no tool call: nothing ran, and the task did not move";

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct Place {
  testing::TempDir root{"pavix-answer-bounds"};
  fs::path home = fs::canonical(root.path()) / "home";
  fs::path work = fs::canonical(root.path()) / "work";
  fake_model::FakeModelServer server;

  // The profile speaks `provider` ("anthropic" or "openai_compat") to the scripted service and
  // asks for at most 100 tokens an answer; `turn` is the [turn] table's body.
  std::string prepare(const std::string& provider, const json& script, const std::string& turn = "") {
    fs::create_directories(home / ".pavix");
    fs::create_directories(work);
    if (auto started = server.start(); !started) return "the model server did not start: " + started.error();
    if (auto set = server.set_script_json(script); !set) return "script: " + set.error();
    const std::string url = provider == "anthropic" ? server.base_url() : server.base_url() + "/v1/chat/completions";
    testing::write_file(home / ".pavix/config.toml",
                        "default = \"fake\"\n\n[profiles.fake]\nprovider = \"" + provider +
                            "\"\nmodel = \"fake-model\"\napi_key = \"k\"\nmax_tokens = 100\nbase_url = \"" + url +
                            "\"\n\n[discovery]\nalways_on = [\"read_file\", \"write_file\"]\n" +
                            (turn.empty() ? "" : "\n[turn]\n" + turn));
    return {};
  }
  runs::RunPlace run_place(std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) const {
    return runs::RunPlace{home, work, std::move(env), {}, std::chrono::seconds(90)};
  }
};

json block(const std::string& type, const std::string& text) {
  if (type == "tool_use") {
    return {{"type", "tool_use"}, {"id", "t1"}, {"name", "read_file"}, {"input_json", text}, {"pieces", 1}};
  }
  if (type == "thinking") return {{"type", "thinking"}, {"thinking", text}, {"signature", ""}};
  return {{"type", "text"}, {"text", text}};
}

// Text, thinking or a tool call's input that never ends, on both protocols: each try is cut at
// the bytes the output limit allows, three tries in all, and the run fails naming the bound.
TEST(AnswerBounds, EndlessAnswersEndAtTheirSize) {
  struct Case {
    const char* provider;
    const char* block;
  };
  const std::vector<Case> cases = {{"anthropic", "text"},         {"anthropic", "thinking"},
                                   {"anthropic", "tool_use"},     {"openai_compat", "text"},
                                   {"openai_compat", "thinking"}, {"openai_compat", "tool_use"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.block);
    Place place;
    const std::string piece(500, 'w');
    ASSERT_EQ(place.prepare(c.provider,
                            json::array({{{"blocks", {block(c.block, piece)}}, {"endless", true}, {"repeat", true}}})),
              "");
    const runs::Ended r = runs::run_plain(place.run_place(), {"-p", "go", "--no-self-check"});
    ASSERT_TRUE(r.in_time) << "did not end" << runs::shown(r);
    EXPECT_EQ(r.code, 1) << runs::shown(r);
    EXPECT_NE(r.err.find(kSizeCut), std::string::npos) << runs::shown(r);
    // Sent again twice, as any cut answer: what was shown of it is named as cut (a tool call's
    // input is never shown).
    EXPECT_EQ(count(r.err, "; retrying in "), 2u) << runs::shown(r);
    EXPECT_EQ(count(r.err, kCutNotice), std::string(c.block) == "tool_use" ? 0u : 2u) << runs::shown(r);
    EXPECT_EQ(place.server.requests().size(), 3u);
  }
}

// A trickle (text a few bytes at a time, or every event a few bytes at a time) never passes the
// idle window: the answer's deadline ends each try, set in the environment or in config.toml.
TEST(AnswerBounds, TricklesEndAtTheirDeadline) {
  struct Case {
    const char* what;
    const char* provider;
    json answer;
    std::string turn;  // config.toml's [turn]
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    bool sse;
  };
  const std::vector<Case> cases = {
      {"five bytes of text at a time, plain",
       "anthropic",
       {{"text", "five!"}, {"endless", true}, {"stall_between_events_ms", 200}},
       "",
       {{"TEVRA_ANSWER_SECONDS", "1"}},
       false},
      {"every event twenty bytes at a time, --sse",
       "openai_compat",
       {{"blocks", {{{"type", "text"}, {"text", std::string(200, 's')}, {"pieces", 100}}}},
        {"trickle_bytes", 20},
        {"stall_between_events_ms", 20}},
       "answer_seconds = 1\n",
       {},
       true},
      {"thinking a little at a time, the environment over config.toml",
       "openai_compat",
       {{"blocks", {block("thinking", "hmm")}}, {"endless", true}, {"stall_between_events_ms", 100}},
       "answer_seconds = 3600\n",
       {{"TEVRA_ANSWER_SECONDS", "1"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Place place;
    json answer = c.answer;
    answer["repeat"] = true;
    ASSERT_EQ(place.prepare(c.provider, json::array({answer}), c.turn), "");
    const std::vector<std::string> args = c.sse ? std::vector<std::string>{"-p", "go", "--no-self-check", "--sse"}
                                                : std::vector<std::string>{"-p", "go", "--no-self-check"};
    const runs::Ended r = c.sse ? runs::run_sse(place.run_place(c.env), args, "deny")
                                : runs::run_plain(place.run_place(c.env), args);
    ASSERT_TRUE(r.in_time) << "did not end" << runs::shown(r);
    EXPECT_EQ(r.code, 1) << runs::shown(r);
    EXPECT_EQ(place.server.requests().size(), 3u);
    if (c.sse) {
      ASSERT_TRUE(r.final_frame) << runs::shown(r);
      EXPECT_EQ(r.frames.back().first, "error");
      EXPECT_EQ(r.frames.back().second.value("message", ""), std::string("provider error: transport: ") + kTimeCut)
          << runs::shown(r);
    } else {
      EXPECT_NE(r.err.find(std::string("provider error: transport: ") + kTimeCut), std::string::npos) << runs::shown(r);
      EXPECT_EQ(count(r.err, kCutNotice), 2u) << runs::shown(r);
    }
  }
}

// An answer whose stop reason says calls follow but that holds none (thinking, text or nothing at
// all; a chat chunk that opens a call without its id) ran nothing: the model is told why after
// each, and the fifth in a row ends the turn, five requests in all.
TEST(AnswerBounds, AnswersWithoutTheirCallsEndTheTurnAfterFive) {
  const auto chunk = [](const json& delta, const json& finish) {
    return "data: " +
           json{{"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}}.dump() +
           "\n\n";
  };
  struct Case {
    const char* what;
    const char* provider;
    json answer;
    bool sse;
  };
  const std::vector<Case> cases = {
      {"thinking only",
       "anthropic",
       {{"blocks", {block("thinking", "I will read it.")}}, {"stop_reason", "tool_use"}},
       false},
      {"text only", "anthropic", {{"text", "Reading a.txt now."}, {"stop_reason", "tool_use"}}, true},
      {"nothing at all", "anthropic", {{"blocks", json::array()}, {"stop_reason", "tool_use"}}, false},
      {"text only, tool_calls", "openai_compat", {{"text", "Let me look."}, {"stop_reason", "tool_use"}}, false},
      {"nothing at all, tool_calls", "openai_compat", {{"blocks", json::array()}, {"stop_reason", "tool_use"}}, false},
      {"a call without its id",
       "openai_compat",
       {{"raw_events",
         {chunk({{"tool_calls", {{{"index", 0}, {"function", {{"name", "read_file"}, {"arguments", "{}"}}}}}}},
                nullptr),
          chunk(json::object(), "tool_calls"), "data: [DONE]\n\n"}}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Place place;
    json answer = c.answer;
    answer["repeat"] = true;
    ASSERT_EQ(place.prepare(c.provider, json::array({answer})), "");
    const std::vector<std::string> args = c.sse ? std::vector<std::string>{"-p", "go", "--no-self-check", "--sse"}
                                                : std::vector<std::string>{"-p", "go", "--no-self-check"};
    const runs::Ended r = c.sse ? runs::run_sse(place.run_place(), args, "deny")
                                : runs::run_plain(place.run_place(), args);
    ASSERT_TRUE(r.in_time) << "did not end" << runs::shown(r);
    EXPECT_EQ(r.code, 1) << runs::shown(r);
    const auto requests = place.server.requests();
    ASSERT_EQ(requests.size(), 5u) << runs::shown(r);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // The model reads the note once after each answer without its calls, the first request none.
      EXPECT_EQ(count(requests[i]["body"]["messages"].dump(), kNoCallNote), i) << "request " << i;
    }
    if (c.sse) {
      std::size_t warnings = 0;
      for (const auto& [name, data] : r.frames) {
        if (name == "warning" && data.value("kind", "") == "no_call") ++warnings;
      }
      EXPECT_EQ(warnings, 4u) << runs::shown(r);
      ASSERT_TRUE(r.final_frame) << runs::shown(r);
      EXPECT_EQ(r.frames.back().first, "error");
      EXPECT_NE(r.frames.back().second.value("message", "").find(kNoCallStop), std::string::npos) << runs::shown(r);
    } else {
      EXPECT_EQ(count(r.err, "[warning:no_call]"), 4u) << runs::shown(r);
      EXPECT_NE(r.err.find(kNoCallStop), std::string::npos) << runs::shown(r);
    }
  }
}

// A long tool input is logged once: in the call's tool_call record when the call is decided (the
// response record names where it is), in the response record when it is refused before that (an
// unknown tool).
TEST(AnswerBounds, ALongInputIsLoggedOnce) {
  std::string content;
  for (int i = 0; i < 20000; ++i) content += "line " + std::to_string(i) + " of the one file written\n";
  const std::string marker = "line 19999 of the one file written";
  struct Case {
    const char* tool;
    bool written;
    std::size_t notes;  // response records that point to the tool_call record
  };
  for (const Case& c : {Case{"write_file", true, 1}, Case{"write_the_file", false, 0}}) {
    SCOPED_TRACE(c.tool);
    Place place;
    ASSERT_EQ(place.prepare("openai_compat", json::array({{{"blocks",
                                                            {{{"type", "tool_use"},
                                                              {"id", "w1"},
                                                              {"name", c.tool},
                                                              {"input", {{"path", "big.txt"}, {"content", content}}},
                                                              {"pieces", 40}}}}},
                                                          {{"text", "written"}, {"repeat", true}}})),
              "");
    const runs::Ended r = runs::run_plain(place.run_place(), {"-p", "go", "--no-self-check", "--yolo"});
    ASSERT_TRUE(r.in_time) << "did not end" << runs::shown(r);
    EXPECT_EQ(r.code, 0) << runs::shown(r);
    EXPECT_EQ(testing::read_file(place.work / "big.txt") == content, c.written) << runs::shown(r);
    std::string logged;
    for (const auto& e : fs::recursive_directory_iterator(place.home)) {
      if (e.path().extension() == ".jsonl" && e.path().string().find("/sessions/") != std::string::npos) {
        logged += testing::read_file(e.path());
      }
    }
    ASSERT_FALSE(logged.empty()) << "no session log under " << place.home;
    EXPECT_EQ(count(logged, marker), 1u) << "the content is in the session log once";
    EXPECT_EQ(count(logged, "bytes, whole in the tool_call record of w1]"), c.notes);
    // The plain run's line shows a line's worth of the input.
    EXPECT_NE(r.err.find("({\"content\":\"line 0 of the one file written"), std::string::npos) << runs::shown(r);
  }
}

// A time the environment cannot hold is named at start, with the time used instead; the run
// goes on.
TEST(AnswerBounds, AnUnusableTimeIsNamedAtStart) {
  Place place;
  ASSERT_EQ(place.prepare("anthropic", json::array({{{"text", "fine"}}})), "");
  const runs::Ended r = runs::run_plain(place.run_place({{"TEVRA_ANSWER_SECONDS", "0"}}), {"-p", "go"});
  ASSERT_TRUE(r.in_time) << "did not end" << runs::shown(r);
  EXPECT_EQ(r.code, 0) << runs::shown(r);
  EXPECT_NE(r.err.find("pavix: TEVRA_ANSWER_SECONDS=\"0\" is not a whole number from 1 to 86400; the time the output "
                       "limit gives is used instead"),
            std::string::npos)
      << runs::shown(r);
  EXPECT_NE(r.out.find("fine"), std::string::npos) << runs::shown(r);
}

}  // namespace
}  // namespace tevra::cli::answer_bounds
