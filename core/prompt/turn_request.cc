/*
 * Prepares the request that follows a round of tool calls and writes a session record for a
 * request. The first function only gathers messages and attachment texts, leaving the layout to
 * assemble_turn_context; the second stores a JSON summary instead of the request itself.
 */
#include "core/prompt/turn_request.h"

#include "core/base/time.h"
#include "core/log/log.h"
#include "core/log/targets.h"

namespace tevra::prompt {

ProviderRequest build_turn_request(const TurnRequestInputs& in, std::span<const Message> conversation,
                                   std::span<const ToolOutcome> outcomes, bool truncate, std::size_t budget,
                                   const SelectedAttachments& selected) {
  std::vector<Message> messages = messages_to_vec(conversation);
  // The results go after the whole conversation, as one message; without outcomes no empty message
  // is added.
  if (!outcomes.empty()) messages.push_back(tool_results_message_of(outcomes, truncate, budget));
  // Works on a copy, so the caller's inputs can serve again; extras already set in them are
  // overwritten.
  TurnContextInputs req = in.request;
  req.extra_a = selected.skill_listing;
  req.extra_b = selected.ephemeral_context;
  req.extra_c = selected.opening_text;
  return assemble_turn_context(req, messages, in.system_prompt_text, in.base_segments, in.context_focus);
}

void record_turn_request(session::SessionWriter& writer, std::uint32_t turn_index, std::uint32_t request_index,
                         const ProviderRequest& request, bool gov_engaged, DegradeLevel level) {
  session::rec::TurnRequest rec;
  rec.at = base::now();
  rec.turn_index = turn_index;
  rec.request_index = request_index;
  rec.model = request.model;
  rec.request_json = request_summary_json(request, gov_engaged, level);
  auto r = writer.append(session::SessionRecord(std::move(rec)));
  if (!r) TEVRA_WARN(log::targets::kCoreAgent, "failed to write turn request", log::str("e", r.error().to_string()));
}

}  // namespace tevra::prompt
