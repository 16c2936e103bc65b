// The client for services that speak the Anthropic Messages protocol (the Anthropic API and
// compatible gateways): the request body with its cache markers and thinking options, and the
// decoder of the streamed answer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/config/config.h"
#include "core/provider/exchange.h"
#include "core/provider/model_provider.h"

namespace tevra::provider {

class AnthropicClient final : public ModelProvider {
 public:
  std::string api_key;
  std::string model;
  std::string base_url;
  std::uint32_t max_tokens = config::kDefaultMaxTokens;
  config::AuthMode auth_mode = config::AuthMode::ApiKey;
  std::optional<config::ReasoningEffort> reasoning_effort;
  ProviderEnv env;

  std::expected<std::unique_ptr<ResponseStream>, AgentError> send_streaming(
      ProviderRequest request, SendOptions options, const async::CancelToken& cancel) const override;
  std::string_view thinking_label(EffortOverride effort) const override;

  // base_url followed by "/v1/messages".
  std::string url() const { return base_url + "/v1/messages"; }
  // The compact JSON body of one exchange.
  std::string request_body(const ProviderRequest& request) const;
  // The HTTP request of one attempt.
  http::Request build_request(const std::string& body) const;

  // The service tests made on the base URL.
  bool is_anthropic_api() const;
  bool is_openrouter() const;
  bool is_deepseek() const;
  bool is_bigmodel() const;
  bool is_vem_endpoint() const;
  bool native_cache() const { return is_anthropic_api() || is_openrouter(); }

  // The JSON line that TEVRA_DUMP_SYSTEM_SEGMENTS appends for a request (keys in byte order).
  std::string system_dump_line(const ProviderRequest& request, std::uint64_t serial, std::string_view ts,
                               const std::optional<std::string>& session_id) const;
};

// Appends the request's system-segment record when TEVRA_DUMP_SYSTEM_SEGMENTS is set; failures
// go to standard error and never stop the request.
void maybe_dump_system_segments(const AnthropicClient& client, const ProviderRequest& request);

// The decoder of an Anthropic event stream. `first` is decoded before the rest of `source`; the
// answer is cut at `bounds`, its time counted from `started`.
std::unique_ptr<ResponseStream> make_anthropic_stream(
    std::unique_ptr<EventSource> source, std::optional<http::SseEvent> first, std::optional<std::string> header_log_id,
    std::string model, std::string url, async::Clock::TimePoint started,
    const AnswerBounds& bounds = answer_bounds(config::kDefaultMaxTokens, std::nullopt));

}  // namespace tevra::provider
