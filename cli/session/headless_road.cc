#include "cli/session/headless_road.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cli/session/agent_launch.h"
#include "cli/session/bootstrap.h"
#include "cli/headless/runner.h"
#include "core/base/time.h"
#include "core/http/http_client.h"
#include "cli/session/reply_language.h"
#include "cli/session/session_config.h"
#include "cli/startup/obeyed_check.h"
#include "cli/startup/session_select.h"
#include "core/agent/background/background_agents.h"
#include "core/agent/startup_marks.h"
#include "core/base/utf8.h"
#include "core/agent/telemetry.h"
#include "core/otel/exporter.h"
#include "core/platform/paths.h"

namespace tevra::cli {

namespace fs = std::filesystem;

std::expected<std::string, CliError> resolve_prompt_text(const std::string& option) {
  if (option != "-") return option;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CliError(platform::last_os_error("").os_text()));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!base::utf8_is_valid(text)) return std::unexpected(CliError("stream did not contain valid UTF-8"));
  return text;
}

RunResult run_headless_road(const Cli& cli) {
  // Tracing and usage reports for this run; ended, without waiting on a silent collector, when
  // the exit code is known or the run is abandoned.
  otel::ScopedTelemetry telemetry(agent::session_spans_finish_open);
  auto loaded = load_session_config();
  if (!loaded) return std::unexpected(loaded.error());
  const std::optional<fs::path> home = platform::home_dir();
  if (!home) return std::unexpected(CliError("no home"));
  auto prompt = resolve_prompt_text(*cli.prompt);
  if (!prompt) return std::unexpected(prompt.error());
  // A prompt of blanks only asks nothing: refused like the empty one, before anything starts.
  if (base::trim_ws(*prompt).empty()) {
    std::fputs("pavix: empty prompt\n", stderr);
    std::fflush(stderr);
    return 2;
  }
  agent::startup_mark("prompt_resolved");
  auto session_id = resolve_session(cli, *home);
  if (!session_id) return std::unexpected(CliError(to_string(session_id.error())));
  agent::startup_mark("session_resolved");
  const std::string cwd = current_dir_string().value_or(".");
  auto language = resolve_language(cli.language, *home, cwd, process_env());
  const BootstrapOptions options = bootstrap_options_from_cli(cli, /*headless=*/true, *home, std::move(*session_id),
                                                              std::move(language));
  // A file the user wrote that cannot be read stops the run before anything starts: going on
  // would run without its rules and hooks, and nobody is there to say that is fine.
  const std::vector<config::FileFault> faults = check_startup_files(startup_files_for(options, cwd));
  if (!faults.empty()) return std::unexpected(CliError(config::file_faults_stop_text(faults, /*headless=*/true)));
  // What changed in the files pavix obeys while a session ended without its last look stops the
  // run before any of it takes effect. Declared before the stack: its last look comes after the
  // stack's end.
  const ObeyedStart obeyed = settle_obeyed_files(startup_files_for(options, cwd), /*headless=*/true, nullptr);
  if (!obeyed.go_on) return std::unexpected(CliError(obeyed.stop_text));
  auto stack = build_stack(options, loaded->config);
  if (!stack) return std::unexpected(stack.error());

  // Attachments that cannot be used end the run before the agent starts; the log this run
  // created is then still empty and the stack's guard removes it.
  auto command = headless::build_prompt_command(*prompt, http::shared_http_client(), async::CancelToken());
  if (!command) return headless::write_attachment_failures(STDERR_FILENO, command.error());
  if (auto todos = stack->config.shared.todo_store) {
    (void)headless::retire_stale_todos(*todos, *stack->session_writer,
                                       static_cast<std::uint64_t>(base::unix_millis(base::now())));
  }

  if (!options.no_session) {
    // Where the session is kept, for a host or a script to find it again; a path that is not
    // valid text is left out. Written here, after the attachments are known to be usable, so it
    // never names the log that a refused start removes again.
    const std::string path = stack->session_writer->path().string();
    if (base::utf8_is_valid(path)) {
      std::fputs(("session: " + path + "\n").c_str(), stderr);
      std::fflush(stderr);
    }
  }

  headless::HeadlessOptions run;
  run.sse = cli.sse;
  run.verbose = cli.verbose;
  run.bypass_permissions = stack->config.bypass_permissions;
  if (!options.no_session) run.session_log_path = stack->session_writer->path();
  run.tool_classes = headless::tool_classes_from(stack->tools);
  run.agent_end_wait = headless::agent_end_wait(stack->config.hooks.get());
  run.interrupted_end_wait = headless::session_end_wait(stack->config.hooks.get());
  AgentLaunch& launch = stack->launch;
  if (auto hub = launch.hub) {
    run.running_background_agents = [hub] { return agent::background::hub_running_agents(*hub); };
    run.stop_background_agents = [hub] { agent::background::hub_shutdown(*hub); };
    // Plain mode refuses what needs a human: a background agent's question to the main agent is
    // refused at once, so the run never waits out the question's time-out.
    if (!cli.sse) hub->parent_questions_refused = std::string(agent::background::kParentQuestionsRefused);
  }
  auto handle = launch_agent(*stack, launch, task_log::TaskRecording::new_id());
  // The loop writes the header before it reads the prompt.
  stack->log_guard.keep();
  auto result = headless::run_headless(run, std::move(handle), std::move(*command));
  release_agent_launch(launch);
  if (!result) return std::unexpected(CliError(result.error().to_string()));
  return *result;
}

}  // namespace tevra::cli
