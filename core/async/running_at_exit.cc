#include "core/async/running_at_exit.h"

#include <atomic>
#include <cstddef>

namespace tevra::async {
namespace {

// Never destroyed, as it is read at the very end of main.
std::atomic<std::size_t> g_running{0};

}  // namespace

RunningAtExit::RunningAtExit() { g_running.fetch_add(1, std::memory_order_acq_rel); }

RunningAtExit::RunningAtExit(RunningAtExit&& other) noexcept : counted_(other.counted_) { other.counted_ = false; }

RunningAtExit::~RunningAtExit() { end(); }

void RunningAtExit::end() {
  if (!counted_) return;
  counted_ = false;
  g_running.fetch_sub(1, std::memory_order_acq_rel);
}

bool work_running_at_exit() { return g_running.load(std::memory_order_acquire) > 0; }

}  // namespace tevra::async
