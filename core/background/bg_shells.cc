#include "core/background/bg_shells.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/async/clock.h"
#include "core/async/join_thread.h"
#include "core/async/wait.h"
#include "core/background/bg_meta.h"
#include "core/background/bg_paths.h"
#include "core/background/bg_process.h"
#include "core/base/time.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/platform/atomic_write.h"

namespace tevra::background {

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kShellsTarget = log::targets::kCoreBackgroundFs;
constexpr auto kPoll = std::chrono::milliseconds(250);

struct Entry {
  std::int32_t pid = 0;
  bool held = false;  // a foreground command's leftovers: no task of the store, nothing to report
  std::atomic<bool> ended_here{false};
  std::atomic<bool> done{false};
  async::JoinThread thread;  // assigned under the registry's lock
};

struct Registry {
  std::mutex mu;                                // taken alone; never held across a wait
  std::vector<std::shared_ptr<Entry>> entries;  // guarded by mu
  async::CancelToken stop;                      // guarded by mu: replaced after an end of session
  std::size_t places = 0;                       // guarded by mu: places taken, not yet watched
};

// Never destroyed: a watcher may still run when the program exits (its group is then ended by
// the process guard), and joining it from a static destructor would hold the exit up.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Entries whose watcher has returned, taken out of the list (the caller joins them).
std::vector<std::shared_ptr<Entry>> take_finished_locked(Registry& r) {
  std::vector<std::shared_ptr<Entry>> out;
  auto split = std::stable_partition(r.entries.begin(), r.entries.end(), [](const auto& e) { return !e->done.load(); });
  out.assign(std::make_move_iterator(split), std::make_move_iterator(r.entries.end()));
  r.entries.erase(split, r.entries.end());
  return out;
}

// The end in meta.json: the time, and the outcome. Only a folder that still exists is written: one
// removed meanwhile (by this session's kill or its end) must not come back.
void record_end(const BgShellEnd& end) {
  auto dir = bg_task_dir(end.pid);
  if (!dir) return;
  std::error_code ec;
  if (!fs::is_directory(*dir, ec)) return;
  auto meta = bg_meta_read(*dir / "meta.json");
  if (!meta) return;
  meta->completed_at = UtcTime{base::now()};
  const bool ok = !end.timed_out && end.status.success();
  meta->status = ok ? BgStatus::kCompleted : BgStatus::kFailed;
  if (ok) {
    meta->outcome = BgCompleted{};
  } else {
    meta->outcome = BgFailed{bg_shell_end_text(end)};
  }
  meta->result_summary = bg_shell_end_text(end);
  auto text = bg_meta_to_json(*meta);
  if (!text) return;
  if (auto w = platform::atomic_write(*dir / "meta.json", *text); !w) {
    TEVRA_DEBUG(kShellsTarget, "could not record the end of a background shell", log::field("pid", end.pid),
                log::str("error", w.error().to_string()));
  }
}

void watch_until_end(Entry& entry, BgShellWatch& w, const async::CancelToken& stop) {
  platform::Child& child = w.child;
  BgShellEnd end;
  end.pid = entry.pid;
  for (;;) {
    auto step = std::chrono::duration_cast<std::chrono::milliseconds>(kPoll);
    if (w.deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*w.deadline - SteadyClock::now());
      step = std::clamp(left, std::chrono::milliseconds(0), step);
    }
    if (auto status = child.wait(step)) {
      end.status = *status;
      break;
    }
    if (stop.is_cancelled()) {
      // The session ends: the command goes with it, unreported.
      entry.ended_here = true;
      end.status = child.kill_group(kBgKillGrace);
      break;
    }
    if (w.deadline && SteadyClock::now() >= *w.deadline) {
      end.timed_out = true;
      end.status = child.kill_group(kBgKillGrace);
      break;
    }
  }
  if (w.drain) w.drain();
  if (!entry.held && !entry.ended_here.load()) {
    record_end(end);
    if (w.on_end) w.on_end(end, stop);
  }
  // What the shell left running, in its group or detached under its keeper, is still the task's
  // (the Child holds it) until it ends, its time limit passes or the session ends.
  while (child.leftovers_alive()) {
    const bool over_time = w.deadline && SteadyClock::now() >= *w.deadline;
    if (stop.is_cancelled() || over_time) {
      (void)child.kill_group(kBgKillGrace);
      break;
    }
    (void)async::select({}, async::Deadline::after(async::real_clock(), kPoll), stop);
  }
  if (w.on_gone) w.on_gone();
}

}  // namespace

std::string bg_shell_end_text(const BgShellEnd& end) {
  if (end.timed_out) return "timed out";
  if (end.status.code) return "exit code " + std::to_string(*end.status.code);
  if (end.status.signal) {
    const char* abbrev = sigabbrev_np(*end.status.signal);
    return "killed by signal " + std::to_string(*end.status.signal) +
           (abbrev != nullptr ? std::string(" (SIG") + abbrev + ")" : std::string());
  }
  return "ended";
}

namespace {

void start_watcher(BgShellWatch watch, bool held) {
  Registry& r = registry();
  auto entry = std::make_shared<Entry>();
  entry->pid = watch.child.pid();
  entry->held = held;
  std::vector<std::shared_ptr<Entry>> finished;
  {
    std::lock_guard lock(r.mu);
    finished = take_finished_locked(r);
    const async::CancelToken stop = r.stop;
    entry->thread = async::JoinThread("bg-shell-" + std::to_string(entry->pid),
                                      [entry, stop, w = std::move(watch)]() mutable {
                                        try {
                                          watch_until_end(*entry, w, stop);
                                        } catch (...) {
                                          entry->done = true;
                                          throw;  // JoinThread reports it
                                        }
                                        entry->done = true;
                                      });
    r.entries.push_back(entry);
  }
  for (auto& e : finished) e->thread.join();
}

}  // namespace

BgShellPlace::~BgShellPlace() {
  if (!held_) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  --r.places;
}

std::expected<BgShellPlace, BgShellsBusy> bg_shell_take_place(std::size_t limit) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  BgShellsBusy busy;
  busy.running = r.places;
  for (const auto& e : r.entries) {
    // One this process is ending (a kill from here) is as good as gone: its watcher follows.
    if (e->done.load() || e->ended_here.load()) continue;
    ++busy.running;
    if (e->held) ++busy.leftovers;
  }
  if (busy.running >= limit) return std::unexpected(busy);
  ++r.places;
  return BgShellPlace();
}

void bg_shell_watch(BgShellWatch watch) { start_watcher(std::move(watch), false); }

void bg_hold_leftovers(platform::Child child, std::move_only_function<void()> on_gone) {
  BgShellWatch watch{std::move(child), std::nullopt, {}, {}, std::move(on_gone)};
  start_watcher(std::move(watch), true);
}

bool bg_shell_mark_ended_here(std::int32_t pid) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (const auto& e : r.entries) {
    if (e->pid == pid && !e->done.load()) {
      e->ended_here = true;
      return true;
    }
  }
  return false;
}

std::vector<std::int32_t> bg_shells_watched() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<std::int32_t> out;
  for (const auto& e : r.entries) {
    if (!e->done.load()) out.push_back(e->pid);
  }
  return out;
}

bool bg_shells_end_all(std::chrono::milliseconds limit) {
  Registry& r = registry();
  async::CancelToken stop;
  {
    std::lock_guard lock(r.mu);
    for (const auto& e : r.entries) e->ended_here = true;
    stop = r.stop;
    // Watchers started from now on belong to a later session of this process.
    r.stop = async::CancelToken();
  }
  stop.cancel();
  const auto deadline = SteadyClock::now() + limit;
  bool all = false;
  for (;;) {
    std::vector<std::shared_ptr<Entry>> finished;
    {
      std::lock_guard lock(r.mu);
      finished = take_finished_locked(r);
      all = std::none_of(r.entries.begin(), r.entries.end(), [&](const auto& e) { return e->ended_here.load(); });
    }
    for (auto& e : finished) e->thread.join();
    if (all || SteadyClock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return all;
}

}  // namespace tevra::background
