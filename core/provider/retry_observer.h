// Turns the model clients' retry notices into the user-facing warning. The turn driver hands
// the clients a notifier made here, wired to its agent-event channel.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/provider/model_provider.h"

namespace tevra::provider {

// Offers the warning (kind, message) without waiting; returns the reason it could not be
// queued (a full or closed channel), or none when it was.
using WarningOffer = std::function<std::optional<std::string>(std::string kind, std::string message)>;

// A notifier that words each notice with retry_notice_text and offers it; a refused offer is
// logged as "forward provider retry warning" and the notice dropped.
RetryNotifier provider_retry_observer(WarningOffer offer);

}  // namespace tevra::provider
