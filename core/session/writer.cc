/*
 * Names, creates, appends to, rotates and copies session logs, which hold one JSON record per
 * line. A record is serialized into a buffer with a line feed on either side and handed to the
 * platform's whole-line append; failures are counted, and a later append or the destructor tries
 * to note them in the log. Opening an existing log cuts off a torn last line before the writer is
 * handed out. Rotation and branching prepare the new log first and put it in place last, so a
 * failure on the way leaves the current session in use.
 */
#include "core/session/writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "core/base/ids.h"
#include "core/base/known_secrets.h"
#include "core/base/sha256.h"
#include "core/base/strings.h"
#include "core/base/time.h"
#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/platform/append_line.h"
#include "core/platform/paths.h"
#include "core/platform/git_process.h"
#include "core/platform/process.h"
#include "core/session/lines.h"
#include "core/session/session_internal.h"

namespace tevra::session {

namespace {

// Loops because write(2) may take only part of the bytes: if 4 of 10 are accepted, the next round
// offers the remaining 6. A call interrupted by a signal is repeated, and a result of 0 becomes an
// I/O error so that the loop cannot spin forever.
std::expected<void, SessionError> write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SessionError::from_errno(errno, "cannot write " + path.string()));
    }
    if (n == 0) return std::unexpected(SessionError::from_errno(EIO, "cannot write " + path.string()));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// O_EXCL makes an existing file an error, so a log is never overwritten or shared by accident. The
// caller owns the returned descriptor and must close it or give it to a writer.
std::expected<int, SessionError> create_new(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(SessionError::from_errno(errno, "cannot create " + path.string()));
  return fd;
}

// One whole line onto the log; a torn last line gets its line feed first (see append_line.h).
std::expected<void, SessionError> append_bytes(int fd, std::string_view with_lead, const fs::path& path) {
  auto st = platform::append_whole_line(fd, with_lead);
  if (!st) return std::unexpected(SessionError::from_errno(st.error().code, "cannot write " + path.string()));
  return {};
}

}  // namespace

std::optional<fs::path> sessions_root() {
  auto settings = platform::user_settings_dir();
  if (!settings) return std::nullopt;
  return *settings / "sessions";
}

// Hashes the text as given, without normalizing it: "/a" and "/a/" name different project folders,
// so callers must spell a directory the same way each time.
std::string session_cwd_hash(std::string_view cwd_text) {
  base::Sha256 h;
  h.update(cwd_text);
  base::Sha256Digest d = h.finish();
  return base::hex_lower(std::span<const std::uint8_t>(d.data(), 8));
}

// The offset of zero minutes keeps the time in UTC. With the time in front, ids sort by the second
// they were made in, and the UUID separates those made within the same second.
std::string new_session_id(base::Instant t) {
  return base::format_compact(t, std::chrono::minutes(0)) + "-" + base::uuid_v4().simple();
}

// The id becomes a file name, so anything that could lead out of the folder is refused. "a/b",
// ".." and "C:x" fail, while "ab:c" passes because its colon is not the second character.
std::expected<void, SessionError> session_id_validate(std::string_view id) {
  // One ordinary component: no separators of either platform, not "." or "..", no drive prefix.
  bool ok = !id.empty() && id != "." && id != ".." && id.find_first_of("/\\") == std::string_view::npos &&
            !(id.size() >= 2 && id[1] == ':' && ((id[0] >= 'a' && id[0] <= 'z') || (id[0] >= 'A' && id[0] <= 'Z'))) &&
            id.find('\0') == std::string_view::npos;
  if (!ok) return std::unexpected(SessionError::invalid_input("invalid session id: " + std::string(id)));
  return {};
}

std::expected<fs::path, SessionError> session_file_path(const fs::path& folder, std::string_view id) {
  auto st = session_id_validate(id);
  if (!st) return std::unexpected(st.error());
  return folder / (std::string(id) + ".jsonl");
}

// "/s/abc.jsonl" gives "/s/abc", and a bare "abc.jsonl" gives "./abc". A path ending in a
// separator has no stem and gives its parent.
fs::path session_dir_of(const fs::path& log_path) {
  fs::path parent = log_path.parent_path();
  if (parent.empty()) parent = ".";
  fs::path stem = log_path.stem();
  if (stem.empty()) return parent;
  return parent / stem;
}

// Only the bare placeholder name counts as disabled; a log with the same stem inside a folder does
// not.
bool session_log_disabled(const fs::path& log_path) {
  return log_path.empty() || (!log_path.has_parent_path() && log_path.stem() == kDisabledSessionStem);
}

std::vector<std::string> session_worktree_dirs(const fs::path& dir) {
  std::vector<std::string> out;
  const std::vector<std::string> args{"-C", dir.string(), "worktree", "list", "--porcelain"};
  platform::OwnGitRun how;
  // Both limits keep a git that hangs from holding up the caller. A run that fails, has no status
  // or exits with an error gives an empty list, so callers cannot tell it from a folder outside
  // any repository.
  how.read_limit = std::chrono::seconds(10);
  how.exit_limit = std::chrono::seconds(5);
  auto run = platform::run_own_git(args, how);
  if (!run || !run->status || !run->status->success()) return out;
  for (std::string_view line : base::split(run->captured.out, "\n")) {
    // In the porcelain format each worktree's block opens with "worktree " and its path. The
    // prefix is 9 bytes long, and the rest of the line is kept whole, so paths with spaces
    // survive.
    if (line.starts_with("worktree ")) out.emplace_back(line.substr(9));
  }
  return out;
}

SessionWriter SessionWriter::discarding() {
  return SessionWriter(-1, fs::path(std::string(kDisabledSessionStem) + ".jsonl"));
}

// The source is left with descriptor -1, so its destructor neither writes to nor closes the log
// that now belongs to this writer.
SessionWriter::SessionWriter(SessionWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)),
      failed_appends_(std::exchange(other.failed_appends_, 0)),
      last_failure_(std::move(other.last_failure_)),
      repaired_bytes_(std::exchange(other.repaired_bytes_, 0)) {}

SessionWriter& SessionWriter::operator=(SessionWriter&& other) noexcept {
  // Without this check, moving a writer onto itself would close its own descriptor and then keep
  // the dead number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    buffer_ = std::move(other.buffer_);
    failed_appends_ = std::exchange(other.failed_appends_, 0);
    last_failure_ = std::move(other.last_failure_);
    repaired_bytes_ = std::exchange(other.repaired_bytes_, 0);
  }
  return *this;
}

// The last chance to record failed appends, so it must come before the close. A moved-from or
// discarding writer has no descriptor and skips both.
SessionWriter::~SessionWriter() {
  if (fd_ >= 0) {
    mark_lost();
    ::close(fd_);
  }
}

namespace {
// Shared by the function that writes the text and the one that reads it back. Logs already on disk
// hold these words, so changing them makes the counts in those logs read as 0.
constexpr std::string_view kLostHead = "session log: ";
constexpr std::string_view kLostTail = " record(s) could not be written before this point (";
}  // namespace

std::string lost_records_text(std::uint64_t count, std::string_view why) {
  return std::string(kLostHead) + std::to_string(count) + std::string(kLostTail) + std::string(why) +
         "); what they held is lost";
}

// Reads the digits between the two fixed parts: "session log: 3 record(s) could not be written
// before this point (..." gives 3. A missing number, one too large for 64 bits or different words
// after it give 0.
std::uint64_t lost_records_of(std::string_view text) {
  if (!text.starts_with(kLostHead)) return 0;
  text.remove_prefix(kLostHead.size());
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || !std::string_view(end, text.data() + text.size()).starts_with(kLostTail)) return 0;
  return n;
}

// Records only the failures not yet noted: with 5 failed and 2 marked, the new record says 3 and
// `marked_` becomes 5. If this write fails too, `marked_` stays put and the next call tries again
// with the full difference. The line is built in a local string because `append` calls this while
// `buffer_` already holds the caller's record.
void SessionWriter::mark_lost() {
  if (fd_ < 0 || failed_appends_ <= marked_) return;
  std::string line = "\n";
  const rec::Error record{
      base::now(), lost_records_text(failed_appends_ - marked_, last_failure_ ? last_failure_->to_string() : "")};
  if (!session_record_serialize(SessionRecord{record}, line)) return;
  line.push_back('\n');
  if (append_bytes(fd_, line, path_)) marked_ = failed_appends_;
}

// Checks the stem as well as the descriptor, so a log that bears the placeholder name has no id
// even when it is open.
std::optional<std::string> SessionWriter::session_id() const {
  std::string stem = path_.stem().string();
  if (disabled() || stem == kDisabledSessionStem || !base::utf8_is_valid(stem)) return std::nullopt;
  return stem;
}

// Both append paths pass their write result through here, so the failure count and the last error
// stay in step. The result itself is returned unchanged.
std::expected<void, SessionError> SessionWriter::noted(std::expected<void, SessionError> st) {
  if (!st) {
    failed_appends_ += 1;
    last_failure_ = st.error();
  }
  // A record as long as a large answer is not kept in memory between appends.
  if (buffer_.capacity() > 64 * 1024) std::string().swap(buffer_);
  return st;
}

// The record is serialized before the descriptor is checked, so a discarding writer still reports
// one that cannot be serialized. Such a record never reaches `noted` and is not counted as a
// failed append, since nothing was tried on the log.
std::expected<void, SessionError> SessionWriter::append(const SessionRecord& record) {
  buffer_.clear();
  buffer_.push_back('\n');  // kept only when the file lacks its final line feed
  auto st = session_record_serialize(record, buffer_);
  if (!st) return std::unexpected(SessionError::invalid_data(st.error().to_string()));
  buffer_.push_back('\n');
  if (fd_ < 0) return {};
  // Comes before the record's own write so that the note stands where the missing records would
  // have been. Its outcome is not checked: the record is still tried when the note cannot be
  // written.
  mark_lost();
  return noted(append_bytes(fd_, buffer_, path_));
}

// The line must hold no line feed of its own, or it would land in the log as several lines.
std::expected<void, SessionError> SessionWriter::append_line(std::string_view line) {
  buffer_.clear();
  buffer_.push_back('\n');
  buffer_.append(line);
  buffer_.push_back('\n');
  if (fd_ < 0) return {};
  mark_lost();
  return noted(append_bytes(fd_, buffer_, path_));
}

std::expected<SessionWriter, SessionError> session_writer_create_at(const fs::path& log_path) {
  auto fd = create_new(log_path);
  if (!fd) return std::unexpected(fd.error());
  return SessionWriter::adopt(*fd, log_path);
}

// The working directory picks the project folder and the id names the file in it. An id that is
// already taken fails, because the log is created exclusively.
std::expected<SessionWriter, SessionError> session_writer_create(const fs::path& sessions_root,
                                                                 std::string_view cwd_text,
                                                                 std::string_view session_id) {
  fs::path folder = sessions_root / session_cwd_hash(cwd_text);
  if (auto st = platform::ensure_private_dir(folder); !st) {
    return std::unexpected(SessionError::from_os(st.error()));
  }
  auto path = session_file_path(folder, session_id);
  if (!path) return std::unexpected(path.error());
  return session_writer_create_at(*path);
}

std::expected<SessionWriter, SessionError> session_writer_open_append(const fs::path& log_path) {
  // Without O_CREAT a missing log is an error instead of a new empty session. Read access is asked
  // for as well because finding a torn last line means looking at the file's end.
  int fd = ::open(log_path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SessionError::from_errno(errno, "cannot open " + log_path.string()));
  // The writer takes the descriptor at once, so the error return below closes it through the
  // destructor.
  SessionWriter writer = SessionWriter::adopt(fd, log_path);
  // What follows a torn record must not be read as its continuation, nor sit after a line that
  // will never parse: the fragment goes (it cannot be read back in any case).
  auto cut = platform::cut_torn_last_line(fd);
  if (!cut) return std::unexpected(SessionError::from_os(cut.error()));
  writer.repaired_bytes_ = *cut;
  if (*cut > 0) {
    TEVRA_WARN(kSessionLogTarget, "session log ended in a torn record; cut it off", log::str("path", log_path.string()),
               log::field("bytes", *cut));
  }
  return writer;
}

std::expected<void, SessionError> session_append_record(SessionWriter& writer, const SessionRecord& record) {
  return writer.append(record);
}

// The local takes over the log, and its destructor at the end of the body notes any lost records
// and closes it. The caller's object is left disabled, so later appends to it are discarded.
void session_writer_drop(SessionWriter&& writer) { SessionWriter gone(std::move(writer)); }

rec::Header session_header(const fs::path& log_path, base::Instant started_at, const HeaderInfo& info) {
  rec::Header h;
  h.schema_version = kSchemaVersion;
  std::string stem = log_path.stem().string();
  // A stem that is not valid UTF-8 could not be written as JSON text, so the id is left empty and
  // the header can still be serialized.
  h.session_id = base::utf8_is_valid(stem) ? stem : std::string();
  h.started_at = started_at;
  h.cwd = info.cwd;
  h.profile = info.profile;
  h.provider = info.provider;
  h.model = info.model;
  h.tevra_version = info.tevra_version;
  h.project_key = info.project_key;
  h.background_agent = info.background_agent;
  return h;
}

// Three outcomes: a path when the session moved to a new log, an empty optional when logging is
// disabled, and an error when the old log stays in use. The new log has its header before the
// swap, so other threads never append ahead of it.
std::expected<std::optional<fs::path>, SessionError> session_clear_rotate(SharedSessionWriter& shared,
                                                                          const HeaderInfo& info, base::Instant now) {
  fs::path current = shared.path();
  if (current.stem() == kDisabledSessionStem) return std::optional<fs::path>();
  auto start_new = [&]() -> std::expected<SessionWriter, SessionError> {
    fs::path parent = current.parent_path();
    if (parent.empty()) {
      return std::unexpected(SessionError::invalid_input("session path has no parent directory"));
    }
    auto path = session_file_path(parent, new_session_id(now));
    if (!path) return std::unexpected(path.error());
    auto writer = session_writer_create_at(*path);
    if (!writer) return std::unexpected(writer.error());
    if (auto st = writer->append(SessionRecord(session_header(*path, now, info))); !st) {
      return std::unexpected(st.error());
    }
    return writer;
  };
  auto fresh = start_new();
  if (!fresh) {
    TEVRA_WARN(kSessionLogTarget, "clear: failed to start new session; keeping current session",
               log::field("error", fresh.error().to_string()));
    // With no new log, a `cleared` record in the current one does the job: a rebuild such as the
    // task list's takes only what follows the last such record. The error is returned even when
    // this marker was written.
    if (auto st = shared.append(SessionRecord(rec::Cleared{})); !st) {
      TEVRA_WARN(kSessionLogTarget, "failed to write fallback clear marker",
                 log::field("error", st.error().to_string()));
    }
    return std::unexpected(fresh.error());
  }
  // Copied now because the writer is moved away below, while the path is still needed for the hold
  // and the result.
  fs::path fresh_path = fresh->path();
  // The new session is held as the old one was; nobody else can know its id yet, so only a lock
  // file that cannot be made fails here, and the session goes on unheld.
  std::optional<SessionHold> hold;
  if (shared.holds()) {
    if (auto taken = SessionHold::take(fresh_path)) {
      hold = std::move(*taken);
    } else {
      TEVRA_WARN(kSessionLogTarget, "clear: cannot hold the new session",
                 log::field("error", taken.error().to_string()));
    }
  }
  // Writer and hold change together under the shared lock. When the new hold could not be taken,
  // `hold` is empty and the old session's is released all the same.
  shared.replace(std::move(*fresh), std::move(hold));
  return std::optional<fs::path>(fresh_path);
}

std::expected<void, SessionError> copy_dir_recursive(const fs::path& from, const fs::path& to) {
  if (auto st = platform::ensure_private_dir(to); !st) {
    return std::unexpected(SessionError::from_os(st.error()));
  }
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(SessionError::from_errno(ec.value(), "cannot list " + from.string()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(SessionError::from_errno(ec.value(), "cannot list " + from.string()));
    const fs::directory_entry& entry = *it;
    // symlink_status looks at the entry itself and not at a link's target, so a linked folder is
    // never entered. That keeps the copy inside the tree and out of loops.
    fs::file_status st = entry.symlink_status(ec);
    if (ec) return std::unexpected(SessionError::from_errno(ec.value(), "cannot stat " + entry.path().string()));
    fs::path target = to / entry.path().filename();
    if (fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      if (auto r = copy_dir_recursive(entry.path(), target); !r) return r;
      continue;
    }
    // Only plain files are copied: opening a FIFO someone left there would block the branch.
    if (!fs::is_regular_file(st)) continue;
    // A file already present in the target folder is replaced, so copying into a folder that is
    // not empty merges the two trees.
    fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      return std::unexpected(
          SessionError::from_errno(ec.value(), "cannot copy " + entry.path().string() + " to " + target.string()));
    }
  }
  return {};
}

// Builds the whole log in memory, writes it under a temporary name, copies the side folders and
// renames the log last. A log with its final name therefore appears only once the folders it
// refers to are complete. The source is only read.
std::expected<fs::path, SessionError> session_branch(const fs::path& source_log,
                                                     const std::optional<std::string>& title, base::Instant now) {
  std::string id = new_session_id(now);
  fs::path folder = source_log.parent_path();
  auto new_log = session_file_path(folder.empty() ? fs::path(".") : folder, id);
  if (!new_log) return std::unexpected(new_log.error());

  std::string out;
  bool found_header = false;
  // The line callback can only answer whether to go on, so the reason for stopping is carried out
  // through this variable and checked after the read.
  std::optional<SessionError> failure;
  auto read = for_each_line(source_log, [&](std::string_view raw, std::uint64_t) {
    std::string_view line = strip_cr(raw);
    if (!base::utf8_is_valid(line)) {
      failure = SessionError::invalid_data("stream did not contain valid UTF-8");
      return false;
    }
    if (line.empty()) return true;
    auto parsed = session_record_parse_line(line);
    // Every header in the log is rewritten, not just the first, so that all carry the new id.
    // Without a title given, the source's own is kept. Other lines, even ones that do not parse,
    // go over as they are, apart from a trailing carriage return; empty lines are dropped.
    if (parsed && std::holds_alternative<rec::Header>(*parsed)) {
      rec::Header h = std::get<rec::Header>(*parsed);
      h.session_id = id;
      h.started_at = now;
      if (title) h.custom_title = *title;
      auto bytes = session_record_serialize_to_vec(SessionRecord(h));
      if (!bytes) {
        failure = SessionError::invalid_data(bytes.error().to_string());
        return false;
      }
      out += *bytes;
      found_header = true;
    } else {
      out += line;
    }
    out.push_back('\n');
    return true;
  });
  if (!read) return std::unexpected(read.error());
  if (failure) return std::unexpected(*failure);
  if (!found_header) {
    return std::unexpected(SessionError::invalid_data("source session is missing a Header record"));
  }

  // The temporary file lies in the same folder as the final log, so the rename stays within one
  // file system and takes effect in one step.
  fs::path tmp = *new_log;
  tmp += ".tmp";
  fs::path new_dir = session_dir_of(*new_log);
  auto cleanup = [&] {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    fs::remove_all(new_dir, ignored);
  };
  auto fd = create_new(tmp);
  if (!fd) return std::unexpected(fd.error());
  // Written as every log line is (see append_whole_line): lines an earlier version wrote may hold
  // a value that is masked now.
  auto written = write_all(*fd, base::mask_known_secrets_in_json(out), tmp);
  ::close(*fd);
  if (!written) {
    cleanup();
    return std::unexpected(written.error());
  }
  fs::path source_dir = session_dir_of(source_log);
  // checkpoints are copied too: without their blobs a rewind in the branch would fail.
  for (const char* sub : {"attachments", "blobs", "checkpoints"}) {
    std::error_code ec;
    // A missing subfolder is skipped without error, and so is one that is a symbolic link, as the
    // link itself is not a directory.
    if (!fs::is_directory(fs::symlink_status(source_dir / sub, ec))) continue;
    if (auto st = platform::ensure_private_dir(new_dir); !st) {
      cleanup();
      return std::unexpected(SessionError::from_os(st.error()));
    }
    if (auto st = copy_dir_recursive(source_dir / sub, new_dir / sub); !st) {
      cleanup();
      return std::unexpected(st.error());
    }
  }
  if (::rename(tmp.c_str(), new_log->c_str()) != 0) {
    // Saved first, because the removals in `cleanup` may overwrite errno.
    int err = errno;
    cleanup();
    return std::unexpected(SessionError::from_errno(err, "cannot rename " + tmp.string()));
  }
  return *new_log;
}

}  // namespace tevra::session
