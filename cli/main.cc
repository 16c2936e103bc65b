// The process entry: fixes the version, sets up logging and secrets.env, then runs the command
// line. Until the full command line arrives it answers --version and -V.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "cli/logging.h"
#include "cli/secrets_env.h"
#include "core/async/join_thread.h"
#include "core/base/version.h"
#include "core/log/log.h"

int main(int argc, char** argv) {
  tevra::base::set_product_version(tevra::base::kProductVersion);
  // A closed pipe must surface as EPIPE on the write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  tevra::cli::init_logging();
  // A thread or pool job that throws ends only itself; the log keeps what it said.
  tevra::async::set_failure_handler([](std::string_view where, std::string_view what) {
    TEVRA_ERROR("tevra_core::async", "task failed", tevra::log::str("where", where),
                tevra::log::str("error", what));
  });
  tevra::cli::load_secrets_env();

  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
      const auto v = tevra::base::product_version_string();
      std::printf("pavix %.*s\n", static_cast<int>(v.size()), v.data());
      return 0;
    }
  }
  std::fprintf(stderr, "pavix: nothing to run yet\n");
  return 1;
}
