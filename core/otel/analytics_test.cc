/*
 * Checks the analytics code at three levels: the common fields taken from an environment table,
 * the exact JSON text of a report body, and AnalyticsSender posting to a local TestCollector. The
 * sender tests wait until the collector has seen requests before they call shutdown, so what they
 * assert does not depend on how long shutdown drains the queue.
 */
#include "core/otel/analytics.h"

#include <future>
#include <map>

#include <gtest/gtest.h>

#include "core/otel/test_collector.h"

namespace tevra::otel {
namespace {

using testing::TestCollector;

// The session id is the log path's stem, so abc.jsonl gives "abc". Fields without a source must
// still appear as empty strings, because the whole object is compared.
TEST(Analytics, ParamsFromTheEnvironment) {
  auto env = testing::env_of({{"PAVIX_USER_ID", "u1"}, {"PAVIX_OS_NAME", "linux"}});
  auto p = analytics_params_from_env(std::string("pk"), "/h/.pavix/sessions/abc.jsonl", std::nullopt, env);
  nlohmann::json j = nlohmann::json::object();
  analytics_params_json(p, j);
  const nlohmann::json want{{"user_id", "u1"},   {"project_key", "pk"},  {"session_id", "abc"},
                            {"task_id", ""},     {"device_id", ""},      {"task_type", ""},
                            {"client_type", ""}, {"client_version", ""}, {"os_name", "linux"}};
  EXPECT_EQ(j, want);
}

TEST(Analytics, BodyShape) {
  nlohmann::json params = nlohmann::json::object();
  analytics_params_json(AnalyticsParams{}, params);
  params["task_prompt"] = "[llm_request_before] turn=1 tools=a,b msgs=2 ctx_tokens=10";
  params["_staging_flag"] = 1;
  // The dumped text is compared, not the parsed object, so key order counts: `_staging_flag` is
  // added last but sorts first, since an underscore comes before lowercase letters.
  const auto body = analytics_body(kTaskSubmitEvent, params, 1700000000);
  const std::string text = body.dump();
  EXPECT_TRUE(
      text.starts_with("{\"caller\":\"brix.nurvo.tevracode\",\"events\":[{\"event\":\"pavix_task_submit_server\","
                       "\"params\":\"{\\\"_staging_flag\\\":1,\\\"client_type\\\":\\\"\\\","))
      << text;
  EXPECT_TRUE(
      text.ends_with(",\"time\":1700000000}],\"header\":{\"app_id\":1880},\"user\":{\"user_id\":1880,"
                     "\"web_id\":1880},\"verbose\":1}"))
      << text;
  // params is a JSON string inside the JSON body, so it needs a second parse to reach the fields.
  const auto inner = nlohmann::json::parse(body["events"][0]["params"].get<std::string>());
  EXPECT_EQ(inner["task_prompt"], params["task_prompt"]);
}

TEST(Analytics, PostsInTheBackgroundWithTheAppKey) {
  TestCollector collector;
  collector.start();
  // Declared after the collector, so it is destroyed first and its worker never outlives the
  // server it posts to.
  AnalyticsSender sender(collector.url("/"));
  sender.enqueue("e1", analytics_body("e1", nlohmann::json::object(), 1));
  sender.enqueue("e2", analytics_body("e2", nlohmann::json::object(), 2));
  ASSERT_TRUE(collector.wait_for(2)) << "the reports did not arrive";
  for (const auto& r : collector.requests()) {
    EXPECT_EQ(r.path, "/v2/event/json");
    EXPECT_EQ(r.headers.at("x-kvr-appkey"), "7bb63a14801dda71");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(r.body)["verbose"], 1);
  }
  sender.shutdown();
}

TEST(Analytics, ABlackHoleNeverHoldsTheShutdown) {
  TestCollector collector;
  collector.start();
  collector.set_mode(TestCollector::Mode::kBlackHole);
  AnalyticsSender sender(collector.url("/"), 2);
  for (int i = 0; i < 5; ++i) sender.enqueue("e", analytics_body("e", nlohmann::json::object(), i));
  // One request seen means a post is now in flight and unanswered, which is the state shutdown has
  // to cut short.
  ASSERT_TRUE(collector.wait_for(1));
  auto done = std::async(std::launch::async, [&] { sender.shutdown(); });
  // Five seconds lies above the default drain of 2 s and below the 10 s a post may take, so
  // waiting out the post would fail here.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "shutdown waited for the report in flight";
}

}  // namespace
}  // namespace tevra::otel
