// What the two web tools share: the standard reason phrase of an HTTP status, the URL check in
// front of web_fetch, and their fixed limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tevra::tools {

inline constexpr std::chrono::seconds kWebRequestDeadline{30};
inline constexpr std::uint64_t kWebMinChars = 1000;
inline constexpr std::uint64_t kWebMaxChars = 200000;
inline constexpr std::uint64_t kWebDefaultChars = 30000;

// "404 Not Found"; a code without a standard phrase gives "599 <unknown status code>".
std::string http_status_text(int status);

struct ParsedUrl {
  std::string scheme;  // lower-cased
  std::string host;    // empty for schemes without an authority
};
// Reads an absolute URL: a scheme, and for http and https a non-empty host and a numeric port.
// The error is a short description ("relative URL without a base", "empty host", ...).
std::expected<ParsedUrl, std::string> parse_absolute_url(std::string_view url);

}  // namespace tevra::tools
