// The /memory picker in the bottom pane: the memory files and the auto-memory folder, the
// highlighted row marked, each file with where it lives.
#pragma once

#include <vector>

#include "ui/term/buffer.h"
#include "ui/tui/app/app.h"

namespace tevra::tui {

std::vector<term::Line> memory_block_lines(const app::MemoryPicker& picker, std::size_t width, std::string_view working_dir);
void render_memory_block(term::Rect area, term::Buffer& buf, app::TuiApp& app);

}  // namespace tevra::tui
