// The per-turn reminders: short texts rebuilt from live state before every request (background
// tasks, files in context, the TODO list, plan mode, the skill listing) and the two texts the turn
// driver writes into the conversation itself (the dropped-skill marker and synthetic prompts).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/background/bg_meta.h"
#include "core/base/time.h"
#include "core/provider/message.h"
#include "core/session/record.h"

namespace tevra::session {
class SharedSessionWriter;
}

namespace tevra::prompt {

namespace fs = std::filesystem;
using provider::Message;

// ---- background tasks ------------------------------------------------------------------------

struct BgQuestion {
  std::string question_id;
  std::string question;
};
struct BgNotice {
  std::string task_id;
  std::string status;
  std::string summary;
  std::optional<std::string> result;
};
struct BgTaskMailState {
  std::optional<std::string> progress;
  std::optional<BgQuestion> open_question;
  std::vector<BgQuestion> timed_out;
};
// A copy of the agent's mailbox, taken under its lock.
struct BgMailboxView {
  std::vector<BgNotice> notices;                                   // pending completion notices
  std::vector<std::pair<std::string, BgQuestion>> open_questions;  // (task id, question)
  std::map<std::string, BgTaskMailState> tasks;                    // per dispatched task
};

// Where the reminder reads the background tasks from. The background-agents area implements it;
// until then the agent holds the empty one.
class BackgroundTaskAccess {
 public:
  virtual ~BackgroundTaskAccess() = default;
  // The tasks whose parent is this session log, or the listing's error text.
  virtual std::expected<std::vector<std::pair<std::string, background::BgMeta>>, std::string> session_tasks(
      const fs::path& session_log) const = 0;
  virtual BgMailboxView mailbox() const = 0;
};
class NoBackgroundTasks final : public BackgroundTaskAccess {
 public:
  std::expected<std::vector<std::pair<std::string, background::BgMeta>>, std::string> session_tasks(
      const fs::path&) const override {
    return std::vector<std::pair<std::string, background::BgMeta>>{};
  }
  BgMailboxView mailbox() const override { return {}; }
};

// "59s", "2m5s", "2m", "1h2m", "1h".
std::string format_task_age(std::int64_t seconds);
// Whitespace runs collapsed, cut to `n` characters plus "…", double quotes escaped.
std::string quote_one_line_truncated(std::string_view text, std::size_t n);
// Every run of CR and LF replaced by one space.
std::string flatten_newlines(std::string_view text);

// The background-tasks reminder. `to_load` names the tools it points to (bg_cancel, bg_reply)
// that the model must first load through tool_search: each line that points to one says how.
std::optional<Message> background_tasks_reminder(const fs::path& session_log, const BackgroundTaskAccess& access,
                                                 base::Instant now, const std::set<std::string>& to_load = {});
std::optional<std::string> single_text_block_text(const Message* message);

// ---- ephemeral context -----------------------------------------------------------------------

struct FileInContext {
  std::string path;
  std::uint64_t size = 0;
};

struct EphemeralInputs {
  std::optional<std::string> skeleton;  // the code-index skeleton, when readable without waiting
  std::optional<std::string> background_text;
  std::vector<FileInContext> files;  // the ReadTracker's entries
  std::span<const session::TodoItem> todos;
  bool task_tools_withheld = false;
  bool plan_mode = false;
};

extern const std::string_view kTodoInstructions;
extern const std::string_view kPlanModeReminder;

// "<system-reminder>\n{text}\n</system-reminder>" as a synthetic user message, the text masked as
// inject_synthetic_user_message masks its own.
Message system_reminder_message(std::string_view text);
std::optional<Message> ephemeral_context_text(const EphemeralInputs& in);
std::string files_in_context_text(std::vector<FileInContext> files);
std::string todo_list_text(std::span<const session::TodoItem> todos);

// ---- skills ----------------------------------------------------------------------------------

struct SkillEntry {
  std::string name;
  std::string description;
};
struct AlwaysOnFilter {
  std::set<std::string, std::less<>> names;
  std::vector<std::string> prefixes;
  bool matches(std::string_view name) const;
};
extern const std::string_view kSkillListingHeader;

// The listing within `budget` bytes, and the names it lists in ranked order.
std::optional<std::pair<Message, std::vector<std::string>>> skill_listing_reminder(
    std::span<const SkillEntry> skills_by_name, const std::set<std::string, std::less<>>& announced,
    std::uint64_t budget, const std::optional<std::string>& request_text, const AlwaysOnFilter& always_on);

std::string skill_dropped_marker(std::string_view skill_name);

// ---- synthetic prompts -----------------------------------------------------------------------

// Records a user_message, appends the synthetic message and logs the drive start ("turn_stall"
// is logged as the trigger "stall_nudge"). The text is masked first (known_secrets), in the
// conversation as in the log.
void inject_synthetic_user_message(std::vector<Message>& conversation, session::SharedSessionWriter* writer,
                                   std::string_view text, std::string_view trigger, std::string& out_trigger,
                                   std::uint64_t drive_seq, std::uint32_t user_turn_index);

}  // namespace tevra::prompt
