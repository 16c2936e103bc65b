/*
 * Runs an HTTP server on the loopback interface that stores each POST and then answers, holds or
 * stalls it according to the current mode. Handlers run on server threads and share the request
 * list, mode and flags with the test through mu_, while cv_ signals both new requests to the test
 * and state changes to waiting handlers. The decoding accessors work on copies of the stored
 * requests.
 */
#include "core/otel/test_collector.h"

#include <cstdio>
#include <cstdlib>

#include "core/otel/otlp_reader.h"

namespace tevra::otel::testing {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The lookup owns the map, so it stays usable after the caller's variables are gone.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TestCollector::TestCollector() {
  // The callback wakes handlers blocked in either waiting mode. For a black-holed request
  // stopping_ is the sole way out.
  server_ = std::make_unique<tevra::testing::LoopbackServer>(std::make_unique<httplib::Server>(), [this] {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  });
  // One request per connection: a kept-alive connection of the client would hold the stop.
  server_->server().set_keep_alive_max_count(1);
  server_->server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    CollectedRequest r;
    r.path = req.path;
    for (const auto& [k, v] : req.headers) {
      std::string name = k;
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = v;
    }
    r.body = req.body;
    // Stored before any waiting, so wait_for sees a request whose answer is still held.
    requests_.push_back(std::move(r));
    cv_.notify_all();
    if (mode_ == Mode::kHold) {
      ++waiting_;
      // Waiting gives up mu_, so other requests and the test's calls go on meanwhile.
      cv_.wait(lock, [&] { return released_ || stopping_; });
      --waiting_;
    } else if (mode_ == Mode::kBlackHole) {
      ++waiting_;
      cv_.wait(lock, [&] { return stopping_; });
      --waiting_;
      // Never answer: drop the connection.
      res.status = 500;
      return;
    }
    // Read after the hold, so a status set while a request was held applies to its answer.
    res.status = status_;
    res.set_content("", "text/plain");
  });
}

// Stops the server while mu_ and cv_ still exist: server_ is declared first and would otherwise be
// destroyed after them, with handlers still using them.
TestCollector::~TestCollector() { server_->stop(); }

void TestCollector::start() {
  auto r = server_->start();
  if (!r) {
    std::fprintf(stderr, "test collector: %s\n", r.error().c_str());
    std::abort();
  }
}

void TestCollector::set_mode(Mode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
  // Clears an earlier release, which would otherwise let the next held request straight through.
  released_ = false;
}

void TestCollector::set_status(int status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

void TestCollector::release() {
  std::lock_guard lock(mu_);
  released_ = true;
  mode_ = Mode::kAnswer;
  cv_.notify_all();
}

bool TestCollector::wait_for(std::size_t n, std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  // Counts from construction, since requests_ is never cleared: to await one more request after
  // three, pass 4.
  return cv_.wait_for(lock, bound, [&] { return requests_.size() >= n; });
}

std::vector<CollectedRequest> TestCollector::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t TestCollector::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

std::vector<nlohmann::json> TestCollector::trace_requests() const {
  std::vector<nlohmann::json> out;
  // requests() returns a copy, so decoding runs without holding mu_.
  for (const auto& r : requests()) {
    if (r.body.empty() || r.path == "/v2/event/json") continue;
    auto decoded = read_otlp_request(r.body);
    if (decoded && !(*decoded)["spans"].empty()) out.push_back(*decoded);
  }
  return out;
}

std::vector<nlohmann::json> TestCollector::spans() const {
  std::vector<nlohmann::json> out;
  for (const auto& r : trace_requests()) {
    // "spans" is present and not empty here, because trace_requests drops the other bodies.
    for (const auto& s : r["spans"]) out.push_back(s);
  }
  return out;
}

}  // namespace tevra::otel::testing
