// The turn's answer stream and its spans: each streamed item into the answer, and the
// model-request and tool-call spans.
#include "core/agent/loop/turn_internal.h"

#include "core/base/strings.h"

namespace tevra::agent::loop {

namespace {

// Maps the provider's stop kind to the turn's own. Only a kind outside the three known ones keeps
// the provider's text, in `other`. With no default label, a kind without a case also ends at the
// last return.
provider::StopReason stop_of(const provider::ProviderStopReason& r) {
  using K = provider::ProviderStopReason::Kind;
  switch (r.kind) {
    case K::kEndTurn: return {StopReason::Kind::kEndTurn, {}};
    case K::kToolUse: return {StopReason::Kind::kToolUse, {}};
    case K::kMaxTokens: return {StopReason::Kind::kMaxTokens, {}};
    case K::kOther: break;
  }
  return {StopReason::Kind::kOther, r.other};
}

// The request's messages for the model-request span: each message's blocks with an image as its
// media type and size, and a tool result as a preview of its text; keys sorted. Redacted as a
// call's arguments are for `tool.args`: the tool calls in it carry the same secrets.
std::string span_messages_json(const std::vector<Message>& messages) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : messages) {
    nlohmann::json content = nlohmann::json::array();
    for (const auto& b : m.content) {
      if (const auto* image = std::get_if<provider::block::Image>(&b)) {
        // The image data stays out of the span, and its length stands in for it.
        content.push_back({{"media_type", image->media_type}, {"size_bytes", image->data.size()}, {"type", "image"}});
      } else if (const auto* r = std::get_if<provider::block::ToolResult>(&b)) {
        // Each tool result is cut on its own here, before the caller cuts the whole text, so one
        // long result does not push the later messages out of the preview.
        content.push_back(
            {{"content", task_log::text_preview(provider::tool_result_content_text(r->content), 2048).text},
             {"is_error", r->is_error},
             {"tool_use_id", r->tool_use_id},
             {"type", "tool_result"}});
      } else {
        content.push_back(provider::content_block_to_json(b));
      }
    }
    out.push_back({{"content", std::move(content)}, {"role", m.role == provider::Role::kUser ? "user" : "assistant"}});
  }
  // Redaction works on the JSON tree, so it must run before the dump. With the `replace` handler,
  // bytes that are not valid UTF-8 become replacement characters; the default handler would throw
  // on them.
  return task_log::redact_json(out).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Keeps what the next paragraph break depends on: whether non-blank text was shown, and the last
// two bytes of it. A tail of ".\n" followed by "\n" becomes "\n\n". The count is in bytes, so the
// tail may start inside a multi-byte character.
void Turn::note_shown_text(std::string_view text) {
  if (!blank(text)) text_shown_ = true;
  shown_tail_ += text;
  if (shown_tail_.size() > 2) shown_tail_.erase(0, shown_tail_.size() - 2);
}

// Takes one stream item into `answer_` and forwards what the front ends show. The item is held by
// value and visited by mutable reference, so its strings and blocks can be moved out; whatever
// reads them must come before the move. An item type without a branch is ignored.
void Turn::handle_item(provider::StreamEvent item, Clock::time_point started) {
  namespace se = provider::stream_event;
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, se::RequestLogId>) {
          // The first non-empty id wins; later ones do not replace it.
          if (!answer_.log_id && !e.id.empty()) answer_.log_id = e.id;
        } else if constexpr (std::is_same_v<T, se::TextDelta>) {
          // Set once, by the first text delta, even an empty one. Thinking does not set it, so an
          // answer of tool calls alone has no time to first token.
          if (!answer_.ttft_ms) {
            answer_.ttft_ms = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
            forward(a_.events(), ev::Ttft{*answer_.ttft_ms}, "forward ttft");
          }
          answer_.text += e.text;
          answer_.shown = true;
          // An empty delta leaves the flag standing for the next one. The gap goes only to the
          // front ends: it is not added to `answer_.text`, so the answer stays as the model wrote
          // it.
          if (new_paragraph_ && !e.text.empty()) {
            new_paragraph_ = false;
            if (text_shown_) {
              if (std::string gap = base::paragraph_gap(shown_tail_, e.text); !gap.empty()) {
                forward(a_.events(), ev::TokenDelta{std::move(gap)}, "forward token delta");
              }
            }
          }
          // Must follow the gap step, which needs the tail from before this delta, and precede the
          // forward, which moves the text away.
          note_shown_text(e.text);
          forward(a_.events(), ev::TokenDelta{std::move(e.text)}, "forward token delta");
        } else if constexpr (std::is_same_v<T, se::ThinkingDelta>) {
          // Thinking counts as shown output too, but it leaves the answer text and the shown tail
          // alone.
          answer_.shown = true;
          forward(a_.events(), ev::ThinkingDelta{std::move(e.text), false}, "forward thinking delta");
        } else if constexpr (std::is_same_v<T, se::BlockComplete>) {
          answer_.shown = true;
          // Only the two thinking kinds are kept; another block just marks the answer as shown.
          // The pointer looks into `e.block`, so the event is built before the block is moved.
          if (const auto* t = std::get_if<provider::block::Thinking>(&e.block)) {
            forward(a_.events(), ev::ThinkingBlock{t->thinking, false, t->signature.has_value()},
                    "forward thinking block");
            answer_.thinking_blocks.push_back(std::move(e.block));
          } else if (const auto* r = std::get_if<provider::block::RedactedThinking>(&e.block)) {
            forward(a_.events(), ev::ThinkingBlock{r->data, true, false}, "forward thinking block");
            answer_.thinking_blocks.push_back(std::move(e.block));
          }
        } else if constexpr (std::is_same_v<T, se::ToolUseStart>) {
          // A call starts with empty input, and its deltas are appended by id: `{"path":` and then
          // `"a"}` give `{"path":"a"}`.
          answer_.tool_calls.push_back({e.id, e.name, {}});
        } else if constexpr (std::is_same_v<T, se::ToolInputDelta>) {
          // A delta whose id has no started call is dropped.
          for (auto& c : answer_.tool_calls) {
            if (c.id == e.id) {
              c.input += e.partial_json;
              break;
            }
          }
        } else if constexpr (std::is_same_v<T, se::ToolUseEnd>) {
          // Completion is noted apart from the input, because find_cut_tool_call needs to tell an
          // ended call with bad JSON from one whose end never came.
          answer_.completed_ids.push_back(e.id);
        } else if constexpr (std::is_same_v<T, se::Usage>) {
          // The answer holds the latest usage item, while the totals in `a_` add up over the items
          // and each one gets its own session record.
          answer_.usage = e.usage;
          a_.prompt_tokens += e.usage.input;
          a_.output_tokens += e.usage.output;
          append_record(a_.writer(),
                        session::rec::Usage{base::now(), e.usage.input, e.usage.output, e.usage.cache_creation,
                                            e.usage.cache_read},
                        "failed to write usage record");
          forward(a_.events(), ev::Usage{e.usage}, "forward usage");
        } else if constexpr (std::is_same_v<T, se::Stop>) {
          answer_.stop = stop_of(e.reason);
          // Tells an answer that reached its stop item from one that did not; end_llm_span gives a
          // finish reason only when this is set.
          answer_.stop_seen = true;
        }
      },
      item);
}

// ---- the model request's span ---------------------------------------------------------------

void Turn::start_llm_span(const ProviderRequest& request, std::uint32_t number, std::uint64_t ctx_tokens) {
  // Dropped first, so that without a live task span the two end methods find null and do nothing.
  llm_span_.reset();
  const otel::SpanPtr task = otel::task_span_live(a_.task_span);
  if (!task) return;
  auto span = otel::otel_agent_tracer().start_span("tevra.llm_turn", task);
  // Turning the messages into JSON is costly, so it is skipped for a span that does not record.
  // The span is still stored below, and the end methods still run for it.
  if (span->recording()) {
    const std::string system = otel::otel_gen_ai_system(a_.settings.provider_name);
    const std::string effort(a_.task.model->thinking_label(a_.effort));
    const std::string& model = a_.settings.model_id;
    // The context token count is unsigned, so it is capped at INT64_MAX before the cast to keep it
    // from turning negative. The messages are redacted before the preview is cut.
    otel::Attributes attrs{
        {"vimbrast.span_type", std::string("model")},
        {"gen_ai.system", system},
        {"gen_ai.request.model", model},
        {"llm.request.type", std::string("chat")},
        {"gen_ai.response.model", model},
        {"model_name", model},
        {"model_provider", system},
        {"tevra.turn_idx", std::int64_t{number}},
        {"tevra.session_id", a_.stats ? a_.stats->session_id : std::string()},
        {"gen_ai.request.max_tokens", std::int64_t{request.max_tokens}},
        {"gen_ai.request.reasoning_effort", effort},
        {"tevra.reasoning_effort", effort},
        {"tevra.request.message_count", static_cast<std::int64_t>(request.messages.size())},
        {"tevra.request.context_tokens", static_cast<std::int64_t>(std::min<std::uint64_t>(ctx_tokens, INT64_MAX))},
        {"input", otel_truncate_preview(span_messages_json(request.messages), otel::otel_input_preview_limit())},
    };
    if (!in_.task_text.empty()) {
      attrs.push_back({"tevra.user_prompt", otel_truncate_preview(in_.task_text, otel::otel_input_preview_limit())});
    }
    // Wall-clock microseconds taken while the span is being set up, and never below zero.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    attrs.push_back({"start_time_first_resp", static_cast<std::int64_t>(std::max<std::int64_t>(micros, 0))});
    span->set_attributes(std::move(attrs));
    // The user's message is reported whole and at most once per turn, on the first recording span.
    // The flag is set even when the task text is empty.
    if (!user_message_reported_ && !in_.task_text.empty()) {
      span->add_event("gen_ai.user.message", {{"content", in_.task_text}, {"role", std::string("user")}});
    }
    user_message_reported_ = true;
  }
  llm_span_ = std::make_shared<LlmTurnSpan>();
  llm_span_->span = std::move(span);
}

// A request that produced no answer: its span ends with an empty output.
void Turn::end_llm_span_empty() {
  if (!llm_span_) return;
  // The span is ended before `stats` is looked at, so it also ends when there are none to count
  // in.
  if (otel_llm_turn_span(llm_span_.get(), LlmTurnSpanInput{}) && a_.stats) a_.stats->llm_turns.fetch_add(1);
}

// Ends the span with what handle_item gathered in `answer_`, so it belongs after the stream's last
// item.
void Turn::end_llm_span(std::uint64_t elapsed_ms) {
  if (!llm_span_) return;
  LlmTurnSpanInput in;
  in.answer_text = answer_.text;
  // Only the id and name of each call go into the span's output, not its input.
  for (const auto& c : answer_.tool_calls) in.tool_calls.emplace_back(c.id, c.name);
  in.thinking_text = thinking_blocks_text(answer_.thinking_blocks);
  // Without a usage item the token fields keep their defaults, and add_usage below gets those.
  if (answer_.usage) {
    in.input_tokens = answer_.usage->input;
    in.output_tokens = answer_.usage->output;
    in.cache_creation_tokens = answer_.usage->cache_creation;
    in.cache_read_tokens = answer_.usage->cache_read;
  }
  in.duration_ms = elapsed_ms;
  in.max_tokens_retry = max_tokens_retried_;
  in.thinking_blocks = static_cast<std::uint32_t>(answer_.thinking_blocks.size());
  in.tool_use_count = static_cast<std::uint32_t>(answer_.tool_calls.size());
  in.ttft_ms = answer_.ttft_ms;
  if (answer_.stop_seen) in.finish_reason = stop_reason_word(answer_.stop);
  // The call stands on the left of the `||` so that the span ends even without stats. The request
  // and its tokens are counted only when it returns true.
  if (!otel_llm_turn_span(llm_span_.get(), in) || !a_.stats) return;
  a_.stats->llm_turns.fetch_add(1);
  a_.stats->add_usage(in.input_tokens, in.output_tokens, in.cache_creation_tokens, in.cache_read_tokens);
}

}  // namespace tevra::agent::loop
