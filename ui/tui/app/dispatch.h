// What a submitted composer text is: a built-in command the UI handles, a slash command or "!"
// shell command for the agent, or a prompt. `dispatch_slash_command` updates the state and
// says what the main loop does next (send, queue a steer, show a notice or an error, quit).
// Also the table of built-in commands that completion and the help panel show, and the
// expansion of paste placeholders.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "ui/tui/app/app.h"

namespace tevra::tui::app {

struct SlashCommandRow {
  std::string_view name;  // without the leading "/"
  std::string_view description;
  bool takes_argument = false;
};
extern const std::array<SlashCommandRow, 23> SLASH_COMMANDS;

SubmitOutcome dispatch_slash_command(TuiApp& app, std::string_view text);

// The help panel's rows: the 23 built-in commands, then one per skill of the context.
HelpPanel build_help_listing(const TuiApp& app);

// "\r\n", then every remaining "\r", become "\n".
std::string normalize_newlines(std::string_view text);
// Each well-formed "[Pasted #{id} +{lines} lines · {chars} chars]" naming a stored paste is
// replaced by its text; everything else is copied as typed.
std::string expand_paste_placeholders(std::string_view text, const std::vector<PastedBlock>& pastes);

// Busy as submission sees it: a turn runs or the status line names an activity.
bool submission_busy(const TuiApp& app);

}  // namespace tevra::tui::app
