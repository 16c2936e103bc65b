/*
 * Tests the path a model listing takes from JSON element to capability cache, and separately how
 * allow-list entries match tool names. The table-driven cases call the parsers directly. The
 * fixture cases run discover_models or startup_discovery against a local fake server, then compare
 * the resulting cache file with what is expected. The fixture ties these together: its options
 * point at a cache file in a fresh temporary directory and at a manual clock, so no case touches
 * the user's real cache or depends on the current date.
 */
#include "core/provider/discovery.h"

#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "core/provider/tool_allow_list.h"
#include "tests/support/fake_model_server/fake_model_server.h"

namespace tevra::provider {
namespace {

using namespace std::chrono_literals;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // The process id keeps parallel test processes apart, and the counter keeps apart several
    // directories within one process, so no case sees another's cache file.
    path = std::filesystem::temp_directory_path() /
           ("pavix-discovery-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  static inline int counter = 0;
};

std::string read_file(const std::filesystem::path& p) {
  // Binary mode keeps line endings as stored, because callers compare the text byte for byte. A
  // file that can't be opened reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, std::string_view text) {
  // Opening truncates, so each call replaces the whole file. The stream's destructor flushes it,
  // so the text can be read as soon as this returns.
  std::ofstream out(p, std::ios::binary);
  out << text;
}

TEST(Discovery, ParsesListedModels) {
  struct Case {
    std::string element;
    std::optional<DiscoveredModel> want;
  };
  // What the rows pin down: an id that is not a string rejects the element, while other bad fields
  // fall back. A context window of the wrong type gives way to the one under capabilities, -5
  // becomes 0, and 1e30 saturates at the 64-bit maximum. Level objects yield their keys, sorted as
  // nlohmann::json stores them, hence "high" before "low". In row "e" the flag under capabilities
  // beats the top-level one. A default of 1 counts as true but "yes" does not, and a blank
  // base_url is dropped while a non-blank one keeps its spaces.
  const Case cases[] = {
      {R"({"id":5})", std::nullopt},
      {R"({"id":"a","context_window":"big","capabilities":{"context_window_tokens":131072}})",
       DiscoveredModel{"a", 131072, {}, std::nullopt, true, true, false}},
      {R"({"id":"b","context_window":-5})", DiscoveredModel{"b", 0, {}, std::nullopt, true, true, false}},
      {R"({"id":"c","capabilities":{"reasoning":{"levels":{"low":{},"high":{}}}}})",
       DiscoveredModel{"c", std::nullopt, {"high", "low"}, std::nullopt, true, true, false}},
      {R"({"id":"d","capabilities":{"reasoning":{"levels":["low",3,"high"]}}})",
       DiscoveredModel{"d", std::nullopt, {"low", "high"}, std::nullopt, true, true, false}},
      {R"({"id":"e","supports_stream":false,"capabilities":{"supports_stream":true},"supports_chat":false})",
       DiscoveredModel{"e", std::nullopt, {}, std::nullopt, false, true, false}},
      {R"({"id":"f","default":1,"base_url":"  "})",
       DiscoveredModel{"f", std::nullopt, {}, std::nullopt, true, true, true}},
      {R"({"id":"g","default":"yes","base_url":" https://own "})",
       DiscoveredModel{"g", std::nullopt, {}, std::string(" https://own "), true, true, false}},
      {R"({"id":"h","context_window":1e30})",
       DiscoveredModel{"h", 18446744073709551615ull, {}, std::nullopt, true, true, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_discovered_model(nlohmann::json::parse(c.element)), c.want) << c.element;

  // The path holds "/models" early on as well, which must survive: only the tail
  // "/chat/completions" is cut, with or without a slash after it.
  EXPECT_EQ(discovery_models_url("https://h/models/v1/chat/completions/"), "https://h/models/v1/models");
  EXPECT_EQ(discovery_models_url("https://h/models/v1/chat/completions"), "https://h/models/v1/models");
  EXPECT_EQ(discovery_models_url("https://h/api"), "https://h/api/models");
}

TEST(Discovery, CacheFileReadForms) {
  TempDir dir;
  const auto path = dir.path / "model_capabilities.json";
  const std::string entry = R"({"base_url":"u","model_id":"m","fetched_at_unix":1})";
  struct Case {
    std::string text;
    std::size_t entries;
  };
  // The reader takes objects with named fields and also positional arrays, where an outer array's
  // first element is the list of entries. That is why "[entry]" gives 0 and "[[entry]]" gives 1.
  // An entry without fetched_at_unix is dropped, and text after the closing brace voids the whole
  // file.
  const Case cases[] = {
      {R"({"entries":[)" + entry + "]}", 1},
      {"[" + entry + "]", 0},
      {"[[" + entry + "]]", 1},
      {R"([[["u","m",null,[],true,true,null,false,3]]])", 1},
      {R"({"entries":[{"base_url":"u","model_id":"m"}]})", 0},
      {R"({"other":1})", 0},
      {R"({"entries":[]} x)", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    write_file(path, c.text);
    EXPECT_EQ(capability_cache_read(path).size(), c.entries) << c.text;
  }
  // A missing file is not an error either; it reads as an empty cache.
  EXPECT_TRUE(capability_cache_read(dir.path / "missing.json").empty());
}

class DiscoveryAgainstServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start().has_value());
    clock.set_auto_advance(true);
    options.cache_path = dir.path / "model_capabilities.json";
    options.env.sleep_clock = &clock;  // its wall time stamps the entries
  }
  // The fake server's listing is expected at "/models/v1/models", which is what
  // discovery_models_url makes of this path.
  std::string endpoint() const { return server.base_url() + "/models/v1/chat/completions"; }

  fake_model::FakeModelServer server;
  TempDir dir;
  // Declared before options, which keeps a pointer to it, so the clock is destroyed after them.
  async::ManualClock clock;
  DiscoveryOptions options;
};

TEST_F(DiscoveryAgainstServer, ListingBecomesTheCacheFile) {
  // Another endpoint's entry stays; this endpoint's old entry is replaced.
  write_file(*options.cache_path, R"({"entries":[{"base_url":"https://other/x","model_id":"keep","fetched_at_unix":1},)"
                                  R"({"base_url":")" +
                                      endpoint() + R"(","model_id":"old","fetched_at_unix":1}]})");
  // The third model has a numeric id and must be skipped without spoiling the other two.
  ASSERT_TRUE(server
                  .set_script_json(nlohmann::json::parse(R"({"answers":[],"models":[
      {"id":"fast","context_window":128000,"capabilities":{"reasoning":{"levels":["low","high"]}},"default":true},
      {"id":"big","base_url":"https://big.example/v1/chat/completions","capabilities":{"supports_stream":false}},
      {"id":7}]})"))
                  .has_value());
  // With QueryAk the credential travels as the query parameter "ak"; the request checks below also
  // make sure that no authorization header is sent.
  auto done = discover_models(endpoint(), "AKV", config::AuthMode::QueryAk, options, async::CancelToken());
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  // The comparison covers the exact bytes: key order, two-space indentation and the final newline.
  // The kept entry had only three fields, so its absent flags come out as false and its window as
  // null. model_base_url is written just for the model that has its own.
  EXPECT_EQ(read_file(*options.cache_path), R"({
  "entries": [
    {
      "base_url": "https://other/x",
      "model_id": "keep",
      "context_window_tokens": null,
      "reasoning_levels": [],
      "supports_chat": false,
      "supports_stream": false,
      "is_default": false,
      "fetched_at_unix": 1
    },
    {
      "base_url": ")" + endpoint() + R"(",
      "model_id": "fast",
      "context_window_tokens": 128000,
      "reasoning_levels": [
        "low",
        "high"
      ],
      "supports_chat": true,
      "supports_stream": true,
      "is_default": true,
      "fetched_at_unix": 1735689600
    },
    {
      "base_url": ")" + endpoint() + R"(",
      "model_id": "big",
      "context_window_tokens": null,
      "reasoning_levels": [],
      "supports_chat": true,
      "supports_stream": false,
      "model_base_url": "https://big.example/v1/chat/completions",
      "is_default": false,
      "fetched_at_unix": 1735689600
    }
  ]
}
)");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["path"], "/models/v1/models");
  EXPECT_EQ(requests[0]["query"]["ak"], "AKV");
  EXPECT_FALSE(requests[0]["headers"].contains("authorization"));

  const auto entries = capability_cache_read(*options.cache_path);
  // Two entries share this endpoint, and the lookup must pick the one flagged as default.
  EXPECT_EQ(cache_default_entry_for_base_url(entries, endpoint())->model_id, "fast");
  // Entry 2 is "big", whose own base URL takes precedence over the endpoint it was listed by.
  EXPECT_EQ(capability_entry_base_url(entries[2]), "https://big.example/v1/chat/completions");
}

TEST_F(DiscoveryAgainstServer, FailuresLeaveTheCacheAlone) {
  // Compact on purpose of the check: the writer indents its output, so even rewriting the same
  // empty list would change these bytes and be noticed.
  const std::string before = R"({"entries":[]})";
  struct Case {
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      {R"({"answers":[],"models_status":401})", "model discovery returned HTTP 401"},
      {R"({"answers":[],"models_body":"not json"})", "model discovery response decode: "},
  };
  for (const auto& c : cases) {
    write_file(*options.cache_path, before);
    ASSERT_TRUE(server.set_script_json(nlohmann::json::parse(c.script)).has_value());
    auto done = discover_models(endpoint(), "k", config::AuthMode::BearerToken, options, async::CancelToken());
    ASSERT_FALSE(done.has_value());
    // Compares just the start, since a decode error goes on with further detail after the colon.
    EXPECT_TRUE(done.error().to_string().starts_with(c.error)) << done.error().to_string();
    EXPECT_EQ(read_file(*options.cache_path), before);
  }
}

TEST_F(DiscoveryAgainstServer, FirstStartWaitsAndASlowRefreshDoesNotDelayLaterStarts) {
  ASSERT_TRUE(server.set_script_json(nlohmann::json::parse(R"({"answers":[],"models":[{"id":"m1"}]})")).has_value());
  // First start: nothing cached for the endpoint, so start-up waits and finds the model after.
  auto none = startup_discovery(endpoint(), "k", config::AuthMode::BearerToken, options);
  // No handle means the refresh ran in the foreground, so the cache can be read at once without
  // any waiting.
  EXPECT_FALSE(none.has_value());
  ASSERT_EQ(capability_cache_read(*options.cache_path).size(), 1u);

  // Second start: the refresh is held at the gate until the test opens it; start-up must
  // return before that.
  ASSERT_TRUE(server.set_script_json(nlohmann::json::parse(R"({"answers":[],"models":[{"id":"m2"},{"id":"m3"}]})"))
                  .has_value());
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  DiscoveryOptions gated = options;
  // Runs in place of the normal transfer start and blocks there until open is set. The 10 s limit
  // keeps a failed test from hanging. It captures mu, cv and open by reference; the handle is
  // declared after them, so it joins its thread before they are destroyed.
  gated.env.start = [&](http::Request req) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return open; });
    return http::shared_http_client().start(std::move(req));
  };
  // Start-up runs on its own thread so that the test can put a limit on how long it takes to
  // return.
  auto returned = std::async(std::launch::async,
                             [&] { return startup_discovery(endpoint(), "k", config::AuthMode::BearerToken, gated); });
  ASSERT_EQ(returned.wait_for(10s), std::future_status::ready);
  auto background = returned.get();
  ASSERT_TRUE(background.has_value());
  EXPECT_EQ(capability_cache_read(*options.cache_path).size(), 1u);  // not refreshed yet
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  // Joining the handle cancels the refresh; wait for the request first so it completes.
  ASSERT_TRUE(server.wait_for_requests(2, 10s));
  // The server sees the request before the cache is written, so this polls for the result, for
  // 1000 times 5 ms or about 5 seconds at most.
  for (int i = 0; i < 1000 && capability_cache_read(*options.cache_path).size() != 2; ++i)
    std::this_thread::sleep_for(5ms);
  background->join();
  // Two, not three: m2 and m3 replace m1, because a refresh drops the endpoint's earlier entries.
  EXPECT_EQ(capability_cache_read(*options.cache_path).size(), 2u);
}

TEST(ToolAllowList, Entries) {
  struct Case {
    std::vector<std::string> list;
    std::vector<std::string> kept;
  };
  const std::vector<std::string> tools = {"read_file",     "read_files",   "read_notebook", "grep",
                                          "glob",          "list_dir",     "run_bash",      "mcp__git__status",
                                          "mcp__git__log", "mcp__gitx__a", "ask_parent"};
  // Plain entries are short names, not prefixes: "read" keeps read_file and read_files but not
  // read_notebook. A trailing star matches by prefix, so "mcp__git__*" leaves out mcp__gitx__a,
  // and the same text without the star keeps nothing. Case matters, as "Bash" shows. The kept
  // names follow the order of tools, not of the list.
  const Case cases[] = {
      {{"read"}, {"read_file", "read_files"}},
      {{"list"}, {"list_dir"}},
      {{"mcp__git__*"}, {"mcp__git__status", "mcp__git__log"}},
      {{"mcp__git__"}, {}},
      {{"Bash"}, {}},
      {{"bash", "grep"}, {"grep", "run_bash"}},
      {{"*"}, tools},
  };
  for (const auto& c : cases) {
    std::vector<std::string> kept;
    for (const auto& t : tools) {
      if (tool_name_allowed(t, c.list)) kept.push_back(t);
    }
    EXPECT_EQ(kept, c.kept);
  }
  std::vector<std::string> sub;
  for (const std::string name : {"ask_parent", "report_progress", "bg_done", "grep"}) {
    // With an empty list, these three names still pass in the sub variant while an ordinary tool
    // such as grep does not.
    if (tool_allowed_by_list_sub({}, name)) sub.push_back(name);
  }
  EXPECT_EQ(sub, (std::vector<std::string>{"ask_parent", "report_progress", "bg_done"}));
}

}  // namespace
}  // namespace tevra::provider
