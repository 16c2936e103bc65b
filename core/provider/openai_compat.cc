/*
 * Talks to chat services that speak the OpenAI-compatible format, in two halves. The sending half
 * turns the neutral request into a JSON body, posts it with retries, and on a rejected router
 * credential reads the key again for one more try. The decoding half takes over the open event
 * source together with the first event already read from it. Each server-sent event is translated
 * into zero or more stream items on a queue, and the caller drains that queue before the network
 * is read again. Time and size bounds worked out while sending travel with the stream and can cut
 * the answer short.
 */
#include "core/provider/openai_compat.h"

#include <deque>
#include <map>

#include <fmt/format.h>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/http/url.h"
#include "core/json/nlohmann_text.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/provider/hosts.h"
#include "core/provider/router.h"

namespace tevra::provider {

using Json = nlohmann::json;

namespace {

constexpr std::string_view kOpenAiLogTarget = log::targets::kProviderOpenaiCompat;

std::string tool_result_text(const ToolResultContent& content) { return tool_result_content_text(content); }

}  // namespace

bool OpenAiCompatClient::is_router_request() const {
  return matches_router_base_url(base_url) && model.starts_with(config::kRouterModelPrefix);
}

// For a router request a non-empty token from signin_token wins; without the callback, or when it
// gives nothing, the configured api_key is used. The token is asked for on each call, which is
// what lets send_streaming pick up a renewed one.
std::string OpenAiCompatClient::request_api_key() const {
  if (is_router_request() && signin_token) {
    if (auto token = signin_token(); token && !token->empty()) return *token;
  }
  return api_key;
}

// The name the endpoint expects, which can differ from the configured one. The first rule that
// fits wins: on the internal gateway "qwen-x" becomes "openai_qwen-x"; on the other internal host
// the model is looked up in a table of endpoint ids. A model with no row, or any other host, keeps
// its name.
std::string OpenAiCompatClient::wire_model() const {
  if (base_url.find(kInternalGatewayHost) != std::string::npos && model.starts_with("qwen")) return "openai_" + model;
  if (base_url.find(kVemInternalHost) != std::string::npos) {
    for (const auto& row : kVemDeployments) {
      if (row.model == model) return std::string(row.endpoint_id);
    }
  }
  return model;
}

std::string OpenAiCompatClient::display_url() const { return http::mask_url_secrets(base_url); }

std::string_view OpenAiCompatClient::thinking_label(EffortOverride effort) const {
  return resolve_effort(effort, reasoning_effort) ? "enabled" : "off";
}

// Builds the messages in conversation order first, then merges neighbouring user entries, then
// adds the limits, tools and reasoning fields. The client's own settings fill in whatever the
// request leaves open.
std::string OpenAiCompatClient::request_body(const ProviderRequest& request) const {
  Json messages = Json::array();
  if (request.system_text && !request.system_text->empty()) {
    messages.push_back({{"role", "system"}, {"content", *request.system_text}});
  }
  for (const Message& m : request.messages) {
    if (m.role == Role::kUser) {
      Json parts = Json::array();
      // A tool result has to be a message of its own with the role "tool", so the user parts
      // gathered so far are sent off before it. Blocks of text, tool result, image thus become
      // three messages: user, tool, user. With no parts waiting nothing is added, so no empty user
      // message arises.
      auto close_parts = [&] {
        if (!parts.empty()) messages.push_back({{"role", "user"}, {"content", std::move(parts)}});
        parts = Json::array();
      };
      for (const ContentBlock& b : m.content) {
        if (const auto* t = std::get_if<block::Text>(&b)) {
          parts.push_back({{"type", "text"}, {"text", t->text}});
        } else if (const auto* img = std::get_if<block::Image>(&b)) {
          parts.push_back(
              {{"type", "image_url"}, {"image_url", {{"url", "data:" + img->media_type + ";base64," + img->data}}}});
        } else if (const auto* r = std::get_if<block::ToolResult>(&b)) {
          close_parts();
          messages.push_back(
              {{"role", "tool"}, {"tool_call_id", r->tool_use_id}, {"content", tool_result_text(r->content)}});
        }
      }
      close_parts();
    } else if (m.role == Role::kAssistant) {
      std::string text;
      Json calls = Json::array();
      for (const ContentBlock& b : m.content) {
        if (const auto* t = std::get_if<block::Text>(&b)) {
          text += t->text;
        } else if (const auto* u = std::get_if<block::ToolUse>(&b)) {
          std::string args;
          // dump() throws when a string in the input is not valid UTF-8. The call then goes out
          // with an empty argument object, so its id is still there for the tool message that
          // answers it.
          try {
            args = u->input.dump();
          } catch (const Json::exception&) {
            args = "{}";
          }
          calls.push_back(
              {{"id", u->id}, {"type", "function"}, {"function", {{"name", u->name}, {"arguments", args}}}});
        }
      }
      if (!calls.empty()) {
        messages.push_back({{"role", "assistant"}, {"tool_calls", std::move(calls)}, {"content", nullptr}});
      } else {
        messages.push_back({{"role", "assistant"}, {"content", text}});
      }
    }
  }
  // Neighbouring user messages given as part lists become one.
  Json merged = Json::array();
  // Only entries whose content is an array are joined, and only with the entry directly before.
  // User, user, tool, user gives three messages: the first two share one part list, and the tool
  // message keeps the last one apart. The parts keep their order.
  for (auto& msg : messages) {
    const bool user_parts = msg["role"] == "user" && msg["content"].is_array();
    if (user_parts && !merged.empty() && merged.back()["role"] == "user" && merged.back()["content"].is_array()) {
      for (auto& p : msg["content"]) merged.back()["content"].push_back(std::move(p));
      continue;
    }
    merged.push_back(std::move(msg));
  }
  Json body;
  body["model"] = wire_model();
  body["messages"] = std::move(merged);
  // send_streaming makes the same choice when it works out the answer's bounds; the two must
  // agree, or the time allowed would not match the output asked for.
  body["max_tokens"] = request.max_tokens == 0 ? max_tokens : request.max_tokens;
  body["stream"] = true;
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const auto& t : request.tools) {
      tools.push_back(
          {{"type", "function"},
           {"function", {{"name", t.name}, {"description", t.description}, {"parameters", t.input_schema}}}});
    }
    body["tools"] = std::move(tools);
  }
  // An explicit off is sent as the word "off", while an effort that resolves to nothing leaves the
  // field out altogether. The budget style below instead states enable_thinking either way. With a
  // style other than these two, no reasoning field is sent.
  if (reasoning_style == ReasoningStyle::kEffort) {
    if (request.reasoning_effort == EffortOverride::kOff) {
      body["reasoning_effort"] = "off";
    } else if (auto e = resolve_effort(request.reasoning_effort, reasoning_effort)) {
      body["reasoning_effort"] = std::string(config::to_string(*e));
    }
  } else if (reasoning_style == ReasoningStyle::kThinkingBudget) {
    if (auto e = resolve_effort(request.reasoning_effort, reasoning_effort)) {
      body["enable_thinking"] = true;
      // Low gives 2000 and medium 8000; every other level falls through to 16000, so a newly added
      // level would get that too unless it is given its own case.
      body["thinking_budget"] = *e == config::ReasoningEffort::Low      ? 2000
                                : *e == config::ReasoningEffort::Medium ? 8000
                                                                        : 16000;
    } else {
      body["enable_thinking"] = false;
    }
  }
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default one would throw
  // and lose the whole request over one bad byte in a message or tool result.
  std::string text = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  TEVRA_INFO(kOpenAiLogTarget, "outgoing request summary", log::str("model", model),
             log::field("messages", body["messages"].size()), log::field("tools", request.tools.size()),
             log::field("enable_thinking", body.value("enable_thinking", false)),
             log::field("thinking_budget", body.value("thinking_budget", 0)), log::field("body_bytes", text.size()),
             log::str("url", display_url()));
  TEVRA_DEBUG(kOpenAiLogTarget, "outgoing request", log::str("url", display_url()), log::str("body", text));
  return text;
}

// The credential goes either into the "ak" query parameter or into the bearer header, by
// auth_mode. In the query form it becomes part of the address, so logs use display_url() and not
// the request's own URL.
http::Request OpenAiCompatClient::build_openai_post(const std::string& body, const std::string& credential) const {
  http::Request req("POST", base_url);
  req.header("content-type", "application/json");
  req.header("accept", "text/event-stream");
  if (auth_mode == config::AuthMode::QueryAk) {
    req.query("ak", credential);
  } else {
    req.bearer(credential);
  }
  req.body(body);
  return req;
}

// Prepares everything that stays the same between attempts, then lets start_stream drive the send
// lambda until a first event has arrived. Order matters here: the body and the bounds are both
// taken from the request before release_request gives up its contents.
std::expected<std::unique_ptr<ResponseStream>, AgentError> OpenAiCompatClient::send_streaming(
    ProviderRequest request, SendOptions options, const async::CancelToken& cancel) const {
  const std::string body = request_body(request);
  std::string key = request_api_key();
  ExchangePlan plan;
  plan.display_url = display_url();
  plan.bounds = answer_bounds(request.max_tokens == 0 ? max_tokens : request.max_tokens, env.answer_time);
  // The body holds the conversation now: the request's own copy goes before the exchange.
  release_request(request);
  plan.body = body;
  // Captures by reference so that each attempt reads the current key: when the lambda below
  // assigns a new one, the next build uses it without a new plan. The references point at locals,
  // so the plan is good only during this call.
  plan.build = [&] { return build_openai_post(body, key); };
  plan.log_target = kOpenAiLogTarget;
  // Lives outside the lambda, so one credential recovery is allowed per send_streaming call,
  // however often the lambda is run.
  bool recovered = false;
  auto send = [&]() -> std::expected<Accepted, AgentError> {
    auto result = send_with_retries(plan, options, env, cancel);
    // Passed on unchanged: a success, a failure after the one recovery, any failure off the
    // router, and errors that did not come from the provider. Past this point the error's provider
    // details are read.
    if (result || recovered || !is_router_request() || result.error().kind != AgentError::Kind::kProvider)
      return result;
    const ProviderError::Kind kind = result.error().provider->kind;
    std::optional<std::string> fresh;
    if (kind == ProviderError::Kind::kRouterAKInvalid) {
      // With a refresh callback, the rejected key is handed over and a false answer keeps the
      // first error. Without one the key is simply read again, and if it is still the same a retry
      // would fail alike, so the error stands.
      if (router_refresh && *router_refresh) {
        if (!(*router_refresh)(key)) return result;
      } else {
        fresh = request_api_key();
        if (*fresh == key) return result;
      }
      recovered = true;
      TEVRA_WARN(kOpenAiLogTarget, "pavix-router AK rejected; host refresh succeeded, retrying once",
                 log::str("model", model), log::str("url", plan.display_url));
    } else if (kind == ProviderError::Kind::kUnauthorized) {
      recovered = true;
      TEVRA_WARN(kOpenAiLogTarget,
                 "pavix-router endpoint returned 401 (unauthorized); re-reading credentials and retrying once",
                 log::str("model", model), log::str("url", plan.display_url));
    } else {
      return result;
    }
    // A key already read for the comparison above is used as it is; otherwise it is read now,
    // after any refresh has run.
    key = fresh ? std::move(*fresh) : request_api_key();
    return send_with_retries(plan, options, env, cancel);
  };
  auto started = start_stream(plan, options, env, cancel, send);
  if (!started) return std::unexpected(std::move(started.error()));
  // The first event was consumed while the stream was being started, so it must be handed on, or
  // the start of the answer would be missing.
  return make_openai_stream(std::move(started->source), std::move(started->first), std::move(started->log_id),
                            plan.display_url, started->started, plan.bounds);
}

// ---- Decoding ---------------------------------------------------------------------------------

namespace {

// One tool call being streamed, found again by its index. It opens once a fragment brings both id
// and name, and stays open until the answer finishes; later fragments need only the index and more
// arguments.
struct ToolCallState {
  std::string id;
  bool open = false;
};

// Decodes the event source into stream items. Two flags steer it: finished_ means the answer is
// complete and its stop item queued, though the connection may still be read; ended_ means the
// source is not read again and only the queue is left to drain.
class OpenAiStream final : public ResponseStream {
 public:
  OpenAiStream(std::unique_ptr<EventSource> source, std::optional<http::SseEvent> first,
               std::optional<std::string> header_log_id, std::string url, async::Clock::TimePoint started,
               const AnswerBounds& bounds)
      : source_(std::move(source)),
        first_(std::move(first)),
        url_(std::move(url)),
        started_(started),
        meter_(bounds, source_->clock(), started) {
    // Queued at construction, so an id from the response headers comes out before anything from
    // the events.
    if (header_log_id) pending_.push_back(stream_event::RequestLogId{std::move(*header_log_id)});
  }

  // Loops until there is an item to return, as an event may yield none (blank data, an unknown
  // field) or several. The queue comes before the ended_ check, so an error queued by cut() or
  // end_of_stream() is still delivered, and the call after it returns none.
  std::optional<StreamItem> next(const async::CancelToken& cancel) override {
    for (;;) {
      if (!pending_.empty()) {
        StreamItem item = std::move(pending_.front());
        pending_.pop_front();
        return item;
      }
      if (ended_) return std::nullopt;
      // However fast its chunks come, an answer ends at its deadline.
      if (!finished_ && meter_.deadline().expired()) {
        cut(meter_.time_error());
        continue;
      }
      http::SseEvent event;
      if (first_) {
        event = std::move(*first_);
        first_.reset();
      } else {
        auto got = source_->next(&meter_.deadline(), &cancel);
        if (!got) {
          // Set before the cause is looked at, since a source that has reported its end is not
          // read again. Each case but the cancel then goes round the loop, which hands out
          // whatever it queued. The queue is empty here, so returning the cancel at once skips
          // nothing.
          ended_ = true;
          switch (got.error().kind) {
            case EventSource::End::Kind::kCancelled: return StreamItem(std::unexpected(AgentError::cancelled()));
            case EventSource::End::Kind::kTimedOut:
              // A whole answer whose connection stays open has simply ended.
              if (!finished_) cut(meter_.time_error());
              continue;
            case EventSource::End::Kind::kTooLarge: cut(meter_.bytes_error()); continue;
            default: end_of_stream(got.error()); continue;
          }
        }
        event = std::move(*got);
        // This bound looks at the bytes received from the source, whereas over_bound counts the
        // decoded content. Once the answer is finished it no longer applies, so trailing events
        // cannot turn a whole answer into an error.
        if (auto cut_here = meter_.check_stream(source_->bytes_received()); cut_here && !finished_) {
          cut(std::move(*cut_here));
          continue;
        }
      }
      handle(event);
    }
  }

 private:
  // The answer ends with "[DONE]"; a finish reason already received says the service ended it,
  // so a connection closed between the two still gives the whole answer. Without either, what
  // came is a part of the answer, never the whole: the failure is the transport's (the
  // connection was cut), which the turn driver sends again.
  void end_of_stream(const EventSource::End& end) {
    // Nothing to add after a finished answer: the caller has already set ended_, so next() returns
    // none.
    if (finished_) return;
    const bool transport = end.kind == EventSource::End::Kind::kError;
    const std::int64_t elapsed = elapsed_ms_since(source_->clock(), started_);
    if (finish_reason_) {
      TEVRA_WARN(kOpenAiLogTarget,
                 "openai-compatible stream ended after its finish_reason but before [DONE]; finishing the answer",
                 log::str("trigger", transport ? "transport_error" : "eof"), log::str("finish_reason", *finish_reason_),
                 log::field("events_received", events_received_), log::field("elapsed_ms", elapsed),
                 log::str("url", url_));
      finish();
      return;
    }
    const std::string text = transport
                                 ? fmt::format(
                                       "stream broke mid-response: {} (url={}, events_received={}, elapsed_ms={})",
                                       end.message, url_, events_received_, elapsed)
                                 : fmt::format(
                                       "stream ended mid-response before [DONE] and without a finish_reason (url={}, "
                                       "events_received={}, elapsed_ms={})",
                                       url_, events_received_, elapsed);
    TEVRA_WARN(kOpenAiLogTarget, "openai-compatible stream cut before its finish_reason",
               log::str("trigger", transport ? "transport_error" : "eof"),
               log::field("events_received", events_received_), log::field("elapsed_ms", elapsed),
               log::str("url", url_));
    pending_.push_back(std::unexpected(AgentError::from_provider(ProviderError::transport(text))));
  }

  // The answer passed a bound: what is queued goes, the cut is the last item.
  void cut(ProviderError e) {
    pending_.clear();
    pending_.push_back(std::unexpected(AgentError::from_provider(std::move(e))));
    ended_ = true;
  }

  // Counts what a delta carries; past the answer's bound the stream is cut.
  bool over_bound(std::size_t bytes) {
    auto e = meter_.add(bytes);
    if (e) cut(std::move(*e));
    return e.has_value();
  }

  // The answer's end: the whole reasoning, the end of every open call, the stop reason.
  void finish() {
    if (!reasoning_.empty()) {
      pending_.push_back(stream_event::BlockComplete{block::Thinking{std::move(reasoning_), std::nullopt}});
      reasoning_.clear();
    }
    // The map is ordered by index, so the ends come out by index and not by arrival. Entries that
    // never opened had no start item and get no end.
    for (auto& [index, call] : tool_calls_) {
      if (call.open) pending_.push_back(stream_event::ToolUseEnd{call.id});
    }
    ProviderStopReason stop;
    // A "[DONE]" with no finish reason before it counts as a normal end of turn. Reasons not named
    // here are passed on as text in kOther.
    if (!finish_reason_ || *finish_reason_ == "stop") {
      stop.kind = ProviderStopReason::Kind::kEndTurn;
    } else if (*finish_reason_ == "tool_calls") {
      stop.kind = ProviderStopReason::Kind::kToolUse;
    } else if (*finish_reason_ == "length") {
      stop.kind = ProviderStopReason::Kind::kMaxTokens;
    } else {
      stop = {ProviderStopReason::Kind::kOther, *finish_reason_};
    }
    pending_.push_back(stream_event::Stop{std::move(stop)});
    finished_ = true;
  }

  // Each field is checked for presence and type before it is read, because nlohmann's typed access
  // throws on a mismatch; a field of another shape is skipped and the rest of the chunk still
  // counts.
  void handle(const http::SseEvent& event) {
    ++events_received_;
    TEVRA_TRACE(kOpenAiLogTarget, "incoming sse", log::str("event", event.data));
    const std::string_view data = base::trim_ws(event.data);
    if (data == "[DONE]") {
      if (!finished_) finish();
      return;
    }
    if (data.empty()) return;
    auto parsed = json::parse_nlohmann_text(data);
    if (!parsed) {
      // The error is queued without setting ended_, so a caller that polls again gets the items of
      // the events that follow.
      pending_.push_back(std::unexpected(AgentError::from_provider(
          ProviderError::decode(fmt::format("trandex chunk parse: {} on `{}`", parsed.error(), data)))));
      return;
    }
    Json chunk = std::move(*parsed);
    if (auto id = find_log_id_in_json(chunk)) pending_.push_back(stream_event::RequestLogId{std::move(*id)});
    if (!chunk.is_object()) return;
    // Needs an object and no "choices", so a chunk with "error": null, or with an error next to
    // choices, is decoded as usual.
    if (const auto error = chunk.find("error");
        error != chunk.end() && error->is_object() && !chunk.contains("choices")) {
      // The service ended the answer with an error of its own: that, not a cut, is what failed.
      return service_error(*error, data);
    }
    if (const auto choices = chunk.find("choices"); choices != chunk.end() && choices->is_array()) {
      for (const auto& choice : *choices) {
        if (!choice.is_object()) continue;
        if (const auto delta = choice.find("delta"); delta != choice.end() && delta->is_object()) {
          if (const auto c = delta->find("content");
              c != delta->end() && c->is_string() && !c->get_ref<const std::string&>().empty()) {
            if (over_bound(c->get_ref<const std::string&>().size())) return;
            pending_.push_back(stream_event::TextDelta{c->get<std::string>()});
          }
          if (const auto r = delta->find("reasoning_content");
              r != delta->end() && r->is_string() && !r->get_ref<const std::string&>().empty()) {
            if (over_bound(r->get_ref<const std::string&>().size())) return;
            // Reasoning is passed on piece by piece and also gathered, because finish() emits the
            // whole of it as one thinking block.
            reasoning_ += r->get_ref<const std::string&>();
            pending_.push_back(stream_event::ThinkingDelta{r->get<std::string>()});
          }
          if (const auto calls = delta->find("tool_calls"); calls != delta->end() && calls->is_array()) {
            for (const auto& call : *calls) {
              tool_call(call);
              // tool_call() returns nothing, so ended_ is how a cut made inside it shows; going on
              // would queue items behind the error.
              if (ended_) return;
            }
          }
        }
        // Only noted here, not acted on: a usage chunk may still follow, and finish() runs at
        // "[DONE]" or when the connection closes. A null, as sent while the answer is under way,
        // leaves an earlier reason in place.
        if (const auto f = choice.find("finish_reason"); f != choice.end() && f->is_string())
          finish_reason_ = f->get<std::string>();
      }
    }
    if (const auto usage = chunk.find("usage"); usage != chunk.end() && usage->is_object()) {
      // Gives 0 for a missing name, a negative or fractional number, or a parent that is not an
      // object; the last lets a null "prompt_tokens_details" pass without a check of its own.
      auto count = [](const Json& j, std::string_view name) -> std::uint64_t {
        if (!j.is_object()) return 0;
        const auto it = j.find(name);
        return it != j.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
      };
      TokenUsage u;
      u.input = count(*usage, "prompt_tokens");
      u.output = count(*usage, "completion_tokens");
      if (const auto details = usage->find("prompt_tokens_details"); details != usage->end()) {
        u.cache_read = count(*details, "cached_tokens");
      }
      pending_.push_back(stream_event::Usage{u});
    }
  }

  // An error chunk ({"error": {"type", "message", "code"}}): a rate limit, or a failure of the
  // service carrying its message (the whole chunk when it has none).
  void service_error(const Json& error, std::string_view data) {
    auto member = [&](std::string_view name) -> std::optional<std::string> {
      const auto it = error.find(name);
      if (it == error.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    const auto type = member("type");
    const auto code = error.find("code");
    // The code may be the number 429 or a word, so both forms are tried. A missing type is an
    // empty optional, which compares unequal to either word.
    const bool rate = type == "rate_limit_error" || type == "rate_limit_exceeded" ||
                      (code != error.end() &&
                       ((code->is_number_integer() && code->get<std::int64_t>() == 429) ||
                        (code->is_string() && code->get<std::string>() == "rate_limit_exceeded")));
    // Unlike cut(), this leaves the queue alone: text already decoded still reaches the caller,
    // then the error, then the end.
    ended_ = true;
    if (rate) {
      pending_.push_back(std::unexpected(AgentError::from_provider(ProviderError::rate_limited(std::nullopt))));
      return;
    }
    pending_.push_back(std::unexpected(
        AgentError::from_provider(ProviderError::server(500, member("message").value_or(std::string(data))))));
  }

  // The fragments of one call share an index. For example, {index 0, id "c1", name "grep"} queues
  // a ToolUseStart, and a later {index 0, arguments "{"} queues a ToolInputDelta under "c1", the
  // id remembered from the first.
  void tool_call(const Json& call) {
    if (!call.is_object()) return;
    const auto index = call.find("index");
    // The range check keeps the cast below from folding two large indexes onto one 32-bit key.
    if (index == call.end() || !index->is_number_unsigned() || index->get<std::uint64_t>() > 0xffffffffu) return;
    ToolCallState& state = tool_calls_[static_cast<std::uint32_t>(index->get<std::uint64_t>())];
    const auto fn = call.find("function");
    const bool has_fn = fn != call.end() && fn->is_object();
    if (!state.open) {
      const auto id = call.find("id");
      if (id == call.end() || !id->is_string() || !has_fn) return;
      const auto name = fn->find("name");
      if (name == fn->end() || !name->is_string()) return;
      if (over_bound(id->get_ref<const std::string&>().size() + name->get_ref<const std::string&>().size())) return;
      state.id = id->get<std::string>();
      state.open = true;
      pending_.push_back(stream_event::ToolUseStart{state.id, name->get<std::string>()});
    }
    // Not an else branch, as the fragment that opens a call may carry its first arguments too;
    // start and delta are then queued in that order.
    if (has_fn) {
      const auto args = fn->find("arguments");
      if (args != fn->end() && args->is_string() && !args->get_ref<const std::string&>().empty()) {
        if (over_bound(args->get_ref<const std::string&>().size())) return;
        pending_.push_back(stream_event::ToolInputDelta{state.id, args->get<std::string>()});
      }
    }
  }

  // Must stay declared before meter_: members are initialised in declaration order, and the meter
  // takes its clock from this source.
  std::unique_ptr<EventSource> source_;
  std::optional<http::SseEvent> first_;
  std::string url_;
  async::Clock::TimePoint started_;
  AnswerMeter meter_;
  std::string reasoning_;
  std::map<std::uint32_t, ToolCallState> tool_calls_;
  std::optional<std::string> finish_reason_;
  bool finished_ = false;
  bool ended_ = false;
  std::uint64_t events_received_ = 0;
  std::deque<StreamItem> pending_;
};

}  // namespace

// The source must not be null, as the constructor asks it for its clock. The start time is the one
// taken when the exchange began the stream, so the deadline is not counted afresh from here.
std::unique_ptr<ResponseStream> make_openai_stream(std::unique_ptr<EventSource> source,
                                                   std::optional<http::SseEvent> first,
                                                   std::optional<std::string> header_log_id, std::string url,
                                                   async::Clock::TimePoint started, const AnswerBounds& bounds) {
  return std::make_unique<OpenAiStream>(std::move(source), std::move(first), std::move(header_log_id), std::move(url),
                                        started, bounds);
}

}  // namespace tevra::provider
