// The /memory picker, one box of the bottom pane: what it holds, its keys, its rows and its
// drawing (the memory files and the auto-memory folder, the highlighted row marked, each file with
// where it lives). Opened by the agent's memory event; Enter leaves the chosen row for the loop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/term/buffer.h"
#include "ui/term/event.h"
#include "ui/tui/app/boxes.h"

namespace tevra::tui::app {

struct TuiApp;
class KeyActions;

struct MemoryPicker {
  std::array<std::uint8_t, 3> options{0, 1, 2};
  std::filesystem::path user_memory_path;
  std::filesystem::path project_memory_path;
  std::filesystem::path auto_memory_dir;
  std::size_t cursor = 0;
};

// The row chosen with Enter, left for the loop to open: the file or folder and its kind.
struct MemoryOpenRequest {
  std::uint8_t kind = 0;  // 0 the user's file, 1 the project's file, 2 the folder
  std::filesystem::path path;
};

// Opens the picker over the user's and the project's memory files and the auto-memory folder.
void open_memory_box(TuiApp& app, std::filesystem::path user_memory_path, std::filesystem::path project_memory_path,
                     std::filesystem::path auto_memory_dir);

// The memory picker: rows by arrows, j/k or their number; Enter closes it and leaves the row
// in `memory_open_request` for the loop (the loop's `open_memory` hand-off opens it).
void memory_picker_keys(TuiApp& app, KeyActions& actions, const term::KeyEvent& key);

// The bottom pane's rows while the picker is open.
std::uint16_t memory_box_rows(const TuiApp& app, term::Rect area);

// The box in the UI's table of boxes.
extern const Box kMemoryBox;

}  // namespace tevra::tui::app

namespace tevra::tui {

std::vector<term::Line> memory_block_lines(const app::MemoryPicker& picker, std::size_t width,
                                           std::string_view working_dir);
void render_memory_block(term::Rect area, term::Buffer& buf, app::TuiApp& app);

}  // namespace tevra::tui
