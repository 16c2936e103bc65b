/*
 * Runs an HTTP server's accept loop on a background thread and hands control back once it is
 * listening. The caller's thread binds the port; the new thread serves, then sets finished_ under
 * mu_, and both start and stop poll that flag. A failed wait in start goes through stop, so the
 * thread is joined on that path too.
 */
#include "tests/support/loopback_server/loopback_server.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace tevra::testing {

using namespace std::chrono_literals;

namespace {
constexpr auto kStartLimit = 10s;
constexpr auto kStopLimit = 10s;
}  // namespace

LoopbackServer::LoopbackServer(std::unique_ptr<httplib::Server> server, std::function<void()> on_stop)
    : server_(std::move(server)), on_stop_(std::move(on_stop)) {}

LoopbackServer::~LoopbackServer() { stop(); }

std::expected<void, std::string> LoopbackServer::start(int port) {
  // A joinable thread_ marks the server as started; assigning a new thread over it would terminate
  // the process.
  if (thread_.joinable()) return std::unexpected("loopback server already started");
  // Binding happens before the thread is created, so a bind error returns with nothing to join and
  // port_ is set before the loop runs.
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return std::unexpected("loopback server: cannot bind 127.0.0.1 on a free port");
  } else {
    if (!server_->bind_to_port("127.0.0.1", port)) {
      return std::unexpected("loopback server: cannot bind 127.0.0.1:" + std::to_string(port));
    }
    port_ = port;
  }
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "loopback-http");
    server_->listen_after_bind();
    std::lock_guard lock(mu_);
    finished_ = true;
    cv_.notify_all();
  });
  const auto until = std::chrono::steady_clock::now() + kStartLimit;
  std::unique_lock lock(mu_);
  while (!server_->is_running()) {
    if (finished_) {
      // stop locks mu_ itself and the mutex is not recursive, so this lock has to be released
      // first.
      lock.unlock();
      stop();
      return std::unexpected("loopback server on port " + std::to_string(port_) + " ended before it listened");
    }
    if (std::chrono::steady_clock::now() >= until) {
      lock.unlock();
      stop();
      return std::unexpected("loopback server on port " + std::to_string(port_) +
                             " did not start listening within 10 s");
    }
    cv_.wait_for(lock, 1ms);
  }
  return {};
}

void LoopbackServer::stop() {
  if (!thread_.joinable()) return;
  const auto until = std::chrono::steady_clock::now() + kStopLimit;
  std::unique_lock lock(mu_);
  while (!finished_) {
    // Released so that the loop's thread can take mu_ to set finished_, and so that on_stop_ runs
    // without the lock held.
    lock.unlock();
    server_->stop();
    if (on_stop_) on_stop_();
    lock.lock();
    if (finished_) break;
    if (std::chrono::steady_clock::now() >= until) {
      // Joining would hang the test run until its outer time limit, and returning would leave a
      // thread serving from freed memory; neither says what went wrong.
      std::fprintf(stderr, "loopback server on port %d did not stop within 10 s\n", port_);
      std::fflush(stderr);
      std::abort();
    }
    cv_.wait_for(lock, 1ms);
  }
  lock.unlock();
  thread_.join();
}

std::string LoopbackServer::url(std::string_view path, std::string_view scheme) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace tevra::testing
