// Prompt attachments: image references parsed out of a typed prompt, loaded from a file, a URL or
// memory, checked, shrunk to at most 2000 pixels a side and digested. The front ends call these
// (off the interactive thread); the prepared images become image blocks of the user message.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/async/cancel_token.h"

namespace tevra::http {
class Client;
}

namespace tevra::prompt {

struct AttachmentPath {
  std::string path;
  bool operator==(const AttachmentPath&) const = default;
};
struct AttachmentUrl {
  std::string url;
  bool operator==(const AttachmentUrl&) const = default;
};
struct AttachmentBytes {
  std::string display_name;
  std::string bytes;
  bool operator==(const AttachmentBytes&) const = default;
};
using AttachmentSource = std::variant<AttachmentPath, AttachmentUrl, AttachmentBytes>;

struct ParsedPrompt {
  std::string text;
  std::vector<AttachmentSource> attachments;
  std::vector<std::string> errors;
};

struct PreparedImage {
  std::string sha256;
  std::string media_type;
  std::string display_name;
  std::string data;
  std::uint64_t bytes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ImageFetchError {
  enum class Kind : std::uint8_t { kNotFound, kUnsupportedMime, kDecodeFailed, kFetchFailed, kTooLarge, kTimeout, kIo };
  Kind kind = Kind::kIo;
  std::string detail;      // path, media type or message
  std::uint64_t size = 0;  // kTooLarge
  // "not found: {}", "unsupported mime: {}", "decode failed: {}", "fetch failed: {}",
  // "too large: {} bytes", "timeout", "io: {}".
  std::string to_string() const;
};

inline constexpr std::uint32_t kMaxImageSide = 2000;
inline constexpr std::size_t kKeepUnchangedBytes = 4194304;
inline constexpr std::size_t kMaxUrlBytes = 10485760;
inline constexpr std::chrono::seconds kUrlFetchLimit{10};
// A path attachment is read up to this size; past it the file is refused unread.
inline constexpr std::uint64_t kMaxAttachmentFileBytes = 64ull << 20;
// Larger images are refused from their header, before any pixel is decoded.
inline constexpr std::uint64_t kMaxImagePixels = 150'000'000;

ParsedPrompt parse_prompt_attachments(std::string_view prompt);

std::string attachment_display_name(std::string_view path);
std::string attachment_name_from_url(std::string_view url);

// The media type from the bytes' signature; "application/octet-stream" when unknown.
std::string detect_media_type(std::string_view bytes);

std::expected<PreparedImage, ImageFetchError> prepare_image_attachment(std::string_view bytes,
                                                                       std::string_view display_name);
std::expected<std::string, ImageFetchError> fetch_attachment_url(const http::Client& client, std::string_view url,
                                                                 const async::CancelToken& cancel);
// Blocking; front ends run it on a background task.
std::expected<PreparedImage, ImageFetchError> load_prompt_attachments(const AttachmentSource& source,
                                                                      const http::Client& client,
                                                                      const async::CancelToken& cancel);

// ---- image codec (our own resampler over stb and libwebp) ---------------------------------------

struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // RGB, row-major
};

// Width and height from the header alone, or a decoder message.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> image_dimensions(std::string_view bytes,
                                                                                     std::string_view media_type);
std::expected<RgbImage, std::string> decode_image_rgb(std::string_view bytes, std::string_view media_type);
// Lanczos (radius 3) resampling to the given size.
RgbImage resize_lanczos3(const RgbImage& src, std::uint32_t width, std::uint32_t height);
std::string encode_jpeg(const RgbImage& image, int quality);
// Test fixtures: a PNG of the image.
std::string encode_png(const RgbImage& image);

}  // namespace tevra::prompt
