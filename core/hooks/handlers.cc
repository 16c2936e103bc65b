/*
 * Turns a configured limit into a duration and a hook's text into an outcome, and joins a caller's
 * cancellation with a time limit in one token. For that token a timer thread waits on the deadline
 * and cancels the child token if it passes.
 */
#include "core/hooks/handlers.h"

#include "core/async/wait.h"
#include "core/base/utf8.h"

namespace tevra::hooks::detail {

Limit effective_limit(std::optional<std::uint64_t> limit_ms, std::chrono::milliseconds fallback) {
  // Only a missing limit takes the fallback; 0 stays a limit of 0 ms.
  if (!limit_ms) return fallback;
  // Beyond a century the deadline is as good as none, and the arithmetic stays in range.
  constexpr std::uint64_t kNever = 100ULL * 365 * 24 * 3600 * 1000;
  if (*limit_ms >= kNever) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(*limit_ms));
}

std::optional<HookOutcome> outcome_from_answer(std::string_view text, std::string& error) {
  if (base::trim_ws(text).empty()) return HookOutcome{outcome::Allow{}};
  auto output = hook_output_from_text(text);
  if (!output) {
    error = output.error().to_string();
    return std::nullopt;
  }
  return hook_output_outcome(std::move(*output));
}

DeadlineToken::DeadlineToken(const async::CancelToken& parent, Limit limit) : token_(parent.child()) {
  if (!limit) return;
  const async::Deadline deadline = async::real_clock().after(*limit);
  timer_ = async::JoinThread("hook-deadline", async::CancelToken(), [this, deadline](const async::CancelToken& stop) {
    auto woke = async::select({}, deadline, stop);
    if (!woke && woke.error() == async::AsyncError::kTimedOut) {
      // Set before the cancel, so whoever sees the limit fire the token also finds expired() true.
      expired_.store(true);
      token_.cancel();
    }
  });
}

DeadlineToken::~DeadlineToken() { timer_.join(); }

}  // namespace tevra::hooks::detail
