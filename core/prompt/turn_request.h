// The tool follow-up request of a turn: the conversation so far, the results of the calls just
// run, and the attachment texts the degrade level keeps, laid out by the plain assembly (the turn
// driver pairs it with admit_tool_followup); and the record of each request a turn sends.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "core/prompt/admission.h"
#include "core/prompt/assembly.h"
#include "core/session/writer.h"

namespace tevra::prompt {

struct TurnRequestInputs {
  TurnContextInputs request;  // model, tools, max_tokens, effort (extras are set here)
  std::optional<std::string> system_prompt_text;
  std::span<const SystemSegment> base_segments;
  bool context_focus = true;
};

// The skill listing and the ephemeral context travel as A and B, the opening text as C, so a
// request snapshot lands after the reminders and before the opening text.
ProviderRequest build_turn_request(const TurnRequestInputs& in, std::span<const Message> conversation,
                                   std::span<const ToolOutcome> outcomes, bool truncate, std::size_t budget,
                                   const SelectedAttachments& selected);

// Appends the turn_request record of a request about to be sent (request_summary_json); a
// failure is logged and the request proceeds. The caller holds the writer (SharedSessionWriter's
// `locked`).
void record_turn_request(session::SessionWriter& writer, std::uint32_t turn_index, std::uint32_t request_index,
                         const ProviderRequest& request, bool gov_engaged, DegradeLevel level);

}  // namespace tevra::prompt
