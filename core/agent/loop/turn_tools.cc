// The turn's tool phase: the calls of an answer, their results and hooks, the working folder
// they leave, and the working-tree baseline the answer end checks changes against.
#include "core/agent/loop/turn_internal.h"

#include "core/background/bg_meta.h"
#include "core/tool_traits/tool_traits.h"

namespace tevra::agent::loop {

namespace {

constexpr std::size_t kBackstopBytes = 1'048'576;
// Refused final_answer calls in a row that end the turn as failed.
constexpr std::uint32_t kFinalAnswerStrikes = 3;

AgentError exhausted(AgentError::ExhaustedKind kind, std::string message) {
  AgentError e;
  e.kind = AgentError::Kind::kContextExhausted;
  e.exhausted = kind;
  e.message = std::move(message);
  return e;
}

// Git for the working-tree checks: never prompts, never reads our input, bounded in time.
std::optional<std::string> run_git(const fs::path& cwd, std::vector<std::string> args) {
  platform::OwnGitRun how;
  how.cwd = cwd;
  how.read_limit = std::chrono::seconds(10);
  how.exit_limit = std::chrono::seconds(10);
  how.max_bytes = 4 * 1024 * 1024;
  auto run = platform::run_own_git(args, how);
  if (!run || !run->status || !run->status->success()) return std::nullopt;
  return std::move(run->captured.out);
}

// Why a call went nowhere, as the error that ends a fruitless turn names it: its status word
// and the first line of what the model was told.
std::string went_nowhere_reason(const FinishedRecord& r, std::string_view text) {
  std::string_view line = base::trim_ws(text);
  line = line.substr(0, std::min(line.find('\n'), line.size()));
  constexpr std::size_t kShown = 200;
  std::string shown(base::utf8_cut(line, kShown));
  if (shown.size() < line.size()) shown += "…";
  if (r.kind && !r.kind->empty() && *r.kind != "tool") return *r.kind + ": " + shown;
  return shown;
}

}  // namespace

std::string failed_helpers_text(const RepeatGuard& guard) {
  return fmt::format(
      "{} background agents this turn started failed in a row, and no other call got anywhere in between (last: "
      "{}); the turn was stopped",
      guard.failed_helpers(), guard.last_nowhere());
}

AgentError went_nowhere_error(const RepeatGuard& guard) {
  const bool repeats = guard.repeats() >= RepeatGuard::kRepeatLimit;
  const bool helpers = !repeats && guard.no_progress() < RepeatGuard::kNoProgressLimit;
  AgentError e;
  e.kind = AgentError::Kind::kTool;
  e.message = helpers   ? failed_helpers_text(guard)
              : repeats ? fmt::format(
                              "the model repeated tool calls that were refused, failed or stalled the same way "
                              "before in {} answers in a row (last: {}); the turn was stopped",
                              guard.repeats(), guard.last_nowhere())
                        : fmt::format(
                              "the model's tool calls went nowhere in {} answers in a row: every call was refused, "
                              "blocked, failed or unknown, or repeated an earlier call with the same result, or the "
                              "answer held no call though it said calls follow (last: {}); the turn was stopped",
                              guard.no_progress(), guard.last_nowhere());
  return e;
}

namespace {

// Why a call that ran went nowhere, as its result shows.
std::string nowhere_in_result(const FinishedRecord& r) {
  if (r.name == tools::kReadFilesTool) return "everything it was asked failed";
  if (tools::tool_traits(r.name).runs_command()) return "the command failed (a non-zero exit code or no end in time)";
  return "it found or read nothing";
}

// Refused before it ran: by a rule, the user or the host, a hook, the stall check, or as an
// unknown tool or unreadable input.
bool refused(const FinishedRecord& r) {
  if (r.stalled) return true;
  if (!r.is_error || !r.kind) return false;
  const std::string& k = *r.kind;
  return k == "permission_denied" || k == "hook_blocked" || k == "unknown_tool" || k == "invalid_args" ||
         k == "tool_stall";
}

}  // namespace

// ---- the tool phase -------------------------------------------------------------------------

// The calls of one answer go decide → run → report: the dispatcher decides every call before any
// runs, the call runner runs the cleared ones, and each result, cut to what the follow-up request
// can carry, is reported and handed to the hooks in call order.
Step Turn::tool_phase() {
  final_answer_in_batch_ = false;
  batch_blocked_ = false;
  if (answer_.calls.empty()) return Step::kContinue;
  settle_baseline();

  std::vector<FinishedRecord> records = decide_and_run();

  ResultSizes sizes;
  std::vector<prompt::ToolOutcome> pending = cut_to_backstop(records, sizes);
  // The follow-up must fit the window.
  std::optional<std::size_t> budget;
  if (auto ended = fit_followup(records, pending, budget)) return *ended;

  BatchNotes notes;
  notes.results.role = provider::Role::kUser;
  notes.results.origin = provider::MessageOrigin::kUserInput;
  if (auto ended = take_results(records, pending, sizes, budget, notes)) return *ended;
  return close_batch(records, notes);
}

// Decide → run: every call of the answer decided in call order, then the cleared ones run.
std::vector<FinishedRecord> Turn::decide_and_run() {
  inputs_.clear();
  for (const CallRecord& c : answer_.calls) inputs_[c.id] = &c.result_input();
  DispatchParams p = dispatch_params();
  call_reporter_.emplace(call_report_sinks(p));
  auto outcomes = dispatch_tool_calls(p, answer_.calls);
  auto records = finish_tool_outcomes(std::move(outcomes), a_.config(), a_.events(), token_);
  follow_working_folder();
  return records;
}

// The global backstop: no result longer than it reaches the follow-up (the whole output is
// archived beside the session); `sizes` keeps each result's length before and after.
std::vector<prompt::ToolOutcome> Turn::cut_to_backstop(const std::vector<FinishedRecord>& records, ResultSizes& sizes) {
  std::vector<prompt::ToolOutcome> pending;
  const fs::path log_path = a_.writer().path();
  for (auto& r : records) {
    sizes.before[r.call_id] = r.text.size();
    provider::ToolResultContent content = r.parts ? provider::ToolResultContent(*r.parts) : r.text;
    if (r.text.size() > kBackstopBytes) {
      const bool archived = prompt::archive_clamped_tool_output(log_path, r.call_id, r.text);
      content = provider::tool_result_content_truncate(std::move(content), kBackstopBytes,
                                                       archived ? std::optional<std::string>(r.call_id) : std::nullopt);
    }
    sizes.after[r.call_id] = provider::tool_result_content_text_len(content);
    pending.push_back({r.call_id, std::move(content), r.is_error});
  }

  return pending;
}

// Report: each result in call order, with its hooks and the turn's notes of it; the step that ends
// the turn when it was cancelled meanwhile.
std::optional<Step> Turn::take_results(const std::vector<FinishedRecord>& records,
                                       std::vector<prompt::ToolOutcome>& pending, ResultSizes& sizes,
                                       std::optional<std::size_t> budget, BatchNotes& notes) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto& r = records[i];
    auto& out = pending[i];
    static const nlohmann::json kNone;
    const auto found = inputs_.find(r.call_id);
    const nlohmann::json& input = found == inputs_.end() ? kNone : *found->second;

    note_final_answer(r, notes.final_answer);

    std::string text = provider::tool_result_content_text(out.content);
    report_guard(r, input, text, sizes.before[r.call_id], sizes.after[r.call_id], budget);

    if (r.kind && *r.kind == "panic") {
      forward(a_.events(), ev::Error{"agent panicked: " + text}, "forward tool panic error");
    }
    report_result(i, r, text, r.is_error, true);
    notes.noted.push_back({r.name, r.args_hash, stable_str_hash(text), r.is_error, r.stalled,
                           r.is_error       ? went_nowhere_reason(r, text)
                           : r.went_nowhere ? nowhere_in_result(r)
                                            : std::string(),
                           r.went_nowhere, refused(r), !r.is_error && r.reads_only});
    if (r.name == tools::kDispatchTool && !r.is_error) note_dispatched(text);

    if (a_.hooks_configured()) run_post_tool_hooks(r, input, out, text);
    if (a_.governance) a_.governance->note_tool_result(in_.turn_index, r.name, input, text, r.is_error);

    if (token_.is_cancelled()) {
      TEVRA_DEBUG(kTarget, "agent: turn-level cancel observed after tool result", log::str("tool", r.name));
      // Every call keeps its result, so the next request pairs each call with one. The calls
      // after this one are already decided: a refusal stays a refusal and a call that ran keeps
      // what it returned; only a call that never started reads "cancelled".
      notes.results.content.push_back(provider::block::ToolResult{r.call_id, out.content, out.is_error});
      report_results(records, pending, i + 1);
      for (std::size_t j = i + 1; j < records.size(); ++j) {
        notes.results.content.push_back(
            provider::block::ToolResult{records[j].call_id, pending[j].content, pending[j].is_error});
      }
      a_.history.push_back(std::move(notes.results));
      return Step::kCancelled;
    }

    note_changes(r, input, text);
    if (a_.hooks_configured()) {
      notes.batch.push_back({r.name, input, r.call_id, nlohmann::json(text)});
    }
    notes.results.content.push_back(provider::block::ToolResult{r.call_id, out.content, out.is_error});
  }

  return std::nullopt;
}

// A result cut to fit says so: the guard report joins the session, the front ends and the
// guard-report map, and a cut read leaves the read cache.
void Turn::report_guard(const FinishedRecord& r, const nlohmann::json& input, const std::string& text,
                        std::size_t before, std::size_t after, std::optional<std::size_t> budget) {
  std::optional<session::ToolGuardReport> report;
  if (text.size() >= after && after < before) {
    report = session::ToolGuardReport{r.name,
                                      r.call_id,
                                      session::GuardStatus::kTruncated,
                                      session::GuardReason::kGlobalBackstop,
                                      before,
                                      text.size(),
                                      kBackstopBytes,
                                      true,
                                      "tool output must implement a smaller local budget"};
  } else if (text.size() < after) {
    report = session::ToolGuardReport{r.name,
                                      r.call_id,
                                      session::GuardStatus::kTruncated,
                                      session::GuardReason::kContextBudgetExceeded,
                                      before,
                                      text.size(),
                                      budget ? std::optional<std::uint64_t>(*budget) : std::nullopt,
                                      after < before,
                                      "narrow tool output or compact prior context before retrying"};
  }
  if (report) {
    forget_cut_read_windows(r.name, input);
    if (a_.config().shared.guard_reports) a_.config().shared.guard_reports->insert(r.call_id, *report);
    append_record(a_.writer(), session::rec::ToolGuardResult{base::now(), *report},
                  "failed to write tool guard record");
    forward(a_.events(), ev::ToolGuardResult{*report}, "forward tool guard result");
  }
}

// The batch's end: its results join the conversation; the repeat guard, a refused final answer or
// a worker that handed in its result may end the turn; the PostToolBatch hooks run.
Step Turn::close_batch(const std::vector<FinishedRecord>& records, BatchNotes& notes) {
  if (!notes.results.content.empty()) {
    a_.history.push_back(std::move(notes.results));
    history_changed_ = true;
  }
  // Every answer costs a request: a model that only repeats calls that were refused, failed or
  // stalled the same way before is not sent another one once it ignored the stall notice, and
  // one whose answers make no progress, however it varies them (the same refused command on
  // file after file, beside a harmless call it repeats), is not sent one after a handful.
  a_.repeat_guard.note_answer(notes.noted);
  note_helper_ends();
  if (a_.repeat_guard.exhausted()) {
    const RepeatGuard& guard = a_.repeat_guard;
    TEVRA_WARN(kTarget, "model repeats calls that go nowhere; ending the turn", log::field("answers", guard.repeats()),
               log::field("answers_without_progress", guard.no_progress()), log::str("last", guard.last_nowhere()));
    error_ = went_nowhere_error(guard);
    return Step::kFailed;
  }
  if (final_answer_failure_) {
    AgentError e;
    e.kind = AgentError::Kind::kTool;
    // The error's own display adds "tool error: "; the refusal's text already begins with it.
    std::string_view reason = *final_answer_failure_;
    if (constexpr std::string_view kPrefix = "tool error: "; reason.starts_with(kPrefix)) {
      reason.remove_prefix(kPrefix.size());
    }
    e.message = fmt::format("final_answer was refused {} times in a row; the task ends unfinished: {}",
                            final_answer_rejects_, reason);
    error_ = std::move(e);
    return Step::kFailed;
  }
  // A supervised worker that called bg_done has handed in its result and asked to exit: like an
  // accepted final answer, that ends the turn here, without one more request.
  const bool worker_done = a_.settings.supervisor_stop && a_.settings.supervisor_stop->load() &&
                           std::any_of(records.begin(), records.end(), [](const FinishedRecord& r) {
                             return r.name == tools::kBgDoneTool && !r.is_error;
                           });
  final_answer_in_batch_ = (notes.final_answer && final_answer_.has_value()) || worker_done;
  if (final_answer_in_batch_) answer_.stop = StopReason{StopReason::Kind::kEndTurn, {}};

  if (a_.hooks_configured() && !notes.batch.empty()) run_post_tool_batch(std::move(notes.batch));
  a_.report_record_failures();
  if (token_.is_cancelled()) return Step::kCancelled;
  return Step::kContinue;
}

// A dispatch that started an agent: its end, once it comes, is noted by the repeat guard.
void Turn::note_dispatched(const std::string& text) {
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object()) return;
  const auto it = parsed.find("task_id");
  if (it != parsed.end() && it->is_string()) helpers_.emplace(it->get<std::string>(), false);
}

// The agents this turn started that ended since the last look: a failed one is work that went
// nowhere, a completed one work done.
void Turn::note_helper_ends() {
  for (auto& [task_id, ended] : helpers_) {
    if (!ended) ended = note_helper_end(a_.repeat_guard, task_id);
  }
}

bool note_helper_end(RepeatGuard& guard, const std::string& task_id) {
  const auto loaded = tevra::background::bg_meta_load(task_id);
  if (!loaded || !*loaded) return false;
  const tevra::background::BgMeta& meta = **loaded;
  if (!meta.status || *meta.status == tevra::background::BgStatus::kRunning) return false;
  if (*meta.status != tevra::background::BgStatus::kFailed) {
    guard.note_helper_end(task_id, false, {});
    return true;
  }
  const auto* failed = meta.outcome ? std::get_if<tevra::background::BgFailed>(&*meta.outcome) : nullptr;
  std::string why = failed != nullptr ? failed->error : std::string("it failed");
  why = std::string(base::utf8_cut(base::trim_ws(why.substr(0, why.find('\n'))), 200));
  guard.note_helper_end(task_id, true, "dispatch " + task_id + ": " + why);
  return true;
}

// Fits the results into the follow-up request: clamped to a budget (set in `budget`) or, failing
// that, after compacting the history; the step that ends the turn when neither makes room.
std::optional<Step> Turn::fit_followup(const std::vector<FinishedRecord>& records,
                                       std::vector<prompt::ToolOutcome>& pending, std::optional<std::size_t>& budget) {
  const fs::path log_path = a_.writer().path();
  for (;;) {
    prompt::FollowupHooks hooks;
    hooks.build = [&](std::span<const prompt::ToolOutcome> outs, bool truncate, std::size_t b,
                      prompt::DegradeLevel level) {
      prompt::TurnRequestInputs ti;
      ti.request.model = a_.settings.model_id;
      ti.request.tools = tool_specs_;
      ti.request.max_tokens = max_tokens_;
      ti.request.effort = a_.effort;
      ti.system_prompt_text = a_.settings.system_prompt_text;
      ti.base_segments = a_.settings.base_segments;
      ti.context_focus = a_.settings.context_focus;
      const auto selected = prompt::request_segments_select(attachments_, level);
      return prompt::build_turn_request(ti, a_.history, outs, truncate, b, selected);
    };
    hooks.fits = [&](const ProviderRequest& r) {
      return prompt::request_fits_with_headroom(a_.settings.context_window, r);
    };
    hooks.archive = [&](std::string_view id, std::string_view text) {
      return prompt::archive_clamped_tool_output(log_path, id, text);
    };
    hooks.level_stepping = a_.settings.admission_yield;
    auto admitted = prompt::admit_tool_followup(pending, degrade_, hooks);
    if (admitted) {
      degrade_ = std::max(degrade_, admitted->level);
      if (admitted->clamped) {
        std::size_t longest = 0;
        for (std::size_t i = 0; i < pending.size(); ++i) {
          const auto len = provider::tool_result_content_text_len(admitted->outcomes[i].content);
          longest = std::max(longest, len);
        }
        budget = longest;
        pending = std::move(admitted->outcomes);
      }
      break;
    }
    std::vector<std::string> pinned;
    {
      std::set<std::string> seen;
      Message results = prompt::tool_results_message_of(pending, false, 0);
      provider::collect_referenced_tool_names(std::span<const Message>(&results, 1), seen, pinned);
    }
    auto compacted = compact(true, std::move(pinned));
    if (!compacted) {
      report_results(records, pending, 0);
      if (compacted.error().kind == AgentError::Kind::kCancelled) return Step::kCancelled;
      if (compacted.error().kind == AgentError::Kind::kTool) {
        error_ = exhausted(AgentError::ExhaustedKind::kToolFollowup, admitted.error().message);
      } else {
        error_ = compacted.error();
      }
      return Step::kFailed;
    }
    if (!compacted->applied && !compacted->cleared_tool_results) {
      report_results(records, pending, 0);
      error_ = exhausted(AgentError::ExhaustedKind::kToolFollowup, admitted.error().message);
      return Step::kFailed;
    }
  }
  return std::nullopt;
}

// What the dispatcher reads of this turn for the calls of one answer.
DispatchParams Turn::dispatch_params() {
  DispatchParams p;
  p.turn = task_step_;
  p.tool_set = &tool_set_;
  p.candidate_names = candidate_names_;
  p.config = &a_.config();
  p.allow_list = &a_.allow_list;
  p.session_writer = a_.task.session_writer;
  p.events = a_.events();
  p.read_tracker = a_.read_tracker;
  p.history = &a_.repeat_guard.calls();
  p.session_id = a_.writer().locked([](session::SessionWriter& w) { return w.session_id(); });
  p.task_log = a_.task_log.get();
  p.output_token_limit = max_tokens_;
  p.input_truncated = cut_input_mark_;
  p.cancel = token_;
  p.hooks = a_.tool_hooks.get();
  if (a_.hooks_configured()) {
    // Called on the tool's own thread: everything it needs is taken here.
    p.notify_hooks = [tasks = &a_.hook_tasks, runner = a_.config().hooks, common = a_.hook_common(),
                      writer = a_.task.session_writer, events = a_.events()](hooks::HookEvent event) {
      tasks->notify(runner, common, std::move(event), writer, events);
    };
  }
  p.turn_span = llm_span_ ? llm_span_->span : nullptr;
  p.tool_spans = &tool_spans_;
  return p;
}

// A final_answer result: an accepted answer ends the batch's turn; the guard's refusals are counted.
void Turn::note_final_answer(const FinishedRecord& r, bool& final_answer_this_batch) {
  if (r.name != tools::kFinalAnswerTool) return;
  if (r.final_answer) {
    final_answer_ = r.final_answer;
    final_answer_rejects_ = 0;
    final_answer_this_batch = true;
  } else if (r.is_error) {
    // The guard's first two refusals of an answer stand; the third in a row takes the answer
    // all the same, so that a guard the model cannot satisfy does not hold the turn forever.
    // Input that is not an answer at all has nothing to accept: after the strikes the turn
    // ends as failed instead of looping on.
    final_answer_rejects_ += 1;
    if (final_answer_rejects_ >= kFinalAnswerStrikes) {
      if (r.refused_final_answer) {
        TEVRA_WARN(kTarget, "final_answer guard rejected repeatedly; downgrading to acceptance to break the loop",
                   log::field("rejects", final_answer_rejects_));
        final_answer_ = r.refused_final_answer;
        final_answer_failure_.reset();
        final_answer_this_batch = true;
      } else {
        TEVRA_WARN(kTarget, "final_answer refused repeatedly; ending the turn as failed",
                   log::field("rejects", final_answer_rejects_));
        final_answer_failure_ = r.text;
      }
    }
  }
}

// What a result changes for the answer end: the edits and the files they touched, and the git
// output governance keeps.
void Turn::note_changes(const FinishedRecord& r, const nlohmann::json& input, const std::string& text) {
  if (tools::tool_traits(r.name).writes_files) {
    edit_count_ += 1;
    if (!r.is_error && input.is_object() && input.contains("path") && input["path"].is_string()) {
      fs::path p = input["path"].get<std::string>();
      if (p.is_relative()) p = a_.config().working_dir / p;
      files_touched_.insert(p.lexically_normal().string());
    }
  }
  if (tools::tool_traits(r.name).runs_command() && !r.is_error && a_.governance &&
      a_.governance->keeps_output_registry()) {
    if (input.is_object() && input.contains("command") && input["command"].is_string()) {
      if (auto t = git_command_output_text(input["command"].get<std::string>(), text)) {
        a_.governance->register_goal_output(in_.turn_index, 2, *t);
      }
    }
  }
}

// The PostToolBatch hooks over the batch: their context joins the conversation; a block stops the
// turn after this batch.
void Turn::run_post_tool_batch(std::vector<hooks::hook_event::ToolBatchCall> batch) {
  hooks::hook_event::PostToolBatch event;
  event.tool_calls = std::move(batch);
  auto out = a_.run_hooks(event, "PostToolBatch", {}, &token_);
  const auto texts = hooks::collect_hook_additional_context(out);
  if (!texts.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) joined += (i ? "\n\n" : "") + texts[i];
    const std::string wrapped = "<hook-context>\n" + joined + "\n</hook-context>";
    push_user_text(wrapped, provider::MessageOrigin::kHookFeedback);
  }
  std::optional<std::string> reason;
  for (const auto& h : out) {
    if (const auto* b = std::get_if<hooks::outcome::Block>(&h.outcome)) reason = b->reason;
  }
  if (reason) {
    forward(a_.events(), ev::Warning{std::string(kBatchBlockedStop), *reason}, "forward PostToolBatch block warning");
    batch_blocked_ = true;
  }
}

// A read whose result was cut to fit was not seen whole: its windows leave the cache, so that
// reading them again returns the content rather than the unchanged-file acknowledgement.
void Turn::forget_cut_read_windows(std::string_view name, const nlohmann::json& input) {
  const auto& cache = a_.config().shared.read_window_cache;
  const tools::ToolTraits& traits = tools::tool_traits(name);
  if (!cache || !traits.reads_file_text) return;
  std::vector<tools::ReadWindowKey> keys;
  const fs::path& cwd = a_.config().working_dir;
  if (traits.path_list_member.empty()) {
    tools::track_read_file_call(keys, cwd, input);
  } else if (input.is_object()) {
    auto files = input.find(traits.path_list_member);
    if (files != input.end() && files->is_array()) {
      for (const auto& f : *files) tools::track_read_file_call(keys, cwd, f);
    }
  }
  for (const auto& k : keys) cache->remove(k);
}

// A call of this batch may have moved the session into a worktree or back out: the session
// then works there, the front end hears of its roots and the CwdChanged hooks of the move.
void Turn::follow_working_folder() {
  auto& cfg = a_.config();
  const fs::path now = tools::effective_working_dir(cfg.tools.worktree_path, cfg.working_dir);
  if (now == cfg.working_dir) return;
  const fs::path old = std::exchange(cfg.working_dir, now);
  if (a_.tool_hooks) {
    a_.tool_hooks = make_tool_hook_runner(cfg.hooks, a_.hook_common(), a_.task.session_writer, a_.task.events);
  }
  forward(a_.events(), listed_roots(cfg), "forward roots changed");
  if (a_.hooks_configured()) a_.notify_hooks(hooks::hook_event::CwdChanged{old.string(), now.string()});
}

// The results of the calls from `from` on, when the phase ends before processing them: each is
// recorded and shown, so every call a front end saw start also gets its result before the
// turn's Done or Error.
void Turn::report_results(const std::vector<FinishedRecord>& records, const std::vector<prompt::ToolOutcome>& outcomes,
                          std::size_t from) {
  for (std::size_t j = from; j < records.size(); ++j) {
    report_result(j, records[j], provider::tool_result_content_text(outcomes[j].content), outcomes[j].is_error, false);
  }
}

// One result reported (call_reporter.h), and one more tool call on the session.
void Turn::report_result(std::size_t index, const FinishedRecord& r, const std::string& text, bool is_error,
                         bool task_log_entry) {
  a_.task_tool_calls += 1;
  if (a_.stats) a_.stats->tool_calls.fetch_add(1);
  if (call_reporter_) call_reporter_->finished(index, r, text, is_error, task_log_entry);
}

void Turn::run_post_tool_hooks(const FinishedRecord& r, const nlohmann::json& input, prompt::ToolOutcome& out,
                               const std::string& text) {
  hooks::hook_event::PostToolUse post;
  post.tool_name = r.name;
  post.tool_input = input;
  post.tool_response = nlohmann::json(std::string(base::utf8_cut(text, 4096)));
  post.tool_use_id = r.call_id;
  auto results = a_.run_hooks(post, "PostToolUse", r.name, &token_);

  // Output replacement: the last handler that neither blocked nor failed wins.
  const bool mcp = r.name.starts_with("mcp__");
  for (auto it = results.rbegin(); it != results.rend(); ++it) {
    const auto* allow = std::get_if<hooks::outcome::Allow>(&it->outcome);
    if (!allow || !allow->output.hook_specific_output) continue;
    const auto& hso = *allow->output.hook_specific_output;
    std::optional<nlohmann::json> value;
    if (mcp && hso.updated_mcp_tool_output) value = hso.updated_mcp_tool_output;
    if (!value && hso.updated_tool_output) value = hso.updated_tool_output;
    if (value) {
      out.content = value->is_string() ? value->get<std::string>() : value->dump();
      break;
    }
  }
  std::vector<std::string> contexts;
  if (auto& map = a_.config().hook_context) {
    std::lock_guard lock(map->mu);
    if (auto found = map->by_call.find(r.call_id); found != map->by_call.end()) {
      contexts = std::move(found->second);
      map->by_call.erase(found);
    }
  }
  for (auto& t : hooks::collect_hook_additional_context(results)) contexts.push_back(std::move(t));
  if (!contexts.empty()) {
    if (auto* s = std::get_if<std::string>(&out.content)) {
      std::string joined;
      for (std::size_t i = 0; i < contexts.size(); ++i) joined += (i ? "\n\n" : "") + contexts[i];
      *s += "\n\n<hook-context>\n" + joined + "\n</hook-context>";
    }
  }
  FinishedToolCall finished{r.name, r.call_id, input, text, r.is_error, r.kind && *r.kind == "cancelled"};
  std::optional<ActiveWorktree> worktree;
  if (r.name == tools::kEnterWorktreeTool && !r.is_error && a_.config().tools.worktree_session) {
    if (auto session = a_.config().tools.worktree_session->get()) {
      worktree = ActiveWorktree{session->name, session->worktree_path.string()};
    }
  }
  for (auto& event : tool_call_hook_events(finished, worktree)) a_.notify_hooks(std::move(event));
}

// Starts reading the working tree as it is before this turn's first tool runs. The two git
// children take longer than the turn's start, and the request does not need what they find:
// they start once the model's answer has begun (no tool has run yet) and are waited for before
// the first tool runs. A request that fails starts none.
void Turn::start_baseline() {
  if (!baseline_pending_) return;
  baseline_pending_ = false;
  baseline_thread_ = async::JoinThread(
      "git-baseline",
      [this, cwd = a_.config().working_dir] {
        if (auto top = run_git(cwd, {"rev-parse", "--show-toplevel"})) {
          if (auto status = run_git(cwd, {"status", "--porcelain"})) {
            baseline_ = prompt::hygiene_baseline_of(fs::path(std::string(base::trim_ws(*top))), *status);
          }
        }
      },
      async::Launch::kParked);
}

// The working tree as it was before this turn's first tool ran.
void Turn::settle_baseline() {
  start_baseline();
  baseline_thread_.join();
}

std::vector<std::string> Turn::unverified_changes() {
  std::vector<std::string> out;
  settle_baseline();
  if (!baseline_) return out;
  const auto& cwd = a_.config().working_dir;
  auto top = run_git(cwd, {"rev-parse", "--show-toplevel"});
  if (!top) return out;
  auto status = run_git(cwd, {"status", "--porcelain"});
  if (!status) return out;
  return prompt::hygiene_findings_of(*baseline_, fs::path(std::string(base::trim_ws(*top))), *status, files_touched_);
}

}  // namespace tevra::agent::loop
