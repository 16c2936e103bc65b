// Which session a start continues: the newest session of the working directory (--continue), a
// named one that must exist (--resume), a named one that may be new (--session), or none.
// Both session roads call resolve_session before the bootstrap opens the log; the sessions
// subcommand lists a project folder with list_sessions_cli.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/args/cli_args.h"
#include "core/base/time.h"
#include "core/platform/os_error.h"

namespace tevra::cli {

// The working directory as the text every session folder is named after: invalid UTF-8
// replaced, "\\?\" prefixes removed and backslashes turned into slashes.
std::expected<std::string, platform::OsError> current_dir_string();
// The same normalisation applied to a given text.
std::string normalize_dir_text(std::string_view raw);

// `<home>/.pavix/sessions/<session_cwd_hash(cwd)>`.
std::filesystem::path project_sessions_folder(const std::filesystem::path& home, std::string_view cwd);

// One saved session of a project folder, as `sessions list` shows it and --continue picks it.
struct SessionListRow {
  std::string id;                           // the log's name without ".jsonl"
  std::string preview;                      // the first non-blank prompt, white space folded, 60 characters
  std::optional<std::string> profile;       // from the last header
  std::optional<std::string> model;         // from the last header
  std::optional<base::Instant> started_at;  // from the last header
  std::uint64_t turns = 0;                  // turn_end records in the log
  std::filesystem::file_time_type modified;
};

// The sessions (logs ending in ".jsonl" that session::log_begins_session takes for sessions) of a
// project folder, newest modification first, equal times by id in ascending byte order: a
// background agent's log is none. Lines that do not parse are passed over; a log that cannot be
// opened is left out with a warning in the debug log, so one unreadable file never hides the
// others. A missing folder gives an empty list; a folder that cannot be listed fails.
std::expected<std::vector<SessionListRow>, platform::OsError> list_sessions_cli(
    const std::filesystem::path& project_folder);

// The row of one log's text (id and modification time left for the caller).
SessionListRow session_list_row_from_text(std::string_view text);

struct SessionSelectError {
  enum class Kind { NoSessions, SessionNotFound };
  Kind kind = Kind::NoSessions;
  std::string id;              // SessionNotFound
  std::filesystem::path path;  // the project folder, or the expected log path

  std::string to_string() const;
};

using ResolveSessionError = std::variant<SessionSelectError, platform::OsError>;
std::string to_string(const ResolveSessionError& error);

// The session id the start continues, or none for a new session. --continue takes the newest of
// the folder's sessions as list_sessions_cli has them (never a background agent's log) and
// writes "continuing session <id> (<n> turn[s])" to standard error.
std::expected<std::optional<std::string>, ResolveSessionError> resolve_session(const Cli& cli,
                                                                               const std::filesystem::path& home);

}  // namespace tevra::cli
