#include "core/tools/shell/shell_run.h"

#include <memory>
#include <vector>

#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/platform/process.h"
#include "core/tools/shell/background_shell.h"
#include "core/tools/shell/bash_command.h"
#include "core/tools/shell/stream_capture.h"

namespace tevra::tools::shell {

using provider::AgentError;

AgentError tool_error(std::string message) {
  AgentError e;
  e.kind = AgentError::Kind::kTool;
  e.message = std::move(message);
  return e;
}

namespace {

// How long a command's keeper is given to leave once the command has ended, as it does at once
// when the command left nothing running.
constexpr std::chrono::milliseconds kLeftoversSettle{50};

struct Stream {
  std::shared_ptr<StreamCapture> capture = std::make_shared<StreamCapture>();
  std::optional<std::filesystem::path> spill_path;
  std::shared_ptr<SpillFile> spill;
  std::unique_ptr<OutputPump> pump;
};

void start_stream(Stream& s, int fd, const ShellRunRequest& req, std::shared_ptr<OutputLog> log) {
  s.spill_path = spill_path_for(req.session_log_path);
  if (s.spill_path) s.spill = std::make_shared<SpillFile>(*s.spill_path, req.output_file_limit);
  std::optional<LiveOutput> live;
  if (req.live_call_id) live = LiveOutput{*req.live_call_id, req.events};
  s.pump = std::make_unique<OutputPump>(fd, s.capture, s.spill, std::move(live), std::move(log));
}

// The stream's text for the model. The spill file it may point to: none when there is none, or
// when a write failed (the model is not sent to read a half file); one that holds only the first
// part of a flood is named as such.
std::string render(const Stream& s) {
  if (!s.spill) return render_stream_text(*s.capture, std::nullopt);
  return render_stream_text(*s.capture, s.spill->intact_path(), s.spill->kept_only());
}

std::vector<OutputPump*> pumps_of(std::vector<Stream>& streams) {
  std::vector<OutputPump*> out;
  for (auto& s : streams) out.push_back(s.pump.get());
  return out;
}

}  // namespace

std::expected<ShellRunOutcome, AgentError> run_shell_command(const ShellRunRequest& req) {
  const auto start = std::chrono::steady_clock::now();
  auto options = build_bash_command(req.script);
  if (!options) return std::unexpected(tool_error(options.error()));
  options->cwd = req.cwd;
  apply_color_env(*options);
  apply_host_env(*options, req.managed_dir);
  options->stdout_mode = platform::Stdio::pipe;
  options->stderr_mode = req.capture_stderr ? platform::Stdio::pipe : platform::Stdio::null;
  options->kill_grace = req.kill_grace;
  // A timeout, an interrupt or, once it has moved to the background, any kill reaches whatever
  // the command started, however it detached.
  options->contain_descendants = true;

  auto spawned = platform::Child::spawn(*options);
  if (!spawned) return std::unexpected(tool_error(req.tool_name + ": spawn: " + spawned.error().os.os_text()));
  platform::Child child = std::move(*spawned);
  if (child.stdout_fd() < 0) return std::unexpected(tool_error(req.tool_name + ": stdout pipe missing"));
  if (req.capture_stderr && child.stderr_fd() < 0) {
    return std::unexpected(tool_error(req.tool_name + ": stderr pipe missing"));
  }

  // A command that may leave the foreground has both streams copied, as they arrive, into the
  // file that becomes its log then.
  std::optional<PendingOutput> pending = req.foreground_budget && req.background_owner &&
                                                 *req.foreground_budget < req.limit
                                             ? PendingOutput::create(req.output_file_limit)
                                             : std::nullopt;
  const std::shared_ptr<OutputLog> tee = pending ? pending->log() : nullptr;

  // Standard output first, as the front end expects its lines to start there. Shared with the
  // background watcher should the command move there.
  auto shared_streams = std::make_shared<std::vector<Stream>>(req.capture_stderr ? 2 : 1);
  std::vector<Stream>& streams = *shared_streams;
  start_stream(streams[0], child.release_stdout(), req, tee);
  if (req.capture_stderr) start_stream(streams[1], child.release_stderr(), req, tee);

  ShellRunOutcome out;
  const auto wait_start = std::chrono::steady_clock::now();
  const auto deadline = wait_start + req.limit;
  const auto move_at = wait_start + req.foreground_budget.value_or(req.limit);
  for (;;) {
    // Checked in this order when several are due: the interrupt, the exit, the time limit.
    if (req.cancel.is_cancelled()) {
      TEVRA_DEBUG(log::targets::kCoreToolsRunBash, "tool " + req.tool_name + ": cancel observed, exiting");
      child.kill_group();
      join_pumps(pumps_of(streams), std::chrono::milliseconds(100));
      return std::unexpected(AgentError::cancelled());
    }
    auto now = std::chrono::steady_clock::now();
    auto until = pending ? std::min(deadline, move_at) : deadline;
    auto step = std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(25), std::max(until - now, std::chrono::steady_clock::duration::zero()));
    if (auto status = child.wait(std::chrono::duration_cast<std::chrono::milliseconds>(step))) {
      out.exit_code = status->code;
      break;
    }
    now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      platform::ExitStatus status = child.kill_group();
      out.exit_code = status.code;
      out.timed_out = true;
      break;
    }
    if (pending && now >= move_at) {
      // Past the foreground budget: the command goes on in the background and the call answers
      // with what it printed so far. It keeps its time limit.
      MovingCommand moving{std::move(child), std::move(*pending),
                           [shared_streams] {
                             join_pumps(pumps_of(*shared_streams), std::chrono::milliseconds(2000));
                             for (auto& s : *shared_streams) {
                               if (s.spill) s.spill->flush();
                             }
                           },
                           deadline};
      pending.reset();
      auto moved = move_to_background(std::move(moving), *req.background_owner, req.cancel);
      if (!moved) {
        // It could not be recorded: it stays in the foreground to its end, as before.
        child = std::move(moved.error().child);
        continue;
      }
      for (auto& s : streams) s.pump->move_to_log();
      for (auto& s : streams) {
        if (s.spill) s.spill->flush();
      }
      out.moved = std::move(*moved);
      out.elapsed_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      out.stdout_text = render(streams[0]);
      if (req.capture_stderr) out.stderr_text = render(streams[1]);
      return out;
    }
  }

  join_pumps(pumps_of(streams), std::chrono::milliseconds(2000));
  for (auto& s : streams) {
    if (s.spill) s.spill->flush();
  }
  // What it left running, however it detached, is not let go unkept.
  if (req.keep_leftovers && !out.timed_out && child.leftovers_alive(kLeftoversSettle)) {
    out.leftovers_kept = req.keep_leftovers(std::move(child));
    out.leftovers_ended = !out.leftovers_kept;
  }
  out.elapsed_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.stdout_text = render(streams[0]);
  if (req.capture_stderr) out.stderr_text = render(streams[1]);
  return out;
}

}  // namespace tevra::tools::shell
