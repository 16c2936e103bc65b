/*
 * Runs the trace pipeline against a local HTTP collector and checks what arrives there. Typically
 * a test starts the collector, installs a provider whose config points at it, makes spans through
 * the process-wide tracer and then ends a hand-built OtelGuard. The installed provider is shared
 * by the whole process, so a test that installs one must also drop its guard before the next test
 * runs.
 */
#include "core/otel/exporter.h"

#include <future>
#include <map>

#include <gtest/gtest.h>

#include "core/otel/test_collector.h"

namespace tevra::otel {
namespace {

using testing::env_of;
using testing::TestCollector;

OtelConfig config_for(const TestCollector& c) {
  OtelConfig config;
  config.endpoint = c.url("/v1/traces");
  config.headers = {{"authorization", "abc"}};
  return config;
}

// Ends the guard on another thread and waits for it, at most 10 s.
void drop_bounded(OtelGuard& guard) {
  auto done = std::async(std::launch::async, [&] { drop_otel_guard(guard); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the guard's end hung";
}

TEST(OtelExporter, SettingsFromTheStandardVariables) {
  OtelConfig config;
  config.endpoint = "http://127.0.0.1:9/v1/traces";
  config.headers = {{"Authorization", "abc"}};
  // Both spellings name the same header, so the variable's authorization=xyz replaces the config's
  // Authorization=abc instead of being sent beside it.
  auto s = export_settings_from(config, env_of({{"OTEL_EXPORTER_OTLP_HEADERS", "authorization=xyz,extra=1"},
                                                {"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"},
                                                {"OTEL_BSP_MAX_QUEUE_SIZE", "0"},
                                                {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "9999"},
                                                {"OTEL_SPAN_EVENT_COUNT_LIMIT", "7"},
                                                {"OTEL_RESOURCE_ATTRIBUTES", "service.name=other,team=a%20b"}}));
  ASSERT_TRUE(s) << s.error();
  const std::vector<std::pair<std::string, std::string>> want{{"authorization", "xyz"}, {"extra", "1"}};
  EXPECT_EQ(s->headers, want);
  EXPECT_EQ(s->request_timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(s->max_queue, 2048u) << "0 keeps the default";
  EXPECT_EQ(s->max_batch, 2048u) << "never more than the queue";
  EXPECT_EQ(s->limits.events, 7u);
  EXPECT_EQ(s->limits.attributes, 128u);
  std::map<std::string, std::string> resource;
  for (const auto& kv : s->resource) resource[kv.key] = std::get<std::string>(kv.value);
  // The configured service name is applied after OTEL_RESOURCE_ATTRIBUTES, so service.name=other
  // loses, while team survives with its %20 decoded to a space.
  EXPECT_EQ(resource["service.name"], "brix.nurvo.tevracode");
  EXPECT_EQ(resource["team"], "a b");
  EXPECT_EQ(resource["deployment_env"], "prod");
  EXPECT_EQ(resource["telemetry.sdk.language"], "cpp");

  // Naming a compression is refused even when the word is none.
  for (const char* word : {"gzip", "zstd", "none"}) {
    auto refused = export_settings_from(config, env_of({{"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", word}}));
    EXPECT_FALSE(refused) << word;
  }
  // The variable without TRACES in its name is refused too, here through the install, which must
  // leave no provider behind.
  auto failed = otel_install_provider(config, env_of({{"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"}}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("otel exporter init failed: "));
  EXPECT_FALSE(otel_installed());
}

TEST(OtelExporter, ProbesThenExportsEverySpanAtTheGuardsEnd) {
  TestCollector collector;
  collector.start();
  auto provider = otel_install_provider(config_for(collector), env_of({}));
  ASSERT_TRUE(provider) << provider.error();
  OtelGuard guard{*provider, true};
  EXPECT_TRUE(otel_installed());
  // The guard's end grants the full export time-out only when the collector has answered in this
  // run, so the probe must come through first.
  ASSERT_TRUE(collector.wait_for(1)) << "no probe request arrived";
  auto root = otel_agent_tracer().start_span("tevra.session", nullptr);
  auto child = otel_agent_tracer().start_span("tevra.task", root);
  child->set_attribute("result", std::string("bad \xff byte"));
  // Spans are queued as they end, so the child comes out as spans[0] and the root as spans[1].
  child->end();
  root->end();
  // The schedule delay is 5 s: only the guard's end sends these.
  drop_bounded(guard);
  EXPECT_FALSE(otel_installed());
  auto requests = collector.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_TRUE(requests[0].body.empty()) << "the probe is an empty request";
  for (const auto& r : requests) {
    EXPECT_EQ(r.path, "/v1/traces");
    EXPECT_EQ(r.headers.at("content-type"), "application/x-protobuf");
    EXPECT_EQ(r.headers.at("authorization"), "abc");
    EXPECT_EQ(r.headers.count("content-encoding"), 0u);
  }
  auto spans = collector.spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0]["name"], "tevra.task");
  EXPECT_EQ(spans[0]["attributes"]["result"], "bad \xef\xbf\xbd byte");
  EXPECT_EQ(spans[0]["parent_span_id"], spans[1]["span_id"]);
  EXPECT_EQ(collector.trace_requests()[0]["scopes"][0], "pavix.agent");
  // After the end, spans are no-ops.
  auto late = otel_agent_tracer().start_span("late", nullptr);
  EXPECT_FALSE(late->recording());
}

TEST(OtelExporter, AFullQueueDropsNewSpans) {
  TestCollector collector;
  collector.start();
  // Set before the install, because the worker sends its probe at once. The held probe keeps the
  // worker busy, so nothing leaves the queue while the spans are added.
  collector.set_mode(TestCollector::Mode::kHold);
  auto provider = otel_install_provider(config_for(collector),
                                        env_of({{"OTEL_BSP_MAX_QUEUE_SIZE", "4"}, {"OTEL_BSP_SCHEDULE_DELAY", "20"}}));
  ASSERT_TRUE(provider);
  OtelGuard guard{*provider, true};
  ASSERT_TRUE(collector.wait_for(1)) << "the first export did not arrive";
  for (int i = 0; i < 10; ++i) {
    otel_agent_tracer().start_span("span-" + std::to_string(i), nullptr)->end();
  }
  // A queue of 4 takes span-0 to span-3; the other 10 - 4 = 6 are dropped as they end, so the
  // oldest spans are the ones kept.
  EXPECT_EQ((*provider)->processor->dropped(), 6u);
  collector.release();
  // With a schedule delay of 20 ms the queued spans go out soon after the release, without the
  // guard's end.
  ASSERT_TRUE(collector.wait_for(2)) << "no export after the release";
  auto traces = collector.trace_requests();
  ASSERT_EQ(traces.size(), 1u);
  std::vector<std::string> names;
  for (const auto& s : traces[0]["spans"]) names.push_back(s["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"span-0", "span-1", "span-2", "span-3"}));
  drop_bounded(guard);
}

TEST(OtelExporter, SampleRatioZeroSendsNoSpan) {
  TestCollector collector;
  collector.start();
  OtelConfig config = config_for(collector);
  config.sample_ratio = 0.0;
  auto provider = otel_install_provider(config, env_of({}));
  ASSERT_TRUE(provider);
  OtelGuard guard{*provider, true};
  auto root = otel_agent_tracer().start_span("tevra.session", nullptr);
  otel_agent_tracer().start_span("tevra.task", root)->end();
  root->end();
  // The probe is sent whatever the sample ratio, so its arrival shows that the exporter works and
  // that the empty span list comes from sampling.
  ASSERT_TRUE(collector.wait_for(1));
  drop_bounded(guard);
  EXPECT_TRUE(collector.spans().empty());
}

TEST(OtelExporter, ABlackHoleCollectorDoesNotHoldTheEnd) {
  TestCollector collector;
  collector.start();
  collector.set_mode(TestCollector::Mode::kBlackHole);
  auto provider = otel_install_provider(config_for(collector), env_of({}));
  ASSERT_TRUE(provider);
  OtelGuard guard{*provider, true};
  ASSERT_TRUE(collector.wait_for(1));
  otel_agent_tracer().start_span("s", nullptr)->end();
  // The exporter's own time-out is 10 s; the end must not wait for it.
  auto done = std::async(std::launch::async, [&] { drop_otel_guard(guard); });
  // 5 s lies under the 10 s request time-out, so sitting out the probe would fail here, and far
  // above the 50 ms the shutdown allows when no request was answered.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the guard's end waited for a collector that never answered";
}

// A default guard has live false and a null provider, so the end must return before it touches the
// provider.
TEST(OtelExporter, GuardOfANotLiveRunDoesNothing) {
  OtelGuard guard;
  drop_otel_guard(guard);
  EXPECT_FALSE(otel_installed());
}

}  // namespace
}  // namespace tevra::otel
