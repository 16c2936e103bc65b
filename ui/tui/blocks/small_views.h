// The smaller views of the full-screen UI: the details after the status line, the queue notes,
// the `/context` cell and the extras of a user-prompt cell (a slash-command echo, attached images).
#pragma once

#include <string>
#include <vector>

#include "core/protocol/events.h"
#include "ui/term/buffer.h"
#include "ui/tui/app/app.h"

namespace tevra::tui {

// " (12s · ↓ 375 tokens · 思考 2s)" while a turn runs; "" when there is nothing to say.
std::string render_status_details(const app::TuiApp& app);

// Appends the waiting steers or the queued prompts (while a turn runs), then the number of
// directories added to the workspace.
void status_queue_suffix(const app::TuiApp& app, std::string& line);

// The lines of the `/context` cell at `width` columns: header with the share of the budget, each
// group with its five largest items, and the free rest. On a narrow screen the labels are cut
// (with "…") so that every figure stays in the row.
std::vector<term::Line> render_context_block(const protocol::ContextReport& report, std::size_t width = 80);

// A user prompt: a slash-command echo on one line when folded (else the pre-rendered lines),
// then a line per attached image.
std::vector<term::Line> render_user_prompt_cell(const app::UserPromptCell& cell, bool expanded, bool light);

}  // namespace tevra::tui
