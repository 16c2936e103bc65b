// The fixed texts and small rules of a turn: retry messages, the self-check and final-answer
// nudges, the stall detector, the changed-files and git outputs, the overflow phrases, the
// checkpoint record and the task's analytics outcome. Pure functions, so the turn driver's
// decisions can be checked without a model.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/time.h"
#include "core/provider/agent_types.h"
#include "core/session/record.h"
#include "core/tools/file/checkpoint_baselines.h"

namespace tevra::agent {

// ---- retries -----------------------------------------------------------------------------------

inline constexpr std::uint32_t kProviderAttempts = 3;
inline constexpr std::uint32_t kEmptyRetries = 3;
inline constexpr std::uint32_t kMaxTokensCap = 65536;

// The first context-overflow phrase found in the lower-cased body, in the fixed order.
std::optional<std::string> context_overflow_phrase(std::string_view body);
std::string overflow_retry_message(std::string_view phrase);
std::string empty_retry_message(std::uint32_t n);
std::uint32_t doubled_max_tokens(std::uint32_t old_limit);
std::string max_tokens_retry_message(std::uint32_t old_limit, std::uint32_t new_limit);
// The notice of a request sent again after its answer was cut off while being shown: `cause` is
// the failure's text, `notice` the retry notice ("...; retrying in 1s (attempt 2/3).").
std::string stream_cut_retry_message(std::string_view cause, std::string_view notice);

// A streamed call as the cut-input check sees it.
struct StreamedCall {
  std::string id;
  std::string name;
  std::string input;
};
// The first call whose input does not parse as JSON and whose end never arrived.
std::optional<std::size_t> find_cut_tool_call(std::span<const StreamedCall> calls,
                                              std::span<const std::string> completed_ids);

// ---- answer end --------------------------------------------------------------------------------

extern const std::string_view kFinalAnswerNudge;
extern const std::string_view kRepeatedAnswerStall;
extern const std::string_view kNoToolIdleStall;
extern const std::string_view kStopHookFeedbackHead;
// What the model is told after an answer that said tool calls follow and held none, and the
// kind of the warning the front ends see then.
extern const std::string_view kAnswerWithoutCallNote;
inline constexpr std::string_view kAnswerWithoutCallKind = "no_call";
// What the session log holds in place of an answer it could not take.
std::string lost_answer_note(std::string_view why);
// What the conversation says after a turn the user interrupted: the model reads the interrupted
// request as given up, not as part of the next one.
extern const std::string_view kInterruptedTurnNote;

// The stop reason of a turn whose last tool step a PostToolBatch hook blocked (the kind of the
// warning that named the hook's reason).
inline constexpr std::string_view kBatchBlockedStop = "posttoolbatch_block";

// The self-check with its todo and unverified-change parts.
std::string self_check_text(std::span<const std::string> open_todos, std::span<const std::string> unverified);

enum class StallKind { kRepeatedAnswer, kNoToolIdle };
std::string_view stall_kind_name(StallKind kind);
std::string_view stall_text(StallKind kind);

// The window of the last end-of-turn answers (at most 4).
struct AnswerFingerprint {
  std::uint64_t hash = 0;
  bool tool_step = false;
};
void answer_window_push(std::deque<AnswerFingerprint>& window, AnswerFingerprint entry);
// The stall the last three entries show, if any.
std::optional<StallKind> detect_stall(const std::deque<AnswerFingerprint>& window);

// "turn {n} 修改了文件 a、b 等 {total} 个文件" from paths relative to the workspace root.
std::string changed_files_text(std::uint32_t turn_index, std::vector<std::string> relative_paths);

// The goal output of a successful run_bash that committed or pushed; none otherwise.
std::optional<std::string> git_command_output_text(std::string_view command, std::string_view result_text);

// ---- checkpoint --------------------------------------------------------------------------------

// "cp-<UTC %Y%m%dT%H%M%S>-<32 hex>".
std::string checkpoint_id_new(base::Instant now);
// The record of a finished turn's checkpoint: "Turn {i} - {n} files".
session::rec::Checkpoint checkpoint_record(const tools::FinalizedCheckpoint& finalized, std::uint32_t turn_index,
                                           base::Instant id_time, base::Instant created_at);

// ---- task outcome ------------------------------------------------------------------------------

// `result` and `extra` of the finish event for a stop reason or an error.
std::pair<std::string, std::string> task_outcome_words(const provider::StopReason& stop);
std::pair<std::string, std::string> task_outcome_words(const provider::AgentError& error);

}  // namespace tevra::agent
