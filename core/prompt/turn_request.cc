#include "core/prompt/turn_request.h"

namespace tevra::prompt {

ProviderRequest build_turn_request(const TurnRequestInputs& in, std::span<const Message> conversation,
                                   std::span<const ToolOutcome> outcomes, bool truncate, std::size_t budget,
                                   const SelectedAttachments& selected) {
  std::vector<Message> messages = messages_to_vec(conversation);
  if (!outcomes.empty()) messages.push_back(tool_results_message_of(outcomes, truncate, budget));
  TurnContextInputs req = in.request;
  req.extra_a = selected.skill_listing;
  req.extra_b = selected.ephemeral_context;
  req.extra_c = selected.opening_text;
  return assemble_turn_context(req, messages, in.system_prompt_text, in.base_segments, in.context_focus);
}

}  // namespace tevra::prompt
