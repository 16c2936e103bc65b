// Instants and their text forms: RFC 3339 at a fixed offset (session and task logs at +08:00,
// exports at +00:00, debug.log in UTC with microseconds), the strict RFC 3339 reader, the compact
// stamps used in ids and file names, and milliseconds since the epoch. Calendar math is done here;
// only local_offset_at asks the C library about the machine's zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

namespace tevra::base {

using Instant = std::chrono::system_clock::time_point;
static_assert(std::is_same_v<Instant::duration, std::chrono::nanoseconds>,
              "instants are expected to carry nanoseconds");

// The fixed offset of the session and task logs' times.
inline constexpr std::chrono::minutes kRecordOffset{8 * 60};

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
CivilDate civil_from_days(std::int64_t days);
unsigned days_in_month(std::int64_t year, unsigned month);

struct CivilTime {
  CivilDate date;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  std::uint32_t nanosecond = 0;
};

// The wall-clock reading of `t` at the given offset from UTC.
CivilTime to_civil(Instant t, std::chrono::minutes offset);

// RFC 3339 at `offset`, written as "+hh:mm" (never "Z"). The fraction is left out when the
// instant is a whole second, else written with the fewest of 3, 6 or 9 digits that hold it.
std::string format_rfc3339(Instant t, std::chrono::minutes offset);
// The session and task logs' form: format_rfc3339 at +08:00.
std::string format_rfc3339_record(Instant t);
// The export form: format_rfc3339 at +00:00.
std::string format_rfc3339_utc(Instant t);
// debug.log's form: UTC with "Z" and always six fraction digits, 2025-03-01T08:15:02.123456Z.
std::string format_rfc3339_utc_micros(Instant t);

// "%Y%m%dT%H%M%S" and "%Y%m%d-%H%M%S" of `t` at `offset` (ids, checkpoint and export names).
std::string format_compact(Instant t, std::chrono::minutes offset);
std::string format_compact_dash(Instant t, std::chrono::minutes offset);

// The machine's local offset from UTC at `t` (reentrant; reads the zone once per call).
std::chrono::minutes local_offset_at(Instant t);

struct TimeParseError {
  enum class Kind { kInvalid, kTooShort, kTrailing, kOutOfRange };
  Kind kind = Kind::kInvalid;
  // "input contains invalid characters", "premature end of input", "trailing input",
  // "input is out of range".
  std::string_view to_string() const;
  friend bool operator==(const TimeParseError&, const TimeParseError&) = default;
};

// Reads an RFC 3339 date-time: date, "T"/"t"/space, time with an optional fraction (digits past
// the ninth are dropped), then "Z", "z" or "+hh:mm"/"-hh:mm". Nothing may follow. A second of 60
// is read as the first second of the next minute. Dates that do not exist, or instants outside
// what Instant holds (years 1677 to 2262), are out of range.
std::expected<Instant, TimeParseError> parse_rfc3339(std::string_view s);

// Milliseconds since the Unix epoch, rounded towards the past.
std::int64_t unix_millis(Instant t);
// The instant `ms` after the epoch, held at Instant's ends when it lies beyond them.
Instant from_unix_millis(std::int64_t ms);

Instant now();

}  // namespace tevra::base
