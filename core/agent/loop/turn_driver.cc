// The turn driver: the request loop of one turn (steers, reminders, admission with its yield,
// the model request and its answer stream, the driver's own retries), the tool phase and the
// answer end with its nudges and finishing order. This file holds the turn's frame: its start,
// each pass's preparation, compaction and the cancelled ending.
#include "core/agent/loop/turn_internal.h"

#include "core/log/targets.h"
#include "core/tool_traits/tool_traits.h"

namespace tevra::agent::loop {

bool blank(std::string_view s) { return base::trim_ws(s).empty(); }

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

TurnResult Turn::run() {
  start();
  // A wake turn after agents that failed in a row, one after another, is not sent to the model:
  // a model that keeps starting agents that fail would otherwise go on from wake to wake.
  if (a_.repeat_guard.failed_helpers() >= RepeatGuard::kNoProgressLimit) {
    AgentError e;
    e.kind = AgentError::Kind::kTool;
    e.message = failed_helpers_text(a_.repeat_guard);
    error_ = std::move(e);
    return *error_;
  }
  for (;;) {
    // A wake turn after the turns before it took all the answers the user's prompt allows.
    if (a_.chain_answers >= a_.settings.max_answers) return answers_used_up();
    take_steers();
    begin_pass();
    deliver_skill_instructions();
    govern_mid_turn();

    Attempt attempt = Attempt::kRetry;
    while (attempt == Attempt::kRetry) {
      attempt = request_once();
    }
    if (attempt == Attempt::kCancelled) return cancel_ending();
    if (attempt == Attempt::kFailed) return *error_;
    if (token_.is_cancelled()) {
      TEVRA_DEBUG(kTarget, "agent: turn-level cancel observed before tool execution completed");
      return cancel_ending();
    }

    Step step = tool_phase();
    if (step == Step::kCancelled) return cancel_ending();
    if (step == Step::kFailed) return *error_;

    step = answer_end();
    if (a_.chain_answers < UINT32_MAX) ++a_.chain_answers;
    if (step == Step::kFinished) return stop_reason_;
    if (step == Step::kCancelled) return cancel_ending();
    if (step == Step::kFailed) return *error_;
    // However the answers differ, a turn (with the wake turns after it) takes a bounded number.
    if (a_.chain_answers >= a_.settings.max_answers) return answers_used_up();
    between_passes();
  }
}

// The bound on answers is reached and the turn would go on: it ends with an error that names
// the bound and how to raise it, and the wake turns wait for the next prompt.
TurnResult Turn::answers_used_up() {
  const std::uint32_t answers = a_.chain_answers;
  TEVRA_WARN(kTarget, "the turn reached its bound on model answers; ending the turn", log::field("answers", answers),
             log::field("wake", in_.is_wake));
  a_.chain_stopped = true;
  AgentError e;
  e.kind = AgentError::Kind::kTool;
  e.message = fmt::format(
      "the model answered {} {} {}, the most one turn may take, and was not done; the turn was stopped (raise the "
      "bound with `max_answers` under `[turn]` in config.toml, or the TEVRA_MAX_TURN_ANSWERS environment variable)",
      answers, answers == 1 ? "time" : "times",
      in_.is_wake ? "since the last prompt, in this turn and the turns finished background work started before it"
                  : "in this turn");
  error_ = std::move(e);
  return *error_;
}

// ---- turn start -----------------------------------------------------------------------------

void Turn::start() {
  const auto& s = a_.settings;
  baseline_pending_ = s.workspace_baseline && !a_.config().working_dir.empty();
  token_ = async::CancelToken();
  // A cancel signalled while no turn ran (or seen by an earlier turn's bridge) is not this turn's.
  a_.task.interrupt.mark_seen();
  bridge_ = std::make_unique<TurnCancelBridge>(a_.task.cancel, a_.task.interrupt, token_, true);
  if (s.steer_discard) {
    while (auto steer = a_.task.steers.try_recv()) {
      TEVRA_INFO(kTarget,
                 "steer_discarded: stale steer from previous turn dropped at turn start (client re-owns "
                 "undelivered steers)",
                 log::field("bytes", steer->text.size()));
    }
  }
  rebuild_tool_set();
  if (const auto& registry = a_.config().shared.skill_registry) {
    for (const auto& [name, skill] : registry->skills) skill_entries_.push_back({name, skill.description});
  }
  // After the cancel bridge: the preparation's model round-trips end when the turn is cancelled.
  if (a_.governance && a_.governance->has_state()) {
    const auto threshold = a_.governance->min_tokens();
    if (threshold == 0 || prompt::messages_token_estimate(a_.history) >= threshold) engage_governance();
  }
  if (s.auto_compact) ordinary_compaction();
}

void Turn::engage_governance() {
  gov_engaged_ = true;
  TurnPreparation prep{a_.history, in_.turn_index, in_.task_text, token_};
  prep.window_tokens = a_.settings.context_window;
  prep.keep_tokens = history_room();
  a_.governance->prepare_turn(prep);
  write_snapshot();
  summarized_through_ = a_.governance->summarized_through();
  forward_fold_notices();
}

std::uint64_t Turn::history_room() {
  prompt::TurnContextInputs ti;
  ti.model = a_.settings.model_id;
  ti.tools = tool_specs_;
  ti.max_tokens = max_tokens_;
  ti.effort = a_.effort;
  const auto selected = prompt::request_segments_select(attachments_, degrade_);
  ti.extra_a = selected.skill_listing;
  ti.extra_b = selected.ephemeral_context;
  const auto bare = prompt::assemble_turn_context(ti, {}, a_.settings.system_prompt_text, a_.settings.base_segments,
                                                  a_.settings.context_focus);
  const std::uint64_t fixed = prompt::request_admission_tokens(bare);
  return a_.settings.context_window > fixed ? a_.settings.context_window - fixed : 0;
}

void Turn::forward_fold_notices() {
  if (!a_.governance) return;
  for (auto& text : a_.governance->take_fold_notices()) {
    forward(a_.events(), ev::Warning{"context_fold", std::move(text)}, "forward context fold warning");
  }
}

void Turn::write_snapshot() {
  if (auto snap = a_.governance->snapshot_json()) {
    append_record(a_.writer(), session::rec::GovernanceSnapshot{base::now(), *snap},
                  "failed to write governance event");
  }
}

void Turn::rebuild_tool_set() {
  const auto& cfg = a_.config();
  tool_set_ = tools::make_tool_set(tools::agent_config_assemble_tools(cfg.tools, cfg.plan_mode->load()));
  candidate_names_.clear();
  for (const auto& named : tools::register_agent_tools(cfg.tools, cfg.plan_mode->load())) {
    candidate_names_.push_back(named.name);
  }
  tool_specs_.clear();
  for (const auto& t : tool_set_.list) tool_specs_.push_back({t->name(), t->description(), t->input_schema(), {}});
}

// The unforced compaction check; a summary empties the announced names.
void Turn::ordinary_compaction() {
  auto r = compact(false, {});
  (void)r;
}

std::expected<CompactionOutcome, AgentError> Turn::compact(bool force, std::vector<std::string> pinned) {
  CompactionCall call;
  call.force = force;
  call.pinned_tool_names = std::move(pinned);
  CompactionEnv env;
  env.history = &a_.history;
  env.session_writer = a_.task.session_writer;
  env.events = a_.events();
  env.commands = &a_.task.commands;
  env.deferred_commands = &a_.deferred;
  env.cancel = token_;
  env.turn_index = in_.turn_index;
  env.tools = &tool_specs_;
  env.request_counter = &a_.task_request_count;
  env.input_tokens = &a_.prompt_tokens;
  env.output_tokens = &a_.output_tokens;
  env.recorder = a_.task.recorder;
  env.interrupt = a_.task.interrupt;
  env.stats = a_.stats;
  env.task_span = a_.task_span;
  auto r = a_.compaction->compact(call, env);
  if (r && r->applied) {
    a_.announced_names.clear();
    skills::reinject_recent_skills(*a_.config().shared.loaded_skills);
  }
  return r;
}

// ---- a pass ---------------------------------------------------------------------------------

// A user message the turn adds itself (a steer, feedback, a nudge): recorded, then appended.
void Turn::push_user_text(const std::string& text, provider::MessageOrigin origin) {
  append_record(a_.writer(), session::rec::UserMessage{base::now(), text, {}, origin}, "failed to write user message");
  Message m;
  m.role = provider::Role::kUser;
  m.origin = origin;
  m.content.push_back(provider::block::Text{text});
  a_.history.push_back(std::move(m));
}

void Turn::take_steers() {
  while (auto steer = a_.task.steers.try_recv()) {
    push_user_text(steer->text, provider::MessageOrigin::kUserInput);
    forward(a_.events(), ev::SteerAccepted{steer->text}, "forward steer accepted");
    TEVRA_INFO(kTarget, "steer_accepted: injected soft-steer user message",
               log::str("mode", steer->mode == SteerMode::kSoft ? "Soft" : "Interrupt"),
               log::field("bytes", steer->text.size()));
    candidate_.reset();
    synthetic_origin_.reset();
  }
}

void Turn::begin_pass() {
  const auto& cfg = a_.config();
  // The ephemeral context: background tasks, files in context, the todo list, plan mode.
  prompt::EphemeralInputs eph;
  if (a_.index_switches.skeleton_injection) eph.skeleton = a_.live_skeleton->try_read();
  if (a_.background) {
    // The background tools the reminder points to that are deferred and not loaded yet.
    std::set<std::string> to_load;
    if (tool_set_.by_name.contains(tools::kToolSearchTool)) {
      for (const char* name : {"bg_cancel", "bg_reply"}) {
        const bool offered = tool_set_.by_name.contains(name);
        const bool loadable = std::find(candidate_names_.begin(), candidate_names_.end(), name) !=
                              candidate_names_.end();
        if (!offered && loadable) to_load.insert(name);
      }
    }
    if (auto bg = prompt::background_tasks_reminder(a_.writer().path(), *a_.background, base::now(), to_load)) {
      eph.background_text = prompt::single_text_block_text(&*bg);
    }
  }
  for (const auto& [path, size] : a_.read_tracker->snapshot()) eph.files.push_back({path, size});
  std::vector<session::TodoItem> todos;
  if (cfg.shared.todo_store) {
    std::lock_guard lock(cfg.shared.todo_store->mu);
    todos = cfg.shared.todo_store->store.items;
  }
  eph.todos = todos;
  eph.task_tools_withheld = cfg.tools.task_tools_disabled;
  eph.plan_mode = cfg.plan_mode->load();
  attachments_ = prompt::RequestAttachments{};
  attachments_.ephemeral_context = prompt::ephemeral_context_text(eph);
  if (a_.wake_reminder) attachments_.opening_text = a_.wake_reminder;
  build_skill_listings();

  max_tokens_ = a_.settings.output_limit;
  max_tokens_retried_ = false;
  empty_retries_ = 0;
  attempt_ = 1;
  task_step_.reset();
  if (a_.task_log && a_.task_log->active()) task_step_ = a_.task_log->take_request_number();
}

// The skills not yet announced in this conversation, in full and compact size; the names join
// the announced set once a request carried a listing.
void Turn::build_skill_listings() {
  listed_skills_.clear();
  if (skill_entries_.empty()) return;
  const auto& discovery = a_.config().tools.discovery;
  prompt::AlwaysOnFilter always_on;
  always_on.names.insert(discovery.always_on_skills.begin(), discovery.always_on_skills.end());
  always_on.prefixes = discovery.always_on_skill_prefixes;
  std::optional<std::string> query;
  if (auto t = base::trim_ws(in_.task_text); !t.empty()) query = std::string(t);
  auto full = prompt::skill_listing_reminder(skill_entries_, a_.announced_names,
                                             prompt::skill_listing_full_budget(a_.settings.context_window), query,
                                             always_on);
  if (!full) return;
  attachments_.skill_listing_full = std::move(full->first);
  listed_skills_ = std::move(full->second);
  if (auto compact = prompt::skill_listing_reminder(skill_entries_, a_.announced_names, 3000, query, always_on)) {
    attachments_.skill_listing_compact = std::move(compact->first);
  }
}

// Request-loop step 3: the skill instructions owed to the model join the conversation.
void Turn::deliver_skill_instructions() {
  const auto tail_from = static_cast<std::size_t>(std::min<std::uint64_t>(summarized_through_, a_.history.size()));
  for (auto& [name, block] : take_skill_instructions(a_.history, tail_from, *a_.config().shared.loaded_skills)) {
    push_user_text(block, provider::MessageOrigin::kSynthetic);
  }
}

void Turn::govern_mid_turn() {
  if (!a_.governance || !a_.governance->has_state()) return;
  const auto threshold = a_.governance->min_tokens();
  if (!gov_engaged_ && threshold != 0 && prompt::messages_token_estimate(a_.history) >= threshold) {
    engage_governance();
    TEVRA_INFO(log::targets::kGovernance, "governance engaged mid-turn (history grew past activation threshold)",
               log::field("gov_min", threshold));
  }
  if (gov_engaged_ && a_.governance->intra_turn_tokens() != 0) {
    const auto before = summarized_through_;
    const auto after = a_.governance->intra_turn_compaction(a_.history, summarized_through_,
                                                            a_.governance->intra_turn_tokens(), history_room(), token_);
    if (after != before) {
      summarized_through_ = after;
      a_.governance->set_summarized_through(after);
      write_snapshot();
    }
    forward_fold_notices();
  }
}

void Turn::between_passes() {
  // The answer went into the history and its calls into their results: what the buffer still
  // holds (a large call's input) is not carried into the next request.
  answer_ = AnswerBuffer{};
  rebuild_tool_set();
  if (history_changed_ && a_.settings.auto_compact) ordinary_compaction();
  history_changed_ = false;
}

TurnResult Turn::cancel_ending() {
  otel::otel_state_change_event(a_.task_span, "cancelling");
  otel::otel_finish_cancelled(a_.task_span);
  if (a_.task_log && a_.task_log->active()) a_.task_log->cancel_by_user();
  keep_interrupted_turn();
  append_record(a_.writer(), session::rec::TurnEnd{base::now(), session::StopCancelled{}},
                "failed to write turn end record");
  std::optional<std::string> checkpoint = finalize_turn_checkpoint(a_);
  a_.report_record_failures();
  forward(a_.events(), ev::Done{StopReason{StopReason::Kind::kCancelled, {}}, std::move(checkpoint)},
          "forward cancelled");
  return StopReason{StopReason::Kind::kCancelled, {}};
}

// The conversation keeps what the screen showed of the answer the interrupt cut off (recorded,
// but not yet part of it), then a note that the user stopped the turn: without them the model
// would read the interrupted prompt as part of the next request, and never see what it had
// answered. Both are in the session log before the Done, so a resumed session, a rollback of
// the turn and a background agent handed the turn read the same.
void Turn::keep_interrupted_turn() {
  if (!blank(cut_answer_)) {
    Message answer;
    answer.role = provider::Role::kAssistant;
    answer.origin = provider::MessageOrigin::kUserInput;
    answer.content.push_back(provider::block::Text{cut_answer_});
    a_.history.push_back(std::move(answer));
    append_record(a_.writer(), session::rec::AssistantText{base::now(), cut_answer_}, "failed to write assistant text");
  }
  const bool unapproved = interrupt_was_unapproved(a_.task.interrupt.get());
  push_user_text(std::string(unapproved ? protocol::kUnapprovedTurnNote : kInterruptedTurnNote),
                 provider::MessageOrigin::kSynthetic);
}

TurnResult run_turn(AgentState& agent, const TurnInputs& inputs) {
  Turn turn(agent, inputs);
  return turn.run();
}

}  // namespace tevra::agent::loop
