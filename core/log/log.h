// The logging macros every area uses: a level, a literal target, a message and fields.
//   TEVRA_WARN("tevra::config", "config unreadable", tevra::log::field("path", p),
//              tevra::log::str("profile", name));
// A disabled event costs one relaxed atomic load and a compare; the message and the fields are
// evaluated only when some output's filter enables the event.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "core/log/dispatcher.h"
#include "core/log/event.h"
#include "core/log/level.h"

namespace tevra::log::detail {

template <class... F>
void emit(const Dispatcher& d, Level level, std::string_view target, std::string_view message, F&&... fields) {
  const std::array<Field, sizeof...(F)> all{Field(std::forward<F>(fields))...};
  d.dispatch(Event{level, target, message, std::span<const Field>(all.data(), all.size())});
}

}  // namespace tevra::log::detail

// The level is evaluated once; target, message and fields only after the first check passed.
#define TEVRA_EVENT(level, target, message, ...)                                                                \
  do {                                                                                                          \
    const ::tevra::log::Level tevra_log_level_ = (level);                                                       \
    if (::tevra::log::level_may_be_enabled(tevra_log_level_)) [[unlikely]] {                                    \
      const ::std::string_view tevra_log_target_ = (target);                                                    \
      if (const ::tevra::log::Dispatcher* tevra_log_d_ = ::tevra::log::enabled_dispatcher(tevra_log_level_,     \
                                                                                          tevra_log_target_)) { \
        ::tevra::log::detail::emit(*tevra_log_d_, tevra_log_level_, tevra_log_target_,                          \
                                   (message)__VA_OPT__(, ) __VA_ARGS__);                                        \
      }                                                                                                         \
    }                                                                                                           \
  } while (false)

#define TEVRA_TRACE(target, message, ...) \
  TEVRA_EVENT(::tevra::log::Level::kTrace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TEVRA_DEBUG(target, message, ...) \
  TEVRA_EVENT(::tevra::log::Level::kDebug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TEVRA_INFO(target, message, ...) \
  TEVRA_EVENT(::tevra::log::Level::kInfo, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TEVRA_WARN(target, message, ...) \
  TEVRA_EVENT(::tevra::log::Level::kWarn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TEVRA_ERROR(target, message, ...) \
  TEVRA_EVENT(::tevra::log::Level::kError, target, message __VA_OPT__(, ) __VA_ARGS__)

// True when an event at this level and target would be written somewhere; for callers that
// must do costly work to build a message.
#define TEVRA_LOG_ENABLED(level, target) \
  (::tevra::log::level_may_be_enabled(level) && ::tevra::log::enabled_dispatcher((level), (target)) != nullptr)
