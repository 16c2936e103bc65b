// The debug notation the line-mode front end prints for events it has no line of its own for:
// `Name { field: value, ... }` for records, `Name(value)` for a single payload, quoted and
// escaped texts, `[a, b]` lists, `None` / `Some(x)`. Each event type has its own writer, so a
// new event kind fails to compile here until it is given one.
#pragma once

#include <string>
#include <string_view>

#include "core/protocol/events.h"

namespace tevra::repl {

// The event in debug notation, e.g. `ThinkingDelta { delta: "x", redacted: false }`.
std::string event_debug(const protocol::AgentEvent& event);

// A text in debug notation: double quotes around it, with quotes, backslashes and control
// characters escaped (\n, \r, \t, \0, else \u{..}).
std::string debug_quoted(std::string_view text);

// A stop reason in debug notation: EndTurn, ToolUse, MaxTokens, Cancelled or Other("...").
std::string stop_reason_debug(const protocol::StopReason& reason);

}  // namespace tevra::repl
