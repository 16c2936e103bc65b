/*
 * Turns the failure of a model request into a typed ProviderError, a wait before the next attempt,
 * and log lines. A refused response passes through provider_error_from_status, which picks the
 * kind from the status and, for some statuses, an error code in the body. status_retry_delay
 * chooses the wait: the service's own retry-after on 429 if it can be read, else a jittered
 * exponential backoff. The functions only compute and log; sleeping and resending are left to the
 * caller, which also passes in the current time, so a delay can be reproduced from its arguments.
 */
#include "core/provider/provider_error.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "core/base/sha256.h"
#include "core/base/strings.h"
#include "core/base/time.h"
#include "core/base/utf8.h"
#include "core/json/json_text.h"
#include "core/json/nlohmann_text.h"
#include "core/log/log.h"
#include "core/log/targets.h"

namespace tevra::provider {

using std::chrono::milliseconds;

// Writes a duration in its shortest exact form: 999 gives "999ms", 2000 gives "2s" and 1500 gives
// "1.5s".
std::string duration_text(milliseconds d) {
  const auto ms = d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  // The padding to three digits keeps the place value: 1050 ms has the fraction "050", trimmed to
  // "05", hence "1.05s". Unpadded, it would read "1.5s".
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

std::string ProviderError::to_string() const {
  switch (kind) {
    case Kind::kUnauthorized: return "unauthorized (check API key)";
    case Kind::kRouterAKInvalid: return "Pavix Router access key is invalid or expired";
    case Kind::kAuthenticationUnavailable: return "Pavix Router authentication is temporarily unavailable";
    case Kind::kQuotaExhausted: return "当前额度不足，无法使用，请联系Ostrel企业管理员";
    case Kind::kRateLimited: {
      // The wait the service asked for, when it asked for one.
      std::string out = "rate limited";
      // kRetryAfterTooLong is a marker and not a real wait, so it is put into words instead of
      // being printed as a number.
      if (retry_after) {
        out += ", retry-after " +
               (*retry_after >= kRetryAfterTooLong ? std::string("too long to wait") : duration_text(*retry_after));
      }
      return text.empty() ? out : out + ": " + text;
    }
    case Kind::kBadRequest: return "bad request: " + text;
    case Kind::kServer: return fmt::format("server error {}: {}", status, text);
    case Kind::kTransport: return "transport: " + text;
    case Kind::kDecode: return "decode: " + text;
    case Kind::kStreamEnded: return "stream ended unexpectedly";
  }
  // Each case above returns, so only a kind without a case gets here.
  return {};
}

// kNames is indexed by the numeric value of kind, so its order must follow the enum's. A kind
// added to the enum without a name here would read past the end of the array.
std::string_view ProviderError::name() const {
  static constexpr std::string_view kNames[] = {"Unauthorized",   "RouterAKInvalid", "AuthenticationUnavailable",
                                                "QuotaExhausted", "RateLimited",     "BadRequest",
                                                "Server",         "Transport",       "Decode",
                                                "StreamEnded"};
  return kNames[static_cast<std::size_t>(kind)];
}

// Reads the string at error.code, as in {"error":{"code":"ak_invalid"}}. Each step checks the type
// first, so a body that is not JSON, has another shape or carries a numeric code gives none and
// does not throw.
std::optional<std::string> error_code_from_body(std::string_view body) {
  const auto j = json::parse_nlohmann_or_discarded(body);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const auto err = j.find("error");
  if (err == j.end() || !err->is_object()) return std::nullopt;
  const auto code = err->find("code");
  if (code == err->end() || !code->is_string()) return std::nullopt;
  return code->get<std::string>();
}

// The body is kept as text only for bad requests and server errors; for 401, 402 and 429 it is
// dropped after any code has been read. retry_after matters only for 429. A status without a case
// of its own, such as 404, becomes a server error that carries its number.
ProviderError provider_error_from_status(std::uint16_t status, std::optional<milliseconds> retry_after,
                                         std::string body) {
  switch (status) {
    case 400: return ProviderError::bad_request(std::move(body));
    case 401:
      // An absent code never equals "ak_invalid", so a 401 with an empty or unreadable body falls
      // back to kUnauthorized.
      return ProviderError::of(error_code_from_body(body) == "ak_invalid" ? ProviderError::Kind::kRouterAKInvalid
                                                                          : ProviderError::Kind::kUnauthorized);
    case 402: return ProviderError::of(ProviderError::Kind::kQuotaExhausted);
    case 429: return ProviderError::rate_limited(retry_after);
    case 503:
      if (error_code_from_body(body) == "authn_unavailable") {
        return ProviderError::of(ProviderError::Kind::kAuthenticationUnavailable);
      }
      return ProviderError::server(status, std::move(body));
    default: return ProviderError::server(status, std::move(body));
  }
}

// Doubles the base with each attempt up to the cap, then spreads the result over roughly 75% to
// 125% so that clients do not retry in step. Attempt 3 with base 1 and cap 30 gives d = 4000 and
// half = 2000, so the delay lies between 3000 and 4999 ms.
milliseconds retry_backoff_delay(std::uint32_t attempt, std::uint64_t base_secs, std::uint64_t cap_secs,
                                 async::Clock::SystemTimePoint wall_now) {
  // Attempts count from 1, and 0 is treated like 1. The limit of 20 keeps the shift below the
  // width of the type, where it would be undefined, and keeps the product small for the bases used
  // here.
  const std::uint32_t e = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 20);
  const std::uint64_t cap = cap_secs * 1000;
  const std::uint64_t d = std::min(cap, base_secs * 1000 * (std::uint64_t{1} << e));
  std::uint64_t n = 0;
  const auto since = wall_now.time_since_epoch();
  if (since.count() >= 0) {
    // The nanoseconds within the current second stand in for a random number. A time before the
    // epoch leaves n at 0, which gives the lower end of the range and avoids a negative remainder
    // turned unsigned.
    n = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000);
  }
  const std::uint64_t half = d / 2;
  // A base or cap of 0 makes half 0, and a remainder by zero must not be computed.
  const std::uint64_t jitter = half == 0 ? 0 : n % half;
  // The cap is applied again because jitter can exceed it: with d = 30000 the sum reaches 37499,
  // which becomes 30000.
  const std::uint64_t delay = std::min(cap, d - d / 4 + jitter);
  return milliseconds(static_cast<milliseconds::rep>(delay));
}

// Before jitter the waits are 1, 2, 4, 8 and 16 s, then 30 s from the sixth attempt on.
milliseconds retry_delay_transient(std::uint32_t attempt, async::Clock::SystemTimePoint wall_now) {
  return retry_backoff_delay(attempt, 1, 30, wall_now);
}
// Starts higher than for other failures: 15 s, 30 s, then 60 s before jitter.
milliseconds retry_delay_rate_limit(std::uint32_t attempt, async::Clock::SystemTimePoint wall_now) {
  return retry_backoff_delay(attempt, 15, 60, wall_now);
}

// Builds the error for a wait that the caller has already found too long; the ceiling is quoted in
// the text but not checked here. to_string puts this text after the "rate limited" part. A body
// that is blank after trimming is shown as "(nothing)".
ProviderError retry_after_beyond_ceiling(milliseconds asked, std::string_view body) {
  ProviderError e = ProviderError::rate_limited(asked);
  const std::string_view said = base::trim_ws(body);
  e.text = fmt::format("not waited for, longer than the {}s a request waits; the service said: {}",
                       kRetryAfterCeiling.count(), said.empty() ? std::string_view("(nothing)") : said);
  return e;
}

// Returns the notice's identifier and its sentence. Only the exact reason "status:429" selects the
// rate-limit wording; any other reason gets the general one.
std::pair<std::string, std::string> retry_notice_text(std::string_view reason, milliseconds delay,
                                                      std::uint32_t attempt, std::uint32_t limit) {
  const bool rate = reason == "status:429";
  const auto ms = delay.count();
  std::string when;
  if (ms < 1000) {
    when = fmt::format("{}ms", ms);
  } else if (ms % 1000 == 0) {
    when = fmt::format("{}s", ms / 1000);
  } else {
    // Unlike duration_text this keeps all three decimals, so 1500 ms reads "1.500s".
    when = fmt::format("{}.{:03}s", ms / 1000, ms % 1000);
  }
  return {rate ? "rate_limit_retry" : "provider_retry",
          fmt::format("{}; retrying in {} (attempt {}/{}).", rate ? "Provider rate limit" : "Provider request failed",
                      when, attempt, limit)};
}

namespace {

// Accepts printable ASCII and tabs, and also the empty string, so callers check for emptiness
// separately. The cast matters where char is signed: bytes from 0x80 up would otherwise be
// negative.
bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u < 0x7f) || u == '\t';
  });
}

// The result is a view into the argument and must not outlive it. The casts are required because
// isspace is undefined for negative values other than EOF.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The longest delay a wait can be given: every sleep and deadline counts in the clock's own
// units, so a longer one would overflow there and wrap to no wait at all.
constexpr std::int64_t kMaxDelayMs = std::chrono::duration_cast<milliseconds>(async::Clock::Duration::max()).count();

// A delay that can be waited, or none when it is too long to represent.
std::optional<milliseconds> representable_delay(std::uint64_t ms) {
  // The check comes before the conversion to a signed count, so the cast below cannot change the
  // value.
  if (ms > static_cast<std::uint64_t>(kMaxDelayMs)) return std::nullopt;
  return milliseconds(static_cast<milliseconds::rep>(ms));
}

}  // namespace

// Parses a mail-style date into seconds since the Unix epoch, or gives none. The view s is a
// cursor: the lambdas consume from its front, so the steps must stay in the order of the fields.
// "Fri, 02 Jan 1970 00:00:00 +0100" is day 1, or 86400, less 3600 for the offset: 82800.
std::optional<std::int64_t> parse_rfc2822(std::string_view text) {
  std::string_view s = trim_ascii(text);
  auto skip_ws = [&] {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  };
  // Without a letter at the cursor this returns an empty string, which matches no table entry, so
  // a missing month or zone is refused by the lookup that follows.
  auto word = [&] {
    skip_ws();
    std::size_t n = 0;
    while (n < s.size() && std::isalpha(static_cast<unsigned char>(s[n]))) ++n;
    std::string w(s.substr(0, n));
    s.remove_prefix(n);
    return w;
  };
  // Takes at most max_digits and leaves the rest for the next step: an hour of "123" yields 12,
  // and the "3" then fails the check for a colon. With no more than four digits asked for, the
  // value cannot overflow an int.
  auto number = [&](std::size_t min_digits, std::size_t max_digits) -> std::optional<int> {
    skip_ws();
    std::size_t n = 0;
    while (n < s.size() && n < max_digits && std::isdigit(static_cast<unsigned char>(s[n]))) ++n;
    if (n < min_digits) return std::nullopt;
    int v = 0;
    std::from_chars(s.data(), s.data() + n, v);
    s.remove_prefix(n);
    return v;
  };
  // Optional day of week.
  if (!s.empty() && std::isalpha(static_cast<unsigned char>(s.front()))) {
    static constexpr std::string_view kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    const std::string d = base::ascii_lowercase(word());
    // The weekday must be a known three-letter name followed by a comma, but it is not compared
    // with the date.
    if (std::find(std::begin(kDays), std::end(kDays), d) == std::end(kDays)) return std::nullopt;
    skip_ws();
    if (s.empty() || s.front() != ',') return std::nullopt;
    s.remove_prefix(1);
  }
  const auto day = number(1, 2);
  if (!day) return std::nullopt;
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string mon = base::ascii_lowercase(word());
  const auto mit = std::find(std::begin(kMonths), std::end(kMonths), mon);
  if (mit == std::end(kMonths)) return std::nullopt;
  const unsigned month = static_cast<unsigned>(mit - std::begin(kMonths)) + 1;
  skip_ws();
  // Blanks were skipped just above so that the difference in size counts digits alone.
  const std::size_t year_start = s.size();
  auto year = number(2, 4);
  if (!year) return std::nullopt;
  const std::size_t year_digits = year_start - s.size();
  // The digit count decides, not the value, so "0049" stays year 49. Two digits split at 50: "49"
  // means 2049 and "50" means 1950. Three digits count from 1900, so "103" is 2003.
  if (year_digits == 2) *year += *year < 50 ? 2000 : 1900;
  if (year_digits == 3) *year += 1900;
  const auto hour = number(2, 2);
  if (!hour || s.empty() || s.front() != ':') return std::nullopt;
  s.remove_prefix(1);
  const auto minute = number(2, 2);
  if (!minute) return std::nullopt;
  int second = 0;
  // Seconds may be left out, in which case they stay 0.
  if (!s.empty() && s.front() == ':') {
    s.remove_prefix(1);
    const auto sec = number(2, 2);
    if (!sec) return std::nullopt;
    second = *sec;
  }
  skip_ws();
  int offset_minutes = 0;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    const int sign = s.front() == '-' ? -1 : 1;
    s.remove_prefix(1);
    if (s.size() < 4 ||
        !std::all_of(s.begin(), s.begin() + 4, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return std::nullopt;
    }
    // Hours and minutes are separate digit pairs: "+0530" is 5 * 60 + 30 = 330 minutes, and
    // "-0800" is -480.
    offset_minutes = sign * (((s[0] - '0') * 10 + (s[1] - '0')) * 60 + (s[2] - '0') * 10 + (s[3] - '0'));
    s.remove_prefix(4);
  } else {
    const std::string zone = base::ascii_lowercase(word());
    static const std::pair<std::string_view, int> kZones[] = {
        {"gmt", 0},    {"ut", 0},     {"utc", 0},    {"z", 0},      {"est", -300}, {"edt", -240},
        {"cst", -360}, {"cdt", -300}, {"mst", -420}, {"mdt", -360}, {"pst", -480}, {"pdt", -420}};
    const auto zit = std::find_if(std::begin(kZones), std::end(kZones), [&](const auto& z) { return z.first == zone; });
    // A zone is required. An empty or unknown name is refused, since guessing UTC could shift the
    // time by hours.
    if (zit == std::end(kZones)) return std::nullopt;
    offset_minutes = zit->second;
  }
  skip_ws();
  // Leftover text, such as a comment in parentheses after the zone, makes the whole date invalid.
  if (!s.empty()) return std::nullopt;
  // Ranges are checked once all fields are known, because the last valid day depends on month and
  // year. Second 60 is let through for leap seconds and counts as the start of the next minute.
  if (*day < 1 || static_cast<unsigned>(*day) > base::days_in_month(*year, month) || *hour > 23 || *minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  const std::int64_t days = base::days_from_civil(*year, month, static_cast<unsigned>(*day));
  // A positive offset means local time is ahead of UTC, so it is subtracted.
  return days * 86400 + *hour * 3600 + *minute * 60 + second - offset_minutes * 60;
}

// Accepts both header forms, a number of seconds or a date. None means the header is absent or
// unreadable, and the caller then uses its own backoff; kRetryAfterTooLong means it was understood
// but cannot be waited for.
std::optional<milliseconds> parse_retry_after(const http::ResponseHead& head, async::Clock::SystemTimePoint wall_now) {
  const auto raw = head.header("retry-after");
  if (!raw || !visible_ascii(*raw)) return std::nullopt;
  const std::string_view v = trim_ascii(*raw);
  if (v.empty()) return std::nullopt;
  // A delay too long for a clock to wait (twenty digits of seconds) is still a delay: longer than
  // any wait, never a wait that wraps to nothing nor a header read as unreadable.
  if (std::all_of(v.begin(), v.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    std::uint64_t secs = 0;
    const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
    (void)p;
    if (ec == std::errc::result_out_of_range) return kRetryAfterTooLong;
    if (ec != std::errc()) return std::nullopt;
    // Compared in seconds before multiplying, since secs * 1000 could wrap around to a short wait.
    if (secs > static_cast<std::uint64_t>(kMaxDelayMs) / 1000) return kRetryAfterTooLong;
    return representable_delay(secs * 1000).value_or(kRetryAfterTooLong);
  }
  const auto at = parse_rfc2822(v);
  if (!at) return std::nullopt;
  const auto now_ms = std::chrono::duration_cast<milliseconds>(wall_now.time_since_epoch()).count();
  const std::int64_t at_ms = *at * 1000;
  // A date already reached means retry now. Returning early also keeps the difference below from
  // going negative before it is made unsigned.
  if (at_ms <= now_ms) return milliseconds(0);
  return representable_delay(static_cast<std::uint64_t>(at_ms - now_ms)).value_or(kRetryAfterTooLong);
}

// Only 429 looks at the retry-after header; other statuses, 503 included, use the transient
// backoff. The header's value is returned without a limit and may be kRetryAfterTooLong, so a
// caller has to compare it with its ceiling before sleeping.
milliseconds status_retry_delay(std::uint16_t status, const http::ResponseHead& head, std::uint32_t attempt,
                                async::Clock::SystemTimePoint wall_now) {
  if (status == 429) {
    if (auto d = parse_retry_after(head, wall_now)) return *d;
    return retry_delay_rate_limit(attempt, wall_now);
  }
  return retry_delay_transient(attempt, wall_now);
}

std::optional<std::string> response_log_id(const http::ResponseHead& head) {
  // The order of names is the order of preference. A header that is blank or has unprintable bytes
  // is passed over, and the next name gets its chance.
  for (std::string_view name : {"x-qv-logid", "x-qv-log-id", "x-logid", "x-log-id", "x-request-logid"}) {
    const auto v = head.header(name);
    if (!v || !visible_ascii(*v)) continue;
    const std::string_view t = trim_ascii(*v);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

namespace {

// `depth` counts the containers from the event's root (1) down to `value`. A value nested as deep
// as the JSON reader refuses cannot come from a parsed event; one built otherwise is searched no
// deeper than that, so a walk never exhausts the stack.
std::optional<std::string> find_log_id_at(const nlohmann::json& value, int depth) {
  if (depth >= json::kMaxDepth) return std::nullopt;
  if (value.is_array()) {
    for (const auto& e : value) {
      if (auto r = find_log_id_at(e, depth + 1)) return r;
    }
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  static constexpr std::string_view kKeys[] = {"logid",      "log_id",      "log-id",        "x_qv_logid",
                                               "x-qv-logid", "x-qv-log-id", "request_logid", "request_log_id"};
  // The object's own string members are tried before any nested value, so the shallower id wins:
  // {"a":{"logid":"x"},"logid":"y"} gives "y". Keys match in any letter case; numbers and blank
  // strings are skipped.
  for (const auto& [key, v] : value.items()) {
    if (!v.is_string()) continue;
    const std::string lower = base::ascii_lowercase(key);
    if (std::find(std::begin(kKeys), std::end(kKeys), lower) == std::end(kKeys)) continue;
    const std::string_view t = base::trim_ws(v.get_ref<const std::string&>());
    if (!t.empty()) return std::string(t);
  }
  // Scalars need no check here, as the call returns none for anything that is neither array nor
  // object.
  for (const auto& [key, v] : value.items()) {
    if (auto r = find_log_id_at(v, depth + 1)) return r;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> find_log_id_in_json(const nlohmann::json& value) { return find_log_id_at(value, 1); }

// A transport error takes precedence; without one, the wait is taken to have ended by timeout.
std::string header_wait_error_text(const std::optional<std::string>& transport_error, std::uint64_t timeout_secs) {
  if (transport_error) return *transport_error;
  return fmt::format("timed out waiting for response headers after {}s", timeout_secs);
}

void log_retry_attempt(std::uint32_t attempt, std::uint32_t max_attempts, milliseconds delay, std::string_view reason,
                       std::string_view url) {
  TEVRA_WARN(log::targets::kProviderHttp, "retrying request", log::field("attempt", attempt),
             log::field("max_attempts", max_attempts), log::field("delay_ms", delay.count()),
             log::str("reason", reason), log::str("url", url));
}

// The request body goes through log_body_preview, because a long conversation would otherwise fill
// the log.
void log_refused_response(std::string_view url, std::uint16_t status, std::string_view request_body,
                          std::string_view response_body) {
  TEVRA_WARN(log::targets::kProviderHttp, "request failed", log::str("url", url), log::field("status", status),
             log::str("request_body", log_body_preview(request_body)), log::str("response_body", response_body));
}

// Used when no response arrived, so there is an error text in place of a status and response body.
void log_transport_failure(std::string_view url, std::string_view request_body, std::string_view error) {
  TEVRA_WARN(log::targets::kProviderHttp, "request failed", log::str("url", url),
             log::str("request_body", log_body_preview(request_body)), log::str("transport_error", error));
}

std::string log_body_preview(std::string_view body) {
  constexpr std::size_t kLimit = 4096;
  if (body.size() <= kLimit) return std::string(body);
  // The cut respects character boundaries and may keep slightly less than the limit, so the note
  // reports kept.size() and not kLimit.
  const std::string_view kept = base::utf8_cut(body, kLimit);
  return fmt::format("{}… [truncated, {} of {} bytes shown]", kept, kept.size(), body.size());
}

std::string sha256_hex_text(std::string_view text) { return base::sha256_hex(text); }

std::string content_preview_escaped(std::string_view text) {
  // The limit is 80 bytes, not characters, so it can fall inside a multi-byte character;
  // utf8_lossy deals with the broken tail before the text is split into scalars.
  const std::string head = base::utf8_lossy(text.substr(0, std::min<std::size_t>(80, text.size())));
  std::string out;
  for (char32_t c : base::utf8_to_scalars(head)) {
    switch (c) {
      case U'\t': out += "\\t"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\'': out += "\\'"; break;
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      default:
        if (c >= 0x20 && c <= 0x7e) {
          out.push_back(static_cast<char>(c));
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
    }
  }
  return out;
}

}  // namespace tevra::provider
