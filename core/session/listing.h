// Summaries of the saved sessions of a project folder for the session pickers: who the session
// is, the first and last prompt, its length and when it was last written. Large logs are
// sampled at both ends instead of read whole. Used by the resume picker and the UI's picker.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/time.h"
#include "core/protocol/session_values.h"
#include "core/session/error.h"

namespace tevra::session {

using protocol::SessionSummary;

// Logs up to this size are read whole; larger ones are sampled (32 KiB from each end).
inline constexpr std::uint64_t kListWholeReadLimit = 262144;
inline constexpr std::uint64_t kListSampleBytes = 32768;

// The message trimmed and cut to 60 characters, "…" appended when it was longer.
std::string session_prompt_preview(std::string_view text);

// Whether a log whose first line (without its line end) is `line` is one of its folder's
// sessions, by what that line says: it must be whole (`whole`: a line end follows it) and a
// header that does not mark a background agent's log. Every log the system starts begins with
// its header, written at once, so a log cut anywhere by a hard kill either still begins so or says
// nothing of being a session: an empty log, part of a first line, or an agent's header.
bool log_begins_session(std::string_view line, bool whole);

// log_begins_session of the log at `path`'s first line, reading no more of it than that line (a
// first line longer than `max_line` bytes, which no header is, counts as no session). An error
// opening or reading the log is returned.
std::expected<bool, SessionError> log_file_begins_session(const std::filesystem::path& path,
                                                          std::size_t max_line = 1 << 20);

// One summary per plain *.jsonl file of the folder (symbolic links are skipped) that is one of
// its sessions (log_begins_session), in listing order. A missing folder gives an empty list; any
// other error fails the whole listing.
std::expected<std::vector<SessionSummary>, SessionError> list_sessions(const std::filesystem::path& folder);

// Newest first (stable), without `exclude_id` and without later duplicates of an id.
std::vector<SessionSummary> session_summaries_sort_filter(std::vector<SessionSummary> list,
                                                          const std::optional<std::string>& exclude_id);

// Every project folder under the sessions root (folders only, links skipped), sorted and
// filtered: the UI's picker over all projects. A missing root gives an empty list.
std::expected<std::vector<SessionSummary>, SessionError> list_all_sessions(
    const std::filesystem::path& sessions_root, const std::optional<std::string>& exclude_id);

// The resume picker's list: the project folders of `dirs` (each taken once) under
// <home>/.pavix/sessions, sorted and filtered.
std::expected<std::vector<SessionSummary>, SessionError> resume_picker_sessions(
    const std::filesystem::path& home, const std::vector<std::string>& dirs,
    const std::optional<std::string>& exclude_id);

}  // namespace tevra::session
