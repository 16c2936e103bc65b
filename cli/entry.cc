#include "cli/entry.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "cli/commands/subcommand.h"
#include "cli/logging.h"
#include "cli/session/headless_road.h"
#include "cli/session/interactive_road.h"
#include "cli/startup/secrets_env.h"
#include "core/agent/builtin/builtin_tools.h"
#include "core/agent/startup_marks.h"
#include "core/agent/turn_records.h"
#include "core/async/join_thread.h"
#include "core/base/version.h"
#include "core/http/http_client.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/permissions/obeyed_record.h"
#include "core/permissions/path_check.h"
#include "core/platform/atomic_write.h"
#include "core/platform/file_guard.h"
#include "core/platform/paths.h"

namespace tevra::cli {
namespace {

void write_all(std::FILE* stream, std::string_view text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// The threads a headless run starts before its first request is built: the signal watcher, the
// agent's thread and the turn's cancellation bridge, and with --sse the two readers of the host's
// input. (The transfer's own thread needs the library anyway: started once the load has bound the
// library, it starts while OpenSSL reads its configuration.)
std::size_t headless_road_threads(const std::vector<std::string>& argv) {
  for (std::size_t i = 1; i < argv.size() && argv[i] != "--"; ++i) {
    if (argv[i] == "--sse") return 5;
  }
  return 3;
}

// True when the start-up leaves the environment as it is: there is no secrets.env to add to it.
// When that cannot be told, the load waits for the file to be read.
bool environment_final_at_start() {
  const auto home = platform::home_dir();
  if (!home) return true;
  std::error_code ec;
  return !std::filesystem::exists(secrets_env_path(*home), ec) && !ec;
}

RunResult parse_and_run(const std::vector<std::string>& argv) {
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

}  // namespace

bool road_opens_http_soon(const std::vector<std::string>& argv) {
  bool prompt = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view a = argv[i];
    if (a == "--") break;
    if (a == "--help" || a == "--version") return false;
    if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
      // A cluster of short options: -h and -V end the run; -p takes the rest (or the next word)
      // as its value, so letters after it are not options.
      for (const char c : a.substr(1)) {
        if (c == 'h' || c == 'V') return false;
        if (c == 'p') {
          prompt = true;
          break;
        }
      }
      continue;
    }
    if (a == "--prompt" || a.starts_with("--prompt=")) prompt = true;
  }
  return prompt;
}

RunResult run_main(const std::vector<std::string>& argv) {
  agent::process_start_instant();
  base::set_product_version(base::kProductVersion);
  // A closed pipe must surface as EPIPE on the write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A headless run's first request waits for the HTTP library (libcurl and some thirty libraries
  // behind it, then OpenSSL's configuration), which takes longer than everything else before that
  // request, so it loads beside the parse, the configuration and the stack. The thread that loads
  // it starts first thing and parks the threads the run will start meanwhile, then loads at once
  // unless a secrets.env will add to the environment, which the libraries read as they start: then
  // the load waits for it below. A guess that is wrong either way costs only time: the first
  // transfer opens the library in any case.
  const bool headless_soon = road_opens_http_soon(argv);
  if (headless_soon) {
    http::prepare_http_preload(headless_road_threads(argv));
    if (environment_final_at_start()) http::preload_http_library();
  }
  init_logging();
  // pavix's own writes of the files it obeys (settings, config.toml, mcp.json ...) are what the
  // record of their fingerprints holds, whichever road or subcommand writes them.
  platform::set_own_write_observer(&permissions::obeyed_note_own_write);
  // A hard link to a key file stays that key file when pavix rewrites it: the identity check knows
  // it as the key file only while both names are one file.
  platform::set_keep_other_names([](const std::filesystem::path& path) {
    return permissions::settings_place(path.string()) == permissions::SettingsPlace::kKeyFile;
  });
  // A thread or pool job that throws ends only itself; the log keeps what it said.
  async::set_failure_handler([](std::string_view where, std::string_view what) {
    TEVRA_ERROR(log::targets::kCoreAsync, "task failed", log::str("where", where), log::str("error", what));
  });
  agent::startup_mark_push("tracing_init");
  load_secrets_env();
  agent::startup_mark_push("secrets_env_loaded");
  if (headless_soon) http::preload_http_library();
  const RunResult result = parse_and_run(argv);
  // Whatever the road, a load still going on is waited for before the process ends.
  http::finish_http_preload();
  return result;
}

RunResult run_road(const Cli& cli) {
  if (cli.prompt && cli.command) {
    write_all(stderr, "pavix: --prompt cannot be used with a subcommand\n");
    return 2;
  }
  if (cli.command) return run_subcommand(cli);
  if (cli.prompt) {
    // The library is already loading when run_main saw the prompt option (and starts here when
    // this road was reached some other way).
    http::preload_http_library();
    const RunResult result = run_headless_road(cli);
    http::finish_http_preload();
    return result;
  }
  // The process-wide tool table the screen labels calls by, built once from the real tools
  // before anything can look a name up. Only the screen looks names up: a headless run never
  // builds it (about a third of its main thread's work before the first request).
  tools::tool_registry_init(tools::make_builtin_tool_provider());
  // The interactive road opens the HTTP library with its first request: its threads, started
  // while a load holds the dynamic loader's lock, would wait for the load before the first frame.
  return run_interactive_road(cli);
}

}  // namespace tevra::cli
