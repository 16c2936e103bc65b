// The scripted answers of the fake model server: what each model request gets back.
// Read from the JSON script file (format documented in fake_model_server.h) or built in C++ by
// tests; both wire protocols render the same `Answer` in their own shape.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tevra::fake_model {

enum class BlockKind { Text, Thinking, RedactedThinking, ToolUse };

// One content block of an answer. `pieces` is how many deltas carry its text (text, thinking) or
// its input JSON (tool use); pieces never split a UTF-8 character.
struct Block {
  BlockKind kind = BlockKind::Text;
  std::string text;                                 // text, thinking text, or redacted-thinking data
  std::string signature;                            // thinking only; empty sends no signature_delta
  std::string id;                                   // tool use
  std::string name;                                 // tool use
  nlohmann::json input = nlohmann::json::object();  // tool use
  std::optional<std::string> input_json;            // tool use: sent verbatim instead of `input` dumped
  int pieces = 1;

  static Block make_text(std::string text, int pieces = 1);
  static Block make_thinking(std::string thinking, std::string signature, int pieces = 1);
  static Block make_tool_use(std::string id, std::string name, nlohmann::json input, int pieces = 3);

  // The input JSON text as it is streamed.
  std::string input_text() const;
};

struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
};

// A mid-stream error event (Anthropic "error" event; an {"error": ...} chunk on the chat path).
struct StreamError {
  std::string type = "overloaded_error";
  std::string message = "Overloaded";
};

struct Answer {
  std::optional<std::string> match;  // play only for requests whose last user text contains this
  // Play only for requests whose newest tool result answers the call with this id.
  std::optional<std::string> after_call;
  std::optional<std::string> model;  // play only for requests naming this model
  bool repeat = false;               // stays in the script after being played
  std::vector<Block> blocks;
  std::optional<std::string> stop_reason;  // Anthropic spelling; default from the blocks
  Usage usage;

  int status = 200;                    // anything else answers with this status and `body` instead of a stream
  std::optional<nlohmann::json> body;  // a string is sent as it is, other JSON is dumped
  std::optional<std::string> retry_after;
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers

  int stall_before_headers_ms = 0;
  int stall_before_first_event_ms = 0;
  int stall_between_events_ms = 0;
  int keep_alive_lines = 0;               // ": keep-alive" comment lines before every event
  std::optional<int> cut_after_events;    // close the connection after this many events
  std::optional<int> end_after_events;    // end the body cleanly after this many events
  std::optional<int> error_after_events;  // send `error` after this many events, then end
  StreamError error;
  bool ping = true;                                    // Anthropic: a "ping" event right after "message_start"
  std::optional<std::vector<std::string>> raw_events;  // written verbatim instead of rendering
  // The last block never ends: its deltas are sent again and again until the client leaves.
  bool endless = false;
  // Each event goes out this many bytes at a time, `stall_between_events_ms` between the pieces
  // (0: whole events).
  int trickle_bytes = 0;

  static Answer text(std::string text);
  static Answer tool_use(std::string id, std::string name, nlohmann::json input, int pieces = 3);

  // "end_turn", "tool_use", ... as the Anthropic service spells it.
  std::string effective_stop_reason() const;
};

struct Script {
  std::vector<Answer> answers;
  std::optional<nlohmann::json> models;  // the "data" array of the models listing
  int models_status = 200;
  std::optional<std::string> models_body;  // sent verbatim instead of the listing
  int models_stall_ms = 0;
};

std::expected<Answer, std::string> parse_answer(const nlohmann::json& value);
std::expected<Script, std::string> parse_script(const nlohmann::json& value);
std::expected<Script, std::string> load_script_file(const std::filesystem::path& path);

// Splits `text` into at most `pieces` non-empty parts on UTF-8 character boundaries; the parts
// concatenate to `text`. An empty text gives one empty part.
std::vector<std::string> split_pieces(const std::string& text, int pieces);

}  // namespace tevra::fake_model
