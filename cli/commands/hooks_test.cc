/*
 * Fires one hook event by hand and reports what its handlers did. hooks_command_run loads the
 * merged settings and finds the working directory; hooks_test_run then builds a made-up payload
 * for the named event, runs it through a runner made from those settings, and appends the report
 * to output.out. Refusals, such as an unknown event name, come back as a CliError, while a handler
 * that blocks, fails or times out is part of the report.
 */
#include "cli/commands/hooks_test.h"

#include "cli/commands/hooks_listing.h"
#include "core/async/cancel_token.h"
#include "core/hooks/runner.h"
#include "ui/repl/debug_notation.h"

namespace tevra::cli {
namespace {

namespace ev = hooks::hook_event;

// Shown in the unknown-event error. It is kept by hand in step with the names
// hooks_test_mock_event compares, so a new event has to be added in both places.
constexpr std::string_view kAvailable =
    "PreToolUse, PostToolUse, PostToolUseFailure, Notification, Stop, SubagentStop, PreCompact, PostCompact, "
    "SessionStart, SessionEnd, StopFailure, UserPromptSubmit, PermissionDenied, PermissionRequest";

nlohmann::json mock_input() { return nlohmann::json{{"_mock", true}}; }
constexpr std::string_view kMockUseId = "toolu_mock";

// The count covers the results handed back, not the handlers configured: if the second of three
// handlers blocks and the third never starts, the header says 2.
std::string result_lines(const std::vector<hooks::HookRunResult>& results) {
  std::string o = "executed " + std::to_string(results.size()) + " handler(s):\n\n";
  for (std::size_t n = 0; n < results.size(); ++n) {
    const hooks::HookRunResult& r = results[n];
    o += "  [" + std::to_string(n) + "] " + r.handler_command + " → " +
         std::string(hooks::hook_outcome_word(r.outcome)) + " (" + std::to_string(r.elapsed_ms) + "ms)\n";
    // The branch is picked by the outcome's type, and the last else takes whatever type is left. A
    // new outcome type would print as a timeout unless it gets a branch of its own.
    std::visit(
        [&](const auto& out) {
          using T = std::decay_t<decltype(out)>;
          if constexpr (std::is_same_v<T, hooks::outcome::Allow>) {
            // The allow's decision text is the answer's `decision` member.
            if (out.output.decision) o += "      decision: " + *out.output.decision + "\n";
          } else if constexpr (std::is_same_v<T, hooks::outcome::Block>) {
            o += "      reason: " + out.reason + "\n";
          } else if constexpr (std::is_same_v<T, hooks::outcome::Error>) {
            o += "      exit=" + std::to_string(out.code) + " stderr=" + out.message + "\n";
          } else {
            o += "      (timed out)\n";
          }
        },
        r.outcome);
  }
  return o;
}

}  // namespace

// Only the tool and permission events use `tool`; the others ignore it. The payloads are filled by
// position, so a change in the order of their members has to be repeated here.
std::optional<hooks::HookEvent> hooks_test_mock_event(std::string_view event, std::string_view tool) {
  const std::string t(tool);
  if (event == "PreToolUse") return ev::PreToolUse{t, mock_input(), std::string(kMockUseId)};
  if (event == "PostToolUse")
    return ev::PostToolUse{t, mock_input(), nlohmann::json("(mock result)"), std::string(kMockUseId)};
  if (event == "PostToolUseFailure") {
    return ev::PostToolUseFailure{t, mock_input(), std::string(kMockUseId), "(mock error)", false};
  }
  if (event == "Notification") return ev::Notification{"(mock notification)", std::nullopt, "info"};
  if (event == "Stop") return ev::Stop{false, std::nullopt, std::nullopt};
  if (event == "SubagentStop" || event == "SubAgentStop") {
    return ev::SubagentStop{false, "mock-task", "(mock transcript)", "", std::nullopt, std::nullopt};
  }
  if (event == "PreCompact") return ev::PreCompact{"auto", std::nullopt};
  if (event == "PostCompact") return ev::PostCompact{"auto", "(mock summary)"};
  if (event == "SessionStart") return ev::SessionStart{"startup", std::nullopt};
  if (event == "SessionEnd") return ev::SessionEnd{"other"};
  if (event == "StopFailure") return ev::StopFailure{"(mock error)", std::nullopt, std::nullopt};
  if (event == "UserPromptSubmit") return ev::UserPromptSubmit{"(mock prompt)"};
  if (event == "PermissionDenied") {
    return ev::PermissionDenied{t, mock_input(), std::string(kMockUseId), "denied by rule"};
  }
  if (event == "PermissionRequest") return ev::PermissionRequest{t, mock_input(), std::nullopt};
  return std::nullopt;
}

std::expected<int, CliError> hooks_test_run(const hook_config::HooksConfig& config, std::string_view event,
                                            const std::optional<std::string>& tool, const std::filesystem::path& cwd,
                                            CommandOutput& output) {
  // An event whose group list is empty counts as nothing configured. This check comes before the
  // name check, so without hooks even a misspelt event gets this message.
  bool any = false;
  for (const auto& [name, groups] : config.events) any = any || !groups.empty();
  if (!any) return std::unexpected(CliError("no hooks configured"));
  auto mock = hooks_test_mock_event(event, tool.value_or("mock_tool"));
  if (!mock) {
    return std::unexpected(
        CliError("unknown event '" + std::string(event) + "'. Available: " + std::string(kAvailable)));
  }
  hooks::HookInvocation common;
  common.session_id = "hooks-test";
  common.session_dir = cwd / ".pavix";
  common.transcript_path = cwd / ".pavix" / "hooks-test.jsonl";
  common.cwd = cwd;
  common.permission_mode = "default";
  const auto runner = hooks::hook_runner_new(config);
  const auto results = hooks::hooks_run_event(runner, common, *mock, async::CancelToken());
  std::string text;
  if (!results.empty()) {
    text = result_lines(results);
  } else {
    // Shows the tool as it was given, so a run without --tool prints tool=None although the
    // payload carried mock_tool.
    text = "no matching hooks for event '" + std::string(event) +
           "' (tool=" + (tool ? "Some(" + repl::debug_quoted(*tool) + ")" : std::string("None")) + ")\n";
  }
  // Handlers and their captured standard error are the project's, not ours.
  output.out += terminal_text(text, output.terminal);
  // Zero even when a handler blocked or failed; those outcomes appear only in the text.
  return 0;
}

std::expected<int, CliError> hooks_command_run(std::string_view event, const std::optional<std::string>& tool,
                                               CommandOutput& output) {
  // The project's hooks run only in a folder the user trusts.
  auto config = load_merged_hooks(output, true);
  if (!config) return std::unexpected(config.error());
  auto cwd = working_dir_text();
  if (!cwd) return std::unexpected(CliError(cwd.error().to_string()));
  return hooks_test_run(*config, event, tool, std::filesystem::path(*cwd), output);
}

}  // namespace tevra::cli
