// Where session logs live and how records get into them: the sessions root, project folders
// named by the working-directory hash, session ids, the per-session folder, the one writer per
// open log (shared behind one lock), clear rotation and branching. Used by start-up, the agent
// loop and everything that records into a session.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/time.h"
#include "core/session/error.h"
#include "core/session/hold.h"
#include "core/session/record.h"

namespace tevra::session {

namespace fs = std::filesystem;

inline constexpr std::string_view kDisabledSessionStem = "disabled-session";
inline constexpr std::uint32_t kSchemaVersion = 10;

// <home>/.pavix/sessions; nullopt without a home folder. Never moved by TEVRA_HOME.
std::optional<fs::path> sessions_root();
// 16 lowercase hex digits: the first 8 bytes of SHA-256 over the working-directory text.
std::string session_cwd_hash(std::string_view cwd_text);
// "%Y%m%dT%H%M%S" in UTC, "-", 32 lowercase hex digits of a random UUID.
std::string new_session_id(base::Instant t);
// Accepts one plain path component; else "invalid session id: <id>" (kInvalidInput).
std::expected<void, SessionError> session_id_validate(std::string_view id);
// folder / "<id>.jsonl", after validating the id.
std::expected<fs::path, SessionError> session_file_path(const fs::path& folder, std::string_view id);
// The log's parent joined with its file name minus the last extension (the parent itself when
// the name has no stem). Pure path arithmetic.
fs::path session_dir_of(const fs::path& log_path);
// Whether `log_path` names no log: empty, or the --no-session writer's placeholder. Such a
// session has no side folder either; session_dir_of would name one under the current folder.
bool session_log_disabled(const fs::path& log_path);
// The other working directories of the repository at `dir` ("git worktree list --porcelain"),
// as texts for session_cwd_hash; empty when git fails.
std::vector<std::string> session_worktree_dirs(const fs::path& dir);

// The open log of one session. Each append is one write(2) of one whole line on an O_APPEND
// descriptor, made under an advisory lock on the log, so lines from several writers (threads or
// processes) never interleave. Nothing is buffered between appends.
class SessionWriter {
 public:
  // The --no-session writer: discards everything; its path is "disabled-session.jsonl".
  static SessionWriter discarding();
  // Takes over an open O_APPEND descriptor of the log at `path`.
  static SessionWriter adopt(int fd, fs::path path) { return SessionWriter(fd, std::move(path)); }

  SessionWriter(SessionWriter&& other) noexcept;
  SessionWriter& operator=(SessionWriter&& other) noexcept;
  SessionWriter(const SessionWriter&) = delete;
  SessionWriter& operator=(const SessionWriter&) = delete;
  ~SessionWriter();

  const fs::path& path() const { return path_; }
  bool disabled() const { return fd_ < 0; }
  // The log's file stem, or nullopt for the disabled writer or a stem that is not UTF-8.
  std::optional<std::string> session_id() const;

  // Serializes the record and appends it with its "\n". A record that cannot be serialized
  // (kInvalidData, "path contains invalid UTF-8 characters") writes nothing; nor does a write
  // that fails (a full disk): the log is left as it was. When the file does not end with "\n" (a
  // torn earlier write) a "\n" goes first, so the fragment stays one unreadable line instead of
  // swallowing this record.
  std::expected<void, SessionError> append(const SessionRecord& record);
  // The same for bytes already serialized (without the "\n").
  std::expected<void, SessionError> append_line(std::string_view line);

  // Records that could not be written (a full disk) are not passed over in silence: the first
  // append that succeeds after them writes an `error` record before its own that says how many
  // were lost and why (lost_records_text), and so does the writer's end when it can; a resume
  // counts them (lost_records_of).
  // The records that could not be written to the log so far, and the last such failure.
  std::uint64_t failed_appends() const { return failed_appends_; }
  const std::optional<SessionError>& last_failure() const { return last_failure_; }
  // What session_writer_open_append cut off the log's end: a torn last line (0 for none).
  std::uint64_t repaired_bytes() const { return repaired_bytes_; }

 private:
  SessionWriter(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  std::expected<void, SessionError> noted(std::expected<void, SessionError> st);
  // Writes the record of the failed appends not yet recorded, when there are any.
  void mark_lost();

  int fd_ = -1;
  fs::path path_;
  std::string buffer_;
  std::uint64_t failed_appends_ = 0;
  std::uint64_t marked_ = 0;  // failed appends an `error` record in the log already counts
  std::optional<SessionError> last_failure_;
  std::uint64_t repaired_bytes_ = 0;

  friend std::expected<SessionWriter, SessionError> session_writer_open_append(const fs::path& log_path);
};

// The text of the `error` record that stands where `count` records could not be written, for
// `why`; and the count such a text gives (0 for any other text).
std::string lost_records_text(std::uint64_t count, std::string_view why);
std::uint64_t lost_records_of(std::string_view text);

// Creates the project folder (0700) and a new empty log (0600, failing when it exists).
std::expected<SessionWriter, SessionError> session_writer_create(const fs::path& sessions_root,
                                                                 std::string_view cwd_text,
                                                                 std::string_view session_id);
// Creates a new empty log at `log_path` (0600, failing when it exists).
std::expected<SessionWriter, SessionError> session_writer_create_at(const fs::path& log_path);
// Opens an existing log for appending (no creation). A last line without its line feed (a write
// that died part-way) is cut off first, so that nothing is appended after a torn record; the
// writer's repaired_bytes() says how much went.
std::expected<SessionWriter, SessionError> session_writer_open_append(const fs::path& log_path);
// Appends one record; the caller holds the shared writer's lock.
std::expected<void, SessionError> session_append_record(SessionWriter& writer, const SessionRecord& record);
// Closes a writer (nothing is buffered between appends).
void session_writer_drop(SessionWriter&& writer);

// The one writer of a running session, behind its one lock, with the process's hold on that
// session. Clear rotation swaps the writer inside the lock, so every holder goes on appending to
// the new log.
class SharedSessionWriter {
 public:
  explicit SharedSessionWriter(SessionWriter writer, std::optional<SessionHold> hold = std::nullopt)
      : writer_(std::move(writer)), hold_(std::move(hold)) {}

  std::expected<void, SessionError> append(const SessionRecord& record) {
    std::lock_guard lock(mu_);
    return writer_.append(record);
  }
  // The current writer's failed appends so far and the last failure's text.
  std::pair<std::uint64_t, std::optional<std::string>> failures() const {
    std::lock_guard lock(mu_);
    std::optional<std::string> text;
    if (writer_.last_failure()) text = writer_.last_failure()->to_string();
    return {writer_.failed_appends(), std::move(text)};
  }
  fs::path path() const {
    std::lock_guard lock(mu_);
    return writer_.path();
  }
  // Runs `f(SessionWriter&)` with the lock held: the rewind's cut, the clear's swap.
  template <class F>
  decltype(auto) locked(F&& f) {
    std::lock_guard lock(mu_);
    return f(writer_);
  }
  // Goes on in another log (the clear's new one, a resumed one), holding that session from now
  // on: the hold of the earlier one is let go.
  void replace(SessionWriter writer, std::optional<SessionHold> hold) {
    std::lock_guard lock(mu_);
    writer_ = std::move(writer);
    hold_ = std::move(hold);
  }
  // Whether this process holds the session it writes (never under --no-session).
  bool holds() const {
    std::lock_guard lock(mu_);
    return hold_.has_value();
  }

 private:
  mutable std::mutex mu_;
  SessionWriter writer_;
  std::optional<SessionHold> hold_;  // none under --no-session
};

// What a header names besides its id and time.
struct HeaderInfo {
  fs::path cwd;
  std::string profile;
  std::string provider;
  std::string model;
  std::string tevra_version;
  std::optional<std::string> project_key;
  bool background_agent = false;
};

// The header the agent writes at its start: schema 10, the log's stem as id (empty when it is
// not UTF-8), no title; a background agent's marked as such.
rec::Header session_header(const fs::path& log_path, base::Instant started_at, const HeaderInfo& info);

// The file side of the clear command: starts a new log with a header in the current log's
// folder and swaps it in under the lock; returns the new path, or nullopt for the disabled
// writer. On failure the current log gets a `cleared` record and the error is returned, for the
// front end's "clear: failed to start new session: " message.
std::expected<std::optional<fs::path>, SessionError> session_clear_rotate(SharedSessionWriter& shared,
                                                                          const HeaderInfo& info, base::Instant now);

// Copies the session at `source_log` into a new session of the same folder (headers get the new
// id, the time and the title), with its attachments, blobs and checkpoints. Returns the new
// log's path. Nothing is left behind on failure.
std::expected<fs::path, SessionError> session_branch(const fs::path& source_log,
                                                     const std::optional<std::string>& title, base::Instant now);

// Copies a folder tree (folders and plain files; links, FIFOs and devices are skipped); the
// first error stops it.
std::expected<void, SessionError> copy_dir_recursive(const fs::path& from, const fs::path& to);

}  // namespace tevra::session
