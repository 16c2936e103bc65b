// Spans as the agent records them: random ids, text, integer and boolean attributes, events,
// links, a status and Unix-nanosecond times, kept within the span limits. A tracer of the
// process-wide provider starts them; before a provider is installed (and after it is shut down)
// every span is a no-op. The exporter and the span helpers of the agent build on this.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tevra::otel {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};
  bool sampled = false;
  bool remote = false;
  // Both ids are not all zeros.
  bool valid() const;
};

// Lower-case hex of an id.
std::string id_hex(std::span<const std::uint8_t> id);

using AttrValue = std::variant<std::string, std::int64_t, bool>;
struct KeyValue {
  std::string key;
  AttrValue value;
};
using Attributes = std::vector<KeyValue>;

struct SpanEvent {
  std::string name;
  std::uint64_t time_ns = 0;
  Attributes attributes;
  std::uint32_t dropped_attributes = 0;
};

struct SpanLink {
  SpanContext context;
  Attributes attributes;
};

enum class StatusCode : std::uint8_t { kUnset = 0, kOk = 1, kError = 2 };
struct Status {
  StatusCode code = StatusCode::kUnset;
  std::string message;
  static Status ok() { return {StatusCode::kOk, {}}; }
  static Status error(std::string message) { return {StatusCode::kError, std::move(message)}; }
};

// What an ended span hands to the exporter.
struct SpanData {
  SpanContext context;
  SpanId parent_span_id{};  // zeros for a root span
  std::string name;
  std::uint64_t start_ns = 0;
  std::uint64_t end_ns = 0;
  Attributes attributes;
  std::uint32_t dropped_attributes = 0;
  std::vector<SpanEvent> events;
  std::uint32_t dropped_events = 0;
  std::vector<SpanLink> links;
  std::uint32_t dropped_links = 0;
  Status status;
  // A rough count of the bytes it holds, for the export queue's budget.
  std::size_t approx_bytes() const;
};

struct SpanLimits {
  std::uint32_t attributes = 128;
  std::uint32_t events = 128;
  std::uint32_t links = 128;
};

// Receives ended, sampled spans (the batch processor).
class SpanSink {
 public:
  virtual ~SpanSink() = default;
  virtual void on_end(SpanData span) = 0;
};

// One span. Calls on a span that does not record (no-op, unsampled, ended) do nothing; every
// call may come from any thread.
class Span {
 public:
  // A span that records nothing and has an invalid context.
  Span() = default;
  // A recording span when `sink` is given, else one that only carries `data.context`.
  Span(SpanData data, SpanLimits limits, std::shared_ptr<SpanSink> sink);

  // An attribute of an existing key is replaced; a new key beyond the limit is counted dropped.
  void set_attribute(std::string_view key, AttrValue value);
  void set_attributes(Attributes attributes);
  void add_event(std::string name, Attributes attributes);
  void set_status(Status status);
  // Ends the span now; later ends do nothing.
  void end();

  SpanContext context() const { return context_; }
  bool recording() const;

 private:
  SpanContext context_;
  mutable std::mutex mu_;
  SpanData data_;           // guarded by mu_
  bool recording_ = false;  // guarded by mu_; false once ended
  SpanLimits limits_;
  std::shared_ptr<SpanSink> sink_;
};

using SpanPtr = std::shared_ptr<Span>;

std::uint64_t unix_nanos_now();

// The provider's part that starts spans: sampler, limits and the sink.
struct TracerCore {
  double sample_ratio = 1.0;
  SpanLimits limits;
  std::shared_ptr<SpanSink> sink;
};

// Starts spans of one instrumentation scope; a tracer without a core starts no-op spans.
class Tracer {
 public:
  Tracer() = default;
  explicit Tracer(std::shared_ptr<const TracerCore> core) : core_(std::move(core)) {}

  // A child of `parent` when it holds a valid context (it follows the parent's sampling
  // decision), else a root sampled by trace-id ratio. Never null.
  SpanPtr start_span(std::string name, const SpanPtr& parent, std::vector<SpanLink> links = {}) const;
  SpanPtr start_span_with_parent(std::string name, const std::optional<SpanContext>& parent,
                                 std::vector<SpanLink> links = {}) const;

 private:
  std::shared_ptr<const TracerCore> core_;
};

// The trace-id ratio decision for a root span.
bool trace_id_ratio_sampled(const TraceId& id, double ratio);

// The process-wide tracer core: none until installed; `set` with null uninstalls.
void set_global_tracer_core(std::shared_ptr<const TracerCore> core);
std::shared_ptr<const TracerCore> global_tracer_core();

inline constexpr std::string_view kAgentScope = "pavix.agent";
// The tracer of the scope "pavix.agent" over the process-wide provider.
Tracer otel_agent_tracer();

// True from a successful installation until its guard ends.
bool otel_installed();
void set_otel_installed(bool value);

}  // namespace tevra::otel
