// Recognising the product's model router by URL and model id. The factory, the OpenAI-compatible
// client (which credential to send), discovery and the model subcommands all ask these.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tevra::provider {

// The router's fixed host name, taken from its chat-completions URL.
std::string_view router_product_host();

// "pavix-router/auto" unless `model` already is that; then none.
std::optional<std::string> router_auto_model(std::string_view model);
// `model` without a leading "pavix-router/".
std::string_view strip_router_prefix(std::string_view model);

// Loose test, any scheme: the product host, or a host with a dot-separated label "pavix-router".
bool is_router_base_url(std::string_view url);
// Strict test: https without user information, on the product host at port 443, or on the host
// and port of PAVIX_ROUTER_BASE_URL when that is set.
bool matches_router_base_url(std::string_view url);

}  // namespace tevra::provider
