/*
 * Sends a model request and waits until its streamed answer has really begun, retrying at two
 * levels. send_with_retries covers the stage up to the response headers: failed connections, 429
 * and 5xx. start_stream covers the stage after that: it takes an accepted response from its send
 * callable, wraps the body in an EventSource and lets wait_first_event watch for the first event,
 * starting over when none comes. Waits are measured on env.wait_clock, while back-off pauses and
 * Retry-After dates use env.sleep_clock. AnswerMeter and AnswerBounds hold the size and time
 * limits of one answer and word the errors for passing them.
 */
#include "core/provider/exchange.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "core/base/utf8.h"
#include "core/log/log.h"

namespace tevra::provider {

using std::chrono::milliseconds;

namespace {

// What one event may carry besides its share of the answer: its name, its JSON and escapes.
constexpr std::uint64_t kEventFraming = 64 * 1024;

}  // namespace

std::int64_t elapsed_ms_since(const async::Clock& clock, async::Clock::TimePoint since) {
  const auto ms = std::chrono::duration_cast<milliseconds>(clock.now() - since).count();
  // A start point later than the clock's present reading gives 0 rather than a negative time.
  return ms < 0 ? 0 : ms;
}

AnswerBounds answer_bounds(std::uint32_t tokens, std::optional<std::chrono::seconds> time_set) {
  AnswerBounds b;
  b.tokens = tokens;
  // Widened to 64 bits before the multiplication, so that a large 32-bit token count cannot wrap.
  b.bytes = std::uint64_t{tokens} * kAnswerBytesPerToken + kAnswerBytesBesides;
  if (time_set) {
    b.time = *time_set;
    b.time_set = true;
  } else {
    // Without a time set by the user, the bound grows with the token limit but never drops below
    // the floor. time_set stays false, which later selects the error wording and leaves the wait
    // for headers unshortened.
    b.time = std::max<milliseconds>(kAnswerTimeFloor, kAnswerTimePerToken * tokens);
  }
  return b;
}

std::optional<std::chrono::seconds> answer_seconds_of(std::string_view value) {
  std::uint64_t n = 0;
  const auto* end = value.data() + value.size();
  const auto [p, ec] = std::from_chars(value.data(), end, n);
  // The whole text must be a plain decimal number. "90s" fails because parsing stops before the
  // end, " 90" and "+90" because from_chars accepts neither a leading space nor a plus sign, and a
  // value too large for 64 bits through ec. Both range limits are themselves allowed.
  if (value.empty() || ec != std::errc() || p != end || n < config::kMinAnswerSeconds ||
      n > config::kMaxAnswerSeconds) {
    return std::nullopt;
  }
  return std::chrono::seconds(n);
}

AnswerMeter::AnswerMeter(const AnswerBounds& bounds, const async::Clock& clock, async::Clock::TimePoint started)
    : bounds_(bounds), deadline_(clock, started + bounds.time) {}

std::optional<ProviderError> AnswerMeter::add(std::size_t bytes) {
  bytes_ += bytes;
  // Reaching the bound exactly is still fine; the first byte beyond it fails. The count is not
  // rolled back, so later calls keep failing too.
  if (bytes_ <= bounds_.bytes) return std::nullopt;
  return bytes_error();
}

// Checks the raw size of the stream, counted by the caller, against the wider stream bound. It is
// independent of what add() has gathered, so a stream made up mostly of framing is caught even
// when little of it is answer text.
std::optional<ProviderError> AnswerMeter::check_stream(std::uint64_t received) const {
  if (received <= bounds_.stream_bytes()) return std::nullopt;
  return ProviderError::transport(fmt::format(
      "answer cut at its size bound: its stream passed {} bytes, {} times the {} bytes its text, thinking and tool "
      "input may take ({} for each of the {} tokens the request allowed and 1 MiB besides; the bound follows the "
      "output limit, `max_tokens` of the model's profile in config.toml)",
      bounds_.stream_bytes(), kAnswerStreamFactor, bounds_.bytes, kAnswerBytesPerToken, bounds_.tokens));
}

// The "1 MiB besides" is fixed text here and in check_stream, standing for kAnswerBytesBesides, so
// a change to that constant has to be carried into both messages.
ProviderError AnswerMeter::bytes_error() const {
  return ProviderError::transport(fmt::format(
      "answer cut at its size bound: its text, thinking and tool input passed {} bytes, {} for each of the {} tokens "
      "the request allowed and 1 MiB besides (the bound follows the output limit, `max_tokens` of the model's "
      "profile in config.toml)",
      bounds_.bytes, kAnswerBytesPerToken, bounds_.tokens));
}

ProviderError AnswerMeter::time_error() const {
  // Cut down to whole seconds for the message: a bound of 90500 ms reads as 90 seconds.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(bounds_.time).count();
  const std::string took = fmt::format("{} {}", secs, secs == 1 ? "second" : "seconds");
  constexpr std::string_view kHowTo =
      "`answer_seconds` under `[turn]` in config.toml, or the TEVRA_ANSWER_SECONDS environment variable";
  if (bounds_.time_set) {
    return ProviderError::transport(fmt::format(
        "answer cut at its time bound: it had not ended {} after the service accepted the request, the time set for "
        "one answer (change it with {})",
        took, kHowTo));
  }
  return ProviderError::transport(
      fmt::format("answer cut at its time bound: it had not ended {} after the service accepted the request, the "
                  "most one answer may take ({} minutes, or {} ms for each of the {} tokens the request allowed when "
                  "that is longer; set it with {})",
                  took, kAnswerTimeFloor.count() / 60, kAnswerTimePerToken.count(), bounds_.tokens, kHowTo));
}

EventSource::EventSource(std::unique_ptr<http::BodySource> body, const async::Clock& clock)
    : body_(std::move(body)), clock_(&clock), last_activity_(clock.now()) {}

// Hands out one event per call, in a fixed order: queued events, then a pending end, then new
// reads. One chunk may complete several events or none, hence the queue and the loop. An end found
// while reading is kept back until the events before it are delivered. Timeout and cancellation
// return directly and leave the stream usable, so a caller may call again with a new deadline.
std::expected<http::SseEvent, EventSource::End> EventSource::next(const async::Deadline* deadline,
                                                                  const async::CancelToken* cancel) {
  for (;;) {
    if (!queue_.empty()) {
      http::SseEvent e = std::move(queue_.front());
      queue_.pop_front();
      return e;
    }
    if (pending_end_) {
      End end = std::move(*pending_end_);
      pending_end_.reset();
      if (end.kind != End::Kind::kTimedOut && end.kind != End::Kind::kCancelled) finished_ = true;
      return std::unexpected(std::move(end));
    }
    // The real end, with its error if there was one, is reported once; later calls get a plain
    // kEnd without touching the body again.
    if (finished_) return std::unexpected(End{End::Kind::kEnd, {}});
    auto chunk = body_->next_chunk(deadline, cancel);
    if (!chunk) {
      switch (chunk.error().kind) {
        case http::BodyEnd::Kind::kTimedOut: return std::unexpected(End{End::Kind::kTimedOut, {}});
        case http::BodyEnd::Kind::kCancelled: return std::unexpected(End{End::Kind::kCancelled, {}});
        case http::BodyEnd::Kind::kEnd: {
          std::vector<http::SseEvent> out;
          // The parser may release further events when the body closes. They are queued ahead of
          // the end so that they are not lost.
          sse_.finish(out);
          queue_.insert(queue_.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
          pending_end_ = End{End::Kind::kEnd, {}};
          continue;
        }
        case http::BodyEnd::Kind::kError:
          pending_end_ = End{End::Kind::kError, "Transport error: " + chunk.error().message};
          continue;
      }
    }
    // Each chunk counts as activity, even one that completes no event, such as an SSE comment line
    // sent to keep the connection open. Idle time therefore measures silence on the wire, not the
    // lack of events.
    last_activity_ = clock_->now();
    received_ += chunk->size();
    std::vector<http::SseEvent> out;
    auto fed = sse_.feed(*chunk, out);
    // Queued before the result of feed is looked at, so events decoded ahead of a bad byte still
    // reach the caller, followed by the error.
    queue_.insert(queue_.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
    if (!fed) pending_end_ = End{End::Kind::kError, "UTF8 error: " + fed.error()};
    // An event that never completes (a line without end, data lines without the blank line) is
    // not gathered without end: past the limit the stream ends here.
    if (!pending_end_ && sse_.pending_bytes() > event_limit_) {
      pending_end_ = End{End::Kind::kTooLarge,
                         fmt::format("an event of the stream passed {} bytes before it was complete", event_limit_)};
    }
  }
}

namespace {

void notify(const SendOptions& options, std::uint32_t attempt, std::uint32_t max_attempts, milliseconds delay,
            std::string reason) {
  // Both the pointer and the callable behind it may be empty; either way the notice is skipped.
  if (options.retry_notifier && *options.retry_notifier) {
    (*options.retry_notifier)(RetryNotice{std::move(reason), delay, attempt, max_attempts});
  }
}

AgentError provider_failure(ProviderError e) { return AgentError::from_provider(std::move(e)); }

std::unique_ptr<http::Transfer> start_transfer(const ProviderEnv& env, http::Request request) {
  // A start function in the environment replaces the shared client entirely, which lets a caller
  // hold back or reroute requests.
  if (env.start) return env.start(std::move(request));
  return http::shared_http_client().start(std::move(request));
}

// A refused response's body as text; a failed read stands in with its own text.
std::string refused_body(http::Transfer& transfer, const async::CancelToken& cancel) {
  auto body = transfer.read_body(cancel);
  if (!body) return body.error().message;
  return base::utf8_lossy(*body);
}

}  // namespace

// One period more than the twenty that wait_first_event allows, so that wait runs out first and
// can name its own reason. An idle time of 30 s gives 630 s against a budget of 600 s; 1500 ms
// gives 31.5 s, rounded up to 32. An idle time of zero or less, or one so large that the product
// would overflow, gives 0.
std::chrono::seconds stream_stall_limit(milliseconds first_event_idle) {
  constexpr std::int64_t kPeriods = 21;
  if (first_event_idle.count() <= 0) return std::chrono::seconds(0);
  if (first_event_idle.count() > std::numeric_limits<milliseconds::rep>::max() / kPeriods)
    return std::chrono::seconds(0);
  return std::chrono::ceil<std::chrono::seconds>(first_event_idle * kPeriods);
}

// Returns as soon as a 2xx status arrives, with the body unread and the transfer handed to the
// caller. Other outcomes are a cancellation or a provider failure. Each attempt builds its request
// anew, because starting a transfer consumes it.
std::expected<Accepted, AgentError> send_with_retries(const ExchangePlan& plan, const SendOptions& options,
                                                      const ProviderEnv& env, const async::CancelToken& cancel) {
  const std::chrono::seconds stall_limit = stream_stall_limit(
      options.first_event_idle_timeout.value_or(kDefaultFirstEventIdle));
  const async::Clock& sleep_clock = *env.sleep_clock;
  auto pause = [&](std::uint32_t attempt, milliseconds delay, std::string reason) -> bool {
    // The number reported is that of the try to come: after the first failure, listeners and the
    // log see attempt 2.
    notify(options, attempt + 1, kHttpAttempts, delay, reason);
    log_retry_attempt(attempt + 1, kHttpAttempts, delay, reason, plan.display_url);
    // False means the pause was cut short by cancellation, and the callers must then stop instead
    // of trying again.
    return sleep_clock.sleep_for(delay, cancel).has_value();
  };
  bool retried_at_once = false;  // a Retry-After of "now" was taken at its word
  // A whole-answer time the user set shorter than the wait for headers bounds that wait too: an
  // answer whose headers have not come has not begun within it either.
  std::chrono::seconds header_wait = kHeaderTimeout;
  // Only a time set by the user shortens the wait; the bound derived from the token limit does
  // not. A set time of 20 s caps the wait at 20 s if kHeaderTimeout is longer, and fractions round
  // up to a whole second.
  if (plan.bounds.time_set && plan.bounds.time.count() > 0) {
    header_wait = std::min(
        header_wait, std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(plan.bounds.time)));
  }
  for (std::uint32_t attempt = 1; attempt <= kHttpAttempts; ++attempt) {
    if (cancel.is_cancelled()) return std::unexpected(AgentError::cancelled());
    http::Request request = plan.build();
    request.stall_limit(stall_limit);
    auto transfer = start_transfer(env, std::move(request));
    // Each attempt gets the full header wait; time spent on earlier tries or pauses is not
    // deducted.
    const async::Deadline deadline = env.wait_clock->after(header_wait);
    auto head = transfer->head(&deadline, cancel);
    if (!head) {
      if (head.error().kind == http::HttpError::Kind::kCancelled) return std::unexpected(AgentError::cancelled());
      const bool timed_out = head.error().kind == http::HttpError::Kind::kHeadTimeout;
      const std::string text = header_wait_error_text(
          timed_out ? std::nullopt : std::optional<std::string>(head.error().message), header_wait.count());
      if (attempt < kHttpAttempts) {
        // Dropped before the pause so that a failed transfer is not held open during the back-off.
        transfer.reset();
        const milliseconds delay = retry_delay_transient(attempt, sleep_clock.system_now());
        if (!pause(attempt, delay, timed_out ? "header_timeout" : "transport_error")) {
          return std::unexpected(AgentError::cancelled());
        }
        continue;
      }
      log_transport_failure(plan.display_url, plan.body, text);
      return std::unexpected(provider_failure(ProviderError::transport(text)));
    }
    const auto status = static_cast<std::uint16_t>(head->status);
    if (status >= 200 && status <= 299) return Accepted{std::move(transfer), std::move(*head)};
    // Handled apart from the other 5xx because only the body tells whether this is
    // kAuthenticationUnavailable, which fails at once instead of being retried. The pause follows
    // the transient back-off; a Retry-After header goes into the mapped error but does not change
    // the delay.
    if (status == 503) {
      const auto retry_after = parse_retry_after(*head, sleep_clock.system_now());
      const milliseconds delay = retry_delay_transient(attempt, sleep_clock.system_now());
      std::string body = refused_body(*transfer, cancel);
      // A cancelled read makes refused_body return the read's own error text. Checking here keeps
      // that text from being taken for the service's reply.
      if (cancel.is_cancelled()) return std::unexpected(AgentError::cancelled());
      ProviderError mapped = provider_error_from_status(status, retry_after, body);
      if (mapped.kind != ProviderError::Kind::kAuthenticationUnavailable && attempt < kHttpAttempts) {
        transfer.reset();
        if (!pause(attempt, delay, "status:503")) return std::unexpected(AgentError::cancelled());
        continue;
      }
      log_refused_response(plan.display_url, status, plan.body, body);
      return std::unexpected(provider_failure(std::move(mapped)));
    }
    std::optional<milliseconds> asked;
    if (status == 429) {
      // A wait beyond the ceiling is not waited out: the request fails now, with the service's
      // text and the time it asked for.
      asked = parse_retry_after(*head, sleep_clock.system_now());
      // Strictly beyond: a wait equal to the ceiling is still waited out.
      if (asked && *asked > kRetryAfterCeiling) {
        std::string body = refused_body(*transfer, cancel);
        if (cancel.is_cancelled()) return std::unexpected(AgentError::cancelled());
        log_refused_response(plan.display_url, status, plan.body, body);
        return std::unexpected(provider_failure(retry_after_beyond_ceiling(*asked, body)));
      }
    }
    // Takes 429 and the 5xx codes other than 503 while tries remain. Other codes, such as 400 or
    // 401, fall through and fail on their first occurrence.
    if ((status == 429 || (status >= 500 && status <= 599)) && attempt < kHttpAttempts) {
      milliseconds delay = status_retry_delay(status, *head, attempt, sleep_clock.system_now());
      // "Now" (a date already past, or 0) is taken at its word once. Said again, it is stale (a
      // service whose clock or header lags): sending at once each time would only hammer a
      // service that is limiting us, so the rate-limit back-off paces the later tries.
      if (asked && asked->count() == 0) {
        if (retried_at_once) delay = retry_delay_rate_limit(attempt, sleep_clock.system_now());
        retried_at_once = true;
      }
      transfer.reset();
      if (!pause(attempt, delay, fmt::format("status:{}", status))) return std::unexpected(AgentError::cancelled());
      continue;
    }
    // Reached by codes that are not retried, and by 429 or 5xx on the last attempt.
    const auto retry_after = parse_retry_after(*head, sleep_clock.system_now());
    std::string body = refused_body(*transfer, cancel);
    if (cancel.is_cancelled()) return std::unexpected(AgentError::cancelled());
    log_refused_response(plan.display_url, status, plan.body, body);
    return std::unexpected(provider_failure(provider_error_from_status(status, retry_after, std::move(body))));
  }
  // Each pass returns or, with tries left, continues, so the last pass always returns. This is
  // reached only if kHttpAttempts were 0.
  return std::unexpected(provider_failure(ProviderError::transport("request retry loop exited without a result")));
}

// Reads in slices of about half a second so that the limits are checked while nothing arrives.
// Idle time runs from the last bytes received, the overall budget from the start of the wait. With
// an idle limit of 30 s, a silent stream ends after about 30 s, while one that sends only comment
// lines every 10 s ends at about 600 s. A limit may be noticed up to one slice late.
FirstEvent wait_first_event(EventSource& source, milliseconds idle_timeout, const async::CancelToken& cancel,
                            const async::Deadline* answer_deadline) {
  const async::Clock& clock = source.clock();
  const auto start = clock.now();
  // Twenty idle periods, saturating rather than overflowing.
  const milliseconds budget = idle_timeout.count() > milliseconds::max().count() / 20 ? milliseconds::max()
                                                                                      : idle_timeout * 20;
  // Makes the first pass check the limits before reading, so an idle limit of zero ends the wait
  // at once with kIdle.
  auto next_tick = start;
  for (;;) {
    const auto now = clock.now();
    if (now >= next_tick) {
      const auto idle = std::max(milliseconds(0),
                                 std::chrono::duration_cast<milliseconds>(now - source.last_activity()));
      const auto elapsed = std::chrono::duration_cast<milliseconds>(now - start);
      // The order decides which reason is given when several limits have passed: idle first, then
      // the overall budget, then the answer's time.
      if (idle >= idle_timeout) return FirstEvent{FirstEvent::Kind::kIdle, {}, {}, elapsed, idle};
      if (elapsed >= budget) return FirstEvent{FirstEvent::Kind::kOverall, {}, {}, elapsed, idle};
      if (answer_deadline != nullptr && answer_deadline->expired()) {
        return FirstEvent{FirstEvent::Kind::kAnswerTime, {}, {}, elapsed, idle};
      }
      next_tick = now + milliseconds(500);
    }
    const async::Deadline deadline(clock, next_tick);
    auto got = source.next(&deadline, &cancel);
    if (got) return FirstEvent{FirstEvent::Kind::kEvent, std::move(*got), {}, {}, {}};
    switch (got.error().kind) {
      // Just the end of a slice: the source is still usable, and the next pass checks the limits.
      case EventSource::End::Kind::kTimedOut: continue;
      case EventSource::End::Kind::kCancelled: return FirstEvent{FirstEvent::Kind::kCancelled, {}, {}, {}, {}};
      case EventSource::End::Kind::kEnd: return FirstEvent{FirstEvent::Kind::kEof, {}, {}, {}, {}};
      case EventSource::End::Kind::kError:
      // An oversized first event is reported as a transport failure, so start_stream retries it
      // like a broken connection.
      case EventSource::End::Kind::kTooLarge:
        return FirstEvent{FirstEvent::Kind::kTransport, {}, got.error().message, {}, {}};
    }
  }
}

// On success the first event is handed over beside the source, having already been taken out of
// it, so the caller must process it before reading on. wait_start goes along so that the answer's
// time can be counted from the same moment.
std::expected<Started, AgentError> start_stream(const ExchangePlan& plan, const SendOptions& options,
                                                const ProviderEnv& env, const async::CancelToken& cancel,
                                                const SendFn& send) {
  const milliseconds idle = options.first_event_idle_timeout.value_or(kDefaultFirstEventIdle);
  const auto idle_secs = std::chrono::duration_cast<std::chrono::seconds>(idle).count();
  // Repeats the budget calculation of wait_first_event for use in messages; the two must change
  // together or the text will name the wrong limit.
  const auto overall_secs = idle.count() > milliseconds::max().count() / 20
                                ? std::chrono::duration_cast<std::chrono::seconds>(milliseconds::max()).count()
                                : std::chrono::duration_cast<std::chrono::seconds>(idle * 20).count();
  for (std::uint32_t counter = 1;; ++counter) {
    auto accepted = send();
    // A failed send is final here. Its error is passed on without using up the remaining stream
    // starts.
    if (!accepted) return std::unexpected(std::move(accepted.error()));
    std::optional<std::string> log_id = response_log_id(accepted->head);
    auto source = std::make_unique<EventSource>(std::move(accepted->transfer), *env.wait_clock);
    // One event may hold the whole answer, and a little framing, but never more.
    if (plan.bounds.bytes > 0) source->limit_event_bytes(plan.bounds.bytes + kEventFraming);
    const auto wait_start = env.wait_clock->now();
    // The answer's deadline counts from here, as its decoder's does: a first event that has not
    // come by then ends the answer as one that never ended.
    const async::Deadline answer_deadline(*env.wait_clock, wait_start + plan.bounds.time);
    FirstEvent first = wait_first_event(*source, idle, cancel,
                                        plan.bounds.time.count() > 0 ? &answer_deadline : nullptr);
    if (first.kind == FirstEvent::Kind::kEvent) {
      return Started{std::move(source), std::move(first.event), std::move(log_id), wait_start};
    }
    if (first.kind == FirstEvent::Kind::kCancelled) return std::unexpected(AgentError::cancelled());
    source.reset();  // closes the connection before any back-off
    // Covers this try alone, since wait_start is taken anew after each accepted response.
    const std::int64_t elapsed = elapsed_ms_since(*env.wait_clock, wait_start);
    std::string reason;
    switch (first.kind) {
      case FirstEvent::Kind::kTransport: reason = "stream_transport_pre_first_event: " + first.error; break;
      case FirstEvent::Kind::kEof: reason = "stream_eof_before_first_event"; break;
      case FirstEvent::Kind::kIdle:
        reason = fmt::format("first_event_idle_timeout_{}s_idle_ms_{}", idle_secs, first.idle.count());
        break;
      case FirstEvent::Kind::kAnswerTime:
        reason = fmt::format("answer_deadline_before_first_event_{}ms", plan.bounds.time.count());
        break;
      default: reason = fmt::format("first_event_overall_timeout_{}s", overall_secs); break;
    }
    // The source has been released by now, so the next round sends a whole new request rather than
    // resuming the old stream.
    if (counter < kStreamStartAttempts) {
      const milliseconds delay = retry_delay_transient(counter, env.sleep_clock->system_now());
      TEVRA_WARN(plan.log_target, "no SSE event before timeout/transport-fail; retrying",
                 log::field("attempt", counter + 1), log::field("max_attempts", kStreamStartAttempts),
                 log::field("delay_ms", delay.count()), log::field("elapsed_ms", elapsed), log::str("reason", reason),
                 log::str("url", plan.display_url));
      notify(options, counter + 1, kStreamStartAttempts, delay, reason);
      if (!env.sleep_clock->sleep_for(delay, cancel)) return std::unexpected(AgentError::cancelled());
      continue;
    }
    TEVRA_WARN(plan.log_target, "stream-start retries exhausted", log::field("attempt", counter),
               log::field("max_attempts", kStreamStartAttempts), log::field("elapsed_ms", elapsed),
               log::str("reason", reason), log::str("url", plan.display_url));
    // The error describes how the last try ended. Reasons of earlier tries appear only in the log
    // and in the retry notices.
    switch (first.kind) {
      case FirstEvent::Kind::kEof:
        return std::unexpected(provider_failure(ProviderError::of(ProviderError::Kind::kStreamEnded)));
      case FirstEvent::Kind::kAnswerTime:
        // Each try had the answer's whole time: the failure names that bound, as a cut answer's.
        return std::unexpected(provider_failure(AnswerMeter(plan.bounds, *env.wait_clock, wait_start).time_error()));
      case FirstEvent::Kind::kIdle:
        return std::unexpected(provider_failure(ProviderError::transport(fmt::format(
            "no SSE event within {}s idle (url={}, elapsed_ms={}, idle_ms={}, attempts={}): upstream stopped sending "
            "bytes before first data event",
            idle_secs, plan.display_url, elapsed, first.idle.count(), counter))));
      case FirstEvent::Kind::kOverall:
        return std::unexpected(provider_failure(ProviderError::transport(fmt::format(
            "no SSE event within {}s overall (url={}, elapsed_ms={}, attempts={}): slow TTFT exceeded total "
            "budget",
            overall_secs, plan.display_url, elapsed, counter))));
      // Of the kinds that get this far, just kTransport is left, and it is the one that carries
      // text in first.error.
      default:
        return std::unexpected(provider_failure(ProviderError::transport(
            fmt::format("stream broke before first event: {} (url={}, elapsed_ms={}, attempts={})", first.error,
                        plan.display_url, elapsed, counter))));
    }
  }
}

}  // namespace tevra::provider
