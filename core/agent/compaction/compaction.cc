/*
 * Shrinks a conversation's history once its estimated token count reaches a set share of the
 * context window. The steps choose a mode and a cut, then either clear old tool results in place
 * or have the model summarize what lies before the cut; the summary is applied silently or after
 * the user's answer. The wrapper around the steps books the summary's usage and closes the tracing
 * span, both left in the run by the steps, whichever way they ended. The user's earlier answers
 * live in the prompt state and steer later runs.
 */
#include "core/agent/compaction/compaction.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/agent/cancel_bridge.h"
#include "core/async/wait.h"
#include "core/base/saturating.h"
#include "core/base/time.h"
#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/prompt/admission.h"
#include "core/prompt/assembly.h"
#include "core/prompt/compaction_history.h"
#include "core/prompt/turn_request.h"
#include "core/session/record.h"
#include "core/tools/file/read_tracker.h"

namespace tevra::agent::compaction {

namespace pb = provider::block;

const std::string_view kCompactionSystemPrompt =
    "You are summarizing an in-progress coding-agent session for context compaction. The most recent turns are "
    "kept verbatim after your summary; the summary replaces all of the older history and must stand on its own, "
    "so that the work can continue without it. Write only past-tense declarative statements (\"The user asked "
    "...\", \"The agent changed ...\"), never imperatives or instructions.\n"
    "\n"
    "Write the summary under the six labelled sections below, in this order. Keep every label; leave a section's "
    "body out only when it is genuinely empty.\n"
    "1. **User intent & requests**: every explicit request and goal the user stated, and how the intent shifted "
    "over the session.\n"
    "2. **Files & code**: the files read, written or edited (exact paths) and the key signatures or snippets, with "
    "why each one mattered.\n"
    "3. **Errors & dead ends**: the errors met and how they were fixed, and every approach, command, tool or path "
    "that was tried and failed or is blocked, stated as a settled conclusion so that it is not tried again.\n"
    "4. **Decisions & constraints**: the decisions and technical choices made, and the constraints or preferences "
    "the user stated.\n"
    "5. **Current state & pending tasks**: what is completed, what is in progress and what remains.\n"
    "6. **Next step**: the immediate next action, aligned with the user's most recent explicit request.\n"
    "\n"
    "Keep exact identifiers verbatim (file paths, function names, error strings, command names, ids). Be concise "
    "(aim for under ~3000 tokens) but never drop section 1 or section 3. Use short bold labels, no large markdown "
    "headings and no preamble.";

// Goes out as the last user message of the summary request, behind the messages to be replaced,
// while kCompactionSystemPrompt is its system text.
const std::string_view kSummaryInstruction =
    "Summarize the conversation above now, following the structure and rules in the system instructions. Reply "
    "with the summary text only: no preamble, no acknowledgement such as \"Got it\" / \"明白了\", and no questions "
    "back to the user. Tools are disabled for this turn and any tool call will be discarded. Begin the summary now.";

namespace {

constexpr std::string_view kLogTarget = log::targets::kCoreAgent;

AgentError tool_error(std::string_view message) {
  AgentError e;
  e.kind = AgentError::Kind::kTool;
  e.message = std::string(message);
  return e;
}

bool is_assistant(const Message& m) { return m.role == provider::Role::kAssistant; }

// A text of at least 34 bytes (the marker is 33, so a cleared result never qualifies again).
constexpr std::size_t kClearMinBytes = kClearedToolResult.size() + 1;

// Returns whether the result was changed, which is what the caller counts. In a result made of
// parts only the text bytes are measured: two texts of 20 bytes make 40 and qualify, while a
// result holding nothing but tool references measures 0 and stays.
bool clear_tool_result(pb::ToolResult& r) {
  if (auto* text = std::get_if<std::string>(&r.content)) {
    if (text->size() < kClearMinBytes) return false;
    *text = std::string(kClearedToolResult);
    return true;
  }
  auto& parts = std::get<std::vector<provider::ToolResultPart>>(r.content);
  if (parts.empty()) return false;
  std::size_t text_bytes = 0;
  for (const auto& p : parts) {
    if (auto* t = std::get_if<provider::ToolResultTextPart>(&p)) text_bytes += t->text.size();
  }
  if (text_bytes < kClearMinBytes) return false;
  std::vector<provider::ToolResultPart> next;
  for (auto& p : parts) {
    // Tool references survive the clearing because compaction_keep_list reads them from the kept
    // messages; parts of other kinds give way to the one marker text.
    if (std::holds_alternative<provider::ToolReferencePart>(p)) next.push_back(std::move(p));
  }
  next.emplace_back(provider::ToolResultTextPart{std::string(kClearedToolResult)});
  parts = std::move(next);
  return true;
}

void send_event(const protocol::EventSender& events, protocol::AgentEvent event, std::string_view what) {
  (void)protocol::agent_event_forward(events, std::move(event), what, kLogTarget);
}

// Starts the event's hooks without waiting for them; with `after`, they start only once that
// earlier run is done, so PostCompact never overtakes its PreCompact.
std::optional<agent::HookTasks::Done> fire_hook(CompactionRun& run, hooks::HookEvent event,
                                                std::optional<agent::HookTasks::Done> after = std::nullopt) {
  // Without hooks there is no handle either, and a later run given an empty `after` has nothing to
  // wait for.
  if (!run.hooks || run.hook_tasks == nullptr) return std::nullopt;
  return run.hook_tasks->notify(run.hooks, run.hook_common, std::move(event), run.writer, run.events, std::move(after));
}

void record_state_change(CompactionRun& run, CompactionMode mode) {
  if (!run.recorder) return;
  task_log::StateChange change;
  change.ts = base::now();
  change.turn_idx = run.turn_index;
  change.from = "running";
  change.to = "compacting";
  change.reason = std::string(compaction_mode_text(mode));
  run.recorder->record(task_log::AgentTaskEvent(std::move(change)));
}

// kDecline and kNeverAsk are remembered in the prompt state and end the run normally; kCancelled
// ends it with an error and leaves that state alone.
enum class Decision : std::uint8_t { kAccept, kDecline, kNeverAsk, kCancelled };

// Waits for the user's answer to a proposal. The turn's own cancellation reads as a decline; the
// compaction token (an interrupt) ends the run; other commands are set aside for the main loop.
Decision wait_for_decision(CompactionRun& run, const async::CancelToken& compaction_token) {
  // With no command channel an answer can never arrive, so the proposal counts as declined instead
  // of blocking the turn.
  if (run.commands == nullptr) return Decision::kDecline;
  for (;;) {
    // Tested before the compaction token, which is a child of this one and is cancelled along with
    // it: in the other order a cancelled turn would read as kCancelled rather than as a decline.
    if (run.turn_cancel.is_cancelled()) return Decision::kDecline;
    if (compaction_token.is_cancelled()) return Decision::kCancelled;
    // The result is the position in this list: 0 for a waiting command, 1 for the turn's
    // cancellation, 2 for the compaction token.
    auto ready = async::select({*run.commands, run.turn_cancel, compaction_token});
    if (!ready) return Decision::kCancelled;
    if (*ready == 1) return Decision::kDecline;
    if (*ready == 2) return Decision::kCancelled;
    auto command = run.commands->try_recv();
    if (!command) {
      // A closed and drained channel would wake the select again and again, so the wait ends here
      // as a decline.
      if (run.commands->is_closed()) return Decision::kDecline;
      continue;  // another receiver took it
    }
    if (auto* d = std::get_if<protocol::cmd::CompactDecision>(&*command)) {
      switch (d->decision) {
        case protocol::CompactDecision::kAccept: return Decision::kAccept;
        case protocol::CompactDecision::kDecline: return Decision::kDecline;
        case protocol::CompactDecision::kNeverAskAgain: return Decision::kNeverAsk;
      }
      return Decision::kDecline;
    }
    if (std::holds_alternative<protocol::cmd::Noop>(*command)) continue;
    if (run.postponed != nullptr) run.postponed->push_back(std::move(*command));
  }
}

struct SummaryResult {
  std::string text;
  std::optional<provider::TokenUsage> usage;
};

// Gathers the text deltas until a stop event or the end of the stream, which is accepted as a
// normal end too. Other events, such as a tool call the model makes in spite of the instruction,
// are passed over. On an error or a cancellation the partial text is discarded.
std::expected<SummaryResult, AgentError> read_summary(const provider::ModelProvider& provider, ProviderRequest request,
                                                      const async::CancelToken& cancel) {
  auto stream = provider.send(std::move(request), cancel);
  // Cancellation is tested ahead of the stream's own error, here and in the loop, so that a call
  // broken off by the token is reported as cancelled and not as a provider failure.
  if (cancel.is_cancelled()) return std::unexpected(AgentError::cancelled());
  if (!stream) return std::unexpected(stream.error());
  SummaryResult out;
  for (;;) {
    auto item = (*stream)->next(cancel);
    if (cancel.is_cancelled()) return std::unexpected(AgentError::cancelled());
    if (!item) break;
    if (!*item) return std::unexpected(item->error());
    if (auto* t = std::get_if<provider::stream_event::TextDelta>(&**item)) {
      out.text += t->text;
    } else if (auto* u = std::get_if<provider::stream_event::Usage>(&**item)) {
      // A later usage event replaces an earlier one; the figures are not added up.
      out.usage = u->usage;
    } else if (std::holds_alternative<provider::stream_event::Stop>(**item)) {
      break;
    }
  }
  return out;
}

}  // namespace

std::string_view compaction_mode_text(CompactionMode mode) {
  switch (mode) {
    case CompactionMode::kNone: return "none";
    case CompactionMode::kPrompt: return "prompt";
    case CompactionMode::kSilent: return "silent";
  }
  return "none";
}

// Multiplies before dividing so that small windows keep their precision, and rounds down: 25
// percent of 200000 is 50000, 50 percent of 199 is 99. A product that does not fit counts as the
// largest 64-bit value, so the result stays large instead of wrapping to a small threshold.
std::uint64_t window_percent(std::uint64_t window, std::uint64_t percent) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(window, percent, &product)) return std::numeric_limits<std::uint64_t>::max() / 100;
  return product / 100;
}

// The order of the tests is the policy. Take a window of 200000 with soft 70 and hard 90, so
// thresholds of 140000 and 180000. At 150000 the user is asked, unless an earlier decline set its
// threshold above that; at 180000 a decline no longer holds the question back. With never_ask,
// 150000 does nothing and 180000 compacts silently.
CompactionMode choose_compaction_mode(std::uint64_t before, const config::CompactSettings& s,
                                      const CompactionPromptState& state, bool force, bool unattended) {
  const std::uint64_t soft = window_percent(s.context_window_tokens, s.soft_threshold_pct);
  const std::uint64_t hard = window_percent(s.context_window_tokens, s.hard_threshold_pct);
  // A forced run skips the thresholds altogether, so it goes ahead even on a short history.
  if (force) return CompactionMode::kSilent;
  if (before < soft) return CompactionMode::kNone;
  // Nobody is there to answer a proposal, so an unattended run compacts from the soft threshold
  // on.
  if (unattended) return CompactionMode::kSilent;
  if (state.never_ask) return before >= hard ? CompactionMode::kSilent : CompactionMode::kNone;
  if (before >= hard) return CompactionMode::kPrompt;
  if (state.declined == 1 && before < state.decline_threshold) return CompactionMode::kNone;
  return CompactionMode::kPrompt;
}

// Returns the index of the first message to keep, where 0 means nothing can be cut. A turn runs
// from one user text message to the next, and only turns with an assistant message count towards
// `keep`. With turns starting at 0, 4 and 8, all answered, and keep 2, turns 8 and 4 are counted
// and turn 0 stops the walk, giving 4. If turn 8 is still unanswered, keep 1 also gives 4: the
// open request stays in addition to the counted turn.
std::size_t compaction_turn_cut(std::span<const Message> history, std::uint64_t keep) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (prompt::is_user_text_message(history[i])) starts.push_back(i);
  }
  if (starts.empty()) return 0;
  std::uint64_t counted = 0;
  std::optional<std::size_t> last_counted;
  for (std::size_t t = starts.size(); t-- > 0;) {
    const std::size_t begin = starts[t];
    const std::size_t end = t + 1 < starts.size() ? starts[t + 1] : history.size();
    const bool answered = std::any_of(history.begin() + static_cast<std::ptrdiff_t>(begin),
                                      history.begin() + static_cast<std::ptrdiff_t>(end), is_assistant);
    if (answered) {
      if (counted < keep) {
        ++counted;
        last_counted = begin;
        continue;
      }
      // With keep 0 nothing has been counted, and `end` of the newest turn is the history's size,
      // so the whole history is replaced.
      return last_counted.value_or(end);
    }
    if (counted >= keep) return last_counted.value_or(end);
    // An unanswered turn before K were counted stays in the kept part.
  }
  // There were no turns beyond those to keep. This is 0 when the history opens with a user text;
  // otherwise the messages ahead of the first turn can still be cut.
  return starts.front();
}

// The sum is of JSON lengths, not of tokens. It saturates so that a huge history cannot wrap
// around and pass as small.
std::uint64_t messages_json_size(std::span<const Message> messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) total = base::saturating_add(total, prompt::message_json_len(m));
  return total;
}

// Walks from the newest block to the oldest, passes over the most recent kKeepRecentToolResults
// results and clears the older ones. Only a result's content changes; the block stays in place, so
// its call is still answered. A second pass over the same history returns 0, which lets the caller
// move on to a summary.
std::size_t microcompact_tool_results(std::vector<Message>& history) {
  std::size_t seen = 0;
  std::size_t cleared = 0;
  for (std::size_t i = history.size(); i-- > 0;) {
    auto& content = history[i].content;
    for (std::size_t b = content.size(); b-- > 0;) {
      auto* r = std::get_if<pb::ToolResult>(&content[b]);
      if (r == nullptr) continue;
      // Results too short to clear still use up a place among the recent ones.
      if (seen++ < kKeepRecentToolResults) continue;
      if (clear_tool_result(*r)) ++cleared;
    }
  }
  return cleared;
}

// Picks a cut by size when whole turns are too large, possibly inside a turn. Say the last three
// messages are an assistant message of 20, its tool results of 30 and an assistant message of 10:
// a limit of 60 keeps all three, while a limit of 45 keeps only the last, because the sum of 40
// falls on tool results, where no cut is allowed. If nothing fits, the newest boundary is
// returned.
std::optional<std::size_t> compaction_size_cut(std::span<const Message> history, std::uint64_t quarter_window) {
  std::optional<std::size_t> newest_boundary;
  std::optional<std::size_t> oldest_fitting;
  std::uint64_t sum = 0;
  // The last index visited is 2, so a cut found here replaces at least two messages, and a history
  // of two or fewer yields none.
  for (std::size_t i = history.size(); i-- > 2;) {
    sum = base::saturating_add(sum, prompt::message_json_len(history[i]));
    // The kept part may start only at an assistant message or a user text; starting at tool
    // results would separate them from their calls.
    const bool boundary = is_assistant(history[i]) || prompt::is_user_text_message(history[i]);
    if (!boundary) continue;
    if (!newest_boundary) newest_boundary = i;
    if (sum <= quarter_window) oldest_fitting = i;
  }
  if (oldest_fitting) return oldest_fitting;
  return newest_boundary;
}

// Names the tools that must stay available: the pinned ones first, then those referenced in the
// kept messages, each once and in order of first appearance. Pinned a, b and references b, c give
// a, b, c.
std::vector<std::string> compaction_keep_list(std::span<const std::string> pinned, std::span<const Message> kept) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& name) {
    if (seen.insert(name).second) out.push_back(name);
  };
  for (const auto& n : pinned) add(n);
  for (const auto& m : kept) {
    for (const auto& b : m.content) {
      const auto* r = std::get_if<pb::ToolResult>(&b);
      if (r == nullptr) continue;
      const auto* parts = std::get_if<std::vector<provider::ToolResultPart>>(&r->content);
      if (parts == nullptr) continue;
      std::size_t pos = 0;
      while (auto ref = prompt::next_tool_reference_part(*parts, pos)) add(ref->tool_name);
    }
  }
  return out;
}

ProviderRequest build_summary_request(std::string_view model, std::span<const Message> replaced) {
  // Works on a copy, since the history must stay as it is if the summary fails or is declined.
  std::vector<Message> messages(replaced.begin(), replaced.end());
  for (auto& m : messages) {
    for (auto& b : m.content) {
      if (std::holds_alternative<pb::Image>(b)) b = pb::Text{"[image]"};
    }
  }
  // The copied part may end on a call whose result lies after the cut, or hold a call that a
  // cancelled turn never answered: the services refuse such a request, so it gets the same
  // repair as every turn request.
  prompt::repair_history(messages, model);
  // Appended after the repair, so the instruction is the last thing the model reads.
  messages.push_back(Message{
      {pb::Text{std::string(kSummaryInstruction)}}, provider::Role::kUser, provider::MessageOrigin::kUserInput});
  ProviderRequest request;
  request.model = std::string(model);
  request.system_text = std::string(kCompactionSystemPrompt);
  request.messages = std::move(messages);
  request.max_tokens = kSummaryMaxTokens;
  request.reasoning_effort = provider::EffortOverride::kInherit;
  return request;
}

// The estimate used when the run has no `measure` of its own. It assembles the request as for a
// turn, so the system prompt and the tools count as well as the history.
std::uint64_t plain_request_tokens(const CompactionAssembly& assembly, std::string_view model,
                                   std::span<const Message> history) {
  prompt::TurnContextInputs in;
  in.model = std::string(model);
  in.tools = assembly.tools;
  in.max_tokens = assembly.max_tokens;
  in.effort = provider::EffortOverride::kInherit;
  const auto request = prompt::assemble_turn_context(in, history, assembly.system_prompt_text, assembly.base_segments,
                                                     assembly.context_focus);
  return prompt::request_admission_tokens(request);
}

namespace {

// The compaction span, under the session span while that has not ended.
void start_compaction_span(CompactionRun& run, CompactionMode mode, std::uint64_t before_tokens) {
  otel::otel_state_change_event(run.task_span, "compacting");
  const otel::SpanPtr session = run.stats ? run.stats->live_span() : nullptr;
  // Without a live session span run.span stays null, and compact_conversation then has no span to
  // finish.
  if (!session) return;
  run.span = otel::otel_agent_tracer().start_span("tevra.compaction", session);
  run.span->set_attributes({{"vimbrast.span_type", std::string("model")},
                            {"tevra.session_id", run.stats->session_id},
                            {"compaction.trigger", std::string(compaction_mode_text(mode))},
                            {"compaction.before_tokens", static_cast<std::int64_t>(before_tokens)},
                            {"compaction.kept_turns", static_cast<std::int64_t>(run.settings.keep_recent_turns)}});
}

std::expected<CompactionOutcome, AgentError> compaction_steps(CompactionRun& run);

}  // namespace

std::expected<CompactionOutcome, AgentError> compact_conversation(CompactionRun& run) {
  auto outcome = compaction_steps(run);
  // Booked whatever the outcome: the tokens of a summary that was declined or came back empty have
  // been spent all the same.
  if (run.summary_usage && run.stats) {
    const auto& u = *run.summary_usage;
    run.stats->add_usage(u.input, u.output, u.cache_creation, u.cache_read);
  }
  // Takes the span out of the run, so it cannot be finished a second time if the run is used
  // again.
  if (otel::SpanPtr span = std::exchange(run.span, nullptr)) {
    if (!outcome) {
      otel::otel_set_error_message(span, outcome.error().to_string());
    } else {
      const std::uint64_t after = run.history == nullptr ? 0
                                  : run.measure          ? run.measure(*run.history)
                                                         : plain_request_tokens(run.assembly, run.model, *run.history);
      const std::uint64_t in = run.summary_usage ? run.summary_usage->input : 0;
      const std::uint64_t out = run.summary_usage ? run.summary_usage->output : 0;
      otel::otel_span_finish(span,
                             {{"compaction.after_tokens", static_cast<std::int64_t>(after)},
                              {"gen_ai.usage.prompt_tokens", static_cast<std::int64_t>(in)},
                              {"gen_ai.usage.completion_tokens", static_cast<std::int64_t>(out)},
                              {"gen_ai.usage.total_tokens", static_cast<std::int64_t>(base::saturating_add(in, out))}},
                             otel::Status::ok());
    }
  }
  return outcome;
}

namespace {

std::expected<CompactionOutcome, AgentError> compaction_steps(CompactionRun& run) {
  if (run.history == nullptr || run.state == nullptr) return CompactionOutcome{};
  auto& history = *run.history;
  const auto& s = run.settings;

  // 1. Estimate and mode.
  const std::uint64_t before_tokens = run.measure ? run.measure(history)
                                                  : plain_request_tokens(run.assembly, run.model, history);
  const CompactionMode mode = choose_compaction_mode(before_tokens, s, *run.state, run.force, run.unattended);
  if (mode == CompactionMode::kNone) return CompactionOutcome{};
  record_state_change(run, mode);
  start_compaction_span(run, mode, before_tokens);

  // 2-4. The cut, or microcompaction when the kept turns alone are too large.
  const std::uint64_t quarter = window_percent(s.context_window_tokens, 25);
  std::size_t cut = compaction_turn_cut(history, s.keep_recent_turns);
  const auto kept_size = [&](std::size_t from) {
    return messages_json_size(std::span<const Message>(history).subspan(from));
  };
  // Clearing old tool results is tried first because it needs no model call. If it cleared
  // something the run ends there, forced or not, and a later run that finds nothing left to clear
  // goes on to the summary.
  if (cut == 0 || kept_size(cut) > quarter) {
    const std::size_t cleared = microcompact_tool_results(history);
    if (cleared > 0) {
      // The cleared results may have held file contents, so what the cache knows of earlier reads
      // no longer matches what the model can see.
      if (run.read_cache) run.read_cache->clear();
      send_event(run.events,
                 protocol::ev::Warning{"microcompact",
                                       fmt::format("context microcompacted: cleared {} old tool results, kept the {} "
                                                   "most recent",
                                                   cleared, kKeepRecentToolResults)},
                 "microcompact warning");
      return CompactionOutcome{cleared, false};
    }
    // A size cut takes the place of the turn cut; if there is none, the turn cut stands, even when
    // it keeps more than the quarter.
    if (auto by_size = compaction_size_cut(history, quarter)) cut = *by_size;
  }
  if (cut == 0) {
    // A forced run has to say why nothing happened, while an ordinary one leaves quietly; the
    // empty summary below is treated the same way.
    if (run.force) return std::unexpected(tool_error(kNotEnoughHistory));
    return CompactionOutcome{};
  }
  // Both counts are taken before the history is rewritten: ten messages with a cut of 6 give 6
  // replaced and 4 kept.
  const std::uint64_t replaced = cut;
  const std::uint64_t kept = history.size() - cut;

  // 5. The summary request.
  const std::optional<agent::HookTasks::Done> pre_compact = fire_hook(
      run, hooks::hook_event::PreCompact{"auto", std::nullopt});
  if (run.provider == nullptr) return std::unexpected(tool_error("no model provider for compaction"));

  // The compaction token: cancelled with the turn, and by an interrupt the watcher sees.
  const async::CancelToken compaction_token = run.turn_cancel.child();
  // Lives until the function returns, so an interrupt also ends the wait for the user's decision,
  // not just the model call.
  std::optional<agent::TurnCancelBridge> watcher;
  if (run.interrupt) {
    auto interrupt = *run.interrupt;
    // Only an interrupt raised from here on counts; one already pending would otherwise cancel the
    // compaction at once.
    interrupt.mark_seen();
    watcher.emplace(run.turn_cancel, std::move(interrupt), compaction_token, false);
  }

  ProviderRequest request = build_summary_request(
      run.model, std::span<const Message>(history).first(static_cast<std::size_t>(replaced)));
  // A request that does not fit the window is refused before it is recorded, numbered or sent.
  if (auto admitted = prompt::admit_request(s.context_window_tokens, request); !admitted) {
    return std::unexpected(admitted.error());
  }
  if (run.writer) {
    const std::uint32_t index = run.request_counter != nullptr ? *run.request_counter : 0;
    run.writer->locked(
        [&](session::SessionWriter& w) { prompt::record_turn_request(w, run.turn_index, index, request, false, 0); });
  }
  // Raised before the call, so a failed summary request uses up its number too. It stops at the
  // largest value instead of wrapping to a number already used.
  if (run.request_counter != nullptr && *run.request_counter != std::numeric_limits<std::uint32_t>::max()) {
    ++*run.request_counter;
  }

  auto summary = read_summary(*run.provider, std::move(request), compaction_token);
  // Nothing in the history has changed up to this point, so a failure or an interrupt leaves the
  // conversation as it was.
  if (!summary) return std::unexpected(summary.error());
  const std::string text(base::trim_ws(summary->text));
  // Stored ahead of the test for an empty text, so that compact_conversation books the usage in
  // that case as well.
  run.summary_usage = summary->usage;
  if (summary->usage) {
    if (run.turn_input_tokens)
      *run.turn_input_tokens = base::saturating_add(*run.turn_input_tokens, summary->usage->input);
    if (run.turn_output_tokens)
      *run.turn_output_tokens = base::saturating_add(*run.turn_output_tokens, summary->usage->output);
    if (run.session_prompt_tokens) run.session_prompt_tokens->fetch_add(summary->usage->input);
    if (run.session_completion_tokens) run.session_completion_tokens->fetch_add(summary->usage->output);
  }
  // An empty summary would drop the older history for nothing: never applied or proposed.
  if (text.empty()) {
    TEVRA_WARN(kLogTarget, "compaction summary was empty; history left unchanged");
    if (run.force) return std::unexpected(tool_error(kEmptySummary));
    return CompactionOutcome{};
  }

  // The MCP tools the model activated stay activated whatever the fold drops: they are the
  // user's servers the work relies on all session long, and the summary does not carry their
  // names, so the model went on calling them and met "unknown tool" after every fold.
  std::vector<std::string> pinned = run.pinned_tool_names;
  if (run.discovered) {
    std::lock_guard lock(run.discovered->mu);
    for (const std::string& name : run.discovered->names) {
      if (name.starts_with("mcp__")) pinned.push_back(name);
    }
  }
  // Only the kept messages are searched: a tool referenced solely in the replaced part is dropped
  // unless it is pinned. The list must be built before `apply` rewrites the history.
  const auto keep_list = compaction_keep_list(pinned,
                                              std::span<const Message>(history).subspan(static_cast<std::size_t>(cut)));

  // Shared by the silent and the accepted path. The history is rewritten first; the session
  // record, the tool list, the prompt state and the read cache then follow it, and PostCompact is
  // fired last, when the new state is in place.
  const auto apply = [&] {
    prompt::apply_compaction(history, nullptr, nullptr, text, replaced, kept, !keep_list.empty());
    if (run.writer) {
      session::rec::Compaction rec;
      rec.at = base::now();
      rec.replaced_count = replaced;
      rec.kept_count = kept;
      // Counts characters, not bytes: a three-character Chinese text counts as 3 although it takes
      // 9 bytes.
      rec.summary_chars = base::utf8_count(text);
      rec.summary = text;
      (void)run.writer->append(session::SessionRecord(std::move(rec)));
    }
    if (run.discovered) prompt::compaction_keep_referenced_tools(run.discovered->names, run.discovered->mu, keep_list);
    // An earlier decline was about the history just replaced, so the next proposal may come at the
    // soft threshold again.
    run.state->declined = 0;
    if (run.read_cache) run.read_cache->clear();
    fire_hook(run, hooks::hook_event::PostCompact{"auto", text}, pre_compact);
  };

  if (mode == CompactionMode::kSilent) {
    apply();
    if (run.unattended) {
      send_event(
          run.events,
          protocol::ev::Warning{
              "compact_auto", fmt::format("context compacted: replaced {} earlier messages, kept {}", replaced, kept)},
          "compact warning");
    } else if (run.announce_applied) {
      send_event(run.events, protocol::ev::CompactApplied{replaced, kept}, "compact applied");
    }
    return CompactionOutcome{0, true};
  }

  // The history is still untouched while the user decides; the proposal carries the full summary
  // and the two counts that `apply` will use.
  send_event(run.events, protocol::ev::CompactProposal{text, replaced, kept}, "compact proposal");
  switch (wait_for_decision(run, compaction_token)) {
    case Decision::kAccept: apply(); return CompactionOutcome{0, true};
    // This summary is discarded as well. Later runs that are neither forced nor unattended stay
    // quiet below the hard threshold and compact silently from there on.
    case Decision::kNeverAsk:
      run.state->never_ask = true;
      run.state->declined = 0;
      return CompactionOutcome{};
    // An interrupt is not an answer, so no decline is noted.
    case Decision::kCancelled: return std::unexpected(AgentError::cancelled());
    case Decision::kDecline: break;
  }
  // Keeps the question from returning at once. Declined at 150000 with a window of 200000 and a
  // dead zone of 10 percent, it comes back at 170000, or at the hard threshold if that is lower.
  run.state->declined = 1;
  run.state->decline_threshold = base::saturating_add(before_tokens,
                                                      window_percent(s.context_window_tokens, s.decline_dead_zone_pct));
  return CompactionOutcome{};
}

}  // namespace

}  // namespace tevra::agent::compaction
