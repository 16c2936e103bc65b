/*
 * Lists, shows and ends background tasks, working from the folders the background store keeps, one
 * per task and named by its pid. A listing walks those folders and keeps the tasks of one working
 * directory, whereas a pid given as target is looked up directly, whatever directory it belongs
 * to. Results and complaints are appended to the CommandOutput and the exit code is returned; a
 * failure to read the store travels back as an error instead.
 */
#include "cli/commands/bg_commands.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "core/base/time.h"
#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/log/targets.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using background::BgTaskEntry;

// Text longer than its column is kept whole and pushes the rest to the right; the single spaces
// between the columns still separate them. A pid of nine characters, for example, moves its row by
// one.
std::string listing_line(std::string_view pid, std::string_view started, std::string_view command) {
  return pad_right(pid, 8) + " " + pad_right(started, 25) + " " + std::string(command) + "\n";
}

// A command of 61 characters or more is cut to 57 and "..."; one of 60 fits whole.
std::string listed_command(const std::string& command) {
  if (char_count(command) <= 60) return command;
  return truncate_with_ellipsis(command, 57);
}

void write_details(const BgTaskEntry& task, CommandOutput& output) {
  std::string& o = output.out;
  o += "PID: " + std::to_string(task.pid) + "\n";
  o += std::string("STATUS: ") + (task.running ? "running" : "finished") + "\n";
  o += "CWD: " + task.meta.cwd + "\n";
  o += "STARTED: " + task.meta.started_at;
  // A start that does not parse is still printed as stored, only without the elapsed time.
  if (auto started = base::parse_rfc3339(task.meta.started_at)) {
    // In microseconds: a start centuries away overflows a difference in nanoseconds.
    using std::chrono::microseconds;
    const auto elapsed = (std::chrono::duration_cast<microseconds>(base::now().time_since_epoch()).count() -
                          std::chrono::duration_cast<microseconds>(started->time_since_epoch()).count()) /
                         1000000;
    // A start in the future shows no elapsed time. The division rounds toward zero, so one less
    // than a second ahead still gives "(elapsed 0s)".
    if (elapsed >= 0) o += " (elapsed " + std::to_string(elapsed) + "s)";
  }
  o += "\n";
  if (task.meta.completed_at) o += "COMPLETED: " + base::format_rfc3339_utc(task.meta.completed_at->at) + "\n";
  o += "COMMAND: " + task.meta.command + "\n";
  o += "\n--- log ---\n";
  switch (task.meta.mode) {
    case background::BgMode::kSiblingAgent: o += "(sibling agent task, use bg_status for details)\n"; break;
    case background::BgMode::kForeground: o += "(foreground task, no log file)\n"; break;
    case background::BgMode::kBackground:
      // The log goes out as stored; one that is missing or not UTF-8 text shows nothing.
      if (auto log = read_whole_file(task.log_path); log && *log && base::utf8_is_valid(**log)) o += **log;
      break;
  }
}

}  // namespace

std::expected<std::vector<BgTaskEntry>, background::BgIoError> bg_tasks_in_dir(const std::string& cwd) {
  using background::BgIoError;
  auto root = background::bg_root_dir();
  if (!root) return std::unexpected(root.error());
  // Tasks are matched by comparing this text with the stored cwd, so both have to be in the same
  // form.
  const std::string visible_in = background::bg_cwd_text(fs::path(cwd));
  std::vector<BgTaskEntry> out;
  std::error_code ec;
  fs::directory_iterator it(*root, ec);
  if (ec) {
    // No background folder yet means no tasks, which is an empty list and not a failure.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return std::unexpected(BgIoError{BgIoError::Kind::kOther, ec.message(), ec.value()});
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(BgIoError{BgIoError::Kind::kOther, ec.message(), ec.value()});
    // Kept apart from ec so that one entry whose type cannot be read is skipped without ending the
    // whole listing. Links are tested first because is_directory follows them and would accept a
    // link to a folder.
    std::error_code type_ec;
    if (it->is_symlink(type_ec) || !it->is_directory(type_ec)) continue;
    const std::string name = it->path().filename().native();
    if (!base::utf8_is_valid(name)) continue;
    // Folders with other names, such as "agent-1", are passed over here.
    const auto pid = background::bg_parse_pid(name);
    if (!pid) continue;
    auto entry = background::bg_task_entry(*pid);
    if (!entry) {
      TEVRA_WARN(log::targets::kCliBg, "skipping a background task whose record cannot be read",
                 log::field("pid", *pid), log::str("error", entry.error().to_string()));
      continue;
    }
    // The outer value says the lookup worked, the inner one whether there is a task at all; an
    // empty inner value is skipped without a warning.
    if (*entry && (*entry)->meta.cwd == visible_in) out.push_back(std::move(**entry));
  }
  // A failed increment makes the iterator equal to the end, so the loop simply stops. Without this
  // check a listing cut short would look complete.
  if (ec) return std::unexpected(BgIoError{BgIoError::Kind::kOther, ec.message(), ec.value()});
  return out;
}

std::expected<int, CliError> show_background_tasks(const std::optional<std::string>& target, CommandOutput& output) {
  auto cwd = working_dir_text();
  if (!cwd) return std::unexpected(CliError(cwd.error().to_string()));
  return show_background_tasks_in(*cwd, target, output);
}

std::expected<int, CliError> show_background_tasks_in(const std::string& cwd, const std::optional<std::string>& target,
                                                      CommandOutput& output) {
  if (!target || *target == "list") {
    auto tasks = bg_tasks_in_dir(cwd);
    if (!tasks) return std::unexpected(CliError(tasks.error().to_string()));
    if (tasks->empty()) {
      output.out += "no background tasks in " + cwd + "\n";
      return 0;
    }
    output.out += listing_line("PID", "STARTED", "COMMAND");
    for (const auto& t : *tasks) {
      output.out += listing_line(std::to_string(t.pid), t.meta.started_at, listed_command(t.meta.command));
    }
    return 0;
  }
  // Text that is no pid gives exit code 2, a pid without a task gives 1. The second message prints
  // the parsed number, so "+0012" is reported as pid 12.
  const auto pid = background::bg_parse_pid(*target);
  if (!pid) {
    output.err += "pavix bg: target must be 'list' or a pid, got " + *target + "\n";
    return 2;
  }
  auto task = background::bg_task_entry(*pid);
  if (!task) return std::unexpected(CliError(task.error().to_string()));
  if (!*task) {
    output.err += "pavix bg: pid " + std::to_string(*pid) + " not found\n";
    return 1;
  }
  write_details(**task, output);
  return 0;
}

int kill_background_task(std::int32_t pid, CommandOutput& output) {
  // A number no background command ever had (a typo, another machine's pid) is not a command
  // that has ended: saying "already exited" would tell a script it got what it asked for. Without
  // a home folder there is no task to end either.
  auto dir = background::bg_task_dir(pid);
  std::error_code ec;
  // Has to run before kill_pid, since a task that has been disposed of leaves no folder to
  // recognise it by. A failing exists also returns false, so a folder that cannot be checked is
  // reported as no command.
  if (!dir || !fs::exists(*dir, ec)) {
    output.err += "pavix bg-kill: no background command with pid " + std::to_string(pid) + "\n";
    return 1;
  }
  auto killed = background::kill_pid(pid);
  if (killed && *killed) {
    output.out += "killed " + std::to_string(pid) + "\n";
  } else {
    output.out += std::to_string(pid) + " already exited\n";
  }
  return 0;
}

}  // namespace tevra::cli
