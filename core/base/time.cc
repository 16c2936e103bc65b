/*
 * Converts between instants, counted in nanoseconds since 1970, and calendar fields, RFC 3339 text
 * and milliseconds. Formatting splits an instant into whole seconds and nanoseconds, shifts by the
 * offset, and turns days into a date; parsing runs the other way, through days_from_civil.
 * Divisions round down instead of toward zero, so that times before 1970 land on the right second
 * and day. Parsing refuses what does not fit in 64 bits, while from_unix_millis clamps it.
 */
#include "core/base/time.h"

#include <fmt/format.h>

#include <ctime>
#include <limits>

namespace tevra::base {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

struct SplitInstant {
  std::int64_t seconds;  // floor
  std::uint32_t nanos;   // 0..999'999'999
};

SplitInstant split(Instant t) {
  const std::int64_t ns = t.time_since_epoch().count();
  std::int64_t secs = ns / kNanosPerSecond;
  std::int64_t rem = ns % kNanosPerSecond;
  // C++ division rounds toward zero, so one second is borrowed to keep the nanoseconds
  // non-negative: -1 ns becomes second -1 with 999999999 ns.
  if (rem < 0) {
    rem += kNanosPerSecond;
    --secs;
  }
  return {secs, static_cast<std::uint32_t>(rem)};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // The quotient is lowered only when the division is inexact and the signs differ: -1 / 86400
  // gives 0 and becomes -1, while -86400 / 86400 stays -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void append_offset(std::string& out, std::chrono::minutes offset) {
  std::int64_t m = offset.count();
  // The sign is taken before dividing, because -30 / 60 is 0 and would lose it; -30 minutes gives
  // "-00:30". A zero offset gives "+00:00", not "Z".
  const char sign = m < 0 ? '-' : '+';
  if (m < 0) m = -m;
  out += fmt::format("{}{:02}:{:02}", sign, m / 60, m % 60);
}

std::string date_time_text(const CivilTime& c, char date_sep, char mid, char time_sep) {
  // A zero `date_sep` selects the compact form, where `time_sep` is ignored too.
  if (date_sep == 0) {
    return fmt::format("{:04}{:02}{:02}{}{:02}{:02}{:02}", c.date.year, c.date.month, c.date.day, mid, c.hour, c.minute,
                       c.second);
  }
  return fmt::format("{:04}{}{:02}{}{:02}{}{:02}{}{:02}{}{:02}", c.date.year, date_sep, c.date.month, date_sep,
                     c.date.day, mid, c.hour, time_sep, c.minute, time_sep, c.second);
}

}  // namespace

// Days from 1970-01-01 to the given date. Years are counted from March, which puts the leap day
// last, and grouped into eras of 400 years with 146097 days each. For 1970-01-01, y becomes 1969,
// era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is 719468, so the result is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  // Subtracting 399 makes the division round down for negative years: -1 falls in era -1 with yoe
  // 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<std::int64_t>(y - era * 400);  // [0, 399]
  const std::int64_t mp = m > 2 ? std::int64_t{m} - 3 : std::int64_t{m} + 9;
  // (153 * mp + 2) / 5 is the number of days before month mp, counted from March: 0 for March, 31
  // for April, 61 for May.
  const std::int64_t doy = (153 * mp + 2) / 5 + std::int64_t{d} - 1;  // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;     // [0, 146096]
  return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil, using the same March-based years and eras.
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters on the last day of an
  // era: 146096 - 100 + 4 - 1 is 145999, which gives year 399; without it the result would be 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year.
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // With 0 for a month that does not exist, every day number from 1 up is too large.
  if (month < 1 || month > 12) return 0;
  if (month == 2) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

CivilTime to_civil(Instant t, std::chrono::minutes offset) {
  const SplitInstant s = split(t);
  // Shift in whole seconds so that instants near the ends of the range cannot overflow.
  const std::int64_t local = s.seconds + offset.count() * 60;
  // One second before midnight of 1970-01-01 is local = -1, which gives day -1 and second 86399 of
  // that day, 23:59:59 on 1969-12-31.
  const std::int64_t days = floor_div(local, 86400);
  const std::int64_t sod = local - days * 86400;
  CivilTime c;
  c.date = civil_from_days(days);
  c.hour = static_cast<unsigned>(sod / 3600);
  c.minute = static_cast<unsigned>(sod / 60 % 60);
  c.second = static_cast<unsigned>(sod % 60);
  c.nanosecond = s.nanos;
  return c;
}

std::string format_rfc3339(Instant t, std::chrono::minutes offset) {
  const CivilTime c = to_civil(t, offset);
  std::string out = date_time_text(c, '-', 'T', ':');
  const std::uint32_t n = c.nanosecond;
  // Picks the shortest of no, three, six or nine digits that loses nothing: 500000000 gives
  // ".500", 1500000 gives ".001500" and 1500 gives ".000001500".
  if (n == 0) {
    // no fraction
  } else if (n % 1'000'000 == 0) {
    out += fmt::format(".{:03}", n / 1'000'000);
  } else if (n % 1'000 == 0) {
    out += fmt::format(".{:06}", n / 1'000);
  } else {
    out += fmt::format(".{:09}", n);
  }
  append_offset(out, offset);
  return out;
}

std::string format_rfc3339_record(Instant t) { return format_rfc3339(t, kRecordOffset); }

std::string format_rfc3339_utc(Instant t) { return format_rfc3339(t, std::chrono::minutes{0}); }

// Unlike format_rfc3339_utc, this writes six digits even when they are zero, and "Z" as the zone,
// so the texts have one width and sort in time order. Finer digits are cut, not rounded.
std::string format_rfc3339_utc_micros(Instant t) {
  const CivilTime c = to_civil(t, std::chrono::minutes{0});
  std::string out = date_time_text(c, '-', 'T', ':');
  out += fmt::format(".{:06}Z", c.nanosecond / 1'000);
  return out;
}

std::string format_compact(Instant t, std::chrono::minutes offset) {
  return date_time_text(to_civil(t, offset), 0, 'T', 0);
}

std::string format_compact_dash(Instant t, std::chrono::minutes offset) {
  return date_time_text(to_civil(t, offset), 0, '-', 0);
}

// The offset depends on the instant because of daylight saving time. It is zero when the system
// cannot convert the time, and seconds beyond whole minutes are cut.
std::chrono::minutes local_offset_at(Instant t) {
  const std::time_t secs = static_cast<std::time_t>(split(t).seconds);
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return std::chrono::minutes{0};
  return std::chrono::minutes{tm.tm_gmtoff / 60};
}

std::string_view TimeParseError::to_string() const {
  switch (kind) {
    case Kind::kInvalid: return "input contains invalid characters";
    case Kind::kTooShort: return "premature end of input";
    case Kind::kTrailing: return "trailing input";
    case Kind::kOutOfRange: return "input is out of range";
  }
  return "input contains invalid characters";
}

namespace {

// A cursor over the text being parsed. The reading methods check for the end themselves, but peek
// does not, so at_end must be asked first.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Reads exactly `width` digits into `out`.
  std::expected<void, TimeParseError> digits(int width, unsigned& out) {
    out = 0;
    for (int i = 0; i < width; ++i) {
      if (pos_ >= s_.size()) return fail(TimeParseError::Kind::kTooShort);
      const char c = s_[pos_];
      if (c < '0' || c > '9') return fail(TimeParseError::Kind::kInvalid);
      out = out * 10 + static_cast<unsigned>(c - '0');
      ++pos_;
    }
    return {};
  }

  // Reads one character that must be one of `allowed`; returns it.
  std::expected<char, TimeParseError> one_of(std::string_view allowed) {
    if (pos_ >= s_.size()) return std::unexpected(TimeParseError{TimeParseError::Kind::kTooShort});
    const char c = s_[pos_];
    if (allowed.find(c) == std::string_view::npos) {
      return std::unexpected(TimeParseError{TimeParseError::Kind::kInvalid});
    }
    ++pos_;
    return c;
  }

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  void advance() { ++pos_; }

  static std::unexpected<TimeParseError> fail(TimeParseError::Kind k) { return std::unexpected(TimeParseError{k}); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Leaves the calling function with the error of a failed read. The value of a successful read is
// dropped, so the zone sign, whose value is needed, is read without it.
#define TEVRA_TRY(expr)                                            \
  do {                                                             \
    if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
  } while (0)

}  // namespace

std::expected<Instant, TimeParseError> parse_rfc3339(std::string_view s) {
  using K = TimeParseError::Kind;
  Scanner sc(s);
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;

  TEVRA_TRY(sc.digits(4, year));
  TEVRA_TRY(sc.one_of("-"));
  TEVRA_TRY(sc.digits(2, month));
  if (month < 1 || month > 12) return Scanner::fail(K::kOutOfRange);
  TEVRA_TRY(sc.one_of("-"));
  TEVRA_TRY(sc.digits(2, day));
  // Only a rough limit; the length of the month is checked after the whole text has been read, so
  // a syntax error further on is reported before a day such as February 30.
  if (day < 1 || day > 31) return Scanner::fail(K::kOutOfRange);
  TEVRA_TRY(sc.one_of("Tt "));
  TEVRA_TRY(sc.digits(2, hour));
  if (hour > 23) return Scanner::fail(K::kOutOfRange);
  TEVRA_TRY(sc.one_of(":"));
  TEVRA_TRY(sc.digits(2, minute));
  if (minute > 59) return Scanner::fail(K::kOutOfRange);
  TEVRA_TRY(sc.one_of(":"));
  TEVRA_TRY(sc.digits(2, second));
  // Second 60 is accepted for leap seconds. It simply adds up, so 23:59:60 is the same instant as
  // 00:00:00 of the next day.
  if (second > 60) return Scanner::fail(K::kOutOfRange);

  std::uint32_t nanos = 0;
  if (!sc.at_end() && sc.peek() == '.') {
    sc.advance();
    if (sc.at_end()) return Scanner::fail(K::kTooShort);
    int count = 0;
    while (!sc.at_end() && sc.peek() >= '0' && sc.peek() <= '9') {
      // Digits after the ninth are read but dropped, which cuts the fraction and keeps `nanos`
      // below one second.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(sc.peek() - '0');
      ++count;
      sc.advance();
    }
    if (count == 0) return Scanner::fail(K::kInvalid);
    // Scales a short fraction up to nanoseconds: ".5" holds 5 after one digit and becomes
    // 500000000 after eight more steps.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }

  std::int64_t offset_seconds = 0;
  // The zone is required: a text that ends after the seconds fails as too short.
  auto sign = sc.one_of("Zz+-");
  if (!sign) return std::unexpected(sign.error());
  if (*sign == '+' || *sign == '-') {
    unsigned oh = 0, om = 0;
    TEVRA_TRY(sc.digits(2, oh));
    TEVRA_TRY(sc.one_of(":"));
    TEVRA_TRY(sc.digits(2, om));
    if (oh > 23 || om > 59) return Scanner::fail(K::kOutOfRange);
    offset_seconds = static_cast<std::int64_t>(oh * 3600 + om * 60);
    if (*sign == '-') offset_seconds = -offset_seconds;
  }
  if (!sc.at_end()) return Scanner::fail(K::kTrailing);
  if (day > days_in_month(year, month)) return Scanner::fail(K::kOutOfRange);

  // The fields are local time, so the offset is subtracted: 12:00 at +02:00 is 10:00 UTC.
  const std::int64_t secs = days_from_civil(year, month, day) * 86400 +
                            static_cast<std::int64_t>(hour * 3600 + minute * 60 + second) - offset_seconds;
  // The nanosecond count must fit in 64 bits: secs * 1e9 + nanos.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMaxSecs = kMax / kNanosPerSecond;                   // 9223372036
  constexpr std::int64_t kMaxRem = kMax % kNanosPerSecond;                    // 854775807
  // The limits use the same rounded-down split as `secs` and `nanos`. The smallest count divides
  // to -9223372036 with remainder -854775808, so one second is borrowed to make the remainder
  // positive.
  constexpr std::int64_t kMinSecs = kMin / kNanosPerSecond - 1;               // -9223372037
  constexpr std::int64_t kMinRem = kNanosPerSecond + kMin % kNanosPerSecond;  // 145224192
  if (secs > kMaxSecs || (secs == kMaxSecs && nanos > kMaxRem)) return Scanner::fail(K::kOutOfRange);
  if (secs < kMinSecs || (secs == kMinSecs && nanos < kMinRem)) return Scanner::fail(K::kOutOfRange);
  // Near the lower end secs * 1e9 alone would overflow; borrow one second first.
  const std::int64_t ns = (secs < 0 && nanos > 0) ? (secs + 1) * kNanosPerSecond - (kNanosPerSecond - nanos)
                                                  : secs * kNanosPerSecond + nanos;
  // With secs -1 and nanos 999999999 the borrow leaves 0 - 1, that is -1 ns, the reverse of what
  // split does.
  return Instant{std::chrono::nanoseconds{ns}};
}

#undef TEVRA_TRY

// Rounds down, so -1 ns gives -1 ms and not 0.
std::int64_t unix_millis(Instant t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Instant from_unix_millis(std::int64_t ms) {
  // Milliseconds read from files can be anything; scaling them must not overflow.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  // Counts beyond 9223372036854 ms on either side become the nearest end of the range instead of
  // an error.
  if (ms > kLimit) return Instant::max();
  if (ms < -kLimit) return Instant::min();
  return Instant{std::chrono::duration_cast<Instant::duration>(std::chrono::milliseconds{ms})};
}

Instant now() { return std::chrono::system_clock::now(); }

}  // namespace tevra::base
