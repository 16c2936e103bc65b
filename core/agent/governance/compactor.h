// Incremental compaction: folds conversation older than the live part into facts and the
// rolling summary with one model round-trip, and in-turn compaction, which picks a cut that
// never separates tool calls from their results. The turn preparation and the turn driver's
// admission call these; the model call helper is shared with the judge.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/governance/state.h"
#include "core/async/cancel_token.h"
#include "core/provider/model_provider.h"

namespace tevra::agent::governance {

using provider::Message;

// One non-streamed exchange: the answer's text, or the provider's error (cancellation included).
std::expected<std::string, provider::AgentError> model_text_call(const provider::ModelProvider& model,
                                                                 provider::ProviderRequest request,
                                                                 const async::CancelToken& cancel);
// The text from the first "{" to the last "}", or none.
std::optional<std::string_view> json_object_span(std::string_view reply);

struct CompactionInput {
  std::string facts_text;
  std::string summary_text;
  // A view into the conversation, which stays unchanged until the pass is over (it runs while the
  // turn waits for it), so the history is not copied.
  std::span<const Message> new_messages;
  std::uint64_t from = 0;  // summarized_through when the input was taken
  std::uint64_t end = 0;
};

struct CompactedFact {
  FactType type = FactType::kConclusion;
  std::string scope;
  std::string content;
  std::vector<std::string> supersedes;
  FactEvidence evidence = FactEvidence::kConfirmed;
  std::uint32_t observation_count = 1;
  bool operator==(const CompactedFact&) const = default;
};

struct CompactionOutcome {
  std::vector<CompactedFact> facts;
  std::string summary;
  bool failed = false;  // no usable answer: the summary is the one already held
};

extern const std::string_view kCompactionSystemText;

std::optional<CompactionInput> compaction_input(const GovernanceState& state, std::span<const Message> messages,
                                                std::uint64_t end);
std::string compaction_dialogue_text(std::span<const Message> messages);
std::string compaction_user_text(const CompactionInput& in);
provider::ProviderRequest compaction_request(const CompactionInput& in, std::string model, std::uint64_t max_tokens);
// Reads the model's answer; a failed outcome keeps `previous_summary`.
CompactionOutcome parse_compaction_reply(std::string_view reply, std::string_view previous_summary);
CompactionOutcome failed_compaction(std::string_view previous_summary);
// The hedge and availability tests that turn a confirmed constraint or conclusion into a hypothesis.
bool should_demote(FactType type, std::string_view content, std::uint32_t observation_count);

CompactionOutcome incremental_compaction(const CompactionInput& in, const provider::ModelProvider& model,
                                         std::string_view model_name, std::uint64_t max_tokens,
                                         const async::CancelToken& cancel);

// Merges the outcome. A failed pass leaves `summarized_through` and the summary's version
// alone, so the span is offered again, unless the same span has now failed
// kCompactionGiveUpAfter times in a row: then it is given up (advanced with no facts and the
// summary text unchanged). Returns whether `summarized_through` advanced.
bool apply_compaction(GovernanceState& state, std::uint32_t turn, std::span<const Message> messages, std::uint64_t end,
                      const CompactionOutcome& outcome);

struct IntraTurnContext {
  GovernanceState* state = nullptr;
  const provider::ModelProvider* model = nullptr;
  std::span<const Message> messages;
  async::CancelToken cancel;
  std::uint64_t from = 0;  // the live-tail start
  std::uint64_t threshold = 0;
  std::uint32_t turn = 0;
};
// The new live-tail start: the cut, or `from` when nothing was done. The cut is returned even
// when the compaction pass failed, so admission makes progress.
std::uint64_t intra_turn_compaction(const IntraTurnContext& ctx);

}  // namespace tevra::agent::governance
