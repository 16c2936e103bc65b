/*
 * Starts spans, collects their data under a per-span lock and passes it to the sink when they end.
 * A Tracer takes ids and the sampling decision from the parent, or makes new ones for a root, and
 * gives the sink to sampled spans only. Text values are masked on their way in, so the data moved
 * out by Span::end() needs no further pass. The process-wide core is a shared pointer that each
 * new agent tracer copies, so a tracer keeps the core it began with.
 */
#include "core/otel/trace.h"

#include <chrono>
#include <cmath>

#include "core/base/ids.h"
#include "core/task_log/preview.h"

namespace tevra::otel {

namespace {

std::atomic<bool> g_installed{false};
std::mutex g_core_mu;
std::shared_ptr<const TracerCore> g_core;  // guarded by g_core_mu

template <std::size_t N>
std::array<std::uint8_t, N> random_nonzero_id() {
  std::array<std::uint8_t, N> id{};
  // All zeros marks an invalid id, so such a draw is thrown away and repeated.
  for (;;) {
    base::fill_random(id);
    for (auto b : id) {
      if (b != 0) return id;
    }
  }
}

std::size_t attr_bytes(const Attributes& attributes) {
  std::size_t n = 0;
  for (const auto& kv : attributes) {
    // Example: key "input" with the text "hi" counts 5 + 16 + 2 = 23 bytes; an integer or boolean
    // adds nothing beyond the 16.
    n += kv.key.size() + 16;
    if (const auto* s = std::get_if<std::string>(&kv.value)) n += s->size();
  }
  return n;
}

// Every text a span carries passes the one redaction the task log's previews use: prompts,
// request messages, tool arguments and results, answers and error texts hold secrets verbatim,
// whichever agent (the main one or a sibling) records them.
void redact(AttrValue& value) {
  if (auto* text = std::get_if<std::string>(&value)) *text = task_log::mask_secrets(*text);
}

}  // namespace

bool SpanContext::valid() const {
  bool trace = false;
  bool span = false;
  for (auto b : trace_id) trace = trace || b != 0;
  for (auto b : span_id) span = span || b != 0;
  return trace && span;
}

std::string id_hex(std::span<const std::uint8_t> id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(id.size() * 2);
  for (auto b : id) {
    // High half first: 0xa7 gives "a7".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::size_t SpanData::approx_bytes() const {
  std::size_t n = sizeof(SpanData) + name.size() + attr_bytes(attributes) + status.message.size();
  for (const auto& e : events) n += sizeof(SpanEvent) + e.name.size() + attr_bytes(e.attributes);
  for (const auto& l : links) n += sizeof(SpanLink) + attr_bytes(l.attributes);
  return n;
}

std::uint64_t unix_nanos_now() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned value.
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

// Members initialize in declaration order, so context_ is copied before `data` is moved from, and
// recording_ tests `sink` before it moves into sink_.
Span::Span(SpanData data, SpanLimits limits, std::shared_ptr<SpanSink> sink)
    : context_(data.context),
      data_(std::move(data)),
      recording_(sink != nullptr),
      limits_(limits),
      sink_(std::move(sink)) {}

bool Span::recording() const {
  std::lock_guard lock(mu_);
  return recording_;
}

void Span::set_attribute(std::string_view key, AttrValue value) {
  // Spares spans that do not record the cost of masking, which runs outside the lock. The check is
  // repeated under the lock because end() may come in between.
  if (!recording()) return;
  redact(value);
  std::lock_guard lock(mu_);
  if (!recording_) return;
  // Existing keys are looked for before the limit is tested, so a full span still accepts new
  // values for them.
  for (auto& kv : data_.attributes) {
    if (kv.key == key) {
      kv.value = std::move(value);
      return;
    }
  }
  if (data_.attributes.size() >= limits_.attributes) {
    ++data_.dropped_attributes;
    return;
  }
  data_.attributes.push_back({std::string(key), std::move(value)});
}

void Span::set_attributes(Attributes attributes) {
  // Each attribute takes the lock by itself, so an end() on another thread can cut the list short.
  for (auto& kv : attributes) set_attribute(kv.key, std::move(kv.value));
}

void Span::add_event(std::string name, Attributes attributes) {
  if (!recording()) return;
  for (auto& kv : attributes) redact(kv.value);
  std::lock_guard lock(mu_);
  if (!recording_) return;
  if (data_.events.size() >= limits_.events) {
    ++data_.dropped_events;
    return;
  }
  SpanEvent e;
  e.name = std::move(name);
  e.time_ns = unix_nanos_now();
  // The first attributes stay: with a limit of 128, an event of 130 keeps 128 and counts 2 as
  // dropped.
  if (attributes.size() > limits_.attributes) {
    e.dropped_attributes = static_cast<std::uint32_t>(attributes.size() - limits_.attributes);
    attributes.resize(limits_.attributes);
  }
  e.attributes = std::move(attributes);
  data_.events.push_back(std::move(e));
}

void Span::set_status(Status status) {
  status.message = task_log::mask_secrets(status.message);
  std::lock_guard lock(mu_);
  if (!recording_) return;
  // An Ok status is final; an unset status never replaces a set one.
  if (data_.status.code == StatusCode::kOk || status.code == StatusCode::kUnset) return;
  if (status.code == StatusCode::kOk) status.message.clear();
  data_.status = std::move(status);
}

void Span::end() {
  SpanData done;
  {
    std::lock_guard lock(mu_);
    if (!recording_) return;
    recording_ = false;
    data_.end_ns = unix_nanos_now();
    done = std::move(data_);
  }
  // Called without mu_, so a slow sink does not block other calls on this span. Only the caller
  // that cleared recording_ gets here, so sink_ is used once; resetting it keeps an ended span
  // from holding the sink alive.
  sink_->on_end(std::move(done));
  sink_.reset();
}

// Depends on the id and ratio alone, so one trace id gets the same answer each time. For ratio
// 0.25 the bound is 2^61, a quarter of the 63-bit range.
bool trace_id_ratio_sampled(const TraceId& id, double ratio) {
  // Not left to the comparison: the largest value, 2^63 - 1, rounds to 2^63 as a double and would
  // not be below the bound.
  if (ratio >= 1.0) return true;
  if (!(ratio > 0.0)) return false;
  std::uint64_t low = 0;
  for (std::size_t i = 8; i < 16; ++i) low = (low << 8) | id[i];
  const double bound = std::ldexp(ratio, 63);
  return static_cast<double>(low >> 1) < bound;
}

SpanPtr Tracer::start_span(std::string name, const SpanPtr& parent, std::vector<SpanLink> links) const {
  std::optional<SpanContext> p;
  if (parent) p = parent->context();
  return start_span_with_parent(std::move(name), p, std::move(links));
}

SpanPtr Tracer::start_span_with_parent(std::string name, const std::optional<SpanContext>& parent,
                                       std::vector<SpanLink> links) const {
  if (!core_) return std::make_shared<Span>();
  SpanData d;
  d.name = std::move(name);
  // The parent's decision is copied and this core's ratio ignored, so a trace is not split. A
  // no-op parent has an invalid context, so the span becomes a root.
  if (parent && parent->valid()) {
    d.context.trace_id = parent->trace_id;
    d.context.sampled = parent->sampled;
    d.parent_span_id = parent->span_id;
  } else {
    d.context.trace_id = random_nonzero_id<16>();
    d.context.sampled = trace_id_ratio_sampled(d.context.trace_id, core_->sample_ratio);
  }
  d.context.span_id = random_nonzero_id<8>();
  // Without a sink the span records nothing, but its ids and the cleared flag still pass to its
  // children.
  if (!d.context.sampled) return std::make_shared<Span>(std::move(d), core_->limits, nullptr);
  d.start_ns = unix_nanos_now();
  // Must precede the limit, or invalid links would take places and be counted as dropped.
  std::erase_if(links, [](const SpanLink& l) { return !l.context.valid(); });
  if (links.size() > core_->limits.links) {
    d.dropped_links = static_cast<std::uint32_t>(links.size() - core_->limits.links);
    links.resize(core_->limits.links);
  }
  // Links do not pass through set_attribute, so their texts are masked here.
  for (auto& link : links) {
    for (auto& kv : link.attributes) redact(kv.value);
  }
  d.links = std::move(links);
  return std::make_shared<Span>(std::move(d), core_->limits, core_->sink);
}

void set_global_tracer_core(std::shared_ptr<const TracerCore> core) {
  std::lock_guard lock(g_core_mu);
  // Tracers and spans made earlier keep what they hold; only later calls of otel_agent_tracer see
  // the new core.
  g_core = std::move(core);
}

std::shared_ptr<const TracerCore> global_tracer_core() {
  std::lock_guard lock(g_core_mu);
  return g_core;
}

Tracer otel_agent_tracer() { return Tracer(global_tracer_core()); }

// Pairs with the release store below: a thread that reads true also sees what the installing
// thread wrote before setting it.
bool otel_installed() { return g_installed.load(std::memory_order_acquire); }
void set_otel_installed(bool value) { g_installed.store(value, std::memory_order_release); }

}  // namespace tevra::otel
