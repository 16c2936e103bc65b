#include "cli/session/interactive_road.h"

#include <unistd.h>

#include <cstdio>

#include "cli/session/agent_launch.h"
#include "core/agent/telemetry.h"
#include "core/otel/exporter.h"
#include "cli/session/bootstrap.h"
#include "cli/startup/obeyed_check.h"
#include "cli/startup/trust_question.h"
#include "cli/headless/runner.h"
#include "cli/session/session_config.h"
#include "cli/session/reply_language.h"
#include "cli/startup/session_select.h"
#include "core/agent/slash/session_commands.h"
#include "core/agent/startup_marks.h"
#include "core/mcp/manager.h"
#include "core/platform/paths.h"
#include "cli/session/interactive_runner.h"
#include "cli/session/mcp_oauth_sign_in.h"
#include "core/provider/factory.h"
#include "core/provider/signin.h"
#include "ui/tui/app/app.h"
#include "ui/tui/modals/login_modal.h"
#include "ui/tui/modals/file_faults_box.h"
#include "ui/tui/modals/trust_box.h"
#include "core/host/project_channel.h"
#include "core/agent/background/bg_snapshot.h"
#include "core/agent/background/bg_turn_dispatch.h"

namespace tevra::cli {

namespace fs = std::filesystem;

namespace {

// The model the start would use, as far as the sign-in gate needs it: the active choice when
// there is one, else the model of the profile in use ("pavix-router/auto" for no profile name).
std::optional<std::string> signin_gate_model_id(const config::Config& config,
                                                const std::optional<std::string>& profile) {
  if (config.active) {
    auto resolved = provider::resolve_active_model(config);
    if (!resolved) return std::nullopt;
    return std::visit(
        [](const auto& m) -> std::string {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, provider::resolved::Builtin>) {
            return m.id;
          } else if constexpr (std::is_same_v<M, provider::CacheEntry>) {
            return "pavix-router/" + m.model_id;
          } else {
            return m.model;
          }
        },
        *resolved);
  }
  const std::string name = profile.value_or(config.default_profile);
  auto it = config.profiles.find(name);
  if (it != config.profiles.end()) return it->second.model;
  if (name.empty()) return std::string("pavix-router/auto");
  return std::nullopt;
}

// Ctrl+B's hand-over bound to the launch's spawner and hub; none when either is missing (a
// session whose log is discarded has no spawner), and Ctrl+B then moves no turn.
tui::app::TurnDispatcher turn_dispatcher(const AgentLaunch& launch) {
  if (!launch.background || !launch.background->spawner || !launch.background->hub) return nullptr;
  return [spawner = launch.background->spawner, hub = launch.background->hub](
             tui::app::TurnDispatchRequest request, const std::vector<provider::Message>& history) {
    std::vector<agent::background::InterruptedCall> interrupted;
    for (auto& c : request.interrupted) interrupted.push_back({std::move(c.call_id), std::move(c.output)});
    return agent::background::dispatch_running_turn(
        *spawner, hub,
        agent::background::TurnDispatch{std::move(request.label), std::move(request.prompt), request.at,
                                        std::move(request.cwd), std::move(request.parent_session_path),
                                        std::move(request.session_writer), std::move(request.monitor_events),
                                        std::move(interrupted)},
        history);
  };
}

// The sign-in screen, at most once per start.
struct SigninGate {
  bool ran = false;
  bool done = false;
  bool alternate_screen = false;

  // An exit code or error that ends the start, or nothing to go on.
  std::optional<RunResult> run() {
    ran = true;
    auto outcome = tui::run_login_modal();
    if (!outcome) return RunResult(std::unexpected(CliError(outcome.error().to_string())));
    switch (outcome->kind) {
      case tui::LoginOutcome::Kind::kSuccess:
        agent::startup_mark("login_gate_done");
        done = true;
        alternate_screen = outcome->alternate_screen_active;
        return std::nullopt;
      case tui::LoginOutcome::Kind::kCancelled: return RunResult(0);
      case tui::LoginOutcome::Kind::kFailed: return RunResult(std::unexpected(CliError(outcome->message)));
    }
    return std::nullopt;
  }
  // The success screen stays until the UI takes over, or until an error is printed.
  void leave_screen() {
    if (!alternate_screen) return;
    alternate_screen = false;
    tui::app::leave_alternate_screen_unless_fullscreen();
  }
  ~SigninGate() { leave_screen(); }
};

// How this start can put the folder-trust question: the box on a full terminal, else the
// numbered question in line mode (the REPL's case) when it can be answered, else not at all.
FolderTrustAsker folder_trust_asker() {
  if (::isatty(0) == 1 && ::isatty(1) == 1) {
    return [](const config::FolderTrustQuestion& question) {
      auto answer = tui::run_trust_box(question);
      // A terminal that cannot show the box cannot show the UI either; its error comes from there.
      return answer ? *answer : config::FolderTrustAnswer::kDecline;
    };
  }
  return line_folder_trust_asker();
}

// The same for the question on files that cannot be read.
FileFaultsAsker file_faults_asker() {
  if (::isatty(0) == 1 && ::isatty(1) == 1) {
    return [](const std::vector<config::FileFault>& faults) {
      auto answer = tui::run_file_faults_box(faults);
      return answer ? *answer : config::FileFaultsAnswer::kQuit;
    };
  }
  return line_file_faults_asker();
}

}  // namespace

RunResult run_interactive_road(const Cli& cli) {
  // Tracing and usage reports for this run, ended when it returns.
  otel::ScopedTelemetry telemetry(agent::session_spans_finish_open);
  auto loaded = load_session_config();
  if (!loaded) return std::unexpected(loaded.error());
  const std::optional<fs::path> home = platform::home_dir();
  if (!home) return std::unexpected(CliError("no home"));
  auto session_id = resolve_session(cli, *home);
  if (!session_id) return std::unexpected(CliError(to_string(session_id.error())));
  agent::startup_mark("session_resolved");
  const std::string cwd = current_dir_string().value_or(".");
  auto language = resolve_language(cli.language, *home, cwd, process_env());
  if (cli.no_session) {
    // An interactive session is always recorded, so it can be resumed.
    std::fputs("pavix: --no-session is ignored for interactive sessions\n", stderr);
    std::fflush(stderr);
  }
  BootstrapOptions options = bootstrap_options_from_cli(cli, /*headless=*/false, *home, std::move(*session_id),
                                                        std::move(language));
  // Before the bootstrap reads anything of the project into effect (memory, hooks, MCP servers,
  // rules), the user decides whether the project's own files may add hooks, servers, allow rules
  // and folders.
  const TrustOutcome trust = settle_folder_trust(*home, cwd, folder_trust_asker(), [](std::string_view notice) {
    std::fwrite(notice.data(), 1, notice.size(), stderr);
    std::fflush(stderr);
  });
  if (trust.quit) return 0;
  options.project_grants = trust.grants;
  // A file the user wrote that cannot be read is shown before anything starts; the session goes
  // on without it only when the user says so.
  const FileFaultsOutcome faults = settle_file_faults(check_startup_files(startup_files_for(options, cwd)),
                                                      /*headless=*/false, file_faults_asker(),
                                                      [](std::string_view notice) {
                                                        std::fwrite(notice.data(), 1, notice.size(), stderr);
                                                        std::fflush(stderr);
                                                      });
  if (!faults.go_on) return std::unexpected(CliError(faults.stop_text));
  options.files_gone_without = faults.accepted;
  // What changed in the files pavix obeys while a session ended without its last look is asked
  // about before any of it takes effect. Declared before the stack: its last look comes after the
  // stack's end.
  const ObeyedStart obeyed = settle_obeyed_files(startup_files_for(options, cwd), /*headless=*/false,
                                                 line_obeyed_changes_asker());
  if (!obeyed.go_on) return std::unexpected(CliError(obeyed.stop_text));
  // The sign-in screen belongs to the full-screen UI; line mode goes straight to the bootstrap,
  // so a router model without a sign-in ends with the missing-credential error there.
  SigninGate gate;
  std::expected<AgentStack, CliError> stack = std::unexpected(CliError(""));
  for (;;) {
    const bool fullscreen_possible = ::isatty(0) == 1 && ::isatty(1) == 1;
    if (fullscreen_possible && !gate.done) {
      const std::optional<std::string> model = signin_gate_model_id(loaded->config, cli.profile);
      if (model && model->starts_with("pavix-router/") && !provider::read_product_login_token()) {
        if (auto stop = gate.run()) return *stop;
      }
    }
    stack = build_stack(options, loaded->config);
    if (stack) break;
    if (!stack.error().missing_router_credential || !fullscreen_possible || gate.ran)
      return std::unexpected(stack.error());
    if (auto stop = gate.run()) return *stop;
  }
  gate.leave_screen();
  agent::startup_mark("tui_starting");

  InteractiveInputs in;
  auto& ctx = in.context;
  ctx.profile_name = stack->choices.profile_name;
  ctx.model = stack->profile.model;
  ctx.cwd = stack->cwd.string();
  ctx.session_path = stack->session_writer->path();
  ctx.base_url = stack->profile.base_url;
  ctx.memory_file_count = stack->memory.files.size();
  // Skills loaded at start complete after "/" and list in the help panel from the first frame.
  if (const auto& registry = stack->config.shared.skill_registry) {
    for (const auto& [name, skill] : registry->skills) {
      ctx.skill_names.push_back(name);
      ctx.skill_descriptions.push_back(skill.description);
    }
  }
  ctx.context_window = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(stack->profile.context_window_tokens, UINT32_MAX));
  ctx.yolo = stack->config.bypass_permissions;
  // The project's own MCP servers are withheld in an untrusted folder; the panel's sign-in
  // withholds them too.
  ctx.mcp_sign_in = make_mcp_sign_in_link(stack->cwd, trust.grants != permissions::ProjectGrants::kApply
                                                          ? mcp::McpProjectFile::kSkip
                                                          : mcp::McpProjectFile::kRead);
  ctx.accept_edits = stack->config.accept_edits->load();
  ctx.plan_mode = stack->config.plan_mode && stack->config.plan_mode->load();
  // Leaving the full-screen UI waits for the SessionEnd hooks as a headless run does.
  in.tui.loop.session_end_wait = headless::session_end_wait(stack->config.hooks.get());
  ctx.compact_soft_pct = stack->profile.context_compact_soft_threshold_pct;
  ctx.compact_hard_pct = stack->profile.context_compact_hard_threshold_pct;
  if (stack->mcp_manager) {
    McpSummary summary;
    for (const auto& row : mcp::mcp_manager_status_snapshot(*stack->mcp_manager)) {
      if (row.status == "ready") {
        ++summary.ready;
      } else if (row.status == "failed" || row.status.starts_with("crashed")) {
        ++summary.failed;
      } else {
        ++summary.pending;
      }
    }
    ctx.mcp_summary = summary;
  }
  in.project_key = stack->choices.project_key;
  {
    // The host's project list names the space on the welcome card.
    agent::slash::ProjectList list = agent::slash::space_load_project_list();
    in.project_list.current = std::move(list.current);
    for (auto& space : list.spaces) {
      agent::ProjectEntry entry;
      entry.project_key = std::move(space.project_key);
      if (!space.display_name.empty()) entry.display_name = std::move(space.display_name);
      in.project_list.spaces.push_back(std::move(entry));
    }
  }
  AgentLaunch& launch = stack->launch;
  if (auto hub = launch.hub) {
    // As an --sse run does when its host leaves: the line REPL's user leaving stops the agents.
    in.repl.stop_background_agents = [hub] {
      std::vector<std::string> running = agent::background::hub_running_agents(*hub);
      agent::background::hub_shutdown(*hub);
      return running;
    };
  }
  ctx.dispatch_turn = turn_dispatcher(launch);
  ctx.space_link = make_space_link(stack->host_channel);
  ctx.report_space_selection = [](std::string_view project_key) { return host::send_space_selection(project_key); };
  ctx.running_background_tasks = [](const fs::path& session_log) -> std::uint64_t {
    auto tasks = agent::background::bg_list_session_tasks(session_log);
    if (!tasks) return 0;
    std::uint64_t running = 0;
    for (const auto& [id, meta] : *tasks)
      if (meta.status == background::BgStatus::kRunning) ++running;
    return running;
  };
  AgentStack* s = &*stack;
  AgentLaunch* l = &launch;
  in.spawn = [s, l] {
    auto handle = launch_agent(*s, *l, task_log::TaskRecording::new_id());
    // The loop writes the header before it reads its first command.
    s->log_guard.keep();
    return handle;
  };
  auto ran = run_interactive(std::move(in));
  release_agent_launch(launch);
  if (!ran) return std::unexpected(CliError(ran.error()));
  return *ran;
}

}  // namespace tevra::cli
