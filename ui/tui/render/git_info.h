// The git branch and the working tree's added and removed lines against HEAD, for the footer and
// the welcome card: a cache per directory whose first request runs git at once and whose later
// requests answer from the cache, refreshing a value older than 10 s on a detached thread. Git
// runs so that it never prompts, never takes the index lock and never starts programs that the
// repository's own configuration names (fsmonitor hooks, external diff, textconv filters).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/clock.h"

namespace tevra::tui {

struct GitInfo {
  std::string branch;
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  friend bool operator==(const GitInfo&, const GitInfo&) = default;
};

// Runs the two git commands for `dir` and waits for them: none outside a work tree, when git
// cannot run or the branch is empty.
std::optional<GitInfo> collect_git_info(const std::string& dir);

// A cache of git information per directory (compared as given). Refresh threads share its state,
// so they never touch anything freed even when they outlive the cache object.
class GitInfoCache {
 public:
  using Collect = std::function<std::optional<GitInfo>(const std::string& dir)>;
  static constexpr auto kMaxAge = std::chrono::seconds(10);

  // `clock` must outlive every refresh thread this cache starts.
  explicit GitInfoCache(const async::Clock& clock = async::real_clock(), Collect collect = collect_git_info);

  // The cached value (possibly stale) and, when it is older than 10 s and no refresh runs for
  // the directory, a detached refresh; the first request for a directory runs git at once.
  std::optional<GitInfo> request(const std::string& dir);
  // Runs git for `dir` now and keeps what it gives (blocking: for a worker thread). After work
  // that changed files, the next request answers with their counts.
  void refresh(const std::string& dir);

  // Refresh threads started so far, and whether one runs now for `dir` (for tests).
  std::uint64_t refreshes_started() const;
  bool refresh_in_flight(const std::string& dir) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process-wide cache over the real clock; never destroyed, so a refresh still running at
// exit touches nothing freed.
std::optional<GitInfo> request_git_info(const std::string& dir);
// GitInfoCache::refresh on that cache.
void refresh_git_info(const std::string& dir);

}  // namespace tevra::tui
