// describe_image: for a model that cannot take images, sends one image (a numbered prompt image
// of the session, or a PNG/JPEG file of the workspace) to the vision fall-back model and returns
// its description as text.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/provider/model_provider.h"
#include "core/tools/image_registry.h"
#include "core/tools/tool.h"

namespace tevra::tools {

struct DescribeImageOptions {
  std::shared_ptr<const provider::ModelProvider> model;  // none: every call fails
  std::string label;
  // How long the vision model's stream may stay silent.
  std::chrono::milliseconds idle_limit{45'000};
};

ToolHandle make_describe_image_tool(DescribeImageOptions options);

// The system text sent with the image; a blank question asks for a general description.
std::string vision_prompt(std::optional<std::string_view> question);

// The registry entry `reference` names (number, display name ignoring ASCII case, or a SHA-256
// prefix of at least six characters), or the tool's refusal text. Takes the registry's lock.
std::expected<ImageEntry, std::string> resolve_image_ref(ImageRegistry& registry, std::string_view reference);

}  // namespace tevra::tools
