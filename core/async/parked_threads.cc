#include "core/async/parked_threads.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace tevra::async {
namespace {

// One parked thread's hand-over: the work, once given.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::move_only_function<void()>> body;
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
  body();
}

}  // namespace

void park_threads(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto slot = std::make_shared<Slot>();
    std::lock_guard lock(park_mu());
    parked().reserve(parked().size() + 1);  // before the thread exists: the push below cannot throw
    std::thread thread;
    try {
      thread = std::thread([slot] { wait_for_work(slot); });
    } catch (const std::system_error&) {
      return;  // the work starts its own threads
    }
    parked().push_back(Parked{std::move(slot), std::move(thread)});
  }
}

std::optional<std::thread> start_on_parked_thread(std::move_only_function<void()>& body) {
  Parked taken;
  {
    std::lock_guard lock(park_mu());
    if (parked().empty()) return std::nullopt;
    taken = std::move(parked().back());
    parked().pop_back();
  }
  {
    std::lock_guard lock(taken.slot->mu);
    taken.slot->body = std::move(body);
  }
  taken.slot->cv.notify_one();
  return std::move(taken.thread);
}

}  // namespace tevra::async
