// The session-moving parts of the slash commands, as functions of plain inputs: the host's
// project list, the resume target check (id, folder, space guard), the resume picker's request,
// the branch copy, and the rewind texts. The command runner sends what these return.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/vocabulary.h"
#include "core/host/host_tools.h"
#include "core/base/time.h"
#include "core/session/record.h"

namespace tevra::agent::slash {

namespace fs = std::filesystem;

// The projects ("spaces") the host lets the session switch to.
using ProjectList = host::HostProjectList;

// The file's text as a list: an array of spaces, or {"spaces": [...], "current": "..."}. A
// member named twice in one object, a wrong type or trailing text is an error.
std::expected<ProjectList, std::string> parse_project_list(std::string_view text);
// The file named by PAVIX_PROJECT_LIST; never fails: unset or empty gives the empty list, an
// unreadable or malformed file the empty list and a warning under tevra::space.
ProjectList space_load_project_list();

// Why `/resume <id>` refused, and the text it sends.
struct ResumeRefusal {
  std::string message;
  bool space_guard = false;  // the other-space notice rather than an error about the id or folder
};
// The log `/resume <id>` switches to: the id must be one plain path component; the log must
// exist beside the current one; a target recorded for another project than `project_key` is
// refused.
std::expected<fs::path, ResumeRefusal> resume_target(const fs::path& current_log, std::string_view id,
                                                     const std::optional<std::string>& project_key);
// The project key a log was last recorded for (its header or latest project switch).
std::optional<std::string> session_log_project_key(const fs::path& log_path);

// `/resume` without an id: the sessions of this folder and its repository's other worktrees.
ev::ResumePickerRequest resume_picker_request(const fs::path& current_log, const fs::path& working_dir,
                                              const std::optional<fs::path>& home,
                                              const std::optional<std::string>& project_key);

// `/branch [name]`: the copy's event, or the error text for "branch failed: ".
std::expected<ev::BranchSessionReady, std::string> branch_session(const fs::path& current_log,
                                                                  const std::optional<std::string>& name,
                                                                  base::Instant now);

// "code", "conversation", "both".
std::string_view rewind_mode_name(session::RewindMode mode);
// "rewind <mode> to <id>: restored N files, skipped M, truncated_jsonl=true|false".
std::string rewind_summary_text(session::RewindMode mode, std::string_view checkpoint_id, std::uint64_t restored,
                                std::uint64_t skipped, bool truncated);

}  // namespace tevra::agent::slash
