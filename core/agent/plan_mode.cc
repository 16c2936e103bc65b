#include "core/agent/plan_mode.h"

#include <chrono>
#include <thread>

#include "core/agent/telemetry.h"
#include "core/async/join_thread.h"

#include "core/base/utf8.h"
#include "core/tools/plan_mode_tools.h"

namespace tevra::agent {
namespace {

void set_elapsed(FinishedRecord& rec, MonoTime start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) elapsed = {};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  rec.elapsed_ms = static_cast<std::uint64_t>(ns / 1000000);
  rec.elapsed_sub_ms_nanos = static_cast<std::uint64_t>(ns % 1000000);
}

FinishedRecord record_for(const SpecialCall& call, std::string text) {
  FinishedRecord rec;
  rec.call_id = call.call_id;
  rec.name = call.name;
  rec.index = call.index;
  rec.args_hash = call.args_hash;
  rec.text = std::move(text);
  set_elapsed(rec, call.start);
  return rec;
}

// Sends the question and waits for the answer; the result text of a plan-mode call.
template <class Event>
std::string ask_plan(const EventSender& events, const async::CancelToken& cancel, std::string text, bool& approved,
                     bool& declined) {
  auto [reply_tx, reply_rx] = async::OneShot<PlanDecision>();
  if (!events.send(AgentEvent{Event{std::move(text), std::move(reply_tx)}}, cancel)) return "rejected: ui unreachable";
  auto reply = reply_rx.recv(cancel);
  if (!reply) return "rejected: responder dropped";
  if (!reply->approved) {
    declined = true;
    return "rejected: " + reply->feedback;
  }
  approved = true;
  return {};
}

FinishedRecord enter_plan_mode(const SpecialCall& call, const AgentConfig& config, const EventSender& events,
                               const async::CancelToken& cancel) {
  auto input = tools::read_enter_plan_mode_input(call.input);
  if (!input) return record_for(call, "rejected: invalid input: " + input.error());
  std::string reason(base::trim_ws(input->reason));
  if (auto problem = tools::plan_mode_reason_problem(reason)) return record_for(call, "rejected: " + *problem);
  if (config.plan_mode && config.plan_mode->load()) {
    return record_for(call,
                      "Already in plan mode — no need to call enter_plan_mode again. Keep researching with read-only "
                      "tools, then call exit_plan_mode to present your plan.");
  }
  bool approved = false, declined = false;
  std::string text = ask_plan<ev::PlanModeRequested>(events, cancel, std::move(reason), approved, declined);
  if (!approved) {
    FinishedRecord rec = record_for(call, std::move(text));
    rec.declined = declined;
    return rec;
  }
  if (config.plan_mode) config.plan_mode->store(true);
  return record_for(call, "entered plan mode");
}

FinishedRecord exit_plan_mode(const SpecialCall& call, const AgentConfig& config, const EventSender& events,
                              const async::CancelToken& cancel) {
  auto input = tools::read_exit_plan_mode_input(call.input);
  if (!input) return record_for(call, "rejected: invalid plan input: " + input.error());
  std::string plan(base::trim_ws(input->plan));
  if (plan.empty()) return record_for(call, "rejected: plan must be non-empty");
  bool approved = false, declined = false;
  std::string text = ask_plan<ev::PlanReady>(events, cancel, std::move(plan), approved, declined);
  if (!approved) {
    FinishedRecord rec = record_for(call, std::move(text));
    rec.declined = declined;
    return rec;
  }
  if (config.plan_mode) config.plan_mode->store(false);
  return record_for(call, "approved");
}

FinishedRecord final_answer(const SpecialCall& call, const AgentConfig& config, const FinalAnswerCheck& check) {
  FinalAnswerCheck::Result result = check.check(call.input, config.working_dir);
  if (auto* ok = std::get_if<FinalAnswerCheck::Accepted>(&result)) {
    FinishedRecord rec = record_for(call, "final answer accepted; the task is being finalized.");
    rec.final_answer = std::move(ok->answer);
    return rec;
  }
  if (auto* refused = std::get_if<FinalAnswerCheck::Refused>(&result)) {
    FinishedRecord rec = record_for(call, refused->text);
    rec.kind = "final_answer_guard";
    rec.is_error = true;
    rec.refused_final_answer = std::move(refused->answer);
    return rec;
  }
  const auto& error = std::get<AgentError>(result);
  FinishedRecord rec = record_for(call, error.to_string());
  rec.kind = tool_error_kind(error);
  rec.is_error = true;
  return rec;
}

}  // namespace

FinalAnswerCheck::Result BasicFinalAnswerCheck::check(const nlohmann::json& input, const std::filesystem::path&) const {
  if (!input.is_object()) return Refused{"final_answer: invalid input: expected an object"};
  return Accepted{StructuredFinalAnswer{input}};
}

const FinalAnswerCheck& agent_final_answer_check(const AgentConfig& config) {
  static const BasicFinalAnswerCheck basic;
  return config.final_answer_check ? *config.final_answer_check : basic;
}

FinishedRecord finish_tool_outcome(ToolCallOutcome outcome, const AgentConfig& config, const EventSender& events,
                                   const async::CancelToken& cancel) {
  return finish_tool_outcome(std::move(outcome), config, events, agent_final_answer_check(config), cancel);
}

std::vector<FinishedRecord> finish_tool_outcomes(std::vector<ToolCallOutcome> outcomes, const AgentConfig& config,
                                                 const EventSender& events, const async::CancelToken& cancel) {
  return finish_tool_outcomes(std::move(outcomes), config, events, agent_final_answer_check(config), cancel);
}

FinishedRecord finish_tool_outcome(ToolCallOutcome outcome, const AgentConfig& config, const EventSender& events,
                                   const FinalAnswerCheck& final_check, const async::CancelToken& cancel) {
  if (auto* f = std::get_if<FinishedOutcome>(&outcome)) {
    FinishedRecord rec;
    rec.call_id = f->call_id;
    rec.name = f->name;
    rec.text = std::move(f->text);
    rec.kind = std::move(f->kind);
    rec.is_error = f->is_error;
    rec.args_hash = f->args_hash;
    rec.stalled = f->stalled;
    set_elapsed(rec, f->start);
    return rec;
  }
  if (auto* run = std::get_if<RunOutcome>(&outcome)) return run_tool_call(std::move(*run));
  if (auto* enter = std::get_if<EnterPlanModeOutcome>(&outcome)) return enter_plan_mode(*enter, config, events, cancel);
  if (auto* exit = std::get_if<ExitPlanModeOutcome>(&outcome)) return exit_plan_mode(*exit, config, events, cancel);
  return final_answer(std::get<FinalAnswerOutcome>(outcome), config, final_check);
}

namespace {

FinishedRecord cancelled_record(const ToolCallOutcome& o) {
  std::size_t index = 0;
  std::string call_id;
  std::string name;
  std::string input;
  std::uint64_t args_hash = 0;
  MonoTime start{};
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        call_id = x.call_id;
        name = x.name;
        args_hash = x.args_hash;
        start = x.start;
        if constexpr (!std::is_same_v<X, FinishedOutcome>) index = x.index;
        if constexpr (requires { x.input.dump(); }) {
          input = x.input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
      },
      o);
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) elapsed = {};
  CancelledToolResult cancelled = cancelled_tool_result(
      index, std::move(call_id), std::move(name), std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed),
      std::move(input));
  FinishedRecord rec;
  rec.call_id = std::move(cancelled.call_id);
  rec.name = std::move(cancelled.tool_name);
  rec.index = cancelled.index;
  rec.args_hash = args_hash;
  rec.text = std::move(cancelled.content);
  rec.kind = std::move(cancelled.status);
  rec.is_error = true;
  set_elapsed(rec, start);
  return rec;
}

}  // namespace

std::vector<FinishedRecord> finish_tool_outcomes(std::vector<ToolCallOutcome> outcomes, const AgentConfig& config,
                                                 const EventSender& events, const FinalAnswerCheck& final_check,
                                                 const async::CancelToken& cancel) {
  const std::size_t n = outcomes.size();
  std::vector<std::optional<FinishedRecord>> records(n);
  std::vector<std::size_t> later;
  {
    std::vector<async::JoinThread> running;
    for (std::size_t i = 0; i < n; ++i) {
      ToolCallOutcome& o = outcomes[i];
      auto* run = std::get_if<RunOutcome>(&o);
      if (run != nullptr && run->permission_class == PermissionClass::kRead) {
        // Each thread writes only its own slot; the slots are read after every thread is joined.
        running.emplace_back("tool-call", [slot = &records[i], outcome = std::move(*run)]() mutable {
          *slot = run_tool_call(std::move(outcome));
        });
      } else if (run != nullptr || std::holds_alternative<FinalAnswerOutcome>(o)) {
        later.push_back(i);
      } else {
        records[i] = finish_tool_outcome(std::move(o), config, events, final_check, cancel);
      }
    }
  }  // joins the concurrent calls
  for (std::size_t i : later) {
    if (cancel.is_cancelled()) {
      records[i] = cancelled_record(outcomes[i]);
    } else {
      records[i] = finish_tool_outcome(std::move(outcomes[i]), config, events, final_check, cancel);
    }
  }
  std::vector<FinishedRecord> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A thread that could not be started leaves its slot empty: it surfaces as cancelled.
    out.push_back(records[i] ? std::move(*records[i]) : cancelled_record(outcomes[i]));
  }
  return out;
}

}  // namespace tevra::agent
