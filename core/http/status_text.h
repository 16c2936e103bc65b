// The standard reason phrases of HTTP status codes, for the messages that quote a response's
// status (hooks, the web tools, downloads of skills and plugins).
#pragma once

#include <string>
#include <string_view>

namespace tevra::http {

// "Not Found" for 404; the empty text for a code without a standard phrase.
std::string_view reason_phrase(int status);
// "404 Not Found"; a code without a standard phrase gives "599 <unknown status code>".
std::string status_text(int status);

}  // namespace tevra::http
