/*
 * Runs a body on a named thread and makes sure it is joined. Both constructors go through start(),
 * which wraps the body with naming and a catch-all, then places it on a parked thread or a new
 * one. Destruction and move assignment go through join(), which cancels the stop token before
 * waiting. Failures reach a process-wide handler held in an atomic, as they can be reported from
 * any thread.
 */
#include "core/async/join_thread.h"

#include <pthread.h>

#include <atomic>
#include <cassert>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "core/async/parked_threads.h"

namespace tevra::async {
namespace {

void write_to_stderr(std::string_view where, std::string_view what) {
  // A string_view need not end in a NUL, so its length is passed as the precision, which printf
  // takes as an int.
  std::fprintf(stderr, "pavix: %.*s failed: %.*s\n", static_cast<int>(where.size()), where.data(),
               static_cast<int>(what.size()), what.data());
}

std::atomic<FailureHandler> g_failure_handler{&write_to_stderr};

}  // namespace

void set_failure_handler(FailureHandler handler) {
  // Null puts the default back, so report_failure can call what it loads without a check.
  g_failure_handler.store(handler ? handler : &write_to_stderr, std::memory_order_release);
}

void report_failure(std::string_view where, std::string_view what) {
  g_failure_handler.load(std::memory_order_acquire)(where, what);
}

JoinThread::JoinThread(std::string name, std::move_only_function<void()> body, Launch launch) : name_(std::move(name)) {
  start(std::move(body), launch);
}

JoinThread::JoinThread(std::string name, CancelToken stop, std::move_only_function<void(const CancelToken&)> body,
                       Launch launch)
    : name_(std::move(name)), stop_(std::move(stop)) {
  // The body gets its own copy of the token, so moving the JoinThread while the body runs doesn't
  // disturb it. It is read from `stop_` because the parameter has already been moved from.
  start([token = *stop_, body = std::move(body)]() mutable { body(token); }, launch);
}

void JoinThread::start(std::move_only_function<void()> body, Launch launch) {
  // Linux refuses a longer thread name outright instead of cutting it. `name_` keeps the full
  // text, while failures inside the body are reported under the short one.
  std::string name = name_.substr(0, 15);
  try {
    std::move_only_function<void()> run = [name = std::move(name), body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), name.c_str());
      // An exception leaving a thread's function would terminate the process.
      try {
        body();
      } catch (const std::exception& e) {
        report_failure(name, e.what());
      } catch (...) {
        report_failure(name, "unknown exception");
      }
    };
    if (launch == Launch::kParked) {
      // `run` is passed by reference and left untouched when no thread is parked, so it can still
      // be moved into a new one below.
      if (auto parked = start_on_parked_thread(run)) {
        thread_ = std::move(*parked);
        return;
      }
    }
    thread_ = std::thread(std::move(run));
  } catch (const std::system_error& e) {
    // The body is discarded and the object stays unjoinable; the constructor itself doesn't throw
    // for this.
    report_failure(name_, std::string("cannot start thread: ") + e.what());
  }
}

// A moved-from optional still holds a value, so a plain move would let the old object's destructor
// cancel the token of the running body. The exchange empties it.
JoinThread::JoinThread(JoinThread&& other) noexcept
    : name_(std::move(other.name_)),
      stop_(std::exchange(other.stop_, std::nullopt)),
      thread_(std::move(other.thread_)) {}

JoinThread& JoinThread::operator=(JoinThread&& other) noexcept {
  if (this != &other) {
    // Assigning over a std::thread that is still joinable would terminate the process.
    join();
    name_ = std::move(other.name_);
    stop_ = std::exchange(other.stop_, std::nullopt);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

JoinThread::~JoinThread() { join(); }

void JoinThread::join() {
  // The owner joins; a body that ends its own JoinThread would wait for itself.
  assert(!thread_.joinable() || thread_.get_id() != std::this_thread::get_id());
  // Cancelling must come first, or a body that runs until its token fires would never return. A
  // second call finds nothing joinable and doesn't wait.
  if (stop_) stop_->cancel();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tevra::async
