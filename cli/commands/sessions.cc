/*
 * Runs the session subcommand held in the parsed arguments against the saved logs of the current
 * directory. sessions_command_run picks a handler by the type it finds; the handler works out a
 * folder or log path, calls the session store and appends its text to output.out, while a failure
 * comes back as a CliError for the caller. Rewinding has an order to keep: take the hold, check
 * the checkpoint's paths, then rewind. The text builders get their rows and the time as arguments,
 * so they work without a session on disk.
 */
#include "cli/commands/sessions.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/platform/model_path.h"
#include "core/session/checkpoint_json.h"
#include "core/platform/paths.h"
#include "core/session/hold.h"
#include "core/session/writer.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

// The folder depends on both the home and the current directory, so a session is found only when
// the command runs from the directory it belongs to.
std::expected<fs::path, CliError> project_folder() {
  auto cwd = current_dir_string();
  if (!cwd) return std::unexpected(CliError(cwd.error().to_string()));
  auto home = platform::home_dir();
  if (!home) return std::unexpected(CliError("home dir unavailable"));
  return project_sessions_folder(*home, *cwd);
}

// Success means only that the id is valid and has a path; the log itself may be missing, so
// callers still have to handle that.
std::expected<fs::path, CliError> session_path_cli(std::string_view id) {
  auto folder = project_folder();
  if (!folder) return std::unexpected(folder.error());
  auto path = session::session_file_path(*folder, id);
  if (!path) return std::unexpected(CliError(path.error().to_string()));
  return *path;
}

// Conversation leaves the switch and shares the last return, which also gives a value outside the
// enum the mode that restores no files.
session::RewindMode store_mode(RewindMode mode) {
  switch (mode) {
    case RewindMode::Code: return session::RewindMode::kCode;
    case RewindMode::Both: return session::RewindMode::kBoth;
    case RewindMode::Conversation: break;
  }
  return session::RewindMode::kConversation;
}

std::expected<int, CliError> run_list(const SessionsList& args, CommandOutput& output) {
  auto folder = project_folder();
  if (!folder) return std::unexpected(folder.error());
  const base::Instant now = base::now();
  auto rows = list_sessions_cli(*folder);
  if (!rows) return std::unexpected(CliError(rows.error().to_string()));
  // Previews are prompts a host may have fed in; profiles and models come from the log.
  output.out += terminal_text(sessions_list_text(*rows, args.limit, now), output.terminal);
  return 0;
}

std::expected<int, CliError> run_checkpoints(const SessionsCheckpoints& args, CommandOutput& output) {
  auto path = session_path_cli(args.session);
  if (!path) return std::unexpected(path.error());
  auto list = session::list_checkpoints(*path);
  if (!list) return std::unexpected(CliError(list.error().to_string()));
  // JSON is handled before the empty check, so a session without checkpoints prints `[]` and a
  // script can parse the output either way.
  if (args.json) {
    output.out += checkpoints_json_text(*list) + "\n";
    return 0;
  }
  if (list->empty()) {
    output.out += "No checkpoints found for session " + args.session + ".\n";
    return 0;
  }
  std::string text;
  // Labels come from the log, so the joined text goes through terminal_text before it is printed.
  for (const auto& c : *list) text += c.id + "  " + c.label + "  " + std::to_string(c.file_count) + " files\n";
  output.out += terminal_text(text, output.terminal);
  return 0;
}

std::expected<int, CliError> run_rewind(const SessionsRewind& args, CommandOutput& output) {
  auto cwd = current_dir_string();
  if (!cwd) return std::unexpected(CliError(cwd.error().to_string()));
  auto path = session_path_cli(args.session);
  if (!path) return std::unexpected(path.error());
  // A session another live pavix has open is not rewound under it: its log would be cut or
  // written while that process appends to it. The hold is kept until the rewind is done, so no
  // process opens the session meanwhile; one that cannot be held at all is refused, as at a
  // session's start. (A missing log fails below, with no folder made for it here.)
  std::optional<session::SessionHold> hold;
  std::error_code ec;
  if (fs::exists(*path, ec)) {
    auto taken = session::SessionHold::take(*path);
    if (!taken) return std::unexpected(CliError(taken.error().to_string()));
    hold = std::move(*taken);
  }
  const fs::path workspace(*cwd);
  // A conversation rewind restores no files, so a bad path in the checkpoint does not stop it.
  if (args.mode != RewindMode::Conversation) {
    // Every file the checkpoint names is checked before anything is touched.
    auto records = session::checkpoint_read_session_records(*path);
    if (!records) return std::unexpected(CliError(records.error().to_string()));
    // An id that selects no checkpoint skips the check and is left to rewind_to_checkpoint below.
    if (auto target = session::checkpoint_select_for_rewind(*records, args.checkpoint)) {
      if (auto checked = check_checkpoint_paths(target->files, workspace); !checked) {
        return std::unexpected(checked.error());
      }
    }
  }
  auto report = session::rewind_to_checkpoint(*path, workspace, args.checkpoint, store_mode(args.mode));
  if (!report) return std::unexpected(CliError(report.error().to_string()));
  if (args.json) {
    // ordered_json keeps the keys in the order they are added here; plain json would sort them by
    // name.
    ordered_json j = ordered_json::object();
    j["restoredFiles"] = report->restored_files;
    j["skippedFiles"] = report->skipped_files;
    j["invalidatedCheckpointIds"] = report->invalidated_checkpoint_ids;
    j["truncatedJsonl"] = report->truncated_jsonl;
    // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler
    // would throw.
    output.out += j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    return 0;
  }
  output.out += "rewound " + args.session + " to " + args.checkpoint + ": restored " +
                std::to_string(report->restored_files) + " files, skipped " + std::to_string(report->skipped_files) +
                ", truncated_jsonl=" + (report->truncated_jsonl ? "true" : "false") + "\n";
  return 0;
}

}  // namespace

// Division drops the remainder, so an age is rounded down: 3599 s gives "59m ago" and 86399 s
// gives "23h ago".
std::string session_age_text(const std::optional<base::Instant>& started_at, base::Instant now) {
  if (!started_at) return "?";
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *started_at).count();
  // A start later than `now`, as after a clock change, counts as 0 s instead of printing a
  // negative age.
  const long long s = seconds < 0 ? 0 : seconds;
  if (s < 60) return std::to_string(s) + "s ago";
  if (s < 3600) return std::to_string(s / 60) + "m ago";
  if (s < 86400) return std::to_string(s / 3600) + "h ago";
  return std::to_string(s / 86400) + "d ago";
}

// The note depends on the rows alone: with rows present and a limit of 0 the result is an empty
// string.
std::string sessions_list_text(const std::vector<SessionListRow>& rows, std::uint64_t limit, base::Instant now) {
  if (rows.empty()) return "No sessions found in this cwd. Start one with `pavix`.\n";
  std::string text;
  // The minimum is taken in 64 bits before the cast, so a huge limit cannot be cut short where
  // size_t is narrower.
  const std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(limit, rows.size()));
  for (std::size_t i = 0; i < shown; ++i) {
    const SessionListRow& r = rows[i];
    std::string model = "?";
    if (r.profile && r.model) {
      model = *r.profile + "/" + *r.model;
    } else if (r.profile || r.model) {
      model = r.profile ? *r.profile : *r.model;
    }
    text += r.id + "  " + session_age_text(r.started_at, now) + "  " + std::to_string(r.turns) + " turns  " + model +
            "  " + (r.preview.empty() ? std::string("-") : r.preview) + "\n";
  }
  return text;
}

std::string checkpoints_json_text(const std::vector<session::CheckpointSummary>& list) {
  ordered_json array = ordered_json::array();
  for (const auto& c : list) array.push_back(session::checkpoint_summary_json(c));
  return array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Stops at the first bad file. The test on the path's text comes first, then the one that follows
// links on disk.
std::expected<void, CliError> check_checkpoint_paths(const std::vector<session::CheckpointFile>& files,
                                                     const fs::path& workspace) {
  // The root is resolved too, because a workspace reached through a link would otherwise not match
  // the resolved parents below.
  const fs::path root = platform::resolve_links_allow_missing(workspace);
  for (const auto& f : files) {
    bool dotdot = false;
    // Compares whole components: "a..b" passes, while "a/../b" is refused even though it would
    // stay inside.
    for (const auto& part : f.path) dotdot = dotdot || part == "..";
    // Joining an absolute path to the workspace would discard the workspace, so it is refused
    // before the join below.
    if (f.path.empty() || f.path.is_absolute() || dotdot) {
      return std::unexpected(
          CliError("checkpoint path refused (absolute, empty or containing ..): " + f.path.string()));
    }
    // For "escape/victim.txt" this resolves the folder "escape"; if that links outside, the file
    // is refused. Folders that do not exist yet are allowed.
    const fs::path parent = platform::resolve_links_allow_missing((workspace / f.path).parent_path());
    if (!platform::path_within(parent.string(), root.string())) {
      return std::unexpected(CliError("checkpoint path leaves the working directory: " + f.path.string()));
    }
  }
  return {};
}

std::expected<int, CliError> sessions_command_run(const SessionsArgs& args, CommandOutput& output) {
  return std::visit(
      [&](const auto& command) -> std::expected<int, CliError> {
        using T = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<T, SessionsList>) {
          return run_list(command, output);
        } else if constexpr (std::is_same_v<T, SessionsCheckpoints>) {
          return run_checkpoints(command, output);
        } else {
          return run_rewind(command, output);
        }
      },
      args.command);
}

}  // namespace tevra::cli
