#include "cli/session/vision_fallback.h"

#include "core/log/log.h"
#include "core/provider/openai_compat.h"
#include "core/agent_tools/web_common.h"
#include "core/log/targets.h"

#ifndef PAVIX_BUILTIN_VEM_API_KEY
#define PAVIX_BUILTIN_VEM_API_KEY ""
#endif
#ifndef PAVIX_BUILTIN_VISION_ENDPOINT
#define PAVIX_BUILTIN_VISION_ENDPOINT ""
#endif
#ifndef PAVIX_BUILTIN_VISION_MODEL
#define PAVIX_BUILTIN_VISION_MODEL ""
#endif

namespace tevra::cli {
namespace {

std::string setting(const EnvLookup& env, const char* name, std::string_view built_in) {
  if (auto v = env(name); v && !v->empty()) return *v;
  return std::string(built_in);
}

}  // namespace

std::optional<VisionFallback> build_vision_fallback(const EnvLookup& env) {
  const std::string endpoint = setting(env, "TEVRA_VISION_ENDPOINT", PAVIX_BUILTIN_VISION_ENDPOINT);
  const std::string model = setting(env, "TEVRA_VISION_MODEL", PAVIX_BUILTIN_VISION_MODEL);
  std::string key = PAVIX_BUILTIN_VEM_API_KEY;
  if (key.empty()) {
    if (auto v = env("VEM_API_KEY"); v && !v->empty()) key = *v;
  }
  if (endpoint.empty() || model.empty() || key.empty()) return std::nullopt;
  auto url = tools::parse_absolute_url(endpoint);
  if (!url || url->host.empty() || (url->scheme != "http" && url->scheme != "https")) {
    TEVRA_WARN(log::targets::kCliBootstrap, "vision fallback endpoint is not an http(s) URL; no vision fallback");
    return std::nullopt;
  }
  auto client = std::make_shared<provider::OpenAiCompatClient>();
  client->api_key = std::move(key);
  client->model = model;
  client->base_url = endpoint;
  client->max_tokens = kVisionFallbackMaxTokens;
  VisionFallback out;
  out.provider = std::move(client);
  out.model = model;
  out.label = "builtin-vision:" + model + "@" + url->host;
  return out;
}

}  // namespace tevra::cli
