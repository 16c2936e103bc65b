// The part of a model exchange both wire clients share: sending with retries, waiting for the
// first server-sent event, and starting over when the stream never gets going. The clients
// bring their URL, body and decoder.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/cancel_token.h"
#include "core/async/clock.h"
#include "core/config/config.h"
#include "core/http/http_client.h"
#include "core/http/sse.h"
#include "core/provider/model_provider.h"

namespace tevra::provider {

inline constexpr std::chrono::seconds kHeaderTimeout{120};
inline constexpr std::chrono::seconds kDefaultFirstEventIdle{60};
inline constexpr std::uint32_t kHttpAttempts = 4;
inline constexpr std::uint32_t kStreamStartAttempts = 3;

// The bounds of one answer, so that a service that never ends one (endless text, a trickle of a
// few bytes a minute) cannot hold a request, or grow the process, without end. Bytes: the text,
// thinking and tool input the answer streams, 64 bytes for each token the request allowed (many
// times what a token takes, JSON escapes included) and 1 MiB besides. Time: from the moment
// the service accepted the request to the answer's end, 30 minutes, or 40 ms for each token
// allowed when that is longer (25 tokens a second, slower than any service we know streams a
// long answer), unless the user set it.
inline constexpr std::uint64_t kAnswerBytesPerToken = 64;
inline constexpr std::uint64_t kAnswerBytesBesides = 1 << 20;
inline constexpr std::chrono::seconds kAnswerTimeFloor{1800};
inline constexpr std::chrono::milliseconds kAnswerTimePerToken{40};

// The stream an answer comes in may be this many times its bytes: every event's name and JSON,
// for deltas of a token each, and the events that carry nothing (pings, usage, comments). A
// service that sends only those is stopped here, not only at the deadline.
inline constexpr std::uint64_t kAnswerStreamFactor = 8;

struct AnswerBounds {
  std::uint32_t tokens = 0;           // the output limit the request asked for
  std::uint64_t bytes = 0;            // text, thinking and tool input together
  std::chrono::milliseconds time{0};  // from acceptance to the answer's end
  bool time_set = false;              // the time came from the user's setting
  std::uint64_t stream_bytes() const { return bytes * kAnswerStreamFactor; }
};

// The bounds of an answer to a request that allowed `tokens` (the client's own limit when the
// request names none), with the time the user set, if any.
AnswerBounds answer_bounds(std::uint32_t tokens, std::optional<std::chrono::seconds> time_set);

// The time a value of `[turn] answer_seconds` or TEVRA_ANSWER_SECONDS sets: a whole number of
// seconds from 1 to 86400 (config::kMinAnswerSeconds, kMaxAnswerSeconds); nothing for any other.
std::optional<std::chrono::seconds> answer_seconds_of(std::string_view value);

// One answer measured against its bounds while it streams. The decoders count what each delta
// carries and read the stream under the deadline; past either bound the answer is cut with an
// error that names the bound and how to change it, a transport failure, so the turn driver sends
// the request again as it does any cut answer.
class AnswerMeter {
 public:
  AnswerMeter(const AnswerBounds& bounds, const async::Clock& clock, async::Clock::TimePoint started);
  // Counts `bytes` more of the answer; the error that cuts it once they pass the bound.
  std::optional<ProviderError> add(std::size_t bytes);
  // The error that cuts the answer once its stream has brought more than its bound allows.
  std::optional<ProviderError> check_stream(std::uint64_t received) const;
  const async::Deadline& deadline() const { return deadline_; }
  ProviderError bytes_error() const;
  ProviderError time_error() const;

 private:
  AnswerBounds bounds_;
  async::Deadline deadline_;
  std::uint64_t bytes_ = 0;
};

// An event-stream body read one server-sent event at a time. Notes when bytes last arrived,
// comment lines included, so a peer that only keeps the line alive still counts as active.
class EventSource {
 public:
  struct End {
    enum class Kind : std::uint8_t { kEnd, kTimedOut, kCancelled, kError, kTooLarge };
    Kind kind = Kind::kEnd;
    std::string message;  // kError: "UTF8 error: ..." or "Transport error: ..."
  };

  EventSource(std::unique_ptr<http::BodySource> body, const async::Clock& clock);

  // The most bytes one event may gather before it is complete (an unfinished line included);
  // past it the stream ends with kTooLarge. No limit until set.
  void limit_event_bytes(std::uint64_t bytes) { event_limit_ = bytes; }

  // Queued events come first, whatever the deadline.
  std::expected<http::SseEvent, End> next(const async::Deadline* deadline, const async::CancelToken* cancel);
  async::Clock::TimePoint last_activity() const { return last_activity_; }
  // Every byte of the body read so far, comments and framing included.
  std::uint64_t bytes_received() const { return received_; }
  const async::Clock& clock() const { return *clock_; }

 private:
  std::unique_ptr<http::BodySource> body_;
  const async::Clock* clock_;
  http::SseDecoder sse_;
  std::deque<http::SseEvent> queue_;
  std::optional<End> pending_end_;
  bool finished_ = false;
  async::Clock::TimePoint last_activity_;
  std::uint64_t event_limit_ = UINT64_MAX;
  std::uint64_t received_ = 0;
};

// One exchange's fixed parts. The HTTP request is built again for every attempt.
struct ExchangePlan {
  std::string display_url;  // the URL with secrets masked, for logs and texts
  AnswerBounds bounds;      // the answer's (none when zero); an event may not gather more than its bytes
  std::string_view body;    // for log previews: the caller's request text, which outlives the exchange
  std::function<http::Request()> build;
  std::string_view log_target;  // tevra::provider::anthropic or ::openai_compat
};

struct Accepted {
  std::unique_ptr<http::Transfer> transfer;
  http::ResponseHead head;
};

// The transfer's own stall guard for a model request: one idle period beyond the overall
// first-event budget (twenty idle periods), so the stream reader's idle and overall limits, with
// their own texts, always fire first; once events flow, the turn's idle window (300 s) does. Zero
// (no guard) when that is too long to count.
std::chrono::seconds stream_stall_limit(std::chrono::milliseconds first_event_idle);

// Up to four attempts with back-off; a 2xx response is accepted, anything else that is not
// retried becomes the mapped error.
std::expected<Accepted, AgentError> send_with_retries(const ExchangePlan& plan, const SendOptions& options,
                                                      const ProviderEnv& env, const async::CancelToken& cancel);

struct FirstEvent {
  // kAnswerTime: the answer's own deadline passed first (one set shorter than the wait's budget).
  enum class Kind : std::uint8_t { kEvent, kTransport, kEof, kIdle, kOverall, kCancelled, kAnswerTime };
  Kind kind = Kind::kEof;
  http::SseEvent event;
  std::string error;  // kTransport
  std::chrono::milliseconds elapsed{0};
  std::chrono::milliseconds idle{0};
};

// Waits for the first event: fails after `idle_timeout` without bytes, or after twenty times that
// in all, checked every half second, or at the answer's own deadline when that comes first.
FirstEvent wait_first_event(EventSource& source, std::chrono::milliseconds idle_timeout,
                            const async::CancelToken& cancel, const async::Deadline* answer_deadline = nullptr);

struct Started {
  std::unique_ptr<EventSource> source;  // its events limited to the answer's bytes
  http::SseEvent first;
  std::optional<std::string> log_id;
  async::Clock::TimePoint started;  // when the successful first-event wait began
};

using SendFn = std::function<std::expected<Accepted, AgentError>()>;

// send_with_retries (through `send`), the first-event wait, and up to three stream starts.
std::expected<Started, AgentError> start_stream(const ExchangePlan& plan, const SendOptions& options,
                                                const ProviderEnv& env, const async::CancelToken& cancel,
                                                const SendFn& send);

// Lets go of what a request holds once its body is written, so that a long conversation is not
// held twice while the exchange waits.
inline void release_request(ProviderRequest& request) {
  std::vector<Message>().swap(request.messages);
  std::vector<SystemSegment>().swap(request.system_segments);
  request.system_text.reset();
}

// Whole milliseconds from `since` to now on `clock` (0 when negative).
std::int64_t elapsed_ms_since(const async::Clock& clock, async::Clock::TimePoint since);

}  // namespace tevra::provider
