/*
 * Sends an event to the outputs that want it and holds the single dispatcher shared by the
 * process. An event passes one cheap level comparison, then the filters of the outputs, and is
 * formatted and masked once, at the first output that accepts it. `log_event` takes the same path
 * through the global pointer, which is set once by compare-and-swap and then read without a lock.
 */
#include "core/log/dispatcher.h"

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "core/base/known_secrets.h"
#include "core/log/line_format.h"

namespace tevra::log {

namespace detail {
std::atomic<std::uint8_t> g_most_verbose{static_cast<std::uint8_t>(LevelFilter::kOff)};
}  // namespace detail

namespace {
std::atomic<const Dispatcher*> g_dispatcher{nullptr};
}  // namespace

Dispatcher::Dispatcher(std::vector<std::unique_ptr<LogOutput>> outputs) : outputs_(std::move(outputs)) {
  for (const auto& o : outputs_) {
    // A smaller number means more verbose, so this keeps the minimum: outputs at info (2) and
    // debug (1) give debug. With no outputs it stays kOff (5), which no level reaches.
    if (o->filter().most_verbose() < most_verbose_) most_verbose_ = o->filter().most_verbose();
  }
}

bool Dispatcher::enabled(Level level, std::string_view target) const {
  if (!level_passes(level, most_verbose_)) return false;
  for (const auto& o : outputs_) {
    if (o->enabled(level, target)) return true;
  }
  return false;
}

void Dispatcher::dispatch(const Event& event) const { dispatch_at(base::now(), event); }

void Dispatcher::dispatch_at(base::Instant time, const Event& event) const {
  if (!level_passes(event.level, most_verbose_)) return;
  const int saved_errno = errno;
  std::optional<std::string> line;  // formatted on first use, outside every output's lock
  for (const auto& o : outputs_) {
    if (!o->enabled(event.level, event.target)) continue;
    // A value known to be secret never reaches a log file, whatever field carries it.
    if (!line) line = base::mask_known_secrets(format_line(base::format_rfc3339_utc_micros(time), event));
    o->write_line(*line);
  }
  errno = saved_errno;
}

bool install_dispatcher(std::unique_ptr<Dispatcher> dispatcher) {
  if (!dispatcher) dispatcher = std::make_unique<Dispatcher>();
  const Dispatcher* expected = nullptr;
  // Read before `release()` below, which leaves the pointer null.
  const auto level = static_cast<std::uint8_t>(dispatcher->most_verbose());
  if (!g_dispatcher.compare_exchange_strong(expected, dispatcher.get(), std::memory_order_acq_rel)) {
    return false;
  }
  // Deliberately leaked: threads may still log while static destructors run at exit.
  (void)dispatcher.release();
  // Set only after the pointer. The macros' level check is relaxed and gives no ordering, so
  // `enabled_dispatcher` still tests the pointer for null itself.
  detail::g_most_verbose.store(level, std::memory_order_release);
  return true;
}

const Dispatcher* installed_dispatcher() { return g_dispatcher.load(std::memory_order_acquire); }

const Dispatcher* enabled_dispatcher(Level level, std::string_view target) {
  const Dispatcher* d = g_dispatcher.load(std::memory_order_acquire);
  if (d == nullptr || !d->enabled(level, target)) return nullptr;
  return d;
}

void log_event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  if (!level_may_be_enabled(level)) return;
  if (const Dispatcher* d = enabled_dispatcher(level, target)) {
    d->dispatch(Event{level, target, message, fields});
  }
}

}  // namespace tevra::log
