// The turn's answer end: injected reminders, the nudges and checks before a turn may end, and
// the finish with its records, hooks and task span.
#include "core/agent/loop/turn_internal.h"

namespace tevra::agent::loop {

namespace {

session::StopReason record_stop(const StopReason& r) {
  switch (r.kind) {
    case StopReason::Kind::kEndTurn: return session::StopEndTurn{};
    case StopReason::Kind::kToolUse: return session::StopToolUse{};
    case StopReason::Kind::kMaxTokens: return session::StopMaxTokens{};
    case StopReason::Kind::kCancelled: return session::StopCancelled{};
    case StopReason::Kind::kOther: break;
  }
  return session::StopOther{r.other};
}

}  // namespace

// ---- the answer end -------------------------------------------------------------------------

// A nudge starts a new drive of the same turn.
void Turn::inject(std::string_view text, std::string_view kind) {
  a_.drive_seq += 1;
  new_paragraph_ = true;
  std::string trigger;
  prompt::inject_synthetic_user_message(a_.history, &a_.writer(), text, kind, trigger, a_.drive_seq, in_.turn_index);
  synthetic_origin_ = std::move(trigger);
  history_changed_ = true;
}

void Turn::running_state(std::string_view reason) {
  if (a_.task_log && a_.task_log->active()) {
    a_.task_log->record_state_change(task_log::state::kRunning, task_log::state::kRunning, reason);
  }
}

Step Turn::answer_end() {
  stop_reason_ = answer_.stop;
  append_record(a_.writer(), session::rec::TurnEnd{base::now(), record_stop(stop_reason_)},
                "failed to write turn end record");

  if (stop_reason_.kind == StopReason::Kind::kToolUse && !batch_blocked_) {
    if (answer_.calls.empty()) return answer_without_call();
    tool_step_ = true;
    forward(a_.events(), ev::Done{stop_reason_}, "forward done");
    // The front ends separate what follows a tool step themselves.
    shown_tail_.clear();
    text_shown_ = false;
    new_paragraph_ = false;
    return Step::kContinue;
  }
  const bool end_turn = stop_reason_.kind == StopReason::Kind::kEndTurn;

  // Stop hooks, under the turn's token: a cancel abandons them at once (the answer is whole; a
  // request they would send on sees the cancel first).
  std::vector<std::string> block_reasons;
  if (a_.hooks_configured()) {
    hooks::hook_event::Stop stop;
    stop.stop_hook_active = stop_hook_active_;
    if (!answer_.text.empty()) stop.last_assistant_message = answer_.text;
    stop.synthetic_origin = synthetic_origin_;
    auto results = a_.run_hooks(stop, "Stop", {}, &token_);
    if (!stop_hook_active_) {
      for (const auto& r : results) {
        if (const auto* b = std::get_if<hooks::outcome::Block>(&r.outcome)) block_reasons.push_back(b->reason);
      }
    }
    if (a_.settings.subagent_id) {
      hooks::hook_event::SubagentStop sub;
      sub.stop_hook_active = stop_hook_active_;
      sub.agent_id = *a_.settings.subagent_id;
      sub.agent_transcript_path = a_.writer().path().string();
      if (!answer_.text.empty()) sub.last_assistant_message = answer_.text;
      sub.synthetic_origin = synthetic_origin_;
      auto sr = a_.run_hooks(sub, "SubAgentStop", {}, &token_);
      if (!stop_hook_active_) {
        for (const auto& r : sr) {
          if (const auto* b = std::get_if<hooks::outcome::Block>(&r.outcome)) block_reasons.push_back(b->reason);
        }
      }
    }
  }
  if (!block_reasons.empty()) {
    std::string feedback(kStopHookFeedbackHead);
    for (std::size_t i = 0; i < block_reasons.size(); ++i) feedback += (i ? "\n\n" : "") + block_reasons[i];
    push_user_text(feedback, provider::MessageOrigin::kHookFeedback);
    new_paragraph_ = true;
    stop_hook_active_ = true;
    history_changed_ = true;
    TEVRA_INFO(kDriveTarget, "hook_feedback", log::field("user_turn_index", in_.turn_index));
    running_state(task_log::state::kReasonStopHookBlocking);
    return Step::kContinue;
  }

  if (end_turn && !final_answer_in_batch_ && (!stop_hook_active_ || !answer_.text.empty())) {
    if (nudges_used_ < 2 && a_.settings.self_check) {
      bool injected = false;
      if (a_.settings.final_answer_tool && !final_answer_) {
        inject(kFinalAnswerNudge, "final_answer_nudge");
        injected = true;
      } else {
        std::vector<std::string> open;
        if (auto todos = a_.config().shared.todo_store) {
          std::lock_guard lock(todos->mu);
          for (const auto& item : todos->store.items) {
            if (item.status != session::TodoStatus::kCompleted) open.push_back("- " + item.content);
          }
        }
        const auto unverified = nudges_used_ < 2 ? unverified_changes() : std::vector<std::string>{};
        const bool skip = unverified.empty() && open.empty() && (edit_count_ == 0 || !blank(answer_.text));
        if (!skip) {
          inject(self_check_text(open, unverified), "self_check");
          injected = true;
        }
      }
      if (injected) {
        nudges_used_ += 1;
        if (!answer_.text.empty() && (!candidate_ || edit_count_ > candidate_->second)) {
          candidate_ = std::make_pair(answer_.text, edit_count_);
        }
        running_state("self_check");
        return Step::kContinue;
      }
    }
  }

  // The stall check. Only answers that reach it enter the window: one that the stop hooks or a
  // nudge sent back has already been answered for.
  if (end_turn && !final_answer_in_batch_) {
    answer_window_push(window_, {stable_str_hash(base::trim_ws(answer_.text)), tool_step_});
    tool_step_ = false;
  }
  if (end_turn && !final_answer_in_batch_ && stall_count_ < 2) {
    if (auto stall = detect_stall(window_)) {
      stall_count_ += 1;
      const auto name = stall_kind_name(*stall);
      TEVRA_WARN(kTarget, fmt::format("turn stall detected: {}", name));
      forward(a_.events(), ev::Warning{"turn_stall", fmt::format("turn stall: {}", name)},
              "forward turn_stall warning");
      inject(stall_text(*stall), "turn_stall");
      window_.clear();
      running_state(task_log::state::kReasonTurnStall);
      return Step::kContinue;
    }
  }
  return finish();
}

// An answer whose stop reason says tool calls follow but that holds none (thinking, text or
// nothing at all) ran nothing: it is no progress, whatever it says. The model is told why the
// turn does not move and asked again; as many such answers in a row as the repeat guard takes
// without progress end the turn, as calls that go nowhere do.
Step Turn::answer_without_call() {
  a_.repeat_guard.note_answer_without_call("an answer held no tool call though its stop reason said calls follow");
  if (a_.repeat_guard.exhausted()) {
    TEVRA_WARN(kTarget, "model answers without the calls they announce; ending the turn",
               log::field("answers_without_progress", a_.repeat_guard.no_progress()));
    error_ = went_nowhere_error(a_.repeat_guard);
    return Step::kFailed;
  }
  TEVRA_INFO(kTarget, "answer announced tool calls and held none; telling the model",
             log::field("answers_without_progress", a_.repeat_guard.no_progress()));
  forward(a_.events(),
          ev::Warning{std::string(kAnswerWithoutCallKind),
                      "the model's answer asked for tools but held no tool call; it was told so and asked again"},
          "forward no_call warning");
  inject(kAnswerWithoutCallNote, kAnswerWithoutCallKind);
  running_state(kAnswerWithoutCallKind);
  // The next request follows, as after a tool step: the front ends end the answer shown.
  forward(a_.events(), ev::Done{stop_reason_}, "forward done");
  shown_tail_.clear();
  text_shown_ = false;
  new_paragraph_ = false;
  return Step::kContinue;
}

Step Turn::finish() {
  // A tool step's stop reason never ends a turn: every front end reads Done(ToolUse) as "the next
  // request follows" and would wait for an end that never comes. A tool step a PostToolBatch
  // hook blocked ends the turn unfinished, with a reason that says so.
  if (stop_reason_.kind == StopReason::Kind::kToolUse) {
    stop_reason_ = StopReason{StopReason::Kind::kOther, std::string(kBatchBlockedStop)};
  }
  // The changed-files goal output.
  if (a_.governance && a_.governance->keeps_output_registry() && !files_touched_.empty()) {
    std::vector<std::string> rel;
    const std::string root = a_.config().working_dir.string();
    for (auto it = files_touched_.cbegin(); it != files_touched_.cend();) rel.push_back(next_relative_path(it, root));
    a_.governance->register_goal_output(in_.turn_index, 2, changed_files_text(in_.turn_index, std::move(rel)));
  }
  if (a_.task_log && a_.task_log->active()) {
    a_.task_log->record_state_change(task_log::state::kRunning, task_log::state::kNotifyingUi);
  }
  end_task_span();
  // The turn's last records are written before its end is announced: a record that could not be
  // written (a full disk) is reported while the front end still listens, and a headless run
  // does not end as a success first.
  if (a_.task_log && a_.task_log->active()) {
    a_.task_log->record_state_change(task_log::state::kNotifyingUi, task_log::state::kFinalizingCheckpoint);
  }
  std::optional<std::string> checkpoint = finalize_turn_checkpoint(a_);
  if (a_.task_log && a_.task_log->active()) {
    a_.task_log->record_state_change(task_log::state::kFinalizingCheckpoint, task_log::state::kFinished);
    a_.task_log->end_task();
  }
  a_.report_record_failures();
  if (stop_reason_.kind == StopReason::Kind::kEndTurn) {
    if (final_answer_) {
      std::string text;
      if (final_answer_->value.is_object() && final_answer_->value.contains("summary") &&
          final_answer_->value["summary"].is_string()) {
        text = final_answer_->value["summary"].get<std::string>();
      }
      forward(a_.events(), ev::FinalAnswer{text, final_answer_}, "forward final answer (structured)");
    } else {
      std::string text = candidate_ && candidate_->second == edit_count_ ? candidate_->first : answer_.text;
      if (!blank(text)) forward(a_.events(), ev::FinalAnswer{text, std::nullopt}, "forward final answer");
    }
  }
  forward(a_.events(), ev::Done{stop_reason_, std::move(checkpoint)}, "forward done");
  return Step::kFinished;
}

// The turn's normal end: the answer on the session and task spans, then the task span's end.
void Turn::end_task_span() {
  if (!answer_.text.empty()) {
    if (a_.stats) otel::otel_record_output_preview(a_.stats->live_span(), answer_.text);
    otel::otel_record_output_preview(otel::task_span_live(a_.task_span), answer_.text);
  }
  const std::uint64_t now = a_.prompt_tokens + a_.output_tokens;
  const std::uint64_t used = now > a_.tokens_at_task_start ? now - a_.tokens_at_task_start : 0;
  // A turn that stopped for any other reason (the output limit, a refused tool step) did not
  // finish its task: it ends as an error, without an ok status.
  const bool end_turn = stop_reason_.kind == StopReason::Kind::kEndTurn;
  // The end sets no status: an ended turn is not declared ok, only given its finish reason.
  otel::task_span_end(a_.task_span,
                      {{"tevra.total_tokens", static_cast<std::int64_t>(std::min<std::uint64_t>(used, INT64_MAX))},
                       {"tevra.finish_reason", std::string(end_turn ? "end_turn" : "error")}},
                      std::nullopt);
}

}  // namespace tevra::agent::loop
