// The shell escape: a command the user typed after "!" runs through the same run_bash tool the
// model uses, without a model request or hooks. The result goes to the front end as two events
// and into the conversation as an escaped transcript the model sees on the next turn. The main
// loop serves the ShellCommand command with run_shell_escape.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/agent_config.h"
#include "core/agent/loop/agent_loop.h"
#include "core/agent/vocabulary.h"
#include "core/async/cancel_token.h"
#include "core/async/watch.h"
#include "core/provider/message.h"
#include "core/session/writer.h"
#include "core/tools/tool.h"

namespace tevra::agent::workspace {

// "&", "<" and ">" as "&amp;", "&lt;", "&gt;"; nothing else.
std::string escape_transcript_text(std::string_view text);

struct ShellEscapeOutcome {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::int32_t> exit_status;
  bool timed_out = false;
  std::optional<std::string> error;
  // Stopped by the user (or the agent's end) before it finished: no failure of the command.
  bool cancelled = false;
};

// The conversation text: <bash-input>, <bash-stdout>, <bash-stderr>, then <bash-exit-code> for a
// non-zero status and <bash-timed-out/>.
std::string shell_escape_transcript(std::string_view command, const ShellEscapeOutcome& outcome);

// Reads run_bash's JSON answer, or its failure.
ShellEscapeOutcome shell_escape_outcome(const tools::ToolCallText& result);

struct ShellEscapeContext {
  const agent::AgentConfig* config = nullptr;
  protocol::EventSender events;
  std::shared_ptr<session::SharedSessionWriter> writer;
  std::optional<std::string> session_id;
  async::CancelToken agent_cancel;
  // The user's interrupt (Esc, Ctrl+C): a change the receiver has not seen stops the command as
  // it stops a turn, its process group and all. None: only the agent's end stops it.
  std::optional<async::WatchReceiver<std::uint64_t>> interrupt;
  // The run_bash tool to call; built from the shell tools when null.
  tools::ToolHandle run_bash;
};

// Runs `command` (as received, not trimmed), appends the transcript to `conversation` and the
// session log, and sends BashCommandStart (with the call id its partial output carries) and
// BashCommandResult.
void run_shell_escape(const std::string& command, std::vector<provider::Message>& conversation,
                      const ShellEscapeContext& context);

// The main loop's ShellCommand handler over the agent's own configuration, channels and token.
agent::ShellEscapeHandler make_shell_escape_handler(tools::ToolHandle run_bash = nullptr);

}  // namespace tevra::agent::workspace
