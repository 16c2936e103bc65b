// The turn's request: the request's assembly and admission, one model request with its answer
// stream, and the driver's own retries.
#include "core/agent/loop/turn_internal.h"
#include "core/log/targets.h"
#include "core/permissions/subject.h"

namespace tevra::agent::loop {

namespace {

using async::IdleWatchdog;

constexpr std::string_view kAdmissionTarget = log::targets::kGovernanceAdmission;

}  // namespace

// ---- admission ------------------------------------------------------------------------------

ProviderRequest Turn::assemble(prompt::DegradeLevel level) {
  const auto selected = prompt::request_segments_select(attachments_, level);
  const Message* opening = a_.task_request_count == 0 ? selected.opening_text : nullptr;
  if (gov_engaged_ && a_.governance && a_.governance->has_state()) {
    GovernedRequestInputs g;
    g.conversation = a_.history;
    g.summarized_through = summarized_through_;
    g.degrade_level = level;
    g.model = a_.settings.model_id;
    g.tools = tool_specs_;
    g.system_prompt_text = a_.settings.system_prompt_text;
    g.base_segments = a_.settings.base_segments;
    g.extra_a = selected.skill_listing;
    g.extra_b = selected.ephemeral_context;
    g.extra_c = opening;
    g.max_tokens = max_tokens_;
    g.effort = a_.effort;
    return a_.governance->assemble(g);
  }
  prompt::TurnContextInputs ti;
  ti.model = a_.settings.model_id;
  ti.tools = tool_specs_;
  ti.extra_a = selected.skill_listing;
  ti.extra_b = selected.ephemeral_context;
  ti.extra_c = opening;
  ti.max_tokens = max_tokens_;
  ti.effort = a_.effort;
  return prompt::assemble_turn_context(ti, a_.history, a_.settings.system_prompt_text, a_.settings.base_segments,
                                       a_.settings.context_focus);
}

std::uint64_t Turn::admission_tokens(const ProviderRequest& r) {
  if (gov_engaged_ && a_.governance) return a_.governance->admission_tokens(r);
  return prompt::request_admission_tokens(r);
}

void Turn::governance_event(std::string_view kind, nlohmann::json detail) {
  record_governance_event(a_.writer(), kind, std::move(detail));
}

std::expected<ProviderRequest, AgentError> Turn::admit() {
  const auto window = a_.settings.context_window;
  ProviderRequest request = assemble(degrade_);
  if (fits(request)) return request;
  if (a_.settings.admission_yield) {
    std::uint32_t total_steps = 0;
    while (degrade_ < prompt::kMaxDegradeLevel) {
      degrade_ += 1;
      total_steps += 1;
      const auto before = admission_tokens(request);
      request = assemble(degrade_);
      const auto after = admission_tokens(request);
      const auto cls = prompt::degrade_level_name(degrade_);
      TEVRA_INFO(kAdmissionTarget, "admission yield step", log::field("level", degrade_), log::str("class", cls),
                 log::field("before_tokens", before), log::field("after_tokens", after),
                 log::field("window_tokens", window), log::str("path", "main"),
                 log::field("gov_engaged", gov_engaged_));
      governance_event("yield_step", {{"level", degrade_},
                                      {"class", cls},
                                      {"before_tokens", before},
                                      {"after_tokens", after},
                                      {"window_tokens", window},
                                      {"path", "main"},
                                      {"gov_engaged", gov_engaged_}});
      if (fits(request)) {
        TEVRA_INFO(kAdmissionTarget, "admission yield outcome", log::field("final_level", degrade_),
                   log::str("class", cls), log::field("recovered", true), log::field("total_steps", total_steps),
                   log::str("path", "main"), log::field("gov_engaged", gov_engaged_));
        return request;
      }
    }
    if (gov_engaged_ && a_.governance && a_.governance->has_state()) {
      for (int round = 0; round < 2; ++round) {
        const auto split_from = summarized_through_;
        const auto from = std::min<std::uint64_t>(split_from, a_.history.size());
        const auto tail = prompt::messages_token_estimate(std::span<const Message>(a_.history).subspan(from));
        // What a failed fold leaves unfolded is kept only up to the same half.
        const auto target = std::max<std::uint64_t>(tail / 2, 1);
        const auto split_to = a_.governance->intra_turn_compaction(a_.history, split_from, target, target, token_);
        forward_fold_notices();
        if (split_to == split_from) break;
        summarized_through_ = split_to;
        a_.governance->set_summarized_through(split_to);
        write_snapshot();
        total_steps += 1;
        const auto before = admission_tokens(request);
        request = assemble(prompt::kMaxDegradeLevel);
        const auto after = admission_tokens(request);
        TEVRA_INFO(kAdmissionTarget, "admission yield fallback compact", log::str("stage", "yield_fallback"),
                   log::field("split_from", split_from), log::field("split_to", split_to),
                   log::field("before_tokens", before), log::field("after_tokens", after),
                   log::field("window_tokens", window), log::str("path", "main"));
        governance_event("yield_fallback", {{"split_from", split_from},
                                            {"split_to", split_to},
                                            {"before_tokens", before},
                                            {"after_tokens", after},
                                            {"window_tokens", window}});
        if (fits(request)) return request;
      }
    }
    TEVRA_WARN(kAdmissionTarget, "admission yield outcome", log::field("final_level", degrade_),
               log::str("class", prompt::degrade_level_name(degrade_)), log::field("recovered", false),
               log::field("total_steps", total_steps), log::field("window_tokens", window),
               log::field("required_tokens", admission_tokens(request)), log::str("path", "main"),
               log::field("gov_engaged", gov_engaged_));
  }
  if (fits(request)) return request;
  auto admitted = prompt::admit_request(window, request);
  if (!admitted) return std::unexpected(admitted.error());
  return request;
}

void Turn::report_snapshot() {
  if (!a_.governance || !a_.governance->has_state()) {
    snapshot_injected_at_.reset();
    return;
  }
  if (!gov_engaged_) return;
  auto boundary = a_.governance->snapshot_boundary(a_.history, summarized_through_, degrade_);
  if (!boundary) {
    snapshot_injected_at_.reset();
    return;
  }
  if (snapshot_injected_at_ != boundary->source_index) {
    governance_event(
        "snapshot_injected",
        {{"source_index", boundary->source_index}, {"chars", boundary->chars}, {"truncated", boundary->truncated}});
    snapshot_injected_at_ = boundary->source_index;
  }
}

// ---- one request ----------------------------------------------------------------------------

// One request of the pass: admitted, noted, sent, its answer read and settled.
Attempt Turn::request_once() {
  auto admitted = admit();
  if (!admitted) {
    error_ = admitted.error();
    return Attempt::kFailed;
  }
  ProviderRequest request = std::move(*admitted);
  report_snapshot();
  const RequestNote note = note_request(request);

  const auto started = Clock::now();
  provider::SendOptions options = send_options();

  // The request is not needed once sent: handed over, not copied.
  auto sent = a_.task.model->send_streaming(std::move(request), options, token_);
  if (sent) start_baseline();
  if (!sent) {
    end_llm_span_empty();
    if (token_.is_cancelled()) {
      TEVRA_DEBUG(kTarget, "agent: turn-level cancel observed before tool execution completed");
      return Attempt::kCancelled;
    }
    return overflow_retry(sent.error());
  }
  if (task_step_) {
    task_log::LlmRequest ev;
    ev.turn_idx = *task_step_;
    ev.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    ev.tools_available = note.tool_names;
    ev.message_count = note.message_count;
    ev.context_tokens = note.ctx_tokens;
    a_.task_log->record_if_active(task_log::AgentTaskEvent{ev});
  }

  answer_ = AnswerBuffer{};
  std::optional<AgentError> stream_error = read_stream(**sent, started);
  if (auto retry = close_stream(note, started, stream_error)) return *retry;
  return settle_answer(note);
}

// What is known of a request before it is sent: it is recorded in the session log, counted,
// reported and its span started.
RequestNote Turn::note_request(const ProviderRequest& request) {
  RequestNote note;
  note.request_index = a_.task_request_count;
  a_.writer().locked([&](session::SessionWriter& w) {
    prompt::record_turn_request(w, in_.turn_index, note.request_index, request, gov_engaged_, degrade_);
  });
  if (a_.task_request_count < UINT32_MAX) a_.task_request_count += 1;
  if (a_.task_request_count == 1 && a_.settings.system_prompt_text && !a_.settings.system_prompt_text->empty()) {
    otel::task_span_set(a_.task_span, "tevra.system_prompt",
                        otel_truncate_preview(*a_.settings.system_prompt_text, otel::otel_input_preview_limit()));
  }
  note.request_number = request_seq_;
  request_seq_ = request_seq_ == UINT32_MAX ? request_seq_ : request_seq_ + 1;
  if (degrade_ <= 1) a_.announced_names.insert(listed_skills_.begin(), listed_skills_.end());

  for (const auto& t : request.tools) note.tool_names.push_back(t.name);
  note.message_count = request.messages.size();
  if (task_step_) {
    task_log::LlmConnecting ev;
    ev.turn_idx = *task_step_;
    a_.task_log->record_if_active(task_log::AgentTaskEvent{ev});
  }
  note.ctx_tokens = prompt::request_admission_tokens(request);
  note.report_head = fmt::format("turn={} tools={} msgs={} ctx_tokens={}", task_step_.value_or(note.request_number),
                                 joined(note.tool_names), note.message_count, note.ctx_tokens);
  otel::report_task_submit(a_.analytics_params(), "[llm_request_before] " + note.report_head);
  start_llm_span(request, note.request_number, note.ctx_tokens);
  static std::once_flag first_request;
  std::call_once(first_request, [&] {
    TEVRA_INFO(
        log::targets::kStartup, "first user message dispatched to provider", log::field("pid", ::getpid()),
        log::str("phase", "first_provider_request"),
        log::field(
            "elapsed_ms",
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - process_start_instant()).count()),
        log::str("model", a_.settings.model_id), log::field("messages", note.message_count));
  });

  return note;
}

// The answer's stream has ended: the task log, the request's span and the report hear how; a
// stream cut by an error goes to the retry.
std::optional<Attempt> Turn::close_stream(const RequestNote& note, Clock::time_point started,
                                          const std::optional<AgentError>& stream_error) {
  const auto elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());

  const std::string finish = answer_.stop_seen ? stop_reason_word(answer_.stop) : "end_turn";
  if (task_step_ && a_.task_log) {
    record_task_event_with_preview(*a_.task_log, *task_step_, elapsed_ms,
                                   answer_.text.empty() ? std::nullopt : std::optional<std::string>(answer_.text),
                                   finish, answer_.log_id, answer_.usage);
  }

  if (stream_error) {
    end_llm_span_empty();
    return provider_retry(*stream_error);
  }
  end_llm_span(elapsed_ms);
  otel::report_task_submit(a_.analytics_params(), "[llm_request_after] " + note.report_head + " finish=" + finish +
                                                      " text_len=" + std::to_string(answer_.text.size()));

  return std::nullopt;
}

// The answer read: its calls parsed, its response recorded; an input cut by the output limit or
// an empty answer is asked again, anything else joins the conversation.
Attempt Turn::settle_answer(const RequestNote& note) {
  // A call cut by the output limit is found in the text as it streamed, before the text moves
  // into the call's record.
  std::optional<std::size_t> cut;
  if (answer_.stop.kind == StopReason::Kind::kMaxTokens && !answer_.tool_calls.empty()) {
    cut = find_cut_tool_call(answer_.tool_calls, answer_.completed_ids);
  }
  // Each call's input is parsed here, once: the response record, the history, the dispatcher and
  // the tool phase all read it from the call's record, which takes the streamed text over.
  for (auto& c : answer_.tool_calls) answer_.calls.emplace_back(c.id, c.name, std::exchange(c.input, {}));
  std::vector<ContentBlock> blocks = answer_.thinking_blocks;
  if (!answer_.text.empty()) blocks.push_back(provider::block::Text{answer_.text});

  if (token_.is_cancelled()) {
    if (answer_.has_output()) {
      record_turn_response(a_.writer(), in_.turn_index, note.request_index, a_.settings.model_id, answer_.text, blocks,
                           answer_.calls, answer_.stop, answer_.usage, answer_.log_id);
    }
    cut_answer_ = answer_.text;
    TEVRA_DEBUG(kTarget, "agent: turn-level cancel observed before tool execution completed");
    return Attempt::kCancelled;
  }
  record_turn_response(a_.writer(), in_.turn_index, note.request_index, a_.settings.model_id, answer_.text, blocks,
                       answer_.calls, answer_.stop, answer_.usage, answer_.log_id, calls_recorded_apart(cut));

  // A tool input cut by the output limit: one retry with a doubled limit.
  if (answer_.stop.kind == StopReason::Kind::kMaxTokens && !answer_.tool_calls.empty()) {
    cut_input_mark_ = cut.has_value();
    if (cut && !max_tokens_retried_) {
      const std::uint32_t old_limit = max_tokens_ == 0 ? static_cast<std::uint32_t>(prompt::kDefaultOutputReserve)
                                                       : max_tokens_;
      const std::uint32_t new_limit = doubled_max_tokens(old_limit);
      const std::string message = max_tokens_retry_message(old_limit, new_limit);
      forward(a_.events(), ev::Warning{"max_tokens_retry", message}, "forward max_tokens retry warning");
      notify_retry(message);
      max_tokens_ = new_limit;
      max_tokens_retried_ = true;
      if (token_.is_cancelled()) return Attempt::kCancelled;
      return Attempt::kRetry;
    }
  } else {
    cut_input_mark_ = false;
  }

  // An empty answer: up to three retries in a pass.
  const bool ends = answer_.stop.kind == StopReason::Kind::kEndTurn;
  if (ends && blank(answer_.text) && answer_.tool_calls.empty() && answer_.thinking_blocks.empty() &&
      empty_retries_ < kEmptyRetries) {
    empty_retries_ += 1;
    forward(a_.events(), ev::Warning{"empty_response_retry", empty_retry_message(empty_retries_)},
            "forward empty_response retry warning");
    if (token_.is_cancelled()) return Attempt::kCancelled;
    return Attempt::kRetry;
  }

  // An answer that holds tool calls asks for them, whatever its stop reason says: services
  // often end one with "stop" or "end_turn". Its calls run, so their results must reach the
  // model: the turn goes on as after any tool step.
  if (!answer_.calls.empty() && answer_.stop.kind != StopReason::Kind::kToolUse) {
    TEVRA_INFO(kTarget, "answer holds tool calls; taken as a tool step whatever its stop reason",
               log::str("stop_reason", stop_reason_word(answer_.stop)), log::field("calls", answer_.calls.size()));
    answer_.stop = StopReason{StopReason::Kind::kToolUse, {}};
  }

  join_answer();
  return Attempt::kAnswer;
}

// The calls of the answer whose input their tool_call record will hold: those the tool phase
// decides (their input reads, the tool is offered, no two paths are named), unless the answer is
// asked again for a call the output limit cut. Their long inputs are logged there, once.
std::set<std::string> Turn::calls_recorded_apart(const std::optional<std::size_t>& cut) const {
  std::set<std::string> ids;
  if (cut && !max_tokens_retried_) return ids;
  for (const CallRecord& c : answer_.calls) {
    if (c.input && tool_set_.by_name.contains(c.name) && !permissions::path_key_conflict(c.name, *c.input)) {
      ids.insert(c.id);
    }
  }
  return ids;
}

// The send options of a request: the client's own retries reach the Notification hooks like the
// driver's.
provider::SendOptions Turn::send_options() {
  provider::SendOptions options;
  EventSender events = a_.events();
  // The client's own retries reach the Notification hooks like the driver's: the notice is
  // offered to the front end, then the hooks start without being waited for. The observer runs on
  // the client's thread, so it is handed everything it needs now.
  std::function<void(hooks::HookEvent)> notify;
  if (a_.hooks_configured()) {
    notify = [tasks = &a_.hook_tasks, runner = a_.config().hooks, common = a_.hook_common(),
              writer = a_.task.session_writer,
              events](hooks::HookEvent event) { tasks->notify(runner, common, std::move(event), writer, events); };
  }
  options.retry_notifier = provider::provider_retry_observer(
      [events, notify = std::move(notify)](std::string kind, std::string message) -> std::optional<std::string> {
        std::string type = notification_type_for(kind);
        hooks::hook_event::Notification event{message, std::nullopt, std::move(type)};
        auto r = events.try_send(ev::Warning{std::move(kind), std::move(message)});
        if (notify) notify(std::move(event));
        if (r) return std::nullopt;
        return std::string("event channel full or closed");
      });
  return options;
}

// Reads the answer's stream into `answer_` under the idle watchdog; the error that cut it, if any
// (none when the turn was cancelled).
std::optional<AgentError> Turn::read_stream(provider::ResponseStream& stream, Clock::time_point started) {
  std::optional<AgentError> stream_error;
  async::CancelToken item_token = token_.child();
  IdleWatchdog watchdog(item_token, a_.settings.stream_idle_timeout);
  for (;;) {
    auto item = stream.next(item_token);
    watchdog.touch();
    if (!item) break;
    if (!*item) {
      if (watchdog.fired() && !token_.is_cancelled()) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(a_.settings.stream_idle_timeout).count();
        stream_error = AgentError::from_provider(ProviderError::transport(
            fmt::format("no provider event received within {}s idle window — stream stalled mid-response", secs)));
      } else if (!token_.is_cancelled()) {
        stream_error = item->error();
      }
      break;
    }
    handle_item(std::move(**item), started);
  }
  return stream_error;
}

// The answer joins the conversation: its message in the history, its thinking and text in the
// session log.
void Turn::join_answer() {
  // The answer joins the conversation.
  if (answer_.has_output() || !answer_.text.empty()) {
    Message assistant;
    assistant.role = provider::Role::kAssistant;
    assistant.origin = provider::MessageOrigin::kUserInput;
    for (const auto& b : answer_.thinking_blocks) assistant.content.push_back(b);
    if (!answer_.text.empty()) assistant.content.push_back(provider::block::Text{answer_.text});
    for (const CallRecord& c : answer_.calls) {
      assistant.content.push_back(provider::block::ToolUse{c.id, c.name, c.history_input()});
    }
    a_.history.push_back(std::move(assistant));
  }
  for (const auto& b : answer_.thinking_blocks) {
    if (const auto* t = std::get_if<provider::block::Thinking>(&b)) {
      append_record(a_.writer(), session::rec::Thinking{base::now(), t->signature, t->thinking},
                    "failed to write thinking record");
    } else if (const auto* r = std::get_if<provider::block::RedactedThinking>(&b)) {
      append_record(a_.writer(), session::rec::RedactedThinking{base::now(), r->data},
                    "failed to write thinking record");
    }
  }
  if (!answer_.text.empty()) {
    if (auto r = a_.writer().append(session::rec::AssistantText{base::now(), answer_.text}); !r) {
      TEVRA_WARN(kTarget, "failed to write assistant text", log::field("e", r.error().to_string()));
      // The answer could not be kept (a full disk; the log is left as it was): a short note in
      // its place keeps the resumed conversation in order, and says what happened to it.
      append_record(a_.writer(), session::rec::AssistantText{base::now(), lost_answer_note(r.error().to_string())},
                    "failed to write assistant text");
    }
  }
}

void Turn::notify_retry(const std::string& message) {
  if (!a_.hooks_configured()) return;
  a_.notify_hooks(hooks::hook_event::Notification{message, std::nullopt, "warn"});
}

// A stream that failed before any output: up to three attempts per pass. A stream cut off (it
// ended before the service said the answer ended, its connection broke, or it stalled) is sent
// again whatever it had streamed: the part that came is never an answer, and a cut tool call
// never runs. What the front end showed of it is dropped, and the notice says so.
Attempt Turn::provider_retry(const AgentError& error) {
  using K = ProviderError::Kind;
  const bool nothing_out = answer_.text.empty() && answer_.tool_calls.empty() && answer_.thinking_blocks.empty() &&
                           !answer_.usage;
  const auto* pe = error.provider ? &*error.provider : nullptr;
  const bool retryable = error.kind == AgentError::Kind::kProvider && pe &&
                         (pe->kind == K::kRateLimited || pe->kind == K::kServer || pe->kind == K::kTransport);
  const bool cut = retryable && pe->kind == K::kTransport;
  // A wait beyond the ceiling is not waited out (the client fails such a response at once).
  const bool too_long = retryable && pe->kind == K::kRateLimited && pe->retry_after &&
                        *pe->retry_after > provider::kRetryAfterCeiling;
  if (!retryable || too_long || (!nothing_out && !cut) || attempt_ > 2) {
    error_ = error;
    return Attempt::kFailed;
  }
  const auto wall = a_.settings.clock->system_now();
  std::chrono::milliseconds delay{0};
  std::string kind_text;
  if (pe->kind == K::kRateLimited) {
    delay = pe->retry_after ? *pe->retry_after : provider::retry_delay_rate_limit(attempt_, wall);
    kind_text = "status:429";
  } else if (pe->kind == K::kServer) {
    delay = provider::retry_delay_transient(attempt_, wall);
    kind_text = fmt::format("status:{}", pe->status);
  } else {
    delay = provider::retry_delay_transient(attempt_, wall);
    kind_text = "transport_error";
  }
  attempt_ += 1;
  auto [label, message] = provider::retry_notice_text(kind_text, delay, attempt_, kProviderAttempts);
  if (answer_.shown) {
    label = std::string(ev::kStreamCutRetry);
    message = stream_cut_retry_message(pe->to_string(), message);
    // The answer sent again starts a paragraph of its own after the part shown.
    new_paragraph_ = true;
  }
  forward(a_.events(), ev::Warning{label, message}, "forward provider stream retry warning");
  notify_retry(message);
  (void)a_.settings.clock->sleep_for(delay, token_);
  return Attempt::kRetry;
}

// The provider call itself failed: a context overflow compacts and retries at once.
Attempt Turn::overflow_retry(const AgentError& error) {
  if (error.kind != AgentError::Kind::kProvider || !error.provider ||
      error.provider->kind != ProviderError::Kind::kBadRequest) {
    error_ = error;
    return Attempt::kFailed;
  }
  auto phrase = context_overflow_phrase(error.provider->text);
  if (!phrase) {
    error_ = error;
    return Attempt::kFailed;
  }
  // Each rejection costs a summary: at most two per pass, and only while the estimate drops.
  const auto before = prompt::messages_token_estimate(a_.history);
  if (overflow_retries_ >= 2 || (last_overflow_estimate_ && before >= *last_overflow_estimate_)) {
    error_ = error;
    return Attempt::kFailed;
  }
  forward(a_.events(), ev::Warning{"compact_overflow_retry", overflow_retry_message(*phrase)},
          "forward compact overflow retry warning");
  auto r = compact(true, {});
  if (!r) {
    if (r.error().kind == AgentError::Kind::kCancelled) return Attempt::kCancelled;
    error_ = r.error().kind == AgentError::Kind::kTool ? error : r.error();
    return Attempt::kFailed;
  }
  overflow_retries_ += 1;
  last_overflow_estimate_ = before;
  const auto after = prompt::messages_token_estimate(a_.history);
  if (after >= before) {
    error_ = error;
    return Attempt::kFailed;
  }
  return Attempt::kRetry;
}

}  // namespace tevra::agent::loop
