// The background shells this process started and still watches: one named thread each waits for
// the command's end, records it in the task's meta.json and reports it (the main agent's wake),
// unless this process ended the command itself (a kill from here, or the end of the session).
// run_bash hands its started and migrated commands over here; the store's kill and reaper mark
// and end them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/cancel_token.h"
#include "core/platform/process.h"

namespace tevra::background {

// How a watched command ended.
struct BgShellEnd {
  std::int32_t pid = 0;
  platform::ExitStatus status;
  bool timed_out = false;  // its time limit ended it
};

struct BgShellWatch {
  platform::Child child;
  // When set, the group is ended at this instant: a command moved out of the foreground keeps
  // the time limit it was started with.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Runs once the shell has been reaped, before the end is recorded: a moved command's output
  // pumps are drained into its log here.
  std::move_only_function<void()> drain;
  // Told of an end this process did not bring about; `stop` is cancelled when the session ends,
  // so a report waiting for room gives up.
  std::move_only_function<void(const BgShellEnd&, const async::CancelToken& stop)> on_end;
  // Runs once nothing of the command is left: its shell and whatever it left running, however
  // it detached, have ended or were ended (a kill, its time limit, the end of the session).
  std::move_only_function<void()> on_gone;
};

// Why no place was free: how many are taken, and how many of those hold what foreground
// commands left running (not a task; it ends with the session).
struct BgShellsBusy {
  std::size_t running = 0;
  std::size_t leftovers = 0;
};

// A place among the shells this process watches at once (started or moved to the background,
// and what foreground commands left running), taken before one is started and held until it is
// watched; given back when dropped.
class BgShellPlace {
 public:
  BgShellPlace(BgShellPlace&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  BgShellPlace& operator=(BgShellPlace&&) = delete;
  ~BgShellPlace();

 private:
  friend std::expected<BgShellPlace, BgShellsBusy> bg_shell_take_place(std::size_t limit);
  BgShellPlace() = default;
  bool held_ = true;
};

// A place when fewer than `limit` are taken (watched shells still running and not being ended
// from here, and places taken).
std::expected<BgShellPlace, BgShellsBusy> bg_shell_take_place(std::size_t limit);

// Watches `watch.child` on a thread of its own until its group is gone.
void bg_shell_watch(BgShellWatch watch);

// What a foreground command left running when its shell ended (`child`, whose program has ended,
// holds it under its keeper however it detached) stays this session's: watched on a thread of its
// own until it has gone, ended with the session (bg_shells_end_all), then `on_gone` runs. No task,
// no report.
void bg_hold_leftovers(platform::Child child, std::move_only_function<void()> on_gone);

// The shell of `pid` is being ended by this process: its end is not reported. False when this
// process does not watch it.
bool bg_shell_mark_ended_here(std::int32_t pid);

// The pids this process still watches, in start order.
std::vector<std::int32_t> bg_shells_watched();

// The end of the session: every watched group still running, and every leftover held, is ended
// (SIGTERM, a short grace, SIGKILL) without a report, and the watchers are joined; waits at most
// `limit`. False when some watcher had not finished by then (it is joined by a later call).
bool bg_shells_end_all(std::chrono::milliseconds limit);

// "completed" for exit 0, "failed" otherwise; the one-line outcome ("exit code 3", "killed by
// signal 9 (SIGKILL)", "timed out").
std::string bg_shell_end_text(const BgShellEnd& end);

}  // namespace tevra::background
