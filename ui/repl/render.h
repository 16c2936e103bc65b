// The line-mode front end's text for each agent event, and the answers it gives by itself to the
// requests a line mode cannot put to the user (permissions: refused as a headless run refuses
// them; plans and plan-mode requests: approved; questions and the rewind picker outside a prompt:
// cancelled). Used by the REPL for every event it does not handle itself and for the events left
// when it drains the agent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/protocol/events.h"
#include "ui/repl/output.h"

namespace tevra::repl {

// The first `n` characters (scalar values) of `text`, and "…" when it had more.
std::string preview_chars(std::string_view text, std::size_t n);

// `n` with "," between every three digits from the right: 1234567 → "1,234,567".
std::string thousands(std::uint64_t n);

// The session's token counters as one line, without its line feed.
std::string cost_line(const protocol::ev::CostReport& report);

// The context table of a context report, without its final line feed.
std::string context_table(const protocol::ContextReport& report);

// Writes "> " to the product stream.
void repl_print_prompt_marker(ReplOutput& out);

// A permission request nobody can answer: the headless run's refusal line on the people stream,
// then the denial (the denial log records it as for every refused question).
void repl_refuse_permission(protocol::ev::PermissionAsk& ask, ReplOutput& out);

// Said under the printed lines when a rewind took later turns out of the conversation.
inline constexpr std::string_view kRewoundTurnsLine =
    "[rewound] the turns after that checkpoint, printed above, are no longer part of the conversation\n";
// After a rewind of files and conversation, which takes the checkpoint's own turn away too.
inline constexpr std::string_view kRewoundTurnLine =
    "[rewound] that checkpoint's turn and those after it, printed above, are no longer part of the conversation\n";

// Writes the event's lines and sends its automatic answer; a reply whose requester is gone is
// dropped without a word. No prompt marker: the REPL prints one when a command is over.
void repl_print_event(protocol::AgentEvent event, ReplOutput& out);

}  // namespace tevra::repl
