/*
 * Checks the time functions against expected instants and texts that do not come from the parser
 * under test. A small helper builds those instants with the standard library's calendar, so a
 * mistake shared by the reader and the writers cannot hide itself. Most tests walk a table of
 * cases and name the failing text, and the last one joins reader and writer in a round trip. The
 * tests share no fixture; the zone test alone changes process-wide state, the TZ variable, and
 * puts it back before it ends.
 */
#include "core/base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace tevra::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// An instant from a UTC calendar reading, built without the code under test's parser.
Instant utc(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, nanoseconds frac = nanoseconds{0}) {
  // The date must exist, since sys_days does not reject a bad day but counts on from the first of
  // the month: 2025-02-30 would quietly become 2025-03-02.
  const auto day = std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{mo} / std::chrono::day{d}};
  return Instant{day.time_since_epoch() + hours{h} + minutes{mi} + seconds{s} + frac};
}

TEST(Time, CivilDaysMatchTheStandardCalendar) {
  // 1677 and 2262 are the years in which Instant's range ends, 1969 gives negative day counts, and
  // 1900, 2000 and 2100 exercise the century rule for leap years.
  for (int y : {1677, 1899, 1900, 1969, 1970, 2000, 2024, 2100, 2262}) {
    for (unsigned m = 1; m <= 12; ++m) {
      // Day 28 exists in every month, so the loop needs no month lengths of its own.
      for (unsigned d : {1u, 28u}) {
        const auto ymd = std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d};
        const std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
        EXPECT_EQ(days_from_civil(y, m, d), days);
        const CivilDate back = civil_from_days(days);
        EXPECT_EQ(back.year, y);
        EXPECT_EQ(back.month, m);
        EXPECT_EQ(back.day, d);
      }
    }
  }
  // One year for each leap rule: 2024 divides by 4, 2100 by 100 but not by 400, and 2000 by 400.
  EXPECT_EQ(days_in_month(2024, 2), 29u);
  EXPECT_EQ(days_in_month(2100, 2), 28u);
  EXPECT_EQ(days_in_month(2000, 2), 29u);
  EXPECT_EQ(days_in_month(2025, 4), 30u);
}

TEST(Time, RecordWriterUsesPlusEightAndShortestExactFraction) {
  struct Case {
    Instant t;
    std::string expected;
  };
  // Eight hours on from 16:30 on 31 December is 00:30 in the next year, so the date must be worked
  // out after the offset is added. For the fraction, 120500 microseconds is .1205 s, which three
  // digits cannot hold, so six are written.
  const Case cases[] = {
      {utc(2025, 3, 14, 8, 15, 2, milliseconds{120}), "2025-03-14T16:15:02.120+08:00"},
      {utc(2024, 12, 31, 16, 30, 0), "2025-01-01T00:30:00+08:00"},
      {utc(2025, 3, 4, 9, 5, 9, milliseconds{500}), "2025-03-04T17:05:09.500+08:00"},
      {utc(2025, 3, 4, 9, 5, 9), "2025-03-04T17:05:09+08:00"},
      {utc(2025, 3, 4, 9, 5, 9, microseconds{120500}), "2025-03-04T17:05:09.120500+08:00"},
      {utc(2025, 3, 4, 9, 5, 9, nanoseconds{1}), "2025-03-04T17:05:09.000000001+08:00"},
      {utc(2025, 3, 4, 9, 5, 9, microseconds{1}), "2025-03-04T17:05:09.000001+08:00"},
      {utc(2025, 3, 4, 9, 5, 9, nanoseconds{999'999'999}), "2025-03-04T17:05:09.999999999+08:00"},
      {utc(2025, 6, 30, 23, 59, 59), "2025-07-01T07:59:59+08:00"},
      {utc(2024, 2, 28, 16, 0, 0), "2024-02-29T00:00:00+08:00"},
      {utc(1970, 1, 1, 0, 0, 0), "1970-01-01T08:00:00+08:00"},
      // Before the epoch the fraction still counts up from the earlier whole second.
      {Instant{milliseconds{-1}}, "1970-01-01T07:59:59.999+08:00"},
      {utc(1969, 12, 31, 15, 59, 59, nanoseconds{5}), "1969-12-31T23:59:59.000000005+08:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_record(c.t), c.expected);
  }
}

TEST(Time, OtherOffsetsAndForms) {
  const Instant t = utc(2025, 3, 1, 8, 15, 2, nanoseconds{123'456'789});
  EXPECT_EQ(format_rfc3339_utc(t), "2025-03-01T08:15:02.123456789+00:00");
  // A negative offset applies its sign to hours and minutes alike: 08:15 less 5 h 30 min is 02:45.
  EXPECT_EQ(format_rfc3339(t, minutes{-(5 * 60 + 30)}), "2025-03-01T02:45:02.123456789-05:30");
  // The last three digits, 789, are cut off; rounding would have given .123457.
  EXPECT_EQ(format_rfc3339_utc_micros(t), "2025-03-01T08:15:02.123456Z");
  EXPECT_EQ(format_rfc3339_utc_micros(utc(2025, 3, 1, 8, 15, 2)), "2025-03-01T08:15:02.000000Z");
  EXPECT_EQ(format_compact(t, minutes{0}), "20250301T081502");
  EXPECT_EQ(format_compact_dash(t, minutes{0}), "20250301-081502");
  EXPECT_EQ(format_compact(utc(2025, 12, 31, 20, 0, 0), kRecordOffset), "20260101T040000");
}

TEST(Time, LocalOffsetFollowsTheZone) {
  const char* old = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer getenv returned. From here on
  // the pointer only tells whether the variable was set.
  const std::string saved = old ? old : "";
  setenv("TZ", "XST-08:00", 1);  // POSIX zone names count west-positive: this is UTC+8
  // Makes the C library take up the new TZ; reentrant conversions such as localtime_r are not
  // required to reread it themselves.
  tzset();
  // EXPECT rather than ASSERT, so that a failure here still reaches the code that restores the
  // zone.
  EXPECT_EQ(local_offset_at(now()), kRecordOffset);
  setenv("TZ", "YST+03:30", 1);
  tzset();
  // West of Greenwich by 3 h 30 min, hence -(3 * 60 + 30) = -210.
  EXPECT_EQ(local_offset_at(now()), minutes{-210});
  // An unset TZ and an empty one mean different things, so a variable that was absent is removed
  // again.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Time, UnixMillisRoundsTowardsThePast) {
  EXPECT_EQ(unix_millis(Instant{nanoseconds{1'741'939'502'120'999'999}}), 1'741'939'502'120);
  // Plain integer division would truncate this to 0.
  EXPECT_EQ(unix_millis(Instant{nanoseconds{-1}}), -1);
  EXPECT_EQ(from_unix_millis(1'741'939'502'120), Instant{milliseconds{1'741'939'502'120}});
  // This many milliseconds times 1,000,000 does not fit in 64-bit nanoseconds, so the result must
  // be clamped and not wrap.
  EXPECT_EQ(from_unix_millis(INT64_MAX), Instant::max());
  EXPECT_EQ(from_unix_millis(INT64_MIN), Instant::min());
  const Instant n = now();
  // The current time may carry a part below a millisecond, which the first conversion drops; hence
  // milliseconds are compared, not instants.
  EXPECT_EQ(unix_millis(from_unix_millis(unix_millis(n))), unix_millis(n));
}

TEST(Time, ReaderAcceptsEveryOffsetAndSeparator) {
  struct Case {
    std::string text;
    Instant expected;
  };
  const Instant base = utc(2025, 3, 14, 8, 15, 2);
  // With +23:30, 07:45:02 on the 15th goes back to 08:15:02 on the 14th. The earliest instant is a
  // trap for the arithmetic: its whole second, 00:12:43, already lies before Instant's range, and
  // only the added fraction brings it back inside.
  const Case cases[] = {
      {"2025-03-14T16:15:02+08:00", base},
      {"2025-03-14T08:15:02Z", base},
      {"2025-03-14t08:15:02z", base},
      {"2025-03-14 08:15:02Z", base},
      {"2025-03-14T08:15:02+00:00", base},
      {"2025-03-14T08:15:02-00:00", base},
      {"2025-03-14T03:15:02-05:00", base},
      {"2025-03-15T07:45:02+23:30", base},
      {"2025-03-14T16:15:02.120+08:00", base + milliseconds{120}},
      {"2025-03-14T16:15:02.1+08:00", base + milliseconds{100}},
      {"2025-03-14T16:15:02.000000001+08:00", base + nanoseconds{1}},
      // Digits past nanoseconds are dropped, not rounded.
      {"2025-03-14T16:15:02.1234567899+08:00", base + nanoseconds{123'456'789}},
      {"2024-02-29T00:00:00Z", utc(2024, 2, 29, 0, 0, 0)},
      // A leap second reads as the start of the next minute.
      {"2016-12-31T23:59:60Z", utc(2017, 1, 1, 0, 0, 0)},
      {"1677-09-21T00:12:43.145224192Z", Instant{nanoseconds{INT64_MIN}}},
      {"2262-04-11T23:47:16.854775807Z", Instant{nanoseconds{INT64_MAX}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_rfc3339(c.text);
    // Must stop the test on failure, as dereferencing an expected without a value is undefined.
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(Time, ReaderRejectsWithItsMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string invalid = "input contains invalid characters";
  const std::string short_ = "premature end of input";
  const std::string trailing = "trailing input";
  const std::string range = "input is out of range";
  // The message depends on where reading stops. Text that ends after "02." is premature, while
  // "02.+08:00" has a wrong character where a digit is due. Well-formed text with an impossible
  // value is out of range: second 61 fails although 60 is accepted.
  const Case cases[] = {
      {"", short_},
      {"2025-03-14T16:15:02", short_},  // no offset
      {"2025-03-14T16:15:02.120", short_},
      {"2025-03-14T16:15:02.", short_},
      {"2025-03-14T16:15:02+08", short_},
      {"2025-03-14T16:15:02+08:0", short_},
      {"2025-03-14", short_},
      {"2025-03-14T16:15:02+0800", invalid},  // offset without colon
      {"2025-03-14T16:15:02.+08:00", invalid},
      {"2025-03-14X16:15:02Z", invalid},
      {"2025-03-14_16:15:02Z", invalid},
      {"2025-3-14T16:15:02Z", invalid},
      {"25-03-14T16:15:02Z", invalid},
      {"2025-03-14T16:15Z", invalid},
      {"2025-03-14T16:15:02UTC", invalid},
      {"2025-03-14T16:15:02 +08:00", invalid},
      {" 2025-03-14T16:15:02Z", invalid},
      {"2025-03-14T16:15:02Zx", trailing},
      {"2025-03-14T16:15:02+08:00 ", trailing},
      {"2025-03-14T16:15:02+08:00:00", trailing},
      {"2025-13-14T16:15:02Z", range},
      {"2025-00-14T16:15:02Z", range},
      {"2025-03-32T16:15:02Z", range},
      {"2025-02-29T16:15:02Z", range},  // not a leap year
      {"2025-04-31T16:15:02Z", range},
      {"2025-03-14T24:00:00Z", range},
      {"2025-03-14T16:60:02Z", range},
      {"2025-03-14T16:15:61Z", range},
      {"2025-03-14T16:15:02+24:00", range},
      {"2025-03-14T16:15:02+08:60", range},
      {"1677-09-21T00:12:43.145224191Z", range},  // one nanosecond before what Instant holds
      {"2262-04-11T23:47:16.854775808Z", range},
      {"9999-12-31T23:59:59Z", range},
      {"0000-01-01T00:00:00Z", range},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_rfc3339(c.text);
    // Reading error() is only defined when no value is held, so this check has to come first and
    // be fatal.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), c.message);
  }
}

TEST(Time, ReadThenWrittenKeepsTheInstantAtPlusEight) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Only the instant survives, not the spelling: 20:15:02.5 at -12:00 is 08:15:02.5 UTC the next
  // day, written as 16:15:02.500, and a fraction of .000 disappears.
  const Case cases[] = {
      {"2025-03-14T08:15:02.120Z", "2025-03-14T16:15:02.120+08:00"},
      {"2025-03-14T16:15:02.120+08:00", "2025-03-14T16:15:02.120+08:00"},
      {"2025-03-13T20:15:02.5-12:00", "2025-03-14T16:15:02.500+08:00"},
      {"2025-03-14 08:15:02.120500z", "2025-03-14T16:15:02.120500+08:00"},
      {"2025-03-14T08:15:02.000000001Z", "2025-03-14T16:15:02.000000001+08:00"},
      {"2025-03-14T08:15:02.000Z", "2025-03-14T16:15:02+08:00"},
      {"2024-12-31T16:30:00Z", "2025-01-01T00:30:00+08:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto t = parse_rfc3339(c.in);
    ASSERT_TRUE(t.has_value()) << t.error().to_string();
    EXPECT_EQ(format_rfc3339_record(*t), c.out);
    // And the written form reads back to the same instant.
    EXPECT_EQ(parse_rfc3339(format_rfc3339_record(*t)), t);
  }
}

}  // namespace
}  // namespace tevra::base
