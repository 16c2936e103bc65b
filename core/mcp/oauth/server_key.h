// The key under which a remote server's stored sign-in is filed in the credentials file, and the
// short origin label of a server URL for messages. Used by the sign-in, sign-out, the HTTP
// connection's authorizer and `pavix mcp get`, always with the url and headers as written in
// mcp.json (placeholders unexpanded), so that all of them find the same entry.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tevra::mcp {

// name "|" and the first 16 hex digits of the SHA-256 of {"headers":{...},"type":"http","url":...}
// written compactly with the headers in name order: docs|6d74f224ffac62e5 for
// ("docs", "http://127.0.0.1:3000/mcp", {}).
std::string mcp_server_key(std::string_view server_name, std::string_view url,
                           const std::map<std::string, std::string>& headers);

// scheme "://" host [":" port unless the scheme's default]; "<unknown>" for a missing host,
// "<invalid http url>" when `url` does not parse.
std::string mcp_server_origin(std::string_view url);

}  // namespace tevra::mcp
