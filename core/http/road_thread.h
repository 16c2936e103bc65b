// Threads for the road to a run's first request, started before the HTTP library loads beside it.
// Opening a library holds the loader's lock from the first mapping to the last relocation, and
// starting a thread waits for that lock (the new thread's TLS is set up under it), so a thread
// started while libcurl loads starts only after the load. preload_curl_library() therefore parks
// a few threads before it opens the library, and the threads the road needs (the agent's, the
// turn's cancellation bridge, the first transfer) take one of them; once they are used up, or
// when none were parked, a thread starts as usual.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/async/cancel_token.h"
#include "core/async/join_thread.h"

namespace tevra::http {

// Starts `count` more parked threads, each waiting for the work a later start gives it.
void park_road_threads(std::size_t count);

// Runs `body` on a parked thread named `name` (the kernel keeps 15 bytes) and returns that thread,
// which ends when `body` returns; nothing when no parked thread is left (`body` is then untouched).
// `body` must catch what it throws.
std::optional<std::thread> start_on_parked_thread(const std::string& name, std::move_only_function<void()>& body);

// An async::JoinThread that runs on a parked thread when one is left: the same naming, stop token,
// failure report and join on destruction.
class RoadThread {
 public:
  RoadThread() = default;
  RoadThread(std::string name, std::move_only_function<void()> body);
  // The same, handing the body `stop`; join() cancels `stop` before it waits.
  RoadThread(std::string name, async::CancelToken stop, std::move_only_function<void(const async::CancelToken&)> body);
  RoadThread(RoadThread&& other) noexcept;
  // Joins the thread this one held before taking over `other`'s.
  RoadThread& operator=(RoadThread&& other) noexcept;
  ~RoadThread() { join(); }

  void join();
  bool joinable() const { return parked_.joinable() || fallback_.joinable(); }

 private:
  std::optional<async::CancelToken> stop_;
  std::thread parked_;
  async::JoinThread fallback_;
};

}  // namespace tevra::http
