// The lines a host writes on a headless run's standard input: answers to pending permission,
// question, plan, plan-mode and rewind requests, and steers for the running agent. Reads one
// trimmed line into what it means; the decision reader acts on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/protocol/events.h"

namespace tevra::cli::headless {

enum class AnswerKind : std::uint8_t { kPermission, kQuestion, kPlan, kPlanMode, kRewind };

// "permission_decision", "user_question_decision", "plan_decision", "plan_mode_decision",
// "rewind_picker_decision".
std::string_view answer_type_name(AnswerKind kind);

namespace line {
struct Steer {
  protocol::SteerMessage steer;
};
struct Permission {
  std::string request_id;
  protocol::Decision decision;
};
struct Question {
  std::string request_id;
  protocol::UserQuestionReply reply;
};
// A plan or plan-mode answer (`kind` says which).
struct Plan {
  AnswerKind kind = AnswerKind::kPlan;
  std::string request_id;
  protocol::PlanDecision decision;
};
struct Rewind {
  std::string request_id;
  std::optional<protocol::RewindPick> pick;  // none: cancelled
};
// Neither a steer nor a typed line with one of the five types.
struct Ignored {};
// A typed line whose record could not be read.
struct Malformed {
  AnswerKind kind = AnswerKind::kPermission;
  std::string error;
};
// A plan or plan-mode line whose "decision" is neither "approve" nor "reject".
struct InvalidPlanDecision {
  AnswerKind kind = AnswerKind::kPlan;
  std::string value;
};
}  // namespace line

using StdinLine = std::variant<line::Steer, line::Permission, line::Question, line::Plan, line::Rewind, line::Ignored,
                               line::Malformed, line::InvalidPlanDecision>;

// Reads one line (already trimmed): a steer first, then a typed answer.
StdinLine read_stdin_line(std::string_view trimmed);

// The payload readers, from JSON text; the error is the reader's description of the fault.
std::expected<protocol::Decision, std::string> decision_from_json(std::string_view text);
std::expected<protocol::UserQuestionReply, std::string> user_question_reply_from_json(std::string_view text);
std::expected<std::optional<protocol::RewindPick>, std::string> rewind_picker_decision_from_json(std::string_view text);
std::expected<protocol::SteerMessage, std::string> steer_decision_payload_from_json(std::string_view text);

}  // namespace tevra::cli::headless
