// The markdown transcript of a session log for the /export command: user and assistant
// messages, optionally tool calls with their results, todo changes and clear marks, written to
// a new file beside earlier exports.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/time.h"
#include "core/session/error.h"
#include "core/session/record.h"

namespace tevra::session {

struct ExportOutcome {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  std::uint64_t message_count = 0;  // user_message and assistant_text records of the whole log
};

struct ExportError {
  bool io = false;  // an I/O failure: shown as "io error: <system text>"
  std::string message;
  std::string to_string() const { return io ? "io error: " + message : message; }
};

// The log's records in file order; a line that does not parse is skipped with the warning
// "export: skipping corrupt session line: <error>" (target tevra_core::export).
std::expected<std::vector<SessionRecord>, ExportError> export_read_session_records(
    const std::filesystem::path& log_path);

// A text of at most 2048 bytes unchanged; a longer one cut on a character boundary with
// "\n... [+N bytes truncated]".
std::string export_truncate_2048(std::string_view text);

// The transcript of `records` (`fallback_id` names it when there is no header).
std::string export_render_markdown(const std::vector<SessionRecord>& records, std::string_view fallback_id,
                                   bool include_tools);

// Chooses the output (relative paths under `cwd`; without one <home>/.pavix/exports/<id>-<UTC
// time>.md, `home` defaulting to the user's home folder), refuses protected folders, and writes
// the transcript to a file it creates: when the name is taken, "-1" ... "-99" goes before the
// extension. An existing file or link is never written through.
std::expected<ExportOutcome, ExportError> session_export_markdown(
    const std::filesystem::path& log_path, const std::filesystem::path& cwd,
    const std::optional<std::filesystem::path>& output, bool include_tools, base::Instant now = base::now(),
    const std::optional<std::filesystem::path>& home = std::nullopt);

}  // namespace tevra::session
