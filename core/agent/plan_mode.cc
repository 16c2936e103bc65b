/*
 * Turns a call to enter plan mode, leave it or give the final answer into one finished record. The
 * plan-mode calls validate their input, send the front end an event that carries a one-shot reply
 * sender, and wait for the decision; the shared config.plan_mode flag changes only after an
 * approval. A final answer asks nobody: the result of the check decides the record. A rejected
 * plan-mode call leaves is_error untouched, while a refused or failed final answer sets it.
 */
#include "core/agent/plan_mode.h"

#include "core/base/utf8.h"
#include "core/tools/plan_mode_tools.h"

namespace tevra::agent {
namespace {

// Called once the result text is settled, so the elapsed time is set after any wait for the user.
FinishedRecord record_for(const SpecialCall& call, std::string text) {
  FinishedRecord rec;
  rec.call_id = call.call_id;
  rec.name = call.name;
  rec.index = call.index;
  rec.args_hash = call.args_hash;
  rec.text = std::move(text);
  finished_record_set_elapsed(rec, call.start);
  return rec;
}

// Sends the question and waits for the answer; the result text of a plan-mode call.
template <class Event>
std::string ask_plan(const EventSender& events, const async::CancelToken& cancel, std::string text, bool& approved,
                     bool& declined) {
  auto [reply_tx, reply_rx] = async::OneShot<PlanDecision>();
  if (!events.send(AgentEvent{Event{std::move(text), std::move(reply_tx)}}, cancel)) return "rejected: ui unreachable";
  auto reply = reply_rx.recv(cancel);
  // Without a reply declined stays false, so a record is marked declined only when the user really
  // said no.
  if (!reply) return "rejected: responder dropped";
  if (!reply->approved) {
    declined = true;
    return "rejected: " + reply->feedback;
  }
  approved = true;
  return {};
}

}  // namespace

FinishedRecord run_enter_plan_mode(const SpecialCall& call, const AgentConfig& config, const EventSender& events,
                                   const async::CancelToken& cancel) {
  auto input = tools::read_enter_plan_mode_input(call.input);
  if (!input) return record_for(call, "rejected: invalid input: " + input.error());
  std::string reason(base::trim_ws(input->reason));
  if (auto problem = tools::plan_mode_reason_problem(reason)) return record_for(call, "rejected: " + *problem);
  // Tested after the reason, so a bad reason is rejected even in plan mode; a good one returns
  // here without asking the user.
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

FinishedRecord run_exit_plan_mode(const SpecialCall& call, const AgentConfig& config, const EventSender& events,
                                  const async::CancelToken& cancel) {
  auto input = tools::read_exit_plan_mode_input(call.input);
  if (!input) return record_for(call, "rejected: invalid plan input: " + input.error());
  std::string plan(base::trim_ws(input->plan));
  // A plan of blanks alone trims to nothing and is turned away before the user sees a question.
  if (plan.empty()) return record_for(call, "rejected: plan must be non-empty");
  bool approved = false, declined = false;
  std::string text = ask_plan<ev::PlanReady>(events, cancel, std::move(plan), approved, declined);
  if (!approved) {
    FinishedRecord rec = record_for(call, std::move(text));
    rec.declined = declined;
    return rec;
  }
  // Reached only on approval; after a rejection the flag keeps its value, so the model stays in
  // plan mode and can revise.
  if (config.plan_mode) config.plan_mode->store(false);
  return record_for(call, "approved");
}

FinishedRecord run_final_answer(const SpecialCall& call, const AgentConfig& config, const FinalAnswerCheck& check) {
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
  // With the other two alternatives ruled out, only AgentError can be held; a further alternative
  // added to Result would make this std::get throw.
  const auto& error = std::get<AgentError>(result);
  FinishedRecord rec = record_for(call, error.to_string());
  rec.kind = tool_error_kind(error);
  rec.is_error = true;
  return rec;
}

FinalAnswerCheck::Result BasicFinalAnswerCheck::check(const nlohmann::json& input, const std::filesystem::path&) const {
  // Only the JSON type is judged, so an empty object passes too.
  if (!input.is_object()) return Refused{"final_answer: invalid input: expected an object"};
  return Accepted{StructuredFinalAnswer{input}};
}

const FinalAnswerCheck& agent_final_answer_check(const AgentConfig& config) {
  // Static, so the returned reference outlives this call.
  static const BasicFinalAnswerCheck basic;
  return config.final_answer_check ? *config.final_answer_check : basic;
}

}  // namespace tevra::agent
