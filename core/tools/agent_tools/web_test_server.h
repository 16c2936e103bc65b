// A loopback HTTP server for the web-tool tests, on a free port, stopped and joined on exit; and
// a client that ignores the proxy variables of the machine running the tests.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "core/http/http_client.h"

namespace tevra::tools::testing_support {

class WebTestServer {
 public:
  httplib::Server server;
  void start() {
    port_ = server.bind_to_any_port("127.0.0.1");
    // The socket listens from the bind on, so requests made before the loop starts just wait.
    thread_ = std::thread([this] { server.listen_after_bind(); });
  }
  ~WebTestServer() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

 private:
  int port_ = 0;
  std::thread thread_;
};

inline std::unique_ptr<http::Client> direct_client() {
  http::ClientOptions options;
  options.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  return std::make_unique<http::Client>(std::move(options));
}

}  // namespace tevra::tools::testing_support
