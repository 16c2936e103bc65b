/*
 * Runs the configured hooks for an agent event and tells the session log and the front ends how
 * each one ended. The adapter's run() gets the results from the hooks code, passes them through
 * report_hook_outcomes and then hands the same results to its caller, so reporting changes no
 * decision. For each result the record is written first, then the HookResult event is sent, then
 * the warnings that apply. The remaining functions read allowing outcomes, for the report itself
 * and for the permission decision.
 */
#include "core/agent/tool_hooks.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/base/time.h"
#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/log/targets.h"

namespace tevra::agent {
namespace {

class HookRunnerAdapter final : public ToolHookRunner {
 public:
  HookRunnerAdapter(std::shared_ptr<const hooks::HookRunner> runner, hooks::HookInvocation common,
                    std::shared_ptr<session::SharedSessionWriter> writer, EventSender events)
      : runner_(std::move(runner)),
        common_(std::move(common)),
        writer_(std::move(writer)),
        events_(std::move(events)) {}

  // The results are reported before they are returned, so by the time the caller acts on them
  // their records and events have been handed on. An event without a tool gives a null name, which
  // is reported as an empty string.
  std::vector<hooks::HookRunResult> run(const hooks::HookEvent& event, const async::CancelToken& cancel) override {
    auto results = hooks::hooks_run_event(runner_, common_, event, cancel);
    const std::string* tool = hooks::hook_event_tool_name(event);
    report_hook_outcomes(hooks::hook_event_name(event), tool != nullptr ? *tool : std::string(), results, writer_.get(),
                         events_);
    return results;
  }

 private:
  std::shared_ptr<const hooks::HookRunner> runner_;
  hooks::HookInvocation common_;
  std::shared_ptr<session::SharedSessionWriter> writer_;
  EventSender events_;
};

// The events whose hooks may stop what they are about (by exiting 2 or answering so).
constexpr std::array<std::string_view, 6> kBlockingEvents{"PreToolUse", "UserPromptSubmit", "UserPromptExpansion",
                                                          "Stop",       "SubagentStop",     "PostToolBatch"};

// A command hook bash could not start (126: found but not runnable; 127: not found) gives an error,
// which blocks nothing: where the hook is there to stop something, the user is told it never ran.
void report_unstarted(std::string_view event_name, const hooks::HookRunResult& r, const EventSender& events) {
  const auto* e = std::get_if<hooks::outcome::Error>(&r.outcome);
  // All three conditions must hold for a warning: exit 127 on PreToolUse gives one, while exit 1
  // on PreToolUse, or exit 127 on an event outside the list, returns here. The HookResult event
  // has already gone out in either case.
  if (e == nullptr || (e->code != 126 && e->code != 127) ||
      std::find(kBlockingEvents.begin(), kBlockingEvents.end(), event_name) == kBlockingEvents.end()) {
    return;
  }
  std::string text = "the " + std::string(event_name) + " hook `" + r.handler_command + "` could not start (exit " +
                     std::to_string(e->code);
  // The message goes inside the parenthesis opened above and closed below, as in "(exit 127: no
  // such file)"; a blank one leaves just "(exit 127)".
  if (!base::trim_ws(e->message).empty()) text += ": " + std::string(base::trim_ws(e->message));
  text += "), so it stopped nothing and what it guards went on";
  TEVRA_WARN(log::targets::kCoreAgent, "hook could not start", log::str("event", std::string(event_name)),
             log::str("command", r.handler_command), log::field("exit_code", e->code));
  agent_event_forward(events, AgentEvent{ev::Warning{std::string(kHookNotStarted), std::move(text)}},
                      "hook not started", log::targets::kCoreAgent);
}

}  // namespace

// The pointer leads into `r`, so it is good only while that result lives and is not reassigned.
// The same holds for hook_specific_output, which builds on this.
const hooks::HookOutput* hook_allow_output(const hooks::HookRunResult& r) {
  const auto* allow = std::get_if<hooks::outcome::Allow>(&r.outcome);
  return allow != nullptr ? &allow->output : nullptr;
}

const hooks::HookSpecificOutput* hook_specific_output(const hooks::HookRunResult& r) {
  const hooks::HookOutput* out = hook_allow_output(r);
  // Null has two meanings here: the outcome was not an allow, or it was one without a
  // hook-specific part.
  if (out == nullptr || !out->hook_specific_output) return nullptr;
  return &*out->hook_specific_output;
}

std::unique_ptr<ToolHookRunner> make_tool_hook_runner(std::shared_ptr<const hooks::HookRunner> runner,
                                                      hooks::HookInvocation common,
                                                      std::shared_ptr<session::SharedSessionWriter> writer,
                                                      EventSender events) {
  return std::make_unique<HookRunnerAdapter>(std::move(runner), std::move(common), std::move(writer),
                                             std::move(events));
}

void report_hook_outcomes(std::string_view event_name, std::string_view tool_name,
                          const std::vector<hooks::HookRunResult>& results, session::SharedSessionWriter* writer,
                          const EventSender& events) {
  for (const auto& r : results) {
    // True for a Block alone; a timeout or an error is recorded as not blocking.
    const bool blocked = std::holds_alternative<hooks::outcome::Block>(r.outcome);
    // Without a writer only the record is skipped; the events and warnings below still go out. A
    // failed append is logged and the loop goes on, so one bad write does not hide the later
    // results.
    if (writer != nullptr) {
      session::rec::HookExecution rec{base::now(),
                                      std::string(event_name),
                                      std::string(tool_name),
                                      r.handler_command,
                                      hooks::hook_outcome_exit_code(r.outcome),
                                      blocked,
                                      r.elapsed_ms};
      if (auto w = writer->append(session::SessionRecord{std::move(rec)}); !w) {
        TEVRA_WARN(log::targets::kCoreAgent, "failed to write hook execution record",
                   log::field("e", w.error().to_string()));
      }
    }
    // Stays empty for an allowing outcome; a block gives its reason, an error its message, and a
    // timeout the text set below.
    std::optional<std::string> reason;
    if (const auto* b = std::get_if<hooks::outcome::Block>(&r.outcome)) reason = b->reason;
    if (const auto* e = std::get_if<hooks::outcome::Error>(&r.outcome)) reason = e->message;
    // A hook stopped at its time limit decided nothing; the front ends say which and how to give
    // it longer.
    std::optional<std::string> stopped;
    if (std::holds_alternative<hooks::outcome::Timeout>(r.outcome)) {
      // Whole seconds are shown as seconds, anything else in milliseconds so nothing is rounded
      // away: 5000 gives "5s", 1500 gives "1500ms".
      const std::string limit = r.limit_ms % 1000 == 0 ? fmt::format("{}s", r.limit_ms / 1000)
                                                       : fmt::format("{}ms", r.limit_ms);
      reason = "stopped at its time limit of " + limit;
      stopped = fmt::format(
          "the {} hook `{}` was stopped at its time limit of {} and decided nothing (give it longer with `timeout`, "
          "in seconds, or `timeout_ms`, which wins, on the hook in its settings file)",
          event_name, r.handler_command, limit);
    }
    agent_event_forward(
        events,
        AgentEvent{ev::HookResult{std::string(event_name), std::string(tool_name), r.handler_command,
                                  std::string(hooks::hook_outcome_word(r.outcome)), reason, r.elapsed_ms}},
        "hook result", log::targets::kCoreAgent);
    if (stopped) {
      agent_event_forward(events, AgentEvent{ev::Warning{std::string(ev::kHookTimeout), std::move(*stopped)}},
                          "hook timeout", log::targets::kCoreAgent);
    }
    report_unstarted(event_name, r, events);
    // Trimming only decides whether there is anything to show; the message is sent as the hook
    // wrote it, with its outer whitespace.
    if (const hooks::HookOutput* out = hook_allow_output(r);
        out != nullptr && out->system_message && !base::trim_ws(*out->system_message).empty()) {
      agent_event_forward(events, AgentEvent{ev::Warning{"hook_message", *out->system_message}}, "hook message",
                          log::targets::kCoreAgent);
    }
  }
}

// One "ask" outweighs any number of "allow", whatever their order: allow then ask gives "ask".
// That is why "allow" is only remembered while "ask" returns at once. Results without a decision,
// or with any other word, are passed over, and if nothing is left the answer is nullopt, which is
// not the same as "allow".
std::optional<std::string> pretool_permission_decision(const std::vector<hooks::HookRunResult>& results) {
  bool allow = false;
  for (const auto& r : results) {
    const auto* s = hook_specific_output(r);
    if (s == nullptr || !s->permission_decision) continue;
    if (*s->permission_decision == "ask") return "ask";
    if (*s->permission_decision == "allow") allow = true;
  }
  if (allow) return "allow";
  return std::nullopt;
}

}  // namespace tevra::agent
