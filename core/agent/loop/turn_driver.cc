// The turn driver: the request loop of one turn (steers, reminders, admission with its yield,
// the model request and its answer stream, the driver's own retries), the tool phase and the
// answer end with its nudges and finishing order.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "core/agent/loop/agent_loop_internal.h"
#include "core/agent/cancel_bridge.h"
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

namespace {

namespace fs = std::filesystem;
using provider::ContentBlock;
using provider::ProviderError;
using provider::ProviderRequest;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAdmissionTarget = "tevra::governance::admission";
constexpr std::size_t kBackstopBytes = 1'048'576;
// Refused final_answer calls in a row that end the turn as failed.
constexpr std::uint32_t kFinalAnswerStrikes = 3;

bool blank(std::string_view s) { return base::trim_ws(s).empty(); }

AgentError exhausted(AgentError::ExhaustedKind kind, std::string message) {
  AgentError e;
  e.kind = AgentError::Kind::kContextExhausted;
  e.exhausted = kind;
  e.message = std::move(message);
  return e;
}

provider::StopReason stop_of(const provider::ProviderStopReason& r) {
  using K = provider::ProviderStopReason::Kind;
  switch (r.kind) {
    case K::kEndTurn:
      return {StopReason::Kind::kEndTurn, {}};
    case K::kToolUse:
      return {StopReason::Kind::kToolUse, {}};
    case K::kMaxTokens:
      return {StopReason::Kind::kMaxTokens, {}};
    case K::kOther:
      break;
  }
  return {StopReason::Kind::kOther, r.other};
}

session::StopReason record_stop(const StopReason& r) {
  switch (r.kind) {
    case StopReason::Kind::kEndTurn:
      return session::StopEndTurn{};
    case StopReason::Kind::kToolUse:
      return session::StopToolUse{};
    case StopReason::Kind::kMaxTokens:
      return session::StopMaxTokens{};
    case StopReason::Kind::kCancelled:
      return session::StopCancelled{};
    case StopReason::Kind::kOther:
      break;
  }
  return session::StopOther{r.other};
}

using async::IdleWatchdog;

struct AnswerBuffer {
  std::optional<std::string> log_id;
  std::string text;
  std::vector<ContentBlock> thinking_blocks;
  std::vector<StreamedCall> tool_calls;
  std::vector<std::string> completed_ids;
  std::optional<TokenUsage> usage;
  StopReason stop{StopReason::Kind::kEndTurn, {}};
  bool stop_seen = false;
  std::optional<std::uint64_t> ttft_ms;

  bool has_output() const { return !blank(text) || !tool_calls.empty() || !thinking_blocks.empty(); }
};

// What a request attempt ended with.
enum class Attempt { kAnswer, kRetry, kCancelled, kFailed };
// What the tool phase or the answer end ended with.
enum class Step { kContinue, kFinished, kCancelled, kFailed };

// Git for the working-tree checks: never prompts, never reads our input, bounded in time.
std::optional<std::string> run_git(const fs::path& cwd, std::vector<std::string> args) {
  platform::SpawnOptions options = platform::own_git_spawn_options(args, cwd);
  options.stdout_mode = platform::Stdio::pipe;
  auto child = platform::Child::spawn(options);
  if (!child) return std::nullopt;
  platform::ReadOptions read;
  read.max_bytes = 4 * 1024 * 1024;
  read.timeout = std::chrono::seconds(10);
  auto out = platform::read_output(*child, read);
  if (out.timed_out) {
    child->kill_group();
    return std::nullopt;
  }
  auto status = child->wait(std::chrono::seconds(10));
  if (!status || !status->success()) {
    if (!status) child->kill_group();
    return std::nullopt;
  }
  return out.out;
}

// The request's messages for the model-request span: each message's blocks with an image as its
// media type and size, and a tool result as a preview of its text; keys sorted.
std::string span_messages_json(const std::vector<Message>& messages) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : messages) {
    nlohmann::json content = nlohmann::json::array();
    for (const auto& b : m.content) {
      if (const auto* image = std::get_if<provider::block::Image>(&b)) {
        content.push_back({{"media_type", image->media_type}, {"size_bytes", image->data.size()}, {"type", "image"}});
      } else if (const auto* r = std::get_if<provider::block::ToolResult>(&b)) {
        content.push_back({{"content", task_log::text_preview(provider::tool_result_content_text(r->content), 2048).text},
                           {"is_error", r->is_error},
                           {"tool_use_id", r->tool_use_id},
                           {"type", "tool_result"}});
      } else {
        content.push_back(provider::content_block_to_json(b));
      }
    }
    out.push_back({{"content", std::move(content)}, {"role", m.role == provider::Role::kUser ? "user" : "assistant"}});
  }
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

class Turn {
 public:
  Turn(AgentState& agent, const TurnInputs& in) : a_(agent), in_(in) {}

  TurnResult run() {
    start();
    for (;;) {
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
      if (step == Step::kFinished) return stop_reason_;
      if (step == Step::kCancelled) return cancel_ending();
      if (step == Step::kFailed) return *error_;
      between_passes();
    }
  }

 private:
  // ---- turn start -----------------------------------------------------------------------------

  void start() {
    const auto& s = a_.settings;
    baseline_pending_ = s.workspace_baseline && !a_.config().working_dir.empty();
    if (a_.governance && a_.governance->has_state()) {
      const auto threshold = a_.governance->min_tokens();
      if (threshold == 0 || prompt::messages_token_estimate(a_.history) >= threshold) engage_governance();
    }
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
    if (s.auto_compact) ordinary_compaction();
  }

  void engage_governance() {
    gov_engaged_ = true;
    TurnPreparation prep{a_.history, in_.turn_index, in_.task_text, token_};
    a_.governance->prepare_turn(prep);
    write_snapshot();
    summarized_through_ = a_.governance->summarized_through();
  }

  void write_snapshot() {
    if (auto snap = a_.governance->snapshot_json()) {
      append_record(a_.writer(), session::rec::GovernanceSnapshot{base::now(), *snap},
                    "failed to write governance event");
    }
  }

  void rebuild_tool_set() {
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
  void ordinary_compaction() {
    auto r = compact(false, {});
    (void)r;
  }

  std::expected<CompactionOutcome, AgentError> compact(bool force, std::vector<std::string> pinned) {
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
  void push_user_text(const std::string& text, provider::MessageOrigin origin) {
    append_record(a_.writer(), session::rec::UserMessage{base::now(), text, {}, origin}, "failed to write user message");
    Message m;
    m.role = provider::Role::kUser;
    m.origin = origin;
    m.content.push_back(provider::block::Text{text});
    a_.history.push_back(std::move(m));
  }

  void take_steers() {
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

  void begin_pass() {
    const auto& cfg = a_.config();
    // The ephemeral context: background tasks, files in context, the todo list, plan mode.
    prompt::EphemeralInputs eph;
    if (a_.index_switches.skeleton_injection) eph.skeleton = a_.live_skeleton->try_read();
    if (a_.background) {
      if (auto bg = prompt::background_tasks_reminder(a_.writer().path(), *a_.background, base::now())) {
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
  void build_skill_listings() {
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
  void deliver_skill_instructions() {
    const auto tail_from = static_cast<std::size_t>(std::min<std::uint64_t>(summarized_through_, a_.history.size()));
    for (auto& [name, block] : take_skill_instructions(a_.history, tail_from, *a_.config().shared.loaded_skills)) {
      push_user_text(block, provider::MessageOrigin::kSynthetic);
    }
  }

  void govern_mid_turn() {
    if (!a_.governance || !a_.governance->has_state()) return;
    const auto threshold = a_.governance->min_tokens();
    if (!gov_engaged_ && threshold != 0 && prompt::messages_token_estimate(a_.history) >= threshold) {
      engage_governance();
      TEVRA_INFO("tevra::governance", "governance engaged mid-turn (history grew past activation threshold)",
                 log::field("gov_min", threshold));
    }
    if (gov_engaged_ && a_.governance->intra_turn_tokens() != 0) {
      const auto before = summarized_through_;
      const auto after = a_.governance->intra_turn_compaction(a_.history, summarized_through_,
                                                              a_.governance->intra_turn_tokens(), token_);
      if (after != before) {
        summarized_through_ = after;
        a_.governance->set_summarized_through(after);
        write_snapshot();
      }
    }
  }

  // ---- admission ------------------------------------------------------------------------------

  ProviderRequest assemble(prompt::DegradeLevel level) {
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

  std::uint64_t admission_tokens(const ProviderRequest& r) {
    if (gov_engaged_ && a_.governance) return a_.governance->admission_tokens(r);
    return prompt::request_admission_tokens(r);
  }
  bool fits(const ProviderRequest& r) { return a_.settings.context_window >= admission_tokens(r); }

  void governance_event(std::string_view kind, nlohmann::json detail) {
    record_governance_event(a_.writer(), kind, std::move(detail));
  }

  std::expected<ProviderRequest, AgentError> admit() {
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
                   log::field("window_tokens", window), log::str("path", "main"), log::field("gov_engaged", gov_engaged_));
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
          const auto split_to =
              a_.governance->intra_turn_compaction(a_.history, split_from, std::max<std::uint64_t>(tail / 2, 1), token_);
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

  void report_snapshot() {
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
      governance_event("snapshot_injected", {{"source_index", boundary->source_index},
                                             {"chars", boundary->chars},
                                             {"truncated", boundary->truncated}});
      snapshot_injected_at_ = boundary->source_index;
    }
  }

  // ---- one request ----------------------------------------------------------------------------

  Attempt request_once() {
    auto admitted = admit();
    if (!admitted) {
      error_ = admitted.error();
      return Attempt::kFailed;
    }
    ProviderRequest request = std::move(*admitted);
    report_snapshot();

    const std::uint32_t request_index = a_.task_request_count;
    a_.writer().locked([&](session::SessionWriter& w) {
      std::mutex unused;
      prompt::record_turn_request(w, unused, in_.turn_index, request_index, request, gov_engaged_, degrade_);
    });
    if (a_.task_request_count < UINT32_MAX) a_.task_request_count += 1;
    if (a_.task_request_count == 1 && a_.settings.system_prompt_text && !a_.settings.system_prompt_text->empty()) {
      otel::task_span_set(a_.task_span, "tevra.system_prompt",
                          otel_truncate_preview(*a_.settings.system_prompt_text, otel::otel_input_preview_limit()));
    }
    const std::uint32_t request_number = request_seq_;
    request_seq_ = request_seq_ == UINT32_MAX ? request_seq_ : request_seq_ + 1;
    if (degrade_ <= 1) a_.announced_names.insert(listed_skills_.begin(), listed_skills_.end());

    std::vector<std::string> tool_names;
    for (const auto& t : request.tools) tool_names.push_back(t.name);
    const std::uint64_t message_count = request.messages.size();
    if (task_step_) {
      task_log::LlmConnecting ev;
      ev.turn_idx = *task_step_;
      a_.task_log->record_if_active(task_log::AgentTaskEvent{ev});
    }
    const std::uint64_t ctx_tokens = prompt::request_admission_tokens(request);
    const std::string report_head = fmt::format("turn={} tools={} msgs={} ctx_tokens={}",
                                                task_step_.value_or(request_number),
                                                joined(tool_names), message_count, ctx_tokens);
    otel::report_task_submit(a_.analytics_params(), "[llm_request_before] " + report_head);
    start_llm_span(request, request_number, ctx_tokens);
    static std::once_flag first_request;
    std::call_once(first_request, [&] {
      TEVRA_INFO("tevra::startup", "first user message dispatched to provider", log::field("pid", ::getpid()),
                 log::str("phase", "first_provider_request"),
                 log::field("elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                              Clock::now() - process_start_instant())
                                              .count()),
                 log::str("model", a_.settings.model_id), log::field("messages", message_count));
    });

    const auto started = Clock::now();
    provider::SendOptions options;
    EventSender events = a_.events();
    options.retry_notifier = provider::provider_retry_observer(
        [events](std::string kind, std::string message) -> std::optional<std::string> {
          auto r = events.try_send(ev::Warning{std::move(kind), std::move(message)});
          if (r) return std::nullopt;
          return std::string("event channel full or closed");
        });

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
      ev.tools_available = tool_names;
      ev.message_count = message_count;
      ev.context_tokens = ctx_tokens;
      a_.task_log->record_if_active(task_log::AgentTaskEvent{ev});
    }

    answer_ = AnswerBuffer{};
    std::optional<AgentError> stream_error;
    {
      async::CancelToken item_token = token_.child();
      IdleWatchdog watchdog(item_token, a_.settings.stream_idle_timeout);
      auto& stream = **sent;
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
    }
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
    otel::report_task_submit(a_.analytics_params(), "[llm_request_after] " + report_head + " finish=" + finish +
                                                        " text_len=" + std::to_string(answer_.text.size()));

    std::vector<DispatchCall> calls;
    for (const auto& c : answer_.tool_calls) calls.push_back({c.id, c.name, c.input});
    std::vector<ContentBlock> blocks = answer_.thinking_blocks;
    if (!answer_.text.empty()) blocks.push_back(provider::block::Text{answer_.text});

    if (token_.is_cancelled()) {
      if (answer_.has_output()) {
        record_turn_response(a_.writer(), in_.turn_index, request_index, a_.settings.model_id, answer_.text, blocks,
                             calls, answer_.stop, answer_.usage, answer_.log_id);
      }
      TEVRA_DEBUG(kTarget, "agent: turn-level cancel observed before tool execution completed");
      return Attempt::kCancelled;
    }
    record_turn_response(a_.writer(), in_.turn_index, request_index, a_.settings.model_id, answer_.text, blocks, calls,
                         answer_.stop, answer_.usage, answer_.log_id);

    // A tool input cut by the output limit: one retry with a doubled limit.
    if (answer_.stop.kind == StopReason::Kind::kMaxTokens && !answer_.tool_calls.empty()) {
      const auto cut = find_cut_tool_call(answer_.tool_calls, answer_.completed_ids);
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

    // The answer joins the conversation.
    if (answer_.has_output() || !answer_.text.empty()) {
      Message assistant;
      assistant.role = provider::Role::kAssistant;
      assistant.origin = provider::MessageOrigin::kUserInput;
      for (const auto& b : answer_.thinking_blocks) assistant.content.push_back(b);
      if (!answer_.text.empty()) assistant.content.push_back(provider::block::Text{answer_.text});
      for (const auto& c : answer_.tool_calls) {
        nlohmann::json input = nlohmann::json::object();
        if (!c.input.empty()) {
          auto parsed = json::parse_nlohmann_or_discarded(c.input);
          if (!parsed.is_discarded()) input = std::move(parsed);
        }
        assistant.content.push_back(provider::block::ToolUse{c.id, c.name, std::move(input)});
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
      append_record(a_.writer(), session::rec::AssistantText{base::now(), answer_.text},
                    "failed to write assistant text");
    }
    return Attempt::kAnswer;
  }

  void handle_item(provider::StreamEvent item, Clock::time_point started) {
    namespace se = provider::stream_event;
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, se::RequestLogId>) {
            if (!answer_.log_id && !e.id.empty()) answer_.log_id = e.id;
          } else if constexpr (std::is_same_v<T, se::TextDelta>) {
            if (!answer_.ttft_ms) {
              answer_.ttft_ms = static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
              forward(a_.events(), ev::Ttft{*answer_.ttft_ms}, "forward ttft");
            }
            answer_.text += e.text;
            forward(a_.events(), ev::TokenDelta{std::move(e.text)}, "forward token delta");
          } else if constexpr (std::is_same_v<T, se::ThinkingDelta>) {
            forward(a_.events(), ev::ThinkingDelta{std::move(e.text), false}, "forward thinking delta");
          } else if constexpr (std::is_same_v<T, se::BlockComplete>) {
            if (const auto* t = std::get_if<provider::block::Thinking>(&e.block)) {
              forward(a_.events(), ev::ThinkingBlock{t->thinking, false, t->signature.has_value()},
                      "forward thinking block");
              answer_.thinking_blocks.push_back(e.block);
            } else if (const auto* r = std::get_if<provider::block::RedactedThinking>(&e.block)) {
              forward(a_.events(), ev::ThinkingBlock{r->data, true, false}, "forward thinking block");
              answer_.thinking_blocks.push_back(e.block);
            }
          } else if constexpr (std::is_same_v<T, se::ToolUseStart>) {
            answer_.tool_calls.push_back({e.id, e.name, {}});
          } else if constexpr (std::is_same_v<T, se::ToolInputDelta>) {
            for (auto& c : answer_.tool_calls) {
              if (c.id == e.id) {
                c.input += e.partial_json;
                break;
              }
            }
          } else if constexpr (std::is_same_v<T, se::ToolUseEnd>) {
            answer_.completed_ids.push_back(e.id);
          } else if constexpr (std::is_same_v<T, se::Usage>) {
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
            answer_.stop_seen = true;
          }
        },
        item);
  }

  // ---- the model request's span ---------------------------------------------------------------

  void start_llm_span(const ProviderRequest& request, std::uint32_t number, std::uint64_t ctx_tokens) {
    llm_span_.reset();
    const otel::SpanPtr task = otel::task_span_live(a_.task_span);
    if (!task) return;
    auto span = otel::otel_agent_tracer().start_span("tevra.llm_turn", task);
    if (span->recording()) {
      const std::string system = otel::otel_gen_ai_system(a_.settings.provider_name);
      const std::string effort(a_.task.model->thinking_label(a_.effort));
      const std::string& model = a_.settings.model_id;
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
      const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      attrs.push_back({"start_time_first_resp", static_cast<std::int64_t>(std::max<std::int64_t>(micros, 0))});
      span->set_attributes(std::move(attrs));
      if (!user_message_reported_ && !in_.task_text.empty()) {
        span->add_event("gen_ai.user.message", {{"content", in_.task_text}, {"role", std::string("user")}});
      }
      user_message_reported_ = true;
    }
    llm_span_ = std::make_shared<LlmTurnSpan>();
    llm_span_->span = std::move(span);
  }

  // A request that produced no answer: its span ends with an empty output.
  void end_llm_span_empty() {
    if (!llm_span_) return;
    if (otel_llm_turn_span(llm_span_.get(), LlmTurnSpanInput{}) && a_.stats) a_.stats->llm_turns.fetch_add(1);
  }

  void end_llm_span(std::uint64_t elapsed_ms) {
    if (!llm_span_) return;
    LlmTurnSpanInput in;
    in.answer_text = answer_.text;
    for (const auto& c : answer_.tool_calls) in.tool_calls.emplace_back(c.id, c.name);
    in.thinking_text = thinking_blocks_text(answer_.thinking_blocks);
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
    if (!otel_llm_turn_span(llm_span_.get(), in) || !a_.stats) return;
    a_.stats->llm_turns.fetch_add(1);
    a_.stats->add_usage(in.input_tokens, in.output_tokens, in.cache_creation_tokens, in.cache_read_tokens);
  }

  // Ends the tool call's span with its result; one more tool call on the session.
  void end_tool_span(std::size_t index, const FinishedRecord& r, const std::string& text) {
    a_.task_tool_calls += 1;
    if (a_.stats) a_.stats->tool_calls.fetch_add(1);
    if (index >= tool_spans_.size() || !tool_spans_[index]) return;
    const otel::SpanPtr span = std::exchange(tool_spans_[index], nullptr);
    const std::string preview = task_log::text_preview(text, 2048).text;
    const std::string output = otel_truncate_preview(preview, otel_output_preview_bytes());
    const auto duration = static_cast<std::int64_t>(std::min<std::uint64_t>(r.elapsed_ms, INT64_MAX));
    if (!r.is_error) {
      otel::otel_span_finish(span,
                             {{"tool.ok", true},
                              {"tevra.tool.duration_ms", duration},
                              {"tool.result.preview", preview},
                              {"output", output},
                              {"tevra.tool.cancelled", r.kind && *r.kind == "cancelled"}},
                             otel::Status::ok());
      return;
    }
    span->add_event("exception", {{"exception.message", text}, {"exception.stacktrace", std::string()}});
    otel::otel_span_finish(span,
                           {{"tool.ok", false},
                            {"tevra.tool.duration_ms", duration},
                            {"tool.result.preview", preview},
                            {"output", output},
                            {"error", text},
                            {"tevra.error.class", r.kind.value_or("tool")},
                            {"tevra.error.message", text}},
                           otel::Status::error(text));
  }

  void notify_retry(const std::string& message) {
    if (!a_.hooks_configured()) return;
    a_.notify_hooks(hooks::hook_event::Notification{message, std::nullopt, "warn"});
  }

  // A stream that failed before any output: up to three attempts per pass.
  Attempt provider_retry(const AgentError& error) {
    using K = ProviderError::Kind;
    const bool nothing_out = answer_.text.empty() && answer_.tool_calls.empty() && answer_.thinking_blocks.empty() &&
                             !answer_.usage;
    const auto* pe = error.provider ? &*error.provider : nullptr;
    const bool retryable = error.kind == AgentError::Kind::kProvider && pe &&
                           (pe->kind == K::kRateLimited || pe->kind == K::kServer || pe->kind == K::kTransport);
    if (!retryable || !nothing_out || attempt_ > 2) {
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
    forward(a_.events(), ev::Warning{label, message}, "forward provider stream retry warning");
    notify_retry(message);
    (void)a_.settings.clock->sleep_for(delay, token_);
    return Attempt::kRetry;
  }

  // The provider call itself failed: a context overflow compacts and retries at once.
  Attempt overflow_retry(const AgentError& error) {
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

  // ---- the tool phase -------------------------------------------------------------------------

  Step tool_phase() {
    final_answer_in_batch_ = false;
    batch_blocked_ = false;
    if (answer_.tool_calls.empty()) return Step::kContinue;
    settle_baseline();

    std::vector<DispatchCall> calls;
    std::map<std::string, nlohmann::json> inputs;
    for (const auto& c : answer_.tool_calls) {
      calls.push_back({c.id, c.name, c.input});
      auto parsed = json::parse_nlohmann_or_discarded(c.input.empty() ? "{}" : c.input);
      inputs[c.id] = parsed.is_discarded() ? nlohmann::json() : parsed;
    }

    DispatchParams p;
    p.turn = task_step_;
    p.tool_set = &tool_set_;
    p.candidate_names = candidate_names_;
    p.config = &a_.config();
    p.allow_list = &a_.allow_list;
    p.session_writer = a_.task.session_writer;
    p.events = a_.events();
    p.read_tracker = a_.read_tracker;
    p.history = &recent_calls_;
    p.session_id = a_.writer().locked([](session::SessionWriter& w) { return w.session_id(); });
    p.task_log = a_.task_log.get();
    p.output_token_limit = max_tokens_;
    p.input_truncated = cut_input_mark_;
    p.cancel = token_;
    p.hooks = a_.tool_hooks.get();
    p.turn_span = llm_span_ ? llm_span_->span : nullptr;
    p.tool_spans = &tool_spans_;

    auto outcomes = dispatch_tool_calls(p, calls);
    auto records = finish_tool_outcomes(std::move(outcomes), a_.config(), a_.events(), token_);
    follow_working_folder();

    // The global backstop.
    std::map<std::string, std::size_t> before_len;
    std::map<std::string, std::size_t> after_len;
    std::vector<prompt::ToolOutcome> pending;
    const fs::path log_path = a_.writer().path();
    for (auto& r : records) {
      before_len[r.call_id] = r.text.size();
      provider::ToolResultContent content = r.parts ? provider::ToolResultContent(*r.parts) : r.text;
      if (r.text.size() > kBackstopBytes) {
        const bool archived = prompt::archive_clamped_tool_output(log_path, r.call_id, r.text);
        content = provider::tool_result_content_truncate(
            std::move(content), kBackstopBytes, archived ? std::optional<std::string>(r.call_id) : std::nullopt);
      }
      after_len[r.call_id] = provider::tool_result_content_text_len(content);
      pending.push_back({r.call_id, std::move(content), r.is_error});
    }

    // The follow-up must fit the window.
    std::optional<std::size_t> budget;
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

    // Per outcome, in call order.
    Message results;
    results.role = provider::Role::kUser;
    results.origin = provider::MessageOrigin::kUserInput;
    std::vector<hooks::hook_event::ToolBatchCall> batch;
    for (std::size_t i = 0; i < records.size(); ++i) {
      auto& r = records[i];
      auto& out = pending[i];
      const nlohmann::json& input = inputs[r.call_id];

      if (r.name == "final_answer") {
        if (r.final_answer) {
          final_answer_ = r.final_answer;
          final_answer_rejects_ = 0;
        } else if (r.is_error) {
          // Every refusal stands: a refused answer never becomes the task's result. After the
          // strikes the turn ends as failed instead of looping on.
          final_answer_rejects_ += 1;
          if (final_answer_rejects_ >= kFinalAnswerStrikes) {
            TEVRA_WARN(kTarget, "final_answer refused repeatedly; ending the turn as failed",
                       log::field("rejects", final_answer_rejects_));
            final_answer_failure_ = r.text;
          }
        }
      }

      std::string text = provider::tool_result_content_text(out.content);
      const auto before = before_len[r.call_id];
      const auto after = after_len[r.call_id];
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

      if (r.kind && *r.kind == "panic") {
        forward(a_.events(), ev::Error{"agent panicked: " + text}, "forward tool panic error");
      }
      append_record(a_.writer(), session::rec::ToolResult{base::now(), r.call_id, r.is_error, text},
                    "failed to write tool result record");
      forward(a_.events(), ev::ToolCallResult{ToolResult{r.call_id, r.is_error, text}}, "forward tool call result");
      end_tool_span(i, r, text);
      recent_calls_.push({r.name, r.args_hash, stable_str_hash(text), r.stalled});
      if (a_.task_log && a_.task_log->active()) {
        task_log::ToolResult ev;
        ev.turn_idx = task_step_.value_or(0);
        ev.call_id = r.call_id;
        ev.ok = !r.is_error;
        ev.duration_ms = r.elapsed_ms;
        ev.result_preview = task_log::ToolResultPreview{task_log::text_preview(text, task_log::kToolResultPreviewLimit)};
        a_.task_log->record_if_active(task_log::AgentTaskEvent{std::move(ev)});
      }

      if (a_.hooks_configured()) run_post_tool_hooks(r, input, out, text);
      if (a_.governance) a_.governance->note_tool_result(in_.turn_index, r.name, input, text, r.is_error);

      if (token_.is_cancelled()) {
        TEVRA_DEBUG(kTarget, "agent: turn-level cancel observed after tool result", log::str("tool", r.name));
        // Every call keeps its result, so the next request pairs each call with one. The calls
        // after this one are already decided: a refusal stays a refusal and a call that ran keeps
        // what it returned; only a call that never started reads "cancelled".
        results.content.push_back(provider::block::ToolResult{r.call_id, out.content, out.is_error});
        report_results(records, pending, i + 1);
        for (std::size_t j = i + 1; j < records.size(); ++j) {
          results.content.push_back(provider::block::ToolResult{records[j].call_id, pending[j].content,
                                                                pending[j].is_error});
        }
        a_.history.push_back(std::move(results));
        return Step::kCancelled;
      }

      static const std::set<std::string, std::less<>> kEditTools{"write_file", "edit_file", "multi_edit",
                                                                  "patch_file"};
      if (kEditTools.contains(r.name)) {
        edit_count_ += 1;
        if (!r.is_error && input.is_object() && input.contains("path") && input["path"].is_string()) {
          fs::path p = input["path"].get<std::string>();
          if (p.is_relative()) p = a_.config().working_dir / p;
          files_touched_.insert(p.lexically_normal().string());
        }
      }
      if (r.name == "run_bash" && !r.is_error && a_.governance && a_.governance->keeps_output_registry()) {
        if (input.is_object() && input.contains("command") && input["command"].is_string()) {
          if (auto t = git_command_output_text(input["command"].get<std::string>(), text)) {
            a_.governance->register_goal_output(in_.turn_index, 2, *t);
          }
        }
      }
      if (a_.hooks_configured()) {
        batch.push_back({r.name, input, r.call_id, nlohmann::json(text)});
      }
      results.content.push_back(provider::block::ToolResult{r.call_id, out.content, out.is_error});
    }

    if (!results.content.empty()) {
      a_.history.push_back(std::move(results));
      history_changed_ = true;
    }
    if (final_answer_failure_) {
      AgentError e;
      e.kind = AgentError::Kind::kTool;
      e.message = fmt::format("final_answer was refused {} times in a row; the task ends unfinished: {}",
                              final_answer_rejects_, *final_answer_failure_);
      error_ = std::move(e);
      return Step::kFailed;
    }
    final_answer_in_batch_ = final_answer_.has_value() && final_answer_stored_this_batch(records);
    if (final_answer_in_batch_) answer_.stop = StopReason{StopReason::Kind::kEndTurn, {}};

    if (a_.hooks_configured() && !batch.empty()) {
      hooks::hook_event::PostToolBatch event;
      event.tool_calls = std::move(batch);
      auto out = a_.run_hooks(event, "PostToolBatch");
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
        forward(a_.events(), ev::Warning{"posttoolbatch_block", *reason}, "forward PostToolBatch block warning");
        batch_blocked_ = true;
      }
    }
    return Step::kContinue;
  }

  // A read whose result was cut to fit was not seen whole: its windows leave the cache, so that
  // reading them again returns the content rather than the unchanged-file acknowledgement.
  void forget_cut_read_windows(std::string_view name, const nlohmann::json& input) {
    const auto& cache = a_.config().shared.read_window_cache;
    if (!cache || (name != "read_file" && name != "read_files")) return;
    std::vector<tools::ReadWindowKey> keys;
    const fs::path& cwd = a_.config().working_dir;
    if (name == "read_file") {
      tools::track_read_file_call(keys, cwd, input);
    } else if (input.is_object()) {
      auto files = input.find("files");
      if (files != input.end() && files->is_array()) {
        for (const auto& f : *files) tools::track_read_file_call(keys, cwd, f);
      }
    }
    for (const auto& k : keys) cache->remove(k);
  }

  // A call of this batch may have moved the session into a worktree or back out: the session
  // then works there, the front end hears of its roots and the CwdChanged hooks of the move.
  void follow_working_folder() {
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
  void report_results(const std::vector<FinishedRecord>& records, const std::vector<prompt::ToolOutcome>& outcomes,
                      std::size_t from) {
    for (std::size_t j = from; j < records.size(); ++j) {
      std::string text = provider::tool_result_content_text(outcomes[j].content);
      end_tool_span(j, records[j], text);
      append_record(a_.writer(), session::rec::ToolResult{base::now(), records[j].call_id, outcomes[j].is_error, text},
                    "failed to write tool result record");
      forward(a_.events(), ev::ToolCallResult{ToolResult{records[j].call_id, outcomes[j].is_error, std::move(text)}},
              "forward tool call result");
    }
  }

  bool final_answer_stored_this_batch(const std::vector<FinishedRecord>& records) const {
    return std::any_of(records.begin(), records.end(),
                       [](const FinishedRecord& r) { return r.name == "final_answer"; }) &&
           final_answer_.has_value();
  }

  void run_post_tool_hooks(const FinishedRecord& r, const nlohmann::json& input, prompt::ToolOutcome& out,
                           const std::string& text) {
    hooks::hook_event::PostToolUse post;
    post.tool_name = r.name;
    post.tool_input = input;
    post.tool_response = nlohmann::json(std::string(base::utf8_cut(text, 4096)));
    post.tool_use_id = r.call_id;
    auto results = a_.run_hooks(post, "PostToolUse", r.name);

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
    if (r.name == "enter_worktree" && !r.is_error && a_.config().tools.worktree_session) {
      if (auto session = a_.config().tools.worktree_session->get()) {
        worktree = ActiveWorktree{session->name, session->worktree_path.string()};
      }
    }
    for (auto& event : tool_call_hook_events(finished, worktree)) a_.notify_hooks(std::move(event));
  }

  // ---- the answer end -------------------------------------------------------------------------

  // A nudge starts a new drive of the same turn.
  void inject(std::string_view text, std::string_view kind) {
    a_.drive_seq += 1;
    std::string trigger;
    prompt::inject_synthetic_user_message(a_.history, &a_.writer(), text, kind, trigger, a_.drive_seq, in_.turn_index);
    synthetic_origin_ = std::move(trigger);
    history_changed_ = true;
  }

  void running_state(std::string_view reason) {
    if (a_.task_log && a_.task_log->active()) {
      a_.task_log->record_state_change(task_log::state::kRunning, task_log::state::kRunning, reason);
    }
  }

  // Starts reading the working tree as it is before this turn's first tool runs. The two git
  // children take longer than the turn's start, and the request does not need what they find:
  // they start once the model's answer has begun (no tool has run yet) and are waited for before
  // the first tool runs. A request that fails starts none.
  void start_baseline() {
    if (!baseline_pending_) return;
    baseline_pending_ = false;
    baseline_thread_ = async::JoinThread("git-baseline", [this, cwd = a_.config().working_dir] {
      if (auto top = run_git(cwd, {"rev-parse", "--show-toplevel"})) {
        if (auto status = run_git(cwd, {"status", "--porcelain"})) {
          baseline_ = prompt::hygiene_baseline_of(fs::path(std::string(base::trim_ws(*top))), *status);
        }
      }
    }, async::Launch::kParked);
  }

  // The working tree as it was before this turn's first tool ran.
  void settle_baseline() {
    start_baseline();
    baseline_thread_.join();
  }

  std::vector<std::string> unverified_changes() {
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

  Step answer_end() {
    stop_reason_ = answer_.stop;
    append_record(a_.writer(), session::rec::TurnEnd{base::now(), record_stop(stop_reason_)},
                  "failed to write turn end record");

    if (stop_reason_.kind == StopReason::Kind::kToolUse && !batch_blocked_) {
      tool_step_ = true;
      forward(a_.events(), ev::Done{stop_reason_}, "forward done");
      return Step::kContinue;
    }
    const bool end_turn = stop_reason_.kind == StopReason::Kind::kEndTurn;

    // Stop hooks.
    std::vector<std::string> block_reasons;
    if (a_.hooks_configured()) {
      hooks::hook_event::Stop stop;
      stop.stop_hook_active = stop_hook_active_;
      if (!answer_.text.empty()) stop.last_assistant_message = answer_.text;
      stop.synthetic_origin = synthetic_origin_;
      auto results = a_.run_hooks(stop, "Stop");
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
        auto sr = a_.run_hooks(sub, "SubAgentStop");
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

  Step finish() {
    // The changed-files goal output.
    if (a_.governance && a_.governance->keeps_output_registry() && !files_touched_.empty()) {
      std::vector<std::string> rel;
      for (const auto& f : files_touched_) {
        rel.push_back(fs::path(f).lexically_relative(a_.config().working_dir).generic_string());
      }
      a_.governance->register_goal_output(in_.turn_index, 2, changed_files_text(in_.turn_index, std::move(rel)));
    }
    if (a_.task_log && a_.task_log->active()) {
      a_.task_log->record_state_change(task_log::state::kRunning, task_log::state::kNotifyingUi);
    }
    if (stop_reason_.kind == StopReason::Kind::kEndTurn) {
      if (final_answer_) {
        std::string text;
        if (final_answer_->value.is_object() && final_answer_->value.contains("summary") &&
            final_answer_->value["summary"].is_string()) {
          text = final_answer_->value["summary"].get<std::string>();
        }
        forward(a_.events(), ev::FinalAnswer{text, final_answer_}, "forward final answer (structured)");
      } else {
        std::string text =
            candidate_ && candidate_->second == edit_count_ ? candidate_->first : answer_.text;
        if (!blank(text)) forward(a_.events(), ev::FinalAnswer{text, std::nullopt}, "forward final answer");
      }
    }
    forward(a_.events(), ev::Done{stop_reason_}, "forward done");
    end_task_span();
    if (a_.task_log && a_.task_log->active()) {
      a_.task_log->record_state_change(task_log::state::kNotifyingUi, task_log::state::kFinalizingCheckpoint);
    }
    finalize_turn_checkpoint(a_);
    if (a_.task_log && a_.task_log->active()) {
      a_.task_log->record_state_change(task_log::state::kFinalizingCheckpoint, task_log::state::kFinished);
      a_.task_log->end_task();
    }
    return Step::kFinished;
  }

  // The turn's normal end: the answer on the session and task spans, then the task span's end.
  void end_task_span() {
    if (!answer_.text.empty()) {
      if (a_.stats) otel::otel_record_output_preview(a_.stats->live_span(), answer_.text);
      otel::otel_record_output_preview(otel::task_span_live(a_.task_span), answer_.text);
    }
    const std::uint64_t now = a_.prompt_tokens + a_.output_tokens;
    const std::uint64_t used = now > a_.tokens_at_task_start ? now - a_.tokens_at_task_start : 0;
    // A turn that stopped for any other reason (the output limit, a refused tool step) did not
    // finish its task: it ends as an error, without an ok status.
    const bool end_turn = stop_reason_.kind == StopReason::Kind::kEndTurn;
    otel::task_span_end(a_.task_span,
                        {{"tevra.total_tokens", static_cast<std::int64_t>(std::min<std::uint64_t>(used, INT64_MAX))},
                         {"tevra.finish_reason", std::string(end_turn ? "end_turn" : "error")}},
                        end_turn ? std::optional<otel::Status>(otel::Status::ok()) : std::nullopt);
  }

  void between_passes() {
    rebuild_tool_set();
    if (history_changed_ && a_.settings.auto_compact) ordinary_compaction();
    history_changed_ = false;
  }

  TurnResult cancel_ending() {
    otel::otel_state_change_event(a_.task_span, "cancelling");
    otel::otel_finish_cancelled(a_.task_span);
    if (a_.task_log && a_.task_log->active()) a_.task_log->cancel_by_user();
    append_record(a_.writer(), session::rec::TurnEnd{base::now(), session::StopCancelled{}},
                  "failed to write turn end record");
    finalize_turn_checkpoint(a_);
    forward(a_.events(), ev::Done{StopReason{StopReason::Kind::kCancelled, {}}}, "forward cancelled");
    return StopReason{StopReason::Kind::kCancelled, {}};
  }

  AgentState& a_;
  const TurnInputs& in_;
  async::CancelToken token_;
  std::unique_ptr<TurnCancelBridge> bridge_;
  tools::ToolSet tool_set_;
  std::vector<std::string> candidate_names_;
  std::vector<provider::ToolSpec> tool_specs_;
  std::optional<prompt::HygieneBaseline> baseline_;  // written by baseline_thread_ until it is joined
  bool baseline_pending_ = false;        // the baseline is wanted and not started yet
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
  std::optional<AgentError> error_;
  std::shared_ptr<LlmTurnSpan> llm_span_;     // the latest request's span
  std::vector<otel::SpanPtr> tool_spans_;     // the open tool-call spans, by call index
  bool user_message_reported_ = false;        // the task text went on a request's span

  // The tool phase's facts.
  std::uint32_t edit_count_ = 0;
  std::set<std::string> files_touched_;
  std::optional<StructuredFinalAnswer> final_answer_;
  std::uint32_t final_answer_rejects_ = 0;
  std::optional<std::string> final_answer_failure_;  // the last refusal, once the strikes are used up
  bool final_answer_in_batch_ = false;
  bool batch_blocked_ = false;
  CallHistory recent_calls_;

  // The answer end's state.
  StopReason stop_reason_{StopReason::Kind::kEndTurn, {}};
  bool tool_step_ = false;
  bool stop_hook_active_ = false;
  std::uint32_t nudges_used_ = 0;
  std::uint32_t stall_count_ = 0;
  std::deque<AnswerFingerprint> window_;
  std::optional<std::string> synthetic_origin_;
  std::optional<std::pair<std::string, std::uint32_t>> candidate_;

  async::JoinThread baseline_thread_;  // last: joined before the state it writes goes
};

}  // namespace

TurnResult run_turn(AgentState& agent, const TurnInputs& inputs) {
  Turn turn(agent, inputs);
  return turn.run();
}

}  // namespace tevra::agent::loop
