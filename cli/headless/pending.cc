#include "cli/headless/pending.h"

namespace tevra::cli::headless {

void cancel_all_pending_user_questions(HeadlessPending& pending) {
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
