// Everything that enters the transcript goes through here: the streamed answer committed whole
// or a few rows at a time while it streams, echoes of what the user sent, and the notice, line
// and spacer cells other parts push. Each block is appended to `cells` and printed into the
// scrollback at the same moment. Cells keep text, not rows: the transcript lays them out at the
// width it is drawn at; what is printed into the scrollback is laid out at the app's width.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/term/style.h"
#include "ui/term/terminal.h"
#include "ui/tui/app/app.h"

namespace tevra::tui::app {

// Commits all of `stream_text` as one AssistantText cell (open tool groups first).
void flush_assistant_stream(TuiApp& app, term::Terminal& terminal);
// Commits the leading rows of `stream_text` beyond `live_rows` wrapped rows, never cutting an
// open code fence or a table unless the text passed 64 KiB.
void commit_stream_overflow(TuiApp& app, std::uint16_t width, std::uint16_t live_rows, term::Terminal& terminal);

// Shows a sent command as UserPrompt cells (a multi-prompt command as one per text).
void echo_command(TuiApp& app, const protocol::AgentCommand& command, term::Terminal& terminal);
// The echo cell of a command: prompts, slash commands other than /btw, effort commands; none
// for anything else.
std::optional<UserPromptCell> build_user_prompt_cell(const protocol::AgentCommand& command, bool light);
// The echo's lines of a text: "❯ " before its first line, two blanks before the others.
std::vector<term::Line> echo_lines(std::string_view text, bool light);

// Appends a piece of the answer (printed at the app's width).
void push_assistant_text(TuiApp& app, cell::AssistantText piece, term::Terminal& terminal);
// Ends the answer committed last with a blank row, so the text of the next model request reads
// as a paragraph of its own and still continues the answer (no bullet).
void end_answer_paragraph(TuiApp& app, term::Terminal& terminal);
// Appends a notice of lines, each laid out at the width it is drawn at.
void push_notice_lines(TuiApp& app, std::vector<term::Line> lines, term::Terminal& terminal);
// Appends a notice whose lines `layout` gives for a width and a theme (a box, a banner).
void push_notice_layout(TuiApp& app, std::function<std::vector<term::Line>(std::uint16_t width, bool light)> layout,
                        term::Terminal& terminal);
void push_styled_line(TuiApp& app, term::Line line, term::Terminal& terminal);
void push_spacer(TuiApp& app, term::Terminal& terminal);
// One empty scrollback line unless nothing was printed yet or the last printed line was blank.
void ensure_block_separator(term::Terminal& terminal);
// Prints `lines` above the viewport, re-wrapping lines wider than the terminal. While a place
// is held, they wait behind it.
void insert_lines(term::Terminal& terminal, const std::vector<term::Line>& lines);

// What is printed into the scrollback stays as it was printed. A block whose lines are not
// final yet (a tool group whose calls still run) holds its place under `key`: whatever is
// printed after it waits, and goes out once the block's final lines fill the place.
void hold_print(term::Terminal& terminal, std::string key);
// Fills the place held under `key` and prints what can go out; without such a place (it was
// dropped) the lines are printed at once.
void release_print(term::Terminal& terminal, std::string_view key, const std::vector<term::Line>& lines);
// Forgets every held place and what waited behind them (the terminal is rebuilt or cleared; the
// places are held again with hold_again).
void drop_held_prints(term::Terminal& terminal);

// One line per line of a program's output `text`, as a terminal shows it (split_output_lines;
// colour sequences kept and turned into styles over `style`).
void push_text_lines(std::vector<term::Line>& out, std::string_view text, const term::Style& style);
// The text's lines (split at "\n", one "\r" before it dropped), cleaned of control characters
// and escape sequences (TAB kept). An empty text gives one empty line.
std::vector<std::string> split_lines_plain(std::string_view text);
// A program's output the same way (`keep_colours`: SGR colour sequences kept), each line as a
// terminal shows it: TABs at their stops of 8 columns, a carriage return going back to the line's
// start so what follows overwrites.
std::vector<std::string> split_output_lines(std::string_view text, bool keep_colours);

// Prints the display lines of the whole transcript at `width` into the scrollback.
void reprint_transcript(TuiApp& app, term::Terminal& terminal);

}  // namespace tevra::tui::app
