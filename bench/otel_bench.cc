// Tracing costs: one span with 15 attributes started and ended on the caller's thread (queued
// for a batch exporter whose collector is never reached), and the OTLP encoding of a batch of
// 512 such spans. Goal for the first: under 5 µs, and never a network wait.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/otel/exporter.h"
#include "core/otel/otlp_encode.h"

namespace {

using namespace tevra::otel;

Attributes fifteen_attributes() {
  Attributes a;
  for (int i = 0; i < 12; ++i) a.push_back({"tevra.attr." + std::to_string(i), std::string(40, 'x')});
  a.push_back({"tevra.turn_idx", std::int64_t{3}});
  a.push_back({"tool.ok", true});
  a.push_back({"tevra.tool.duration_ms", std::int64_t{17}});
  return a;
}

void BM_SpanStartAndEnd(benchmark::State& state) {
  ExportSettings settings;
  settings.endpoint = "http://127.0.0.1:9/v1/traces";  // nothing listens; the worker is never started
  settings.max_queue = 1u << 24;
  auto processor = std::make_shared<BatchSpanProcessor>(settings);
  auto core = std::make_shared<TracerCore>();
  core->sink = processor;
  Tracer tracer(core);
  const Attributes attrs = fifteen_attributes();
  auto parent = tracer.start_span("tevra.task", nullptr);
  for (auto _ : state) {
    auto span = tracer.start_span("tevra.tool_call", parent);
    span->set_attributes(attrs);
    span->end();
  }
  processor->shutdown();
}
BENCHMARK(BM_SpanStartAndEnd);

void BM_EncodeBatchOf512(benchmark::State& state) {
  std::vector<SpanData> spans(512);
  for (auto& s : spans) {
    s.name = "tevra.llm_turn";
    s.context.trace_id.fill(1);
    s.context.span_id.fill(2);
    s.context.sampled = true;
    s.attributes = fifteen_attributes();
    s.events.push_back({"gen_ai.assistant.message", 1, {{"content", std::string(2000, 'a')}}, 0});
  }
  const Attributes resource{{"service.name", std::string("brix.nurvo.tevracode")}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto body = encode_export_request(resource, {"pavix.agent", ""}, spans);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeBatchOf512);

}  // namespace
