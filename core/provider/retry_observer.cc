/*
 * Wraps a warning offer in a shared callback that words each retry notice and hands it over.
 */
#include "core/provider/retry_observer.h"

#include "core/log/log.h"
#include "core/log/targets.h"

namespace tevra::provider {

RetryNotifier provider_retry_observer(WarningOffer offer) {
  return std::make_shared<const std::function<void(RetryNotice)>>([offer = std::move(offer)](RetryNotice notice) {
    auto [kind, message] = retry_notice_text(notice.reason, notice.delay, notice.attempt, notice.max_attempts);
    // A returned reason means the warning was not queued; it is logged, not offered again.
    if (auto refused = offer(std::move(kind), std::move(message))) {
      TEVRA_WARN(log::targets::kProvider, "forward provider retry warning", log::field("error", *refused));
    }
  });
}

}  // namespace tevra::provider
