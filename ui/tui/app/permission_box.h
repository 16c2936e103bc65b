// The permission prompt's options and answers: the rows offered for each kind of request, the
// decision each row gives, the line printed when a request is denied, and the prompt's own keys
// (move, answer with the highlighted row, deny). Row labels quote request fields (paths, hosts,
// rules, tool names), which pass the prompt sanitizer first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/protocol/events.h"
#include "ui/term/terminal.h"
#include "ui/tui/app/app.h"

namespace tevra::tui::app {

// "同意", the rows of the request's preview kind, then "拒绝，告诉我应该做什么（Esc）".
std::vector<PermissionOption> permission_options(const protocol::PermissionRequest& request);
// The highlighted row moved by `delta`, wrapping.
void move_permission_cursor(TuiApp& app, std::int32_t delta);
// The decision a row gives: allow once (8) and always allow a tool (9) answer allow; deny (11)
// denies; rows 1 to 7 allow with their session-scoped grant.
protocol::Decision permission_reply(const PermissionAction& action);
// The command that makes a row's grant last beyond this call where the decision cannot carry it;
// none for every row today.
std::optional<protocol::AgentCommand> permission_scope_command(const PermissionAction& action);
// "⏺ " and "{tool} · 已拒绝" in error orange when the chosen action is deny.
void push_rejected_tool_line(TuiApp& app, const protocol::PermissionRequest& request, const PermissionAction& chosen,
                             term::Terminal& terminal);

// Answers the open prompt: with row `index`, or with the deny decision when it is none or out of
// range. Closes the prompt, sends the decision (a requester that went away is ignored), prints
// the denial line when `denial_line` and the answer is a denial. Returns the scope command to
// send afterwards, if any.
std::optional<protocol::AgentCommand> answer_permission(TuiApp& app, std::optional<std::size_t> index, bool denial_line,
                                                     term::Terminal& terminal);

}  // namespace tevra::tui::app
