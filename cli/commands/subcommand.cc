/*
 * Turns a parsed command line into one handler call and a single round of printing. run_subcommand
 * makes an empty CommandOutput, notes in it whether standard output is a terminal, and passes it
 * to run_with_output, which picks the handler by the type held in the command variant. The handler
 * fills the shared buffers and returns an exit code or an error; only then are the error text and
 * after it the ordinary text printed. The terminal flag has to be set before the dispatch, because
 * handlers such as list_tasks read it while they build their text.
 */
#include "cli/commands/subcommand.h"

#include <string>
#include <type_traits>

#include "cli/commands/accept_changes.h"
#include "cli/commands/bg_commands.h"
#include "cli/commands/command_io.h"
#include "cli/commands/discovery_command.h"
#include "cli/commands/hooks_listing.h"
#include "cli/commands/hooks_test.h"
#include "cli/commands/index_command.h"
#include "cli/commands/mcp_command.h"
#include "cli/commands/model_commands.h"
#include "cli/commands/plugin_commands.h"
#include "cli/commands/sessions.h"
#include "cli/commands/tasks_list.h"
#include "cli/commands/tasks_show.h"

namespace tevra::cli {
namespace {

// Depends on the type parameter, so the static_assert that uses it is judged only when the last
// branch is instantiated for a type that no earlier branch took.
template <class>
inline constexpr bool kUnhandledCommand = false;

// Runs the command, which leaves its texts in `output`.
RunResult run_with_output(const CliCommand& command, const Cli& cli, CommandOutput& output) {
  return std::visit(
      [&](const auto& args) -> RunResult {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, ConfigArgs>) {
          return show_config(cli, output);
        } else if constexpr (std::is_same_v<T, CapabilitiesArgs>) {
          return print_capabilities(args, output);
        } else if constexpr (std::is_same_v<T, SelectModelArgs>) {
          return select_model(args, output);
        } else if constexpr (std::is_same_v<T, EffortArgs>) {
          return set_effort(args.value, output);
        } else if constexpr (std::is_same_v<T, TasksArgs>) {
          if (const auto* list = std::get_if<TasksList>(&args.command)) return list_tasks(list->limit, output);
          return tasks_command_run(std::get<TasksShow>(args.command).id, output);
        } else if constexpr (std::is_same_v<T, DiscoveryArgs>) {
          return discovery_command_run(std::get<DiscoveryList>(args.command).kind, output);
        } else if constexpr (std::is_same_v<T, IndexArgs>) {
          return run_index_command(args, output);
        } else if constexpr (std::is_same_v<T, SessionsArgs>) {
          return sessions_command_run(args, output);
        } else if constexpr (std::is_same_v<T, BgArgs>) {
          return show_background_tasks(args.target, output);
        } else if constexpr (std::is_same_v<T, BgKillArgs>) {
          return kill_background_task(args.pid, output);
        } else if constexpr (std::is_same_v<T, McpArgs>) {
          return run_mcp_command(args, output);
        } else if constexpr (std::is_same_v<T, PluginArgs>) {
          return plugin_command_run(args, output);
        } else if constexpr (std::is_same_v<T, AcceptChangesArgs>) {
          return accept_changes(output);
        } else if constexpr (std::is_same_v<T, HooksArgs>) {
          // `hooks` without a further word lists, just like HooksList. The emptiness test comes
          // first because the lines below dereference the optional.
          if (!args.command || std::holds_alternative<HooksList>(*args.command)) return list_hooks(output);
          if (const auto* show = std::get_if<HooksShow>(&*args.command)) return show_hooks(show->event, output);
          const auto& test = std::get<HooksTest>(*args.command);
          return hooks_command_run(test.event, test.tool, output);
        } else {
          // Every subcommand has a branch above: a new one does not compile until it has its own.
          static_assert(kUnhandledCommand<T>, "a subcommand without a branch");
        }
      },
      command);
}

}  // namespace

RunResult run_subcommand(const Cli& cli) {
  // The call below dereferences cli.command, which is undefined for an empty optional, so this
  // test has to stay in front of it.
  if (!cli.command) return std::unexpected(CliError("pavix: no subcommand given"));
  CommandOutput output;
  output.terminal = stdout_is_terminal();
  RunResult result = run_with_output(*cli.command, cli, output);
  // The texts go out whatever the result: a command that ends with an exit code other than 0
  // has said why on standard error.
  print_stderr_text(output.err);
  // A failed write to standard output replaces the command's own result, even an exit code of 0,
  // so that lost output is reported as an error.
  if (auto printed = print_stdout_text(output.out); !printed) {
    return std::unexpected(CliError(printed.error().to_string()));
  }
  return result;
}

}  // namespace tevra::cli
