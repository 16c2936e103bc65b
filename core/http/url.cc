#include "core/http/url.h"

#include <cctype>
#include <cstddef>

namespace tevra::http {
namespace {

bool unreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}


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
  const std::string_view query = url.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
  std::string out(url.substr(0, q + 1));
  std::size_t pos = 0;
  bool first = true;
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view pair = query.substr(pos, amp - pos);
    if (!first) out.push_back('&');
    first = false;
    const std::size_t eq = pair.find('=');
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

}  // namespace tevra::http
