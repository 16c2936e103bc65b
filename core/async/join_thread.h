// A named thread that is always joined: the owner of every dedicated thread in the program
// (model discovery, analytics, readers, the blocking pool's workers). Whatever the body throws is
// caught and reported, ending only that thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/async/cancel_token.h"

namespace tevra::async {

// Receives failures that no caller can see: an exception escaping a thread body, a pool job or
// a thread that could not be started. The default writes one line to standard error; the
// program installs one that logs. `where` names the thread or job.
using FailureHandler = void (*)(std::string_view where, std::string_view what);
void set_failure_handler(FailureHandler handler);
void report_failure(std::string_view where, std::string_view what);

// Where a JoinThread's body runs: a thread started for it, or one parked ahead of time
// (parked_threads.h) when one is left.
enum class Launch { kNew, kParked };

class JoinThread {
 public:
  JoinThread() = default;
  // Starts `body` on a thread named `name` (the kernel keeps the first 15 bytes).
  JoinThread(std::string name, std::move_only_function<void()> body, Launch launch = Launch::kNew);
  // The same, handing the body `stop`; the destructor cancels `stop` before it joins.
  JoinThread(std::string name, CancelToken stop, std::move_only_function<void(const CancelToken&)> body,
             Launch launch = Launch::kNew);
  JoinThread(JoinThread&& other) noexcept;
  // Joins the thread this one held before taking over `other`'s.
  JoinThread& operator=(JoinThread&& other) noexcept;
  ~JoinThread();

  // Cancels the stop token, if any, and waits for the body to return.
  void join();
  // False before start, after join, or when the thread could not be started (that was reported).
  bool joinable() const { return thread_.joinable(); }
  const std::string& name() const { return name_; }

 private:
  void start(std::move_only_function<void()> body, Launch launch);

  std::string name_;
  std::optional<CancelToken> stop_;
  std::thread thread_;
};

}  // namespace tevra::async
