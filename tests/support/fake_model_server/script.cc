/*
 * Turns JSON into the Script of answers that the server is given, and reports the first error as
 * text instead of throwing. Control runs downwards: load_script_file reads and parses a file,
 * parse_script walks the answers, parse_answer fills one Answer and parse_block one Block. Errors
 * travel back up the same path, and several levels add their own location in front. The small
 * read_ helpers leave the target untouched when a key is absent or null, so defaults live in the
 * structs. The make_ functions build the same blocks directly from C++, and split_pieces cuts text
 * on character boundaries.
 */
#include "tests/support/fake_model_server/script.h"

#include <fstream>
#include <initializer_list>
#include <sstream>

namespace tevra::fake_model {

namespace {

using nlohmann::json;

// Unknown keys are refused so that a misspelt knob fails the test instead of being ignored.
std::expected<void, std::string> check_keys(const json& object, std::initializer_list<const char*> known,
                                            const std::string& where) {
  // Callers make sure the value is an object first. The error names the first unknown key in
  // iteration order, which for nlohmann::json is sorted key order, not the order in the file.
  for (const auto& [key, value] : object.items()) {
    bool found = false;
    for (const char* name : known) {
      if (key == name) {
        found = true;
        break;
      }
    }
    if (!found) return std::unexpected(where + ": unknown key \"" + key + "\"");
  }
  return {};
}

// Reads an optional integer into whatever integer type the field has. An absent or null key counts
// as success and keeps the value already in out, so a caller must initialise it with the default.
template <typename T>
std::expected<void, std::string> read_int(const json& object, const char* key, T& out, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  // True for signed and unsigned JSON integers but not for floats, so 3 is accepted while 3.0 is
  // refused.
  if (!it->is_number_integer()) {
    return std::unexpected(where + ": \"" + key + "\" must be an integer");
  }
  // Negative numbers have to be caught before the conversion, because -1 read into an unsigned
  // field would wrap to a huge value. Signed fields accept negatives here, so any lower bound on
  // them is the caller's job.
  if constexpr (std::is_unsigned_v<T>) {
    // The parser stores non-negative literals as unsigned, so file input normally leaves here. A
    // json value built in C++ from a plain int is stored as signed, and a 5 made that way passes
    // the check below and is converted at the end.
    if (it->is_number_unsigned()) {
      out = it->template get<T>();
      return {};
    }
    if (it->template get<std::int64_t>() < 0) {
      return std::unexpected(where + ": \"" + key + "\" must not be negative");
    }
  }
  out = it->template get<T>();
  return {};
}

std::expected<void, std::string> read_string(const json& object, const char* key, std::string& out,
                                             const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) return std::unexpected(where + ": \"" + key + "\" must be a string");
  out = it->get<std::string>();
  return {};
}

// Keeps "not given" apart from "given as an empty string": a missing or null key leaves the
// optional as it was, while "" sets it to an empty string.
std::expected<void, std::string> read_opt_string(const json& object, const char* key, std::optional<std::string>& out,
                                                 const std::string& where) {
  auto it = object.find(key);
  // This test cannot be left to read_string, which also returns success for a missing key; out
  // would then be set to an empty string.
  if (it == object.end() || it->is_null()) return {};
  std::string value;
  if (auto r = read_string(object, key, value, where); !r) return r;
  out = std::move(value);
  return {};
}

std::expected<void, std::string> read_bool(const json& object, const char* key, bool& out, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_boolean()) return std::unexpected(where + ": \"" + key + "\" must be a boolean");
  out = it->get<bool>();
  return {};
}

// Returns from the enclosing function on failure. Only the error text is passed on, so a check
// that yields expected<void> can be used inside a function returning expected<Block>,
// expected<Answer> or expected<Script>. The do/while form makes it behave as one statement.
#define FAKE_TRY(expr)                    \
  do {                                    \
    if (auto r_ = (expr); !r_) {          \
      return std::unexpected(r_.error()); \
    }                                     \
  } while (false)

// Builds one block from its JSON object. The type is read first because it decides which keys are
// allowed, so "signature" on a text block is an unknown key. A missing type stays empty and ends
// in the unknown type error.
std::expected<Block, std::string> parse_block(const json& value, const std::string& where) {
  if (!value.is_object()) return std::unexpected(where + ": a block must be an object");
  std::string type;
  FAKE_TRY(read_string(value, "type", type, where));
  Block block;
  if (type == "text") {
    FAKE_TRY(check_keys(value, {"type", "text", "pieces"}, where));
    block.kind = BlockKind::Text;
    FAKE_TRY(read_string(value, "text", block.text, where));
  } else if (type == "thinking") {
    FAKE_TRY(check_keys(value, {"type", "thinking", "signature", "pieces"}, where));
    block.kind = BlockKind::Thinking;
    FAKE_TRY(read_string(value, "thinking", block.text, where));
    FAKE_TRY(read_string(value, "signature", block.signature, where));
  } else if (type == "redacted_thinking") {
    FAKE_TRY(check_keys(value, {"type", "data"}, where));
    block.kind = BlockKind::RedactedThinking;
    // The data shares the text field with the other kinds, so code reading text must look at kind
    // to know what it holds.
    FAKE_TRY(read_string(value, "data", block.text, where));
  } else if (type == "tool_use") {
    FAKE_TRY(check_keys(value, {"type", "id", "name", "input", "input_json", "pieces"}, where));
    block.kind = BlockKind::ToolUse;
    // A tool_use block gets its own default of three pieces. It has to be set before "pieces" is
    // read further down, so that a value in the script still wins.
    block.pieces = 3;
    FAKE_TRY(read_string(value, "id", block.id, where));
    FAKE_TRY(read_string(value, "name", block.name, where));
    if (block.id.empty() || block.name.empty()) {
      return std::unexpected(where + ": a tool_use block needs \"id\" and \"name\"");
    }
    if (auto it = value.find("input"); it != value.end()) block.input = *it;
    // Both "input" and "input_json" may be given; input_text then prefers input_json.
    FAKE_TRY(read_opt_string(value, "input_json", block.input_json, where));
  } else {
    return std::unexpected(where + ": unknown block type \"" + type + "\"");
  }
  // Shared by all kinds. A redacted_thinking block keeps its default here, since check_keys has
  // already refused "pieces" for it.
  FAKE_TRY(read_int(value, "pieces", block.pieces, where));
  if (block.pieces < 1) return std::unexpected(where + ": \"pieces\" must be at least 1");
  return block;
}

}  // namespace

// The make_ functions store pieces unchecked, whereas parse_block refuses values below 1.
// split_pieces treats such values as 1.
Block Block::make_text(std::string text, int pieces) {
  Block b;
  b.kind = BlockKind::Text;
  b.text = std::move(text);
  b.pieces = pieces;
  return b;
}

Block Block::make_thinking(std::string thinking, std::string signature, int pieces) {
  Block b;
  b.kind = BlockKind::Thinking;
  b.text = std::move(thinking);
  b.signature = std::move(signature);
  b.pieces = pieces;
  return b;
}

Block Block::make_tool_use(std::string id, std::string name, nlohmann::json input, int pieces) {
  Block b;
  b.kind = BlockKind::ToolUse;
  b.id = std::move(id);
  b.name = std::move(name);
  b.input = std::move(input);
  b.pieces = pieces;
  return b;
}

// Gives the tool input as text. input_json is returned verbatim and never parsed, so a script can
// supply input that is not valid JSON. Otherwise input is dumped without whitespace, for example
// {"a":1}, with non-ASCII characters left unescaped; the replace handler substitutes invalid UTF-8
// where dump would otherwise throw.
std::string Block::input_text() const {
  if (input_json) return *input_json;
  return input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Answer Answer::text(std::string text) {
  Answer a;
  a.blocks.push_back(Block::make_text(std::move(text)));
  return a;
}

Answer Answer::tool_use(std::string id, std::string name, nlohmann::json input, int pieces) {
  Answer a;
  a.blocks.push_back(Block::make_tool_use(std::move(id), std::move(name), std::move(input), pieces));
  return a;
}

// An explicit stop reason wins, even over the blocks. Without one, a single ToolUse block anywhere
// in the list gives "tool_use", and an answer without such a block, including an empty one, gives
// "end_turn".
std::string Answer::effective_stop_reason() const {
  if (stop_reason) return *stop_reason;
  for (const auto& b : blocks) {
    if (b.kind == BlockKind::ToolUse) return "tool_use";
  }
  return "end_turn";
}

// Fills an Answer key by key and stops at the first error. Order matters in places: the position
// of an error is read before "error" itself, and "endless" is judged only once the blocks and raw
// events are known.
std::expected<Answer, std::string> parse_answer(const nlohmann::json& value) {
  const std::string where = "answer";
  if (!value.is_object()) return std::unexpected(where + ": must be an object");
  FAKE_TRY(check_keys(value,
                      {"match",
                       "after_call",
                       "model",
                       "repeat",
                       "blocks",
                       "text",
                       "stop_reason",
                       "usage",
                       "status",
                       "body",
                       "retry_after",
                       "headers",
                       "stall_before_headers_ms",
                       "stall_before_first_event_ms",
                       "stall_between_events_ms",
                       "keep_alive_lines",
                       "cut_after_events",
                       "end_after_events",
                       "error_after_events",
                       "error",
                       "ping",
                       "raw_events",
                       "endless",
                       "trickle_bytes"},
                      where));
  Answer a;
  FAKE_TRY(read_opt_string(value, "match", a.match, where));
  FAKE_TRY(read_opt_string(value, "after_call", a.after_call, where));
  FAKE_TRY(read_opt_string(value, "model", a.model, where));
  FAKE_TRY(read_bool(value, "repeat", a.repeat, where));
  // "text" is shorthand for a single text block, so simple scripts stay one line per answer.
  if (auto it = value.find("text"); it != value.end()) {
    if (!it->is_string()) return std::unexpected(where + ": \"text\" must be a string");
    a.blocks.push_back(Block::make_text(it->get<std::string>()));
  }
  // May be combined with "text"; the shorthand block then comes first and these follow it.
  if (auto it = value.find("blocks"); it != value.end()) {
    if (!it->is_array()) return std::unexpected(where + ": \"blocks\" must be an array");
    for (std::size_t i = 0; i < it->size(); ++i) {
      auto block = parse_block((*it)[i], where + ".blocks[" + std::to_string(i) + "]");
      if (!block) return std::unexpected(block.error());
      a.blocks.push_back(std::move(*block));
    }
  }
  FAKE_TRY(read_opt_string(value, "stop_reason", a.stop_reason, where));
  if (auto it = value.find("usage"); it != value.end()) {
    if (!it->is_object()) return std::unexpected(where + ": \"usage\" must be an object");
    const std::string uw = where + ".usage";
    FAKE_TRY(check_keys(
        *it, {"input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"}, uw));
    FAKE_TRY(read_int(*it, "input_tokens", a.usage.input_tokens, uw));
    FAKE_TRY(read_int(*it, "output_tokens", a.usage.output_tokens, uw));
    FAKE_TRY(read_int(*it, "cache_creation_input_tokens", a.usage.cache_creation_input_tokens, uw));
    FAKE_TRY(read_int(*it, "cache_read_input_tokens", a.usage.cache_read_input_tokens, uw));
  }
  FAKE_TRY(read_int(value, "status", a.status, where));
  if (a.status < 100 || a.status > 599) return std::unexpected(where + ": \"status\" out of range");
  if (auto it = value.find("body"); it != value.end() && !it->is_null()) a.body = *it;
  if (auto it = value.find("retry_after"); it != value.end() && !it->is_null()) {
    // A whole number becomes its decimal string, so 5 and "5" give the same result. Strings are
    // taken as they are, which leaves room for non-numeric values; -1 and 1.5 are refused.
    if (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
      a.retry_after = std::to_string(it->get<std::uint64_t>());
    } else if (it->is_string()) {
      a.retry_after = it->get<std::string>();
    } else {
      return std::unexpected(where + ": \"retry_after\" must be a string or a whole number");
    }
  }
  if (auto it = value.find("headers"); it != value.end()) {
    if (!it->is_object()) return std::unexpected(where + ": \"headers\" must be an object");
    for (const auto& [name, v] : it->items()) {
      if (!v.is_string()) return std::unexpected(where + ": header values must be strings");
      a.headers.emplace_back(name, v.get<std::string>());
    }
  }
  FAKE_TRY(read_int(value, "stall_before_headers_ms", a.stall_before_headers_ms, where));
  FAKE_TRY(read_int(value, "stall_before_first_event_ms", a.stall_before_first_event_ms, where));
  FAKE_TRY(read_int(value, "stall_between_events_ms", a.stall_between_events_ms, where));
  FAKE_TRY(read_int(value, "keep_alive_lines", a.keep_alive_lines, where));
  // Read through a plain int so that the optional stays unset when the key is absent or null. Zero
  // is a real position and differs from unset.
  if (value.contains("cut_after_events") && !value["cut_after_events"].is_null()) {
    int n = 0;
    FAKE_TRY(read_int(value, "cut_after_events", n, where));
    a.cut_after_events = n;
  }
  if (value.contains("end_after_events") && !value["end_after_events"].is_null()) {
    int n = 0;
    FAKE_TRY(read_int(value, "end_after_events", n, where));
    a.end_after_events = n;
  }
  if (value.contains("error_after_events") && !value["error_after_events"].is_null()) {
    int n = 0;
    FAKE_TRY(read_int(value, "error_after_events", n, where));
    a.error_after_events = n;
  }
  if (auto it = value.find("error"); it != value.end()) {
    if (!it->is_object()) return std::unexpected(where + ": \"error\" must be an object");
    FAKE_TRY(check_keys(*it, {"type", "message"}, where + ".error"));
    FAKE_TRY(read_string(*it, "type", a.error.type, where + ".error"));
    FAKE_TRY(read_string(*it, "message", a.error.message, where + ".error"));
    // An error without a position means "instead of the answer".
    if (!a.error_after_events) a.error_after_events = 0;
  }
  FAKE_TRY(read_bool(value, "ping", a.ping, where));
  if (auto it = value.find("raw_events"); it != value.end()) {
    if (!it->is_array()) return std::unexpected(where + ": \"raw_events\" must be an array");
    // An empty array still sets raw_events, so it is not the same as leaving the key out.
    std::vector<std::string> raw;
    for (const auto& e : *it) {
      if (!e.is_string()) return std::unexpected(where + ": \"raw_events\" holds strings");
      raw.push_back(e.get<std::string>());
    }
    a.raw_events = std::move(raw);
  }
  FAKE_TRY(read_bool(value, "endless", a.endless, where));
  if (a.endless) {
    // Only the last block is examined. For tool_use the text that counts is input_text(), which is
    // empty only when input_json is given as ""; for text and thinking it is the text field.
    // Redacted blocks never qualify, and raw_events cannot be combined with "endless".
    const Block* last = a.blocks.empty() ? nullptr : &a.blocks.back();
    const bool streams = last && last->kind != BlockKind::RedactedThinking &&
                         !(last->kind == BlockKind::ToolUse ? last->input_text() : last->text).empty();
    if (!streams || a.raw_events) {
      return std::unexpected(where + ": \"endless\" needs a last block with text, thinking or input to repeat");
    }
  }
  FAKE_TRY(read_int(value, "trickle_bytes", a.trickle_bytes, where));
  // read_int refuses negatives only for unsigned fields, so these keys are checked again on the
  // JSON itself, whatever type the field has. A null fails the integer test and is passed over.
  for (const char* key : {"stall_before_headers_ms", "stall_before_first_event_ms", "stall_between_events_ms",
                          "keep_alive_lines", "trickle_bytes"}) {
    if (value.contains(key) && value[key].is_number_integer() && value[key].get<std::int64_t>() < 0) {
      return std::unexpected(where + ": \"" + key + "\" must not be negative");
    }
  }
  return a;
}

// Accepts a whole script or just its answers. A bare array is wrapped as {"answers": [...]} and
// parsed again, and as the wrapper is an object this recurses once only.
std::expected<Script, std::string> parse_script(const nlohmann::json& value) {
  // A bare array is a list of answers.
  if (value.is_array()) return parse_script(json{{"answers", value}});
  if (!value.is_object()) return std::unexpected("script: must be an object or an array of answers");
  FAKE_TRY(check_keys(value, {"answers", "models", "models_status", "models_body", "models_stall_ms"}, "script"));
  Script script;
  if (auto it = value.find("answers"); it != value.end()) {
    if (!it->is_array()) return std::unexpected("script: \"answers\" must be an array");
    for (std::size_t i = 0; i < it->size(); ++i) {
      auto answer = parse_answer((*it)[i]);
      // The index is added here because parse_answer does not know it. A bad first block in the
      // second answer reads "answers[1]: answer.blocks[0]: ...", and load_script_file puts the
      // path in front of that.
      if (!answer) return std::unexpected("answers[" + std::to_string(i) + "]: " + answer.error());
      script.answers.push_back(std::move(*answer));
    }
  }
  if (auto it = value.find("models"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected("script: \"models\" must be an array");
    // Only the outer array is checked; its elements are stored as they stand.
    script.models = *it;
  }
  FAKE_TRY(read_int(value, "models_status", script.models_status, "script"));
  FAKE_TRY(read_opt_string(value, "models_body", script.models_body, "script"));
  FAKE_TRY(read_int(value, "models_stall_ms", script.models_stall_ms, "script"));
  return script;
}

std::expected<Script, std::string> load_script_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open script " + path.string());
  std::stringstream buffer;
  buffer << in.rdbuf();
  // The false argument turns off exceptions, so bad syntax gives a discarded value that is tested
  // next. An empty file ends up there too.
  json value = json::parse(buffer.str(), nullptr, false);
  if (value.is_discarded()) return std::unexpected("script " + path.string() + " is not valid JSON");
  auto script = parse_script(value);
  if (!script) return std::unexpected(path.string() + ": " + script.error());
  return script;
}

// Cuts text into at most the given number of pieces, counted in characters rather than bytes. For
// valid UTF-8 the pieces joined in order give back the text.
std::vector<std::string> split_pieces(const std::string& text, int pieces) {
  // Character start offsets, so that no piece ends inside a UTF-8 sequence.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so any other byte starts a character. In
    // "é", bytes C3 A9, C3 masks to C0 and is recorded, while A9 masks to 80 and is skipped.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  const std::size_t chars = starts.size();
  std::size_t n = pieces < 1 ? 1 : static_cast<std::size_t>(pieces);
  // Capping at the character count gives every piece at least one character: "ab" in five pieces
  // becomes "a" and "b".
  if (n > chars) n = chars;
  // Also catches empty text, where n has dropped to 0; the result is one empty piece, not an empty
  // list, and the divisions by n below are never reached with zero.
  if (n <= 1) return {text};
  std::vector<std::string> out;
  std::size_t begin_char = 0;
  for (std::size_t k = 0; k < n; ++k) {
    // Spread the remainder over the first pieces so that sizes differ by at most one character.
    std::size_t count = chars / n + (k < chars % n ? 1 : 0);
    // With 7 characters and 3 pieces the counts are 3, 2 and 2, so the character ranges are 0 to
    // 3, 3 to 5 and 5 to 7, each end excluded.
    std::size_t end_char = begin_char + count;
    std::size_t begin = starts[begin_char];
    // The last piece has no following character start to stop at, so it runs to the end of the
    // text.
    std::size_t end = end_char < chars ? starts[end_char] : text.size();
    out.push_back(text.substr(begin, end - begin));
    begin_char = end_char;
  }
  return out;
}

}  // namespace tevra::fake_model
