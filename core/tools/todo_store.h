// The session's task list as tools reach it through their context: the store of the session
// area behind the one mutex that the task tools, the request attachments, the agent loop and the
// front ends share. Completes the forward declaration in tool.h.
#pragma once

#include <mutex>

#include "core/session/todo.h"

namespace tevra::tools {

struct TodoStore {
  std::mutex mu;
  session::TodoStore store;
};

}  // namespace tevra::tools
