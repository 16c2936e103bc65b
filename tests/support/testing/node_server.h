// A node script from tests/peers serving on loopback ports it is told through its environment:
// started in its own process group, waited for (at most 20 s) until every port accepts
// connections, and killed with its group when the test is done.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/process.h"
#include "tests/support/testing/everything_http.h"
#include "tests/support/testing/peers.h"

namespace tevra::testing {

class NodeServer {
 public:
  // `script` is relative to tests/peers; `env` is added to ours; `ports` are the ones it serves.
  NodeServer(std::string_view script, std::vector<std::string> args,
             std::vector<std::pair<std::string, std::string>> env, std::vector<int> ports)
      : ports_(std::move(ports)) {
    using namespace std::chrono_literals;
    auto path = test_peer(script);
    if (!path) {
      ADD_FAILURE() << path.error();
      return;
    }
    platform::SpawnOptions options;
    options.argv = {"node", path->string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = test_peers_dir();
    auto environment = platform::current_environment();
    for (const auto& [name, value] : env) platform::set_env_entry(environment, name, value);
    options.env = std::move(environment);
    auto child = platform::Child::spawn(options);
    if (!child) {
      ADD_FAILURE() << "spawn node: " << child.error().to_string();
      return;
    }
    child_.emplace(std::move(*child));
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (int port : ports_) {
      while (!loopback_port_accepts(port)) {
        if (std::chrono::steady_clock::now() > until || child_->try_wait()) {
          ADD_FAILURE() << script << " did not start listening within 20 s";
          return;
        }
        std::this_thread::sleep_for(50ms);
      }
    }
  }
  ~NodeServer() {
    using namespace std::chrono_literals;
    if (child_) child_->kill_group(500ms);
  }
  NodeServer(const NodeServer&) = delete;
  NodeServer& operator=(const NodeServer&) = delete;

  int port() const { return ports_.front(); }

 private:
  std::vector<int> ports_;
  std::optional<platform::Child> child_;
};

}  // namespace tevra::testing
