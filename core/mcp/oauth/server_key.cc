#include "core/mcp/oauth/server_key.h"

#include <nlohmann/json.hpp>

#include "core/base/sha256.h"
#include "core/mcp/oauth/oauth_url.h"

namespace tevra::mcp {

std::string mcp_server_key(std::string_view server_name, std::string_view url,
                           const std::map<std::string, std::string>& headers) {
  // nlohmann's object keeps its keys in ascending byte order, which is the canonical order of
  // both the three members and the headers.
  nlohmann::json canonical = nlohmann::json::object();
  canonical["headers"] = nlohmann::json::object();
  for (const auto& [name, value] : headers) canonical["headers"][name] = value;
  canonical["type"] = "http";
  canonical["url"] = std::string(url);
  std::string text;
  try {
    text = canonical.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    text.clear();  // invalid UTF-8: the digest of the empty text
  }
  return std::string(server_name) + "|" + base::sha256_hex(text).substr(0, 16);
}

std::string mcp_server_origin(std::string_view url) {
  auto parsed = oauth::parse_url(url);
  if (!parsed) return "<invalid http url>";
  return parsed->origin();
}

}  // namespace tevra::mcp
