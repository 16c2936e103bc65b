// The services the wire clients recognise by their URL, to pick caching, thinking options and
// model-id rewrites. Only the Anthropic root and the model router are ever contacted on their
// own; the others matter only when the user configured them.
#pragma once

#include <array>
#include <string_view>

namespace tevra::provider {

// The Anthropic Messages root used for an Anthropic profile without a base URL.
inline constexpr std::string_view kAnthropicApiBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kOpenRouterHost = "openrouter.ai";
inline constexpr std::string_view kDeepSeekHost = "api.deepseek.com";
inline constexpr std::string_view kBigModelHost = "open.bigmodel.cn";
// The VEM service's two Anthropic-compatible roots: its coding endpoint and its general one.
inline constexpr std::array<std::string_view, 2> kVemBaseUrls = {"https://vem.pavix.ai/api/coding",
                                                                 "https://vem.pavix.ai/api/compatible"};
// Deployments reached through internal hosts, where some model ids are rewritten.
inline constexpr std::string_view kInternalGatewayHost = "gateway.internal.pavix.ai";
inline constexpr std::string_view kVemInternalHost = "vem.internal.pavix.ai";
struct DeploymentRow {
  std::string_view model;
  std::string_view endpoint_id;
};
inline constexpr std::array<DeploymentRow, 2> kVemDeployments = {DeploymentRow{"vem-coder", "ep-vem-coder-0001"},
                                                                 DeploymentRow{"vem-chat", "ep-vem-chat-0001"}};

}  // namespace tevra::provider
