/*
 * Pins down the exact values and texts of the error, retry and log helpers, mostly with tables
 * whose rows pair an input with its expected result. Delays and HTTP dates are computed from one
 * fixed wall time rather than a running clock, so jitter and remaining seconds come out as exact
 * numbers. The observer test joins a notifier to a one-place channel and sends two notices in
 * order, because the second must find the channel full.
 */
#include "core/provider/provider_error.h"

#include "core/async/channel.h"
#include "core/provider/retry_observer.h"

#include <gtest/gtest.h>

namespace tevra::provider {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The head says 200 even in the 429 and 500 cases: status_retry_delay takes the status as its own
// argument, and the expected delays follow that argument.
http::ResponseHead head_with(std::vector<std::pair<std::string, std::string>> headers) {
  http::ResponseHead h;
  h.status = 200;
  h.headers = std::move(headers);
  return h;
}

// 2025-01-01T00:00:00Z, with no sub-second part: no jitter.
const async::Clock::SystemTimePoint kWall{std::chrono::seconds{1735689600}};

// The code in the body is compared case-sensitively, and a 401 whose body is empty, not JSON or
// names another code falls back to the plain unauthorized text. A 503 with an unknown code stays a
// server error that carries its whole body, and so does a 404.
TEST(ProviderError, StatusMappingAndTexts) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::optional<milliseconds> retry_after;
    std::string text;
  };
  const Case cases[] = {
      {400, "bad input", std::nullopt, "bad request: bad input"},
      {401, R"({"error":{"code":"ak_invalid"}})", std::nullopt, "Pavix Router access key is invalid or expired"},
      {401, R"({"error":{"code":"AK_INVALID"}})", std::nullopt, "unauthorized (check API key)"},
      {401, "not json", std::nullopt, "unauthorized (check API key)"},
      {401, "", std::nullopt, "unauthorized (check API key)"},
      {402, "x", std::nullopt, "当前额度不足，无法使用，请联系Ostrel企业管理员"},
      {429, "x", 7s, "rate limited, retry-after 7s"},
      {429, "x", 1500ms, "rate limited, retry-after 1.5s"},
      {429, "x", 750ms, "rate limited, retry-after 750ms"},
      {429, "x", std::nullopt, "rate limited"},
      {429, "x", kRetryAfterTooLong, "rate limited, retry-after too long to wait"},
      {503, R"({"error":{"code":"authn_unavailable"}})", std::nullopt,
       "Pavix Router authentication is temporarily unavailable"},
      {503, R"({"error":{"code":"other"}})", std::nullopt, R"(server error 503: {"error":{"code":"other"}})"},
      {500, "boom", std::nullopt, "server error 500: boom"},
      {404, "nope", std::nullopt, "server error 404: nope"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(provider_error_from_status(c.status, c.retry_after, c.body).to_string(), c.text) << c.status << c.body;
  }
  EXPECT_EQ(ProviderError::transport("x").to_string(), "transport: x");
  EXPECT_EQ(ProviderError::decode("x").to_string(), "decode: x");
  EXPECT_EQ(ProviderError::of(ProviderError::Kind::kStreamEnded).to_string(), "stream ended unexpectedly");
  EXPECT_EQ(ProviderError::server(1, "").name(), "Server");
}

// Plain numbers and dates meet the same limit: 9223372036 s is kept and one second more becomes
// kRetryAfterTooLong. The two 2317 dates are kWall's 1735689600 plus those two numbers, and the
// last row is 100 days of 86400 s. The zone offset counts: 01:00:10 +0100 is 00:00:10 UTC, ten
// seconds after kWall.
TEST(ProviderError, RetryAfterSecondsDatesAndDelaysTooLongToWait) {
  struct Case {
    std::optional<std::string> value;
    std::optional<milliseconds> want;
  };
  const Case cases[] = {
      {"7", 7s},
      {"  7 ", 7s},
      {"0", 0s},
      {"Wed, 01 Jan 2025 00:00:30 GMT", 30s},
      {"1 Jan 2025 01:00:10 +0100", 10s},
      {"Tue, 31 Dec 2024 23:00:00 GMT", 0s},  // passed: no wait
      {"soon", std::nullopt},
      {"-5", std::nullopt},
      {"7\x01", std::nullopt},
      {std::nullopt, std::nullopt},
      // The longest wait a clock can count (in nanoseconds) is just over 9223372036 s; a longer
      // delay is too long to wait, never a wrapped-round zero nor unreadable.
      {"9223372036", std::chrono::seconds(9223372036)},
      {"9223372037", kRetryAfterTooLong},
      {"18446744073709551615", kRetryAfterTooLong},
      {"99999999999999999999", kRetryAfterTooLong},
      {"99999999999999999999999", kRetryAfterTooLong},
      {"Fri, 31 Dec 9999 23:59:59 GMT", kRetryAfterTooLong},
      {"12 Apr 2317 23:47:16 GMT", std::chrono::seconds(9223372036)},
      {"12 Apr 2317 23:47:17 GMT", kRetryAfterTooLong},
      {"Fri, 11 Apr 2025 00:00:00 GMT", std::chrono::seconds(8640000)},
  };
  for (const auto& c : cases) {
    http::ResponseHead h = c.value ? head_with({{"retry-after", *c.value}}) : head_with({});
    EXPECT_EQ(parse_retry_after(h, kWall), c.want) << c.value.value_or("<absent>");
  }
  // 429 takes Retry-After uncapped; other statuses ignore it.
  const auto h = head_with({{"retry-after", "600"}});
  // This is above the 60 s of kRetryAfterCeiling, so a caller has to compare the result with the
  // ceiling itself.
  EXPECT_EQ(status_retry_delay(429, h, 1, kWall), 600s);
  EXPECT_EQ(status_retry_delay(500, h, 1, kWall), 750ms);
  // An unreadable value falls back to the rate-limit back-off: 15 s at 75 % is 11250 ms.
  EXPECT_EQ(status_retry_delay(429, head_with({{"retry-after", "later"}}), 1, kWall), 11250ms);
}

// At kWall the jitter factor is at its lowest, 75 %, so transient steps of 1, 2 and 4 s read 750,
// 1500 and 3000 ms, and rate-limit steps of 15 and 60 s read 11250 and 45000 ms. Attempt 0 counts
// as attempt 1.
TEST(ProviderError, BackoffSchedules) {
  for (std::uint32_t attempt : {0u, 1u}) EXPECT_EQ(retry_delay_transient(attempt, kWall), 750ms);
  EXPECT_EQ(retry_delay_transient(2, kWall), 1500ms);
  EXPECT_EQ(retry_delay_transient(3, kWall), 3000ms);
  EXPECT_EQ(retry_delay_rate_limit(1, kWall), 11250ms);
  EXPECT_EQ(retry_delay_rate_limit(3, kWall), 45000ms);
  // With jitter the range is 75..125 % and never above the cap.
  for (int ns : {0, 123456789, 999999999}) {
    const auto wall = kWall + std::chrono::nanoseconds(ns);
    const auto d = retry_delay_transient(2, wall);
    EXPECT_GE(d, 1500ms);
    EXPECT_LT(d, 2500ms);
    // Attempt 40 would double the base 39 times, so the cap decides. It must hold after the jitter
    // too: 125 % of 30 s would be 37.5 s.
    EXPECT_LE(retry_delay_transient(40, wall), 30000ms);
    EXPECT_LE(retry_delay_rate_limit(40, wall), 60000ms);
  }
}

// The reason picks the wording: status:429 gets the rate-limit text, status:500 and
// transport_error share the other. A notice keeps three decimals (1.250s), while the error text
// trims them (1.5s).
TEST(ProviderError, RetryNoticeTexts) {
  struct Case {
    std::string reason;
    milliseconds delay;
    std::uint32_t attempt, limit;
    std::string kind, message;
  };
  const Case cases[] = {
      {"status:429", 15s, 1, 3, "rate_limit_retry", "Provider rate limit; retrying in 15s (attempt 1/3)."},
      {"status:429", 7s, 1, 3, "rate_limit_retry", "Provider rate limit; retrying in 7s (attempt 1/3)."},
      {"transport_error", 750ms, 2, 4, "provider_retry", "Provider request failed; retrying in 750ms (attempt 2/4)."},
      {"status:500", 1250ms, 2, 3, "provider_retry", "Provider request failed; retrying in 1.250s (attempt 2/3)."},
  };
  for (const auto& c : cases) {
    const auto [kind, message] = retry_notice_text(c.reason, c.delay, c.attempt, c.limit);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(message, c.message);
  }
}

TEST(ProviderError, RetryObserverOffersWithoutWaiting) {
  auto [tx, rx] = async::Channel<std::pair<std::string, std::string>>(1);
  const RetryNotifier notifier = provider_retry_observer(
      [tx](std::string kind, std::string message) -> std::optional<std::string> {
        // try_send returns at once, so a full channel yields an error whose text becomes the
        // refusal reason.
        auto sent = tx.try_send({std::move(kind), std::move(message)});
        if (sent) return std::nullopt;
        return std::string(async::to_string(sent.error().error));
      });
  (*notifier)(RetryNotice{"status:429", 7s, 1, 3});
  (*notifier)(RetryNotice{"transport_error", 750ms, 2, 3});  // the channel is full: dropped, not waited on
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "rate_limit_retry");
  EXPECT_EQ(got->second, "Provider rate limit; retrying in 7s (attempt 1/3).");
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(ProviderError, LogIdsFromHeadersAndJson) {
  // x-qv-logid wins by name, not by position. A blank value is passed over for the next header,
  // and the result is trimmed.
  EXPECT_EQ(response_log_id(head_with({{"x-logid", "second"}, {"x-qv-logid", "first"}})), "first");
  EXPECT_EQ(response_log_id(head_with({{"x-qv-logid", "   "}, {"x-logid", " b "}})), "b");
  EXPECT_EQ(response_log_id(head_with({{"x-other", "v"}})), std::nullopt);

  struct Case {
    std::string json;
    std::optional<std::string> want;
  };
  // nlohmann::json sorts keys, so "a" comes before "logid"; that "outer" still wins shows that an
  // object's own keys are tried before its nested values. A number or a blank string is not taken
  // as an id.
  const Case cases[] = {
      {R"({"a":{"Request_Log_ID":"  id-1 "}})", "id-1"},
      {R"({"logid":5})", std::nullopt},
      {R"({"logid":"outer","a":{"logid":"inner"}})", "outer"},
      {R"({"a":{"logid":"inner"},"z_logid":"x"})", "inner"},
      {R"([1,{"x-qv-log-id":"arr"}])", "arr"},
      {R"({"logid":"  "})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_log_id_in_json(nlohmann::json::parse(c.json)), c.want) << c.json;
}

TEST(ProviderError, PreviewsAndDumpTexts) {
  EXPECT_EQ(log_body_preview(std::string(4096, 'a')), std::string(4096, 'a'));
  EXPECT_EQ(log_body_preview(std::string(4097, 'a')),
            std::string(4096, 'a') + "… [truncated, 4096 of 4097 bytes shown]");
  // Byte 4096 inside a two-byte character: one byte fewer is kept.
  const std::string body = std::string(4095, 'a') + "é" + "z";
  EXPECT_EQ(log_body_preview(body), std::string(4095, 'a') + "… [truncated, 4095 of 4098 bytes shown]");

  EXPECT_EQ(header_wait_error_text(std::nullopt, 120), "timed out waiting for response headers after 120s");
  EXPECT_EQ(header_wait_error_text(std::string("refused"), 120), "refused");
  EXPECT_EQ(sha256_hex_text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(content_preview_escaped("a\t\"b'\\\n\r\x01é"), "a\\t\\\"b\\'\\\\\\n\\r\\u{1}\\u{e9}");
  // The cut falls after byte 80, inside the two-byte é, and the broken half shows as U+FFFD.
  EXPECT_EQ(content_preview_escaped(std::string(79, 'x') + "é"), std::string(79, 'x') + "\\u{fffd}");
}

}  // namespace
}  // namespace tevra::provider
