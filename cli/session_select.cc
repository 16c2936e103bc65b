#include "cli/session_select.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "cli/file_text.h"
#include "core/base/strings.h"
#include "core/base/utf8.h"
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

// Counts the turn_end records of a log; nothing when it cannot be read.
std::optional<std::size_t> count_turns(const fs::path& log) {
  auto bytes = read_file_bytes(log);
  if (!bytes || !*bytes) return std::nullopt;
  std::size_t turns = 0;
  std::string_view rest = **bytes;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("turn_end") == std::string_view::npos) continue;  // cheap filter before parsing
    auto record = session::session_record_parse_line(line);
    if (record && session::session_record_tag(*record) == "turn_end") ++turns;
  }
  return turns;
}

}  // namespace

std::expected<std::vector<SessionSummary>, platform::OsError> list_sessions_cli(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(platform::OsError{ec.value(), "cannot list " + folder.string()});
  std::vector<SessionSummary> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != ".jsonl") continue;
    std::error_code stat_ec;
    if (!it->is_regular_file(stat_ec)) continue;
    const auto modified = it->last_write_time(stat_ec);
    if (stat_ec) continue;
    const auto turns = count_turns(p);
    if (!turns) continue;
    out.push_back(SessionSummary{p.stem().string(), *turns, modified});
  }
  std::sort(out.begin(), out.end(), [](const SessionSummary& a, const SessionSummary& b) {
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
  auto cwd = current_dir_string();
  if (!cwd) return std::unexpected(ResolveSessionError{cwd.error()});
  const fs::path folder = project_sessions_folder(home, *cwd);
  if (cli.continue_session) {
    auto listed = list_sessions_cli(folder);
    if (!listed || listed->empty()) {
      return std::unexpected(ResolveSessionError{SessionSelectError{SessionSelectError::Kind::NoSessions, "", folder}});
    }
    const SessionSummary& newest = listed->front();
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
