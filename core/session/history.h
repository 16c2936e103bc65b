// The prompt history of the full-screen UI: one append-only JSON-lines file shared by all
// projects, each line one submitted entry with its project key. Several program instances append
// to it at once; appends and the withdrawal of a taken-back prompt lock the file.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/error.h"
#include "core/session/error.h"

namespace tevra::session {

inline constexpr std::size_t kPromptHistoryLimit = 100;

struct HistoryEntry {
  std::string display;
  std::int64_t timestamp_ms = 0;
  std::string project;
  std::string session_id;  // "unknown" when there is no session log
  bool bash = false;       // a shell command typed with a leading "!" (stored without it)
  bool operator==(const HistoryEntry&) const = default;
};

// $TEVRA_HOME/history.jsonl (an empty TEVRA_HOME counts as unset), else ~/.pavix/history.jsonl;
// nullopt when neither folder is known.
std::optional<std::filesystem::path> history_file_path();

// The folder holding .git, going up from `dir`; for a linked worktree the main checkout (through
// its gitdir and commondir files), so every worktree of a repository shares one key. `dir`
// itself when there is no repository or the git files cannot be read.
std::string project_root_for_history(const std::filesystem::path& dir);

// One line as an entry (object, or array of the five values); keys outside the entry ignored.
json::ReadResult<HistoryEntry> history_entry_from_json(std::string_view line);
// The entry as its compact line, without the line end.
std::string history_entry_to_json(const HistoryEntry& entry);

// The newest `limit` entries of `project`, newest first. Problems give an empty or partial list.
std::vector<HistoryEntry> history_read(const std::filesystem::path& file, std::string_view project,
                                       std::size_t limit = kPromptHistoryLimit);
// Appends the entry as one whole line (file 0600, folders 0700) under the file's lock.
std::expected<void, SessionError> history_append(const std::filesystem::path& file, const HistoryEntry& entry);
// Removes the file's last non-blank line when it is exactly `entry`; re-checked under the lock,
// so a line another instance appended meanwhile is never cut. True when a line was removed;
// false also when the file cannot be opened (it is then left alone).
std::expected<bool, SessionError> history_withdraw(const std::filesystem::path& file, const HistoryEntry& entry);

// The UI's in-memory history (newest first) over the file, following the appending and
// withdrawal contract: memory first, then the file unless TEVRA_SKIP_PROMPT_HISTORY is set;
// failures are logged ("failed to append input history", "failed to undo input history entry").
class PromptHistory {
 public:
  // Loads the entries of the project of `working_dir`.
  explicit PromptHistory(const std::filesystem::path& working_dir);

  const std::deque<HistoryEntry>& entries() const { return entries_; }
  const std::string& project() const { return project_; }

  // Builds and records the entry of a submitted prompt; returns it for a later withdrawal.
  HistoryEntry append(std::string display, bool bash, std::string session_id, std::int64_t now_ms);
  void withdraw(const HistoryEntry& entry);

 private:
  std::string project_;
  std::optional<std::filesystem::path> file_;
  std::deque<HistoryEntry> entries_;
};

}  // namespace tevra::session
