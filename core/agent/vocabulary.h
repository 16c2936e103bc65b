// The engine speaks the protocol's vocabulary (events, commands, permission questions), the
// final-answer check and the agent's error by their plain names; engine headers include this
// instead of naming protocol:: everywhere.
#pragma once

#include "core/protocol/events.h"
#include "core/protocol/permission_types.h"
#include "core/provider/agent_types.h"
#include "core/tools/final_answer_check.h"

namespace tevra::agent {
using namespace ::tevra::protocol;
using provider::AgentError;
using tools::FinalAnswerCheck;
}  // namespace tevra::agent
