// The engine speaks the protocol's vocabulary (events, commands, permission questions and the
// final-answer check) by its plain names; engine headers include this instead of naming
// protocol:: everywhere.
#pragma once

#include "core/protocol/events.h"
#include "core/protocol/final_answer_check.h"
#include "core/protocol/permission_types.h"

namespace tevra::agent {
using namespace ::tevra::protocol;
}  // namespace tevra::agent
