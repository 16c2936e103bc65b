#include "core/async/blocking_pool.h"

#include <cassert>
#include <string>

namespace tevra::async {
namespace {

// The pool whose job this thread is running, if any.
thread_local const BlockingPool* running_pool = nullptr;

}  // namespace

std::string JobError::to_string() const {
  switch (kind) {
    case Kind::kPanicked: return "blocking job panicked: " + message;
    case Kind::kDropped: return "blocking job dropped: " + message;
    case Kind::kCancelled: return "blocking job wait cancelled";
    case Kind::kTimedOut: return "blocking job wait timed out";
  }
  return "blocking job failed: " + message;
}

BlockingPool::BlockingPool(std::size_t threads, std::string name) : name_(std::move(name)) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    JoinThread worker(name_ + "-" + std::to_string(i), [this] { worker_loop(); });
    if (worker.joinable()) workers_.push_back(std::move(worker));
  }
}

BlockingPool::~BlockingPool() { stop_and_join(false); }

void BlockingPool::shutdown() { stop_and_join(false); }

void BlockingPool::shutdown_now() { stop_and_join(true); }

void BlockingPool::stop_and_join(bool drop_queued) {
  assert(running_pool != this && "a pool is never shut down or destroyed from one of its own jobs");
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (drop_queued) dropped.swap(queue_);
  }
  // Cancel only once the queue is taken: a running job that ends on the token must not let its
  // worker pick up a job that was meant to be dropped.
  if (drop_queued) cancel_.cancel();
  work_ready_.notify_all();
  dropped.clear();  // outside the lock: dropping a job wakes its handle
  for (auto& worker : workers_) worker.join();
  // With no worker left (none could start, or all joined), nothing would ever run what is queued.
  std::deque<std::move_only_function<void()>> stranded;
  {
    std::lock_guard lock(mu_);
    stranded.swap(queue_);
  }
}

void BlockingPool::enqueue(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_ && !workers_.empty()) {
      queue_.push_back(std::move(job));
      work_ready_.notify_one();
      return;
    }
  }
  // `job` is destroyed here, outside the lock; its handle reads kDropped.
}

void BlockingPool::worker_loop() {
  running_pool = this;
  for (;;) {
    std::move_only_function<void()> job;
    {
      std::unique_lock lock(mu_);
      work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job();
    } catch (...) {
      // run_job already turns a job's exceptions into results; this guards the reply itself.
      report_failure(name_, "unknown exception in job wrapper");
    }
  }
}

}  // namespace tevra::async
