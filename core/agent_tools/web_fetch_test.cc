#include "core/agent_tools/web_fetch.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>

#include "core/agent_tools/test_harness.h"
#include "core/agent_tools/web_common.h"
#include "core/agent_tools/web_test_client.h"
#include "core/http/private_address.h"
#include "tests/support/loopback_server/loopback_server.h"
#include "tests/support/testing/testing.h"

namespace tevra::tools {
namespace {

using nlohmann::json;
using testing_support::Harness;

constexpr std::size_t kPiece = 64 * 1024;

// The machine's own name when the resolver maps it onto 127.0.0.1, where the test servers listen.
std::optional<std::string> this_machine_by_name() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return std::nullopt;
  const auto addresses = http::host_addresses(name.data(), std::chrono::seconds(5));
  if (addresses.empty() || std::find(addresses.begin(), addresses.end(), "127.0.0.1") == addresses.end())
    return std::nullopt;
  return std::string(name.data());
}

class WebFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = web.server();
    s.Get("/page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<html><head><title>T</title><script>x()</script></head><body><h1>Hello</h1><p>Some <b>bold</b> "
          "and <a href=\"/x\">a link</a>.</p></body></html>",
          "TEXT/HTML; Charset=UTF-8");
    });
    s.Get("/json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"a\": \"<b>x</b>\"}", "application/json");
    });
    s.Get("/xhtml", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<p>x</p>", "application/xhtml+xml");
    });
    s.Get("/binary", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string("ab\xff\xfe"
                                  "c",
                                  5),
                      "image/png");
    });
    s.Get("/long", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(30001, 'x'), "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<h1>secret error page</h1>", "text/html");
    });
    s.Get("/odd-status", [](const httplib::Request&, httplib::Response& res) {
      res.status = 299;
      res.set_content("fine", "text/plain");
    });
    s.Get("/announced", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(6'000'000, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
        std::string piece(kPiece, 'a');
        return offset < 6'000'000 && sink.write(piece.data(), std::min<std::size_t>(piece.size(), 6'000'000 - offset));
      });
    });
    s.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 6'000'000) {
          sink.done();
          return true;
        }
        std::string piece(kPiece, 'a');
        return sink.write(piece.data(), piece.size());
      });
    });
    s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
    s.Get("/to-page", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/page"); });
    s.Get("/to-localhost", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://localhost:" + std::to_string(web.port()) + "/page");
    });
    s.Get("/counted", [this](const httplib::Request&, httplib::Response& res) {
      ++counted_hits;
      res.set_content("COUNTED", "text/plain");
    });
    ASSERT_TRUE(web.start());
    client = testing_support::direct_client();
    tool = make_web_fetch_tool(client.get());
    // The server is on loopback: these tests let the tool reach it; PrivateAddresses does not.
    h.ctx.private_network_any = true;
  }
  ToolCallResult fetch(json input) { return h.run(*tool, std::move(input)); }
  std::string error_of(json input) {
    auto r = fetch(std::move(input));
    EXPECT_FALSE(r.has_value());
    return r ? std::string() : r.error().message;
  }

  // Requests that reached /counted: declared before the server, so that it outlives the server's
  // threads (its handler, like every other, is registered before the server starts).
  std::atomic<int> counted_hits{0};
  tevra::testing::LoopbackServer web;
  std::unique_ptr<http::Client> client;
  ToolHandle tool;
  Harness h;
};

TEST_F(WebFetchTest, HtmlBecomesMarkdownOtherTypesStayAsTheyAre) {
  auto page = fetch({{"url", web.url("/page")}});
  ASSERT_TRUE(page.has_value()) << page.error().to_string();
  EXPECT_EQ(page->content, "# Hello\n\nSome **bold** and [a link](/x).");
  auto redirected = fetch({{"url", web.url("/to-page")}});
  ASSERT_TRUE(redirected.has_value());
  EXPECT_EQ(redirected->content, page->content);
  EXPECT_EQ(fetch({{"url", web.url("/json")}})->content, "{\"a\": \"<b>x</b>\"}");
  EXPECT_EQ(fetch({{"url", web.url("/xhtml")}})->content, "<p>x</p>");
  EXPECT_EQ(fetch({{"url", web.url("/binary")}})->content,
            "ab\xEF\xBF\xBD\xEF\xBF\xBD"
            "c");
  EXPECT_EQ(fetch({{"url", web.url("/odd-status")}})->content, "fine");
  auto longer = fetch({{"url", web.url("/long")}});
  ASSERT_TRUE(longer.has_value());
  EXPECT_EQ(longer->content, std::string(30000, 'x') + "\n\n[truncated, original size: 30001 chars]");
  EXPECT_EQ(fetch({{"url", web.url("/long")}, {"max_chars", 200000}})->content, std::string(30001, 'x'));
}

TEST_F(WebFetchTest, RefusalsCarryTheirExactTexts) {
  EXPECT_EQ(error_of({{"url", web.url("/missing")}}), "web_fetch: non-success HTTP status 404 Not Found");
  EXPECT_EQ(error_of({{"url", web.url("/announced")}}), "web_fetch: response too large (6000000 bytes; max 5242880)");
  std::string chunked = error_of({{"url", web.url("/chunked")}});
  ASSERT_TRUE(chunked.starts_with("web_fetch: response too large (")) << chunked;
  std::uint64_t n = std::stoull(chunked.substr(std::string("web_fetch: response too large (").size()));
  EXPECT_GT(n, kWebFetchMaxBody);
  EXPECT_LT(n, 6'000'000u);  // reading stopped at the limit, not at the end of the body
  EXPECT_TRUE(error_of({{"url", web.url("/to-file")}}).starts_with("web_fetch: request failed: "));
}

// The tool reaches a loopback, private, link-local or unique-local address only for a host it
// was allowed: it judges the address each request really connects to (the first and every
// redirect), not a name looked up beforehand, so a name that turns out to lead there, or a
// redirect to another host, is refused before a byte of the request is sent.
TEST_F(WebFetchTest, PrivateAddressesOnlyForAllowedHosts) {
  h.ctx.private_network_any = false;
  const std::string port = std::to_string(web.port());
  // Nothing allowed: every spelling of the machine itself is refused at the connection, a name
  // the resolver maps there too (the machine's own name, when it resolves to 127.0.0.1).
  std::vector<std::string> hosts{"127.0.0.1", "2130706433", "127.1", "localhost", "LocalHost"};
  if (auto own = this_machine_by_name()) hosts.push_back(*own);
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    const std::string e = error_of({{"url", "http://" + host + ":" + port + "/counted"}});
    EXPECT_TRUE(e.starts_with("web_fetch: request failed: ")) << e;
    EXPECT_NE(e.find("loopback, private, link-local or unique-local address"), std::string::npos) << e;
  }
  EXPECT_EQ(counted_hits.load(), 0) << "a refused fetch reached the server";
  // An allowed host is reached, under the canonical form of its name.
  h.ctx.private_network_hosts = {"127.0.0.1"};
  auto ok = fetch({{"url", "http://2130706433:" + port + "/counted"}});
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(ok->content, "COUNTED");
  EXPECT_EQ(counted_hits.load(), 1);
  // A redirect to another host on the machine is a request of its own: refused.
  const std::string redirected = error_of({{"url", "http://127.0.0.1:" + port + "/to-localhost"}});
  EXPECT_NE(redirected.find("`localhost` leads to"), std::string::npos) << redirected;
  // Reached by name, the host stays what was allowed for each hop: a redirect within it runs.
  h.ctx.private_network_hosts = {"localhost"};
  auto same = fetch({{"url", "http://localhost:" + port + "/to-localhost"}});
  ASSERT_TRUE(same.has_value()) << same.error().to_string();
}

TEST_F(WebFetchTest, InputChecksComeFirstAndInOrder) {
  struct Case {
    json input;
    std::string want;
  };
  const Case cases[] = {
      {{{"url", "ftp://example.com/x"}}, "web_fetch: unsupported URL scheme `ftp`; expected http or https"},
      {{{"url", "example.com/page"}}, "web_fetch: invalid URL: relative URL without a base"},
      {{{"url", "http://"}}, "web_fetch: invalid URL: empty host"},
      {{{"url", "http:// x"}, {"max_chars", 5}}, "web_fetch: invalid URL: invalid domain character"},
      {{{"url", "https://example.com"}, {"max_chars", 999}}, "web_fetch: max_chars must be between 1000 and 200000"},
      {{{"url", "https://example.com"}, {"max_chars", 200001}}, "web_fetch: max_chars must be between 1000 and 200000"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.input), c.want) << c.input.dump();
  EXPECT_TRUE(error_of({{"max_chars", 1000}}).starts_with("web_fetch: invalid input: missing field `url`"));
  EXPECT_TRUE(error_of({{"url", "https://example.com"}, {"max_chars", -1}}).starts_with("web_fetch: invalid input: "));
  EXPECT_TRUE(error_of({{"url", 5}}).starts_with("web_fetch: invalid input: "));
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
  EXPECT_EQ(tool->input_summary({{"url", "https://example.com"}}), "https://example.com");
  EXPECT_EQ(tool->input_summary({{"url", 1}}), "url: 1");
}

// The fetch's deadline is TEVRA_WEB_FETCH_TIMEOUT_SECS when it is whole seconds from 1 to 3600;
// anything else leaves the fixed 30 seconds.
TEST(WebFetchDeadline, TheSettingInForceOrThirtySeconds) {
  struct Case {
    const char* value;
    std::int64_t seconds;
  };
  const Case cases[] = {{nullptr, 30}, {"1", 1},   {"+5", 5},  {"3600", 3600}, {"0", 30},   {"3601", 30},
                        {"", 30},      {"-1", 30}, {" 5", 30}, {"5s", 30},     {"1.5", 30}, {"99999999999", 30}};
  for (const Case& c : cases) {
    EXPECT_EQ(web_fetch_deadline(c.value).count(), c.seconds) << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace tevra::tools
