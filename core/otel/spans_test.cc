/*
 * Checks the tracer and the span helpers by what reaches a sink once a span has ended. tracer_over
 * builds a core over a Sink, a test starts spans and records on them, and end() hands each
 * recording span's data to Sink::ended, where the assertions read it. Nothing arrives before
 * end(), so a test ends its spans first. Each test builds its own core and leaves the process-wide
 * one alone, so the tests do not depend on their order.
 */
#include "core/otel/spans.h"

#include <gtest/gtest.h>

namespace tevra::otel {
namespace {

// Collects ended spans.
struct Sink : SpanSink {
  // Guards on_end, since spans may end on any thread. The tests read `ended` without it because
  // they end their spans on their own thread beforehand.
  std::mutex mu;
  std::vector<SpanData> ended;
  void on_end(SpanData span) override {
    std::lock_guard lock(mu);
    ended.push_back(std::move(span));
  }
};

// The core is filled in before Tracer takes it as a pointer to const. Tracers built over one sink
// report into the same list.
Tracer tracer_over(const std::shared_ptr<Sink>& sink, double ratio = 1.0, SpanLimits limits = {}) {
  auto core = std::make_shared<TracerCore>();
  core->sample_ratio = ratio;
  core->limits = limits;
  core->sink = sink;
  return Tracer(core);
}

// Case and outer spaces must not matter, and a longer name such as "Anthropic-Proxy" still maps to
// its family. "mockery" shows that Mock needs the whole name, and "deepseek" that an unknown name
// passes through.
TEST(OtelSpans, GenAiSystem) {
  const std::pair<std::string, std::string> cases[] = {{"  Anthropic-Proxy ", "Anthropic"},
                                                       {"azure-openai", "OpenAI"},
                                                       {"", "OpenAI"},
                                                       {" ", "OpenAI"},
                                                       {"MOCK", "Mock"},
                                                       {"deepseek", "deepseek"},
                                                       {"mockery", "mockery"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(otel_gen_ai_system(in), want) << in;
}

TEST(OtelSpans, TruncatePreview) {
  EXPECT_EQ(otel_truncate_preview("short", 10), "short");
  EXPECT_EQ(otel_truncate_preview("whole text", 0), "whole text") << "a limit of 0 does not cut";
  // Each character takes 3 bytes, so a limit of 4 falls inside the second one and the cut moves
  // back to byte 3. The note still reports the full 6 bytes and the limit of 4.
  EXPECT_EQ(otel_truncate_preview("中中", 4), "中\u2026(truncated, 6 bytes total, limit 4)");
  const std::string big(20000, 'x');
  const std::string p = otel_truncate_preview(big, 16384);
  EXPECT_EQ(p, std::string(16384, 'x') + "\u2026(truncated, 20000 bytes total, limit 16384)");
  EXPECT_EQ(parse_preview_bytes(" 100 "), 100u);
  EXPECT_EQ(parse_preview_bytes("abc"), 16384u);
  EXPECT_EQ(parse_preview_bytes(nullptr), 16384u);
}

TEST(OtelSpans, NoOpBeforeInstallation) {
  // A default tracer has no core, so its span has zero ids and no sink.
  Tracer none;
  auto span = none.start_span("tevra.session", nullptr);
  ASSERT_TRUE(span);
  EXPECT_FALSE(span->recording());
  EXPECT_FALSE(span->context().valid());
  span->set_attribute("a", true);
  span->end();  // nothing to do, nothing to crash
}

TEST(OtelSpans, ChildrenFollowTheRootsSamplingDecision) {
  auto sink = std::make_shared<Sink>();
  // Ratio 0 rejects each root whatever its random id, so the outcome is certain. The child then
  // inherits the decision through its parent's context.
  auto unsampled = tracer_over(sink, 0.0);
  auto root = unsampled.start_span("root", nullptr);
  auto child = unsampled.start_span("child", root);
  EXPECT_TRUE(root->context().valid()) << "an unsampled span still has ids";
  EXPECT_FALSE(child->recording());
  child->end();
  root->end();
  EXPECT_TRUE(sink->ended.empty());

  auto sampled = tracer_over(sink, 1.0);
  auto r = sampled.start_span("root", nullptr);
  // A ratio of 0 for the tracer does not matter to a child of a sampled parent.
  auto c = unsampled.start_span("child", r);
  c->end();
  r->end();
  // The child ended first, so it is entry 0 and the root is entry 1.
  ASSERT_EQ(sink->ended.size(), 2u);
  EXPECT_EQ(sink->ended[0].context.trace_id, r->context().trace_id);
  EXPECT_EQ(sink->ended[0].parent_span_id, r->context().span_id);
}

TEST(OtelSpans, RatioSamplerBounds) {
  TraceId low{};
  // The sampler reads bytes 8 to 15 as a big-endian number and drops its lowest bit, so this id
  // counts as 0, below the bound of 2^62 for ratio 0.5. The id of 0xff bytes lies far above that
  // bound.
  low[15] = 1;
  TraceId high;
  high.fill(0xff);
  EXPECT_TRUE(trace_id_ratio_sampled(low, 0.5));
  EXPECT_FALSE(trace_id_ratio_sampled(high, 0.5));
  EXPECT_FALSE(trace_id_ratio_sampled(low, 0.0));
  EXPECT_TRUE(trace_id_ratio_sampled(high, 1.0));
}

TEST(OtelSpans, LimitsCountWhatTheyDrop) {
  auto sink = std::make_shared<Sink>();
  // At most 2 attributes, 1 event and 1 link. Of the three links below, the first is kept, the
  // second counted as dropped and the zero one removed before counting.
  auto t = tracer_over(sink, 1.0, SpanLimits{2, 1, 1});
  SpanLink a;
  a.context.trace_id.fill(1);
  a.context.span_id.fill(2);
  SpanLink zero;  // all zeros: dropped without counting
  auto span = t.start_span("s", nullptr, {a, a, zero});
  span->set_attribute("k1", std::int64_t{1});
  span->set_attribute("k2", std::int64_t{2});
  span->set_attribute("k1", std::int64_t{3});  // replaces
  // k1 and k2 already fill both places, so this new key is dropped, while the second k1 above only
  // changed a value.
  span->set_attribute("k3", std::int64_t{4});
  span->add_event("e1", {});
  span->add_event("e2", {});
  span->end();
  // After end() neither this attribute nor the second end may reach the sink or change the counts.
  span->set_attribute("late", true);
  span->end();
  ASSERT_EQ(sink->ended.size(), 1u);
  const auto& d = sink->ended[0];
  ASSERT_EQ(d.attributes.size(), 2u);
  EXPECT_EQ(std::get<std::int64_t>(d.attributes[0].value), 3);
  EXPECT_EQ(d.dropped_attributes, 1u);
  EXPECT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.dropped_events, 1u);
  EXPECT_EQ(d.links.size(), 1u);
  EXPECT_EQ(d.dropped_links, 1u);
}

TEST(OtelSpans, TaskSpanEndsOnceFirstEndWins) {
  auto sink = std::make_shared<Sink>();
  auto t = tracer_over(sink);
  auto task = std::make_shared<TaskSpan>();
  task->span = t.start_span("tevra.task", nullptr);
  otel_state_change_event(task, "cancelling");
  otel_finish_cancelled(task);
  otel_finish_cancelled(task);
  // The span has ended as cancelled, so this error may replace neither the status message "user"
  // nor add an attribute. The "compacting" event below is lost in the same way, which leaves
  // "cancelling" as the single event.
  task_span_end_error(task, "late error");
  otel_state_change_event(task, "compacting");
  EXPECT_EQ(task_span_live(task), nullptr);
  ASSERT_EQ(sink->ended.size(), 1u);
  const auto& d = sink->ended[0];
  EXPECT_EQ(d.status.code, StatusCode::kError);
  EXPECT_EQ(d.status.message, "user");
  ASSERT_EQ(d.attributes.size(), 1u);
  EXPECT_EQ(std::get<std::string>(d.attributes[0].value), "cancelled");
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0].name, "state_change");
  task_span_end(nullptr, {}, std::nullopt);  // an absent span is fine
}

TEST(OtelSpans, PromptAndAnswerRecords) {
  auto sink = std::make_shared<Sink>();
  auto t = tracer_over(sink);
  auto span = t.start_span("s", nullptr);
  otel_record_user_prompt(span, "");
  otel_record_output_preview(span, "");
  otel_record_user_prompt(span, "hi");
  otel_record_output_preview(span, "answer");
  span->end();
  ASSERT_EQ(sink->ended.size(), 1u);
  const auto& d = sink->ended[0];
  ASSERT_EQ(d.attributes.size(), 3u) << "empty texts record nothing";
  // Attributes keep the order in which their keys were first set, so the indexes also check the
  // order of recording.
  EXPECT_EQ(d.attributes[0].key, "input");
  EXPECT_EQ(d.attributes[1].key, "tevra.user_prompt");
  EXPECT_EQ(d.attributes[2].key, "output");
  ASSERT_EQ(d.events.size(), 2u);
  EXPECT_EQ(d.events[0].name, "gen_ai.user.message");
  EXPECT_EQ(d.events[1].name, "gen_ai.assistant.message");
}

}  // namespace
}  // namespace tevra::otel
