/*
 * Queues usage events and posts them as JSON from one background thread, so a reporting caller
 * never waits for the network. The report functions build the parameters and pass them to a
 * process-wide sender, created on the first report if a base URL is configured. Its worker takes
 * one event at a time, oldest first. analytics_shutdown() closes reporting for good, and later
 * reports are ignored. Lock order is g_mu, then the sender's own mutex.
 */
#include "core/otel/analytics.h"

#include <chrono>

#include "core/http/http_client.h"
#include "core/log/log.h"
#include "core/log/targets.h"

namespace tevra::otel {

namespace {

constexpr std::string_view kAnalyticsLogTarget = log::targets::kAnalytics;

std::mutex g_mu;
std::unique_ptr<AnalyticsSender> g_sender;  // guarded by g_mu
bool g_resolved = false;                    // guarded by g_mu: the URL was read
bool g_closed = false;                      // guarded by g_mu

// Invalid UTF-8, possible in a user's prompt, is replaced while dumping; the library's default
// handler would throw.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

// An unset variable becomes an empty string, so the report keeps the same set of keys. The session
// id is the log's file name without its last extension: "/x/abc.jsonl" gives "abc".
AnalyticsParams analytics_params_from_env(const std::optional<std::string>& project_key,
                                          const std::filesystem::path& session_log,
                                          const std::optional<std::string>& host_task_id, const EnvLookup& env) {
  AnalyticsParams p;
  auto var = [&](std::string_view name) { return env(name).value_or(""); };
  p.user_id = var("PAVIX_USER_ID");
  p.project_key = project_key.value_or("");
  p.session_id = session_log.stem().string();
  p.task_id = host_task_id.value_or("");
  p.device_id = var("PAVIX_DEVICE_ID");
  p.task_type = var("PAVIX_TASK_TYPE");
  p.client_type = var("PAVIX_CLIENT_TYPE");
  p.client_version = var("PAVIX_CLIENT_VERSION");
  p.os_name = var("PAVIX_OS_NAME");
  return p;
}

void analytics_params_json(const AnalyticsParams& p, nlohmann::json& params) {
  params["user_id"] = p.user_id;
  params["project_key"] = p.project_key;
  params["session_id"] = p.session_id;
  params["task_id"] = p.task_id;
  params["device_id"] = p.device_id;
  params["task_type"] = p.task_type;
  params["client_type"] = p.client_type;
  params["client_version"] = p.client_version;
  params["os_name"] = p.os_name;
}

nlohmann::json analytics_body(std::string_view event, const nlohmann::json& params, std::int64_t unix_seconds) {
  nlohmann::json e;
  e["event"] = event;
  // The parameters are sent as a string holding JSON, not as a nested object; dumping the body
  // later escapes them a second time.
  e["params"] = dump(params);
  e["time"] = unix_seconds;
  nlohmann::json body;
  body["caller"] = kDefaultServiceName;
  body["events"] = nlohmann::json::array({e});
  body["header"] = {{"app_id", 1880}};
  body["user"] = {{"user_id", 1880}, {"web_id", 1880}};
  body["verbose"] = 1;
  return body;
}

// A capacity of 0 is raised to 1, because enqueue() takes the front of a queue that has reached
// its capacity, and with 0 that would be an empty one. Trailing slashes are cut before the path is
// added.
AnalyticsSender::AnalyticsSender(std::string base_url, std::size_t max_queue)
    : url_(std::move(base_url)), max_queue_(std::max<std::size_t>(max_queue, 1)) {
  while (url_.ends_with('/')) url_.pop_back();
  url_ += kAnalyticsPath;
}

AnalyticsSender::~AnalyticsSender() { shutdown(); }

void AnalyticsSender::enqueue(std::string event, nlohmann::json body) {
  std::lock_guard lock(mu_);
  if (closing_) return;
  // A full queue loses its oldest event to make room for the new one. The event being sent has
  // already left the queue and does not count.
  if (queue_.size() >= max_queue_) {
    TEVRA_DEBUG(kAnalyticsLogTarget, "analytics report dropped: queue full", log::str("event", queue_.front().first));
    queue_.pop_front();
  }
  queue_.emplace_back(std::move(event), std::move(body));
  // The thread starts with the first event, so a sender that gets none never has one.
  if (!worker_.joinable()) {
    worker_ = async::JoinThread("tevra-analytics", async::CancelToken(),
                                [this](const async::CancelToken& stop) { run(stop); });
  }
  cv_.notify_one();
}

void AnalyticsSender::run(const async::CancelToken&) {
  for (;;) {
    std::pair<std::string, nlohmann::json> item;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      // Stopping wins over queued events: once stopped_ is set, nothing more is sent.
      if (stopped_) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      in_flight_ = true;
    }
    http::Request request("POST", url_);
    request.header("X-KVR-AppKey", kAnalyticsAppKey);
    request.header("Content-Type", "application/json");
    request.body(dump(item.second));
    request.timeout(std::chrono::seconds(10));
    // Sent without the lock, so enqueue() is not held up for as long as the 10 second time-out.
    // cancel_ lets shutdown() break off a request under way.
    auto response = http::shared_http_client().send(std::move(request), cancel_);
    {
      std::lock_guard lock(mu_);
      in_flight_ = false;
      // Any response counts as an answer; its status is only logged.
      if (response) answered_ = true;
      last_failed_ = !response;
      cv_.notify_all();
    }
    if (response) {
      TEVRA_DEBUG(kAnalyticsLogTarget, "analytics report sent", log::str("event", item.first),
                  log::field("status", response->status), log::str("body", response->text()));
    } else {
      TEVRA_WARN(kAnalyticsLogTarget, "failed to send analytics report", log::str("event", item.first),
                 log::str("error", response.error().to_string()));
    }
  }
}

void AnalyticsSender::shutdown(std::chrono::milliseconds drain) {
  {
    std::unique_lock lock(mu_);
    closing_ = true;
    // Waits only if the endpoint has answered before and the latest report did not fail, so an
    // unreachable one does not delay the exit. With the very first report still under way,
    // answered_ is false and it is cancelled at once.
    if (answered_ && !last_failed_ && worker_.joinable()) {
      cv_.wait_for(lock, drain, [&] { return (queue_.empty() && !in_flight_) || last_failed_; });
    }
    stopped_ = true;
    queue_.clear();
    cv_.notify_all();
  }
  // Cancel and join run after the lock is released, since the worker needs it to record its result
  // before it can end.
  cancel_.cancel();
  worker_.join();
}

void analytics_report_body(std::string_view event, const nlohmann::json& params) {
  std::lock_guard lock(g_mu);
  if (g_closed) return;
  if (!g_resolved) {
    // Set before the lookup, so a missing URL is remembered too and reporting stays off for this
    // process.
    g_resolved = true;
    if (auto url = analytics_base_url(process_env_lookup())) g_sender = std::make_unique<AnalyticsSender>(*url);
  }
  if (!g_sender) return;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  g_sender->enqueue(std::string(event), analytics_body(event, params, now));
}

void report_task_submit(const AnalyticsParams& params, std::string_view task_prompt) {
  nlohmann::json p = nlohmann::json::object();
  analytics_params_json(params, p);
  p["task_prompt"] = task_prompt;
  p["_staging_flag"] = 1;
  analytics_report_body(kTaskSubmitEvent, p);
}

void report_task_finish(const AnalyticsParams& common, nlohmann::json params) {
  // Setting a string key on an array or a number would throw, so anything but an object is
  // replaced. The common fields are written last and win over equal keys from the caller.
  if (!params.is_object()) params = nlohmann::json::object();
  analytics_params_json(common, params);
  params["_staging_flag"] = 1;
  analytics_report_body(kTaskFinishEvent, params);
}

void analytics_shutdown() {
  std::unique_ptr<AnalyticsSender> sender;
  {
    std::lock_guard lock(g_mu);
    g_closed = true;
    // Taken out under the lock but shut down outside it, so a concurrent report returns at once
    // instead of waiting for the drain.
    sender = std::move(g_sender);
  }
  if (sender) sender->shutdown();
}

}  // namespace tevra::otel
