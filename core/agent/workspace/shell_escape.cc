/*
 * Runs a command the user typed through the run_bash tool and passes the result on in three ways:
 * as a user message in the conversation, as a record in the session log and as an event for
 * display. The handler gathers a context from the agent's task and calls run_shell_escape, which
 * turns the tool's answer into a ShellEscapeOutcome and that into tagged text. An error the tool
 * returns travels the same path as a normal result, so the conversation and the display hear of it
 * too.
 */
#include "core/agent/workspace/shell_escape.h"

#include <chrono>

#include <fmt/format.h>

#include "core/agent/cancel_bridge.h"
#include "core/agent/call_runner.h"
#include "core/agent/call_dispatch.h"
#include "core/agent/workspace/log_target.h"
#include "core/base/ids.h"
#include "core/base/time.h"
#include "core/json/nlohmann_text.h"
#include "core/session/record.h"
#include "core/tools/shell/shell_tools.h"

namespace tevra::agent::workspace {

std::string escape_transcript_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so an ampersand added by an escape is not escaped again. Command
  // output that holds a closing tag cannot end its section early, and bytes other than these three
  // characters pass through unchanged.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string shell_escape_transcript(std::string_view command, const ShellEscapeOutcome& outcome) {
  std::string text = fmt::format(
      "<bash-input>{}</bash-input>\n<bash-stdout>{}</bash-stdout><bash-stderr>{}</bash-stderr>",
      escape_transcript_text(command), escape_transcript_text(outcome.stdout_text),
      escape_transcript_text(outcome.stderr_text));
  // Zero and an absent status add nothing: the tag marks a failure, and a command that gave no
  // status has no number to show.
  if (outcome.exit_status && *outcome.exit_status != 0) {
    text += fmt::format("<bash-exit-code>{}</bash-exit-code>", *outcome.exit_status);
  }
  if (outcome.timed_out) text += "<bash-timed-out/>";
  return text;
}

ShellEscapeOutcome shell_escape_outcome(const tools::ToolCallText& result) {
  ShellEscapeOutcome out;
  // The error text fills both stderr_text, for the transcript, and error, for the event; cancelled
  // lets the caller tell a stop from a failure.
  if (!result) {
    out.stderr_text = result.error().to_string();
    out.error = out.stderr_text;
    out.cancelled = result.error().kind == provider::AgentError::Kind::kCancelled;
    return out;
  }
  const auto json = tevra::json::parse_nlohmann_or_discarded(*result);
  // Text that does not parse is no object either, so one test covers it as well as valid JSON of
  // another shape, such as an array.
  if (!json.is_object()) {
    // Not the tool's JSON answer: show it rather than lose it.
    out.stdout_text = *result;
    return out;
  }
  // A field is taken only if it is present and of the expected type; otherwise its default stays,
  // so one bad field does not lose the others.
  if (auto it = json.find("stdout"); it != json.end() && it->is_string()) out.stdout_text = it->get<std::string>();
  if (auto it = json.find("stderr"); it != json.end() && it->is_string()) out.stderr_text = it->get<std::string>();
  if (auto it = json.find("exit_code"); it != json.end() && it->is_number_integer()) {
    out.exit_status = static_cast<std::int32_t>(it->get<std::int64_t>());
  }
  if (auto it = json.find("timed_out"); it != json.end() && it->is_boolean()) out.timed_out = it->get<bool>();
  return out;
}

void run_shell_escape(const std::string& command, std::vector<provider::Message>& conversation,
                      const ShellEscapeContext& context) {
  // A steady clock, so that setting the system time during the command cannot distort the
  // duration.
  const auto started = std::chrono::steady_clock::now();
  const std::string call_id = "user-bash-" + base::uuid_v4().hyphenated();
  (void)protocol::agent_event_forward(context.events, protocol::ev::BashCommandStart{command, call_id},
                                      "bash command start", kLogTarget);

  // The command's own token: cancelled with the agent or by the user's interrupt, released when
  // the command ends.
  const async::CancelToken token = context.agent_cancel.child();
  std::optional<agent::TurnCancelBridge> bridge;
  // Without an interrupt there is no bridge, and cancelling goes through the agent's token alone.
  if (context.interrupt) bridge.emplace(async::CancelToken(), *context.interrupt, token, false);

  // A tool handed in by the context wins; the built-in one is made just when there is none.
  tools::ToolHandle tool = context.run_bash ? context.run_bash : tools::shell::make_shell_tool("run_bash");
  tools::ToolCallText result;
  // The error takes the place of a tool answer, so the message, the record and the result event
  // below are still produced.
  if (context.config == nullptr || !tool) {
    result = std::unexpected(
        provider::AgentError{provider::AgentError::Kind::kTool, std::nullopt, "run_bash is not available", {}});
  } else {
    auto tool_context = agent::tool_context_from_config(*context.config, context.events, token, context.writer, call_id,
                                                        context.session_id, nullptr);
    // The user's own command: it stays in the foreground, where its output is shown and Esc stops it.
    tool_context->user_command = true;
    auto op = tool->call_boxed(nlohmann::json{{"command", command}}, *tool_context);
    // An exception escaping here would skip the result event and leave the start event unanswered,
    // so it becomes a tool error.
    try {
      auto r = op.run();
      if (r) {
        result = std::move(r->content);
      } else {
        result = std::unexpected(r.error());
      }
    } catch (const std::exception& e) {
      result = std::unexpected(provider::AgentError{
          provider::AgentError::Kind::kTool, std::nullopt, fmt::format("run_bash panicked: {}", e.what()), {}});
    }
  }
  // Ended before the result is handed on: from here an interrupt has no command left to stop.
  bridge.reset();
  const auto duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());

  const ShellEscapeOutcome outcome = shell_escape_outcome(result);
  const std::string text = shell_escape_transcript(command, outcome);
  // The conversation and the log get the same text, so the recorded session matches the live one.
  conversation.push_back(
      provider::Message{{provider::block::Text{text}}, provider::Role::kUser, provider::MessageOrigin::kUserInput});
  if (context.writer) {
    session::rec::UserMessage rec;
    rec.at = base::now();
    rec.content = text;
    (void)context.writer->append(session::SessionRecord(std::move(rec)));
  }
  // A stopped command is shown as stopped, not as a failure whose text is "cancelled".
  protocol::ev::BashCommandResult shown{command,     outcome.stdout_text, outcome.stderr_text, outcome.exit_status,
                                        duration_ms, outcome.timed_out,   outcome.error};
  // Changes the event alone: text was built earlier, so the conversation and the log keep the
  // cancellation message in the stderr section.
  if (outcome.cancelled) {
    shown.stderr_text.clear();
    shown.error.reset();
    shown.cancelled = true;
  }
  (void)protocol::agent_event_forward(context.events, std::move(shown), "bash command result", kLogTarget);
}

// The handle is captured by value, so the handler does not depend on the caller's copy; a null one
// makes run_shell_escape build the tool for each command.
agent::ShellEscapeHandler make_shell_escape_handler(tools::ToolHandle run_bash) {
  return [run_bash](agent::LoopServices& services, std::string_view command) {
    // Without a history or a task nothing runs and no event is sent.
    if (services.history == nullptr || services.task == nullptr) return;
    agent::AgentTaskState& task = *services.task;
    ShellEscapeContext context;
    context.config = &task.config;
    context.events = task.events;
    context.writer = task.session_writer;
    if (task.session_writer) {
      // The id is read through locked() because the writer is shared; without a writer session_id
      // keeps its default.
      context.session_id = task.session_writer->locked([](session::SessionWriter& w) { return w.session_id(); });
    }
    context.agent_cancel = task.cancel;
    // An interrupt from before the command (a cancel of the turn it followed) is not for it.
    task.interrupt.mark_seen();
    context.interrupt = task.interrupt;
    context.run_bash = run_bash;
    run_shell_escape(std::string(command), *services.history, context);
  };
}

}  // namespace tevra::agent::workspace
