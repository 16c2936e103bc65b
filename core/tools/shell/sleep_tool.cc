/*
 * Waits for a requested number of seconds, unless something is running that would wake the agent
 * anyway. A call reads and range-checks its input, then looks for running background shells, then
 * for unfinished siblings, and only then starts a wait that a timer or the cancel token ends.
 * Refusals and interrupts come back as errors, a full wait as a short text.
 */
#include "core/tools/shell/sleep_tool.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/async/clock.h"
#include "core/async/wait.h"
#include "core/background/bg_store.h"
#include "core/json/json.h"
#include "core/tools/shell/shell_run.h"

namespace tevra::tools::shell {
namespace {
struct SleepInput {
  double seconds = 0;
};
}  // namespace
}  // namespace tevra::tools::shell

namespace tevra::json {
// Has to stand in tevra::json and ahead of the read_json_value call that uses it, so the tool's
// namespace is closed and reopened around it.
template <>
struct Describe<tevra::tools::shell::SleepInput> {
  using R = tevra::tools::shell::SleepInput;
  static constexpr std::string_view name = "SleepInput";
  static inline const auto fields = std::tuple{field("seconds", &R::seconds)};
};
}  // namespace tevra::json

namespace tevra::tools::shell {

using nlohmann::json;

std::string slept_text(std::chrono::nanoseconds d) {
  if (d >= std::chrono::seconds(1)) {
    return fmt::format("slept {:.3f}s", std::chrono::duration<double>(d).count());
  }
  // The cast truncates: 999,999,999 ns gives "slept 999ms", and 500,000 ns gives "slept 0ms".
  return fmt::format("slept {}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Works on input that has not been validated, so the type is checked before the number is taken;
// other shapes get the general summary. 30 gives "30s", 2.5 gives "2.5s".
std::string SleepTool::input_summary(const json& input) const {
  if (input.is_object()) {
    auto it = input.find("seconds");
    if (it != input.end() && it->is_number()) return fmt::format("{}s", it->get<double>());
  }
  return tool_input_summary(input);
}

ToolCallText SleepTool::call(json input, const ToolContext& context) const {
  auto parsed = tevra::json::read_json_value<SleepInput>(input);
  if (!parsed) return std::unexpected(tool_error("sleep: invalid input: " + parsed.error().to_string()));
  const double seconds = parsed->seconds;
  // NaN compares false with everything and would pass both range checks below, so it is caught
  // first.
  if (!std::isfinite(seconds)) return std::unexpected(tool_error("sleep: seconds must be a finite number"));
  if (seconds <= 0) return std::unexpected(tool_error("sleep: seconds must be greater than 0"));
  if (seconds > 3600) return std::unexpected(tool_error("sleep: seconds must be <= 3600 (1 hour)"));
  // The upper bound keeps this at 3.6e12 ns or less, well inside 64 bits. Rounding gives
  // 50,000,000 ns for 0.05.
  const auto d = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));

  auto listed = background::bg_list_tasks_for_cwd(context.working_dir);
  // A listing that fails counts as no running shells, so the sleep goes ahead.
  std::vector<std::int32_t> pids = listed ? background::bg_pids_still_running(*listed) : std::vector<std::int32_t>{};
  if (!pids.empty()) {
    return std::unexpected(tool_error(fmt::format(
        "sleep rejected (do_not_poll): background shell command(s) [pid {}] are still running. A backgrounded command "
        "notifies you automatically the moment it exits \u2014 sleeping (or shell_bg_read-polling) to wait for it just "
        "burns API turns. END YOUR TURN instead; you will be woken when it finishes.",
        fmt::join(pids, ", "))));
  }

  // Both callbacks may be unset. A call that has a background task id of its own skips the sibling
  // check, but not the shell check above.
  const bool is_worker = options_.own_background_task_id && options_.own_background_task_id(context).has_value();
  if (!is_worker && options_.unfinished_siblings) {
    std::vector<std::string> ids = options_.unfinished_siblings(context);
    // Sorted so that the message does not depend on the callback's order.
    std::sort(ids.begin(), ids.end());
    if (!ids.empty()) {
      return std::unexpected(tool_error(fmt::format(
          "sleep rejected (do_not_poll): sibling task(s) [{}] are still running. They are push-based \u2014 "
          "completion, progress, and questions wake you automatically; sleeping just burns API turns. END YOUR TURN "
          "instead.",
          fmt::join(ids, ", "))));
    }
  }

  // The interrupt is looked at before the timer, so a wake-up with both due counts as interrupted.
  auto deadline = async::Deadline::after(async::real_clock(), d);
  auto waited = async::select({}, deadline, context.cancel);
  // The token is asked again because the timer may have ended the wait. Any other error from the
  // wait counts as its normal end.
  if (context.cancel.is_cancelled() || (!waited && waited.error() == async::AsyncError::kCancelled)) {
    return std::unexpected(provider::AgentError::cancelled());
  }
  return slept_text(d);
}

}  // namespace tevra::tools::shell
