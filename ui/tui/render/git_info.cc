/*
 * Runs git for a directory, turns its output into a branch name and line counts, and keeps the
 * result per directory. Each collection makes two git calls, and a failure of the second still
 * leaves the branch usable. The cache calls its collector with the mutex released and puts results
 * in through State::store, which stamps their age. A stale entry is answered at once while a
 * detached thread, holding its own share of the state, replaces it. The free functions at the end
 * forward to one process-wide cache.
 */
#include "ui/tui/render/git_info.h"

#include <pthread.h>

#include <charconv>
#include <map>
#include <mutex>
#include <thread>

#include "core/base/utf8.h"
#include "core/async/join_thread.h"
#include "core/platform/git_process.h"
#include "core/platform/process.h"

namespace tevra::tui {

namespace {

// Long enough for a large repository; a git stuck on a network file system must not freeze the
// UI thread for good.
constexpr auto kGitTimeout = std::chrono::seconds(10);

struct GitOutput {
  bool ok = false;
  std::string out;
};

// `ok` is true only when git ran and exited with success. A run that could not start or gave no
// exit status returns the defaults, so callers need to check just this one flag.
GitOutput run_git(const std::string& dir, std::initializer_list<std::string_view> args) {
  std::vector<std::string> argv{"-C", dir};
  for (std::string_view a : args) argv.emplace_back(a);
  platform::OwnGitRun how;
  how.env = {{"GIT_OPTIONAL_LOCKS", "0"}};  // never take the index lock the user's own git may need
  how.kill_grace = std::chrono::milliseconds(200);
  how.read_limit = kGitTimeout;
  how.exit_limit = kGitTimeout;
  how.max_bytes = 16u << 20;
  auto run = platform::run_own_git(argv, how);
  if (!run || !run->status) return {};
  return GitOutput{run->status->success(), std::move(run->captured.out)};
}

// The whole field must be a number that fits: "12" gives 12, while the "-" that numstat prints for
// a binary file, an empty field or an overflowing number gives 0.
std::uint64_t field_number(std::string_view field) {
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  return ec == std::errc() && p == field.data() + field.size() ? v : 0;
}

}  // namespace

std::optional<GitInfo> collect_git_info(const std::string& dir) {
  const GitOutput head = run_git(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!head.ok) return std::nullopt;
  GitInfo info;
  info.branch = std::string(base::trim_ws(base::utf8_lossy(head.out)));
  if (info.branch.empty()) return std::nullopt;
  const GitOutput diff = run_git(dir, {"diff", "--no-ext-diff", "--no-textconv", "--numstat", "HEAD"});
  // The branch is already known here, so a failed diff gives zero counts rather than no
  // information.
  if (!diff.ok) return info;
  const std::string text = base::utf8_lossy(diff.out);
  std::string_view rest = text;
  // Each numstat line is added, tab, removed, tab, path: "2\t1\ta.txt" adds 2 to one sum and 1 to
  // the other. The last line may lack its line feed.
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const std::size_t t1 = line.find('\t');
    info.added += field_number(line.substr(0, t1));
    if (t1 == std::string_view::npos) continue;
    const std::string_view after = line.substr(t1 + 1);
    info.removed += field_number(after.substr(0, after.find('\t')));
  }
  return info;
}

struct GitInfoCache::State {
  struct Entry {
    std::optional<GitInfo> value;
    async::Clock::TimePoint fetched{};
    bool in_flight = false;
  };
  const async::Clock* clock;
  Collect collect;
  mutable std::mutex mu;  // never held while git runs
  std::map<std::string, Entry, std::less<>> entries;
  std::uint64_t refreshes = 0;

  // Writes the value, its time and the cleared flag under one lock, so no reader sees a new value
  // still marked as being refreshed. The age counts from the end of the collection, not from its
  // start.
  void store(const std::string& dir, std::optional<GitInfo> value) {
    std::lock_guard lock(mu);
    entries[dir] = Entry{std::move(value), clock->now(), false};
  }
};

GitInfoCache::GitInfoCache(const async::Clock& clock, Collect collect)
    : state_(std::make_shared<State>(&clock, std::move(collect))) {}

std::optional<GitInfo> GitInfoCache::request(const std::string& dir) {
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->entries.find(dir);
    if (it != state_->entries.end()) {
      State::Entry& e = it->second;
      // The comparison is strict: a value exactly 10 s old still counts as young. The flag is set
      // under the lock before the thread exists, so a second request cannot start another one.
      if (!e.in_flight && state_->clock->now() - e.fetched > kMaxAge) {
        e.in_flight = true;
        ++state_->refreshes;
        // Detached: nothing waits for a refresh and the UI must not wait for one at exit; the
        // thread owns a share of the state, so it never touches anything freed.
        try {
          // Captures copies, because both `dir` and the cache object may be gone before git
          // finishes.
          std::thread([state = state_, dir] {
            ::pthread_setname_np(::pthread_self(), "git-info");
            try {
              state->store(dir, state->collect(dir));
              return;
            } catch (const std::exception& ex) {
              async::report_failure("git-info", ex.what());
            } catch (...) {
              async::report_failure("git-info", "unknown exception");
            }
            // Reached only after a failure. The old value and its time stay, so the next request
            // finds the entry stale again and retries.
            std::lock_guard lock(state->mu);
            state->entries[dir].in_flight = false;
          }).detach();
        } catch (const std::system_error& ex) {
          e.in_flight = false;
          async::report_failure("git-info", ex.what());
        }
      }
      return e.value;
    }
  }
  // The lock has been released by now, so other directories can be answered while this caller
  // waits for git.
  std::optional<GitInfo> value = state_->collect(dir);
  state_->store(dir, value);
  return value;
}

void GitInfoCache::refresh(const std::string& dir) { state_->store(dir, state_->collect(dir)); }

std::uint64_t GitInfoCache::refreshes_started() const {
  std::lock_guard lock(state_->mu);
  return state_->refreshes;
}

bool GitInfoCache::refresh_in_flight(const std::string& dir) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->entries.find(dir);
  return it != state_->entries.end() && it->second.in_flight;
}

namespace {

GitInfoCache& process_git_info_cache() {
  static GitInfoCache* const cache = new GitInfoCache();
  return *cache;
}

}  // namespace

std::optional<GitInfo> request_git_info(const std::string& dir) { return process_git_info_cache().request(dir); }

void refresh_git_info(const std::string& dir) { process_git_info_cache().refresh(dir); }

}  // namespace tevra::tui
