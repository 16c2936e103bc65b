// The client for OpenAI-style chat-completion services (the model router, the VEM service, any
// compatible endpoint): the request with its three ways of sending the credential, the router's
// credential recovery, and the decoder of the streamed chunks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/config/config.h"
#include "core/provider/exchange.h"
#include "core/provider/model_provider.h"
#include "core/provider/router.h"

namespace tevra::provider {

enum class ReasoningStyle : std::uint8_t { kNone = 0, kEffort = 1, kThinkingBudget = 2 };

// Asks the host application for a fresh router credential after `rejected_key` was refused;
// true when it reports success.
using RouterRefresh = std::shared_ptr<const std::function<bool(const std::string& rejected_key)>>;
// Reads the product sign-in token from the credentials file at this moment.
using SigninTokenReader = std::function<std::optional<std::string>()>;

class OpenAiCompatClient final : public ModelProvider {
 public:
  std::string api_key;
  std::string model;
  std::string base_url;  // the full endpoint URL
  std::uint32_t max_tokens = config::kDefaultMaxTokens;
  config::AuthMode auth_mode = config::AuthMode::ApiKey;
  ReasoningStyle reasoning_style = ReasoningStyle::kNone;
  std::optional<config::ReasoningEffort> reasoning_effort;
  RouterRefresh router_refresh;    // stays unset until the host channel exists
  SigninTokenReader signin_token;  // none: no stored sign-in
  ProviderEnv env;

  std::expected<std::unique_ptr<ResponseStream>, AgentError> send_streaming(
      ProviderRequest request, SendOptions options, const async::CancelToken& cancel) const override;
  std::string_view thinking_label(EffortOverride effort) const override;

  bool is_router_request() const;
  // The credential for this request: the sign-in token for router models when there is one.
  std::string request_api_key() const;
  // The model id as sent, after the built-in deployment rewrites.
  std::string wire_model() const;
  std::string request_body(const ProviderRequest& request) const;
  http::Request build_openai_post(const std::string& body, const std::string& credential) const;
  // The endpoint URL for logs and texts, with an "ak" value masked.
  std::string display_url() const;
};

std::unique_ptr<ResponseStream> make_openai_stream(
    std::unique_ptr<EventSource> source, std::optional<http::SseEvent> first, std::optional<std::string> header_log_id,
    std::string url, async::Clock::TimePoint started,
    const AnswerBounds& bounds = answer_bounds(config::kDefaultMaxTokens, std::nullopt));

}  // namespace tevra::provider
