// The image-description fall-back: a vision model behind an OpenAI-compatible chat-completions
// endpoint that describe_image sends images to when the active model takes none. We ship no
// service and no key: endpoint, model and key come from the build (CMake cache entries
// TEVRA_VISION_ENDPOINT, TEVRA_VISION_MODEL, TEVRA_VEM_API_KEY), the first two overridden by the
// environment variables of the same names, the key else from VEM_API_KEY.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cli/session/startup_switches.h"
#include "core/provider/model_provider.h"

namespace tevra::cli {

inline constexpr std::uint32_t kVisionFallbackMaxTokens = 16384;

struct VisionFallback {
  std::shared_ptr<const provider::ModelProvider> provider;
  std::string model;
  // "builtin-vision:" + model + "@" + the endpoint's host.
  std::string label;
};

// None unless endpoint, model and key are all present (and the endpoint is an http(s) URL).
std::optional<VisionFallback> build_vision_fallback(const EnvLookup& env);

}  // namespace tevra::cli
