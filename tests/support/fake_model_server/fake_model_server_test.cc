/*
 * Exercises the scripted server over real HTTP: most cases load a script into an in-process
 * server, send requests through a curl child process, and check both the bytes that came back and
 * the server's request log. A request body goes from a JSON value to a file in a temporary
 * directory, from there to curl, and the captured output is then parsed as one JSON reply or split
 * into server-sent events. The fixture gives each test a fresh server on a free port, so a script
 * and log start empty. Two tests call the splitting and script-parsing functions directly, and the
 * last one spawns the standalone program and talks to it the same way.
 */
#include "tests/support/fake_model_server/fake_model_server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_model_server/wire.h"
#include "tests/support/testing/paths.h"

// POSIX leaves this declaration to the program. Both spawn calls pass it on, so the children run
// with the environment of the test.
extern char** environ;

namespace tevra::fake_model {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Owns a uniquely named directory and deletes the whole tree when it goes out of scope, so
// whatever uses files in it has to end first.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string and not a
    // literal. The returned pointer refers to that same buffer, which is why the path is copied
    // out before tmpl dies.
    std::string tmpl = (std::filesystem::temp_directory_path() / "fake-model-test-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    // A null return means that no directory was made; path_ then stays empty.
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing, since an exception leaving a
    // destructor would end the test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Replaces any earlier content. The stream is flushed and closed on return, so a process started
// afterwards reads the complete file.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Returns the bytes unchanged. A file that cannot be opened gives an empty string and no error, so
// callers check the content they expect.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// exit_code is curl's own code (0 for a complete transfer, 28 for its time limit), or -1 when curl
// could not be started or was ended by a signal. Output received before a failure is kept in out,
// which the tests of broken streams depend on.
struct CurlResult {
  int exit_code = -1;
  std::string out;
};

// Runs the real curl binary; --max-time bounds every call, so a broken server fails the test
// instead of hanging it.
CurlResult curl(const std::vector<std::string>& args) {
  // argv below points into these strings, so the vector must be complete before the pointers are
  // taken and must outlive the spawn. The caller's arguments come last, so a second --max-time
  // among them overrides the 20 seconds.
  std::vector<std::string> argv_s = {"curl", "-sS", "--max-time", "20"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  // The spawn functions find the end of the argument list by this null pointer.
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child, and out of children spawned by other
  // threads. The copy that dup2 puts on descriptor 1 does not inherit the flag, so curl still has
  // its standard output.
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // Error text is dropped so that it cannot mix with the response; failures show through the exit
  // code.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The read loop ends when the last write end is closed. Were this copy kept open, read would
  // block forever after curl has exited.
  close(fds[1]);
  CurlResult result;
  // posix_spawnp returns the error number directly. On failure there is no child to wait for, and
  // exit_code keeps its -1.
  if (rc != 0) {
    close(fds[0]);
    return result;
  }
  // The pipe is drained before waitpid. In the other order, a child with more output than the pipe
  // holds would block in write while the parent waits for it to exit.
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// POSTs `body` as JSON and returns curl's output (with -i, the status line and headers first).
CurlResult post(const std::string& url, const json& body, const TempDir& dir, bool include_headers = false,
                std::vector<std::string> extra = {}) {
  // Numbers the body files, so several posts in one directory do not overwrite each other. The
  // counter has no lock: post must not run on two threads at once, and the stall test keeps to
  // that by posting from its client thread alone.
  static int counter = 0;
  auto file = dir.path() / ("body-" + std::to_string(counter++) + ".json");
  write_file(file, body.dump());
  // Reading the body from a file with --data-binary sends its bytes unchanged and avoids the
  // length limit of a command line. -N makes curl write data out as it arrives instead of
  // buffering it.
  std::vector<std::string> args = {
      "-N", "-X", "POST", url, "-H", "content-type: application/json", "--data-binary", "@" + file.string()};
  if (include_headers) args.push_back("-i");
  // Appended last so that a caller's option can override an earlier one, as the endless-answer
  // test does with --max-time.
  args.insert(args.end(), extra.begin(), extra.end());
  return curl(args);
}

// One event of a stream. name stays empty for events without an "event: " line, which is how the
// chat protocol sends them.
struct SseEvent {
  std::string name;
  std::string data;
};

// Splits a server-sent event stream into events; comment lines are dropped.
std::vector<SseEvent> parse_sse(const std::string& text) {
  std::vector<SseEvent> events;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A blank line ends an event. Text left after the last blank line is still taken as a block,
    // so an event broken off in the middle is counted too if it has a recognized line.
    std::size_t end = text.find("\n\n", pos);
    std::string chunk = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() : end + 2;
    SseEvent ev;
    // Stays false for a block holding nothing but comments. For example ": keep-alive\n\nevent:
    // ping\ndata: {}\n\n" has two blocks but gives one event, so keep-alive lines do not disturb
    // the event counts.
    bool any = false;
    std::istringstream lines(chunk);
    std::string line;
    while (std::getline(lines, line)) {
      // rfind with position 0 tests the start of the line only. The space after the colon is part
      // of the prefix, so a line without it is ignored.
      if (line.rfind("event: ", 0) == 0) {
        ev.name = line.substr(7);
        any = true;
      } else if (line.rfind("data: ", 0) == 0) {
        // A later data line replaces an earlier one, so this parser suits streams whose events
        // carry a single data line.
        ev.data = line.substr(6);
        any = true;
      }
    }
    if (any) events.push_back(ev);
  }
  return events;
}

// Builds the same value for the same arguments, so a test can call it again to get the body it
// expects in the request log.
json anthropic_request(const std::string& user_text, bool stream = true) {
  return {{"model", "claude-test"},
          {"max_tokens", 1024},
          {"stream", stream},
          {"messages",
           json::array({{{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", user_text}}})}}})}};
}

// Gives the content as a plain string, where the Anthropic request uses a list of text blocks, so
// the tests cover both forms of user text.
json openai_request(const std::string& user_text) {
  return {
      {"model", "gpt-test"}, {"stream", true}, {"messages", json::array({{{"role", "user"}, {"content", user_text}}})}};
}

class FakeServerTest : public ::testing::Test {
 protected:
  // Port 0 lets test processes run side by side without competing for a port. A failed ASSERT in
  // SetUp makes GoogleTest skip the test body, so no test runs against a server that did not
  // start.
  void SetUp() override {
    auto started = server.start({.port = 0, .log_path = dir.path() / "requests.jsonl"});
    ASSERT_TRUE(started) << started.error();
  }
  // Declared before the server on purpose: members are destroyed in reverse order, so the server
  // stops before the directory with its log is removed.
  TempDir dir;
  FakeModelServer server;
};

// Rebuilds a whole answer from its deltas and compares it with the script, then checks that the
// same request shows up alike in the memory log and the log file.
TEST_F(FakeServerTest, AnthropicStreamDeliversToolInputInPiecesOverCurl) {
  // The accented letters take two bytes each in UTF-8. A split inside one would put invalid UTF-8
  // into an event, and json::parse would throw on it below.
  const json input = {{"path", "src/main.cc"}, {"limit", 20}, {"note", "héllo wörld"}};
  ASSERT_TRUE(server.set_script_json(
      {{"answers",
        {{{"blocks",
           {{{"type", "thinking"}, {"thinking", "Let me look."}, {"signature", "sig-abc"}, {"pieces", 2}},
            {{"type", "text"}, {"text", "Reading it."}},
            {{"type", "tool_use"}, {"id", "toolu_01"}, {"name", "read_file"}, {"input", input}, {"pieces", 3}}}},
          {"usage", {{"input_tokens", 11}, {"output_tokens", 22}, {"cache_read_input_tokens", 5}}}}}}}));

  auto r = post(server.base_url() + "/v1/messages", anthropic_request("open main"), dir, false,
                {"-H", "x-api-key: sk-test", "-H", "anthropic-version: 2023-06-01"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto events = parse_sse(r.out);
  // Guards the indexing that follows; ASSERT leaves the test here if the stream is too short.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front().name, "message_start");
  EXPECT_EQ(events[1].name, "ping");
  EXPECT_EQ(events.back().name, "message_stop");

  std::string thinking, signature, text, partial;
  int json_pieces = 0;
  std::string tool_id, tool_name, stop_reason;
  json start_usage, end_usage;
  // Deltas are joined in arrival order, as a client does. A piece of tool input is usually not
  // valid JSON by itself, so it is parsed after the loop, once complete.
  for (const auto& ev : events) {
    json data = json::parse(ev.data);
    // The type is sent twice, as the event name and inside the data, and the two must agree
    // because a client may go by either.
    EXPECT_EQ(data["type"], ev.name) << ev.data;
    if (ev.name == "message_start") start_usage = data["message"]["usage"];
    if (ev.name == "content_block_start" && data["content_block"]["type"] == "tool_use") {
      tool_id = data["content_block"]["id"];
      tool_name = data["content_block"]["name"];
    }
    if (ev.name == "content_block_delta") {
      const json& d = data["delta"];
      if (d["type"] == "thinking_delta") thinking += d["thinking"].get<std::string>();
      if (d["type"] == "signature_delta") signature += d["signature"].get<std::string>();
      if (d["type"] == "text_delta") text += d["text"].get<std::string>();
      if (d["type"] == "input_json_delta") {
        partial += d["partial_json"].get<std::string>();
        ++json_pieces;
        // Block indexes count from 0 in script order: thinking is 0, text is 1 and the tool call
        // is 2.
        EXPECT_EQ(data["index"], 2);
      }
    }
    if (ev.name == "message_delta") {
      stop_reason = data["delta"]["stop_reason"];
      end_usage = data["usage"];
    }
  }
  EXPECT_EQ(thinking, "Let me look.");
  EXPECT_EQ(signature, "sig-abc");
  EXPECT_EQ(text, "Reading it.");
  EXPECT_EQ(tool_id, "toolu_01");
  EXPECT_EQ(tool_name, "read_file");
  EXPECT_EQ(json_pieces, 3);
  // Compared as parsed values, so key order and spacing in the streamed text do not matter.
  EXPECT_EQ(json::parse(partial), input);
  EXPECT_EQ(stop_reason, "tool_use");
  // Input and cache counts are read from message_start, the output count from message_delta, so
  // each must arrive in its own event.
  EXPECT_EQ(start_usage["input_tokens"], 11);
  EXPECT_EQ(start_usage["cache_read_input_tokens"], 5);
  EXPECT_EQ(end_usage["output_tokens"], 22);

  // The request log, in memory and on file, holds the parsed body and the headers.
  auto logged = server.requests();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["method"], "POST");
  EXPECT_EQ(logged[0]["path"], "/v1/messages");
  EXPECT_EQ(logged[0]["body"], anthropic_request("open main"));
  EXPECT_EQ(logged[0]["headers"]["x-api-key"], "sk-test");
  EXPECT_EQ(logged[0]["headers"]["anthropic-version"], "2023-06-01");
  // Answers are numbered from 0 by their position in the script.
  EXPECT_EQ(logged[0]["answer"], 0);
  EXPECT_EQ(logged[0]["status"], 200);
  std::string file = read_file(dir.path() / "requests.jsonl");
  // One newline means one record, which lets the whole file be parsed as a single JSON value next.
  ASSERT_EQ(std::count(file.begin(), file.end(), '\n'), 1);
  EXPECT_EQ(json::parse(file), logged[0]);
}

// Runs a table of conversations against both protocols. Six are refused for broken pairing and two
// are accepted, which shows that the check does not reject well-formed tool use.
TEST_F(FakeServerTest, RefusesBrokenToolPairingLikeTheServices) {
  // "repeat" lets this one answer serve both accepted cases and still be in the script at the end.
  ASSERT_TRUE(server.append_answer_json({{"text", "fine"}, {"repeat", true}}));
  const json tool_use = {{"type", "tool_use"}, {"id", "t1"}, {"name", "glob"}, {"input", json::object()}};
  auto result_for = [](const std::string& id) {
    return json{{"type", "tool_result"}, {"tool_use_id", id}, {"content", "ok"}};
  };
  const json text = {{"type", "text"}, {"text", "hi"}};
  auto a_msg = [](const std::string& role, json blocks) {
    return json{{"role", role}, {"content", std::move(blocks)}};
  };
  // message_part is text the error message must contain; it is empty and unused for the cases that
  // expect 200.
  struct Case {
    const char* name;
    Protocol protocol;
    json messages;
    int status;
    const char* message_part;
  };
  // A result must come in the message directly after its call. In "result two messages late" t1 is
  // answered properly once, then a second result for t1 follows an assistant message that calls
  // nothing, so it counts as an orphan. In "unanswered tool call" c1 has its result and c2 does
  // not, so the error has to name c2.
  const std::vector<Case> cases = {
      {"orphan tool_result", Protocol::Anthropic, json::array({a_msg("user", {result_for("t9")})}), 400,
       "unexpected `tool_use_id`"},
      {"tool_use answered by text only", Protocol::Anthropic,
       json::array({a_msg("user", {text}), a_msg("assistant", {tool_use}), a_msg("user", {text})}), 400,
       "without `tool_result`"},
      {"tool_use as the last message", Protocol::Anthropic,
       json::array({a_msg("user", {text}), a_msg("assistant", {tool_use})}), 400, "t1"},
      {"result two messages late", Protocol::Anthropic,
       json::array({a_msg("user", {text}), a_msg("assistant", {tool_use}), a_msg("user", {result_for("t1")}),
                    a_msg("assistant", {text}), a_msg("user", {result_for("t1")})}),
       400, "unexpected `tool_use_id`"},
      {"paired", Protocol::Anthropic,
       json::array(
           {a_msg("user", {text}), a_msg("assistant", {text, tool_use}), a_msg("user", {result_for("t1"), text})}),
       200, ""},
      {"orphan tool message", Protocol::OpenAi,
       json::array(
           {{{"role", "user"}, {"content", "hi"}}, {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "x"}}}),
       400, "role 'tool'"},
      {"unanswered tool call", Protocol::OpenAi,
       json::array({{{"role", "user"}, {"content", "hi"}},
                    {{"role", "assistant"},
                     {"content", nullptr},
                     {"tool_calls",
                      {{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "glob"}, {"arguments", "{}"}}}},
                       {{"id", "c2"}, {"type", "function"}, {"function", {{"name", "glob"}, {"arguments", "{}"}}}}}}},
                    {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "x"}},
                    {{"role", "user"}, {"content", "next"}}}),
       400, "c2"},
      {"answered tool calls", Protocol::OpenAi,
       json::array({{{"role", "user"}, {"content", "hi"}},
                    {{"role", "assistant"},
                     {"content", nullptr},
                     {"tool_calls",
                      {{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "glob"}, {"arguments", "{}"}}}}}}},
                    {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "x"}}}),
       200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool anthropic = c.protocol == Protocol::Anthropic;
    // Without streaming the reply is one JSON object, so refusals and answers can be parsed the
    // same way.
    json body = {{"model", "m"}, {"stream", false}, {"messages", c.messages}};
    auto r = post(server.base_url() + (anthropic ? "/v1/messages" : "/v1/chat/completions"), body, dir, false,
                  {"-w", "\n%{http_code}"});
    ASSERT_EQ(r.exit_code, 0);
    // -w adds a newline and the status code after the body. Searching from the end finds that
    // newline even if the body contains others.
    auto cut = r.out.rfind('\n');
    ASSERT_NE(cut, std::string::npos);
    EXPECT_EQ(std::stoi(r.out.substr(cut + 1)), c.status);
    json answer = json::parse(r.out.substr(0, cut));
    if (c.status == 400) {
      const json& error = answer["error"];
      EXPECT_EQ(error["type"], "invalid_request_error");
      EXPECT_THAT(error["message"].get<std::string>(), HasSubstr(c.message_part));
      // The outer "type" is asserted for the Anthropic form alone; both protocols have the "error"
      // object checked above.
      if (anthropic) {
        EXPECT_EQ(answer["type"], "error");
      }
    } else if (anthropic) {
      EXPECT_EQ(answer["content"][0]["text"], "fine");
    } else {
      EXPECT_EQ(answer["choices"][0]["message"]["content"], "fine");
    }
  }
  // The repeated answer is still there after eight requests.
  EXPECT_EQ(server.answers_left(), 1u);
}

TEST_F(FakeServerTest, OpenAiStreamCarriesToolCallInPiecesAndEndsWithDone) {
  const json input = {{"pattern", "**/*.cc"}, {"limit", 5}};
  // Uses the bare-array form of a script. The keep-alive line before every event checks that
  // comments can sit between chunks without harm.
  ASSERT_TRUE(server.set_script_json(
      {{{"blocks",
         {{{"type", "thinking"}, {"thinking", "hmm"}, {"signature", "unused"}},
          {{"type", "text"}, {"text", "Searching"}},
          {{"type", "tool_use"}, {"id", "call_1"}, {"name", "glob"}, {"input", input}, {"pieces", 4}}}},
        {"usage", {{"input_tokens", 30}, {"output_tokens", 4}, {"cache_read_input_tokens", 10}}},
        {"keep_alive_lines", 1},
        {"stall_between_events_ms", 1}}}));

  // A gateway path before /chat/completions is accepted, as base URLs name the whole endpoint.
  auto r = post(server.base_url() + "/api/v3/chat/completions", openai_request("find sources"), dir);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // The comment has a blank line of its own, so it forms a separate block that parse_sse drops.
  // That is why it is looked for in the raw output.
  EXPECT_THAT(r.out, HasSubstr(": keep-alive\n\n"));
  auto events = parse_sse(r.out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().data, "[DONE]");

  std::string reasoning, content, arguments, finish;
  int argument_pieces = 0;
  json usage;
  bool announced = false;
  // Stops one short because the last event, [DONE], is not JSON and would make json::parse throw.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    json chunk = json::parse(events[i].data);
    EXPECT_TRUE(events[i].name.empty());
    // Usage comes in a chunk of its own near the end; a chunk with an empty "choices" list passes
    // through the inner loop without effect.
    if (chunk.contains("usage")) usage = chunk["usage"];
    for (const auto& choice : chunk["choices"]) {
      const json& d = choice["delta"];
      // The const operator[] of nlohmann::json requires the key to exist, so each optional field
      // is tested with contains before it is read.
      if (d.contains("reasoning_content")) reasoning += d["reasoning_content"].get<std::string>();
      if (d.contains("content")) content += d["content"].get<std::string>();
      if (d.contains("tool_calls")) {
        const json& call = d["tool_calls"][0];
        EXPECT_EQ(call["index"], 0);
        // The first chunk of a call carries its id, name and empty arguments; later chunks carry
        // argument text and are tied to the call by index. The announcing chunk is not counted as
        // a piece, so "pieces": 4 gives exactly 4 below.
        if (call.contains("id")) {
          EXPECT_FALSE(announced) << "id sent twice";
          EXPECT_EQ(call["id"], "call_1");
          EXPECT_EQ(call["function"]["name"], "glob");
          EXPECT_EQ(call["function"]["arguments"], "");
          announced = true;
        } else {
          EXPECT_TRUE(announced) << "arguments before the id";
          arguments += call["function"]["arguments"].get<std::string>();
          ++argument_pieces;
        }
      }
      // finish_reason may be null while the answer is still running, so only a string is taken.
      if (choice["finish_reason"].is_string()) finish = choice["finish_reason"];
    }
  }
  EXPECT_EQ(reasoning, "hmm");
  EXPECT_EQ(content, "Searching");
  EXPECT_EQ(argument_pieces, 4);
  EXPECT_EQ(json::parse(arguments), input);
  EXPECT_EQ(finish, "tool_calls");
  // The 30 input tokens are reported as they are: the 10 cached ones appear as a detail and are
  // not added to make 40.
  EXPECT_EQ(usage["prompt_tokens"], 30);
  EXPECT_EQ(usage["completion_tokens"], 4);
  EXPECT_EQ(usage["prompt_tokens_details"]["cached_tokens"], 10);
}

// Sends the same request three times. The answers have no "match", so they play in script order,
// as a client would meet them when it retries.
TEST_F(FakeServerTest, RefusesWithScriptedStatusAndRetryAfterThenGoesOn) {
  // retry_after is given as a number here; the script accepts that as well as a string.
  auto loaded = server.set_script_json({{{"status", 429}, {"retry_after", 7}, {"headers", {{"x-qv-logid", "log-123"}}}},
                                        {{"status", 503}, {"body", R"({"error":{"code":"authn_unavailable"}})"}},
                                        {{"text", "after the wait"}}});
  ASSERT_TRUE(loaded) << loaded.error();
  const std::string url = server.base_url() + "/v1/messages";

  auto limited = post(url, anthropic_request("x"), dir, true);
  ASSERT_EQ(limited.exit_code, 0);
  EXPECT_THAT(limited.out, HasSubstr("HTTP/1.1 429"));
  EXPECT_THAT(limited.out, HasSubstr("Retry-After: 7\r\n"));
  EXPECT_THAT(limited.out, HasSubstr("x-qv-logid: log-123\r\n"));
  // Headers end at the first empty line; the 4 skips its "\r\n\r\n" to reach the body.
  json body = json::parse(limited.out.substr(limited.out.find("\r\n\r\n") + 4));
  // This answer scripts no body, so the type comes from the protocol's default error body for 429.
  EXPECT_EQ(body["error"]["type"], "rate_limit_error");

  auto unavailable = post(url, anthropic_request("x"), dir, true);
  EXPECT_THAT(unavailable.out, HasSubstr("HTTP/1.1 503"));
  // A scripted string body is compared as raw text right after the headers, since parsing it would
  // hide a change in its bytes.
  EXPECT_THAT(unavailable.out, HasSubstr("\r\n\r\n{\"error\":{\"code\":\"authn_unavailable\"}}"));

  auto ok = post(url, anthropic_request("x"), dir, true);
  EXPECT_THAT(ok.out, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(ok.out, HasSubstr("text/event-stream"));
  EXPECT_THAT(ok.out, HasSubstr("after the wait"));
}

// Contrasts two ways a stream can fail: a dropped connection, which curl reports as an error, and
// an error event inside a response that is complete as HTTP.
TEST_F(FakeServerTest, CutsTheStreamOrSendsAnErrorEventAfterNEvents) {
  ASSERT_TRUE(server.set_script_json({{{"text", "never finished"}, {"cut_after_events", 3}},
                                      {{"text", "busy"},
                                       {"error_after_events", 2},
                                       {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}},
                                      {{"text", "cut chat"}, {"cut_after_events", 2}}}));

  auto cut = post(server.base_url() + "/v1/messages", anthropic_request("a"), dir);
  // The connection closes before the body's end was marked, so curl exits with an error although
  // it received the status and some events.
  EXPECT_NE(cut.exit_code, 0) << "a cut stream must not look complete";
  auto events = parse_sse(cut.out);
  ASSERT_EQ(events.size(), 3u) << cut.out;
  // The three events sent are message_start, ping and content_block_start, so the cut falls before
  // any text.
  EXPECT_EQ(events[2].name, "content_block_start");

  auto errored = post(server.base_url() + "/v1/messages", anthropic_request("b"), dir);
  EXPECT_EQ(errored.exit_code, 0);
  events = parse_sse(errored.out);
  // Two scripted events go out, message_start and ping, and the error event follows as the third
  // and last.
  ASSERT_EQ(events.size(), 3u) << errored.out;
  EXPECT_EQ(events[2].name, "error");
  EXPECT_EQ(json::parse(events[2].data),
            json({{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}}));

  auto chat = post(server.base_url() + "/v1/chat/completions", openai_request("c"), dir);
  EXPECT_NE(chat.exit_code, 0);
  events = parse_sse(chat.out);
  EXPECT_EQ(events.size(), 2u);
  EXPECT_THAT(chat.out, ::testing::Not(HasSubstr("[DONE]")));
}

// A service that ends its answer early and closes cleanly: the body is complete as HTTP goes,
// but the stream never says the answer ended.
TEST_F(FakeServerTest, EndsTheStreamCleanlyAfterNEvents) {
  // Same idea as cutting, but the HTTP body is finished properly. A client can notice the early
  // end only by the missing closing events.
  ASSERT_TRUE(server.set_script_json(
      {{{"text", "half"}, {"end_after_events", 4}}, {{"text", "half chat"}, {"end_after_events", 2}}}));
  auto ended = post(server.base_url() + "/v1/messages", anthropic_request("a"), dir);
  EXPECT_EQ(ended.exit_code, 0) << "the body ends as a whole body does";
  auto events = parse_sse(ended.out);
  ASSERT_EQ(events.size(), 4u) << ended.out;
  // Four events are message_start, ping, content_block_start and one delta, so the client holds
  // text in a block that was not closed.
  EXPECT_EQ(events[3].name, "content_block_delta");
  EXPECT_THAT(ended.out, ::testing::Not(HasSubstr("message_stop")));

  auto chat = post(server.base_url() + "/v1/chat/completions", openai_request("c"), dir);
  EXPECT_EQ(chat.exit_code, 0);
  EXPECT_EQ(parse_sse(chat.out).size(), 2u);
  // No normal finish_reason may appear either, or a client could take the half answer for a whole
  // one.
  EXPECT_THAT(chat.out, ::testing::Not(HasSubstr(R"("finish_reason":"stop")")));
  EXPECT_THAT(chat.out, ::testing::Not(HasSubstr("[DONE]")));
}

// An endless answer never ends its last block: the block's deltas come again and again until the
// client leaves; the other blocks and the answer's end never follow.
TEST_F(FakeServerTest, PlaysAnEndlessAnswerUntilTheClientLeaves) {
  struct Case {
    const char* route;
    json answer;
    json request;
    const char* repeated;  // what each repeated delta carries
  };
  // The repeated texts are searched in the raw stream, so they depend on the key order and on JSON
  // written without spaces. "[1," is deliberately incomplete JSON, and one piece keeps it whole in
  // each delta.
  const std::vector<Case> cases = {
      {"/v1/messages", {{"text", "ab"}, {"endless", true}}, anthropic_request("a"), R"("text_delta","text":"ab")"},
      {"/v1/messages",
       {{"blocks", {{{"type", "thinking"}, {"thinking", "hm"}, {"signature", ""}}}}, {"endless", true}},
       anthropic_request("b"),
       R"("thinking":"hm")"},
      {"/v1/chat/completions",
       {{"blocks", {{{"type", "tool_use"}, {"id", "c1"}, {"name", "x"}, {"input_json", "[1,"}, {"pieces", 1}}}},
        {"endless", true}},
       openai_request("c"),
       R"("arguments":"[1,")"},
  };
  for (const auto& c : cases) {
    // Replaces the script, so an answer left from the case before cannot play here.
    ASSERT_TRUE(server.set_script_json(json::array({c.answer})));
    // This --max-time comes after the default 20 and wins, which bounds each case to about one
    // second.
    auto got = post(server.base_url() + c.route, c.request, dir, false, {"--max-time", "1"});
    EXPECT_EQ(got.exit_code, 28) << "curl gives up at its time limit; the answer never ends";
    std::size_t repeats = 0;
    // Continues one character after each hit, so every occurrence is counted once.
    for (std::size_t at = got.out.find(c.repeated); at != std::string::npos; at = got.out.find(c.repeated, at + 1)) {
      ++repeats;
    }
    // No stall is scripted, so one second is ample for more than 100 deltas. A block sent once
    // would give a count of 1.
    EXPECT_GT(repeats, 100u) << c.route << ": " << got.out.substr(0, 600);
    EXPECT_THAT(got.out, ::testing::Not(HasSubstr("message_stop")));
    EXPECT_THAT(got.out, ::testing::Not(HasSubstr("[DONE]")));
  }
}

// A trickle sends each event a few bytes at a time, with the stall before every piece.
TEST_F(FakeServerTest, TricklesEventsAFewBytesAtATime) {
  ASSERT_TRUE(server.set_script_json({{{"text", "slow"}, {"trickle_bytes", 5}, {"stall_between_events_ms", 1}}}));
  // --raw keeps the chunked framing, so every write shows as a chunk of its own: "5\r\n" and
  // five bytes.
  auto got = post(server.base_url() + "/v1/messages", anthropic_request("a"), dir, false, {"--raw"});
  ASSERT_EQ(got.exit_code, 0) << got.out;
  std::size_t chunks = 0;
  std::size_t at = 0;
  std::string body;
  for (;;) {
    // Walks the chunked framing by hand: a hexadecimal size, CRLF, that many bytes, CRLF. For
    // "5\r\nevent\r\n" at 0, line_end is 1, the bytes start at 3 and the next chunk starts at 1 +
    // 2 + 5 + 2 = 10.
    const std::size_t line_end = got.out.find("\r\n", at);
    ASSERT_NE(line_end, std::string::npos) << got.out;
    const std::size_t size = std::stoul(got.out.substr(at, line_end - at), nullptr, 16);
    // A chunk of size zero marks the end of the body.
    if (size == 0) break;
    // An upper bound and not an equality, because the last piece of an event may be shorter than 5
    // bytes.
    EXPECT_LE(size, 5u);
    body += got.out.substr(line_end + 2, size);
    at = line_end + 2 + size + 2;
    ++chunks;
  }
  // Written whole, the events of this short answer would make just a handful of chunks, so a count
  // above 100 shows they were split.
  EXPECT_GT(chunks, 100u);
  // The pieces joined again must give an ordinary stream, so trickling changes the timing and
  // framing but not the content.
  auto events = parse_sse(body);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "message_stop");
  EXPECT_THAT(body, HasSubstr(R"("text":"slow")"));
}

TEST_F(FakeServerTest, MatchesBySubstringOtherwisePlaysInOrderThenReportsExhaustion) {
  // Positions 0 and 2 have a "match", 1 and 3 have none. The played positions checked at the end
  // refer to this list.
  ASSERT_TRUE(server.set_script_json({{"answers",
                                       {{{"match", "weather"}, {"text", "sunny"}},
                                        {{"text", "first"}},
                                        {{"match", "ok"}, {"text", "tool seen"}},
                                        {{"text", "second"}}}}}));
  // Takes the request by value because it turns streaming off. Gives the answer's text on 200,
  // otherwise the status and error message in one string, so both outcomes can be compared in a
  // single line.
  auto reply_text = [&](json request) {
    request["stream"] = false;
    auto r = post(server.base_url() + "/v1/messages", request, dir, false, {"-w", "\n%{http_code}"});
    auto cut = r.out.rfind('\n');
    json body = json::parse(r.out.substr(0, cut));
    int status = std::stoi(r.out.substr(cut + 1));
    if (status != 200) return std::to_string(status) + " " + body["error"]["message"].get<std::string>();
    return body["content"][0]["text"].get<std::string>();
  };
  // The tool result of the last user message counts as its text.
  json with_result = anthropic_request("look");
  with_result["messages"].push_back(
      {{"role", "assistant"},
       {"content", {{{"type", "tool_use"}, {"id", "t1"}, {"name", "bash"}, {"input", json::object()}}}}});
  with_result["messages"].push_back(
      {{"role", "user"},
       {"content",
        {{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", {{{"type", "text"}, {"text", "exit ok"}}}}}}}});

  // "hello" fits neither match, so the first answer without one plays, although a "match" answer
  // stands before it.
  EXPECT_EQ(reply_text(anthropic_request("hello")), "first");
  EXPECT_EQ(reply_text(anthropic_request("what is the weather like")), "sunny");
  EXPECT_EQ(reply_text(with_result), "tool seen");
  // The weather answer was used up two requests earlier, so the same word now falls through to the
  // next plain answer.
  EXPECT_EQ(reply_text(anthropic_request("the weather again")), "second");
  EXPECT_THAT(reply_text(anthropic_request("more")), HasSubstr("500 fake model server: script exhausted"));

  std::vector<json> played;
  for (const auto& r : server.requests()) played.push_back(r["answer"]);
  // Positions stay those of the original script while answers are removed from it: 1, 0, 2, 3. The
  // exhausted request is logged with null.
  EXPECT_EQ(played, (std::vector<json>{1, 0, 2, 3, nullptr}));
}

// A conversation's steps play in their order whatever else reaches the server: each answer named
// after a call plays only for the request that brings that call's result, and the observer sees
// every request before its answer is chosen.
TEST_F(FakeServerTest, AnswersAfterACallPlayOnlyForThatCallsResult) {
  // Position 2 needs both its conditions: the result of c1 and "exit" in the last user text. The
  // repeated plain answer catches whatever the others do not take.
  ASSERT_TRUE(server.set_script_json({{"answers",
                                       {{{"match", "go"}, {"text", "started"}},
                                        {{"after_call", "c2"}, {"text", "after two"}},
                                        {{"match", "exit"}, {"after_call", "c1"}, {"text", "after one"}},
                                        {{"text", "plain"}, {"repeat", true}}}}}));
  std::vector<std::string> seen;
  // The observer runs on the server's thread while the test reads the list on its own, so both
  // take this lock.
  std::mutex seen_mu;
  server.observe_chat_requests([&](const json& body) {
    std::lock_guard lock(seen_mu);
    // Stores the last message, which is the one that carries the call result.
    seen.push_back(body["messages"].back().dump());
  });
  auto reply_text = [&](json request) {
    request["stream"] = false;
    auto r = post(server.base_url() + "/v1/messages", request, dir, false, {"-w", "\n%{http_code}"});
    auto cut = r.out.rfind('\n');
    json body = json::parse(r.out.substr(0, cut));
    int status = std::stoi(r.out.substr(cut + 1));
    if (status != 200) return std::to_string(status) + " " + body["error"]["message"].get<std::string>();
    return body["content"][0]["text"].get<std::string>();
  };
  // Builds a correctly paired conversation that ends with the result of the given call; without
  // the assistant message the server would refuse it with 400.
  auto anthropic_result = [](const std::string& id) {
    json r = anthropic_request("look");
    r["messages"].push_back(
        {{"role", "assistant"},
         {"content", {{{"type", "tool_use"}, {"id", id}, {"name", "bash"}, {"input", json::object()}}}}});
    r["messages"].push_back(
        {{"role", "user"},
         {"content",
          {{{"type", "tool_result"}, {"tool_use_id", id}, {"content", {{{"type", "text"}, {"text", "exit ok"}}}}}}}});
    return r;
  };
  // The chat counterpart. It turns streaming off itself because it is posted directly and not
  // through reply_text.
  auto openai_result = [](const std::string& id) {
    json r = openai_request("look");
    r["stream"] = false;
    r["messages"].push_back(
        {{"role", "assistant"},
         {"content", ""},
         {"tool_calls", {{{"id", id}, {"type", "function"}, {"function", {{"name", "bash"}, {"arguments", "{}"}}}}}}});
    r["messages"].push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", "exit ok"}});
    return r;
  };
  // A request of another conversation (a result of c9) takes neither of the named answers.
  EXPECT_EQ(reply_text(anthropic_result("c9")), "plain");
  EXPECT_EQ(reply_text(anthropic_request("go on")), "started");
  // c1 takes position 2 although the c2 answer stands earlier in the script and is still unplayed.
  EXPECT_EQ(reply_text(anthropic_result("c1")), "after one");
  // after_call works across protocols: the same kind of answer plays for a "tool" message of the
  // chat form.
  auto chat = post(server.base_url() + "/v1/chat/completions", openai_result("c2"), dir);
  ASSERT_EQ(chat.exit_code, 0);
  EXPECT_EQ(json::parse(chat.out)["choices"][0]["message"]["content"], "after two");
  // The answer for c1 left the script when it played, so the repeated request gets the plain one.
  EXPECT_EQ(reply_text(anthropic_result("c1")), "plain");

  std::vector<json> played;
  for (const auto& r : server.requests()) played.push_back(r["answer"]);
  // In order: c9 falls to 3, "go on" takes 0, c1 takes 2, c2 takes 1, and the second c1 falls back
  // to 3.
  EXPECT_EQ(played, (std::vector<json>{3, 0, 2, 1, 3}));
  std::lock_guard lock(seen_mu);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_THAT(seen[2], HasSubstr("\"tool_use_id\":\"c1\""));
  EXPECT_THAT(seen[3], HasSubstr("\"tool_call_id\":\"c2\""));
  // The lock taken above is held until the test ends. An observer still in place would wait for it
  // during the next request, and curl would run into its time limit. The observer also refers to
  // local variables, while the fixture's server outlives them.
  server.observe_chat_requests(nullptr);
  EXPECT_EQ(reply_text(anthropic_request("more")), "plain");
  EXPECT_EQ(seen.size(), 5u);
}

// Checks the default listing first, then a scripted one behind a path prefix and with a query
// string.
TEST_F(FakeServerTest, ListsModelsAtAnyPathEndingInModels) {
  auto plain = curl({server.base_url() + "/v1/models"});
  ASSERT_EQ(plain.exit_code, 0);
  json listing = json::parse(plain.out);
  ASSERT_TRUE(listing["data"].is_array());
  EXPECT_EQ(listing["data"][0]["id"], "fake-model");

  Script script;
  // The entries differ in their keys and "default" is a number here; the comparison below expects
  // them back exactly as scripted.
  script.models = json::array({{{"id", "router-a"}, {"default", 1}}, {{"id", "router-b"}}});
  server.set_script(script);
  auto routed = curl({server.base_url() + "/models/v1/models?ak=se%2Fcret&x=1"});
  listing = json::parse(routed.out);
  EXPECT_EQ(listing["data"], script.models);
  // The log holds the query decoded: %2F in the URL is recorded as a slash.
  EXPECT_EQ(server.requests().back()["query"], json({{"ak", "se/cret"}, {"x", "1"}}));
}

TEST_F(FakeServerTest, StopEndsStallsAndOpenStreams) {
  // The stall is longer than curl's 20 seconds and the 30 second wait, so the answer cannot arrive
  // by itself during the test.
  ASSERT_TRUE(server.set_script_json({{{"text", "late"}, {"stall_before_headers_ms", 60000}}}));
  // Written by the client thread and read after join, which orders the two accesses without a
  // lock.
  CurlResult stalled;
  std::thread client([&] {
    stalled = post(server.base_url() + "/v1/messages", anthropic_request("x"), dir, false, {"-w", "\n%{http_code}"});
  });
  // The result is kept and asserted later. A failing ASSERT here would return while the thread is
  // still joinable, and destroying such a std::thread terminates the program.
  const bool arrived = server.wait_for_requests(1, std::chrono::seconds(30));
  server.stop();  // ends the stall either way, so the client always comes back
  client.join();
  ASSERT_TRUE(arrived) << "the stalled request did not reach the server within 30 s";
  // Either a 503 or a dropped connection, depending on who wins the race; never the answer.
  EXPECT_THAT(stalled.out, ::testing::Not(HasSubstr("late")));
  // -w puts the status at the very end of the output, so this rejects a 200 whatever the body
  // says.
  EXPECT_THAT(stalled.out, ::testing::Not(::testing::EndsWith("200")));
}

TEST(SplitPieces, KeepsCharactersWholeAndConcatenatesBack) {
  struct Case {
    std::string text;
    int pieces;
    std::size_t expected;
  };
  // Pieces are limited by characters, not bytes: "ab" in 5 gives 2, and the empty text still gives
  // one empty piece. "€€" is six bytes but two characters, so it splits into two pieces of three
  // bytes.
  const std::vector<Case> cases = {{"abcdefg", 3, 3}, {"ab", 5, 2}, {"", 3, 1},
                                   {"héé€𝄞x", 4, 4},  {"€€", 2, 2}, {"abc", 1, 1}};
  for (const auto& c : cases) {
    auto parts = split_pieces(c.text, c.pieces);
    ASSERT_EQ(parts.size(), c.expected) << c.text;
    std::string joined;
    for (const auto& p : parts) {
      joined += p;
      // Every piece must be valid JSON string content on its own, so no split inside a character.
      EXPECT_NO_THROW((void)json(p).dump()) << c.text;
    }
    EXPECT_EQ(joined, c.text);
  }
}

TEST(ParseScript, RefusesUnknownKeysAndBadValues) {
  struct Case {
    json script;
    const char* error_part;
  };
  // Each case breaks one rule, and the error must name it. The second endless case has a last
  // block, but redacted_thinking has no text, thinking or input to repeat. The final case
  // misspells a key at the top level of the script.
  const std::vector<Case> cases = {
      {{{{"txt", "typo"}}}, "unknown key \"txt\""},
      {{{{"blocks", {{{"type", "tool_use"}, {"name", "x"}}}}}}, "needs \"id\""},
      {{{{"blocks", {{{"type", "image"}}}}}}, "unknown block type"},
      {{{{"status", 42}}}, "out of range"},
      {{{{"stall_between_events_ms", -1}}}, "must not be negative"},
      {{{{"trickle_bytes", -5}}}, "must not be negative"},
      {{{{"endless", true}}}, "needs a last block"},
      {{{{"blocks", {{{"type", "redacted_thinking"}, {"data", "x"}}}}, {"endless", true}}}, "needs a last block"},
      {{{"answers", json::array()}, {"model", json::array()}}, "unknown key \"model\""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_script(c.script);
    // A script that is accepted by mistake is printed, since the table has no case names.
    ASSERT_FALSE(parsed) << c.script.dump();
    EXPECT_THAT(parsed.error(), HasSubstr(c.error_part));
  }
  // A valid script must still pass, so refusing everything would not satisfy this test.
  EXPECT_TRUE(parse_script(json::array({{{"text", "ok"}, {"repeat", true}}})));
}

// Covers what the in-process tests cannot: the command-line options, the port printed on standard
// output, and an orderly exit on a signal.
TEST(FakeServerProgram, PrintsItsPortServesAndEndsOnSigterm) {
  TempDir dir;
  write_file(dir.path() / "script.json",
             R"({"answers": [{"text": "from the program"}], "models": [{"id": "scripted-model"}]})");
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string bin = ::tevra::testing::build_path("tests/support/fake_model_server/fake_model_server");
  std::string script = (dir.path() / "script.json").string();
  std::string log = (dir.path() / "log.jsonl").string();
  // Port 0 lets the program choose, so the test must read the printed number before it can
  // connect. These strings own the memory that args points into.
  std::vector<std::string> args_s = {bin, "--port", "0", "--script", script, "--log", log};
  std::vector<char*> args;
  for (auto& a : args_s) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &actions, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // With this end closed, a program that dies early makes the read below return 0 and fail the
  // test instead of leaving it to wait.
  close(out[1]);

  // Reap the child whatever happens below, never waiting unboundedly.
  struct Reaper {
    pid_t pid;
    int status = -1;
    bool reaped = false;
    // Polls without blocking for up to 1000 times 10 ms, about 10 seconds, then kills the child
    // and collects it. The reaped flag stops a second waitpid on a process id that may by then
    // belong to another process.
    void finish() {
      for (int i = 0; i < 1000 && !reaped; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid)
          reaped = true;
        else
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        reaped = true;
      }
    }
    // Covers a failed ASSERT, which returns from the test early: the child is killed at once, so
    // it does not outlive the test.
    ~Reaper() {
      if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
    }
  } reaper{pid};

  std::string line;
  char c;
  // Reads byte by byte up to the newline, so it does not wait for output beyond the port line.
  // Each byte may take up to 10 seconds to arrive.
  while (line.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "no port printed";
    ASSERT_EQ(read(out[0], &c, 1), 1);
    line += c;
  }
  close(out[0]);
  int port = std::stoi(line);
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto models = curl({base + "/v1/models"});
  ASSERT_EQ(models.exit_code, 0);
  EXPECT_EQ(json::parse(models.out)["data"][0]["id"], "scripted-model");
  auto answer = post(base + "/v1/messages", anthropic_request("hi"), dir);
  EXPECT_THAT(answer.out, HasSubstr("from the program"));

  // The program has to handle the signal and exit with 0. Dying from SIGTERM, or from the SIGKILL
  // that follows a timeout, would fail WIFEXITED.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  reaper.finish();
  ASSERT_TRUE(WIFEXITED(reaper.status));
  EXPECT_EQ(WEXITSTATUS(reaper.status), 0);
  // Read after the program has ended, so the log is complete. The two lines are the models listing
  // and the chat request.
  std::string logged = read_file(log);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2);
}

}  // namespace
}  // namespace tevra::fake_model
