/*
 * Turns a scripted `Answer` into what goes on the wire, either as a list of ready-framed
 * server-sent events or as one plain JSON body, and reads incoming requests to validate them and
 * pull out the values an answer can be matched on. The protocol argument picks one of two
 * renderers over the same blocks, so a new block kind has to be handled in both renderers and in
 * `message_body`. The functions keep no state between calls and do no I/O or waiting; pacing and
 * cutting the stream is left to the caller, which gets one string per event. Ordered JSON is used
 * for output so that keys appear in the order written here, while requests are read as plain
 * `json`.
 */
#include "tests/support/fake_model_server/wire.h"

#include <set>

namespace tevra::fake_model {

namespace {

using ojson = nlohmann::ordered_json;
using nlohmann::json;

// The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would throw.
// Output is compact, on a single line.
std::string dump(const ojson& value) { return value.dump(-1, ' ', false, ojson::error_handler_t::replace); }

// The blank line ends the event. One "data:" line is enough because `dump` escapes newlines inside
// strings.
std::string anthropic_event(const std::string& name, const ojson& data) {
  return "event: " + name + "\ndata: " + dump(data) + "\n\n";
}

// Chat-path framing: the event has no name, so a client tells chunks apart by their JSON alone.
std::string data_event(const ojson& data) { return "data: " + dump(data) + "\n\n"; }

// Translates the Anthropic spelling kept in the script. A reason outside these three, such as
// "stop_sequence", passes through unchanged, so a script can also send a value of its own.
std::string openai_finish_reason(const std::string& stop_reason) {
  if (stop_reason == "end_turn") return "stop";
  if (stop_reason == "tool_use") return "tool_calls";
  if (stop_reason == "max_tokens") return "length";
  return stop_reason;
}

// Parsed input for the plain JSON answer; text that is not JSON stays a string.
ojson tool_input_value(const Block& b) {
  // `input_json` wins over `input` when both are set. Parsing runs with exceptions off, so broken
  // text such as `{"a":` gives a discarded value and is then returned as a JSON string.
  if (!b.input_json) return ojson(b.input);
  ojson parsed = ojson::parse(*b.input_json, nullptr, false);
  return parsed.is_discarded() ? ojson(*b.input_json) : parsed;
}

// Renders the whole stream up front. `last_deltas` is overwritten for each block and so ends up
// describing the last one, as a half-open index range into the result; with no blocks it is left
// as the caller passed it. With a ping and one text block in two pieces, the events are
// message_start 0, ping 1, block start 2, deltas 3 and 4, block stop 5, and the range is {3, 5}.
std::vector<std::string> anthropic_events(const Answer& answer, const std::string& model, const std::string& id,
                                          DeltaRange& last_deltas) {
  std::vector<std::string> out;
  // The opening usage carries the input counts and a fixed output count of 1; the scripted output
  // count is sent in "message_delta" at the end.
  ojson start_usage = {{"input_tokens", answer.usage.input_tokens},
                       {"cache_creation_input_tokens", answer.usage.cache_creation_input_tokens},
                       {"cache_read_input_tokens", answer.usage.cache_read_input_tokens},
                       {"output_tokens", 1}};
  out.push_back(anthropic_event("message_start", {{"type", "message_start"},
                                                  {"message",
                                                   {{"id", id},
                                                    {"type", "message"},
                                                    {"role", "assistant"},
                                                    {"model", model},
                                                    {"content", ojson::array()},
                                                    {"stop_reason", nullptr},
                                                    {"stop_sequence", nullptr},
                                                    {"usage", start_usage}}}}));
  // The ping shifts the index of each later event by one, which is why delta positions are taken
  // from `out.size()` and not computed from the blocks.
  if (answer.ping) out.push_back(anthropic_event("ping", {{"type", "ping"}}));

  for (std::size_t index = 0; index < answer.blocks.size(); ++index) {
    const Block& b = answer.blocks[index];
    auto start = [&](ojson block) {
      out.push_back(
          anthropic_event("content_block_start",
                          {{"type", "content_block_start"}, {"index", index}, {"content_block", std::move(block)}}));
    };
    auto delta = [&](ojson d) {
      out.push_back(anthropic_event("content_block_delta",
                                    {{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(d)}}));
    };
    // Taken before `start` pushes its event, hence the + 1. A block that sends no deltas, such as
    // redacted thinking, gets an empty range.
    const std::size_t deltas_from = out.size() + 1;  // after the block's start
    switch (b.kind) {
      case BlockKind::Text:
        start({{"type", "text"}, {"text", ""}});
        for (const auto& piece : split_pieces(b.text, b.pieces)) {
          // `split_pieces` gives one empty part for an empty text; skipping it leaves such a block
          // with only its start and stop events.
          if (!piece.empty()) delta({{"type", "text_delta"}, {"text", piece}});
        }
        break;
      case BlockKind::Thinking:
        start({{"type", "thinking"}, {"thinking", ""}, {"signature", ""}});
        for (const auto& piece : split_pieces(b.text, b.pieces)) {
          if (!piece.empty()) delta({{"type", "thinking_delta"}, {"thinking", piece}});
        }
        // The signature follows the thinking text and counts as one of the block's deltas, so it
        // falls inside the recorded range.
        if (!b.signature.empty()) delta({{"type", "signature_delta"}, {"signature", b.signature}});
        break;
      case BlockKind::RedactedThinking: start({{"type", "redacted_thinking"}, {"data", b.text}}); break;
      case BlockKind::ToolUse:
        // The block opens with an empty input object. The real input arrives as text fragments
        // that are valid JSON only once joined, and `input_json` may make even the joined text
        // invalid on purpose.
        start({{"type", "tool_use"}, {"id", b.id}, {"name", b.name}, {"input", ojson::object()}});
        for (const auto& piece : split_pieces(b.input_text(), b.pieces)) {
          if (!piece.empty()) delta({{"type", "input_json_delta"}, {"partial_json", piece}});
        }
        break;
    }
    // Must be recorded before the stop event is pushed, or the range would include it.
    last_deltas = DeltaRange{deltas_from, out.size()};
    out.push_back(anthropic_event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}}));
  }

  out.push_back(anthropic_event(
      "message_delta", {{"type", "message_delta"},
                        {"delta", {{"stop_reason", answer.effective_stop_reason()}, {"stop_sequence", nullptr}}},
                        {"usage", {{"output_tokens", answer.usage.output_tokens}}}}));
  out.push_back(anthropic_event("message_stop", {{"type", "message_stop"}}));
  return out;
}

// Chat counterpart of `anthropic_events`, with the same contract for `last_deltas`. Blocks have no
// start or stop events here: text and thinking go straight out as deltas, and only a tool call has
// an opening chunk. Since the role chunk sits at index 0, a first text block has deltas from index
// 1, while a first tool call opens at 1 and has deltas from 2.
std::vector<std::string> openai_events(const Answer& answer, const std::string& model, const std::string& id,
                                       DeltaRange& last_deltas) {
  std::vector<std::string> out;
  // Each chunk built here repeats the same id and model and holds a single choice. `finish_reason`
  // is null on all but the closing chunk.
  auto chunk = [&](ojson delta, ojson finish_reason) {
    out.push_back(data_event(
        {{"id", id},
         {"object", "chat.completion.chunk"},
         {"created", 0},
         {"model", model},
         {"choices",
          ojson::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}}})}}));
  };
  chunk({{"role", "assistant"}, {"content", ""}}, nullptr);
  // Counts tool calls only, not blocks. For text followed by two tool calls the indexes are 0 and
  // 1 here, but 1 and 2 in the Anthropic stream.
  std::size_t tool_index = 0;
  for (const Block& b : answer.blocks) {
    // A tool call's deltas follow the chunk that opens it.
    const std::size_t deltas_from = out.size() + (b.kind == BlockKind::ToolUse ? 1 : 0);
    switch (b.kind) {
      case BlockKind::Text:
        for (const auto& piece : split_pieces(b.text, b.pieces)) {
          if (!piece.empty()) chunk({{"content", piece}}, nullptr);
        }
        break;
      case BlockKind::Thinking:
        for (const auto& piece : split_pieces(b.text, b.pieces)) {
          if (!piece.empty()) chunk({{"reasoning_content", piece}}, nullptr);
        }
        break;
      case BlockKind::RedactedThinking: break;  // the chat protocol has no such block
      case BlockKind::ToolUse: {
        chunk({{"tool_calls", ojson::array({{{"index", tool_index},
                                             {"id", b.id},
                                             {"type", "function"},
                                             {"function", {{"name", b.name}, {"arguments", ""}}}}})}},
              nullptr);
        for (const auto& piece : split_pieces(b.input_text(), b.pieces)) {
          if (piece.empty()) continue;
          // Later fragments carry neither id nor name; the index is what ties them to the call
          // opened above.
          chunk({{"tool_calls", ojson::array({{{"index", tool_index}, {"function", {{"arguments", piece}}}}})}},
                nullptr);
        }
        ++tool_index;
        break;
      }
    }
    last_deltas = DeltaRange{deltas_from, out.size()};
  }
  // The finish reason travels alone with an empty delta, after all content.
  chunk(ojson::object(), openai_finish_reason(answer.effective_stop_reason()));
  const auto& u = answer.usage;
  // Usage comes in a chunk of its own with no choices, so a client must not assume that `choices`
  // has a first element. The total is input plus output, for example 10 + 5 = 15; cached tokens
  // are reported as a detail and not added.
  out.push_back(data_event({{"id", id},
                            {"object", "chat.completion.chunk"},
                            {"created", 0},
                            {"model", model},
                            {"choices", ojson::array()},
                            {"usage",
                             {{"prompt_tokens", u.input_tokens},
                              {"completion_tokens", u.output_tokens},
                              {"total_tokens", u.input_tokens + u.output_tokens},
                              {"prompt_tokens_details", {{"cached_tokens", u.cache_read_input_tokens}}}}}}));
  // The end marker is plain text, not JSON, so it bypasses `data_event`, which would quote it.
  out.push_back("data: [DONE]\n\n");
  return out;
}

// Text of a content value: a string, or the text parts (and tool-result contents) of an array.
void append_content_text(const json& content, std::string& out) {
  // The separator depends on `out` being non-empty, so it also falls between the texts of separate
  // messages when a caller reuses the same string.
  auto add = [&](const std::string& s) {
    if (!out.empty()) out += "\n";
    out += s;
  };
  if (content.is_string()) {
    add(content.get<std::string>());
    return;
  }
  // Null, which chat messages may have as content, and other non-array values add nothing.
  if (!content.is_array()) return;
  for (const auto& part : content) {
    if (!part.is_object()) continue;
    auto text = part.find("text");
    if (text != part.end() && text->is_string()) add(text->get<std::string>());
    // Tool results nest their own content, again a string or an array, so the same function
    // handles it. A part having both keys adds its text first.
    auto inner = part.find("content");
    if (inner != part.end()) append_content_text(*inner, out);
  }
}

// Gives an empty string for a non-object or for a missing or non-string role. A non-empty result
// therefore proves that the message is an object.
std::string role_of(const json& message) {
  if (!message.is_object()) return {};
  auto it = message.find("role");
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ", ";
    out += id;
  }
  return out;
}

// Blocks of one type in an Anthropic message's content, as (position, id) pairs.
std::vector<std::pair<std::size_t, std::string>> block_ids(const json& message, const char* type, const char* id_key) {
  std::vector<std::pair<std::size_t, std::string>> out;
  auto content = message.find("content");
  if (content == message.end() || !content->is_array()) return out;
  // `j` counts all blocks, not just matching ones, so that error messages can point at the real
  // position in the request.
  for (std::size_t j = 0; j < content->size(); ++j) {
    const auto& block = (*content)[j];
    // The type is compared as a JSON value, so a missing or non-string type simply fails to match
    // and does not throw.
    if (!block.is_object() || block.value("type", json()) != type) continue;
    auto id = block.find(id_key);
    // A block without a usable id is kept with an empty one, so it still takes part in the pairing
    // checks.
    out.emplace_back(j, id != block.end() && id->is_string() ? id->get<std::string>() : "");
  }
  return out;
}

// Checks tool pairing in both directions: an assistant's calls look forward to the next message,
// and a user's results look back to the previous one. Returns the first problem found, or nothing
// when the history is acceptable. If message 1 calls a and b and message 2 answers only a, the
// error names messages.2 and lists b.
std::optional<std::string> check_anthropic(const json& messages) {
  std::set<std::string> seen;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json& m = messages[i];
    const std::string role = role_of(m);
    if (role != "user" && role != "assistant") {
      return "messages." + std::to_string(i) + ".role: Input should be 'user' or 'assistant'";
    }
    if (role == "assistant") {
      auto uses = block_ids(m, "tool_use", "id");
      for (const auto& [j, id] : uses) {
        // `seen` lives across the whole conversation, so reusing an id from a much earlier turn is
        // also rejected.
        if (!seen.insert(id).second) {
          return "messages." + std::to_string(i) + ".content." + std::to_string(j) + ": `tool_use` ids must be unique";
        }
      }
      if (uses.empty()) continue;
      std::set<std::string> answered;
      // The bounds test must come first. When the assistant message is the last one, `answered`
      // stays empty and all its calls are reported as missing.
      if (i + 1 < messages.size() && role_of(messages[i + 1]) == "user") {
        for (const auto& [j, id] : block_ids(messages[i + 1], "tool_result", "tool_use_id")) {
          answered.insert(id);
        }
      }
      std::vector<std::string> missing;
      for (const auto& [j, id] : uses) {
        if (!answered.count(id)) missing.push_back(id);
      }
      if (!missing.empty()) {
        return "messages." + std::to_string(i + 1) +
               ": `tool_use` ids were found without `tool_result` blocks immediately after: " + join(missing) +
               ". Each `tool_use` block must have a corresponding `tool_result` block in the next "
               "message.";
      }
    } else {
      // Stays empty when there is no assistant message directly before this one, which makes any
      // tool result here unexpected.
      std::set<std::string> previous;
      if (i > 0 && role_of(messages[i - 1]) == "assistant") {
        for (const auto& [j, id] : block_ids(messages[i - 1], "tool_use", "id")) previous.insert(id);
      }
      for (const auto& [j, id] : block_ids(m, "tool_result", "tool_use_id")) {
        if (!previous.count(id)) {
          return "messages." + std::to_string(i) + ".content." + std::to_string(j) +
                 ": unexpected `tool_use_id` found in `tool_result` blocks: " + id +
                 ". Each `tool_result` block must have a corresponding `tool_use` block in the "
                 "previous message.";
        }
      }
    }
  }
  return std::nullopt;
}

// Walks the history once, keeping the calls still waiting for an answer in `open`. Tool messages
// may answer in any order, but all must arrive before a message of another role. After calls a and
// b, the tool messages b, a pass, while b followed by a user message reports a.
std::optional<std::string> check_openai(const json& messages) {
  std::vector<std::string> open;  // ids of the last assistant's calls not yet answered
  bool in_tool_run = false;
  auto unanswered = [&]() {
    return "An assistant message with 'tool_calls' must be followed by tool messages responding to "
           "each 'tool_call_id'. The following tool_call_ids did not have response messages: " +
           join(open);
  };
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json& m = messages[i];
    const std::string role = role_of(m);
    if (role == "tool") {
      std::string id;
      auto it = m.find("tool_call_id");
      if (it != m.end() && it->is_string()) id = it->get<std::string>();
      // A missing id is treated as empty on both sides, so it matches only a call that also lacked
      // one. A second answer to the same call fails, as the first removed it from `open`.
      auto pos = std::find(open.begin(), open.end(), id);
      if (!in_tool_run || pos == open.end()) {
        return "Invalid parameter: messages with role 'tool' must be a response to a preceeding "
               "message with 'tool_calls'.";
      }
      open.erase(pos);
      continue;
    }
    // Past this line `open` is empty, so the calls collected below belong to this assistant
    // message alone.
    if (!open.empty()) return unanswered();
    in_tool_run = false;
    if (role != "assistant") continue;
    auto calls = m.find("tool_calls");
    if (calls == m.end() || !calls->is_array() || calls->empty()) continue;
    for (const auto& call : *calls) {
      std::string id;
      if (call.is_object() && call.contains("id") && call["id"].is_string()) {
        id = call["id"].get<std::string>();
      }
      open.push_back(id);
    }
    in_tool_run = true;
  }
  // The history may also end while calls are waiting, which no later message would reveal.
  if (!open.empty()) return unanswered();
  return std::nullopt;
}

}  // namespace

// Protocol switch for a successful stream. The renderers need a range to write to, so a local one
// is filled and copied out only if the caller asked for it.
std::vector<std::string> stream_events(Protocol protocol, const Answer& answer, const std::string& model,
                                       const std::string& id, DeltaRange* last_deltas) {
  DeltaRange range;
  auto events = protocol == Protocol::Anthropic ? anthropic_events(answer, model, id, range)
                                                : openai_events(answer, model, id, range);
  if (last_deltas) *last_deltas = range;
  return events;
}

// Wraps the same body a failed plain response would have, so mid-stream and up-front errors look
// alike to a client apart from the framing.
std::string error_event(Protocol protocol, const StreamError& error) {
  if (protocol == Protocol::Anthropic) {
    return anthropic_event("error", error_body(protocol, error.type, error.message));
  }
  return data_event(error_body(protocol, error.type, error.message));
}

// The non-streamed form of the same answer. Anthropic keeps the blocks in order; the chat form
// flattens them, so text "a", a tool call and text "b" become the content "ab" plus one entry in
// `tool_calls`, and redacted thinking is dropped. `pieces` has no effect here.
nlohmann::ordered_json message_body(Protocol protocol, const Answer& answer, const std::string& model,
                                    const std::string& id) {
  const auto& u = answer.usage;
  if (protocol == Protocol::Anthropic) {
    ojson content = ojson::array();
    for (const Block& b : answer.blocks) {
      switch (b.kind) {
        case BlockKind::Text: content.push_back({{"type", "text"}, {"text", b.text}}); break;
        case BlockKind::Thinking:
          content.push_back({{"type", "thinking"}, {"thinking", b.text}, {"signature", b.signature}});
          break;
        case BlockKind::RedactedThinking: content.push_back({{"type", "redacted_thinking"}, {"data", b.text}}); break;
        case BlockKind::ToolUse:
          // The input is sent as a JSON value here, while the chat form below sends `arguments` as
          // a string holding JSON text.
          content.push_back({{"type", "tool_use"}, {"id", b.id}, {"name", b.name}, {"input", tool_input_value(b)}});
          break;
      }
    }
    return {{"id", id},
            {"type", "message"},
            {"role", "assistant"},
            {"model", model},
            {"content", std::move(content)},
            {"stop_reason", answer.effective_stop_reason()},
            {"stop_sequence", nullptr},
            {"usage",
             {{"input_tokens", u.input_tokens},
              {"cache_creation_input_tokens", u.cache_creation_input_tokens},
              {"cache_read_input_tokens", u.cache_read_input_tokens},
              {"output_tokens", u.output_tokens}}}};
  }
  std::string text;
  std::string reasoning;
  ojson calls = ojson::array();
  for (const Block& b : answer.blocks) {
    if (b.kind == BlockKind::Text) text += b.text;
    if (b.kind == BlockKind::Thinking) reasoning += b.text;
    if (b.kind == BlockKind::ToolUse) {
      calls.push_back(
          {{"id", b.id}, {"type", "function"}, {"function", {{"name", b.name}, {"arguments", b.input_text()}}}});
    }
  }
  ojson message = {{"role", "assistant"}, {"content", text}};
  // The optional keys are left out entirely when there is nothing to send, while `content` is
  // present even if empty.
  if (!reasoning.empty()) message["reasoning_content"] = reasoning;
  if (!calls.empty()) message["tool_calls"] = std::move(calls);
  return {{"id", id},
          {"object", "chat.completion"},
          {"created", 0},
          {"model", model},
          {"choices", ojson::array({{{"index", 0},
                                     {"message", std::move(message)},
                                     {"finish_reason", openai_finish_reason(answer.effective_stop_reason())}}})},
          {"usage",
           {{"prompt_tokens", u.input_tokens},
            {"completion_tokens", u.output_tokens},
            {"total_tokens", u.input_tokens + u.output_tokens},
            {"prompt_tokens_details", {{"cached_tokens", u.cache_read_input_tokens}}}}}};
}

// `param` and `code` are always present but null on the chat path. The error type keeps the same
// spelling for both protocols.
nlohmann::ordered_json error_body(Protocol protocol, const std::string& type, const std::string& message) {
  if (protocol == Protocol::Anthropic) {
    return {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
  }
  return {{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", nullptr}}}};
}

// Any status not listed, 500 for instance, falls back to "api_error".
std::string error_type_for_status(int status) {
  switch (status) {
    case 400: return "invalid_request_error";
    case 401: return "authentication_error";
    case 402: return "billing_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 413: return "request_too_large";
    case 429: return "rate_limit_error";
    case 529: return "overloaded_error";
    default: return "api_error";
  }
}

// Returns the reason for rejecting the request, or nothing if it is accepted. The shape tests come
// first because both checkers index `messages` as an array; an empty array passes.
std::optional<std::string> check_request(Protocol protocol, const nlohmann::json& body) {
  if (!body.is_object()) return "request body must be a JSON object";
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return "messages: Field required";
  return protocol == Protocol::Anthropic ? check_anthropic(*messages) : check_openai(*messages);
}

// Supplies the id that `Answer::after_call` is described as matching. Only the very last message
// counts: once anything follows the tool result in a message of its own, there is no newest
// result.
std::optional<std::string> newest_tool_result_call(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array() || messages->empty()) return std::nullopt;
  const json& last = messages->back();
  const std::string role = role_of(last);
  if (role == "tool") {
    auto id = last.find("tool_call_id");
    if (id != last.end() && id->is_string()) return id->get<std::string>();
    return std::nullopt;
  }
  auto content = last.find("content");
  if (role != "user" || content == last.end() || !content->is_array()) return std::nullopt;
  std::optional<std::string> newest;
  for (const json& block : *content) {
    if (!block.is_object() || block.value("type", "") != "tool_result") continue;
    auto id = block.find("tool_use_id");
    // Later blocks overwrite earlier ones, so results for a and then b in one message give b.
    if (id != block.end() && id->is_string()) newest = id->get<std::string>();
  }
  return newest;
}

// Collects the text sent since the last assistant message, tool results included, one part per
// line. For user "x", assistant, tool "b", user "c" the result is "b\nc". If the assistant spoke
// last, it falls back to the newest user message.
std::string last_user_text(const nlohmann::json& body) {
  if (!body.is_object()) return {};
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array() || messages->empty()) return {};
  std::size_t first = messages->size();
  // Ends with `first` just past the last assistant message, or at 0 if there is none; it equals
  // the size when the assistant spoke last.
  while (first > 0) {
    const std::string role = role_of((*messages)[first - 1]);
    if (role == "assistant") break;
    --first;
  }
  std::string out;
  if (first < messages->size()) {
    for (std::size_t i = first; i < messages->size(); ++i) {
      const std::string role = role_of((*messages)[i]);
      // Messages of other roles, such as system, may lie within this range but are no part of the
      // user's text.
      if (role != "user" && role != "tool") continue;
      auto content = (*messages)[i].find("content");
      if (content != (*messages)[i].end()) append_content_text(*content, out);
    }
    return out;
  }
  // Counts down with `i` one above the real index, so the unsigned value stops at 0 without
  // wrapping.
  for (std::size_t i = messages->size(); i > 0; --i) {
    const json& m = (*messages)[i - 1];
    if (role_of(m) != "user") continue;
    auto content = m.find("content");
    if (content != m.end()) append_content_text(*content, out);
    // Stops at the newest user message even if it held no text, so older text is not picked up by
    // mistake.
    break;
  }
  return out;
}

}  // namespace tevra::fake_model
