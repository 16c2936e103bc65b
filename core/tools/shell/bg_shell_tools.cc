/*
 * Implements the tools that list, read and kill the background processes recorded for the working
 * folder. Each call parses its JSON input through the Describe specialisations, then asks the
 * background store; reading and killing first look the pid up in that folder. The tools keep no
 * state between calls: a reader continues by passing the returned next_offset back as
 * since_offset. Failures come back as tool errors in the unexpected side of the result.
 */
#include "core/tools/shell/bg_shell_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <re2/re2.h>

#include "core/background/bg_store.h"
#include "core/base/utf8.h"
#include "core/json/json.h"
#include "core/platform/os_error.h"
#include "core/tools/shell/shell_run.h"

namespace tevra::tools::shell {
namespace {
struct ListBackgroundInput {};
struct KillBackgroundInput {
  std::int32_t pid = 0;
};
struct ReadBackgroundOutputInput {
  std::int32_t pid = 0;
  std::uint64_t since_offset = 0;
  std::optional<std::string> filter;
};
}  // namespace
}  // namespace tevra::tools::shell

namespace tevra::json {
namespace sh = tevra::tools::shell;
// The specialisations sit ahead of the call methods because read_json_value needs them when it is
// instantiated there.
template <>
struct Describe<sh::ListBackgroundInput> {
  static constexpr std::string_view name = "ListBackgroundInput";
  // No field to read: clang sees the empty list go unused for a type local to this file.
  [[maybe_unused]] static inline const auto fields = std::tuple{};
};
template <>
struct Describe<sh::KillBackgroundInput> {
  using R = sh::KillBackgroundInput;
  static constexpr std::string_view name = "KillBackgroundInput";
  static inline const auto fields = std::tuple{field("pid", &R::pid)};
};
template <>
struct Describe<sh::ReadBackgroundOutputInput> {
  using R = sh::ReadBackgroundOutputInput;
  static constexpr std::string_view name = "ReadBackgroundOutputInput";
  static inline const auto fields = std::tuple{field("pid", &R::pid),
                                               field("since_offset", &R::since_offset, with_default(std::uint64_t{0})),
                                               field("filter", &R::filter, omit_if_none)};
};
}  // namespace tevra::json

namespace tevra::tools::shell {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Counts characters, not bytes, so the cut never splits a UTF-8 sequence. Up to 80 characters stay
// whole; 81 or more become the first 77 plus "...", which is 80 again.
std::string cut_command(std::string_view command) {
  if (base::utf8_count(command) <= 80) return std::string(command);
  std::size_t pos = 0;
  for (int i = 0; i < 77; ++i) pos += base::utf8_decode_at(command, pos).length;
  return std::string(command.substr(0, pos)) + "...";
}

std::string os_text(int code) { return platform::errno_text(code) + " (os error " + std::to_string(code) + ")"; }

}  // namespace

// Works on the raw input, before any parsing, so pid may be of any JSON type. A string is shown
// without quotes, other values as JSON; with no usable pid the general summary is used.
std::string pid_input_summary(const json& input) {
  if (input.is_object()) {
    auto it = input.find("pid");
    if (it != input.end() && !it->is_null()) {
      // The replace handler keeps dump from throwing on invalid UTF-8.
      return it->is_string() ? it->get<std::string>() : it->dump(-1, ' ', false, json::error_handler_t::replace);
    }
  }
  return tool_input_summary(input);
}

ToolCallText ShellBgListTool::call(json input, const ToolContext& context) const {
  auto parsed = tevra::json::read_json_value<ListBackgroundInput>(input);
  if (!parsed) return std::unexpected(tool_error("shell_bg_list: invalid input: " + parsed.error().to_string()));
  auto entries = background::bg_list_tasks_for_cwd(context.working_dir);
  if (!entries) {
    return std::unexpected(
        tool_error("background_fs: scan " + context.working_dir.string() + ": " + entries.error().to_string()));
  }
  if (entries->empty()) return "no background processes";
  std::string out = "pid | running? | started_at | command";
  for (const auto& e : *entries) {
    out += "\n" + std::to_string(e.pid) + " | " + (e.running ? "true" : "false") + " | " + e.meta.started_at + " | " +
           cut_command(e.meta.command);
  }
  return out;
}

std::string ShellBgReadTool::input_summary(const json& input) const { return pid_input_summary(input); }

ToolCallText ShellBgReadTool::call(json input, const ToolContext& context) const {
  auto parsed = tevra::json::read_json_value<ReadBackgroundOutputInput>(input);
  if (!parsed) return std::unexpected(tool_error("shell_bg_read: invalid input: " + parsed.error().to_string()));
  const auto& in = *parsed;
  auto entry = background::bg_task_entry_in_cwd(context.working_dir, in.pid);
  // Two layers: the outer one fails when the lookup itself fails, the inner one is empty when the
  // folder has no such pid.
  if (!entry) return std::unexpected(tool_error(entry.error()));
  if (!*entry) return std::unexpected(tool_error("shell_bg_read: unknown pid " + std::to_string(in.pid)));
  const auto& e = **entry;

  std::string log;
  std::uint64_t next_offset = 0;
  int fd = ::open(e.log_path.c_str(), O_RDONLY | O_CLOEXEC);
  // A log that doesn't exist is no error: the result then has an empty log and next_offset 0.
  if (fd < 0 && errno != ENOENT) {
    return std::unexpected(tool_error("shell_bg_read: open log " + e.log_path.string() + ": " + os_text(errno)));
  }
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      next_offset = static_cast<std::uint64_t>(st.st_size);
      // With 500 bytes in the log, since_offset 200 reads from byte 200, while 500 or more skips
      // the read and returns an empty log with next_offset 500. The test also makes the cast to
      // off_t below fit.
      if (in.since_offset < next_offset) {
        if (::lseek(fd, static_cast<off_t>(in.since_offset), SEEK_SET) < 0) {
          // Saved before close, which may overwrite errno.
          int code = errno;
          ::close(fd);
          return std::unexpected(tool_error("shell_bg_read: seek: " + os_text(code)));
        }
        char buf[8192];
        for (;;) {
          ssize_t n = ::read(fd, buf, sizeof buf);
          if (n < 0) {
            // A signal interrupted the read before any data came, so it is tried again.
            if (errno == EINTR) continue;
            int code = errno;
            ::close(fd);
            return std::unexpected(tool_error("shell_bg_read: read: " + os_text(code)));
          }
          if (n == 0) break;
          log.append(buf, static_cast<std::size_t>(n));
        }
        // since_offset counts bytes, so it has to fall on a character boundary: a slice that
        // starts inside a multi-byte character is rejected here.
        if (!base::utf8_is_valid(log)) {
          ::close(fd);
          return std::unexpected(tool_error("shell_bg_read: read: stream did not contain valid UTF-8"));
        }
      }
    }
    ::close(fd);
  }

  // The filter only thins out the returned text; next_offset still counts bytes of the unfiltered
  // log.
  if (in.filter) {
    RE2::Options opts;
    // RE2 would otherwise log a bad pattern itself; the error goes back to the caller instead.
    opts.set_log_errors(false);
    RE2 re(*in.filter, opts);
    if (!re.ok()) return std::unexpected(tool_error("shell_bg_read: invalid filter regex: " + re.error()));
    std::string kept;
    // Testing kept for emptiness would not do, because a matching blank line adds nothing to it
    // yet still needs a separator after it.
    bool first = true;
    std::size_t pos = 0;
    while (pos < log.size()) {
      std::size_t nl = log.find('\n', pos);
      // A view into log, which is why log is replaced only after the loop.
      std::string_view line(log.data() + pos, (nl == std::string::npos ? log.size() : nl) - pos);
      pos = nl == std::string::npos ? log.size() : nl + 1;
      // Drops the CR of a CRLF ending so that a pattern ending in $ can match. With filter "a",
      // "a\r\nb\nab" becomes "a\nab".
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!RE2::PartialMatch(line, re)) continue;
      if (!first) kept += '\n';
      first = false;
      kept += line;
    }
    log = std::move(kept);
  }

  // nlohmann::json sorts object keys, so the order of these assignments doesn't affect the output.
  json meta = json::object();
  meta["command"] = e.meta.command;
  meta["completed_at"] = e.meta.completed_at ? json(background::format_utc_z(e.meta.completed_at->at)) : json(nullptr);
  meta["cwd"] = e.meta.cwd;
  meta["mode"] = std::string(background::bg_mode_name(e.meta.mode));
  meta["started_at"] = e.meta.started_at;
  json out = json::object();
  out["alive"] = e.running;
  if (in.filter) out["filter_applied"] = *in.filter;
  out["log"] = std::move(log);
  out["meta"] = std::move(meta);
  out["next_offset"] = next_offset;
  if (e.running) {
    out["note"] =
        "still running; you will be notified automatically when it exits \u2014 no need to call shell_bg_read again "
        "just to check for completion";
  }
  out["pid"] = e.pid;
  out["status"] = e.running ? "running" : "finished";
  // The log was checked above, but the command, cwd and filter were not; replace keeps bad bytes
  // in them from throwing.
  return out.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string ShellBgKillTool::input_summary(const json& input) const { return pid_input_summary(input); }

ToolCallText ShellBgKillTool::call(json input, const ToolContext& context) const {
  auto parsed = tevra::json::read_json_value<KillBackgroundInput>(input);
  if (!parsed) return std::unexpected(tool_error("shell_bg_kill: invalid input: " + parsed.error().to_string()));
  // kill_pid takes just the number, so this lookup is what limits the tool to processes of the
  // working folder.
  auto entry = background::bg_task_entry_in_cwd(context.working_dir, parsed->pid);
  if (!entry) return std::unexpected(tool_error(entry.error()));
  if (!*entry) return std::unexpected(tool_error("shell_bg_kill: unknown pid " + std::to_string(parsed->pid)));
  auto killed = background::kill_pid(parsed->pid);
  if (!killed) return std::unexpected(tool_error("shell_bg_kill: " + killed.error().to_string()));
  // True means this call ended the process; false means it had already exited, and then no event
  // is sent.
  if (*killed) {
    // Ended from here, its end wakes nobody: the front end learns of it now (a host waiting for
    // the session's background work must not wait for it).
    (void)context.events.send(
        protocol::AgentEvent(protocol::ev::BgShellFinished{std::to_string(parsed->pid), "killed"}), context.cancel);
    return "killed " + std::to_string(parsed->pid);
  }
  return std::to_string(parsed->pid) + " already exited";
}

}  // namespace tevra::tools::shell
