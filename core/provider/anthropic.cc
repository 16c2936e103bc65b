/*
 * Turns a ProviderRequest into the JSON body and headers of a streaming POST, shaped by the
 * service that base_url and model point to, and decodes the server-sent events that come back into
 * StreamItems. send_streaming drives both halves: it builds the body, may append a diagnostic
 * record, frees the request, starts the exchange with retries, then hands the live source to
 * AnthropicStream. That stream is pulled: next() empties a queue, and when the queue is empty
 * reads one event, which handle() turns into zero or more queued items. Two process-wide atomic
 * counters number the streams and the diagnostic records.
 */
#include "core/provider/anthropic.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <deque>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "core/base/known_secrets.h"
#include "core/base/strings.h"
#include "core/base/time.h"
#include "core/http/url.h"
#include "core/json/nlohmann_text.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/provider/conversation_ops.h"
#include "core/provider/hosts.h"

namespace tevra::provider {

using OJ = nlohmann::ordered_json;

namespace {

constexpr std::string_view kAnthropicLogTarget = log::targets::kProviderAnthropic;

// The result is a view into the caller's characters, so it is valid only as long as they are. A
// string made of nothing but slashes gives an empty view.
std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// A tool result's part list as one text, for services that take no part lists.
std::string flattened_parts(const std::vector<ToolResultPart>& parts) {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out.push_back('\n');
    first = false;
    if (const auto* t = std::get_if<ToolResultTextPart>(&p)) {
      out += t->text;
    } else {
      // std::get throws if the part is neither text nor a tool reference, so a new kind of part
      // needs its own branch here and in tool_result_content.
      out += "Activated tool: " + std::get<ToolReferencePart>(p).tool_name + ". Use it in subsequent turns.";
    }
  }
  return out;
}

// Plain string content passes through as a JSON string whatever flatten says. Only a part list
// differs: one newline-joined string when flatten is set, otherwise an array of typed parts.
OJ tool_result_content(const ToolResultContent& content, bool flatten) {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  const auto& parts = std::get<std::vector<ToolResultPart>>(content);
  if (flatten) return flattened_parts(parts);
  OJ arr = OJ::array();
  for (const auto& p : parts) {
    if (const auto* t = std::get_if<ToolResultTextPart>(&p)) {
      arr.push_back(OJ{{"type", "text"}, {"text", t->text}});
    } else {
      arr.push_back(OJ{{"type", "tool_reference"}, {"tool_name", std::get<ToolReferencePart>(p).tool_name}});
    }
  }
  return arr;
}

// A block with "type" first and the other members in the order the service documents.
OJ block_in_wire_order(const ContentBlock& block, bool flatten) {
  // ordered_json keeps insertion order, so the order of the assignments in each branch is the
  // order of the members on the wire.
  return std::visit(
      [&](const auto& b) -> OJ {
        using T = std::decay_t<decltype(b)>;
        OJ j;
        if constexpr (std::is_same_v<T, block::Text>) {
          j["type"] = "text";
          j["text"] = b.text;
        } else if constexpr (std::is_same_v<T, block::Thinking>) {
          j["type"] = "thinking";
          j["thinking"] = b.thinking;
          // An absent signature leaves the member out instead of sending null.
          if (b.signature) j["signature"] = *b.signature;
        } else if constexpr (std::is_same_v<T, block::RedactedThinking>) {
          j["type"] = "redacted_thinking";
          j["data"] = b.data;
        } else if constexpr (std::is_same_v<T, block::ToolUse>) {
          j["type"] = "tool_use";
          j["id"] = b.id;
          j["name"] = b.name;
          j["input"] = b.input;
        } else if constexpr (std::is_same_v<T, block::ToolResult>) {
          j["type"] = "tool_result";
          j["tool_use_id"] = b.tool_use_id;
          j["content"] = tool_result_content(b.content, flatten);
          j["is_error"] = b.is_error;
        } else {
          // The final branch takes whatever block type the earlier ones do not name. It compiles
          // only for a type with media_type and data, so most new block types will need a branch
          // of their own.
          j["type"] = "image";
          j["source"] = OJ{{"type", "base64"}, {"media_type", b.media_type}, {"data", b.data}};
        }
        return j;
      },
      block);
}

// A block in key order (the shared JSON shape), as marked messages carry it.
nlohmann::json block_in_key_order(const ContentBlock& block, bool flatten) {
  // Plain nlohmann::json sorts members by key, so "content" comes out ahead of "type" here, unlike
  // in block_in_wire_order.
  nlohmann::json j = content_block_to_json(block);
  // Only a part list is replaced. A tool result that already holds a string stays as the shared
  // conversion wrote it.
  if (const auto* r = std::get_if<block::ToolResult>(&block); r && flatten) {
    if (const auto* parts = std::get_if<std::vector<ToolResultPart>>(&r->content))
      j["content"] = flattened_parts(*parts);
  }
  return j;
}

// Used for the request body and for the hash in system_dump_line, which dump it with the same
// settings. A change here therefore changes both the bytes sent and tools_sha256.
OJ tools_json(const ProviderRequest& request) {
  OJ tools = OJ::array();
  for (const auto& t : request.tools) {
    tools.push_back(OJ{{"name", t.name}, {"description", t.description}, {"input_schema", t.input_schema}});
  }
  return tools;
}

}  // namespace

// This is a whole-string match after trailing slashes are dropped, so a base URL with a further
// path does not count. When it is false, request_body flattens tool result part lists to text.
bool AnthropicClient::is_anthropic_api() const { return trim_slashes(base_url) == kAnthropicApiBaseUrl; }
bool AnthropicClient::is_openrouter() const { return contains(base_url, kOpenRouterHost); }
// Either test is enough: a model whose name starts with "deepseek" counts on whatever host serves
// it, and the host counts for whatever model.
bool AnthropicClient::is_deepseek() const { return model.starts_with("deepseek") || contains(base_url, kDeepSeekHost); }
bool AnthropicClient::is_bigmodel() const { return contains(base_url, kBigModelHost); }
// Matches one of two base URLs exactly, trailing slashes aside. request_body then puts one cache
// marker at the top level, provided native_cache() is false.
bool AnthropicClient::is_vem_endpoint() const {
  const std::string_view t = trim_slashes(base_url);
  return t == kVemBaseUrls[0] || t == kVemBaseUrls[1];
}

// Mirrors the choices request_body makes from the same resolve_effort call, so the two must change
// together. For DeepSeek, High gives "max" and other efforts "high"; with no effort the label is
// "disabled", where other services get "off".
std::string_view AnthropicClient::thinking_label(EffortOverride effort) const {
  const auto e = resolve_effort(effort, reasoning_effort);
  if (is_deepseek()) {
    if (!e) return "disabled";
    return *e == config::ReasoningEffort::High ? "max" : "high";
  }
  return e ? "enabled" : "off";
}

std::string AnthropicClient::request_body(const ProviderRequest& request) const {
  const bool cache = native_cache();
  const bool anthropic_api = is_anthropic_api();
  OJ body;
  body["model"] = model;
  // Zero in the request means the client's own max_tokens. send_streaming repeats this fallback
  // for the answer bounds, so both places must agree.
  body["max_tokens"] = request.max_tokens == 0 ? max_tokens : request.max_tokens;
  const bool prompt_cache = is_vem_endpoint() && !cache;
  if (prompt_cache) body["cache_control"] = OJ{{"type", "ephemeral"}};
  if (cache && !request.system_segments.empty()) {
    // Finds the last segment of each scope, and only those get a marker. With scopes global,
    // global, session, session the markers land on indices 1 and 3. Together with the two marked
    // messages below, that makes at most four markers in the body.
    std::optional<std::size_t> last_global, last_session;
    for (std::size_t i = 0; i < request.system_segments.size(); ++i) {
      (request.system_segments[i].cache_scope == CacheScope::kGlobal ? last_global : last_session) = i;
    }
    OJ system = OJ::array();
    for (std::size_t i = 0; i < request.system_segments.size(); ++i) {
      // Segments after the first start with a blank line, so the blocks read in sequence give the
      // same text as the segments joined by blank lines.
      OJ block{{"type", "text"}, {"text", (i == 0 ? "" : "\n\n") + request.system_segments[i].content}};
      // An empty optional compares unequal to any index, so a scope with no segments marks
      // nothing.
      if (i == last_global || i == last_session) block["cache_control"] = OJ{{"type", "ephemeral"}};
      system.push_back(std::move(block));
    }
    body["system"] = std::move(system);
  } else if (request.system_text && !request.system_text->empty()) {
    // Reached when per-block caching is off, even if segments exist, or when there are no
    // segments. An empty text leaves "system" out altogether.
    body["system"] = *request.system_text;
  }
  if (!request.tools.empty()) body["tools"] = tools_json(request);
  // The last two user messages carry cache markers when the service caches per block.
  std::vector<std::size_t> marked;
  if (cache) {
    // Walks backwards, testing i before decrementing it so the unsigned index cannot wrap inside
    // the loop, and an empty list runs zero times. For roles user, assistant, user, user it marks
    // 3, then 2.
    for (std::size_t i = request.messages.size(); i-- > 0 && marked.size() < 2;) {
      if (request.messages[i].role == Role::kUser) marked.push_back(i);
    }
  }
  OJ messages = OJ::array();
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    const Message& m = request.messages[i];
    // Skipped messages still use up an index, which keeps i in step with the positions stored in
    // marked.
    if (m.role == Role::kSystem) continue;
    OJ content = OJ::array();
    const bool mark = std::find(marked.begin(), marked.end(), i) != marked.end();
    for (std::size_t b = 0; b < m.content.size(); ++b) {
      if (mark) {
        nlohmann::json j = block_in_key_order(m.content[b], !anthropic_api);
        // The marker sits on the message's last block only. A user message with no blocks takes
        // one of the two marked places but carries no marker.
        if (b + 1 == m.content.size() && j.is_object()) j["cache_control"] = {{"type", "ephemeral"}};
        // The conversion keeps the order it is given, so a marked message goes out in sorted key
        // order although the body around it is ordered by insertion.
        content.push_back(OJ(j));
      } else {
        content.push_back(block_in_wire_order(m.content[b], !anthropic_api));
      }
    }
    // Any role other than user is sent as "assistant"; system messages were dropped above.
    messages.push_back(OJ{{"role", m.role == Role::kUser ? "user" : "assistant"}, {"content", std::move(content)}});
  }
  body["messages"] = std::move(messages);
  body["stream"] = true;
  const auto effort = resolve_effort(request.reasoning_effort, reasoning_effort);
  if (!effort) {
    // With no effort, DeepSeek is told explicitly that thinking is disabled. For other services
    // the member is left out.
    if (is_deepseek()) body["thinking"] = OJ{{"type", "disabled"}};
  } else if (is_bigmodel()) {
    // Only this service gets a token budget. Medium, for example, sends type "enabled" with
    // budget_tokens 4096, and whatever is neither Low nor Medium gets 10240.
    const int budget = *effort == config::ReasoningEffort::Low      ? 1024
                       : *effort == config::ReasoningEffort::Medium ? 4096
                                                                    : 10240;
    body["thinking"] = OJ{{"type", "enabled"}, {"budget_tokens", budget}};
  } else {
    body["thinking"] = OJ{{"type", "enabled"}};
  }
  if (effort && is_deepseek())
    body["output_config"] = OJ{{"effort", *effort == config::ReasoningEffort::High ? "max" : "high"}};
  // Both conditions are needed: on OpenRouter, models without the "anthropic/" prefix keep the
  // default routing. With them, the provider list holds one name and fallbacks are off.
  if (is_openrouter() && model.starts_with("anthropic/")) {
    body["provider"] = OJ{{"order", OJ::array({"Anthropic"})}, {"allow_fallbacks", false}};
  }
  std::string text;
  text.reserve(128);
  // The replace handler swaps invalid UTF-8 for the replacement character. The default handler
  // would throw, and a stray byte in a tool result would then stop the request.
  text = body.dump(-1, ' ', false, OJ::error_handler_t::replace);
  // The summary is read back from the finished body, so it reports what is being sent and not what
  // was asked for. The check spares these lookups when info logging is off.
  if (TEVRA_LOG_ENABLED(log::Level::kInfo, kAnthropicLogTarget)) {
    const auto thinking = body.find("thinking");
    std::string thinking_type = thinking == body.end() ? "omitted" : (*thinking)["type"].get<std::string>();
    const auto oc = body.find("output_config");
    const std::string oc_effort = oc == body.end() ? "omitted" : (*oc)["effort"].get<std::string>();
    // The budget is logged as a field of its own only when the body has one, which is why the two
    // log calls are otherwise the same.
    if (thinking != body.end() && thinking->contains("budget_tokens")) {
      TEVRA_INFO(kAnthropicLogTarget, "outgoing request summary", log::str("model", model),
                 log::field("messages", body["messages"].size()), log::field("tools", request.tools.size()),
                 log::field("prompt_cache", prompt_cache), log::field("body_bytes", text.size()),
                 log::str("thinking_type", thinking_type),
                 log::field("thinking_budget_tokens", (*thinking)["budget_tokens"].get<int>()),
                 log::str("output_config_effort", oc_effort), log::str("url", http::mask_url_secrets(url())));
    } else {
      TEVRA_INFO(kAnthropicLogTarget, "outgoing request summary", log::str("model", model),
                 log::field("messages", body["messages"].size()), log::field("tools", request.tools.size()),
                 log::field("prompt_cache", prompt_cache), log::field("body_bytes", text.size()),
                 log::str("thinking_type", thinking_type), log::str("output_config_effort", oc_effort),
                 log::str("url", http::mask_url_secrets(url())));
    }
  }
  TEVRA_DEBUG(kAnthropicLogTarget, "outgoing request", log::str("url", http::mask_url_secrets(url())),
              log::str("body", text));
  return text;
}

// Builds a new request from the given body on each call and leaves the client unchanged, so the
// exchange plan can use it as its build callback. The accept header goes with "stream": true in
// the body.
http::Request AnthropicClient::build_request(const std::string& body) const {
  http::Request req("POST", url());
  req.header("anthropic-version", "2023-06-01");
  req.header("content-type", "application/json");
  req.header("accept", "text/event-stream");
  if (auth_mode == config::AuthMode::BearerToken) {
    req.bearer(api_key);
  } else {
    // Any mode other than BearerToken sends the key in this header, so exactly one form of
    // credential is set.
    req.header("x-api-key", api_key);
  }
  req.body(body);
  return req;
}

// Describes the system prompt and tools of one request as a single line of JSON. Comparing the
// hashes of two records shows which block, or the tool list, changed between them.
std::string AnthropicClient::system_dump_line(const ProviderRequest& request, std::uint64_t serial, std::string_view ts,
                                              const std::optional<std::string>& session_id) const {
  nlohmann::json blocks = nlohmann::json::array();
  auto block = [](std::string_view label, std::string_view scope, std::string_view content) {
    return nlohmann::json{{"bytes", content.size()},
                          {"content_preview", content_preview_escaped(content)},
                          {"label", label},
                          {"scope", scope},
                          {"sha256", sha256_hex_text(content)}};
  };
  // Segments are listed whenever they exist, even if native_cache() is false and request_body
  // sends system_text instead. The flat entry is written only when there are no segments, and also
  // for an empty text.
  if (!request.system_segments.empty()) {
    for (const auto& seg : request.system_segments) {
      blocks.push_back(block(seg.label, seg.cache_scope == CacheScope::kGlobal ? "global" : "session", seg.content));
    }
  } else if (request.system_text) {
    blocks.push_back(block("flat", "flat", *request.system_text));
  }
  std::size_t messages = 0;
  nlohmann::json last_two = nlohmann::json::array({nullptr, nullptr});
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    if (request.messages[i].role != Role::kSystem) ++messages;
    if (request.messages[i].role == Role::kUser) {
      // Slides a window of two. User messages at 0, 2 and 4 give [null, 0], then [0, 2], then [2,
      // 4]. The indices count system messages while messages_count does not, so an index can
      // exceed that count.
      last_two[0] = last_two[1];
      last_two[1] = i;
    }
  }
  nlohmann::json record{
      {"last_two_user_indices", last_two},
      {"messages_count", messages},
      {"session_id", session_id ? nlohmann::json(*session_id) : nlohmann::json(nullptr)},
      {"supports_native_per_block_cache", native_cache()},
      {"system_blocks", std::move(blocks)},
      {"tools_sha256", sha256_hex_text(tools_json(request).dump(-1, ' ', false, OJ::error_handler_t::replace))},
      {"ts", ts},
      {"turn_request_serial", serial}};
  // Compact output escapes newlines inside strings, so the record stays on one line; the caller
  // adds the line end.
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Appends one record per request when the environment variable is set to any non-empty text, "0"
// included. Failures to open or write the file are printed to stderr and do not reach the caller,
// so the request goes on without the record.
void maybe_dump_system_segments(const AnthropicClient& client, const ProviderRequest& request) {
  const char* on = std::getenv("TEVRA_DUMP_SYSTEM_SEGMENTS");
  if (on == nullptr || *on == '\0') return;
  // Counts the records written by this process, starting from 0 and shared by all clients. It
  // moves only when dumping is on, so it does not match g_turn_serial.
  static std::atomic<std::uint64_t> serial{0};
  std::optional<std::string> session;
  if (const char* s = std::getenv("TEVRA_SESSION_ID")) session = s;
  // Its previews hold prompt text, written as every record of the session is: masked.
  const std::string line = base::mask_known_secrets_in_json(client.system_dump_line(
                               request, serial.fetch_add(1), base::format_rfc3339_utc(base::now()), session)) +
                           "\n";
  std::filesystem::path path;
  // An explicit path wins. Otherwise the file goes under HOME, or under the current directory when
  // HOME is unset.
  if (const char* p = std::getenv("TEVRA_SYSTEM_DUMP_PATH")) {
    path = p;
  } else {
    const char* home = std::getenv("HOME");
    path = std::filesystem::path(home ? home : ".") / ".pavix" / "tevra-system-dump.jsonl";
  }
  // The directory error is dropped on purpose of order: if the directory is really absent, the
  // open below fails and reports it.
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // The previews hold prompt text, so the file is private to the user.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "[tevra-dump] open error: %s (path=%s)\n", std::strerror(errno), path.c_str());
    return;
  }
  std::size_t done = 0;
  // write may accept only part of the line. If it takes 60 of 100 bytes, the next pass offers the
  // remaining 40, and an interrupted call is repeated from the same place.
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "[tevra-dump] write error: %s (path=%s)\n", std::strerror(errno), path.c_str());
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::expected<std::unique_ptr<ResponseStream>, AgentError> AnthropicClient::send_streaming(
    ProviderRequest request, SendOptions options, const async::CancelToken& cancel) const {
  // The body and the diagnostic record both read the request, so they must come before
  // release_request.
  const std::string body = request_body(request);
  maybe_dump_system_segments(*this, request);
  ExchangePlan plan;
  plan.display_url = http::mask_url_secrets(url());
  // Reads request.max_tokens, so it too has to stay ahead of the release.
  plan.bounds = answer_bounds(request.max_tokens == 0 ? max_tokens : request.max_tokens, env.answer_time);
  // The body holds the conversation now: the request's own copy goes before the exchange.
  release_request(request);
  plan.body = body;
  // The callback holds a reference to the local body and the client pointer, so it must not be
  // called once this function has returned.
  plan.build = [this, &body] { return build_request(body); };
  plan.log_target = kAnthropicLogTarget;
  auto started = start_stream(plan, options, env, cancel,
                              [&] { return send_with_retries(plan, options, env, cancel); });
  if (!started) return std::unexpected(std::move(started.error()));
  // The first event, if there is one, is passed along because the stream handles it before reading
  // the source. The start time is that of the exchange, so the deadline and elapsed_ms count from
  // there.
  return make_anthropic_stream(std::move(started->source), std::move(started->first), std::move(started->log_id), model,
                               plan.display_url, started->started, plan.bounds);
}

// ---- Decoding ---------------------------------------------------------------------------------

namespace {

// Each AnthropicStream takes the next number, whatever client or conversation it serves; the first
// gets 0. Only the cache-miss warning uses it.
std::atomic<std::uint64_t> g_turn_serial{0};

// Holds nothing, because text goes out delta by delta. Its presence in blocks_ is what lets a
// text_delta for that index through.
struct TextState {};
// Thinking is both streamed and gathered, since BlockComplete must carry the whole text together
// with its signature.
struct ThinkingState {
  std::string thinking;
  std::optional<std::string> signature;
};
struct RedactedState {
  std::string data;
};
// Only the id is kept, to label the input deltas and the end item. The pieces of input JSON are
// passed on without being joined or parsed here.
struct ToolState {
  std::string id;
};
using BlockState = std::variant<TextState, ThinkingState, RedactedState, ToolState>;

std::string missing(std::string_view name) { return fmt::format("missing or invalid `{}`", name); }

// A word outside these three is kept as it came: "stop_sequence" becomes kOther with that word in
// other.
ProviderStopReason stop_from_word(const std::string& w) {
  if (w == "end_turn") return {ProviderStopReason::Kind::kEndTurn, {}};
  if (w == "tool_use") return {ProviderStopReason::Kind::kToolUse, {}};
  if (w == "max_tokens") return {ProviderStopReason::Kind::kMaxTokens, {}};
  return {ProviderStopReason::Kind::kOther, w};
}

std::string stop_word(const ProviderStopReason& r) {
  switch (r.kind) {
    case ProviderStopReason::Kind::kEndTurn: return "EndTurn";
    case ProviderStopReason::Kind::kToolUse: return "ToolUse";
    case ProviderStopReason::Kind::kMaxTokens: return "MaxTokens";
    case ProviderStopReason::Kind::kOther: return "Other(\"" + r.other + "\")";
  }
  // Reached only if kind holds a value outside the four enumerators.
  return {};
}

// Non-negative integers parse as unsigned. So "1" and 1.5 are reported as missing or invalid,
// while -1 and 4294967296 are reported as out of range. find on a non-object returns end(), so a
// body that is null or an array fails cleanly as missing.
std::expected<std::uint32_t, std::string> read_index(const nlohmann::json& j) {
  const auto it = j.find("index");
  if (it == j.end() || !it->is_number_integer()) return std::unexpected(missing("index"));
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(std::string("out of range integral type conversion attempted"));
    }
    return static_cast<std::uint32_t>(v);
  }
  return std::unexpected(std::string("out of range integral type conversion attempted"));
}

// Absent, of another type, or inside a non-object all give nullopt; each caller decides whether
// that is an error or can be ignored.
std::optional<std::string> string_member(const nlohmann::json& j, std::string_view name) {
  if (!j.is_object()) return std::nullopt;
  const auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only non-negative integers count, so -3 or 12.0 is treated as absent.
std::optional<std::uint64_t> count_member(const nlohmann::json& j, std::string_view name) {
  if (!j.is_object()) return std::nullopt;
  const auto it = j.find(name);
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Decodes one event at a time as the caller pulls. Two flags mark the end: stopped_ means
// message_stop came, after which a timeout or a closed connection ends the stream quietly; done_
// means nothing more will be read, though queued items still go out first. A failure is queued as
// the last item, so the caller sees the error once and then nullopt.
class AnthropicStream final : public ResponseStream {
 public:
  AnthropicStream(std::unique_ptr<EventSource> source, std::optional<http::SseEvent> first,
                  std::optional<std::string> header_log_id, std::string model, std::string url,
                  async::Clock::TimePoint started, const AnswerBounds& bounds)
      : source_(std::move(source)),
        first_(std::move(first)),
        model_(std::move(model)),
        url_(std::move(url)),
        started_(started),
        meter_(bounds, source_->clock(), started),
        turn_serial_(g_turn_serial.fetch_add(1)) {
    // Queued before anything is read, so the id from the headers is the first item the caller
    // gets.
    if (header_log_id) pending_.push_back(stream_event::RequestLogId{std::move(*header_log_id)});
  }

  std::optional<StreamItem> next(const async::CancelToken& cancel) override {
    for (;;) {
      // The queue is emptied before done_ is looked at; otherwise the final Stop or error, queued
      // together with that flag, would be lost.
      if (!pending_.empty()) {
        StreamItem item = std::move(pending_.front());
        pending_.pop_front();
        return item;
      }
      if (done_) return std::nullopt;
      // However fast its events come, an answer ends at its deadline.
      if (!stopped_ && meter_.deadline().expired()) {
        // fail() queues the error and sets done_, so the next pass returns it. The other continue
        // statements in this loop work the same way.
        fail(meter_.time_error());
        continue;
      }
      http::SseEvent event;
      // The event handed over by the constructor is used exactly once, ahead of anything from the
      // source.
      if (first_) {
        event = std::move(*first_);
        first_.reset();
      } else {
        auto got = source_->next(&meter_.deadline(), &cancel);
        if (!got) {
          switch (got.error().kind) {
            case EventSource::End::Kind::kCancelled:
              // Cancellation is returned directly, as the queue is known to be empty here. Later
              // calls then give nullopt.
              done_ = true;
              return StreamItem(std::unexpected(AgentError::cancelled()));
            case EventSource::End::Kind::kTimedOut:
              // A whole answer whose connection stays open has simply ended.
              if (stopped_) {
                done_ = true;
              } else {
                fail(meter_.time_error());
              }
              continue;
            case EventSource::End::Kind::kTooLarge: fail(meter_.bytes_error()); continue;
            // A closed or broken connection means different things depending on what has already
            // arrived, so end_of_stream sorts it out.
            default: end_of_stream(got.error()); continue;
          }
        }
        event = std::move(*got);
        // Checked after the read, so the event that takes the stream over its limit is dropped
        // unhandled. A stream that has seen message_stop is no longer cut for this.
        if (auto cut = meter_.check_stream(source_->bytes_received()); cut && !stopped_) {
          fail(std::move(*cut));
          continue;
        }
      }
      // Some events queue nothing, such as an unknown name or a delta for an unknown block; the
      // loop then reads on instead of returning.
      handle(event);
    }
  }

 private:
  // Drops whatever the current event has queued so far, which makes the error the very next item.
  void fail(ProviderError e) {
    pending_.clear();
    pending_.push_back(std::unexpected(AgentError::from_provider(std::move(e))));
    done_ = true;
  }

  // Counts what a delta carries; past the answer's bound the stream is cut.
  bool over_bound(std::size_t bytes) {
    // Must run before the bytes are stored or queued. On true the failure is already queued, and
    // the caller has to return at once or it would add items after the error.
    auto cut = meter_.add(bytes);
    if (cut) fail(std::move(*cut));
    return cut.has_value();
  }

  void end_of_stream(const EventSource::End& end) {
    done_ = true;
    // After message_stop the answer is whole, however the connection ended.
    if (stopped_) return;
    const bool transport = end.kind == EventSource::End::Kind::kError;
    const std::int64_t elapsed = elapsed_ms_since(source_->clock(), started_);
    // A recorded stop reason means message_delta had already told how the answer ended. The turn
    // is therefore closed with that reason instead of failing, even after a transport error.
    if (recorded_stop_) {
      TEVRA_WARN(kAnthropicLogTarget,
                 "anthropic stream ended after message_delta but before message_stop; flushing recorded stop_reason "
                 "as Done to finalize the turn",
                 log::str("trigger", transport ? "transport_error" : "eof"),
                 log::str("stop_reason", stop_word(*recorded_stop_)), log::field("events_received", events_received_),
                 log::str("last_event_type", last_event_type_.value_or("")), log::field("elapsed_ms", elapsed),
                 log::str("url", url_));
      // The log call above reads the same reason, so this move has to come after it.
      pending_.push_back(stream_event::Stop{std::move(*recorded_stop_)});
      recorded_stop_.reset();
      return;
    }
    // The service never said the answer ended: what came is a part of it, never the whole. The
    // failure is the transport's (the connection was cut), which the turn driver sends again.
    // The last event's name when one came; no field at all when none did.
    const std::string last = last_event_type_ ? ", last_event_type=" + *last_event_type_ : std::string();
    const std::string text =
        transport
            ? fmt::format("stream broke mid-response: {} (url={}, events_received={}{}, elapsed_ms={})", end.message,
                          url_, events_received_, last, elapsed)
            : fmt::format("stream ended mid-response before message_stop (url={}, events_received={}{}, elapsed_ms={})",
                          url_, events_received_, last, elapsed);
    TEVRA_WARN(kAnthropicLogTarget, "anthropic stream cut before message_stop",
               log::str("trigger", transport ? "transport_error" : "eof"),
               log::field("events_received", events_received_),
               log::str("last_event_type", last_event_type_.value_or("")), log::field("elapsed_ms", elapsed),
               log::str("url", url_));
    pending_.push_back(std::unexpected(AgentError::from_provider(ProviderError::transport(text))));
  }

  // Dispatches on the event's name. Unknown names and unknown block types are ignored, while a
  // known event that lacks a member it needs ends the stream with a decode error.
  void handle(const http::SseEvent& event) {
    ++events_received_;
    last_event_type_ = event.event;
    TEVRA_TRACE(kAnthropicLogTarget, "incoming sse", log::str("event", event.event + ": " + event.data));
    auto parsed_data = json::parse_nlohmann_text(event.data);
    const bool parsed = parsed_data.has_value();
    // When parsing failed, data is null, and the branches that still run must cope with that.
    const nlohmann::json data = parsed ? std::move(*parsed_data) : nlohmann::json();
    if (parsed) {
      // Looked for in any event with readable JSON and queued ahead of the event's own items, so
      // the caller can receive an id more than once.
      if (auto id = find_log_id_in_json(data)) pending_.push_back(stream_event::RequestLogId{std::move(*id)});
    }
    const std::string& name = event.event;
    // Only these events need a readable body. message_stop works from its name alone, and error
    // falls back to the raw text.
    const bool needs_json = name == "message_start" || name == "content_block_start" || name == "content_block_delta" ||
                            name == "content_block_stop" || name == "message_delta";
    if (needs_json && !parsed) return fail(ProviderError::decode(parsed_data.error()));
    if (name == "message_start") {
      // data is const, and nlohmann's const operator[] requires the key to exist, so each lookup
      // follows a contains check.
      if (data.is_object() && data.contains("message") && data["message"].is_object() &&
          data["message"].contains("usage")) {
        const auto& u = data["message"]["usage"];
        // A count that is absent leaves the stored value alone. These values fill the gaps in the
        // usage that message_delta reports.
        if (auto v = count_member(u, "input_tokens")) input_tokens_ = v;
        if (auto v = count_member(u, "cache_creation_input_tokens")) cache_creation_ = v;
        if (auto v = count_member(u, "cache_read_input_tokens")) cache_read_ = v;
      }
    } else if (name == "content_block_start") {
      auto index = read_index(data);
      if (!index) return fail(ProviderError::decode(index.error()));
      if (!data.contains("content_block")) return fail(ProviderError::decode("missing `content_block`"));
      const auto& cb = data["content_block"];
      const auto type = string_member(cb, "type");
      // An absent type equals none of these words. A block of another type gets no entry here, so
      // for a new index its deltas and its stop are ignored.
      if (type == "text") {
        blocks_[*index] = TextState{};
      } else if (type == "thinking") {
        // A missing thinking text starts as empty. Text given here is sent with BlockComplete and
        // not as a ThinkingDelta.
        ThinkingState state{string_member(cb, "thinking").value_or(""), string_member(cb, "signature")};
        if (over_bound(state.thinking.size() + (state.signature ? state.signature->size() : 0))) return;
        blocks_[*index] = std::move(state);
      } else if (type == "redacted_thinking") {
        auto d = string_member(cb, "data");
        if (!d) return fail(ProviderError::decode(missing("data")));
        if (over_bound(d->size())) return;
        blocks_[*index] = RedactedState{std::move(*d)};
      } else if (type == "tool_use") {
        auto id = string_member(cb, "id");
        if (!id) return fail(ProviderError::decode(missing("id")));
        auto tool = string_member(cb, "name");
        if (!tool) return fail(ProviderError::decode(missing("name")));
        if (over_bound(id->size() + tool->size())) return;
        // The id is copied here and moved on the next line, so the two lines cannot trade places.
        blocks_[*index] = ToolState{*id};
        pending_.push_back(stream_event::ToolUseStart{std::move(*id), std::move(*tool)});
      }
    } else if (name == "content_block_delta") {
      auto index = read_index(data);
      if (!index) return fail(ProviderError::decode(index.error()));
      if (!data.contains("delta")) return fail(ProviderError::decode("missing `delta`"));
      const auto& delta = data["delta"];
      const auto type = string_member(delta, "type");
      const auto it = blocks_.find(*index);
      if (it == blocks_.end() || !type) return;
      BlockState& state = it->second;
      // The delta's type must fit the kind of block open at that index. A mismatch, such as
      // text_delta on a thinking block, matches no branch and is dropped without an error.
      if (*type == "text_delta" && std::holds_alternative<TextState>(state)) {
        auto t = string_member(delta, "text");
        if (!t) return fail(ProviderError::decode(missing("text")));
        if (over_bound(t->size())) return;
        pending_.push_back(stream_event::TextDelta{std::move(*t)});
      } else if (*type == "input_json_delta" && std::holds_alternative<ToolState>(state)) {
        auto p = string_member(delta, "partial_json");
        if (!p) return fail(ProviderError::decode(missing("partial_json")));
        if (over_bound(p->size())) return;
        pending_.push_back(stream_event::ToolInputDelta{std::get<ToolState>(state).id, std::move(*p)});
      } else if (*type == "thinking_delta" && std::holds_alternative<ThinkingState>(state)) {
        auto t = string_member(delta, "thinking");
        if (!t) return fail(ProviderError::decode(missing("thinking")));
        if (over_bound(t->size())) return;
        // Appended before the same string is moved into the queue.
        std::get<ThinkingState>(state).thinking += *t;
        pending_.push_back(stream_event::ThinkingDelta{std::move(*t)});
      } else if (*type == "signature_delta" && std::holds_alternative<ThinkingState>(state)) {
        auto s = string_member(delta, "signature");
        if (!s) return fail(ProviderError::decode(missing("signature")));
        if (over_bound(s->size())) return;
        // A signature can arrive in pieces: an empty one at the start followed by "ab" and "cd"
        // gives "abcd". If none ever comes it stays unset, which block_in_wire_order later leaves
        // out.
        auto& sig = std::get<ThinkingState>(state).signature;
        if (sig) {
          *sig += *s;
        } else {
          sig = std::move(*s);
        }
      }
    } else if (name == "content_block_stop") {
      auto index = read_index(data);
      if (!index) return fail(ProviderError::decode(index.error()));
      const auto it = blocks_.find(*index);
      if (it == blocks_.end()) return;
      // The state leaves the map first, so later deltas for this index are ignored until a new
      // block starts there. A text block ends without an item of its own.
      BlockState state = std::move(it->second);
      blocks_.erase(it);
      if (auto* t = std::get_if<ThinkingState>(&state)) {
        pending_.push_back(
            stream_event::BlockComplete{block::Thinking{std::move(t->thinking), std::move(t->signature)}});
      } else if (auto* r = std::get_if<RedactedState>(&state)) {
        pending_.push_back(stream_event::BlockComplete{block::RedactedThinking{std::move(r->data)}});
      } else if (auto* tool = std::get_if<ToolState>(&state)) {
        pending_.push_back(stream_event::ToolUseEnd{std::move(tool->id)});
      }
    } else if (name == "message_delta") {
      if (data.is_object() && data.contains("usage")) {
        const auto& u = data["usage"];
        const auto output = count_member(u, "output_tokens");
        if (!output) return fail(ProviderError::decode(missing("output_tokens")));
        TokenUsage usage;
        usage.output = *output;
        // Each input count comes from this event, else from message_start, else 0. If
        // message_start gave input 900 and cache read 400, and this event has only output 50, the
        // result is output 50, input 900, cache creation 0 and cache read 400.
        usage.input = count_member(u, "input_tokens").value_or(input_tokens_.value_or(0));
        usage.cache_creation = count_member(u, "cache_creation_input_tokens").value_or(cache_creation_.value_or(0));
        usage.cache_read = count_member(u, "cache_read_input_tokens").value_or(cache_read_.value_or(0));
        // Only logs; the usage goes out unchanged. Serials 0 and 1 are exempt, so the first two
        // streams of the process cannot trigger it, nor can a cache creation of exactly 5000.
        if (usage.cache_creation > 5000 && usage.cache_read == 0 && turn_serial_ > 1) {
          TEVRA_WARN(kAnthropicLogTarget,
                     "prompt-cache miss on non-cold-start turn: system prompt or tools array changed mid-session, "
                     "breaking cache prefix; consider running with TEVRA_DUMP_SYSTEM_SEGMENTS=1 to diagnose",
                     log::field("turn_serial", turn_serial_), log::str("model", model_),
                     log::field("cache_creation", usage.cache_creation), log::field("cache_read", usage.cache_read));
        }
        pending_.push_back(stream_event::Usage{usage});
      }
      if (data.is_object() && data.contains("delta")) {
        // Held back until message_stop, or until end_of_stream if that event does not come. A null
        // stop_reason leaves an earlier one in place.
        if (auto reason = string_member(data["delta"], "stop_reason")) recorded_stop_ = stop_from_word(*reason);
      }
    } else if (name == "message_stop") {
      pending_.push_back(stream_event::Stop{recorded_stop_.value_or(ProviderStopReason{})});
      recorded_stop_.reset();
      // Sets stopped_ and not done_, so next() goes on reading until the source ends, but from
      // here the deadline no longer turns into an error.
      stopped_ = true;
    } else if (name == "error") {
      std::optional<std::string> type, message;
      if (parsed && data.is_object() && data.contains("error")) {
        type = string_member(data["error"], "type");
        message = string_member(data["error"], "message");
      }
      // Without a readable message the raw event data becomes the error text.
      std::string body = message.value_or(event.data);
      if (type == "rate_limit_error") return fail(ProviderError::rate_limited(std::nullopt));
      // An overloaded_error with message "Busy" becomes server error 529 with that text; other
      // types, or none, become 500.
      return fail(ProviderError::server(type == "overloaded_error" ? 529 : 500, std::move(body)));
    }
  }

  // Must stay declared before meter_, whose initializer calls source_->clock(); members are
  // initialized in order of declaration.
  std::unique_ptr<EventSource> source_;
  std::optional<http::SseEvent> first_;
  std::string model_;
  std::string url_;
  async::Clock::TimePoint started_;
  AnswerMeter meter_;
  std::uint64_t turn_serial_;
  // Counts from message_start, kept as optionals so that one not reported differs from zero.
  std::optional<std::uint64_t> input_tokens_, cache_creation_, cache_read_;
  std::optional<ProviderStopReason> recorded_stop_;
  bool stopped_ = false;  // message_stop came
  // Open blocks by the index the service gave them, so deltas of several blocks may interleave.
  std::map<std::uint32_t, BlockState> blocks_;
  std::uint64_t events_received_ = 0;
  // Unset until an event is handled, which lets the failure text leave the field out when none
  // came.
  std::optional<std::string> last_event_type_;
  std::deque<StreamItem> pending_;
  bool done_ = false;
};

}  // namespace

// The stream class is local to this translation unit, so this function is how other code gets one.
// source must not be null, because the constructor asks it for its clock.
std::unique_ptr<ResponseStream> make_anthropic_stream(std::unique_ptr<EventSource> source,
                                                      std::optional<http::SseEvent> first,
                                                      std::optional<std::string> header_log_id, std::string model,
                                                      std::string url, async::Clock::TimePoint started,
                                                      const AnswerBounds& bounds) {
  return std::make_unique<AnthropicStream>(std::move(source), std::move(first), std::move(header_log_id),
                                           std::move(model), std::move(url), started, bounds);
}

}  // namespace tevra::provider
