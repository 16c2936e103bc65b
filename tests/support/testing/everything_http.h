// server-everything in its streamable-HTTP mode on a loopback port, for the tests and benchmarks
// of the MCP HTTP transport: started with node (PORT names the port), waited for until it
// accepts connections, and restartable on the same port. Needs the npm test peers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "core/platform/process.h"

namespace tevra::testing {

namespace detail {

// Whether a loopback socket can be bound to `port` now (0: whatever the kernel picks); the port
// bound, 0 when none.
inline int bind_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int bound = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    bound = ntohs(addr.sin_port);
  }
  ::close(fd);
  return bound;
}

}  // namespace detail

// A loopback port nothing listens on at the moment (0 when none could be had), for a server that
// is told its port and binds it some time later. It is drawn from below the kernel's ephemeral
// range, where the servers that bind port 0 (the fake model server, most test servers) and every
// outgoing connection get theirs: drawn from that range, it could go to one of those before our
// server binds it, and the test would talk to a stranger that answers on the port. One process
// does not hand out the same port twice.
inline int free_loopback_port() {
  static std::mutex mu;
  static std::set<int> handed_out;
  int ephemeral_low = 32768;
  {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0, high = 0;
    if (range >> low >> high && low > 0) ephemeral_low = low;
  }
  constexpr int kLowest = 10000;
  if (ephemeral_low - kLowest >= 1000) {
    std::minstd_rand draw(std::random_device{}());
    std::uniform_int_distribution<int> below(kLowest, ephemeral_low - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int port = below(draw);
      std::lock_guard lock(mu);
      if (handed_out.contains(port) || detail::bind_loopback(port) != port) continue;
      handed_out.insert(port);
      return port;
    }
  }
  return detail::bind_loopback(0);
}

inline bool loopback_port_accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class EverythingHttpServer {
 public:
  // `script`: server-everything's dist/index.js.
  explicit EverythingHttpServer(std::filesystem::path script)
      : script_(std::move(script)), port_(free_loopback_port()) {}
  ~EverythingHttpServer() { stop(); }

  // Starts the server and waits, at most 30 s, until it accepts connections.
  std::expected<void, std::string> start() {
    using namespace std::chrono_literals;
    platform::SpawnOptions o;
    o.argv = {"node", script_.string(), "streamableHttp"};
    auto env = platform::current_environment();
    platform::set_env_entry(env, "PORT", std::to_string(port_));
    o.env = std::move(env);
    auto child = platform::Child::spawn(o);
    if (!child) return std::unexpected("cannot start node: " + child.error().to_string());
    child_.emplace(std::move(*child));
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      if (loopback_port_accepts(port_)) return {};
      if (child_->try_wait()) return std::unexpected("server-everything exited before it listened");
      std::this_thread::sleep_for(20ms);
    }
    return std::unexpected("server-everything did not listen on port " + std::to_string(port_) + " within 30 s");
  }
  void stop() {
    using namespace std::chrono_literals;
    if (child_) child_->kill_group(1s);
    child_.reset();
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  std::filesystem::path script_;
  int port_;
  std::optional<platform::Child> child_;
};

}  // namespace tevra::testing
