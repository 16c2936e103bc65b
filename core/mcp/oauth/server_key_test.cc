/*
 * Pins down the stored key of a server, its origin label, and how URLs are resolved and written,
 * with fixed examples. The key test varies one input at a time to show what enters the digest, and
 * the others mostly compare tables of input and expected text.
 */
#include "core/mcp/oauth/server_key.h"

#include <gtest/gtest.h>

#include "core/mcp/oauth/oauth_url.h"

namespace tevra::mcp {
namespace {

TEST(McpServerKey, WorkedExampleAndWhatTheHashCovers) {
  // A literal result, since a change in the hashed text would leave sign-ins filed under the old
  // key unfound.
  EXPECT_EQ(mcp_server_key("docs", "http://127.0.0.1:3000/mcp", {}), "docs|6d74f224ffac62e5");

  const std::string base = mcp_server_key("docs", "https://h/mcp", {{"A", "1"}, {"B", "2"}});
  // std::map sorts by name, so the order of insertion must not show in the key.
  std::map<std::string, std::string> reversed;
  reversed.emplace("B", "2");
  reversed.emplace("A", "1");
  EXPECT_EQ(mcp_server_key("docs", "https://h/mcp", reversed), base);
  EXPECT_NE(mcp_server_key("docs", "https://h/mcp", {{"A", "1"}, {"B", "3"}}), base);
  EXPECT_NE(mcp_server_key("docs", "https://h/mcp2", {{"A", "1"}, {"B", "2"}}), base);
  const std::string renamed = mcp_server_key("other", "https://h/mcp", {{"A", "1"}, {"B", "2"}});
  // From "|" on the keys match: the name stands before the digest and is not hashed.
  EXPECT_EQ(renamed.substr(renamed.find('|')), base.substr(base.find('|')));
  EXPECT_EQ(renamed.substr(0, 6), "other|");
  // Placeholders are part of the key as written, so every user of the key agrees on it.
  EXPECT_NE(mcp_server_key("docs", "https://${env:HOST}/mcp", {}), mcp_server_key("docs", "https://h/mcp", {}));
}

TEST(McpServerOrigin, Table) {
  struct Case {
    std::string url;
    std::string origin;
  };
  const Case cases[] = {
      {"https://host:8443/a?b=c", "https://host:8443"},
      {"https://host:443/a", "https://host"},
      {"http://HOST:80/x#f", "http://host"},
      {"http://user:pw@127.0.0.1:3000/mcp", "http://127.0.0.1:3000"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
      {"not a url", "<invalid http url>"},
      {"http://host:99999/", "<invalid http url>"},
      {"http://", "<invalid http url>"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_server_origin(c.url), c.origin) << c.url;
}

TEST(OAuthUrl, ResolvesReferencesAndEncodesWhatItShows) {
  auto base = oauth::parse_url("https://as.example/tenant/.well-known/oauth-protected-resource?x=1");
  ASSERT_TRUE(base);
  struct Case {
    std::string reference;
    std::string resolved;
  };
  // The base's last segment and its "?x=1" appear in no result; "../up" also leaves ".well-known".
  const Case cases[] = {
      {"/issuer", "https://as.example/issuer"},
      {"other", "https://as.example/tenant/.well-known/other"},
      {"../up", "https://as.example/tenant/up"},
      {"//elsewhere.example/p", "https://elsewhere.example/p"},
      {"https://abs.example/meta", "https://abs.example/meta"},
  };
  for (const auto& c : cases) {
    auto url = oauth::resolve_url(*base, c.reference);
    ASSERT_TRUE(url) << c.reference;
    EXPECT_EQ(url->to_string(), c.resolved) << c.reference;
  }
  // Holds a raw escape byte, which must come out as %1B so that a printed URL cannot steer a
  // terminal.
  auto odd = oauth::parse_url("https://as.example/a b\x1b[31m?q=\"x\"");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->to_string(), "https://as.example/a%20b%1B%5B31m?q=%22x%22");
  EXPECT_EQ(oauth::form_decode("a%2Bb+c%zz"), "a+b c%zz");
}

}  // namespace
}  // namespace tevra::mcp
