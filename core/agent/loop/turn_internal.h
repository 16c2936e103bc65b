// Inside the turn driver: the class `Turn`, one turn's state and steps, and the helpers its files
// share. Not for other libraries. The steps are spread over turn_driver.cc (the turn's frame: start,
// passes, compaction, cancellation), turn_model_request.cc (admission, the model request and the driver's
// retries), turn_stream.cc (the answer stream and the spans), turn_tools.cc (the tool phase and the
// working-tree baseline) and turn_end.cc (the answer end and the turn's finish).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "core/agent/loop/agent_loop_internal.h"
#include "core/agent/cancel_bridge.h"
#include "core/agent/call_reporter.h"
#include "core/agent/call_runner.h"
#include "core/agent/plan_mode.h"
#include "core/agent/loop/skill_delivery.h"
#include "core/agent/turn_records.h"
#include "core/agent/loop/turn_texts.h"
#include "core/async/idle_watchdog.h"
#include "core/async/join_thread.h"
#include "core/otel/analytics.h"
#include "core/task_log/preview.h"
#include "core/base/time.h"
#include "core/base/utf8.h"
#include "core/json/nlohmann_text.h"
#include "core/log/log.h"
#include "core/platform/git_process.h"
#include "core/platform/process.h"
#include "core/prompt/admission.h"
#include "core/prompt/assembly.h"
#include "core/prompt/hygiene.h"
#include "core/prompt/reminders.h"
#include "core/prompt/turn_request.h"
#include "core/provider/conversation_ops.h"
#include "core/provider/retry_observer.h"
#include "core/skills/registry.h"
#include "core/tools/file/read_tracker.h"
#include "core/tools/todo_store.h"

namespace tevra::agent::loop {

namespace fs = std::filesystem;
using provider::ContentBlock;
using provider::ProviderError;
using provider::ProviderRequest;
using Clock = std::chrono::steady_clock;

bool blank(std::string_view s);

std::string joined(const std::vector<std::string>& names);

// The error of a turn stopped because the background agents it started failed in a row.
std::string failed_helpers_text(const RepeatGuard& guard);
// The error of a turn the repeat guard stops: repeats, answers without progress, or failed
// background agents, whichever ended it.
AgentError went_nowhere_error(const RepeatGuard& guard);

struct AnswerBuffer {
  std::optional<std::string> log_id;
  std::string text;
  std::vector<ContentBlock> thinking_blocks;
  std::vector<StreamedCall> tool_calls;
  std::vector<CallRecord> calls;  // the tool calls once the answer is read, their inputs parsed
  std::vector<std::string> completed_ids;
  std::optional<TokenUsage> usage;
  StopReason stop{StopReason::Kind::kEndTurn, {}};
  bool stop_seen = false;
  std::optional<std::uint64_t> ttft_ms;
  bool shown = false;  // text or thinking of it reached the front end

  bool has_output() const { return !blank(text) || !tool_calls.empty() || !thinking_blocks.empty(); }
};

// What the request phases know of one request once it is noted.
struct RequestNote {
  std::uint32_t request_index = 0;   // the session log's request number
  std::uint32_t request_number = 0;  // the turn's request sequence
  std::vector<std::string> tool_names;
  std::uint64_t message_count = 0;
  std::uint64_t ctx_tokens = 0;
  std::string report_head;
};

// Each result's length before and after the backstop, by call id.
struct ResultSizes {
  std::map<std::string, std::size_t> before;
  std::map<std::string, std::size_t> after;
};

// What the report phase gathers of one batch for its end.
struct BatchNotes {
  Message results;  // the results message of the follow-up
  std::vector<hooks::hook_event::ToolBatchCall> batch;
  std::vector<NotedCall> noted;
  bool final_answer = false;  // an accepted final answer in this batch
};

// What a request attempt ended with.
enum class Attempt { kAnswer, kRetry, kCancelled, kFailed };
// What the tool phase or the answer end ended with.
enum class Step { kContinue, kFinished, kCancelled, kFailed };

class Turn {
 public:
  Turn(AgentState& agent, const TurnInputs& in) : a_(agent), in_(in) {}
  // turn_driver.cc
  TurnResult run();

 private:
  void start();
  void engage_governance();
  void write_snapshot();
  void rebuild_tool_set();
  void ordinary_compaction();
  std::expected<CompactionOutcome, AgentError> compact(bool force, std::vector<std::string> pinned);
  void push_user_text(const std::string& text, provider::MessageOrigin origin);
  void take_steers();
  void begin_pass();
  void build_skill_listings();
  void deliver_skill_instructions();
  void govern_mid_turn();
  // The estimated tokens of conversation a request of this turn can carry besides its system
  // prompt, tools, extra messages and reserves.
  std::uint64_t history_room();
  // Tells the front end what folding left out of the request, or that it failed.
  void forward_fold_notices();
  // turn_model_request.cc
  ProviderRequest assemble(prompt::DegradeLevel level);
  std::uint64_t admission_tokens(const ProviderRequest& r);
  bool fits(const ProviderRequest& r) { return a_.settings.context_window >= admission_tokens(r); }
  void governance_event(std::string_view kind, nlohmann::json detail);
  std::expected<ProviderRequest, AgentError> admit();
  void report_snapshot();
  Attempt request_once();
  RequestNote note_request(const ProviderRequest& request);
  std::optional<Attempt> close_stream(const RequestNote& note, Clock::time_point started,
                                      const std::optional<AgentError>& stream_error);
  Attempt settle_answer(const RequestNote& note);
  std::set<std::string> calls_recorded_apart(const std::optional<std::size_t>& cut) const;
  provider::SendOptions send_options();
  std::optional<AgentError> read_stream(provider::ResponseStream& stream, Clock::time_point started);
  void join_answer();
  // turn_stream.cc
  void handle_item(provider::StreamEvent item, Clock::time_point started);
  void note_shown_text(std::string_view text);
  void start_llm_span(const ProviderRequest& request, std::uint32_t number, std::uint64_t ctx_tokens);
  void end_llm_span_empty();
  void end_llm_span(std::uint64_t elapsed_ms);
  // turn_model_request.cc
  void notify_retry(const std::string& message);
  Attempt provider_retry(const AgentError& error);
  Attempt overflow_retry(const AgentError& error);
  // turn_tools.cc
  Step tool_phase();
  std::vector<FinishedRecord> decide_and_run();
  std::vector<prompt::ToolOutcome> cut_to_backstop(const std::vector<FinishedRecord>& records, ResultSizes& sizes);
  std::optional<Step> take_results(const std::vector<FinishedRecord>& records,
                                   std::vector<prompt::ToolOutcome>& pending, ResultSizes& sizes,
                                   std::optional<std::size_t> budget, BatchNotes& notes);
  void report_guard(const FinishedRecord& r, const nlohmann::json& input, const std::string& text, std::size_t before,
                    std::size_t after, std::optional<std::size_t> budget);
  Step close_batch(const std::vector<FinishedRecord>& records, BatchNotes& notes);
  void note_dispatched(const std::string& text);
  void note_helper_ends();
  DispatchParams dispatch_params();
  std::optional<Step> fit_followup(const std::vector<FinishedRecord>& records,
                                   std::vector<prompt::ToolOutcome>& pending, std::optional<std::size_t>& budget);
  void note_final_answer(const FinishedRecord& r, bool& final_answer_this_batch);
  void note_changes(const FinishedRecord& r, const nlohmann::json& input, const std::string& text);
  void run_post_tool_batch(std::vector<hooks::hook_event::ToolBatchCall> batch);
  void forget_cut_read_windows(std::string_view name, const nlohmann::json& input);
  void follow_working_folder();
  void report_results(const std::vector<FinishedRecord>& records, const std::vector<prompt::ToolOutcome>& outcomes,
                      std::size_t from);
  void report_result(std::size_t index, const FinishedRecord& r, const std::string& text, bool is_error,
                     bool task_log_entry);
  void run_post_tool_hooks(const FinishedRecord& r, const nlohmann::json& input, prompt::ToolOutcome& out,
                           const std::string& text);
  // turn_end.cc
  void inject(std::string_view text, std::string_view kind);
  void running_state(std::string_view reason);
  // turn_tools.cc
  void start_baseline();
  void settle_baseline();
  std::vector<std::string> unverified_changes();
  // turn_end.cc
  Step answer_end();
  Step answer_without_call();
  Step finish();
  void end_task_span();
  // turn_driver.cc
  void between_passes();
  TurnResult cancel_ending();
  TurnResult answers_used_up();
  void keep_interrupted_turn();

  AgentState& a_;
  const TurnInputs& in_;
  async::CancelToken token_;
  std::unique_ptr<TurnCancelBridge> bridge_;
  tools::ToolSet tool_set_;
  std::vector<std::string> candidate_names_;
  std::vector<provider::ToolSpec> tool_specs_;
  std::optional<prompt::HygieneBaseline> baseline_;  // written by baseline_thread_ until it is joined
  bool baseline_pending_ = false;                    // the baseline is wanted and not started yet
  bool gov_engaged_ = false;
  std::uint64_t summarized_through_ = 0;
  prompt::DegradeLevel degrade_ = 0;
  std::uint32_t request_seq_ = 1;
  std::optional<std::uint32_t> task_step_;
  std::uint32_t max_tokens_ = 0;
  bool max_tokens_retried_ = false;
  bool cut_input_mark_ = false;
  std::uint32_t empty_retries_ = 0;
  std::uint32_t attempt_ = 1;
  std::uint32_t overflow_retries_ = 0;
  std::optional<std::uint64_t> last_overflow_estimate_;
  std::optional<std::uint64_t> snapshot_injected_at_;
  bool history_changed_ = true;
  prompt::RequestAttachments attachments_;
  std::vector<prompt::SkillEntry> skill_entries_;  // the registry's skills, read once per turn
  std::vector<std::string> listed_skills_;         // the names this pass's listing carries
  AnswerBuffer answer_;
  std::string cut_answer_;  // what was shown of an answer the cancel cut off
  std::optional<AgentError> error_;
  std::shared_ptr<LlmTurnSpan> llm_span_;      // the latest request's span
  std::vector<otel::SpanPtr> tool_spans_;      // the open tool-call spans, by call index
  std::optional<CallReporter> call_reporter_;  // where the tool phase's calls are reported
  // The batch's inputs as the result hooks read them, by id: the answer's call records hold them
  // for the whole batch.
  std::map<std::string, const nlohmann::json*> inputs_;
  bool user_message_reported_ = false;  // the task text went on a request's span

  // The tool phase's facts.
  std::uint32_t edit_count_ = 0;
  std::set<std::string> files_touched_;
  std::optional<StructuredFinalAnswer> final_answer_;
  std::uint32_t final_answer_rejects_ = 0;
  std::optional<std::string> final_answer_failure_;  // the last refusal, once the strikes are used up
  bool final_answer_in_batch_ = false;
  bool batch_blocked_ = false;
  // The background agents this turn's dispatches started, by task id, and whether their end was
  // noted.
  std::map<std::string, bool> helpers_;

  // The answer end's state.
  StopReason stop_reason_{StopReason::Kind::kEndTurn, {}};
  bool tool_step_ = false;
  bool stop_hook_active_ = false;
  std::uint32_t nudges_used_ = 0;
  std::uint32_t stall_count_ = 0;
  std::deque<AnswerFingerprint> window_;
  std::optional<std::string> synthetic_origin_;
  std::optional<std::pair<std::string, std::uint32_t>> candidate_;
  // A request sent on without a Done the front ends see (a nudge, the Stop hooks' feedback)
  // starts its text as a paragraph of its own after the text shown since the last Done: the
  // end of that text, and whether any was shown.
  std::string shown_tail_;
  bool text_shown_ = false;
  bool new_paragraph_ = false;

  async::JoinThread baseline_thread_;  // last: joined before the state it writes goes
};

}  // namespace tevra::agent::loop
