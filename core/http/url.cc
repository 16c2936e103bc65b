/*
 * Edits and reads URLs as plain text, without building a full parsed form. mask_url_secrets() and
 * append_query() copy the URL and change only its query, keeping the fragment at the end.
 * url_scheme() is a light look at what stands before "://", while parse_absolute_url() checks
 * scheme, host and port and says what is wrong. The functions share no state.
 */
#include "core/http/url.h"

#include "core/base/strings.h"

#include <cctype>
#include <cstddef>

namespace tevra::http {
namespace {

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// may hold for bytes above 127.
bool unreserved(unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~'; }

bool is_secret_name(std::string_view name) { return name == "ak" || name == "AK" || name == "Ak" || name == "aK"; }

}  // namespace

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high four bits come first: "+" is 0x2B, so it gives "2" and then "B".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string mask_url_secrets(std::string_view url) {
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  const std::size_t hash = url.find('#', q);
  const std::string_view query = url.substr(q + 1,
                                            hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
  std::string out(url.substr(0, q + 1));
  std::size_t pos = 0;
  bool first = true;
  // The `<=` lets a last empty pair through, so a trailing "&" is kept: for "a=1&" the second
  // round starts at 4, the size, and adds the "&" again. For "x=1&ak=SECRET&y=2" the rounds start
  // at 0, 4 and 14.
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view pair = query.substr(pos, amp - pos);
    if (!first) out.push_back('&');
    first = false;
    const std::size_t eq = pair.find('=');
    // Without a "=" the count is npos, so the name is the whole pair; such a pair has no value to
    // hide and is copied as it is.
    const std::string_view name = pair.substr(0, eq);
    if (eq != std::string_view::npos && is_secret_name(name)) {
      out.append(name);
      out.append("=***");
    } else {
      out.append(pair);
    }
    pos = amp + 1;
  }
  if (hash != std::string_view::npos) out.append(url.substr(hash));
  return out;
}

std::string append_query(std::string_view url, std::string_view name, std::string_view value) {
  const std::size_t hash = url.find('#');
  const std::string_view head = url.substr(0, hash);
  std::string out(head);
  const std::size_t q = head.find('?');
  if (q == std::string_view::npos) {
    // No "&" is needed right after the "?" or after an "&" that is already there.
    out.push_back('?');
  } else if (q + 1 != head.size() && head.back() != '&') {
    out.push_back('&');
  }
  out.append(percent_encode(name));
  out.push_back('=');
  out.append(percent_encode(value));
  if (hash != std::string_view::npos) out.append(url.substr(hash));
  return out;
}

std::string url_scheme(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) == 0 && c != '+' && c != '-' && c != '.') return {};
    scheme.push_back(static_cast<char>(std::tolower(u)));
  }
  return scheme;
}

std::expected<ParsedUrl, std::string> parse_absolute_url(std::string_view url) {
  // Leading and trailing C0 controls and spaces are not part of a URL.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t colon = std::string_view::npos;
  if (!url.empty() && alpha(url[0])) {
    // Stops at the first character that cannot be in a scheme, so the colon in "a/b:c" is not
    // taken for the end of one.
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
  // Other schemes are accepted without a look at the rest: "mailto:x" gives the scheme "mailto"
  // and an empty host.
  if (out.scheme != "http" && out.scheme != "https") return out;
  std::string_view rest = url.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  // Drops the user part up to the last "@", before the search for a port, since a password is also
  // set off by a colon: "user:pw@h:80" leaves "h:80".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
    // The brackets stay part of the host: "[::1]:8080" gives "[::1]" and port "8080".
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

}  // namespace tevra::http
