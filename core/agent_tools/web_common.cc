#include "core/agent_tools/web_common.h"

#include "core/base/strings.h"
#include "core/http/status_text.h"

namespace tevra::tools {

std::string http_status_text(int status) { return http::status_text(status); }

std::expected<ParsedUrl, std::string> parse_absolute_url(std::string_view url) {
  // Leading and trailing C0 controls and spaces are not part of a URL.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t colon = std::string_view::npos;
  if (!url.empty() && alpha(url[0])) {
    for (std::size_t i = 1; i < url.size(); ++i) {
      char c = url[i];
      if (c == ':') {
        colon = i;
        break;
      }
      if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') break;
    }
  }
  if (colon == std::string_view::npos) return std::unexpected(std::string("relative URL without a base"));
  ParsedUrl out{base::ascii_lowercase(url.substr(0, colon)), {}};
  if (out.scheme != "http" && out.scheme != "https") return out;
  std::string_view rest = url.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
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
  if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) {
    return std::unexpected(std::string("invalid port number"));
  }
  for (char c : host) {
    if (c == ' ' || c == '<' || c == '>' || c == '^' || c == '|' || c == '%' || static_cast<unsigned char>(c) < 0x20) {
      return std::unexpected(std::string("invalid domain character"));
    }
  }
  out.host = base::ascii_lowercase(host);
  return out;
}

}  // namespace tevra::tools
