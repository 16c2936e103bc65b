// The seam between the turn driver and context governance. The driver asks governance to prepare
// a turn, to fold history inside a turn, to lay out a governed request and to keep goal outputs
// and command facts; governance lives in its own library and is handed to the agent at start-up.
// Without it (or while it is not engaged) the driver assembles requests in plain mode.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async/cancel_token.h"
#include "core/provider/message.h"
#include "core/provider/model_provider.h"

namespace tevra::agent {

// What a governed request is built from: the same inputs the plain assembly takes, plus the
// turn's split point and degrade level.
struct GovernedRequestInputs {
  std::span<const provider::Message> conversation;
  std::uint64_t summarized_through = 0;
  std::uint8_t degrade_level = 0;
  std::string model;
  std::span<const provider::ToolSpec> tools;
  std::optional<std::string> system_prompt_text;
  std::span<const provider::SystemSegment> base_segments;
  // The pass's extra messages (skill listing, ephemeral context, opening text), each may be null.
  const provider::Message* extra_a = nullptr;
  const provider::Message* extra_b = nullptr;
  const provider::Message* extra_c = nullptr;
  std::uint32_t max_tokens = 0;
  provider::EffortOverride effort = provider::EffortOverride::kInherit;
};

// Where the injected snapshot starts, for the "snapshot_injected" report.
struct SnapshotBoundary {
  std::uint64_t source_index = 0;
  std::uint64_t chars = 0;
  bool truncated = false;
};

struct TurnPreparation {
  std::span<const provider::Message> conversation;
  std::uint32_t turn_index = 0;
  std::string task_text;
  async::CancelToken cancel;
  std::uint64_t window_tokens = 256000;  // the model's context window: no fold request is larger
  // The estimated tokens of conversation the turn's request can carry besides its system
  // prompt, tools and reserves: what a failed fold could not fold is kept up to this.
  std::uint64_t keep_tokens = 0;
};

class GovernancePort {
 public:
  virtual ~GovernancePort() = default;

  // Whether a governance state exists for this session.
  virtual bool has_state() const = 0;
  // The activation threshold in estimated conversation tokens (0: always engaged).
  virtual std::uint64_t min_tokens() const = 0;
  // The in-turn folding threshold (0: never).
  virtual std::uint64_t intra_turn_tokens() const = 0;

  // Restores the last snapshot of the session log (after the last `cleared`); a failure is
  // logged and leaves a fresh state.
  virtual void restore_from_log(const std::filesystem::path& session_log) = 0;

  // Empties the per-turn map and prepares the turn (judge included); never fails.
  virtual void prepare_turn(const TurnPreparation& turn) = 0;

  // The split point governance has summarized through, and its update by the driver's yield.
  virtual std::uint64_t summarized_through() const = 0;
  virtual void set_summarized_through(std::uint64_t index) = 0;

  // The state as the compact snapshot text of a governance_snapshot record; none when it cannot
  // be written.
  virtual std::optional<std::string> snapshot_json() const = 0;

  // Folds history after `split_from` towards `target_tokens`; returns the new split point (the
  // same one when nothing could be folded). What a failed fold could not fold stays before the
  // split point only where more than `keep_tokens` would follow it. Never fails.
  virtual std::uint64_t intra_turn_compaction(std::span<const provider::Message> history, std::uint64_t split_from,
                                              std::uint64_t target_tokens, std::uint64_t keep_tokens,
                                              const async::CancelToken& cancel) = 0;
  // What the user is to be told since the last call: a fold that failed, and the earlier messages
  // the next request leaves out because they were neither folded nor fit. Each is said once.
  virtual std::vector<std::string> take_fold_notices() { return {}; }

  // The governed request at a degrade level.
  virtual provider::ProviderRequest assemble(const GovernedRequestInputs& in) = 0;
  // The admission estimate of a request, with per-message sizes remembered between the layouts
  // of one turn (the same figure the plain estimate gives).
  virtual std::uint64_t admission_tokens(const provider::ProviderRequest& request) = 0;

  // The snapshot the governed context carries at this split point and level; none when there
  // is no compaction boundary.
  virtual std::optional<SnapshotBoundary> snapshot_boundary(std::span<const provider::Message> history,
                                                            std::uint64_t summarized_through,
                                                            std::uint8_t degrade_level) const = 0;

  // Whether goal outputs are kept (the changed-files and git-commit outputs are registered then).
  virtual bool keeps_output_registry() const = 0;
  virtual void register_goal_output(std::uint32_t turn_index, std::uint32_t kind, std::string text) = 0;
  // The one-line command fact of shell-like output (the command and its outcome) within
  // `max_chars` characters, or none.
  virtual std::optional<std::string> command_fact_digest(std::string_view text, std::size_t max_chars) const {
    (void)text;
    (void)max_chars;
    return std::nullopt;
  }

  // A background shell command ended: its transcript ("$ <command> (exit 0)" or
  // "$ <command> → <outcome>", then the end of its output) becomes a conclusion of the current
  // scope, "后台任务 <task_id> 已完成：<digest>".
  virtual void note_background_shell_end(std::uint32_t turn_index, std::string_view task_id,
                                         std::string_view transcript) {
    (void)turn_index;
    (void)task_id;
    (void)transcript;
  }

  // A finished tool call, for the fact log and the shell digest.
  virtual void note_tool_result(std::uint32_t turn_index, std::string_view tool_name, const nlohmann::json& input,
                                std::string_view result_text, bool is_error) = 0;
};

}  // namespace tevra::agent
