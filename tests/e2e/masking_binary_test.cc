// The values known to be secret (here: secrets.env's) against the real pavix, brought in by every
// source of text: the user's prompt, the model's answer and thinking (cut into one-letter deltas),
// a tool call's input (plain, and JSON-escaped inside a string of it), a tool's result, a file name
// that the note from pavix's own `git status` carries, a background agent's prompt and answer, and
// a session log an earlier version wrote unmasked. None of them is in any file pavix writes (the
// session logs, the task logs, debug.log, the export), in any --sse frame or line of standard
// error, or in what reaches the trace collector. Every wait is bounded.
//
// Not covered: debug.log's trace (TEVRA_LOG=trace) of each event the model service sends is
// written as it arrives and masked line by line, so a value the service's stream cut between two
// events stands there in pieces; that trace is held to the whole value only.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/strings.h"
#include "core/otel/test_collector.h"
#include "tests/e2e/binary_fixture.h"
#include "tests/support/testing/git_trap_cases.h"
#include "tests/support/testing/pavix_run.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each value names its source, ends in a tail of its own (what a test looks for, so that a value
// written in any escaped form or cut in two is found too) and is long enough to be registered.
struct Secret {
  const char* source;
  std::string value;
  std::string tail;
};
const Secret kPrompt{"the prompt", "mk-prompt-Secret-0101", "Secret-0101"};
const Secret kAnswer{"the answer, in one-letter deltas", "mk-answer-Secret-0202", "Secret-0202"};
const Secret kThinking{"the thinking, in one-letter deltas", "mk-think-Secret-0303", "Secret-0303"};
const Secret kInput{"a tool call's input", "mk-input-Secret-0404", "Secret-0404"};
const Secret kEscaped{"a JSON-escaped string inside a tool input", "mk-esc\\q\"uo/te-0505", "te-0505"};
const Secret kResult{"a tool result", "mk-result-Secret-0606", "Secret-0606"};
const Secret kFile{"a file name in the own git status note", "mk-file-Secret-0707", "Secret-0707"};
// git quotes this one in its status (a letter beyond ASCII, a blank): the note reads it unquoted.
const Secret kQuotedFile{"a file name git quotes in its status", "mk-f\u00efle Secret-1111", "Secret-1111"};
const Secret kBgPrompt{"a background agent's prompt", "mk-bgprompt-Secret-0808", "Secret-0808"};
const Secret kBgAnswer{"a background agent's answer", "mk-bganswer-Secret-0909", "Secret-0909"};
const Secret kOld{"a log line an earlier version wrote", "mk-old-Secret-1010", "Secret-1010"};

std::string secrets_env() {
  std::string out;
  int n = 0;
  for (const Secret* s : {&kPrompt, &kAnswer, &kThinking, &kInput, &kEscaped, &kResult, &kFile, &kQuotedFile,
                          &kBgPrompt, &kBgAnswer, &kOld}) {
    out += "MASK_" + std::to_string(n++) + "=" + s->value + "\n";
  }
  return out;
}

class MaskingBinary : public BinaryFixture {
 protected:
  MaskingBinary() : BinaryFixture("pavix-masking") {}

  void SetUp() override {
    BinaryFixture::SetUp();
    write_config("always_on = [\"run_bash\", \"dispatch\"]\n");
    testing::write_file(home_ / ".pavix" / "secrets.env", secrets_env());
    ASSERT_EQ(testing::run_plain_git(work_, {"init", "-q"}), 0);
    collector_.start();
  }

  testing::PavixRun run(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
    testing::PavixRunOptions o;
    o.bin = PAVIX_BIN;
    o.cwd = work_;
    o.home = home_;
    o.limit = std::chrono::seconds(120);
    o.input = std::move(input);
    o.env = {{"TEVRA_LOG", "trace"},
             {"TEVRA_OTEL_DISABLE", std::nullopt},
             {"TEVRA_OTLP_ENDPOINT", collector_.url("/v1/traces")},
             {"GIT_CONFIG_NOSYSTEM", "1"},
             {"TEVRA_BASH_BLOCKING_BUDGET_MS", "600000"}};
    return testing::run_pavix(o, args);
  }

  // Every file under `root` but secrets.env (which holds the values by design) and a git folder,
  // with its path.
  static std::vector<std::pair<fs::path, std::string>> files_under(const fs::path& root) {
    std::vector<std::pair<fs::path, std::string>> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().filename() == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file() || it->path().filename() == "secrets.env") continue;
      out.emplace_back(it->path(), testing::read_file(it->path()));
    }
    return out;
  }

  std::string files_named(const std::string& name) const {
    std::string all;
    for (const auto& [path, text] : files_under(home_ / ".pavix")) {
      if (path.filename() == name || path.extension() == name) all += text;
    }
    return all;
  }

  // The text of every frame named `event`, its `key` joined.
  static std::string frames_joined(const std::string& out, const std::string& event, const std::string& key) {
    std::string joined;
    const std::string mark = "event: " + event + "\ndata: ";
    for (std::size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
      const std::size_t data = at + mark.size();
      const json frame = json::parse(out.substr(data, out.find('\n', data) - data), nullptr, false);
      EXPECT_FALSE(frame.is_discarded()) << out.substr(at, 300);
      if (frame.is_object() && frame.contains(key) && frame[key].is_string()) joined += frame[key].get<std::string>();
    }
    return joined;
  }

  // No secret's tail anywhere pavix wrote: the files of the home and the working folder, the
  // run's outputs, the deltas of `out` put back together, and the spans the collector got.
  void expect_nowhere(const std::vector<const Secret*>& secrets, const testing::PavixRun& r) {
    std::vector<std::pair<std::string, std::string>> places;
    std::string wire;  // debug.log's trace of each event the model service sent, as it came
    for (const fs::path& root : {home_, work_}) {
      for (auto& [path, text] : files_under(root)) {
        if (path.filename() == "debug.log") {
          std::string rest;
          for (std::string_view line : base::split(text, "\n")) {
            ((line.find(" incoming sse ") != std::string_view::npos) ? wire : rest).append(line).append("\n");
          }
          text = std::move(rest);
        }
        places.emplace_back(path.string(), std::move(text));
      }
    }
    places.emplace_back("standard output", r.out);
    places.emplace_back("standard error", r.err);
    places.emplace_back("the text deltas put together", frames_joined(r.out, "text", "delta"));
    places.emplace_back("the thinking deltas put together", frames_joined(r.out, "thinking", "delta"));
    places.emplace_back("the spans", json(collector_.spans()).dump());
    for (const Secret* s : secrets) {
      // Each event there is masked whole; a value the service's stream cut between two events
      // stands there in pieces, one line each (see the note at the top).
      EXPECT_EQ(wire.find(s->value), std::string::npos) << s->source << " reached the trace of the model's events";
      for (const auto& [where, text] : places) {
        const std::size_t at = text.find(s->tail);
        EXPECT_EQ(at, std::string::npos) << s->source << " reached " << where << ":\n"
                                         << text.substr(
                                                at == std::string::npos ? 0 : at - std::min<std::size_t>(at, 200), 400);
      }
    }
  }

  otel::testing::TestCollector collector_;
};

// One --sse run with every source in it, then the same session resumed (its log as masked must
// read back) with a line an earlier version wrote unmasked, and exported.
TEST_F(MaskingBinary, NoSourceReachesAnyFileFrameOrSpan) {
  const std::string answer = "the answer " + kAnswer.value + " ends here";
  const std::string escaped = json(kEscaped.value).dump();  // the value as a JSON string, quotes and all
  const json input = {{"command", "printenv MASK_5; echo " + kInput.value + "; : '{\"k\":" + escaped + "}'; touch " +
                                      kFile.value + ".txt '" + kQuotedFile.value + ".txt'"}};
  script(json::array(
      {json{{"match", "MASKRUN"},
            {"blocks",
             json::array(
                 {{{"type", "thinking"}, {"thinking", "thinking of " + kThinking.value + " now"}, {"pieces", 40}},
                  {{"type", "text"}, {"text", answer}, {"pieces", static_cast<int>(answer.size())}},
                  {{"type", "tool_use"}, {"id", "r1"}, {"name", "run_bash"}, {"input", input}, {"pieces", 30}}})}},
       json{{"after_call", "r1"}, {"text", "ran it"}}, json{{"text", "checked"}, {"repeat", true}}}));
  const auto r = run({"-p", "MASKRUN with " + kPrompt.value, "--sse", "--yolo"});
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.code, 0) << r.err;

  // Each source was there: the answer, thinking and call went out as frames, the command ran, and
  // the note from git's status named the new file.
  EXPECT_NE(frames_joined(r.out, "text", "delta").find("the answer [REDACTED] ends here"), std::string::npos)
      << r.out.substr(0, 3000);
  EXPECT_NE(frames_joined(r.out, "thinking", "delta").find("thinking of [REDACTED] now"), std::string::npos)
      << r.out.substr(0, 3000);
  EXPECT_NE(r.out.find("event: tool_start"), std::string::npos) << r.out.substr(0, 3000);
  EXPECT_NE(r.out.find("event: done"), std::string::npos) << r.out.substr(0, 3000);
  EXPECT_TRUE(fs::exists(work_ / (kFile.value + ".txt")));
  EXPECT_TRUE(fs::exists(work_ / (kQuotedFile.value + ".txt")));
  std::string note;
  for (const json& req : server_.requests()) {
    for (const json& m : req["body"]["messages"]) {
      const std::string text = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
      if (m.value("role", "") == "user" && text.find("git status") != std::string::npos) note = text;
    }
  }
  ASSERT_FALSE(note.empty()) << "no self-check note named the file the command made";
  const std::size_t first = note.find("[REDACTED].txt");
  ASSERT_NE(first, std::string::npos) << note;
  EXPECT_NE(note.find("[REDACTED].txt", first + 1), std::string::npos) << "both files named: " << note;
  for (const std::string& gone : {kFile.tail, kQuotedFile.tail, std::string("\\303\\257")}) {
    EXPECT_EQ(note.find(gone), std::string::npos) << gone << " in " << note;
  }
  // So is what the command printed, as every tool result is.
  for (const json& req : server_.requests()) {
    for (const json& m : req["body"]["messages"]) {
      if (m.value("role", "") == "tool") {
        EXPECT_EQ(m.dump().find(kResult.tail), std::string::npos) << m.dump();
      }
    }
  }
  const std::string logs = files_named(".jsonl");
  ASSERT_NE(logs.find("\"type\":\"tool_result\""), std::string::npos) << "no session log";
  ASSERT_FALSE(files_named("events.jsonl").empty()) << "no task log";
  ASSERT_FALSE(testing::read_file(home_ / ".pavix" / "debug.log").empty()) << "no debug log";
  ASSERT_FALSE(collector_.spans().empty()) << "no span arrived";
  expect_nowhere({&kPrompt, &kAnswer, &kThinking, &kInput, &kEscaped, &kResult, &kFile, &kQuotedFile}, r);

  // An earlier version's line, unmasked, at the log's end; the session resumed and exported.
  const std::string mark = "pavix --session ";
  const std::size_t hint = r.err.rfind(mark);
  ASSERT_NE(hint, std::string::npos) << r.err;
  const std::string id = r.err.substr(hint + mark.size(), r.err.find('\n', hint) - hint - mark.size());
  std::optional<fs::path> log;
  for (const auto& [path, text] : files_under(home_ / ".pavix" / "sessions")) {
    if (path.filename() == id + ".jsonl") log = path;
  }
  ASSERT_TRUE(log) << "no log for " << id;
  testing::write_file(*log, testing::read_file(*log) +
                                json{{"type", "assistant_text"},
                                     {"at", "2025-01-01T00:00:00+00:00"},
                                     {"text", "as written then: " + kOld.value}}
                                    .dump() +
                                "\n");
  const auto exported = run({"--session", id}, "/export out.md\n");
  ASSERT_FALSE(exported.timed_out);
  EXPECT_EQ(exported.code, 0) << exported.err;
  EXPECT_EQ(exported.err.find("corrupt"), std::string::npos) << exported.err;
  const std::string md = testing::read_file(work_ / "out.md");
  EXPECT_NE(md.find("MASKRUN with [REDACTED]"), std::string::npos) << md;
  EXPECT_NE(md.find("as written then: [REDACTED]"), std::string::npos) << md;
  // The earlier version's line stays as it was written; everything pavix wrote since is masked.
  testing::write_file(*log, testing::read_file(*log).substr(0, testing::read_file(*log).find("as written then")));
  expect_nowhere({&kPrompt, &kAnswer, &kThinking, &kInput, &kEscaped, &kResult, &kFile, &kQuotedFile, &kOld}, exported);
}

// A plain run writes the answer's text to standard output as it streams: a value cut into one
// letter a delta is masked there whole, and the text around it comes out as it was.
TEST_F(MaskingBinary, APlainRunsStreamedAnswerIsMaskedWhole) {
  const std::string answer = "plain " + kAnswer.value + " text, then " + kAnswer.value;
  script(json::array({json{
      {"blocks", json::array({{{"type", "text"}, {"text", answer}, {"pieces", static_cast<int>(answer.size())}}})},
      {"repeat", true}}}));
  const auto r = run({"-p", "say it"});
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "plain [REDACTED] text, then [REDACTED]\n") << r.out;
  expect_nowhere({&kAnswer}, r);
}

// A background agent: what its prompt and its answer hold reaches neither its own task log and
// session log nor the main agent's, nor a frame of the run that waits for it.
TEST_F(MaskingBinary, ABackgroundAgentsRecordsAreMaskedToo) {
  const std::string said = "the helper found " + kBgAnswer.value + " there";
  script(json::array(
      {json{{"match", "BGWORK"},
            {"blocks", json::array({{{"type", "text"}, {"text", said}, {"pieces", static_cast<int>(said.size())}}})}},
       json{{"match", "MASKBG"},
            {"blocks",
             fake_model::tool_call_answer(
                 "d1", "dispatch", {{"prompt", "BGWORK look for " + kBgPrompt.value}, {"label", "kid"}})["blocks"]}},
       json{{"text", "waited"}, {"repeat", true}}}));
  const auto r = run({"-p", "MASKBG now", "--sse", "--yolo"});
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("event: subagent_done"), std::string::npos) << r.out.substr(0, 4000);
  std::size_t task_logs = 0;
  for (const auto& [path, text] : files_under(home_ / ".pavix" / "tasks")) {
    if (path.filename() == "events.jsonl" && !text.empty()) ++task_logs;
  }
  EXPECT_GE(task_logs, 2u) << "the main agent's and the background agent's task logs";
  EXPECT_NE(files_named(".jsonl").find("the helper found [REDACTED] there"), std::string::npos)
      << "the background agent's answer is not in any log";
  expect_nowhere({&kBgPrompt, &kBgAnswer}, r);
}

}  // namespace
}  // namespace tevra::cli
