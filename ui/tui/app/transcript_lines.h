// The transcript as display lines: every cell with the blank lines between them, a cache so a
// long transcript is rendered only as it grows, the open tool groups at the end, and a window
// read for full-screen frames. Also the answer-lines builder of rendered markdown, the lines of
// a resumed conversation and the queued-prompt line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/provider/message.h"
#include "ui/term/style.h"
#include "ui/tui/app/app.h"
#include "ui/tui/render/hyperlink.h"
#include "ui/tui/render/text.h"

namespace tevra::tui::app {

// An answer piece's lines at `width` (the answer text wrapped at width - 2 after its bullet or
// indent), with the blank row after it when it has one.
std::vector<term::Line> assistant_cell_lines(const cell::AssistantText& cell, std::uint16_t width, bool light);
// A notice's lines at `width`: its layout's, or its lines laid out at the width.
std::vector<term::Line> notice_cell_lines(const cell::Notice& cell, std::uint16_t width, bool light);

// All lines of the transcript at `width`: leading welcome cards (never cached), the cached cell
// lines, then the open groups. A fresh list, for reprinting and the resize refill.
std::vector<term::Line> build_transcript_lines(TuiApp& app, std::uint16_t width);

// Rows [top, top + height) of the same lines and their total count; only the rows shown are
// copied.
struct TranscriptWindow {
  std::size_t total = 0;
  std::vector<term::Line> lines;
};
TranscriptWindow transcript_window(TuiApp& app, std::uint16_t width, std::size_t top, std::size_t height);

// Appends one cell's lines after the blank line its separator state asks for. `separator`: 0
// nothing drawn yet, 1 after a Spacer, 2 after an AssistantText cell, 3 after any other.
void render_cell_by_kind(const TuiApp& app, const TranscriptCell& cell, std::uint16_t width,
                         std::vector<term::Line>& out, std::uint8_t& separator);

// Rendered markdown as answer lines, one per range: `ranges` from wrap_to_width over `text`,
// `styles` the spans mapped to styles; the first line gets the bullet unless `continuation`, the
// others two spaces and the row's entry of `indents`. Bare URLs are linked. Rows are not spaced
// apart: the rendered text already holds the blank lines between blocks, and the lines of one
// paragraph stay together.
std::vector<term::Line> render_assistant_lines(std::string_view text, const std::vector<LineRange>& ranges,
                                               std::vector<LinkRange> links, const std::vector<StyleRange>& styles,
                                               bool continuation, bool light,
                                               const std::vector<std::size_t>& indents = {});

// The answer lines of the raw markdown `text`: rendered with tables laid out at `wrap` columns,
// wrapped at `wrap` by the one text layout (a list item's later rows under its text), blank rows
// empty. The live streaming text and every committed piece of an answer, at any width, are built
// by this one function, so an answer reads the same however and wherever it was committed.
std::vector<term::Line> answer_lines(std::string_view text, std::size_t wrap, bool continuation, bool light);

// A resumed conversation: answers with the bullet, prompts shaded, tool calls and the first line
// of each tool result; an empty line after every message.
std::vector<term::Line> render_resumed_history(const std::vector<provider::Message>& messages, std::uint16_t width,
                                               bool light);

// What is drawn below the transcript while it lasts, at `width`: a running "!" command (its
// "$ command" line and the newest lines of its output) and the request to enter plan mode
// waiting for its answer. Neither is a cell: each leaves the screen when it is over, and what
// it came to is written into the transcript then.
std::vector<term::Line> live_lines(const TuiApp& app, std::uint16_t width);

// The notice shown when a session is resumed (at start or by /resume): the banner, then the
// conversation, laid out at the width the notice is drawn at.
std::function<std::vector<term::Line>(std::uint16_t width, bool light)> resumed_session_layout(
    std::string_view session_name, const std::vector<provider::Message>& messages, bool light);

// "▷ queued ({count} total): " and the prompt's first line, grey and dim.
term::Line queued_prompt_line(std::string_view text, std::size_t count);

}  // namespace tevra::tui::app
