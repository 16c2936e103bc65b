// Turn preparation: the judge round-trip and one incremental-compaction pass run side by side,
// then goals, outputs, facts and the summary are updated. The governance port runs it once per
// engaged turn; the judge's reply is read leniently and every failure falls back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/governance/compactor.h"
#include "core/agent/governance/registry.h"
#include "core/agent/governance/state.h"
#include "core/async/cancel_token.h"
#include "core/provider/model_provider.h"

namespace tevra::agent::governance {

extern const std::string_view kJudgeInstructions;
inline constexpr std::uint32_t kJudgeMaxTokens = 512;
// The judge's input keeps each text of the recent dialogue within kJudgeTextChars characters and
// the dialogue (newest lines first) and the prompt within kJudgeDialogueChars.
inline constexpr std::size_t kJudgeTextChars = 2000;
inline constexpr std::size_t kJudgeDialogueChars = 24000;

// The index of the recent_user_turns-th last real user prompt, or 0.
std::uint64_t recent_window_start(std::span<const provider::Message> messages, std::uint64_t recent_user_turns);

std::string judge_input(const GovernanceState& state, std::span<const provider::Message> recent,
                        const std::optional<HypothesisCheck>& hypothesis, std::string_view user_prompt);
provider::ProviderRequest judge_request(const GovernanceState& state, std::string input);
JudgeSignal conservative_signal(const std::optional<std::string>& prior_active_goal, bool hypothesis_posed,
                                std::uint32_t turn);
JudgeSignal parse_judge_reply(std::string_view reply, const std::optional<std::string>& prior_active_goal,
                              bool hypothesis_posed, std::uint32_t turn);

struct PrepareTurnContext {
  GovernanceState* state = nullptr;
  const provider::ModelProvider* model = nullptr;
  std::span<const provider::Message> messages;
  std::string user_prompt;
  async::CancelToken cancel;
  std::uint32_t turn = 0;
  std::uint64_t window_tokens = 256000;  // no fold request is larger
  // How much of what could not be folded the request can still carry (kept_tail_start).
  std::uint64_t keep_tokens = 0;
};

struct PrepareTurnResult {
  JudgeSignal signal;
  std::vector<LifecycleEvent> events;
  std::uint64_t window_start = 0;
  bool compacted = false;
  FoldReport fold;
};

PrepareTurnResult prepare_turn(const PrepareTurnContext& ctx);

}  // namespace tevra::agent::governance
