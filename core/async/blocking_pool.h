// A fixed set of named threads for blocking work (file reads and writes, walks, diffs,
// checkpoints) so that no agent or front-end thread blocks on it. submit() returns a JobHandle
// for the job's result; a job that throws yields an error result, never the end of the process.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/async/cancel_token.h"
#include "core/async/clock.h"
#include "core/async/error.h"
#include "core/async/join_thread.h"
#include "core/async/oneshot.h"
#include "core/async/waiter.h"

namespace tevra::async {

struct JobError {
  enum class Kind {
    kPanicked,   // the job threw; `message` holds what it said
    kDropped,    // the job never ran (the pool shut down first) or its result was already taken
    kCancelled,  // the wait for the result was cancelled (the job itself may still run)
    kTimedOut,   // the wait for the result timed out (the job itself may still run)
  };
  Kind kind;
  std::string message;

  // E.g. "blocking job panicked: disk on fire".
  std::string to_string() const;
};

// The pending result of one job. Move-only; the result can be taken once.
template <class R>
class JobHandle final : public Waitable {
 public:
  JobHandle() = default;
  JobHandle(JobHandle&& other) noexcept : Waitable(), rx_(std::move(other.rx_)) {}
  JobHandle& operator=(JobHandle&& other) noexcept {
    rx_ = std::move(other.rx_);
    return *this;
  }

  // Waits for the job's result. Giving up the wait (cancel, deadline) does not stop the job.
  std::expected<R, JobError> wait() { return flatten(rx_.recv()); }
  std::expected<R, JobError> wait(const CancelToken& cancel) { return flatten(rx_.recv(cancel)); }
  std::expected<R, JobError> wait(const Deadline& deadline) { return flatten(rx_.recv(deadline)); }
  std::expected<R, JobError> wait(const Deadline& deadline, const CancelToken& cancel) {
    return flatten(rx_.recv(deadline, cancel));
  }

  bool ready() const override { return rx_.ready(); }
  void add_waiter(detail::Waiter* waiter) const override { rx_.add_waiter(waiter); }
  void remove_waiter(detail::Waiter* waiter) const override { rx_.remove_waiter(waiter); }

 private:
  friend class BlockingPool;
  explicit JobHandle(OneShotReceiver<std::expected<R, JobError>> rx) : rx_(std::move(rx)) {}

  static std::expected<R, JobError> flatten(std::expected<std::expected<R, JobError>, AsyncError> got) {
    if (got) return std::move(*got);
    switch (got.error()) {
      case AsyncError::kCancelled: return std::unexpected(JobError{JobError::Kind::kCancelled, "cancelled"});
      case AsyncError::kTimedOut: return std::unexpected(JobError{JobError::Kind::kTimedOut, "timed out"});
      case AsyncError::kClosed: return std::unexpected(JobError{JobError::Kind::kDropped, "result already taken"});
      default: return std::unexpected(JobError{JobError::Kind::kDropped, "job dropped before it ran"});
    }
  }

  OneShotReceiver<std::expected<R, JobError>> rx_;
};

// Shutdown rule: destruction (and shutdown()) stops taking jobs, runs every job already queued,
// then joins the threads. shutdown_now() instead cancels the pool's token (jobs that take a
// CancelToken see it), drops the jobs not yet started (their handles read kDropped) and joins.
// Never destroy or shut down a pool from one of its own jobs.
class BlockingPool {
 public:
  // Starts `threads` workers (at least one) named "{name}-{i}".
  explicit BlockingPool(std::size_t threads, std::string name = "blocking");
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`, a callable taking no arguments or a `const CancelToken&` (the pool's token),
  // and returns the handle for its result. After shutdown the handle reads kDropped.
  template <class F>
  auto submit(F&& job) {
    constexpr bool kTakesToken = std::is_invocable_v<std::decay_t<F>&, const CancelToken&>;
    using R = std::remove_cvref_t<
        typename std::conditional_t<kTakesToken, std::invoke_result<std::decay_t<F>&, const CancelToken&>,
                                    std::invoke_result<std::decay_t<F>&>>::type>;
    OneShot<std::expected<R, JobError>> slot;
    JobHandle<R> handle(std::move(slot.receiver));
    enqueue([this, job = std::forward<F>(job), reply = std::move(slot.sender)]() mutable {
      (void)reply.send(run_job<R, kTakesToken>(job));
    });
    return handle;
  }

  void shutdown();
  void shutdown_now();

  // Cancelled by shutdown_now(); long jobs should poll it.
  const CancelToken& cancel_token() const { return cancel_; }
  std::size_t size() const { return workers_.size(); }

 private:
  template <class R, bool kTakesToken, class F>
  std::expected<R, JobError> run_job(F& job) {
    try {
      if constexpr (std::is_void_v<R>) {
        if constexpr (kTakesToken) {
          job(cancel_);
        } else {
          job();
        }
        return {};
      } else if constexpr (kTakesToken) {
        return job(cancel_);
      } else {
        return job();
      }
    } catch (const std::exception& e) {
      report_failure(name_, e.what());
      return std::unexpected(JobError{JobError::Kind::kPanicked, e.what()});
    } catch (...) {
      report_failure(name_, "unknown exception");
      return std::unexpected(JobError{JobError::Kind::kPanicked, "unknown exception"});
    }
  }

  // Queues `job`, or destroys it (dropping its reply) when the pool has stopped.
  void enqueue(std::move_only_function<void()> job);
  void worker_loop();
  void stop_and_join(bool drop_queued);

  const std::string name_;
  CancelToken cancel_;
  std::mutex mu_;  // leaf: jobs run without it
  std::condition_variable work_ready_;
  std::deque<std::move_only_function<void()>> queue_;
  bool stopping_ = false;
  std::vector<JoinThread> workers_;
};

}  // namespace tevra::async
