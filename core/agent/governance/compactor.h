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
  // Each block of the dialogue is cut to this many bytes, its head and tail kept; 0 keeps them
  // whole. Only a piece of one message too large for a fold request on its own is cut.
  std::size_t block_bytes = 0;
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
  std::string error;    // why it failed, for the user
};

extern const std::string_view kCompactionSystemText;

std::optional<CompactionInput> compaction_input(const GovernanceState& state, std::span<const Message> messages,
                                                std::uint64_t end);
std::string compaction_dialogue_text(std::span<const Message> messages, std::size_t block_bytes = 0);
std::string compaction_user_text(const CompactionInput& in);
provider::ProviderRequest compaction_request(const CompactionInput& in, std::string model, std::uint64_t max_tokens);
// Reads the model's answer; a failed outcome keeps `previous_summary`.
CompactionOutcome parse_compaction_reply(std::string_view reply, std::string_view previous_summary);
CompactionOutcome failed_compaction(std::string_view previous_summary, std::string error = "");
// The hedge and availability tests that turn a confirmed constraint or conclusion into a hypothesis.
bool should_demote(FactType type, std::string_view content, std::uint32_t observation_count);

CompactionOutcome incremental_compaction(const CompactionInput& in, const provider::ModelProvider& model,
                                         std::string_view model_name, std::uint64_t max_tokens,
                                         const async::CancelToken& cancel);

// Merges a successful outcome and moves `summarized_through` to `end`; returns whether it moved.
// A failed one changes nothing: its messages were not folded, so they stay to be shown or folded
// later, never skipped.
bool apply_compaction(GovernanceState& state, std::uint32_t turn, std::span<const Message> messages, std::uint64_t end,
                      const CompactionOutcome& outcome);

// ---- folding in pieces ----------------------------------------------------------------------

// The dialogue bytes one fold request may carry beside its instructions, the facts and the
// summary, so that the request fits a window of `window_tokens`; 0 when nothing fits.
std::uint64_t fold_piece_budget(const GovernanceState& state, std::uint64_t window_tokens);
// The next piece of [summarized_through, end): whole messages while they fit the budget, ending
// where a live tail may start; a message larger than the budget makes a piece of its own with
// its blocks cut. Its request is checked against the window. None when nothing is left to fold
// or no piece fits.
std::optional<CompactionInput> next_fold_piece(const GovernanceState& state, std::span<const Message> messages,
                                               std::uint64_t end, std::uint64_t window_tokens);
// Whether a fold request may be sent in `turn` (see FoldPacing).
bool fold_allowed(const GovernanceState& state, std::uint32_t turn);
// A piece was sent and answered: a success is applied, a failure (not a cancellation) paces the
// next attempt. Returns whether the piece was folded.
bool settle_fold_piece(GovernanceState& state, std::uint32_t turn, std::span<const Message> messages,
                       const CompactionInput& piece, const CompactionOutcome& outcome, bool cancelled);

struct FoldReport {
  bool failed = false;  // a fold request failed (or none could be built); `error` says why
  std::string error;
};
// Folds [summarized_through, end) piece by piece while the pacing allows, stopping at the first
// failure.
FoldReport fold_span(GovernanceState& state, const provider::ModelProvider& model, std::span<const Message> messages,
                     std::uint64_t end, std::uint32_t turn, std::uint64_t window_tokens,
                     const async::CancelToken& cancel);

// Where the verbatim part starts when the fold reached only `folded` on its way to `cut`: the
// earliest message from `folded` on that may start it and whose tail is at most `keep_tokens`,
// or `cut` when none is (or when everything up to `cut` was folded).
std::uint64_t kept_tail_start(std::span<const Message> messages, std::uint64_t folded, std::uint64_t cut,
                              std::uint64_t keep_tokens);

struct IntraTurnContext {
  GovernanceState* state = nullptr;
  const provider::ModelProvider* model = nullptr;
  std::span<const Message> messages;
  async::CancelToken cancel;
  std::uint64_t from = 0;  // the live-tail start
  std::uint64_t threshold = 0;
  std::uint32_t turn = 0;
  std::uint64_t window_tokens = 256000;  // the model's context window: no fold request is larger
  // How much of what could not be folded the request can still carry (see kept_tail_start).
  std::uint64_t keep_tokens = 0;
};
// The new live-tail start: the cut, or `from` when nothing was done. When the fold fell short of
// the cut, the start is where the unfolded messages that still fit begin (kept_tail_start).
std::uint64_t intra_turn_compaction(const IntraTurnContext& ctx, FoldReport* report = nullptr);

}  // namespace tevra::agent::governance
