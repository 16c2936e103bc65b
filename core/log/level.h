// Event levels and the level part of filter directives. Every area that logs names one of
// these; the filter and the line writer read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tevra::log {

// Ordered from most to least verbose, so "enabled at L" means "level >= L".
enum class Level : std::uint8_t { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

// A directive's threshold: a level, or kOff, which lets nothing through.
enum class LevelFilter : std::uint8_t {
  kTrace = 0,
  kDebug = 1,
  kInfo = 2,
  kWarn = 3,
  kError = 4,
  kOff = 5,
};

// True when an event at `level` passes a threshold of `threshold`.
constexpr bool level_passes(Level level, LevelFilter threshold) {
  return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(threshold);
}

// The five-character column of a log line: "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_column(Level level);

// Reads "trace".."error" or "off", in any letter case.
std::optional<LevelFilter> parse_level_filter(std::string_view text);

}  // namespace tevra::log
