// What the two web tools share: the standard reason phrase of an HTTP status, the URL check in
// front of web_fetch, and their fixed limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/http/url.h"

namespace tevra::tools {

inline constexpr std::chrono::seconds kWebRequestDeadline{30};
inline constexpr std::uint64_t kWebMinChars = 1000;
inline constexpr std::uint64_t kWebMaxChars = 200000;
inline constexpr std::uint64_t kWebDefaultChars = 30000;

// "404 Not Found"; a code without a standard phrase gives "599 <unknown status code>".
std::string http_status_text(int status);

// The URL reading of the web tools (core/http/url.h).
using http::parse_absolute_url;
using http::ParsedUrl;

}  // namespace tevra::tools
