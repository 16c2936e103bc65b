// The governed request layout: a rules segment, one background message with the <facts>,
// <goal_state> and <conversation_summary> blocks, the verbatim window with its older parts
// folded to anchors, the marked current request and, when the request itself was compacted
// away, a <current_request_snapshot>. The governance port builds every governed request here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/governance/state.h"
#include "core/prompt/assembly.h"
#include "core/session/record.h"
#include "core/provider/model_provider.h"

namespace tevra::agent::governance {

using provider::Message;
using provider::SystemSegment;

extern const std::string_view kGovernanceRules;

GovernanceSettings degrade_context_budgets(const GovernanceSettings& settings, std::uint8_t level);
// Position with runs of same-role messages counted once.
std::vector<std::uint64_t> message_turn_numbers(std::span<const Message> messages);

// The number a `msg_<n>` marker carries for each message: its index in the conversation as the
// session log replays it. A compaction rewrite, a dropped thinking-only answer or a dropped
// unanswered call shift memory indices against the replay, so they are matched by content.
// The log is read incrementally: only lines appended since the last call are parsed.
class ReplayAnchors {
 public:
  explicit ReplayAnchors(std::filesystem::path session_log) : log_(std::move(session_log)) {}
  // One number per message; a message that cannot be matched keeps its own index.
  std::vector<std::uint64_t> anchors_for(std::span<const Message> messages);

 private:
  void refresh();

  std::filesystem::path log_;
  std::uint64_t offset_ = 0;                     // bytes of complete lines already read
  std::uint64_t inode_ = 0;                      // a replaced log (clear, rewind) is read again from the start
  std::vector<session::SessionRecord> records_;  // the kinds replay uses, after the last clear
  bool stale_ = true;                            // records_ changed since replayed_ was built
  std::vector<Message> replayed_;
};

// Whether a layout of these inputs writes any msg_ anchor: a folded paste or a request snapshot.
bool layout_needs_anchors(const GovernanceState& state, std::span<const Message> messages, std::uint64_t window_start,
                          std::uint8_t degrade_level);
// Matches memory messages to replayed ones from the end, by role and text.
std::vector<std::uint64_t> match_replay_indices(std::span<const Message> memory, std::span<const Message> replayed);

struct RequestSnapshotSource {
  std::string text;
  std::uint64_t index = 0;
  std::uint64_t anchor = 0;
};
std::optional<RequestSnapshotSource> request_snapshot_source(std::span<const Message> messages,
                                                             std::uint64_t window_start,
                                                             std::span<const std::uint64_t> anchors);

struct InjectedSnapshot {
  std::uint64_t source_index = 0;
  std::uint64_t chars = 0;
  bool truncated = false;
};

struct GovernedLayout {
  prompt::ContextLayout layout;
  std::optional<InjectedSnapshot> snapshot;
};

std::string render_facts_block(const GovernanceState& state, const GovernanceSettings& budgets);
std::optional<std::string> render_goal_state_block(const GovernanceState& state, const GovernanceSettings& budgets);
std::optional<std::string> render_summary_block(const GovernanceState& state, const GovernanceSettings& budgets);

// `anchors` holds one number per message of `messages`; empty means each message's own index.
GovernedLayout governed_layout(const GovernanceState& state, const std::optional<std::string>& system_prompt_text,
                               std::span<const SystemSegment> base_segments, std::span<const Message> messages,
                               std::uint64_t window_start, std::uint8_t degrade_level,
                               std::span<const std::uint64_t> anchors = {});

// The governed layout finished by the shared repair into a provider request.
provider::ProviderRequest assemble_governed_request(const GovernanceState& state, const prompt::TurnContextInputs& in,
                                                    const std::optional<std::string>& system_prompt_text,
                                                    std::span<const SystemSegment> base_segments,
                                                    std::span<const Message> messages, std::uint64_t window_start,
                                                    std::uint8_t degrade_level,
                                                    std::span<const std::uint64_t> anchors = {});

}  // namespace tevra::agent::governance
