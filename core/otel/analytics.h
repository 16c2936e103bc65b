// Usage analytics: one report before and one after every model request and one when a task
// ends, posted in the background to the service whose base URL TEVRA_ANALYTICS_URL gives. Without
// it nothing is queued and no thread starts. The agent's turn driver and main loop report.
#pragma once

#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/async/cancel_token.h"
#include "core/async/join_thread.h"
#include "core/otel/config.h"

namespace tevra::otel {

inline constexpr std::string_view kAnalyticsPath = "/v2/event/json";
inline constexpr std::string_view kAnalyticsAppKey = "7b21f0e8c35a94d6";
inline constexpr std::string_view kTaskSubmitEvent = "pavix_task_submit_server";
inline constexpr std::string_view kTaskFinishEvent = "pavix_task_finish_server";

// The nine fields every report carries; empty when absent.
struct AnalyticsParams {
  std::string user_id;
  std::string project_key;
  std::string session_id;
  std::string task_id;
  std::string device_id;
  std::string task_type;
  std::string client_type;
  std::string client_version;
  std::string os_name;
};

// The identity variables read now, the project key, the session log's file stem and the host
// task id.
AnalyticsParams analytics_params_from_env(const std::optional<std::string>& project_key,
                                          const std::filesystem::path& session_log,
                                          const std::optional<std::string>& host_task_id,
                                          const EnvLookup& env = process_env_lookup());

// Adds the nine keys to `params` (an object; its keys are kept sorted).
void analytics_params_json(const AnalyticsParams& p, nlohmann::json& params);

// The request body: caller, events (one event whose params are the object as compact JSON
// text), header, user, verbose; keys sorted; `unix_seconds` is the event's time.
nlohmann::json analytics_body(std::string_view event, const nlohmann::json& params, std::int64_t unix_seconds);

// Posts reports on one thread "tevra-analytics", started by the first report. The queue is
// bounded: when full, the oldest report is dropped. Each post has 10 s.
class AnalyticsSender {
 public:
  explicit AnalyticsSender(std::string base_url, std::size_t max_queue = 256);
  ~AnalyticsSender();

  // Queues the body and returns at once.
  void enqueue(std::string event, nlohmann::json body);
  // Stops the sender. When the service has answered in this run and its last post did not fail,
  // what is queued may still go for up to `drain`; then the post in flight is cancelled, the rest
  // dropped and the thread joined. A silent service therefore never holds the caller.
  void shutdown(std::chrono::milliseconds drain = std::chrono::milliseconds(2000));

 private:
  void run(const async::CancelToken& stop);

  std::string url_;
  std::size_t max_queue_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, nlohmann::json>> queue_;  // guarded by mu_
  bool closing_ = false;                                      // guarded by mu_: no more reports
  bool stopped_ = false;                                      // guarded by mu_
  bool in_flight_ = false;                                    // guarded by mu_
  bool answered_ = false;                                     // guarded by mu_
  bool last_failed_ = false;                                  // guarded by mu_
  async::CancelToken cancel_;
  async::JoinThread worker_;  // started by the first report
};

// Builds the body and hands it to the process-wide sender; returns at once. Nothing happens
// without TEVRA_ANALYTICS_URL.
void analytics_report_body(std::string_view event, const nlohmann::json& params);

// A request report: the common params, `task_prompt` and `_staging_flag` 1.
void report_task_submit(const AnalyticsParams& params, std::string_view task_prompt);
// The task report: `params` holds the keys of the task's outcome; the common ones are added.
void report_task_finish(const AnalyticsParams& common, nlohmann::json params);

// Stops the process-wide sender, if one was started; later reports are dropped.
void analytics_shutdown();

}  // namespace tevra::otel
