// Prompt images for a model that cannot take images while the image-description fallback is
// configured: each image is stored in the session folder's "attachments", numbered in the
// session's image registry, and marked in the prompt text as "[ image #N ]" so that the model
// can ask for a description of it. Prompt intake calls store_prompt_images.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/vocabulary.h"
#include "core/prompt/attachments.h"
#include "core/tools/image_registry.h"

namespace tevra::agent::workspace {

namespace fs = std::filesystem;

using tools::ImageEntry;
using tools::ImageRegistry;

// "png", "jpg", "gif", "webp", else "bin".
std::string_view image_extension(std::string_view media_type);
// Exactly 64 lowercase hex digits: the digest becomes a file name.
bool is_sha256_hex(std::string_view text);
// "[ image #N ]".
std::string image_marker(std::uint64_t number);
// Positions and numbers of the markers in `text`; a number too large to read is 0.
struct MarkerMatch {
  std::size_t pos = 0;
  std::size_t len = 0;
  std::uint64_t number = 0;
  bool valid_number = false;
};
std::vector<MarkerMatch> find_image_markers(std::string_view text);

// Stores the images beside the session log at `session_log` and returns the marked prompt text.
// An image that cannot be stored is reported as an Error event and gets no number.
std::string store_prompt_images(std::string_view prompt_text, std::span<const prompt::PreparedImage> images,
                                const fs::path& session_log, ImageRegistry& registry,
                                const protocol::EventSender& events);

}  // namespace tevra::agent::workspace
