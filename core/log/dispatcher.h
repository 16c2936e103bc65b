// Routes events to the log outputs whose filters enable them, and holds the one process-wide
// dispatcher that the logging macros use. Tests build their own Dispatcher and call it directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/base/time.h"
#include "core/log/event.h"
#include "core/log/output.h"

namespace tevra::log {

class Dispatcher {
 public:
  // A dispatcher without outputs discards every event.
  Dispatcher() = default;
  // Outputs are offered each event in this order.
  explicit Dispatcher(std::vector<std::unique_ptr<LogOutput>> outputs);

  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // True when at least one output lets the event through.
  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any output could let through; kOff when none can.
  LevelFilter most_verbose() const { return most_verbose_; }
  std::size_t output_count() const { return outputs_.size(); }

  // Formats the event once, stamped with the current time, and writes it to every output
  // that enables it. Keeps errno as the caller left it.
  void dispatch(const Event& event) const;
  void dispatch_at(base::Instant time, const Event& event) const;

 private:
  std::vector<std::unique_ptr<LogOutput>> outputs_;
  LevelFilter most_verbose_ = LevelFilter::kOff;
};

// Installs the process-wide dispatcher. Only the first call takes effect (later ones return
// false and drop their argument); it is kept until the process ends.
bool install_dispatcher(std::unique_ptr<Dispatcher> dispatcher);
// The installed dispatcher, or nullptr before installation.
const Dispatcher* installed_dispatcher();

namespace detail {
// Most verbose level the installed dispatcher can let through; kOff until one is installed.
extern std::atomic<std::uint8_t> g_most_verbose;
}  // namespace detail

// The cheap first check of every logging macro: one relaxed atomic load and a compare.
inline bool level_may_be_enabled(Level level) {
  return static_cast<std::uint8_t>(level) >= detail::g_most_verbose.load(std::memory_order_relaxed);
}

// The installed dispatcher when it lets (level, target) through, else nullptr.
const Dispatcher* enabled_dispatcher(Level level, std::string_view target);

// Logs through the installed dispatcher without the macros (for callers holding a runtime
// level and prepared fields).
void log_event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields = {});

}  // namespace tevra::log
