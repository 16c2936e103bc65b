// The prompt history as the UI keeps it: a recall list (newest first, at most 100 entries) that
// Up and Down walk, backed by the shared history.jsonl that every submitted prompt, slash command
// and shell command is appended to. The file is read from its end, so a large shared history
// costs only the lines needed, and a line that is not valid UTF-8 or not an entry is skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/async/cancel_token.h"
#include "core/session/error.h"
#include "core/session/history.h"
#include "ui/tui/app/app.h"

namespace tevra::tui::app {

inline constexpr std::size_t kHistoryLimit = session::kPromptHistoryLimit;

// The newest `limit` entries of `project` in `file`, newest first, read backwards from the end.
// A missing or unreadable file gives what was found so far.
// A cancelled token stops the reading with what was found. With `upto`, only the file's first
// `upto` bytes are read: what was appended after that moment is already in the recall list.
std::vector<session::HistoryEntry> read_prompt_history(const std::filesystem::path& file, std::string_view project,
                                                       std::size_t limit = kHistoryLimit,
                                                       const async::CancelToken* cancel = nullptr,
                                                       std::optional<std::uint64_t> upto = std::nullopt);
// Truncates the file before its last non-blank line when that line is exactly `entry`, under
// the file's lock; found from the end. False when it was not (or the file is missing).
std::expected<bool, session::SessionError> withdraw_history_line(const std::filesystem::path& file,
                                                                 const session::HistoryEntry& entry);

// Fills the app's history from the file for the project of its working directory.
void load_prompt_history(TuiApp& app);
// The same in two steps, so the file can be read off the UI thread: where the history is (the
// project key and the file), then the entries read merged behind those recorded meanwhile.
void locate_prompt_history(TuiApp& app);
void merge_loaded_history(TuiApp& app, std::vector<session::HistoryEntry> loaded);
// Records a submission: at the front of the recall list (cut to 100) and appended to the file
// unless TEVRA_SKIP_PROMPT_HISTORY is set. Returns the entry.
session::HistoryEntry append_prompt_history(TuiApp& app, std::string_view text, bool bash);
// Takes an interrupted prompt's entry back: from the front of the list when equal, and the
// file's last line when it is this entry (unless TEVRA_SKIP_PROMPT_HISTORY is set).
void withdraw_prompt_history(TuiApp& app, const session::HistoryEntry& entry);
// Recall index none, filter "every entry", saved composer text dropped.
void reset_history_recall(TuiApp& app);
// The k-th entry (newest first) among those matching `filter` (2: all; else the bash flag).
const session::HistoryEntry* history_nth_match(const TuiApp& app, std::size_t k, std::uint8_t filter);

}  // namespace tevra::tui::app
