/*
 * Turns an HTTP status number into display text, and splits an absolute URL into a lowercased
 * scheme and host. The two functions are independent and keep no state, so they can be called in
 * any order. The parser narrows views over the caller's text step by step: trim, scheme,
 * authority, user info, then host and port. Malformed input comes back as an error text in the
 * `std::expected`. The port is checked but not returned, and the path, query and fragment are not
 * examined.
 */
#include "core/tools/agent_tools/web_common.h"

#include "core/base/strings.h"

namespace tevra::tools {

// A code without a row still gives a full text: 299 becomes "299 <unknown status code>".
std::string http_status_text(int status) {
  std::string_view phrase;
  switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 103: phrase = "Early Hints"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: phrase = "<unknown status code>"; break;
  }
  return std::to_string(status) + " " + std::string(phrase);
}

// Success does not imply a web address: a scheme other than http or https is returned with an
// empty host and nothing after its colon checked, so callers must look at `scheme` before relying
// on `host`.
std::expected<ParsedUrl, std::string> parse_absolute_url(std::string_view url) {
  // Leading and trailing C0 controls and spaces are not part of a URL.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t colon = std::string_view::npos;
  // The first character must be a letter and the scan starts at 1, so a scheme found here is never
  // empty. "localhost:8080" parses as scheme "localhost", while "/a:b" has none.
  if (!url.empty() && alpha(url[0])) {
    for (std::size_t i = 1; i < url.size(); ++i) {
      char c = url[i];
      if (c == ':') {
        colon = i;
        break;
      }
      // A character no scheme may hold ends the search, so a colon later in a path or query is not
      // taken for the scheme's.
      if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') break;
    }
  }
  if (colon == std::string_view::npos) return std::unexpected(std::string("relative URL without a base"));
  // Lowercased before the comparison below, so "HTTPS:" counts as https.
  ParsedUrl out{base::ascii_lowercase(url.substr(0, colon)), {}};
  if (out.scheme != "http" && out.scheme != "https") return out;
  std::string_view rest = url.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 address has colons of its own, so the port is sought only after the ']'.
  // "[::1]:80" gives host "[::1]", brackets kept, and port "80".
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::unexpected(std::string("invalid port number"));
      port = authority.substr(close + 2);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return std::unexpected(std::string("empty host"));
  for (char c : port) {
    if (!digit(c)) return std::unexpected(std::string("invalid port number"));
  }
  // The length test comes first so that `stoul` sees at most five digits, already checked above,
  // and cannot throw. An empty port, as in "host:", passes.
  if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) {
    return std::unexpected(std::string("invalid port number"));
  }
  // '%' is refused, so a percent-encoded host is an error and is not decoded.
  for (char c : host) {
    if (c == ' ' || c == '<' || c == '>' || c == '^' || c == '|' || c == '%' || static_cast<unsigned char>(c) < 0x20) {
      return std::unexpected(std::string("invalid domain character"));
    }
  }
  out.host = base::ascii_lowercase(host);
  return out;
}

}  // namespace tevra::tools
