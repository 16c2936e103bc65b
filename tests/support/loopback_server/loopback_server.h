// An HTTP server on a loopback port for tests and the scripted model server: bound, serving on a
// joined thread, and stopped without the race that leaves the library's accept loop running.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tevra::testing {

class LoopbackServer {
 public:
  // Serves `server` (a plain one by default); `on_stop`, when given, runs each time stop asks the
  // loop to end (it may run several times), before the thread is joined, e.g. to close
  // connections that the library would otherwise wait on.
  explicit LoopbackServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>(),
                          std::function<void()> on_stop = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Register handlers here before start.
  httplib::Server& server() { return *server_; }

  // Binds 127.0.0.1 on `port` (0: a free one), starts the accept loop on its own thread and
  // waits, at most 10 s, until it runs. An error names what failed; the server is then stopped.
  std::expected<void, std::string> start(int port = 0);

  // Ends the loop and joins its thread. Safe before start, twice, and while the loop is still
  // starting (the library drops a stop that comes before its loop runs, so it is repeated). A
  // loop that does not end within 10 s aborts the process with a message rather than hang.
  void stop();

  int port() const { return port_; }
  std::string url(std::string_view path = "/", std::string_view scheme = "http") const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::function<void()> on_stop_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;  // the loop's thread has returned from the library
  std::thread thread_;
};

}  // namespace tevra::testing
