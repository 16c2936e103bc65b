// The governance state of a session: facts, goals, finalized outputs and the rolling summary,
// plus the compact snapshot text that carries them through the session log. The agent task
// owns one GovernanceState; every other governance file reads or changes it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json.h"

namespace tevra::agent::governance {

enum class FactType : std::uint8_t { kConstraint, kDecision, kIrreversibleAction, kConclusion, kEnvContract };
enum class FactEvidence : std::uint8_t { kConfirmed, kHypothesis };
enum class GoalStatus : std::uint8_t { kActive, kSuspended, kSuspectedDone, kDone, kArchived };
enum class PlanStepStatus : std::uint8_t { kPending, kInProgress, kDone, kBlocked };

std::string_view fact_type_name(FactType t);
std::optional<FactType> fact_type_from_name(std::string_view s);
// "Active", "SuspectedDone", ...: the form the judge input and <goal_state> show.
std::string_view goal_status_display(GoalStatus s);
std::string_view plan_step_status_name(PlanStepStatus s);

struct FactEntry {
  std::string id;
  std::uint32_t turn = 0;
  FactType type = FactType::kConstraint;
  std::string scope;
  std::string content;
  std::optional<std::string> superseded_by;
  FactEvidence evidence = FactEvidence::kConfirmed;
  std::uint32_t observation_count = 1;
  bool live() const { return !superseded_by.has_value(); }
  bool operator==(const FactEntry&) const = default;
};

struct FactLog {
  std::vector<FactEntry> entries;
  std::uint64_t next_seq = 0;
  bool operator==(const FactLog&) const = default;
};

struct PlanStep {
  std::string id;
  std::string desc;
  PlanStepStatus status = PlanStepStatus::kPending;
  bool operator==(const PlanStep&) const = default;
};

struct Goal {
  std::string id;
  std::string title;
  GoalStatus status = GoalStatus::kActive;
  std::vector<PlanStep> plan;
  std::vector<std::string> deps;
  std::uint32_t created_turn = 0;
  std::optional<std::uint32_t> suspected_done_at;
  std::optional<std::uint32_t> finalized_at;
  bool operator==(const Goal&) const = default;
};

struct GoalStateTable {
  std::vector<Goal> goals;
  std::optional<std::string> active_goal_id;
  std::uint64_t next_seq = 0;
  bool operator==(const GoalStateTable&) const = default;
};

struct SourceAnchor {
  std::uint32_t turn_from = 0;
  std::uint32_t turn_to = 0;
  bool operator==(const SourceAnchor&) const = default;
};

struct OutputObject {
  std::string id;
  std::string goal_id;
  std::string title;
  nlohmann::json payload;
  std::string summary;
  SourceAnchor source_anchor;
  std::uint32_t created_turn = 0;
  std::vector<std::string> refs_by;
  bool operator==(const OutputObject&) const = default;
};

struct OutputRegistry {
  std::vector<OutputObject> outputs;
  bool operator==(const OutputRegistry&) const = default;
};

// The first and last turn a summary covers, written as a two-element array.
struct TurnRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  bool operator==(const TurnRange&) const = default;
};

struct RollingSummary {
  std::string text;
  std::optional<TurnRange> covers_turns;
  std::uint32_t version = 0;
  bool operator==(const RollingSummary&) const = default;
};

struct DeclaredOutput {
  std::string title;
  nlohmann::json payload;
  bool operator==(const DeclaredOutput&) const = default;
};

// The nine persistent parts, in their written order.
struct GovernanceSnapshot {
  FactLog facts;
  GoalStateTable goals;
  OutputRegistry registry;
  RollingSummary summary;
  std::uint64_t summarized_through = 0;
  std::map<std::string, std::uint32_t> consecutive_completed;
  std::map<std::string, DeclaredOutput> pending_outputs;
  std::uint32_t current_turn = 0;
  std::map<std::string, std::uint32_t> hypothesis_verify_cooldown;
  bool operator==(const GovernanceSnapshot&) const = default;
};

// Built in, never persisted, never changed while a session runs.
struct GovernanceSettings {
  std::uint64_t recent_user_turns = 8;
  double confidence_threshold = 0.8;
  std::uint64_t compaction_max_tokens = 800;
  std::uint64_t max_facts = 30;
  std::uint64_t max_env_pins = 8;
  std::uint64_t payload_budget_tokens = 1200;
  std::uint64_t tool_result_keep_chars = 500;
  std::uint64_t paste_budget_tokens = 2000;
  std::uint64_t request_budget_tokens = 2048;
  std::uint64_t keep_recent_messages = 2;
  std::uint32_t finalize_delay_turns = 3;
  std::uint32_t completions_to_suspect = 2;
};

// How often folding may ask the model, never persisted. A fold that fails is not tried again in
// the same turn, and after each further failure in a row it waits twice as many turns (at most
// kFoldRetryMaxTurns): a service that keeps failing is not sent a window-sized request every
// turn. A span is never given up: what was not folded stays in the conversation.
struct FoldPacing {
  std::uint32_t failures = 0;     // failed fold requests in a row
  std::uint32_t retry_turn = 0;   // no fold request before this turn
  std::string last_error;         // why the last failed one failed
  std::uint32_t pieces_turn = 0;  // the turn `pieces_sent` counts for
  std::uint32_t pieces_sent = 0;
};
// A turn folds at most this many pieces: a long backlog (a resumed session of many megabytes) is
// folded a few windows at a time instead of in one long run of requests.
inline constexpr std::uint32_t kFoldPiecesPerTurn = 4;
inline constexpr std::uint32_t kFoldRetryMaxTurns = 16;

struct GovernanceState {
  GovernanceSnapshot data;
  GovernanceSettings settings;
  std::string judge_model;
  std::string compaction_model;
  bool lifecycle_enabled = true;
  FoldPacing fold_pacing;

  static GovernanceState fresh(std::string model, bool lifecycle_enabled);
  const Goal* active_goal() const;
  Goal* active_goal();
  // The active goal id, or "global" when none is active.
  std::string default_scope() const;
};

// "F001", "g_001": a prefix and the number zero-padded to at least three digits.
std::string format_seq_id(std::string_view prefix, std::uint64_t n);

// A payload whose nesting would pass the snapshot reader's depth limit is kept as its compact
// JSON text in a string, so one oversized declared output cannot make every resume start fresh.
inline constexpr int kMaxPayloadDepth = 123;
int json_depth(const nlohmann::json& j);
nlohmann::json bound_payload_depth(nlohmann::json payload);

// One compact JSON object, members in written order, optional members left out.
std::expected<std::string, json::WriteError> write_snapshot_text(const GovernanceSnapshot& s);
// The strict reader: unknown keys skipped, duplicates (outside maps and payloads), missing
// required members, bad enum spellings, out-of-range numbers and depth 128 are errors.
json::ReadResult<GovernanceSnapshot> read_snapshot_text(std::string_view text);

}  // namespace tevra::agent::governance
