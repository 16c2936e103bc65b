// A loopback collector for tests: records every POST (path, headers, body) and answers 200, a
// given status, holds its answer until released, or never answers (a black hole). Trace bodies
// are read back with read_otlp_request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/otel/config.h"
#include "tests/support/loopback_server/loopback_server.h"

namespace tevra::otel::testing {

// An environment holding exactly `vars`.
EnvLookup env_of(std::map<std::string, std::string> vars);

struct CollectedRequest {
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class TestCollector {
 public:
  enum class Mode { kAnswer, kHold, kBlackHole };

  TestCollector();
  ~TestCollector();

  // Starts serving; aborts the test process with a message when it cannot bind.
  void start();
  std::string url(std::string_view path) const { return server_->url(path); }

  void set_mode(Mode mode);
  void set_status(int status);
  // Lets held requests answer.
  void release();

  // Waits until `n` requests arrived (at most `bound`); false when they did not.
  bool wait_for(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10));
  std::vector<CollectedRequest> requests() const;
  // The trace requests with spans, decoded, in arrival order.
  std::vector<nlohmann::json> trace_requests() const;
  // Every decoded span of every trace request.
  std::vector<nlohmann::json> spans() const;
  // The requests that arrived while held, and so have not answered yet.
  std::size_t waiting() const;

 private:
  std::unique_ptr<tevra::testing::LoopbackServer> server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CollectedRequest> requests_;  // guarded by mu_
  Mode mode_ = Mode::kAnswer;               // guarded by mu_
  int status_ = 200;                        // guarded by mu_
  bool released_ = false;                   // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  std::size_t waiting_ = 0;                 // guarded by mu_
};

}  // namespace tevra::otel::testing
