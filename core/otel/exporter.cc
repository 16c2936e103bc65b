/*
 * Carries ended spans from the tracer to the collector named in OtelConfig. export_settings_from
 * joins that config with the standard OTEL_ variables; otel_install_provider builds a
 * BatchSpanProcessor from the result, starts its worker and makes it the sink of the global tracer
 * core. on_end only queues a span under mu_, and the worker takes batches out and posts them with
 * the lock released. At the end of a run ScopedTelemetry calls drop_otel_guard, which detaches the
 * global core first and then stops the processor.
 */
#include "core/otel/exporter.h"

#include <charconv>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/base/version.h"
#include "core/http/http_client.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/otel/analytics.h"

namespace tevra::otel {

namespace {

constexpr std::string_view kExporterLogTarget = log::targets::kOtel;

// The trimmed text must be digits from end to end: "10s", "-1", "+5" and numbers beyond 64 bits
// all give none, and the caller then keeps its default.
std::optional<std::uint64_t> parse_unsigned(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view t = base::trim_ws(*value);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

// The first of the two variables that is set.
std::optional<std::string> either(const EnvLookup& env, std::string_view specific, std::string_view general) {
  // A specific variable that is set but empty still wins over the general one.
  if (auto v = env(specific)) return v;
  return env(general);
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // An escape is decoded only when two hex digits follow, so "%2C" becomes a comma while "100%"
    // and "%zz" stay as they are.
    if (s[i] == '%' && i + 2 < s.size() + 0 && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Keeps keys unique: a later put replaces the earlier value and moves the key to the end.
void put(Attributes& attrs, std::string key, std::string value) {
  std::erase_if(attrs, [&](const KeyValue& kv) { return kv.key == key; });
  attrs.push_back({std::move(key), std::move(value)});
}

}  // namespace

Attributes build_resource(const OtelConfig& config, const EnvLookup& env) {
  Attributes r;
  const std::string version(base::product_version_string());
  put(r, "telemetry.sdk.language", "cpp");
  put(r, "telemetry.sdk.name", "pavix");
  put(r, "telemetry.sdk.version", version);
  if (auto extra = env("OTEL_RESOURCE_ATTRIBUTES")) {
    std::vector<std::pair<std::string, std::string>> pairs;
    merge_header_pairs(pairs, *extra);
    // Decoding comes after the split at commas, so "k=a%2Cb" gives one attribute with the value
    // "a,b".
    for (auto& [k, v] : pairs) put(r, k, percent_decode(v));
  }
  put(r, "service.name", config.service_name);
  put(r, "deployment_env", config.deployment_env);
  put(r, "service.version", version);
  put(r, "tevra.tevra_version", version);
  return r;
}

std::expected<ExportSettings, std::string> export_settings_from(const OtelConfig& config, const EnvLookup& env) {
  // Any value set here fails the setup, because post sends bodies uncompressed; the word only
  // decides which message is returned.
  if (auto c = either(env, "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION")) {
    const std::string word(base::trim_ws(*c));
    if (word == "gzip" || word == "zstd") return std::unexpected("compression " + word + " is not available");
    return std::unexpected("invalid compression: " + word);
  }
  if (!config.endpoint.starts_with("http://") && !config.endpoint.starts_with("https://")) {
    return std::unexpected("invalid endpoint: not an http or https URL");
  }
  ExportSettings s;
  s.endpoint = config.endpoint;
  s.headers = config.headers;
  if (auto h = either(env, "OTEL_EXPORTER_OTLP_TRACES_HEADERS", "OTEL_EXPORTER_OTLP_HEADERS")) {
    // Merged over the config's own headers, so on a shared name the standard variable wins.
    merge_header_pairs(s.headers, *h);
  }
  for (const auto& [name, value] : s.headers) {
    // One bad value fails the whole setup. The message names the header but not its value, which
    // may be a credential.
    if (!http::header_value_valid(value)) return std::unexpected("invalid header value for " + name);
  }
  auto timeout = parse_unsigned(env("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT"));
  // Unlike `either`, a specific timeout that does not parse falls through to the general one. The
  // result is capped at one hour.
  if (!timeout) timeout = parse_unsigned(env("OTEL_EXPORTER_OTLP_TIMEOUT"));
  if (timeout) s.request_timeout = std::chrono::milliseconds(std::min<std::uint64_t>(*timeout, 3'600'000));
  auto count = [&](std::string_view name, std::uint32_t& into) {
    // Clamped before the cast, which would otherwise wrap 4294967296 to a limit of 0.
    if (auto n = parse_unsigned(env(name))) into = static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, UINT32_MAX));
  };
  count("OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", s.limits.attributes);
  count("OTEL_SPAN_EVENT_COUNT_LIMIT", s.limits.events);
  count("OTEL_SPAN_LINK_COUNT_LIMIT", s.limits.links);
  // A queue of 0 could hold no span: the default stays.
  if (auto n = parse_unsigned(env("OTEL_BSP_MAX_QUEUE_SIZE")); n && *n > 0) {
    s.max_queue = static_cast<std::size_t>(std::min<std::uint64_t>(*n, 1u << 24));
  }
  if (auto n = parse_unsigned(env("OTEL_BSP_SCHEDULE_DELAY"))) {
    s.schedule_delay = std::chrono::milliseconds(std::min<std::uint64_t>(*n, 3'600'000));
  }
  if (auto n = parse_unsigned(env("OTEL_BSP_MAX_EXPORT_BATCH_SIZE")); n && *n > 0) {
    s.max_batch = static_cast<std::size_t>(std::min<std::uint64_t>(*n, 1u << 24));
  }
  // on_end wakes the worker early only when the queue reaches max_batch. With a queue of 100 and a
  // batch of 512 that could never happen, and spans past 100 would be dropped until the delay ran
  // out.
  s.max_batch = std::min(s.max_batch, s.max_queue);
  if (auto n = parse_unsigned(env("OTEL_BSP_EXPORT_TIMEOUT"))) {
    s.export_timeout = std::chrono::milliseconds(std::min<std::uint64_t>(*n, 3'600'000));
  }
  // OTEL_BSP_MAX_CONCURRENT_EXPORTS: exports go one at a time, its default.
  s.sample_ratio = config.sample_ratio;
  s.resource = build_resource(config, env);
  return s;
}

BatchSpanProcessor::BatchSpanProcessor(ExportSettings settings) : settings_(std::move(settings)) {}

BatchSpanProcessor::~BatchSpanProcessor() { shutdown(); }

void BatchSpanProcessor::start() {
  // The worker uses `this`, so it must be joined before the members go; the destructor does that
  // through shutdown. Its own token is not used: posts watch cancel_, which shutdown fires.
  worker_ = async::JoinThread("otel-export", async::CancelToken(),
                              [this](const async::CancelToken& stop) { run(stop); });
}

// Runs on the thread that ends the span and never waits for the network. When a limit on count or
// bytes is reached the new span is dropped and the queued ones stay; spans ending after shutdown
// began are counted as dropped too.
void BatchSpanProcessor::on_end(SpanData span) {
  const std::size_t bytes = span.approx_bytes();
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= settings_.max_queue || queued_bytes_ + bytes > settings_.queue_bytes) {
      dropped = ++dropped_;
    } else {
      queued_bytes_ += bytes;
      queue_.push_back(std::move(span));
      if (queue_.size() >= settings_.max_batch) cv_.notify_all();
    }
  }
  // Logged after the lock is released, from the copy taken under it.
  if (dropped > 0) TEVRA_DEBUG(kExporterLogTarget, "span dropped: export queue full", log::field("dropped", dropped));
}

std::uint64_t BatchSpanProcessor::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

bool BatchSpanProcessor::post(std::string body, const async::CancelToken& cancel) {
  http::Request request("POST", settings_.endpoint);
  request.header("Content-Type", "application/x-protobuf");
  for (const auto& [name, value] : settings_.headers) request.header(name, value);
  request.body(std::move(body));
  request.timeout(settings_.request_timeout);
  auto response = http::shared_http_client().send(std::move(request), cancel);
  const bool ok = response && response->status >= 200 && response->status < 300;
  {
    std::lock_guard lock(mu_);
    // Any response counts as an answer, even an error status; last_failed_ records whether it was
    // outside 200 to 299. shutdown reads both to choose how long to wait.
    if (response) answered_ = true;
    last_failed_ = !ok;
  }
  if (!response) {
    TEVRA_DEBUG(kExporterLogTarget, "trace export failed", log::str("error", response.error().to_string()));
  } else if (!ok) {
    TEVRA_DEBUG(kExporterLogTarget, "trace export refused", log::field("status", response->status));
  }
  return ok;
}

// The result is ignored and the batch is not queued again, so spans of a failed post are lost.
void BatchSpanProcessor::export_batch(std::vector<SpanData> batch, const async::CancelToken& cancel) {
  static const InstrumentationScope kScope{std::string(kAgentScope), {}};
  (void)post(encode_export_request(settings_.resource, kScope, batch), cancel);
}

void BatchSpanProcessor::run(const async::CancelToken&) {
  // An empty request is a valid no-op: it tells whether the collector answers at all.
  (void)post(std::string(), cancel_);
  std::unique_lock lock(mu_);
  auto next = std::chrono::steady_clock::now() + settings_.schedule_delay;
  for (;;) {
    // Wakes for a stop, a full batch or the deadline. Smaller batches cause no notification, so
    // they wait at most until `next`.
    cv_.wait_until(lock, next, [&] { return stopping_ || queue_.size() >= settings_.max_batch; });
    if (abandon_) break;
    if (queue_.empty()) {
      // Ending only on an empty queue lets a stop drain what is left, batch after batch without
      // delay, as the wait above returns at once while stopping_ is set.
      if (stopping_) break;
      next = std::chrono::steady_clock::now() + settings_.schedule_delay;
      continue;
    }
    if (!stopping_ && queue_.size() < settings_.max_batch && std::chrono::steady_clock::now() < next) continue;
    std::vector<SpanData> batch;
    const std::size_t n = std::min(queue_.size(), settings_.max_batch);
    batch.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The queued span has not changed since on_end, so this takes off the same size that was
      // added.
      queued_bytes_ -= queue_.front().approx_bytes();
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    // post locks mu_ itself, so holding it here would deadlock, and on_end would block its callers
    // during the request.
    lock.unlock();
    export_batch(std::move(batch), cancel_);
    lock.lock();
    next = std::chrono::steady_clock::now() + settings_.schedule_delay;
  }
  // Set under the lock, so shutdown cannot miss it between its check and its wait.
  worker_done_ = true;
  cv_.notify_all();
}

void BatchSpanProcessor::shutdown() {
  {
    std::unique_lock lock(mu_);
    // The provider and the destructor both call this; only the first call does the work.
    if (shut_down_) return;
    shut_down_ = true;
    stopping_ = true;
    cv_.notify_all();
    if (worker_.joinable()) {
      // A collector that has answered, and whose last post succeeded, gets export_timeout to take
      // the rest. Otherwise the wait is 50 ms, so a dead collector hardly delays the exit.
      const bool healthy = answered_ && !last_failed_;
      const auto wait = healthy ? settings_.export_timeout : std::chrono::milliseconds(50);
      cv_.wait_for(lock, wait, [&] { return worker_done_; });
      if (!worker_done_) {
        // Out of time: the worker leaves its loop at the next check, and what is still queued is
        // discarded.
        abandon_ = true;
        queue_.clear();
        queued_bytes_ = 0;
      }
    }
  }
  // Cancelling ends a post still in flight, which could otherwise hold the join until its request
  // timeout. Both steps run without mu_, because the worker needs it to finish.
  cancel_.cancel();
  worker_.join();
}

void TracerProvider::shutdown() {
  if (processor) processor->shutdown();
}

std::expected<std::shared_ptr<TracerProvider>, std::string> otel_install_provider(const OtelConfig& config,
                                                                                  const EnvLookup& env) {
  auto settings = export_settings_from(config, env);
  if (!settings) return std::unexpected("otel exporter init failed: " + settings.error());
  auto provider = std::make_shared<TracerProvider>();
  auto core = std::make_shared<TracerCore>();
  core->sample_ratio = settings->sample_ratio;
  core->limits = settings->limits;
  // This moves the settings away, so the ratio and limits have to be copied into the core before
  // it.
  provider->processor = std::make_shared<BatchSpanProcessor>(std::move(*settings));
  provider->processor->start();
  core->sink = provider->processor;
  provider->core = core;
  // Published last, once the core has its sink and the worker runs.
  set_global_tracer_core(core);
  set_otel_installed(true);
  return provider;
}

std::expected<std::shared_ptr<TracerProvider>, std::string> otel_install_provider(const OtelConfig& config) {
  return otel_install_provider(config, process_env_lookup());
}

OtelGuard otel_guard_for_run() {
  OtelGuard guard;
  auto config = otel_config_from_env();
  if (!config) return guard;
  auto provider = otel_install_provider(*config);
  // A failure leaves tracing off for the run; its text is not shown.
  if (provider) guard.provider = std::move(*provider);
  // Set even when the install failed: live means tracing was asked for, so before_end_ still runs
  // and the guard is still dropped.
  guard.live = true;
  return guard;
}

void drop_otel_guard(OtelGuard& guard) {
  if (!guard.live) return;
  // Cleared first, which makes a second call do nothing.
  guard.live = false;
  set_otel_installed(false);
  auto provider = std::move(guard.provider);
  if (!provider) return;
  // Spans started from now on are no-ops; spans still open end into a stopped processor.
  set_global_tracer_core(nullptr);
  provider->shutdown();
}

ScopedTelemetry::~ScopedTelemetry() {
  // Runs while the exporter is still up, so spans ended in the callback can still be sent.
  // Analytics is stopped last, whether or not tracing was on.
  if (before_end_ && guard_.live) before_end_();
  drop_otel_guard(guard_);
  analytics_shutdown();
}

}  // namespace tevra::otel
