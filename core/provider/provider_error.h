// What a model request can fail with, and the pieces of the HTTP exchange both wire clients
// share: status mapping, retry delays, Retry-After, log ids, warning events and log previews.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/async/clock.h"
#include "core/http/http_client.h"

namespace tevra::provider {

struct ProviderError {
  enum class Kind : std::uint8_t {
    kUnauthorized,
    kRouterAKInvalid,
    kAuthenticationUnavailable,
    kQuotaExhausted,
    kRateLimited,
    kBadRequest,
    kServer,
    kTransport,
    kDecode,
    kStreamEnded,
  };
  Kind kind = Kind::kTransport;
  std::optional<std::chrono::milliseconds> retry_after;  // kRateLimited
  std::uint16_t status = 0;                              // kServer
  // kBadRequest and kServer: the body; kTransport and kDecode: the cause; kRateLimited: why the
  // wait it asked for was not waited, and the service's own text (empty when it was waited)
  std::string text;

  static ProviderError of(Kind k) { return ProviderError{k, std::nullopt, 0, {}}; }
  static ProviderError rate_limited(std::optional<std::chrono::milliseconds> d) {
    return ProviderError{Kind::kRateLimited, d, 0, {}};
  }
  static ProviderError bad_request(std::string body) {
    return ProviderError{Kind::kBadRequest, std::nullopt, 0, std::move(body)};
  }
  static ProviderError server(std::uint16_t status, std::string body) {
    return ProviderError{Kind::kServer, std::nullopt, status, std::move(body)};
  }
  static ProviderError transport(std::string t) {
    return ProviderError{Kind::kTransport, std::nullopt, 0, std::move(t)};
  }
  static ProviderError decode(std::string t) { return ProviderError{Kind::kDecode, std::nullopt, 0, std::move(t)}; }

  // The display text the user sees.
  std::string to_string() const;
  // The variant's name ("RateLimited").
  std::string_view name() const;
  bool operator==(const ProviderError&) const = default;
};

// A duration as the error texts show it: "7s", "1.25s", "750ms".
std::string duration_text(std::chrono::milliseconds d);

ProviderError provider_error_from_status(std::uint16_t status, std::optional<std::chrono::milliseconds> retry_after,
                                         std::string body);
// The body's "error"."code" when it is a string.
std::optional<std::string> error_code_from_body(std::string_view body);

// The shared back-off: base × 2^(attempt−1) capped, then jittered to 75..125 % by the sub-second
// part of `wall_now`, never above the cap.
std::chrono::milliseconds retry_backoff_delay(std::uint32_t attempt, std::uint64_t base_secs, std::uint64_t cap_secs,
                                              async::Clock::SystemTimePoint wall_now);
std::chrono::milliseconds retry_delay_transient(std::uint32_t attempt, async::Clock::SystemTimePoint wall_now);
std::chrono::milliseconds retry_delay_rate_limit(std::uint32_t attempt, async::Clock::SystemTimePoint wall_now);

// The longest wait a service may ask for with Retry-After: the rate-limit back-off's own cap. A
// request told to wait longer fails at once, naming the wait (a session stuck for ten minutes
// per attempt helps nobody; the user can try again when they choose).
inline constexpr std::chrono::seconds kRetryAfterCeiling{60};
// What a Retry-After longer than any clock can wait reads as: beyond the ceiling, so never
// waited for; the error says it was too long.
inline constexpr std::chrono::milliseconds kRetryAfterTooLong = std::chrono::milliseconds::max();
// The rate-limit error of a Retry-After beyond the ceiling: the time asked for and the body.
ProviderError retry_after_beyond_ceiling(std::chrono::milliseconds asked, std::string_view body);

// The user-facing notice of a coming retry: the kind word and the message.
std::pair<std::string, std::string> retry_notice_text(std::string_view reason, std::chrono::milliseconds delay,
                                                      std::uint32_t attempt, std::uint32_t limit);

// The Retry-After header as a delay: whole seconds, or an HTTP date measured from `wall_now`
// (zero once passed). Uncapped; a delay longer than a clock can wait is kRetryAfterTooLong.
std::optional<std::chrono::milliseconds> parse_retry_after(const http::ResponseHead& head,
                                                           async::Clock::SystemTimePoint wall_now);
// An RFC 2822 date-time as seconds since the epoch.
std::optional<std::int64_t> parse_rfc2822(std::string_view text);
std::chrono::milliseconds status_retry_delay(std::uint16_t status, const http::ResponseHead& head,
                                             std::uint32_t attempt, async::Clock::SystemTimePoint wall_now);

std::optional<std::string> response_log_id(const http::ResponseHead& head);
std::optional<std::string> find_log_id_in_json(const nlohmann::json& value);

// The text of a failed attempt: the header time-out sentence, or the transport error's own text.
std::string header_wait_error_text(const std::optional<std::string>& transport_error, std::uint64_t timeout_secs);

// The three warnings of an exchange (target tevra::provider::http).
void log_retry_attempt(std::uint32_t attempt, std::uint32_t max_attempts, std::chrono::milliseconds delay,
                       std::string_view reason, std::string_view url);
void log_refused_response(std::string_view url, std::uint16_t status, std::string_view request_body,
                          std::string_view response_body);
void log_transport_failure(std::string_view url, std::string_view request_body, std::string_view error);

// A request body for the log: whole up to 4096 bytes, else cut with a note.
std::string log_body_preview(std::string_view body);
std::string sha256_hex_text(std::string_view text);
std::string content_preview_escaped(std::string_view text);

}  // namespace tevra::provider
