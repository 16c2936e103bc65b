/*
 * Keeps the list of recalled prompts in step with a history file of one JSON entry per line that
 * other writers may share. Reading and withdrawing both walk the file backwards in blocks, so
 * their cost depends on how far back the wanted lines lie. Appending puts an entry at the front of
 * the list and the end of the file; withdrawing undoes both, in each place just when the entry is
 * still the newest. The project key and the file path have to be located first, since loading,
 * appending and withdrawing use them. A failed write is logged and leaves the list usable.
 */
#include "ui/tui/app/prompt_history.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/session/lines.h"

namespace tevra::tui::app {

namespace {

namespace fs = std::filesystem;
using session::HistoryEntry;
using session::SessionError;

constexpr std::string_view kTarget = log::targets::kUiTuiApp;
constexpr std::size_t kBlock = 64 * 1024;
constexpr auto kLockWait = std::chrono::seconds(5);

// The variable counts by its presence, so even an empty value or "0" turns writing off. The recall
// list in memory is kept either way.
bool skip_persisting() { return std::getenv("TEVRA_SKIP_PROMPT_HISTORY") != nullptr; }

// Owns a descriptor and closes it on every return path, which also releases a lock taken through
// it. Copying is deleted because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Hands the lines of the open file to `on_line`, last first, each with its start offset; stops
// when it returns false. A line is "\n"-free; the last line may lack its "\n".
std::expected<void, SessionError> for_each_line_backward(
    int fd, const std::function<bool(std::string_view, std::uint64_t)>& on_line,
    const async::CancelToken* cancel = nullptr, std::optional<std::uint64_t> upto = std::nullopt) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(SessionError::from_errno(errno, "cannot read the history"));
  std::uint64_t end = static_cast<std::uint64_t>(st.st_size);
  // The size is read once, so lines appended during the walk are not seen. `upto` can lower the
  // end but not raise it past the file.
  if (upto && *upto < end) end = *upto;
  std::string carry;  // the start of the line that continues past the block read last
  std::string block;
  while (end > 0) {
    if (cancel && cancel->is_cancelled()) return {};
    // Blocks are cut from the end: a file of 150000 bytes is read as 84464 to 150000, 18928 to
    // 84464, then 0 to 18928.
    const std::uint64_t start = end > kBlock ? end - kBlock : 0;
    block.resize(static_cast<std::size_t>(end - start));
    std::size_t got = 0;
    // pread may return fewer bytes than asked, so the loop fills the block. A return of 0 means
    // the file shrank after fstat; errno is not set then, so EIO is reported instead.
    while (got < block.size()) {
      const ssize_t n = ::pread(fd, block.data() + got, block.size() - got, static_cast<off_t>(start + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(SessionError::from_errno(n < 0 ? errno : EIO, "cannot read the history"));
      got += static_cast<std::size_t>(n);
    }
    // The carried bytes end the line that begins in this earlier block. Added at the back, they
    // leave the positions before them unchanged, so `start + nl + 1` is still a true file offset.
    block += carry;
    std::size_t line_end = block.size();
    for (;;) {
      // The search begins before `line_end`, which is itself a newline already used; at 0 there is
      // nothing before it and the subtraction would wrap. For "a\nb\n" the walk gives "" at 4 and
      // "b" at 2, and "a" stays as the carry.
      const std::size_t nl = line_end == 0 ? std::string::npos : block.rfind('\n', line_end - 1);
      if (nl == std::string::npos) break;
      // The view points into `block`, which the next read overwrites, so a callback has to copy
      // what it keeps.
      if (!on_line(std::string_view(block).substr(nl + 1, line_end - nl - 1), start + nl + 1)) return {};
      line_end = nl;
    }
    carry.assign(block, 0, line_end);
    end = start;
  }
  // What remains after the first block is the file's first line: no newline precedes it, so the
  // loop could not hand it out, and its offset is 0.
  if (!carry.empty()) on_line(carry, 0);
  return {};
}

// An exclusive lock on the open history file, the one the appends take, waited for at most 5 s.
std::expected<void, SessionError> lock_history(int fd, const fs::path& path) {
  // The lock is tried without blocking and polled every 2 ms, because a blocking flock has no time
  // limit. The steady clock keeps the limit right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EWOULDBLOCK && errno != EINTR)
      return std::unexpected(SessionError::from_errno(errno, "cannot lock " + path.string()));
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(SessionError::from_errno(ETIMEDOUT, "cannot lock " + path.string()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::int64_t now_ms(const TuiApp& app) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(app.clock->system_now().time_since_epoch()).count();
}

}  // namespace

std::vector<HistoryEntry> read_prompt_history(const fs::path& file, std::string_view project, std::size_t limit,
                                              const async::CancelToken* cancel, std::optional<std::uint64_t> upto) {
  std::vector<HistoryEntry> out;
  // The callback compares the size after adding an entry, so without this return a limit of 0
  // could still give one.
  if (limit == 0) return out;
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return out;
  (void)for_each_line_backward(
      fd.get(),
      [&](std::string_view line, std::uint64_t) {
        line = session::strip_cr(line);
        // Returning true passes over a bad or blank line and goes on to the older one before it.
        if (!base::utf8_is_valid(line)) return true;
        const std::string_view t = base::trim_ws(line);
        if (t.empty()) return true;
        auto e = session::history_entry_from_json(t);
        // Entries of other projects do not count towards the limit, so a project with few prompts
        // may have the whole file read.
        if (e && e->project == project) out.push_back(std::move(*e));
        return out.size() < limit;
      },
      cancel, upto);
  return out;
}

std::expected<bool, SessionError> withdraw_history_line(const fs::path& file, const HistoryEntry& entry) {
  Fd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) {
    // Without a file there is nothing to withdraw, which is an answer and not an error.
    if (errno == ENOENT) return false;
    return std::unexpected(SessionError::from_errno(errno, "cannot open " + file.string()));
  }
  // The lock is held from the read to the truncation. Otherwise a line appended in between by
  // another writer would be cut off with ours.
  if (auto locked = lock_history(fd.get(), file); !locked) return std::unexpected(locked.error());
  // Read under the lock: the last line is the one an append just made, if any.
  std::optional<std::string> last;
  std::uint64_t offset = 0;
  auto read = for_each_line_backward(fd.get(), [&](std::string_view line, std::uint64_t at) {
    // A file that ends in a newline yields an empty piece first, so blank pieces are passed over
    // to reach the last real line.
    if (base::trim_ws(session::strip_cr(line)).empty()) return true;
    last = std::string(line);
    offset = at;
    return false;
  });
  std::expected<bool, SessionError> result = false;
  if (!read) {
    result = std::unexpected(read.error());
  } else if (last) {
    auto parsed = session::history_entry_from_json(base::trim_ws(session::strip_cr(*last)));
    // When another writer has appended since, the last line is a different entry; it stays and the
    // result remains false.
    if (parsed && *parsed == entry) {
      // Cutting at the line's start removes it with its newline and keeps the newline before it,
      // so the next append begins on its own line: "a\nb\n" cut at 2 leaves "a\n".
      if (::ftruncate(fd.get(), static_cast<off_t>(offset)) != 0) {
        result = std::unexpected(SessionError::from_errno(errno, "cannot truncate " + file.string()));
      } else {
        result = true;
      }
    }
  }
  ::flock(fd.get(), LOCK_UN);
  return result;
}

void locate_prompt_history(TuiApp& app) {
  app.history_project = session::project_root_for_history(app.context.working_dir);
  app.history_file = session::history_file_path();
}

// The loaded entries are older than those recorded since startup, so they go behind them. With 3
// recorded and 100 loaded, 97 are taken and the oldest 3 are left out.
void merge_loaded_history(TuiApp& app, std::vector<HistoryEntry> loaded) {
  for (auto& e : loaded) {
    if (app.history.size() >= kHistoryLimit) break;
    app.history.push_back(std::move(e));
  }
}

void load_prompt_history(TuiApp& app) {
  // Loading starts from an empty list; merging into a filled one would repeat its entries.
  app.history.clear();
  locate_prompt_history(app);
  if (!app.history_file) return;
  merge_loaded_history(app, read_prompt_history(*app.history_file, app.history_project));
}

// The list is updated first and does not depend on the file, so recall works even when the write
// fails. The caller needs the returned entry, time stamp included, to withdraw this submission
// later.
HistoryEntry append_prompt_history(TuiApp& app, std::string_view text, bool bash) {
  HistoryEntry e{std::string(text), now_ms(app), app.history_project,
                 app.context.session_id.empty() ? std::string("unknown") : app.context.session_id, bash};
  app.history.push_front(e);
  // The newest entry is at the front, so resizing drops the oldest.
  if (app.history.size() > kHistoryLimit) app.history.resize(kHistoryLimit);
  if (!skip_persisting() && app.history_file) {
    if (auto st = session::history_append(*app.history_file, e); !st) {
      TEVRA_WARN(kTarget, "failed to append input history", log::field("error", st.error().to_string()));
    }
  }
  return e;
}

void withdraw_prompt_history(TuiApp& app, const HistoryEntry& entry) {
  // If something newer was recorded meanwhile, the front differs and the list stays as it is.
  if (!app.history.empty() && app.history.front() == entry) app.history.pop_front();
  // The same condition as for appending: what was not written must not be cut from the file.
  if (skip_persisting() || !app.history_file) return;
  if (auto st = withdraw_history_line(*app.history_file, entry); !st) {
    TEVRA_WARN(kTarget, "failed to undo input history entry", log::field("error", st.error().to_string()));
  }
}

void reset_history_recall(TuiApp& app) {
  app.history_browsing = false;
  app.history_index = 0;
  // 2 stands for no filter, 1 for shell commands and 0 for the other entries, as history_nth_match
  // reads it.
  app.history_filter = 2;
  app.history_saved_text.reset();
}

// `k` counts matching entries from 0. With shell, prompt, shell from newest to oldest, k = 1 and
// filter 1 give the third. The pointer refers into the list, so it has to be used before the list
// changes; null means there are not that many matches.
const HistoryEntry* history_nth_match(const TuiApp& app, std::size_t k, std::uint8_t filter) {
  for (const HistoryEntry& e : app.history) {
    if (filter != 2 && e.bash != (filter != 0)) continue;
    if (k == 0) return &e;
    --k;
  }
  return nullptr;
}

}  // namespace tevra::tui::app
