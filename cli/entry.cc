#include "cli/entry.h"

#include <csignal>
#include <cstdio>
#include <string_view>

#include "cli/commands/dispatch.h"
#include "cli/logging.h"
#include "cli/startup/secrets_env.h"
#include "core/agent/builtin/builtin_tools.h"
#include "core/agent/startup_marks.h"
#include "core/agent/turn_records.h"
#include "core/async/join_thread.h"
#include "core/base/version.h"
#include "core/http/http_client.h"
#include "core/log/log.h"
#include "core/log/targets.h"

namespace tevra::cli {
namespace {

void write_all(std::FILE* stream, std::string_view text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

RunResult run_main(const std::vector<std::string>& argv) {
  agent::process_start_instant();
  base::set_product_version(base::kProductVersion);
  // A closed pipe must surface as EPIPE on the write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  init_logging();
  // A thread or pool job that throws ends only itself; the log keeps what it said.
  async::set_failure_handler([](std::string_view where, std::string_view what) {
    TEVRA_ERROR(log::targets::kCoreAsync, "task failed", log::str("where", where), log::str("error", what));
  });
  agent::startup_mark_push("tracing_init");
  load_secrets_env();
  agent::startup_mark_push("secrets_env_loaded");

  auto parsed = parse_cli(argv);
  if (auto* exit = std::get_if<args::ParseExit>(&parsed)) {
    write_all(stdout, exit->out);
    write_all(stderr, exit->err);
    return exit->code;
  }
  const Cli& cli = std::get<Cli>(parsed);
  agent::startup_mark_push("cli_parsed");
  return run_road(cli);
}

RunResult run_road(const Cli& cli) {
  if (cli.prompt && cli.command) {
    write_all(stderr, "pavix: --prompt cannot be used with a subcommand\n");
    return 2;
  }
  if (cli.command) return run_subcommand(cli);
  // The process-wide tool table the display labels calls by, built once from the real tools
  // before anything can look a name up.
  tools::tool_registry_init(tools::make_builtin_tool_provider());
  if (cli.prompt) {
    // A headless run sends its first request within milliseconds: the HTTP library loads beside
    // the configuration and the stack rather than after them. (The other roads open it when they
    // first need it.)
    http::preload_http_library();
    const RunResult result = run_headless_road(cli);
    http::finish_http_preload();
    return result;
  }
  return run_interactive_road(cli);
}

}  // namespace tevra::cli
