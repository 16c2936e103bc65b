/*
 * Converts levels to the fixed-width text of a log line and reads thresholds from filter text.
 */
#include "core/log/level.h"

#include <array>
#include <cstddef>

namespace tevra::log {

std::string_view level_column(Level level) {
  switch (level) {
    case Level::kTrace: return "TRACE";
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return " INFO";
    case Level::kWarn: return " WARN";
    case Level::kError: return "ERROR";
  }
  // Reached only when `level` holds a number outside the enumerators, for instance after a cast.
  return "ERROR";
}

namespace {

// `lower` must already be in lower case, because only `a` is folded. Bytes outside A-Z are
// compared as they are, whatever the locale.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  struct Name {
    std::string_view text;
    LevelFilter filter;
  };
  static constexpr std::array<Name, 6> kNames{{
      {"trace", LevelFilter::kTrace},
      {"debug", LevelFilter::kDebug},
      {"info", LevelFilter::kInfo},
      {"warn", LevelFilter::kWarn},
      {"error", LevelFilter::kError},
      {"off", LevelFilter::kOff},
  }};
  for (const auto& n : kNames) {
    if (equals_ignoring_ascii_case(text, n.text)) return n.filter;
  }
  // The whole text has to match, so surrounding blanks must be trimmed by the caller, and "" or
  // "warning" gives nothing.
  return std::nullopt;
}

}  // namespace tevra::log
