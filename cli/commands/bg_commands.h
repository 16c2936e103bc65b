// `bg` and `bg-kill`: list, show and dispose of the background tasks started in the working
// directory. `bg` reads what the background store keeps (a shown task says whether its process
// still runs); `bg-kill` ends a task's whole process group and removes its folder.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cli/args/cli_error.h"
#include "cli/commands/command_io.h"
#include "core/background/bg_store.h"

namespace tevra::cli {

// The background tasks whose `cwd` is `cwd` (made canonical first when possible), in the order
// of the background folder's listing. Unlike the store's scan it removes nothing: a listing
// must not destroy what it lists. A task whose meta.json cannot be read is left out.
std::expected<std::vector<background::BgTaskEntry>, background::BgIoError> bg_tasks_in_dir(const std::string& cwd);

// `bg [TARGET]`: the listing ("list" or no target) or one task with its log. Exit 0, 1 or 2.
std::expected<int, CliError> show_background_tasks(const std::optional<std::string>& target, CommandOutput& output);
std::expected<int, CliError> show_background_tasks_in(const std::string& cwd, const std::optional<std::string>& target,
                                                      CommandOutput& output);

// `bg-kill PID`: ends the task's process group (SIGTERM, a short grace, SIGKILL) and removes its
// folder: "killed <pid>" when it was running, "<pid> already exited" otherwise (exit 0). A number
// with no task folder is no background command: it says so on standard error and exits 1.
int kill_background_task(std::int32_t pid, CommandOutput& output);

}  // namespace tevra::cli
