// The `ask_user` tool: checks one to four multiple-choice questions, records them in the session
// log, hands them to the front end with a one-shot reply, waits for the answer or the turn's
// cancellation, records the answer and returns it to the model as compact JSON.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/protocol/events.h"
#include "core/tools/tool.h"

namespace tevra::tools {

// The checked questions, or the tool error text ("ask_user: ...") of the first fault.
std::expected<std::vector<session::UserQuestion>, std::string> ask_user_read_questions(const nlohmann::json& input);

// The reply as the model and the session see it: {"status":"cancelled"} or {"status":"answered",
// "answers":[{"question":..,"selected":[..],"freeText":..|null}]}, compact.
std::string ask_user_reply_json(const protocol::UserQuestionReply& reply);
session::UserQuestionReply ask_user_reply_record(const protocol::UserQuestionReply& reply);

ToolHandle make_ask_user_tool();

}  // namespace tevra::tools
