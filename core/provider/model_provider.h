// The one interface every model service is reached through. The turn driver hands a
// provider-neutral request to a ModelProvider and polls the answer one event at a time; the
// Anthropic and OpenAI-compatible clients implement it over the shared HTTP client.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async/cancel_token.h"
#include "core/async/clock.h"
#include "core/http/http_client.h"
#include "core/provider/agent_types.h"
#include "core/provider/message.h"
#include "core/provider/provider_error.h"

namespace tevra::provider {

enum class CacheScope : std::uint8_t { kGlobal = 0, kSession = 1 };

struct SystemSegment {
  std::string label;
  std::string content;
  CacheScope cache_scope = CacheScope::kGlobal;
};

struct ToolSpec {
  std::string name;
  std::string description;
  nlohmann::json input_schema = nlohmann::json::object();
  std::optional<bool> read_only_hint;
};

struct ProviderRequest {
  std::string model;
  std::vector<SystemSegment> system_segments;
  std::vector<Message> messages;
  std::vector<ToolSpec> tools;
  std::optional<std::string> system_text;
  std::uint32_t max_tokens = 0;  // 0: the profile's own limit
  EffortOverride reasoning_effort = EffortOverride::kInherit;
};

struct RetryNotice {
  std::string reason;
  std::chrono::milliseconds delay{0};
  std::uint32_t attempt = 0;       // the attempt that follows the wait
  std::uint32_t max_attempts = 0;  // 4 for HTTP retries, 3 for stream-start retries
};

// Called on the sending thread before each retry wait; must not block.
using RetryNotifier = std::shared_ptr<const std::function<void(RetryNotice)>>;

struct SendOptions {
  RetryNotifier retry_notifier;
  std::optional<std::chrono::milliseconds> first_event_idle_timeout;  // 60 s when absent
};

struct ProviderStopReason {
  enum class Kind : std::uint8_t { kEndTurn, kToolUse, kMaxTokens, kOther };
  Kind kind = Kind::kEndTurn;
  std::string other;
  bool operator==(const ProviderStopReason&) const = default;
};

namespace stream_event {
struct RequestLogId {
  std::string id;
  bool operator==(const RequestLogId&) const = default;
};
struct TextDelta {
  std::string text;
  bool operator==(const TextDelta&) const = default;
};
struct ThinkingDelta {
  std::string text;
  bool operator==(const ThinkingDelta&) const = default;
};
struct BlockComplete {
  ContentBlock block;
  bool operator==(const BlockComplete&) const = default;
};
struct ToolUseStart {
  std::string id;
  std::string name;
  bool operator==(const ToolUseStart&) const = default;
};
struct ToolInputDelta {
  std::string id;
  std::string partial_json;
  bool operator==(const ToolInputDelta&) const = default;
};
struct ToolUseEnd {
  std::string id;
  bool operator==(const ToolUseEnd&) const = default;
};
struct Usage {
  TokenUsage usage;
  bool operator==(const Usage&) const = default;
};
struct Stop {
  ProviderStopReason reason;
  bool operator==(const Stop&) const = default;
};
}  // namespace stream_event

using StreamEvent = std::variant<stream_event::RequestLogId, stream_event::TextDelta, stream_event::ThinkingDelta,
                                 stream_event::BlockComplete, stream_event::ToolUseStart, stream_event::ToolInputDelta,
                                 stream_event::ToolUseEnd, stream_event::Usage, stream_event::Stop>;

using StreamItem = std::expected<StreamEvent, AgentError>;

// The answer, polled one item at a time. Dropping it closes the connection.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // The next item, or none once the stream has ended. Waits for the network; a cancel ends the
  // wait with the cancelled error.
  virtual std::optional<StreamItem> next(const async::CancelToken& cancel) = 0;
};

// What a client needs from its surroundings; tests hand in manual clocks and a scripted network.
struct ProviderEnv {
  const async::Clock* sleep_clock = &async::real_clock();               // back-off sleeps
  const async::Clock* wait_clock = &async::real_clock();                // header and first-event waits
  std::function<std::unique_ptr<http::Transfer>(http::Request)> start;  // the shared client when empty
  // The time one answer may take, as the user set it (`[turn] answer_seconds`,
  // TEVRA_ANSWER_SECONDS); none: the time the request's output limit gives.
  std::optional<std::chrono::seconds> answer_time;
};

class ModelProvider {
 public:
  virtual ~ModelProvider() = default;

  // send_streaming with the default options.
  std::expected<std::unique_ptr<ResponseStream>, AgentError> send(ProviderRequest request,
                                                                  const async::CancelToken& cancel) const {
    return send_streaming(std::move(request), SendOptions{}, cancel);
  }
  // The whole exchange up to the first event of the answer: body, sending with retries, the
  // first-event wait and the stream-start retries.
  virtual std::expected<std::unique_ptr<ResponseStream>, AgentError> send_streaming(
      ProviderRequest request, SendOptions options, const async::CancelToken& cancel) const = 0;
  // The name of the thinking mode this provider would ask for.
  virtual std::string_view thinking_label(EffortOverride effort) const = 0;
};

}  // namespace tevra::provider
