// The dispatcher's hooks: the runner interface it calls for each tool event, the adapter over the
// hooks configuration that also reports every outcome, and the readings of PreToolUse outcomes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/vocabulary.h"
#include "core/hooks/runner.h"
#include "core/session/writer.h"

namespace tevra::agent {

// Runs the handlers of one tool event and reports each outcome (hook_execution record,
// HookResult event, a system message as a "hook_message" warning). The dispatcher holds one
// only when hooks are configured.
class ToolHookRunner {
 public:
  virtual ~ToolHookRunner() = default;
  virtual std::vector<hooks::HookRunResult> run(const hooks::HookEvent& event, const async::CancelToken& cancel) = 0;
};

// The runner over the hooks configuration: hooks_run_event with the session's common input,
// then the report.
std::unique_ptr<ToolHookRunner> make_tool_hook_runner(std::shared_ptr<const hooks::HookRunner> runner,
                                                      hooks::HookInvocation common,
                                                      std::shared_ptr<session::SharedSessionWriter> writer,
                                                      EventSender events);

// The kind of the warning that names a hook that could not start.
inline constexpr std::string_view kHookNotStarted = "hook_not_started";

// Reports finished hook runs under `event_name`; `tool_name` is empty for events without one. A
// command hook of an event it could stop that could not start (exit 126 or 127) is also sent as a
// `hook_not_started` warning and logged: it blocks nothing, so the user is told it never ran.
void report_hook_outcomes(std::string_view event_name, std::string_view tool_name,
                          const std::vector<hooks::HookRunResult>& results, session::SharedSessionWriter* writer,
                          const EventSender& events);

// "ask" when any allowing PreToolUse outcome says ask, else "allow" when any says allow.
std::optional<std::string> pretool_permission_decision(const std::vector<hooks::HookRunResult>& results);

// The output of an allowing outcome, and its hook-specific part; null for any other outcome.
const hooks::HookOutput* hook_allow_output(const hooks::HookRunResult& r);
const hooks::HookSpecificOutput* hook_specific_output(const hooks::HookRunResult& r);

}  // namespace tevra::agent
