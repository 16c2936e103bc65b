// Values known to be secret (base/known_secrets.h) taken out of what a hook handler answered,
// before any of it reaches the model, the front ends or the session log: the runner applies it to
// every handler's outcome. The input a hook rewrites for a tool is left as it is: the tool needs
// it whole, and the model does not read it back.
#pragma once

#include "core/hooks/runner.h"

namespace tevra::hooks {

void mask_known_secrets(HookOutcome& outcome);

}  // namespace tevra::hooks
