/*
 * Records submitted prompts in memory, newest first, and in a shared JSON-lines file, oldest
 * first. PromptHistory fills its deque once through history_read; after that append and withdraw
 * change the deque first and then call history_append or history_withdraw for the file. Those two
 * take turns through FileLock, while history_read takes no lock and skips lines it cannot parse.
 * What is appended and what a withdrawal looks for both come from written_line, so the two sides
 * must keep using the same form.
 */
#include "core/session/history.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/base/known_secrets.h"
#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/platform/paths.h"
#include "core/session/lines.h"
#include "core/session/session_internal.h"

namespace tevra::json {
template <>
struct Describe<tevra::session::HistoryEntry> {
  using E = tevra::session::HistoryEntry;
  static constexpr std::string_view name = "HistoryEntry";
  // The order here is the key order of a written line and the order of the values in the array
  // form. A line without bash still reads, with bash false.
  static inline const auto fields = std::tuple{field("display", &E::display), field("timestamp_ms", &E::timestamp_ms),
                                               field("project", &E::project), field("session_id", &E::session_id),
                                               field("bash", &E::bash, defaulted)};
};
}  // namespace tevra::json

namespace tevra::session {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUiTarget = log::targets::kUiTuiApp;
constexpr auto kLockWait = std::chrono::seconds(5);

// An exclusive lock on the open history file, waited for at most kLockWait.
class FileLock {
 public:
  // A blocking flock has no time limit, so the lock is tried every 2 ms until the deadline. An
  // error other than a held lock or an interrupted call is returned at once. The descriptor stays
  // the caller's to close.
  static std::expected<FileLock, SessionError> take(int fd, const fs::path& path) {
    auto deadline = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock(fd);
      if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(io(errno, "cannot lock " + path.string()));
      if (std::chrono::steady_clock::now() > deadline) {
        return std::unexpected(io(ETIMEDOUT, "cannot lock " + path.string()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // The source is left with -1, so a lock moved out of take is released once, by its last owner.
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock(const FileLock&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<fs::path> history_file_path() {
  if (auto home = platform::env_nonempty("TEVRA_HOME")) return fs::path(*home) / "history.jsonl";
  if (auto settings = platform::user_settings_dir()) return *settings / "history.jsonl";
  return std::nullopt;
}

std::string project_root_for_history(const fs::path& dir) {
  for (fs::path cur = dir;; cur = cur.parent_path()) {
    fs::path dot_git = cur / ".git";
    std::error_code ec;
    // The error_code overload keeps an unreadable folder from throwing.
    fs::file_status st = fs::status(dot_git, ec);
    if (fs::is_directory(st)) return cur.string();
    if (fs::exists(st)) {
      auto text = read_text(dot_git);
      if (!text) return dir.string();
      std::optional<std::string> gitdir;
      for (std::string_view line : base::split(*text, "\n")) {
        if (line.starts_with("gitdir:")) {
          gitdir = std::string(base::trim_ws(line.substr(7)));
          break;
        }
      }
      if (!gitdir) return dir.string();
      auto common_text = read_text(fs::path(*gitdir) / "commondir");
      if (!common_text) return dir.string();
      fs::path common_rel(std::string(base::trim_ws(*common_text)));
      fs::path common;
      if (common_rel.is_absolute()) {
        common = common_rel;
      } else {
        common = fs::path(*gitdir);
        // The parts are folded by hand so that no ".." stays in the key. With gitdir
        // /r/.git/worktrees/wt1 and commondir ../.. the two steps up give /r/.git, whose parent /r
        // is the key, the same as for the main checkout.
        for (const fs::path& part : common_rel) {
          if (part == "." || part.empty()) continue;
          if (part == "..") {
            common = common.parent_path();
          } else {
            common /= part;
          }
        }
      }
      return common.parent_path().string();
    }
    // The parent of "/" is "/" itself, which ends the climb there; a relative path ends when it
    // runs out of parents.
    if (!cur.has_parent_path() || cur.parent_path() == cur) break;
  }
  return dir.string();
}

json::ReadResult<HistoryEntry> history_entry_from_json(std::string_view line) {
  return json::read_json_text<HistoryEntry>(line);
}

std::string history_entry_to_json(const HistoryEntry& entry) {
  // Only strings that the writer repairs, never fails on, are in an entry.
  return json::to_json_line(entry).value_or(std::string());
}

std::vector<HistoryEntry> history_read(const fs::path& file, std::string_view project, std::size_t limit) {
  std::vector<HistoryEntry> kept;
  (void)for_each_line(file, [&](std::string_view line, std::uint64_t) {
    if (!base::utf8_is_valid(line)) return false;  // the gathered entries remain
    std::string_view t = base::trim_ws(line);
    if (t.empty()) return true;
    auto e = history_entry_from_json(t);
    if (e && e->project == project) kept.push_back(std::move(*e));
    return true;
  });
  // The file is oldest first and resize cuts the tail, so the reversal must come first: of 150
  // kept entries and a limit of 100, the 50 oldest go.
  std::reverse(kept.begin(), kept.end());
  if (kept.size() > limit) kept.resize(limit);
  return kept;
}

namespace {

// The line an entry is written as: masked, as every record this program writes (known_secrets),
// so the file never holds a value known to be secret that the user typed; the entry in memory
// keeps it for this run's recall.
std::string written_line(const HistoryEntry& entry) {
  return base::mask_known_secrets_in_json(history_entry_to_json(entry));
}

}  // namespace

std::expected<void, SessionError> history_append(const fs::path& file, const HistoryEntry& entry) {
  fs::path parent = file.parent_path();
  if (!parent.empty()) {
    if (auto st = platform::ensure_private_dir(parent); !st) return std::unexpected(SessionError::from_os(st.error()));
  }
  std::string line = "\n" + written_line(entry) + "\n";
  // Reading is needed for the check of the last byte below, and O_APPEND puts each write at the
  // current end. The mode applies only when the file is created.
  int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io(errno, "cannot open " + file.string()));
  std::expected<void, SessionError> result;
  {
    // The inner scope releases the lock before the descriptor is closed; the other way round, the
    // unlock would act on a closed descriptor number. When take fails there is no lock to release,
    // so closing inside the scope is fine.
    auto lock = FileLock::take(fd, file);
    if (!lock) {
      ::close(fd);
      return std::unexpected(lock.error());
    }
    // A torn last line (a crash mid-write) is closed first, so it never swallows this entry.
    std::string_view bytes(line);
    // Measured under the lock, so no other append can move the end: it locates the last byte and
    // is the length a failed write is cut back to.
    off_t size = ::lseek(fd, 0, SEEK_END);
    char last = '\n';
    // The leading newline is kept only after an unfinished line. An empty file or one ending in a
    // newline gets just the entry and its line end; one ending in {"dis gets the newline first,
    // and the fragment becomes a line of its own that history_read skips.
    if (size <= 0 || ::pread(fd, &last, 1, size - 1) != 1 || last == '\n') bytes.remove_prefix(1);
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      // A write that returns 0 sets no errno, so EIO stands in for it.
      if (n <= 0) {
        result = std::unexpected(io(n < 0 ? errno : EIO, "cannot write " + file.string()));
        // What was written of the entry goes again (a full disk): the file is left as it was.
        if (size >= 0) (void)::ftruncate(fd, size);
        break;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return result;
}

std::expected<bool, SessionError> history_withdraw(const fs::path& file, const HistoryEntry& entry) {
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;  // a file that cannot be opened is left alone
  std::expected<bool, SessionError> result = false;
  {
    auto lock = FileLock::take(fd, file);
    if (!lock) {
      ::close(fd);
      return std::unexpected(lock.error());
    }
    // Read under the lock: the last line is the one an append just made, if any.
    std::optional<std::string> last;
    std::uint64_t last_offset = 0;
    auto st = for_each_line(file, [&](std::string_view line, std::uint64_t offset) {
      // Blank lines do not count as the last line, so those after it are cut off along with it.
      if (!base::trim_ws(line).empty()) {
        last = std::string(line);
        last_offset = offset;
      }
      return true;
    });
    if (!st) {
      result = std::unexpected(st.error());
    } else if (last) {
      auto parsed = history_entry_from_json(base::trim_ws(*last));
      // Both sides are parsed and compared by value. The entry goes through the same masking as
      // when it was appended, otherwise one with a masked secret would never match its own line.
      auto written = history_entry_from_json(written_line(entry));
      if (parsed && written && *parsed == *written) {
        if (::ftruncate(fd, static_cast<off_t>(last_offset)) != 0) {
          result = std::unexpected(io(errno, "cannot truncate " + file.string()));
        } else {
          result = true;
        }
      }
    }
  }
  ::close(fd);
  return result;
}

PromptHistory::PromptHistory(const fs::path& working_dir)
    : project_(project_root_for_history(working_dir)), file_(history_file_path()) {
  // An unreadable file just means an empty history. The entries arrive newest first, so push_back
  // keeps that order.
  if (file_) {
    for (auto& e : history_read(*file_, project_)) entries_.push_back(std::move(e));
  }
}

HistoryEntry PromptHistory::append(std::string display, bool bash, std::string session_id, std::int64_t now_ms) {
  HistoryEntry e{std::move(display), now_ms, project_, std::move(session_id), bash};
  entries_.push_front(e);
  if (entries_.size() > kPromptHistoryLimit) entries_.resize(kPromptHistoryLimit);
  // Only the presence of the variable counts, so an empty value also turns the file off. A failed
  // write is logged and the entry stays in memory.
  if (std::getenv("TEVRA_SKIP_PROMPT_HISTORY") == nullptr && file_) {
    if (auto st = history_append(*file_, e); !st) {
      TEVRA_WARN(kUiTarget, "failed to append input history", log::field("error", st.error().to_string()));
    }
  }
  return e;
}

void PromptHistory::withdraw(const HistoryEntry& entry) {
  // Only the newest entry can be taken back in memory; an older one stays. The file is still
  // tried, with its own check of the last line.
  if (!entries_.empty() && entries_.front() == entry) entries_.pop_front();
  if (std::getenv("TEVRA_SKIP_PROMPT_HISTORY") != nullptr || !file_) return;
  auto st = history_withdraw(*file_, entry);
  if (!st) {
    TEVRA_WARN(kUiTarget, "failed to undo input history entry", log::field("error", st.error().to_string()));
  }
}

}  // namespace tevra::session
