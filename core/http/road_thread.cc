/*
 * Hands work to threads started earlier and wraps such a thread, or a new one, in an owner that
 * joins it. park_road_threads() fills a process-wide reserve under one mutex;
 * start_on_parked_thread() takes an entry out and passes name and work through its Slot to
 * wait_for_work(). RoadThread tries the reserve first and otherwise gives the same guarded body to
 * async::JoinThread.
 */
#include "core/http/road_thread.h"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace tevra::http {
namespace {

// One parked thread's hand-over: the work, once given.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  // Empty until work is given. The wait tests this rather than relying on the notification, so
  // work handed over before the thread starts waiting is not missed.
  std::optional<std::move_only_function<void()>> body;
  std::string name;
};

struct Parked {
  std::shared_ptr<Slot> slot;
  std::thread thread;
};

// Never destroyed: a parked thread never given work still waits in it while the process exits.
std::mutex& park_mu() {
  static auto* const mu = new std::mutex();
  return *mu;
}
// Callers hold park_mu() while they use the vector.
std::vector<Parked>& parked() {
  static auto* const threads = new std::vector<Parked>();
  return *threads;
}

void wait_for_work(const std::shared_ptr<Slot>& slot) {
  std::move_only_function<void()> body;
  {
    std::unique_lock lock(slot->mu);
    slot->cv.wait(lock, [&] { return slot->body.has_value(); });
    body = std::move(*slot->body);
  }
  pthread_setname_np(pthread_self(), slot->name.c_str());
  body();
}

}  // namespace

void park_road_threads(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto slot = std::make_shared<Slot>();
    std::thread thread;
    try {
      thread = std::thread([slot] { wait_for_work(slot); });
    } catch (const std::system_error&) {
      return;  // the road starts its own threads
    }
    std::lock_guard lock(park_mu());
    parked().push_back(Parked{std::move(slot), std::move(thread)});
  }
}

std::optional<std::thread> start_on_parked_thread(const std::string& name, std::move_only_function<void()>& body) {
  Parked taken;
  {
    std::lock_guard lock(park_mu());
    if (parked().empty()) return std::nullopt;
    taken = std::move(parked().back());
    parked().pop_back();
  }
  {
    std::lock_guard lock(taken.slot->mu);
    // pthread_setname_np refuses a longer name instead of cutting it, so the cut is made here.
    taken.slot->name = name.substr(0, 15);
    taken.slot->body = std::move(body);
  }
  taken.slot->cv.notify_one();
  return std::move(taken.thread);
}

RoadThread::RoadThread(std::string name, std::move_only_function<void()> body) {
  // `name` is copied because the fallback below still needs it. An exception that left a
  // std::thread's function would end the process.
  std::move_only_function<void()> guarded = [name, body = std::move(body)]() mutable {
    try {
      body();
    } catch (const std::exception& e) {
      async::report_failure(name, e.what());
    } catch (...) {
      async::report_failure(name, "unknown exception");
    }
  };
  if (auto thread = start_on_parked_thread(name, guarded)) {
    parked_ = std::move(*thread);
  } else {
    fallback_ = async::JoinThread(std::move(name), std::move(guarded));
  }
}

RoadThread::RoadThread(std::string name, async::CancelToken stop,
                       std::move_only_function<void(const async::CancelToken&)> body)
    : RoadThread(std::move(name), [stop, body = std::move(body)]() mutable { body(stop); }) {
  stop_ = std::move(stop);
}

// A moved-from optional stays engaged, so the token is exchanged for nullopt; otherwise the
// destructor of `other` would cancel work that now belongs to this object.
RoadThread::RoadThread(RoadThread&& other) noexcept
    : stop_(std::exchange(other.stop_, std::nullopt)),
      parked_(std::move(other.parked_)),
      fallback_(std::move(other.fallback_)) {}

RoadThread& RoadThread::operator=(RoadThread&& other) noexcept {
  if (this != &other) {
    join();
    stop_ = std::exchange(other.stop_, std::nullopt);
    parked_ = std::move(other.parked_);
    fallback_ = std::move(other.fallback_);
  }
  return *this;
}

// Cancelling comes first: a body that runs until its token is cancelled would otherwise keep the
// join waiting forever.
void RoadThread::join() {
  if (stop_) stop_->cancel();
  if (parked_.joinable()) parked_.join();
  fallback_.join();
}

}  // namespace tevra::http
