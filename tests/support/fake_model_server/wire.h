// The two model wire protocols as the fake model server speaks them: rendering a scripted answer
// as server-sent events or a plain JSON answer, error bodies, and the request checks the real
// services make. Used by the server; pure functions, so tests can call them directly.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_model_server/script.h"

namespace tevra::fake_model {

enum class Protocol { Anthropic, OpenAi };

// The events of the last block's deltas within a streamed answer: [first, end).
struct DeltaRange {
  std::size_t first = 0;
  std::size_t end = 0;
};

// Every server-sent event of a streamed answer, in order, each ending in a blank line; with
// `last_deltas`, also where the last block's deltas are (an endless answer repeats them).
std::vector<std::string> stream_events(Protocol protocol, const Answer& answer, const std::string& model,
                                       const std::string& id, DeltaRange* last_deltas = nullptr);

// The event that reports `error` mid-stream.
std::string error_event(Protocol protocol, const StreamError& error);

// The JSON answer of a request that did not ask for a stream.
nlohmann::ordered_json message_body(Protocol protocol, const Answer& answer, const std::string& model,
                                    const std::string& id);

// An error body in the protocol's shape.
nlohmann::ordered_json error_body(Protocol protocol, const std::string& type, const std::string& message);

// The error type the real services give with a status ("rate_limit_error" for 429, ...).
std::string error_type_for_status(int status);

// The service's refusal text when the request's messages are malformed or its tool calls and
// tool results do not pair up; none when the request is acceptable.
std::optional<std::string> check_request(Protocol protocol, const nlohmann::json& body);

// The text that `match` is looked up in: the messages after the last assistant message (the last
// user message, with its tool results), or the last user message when the conversation ends
// with an assistant message.
std::string last_user_text(const nlohmann::json& body);

// The id of the call that the request's newest tool result answers (a "tool" message's
// tool_call_id, a tool_result block's tool_use_id), when its messages end with tool results.
std::optional<std::string> newest_tool_result_call(const nlohmann::json& body);

}  // namespace tevra::fake_model
