#include "cli/startup/session_select.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "cli/startup/file_text.h"
#include "core/base/strings.h"
#include "core/base/text_fold.h"
#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/session/listing.h"
#include "core/session/record.h"
#include "core/session/writer.h"

namespace tevra::cli {

namespace fs = std::filesystem;

std::string normalize_dir_text(std::string_view raw) {
  std::string text = base::utf8_lossy(raw);
  if (text.starts_with("\\\\?\\UNC\\")) {
    text = "\\\\" + text.substr(8);
  } else if (text.starts_with("\\\\?\\")) {
    text.erase(0, 4);
  }
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::expected<std::string, platform::OsError> current_dir_string() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::unexpected(platform::OsError{ec.value(), ""});
  return normalize_dir_text(cwd.native());
}

fs::path project_sessions_folder(const fs::path& home, std::string_view cwd) {
  return home / ".pavix" / "sessions" / session::session_cwd_hash(cwd);
}

namespace {

constexpr std::size_t kPreviewChars = 60;

// The kinds a listing reads; a line that names none of them is not parsed at all.
bool may_matter(std::string_view line, bool want_preview) {
  return line.find("turn_end") != std::string_view::npos || line.find("header") != std::string_view::npos ||
         (want_preview && line.find("user_message") != std::string_view::npos);
}

// Sums up a log one line at a time; `whole` is false only for a last line without its line end.
class RowScan {
 public:
  void line(std::string_view line, bool whole) {
    // The first line says whether the log is one of the folder's sessions at all.
    if (first_) {
      first_ = false;
      session_ = session::log_begins_session(line, whole);
    }
    if (!may_matter(line, row_.preview.empty())) return;
    auto record = session::session_record_parse_line(line);
    if (!record) return;
    if (const auto* header = std::get_if<session::rec::Header>(&*record)) {
      row_.profile = header->profile;
      row_.model = header->model;
      row_.started_at = header->started_at;
    } else if (const auto* message = std::get_if<session::rec::UserMessage>(&*record)) {
      if (row_.preview.empty())
        row_.preview = base::truncate_with_ellipsis(base::fold_white_space(message->content), kPreviewChars);
    } else if (std::holds_alternative<session::rec::TurnEnd>(*record)) {
      if (row_.turns != UINT64_MAX) ++row_.turns;
    }
  }
  SessionListRow take() { return std::move(row_); }
  bool session() const { return session_; }

 private:
  SessionListRow row_;
  bool first_ = true;
  bool session_ = false;
};

// A log's row, and whether the log is one of its folder's sessions.
struct ScannedRow {
  SessionListRow row;
  bool session = false;
};

// The row of the log at `path`, read a piece at a time: a listing holds one line of a log, never
// the whole file (a long session's log runs to hundreds of megabytes). Nothing when it is missing.
std::expected<std::optional<ScannedRow>, platform::OsError> session_list_row_from_file(const fs::path& path) {
  RowScan scan;
  std::string carry;  // the start of a line whose end is not read yet
  auto found = read_file_pieces(path, [&](std::string_view piece) {
    for (std::size_t nl = piece.find('\n'); nl != std::string_view::npos; nl = piece.find('\n')) {
      if (carry.empty()) {
        scan.line(piece.substr(0, nl), true);
      } else {
        carry.append(piece.substr(0, nl));
        scan.line(carry, true);
        carry.clear();
      }
      piece.remove_prefix(nl + 1);
    }
    carry.append(piece);
  });
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<ScannedRow>();
  if (!carry.empty()) scan.line(carry, false);
  const bool session = scan.session();
  return std::optional<ScannedRow>(ScannedRow{scan.take(), session});
}

// A log of a project folder, before it is read.
struct SessionLog {
  std::string id;
  fs::path path;
  fs::file_time_type modified;
};

void warn_unreadable(const fs::path& path, const platform::OsError& error) {
  TEVRA_WARN(log::targets::kSession, "skipping unreadable session log", log::field("path", path.string()),
             log::field("err", error.to_string()));
}

// The logs of a project folder in listing order, from their names and times alone; one whose
// time cannot be read is left out with a warning.
std::expected<std::vector<SessionLog>, platform::OsError> session_logs(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::vector<SessionLog>{};
  if (ec) return std::unexpected(platform::OsError{ec.value(), "cannot list " + folder.string()});
  std::vector<SessionLog> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".jsonl") continue;
    const std::string id = base::utf8_is_valid(p.stem().native()) ? p.stem().native() : std::string();
    if (id.empty()) continue;
    std::error_code stat_ec;
    const auto modified = fs::last_write_time(p, stat_ec);
    if (stat_ec) {
      warn_unreadable(p, platform::OsError{stat_ec.value(), "cannot read " + p.string()});
      continue;
    }
    out.push_back(SessionLog{id, p, modified});
  }
  if (ec) return std::unexpected(platform::OsError{ec.value(), "cannot list " + folder.string()});
  std::stable_sort(out.begin(), out.end(), [](const SessionLog& a, const SessionLog& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.id < b.id;
  });
  return out;
}

// The log's row, or nothing: with a warning when it cannot be read, silently when it is no
// session of the folder (a background agent's log, or one a hard kill cut within its header).
std::optional<SessionListRow> readable_row(const SessionLog& log) {
  auto row = session_list_row_from_file(log.path);
  if (row && !*row) row = std::unexpected(platform::OsError{ENOENT, "cannot read " + log.path.string()});
  if (!row) {
    warn_unreadable(log.path, row.error());
    return std::nullopt;
  }
  if (!(*row)->session) {
    TEVRA_DEBUG(log::targets::kSession, "passing over a log that is no session of the folder",
                log::field("path", log.path.string()));
    return std::nullopt;
  }
  (*row)->row.id = log.id;
  (*row)->row.modified = log.modified;
  return std::move((*row)->row);
}

}  // namespace

SessionListRow session_list_row_from_text(std::string_view rest) {
  RowScan scan;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    scan.line(rest.substr(0, nl), nl != std::string_view::npos);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  return scan.take();
}

std::expected<std::vector<SessionListRow>, platform::OsError> list_sessions_cli(const fs::path& folder) {
  auto logs = session_logs(folder);
  if (!logs) return std::unexpected(logs.error());
  // One log that cannot be read (no permission, a dangling link, a folder) is left out; the
  // others are still listed.
  std::vector<SessionListRow> out;
  for (const SessionLog& log : *logs) {
    if (auto row = readable_row(log)) out.push_back(std::move(*row));
  }
  return out;
}

std::string SessionSelectError::to_string() const {
  if (kind == Kind::NoSessions) {
    return "--continue: no sessions found under " + path.string() +
           ". Run `pavix` to start one, or `pavix sessions list` to inspect.";
  }
  return "--resume " + id + ": session not found at " + path.string() +
         ". List with `pavix sessions list` (sessions are cwd-scoped).";
}

std::string to_string(const ResolveSessionError& error) {
  if (const auto* s = std::get_if<SessionSelectError>(&error)) return s->to_string();
  return std::get<platform::OsError>(error).to_string();
}

std::expected<std::optional<std::string>, ResolveSessionError> resolve_session(const Cli& cli, const fs::path& home) {
  // A plain start names no earlier session: no folder to look in.
  if (!cli.continue_session && !cli.resume) return cli.session;
  auto cwd = current_dir_string();
  if (!cwd) return std::unexpected(ResolveSessionError{cwd.error()});
  const fs::path folder = project_sessions_folder(home, *cwd);
  if (cli.continue_session) {
    // The newest readable log: only it is read (for its turns), not every log of the folder.
    auto logs = session_logs(folder);
    for (const SessionLog& log : logs ? *logs : std::vector<SessionLog>{}) {
      const auto newest = readable_row(log);
      if (!newest) continue;
      const std::string line = "continuing session " + newest->id + " (" + std::to_string(newest->turns) + " turn" +
                               (newest->turns == 1 ? "" : "s") + ")\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      return std::optional<std::string>(newest->id);
    }
    return std::unexpected(ResolveSessionError{SessionSelectError{SessionSelectError::Kind::NoSessions, "", folder}});
  }
  if (cli.resume) {
    const fs::path path = folder / (*cli.resume + ".jsonl");
    // Anything whose metadata can be read counts, a folder included.
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (!ec && fs::exists(st)) return std::optional<std::string>(*cli.resume);
    return std::unexpected(
        ResolveSessionError{SessionSelectError{SessionSelectError::Kind::SessionNotFound, *cli.resume, path}});
  }
  return cli.session;
}

}  // namespace tevra::cli
