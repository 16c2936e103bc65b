// Tool calls in the transcript: one entry per call, consecutive calls gathered into an open
// read group (non-mutating tools) or action group (calls of one mutating tool), committed as one
// cell when something else happens; results and partial output that arrive later still reach
// the entry, editing the committed cell in place. Sub-agents and file diffs are kept here too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/term/terminal.h"
#include "ui/tui/app/app.h"

namespace tevra::tui::app {

// task_create, task_update and ask_user never show in the transcript.
bool is_hidden_tool(std::string_view name);
// Places a new entry: hidden tools are dropped; a mutating call joins the action group of its
// own tool (committing the read group, or an action group of another tool, first); any other
// call joins the read group (committing the action group first).
void add_tool_entry(TuiApp& app, ToolCallEntry entry, term::Terminal& terminal);
// Commits the read group, then the action group.
void flush_tool_groups(TuiApp& app, term::Terminal& terminal);
// Appends lines to the entry's partial output, keeping the newest four.
void append_partial_lines(ToolCallEntry& entry, const std::vector<std::string>& lines);
// Ends the turn's diffs: those of calls the transcript's cells show are kept (a committed cell
// keeps what it showed), the others dropped (the version moves only when some were).
void clear_turn_diffs(TuiApp& app);

// Whether a box of the main agent's turn waits for the user's answer (a permission, a plan, plan
// mode): no call of the turn's answer has started then.
bool main_turn_decision_pending(const TuiApp& app);
// Marks the main turn's unfinished calls as waiting while such a box is open, and unmarks them
// once none is (a changed cell is drawn again).
void sync_awaiting_decision(TuiApp& app);
// The cancel of the main turn begins: the calls that had not started are remembered as never run.
void note_calls_not_run(TuiApp& app);

void on_tool_call_start(TuiApp& app, const protocol::ToolCall& call, term::Terminal& terminal);
// A call ended while other calls of its answer may still run: its entry is drawn finished from
// what it returned, until its result comes.
void on_tool_call_ended(TuiApp& app, const protocol::ToolResult& result, std::uint64_t elapsed);
// `elapsed`: the call's own run time as the agent measured it; none measures from its start.
void on_tool_call_result(TuiApp& app, const protocol::ToolResult& result, std::optional<std::uint64_t> elapsed,
                         term::Terminal& terminal);
// Prints every group that holds its place in the inline scrollback as it is now: the turn is
// over, so no further result will finish it.
void release_held_groups(TuiApp& app, term::Terminal& terminal);
// The inline scrollback after the viewport was rebuilt (a resize, a taller box, a reprint): the
// places the old terminal held are gone with it. `printed` is what had gone out — the transcript
// before the first committed group still holding its place, laid out at `width` (the whole
// transcript when nothing is held); `held_again` holds that place once more on the new terminal
// and queues what waited behind it, so each comes out once, in order, when the group finishes.
struct HeldSplit {
  std::vector<term::Line> printed;
  std::optional<std::size_t> first_held;  // the index of the first holding cell
  std::uint8_t separator = 0;             // the separator state after `printed`
};
HeldSplit split_at_held_group(TuiApp& app, std::uint16_t width);
void hold_again(TuiApp& app, term::Terminal& terminal, std::uint16_t width, const HeldSplit& split);
// The turn handed to the background ended: its calls still without a result are marked handed
// over (no result will come here; during a hand-over each goes to its interrupted list with its
// output so far), the open groups are committed and every held group is printed.
void move_running_tools_to_background(TuiApp& app, term::Terminal& terminal);
// Partial output: the newest lines to the entry's live view, and its end kept for a hand-over.
void on_tool_partial_output(TuiApp& app, std::string_view call_id, std::string_view chunk);
// A command a call left running in the background ended (`pid`, how): every entry of that call
// says so from now on.
void on_background_end(TuiApp& app, std::string_view pid, const std::string& outcome);
// The kept end of a running call's output, taken out of the app; empty when none was kept.
std::string take_live_output(TuiApp& app, std::string_view call_id);
void on_file_diff(TuiApp& app, protocol::FileDiff diff);
void on_subagent_start(TuiApp& app, std::string_view id, std::string_view label);
void on_subagent_done(TuiApp& app, std::string_view id, std::string_view status, term::Terminal& terminal);
void on_subagent_tool_start(TuiApp& app, std::string_view id, const protocol::ToolCall& call);
void on_subagent_tool_result(TuiApp& app, std::string_view id, const protocol::ToolResult& result);

}  // namespace tevra::tui::app
