/*
 * Narrows a plain session answer to the scope recorded with its request, and settles whole tables
 * of open requests with one closing answer. The decision reader calls resolve before it answers
 * the permission table.
 */
#include "cli/headless/pending.h"

#include <filesystem>

#include "core/protocol/session_scope.h"
#include "core/tool_traits/tool_traits.h"

namespace tevra::cli::headless {

void SessionGrants::insert(const std::string& id, const protocol::PermissionRequest& request) {
  std::optional<protocol::AllowScope> scope = protocol::session_scope_of(request);
  // As the agent takes a plain session answer: never a whole shell, file or web tool.
  if (const auto* tool = scope ? std::get_if<protocol::scope::Tool>(&*scope) : nullptr) {
    const tools::ToolTraits& traits = tools::tool_traits(tool->tool);
    // For a web tool, say, the scope is dropped here, so a later "allow_session" allows that one
    // call only.
    if (traits.runs_command() || traits.writes_files || traits.web) scope.reset();
  }
  std::lock_guard lock(mu_);
  // An empty scope is stored too; resolve treats it like an unknown id.
  scopes_.insert_or_assign(id, std::move(scope));
}

protocol::Decision SessionGrants::resolve(const std::string& id, protocol::Decision decision) {
  std::optional<protocol::AllowScope> scope;
  {
    std::lock_guard lock(mu_);
    auto it = scopes_.find(id);
    if (it != scopes_.end()) {
      scope = std::move(it->second);
      scopes_.erase(it);
    }
  }
  // Checked after the erase, so a denial or plain allow also uses up the recorded scope.
  if (decision.kind != protocol::Decision::Kind::kAllowSession) return decision;
  return scope ? protocol::Decision::allow_session_scoped(std::move(*scope)) : protocol::Decision::allow();
}

void cancel_all_pending_user_questions(HeadlessPending& pending) {
  // Marked cancelled, with no answers.
  pending.questions.answer_all(protocol::UserQuestionReply{true, {}});
}

void reject_all_pending_plan_approvals(HeadlessPending& pending) {
  pending.plans.answer_all(protocol::PlanDecision::reject(std::string(kPlanClosedFeedback)));
}

void reject_all_pending_plan_mode_approvals(HeadlessPending& pending) {
  pending.plan_modes.answer_all(protocol::PlanDecision::reject(std::string(kPlanModeClosedFeedback)));
}

void cancel_all_pending_rewind_picks(HeadlessPending& pending) { pending.rewinds.answer_all(std::nullopt); }

}  // namespace tevra::cli::headless
