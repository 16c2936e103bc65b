#include "core/agent/background/bg_monitor.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/log/targets.h"

namespace tevra::agent::background {

namespace {

constexpr std::string_view kTarget = log::targets::kCoreBgMonitor;
namespace ev = protocol::ev;
using tevra::background::BgOutcome;

std::string_view outcome_status(const BgOutcome& o) {
  if (std::holds_alternative<tevra::background::BgCompleted>(o)) return "completed";
  if (std::holds_alternative<tevra::background::BgCancelled>(o)) return "cancelled";
  return "failed";
}

tevra::background::BgStatus outcome_bg_status(const BgOutcome& o) {
  if (std::holds_alternative<tevra::background::BgCompleted>(o)) return tevra::background::BgStatus::kCompleted;
  if (std::holds_alternative<tevra::background::BgCancelled>(o)) return tevra::background::BgStatus::kCancelled;
  return tevra::background::BgStatus::kFailed;
}

// The result a notice and SubagentDone carry for an outcome.
std::optional<std::string> outcome_result(const BgOutcome& o, const std::string& summary) {
  if (std::holds_alternative<tevra::background::BgCompleted>(o)) {
    if (summary.empty()) return std::nullopt;
    return summary;
  }
  if (const auto* f = std::get_if<tevra::background::BgFailed>(&o)) return f->error;
  return std::nullopt;
}

void emit(const protocol::EventSender& events, protocol::AgentEvent event) {
  (void)protocol::agent_event_send(events, std::move(event));  // a front end that went away drops it
}

// Answers a request nobody in the background can answer by closing its reply channel.
template <class E>
void close_responder(E& e) {
  if constexpr (requires { e.responder; }) {
    auto dropped = std::move(e.responder);
    (void)dropped;
  }
}

}  // namespace

std::string monitor_summary(std::string_view output, bool completed) {
  const std::string_view text = base::trim_ws(output);
  if (text.empty() && completed) return "(Subagent completed but returned no output.)";
  const std::u32string chars = base::utf8_to_scalars(text);
  if (chars.size() <= 200) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < 200; ++i) base::utf8_append(out, chars[i]);
  out += "\u2026";
  return out;
}

std::string monitor_tail(std::string_view output) {
  const std::string_view text = base::trim_ws(output);
  const std::u32string chars = base::utf8_to_scalars(text);
  if (chars.size() <= 400) return std::string(text);
  std::string out;
  for (std::size_t i = chars.size() - 400; i < chars.size(); ++i) base::utf8_append(out, chars[i]);
  return out;
}

std::string stall_error_text(std::int64_t secs) {
  return "supervised worker stalled \u2014 no events for " + std::to_string(secs) + "s";
}

std::expected<void, std::string> start_watcher_thread(std::shared_ptr<BackgroundHub> hub, std::string name,
                                                      std::function<void()> body) {
  hub->live_watchers.fetch_add(1);
  std::thread thread;
  try {
    thread = std::thread([hub, name, body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      try {
        body();
      } catch (const std::exception& e) {
        TEVRA_WARN(kTarget, "background watcher failed", log::str("thread", name), log::str("e", e.what()));
      } catch (...) {
        TEVRA_WARN(kTarget, "background watcher failed", log::str("thread", name), log::str("e", "unknown exception"));
      }
      body = nullptr;  // release what the body holds before the count says it is gone
      hub->live_watchers.fetch_sub(1);
    });
  } catch (const std::system_error& e) {
    hub->live_watchers.fetch_sub(1);
    TEVRA_WARN(kTarget, "background watcher could not start", log::str("thread", name), log::str("e", e.what()));
    return std::unexpected(std::string("no thread could be started to watch it: ") + e.what());
  }
  // Detached: a watcher ends on its own once its agent's work ends, and no owner outlives the
  // agents it would have to wait for (the main agent may end first).
  thread.detach();
  return {};
}

namespace {

// Emits SubagentStart; returns the label it named the task with.
std::string announce(const MonitorInputs& in) {
  const std::string& task_id = in.task_id;
  std::optional<tevra::background::BgMeta> start_meta;
  if (auto m = tevra::background::bg_meta_load(task_id); m && *m) start_meta = std::move(**m);
  std::string kind = "bg";
  if (start_meta && start_meta->source) {
    if (*start_meta->source == tevra::background::BgSource::kDispatchSupervised) kind = "supervised";
    if (*start_meta->source == tevra::background::BgSource::kDispatchAgent) kind = "named";
  }
  std::string label = start_meta && start_meta->label ? *start_meta->label : task_id;
  emit(in.events, ev::SubagentStart{task_id, label, kind});
  return label;
}

void watch_and_finalise(MonitorInputs in, const std::string& label) {
  BackgroundHub& hub = *in.hub;
  const std::string& task_id = in.task_id;
  std::string output;
  BgOutcome outcome = tevra::background::BgFailed{"monitor exited without terminal event"};
  const auto window = hub.stall_window;

  for (;;) {
    auto next = in.handle.events.recv(hub.clock->after(window));
    if (!next) {
      if (next.error() != async::AsyncError::kTimedOut) break;  // the agent is gone
      bool exempt = false;
      {
        std::lock_guard lock(hub.mailbox_mu);
        auto it = hub.sibling_states.find(task_id);
        exempt = it != hub.sibling_states.end() && !it->second.asks_in_flight.empty();
      }
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(window).count();
      if (exempt) {
        TEVRA_DEBUG(kTarget,
                    "watchdog idle window elapsed but worker holds an open ask_parent question; exempting from stall "
                    "(awaiting reply, not wedged)",
                    log::str("task_id", task_id), log::str("stall_secs", std::to_string(secs)));
        continue;
      }
      TEVRA_WARN(kTarget, "supervised worker watchdog tripped; finalizing as Failed", log::str("task_id", task_id),
                 log::str("stall_secs", std::to_string(secs)));
      outcome = tevra::background::BgFailed{stall_error_text(secs)};
      in.handle.cancel.cancel();
      break;
    }
    bool end = false;
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, ev::TokenDelta>) {
            output += e.text;
          } else if constexpr (std::is_same_v<E, ev::ToolCallStart>) {
            emit(in.events, ev::SubagentToolStart{task_id, e.call});
          } else if constexpr (std::is_same_v<E, ev::ToolCallResult>) {
            emit(in.events, ev::SubagentToolResult{task_id, e.result});
          } else if constexpr (std::is_same_v<E, ev::FileDiff> || std::is_same_v<E, ev::UserQuestionAsk>) {
            emit(in.events, std::move(e));
          } else if constexpr (std::is_same_v<E, ev::PermissionAsk>) {
            // The user decides, as for the main agent: the question goes to the main agent's
            // front end naming this agent, and its answer goes straight back to the agent. A
            // front end that has gone drops the event, and with it the reply slot, which the
            // agent takes for a refusal.
            TEVRA_DEBUG(kTarget, "bg_monitor forwarding sibling permission ask to the front end",
                        log::str("task_id", task_id), log::str("tool", e.request.tool_name),
                        log::str("request_id", e.request.request_id));
            e.request.agent = protocol::RequestingAgent{task_id, label};
            emit(in.events, std::move(e));
          } else if constexpr (std::is_same_v<E, ev::Done>) {
            using K = protocol::StopReason::Kind;
            if (e.reason.kind == K::kToolUse) return;
            outcome = e.reason.kind == K::kCancelled ? BgOutcome{tevra::background::BgCancelled{}}
                                                     : BgOutcome{tevra::background::BgCompleted{}};
            end = true;
          } else if constexpr (std::is_same_v<E, ev::Error>) {
            outcome = tevra::background::BgFailed{e.message};
            end = true;
          } else {
            close_responder(e);
          }
        },
        *next);
    if (end) break;
  }

  // Finalisation. A worker that handed in a summary with bg_done reports that, not whatever text
  // it streamed last.
  std::optional<std::string> handed_in;
  {
    std::lock_guard lock(hub.mailbox_mu);
    if (auto it = hub.done_summaries.find(task_id); it != hub.done_summaries.end()) {
      handed_in = std::move(it->second);
      hub.done_summaries.erase(it);
    }
  }
  const std::string_view result_text = handed_in && !base::trim_ws(*handed_in).empty() ? *handed_in : output;
  const bool completed = std::holds_alternative<tevra::background::BgCompleted>(outcome);
  const std::string summary = monitor_summary(result_text, completed);
  const std::string tail = monitor_tail(result_text);
  const base::Instant now = base::now();
  BgOutcome final_outcome = outcome;
  {
    std::lock_guard lock(hub.mailbox_mu);
    [&] {
      auto loaded = tevra::background::bg_meta_load(task_id);
      if (!loaded || !*loaded) return;
      tevra::background::BgMeta meta = std::move(**loaded);
      BgOutcome decided = outcome;
      auto st = hub.sibling_states.find(task_id);
      if ((st != hub.sibling_states.end() && st->second.cancel_requested) ||
          meta.status == tevra::background::BgStatus::kCancelled) {
        decided = tevra::background::BgCancelled{};
      }
      meta.status = outcome_bg_status(decided);
      meta.completed_at = tevra::background::UtcTime{now};
      meta.outcome = decided;
      meta.result_summary = summary;
      if (!tevra::background::bg_meta_write(task_id, meta)) return;
      session::rec::BackgroundCompleted record{task_id, session_outcome(decided), summary, now};
      if (!in.session || !in.session->append(session::SessionRecord{std::move(record)})) return;
      SiblingState& s = hub.sibling_states[task_id];
      const std::string name = meta.label ? *meta.label : task_id;
      const std::string_view word = std::holds_alternative<tevra::background::BgCompleted>(decided) ? " completed"
                                    : std::holds_alternative<tevra::background::BgFailed>(decided)  ? " failed"
                                                                                                    : " was stopped";
      s.terminal = TerminalNotice{"Background task \"" + name + "\"" + std::string(word),
                                  outcome_result(decided, summary), std::string(outcome_status(decided)), false};
      final_outcome = decided;
    }();
    hub.sibling_states[task_id].watch_ended = true;
    // Until its wake is handed over it still holds its place among the agents that run at once:
    // ended agents waiting for room in the main agent's commands are bounded as running ones are.
    if (in.parent_commands) ++hub.waking;
  }

  // The agent is done with once its watch ends: nothing reads its events any more, so a prompt
  // sent to it now (bg_reply to a worker) would run a turn nobody sees. Its way in closes before
  // the main agent is woken, so that such a reply reads as sent to a task that is done; its loop
  // then ends, and its thread, its session log and its task log are released at once, not at
  // the end of the program.
  {
    std::lock_guard lock(hub.senders_mu);
    hub.supervised_senders.erase(task_id);
  }
  in.handle.commands.close();
  // The rest of the handle (its share of the agent's session log among it) goes now: the wake
  // below may wait long for room in the main agent's commands.
  agent::AgentJoinHandle join = std::move(in.handle.join);
  in.handle = agent::AgentHandle{};

  if (in.parent_commands) {
    if (auto sender = in.parent_commands->get()) {
      protocol::BackgroundEvent event{protocol::BackgroundEvent::Kind::kCompleted, task_id, summary, std::nullopt};
      if (sender->send(protocol::cmd::BackgroundWake{std::move(event), tail})) {
        emit(in.events, ev::BgWakeQueued{task_id});
      }
    }
    std::lock_guard lock(hub.mailbox_mu);
    --hub.waking;
  }
  emit(in.events,
       ev::SubagentDone{task_id, std::string(outcome_status(final_outcome)), outcome_result(final_outcome, summary)});
  // The agent's thread is joined by whoever ends the run (hub_wait_for_watchers), not left to run
  // on past the state it shares with the rest of the program.
  {
    std::lock_guard lock(hub.ended_agents_mu);
    hub.ended_agents.push_back(std::move(join));
  }
  // The threads of agents that have ended by now are joined here, without waiting for any.
  hub_reap_ended_agents(hub);
}

}  // namespace

void run_bg_monitor(MonitorInputs in) {
  const std::string label = announce(in);
  watch_and_finalise(std::move(in), label);
}

std::expected<void, std::string> start_bg_monitor(MonitorInputs in) {
  // Announced before the starter returns, so a front end learns of the task before the turn
  // that dispatched it can end (the headless runner defers its final answer on it).
  std::string label = announce(in);
  auto hub = in.hub;
  auto shared = std::make_shared<MonitorInputs>(std::move(in));
  auto started = start_watcher_thread(hub, "bg-monitor",
                                      [shared, label]() mutable { watch_and_finalise(std::move(*shared), label); });
  if (started) return {};
  // Nobody would watch the agent: it would work unseen, its end never recorded nor waited for.
  MonitorInputs& left = *shared;
  left.handle.cancel.cancel();
  left.handle.commands.close();
  {
    std::lock_guard lock(hub->senders_mu);
    hub->supervised_senders.erase(left.task_id);
  }
  {
    std::lock_guard lock(hub->mailbox_mu);
    hub->sibling_states[left.task_id].watch_ended = true;
  }
  emit(left.events, ev::SubagentDone{left.task_id, "failed", started.error()});
  {
    std::lock_guard lock(hub->ended_agents_mu);
    hub->ended_agents.push_back(std::move(left.handle.join));
  }
  return std::unexpected(std::move(started.error()));
}

}  // namespace tevra::agent::background
