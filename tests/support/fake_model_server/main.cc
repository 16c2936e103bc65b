// The fake model server as a program of its own, for tests and manual runs that need a separate
// process: `fake_model_server --port 0 --script FILE --log FILE`. Prints the bound port on one
// line of standard output, then serves until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/fake_model_server/fake_model_server.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: fake_model_server [--port N] [--script FILE] [--log FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tevra::fake_model;
  ServerOptions options;
  std::string script_path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--port") {
      char* end = nullptr;
      unsigned long port = std::strtoul(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port > 65535) return usage();
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--script") {
      script_path = value;
    } else if (arg == "--log") {
      options.log_path = value;
    } else {
      return usage();
    }
  }

  // Blocked before any thread starts, so that every thread inherits the mask and sigwait below
  // is the only place the signals are taken.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  FakeModelServer server;
  if (!script_path.empty()) {
    auto script = load_script_file(script_path);
    if (!script) {
      std::fprintf(stderr, "fake_model_server: %s\n", script.error().c_str());
      return 1;
    }
    server.set_script(std::move(*script));
  }
  if (auto started = server.start(options); !started) {
    std::fprintf(stderr, "fake_model_server: %s\n", started.error().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  server.stop();
  return 0;
}
