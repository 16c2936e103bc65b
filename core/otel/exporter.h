// The trace pipeline of one run: a batch span processor with a bounded queue (a span count and a
// byte budget) and one named worker thread that posts OTLP/HTTP protobuf batches through the
// shared HTTP client. Installed by the session roads of the command line through
// otel_install_provider and ended through the OtelGuard, whose end never holds the exit for a
// collector that does not answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/async/cancel_token.h"
#include "core/async/join_thread.h"
#include "core/otel/config.h"
#include "core/otel/otlp_encode.h"
#include "core/otel/trace.h"

namespace tevra::otel {

// The queue's byte budget besides its span count: answer events may carry long texts, and 2048
// of them must not pile up without bound while a collector is down.
inline constexpr std::size_t kQueueByteBudget = 32u << 20;

struct ExportSettings {
  std::string endpoint;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds request_timeout{10'000};
  std::size_t max_queue = 2048;
  std::size_t queue_bytes = kQueueByteBudget;
  std::chrono::milliseconds schedule_delay{5'000};
  std::size_t max_batch = 512;
  std::chrono::milliseconds export_timeout{30'000};
  SpanLimits limits;
  double sample_ratio = 1.0;
  Attributes resource;
};

// The settings of `config` with the standard OTEL_* variables of `env` applied. Fails with the
// reason when the exporter cannot be built (a compression setting).
std::expected<ExportSettings, std::string> export_settings_from(const OtelConfig& config, const EnvLookup& env);

// The resource: our telemetry.sdk.* attributes, OTEL_RESOURCE_ATTRIBUTES, then service.name,
// deployment_env, service.version and tevra.tevra_version, each replacing an equal key.
Attributes build_resource(const OtelConfig& config, const EnvLookup& env);

class BatchSpanProcessor : public SpanSink, public std::enable_shared_from_this<BatchSpanProcessor> {
 public:
  explicit BatchSpanProcessor(ExportSettings settings);
  ~BatchSpanProcessor() override;

  // Starts the worker, which first sends one empty request to learn whether the collector answers.
  void start();
  void on_end(SpanData span) override;
  // Exports what is queued and stops the worker. When the collector answered in this run and
  // its last request did not fail, waits up to the export time-out; otherwise at most 50 ms,
  // then cancels the transfer in flight and drops the rest. Later calls do nothing.
  void shutdown();

  std::uint64_t dropped() const;
  const ExportSettings& settings() const { return settings_; }

 private:
  void run(const async::CancelToken& stop);
  void export_batch(std::vector<SpanData> batch, const async::CancelToken& cancel);
  bool post(std::string body, const async::CancelToken& cancel);

  ExportSettings settings_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SpanData> queue_;    // guarded by mu_
  std::size_t queued_bytes_ = 0;  // guarded by mu_
  std::uint64_t dropped_ = 0;     // guarded by mu_
  bool stopping_ = false;         // guarded by mu_: no more spans accepted; drain and end
  bool abandon_ = false;          // guarded by mu_: end without exporting the rest
  bool worker_done_ = false;      // guarded by mu_
  bool answered_ = false;         // guarded by mu_: some request got an HTTP answer
  bool last_failed_ = false;      // guarded by mu_
  bool shut_down_ = false;        // guarded by mu_
  async::CancelToken cancel_;
  async::JoinThread worker_;
};

// What the guard holds: the processor and the tracer core installed with it.
struct TracerProvider {
  std::shared_ptr<BatchSpanProcessor> processor;
  std::shared_ptr<const TracerCore> core;
  // Stops the processor (see BatchSpanProcessor::shutdown); a second call does nothing.
  void shutdown();
};

// Builds the pipeline for `config` and installs it as the process-wide provider; on failure
// "otel exporter init failed: {reason}" and nothing is installed.
std::expected<std::shared_ptr<TracerProvider>, std::string> otel_install_provider(const OtelConfig& config);
std::expected<std::shared_ptr<TracerProvider>, std::string> otel_install_provider(const OtelConfig& config,
                                                                                  const EnvLookup& env);

struct OtelGuard {
  std::shared_ptr<TracerProvider> provider;
  bool live = false;
};

// The guard for a run: the configuration read from the environment and, when tracing is on,
// the installed provider; a failed installation is dropped silently.
OtelGuard otel_guard_for_run();

// Ends the guard: otel_installed goes false, the provider is shut down and released. Nothing
// happens for a guard that is not live.
void drop_otel_guard(OtelGuard& guard);

// Ends the guard when it goes out of scope (also when a run is abandoned), and then stops the
// analytics sender.
class ScopedTelemetry {
 public:
  // `before_end` runs first at the end, while spans can still be exported.
  explicit ScopedTelemetry(std::function<void()> before_end = {})
      : before_end_(std::move(before_end)), guard_(otel_guard_for_run()) {}
  ~ScopedTelemetry();
  ScopedTelemetry(const ScopedTelemetry&) = delete;
  ScopedTelemetry& operator=(const ScopedTelemetry&) = delete;

 private:
  std::function<void()> before_end_;
  OtelGuard guard_;
};

}  // namespace tevra::otel
