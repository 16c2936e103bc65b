// The record of the fingerprints of the files pavix obeys (guarded_rule_files, with the places of
// obeyed_files.h), `obeyed_files.json` in the user's settings folder: what each held when pavix
// last looked, which running sessions watch which of them, and which were watched by a session
// that ended without its last look (killed, or outlived by what its commands left running). A
// session's start names those that changed since, before anything of them takes effect; its last
// look, pavix's own writers and `pavix accept-changes` write the record. Used by the start-up
// check (cli/startup/obeyed_check.h) and the accept-changes command.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/platform/busy_sessions.h"

namespace tevra::permissions {

// A place whose contents differ from the record.
struct ObeyedChange {
  std::filesystem::path path;
  std::string what;  // "changed", "removed" or "added"
  // The session whose command may be making the change, still running; none when a session that
  // did not look last left the place unsettled.
  std::optional<platform::BusySession> running;
  bool operator==(const ObeyedChange&) const = default;
};

// The record's file: `obeyed_files.json` in the user settings folder ($TEVRA_HOME, else ~/.pavix).
std::filesystem::path obeyed_record_path();

// The start: every session of the record whose process is gone leaves its places unsettled; the
// places of `list` that are unsettled and differ from the record, in the order of `list`, and,
// while a command of another session runs (busy_sessions.h), those that differ from the record
// and changed since that command began (by their change times: a file, a folder's entries, or
// for a place that went, the folder it went from). When there are none, the session is opened as
// obeyed_session_open does, in the same look. A record an earlier version wrote (no check sum) is
// read as it wrote it, and written back in today's form.
std::expected<std::vector<ObeyedChange>, std::string> obeyed_session_start(std::span<const std::filesystem::path> list);

// The start goes on (its changes taken): `list` is taken as it is now (what was unsettled in it
// is settled) and this process is recorded as a session that watches it.
std::expected<void, std::string> obeyed_session_open(std::span<const std::filesystem::path> list);

// The last look: the places of `list` are taken as they are now and this session leaves the
// record. `outlived`: something the session's commands started outlived its keeper, so what
// changed since the record is left unsettled for the next start to name.
std::expected<void, std::string> obeyed_session_close(std::span<const std::filesystem::path> list, bool outlived);

// `pavix accept-changes`: every unsettled place is taken as it is now; each returned, with what
// changed ("unchanged" for one that did not).
std::expected<std::vector<ObeyedChange>, std::string> obeyed_accept_changes();

// pavix wrote `path` itself (atomic_write's observer): a place of the record that is not
// unsettled holds what was written.
void obeyed_note_own_write(const std::filesystem::path& path);

}  // namespace tevra::permissions
