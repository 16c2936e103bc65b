// The task-tracking tools `task_create` and `task_update`: the model's checklist, kept in the
// session's TodoStore, persisted as session records so a resumed session rebuilds it, announced
// to the front ends as TodoListChanged and answered with the whole list as JSON.
#pragma once

#include <string>
#include <vector>

#include "core/session/record.h"
#include "core/tools/tool.h"

namespace tevra::tools {

// The list as the tools answer it: a compact array of {"id","content","active_form"?,
// "blocked_by"?,"status","created_at_ms","updated_at_ms"}.
std::string todo_items_json(const std::vector<session::TodoItem>& items);

ToolHandle make_task_create_tool();
ToolHandle make_task_update_tool();

}  // namespace tevra::tools
