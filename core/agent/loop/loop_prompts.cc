// The main loop's prompts: a prompt's intake with its hooks, the task it starts with the turn, and
// the task's end with its span and telemetry.
#include "core/agent/loop/main_loop_internal.h"
#include "core/session/replay.h"

namespace tevra::agent {

namespace {

std::optional<std::string> first_modified_prompt(const std::vector<hooks::HookRunResult>& results) {
  for (const auto& r : results) {
    if (const auto* a = std::get_if<hooks::outcome::Allow>(&r.outcome)) {
      if (a->output.modified_prompt) return a->output.modified_prompt;
    }
  }
  return std::nullopt;
}

bool history_has_image(const std::vector<provider::Message>& history) {
  for (const auto& m : history) {
    for (const auto& b : m.content) {
      if (std::holds_alternative<provider::block::Image>(b)) return true;
    }
  }
  return false;
}

void drop_thinking(std::vector<provider::Message>& history) {
  for (auto& m : history) {
    std::erase_if(m.content, [](const provider::ContentBlock& b) {
      return std::holds_alternative<provider::block::Thinking>(b) ||
             std::holds_alternative<provider::block::RedactedThinking>(b);
    });
  }
  std::erase_if(history, [](const provider::Message& m) { return m.content.empty(); });
}

std::optional<std::string> effort_word(EffortOverride e) {
  switch (e) {
    case EffortOverride::kLow: return "low";
    case EffortOverride::kMedium: return "medium";
    case EffortOverride::kHigh: return "high";
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> last_block_reason(const std::vector<hooks::HookRunResult>& results) {
  std::optional<std::string> reason;
  for (const auto& r : results) {
    if (const auto* b = std::get_if<hooks::outcome::Block>(&r.outcome)) reason = b->reason;
  }
  return reason;
}

std::string hook_context_block(const std::vector<std::string>& texts) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += texts[i];
  }
  return joined;
}

// The task span under the session span, while that has not ended.
void MainLoop::open_task_span(const std::string& prompt, const std::vector<PromptImage>& images) {
  a_.task_span.reset();
  const otel::SpanPtr session = a_.stats ? a_.stats->live_span() : nullptr;
  if (!session) return;
  auto span = otel::otel_agent_tracer().start_span("tevra.task", session);
  const std::string system = otel::otel_gen_ai_system(a_.settings.provider_name);
  const std::string effort(a_.task.model ? a_.task.model->thinking_label(a_.effort) : std::string_view());
  const std::string task_id = a_.task.recorder ? a_.task.recorder->task_id()
                                               : task_log::task_log_new_task_id(base::now());
  otel::Attributes attrs{
      {"tevra.task_id", task_id},
      {"tevra.working_dir", a_.config().working_dir.string()},
      {"tevra.session_id", a_.stats->session_id},
      {"tevra.task.user_prompt_preview", task_log::text_preview(prompt, 4096).text},
      {"gen_ai.system", system},
      {"gen_ai.request.model", a_.settings.model_id},
      {"model_name", a_.settings.model_id},
      {"model_provider", system},
      {"gen_ai.request.reasoning_effort", effort},
      {"tevra.reasoning_effort", effort},
      {"tevra.task.attachment_count", static_cast<std::int64_t>(images.size())},
  };
  std::set<std::string> kinds;
  for (const auto& image : images) kinds.insert(image.media_type.substr(0, image.media_type.find('/')));
  if (!kinds.empty()) {
    std::string joined;
    for (const auto& k : kinds) joined += (joined.empty() ? "" : ",") + k;
    attrs.push_back({"tevra.task.attachment_kinds", joined});
  }
  span->set_attributes(std::move(attrs));
  otel::otel_record_user_prompt(span, prompt);
  a_.task_span = std::make_shared<otel::TaskSpan>();
  a_.task_span->span = std::move(span);
}

// A failed task: one more error on the session and the task span ended with the text.
void MainLoop::fail_task_telemetry(const std::string& text) {
  if (a_.stats) a_.stats->errors.fetch_add(1);
  otel::task_span_end_error(a_.task_span, text);
}

// The usage event of a finished task.
void MainLoop::report_task_finish(const loop::TurnResult& result, std::chrono::steady_clock::time_point started) {
  const auto words = std::visit([](const auto& r) { return task_outcome_words(r); }, result);
  // Measured also without a task log: a task that ran for a minute and called tools is not
  // reported as taking no time and no tool.
  const bool recorded = a_.task_log != nullptr;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  nlohmann::json p = nlohmann::json::object();
  p["first_token_time"] = "";
  p["finish_time"] = std::to_string(now);
  p["task_duration"] = std::max<std::int64_t>(seconds, 0);
  p["turn_cnt"] = a_.user_turn_count;
  p["tool_cnt"] = recorded ? a_.task_log->tool_call_total() : a_.task_tool_calls;
  p["result"] = words.first;
  p["total_prompt_tokens"] = std::to_string(a_.prompt_tokens);
  p["hit_cache_tokens"] = "";
  p["output_tokens"] = std::to_string(a_.output_tokens);
  p["model"] = a_.settings.model_id;
  p["artifacts_num"] = 0;
  p["edit_code_lines"] = 0;
  p["use_skill_num"] = 0;
  p["use_mcp_num"] = 0;
  p["use_add_on_num"] = 0;
  p["extra"] = words.second;
  otel::report_task_finish(a_.analytics_params(), std::move(p));
  TEVRA_DEBUG(loop::kTarget, "task finished", log::str("result", words.first), log::str("extra", words.second),
              log::field("task_duration", static_cast<std::int64_t>(seconds)));
}

// ---- a task ---------------------------------------------------------------------------------

// False when a supervised agent exits after the task.
bool MainLoop::run_task(TaskInput in) {
  if (a_.settings.read_repo_head) {
    if (auto head = a_.settings.read_repo_head(a_.config().working_dir)) {
      // HEAD moved since it was last seen (a commit, a checkout): the index no longer matches.
      auto old = std::exchange(a_.repo_head, *head);
      if (old && *old != *head) start_index_sync(/*command=*/false);
    }
  }

  drop_thinking(a_.history);
  const std::string prompt_copy = in.prompt;
  if (!in.is_wake) {
    a_.repeat_guard.reset();
    a_.chain_answers = 0;
    a_.chain_stopped = false;
  }

  if (a_.hooks_configured()) {
    std::vector<std::string> pieces;
    pieces.push_back(in.prompt);
    for (auto& t : in.extra_texts) pieces.push_back(t);
    std::vector<std::string> kept;
    std::vector<std::string> blocked;
    for (auto& piece : pieces) {
      hooks::hook_event::UserPromptSubmit submit{piece};
      auto results = a_.run_hooks(submit, "UserPromptSubmit");
      if (auto reason = last_block_reason(results)) {
        blocked.push_back("Prompt blocked by hook: " + *reason);
        continue;
      }
      if (auto modified = first_modified_prompt(results)) piece = *modified;
      const auto texts = hooks::collect_hook_additional_context(results);
      if (!texts.empty()) piece += "\n\n<hook-context>\n" + hook_context_block(texts) + "\n</hook-context>";
      kept.push_back(std::move(piece));
    }
    // An error ends the command for every front end: it is sent only when no turn follows. The
    // pieces blocked beside one that goes on are warnings, or the front ends would take the
    // running turn for ended.
    for (std::size_t i = 0; i < blocked.size(); ++i) {
      if (kept.empty() && i + 1 == blocked.size()) {
        (void)agent_event_send(a_.events(), ev::Error{blocked[i]});
      } else {
        (void)agent_event_send(a_.events(), ev::Warning{"prompt_blocked", blocked[i]});
      }
    }
    if (kept.empty()) return true;
    in.prompt = std::move(kept.front());
    in.extra_texts.assign(std::make_move_iterator(kept.begin() + 1), std::make_move_iterator(kept.end()));
  }

  const auto task_started = std::chrono::steady_clock::now();
  if (a_.stats && !in.is_wake) {
    a_.stats->user_turns.fetch_add(1);
    otel::otel_record_user_prompt(a_.stats->live_span(), in.prompt);
  }
  open_task_span(in.prompt, in.images);
  a_.task_tool_calls = 0;
  if (a_.task_log) {
    a_.task_log->begin_task(in.prompt, a_.settings.model_id, effort_word(a_.effort), a_.config().working_dir);
  }

  const bool check_images = !in.images.empty() || history_has_image(a_.history);
  if (check_images && !a_.settings.supports_images && !a_.settings.vision_fallback) {
    const std::string text = fmt::format(
        "当前模型 `{}` 不支持图片，且当前构建没有可用的内置视觉模型；请在运行环境提供 VEM_API_KEY（或构建时烧入 "
        "TEVRA_VEM_API_KEY）",
        a_.settings.model_id);
    if (a_.task_log) a_.task_log->fail_task(text);
    fail_task_telemetry(text);
    if (!agent_event_send(a_.events(), ev::Error{text})) {
      TEVRA_WARN(loop::kTarget, "failed to forward vision capability error");
    }
    return true;
  }

  if (!in.is_wake) {
    provider::Message user;
    user.role = provider::Role::kUser;
    user.origin = provider::MessageOrigin::kUserInput;
    std::string text = in.prompt;
    if (!a_.settings.supports_images && !in.images.empty() && a_.settings.mark_prompt_images) {
      text = a_.settings.mark_prompt_images(in.prompt, in.images, a_.writer().path(), a_.events());
    }
    user.content.push_back(provider::block::Text{std::move(text)});
    if (a_.settings.supports_images) {
      for (const auto& image : in.images) {
        user.content.push_back(provider::block::Image{image.media_type, base::base64_encode(image.data)});
      }
    }
    a_.history.push_back(std::move(user));
    loop::append_record(a_.writer(),
                        session::rec::UserMessage{base::now(), in.prompt, {}, session::MessageOrigin::kUserInput},
                        "failed to write user message");
    for (const auto& extra : in.extra_texts) {
      provider::Message m;
      m.role = provider::Role::kUser;
      m.origin = provider::MessageOrigin::kUserInput;
      m.content.push_back(provider::block::Text{extra});
      a_.history.push_back(std::move(m));
      loop::append_record(a_.writer(),
                          session::rec::UserMessage{base::now(), extra, {}, session::MessageOrigin::kUserInput},
                          "failed to write user message");
    }
  }

  // Without a session log no checkpoint could be recorded or rewound: no blobs are kept either.
  if (auto checkpoints = a_.config().shared.checkpoints;
      checkpoints && !session::session_log_disabled(a_.writer().path())) {
    checkpoints->open(a_.config().working_dir, a_.writer().path());
  }

  std::string task_text = prompt_copy;
  for (const auto& extra : in.extra_texts) task_text += "\n" + extra;

  a_.drive_seq += 1;
  TEVRA_INFO(loop::kDriveTarget, "drive start", log::field("drive_seq", a_.drive_seq),
             log::str("trigger", in.is_wake ? "bg_event" : "user_input"),
             log::field("user_turn_index", a_.user_turn_count));

  a_.task_request_count = 0;
  a_.tokens_at_task_start = a_.prompt_tokens + a_.output_tokens;
  if (a_.tokens_at_task_start < a_.prompt_tokens) a_.tokens_at_task_start = UINT64_MAX;

  refresh_mcp_tools();
  loop::TurnInputs turn;
  turn.task_text = std::move(task_text);
  turn.turn_index = a_.user_turn_count;
  turn.is_wake = in.is_wake;
  loop::TurnResult result = loop::run_turn(a_, turn);
  a_.wake_reminder.reset();

  bool exit_after = false;
  if (const auto* stop = std::get_if<StopReason>(&result)) {
    if (a_.settings.supervisor_stop) {
      exit_after = stop->kind == StopReason::Kind::kCancelled ||
                   (stop->kind == StopReason::Kind::kEndTurn && a_.settings.supervisor_stop->load());
    }
  } else {
    const auto& error = std::get<AgentError>(result);
    const std::string text = error.to_string();
    if (a_.task_log && a_.task_log->active()) a_.task_log->fail_task(text);
    fail_task_telemetry(text);
    if (error.kind != AgentError::Kind::kCancelled) keep_failed_turn(text);
    loop::append_record(a_.writer(), session::rec::Error{base::now(), text}, "failed to write error record");
    a_.report_record_failures();
    if (!agent_event_send(a_.events(), ev::Error{text})) TEVRA_WARN(loop::kTarget, "failed to forward agent error");
    if (a_.hooks_configured()) a_.notify_hooks(hooks::hook_event::StopFailure{text, std::nullopt, std::nullopt});
  }
  finish_task(result, task_started);
  if (exit_after) {
    TEVRA_DEBUG(loop::kTarget, "supervised agent exiting after terminal turn");
    return false;
  }
  if (a_.user_turn_count < UINT32_MAX) a_.user_turn_count += 1;
  return true;
}

// A turn that failed stays in the conversation as failed: a note after what it got to says so.
// Without it the next prompt would follow the failed one directly and the model would read the
// two as one request, live and after a resume alike (the note is in the session log too).
void MainLoop::keep_failed_turn(const std::string& error_text) {
  const std::string note = session::failed_turn_note(error_text);
  provider::Message m;
  m.role = provider::Role::kUser;
  m.origin = provider::MessageOrigin::kSynthetic;
  m.content.push_back(provider::block::Text{note});
  a_.history.push_back(std::move(m));
  loop::append_record(a_.writer(), session::rec::UserMessage{base::now(), note, {}, session::MessageOrigin::kSynthetic},
                      "failed to write user message");
}

void MainLoop::finish_task(const loop::TurnResult& result, std::chrono::steady_clock::time_point started) {
  finalize_pending_checkpoint(a_);
  report_task_finish(result, started);
  // Every path of the turn driver has ended the span; this only keeps a missed one from staying open.
  otel::task_span_end(a_.task_span, {}, std::nullopt);
  a_.task_span.reset();
}

}  // namespace tevra::agent
