// The plain values of a session that its front ends are shown: the search guard's verdict on a
// tool result, the task list's items, the questions put to the user and their answers, the rewind
// modes and the summaries the session and rewind pickers list. The session code names them as its
// own (core/session/record.h, listing.h, checkpoint.h) and stores them; they live here so that
// events carry them without the session code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/time.h"

namespace tevra::protocol {

enum class GuardStatus : std::uint8_t { kPass, kTruncated, kBlocked };
enum class GuardReason : std::uint8_t {
  kOk,
  kResultBudgetExceeded,
  kRepoRootBroadSearch,
  kGlobalBackstop,
  kContextBudgetExceeded,
};
enum class TodoStatus : std::uint8_t { kPending, kInProgress, kCompleted };
enum class RewindMode : std::uint8_t { kCode, kConversation, kBoth };

// The repository-search guard's verdict on one tool result.
struct ToolGuardReport {
  std::string tool_name;
  std::string tool_call_id;
  GuardStatus status = GuardStatus::kPass;
  GuardReason reason = GuardReason::kOk;
  std::optional<std::uint64_t> raw_result_bytes;
  std::uint64_t returned_result_bytes = 0;
  std::optional<std::uint64_t> formatted_cap_bytes;
  bool global_backstop_applied = false;
  std::optional<std::string> suggestion;
  bool operator==(const ToolGuardReport&) const = default;
};

struct TodoItem {
  std::string id;
  std::string content;
  std::optional<std::string> active_form;
  std::vector<std::string> blocked_by;
  TodoStatus status = TodoStatus::kPending;
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  bool operator==(const TodoItem&) const = default;
};

struct UserQuestionOption {
  std::string label;
  std::string description;
  std::optional<std::string> preview;
  bool operator==(const UserQuestionOption&) const = default;
};

struct UserQuestion {
  std::string question;
  std::string header;
  bool multi_select = false;
  std::vector<UserQuestionOption> options;
  bool operator==(const UserQuestion&) const = default;
};

struct UserQuestionAnswer {
  std::string question;
  std::vector<std::string> selected;
  std::optional<std::string> free_text;
  bool operator==(const UserQuestionAnswer&) const = default;
};

// A saved session as the pickers list it.
struct SessionSummary {
  std::string id;
  std::filesystem::path path;
  std::optional<std::string> first_prompt;
  std::optional<std::string> last_prompt;
  std::optional<std::string> title;
  std::optional<std::string> project_key;
  std::optional<std::filesystem::path> cwd;
  std::uint64_t size_bytes = 0;
  std::uint64_t message_count = 0;  // extrapolated from the head for sampled logs
  std::uint64_t turn_count = 0;     // the user's messages, counted as message_count is
  base::Instant modified{};
};

struct RewindWarning {
  std::string message;  // "<n> paths skipped during checkpoint; not restored"
  std::uint64_t skipped_paths = 0;
  bool operator==(const RewindWarning&) const = default;
};

// A checkpoint as the rewind pickers list it.
struct CheckpointSummary {
  std::string id;
  std::string label;
  // The prompt of the turn the checkpoint closes: what the user asked then.
  std::string prompt;
  base::Instant created_at{};
  std::uint64_t file_count = 0;
  std::string diff_excerpt;
  std::optional<RewindWarning> warning;
  bool operator==(const CheckpointSummary&) const = default;
};

}  // namespace tevra::protocol
