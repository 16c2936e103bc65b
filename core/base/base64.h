// Base64 (standard alphabet) and Base64url, for images in requests, clipboard escape sequences,
// PKCE and token parts. Decoding is strict: one canonical text per byte string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tevra::base {

enum class Base64Padding {
  kRequired,   // length a multiple of 4, with "=" as needed
  kForbidden,  // no "=" at all
  kOptional,   // either, but padding that is present must be complete
};

struct Base64Error {
  enum class Kind { kInvalidByte, kInvalidLength, kInvalidPadding, kNonZeroTrailingBits };
  Kind kind = Kind::kInvalidByte;
  std::size_t offset = 0;  // where the fault is, for kInvalidByte and kNonZeroTrailingBits
  std::uint8_t byte = 0;   // the offending byte, for kInvalidByte
  // e.g. "invalid byte 0x21 at offset 3", "invalid length", "invalid padding",
  // "non-zero trailing bits at offset 5".
  std::string to_string() const;
  friend bool operator==(const Base64Error&, const Base64Error&) = default;
};

std::string base64_encode(std::string_view data, bool pad = true);
std::string base64_encode(std::span<const std::uint8_t> data, bool pad = true);
std::string base64url_encode(std::string_view data, bool pad = false);

// The bytes, held in a std::string.
std::expected<std::string, Base64Error> base64_decode(std::string_view text,
                                                      Base64Padding padding = Base64Padding::kRequired);
std::expected<std::string, Base64Error> base64url_decode(std::string_view text,
                                                         Base64Padding padding = Base64Padding::kOptional);

}  // namespace tevra::base
