// What a headless run writes, byte for byte: the server-sent-event frames and their data objects
// (one renderer per agent event), the final-answer record of the last `done`, the request ids the
// runner makes, and the people's lines on standard error. The runner decides when; this decides
// what the bytes are.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/headless/output.h"
#include "core/protocol/events.h"

namespace tevra::cli::headless {

// One frame: the event name and its data as one line of compact JSON.
struct SseEvent {
  std::string_view name;
  std::string data;
};

// Compact one-line JSON; text that is not UTF-8 is repaired, never thrown on.
std::string compact_json(const nlohmann::json& value);
std::string compact_json(const nlohmann::ordered_json& value);

// "event: NAME\ndata: DATA\n\n".
std::string sse_frame(std::string_view name, std::string_view data);
// Writes the frame in one write.
IoResult write_sse_event(Output& out, const SseEvent& event);
IoResult write_sse_event(Output& out, std::string_view name, const nlohmann::json& data);

// The data of the last `done` of a turn that ended by itself.
nlohmann::json final_answer_to_json(std::string_view text,
                                    const std::optional<protocol::StructuredFinalAnswer>& structured);
// The structured answer object (artifacts, kind, status, summary) from the final_answer input.
nlohmann::json structured_answer_json(const nlohmann::json& input);

// PREFIX "-" and the first eight hex digits of a fresh UUID v4.
std::string make_request_id(std::string_view prefix);

// "Resume this session with:\n  pavix --session ID\n"; nothing without an id.
IoResult print_resume_hint(Output& err, const std::optional<std::string>& session_id);

// ---- frames of the events that carry no runner state ----------------------------------------
SseEvent sse_event(const protocol::ev::TokenDelta& e);
SseEvent sse_event(const protocol::ev::ThinkingDelta& e);
SseEvent sse_event(const protocol::ev::ToolCallStart& e);
SseEvent sse_event(const protocol::ev::ToolCallResult& e);
SseEvent sse_event(const protocol::ev::ToolGuardResult& e);
SseEvent sse_event(const protocol::ev::FileDiff& e);
SseEvent sse_event(const protocol::ev::ToolPartialOutput& e);
SseEvent sse_event(const protocol::ev::Warning& e);
SseEvent sse_event(const protocol::ev::ThinkingBlock& e);
SseEvent sse_event(const protocol::ev::CompactProposal& e);
SseEvent sse_event(const protocol::ev::CompactApplied& e);
SseEvent sse_event(const protocol::ev::AddDirInputRequested& e);
SseEvent sse_event(const protocol::ev::TodoListChanged& e);
SseEvent sse_event(const protocol::ev::RootsChanged& e);
SseEvent sse_event(const protocol::ev::Usage& e);
SseEvent sse_event(const protocol::ev::ExportComplete& e);
SseEvent sse_event(const protocol::ev::ContextReport& e);
SseEvent sse_event(const protocol::ev::SubagentStart& e);
SseEvent sse_event(const protocol::ev::SubagentDone& e);
SseEvent sse_event(const protocol::ev::SubagentProgress& e);
SseEvent sse_event(const protocol::ev::SubagentToolStart& e);
SseEvent sse_event(const protocol::ev::SubagentToolResult& e);
SseEvent sse_event(const protocol::ev::BgShellStarted& e);
SseEvent sse_event(const protocol::ev::BgShellFinished& e);
SseEvent sse_event(const protocol::ev::Error& e);
// Requests, with the id they are filed under.
SseEvent sse_event(const protocol::ev::PermissionAsk& e);
SseEvent sse_event(const protocol::ev::UserQuestionAsk& e);
SseEvent sse_event(const protocol::ev::PlanReady& e, std::string_view request_id);
SseEvent sse_event(const protocol::ev::PlanModeRequested& e, std::string_view request_id);
SseEvent sse_event(const protocol::ev::RewindPicker& e, std::string_view request_id);
// `done` for a reason other than the end of the turn: "tool_use", "other" or "cancelled".
SseEvent sse_done_reason(const protocol::StopReason& reason);

// The permission preview object (tagged by "kind").
nlohmann::json permission_preview_json(const protocol::PermissionPreview& preview);

// ---- standard-error lines -----------------------------------------------------------------------
// Lines of a tool result: split at line feeds, a final line feed starting no further line.
std::size_t content_line_count(std::string_view content);
// "[tool: NAME(INPUT) · N 行]\n".
std::string tool_line(std::string_view name, std::string_view input_json, std::string_view content);
// The input as a tool line shows it: a line's worth, with the bytes left out counted. A run keeps
// only this of a call's input while the call runs.
std::string tool_input_shown(std::string_view input_json);
// The tool line of an input already cut by tool_input_shown.
std::string tool_line_shown(std::string_view name, std::string_view shown_input, std::string_view content);
// "[background] `COMMAND` started in the background (pid N)\n" (or "moved to the background");
// "[background] pid N ended: OUTCOME\n".
std::string bg_shell_line(const protocol::ev::BgShellStarted& e);
std::string bg_shell_line(const protocol::ev::BgShellFinished& e);
// Up to ten "  | line" lines, then "  | … (N more lines)".
std::string verbose_preview(std::string_view content);
// "[guard:NAME] Status: Reason (N bytes)\n"; empty for a report that passed.
std::string guard_line(const protocol::ToolGuardReport& report);
// "[thinking]\n...\n[/thinking]\n" (label "thinking:redacted" for a redacted block).
std::string thinking_block_text(std::string_view content, bool redacted);
// A text as a quoted string with backslash escapes, as the log warnings show lines and values.
std::string debug_quoted(std::string_view text);

}  // namespace tevra::cli::headless
