/*
 * Runs the web_search tool against a local HTTP server and checks both ends: the request that
 * arrives and the text or error the caller gets back. The fixture's handler records the body and
 * four headers of a request and answers with what serve() stored last, while search() passes the
 * input through the harness. The server's thread and the test body share these fields, so both
 * take `mu`. A test sets the answer, runs the search and locks `mu` only afterwards to read the
 * recording, because holding it during the call would block the handler.
 */
#include "core/agent_tools/web_search.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/agent_tools/test_harness.h"
#include "core/agent_tools/web_test_client.h"
#include "tests/support/loopback_server/loopback_server.h"

namespace tevra::tools {
namespace {

using nlohmann::json;
using testing_support::Harness;

class WebSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    web.server().Post("/search_api/web_search", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      body = req.body;
      headers.clear();
      for (const char* name : {"Authorization", "X-Traffic-Tag", "Content-Type", "User-Agent"}) {
        // An absent header is stored as an empty string, so a header the tool failed to send shows
        // up as a plain mismatch.
        headers[name] = req.get_header_value(name);
      }
      res.status = status;
      res.set_content(answer, "application/json");
    });
    ASSERT_TRUE(web.start());
    client = testing_support::direct_client();
    // The tool gets a bare pointer to the client. That holds because `client` is declared before
    // `tool` and is therefore destroyed after it.
    tool = make_web_search_tool(web.url("/search_api/web_search"), client.get());
  }
  // What the server answers next. Set under the handler's lock: the handler runs on the server's
  // own thread, which nothing but this lock orders after the test body.
  void serve(std::string text, int code = 200) {
    std::lock_guard lock(mu);
    answer = std::move(text);
    status = code;
  }
  ToolCallResult search(json input) { return h.run(*tool, std::move(input)); }
  // A call that unexpectedly succeeds records a failure and yields an empty string, so the
  // caller's comparison fails too instead of reading an error that is not there.
  std::string error_of(json input) {
    auto r = search(std::move(input));
    EXPECT_FALSE(r.has_value()) << input.dump();
    return r ? std::string() : r.error().message;
  }

  tevra::testing::ScopedEnv key{"GRUN_WEBSEARCH_API_KEY", "test-key"};
  // What the handler reads and writes, declared before the server so that the server's threads
  // are joined before any of it goes.
  std::mutex mu;
  std::string body;
  std::map<std::string, std::string> headers;
  int status = 200;
  std::string answer = R"({"Results":[]})";
  tevra::testing::LoopbackServer web;
  std::unique_ptr<http::Client> client;
  ToolHandle tool;
  Harness h;
};

TEST_F(WebSearchTest, WireRequestAndLayout) {
  // Rows one level down, one per layout rule: a full row, one without title and URL, one whose
  // fields are present but empty, and two unreadable ones.
  serve(R"({"Result":{"Results":[
    {"Title":"First","Url":"https://a.example","SiteName":"A","PublishTime":"2024-01-02","RankScore":0.8765,
     "Summary":"sum","Content":"content","Snippet":"snip"},
    {"PublishTime":"2024-05-06","RankScore":0.8765},
    {"Title":"","Url":"","Summary":"","Content":"not shown"},
    "not an object",
    {"Title":5}
  ]}})");
  // The dates run backwards and are still sent as given: the shape of the range is checked, not
  // its order.
  auto r = search({{"query", "  hello world  "}, {"time_range", "2024-12-31..2024-01-01"}});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // Summary wins over Content and Snippet, and 0.8765 is shown as 0.88. A missing title becomes
  // "(no title)", but an empty one stays empty; likewise the empty Summary of row 3 still hides
  // its Content. The last two elements leave no section.
  EXPECT_EQ(r->content,
            "## 1. First\n- URL: https://a.example\n- site: A \u00b7 published: 2024-01-02 \u00b7 score: 0.88\n\nsum\n"
            "\n## 2. (no title)\n- published: 2024-05-06 \u00b7 score: 0.88\n"
            "\n## 3. \n- URL: \n");
  std::lock_guard lock(mu);
  // The keys come out in alphabetical order. Count 10 is the default, and the query has lost its
  // padding.
  EXPECT_EQ(
      body,
      R"({"Count":10,"NeedSummary":true,"Query":"hello world","SearchType":"web","TimeRange":"2024-12-31..2024-01-01"})");
  EXPECT_EQ(headers["Authorization"], "Bearer test-key");
  EXPECT_EQ(headers["X-Traffic-Tag"], "tevra_code_web_search");
  EXPECT_EQ(headers["Content-Type"], "application/json");
  EXPECT_EQ(headers["User-Agent"], "pavix/0.7.63");
}

TEST_F(WebSearchTest, AnswersThatAreNotRows) {
  // With both keys present "results" is used, although "data" comes first in the text. Count 50 is
  // the highest accepted value.
  serve(R"({"data":[{"Title":"from data"}],"results":[{"Title":"from results"}]})");
  EXPECT_EQ(search({{"query", "q"}, {"count", 50}})->content, "## 1. from results\n");
  serve(R"({"results":[]})");
  EXPECT_EQ(search({{"query", "q"}})->content,
            "web_search: no results parsed from response. Raw payload:\n{\n  \"results\": []\n}");
  // The presence of the "error" key is what counts: even a null value is reported as an API error.
  serve(R"({"error":null})");
  EXPECT_EQ(error_of({{"query", "q"}}), "web_search: api error: null");
  serve(R"({"ResponseMetadata":{"Error":{"Code":"Bad","Message":"no"}}})");
  EXPECT_EQ(error_of({{"query", "q"}}), R"(web_search: api error: {"Code":"Bad","Message":"no"})");
  serve("not json");
  EXPECT_TRUE(error_of({{"query", "q"}}).starts_with("web_search: invalid JSON response: "));
  serve("busy", 503);
  EXPECT_EQ(error_of({{"query", "q"}}), "web_search: non-success HTTP status 503 Service Unavailable: busy");
}

TEST_F(WebSearchTest, TruncationMarkerCountsCharacters) {
  // "## 1. t\n" (8) + "\n" (1) + the summary (29991) + "\n" (1) = 30001 characters.
  json rows = json::array({json{{"Title", "t"}, {"Summary", std::string(29991, 'x')}}});
  serve(json{{"Results", rows}}.dump());
  auto r = search({{"query", "q"}});
  ASSERT_TRUE(r.has_value());
  std::string full = "## 1. t\n\n" + std::string(29991, 'x') + "\n";
  ASSERT_EQ(full.size(), 30001u);
  // One character over the default budget of 30000, so just the closing newline is cut. The marker
  // is added on top of the budget and gives the size before the cut.
  EXPECT_EQ(r->content, full.substr(0, 30000) + "\n\n[truncated, original size: 30001 chars]");
}

TEST_F(WebSearchTest, InputAndKeyChecksBeforeAnyTraffic) {
  struct Case {
    json input;
    std::string want;
  };
  const std::string range = "web_search: time_range must be OneDay/OneWeek/OneMonth/OneYear or YYYY-MM-DD..YYYY-MM-DD";
  // The 101-character query is padded to show that its length is still too great after trimming.
  // time_range is neither trimmed nor matched without regard to case, and a single date is no
  // range.
  const Case cases[] = {
      {{{"query", "   "}}, "web_search: query is empty"},
      {{{"query", " " + std::string(101, 'q') + " "}}, "web_search: query exceeds 100 chars"},
      {{{"query", "q"}, {"count", 0}}, "web_search: count must be between 1 and 50"},
      {{{"query", "q"}, {"count", 51}}, "web_search: count must be between 1 and 50"},
      {{{"query", "q"}, {"max_chars", 999}}, "web_search: max_chars must be between 1000 and 200000"},
      {{{"query", "q"}, {"time_range", " OneWeek"}}, range},
      {{{"query", "q"}, {"time_range", "oneweek"}}, range},
      {{{"query", "q"}, {"time_range", "2024-01-01"}}, range},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.input), c.want) << c.input.dump();
  EXPECT_TRUE(error_of({{"count", 1}}).starts_with("web_search: invalid input: missing field `query`"));
  // A fractional count fails while the input is decoded, hence the "invalid input" prefix and not
  // the range message.
  EXPECT_TRUE(error_of({{"query", "q"}, {"count", 1.5}}).starts_with("web_search: invalid input: "));
  EXPECT_TRUE(search({{"query", std::string(100, 'q')}, {"time_range", "OneWeek"}}).has_value());
  {
    // The tool already exists when the variable changes, so the key has to be read at each call
    // and not when the tool is built.
    tevra::testing::ScopedEnv blank("GRUN_WEBSEARCH_API_KEY", "  ");
    EXPECT_EQ(error_of({{"query", "q"}}), "web_search: GRUN_WEBSEARCH_API_KEY is empty");
  }
  {
    tevra::testing::ScopedEnv none("GRUN_WEBSEARCH_API_KEY", std::nullopt);
    EXPECT_TRUE(
        error_of({{"query", "q"}}).starts_with("web_search: missing GRUN_WEBSEARCH_API_KEY env var; create one at "));
  }
  // The recorded body is still that of the 100-character query, which proves that the two calls
  // with a bad key sent nothing.
  std::lock_guard lock(mu);
  EXPECT_EQ(body, R"({"Count":10,"NeedSummary":true,"Query":")" + std::string(100, 'q') +
                      R"(","SearchType":"web","TimeRange":"OneWeek"})");
}

}  // namespace
}  // namespace tevra::tools
