#include "cli/startup/session_select.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "cli/startup/file_text.h"
#include "core/base/strings.h"
#include "core/base/text_fold.h"
#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/log/targets.h"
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

}  // namespace

SessionListRow session_list_row_from_text(std::string_view rest) {
  SessionListRow row;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!may_matter(line, row.preview.empty())) continue;
    auto record = session::session_record_parse_line(line);
    if (!record) continue;
    if (const auto* header = std::get_if<session::rec::Header>(&*record)) {
      row.profile = header->profile;
      row.model = header->model;
      row.started_at = header->started_at;
    } else if (const auto* message = std::get_if<session::rec::UserMessage>(&*record)) {
      if (row.preview.empty())
        row.preview = base::truncate_with_ellipsis(base::fold_white_space(message->content), kPreviewChars);
    } else if (std::holds_alternative<session::rec::TurnEnd>(*record)) {
      if (row.turns != UINT64_MAX) ++row.turns;
    }
  }
  return row;
}

std::expected<std::vector<SessionListRow>, platform::OsError> list_sessions_cli(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::vector<SessionListRow>{};
  if (ec) return std::unexpected(platform::OsError{ec.value(), "cannot list " + folder.string()});
  std::vector<SessionListRow> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".jsonl") continue;
    const std::string id = base::utf8_is_valid(p.stem().native()) ? p.stem().native() : std::string();
    if (id.empty()) continue;
    // One log that cannot be read (no permission, a dangling link, a folder) is left out; the
    // others are still listed, and --continue still finds the newest readable one.
    std::error_code stat_ec;
    const auto modified = fs::last_write_time(p, stat_ec);
    auto bytes = stat_ec ? std::expected<std::optional<std::string>, platform::OsError>(
                               std::unexpected(platform::OsError{stat_ec.value(), "cannot read " + p.string()}))
                         : read_file_bytes(p);
    if (bytes && !*bytes) bytes = std::unexpected(platform::OsError{ENOENT, "cannot read " + p.string()});
    if (!bytes) {
      TEVRA_WARN(log::targets::kSession, "skipping unreadable session log", log::field("path", p.string()),
                 log::field("err", bytes.error().to_string()));
      continue;
    }
    SessionListRow row = session_list_row_from_text(**bytes);
    row.id = id;
    row.modified = modified;
    out.push_back(std::move(row));
  }
  if (ec) return std::unexpected(platform::OsError{ec.value(), "cannot list " + folder.string()});
  std::stable_sort(out.begin(), out.end(), [](const SessionListRow& a, const SessionListRow& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.id < b.id;
  });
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
    auto listed = list_sessions_cli(folder);
    if (!listed || listed->empty()) {
      return std::unexpected(ResolveSessionError{SessionSelectError{SessionSelectError::Kind::NoSessions, "", folder}});
    }
    const SessionListRow& newest = listed->front();
    const std::string line = "continuing session " + newest.id + " (" + std::to_string(newest.turns) + " turn" +
                             (newest.turns == 1 ? "" : "s") + ")\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return std::optional<std::string>(newest.id);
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
