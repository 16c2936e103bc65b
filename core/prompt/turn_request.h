// The tool follow-up request of a turn: the conversation so far, the results of the calls just
// run, and the attachment texts the degrade level keeps, laid out by the plain assembly. The turn
// driver pairs it with admit_tool_followup.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "core/prompt/admission.h"
#include "core/prompt/assembly.h"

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

}  // namespace tevra::prompt
