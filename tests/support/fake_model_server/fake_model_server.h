// A scripted stand-in for the model services, on plain HTTP at 127.0.0.1, used by every
// end-to-end test of pavix (in-process through `FakeModelServer`, or as the `fake_model_server`
// program). It speaks both streamed protocols, checks tool-call pairing as the real services do,
// and records every request.
//
// Routes (any prefix before them is accepted, so a base URL may carry a path):
//   POST .../v1/messages          Anthropic Messages; server-sent events when "stream" is true
//   POST .../chat/completions     OpenAI-compatible chat completions (streamed likewise)
//   GET  .../models               the models listing: {"object": "list", "data": [...]}
// Anything else gets 404 with a JSON error; it is still logged.
//
// Script format (a JSON file for the program, or `parse_script` / the C++ structs of script.h):
//
//   {
//     "answers": [
//       {"text": "Hello!"},
//       {"match": "list the files",
//        "blocks": [
//          {"type": "thinking", "thinking": "I should look.", "signature": "sig-1", "pieces": 2},
//          {"type": "text", "text": "Looking."},
//          {"type": "tool_use", "id": "toolu_1", "name": "glob", "input": {"pattern": "*"},
//           "pieces": 3}],
//        "usage": {"input_tokens": 12, "output_tokens": 7,
//                  "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0}},
//       {"status": 429, "retry_after": "2"},
//       {"text": "late", "stall_before_headers_ms": 200, "stall_between_events_ms": 10,
//        "keep_alive_lines": 1},
//       {"text": "broken", "cut_after_events": 3},
//       {"text": "half", "end_after_events": 4},
//       {"text": "busy", "error_after_events": 2,
//        "error": {"type": "overloaded_error", "message": "Overloaded"}}
//     ],
//     "models": [{"id": "fake-model", "context_window": 200000, "default": true}]
//   }
//
// A bare array is taken as the "answers" list. Unknown keys are refused, so typos fail loudly.
//
// Choosing the answer for a chat request (a POST to either protocol; the listing uses none):
//   1. the first answer with an "after_call" naming the call whose result ends the request's
//      messages (and no "match"); otherwise
//   2. the first answer with a "match" whose text occurs in the request's last user text (the
//      user messages, with their tool results and tool messages, after the last assistant
//      message), and whose "after_call", if it has one, names that call; otherwise
//   3. the first answer with neither, so unmatched answers play in order.
// A played answer leaves the script unless it has "repeat": true. With none left the request
// gets status 500 and a body saying the script is exhausted. A request whose tool calls and
// tool results do not pair up is refused with 400 before any answer is chosen, exactly as the
// real services refuse it, and consumes nothing.
//
// Answer keys:
//   "after_call"    plays only for a request whose messages end with the result of the call with
//                   this id: a conversation's steps in their order, which no request of another
//                   run (with calls of other ids) can take
//   "model"         plays only for requests naming this model (other answers play for any);
//                   list such answers first, so that their requests never take another's
//   "text"          shorthand for one text block (placed before "blocks")
//   "blocks"        text {"text", "pieces"}; thinking {"thinking", "signature", "pieces"};
//                   redacted_thinking {"data"}; tool_use {"id", "name", "input" | "input_json"
//                   (raw text, may be invalid JSON), "pieces" (default 3)}. "pieces" is how many
//                   deltas carry the text or the input JSON (never more than its characters).
//   "stop_reason"   Anthropic spelling ("end_turn", "tool_use", "max_tokens", ...); the chat path
//                   maps it to "stop", "tool_calls", "length". Default: "tool_use" when a tool_use
//                   block is present, else "end_turn".
//   "usage"         token counts, reported in message_start/message_delta, or the final usage
//                   chunk (prompt_tokens, completion_tokens, prompt_tokens_details.cached_tokens).
//   "status", "body", "retry_after"
//                   a status other than 200 answers with it instead of a stream; "body" (a string
//                   sent as it is, or JSON) defaults to the protocol's error body for the status;
//                   "retry_after" becomes the Retry-After header.
//   "headers"       extra response headers, e.g. {"x-qv-logid": "abc"}.
//   "stall_before_headers_ms", "stall_before_first_event_ms", "stall_between_events_ms"
//   "keep_alive_lines"   that many ": keep-alive" comment lines before every event.
//   "cut_after_events"   close the connection abruptly once that many events were sent.
//   "end_after_events"   end the response cleanly (its body complete, as a service that closes
//                   early does) once that many events were sent: no message_stop, no [DONE].
//   "error_after_events", "error"
//                   after that many events send an error event ({"type": "error", "error": {...}}
//                   on the Anthropic path, {"error": {...}} as a data chunk on the chat path) and
//                   end the stream. "error" alone means before the first event.
//   "ping"          Anthropic only: a "ping" right after "message_start" (default true).
//   "raw_events"    strings written verbatim as the events (for malformed streams).
//   "endless"       true: the last block never ends; its deltas are sent again and again
//                   (with the stalls between them) until the client goes away or the server
//                   stops. Needs a last block with text, thinking or input.
//   "trickle_bytes" each event goes out this many bytes at a time, with
//                   "stall_between_events_ms" before every piece instead of every event.
// Events counted by the knobs are whole server-sent events, comments excluded; the Anthropic
// stream is message_start, ping, then per block content_block_start / deltas /
// content_block_stop, then message_delta and message_stop. The chat stream is a role chunk,
// the delta chunks, a finish_reason chunk, a usage chunk and "data: [DONE]".
//
// Script keys for the listing: "models" (the "data" array; a one-model default otherwise),
// "models_status", "models_body" (sent verbatim), "models_stall_ms".
//
// Request log: one JSON object per request, in arrival order, kept in memory (`requests()`)
// and appended as a line to the log file: {"seq", "method", "path", "query" (object),
// "headers" (object, names lower-cased, repeats joined with ", "), "body" (parsed JSON, or the
// text when it is not JSON), "answer" (the position in the script of the answer played,
// appended answers counting on from the last `set_script`; null when none was), "status"}.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/fake_model_server/script.h"

namespace tevra::fake_model {

struct ServerOptions {
  std::uint16_t port = 0;          // 0 picks a free port
  std::filesystem::path log_path;  // empty: the request log is kept in memory only
};

class FakeModelServer {
 public:
  FakeModelServer();
  ~FakeModelServer();  // stops
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  // Binds 127.0.0.1 and serves on a background thread. Fails when the port is taken, the log
  // file cannot be opened, or the server was started before.
  std::expected<void, std::string> start(const ServerOptions& options = {});
  // Ends every stall and stream, closes all connections and joins the threads. Idempotent.
  void stop();

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>", no trailing slash

  void set_script(Script script);  // replaces answers and listing
  std::expected<void, std::string> set_script_json(const nlohmann::json& script);
  void append_answer(Answer answer);
  std::expected<void, std::string> append_answer_json(const nlohmann::json& answer);
  std::size_t answers_left() const;

  // Calls `observer` with the body of each chat request, on the server's thread, before the
  // request's answer is chosen (so before the model's next step reaches the client): a test
  // looks there at what the call whose result the request carries left behind. An empty
  // function stops it.
  void observe_chat_requests(std::function<void(const nlohmann::json& body)> observer);

  std::vector<nlohmann::json> requests() const;
  // Waits until at least `count` requests were logged; false when `timeout` passed first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A script answer (JSON form) that calls one tool.
inline nlohmann::json tool_call_answer(std::string id, std::string name, nlohmann::json input) {
  return {{"blocks", nlohmann::json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}})}};
}

// The names of the tools a logged chat completions request offered, in order. A request without
// a body, or a tool without a function name, throws (the test fails naming the missing key).
inline std::vector<std::string> offered_tool_names(const nlohmann::json& request) {
  std::vector<std::string> names;
  for (const auto& t : request.at("body").value("tools", nlohmann::json::array())) {
    names.push_back(t.at("function").at("name").get<std::string>());
  }
  return names;
}

}  // namespace tevra::fake_model
