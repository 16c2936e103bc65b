/*
 * Runs a shell command for the model or the user and words the result as JSON. Both entry points
 * lead to run_command, which reads the input, refuses critical commands, consults the failure
 * counts, opens the rule-file watch, and then starts the command detached or runs it in the
 * foreground. A foreground run may finish, time out, or outlive its budget and move to the
 * background. Failure counts are read and updated under a lock, keyed by failure_fingerprint,
 * which treats small variations of a command as the same attempt.
 */
#include "core/tools/shell/run_bash.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/json/json.h"
#include "core/permissions/bash_risk.h"
#include "core/permissions/bash_split.h"
#include "core/tools/shell/background_shell.h"
#include "core/tools/shell/rule_file_watch.h"
#include "core/tools/shell/shell_run.h"

namespace tevra::json {
template <>
struct Describe<tevra::tools::shell::RunBashInput> {
  using R = tevra::tools::shell::RunBashInput;
  static constexpr std::string_view name = "RunBashInput";
  static inline const auto fields = std::tuple{field("command", &R::command),
                                               field("timeout", &R::timeout, with_default(std::uint64_t{120})),
                                               field("background", &R::background, with_default(false))};
};
}  // namespace tevra::json

namespace tevra::tools::shell {
namespace {

using nlohmann::json;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// Collapses each run of whitespace, newlines included, to one space and drops it at both ends.
// Quoted text is not spared, which does no harm to the command because the result is only a key
// and never what runs.
std::string normalize_spaces(std::string_view s) {
  std::string out;
  bool gap = false;
  for (char c : s) {
    if (is_ws(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

// host[:port]path of an http(s) URL with a host; the port only when it is not the scheme's own.
std::optional<std::string> url_endpoint(std::string_view word) {
  // For an https URL with host H, port 443, path /a and query x=1 the result is h/a. The scheme is
  // not part of it, so the http and https forms share one endpoint when each uses its default
  // port.
  std::string_view rest;
  std::string_view default_port;
  auto starts_ci = [&](std::string_view prefix) {
    if (word.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(word[i])) != prefix[i]) return false;
    }
    return true;
  };
  if (starts_ci("http://")) {
    rest = word.substr(7);
    default_port = "80";
  } else if (starts_ci("https://")) {
    rest = word.substr(8);
    default_port = "443";
  } else {
    return std::nullopt;
  }
  std::size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  std::size_t colon = authority.rfind(':');
  // A colon starts a port only after the closing bracket of an IPv6 host. In [::1] the last colon
  // stands at index 2, before the bracket at 4, so the whole text is the host; in [::1]:8080 the
  // last colon follows the bracket and 8080 is the port.
  std::size_t bracket = authority.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  if (!port.empty()) {
    // At most five digits are let through, so std::stoul below cannot throw; 99999 gets past this
    // test and fails the range check.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    if (std::stoul(std::string(port)) > 65535) return std::nullopt;
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  }
  std::string out;
  for (char c : host) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Leading zeros are gone by now, so 0080 equals the default 80 under http and is left out, while
  // 443 under http is kept.
  if (!port.empty() && port != default_port) {
    out += ':';
    out += port;
  }
  // Query and fragment are dropped, so retries that differ only in their parameters count as the
  // same endpoint. A missing path and a bare slash give the same key.
  std::string_view path = tail.substr(0, tail.find_first_of("?#"));
  out += path.empty() ? std::string_view("/") : path;
  return out;
}

}  // namespace

std::expected<RunBashInput, std::string> read_run_bash_input(const json& input) {
  auto r = tevra::json::read_json_value<RunBashInput>(input);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

// Keeps the limit between one second and ten minutes: 0 becomes 1 and 900 becomes 600.
std::uint64_t effective_timeout(std::uint64_t seconds) { return std::clamp<std::uint64_t>(seconds, 1, 600); }

// The override must be followed by whitespace, so the bare word, or a longer word that begins with
// it, does not count.
bool has_retry_override(std::string_view command) {
  while (!command.empty() && is_ws(command.front())) command.remove_prefix(1);
  return command.starts_with(kRetryOverride) && command.size() > kRetryOverride.size() &&
         is_ws(command[kRetryOverride.size()]);
}

// Yields "net:" plus the endpoint when a curl or wget call names a URL, else "cmd:" plus the
// normalized text. For curl -s with an http URL of host h and path /a, the option is no URL, the
// next word is, and the key becomes net:h/a, just as for wget on that URL.
std::string failure_fingerprint(std::string_view command) {
  std::string_view text = trim(command);
  // The override is cut off so that a forced retry lands on the entry of the original command;
  // otherwise its success would not reset that count.
  if (text.starts_with(kRetryOverride) && text.size() > kRetryOverride.size() && is_ws(text[kRetryOverride.size()])) {
    text.remove_prefix(kRetryOverride.size());
    while (!text.empty() && is_ws(text.front())) text.remove_prefix(1);
  }
  std::string normalized = normalize_spaces(text);
  for (const std::string& simple : permissions::bash_split_commands(normalized)) {
    std::vector<std::string> words = permissions::bash_words(simple);
    auto rest = permissions::bash_skip_wrappers(words);
    if (rest.empty() || (rest[0] != "curl" && rest[0] != "wget")) continue;
    for (std::size_t i = 1; i < rest.size(); ++i) {
      if (auto endpoint = url_endpoint(rest[i])) return "net:" + *endpoint;
    }
  }
  return "cmd:" + normalized;
}

// The exit code is null when the run has none. A timed-out run gets no hint about its length even
// past 30 seconds, as timed_out already tells the model.
std::string run_bash_result_text(ShellRunOutcome run) {
  json result = json::object();
  result["exit_code"] = run.exit_code ? json(*run.exit_code) : json(nullptr);
  result["stderr"] = std::move(run.stderr_text);
  result["stdout"] = std::move(run.stdout_text);
  if (run.leftovers_ended) {
    result["note"] = fmt::format(
        "What the command left running was ended: as many background shells already run as may at once (set by {}). "
        "Stop one with shell_bg_kill or wait for one to end before leaving a process running.",
        kMaxBackgroundShellsEnv);
  }
  if (run.timed_out) {
    result["timed_out"] = true;
  } else if (run.elapsed_seconds >= 30.0) {
    result["hint"] = fmt::format("command took {:.1f}s; consider increasing timeout for similar long tasks.",
                                 run.elapsed_seconds);
  }
  // Command output may hold bytes that are not UTF-8; the replace handler substitutes them where
  // the default one would throw.
  return result.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

constexpr std::string_view kNotified =
    "You are notified automatically when it exits \u2014 do not poll shell_bg_read or sleep to wait for it.";
constexpr std::string_view kNotNotified = "Nothing notifies you when it exits; read its log when you need it.";

std::string seconds_text(std::chrono::milliseconds d) {
  return fmt::format("{:g}s", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

std::string background_started_text(const BackgroundTask& task, bool automatic, bool notified) {
  json result = json::object();
  if (automatic) result["auto_background"] = true;
  result["background"] = true;
  result["log_path"] = task.log_path.string();
  result["note"] = std::string(automatic ? "This command matches a known long-running pattern, so it was started in "
                                           "the background"
                                         : "Started in the background") +
                   " and keeps running after this call. Its stdout and stderr go to log_path: read new output with "
                   "shell_bg_read (pass next_offset back as since_offset), stop it with shell_bg_kill. " +
                   std::string(notified ? kNotified : kNotNotified);
  result["pid"] = task.pid;
  return result.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Needs run.moved to be set. The note promises a notification unconditionally, which fits because
// the caller sets a budget only when owner.can_wake() holds.
std::string moved_result_text(ShellRunOutcome run, std::chrono::milliseconds budget, std::uint64_t timeout_seconds) {
  json result = json::object();
  result["exit_code"] = nullptr;
  result["log_path"] = run.moved->log_path.string();
  result["moved_to_background"] = true;
  result["note"] = "Still running after " + seconds_text(budget) +
                   ", so it was moved to the background, where it keeps running (its timeout of " +
                   std::to_string(timeout_seconds) +
                   "s still applies). stdout and stderr hold its output so far; everything it prints goes to "
                   "log_path: read new output with shell_bg_read (pass next_offset back as since_offset), stop it "
                   "with shell_bg_kill. " +
                   std::string(kNotified);
  result["pid"] = run.moved->pid;
  result["stderr"] = std::move(run.stderr_text);
  result["stdout"] = std::move(run.stdout_text);
  return result.dump(-1, ' ', false, json::error_handler_t::replace);
}

RunBashTool::RunBashTool(ShellToolsOptions options)
    : BuiltinTool(BuiltinToolId::kRunBash), options_(std::move(options)) {}

ToolCallText RunBashTool::call(json input, const ToolContext& context) const {
  return run_command(std::move(input), context, nullptr);
}

// A command started in or moved to the background leaves failed at false, since its end is not
// known yet.
ToolCallResult RunBashTool::call_output(json input, const ToolContext& context) const {
  bool failed = false;
  ToolCallText text = run_command(std::move(input), context, &failed);
  if (!text) return std::unexpected(std::move(text.error()));
  ToolOutput out{std::move(*text), std::nullopt};
  out.went_nowhere = failed;
  return out;
}

ToolCallText RunBashTool::run_command(json input, const ToolContext& context, bool* failed) const {
  auto parsed = read_run_bash_input(input);
  if (!parsed) return std::unexpected(tool_error("run_bash: invalid input: " + parsed.error()));
  const RunBashInput& in = *parsed;
  const std::uint64_t timeout = effective_timeout(in.timeout);

  if (auto risk = permissions::bash_risk_classify(in.command);
      risk && risk->level == permissions::RiskLevel::kCritical) {
    return std::unexpected(tool_error(
        "run_bash: refused dangerous command (" + std::string(risk->label) +
        "). This command is denied even with --yolo. If you genuinely need it, exit pavix and run it manually after "
        "careful review."));
  }

  const std::string fingerprint = failure_fingerprint(in.command);
  std::shared_ptr<ShellFailureCounts> counts = options_.failure_counts ? options_.failure_counts(context) : nullptr;
  if (!counts) counts = own_counts_;
  if (!has_retry_override(in.command)) {
    std::uint32_t count = 0;
    {
      // The lock covers just this lookup and is taken again for the update after the run, so it is
      // not held while a command is running.
      std::lock_guard lock(counts->mu);
      auto it = counts->counts.find(fingerprint);
      if (it != counts->counts.end()) count = it->second;
    }
    // Five failures are let through and the sixth attempt is refused. The refusal returns before
    // the count is touched, leaving it at 5; an attempt with the override skips this test but its
    // outcome is still counted.
    if (count > 4) {
      return std::unexpected(tool_error(fmt::format(
          "run_bash: circuit breaker open \u2014 this command/endpoint has already failed {} times in a row "
          "(fingerprint: {}). Repeating the exact same action is very unlikely to succeed; this looks like an "
          "environmental or persistent failure. Change approach instead: try a different command or endpoint, check "
          "the environment (network / proxy / permissions / dependencies), or ask the user for guidance. If you have "
          "a concrete reason to believe the next attempt WILL succeed, state that reason and re-run the command "
          "prefixed with `{}` (e.g. `{} <command>`); a single success resets the breaker.",
          count, fingerprint, kRetryOverride, kRetryOverride)));
    }
  }

  BackgroundOwner owner = background_owner_of(context, in.command);
  // The files that hold the user's rules are watched while the command runs; what it changes
  // there without the user is put back when it ends, here or in the background.
  owner.rule_watch = watch_rule_files(context);
  ShellRunRequest req;
  req.tool_name = "run_bash";
  req.script = in.command;
  req.cwd = context.working_dir;
  if (options_.managed_dir) req.managed_dir = options_.managed_dir(context);
  req.capture_stderr = true;
  req.live_call_id = context.tool_call_id;
  req.events = context.events;
  req.limit = std::chrono::seconds(timeout);
  req.session_log_path = context.session_log_path;
  req.cancel = context.cancel;

  // Long-running commands start detached, asked for or recognised; the call answers at once.
  // A command the user typed runs in the foreground to its end, whatever it is.
  const bool automatic = !in.background && !context.user_command && auto_background_command(in.command);
  if ((in.background && !context.user_command) || automatic) {
    auto started = start_background_command(req, owner);
    if (!started) {
      // Nothing was started, so the watch has to be closed here. After a successful start it stays
      // open with the command, which is why the return below leaves it alone.
      close_rule_watch(owner.rule_watch, context);
      return std::unexpected(std::move(started.error()));
    }
    return with_put_back_notice(background_started_text(*started, automatic, owner.can_wake()));
  }
  // Any other command leaves the foreground once it outlives the blocking budget, when its end
  // can be reported.
  std::chrono::milliseconds budget{0};
  // The request keeps a plain pointer to owner, which therefore has to stay alive until
  // run_shell_command returns.
  if (owner.can_wake() && !context.user_command) {
    budget = foreground_budget();
    req.foreground_budget = budget;
    req.background_owner = &owner;
  }
  // What the model's command leaves running, however it detached, stays the session's (and
  // watched); what the user's own command starts is theirs.
  if (!context.user_command) {
    // The copied pointer keeps the watch alive for leftovers after this call has returned.
    req.keep_leftovers = [watch = owner.rule_watch](platform::Child child) {
      return keep_leftovers(std::move(child), watch);
    };
  }
  auto run = run_shell_command(req);
  // Still running (moved to the background), or something it started still is: its watch stays
  // open until nothing of it is left.
  if (run && run->leftovers_kept) {
    check_rule_watches(context);
  } else if (!run || !run->moved) {
    // A run that was moved takes neither branch unless it kept leftovers: its watch goes on with
    // it. Closing comes before the result is worded, so what is put back here can still appear in
    // this call's notice.
    close_rule_watch(owner.rule_watch, context);
  }
  // Done even when the run failed, since the command may have changed files before that.
  if (context.user_command) accept_rule_files(context);
  if (!run) return std::unexpected(std::move(run.error()));
  // Still running: no exit code yet, so the failure counts are left as they are.
  if (run->moved) return with_put_back_notice(moved_result_text(std::move(*run), budget, timeout));

  // A timeout or a missing exit code is a failure to the caller but, by the test below, neither
  // raises nor resets the failure count.
  if (failed != nullptr) *failed = run->timed_out || !run->exit_code || *run->exit_code != 0;
  if (!run->timed_out && run->exit_code) {
    std::lock_guard lock(counts->mu);
    if (*run->exit_code != 0) {
      auto& c = counts->counts[fingerprint];
      if (c < UINT32_MAX) ++c;
    } else {
      // One success forgets the whole streak, so the count holds failures in a row.
      counts->counts.erase(fingerprint);
    }
  }

  return with_put_back_notice(run_bash_result_text(std::move(*run)));
}

}  // namespace tevra::tools::shell
